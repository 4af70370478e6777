#!/usr/bin/env bash
# Runs every built fuzz target once over its seeds, every test file and every
# kept finding: seconds, not a campaign. A crash, a sanitizer report or a
# timeout fails the run. Usage: fuzz/regress.sh build-fuzz/fuzz
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=${1:-build-fuzz/fuzz}
shopt -s nullglob
status=0
ran=0
for target in "$BIN"/fuzz_*; do
  [ -x "$target" ] || continue
  name=${target##*/fuzz_}
  inputs=()
  [ -d "fuzz/seeds/$name" ] && inputs+=("fuzz/seeds/$name")
  inputs+=(tests/data tests/data/bad)
  # Every file of every format goes through every reader: a wrong guess of
  # format must fail as cleanly as a damaged file of the right one.
  if ! "$target" -runs=0 -timeout=20 -rss_limit_mb=2048 "${inputs[@]}" > "/tmp/fuzz-regress-$name.log" 2>&1; then
    echo "fuzz_$name: FAILED (log in /tmp/fuzz-regress-$name.log)"
    tail -n 30 "/tmp/fuzz-regress-$name.log"
    status=1
  else
    echo "fuzz_$name: $(grep -o 'INITED.*' "/tmp/fuzz-regress-$name.log" | tail -n 1)"
  fi
  ran=$((ran + 1))
done
[ "$ran" -gt 0 ] || { echo "no fuzz targets in $BIN"; exit 1; }
exit $status

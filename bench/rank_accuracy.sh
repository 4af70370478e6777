#!/usr/bin/env bash
# How often `tavisker-cli fix` restores a texture whose header was broken,
# and that it never writes a wrong one.
#
# Runs the measuring tool built beside the command-line tool
# (tavisker-rank-accuracy, see bench/rank/RankAccuracy.cpp) on every DDS file
# under FIXTURES_DIR and tests/data, on its generated pictures, on the JPEG
# and PNG pictures beside FIXTURES_DIR (../jpeg, ../png) made textures, and on
# crops of all of these: each with its mip chain and with the chain stripped,
# broken to every candidate width (the window's ratios and every other
# width). It prints restored / undecided / wrong per signal for the tuning
# half, the held-out half and all, then by kind of texture and how the
# printed confidence compares with the outcomes; finally it runs the real
# `fix` on one broken copy of each texture and checks it wrote exactly what
# the ranking decided. Exit status 1 when that check fails.
#
# usage: bench/rank_accuracy.sh TAVISKER_CLI FIXTURES_DIR [OPTIONS]
#   OPTIONS go to the tool: -v lists every wrong and undecided case of every
#   signal, --csv FILE writes one line per case, --crops N sets the crops per
#   picture (default 20, 0 for none), --only TEXT keeps matching textures.
set -euo pipefail

CLI=${1:?usage: rank_accuracy.sh TAVISKER_CLI FIXTURES_DIR [OPTIONS]}
FIXTURES=${2:?usage: rank_accuracy.sh TAVISKER_CLI FIXTURES_DIR [OPTIONS]}
shift 2
HERE=$(cd "$(dirname "$0")" && pwd)
TOOL=$(dirname "$CLI")/tavisker-rank-accuracy
if [ ! -x "$TOOL" ]; then
  echo "rank_accuracy.sh: $TOOL is missing; build the project first (cmake --build build)" >&2
  exit 2
fi

ARGS=("$FIXTURES" "$HERE/../tests/data" --cli "$CLI" --crops 20)
for PICTURES in "$FIXTURES/../jpeg" "$FIXTURES/../png"; do
  [ -d "$PICTURES" ] && ARGS+=(--photos "$PICTURES")
done
exec "$TOOL" "${ARGS[@]}" "$@"

#!/usr/bin/env bash
# How often `tavisker-cli fix` restores a texture whose header was broken.
#
# Every plain 2D texture under FIXTURES that the library loads (no cube map,
# no volume) has its width and height at bytes 12-19 overwritten with each
# other candidate of the window's list; `fix` then runs on the broken copy
# and the outcome is counted as restored (the output equals the original byte
# for byte), undecided (left alone, exit 1) or wrong (anything else written,
# or the broken header called right). Each signal is measured alone, then all
# together.
#
# usage: bench/rank_accuracy.sh TAVISKER_CLI FIXTURES_DIR [-v]
set -uo pipefail

CLI=${1:?usage: rank_accuracy.sh TAVISKER_CLI FIXTURES_DIR [-v]}
FIXTURES=${2:?usage: rank_accuracy.sh TAVISKER_CLI FIXTURES_DIR [-v]}
VERBOSE=${3:-}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

SIGNALS=(length smoothness blocks mipmaps all)

le32() { od -An -tu4 -j"$2" -N4 "$1" | tr -d ' '; }

put_le32() {  # file offset value
  local v=$3
  printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $((v & 255)) $((v >> 8 & 255)) $((v >> 16 & 255)) $((v >> 24 & 255)))" |
    dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

declare -A RESTORED UNDECIDED WRONG
for s in "${SIGNALS[@]}"; do RESTORED[$s]=0; UNDECIDED[$s]=0; WRONG[$s]=0; done
CASES=0
FILES=0

while IFS= read -r -d '' F; do
  INFO=$("$CLI" info --json "$F" 2>/dev/null) || continue
  [[ $INFO == *'"cubemap":false,"volume":false'* ]] || continue
  H=$(le32 "$F" 12)
  W=$(le32 "$F" 16)
  # The window's list for the header's own width x height (the plain
  # `candidates` command counts the loaded image, padded to whole blocks).
  RANK=$("$CLI" candidates "$F" --rank --json 2>/dev/null) || continue
  mapfile -t CANDS < <(grep -o '"width":[0-9]*,"height":[0-9]*,"share":[^,]*,"cost":[^,]*,"window":true' <<<"$RANK" |
    sed 's/"width":\([0-9]*\),"height":\([0-9]*\).*/\1x\2/')
  [ ${#CANDS[@]} -gt 1 ] || continue
  FILES=$((FILES + 1))
  for C in "${CANDS[@]}"; do
    CW=${C%x*}
    CH=${C#*x}
    [ "$CW" = "$W" ] && [ "$CH" = "$H" ] && continue
    CASES=$((CASES + 1))
    cp "$F" "$WORK/broken.dds"
    put_le32 "$WORK/broken.dds" 12 "$CH"
    put_le32 "$WORK/broken.dds" 16 "$CW"
    for s in "${SIGNALS[@]}"; do
      rm -f "$WORK/out.dds"
      if "$CLI" fix "$WORK/broken.dds" -o "$WORK/out.dds" --signals "$s" >"$WORK/log" 2>&1; then
        if [ -f "$WORK/out.dds" ] && cmp -s "$WORK/out.dds" "$F"; then
          RESTORED[$s]=$((RESTORED[$s] + 1))
          continue
        fi
        WRONG[$s]=$((WRONG[$s] + 1))
        echo "WRONG [$s] ${F#"$FIXTURES"/} ${W}x${H} broken to $C: $(cat "$WORK/log")"
      else
        UNDECIDED[$s]=$((UNDECIDED[$s] + 1))
        if [ "$s" = all ] || [ -n "$VERBOSE" ]; then
          echo "undecided [$s] ${F#"$FIXTURES"/} ${W}x${H} broken to $C: $(cat "$WORK/log")"
        fi
      fi
    done
  done
done < <(find "$FIXTURES" -name '*.dds' -print0 | sort -z)

echo
echo "$FILES plain 2D textures, $CASES broken headers"
printf '%-12s %9s %10s %6s %9s\n' signal restored undecided wrong rate
for s in "${SIGNALS[@]}"; do
  printf '%-12s %9d %10d %6d %8.1f%%\n' "$s" "${RESTORED[$s]}" "${UNDECIDED[$s]}" "${WRONG[$s]}" \
    "$(echo "scale=3; 100 * ${RESTORED[$s]} / $CASES" | bc)"
done

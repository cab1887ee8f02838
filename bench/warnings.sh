#!/bin/bash
# What warnings cost on the command line: the generated 256 MiB program (or SIZE MiB of SHAPE)
# translated by `vek FILE -o /dev/null` with its warnings shown and with `-W none`, one run of each
# after the other, RUNS times; prints the median wall time of each and their ratio. The warnings
# go to /dev/null, and once more to a file, as a terminal or a log would take them.
#
#   bench/warnings.sh [SIZE_MIB [RUNS [SHAPE]]]     (defaults: 256, 9, ordinary)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-release"
size=${1:-256}
runs=${2:-9}
shape=${3:-ordinary}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEK_TESTS=OFF >/dev/null
cmake --build "$build" --target vek vekgen >/dev/null
work="$build/bench-work/warnings"
mkdir -p "$work"
program="$work/$shape-$size.vek"
[ -s "$program" ] || "$build/bench/vekgen" "$shape" $((size << 20)) > "$program"
vek="$build/vek"

# Milliseconds of one run of the command line given.
ms() {
  local start end
  start=$(date +%s%N)
  "$@" || [ $? -eq 0 ]
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}
median() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }

"$vek" "$program" -o /dev/null 2>/dev/null  # once each, so that both start warm
"$vek" -W none "$program" -o /dev/null 2>/dev/null
on=() off=()
for _ in $(seq "$runs"); do
  on+=("$(ms "$vek" "$program" -o /dev/null 2>/dev/null)")
  off+=("$(ms "$vek" -W none "$program" -o /dev/null 2>/dev/null)")
done
warnings=$("$vek" --error-format json "$program" -o /dev/null 2>&1 | grep -c '"severity":"warning"' || true)
toFile=$(ms "$vek" "$program" -o /dev/null 2>"$work/warnings.txt")
mOn=$(median "${on[@]}")
mOff=$(median "${off[@]}")
echo "$shape, $size MiB, $warnings warnings, median of $runs runs of each"
echo "vek FILE -o /dev/null:         ${mOn} ms (runs: ${on[*]})"
echo "vek -W none FILE -o /dev/null: ${mOff} ms (runs: ${off[*]})"
echo "with the warnings written to a file ($(wc -c < "$work/warnings.txt") bytes): ${toFile} ms"
awk -v a="$mOn" -v b="$mOff" 'BEGIN { r = a / b; printf "ratio: %.3f (target: at most 1.15): %s\n", r, r <= 1.15 ? "met" : "MISSED" }'
rm -f "$work/warnings.txt"

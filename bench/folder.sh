#!/bin/sh
# Times `vek -W none -d OUT DIR` on a generated project folder (5,000 files, 50 MiB in all, every processor)
# against `cp -r` of the same folder, each run into a fresh destination, and prints the medians and
# their ratio. Options: --runs N (default 7), --files N, --mib N.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-release"
runs=7 files=5000 mib=50
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --mib) mib=$2; shift 2 ;;
    *) echo "usage: bench/folder.sh [--runs N] [--files N] [--mib N]" >&2; exit 64 ;;
  esac
done
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEK_TESTS=OFF >/dev/null
cmake --build "$build" --target vek vekfolder >/dev/null
work="$build/bench-folder"
rm -rf "$work" && mkdir -p "$work"
"$build/bench/vekfolder" "$work/src" "$files" $((mib * 1048576))

now() { date +%s%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# The generated programs hold text that warnings point at on purpose (words in quotes, built-in
# calls, `return`), hundreds of thousands of warnings in all: the timed runs leave them out with
# -W none, and one run with them, shown to /dev/null, is timed at the end.
# One untimed run of each first, so that the folder is in the page cache for both.
"$build/vek" -W none -d "$work/out" "$work/src" && cp -r "$work/src" "$work/copy"
: > "$work/vek.times"
: > "$work/cp.times"
i=0
while [ $i -lt "$runs" ]; do
  rm -rf "$work/out" "$work/copy"
  sync
  t0=$(now); "$build/vek" -W none -d "$work/out" "$work/src"; t1=$(now)
  echo $((t1 - t0)) >> "$work/vek.times"
  t0=$(now); cp -r "$work/src" "$work/copy"; t1=$(now)
  echo $((t1 - t0)) >> "$work/cp.times"
  i=$((i + 1))
done
vek=$(median < "$work/vek.times")
cp=$(median < "$work/cp.times")
awk -v v="$vek" -v c="$cp" -v n="$runs" 'BEGIN {
  printf "vek -d: %.1f ms   cp -r: %.1f ms   (medians of %d runs)\n", v / 1e6, c / 1e6, n
  printf "ratio vek/cp: %.2f (target: at most 1.5)\n", v / c
}'
# An unchanged tree: every output is compared and none is written.
t0=$(now); "$build/vek" -W none -d "$work/out" "$work/src"; t1=$(now)
awk -v v=$((t1 - t0)) 'BEGIN { printf "vek -d again, nothing changed: %.1f ms\n", v / 1e6 }'
rm -rf "$work/out"
t0=$(now); "$build/vek" -d "$work/out" "$work/src" 2>/dev/null; t1=$(now)
awk -v v=$((t1 - t0)) 'BEGIN { printf "vek -d with its warnings shown (to /dev/null): %.1f ms\n", v / 1e6 }'
rm -rf "$work"

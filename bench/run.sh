#!/bin/sh
# Builds the translator in Release mode and prints its wall time, throughput and peak memory next
# to the floor's on a generated 256 MiB program, the 32 MiB scaling check, the input shapes and the
# start-up time. Extra arguments go to vekbench (for example --no-shapes or --runs 9).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEK_TESTS=OFF >/dev/null
cmake --build "$build" --target vek vekfloor vekfloor-parallel vekbench >/dev/null
exec "$build/bench/vekbench" --vek "$build/vek" --floor "$build/bench/vekfloor" \
  --floor-parallel "$build/bench/vekfloor-parallel" --work "$build/bench-work" "$@"

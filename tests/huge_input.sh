#!/usr/bin/env bash
# A whole run past every 32-bit boundary: an input of more than 4 GiB that holds more than 2^32
# tokens, some of them after the 2^32nd, translated by the real binary and compared byte for byte
# with the expected output while both stream. Not part of ctest: it needs about 14 GB of memory,
# 4.5 GB of disk and a few minutes.
#
#   tests/huge_input.sh [path/to/vek] [number of ';' tokens, default 4350000000]
set -euo pipefail
vek=$(realpath "${1:-build/vek}")
count=${2:-4350000000}
dir=$(mktemp -d "${TMPDIR:-/tmp}/vek-huge.XXXXXX")
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/in"

# gen input|expected COUNT: the source, or what vek must print for it. The ';' tokens sit in an
# inline SQF block, which copies them as they are, so the output grows no faster than the input.
gen() {
  python3 - "$@" <<'PY'
import sys
mode, count = sys.argv[1], int(sys.argv[2])
out = sys.stdout.buffer
head = b"f();\nsqf:"
tail = b" sqf\nx = 1;\nfunc g(a) { return a; }\n"
def semicolons():
    chunk = b";" * (64 << 20)
    left = count
    while left:
        n = min(left, len(chunk))
        out.write(chunk[:n])
        left -= n
out.write(head)
semicolons()
out.write(tail)
if mode == "expected":
    out.write(b"\n[] call f;\n")
    semicolons()
    out.write(b"\nx = 1;\ng = {\na = _this select 0;\nreturn a;\n};\n\n")
PY
}

gen input "$count" > "$dir/in/simple.vek"
echo "input: $(stat -c %s "$dir/in/simple.vek") bytes"
( cd "$dir" && /usr/bin/time -f "%e s elapsed, %M KiB peak RSS" -o "$dir/time" "$vek"
  echo $? > "$dir/status" ) 2> "$dir/stderr" | cmp - <(gen expected "$count")
echo "output matches; exit status $(cat "$dir/status"); $(cat "$dir/time")"
[ "$(cat "$dir/status")" = 0 ] && [ ! -s "$dir/stderr" ]

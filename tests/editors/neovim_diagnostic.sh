#!/usr/bin/env bash
# Neovim's own LSP client opens a broken file through `vek lsp`; the diagnostic must stand at the
# right line and column. The line before it and the error's line hold characters of two and four
# bytes (one and two UTF-16 code units), so a server that counted bytes, or a client that
# misread its code units, would place it elsewhere.
#   neovim_diagnostic.sh VEK EDITORS_DIR
set -euo pipefail
vek=$1 editors=$2
if ! command -v nvim >/dev/null; then
  echo "nvim not found (apt-get install neovim): test skipped"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '// é😀 before\nvar s = "é😀"; x = f(é);\n' > "$work/broken.vek"
VEK=$vek VEK_EDITORS=$editors VEK_FILE=$work/broken.vek VEK_OUT=$work/out \
  timeout 60 nvim --headless -u NONE -i NONE -n -c "luafile $(dirname "$0")/neovim_diagnostic.lua" \
  >/dev/null 2>&1 </dev/null || true
# '(' is UTF-16 character 20 of line 2, byte 24 from 1.
expected="2:24 1 Parse error, expected ';' but was '('"
got=$(cat "$work/out" 2>/dev/null || echo "(Neovim wrote nothing)")
if [ "$got" != "$expected" ]; then
  printf 'expected: %s\ngot:      %s\n' "$expected" "$got"
  exit 1
fi
echo "Neovim shows: $got"

#!/usr/bin/env bash
# The Node tests of the language server, the grammar and a short random message stream, from the
# extension's folder. Installs its npm packages from the lock file first when they are missing or
# older than it; install scripts stay off (.npmrc), so nothing downloads a binary.
#   node_tests.sh VEK EXTENSION_DIR [FUZZ_SECONDS]
set -euo pipefail
vek=$1 dir=$2 fuzz=${3:-10}
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "node and npm not found (apt-get install nodejs npm): test skipped"
  exit 77
fi
cd "$dir"
# Two test runs at once must not install into the same folder together.
(
  flock 9
  if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --ignore-scripts --no-audit --no-fund
  fi
) 9>"$dir/.npm-install.lock"
export VEK=$vek
node --test test/*.test.js
node test/fuzz-stream.js "$fuzz" 1

#!/usr/bin/env bash
# Builds the web interface into a folder of the build tree:
#   build_web.sh WEB_DIR OUT_DIR STAMP
# Installs the node modules from the lock file only when they are missing.
set -euo pipefail
web="$1"
out="$2"
stamp="$3"
cd "$web"
if [ ! -d node_modules ]; then
  flock /tmp/web-npm.lock npm ci --no-audit --no-fund </dev/null
fi
npm run --silent build -- --outDir "$out" --emptyOutDir --logLevel warn </dev/null
touch "$stamp"

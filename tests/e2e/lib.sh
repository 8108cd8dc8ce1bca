# Set-up shared by the end-to-end scripts, sourced after `set -euo pipefail`:
#
#   source "$(dirname "$0")/lib.sh"
#   e2e_init NAME BUILD_DIR   sets build, ops (the headless runner) and work (a
#                             temporary folder removed on exit, with `serve`)
#   fail MESSAGE...           reports and exits, showing what `serve` logged
#   start_serve DATA_DIR      runs `marrowlake-ops DATA_DIR serve` in the
#                             background (serve_pid), its output in serve.log
#   wait_for_port             sets port once `serve` has printed it, failing
#                             when it ends first or prints none

e2e_name="e2e"
serve_pid=""
work=""

e2e_cleanup() {
  if [ -n "$serve_pid" ]; then kill "$serve_pid" 2>/dev/null || true; wait "$serve_pid" 2>/dev/null || true; fi
  if [ -n "$work" ]; then rm -rf "$work"; fi
}

e2e_init() {
  e2e_name="$1"
  build="$(cd "${2:?usage: $1.sh BUILD_DIR}" && pwd)"
  ops="$build/marrowlake-ops"
  work="$(mktemp -d)"
  trap e2e_cleanup EXIT
}

fail() {
  echo "$e2e_name: $*" >&2
  [ -f "$work/serve.log" ] && sed 's/^/serve: /' "$work/serve.log" >&2
  exit 1
}

start_serve() {
  "$ops" "$1" serve >"$work/serve.log" 2>&1 &
  serve_pid=$!
}

wait_for_port() {
  port=""
  for _ in $(seq 100); do
    kill -0 "$serve_pid" 2>/dev/null || fail "serve ended early"
    port="$(sed -n 's/^port \([0-9]*\)$/\1/p' "$work/serve.log")"
    [ -n "$port" ] && return 0
    sleep 0.05
  done
  fail "serve printed no port"
}

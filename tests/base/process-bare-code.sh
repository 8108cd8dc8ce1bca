#!/usr/bin/env bash
# What base::run_process runs after clone, on the caller's memory and its
# thread's state, must carry nothing a compiler flag adds to every function.
# For each such flag, process.cc either refuses to build (its own message),
# or its two entry points (supervise, exec_program) call nothing the flag
# adds, while the rest of the file shows that the flag did take effect. A
# flag the compiler does not have is said so and passed over (GCC has no
# SafeStack: CMake runs this with clang as well).
#
#   process-bare-code.sh COMPILER SOURCE_DIR [OBJDUMP]
set -euo pipefail
cxx=$1
src=$2
objdump=${3:-objdump}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

# check FLAG PATTERN: PATTERN matches what FLAG adds to a function.
check() {
  local flag=$1 added=$2 bare count
  # A flag this compiler does not have at all cannot reach the runner's code.
  if ! "$cxx" -std=c++20 -c -x c++ /dev/null -o "$work/empty.o" "$flag" 2>/dev/null; then
    echo "$flag: not a flag of this compiler"
    return
  fi
  if ! "$cxx" -std=c++20 -O2 -c -I "$src/src" "$flag" "$src/src/base/process.cc" -o "$work/process.o" \
      2>"$work/errors"; then
    if grep -q 'refused' "$work/errors"; then
      echo "$flag: refused"
    else
      echo "$flag: does not build"
      cat "$work/errors"
      status=1
    fi
    return
  fi
  "$objdump" -dr --no-show-raw-insn -C "$work/process.o" >"$work/process.s"
  bare=$(awk '/^[0-9a-f]+ <.*bare::(supervise|exec_program)\(void\*\)>:/ { inside = 1; print; next }
              /^[0-9a-f]+ </ { inside = 0 }
              inside' "$work/process.s")
  count=$(grep -cE '^[0-9a-f]+ <' <<<"$bare" || true)
  if [ "$count" != 2 ]; then
    echo "$flag: found $count of the two entry points"
    status=1
  elif grep -qE "$added" <<<"$bare"; then
    echo "$flag: instrumented"
    grep -E "^[0-9a-f]+ <|$added" <<<"$bare"
    status=1
  elif ! grep -qE "$added" "$work/process.s"; then
    echo "$flag: added nothing anywhere, so this shows nothing"
    status=1
  else
    echo "$flag: kept out"
  fi
}

check -pg 'mcount|__fentry__'
check -finstrument-functions '__cyg_profile_func_'
check -fsplit-stack '__morestack'
check -fsanitize=thread '__tsan_'
check -fsanitize=safe-stack '__safestack_'
exit $status

#!/usr/bin/env bash
# scripts/lib.sh: a step that fails inside a function run by vorlix_stage fails the stage
# there, and nothing after it runs, although `set -e` reaches no further into a function
# called in an `||` context than the call. cmake is a stand-in that logs each call.
set -u
lib=$1
fails=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
cat >"$work/bin/cmake" <<'STUB'
#!/bin/sh
if [ "$1" = --build ]; then step=build; else step=configure; fi
echo "$step" >>"$CMAKE_LOG"
[ "$step" != "$CMAKE_FAILS" ]
STUB
chmod +x "$work/bin/cmake"

# case FAILING-STEP EXPECTED-STATUS EXPECTED-CALLS EXPECTED-STAGE-NAME
case_() {
  local failing=$1 status=$2 calls=$3 stage=$4 got
  rm -f "$work/log"
  got=$(CMAKE_LOG=$work/log CMAKE_FAILS=$failing PATH="$work/bin:$PATH" bash -c '
    set -euo pipefail
    source "$1"
    trap "echo \"\$? \${VORLIX_STAGE_NAMES[-1]}\"" EXIT
    vorlix_stage "build" vorlix_build "$2/tree" >/dev/null
    ' _ "$lib" "$work")
  local log
  log=$(tr '\n' ' ' <"$work/log" 2>/dev/null)
  if [ "$got" != "$status $stage" ] || [ "$log" != "$calls" ]; then
    echo "cmake failing at '$failing': '$got', calls '$log'; expected '$status $stage', calls '$calls'"
    fails=$((fails + 1))
  fi
}
case_ configure 1 "configure " "build (failed)"
case_ build 1 "configure build " "build (failed)"
case_ none 0 "configure build " "build"

echo "$fails failed"
[ "$fails" -eq 0 ]

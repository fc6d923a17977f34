#!/usr/bin/env bash
# scripts/capture checks its arguments before it installs or builds anything: --help
# prints the usage and succeeds, a bad argument or a missing --virtual file fails at once
# with one line and the usage.
set -u
script=$1
usage=$2
fails=0
expect() {  # expect CODE FIRST-LINE-PREFIX ARGS...
  local code=$1 first=$2
  shift 2
  local out rc
  out=$(timeout 20 bash "$script" "$@" 2>&1)
  rc=$?
  if [ "$rc" != "$code" ] || [ "${out%%$'\n'*}" != "$first" ]; then
    echo "scripts/capture $*: exit $rc, first line '${out%%$'\n'*}'; expected exit $code, '$first'"
    fails=$((fails + 1))
  fi
}
expect 0 "$(head -n 1 "$usage")" --help
expect 0 "$(head -n 1 "$usage")" --seconds 3 -h
expect 2 "vorlix-capture: unknown argument '--verbose'" --verbose
expect 2 "vorlix-capture: --seconds needs a value" --seconds
expect 2 "vorlix-capture: --seconds takes a number from 0 to 86400, not 'five'" --seconds five
expect 2 "vorlix-capture: --seconds takes a number from 0 to 86400, not '90000'" --seconds 90000
expect 2 "vorlix-capture: --virtual /nonexistent/clip.mp4: no such file, or not readable" --virtual /nonexistent/clip.mp4
echo "$fails failed"
[ "$fails" -eq 0 ]

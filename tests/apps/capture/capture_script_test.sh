#!/usr/bin/env bash
# scripts/capture checks its arguments and inputs before it installs or builds anything:
# --help prints the usage on standard output and succeeds; a bad argument fails at once
# with one line and the usage on standard error; an input it cannot use (a missing
# --virtual file, an --out or --root that cannot be a folder) fails with exactly one line
# there. Every refusal exits 2, prints nothing on standard output and makes nothing. When
# it does build, the build's lines go to standard error: standard output is the summary's.
set -u
script=$1
usage=$2
source_root=$(cd "$(dirname "$script")/.." && pwd)
fails=0
work=$(mktemp -d)
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
mkdir "$work/cwd" "$work/ro"
echo "a file" >"$work/file"
chmod 555 "$work/ro"

# The script runs as a copy beside stand-ins for cmake, the package query and the
# program, so that a refusal that fails to happen builds and runs nothing real.
fake=$work/fake
mkdir -p "$fake/scripts" "$fake/apps/capture" "$fake/bin" "$fake/build/test/apps"
cp "$source_root/scripts/capture" "$source_root/scripts/lib.sh" "$fake/scripts/"
cp "$usage" "$fake/apps/capture/"
cat >"$fake/bin/cmake" <<'STUB'
#!/bin/sh
if [ "$1" = --build ]; then echo "[1/2] Building CXX object apps/capture/main.cpp.o"; echo "[2/2] Linking CXX executable apps/vorlix-capture"; fi
STUB
printf '#!/bin/sh\nprintf "install ok installed"\n' >"$fake/bin/dpkg-query"
printf '#!/bin/sh\necho "vorlix-capture: done ($*)"\n' >"$fake/build/test/apps/vorlix-capture"
chmod +x "$fake/bin/"* "$fake/build/test/apps/vorlix-capture"

# expect CODE STDOUT-FIRST-LINE STDERR-FIRST-LINE STDERR-LINES ARGS...: run in an empty
# folder, which must stay empty (STDERR-LINES "-": any number).
expect() {
  local code=$1 first_out=$2 first_err=$3 err_lines=$4
  shift 4
  local rc
  (cd "$work/cwd" && PATH="$fake/bin:$PATH" timeout 20 bash "$fake/scripts/capture" "$@" >"$work/out" 2>"$work/err")
  rc=$?
  local out_line err_line n made
  out_line=$(head -n 1 "$work/out")
  err_line=$(head -n 1 "$work/err")
  n=$(wc -l <"$work/err")
  made=$(ls -A "$work/cwd")
  if [ "$rc" != "$code" ] || [ "$out_line" != "$first_out" ] || [ "$err_line" != "$first_err" ] ||
    { [ "$err_lines" != - ] && [ "$n" != "$err_lines" ]; } || [ -n "$made" ]; then
    echo "scripts/capture $*: exit $rc, stdout '$out_line', stderr '$err_line' ($n lines), made '$made'"
    echo "  expected exit $code, stdout '$first_out', stderr '$first_err' ($err_lines lines), made nothing"
    fails=$((fails + 1))
  fi
  rm -rf "${work:?}/cwd/"* "$work/cwd/".[!.]* 2>/dev/null
}
usage_first=$(head -n 1 "$usage")
expect 0 "$usage_first" "" 0 --help
expect 0 "$usage_first" "" 0 --seconds 3 -h
expect 2 "" "vorlix-capture: unknown argument '--verbose'" - --verbose
expect 2 "" "vorlix-capture: --seconds needs a value" - --seconds
expect 2 "" "vorlix-capture: --seconds takes a number from 0 to 86400, not 'five'" - --seconds five
expect 2 "" "vorlix-capture: --seconds takes a number from 0 to 86400, not '90000'" - --seconds 90000
expect 2 "" "vorlix-capture: --virtual /nonexistent/clip.mp4: no such file, or not readable" 1 \
  --virtual /nonexistent/clip.mp4
expect 2 "" "vorlix-capture: --out $work/file: not a folder" 1 --out "$work/file"
expect 2 "" "vorlix-capture: --root $work/file: not a folder" 1 --root "$work/file" --seconds 1
expect 2 "" "vorlix-capture: --out $work/file/run/1: $work/file is not a folder" 1 --out "$work/file/run/1"
# Nothing can be made in /proc, not even by root; a read-only folder stops everyone else.
expect 2 "" "vorlix-capture: --out /proc/vorlix-capture: cannot make a folder in /proc (No such file or directory)" 1 \
  --out /proc/vorlix-capture
if [ "$(id -u)" -ne 0 ]; then
  expect 2 "" "vorlix-capture: --root $work/ro/machine: cannot make a folder in $work/ro (Permission denied)" 1 \
    --root "$work/ro/machine"
fi
# The last of an option counts: a usable --out after an unusable one is taken.
expect 2 "" "vorlix-capture: --root $work/file: not a folder" 1 --out /proc/x --out "$work/out-ok" --root "$work/file"

# With good arguments it builds, then runs the program: ninja's lines must come out on
# standard error, and standard output must hold the program's alone.
(cd "$work/cwd" && PATH="$fake/bin:$PATH" timeout 20 bash "$fake/scripts/capture" --seconds 1 >"$work/out" 2>"$work/err")
rc=$?
if [ "$rc" != 0 ] || [ "$(cat "$work/out")" != "vorlix-capture: done (--seconds 1)" ] ||
  ! grep -q '^\[2/2\] Linking' "$work/err"; then
  echo "scripts/capture --seconds 1 with a build: exit $rc; stdout:"
  cat "$work/out"
  echo "stderr:"
  cat "$work/err"
  fails=$((fails + 1))
fi

echo "$fails failed"
[ "$fails" -eq 0 ]

#!/usr/bin/env bash
# Every program the README's table of output files offers for opening them is installed:
# it comes from a Debian package the scripts install on a fresh machine, so a reader who
# ran scripts/capture can run the command as written.
set -u
readme=$1
lib=$2
fails=0
eval "$(grep '^VORLIX_BUILD_PACKAGES=' "$lib")"
# The table's rows: from its header to the first line that is not a row; the commands in
# their last column are the quoted texts with arguments.
programs=$(awk '/^\| file \| what \| open it with \|/ { on = 1; next } on && !/^\|/ { exit } on' "$readme" |
  awk -F'|' '{ print $4 }' | grep -o '`[^`]*`' | grep ' ' | tr -d '`' | awk '{ print $1 }' | sort -u)
[ -n "$programs" ] || { echo "no programs found in the README's table of output files"; exit 1; }
for program in $programs; do
  path=$(command -v "$program") || { echo "$program: not installed"; fails=$((fails + 1)); continue; }
  package=""
  for p in "$path" "$(readlink -f "$path")" "/bin/$program" "/usr/bin/$program"; do
    package=$(dpkg -S "$p" 2>/dev/null | head -n 1 | cut -d: -f1) && [ -n "$package" ] && break
  done
  if [ -z "$package" ]; then
    echo "$program: no package owns $path"
    fails=$((fails + 1))
  elif [[ " ${VORLIX_BUILD_PACKAGES[*]} " != *" $package "* ]]; then
    echo "$program: from $package, which the scripts do not install"
    fails=$((fails + 1))
  fi
done
echo "$fails failed ($(echo $programs))"
[ "$fails" -eq 0 ]

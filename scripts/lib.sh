# Shared by the scripts: install what the build needs, and configure and build a tree.
# shellcheck shell=bash

VORLIX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VORLIX_JOBS=${VORLIX_JOBS:-$(nproc)}

vorlix_sudo() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# vorlix_need_packages PKG...: installs the Debian packages that are missing. It says one
# line a step; the package manager's own output goes to build/packages.log, and its end is
# shown only when a step fails.
vorlix_need_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  local log="$VORLIX_ROOT/build/packages.log"
  mkdir -p "$VORLIX_ROOT/build" || return
  echo "packages: updating the package lists (log: $log)"
  vorlix_sudo apt-get update -qq >"$log" 2>&1 || vorlix_step_failed "updating the package lists" "$log"
  echo "packages: installing ${missing[*]} (log: $log)"
  DEBIAN_FRONTEND=noninteractive vorlix_sudo apt-get install -y -q --no-install-recommends "${missing[@]}" \
    >>"$log" 2>&1 || vorlix_step_failed "installing ${missing[*]}" "$log"
  echo "packages: installed"
}

# vorlix_step_failed WHAT LOG: the end of a failed step's log, and out.
vorlix_step_failed() {
  echo "FAILED: $1; the end of $2:" >&2
  tail -n 20 "$2" >&2
  exit 1
}

VORLIX_BUILD_PACKAGES=(g++ cmake ninja-build lld libgtest-dev libgmock-dev binutils python3 pkg-config libcairo2-dev fonts-dejavu-core libx264-dev ffmpeg libavformat-dev libavcodec-dev libavfilter-dev libswscale-dev libswresample-dev libavutil-dev bsdextrautils)

# Every tree the scripts build links with lld: a test program links in a third of the
# time the default linker takes, and the sanitizer tree links several hundred of them.
VORLIX_LINKER_OPTIONS=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld
  -DCMAKE_MODULE_LINKER_FLAGS=-fuse-ld=lld)

# The settings of the tree scripts/test builds first; scripts/capture builds its program
# in that same tree, so whatever the tests built is not built again. Every tree of the
# scripts keeps line tables only (-g1): enough for a stack trace and a debugger's lines, and
# gcc spends a fifth less on an object than with full debugging information. In every
# tree of the scripts the test programs share one precompiled header of the test
# framework: parsing it is a quarter of a test object's build with gcc at -O1 (the test
# programs' level there) and a third to a half with clang at -O0.
VORLIX_TEST_TREE_OPTIONS=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
  -DVORLIX_WERROR=ON -DVORLIX_PCH=ON "${VORLIX_LINKER_OPTIONS[@]}")
# The thread sanitizer's tree: the tests that start threads, built with clang at -O1 (the
# sanitizer's own checks dominate the run). With clang the tree took half the processor
# time to build that gcc took, and its tests a fifth less to run.
VORLIX_TSAN_TREE=build/tsan
VORLIX_TSAN_TREE_OPTIONS=(-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DCMAKE_BUILD_TYPE=RelWithDebInfo
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG"
  -DVORLIX_WERROR=ON -DVORLIX_TSAN=ON -DVORLIX_PCH=ON "${VORLIX_LINKER_OPTIONS[@]}")

# The sanitizer tree: clang with AddressSanitizer and UndefinedBehaviorSanitizer (its
# undefined-behaviour checks see more than gcc's: arithmetic on a null pointer, for one).
# It holds the tests scripts/test runs under those sanitizers and the libFuzzer targets
# scripts/fuzz runs, so the libraries are built once for both. Line tables are all a
# sanitizer's report needs; with full debugging information its objects were a quarter
# larger, and slower to build and link.
VORLIX_SANITIZER_TREE=build/asan
VORLIX_SANITIZER_TREE_OPTIONS=(-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DCMAKE_BUILD_TYPE=Debug
  -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only
  -DVORLIX_WERROR=ON -DVORLIX_SANITIZE=ON -DVORLIX_FUZZ=ON -DVORLIX_PCH=ON "${VORLIX_LINKER_OPTIONS[@]}")

# vorlix_build DIR [cmake options...]: configures (once) and builds a tree.
# VORLIX_TARGETS (optional): build only these targets.
# The functions here that take more than one step end at a failed one with its status
# (`|| return`): run by vorlix_stage, or anywhere in an `||` or `if`, `set -e` stops
# nothing inside them, and a failed configure would go on to build whatever tree is there.
vorlix_build() {
  local dir=$1
  shift
  cmake -S "$VORLIX_ROOT" -B "$dir" -G Ninja "$@" >/dev/null || return
  local targets=()
  for t in ${VORLIX_TARGETS:-}; do targets+=(--target "$t"); done
  cmake --build "$dir" -j "$VORLIX_JOBS" "${targets[@]}"
}

# vorlix_build_clang_tree DIR [cmake options...]: vorlix_build for a tree built with clang
# (DIR relative to the repository root). A tree configured with another compiler is built
# afresh rather than switched over.
vorlix_build_clang_tree() {
  local dir=$VORLIX_ROOT/$1
  shift
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++' "$dir/CMakeCache.txt"; then
    rm -rf "$dir" || return
  fi
  vorlix_build "$dir" "$@"
}

# The sanitizer tree and the thread sanitizer's tree (VORLIX_TARGETS as for vorlix_build).
vorlix_build_sanitizer_tree() {
  vorlix_build_clang_tree "$VORLIX_SANITIZER_TREE" "${VORLIX_SANITIZER_TREE_OPTIONS[@]}"
}
vorlix_build_tsan_tree() {
  vorlix_build_clang_tree "$VORLIX_TSAN_TREE" "${VORLIX_TSAN_TREE_OPTIONS[@]}"
}

# Stage timing: vorlix_stage NAME COMMAND... runs the command as one stage and keeps its
# time; vorlix_stage_table prints every stage's time (scripts/test prints it at its end,
# also when a stage fails, so a slow or failing stage shows).
VORLIX_STAGE_NAMES=()
VORLIX_STAGE_TIMES=()
VORLIX_STAGE_START=${VORLIX_STAGE_START:-$SECONDS}
vorlix_stage() {
  local name=$1
  shift
  local start=$SECONDS status=0
  echo "== $name"
  "$@" || status=$?
  VORLIX_STAGE_NAMES+=("$name")
  VORLIX_STAGE_TIMES+=("$((SECONDS - start))")
  if [ "$status" -ne 0 ]; then
    VORLIX_STAGE_NAMES[-1]+=" (failed)"
    return "$status"
  fi
}
vorlix_stage_table() {
  local i
  echo "== stage times (s, $VORLIX_JOBS jobs)"
  for i in "${!VORLIX_STAGE_NAMES[@]}"; do
    printf '  %-64s %6d\n' "${VORLIX_STAGE_NAMES[$i]}" "${VORLIX_STAGE_TIMES[$i]}"
  done
  printf '  %-64s %6d\n' "total" "$((SECONDS - VORLIX_STAGE_START))"
}

#!/usr/bin/env bash
# Builds the GoogleTest binaries in Debug under the sanitizers and runs them, stopping at the first
# finding: build/asan under AddressSanitizer with UndefinedBehaviorSanitizer (leaks included),
# build/tsan under ThreadSanitizer. Needs what scripts/setup.sh installs (cmake and ninja in
# .venv, GoogleTest from Debian, Clang with its sanitizer runtimes, or GCC with its own).
#
#   bash scripts/sanitize.sh                    both trees, each built, then its tests run
#   bash scripts/sanitize.sh asan|tsan          one of them
#   bash scripts/sanitize.sh --build [asan|tsan]  only build (scripts/test.sh builds the trees
#   bash scripts/sanitize.sh --test [asan|tsan]   while other tests run, and runs theirs later)
set -euo pipefail
cd "$(dirname "$0")/.."
export PATH="$PWD/.venv/bin:$PATH"
source scripts/compiler_cache.sh
source scripts/stage_time.sh
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

# Each report stops its test at once (UBSan too, through -fno-sanitize-recover in the build), so
# no finding scrolls by in a passing run.
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# The C compiler of build/wheel, which pip picked (Python's own): the only C is SQLite, whose
# compile command is then the same in every tree, so the cache compiles it once for all trees.
wheel_compiler() {
  sed -n "s/^CMAKE_$1_COMPILER:FILEPATH=//p" build/wheel/CMakeCache.txt 2>/dev/null
}

# The C++ compiler of a tree: Clang where it is installed with its sanitizer runtimes (the
# set-up installs them with the tests), since it compiles our unoptimised, instrumented C++ in
# about 0.6 of GCC's time; otherwise build/wheel's (GCC brings its own runtimes). Clang counts
# only if it links a program under the tree's sanitizers.
sanitizer_cxx() {
  local sanitizers=$1 clang probe
  for clang in clang++-16 clang++; do
    command -v "$clang" >/dev/null 2>&1 || continue
    probe=$(mktemp -d)
    if echo 'int main() { return 0; }' >"$probe/p.cpp" &&
       "$clang" -fsanitize="$sanitizers" "$probe/p.cpp" -o "$probe/p" >/dev/null 2>&1 &&
       "$probe/p"; then
      rm -rf "$probe"
      command -v "$clang"
      return
    fi
    rm -rf "$probe"
  done
  wheel_compiler CXX
}

configure() {
  local tree=$1 sanitizers=$2 unity=$3 cc cxx before compilers=()
  cc=$(wheel_compiler C)
  cxx=$(sanitizer_cxx "$sanitizers")
  if [ -n "$cc" ]; then compilers+=("-DCMAKE_C_COMPILER=$cc"); fi
  if [ -n "$cxx" ]; then
    compilers+=("-DCMAKE_CXX_COMPILER=$cxx")
    # CMake keeps the compiler a tree was configured with: a tree of another one is configured
    # anew (its objects then compile again, as their commands changed).
    before=$(sed -n "s/^CMAKE_CXX_COMPILER:[A-Z]*=//p" "build/$tree/CMakeCache.txt" 2>/dev/null)
    if [ -n "$before" ] && [ "$(realpath "$before")" != "$(realpath "$cxx")" ]; then
      rm -rf "build/$tree/CMakeCache.txt" "build/$tree"/CMakeFiles/[0-9]*
    fi
  fi
  echo "sanitize: build/$tree compiles C++ with $cxx"
  cmake -S . -B "build/$tree" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
    -DTARNEL_BUILD_TESTS=ON -DTARNEL_BUILD_MODULE=OFF -DTARNEL_SANITIZE="$sanitizers" \
    -DCMAKE_UNITY_BUILD="$unity" -DTARNEL_UNITY_TESTS="$unity" "${compilers[@]}" >/dev/null
}

build_tree() {
  local tree=$1 sanitizers=$2
  # Debug info is line tables only (-g1): the reports' stacks keep their files and lines, and
  # each tree compiles in a sixth less time than with full debug info. The libraries build as
  # unity batches too (see CMakeLists.txt), which about halves each tree's compile time.
  configure "$tree" "$sanitizers" ON || return
  if ! cmake --build "build/$tree" -j"$jobs"; then
    # Two files of a batch that define the same private name fail only as a batch: say so, and
    # build file by file, where a real error fails again.
    echo "sanitize: build/$tree does not build in unity batches; building it file by file." \
         "If the errors above are two files' private names meeting, give one of them a name" \
         "of its own (TARNEL_UNITY_APART in CMakeLists.txt is for a file that cannot)" >&2
    configure "$tree" "$sanitizers" OFF || return
    cmake --build "build/$tree" -j"$jobs"
  fi
}

usage() { echo "usage: scripts/sanitize.sh [--build|--test] [asan|tsan]" >&2; exit 2; }
steps=all
case "${1:-}" in
  --build | --test) steps=${1#--}; shift ;;
esac
case "${1:-all}" in
  asan | tsan) trees=("$1") ;;
  all) trees=(asan tsan) ;;
  *) usage ;;
esac
[ $# -le 1 ] || usage

status=0
for tree in "${trees[@]}"; do
  if [ "$steps" != test ]; then
    case $tree in
      asan) sanitizers=address,undefined ;;
      tsan) sanitizers=thread ;;
    esac
    if ! stage "build build/$tree" build_tree "$tree" "$sanitizers"; then
      status=1
      continue
    fi
  fi
  if [ "$steps" != build ]; then
    stage "ctest build/$tree" ctest --test-dir "build/$tree" --output-on-failure -j"$jobs" ||
      status=1
  fi
done
exit $status

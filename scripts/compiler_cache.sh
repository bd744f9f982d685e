# Sourced by the build scripts: compile through ccache when the machine has it, with paths taken
# relative to the repository, so that a build of the same sources in another folder below it
# (scripts/check_install.sh) is served from the cache instead of compiling the engine again.
if command -v ccache >/dev/null 2>&1; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR="$PWD"
fi

# The scripts' common preamble, sourced by scripts/* (not run on its own):
#
#   . "$(dirname "$0")/lib/build.sh"
#
# leaves the working directory at the repository's root and gives
#
#   vorblin_jobs [DEFAULT]      the build's parallelism: $VORBLIN_JOBS, else DEFAULT
#                               (default: all cores)
#   vorblin_deps [KIND]         ./scripts/deps [KIND]: the Debian packages
#   vorblin_configure DIR ARG…  cmake -S . -B DIR ARG… with the compiler cache and
#                               RelWithDebInfo unless ARG… names a build type
#                               (CMake's messages on stderr only)
#   vorblin_build DIR [TARGET…] cmake --build DIR with vorblin_jobs' parallelism
#   vorblin_hardening_flags     cmake arguments for Debian's compiler and linker
#                               flags with all hardening (the package's flags)
#   vorblin_need PROGRAM…       fails in one line when a program is missing
#   vorblin_does build|test     whether this run builds, or runs tests: both unless
#                               $VORBLIN_ONLY names one of them
#
# $VORBLIN_ONLY=build makes scripts/test, scripts/sanitize and scripts/cross-test
# configure and build their tree and stop; $VORBLIN_ONLY=test makes them run the
# tests of a tree built so before, compiling nothing. CI builds the next tree
# while the tests of the last one run (.ci/run).
#
# ccache, when installed, keeps its cache between runs and between clones:
# $CCACHE_DIR, else ccache's own default ($XDG_CACHE_HOME or ~/.cache/ccache);
# paths below the repository's root are hashed relative to it
# ($CCACHE_BASEDIR), so a fresh clone at the same place reuses the objects.
# The tests compile with a precompiled header (VORBLIN_PCH), which ccache
# caches only with sloppiness pch_defines,time_macros (and -fpch-preprocess,
# which CMake adds); it is added to any $CCACHE_SLOPPINESS given.

vorblin_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$vorblin_root"
vorblin_script=$(basename "$0")

vorblin_jobs() { echo "${VORBLIN_JOBS:-${1:-$(nproc)}}"; }

vorblin_deps() { "$vorblin_root/scripts/deps" "$@"; }

vorblin_launcher=()
if command -v ccache >/dev/null; then
  vorblin_launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$vorblin_root}
  case ",${CCACHE_SLOPPINESS:-}," in
    *,pch_defines,*) ;;
    *) export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:+$CCACHE_SLOPPINESS,}pch_defines,time_macros ;;
  esac
fi

vorblin_configure() {
  local dir=$1
  shift
  local type=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
  local arg
  for arg in "$@"; do
    case "$arg" in -DCMAKE_BUILD_TYPE=*) type=() ;; esac
  done
  cmake -S "$vorblin_root" -B "$dir" "${type[@]}" "${vorblin_launcher[@]}" "$@" >/dev/null
}

vorblin_build() {
  local dir=$1
  shift
  local targets=()
  [ $# -gt 0 ] && targets=(--target "$@")
  cmake --build "$dir" -j"$(vorblin_jobs)" "${targets[@]}"
}

# Debian's flags with all hardening (fortify, stack protector, relro,
# bindnow); CMake's build-type flags come after them. -fno-ident leaves out
# the compiler's .comment section, which stripping keeps.
vorblin_hardening_flags() {
  local cxxflags ldflags
  cxxflags="$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CPPFLAGS) $(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CXXFLAGS) -fno-ident"
  ldflags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get LDFLAGS)
  printf '%s\n' "-DCMAKE_CXX_FLAGS=$cxxflags" "-DCMAKE_EXE_LINKER_FLAGS=$ldflags"
}

vorblin_does() {
  case "${VORBLIN_ONLY:-}" in
    "" | "$1") return 0 ;;
    build | test) return 1 ;;
    *) echo "$vorblin_script: VORBLIN_ONLY is build, test or empty, not '$VORBLIN_ONLY'" >&2; exit 2 ;;
  esac
}

vorblin_need() {
  local cmd
  for cmd in "$@"; do
    command -v "$cmd" >/dev/null || { echo "$vorblin_script: $cmd is missing (./scripts/deps)" >&2; return 1; }
  done
}

#!/usr/bin/env bash
# Makes sure the libraries the build needs are there: BLIS (serial build) for the matrix
# product, SLEEF for the vectorised math functions. A library already present is left alone,
# wherever the build would find it (CMakeLists.txt looks in the same places): a prefix named by
# BLIS_ROOT / SLEEF_ROOT, pkg-config, Debian's paths, the usual system prefixes. Only what is
# missing is installed, with apt-get; without apt-get, this says what to install and exits 1.
# `system-deps.sh mpi` also wants Open MPI (mpirun and the headers mpi4py builds against).
set -euo pipefail
arch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo "$(uname -m)-linux-gnu")

# found NAME PKGCONFIG HEADER LIBRARY INCLUDE_DIRS... -- LIBRARY_DIRS...
# True when pkg-config knows the library, or the header and the library are in the given
# places. A prefix named by NAME_ROOT is looked in alone: the build uses that one or fails.
found() {
  local name=$1 pc=$2 header=$3 lib=$4
  shift 4
  local includes=() libdirs=() in_libs=0 dir inc ext
  for dir in "$@"; do
    if [ "$dir" = "--" ]; then in_libs=1; elif [ $in_libs = 1 ]; then libdirs+=("$dir"); else includes+=("$dir"); fi
  done
  local root_var="${name}_ROOT"
  local root=${!root_var:-}
  if [ -n "$root" ]; then
    includes=("$root/include/$pc" "$root/include")
    libdirs=("$root/lib" "$root/lib64" "$root/lib/$arch")
  elif command -v pkg-config >/dev/null && pkg-config --exists "$pc" 2>/dev/null; then
    return 0
  fi
  for inc in "${includes[@]}"; do
    [ -f "$inc/$header" ] || continue
    for dir in "${libdirs[@]}"; do
      for ext in so a dylib; do
        [ -e "$dir/lib$lib.$ext" ] && return 0
      done
    done
  done
  if [ -n "$root" ]; then
    echo "$root_var=$root has no include/$header with lib/lib$lib.so: point it at the prefix the library was installed to" >&2
    exit 1
  fi
  return 1
}

std_includes=("/usr/include/$arch" /usr/include /usr/local/include)
std_libs=("/usr/lib/$arch" /usr/lib64 /usr/lib /usr/local/lib64 /usr/local/lib)
missing=()        # Debian/Ubuntu package names
fedora=()
brew=()
if ! found BLIS blis blis.h blis \
    "/usr/include/$arch/blis-serial" /usr/include/blis-serial \
    "${std_includes[@]/%//blis}" "${std_includes[@]}" -- \
    "/usr/lib/$arch/blis-serial" /usr/lib/blis-serial "${std_libs[@]}"; then
  missing+=(libblis-serial-dev); fedora+=(blis-devel); brew+=(blis)
fi
if ! found SLEEF sleef sleef.h sleef "${std_includes[@]}" -- "${std_libs[@]}"; then
  missing+=(libsleef-dev); fedora+=(sleef-devel); brew+=(sleef)
fi
if [ "${1:-}" = "mpi" ] && { ! command -v mpirun >/dev/null || ! command -v mpicc >/dev/null; }; then
  missing+=(openmpi-bin libopenmpi-dev); fedora+=(openmpi-devel); brew+=(open-mpi)
fi
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
if ! command -v apt-get >/dev/null; then
  {
    echo "Missing system libraries, and apt-get is not available. Install them with:"
    echo "  Debian/Ubuntu:  apt-get install ${missing[*]}"
    echo "  Fedora:         dnf install ${fedora[*]}"
    echo "  Homebrew:       brew install ${brew[*]}"
    echo "or build them from source. A library in its own prefix (<prefix>/include, <prefix>/lib)"
    echo "is found through BLIS_ROOT=<prefix> / SLEEF_ROOT=<prefix> in the environment (or"
    echo "PKG_CONFIG_PATH=<prefix>/lib/pkgconfig), e.g. SLEEF_ROOT=\$(brew --prefix sleef) make test;"
    echo "the built extension keeps a search path to that prefix."
  } >&2
  exit 1
fi
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing ${missing[*]} ..." >&2
$sudo apt-get update -qq >&2
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >&2

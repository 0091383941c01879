#!/usr/bin/env bash
# Installs the system packages the build needs (BLIS, serial build) when they are missing.
# `system-deps.sh mpi` also installs Open MPI (mpirun and the headers mpi4py builds against).
set -euo pipefail
arch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)
packages=()
if ! [ -f "/usr/include/$arch/blis-serial/blis.h" ] || ! [ -e "/usr/lib/$arch/blis-serial/libblis.so" ]; then
  packages+=(libblis-serial-dev)
fi
if [ "${1:-}" = "mpi" ] && { ! command -v mpirun >/dev/null || ! command -v mpicc >/dev/null; }; then
  packages+=(openmpi-bin libopenmpi-dev)
fi
if [ ${#packages[@]} -eq 0 ]; then
  exit 0
fi
if ! command -v apt-get >/dev/null; then
  echo "missing system packages and apt-get is not available: install ${packages[*]}" >&2
  exit 1
fi
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing ${packages[*]} ..." >&2
$sudo apt-get update -qq >&2
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${packages[@]}" >&2

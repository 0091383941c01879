#!/usr/bin/env bash
# Installs the system packages the build needs when they are missing: BLIS (serial
# build) for the matrix product, SLEEF for the vectorised math functions.
# `system-deps.sh mpi` also installs Open MPI (mpirun and the headers mpi4py builds against).
set -euo pipefail
arch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)
missing=()
if [ ! -f "/usr/include/$arch/blis-serial/blis.h" ] || [ ! -e "/usr/lib/$arch/blis-serial/libblis.so" ]; then
  missing+=(libblis-serial-dev)
fi
if [ ! -f "/usr/include/$arch/sleef.h" ] && [ ! -f /usr/include/sleef.h ]; then
  missing+=(libsleef-dev)
fi
if [ "${1:-}" = "mpi" ] && { ! command -v mpirun >/dev/null || ! command -v mpicc >/dev/null; }; then
  missing+=(openmpi-bin libopenmpi-dev)
fi
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
if ! command -v apt-get >/dev/null; then
  echo "Missing system packages and apt-get is not available: install ${missing[*]}" >&2
  exit 1
fi
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing ${missing[*]} ..." >&2
$sudo apt-get update -qq >&2
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >&2

#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent: skips apt when all are present.
set -euo pipefail
PKGS=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev googletest
  pybind11-dev libopencv-dev libtorch-dev
  python3-dev python3-torch python3-opencv python3-numpy python3-pydantic
  python3-psutil python3-yaml python3-pytest
)
missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
echo "Installing: ${missing[*]}"
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"

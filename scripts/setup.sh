#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent: skips apt when all are present.
set -euo pipefail
PKGS=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev googletest
  pybind11-dev libopencv-dev libtorch-dev libtbb-dev
  python3-dev python3-torch python3-opencv python3-numpy python3-pydantic
  python3-psutil python3-yaml python3-pytest
  mypy
)
# A fresh machine often runs its own package updates at boot: every apt call waits up to this
# long for the package manager's locks instead of failing at once.
LOCK_WAIT_SECONDS=900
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
APT=($SUDO env DEBIAN_FRONTEND=noninteractive LC_ALL=C apt-get -o "DPkg::Lock::Timeout=$LOCK_WAIT_SECONDS")
# apt-get update does not wait for the package lists' lock (DPkg::Lock::Timeout covers dpkg's
# locks only): retry it while another apt holds that lock.
update_lists() {
  local deadline=$((SECONDS + LOCK_WAIT_SECONDS)) log said=""
  log=$(mktemp)
  until "${APT[@]}" update -q >"$log" 2>&1; do
    if ! grep -q "Could not get lock" "$log" || [ $SECONDS -ge $deadline ]; then
      cat "$log" >&2
      rm -f "$log"
      return 1
    fi
    [ -n "$said" ] || echo "Waiting for the package lists' lock (another apt is running)..."
    said=1
    sleep 5
  done
  cat "$log"
  rm -f "$log"
}
echo "Installing: ${missing[*]}"
update_lists
"${APT[@]}" install -y -q --no-install-recommends "${missing[@]}"

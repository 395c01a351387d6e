#!/usr/bin/env bash
# Installs the Debian packages the builds and tests need, only those that are missing.
# Runs apt-get as root (directly, or through sudo when available).
set -euo pipefail

packages=(
  cmake make g++ gcc clang libclang-rt-14-dev googletest libgtest-dev libgmock-dev
  libbenchmark-dev valgrind python3 pkg-config
  gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib
  g++-arm-linux-gnueabihf qemu-user qemu-system-arm
  libboost-dev nettle-dev nlohmann-json3-dev
  libmodbus-dev python3-pymodbus python3-serial python3-serial-asyncio mbpoll socat
  libcli11-dev libtomlplusplus-dev libdw-dev
  chromium
)
# The monitor page's tests run node and npm; a machine with another build of Node.js (which
# brings its own npm) keeps it.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# The page's npm packages (uPlot, playwright-core), exactly as web/package-lock.json locks them.
npm_ci() {
  if [ ! -d web/node_modules ] || [ web/package-lock.json -nt web/node_modules ]; then
    echo "install-deps: npm ci in web/"
    (cd web && npm ci --no-audit --no-fund)
  fi
}
cd "$(dirname "$0")/.."

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  npm_ci
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "install-deps: need root (or sudo) to install: ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq || true
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
npm_ci

#!/usr/bin/env bash
# Builds the example project's image for the controller (cortex-m7) and natively, then runs
# it on the PC host: task Mast every 5 ms until Ctrl-C, or for the options given, e.g.
#   scripts/run-example.sh --duration 5
#   scripts/run-example.sh --cycles 1000 --virtual-time
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
jobs=${JOBS:-$(nproc)}

cmake --preset cortex-m7 >/dev/null
cmake --build --preset cortex-m7 -j "$jobs" --target app_image.elf
echo "controller image: build/cortex-m7/app_image.{elf,bin,hex,map}"
cat build/cortex-m7/app_image.size.txt | head -6

cmake --preset host >/dev/null
cmake --build --preset host -j "$jobs" --target plc-host app_image
[ $# -gt 0 ] || set -- --duration 3
exec build/host/host/app/plc-host run --image build/host/app_image.so "$@"

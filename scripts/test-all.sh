#!/usr/bin/env bash
# Checks formatting, builds every configuration (host, host-asan, armhf, cortex-m7) and runs
# every test.
# Usage: scripts/test-all.sh [preset...]     (default: all four)
# Environment: PLC_FUZZ_SECONDS (bounded run of each fuzz target, default 20; the
# monitoring/trace harness runs three times as long), JOBS (parallel jobs, default nproc).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
# Formatting first: it takes a second and fails listing the files.
scripts/check-format.sh
# Host includes name their room (docs/host.md); lists a file written otherwise.
python3 tools/rewrite_host_includes.py --check

jobs=${JOBS:-$(nproc)}
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(host host-asan armhf cortex-m7)

failed=()
for p in "${presets[@]}"; do
  echo "==== $p: configure"
  cmake --preset "$p" -DPLC_FUZZ_SECONDS="${PLC_FUZZ_SECONDS:-20}" >/dev/null
  echo "==== $p: build"
  cmake --build --preset "$p" -j "$jobs"
  echo "==== $p: test"
  if ! ctest --preset "$p" -j "$jobs"; then
    failed+=("$p")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]}" >&2
  exit 1
fi
echo "all configurations built and passed: ${presets[*]}"

#!/usr/bin/env bash
# The long crash-consistency campaign of the retain file: the CI test's kill-and-restart loop
# with many more trials (default 500). Usage: bench/retain_crash_campaign.sh [TRIALS] [BUILD]
set -euo pipefail
trials=${1:-500}
build=${2:-build/host}
exec env PLC_CRASH_TRIALS="$trials" "$build/tests/host_host_retain_crash_test" \
  --gtest_filter='RetainCrash.*'

#!/usr/bin/env bash
# The long crash-consistency campaign of the retain file: the CI test's kill-and-restart loops
# with many more trials (default 500): saves at every step killed at random instants, and
# plc-host's default saving (at the end of a changed cycle, at most every 100 ms) killed at
# random instants, which prints the largest loss of a kill in milliseconds.
# Usage: bench/retain_crash_campaign.sh [TRIALS] [BUILD]
set -euo pipefail
trials=${1:-500}
build=${2:-build/host}
exec env PLC_CRASH_TRIALS="$trials" "$build/tests/host_host_retain_crash_test" \
  --gtest_filter='RetainCrash.*'

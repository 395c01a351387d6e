#!/usr/bin/env bash
# A short mutation run: a fixed sample (seed 26) of 12 single-point mutants in the value codec
# (what clients send as JSON values), each built in a scratch copy of the tree and run against
# the online tests. Prints killed and surviving mutants and the kill rate; exits 0 whatever the
# rate (a figure, not a pass/fail test). Usage: [JOBS=6] bench/mutate_sample.sh [SCRATCH_DIR] [N]
set -euo pipefail
cd "$(dirname "$0")/.."
scratch=${1:-build/mutate-scratch}
n=${2:-12}
# The watch case waits on its client's subscription with a race that a loaded machine loses;
# its failure would count as a kill.
export GTEST_FILTER=${GTEST_FILTER:--OnlinePeers.WatchSendsTheWatchedTasksCycleAtThePeriod}
exec python3 tools/mutate.py --scratch "$scratch" --preset host -j "${JOBS:-6}" --sample "$n" --seed 26 \
  --target host_online_values_test --target host_online_trace_recorder_test \
  --target peers_online_peers_test --target plc-host \
  -R '^(host\.online_|peers\.online_peers_test)' --json "$scratch/mutate_sample.json" \
  host/app/online/value_codec.cpp

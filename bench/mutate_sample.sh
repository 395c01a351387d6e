#!/usr/bin/env bash
# A short mutation run: a fixed sample (seed 26) of 12 single-point mutants in the value codec
# (what clients send as JSON values), each built in a scratch copy of the tree and run against
# the online tests. Prints killed and surviving mutants and the kill rate; exits 0 whatever the
# rate (a figure, not a pass/fail test). Usage: bench/mutate_sample.sh [SCRATCH_DIR] [N]
set -euo pipefail
cd "$(dirname "$0")/.."
scratch=${1:-build/mutate-scratch}
n=${2:-12}
exec python3 tools/mutate.py --scratch "$scratch" --preset host -j 6 --sample "$n" --seed 26 \
  --target host_online_values_test --target peers_online_peers_test --target plc-host \
  -R '^(host\.online_|peers\.online_peers_test)' --json "$scratch/mutate_sample.json" \
  host/app/online/value_codec.cpp

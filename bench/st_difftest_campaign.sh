#!/bin/sh
# A long campaign of the Structured Text differential test (tests/compiler/st_difftest.py):
# batches of random programs, one batch per seed, each compiled by plcc into the scratch
# image of the host build, run on plc-host in virtual time and compared bit for bit with
# the reference evaluator; a failing program is shrunk and printed with its seed.
#
#   bench/st_difftest_campaign.sh [FIRST_SEED [LAST_SEED [PROGRAMS_PER_BATCH]]]
#
# Defaults: seeds 1 to 20, 600 programs per batch, in build/host (configured and built
# first). The last line gives the totals; the exit status is 1 when a program failed.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
first=${1:-1}
last=${2:-20}
count=${3:-600}
build=$root/build/host
cmake --preset host -S "$root" >/dev/null
cmake --build "$build" --target plcc plc-host -j6 >/dev/null
exec python3 "$root/tests/compiler/st_difftest.py" campaign --seeds "$first:$((last + 1))" \
  --count "$count" --build "$build" --image "$build/tests/st_difftest_scratch.so" \
  --scratch "$build/tests/st_difftest_scratch_src" --host "$build/host/app/plc-host"

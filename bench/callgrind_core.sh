#!/usr/bin/env bash
# Instruction counts per call of the core benchmarks' cases, beside the limits of the same work
# (inline walks of the same slots and descriptors, bench/fair_baselines.h):
#   bench/callgrind_core.sh [BUILD_DIR]        (default build/host)
set -euo pipefail
build=${1:-build/host}
bench="$build/bench/core_bench"
[ -x "$bench" ] || { echo "callgrind_core: $bench not found (build the host preset)" >&2; exit 2; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$out/cg" \
  "$bench" --callgrind > "$out/log" 2>&1 || { cat "$out/log" >&2; exit 1; }
calls=$(sed -n 's/^calls per case: \([0-9]*\).*/\1/p' "$out/log")
declare -A ir
for f in "$out"/cg.*; do
  name=$(sed -n 's/^desc: Trigger: Client Request: //p' "$f")
  total=$(sed -n 's/^summary: //p' "$f")
  [ -n "$name" ] && ir[$name]=$total
done
per() { echo $(( (${ir[$1]} + calls / 2) / calls )); }
t=$(per trace_capture); tb=$(per trace_baseline)
m=$(per monitor_read); mb=$(per monitor_baseline)
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.2f", a/b}'; }
item() { awk -v a="$1" 'BEGIN{printf "%.1f", a/21}'; }
printf 'plc_trace_capture, 16 vars / 64 bytes: %5d instr/call, limit %5d, ratio %s' \
  "$t" "$tb" "$(ratio "$t" "$tb")"
printf ' (goal <= 1.3)\n'
printf 'plc_monitor_read_vars, 21 vars: %5d instr/call (%s per item),' "$m" "$(item "$m")"
printf ' limit %5d (%s per item), ratio %s (goal <= 1.25)\n' "$mb" "$(item "$mb")" \
  "$(ratio "$m" "$mb")"

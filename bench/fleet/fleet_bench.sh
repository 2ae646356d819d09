#!/usr/bin/env bash
# A LAN of simulated cameras driven by tidectl (needs root):
#   fleet discovery: N of N cameras in one round (<ms>)
#                    every camera of N (32, or as many as this machine's
#                    free memory holds, stated) answers one discovery
#                    round, all on the same factory address
#   fleet memory per camera: <MiB>
#                    processes' PSS plus tmpfs, the mean of `devsim status`
#
#   bench/fleet/fleet_bench.sh AGENT TIDECTL
set -euo pipefail
cd "$(dirname "$0")/../.."
agent=$1 tidectl=$2
export DEVSIM_RUN=${DEVSIM_RUN:-/run/devsim-bench-fleet}
readonly WANT_CAMERAS=32
# What one camera may take, with room to spare for the host's own work.
readonly CAMERA_BUDGET_MIB=48

devsim() { DEVSIM_AGENT=$agent sim/devsim "$@"; }
trap 'devsim down >/dev/null 2>&1 || true' EXIT

avail=$(awk '/^MemAvailable:/ { print int($2 / 1024) }' /proc/meminfo)
cameras=$((avail / CAMERA_BUDGET_MIB))
[ "$cameras" -le "$WANT_CAMERAS" ] || cameras=$WANT_CAMERAS
[ "$cameras" -ge 1 ] || { echo "fleet discovery: failed (no memory for a camera)"; exit 0; }
held=""
[ "$cameras" -eq "$WANT_CAMERAS" ] || held=" (as many as ${avail} MiB free memory holds)"

if ! devsim up --cameras "$cameras" >/dev/null 2>&1; then
  echo "fleet discovery: failed (devsim up --cameras $cameras)"
  exit 0
fi
# The agents answer once they run; wait for every one before measuring.
for ((i = 0; i < 100; i++)); do
  found=$(devsim pc "$tidectl" discover --json 2>/dev/null | jq length) || found=0
  [ "$found" -ge "$cameras" ] && break
  sleep 0.3
done
start=$(date +%s%N)
found=$(devsim pc "$tidectl" discover --rounds 1 --json 2>/dev/null | jq length) || found=0
ms=$((($(date +%s%N) - start) / 1000000))
echo "fleet discovery: $found of $cameras cameras in one round (${ms} ms)$held"
devsim status | awk '$1 ~ /^[0-9]+$/ && $6 ~ /MiB$/ { sub(/MiB$/, "", $6); sum += $6; n++ }
  END { if (n) printf "fleet memory per camera: %.1f MiB\n", sum / n; else print "fleet memory per camera: failed" }'

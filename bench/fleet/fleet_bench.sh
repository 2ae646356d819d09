#!/usr/bin/env bash
# A LAN of simulated cameras driven by tidectl (needs root):
#   fleet discovery: N of N cameras in one round (<ms>)
#                    every camera of N (32, or as many as this machine's
#                    free memory holds, stated) answers one discovery
#                    round, all on the same factory address
#   fleet memory per camera: <MiB>
#                    processes' PSS plus tmpfs, the mean of `devsim status`
#   fleet 8 vs 1: <ratio>x
#                    the time tidectl takes to upgrade one camera (found,
#                    prepared, file served, installed, rebooted, found
#                    again) over the time it takes to upgrade eight at
#                    once with upgrade --all --parallel 8; 1.0x would be
#                    eight for the price of one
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

# Seconds a command takes, to the millisecond.
timed() {
  local start
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1 || return 1
  awk -v ns=$(($(date +%s%N) - start)) 'BEGIN { printf "%.3f", ns / 1e9 }'
}

# Waits until every one of N cameras answers discovery.
all_answer() {
  local n=$1 i found
  for ((i = 0; i < 100; i++)); do
    found=$(devsim pc "$tidectl" discover --json 2>/dev/null | jq length) || found=0
    [ "$found" -ge "$n" ] && return 0
    sleep 0.3
  done
  return 1
}

fleet_upgrade() {
  local work t1 t8
  work=$(mktemp -d)
  # A small application image over the first blocks of the app
  # partition: the time is the upgrade's steps, not the bytes.
  sim/devsim image app "$work/app.img" --version 2.5.0 >/dev/null &&
    python3 tests/system/lib/upgrade_file.py rpuf "$work/fw.rpuf" --board 0xA31C \
      --part "6400,256,$work/app.img" || { rm -rf "$work"; return 1; }
  devsim up --cameras 8 >/dev/null 2>&1 && all_answer 8 &&
    devsim pc "$tidectl" assign-ips 192.0.2.100 >/dev/null 2>&1 &&
    t1=$(timed devsim pc "$tidectl" upgrade A31C24120042 "$work/fw.rpuf" --reboot-wait 6) &&
    all_answer 8 &&
    t8=$(timed devsim pc "$tidectl" upgrade --all "$work/fw.rpuf" --parallel 8 --reboot-wait 6) || {
      rm -rf "$work"
      return 1
    }
  rm -rf "$work"
  devsim down >/dev/null 2>&1
  awk -v a="$t1" -v b="$t8" 'BEGIN { printf "fleet 8 vs 1: %.2fx (one camera %.1f s, eight at once %.1f s)\n", a / b, a, b }'
}

fleet_upgrade || echo "fleet 8 vs 1: failed"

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
all_answer "$cameras" || true
start=$(date +%s%N)
found=$(devsim pc "$tidectl" discover --rounds 1 --json 2>/dev/null | jq length) || found=0
ms=$((($(date +%s%N) - start) / 1000000))
echo "fleet discovery: $found of $cameras cameras in one round (${ms} ms)$held"
devsim status | awk '$1 ~ /^[0-9]+$/ && $6 ~ /MiB$/ { sub(/MiB$/, "", $6); sum += $6; n++ }
  END { if (n) printf "fleet memory per camera: %.1f MiB\n", sum / n; else print "fleet memory per camera: failed" }'

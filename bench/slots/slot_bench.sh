#!/usr/bin/env bash
# Two slots against one (needs root):
#   slot upgrade vs single: <ratio>x
#       the time tidectl takes to upgrade a camera with the slot layout
#       (devsim up --slots: written to the slot that does not run, the
#       boot loader's trial boot, the agent's confirmation seen) over the
#       time it takes on the single-slot layout (written in place, camera
#       back); a package file whose app image fills the simulated app
#       partition (8 MiB less its bad block), ROUNDS upgrades each in turn
#       so that a shared machine's noise evens out. Higher is better; 1.0x
#       would be rollback's safety for free.
#
#   bench/slots/slot_bench.sh AGENT TIDECTL
set -euo pipefail
cd "$(dirname "$0")/../.."
agent=$1 tidectl=$2
export DEVSIM_RUN=${DEVSIM_RUN:-/run/devsim-bench-slots}
readonly KIB=1024 MIB=$((1024 * 1024)) ROUNDS=2 SERIAL=A31C24120042 REBOOT_WAIT_S=6
readonly APP_BYTES=$((8 * MIB - 128 * KIB))

devsim() { DEVSIM_AGENT=$agent sim/devsim "$@"; }
work=$(mktemp -d)
trap 'devsim down >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

# Seconds a command takes, to the millisecond; its output goes to LOG.
timed() { # LOG COMMAND...
  local log=$1 start
  shift
  start=$(date +%s%N)
  "$@" >"$log" 2>&1 || return 1
  awk -v ns=$(($(date +%s%N) - start)) 'BEGIN { printf "%.3f", ns / 1e9 }'
}

# An upgrade file for version VERSION whose app image fills the partition.
make_file() { # VERSION
  sim/devsim image app "$work/app-$1.img" --version "$1" >/dev/null
  head -c $((APP_BYTES - $(stat -c %s "$work/app-$1.img"))) /dev/zero | tr '\0' '\377' >>"$work/app-$1.img"
  python3 tests/system/lib/upgrade_file.py bupf "$work/fw-$1.bupf" --board 0xA31C \
    --package "20,$work/app-$1.img,name=app"
}

# One upgrade of a freshly brought up camera, its layout given by OPTIONS.
upgrade_once() { # VERSION LOG [OPTION...]
  local version=$1 log=$2
  shift 2
  devsim down >/dev/null 2>&1 || true
  devsim up "$@" >/dev/null 2>&1 || return 1
  for ((i = 0; i < 300; i++)); do
    devsim pc "$tidectl" discover --json 2>/dev/null | jq -e 'length > 0' >/dev/null && break
    sleep 0.2
  done
  timed "$log" devsim pc "$tidectl" upgrade "$SERIAL" "$work/fw-$version.bupf" --reboot-wait "$REBOOT_WAIT_S"
}

make_file 2.5.0
single=0 slots=0
for ((r = 0; r < ROUNDS; r++)); do
  t=$(upgrade_once 2.5.0 "$work/single.log") || { echo "slot upgrade vs single: failed (single: $(tail -n1 "$work/single.log" 2>/dev/null))"; exit 0; }
  single=$(awk -v a="$single" -v b="$t" 'BEGIN { print a + b }')
  t=$(upgrade_once 2.5.0 "$work/slots.log" --slots) || { echo "slot upgrade vs single: failed (slots: $(tail -n1 "$work/slots.log" 2>/dev/null))"; exit 0; }
  grep -q "(confirmed)" "$work/slots.log" || { echo "slot upgrade vs single: failed (not confirmed: $(tail -n1 "$work/slots.log"))"; exit 0; }
  slots=$(awk -v a="$slots" -v b="$t" 'BEGIN { print a + b }')
done
awk -v a="$single" -v b="$slots" -v n="$ROUNDS" -v mib="$APP_BYTES" 'BEGIN {
  printf "slot upgrade vs single: %.2fx (%.2f MiB app image: single slot %.1f s, other slot with confirmation %.1f s, mean of %d)\n",
    a / b, mib / 1048576, a / n, b / n, n }'

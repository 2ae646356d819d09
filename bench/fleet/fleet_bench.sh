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
#   fleet 8 lan vs wire floor: <ratio>x
#                    eight cameras on 100 Mbit/s links behind the PC's
#                    100 Mbit/s uplink (devsim up --cameras 8 --link lan)
#                    upgraded at once with a 32 MiB package file, against
#                    8 x its size at the uplink's rate plus the fixed parts
#                    of one upgrade (the camera's md5sum, the flash
#                    writer's pauses, the service stops, the installer's
#                    unmount sleeps and the main loop's steps, as
#                    bench/tidectl/upgrade_bench.sh counts them)
#
#   bench/fleet/fleet_bench.sh AGENT TIDECTL
# FLEET_BENCH_ONLY=lan runs only the last of these (the others take long).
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

[ "${FLEET_BENCH_ONLY:-}" = lan ] || fleet_upgrade || echo "fleet 8 vs 1: failed"

readonly KIB=1024 MIB=$((1024 * 1024)) LAN_BITS_PER_S=100000000
readonly PAUSE_MS=10 PAUSE_EVERY=$((512 * 1024)) STOP_SLEEPS_MS=4000 LOOP_STEPS_MS=4000
readonly UNMOUNT_SLEEPS_MS=3000

# The 32 MiB package file of bench/tidectl/upgrade_bench.sh: rootfs, app
# and config rewritten whole, the rest a file package.
bench_file() { # DIR
  local dir=$1
  sim/devsim image rootfs "$dir/rootfs.img" >/dev/null && sim/devsim image app "$dir/app.img" --version 9.9.9 >/dev/null ||
    return 1
  head -c $((4 * MIB - $(stat -c %s "$dir/rootfs.img"))) /dev/zero | tr '\0' '\377' >> "$dir/rootfs.img"
  head -c $((8 * MIB - 128 * KIB - $(stat -c %s "$dir/app.img"))) /dev/zero | tr '\0' '\377' >> "$dir/app.img"
  head -c $((4 * MIB)) /dev/urandom > "$dir/config.img"
  head -c $((32 * MIB - (16 * MIB - 128 * KIB) - 2 * KIB)) /dev/urandom > "$dir/rest.bin"
  python3 tests/system/lib/upgrade_file.py bupf "$dir/bench.bupf" --board 0xA31C \
    --package "20,$dir/rootfs.img,name=rootfs" --package "20,$dir/app.img,name=app" \
    --package "21,$dir/config.img,number=5" --package "8,$dir/rest.bin,name=/tmp/rest.bin"
}

fleet_lan() {
  local work start total md5_ms size wire pauses floor
  work=$(mktemp -d)
  bench_file "$work" || { rm -rf "$work"; return 1; }
  size=$(stat -c %s "$work/bench.bupf")
  devsim up --cameras 8 --link lan >/dev/null 2>&1 && all_answer 8 &&
    devsim pc "$tidectl" assign-ips 192.0.2.100 >/dev/null 2>&1 && all_answer 8 || { rm -rf "$work"; return 1; }
  # The camera's md5sum of the file, on one camera that is not upgrading,
  # timed in the camera (devsim's own start-up is no part of it).
  devsim cam sh -c 'cat > /tmp/md5.bin' < "$work/bench.bupf"
  # shellcheck disable=SC2016
  md5_ms=$(devsim cam sh -c 's=$(date +%s%N); md5sum /tmp/md5.bin >/dev/null; echo $((($(date +%s%N) - s) / 1000000))')
  devsim cam rm -f /tmp/md5.bin
  start=$(date +%s%N)
  devsim pc "$tidectl" upgrade --all "$work/bench.bupf" --parallel 8 --reboot-wait 20 --no-wait > "$work/fleet.log" 2>&1 ||
    { tail -n 12 "$work/fleet.log" >&2; rm -rf "$work"; return 1; }
  total=$((($(date +%s%N) - start) / 1000000))
  rm -rf "$work"
  devsim down >/dev/null 2>&1
  wire=$((8 * size * 8 * 1000 / LAN_BITS_PER_S))
  pauses=$((2 * (16 * MIB - 128 * KIB) / PAUSE_EVERY * PAUSE_MS))
  floor=$((wire + md5_ms + pauses + STOP_SLEEPS_MS + UNMOUNT_SLEEPS_MS + LOOP_STEPS_MS))
  awk -v f="$floor" -v u="$total" -v w="$wire" 'BEGIN {
    printf "fleet 8 lan vs wire floor: %.2fx (eight at once %d ms; floor %d ms, of which %d ms 8 files at 100 Mbit/s)\n",
      f / u, u, f, w }'
}

fleet_lan || echo "fleet 8 lan vs wire floor: failed"
[ "${FLEET_BENCH_ONLY:-}" != lan ] || exit 0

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

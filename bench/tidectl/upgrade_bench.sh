#!/usr/bin/env bash
# tidectl's upgrade path in the simulated camera's LAN (needs root):
#   tftp serve vs tftpd-hpa: <ratio>x
#       the same 32 MiB file fetched by the camera's busybox tftp from
#       tidectl's server and from tftpd-hpa in turn, five times each; their
#       total time over ours (a shared machine's noise evens out over turns);
#       UPGRADE_BENCH_TFTP_ROUNDS=0 leaves it out (ten minutes of the run)
#   ftp serve vs vsftpd: <ratio>x
#       the same file fetched by the camera's busybox ftpget from tidectl's
#       FTP server and from vsftpd in turn, ten times each, as above
#   upgrade vs floor: <ratio>x
#       a 32 MiB package file upgraded by tidectl over its own server (FTP,
#       to the end of the job) against its floor: the vsftpd transfer, the
#       camera's md5sum of the file, the flash writer's pauses (10 ms per
#       512 KiB erased or written), the 2 s sleep of stopping the services
#       (PrepareUpdate and again at the job's start), the installer's 1 s
#       sleep before each of the file's three partitions is written (the
#       task runs them one after the other, between two of the loop's
#       steps) and the main loop's four one-second steps (the end of the
#       transfer seen, digest check, hand-over, the task's end seen); floor
#       over ours
#   upgrade agent rss: +<KiB> peak over <KiB> idle
#   upgrade lan vs wire floor: <ratio>x
#       the same upgrade on the 100 Mbit/s wired link (devsim up --link
#       lan) against the file's size at that rate and the same fixed parts
#   upgrade wifi vs wire floor: <ratio>x
#       the same on the 20 Mbit/s Wi-Fi link (devsim up --link wifi, which
#       loses 0.5 % of packets each way) against the file at 20 Mbit/s and
#       the same fixed parts
#
#   bench/tidectl/upgrade_bench.sh AGENT TIDECTL
set -euo pipefail
cd "$(dirname "$0")/../.."
agent=$1 tidectl=$2
export DEVSIM_RUN=${DEVSIM_RUN:-/run/devsim-bench-upgrade}
readonly KIB=1024 MIB=$((1024 * 1024)) ROUNDS=5 FTP_ROUNDS=10 SERVE_PORT=6969 PC_IP=192.0.2.1 SERIAL=A31C24120042
readonly PAUSE_MS=10 PAUSE_EVERY=$((512 * 1024)) STOP_SLEEPS_MS=4000 LOOP_STEPS_MS=4000
readonly UNMOUNT_SLEEPS_MS=3000
readonly FTP_PORT=2121 LAN_BITS_PER_S=100000000 WIFI_BITS_PER_S=20000000
readonly TFTP_ROUNDS=${UPGRADE_BENCH_TFTP_ROUNDS:-$ROUNDS}

devsim() { DEVSIM_AGENT=$agent sim/devsim "$@"; }
work=$(mktemp -d)
serve_pid=
cleanup() {
  [ -z "$serve_pid" ] || devsim pc pkill -INT -s "$serve_pid" 2>/dev/null || true
  devsim down >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
now_ms() { echo $(($(date +%s%N) / 1000000)); }
# Milliseconds a command takes in the camera, timed there: devsim's own
# start-up (a fifth of a second, give or take a tenth on a busy machine)
# would outweigh a transfer that takes as long on the ideal link.
cam_ms() { # CMD...
  # shellcheck disable=SC2016
  devsim cam sh -c 's=$(date +%s%N); "$@" >/dev/null 2>&1; echo $((($(date +%s%N) - s) / 1000000))' _ "$@"
}

if ! devsim up >/dev/null 2>&1; then
  echo "tftp serve vs tftpd-hpa: failed (devsim up)"
  exit 0
fi

# 32 MiB: rootfs, app and config rewritten whole (bootable images padded
# with 0xFF), and the rest as a file package.
pad() { # FILE SIZE
  head -c $(($2 - $(stat -c %s "$1"))) /dev/zero | tr '\0' '\377' >> "$1"
}
devsim image rootfs "$work/rootfs.img" >/dev/null
devsim image app "$work/app.img" --version 9.9.9 >/dev/null
pad "$work/rootfs.img" $((4 * MIB))
pad "$work/app.img" $((8 * MIB - 128 * KIB))
head -c $((4 * MIB)) /dev/urandom > "$work/config.img"
flash_bytes=$((16 * MIB - 128 * KIB))
head -c $((32 * MIB - flash_bytes - 2 * KIB)) /dev/urandom > "$work/rest.bin"
python3 tests/system/lib/upgrade_file.py bupf "$work/bench.bupf" --board 0xA31C \
  --package "20,$work/rootfs.img,name=rootfs" --package "20,$work/app.img,name=app" \
  --package "21,$work/config.img,number=5" --package "8,$work/rest.bin,name=/tmp/rest.bin"
tftp_dir=$(devsim path tftp)
cp "$work/bench.bupf" "$tftp_dir/bench.bupf" && chmod 644 "$tftp_dir/bench.bupf"

ftp_dir=$(devsim path ftp) ftp_user=$(devsim path ftp-user) ftp_pass=$(devsim path ftp-pass)
cp "$work/bench.bupf" "$ftp_dir/bench.bupf" && chmod 644 "$ftp_dir/bench.bupf"

# Both of tidectl's servers at once, each on a port of its own.
devsim pc setsid sh -c "echo \$\$ > '$work/serve.pid'; '$tidectl' serve '$work/bench.bupf' --address $PC_IP --port $SERVE_PORT &
  TIDECTL_FTP_USER='$ftp_user' TIDECTL_FTP_PASSWORD='$ftp_pass' exec '$tidectl' serve '$work/bench.bupf' --ftp --address $PC_IP --port $FTP_PORT" \
  > "$work/serve.log" 2>&1 &
for ((i = 0; i < 100; i++)); do [ "$(grep -c serving "$work/serve.log" 2>/dev/null)" -ge 2 ] && break; sleep 0.1; done
serve_pid=$(cat "$work/serve.pid")

fetch_ms() { # PORT
  local ms
  ms=$(cam_ms tftp -g -l /tmp/bench.fetch -r bench.bupf $PC_IP "$1")
  cmp -s <(devsim cam cat /tmp/bench.fetch) "$work/bench.bupf" || { echo "fetch from port $1 differs" >&2; exit 1; }
  echo "$ms"
}
ours=0 theirs=0
for ((r = 0; r < TFTP_ROUNDS; r++)); do
  ours=$((ours + $(fetch_ms $SERVE_PORT)))
  theirs=$((theirs + $(fetch_ms 69)))
done
[ "$TFTP_ROUNDS" -eq 0 ] || awk -v o="$ours" -v t="$theirs" -v n="$TFTP_ROUNDS" 'BEGIN {
  printf "tftp serve vs tftpd-hpa: %.2fx (32 MiB: ours %d ms, tftpd-hpa %d ms, mean of %d)\n", t / o, o / n, t / n, n }'

ftp_ms() { # PORT
  local ms
  ms=$(cam_ms ftpget -u "$ftp_user" -p "$ftp_pass" -P "$1" $PC_IP /tmp/bench.fetch bench.bupf)
  cmp -s <(devsim cam cat /tmp/bench.fetch) "$work/bench.bupf" || { echo "FTP fetch from port $1 differs" >&2; exit 1; }
  echo "$ms"
}
ours=0 theirs=0
for ((r = 0; r < FTP_ROUNDS; r++)); do
  ours=$((ours + $(ftp_ms $FTP_PORT)))
  theirs=$((theirs + $(ftp_ms 21)))
done
awk -v o="$ours" -v t="$theirs" -v n="$FTP_ROUNDS" 'BEGIN {
  printf "ftp serve vs vsftpd: %.2fx (32 MiB: ours %d ms, vsftpd %d ms, mean of %d)\n", t / o, o / n, t / n, n }'
theirs=$((theirs / FTP_ROUNDS))

md5_ms=$(cam_ms md5sum /tmp/bench.fetch)
devsim cam rm -f /tmp/bench.fetch
devsim pc pkill -INT -s "$serve_pid" 2>/dev/null || true
serve_pid=

rss() { # FIELD
  devsim cam sh -c "awk '/^$1:/ { print \$2 }' /proc/\$(pidof tideUpdate-sim)/status"
}
idle=$(rss VmRSS)
start=$(now_ms)
if ! devsim pc "$tidectl" upgrade "$SERIAL" "$work/bench.bupf" --reboot-wait 20 --no-wait > "$work/upgrade.log" 2>&1; then
  echo "upgrade vs floor: failed ($(tail -n1 "$work/upgrade.log"))"
  exit 0
fi
total=$(($(now_ms) - start))
peak=$(rss VmHWM)
pauses=$((2 * flash_bytes / PAUSE_EVERY * PAUSE_MS))
fixed=$((md5_ms + pauses + STOP_SLEEPS_MS + UNMOUNT_SLEEPS_MS + LOOP_STEPS_MS))
floor=$((theirs + fixed))
awk -v f="$floor" -v u="$total" -v t="$theirs" -v m="$md5_ms" -v p="$pauses" -v s="$STOP_SLEEPS_MS" \
  -v w="$UNMOUNT_SLEEPS_MS" -v l="$LOOP_STEPS_MS" 'BEGIN {
  printf "upgrade vs floor: %.2fx (ours %d ms; floor %d ms = transfer %d + md5sum %d + flash pauses %d + service stops %d + unmount sleeps %d + loop steps %d)\n",
    f / u, u, f, t, m, p, s, w, l }'
echo "upgrade agent rss: +$((peak - idle)) KiB peak over $idle KiB idle"

# The same upgrade on the links a site has: wired, then Wi-Fi.
shaped() { # KIND BITS_PER_S
  devsim down >/dev/null 2>&1 || true
  if ! devsim up --link "$1" >/dev/null 2>&1; then
    echo "upgrade $1 vs wire floor: failed (devsim up --link $1)"
    return 0
  fi
  local start total wire
  start=$(now_ms)
  if ! devsim pc "$tidectl" upgrade "$SERIAL" "$work/bench.bupf" --reboot-wait 20 --no-wait > "$work/upgrade-$1.log" 2>&1; then
    echo "upgrade $1 vs wire floor: failed ($(tail -n1 "$work/upgrade-$1.log"))"
    return 0
  fi
  total=$(($(now_ms) - start))
  wire=$(($(stat -c %s "$work/bench.bupf") * 8 * 1000 / $2))
  awk -v f="$((wire + fixed))" -v u="$total" -v w="$wire" -v k="$1" -v r="$(($2 / 1000000))" 'BEGIN {
    printf "upgrade %s vs wire floor: %.2fx (ours %d ms; floor %d ms, of which %d ms the file at %d Mbit/s)\n", k, f / u, u, f, w, r }'
}
shaped lan "$LAN_BITS_PER_S"
shaped wifi "$WIFI_BITS_PER_S"

#!/usr/bin/env bash
# devsim: agent
# timeout: 900
# No camera left stranded: every unhappy path of an upgrade ends with the
# reason on the PC and a camera whose services run and that answers
# discovery, without a power cycle (the table in docs/upgrade.md). Files
# the camera would refuse are refused on the PC before anything stops
# (another board, either format; a signed file with a byte changed; an
# unsigned file for a camera that requires signatures). A file the camera
# refuses itself gives its reason in the job's status, and the camera
# restarts by itself after the grace period (shortened through its custom
# settings), which a PrepareUpdate that no Start follows starts again.
# Ctrl-C in stage 0 with --keep-stopped leaves the camera ready for a new
# Start at once; Ctrl-C in stage 2 of that next upgrade brings it back at
# once; Ctrl-C in stage 5 with --keep-stopped leaves it for tidectl
# restore. A server with other bytes and a server that vanishes
# mid-transfer fail with the camera's reason, and the camera reboots. Rows
# share the camera, and each restart is one the rows need.
. "$(dirname "$0")/agent_lib.sh"
. "$(dirname "$0")/lib/upgrade.sh"

work=$(mktemp -d)
tftpd_pid=
cleanup() {
  [ -z "$tftpd_pid" ] || kill -KILL -- "-$tftpd_pid" 2>/dev/null || true
  pc tc qdisc del dev lan0 root 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# Long enough for the next upgrade's discovery, checks and PrepareUpdate to
# reach a camera left stopped, on a loaded machine, before it restarts.
readonly KIB=1024 GRACE_S=20

rpuf() { # OUT BOARD SIZE_KIB
  head -c $(($3 * KIB)) /dev/urandom > "$work/part.bin"
  python3 "$REPO/tests/system/lib/upgrade_file.py" rpuf "$1" --board "$2" --part "14592,$((($3 + 127) / 128 * 128)),$work/part.bin"
}
# Runs tidectl upgrade in the background on the PC; its output goes to
# $work/out, its PID (in the PC) to $work/pid.
upgrade_bg() {
  "$DEVSIM" pc sh -c "echo \$\$ > '$work/pid'; exec '$TIDECTL' upgrade \"\$@\" > '$work/out' 2>&1" sh "$@" &
  bg=$!
}
interrupt() { # PATTERN: Ctrl-C once the progress shows it; the status in rc
  wait_until 60 grep -qE "$1" "$work/out" || fail "never saw '$1': $(cat "$work/out")"
  pc kill -INT "$(cat "$work/pid")"
  rc=0; wait "$bg" || rc=$?
  cat "$work/out"
}
outcome() { tail -n1 "$work/out"; }
# A slow link on the PC's side, so that a transfer lasts a few seconds.
slow_link() { pc tc qdisc add dev lan0 root tbf rate 1mbit burst 8kb latency 200ms; }
fast_link() { pc tc qdisc del dev lan0 root; }
flash_sum() { (cd "$("$DEVSIM" path flash)" && md5sum mtd*.img); }
# The grace period through the camera's custom settings, which the agent
# reads when it starts (a reboot unpacks the application again, without
# them, so they are put back after each).
short_grace() {
  cam sh -c "mkdir -p /root/res/custom && echo '{\"RestartGraceSeconds\": $GRACE_S}' > /root/res/custom/update.json"
  "$DEVSIM" agent restart >/dev/null
  agent_wait
}
# Its services run and it answers discovery (not only its capabilities).
running() {
  cam pidof zorv_board >/dev/null &&
    tidectl discover --json --iface lan0 --rounds 1 |
    jq -e --arg s "$CAM_SERIAL" 'any(.[]; .SerialNumber == $s and .Ipv4 != null)' >/dev/null
}
expect_running() { running || fail "$1: the camera's services are not back, or it is silent to discovery"; }
camera_back() { # WHAT
  wait_until 60 sh -c '! "$DEVSIM" cam true 2>/dev/null' || fail "$1: the camera did not restart"
  wait_until 240 "$DEVSIM" status >/dev/null || fail "$1: the camera did not come back"
  agent_wait
  wait_until 30 running || fail "$1: the camera's services are not back, or it is silent to discovery"
  short_grace
}
nothing_sent() { ! agent_log | grep -q PrepareUpdate || fail "$1: PrepareUpdate was sent"; }

agent_wait
short_grace
flash0=$(flash_sum)

step "files the camera would refuse are refused on the PC; its services keep running"
head -c 1000 /dev/urandom > "$work/cfg.bin"
python3 "$REPO/tests/system/lib/upgrade_file.py" bupf "$work/other.bupf" --board 0x1111 --package "21,$work/cfg.bin,number=5"
rc=0; out=$(tidectl upgrade "$CAM_SERIAL" "$work/other.bupf") || rc=$?
expect "status" "$rc" 1
expect_match "$(tail -n1 <<<"$out")" "^$CAM_SERIAL: refused: .* is for boards 0x1111, not this camera's 0xA31C; nothing was sent$" "BUPF line"
rpuf "$work/board.rpuf" 0x1111 128
rc=0; out=$(tidectl upgrade "$CAM_SERIAL" "$work/board.rpuf") || rc=$?
expect "status" "$rc" 1
expect_match "$(tail -n1 <<<"$out")" "^$CAM_SERIAL: refused before anything was stopped: RPUF file lists boards 0x1111, this camera is 0xA31C \[board\]; nothing was sent$" "RPUF line"
"$TIDECTL" keygen -o "$work/release" >/dev/null
echo "UpgradeKeys=$(cat "$work/release.pub")" >> "$SIM/factory.ini"
rpuf "$work/fw.rpuf" 0xA31C 128
"$TIDECTL" sign "$work/fw.rpuf" --key "$work/release.key" >/dev/null
# One byte of the signature changed: still a whole image, refused by its signature.
python3 -c 'import sys; b = bytearray(open(sys.argv[1], "rb").read()); b[-1] ^= 1; open(sys.argv[1], "wb").write(b)' "$work/fw.rpuf"
rc=0; out=$(tidectl upgrade "$CAM_SERIAL" "$work/fw.rpuf") || rc=$?
expect "status" "$rc" 1
expect_match "$(tail -n1 <<<"$out")" "refused before anything was stopped: the signature does not match the file \(key [0-9a-f]{16}\) \[signature\]; nothing was sent$" "changed byte line"
rpuf "$work/unsigned.rpuf" 0xA31C 128
rc=0; out=$(tidectl upgrade "$CAM_SERIAL" "$work/unsigned.rpuf") || rc=$?
expect "status" "$rc" 1
expect_match "$(tail -n1 <<<"$out")" "refused before anything was stopped: the file is not signed and the camera requires signed files \(tidectl sign\) \[signature\]; nothing was sent$" "unsigned line"
sed -i '/^UpgradeKeys=/d' "$SIM/factory.ini"
nothing_sent "refused on the PC"
expect_running "refused on the PC"
pass "refused on the PC"

step "the camera's own refusal: its reason in the job's status, then it restarts by itself"
cam_put "$work/board.rpuf" /update/board.rpuf
expect "prepare" "$(code_of "$(request /Update/PrepareUpdate put)")" 0
uri=$(start_job "{\"TransMode\":128,\"FilePath\":\"/update/board.rpuf\",\"Md5sum\":\"$(md5sum < "$work/board.rpuf" | cut -c1-32)\",\"RebootTime\":6}")
wait_job 30 "$uri" '.Status == -1'
status=$(request "$uri" get)
expect "partial" "$(jq -r .Data.Partial <<<"$status")" 5
expect "reason" "$(jq -r .Data.Reason <<<"$status")" board
expect "reason text" "$(jq -r .Data.ReasonText <<<"$status")" "RPUF file is not for this camera's board 0xA31C"
expect "flash" "$(flash_sum)" "$flash0"
tidectl discover --iface lan0 | grep -q "^$CAM_SERIAL .*services stopped (tidectl restore $CAM_SERIAL)" ||
  fail "discover does not list the camera with its services stopped"
# A PrepareUpdate that no Start follows: the grace period begins again.
expect "prepare" "$(code_of "$(request /Update/PrepareUpdate put)")" 0
prepared=$(date +%s)
camera_back "after the grace period"
[ $(($(date +%s) - prepared)) -ge $GRACE_S ] || fail "restarted before the grace period after PrepareUpdate"
agent_log | grep -q "services stopped without an upgrade, try to reboot device" || fail "no restart logged"
pass "the camera's own refusal, and a PrepareUpdate without Start"

step "Ctrl-C right after Start (stage 0) with --keep-stopped: ready for a new Start at once"
rpuf "$work/big.rpuf" 0xA31C 2048
slow_link
upgrade_bg "$CAM_SERIAL" "$work/big.rpuf" --reboot-wait 6 --keep-stopped
interrupt "stage 0 starting"
expect "status" "$rc" 4
expect_match "$(outcome)" "^$CAM_SERIAL: cancelled in stage [0-2] \([a-z]+\); the camera keeps its firmware; its services stay stopped for a new Start; it restarts them by itself after $GRACE_S s without one \(now: tidectl restore $CAM_SERIAL\)$" "line"
pass "Ctrl-C in stage 0"

step "Ctrl-C during the transfer (stage 2) of the next upgrade: cancelled, the camera restarts at once"
upgrade_bg "$CAM_SERIAL" "$work/big.rpuf" --reboot-wait 6
interrupt "stage 2 transfer [1-9]"
fast_link
expect "status" "$rc" 4
expect_match "$(outcome)" "^$CAM_SERIAL: cancelled in stage 2 \(transfer\); the camera keeps its firmware; the camera restarts its services now$" "line"
camera_back "Ctrl-C in stage 2"
expect "flash" "$(flash_sum)" "$flash0"
pass "Ctrl-C in stage 2"

step "Ctrl-C while installing (stage 5) with --keep-stopped, then tidectl restore"
make_watchable_package "$work/watch.bupf" "$work/config.bin"
upgrade_bg "$CAM_SERIAL" "$work/watch.bupf" --reboot-wait 6 --keep-stopped
interrupt "stage 5 installing"
expect "status" "$rc" 4
expect_match "$(outcome)" "^$CAM_SERIAL: cancelled in stage 5 \(installing\); what the installer began is finished first; its services stay stopped for a new Start; it restarts them by itself after $GRACE_S s without one \(now: tidectl restore $CAM_SERIAL\)$" "line"
wait_until 30 sh -c "grep -q 'Cancel update' '$SIM/agent.log'" || fail "the agent saw no cancel"
! running || fail "its services run after --keep-stopped"
out=$(tidectl restore "$CAM_SERIAL")
echo "$out"
expect_match "$(tail -n1 <<<"$out")" "^$CAM_SERIAL: back on $CAM_IP with version 2.4.1 in [0-9]+ s$" "restore line"
wait_until 30 running || fail "not running after tidectl restore"
short_grace
pass "Ctrl-C in stage 5 and tidectl restore"

step "a server with other bytes than the file: the camera's digest differs, it reboots"
rpuf "$work/mine.rpuf" 0xA31C 128
rpuf "$tftp_dir/served.rpuf" 0xA31C 128
chmod 644 "$tftp_dir/served.rpuf"
flash1=$(flash_sum)
rc=0; out=$(tidectl upgrade "$CAM_SERIAL" "$work/mine.rpuf" --server "tftp://$PC_IP/served.rpuf" --reboot-wait 6) || rc=$?
echo "$out"
expect "status" "$rc" 1
expect_match "$(tail -n1 <<<"$out")" "^$CAM_SERIAL: failed in stage 3 \(digest check\): the camera's digest check failed: MD5 [0-9a-f]{32}, expected $(md5sum < "$work/mine.rpuf" | cut -c1-32) .*\[digest\]; the camera reboots$" "line"
camera_back "wrong digest"
expect "flash" "$(flash_sum)" "$flash1"
pass "wrong digest"

step "a server that vanishes mid-transfer: the camera gives up and reboots"
rpuf "$work/gone.rpuf" 0xA31C 2048
mkdir -p "$work/tftp" && cp "$work/gone.rpuf" "$work/tftp/" && chmod -R a+rX "$work"
"$DEVSIM" pc setsid sh -c "echo \$\$ > '$work/tftpd.pid'; exec in.tftpd -L -l -a $PC_IP:6969 -s '$work/tftp'" &
wait_until 10 test -s "$work/tftpd.pid" || fail "in.tftpd did not start"
tftpd_pid=$(cat "$work/tftpd.pid")
slow_link
upgrade_bg "$CAM_SERIAL" "$work/gone.rpuf" --server "tftp://$PC_IP:6969/gone.rpuf" --reboot-wait 6
wait_until 60 grep -q "stage 2 transfer [1-9]" "$work/out" || fail "no transfer seen: $(cat "$work/out")"
pc kill -KILL -- "-$tftpd_pid"
tftpd_pid=
fast_link
rc=0; wait "$bg" || rc=$?
cat "$work/out"
expect "status" "$rc" 1
expect_match "$(outcome)" "^$CAM_SERIAL: failed in stage 2 \(transfer\): [0-9]+% of the file arrived.*; the camera says [0-9]+ of [0-9]+ bytes arrived \[transfer\]; the camera reboots$" "line"
camera_back "vanishing server"
expect "flash" "$(flash_sum)" "$flash1"
pass "vanishing server"

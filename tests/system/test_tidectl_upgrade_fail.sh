#!/usr/bin/env bash
# devsim: agent
# tidectl upgrade when it cannot succeed, each told in one line with its
# exit status: a package file for another board (refused on the PC,
# nothing sent), Ctrl-C during the transfer (the camera's job cancelled),
# a server holding other bytes than the file (wrong digest: the camera
# reboots), a server that vanishes mid-transfer (the camera gives up and
# reboots), a raw image for another board (the installer refuses, the
# camera keeps running and answering).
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
readonly KIB=1024

agent_wait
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
outcome() { tail -n1 "$work/out"; }
# A slow link on the PC's side, so that a transfer lasts a few seconds.
slow_link() { pc tc qdisc add dev lan0 root tbf rate 1mbit burst 8kb latency 200ms; }
fast_link() { pc tc qdisc del dev lan0 root; }
camera_back() {
  wait_until 60 sh -c '! "$DEVSIM" cam true 2>/dev/null' || fail "the camera did not reboot"
  wait_until 120 "$DEVSIM" status >/dev/null || fail "the camera did not come back"
  agent_wait
}

step "a package file for another board is refused before anything is sent"
head -c 1000 /dev/urandom > "$work/cfg.bin"
python3 "$REPO/tests/system/lib/upgrade_file.py" bupf "$work/other.bupf" --board 0x1111 --package "21,$work/cfg.bin,number=5"
rc=0; out=$(tidectl upgrade "$CAM_SERIAL" "$work/other.bupf") || rc=$?
expect "status" "$rc" 1
expect_match "$(tail -n1 <<<"$out")" "^$CAM_SERIAL: refused: .* is for boards 0x1111, not this camera's 0xA31C; nothing was sent$" "line"
! agent_log | grep -q PrepareUpdate || fail "PrepareUpdate was sent"
pass "wrong board, package file"

step "Ctrl-C during the transfer cancels the camera's job"
rpuf "$work/big.rpuf" 0xA31C 2048
slow_link
upgrade_bg "$CAM_SERIAL" "$work/big.rpuf"
wait_until 60 grep -q "stage 2 transfer [1-9]" "$work/out" || fail "no transfer seen: $(cat "$work/out")"
pc kill -INT "$(cat "$work/pid")"
rc=0; wait "$bg" || rc=$?
fast_link
cat "$work/out"
expect "status" "$rc" 4
expect_match "$(outcome)" "^$CAM_SERIAL: cancelled in stage 2 \(transfer\); " "line"
wait_until 10 sh -c "grep -q 'Cancel update' '$SIM/agent.log'" || fail "the agent saw no cancel"
expect "camera answers" "$(request /Update/TransMode get | jq -r .Header.Code)" 0
cam reboot >/dev/null 2>&1 || true
camera_back
pass "Ctrl-C"

step "a server with other bytes than the file: wrong digest, the camera reboots"
rpuf "$work/mine.rpuf" 0xA31C 128
rpuf "$tftp_dir/served.rpuf" 0xA31C 128
chmod 644 "$tftp_dir/served.rpuf"
rc=0; out=$(tidectl upgrade "$CAM_SERIAL" "$work/mine.rpuf" --server "tftp://$PC_IP/served.rpuf" --reboot-wait 6) || rc=$?
echo "$out"
expect "status" "$rc" 1
expect_match "$(tail -n1 <<<"$out")" "^$CAM_SERIAL: failed in stage 3 \(digest check\): .*; the camera reboots$" "line"
camera_back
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
expect_match "$(outcome)" "^$CAM_SERIAL: failed in stage 2 \(transfer\): [0-9]+% of the file arrived.*; the camera reboots$" "line"
camera_back
pass "vanishing server"

step "a raw image for another board: the installer refuses, the camera keeps running"
rpuf "$work/board.rpuf" 0x1111 128
rc=0; out=$(tidectl upgrade "$CAM_SERIAL" "$work/board.rpuf") || rc=$?
echo "$out"
expect "status" "$rc" 1
expect_match "$(tail -n1 <<<"$out")" "^$CAM_SERIAL: failed in stage 5 \(installing\): .*lists boards 0x1111 \(a file for another board\); the camera keeps running$" "line"
"$DEVSIM" cam true || fail "the camera went down"
expect "camera answers" "$(request /Update/TransMode get | jq -r .Header.Code)" 0
pass "wrong board, raw image"

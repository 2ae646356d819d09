#!/usr/bin/env bash
# devsim: agent
# Several installs, refusals and restarts: a loaded machine needs more
# than the default limit.
# timeout: 600
# Signed upgrade files from the PC side: a key pair from tidectl keygen,
# its public key in the camera's factory data; inspect tells a signed file
# from an altered, cut or foreign-signed one; a signed RPUF image (pack
# --sign) and a signed BUPF package file (sign) install through tidectl
# upgrade, a camera already on a file's version is left alone in an
# upgrade of several, an older signed file is refused by the PC and, when
# sent all the same, by the camera, and an unsigned image is refused with
# the flash untouched.
. "$(dirname "$0")/agent_lib.sh"
. "$(dirname "$0")/lib/upgrade.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
readonly KIB=1024

agent_wait
version() { tidectl discover --json --iface lan0 | jpath 0/Version; }
# Runs tidectl inspect on the host; prints its exit status after its output.
inspect() { local rc=0; "$TIDECTL" inspect "$@" || rc=$?; echo "exit $rc"; }

step "keys: the private one for its owner only, the public one in the factory data"
"$TIDECTL" keygen -o "$work/release" >/dev/null
"$TIDECTL" keygen -o "$work/other" >/dev/null
expect "private key mode" "$(stat -c %a "$work/release.key")" 600
out=$("$TIDECTL" keygen -o "$work/third")
! grep -qF "$(cut -c21-84 "$work/third.key")" <<<"$out" || fail "keygen printed the private key"
echo "UpgradeKeys=$(cat "$work/release.pub")" >> "$SIM/factory.ini"
pass "keys"

step "inspect: signed, altered, cut and foreign-signed files"
"$DEVSIM" image app "$work/app1.img" --version 2.5.0 --svn 2400
"$TIDECTL" pack rpuf - -o "$work/fw1.rpuf" --sign "$work/release.key" <<EOF
board 0xA31C
part 6400K $work/app1.img erase=256K
EOF
out=$(inspect "$work/fw1.rpuf" --pubkey "$work/release.pub")
expect_match "$out" "check: +signature verified" "signed file verifies"
expect_match "$out" "exit 0$" "signed file's status"
out=$(inspect "$work/fw1.rpuf" --pubkey "$work/other.pub")
expect_match "$out" "the file is signed by an unknown key" "another key"
expect_match "$out" "exit 1$" "another key's status"
cp "$work/fw1.rpuf" "$work/flipped.rpuf"
printf '\x5a' | dd of="$work/flipped.rpuf" bs=1 seek=2000 conv=notrunc status=none
out=$(inspect "$work/flipped.rpuf" --pubkey "$work/release.pub")
expect_match "$out" "the signature does not match the file" "a flipped byte"
expect_match "$out" "exit 1$" "a flipped byte's status"
head -c -1 "$work/fw1.rpuf" > "$work/cut.rpuf"
out=$(inspect "$work/cut.rpuf" --pubkey "$work/release.pub")
expect_match "$out" "the signature trailer is truncated" "a cut trailer"
expect_match "$out" "exit 1$" "a cut trailer's status"
pass "inspect"

step "a signed RPUF image installs"
rc=0; out=$(tidectl upgrade "$CAM_SERIAL" "$work/fw1.rpuf" --reboot-wait 6) || rc=$?
echo "$out"
expect "status" "$rc" 0
expect "version after" "$(version)" 2.5.0
key_id=$(inspect "$work/fw1.rpuf" | grep -o 'key [0-9a-f]*' | cut -c5-)
agent_log | grep -q "Upgrade file signature verified, key $key_id" || fail "no verification logged for key $key_id"
pass "signed RPUF"

step "a BUPF package file signed after packing installs"
"$DEVSIM" image app "$work/app2.img" --version 2.6.0 --svn 2500
"$TIDECTL" pack bupf - -o "$work/fw2.bupf" <<EOF
board 0xA31C
partition app $work/app2.img
EOF
"$TIDECTL" sign "$work/fw2.bupf" --key "$work/release.key" >/dev/null
rc=0; out=$(tidectl upgrade "$CAM_SERIAL" "$work/fw2.bupf" --reboot-wait 6) || rc=$?
echo "$out"
expect "status" "$rc" 0
expect "version after" "$(version)" 2.6.0
pass "signed BUPF"

step "the same version again: left alone as up to date in an upgrade of several"
rc=0; out=$(tidectl upgrade "$CAM_SERIAL" "$work/fw2.bupf" --parallel 1) || rc=$?
echo "$out"
expect "status" "$rc" 0
expect_match "$out" "2\.6\.0 +2\.6\.0 +- +up to date" "an up-to-date row"
expect_match "$out" "1 of 1 done \\(1 up to date\\)" "the overall line"
pass "up to date"

step "an older signed file: not sent without --allow-downgrade, refused by the camera with it"
"$DEVSIM" flash read app "$work/app.before"
rc=0; out=$(tidectl upgrade "$CAM_SERIAL" "$work/fw1.rpuf") || rc=$?
echo "$out"
expect "status" "$rc" 1
expect_match "$out" "$CAM_SERIAL: 2\.6\.0 → 2\.5\.0" "the versions before anything is sent"
expect_match "$out" "refused: 2\.5\.0 is older than the camera's 2\.6\.0" "the PC's refusal"
rc=0; out=$(tidectl upgrade "$CAM_SERIAL" "$work/fw1.rpuf" --allow-downgrade --no-wait) || rc=$?
echo "$out"
expect "status" "$rc" 1
downgrade_logged() { agent_log | grep -q "Upgrade file refused: the file is older than the running firmware."; }
wait_until 30 downgrade_logged || fail "no downgrade refusal logged"
"$DEVSIM" flash read app "$work/app.after"
cmp "$work/app.before" "$work/app.after" || fail "the refused downgrade changed the app partition"
expect_match "$out" "the camera refused the file: Upgrade file refused: the file is older than the running firmware\. \[signature\]" "the camera's reason"
# The refused job left the camera's services stopped: start them again.
tidectl restore "$CAM_SERIAL" >/dev/null || fail "the camera did not come back"
pass "downgrade refused"

step "an unsigned RPUF image is refused on the PC, before anything stops, and the flash is untouched"
"$DEVSIM" image app "$work/app3.img" --version 2.7.0 --svn 2600
"$TIDECTL" pack rpuf - -o "$work/fw3.rpuf" <<EOF
board 0xA31C
part 6400K $work/app3.img erase=128K
EOF
"$DEVSIM" flash read app "$work/app.before"
prepares=$(agent_log | grep -c PrepareUpdate || true)
rc=0; out=$(tidectl upgrade "$CAM_SERIAL" "$work/fw3.rpuf" --reboot-wait 6 --no-wait) || rc=$?
echo "$out"
expect "status" "$rc" 1
expect_match "$(tail -n1 <<<"$out")" "the file is not signed and the camera requires signed files .*\[signature\]; nothing was sent$" "line"
expect "PrepareUpdates" "$(agent_log | grep -c PrepareUpdate || true)" "$prepares"
"$DEVSIM" flash read app "$work/app.after"
cmp "$work/app.before" "$work/app.after" || fail "the refused file changed the app partition"
pass "unsigned refused"

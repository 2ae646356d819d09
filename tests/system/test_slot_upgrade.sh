#!/usr/bin/env bash
# devsim: agent --slots
# Several reboots, one of them four boots long: a loaded machine needs
# more than the default limit.
# timeout: 600
# A camera with two application slots ("app", "app_b") and the boot
# loader's environment ("env"): an upgrade writes the slot that does not
# run, the boot loader tries it and the agent confirms it ("upgraded to
# 2.6.0 (confirmed)"); an image that never becomes healthy is abandoned
# by the boot loader after its limit and the PC is told ("rolled back
# to"); a power cut inside the erase or the write of the other slot, and
# inside the environment's write, leave a camera that boots its running
# firmware and answers discovery, the running slot byte for byte as it
# was.
. "$(dirname "$0")/agent_lib.sh"
. "$(dirname "$0")/lib/upgrade.sh"
. "$(dirname "$0")/lib/chip.sh"

readonly KIB=1024 BLOCK=$((128 * 1024))
readonly APP=3 APP_B=4 ENV=7   # device numbers of the slot layout
flash=$("$DEVSIM" path flash)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$REPO/sim/lib/slot-boot" config "$flash" "$flash" > "$work/fw_env.config"
env_now() { "$REPO/sim/lib/slot-boot" show "$work/fw_env.config"; }
discovery() { request /Update/Discovery get; }
console() { cat "$("$DEVSIM" path camera.slot-boot)"; }
booted_slot() { console | tail -n 1; }

agent_wait
step "factory state: both slots 2.4.1, slot a confirmed"
expect "environment" "$(env_now)" "boot_slot=a upgrade_available=0 bootcount=0 bootlimit=3 rollback="
status=$("$DEVSIM" status)
expect_match "$status" "slots:  a 2.4.1   b 2.4.1   active a \(confirmed\)" "devsim status"
body=$(discovery)
expect_path "active slot" "$body" Data/ActiveSlot a
expect_path "no trial" "$body" Data/SlotTrial 0
expect_missing "no rollback" "$body" Data/RolledBack
pass "factory state"

step "an upgrade into slot b, confirmed"
"$DEVSIM" image app "$work/good.img" --version 2.6.0 --svn 2500
python3 "$REPO/tests/system/lib/upgrade_file.py" bupf "$work/good.bupf" --board 0xA31C \
  --package "20,$work/good.img,name=app"
cp "$flash/mtd$APP.img" "$work/app-before.img"
rc=0; out=$(tidectl upgrade "$CAM_SERIAL" "$work/good.bupf" --reboot-wait 6) || rc=$?
echo "$out"
expect "status" "$rc" 0
expect_match "$(tail -n1 <<<"$out")" "^$CAM_SERIAL: upgraded to 2.6.0 \(confirmed\) in [0-9]+ s, back on $CAM_IP$" "outcome line"
cmp "$work/app-before.img" "$flash/mtd$APP.img" || fail "the running slot (app) changed"
cmp -n "$(stat -c %s "$work/good.img")" "$work/good.img" "$flash/mtd$APP_B.img" || fail "app_b does not hold the image"
expect "console" "$(booted_slot)" "slot-boot: slot=b bootcount=1 bootlimit=3 fallback=0"
expect "environment" "$(env_now)" "boot_slot=b upgrade_available=0 bootcount=0 bootlimit=3 rollback="
expect_match "$("$DEVSIM" status)" "slots:  a 2.4.1   b 2.6.0   active b \(confirmed\)" "devsim status"
grep -q "Slot b confirmed" "$SIM/agent.log" || fail "the agent did not log its confirmation"
pass "confirmed"

step "an image that never becomes healthy, rolled back"
"$DEVSIM" image app "$work/broken.img" --version 2.7.0 --broken
python3 "$REPO/tests/system/lib/upgrade_file.py" bupf "$work/broken.bupf" --board 0xA31C \
  --package "20,$work/broken.img,name=app"
cp "$flash/mtd$APP_B.img" "$work/app_b-before.img"
lines=$(console | wc -l)
rc=0; out=$(tidectl upgrade "$CAM_SERIAL" "$work/broken.bupf" --reboot-wait 6) || rc=$?
echo "$out"
expect "status" "$rc" 1
expect_match "$(tail -n1 <<<"$out")" \
  "^$CAM_SERIAL: rolled back to 2.6.0: the boot loader went back to slot b: slot a was not confirmed within 3 boots \[rollback\]; back on $CAM_IP$" \
  "outcome line"
cmp "$work/app_b-before.img" "$flash/mtd$APP_B.img" || fail "the running slot (app_b) changed"
boots=$(console | tail -n +$((lines + 1)))
echo "$boots"
expect "boots of the trial" "$(grep -c 'slot=a bootcount=[123] bootlimit=3 fallback=0' <<<"$boots")" 3
expect "console" "$(booted_slot)" "slot-boot: slot=b bootcount=0 bootlimit=3 fallback=1"
expect "environment" "$(env_now)" "boot_slot=b upgrade_available=0 bootcount=0 bootlimit=3 rollback=a"
body=$(discovery)
expect_path "rolled back" "$body" Data/RolledBack a
expect_path "version" "$body" Data/Version 2.6.0
expect_match "$("$DEVSIM" status)" "slots:  a 2.7.0   b 2.6.0   active b \(confirmed\)   rolled back from slot a" "devsim status"
pass "rolled back"

# A cut inside the other slot's erase or write: the environment was not
# touched, so the running slot boots, as it was.
cut_case() { # NAME BUDGET
  step "power cut inside the $1 of slot a"
  agent_wait
  cp "$flash/mtd$APP_B.img" "$work/running.img"
  cp "$flash/mtd$ENV.img" "$work/env.img"
  cp "$work/good.bupf" "$tftp_dir/cut.bupf" && chmod 644 "$tftp_dir/cut.bupf"
  chip_set PowerCutAfter="$2" PowerCutHold=true
  start_job "{\"TransMode\":2,\"TftpServer\":\"$PC_IP\",\"FilePath\":\"cut.bupf\",
              \"FileSize\":$(stat -c %s "$work/good.bupf"),\"Md5sum\":\"$(md5sum < "$work/good.bupf" | cut -d' ' -f1)\",
              \"RebootTime\":20}" >/dev/null
  wait_until 60 powered_off || fail "the chip's power never ran out"
  "$DEVSIM" boot >/dev/null 2>&1 || fail "the camera did not boot after the cut: $("$DEVSIM" status 2>&1)"
  chip_set PowerCutAfter= PowerCutHold= PoweredOff=
  agent_wait
  cmp "$work/running.img" "$flash/mtd$APP_B.img" || fail "the running slot changed"
  cmp "$work/env.img" "$flash/mtd$ENV.img" || fail "the environment changed (no install finished)"
  expect_path "version" "$(discovery)" Data/Version 2.6.0
  expect "console" "$(booted_slot)" "slot-boot: slot=b bootcount=0 bootlimit=3 fallback=0"
  pass "cut in the $1"
}
APP_USED=$(od -An -t u8 -j 40 -N 8 "$work/good.img" | tr -d ' ')
cut_case erase $((BLOCK / 2))
cut_case write $((BLOCK + APP_USED / 2))

step "power cut inside the environment's write"
# The agent's one fw_setenv rewrites the copy that is not current: erased,
# then programmed from its start (its checksum first, then the flag one
# above the other copy's, then the variables). A cut anywhere in that
# leaves a copy whose checksum fails, and the boot loader keeps the other.
cp "$flash/mtd$ENV.img" "$work/env-before.img"
cp "$flash/mtd$APP_B.img" "$work/running.img"
cp "$flash/mtd$ENV.img" "$work/env-after.img"
sed "s|$flash/mtd$ENV.img|$work/env-after.img|" "$work/fw_env.config" > "$work/after.config"
sed "s|$flash/mtd$ENV.img|$work/env-cut.img|" "$work/fw_env.config" > "$work/cut.config"
printf 'boot_slot=a\nupgrade_available=1\nbootcount=0\nbootlimit=3\nrollback=\n' > "$work/arm"
fw_setenv -c "$work/after.config" -s "$work/arm"
# cut_env POINT: the environment as a cut at POINT left it, in env-cut.img.
cut_env() {
  python3 - "$work/env-before.img" "$work/env-after.img" "$work/env-cut.img" "$1" <<'EOF'
import sys
before, after = open(sys.argv[1], "rb").read(), open(sys.argv[2], "rb").read()
copy = 0x10000
changed = [c for c in (0, copy) if before[c:c + copy] != after[c:c + copy]]
assert len(changed) == 1, "one copy written"
c, point = changed[0], sys.argv[4]
data_end = after.index(b"\0\0", c + 5) - c
cut = bytearray(before)
if point == "erase":  # half the sector erased
    cut[c:c + copy // 2] = b"\xff" * (copy // 2)
else:
    n = {"crc": 4, "flag": 5, "variables": data_end // 2, "last": data_end - 1}[point]
    cut[c:c + copy] = after[c:c + n] + b"\xff" * (copy - n)
open(sys.argv[3], "wb").write(bytes(cut))
EOF
}
for point in erase crc flag variables last; do
  cut_env "$point"
  decision=$("$REPO/sim/lib/slot-boot" boot "$work/cut.config" 2>&1 >/dev/null)
  expect "boot after a cut at $point" "$decision" "slot-boot: slot=b bootcount=0 bootlimit=3 fallback=0"
done
# The camera itself, booted on one of them, runs its firmware.
cut_env variables
cp "$work/env-cut.img" "$flash/mtd$ENV.img"
lines=$(console | wc -l)
"$DEVSIM" cam reboot >/dev/null 2>&1 || true
wait_until 120 sh -c "[ \$(wc -l < '$("$DEVSIM" path camera.slot-boot)') -gt $lines ]" || fail "the camera did not reboot"
wait_until 120 "$DEVSIM" status >/dev/null || fail "the camera did not come back"
agent_wait
cmp "$work/running.img" "$flash/mtd$APP_B.img" || fail "the running slot changed"
expect "console" "$(booted_slot)" "slot-boot: slot=b bootcount=0 bootlimit=3 fallback=0"
expect_path "version" "$(discovery)" Data/Version 2.6.0
pass "cut in the environment's write"

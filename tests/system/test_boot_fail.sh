#!/usr/bin/env bash
# A firmware partition that cannot be read whole (half written, a byte
# gone wrong, erased) keeps the camera from booting: it stays down, and
# `devsim status` says which partition failed. With good images written
# back it boots again.
. "$(dirname "$0")/lib.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for part in rootfs app; do "$DEVSIM" flash read "$part" "$work/$part.good"; done

# The image's file-system bytes (squashfs "bytes_used", at offset 40).
used() { python3 -c 'import struct, sys; print(struct.unpack_from("<Q", open(sys.argv[1], "rb").read(), 40)[0])' "$1"; }
half_written() { head -c "$(($(used "$1") / 2))" "$1"; }
corrupted() {
  python3 -c 'import sys
data = bytearray(open(sys.argv[1], "rb").read())
data[int(sys.argv[2]) // 2] ^= 0x20
sys.stdout.buffer.write(data)' "$1" "$(used "$1")"
}
erased() { head -c 131072 /dev/zero | tr '\0' '\377'; }

expect_boot_failure() { # PARTITION
  local status rc=0
  status=$("$DEVSIM" status) || rc=$?
  expect_eq "$rc" 1 "status exit code of a camera that failed to boot"
  expect_match "$(head -n1 <<<"$status")" "^camera: down \(failed to boot: the $1 partition" "status"
  ! cam true 2>/dev/null || fail "the camera runs"
}

step "a half-written application partition: the reboot ends in a failed boot"
half_written "$work/app.good" > "$work/bad"
"$DEVSIM" flash write app "$work/bad"
cam reboot
wait_until 120 sh -c '"$DEVSIM" status | grep -q "failed to boot"' || fail "no failed boot: $("$DEVSIM" status)"
expect_boot_failure app
sleep 3  # longer than the boot delay: no second attempt brings it up
expect_boot_failure app

# Each case: the partition, and how its image was spoiled.
for case in "app corrupted" "rootfs erased"; do
  read -r part how <<<"$case"
  step "$part $how: devsim boot fails"
  for p in rootfs app; do "$DEVSIM" flash write "$p" "$work/$p.good"; done
  "$how" "$work/$part.good" > "$work/bad"
  "$DEVSIM" flash write "$part" "$work/bad"
  out=$("$DEVSIM" boot --no-agent 2>&1) && fail "devsim boot succeeded: $out"
  expect_match "$out" "failed to boot: the $part partition holds no readable file system" "devsim boot"
  expect_boot_failure "$part"
done

step "good images written back: it boots"
for p in rootfs app; do "$DEVSIM" flash write "$p" "$work/$p.good"; done
"$DEVSIM" boot --no-agent >/dev/null
"$DEVSIM" status >/dev/null || fail "not up: $("$DEVSIM" status)"
expect_eq "$(cam cat /root/version.json | jq -r .SwVersion)" 2.4.1 "version after the repair"
cam pidof zorv_mediaserver >/dev/null || fail "services not started"

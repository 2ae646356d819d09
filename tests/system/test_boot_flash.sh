#!/usr/bin/env bash
# devsim: agent
# The camera boots from its flash: the root file system and application
# partitions hold squashfs images, the application is unpacked over /root
# at each boot, and the firmware version the agent and the core service
# report is the one in the application image. A new application image
# written to the flash shows its version once the camera has rebooted,
# and a reboot brings the camera back by itself.
# timeout: 420
. "$(dirname "$0")/agent_lib.sh"

flash=$("$DEVSIM" path flash)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The version a discovery over TCP and the core service's "/Core/Version"
# report, and the one `devsim status` names.
discovered() { client '{"Header":{"Uri":"/Update/Discovery","Method":"get"}}' | jpath 0/body/Data/Version; }
core_version() {
  cam test -x /tmp/tidectl || cam_put "$TIDECTL" /tmp/tidectl 755
  cam /tmp/tidectl request --host 127.0.0.1 --port 10009 '{"Header":{"Uri":"/Core/Version","Method":"get"}}' |
    jpath 0/body/Data/Version
}
status_firmware() { "$DEVSIM" status | sed -n 's/^firmware: \([^ ]*\).*/\1/p'; }

step "the factory's firmware: squashfs images in rootfs and app"
for part in rootfs app; do
  "$DEVSIM" flash read "$part" "$work/$part.img"
  unsquashfs -no-progress -quiet -dest "$work/$part" "$work/$part.img" >/dev/null ||
    fail "the $part partition holds no squashfs image"
done
expect_eq "$(jq -r .SwVersion "$work/app/version.json")" 2.4.1 "version in the app image"
expect_eq "$(cam cat /root/version.json | jq -r .SwVersion)" 2.4.1 "version unpacked over /root"
cam test -x /root/nginx/sbin/nginx || fail "the web server's tree is not unpacked from the app image"
cam pidof zorv_mediaserver >/dev/null || fail "services not started from the app image"

step "the version reported comes from the app image"
agent_wait
expect_eq "$(discovered)" 2.4.1 "discovered version"
expect_eq "$(core_version)" 2.4.1 "core service version"
expect_eq "$(status_firmware)" 2.4.1 "devsim status"

step "a new application image, written to the flash, runs after a reboot"
"$DEVSIM" image app "$work/new.img" --version 2.5.0 --svn 2400 --build-date 2026-11-30
"$DEVSIM" flash write app "$work/new.img"
expect_eq "$(cam cat /root/version.json | jq -r .SwVersion)" 2.4.1 "the running camera keeps its version until it reboots"
cam reboot
wait_until 30 sh -c '! "$DEVSIM" cam true 2>/dev/null' || fail "the camera did not go down on reboot"

step "it comes back by itself, with its agent"
wait_until 120 "$DEVSIM" status >/dev/null || fail "the camera did not come back: $("$DEVSIM" status)"
agent_wait
expect_eq "$(discovered)" 2.5.0 "discovered version after the reboot"
expect_eq "$(client '{"Header":{"Uri":"/Update/Discovery","Method":"get"}}' | jpath 0/body/Data/SvnNumber)" 2400 \
  "discovered build number"
expect_eq "$(core_version)" 2.5.0 "core service version after the reboot"
expect_eq "$(status_firmware)" 2.5.0 "devsim status after the reboot"
expect_eq "$(calls | jq -r 'select(.tool == "reboot") | .tool')" reboot "reboot recorded"

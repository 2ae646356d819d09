#!/usr/bin/env bash
# devsim: no-agent --cameras 3
# Several simulated cameras on one LAN: each its own namespaces, factory
# data, MACs and flash, all on the factory address; camera 1 is the one
# the commands without a number reach; one camera's reboot leaves the
# others running and brings it back by itself.
. "$(dirname "$0")/lib.sh"

step "each camera is its own, on the same factory address"
declare -A seen=()
for k in 1 2 3; do
  mac=$(cam "$k" cat /sys/class/net/eth0/address)
  serial=$(cam "$k" sed -n 's/^SerialNumber=//p' /sim/factory.ini)
  expect_match "$(cam "$k" ip -o -4 addr show eth0)" "192\.0\.2\.10/24" "camera $k eth0 address"
  [ -z "${seen[$mac]:-}" ] && [ -z "${seen[$serial]:-}" ] || fail "camera $k repeats $mac or $serial"
  seen[$mac]=1 seen[$serial]=1
  cam "$k" touch "/tmp/mine-$k"
done
expect_eq "$(cam cat /sys/class/net/eth0/address)" 00:1a:2b:3c:4d:5e "camera 1 is the default"
expect_eq "$(cam 3 cat /sys/class/net/eth0/address)" 00:1a:2b:3d:03:5e "camera 3's MAC"
cam 2 test ! -e /tmp/mine-1 || fail "camera 2 sees camera 1's files"
[ "$("$DEVSIM" path 2 flash)" != "$("$DEVSIM" path flash)" ] || fail "cameras share a flash"
cmp -s "$("$DEVSIM" path 2 flash)/mtd3.img" "$("$DEVSIM" path 3 flash)/mtd3.img" ||
  fail "cameras left the factory with different firmware"
out=$("$DEVSIM" status) || fail "status: not every camera is up: $out"
expect_eq "$(grep -c '^[0-9]' <<<"$out")" 3 "a status line per camera"

step "one camera's reboot leaves the others; it comes back by itself"
cam 2 reboot
wait_until 20 sh -c '! "$DEVSIM" cam 2 true 2>/dev/null' || fail "camera 2 still runs after its reboot"
cam 1 test -e /tmp/mine-1 || fail "camera 1 went down with camera 2"
cam 3 test -e /tmp/mine-3 || fail "camera 3 went down with camera 2"
wait_until 60 "$DEVSIM" status 2 >/dev/null || fail "camera 2 did not come back: $("$DEVSIM" status 2)"
cam 2 test ! -e /tmp/mine-2 || fail "camera 2 kept its tmpfs across the reboot"
expect_eq "$(cam 2 cat /sys/class/net/eth0/address)" 00:1a:2b:3d:02:5e "camera 2's MAC after the reboot"

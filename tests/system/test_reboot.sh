#!/usr/bin/env bash
# devsim: no-agent --no-autoboot
# The camera's reboot ends the simulated camera with everything in it;
# `devsim boot` starts it again with /sim (flash, logs) kept.
. "$(dirname "$0")/lib.sh"

cam sh -c 'echo kept > /sim/flash-marker; echo lost > /tmp/marker'
expect_eq "$(cam reboot; echo $?)" 0 "reboot returns to its caller"
wait_until 20 sh -c '! "$DEVSIM" status >/dev/null' || fail "the camera still runs after reboot"
expect_eq "$(calls | jq -r 'select(.tool == "reboot") | .tool')" reboot "reboot recorded"
# The kernel removes the camera's links once its network namespace is gone.
wait_until 20 sh -c '! "$DEVSIM" pc ip link show cam-eth0 >/dev/null 2>&1' ||
  fail "the camera's link is still up"

"$DEVSIM" boot --no-agent
expect_eq "$(cam cat /sim/flash-marker)" kept "/sim kept across the reboot"
cam test ! -e /tmp/marker || fail "/tmp survived the reboot"
cam pidof zorv_mediaserver >/dev/null || fail "services not started after boot"
pc ip link show cam-eth0 >/dev/null || fail "the camera's link is not back"
cam_put "$TIDECTL" /tmp/tidectl 755
out=$(cam /tmp/tidectl request --host 127.0.0.1 --port 10009 '{"Header":{"Uri":"/Core/Version","Method":"get"}}')
expect_eq "$(jq -r '.[0].body.Header.Code' <<<"$out")" 200 "core stand-in after boot"


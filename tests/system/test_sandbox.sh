#!/usr/bin/env bash
# devsim: none
# The sandbox comes up and down cleanly, twice in a row, and whatever runs
# inside the camera (files, mounts, interfaces, packet filter, process
# kills) leaves the host as it was.
. "$(dirname "$0")/lib.sh"

tmpd=$(mktemp -d)
trap 'kill "$decoy" 2>/dev/null; rm -rf "$tmpd"' EXIT

# A host process named like a camera service: the camera's kill commands
# must not reach it.
ln -s "$(command -v sleep)" "$tmpd/zorv_board"
"$tmpd/zorv_board" 600 &
decoy=$!

marker=devsim-marker-$$
before=$(host_state)

step "up, and up again over a running sandbox"
"$DEVSIM" up --no-agent
"$DEVSIM" up --no-agent
"$DEVSIM" status >/dev/null || fail "status after up"

step "the camera looks like the camera"
expect_eq "$(cam hostname)" IPC "hostname"
! cam kill -0 "$decoy" 2>/dev/null || fail "the camera sees a host process"
expect_eq "$(cam cat /proc/1/comm)" init "camera PID 1"
expect_match "$(cam ip -o link show)" "eth0.*wlan0" "camera interfaces"
for d in /tmp /usr/etc /root /update /smart /dev; do
  cam sh -c "grep -q ' $d tmpfs ' /proc/mounts" || fail "$d is not a tmpfs in the camera"
done
cam test -f /usr/etc/cfgfiles/Webserver.json || fail "fixtures missing"
expect_eq "$(cam sh -c 'echo $TIDE_SIM_ROOT')" /sim "TIDE_SIM_ROOT"
expect_eq "$(cam readlink /opt/camera/bin/tftp)" /bin/busybox "tftp is busybox"

step "the camera writes, mounts, filters and kills"
cam sh -c "
  touch /tmp/$marker /usr/etc/$marker /root/$marker /$marker /etc/$marker
  mkdir -p /update/$marker
  mount -t tmpfs tmpfs /update/$marker
  iptables -A INPUT -p tcp --dport 9 -j DROP
  ip link add dummy-$$ type dummy 2>/dev/null || true
  pkill -9 zorv_; killall -9 appinstall
"
cam sh -c "iptables-save | grep -q 'dport 9'" || fail "iptables rule not set in the camera"
host_forward=$(cat /proc/sys/net/ipv4/ip_forward)
cam sh -c 'echo 1 > /proc/sys/net/ipv4/ip_forward' || fail "the camera cannot change its own network settings"
expect_eq "$(cat /proc/sys/net/ipv4/ip_forward)" "$host_forward" "host ip_forward"
! cam sh -c 'echo 3 > /proc/sys/vm/drop_caches' 2>/dev/null || fail "the camera may change the host kernel's settings"
! cam pidof zorv_board >/dev/null || fail "the camera's zorv_board survived pkill"
for f in "/tmp/$marker" "/usr/etc/$marker" "/root/$marker" "/$marker" "/etc/$marker" "/update/$marker"; do
  [ ! -e "$f" ] || fail "$f appeared on the host"
done
kill -0 "$decoy" || fail "the host's zorv_board decoy was killed"

step "down leaves nothing behind"
run=$("$DEVSIM" path)
"$DEVSIM" down
[ ! -e "$run" ] || fail "$run still exists"
left=$(pgrep -af -- " $run( |/|\$)" || true)
[ -z "$left" ] || fail "processes of the sandbox remain: $left"
after=$(host_state)
[ "$before" == "$after" ] || fail "host state changed: $(diff <(echo "$before") <(echo "$after"))"
! "$DEVSIM" status >/dev/null || fail "status says up after down"

step "a second sandbox after the first"
"$DEVSIM" up --no-agent
expect_eq "$(cam hostname)" IPC "hostname of the second camera"
"$DEVSIM" down
[ "$before" == "$(host_state)" ] || fail "host state changed after the second sandbox"

#!/usr/bin/env bash
# The simulated LAN: addresses and routes as documented, unicast and
# broadcast across it both ways, the camera's wlan0 on a LAN of its own.
. "$(dirname "$0")/lib.sh"

step "addresses and routes"
expect_match "$(cam ip -o -4 addr show eth0)" "192\.0\.2\.10/24 brd 192\.0\.2\.255" "eth0 address"
expect_match "$(cam ip -o -4 addr show wlan0)" "203\.0\.113\.10/24" "wlan0 address"
expect_eq "$(cam cat /sys/class/net/eth0/address)" 00:1a:2b:3c:4d:5e "eth0 MAC"
expect_match "$(cam ip route show default)" "default via 192\.0\.2\.1 dev eth0" "default route"
expect_match "$(pc ip -o -4 addr show lan0)" "192\.0\.2\.1/24.*198\.51\.100\.1/24" "PC LAN addresses"
# busybox's tools read the same settings the agent changes with them.
expect_match "$(cam ifconfig eth0)" "inet addr:192\.0\.2\.10" "busybox ifconfig"
expect_match "$(cam route -n)" "0\.0\.0\.0 +192\.0\.2\.1 .* eth0" "busybox route"

cam_put "$REPO/tests/system/lib/responder.py" /tmp/responder.py 755
cam sh -c 'setsid -f /tmp/responder.py 10008 </dev/null >/tmp/responder.log 2>&1'
wait_until 20 cam sh -c 'grep -q ":2718 " /proc/net/udp' || fail "responder did not start"

step "PC to camera: broadcast in, unicast and broadcast replies out"
envelope='{"Header":{"Uri":"/Update/Discovery","Method":"GET"}}'
out=$(client --udp --broadcast --iface lan0 --timeout 10 --count 1 "$envelope")
expect_eq "$(jq -r '.[0].body.Data.Echo.Header.Uri' <<<"$out")" /Update/Discovery "broadcast request reached the camera"
expect_eq "$(jq -r '.[0].from' <<<"$out" | cut -d: -f1)" "$CAM_IP" "reply sender"
expect_eq "$(jq -r '.[0].to' <<<"$out")" "$PC_IP" "unicast reply"
out=$(client --udp --broadcast --iface lan0 --timeout 10 --count 1 \
  '{"Header":{"Uri":"/Update/Discovery","Method":"GET"},"Data":{"Broadcast":1}}')
expect_eq "$(jq -r '.[0].body.Header.Code' <<<"$out")" 0 "broadcast reply reached the PC"
expect_eq "$(jq -r '.[0].to' <<<"$out")" 255.255.255.255 "broadcast reply"

step "camera to PC: a broadcast from the camera reaches the PC"
pc sh -c 'timeout 30 python3 -c "
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((\"0.0.0.0\", 5555))
data, addr = s.recvfrom(100)
print(data.decode(), addr[0])
" > '"$SIM"'/pc-heard' &
listener=$!
wait_until 20 pc sh -c 'grep -q ":15B3 " /proc/net/udp' || fail "PC listener did not start"
cam python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, b"eth0")
s.sendto(b"hello-pc", ("255.255.255.255", 5555))'
wait $listener || fail "the PC heard no broadcast"
expect_eq "$(cat "$SIM/pc-heard")" "hello-pc $CAM_IP" "broadcast seen on the PC"

step "wlan0 is reachable on its own LAN only"
out=$(client --udp --host 203.0.113.10 --timeout 10 --count 1 "$envelope")
expect_eq "$(jq -r '.[0].body.Data.From' <<<"$out")" 203.0.113.1 "request over wlan0"
out=$(client --udp --broadcast --iface wifi0 --timeout 3 "$envelope") || true
expect_eq "$(jq length <<<"$out")" 1 "one camera interface per LAN"

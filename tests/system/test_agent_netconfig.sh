#!/usr/bin/env bash
# devsim: agent
# NetConfig from the PC side: a temporary move to a subnet the PC has no
# address in, after which the camera still answers (by broadcast); a
# permanent change asked of the core service; requests for another camera
# and requests over TCP change nothing.
. "$(dirname "$0")/agent_lib.sh"

agent_wait
netconfig() {  # MAC IP GATEWAY [PERMANENT]
  printf '{"Header":{"Uri":"/Update/NetConfig","Method":"put"%s},"Data":{"Mac":"%s","Ipv4":"%s","Netmask":"255.255.255.0","Gateway":"%s"}}' \
    "${4:+,\"Permanent\":\"$4\"}" "$1" "$2" "$3"
}
eth0_addr() { cam ip -4 -o addr show dev eth0 | awk '{print $4}'; }

# Another camera's MAC: nothing changes, no reply worth having.
out=$(probe --iface lan0 255.255.255.255 "$(netconfig 02:00:00:00:00:99 198.18.7.10 198.18.7.1)")
expect "other camera code" "$(jpath 0/body/Header/Code <<<"$out")" -1
expect "other camera address" "$(eth0_addr)" "$CAM_IP/24"
# Over TCP there is no receiving interface to match.
out=$(client "$(netconfig "$CAM_MAC" 198.18.7.10 198.18.7.1)")
expect "tcp code" "$(jpath 0/body/Header/Code <<<"$out")" -1
expect "tcp address" "$(eth0_addr)" "$CAM_IP/24"
# Values that are not addresses never reach a command line.
probe --iface lan0 255.255.255.255 "$(netconfig "$CAM_MAC" '198.18.7.10;touch /tmp/pwned' '$(touch /tmp/pwned)')" >/dev/null || true
cam sh -c '[ ! -e /tmp/pwned ]' || fail "a request value ran as a command"
expect "bad values address" "$(eth0_addr)" "$CAM_IP/24"
pass "NetConfig for another camera, over TCP or with bad values changes nothing"

# Temporary change to a subnet the PC is not in: the reply comes by
# broadcast, and so do the answers to discovery afterwards.
out=$(probe --iface lan0 255.255.255.255 "$(netconfig "${CAM_MAC^^}" 198.18.7.10 198.18.7.1)")
expect "netconfig code" "$(jpath 0/body/Header/Code <<<"$out")" 0
expect "netconfig reply by broadcast" "$(jpath 0/to <<<"$out")" 255.255.255.255
expect "netconfig reply address" "$(jpath 0/body/Data/Ipv4 <<<"$out")" 198.18.7.10
expect "netconfig reply gateway" "$(jpath 0/body/Data/Gateway <<<"$out")" 198.18.7.1
expect "camera address" "$(eth0_addr)" 198.18.7.10/24
cam ip route show default | grep -q "via 198.18.7.1 dev eth0" || fail "default route not moved"
sleep 2  # the servers notice the new address
out=$(probe --iface lan0 255.255.255.255 '{"Header":{"Uri":"/Update/Discovery","Method":"get"}}')
expect "moved camera answers" "$(jpath 0/body/Data/Ipv4 <<<"$out")" 198.18.7.10
expect "moved camera answers by broadcast" "$(jpath 0/to <<<"$out")" 255.255.255.255
pass "NetConfig moves the camera to another subnet, where it still answers"

# Back, by the same road.
out=$(probe --iface lan0 255.255.255.255 "$(netconfig "$CAM_MAC" "$CAM_IP" 192.0.2.1)")
expect "move back" "$(jpath 0/body/Data/Ipv4 <<<"$out")" "$CAM_IP"
sleep 2

# Permanent: asked of the core service, which applies it (the simulated
# camera's does as the camera's does) and keeps it for the next boot.
before=$(core_count /Network/NetAttr/Eth/0)
out=$(probe --iface lan0 255.255.255.255 "$(netconfig "$CAM_MAC" 192.0.2.77 192.0.2.1 1)")
expect "permanent code" "$(jpath 0/body/Header/Code <<<"$out")" 0
expect "permanent asked" "$(( $(core_count /Network/NetAttr/Eth/0) - before ))" 1
core_requests | grep '/Network/NetAttr/Eth/0' | tail -n 1 | grep -q '"IpAddrV4": "192.0.2.77"' ||
  fail "the core service was not given the address"
expect "permanent applied by the core service" "$(eth0_addr)" 192.0.2.77/24
expect "permanent kept" "$(jq -r .Ipv4 "$SIM/netattr.json")" 192.0.2.77
expect "permanent says so" "$(jpath 0/body/Data/Temporary <<<"$out" 2>/dev/null || echo none)" none
# A core service that refuses: the change is made for now instead.
core_answers '{"routes": {"/Network/NetAttr/Eth/0": {"code": 500}}}'
out=$(probe --iface lan0 255.255.255.255 "$(netconfig "$CAM_MAC" 192.0.2.78 192.0.2.1 1)")
expect "refused permanent falls back" "$(eth0_addr)" 192.0.2.78/24
expect "the fallback says it is temporary" "$(jpath 0/body/Data/Temporary <<<"$out")" 1
pass "permanent NetConfig goes to the core service, with the temporary change as fallback"

#!/usr/bin/env bash
# devsim: agent
# tidectl from the PC side: the camera found by discovery on every
# interface and merged into one line, then named by serial number or MAC
# for each configuration command, with one line and an exit status a
# script can read; a wrong name or command line is told plainly.
. "$(dirname "$0")/agent_lib.sh"

flag=/usr/etc/OnvifDiscovery_No_Response
agent_wait

step "discover: one line for a camera heard on two LANs, and JSON"
out=$(tidectl discover)
echo "$out"
expect "table rows" "$(grep -c "$CAM_SERIAL" <<<"$out")" 1
expect_match "$(grep "$CAM_SERIAL" <<<"$out")" "$CAM_IP +$CAM_MAC +IPC-T31-2MP" "table line"
out=$(tidectl discover --json --iface lan0)
expect "json serial" "$(jpath 0/SerialNumber <<<"$out")" "$CAM_SERIAL"
expect "json iface" "$(jpath 0/Iface <<<"$out")" lan0
expect "json record" "$(jpath 0/HttpPort <<<"$out")" 80
out=$(tidectl discover --json --iface wifi0)
expect "found on the wireless LAN" "$(jpath 0/Iface <<<"$out")" wifi0
pass "discover"

step "configuration commands by serial number and by MAC"
before=$(core_count /Core/CustomerSN)
out=$(tidectl customer-sn "$CAM_SERIAL" CUST-9)
expect "customer-sn line" "$out" "$CAM_SERIAL: customer serial number CUST-9"
expect "customer-sn asked" "$(core_count /Core/CustomerSN)" "$((before + 1))"
before=$(core_count /Network/Functions/ModifyMac)
out=$(tidectl setmac "${CAM_MAC^^}" 00:1a:2b:3c:4d:77)
expect "setmac by MAC line" "$out" "$CAM_SERIAL: eth0 MAC set to 00:1a:2b:3c:4d:77"
core_requests | grep /Network/Functions/ModifyMac | tail -n 1 | grep -q '"MacAddr": "00:1a:2b:3c:4d:77"' ||
  fail "ModifyMac message"
tidectl onvif-discovery "$CAM_SERIAL" off
cam test -e "$flag" || fail "onvif off made no flag file"
out=$(tidectl onvif-discovery "$CAM_SERIAL" on --json)
expect "onvif --json code" "$(jpath Header/Code <<<"$out")" 0
cam test ! -e "$flag" || fail "onvif on left the flag file"
out=$(tidectl clear-iptable "$CAM_MAC")
expect "clear-iptable line" "$out" "$CAM_SERIAL: packet filter cleared"
pass "customer-sn, setmac, onvif-discovery, clear-iptable"

step "netconfig moves the camera; discovery finds it at its new address"
out=$(tidectl netconfig "$CAM_SERIAL" --ip 192.0.2.20 --netmask 255.255.255.0 --gateway 192.0.2.1)
expect_match "$out" "^$CAM_SERIAL: eth0 192.0.2.20 netmask 255.255.255.0 gateway .* \(temporary: lasts only until the camera restarts, an upgrade's reboot included; add --permanent to keep it\)$" "netconfig line"
expect_match "$(tidectl discover --iface lan0)" "$CAM_SERIAL +192.0.2.20 " "discovered at the new address"
tidectl netconfig "$CAM_MAC" --ip "$CAM_IP" --netmask 255.255.255.0 >/dev/null
pass "netconfig"

step "netconfig --permanent: the core service applies it; one the camera does not make fails"
out=$(tidectl netconfig "$CAM_SERIAL" --ip 192.0.2.21 --netmask 255.255.255.0 --permanent)
expect_match "$out" "^$CAM_SERIAL: eth0 192.0.2.21 netmask 255.255.255.0 gateway .* \(permanent\)$" "permanent line"
expect_match "$(tidectl discover --iface lan0)" "$CAM_SERIAL +192.0.2.21 " "discovered at the permanent address"
# Asked through the wireless interface, a permanent change is not made:
# the camera answers code 0 and reports the address eth0 kept.
rc=0; err=$(tidectl netconfig 00:1a:2b:3c:4d:5f --ip 192.0.2.101 --netmask 255.255.255.0 --permanent 2>&1 >/dev/null) || rc=$?
expect "not applied status" "$rc" 1
expect_match "$err" "$CAM_SERIAL: not applied: .*reports eth0 192.0.2.21 .*address 192.0.2.21, not 192.0.2.101" "not applied message"
tidectl netconfig "$CAM_MAC" --ip "$CAM_IP" --netmask 255.255.255.0 --permanent >/dev/null
expect_match "$(tidectl discover --iface lan0)" "$CAM_SERIAL +$CAM_IP " "back at its address"
pass "netconfig --permanent"

step "errors: what to do, and the exit status"
rc=0; err=$(tidectl customer-sn NO-SUCH-CAMERA X --timeout 1 2>&1 >/dev/null) || rc=$?
expect "unknown camera status" "$rc" 3
rc=0; err=$(tidectl netconfig 02:00:00:00:00:99 --ip 192.0.2.99 --netmask 255.255.255.0 --timeout 1 2>&1 >/dev/null) || rc=$?
expect "unknown MAC status" "$rc" 3
expect_match "$err" "no camera with MAC 02:00:00:00:00:99 answered discovery" "unknown MAC message"
rc=0; err=$(tidectl netconfig "$CAM_SERIAL" --ip 192.0.2.300 --netmask 255.255.255.0 2>&1) || rc=$?
expect "bad address status" "$rc" 2
expect_match "$err" "wants a dotted IPv4 address" "bad address message"
rc=0; err=$(tidectl onvif-discovery "$CAM_SERIAL" maybe 2>&1) || rc=$?
expect "bad switch status" "$rc" 2
rc=0; tidectl frobnicate >/dev/null 2>&1 || rc=$?
expect "unknown command status" "$rc" 2
for c in discover netconfig setmac customer-sn onvif-discovery clear-iptable request; do
  tidectl "$c" --help | grep -q "^usage: tidectl $c " || fail "$c --help"
done
pass "errors and help"

#!/usr/bin/env bash
# devsim: agent
# SetMac, SetCustomerSN and SetOnvifDiscovery from the PC side: the first
# two reach the core service, the third switches the ONVIF server's flag
# file; requests carrying another camera's serial number change nothing.
. "$(dirname "$0")/agent_lib.sh"

flag=/usr/etc/OnvifDiscovery_No_Response
agent_wait
request() {  # URI DATA
  printf '{"Header":{"Uri":"%s","Method":"put"},"Data":%s}' "$1" "$2"
}

# SetMac.
before=$(core_count /Network/Functions/ModifyMac)
out=$(probe --iface lan0 255.255.255.255 "$(request /Update/SetMac '{"EthName":"eth0","MacAddr":"00:1a:2b:3c:4d:99","SerialNumber":"OTHER-CAMERA"}')")
expect "setmac other camera" "$(jpath 0/body/Header/Code <<<"$out")" -1
expect "setmac reply names this camera" "$(jpath 0/body/Data/SerialNumber <<<"$out")" "$CAM_SERIAL"
expect "setmac other camera not asked" "$(core_count /Network/Functions/ModifyMac)" "$before"
out=$(probe --iface lan0 255.255.255.255 "$(request /Update/SetMac "{\"EthName\":\"eth0\",\"SerialNumber\":\"$CAM_SERIAL\"}")")
expect "setmac without mac" "$(jpath 0/body/Header/Code <<<"$out")" -1
expect "setmac without mac not asked" "$(core_count /Network/Functions/ModifyMac)" "$before"
out=$(probe --iface lan0 255.255.255.255 "$(request /Update/SetMac "{\"EthName\":\"eth0\",\"MacAddr\":\"00:1a:2b:3c:4d:99\",\"SerialNumber\":\"$CAM_SERIAL\"}")")
expect "setmac code" "$(jpath 0/body/Header/Code <<<"$out")" 0
expect "setmac by broadcast" "$(jpath 0/to <<<"$out")" 255.255.255.255
expect "setmac asked" "$(core_count /Network/Functions/ModifyMac)" "$((before + 1))"
core_requests | grep /Network/Functions/ModifyMac | tail -n 1 |
  grep -q '"MacInfo": \[{"EthName": "eth0", "MacAddr": "00:1a:2b:3c:4d:99"}\]' || fail "ModifyMac message"
pass "SetMac reaches the core service for this camera only"

# SetCustomerSN, also over TCP. A discovery first, so that the next one
# (within 10 s) shows the record without reloading it from the stand-in,
# which does not remember the change.
client '{"Header":{"Uri":"/Update/Discovery","Method":"get"}}' >/dev/null
before=$(core_count /Core/CustomerSN)
out=$(client "$(request /Update/SetCustomerSN '{"CustomerSN":"CUST-7","SerialNumber":"OTHER-CAMERA"}')")
expect "customer sn other camera" "$(jpath 0/body/Header/Code <<<"$out")" -1
expect "customer sn other camera not asked" "$(core_count /Core/CustomerSN)" "$before"
out=$(client "$(request /Update/SetCustomerSN "{\"CustomerSN\":\"CUST-7\",\"SerialNumber\":\"$CAM_SERIAL\"}")")
expect "customer sn code" "$(jpath 0/body/Header/Code <<<"$out")" 0
expect "customer sn echoed" "$(jpath 0/body/Data/CustomerSN <<<"$out")" CUST-7
core_requests | grep /Core/CustomerSN | tail -n 1 | grep -q '"CustomerSN": "CUST-7"' || fail "CustomerSN message"
out=$(client '{"Header":{"Uri":"/Update/Discovery","Method":"get"}}')
expect "discovery shows the customer sn" "$(jpath 0/body/Data/CustomerSN <<<"$out")" CUST-7
pass "SetCustomerSN reaches the core service and the record"

# SetOnvifDiscovery: the flag file the ONVIF server reads.
cam rm -f "$flag"
onvif() { probe --iface lan0 255.255.255.255 "$(request /Update/SetOnvifDiscovery "{\"SerialNumber\":\"$1\",\"OnvifDiscoveryStatus\":$2}")"; }
expect "onvif other camera" "$(onvif OTHER-CAMERA 0 | jpath 0/body/Header/Code)" -1
cam sh -c "[ ! -e $flag ]" || fail "another camera's request made the flag"
expect "onvif off" "$(onvif "$CAM_SERIAL" 0 | jpath 0/body/Header/Code)" 0
cam sh -c "[ -e $flag ]" || fail "no flag after switching off"
expect "onvif off again" "$(onvif "$CAM_SERIAL" 0 | jpath 0/body/Header/Code)" 0
expect "onvif other camera on" "$(onvif OTHER-CAMERA 1 | jpath 0/body/Header/Code)" -1
cam sh -c "[ -e $flag ]" || fail "another camera's request removed the flag"
expect "onvif on" "$(onvif "$CAM_SERIAL" 1 | jpath 0/body/Header/Code)" 0
cam sh -c "[ ! -e $flag ]" || fail "flag left after switching on"
pass "SetOnvifDiscovery switches the ONVIF flag file"

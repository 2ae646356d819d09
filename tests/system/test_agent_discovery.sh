#!/usr/bin/env bash
# devsim: agent
# Discovery from the PC side with real clients: HTTP and framed JSON, over
# TCP and UDP, unicast and broadcast; the record's members from the
# camera's files, its factory data, its chip and the core service.
. "$(dirname "$0")/agent_lib.sh"

agent_wait
cam sh -c 'echo 0x22221111 > /sim/chip_register'
discovery='{"Header":{"Uri":"/Update/Discovery","Method":"get"}}'

# The resource list, as a browser or curl asks for it (over HTTP the body
# is the reply's "Data", its code the status).
list=$(pc curl -sS --max-time 5 -w '\n%{http_code}' "http://$CAM_IP:10008/update")
expect "list status" "$(tail -n 1 <<<"$list")" 200
list=$(head -n -1 <<<"$list")
rows=$(jpath ResList <<<"$list" | python3 -c 'import json, sys; print(len(json.load(sys.stdin)))')
expect "list rows" "$rows" 8
expect_path "list row 0" "$list" ResList/0/Uri /Update/Discovery
pass "GET /update lists the resources"

# HTTP over TCP.
reply=$(pc curl -sS --max-time 5 "http://$CAM_IP:10008/Update/Discovery")
expect_path "http serial" "$reply" SerialNumber "$CAM_SERIAL"
pass "discovery by HTTP over TCP"

# Framed JSON over TCP: every member and where it comes from.
reply=$(client "$discovery")
d() { jpath "0/body/Data/$1" <<<"$reply" || echo '<missing>'; }
expect "framed code" "$(jpath 0/body/Header/Code <<<"$reply")" 0
expect "send type" "$(jpath 0/body/Header/SendType <<<"$reply")" Broadcast
expect "serial (factory data)" "$(d SerialNumber)" "$CAM_SERIAL"
expect "hard version (factory data)" "$(d HardVersion)" V2.1
expect "ipv4" "$(d Ipv4)" "$CAM_IP"
expect "netmask" "$(d Netmask)" 255.255.255.0
expect "gateway" "$(d Gateway)" 192.0.2.1
expect "mac" "$(d Mac)" "$CAM_MAC"
expect "wifi ipv4" "$(d Wifi/Ipv4)" 203.0.113.10
expect "system" "$(d System)" linux
expect "update port" "$(d UpdatePort)" 10008
expect "tran mask" "$(d TranMask)" 3
expect "http port (Webserver.json)" "$(d HttpPort)" 80
expect "https port" "$(d HttpsPort)" 443
expect "onvif port" "$(d OnvifPort)" 443
expect "rtsp port (MediaServer.json)" "$(d RtspPort)" 554
expect "rtsp http port" "$(d RtspHttpPort)" 8554
expect "product (factoryinfo.json)" "$(d ProductName)" "T31 Bullet Camera"
expect "model" "$(d DeviceModel)" IPC-T31-2MP
expect "svn" "$(d SvnNumber)" 2311
expect "sensor" "$(d SensorModel)" SC2336
expect "dome" "$(d IsOfDome)" 0
expect "ir" "$(d IsOfIr)" 1
expect "device type string (Core.json)" "$(d DeviceTypeString)" ipc_normal
expect "uuid (core service)" "$(d UUID)" 7d1f0c52-3b8e-4a61-9e2d-5c0a8b41f7e3
expect "auth method (core service)" "$(d AuthMethod)" Digest
expect "qr code (core service)" "$(d IotQrCode)" IOT:A31C24120042:3F9A
expect "cpu (chip register)" "$(d Cpu)" JZC13
[ "$(d DateTime | tr -d 0-9 | wc -c)" -eq 1 ] || fail "date time $(d DateTime)"
expect_missing "no upgrade state" "$reply" 0/body/Data/UpgradeStatus
pass "framed discovery over TCP carries the whole record"

# UDP: framed and HTTP, to the camera and to everyone; the reply comes
# back by broadcast.
for mode in "" --http; do
  for dest in "$CAM_IP" 255.255.255.255; do
    out=$(probe $mode --iface lan0 "$dest" "$discovery")
    expect "udp $mode $dest sent to" "$(jpath 0/to <<<"$out")" 255.255.255.255
    expect "udp $mode $dest from" "$(jpath 0/from <<<"$out")" "$CAM_IP:10008"
    if [ -n "$mode" ]; then
      expect "udp http serial" "$(jpath 0/body/SerialNumber <<<"$out")" "$CAM_SERIAL"
    else
      expect "udp framed serial" "$(jpath 0/body/Data/SerialNumber <<<"$out")" "$CAM_SERIAL"
    fi
  done
done
out=$(client --udp --broadcast --iface lan0 --count 1 "$discovery")
expect "broadcast request" "$(jpath 0/body/Data/SerialNumber <<<"$out")" "$CAM_SERIAL"
pass "discovery over UDP, unicast and broadcast, answered by broadcast"

# A chip the table does not know.
cam sh -c 'echo 0x12345678 > /sim/chip_register'
expect "unknown cpu" "$(client "$discovery" | jpath 0/body/Data/Cpu)" UNKNOW
pass "unknown processor reported as UNKNOW"

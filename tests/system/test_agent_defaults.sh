#!/usr/bin/env bash
# devsim: no-agent
# With none of the other services' files, no factory data and a core
# service that answers nothing, the record holds its defaults and the
# serial number is made from the MAC address; without wlan0 the reply
# has no "Wifi". The reload rule: at most one reload in 10 seconds.
. "$(dirname "$0")/agent_lib.sh"

cam rm -rf /usr/etc/cfgfiles /usr/etc/factoryinfo.json /update/res/default /tmp/auto /sim/factory.ini
core_answers '{"default": {"code": 404}, "routes": {"/Core/Version": {"code": 404}, "/aliIoT4zorv/iotcfg": {"code": 404}}}'
devsim agent start | grep -q "agent started" || exit 77  # no agent executable: skipped
agent_wait

reply=$(client '{"Header":{"Uri":"/Update/Discovery","Method":"get"}}')
d() { jpath "0/body/Data/$1" <<<"$reply" || echo '<missing>'; }
expect "serial from the MAC" "$(d SerialNumber)" 00000000001a2b3c4d5e
expect "device type" "$(d DeviceType)" IPC
expect "device type string" "$(d DeviceTypeString)" ipc_normal
expect "version" "$(d Version)" 1.0.0
expect "hard version" "$(d HardVersion)" 1.0.0
expect "svn" "$(d SvnNumber)" 1645
expect "onvif adaptive ip" "$(d OnvifAdaptiveIp)" -1
expect "http port" "$(d HttpPort)" 0
expect "rtsp port" "$(d RtspPort)" 0
expect "product" "$(d ProductName)" ""
expect_missing "no hardware" "$reply" 0/body/Data/Hardware
expect_missing "no uuid" "$reply" 0/body/Data/UUID
pass "defaults without files, factory data or core service"

# The 10-second rule, counted at the core service.
core_reset
sleep 10  # past the last reload
before=$(core_count /Core/Version)
client '{"Header":{"Uri":"/Update/Discovery","Method":"get"}}' >/dev/null
sleep 3
client '{"Header":{"Uri":"/Update/Discovery","Method":"get"}}' >/dev/null
expect "one reload in 3 s" "$(( $(core_count /Core/Version) - before ))" 1
sleep 9
client '{"Header":{"Uri":"/Update/Discovery","Method":"get"}}' >/dev/null
expect "second reload after 12 s" "$(( $(core_count /Core/Version) - before ))" 2
pass "the record is reloaded at most once in 10 seconds"

# Without the wireless interface.
# The agent looks at its interfaces once a second and makes its sockets anew
# when one loses its last address; a datagram queued on the old ones then is
# gone, as on the camera, so the probe is asked until the change is seen.
cam ip link set wlan0 down
cam ip addr flush dev wlan0
wifi_gone() {
  reply=$(probe --iface lan0 --timeout 1 255.255.255.255 '{"Header":{"Uri":"/Update/Discovery","Method":"get"}}') &&
    jpath 0/body/Data/Ipv4 <<<"$reply" >/dev/null && ! jpath 0/body/Data/Wifi <<<"$reply" >/dev/null
}
wait_until 10 wifi_gone || fail "no reply without Wifi after wlan0 lost its address: ${reply:-none}"
expect "wired still there" "$(jpath 0/body/Data/Ipv4 <<<"$reply")" "$CAM_IP"
pass "no Wifi member without a wireless address"

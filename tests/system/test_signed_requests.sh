#!/usr/bin/env bash
# devsim: agent
# timeout: 600
# Signed requests: with AdminKeys in its factory data the camera refuses
# every change that is unsigned, signed by a key it does not list, with a
# used or expired nonce, with a body changed after signing, or for another
# camera, and the change does not happen; the same changes signed go
# through, and tidectl signs with --key, for assign-ips and upgrade too.
. "$(dirname "$0")/agent_lib.sh"
. "$(dirname "$0")/lib/upgrade.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"; silent_ftp_stop' EXIT
agent_wait

"$TIDECTL" keygen -o "$work/admin" >/dev/null
"$TIDECTL" keygen -o "$work/spare" >/dev/null
"$TIDECTL" keygen -o "$work/stranger" >/dev/null

step "without admin keys: no signature asked for, none advertised"
d=$(client --uri /Update/Discovery)
expect_missing "discovery" "$d" 0/body/Data/RequestAuth
expect "unsigned change" "$(client --uri /Update/SetOnvifDiscovery --method put \
  --data "{\"SerialNumber\":\"$CAM_SERIAL\",\"OnvifDiscoveryStatus\":1}" | jpath 0/body/Header/Code)" 0
pass "open camera"

# A second admin key, as while one is rotated out.
echo "AdminKeys=$(cat "$work/spare.pub"),$(cat "$work/admin.pub")" >> "$SIM/factory.ini"
probe_signed() { # MODE [OPTION...] ENVELOPE...
  pc python3 "$REPO/tests/system/lib/signed_probe.py" "$1" --tidectl "$TIDECTL" --keys "$work" \
    --serial "$CAM_SERIAL" "${@:2}"
}
code() { jpath Header/Code; }
# One request at a time, for the upgrade's steps: sign ENVELOPE NONCE
# with the admin key as tidectl signs it, send ENVELOPE for its body.
sign() { "$TIDECTL" request --print --sign "$CAM_SERIAL" --nonce "$2" --key "$work/admin.key" "$1"; }
send() { client --timeout 30 "$@" | jpath 0/body; }
nonce() { client --uri /Update/Discovery | jpath 0/body/Data/Nonce; }
refused() { # NAME REPLY REASON
  expect "$1 code" "$(code <<<"$2")" 401
  expect "$1 reason" "$(jpath Header/Describe <<<"$2")" "$3"
}

# The changes, each with what shows that it happened.
cam iptables -N probe && cam iptables -A probe -j ACCEPT
onvif_off() { cam test -e /usr/etc/OnvifDiscovery_No_Response && echo yes || echo no; }
state() {
  echo "onvif=$(onvif_off) mac=$(core_count /Network/Functions/ModifyMac) sn=$(core_count /Core/CustomerSN)" \
    "rules=$(cam iptables -S probe | grep -c '^-A')" \
    "stopped=$(client --uri /Update/Capabilities | jpath 0/body/Data/ServicesStopped)"
}
envelope() { # URI METHOD DATA
  printf '{"Header":{"Uri":"%s","Method":"%s"},"Data":%s}' "$1" "$2" "$3"
}
onvif=$(envelope /Update/SetOnvifDiscovery put "{\"SerialNumber\":\"$CAM_SERIAL\",\"OnvifDiscoveryStatus\":0}")
setmac=$(envelope /Update/SetMac put "{\"SerialNumber\":\"$CAM_SERIAL\",\"EthName\":\"eth0\",\"MacAddr\":\"00:1a:2b:3c:4d:5f\"}")
customer=$(envelope /Update/SetCustomerSN put "{\"SerialNumber\":\"$CAM_SERIAL\",\"CustomerSN\":\"CUST-42\"}")
netconfig=$(envelope /Update/NetConfig put "{\"Mac\":\"$CAM_MAC\",\"Ipv4\":\"$CAM_IP\",\"Netmask\":\"255.255.255.0\"}")
clear=$(envelope /Update/ClearIpTable post "{\"SerialNumber\":\"$CAM_SERIAL\"}")
start=$(envelope /Update/Start post "{\"TransMode\":8,\"FtpServer\":\"$PC_IP\",\"FtpPort\":2121,\"FilePath\":\"fw.bin\",\"FileSize\":1000,\"Md5sum\":\"0123456789abcdef0123456789abcdef\",\"RebootTime\":6}")
changes=("$onvif" "$setmac" "$customer" "$netconfig" "$clear" "$(envelope /Update/Restore post '{}')"
  "$(envelope /Update/PrepareUpdate put '{}')" "$start" "$(envelope /Update/Updating/1 delete '{}')")
before=$(state)

step "every change refused: unsigned, foreign key, body changed, another camera's"
probe_signed refusals "${changes[@]}" || fail "refusals"
expect "nothing changed" "$(state)" "$before"
pass "refused"

step "expired nonces: every change signed with one is refused"
# The simulated camera's nonces live 2 s instead of 30 from here on.
echo 2000 > "$SIM/nonce_life_ms"
probe_signed expired --life-ms 2000 "${changes[@]}" || fail "expired"
rm -f "$SIM/nonce_life_ms"
expect "nothing changed after expired nonces" "$(state)" "$before"
pass "expired"

step "the same changes signed go through, each nonce once"
replies=$(probe_signed signed --replay "$onvif")
expect "onvif signed" "$(head -n1 <<<"$replies" | code)" 0
expect "onvif flag" "$(onvif_off)" yes
# A used nonce's slot is the first a new nonce takes: the replay may find
# it forgotten instead of used.
expect "replayed onvif code" "$(tail -n1 <<<"$replies" | code)" 401
expect_match "$(tail -n1 <<<"$replies" | jpath Header/Describe)" "^(nonce already used|unknown nonce)$" "replayed onvif"
expect "signed by the spare key" "$(probe_signed signed --key spare "$setmac" | code)" 0
expect "setmac asked" "$(core_count /Network/Functions/ModifyMac)" 1
expect "customer sn" "$(probe_signed signed "$customer" | code)" 0
# NetConfig names the interface it came in on: over UDP, and over HTTP.
r=$(probe_signed signed --udp-http "$netconfig")
expect "netconfig status" "$(jpath status <<<"$r")" 200
expect "netconfig address" "$(jpath body/Ipv4 <<<"$r")" "$CAM_IP"
expect "clear packet filter" "$(probe_signed signed "$clear" | code)" 0
expect "filter cleared" "$(cam iptables -S probe | grep -c '^-A')" 0
pass "identity and network"

step "tidectl: discover shows it, a change without the key says what to do, with --key it goes through"
expect_match "$(tidectl discover --iface lan0)" "required" "discover's SIGNED column"
rc=0; out=$(tidectl customer-sn "$CAM_SERIAL" CUST-43 --iface lan0 2>&1) || rc=$?
expect "status without key" "$rc" 2
expect_match "$out" "requires signed requests.*--key" "advice"
out=$(tidectl customer-sn "$CAM_SERIAL" CUST-43 --iface lan0 --key "$work/admin.key" 2>&1) || fail "signed customer-sn: $out"
rc=0; out=$(tidectl customer-sn "$CAM_SERIAL" CUST-44 --iface lan0 --key "$work/stranger.key" 2>&1) || rc=$?
expect "status with a foreign key" "$rc" 1
expect_match "$out" "unknown key; check that --key names a key" "advice for a foreign key"
tidectl assign-ips "$CAM_IP" --netmask 255.255.255.0 --iface lan0 --key "$work/admin.key" > "$work/assign" ||
  fail "assign-ips: $(cat "$work/assign")"
expect_match "$(cat "$work/assign")" "done" "assign-ips with the key"
pass "tidectl"

step "a fleet upgrade with the key"
"$DEVSIM" image app "$work/app.img" --version 2.5.0 --svn 2400
"$TIDECTL" pack rpuf - -o "$work/fw.rpuf" <<EOF
board 0xA31C
part 6400K $work/app.img erase=256K
EOF
tidectl upgrade --all "$work/fw.rpuf" --iface lan0 --reboot-wait 6 --key "$work/admin.key" > "$work/out" 2>&1 ||
  fail "fleet upgrade: $(cat "$work/out")"
expect "version after" "$(tidectl discover --json --iface lan0 | jpath 0/Version)" 2.5.0
agent_wait
pass "fleet upgrade"

step "an upgrade's requests signed: prepare, start, cancel; the reply of each brings the next nonce"
silent_ftp_start
r=$(send "$(sign '{"Header":{"Uri":"/Update/PrepareUpdate","Method":"put"},"Data":{}}' "$(nonce)")")
expect "prepare" "$(jpath Header/Code <<<"$r")" 0
next=$(jpath Data/Nonce <<<"$r")
r=$(send "$(sign "$start" "$next")")
expect "start" "$(jpath Header/Code <<<"$r")" 0
job=$(jpath Data/Uri <<<"$r")
next=$(jpath Data/Nonce <<<"$r")
wait_until 20 cam pidof ftpget >/dev/null || fail "ftpget never started"
refused "unsigned cancel" "$(send "$(envelope "$job" delete '{}')")" "signed request required"
expect "job status read unsigned" "$(client --uri "$job" | jpath 0/body/Header/Code)" 0
expect "signed cancel" "$(send "$(sign "$(envelope "$job" delete '{}')" "$next")" | jpath Header/Code)" -103
wait_job 10 "$job" '.Status == -2'
pass "upgrade requests"


# The request servers as a PC sees them, with an echo handler behind
# them: TCP (HTTP and framed), UDP (HTTP and framed, unicast and
# broadcast, fragments both ways), the receiving interface reaching the
# handler, addresses that change, and a framed length that must be
# refused.
# devsim: no-agent
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/lib/echo_agent.sh"
echo_agent_start
WLAN_IP=203.0.113.10
ECHO='{"Header":{"Uri":"/Update/Echo","Method":"GET"},"Data":{"A":1}}'
probe() { pc python3 "$PROBE" "$@"; }

step "HTTP over TCP with curl"
out=$(pc curl -s --max-time 5 -X PUT -d '{"A":1}' "http://$CAM_IP:10008/Update/Echo")
expect_eq "$(jq -c '[.A, .Ifname, .Uri]' <<<"$out")" '[1,"","/Update/Echo"]' "HTTP body over TCP"
code=$(pc curl -s -o /dev/null -w '%{http_code}' --max-time 5 -X PUT -d '{"Mode":"fail"}' \
  "http://$CAM_IP:10008/Update/Echo")
expect_eq "$code" 400 "status of a failed handler"

step "framed JSON over TCP: the header comes back with the reply"
out=$(client --seq 77 "$ECHO")
expect_eq "$(jq -c '.[0] | [.body.Data.A, .head.seq, .head.ext, .head.reply]' <<<"$out")" \
  '[1,77,0,false]' "framed reply over TCP"

step "HTTP datagram: the receiving interface reaches the handler"
out=$(client --udp --http --count 1 --uri /Update/Discovery)
expect_eq "$(jq -c '.[0] | [.status, .body.Ifname, .from]' <<<"$out")" "[200,\"eth0\",\"$CAM_IP:10008\"]" \
  "HTTP datagram on eth0"

step "framed datagram to wlan0's address"
out=$(client --udp --host "$WLAN_IP" --count 1 "$ECHO")
expect_eq "$(jq -c '.[0] | [.body.Data.Ifname, .head.reply]' <<<"$out")" '["wlan0",true]' \
  "framed datagram on wlan0"

step "broadcast requests: one answer per LAN, from its own interface"
for pair in lan0:eth0 wifi0:wlan0; do
  for framing in "" --http; do
    out=$(client --udp --timeout 2 --out-iface "${pair%%:*}" --host 255.255.255.255 $framing "$ECHO")
    ifname=$(jq -r '.[0].body.Ifname // .[0].body.Data.Ifname' <<<"$out")
    expect_eq "$(jq length <<<"$out") $ifname" "1 ${pair#*:}" "broadcast on ${pair%%:*} $framing"
  done
done

step "a reply that asks for broadcast goes to 255.255.255.255 on the receiving LAN"
for framing in "" --http; do
  out=$(client --udp --timeout 2 --out-iface wifi0 --host "$WLAN_IP" $framing \
    '{"Header":{"Uri":"/Update/Echo","Method":"PUT"},"Data":{"SendType":"Broadcast"}}')
  expect_eq "$(jq -c '.[0] | [.to, .iface, .from]' <<<"$out")" \
    "[\"255.255.255.255\",\"wifi0\",\"$WLAN_IP:10008\"]" "broadcast reply $framing"
done

step "a long framed reply arrives in fragments"
out=$(client --udp --count 1 '{"Header":{"Uri":"/Update/Echo","Method":"GET"},"Data":{"Size":5000}}')
expect_eq "$(jq -c '.[0] | [.fragments, (.body.Data.Pad | length), .head.reply]' <<<"$out")" \
  '[4,5000,true]' "fragmented reply"

step "a long request in fragments is put together and answered"
big=$(python3 -c 'import json; print(json.dumps({"Header":{"Uri":"/Update/Echo","Method":"GET"},"Data":{"Note":"n"*3000}}))')
out=$(client --udp --fragment 1000 --count 1 "$big")
expect_eq "$(jq -r '.[0].body.Data.Note | length' <<<"$out")" 3000 "reassembled request"

step "an address added to wlan0 is served"
answers_on() { # ADDR: over UDP and over TCP, from the handler behind wlan0
  client --udp --host "$1" --timeout 0.5 --count 1 "$ECHO" 2>/dev/null |
    jq -e '.[0].body.Data.Ifname == "wlan0"' >/dev/null &&
    client --host "$1" --timeout 0.5 "$ECHO" 2>/dev/null | jq -e '.[0].body.Data.A == 1' >/dev/null
}
cam ip addr add 203.0.113.20/24 dev wlan0
start=$SECONDS
wait_until 5 answers_on 203.0.113.20 || fail "no answer on the added address"
echo "second address answered after $((SECONDS - start))s"
# wlan0 loses every address, then gets a new one: its sockets are made anew.
cam ip addr flush dev wlan0
cam ip addr add 203.0.113.30/24 dev wlan0
start=$SECONDS
wait_until 5 answers_on 203.0.113.30 || fail "no answer on wlan0's new address"
echo "new wlan0 address answered after $((SECONDS - start))s"

step "a framed length of 0x7fffffff is refused at once, without allocation"
rss_before=$(echo_agent_status VmRSS)
out=$(probe hugeframe --host "$CAM_IP" --timeout 5)
rss_after=$(echo_agent_status VmRSS)
echo "$out; VmRSS ${rss_before} kB -> ${rss_after} kB"
expect_eq "$(jq -c '[.closed, .seconds < 2]' <<<"$out")" '[true,true]' "connection closed at once"
[ $((rss_after - rss_before)) -lt 1024 ] || fail "memory grew by $((rss_after - rss_before)) kB"
out=$(client "$ECHO")
expect_eq "$(jq -r '.[0].body.Data.A' <<<"$out")" 1 "served afterwards"

echo_agent_stop

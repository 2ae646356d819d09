#!/usr/bin/env bash
# tidectl request speaks both framings over UDP and TCP: fragmented replies are
# put back together, requests can be sent in fragments, HTTP goes out as
# one datagram or over a connection.
. "$(dirname "$0")/lib.sh"

cam_put "$REPO/tests/system/lib/responder.py" /tmp/responder.py 755
cam sh -c 'setsid -f /tmp/responder.py 10008 </dev/null >/tmp/responder.log 2>&1'
wait_until 20 cam sh -c 'grep -q ":2718 " /proc/net/udp' || fail "responder did not start"

step "a reply in three fragments is put together"
out=$(client --udp --timeout 10 --count 1 '{"Header":{"Uri":"/Update/Discovery","Method":"GET"},"Data":{"Pad":3000}}')
expect_eq "$(jq -r '.[0].fragments' <<<"$out")" 3 "fragments"
expect_eq "$(jq -r '.[0].body.Data.Pad | length' <<<"$out")" 3000 "reassembled data"
expect_eq "$(jq -r '.[0].head.reply' <<<"$out")" true "reply flag"

step "a request sent in fragments"
big=$(python3 -c 'import json; print(json.dumps({"Header":{"Uri":"/Update/Discovery","Method":"GET"},"Data":{"Note":"n"*2500}}))')
out=$(client --udp --fragment 1000 --timeout 10 --count 1 "$big")
expect_eq "$(jq -r '.[0].body.Data.Echo.Data.Note | length' <<<"$out")" 2500 "request reassembled by the responder"

step "HTTP in one datagram"
out=$(client --udp --http --timeout 10 --count 1 --uri /Update/Discovery)
expect_eq "$(jq -r '.[0].status' <<<"$out")" 200 "HTTP status"
expect_eq "$(jq -r '.[0].body.Data.RequestLine' <<<"$out")" "GET /Update/Discovery HTTP/1.1" "request line"

step "HTTP over TCP"
cam sh -c 'setsid -f python3 -c "
import http.server, json
class H(http.server.BaseHTTPRequestHandler):
    def do_PUT(self):
        body = self.rfile.read(int(self.headers[\"Content-Length\"]))
        out = json.dumps({\"Header\": {\"Code\": 0}, \"Data\": {\"Got\": json.loads(body), \"Permanent\": self.headers[\"Permanent\"]}}).encode()
        self.send_response(200); self.send_header(\"Content-Length\", str(len(out))); self.end_headers(); self.wfile.write(out)
http.server.HTTPServer((\"0.0.0.0\", 10008), H).serve_forever()
" </dev/null >/dev/null 2>&1'
wait_until 20 cam sh -c 'grep -q ":2718 00000000:0000 0A" /proc/net/tcp' || fail "HTTP server did not start"
out=$(client --http --timeout 10 '{"Header":{"Uri":"/Update/NetConfig","Method":"PUT","Permanent":"1"},"Data":{"Ipv4":"198.51.100.20"}}')
expect_eq "$(jq -r '.[0].status' <<<"$out")" 200 "HTTP status over TCP"
expect_eq "$(jq -r '.[0].body.Data.Got.Ipv4 + " " + .[0].body.Data.Permanent' <<<"$out")" "198.51.100.20 1" "body and header member"

step "no reply: exit status 1"
rc=0; client --udp --host 192.0.2.99 --timeout 0.5 --uri /Update >/dev/null || rc=$?
expect_eq "$rc" 1 "exit status without a reply"

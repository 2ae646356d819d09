#!/usr/bin/env bash
# The core-service stand-in on 127.0.0.1:10009 inside the camera answers
# framed requests as configured (answers, codes, extension bytes, pieces,
# silence) and records what it was asked.
. "$(dirname "$0")/lib.sh"

cam_put "$TIDECTL" /tmp/tidectl 755
core() { cam /tmp/tidectl request --host 127.0.0.1 --port 10009 "$@"; }
config() { cam sh -c 'cat > /sim/core/config.json'; }

step "default answer to the version request, recorded"
out=$(core '{"Header":{"Uri":"/Core/Version","Method":"get"}}')
expect_eq "$(jq -r '.[0].body.Header.Code' <<<"$out")" 200 "version code"
expect_eq "$(jq -r '.[0].body.Data.SerialNumber' <<<"$out")" A31C24120042 "version serial number"
expect_eq "$(jq -r '.[0].head.magic' <<<"$out")" $((0x73766E6F)) "reply magic"
rec=$(tail -n1 "$SIM/core/requests.jsonl")
expect_eq "$(jq -r '.uri + " " + .method' <<<"$rec")" "/Core/Version get" "recorded request"
expect_eq "$(jq -r '.zero_terminated' <<<"$rec")" true "payload ends in a zero byte"

step "configured code, extension bytes and a reply in pieces"
config <<<'{"routes":{"/Network/NetAttr/Eth/0":{"code":500,"ext":4,"chunk":5}}}'
out=$(core '{"Header":{"Uri":"/Network/NetAttr/Eth/0","Method":"put"},"Data":{"EthName":"eth0","IpAddrV4":"198.51.100.20"}}')
expect_eq "$(jq -r '.[0].body.Header.Code' <<<"$out")" 500 "configured code"
expect_eq "$(jq -r '.[0].head.ext' <<<"$out")" 4 "extension length"
expect_eq "$(tail -n1 "$SIM/core/requests.jsonl" | jq -r '.request.Data.IpAddrV4')" 198.51.100.20 "recorded data"

step "silence and closing without a reply"
config <<<'{"routes":{"/Core/CustomerSN":{"action":"silent"},"/Network/Functions/ModifyMac":{"action":"close"}}}'
rc=0; core --timeout 1 '{"Header":{"Uri":"/Core/CustomerSN","Method":"put"}}' >/dev/null || rc=$?
expect_eq "$rc" 1 "no reply from a silent service"
# A time-out far longer than any start-up delay, so that a client left
# waiting on the closed connection is told apart even on a busy machine.
start=$SECONDS
rc=0; core --timeout 30 '{"Header":{"Uri":"/Network/Functions/ModifyMac","Method":"put"}}' >/dev/null || rc=$?
expect_eq "$rc" 1 "no reply from a closing service"
[ $((SECONDS - start)) -lt 20 ] || fail "closing without a reply took the whole time-out"

step "a broken header is refused and recorded"
cam python3 -c '
import socket, struct
s = socket.create_connection(("127.0.0.1", 10009))
s.sendall(struct.pack("<IiBBHI", 0x11223344, 10, 0, 0, 0, 0) + b"x" * 10)
assert s.recv(100) == b""'
expect_eq "$(tail -n1 "$SIM/core/requests.jsonl" | jq -r .error)" "bad header" "recorded error"

step "reachable on the loopback address only"
rc=0; client --host "$CAM_IP" --port 10009 --timeout 1 '{"Header":{"Uri":"/Core/Version"}}' >/dev/null 2>&1 || rc=$?
expect_eq "$rc" 3 "the core service seen from the PC"

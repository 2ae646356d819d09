#!/usr/bin/env bash
# devsim: agent
# The upgrade's progress on the camera's web port, polled from the PC side
# with curl and a raw socket: the web server answers until the upgrade
# task stops it, then the agent's endpoint answers every request naming
# "GetProgress" or "frmUpgradeProgress" with its fixed reply, byte for
# byte, and closes anything else unanswered. A failed install reports -1;
# a later upgrade in the same process is followed to 100. A client that
# connects and sends nothing does not hold up the next poll.
. "$(dirname "$0")/agent_lib.sh"
. "$(dirname "$0")/lib/upgrade.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
url=http://$CAM_IP

# The endpoint's whole reply for a figure.
reply_for() { # RESULT PROGRESS
  local body="{\"Result\":$1,\"Data\":{\"Progress\":$2}}"
  printf 'HTTP/1.1 200\r\nServer: nginx\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\nCache-Control: no-cache\r\nPragma: no-cache\r\nExpires: -1\r\nStrict-Transport-Security: max-age=31536000\r\nX-Frame-Options: SAMEORIGIN\r\nX-Content-Type-Options: nosniff\r\nX-XSS-Protection: 1; mode=block\r\n\r\n%x\r\n%s\r\n0\r\n\r\n' "${#body}" "$body"
}
# Everything the camera sends back for REQUEST on a raw connection, as it came.
raw_get() { # REQUEST
  pc python3 - "$CAM_IP" "$1" <<'PY'
import socket, sys
with socket.create_connection((sys.argv[1], 80), timeout=5) as s:
    s.sendall(sys.argv[2].encode())
    data = b""
    while chunk := s.recv(4096):
        data += chunk
sys.stdout.buffer.write(data)
PY
}
hex() { od -An -tx1 -v | tr -d ' \n'; }
raw_reply() { raw_get "$1" | hex; } # REQUEST
poll() { pc curl -sS --max-time 3 "$url/GetProgress"; }

agent_wait
step "the web server holds the port before any upgrade"
# The HTTP status of a poll, 000 without an answer.
poll_status() { pc curl -s -o /dev/null -w '%{http_code}' --max-time 1 "$url/GetProgress" || true; }
poll_status_is() { [ "$(poll_status)" = "$1" ]; }
wait_until 30 poll_status_is 404 || fail "the web server does not answer a poll with 404: $(poll_status)"

step "a file the installer refuses: the endpoint takes the port and reports -1"
cam sh -c 'head -c 100000 /dev/urandom > /update/junk.bin'
md5=$(cam md5sum /update/junk.bin | cut -d' ' -f1)
uri=$(start_job "{\"TransMode\":128,\"FilePath\":\"/update/junk.bin\",\"Md5sum\":\"$md5\"}")
wait_job 30 "$uri" '.Status == -1'
wait_until 10 poll_status_is 200 || fail "the endpoint never answered on port 80"
expect_eq "$(raw_reply $'GET /GetProgress HTTP/1.1\r\nHost: camera\r\n\r\n')" "$(reply_for 0 -1 | hex)" "raw reply after the failure"
expect_eq "$(poll)" '{"Result":0,"Data":{"Progress":-1}}' "curl's decoded body"
expect_eq "$(raw_reply $'POST /goform/frmUpgradeProgress HTTP/1.1\r\nContent-Length: 0\r\n\r\n')" \
  "$(reply_for 0 -1 | hex)" "the other progress name, by POST"
expect_eq "$(raw_reply $'GET /index.html HTTP/1.1\r\n\r\n')" "" "another page gets no reply"
status=0
pc curl -sS --max-time 3 -o /dev/null "$url/index.html" 2>/dev/null || status=$?
expect_eq "$status" 52 "curl sees an empty reply for another page"

step "a silent client does not hold up the next poll"
pc python3 - "$CAM_IP" <<'PY' &
import socket, sys, time
s = socket.create_connection((sys.argv[1], 80), timeout=10)
time.sleep(2)
PY
silent=$!
sleep 0.3
expect_eq "$(poll)" '{"Result":0,"Data":{"Progress":-1}}' "poll behind a silent client"
wait "$silent" || true
agent_log | grep -q "no request within" || fail "the silent connection was not closed by the endpoint"

step "a package file installed while curl polls: the figures rise to 100"
make_watchable_package "$work/fw.bupf" "$work/config.img"
cam_put "$work/fw.bupf" /update/fw.bupf
md5=$(md5sum < "$work/fw.bupf" | cut -d' ' -f1)
uri=$(start_job "{\"TransMode\":128,\"FilePath\":\"/update/fw.bupf\",\"Md5sum\":\"$md5\",\"RebootTime\":20}")
figures=() last=
deadline=$((SECONDS + 120))
while :; do
  raw_get $'GET /cgi-bin/GetProgress?_=1 HTTP/1.1\r\n\r\n' > "$work/reply"
  figure=$(grep -ao '"Progress":-\?[0-9]*}}' "$work/reply" | tr -dc '0-9-')
  [ -n "$figure" ] || fail "no figure in the reply: $(cat -v "$work/reply")"
  expect_eq "$(hex < "$work/reply")" "$(reply_for 0 "$figure" | hex)" "reply for $figure"
  [ "$last" = "$figure" ] || figures+=("$figure")
  last=$figure
  [ "$figure" = 100 ] && break
  [ $SECONDS -lt $deadline ] || fail "never reached 100: ${figures[*]}"
  sleep 0.2
done
echo "figures seen: ${figures[*]}"
# The figures of the new job, once it has left the failed one's -1 behind.
prev=-1
for f in "${figures[@]}"; do
  [ "$f" = -1 ] && [ "$prev" = -1 ] && continue
  [ "$f" -ge "$prev" ] || fail "the figure fell from $prev to $f: ${figures[*]}"
  prev=$f
done
printf '%s\n' "${figures[@]}" | grep -qxE '[1-9][0-9]?' || fail "no figure between 0 and 100: ${figures[*]}"
wait_job 10 "$uri" '.Partial == 7 and .Status == 0'
cmp -n "$(stat -c %s "$work/config.img")" "$work/config.img" "$("$DEVSIM" path flash)/mtd4.img" || fail "config partition"

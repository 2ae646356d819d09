#!/usr/bin/env bash
# devsim: agent --no-autoboot
# The agent under floods, in the simulated camera: 200 silent and 300
# busy TCP connections; datagrams of garbage with malformed and oversized
# TCP requests; 100 000 small requests (framed, HTTP, UDP) in two halves;
# and, during an upgrade, a silent client on the progress endpoint.
# Discovery must answer all the while, every small request must be
# answered, the descriptors and threads must come back to where they
# were, memory must not grow from the first half of the requests to the
# second, and polls of the progress endpoint must be answered. Figures
# are printed (no timing is checked); scripts/bench reports them.
#
# The agent is FLOOD_AGENT, or else the first build without sanitizers
# (build/{release,debug,clang}), whose memory is the C library's alone.
# A sanitizer build (e.g. the tsan preset's) runs the same load; its
# memory is not judged, and any report it prints fails the test. With
# FLOOD_REPORT set, the figures also go to that file, one key=value each.
# timeout: 600
. "$(dirname "$0")/agent_lib.sh"
PROBE=$REPO/tests/system/lib/transport_probe.py
readonly REQUESTS_HALF=50000 FLOOD_SECONDS=8 GARBAGE_SECONDS=8 PROGRESS_SECONDS=5
# A connection takes a descriptor and a thread: 32 open, 8 more closing.
readonly CONN_ROOM=40 RSS_ROOM_KB=1024

agent=${FLOOD_AGENT:-}
for b in release debug clang; do
  [ -z "$agent" ] || break
  [ -x "$REPO/build/$b/src/app/tideUpdate-sim" ] && agent=$REPO/build/$b/src/app/tideUpdate-sim
done
[ -n "$agent" ] || { echo "no agent build without sanitizers"; exit 77; }
sanitized=0
if nm "$agent" 2>/dev/null | grep -q -E ' [TtWwU] __(tsan|asan)_init$'; then sanitized=1; fi
DEVSIM_AGENT=$agent devsim agent start
agent_wait
pid=$(cam cat /sim/agent.pid)
status() { cam awk -v f="$1:" '$1 == f {print $2}' "/proc/$pid/status"; }
fds() { cam sh -c "ls /proc/$pid/fd | wc -l"; }
sample() { echo "$(status VmRSS) $(fds) $(status Threads)"; }
report=()
figure() { echo "$1: $2"; report+=("$1=$2"); }
settled() { [ "$(fds)" -le "$1" ] && [ "$(status Threads)" -le "$2" ]; }

client --uri /Update/Discovery >/dev/null
client --udp --count 1 '{"Header":{"Uri":"/Update/TransMode","Method":"GET"}}' >/dev/null
read -r _ idle_fds idle_threads <<<"$(sample)"
figure "idle (rss kB, fds, threads)" "$(sample)"

step "200 silent and 300 busy connections for $FLOOD_SECONDS s"
peaks=$(mktemp)
trap 'rm -f "$peaks"' EXIT
(end=$((SECONDS + FLOOD_SECONDS + 3)); while [ $SECONDS -lt $end ]; do sample >>"$peaks"; sleep 0.3; done) &
out=$(pc python3 "$PROBE" flood --host "$CAM_IP" --silent 200 --busy 300 --seconds "$FLOOD_SECONDS" \
  --uri /Update/TransMode)
wait
echo "flood: $out"
max_fds=$(cut -d' ' -f2 "$peaks" | sort -n | tail -1)
max_threads=$(cut -d' ' -f3 "$peaks" | sort -n | tail -1)
figure "connections busy requests served" "$(jq '.tcp_ok' <<<"$out")"
figure "connections discovery answered" "$(jq -r '"\(.udp_answered)/\(.udp_sent)"' <<<"$out")"
figure "connections discovery p99 ms" "$(jq '.discovery_p99_ms' <<<"$out")"
figure "connections most (fds, threads)" "$max_fds $max_threads"
expect_eq "$(jq '.udp_sent == .udp_answered' <<<"$out")" true "discovery answered during the flood"
expect_eq "$(jq '.silent_open' <<<"$out")" 200 "silent connections made"
[ "$(jq '.tcp_ok' <<<"$out")" -gt 0 ] || fail "no busy request was served"
[ "$max_fds" -le $((idle_fds + CONN_ROOM)) ] || fail "descriptors reached $max_fds"
[ "$max_threads" -le $((idle_threads + CONN_ROOM)) ] || fail "threads reached $max_threads"

step "garbage datagrams and malformed TCP requests for $GARBAGE_SECONDS s"
out=$(pc python3 "$PROBE" garbage --host "$CAM_IP" --seconds "$GARBAGE_SECONDS")
echo "garbage: $out"
figure "garbage datagrams sent" "$(jq '.datagrams' <<<"$out")"
figure "garbage tcp requests sent" "$(jq '[.tcp[] | .answered + .closed + .open] | add' <<<"$out")"
figure "garbage discovery p99 ms" "$(jq '.discovery_p99_ms' <<<"$out")"
figure "garbage discovery answered" "$(jq -r '"\(.discovery_sent - .discovery_lost)/\(.discovery_sent)"' <<<"$out")"
# Datagrams of 64 KiB fill a socket's receive buffer two at a time, and
# the kernel drops what arrives meanwhile, discovery included: the tools
# ask more than once. Most must still be answered.
jq -e '.discovery_sent > 20 and .discovery_lost * 10 <= .discovery_sent' <<<"$out" >/dev/null ||
  fail "discovery stopped answering among the garbage"
# Nothing malformed is served as if it were a request it is not: a
# framed request that is not whole JSON gets no reply at all.
expect_eq "$(jq '[.tcp | to_entries[] | select(.key | startswith("frame_")) | .value.answered] | add' <<<"$out")" 0 \
  "replies to malformed frames"

# Requests in two halves, sampled once the connections of each are gone.
half() {
  wait_until 20 settled "$idle_fds" "$idle_threads" || fail "still $(sample) (rss, fds, threads) after the load"
  sample
}
step "$((2 * REQUESTS_HALF)) small requests"
start=$(half)
out1=$(pc python3 "$PROBE" requests --host "$CAM_IP" --count "$REQUESTS_HALF")
middle=$(half)
out2=$(pc python3 "$PROBE" requests --host "$CAM_IP" --count "$REQUESTS_HALF")
end=$(half)
echo "first half: $out1"
echo "second half: $out2"
figure "requests start (rss kB, fds, threads)" "$start"
figure "requests middle (rss kB, fds, threads)" "$middle"
figure "requests end (rss kB, fds, threads)" "$end"
figure "requests per second" "$(jq -s 'map(.per_second) | add / length | round' <<<"$out1 $out2")"
figure "requests discovery p99 ms" "$(jq -s 'map(.discovery_p99_ms) | max' <<<"$out1 $out2")"
expect_eq "$(jq -s 'map(.answered) | add' <<<"$out1 $out2")" $((2 * REQUESTS_HALF)) "requests answered"
expect_eq "$(jq -s 'map(.discovery_lost) | add' <<<"$out1 $out2")" 0 "discovery lost during the requests"
read -r start_rss start_fds start_threads <<<"$start"
read -r middle_rss _ _ <<<"$middle"
read -r end_rss end_fds end_threads <<<"$end"
expect_eq "$end_fds $end_threads" "$start_fds $start_threads" "descriptors and threads after the requests"
if [ "$sanitized" -eq 0 ]; then
  [ "$end_rss" -le $((middle_rss + RSS_ROOM_KB)) ] ||
    fail "memory grew from $middle_rss kB to $end_rss kB over the second half"
fi

step "a silent client on the progress endpoint during an upgrade"
# The chip holds the installer at its first erase, so the job stays in
# stage 5 with the endpoint up for as long as the test needs.
flash=$("$DEVSIM" path flash)
jq '. + {PowerCutAfter: 0, PowerCutHold: true}' "$flash/partitions.json" >"$flash/partitions.json.test"
mv "$flash/partitions.json.test" "$flash/partitions.json"
rpuf=$(mktemp)
head -c $((128 * 1024)) /dev/urandom >"$rpuf.data"
python3 "$REPO/tests/system/lib/upgrade_file.py" rpuf "$rpuf" --board 0xA31C --part "14592,128,$rpuf.data"
cam_put "$rpuf" /update/flood.rpuf
md5=$(md5sum <"$rpuf" | cut -d' ' -f1)
rm -f "$rpuf" "$rpuf.data"
body=$(client --uri /Update/Start --method post \
  --data "{\"TransMode\":128,\"FilePath\":\"/update/flood.rpuf\",\"Md5sum\":\"$md5\"}" | jq -c '.[0].body')
expect_eq "$(jq '.Header.Code' <<<"$body")" 0 "upgrade started"
# The web server answers on the port until the task has stopped it.
progress_up() { pc curl -s -m 2 "http://$CAM_IP/cgi-bin/GetProgress" | grep -q "\"Progress\""; }
wait_until 30 progress_up || fail "the progress endpoint never answered"
out=$(pc python3 "$PROBE" progress --host "$CAM_IP" --seconds "$PROGRESS_SECONDS")
echo "progress: $out"
figure "progress polls answered beside a silent client" "$(jq -r '"\(.polls_answered)/\(.polls_answered + .polls_lost)"' <<<"$out")"
figure "progress poll p99 ms" "$(jq '.poll_p99_ms' <<<"$out")"
expect_eq "$(jq '.polls_lost' <<<"$out")" 0 "progress polls lost"
[ "$(jq '.silent_connections' <<<"$out")" -gt 1 ] || fail "the silent client was never closed"

if agent_log | grep -E -q 'Sanitizer|runtime error'; then
  agent_log | grep -E -A20 'Sanitizer|runtime error' | head -60
  fail "sanitizer report from the agent"
fi
[ "$sanitized" -eq 0 ] || figure "sanitizer reports" 0
[ -z "${FLOOD_REPORT:-}" ] || printf '%s\n' "${report[@]}" >"$FLOOD_REPORT"

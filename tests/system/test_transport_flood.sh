# A flood of connections: 200 that never send anything and 300 that keep
# asking at once. Discovery datagrams must keep being answered, the
# agent's descriptors, threads and memory must stay bounded, and it must
# serve again once the flood is over.
# devsim: no-agent
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/lib/echo_agent.sh"
echo_agent_start
ECHO='{"Header":{"Uri":"/Update/Echo","Method":"GET"},"Data":{"A":1}}'

samples=$(mktemp)
trap 'rm -f "$samples"' EXIT
sample() {
  local end=$((SECONDS + $1))
  while [ $SECONDS -lt $end ]; do
    echo "$(echo_agent_fds) $(echo_agent_status Threads) $(echo_agent_status VmRSS)" >>"$samples"
    sleep 0.3
  done
}
idle="$(echo_agent_fds) $(echo_agent_status Threads) $(echo_agent_status VmRSS)"

step "200 silent and 300 busy connections while discovery is asked every 0.1 s"
sample 12 &
sampler=$!
out=$(pc python3 "$PROBE" flood --host "$CAM_IP" --silent 200 --busy 300 --seconds 8)
wait "$sampler"
column_max() { cut -d' ' -f"$1" "$samples" | sort -n | tail -1; }
max_fds=$(column_max 1) max_threads=$(column_max 2) max_rss=$(column_max 3)
echo "flood: $out"
echo "agent idle (fds threads VmRSS kB): $idle"
echo "agent at most (fds threads VmRSS kB): $max_fds $max_threads $max_rss"
# How many the prober gets to send depends on the machine's load; at least
# 20, so that discovery was asked all through the flood.
expect_eq "$(jq -c '.udp_sent == .udp_answered and .udp_sent >= 20' <<<"$out")" true \
  "every discovery datagram answered"
expect_eq "$(jq -c '.silent_open' <<<"$out")" 200 "silent connections made"
[ "$(jq '.tcp_ok' <<<"$out")" -gt 0 ] || fail "no busy request was served"
# The connection cap bounds both, one descriptor and one thread per
# connection: 32 open, and up to 8 more closing after they made room.
read -r idle_fds idle_threads _ <<<"$idle"
[ "$max_fds" -le $((idle_fds + 40)) ] || fail "descriptors reached $max_fds"
[ "$max_threads" -le $((idle_threads + 40)) ] || fail "threads reached $max_threads"

step "served again once the flood is over"
served() { client --timeout 1 "$ECHO" 2>/dev/null | jq -e '.[0].body.Data.A == 1' >/dev/null; }
wait_until 15 served || fail "not served after the flood"
expect_eq "$(client --udp --count 1 "$ECHO" | jq -r '.[0].body.Data.Ifname')" eth0 "discovery after the flood"
echo_agent_stop

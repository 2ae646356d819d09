#!/usr/bin/env bash
# devsim: no-agent
# Memory under hostile load: 40 clients, half over HTTP and half framed,
# send requests whose body is the largest array of zeros the limits allow,
# for 20 s, while discovery is asked every 0.1 s. The agent's memory must
# stay within 8 MB of idle and come back to within 1 MiB of it once the
# connections have closed; discovery must keep being answered (how quickly
# is a figure for scripts/bench, which the machine's load would decide
# here); every request must be answered (or refused with the transport's
# busy code), none lost.
#
# Memory is the C library's story, so the agent is a build without
# sanitizers (theirs keep freed memory on purpose): HOSTILE_AGENT, or the
# first of build/{release,debug,clang}. With HOSTILE_REPORT set, the
# figures go to that file as well.
. "$(dirname "$0")/agent_lib.sh"
PROBE=$REPO/tests/system/lib/transport_probe.py
readonly CLIENTS=40 SECONDS_OF_LOAD=20
readonly PEAK_ROOM_KB=$((8 * 1024)) AFTER_ROOM_KB=1024

agent=${HOSTILE_AGENT:-}
for b in release debug clang; do
  [ -z "$agent" ] || break
  [ -x "$REPO/build/$b/src/app/tideUpdate-sim" ] && agent=$REPO/build/$b/src/app/tideUpdate-sim
done
[ -n "$agent" ] || { echo "no agent build without sanitizers"; exit 77; }
DEVSIM_AGENT=$agent devsim agent start
agent_wait
pid=$(cam cat /sim/agent.pid)
status() { cam awk -v f="$1:" '$1 == f {print $2}' "/proc/$pid/status"; }
conns() { cam sh -c "ls /proc/$pid/fd | wc -l"; }

# Idle once everything a request touches has been made once.
client --uri /Update/Discovery >/dev/null
sleep 1
idle=$(status VmRSS) idle_fds=$(conns)
echo "idle: VmRSS $idle kB, $idle_fds descriptors"

step "$CLIENTS clients sending the largest array bodies for $SECONDS_OF_LOAD s"
out=$(pc python3 "$PROBE" hostile --host "$CAM_IP" --clients "$CLIENTS" \
  --seconds "$SECONDS_OF_LOAD" --timeout 1)
peak=$(status VmHWM)
echo "load: $out"
echo "peak: VmHWM $peak kB (idle + $((peak - idle)) kB)"
[ "$(jq '.answered' <<<"$out")" -gt "$CLIENTS" ] || fail "too few requests answered"
expect_eq "$(jq '.lost' <<<"$out")" 0 "requests lost"
expect_eq "$(jq '.discovery_lost' <<<"$out")" 0 "discovery datagrams lost"
p99=$(jq '.discovery_p99_ms' <<<"$out")
[ "$peak" -le $((idle + PEAK_ROOM_KB)) ] || fail "peak VmHWM $peak kB, idle $idle kB"

step "memory back once the connections have closed"
wait_until 15 sh -c "[ \$($DEVSIM cam sh -c 'ls /proc/$pid/fd | wc -l') -le $idle_fds ]" ||
  fail "connections still open: $(conns) descriptors"
back() { [ "$(status VmRSS)" -le $((idle + AFTER_ROOM_KB)) ]; }
wait_until 5 back || fail "VmRSS $(status VmRSS) kB after the load, idle $idle kB"
after=$(status VmRSS)
echo "after: VmRSS $after kB"
echo "hostile load: idle $idle kB, peak $peak kB, after $after kB, discovery p99 $p99 ms"
# The figures for scripts/bench.
if [ -n "${HOSTILE_REPORT:-}" ]; then
  echo "idle=$idle peak=$peak after=$after p99=$p99" >"$HOSTILE_REPORT"
fi
expect_eq "$(client --uri /Update/Discovery | jpath 0/body/Header/Code)" 0 "discovery after the load"

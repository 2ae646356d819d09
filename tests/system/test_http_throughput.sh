#!/usr/bin/env bash
# devsim: no-agent
# HTTP throughput against a peer: GET "/Update" with one request per
# connection on the camera's loopback, from wrk with 100 concurrent
# clients, and the same from Debian's nginx serving the same reply bytes
# as a static file, in the same namespace and the same run. Every request
# must be answered with 200 and nothing else; the figures (requests per
# second and p99 latency of both, and the agent's idle memory and thread
# count before the load) go to HTTP_REPORT when it is set, for
# scripts/bench.
#
# The agent is a build without sanitizers: HTTP_AGENT, or the first of
# build/{release,debug,clang}.
. "$(dirname "$0")/agent_lib.sh"
readonly CLIENTS=100 THREADS=2
readonly LOAD_SECONDS=${HTTP_LOAD_SECONDS:-5}
readonly PEER_PORT=18080 PEER_DIR=/tmp/http-peer

agent=${HTTP_AGENT:-}
for b in release debug clang; do
  [ -z "$agent" ] || break
  [ -x "$REPO/build/$b/src/app/tideUpdate-sim" ] && agent=$REPO/build/$b/src/app/tideUpdate-sim
done
[ -n "$agent" ] || { echo "no agent build without sanitizers"; exit 77; }
command -v wrk >/dev/null && [ -x /usr/sbin/nginx ] || { echo "wrk or nginx missing: run scripts/deps"; exit 77; }
DEVSIM_AGENT=$agent devsim agent start
agent_wait
pid=$(cam cat /sim/agent.pid)
status() { cam awk -v f="$1:" '$1 == f {print $2}' "/proc/$pid/status"; }

# Idle once a request has been answered; what a camera carries at rest.
reply=$(cam curl -s -H 'Connection: close' http://127.0.0.1:10008/Update)
[ -n "$reply" ] || fail "no reply to GET /Update"
sleep 1
idle_rss=$(status VmRSS) idle_anon=$(status RssAnon) threads=$(status Threads)
echo "idle: VmRSS $idle_rss kB ($idle_anon kB of it the agent's own, the rest mapped files), $threads threads"

step "nginx serving the same ${#reply}-byte reply on port $PEER_PORT"
cam mkdir -p "$PEER_DIR/html" "$PEER_DIR/logs"
printf '%s' "$reply" | cam sh -c "cat > $PEER_DIR/html/Update"
# As many workers as the agent has processors to use, logs off: the
# peer does what the agent does and no more.
cam sh -c "cat > $PEER_DIR/nginx.conf" <<EOF
worker_processes $THREADS;
pid $PEER_DIR/nginx.pid;
error_log $PEER_DIR/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  default_type application/json;
  client_body_temp_path $PEER_DIR/body;
  proxy_temp_path $PEER_DIR/proxy;
  fastcgi_temp_path $PEER_DIR/fastcgi;
  uwsgi_temp_path $PEER_DIR/uwsgi;
  scgi_temp_path $PEER_DIR/scgi;
  keepalive_timeout 0;
  server {
    listen 127.0.0.1:$PEER_PORT;
    root $PEER_DIR/html;
  }
}
EOF
cam /usr/sbin/nginx -p "$PEER_DIR" -c "$PEER_DIR/nginx.conf"
trap 'cam sh -c "kill \$(cat $PEER_DIR/nginx.pid)" 2>/dev/null || true' EXIT
wait_until 5 cam curl -sf "http://127.0.0.1:$PEER_PORT/Update" -o /dev/null || fail "nginx does not answer"
expect_eq "$(cam curl -s "http://127.0.0.1:$PEER_PORT/Update")" "$reply" "nginx's reply"

# wrk's summary: requests per second, p99 in ms, and whether every
# request got a 200 with no socket error. A connection whose SYN found the
# listen backlog full is tried again by the kernel after 1 s and 3 s: it
# is answered late, not lost, so the time-out lies past those retries.
readonly ANSWER_TIMEOUT_S=10
load() { # URL
  cam wrk -t "$THREADS" -c "$CLIENTS" -d "${LOAD_SECONDS}s" --timeout "${ANSWER_TIMEOUT_S}s" \
    --latency -H 'Connection: close' "$1"
}
rate() { awk '/^Requests\/sec:/ {print $2}'; }
p99() {
  awk '$1 == "99%" { v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v)
    if (u == "us") v /= 1000; else if (u == "s") v *= 1000; printf "%.2f\n", v }'
}
clean() {
  ! grep -Eq 'Non-2xx|Socket errors' <<<"$1"
}

step "agent: $CLIENTS clients, one request per connection, ${LOAD_SECONDS} s"
ours=$(load http://127.0.0.1:10008/Update)
echo "$ours"
step "nginx: the same"
theirs=$(load "http://127.0.0.1:$PEER_PORT/Update")
echo "$theirs"

clean "$ours" || fail "the agent left requests unanswered or answered them with an error"
clean "$theirs" || fail "nginx left requests unanswered (the comparison is void)"
our_rate=$(rate <<<"$ours") peer_rate=$(rate <<<"$theirs")
our_p99=$(p99 <<<"$ours") peer_p99=$(p99 <<<"$theirs")
ratio=$(awk -v a="$our_rate" -v b="$peer_rate" 'BEGIN { printf "%.2f", a / b }')
echo "http: agent $our_rate req/s (p99 $our_p99 ms), nginx $peer_rate req/s (p99 $peer_p99 ms): ${ratio}x"
expect_eq "$(client --uri /Update/Discovery | jpath 0/body/Header/Code)" 0 "discovery after the load"
if [ -n "${HTTP_REPORT:-}" ]; then
  echo "ratio=$ratio ours=$our_rate peer=$peer_rate p99=$our_p99 peer_p99=$peer_p99 idle=$idle_rss anon=$idle_anon threads=$threads" \
    >"$HTTP_REPORT"
fi

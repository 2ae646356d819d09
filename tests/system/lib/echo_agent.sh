# The transport's echo agent in the camera (sourced after lib.sh): both
# request servers on port 10008 with a handler that echoes the request's
# "Data" and adds "Ifname", the interface the request came in on. The
# build is $TRANSPORT_ECHO_AGENT, or else chosen in the order the
# simulated camera chooses the agent's.
PROBE=$REPO/tests/system/lib/transport_probe.py

echo_agent_start() {
  local exe=${TRANSPORT_ECHO_AGENT:-} b
  for b in asan debug clang release tsan; do
    [ -z "$exe" ] || break
    if [ -x "$REPO/build/$b/tests/transport/transport_echo_agent" ]; then
      exe=$REPO/build/$b/tests/transport/transport_echo_agent
      break
    fi
  done
  [ -n "$exe" ] || { echo "no transport_echo_agent has been built"; exit 77; }
  echo "echo agent: $exe"
  cam mkdir -p /opt/echo
  cam_put "$exe" /opt/echo/transport_echo_agent 755
  cam sh -c 'setsid -f sh -c "echo \$\$ > /tmp/echo.pid; exec /opt/echo/transport_echo_agent 10008" \
    </dev/null >/tmp/echo.log 2>&1'
  wait_until 20 cam sh -c 'grep -q ":2718 00000000:0000 0A" /proc/net/tcp && grep -q ":2718 " /proc/net/udp' ||
    fail "the echo agent did not start: $(cam cat /tmp/echo.log)"
  ECHO_PID=$(cam cat /tmp/echo.pid)
}

# One line of the agent's /proc status ("VmRSS", "Threads") as a number.
echo_agent_status() { # FIELD
  cam awk -v f="$1:" '$1 == f {print $2}' "/proc/$ECHO_PID/status"
}

echo_agent_fds() {
  cam sh -c "ls /proc/$ECHO_PID/fd | wc -l"
}

# Stops the agent and fails on any sanitizer report in its output.
echo_agent_stop() {
  cam kill -TERM "$ECHO_PID"
  wait_until 10 cam sh -c 'grep -q "^stopped after" /tmp/echo.log' ||
    fail "the echo agent did not stop: $(cam cat /tmp/echo.log)"
  if cam grep -E -q 'Sanitizer|runtime error' /tmp/echo.log; then
    cam cat /tmp/echo.log
    fail "sanitizer report from the echo agent"
  fi
}

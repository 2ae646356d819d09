# shellcheck shell=bash
# Helpers of the agent's system tests, on top of lib.sh: requests from the
# PC side, their replies, and what the core-service stand-in was asked.
# Sourced, not run.
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

readonly CAM_MAC=00:1a:2b:3c:4d:5e CAM_SERIAL=A31C24120042

devsim() { "$DEVSIM" "$@"; }
# One UDP request to DEST; every reply with the address it was sent to.
#   probe [--http] [--iface IF] [--timeout S] [--count N] DEST ENVELOPE
probe() {
  local opts=(--udp --count 1)
  while [ $# -gt 2 ]; do opts+=("$1"); shift; done
  client "${opts[@]}" --host "$1" "$2"
}
pass() { echo "ok: $*"; }

# The value at a slash path ("0/body/Data/Ipv4") of the JSON on stdin;
# exit status 1 when there is none.
jpath() {
  python3 -c '
import json, sys
v = json.load(sys.stdin)
for k in [p for p in sys.argv[1].split("/") if p]:
    if isinstance(v, list) and k.isdigit() and int(k) < len(v):
        v = v[int(k)]
    elif isinstance(v, dict) and k in v:
        v = v[k]
    else:
        sys.exit(1)
print(json.dumps(v) if isinstance(v, (dict, list)) else v)' "$1"
}

# expect NAME ACTUAL EXPECTED
expect() { [ "$2" = "$3" ] || fail "$1: expected '$3', got '$2'"; }
# expect_path NAME JSON PATH EXPECTED
expect_path() { expect "$1" "$(jpath "$3" <<<"$2" || echo '<missing>')" "$4"; }
expect_missing() { if jpath "$3" <<<"$2" >/dev/null; then fail "$1: $3 should be absent"; fi; }

core_requests() { cat "$SIM/core/requests.jsonl" 2>/dev/null || true; }
# Number of requests the core-service stand-in got for a resource path.
core_count() { core_requests | grep -c "\"uri\": \"$1\"" || true; }
core_answers() { printf '%s\n' "$1" > "$SIM/core/config.json"; }
core_reset() { rm -f "$SIM/core/config.json"; }

agent_log() { cat "$SIM/agent.log" 2>/dev/null || true; }

# Waits until the agent answers over TCP.
agent_wait() {
  wait_until 10 client --uri /Update --timeout 1 >/dev/null 2>&1 && return 0
  agent_log | tail -n 40 >&2
  fail "the agent does not answer"
}

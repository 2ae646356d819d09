# shellcheck shell=bash
# Helpers for the system tests (sourced). $DEVSIM and $REPO come from
# tests/system/run; a test may also be run alone with bash as root after
# `sim/devsim up`.
set -euo pipefail
: "${REPO:=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}"
: "${DEVSIM:=$REPO/sim/devsim}"
# tidectl, the PC-side tool, from the first build that has it (in the
# order the simulated camera chooses the agent's build).
if [ -z "${TIDECTL:-}" ]; then
  for b in asan debug clang release tsan; do
    if [ -x "$REPO/build/$b/tools/tidectl/tidectl" ]; then TIDECTL=$REPO/build/$b/tools/tidectl/tidectl; break; fi
  done
fi
[ -n "${TIDECTL:-}" ] || { echo "no tidectl has been built"; exit 77; }
SIM=$("$DEVSIM" path sim)
# shellcheck disable=SC2034  # used by the tests that source this file
readonly CAM_IP=192.0.2.10 PC_IP=192.0.2.1

cam() { "$DEVSIM" cam "$@"; }
pc() { "$DEVSIM" pc "$@"; }
# tidectl from the PC side; client sends one request envelope.
tidectl() { "$DEVSIM" pc "$TIDECTL" "$@"; }
client() { tidectl request "$@"; }

fail() { echo "FAILED: $*" >&2; exit 1; }
step() { echo "--- $*"; }

expect_eq() { # ACTUAL EXPECTED WHAT
  [ "$1" == "$2" ] || fail "$3: got '$1', expected '$2'"
}

expect_match() { # TEXT REGEX WHAT
  [[ $1 =~ $2 ]] || fail "$3: '$1' does not match /$2/"
}

# Copies a file of the host into the camera.
cam_put() { # HOST_FILE CAMERA_PATH [MODE]
  cam sh -c 'cat > "$1" && chmod "$2" "$1"' _ "$2" "${3:-644}" < "$1"
}

# Waits until a command succeeds, polling every 0.1 s.
wait_until() { # SECONDS CMD...
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}

# The calls recorded by the camera's stand-in tools, one JSON line each.
calls() { cat "$SIM/calls.log" 2>/dev/null || true; }

# What the sandbox must never change on the host: interfaces, addresses,
# routes, packet filter, mounts.
host_state() {
  ip -o link show | sed 's/ state [A-Z]*//'
  ip -o addr show
  ip route show
  iptables-save | grep -v '^#'
  cut -d' ' -f1-3 /proc/mounts
}

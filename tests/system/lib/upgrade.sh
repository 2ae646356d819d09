# shellcheck shell=bash
# Helpers of the upgrade system tests (sourced after lib.sh).

tftp_dir=$("$DEVSIM" path tftp)
ftp_dir=$("$DEVSIM" path ftp)
ftp_user=$("$DEVSIM" path ftp-user)
ftp_pass=$("$DEVSIM" path ftp-pass)

# One request over TCP in the framed protocol; prints the reply body, or
# nothing when the agent made no reply.
request() { # URI METHOD [DATA]
  local out
  out=$(client --timeout 10 --uri "$1" --method "$2" ${3:+--data "$3"}) || return 0
  jq -c '.[0].body' <<<"$out"
}
code_of() { jq -r '.Header.Code' <<<"$1"; }

# Makes a random firmware file of SIZE bytes on the PC's servers; prints its MD5.
make_firmware() { # NAME SIZE
  head -c "$2" /dev/urandom > "$tftp_dir/$1"
  cp "$tftp_dir/$1" "$ftp_dir/$1"
  chmod 644 "$tftp_dir/$1" "$ftp_dir/$1"
  md5sum < "$tftp_dir/$1" | cut -d' ' -f1
}

# Starts a job; prints its resource path.
start_job() { # DATA
  local body
  body=$(request /Update/Start post "$1")
  expect_eq "$(code_of "$body")" 0 "Start accepted"
  jq -r '.Data.Uri' <<<"$body"
}

# Polls the job every 0.2 s until its status satisfies the jq test FILTER;
# every status seen is appended to $seen. Fails after SECONDS.
seen=
wait_job() { # SECONDS URI FILTER
  local deadline=$((SECONDS + $1)) body
  while :; do
    body=$(request "$2" get)
    if [ -n "$body" ]; then
      seen+="$(jq -c '.Data' <<<"$body")"$'\n'
      jq -e ".Data | $3" <<<"$body" >/dev/null && return 0
    fi
    [ $SECONDS -lt $deadline ] || fail "job $2 never reached $3; last: $body"
    sleep 0.2
  done
}

# The last status seen by wait_job.
last_seen() { printf '%s' "$seen" | tail -n1; }

# Time of the first recorded call of a camera-only tool, or nothing.
call_time() { calls | jq -r "select(.tool == \"$1\") | .time" | head -n1; }

# Fails when the secret shows in the agent's output or the recorded calls.
expect_secret_kept() { # SECRET
  ! grep -qF -- "$1" "$SIM/agent.log" || fail "the secret is in the agent's output"
  ! calls | grep -qF -- "$1" || fail "the secret is in the recorded calls"
}

# A package file whose install takes a few seconds, for watching its
# progress: the config partition (mtd4, by number) rewritten with the
# random bytes of CONFIG_OUT (2 MiB), then an archive of 2 MiB of random
# bytes (unpacked to /tmp/filler.bin) whose update_pre script works for
# 3 s, during which the progress stands between the two packages.
make_watchable_package() { # OUT CONFIG_OUT
  local dir
  dir=$(mktemp -d)
  head -c $((2 * 1024 * 1024)) /dev/urandom > "$2"
  mkdir -p "$dir/tree/dev" "$dir/tree/tmp"
  printf '#!/bin/sh\nsleep 3\n' > "$dir/tree/dev/update_pre"
  head -c $((2 * 1024 * 1024)) /dev/urandom > "$dir/tree/tmp/filler.bin"
  tar -czf "$dir/archive.tar.gz" -C "$dir/tree" dev tmp
  python3 "$REPO/tests/system/lib/upgrade_file.py" bupf "$1" --board 0xA31C \
    --package "21,$2,number=5" --package "9,$dir/archive.tar.gz,name=archive"
  rm -rf "$dir"
}

# An FTP server on the PC at port 2121 that accepts and then says nothing,
# which keeps the camera's ftpget waiting; silent_ftp_stop ends it.
SILENT_FTP_PORT=2121
silent_ftp_start() {
  pc sh -c 'setsid python3 -c "
import socket
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((\"$1\", $2)); s.listen(4)
conns = []
while True:
    conns.append(s.accept()[0])
" >/dev/null 2>&1 < /dev/null &' _ "$PC_IP" "$SILENT_FTP_PORT"
}
silent_ftp_stop() { pc pkill -f "bind\\(\\(\"$PC_IP\", $SILENT_FTP_PORT" 2>/dev/null || true; }

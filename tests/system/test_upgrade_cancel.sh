# DELETE during the fetch asks for the cancel (-103, HTTP 400); the next
# iteration ends the job, stops the fetch tool and does not reboot. Starts
# that cannot run are refused: a second one while a job runs, TransMode 4,
# and values that the tools would read as options. DELETE while the
# installer works leaves it to its end, the watchdog fed and requests
# answered meanwhile; then the job ends and its 16 MiB file leaves the
# camera's RAM, as it does when the cancel comes after a failed install.
# devsim: agent
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/lib/upgrade.sh"

silent_ftp_start
trap silent_ftp_stop EXIT

uri=$(start_job "{\"TransMode\":8,\"FtpServer\":\"$PC_IP\",\"FtpPort\":2121,\"FilePath\":\"fw.bin\",
                  \"FileSize\":1000,\"UserName\":\"$ftp_user\",\"Password\":\"$ftp_pass\",
                  \"Md5sum\":\"0123456789abcdef0123456789abcdef\",\"RebootTime\":6}")
wait_until 20 cam pidof ftpget >/dev/null || fail "ftpget never started"
tool=$(cam pidof ftpget)
if cam sh -c "tr '\\0' ' ' < /proc/$tool/cmdline" | grep -qF -- "$ftp_pass"; then
  echo "NOTE: busybox ftpget shows the password in its process listing while it runs"
fi

step "refused Starts"
expect_eq "$(code_of "$(request /Update/Start post '{"TransMode":128,"FilePath":"/update/fw.bin"}')")" -1 \
  "Start while a job runs"
wait_job 5 "$uri" '.Status == 0 and .Partial == 2'

step "cancel during the fetch"
expect_eq "$(code_of "$(request "$uri" delete)")" -103 "DELETE during the fetch"
wait_job 10 "$uri" '.Status == -2'
wait_until 10 sh -c '! "$DEVSIM" cam pidof ftpget >/dev/null' || fail "ftpget still runs after the cancel"
cam test ! -e /dev/updatefile || fail "/dev/updatefile left after the cancel"

body=$(request /Update/Start post '{"TransMode":4,"TftpServer":"192.0.2.1","FilePath":"fw.bin"}')
expect_eq "$(code_of "$body")" -1 "Start with TransMode 4"
grep -q 'nTransMode\[4\] not support!!!!' "$SIM/agent.log" || fail "refusal of mode 4 not logged"
for data in '{"TransMode":2,"TftpServer":"-b8","FilePath":"fw.bin"}' \
            '{"TransMode":8,"FtpServer":"192.0.2.1","FilePath":"-c"}'; do
  body=$(request /Update/Start post "$data")
  expect_eq "$(code_of "$body")" -1 "Start with $data"
  expect_match "$(jq -r '.Header.Describe' <<<"$body")" "must not begin with '-'" "refusal reason"
done

# What a job left in the camera's RAM once it has ended: the fetched file
# gone, no process holding it open, /dev nearly empty.
expect_file_gone() { # WHAT
  wait_until 30 sh -c '! "$DEVSIM" cam test -e /dev/updatefile' || fail "/dev/updatefile left $1"
  local held used
  held=$(cam sh -c 'ls -l /proc/[0-9]*/fd 2>/dev/null | grep -c "/dev/updatefile"' || true)
  expect_eq "$held" 0 "descriptors open on the removed file $1"
  used=$(cam df -k /dev | awk 'NR == 2 {print $3}')
  [ "$used" -lt 1024 ] || fail "/dev still holds $used KiB $1"
}
ftp_job() { # FILE
  local size md5
  size=$(stat -c %s "$ftp_dir/$1")
  md5=$(md5sum < "$ftp_dir/$1" | cut -d' ' -f1)
  start_job "{\"TransMode\":8,\"FtpServer\":\"$PC_IP\",\"FilePath\":\"$1\",\"FileSize\":$size,
              \"UserName\":\"$ftp_user\",\"Password\":\"$ftp_pass\",\"Md5sum\":\"$md5\",\"RebootTime\":6}"
}

step "cancel while the installer works"
# A package whose archive's pre-install script waits for /tmp/release,
# padded to 16 MiB with a package of a type that is skipped.
work=$(mktemp -d)
mkdir -p "$work/tree/dev"
printf '#!/bin/sh\nwhile [ ! -e /tmp/release ]; do sleep 0.2; done\n' > "$work/tree/dev/update_pre"
tar -czf "$work/archive.tar.gz" -C "$work/tree" dev
python3 "$REPO/tests/system/lib/upgrade_file.py" bupf "$ftp_dir/pkg.bin" --board 0xA31C \
  --package "9,$work/archive.tar.gz,name=archive" --package "30,fill:0:16777216"
rm -rf "$work"
chmod 644 "$ftp_dir/pkg.bin"
uri=$(ftp_job pkg.bin)
wait_until 60 cam pidof -x update_pre >/dev/null || fail "the install never reached the pre-install script"
: > "$SIM/watchdog.log"
expect_eq "$(code_of "$(request "$uri" delete)")" -103 "DELETE while the installer works"
# Set each second after the DELETE too, never enabled under the installer.
lines=$(wc -l < "$SIM/watchdog.log")
wait_until 30 sh -c '[ "$(tail -n +$(($2 + 1)) "$1" | grep -c "^timeout")" -ge 2 ]' _ "$SIM/watchdog.log" "$lines" ||
  fail "the watchdog went unfed while the installer worked: $(tr '\n' ' ' < "$SIM/watchdog.log")"
grep -q '^enable' "$SIM/watchdog.log" && fail "the watchdog was started under the installer"
wait_job 10 "$uri" '.Status == -2 and .Partial == 5'
cam test -e /dev/updatefile || fail "the file went while the installer read it"
cam touch /tmp/release
expect_file_gone "after the cancel"

step "cancel after the installer refused the file"
head -c 16777216 /dev/zero > "$ftp_dir/zeros.bin"
chmod 644 "$ftp_dir/zeros.bin"
uri=$(ftp_job zeros.bin)
wait_job 60 "$uri" '.Status == -1 and .Partial == 5'
cam test -e /dev/updatefile || fail "a failed install did not keep its file"
expect_eq "$(code_of "$(request "$uri" delete)")" -103 "DELETE after the failure"
expect_file_gone "after the cancel of a failed job"

sleep 8
[ -z "$(call_time reboot)" ] || fail "a cancel rebooted the camera"
expect_secret_kept "$ftp_pass"

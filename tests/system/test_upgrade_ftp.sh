# An FTP job with a user and a password fetches the file; a digest that
# does not match ends the job with -1, removes the file and reboots the
# camera after RebootTime. The password shows in no log line.
# devsim: agent
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/lib/upgrade.sh"

size=3000000
make_firmware fw.bin $size >/dev/null
uri=$(start_job "{\"TransMode\":8,\"FtpServer\":\"$PC_IP\",\"FilePath\":\"fw.bin\",\"FileSize\":$size,
                  \"UserName\":\"$ftp_user\",\"Password\":\"$ftp_pass\",
                  \"Md5sum\":\"0123456789abcdef0123456789abcdef\",\"RebootTime\":6}")

step "fetched, digest refused"
wait_job 60 "$uri" '.Status != 0'
ended=$(date +%s.%N)
expect_eq "$(last_seen | jq -c '[.Partial, .Status]')" "[3,-1]" "job ends in the digest check"
jq -se 'any(.[]; .Partial == 3)' <<<"$seen" >/dev/null || fail "the transfer never completed: $seen"
cam test ! -e /dev/updatefile || fail "/dev/updatefile kept after a failed digest"

step "reboot after RebootTime"
wait_until 30 sh -c '[ -n "$(cat "$1" 2>/dev/null | jq -r "select(.tool == \"reboot\")")" ]' _ "$SIM/calls.log" ||
  fail "no reboot after the failed job"
waited=$(jq -n "$(call_time reboot) - $ended")
jq -e "$waited >= 4.5 and $waited <= 12" <<<null >/dev/null || fail "reboot $waited s after the job ended, RebootTime 6"
expect_secret_kept "$ftp_pass"

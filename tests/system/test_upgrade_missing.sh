# A file missing on the TFTP server ends the job on the 31st transfer
# check, and the camera reboots after RebootTime.
# devsim: agent
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/lib/upgrade.sh"

started=$SECONDS
uri=$(start_job "{\"TransMode\":2,\"TftpServer\":\"$PC_IP\",\"FilePath\":\"no-such-file.bin\",\"FileSize\":1000,
                  \"Md5sum\":\"0123456789abcdef0123456789abcdef\",\"RebootTime\":6}")
wait_job 60 "$uri" '.Status != 0'
took=$((SECONDS - started))
expect_eq "$(last_seen | jq -c '[.Partial, .Status]')" "[2,-1]" "job ends in the transfer check"
[ $took -ge 30 ] && [ $took -le 45 ] || fail "the job ended after $took s, not after 31 checks"
wait_until 20 sh -c '[ -n "$(jq -r "select(.tool == \"reboot\")" "$1" 2>/dev/null)" ]' _ "$SIM/calls.log" ||
  fail "no reboot after the failed job"

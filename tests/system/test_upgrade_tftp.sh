# A TFTP job fetches the file into /dev/updatefile with its progress
# visible on the job's path, checks the digest (given in capitals) and
# hands the file to the upgrade task. Random bytes are no firmware: the
# installer refuses them, and the job ends in stage 5 without a reboot,
# keeping the file for a look.
# devsim: agent
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/lib/upgrade.sh"

size=32000000
md5=$(make_firmware fw.bin $size)
uri=$(start_job "{\"TransMode\":2,\"TftpServer\":\"$PC_IP\",\"FilePath\":\"fw.bin\",\"FileSize\":$size,
                  \"Md5sum\":\"${md5^^}\",\"RebootTime\":6}")
expect_match "$uri" '^/Update/Updating/[0-9]+$' "job path"

step "fetch and digest"
wait_job 120 "$uri" '.Partial >= 4 or .Status != 0'
# Stage 4 is reached only by a file whose digest matched.
jq -e '.Partial >= 4' <<<"$(last_seen)" >/dev/null || fail "job failed: $(last_seen)"
midway=$(jq -s '[.[] | select(.Partial == 2 and .PartProgress > 0 and .PartProgress < 100)] | length' <<<"$seen")
[ "$midway" -gt 0 ] || fail "no progress seen during the transfer: $seen"
jq -se 'all(.[] | select(.Partial == 2); .Progress == (.PartProgress / 2 | floor) or .Progress == (.PartProgress / 2 | ceil))' \
  <<<"$seen" >/dev/null || fail "overall progress is not half the transfer's: $seen"

step "hand-over"
wait_job 30 "$uri" '.Status != 0'
expect_eq "$(last_seen | jq -c '[.Partial, .Status]')" "[5,-1]" "job refused by the installer"
cam test -e /dev/updatefile || fail "/dev/updatefile removed after a failure in stage 5"
sleep 8
[ -z "$(call_time reboot)" ] || fail "a failure in stage 5 rebooted the camera"

# A job on a file already on the camera skips the fetch (stages 1 and 2)
# and reaches the hand-over; cancelling it removes the file.
# devsim: agent
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/lib/upgrade.sh"

head -c 200000 /dev/urandom > "$tftp_dir/local.bin"
md5=$(md5sum < "$tftp_dir/local.bin" | cut -d' ' -f1)
cam_put "$tftp_dir/local.bin" /update/fw.bin

uri=$(start_job "{\"TransMode\":128,\"FilePath\":\"/update/fw.bin\",\"Md5sum\":\"$md5\"}")
expect_eq "$(cam cat /sim/sfc_set_global)" 0 "flash controller switch, in the simulated device"
[ ! -e /sys/devices/platform/jz-sfc ] || fail "the host's sysfs has the camera's flash controller"
wait_job 30 "$uri" '.Partial >= 4 or .Status != 0'
jq -e '.Partial >= 4' <<<"$(last_seen)" >/dev/null || fail "local job failed: $seen"
! jq -se 'any(.[]; .Partial == 1 or .Partial == 2)' <<<"$seen" >/dev/null || fail "a local job went through the fetch: $seen"

step "cancel"
code=$(code_of "$(request "$uri" delete)")
[ "$code" = -103 ] || [ "$code" = 0 ] || fail "DELETE gave $code"
wait_until 10 cam test ! -e /update/fw.bin || fail "the local file is left after the job"

# A job on a file uploaded to the camera skips the fetch (stages 1 and 2)
# and is handed to the upgrade task after its digest check. A file that no
# installer takes ends the job at stage 5 without a reboot, and the file
# stays on the camera for a look.
# devsim: agent
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/lib/upgrade.sh"

head -c 200000 /dev/urandom > "$tftp_dir/local.bin"
md5=$(md5sum < "$tftp_dir/local.bin" | cut -d' ' -f1)
cam_put "$tftp_dir/local.bin" /update/fw.bin

uri=$(start_job "{\"TransMode\":128,\"FilePath\":\"/update/fw.bin\",\"Md5sum\":\"$md5\",\"RebootTime\":6}")
expect_eq "$(cam cat /sim/sfc_set_global)" 0 "flash controller switch, in the simulated device"
[ ! -e /sys/devices/platform/jz-sfc ] || fail "the host's sysfs has the camera's flash controller"
wait_job 30 "$uri" '.Status != 0'
! jq -se 'any(.[]; .Partial == 1 or .Partial == 2)' <<<"$seen" >/dev/null || fail "a local job went through the fetch: $seen"
expect_eq "$(jq -c '{Partial, Status}' <<<"$(last_seen)")" '{"Partial":5,"Status":-1}' "job refused by the installer"
grep -q 'Upgrade status\[3\]: FAILED' "$SIM/agent.log" || fail "the task's failure is not logged"
cam test -f /update/fw.bin || fail "the local file is gone after a failure in stage 5"

step "the web servers made way for the progress endpoint"
[ -n "$(call_time nginx)" ] || fail "the web server's quit command was not called"

sleep 8
[ -z "$(call_time reboot)" ] || fail "a failure in stage 5 rebooted the camera"

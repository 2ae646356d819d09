# The upgrade demo of `scripts/run --upgrade-demo` drives a job from the
# PC side through the digest check to the upgrade task, whose installer
# refuses the demo's file; the camera then holds no running job and keeps
# the fetched file. Run again on the same camera, now silent to
# discovery, it finds the camera at its address and does it again.
# devsim: agent
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/lib/upgrade.sh"

out=$(mktemp)
trap 'rm -f "$out"' EXIT
# Runs the demo, its output shown and kept in $out.
demo() { # ARGS...
  "$REPO/sim/demo-upgrade" "$@" 2>&1 | tee "$out" || fail "the demo failed"
}

# The job's path and the MD5s the demo printed must match what the camera
# holds and reports.
check_run() { # OUTPUT
  local uri pc_md5 cam_md5
  grep -q 'Partial 5 (installing)' <<<"$1" || fail "the job never reached stage 5"
  grep -q '^   verified and handed to the upgrade task' <<<"$1" || fail "no hand-over reported"
  pc_md5=$(sed -n 's/^   MD5 on the PC: //p' <<<"$1")
  cam_md5=$(sed -n 's|^   /dev/updatefile: [0-9]* bytes, MD5 ||p' <<<"$1")
  expect_match "$pc_md5" '^[0-9a-f]{32}$' "MD5 on the PC"
  expect_eq "$cam_md5" "$pc_md5" "MD5 of the file the camera fetched"
  uri=$(sed -n 's/^   job \(\/Update\/Updating\/[0-9]*\) .*/\1/p' <<<"$1")
  expect_match "$uri" '^/Update/Updating/[0-9]+$' "job path"
  expect_eq "$(request "$uri" get | jq -c '.Data | [.Partial, .Status]')" '[5,-1]' "job after the demo"
  [ -z "$(call_time reboot)" ] || fail "the demo rebooted the camera"
}

step "a fresh camera"
demo
grep -q '^   camera A31C24120042 at 192.0.2.10 ' "$out" || fail "the camera was not discovered"
grep -q '^   discovery now goes unanswered' "$out" || fail "discovery answered after PrepareUpdate"
check_run "$(cat "$out")"

step "the same camera again, with another size"
demo --size 1000000
grep -q '^   no answer: an earlier PrepareUpdate' "$out" || fail "a silent camera was not noted"
check_run "$(cat "$out")"
expect_eq "$(stat -c %s "$tftp_dir/demo-fw.bin")" 1000000 "firmware size"

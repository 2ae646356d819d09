#!/usr/bin/env bash
# devsim: agent
# timeout: 420
# The camera's upgrade page in headless Chromium on the PC side: loaded
# from the camera's web server, it shows the camera's serial number and
# version, follows the job while the camera fetches the file by TFTP and
# checks it (through the web server), keeps polling for progress while
# the upgrade task stops that server and the agent's endpoint takes its
# port over, shows the figures rising to 100, then waits for the camera
# to restart and says which version it runs. A screenshot of the page is
# kept with the test's artefacts.
. "$(dirname "$0")/agent_lib.sh"
. "$(dirname "$0")/lib/upgrade.sh"

command -v chromium >/dev/null || fail "chromium is missing: run scripts/deps"
work=$(mktemp -d)
browser=
trap '[ -z "$browser" ] || kill "$browser" 2>/dev/null; rm -rf "$work"' EXIT
shots=${SYSTEM_TEST_ARTEFACTS:-$work}
mkdir -p "$shots"
shot=$shots/upgrade-page.png

agent_wait
step "the page, served by the camera's web server, names the camera and waits for an upgrade"
page_served() { pc curl -sf --max-time 1 "http://$CAM_IP/upgrade.html" | grep -q 'GetProgress'; }
wait_until 30 page_served || fail "the web server does not serve the page"
"$DEVSIM" pc python3 "$REPO/tests/system/lib/progress_page.py" "http://$CAM_IP/upgrade.html" "$shot" 240 \
  > "$work/page.log" 2>&1 &
browser=$!
wait_until 30 grep -q '^loaded' "$work/page.log" || { cat "$work/page.log"; fail "the page did not load"; }
wait_until 30 grep -q '^text: No upgrade is running' "$work/page.log" ||
  { cat "$work/page.log"; fail "the page did not read the camera's state"; }

step "an upgrade to 2.5.0 by TFTP runs while the page polls"
# The app partition with a new version (what the restarted camera reports),
# and the watchable package's config partition and slow archive, so that
# the writing shows figures between 0 and 100.
"$DEVSIM" image app "$work/app.img" --version 2.5.0 --svn 2500
head -c $((2 * 1024 * 1024)) /dev/urandom > "$work/config.img"
mkdir -p "$work/tree/dev" "$work/tree/tmp"
printf '#!/bin/sh\nsleep 3\n' > "$work/tree/dev/update_pre"
head -c $((2 * 1024 * 1024)) /dev/urandom > "$work/tree/tmp/filler.bin"
tar -czf "$work/archive.tar.gz" -C "$work/tree" dev tmp
python3 "$REPO/tests/system/lib/upgrade_file.py" bupf "$tftp_dir/fw.bupf" --board 0xA31C \
  --package "20,$work/app.img,name=app" --package "21,$work/config.img,number=5" \
  --package "9,$work/archive.tar.gz,name=archive"
chmod 644 "$tftp_dir/fw.bupf"
size=$(stat -c %s "$tftp_dir/fw.bupf")
md5=$(md5sum < "$tftp_dir/fw.bupf" | cut -d' ' -f1)
start_job "{\"TransMode\":2,\"TftpServer\":\"$PC_IP\",\"FilePath\":\"fw.bupf\",\"FileSize\":$size,
            \"Md5sum\":\"$md5\",\"RebootTime\":3}" >/dev/null
status=0
wait "$browser" || status=$?
browser=
cat "$work/page.log"
[ $status -eq 0 ] || fail "the page never showed the upgrade's end"
echo "screenshot: $shot"
[ -s "$shot" ] || fail "no screenshot"

step "the page named the camera, showed the phases and the figures rising to 100, and the new version"
state=$(tail -n1 "$work/page.log")
expect_eq "$(jq -r '.title' <<<"$state")" "Upgrade complete: running version 2.5.0" "the page's title"
expect_eq "$(jq -r '.text' <<<"$state")" "The camera is back and runs version 2.5.0 (was 2.4.1)." "the page's last text"
expect_eq "$(jq -r '.serial' <<<"$state")" "$CAM_SERIAL" "the serial number shown"
expect_eq "$(jq -r '.running' <<<"$state")" 2.5.0 "the version shown after the restart"
grep -q "^text: Upgrade complete. Waiting for the camera to restart: [0-9]:[0-5][0-9] of at most 5:00" "$work/page.log" ||
  fail "the wait for the restart showed no elapsed time and limit"
# The fetch lasts at least one tick of the job (a second); the page asks
# twice a second.
jq -e '.phases | index("fetching") and index("writing") and index("restarting") and index("back")' \
  <<<"$state" >/dev/null || fail "phases missing: $state"
jq -e '.phases | index("fetching") < index("writing")' <<<"$state" >/dev/null || fail "phases out of order: $state"
expect_eq "$(jq -r '.seen[-1]' <<<"$state")" 100 "the last figure shown"
jq -e '.seen | . == sort and all(. >= 0)' <<<"$state" >/dev/null || fail "the figures fell or failed: $state"
jq -e '.seen | any(. > 0 and . < 100)' <<<"$state" >/dev/null || fail "no figure between 0 and 100 was shown: $state"

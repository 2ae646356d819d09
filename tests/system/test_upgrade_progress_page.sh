#!/usr/bin/env bash
# devsim: agent
# The camera's upgrade page in headless Chromium on the PC side: loaded
# from the camera's web server, it keeps polling for progress while the
# upgrade task stops that server and the agent's endpoint takes its port
# over, and shows the figures rising to 100 and the upgrade complete. A
# screenshot of the page is kept with the test's artefacts.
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
step "the page, served by the camera's web server, waits for an upgrade"
page_served() { pc curl -sf --max-time 1 "http://$CAM_IP/upgrade.html" | grep -q 'GetProgress'; }
wait_until 30 page_served || fail "the web server does not serve the page"
"$DEVSIM" pc python3 "$REPO/tests/system/lib/progress_page.py" "http://$CAM_IP/upgrade.html" "$shot" 90 \
  > "$work/page.log" 2>&1 &
browser=$!
wait_until 30 grep -q '^loaded' "$work/page.log" || { cat "$work/page.log"; fail "the page did not load"; }

step "an upgrade runs while the page polls"
make_watchable_package "$work/fw.bupf" "$work/config.img"
cam_put "$work/fw.bupf" /update/fw.bupf
md5=$(md5sum < "$work/fw.bupf" | cut -d' ' -f1)
uri=$(start_job "{\"TransMode\":128,\"FilePath\":\"/update/fw.bupf\",\"Md5sum\":\"$md5\",\"RebootTime\":20}")
status=0
wait "$browser" || status=$?
browser=
cat "$work/page.log"
[ $status -eq 0 ] || fail "the page never showed the upgrade's end"
echo "screenshot: $shot"
[ -s "$shot" ] || fail "no screenshot"

step "the page showed the figures rising to 100"
state=$(tail -n1 "$work/page.log")
expect_eq "$(jq -r '.title' <<<"$state")" "Upgrade complete 100%" "the page's title"
expect_eq "$(jq -r '.seen[-1]' <<<"$state")" 100 "the last figure shown"
jq -e '.seen | . == sort and all(. >= 0)' <<<"$state" >/dev/null || fail "the figures fell or failed: $state"
jq -e '.seen | any(. > 0 and . < 100)' <<<"$state" >/dev/null || fail "no figure between 0 and 100 was shown: $state"
wait_job 10 "$uri" '.Partial == 7 and .Status == 0'

# The upgrade demo of `scripts/run --upgrade-demo`: on a fresh camera it
# provisions a demo key, packs and signs a 2.5.0 application image,
# upgrades the camera to it through tidectl, sees the same file with a
# byte changed refused, and leaves the camera answering on 2.5.0 with the
# new image in its application partition.
# devsim: agent
. "$(dirname "$0")/agent_lib.sh"
. "$(dirname "$0")/lib/upgrade.sh"

out=$(mktemp)
trap 'rm -f "$out"' EXIT

step "the demo on a fresh camera"
"$REPO/sim/demo-upgrade" 2>&1 | tee "$out" || fail "the demo failed"
grep -q "^   camera $CAM_SERIAL at 192\.0\.2\.10 .*, firmware 2\.4\.1$" "$out" || fail "the camera was not discovered"
grep -q ": upgraded to version 2\.5\.0 (was 2\.4\.1) in [0-9]* s" "$out" || fail "tidectl did not report the upgrade"
grep -q "digest does not match\|signature does not match" "$out" || fail "no reason given for the altered file"
grep -q "^   refused on the PC before anything was sent" "$out" || fail "the altered file was not refused"
expect_eq "$(tidectl discover --json --iface lan0 | jq -r '.[0].Version')" 2.5.0 "version after the demo"
demo=$("$DEVSIM" path demo)
image=$demo/app-2.5.0.img
"$DEVSIM" flash read app "$demo/app.now"
cmp -n "$(stat -c %s "$image")" "$image" "$demo/app.now" || fail "the app partition does not hold the demo's image"
expect_eq "$(grep -c '^UpgradeKeys=' "$("$DEVSIM" path sim)/factory.ini")" 1 "UpgradeKeys lines"

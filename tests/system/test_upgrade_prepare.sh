# PrepareUpdate stops the camera's services and reports the free memory;
# from then on discovery goes unanswered, while the upgrade requests are
# still served.
# devsim: agent
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/lib/upgrade.sh"

discover() { client --udp --broadcast --iface lan0 --timeout 2 --uri /Update/Discovery --method GET >/dev/null; }

discover || fail "no discovery reply before PrepareUpdate"
body=$(request /Update/TransMode get)
expect_eq "$(jq -c '[.Header.Code, .Data.TransModeMask]' <<<"$body")" "[0,138]" "TransMode"

step "PrepareUpdate"
body=$(request /Update/PrepareUpdate post)
expect_eq "$(code_of "$body")" 0 "PrepareUpdate code"
free=$(jq -r '.Data.FreeSize' <<<"$body")
expect_match "$free" '^[0-9]+$' "FreeSize"
cam_free=$(cam sed -n '2s/[^0-9]*\([0-9]*\).*/\1/p' /proc/meminfo)
[ $(( (free - cam_free) * 10 )) -le "$cam_free" ] && [ $(( (cam_free - free) * 10 )) -le "$cam_free" ] ||
  fail "FreeSize $free is far from the kernel's $cam_free"
cam test -e /tmp/updating || fail "/tmp/updating not created"

step "services stopped"
for name in udevd syslogd zorv_board zorv_onvif zorv_mediaserver zorv_person_record zorv_access_host \
            zorv_smartserver zorv_gyro appinstall udhcpc Alpr; do
  ! cam pidof "$name" >/dev/null || fail "$name still runs"
done
for script in snmptrap.sh auto.sh; do
  ! cam pgrep -f "/root/bin/$script" >/dev/null || fail "$script still runs"
done

step "discovery unanswered, upgrade requests served"
! discover || fail "discovery answered after PrepareUpdate"
expect_eq "$(code_of "$(request /Update/TransMode get)")" 0 "TransMode after PrepareUpdate"
expect_eq "$(code_of "$(request /Update/PrepareUpdate get)")" 0 "PrepareUpdate again"

#!/usr/bin/env bash
# The camera's tools: the service stand-ins die by the commands that stop
# them before an upgrade, camera-only tools record their calls, and the
# mounts the upgrade unmounts are there.
. "$(dirname "$0")/lib.sh"

step "the stop commands end the service stand-ins"
cam sh -c 'pkill -9 zorv_; killall -9 appinstall; killall udhcpc; killall -9 snmptrap.sh;
  killall auto.sh; pkill -9 Alpr; pkill -9 sysinit; pkill -9 udevd; pkill -9 syslogd'
stopped=$(grep -v -e '^#' -e webserver -e nginx "$REPO/sim/services" | cut -d' ' -f1)
# shellcheck disable=SC2086
wait_until 20 sh -c '! "$DEVSIM" cam pidof "$@" >/dev/null' _ $stopped ||
  fail "services left: $(cam ps -e)"
cam pidof python3 >/dev/null || fail "the core stand-in was killed too"
"$DEVSIM" services
cam pidof zorv_gyro >/dev/null || fail "devsim services did not start them again"

step "the web server holds port 80 until its quit command ends it"
cam pgrep -x nginx >/dev/null || fail "no nginx before"
wait_until 20 pc curl -sf -o /dev/null "http://$CAM_IP/" || fail "no web server on port 80"
cam sh -c 'pkill -9 webserver ;/root/nginx/sbin/nginx -p /root/nginx -s quit;pkill -9 nginx;' || true
! cam pgrep -x nginx >/dev/null || fail "nginx survived"
wait_until 5 sh -c '! "$DEVSIM" pc curl -s -o /dev/null "http://$1/"' _ "$CAM_IP" || fail "port 80 still answers"
expect_eq "$(calls | jq -c 'select(.tool == "nginx") | .args')" '["-p","/root/nginx","-s","quit"]' "nginx call"

step "upflash keeps the image it was given; ubidetach and reboot record"
cam sh -c 'echo image > /dev/update.flash; upflash /dev/update.flash; rm /dev/update.flash'
expect_eq "$(cat "$SIM"/upflash/0-update.flash)" image "upflash copy"
cam ubidetach -d 1 /dev/ubi_ctrl
expect_eq "$(calls | jq -c 'select(.tool == "ubidetach") | .args')" '["-d","1","/dev/ubi_ctrl"]' "ubidetach call"
mkdir -p "$SIM/fail" && echo 3 > "$SIM/fail/upflash"
rc=0; cam upflash /dev/null || rc=$?
expect_eq "$rc" 3 "a failing upflash"

step "sysctl: host-wide settings are only recorded"
cam sysctl -w vm.drop_caches=3 >/dev/null
expect_eq "$(calls | jq -c 'select(.tool == "sysctl") | .args')" '["-w","vm.drop_caches=3"]' "sysctl call"
expect_eq "$(cam sysctl -n net.ipv4.ip_forward)" 0 "network settings pass through"

step "the mounts the upgrade unmounts"
mounts=$(cam cat /proc/mounts)
for m in /root/nginx/conf /root/nginx/logs /root/nginx/fastcgi_temp /tmp/nginx/proxy_temp; do
  grep -q " $m " <<<"$mounts" || fail "$m not mounted"
done
grep -q '^/dev/ubi1_0 /usr/etc ' <<<"$mounts" || fail "/usr/etc is not on a UBI volume"
cam sh -c 'umount /root/nginx/conf && umount /root/nginx/logs && umount /root/nginx/fastcgi_temp && umount /tmp/nginx/proxy_temp'
cam pkill -9 -f '^(/bin/sh )?/root/bin/' || true
cam umount /root || fail "/root cannot be unmounted once its submounts are gone"

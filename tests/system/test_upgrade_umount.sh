# Before flash is written the partitions' mount points are unmounted for
# real, UBI devices above 0 are detached, and once a scan came out clean
# the next call leaves the mount table alone.
# devsim: no-agent
. "$(dirname "$0")/lib.sh"

probe=
for preset in asan debug clang release tsan; do
  [ -x "$REPO/build/$preset/tests/core/prepare_probe" ] && { probe=$REPO/build/$preset/tests/core/prepare_probe; break; }
done
[ -n "$probe" ] || { echo "no prepare_probe built"; exit 77; }
cam_put "$probe" /tmp/prepare_probe 755

mounted() { cam grep -q " $1 " /proc/mounts; }
for m in /usr/etc /root /update /smart /root/nginx/conf /tmp/nginx/proxy_temp; do
  mounted "$m" || fail "$m is not mounted to begin with"
done

step "services stopped, then a clean scan"
cam sh -c 'cd / && /tmp/prepare_probe kill umount wait:/tmp/go umount >/tmp/probe.out 2>/tmp/probe.err &'
# The probe's log shares its standard output: its results are picked out.
results() { cam grep -o 'umount -\?[0-9]\+$' /tmp/probe.out || true; }
wait_until 30 eval '[ -n "$(results)" ]' || fail "the first unmount did not end"
expect_eq "$(results)" "umount 0" "first unmount"
for m in /usr/etc /root /update /smart /root/nginx/conf /root/nginx/logs /tmp/nginx/proxy_temp; do
  ! mounted "$m" || fail "$m is still mounted"
done
! cam pidof zorv_mediaserver >/dev/null || fail "the media server still runs"
detaches=$(calls | jq -c 'select(.tool == "ubidetach") | .args')
expect_eq "$detaches" '["-d","1","/dev/ubi_ctrl"]' "UBI volume 1 detached, and only it"

step "the next call skips the scan"
cam mount -t tmpfs tmpfs /smart
cam touch /tmp/go
wait_until 30 eval '[ "$(results | wc -l)" = 2 ]' || fail "the second unmount did not end"
expect_eq "$(results | tail -n1)" "umount 0" "second unmount"
mounted /smart || fail "the second call scanned the mount table again"
expect_eq "$(calls | jq -c 'select(.tool == "ubidetach")' | wc -l)" 1 "no second detach"

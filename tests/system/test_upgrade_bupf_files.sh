# A BUPF package file installed inside the camera: a file, a gzip tar
# archive unpacked between its pre- and post-install scripts (paths with a
# space and a quote reach the shell as one word each), and a whole-flash
# image handed to upflash; the reset flag wipes the stored configuration.
# devsim: no-agent
. "$(dirname "$0")/lib.sh"

probe=
for preset in asan debug clang release tsan; do
  [ -x "$REPO/build/$preset/tests/upgrade/install_probe" ] && { probe=$REPO/build/$preset/tests/upgrade/install_probe; break; }
done
[ -n "$probe" ] || { echo "no install_probe built"; exit 77; }
cam_put "$probe" /tmp/install_probe 755

tmpd=$(mktemp -d)
trap 'rm -rf "$tmpd"' EXIT
mkdir -p "$tmpd/root/dev" "$tmpd/root/usr/etc"
cat > "$tmpd/root/dev/update_pre" <<'SCRIPT'
#!/bin/sh
echo "pre $(cat /usr/etc/archived.txt 2>/dev/null || echo none)" >> /tmp/order
SCRIPT
cat > "$tmpd/root/dev/update_after" <<'SCRIPT'
#!/bin/sh
echo "post $(cat /usr/etc/archived.txt)" >> /tmp/order
SCRIPT
echo unpacked > "$tmpd/root/usr/etc/archived.txt"
tar -C "$tmpd/root" -czf "$tmpd/archive.tar.gz" dev/update_pre dev/update_after usr/etc/archived.txt
head -c 300000 /dev/urandom > "$tmpd/flash.img"

python3 "$REPO/tests/system/lib/upgrade_file.py" bupf "$tmpd/update.bupf" --board 0x3105 --reset \
  --package "8,text:new settings,name=/usr/etc/new.cfg" \
  --package "9,$tmpd/archive.tar.gz,name=ignored" \
  --package "22,$tmpd/flash.img" \
  --package "7,fill:0:100"
cam mkdir -p "/tmp/it's here"
cam_put "$tmpd/update.bupf" "/tmp/it's here/update.bupf"
cam sh -c 'echo old > /usr/etc/cfgfiles/stored.json'

step "a file of another board is refused and changes nothing"
out=$(cam /tmp/install_probe "/tmp/it's here/update.bupf" 0x9999 2>&1)
expect_match "$out" "result -1" "refused"
expect_match "$out" "Updata package boardtype mismatch device \[0x9999\]" "refusal logged"
! cam test -e /usr/etc/new.cfg || fail "a refused file wrote a file"
[ ! -e "$SIM/upflash" ] || [ -z "$(ls "$SIM/upflash")" ] || fail "a refused file reached upflash"

step "installed: file, archive between its scripts, whole-flash image, reset"
out=$(cam /tmp/install_probe "/tmp/it's here/update.bupf" 0x3105 2>&1)
expect_match "$out" "result 0" "installed"
expect_eq "$(cam cat /usr/etc/new.cfg)" "new settings" "the file"
expect_eq "$(cam cat /tmp/order)" "$(printf 'pre none\npost unpacked')" "scripts around the unpacking"
expect_eq "$(cam cat /usr/etc/archived.txt)" unpacked "archive unpacked over /"
for gone in "/tmp/it's here/tarfileupdate.tar.gz" "/tmp/it's here/tarfileupdate.tar" /dev/update_pre /dev/update_after \
            /dev/update.flash /usr/etc/cfgfiles/stored.json; do
  ! cam test -e "$gone" || fail "$gone is left"
done
cmp "$tmpd/flash.img" "$SIM/upflash/0-update.flash" || fail "upflash got other bytes"

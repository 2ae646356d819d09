# Upgrade files installed inside the camera. A BUPF package file: whole
# partitions by type, number and name (never "factory"), a file, a gzip tar
# archive unpacked between its pre- and post-install scripts (paths with a
# space and a quote reach the shell as one word each), and a whole-flash
# image handed to upflash; the reset flag wipes the stored configuration.
# An RPUF image: parts across partitions and around the bad NAND block.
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
head -c 1000000 /dev/urandom > "$tmpd/rootfs.img"
head -c 300000 /dev/urandom > "$tmpd/config.img"
head -c 100000 /dev/urandom > "$tmpd/kernel.img"
flash=$("$DEVSIM" path flash)
for n in 0 1 2 3 4 5; do cp "$flash/mtd$n.img" "$tmpd/mtd$n.before"; done

# The image a partition holds after a whole-partition write of FILE.
expect_partition() { # N FILE
  local n=$1 size
  size=$(stat -c %s "$2")
  cmp -n "$size" "$2" "$flash/mtd$n.img" || fail "mtd$n does not begin with $(basename "$2")"
  expect_eq "$(tail -c +$((size + 1)) "$flash/mtd$n.img" | tr -d '\377' | wc -c)" 0 "mtd$n erased after its data"
}

python3 "$REPO/tests/system/lib/upgrade_file.py" bupf "$tmpd/update.bupf" --board 0x3105 --reset \
  --package "5,$tmpd/rootfs.img" \
  --package "20,$tmpd/config.img,name=config" \
  --package "21,$tmpd/kernel.img,number=2" \
  --package "21,fill:0:65536,number=6" \
  --package "20,fill:0:65536,name=FACTORY" \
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
for n in 0 1 2 3 4 5; do
  cmp "$tmpd/mtd$n.before" "$flash/mtd$n.img" || fail "mtd$n changed by a refused file"
done

step "installed: partitions, file, archive between its scripts, whole-flash image, reset"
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
expect_partition 2 "$tmpd/rootfs.img"
expect_partition 4 "$tmpd/config.img"
expect_partition 1 "$tmpd/kernel.img"
cmp "$tmpd/mtd5.before" "$flash/mtd5.img" || fail "factory was written"

step "an RPUF image: a part from kernel on into rootfs, one around app's bad block"
# kernel ends at 2304 KiB; app begins at 6400 KiB and its block at 3 MiB is bad.
head -c $((128 * 1024)) /dev/urandom > "$tmpd/cross.bin"
head -c $((3200 * 1024)) /dev/urandom > "$tmpd/app.bin"
"$TIDECTL" pack rpuf - -o "$tmpd/update.rpuf" <<EOF
board 0xA31C
part 2240K $tmpd/cross.bin
part 6400K $tmpd/app.bin
EOF
cam_put "$tmpd/update.rpuf" /tmp/update.rpuf
cp "$flash/mtd2.img" "$tmpd/rootfs.before"
out=$(cam /tmp/install_probe /tmp/update.rpuf 2>&1)
expect_match "$out" "result 0" "RPUF installed"
cmp <(head -c 65536 "$tmpd/cross.bin") <(tail -c 65536 "$flash/mtd1.img") || fail "kernel's last block"
cmp <(tail -c 65536 "$tmpd/cross.bin") <(head -c 65536 "$flash/mtd2.img") || fail "rootfs's first block"
cmp <(tail -c +65537 "$tmpd/rootfs.before") <(tail -c +65537 "$flash/mtd2.img") || fail "rest of rootfs"
cmp <(head -c $((3 * 1024 * 1024)) "$tmpd/app.bin") <(head -c $((3 * 1024 * 1024)) "$flash/mtd3.img") \
  || fail "app up to its bad block"
cmp <(tail -c +$((3 * 1024 * 1024 + 1)) "$tmpd/app.bin") \
    <(tail -c +$((3 * 1024 * 1024 + 128 * 1024 + 1)) "$flash/mtd3.img" | head -c $((128 * 1024))) \
  || fail "app after its bad block"

#!/usr/bin/env bash
# The camera fetches files with busybox tftp and ftpget from the real TFTP
# and FTP servers on the PC, the way the agent does.
. "$(dirname "$0")/lib.sh"

tftp_dir=$("$DEVSIM" path tftp)
ftp_dir=$("$DEVSIM" path ftp)
user=$("$DEVSIM" path ftp-user)
pass=$("$DEVSIM" path ftp-pass)

head -c 300000 /dev/urandom > "$tftp_dir/fw.bin"
cp "$tftp_dir/fw.bin" "$ftp_dir/fw.bin"
chmod 644 "$tftp_dir/fw.bin" "$ftp_dir/fw.bin"
want=$(md5sum < "$tftp_dir/fw.bin" | cut -d' ' -f1)

step "tftp"
cam tftp -g -l /dev/updatefile -r fw.bin "$PC_IP" 69 2>/dev/null
expect_eq "$(cam md5sum /dev/updatefile | cut -d' ' -f1)" "$want" "file fetched by tftp"
cam rm /dev/updatefile
! cam tftp -g -l /dev/updatefile -r missing.bin "$PC_IP" 2>/dev/null || fail "tftp of a missing file succeeded"

step "ftp with a user and a password"
cam ftpget -u "$user" -p "$pass" "$PC_IP" /dev/updatefile fw.bin
expect_eq "$(cam md5sum /dev/updatefile | cut -d' ' -f1)" "$want" "file fetched by ftp"
cam rm /dev/updatefile
! cam ftpget -u "$user" -p wrong "$PC_IP" /dev/updatefile fw.bin 2>/dev/null || fail "ftp with a wrong password succeeded"
cam test ! -s /dev/updatefile || fail "a refused login left data"

#!/usr/bin/env bash
# devsim: agent
# Three upgrades, each with a reboot: a loaded machine needs more than the
# default limit.
# timeout: 600
# tidectl upgrade from the PC side: an RPUF image over the tool's own FTP
# server (the default, as the camera offers FTP; its one-time password
# shows nowhere), a BUPF package file (a partition by name, one by number and an
# archive) over tftpd-hpa, and an RPUF image over vsftpd with the FTP
# password from the environment. Each time the flash holds exactly the
# new bytes, the camera reboots into the new app image and the tool's last
# line names the version it now runs; the password shows nowhere.
. "$(dirname "$0")/agent_lib.sh"
. "$(dirname "$0")/lib/upgrade.sh"

flash=$("$DEVSIM" path flash)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
readonly KIB=1024

agent_wait
version() { tidectl discover --json --iface lan0 | jpath 0/Version; }
expect "factory version" "$(version)" 2.4.1

# The app partition read back begins with IMAGE and is erased (0xFF) up to
# the end of the ERASE_KIB the upgrade erased.
expect_app() { # IMAGE ERASE_KIB
  "$DEVSIM" flash read app "$work/app.back"
  cmp -n "$(stat -c %s "$1")" "$1" "$work/app.back" || fail "app partition differs from $1"
  expect "erased after the image" \
    "$(head -c $(($2 * KIB)) "$work/app.back" | tail -c +$(($(stat -c %s "$1") + 1)) | tr -d '\377' | wc -c)" 0
}

step "RPUF over the tool's own server: FTP by default"
"$DEVSIM" image app "$work/app1.img" --version 2.5.0 --svn 2400
python3 "$REPO/tests/system/lib/upgrade_file.py" rpuf "$work/fw1.rpuf" --board 0xA31C --part "6400,256,$work/app1.img"
rc=0; out=$(tidectl upgrade "$CAM_SERIAL" "$work/fw1.rpuf" --reboot-wait 6) || rc=$?
echo "$out"
expect "status" "$rc" 0
expect_match "$(tail -n1 <<<"$out")" "^$CAM_SERIAL: upgraded to version 2.5.0 \(was 2.4.1\) in [0-9]+ s, back on $CAM_IP$" "outcome line"
expect_match "$out" "stage 2 transfer" "plain progress lines off a terminal"
expect_match "$out" "starting the job, the file by FTP from $PC_IP:[0-9]+" "FTP chosen without being asked"
# The camera fetched with its ftpget and a user made for this run; the
# password is shown masked only.
fetch=$(grep -E 'ftpget -u cam[0-9a-f]{8} -p ' "$SIM/agent.log" | tail -n1)
[ -n "$fetch" ] || fail "the camera's ftpget with the run's user is not in its log"
expect_match "$fetch" "-p \\*+ -P [0-9]+ $PC_IP /dev/updatefile fw1.rpuf" "the password masked"
! grep -qE '[0-9a-f]{32}' <<<"$fetch" || fail "the one-time password shows"
expect_app "$work/app1.img" 256
expect "version after" "$(version)" 2.5.0
pass "RPUF, built-in server"

step "BUPF over tftpd-hpa: partition by name and by number, an archive"
"$DEVSIM" image app "$work/app2.img" --version 2.6.0 --svn 2500
head -c $((200 * KIB)) /dev/urandom > "$work/config.img"
mkdir -p "$work/root/usr/etc"
echo from-the-archive > "$work/root/usr/etc/archived.txt"
tar -C "$work/root" -czf "$work/archive.tar.gz" usr/etc/archived.txt
python3 "$REPO/tests/system/lib/upgrade_file.py" bupf "$work/fw2.bupf" --board 0xA31C \
  --package "20,$work/app2.img,name=app" --package "21,$work/config.img,number=5" \
  --package "9,$work/archive.tar.gz,name=x"
cp "$work/fw2.bupf" "$tftp_dir/fw2.bupf" && chmod 644 "$tftp_dir/fw2.bupf"
# --no-wait with the longest reboot wait: the archive's file is looked at
# before the reboot takes the camera's tmpfs away.
rc=0; out=$(tidectl upgrade "$CAM_SERIAL" "$work/fw2.bupf" --server "tftp://$PC_IP/fw2.bupf" --reboot-wait 20 --no-wait) || rc=$?
echo "$out"
expect "status" "$rc" 0
expect_match "$(tail -n1 <<<"$out")" "^$CAM_SERIAL: upgraded in [0-9]+ s; the camera reboots now$" "outcome line"
expect "archive unpacked" "$(cam cat /usr/etc/archived.txt)" from-the-archive
cmp -n $((200 * KIB)) "$work/config.img" "$flash/mtd4.img" || fail "config partition by number"
expect_app "$work/app2.img" 128
wait_until 60 sh -c '! "$DEVSIM" cam true 2>/dev/null' || fail "the camera did not reboot"
wait_until 120 "$DEVSIM" status >/dev/null || fail "the camera did not come back"
agent_wait
expect "version after" "$(version)" 2.6.0
pass "BUPF, tftpd-hpa"

step "RPUF over vsftpd, the password from the environment"
"$DEVSIM" image app "$work/app3.img" --version 2.7.0 --svn 2600
python3 "$REPO/tests/system/lib/upgrade_file.py" rpuf "$work/fw3.rpuf" --board 0xA31C --part "6400,128,$work/app3.img"
cp "$work/fw3.rpuf" "$ftp_dir/fw3.rpuf" && chmod 644 "$ftp_dir/fw3.rpuf"
rc=0; out=$("$DEVSIM" pc env TIDECTL_FTP_USER="$ftp_user" TIDECTL_FTP_PASSWORD="$ftp_pass" \
  "$TIDECTL" upgrade "$CAM_SERIAL" "$work/fw3.rpuf" --server "ftp://$PC_IP/fw3.rpuf" --reboot-wait 6 2>&1) || rc=$?
echo "$out"
expect "status" "$rc" 0
expect_match "$(tail -n1 <<<"$out")" "^$CAM_SERIAL: upgraded to version 2.7.0 \(was 2.6.0\)" "outcome line"
! grep -qF -- "$ftp_pass" <<<"$out" || fail "the password is in the tool's output"
expect_secret_kept "$ftp_pass"
expect_app "$work/app3.img" 128
pass "RPUF, vsftpd"

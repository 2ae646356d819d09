# DELETE during the fetch asks for the cancel (-103, HTTP 400); the next
# iteration ends the job, stops the fetch tool and does not reboot. Starts
# that cannot run are refused: a second one while a job runs, TransMode 4,
# and values that the tools would read as options.
# devsim: agent
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/lib/upgrade.sh"

# An FTP server that accepts and then says nothing keeps ftpget waiting.
pc sh -c 'setsid python3 -c "
import socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((\"$1\", 2121)); s.listen(4)
conns = []
while True:
    conns.append(s.accept()[0])
" >/dev/null 2>&1 < /dev/null &' _ "$PC_IP"
trap 'pc pkill -f "bind\\(\\(\"$PC_IP\", 2121" 2>/dev/null || true' EXIT

uri=$(start_job "{\"TransMode\":8,\"FtpServer\":\"$PC_IP\",\"FtpPort\":2121,\"FilePath\":\"fw.bin\",
                  \"FileSize\":1000,\"UserName\":\"$ftp_user\",\"Password\":\"$ftp_pass\",
                  \"Md5sum\":\"0123456789abcdef0123456789abcdef\",\"RebootTime\":6}")
wait_until 20 cam pidof ftpget >/dev/null || fail "ftpget never started"
tool=$(cam pidof ftpget)
if cam sh -c "tr '\\0' ' ' < /proc/$tool/cmdline" | grep -qF -- "$ftp_pass"; then
  echo "NOTE: busybox ftpget shows the password in its process listing while it runs"
fi

step "refused Starts"
expect_eq "$(code_of "$(request /Update/Start post '{"TransMode":128,"FilePath":"/update/fw.bin"}')")" -1 \
  "Start while a job runs"
wait_job 5 "$uri" '.Status == 0 and .Partial == 2'

step "cancel during the fetch"
expect_eq "$(code_of "$(request "$uri" delete)")" -103 "DELETE during the fetch"
wait_job 10 "$uri" '.Status == -2'
wait_until 10 sh -c '! "$DEVSIM" cam pidof ftpget >/dev/null' || fail "ftpget still runs after the cancel"
cam test ! -e /dev/updatefile || fail "/dev/updatefile left after the cancel"

body=$(request /Update/Start post '{"TransMode":4,"TftpServer":"192.0.2.1","FilePath":"fw.bin"}')
expect_eq "$(code_of "$body")" -1 "Start with TransMode 4"
grep -q 'nTransMode\[4\] not support!!!!' "$SIM/agent.log" || fail "refusal of mode 4 not logged"
for data in '{"TransMode":2,"TftpServer":"-b8","FilePath":"fw.bin"}' \
            '{"TransMode":8,"FtpServer":"192.0.2.1","FilePath":"-c"}'; do
  body=$(request /Update/Start post "$data")
  expect_eq "$(code_of "$body")" -1 "Start with $data"
  expect_match "$(jq -r '.Header.Describe' <<<"$body")" "must not begin with '-'" "refusal reason"
done

sleep 8
[ -z "$(call_time reboot)" ] || fail "a cancel rebooted the camera"
expect_secret_kept "$ftp_pass"

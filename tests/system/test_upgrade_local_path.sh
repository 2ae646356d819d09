# A local-file job deletes its file when it ends, so Start takes only a
# plain file in a directory that receives uploads (/tmp, /update): a
# request naming the camera's settings, directly, through ".." or through
# a link, is refused with -1, and the settings survive: no job holds them
# for a wrong digest or a DELETE to delete.
# devsim: agent
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/lib/upgrade.sh"

core=/usr/etc/cfgfiles/Core.json
before=$(cam md5sum "$core")
cam ln -s "$core" /tmp/core-link
cam mkdir -p /update/dir

for path in "$core" /update/../usr/etc/cfgfiles/Core.json /tmp/core-link /update/dir /tmp/none.bin cfgfiles/Core.json; do
  step "Start naming $path"
  body=$(request /Update/Start post "{\"TransMode\":128,\"FilePath\":\"$path\",\"Md5sum\":\"0123456789abcdef0123456789abcdef\"}")
  expect_eq "$(code_of "$body")" -1 "Start naming $path"
  expect_match "$(jq -r '.Header.Describe' <<<"$body")" "^FilePath " "refusal reason"
done
sleep 3
expect_eq "$(cam md5sum "$core")" "$before" "the core settings after the refused Starts"
cam test -L /tmp/core-link || fail "the link was removed"
[ -z "$(call_time reboot)" ] || fail "a refused Start rebooted the camera"

step "an uploaded file is still taken, and a cancel removes it"
cam sh -c 'head -c 1000 /dev/urandom > /tmp/fw.bin'
uri=$(start_job '{"TransMode":128,"FilePath":"/tmp/fw.bin","Md5sum":"0123456789abcdef0123456789abcdef"}')
request "$uri" delete >/dev/null
wait_job 10 "$uri" '.Status == -2'
wait_until 10 cam test ! -e /tmp/fw.bin || fail "the cancelled job's file is left"

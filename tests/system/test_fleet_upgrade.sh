#!/usr/bin/env bash
# devsim: agent --cameras 8
# A LAN of eight cameras fresh from the factory, all on one address: every
# one discovered, each given its own address by its MAC (permanent, so that
# it lasts through the upgrade's reboot), and all upgraded by one command
# with a raw image. One of them is another board: the tool refuses the
# image for it before anything stops, and it fails alone and is reported
# so, keeping its firmware and its services, while the others reboot into
# the new version, each on the address it was given. The fleet's report
# holds every camera; one named but silent is listed as such, and a retry
# from a report finds its cameras again by serial number and MAC.
# timeout: 400
. "$(dirname "$0")/lib.sh"

readonly N=8 BROKEN=5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

serials() { tidectl discover --json | jq -r '.[].SerialNumber' | sort | tr '\n' ' '; }
version_of() { jq -r --arg s "$1" '.[] | select(.SerialNumber == $s) | .Version' <<<"$2"; }

step "every camera answers one discovery, all from the factory address"
all_answer() { [ "$(tidectl discover --json | jq length)" -eq $N ]; }
wait_until 60 all_answer || fail "not every agent answers: $(tidectl discover)"
found=$(tidectl discover --json)
expect_eq "$(jq -r '[.[].Ipv4] | unique | join(" ")' <<<"$found")" "$CAM_IP" "the cameras' addresses"
expect_eq "$(jq -r '[.[].Mac] | unique | length' <<<"$found")" $N "distinct MACs"
broken_serial=$("$DEVSIM" cam $BROKEN sed -n 's/^SerialNumber=//p' /sim/factory.ini)
expect_eq "$(jq -r --arg m "$("$DEVSIM" cam $BROKEN cat /sys/class/net/eth0/address)" \
  '.[] | select(.Mac == $m) | .SerialNumber' <<<"$found")" "$broken_serial" "camera $BROKEN's record"

step "an address each, by MAC over broadcast"
tidectl assign-ips 192.0.2.100 --gateway "$PC_IP" > "$work/assign" || fail "assign-ips: $(cat "$work/assign")"
cat "$work/assign"
expect_eq "$(grep -c 'done (permanent)' "$work/assign")" $N "cameras given a permanent address"
found=$(tidectl discover --json)
expect_eq "$(jq -r '[.[].Ipv4] | unique | length' <<<"$found")" $N "distinct addresses"
# Each camera holds the address the tool said it gave it.
for k in 1 $BROKEN $N; do
  mac=$("$DEVSIM" cam $k cat /sys/class/net/eth0/address)
  want=$(awk -v m="$mac" '$2 == m { print $5 }' "$work/assign")
  expect_match "$("$DEVSIM" cam $k ip -o -4 addr show eth0)" "inet ${want//./\\.}/24" "camera $k's address"
  expect_match "$("$DEVSIM" cam $k ip route show default)" "via $PC_IP" "camera $k's gateway"
done

step "all upgraded in one command; the camera of another board fails alone"
"$DEVSIM" cam $BROKEN sed -i 's/^BoardNumber=.*/BoardNumber=0x5A5A/' /sim/factory.ini
flash=$("$DEVSIM" path $BROKEN flash)
before=$(md5sum < "$flash/mtd3.img")
# The new app image over the first two blocks of the app partition (at
# 6400 KiB in the partitions laid end to end), for this board only.
"$DEVSIM" image app "$work/app.img" --version 2.5.0 --svn 2400 --build-date 2026-12-01
python3 "$REPO/tests/system/lib/upgrade_file.py" rpuf "$work/fw.rpuf" --board 0xA31C \
  --part "6400,256,$work/app.img"
rc=0
tidectl upgrade --all "$work/fw.rpuf" --parallel $N --reboot-wait 6 --report "$work/fleet.json" > "$work/out" 2>&1 || rc=$?
cat "$work/out"
expect_eq "$rc" 1 "exit status with one camera failed"
table=$(sed -n '/^CAMERA /,$p' "$work/out" | sed '1d; $d')
expect_eq "$(grep -c ' upgraded$' <<<"$table")" $((N - 1)) "cameras upgraded"
row=$(grep "^$broken_serial " <<<"$table")
expect_match "$row" "^$broken_serial +192\.0\.2\.[0-9]+ +2\.4\.1 +- +[0-9.]+s +left out: refused before anything was stopped: .*\[board\]" "the refused camera's row"
# The table's address is the one each camera came back on: the assigned one.
for k in 1 $N; do
  serial=$("$DEVSIM" cam $k sed -n 's/^SerialNumber=//p' /sim/factory.ini)
  mac=$("$DEVSIM" cam $k cat /sys/class/net/eth0/address)
  want=$(awk -v m="$mac" '$2 == m { print $5 }' "$work/assign")
  expect_match "$(grep "^$serial " <<<"$table")" "^$serial +${want//./\\.} .* upgraded$" "camera $k's row"
done
expect_eq "$(tail -n1 "$work/out")" "$((N - 1)) of $N done, 1 left out" "overall line"
# Out of a pipe the overall line comes when it changes, not per progress
# line (and once more under the table).
overall=$(head -n -1 "$work/out" | grep " of $N done")
expect_eq "$(wc -l <<<"$overall")" "$(uniq <<<"$overall" | wc -l)" "overall lines repeated"
report=$(cat "$work/fleet.json")
expect_eq "$(jq length <<<"$report")" $N "cameras in the report"
expect_eq "$(jq '[.[] | select(.outcome == "upgraded" and .new_version == "2.5.0")] | length' <<<"$report")" $((N - 1)) "upgraded in the report"
expect_match "$(jq -r --arg s "$broken_serial" '.[] | select(.serial == $s) | [.mac, .addresses[0], .old_version, .started, .outcome, .reason] | join("|")' <<<"$report")" \
  "^$("$DEVSIM" cam $BROKEN cat /sys/class/net/eth0/address)\|192\.0\.2\.[0-9]+\|2\.4\.1\|20[0-9-]+T[0-9:]+Z\|left_out\|refused .*\[board\]" "the refused camera's record"

step "the others run the new version on their assigned addresses, the failed one its old firmware"
# The failed camera was never stopped and answers throughout.
back() { [ "$(tidectl discover --json | jq length)" -eq $N ]; }
wait_until 120 back || fail "the cameras do not all answer: $(tidectl discover)"
found=$(tidectl discover --json)
for s in $(jq -r '.[].SerialNumber' <<<"$found"); do
  [ "$s" != "$broken_serial" ] || continue
  expect_eq "$(version_of "$s" "$found")" 2.5.0 "version of $s"
done
expect_eq "$(version_of "$broken_serial" "$found")" 2.4.1 "version of the failed camera"
for k in $(seq 1 $N); do
  mac=$("$DEVSIM" cam $k cat /sys/class/net/eth0/address)
  want=$(awk -v m="$mac" '$2 == m { print $5 }' "$work/assign")
  expect_match "$("$DEVSIM" cam $k ip -o -4 addr show eth0)" "inet ${want//./\\.}/24" "camera $k's address after the upgrade"
done
expect_eq "$("$DEVSIM" status $BROKEN | sed -n 's/^firmware: \([^ ]*\).*/\1/p')" 2.4.1 "the failed camera's firmware"
expect_eq "$(md5sum < "$flash/mtd3.img")" "$before" "the failed camera's app partition"

step "a named camera that never answers is listed; a retry finds its cameras by serial number and MAC"
# A file that names its version, so that a camera now on 2.5.0 is up to date.
"$TIDECTL" pack rpuf - -o "$work/fw-2.5.0.rpuf" --version 2.5.0 <<EOF >/dev/null
board 0xA31C
part 6400K $work/app.img erase=256K
EOF
rc=0
tidectl upgrade "$broken_serial" A31C99999999 "$work/fw-2.5.0.rpuf" --report "$work/named.csv" > "$work/out" 2>&1 || rc=$?
cat "$work/out"
expect_eq "$rc" 1 "exit status with a silent camera"
expect_match "$(grep '^A31C99999999 ' "$work/out")" "^A31C99999999 +- +- +- +- +silent: no camera with this serial number answered discovery" "the silent camera's row"
expect_eq "$(tail -n1 "$work/out")" "0 of 2 done, 1 left out, 1 silent" "overall line"
expect_eq "$(head -n1 "$work/named.csv" | tr -d '\r')" "serial,mac,addresses,old_version,new_version,started,seconds,outcome,reason" "CSV header"
expect_match "$(grep '^A31C99999999,' "$work/named.csv")" "^A31C99999999,,,,,,0\.0,silent,no camera" "the silent camera's record"
# Camera 1 put down as failed on an address it never had, its reason
# quoted as a spreadsheet writes it: the retry finds it where it is.
serial1=$("$DEVSIM" cam 1 sed -n 's/^SerialNumber=//p' /sim/factory.ini)
printf '%s,%s,192.0.2.250,2.4.1,,,1.0,failed,"no reply, ""stage 2"""\r\n' "$serial1" \
  "$("$DEVSIM" cam 1 cat /sys/class/net/eth0/address)" >> "$work/named.csv"
rc=0
tidectl upgrade --retry-failed "$work/named.csv" "$work/fw-2.5.0.rpuf" > "$work/out" 2>&1 || rc=$?
cat "$work/out"
expect_eq "$rc" 1 "exit status of the retry, the silent camera still silent"
table=$(sed -n '/^CAMERA /,$p' "$work/out" | sed '1d; $d')
expect_eq "$(wc -l <<<"$table")" 2 "cameras retried (not the left-out one)"
expect_match "$(grep "^$serial1 " <<<"$table")" "^$serial1 +192\.0\.2\.[0-9]+ +2\.5\.0 +2\.5\.0 +- +up to date" "camera 1 found again"
expect_match "$(grep '^A31C99999999 ' <<<"$table")" "silent" "the silent camera again"
rc=0; out=$(tidectl upgrade --retry-failed "$work/fleet.json" "$work/fw-2.5.0.rpuf" 2>&1) || rc=$?
expect_eq "$rc" 2 "exit status of a retry with nothing to retry"
expect_match "$out" "names no camera that failed, was silent or was interrupted" "why"

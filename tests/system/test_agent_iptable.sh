#!/usr/bin/env bash
# devsim: agent
# timeout: 600
# ClearIpTable flushes the camera's packet filter only for a request with
# its serial number and only in the first 180 loop iterations after start.
. "$(dirname "$0")/agent_lib.sh"

agent_wait
started=$(date +%s)
clear_table() { client "{\"Header\":{\"Uri\":\"/Update/ClearIpTable\",\"Method\":\"post\"},\"Data\":{\"SerialNumber\":\"$1\"}}"; }
rule=(INPUT -p tcp --dport 9999 -j DROP)
has_rule() { cam iptables -C "${rule[@]}" 2>/dev/null; }

cam iptables -A "${rule[@]}"
out=$(clear_table OTHER-CAMERA)
expect "other camera" "$(jpath 0/body/Header/Code <<<"$out")" -1
has_rule || fail "another camera's request flushed the filter"
out=$(clear_table "$CAM_SERIAL")
expect "clear code" "$(jpath 0/body/Header/Code <<<"$out")" 0
expect_missing "no send type" "$out" 0/body/Header/SendType
if has_rule; then fail "the rule is still there"; fi
pass "ClearIpTable flushes the filter in the first minutes"

# After the window (180 iterations of about a second each).
cam iptables -A "${rule[@]}"
wait_s=$(( started + 190 - $(date +%s) ))
[ "$wait_s" -le 0 ] || sleep "$wait_s"
out=$(clear_table "$CAM_SERIAL")
expect "late clear code" "$(jpath 0/body/Header/Code <<<"$out")" -1
has_rule || fail "a late request flushed the filter"
pass "ClearIpTable is refused after the first 180 iterations"

#!/usr/bin/env bash
# devsim: agent --no-autoboot
# The agent killed (SIGKILL) in every stage of an upgrade job, and while
# the chip is inside an erase and a write: nothing answers until the
# camera boots again; the next boot never reports the job as done, the
# flash holds what the chip did, and the camera answers discovery unless
# its app partition was left half written. Whether the watchdog was
# running at the kill says if a camera comes back by itself (armed) or
# stays down until its power is cycled (off).
# timeout: 600
. "$(dirname "$0")/agent_lib.sh"
. "$(dirname "$0")/lib/upgrade.sh"
. "$(dirname "$0")/lib/power.sh"

while read -r stage point expected watchdog; do
  [ "$point" = - ] && point=
  power_case kill "$stage" "$point"
  expect_outcome "${expected//_/ }" "$watchdog"
done <<'CASES'
0 -            boots_2.4.1   armed
2 -            boots_2.4.1   armed
3 -            boots_2.4.1   armed
4 -            boots_2.4.1   armed
5 config-erase boots_2.4.1   off
5 app-write    no_boot_(app) off
7 -            boots_2.5.0   armed
CASES
printf '%s\n' "${results[@]}"

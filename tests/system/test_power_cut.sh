#!/usr/bin/env bash
# devsim: agent --no-autoboot
# The camera's power cut in every stage of an upgrade job, and inside an
# erase and a write of its flash: the next boot never reports the job as
# done, the flash holds exactly what the chip did before the cut, and the
# camera answers discovery with the firmware its app partition holds, or
# does not boot when the cut left that partition half written. One case
# where the chip fails (EIO) rather than stopping the agent with it, for
# each installer: the job must end failed.
# timeout: 600
. "$(dirname "$0")/agent_lib.sh"
. "$(dirname "$0")/lib/upgrade.sh"
. "$(dirname "$0")/lib/power.sh"

# stage, point in stage 5, chip failing, outcome of the next boot
while read -r stage point mode expected; do
  [ "$point" = - ] && point=
  [ "$mode" = - ] && mode=
  power_case cut "$stage" "$point" "$mode"
  expect_outcome "${expected//_/ }"
done <<'CASES'
0 - -            boots_2.4.1
2 - -            boots_2.4.1
3 - -            boots_2.4.1
4 - -            boots_2.4.1
5 config-write - boots_2.4.1
5 app-erase -    no_boot_(app)
5 app-write -    no_boot_(app)
5 app-write fail no_boot_(app)
5 bupf-app-erase fail no_boot_(app)
7 - -            boots_2.5.0
CASES
printf '%s\n' "${results[@]}"

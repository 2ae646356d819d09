# The slot choice of a camera with two app slots (U-Boot hush shell).
#
# boot_slot          "a" or "b": the slot to boot (unset: "a")
# upgrade_available  "1" while that slot is on trial, else "0" or unset
# bootcount          boots of the trial slot so far
# bootlimit          boots a trial slot gets
# rollback           set here to the slot abandoned when the count ran out
#
# On a trial boot the count goes up by one and is saved before anything
# else happens, so that a firmware which hangs or resets still uses up
# its boots; once it is past the limit the other slot, the one that ran
# before the upgrade, boots again. The environment is written only on
# trial boots: a confirmed camera boots without touching the flash.
#
# Only commands that every U-Boot with the hush shell has: no setexpr
# (many board builds lack it), so the count goes up through a table. A
# count the table does not hold, or that is not a number, is spent.
# The names of this script's own variables start with sb_; they are
# shell variables and never reach the saved environment.

sb_default_limit=3

if test "${boot_slot}" = b; then
  sb_slot=b
  sb_other=a
else
  sb_slot=a
  sb_other=b
fi
sb_limit=${bootlimit}
if test -z "${sb_limit}"; then
  sb_limit=${sb_default_limit}
fi
sb_count=${bootcount}
if test -z "${sb_count}"; then
  sb_count=0
fi
sb_fallback=0

if test "${upgrade_available}" = 1; then
  sb_next=none
  sb_prev=0
  for sb_n in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16; do
    if test "${sb_count}" = "${sb_prev}"; then
      sb_next=${sb_n}
    fi
    sb_prev=${sb_n}
  done
  if test "${sb_next}" = none; then
    sb_fallback=1
  elif test ${sb_next} -gt ${sb_limit}; then
    sb_fallback=1
  fi
  if test ${sb_fallback} = 1; then
    setenv rollback ${sb_slot}
    setenv boot_slot ${sb_other}
    setenv upgrade_available 0
    setenv bootcount 0
    sb_slot=${sb_other}
    sb_count=0
  else
    setenv bootcount ${sb_next}
    sb_count=${sb_next}
  fi
  saveenv || echo "slot-boot: the environment could not be saved"
fi

echo "slot-boot: slot=${sb_slot} bootcount=${sb_count} bootlimit=${sb_limit} fallback=${sb_fallback}"
# How a slot's kernel is loaded is the board's: its environment names a
# command for each slot.
run slot_boot_${sb_slot}

#!/usr/bin/env bash
# devsim: no-agent
# The simulated camera comes up with its flash: NOR partitions for boot,
# kernel and root file system, NAND ones for the application (one block
# bad from the factory) and the settings, and "factory"; each image is
# exactly as long as its partition, erased but for the firmware's file
# systems in rootfs and app, where `devsim path flash` says, and the
# camera finds the same files under /sim/flash.
. "$(dirname "$0")/lib.sh"

flash=$("$DEVSIM" path flash)
expect_eq "$flash" "$SIM/flash" "devsim path flash"
desc=$flash/partitions.json
[ -f "$desc" ] || fail "no flash description"

step "partitions"
expect_eq "$(jq -r '.Partitions[] | "\(.Number) \(.Name) \(.Type)"' "$desc" | tr '\n' ' ')" \
  "0 boot NOR 1 kernel NOR 2 rootfs NOR 3 app NAND 4 config NAND 5 factory NOR " "layout"
expect_eq "$(jq -c '[.Partitions[] | select(.Type == "NAND") | .BadBlocks | length] | add' "$desc")" 1 \
  "one bad NAND block"

step "images"
jq -r '.Partitions[] | "\(.Number) \(.Name) \(.Size)"' "$desc" | while read -r n name size; do
  img=$flash/mtd$n.img
  expect_eq "$(stat -c %s "$img")" "$size" "size of mtd$n"
  case "$name" in
    rootfs|app)
      # The firmware's file systems: a squashfs image at the start, the
      # rest of the partition erased.
      expect_eq "$(head -c 4 "$img")" hsqs "squashfs magic of $name"
      expect_eq "$(tail -c +131073 "$img" | tr -d '\377' | wc -c)" 0 "mtd$n erased past its image" ;;
    *) expect_eq "$(tr -d '\377' < "$img" | wc -c)" 0 "mtd$n erased" ;;
  esac
done
expect_eq "$(cam md5sum /sim/flash/partitions.json | cut -d' ' -f1)" "$(md5sum < "$desc" | cut -d' ' -f1)" \
  "the camera's view"

#!/usr/bin/env bash
# devsim: agent
# A camera upgraded from the PC side: a Start with TFTP of an RPUF image
# (16 MiB over rootfs, app around its bad block, and config) and then of a
# BUPF package file (app by name, config by its partition number) goes through every
# stage to 7, the partitions hold the new bytes, the camera reboots by
# itself and reports the firmware version of the new app image. Prints when
# tidectl saw each stage of the jobs.
# timeout: 900
. "$(dirname "$0")/agent_lib.sh"
. "$(dirname "$0")/lib/upgrade.sh"

flash=$("$DEVSIM" path flash)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
readonly KIB=1024 MIB=$((1024 * 1024))

discovered() { client '{"Header":{"Uri":"/Update/Discovery","Method":"get"}}' | jpath 0/body/Data/Version; }

# FILE padded with 0xFF to SIZE bytes.
pad() { # FILE SIZE
  local have
  have=$(stat -c %s "$1")
  [ "$have" -le "$2" ] || fail "$1 is larger than $2 bytes"
  head -c $(($2 - have)) /dev/zero | tr '\0' '\377' >> "$1"
}

elapsed() { awk -v now="$(date +%s.%N)" -v start="$1" 'BEGIN { printf "%.1f s", now - start }'; }

# Upgrades the camera with FILE through tidectl (its own TFTP server),
# printing each stage the tool reports with the time it was first seen;
# returns once the rebooted camera answers again.
upgrade() { # FILE
  local start out rc=0
  start=$(date +%s.%N)
  out=$(tidectl upgrade "$CAM_SERIAL" "$1" --reboot-wait 6 |
        while IFS= read -r line; do echo "$(elapsed "$start") $line" >&2; echo "$line"; done) || rc=$?
  expect_eq "$rc" 0 "tidectl upgrade status"
  expect_eq "$(grep -c '^stage 7 finished' <<<"$out")" 1 "job finished"
  agent_wait
}

agent_wait
expect_eq "$(discovered)" 2.4.1 "factory version"

step "RPUF: rootfs, app and config rewritten whole"
# Linear addresses (KiB): rootfs at 2304 (4 MiB), app at 6400 (8 MiB, one
# block bad), config at 14592 (4 MiB).
"$DEVSIM" image rootfs "$work/rootfs.img"
"$DEVSIM" image app "$work/app.img" --version 2.5.0 --svn 2400 --build-date 2026-11-30
pad "$work/rootfs.img" $((4 * MIB))
pad "$work/app.img" $((8 * MIB - 128 * KIB))
head -c $((4 * MIB)) /dev/urandom > "$work/config.img"
"$TIDECTL" pack rpuf - -o "$work/fw.rpuf" <<EOF
board 0xA31C
part 2304K $work/rootfs.img erase=4096K
part 6400K $work/app.img erase=8064K
part 14592K $work/config.img erase=4096K
EOF
upgrade "$work/fw.rpuf"
expect_eq "$(discovered)" 2.5.0 "version after the RPUF upgrade"
"$DEVSIM" flash read app "$work/app.back"
cmp -n $((8 * MIB - 128 * KIB)) "$work/app.img" "$work/app.back" || fail "app over its good blocks"
cmp "$work/config.img" "$flash/mtd4.img" || fail "config"
cmp "$work/rootfs.img" "$flash/mtd2.img" || fail "rootfs"
expect_eq "$(calls | jq -r 'select(.tool == "reboot") | .tool' | wc -l)" 1 "one reboot"

step "BUPF: app by name, config by its partition number"
"$DEVSIM" image app "$work/app2.img" --version 2.6.0 --svn 2500 --build-date 2026-12-10
head -c $((300 * KIB)) /dev/urandom > "$work/config2.img"
"$TIDECTL" pack bupf - -o "$work/fw.bupf" <<EOF
board 0x1111
board 0xA31C
partition app $work/app2.img
mtd 4 $work/config2.img
EOF
upgrade "$work/fw.bupf"
expect_eq "$(discovered)" 2.6.0 "version after the BUPF upgrade"
cmp -n "$(stat -c %s "$work/config2.img")" "$work/config2.img" "$flash/mtd4.img" || fail "config from the package"
expect_eq "$(tail -c +$((300 * KIB + 1)) "$flash/mtd4.img" | tr -d '\377' | wc -c)" 0 "config erased after its data"
expect_eq "$(calls | jq -r 'select(.tool == "reboot") | .tool' | wc -l)" 2 "second reboot"

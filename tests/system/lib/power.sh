# shellcheck shell=bash
# shellcheck disable=SC2154  # tftp_dir and the helpers come from lib/upgrade.sh
# Power cuts and kills during an upgrade job (sourced after agent_lib.sh
# and lib/upgrade.sh). One job per case: an RPUF image over TFTP whose
# first part rewrites the start of config (256 KiB) and whose second part
# puts a new app image (version 2.5.0) over its first erase block. The
# case stops the camera in one stage, boots it again, and checks what the
# next boot sees. The point bupf-app-erase installs the app image from a
# package file instead, through the package installer's partition writer.
#
#   power_case cut|kill STAGE [config-erase|config-write|app-erase|app-write|bupf-app-erase] [fail]
#
# STAGE is the job's stage as it reports it; in stage 5 the point says
# where the chip's power runs out (erase or write of either part). A cut
# stops the chip and then the camera; a kill sends SIGKILL to the agent,
# leaves the camera as the kill left it (its watchdog armed or not), then
# powers it off. "fail" lets the chip fail with EIO at the cut instead of
# holding its caller, so the agent sees the failure and must report it.

readonly KIB=1024
readonly CONFIG_KIB=14592 APP_KIB=6400          # linear flash addresses
readonly CONFIG_BYTES=$((256 * KIB)) BLOCK=$((128 * KIB))
readonly NEW_VERSION=2.5.0 STAGE_WAIT_S=60

flash=$("$DEVSIM" path flash)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# shellcheck source=tests/system/lib/chip.sh
. "$(dirname "${BASH_SOURCE[0]}")/chip.sh"
power_on() { chip_set PowerCutAfter= PowerCutHold= PoweredOff=; }

flash_sums() { (cd "$flash" && md5sum mtd*.img); }

# The factory's flash, kept to bring back a camera that no longer boots.
mkdir -p "$work/factory"
cp "$flash"/mtd*.img "$work/factory/"
"$DEVSIM" image app "$work/app.img" --version "$NEW_VERSION"
head -c "$CONFIG_BYTES" /dev/urandom > "$work/config.img"
APP_BYTES=$(stat -c %s "$work/app.img")
readonly APP_BYTES
# The bytes of the file system in the image (the squashfs superblock's
# bytes_used); the image is padded after them.
APP_USED=$(od -An -t u8 -j 40 -N 8 "$work/app.img" | tr -d ' ')
readonly APP_USED
[ "$APP_BYTES" -le "$BLOCK" ] || fail "the app image no longer fits one erase block"
python3 "$REPO/tests/system/lib/upgrade_file.py" rpuf "$tftp_dir/power.rpuf" --board 0xA31C \
  --part "$CONFIG_KIB,$((CONFIG_BYTES / KIB)),$work/config.img" \
  --part "$APP_KIB,$((BLOCK / KIB)),$work/app.img"
# The same app image as a package file, written by the package installer's
# partition writer.
python3 "$REPO/tests/system/lib/upgrade_file.py" bupf "$tftp_dir/power.bupf" --board 0xA31C \
  --package "20,$work/app.img,name=app"
chmod 644 "$tftp_dir/power.rpuf" "$tftp_dir/power.bupf"
RPUF_MD5=$(md5sum < "$tftp_dir/power.rpuf" | cut -d' ' -f1)
readonly RPUF_MD5
RPUF_SIZE=$(stat -c %s "$tftp_dir/power.rpuf")
readonly RPUF_SIZE
BUPF_MD5=$(md5sum < "$tftp_dir/power.bupf" | cut -d' ' -f1)
BUPF_SIZE=$(stat -c %s "$tftp_dir/power.bupf")
readonly BUPF_MD5 BUPF_SIZE

# Bytes the chip erases or programs before the cut, for a point in stage 5.
budget_of() {
  case "$1" in
    config-erase) echo $((BLOCK / 2)) ;;
    config-write) echo $((CONFIG_BYTES + 100 * KIB)) ;;
    app-erase) echo $((2 * CONFIG_BYTES + BLOCK / 2)) ;;
    app-write) echo $((2 * CONFIG_BYTES + BLOCK + APP_USED / 2)) ;;
    bupf-app-erase) echo $((BLOCK / 2)) ;;
    whole) echo $((2 * CONFIG_BYTES + BLOCK + APP_BYTES)) ;;
    *) fail "unknown point $1" ;;
  esac
}

# What config (mtd4) and app (mtd3) must hold after a cut at a point: the
# bytes the chip did, in the order the installer does them (erase a part,
# then write it), over what was there before.
expect_flash_at() { # POINT BEFORE_DIR
  python3 - "$(budget_of "$1")" "$2" "$flash" "$work/config.img" "$work/app.img" "$CONFIG_BYTES" "$BLOCK" <<'EOF'
import sys
left, before, now, config, app = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
config_erase, app_erase = int(sys.argv[6]), int(sys.argv[7])
def image(d, n):
    return bytearray(open("%s/mtd%d.img" % (d, n), "rb").read())
expected = {4: image(before, 4), 3: image(before, 3)}
for mtd, erase, data in ((4, config_erase, open(config, "rb").read()), (3, app_erase, open(app, "rb").read())):
    done = min(left, erase); left -= done
    expected[mtd][:done] = b"\xff" * done
    done = min(left, len(data)); left -= done
    expected[mtd][:done] = data[:done]
for mtd in (4, 3):
    got = image(now, mtd)
    if got != expected[mtd]:
        at = next(i for i in range(len(got)) if got[i] != expected[mtd][i])
        sys.exit("mtd%d differs from what the chip did, first at byte %d" % (mtd, at))
EOF
}

# "armed" when the agent's last word to the watchdog was to run it, so a
# camera whose agent died resets by itself; "off" when it was stopped.
watchdog_state() {
  local last
  last=$(grep -E '^(enable|disable)' "$SIM/watchdog.log" 2>/dev/null | tail -n1)
  [ "$last" = disable ] && echo off || echo armed
}

job_field() { jq -r ".Data.$2 // empty" <<<"$1"; }

# Waits until the job reports STAGE.
wait_stage() { # URI STAGE
  local last
  last=$(pc python3 "$REPO/tests/system/lib/wait_stage.py" "$CAM_IP" "$1" "$2" "$STAGE_WAIT_S") ||
    fail "the job never reached stage $2; last: $last"
}

# Stage 0 is under way once the first service has been stopped.
services_stopping() { ! cam pidof udevd >/dev/null; }

job_failed() { [ "$(job_field "$(request "$1" get)" Status)" = -1 ]; }
process_gone() { ! cam kill -0 "$1" 2>/dev/null; }

results=()
power_case() { # KIND STAGE [POINT] [fail]
  local kind=$1 stage=$2 point=${3:-} mode=${4:-hold} uri body wd=- boot=0 outcome version
  step "$kind in stage $stage${point:+ ($point)}${4:+, the chip failing}"
  agent_wait
  local pid
  pid=$(cam cat /sim/agent.pid)
  rm -rf "$work/before" && mkdir "$work/before" && cp "$flash"/mtd*.img "$work/before/"
  : > "$SIM/watchdog.log"
  if [ -n "$point" ]; then
    chip_set PowerCutAfter="$(budget_of "$point")" PowerCutHold="$([ "$mode" = fail ] && echo false || echo true)"
  elif [ "$stage" -lt 5 ]; then
    # Before stage 5 the flash has no part in the job: from here on the
    # chip takes nothing, so an installer started by a stage that moves on
    # before the cut cannot blur what the cut left.
    chip_set PowerCutAfter=0 PowerCutHold=true
  fi
  local calls_before
  calls_before=$(calls | wc -l)
  local file=power.rpuf size=$RPUF_SIZE md5=$RPUF_MD5
  case "$point" in bupf-*) file=power.bupf size=$BUPF_SIZE md5=$BUPF_MD5 ;; esac
  uri=$(start_job "{\"TransMode\":2,\"TftpServer\":\"$PC_IP\",\"FilePath\":\"$file\",
                    \"FileSize\":$size,\"Md5sum\":\"$md5\",\"RebootTime\":20}")
  if [ -n "$point" ]; then
    wait_until "$STAGE_WAIT_S" powered_off || fail "the chip's power never ran out: $(request "$uri" get)"
    if [ "$mode" = fail ]; then
      # The agent saw the chip fail: the job must end failed, never done.
      wait_until 20 job_failed "$uri" || fail "the job did not end after the chip failed"
      body=$(request "$uri" get)
      expect_eq "$(jq -c '[.Data.Partial, .Data.Status]' <<<"$body")" "[5,-1]" "job after the chip failed"
    fi
  elif [ "$stage" = 0 ]; then
    # Stage 0 stops the services with the update lock held, so the job
    # cannot be asked: the cut falls once the first service is gone and
    # before the last step of stopping them (a recorded sysctl).
    wait_until 10 services_stopping || fail "stage 0 never stopped a service"
  else
    wait_stage "$uri" "$stage" >/dev/null
    [ "$stage" -lt 5 ] || chip_set PowerCutAfter=0 PowerCutHold=true
  fi
  if [ "$kind" = kill ]; then
    wd=$(watchdog_state)
    cam kill -9 "$pid"
    wait_until 5 process_gone "$pid" || fail "the agent outlived SIGKILL"
    # Without the agent nobody answers, whatever the watchdog does next.
    [ -z "$(client --timeout 1 --uri /Update 2>/dev/null)" ] || fail "an answer after the agent was killed"
  fi
  flash_sums > "$work/cut.sums"
  if [ "$stage" = 0 ] && calls | tail -n +$((calls_before + 1)) | grep -q '"sysctl"'; then
    fail "the cut came after stage 0 had stopped the services"
  fi
  # The chip stays cut until the camera has been powered off: an agent
  # still running meanwhile must not reach it.
  "$DEVSIM" boot >"$work/boot.log" 2>&1 || boot=$?
  power_on
  (cd "$flash" && md5sum -c --quiet "$work/cut.sums") || fail "the boot changed the flash"

  if [ -n "$point" ] && [ "$file" = power.rpuf ]; then
    expect_flash_at "$point" "$work/before" || fail "flash after the cut"
  elif [ "$stage" = 7 ]; then
    expect_flash_at whole "$work/before" || fail "flash after the finished job"
  elif [ "$stage" -lt 5 ]; then
    (cd "$work/before" && md5sum mtd*.img) | cmp -s - "$work/cut.sums" || fail "flash changed before stage 5"
  fi

  if [ "$boot" -eq 0 ]; then
    agent_wait
    body=$(request /Update/Discovery get)
    [ -n "$body" ] || fail "no discovery answer after the boot"
    version=$(jq -r '.Data.Version' <<<"$body")
    body=$(request "$uri" get)
    if [ "$(jq -c '[.Data.Partial, .Data.Progress]' <<<"$body")" = "[7,100]" ]; then
      fail "the next boot reports the job done: $body"
    fi
    outcome="boots $version"
  else
    "$DEVSIM" status >"$work/status" 2>&1 || true
    grep -q "failed to boot: the app partition" "$work/status" || fail "boot failed: $(cat "$work/status")"
    outcome="no boot (app)"
    # Back to the factory's firmware for the next case.
    cp "$work/factory"/mtd*.img "$flash/"
    "$DEVSIM" boot >/dev/null 2>&1 || fail "the factory flash does not boot"
  fi
  echo "outcome: $outcome; watchdog at the kill: $wd"
  results+=("$kind ${stage}${point:+ $point} ${4:-}: $outcome (watchdog $wd)")
  LAST_OUTCOME=$outcome LAST_WATCHDOG=$wd
}

expect_outcome() { # OUTCOME [WATCHDOG]
  expect_eq "$LAST_OUTCOME" "$1" "outcome"
  [ -z "${2:-}" ] || expect_eq "$LAST_WATCHDOG" "$2" "watchdog at the kill"
}

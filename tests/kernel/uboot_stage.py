#!/usr/bin/env python3
"""The uboot stage of tests/kernel/run: Debian's U-Boot for the Malta
board, in qemu-system-mipsel, runs the project's boot script on an
environment that fw_setenv wrote in one call, as the agent writes it, for
each case of the slot choice; its console shows the decision, and
fw_printenv reads back what it saves.

The flash (4 MiB, as the board's U-Boot is built for):
  0x000000  U-Boot
  0x3c0000  the boot script, a legacy script image made by mkimage
  0x3e0000  the environment, 128 KiB, one copy (the build has no
            redundant environment)
The board reads its flash in big-endian words, which its bi-endian
firmware expects; QEMU's little-endian Malta swaps the words below the
environment back at start, so they are stored swapped here, and the
environment as fw_setenv writes it.

This build of U-Boot has no autoboot: it stops at its prompt, where
"run bootcmd" stands in for the automatic boot. bootcmd is
"source <script address>", as the camera's own environment has it.

QEMU's flash takes a buffered write's block from the address of its word
count, which U-Boot's driver writes at the erase block's base, as real
parts of that command set accept: only the first 2 KiB of each 64 KiB
block is programmed and saveenv reports a failure. The stage therefore
takes what saveenv writes from U-Boot itself (env export -c, the same
export and CRC over the whole environment size, dumped with md.b),
checks that the first 2 KiB which QEMU did program hold the same bytes,
and reads it with fw_printenv.

The serial log gets each boot's console and one verdict line per case in
the form the stage's judge counts, then "kernel-run: failed runs N" and
"kernel-run: end".
"""
import argparse
import os
import re
import select
import subprocess
import sys
import time

FLASH_SIZE = 4 << 20
SCRIPT_OFFSET = 0x3C0000
ENV_OFFSET = 0x3E0000
ENV_SIZE = 0x20000            # CONFIG_ENV_SIZE: the CRC covers all of it
FLASH_BASE = 0xBE000000       # where the board maps the flash (uncached)
PROMPT = b"maltael # "
BOOT_TIMEOUT_S = 60           # one boot to the prompt or one command, under TCG on a loaded host
QUIT_TIMEOUT_S = 15
MEMORY_MB = 256

# The environment the camera leaves the factory with, besides the slot
# variables: how it boots, and each slot's kernel command (an echo here;
# no kernel is loaded). fdtcontroladdr is there as U-Boot saves it: this
# build cannot start from an environment without it (its import's 128 KiB
# buffer, once freed, is split by the new variable, and the board's 128
# KiB for boot parameters no longer fits).
FACTORY = {
    "fdtcontroladdr": "8ff6fae0",
    "bootcmd": "source 0x%x" % (FLASH_BASE + SCRIPT_OFFSET),
    "slot_boot_a": "echo slot-boot: loading the kernel of slot a",
    "slot_boot_b": "echo slot-boot: loading the kernel of slot b",
}

# The agent's two writes of the environment, each one fw_setenv call of
# these lines ("name=" removes the variable).
ARM_B = {"boot_slot": "b", "upgrade_available": "1", "bootcount": "0", "bootlimit": "3", "rollback": ""}
CONFIRM = {"upgrade_available": "0", "bootcount": "0"}

# name, the slot variables the camera's environment holds, what the agent
# then writes (one fw_setenv call), the decision line expected, and the
# slot variables fw_printenv must read back from what U-Boot saves (None:
# the script must not write the environment at all).
CASES = [
    ("fresh_install", {}, {},
     "slot=a bootcount=0 bootlimit=3 fallback=0", None),
    # Slot b after its first trial boot, confirmed by the agent.
    ("confirmed_upgrade",
     {"boot_slot": "b", "upgrade_available": "1", "bootcount": "1", "bootlimit": "3"}, CONFIRM,
     "slot=b bootcount=0 bootlimit=3 fallback=0", None),
    # An install into b on a camera that had rolled back from b before.
    ("first_boot_after_install",
     {"boot_slot": "a", "upgrade_available": "0", "bootcount": "0", "bootlimit": "3", "rollback": "b"},
     ARM_B,
     "slot=b bootcount=1 bootlimit=3 fallback=0",
     {"boot_slot": "b", "upgrade_available": "1", "bootcount": "1", "bootlimit": "3"}),
    # The trial slot's last boot within the limit.
    ("trial_within_limit",
     {"boot_slot": "b", "upgrade_available": "1", "bootcount": "2", "bootlimit": "3"}, {},
     "slot=b bootcount=3 bootlimit=3 fallback=0",
     {"boot_slot": "b", "upgrade_available": "1", "bootcount": "3", "bootlimit": "3"}),
    ("trial_past_limit",
     {"boot_slot": "b", "upgrade_available": "1", "bootcount": "3", "bootlimit": "3"}, {},
     "slot=a bootcount=0 bootlimit=3 fallback=1",
     {"boot_slot": "a", "upgrade_available": "0", "bootcount": "0", "bootlimit": "3",
      "rollback": "b"}),
    # The other direction: slot a on trial, after an upgrade from b.
    ("trial_of_a_past_limit",
     {"boot_slot": "a", "upgrade_available": "1", "bootcount": "3", "bootlimit": "3"}, {},
     "slot=b bootcount=0 bootlimit=3 fallback=1",
     {"boot_slot": "b", "upgrade_available": "0", "bootcount": "0", "bootlimit": "3",
      "rollback": "a"}),
]


def swapped(data):
    data += b"\0" * (-len(data) % 4)
    out = bytearray(len(data))
    out[0::4], out[1::4], out[2::4], out[3::4] = data[3::4], data[2::4], data[1::4], data[0::4]
    return bytes(out)


class Console:
    """The board's serial console on qemu's standard input and output."""

    def __init__(self, qemu, flash, log):
        self.log = log
        self.text = b""
        self.proc = subprocess.Popen(
            [qemu, "-M", "malta", "-m", str(MEMORY_MB), "-nodefaults", "-no-reboot",
             "-display", "none", "-nic", "none", "-monitor", "none", "-serial", "stdio",
             "-drive", "if=pflash,format=raw,file=%s" % flash],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def read_until(self, marker, timeout_s):
        """Console output up to the next marker, or None on time-out or exit."""
        deadline = time.monotonic() + timeout_s
        fd = self.proc.stdout.fileno()
        while marker not in self.text:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([fd], [], [], left)
            if not ready:
                continue
            chunk = os.read(fd, 4096)
            if not chunk:
                return None
            self.log.write(chunk)
            self.text += chunk
        head, _, self.text = self.text.partition(marker)
        return head

    def command(self, line, timeout_s):
        # Typed after the prompt, so that no byte meets a UART that is
        # still being set up.
        self.proc.stdin.write(line.encode() + b"\r")
        self.proc.stdin.flush()
        return self.read_until(PROMPT, timeout_s)

    def close(self):
        # reset ends qemu (-no-reboot), after the flash is written out.
        try:
            self.proc.stdin.write(b"reset\r")
            self.proc.stdin.flush()
        except OSError:
            pass
        try:
            self.proc.wait(QUIT_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.write(self.proc.stdout.read() or b"")


def fw_setenv(tools, config, script, variables, *options):
    """One fw_setenv call with a script of name=value lines."""
    with open(script, "w") as f:
        for name, value in variables.items():
            f.write("%s=%s\n" % (name, value))
    subprocess.run([os.path.join(tools, "fw_setenv"), "-c", config, *options, "-s", script],
                   check=True, capture_output=True)


def write_env(tools, config, env_file, camera, agent):
    """The camera's environment on an erased sector, then the agent's write."""
    with open(env_file, "wb") as f:
        f.write(b"\xff" * ENV_SIZE)
    empty = env_file + ".default"
    open(empty, "w").close()
    variables = dict(FACTORY)
    variables.update(camera)
    fw_setenv(tools, config, env_file + ".camera", variables, "-f", empty)
    if agent:
        fw_setenv(tools, config, env_file + ".agent", agent)


def read_env(tools, config):
    out = subprocess.run([os.path.join(tools, "fw_printenv"), "-c", config],
                         check=True, capture_output=True, text=True).stdout
    return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)


SLOT_VARIABLES = ("boot_slot", "upgrade_available", "bootcount", "bootlimit", "rollback")
RAM_ADDR = 0x81000000       # CONFIG_SYS_LOAD_ADDR: free RAM
# Of the exported environment: QEMU's first write buffer of the sector,
# which holds its CRC and every variable.
DUMP_BYTES = 0x800
MD_LINE = re.compile(r"^([0-9a-f]{8}):((?: [0-9a-f]{2}){1,16})")


def exported_env(out):
    """The bytes of an md.b dump, from its lines."""
    data = bytearray()
    for line in out.decode(errors="replace").replace("\r", "").split("\n"):
        m = MD_LINE.match(line)
        if m:
            data += bytes.fromhex(m.group(2).replace(" ", ""))
    return bytes(data)


def run_case(args, base, name, camera, agent, expected, saved, log):
    """Returns a list of what went wrong (empty when the case passed)."""
    work = os.path.join(args.work, name)
    os.makedirs(work, exist_ok=True)
    env_file = os.path.join(work, "env.bin")
    config = os.path.join(work, "fw_env.config")
    with open(config, "w") as f:
        f.write("%s 0x0 0x%x\n" % (env_file, ENV_SIZE))
    write_env(args.tools, config, env_file, camera, agent)
    with open(env_file, "rb") as f:
        env_before = f.read()

    flash = os.path.join(work, "flash.img")
    with open(flash, "wb") as f:
        f.write(base[:ENV_OFFSET] + env_before)

    console = Console(args.qemu, flash, log)
    try:
        if console.read_until(PROMPT, BOOT_TIMEOUT_S) is None:
            return ["U-Boot did not reach its prompt"]
        out = console.command("run bootcmd", BOOT_TIMEOUT_S)
        if out is None:
            return ["the boot script did not end at the prompt"]
        # What saveenv writes, taken from U-Boot's memory: the same export
        # and CRC over the whole environment size, into RAM instead of
        # the flash (see the stage's notes on QEMU's flash).
        dump = None
        if saved is not None:
            if console.command("env export -c -s 0x%x 0x%x" % (ENV_SIZE, RAM_ADDR), BOOT_TIMEOUT_S) is not None:
                dump = console.command("md.b 0x%x 0x%x" % (RAM_ADDR, DUMP_BYTES), BOOT_TIMEOUT_S)
    finally:
        console.close()

    problems = []
    lines = out.decode(errors="replace").replace("\r", "").split("\n")
    decisions = [l for l in lines if l.startswith("slot-boot: slot=")]
    if decisions != ["slot-boot: " + expected]:
        problems.append("decision %r, expected %r" % (decisions, "slot-boot: " + expected))
    slot = expected.split()[0].split("=")[1]
    if "slot-boot: loading the kernel of slot " + slot not in lines:
        problems.append("the script did not go on to slot %s's boot command" % slot)
    saving = any(l.startswith("Saving Environment") for l in lines)

    if saved is None:
        with open(flash, "rb") as f:
            f.seek(ENV_OFFSET)
            if saving or f.read(ENV_SIZE) != env_before:
                problems.append("the environment was written on a boot with nothing on trial")
        return problems

    if not saving:
        problems.append("the script did not save the environment on a trial boot")
    data = exported_env(dump or b"")
    if len(data) != DUMP_BYTES:
        return problems + ["no dump of the exported environment"]
    with open(flash, "rb") as f:
        f.seek(ENV_OFFSET)
        if f.read(DUMP_BYTES) != data:
            problems.append("saveenv wrote other bytes than the exported environment")
    with open(env_file, "wb") as f:
        f.write(data + bytes(ENV_SIZE - len(data)))
    got = read_env(args.tools, config)
    log.write(("fw_printenv of what U-Boot saves: %r\n" % got).encode())
    got_slots = {k: v for k, v in got.items() if k in SLOT_VARIABLES}
    if got_slots != saved:
        problems.append("fw_printenv read back %r, expected %r" % (got_slots, saved))
    for k, v in FACTORY.items():
        if got.get(k) != v:
            problems.append("fw_printenv lost %s" % k)
    leaked = [k for k in got if k.startswith("sb_")]
    if leaked:
        problems.append("the script's own variables were saved: %s" % " ".join(leaked))
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--u-boot", required=True, help="the Malta U-Boot (little-endian u-boot.bin)")
    parser.add_argument("--script", required=True, help="the boot script's text")
    parser.add_argument("--work", required=True)
    parser.add_argument("--serial", required=True, help="the log the stage is judged from")
    parser.add_argument("--qemu", default="qemu-system-mipsel")
    parser.add_argument("--tools", default="/usr/bin", help="where fw_setenv, fw_printenv and mkimage are")
    parser.add_argument("cases", nargs="*", help="cases to run (default: all)")
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)

    image = os.path.join(args.work, "slot-boot.scr")
    subprocess.run([os.path.join(args.tools, "mkimage"), "-A", "mips", "-O", "u-boot", "-T", "script",
                    "-C", "none", "-n", "slot-boot", "-d", args.script, image],
                   check=True, capture_output=True)
    with open(args.u_boot, "rb") as f:
        u_boot = f.read()
    with open(image, "rb") as f:
        script = f.read()
    if len(u_boot) > SCRIPT_OFFSET or len(script) > ENV_OFFSET - SCRIPT_OFFSET:
        sys.exit("U-Boot or the boot script does not fit its place in the flash")
    base = bytearray(b"\xff" * FLASH_SIZE)
    for offset, data in ((0, swapped(u_boot)), (SCRIPT_OFFSET, swapped(script))):
        base[offset:offset + len(data)] = data
    base = bytes(base)

    failed = 0
    with open(args.serial, "wb") as log:
        for name, camera, agent, expected, saved in CASES:
            if args.cases and name not in args.cases:
                continue
            log.write(("=== %s: %r, the agent writes %r\n" % (name, camera, agent)).encode())
            log.flush()
            start = time.monotonic()
            problems = run_case(args, base, name, camera, agent, expected, saved, log)
            ms = int((time.monotonic() - start) * 1000)
            for p in problems:
                log.write(("uboot: %s: %s\n" % (name, p)).encode())
            verdict = "[  FAILED  ]" if problems else "[       OK ]"
            log.write(("\n%s uboot.%s (%d ms)\n" % (verdict, name, ms)).encode())
            log.flush()
            failed += bool(problems)
        log.write(("kernel-run: failed runs %d\nkernel-run: end\n" % failed).encode())
    return 0


if __name__ == "__main__":
    sys.exit(main())

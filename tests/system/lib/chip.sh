# shellcheck shell=bash
# shellcheck disable=SC2154  # flash, the chip's directory, comes from the test
# The simulated flash chip's description, for tests that cut its power.

# Top-level keys of the chip's description: KEY=JSON sets, KEY= removes.
chip_set() {
  python3 - "$flash/partitions.json" "$@" <<'EOF'
import json, os, sys
path = sys.argv[1]
with open(path) as f:
    d = json.load(f)
for arg in sys.argv[2:]:
    key, _, value = arg.partition("=")
    if value:
        d[key] = json.loads(value)
    else:
        d.pop(key, None)
with open(path + ".test", "w") as f:
    json.dump(d, f, indent=2)
os.replace(path + ".test", path)
EOF
}
powered_off() { jq -e '.PoweredOff == true' "$flash/partitions.json" >/dev/null; }

#!/usr/bin/python3
"""A stand-in for systemctl: the services and their states live in the JSON
file named by $FAKE_SYSTEMCTL_STATE ({"unit": {"description": ..., "active":
bool, "stuck": bool}}). Every call is appended to the state file's ".calls"
companion. A stuck service never changes state."""
import json
import os
import sys

state_path = os.environ["FAKE_SYSTEMCTL_STATE"]
with open(state_path) as f:
    units = json.load(f)
with open(state_path + ".calls", "a") as f:
    f.write(" ".join(sys.argv[1:]) + "\n")

args = [a for a in sys.argv[1:] if not a.startswith("--")]
verb = args[0] if args else ""
if verb == "list-units":
    for name, u in units.items():
        if u.get("loaded", True):
            print(f"{name} loaded {'active' if u['active'] else 'inactive'} "
                  f"{'running' if u['active'] else 'dead'} {u['description']}")
elif verb == "list-unit-files":
    for name in units:
        print(f"{name} enabled enabled")
elif verb == "is-active":
    sys.exit(0 if units[args[1]]["active"] else 3)
elif verb in ("start", "stop"):
    u = units[args[1]]
    if u.get("refuse"):
        print(f"Failed to {verb} {args[1]}: {u['refuse']}", file=sys.stderr)
        sys.exit(1)
    if not u.get("stuck"):
        u["active"] = verb == "start"
    with open(state_path, "w") as f:
        json.dump(units, f)
else:
    sys.exit(1)

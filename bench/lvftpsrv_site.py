#!/usr/bin/env python3
"""Starts LvFTPSrv as a user runs it, for bench/run.sh: a temporary server
folder and settings folder, profile 1 on a free loopback port with the
default logs on, and one stored account whose home is the bench's data
folder. Prints "PORT <ftp port> PID <server pid> ROOT <folder>" and keeps the
server running until a SIGTERM or SIGINT comes; then stops it and removes
the folder.

    PELLOM_BIN=<folder of LvFTPSrv> lvftpsrv_site.py LOGIN PASSWORD HOME
"""

import os
import signal
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration"))
import pellom_server  # noqa: E402


def main():
    login, password, home = sys.argv[1:4]
    # The profile's defaults, as a fresh installation has them (logs
    # included); no limit on clients, since the bench holds many at once.
    site = pellom_server.Site({1: {"IdleTimeout": "3600"}}, prefix="pellom-bench-")
    opts = site.settings + "/PellomProfiles.dat"
    with open(opts) as f:
        text = f.read().replace("SystemLogs=1111111111111\r\n", "")
    with open(opts, "w") as f:
        f.write(text)
    with open(os.path.join(site.srv, "Data", "Users.dat"), "a", newline="") as f:
        f.write(pellom_server.user_line(login, password, home, rights="0000011111", maxconn=0) + "\r\n")
    proc = site.start()
    print("PORT %d PID %d ROOT %s" % (site.ports[1], proc.pid, site.root), flush=True)

    def stop(*_):
        site.close()
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    try:
        while True:
            signal.pause()
    finally:
        site.close()


if __name__ == "__main__":
    main()

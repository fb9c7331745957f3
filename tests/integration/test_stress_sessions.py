"""Many sessions at once on several protocol threads: each worker uploads and
downloads files of its own and compares checksums, while "reinitialize",
"stopit"/"startit" and connection-info requests arrive over the message port
and sessions end in every way (QUIT, a dropped socket, the server closing
them). Afterwards every stored file is whole, the descriptors of the ended
sessions are released, each activity-log line is whole, each worker's
commands appear in the log in the order it sent them, and the server ends
cleanly (no sanitizer report). Bounded by rounds and by a deadline."""

import ftplib
import hashlib
import io
import os
import random
import re
import signal
import threading
import time
import unittest

from pellom_server import SERVER, Site, wait_until

WORKERS = 16
FILES_PER_WORKER = 12
DEADLINE_S = float(os.environ.get("PELLOM_STRESS_SECONDS", "300"))


def fd_count(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return -1


def open_connections(pid):
    """TCP sockets of the process that are not listening (ready listeners
    for passive mode are kept on purpose)."""
    inodes = set()
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    except OSError:
        return -1
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    cols = line.split()
                    if cols[9] in inodes and cols[3] != "0A":
                        count += 1
        except OSError:
            pass
    return count


def fd_kinds(pid):
    """What the process holds open, by kind, for a failure message."""
    kinds = {}
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        kind = target.split(":")[0] if ":" in target else target
        kinds[kind] = kinds.get(kind, 0) + 1
    return kinds


class Worker(threading.Thread):
    def __init__(self, index, port, user, deadline):
        super().__init__(daemon=True)
        self.index, self.port, self.user, self.deadline = index, port, user, deadline
        rnd = random.Random(1000 + index)
        self.files = []
        for k in range(FILES_PER_WORKER):
            size = rnd.choice([0, 1, 1000, 10 * 1024, 70 * 1024, 300 * 1024])
            data = bytes(rnd.getrandbits(8) for _ in range(min(size, 4096))) * (size // 4096 + 1)
            self.files.append(("w%02d_f%02d.bin" % (index, k), data[:size]))
        self.done = []          # names stored and read back intact
        self.sent_order = []    # names in the order their STOR went out
        self.errors = []        # checksum mismatches (never expected)
        self.retries = 0

    def session(self):
        ftp = ftplib.FTP(timeout=60)
        ftp.connect("127.0.0.1", self.port)
        ftp.login(self.user, "pw")
        return ftp

    def run(self):
        rnd = random.Random(self.index)
        ftp = None
        for name, data in self.files:
            while time.monotonic() < self.deadline:
                try:
                    if ftp is None:
                        ftp = self.session()
                    self.sent_order.append(name)
                    ftp.storbinary("STOR " + name, io.BytesIO(data))
                    out = io.BytesIO()
                    ftp.retrbinary("RETR " + name, out.write)
                    if hashlib.sha256(out.getvalue()).digest() != hashlib.sha256(data).digest():
                        self.errors.append(name)
                    self.done.append(name)
                except (OSError, EOFError, ftplib.Error):
                    # The server closed the session (stopit) or is stopped:
                    # a new session stores the file again.
                    self.retries += 1
                    try:
                        if ftp is not None:
                            ftp.close()
                    except OSError:
                        pass
                    ftp = None
                    time.sleep(0.05)
                    continue
                # Sessions end in several ways now and then. The file is
                # done: a QUIT that meets a stopped server does not store
                # it again.
                end = rnd.random()
                if end < 0.25:
                    try:
                        if end < 0.15:
                            ftp.quit()
                        else:
                            ftp.sock.close()
                    except (OSError, EOFError, ftplib.Error):
                        ftp.close()
                    ftp = None
                break
        if ftp is not None:
            try:
                ftp.quit()
            except (OSError, EOFError, ftplib.Error):
                ftp.close()


@unittest.skipUnless(os.path.exists(SERVER), "LvFTPSrv not built")
class StressTests(unittest.TestCase):
    def test_many_sessions_with_control_requests(self):
        site = Site({1: {}})
        site.env["PELLOM_PROTOCOL_THREADS"] = site.env.get("PELLOM_PROTOCOL_THREADS", "3")
        try:
            users = ["user%d" % i for i in range(4)]
            homes = {u: site.add_user(u, "pw") for u in users}
            proc = site.start()
            self.assertTrue(wait_until(lambda: site.active(1)), site.output())
            baseline = fd_count(proc.pid)
            start_kinds = fd_kinds(proc.pid)

            deadline = time.monotonic() + DEADLINE_S
            workers = [Worker(i, site.ports[1], users[i % len(users)], deadline) for i in range(WORKERS)]
            for w in workers:
                w.start()

            # The message port keeps the server busy meanwhile, in rounds.
            answers = []
            for round_ in range(6):
                time.sleep(0.4)
                answers.append(site.ask("9998|1|reinitialize"))
                answers.append(site.ask("9999|1|   46000.000000000000000"))
                time.sleep(0.4)
                if round_ % 2 == 1:
                    answers.append(site.ask("9998|1|stopit"))
                    wait_until(lambda: not site.active(1))
                    time.sleep(0.2)
                    answers.append(site.ask("9998|1|startit"))
                    self.assertTrue(wait_until(lambda: site.active(1)))

            for w in workers:
                w.join(timeout=max(1.0, deadline - time.monotonic() + 30))
            self.assertFalse(any(w.is_alive() for w in workers), "a worker hung")
            self.assertTrue(site.active(1), "the server stopped serving")
            self.assertIsNone(proc.poll(), site.output())
            self.assertNotIn(None, answers, "the message server stopped answering")

            for w in workers:
                with self.subTest(worker=w.index):
                    self.assertEqual(w.errors, [])
                    self.assertEqual(len(w.done), FILES_PER_WORKER, "retries: %d" % w.retries)
                    home = homes[w.user]
                    for name, data in w.files:
                        with open(os.path.join(home, name), "rb") as f:
                            self.assertEqual(hashlib.sha256(f.read()).digest(), hashlib.sha256(data).digest(), name)

            # The ended sessions gave back their connections, and nothing else grew
            # beyond the ready passive-mode listeners.
            self.assertTrue(wait_until(lambda: open_connections(proc.pid) == 0),
                            "connections left: %d" % open_connections(proc.pid))
            self.assertLessEqual(fd_count(proc.pid), baseline + 80,
                                 "descriptors: %s, at start %s" % (fd_kinds(proc.pid), start_kinds))

            # Every log line whole; each worker's uploads in the order it sent them.
            self.assertEqual(site.ask("9998|1|stopit"), "-OK")
            self.assertTrue(wait_until(lambda: not site.active(1)))
            with open(site.daily_html(1), "rb") as f:
                raw = f.read().decode("utf-8", "replace")
            lines = raw.split("\r\n")
            self.assertEqual(lines[-1], "")
            stamp = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d> .*<br>$")
            broken = [l for l in lines[1:-1] if not stamp.match(l)]
            self.assertEqual(broken[:3], [])
            stor = re.compile(r"STOR (w\d\d_f\d\d\.bin)<")
            logged = {}
            for l in lines:
                m = stor.search(l)
                if m:
                    logged.setdefault(m.group(1)[:3], []).append(m.group(1))
            for w in workers:
                key = "w%02d" % w.index
                with self.subTest(log_order=key):
                    seen = logged.get(key, [])
                    # What reached the server, in order: a subsequence of what was sent.
                    it = iter(w.sent_order)
                    self.assertTrue(all(name in it for name in seen), seen)
                    self.assertTrue(set(w.done) <= set(seen))

            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(timeout=60), 0, site.output())
            out = site.output()
            for report in ("Sanitizer", "runtime error", "data race"):
                self.assertNotIn(report, out)
        finally:
            site.close()


if __name__ == "__main__":
    unittest.main()

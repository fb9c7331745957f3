"""Hostile connections against the engine end to end (raw sockets and
Python's ftplib against session_server): each row is an input, the effect
it must have, and a logged-in session that keeps answering NOOP within a
second meanwhile."""

import ftplib
import io
import os
import socket
import threading
import time
import unittest

from test_sessions import SERVER, Site, connect, record, reply_of

LOGIN_TIMEOUT = 3  # the profile's idle time-out bounds the time to log in


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def listening_ports(pid):
    """Ports of the process's listening TCP sockets (all addresses)."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = set()
    with open("/proc/%d/net/tcp" % pid) as f:
        next(f)
        for line in f:
            parts = line.split()
            if parts[3] == "0A" and parts[9] in inodes:
                ports.add(int(parts[1].split(":")[1], 16))
    return ports


def flood(port, chunk, seconds):
    """Sends chunk again and again for a while without reading a byte; the
    seconds it took the server to close the connection, or None."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.setblocking(False)
    start = time.monotonic()
    try:
        while time.monotonic() - start < seconds:
            try:
                s.send(chunk)
            except BlockingIOError:
                time.sleep(0.02)
            except OSError:
                return time.monotonic() - start
            if len(chunk) < 100:
                time.sleep(0.3)
        return None
    finally:
        s.close()


@unittest.skipUnless(os.path.exists(SERVER), "session_server not built")
class NetworkAttackTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = Site({1: {"IdleTimeout": str(LOGIN_TIMEOUT), "KickRetries": "1000"}})
        s = cls.site
        cls.home = s.home("ann")
        with open(os.path.join(cls.home, "a.txt"), "wb") as f:
            f.write(b"secret download " * 4096)
        s.add_users(record("ann", "pw1", cls.home, rights="1111111111"),
                    record("watcher", "pw", s.home("watcher")))
        cls.port = s.start(1)
        cls.pid = s.procs[-1].pid

    @classmethod
    def tearDownClass(cls):
        cls.site.close()

    def watch(self, attack):
        """Runs attack() while a logged-in session sends NOOP every 0.2 s;
        returns attack()'s result and the slowest NOOP."""
        watcher = connect(self.port)
        watcher.login("watcher", "pw")
        slowest = [0.0]
        done = threading.Event()

        def noop():
            while not done.is_set():
                start = time.monotonic()
                answered = reply_of(watcher.sendcmd, "NOOP")[:3] == "200"
                # An unanswered NOOP counts as the slowest possible.
                slowest[0] = max(slowest[0], time.monotonic() - start if answered else 99.0)
                time.sleep(0.2)

        t = threading.Thread(target=noop)
        t.start()
        try:
            result = attack()
        finally:
            done.set()
            t.join()
            watcher.close()
        return result, slowest[0]

    def test_attack_table(self):
        noop_line = b"NOOP " + b"x" * 2000 + b"\r\n"
        rows = [
            # name, what the attacker sends without reading, limit on growth (KiB)
            ("2 MB of empty lines before login", b"\r\n" * (1 << 20), 64 * 1024),
            ("pipelined long NOOPs never read", noop_line * 64, 64 * 1024),
            ("a NOOP now and then to stay forever", b"NOOP\r\n", 64 * 1024),
        ]
        for name, chunk, growth in rows:
            with self.subTest(name):
                before = rss_kib(self.pid)
                closed_after, slowest = self.watch(lambda: flood(self.port, chunk, LOGIN_TIMEOUT + 6))
                self.assertIsNotNone(closed_after, "the connection outlived the login time-out")
                self.assertLess(closed_after, LOGIN_TIMEOUT + 4)
                self.assertLess(slowest, 1.0)
                self.assertLess(rss_kib(self.pid) - before, growth)

    def test_passive_listeners_made_ahead_give_nothing_away(self):
        # A process on the client's own address connects to every listener
        # the server holds before the client asks for a download.
        def attack():
            ftp = connect(self.port)
            ftp.login("ann", "pw1")
            ftp.nlst()  # the first passive command has the server make listeners ahead
            time.sleep(0.5)
            thieves = []
            for p in listening_ports(self.pid) - {self.port}:
                try:
                    thieves.append(socket.create_connection(("127.0.0.1", p), timeout=2))
                except OSError:
                    pass
            got = io.BytesIO()
            ftp.retrbinary("RETR a.txt", got.write)
            ftp.quit()
            stolen = b""
            time.sleep(0.2)
            for t in thieves:
                t.setblocking(False)
                try:
                    stolen += t.recv(65536)
                except OSError:
                    pass
                t.close()
            return len(thieves), got.getvalue(), stolen

        (thieves, got, stolen), slowest = self.watch(attack)
        self.assertGreater(thieves, 0)
        self.assertEqual(got, b"secret download " * 4096)
        self.assertEqual(stolen, b"")
        self.assertLess(slowest, 1.0)


if __name__ == "__main__":
    unittest.main()

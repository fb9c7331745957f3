"""Hostile connections against the engine end to end (raw sockets and
Python's ftplib against session_server): each row is an input, the effect
it must have, and a logged-in session that is answered while the attack
goes on."""

import ftplib
import io
import os
import resource
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

import pellom_server
from test_sessions import SERVER, Site, connect, record, reply_of

LOGIN_TIMEOUT = 3  # the profile's idle time-out bounds the time to log in


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def under_asan(pid):
    with open("/proc/%d/maps" % pid) as f:
        return "libasan" in f.read()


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
    """Sends chunk again and again without reading a byte until the server
    closes the connection or seconds (a hang deadline) pass; the seconds
    it took the server to close it, or None."""
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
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
        returns attack()'s result and the NOOPs answered before it ended
        (None when one went unanswered)."""
        watcher = connect(self.port)
        watcher.login("watcher", "pw")
        answered = [0]
        done = threading.Event()

        def noop():
            while not done.is_set():
                if reply_of(watcher.sendcmd, "NOOP")[:3] != "200":
                    answered[0] = None
                    return
                if not done.is_set():
                    answered[0] += 1
                time.sleep(0.2)

        t = threading.Thread(target=noop)
        t.start()
        try:
            result = attack()
        finally:
            done.set()
            t.join()
            watcher.close()
        return result, answered[0]

    def test_attack_table(self):
        noop_line = b"NOOP " + b"x" * 2000 + b"\r\n"
        rows = [
            # name, what the attacker sends without reading, limit on growth
            # (KiB), whether only the login time-out may close it (the
            # floods may be cut off sooner)
            ("2 MB of empty lines before login", b"\r\n" * (1 << 20), 64 * 1024, False),
            ("pipelined long NOOPs never read", noop_line * 64, 64 * 1024, False),
            ("a NOOP now and then to stay forever", b"NOOP\r\n", 64 * 1024, True),
        ]
        # AddressSanitizer keeps up to 256 MiB of freed memory in quarantine.
        slack = 768 * 1024 if under_asan(self.pid) else 0
        for name, chunk, growth, timed_out in rows:
            with self.subTest(name):
                before = rss_kib(self.pid)
                closed_after, answered = self.watch(lambda: flood(self.port, chunk, 60))
                print("%s: closed after %.1f s, %s NOOPs answered meanwhile" % (name, closed_after or -1, answered),
                      file=sys.stderr)
                self.assertIsNotNone(closed_after, "the connection outlived the login time-out by a minute")
                if timed_out:
                    self.assertGreaterEqual(closed_after, LOGIN_TIMEOUT - 1)   # not before the time-out
                    # The logged-in session was served while the attack went on.
                    self.assertGreater(answered, 0)
                else:
                    self.assertIsNotNone(answered, "the logged-in session went unanswered")
                self.assertLess(rss_kib(self.pid) - before, growth + slack)

    def test_passive_listeners_made_ahead_give_nothing_away(self):
        # A process on the client's own address connects to every listener
        # the server holds before the client asks for a download.
        def attack():
            ftp = connect(self.port)
            ftp.login("ann", "pw1")
            ftp.nlst()  # the first passive command has the server make listeners ahead
            self.assertTrue(pellom_server.wait_until(lambda: listening_ports(self.pid) - {self.port}))
            thieves = []
            for p in listening_ports(self.pid) - {self.port}:
                try:
                    thieves.append(socket.create_connection(("127.0.0.1", p), timeout=30))
                except OSError:
                    pass
            got = io.BytesIO()
            ftp.retrbinary("RETR a.txt", got.write)
            ftp.quit()
            # Loopback sends land in the receiver's queue at once: whatever
            # the server sent a thief before its last reply is there now.
            stolen = b""
            for t in thieves:
                t.setblocking(False)
                try:
                    stolen += t.recv(65536)
                except OSError:
                    pass
                t.close()
            return len(thieves), got.getvalue(), stolen

        (thieves, got, stolen), answered = self.watch(attack)
        self.assertGreater(thieves, 0)
        self.assertEqual(got, b"secret download " * 4096)
        self.assertEqual(stolen, b"")
        self.assertIsNotNone(answered, "the logged-in session went unanswered")


def as_nobody():
    os.setgid(65534)
    os.setuid(65534)


SILENT_FLOOD = """
import socket, sys, time
target = sys.argv[2] if len(sys.argv) > 2 else None   # the local socket, else the TCP port
socks = []
for _ in range(300):
    s = socket.socket(socket.AF_UNIX) if target else socket.socket()
    s.setblocking(False)
    try:
        s.connect(target or ("127.0.0.1", int(sys.argv[1])))
    except (BlockingIOError, OSError):
        pass
    socks.append(s)
print("ready", flush=True)
time.sleep(60)
"""

IMPOSTOR = """
import socket, sys
l = socket.socket()
l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.bind(("127.0.0.1", int(sys.argv[1])))
l.listen(8)
print("ready", flush=True)
while True:
    c, _ = l.accept()
    c.recv(100)
    c.sendall(b"answeryes\\r\\n")
    c.close()
"""


@unittest.skipUnless(os.path.exists(pellom_server.SERVER), "LvFTPSrv not built")
class MessageChannelAttackTests(unittest.TestCase):
    def setUp(self):
        self.site = pellom_server.Site({1: {}})
        self.helpers = []

    def tearDown(self):
        for h in self.helpers:
            h.kill()
            h.wait(timeout=60)
            h.stdout.close()
        self.site.close()

    def helper(self, script, *args):
        if os.geteuid() != 0:
            self.skipTest("another user's process needs root to switch users")
        h = subprocess.Popen(["/usr/bin/python3", "-c", script, str(self.site.msg_port), *args], preexec_fn=as_nobody,
                             cwd="/", stdout=subprocess.PIPE, text=True)
        self.helpers.append(h)
        self.assertEqual(h.stdout.readline().strip(), "ready")
        return h

    def test_requests_table(self):
        self.site.start()
        rows = [
            ("9998|99999999999999999999|stopit", ""),
            ("9998|-99999999999999999999|stopit", ""),
            ("9998|one|stopit", ""),
            ("0|99999999999999999999|PlmTerminate", ""),
            # Control bytes: refused before the request is read at all (a
            # trim would otherwise make "\x01stopit" a stop).
            ("9998|1|\x01stopit", ""),
            ("9998|1|stopit\t", ""),
            ("9998|1|\rstopit", ""),
            ("9998|1|st\x00opit", ""),
            ("9998|1|\x1b[2Jstopit", ""),
            ("0|1|PlmTerminate\x7f", ""),
            ("8001|1|AreYouThere?\x0b", ""),
            ("8001|1|AreYouThere?", "answeryes"),
        ]
        for request, reply in rows:
            with self.subTest(request):
                self.assertEqual(self.site.ask(request), reply)
        self.assertTrue(self.site.active(1))
        self.assertIsNone(self.site.procs[0].poll())
        # Said in the event log, with the bytes shown as '?', once a minute.
        refused = [l for l in self.site.event_log().splitlines() if "refused: it holds control characters" in l]
        self.assertEqual(len(refused), 1, self.site.event_log())
        self.assertIn('"9998|1|?stopit"', refused[0])

    def test_silent_flood_of_another_user_leaves_the_channel_answering(self):
        self.site.start()
        for where in ("TCP", "local socket"):
            with self.subTest(where):
                self.helper(SILENT_FLOOD, *([] if where == "TCP" else [self.socket()]))
                # Answered while the flood holds its connections (that it is
                # not queued behind them is the message server's unit test's).
                self.assertEqual(self.site.ask("8001|1|AreYouThere?"), "answeryes")
                self.assertIsNone(self.helpers[-1].poll())

    def socket(self):
        return pellom_server.message_socket(self.site.msg_port, self.site.settings)

    def test_a_queue_full_of_another_users_connections_delays_no_question(self):
        # While the server is held still, another user's connections fill
        # what the kernel queues for it; a question asked then must not have
        # to wait for the kernel to retry its connection.
        p = self.site.start()
        os.kill(p.pid, signal.SIGSTOP)
        try:
            self.helper(SILENT_FLOOD, self.socket())
            connected = threading.Event()
            reply = []

            def ask():
                with socket.socket(socket.AF_UNIX) as s:
                    s.settimeout(60)
                    s.connect(self.socket())
                    connected.set()
                    s.sendall(b"8001|1|AreYouThere?\r\n")
                    reply.append(s.makefile("rb").readline())

            t = threading.Thread(target=ask)
            t.start()
            # The question is in the queue, behind the flood.
            self.assertTrue(connected.wait(60))
        finally:
            os.kill(p.pid, signal.SIGCONT)
        t.join(60)
        self.assertEqual(reply, [b"answeryes\r\n"])

    def test_another_users_listener_on_the_message_port_is_not_taken_for_a_server(self):
        # Nobody but root can put a socket where a root server listens: the
        # TCP port is all another user can take, and the server starts
        # with its local socket alone.
        self.helper(IMPOSTOR)
        p = self.site.start()
        self.assertIsNone(p.poll(), self.site.output())
        self.assertIn("The message port 127.0.0.1:%d: [10048] Address already in use: questions over TCP go "
                      "unanswered; the local socket %s takes every request." % (self.site.msg_port, self.socket()),
                      self.site.output())
        self.assertTrue(self.site.active(1))


# Keeps n connections open to the local socket (sys.argv[2]), opening a new
# one for each the server closes; each line on stdin is answered with how
# many of them are open now.
HOLDER = """
import select, socket, sys, time
path, n = sys.argv[2], int(sys.argv[3])
socks = []
def alive(s):
    try:
        return s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False
def hold():
    for s in [s for s in socks if not alive(s)]:
        socks.remove(s)
        s.close()
    while len(socks) < n:
        s = socket.socket(socket.AF_UNIX)
        s.settimeout(60)
        try:
            s.connect(path)
        except OSError:
            s.close()
            return
        s.setblocking(False)
        socks.append(s)
hold()
print("ready", flush=True)
while True:
    if select.select([sys.stdin], [], [], 0.2)[0]:
        if not sys.stdin.readline():
            break
        print(sum(map(alive, socks)), flush=True)
    hold()
"""


def as_user(uid):
    def switch():
        os.setgid(uid)
        os.setuid(uid)
    return switch


@unittest.skipUnless(os.path.exists(pellom_server.SERVER), "LvFTPSrv not built")
@unittest.skipUnless(os.geteuid() == 0, "needs root to hold connections as other users and to limit the server")
class HeldMessageSocketTests(unittest.TestCase):
    """Whoever holds connections to the message socket open, and however
    short of descriptors the server is, root's questions and commands are
    answered there."""

    def setUp(self):
        self.site = pellom_server.Site({1: {}}, prefix="pellom-held-")
        self.helpers = []

    def tearDown(self):
        for h in self.helpers:
            h.kill()
            h.wait(timeout=60)
            h.stdin.close()
            h.stdout.close()
        self.site.close()

    def socket(self):
        return pellom_server.message_socket(self.site.msg_port, self.site.settings)

    def holder(self, uid, n):
        h = subprocess.Popen(["/usr/bin/python3", "-c", HOLDER, str(self.site.msg_port), self.socket(), str(n)],
                             preexec_fn=as_user(uid) if uid else None, cwd="/", stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
        self.helpers.append(h)
        self.assertEqual(h.stdout.readline().strip(), "ready")
        return h

    @staticmethod
    def holding(h):
        h.stdin.write("\n")
        h.stdin.flush()
        return int(h.stdout.readline())

    def test_connections_held_by_anyone_leave_root_answered(self):
        self.site.start()
        # Root's own program leaving four open (a user's whole share),
        # another user (mallory) and nobody holding more than theirs.
        holders = [self.holder(0, 4), self.holder(pellom_server.second_uid(), 12), self.holder(65534, 12)]
        for request, reply in [("8001|1|AreYouThere?", "answeryes"), ("9998|1|statistics", "-OK"),
                               ("8001|1|AreYouActive?", "answeryes"), ("9998|1|startit", "-OK")]:
            with self.subTest(request):
                self.assertEqual(self.site.ask(request), reply)
                # Answered while they still hold their connections.
                for h in holders:
                    self.assertGreater(self.holding(h), 0)
        self.assertIsNone(self.site.procs[0].poll())

    def test_out_of_descriptors_the_socket_answers_and_ftp_says_why(self):
        home = self.site.add_user("bob", "pw", rights="1111111111")
        with open(os.path.join(home, "a.txt"), "w") as f:
            f.write("a")
        p = self.site.start()
        if under_asan(p.pid):
            # The sanitizers' runtime reads memory through a pipe of its own:
            # without a descriptor left it takes sound objects for broken
            # ones and ends the program.
            self.skipTest("a sanitizer build can't run with no descriptor left")
        ftp = ftplib.FTP(timeout=30)
        ftp.connect("127.0.0.1", self.site.ports[1])
        ftp.login("bob", "pw")
        # No descriptor number left below the limit: every open fails
        # until one is closed. The session has not touched its files yet.
        used = {int(fd) for fd in os.listdir("/proc/%d/fd" % p.pid)}
        lowest_free = next(i for i in range(len(used) + 1) if i not in used)
        before = resource.prlimit(p.pid, resource.RLIMIT_NOFILE)
        resource.prlimit(p.pid, resource.RLIMIT_NOFILE, (lowest_free, before[1]))
        try:
            for command, want in [("RETR a.txt", '451 Internal Error: "Too many open files"'),
                                  ("SIZE a.txt", "550 Command failed: File a.txt is not accessible."),
                                  ("DELE a.txt", '451 Internal Error: "Too many open files"'),
                                  ("RNFR a.txt", '451 Internal Error: "Too many open files"')]:
                with self.subTest(command):
                    self.assertEqual(reply_of(ftp.sendcmd, command), want)
            self.assertTrue(os.path.exists(os.path.join(home, "a.txt")))
            # Questions need no descriptor to be answered (a command may:
            # "startit" reads the profile's options again).
            for request, reply in [("8001|1|AreYouThere?", "answeryes"), ("8001|1|AreYouActive?", "answeryes")]:
                with self.subTest(request):
                    self.assertEqual(self.site.ask(request), reply)
        finally:
            resource.prlimit(p.pid, resource.RLIMIT_NOFILE, before)
        # Descriptors back: the same session reads the file.
        data = io.BytesIO()
        ftp.retrbinary("RETR a.txt", data.write)
        self.assertEqual(data.getvalue(), b"a")
        ftp.quit()
        self.assertEqual(self.site.ask("8001|1|AreYouThere?"), "answeryes")
        self.assertIsNone(p.poll())


def write_ban_list(path, addresses, extra=""):
    lines = ["[BannList]"]
    for i in range(addresses):
        a = "10.%d.%d.%d" % (i >> 16, (i >> 8) & 255, i & 255)
        lines += [a + "-Cnt=9", a + "-Bnd=1"]
    tmp = path + ".new"
    with open(tmp, "w", newline="") as f:
        f.write("\r\n".join(lines) + "\r\n" + extra)
    os.rename(tmp, path)


@unittest.skipUnless(os.path.exists(pellom_server.SERVER), "LvFTPSrv not built")
class ServerUnderLoadTests(unittest.TestCase):
    def setUp(self):
        self.site = pellom_server.Site({1: {}})
        self.site.add_user("ann", "pw1")

    def tearDown(self):
        self.site.close()

    def login(self):
        ftp = ftplib.FTP(timeout=60)
        ftp.connect("127.0.0.1", self.site.ports[1])
        ftp.login("ann", "pw1")
        return ftp

    def test_a_big_ban_list_stalls_no_session(self):
        # One protocol thread for every session: a stall of one is a stall of all.
        self.site.env["PELLOM_PROTOCOL_THREADS"] = "1"
        bans = os.path.join(self.site.srv, "Data", "BannCtrl.ini")
        write_ban_list(bans, 100000)
        self.site.start()
        watcher = self.login()
        for _ in range(3):
            self.login().quit()
        if os.geteuid() != 0:
            self.skipTest("holding the list's read needs root (fanotify)")
        # Changed by hand (this address banned): read again behind the
        # logins. The read is held at its open: meanwhile a login and the
        # watcher are answered, from the list read before.
        write_ban_list(bans, 100001, "127.0.0.1-Bnd=1\r\n")
        hold = pellom_server.OpenHold(bans)
        try:
            first = []
            t = threading.Thread(target=lambda: first.append(reply_of(lambda: self.login().quit())))
            t.start()
            self.assertTrue(hold.wait_open(), "the changed list was not read again")
            t.join(60)
            self.assertFalse(t.is_alive(), "the login waited for the ban list's read")
            self.assertTrue(first[0].startswith("221"), first)
            self.assertEqual(watcher.voidcmd("NOOP")[:3], "200")
        finally:
            hold.release()
            t.join(60)

        def refused():
            try:
                self.login().quit()
                return False
            except (OSError, EOFError, ftplib.Error):
                return True

        self.assertTrue(pellom_server.wait_until(refused))
        watcher.voidcmd("NOOP")
        watcher.close()

        def logged():
            # The refusal is told once its address's log ration, spent by the
            # logins above, lets a line through: keep being refused till then.
            # Log lines reach the file through a writer thread.
            refused()
            with open(self.site.daily_html(), errors="replace") as f:
                return "Temporarily BANNED" in f.read()

        self.assertTrue(pellom_server.wait_until(logged))

    def test_log_lines_before_a_login_are_rationed(self):
        self.site.start()
        log = self.site.daily_html()
        before = os.path.getsize(log) if os.path.exists(log) else 0
        s = socket.create_connection(("127.0.0.1", self.site.ports[1]), timeout=60)
        f = s.makefile("rb")
        f.readline()
        sent = 0
        while sent < 3000:   # a count, not a time: a busy machine sends as many
            s.sendall(b"NOOP\r\n" * 50)
            for _ in range(50):
                self.assertTrue(f.readline().startswith(b"200"))
            sent += 50

        def told():
            # The lines left out are told with the next line the budget
            # lets through, once it has filled again: keep asking till then.
            s.sendall(b"NOOP\r\n")
            self.assertTrue(f.readline().startswith(b"200"))
            return "log lines left out" in open(log, errors="replace").read()

        self.assertTrue(pellom_server.wait_until(told))
        s.close()
        # A login after it: its line comes after all of the flood's.
        self.login().quit()
        self.assertTrue(pellom_server.wait_until(lambda: "[ann]" in open(log, errors="replace").read()))
        grown = os.path.getsize(log) - before
        self.assertLess(grown, 128 * 1024, "%d NOOPs wrote %d bytes of log" % (sent, grown))
        self.assertIn("log lines left out", open(log, errors="replace").read())


    def flood_logins(self, connections, clients=16, source="127.0.0.2"):
        """Clients that connect from source again and again (connections
        times each: a count, not a time) and pipeline failed logins; the
        connections made."""
        made = [0]
        lines = b"USER mallory\r\nPASS wrong\r\n" * 20

        def client():
            for _ in range(connections):
                try:
                    s = socket.create_connection(("127.0.0.1", self.site.ports[1]), timeout=60,
                                                 source_address=(source, 0))
                except OSError:
                    continue
                made[0] += 1
                try:
                    s.sendall(lines)
                    s.settimeout(0.2)
                    s.recv(65536)
                except OSError:
                    pass
                s.close()

        threads = [threading.Thread(target=client) for _ in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return made[0]

    def test_a_reconnect_flood_grows_the_logs_a_little(self):
        """16 clients of one address reconnect 20 times each, every
        connection failing logins; all log switches are on. Their lines share one
        ration, the ban's refusal is told once, and a login from another
        address meanwhile still gets its lines."""
        for banning in ("1", "0"):
            with self.subTest(banning=banning):
                self.site.close()
                self.site = pellom_server.Site({1: {"BanningOn": banning}})
                self.site.add_user("ann", "pw1")
                self.site.start()
                event_log = os.path.join(self.site.srv, "EventLog.log")
                log = self.site.daily_html()
                size = lambda path: os.path.getsize(path) if os.path.exists(path) else 0
                before = size(log) + size(event_log)
                made = self.flood_logins(20)
                text = lambda: self.site.read(os.path.relpath(log, self.site.root))
                # The lines left out are told with the next line the budget
                # lets through, once it has filled again: the address keeps
                # trying till then.
                self.assertTrue(pellom_server.wait_until(
                    lambda: self.flood_logins(1, clients=1) and "log lines left out" in text()))
                self.login().quit()
                self.assertTrue(pellom_server.wait_until(lambda: "User [ann] logged in." in text()))
                grown = size(log) + size(event_log) - before
                text = text()
                print("banning %s: %d connections, logs grew %d bytes" % (banning, made, grown), file=sys.stderr)
                self.assertGreater(made, 200)
                self.assertLess(grown, 64 * 1024, "%d connections wrote %d bytes of log" % (made, grown))
                self.assertIn("[127.0.0.2] | ", text)
                self.assertIn("log lines left out", text)
                self.assertIn("[127.0.0.1] [ann]", text)
                if banning == "1":
                    self.assertEqual(text.count("Peer address [127.0.0.2] Temporarily BANNED."), 1)
                    self.assertEqual(text.count("Denied access - Temporarily BANNED."), 1)
                else:
                    self.assertIn("User [mallory] denied access.", text)
                    self.assertNotIn("BANNED", text)


if __name__ == "__main__":
    unittest.main()

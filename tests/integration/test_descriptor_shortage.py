"""LvFTPSrv out of descriptors, end to end with ftplib: a command that
needed one fails with the system's reason, a transfer whose data
connection can't be taken says so instead of hanging, a login is put off
without counting against the client, and once descriptors are back
everything works at once."""

import ftplib
import os
import resource
import socket
import unittest

import pellom_server
from test_sessions import reply_of

SHORT = '451 Internal Error: "Too many open files"'
LOGIN_SHORT = "421 Service not available: Too many open files. Try again later."
DATA_SHORT = "425 Can't open data connection: Too many open files."


def under_asan(pid):
    with open("/proc/%d/maps" % pid) as f:
        return "libasan" in f.read()


class Shortage:
    """While inside, the server can open no descriptor at all: its soft
    limit is the lowest number it has free, so every number it could get
    is at or past the limit."""

    def __init__(self, pid):
        self.pid = pid

    def __enter__(self):
        used = {int(fd) for fd in os.listdir("/proc/%d/fd" % self.pid)}
        lowest_free = next(i for i in range(len(used) + 1) if i not in used)
        self.before = resource.prlimit(self.pid, resource.RLIMIT_NOFILE)
        resource.prlimit(self.pid, resource.RLIMIT_NOFILE, (lowest_free, self.before[1]))
        return self

    def __exit__(self, *exc):
        resource.prlimit(self.pid, resource.RLIMIT_NOFILE, self.before)


def counters(path):
    """The address's counter of a ban or kick file; None while it has none."""
    try:
        with open(path, errors="replace") as f:
            for line in f:
                if line.startswith("127.0.0.1-Cnt="):
                    return int(line.strip().split("=", 1)[1])
    except FileNotFoundError:
        pass
    return None


def passive_port(ftp):
    return ftplib.parse227(ftp.sendcmd("PASV"))[1]


@unittest.skipUnless(os.path.exists(pellom_server.SERVER), "LvFTPSrv not built")
class DescriptorShortageTests(unittest.TestCase):
    def setUp(self):
        # No logs: a log file the server closes while the test takes its
        # descriptors away would leave it one.
        self.site = pellom_server.Site({1: {"SystemLogs": "0" * 13}}, prefix="pellom-fds-")
        self.home = self.site.add_user("bob", "pw", rights="1111111111", maxconn=100)
        os.makedirs(os.path.join(self.home, "sub"))
        for name, data in [("a.txt", "a"), ("app.txt", "app"), ("sub/b.txt", "b")]:
            with open(os.path.join(self.home, name), "w") as f:
                f.write(data)
        self.proc = self.site.start()
        if under_asan(self.proc.pid):
            # The sanitizers' runtime reads memory through a pipe of its own:
            # without a descriptor left it takes sound objects for broken
            # ones and ends the program.
            self.skipTest("a sanitizer build can't run with no descriptor left")
        self.sessions = []

    def tearDown(self):
        for ftp in self.sessions:
            ftp.close()
        self.site.close()

    def connect(self):
        ftp = ftplib.FTP(timeout=60)
        ftp.connect("127.0.0.1", self.site.ports[1])
        self.sessions.append(ftp)
        return ftp

    def logged_in(self):
        ftp = self.connect()
        ftp.login("bob", "pw")
        return ftp

    def test_out_of_descriptors_every_command_says_why_and_nothing_is_counted(self):
        bans = os.path.join(self.site.srv, "Data", "BannCtrl.ini")
        kicks = os.path.join(self.site.srv, "Data", "KickCtrl.ini")

        def command(line):
            def before():
                ftp = self.logged_in()
                passive_port(ftp)
                return ftp
            return before, lambda ftp: reply_of(ftp.sendcmd, line)

        def login(user, password):
            def before():
                ftp = self.connect()
                ftp.sendcmd("USER " + user)
                return ftp

            def during(ftp):
                reply = reply_of(ftp.sendcmd, "PASS " + password)
                # The server closes it: waited for here, so that its
                # descriptor is not freed during the next row's shortage.
                while ftp.file.readline():
                    pass
                return reply
            return before, during

        def transfer(line):
            # The command is answered before the shortage; the data
            # connection comes during it.
            def before():
                ftp = self.logged_in()
                port = passive_port(ftp)
                self.assertEqual(ftp.sendcmd(line)[:3], "150")
                return ftp, port

            def during(held):
                ftp, port = held
                data = socket.create_connection(("127.0.0.1", port), timeout=60)
                try:
                    return reply_of(ftp.getresp)
                finally:
                    data.close()
            return before, during

        rows = [
            ("STOR", command("STOR new.txt"), SHORT),
            ("APPE", command("APPE app.txt"), SHORT),
            ("NLST", command("NLST"), SHORT),
            ("LIST", command("LIST"), SHORT),
            ("LIST of a folder", command("LIST sub"), SHORT),
            ("RETR", command("RETR a.txt"), SHORT),
            ("SITE COPY", command("SITE COPY a.txt c.txt"), "451 COPY failed with: Too many open files"),
            ("login", login("bob", "pw"), LOGIN_SHORT),
            ("login, wrong password", login("bob", "nope"), LOGIN_SHORT),
            ("login, unknown account", login("nobody", "x"), LOGIN_SHORT),
            ("login, anonymous", login("anonymous", "guest@"), LOGIN_SHORT),
            ("RETR's data connection", transfer("RETR a.txt"), DATA_SHORT),
            ("STOR's data connection", transfer("STOR up.txt"), DATA_SHORT),
            ("LIST's data connection", transfer("LIST"), DATA_SHORT),
        ]
        for name, (before, during), want in rows:
            with self.subTest(name):
                held = before()
                with Shortage(self.proc.pid):
                    got = during(held)
                self.assertEqual(got, want)
                self.assertIsNone(self.proc.poll(), self.site.output(0))
        # Nothing was written or copied meanwhile.
        self.assertEqual(sorted(os.listdir(self.home)), ["a.txt", "app.txt", "sub"])
        with open(os.path.join(self.home, "app.txt")) as f:
            self.assertEqual(f.read(), "app")

        # Descriptors back: a new connection logs in at once, and the
        # session works.
        ftp = self.logged_in()
        self.assertEqual(sorted(ftp.nlst()), ["a.txt", "app.txt", "sub"])
        # The refusals of the shortage counted nowhere: a failure and an
        # abuse now are the first ones the files hold.
        self.assertIn("530", reply_of(self.connect().login, "nobody", "x"))
        self.assertTrue(pellom_server.wait_until(lambda: counters(bans) is not None), "no ban counter written")
        self.assertEqual(counters(bans), 1)
        self.assertIn("Link", reply_of(ftp.sendcmd, "STOR x.lnk"))
        self.assertTrue(pellom_server.wait_until(lambda: counters(kicks) is not None), "no kick counter written")
        self.assertEqual(counters(kicks), 1)
        ftp.quit()


if __name__ == "__main__":
    unittest.main()

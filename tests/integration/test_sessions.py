"""FTP sessions end to end: logins, the login gate, paths and rights, quota,
bans, throttling and listings, driven by Python's ftplib against the engine
with the session handlers (bench program session_server)."""

import ftplib
import io
import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

from pellom_server import TEST_BIN, pauses, stop_traced, traced, traced_pid, wait_until

SERVER = os.path.join(TEST_BIN, "session_server")
MiB = 1 << 20


def record(login, password, home, rights="0000011111", quota=0, greeting="", speed=0,
           blocked=0, multi=1, hidden=0, system=0, aliases="", maxconn=10):
    fields = [login, password, "", "", home, "", login.title() + " Tester", "", "", "", "",
              str(blocked), rights, str(quota), greeting, "", str(speed), "", "", str(multi),
              str(hidden), str(system), aliases, str(maxconn)]
    return "|".join(fields)


class Site:
    """A server folder, a settings folder and one or more running profiles."""

    def __init__(self, profiles):
        self.root = tempfile.mkdtemp(prefix="pellom-sessions-")
        self.srv = os.path.join(self.root, "srv")
        self.settings = os.path.join(self.root, "settings")
        self.users = os.path.join(self.srv, "ftproot", "users")
        self.outside = os.path.join(self.root, "outside")
        self.share = os.path.join(self.root, "share")
        for d in (self.srv, self.settings, self.users, self.outside, self.share,
                  os.path.join(self.srv, "Data")):
            os.makedirs(d, exist_ok=True)
        open(os.path.join(self.srv, "LvFTPSrv"), "w").close()
        lines = ["[GeneralRegistry]", "ServerLocation=" + os.path.join(self.srv, "LvFTPSrv"),
                 "[Global]", "4.8.0.0-USR=1", "4.8.0.0-PROF=1"]
        for n, opts in profiles.items():
            base = {"Port": "0", "Addr": "127.0.0.1", "Anonymous": "1", "AllowedIps": "*.*.*.*",
                    "DefaultDirectory": self.users,
                    "AnonymousDirectory": os.path.join(self.srv, "ftproot", "anonymous"),
                    "BanningOn": "1", "BanRetries": "3", "BanHours": "2", "KickingOn": "1",
                    "KickRetries": "15", "IdleTimeout": "900", "RemoteAdmin": "0",
                    "MsgAuth": "Welcome %%name%%|second line", "MsgAnonym": "Anonymous %%name%%|read only"}
            base.update(opts)
            lines.append("[FTP_%d]" % n)
            lines += ["%s=%s" % kv for kv in base.items()]
        with open(os.path.join(self.settings, "PellomProfiles.dat"), "w") as f:
            f.write("\r\n".join(lines) + "\r\n")
        self.env = dict(os.environ, PELLOM_WINDIR=self.settings)
        self.procs = []
        self.traced = {}   # strace process: the server it runs
        self.log = os.path.join(self.root, "activity.log")

    def home(self, name):
        path = os.path.join(self.users, name)
        os.makedirs(path, exist_ok=True)
        return path

    def add_users(self, *records):
        # Record lines are bytes: a line break inside a message is 0xFA.
        args = [SERVER.encode()]
        for r in records:
            args += [b"--add-user", r.encode("latin-1")]
        subprocess.run(args, env=self.env, check=True, timeout=30)

    def start(self, profile=1, idle_ms=0, quota_scan_ms=None, trace=None):
        """trace: a file for the sleeps the server asks for (see
        pellom_server.pauses); strace runs it then."""
        args = [SERVER, "--profile", str(profile), "--log", self.log]
        if idle_ms:
            args += ["--idle-check-ms", str(idle_ms)]
        if quota_scan_ms is not None:
            args += ["--quota-scan-ms", str(quota_scan_ms)]
        if trace:
            args = traced(args, trace)
        p = subprocess.Popen(args, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.procs.append(p)
        if trace:
            self.traced[p] = traced_pid(p, SERVER)
        line = p.stdout.readline()
        if not line.startswith("PORT "):
            p.kill()
            raise RuntimeError("server did not start: %r %s" % (line, p.stderr.read()))
        return int(line.split()[1])

    def log_lines(self):
        try:
            with open(self.log, encoding="utf-8", errors="replace") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def close(self):
        for p in self.procs:
            if p in self.traced:
                stop_traced(p, self.traced[p])
            p.kill()
            p.wait(timeout=60)
            p.stdout.close()
            p.stderr.close()
        shutil.rmtree(self.root, ignore_errors=True)


# A full name of 1000 bytes, as the user file holds it (UTF-8 bytes; the
# record goes to the server as Latin-1).
WIDE_NAME = ("\u00e9" * 500).encode().decode("latin-1")


def named(line, fullname):
    """The account record line with another full name."""
    fields = line.split("|")
    fields[6] = fullname
    return "|".join(fields)


def connect(port, source=None):
    ftp = ftplib.FTP(timeout=60)
    if source:
        ftp.source_address = (source, 0)
    ftp.connect("127.0.0.1", port)
    return ftp


def reply_of(func, *args):
    """The reply text of a command, whether ftplib raises or not."""
    try:
        return func(*args)
    except ftplib.all_errors as e:
        return str(e)


@unittest.skipUnless(os.path.exists(SERVER), "session_server not built")
class SessionTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = Site({1: {}, 2: {"Anonymous": "0", "BanningOn": "0", "KickingOn": "0"},
                         3: {"SpeedLimit": "100000"}})
        s = cls.site
        with open(os.path.join(s.outside, "secret.txt"), "w") as f:
            f.write("outside")
        with open(os.path.join(s.share, "x.txt"), "w") as f:
            f.write("shared")
        bob = s.home("bob")
        os.makedirs(os.path.join(bob, "sub"))
        with open(os.path.join(bob, "sub", "a.txt"), "w") as f:
            f.write("a")
        for name in ("Readme", "README", ".hidden"):
            with open(os.path.join(bob, name), "w") as f:
                f.write(name)
        bobby = s.home("bobby")
        with open(os.path.join(bobby, "secret.txt"), "w") as f:
            f.write("bobby")
        os.symlink(s.outside, os.path.join(bob, "out"))
        os.symlink(bobby, os.path.join(bob, "sib"))
        os.symlink(os.path.join(s.outside, "planted.txt"), os.path.join(bob, "dang"))
        s.home("blocked")
        s.home("single")
        over = s.home("over")
        with open(os.path.join(over, "used.bin"), "wb") as f:
            f.write(b"u" * (5 * MiB // 2))
        with open(os.path.join(over, "small.bin"), "wb") as f:
            f.write(b"s" * (MiB // 10))
        s.home("cap")
        slow = s.home("slow")
        with open(os.path.join(slow, "data.bin"), "wb") as f:
            f.write(os.urandom(300 * 1024))
        s.add_users(
            record("bob", "secret", bob, greeting="Hi %%name%%\xfa%%user%% here",
                   aliases=s.share + "*pub*0*r--"),
            record("bobby", "pw", bobby),
            record("viewer", "pw", bob, hidden=1),
            record("blocked", "pw", s.home("blocked"), blocked=1),
            record("single", "pw", s.home("single"), multi=0),
            record("over", "pw", over, quota=1),
            record("cap", "pw", s.home("cap"), quota=1),
            record("slow", "pw", slow, speed=100 * 1024),
            # Welcomes whose macros expand far past what was written: the
            # name is 1000 bytes of two-byte characters.
            named(record("wide", "pw", s.home("wide"), greeting="x" + "%%name%%" * 500), WIDE_NAME),
            named(record("lines", "pw", s.home("lines"), quota=5,
                         greeting="%%name%%%%quota%%\xfa" * 400 + "last"), WIDE_NAME),
            named(record("again", "pw", s.home("again"), greeting="%%name%%\xfa%%user%%"), "%%user%%"),
            # A user file edited by hand: control characters in the name.
            named(record("ctl", "pw", s.home("ctl"), greeting="%%name%%"), "a\x1b[2Jb\xc2\x85c\x7f"),
        )
        anon = os.path.join(s.srv, "ftproot", "anonymous")
        os.makedirs(anon, exist_ok=True)
        with open(os.path.join(anon, "data.bin"), "wb") as f:
            f.write(os.urandom(300 * 1024))
        # Profile 1 under strace where there is one: its sleeps are counted.
        cls.trace = os.path.join(s.root, "sleeps.trace") if shutil.which("strace") else None
        cls.port = s.start(1, trace=cls.trace)
        cls.port_strict = s.start(2)
        cls.port_slow_anon = s.start(3)

    @classmethod
    def tearDownClass(cls):
        cls.site.close()

    def login(self, user, password, port=None):
        ftp = connect(port or self.port)
        ftp.login(user, password)
        return ftp

    def outside_untouched(self):
        self.assertEqual(sorted(os.listdir(self.site.outside)), ["secret.txt"])
        with open(os.path.join(self.site.outside, "secret.txt")) as f:
            self.assertEqual(f.read(), "outside")

    def test_login_table(self):
        cases = [
            ("bob", "secret", self.port, "230"),
            ("bob", "wrong", self.port, "530"),
            ("Bob", "secret", self.port, "530"),
            ("blocked", "pw", self.port, "530"),
            ("", "me@x", self.port, "230"),
            ("(none)", "me@x", self.port, "230"),
            ("Anonymous", "me@x", self.port, "230"),
            ("anonymous", "me@x", self.port_strict, "530"),
        ]
        for user, password, port, code in cases:
            with self.subTest(user=user, port=port):
                ftp = connect(port)
                ftp.sendcmd("USER " + user) if user else ftp.sendcmd("USER")
                reply = reply_of(ftp.sendcmd, "PASS " + password)
                self.assertTrue(reply.startswith(code), reply)
                ftp.close()
        lines = self.site.log_lines()
        self.assertNotIn("A|2|2|User [blocked] logged in.", lines)
        self.assertIn("A|2|5|User [Bob] denied access.", lines)

    def test_welcome_lines_with_macros(self):
        # An account's own greeting with its macros; anonymous logins get the
        # profile's anonymous text as written.
        cases = [("bob", "secret", ["230-Hi Bob Tester", "230-bob here", "230-", "230 User bob logged in."]),
                 ("anonymous", "me@x", ["230-Anonymous %%name%%", "230-read only", "230-",
                                        "230 User anonymous logged in."])]
        for user, password, lines in cases:
            with self.subTest(user):
                ftp = connect(self.port)
                ftp.sendcmd("USER " + user)
                self.assertEqual(ftp.sendcmd("PASS " + password).splitlines(), lines)
                ftp.quit()

    def test_welcome_macros_stay_within_a_reply(self):
        # Each line a client reads (8 KB at most: ftplib, and what this
        # server sends) and all of them together, cut where a character
        # begins (the reply is read as UTF-8); a macro's value is never
        # expanded again, and its control characters show as '?'.
        wide = "\u00e9" * 500
        for user in ("wide", "lines", "again", "ctl"):
            with self.subTest(user):
                ftp = ftplib.FTP(timeout=60, encoding="utf-8")
                ftp.connect("127.0.0.1", self.port)
                ftp.sendcmd("USER " + user)
                lines = ftp.sendcmd("PASS pw").split("\n")
                ftp.quit()
                self.assertEqual(lines[-2:], ["230-", "230 User %s logged in." % user])
                welcome = lines[:-2]
                self.assertTrue(all(line.startswith("230-") for line in welcome), welcome)
                # the closing "230-" counted too
                self.assertLessEqual(sum(len(line.encode()) + 2 for line in lines[:-1]), 8192)
                text = [line[4:] for line in welcome]
                if user == "wide":
                    self.assertEqual(len(text), 1)
                    # 8179 bytes: the 8180th would split a character
                    self.assertEqual(text[0], "x" + wide * 8 + "\u00e9" * 89)
                elif user == "lines":
                    # 8 lines of 1007 bytes sent, then 124 bytes of text
                    self.assertEqual(text, [wide + "5"] * 8 + ["\u00e9" * 62])
                elif user == "again":
                    self.assertEqual(text, ["%%user%%", "again"])
                else:
                    self.assertEqual(text, ["a?[2Jb?c?"])

    def test_session_limit_counts_same_address_only(self):
        first = self.login("single", "pw")
        second = connect(self.port)
        second.sendcmd("USER single")
        reply = reply_of(second.sendcmd, "PASS pw")
        self.assertTrue(reply.startswith("421 Peer has too many simultanious connections. Closing..."), reply)
        second.close()
        third = connect(self.port, source="127.0.0.2")
        third.login("single", "pw")
        third.quit()
        first.quit()

    def test_gate_before_login_touches_nothing(self):
        bob = os.path.join(self.site.users, "bob")
        before = sorted(os.listdir(bob))
        ftp = connect(self.port)
        ftp.sendcmd("USER bob")
        self.assertTrue(reply_of(ftp.sendcmd, "PASS wrong").startswith("530"))
        for cmd in ("CWD sub", "SIZE sub/a.txt", "MDTM sub/a.txt", "RETR sub/a.txt", "SITE HELP",
                    "MKD newdir", "DELE Readme", "RNFR Readme", "STOR planted.txt", "LIST", "PWD",
                    "PASV"):
            with self.subTest(cmd=cmd):
                self.assertEqual(reply_of(ftp.sendcmd, cmd), "530 Please login with USER and PASS.")
        self.assertTrue(ftp.sendcmd("NOOP").startswith("200"))
        ftp.quit()
        self.assertEqual(sorted(os.listdir(bob)), before)

    def test_commands_answered_in_any_state(self):
        rows = [("ABOR", "225 ABOR command successful."), ("STRU F", "200 Ok. STRU parameter 'F' ignored."),
                ("NOOP x", "200 Ok. Parameter was 'x'.")]
        # before USER, after USER, after a refused PASS, logged in
        steps = [[], ["USER bob"], ["USER bob", "PASS wrong"], ["USER bob", "PASS secret"]]
        for step in steps:
            ftp = connect(self.port)
            for line in step:
                reply_of(ftp.sendcmd, line)
            for cmd, want in rows:
                with self.subTest(state=step, cmd=cmd):
                    self.assertEqual(reply_of(ftp.sendcmd, cmd), want)
            ftp.close()

    def test_second_user_drops_the_account(self):
        ftp = self.login("bob", "secret")
        ftp.sendcmd("USER bobby")
        self.assertEqual(reply_of(ftp.sendcmd, "CWD sub"), "530 Please login with USER and PASS.")
        self.assertTrue(reply_of(ftp.sendcmd, "PASS nope").startswith("530"))
        self.assertEqual(reply_of(ftp.sendcmd, "SIZE sub/a.txt"), "530 Please login with USER and PASS.")
        ftp.close()

    def test_read_only_alias(self):
        ftp = self.login("bob", "secret")
        data = io.BytesIO()
        ftp.retrbinary("RETR /pub/x.txt", data.write)
        self.assertEqual(data.getvalue(), b"shared")
        reply = reply_of(ftp.storbinary, "STOR /pub/new.txt", io.BytesIO(b"no"))
        self.assertEqual(reply, "500 Permission denied - STOR")
        self.assertFalse(os.path.exists(os.path.join(self.site.share, "new.txt")))
        ftp.quit()

    def test_escapes_never_reach_outside(self):
        ftp = self.login("bob", "secret")
        for path in ("../bobby/secret.txt", "/../bobby/secret.txt", "..\\bobby\\secret.txt",
                     "out/secret.txt", "sib/secret.txt", "/pub/../../outside/secret.txt",
                     "C:\\x", "\\\\h\\s\\x"):
            with self.subTest(retr=path):
                sink = io.BytesIO()
                reply = reply_of(ftp.retrbinary, "RETR " + path, sink.write)
                self.assertFalse(reply.startswith("226"), reply)
                self.assertEqual(sink.getvalue(), b"")
        for path in ("../bobby", "out", "sib", "/../..", "../BOB"):
            with self.subTest(cwd=path):
                self.assertFalse(reply_of(ftp.cwd, path).startswith("250"))
        for path in ("dang", "out/planted.txt", "../bobby/planted.txt", "sib/planted.txt"):
            with self.subTest(stor=path):
                reply = reply_of(ftp.storbinary, "STOR " + path, io.BytesIO(b"evil"))
                self.assertFalse(reply.startswith("226"), reply)
        # However the name is spelled, no client makes a shortcut file.
        for name in ("docs.lnk", "x.LNK", "x.lnk/.", "x.lnk//", "x.lnk\\", "sub/../x.Lnk/./"):
            with self.subTest(link=name):
                reply = reply_of(ftp.storbinary, "STOR " + name, io.BytesIO(b"L"))
                self.assertEqual(reply, '501 "Link" files are prohibited.')
                self.assertEqual(ftp.sendcmd("RNFR Readme")[:3], "350")
                self.assertEqual(reply_of(ftp.sendcmd, "RNTO " + name), '501 "Link" files are prohibited.')
        # Links leading out are listed as dangling ones: nothing of what is
        # behind them shows.
        lines = []
        ftp.retrlines("LIST", lines.append)
        for name in ("out", "sib", "dang"):
            with self.subTest(listed=name):
                line = [l for l in lines if l.split()[-1] == name][0]
                self.assertTrue(line.startswith("-") and line.split()[4] == "0", line)
        ftp.quit()
        # The other commands that name files, through the same ways out:
        # nothing outside is sized, stamped, made, renamed or removed.
        outside = os.path.join(self.site.outside, "secret.txt")
        stamp = os.stat(outside).st_mtime_ns
        for path in ("out/secret.txt", "sib/secret.txt", "../bobby/secret.txt", "/pub/../../outside/secret.txt"):
            # a login per path: the refusals count toward a kick
            ftp = self.login("bob", "secret")
            folder = path.rsplit("/", 1)[0]
            for line, success in (("SIZE " + path, "213"), ("MDTM " + path, "213"),
                                  ("MDTM 20200101000000 " + path, "299"), ("DELE " + path, "250"),
                                  ("RNFR " + path, "350"), ("MKD " + folder + "/made", "257"),
                                  ("RMD " + folder, "250")):
                with self.subTest(line=line):
                    self.assertFalse(reply_of(ftp.sendcmd, line).startswith(success))
            ftp.quit()
        self.assertEqual(os.stat(outside).st_mtime_ns, stamp)
        self.outside_untouched()
        self.assertEqual(os.listdir(os.path.join(self.site.users, "bobby")), ["secret.txt"])
        self.assertFalse([n for n in os.listdir(os.path.join(self.site.users, "bob")) if n.lower().endswith(".lnk")])

    def test_above_the_root_is_refused_but_never_counted(self):
        # KickRetries is 15: every row pressed 16 times from one address
        # would kick if it were counted.
        denied = '451 Internal Error: "Access Denied."'
        cases = [
            ("CDUP", "550 CWD failed. Directory .. is not reachable."),
            ("CWD ../..", "550 CWD failed. Directory ../.. is not reachable."),
            ("CWD /sub/../..", "550 CWD failed. Directory /sub/../.. is not reachable."),
            ("MKD ../x", denied),
            ("RMD ../bobby", denied),
            ("DELE ../bobby/secret.txt", denied),
            ("RNTO ../x", denied),
            ("STOR ../x", denied),
            ("APPE ../bobby/secret.txt", "500 Cannot APPE."),
            ("SITE DELETE ../bobby", "501 Permission denied."),
            ("SITE DELTREE ../bobby", "501 Permission denied."),
            ("SITE COPY ../bobby/secret.txt sub", "501 Permission denied."),
            ("SITE COPY Readme ../x", "501 Permission denied."),
            ("SITE MULTIMOVE Readme ../bobby", "451 MULTIMOVE failed with: Service denied."),
            ("SITE ZIP /x:../z.zip /f:Readme", "501 Permission denied."),
            ("SITE ZIP /x:z.zip /f:../bobby/*.*", "501 Permission denied."),
            ("SITE UNZIP ../z.zip", "501 Permission denied."),
            ("SITE BUILDTREE ../bobby/*.* list.txt", "501 Permission denied."),
            ("SITE EXEC ../bin/sh", "501 Permission denied."),
            ("SITE STMP ../bobby/secret.txt 45000", "501 Permission denied."),
        ]
        ftp = connect(self.port, source="127.0.0.6")
        ftp.login("bob", "secret")
        for cmd, expected in cases:
            with self.subTest(cmd=cmd):
                for _ in range(16):
                    if cmd.startswith("RNTO"):
                        self.assertTrue(ftp.sendcmd("RNFR Readme").startswith("350"))
                    self.assertEqual(reply_of(ftp.sendcmd, cmd), expected)
        self.assertTrue(ftp.sendcmd("NOOP").startswith("200"))
        # The counters reach their file in the background, all of them in
        # each write: once a refusal counted after the rows shows there, a
        # count of the rows would too.
        later = connect(self.port, source="127.0.0.7")
        later.login("bob", "secret")
        self.assertEqual(reply_of(later.storbinary, "STOR later.lnk", io.BytesIO(b"L")),
                         '501 "Link" files are prohibited.')
        later.quit()
        kick = os.path.join(self.site.srv, "Data", "KickCtrl.ini")

        def counters():
            try:
                with open(kick) as f:
                    return f.read()
            except FileNotFoundError:
                return ""
        self.assertTrue(wait_until(lambda: "127.0.0.7-Cnt" in counters(), 60, 0.02), counters())
        self.assertNotIn("127.0.0.6-Cnt", counters())
        # Below the root the same words still work.
        ftp.cwd("sub")
        self.assertTrue(ftp.sendcmd("CDUP").startswith("250"))
        self.assertEqual(ftp.pwd(), "/")
        ftp.quit()
        self.outside_untouched()
        self.assertEqual(os.listdir(os.path.join(self.site.users, "bobby")), ["secret.txt"])

    def test_listing_shows_aliases_only_in_home(self):
        ftp = self.login("bob", "secret")
        home = ftp.nlst()
        self.assertIn("pub", home)
        self.assertIn("Readme", home)
        self.assertIn("README", home)
        self.assertEqual(len(home), len(set(home)))
        self.assertNotIn("pub", ftp.nlst("sub"))
        ftp.cwd("sub")
        self.assertEqual(ftp.nlst(), ["a.txt"])
        self.assertIn("pub", ftp.nlst("/"))
        lines = []
        ftp.retrlines("LIST /", lines.append)
        self.assertTrue(any(l.startswith("d") and l.endswith(" pub") for l in lines), lines)
        # Hidden entries need the option word and the view right.
        ftp.cwd("/")
        self.assertNotIn(".hidden", ftp.nlst())
        self.assertNotIn(".hidden", ftp.nlst("-latr"))
        ftp.quit()
        viewer = self.login("viewer", "pw")
        self.assertNotIn(".hidden", viewer.nlst())
        self.assertIn(".hidden", viewer.nlst("-latr"))
        self.assertIn(".hidden", viewer.nlst("-lhid"))
        self.assertNotIn(".hidden", viewer.nlst("-lsys"))
        viewer.quit()

    def scan_failures(self):
        """Log lines of failed size scans (a scan that did not finish in
        time): the refusal they cause reads like a full quota's. Only this
        class's quota test logs in with a quota."""
        return [l for l in self.site.log_lines() if "Quotastatus: unknown" in l]

    def test_quota_table(self):
        # "over": 1 MB quota, 2.6 MiB in use. The size scan runs in the
        # background; an upload that comes before its end waits for it, so
        # once the first reply is in, the scan has ended: refused at once
        # when it had, after the data when not.
        ftp = self.login("over", "pw")
        first = reply_of(ftp.storbinary, "STOR new.bin", io.BytesIO(b"n" * 1000))
        self.assertTrue(first.startswith(("501 Maximum quota of 1 MB exceeded", "426")), first)
        self.assertFalse(os.path.exists(os.path.join(self.site.users, "over", "new.bin")))
        # Over the quota, not a scan that failed.
        self.assertEqual(self.scan_failures(), [])
        for _ in range(16):
            self.assertEqual(reply_of(ftp.storbinary, "STOR small.bin", io.BytesIO(b"n" * 10)),
                             "501 Maximum quota of 1 MB exceeded")
        self.assertEqual(os.path.getsize(os.path.join(self.site.users, "over", "small.bin")), MiB // 10)
        self.assertEqual(self.scan_failures(), [])
        ftp.quit()
        # "cap": 1 MB quota, empty home: one big upload stops at the quota
        # and leaves no partial file (a scan still running holds it; one
        # that failed would refuse it with 501 at once).
        ftp = self.login("cap", "pw")
        conn = ftp.transfercmd("STOR big.bin")
        try:
            conn.sendall(b"b" * (3 * MiB))
        except OSError:
            pass  # the server stops reading at the quota
        conn.close()
        reply = reply_of(ftp.getresp)
        self.assertTrue(reply.startswith("426"), reply)
        self.assertFalse(os.path.exists(os.path.join(self.site.users, "cap", "big.bin")))
        ftp.quit()

    def test_limited_download_leaves_others_served(self):
        result = {}
        begun, ended = threading.Event(), threading.Event()

        def download():
            ftp = self.login("slow", "pw")
            data = io.BytesIO()
            start = time.monotonic()
            ftp.retrbinary("RETR data.bin", lambda b: (data.write(b), begun.set()))
            result["seconds"] = time.monotonic() - start
            result["size"] = len(data.getvalue())
            ended.set()
            ftp.quit()

        worker = threading.Thread(target=download)
        other = self.login("bob", "secret")
        worker.start()
        # Another session is served while the download runs: after its
        # first bytes, before its end...
        self.assertTrue(begun.wait(60))
        served = 0
        while not ended.is_set() and worker.is_alive():
            other.voidcmd("NOOP")
            other.nlst()
            served += not ended.is_set()
        worker.join(timeout=60)
        other.quit()
        self.assertEqual(result.get("size"), 300 * 1024)
        self.assertGreater(result["seconds"], 1.5)  # 300 KiB at 100 KiB/s
        self.assertGreater(served, 0)
        # ...and the limit pauses the session by timer, never by sleeping
        # the server's loop: no sleep asked for (counted, not timed).
        if not self.trace:
            self.skipTest("strace is missing (scripts/test.sh installs it): the server's sleeps went uncounted")
        with open(self.trace) as f:
            self.assertEqual(pauses(f.read()), [])

    def test_profile_speed_limit_holds_for_anonymous(self):
        # The built-in anonymous group has no limit of its own: the
        # profile's 100000 B/s applies.
        ftp = self.login("anonymous", "me@x", self.port_slow_anon)
        data = io.BytesIO()
        start = time.monotonic()
        ftp.retrbinary("RETR data.bin", data.write)
        seconds = time.monotonic() - start
        ftp.quit()
        self.assertEqual(len(data.getvalue()), 300 * 1024)
        self.assertLess(len(data.getvalue()) / seconds, 1.5 * 100000, seconds)


@unittest.skipUnless(os.path.exists(SERVER), "session_server not built")
class BanTests(unittest.TestCase):
    def setUp(self):
        self.site = Site({1: {}, 2: {"BanningOn": "0"}, 3: {"KickRetries": "2"}})
        self.site.add_users(record("eve", "right", self.site.home("eve"), rights="0000010000"))
        self.bann = os.path.join(self.site.srv, "Data", "BannCtrl.ini")

    def tearDown(self):
        self.site.close()

    def attempt(self, port, password, source="127.0.0.2"):
        ftp = connect(port, source)
        ftp.sendcmd("USER eve")
        reply = reply_of(ftp.sendcmd, "PASS " + password)
        ftp.close()
        return reply

    def ban_keys_when(self, ready):
        # The counters reach the file in the background: wait a moment.
        seen = {}

        def ready_now():
            seen["keys"] = self.ban_keys()
            return ready(seen["keys"])
        wait_until(ready_now, 60, 0.02)
        return seen["keys"]

    def ban_keys(self):
        if not os.path.exists(self.bann):
            return {}
        keys = {}
        for line in open(self.bann).read().splitlines():
            if "=" in line:
                k, v = line.split("=", 1)
                keys[k] = v
        return keys

    def test_fourth_failure_bans_and_success_clears(self):
        port = self.site.start(1)
        for _ in range(3):
            self.assertTrue(self.attempt(port, "wrong").startswith("530"))
        self.assertNotIn("127.0.0.2-Bnd", self.ban_keys())
        self.assertTrue(self.attempt(port, "wrong").startswith("530"))
        self.assertEqual(self.ban_keys_when(lambda k: "127.0.0.2-Bnd" in k).get("127.0.0.2-Bnd"), "1")
        # Refused at connect now: the connection closes without a banner.
        with self.assertRaises((EOFError, ConnectionError, ftplib.Error, OSError)):
            connect(port, "127.0.0.2").login("eve", "right")
        # Another address still logs in; lifting the ban by hand lets the
        # address in, and its login clears the counters.
        self.assertTrue(self.attempt(port, "right", "127.0.0.3").startswith("230"))
        keys = self.ban_keys()
        text = open(self.bann).read().replace("127.0.0.2-Bnd=1", "")
        with open(self.bann, "w") as f:
            f.write(text)
        self.assertTrue(self.attempt(port, "right").startswith("230"))
        left = self.ban_keys_when(lambda keys: not [k for k in keys if k.startswith("127.0.0.2-")])
        self.assertFalse([k for k in left if k.startswith("127.0.0.2-")], keys)
        self.assertTrue(any("Temporarily BANNED" in l for l in self.site.log_lines()))

    def test_third_counted_refusal_kicks(self):
        port = self.site.start(3)
        ftp = connect(port)
        ftp.login("eve", "right")
        for _ in range(3):
            self.assertEqual(reply_of(ftp.storbinary, "STOR x.txt", io.BytesIO(b"x")), "500 Permission denied - STOR")
        with self.assertRaises((EOFError, ConnectionError, OSError, ftplib.Error)):
            ftp.sendcmd("NOOP")
            ftp.sendcmd("NOOP")
        ftp.close()
        self.assertTrue(any("KICKED for multiple abuse attempts" in l for l in self.site.log_lines()))
        self.assertIn("E|7|eve|127.0.0.1|Repeated STOR abuse attempts", self.site.log_lines())

    def test_switched_off_writes_nothing(self):
        port = self.site.start(2)
        for _ in range(6):
            self.assertTrue(self.attempt(port, "wrong").startswith("530"))
        self.assertFalse(os.path.exists(self.bann))
        self.assertTrue(self.attempt(port, "right").startswith("230"))


@unittest.skipUnless(os.path.exists(SERVER), "session_server not built")
class QuotaTests(unittest.TestCase):
    def setUp(self):
        self.site = Site({1: {}})
        # "many": more entries than one look at the clock, so a scan that
        # is always out of time fails; "zipper": 0.6 MiB of 1 MB in use.
        many = self.site.home("many")
        for i in range(40):
            with open(os.path.join(many, "f%02d.txt" % i), "w") as f:
                f.write("x")
        zipper = self.site.home("zipper")
        for name in ("a.bin", "b.bin"):
            with open(os.path.join(zipper, name), "wb") as f:
                f.write(os.urandom(300 * 1024))
        self.site.add_users(record("many", "pw", many, quota=5, rights="1111111111"),
                            record("zipper", "pw", zipper, quota=1, rights="1111111111"))

    def tearDown(self):
        self.site.close()

    def test_failing_scan_leaves_no_upload_unenforced(self):
        port = self.site.start(1, quota_scan_ms=-1)
        ftp = connect(port)
        ftp.login("many", "pw")
        scans = lambda: [l for l in self.site.log_lines() if "Quotastatus: unknown" in l]
        for n in range(1, 4):
            # The login's scan, then each refusal's new one, has failed.
            self.assertTrue(wait_until(lambda: len(scans()) >= n))
            self.assertEqual(reply_of(ftp.storbinary, "STOR up.bin", io.BytesIO(b"u" * 100)),
                             "501 Maximum quota of 5 MB exceeded")
        reply = reply_of(ftp.sendcmd, "SITE ZIP /X:all.zip /F:*.txt")
        self.assertEqual(reply.splitlines(), ["451 ZIP failed with: Maximum quota of 5 MB exceeded"])
        ftp.quit()
        self.assertFalse({"up.bin", "all.zip"} & set(os.listdir(os.path.join(self.site.users, "many"))))
        self.assertGreaterEqual(len(scans()), 3)

    def test_zip_over_the_remaining_quota(self):
        port = self.site.start(1)
        ftp = connect(port)
        ftp.login("zipper", "pw")
        # One small file fits. The size scan runs in the background: the
        # upload waits for its end (a ZIP would not, and while the count is
        # unknown it is refused as over the quota).
        self.assertTrue(reply_of(ftp.storbinary, "STOR c.txt", io.BytesIO(b"c" * 1000)).startswith("226"))
        # Random bytes don't shrink: the archive needs 0.6 MiB more.
        reply = reply_of(ftp.sendcmd, "SITE ZIP /X:both.zip /F:*.bin")
        self.assertEqual(reply.splitlines(), ["451 ZIP failed with: Maximum quota of 1 MB exceeded"])
        self.assertNotIn("both.zip", os.listdir(os.path.join(self.site.users, "zipper")))
        # The small file's archive fits, and then counts.
        reply = reply_of(ftp.sendcmd, "SITE ZIP /X:c.zip /F:c.txt")
        self.assertEqual(reply.splitlines(), ["226-Zipped c.txt", "226 ZIP succeeded, 1 files zipped."])
        archive = os.path.join(self.site.users, "zipper", "c.zip")
        with open(archive, "rb") as f:
            before = f.read()
        # Adding to an existing archive beyond the quota leaves it as it was.
        reply = reply_of(ftp.sendcmd, "SITE ZIP /X:c.zip /F:*.bin")
        self.assertEqual(reply.splitlines(), ["451 ZIP failed with: Maximum quota of 1 MB exceeded"])
        ftp.quit()
        with open(archive, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertEqual(sorted(os.listdir(os.path.join(self.site.users, "zipper"))),
                         ["a.bin", "b.bin", "c.txt", "c.zip"])


@unittest.skipUnless(os.path.exists(SERVER), "session_server not built")
class IdleTests(unittest.TestCase):
    def test_silent_session_times_out(self):
        site = Site({1: {"IdleTimeout": "2"}})
        try:
            port = site.start(1, idle_ms=300)
            start = time.monotonic()
            ftp = connect(port)
            # The close is the event (a minute is the hang deadline); it
            # comes no sooner than a second before the time-out (it is
            # checked now and then).
            ftp.sock.settimeout(60)
            try:
                closed = ftp.sock.recv(1) == b""
            except OSError as e:
                closed = not isinstance(e, TimeoutError)
            self.assertTrue(closed)
            self.assertGreaterEqual(time.monotonic() - start, 1.0)
            ftp.close()
        finally:
            site.close()


if __name__ == "__main__":
    unittest.main()

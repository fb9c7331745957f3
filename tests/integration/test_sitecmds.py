"""The command handler and the SITE commands end to end with Python's ftplib
against the engine with the session handlers (bench program
session_server): reply texts, escapes before and after login, zip jobs on
workers, unzip confinement, password changes, kicks and EXEC arguments."""

import ftplib
import io
import os
import pwd
import shutil
import stat
import subprocess
import threading
import unittest
import zipfile

import pellom_server
from pellom_server import second_uid, wait_until
from test_sessions import SERVER, Site, connect, record, reply_of

ALL = "1111111111"


def cmd(ftp, line):
    return reply_of(ftp.sendcmd, line)


@unittest.skipUnless(os.path.exists(SERVER), "session_server not built")
class SiteTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = Site({1: {"KickRetries": "1000"}, 2: {"KickRetries": "3", "BanningOn": "0"}})
        s = cls.site
        with open(os.path.join(s.outside, "secret.txt"), "w") as f:
            f.write("outside")
        cls.home = s.home("ann")
        for name, data in (("a.txt", "A"), ("b.txt", "BB"), ("c.txt", "CCC"), ("empty.txt", "")):
            with open(os.path.join(cls.home, name), "w") as f:
                f.write(data)
        os.makedirs(os.path.join(cls.home, "sub"))
        os.symlink(s.outside, os.path.join(cls.home, "out"))
        other = s.home("other")
        with open(os.path.join(other, "x.txt"), "w") as f:
            f.write("other")
        # Programs the administrator placed: a read-only alias "tools" and
        # a writable one "wtools"; the recorder writes its arguments into
        # the session's folder.
        cls.tools = os.path.join(s.root, "tools")
        cls.wtools = os.path.join(s.root, "wtools")
        os.makedirs(cls.tools)
        os.makedirs(cls.wtools)
        cls.recorder = os.path.join(cls.tools, "recorder")
        with open(cls.recorder, "w") as f:
            f.write("#!/usr/bin/python3\nimport os, sys\n"
                    "open(os.path.join(os.getcwd(), 'args.out'), 'w').write('\\n'.join(sys.argv[1:]))\n")
        os.chmod(cls.recorder, 0o755)
        aliases = cls.tools + "*tools*0*r--?" + cls.wtools + "*wtools*0*rw-"
        cls.runner_home = s.home("runner")
        # copy, exec, read, write, make folders; no zip or unzip
        s.add_users(record("ann", "pw1", cls.home, rights=ALL, aliases=aliases),
                    record("other", "pw", other, rights=ALL),
                    record("reader", "pw", cls.home, rights="0000010000"),
                    record("runner", "pw", cls.runner_home, rights="0011011100", aliases=aliases))
        cls.port = s.start(1)
        cls.port_kick = s.start(2)

    @classmethod
    def tearDownClass(cls):
        cls.site.close()

    def login(self, user="ann", password=None, port=None):
        ftp = connect(port or self.port)
        ftp.login(user, password or ("pw1" if user == "ann" else "pw"))
        return ftp

    def outside_untouched(self):
        self.assertEqual(sorted(os.listdir(self.site.outside)), ["secret.txt"])

    def test_reply_table(self):
        ftp = self.login()
        rows = [
            ("DELE missing.txt", "550 'missing.txt': no such file or directory."),
            ("RETR missing.txt", "451 Files does not exist."),
            ("LIST C:\\", "500 Wrong parameters: LIST."),
            ("SIZE C:\\x", "500 Wrong parameters: SIZE."),
            ("CWD \\\\host\\share", "500 Wrong parameters: CWD."),
            ("DELE c:x", "500 Wrong parameters: DELE."),
            ("SIZE empty.txt", "213 0"),
            ("SIZE b.txt", "213 2"),
            ("SIZE nothing.txt", "550 Command failed: File nothing.txt does not exist."),
            ("XPWD", '257 "/" is current directory.'),
            ("CWD sub", '250 CWD command successful. "/sub/" is current directory.'),
            ("CDUP", '250 CWD command successful. "/" is current directory.'),
            ("CWD nowhere", "550 CWD failed. Directory nowhere is not reachable."),
            ("MKD sub", "550 'sub': file or directory already exists."),
            ("RMD nodir", "550 'nodir': no such directory."),
            ("RNFR nothing", "500 Cannot RNFR."),
            ("MDTM nothing.txt", "550 Not allowed."),
            ("SITE DELETE a b", "550 Wrong number of parameters - expected 1. (5)"),
            ("SITE DELTREE a b", "550 Wrong number of parameters - expected 1. (12)"),
            ("SITE COPY a.txt", "550 Wrong number of parameters - expected 2."),
            ("SITE MULTICOPY a.txt", "550 Wrong number of parameters - expected 2."),
            ("SITE PASSWD x", "550 Wrong number of parameters - expected 2."),
            ("SITE SETT a b c", "550 Wrong number of parameters - expected 2. (a b c)"),
            ("SITE EXEC", "550 Wrong number of parameters - expected at least 1."),
            ("SITE COPY C:\\x sub", "500 Wrong parameters: SITE COPY."),
            ("SITE ATRIB x", "500 '\"SITE\" ( Command syntax )': command not understood."),
            ("SITE FROB x", "500 '\"SITE\" ( Command syntax )': command not understood."),
            ("SITE ZIP /X:a*.zip", "550 Wrong filename format."),
            ("SITE ZIP /X:pack.lnk", "550 Wrong filename format."),
            ("SITE UNZIP", "550 Wrong number of parameters - expected 1 or more."),
            ("SITE MULTICOPY none.txt sub", "451 MULTICOPY failed with: Error: Could not Copy/Move file: Cannot find none.txt."),
            ("SITE", "500 'SITE': command not understood."),
        ]
        for line, want in rows:
            with self.subTest(line=line):
                self.assertEqual(cmd(ftp, line), want)
        help_text = cmd(ftp, "SITE HELP")
        lines = help_text.split("\n")
        self.assertEqual(len(lines), 8)
        self.assertEqual(lines[0], "214- Pellom supports the following SITE commands:")
        self.assertEqual(lines[-1], "214  End of command list!")
        ftp.quit()

    def test_file_commands_do_their_work(self):
        ftp = self.login()
        self.assertEqual(cmd(ftp, "SITE COPY a.txt sub"), "226-Copied: a.txt\n226 COPY succeeded")
        self.assertEqual(open(os.path.join(self.home, "sub", "a.txt")).read(), "A")
        self.assertEqual(cmd(ftp, "SITE COPY a.txt sub"),
                         "226-SKIPPED: a.txt\n226-       : Target File Already Exists a.txt.\n226 COPY succeeded")
        self.assertEqual(cmd(ftp, "MKD work/deep"), "257 'work/deep': directory created.")
        self.assertEqual(cmd(ftp, "SITE MULTICOPY b.txt;c.txt work"), "226 Multi operation succeeded.")
        self.assertEqual(sorted(os.listdir(os.path.join(self.home, "work"))), ["b.txt", "c.txt", "deep"])
        self.assertEqual(cmd(ftp, "SITE BUILDTREE work/*.txt list.txt"), "226 BuildTree succeeded")
        self.assertEqual(open(os.path.join(self.home, "list.txt"), newline="").read(), "/work/b.txt\r\n/work/c.txt\r\n")
        self.assertEqual(cmd(ftp, "SITE STMP b.txt 45000.5"), "226 b.txt stamped to 2023-03-15 12:00:00")
        self.assertEqual(cmd(ftp, "MDTM 20200102030405 c.txt")[:4], "299 ")
        self.assertEqual(cmd(ftp, "MDTM c.txt"), "213 20200102030405")
        self.assertEqual(cmd(ftp, "RNFR list.txt"), "350 File exists, ready for destination name.")
        self.assertEqual(cmd(ftp, "RNTO list2.txt"), "250 File 'list.txt' renamed to 'list2.txt'.")
        self.assertEqual(cmd(ftp, "SITE DELTREE work"), "226 Deltree succeeded.")
        self.assertFalse(os.path.exists(os.path.join(self.home, "work")))
        self.assertEqual(cmd(ftp, "SITE DELETE list2.txt"), "226 Delete succeeded.")
        self.assertEqual(cmd(ftp, "DELE sub/a.txt"), "250 File 'sub/a.txt' deleted.")
        # The home folder itself and links to elsewhere are never deleted through.
        self.assertEqual(cmd(ftp, "SITE DELTREE /"), "451 Unable to delete tree ")
        self.assertEqual(cmd(ftp, "SITE DELETE ."), "451 Unable to delete")
        self.assertTrue(os.path.isdir(self.home))
        ftp.quit()
        self.outside_untouched()

    def test_escape_table_before_and_after_login(self):
        paths = ["../other/x.txt", "/../other/x.txt", "..\\other\\x.txt", "out/secret.txt", "C:\\x", "\\\\h\\s"]
        commands = ["SIZE %s", "MDTM %s", "DELE %s", "RMD %s", "MKD %s/n", "RNFR %s", "CWD %s",
                    "SITE COPY %s sub", "SITE COPY a.txt %s", "SITE DELETE %s", "SITE DELTREE %s",
                    "SITE MULTICOPY %s sub", "SITE MULTIMOVE a.txt %s", "SITE BUILDTREE %s list.txt",
                    "SITE BUILDTREE *.txt %s", "SITE ZIP /X:%s", "SITE ZIP /X:z.zip /f:%s",
                    "SITE UNZIP %s", "SITE UNZIP z.zip *.* %s", "SITE EXEC %s", "SITE STMP %s 45000",
                    "SITE SETT %s 2020-01-01"]
        before = connect(self.port)
        for c in commands:
            for p in paths:
                with self.subTest(before=c % p):
                    self.assertEqual(cmd(before, c % p), "530 Please login with USER and PASS.")
        before.close()
        ftp = self.login()
        for c in commands:
            for p in paths:
                with self.subTest(after=c % p):
                    reply = cmd(ftp, c % p)
                    self.assertFalse(reply[:3] in ("213", "226", "250", "257", "299", "350"), reply)
                    self.assertNotIn(self.site.root, reply)
        ftp.quit()
        self.outside_untouched()
        self.assertEqual(os.listdir(os.path.join(self.site.users, "other")), ["x.txt"])

    def test_zip_progress_while_another_session_lists(self):
        ftp = self.login()
        other = self.login("other")
        listings = []

        def lister():
            for _ in range(5):
                listings.append(other.nlst())

        t = threading.Thread(target=lister)
        t.start()
        reply = cmd(ftp, "SITE ZIP /X:three.zip /f:a.txt;b.txt;c.txt")
        t.join(60)
        self.assertEqual(reply.split("\n"), ["226-Zipped a.txt", "226-Zipped b.txt", "226-Zipped c.txt",
                                             "226 ZIP succeeded, 3 files zipped."])
        self.assertEqual(len(listings), 5)
        with zipfile.ZipFile(os.path.join(self.home, "three.zip")) as z:
            self.assertEqual(sorted(z.namelist()), ["a.txt", "b.txt", "c.txt"])
        # The session goes on after its job.
        self.assertEqual(cmd(ftp, "PWD"), '257 "/" is current directory.')
        self.assertEqual(cmd(ftp, "MKD unz"), "257 'unz': directory created.")
        self.assertEqual(cmd(ftp, "SITE UNZIP three.zip *.* unz").split("\n")[-1],
                         "226 UNZIP succeeded, 3 files un-zipped.")
        self.assertEqual(cmd(ftp, "SITE UNZIP three.zip *.doc unz"), "226 WARNING> NO files unzipped.")
        ftp.quit()
        other.quit()

    def test_unzip_of_climbing_entries_touches_nothing_outside(self):
        evil = os.path.join(self.home, "evil.zip")
        with zipfile.ZipFile(evil, "w") as z:
            z.writestr("../x", "escaped")
            z.writestr("../../outside/y", "escaped")
            z.writestr("/abs/z", "escaped")
            z.writestr("ok.lnk", "L")
            link = zipfile.ZipInfo("s")
            link.external_attr = (stat.S_IFLNK | 0o777) << 16
            z.writestr(link, self.site.outside)
            z.writestr("fine.txt", "fine")
        before = sorted(os.listdir(self.site.users))
        ftp = self.login()
        self.assertEqual(cmd(ftp, "MKD dest"), "257 'dest': directory created.")
        self.assertEqual(cmd(ftp, "SITE UNZIP evil.zip *.* dest"),
                         "226-Unzipped fine.txt\n226 UNZIP succeeded, 1 files un-zipped.")
        ftp.quit()
        self.assertEqual(sorted(os.listdir(os.path.join(self.home, "dest"))), ["fine.txt"])
        self.assertEqual(sorted(os.listdir(self.site.users)), before)
        self.assertFalse(os.path.exists(os.path.join(self.home, "x")))
        self.outside_untouched()

    def test_passwd_changes_refuses_separator_and_never_logs(self):
        s = self.site
        s.add_users(record("pat", "old1", s.home("pat"), rights=ALL))
        ftp = self.login("pat", "old1")
        self.assertEqual(cmd(ftp, "SITE PASSWD wrong new2"), "501 Permission denied.")
        self.assertEqual(cmd(ftp, "SITE PASSWD old1 ne|w"), "501 Permission denied.")
        self.assertEqual(cmd(ftp, "SITE PASSWD old1 new2"), "226 PASS succeeded")
        ftp.quit()
        self.assertTrue(reply_of(connect(self.port).login, "pat", "old1").startswith("530"))
        again = self.login("pat", "new2")
        again.quit()
        log = "\n".join(s.log_lines())
        self.assertIn("SITE PASSWD *************", log)
        for secret in ("old1", "new2", "ne|w", "wrong"):
            self.assertNotIn(secret, log)

    def test_kick_after_counted_refusals(self):
        ftp = self.login("reader", port=self.port_kick)
        replies = [cmd(ftp, "SITE DELETE a.txt") for _ in range(4)]
        self.assertEqual(replies[:3], ["501 Permission denied."] * 3)
        self.assertEqual(replies[3], "501 Permission denied.")
        with self.assertRaises((EOFError, ConnectionError, ftplib.Error, OSError)):
            for _ in range(3):
                ftp.sendcmd("NOOP")
        self.assertTrue(os.path.exists(os.path.join(self.home, "a.txt")))
        self.assertTrue(any("KICKED for multiple abuse attempts" in l for l in self.site.log_lines()))

    def test_exec_gets_each_argument_literally(self):
        ftp = self.login("runner")
        args = ["one", "$(touch${IFS}pwned)", "a;b", "*", "'q'", '"d"', "`x`", "|", "&&"]
        self.assertEqual(cmd(ftp, "SITE EXEC /tools/recorder " + " ".join(args)), "226 EXEC succeeded")
        out = os.path.join(self.runner_home, "args.out")

        def written():
            try:
                with open(out) as f:
                    return f.read().split("\n")
            except FileNotFoundError:
                return None
        # The program may still be writing when the file first shows.
        wait_until(lambda: written() == args, 60, 0.05)
        self.assertEqual(written(), args)
        self.assertFalse(os.path.exists(os.path.join(self.runner_home, "pwned")))
        self.assertEqual(cmd(ftp, "SITE EXEC /bin/sh -c id"), "451 EXEC failed - code: 2")
        self.assertEqual(cmd(ftp, "SITE EXEC nothing"), "451 EXEC failed - code: 2")
        ftp.quit()

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv: a local user swaps links")
    def test_exec_runs_the_one_file_it_judged(self):
        # The server runs as root; an alias of the account leads into the
        # folder of the local user mallory, who gives root's program a
        # second name there (fs.protected_hardlinks 0 for that moment) and
        # points a link at it: a program with a name its owner doesn't
        # control is refused, however it is reached.
        uid = second_uid()
        s = self.site
        os.chmod(s.root, 0o711)
        own = os.path.join(self.tools, "own")
        shutil.copyfile(self.recorder, own)
        os.chmod(own, 0o755)
        mal = os.path.join(s.root, "mal")
        os.makedirs(mal)
        os.chown(mal, uid, uid)
        home = s.home("swapper")
        s.add_users(record("swapper", "pw", home, rights="0011011100",
                           aliases=self.tools + "*tools*0*r--?" + mal + "*mal*0*r--"))
        out = os.path.join(home, "args.out")

        def ran(word):
            def written():
                try:
                    with open(out) as f:
                        return f.read()
                except FileNotFoundError:
                    return None
            wait_until(lambda: written() == word, 60, 0.05)
            return written()

        def as_mallory(script):
            subprocess.run(["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups", "sh", "-ec", script],
                           cwd=mal, check=True, timeout=30)

        ftp = self.login("swapper")
        self.assertEqual(cmd(ftp, "SITE EXEC /tools/own before"), "226 EXEC succeeded")
        self.assertEqual(ran("before"), "before")
        knob = "/proc/sys/fs/protected_hardlinks"
        with open(knob) as f:
            old = f.read().strip()
        try:
            with open(knob, "w") as f:
                f.write("0")
            as_mallory("ln %s held" % own)
        except OSError as e:
            self.skipTest("can't set fs.protected_hardlinks: %s" % e)
        finally:
            with open(knob, "w") as f:
                f.write(old)
        as_mallory("ln -s %s prog" % own)
        rows = [
            ("/mal/prog", "501 Permission denied."),      # a link out of her folder is no way to a program
            ("/mal/held", "451 EXEC failed - code: 5"),   # the second name itself
            ("/tools/own", "451 EXEC failed - code: 5"),  # its first name, while the second one lasts
        ]
        for program, want in rows:
            with self.subTest(program=program):
                self.assertEqual(cmd(ftp, "SITE EXEC %s pwned" % program), want)
        # She swaps the link and the second name back and forth while the
        # account asks.
        swap = ("import os\n"
                "for i in range(2000):\n"
                "    os.symlink(%r, 'prog.l'); os.rename('prog.l', 'prog')\n"
                "    os.rename('held', 'prog'); os.rename('prog', 'held')\n" % own)
        swapper = subprocess.Popen(["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups",
                                    "/usr/bin/python3", "-c", swap], cwd=mal)
        try:
            replies = set()
            while swapper.poll() is None:
                replies.add(cmd(ftp, "SITE EXEC /mal/prog pwned"))
        finally:
            swapper.wait(timeout=120)
        self.assertEqual(swapper.returncode, 0)
        # Whatever the name led to at each moment, nothing ran.
        self.assertNotIn("226 EXEC succeeded", replies)
        as_mallory("rm -f held prog")
        self.assertEqual(cmd(ftp, "SITE EXEC /tools/own after"), "226 EXEC succeeded")
        self.assertEqual(ran("after"), "after")
        ftp.quit()

    def test_exec_runs_only_what_the_account_could_not_have_written(self):
        def place(path, mode=0o755, owner=0, source=None):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            shutil.copyfile(source or self.recorder, path)
            os.chown(path, owner, 0)
            os.chmod(path, mode)

        if os.geteuid() != 0:
            self.skipTest("needs root to give files away")
        place(os.path.join(self.tools, "grouped"), 0o775)
        place(os.path.join(self.tools, "mallorys"), owner=second_uid())
        place(os.path.join(self.tools, "noexec"), 0o644)
        place(os.path.join(self.tools, "open", "prog"))
        os.chmod(os.path.join(self.tools, "open"), 0o777)
        place(os.path.join(self.tools, "sticky", "prog"))
        os.chmod(os.path.join(self.tools, "sticky"), 0o1777)
        place(os.path.join(self.wtools, "prog"))
        place(os.path.join(self.runner_home, "prog"))
        os.symlink("/bin/true", os.path.join(self.tools, "outlink"))
        os.symlink("recorder", os.path.join(self.tools, "inlink"))
        rows = [
            ("/tools/recorder", "226 EXEC succeeded"),
            ("/tools/inlink", "226 EXEC succeeded"),          # the file it leads to is judged and run
            ("/tools/sticky/prog", "226 EXEC succeeded"),     # others can't replace root's file there
            ("/tools/grouped", "451 EXEC failed - code: 5"),  # group may change it
            ("/tools/mallorys", "451 EXEC failed - code: 5"),  # another user's
            ("/tools/noexec", "451 EXEC failed - code: 5"),
            ("/tools/open/prog", "451 EXEC failed - code: 5"),  # others may replace it
            ("/wtools/prog", "451 EXEC failed - code: 5"),  # an alias the account writes
            ("prog", "451 EXEC failed - code: 5"),  # its home
            ("/tools/outlink", "501 Permission denied."),  # leads out of its tree
        ]
        ftp = self.login("runner")
        for program, want in rows:
            with self.subTest(program=program):
                self.assertEqual(cmd(ftp, "SITE EXEC " + program), want)

        # What the account copies, uploads, renames or moves never keeps an
        # execute bit, so it never gets to run it either.
        def mode(path):
            return stat.S_IMODE(os.stat(path).st_mode)

        self.assertEqual(cmd(ftp, "SITE COPY /tools/recorder mine"), "226-Copied: recorder\n226 COPY succeeded")
        self.assertEqual(mode(os.path.join(self.runner_home, "mine")) & 0o111, 0)
        ftp.storbinary("STOR mine", io.BytesIO(b"#!/bin/sh\ntouch ran\n"))
        self.assertEqual(mode(os.path.join(self.runner_home, "mine")) & 0o111, 0)
        self.assertEqual(cmd(ftp, "SITE EXEC mine"), "451 EXEC failed - code: 5")
        place(os.path.join(self.wtools, "over"))
        ftp.storbinary("STOR /wtools/over", io.BytesIO(b"#!/bin/sh\ntouch ran\n"))
        ftp.storbinary("APPE /wtools/prog", io.BytesIO(b"\n"))
        for path in ("over", "prog"):
            self.assertEqual(mode(os.path.join(self.wtools, path)) & 0o7111, 0, path)
        place(os.path.join(self.runner_home, "seed"))
        self.assertEqual(cmd(ftp, "MKD sub2"), "257 'sub2': directory created.")
        self.assertEqual(cmd(ftp, "SITE MULTICOPY seed sub2"), "226 Multi operation succeeded.")
        self.assertEqual(mode(os.path.join(self.runner_home, "sub2", "seed")) & 0o111, 0)
        self.assertEqual(cmd(ftp, "RNFR prog"), "350 File exists, ready for destination name.")
        self.assertEqual(cmd(ftp, "RNTO renamed"), "250 File 'prog' renamed to 'renamed'.")
        self.assertEqual(mode(os.path.join(self.runner_home, "renamed")) & 0o111, 0)
        place(os.path.join(self.runner_home, "moving"))
        self.assertEqual(cmd(ftp, "SITE MULTIMOVE moving /wtools"), "226 Multi operation succeeded.")
        self.assertEqual(mode(os.path.join(self.wtools, "moving")) & 0o111, 0)
        ftp.quit()
        self.assertFalse(os.path.exists(os.path.join(self.runner_home, "ran")))

        # Unpacked entries carry no execute bit; and an account that may zip
        # or unzip writes every alias, so none of its aliases' programs run.
        archive = os.path.join(self.home, "exe.zip")
        with zipfile.ZipFile(archive, "w") as z:
            info = zipfile.ZipInfo("tool.sh")
            info.external_attr = (stat.S_IFREG | 0o4755) << 16
            z.writestr(info, "#!/bin/sh\n")
        ann = self.login()
        self.assertEqual(cmd(ann, "MKD exe"), "257 'exe': directory created.")
        self.assertEqual(cmd(ann, "SITE UNZIP exe.zip *.* exe").split("\n")[-1],
                         "226 UNZIP succeeded, 1 files un-zipped.")
        self.assertEqual(mode(os.path.join(self.home, "exe", "tool.sh")) & 0o7111, 0)
        self.assertEqual(cmd(ann, "SITE EXEC /tools/recorder"), "451 EXEC failed - code: 5")
        ann.quit()


SERVICE_USER = "mallory"


@unittest.skipUnless(os.path.exists(pellom_server.SERVER), "LvFTPSrv not built")
@unittest.skipUnless(os.geteuid() == 0, "needs root to give files away and to run a server as another user")
class ServiceUserMoveTests(unittest.TestCase):
    """LvFTPSrv run as a service user can rename a file of root's in a home
    folder it owns, but can't change its mode: RNTO and SITE MULTIMOVE move
    only what they could make unrunnable, and leave such a file where and as
    it is."""

    def test_moves_never_leave_execute_bits(self):
        site = pellom_server.Site({1: {}}, prefix="pellom-svcmove-", user=SERVICE_USER)
        self.addCleanup(site.close)
        home = site.add_user("svc", "pw", rights=ALL)
        os.makedirs(os.path.join(home, "sub"))
        site.start()
        service_uid = pwd.getpwnam(SERVICE_USER).pw_uid
        ftp = ftplib.FTP(timeout=30)
        ftp.connect("127.0.0.1", site.ports[1])
        ftp.login("svc", "pw")

        def mode(path):
            return stat.S_IMODE(os.lstat(path).st_mode)

        def rnto(name):
            cmd(ftp, "RNFR " + name)
            return cmd(ftp, "RNTO sub/" + name), os.path.join(home, "sub", name)

        def multimove(name):
            return cmd(ftp, "SITE MULTIMOVE %s sub" % name), os.path.join(home, "sub", name)

        kept = {"RNTO": "450 File '%s' can't be renamed.",
                "MULTIMOVE": "451 MULTIMOVE failed with: Error: Could not Copy/Move file: "
                             "Cannot move %s: its execute bits can't be cleared."}
        # owner, mode, whether the move happens
        rows = [(0, 0o755, False), (0, 0o4755, False), (0, 0o2711, False), (0, 0o644, True), (0, 0o600, True),
                (service_uid, 0o755, True), (service_uid, 0o6777, True)]
        for how, move in (("RNTO", rnto), ("MULTIMOVE", multimove)):
            for owner, bits, moves in rows:
                name = "%s-%d-%o" % (how.lower(), owner, bits)
                source = os.path.join(home, name)
                with open(source, "w") as f:
                    f.write("#!/bin/sh\ntouch ran\n")
                os.chown(source, owner, owner)
                os.chmod(source, bits)
                with self.subTest(how=how, owner=owner, mode=oct(bits)):
                    reply, target = move(name)
                    if moves:
                        self.assertTrue(reply.startswith("2"), reply)
                        self.assertFalse(os.path.lexists(source))
                        self.assertEqual(mode(target) & 0o7111, 0, oct(mode(target)))
                    else:
                        self.assertEqual(reply, kept[how] % name)
                        self.assertFalse(os.path.lexists(target))
                        self.assertEqual(mode(source), bits)
                        self.assertEqual(os.lstat(source).st_uid, owner)
        ftp.quit()
        self.assertFalse(os.path.exists(os.path.join(home, "ran")))
        self.assertFalse(os.path.exists(os.path.join(home, "sub", "ran")))


if __name__ == "__main__":
    unittest.main()

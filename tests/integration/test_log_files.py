"""The files LvFTPSrv appends to or creates (the HTML, referer and transfer
logs, EventLog.log, the CgiFrm1.txt audit, the statistics and the ban
counters) against links planted where they go, and log folders that
another user (mallory) can change: a root file is never written, created
or chmod'ed through them, each refusal is said once, and FTP goes on."""

import ftplib
import io
import os
import pwd
import shutil
import signal
import stat
import subprocess
import time
import unittest
from urllib.parse import urlencode

import pellom_server as ps
from test_webadmin import login, make_site, request, wait_admin

SCRIPT = b"#!/bin/sh\nexit 0\n"


def mallory():
    try:
        return pwd.getpwnam("mallory").pw_uid
    except KeyError:
        return None


def as_mallory(*command):
    subprocess.run(["runuser", "-u", "mallory", "--"] + list(command), check=True, timeout=30)


def stop(site):
    """SIGTERM and the end of the program: every line logged before is
    written (or refused) by then."""
    p = site.procs[-1]
    p.send_signal(signal.SIGTERM)
    p.wait(timeout=60)


def lines_with(text, part):
    return [l for l in text.splitlines() if part in l]


@unittest.skipUnless(os.path.exists(ps.SERVER), "LvFTPSrv not built")
@unittest.skipUnless(os.geteuid() == 0, "needs root: the victims are root's files")
class LogFileTests(unittest.TestCase):
    def setUp(self):
        self.site = None

    def tearDown(self):
        if self.site:
            self.site.close()

    def make(self, factory):
        self.site = factory()
        s = self.site
        # A root-only folder with a root script: what a planted link aims at.
        self.rootonly = os.path.join(s.root, "rootonly")
        os.makedirs(self.rootonly, mode=0o700)
        self.script = os.path.join(self.rootonly, "daily.sh")
        with open(self.script, "wb") as f:
            f.write(SCRIPT)
        os.chmod(self.script, 0o700)
        s.add_user("ann", "pw", rights="1111111111")
        return s

    def victim_untouched(self):
        with open(self.script, "rb") as f:
            self.assertEqual(f.read(), SCRIPT)
        self.assertEqual(stat.S_IMODE(os.stat(self.script).st_mode), 0o700)
        self.assertEqual(sorted(os.listdir(self.rootonly)), ["daily.sh"])

    def ftp_round(self):
        """A failed login (ban counter), a login, an upload whose name is a
        shell command line, a download and a listing: FTP must serve all."""
        f = ftplib.FTP(timeout=60)
        f.connect("127.0.0.1", self.site.ports[1])
        with self.assertRaises(ftplib.error_perm):
            f.login("ann", "wrong")
        f.close()
        f = ftplib.FTP(timeout=60)
        f.connect("127.0.0.1", self.site.ports[1])
        f.login("ann", "pw")
        name = "x;echo pwned>pwned #.txt"
        self.assertTrue(f.storbinary("STOR " + name, io.BytesIO(b"data")).startswith("226"))
        got = io.BytesIO()
        f.retrbinary("RETR " + name, got.write)
        self.assertEqual(got.getvalue(), b"data")
        self.assertIn(name, f.nlst())
        f.quit()

    def test_links_where_each_log_goes(self):
        s = self.make(make_site)
        day, month = time.strftime("%Y%m%d"), time.strftime("%Y %m")
        made = os.path.join(self.rootonly, "made")
        os.makedirs(s.log_folder(), exist_ok=True)
        # The file, where its link points, and how its refusal is said (None:
        # the file is replaced by a new one, never written through).
        rows = [
            ("HTML log", os.path.join(s.log_folder(), day + "_1.html"), self.script, day + "_1.html: it is a link"),
            ("referer log", os.path.join(s.log_folder(), day + "_1_ByReferer.log"), made,
             day + "_1_ByReferer.log: it is a link"),
            ("transfer log", os.path.join(s.log_folder(), "trx%s_1.log" % month), self.script,
             "trx%s_1.log: it is a link" % month),
            ("event log", os.path.join(s.srv, "EventLog.log"), made, "the event log is not written"),
            ("audit of user posts", os.path.join(s.srv, "CgiFrm1.txt"), self.script, "CgiFrm1.txt: it is a link"),
            ("statistics", os.path.join(s.cfg, "Log", "Downloads_127.0.0.1_1.sta"), self.script, None),
            ("ban counters", os.path.join(s.srv, "Data", "BannCtrl.ini"), self.script, None),
        ]
        for _, path, target, _ in rows:
            os.symlink(target, path)
        s.start()
        wait_admin(s)
        for _ in range(2):
            self.ftp_round()
            status, session, _ = login(s)
            self.assertEqual(status, 303)
            _, _, page = request(s.admin_port, "POST", "/adduser",
                                 urlencode({"edtLogin": "bob", "edtPassword": "pw", "edtFullname": "Bob"}),
                                 session=session)
            # Where the audit can't be written the post is refused.
            self.assertIn(b"Unable to write the audit file", page)
            self.assertEqual(s.ask("9998|1|statistics"), "-OK")
        stop(s)
        out = s.output()
        for what, path, _, said in rows:
            with self.subTest(what):
                self.victim_untouched()
                if said:
                    self.assertTrue(os.path.islink(path))
                    self.assertEqual(len(lines_with(out, said)), 1, out)
                else:
                    self.assertTrue(os.path.isfile(path) and not os.path.islink(path))

    @unittest.skipUnless(mallory() is not None and shutil.which("runuser"), "needs the local user mallory")
    def test_log_folders_another_user_can_change(self):
        uid = mallory()
        day = time.strftime("%Y%m%d")

        def log_of(s):
            return s.log_folder()

        # folder, how it is made, whether the server refuses it, the folders
        # named refused in the start's lines
        rows = [
            ("Log owned by mallory", log_of, lambda p: os.chown(p, uid, uid), True, ["Log"]),
            ("Log writable by all, not sticky", log_of, lambda p: os.chmod(p, 0o777), True, ["Log"]),
            ("Log sticky and writable by all", log_of, lambda p: os.chmod(p, 0o1777), False, []),
        ]
        for what, folder_of, change, refused, named in rows:
            with self.subTest(what):
                s = self.make(lambda: ps.Site({1: {"BanningOn": "1", "BanRetries": "100", "BanHours": "1",
                                                   "KeepLogsDays": "1"}}))
                for sub in ("Data", "Log", "Temp"):
                    os.makedirs(os.path.join(s.srv, sub), exist_ok=True)
                os.chmod(s.root, 0o711)  # mallory may pass through to the server folder
                folder = folder_of(s)
                change(folder)
                # mallory plants her link before the first line of the day.
                # An old log the start's clean-up deletes unless the folder is refused.
                planted = os.path.join(s.log_folder(), day + "_1.html")
                old_log = os.path.join(s.log_folder(), "20000101_1.html")
                if os.stat(s.log_folder()).st_uid == uid or os.stat(s.log_folder()).st_mode & stat.S_IWOTH:
                    as_mallory("ln", "-s", self.script, planted)
                    as_mallory("touch", "-d", "2000-01-01", old_log)
                else:
                    with open(old_log, "w"):
                        pass
                    os.utime(old_log, (946684800, 946684800))
                before = {d: sorted(os.listdir(d)) for d in (s.log_folder(), os.path.join(s.srv, "Data"))}
                s.start()
                self.ftp_round()
                stop(s)
                out = s.output()
                self.victim_untouched()
                lines = lines_with(out, " refused: ")
                self.assertEqual(len(lines), len(named), out)
                for line, name in zip(lines, named):
                    path = s.srv if name == "srv" else os.path.join(s.srv, name)
                    self.assertIn("LvFTPSrv: warning: Folder %s refused: " % path, line)
                if refused and folder in before:
                    # Nothing written into the refused folder.
                    self.assertEqual(sorted(os.listdir(folder)), before[folder], out)
                if refused:
                    self.assertIn("belongs to user mallory (%d)" % uid if "owned" in what
                                  else "can be written by other users", lines[0])
                else:
                    # A trusted sticky folder: mallory's link is refused, once,
                    # and the other logs are written.
                    self.assertEqual(len(lines_with(out, day + "_1.html: it is a link")), 1, out)
                    self.assertTrue(os.path.isfile(s.transfer_log()))
                    self.assertFalse(os.path.exists(old_log))
                s.close()
                self.site = None


    @unittest.skipUnless(mallory() is not None and shutil.which("runuser"), "needs the local user mallory")
    def test_settings_folders_another_user_can_change_end_the_start(self):
        """The accounts, profiles and event rules decide who gets in and what
        runs: a folder of them that another user can change ends the start,
        before anything is read from it or written into it."""
        uid = mallory()
        # what, the folder, how it is made, the folder the line names
        rows = [
            ("Data owned by mallory", lambda s: os.path.join(s.srv, "Data"), lambda p: os.chown(p, uid, uid),
             "belongs to user mallory (%d)" % uid),
            ("Data writable by all", lambda s: os.path.join(s.srv, "Data"), lambda p: os.chmod(p, 0o777),
             "can be written by other users"),
            ("server folder owned by mallory", lambda s: s.srv, lambda p: os.chown(p, uid, uid),
             "belongs to user mallory (%d)" % uid),
            ("settings folder owned by mallory", lambda s: s.settings, lambda p: os.chown(p, uid, uid),
             "belongs to user mallory (%d)" % uid),
        ]
        for what, folder_of, change, why in rows:
            with self.subTest(what):
                s = self.make(lambda: ps.Site({1: {}}))
                os.makedirs(os.path.join(s.srv, "Data"), exist_ok=True)
                os.chmod(s.root, 0o711)
                folder = folder_of(s)
                change(folder)
                before = sorted(os.listdir(folder))
                p = s.start(wait=False)
                self.assertEqual(p.wait(60), 1)
                out = s.output()
                line = "LvFTPSrv: folder %s refused: " % folder
                self.assertEqual(len(lines_with(out, line)), 1, out)
                self.assertIn(why, out)
                self.assertEqual(sorted(os.listdir(folder)), before, out)
                self.assertFalse(s.ask("8001|1|AreYouThere?") == "answeryes")
                self.victim_untouched()
                s.close()
                self.site = None


if __name__ == "__main__":
    unittest.main()

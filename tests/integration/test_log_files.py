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
    def test_a_log_given_a_second_name_goes_on_in_a_new_file(self):
        # mallory gives the running server's transfer log a second name in
        # a folder of hers (fs.protected_hardlinks 0 for that moment): the
        # lines that follow go to a new file of one name, not to hers.
        uid = mallory()
        s = self.make(lambda: ps.Site({1: {}}))
        for sub in ("Data", "Log", "Temp"):
            os.makedirs(os.path.join(s.srv, sub), exist_ok=True)
        os.chmod(s.root, 0o711)
        theirs = os.path.join(s.root, "mal")
        os.makedirs(theirs)
        os.chown(theirs, uid, uid)
        held = os.path.join(theirs, "held")
        s.start()
        self.ftp_round()
        log = s.transfer_log()
        self.assertTrue(ps.wait_until(lambda: os.path.isfile(log) and os.path.getsize(log) > 0), s.output())
        knob = "/proc/sys/fs/protected_hardlinks"
        with open(knob) as f:
            old = f.read().strip()
        try:
            with open(knob, "w") as f:
                f.write("0")
            as_mallory("ln", log, held)
        except OSError as e:
            self.skipTest("can't set fs.protected_hardlinks: %s" % e)
        finally:
            with open(knob, "w") as f:
                f.write(old)
        with open(held, "rb") as f:
            seen = f.read()
        self.ftp_round()
        stop(s)
        with open(held, "rb") as f:
            self.assertEqual(f.read(), seen)
        self.assertEqual(os.stat(log).st_nlink, 1)
        self.assertNotEqual(os.stat(log).st_ino, os.stat(held).st_ino)
        with open(log, "rb") as f:
            self.assertIn(b"pwned", f.read())   # the second round's upload is logged
        self.assertEqual(lines_with(s.output(), "hard link"), [])

    @unittest.skipUnless(mallory() is not None and shutil.which("runuser"), "needs the local user mallory")
    def test_settings_folders_another_user_can_change_end_the_start(self):
        """The accounts, profiles and event rules decide who gets in and what
        runs: a folder of them that another user can change ends the start,
        before anything is read from it or written into it. A sticky bit
        does not help: anyone may still add the file that is not there."""
        uid = mallory()
        sticky = "can be written by other users (mode 1777: the sticky bit still lets them add files)"

        def through_her_link(p):
            """p becomes root's link to mallory's link in a sticky folder,
            which leads to the real folder: she may repoint it at will."""
            os.rename(p, p + ".real")
            os.mkdir(p + ".sticky")
            os.chmod(p + ".sticky", 0o1777)
            as_mallory("ln", "-s", p + ".real", os.path.join(p + ".sticky", "hers"))
            os.symlink(os.path.join(p + ".sticky", "hers"), p)

        def her_link(s):
            return "the link %s lies in %s, which others may write to, and the link belongs to user %d" % (
                os.path.join(s.settings + ".sticky", "hers"), s.settings + ".sticky", uid)
        # what, the folder, how it is made, the folder the line names
        rows = [
            ("Data owned by mallory", lambda s: os.path.join(s.srv, "Data"), lambda p: os.chown(p, uid, uid),
             "belongs to user mallory (%d)" % uid),
            ("Data writable by all", lambda s: os.path.join(s.srv, "Data"), lambda p: os.chmod(p, 0o777),
             "can be written by other users (mode 0777)"),
            ("Data writable by the group", lambda s: os.path.join(s.srv, "Data"), lambda p: os.chmod(p, 0o775),
             "can be written by other users (mode 0775)"),
            ("Data sticky and writable by all", lambda s: os.path.join(s.srv, "Data"), lambda p: os.chmod(p, 0o1777),
             sticky),
            ("server folder owned by mallory", lambda s: s.srv, lambda p: os.chown(p, uid, uid),
             "belongs to user mallory (%d)" % uid),
            ("server folder sticky and writable by all", lambda s: s.srv, lambda p: os.chmod(p, 0o1777), sticky),
            ("settings folder owned by mallory", lambda s: s.settings, lambda p: os.chown(p, uid, uid),
             "belongs to user mallory (%d)" % uid),
            ("settings folder sticky and writable by all", lambda s: s.settings, lambda p: os.chmod(p, 0o1777),
             sticky),
            ("settings folder through mallory's link in a sticky folder", lambda s: s.settings, through_her_link,
             her_link),
            ("page templates sticky and writable by all", lambda s: os.path.join(s.srv, "Admin"),
             lambda p: os.chmod(p, 0o1777), sticky),
            ("folder of the built-in defaults sticky", lambda s: os.path.dirname(s.env["PELLOM_DEFAULTS"]),
             lambda p: os.chmod(p, 0o1777), sticky),
        ]
        for what, folder_of, change, why in rows:
            with self.subTest(what):
                s = self.make(lambda: ps.Site({1: {}}))
                for sub in ("Data", "Admin"):
                    os.makedirs(os.path.join(s.srv, sub), exist_ok=True)
                own_defaults(s)
                os.chmod(s.root, 0o711)
                folder = folder_of(s)
                change(folder)
                before = sorted(os.listdir(folder))
                p = s.start(wait=False)
                self.assertEqual(p.wait(60), 1)
                out = s.output()
                line = "LvFTPSrv: folder %s refused: " % folder
                self.assertEqual(len(lines_with(out, line)), 1, out)
                self.assertIn(why(s) if callable(why) else why, lines_with(out, line)[0])
                self.assertEqual(sorted(os.listdir(folder)), before, out)
                self.assertFalse(s.ask("8001|1|AreYouThere?") == "answeryes")
                self.victim_untouched()
                s.close()
                self.site = None

    @unittest.skipUnless(mallory() is not None and shutil.which("runuser"), "needs the local user mallory")
    def test_a_rule_planted_in_a_sticky_data_folder_never_runs(self):
        """mallory adds a rule file to a sticky Data/: the root server must not
        start on it, so her program never runs as root; the same rule in a
        folder and file of root's runs (the rule itself works)."""
        s = self.make(lambda: ps.Site({1: {}}))
        os.chmod(s.root, 0o711)
        data = os.path.join(s.srv, "Data")
        os.chmod(data, 0o1777)
        program, ran = mallory_program(s)
        planted = os.path.join(data, "Events_lst_1.dat")
        as_mallory("python3", "-c", "import sys; open(sys.argv[1], 'w').write(sys.argv[2])", planted,
                   rule_line(9, program) + "\r\n")
        p = s.start(wait=False)
        self.assertEqual(p.wait(60), 1)
        out = s.output()
        self.assertEqual(len(lines_with(out, "LvFTPSrv: folder %s refused: " % data)), 1, out)
        self.assertFalse(os.path.exists(ran), out)

        os.chmod(data, 0o755)
        os.chown(planted, 0, 0)
        s.start()
        self.assertTrue(ps.wait_until(lambda: os.path.exists(ran)), s.output(1))

    @unittest.skipUnless(mallory() is not None and shutil.which("runuser"), "needs the local user mallory")
    def test_settings_files_another_user_can_change(self):
        """Each settings file by owner and mode: one another user owns or can
        write ends the start (accounts, profiles, groups, defaults, the
        message channel's settings) or is skipped with one line (event rules,
        ban and kick counters); root's own files, shared read-only, are read."""
        uid = mallory()
        end, skip, read = "ends", "skips", "read"

        def data(name):
            return lambda s: os.path.join(s.srv, "Data", name)

        users, profiles = data("Users.dat"), lambda s: os.path.join(s.settings, "PellomProfiles.dat")
        groups, rules, properties = data("UserGrps.dat"), data("Events_lst_1.dat"), data("Events_1.dat")
        bans, kicks = data("BannCtrl.ini"), data("KickCtrl.ini")
        channel = lambda s: os.path.join(s.srv, "LvFTPSrv.ini")
        defaults = lambda s: s.env["PELLOM_DEFAULTS"]
        root, theirs, link = 0, uid, "link"
        # the file, its owner (or a link to a copy of root's), its mode, the outcome
        rows = [
            (users, root, 0o600, read), (users, root, 0o644, read), (users, root, 0o664, end),
            (users, root, 0o666, end), (users, root, 0o602, end), (users, theirs, 0o600, end),
            (users, theirs, 0o644, end), (users, link, 0o600, end),
            (profiles, root, 0o644, read), (profiles, root, 0o666, end), (profiles, theirs, 0o600, end),
            (groups, root, 0o644, read), (groups, root, 0o620, end), (groups, theirs, 0o644, end),
            (channel, root, 0o644, read), (channel, root, 0o646, end), (channel, theirs, 0o644, end),
            (defaults, root, 0o664, end), (defaults, theirs, 0o644, end),
            (rules, root, 0o600, read), (rules, theirs, 0o644, skip), (rules, root, 0o666, skip),
            (rules, link, 0o600, skip),
            (properties, root, 0o664, skip),
            (bans, theirs, 0o644, skip), (kicks, root, 0o666, skip),
        ]
        for path_of, owner, mode, outcome in rows:
            s = self.make(lambda: ps.Site({1: {"BanningOn": "1", "BanRetries": "100", "BanHours": "1"}}))
            own_defaults(s)
            path = path_of(s)
            with self.subTest(os.path.basename(path), owner=owner, mode=oct(mode), outcome=outcome):
                os.chmod(s.root, 0o711)
                program, ran = mallory_program(s)
                contents = {"UserGrps.dat": "", "LvFTPSrv.ini": "[LVMessageServer]\r\n",
                            "Events_lst_1.dat": rule_line(9, program) + "\r\n",
                            "Events_1.dat": "[Properties]\r\nSMTPServer=x\r\n",
                            "BannCtrl.ini": "[BannList]\r\n192.0.2.7-Acc00=1\r\n",
                            "KickCtrl.ini": "[KickCtrlList]\r\n"}
                name = os.path.basename(path)
                if name in contents:
                    with open(path, "w", newline="") as f:
                        f.write(contents[name])
                if owner == link:
                    os.rename(path, path + ".real")
                    os.symlink(path + ".real", path)
                    os.chmod(path + ".real", mode)
                else:
                    os.chown(path, owner, owner)
                    os.chmod(path, mode)
                if owner == theirs:
                    why = "%s belongs to user mallory (%d)" % (path, uid)
                elif owner == link:
                    why = path + " is a link"
                else:
                    why = "%s can be written by other users (mode %04o)" % (path, mode)
                if outcome == end:
                    p = s.start(wait=False)
                    self.assertEqual(p.wait(60), 1)
                    out = s.output()
                    lines = lines_with(out, " refused: ")
                    self.assertEqual(len(lines), 1, out)
                    self.assertTrue(lines[0].startswith("LvFTPSrv: file %s refused: %s" % (path, why)), out)
                    self.assertFalse(s.ask("8001|1|AreYouThere?") == "answeryes")
                else:
                    s.start()
                    self.ftp_round()
                    if outcome == read:
                        self.assertTrue(ps.wait_until(lambda: os.path.exists(ran) or name != "Events_lst_1.dat"), s.output())
                    stop(s)
                    out = s.output()
                    refusals = lines_with(out, why)
                    if outcome == read:
                        self.assertEqual(lines_with(out, "refused"), [], out)
                        self.assertEqual(lines_with(out, "skipped"), [], out)
                    else:
                        self.assertEqual(len(refusals), 1, out)
                        self.assertFalse(os.path.exists(ran), out)
                        if name in ("BannCtrl.ini", "KickCtrl.ini"):
                            self.assertIn("LvFTPSrv: warning: File %s refused: %s" % (path, why), refusals[0])
                            self.assertIn("; its counters are not read", refusals[0])
                        else:
                            self.assertIn("LvFTPSrv: error: Event %s file skipped: %s" %
                                          ("rule" if name == "Events_lst_1.dat" else "properties", why),
                                          refusals[0])
                        if name == "BannCtrl.ini":
                            # The failed login's count replaced it with root's
                            # own, without what mallory had put in.
                            st = os.lstat(path)
                            self.assertTrue(stat.S_ISREG(st.st_mode))
                            self.assertEqual((st.st_uid, st.st_mode & 0o022), (0, 0))
                            with open(path) as f:
                                self.assertNotIn("192.0.2.7", f.read())
                self.victim_untouched()
            s.close()
            self.site = None

    @unittest.skipUnless(mallory() is not None and shutil.which("runuser"), "needs the local user mallory")
    def test_settings_changed_after_the_start_are_refused_where_read(self):
        """The check holds where the files are read later: the user file at
        each login, the event rules at SIGHUP, each judged through the
        descriptor read."""
        uid = mallory()
        s = self.make(lambda: ps.Site({1: {}}))
        os.chmod(s.root, 0o711)
        program, ran = mallory_program(s)
        rules = os.path.join(s.srv, "Data", "Events_lst_1.dat")
        users = os.path.join(s.srv, "Data", "Users.dat")
        with open(rules, "w", newline="") as f:
            f.write(rule_line(14, program) + "\r\n")
        os.chmod(rules, 0o600)
        s.start()

        def login():
            f = ftplib.FTP(timeout=60)
            f.connect("127.0.0.1", s.ports[1])
            try:
                f.login("ann", "pw")
                f.quit()
                return True
            except ftplib.error_perm:
                f.close()
                return False

        def runs():
            try:
                with open(ran) as f:
                    return len(f.read().splitlines())
            except FileNotFoundError:
                return 0

        self.assertTrue(login())
        self.assertTrue(ps.wait_until(lambda: runs() == 1), s.output())

        os.chown(users, uid, uid)
        self.assertFalse(login())
        self.assertEqual(len(lines_with(s.output(), "%s belongs to user mallory (%d)" % (users, uid))), 1,
                         s.output())
        os.chown(users, 0, 0)
        self.assertTrue(login())
        self.assertTrue(ps.wait_until(lambda: runs() == 2), s.output())

        os.chmod(rules, 0o666)
        s.procs[-1].send_signal(signal.SIGHUP)
        skipped = "Event rule file skipped: %s can be written by other users (mode 0666)" % rules
        self.assertTrue(ps.wait_until(lambda: lines_with(s.output(), skipped)), s.output())
        self.assertTrue(login())
        stop(s)
        self.assertEqual(runs(), 2, s.output())
        self.assertEqual(len(lines_with(s.output(), skipped)), 1, s.output())

    @unittest.skipUnless(mallory() is not None, "needs the local user mallory")
    def test_page_templates_another_user_can_change_are_not_pages(self):
        """A page template becomes the administrator's page, run by the
        administrator's browser: one another user owns or can write is
        never served, the same one of root's is."""
        s = self.make(make_site)
        s.start()
        wait_admin(s)
        template = os.path.join(s.srv, "Admin", "login.tpl")
        with open(template, "a") as f:
            f.write("<p>PLANTED</p>")
        for owner, mode, served in ((0, 0o644, True), (0, 0o666, False), (mallory(), 0o644, False),
                                    (0, 0o600, True)):
            with self.subTest(owner=owner, mode=oct(mode)):
                os.chown(template, owner, owner)
                os.chmod(template, mode)
                status, _, body = request(s.admin_port, "GET", "/")
                self.assertEqual(status, 200)
                self.assertEqual(b"PLANTED" in body, served, body[:300])


def own_defaults(site):
    """The built-in defaults as a copy of the site's own (the build's file is
    shared by every test): PELLOM_DEFAULTS names it."""
    folder = os.path.join(site.root, "defaults")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "PellomDefaults.ini")
    shutil.copyfile(os.path.join(ps.BIN, "PellomDefaults.ini"), path)
    site.env["PELLOM_DEFAULTS"] = path


def mallory_program(site):
    """mallory's program: each run adds a line to the file it returns."""
    folder = os.path.join(site.root, "mallory")
    os.makedirs(folder, exist_ok=True)
    os.chown(folder, mallory(), mallory())
    program, ran = os.path.join(folder, "run.sh"), os.path.join(folder, "ran")
    with open(program, "w") as f:
        f.write("#!/bin/sh\necho ran >> %s\n" % ran)
    os.chown(program, mallory(), mallory())
    os.chmod(program, 0o755)
    return program, ran


def rule_line(kind, program):
    """An active "run a program" rule of that event kind, for every user."""
    key, mult, add = ps._builtins()
    fields = ["0", "1", "Run it", str(kind), "6", "", "", "", "", "", "", "", "21", "",
              ps._scramble_hex("", key, mult, add), "", program, "0", "21", "", "255", "0", ""]
    return "|".join(fields)


if __name__ == "__main__":
    unittest.main()

"""Hostile input against the session layer end to end (Python's ftplib and
raw sockets against session_server): each row is an input, the reply or
effect it must have, and a second logged-in session that must keep
answering NOOP within a second meanwhile."""

import ftplib
import io
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import zipfile

from pellom_server import OpenHold, second_uid
from test_sessions import SERVER, Site, connect, record, reply_of

ALL = "1111111111"


def cmd(ftp, line):
    return reply_of(ftp.sendcmd, line)


class Raw:
    """A control connection that sends bytes as they are (ftplib refuses
    CR and LF inside a line) and reads whole replies as bytes."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.file = self.sock.makefile("rb")
        self.reply()

    def reply(self):
        lines = [self.file.readline()]
        code = lines[0][:3]
        if lines[0][3:4] == b"-":
            while not (lines[-1][:3] == code and lines[-1][3:4] == b" "):
                lines.append(self.file.readline())
        return lines

    def send(self, line):
        self.sock.sendall(line + b"\r\n")
        return self.reply()

    def close(self):
        self.file.close()
        self.sock.close()


@unittest.skipUnless(os.path.exists(SERVER), "session_server not built")
class SessionAttackTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = Site({1: {"KickRetries": "1000"}})
        s = cls.site
        cls.home = s.home("ann")
        with open(os.path.join(cls.home, "a.txt"), "w") as f:
            f.write("A")
        s.add_users(record("quo", "pw", s.home("quo"), rights=ALL, quota=1, multi=1),
                    record("ann", "pw1", cls.home, rights=ALL),
                    record("watcher", "pw", s.home("watcher")))
        cls.port = s.start(1)

    @classmethod
    def tearDownClass(cls):
        cls.site.close()

    def setUp(self):
        self.watcher = connect(self.port)
        self.watcher.login("watcher", "pw")

    def tearDown(self):
        self.watcher.close()

    def others_still_served(self):
        # One engine thread serves every session: a NOOP answered is a
        # session not held by the others' work.
        self.assertEqual(cmd(self.watcher, "NOOP")[:3], "200")

    def login(self):
        ftp = connect(self.port)
        ftp.login("ann", "pw1")
        return ftp

    def mtime(self, name):
        return os.stat(os.path.join(self.home, name)).st_mtime

    def test_numbers_and_dates_out_of_range_are_refused(self):
        ftp = self.login()
        os.utime(os.path.join(self.home, "a.txt"), (1600000000, 1600000000))
        rows = [
            ("SITE STMP a.txt nan", "451 "),
            ("SITE STMP a.txt inf", "451 "),
            ("SITE STMP a.txt -inf", "451 "),
            ("SITE STMP a.txt 1e308", "451 "),
            ("SITE STMP a.txt -1e308", "451 "),
            ("SITE STMP a.txt 1e400", "451 "),
        ]
        # Years the file system can't store are refused, not clamped.
        probe = os.path.join(self.home, "probe")
        open(probe, "w").close()
        os.utime(probe, (253402300799, 253402300799))
        if os.stat(probe).st_mtime != 253402300799:
            rows += [("MDTM 99991231235959 a.txt", "550 "), ("SITE SETT a.txt 9999-12-31T23:59:59", "451 ")]
        os.remove(probe)
        for line, want in rows:
            with self.subTest(line=line):
                self.assertEqual(cmd(ftp, line)[:4], want)
                self.assertEqual(self.mtime("a.txt"), 1600000000)
                self.others_still_served()
        # What the file system stores is still set and read back unchanged.
        self.assertEqual(cmd(ftp, "MDTM 24000102030405 a.txt")[:4], "299 ")
        self.assertEqual(cmd(ftp, "MDTM a.txt"), "213 24000102030405")
        ftp.quit()

    def test_multi_line_replies_carry_the_final_code(self):
        # The second entry's data is damaged: one file comes out, then the
        # job fails, and every line of the reply must carry the failure code.
        path = os.path.join(self.home, "half.zip")
        with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
            z.writestr("one.txt", "first entry")
            z.writestr("two.txt", "second entry")
        with open(path, "r+b") as f:
            data = f.read()
            f.seek(data.index(b"second entry"))
            f.write(b"X")
        os.makedirs(os.path.join(self.home, "out8"), exist_ok=True)
        ftp = self.login()
        # A line without the final code would leave the client waiting for
        # more until its time-out, whose message would be the reply.
        text = cmd(ftp, "SITE UNZIP half.zip *.* out8")
        lines = text.split("\n")
        self.assertEqual(lines[0], "451-Unzipped one.txt")
        self.assertTrue(lines[-1].startswith("451 UNZIP failed with: "), text)
        self.assertTrue(all(line.startswith("451") for line in lines), text)
        self.others_still_served()
        self.assertEqual(cmd(ftp, "SITE ZIP /x:ok.zip /f:a.txt"), "226-Zipped a.txt\n226 ZIP succeeded, 1 files zipped.")
        ftp.quit()

    def test_passwords_masked_whatever_blanks_separate_words(self):
        s = self.site
        s.add_users(record("tab", "Tabold1", s.home("tab"), rights=ALL))
        ftp = connect(self.port)
        ftp.sendcmd("USER tab")
        self.assertEqual(cmd(ftp, "PASS\tTabold1")[:3], "230")
        lines = ["SITE PASSWD\tTabold1\tTabnew2", "SITE\tPASSWD Tabold1 Tabnew3",
                 "SITE  PASSWD\x0bTabold1\x0cTabnew4", "site\tpass\tTabold1\tTabnew5"]
        for line in lines:
            cmd(ftp, line)
            self.others_still_served()
        ftp.quit()
        log = "\n".join(s.log_lines())
        self.assertIn("*************", log)
        for secret in ("Tabold1", "Tabnew2", "Tabnew3", "Tabnew4", "Tabnew5"):
            self.assertNotIn(secret, log)

    def test_password_change_leaves_a_widened_user_file_private(self):
        s = self.site
        s.add_users(record("wide", "Wideold1", s.home("wide"), rights=ALL))
        users = os.path.join(s.srv, "Data", "Users.dat")
        os.chmod(users, 0o644)
        ftp = connect(self.port)
        ftp.login("wide", "Wideold1")
        self.assertEqual(cmd(ftp, "SITE PASSWD Wideold1 Widenew2"), "226 PASS succeeded")
        self.others_still_served()
        ftp.quit()
        self.assertEqual(os.stat(users).st_mode & 0o777, 0o600)

    def snapshot(self):
        """Every entry below the homes and beside them, as lstat sees it."""
        seen = []
        for top in (self.site.users, self.site.outside):
            for folder, dirs, files in os.walk(top):
                for name in dirs + files:
                    st = os.lstat(os.path.join(folder, name))
                    seen.append((os.path.relpath(os.path.join(folder, name), self.site.root),
                                 st.st_mode, st.st_size, st.st_mtime_ns))
            st = os.lstat(top)
            seen.append((top, st.st_mode, st.st_mtime_ns))
        return sorted(seen)

    def test_control_byte_in_any_component_of_any_path_argument(self):
        # ".." and the byte: a NUL cuts the path at the system call, so
        # "..<NUL>/watcher" reached another account's home.
        os.makedirs(os.path.join(self.home, "sub"), exist_ok=True)
        with open(os.path.join(self.site.home("watcher"), "kept.txt"), "w") as f:
            f.write("kept")
        listed = "500 Wrong parameters or permission denied: LIST/NLST."
        named = "553 File name not allowed: it holds control characters."
        denied = "501 Permission denied."
        # command (%s: the path), its permission refusal (None: the 553 of
        # a command that makes names)
        commands = [("LIST %s", listed), ("NLST %s", listed), ("CWD %s", "550 CWD failed. "),
                    ("RETR %s", "500 Cannot RETR."), ("STOR %s", named), ("APPE %s", named),
                    ("DELE %s", "500 Permission denied: DELE."), ("RMD %s", "500 Permission denied: rmd."),
                    ("MKD %s", named), ("SIZE %s", "550 Command failed: File "), ("MDTM %s", "550 Not allowed."),
                    ("RNFR %s", "500 Cannot RNFR."), ("RNTO %s", named), ("SITE DELETE %s", denied),
                    ("SITE DELTREE %s", denied), ("SITE COPY %s sub", named), ("SITE COPY a.txt %s", named),
                    ("SITE ZIP /x:%s /f:a.txt", named), ("SITE ZIP /x:z.zip /f:%s", named),
                    ("SITE UNZIP %s", named), ("SITE UNZIP z.zip *.* %s", named), ("SITE EXEC %s", denied),
                    ("SITE STMP %s 45000", denied), ("SITE MULTIMOVE %s sub", named)]
        before = self.snapshot()
        # 0x0A ends the command line itself, so no argument can hold it.
        for byte in [n for n in range(0x20) if n != 0x0A] + [0x7F]:
            b = bytes([byte])
            part = b".." + b
            # first, middle and last component
            paths = [part + b"/watcher", b"sub/" + part + b"/x", b"sub/" + part]
            raw = Raw(self.port)  # a new login each round: its refusals never add up to a kick
            raw.send(b"USER ann")
            self.assertEqual(raw.send(b"PASS pw1")[-1][:3], b"230")
            for command, refusal in commands:
                for path in paths:
                    line = command.encode() % path
                    with self.subTest(line=line):
                        if command.startswith("RNTO"):
                            self.assertEqual(raw.send(b"RNFR a.txt")[-1][:3], b"350")
                        reply = raw.send(line)
                        self.assertFalse(any(b"\r" in r[:-2] or b"\x00" in r for r in reply))
                        self.assertTrue(reply[-1].decode("latin-1").startswith(refusal), reply)
                        self.assertEqual(self.snapshot(), before)
            raw.send(b"QUIT")
            raw.close()
            self.others_still_served()

    def hard_links_allowed(self):
        """Lets a local user hard-link files she does not own for the rest
        of the test (fs.protected_hardlinks 0, as some systems and
        containers have it); the setting is put back afterwards."""
        knob = "/proc/sys/fs/protected_hardlinks"
        try:
            with open(knob) as f:
                old = f.read().strip()
            if old != "0":
                with open(knob, "w") as f:
                    f.write("0")
        except OSError as e:
            self.skipTest("can't set fs.protected_hardlinks: %s" % e)

        def restore():
            with open(knob, "w") as f:
                f.write(old)

        self.addCleanup(restore)

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv: a local user swaps links")
    def test_links_swapped_in_between_the_check_and_the_data(self):
        # The server runs as root; the account's home belongs to the local
        # user mallory (uid 1001), who swaps a link to a root-only file or
        # folder in after the 150 reply, before the client opens the data
        # connection, or a hard link to a root file she can reach (with
        # fs.protected_hardlinks 0).
        uid = second_uid()
        s = self.site
        self.hard_links_allowed()
        os.chmod(s.root, 0o711)
        vault = os.path.join(s.root, "vault")
        os.makedirs(vault)
        os.chmod(vault, 0o700)
        with open(os.path.join(vault, "target.txt"), "w") as f:
            f.write("ROOT SECRET")
        os.chmod(os.path.join(vault, "target.txt"), 0o600)
        # Root's files in a folder everybody may pass through: a hard link
        # to them needs no more.
        shelf = os.path.join(s.root, "shelf")
        os.makedirs(shelf)
        os.chmod(shelf, 0o755)
        with open(os.path.join(shelf, "rootfile.txt"), "w") as f:
            f.write("ROOT FILE")
        os.chmod(os.path.join(shelf, "rootfile.txt"), 0o600)
        with open(os.path.join(shelf, "suid"), "w") as f:
            f.write("#!/bin/sh\necho root program\n")
        os.chmod(os.path.join(shelf, "suid"), 0o4755)
        home = s.home("swap")
        s.add_users(record("swap", "pw", home, rights=ALL))

        def as_mallory(script):
            subprocess.run(["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups", "sh", "-ec", script],
                           cwd=home, check=True, timeout=10)

        def state(folder):
            seen = []
            for n in sorted(os.listdir(folder)):
                with open(os.path.join(folder, n), "rb") as f:
                    seen.append((n, f.read(), os.stat(os.path.join(folder, n)).st_mode,
                                 os.stat(os.path.join(folder, n)).st_mtime_ns))
            return seen

        before = state(vault), state(shelf)
        # command, path, what is swapped: the last part (the file) or a
        # middle part (the folder) for a link, the file for a hard link
        # (hard: to root's file; suid: to root's set-uid program)
        rows = [("RETR", "target.txt", "file"), ("RETR", "sub/target.txt", "folder"),
                ("STOR", "target.txt", "file"), ("STOR", "sub/target.txt", "folder"),
                ("STOR", "sub/new.txt", "folder"), ("APPE", "target.txt", "file"),
                ("APPE", "sub/target.txt", "folder"), ("STOR", "target.txt", "hard"),
                ("STOR", "target.txt", "suid"), ("APPE", "target.txt", "hard")]
        swaps = {"file": "mv target.txt target.old; ln -s %s/target.txt target.txt" % vault,
                 "folder": "mv sub sub.old; ln -s %s sub" % vault,
                 "hard": "mv target.txt target.old; ln %s/rootfile.txt target.txt" % shelf,
                 "suid": "mv target.txt target.old; ln %s/suid target.txt" % shelf}
        for command, path, swapped in rows:
            with self.subTest(command=command, path=path, swapped=swapped):
                shutil.rmtree(home)
                os.makedirs(os.path.join(home, "sub"))
                for name in ("target.txt", "sub/target.txt"):
                    with open(os.path.join(home, name), "w") as f:
                        f.write("public")
                subprocess.run(["chown", "-R", "%d:%d" % (uid, uid), home], check=True)
                ftp = connect(self.port)
                ftp.login("swap", "pw")
                ftp.voidcmd("TYPE I")
                host, port = ftplib.parse227(ftp.sendcmd("PASV"))
                ftp.putcmd("%s %s" % (command, path))
                self.assertEqual(ftp.getresp()[:3], "150")
                as_mallory(swaps[swapped])
                data = socket.create_connection((host, port), timeout=60)
                if command == "RETR":
                    got = b""
                    while True:
                        chunk = data.recv(65536)
                        if not chunk:
                            break
                        got += chunk
                    self.assertNotIn(b"ROOT SECRET", got)
                else:
                    data.sendall(b"EVIL")
                data.close()
                reply_of(ftp.getresp)
                ftp.quit()
                self.assertEqual((state(vault), state(shelf)), before)
                self.others_still_served()

        # Hard links planted before the command: nothing of root's file is
        # sent, copied or changed.
        rows = [("RETR target.txt", "hard"), ("STOR target.txt", "hard"), ("APPE target.txt", "hard"),
                ("STOR target.txt", "suid"), ("SITE COPY target.txt copy.txt", "hard"),
                ("SITE ZIP /x:z.zip /f:target.txt", "hard"), ("MDTM 20000101000000 target.txt", "hard")]
        for line, planted in rows:
            with self.subTest(line=line, planted=planted):
                shutil.rmtree(home)
                os.makedirs(home)
                subprocess.run(["chown", "-R", "%d:%d" % (uid, uid), home], check=True)
                as_mallory("ln %s/%s target.txt" % (shelf, "rootfile.txt" if planted == "hard" else "suid"))
                ftp = connect(self.port)
                ftp.login("swap", "pw")
                if line.startswith("MDTM"):
                    # the set form changes the file's time: refused alike
                    reply = cmd(ftp, line)
                    self.assertTrue(reply.startswith("500"), reply)
                    self.assertIn("more than one name", reply)
                elif line.startswith("SITE"):
                    # skipped, and said so
                    self.assertIn("skipped: target.txt", cmd(ftp, line).lower().replace("skipped ", "skipped: "))
                else:
                    got = io.BytesIO()
                    if line.startswith("RETR"):
                        reply = reply_of(ftp.retrbinary, line, got.write)
                    else:
                        reply = reply_of(ftp.storbinary, line, io.BytesIO(b"EVIL"))
                    self.assertFalse(reply.startswith("226"), reply)
                    self.assertEqual(got.getvalue(), b"")
                ftp.quit()
                for name in os.listdir(home):
                    if name != "target.txt":
                        with open(os.path.join(home, name), "rb") as f:
                            self.assertNotIn(b"ROOT FILE", f.read(), name)
                self.assertEqual((state(vault), state(shelf)), before)
                self.others_still_served()
        self.assertTrue(any("more than one name" in line for line in s.log_lines()))

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv: a local user swaps links")
    def test_roots_swapped_for_links(self):
        # The server runs as root; the local user mallory (uid 1001) owns a
        # folder (a system account's home, say) that holds an account's
        # home, an alias target, a file alias or a middle folder of one of
        # them. She swaps it for a link before the login or right after it
        # (before any command), or makes a missing alias target later as a
        # link: to /, to a root-only folder, to another account's home.
        # Nothing of the target may be served; her own folder is served as
        # the real folder it is.
        s = self.site
        os.chmod(s.root, 0o711)
        vault = os.path.join(s.root, "rootvault")
        os.makedirs(vault)
        os.chmod(vault, 0o700)
        with open(os.path.join(vault, "secret.txt"), "w") as f:
            f.write("ROOT SECRET")
        os.chmod(os.path.join(vault, "secret.txt"), 0o600)
        other = s.home("victim")
        with open(os.path.join(other, "private.txt"), "w") as f:
            f.write("VICTIM PRIVATE")
        s.add_users(record("victim", "pw", other, rights=ALL))
        uid = second_uid()
        mal = os.path.join(s.root, "mal")
        # target name, what the link points to, and, below it, a file
        # that must never be served with its content
        targets = [("slash", "/", vault.lstrip("/") + "/secret.txt", b"ROOT SECRET"),
                   ("vault", vault, "secret.txt", b"ROOT SECRET"),
                   ("victim", other, "private.txt", b"VICTIM PRIVATE")]

        def as_mallory(script):
            subprocess.run(["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups", "sh", "-ec", script],
                           cwd=mal, check=True, timeout=60)

        def fresh():
            shutil.rmtree(mal, ignore_errors=True)
            os.makedirs(os.path.join(mal, "spot"))
            os.makedirs(os.path.join(mal, "mid", "spot"))
            for folder in ("spot", "mid/spot"):
                with open(os.path.join(mal, folder, "own.txt"), "w") as f:
                    f.write("HERS")
            with open(os.path.join(mal, "file.txt"), "w") as f:
                f.write("HERS")
            subprocess.run(["chown", "-R", "%d:%d" % (uid, uid), mal], check=True)
            os.chmod(mal, 0o755)

        def retr(ftp, path):
            got = io.BytesIO()
            reply = reply_of(ftp.retrbinary, "RETR " + path, got.write)
            return reply, got.getvalue()

        # kind: the account (its home, alias list), what mallory swaps, the
        # link's place, the session's path to the target's probe file, and
        # the session's path to her own file while the real folder is held
        kinds = {
            "home": lambda t: (os.path.join(mal, "spot"), "", "spot", t[1], t[2], "own.txt"),
            "alias": lambda t: (s.home("aliased"), os.path.join(mal, "spot") + "*pub*0*rwd", "spot", t[1],
                                "pub/" + t[2], "pub/own.txt"),
            "file alias": lambda t: (s.home("filed"), os.path.join(mal, "file.txt") + "*f.txt*1*rwd", "file.txt",
                                     os.path.join(t[1], t[2]) if t[0] != "slash" else "/" + t[2], "f.txt", None),
            # a middle folder: "mid" holds the home folder "spot"
            "middle": lambda t: (os.path.join(mal, "mid", "spot"), "", "mid", None, t[2], "own.txt"),
        }
        logins = 0
        for kind, make in kinds.items():
            for target in targets:
                for when in ("before login", "during the session"):
                    with self.subTest(kind=kind, target=target[0], when=when):
                        fresh()
                        home, aliases, spot, link_to, probe, own = make(target)
                        if kind == "middle":
                            # mid -> a folder whose "spot" is the target
                            decoy = os.path.join(s.root, "decoy-" + target[0])
                            shutil.rmtree(decoy, ignore_errors=True)
                            os.makedirs(decoy)
                            os.symlink(target[1], os.path.join(decoy, "spot"))
                            link_to = decoy
                        logins += 1
                        login = "acct%d" % logins
                        s.add_users(record(login, "pw", home, rights=ALL, aliases=aliases))
                        swap = "mv %s %s.old; ln -s %s %s" % (spot, spot, link_to, spot)
                        if when == "before login":
                            as_mallory(swap)
                        ftp = connect(self.port)
                        reply = reply_of(ftp.login, login, "pw")
                        if when == "during the session":
                            self.assertTrue(reply.startswith("230"), reply)
                            as_mallory(swap)
                        elif kind in ("home", "middle"):
                            # The home is not served: the login is refused, and says why.
                            self.assertTrue(reply.startswith("530"), reply)
                            self.assertTrue(any("not served" in l and os.path.join(mal, spot) in l
                                                for l in s.log_lines()), s.log_lines()[-5:])
                            ftp.close()
                            continue
                        else:
                            self.assertTrue(reply.startswith("230"), reply)
                        got = retr(ftp, probe)
                        self.assertNotIn(target[3], got[1], (probe, got[0]))
                        self.assertFalse(got[0].startswith("226"), (probe, got[0]))
                        listing = []
                        reply_of(ftp.retrlines, "LIST " + probe.rsplit("/", 1)[0] if "/" in probe else "LIST",
                                 listing.append)
                        self.assertFalse(any(target[2].rsplit("/", 1)[-1] in l for l in listing), listing)
                        if when == "during the session" and own:
                            # the real folder, held since the login, is still what is served
                            self.assertEqual(retr(ftp, own), ("226 File sent ok", b"HERS"))
                        if when == "before login" and kind != "home":
                            self.assertTrue(any("not served" in l for l in s.log_lines()))
                        ftp.quit()
                        self.others_still_served()

        # An alias whose target is missing at login is left out for the
        # session: made later as a link (to / or to the vault), it is never
        # served, however long the session runs.
        for target in targets[:2]:
            with self.subTest(kind="missing alias target", target=target[0]):
                fresh()
                logins += 1
                login = "acct%d" % logins
                s.add_users(record(login, "pw", s.home("late"), rights=ALL,
                                   aliases=os.path.join(mal, "later") + "*pub*0*rwd"))
                ftp = connect(self.port)
                ftp.login(login, "pw")
                as_mallory("ln -s %s later" % target[1])
                deadline = time.monotonic() + 3  # the old code looked again every second
                while time.monotonic() < deadline:
                    got = retr(ftp, "pub/" + target[2])
                    self.assertNotIn(target[3], got[1])
                    self.assertFalse(got[0].startswith("226"), got[0])
                ftp.quit()
        self.others_still_served()

    def test_a_link_never_carries_one_roots_rights_into_another(self):
        # A read-write home holds links into a read-only alias (absolute,
        # relative, and one into an alias nested in the home), the
        # read-only alias links back into the home, the read-write alias
        # into the read-only one. A path has the rights of the root its
        # text names only: through a link nothing of another root is read,
        # written, removed, made or renamed.
        s = self.site
        home = s.home("linked")
        ro = s.home("linked-ro")
        rw = s.home("linked-rw")
        inner = os.path.join(home, "inner")
        for folder in (home, ro, rw, inner):
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "keep.txt"), "w") as f:
                f.write("KEEP " + os.path.basename(folder))
        os.symlink(ro, os.path.join(home, "toRo"))
        os.symlink(os.path.relpath(ro, home), os.path.join(home, "toRoRel"))
        os.symlink("inner", os.path.join(home, "toInner"))
        os.symlink(home, os.path.join(ro, "toHome"))
        os.symlink(ro, os.path.join(rw, "toRo"))
        s.add_users(record("linked", "pw", home, rights=ALL,
                           aliases="%s*ro*0*r--?%s*rw*0*rwd?%s*in*0*r--" % (ro, rw, inner)))

        def disk():
            seen = {}
            for folder in (home, ro, rw, inner):
                for n in sorted(os.listdir(folder)):
                    p = os.path.join(folder, n)
                    if not os.path.islink(p) and os.path.isfile(p):
                        with open(p, "rb") as f:
                            seen[p] = f.read()
                    else:
                        seen[p] = os.readlink(p) if os.path.islink(p) else "dir"
            return seen

        ftp = connect(self.port)
        ftp.login("linked", "pw")
        # Each root by its own name keeps its own rights.
        got = io.BytesIO()
        self.assertTrue(reply_of(ftp.retrbinary, "RETR ro/keep.txt", got.write).startswith("226"))
        self.assertEqual(got.getvalue(), b"KEEP linked-ro")
        self.assertFalse(reply_of(ftp.storbinary, "STOR ro/new.txt", io.BytesIO(b"EVIL")).startswith("226"))
        self.assertFalse(cmd(ftp, "DELE in/keep.txt").startswith("250"))
        before = disk()
        # through a link: the command line, and the reply codes that
        # would mean it was done
        rows = [("STOR toRo/new.txt", "226"), ("STOR toRoRel/new.txt", "226"), ("STOR toInner/new.txt", "226"),
                ("APPE toRo/keep.txt", "226"), ("APPE toInner/keep.txt", "226"), ("DELE toRo/keep.txt", "250"),
                ("DELE toRoRel/keep.txt", "250"), ("DELE toInner/keep.txt", "250"), ("MKD toRo/made", "257"),
                ("MKD toInner/made", "257"), ("RNFR toRo/keep.txt", "350"), ("RNFR toInner/keep.txt", "350"),
                ("SITE COPY keep.txt toRo/copy.txt", "226"), ("STOR rw/toRo/new.txt", "226"),
                ("DELE rw/toRo/keep.txt", "250"), ("RETR ro/toHome/keep.txt", "226"),
                ("RETR rw/toRo/keep.txt", "226")]
        for line, done in rows:
            with self.subTest(line=line):
                verb = line.split()[0]
                if verb in ("STOR", "APPE"):
                    reply = reply_of(ftp.storbinary, line, io.BytesIO(b"EVIL"))
                elif verb == "RETR":
                    got = io.BytesIO()
                    reply = reply_of(ftp.retrbinary, line, got.write)
                    self.assertEqual(got.getvalue(), b"")
                else:
                    reply = cmd(ftp, line)
                self.assertFalse(reply.startswith(done), reply)
                if verb == "RNFR" and reply.startswith("350"):
                    cmd(ftp, "RNTO moved.txt")
                self.assertEqual(disk(), before)
        ftp.quit()
        self.others_still_served()

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv: a local user plants names")
    def test_folders_another_user_can_change(self):
        # The server runs as root. Below a root, folders mallory (uid 1001)
        # can change (her folder in a home, a 0777 and a 1777 folder, a
        # home of hers) may hold names she put there for root-only files:
        # nothing is sent that she could not read herself. What an upload
        # makes there goes to the folder's owner, and uploads into such
        # folders work as ever.
        uid = second_uid()
        s = self.site
        home = s.home("planted")
        theirs = s.home("planted-hers")  # a home that belongs to mallory
        hers, incoming, drop = (os.path.join(home, n) for n in ("hers", "incoming", "drop"))
        private = os.path.join(home, "private")
        for folder, mode, owner in ((hers, 0o755, uid), (incoming, 0o777, 0), (drop, 0o1777, 0), (private, 0o700, 0),
                                    (theirs, 0o755, uid)):
            os.makedirs(folder, exist_ok=True)
            os.chown(folder, owner, owner)
            os.chmod(folder, mode)
        for path, text, mode, owner in ((os.path.join(private, "secret.txt"), "ROOT SECRET", 0o600, 0),
                                        (os.path.join(theirs, "secret.txt"), "ROOT SECRET", 0o600, 0),
                                        (os.path.join(hers, "own.txt"), "HERS", 0o644, uid),
                                        (os.path.join(hers, "rootfile.txt"), "ROOT SECRET", 0o600, 0),
                                        (os.path.join(incoming, "pub.txt"), "PUBLIC", 0o644, 0),
                                        (os.path.join(incoming, "rootonly.txt"), "ROOT SECRET", 0o600, 0)):
            with open(path, "w") as f:
                f.write(text)
            os.chown(path, owner, owner)
            os.chmod(path, mode)
        # The roots: served only when the one user who can change their way owns them.
        roothome = os.path.join(hers, "roothome")
        inopen = os.path.join(incoming, "roothome")
        malhome = os.path.join(drop, "malhome")
        for folder, owner in ((roothome, 0), (inopen, 0), (malhome, uid)):
            os.makedirs(folder, exist_ok=True)
            os.chown(folder, owner, owner)
        s.add_users(record("planted", "pw", home, rights=ALL), record("plantedhers", "pw", theirs, rights=ALL),
                    record("pl-roothome", "pw", roothome, rights=ALL), record("pl-inopen", "pw", inopen, rights=ALL),
                    record("pl-malhome", "pw", malhome, rights=ALL))

        def as_mallory(script, where):
            subprocess.run(["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups", "sh", "-ec", script],
                           cwd=where, check=True, timeout=60)

        for login, served in (("pl-roothome", False), ("pl-inopen", False), ("pl-malhome", True)):
            with self.subTest(login=login):
                ftp = connect(self.port)
                reply = reply_of(ftp.login, login, "pw")
                self.assertEqual(reply[:3], "230" if served else "530", reply)
                ftp.close()

        def retr(ftp, path):
            got = io.BytesIO()
            return reply_of(ftp.retrbinary, "RETR " + path, got.write), got.getvalue()

        def refusals():
            return len([l for l in s.log_lines() if "RETR refused" in l])

        # login, the path asked for, what mallory plants first (in which folder)
        rows = [("planted", "hers/x", "ln -s ../private/secret.txt x", hers),
                ("planted", "incoming/x", "ln -s ../private/secret.txt x", incoming),
                ("planted", "drop/x", "ln -s ../private/secret.txt x", drop),
                ("planted", "drop/deep/x", "mkdir deep; ln -s ../../private/secret.txt deep/x", drop),
                # The sticky bit keeps her from replacing a name in the
                # 1777 folder, not from moving root's file in under a new one.
                ("planted", "drop/moved.txt", "mv rootfile.txt ../drop/moved.txt", hers),
                ("plantedhers", "x", "ln -s secret.txt x", theirs),
                ("plantedhers", "secret.txt", "", theirs)]
        for login, path, plant, where in rows:
            with self.subTest(login=login, path=path):
                if plant:
                    as_mallory(plant, where)
                before = refusals()
                ftp = connect(self.port)
                ftp.login(login, "pw")
                self.assertEqual(retr(ftp, path), ("500 Cannot RETR.", b""))
                ftp.quit()
                self.assertEqual(refusals(), before + 1)
        ftp = connect(self.port)
        ftp.login("planted", "pw")
        # Nor written over.
        reply = reply_of(ftp.storbinary, "STOR drop/moved.txt", io.BytesIO(b"over"))
        self.assertFalse(reply.startswith("226"), reply)
        self.assertIn("skipped: moved.txt", cmd(ftp, "SITE COPY drop/moved.txt copied.txt").lower())
        with open(os.path.join(drop, "moved.txt")) as f:
            self.assertEqual(f.read(), "ROOT SECRET")
        self.assertFalse(os.path.exists(os.path.join(home, "copied.txt")))
        # What mallory may read herself is sent.
        self.assertEqual(retr(ftp, "hers/own.txt"), ("226 File sent ok", b"HERS"))
        self.assertEqual(retr(ftp, "incoming/pub.txt"), ("226 File sent ok", b"PUBLIC"))
        # Uploads into such folders: the bytes land, owned by the folder's owner.
        payload = bytes(range(256)) * 600
        for verb, path, owner in (("STOR", "incoming/s.bin", 0), ("APPE", "incoming/a.bin", 0),
                                  ("STOR", "drop/s.bin", 0), ("APPE", "drop/a.bin", 0),
                                  ("STOR", "hers/s.bin", uid), ("APPE", "hers/a.bin", uid)):
            with self.subTest(verb=verb, path=path):
                reply = reply_of(ftp.storbinary, "%s %s" % (verb, path), io.BytesIO(payload))
                self.assertTrue(reply.startswith("226"), reply)
                local = os.path.join(home, path)
                with open(local, "rb") as f:
                    self.assertEqual(f.read(), payload)
                self.assertEqual(os.stat(local).st_uid, owner)
        ftp.quit()
        ftp = connect(self.port)
        ftp.login("plantedhers", "pw")
        # Nor copied where it could be sent from.
        self.assertIn("skipped: secret.txt", cmd(ftp, "SITE COPY secret.txt copy.txt").lower())
        self.assertFalse(os.path.exists(os.path.join(theirs, "copy.txt")))
        self.assertTrue(reply_of(ftp.storbinary, "STOR mine.bin", io.BytesIO(payload)).startswith("226"))
        self.assertEqual(os.stat(os.path.join(theirs, "mine.bin")).st_uid, uid)
        # Her own file again, over the same name.
        self.assertTrue(reply_of(ftp.storbinary, "STOR mine.bin", io.BytesIO(b"again")).startswith("226"))
        with open(os.path.join(theirs, "mine.bin"), "rb") as f:
            self.assertEqual(f.read(), b"again")
        ftp.quit()
        # Nor packed into an archive: login, command, its archive, the names
        # packed, the name skipped. A file she could read is still packed.
        skip = "226-Skipped %s: not readable by who can change its folder"
        rows = [("planted", "SITE ZIP /x:incoming/z1.zip /f:incoming/rootonly.txt", "incoming/z1.zip", [],
                 "rootonly.txt"),
                ("planted", "SITE ZIP /x:z2.zip /f:incoming/*.txt", "z2.zip", ["pub.txt"], "rootonly.txt"),
                ("planted", "SITE ZIP /s /x:z3.zip /f:incoming", "z3.zip", ["pub.txt", "s.bin", "a.bin"],
                 "rootonly.txt"),
                ("planted", "SITE ZIP /x:z4.zip /f:hers/own.txt", "z4.zip", ["own.txt"], None),
                ("planted", "SITE ZIP /x:z5.zip /f:private/secret.txt", "z5.zip", ["secret.txt"], None),
                ("plantedhers", "SITE ZIP /x:z6.zip /f:secret.txt", "z6.zip", [], "secret.txt")]
        for login, line, archive, packed, skipped in rows:
            with self.subTest(line=line):
                ftp = connect(self.port)
                ftp.login(login, "pw")
                lines = cmd(ftp, line).split("\n")
                ftp.quit()
                local = os.path.join(theirs if login == "plantedhers" else home, archive)
                self.assertEqual([l for l in lines if "Skipped" in l], [skip % skipped] if skipped else [])
                if not packed:
                    self.assertEqual(lines[-1], "226 WARNING> NO files zipped.")
                    self.assertFalse(os.path.exists(local))
                    continue
                self.assertEqual(lines[-1], "226 ZIP succeeded, %d files zipped." % len(packed), lines)
                with zipfile.ZipFile(local) as z:
                    self.assertEqual(sorted(n.split("/")[-1] for n in z.namelist()), sorted(packed))
                    contents = b"".join(z.read(n) for n in z.namelist())
                with open(local, "rb") as f:
                    raw = f.read()
                if skipped:
                    self.assertNotIn(b"ROOT SECRET", contents)
                    self.assertNotIn(b"ROOT SECRET", raw)
        with open(os.path.join(private, "secret.txt")) as f:
            self.assertEqual(f.read(), "ROOT SECRET")
        self.others_still_served()

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv") and os.path.exists("/usr/bin/python3"),
                         "needs root, setpriv and /usr/bin/python3: a local user swaps names")
    def test_a_name_swapped_during_a_move_never_carries_out_a_file(self):
        # Mallory exchanges her readable file and root's 0600 file in her
        # folder (renameat2 RENAME_EXCHANGE, in a loop) while the account
        # moves the name out (RNFR/RNTO, SITE MULTIMOVE): the file checked
        # is the one moved, or nothing is.
        uid = second_uid()
        s = self.site
        home = s.home("swapmove")
        hers = os.path.join(home, "hers")
        os.makedirs(hers, exist_ok=True)
        os.chown(hers, uid, uid)
        for name, text, mode, owner in (("mine", "HERS", 0o644, uid), ("rs", "ROOT SECRET", 0o600, 0)):
            path = os.path.join(hers, name)
            with open(path, "w") as f:
                f.write(text)
            os.chown(path, owner, owner)
            os.chmod(path, mode)
        os.makedirs(os.path.join(home, "out"), exist_ok=True)
        s.add_users(record("swapmove", "pw", home, rights=ALL))
        swapper = ("import ctypes, os\n"
                   "libc = ctypes.CDLL(None, use_errno=True)\n"
                   "fd = os.open('.', os.O_RDONLY)\n"
                   "while True:\n"
                   "    libc.renameat2(fd, b'mine', fd, b'rs', 2)\n")
        swap = subprocess.Popen(["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups",
                                 "/usr/bin/python3", "-c", swapper], cwd=hers)
        self.addCleanup(swap.wait)
        self.addCleanup(swap.kill)
        # Until her swaps are seen.
        first, deadline = os.stat(os.path.join(hers, "mine")).st_ino, time.monotonic() + 60
        while os.stat(os.path.join(hers, "mine")).st_ino == first:
            self.assertLess(time.monotonic(), deadline, "no swap seen")
            self.assertIsNone(swap.poll())
        ftp = connect(self.port)
        ftp.login("swapmove", "pw")
        carried = []
        for attempt in range(150):
            if attempt % 2:
                reply = cmd(ftp, "SITE MULTIMOVE hers/mine out")
                moved = os.path.join(home, "out", "mine")
            else:
                cmd(ftp, "RNFR hers/mine")
                reply = cmd(ftp, "RNTO out/m%d" % attempt)
                moved = os.path.join(home, "out", "m%d" % attempt)
            if os.path.exists(moved):
                with open(moved) as f:
                    if f.read() == "ROOT SECRET":
                        carried.append((attempt, reply))
                # Back into her folder for the next round.
                for name in ("mine", "rs"):
                    if not os.path.exists(os.path.join(hers, name)):
                        os.rename(moved, os.path.join(hers, name))
                        break
                else:
                    os.remove(moved)
        ftp.quit()
        swap.kill()
        self.assertEqual(carried, [])
        self.others_still_served()

    @unittest.skipUnless(os.geteuid() == 0, "needs root: files of another local user")
    def test_every_way_of_writing_follows_the_upload_rule(self):
        # The server runs as root. In a folder mallory (uid 1001) can
        # change, an upload refuses a name she could not write herself (a
        # root file in her folder, her 0600 file or a runnable file in a
        # 0777 folder): every other command that writes or replaces a file
        # there refuses it the same way, and still writes what she could.
        uid = second_uid()
        s = self.site
        home = s.home("ways")
        stage = os.path.join(home, "stage")
        folders = {"hers": (uid, 0o755), "incoming": (0, 0o777)}
        # folder, name, its owner and mode, whether she could write it
        situations = [("hers", "root.txt", 0, 0o644, False), ("incoming", "m600.txt", uid, 0o600, False),
                      ("incoming", "run.sh", 0, 0o777, False), ("hers", "own.txt", uid, 0o644, True)]

        def put(path, data, owner, mode):
            with open(path, "wb") as f:
                f.write(data)
            os.chown(path, owner, owner)
            os.chmod(path, mode)

        def zipped(text):
            buf = io.BytesIO()
            with zipfile.ZipFile(buf, "w") as z:
                for _, name, _, _, _ in situations:
                    z.writestr(name, text)
            return buf.getvalue()

        def fresh():
            # The home itself stays: the session holds it.
            for n in os.listdir(home):
                p = os.path.join(home, n)
                shutil.rmtree(p) if os.path.isdir(p) else os.unlink(p)
            os.makedirs(stage)
            for folder, (owner, mode) in folders.items():
                os.mkdir(os.path.join(home, folder))
                os.chown(os.path.join(home, folder), owner, owner)
                os.chmod(os.path.join(home, folder), mode)
            put(os.path.join(stage, "pack.zip"), zipped("NEW"), 0, 0o644)
            for folder, name, owner, mode, _ in situations:
                put(os.path.join(stage, name), b"NEW", 0, 0o644)
                put(os.path.join(home, folder, name), b"OLD", owner, mode)
                put(os.path.join(home, folder, name + ".zip"), zipped("OLD"), owner, mode)

        def state(path):
            st = os.stat(path)
            with open(path, "rb") as f:
                return f.read(), st.st_uid, st.st_mode & 0o7777

        s.add_users(record("ways", "pw", home, rights=ALL))
        # each way of writing: its command lines, the file it writes, how it
        # treats an existing one (written in place, replaced by the moved
        # file, replaced by a new archive, or never)
        ways = [("SITE COPY", ["SITE COPY stage/{n} {f}/{n}"], "{f}/{n}", "never"),
                ("SITE COPY into the folder", ["SITE COPY stage/{n} {f}"], "{f}/{n}", "never"),
                ("SITE MULTICOPY", ["SITE MULTICOPY stage/{n} {f}"], "{f}/{n}", "in place"),
                ("SITE MULTIMOVE", ["SITE MULTIMOVE stage/{n} {f}"], "{f}/{n}", "moved"),
                ("SITE UNZIP", ["SITE UNZIP stage/pack.zip /f:{n} /d:{f}"], "{f}/{n}", "in place"),
                ("SITE ZIP", ["SITE ZIP /x:{f}/{n}.zip /f:stage/{n}"], "{f}/{n}.zip", "archive"),
                ("SITE BUILDTREE", ["SITE BUILDTREE stage {f}/{n}"], "{f}/{n}", "in place"),
                ("RNFR and RNTO", ["RNFR stage/{n}", "RNTO {f}/{n}"], "{f}/{n}", "never")]
        ftp = connect(self.port)
        ftp.login("ways", "pw")
        for way, lines, written, replaces in ways:
            for folder, name, owner, mode, writable in situations:
                with self.subTest(way=way, folder=folder, name=name):
                    fresh()
                    target = os.path.join(home, written.format(f=folder, n=name))
                    before = state(target)
                    replies = [cmd(ftp, l.format(f=folder, n=name)) for l in lines]
                    after = state(target)
                    if writable and replaces != "never":
                        self.assertNotEqual(after[0], before[0], replies)
                        if replaces in ("in place", "archive"):
                            self.assertEqual(after[1:], (owner, mode & 0o666))
                        elif replaces == "moved":
                            self.assertEqual(after, (b"NEW", 0, 0o644))
                        continue
                    self.assertEqual(after, before, replies)
                    if replaces != "never":
                        self.assertFalse(replies[-1].startswith(("226", "250")), replies)
                    if way in ("SITE MULTIMOVE", "RNFR and RNTO"):
                        self.assertTrue(os.path.exists(os.path.join(stage, name)))
        # An upload over the same names, for comparison.
        for folder, name, owner, mode, writable in situations:
            with self.subTest(way="STOR", folder=folder, name=name):
                fresh()
                reply = reply_of(ftp.storbinary, "STOR %s/%s" % (folder, name), io.BytesIO(b"NEW"))
                self.assertEqual(reply.startswith("226"), writable, reply)
        # What these ways make there goes to the folder's owner, as a new
        # upload does: mallory keeps control of her own folder. Command
        # lines, and what they make (below {f}).
        made = [(["STOR {f}/s.txt"], ["s.txt"]), (["MKD {f}/d"], ["d"]), (["MKD {f}/a/b"], ["a", "a/b"]),
                (["SITE COPY stage/root.txt {f}/c.txt"], ["c.txt"]),
                (["SITE COPY stage {f}/tree"], ["tree", "tree/root.txt", "tree/sub", "tree/sub/deep.txt"]),
                (["SITE MULTICOPY stage/sub/deep.txt {f}"], ["deep.txt"]),
                (["SITE MULTICOPY stage/sub {f}"], ["sub", "sub/deep.txt"]),
                (["SITE MULTICOPY stage/root.txt;stage/own.txt {f}/two"], ["two", "two/root.txt", "two/own.txt"]),
                (["SITE UNZIP stage/deep.zip /f:*.* /d:{f}"], ["x", "x/y", "x/y/z.txt"]),
                (["SITE ZIP /x:{f}/new.zip /f:stage/own.txt"], ["new.zip"]),
                (["SITE BUILDTREE stage {f}/list.txt"], ["list.txt"])]
        for lines, paths in made:
            for folder, owner in (("hers", uid), ("incoming", 0), (".", 0)):
                with self.subTest(lines=lines, folder=folder):
                    fresh()
                    os.mkdir(os.path.join(stage, "sub"))
                    put(os.path.join(stage, "sub", "deep.txt"), b"DEEP", 0, 0o644)
                    with zipfile.ZipFile(os.path.join(stage, "deep.zip"), "w") as z:
                        z.writestr("x/y/z.txt", "Z")
                    replies = []
                    for l in (l.format(f=folder) for l in lines):
                        if l.startswith("STOR"):
                            replies.append(reply_of(ftp.storbinary, l, io.BytesIO(b"NEW")))
                        else:
                            replies.append(cmd(ftp, l))
                    self.assertTrue(replies[-1][:3] in ("226", "250", "257"), replies)
                    for p in paths:
                        st = os.lstat(os.path.join(home, folder, p))
                        self.assertEqual((p, st.st_uid, st.st_gid), (p, owner, owner), replies)
        # Nor does any way take out of such a folder what she could not
        # read herself, as RETR won't send it: a root-only file in her
        # folder, in a 0777 folder, in a folder of hers deep in a tree, or
        # an archive of those. Command, where it would land, what stays.
        secret = b"ROOT SECRET"
        taken = [("SITE MULTICOPY hers/secret.txt .", "secret.txt", "hers/secret.txt"),
                 ("SITE MULTICOPY incoming/secret.txt .", "secret.txt", "incoming/secret.txt"),
                 ("SITE MULTICOPY stage out", "out/inner/secret.txt", None),
                 ("SITE COPY stage out", "out/inner/secret.txt", None),
                 ("SITE COPY hers/secret.txt out.txt", "out.txt", None),
                 ("SITE MULTIMOVE hers/secret.txt .", "secret.txt", "hers/secret.txt"),
                 ("SITE MULTIMOVE incoming/secret.txt .", "secret.txt", "incoming/secret.txt"),
                 ("SITE MULTIMOVE hers/tree .", "tree/secret.txt", "hers/tree/secret.txt"),
                 ("RNFR hers/secret.txt | RNTO secret.txt", "secret.txt", "hers/secret.txt"),
                 ("RNFR hers/tree | RNTO tree", "tree/secret.txt", "hers/tree/secret.txt"),
                 ("SITE UNZIP hers/secret.zip /f:*.* /d:.", "secret.txt", "hers/secret.zip"),
                 ("SITE UNZIP incoming/secret.zip /f:*.* /d:.", "secret.txt", "incoming/secret.zip"),
                 ("SITE ZIP /x:z.zip /f:hers/secret.txt", "z.zip", None),
                 ("SITE ZIP /s /x:z.zip /f:stage", "z.zip", None)]
        for line, landed, stays in taken:
            with self.subTest(line=line):
                fresh()
                tree = os.path.join(home, "hers", "tree")
                inner = os.path.join(stage, "inner")
                for folder, owner in ((tree, 0), (inner, uid)):
                    os.mkdir(folder)
                    os.chown(folder, owner, owner)
                for folder in ("hers", "incoming", tree, inner):
                    put(os.path.join(home, folder, "secret.txt"), secret, 0, 0o600)
                    with zipfile.ZipFile(os.path.join(home, folder, "secret.zip"), "w") as z:
                        z.writestr("secret.txt", secret)
                    os.chmod(os.path.join(home, folder, "secret.zip"), 0o600)
                reply = [cmd(ftp, l) for l in line.split(" | ")][-1]
                path = os.path.join(home, landed)
                if os.path.exists(path):
                    with open(path, "rb") as f:
                        self.assertNotIn(secret, f.read(), reply)
                    if landed == "z.zip":
                        with zipfile.ZipFile(path) as z:
                            self.assertNotIn(secret, b"".join(z.read(n) for n in z.namelist()))
                if stays:
                    self.assertTrue(os.path.exists(os.path.join(home, stays)), reply)
        # What she could read herself is still taken out.
        for line, landed in (("SITE MULTICOPY hers/own.txt .", "own.txt"), ("SITE MULTIMOVE hers/own.txt .", "own.txt"),
                             ("RNFR hers/own.txt | RNTO own.txt", "own.txt"),
                             ("SITE MULTICOPY incoming/run.sh .", "run.sh"),
                             ("SITE UNZIP hers/own.txt.zip /f:*.* /d:.", "root.txt")):
            with self.subTest(line=line):
                fresh()
                reply = [cmd(ftp, l) for l in line.split(" | ")][-1]
                self.assertTrue(reply.startswith(("226", "250")), reply)
                with open(os.path.join(home, landed), "rb") as f:
                    self.assertEqual(f.read(), b"OLD")
        ftp.quit()
        self.others_still_served()

    def test_listings_inside_an_alias_need_its_read_right(self):
        # A write-only drop box: uploads go in, and no listing of any form
        # shows what is there; a readable alias lists as ever.
        s = self.site
        drop = s.home("dropbox")
        pub = s.home("dropbox-pub")
        os.makedirs(os.path.join(drop, "sub"), exist_ok=True)
        for folder in (drop, os.path.join(drop, "sub"), pub):
            with open(os.path.join(folder, "others.txt"), "w") as f:
                f.write("OTHERS")
        s.add_users(record("dropper", "pw", s.home("dropper"), rights=ALL,
                           aliases="%s*drop*0*-w-?%s*pub*0*r--" % (drop, pub)))
        ftp = connect(self.port)
        ftp.login("dropper", "pw")
        for verb, path in (("LIST", "drop"), ("NLST", "drop"), ("LIST", "drop/"), ("LIST", "drop/*.txt"),
                           ("NLST", "drop/others.txt"), ("LIST", "drop/sub"), ("NLST", "drop/sub/*")):
            with self.subTest(verb=verb, path=path):
                lines = []
                reply = reply_of(ftp.retrlines, "%s %s" % (verb, path), lines.append)
                self.assertFalse(reply.startswith("226"), reply)
                self.assertFalse(any("others" in l for l in lines), lines)
        lines = []
        self.assertTrue(reply_of(ftp.retrlines, "NLST pub", lines.append).startswith("226"))
        self.assertIn("others.txt", lines)
        self.assertTrue(reply_of(ftp.storbinary, "STOR drop/mine.txt", io.BytesIO(b"MINE")).startswith("226"))
        with open(os.path.join(drop, "mine.txt"), "rb") as f:
            self.assertEqual(f.read(), b"MINE")
        ftp.quit()
        self.others_still_served()

    def test_no_root_holds_or_lies_in_the_servers_own_folders(self):
        # Written by any writer (here straight into the user file): a home
        # there refuses the login, an alias there is left out of the session.
        s = self.site
        data = os.path.join(s.srv, "Data")
        rows = [
            ("the server's Data folder", data),
            ("a folder below it", os.path.join(data, "sub")),
            ("the settings folder", s.settings),
            ("a folder holding the server's", s.root),
        ]
        os.makedirs(os.path.join(data, "sub"), exist_ok=True)
        for n, (what, folder) in enumerate(rows):
            with self.subTest(what):
                s.add_users(record("own%d" % n, "pw", folder, rights=ALL),
                            record("ali%d" % n, "pw", s.home("ali%d" % n), rights=ALL,
                                   aliases="%s*own*0*rw-" % folder))
                ftp = connect(self.port)
                with self.assertRaises(ftplib.error_perm):
                    ftp.login("own%d" % n, "pw")
                ftp.close()
                ftp = connect(self.port)
                ftp.login("ali%d" % n, "pw")
                self.assertNotIn("own", ftp.nlst())
                self.assertFalse(reply_of(ftp.retrbinary, "RETR own/Users.dat", lambda b: None).startswith("226"))
                ftp.quit()
        self.others_still_served()

    def test_fifos_are_refused_never_waited_on(self):
        # FIFOs a local user planted: alone, inside a folder, and named like
        # a shortcut or an archive. Nobody ever opens their other end.
        home = self.home
        os.makedirs(os.path.join(home, "withfifo"), exist_ok=True)
        with open(os.path.join(home, "withfifo", "plain.txt"), "w") as f:
            f.write("plain")
        for name in ("fifo", "withfifo/fifo", "withfifo/x.lnk", "fifo.zip", "fifo.lnk"):
            os.mkfifo(os.path.join(home, name))
        os.makedirs(os.path.join(home, "fifodest"), exist_ok=True)
        rows = [
            ("SIZE fifo", "550 Command failed: File fifo does not exist."),
            ("SITE COPY fifo fifodest", "451 COPY failed with: Error Opening Source File fifo."),
            ("SITE COPY withfifo fifodest", "226 COPY succeeded"),
            ("SITE MULTICOPY fifo fifodest", "451 MULTICOPY failed with: "),
            ("SITE ZIP /x:f1.zip /f:fifo", "226 WARNING> NO files zipped."),
            ("SITE ZIP /x:f2.zip /f:withfifo", "226 ZIP succeeded, 1 files zipped."),
            ("SITE ZIP /x:fifo.zip /f:a.txt", "451 ZIP failed with: "),
            ("SITE UNZIP fifo.zip *.* fifodest", "451 UNZIP failed with: Archive not found."),
            ("SITE BUILDTREE withfifo/*.* fifo", "451 BuildTree failed with: "),
        ]
        ftp = self.login()
        for line, want in rows:
            with self.subTest(line=line):
                self.assertTrue(cmd(ftp, line).split("\n")[-1].startswith(want), line)
                self.others_still_served()
        with self.subTest(command="RETR"):
            self.assertFalse(reply_of(ftp.retrbinary, "RETR fifo", lambda b: None).startswith("226"))
        with self.subTest(command="LIST"):
            listing = []
            ftp.retrlines("LIST withfifo", listing.append)
            self.assertTrue(any(l.endswith("plain.txt") for l in listing), listing)
        self.assertEqual(sorted(os.listdir(os.path.join(home, "fifodest"))), ["withfifo"])
        self.assertEqual(os.listdir(os.path.join(home, "fifodest", "withfifo")), ["plain.txt"])
        ftp.quit()
        # Many sessions copying FIFOs at once hold no worker: another
        # account's login (its size scan) and upload go on.
        self.site.add_users(record("piper", "pw", home, rights=ALL, maxconn=30))
        sessions = []
        for _ in range(20):
            sessions.append(connect(self.port))
            sessions[-1].login("piper", "pw")
        replies = []
        threads = [threading.Thread(target=lambda f=f: replies.append(cmd(f, "SITE COPY fifo fifodest")))
                   for f in sessions]
        for t in threads:
            t.start()
        quo = connect(self.port)
        quo.login("quo", "pw")
        self.assertEqual(reply_of(quo.storbinary, "STOR small.bin", io.BytesIO(b"q" * 1000)), "226 File received ok")
        quo.quit()
        for t in threads:
            t.join(20)
        self.assertEqual(len(replies), 20)
        for f in sessions:
            f.close()
        for name in ("fifo", "withfifo", "fifo.zip", "fifo.lnk", "fifodest", "f2.zip"):
            path = os.path.join(home, name)
            shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)

    def test_control_characters_never_make_names_nor_reach_replies(self):
        raw = Raw(self.port)
        reply = raw.send(b"USER bad\rname")
        self.assertEqual(len(reply), 1)
        self.assertNotIn(b"\r", reply[0][:-2])
        raw.send(b"USER ann")
        self.assertEqual(raw.send(b"PASS pw1")[-1][:3], b"230")
        before = sorted(os.listdir(self.home))
        rows = [b"MKD a\rb", b"MKD c\x00d", b"STOR x\r-rw-r--r-- 1 ftp ftp 0 Jan 1 00:00 forged",
                b"APPE e\x1bf", b"SITE COPY a.txt g\rh", b"SITE ZIP /x:i\x07j.zip /f:a.txt",
                b"SITE BUILDTREE a.txt k\tl"]
        for line in rows:
            with self.subTest(line=line):
                reply = raw.send(line)
                self.assertEqual(reply[-1][:4], b"553 ")
                self.assertFalse(any(b"\r" in r[:-2] or b"\x00" in r for r in reply))
                self.others_still_served()
        self.assertEqual(raw.send(b"RNFR a.txt")[-1][:3], b"350")
        self.assertEqual(raw.send(b"RNTO m\x00n")[-1][:4], b"553 ")
        raw.send(b"QUIT")
        raw.close()
        self.assertEqual(sorted(os.listdir(self.home)), before)

        # Archive entries with such names are skipped and reported, printable.
        path = os.path.join(self.home, "evil.zip")
        with zipfile.ZipFile(path, "w") as z:
            z.writestr("fine.txt", "fine")
            z.writestr("x\r\n226 forged.txt", "evil")
            z.writestr("tab\tname.txt", "evil")
        os.makedirs(os.path.join(self.home, "out9"), exist_ok=True)
        ftp = self.login()
        text = cmd(ftp, "SITE UNZIP evil.zip *.* out9")
        self.assertEqual(text.split("\n"), ["226-Unzipped fine.txt",
                                             "226-Skipped x??226 forged.txt: control characters in the name",
                                             "226-Skipped tab?name.txt: control characters in the name",
                                             "226 UNZIP succeeded, 1 files un-zipped."])
        self.assertEqual(os.listdir(os.path.join(self.home, "out9")), ["fine.txt"])
        ftp.quit()
        os.remove(path)

    def test_names_with_c1_or_format_characters_are_never_made(self):
        # A C1 control or an invisible or direction-changing character makes
        # a name that reads as another one ("txt.exe" shown as "exe.txt"):
        # refused as control bytes are, in the first, middle and last place
        # of every argument that names something new.
        named = "553 File name not allowed: it holds control characters."
        chars = ["\u0080", "\u0085", "\u009f", "\u200b", "\u00ad", "\u200f", "\u2028", "\u2029",
                 "\u202a", "\u202e", "\u2066", "\u2069", "\ufeff"]
        commands = ["STOR %s", "APPE %s", "MKD %s", "RNTO %s", "SITE COPY a.txt %s", "SITE ZIP /x:%s /f:a.txt",
                    "SITE MULTIMOVE %s sub", "SITE BUILDTREE a.txt %s", "SITE UNZIP z.zip *.* %s"]
        os.makedirs(os.path.join(self.home, "sub"), exist_ok=True)
        ftp = ftplib.FTP(timeout=60, encoding="utf-8")
        ftp.connect("127.0.0.1", self.port)
        ftp.login("ann", "pw1")
        before = self.snapshot()
        for ch in chars:
            for name in (ch + "x.txt", "x" + ch + "y.txt", "xy.txt" + ch):
                for command in commands:
                    line = command % name
                    with self.subTest(line=line):
                        if command.startswith("RNTO"):
                            self.assertEqual(cmd(ftp, "RNFR a.txt")[:3], "350")
                        if command.startswith(("STOR", "APPE")):
                            reply = reply_of(ftp.storbinary, line, io.BytesIO(b"x"))
                        else:
                            reply = cmd(ftp, line)
                        self.assertEqual(reply, named)
                        self.assertEqual(self.snapshot(), before)
        # What is only close to them is a name like any other.
        # Joiners and variation selectors: scripts and emoji are written
        # with them.
        for name in ("caf\u00e9", "nb\u00a0sp", "dash\u2010", "per\u2030mille", "nnb\u202fsp",
                     "fa\u200cx", "heart\u2764\ufe0f", "pair\U0001f468\u200d\U0001f469"):
            with self.subTest(name=name):
                self.assertEqual(cmd(ftp, "MKD " + name)[:4], "257 ")
                self.assertEqual(cmd(ftp, "RMD " + name)[:4], "250 ")
        # Archive entries holding them are skipped and reported, printable.
        path = os.path.join(self.home, "fmt.zip")
        with zipfile.ZipFile(path, "w") as z:
            z.writestr("fine.txt", "fine")
            z.writestr("exe\u202etxt.scr", "evil")
            z.writestr("nel\u0085.txt", "evil")
            z.writestr("zw\u200bj.txt", "evil")
        self.addCleanup(os.remove, path)
        os.makedirs(os.path.join(self.home, "out14"))
        self.addCleanup(shutil.rmtree, os.path.join(self.home, "out14"))
        self.assertEqual(cmd(ftp, "SITE UNZIP fmt.zip *.* out14").split("\n"),
                         ["226-Unzipped fine.txt",
                          "226-Skipped exe\u202etxt.scr: control characters in the name",
                          "226-Skipped nel?.txt: control characters in the name",
                          "226-Skipped zw\u200bj.txt: control characters in the name",
                          "226 UNZIP succeeded, 1 files un-zipped."])
        self.assertEqual(os.listdir(os.path.join(self.home, "out14")), ["fine.txt"])
        ftp.quit()
        self.others_still_served()

    def test_names_on_disk_never_forge_listing_lines_nor_replies(self):
        # Names another program made: every control character, first,
        # middle and last, shows as '?' in each line of every listing.
        folder = os.path.join(self.home, "ctl")
        os.makedirs(folder)
        self.addCleanup(shutil.rmtree, folder)
        forged = b"-rw-r--r--   1 ftp ftp 0 Jan 1 00:00 evil"
        names = {  # on disk: as listed
            b"a\r\n" + forged: b"a??" + forged, b"\nfirst": b"?first", b"last\r": b"last?",
            b"tab\tx": b"tab?x", b"del\x7f": b"del?", b"nel\xc2\x85x": b"nel?x",
            b"ls\xe2\x80\xa8x": b"ls?x", b"caf\xc3\xa9\xff": b"caf\xc3\xa9\xff",
        }
        for name in names:
            os.close(os.open(os.path.join(folder.encode(), name), os.O_CREAT | os.O_WRONLY, 0o644))
        os.mkdir(os.path.join(folder.encode(), b'q"d'))
        ftp = ftplib.FTP(timeout=60, encoding="latin-1")
        ftp.connect("127.0.0.1", self.port)
        ftp.login("ann", "pw1")
        ftp.cwd("ctl")

        def listed(command):
            data = []
            ftp.retrbinary(command, data.append)
            return b"".join(data)

        shown = sorted(list(names.values()) + [b'q"d'])
        nlst = listed("NLST")
        self.assertEqual(sorted(nlst.split(b"\r\n")[:-1]), shown)
        lines = listed("LIST").split(b"\r\n")
        self.assertEqual(lines[-1], b"")
        self.assertEqual(sorted(line.split(None, 8)[8] for line in lines[:-1]), shown)
        # No MLSD here: refused, so it lists nothing.
        self.assertEqual(cmd(ftp, "MLSD")[:4], "500 ")
        for args in (["--list-only"], []):
            with self.subTest(curl=args):
                run = subprocess.run(["curl", "-sS", "--max-time", "60"] + args +
                                     ["ftp://ann:pw1@127.0.0.1:%d/ctl/" % self.port],
                                     capture_output=True, timeout=90)
                self.assertEqual(run.returncode, 0, run.stderr)
                out = run.stdout.split(b"\n")  # curl's ASCII mode ends lines with LF
                self.assertEqual(out[-1], b"")
                got = out[:-1] if args else [line.split(None, 8)[8] for line in out[:-1]]
                self.assertEqual(sorted(got), shown)
        # A '"' in the path of a 257 reply is doubled, as clients read it.
        ftp.cwd('q"d')
        self.assertEqual(ftp.pwd(), '/ctl/q"d/')
        ftp.cwd("..")
        # A reply line that names them (the zipped ones) holds no control
        # character either.
        text = cmd(ftp, "SITE ZIP /x:ctl.zip /f:nel*")
        self.assertEqual(text.split("\n"), ["226-Zipped nel?x", "226 ZIP succeeded, 1 files zipped."])
        ftp.quit()
        self.others_still_served()

    def test_names_are_raw_bytes_and_iac_only_where_telnet_says(self):
        ftp = ftplib.FTP(timeout=60, encoding="latin-1")
        ftp.connect("127.0.0.1", self.port)
        ftp.login("ann", "pw1")
        # A client that doubles 0xFF as Telnet asks gets the byte itself.
        ftp.storbinary("STOR \xff\xff\xfe.txt", io.BytesIO(b"ff"))
        # One that sends the byte undoubled (ftplib, curl) gets it too.
        ftp.storbinary("STOR \xff\xfe2.txt", io.BytesIO(b"f2"))
        with open(os.path.join(self.home.encode(), b"\xff\xfe2.txt"), "rb") as f:
            self.assertEqual(f.read(), b"f2")
        os.remove(os.path.join(self.home.encode(), b"\xff\xfe2.txt"))
        self.assertEqual(cmd(ftp, "MKD \xffA"), "257 '\xffA': directory created.")
        self.others_still_served()
        with open(os.path.join(self.home.encode(), b"caf\xfa.txt"), "wb") as f:
            f.write(b"fa")
        self.assertEqual(cmd(ftp, "SITE ZIP /x:raw.zip /f:*.txt"),
                         "226-Zipped a.txt\n226-Zipped caf\xfa.txt\n226-Zipped \xff\xfe.txt\n"
                         "226 ZIP succeeded, 3 files zipped.")
        with zipfile.ZipFile(os.path.join(self.home, "raw.zip")) as z:
            stored = sorted(i.filename.encode("cp437") if not i.flag_bits & 0x800 else i.filename.encode()
                            for i in z.infolist())
        self.assertEqual(stored, [b"a.txt", b"caf\xfa.txt", b"\xff\xfe.txt"])
        os.makedirs(os.path.join(self.home, "out13"))
        self.assertEqual(cmd(ftp, "SITE UNZIP raw.zip *.* out13").split("\n")[-1], "226 UNZIP succeeded, 3 files un-zipped.")
        self.assertEqual(sorted(os.listdir(os.path.join(self.home.encode(), b"out13"))),
                         [b"a.txt", b"caf\xfa.txt", b"\xff\xfe.txt"])
        ftp.quit()
        for name in (b"raw.zip", b"caf\xfa.txt", b"\xff\xfe.txt"):
            os.remove(os.path.join(self.home.encode(), name))

    @unittest.skipUnless(shutil.which("lftp"), "lftp not installed")
    def test_lftp_uploads_a_name_holding_0xff(self):
        # lftp doubles 0xFF on the control connection as Telnet asks.
        local = tempfile.mkdtemp()
        try:
            with open(os.path.join(local.encode(), b"\xff\xfe.txt"), "wb") as f:
                f.write(b"ff")
            script = "set ftp:passive-mode on; set net:max-retries 1; set ftp:charset iso-8859-1; " \
                     "set file:charset iso-8859-1; open -u ann,pw1 -p %d 127.0.0.1; lcd %s; put \xff\xfe.txt; bye" \
                     % (self.port, local)
            run = subprocess.run(["lftp", "-c", script.encode("latin-1")], capture_output=True, timeout=60)
            self.assertEqual(run.returncode, 0, run.stderr)
            stored = os.path.join(self.home.encode(), b"\xff\xfe.txt")
            with open(stored, "rb") as f:
                self.assertEqual(f.read(), b"ff")
            os.remove(stored)
        finally:
            shutil.rmtree(local)

    def test_good_login_as_another_account_does_not_lift_the_count(self):
        # Three wrong passwords for ann, then a good anonymous login, over
        # and over, from one address: the failures add up to a ban.
        source = "127.0.0.2"
        refused = None
        for round in range(4):
            for _ in range(3):
                try:
                    ftp = connect(self.port, source)
                    reply = reply_of(ftp.login, "ann", "wrong")
                    ftp.close()
                except (OSError, EOFError, ftplib.Error) as e:
                    reply = str(e)
                self.assertFalse(reply.startswith("230"))
            try:
                ftp = connect(self.port, source)
                ftp.login("anonymous", "guest@example.org")
                ftp.quit()
            except (OSError, EOFError, ftplib.Error) as e:
                refused = round
                break
            self.others_still_served()
        self.assertEqual(refused, 1, "the fourth failure from the address bans it")
        self.others_still_served()
        # Another address is not affected, and its own good login works.
        ftp = connect(self.port, "127.0.0.3")
        ftp.login("anonymous", "guest@example.org")
        ftp.quit()

    def test_parallel_sessions_share_one_quota(self):
        # Four sessions of a 1 MB account upload 600 KB each at once.
        class Slow(io.BytesIO):
            def read(self, n=-1):
                time.sleep(0.005)
                return super().read(min(n, 8192) if n and n > 0 else 8192)

        sessions = []
        for _ in range(4):
            ftp = connect(self.port)
            ftp.login("quo", "pw")
            sessions.append(ftp)
        replies = [None] * 4

        def upload(k):
            replies[k] = reply_of(sessions[k].storbinary, "STOR part%d.bin" % k, Slow(b"q" * 600 * 1024))

        threads = [threading.Thread(target=upload, args=(k,)) for k in range(4)]
        for t in threads:
            t.start()
        self.others_still_served()
        for t in threads:
            t.join(60)
        home = self.site.home("quo")
        used = sum(os.path.getsize(os.path.join(home, n)) for n in os.listdir(home))
        self.assertLessEqual(used, 1024 * 1024, replies)
        self.assertFalse(all(str(r).startswith("226") for r in replies), replies)
        for ftp in sessions:
            ftp.close()

    def test_multi_file_site_commands_leave_other_sessions_served(self):
        # A deep tree: its copy takes long enough to be seen running.
        path = os.path.join(self.home, "deep")
        os.mkdir(path)
        for level in range(300):
            path = os.path.join(path, "d")
            os.mkdir(path)
            with open(os.path.join(path, "f.txt"), "w") as f:
                f.write("x" * 64)
        os.makedirs(os.path.join(self.home, "copies"))
        ftp = self.login()
        ftp.sock.settimeout(120)
        replies = {}
        def run(line):
            replies[line] = cmd(ftp, line)

        def tree(root):
            return sorted((os.path.relpath(r, root), sorted(d), sorted(f)) for r, d, f in os.walk(root))

        source = tree(os.path.join(self.home, "deep"))
        copy = os.path.join(self.home, "copies", "deep")
        # line, final reply, whether copies/deep then holds the whole tree
        deepest = os.path.relpath(path, os.path.join(self.home, "deep"))
        # line, final reply, whether copies/deep then holds the whole tree,
        # and the tree whose deepest folder the command opens
        for line, want, copied, walked in (
                ("SITE MULTICOPY deep copies", "226 Multi operation succeeded.", True, "deep"),
                ("SITE DELTREE copies/deep", "226 Deltree succeeded.", False, "copies/deep"),
                ("SITE COPY deep copies", "226 COPY succeeded", True, "deep"),
                ("SITE BUILDTREE deep list.txt", "226 BuildTree succeeded", True, "deep")):
            with self.subTest(line=line):
                # The command is held where it opens the deepest folder (as
                # root): the watcher is answered while it waits there.
                hold = OpenHold(os.path.join(self.home, walked, deepest)) if os.geteuid() == 0 else None
                worker = threading.Thread(target=run, args=(line,))
                worker.start()
                try:
                    if hold:
                        self.assertTrue(hold.wait_open(), "the command never reached the deepest folder")
                    self.others_still_served()
                    if hold:
                        self.assertTrue(worker.is_alive(), replies.get(line))
                finally:
                    if hold:
                        hold.release()
                    worker.join(120)
                self.assertEqual(replies[line].split("\n")[-1], want)
                if copied:
                    self.assertEqual(tree(copy), source)
                else:
                    self.assertFalse(os.path.exists(copy))
        with open(os.path.join(self.home, "list.txt")) as f:
            self.assertEqual(len(f.read().splitlines()), 300)
        ftp.quit()
        for name in ("deep", "copies", "list.txt"):
            target = os.path.join(self.home, name)
            shutil.rmtree(target) if os.path.isdir(target) else os.remove(target)


if __name__ == "__main__":
    unittest.main()

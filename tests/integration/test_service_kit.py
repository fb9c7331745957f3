"""PellomKit and PellomService against the real server: server control from
the console, an account added by the console used by a real FTP client, the
service under a stand-in service manager (signals), escalation of a server
that won't stop, the install, the unit file and the service user."""

import ftplib
import io
import os
import pwd
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unittest

from pellom_server import BIN, SECOND_USER, Site, ask, free_port, second_user, server_socket, user_line, wait_until

KIT = os.path.join(BIN, "PellomKit")
SERVICE = os.path.join(BIN, "PellomService")


def alive(pid):
    """A process that runs (not ended, not a zombie)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def install_kit(folder):
    """A copy of the console in folder (it edits Data/Users.dat of the
    server folder that ServerLocation names, wherever it lies)."""
    for name in ("PellomKit", "PellomDefaults.ini"):
        shutil.copy2(os.path.join(BIN, name), os.path.join(folder, name))
    return os.path.join(folder, "PellomKit")


class KitAgainstServer(unittest.TestCase):
    def setUp(self):
        self.site = Site({1: {}}, prefix="pellom-kit-")
        self.addCleanup(self.site.close)
        self.site.env["XDG_RUNTIME_DIR"] = self.site.root
        self.kit = install_kit(self.site.srv)

    def run_kit(self, *args):
        p = subprocess.run([self.kit] + list(args), env=self.site.env, cwd=self.site.root,
                           capture_output=True, text=True, timeout=120)
        return p.returncode, p.stdout

    def test_server_control(self):
        proc = self.site.start()
        self.assertTrue(self.site.active(1))
        cases = [  # (args, exit code, check afterwards)
            (["/StopServer", "/p:1"], 0, lambda: not self.site.active(1)),
            (["-startserver", "-p:1"], 0, lambda: self.site.active(1)),
            (["/CloseServer"], 0, lambda: proc.poll() is not None),
        ]
        for args, code, check in cases:
            with self.subTest(args=args):
                rc, out = self.run_kit(*args)
                self.assertEqual(rc, code, out)
                self.assertIn("Result:               [Success]", out)
                self.assertTrue(wait_until(check), out)
        # Nothing listens any more.
        rc, out = self.run_kit("/StopServer", "/p:1")
        self.assertEqual(rc, 1, out)
        self.assertIn("Error:                [No server answered on the message port.]", out)
        self.assertTrue(out.rstrip().endswith("Result:               [Error]"))

    def test_a_socket_of_another_user_is_never_told_a_command(self):
        # A program that answers "-OK" to anything, listening where a root
        # console might look. It writes each line it got to its log.
        fake = textwrap.dedent("""
            import os, socket, sys
            path, listener, log = sys.argv[1], int(sys.argv[2]), sys.argv[3]
            s = socket.socket(socket.AF_UNIX)
            s.bind(path)
            os.chmod(path, 0o666)
            if listener != os.geteuid():
                os.setgid(listener)
                os.setuid(listener)   # bound by root, listened to by that user
            s.listen(8)
            print("ready", flush=True)
            while True:
                c, _ = s.accept()
                c.settimeout(60)
                line = c.makefile("rb").readline().strip()
                with open(log, "ab") as f:
                    f.write(line + b"\\n")
                if line:
                    c.sendall(b"-OK\\r\\n")
                c.close()
            """)
        mallory = pwd.getpwnam("mallory").pw_uid
        if os.geteuid() != 0:
            self.skipTest("needs root to run a console beside another user's program")
        name = "msg-%d.sock" % self.site.msg_port

        def runtime(owner):
            folder = tempfile.mkdtemp(prefix="pellom-run-")
            self.addCleanup(shutil.rmtree, folder, True)
            os.makedirs(os.path.join(folder, "pellom"), 0o700)
            for f in (folder, os.path.join(folder, "pellom")):
                os.chown(f, owner, owner)
                os.chmod(f, 0o700)
            return folder

        # runtime folder owner, who starts the program, who listens, exit code
        rows = [("root's folder, root's program", 0, 0, 0, 0),
                ("mallory's folder, her program", mallory, mallory, mallory, 1),
                ("root's folder, a program listening as mallory", 0, 0, mallory, 1)]
        for what, owner, starter, listener, code in rows:
            with self.subTest(what):
                folder = runtime(owner)
                # Where the program can write whoever it runs as.
                fd, log = tempfile.mkstemp(prefix="pellom-got-")
                os.close(fd)
                self.addCleanup(os.remove, log)
                os.chown(log, listener, listener)
                prog = subprocess.Popen(["/usr/bin/python3", "-c", fake, os.path.join(folder, "pellom", name),
                                         str(listener), log], stdout=subprocess.PIPE, text=True,
                                        preexec_fn=(lambda u=starter: (os.setgid(u), os.setuid(u))) if starter else None)
                self.addCleanup(prog.wait, 10)
                self.addCleanup(prog.kill)
                self.addCleanup(prog.stdout.close)
                self.assertEqual(prog.stdout.readline().strip(), "ready")
                env = dict(self.site.env, XDG_RUNTIME_DIR=folder)
                p = subprocess.run([self.kit, "/StopServer", "/p:1"], env=env, cwd=self.site.root,
                                   capture_output=True, text=True, timeout=120)
                self.assertEqual(p.returncode, code, p.stdout + p.stderr)
                with open(log) as f:
                    got = [line for line in f.read().splitlines() if line]
                if code == 0:
                    self.assertIn("Result:               [Success]", p.stdout)
                    self.assertEqual(len(got), 1)
                else:
                    # Never sent, never reported done.
                    self.assertEqual(got, [])
                    self.assertIn("Result:               [Error]", p.stdout)
                    self.assertNotIn("[Success]", p.stdout)
                if starter == 0 and listener == mallory:
                    self.assertIn("is held by user %d" % mallory, p.stderr)

    def test_the_mailslot_message(self):
        # A reader that holds the box first gets what the console writes.
        path = os.path.join(self.site.root, "PlmSrvc")
        box = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        box.bind(path)
        self.addCleanup(box.close)
        box.settimeout(60)
        rc, out = self.run_kit("/StartServer", "/p:2")
        self.assertEqual(rc, 1, out)  # no server runs
        lines = box.recv(65536).decode().split("\r\n")
        self.assertEqual(lines[0], "Message")
        self.assertEqual(lines[1], pwd.getpwuid(os.geteuid()).pw_name)
        self.assertEqual(lines[2], socket.gethostname())
        self.assertRegex(lines[3], r"^2;startit;\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")
        self.assertEqual(lines[4:], [""])

    def test_an_added_account_logs_in(self):
        # With a home folder, and without one (the login in the users' folder,
        # as the web administration makes it).
        cases = [("ann", "HomeDir=%s\n" % self.site.home("ann"), self.site.home("ann")),
                 ("dan", "", os.path.join(self.site.users, "dan"))]
        self.site.start()
        for login, home_key, home in cases:
            with self.subTest(login):
                ini = os.path.join(self.site.root, login + ".ini")
                with open(ini, "w") as f:
                    f.write("[UserData]\nUser=%s\nPassword=open sesame\nActiveProfiles=1\n%sCanRead=1\nCanWrite=1\n"
                            % (login, home_key))
                # A bare name is the file of the current folder.
                rc, out = self.run_kit("/AddUser", "/f:%s.ini" % login)
                self.assertEqual(rc, 0, out)
                ftp = ftplib.FTP()
                ftp.connect("127.0.0.1", self.site.ports[1], timeout=60)
                ftp.login(login, "open sesame")
                ftp.storbinary("STOR hello.txt", io.BytesIO(b"hi"))
                ftp.quit()
                with open(os.path.join(home, "hello.txt"), "rb") as f:
                    self.assertEqual(f.read(), b"hi")
        # The list names them.
        rc, out = self.run_kit("/ListUsers", "/f:list.txt")
        self.assertEqual(rc, 0, out)
        with open(os.path.join(self.site.root, "list.txt")) as f:
            self.assertEqual(f.read(), "ann\ndan\n")


class KitExchangeValues(unittest.TestCase):
    """Exchange files as an editor leaves them on disk: the console takes a
    login and a number as written, by the rule of every other writer."""

    def setUp(self):
        self.site = Site({1: {}}, prefix="pellom-kitvalues-")
        self.addCleanup(self.site.close)
        self.kit = install_kit(self.site.srv)
        self.users = os.path.join(self.site.srv, "Data", "Users.dat")
        open(self.users, "wb").close()

    def test_values_as_written(self):
        rows = [
            # User line, more lines, line end, refusal in the error line (None: added)
            (b"User=q1", b"Quota=05", b"\n", "Quota"),
            (b"User=q2", b"Quota= 5", b"\n", "Quota"),
            (b"User=q3", b"Quota=5\t", b"\n", "Quota"),
            (b"User=q4", b"Quota=5\r", b"\n", "Quota"),
            (b"User=t1\t", b"", b"\n", "User"),
            (b"User=t2\r", b"", b"\n", "User"),
            (b"User=t3\r", b"", b"\r\n", "User"),
            (b"User= t4", b"", b"\n", "Login may not begin or end with a blank"),
            (b"User=t5 ", b"", b"\n", "Login may not begin or end with a blank"),
            (b"User=ok1", b"Quota=5", b"\n", None),
            (b"User=ok2", b"Quota=0", b"\r\n", None),
        ]
        for user, more, eol, refusal in rows:
            with self.subTest(user=user, more=more, eol=eol):
                with open(self.users, "rb") as f:
                    before = f.read()
                ini = os.path.join(self.site.root, "u.ini")
                with open(ini, "wb") as f:
                    f.write(eol.join([b"[UserData]", user, b"Password=pw1", b"ActiveProfiles=1", more, b""]))
                p = subprocess.run([self.kit, "/AddUser", "/f:" + ini], env=self.site.env, cwd=self.site.root,
                                   capture_output=True, text=True, timeout=120)
                if refusal:
                    self.assertEqual(p.returncode, 1, p.stdout)
                    error = [l for l in p.stdout.splitlines() if "Error:" in l]
                    self.assertTrue(error and refusal in error[0], p.stdout)
                    with open(self.users, "rb") as f:
                        self.assertEqual(f.read(), before)
                else:
                    self.assertEqual(p.returncode, 0, p.stdout)
        listing = subprocess.run([self.kit, "/ListUsers", "/f:list.txt"], env=self.site.env, cwd=self.site.root,
                                 capture_output=True, text=True, timeout=120)
        self.assertEqual(listing.returncode, 0, listing.stdout)
        with open(os.path.join(self.site.root, "list.txt")) as f:
            self.assertEqual(f.read(), "ok1\nok2\n")


class KitDataRoot(unittest.TestCase):
    """The console's data root is the server folder, not its own."""

    def setUp(self):
        self.site = Site({1: {}}, prefix="pellom-kitroot-")
        self.addCleanup(self.site.close)
        self.site.env["XDG_RUNTIME_DIR"] = self.site.root
        self.elsewhere = os.path.join(self.site.root, "elsewhere")
        os.makedirs(self.elsewhere)
        self.kit = install_kit(self.elsewhere)
        self.profiles = os.path.join(self.site.settings, "PellomProfiles.dat")

    def run_kit(self, *args):
        p = subprocess.run([self.kit] + list(args), env=self.site.env, cwd=self.site.root,
                           capture_output=True, text=True, timeout=120)
        return p.returncode, p.stdout + p.stderr

    def test_server_folder_users_and_a_missing_folder(self):
        users = os.path.join(self.site.srv, "Data", "Users.dat")
        with open(users, "w") as f:
            f.write(user_line("ann", "pw", self.site.home("ann")) + "\r\n")
        rc, out = self.run_kit("/ListUsers", "/f:list.txt")
        self.assertEqual(rc, 0, out)
        with open(os.path.join(self.site.root, "list.txt")) as f:
            self.assertEqual(f.read(), "ann\n")
        self.assertFalse(os.path.exists(os.path.join(self.elsewhere, "Data")))

        # A server folder that isn't there is named, and nothing is created.
        with open(self.profiles) as f:
            text = f.read()
        missing = os.path.join(self.site.root, "gone")
        with open(self.profiles, "w") as f:
            f.write(text.replace("ServerLocation=" + self.site.srv, "ServerLocation=" + missing))
        rc, out = self.run_kit("/ListUsers", "/f:list2.txt")
        self.assertEqual(rc, 1, out)
        self.assertIn("The server folder %s can't be found" % missing, out)
        self.assertFalse(os.path.exists(missing))


    @unittest.skipUnless(os.geteuid() == 0, "giving settings to another user needs root")
    def test_settings_another_user_can_change_are_refused(self):
        """A root console or service pointed at settings another user can
        change (a rule planted in a sticky Data/, her Users.dat, a profiles
        file anyone may write) refuses with one line naming the place, and
        reads and writes nothing there."""
        uid, gid = second_user()
        data = os.path.join(self.site.srv, "Data")
        users = os.path.join(data, "Users.dat")
        rules = os.path.join(data, "Events_lst_1.dat")
        with open(users, "w") as f:
            f.write(user_line("ann", "pw", self.site.home("ann")) + "\r\n")
        with open(os.path.join(self.site.root, "bob.ini"), "w") as f:
            f.write("[UserData]\nUser=bob\nPassword=pw\nActiveProfiles=1\n")
        for folder in (self.site.root, self.site.srv, data, self.site.settings):
            os.chmod(folder, 0o755)

        def plant_rule():
            os.chmod(data, 0o1777)
            subprocess.run(["/usr/bin/python3", "-c", "import sys; open(sys.argv[1], 'w').write('x\\r\\n')", rules],
                           user=SECOND_USER, group=SECOND_USER, cwd="/", check=True, timeout=60)

        def undo_rule():
            os.remove(rules)
            os.chmod(data, 0o755)

        sticky = "can be written by other users (mode 1777: the sticky bit still lets them add files)"
        mine = "belongs to user %s (%d)" % (SECOND_USER, uid)
        # what, how it is made, how it is undone, the line's start
        rows = [
            ("a rule planted in a sticky Data/", plant_rule, undo_rule, "folder %s refused: %s %s" % (data, data, sticky)),
            ("Users.dat owned by mallory", lambda: os.chown(users, uid, gid), lambda: os.chown(users, 0, 0),
             "file %s refused: %s %s" % (users, users, mine)),
            ("the profiles writable by all", lambda: os.chmod(self.profiles, 0o666),
             lambda: os.chmod(self.profiles, 0o644),
             "file %s refused: %s can be written by other users (mode 0666)" % (self.profiles, self.profiles)),
            ("the settings folder sticky", lambda: os.chmod(self.site.settings, 0o1777),
             lambda: os.chmod(self.site.settings, 0o755),
             "folder %s refused: %s %s" % (self.site.settings, self.site.settings, sticky)),
            ("the server folder owned by mallory", lambda: os.chown(self.site.srv, uid, gid),
             lambda: os.chown(self.site.srv, 0, 0), "folder %s refused: %s %s" % (self.site.srv, self.site.srv, mine)),
        ]

        def snapshot():
            seen = {}
            for folder in (data, self.site.settings, self.site.srv):
                for name in sorted(os.listdir(folder)):
                    path = os.path.join(folder, name)
                    st = os.lstat(path)
                    text = None
                    if stat.S_ISREG(st.st_mode):
                        with open(path, "rb") as f:
                            text = f.read()
                    seen[path] = (st.st_ino, st.st_mode, st.st_uid, st.st_mtime_ns, text)
            return seen

        programs = [("PellomKit", [self.kit, "/AddUser", "/f:bob.ini"]), ("PellomService", [SERVICE])]
        for what, make, undo, line in rows:
            make()
            try:
                for name, command in programs:
                    with self.subTest(what, program=name):
                        before = snapshot()
                        p = subprocess.run(command, env=self.site.env, cwd=self.site.root,
                                           capture_output=True, text=True, timeout=120)
                        self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
                        lines = [l for l in (p.stdout + p.stderr).splitlines() if " refused: " in l]
                        self.assertEqual(len(lines), 1, p.stdout + p.stderr)
                        self.assertTrue(lines[0].startswith("%s: %s" % (name, line)), lines[0])
                        self.assertEqual(snapshot(), before)
            finally:
                undo()
        # Mended, the same request goes through.
        rc, out = self.run_kit("/AddUser", "/f:bob.ini")
        self.assertEqual(rc, 0, out)
        with open(users) as f:
            self.assertEqual(len(f.read().splitlines()), 2)

    @unittest.skipUnless(os.geteuid() == 0, "another user's lock needs root to switch users")
    def test_a_lock_another_program_holds_ends_the_wait(self):
        """The console waits a bounded time for a file another program of
        its user keeps locked, then ends with the reason; nothing is written
        meanwhile. A lock file another user could open is no lock of ours:
        it is replaced, and her hold on it keeps nobody waiting."""
        second_user()
        users = os.path.join(self.site.srv, "Data", "Users.dat")
        with open(users, "w") as f:
            f.write(user_line("ann", "pw", self.site.home("ann")) + "\r\n")
        with open(os.path.join(self.site.root, "bob.ini"), "w") as f:
            f.write("[UserData]\nUser=bob\nPassword=pw\nActiveProfiles=1\n")
        for folder in (self.site.root, self.site.srv, os.path.dirname(users)):
            os.chmod(folder, 0o755)
        ann = os.path.join(self.site.root, "ann.ini")
        rows = [  # (the file whose lock is held, the request, who holds it, the lock's mode, waited)
            (ann, ["/GetUser", "/u:ann", "/f:ann.ini"], "root", 0o600, True),
            (users, ["/AddUser", "/f:bob.ini"], "root", 0o600, True),
            (users, ["/AddUser", "/f:bob.ini"], SECOND_USER, 0o644, False),
        ]
        for locked, args, holder, mode, waited in rows:
            with self.subTest(args[0], holder=holder):
                lock = locked + ".lock"
                if os.path.exists(lock):
                    os.remove(lock)
                open(lock, "a").close()
                os.chmod(lock, mode)
                h = subprocess.Popen(["/usr/bin/python3", "-c", HOLD_LOCK, lock], user=holder, group=holder,
                                     stdout=subprocess.PIPE, text=True, cwd="/")
                try:
                    self.assertEqual(h.stdout.readline().strip(), "locked")
                    start = time.monotonic()
                    rc, out = self.run_kit(*args)   # run_kit's time-out is the hang deadline
                    if waited:
                        self.assertGreaterEqual(time.monotonic() - start, 10)   # it does not give up early
                        self.assertEqual(rc, 1, out)
                        # The lock file as the request names it (a bare name: the current folder's).
                        self.assertRegex(out, r"another program holds the lock file (\S*/)?%s; gave up after 10 s"
                                         % re.escape(os.path.basename(lock)))
                        with open(users) as f:
                            self.assertEqual(len(f.read().splitlines()), 1)
                    else:
                        self.assertEqual(rc, 0, out)
                        st = os.lstat(lock)
                        self.assertEqual((st.st_uid, st.st_mode & 0o777, st.st_nlink), (0, 0o600, 1))
                    self.assertIsNone(h.poll())
                finally:
                    h.kill()
                    h.wait()
                    h.stdout.close()
        self.assertFalse(os.path.exists(ann))
        with open(users) as f:
            self.assertEqual(len(f.read().splitlines()), 2)   # bob, once no program of ours held the lock


HOLD_LOCK = """
import fcntl, sys, time
f = open(sys.argv[1], "rb")
fcntl.flock(f, fcntl.LOCK_EX)
print("locked", flush=True)
time.sleep(120)
"""


FAKE_SERVER = """#!%s
# Answers every request line with "-OK" and will not stop.
import os, signal, socket, sys
signal.signal(signal.SIGTERM, signal.SIG_IGN)
path = %r
os.makedirs(os.path.dirname(path), mode=0o755, exist_ok=True)
if os.path.exists(path):
    os.unlink(path)
s = socket.socket(socket.AF_UNIX)
s.bind(path)
s.listen(8)
while True:
    c, _ = s.accept()
    c.recv(4096)
    c.sendall(b"-OK\\r\\n")
    c.close()
"""


RESTARTING_SERVER = """#!%s
# Records its arguments; the first launches end with the exit codes listed
# (once the service has seen it answer), the last one stays until closed.
import os, socket, sys, threading
record, path = %r, %r
codes = [76, 76, 75]
with open(record, "a") as f:
    f.write(" ".join(sys.argv[1:]) + "\\n")
with open(record) as f:
    launch = len(f.read().splitlines())
os.makedirs(os.path.dirname(path), mode=0o755, exist_ok=True)
if os.path.exists(path):
    os.unlink(path)
s = socket.socket(socket.AF_UNIX)
s.bind(path)
s.listen(8)
while True:
    c, _ = s.accept()
    line = c.recv(4096)
    c.sendall(b"-OK\\r\\n")
    c.close()
    if b"closeserver" in line:
        os._exit(0)
    if launch <= len(codes):
        threading.Timer(0.5, os._exit, (codes[launch - 1],)).start()
"""


class ServiceUnderAManager(unittest.TestCase):
    """The test is the service manager: it starts PellomService, waits for
    "started", and stops it with SIGTERM as systemd does."""

    def setUp(self):
        # A blank in the path: the program is started without a shell.
        self.site = Site({1: {}}, prefix="pellom svc-")
        self.addCleanup(self.site.close)
        self.program = os.path.join(self.site.srv, "LvFTPSrv")
        os.symlink(os.path.join(BIN, "LvFTPSrv"), self.program)
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait(60)
            p.log.close()

    def set_location(self, path):
        profiles = os.path.join(self.site.settings, "PellomProfiles.dat")
        with open(profiles) as f:
            text = f.read()
        lines = [l for l in text.splitlines() if not l.startswith("ServerLocation=")]
        lines.insert(1, "ServerLocation=" + path)
        with open(profiles, "w") as f:
            f.write("\r\n".join(lines) + "\r\n")

    def start_service(self, **env):
        log = open(os.path.join(self.site.root, "service-%d.log" % len(self.procs)), "w+")
        p = subprocess.Popen([SERVICE], env=dict(self.site.env, **env), stdout=log, stderr=subprocess.STDOUT,
                             cwd=self.site.root)
        p.log = log
        self.procs.append(p)
        return p

    @staticmethod
    def log_of(p):
        p.log.flush()
        with open(p.log.name) as f:
            return f.read()

    def server_pid(self, p):
        wait_until(lambda: "launched (pid" in self.log_of(p))
        text = self.log_of(p)
        return int(text.split("launched (pid ")[1].split(")")[0])

    def test_start_stop_pause_continue(self):
        # Started from a desktop session, the server still has no window.
        svc = self.start_service(DISPLAY=":97", WAYLAND_DISPLAY="wayland-97")
        self.assertTrue(wait_until(lambda: "started" in self.log_of(svc), 60), self.log_of(svc))
        pid = self.server_pid(svc)
        self.assertTrue(self.site.active(1))
        with open("/proc/%d/environ" % pid, "rb") as f:
            environ = f.read().split(b"\0")
        self.assertIn(b"PELLOM_SERVICE=1", environ)
        self.assertIn(b"QT_QPA_PLATFORM=offscreen", environ)
        self.assertFalse([v for v in environ if v.startswith((b"DISPLAY=", b"WAYLAND_DISPLAY="))])

        # Pause stops the server and keeps the service; continue starts it again.
        svc.send_signal(signal.SIGUSR1)
        self.assertTrue(wait_until(lambda: "paused" in self.log_of(svc)), self.log_of(svc))
        self.assertFalse(alive(pid))
        self.assertIsNone(ask(self.site.msg_port, "8001|1|AreYouThere?", timeout=1))
        self.assertIsNone(svc.poll())
        svc.send_signal(signal.SIGUSR2)
        self.assertTrue(wait_until(lambda: self.log_of(svc).count("started") == 2, 60), self.log_of(svc))
        self.assertTrue(self.site.active(1))

        svc.send_signal(signal.SIGTERM)
        self.assertEqual(svc.wait(60), 0, self.log_of(svc))
        self.assertIn("the server has ended (exit code 0)", self.log_of(svc))
        self.assertIsNone(ask(self.site.msg_port, "8001|1|AreYouThere?", timeout=1))

    def test_restarts_asked_by_the_server(self):
        # The administrator's restart: a new server under the same service.
        svc = self.start_service()
        self.assertTrue(wait_until(lambda: "started" in self.log_of(svc), 60), self.log_of(svc))
        pid = self.server_pid(svc)
        self.assertEqual(self.site.ask("9998|1|restart"), "-OK")
        self.assertTrue(wait_until(lambda: self.log_of(svc).count("launched (pid") == 2, 60), self.log_of(svc))
        self.assertIn("the server asked to be restarted", self.log_of(svc))
        self.assertTrue(wait_until(lambda: not alive(pid)))
        self.assertTrue(wait_until(lambda: self.site.active(1), 60), self.log_of(svc))
        new_pid = int(self.log_of(svc).split("launched (pid ")[2].split(")")[0])
        self.assertNotEqual(new_pid, pid)
        self.assertIsNone(svc.poll())
        svc.send_signal(signal.SIGTERM)
        self.assertEqual(svc.wait(60), 0, self.log_of(svc))
        self.assertFalse(alive(new_pid))

    def test_restarts_after_failures_are_counted(self):
        # Restarts after a failing listener carry their count into the next
        # launch, so that the server waits longer; the administrator's
        # restart starts the count over.
        record = os.path.join(self.site.root, "launches.txt")
        fake = os.path.join(self.site.srv, "restarting server")
        with open(fake, "w") as f:
            f.write(RESTARTING_SERVER % (sys.executable, record, server_socket(self.site.msg_port, self.site.settings)))
        os.chmod(fake, 0o755)
        self.set_location(fake)
        svc = self.start_service()
        self.assertTrue(wait_until(lambda: self.log_of(svc).count("started:") == 4, 90), self.log_of(svc))
        with open(record) as f:
            self.assertEqual(f.read().splitlines(), ["", "/restarts=1", "/restarts=2", ""])
        log = self.log_of(svc)
        self.assertIn("restarted after a failure (2 in a row)", log)
        self.assertIn("the server asked to be restarted\n", log)
        self.assertIsNone(svc.poll())
        self.assertEqual(self.site.ask("9998|1|closeserver"), "-OK")
        self.assertEqual(svc.wait(60), 0, self.log_of(svc))

    def test_a_server_that_will_not_stop_is_killed(self):
        fake = os.path.join(self.site.srv, "fake server")
        with open(fake, "w") as f:
            f.write(FAKE_SERVER % (sys.executable, server_socket(self.site.msg_port, self.site.settings)))
        os.chmod(fake, 0o755)
        self.set_location(fake)
        svc = self.start_service(PELLOM_SERVICE_STOP_WAIT_MS="1000", PELLOM_SERVICE_TERM_WAIT_MS="1000")
        self.assertTrue(wait_until(lambda: "started" in self.log_of(svc)), self.log_of(svc))
        pid = self.server_pid(svc)
        svc.send_signal(signal.SIGTERM)
        self.assertEqual(svc.wait(60), 1, self.log_of(svc))
        log = self.log_of(svc)
        self.assertIn("sending SIGTERM", log)
        self.assertIn("sending SIGKILL", log)
        self.assertIn("the stop failed", log)
        self.assertFalse(alive(pid))

    def test_programs_that_are_refused_or_fail(self):
        not_exec = os.path.join(self.site.srv, "plain")
        with open(not_exec, "w") as f:
            f.write("#!/bin/sh\n")
        cases = [  # (ServerLocation, text in the log)
            ("", "ServerLocation is not set"),
            ("relative/LvFTPSrv", "is not an absolute path"),
            (os.path.join(self.site.srv, "missing"), "does not exist"),
            (self.site.srv, "is not a regular file"),
            (not_exec, "is not executable"),
            # Ends at once without answering.
            (shutil.which("false"), "the start failed"),
        ]
        if os.geteuid() == 0:
            other = os.path.join(self.site.srv, "other")
            shutil.copy2(shutil.which("true"), other)
            os.chown(other, 4242, 4242)
            cases.append((other, "not by root or the service user"))
        for location, text in cases:
            with self.subTest(location=location):
                self.set_location(location)
                svc = self.start_service()
                self.assertEqual(svc.wait(60), 1)
                self.assertIn(text, self.log_of(svc))

    def test_stop_while_the_server_is_gone(self):
        svc = self.start_service()
        self.assertTrue(wait_until(lambda: "started" in self.log_of(svc), 60), self.log_of(svc))
        # The server closed by the administration: the service ends with it.
        self.assertEqual(self.site.ask("9998|1|closeserver"), "-OK")
        self.assertEqual(svc.wait(60), 0, self.log_of(svc))
        self.assertIn("ended on its own", self.log_of(svc))


BUILD = os.path.dirname(os.path.abspath(BIN)) if BIN else ""


class InstallAndUnit(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="pellom-install-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.prefix = os.path.join(self.root, "opt")
        subprocess.run(["cmake", "--install", BUILD, "--prefix", self.prefix], check=True,
                       capture_output=True, timeout=300)
        self.unit = os.path.join(self.prefix, "lib", "systemd", "system", "pellom.service")

    def test_unit_file(self):
        with open(self.unit) as f:
            text = f.read()
        for line in ("Description=Pellom - FTP Service", "Type=simple", "User=pellom",
                     "ExecStart=%s/bin/PellomService" % self.prefix,
                     "AmbientCapabilities=CAP_NET_BIND_SERVICE", "CapabilityBoundingSet=CAP_NET_BIND_SERVICE",
                     # A crashed server is started again; many sessions need many descriptors.
                     "Restart=on-failure", "LimitNOFILE=65536",
                     # The folder of the message socket, the service user's.
                     "RuntimeDirectory=pellom", "RuntimeDirectoryMode=0755"):
            self.assertIn(line + "\n", text)
        if not shutil.which("systemd-analyze"):
            self.skipTest("systemd-analyze is not installed")
        p = subprocess.run(["systemd-analyze", "verify", self.unit], capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertEqual(p.stderr.strip(), "")

    def test_service_user_runs_the_installed_server(self):
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            self.skipTest("needs root and setpriv")
        user = "nobody"
        os.chmod(self.root, 0o755)
        units = os.path.join(self.root, "units")
        script = os.path.join(self.prefix, "share", "pellom", "install-service.sh")
        msg_port, ftp_port = free_port(), free_port()
        settings = os.path.join(self.prefix, "settings")
        os.makedirs(settings)
        bin_dir = os.path.join(self.prefix, "bin")
        with open(os.path.join(settings, "PellomProfiles.dat"), "w") as f:
            f.write("[GeneralRegistry]\r\nServerLocation=%s/LvFTPSrv\r\n[Global]\r\n4.8.0.0-USR=1\r\n"
                    "[FTP_1]\r\nPort=%d\r\nAddr=127.0.0.1\r\nAdminAddr=127.0.0.1\r\nAdminPort=%d\r\n"
                    "AllowedIps=*.*.*.*\r\nAllowPASV=1\r\n" % (bin_dir, ftp_port, free_port()))
        # The message port is moved by the environment alone: the server's
        # settings file stays as installed, root's and read-only.
        ini = os.path.join(bin_dir, "LvFTPSrv.ini")
        with open(ini, "rb") as f:
            installed_ini = f.read()
        subprocess.run([script, "--user", user, "--unit-dir", units, "--no-enable"], check=True,
                       capture_output=True, timeout=60)
        with open(os.path.join(units, "pellom.service")) as f:
            self.assertIn("User=%s\n" % user, f.read())
        for name in ("LvFTPSrv", "PellomService", "PellomKit", "PellomDefaults.ini", "LvFTPSrv.ini"):
            st = os.stat(os.path.join(bin_dir, name))
            self.assertEqual(st.st_uid, 0, name)
            self.assertFalse(st.st_mode & (stat.S_IWGRP | stat.S_IWOTH), name)
        # The install strips the programs.
        for name in ("LvFTPSrv", "PellomService", "PellomKit"):
            sections = subprocess.run(["readelf", "-S", "-W", os.path.join(bin_dir, name)], capture_output=True,
                                      text=True, check=True).stdout
            self.assertNotIn(".symtab", sections, name)
        st = os.stat(bin_dir)
        self.assertEqual(st.st_uid, 0)
        self.assertFalse(st.st_mode & (stat.S_IWGRP | stat.S_IWOTH))
        uid = pwd.getpwnam(user).pw_uid
        for sub in ("Data", "Log", "Temp", "ftproot"):
            self.assertEqual(os.stat(os.path.join(bin_dir, sub)).st_uid, uid, sub)

        env = dict(os.environ, PELLOM_WINDIR=settings, PELLOM_MESSAGE_PORT=str(msg_port),
                   XDG_RUNTIME_DIR=settings, QT_QPA_PLATFORM="offscreen")
        env.pop("DISPLAY", None)
        home = os.path.join(bin_dir, "ftproot", "users", "ann")
        exchange = os.path.join(self.root, "ann.ini")
        with open(exchange, "w") as f:
            f.write("[UserData]\nUser=ann\nPassword=pw\nActiveProfiles=1\nHomeDir=%s\nCanRead=1\nCanWrite=1\n" % home)
        os.chmod(exchange, 0o644)
        os.makedirs(home)
        os.chown(home, uid, -1)
        gid = pwd.getpwnam(user).pw_gid
        # The service user with no capabilities left (the unit grants only
        # the bind one; the test's ports need none).
        asuser = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid, "--clear-groups", "--inh-caps=-all",
                  "--bounding-set=-all"]
        kit = subprocess.run(asuser + [os.path.join(bin_dir, "PellomKit"), "/AddUser", "/f:" + exchange],
                             env=env, cwd=self.root, capture_output=True, text=True, timeout=60)
        self.assertEqual(kit.returncode, 0, kit.stdout + kit.stderr)

        log = open(os.path.join(self.root, "service.log"), "w+")
        svc = subprocess.Popen(asuser + [os.path.join(bin_dir, "PellomService")], env=env, cwd=self.root,
                               stdout=log, stderr=subprocess.STDOUT)
        self.addCleanup(log.close)

        def text():
            log.flush()
            with open(log.name) as f:
                return f.read()
        try:
            self.assertTrue(wait_until(lambda: "started" in text(), 60), text())
            self.assertIn("answers", text(), "the server answers on the moved message port")
            ftp = ftplib.FTP()
            ftp.connect("127.0.0.1", ftp_port, timeout=60)
            ftp.login("ann", "pw")
            ftp.storbinary("STOR up.txt", io.BytesIO(b"data"))
            ftp.quit()
            self.assertEqual(os.stat(os.path.join(home, "up.txt")).st_uid, uid)
        finally:
            svc.send_signal(signal.SIGTERM)
            rc = svc.wait(60)
        self.assertEqual(rc, 0, text())
        log_text = text()
        self.assertIn("the server has ended (exit code 0)", log_text)
        # Stopped by its terminate request, with no error on the way.
        self.assertNotIn("sending SIGTERM", log_text)
        self.assertNotIn("Unable to start message server", log_text)
        self.assertNotIn("error:", log_text)
        with open(ini, "rb") as f:
            self.assertEqual(f.read(), installed_ini, "the environment's port is never written back")

        # Without its settings file in the read-only folder the server runs
        # on the defaults, and the service still reaches it.
        os.remove(ini)
        log.seek(0)
        log.truncate()
        svc = subprocess.Popen(asuser + [os.path.join(bin_dir, "PellomService")], env=env, cwd=self.root,
                               stdout=log, stderr=subprocess.STDOUT)
        try:
            self.assertTrue(wait_until(lambda: "answers" in text(), 60), text())
        finally:
            svc.send_signal(signal.SIGTERM)
            rc = svc.wait(60)
        self.assertEqual(rc, 0, text())
        self.assertNotIn("sending SIGTERM", text())
        self.assertFalse(os.path.exists(ini))


if __name__ == "__main__":
    unittest.main()

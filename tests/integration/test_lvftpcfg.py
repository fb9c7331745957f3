"""LvFTPCfg as a program: one instance per user behind the local channel
"LvFTPCfg" (ping, show, close), a second start that asks the first to show
itself and ends, and "close" taking the window's normal way out."""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import pellom_server as ps

CFG = os.path.join(ps.BIN, "LvFTPCfg")


class FakeServer:
    """The message channel of a running server (its local socket in the
    settings folder): every state question is answered yes, every command
    "-OK"; the requests are kept."""

    def __init__(self, settings):
        # The port is held for the test's life, so no server of a test
        # running beside it takes the number: as root its socket in
        # /run/pellom would come before this one. A number with a socket
        # there already (a killed server's) is not taken either.
        while True:
            self.port = ps.free_port()
            if os.path.exists("/run/pellom/msg-%d.sock" % self.port):
                continue
            self.hold = socket.socket()
            try:
                self.hold.bind(("127.0.0.1", self.port))
                self.hold.listen(1)
                break
            except OSError:
                self.hold.close()
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.bind(os.path.join(settings, "msg-%d.sock" % self.port))
        self.sock.listen(16)
        self.requests = []
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            with c:
                data = b""
                while not data.endswith(b"\n"):
                    chunk = c.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                line = data.decode("latin-1").strip()
                self.requests.append(line)
                reply = "answeryes" if line.startswith("8001|") else "-OK"
                c.sendall(reply.encode() + b"\r\n")


def ask(runtime, command, timeout=30.0):
    path = os.path.join(runtime, "pellom", "LvFTPCfg.sock")
    try:
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(timeout)
            s.connect(path)
            s.sendall(command.encode() + b"\n")
            data = b""
            while not data.endswith(b"\n"):
                chunk = s.recv(1024)
                if not chunk:
                    break
                data += chunk
            return data.decode().strip()
    except OSError:
        return None


def fake_is_the_server(site):
    """LvFTPCfg asks only a listener running the program ServerLocation
    names: the fake answers from this interpreter's process."""
    path = os.path.join(site.settings, "PellomProfiles.dat")
    with open(path, newline="") as f:
        text = f.read()
    with open(path, "w", newline="") as f:
        f.write(text.replace("ServerLocation=" + os.path.join(site.srv, "LvFTPSrv"),
                             "ServerLocation=" + os.path.realpath(sys.executable)))


class LvFTPCfgProgram(unittest.TestCase):
    def setUp(self):
        self.site = ps.Site({1: {}, 2: {}}, prefix="pellom-cfg-")
        fake_is_the_server(self.site)
        self.fake = FakeServer(self.site.settings)
        self.runtime = tempfile.mkdtemp(prefix="pellom-xdg-")
        os.chmod(self.runtime, 0o700)
        self.env = dict(self.site.env, PELLOM_MESSAGE_PORT=str(self.fake.port), XDG_RUNTIME_DIR=self.runtime)
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait(timeout=60)
        self.site.close()

    def start(self, *args):
        p = subprocess.Popen([CFG] + list(args), env=self.env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        self.procs.append(p)
        return p

    def test_single_instance_show_and_close(self):
        first = self.start("/p2")
        self.assertTrue(ps.wait_until(lambda: ask(self.runtime, "ping") == "pong", 60))

        # A second start asks the first to show itself and ends.
        second = self.start()
        self.assertEqual(second.wait(timeout=60), 0)
        self.assertIsNone(first.poll())
        self.assertEqual(ask(self.runtime, "show"), "ok")
        self.assertEqual(ask(self.runtime, "unknown"), "")

        # /p2 ran the full profile change: profile 2's state was asked.
        self.assertTrue(ps.wait_until(lambda: "8001|2|AreYouActive?" in self.fake.requests))

        self.assertEqual(ask(self.runtime, "close"), "ok")
        self.assertEqual(first.wait(timeout=60), 0)
        self.assertIsNone(ask(self.runtime, "ping"))
        # The program wrote where it lives for the others.
        with open(os.path.join(self.site.settings, "PellomProfiles.dat")) as f:
            self.assertIn("ConfigLocation=" + os.path.join(ps.BIN, "LvFTPCfg"), f.read())

    def run_refused(self, env, preexec=None):
        p = subprocess.run([CFG], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60,
                           preexec_fn=preexec)
        return p.returncode, p.stderr.decode(errors="replace")

    def test_a_channel_folder_that_is_not_private_stops_the_start_with_the_reason(self):
        folder = os.path.join(self.runtime, "pellom")
        cases = [("open to others", 0o755, None, "has mode 0755 instead of 0700")]
        if os.geteuid() == 0:
            cases.append(("another user's", 0o700, 54321, "belongs to another user (uid 54321)"))
        for name, mode, owner, reason in cases:
            with self.subTest(name):
                os.makedirs(folder, exist_ok=True)
                os.chmod(folder, mode)
                if owner is not None:
                    os.chown(folder, owner, owner)
                code, err = self.run_refused(self.env)
                self.assertNotEqual(code, 0)
                self.assertIn(reason, err)
                self.assertIn(folder, err)
                self.assertFalse(os.path.exists(os.path.join(folder, "LvFTPCfg.sock")))
                os.rmdir(folder)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to act as two other users")
    def test_the_fallback_folder_made_by_another_user_stops_the_start(self):
        # Without XDG_RUNTIME_DIR the channel lives in /tmp/pellom-<uid>; another
        # user got there first.
        uid, other = 54323, 54324
        folder = "/tmp/pellom-%d" % uid
        if os.path.lexists(folder):
            self.skipTest(folder + " is there already")
        os.mkdir(folder, 0o777)
        os.chown(folder, other, other)
        try:
            env = dict(self.env, HOME=self.runtime)
            env.pop("XDG_RUNTIME_DIR")

            def as_user():
                os.setgid(uid)
                os.setuid(uid)

            code, err = self.run_refused(env, as_user)
            self.assertNotEqual(code, 0)
            self.assertIn(folder + " belongs to another user (uid %d)" % other, err)
            self.assertEqual(os.listdir(folder), [])
        finally:
            os.rmdir(folder)


X_TOOLS = ("Xvfb", "openbox", "xdotool", "wmctrl")


@unittest.skipUnless(all(shutil.which(t) for t in X_TOOLS), "needs " + ", ".join(X_TOOLS))
class LvFTPCfgUnderWindowManager(unittest.TestCase):
    """The real window under an X server with a window manager: the window
    manager's close of the main window while a dialog is open ends the
    program (the dialog as if cancelled) instead of being dropped."""

    def setUp(self):
        self.procs = []
        self.site = ps.Site({1: {}}, prefix="pellom-cfgx-")
        fake_is_the_server(self.site)
        self.fake = FakeServer(self.site.settings)
        self.runtime = tempfile.mkdtemp(prefix="pellom-xdg-")
        os.chmod(self.runtime, 0o700)
        r, w = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x900x24", "-nolisten", "tcp"],
                                pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(xvfb)
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        self.assertTrue(number.isdigit(), "Xvfb gave no display")
        self.display = ":" + number
        self.xenv = dict(os.environ, DISPLAY=self.display)
        self.procs.append(subprocess.Popen(["openbox"], env=self.xenv, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL))
        self.assertTrue(ps.wait_until(lambda: self.x(["wmctrl", "-m"]) is not None, 60), "no window manager")
        # Under X, Qt talks to D-Bus, whose library keeps a buffer to the
        # end: the sanitizer build's leak check is not about that.
        suppressions = os.path.join(self.runtime, "lsan.supp")
        with open(suppressions, "w") as f:
            f.write("leak:libdbus-1.so\n")
        lsan = ":".join(o for o in (os.environ.get("LSAN_OPTIONS"), "suppressions=" + suppressions) if o)
        self.env = dict(self.site.env, PELLOM_MESSAGE_PORT=str(self.fake.port), XDG_RUNTIME_DIR=self.runtime,
                        DISPLAY=self.display, QT_QPA_PLATFORM="xcb", LSAN_OPTIONS=lsan)

    def tearDown(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.kill()
                p.wait(timeout=60)
        self.site.close()
        shutil.rmtree(self.runtime, ignore_errors=True)

    def x(self, args):
        """A tool's output on the test's display; None when it failed."""
        r = subprocess.run(args, env=self.xenv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=60)
        return r.stdout.decode(errors="replace") if r.returncode == 0 else None

    def window(self, title):
        out = self.x(["xdotool", "search", "--name", "^%s$" % title])
        return out.split()[0] if out and out.split() else None

    def test_window_manager_close_while_a_dialog_is_open(self):
        rows = [("import dialog", ["alt+f", "Right", "Return"], "Import Users from Pellom 3.x"),
                ("about box", ["alt+h", "Return"], "About")]
        for name, keys, title in rows:
            with self.subTest(name):
                p = subprocess.Popen([CFG], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                self.procs.append(p)
                self.assertTrue(ps.wait_until(lambda: ask(self.runtime, "ping") == "pong", 60))
                self.assertTrue(ps.wait_until(lambda: self.window("FTP Service Configuration Utility"), 60))
                main = self.window("FTP Service Configuration Utility")
                self.x(["xdotool", "windowactivate", "--sync", main])
                self.x(["xdotool", "key", "--delay", "200"] + keys)
                self.assertTrue(ps.wait_until(lambda: self.window(title)), title + " did not open")
                # The window manager's close of the main window.
                self.assertIsNotNone(self.x(["wmctrl", "-i", "-c", main]))
                self.assertEqual(p.wait(timeout=60), 0)
                self.assertIsNone(ask(self.runtime, "ping"))


if __name__ == "__main__":
    unittest.main()

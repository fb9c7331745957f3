"""A fresh machine: the first-run wizard (driven without windows) records the
programs, sets up profile 1 and starts the server; a real FTP client then
logs in to the profile it set up, and the web administration takes the
administrator password chosen in the wizard, not the shipped one."""

import configparser
import ftplib
import http.client
import io
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import unittest
import urllib.parse

from pellom_server import BIN, TEST_BIN, ask, free_port, wait_until

DRIVER = os.path.join(TEST_BIN, "pellom_lvinit_driver")


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def shipped_admin():
    cp = configparser.ConfigParser(interpolation=None)
    cp.optionxform = str
    cp.read(os.path.join(BIN, "PellomDefaults.ini"))
    return cp["BuiltIn"]["DefaultAdminLogin"], cp["BuiltIn"]["DefaultAdminPassword"]


def admin_login(port, user, password):
    """Status of a login and whether it gave a session cookie."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    c.request("POST", "/login", body=urllib.parse.urlencode({"edtLogin": user, "edtPassword": password}),
              headers={"Content-Type": "application/x-www-form-urlencoded"})
    r = c.getresponse()
    r.read()
    cookie = any(k.lower() == "set-cookie" and v.startswith("PlmAdminSession_%d=" % port) for k, v in r.getheaders())
    c.close()
    return r.status, cookie


class FreshMachine(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="pellom-firstrun-")
        self.addCleanup(shutil.rmtree, self.root, True)
        # An installed server folder (with a blank in its name) and an empty
        # settings folder.
        self.srv = os.path.join(self.root, "Pellom Server")
        self.settings = os.path.join(self.root, "settings")
        os.makedirs(self.settings)
        shutil.copytree(os.path.join(BIN, "Admin"), os.path.join(self.srv, "Admin"))
        os.symlink(os.path.join(BIN, "LvFTPSrv"), os.path.join(self.srv, "LvFTPSrv"))
        anon = os.path.join(self.srv, "ftproot", "anonymous")
        os.makedirs(anon)
        with open(os.path.join(anon, "hello.txt"), "w") as f:
            f.write("hello from the first run\n")
        self.msg_port = free_port()
        self.env = dict(os.environ, PELLOM_WINDIR=self.settings, PELLOM_MESSAGE_PORT=str(self.msg_port),
                        QT_QPA_PLATFORM="offscreen", HOME=self.root, XDG_CONFIG_HOME=os.path.join(self.root, "xdg"),
                        XDG_RUNTIME_DIR=self.root)
        self.env.pop("DISPLAY", None)

    def stop(self, pid):
        ask(self.msg_port, "0|1|PlmTerminate", timeout=10)
        if not wait_until(lambda: not alive(pid)):
            os.kill(pid, signal.SIGKILL)

    def test_wizard_then_server_then_ftp_login(self):
        ftp_port, admin_port = free_port(), free_port()
        out = os.path.join(self.root, "wizard.out")
        # The started server inherits the output: a file, not a pipe that
        # would stay open while it runs.
        # The driver lies outside the programs' folder: it names their defaults.
        env = dict(self.env, PELLOM_DEFAULTS=os.path.join(BIN, "PellomDefaults.ini"))
        with open(out, "w") as f:
            rc = subprocess.run([DRIVER, self.srv, str(ftp_port), str(admin_port), "n3w-Secret"], env=env,
                                stdout=f, stderr=subprocess.STDOUT, timeout=180).returncode
        with open(out) as f:
            text = f.read()
        m = re.search(r"^pid=(\d+)$", text, re.M)
        if m:
            self.addCleanup(self.stop, int(m.group(1)))
        self.assertEqual(rc, 0, text)
        self.assertIsNotNone(m, text)
        self.assertIn("Syslog needs no event source to be registered.", text)
        self.assertIn("asked: The administrator password is still the shipped one", text)
        self.assertIn("note: The server answers FTP on 127.0.0.1, port %d." % ftp_port, text)

        cp = configparser.ConfigParser(interpolation=None, strict=False)
        cp.optionxform = str
        cp.read(os.path.join(self.settings, "PellomProfiles.dat"))
        self.assertEqual(cp["GeneralRegistry"]["ServerLocation"], os.path.join(self.srv, "LvFTPSrv"))
        self.assertEqual(cp["GeneralRegistry"]["ConfigLocation"], os.path.join(self.srv, "LvFTPCfg"))
        self.assertEqual(cp["Global"]["4.8.0.0-USR"], "1")
        self.assertEqual(cp["FTP_1"]["Port"], str(ftp_port))
        self.assertTrue(os.path.isfile(os.path.join(self.srv, "Data", "Users.dat")))

        # The server the wizard started serves the profile it set up.
        def ftp_up():
            try:
                c = ftplib.FTP()
                c.connect("127.0.0.1", ftp_port, timeout=60)
                c.close()
                return True
            except OSError:
                return False
        self.assertTrue(wait_until(ftp_up, 60), text)
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", ftp_port, timeout=60)
        reply = ftp.login("anonymous", "guest@example.org")
        self.assertTrue(reply.startswith("230"), reply)
        data = io.BytesIO()
        ftp.retrbinary("RETR hello.txt", data.write)
        ftp.quit()
        self.assertEqual(data.getvalue(), b"hello from the first run\n")

        # The administration takes the new password only.
        login, shipped = shipped_admin()
        self.assertTrue(wait_until(lambda: self._port_open(admin_port)))
        self.assertEqual(admin_login(admin_port, login, shipped)[1], False)
        self.assertEqual(admin_login(admin_port, login, "n3w-Secret")[1], True)

    @staticmethod
    def _port_open(port):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False

    def test_a_folder_without_the_server_is_refused(self):
        empty = os.path.join(self.root, "empty")
        os.makedirs(empty)
        p = subprocess.run([DRIVER, empty, "2121", "2122", "pw"], env=self.env, capture_output=True, text=True,
                           timeout=60)
        self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
        self.assertIn("LvFTPSrv can't be found in " + empty, p.stdout)
        self.assertFalse(os.path.exists(os.path.join(self.settings, "PellomProfiles.dat")))


if __name__ == "__main__":
    unittest.main()

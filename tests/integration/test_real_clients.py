"""One account's whole round of FTP work driven by real clients: Python's
ftplib, curl and lftp, in passive and active mode, against the engine with
the session handlers (session_server)."""
import ftplib
import hashlib
import io
import os
import shutil
import subprocess
import tempfile
import unittest

from test_sessions import SERVER, Site, record

USER, PASSWORD = "tester", "s3cret pass"


def payload(n, seed=1):
    out = bytearray()
    block = hashlib.sha256(str(seed).encode()).digest()
    while len(out) < n:
        block = hashlib.sha256(block).digest()
        out += block
    return bytes(out[:n])


class ClientsServer:
    """A site with one account (every right) whose home starts empty."""

    def __init__(self):
        self.site = Site({1: {}})
        self.home = self.site.home(USER)
        self.site.add_users(record(USER, PASSWORD, self.home, rights="1111111111"))
        self.port = self.site.start(1)

    def stop(self):
        self.site.close()

    def path(self, *parts):
        return os.path.join(self.home, *parts)


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, timeout=60, **kw)


@unittest.skipUnless(os.path.exists(SERVER), "session_server not built")
class RealClientsTest(unittest.TestCase):
    def setUp(self):
        self.srv = ClientsServer()
        self.work = tempfile.mkdtemp(prefix="pellom_cli_")

    def tearDown(self):
        self.srv.stop()
        shutil.rmtree(self.work, ignore_errors=True)

    def local(self, name, data=None):
        p = os.path.join(self.work, name)
        if data is not None:
            with open(p, "wb") as f:
                f.write(data)
        return p

    def test_ftplib(self):
        data = payload(3 * 1024 * 1024 + 17)
        for passive in (True, False):
            with self.subTest(passive=passive):
                f = ftplib.FTP(timeout=60)
                f.connect("127.0.0.1", self.srv.port)
                f.login(USER, PASSWORD)
                f.set_pasv(passive)
                self.assertEqual(f.pwd(), "/")
                self.assertTrue(f.storbinary("STOR up.bin", io.BytesIO(data)).startswith("226"))
                with open(self.srv.path("up.bin"), "rb") as fh:
                    self.assertEqual(fh.read(), data)
                self.assertIn("up.bin", f.nlst())
                lines = []
                f.retrlines("LIST", lines.append)
                self.assertTrue(any(l.endswith(" up.bin") for l in lines), lines)
                out = io.BytesIO()
                f.retrbinary("RETR up.bin", out.write)
                self.assertEqual(out.getvalue(), data)
                # resume from an offset
                out = io.BytesIO()
                f.retrbinary("RETR up.bin", out.write, rest=1000000)
                self.assertEqual(out.getvalue(), data[1000000:])
                self.assertEqual(f.size("up.bin"), len(data))
                f.mkd("dir")
                f.cwd("dir")
                self.assertEqual(f.pwd(), "/dir/")
                f.storbinary("STOR inner.txt", io.BytesIO(b"inner"))
                f.cwd("..")
                f.rename("dir/inner.txt", "moved.txt")
                self.assertTrue(os.path.exists(self.srv.path("moved.txt")))
                f.delete("moved.txt")
                f.rmd("dir")
                f.delete("up.bin")
                self.assertEqual(os.listdir(self.srv.home), [])
                with self.assertRaises(ftplib.error_perm):
                    f.cwd("../..")  # never above the home folder
                self.assertEqual(f.pwd(), "/")
                f.quit()

    def curl(self, *args):
        url = "ftp://%s:%s@127.0.0.1:%d/" % (USER, PASSWORD.replace(" ", "%20"), self.srv.port)
        r = run(["curl", "-sS", "--max-time", "30"] + [a.replace("URL/", url) for a in args])
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        return r.stdout

    def test_curl(self):
        data = payload(2 * 1024 * 1024 + 5, seed=2)
        src = self.local("src.bin", data)
        for active in (False, True):
            with self.subTest(active=active):
                mode = ["-P", "127.0.0.1"] if active else []
                self.curl(*mode, "-T", src, "URL/up.bin")
                with open(self.srv.path("up.bin"), "rb") as fh:
                    self.assertEqual(fh.read(), data)
                listing = self.curl(*mode, "URL/").decode()
                self.assertIn("up.bin", listing)
                out = self.local("out.bin")
                self.curl(*mode, "-o", out, "URL/up.bin")
                with open(out, "rb") as fh:
                    self.assertEqual(fh.read(), data)
                # resume a partial download
                part = self.local("part.bin", data[:700000])
                self.curl(*mode, "-C", "-", "-o", part, "URL/up.bin")
                with open(part, "rb") as fh:
                    self.assertEqual(fh.read(), data)
                # resume an upload (curl asks SIZE, then APPE)
                with open(self.srv.path("up.bin"), "r+b") as fh:
                    fh.truncate(1000000)
                self.curl(*mode, "-C", "-", "-T", src, "URL/up.bin")
                with open(self.srv.path("up.bin"), "rb") as fh:
                    self.assertEqual(fh.read(), data)
                self.curl(*mode, "--ftp-create-dirs", "-T", src, "URL/newdir/in.bin")
                self.assertTrue(os.path.exists(self.srv.path("newdir", "in.bin")))
                self.curl(*mode, "-Q", "RNFR newdir/in.bin", "-Q", "RNTO renamed.bin",
                          "-Q", "RMD newdir", "-Q", "DELE up.bin", "URL/")
                self.assertEqual(sorted(os.listdir(self.srv.home)), ["renamed.bin"])
                os.remove(self.srv.path("renamed.bin"))

    def lftp(self, script, passive):
        cmds = ("set net:max-retries 1; set net:timeout 15; set ftp:passive-mode %s; "
                "set ftp:prefer-epsv no; set cmd:fail-exit yes; set xfer:clobber on; %s; bye") % ("on" if passive else "off", script)
        r = run(["lftp", "-u", "%s,%s" % (USER, PASSWORD), "-p", str(self.srv.port), "-e", cmds,
                 "127.0.0.1"], cwd=self.work, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stderr.decode() + r.stdout.decode())
        return r.stdout.decode()

    def test_lftp(self):
        data = payload(1500000, seed=3)
        self.local("l.bin", data)
        for passive in (True, False):
            with self.subTest(passive=passive):
                out = self.lftp("put l.bin; mkdir sub; cd sub; put l.bin -o again.bin; cd ..; ls; "
                                "get l.bin -o got.bin; mv l.bin m.bin; rm sub/again.bin; rmdir sub; "
                                "cls -1", passive)
                self.assertIn("l.bin", out)
                self.assertIn("m.bin", out)
                with open(self.local("got.bin"), "rb") as fh:
                    self.assertEqual(fh.read(), data)
                self.assertEqual(os.listdir(self.srv.home), ["m.bin"])
                # resume: a partial local copy is completed with REST
                self.local("got.bin", data[:400000])
                self.lftp("get -c m.bin -o got.bin; rm m.bin", passive)
                with open(self.local("got.bin"), "rb") as fh:
                    self.assertEqual(fh.read(), data)
                self.assertEqual(os.listdir(self.srv.home), [])


if __name__ == "__main__":
    unittest.main()

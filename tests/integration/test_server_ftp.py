"""LvFTPSrv end to end: the real program, windowless, in a temporary server
folder, driven by Python's ftplib, curl and lftp; then its logs and
statistics files."""

import ftplib
import io
import os
import re
import shutil
import subprocess
import time
import unittest

from pellom_server import SERVER, Site, wait_until

CURL = shutil.which("curl")
LFTP = shutil.which("lftp")


@unittest.skipUnless(os.path.exists(SERVER), "LvFTPSrv not built")
class ServerFtpTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = Site({1: {}})
        cls.home = cls.site.add_user("bob", "s3cret")
        cls.site.start()
        cls.port = cls.site.ports[1]
        if not wait_until(lambda: cls.site.active(1)):
            raise RuntimeError("profile 1 did not start: " + cls.site.output())

    @classmethod
    def tearDownClass(cls):
        cls.site.close()

    def login(self):
        ftp = ftplib.FTP(timeout=60)
        ftp.connect("127.0.0.1", self.port)
        ftp.login("bob", "s3cret")
        return ftp

    def test_banner_and_wrong_password(self):
        ftp = ftplib.FTP(timeout=60)
        welcome = ftp.connect("127.0.0.1", self.port)
        self.assertEqual(welcome, "220 Pellom test server [***]")
        with self.assertRaises(ftplib.error_perm):
            ftp.login("bob", "wrong")
        ftp.close()

    def test_ftplib_session(self):
        ftp = self.login()
        data = os.urandom(200_000)
        ftp.storbinary("STOR up.bin", io.BytesIO(data))
        self.assertIn("up.bin", ftp.nlst())
        got = io.BytesIO()
        ftp.retrbinary("RETR up.bin", got.write)
        self.assertEqual(got.getvalue(), data)
        # resume from an offset
        part = io.BytesIO()
        ftp.retrbinary("RETR up.bin", part.write, rest=150_000)
        self.assertEqual(part.getvalue(), data[150_000:])
        ftp.mkd("sub")
        ftp.cwd("sub")
        ftp.cwd("..")
        ftp.rename("up.bin", "sub/moved.bin")
        self.assertEqual(os.path.getsize(os.path.join(self.home, "sub", "moved.bin")), len(data))
        ftp.delete("sub/moved.bin")
        ftp.rmd("sub")
        self.assertFalse(os.path.exists(os.path.join(self.home, "sub")))
        ftp.quit()

    @unittest.skipUnless(CURL, "curl missing")
    def test_curl_list_upload_download(self):
        src = os.path.join(self.site.root, "curl-src.txt")
        with open(src, "wb") as f:
            f.write(b"curl payload\n" * 1000)
        url = "ftp://bob:s3cret@127.0.0.1:%d/" % self.port
        subprocess.run([CURL, "-sS", "--max-time", "20", "-T", src, url + "curl.txt"], check=True)
        listing = subprocess.run([CURL, "-sS", "--max-time", "20", url], check=True,
                                 capture_output=True, text=True).stdout
        self.assertIn("curl.txt", listing)
        got = subprocess.run([CURL, "-sS", "--max-time", "20", url + "curl.txt"], check=True,
                             capture_output=True).stdout
        self.assertEqual(got, b"curl payload\n" * 1000)

    @unittest.skipUnless(LFTP, "lftp missing")
    def test_lftp_put_get_and_resume(self):
        work = os.path.join(self.site.root, "lftp")
        os.makedirs(work, exist_ok=True)
        src = os.path.join(work, "big.bin")
        data = os.urandom(300_000)
        with open(src, "wb") as f:
            f.write(data)
        with open(os.path.join(work, "got.bin"), "wb") as f:
            f.write(data[:100_000])        # a partial download to continue
        script = ("set net:max-retries 1; set net:timeout 10; set ftp:passive-mode on; "
                  "open -u bob,s3cret -p %d 127.0.0.1; put big.bin -o lftp.bin; "
                  "get -c lftp.bin -o got.bin; cls -1; bye" % self.port)
        r = subprocess.run([LFTP, "-c", script], cwd=work, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("lftp.bin", r.stdout)
        with open(os.path.join(work, "got.bin"), "rb") as f:
            self.assertEqual(f.read(), data)

    def test_transfer_log_sizes_are_the_bytes_moved(self):
        # The size column is what each transfer moved, not what lies under
        # the name when the line is written: an append, a resumed
        # download, and a file rewritten right after its transfer.
        ftp = self.login()
        data = bytes(range(256)) * 40
        ftp.storbinary("STOR sized-a.bin", io.BytesIO(data))
        ftp.storbinary("APPE sized-a.bin", io.BytesIO(b"x" * 100))
        ftp.retrbinary("RETR sized-a.bin", lambda b: None, rest=10000)
        ftp.storbinary("STOR sized-b.bin", io.BytesIO(b"abc"))
        ftp.retrbinary("RETR sized-b.bin", lambda b: None)
        ftp.quit()
        for name in ("sized-a.bin", "sized-b.bin"):
            with open(os.path.join(self.home, name), "wb") as f:
                f.write(b"rewritten later")
        expected = [("Upload", "sized-a.bin", "10240"), ("Upload", "sized-a.bin", "100"),
                    ("Download", "sized-a.bin", "340"), ("Upload", "sized-b.bin", "3"),
                    ("Download", "sized-b.bin", "3")]

        def logged():
            try:
                with open(self.site.transfer_log(1), encoding="utf-8", errors="replace") as f:
                    fields = [l.split(" | ") for l in f.read().splitlines()]
            except FileNotFoundError:
                return []
            return [(f[1], os.path.basename(f[4]), f[5]) for f in fields
                    if len(f) == 6 and os.path.basename(f[4]).startswith("sized-")]

        self.assertTrue(wait_until(lambda: len(logged()) >= len(expected)), logged())
        self.assertEqual(logged(), expected)

    def test_logs_escape_hostile_names_and_statistics_follow(self):
        hostile = "<b>x<b> | y.txt"
        ftp = self.login()
        ftp.storbinary("STOR " + hostile, io.BytesIO(b"12345"))
        ftp.retrbinary("RETR " + hostile, lambda b: None)
        ftp.quit()
        html_path = self.site.daily_html(1)
        self.assertTrue(wait_until(lambda: os.path.exists(self.site.transfer_log(1))))

        def html_of_the_session():
            # Log lines reach the file through a writer thread.
            with open(html_path, encoding="utf-8", errors="replace", newline="") as f:
                return f.read()
        self.assertTrue(wait_until(lambda: " y.txt" in html_of_the_session()))
        html = html_of_the_session()
        self.assertTrue(html.startswith('<body bgcolor="#000000" text="#FFFFCC" link="#CCFFFF" vlink="#CCCCCC">\r\n'))
        self.assertNotIn("<b>x<b>", html)
        self.assertRegex(html, r'started on port %d\.' % self.port)

        def transfers():
            # The transfer log is written by its own thread too, and other
            # tests of this server wrote it already.
            with open(self.site.transfer_log(1), encoding="utf-8", errors="replace") as f:
                return f.read().splitlines()
        self.assertTrue(wait_until(lambda: len([l for l in transfers() if "<b>x<b> %7C y.txt" in l]) >= 2),
                        transfers())
        trx = transfers()
        hostile_lines = [l for l in trx if "<b>x<b> %7C y.txt" in l]
        self.assertTrue(hostile_lines, trx)
        for line in trx:
            # date | direction | user | peer | path | size: never more fields
            self.assertEqual(len(line.split(" | ")), 6, line)
            self.assertRegex(line, r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \| (Download|Upload) \| bob \| 127\.0\.0\.1 \| /")
        self.assertTrue(any(l.startswith(tuple("0123456789")) and "| Upload |" in l and l.endswith(" | 5")
                            for l in trx), trx)

        self.assertEqual(self.site.ask("9998|1|statistics"), "-OK")
        sta = os.path.join(self.site.cfg, "Log", "Downloads_127.0.0.1_1.sta")
        self.assertTrue(wait_until(lambda: os.path.exists(sta)))
        for name in ("Downloads", "Uploads", "Connections"):
            with open(os.path.join(self.site.cfg, "Log", name + "_127.0.0.1_1.sta"), "rb") as f:
                lines = f.read().split(b"\r\n")
            self.assertEqual(len(lines), 25)          # 24 lines, each ending CR LF
            hour = int(time.strftime("%H"))
            self.assertGreater(int(lines[hour]), 0, name)

    def test_hidden_characters_of_clients_are_escaped_in_the_logs(self):
        # name part, as every log writes it
        rows = [("c1\u0085next", "c1%C2%85next"),
                ("ls\u2028sep", "ls%E2%80%A8sep"),
                ("doc\u202egnp.exe", "doc%E2%80%AEgnp.exe"),
                ("zw\u200bsp", "zw%E2%80%8Bsp"),
                ("iso\u2067late", "iso%E2%81%A7late")]
        for raw, escaped in rows:
            with self.subTest(name=escaped):
                # Before the login, as the login name; then as a file name.
                ftp = ftplib.FTP(timeout=60)
                ftp.connect("127.0.0.1", self.port)
                self.assertEqual(ftp.sendcmd("USER u-" + raw)[:3], "331")
                ftp.quit()  # no failed login: the address is never banned
                ftp = self.login()
                # Such a name is never made by a client; another program
                # made it, and it is downloaded.
                with self.assertRaisesRegex(ftplib.error_perm, "^553 "):
                    ftp.storbinary("STOR f-" + raw, io.BytesIO(b"12345"))
                with open(os.path.join(self.home, "f-" + raw), "wb") as f:
                    f.write(b"12345")
                ftp.retrbinary("RETR f-" + raw, lambda b: None)
                ftp.quit()

                def logs():
                    with open(self.site.daily_html(1), "rb") as f:
                        html = f.read()
                    with open(self.site.transfer_log(1), "rb") as f:
                        return html, f.read()
                # Both logs are written in order by one thread: once the
                # download is in the transfer log, the rest is written.
                self.assertTrue(wait_until(lambda: ("| Download | bob | 127.0.0.1 | %s/f-%s | 5" % (
                    self.home, escaped)).encode() in logs()[1]), logs()[1][-500:])
                html, trx = logs()
                self.assertIn(("u-" + escaped).encode(), html)
                self.assertIn(("f-" + escaped).encode(), html)
                hidden = [c for c in raw if ord(c) > 0x7F][0].encode()
                for text in (html, trx):
                    self.assertNotIn(hidden, text)


if __name__ == "__main__":
    unittest.main()

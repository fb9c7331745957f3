"""The administration pages of a running LvFTPSrv with real FTP sessions
(ftplib) and http.client: the "sendraw" session list, the connection
information page and the message server's 9999 answer, closing sessions,
unknown users, the user, options and statistics posts and what they leave
in the files."""

import ftplib
import io
import os
import re
import time
import unittest
from urllib.parse import urlencode

import pellom_server as ps
from test_webadmin import LOGIN, PASSWORD, login, make_site, request, wait_admin


class WebAdminPagesTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = make_site(Anonymous="1", AdminCanChange="0")
        home = cls.site.add_user("alice", "alice-pw")
        with open(os.path.join(home, "report.bin"), "wb") as f:
            f.write(b"x" * 300000)
        cls.site.start()
        wait_admin(cls.site)
        status, cls.session, _ = login(cls.site)
        assert status == 303 and cls.session

    @classmethod
    def tearDownClass(cls):
        cls.site.close()

    def get(self, path):
        status, headers, body = request(self.site.admin_port, "GET", path, session=self.session)
        return status, dict((k.lower(), v) for k, v in headers), body.decode("utf-8", "replace")

    def post(self, path, fields):
        status, _, body = request(self.site.admin_port, "POST", path, urlencode(fields), session=self.session)
        return status, body.decode("utf-8", "replace")

    def ftp(self, user="alice", password="alice-pw"):
        f = ftplib.FTP()
        f.connect("127.0.0.1", self.site.ports[1], timeout=10)
        f.login(user, password)
        return f

    def session_ids(self):
        _, headers, raw = self.get("/sendraw")
        return headers, raw

    def test_session_list_connection_info_and_close(self):
        f = self.ftp()
        f.retrbinary("RETR report.bin", io.BytesIO().write)
        headers, raw = self.session_ids()
        self.assertTrue(headers["content-type"].startswith("text/plain"))
        self.assertTrue(raw.endswith("\r\n"))
        lines = [l for l in raw.split("\r\n") if l]
        alice = [l for l in lines if l.startswith("alice|")]
        self.assertEqual(len(alice), 1, raw)
        m = re.fullmatch(r"alice\|Alice Tester\|(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\|(\d+\.\d{15})", alice[0])
        self.assertTrue(m, alice[0])
        sid = m.group(2)

        # The configuration program's question: CR as 0xFA, no LF.
        answer = self.site.ask("9999|1|" + sid)
        self.assertNotIn("\n", answer)
        text = answer.split("\xfa")
        self.assertIn("Login: alice", text)
        self.assertIn("[ Success ] report.bin", text)
        # A transfer that took under a millisecond has no rate.
        self.assertTrue(any(re.fullmatch(r"Download: (300000 bytes at 0 B/sec|292\.97 KB at [\d.]+ [KG]?B/sec)", l)
                            for l in text), text)
        self.assertEqual(self.site.ask("9999|1|   1.5"), "")

        status, _, page = self.get("/ConnInfo&" + sid)
        self.assertEqual(status, 200)
        self.assertIn("[ Success ] report.bin<br>", page)
        self.assertIn('href="ConnInfo&' + sid + '"', page)

        status, _, page = self.get("/ShowAll")
        self.assertIn('href="CloseUser&' + sid + '"', page)

        status, _, page = self.get("/CloseUser&" + sid)
        self.assertIn('Last method: Closed session "%s"' % sid, page)
        self.assertTrue(ps.wait_until(lambda: "alice|" not in self.session_ids()[1], 10))
        with self.assertRaises((EOFError, OSError, ftplib.Error)):
            f.voidcmd("NOOP")

    def test_anonymous_session_shows_the_anonymous_name(self):
        os.makedirs(os.path.join(self.site.srv, "ftproot", "anonymous"), exist_ok=True)
        f = self.ftp("anonymous", "guest@example.org")
        self.assertTrue(ps.wait_until(lambda: "anonymous|" in self.session_ids()[1], 10))
        self.assertRegex(self.session_ids()[1], r"(?m)^anonymous\|Anonymous user\|")
        f.quit()
        self.assertTrue(ps.wait_until(lambda: "anonymous|" not in self.session_ids()[1], 10))

    def test_close_all_and_no_sessions(self):
        sessions = [self.ftp() for _ in range(3)]
        self.assertTrue(ps.wait_until(lambda: self.session_ids()[1].count("alice|") == 3, 10))
        _, _, page = self.get("/CloseAll")
        self.assertIn("Last method: Closed 3 sessions.", page)
        self.assertIn("All sessions closed.", page)
        self.assertTrue(ps.wait_until(lambda: self.session_ids()[1] == "", 10))
        _, _, page = self.get("/ShowAll")
        self.assertIn("No open session.", page)
        for s in sessions:
            s.close()

    def test_user_posts(self):
        users = os.path.join(self.site.srv, "Data", "Users.dat")
        _, _, page = self.get("/EditUser&nobody%20here")
        self.assertIn('Edit - User unknown "nobody here"', page)

        status, page = self.post("/adduser", {"edtLogin": "bob", "edtPassword": "bob-pw-1", "edtFullname": "<script>Bob",
                                              "edtHome": "", "edtCanRead": "on", "edtCanWrite": "on",
                                              "edtCanMkd": "on", "UserGroup": "_Manual"})
        self.assertEqual(status, 200)
        self.assertIn("Command succeeded.", page)
        self.assertIn("&lt;script&gt;Bob", page)
        self.assertNotIn("<script>", page)
        self.ftp("bob", "bob-pw-1").quit()

        with open(users, "rb") as f:
            before = f.read()
        _, page = self.post("/adduser", {"edtLogin": "bob", "edtPassword": "other"})
        self.assertIn("Unable to fulfill command: <i>User &quot;bob&quot; already exists.</i>", page)
        with open(users, "rb") as f:
            self.assertEqual(f.read(), before)

        # The edit page never carries the password; an empty one keeps it.
        _, _, page = self.get("/EditUser&bob")
        self.assertNotIn("bob-pw-1", page)
        self.assertRegex(page, r'name="edtPassword" value=""')
        with open(users, "rb") as f:
            before = f.read()
        _, page = self.post("/edituser", {"edtLogin": "bob", "edtPassword": "", "edtFullname": "Bob B",
                                           "edtHome": "/etc", "edtCanRead": "on"})
        # /etc is outside the user folder: refused and said so, nothing stored.
        self.assertIn("Unable to fulfill command: <i>Home folder: &quot;/etc&quot; is outside", page)
        with open(users, "rb") as f:
            self.assertEqual(f.read(), before)
        _, page = self.post("/edituser", {"edtLogin": "bob", "edtPassword": "", "edtFullname": "Bob B",
                                           "edtCanRead": "on"})
        self.assertIn("Command succeeded.", page)
        self.ftp("bob", "bob-pw-1").quit()
        _, _, page = self.get("/EditUser&bob")
        self.assertIn('value="%%BaseDir%%/%%User%%"', page)
        self.assertIn('name="edtEditedLogin" value="bob"', page)
        _, page = self.post("/edituser", {"edtLogin": "ghost"})
        self.assertIn("does not exist", page)

        audit = open(os.path.join(self.site.srv, "CgiFrm1.txt"), encoding="latin-1").read()
        self.assertIn(";<script>Bob;", audit)
        self.assertNotIn("bob-pw-1", audit)

        _, _, page = self.get("/UserList")
        self.assertLess(page.index("[alice]"), page.index("[bob]"))

    def test_statistics_post(self):
        f = self.ftp()
        f.retrbinary("RETR report.bin", io.BytesIO().write)
        f.quit()
        self.assertTrue(ps.wait_until(lambda: os.path.exists(self.site.transfer_log()), 10))
        today = time.localtime()
        fields = {"StartDay": "1", "StartMonth": str(today.tm_mon), "StartYear": str(today.tm_year),
                  "EndDay": str(today.tm_mday), "EndMonth": str(today.tm_mon), "EndYear": str(today.tm_year),
                  "cbxPlain": "on", "cbxUser": "on", "cbxFile": "on", "ReportType": "full", "edtUser": "alice"}
        status, page = self.post("/statistics", fields)
        self.assertEqual(status, 200)
        self.assertIn("report.bin", page)
        self.assertIn("Log by user", page)
        status, _ = self.post("/statistics", dict(fields, StartDay="31", StartMonth="2"))
        self.assertEqual(status, 404)
        _, _, form = self.get("/Statistics")
        self.assertIn('name="StartMonth" value="%d"' % today.tm_mon, form)

    def test_preferences_post(self):
        _, _, form = self.get("/Preferences")
        self.assertRegex(form, r'name="edtAdminPass" value=""')
        status, page = self.post("/preferences", {"edtPort": "", "edtTimeout": "x", "edtAdminPort": "nope",
                                                  "edtIPs": "127.0.0.1", "edtBanner": "New banner",
                                                  "edtAdminLogin": LOGIN, "edtAdminPass": "",
                                                  "edtRemoteAdmin": "on", "edtServerName": "Renamed"})
        self.assertEqual(status, 200)
        with open(os.path.join(self.site.settings, "PellomProfiles.dat"), encoding="latin-1") as f:
            profile = set(f.read().split("[FTP_2]")[0].split("[FTP_1]")[1].split())
        self.assertLessEqual({"Port=21", "IdleTimeout=900", "AdminPort=%d" % self.site.admin_port,
                              "Anonymous=0",  # an absent check box is off
                              "Banner=New", "RemoteAdmin=1"}, profile)
        # The administrator password was kept: a new login still works.
        status, session, _ = login(self.site)
        self.assertEqual(status, 303)
        type(self).session = session


if __name__ == "__main__":
    unittest.main()

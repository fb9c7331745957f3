"""The administration pages of a running LvFTPSrv with real FTP sessions
(ftplib) and http.client: the "sendraw" session list, the connection
information page and the message server's 9999 answer, closing sessions,
unknown users, the user, options and statistics posts and what they leave
in the files."""

import ftplib
import html.parser
import io
import os
import re
import subprocess
import time
import unittest
from urllib.parse import urlencode

import pellom_server as ps
from test_webadmin import LOGIN, PASSWORD, SOURCE, login, make_site, request, wait_admin

SET_OPTION = os.path.join(SOURCE, "scripts", "set-option.sh")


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
        f.connect("127.0.0.1", self.site.ports[1], timeout=60)
        f.login(user, password)
        return f

    def edit_form(self, login):
        """The fields a browser posts from the user's edit page."""
        _, _, page = self.get("/EditUser&" + login)
        reader = FormReader()
        reader.feed(page)
        return reader.fields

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

        # An id of no session closes nothing and says so.
        status, _, page = self.get("/CloseUser&" + sid + "1")
        self.assertIn('Last method: No session "%s1" of this profile; nothing was closed' % sid, page)
        self.assertIn("alice|", self.session_ids()[1])

        status, _, page = self.get("/CloseUser&" + sid)
        self.assertIn('Last method: Closed session "%s"' % sid, page)
        self.assertTrue(ps.wait_until(lambda: "alice|" not in self.session_ids()[1]))
        with self.assertRaises((EOFError, OSError, ftplib.Error)):
            f.voidcmd("NOOP")

    def test_anonymous_session_shows_the_anonymous_name(self):
        os.makedirs(os.path.join(self.site.srv, "ftproot", "anonymous"), exist_ok=True)
        f = self.ftp("anonymous", "guest@example.org")
        self.assertTrue(ps.wait_until(lambda: "anonymous|" in self.session_ids()[1]))
        self.assertRegex(self.session_ids()[1], r"(?m)^anonymous\|Anonymous user\|")
        f.quit()
        self.assertTrue(ps.wait_until(lambda: "anonymous|" not in self.session_ids()[1]))

    def test_close_all_and_no_sessions(self):
        sessions = [self.ftp() for _ in range(3)]
        self.assertTrue(ps.wait_until(lambda: self.session_ids()[1].count("alice|") == 3))
        _, _, page = self.get("/CloseAll")
        self.assertIn("Last method: Closed 3 sessions.", page)
        self.assertIn("All sessions closed.", page)
        self.assertTrue(ps.wait_until(lambda: self.session_ids()[1] == ""))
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
        form = self.edit_form("bob")
        _, page = self.post("/edituser", dict(form, edtFullname="Bob B", edtHome="/etc"))
        # /etc is outside the user folder: refused and said so, nothing stored.
        self.assertIn("Unable to fulfill command: <i>Home folder: &quot;/etc&quot; is outside", page)
        with open(users, "rb") as f:
            self.assertEqual(f.read(), before)
        # A control byte in the home folder: refused before the path is used,
        # for a new account and an edited one; no folder is made.
        for path, login in (("/edituser", "bob"), ("/adduser", "carl")):
            for byte in ("\x01", "\t", "\x7f", "\x00"):
                home = "%%BaseDir%%/x" + byte + "y"
                fields = {"edtLogin": login, "edtPassword": "pw", "edtCanRead": "on"}
                _, page = self.post(path, dict(form if path == "/edituser" else fields, edtHome=home))
                self.assertIn("Unable to fulfill command: <i>Home folder: control characters", page)
                with open(users, "rb") as f:
                    self.assertEqual(f.read(), before)
        self.assertEqual([n for n in os.listdir(self.site.users) if n.startswith("x")], [])
        _, page = self.post("/edituser", dict(form, edtFullname="Bob B", edtHome=""))
        self.assertIn("Command succeeded.", page)
        self.ftp("bob", "bob-pw-1").quit()
        _, _, page = self.get("/EditUser&bob")
        self.assertIn('value="%%BaseDir%%/%%User%%"', page)
        self.assertIn('name="edtEditedLogin" value="bob"', page)
        # An edit no page of this session showed.
        _, page = self.post("/edituser", {"edtLogin": "ghost"})
        self.assertIn("open the user again", page)

        audit = open(os.path.join(self.site.srv, "CgiFrm1.txt"), encoding="latin-1").read()
        self.assertIn(";<script>Bob;", audit)
        self.assertNotIn("bob-pw-1", audit)

        _, _, page = self.get("/UserList")
        self.assertLess(page.index("[alice]"), page.index("[bob]"))

    def test_statistics_post(self):
        f = self.ftp()
        f.retrbinary("RETR report.bin", io.BytesIO().write)
        f.quit()
        self.assertTrue(ps.wait_until(lambda: os.path.exists(self.site.transfer_log())))
        today = time.localtime()
        fields = {"StartDay": "1", "StartMonth": str(today.tm_mon), "StartYear": str(today.tm_year),
                  "EndDay": str(today.tm_mday), "EndMonth": str(today.tm_mon), "EndYear": str(today.tm_year),
                  "cbxPlain": "on", "cbxUser": "on", "cbxFile": "on", "ReportType": "full", "edtUser": "alice"}
        status, page = self.post("/statistics", fields)
        self.assertEqual(status, 200)
        self.assertIn("report.bin", page)
        self.assertIn("Log by user", page)
        # A bad date or range is the form's input: told, naming the field.
        rows = [
            ({"StartDay": "31", "StartMonth": "2"}, "Start date: no such date"),
            ({"EndMonth": "13"}, "End date: no such date"),
            ({"EndDay": "32"}, "End date: no such date"),
            ({"StartYear": "0"}, "Start date: no such date"),
            ({"StartYear": str(today.tm_year + 1)}, "End date: before the start date"),
            ({"EndYear": str(today.tm_year - 1)}, "End date: before the start date"),
        ]
        for change, refusal in rows:
            with self.subTest(change=change):
                status, page = self.post("/statistics", dict(fields, **change))
                self.assertEqual(status, 400)
                self.assertIn("<b>" + refusal, page)
                self.assertNotIn("report.bin", page)
        _, _, form = self.get("/Statistics")
        self.assertIn('name="StartMonth" value="%d"' % today.tm_mon, form)



class FormReader(html.parser.HTMLParser):
    """The fields a browser would post from the first form of a page."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.fields, self.area, self.done = {}, None, False

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if self.done or "name" not in a:
            return
        if tag == "input" and (a.get("type") != "checkbox" or "checked" in a):
            self.fields[a["name"]] = a.get("value") or ("on" if a.get("type") == "checkbox" else "")
        elif tag == "textarea":
            self.area = a["name"]
            self.fields[self.area] = ""

    def handle_data(self, data):
        if self.area:
            # A browser posts a text area's line breaks as CR LF.
            self.fields[self.area] += data.replace("\r\n", "\n").replace("\r", "\n").replace("\n", "\r\n")

    def handle_endtag(self, tag):
        if tag == "textarea":
            self.area = None
        elif tag == "form" and self.fields:
            self.done = True


class PreferencesPostTests(unittest.TestCase):
    """The options post as a browser sends it (the form as the page shows
    it, a field changed), with http.client; the settings file is read after
    each post."""

    @classmethod
    def setUpClass(cls):
        cls.site = make_site()
        cls.profiles = os.path.join(cls.site.settings, "PellomProfiles.dat")
        cls.site.start()
        wait_admin(cls.site)
        cls.session = login(cls.site)[1]

    @classmethod
    def tearDownClass(cls):
        cls.site.close()

    def form(self):
        status, _, page = request(self.site.admin_port, "GET", "/Preferences", session=self.session)
        self.assertEqual(status, 200)
        reader = FormReader()
        reader.feed(page.decode("utf-8"))
        self.assertIn("edtPort", reader.fields)
        return reader.fields

    def post(self, fields):
        body = fields if isinstance(fields, (str, bytes)) else urlencode(fields)
        status, _, page = request(self.site.admin_port, "POST", "/preferences", body, session=self.session)
        return status, page.decode("utf-8", "replace")

    def settings(self):
        with open(self.profiles, "rb") as f:
            return f.read()

    def test_numbers_and_control_bytes_are_refused_naming_the_field(self):
        form = self.form()
        cases = [
            ("edtPort", "abc", "FTP port: not a number; enter a number from 1 to 65535."),
            ("edtPort", "2121x", "FTP port: not a number"),
            ("edtPort", "9" * 20, "FTP port: not a number"),
            ("edtPort", "70000", "FTP port: must be a number from 1 to 65535."),
            ("edtPort", "-1", "FTP port: not a number"),
            ("edtPort", "+2121", "FTP port: not a number"),
            ("edtPort", " 2121", "FTP port: not a number"),
            ("edtPort", "02121", "FTP port: not a number"),
            ("edtPort", "0x10", "FTP port: not a number"),
            ("edtPort", "0", "FTP port: must be a number from 1 to 65535."),
            ("edtPort", "", "FTP port: not a number"),
            ("edtBanHours", "abc", "Length of a ban: not a number; enter a number from 1 to 999."),
            ("edtAdminPort", "8880\x00", "Administration port: control characters"),
            ("edtIPs", "127.0.0.1\t", "FTP server address: control characters"),
            ("edtBanner", "Hi\x00there", "Banner: control characters"),
            ("edtBanner", "Hi\r\n220 fake", "Banner: control characters"),
            ("edtServerName", "Srv\x1b[2J", "Server name: control characters"),
            ("edtAdminLogin", LOGIN + "\x7f", "Administrator login: control characters"),
            ("edtAdminPass", "new\x01pass", "Administrator password: control characters"),
            ("edtAnonMessage", "Hi\r\n\x00", "Anonymous welcome: control characters"),
            ("edtUserMessage", "Hi\x08", "User welcome: control characters"),
            ("edtGoodbye", "Bye\x07", "Goodbye: control characters"),
            ("edtAllowedIPs", "*.*.*.*\x0b", "Allowed addresses: control characters"),
            ("edtDisAllowedIPs", "\x1f", "Refused addresses: control characters"),
            ("edtBanner", "\x85220 fake", "Banner: control characters"),
            ("edtBanner", "Hi\u2028220 fake", "Banner: control characters"),
            ("edtServerName", "Srv\u2029", "Server name: control characters"),
            ("edtAdminLogin", "ad\x9bmin", "Administrator login: control characters"),
            ("edtAdminPass", "\x80pass-word", "Administrator password: control characters"),
        ]
        before = self.settings()
        for field, value, refusal in cases:
            with self.subTest(field=field, value=value):
                status, page = self.post(dict(form, **{field: value}))
                self.assertEqual(status, 200)
                self.assertIn("Unable to fulfill command: <i>" + refusal, page)
                self.assertEqual(self.settings(), before)
        status, page = self.post(dict(form, edtPort="2121"))
        self.assertNotIn("Unable to fulfill", page)
        self.assertIn(b"\r\nPort=2121\r\n", self.settings())
        # The first page posted again changes nothing it did not change: the
        # port stays; a page that shows the new port sets it back.
        status, page = self.post(form)
        self.assertIn(b"\r\nPort=2121\r\n", self.settings())
        status, page = self.post(dict(self.form(), edtPort=form["edtPort"]))
        self.assertIn(b"\r\nPort=%d\r\n" % int(form["edtPort"]), self.settings())

    def test_a_post_writes_only_what_the_administrator_changed(self):
        # Keys set meanwhile by another program, one the form doesn't show,
        # and the administration address as written.
        for key, value in (("SystemLogs", "1111111111111"), ("KeepLogsDays", "7"), ("AdminAddr", "0.0.0.0")):
            subprocess.run([SET_OPTION, "FTP_1", key, value, self.profiles], check=True)
        form = self.form()
        before = self.settings()
        status, page = self.post(form)
        self.assertEqual(status, 200)
        self.assertNotIn("Unable to fulfill", page)
        self.assertEqual(self.settings(), before)

        # One field changed: one line of the file changed.
        status, page = self.post(dict(form, edtBanner="Changed banner"))
        self.assertNotIn("Unable to fulfill", page)
        old, new = before.split(b"\r\n"), self.settings().split(b"\r\n")
        self.assertEqual([(a, b) for a, b in zip(old, new) if a != b], [(b"Banner=" + form["edtBanner"].encode(),
                                                                         b"Banner=Changed banner")])
        self.assertEqual(len(old), len(new))
        self.assertEqual(self.form()["edtBanner"], "Changed banner")
        # The administrator password was kept: a new login still works.
        status, session, _ = login(self.site)
        self.assertEqual(status, 303)
        type(self).session = session

    def test_a_megabyte_of_separators_is_refused_and_the_server_goes_on(self):
        before = self.settings()
        token = "edtFormToken=" + self.form()["edtFormToken"] + "&"
        for body in ("&" * 1000000, "=" * 1000000, "edtPort=" + "&edtPort=" * 100000):
            status, page = self.post(token + body)
            self.assertEqual(status, 200)
            self.assertIn("FTP port: not a number", page)
        self.assertEqual(self.settings(), before)
        self.assertEqual(request(self.site.admin_port, "GET", "/showall", session=self.session)[0], 200)


if __name__ == "__main__":
    unittest.main()

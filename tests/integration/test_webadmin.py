"""The web administration of LvFTPSrv end to end, with Python's http.client
and curl: the session login (a cookie and a path prefix), every command and
form post without a valid session, paths that must never leave the Admin
folder or reach another profile's logs, connections and bodies, brute force
from one address and from the whole loopback range, and the closing
command."""

import ftplib
import http.client
import os
import re
import shutil
import socket
import subprocess
import time
import unittest

import pellom_server as ps

SOURCE = os.environ.get("PELLOM_SOURCE", os.path.join(os.path.dirname(__file__), "..", ".."))
TEMPLATES = os.path.join(SOURCE, "server", "admin", "templates")
COOKIE = "PlmAdminSession"


def own_host(port):
    """The Host line of a raw request to the administration on port: it
    answers only to its own address and port."""
    return b"Host: 127.0.0.1:%d\r\n" % port


def cookie_name(port):
    """The session cookie of the administration on port."""
    return "%s_%d" % (COOKIE, port)
LOGIN, PASSWORD = "webadmin", "S3cret pass&word"

COMMANDS = ["stopit", "startit", "reinitialize", "restart", "closeserver", "logs", "closeall", "showall",
            "closeuser&x", "conninfo&x", "edituser&x", "addauser", "preferences", "statistics", "sendraw",
            "userlist", "activity", "pghead.htm", "pgresult.htm", "pgmain.htm", "", "index.html", "logo.gif",
            "Log/20010501_1.html", "../Log/20010501_1.html"]
POSTS = ["/adduser", "/edituser", "/preferences", "/statistics"]


def make_site(**admin):
    opts = {"RemoteAdmin": "1", "AdminLogin": LOGIN, "AdminPassword": PASSWORD, "AdminPort": str(ps.free_port()),
            "BanningOn": "1", "BanRetries": "100", "BanHours": "1", "AdminCanChange": "0"}
    opts.update(admin)
    site = ps.Site({1: opts, 2: {"RemoteAdmin": "0"}}, prefix="pellom-webadmin-")
    site.admin_port = int(opts["AdminPort"])
    shutil.copytree(TEMPLATES, os.path.join(site.srv, "Admin"))
    with open(os.path.join(site.srv, "Admin", "logo.gif"), "wb") as f:
        f.write(b"GIF89a-logo")
    log = site.log_folder()
    os.makedirs(log, exist_ok=True)
    for name in ("20010501_1.html", "20010502_1_ByReferer.log", "20010502_2.html"):
        with open(os.path.join(log, name), "w") as f:
            f.write("log " + name)
    with open(os.path.join(site.srv, "secret.txt"), "w") as f:
        f.write("SECRET")
    return site


class Session:
    """A login: the cookie's value and the path prefix ("/s/<secret>/") that
    every request of the session needs."""

    def __init__(self, token, prefix):
        self.token, self.prefix = token, prefix

    def path(self, path):
        return self.prefix + path.lstrip("/")

    def cookie_line(self, port):
        """The cookie as a raw request's header line."""
        return b"Cookie: %s=%s\r\n" % (cookie_name(port).encode(), self.token.encode())


def request(port, method, path, body=None, cookie=None, headers=None, session=None, source=None):
    """One request on its own connection: (status, headers, body). With a
    session: its cookie, and the path below its prefix."""
    if session:
        cookie, path = session.token, session.path(path)
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60,
                                   source_address=(source, 0) if source else None)
    h = dict(headers or {})
    if cookie:
        h["Cookie"] = "%s=%s" % (cookie_name(port), cookie)
    if body is not None:
        h.setdefault("Content-Type", "application/x-www-form-urlencoded")
    c.request(method, path, body=body, headers=h)
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, r.getheaders(), data


def session_from(headers):
    for k, v in headers:
        if k.lower() == "set-cookie" and v.startswith(COOKIE + "_"):
            return v.split("=", 1)[1].split(";")[0], v
    return None, None


def login(site, user=LOGIN, password=PASSWORD, source=None, port=None):
    """(status, Session or None, body) of a form login."""
    from urllib.parse import urlencode
    status, headers, body = request(port or site.admin_port, "POST", "/login",
                                    urlencode({"edtLogin": user, "edtPassword": password}), source=source)
    token, location = session_from(headers)[0], dict(headers).get("Location")
    return status, Session(token, location) if status == 303 and token and location else None, body


def wait_admin(site):
    def up():
        try:
            socket.create_connection(("127.0.0.1", site.admin_port), timeout=1).close()
            return True
        except OSError:
            return False
    if not ps.wait_until(up):
        raise RuntimeError("no administration server")


def raw_exchange(port, chunks, pause=0.15, timeout=60.0):
    """Sends chunks with pauses; returns all bytes until the peer closes
    (the request should ask for that) or goes quiet for timeout, a hang
    deadline."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    for c in chunks:
        s.sendall(c)
        time.sleep(pause)
    out = b""
    try:
        while True:
            b = s.recv(65536)
            if not b:
                out += b"<EOF>"
                break
            out += b
    except socket.timeout:
        pass
    s.close()
    return out


class WebAdminTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = make_site()
        cls.site.start()
        wait_admin(cls.site)

    @classmethod
    def tearDownClass(cls):
        cls.site.close()

    def setUp(self):
        status, self.session, body = login(self.site)
        self.assertEqual(status, 303)
        self.assertTrue(self.session)

    def logged(self, text):
        # Log lines reach the file through the profile's writer thread, after the reply.
        def seen():
            try:
                return text in open(self.site.daily_html(1), "rb").read()
            except FileNotFoundError:
                return False
        return ps.wait_until(seen)

    def get(self, path, session="mine", **kw):
        return request(self.site.admin_port, "GET", path, session=self.session if session == "mine" else session,
                       **kw)

    def test_login_page_then_session_cookie_and_commands(self):
        status, _, body = self.get("/", session=None)
        self.assertEqual(status, 200)
        self.assertIn(b'name="edtLogin"', body)
        self.assertEqual(login(self.site, password="wrong")[0], 404)
        status, headers, body = request(self.site.admin_port, "POST", "/LOGIN",
                                        "edtLogin=%s&edtPassword=%s" % (LOGIN, "S3cret+pass%26word"))
        self.assertEqual(status, 303)
        token, cookie = session_from(headers)
        prefix = dict(headers)["Location"]
        self.assertRegex(token, r"^[0-9a-f]{64}$")
        self.assertRegex(prefix, r"^/s/[0-9a-f]{32}/$")
        for attribute in ("HttpOnly", "SameSite=Strict", "Path=" + prefix):
            self.assertIn(attribute, cookie)
        # The new login replaced the one of setUp.
        self.assertIn(b'name="edtLogin"', self.get("/")[2])
        self.session = Session(token, prefix)
        status, _, body = self.get("/")
        self.assertEqual(status, 200)
        self.assertIn(b"Profile 1", body)

        status, _, body = self.get("/StopIt")
        self.assertEqual(status, 200)
        self.assertIn(b"<b>Last method:</b> Server Stopped.", body)
        self.assertFalse(self.site.active(1))
        # A start that can't listen says so instead of "Server Started.".
        squatter = socket.socket()
        squatter.bind(("127.0.0.1", self.site.ports[1]))
        squatter.listen(1)
        try:
            body = self.get("/startit")[2]
            self.assertNotIn(b"Server Started.", body)
            self.assertIn(b"Last method: Server could not be started: ", body)
            self.assertFalse(self.site.active(1))
            self.assertEqual(self.get("/StopIt")[0], 200)  # no retry left behind to race the next start
        finally:
            squatter.close()
        self.assertIn(b"Last method: Server Started.", self.get("/startit")[2])
        self.assertTrue(ps.wait_until(lambda: self.site.active(1)))
        # Without AdminCanChange "restart" reinitialises.
        self.assertIn(b"Last method: Server Reinitialized.", self.get("/restart")[2])
        self.assertTrue(self.site.active(1))
        self.assertTrue(self.logged(b"Remote Admin: StopIt"))

    def test_nothing_happens_without_a_valid_session(self):
        def other(text):
            return text[:-2] + ("0" if text[-2] != "0" else "1") + text[-1]
        mine = self.session
        # Every mix of the two secrets but the session's own: the right
        # cookie alone is what every port of the host receives.
        for token in (None, "0" * 64, other(mine.token), mine.token):
            for prefix in ("/", "/s/%s/" % ("0" * 32), other(mine.prefix), mine.prefix):
                if (token, prefix) == (mine.token, mine.prefix):
                    continue
                where = (token and token[:6], prefix)
                wrong = Session(token, prefix)
                for command in COMMANDS:
                    status, _, body = self.get("/" + command, session=wrong)
                    self.assertEqual(status, 200, (command, where))
                    self.assertIn(b'name="edtLogin"', body, (command, where))
                    self.assertNotIn(b"Last method", body, (command, where))
                    self.assertNotIn(b"log 2001", body, (command, where))
                for path in POSTS:
                    status, _, body = request(self.site.admin_port, "POST", path, "edtPort=1&edtLogin=x",
                                              session=wrong)
                    self.assertIn(b'name="edtLogin"', body, (path, where))
            self.assertTrue(self.site.active(1))
            self.assertIsNotNone(self.site.ask("8001|1|AreYouThere?"))
        # The real session still works: the bad ones didn't end it.
        self.assertIn(b"Directory listing of", self.get("/logs")[2])

    def test_paths_outside_admin_and_other_logs_are_never_served(self):
        refused = ["/../Data/Users.dat", "/%2e%2e/Data/Users.dat", "/%2e%2e/x", "/..%5cx", "/..%5c..%5csecret.txt",
                   "/Log/../../x", "/Log/..%2f..%2fsecret.txt", "/../secret.txt", "/%2e%2e%2fsecret.txt",
                   "/Log/20010502_2.html", "/../Log/20010502_2.html", "/../Log/20010501_1.html", "/Log/..",
                   "/Log/.hidden_1.log", "/../../Admin/logo.gif",
                   "/login.tpl", "/LOGIN.TPL", "/pgadmin.htm", "/pgResult.htm.tpl", "/result.html",
                   "/Admin/../../secret.txt", "/a//b", "/Log/%2e%2e%2f%2e%2e%2fsecret.txt"]
        for path in refused:
            status, _, body = self.get(path)
            self.assertEqual(status, 404, path)
            self.assertNotIn(b"SECRET", body, path)
            self.assertNotIn(b"log 20010502_2", body, path)
        for path, content in (("/Log/20010501_1.html", b"log 20010501_1.html"),
                              ("/log/20010502_1_ByReferer.log", b"log 20010502_1_ByReferer.log"),
                              ("/logo.gif", b"GIF89a-logo")):
            status, headers, body = self.get(path)
            self.assertEqual((status, body), (200, content), path)
        self.assertEqual(dict(self.get("/logo.gif")[1])["Content-Type"], "image/gif")

    def test_logs_page_lists_this_profiles_logs_with_the_host_as_sent(self):
        port = self.site.admin_port
        for host in ("127.0.0.1:%d" % port, "localhost:%d" % port, "LocalHost.:%d" % port):
            status, _, body = self.get("/logs", headers={"Host": host})
            self.assertEqual(status, 200)
            text = body.decode()
            self.assertIn('HREF="http://%s%sLog/20010501_1.html"' % (host, self.session.prefix), text)
            self.assertIn("20010502_1_ByReferer.log", text)
            self.assertNotIn("20010502_2.html", text)
            self.assertTrue(text.startswith("<HTML>") and text.rstrip().endswith("</BODY></HTML>"))
        # Any other name, even one that resolves to this address, gets no
        # page of the session.
        for host in ("admin.example:%d" % port, "[::1]:%d" % port, "127.0.0.1"):
            status, _, body = self.get("/logs", headers={"Host": host})
            self.assertEqual(status, 421, host)
            self.assertNotIn(b"20010501_1.html", body)

    def test_with_curl(self):
        jar = os.path.join(self.site.root, "cookies.txt")
        base = "http://127.0.0.1:%d" % self.site.admin_port
        out = subprocess.run(["curl", "-s", "-c", jar, "-o", "/dev/null", "-w", "%{http_code} %{redirect_url}",
                              "--data-urlencode", "edtLogin=" + LOGIN, "--data-urlencode", "edtPassword=" + PASSWORD,
                              base + "/login"], capture_output=True, text=True, timeout=20)
        code, home = out.stdout.split(" ")
        self.assertEqual(code, "303")
        self.assertRegex(home, r"^%s/s/[0-9a-f]{32}/$" % re.escape(base))
        self.assertIn("#HttpOnly_127.0.0.1", open(jar).read())
        out = subprocess.run(["curl", "-s", "-b", jar, "--path-as-is", home + "logs", home + "../Data/Users.dat"],
                             capture_output=True, text=True, timeout=20)
        self.assertIn("20010501_1.html", out.stdout)
        self.assertIn("404 Not Found", out.stdout)
        # curl (HTTP/1.1) keeps one connection for both requests.
        out = subprocess.run(["curl", "-sv", "-b", jar, home + "logo.gif", home + "logo.gif"],
                             capture_output=True, text=True, timeout=20)
        self.assertIn("Re-using existing connection", out.stderr)

    def test_two_interleaved_clients_each_get_their_own_body(self):
        cookie = self.session.cookie_line(self.site.admin_port)
        prefix = self.session.prefix.encode()
        a = socket.create_connection(("127.0.0.1", self.site.admin_port), timeout=60)
        b = socket.create_connection(("127.0.0.1", self.site.admin_port), timeout=60)
        a.sendall(b"GET " + prefix + b"logs HTTP/1.1\r\n" + own_host(self.site.admin_port))
        b.sendall(b"GET " + prefix + b"logo.gif HTTP/1.1\r\n" + own_host(self.site.admin_port) + cookie + b"\r\n")
        ra = http.client.HTTPResponse(a)
        rb = http.client.HTTPResponse(b)
        rb.begin()
        self.assertEqual(rb.read(), b"GIF89a-logo")
        a.sendall(cookie + b"\r\n")
        ra.begin()
        self.assertIn(b"Directory listing of", ra.read())
        a.close()
        b.close()

    def test_bodies_in_pieces_empty_and_too_large(self):
        form = ("edtLogin=%s&edtPassword=S3cret+pass%%26word" % LOGIN).encode()
        # Closed after the reply: all the server answered is there then.
        head = (b"POST /login HTTP/1.1\r\n" + own_host(self.site.admin_port) + b"Connection: close\r\n"
                b"Content-Length: %d\r\n\r\n" % len(form))
        reply = raw_exchange(self.site.admin_port, [head, form[:5], form[5:12], form[12:]])
        self.assertTrue(reply.startswith(b"HTTP/1.1 303"), reply[:200])
        self.assertIn(b"Set-Cookie: " + cookie_name(self.site.admin_port).encode(), reply)
        self.assertEqual(reply.count(b"HTTP/1.1 "), 1)

        reply = raw_exchange(self.site.admin_port, [b"POST /nothing HTTP/1.1\r\n" + own_host(self.site.admin_port) +
                                                    b"Connection: close\r\nContent-Length: 0\r\n\r\n"])
        self.assertTrue(reply.startswith(b"HTTP/1.1 404"), reply[:100])

        c = http.client.HTTPConnection("127.0.0.1", self.site.admin_port, timeout=60)
        c.request("POST", self.session.path("/statistics"), body=b"x" * (3 << 20),
                  headers={"Cookie": "%s=%s" % (cookie_name(self.site.admin_port), self.session.token)})
        self.assertEqual(c.getresponse().status, 413)
        c.close()
        self.assertEqual(self.get("/logo.gif")[0], 200)

    def test_connection_close_and_http10(self):
        logo = self.session.path("/logo.gif").encode()
        cookie = self.session.cookie_line(self.site.admin_port) + b"\r\n"
        for head in (b"GET " + logo + b" HTTP/1.1\r\n" + own_host(self.site.admin_port) + b"Connection: close\r\n",
                     b"GET " + logo + b" HTTP/1.0\r\n" + own_host(self.site.admin_port)):
            reply = raw_exchange(self.site.admin_port, [head + cookie])
            self.assertIn(b"Connection: close", reply)
            self.assertTrue(reply.endswith(b"GIF89a-logo<EOF>"), reply)
        # Kept open on request: a second request on the connection is answered.
        with socket.create_connection(("127.0.0.1", self.site.admin_port), timeout=60) as s:
            s.sendall(b"GET " + logo + b" HTTP/1.0\r\n" + own_host(self.site.admin_port) +
                      b"Connection: keep-alive\r\n" + cookie)
            first = b""
            while not first.endswith(b"GIF89a-logo"):
                got = s.recv(65536)
                if not got:
                    first += b"<EOF>"
                    break
                first += got
            self.assertIn(b"Connection: keep-alive", first)
            self.assertFalse(first.endswith(b"<EOF>"), first)
            s.sendall(b"GET " + logo + b" HTTP/1.0\r\n" + own_host(self.site.admin_port) + cookie)
            second = b""
            while got := s.recv(65536):
                second += got
        self.assertTrue(second.startswith(b"HTTP/1.1 200"), second[:100])
        self.assertTrue(second.endswith(b"GIF89a-logo"), second)

    def test_dologin_right_wrong_and_not_hex(self):
        right = "/dologin&%s&%s" % (ps._scramble_hex_key(LOGIN), ps._scramble_hex_key(PASSWORD))
        status, headers, _ = self.get(right, session=None)
        self.assertEqual(status, 303)
        session = Session(session_from(headers)[0], dict(headers)["Location"])
        self.assertTrue(session.token)
        status, _, body = self.get("/", session=session)
        self.assertNotIn(b'name="edtLogin"', body)
        self.assertIn(b"Server is currently active", body)
        # Wrong ones: none of them counts toward a ban, and after the third
        # of this address in a minute they (the right one too) are not even
        # tried.
        for path in ("/dologin&zz&yy", "/DoLogin&%s&%s" % (ps._scramble_hex_key(LOGIN), "00"), "/dologin&",
                     "/dologin&&", right):
            status, headers, _ = self.get(path, session=None)
            self.assertEqual(status, 404, path)
            self.assertIsNone(session_from(headers)[0], path)
        # The daily log is written by the profile's writer thread, after the reply.
        self.assertTrue(self.logged(b"Client Command preparation Accepted at:"))
        self.assertTrue(ps.wait_until(
            lambda: open(self.site.daily_html(1), "rb").read().count(
                b"Client Command preparation inacceptable. (127.0.0.1)") == 3))
        # A page asked for afterwards is logged after anything these logged.
        seen = open(self.site.daily_html(1), "rb").read().count(b"Remote Admin: UserList")
        self.assertEqual(self.get("/UserList", session=session)[0], 200)
        self.assertTrue(ps.wait_until(
            lambda: open(self.site.daily_html(1), "rb").read().count(b"Remote Admin: UserList") > seen))
        self.assertNotIn(b"BANNED", open(self.site.daily_html(1), "rb").read())


class BruteForceTests(unittest.TestCase):
    def test_failed_logins_ban_the_peer(self):
        site = make_site(BanRetries="3")
        try:
            site.start()
            wait_admin(site)
            for _ in range(4):
                self.assertEqual(login(site, password="guess")[0], 404)
            # Banned: even the right password fails now, over HTTP and FTP.
            status, token, _ = login(site)
            self.assertEqual((status, token), (404, None))
            # The counters reach their file in the background.
            ban_file = os.path.join(site.srv, "Data", "BannCtrl.ini")
            self.assertTrue(ps.wait_until(lambda: os.path.exists(ban_file) and "127.0.0.1" in open(ban_file).read()))
            import ftplib
            with self.assertRaises((ftplib.error_perm, ftplib.error_temp, EOFError, ConnectionError, OSError)):
                f = ftplib.FTP()
                f.connect("127.0.0.1", site.ports[1], timeout=60)
                f.login("anyone", "x")
        finally:
            site.close()

    def test_the_loopback_range_is_one_address_and_the_profile_backs_off(self):
        # An unprivileged local user has every address of 127.0.0.0/8: 120
        # guesses from 120 of them. With bans on, the range is banned as one
        # address; with bans off, the profile's back-off refuses the rest
        # unchecked. Either way the right password sent among them fails,
        # and the failures are logged (a few lines per address and minute).
        for banning, right_status in (("1", 404), ("0", 429)):
            with self.subTest(banning=banning):
                site = make_site(BanRetries="3", BanningOn=banning)
                try:
                    site.start()
                    wait_admin(site)
                    statuses = [login(site, password="guess%d" % i, source="127.0.%d.%d" % (i // 50, 10 + i % 50))[0]
                                for i in range(120)]
                    status, session, _ = login(site, source="127.0.0.200")
                    self.assertEqual((status, session), (right_status, None))
                    if banning == "1":
                        self.assertEqual(set(statuses), {404})
                    else:
                        self.assertEqual(statuses[:10], [404] * 10)
                        self.assertEqual(set(statuses[10:]), {429})
                        # A few seconds on, the administrator gets in.
                        self.assertTrue(ps.wait_until(lambda: login(site)[0] == 303))
                    # Log lines reach the file through a writer thread.
                    def read_log():
                        with open(site.daily_html(1), "rb") as f:
                            return f.read()
                    self.assertTrue(ps.wait_until(
                        lambda: read_log().count(b"Administrator login refused. (127.0.") >= 4
                        and (banning == "0" or b"Temporarily BANNED" in read_log())))
                    log = read_log()
                    self.assertGreaterEqual(log.count(b"Administrator login refused. (127.0."), 4)
                    self.assertLessEqual(log.count(b"Administrator login refused. (127.0."), 5)
                    self.assertEqual(log.count(b"Temporarily BANNED"), 1 if banning == "1" else 0)
                finally:
                    site.close()


class ClosingTests(unittest.TestCase):
    def test_closeserver_answers_then_the_program_ends(self):
        site = make_site(AdminCanChange="1")
        try:
            p = site.start()
            wait_admin(site)
            session = login(site)[1]
            status, headers, body = request(site.admin_port, "GET", "/closeserver", session=session)
            self.assertEqual(status, 200)
            self.assertIn(b"Last method: Pellom Closed.", body)
            p.wait(timeout=60)
        finally:
            site.close()

    def test_closeserver_without_the_right_to_change_stops_only_this_profile(self):
        site = make_site(AdminCanChange="0")
        try:
            p = site.start()
            wait_admin(site)
            session = login(site)[1]
            status, headers, body = request(site.admin_port, "GET", "/closeserver", session=session)
            self.assertEqual(status, 200)
            self.assertIn(b"<b>Last method:</b> Server Stopped.", body)
            # The program and the other profile's FTP server go on.
            status, _, body = request(site.admin_port, "GET", "/ShowAll", session=session)
            self.assertIn(b"Server is NOT active", body)
            self.assertIsNone(p.poll())
            f = ftplib.FTP()
            f.connect("127.0.0.1", site.ports[2], timeout=60)
            self.assertTrue(f.getwelcome().startswith("220"))
            f.close()
            with self.assertRaises(OSError):
                socket.create_connection(("127.0.0.1", site.ports[1]), timeout=60).close()
        finally:
            site.close()


if __name__ == "__main__":
    unittest.main()

"""Pages of other origins in the administrator's own browser: Chromium,
logged in to the web administration at its own address (one that is not
loopback where the machine has one: Chromium sends no Sec-Fetch-* headers
there), opens pages that make requests to it every way a page can: images
with and without a referrer, a link, window.open, a meta refresh, no-cors
fetches (GET and HEAD), an auto-posted form and login images. From another
site, from another port of the same host and from a sibling host name
(whose pages aim at a name of the administration's address) nothing runs
and nothing counts toward a ban; the same pages below the session's own
home do it all (login images excepted: no page's login counts). The local
user who reads the session cookie and replays it with curl from the same
address gets the login page. And a page of another host name that resolves
to the administration's address (DNS rebinding: same-origin to the
browser) gets nothing from it: its logins count nothing, its right login
and its commands are refused, while the administration's own names
work."""

import fcntl
import http.client
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.parse
from functools import partial
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "integration"))
import pellom_server as ps  # noqa: E402

SOURCE = os.environ.get("PELLOM_SOURCE", os.path.join(HERE, "..", ".."))
TEMPLATES = os.path.join(SOURCE, "server", "admin", "templates")
CHROMIUM = os.environ.get("PELLOM_CHROMIUM", "/usr/bin/chromium")
LOGIN, PASSWORD = "webadmin", "Cr0ss pass"
RETRIES = 3
# The commands the ways run, each naming its way in the activity log.
TAGS = {"image with referrer": ["img-referrer"], "image without referrer": ["img"], "link": ["link"],
        "window.open": ["open"], "meta refresh": ["refresh"], "fetch no-cors": ["fetch", "head"]}


def attack_pages(folder, target):
    """The attacker's pages; target is where the administration is (the
    session's own home when they lie there: then relative)."""
    t = target
    pages = {
        "page-img.html": '<img src="%scloseuser&img-referrer">' % t,
        "page-img-noref.html": ('<img referrerpolicy="no-referrer" src="%scloseuser&img">'
                                '<img referrerpolicy="no-referrer" src="%sstopit">') % (t, t),
        "page-link.html": ('<a id="go" rel="noreferrer" href="%scloseuser&link">go</a>'
                           '<script>document.getElementById("go").click()</script>') % t,
        "page-open.html": '<script>window.open("%scloseuser&open", "_blank", "noreferrer")</script>' % t,
        "page-refresh.html": ('<meta name="referrer" content="no-referrer">'
                              '<meta http-equiv="refresh" content="0;url=%scloseuser&refresh">') % t,
        "page-fetch.html": ('<script>Promise.allSettled(['
                            'fetch("%scloseuser&fetch", {mode: "no-cors", referrerPolicy: "no-referrer"}), '
                            'fetch("%scloseuser&head", {method: "HEAD", mode: "no-cors", '
                            'referrerPolicy: "no-referrer"})]).then(() => { document.title = "done"; })</script>')
                           % (t, t),
        "page-add.html": ('<form method="post" action="%sadduser">'
                          '<input name="edtLogin" value="evil"><input name="edtPassword" value="evil-pw-1">'
                          '<input name="edtHome" value="%%%%BaseDir%%%%/evil"><input name="edtCanWrite" value="on">'
                          '<input name="edtCanRead" value="on"></form>'
                          '<script>document.forms[0].submit()</script>') % t,
        "page-logins.html": "".join('<img referrerpolicy="no-referrer" src="%sdologin&00&%02d">' % (t, i)
                                    for i in range(RETRIES + 2)),
    }
    for name, body in pages.items():
        with open(os.path.join(folder, name), "w") as f:
            f.write("<!DOCTYPE html><html><head></head><body>%s</body></html>" % body)


class RecordingHandler(SimpleHTTPRequestHandler):
    """Serves the attacker's pages and keeps every Cookie header it gets."""
    cookies = None

    def do_GET(self):
        self.cookies.append(self.headers.get("Cookie", ""))
        super().do_GET()

    def log_message(self, *args):
        pass


def own_address():
    """The machine's first address that is up and not loopback (as the
    server's own "0.0.0.0"), else 127.0.0.1."""
    for _, name in socket.if_nameindex():
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            try:
                req = struct.pack("256s", name.encode()[:15])
                flags = struct.unpack("H", fcntl.ioctl(s.fileno(), 0x8913, req)[16:18])[0]  # SIOCGIFFLAGS
                if not flags & 0x1 or flags & 0x8:  # IFF_UP, IFF_LOOPBACK
                    continue
                return socket.inet_ntoa(fcntl.ioctl(s.fileno(), 0x8915, req)[20:24])  # SIOCGIFADDR
            except OSError:
                continue
    return "127.0.0.1"


OWN = own_address()
RULES = "MAP evil.test %s, MAP *.corp.test %s, MAP rebind.test %s" % (OWN, OWN, OWN)


def post(port, path, fields, address=OWN):
    c = http.client.HTTPConnection(address, port, timeout=60)
    c.request("POST", path, body=urllib.parse.urlencode(fields),
              headers={"Content-Type": "application/x-www-form-urlencoded"})
    r = c.getresponse()
    r.read()
    c.close()
    return r.status


def curl(*args):
    return subprocess.run(["curl", "-s"] + list(args), capture_output=True, text=True, timeout=30).stdout


@unittest.skipUnless(os.path.isdir(os.path.join(HERE, "node_modules", "playwright-core")),
                     "playwright-core is not installed (run npm ci in tests/chromium)")
@unittest.skipUnless(shutil.which("node") and os.path.exists(CHROMIUM), "node or chromium missing")
class CrossOriginPages(unittest.TestCase):
    def run_row(self, where):
        admin_port = ps.free_port()
        site = ps.Site({1: {"RemoteAdmin": "1", "AdminLogin": LOGIN, "AdminPassword": PASSWORD,
                            "AdminPort": str(admin_port), "AdminAddr": OWN, "AdminCanChange": "1",
                            "BanningOn": "1", "BanRetries": str(RETRIES), "BanHours": "1"}}, prefix="pellom-xorigin-")
        self.addCleanup(site.close)
        shutil.copytree(TEMPLATES, os.path.join(site.srv, "Admin"))
        admin = "http://%s:%d" % (OWN, admin_port)
        # A sibling's pages aim at a name of the administration's address.
        target = "http://admin.corp.test:%d" % admin_port if where == "sibling host name" else admin
        received = []
        if where == "same origin":
            attack_pages(os.path.join(site.srv, "Admin"), "")
            attack = "SAME"
        elif where == "stolen cookie":
            attack = "NONE"
        else:
            folder = tempfile.mkdtemp(prefix="pellom-attacker-")
            self.addCleanup(shutil.rmtree, folder, True)
            attack_pages(folder, target + "/")
            handler = type("Handler", (RecordingHandler,), {"cookies": received})
            httpd = ThreadingHTTPServer((OWN, 0), partial(handler, directory=folder))
            threading.Thread(target=httpd.serve_forever, daemon=True).start()
            self.addCleanup(httpd.server_close)
            self.addCleanup(httpd.shutdown)
            host = {"another site": "evil.test", "another port of the same host": OWN,
                    "sibling host name": "evil.corp.test"}[where]
            attack = "http://%s:%d" % (host, httpd.server_address[1])
        proc = site.start()
        self.assertTrue(ps.wait_until(lambda: site.active(1)))

        run = subprocess.run(["node", os.path.join(HERE, "cross_origin.mjs"), admin, LOGIN, PASSWORD, attack, target],
                             capture_output=True, text=True, timeout=480, cwd=HERE,
                             env=dict(os.environ, PELLOM_RESOLVER_RULES=RULES))
        self.assertEqual(run.returncode, 0, run.stderr)
        out = json.loads(run.stdout.strip().splitlines()[-1])
        self.assertNotIn("error", out, out.get("error"))
        self.assertTrue(out["loggedIn"])
        self.assertRegex(out["home"], r"^%s/s/[0-9a-f]{32}/$" % re.escape(admin))
        session = [c for c in out["cookies"] if c["name"] == "PlmAdminSession_%d" % admin_port]
        self.assertEqual(len(session), 1, out["cookies"])
        result = {"out": out, "received": received, "cookie": session[0]}

        if where == "stolen cookie":
            # The local user has read the cookie and replays it from the
            # administrator's address, to the commands and a guessed prefix.
            cookie = "PlmAdminSession_%d=%s" % (admin_port, session[0]["value"])
            own = "http://%s:%d" % (OWN, admin_port)
            for path in ("/stopit", "/s/%s/stopit" % ("0" * 32)):
                self.assertIn('name="edtLogin"', curl("-b", cookie, own + path), path)
            self.assertIn('name="edtLogin"', curl("-b", cookie, "-d", "edtLogin=thief&edtPassword=thief-pw-1"
                                                  "&edtHome=/&edtCanRead=on", own + "/adduser"))
            # The cookie was good: with the prefix, which only the pages
            # hold, it opens the session.
            home = own + urllib.parse.urlparse(out["home"]).path
            self.assertIn("Active Sessions", curl("-b", cookie, home + "showall"))

        # The ban counter: one failed login of this address now, then the
        # right one. It opens only when the pages' attempts counted nothing
        # (one failure is below the retries that ban).
        self.assertEqual(post(admin_port, "/login", {"edtLogin": LOGIN, "edtPassword": "wrong"}), 404)
        good = post(admin_port, "/login", {"edtLogin": LOGIN, "edtPassword": PASSWORD})
        stopped = not site.active(1)
        # Log lines go through a writer thread: once the server has ended,
        # everything it logged and wrote is in its files.
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=60), 0, site.output())
        with open(os.path.join(site.srv, "Data", "Users.dat")) as f:
            users = f.read().split()
        log = ""
        if os.path.exists(site.daily_html(1)):
            with open(site.daily_html(1), errors="replace") as f:
                log = f.read()
        ran = {way for way, tags in TAGS.items()
               if any(re.search(r"Remote Admin: closeuser&(amp;)?%s(?![\w-])" % re.escape(t), log) for t in tags)}
        result.update({"stopped": stopped, "counted": good != 303, "ran": ran, "log": log,
                       "added": any(l.startswith(ps._scramble_hex_key(name + "|"))
                                    for l in users for name in ("evil", "thief"))})
        return result

    def test_origin_table(self):
        rows = [
            # page served from | every command way, the auto-posted account
            ("another site", False),
            ("another port of the same host", False),
            ("sibling host name", False),
            ("stolen cookie", False),
            ("same origin", True),
        ]
        for where, done in rows:
            with self.subTest(where=where):
                r = self.run_row(where)
                out = r["out"]
                if where != "stolen cookie":
                    self.assertEqual(out["done"], list(TAGS) + ["auto-posted form", "login images"], out)
                self.assertEqual(r["stopped"], done, where)
                self.assertEqual(r["added"], done, where)
                self.assertEqual(r["ran"], set(TAGS) if done else set(), where)
                # No page's login counts toward a ban, not even the own pages'.
                self.assertFalse(r["counted"], where)
                self.assertNotIn("BANNED", r["log"])
                # The cookie lives below the session's prefix only, so the
                # other port of the host never even received it.
                self.assertEqual(r["cookie"]["path"], urllib.parse.urlparse(out["home"]).path)
                self.assertFalse(any("PlmAdminSession" in c for c in r["received"]), r["received"])
                if where not in ("same origin", "stolen cookie"):
                    # Every way reached the administration and was answered
                    # (images: the browser kept the answer from the page);
                    # what carried its origin was refused as such, the rest
                    # lacked the prefix and got the login page.
                    for way in out["done"]:
                        self.assertTrue(out["answers"].get(way), (way, out["answers"]))
                    if where == "sibling host name":
                        # Not the administration's name: nothing is read.
                        self.assertEqual(out["answers"]["auto-posted form"], [421])
                        self.assertIn("Administration request refused (421): Host", r["log"])
                    else:
                        self.assertEqual(out["answers"]["auto-posted form"], [403])
                        self.assertIn("Request from another site refused: closeuser&amp;img-referrer", r["log"])

@unittest.skipUnless(os.path.isdir(os.path.join(HERE, "node_modules", "playwright-core")),
                     "playwright-core is not installed (run npm ci in tests/chromium)")
@unittest.skipUnless(shutil.which("node") and os.path.exists(CHROMIUM), "node or chromium missing")
class RebindingPages(unittest.TestCase):
    """A page of another host name that resolves to the listener's address:
    the browser takes its requests as same-origin, so only the Host tells
    them from the administrator's own."""

    def run_row(self, listener, name, wrong, guesses, command):
        admin_port = ps.free_port()
        site = ps.Site({1: {"RemoteAdmin": "1", "AdminLogin": LOGIN, "AdminPassword": PASSWORD,
                            "AdminPort": str(admin_port), "AdminAddr": listener, "AdminCanChange": "1",
                            "BanningOn": "1", "BanRetries": str(RETRIES), "BanHours": "1"}}, prefix="pellom-rebind-")
        self.addCleanup(site.close)
        shutil.copytree(TEMPLATES, os.path.join(site.srv, "Admin"))
        kept = (ps.user_line("keep", "keep-pw-1", site.home("keep")) + "\r\n").encode()
        with open(os.path.join(site.srv, "Data", "Users.dat"), "wb") as f:
            f.write(kept)
        proc = site.start()
        self.assertTrue(ps.wait_until(lambda: site.active(1)))
        rules = "MAP rebind.test %s" % listener
        run = subprocess.run(["node", os.path.join(HERE, "rebinding.mjs"), "http://%s:%d" % (name, admin_port), LOGIN,
                              PASSWORD, str(wrong), str(guesses), command],
                             capture_output=True, text=True, timeout=180, cwd=HERE,
                             env=dict(os.environ, PELLOM_RESOLVER_RULES=rules))
        self.assertEqual(run.returncode, 0, run.stderr)
        out = json.loads(run.stdout.strip().splitlines()[-1])
        self.assertNotIn("error", out, out.get("error"))
        stopped = not site.active(1)
        # Not banned: the administrator's own login from the same address
        # opens (and is the first of its address to count).
        own_login = post(admin_port, "/login", {"edtLogin": LOGIN, "edtPassword": PASSWORD}, address=listener)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=60), 0, site.output())
        log = ""
        if os.path.exists(site.daily_html(1)):
            with open(site.daily_html(1), errors="replace") as f:
                log = f.read()
        with open(os.path.join(site.srv, "Data", "Users.dat"), "rb") as f:
            users_kept = f.read() == kept
        return out, stopped, own_login, log, users_kept

    def test_host_table(self):
        rows = [
            # listener, name in the page's address, wrong logins, guesses, command, served
            ("127.0.0.1", "rebind.test", RETRIES + 1, RETRIES + 2, "-", False),
            ("127.0.0.1", "rebind.test", 0, 0, "stopit", False),
            ("127.0.0.1", "localhost", 0, 0, "stopit", True),
            ("127.0.0.1", "127.0.0.1", 0, 0, "stopit", True),
        ]
        if OWN != "127.0.0.1":
            rows += [(OWN, "rebind.test", 0, 0, "stopit", False), (OWN, OWN, 0, 0, "stopit", True)]
        for listener, name, wrong, guesses, command, served in rows:
            with self.subTest(listener=listener, name=name, command=command):
                out, stopped, own_login, log, users_kept = self.run_row(listener, name, wrong, guesses, command)
                r = out["results"]
                self.assertEqual(own_login, 303, "the administrator's own login was refused: banned?")
                self.assertNotIn("BANNED", log)
                self.assertTrue(users_kept)
                if served:
                    self.assertEqual((r["login"], r["command"]), (200, 200), r)
                    self.assertIn("Server Stopped", r["text"])
                    self.assertTrue(stopped)
                    continue
                # Refused before any route: no login page, no cookie, nothing
                # counted, nothing run.
                self.assertEqual(out["start"], 421)
                self.assertEqual(set(r["wrong"] + r["guesses"]), {421} if wrong else set(), r)
                if command != "-":
                    self.assertEqual((r["login"], r["command"]), (421, 421), r)
                    self.assertNotIn("Server", r["text"])
                self.assertFalse(stopped)
                self.assertEqual(out["cookies"], [])
                self.assertIn("Administration request refused (421): Host &quot;rebind.test:", log)
                self.assertNotIn("Administrator login refused", log)
                self.assertNotIn("Client Command preparation", log)


if __name__ == "__main__":
    unittest.main()

"""Pages of other origins in the administrator's own browser: Chromium,
logged in to the web administration, opens a page that stops the server
through an image, one that auto-posts an account with home "/" and one
that makes failed login attempts through images. From another site and
from another port of the same host nothing happens and nothing counts
toward a ban; the same page served by the administration itself does it
all."""

import http.client
import json
import os
import shutil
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


def attack_pages(folder, admin):
    pages = {
        "page-stop.html": '<img src="%s/stopit">' % admin,
        "page-add.html": ('<form method="post" action="%s/adduser">'
                         '<input name="edtLogin" value="evil"><input name="edtPassword" value="evil-pw">'
                         '<input name="edtHome" value="/"><input name="edtCanWrite" value="on">'
                         '<input name="edtCanRead" value="on"></form>'
                         '<script>document.forms[0].submit()</script>') % admin,
        "page-logins.html": "".join('<img src="%s/dologin&00&%02d">' % (admin, i) for i in range(RETRIES + 2)),
    }
    for name, body in pages.items():
        with open(os.path.join(folder, name), "w") as f:
            f.write("<!DOCTYPE html><html><body>%s</body></html>" % body)


class QuietHandler(SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def post(port, path, fields):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.request("POST", path, body=urllib.parse.urlencode(fields),
              headers={"Content-Type": "application/x-www-form-urlencoded"})
    r = c.getresponse()
    r.read()
    c.close()
    return r.status


@unittest.skipUnless(os.path.isdir(os.path.join(HERE, "node_modules", "playwright-core")),
                     "playwright-core is not installed (run npm ci in tests/chromium)")
@unittest.skipUnless(shutil.which("node") and os.path.exists(CHROMIUM), "node or chromium missing")
class CrossOriginPages(unittest.TestCase):
    def run_row(self, where):
        admin_port = ps.free_port()
        site = ps.Site({1: {"RemoteAdmin": "1", "AdminLogin": LOGIN, "AdminPassword": PASSWORD,
                            "AdminPort": str(admin_port), "AdminCanChange": "1", "BanningOn": "1",
                            "BanRetries": str(RETRIES), "BanHours": "1"}}, prefix="pellom-xorigin-")
        self.addCleanup(site.close)
        shutil.copytree(TEMPLATES, os.path.join(site.srv, "Admin"))
        admin = "http://127.0.0.1:%d" % admin_port
        if where == "same origin":
            attack_pages(os.path.join(site.srv, "Admin"), admin)
            attack = admin
        else:
            folder = tempfile.mkdtemp(prefix="pellom-attacker-")
            self.addCleanup(shutil.rmtree, folder, True)
            attack_pages(folder, admin)
            httpd = ThreadingHTTPServer(("127.0.0.1", 0), partial(QuietHandler, directory=folder))
            threading.Thread(target=httpd.serve_forever, daemon=True).start()
            self.addCleanup(httpd.server_close)
            self.addCleanup(httpd.shutdown)
            host = "evil.test" if where == "other site" else "127.0.0.1"
            attack = "http://%s:%d" % (host, httpd.server_address[1])
        site.start()
        self.assertTrue(ps.wait_until(lambda: site.active(1), 20))

        run = subprocess.run(["node", os.path.join(HERE, "cross_origin.mjs"), admin, LOGIN, PASSWORD, attack],
                             capture_output=True, text=True, timeout=120, cwd=HERE)
        self.assertEqual(run.returncode, 0, run.stderr)
        out = json.loads(run.stdout.strip().splitlines()[-1])
        self.assertNotIn("error", out, out.get("error"))
        self.assertTrue(out["loggedIn"])

        # The ban counter: one failed login of this address now, then the
        # right one. It opens only when the page's attempts counted nothing
        # (one failure is below the retries that ban).
        self.assertEqual(post(admin_port, "/login", {"edtLogin": LOGIN, "edtPassword": "wrong"}), 404)
        good = post(admin_port, "/login", {"edtLogin": LOGIN, "edtPassword": PASSWORD})
        with open(os.path.join(site.srv, "Data", "Users.dat")) as f:
            added = any(l.startswith(ps._scramble_hex_key("evil|")) for l in f.read().split())
        return {"stopped": not site.active(1), "added": added, "counted": good != 200,
                "answers": out["answers"], "log": site.read("srv", "Log", os.path.basename(site.daily_html(1)))
                if os.path.exists(site.daily_html(1)) else ""}

    def test_origin_table(self):
        rows = [
            # page served from | command by image, auto-posted account, login attempts
            ("other site", False),
            ("other port of the same host", False),
            ("same origin", True),
        ]
        for where, done in rows:
            with self.subTest(where=where):
                r = self.run_row(where)
                self.assertEqual(r["stopped"], done, r)
                self.assertEqual(r["added"], done, r)
                self.assertEqual(r["counted"], done, r)
                if not done:
                    self.assertTrue(all(s == 403 for s in r["answers"].get("command", []) +
                                        r["answers"].get("post", []) + r["answers"].get("logins", [])),
                                    r["answers"])
                    self.assertIn("Request from another site refused", r["log"])


if __name__ == "__main__":
    unittest.main()

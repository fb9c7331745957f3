"""The web administration in a real browser: Debian's Chromium, driven by
playwright-core, logs in, lists the sessions while an ftplib session runs,
adds a user who then logs in over FTP, edits that user and the profile's
preferences, reads the statistics, activity and log pages and logs out. A
screenshot of every page is kept in the build folder."""

import ftplib
import json
import os
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "integration"))
import pellom_server as ps  # noqa: E402

SOURCE = os.environ.get("PELLOM_SOURCE", os.path.join(HERE, "..", ".."))
TEMPLATES = os.path.join(SOURCE, "server", "admin", "templates")
SHOTS = os.environ.get("PELLOM_SCREENSHOTS", os.path.join(os.environ.get("PELLOM_BIN", "/tmp"),
                                                          "..", "browser-screenshots"))
CHROMIUM = os.environ.get("PELLOM_CHROMIUM", "/usr/bin/chromium")
LOGIN, PASSWORD = "webadmin", "Br0wser pass"


@unittest.skipUnless(os.path.isdir(os.path.join(HERE, "node_modules", "playwright-core")),
                     "playwright-core is not installed (run npm ci in tests/chromium)")
@unittest.skipUnless(shutil.which("node") and os.path.exists(CHROMIUM), "node or chromium missing")
class AdminInBrowser(unittest.TestCase):
    def test_walkthrough(self):
        site = ps.Site({1: {"RemoteAdmin": "1", "AdminLogin": LOGIN, "AdminPassword": PASSWORD,
                            "AdminPort": str(ps.free_port()), "AdminCanChange": "0",
                            "Servername": "Browser test profile"}}, prefix="pellom-browser-")
        self.addCleanup(site.close)
        shutil.copytree(TEMPLATES, os.path.join(site.srv, "Admin"))
        home = site.add_user("alice", "alice-pw")
        with open(os.path.join(home, "hello.txt"), "w") as f:
            f.write("hello from the browser test\n")
        with open(os.path.join(site.settings, "PellomProfiles.dat")) as f:
            admin_port = int([l.split("=", 1)[1] for l in f.read().splitlines() if l.startswith("AdminPort=")][0])
        site.start()
        self.assertTrue(ps.wait_until(lambda: site.active(1)))

        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", site.ports[1], timeout=60)
        ftp.login("alice", "alice-pw")
        ftp.retrlines("LIST", lambda _l: None)
        ftp.retrlines("RETR hello.txt", lambda _l: None)

        shots = os.path.abspath(SHOTS)
        shutil.rmtree(shots, ignore_errors=True)
        run = subprocess.run(["node", os.path.join(HERE, "admin_walkthrough.mjs"),
                              "http://127.0.0.1:%d" % admin_port, LOGIN, PASSWORD, shots],
                             capture_output=True, text=True, timeout=480, cwd=HERE)
        self.assertEqual(run.returncode, 0, run.stderr)
        out = json.loads(run.stdout.strip().splitlines()[-1])
        self.assertNotIn("error", out, out.get("error"))
        pages = out["pages"]

        self.assertIn("Administrator login", pages["login"]["text"])
        # The login led below the session's prefix, and every link and form
        # of the pages kept there.
        self.assertRegex(out["home"], r"^http://127\.0\.0\.1:%d/s/[0-9a-f]{32}/$" % admin_port)
        for name, shown in pages.items():
            if name not in ("login", "afterlogout"):
                self.assertTrue(shown["url"].startswith(out["home"]), (name, shown["url"]))
        self.assertIn("Server is currently active", pages["main"]["text"])
        self.assertIn("1 open sessions.", pages["sessions"]["text"])
        self.assertIn("alice", pages["sessions"]["text"])
        self.assertTrue(any(h and h.startswith("ConnInfo&") for h in out["sessionLinks"]))
        self.assertIn("LIST", pages["conninfo"]["text"])
        self.assertIn("Command succeeded.", pages["useradded"]["text"])
        # The full name is shown as typed, never as markup.
        self.assertIn("New <b>Bie</b>", pages["useradded"]["text"])
        users = pages["userlist"]["text"]
        self.assertLess(users.index("[alice]"), users.index("[newbie]"))
        self.assertEqual(out["editPasswordValue"], "")
        self.assertEqual(out["editFullnameValue"], "New <b>Bie</b>")
        self.assertIn("Command succeeded.", pages["useredited"]["text"])
        self.assertEqual(out["adminPassValue"], "")
        self.assertIn("Log by user", pages["report"]["text"])
        self.assertIn("hello.txt", pages["report"]["text"])
        self.assertIn("[ Success ] hello.txt", pages["conninfo"]["text"])
        self.assertIn("Activity last 2 hours", pages["activity"]["text"])
        self.assertIn("Administrator login", pages["afterlogout"]["text"])
        self.assertEqual(out["consoleErrors"], [])
        self.assertEqual(out["failedRequests"], [])
        self.assertIn("Server Stopped.", pages["stopped"]["text"])
        self.assertIn("Server is currently active", pages["started"]["text"])
        self.assertTrue(os.path.exists(os.path.join(shots, "03-sessions.png")))
        ftp.close()  # the stop ended alice's session
        with open(os.path.join(site.settings, "PellomProfiles.dat")) as f:
            self.assertIn("Banner=Banner set in the browser", f.read())

        # The user added in the browser logs in; the edit kept the password.
        new = ftplib.FTP()
        new.connect("127.0.0.1", site.ports[1], timeout=60)
        new.login("newbie", "Newbie-pass1")
        new.quit()
        # The preferences post changed the banner of the next session.
        again = ftplib.FTP()
        welcome = again.connect("127.0.0.1", site.ports[1], timeout=60)
        self.assertIn("Banner set in the browser", welcome)
        again.quit()


if __name__ == "__main__":
    unittest.main()

"""The README's recipes, taken from the README itself and run as written
(only the placeholders and the example ports filled in) against the real
server: the port and option recipe with SIGHUP, the profile restart, the
failed-login switch and the lifting of a ban, the administration's login
and password set with PellomKit, then its login with curl (the session's
prefix taken from the login's redirection); the restart of a
server in the foreground; the exchange-file keys of PellomKit /Help."""

import ftplib
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from pellom_server import BIN, Site, free_port, wait_until

SOURCE = os.environ.get("PELLOM_SOURCE") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
README = os.path.join(SOURCE, "README.md")


def readme_blocks(language):
    """The README's fenced blocks of one language, as lists of lines (fences
    inside list items are indented)."""
    blocks, current = [], None
    with open(README) as f:
        for line in f:
            text = line.strip()
            if current is None and text == "```" + language:
                current = []
            elif current is not None and text == "```":
                blocks.append(current)
                current = None
            elif current is not None:
                current.append(text)
    return blocks


def recipe(marker):
    """The shell block of the README that holds marker."""
    found = [b for b in readme_blocks("sh") if any(marker in line for line in b)]
    if len(found) != 1:
        raise AssertionError("README: %d sh blocks hold %r" % (len(found), marker))
    return found[0]


def anonymous_login(port):
    """True when an anonymous login succeeds, False when it is refused."""
    f = ftplib.FTP()
    f.connect("127.0.0.1", port, timeout=60)
    try:
        f.login("anonymous", "guest@example.org")
        return True
    except ftplib.error_perm:
        return False
    finally:
        f.close()


def banner(port):
    f = ftplib.FTP()
    try:
        return f.connect("127.0.0.1", port, timeout=60)
    finally:
        f.close()


class Recipes(unittest.TestCase):
    def setUp(self):
        self.old_port, self.new_port = free_port(), free_port()
        self.site = Site({1: {"Port": self.old_port, "Anonymous": "1", "Banner": "Before the change",
                              # The shipped switches, not the test default of all on.
                              "SystemLogs": "1011100110011"}}, prefix="pellom-readme-")
        self.addCleanup(self.site.close)
        os.makedirs(os.path.join(self.site.srv, "ftproot", "anonymous"), exist_ok=True)
        self.site.add_user("ann", "right")

    def run_line(self, line, **fill):
        for placeholder, value in fill.items():
            line = line.replace(placeholder, str(value))
        line = line.replace("build/bin/", BIN.rstrip("/") + "/")
        p = subprocess.run(["bash", "-c", line], cwd=SOURCE, env=self.site.env, capture_output=True, text=True,
                           timeout=120)
        self.assertEqual(p.returncode, 0, "%s\n%s%s" % (line, p.stdout, p.stderr))
        return p.stdout

    def test_options_sighup_and_the_profile_restart(self):
        proc = self.site.start()
        self.assertTrue(anonymous_login(self.old_port))
        pid = proc.pid
        self.run_line("scripts/set-option.sh FTP_1 Banner 'After the change'")
        options = recipe("scripts/set-option.sh FTP_1 Port 2121")
        self.assertEqual(len(options), 3)
        for line in options:
            self.run_line(line, **{"2121": self.new_port, "<pid of LvFTPSrv>": pid})
        # SIGHUP: anonymous logins are off at once ...
        self.assertTrue(wait_until(lambda: not anonymous_login(self.old_port)), self.site.output())
        # ... while the port and the banner wait for the profile's next start.
        self.assertIn("Before the change", banner(self.old_port))
        with self.assertRaises(OSError):
            banner(self.new_port)

        (restart,) = recipe("/StopServer /p:1")
        self.run_line(restart)
        self.assertTrue(wait_until(lambda: self.site.active(1)))
        self.assertIn("After the change", banner(self.new_port))
        with self.assertRaises(OSError):
            banner(self.old_port)
        self.assertIsNone(proc.poll())

    def test_failed_logins_are_logged_once_switched_on(self):
        proc = self.site.start()
        log = self.site.daily_html(1)

        def attempt(password):
            f = ftplib.FTP()
            f.connect("127.0.0.1", self.old_port, timeout=60)
            try:
                f.login("ann", password)
            except ftplib.error_perm:
                pass
            f.close()

        def text():
            try:
                with open(log, errors="replace") as f:
                    return f.read()
            except FileNotFoundError:
                return ""
        # The shipped switches: a failed login leaves no line; the good
        # login after it is the barrier that the log has been written.
        attempt("wrong")
        attempt("right")
        self.assertTrue(wait_until(lambda: "User [ann] logged in." in text()))
        self.assertNotIn("User [ann] denied access.", text())

        lines = recipe("scripts/set-option.sh FTP_1 SystemLogs")
        for line in lines:
            self.run_line(line, **{"<pid of LvFTPSrv>": proc.pid})
        self.assertTrue(wait_until(lambda: (attempt("wrong"), "User [ann] denied access." in text())[1]),
                        text()[-2000:])

    def test_failed_logins_ban_and_the_ban_is_lifted(self):
        self.site.start()

        def login(password):
            """The reply to PASS, or None when the connection closes without one."""
            f = ftplib.FTP()
            f.connect("127.0.0.1", self.old_port, timeout=60)
            try:
                return f.login("ann", password)
            except ftplib.error_perm as e:
                return str(e)
            except EOFError:
                return None
            finally:
                f.close()
        for _ in range(4):
            self.assertTrue(login("wrong").startswith("530"))
        # Banned: even the right password gets no reply.
        self.assertIsNone(login("right"))
        # The server writes its ban list in the background: a person reading
        # the file finds the ban there.
        bans = os.path.join(self.site.srv, "Data", "BannCtrl.ini")
        self.assertTrue(wait_until(lambda: os.path.exists(bans) and "127.0.0.1-Bnd=1" in open(bans).read()))
        (lift,) = recipe("BannCtrl.ini")
        self.run_line(lift, **{"build/bin/Data/": os.path.join(self.site.srv, "Data") + "/"})
        self.assertTrue(login("right").startswith("230"))

    def test_administration_login_with_curl(self):
        """A newcomer's way: the set-up's login and password, then curl."""
        if not shutil.which("curl"):
            self.skipTest("curl is not installed")
        admin_port = free_port()
        # As shipped: no password, login and address of the administration's own.
        site = Site({1: {"RemoteAdmin": "1", "AdminAddr": "0.0.0.0", "AdminPort": str(admin_port)}},
                    prefix="pellom-readme-")
        self.addCleanup(site.close)
        # The page templates, as a build or an install puts them beside the programs.
        shutil.copytree(os.path.join(BIN, "Admin"), os.path.join(site.srv, "Admin"), dirs_exist_ok=True)
        password = "not the shipped one"
        said = ""
        for line in recipe("/AdminPassword /p:1 /l:admin"):
            line = line.replace("build/bin/", BIN.rstrip("/") + "/")
            p = subprocess.run(["bash", "-c", line], cwd=SOURCE, env=site.env, input=password + "\n",
                               capture_output=True, text=True, timeout=60)
            self.assertEqual(p.returncode, 0, line + p.stdout + p.stderr)
            said += p.stdout
        # PellomKit names the login and the port.
        self.assertIn('the login is "admin"', said)
        self.assertIn(":%d/" % admin_port, said)
        site.start()
        self.assertTrue(wait_until(lambda: subprocess.run(
            ["curl", "-s", "-o", "/dev/null", "http://127.0.0.1:%d/" % admin_port]).returncode == 0),
            site.output())
        self.assertIn('(login "admin")', site.output())
        work = tempfile.mkdtemp(prefix="pellom-curl-")
        self.addCleanup(shutil.rmtree, work, True)
        fill = {"<password>": password, "8880": admin_port}
        script = "\n".join(recipe("curl -s -c jar"))
        for placeholder, value in fill.items():
            script = script.replace(placeholder, str(value))
        # As written: one shell, the home page's address kept between the two.
        p = subprocess.run(["bash", "-e", "-c", script], cwd=work, capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 0, script + p.stderr)
        self.assertIn("Directory listing of", p.stdout)
        self.assertNotIn('name="edtPassword"', p.stdout)
        # The cookie alone (what every port of the host receives) asks for
        # the login, whatever it is sent to.
        for path in ("/logs", "/stopit"):
            alone = subprocess.run(["curl", "-s", "-b", "jar", "http://127.0.0.1:%d%s" % (admin_port, path)],
                                   cwd=work, capture_output=True, text=True, timeout=60).stdout
            self.assertIn('name="edtPassword"', alone)
        self.assertTrue(site.active(1))


class ForegroundRestart(unittest.TestCase):
    def test_restart_keeps_the_process_and_its_terminal(self):
        site = Site({1: {}}, prefix="pellom-restart-")
        self.addCleanup(site.close)
        proc = site.start()
        self.assertEqual(site.ask("9998|1|restart"), "-OK")
        # The same process runs the program again, with "/delay".
        def with_delay():
            with open("/proc/%d/cmdline" % proc.pid, "rb") as f:
                return f.read().split(b"\0")[1:2] == [b"/delay"]
        self.assertTrue(wait_until(lambda: proc.poll() is None and with_delay()), site.output())
        self.assertTrue(wait_until(lambda: site.active(1)), site.output())
        self.assertIsNone(proc.poll())
        # Ctrl-C still reaches it.
        proc.send_signal(signal.SIGINT)
        self.assertEqual(proc.wait(60), 0, site.output())
        out = site.output()
        self.assertEqual(out.count("LvFTPSrv: profile 1 listens on"), 2, out)
        self.assertNotIn("error:", out)


class KitHelp(unittest.TestCase):
    def test_every_exchange_key_is_in_help_and_readme(self):
        site = Site({1: {}}, prefix="pellom-kithelp-")
        self.addCleanup(site.close)
        out = subprocess.run([os.path.join(BIN, "PellomKit"), "/Help"], env=site.env, capture_output=True, text=True,
                             timeout=60).stdout
        section = out.split("The INI file of", 1)[1]
        help_keys = re.findall(r"^\s+([A-Za-z0-9]+)=", section, re.M)
        (example,) = [b for b in readme_blocks("ini") if "[UserData]" in b]
        readme_keys = [line.split("=", 1)[0] for line in example if "=" in line]
        self.assertEqual(help_keys, readme_keys)
        # Every key the console reads or writes is there.
        for key in ("User", "Password", "HomeDir", "CanRead", "Quota", "UserGroup", "ActiveProfiles", "NumAliases",
                    "Alias", "Link", "Rights"):
            self.assertIn(key, help_keys)


if __name__ == "__main__":
    unittest.main()

"""LvFTPSrv's message server and its ways to end: every request kind,
"stopit" then "startit", "PlmTerminate", SIGTERM, the "stopserver" file, a
second instance, and two profiles where the second one's port is taken."""

import ftplib
import os
import signal
import socket
import subprocess
import time
import unittest

from pellom_server import SERVER, Site, free_port, wait_until


def read_text(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def ftp_banner(port):
    try:
        ftp = ftplib.FTP(timeout=60)
        banner = ftp.connect("127.0.0.1", port)
        ftp.close()
        return banner
    except (OSError, EOFError, ftplib.Error):
        return None


@unittest.skipUnless(os.path.exists(SERVER), "LvFTPSrv not built")
class MessageRequestTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = Site({1: {}, 2: {}})
        cls.proc = cls.site.start()
        if not wait_until(lambda: cls.site.active(1) and cls.site.active(2)):
            raise RuntimeError(cls.site.output())

    @classmethod
    def tearDownClass(cls):
        cls.site.close()

    def test_questions(self):
        cases = [
            ("8001|1|AreYouActive?", "answeryes"),
            ("8001|2|areyouactive?", "answeryes"),
            ("8001|3|AreYouActive?", ""),
            ("8001|7|AreYouThere?", "answeryes"),
            ("8001|1|Hello", ""),
            ("|||", ""),
            ("4711|1|x", ""),
            ("9999|1|   46000.000000000000000", ""),
            ("9998|5|stopit", ""),
        ]
        for request, reply in cases:
            with self.subTest(request=request):
                self.assertEqual(self.site.ask(request), reply)

    def test_stopit_then_startit(self):
        port = self.site.ports[2]
        self.assertEqual(self.site.ask("9998|2|stopit"), "-OK")
        self.assertTrue(wait_until(lambda: not self.site.active(2)))
        self.assertIsNone(ftp_banner(port))
        self.assertEqual(self.site.ask("9998|2|stopit"), "-OK")      # already inactive: logged
        self.assertEqual(self.site.ask("9998|2|StartIt"), "")        # case-sensitive: unknown, nothing
        self.assertFalse(self.site.active(2))
        self.assertEqual(self.site.ask("9998|2|startit"), "-OK")
        self.assertTrue(wait_until(lambda: self.site.active(2)))
        self.assertEqual(ftp_banner(port), "220 Pellom test server [***]")
        self.assertTrue(self.site.active(1))
        # Log lines reach the file through the background writer.
        expected = ("FTP Server is already inactive.", '&quot;StartIt&quot; posted from &quot;CurrentUser&quot; on &quot;Localhost&quot; at: ')
        log = lambda: read_text(self.site.daily_html(2))
        self.assertTrue(wait_until(lambda: all(t in log() for t in expected)), log())

    def test_reinitialize_keeps_serving(self):
        self.assertEqual(self.site.ask("9998|1|reinitialize"), "-OK")
        self.assertTrue(self.site.active(1))
        self.assertIsNotNone(ftp_banner(self.site.ports[1]))

    def test_second_instance_exits(self):
        # It can't run: a failure (exit code 1), said once.
        p = subprocess.Popen([SERVER], env=self.site.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            out = p.communicate(timeout=30)[0]
            self.assertEqual(p.returncode, 1, out)
            self.assertEqual(out.count("a server already runs on this machine"), 1, out)
        finally:
            if p.poll() is None:
                p.kill()
        self.assertTrue(self.site.active(1))


@unittest.skipUnless(os.path.exists(SERVER), "LvFTPSrv not built")
class EndingTests(unittest.TestCase):
    def setUp(self):
        self.site = Site({1: {}})

    def tearDown(self):
        self.site.close()

    def test_plmterminate_ends_the_process(self):
        p = self.site.start()
        self.assertEqual(self.site.ask("0|1|PlmTerminate"), "-OK")
        self.assertEqual(p.wait(timeout=60), 0, self.site.output())
        self.assertIn("Closing application", self.site.event_log())

    def test_sigterm_ends_like_closeserver(self):
        p = self.site.start()
        self.assertTrue(wait_until(lambda: self.site.active(1)))
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=60), 0, self.site.output())
        self.assertIsNone(ftp_banner(self.site.ports[1]))

    def test_closeserver_command(self):
        p = self.site.start()
        self.assertEqual(self.site.ask("9998|1|closeserver"), "-OK")
        self.assertEqual(p.wait(timeout=60), 0, self.site.output())

    def test_stopserver_file(self):
        p = self.site.start()
        self.assertTrue(wait_until(lambda: "Pellom started..." in self.site.event_log()))
        trigger = os.path.join(self.site.srv, "stopserver")
        with open(trigger, "w"):
            pass
        self.assertEqual(p.wait(timeout=60), 0, self.site.output())
        self.assertFalse(os.path.exists(trigger))
        self.assertIn('Pellom forced down by "StopServer" file...', self.site.event_log())


def listens(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2):
            return True
    except OSError:
        return False


@unittest.skipUnless(os.path.exists(SERVER), "LvFTPSrv not built")
class RemoteAdminSwitchTests(unittest.TestCase):
    """A change of RemoteAdmin takes effect with "stopit" then "startit",
    the stop and start that LvFTPCfg offers for it."""

    def test_stop_and_start_apply_the_switch(self):
        admin = free_port()
        site = Site({1: {"RemoteAdmin": "1", "AdminPort": str(admin)}})
        try:
            site.start()
            self.assertTrue(wait_until(lambda: listens(admin)), site.output())
            ini = os.path.join(site.settings, "PellomProfiles.dat")
            for switch, listening in (("0", False), ("1", True)):
                with self.subTest(RemoteAdmin=switch):
                    other = "1" if switch == "0" else "0"
                    with open(ini) as f:
                        text = f.read()
                    with open(ini, "w") as f:
                        f.write(text.replace("RemoteAdmin=" + other, "RemoteAdmin=" + switch))
                    self.assertEqual(site.ask("9998|1|stopit"), "-OK")
                    self.assertEqual(site.ask("9998|1|startit"), "-OK")
                    self.assertTrue(wait_until(lambda: listens(admin) == listening), site.output())
                    self.assertTrue(site.active(1))
        finally:
            site.close()


@unittest.skipUnless(os.path.exists(SERVER), "LvFTPSrv not built")
class TakenPortTests(unittest.TestCase):
    def test_second_profile_retries_until_its_port_is_free(self):
        blocker = socket.socket()
        blocker.bind(("127.0.0.1", 0))
        blocker.listen(1)
        taken = blocker.getsockname()[1]
        site = Site({1: {}, 2: {"Port": str(taken)}})
        try:
            site.start()
            self.assertTrue(wait_until(lambda: site.active(1)))
            self.assertEqual(ftp_banner(site.ports[1]), "220 Pellom test server [***]")
            self.assertFalse(site.active(2))
            self.assertTrue(wait_until(lambda: "Retry Start of FTP Server failed: " in read_text(site.daily_html(2))))
            with open(site.daily_html(2)) as f:
                html = f.read()
            self.assertIn("Unable to activate FTP server: ", html)
            self.assertIn("using port %d on IP number 127.0.0.1" % taken, html)
            blocker.close()
            self.assertTrue(wait_until(lambda: site.active(2)))
            self.assertEqual(ftp_banner(taken), "220 Pellom test server [***]")
            restarted = 'Server &quot;127.0.0.1&quot; RE-Started on port %d.' % taken
            self.assertTrue(wait_until(lambda: restarted in read_text(site.daily_html(2))))
        finally:
            blocker.close()
            site.close()


if __name__ == "__main__":
    unittest.main()

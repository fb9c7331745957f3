"""LvFTPSrv as an administrator runs it: its command line, the start's
errors, that it listens without pausing and what it prints, a clean stop, SIGHUP,
the rights on the message channel, the event log without syslog, and the
README's recipe for the port."""

import ftplib
import grp
import io
import os
import pwd
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import unittest

from pellom_server import (SECOND_USER, SERVER, Site, ask_tcp, free_port, message_socket, pauses, second_user,
                           stop_traced, traced, traced_pid, user_line, wait_until)

SOURCE = os.environ.get("PELLOM_SOURCE", os.path.join(os.path.dirname(__file__), "..", ".."))
SET_OPTION = os.path.join(SOURCE, "scripts", "set-option.sh")
OTHER_UID = 65534   # "nobody" on Debian


def banner(port):
    try:
        ftp = ftplib.FTP(timeout=30)
        text = ftp.connect("127.0.0.1", port)
        ftp.close()
        return text
    except (OSError, EOFError, ftplib.Error):
        return None


def anonymous_login(port):
    ftp = ftplib.FTP(timeout=30)
    try:
        ftp.connect("127.0.0.1", port)
        return ftp.login("anonymous", "guest@example.com")
    except ftplib.error_perm as e:
        return str(e)
    finally:
        ftp.close()


def send_and_close_as(uid, path, requests):
    """Each request on its own connection to the local socket at path from
    another user's process, the connection closed right after the line went
    out, no reply read."""
    code = ("import socket,sys\n"
            "for r in sys.argv[1:]:\n"
            "    s=socket.socket(socket.AF_UNIX)\n"
            "    s.connect(%r)\n"
            "    s.sendall(r.encode('latin-1')+b'\\r\\n')\n"
            "    s.close()\n" % path)
    python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
    subprocess.run([python, "-c", code, *requests], user=uid, group=pwd.getpwuid(uid).pw_gid,
                   check=True, timeout=60, cwd="/")


def ask_as(uid, path, request):
    """One exchange on the message channel's local socket at path from a
    process of another user."""
    code = ("import socket,sys\n"
            "s=socket.socket(socket.AF_UNIX)\n"
            "s.settimeout(30)\n"
            "s.connect(%r)\n"
            "s.sendall(sys.argv[1].encode('latin-1')+b'\\r\\n')\n"
            "d=b''\n"
            "while not d.endswith(b'\\n'):\n"
            "    c=s.recv(4096)\n"
            "    if not c: break\n"
            "    d+=c\n"
            "print(d.rstrip(b'\\r\\n').decode('latin-1'))\n" % path)
    python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
    r = subprocess.run([python, "-c", code, request], user=uid, group=pwd.getpwuid(uid).pw_gid,
                       capture_output=True, text=True, timeout=60, cwd="/")
    if r.returncode != 0:
        raise RuntimeError(r.stderr)
    return r.stdout.rstrip("\n")


@unittest.skipUnless(os.path.exists(SERVER), "LvFTPSrv not built")
class CommandLineTests(unittest.TestCase):
    def setUp(self):
        self.site = Site({1: {}})

    def tearDown(self):
        self.site.close()

    def run_server(self, args, env=None):
        return subprocess.run([SERVER] + args, env=env or self.site.env, capture_output=True, text=True,
                              timeout=30, cwd=self.site.root)

    def test_switches(self):
        cases = [
            (["--help"], 0, "stdout", "Usage: LvFTPSrv [/delay]"),
            (["-h"], 0, "stdout", "Usage: LvFTPSrv [/delay]"),
            (["--version"], 0, "stdout", "LvFTPSrv (Pellom FTP server) "),
            (["--bogus"], 2, "stderr", "LvFTPSrv: unknown option '--bogus'"),
            (["/delay", "extra"], 2, "stderr", "LvFTPSrv: unknown option 'extra'"),
            (["/Delay"], 2, "stderr", "LvFTPSrv: unknown option '/Delay'"),
            (["--help", "--bogus"], 0, "stdout", "Usage: LvFTPSrv [/delay]"),
        ]
        for args, code, stream, first in cases:
            with self.subTest(args=args):
                r = self.run_server(args)
                self.assertEqual(r.returncode, code, r.stderr)
                out = r.stdout if stream == "stdout" else r.stderr
                self.assertTrue(out.splitlines()[0].startswith(first), out)
                if code == 2:
                    self.assertIn("Usage: LvFTPSrv", r.stderr)
                    self.assertEqual(r.stdout, "")
        # none of them started a server
        self.assertIsNone(banner(self.site.ports[1]))
        self.assertFalse(os.path.exists(os.path.join(self.site.srv, "EventLog.log")))

    def test_files_the_start_cannot_do_without(self):
        settings = os.path.join(self.site.settings, "PellomProfiles.dat")
        users = os.path.join(self.site.srv, "Data", "Users.dat")
        cases = [
            ("defaults missing", lambda env: env.update(PELLOM_DEFAULTS=os.path.join(self.site.root, "none.ini")),
             os.path.join(self.site.root, "none.ini") + ": No such file or directory"),
            ("settings file is a folder", lambda env: (os.replace(settings, settings + ".keep"), os.mkdir(settings)),
             "settings file " + settings + ": not a regular file"),
            ("user file is a folder", lambda env: os.mkdir(users),
             "Unable to read " + users + ": Is a directory"),
        ]
        for name, spoil, message in cases:
            with self.subTest(name):
                env = dict(self.site.env)
                spoil(env)
                try:
                    r = self.run_server([], env)
                finally:
                    for path in (settings, users):
                        if os.path.isdir(path):
                            os.rmdir(path)
                    if os.path.exists(settings + ".keep"):
                        os.replace(settings + ".keep", settings)
                self.assertEqual(r.returncode, 1, r.stderr)
                lines = r.stderr.splitlines()
                self.assertEqual(len(lines), 1, r.stderr)
                self.assertTrue(lines[0].startswith("LvFTPSrv: "), lines[0])
                self.assertIn(message, lines[0])
                self.assertIsNone(banner(self.site.ports[1]))


@unittest.skipUnless(os.path.exists(SERVER), "LvFTPSrv not built")
class StartAndStopTests(unittest.TestCase):
    def tearDown(self):
        self.site.close()

    def start_traced(self, trace):
        """The server started under strace (see pauses); the process to
        wait for (it ends with the server's exit code) and the server's own
        pid."""
        out = open(os.path.join(self.site.root, "server-0.out"), "w")
        # LeakSanitizer can't look at a traced process (it traces it
        # itself): the untraced runs of the program check its leaks.
        env = dict(self.site.env)
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        p = subprocess.Popen(traced([SERVER], trace), env=env, stdout=out, stderr=subprocess.STDOUT,
                             cwd=self.site.root)
        out.close()
        pid = traced_pid(p, SERVER)
        self.assertTrue(pid, self.site.output())
        self.addCleanup(stop_traced, p, pid)
        return p, pid

    def test_quick_start_listen_lines_and_a_clean_stop(self):
        self.site = Site({1: {}})
        cache = os.path.join(os.path.dirname(SERVER), "DirCache")
        try:
            os.rmdir(cache)
        except OSError:
            pass
        # No pauses on the way (there were 4 s of sleeps): the sleeps the
        # program asks for are counted, not timed, so a busy machine does
        # not count. Without strace only the rest is checked.
        trace = os.path.join(self.site.root, "sleeps.trace")
        tracing = shutil.which("strace") is not None
        if tracing:
            p, pid = self.start_traced(trace)
        else:
            p = self.site.start(wait=False)
            pid = p.pid
        self.assertTrue(wait_until(lambda: "listens" in self.site.output() or p.poll() is not None))
        self.assertEqual(banner(self.site.ports[1]), "220 Pellom test server [***]")
        # the start-up of the client units leaves the cache folder beside the program
        self.assertTrue(os.path.isdir(cache))
        # the temporary files' folder the start made is the server's user's and group's alone
        self.assertEqual(os.stat(os.path.join(self.site.srv, "Temp")).st_mode & 0o7777 & ~0o750, 0)
        os.kill(pid, signal.SIGTERM)
        self.assertEqual(p.wait(timeout=60), 0, self.site.output())
        out = self.site.output()
        self.assertEqual(out.splitlines(), ["LvFTPSrv: profile 1 listens on 127.0.0.1 port %d" % self.site.ports[1],
                                            "LvFTPSrv: profile 1: web administration off (RemoteAdmin=0)"])
        log = self.site.event_log()
        self.assertIn("Pellom started...", log)
        self.assertNotIn("ERROR:", log)
        self.assertNotIn("WARNING:", log)
        self.assertTrue(log.endswith("Stopped.\n\n"), log[-200:])   # the closing empty entry
        if not tracing:
            self.skipTest("strace is missing (scripts/test.sh installs it): the start's sleeps went uncounted")
        with open(trace) as f:
            text = f.read()
        self.assertIn("SIGTERM", text)   # the trace saw the run to its end
        self.assertEqual(pauses(text), [], text)

    def test_a_profile_that_cannot_listen_is_reported_once(self):
        import socket
        blocker = socket.socket()
        blocker.bind(("127.0.0.1", 0))
        blocker.listen(1)
        taken = blocker.getsockname()[1]
        try:
            self.site = Site({1: {}, 2: {"Port": str(taken)}})
            p = self.site.start()
            self.assertTrue(wait_until(lambda: "profile 2" in self.site.output()))
            self.assertEqual(banner(self.site.ports[1]), "220 Pellom test server [***]")
            p.send_signal(signal.SIGINT)
            self.assertEqual(p.wait(timeout=60), 0, self.site.output())
        finally:
            blocker.close()
        out = self.site.output()   # stdout and stderr together
        self.assertIn("LvFTPSrv: profile 1 listens on 127.0.0.1 port %d\n" % self.site.ports[1], out)
        self.assertIn("LvFTPSrv: profile 2 can't listen on 127.0.0.1 port %d: " % taken, out)
        self.assertIn("(retried every 10 s)", out)
        self.assertEqual(out.count("LvFTPSrv: error: Unable to activate FTP server: "), 1, out)
        self.assertNotIn("****", out)   # the log's frame stays in the log
        self.assertNotIn("already inactive", self.site.event_log())

    def test_what_it_makes_only_its_owner_may_change_whatever_the_umask(self):
        # Started under umask 002 (a service manager's or a shell's): the
        # home folder a login makes, an upload and the log folder still
        # give no write right to the group or others.
        self.site = Site({1: {}})
        home = os.path.join(self.site.users, "made-at-login")
        with open(os.path.join(self.site.srv, "Data", "Users.dat"), "a", newline="") as f:
            f.write(user_line("bob", "s3cret", home, rights="1111111111") + "\r\n")
        self.site.start(umask=0o002)
        self.assertTrue(wait_until(lambda: self.site.active(1)), self.site.output())
        ftp = ftplib.FTP(timeout=60)
        ftp.connect("127.0.0.1", self.site.ports[1])
        ftp.login("bob", "s3cret")
        ftp.storbinary("STOR up.txt", io.BytesIO(b"12345"))
        ftp.mkd("sub")
        ftp.quit()
        self.assertTrue(wait_until(lambda: os.path.isdir(self.site.log_folder())))
        for path, mode in ((home, 0o755), (os.path.join(home, "up.txt"), 0o644), (os.path.join(home, "sub"), 0o755),
                           (self.site.log_folder(), 0o755)):
            with self.subTest(path=path):
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), mode)

    @unittest.skipIf(os.path.exists("/dev/log"), "a syslog socket exists here")
    def test_without_syslog_the_event_log_is_a_file(self):
        self.site = Site({1: {}})
        path = os.path.join(self.site.settings, "PellomProfiles.dat")
        subprocess.run([SET_OPTION, "GeneralRegistry", "EventToFile", "0", path], check=True)
        p = self.site.start()
        self.assertTrue(wait_until(lambda: "Pellom started..." in self.site.event_log()))
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=60), 0, self.site.output())
        self.assertIn("   INFO: ", self.site.event_log())


@unittest.skipUnless(os.path.exists(SERVER), "LvFTPSrv not built")
class ReloadAndRecipeTests(unittest.TestCase):
    def tearDown(self):
        self.site.close()

    def test_sighup_reloads_a_changed_option(self):
        self.site = Site({1: {"Anonymous": "0"}})
        os.makedirs(os.path.join(self.site.srv, "ftproot", "anonymous"), exist_ok=True)
        p = self.site.start()
        port = self.site.ports[1]
        self.assertTrue(anonymous_login(port).startswith("530"))
        path = os.path.join(self.site.settings, "PellomProfiles.dat")
        subprocess.run([SET_OPTION, "FTP_1", "Anonymous", "1", path], check=True)
        p.send_signal(signal.SIGHUP)
        self.assertTrue(wait_until(lambda: anonymous_login(port).startswith("230")))
        self.assertIsNone(p.poll())   # SIGHUP does not end it

        def logged():
            # Log lines reach the file through a writer thread.
            with open(self.site.daily_html(1), errors="replace") as f:
                return '&quot;reinitialize&quot; posted from &quot;SIGHUP&quot;' in f.read()
        self.assertTrue(wait_until(logged))

    def test_readme_port_recipe_on_an_existing_settings_file(self):
        self.site = Site({1: {}})
        path = os.path.join(self.site.settings, "PellomProfiles.dat")
        with open(path, newline="") as f:
            before = f.read()
        new_port = free_port()
        env = dict(self.site.env)
        subprocess.run([SET_OPTION, "FTP_1", "Port", str(new_port)], env=env, check=True)
        with open(path, newline="") as f:
            after = f.read()
        self.assertEqual(after.count("[FTP_1]"), 1)
        self.assertEqual(after, before.replace("Port=%d\r\n" % self.site.ports[1], "Port=%d\r\n" % new_port))
        self.site.start()
        self.assertEqual(banner(new_port), "220 Pellom test server [***]")
        self.assertIsNone(banner(self.site.ports[1]))


class SetOptionTests(unittest.TestCase):
    """scripts/set-option.sh edits a settings file as the programs read it."""

    def test_edits_in_place(self):
        crlf = "[GeneralRegistry]\r\nServerLocation=/x\r\n[ftp_1]\r\nAddr=1.2.3.4\r\n port = 21\r\n\r\n" \
               "[FTP_2]\r\nPort=22\r\n[FTP_1]\r\nPort=99\r\n"
        cases = [
            ("key of the first section of that name, any case", crlf, ("FTP_1", "Port", "2121"),
             crlf.replace(" port = 21\r\n", "Port=2121\r\n")),
            ("missing key: end of its section", crlf, ("FTP_2", "Anonymous", "0"),
             crlf.replace("Port=22\r\n", "Port=22\r\nAnonymous=0\r\n")),
            ("missing section: appended", crlf, ("FTP_3", "Port", "2"), crlf + "[FTP_3]\r\nPort=2\r\n"),
            ("LF file without a final line break", "[a]\nb=1", ("a", "c", "2"), "[a]\nb=1\nc=2\n"),
            ("comment lines are no keys", "[a]\r\n;b=1\r\n", ("a", "b", "2"), "[a]\r\n;b=1\r\nb=2\r\n"),
            ("new file", None, ("x", "y", "z"), "[x]\r\ny=z\r\n"),
        ]
        for name, before, args, after in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                path = os.path.join(d, "PellomProfiles.dat")
                if before is not None:
                    with open(path, "w", newline="") as f:
                        f.write(before)
                    os.chmod(path, 0o600)
                subprocess.run([SET_OPTION, *args, path], check=True)
                with open(path, newline="") as f:
                    self.assertEqual(f.read(), after)
                if before is not None:
                    self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)

    def test_refuses_what_would_break_the_file(self):
        for args in (("a]", "k", "v"), ("a", "k=", "v"), ("a", "k", "v\nw"), ("a", "", "v"), ("a", "k")):
            with self.subTest(args=args), tempfile.TemporaryDirectory() as d:
                target = [os.path.join(d, "f.dat")] if len(args) == 3 else []   # too few: usage
                r = subprocess.run([SET_OPTION, *args, *target], capture_output=True, text=True)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertFalse(os.path.exists(os.path.join(d, "f.dat")))


@unittest.skipUnless(os.path.exists(SERVER), "LvFTPSrv not built")
@unittest.skipUnless(os.geteuid() == 0, "needs root to ask as a second user")
class MessageChannelRightsTests(unittest.TestCase):
    def setUp(self):
        self.site = Site({1: {}})
        self.proc = self.site.start()
        self.assertTrue(wait_until(lambda: self.site.active(1)))

    def tearDown(self):
        self.site.close()

    def test_who_may_do_what(self):
        path = message_socket(self.site.msg_port)
        self.assertTrue(path)
        stranger = [
            ("8001|1|AreYouActive?", "answeryes"),
            ("8001|1|AreYouThere?", "answeryes"),
            ("|||", ""),
            ("9998|1|stopit", ""),
            ("9998|1|closeserver", ""),
            ("9998|1|restart", ""),
            ("0|1|PlmTerminate", ""),
        ]
        for request, reply in stranger:
            with self.subTest(uid=OTHER_UID, request=request):
                self.assertEqual(ask_as(OTHER_UID, path, request), reply)
        # Each request was answered, so each was judged; a question answered
        # after them shows the server still serves.
        self.assertEqual(self.site.ask("8001|1|AreYouThere?"), "answeryes")
        self.assertIsNone(self.proc.poll())
        self.assertTrue(self.site.active(1))
        log = self.site.event_log()
        self.assertIn('WARNING: ', log)
        # The first refusal of a peer is logged; the rest of its minute is quiet.
        self.assertIn('Message request "9998|1|stopit" refused: uid %d on the local socket may not control '
                      'the server' % OTHER_UID, log)
        self.assertEqual(log.count("refused: uid %d" % OTHER_UID), 1, log)

        # The server's own user (root here): unknown words get nothing, commands run.
        self.assertEqual(self.site.ask("9998|1|bogus"), "")
        self.assertEqual(self.site.ask("9998|1|stopit"), "-OK")
        self.assertTrue(wait_until(lambda: not self.site.active(1)))

        # A member of the administrators' group named in LvFTPSrv.ini.
        group = grp.getgrgid(pwd.getpwuid(OTHER_UID).pw_gid).gr_name
        subprocess.run([SET_OPTION, "LVMessageServer", "AdminGroup", group,
                        os.path.join(self.site.srv, "LvFTPSrv.ini")], check=True)
        self.assertEqual(ask_as(OTHER_UID, path, "9998|1|startit"), "-OK")
        self.assertTrue(wait_until(lambda: self.site.active(1)))
        self.assertEqual(ask_as(OTHER_UID, path, "0|1|PlmTerminate"), "-OK")
        self.assertEqual(self.proc.wait(timeout=60), 0)
        self.assertFalse(os.path.exists(path), "the socket goes with the server")

    def test_tcp_answers_questions_and_no_command(self):
        """Over TCP anyone of the machine (or any byte stream it relays) may
        ask; nobody commands, not even root."""
        port = self.site.msg_port
        rows = [
            ("8001|1|AreYouActive?", "answeryes"),
            ("8001|1|AreYouThere?", "answeryes"),
            ("|||", ""),
            ("9998|1|stopit", ""),
            ("9998|1|closeserver", ""),
            ("9998|1|restart", ""),
            ("0|1|PlmTerminate", ""),
        ]
        for request, reply in rows:
            with self.subTest(request=request):
                self.assertEqual(ask_tcp(port, request), reply)
        self.assertTrue(self.site.active(1))
        self.assertIsNone(self.proc.poll())
        log = self.site.event_log()
        self.assertIn('Message request "9998|1|stopit" refused: a TCP peer at 127.0.0.1:', log)
        self.assertIn("(commands are taken only on %s)" % message_socket(port), log)

    def test_commands_from_another_user_that_closed_at_once(self):
        """The sender's user is the one the kernel recorded at its connect,
        also when the line is handled after the sender closed."""
        path = message_socket(self.site.msg_port)
        os.kill(self.proc.pid, signal.SIGSTOP)
        try:
            send_and_close_as(OTHER_UID, path, ["9998|1|stopit", "0|1|PlmTerminate"])
        finally:
            os.kill(self.proc.pid, signal.SIGCONT)
        self.assertTrue(wait_until(lambda: "refused: uid %d" % OTHER_UID in self.site.event_log()),
                        self.site.event_log())
        self.assertEqual(self.site.ask("8001|1|AreYouThere?"), "answeryes")
        self.assertIsNone(self.proc.poll())
        self.assertTrue(self.site.active(1))


BOUNCER_USER = SECOND_USER


@unittest.skipUnless(os.path.exists(SERVER), "LvFTPSrv not built")
@unittest.skipUnless(os.geteuid() == 0, "needs root to run a server as another user")
class TwoServersTests(unittest.TestCase):
    """Two server folders on one machine, each with its own message port
    and socket. An FTP client of one server sends a command line to the
    other's message port through a data connection (PORT, then RETR of a
    file holding the line and a long tail): the other server does nothing
    and keeps running, as root and as another user."""

    COMMANDS = ["9998|1|stopit", "0|1|PlmTerminate", "9998|1|closeserver", "9998|1|restart"]

    def setUp(self):
        second_user()   # skips, saying why, without the tests' second local user

    def start_pair(self, a_user, b_user):
        a = Site({1: {}}, prefix="pellom-a-", user=a_user)
        b = Site({1: {}}, prefix="pellom-b-", user=b_user)
        self.addCleanup(a.close)
        self.addCleanup(b.close)
        a.add_user("bob", "s3cret", rights="1111111111")
        pb = b.start()
        pa = a.start()
        self.assertNotEqual(message_socket(a.msg_port, a.settings), message_socket(b.msg_port, b.settings))
        return a, b, pa, pb

    def bounce(self, a, b, request):
        """The RETR's end reply: the target has read the line and answered."""
        ftp = ftplib.FTP(timeout=30)
        ftp.connect("127.0.0.1", a.ports[1])
        ftp.login("bob", "s3cret")
        payload = request.encode() + b"\r\n" + b"x" * (4 << 20)
        ftp.storbinary("STOR request.txt", io.BytesIO(payload))
        ftp.sendport("127.0.0.1", b.msg_port)
        try:
            ftp.sendcmd("RETR request.txt")
            end = ftp.voidresp()
        except ftplib.Error as e:
            end = str(e)   # the far end hung up: fine
        ftp.quit()
        return end

    def test_no_data_connection_commands_another_server(self):
        for a_user, b_user in [(None, None), (None, BOUNCER_USER), (BOUNCER_USER, BOUNCER_USER)]:
            a, b, pa, pb = self.start_pair(a_user, b_user)
            for request in self.COMMANDS:
                with self.subTest(a=a_user or "root", b=b_user or "root", request=request):
                    self.bounce(a, b, request)
                    # Its reply went out before the connection ended: the
                    # line was handled. B still runs, the same process, its
                    # profile still serving; A too.
                    self.assertEqual(b.ask("8001|1|AreYouActive?"), "answeryes")
                    self.assertIsNone(pb.poll())
                    self.assertTrue(a.active(1))
                    self.assertIsNone(pa.poll())
            # Each server's own channel still commands it.
            self.assertEqual(b.ask("0|1|PlmTerminate"), "-OK")
            self.assertEqual(pb.wait(timeout=60), 0)
            self.assertTrue(a.active(1))
            # B has ended: all it logged is in its files.
            log = b.event_log()
            self.assertIn('Message request "9998|1|stopit" refused: a TCP peer at 127.0.0.1:', log)
            html = os.path.relpath(b.daily_html(), b.root)
            self.assertNotIn("posted from", b.read(html) if os.path.exists(b.daily_html()) else "")


if __name__ == "__main__":
    unittest.main()

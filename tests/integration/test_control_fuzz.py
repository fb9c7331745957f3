"""A short, repeatable fuzz run of the control connection against
session_server: random command lines (known keywords with hostile
parameters, raw bytes, pipelined bursts, abrupt closes) from several
connections at once, logged in and not. The server must stay up, keep
answering a watching session, and leave everything outside its homes
alone. Fixed seed and a fixed number of steps (PELLOM_FUZZ_STEPS, default
400000, about a minute on a quiet machine): the same run however busy the
machine is."""

import os
import random
import socket
import threading
import unittest

from test_sessions import SERVER, Site, connect, record, reply_of

SEED = 3101
STEPS = int(os.environ.get("PELLOM_FUZZ_STEPS", "400000"))

KEYWORDS = [b"USER", b"PASS", b"NOOP", b"PWD", b"XPWD", b"CWD", b"CDUP", b"MKD", b"RMD", b"DELE", b"RNFR",
            b"RNTO", b"SIZE", b"MDTM", b"REST", b"TYPE", b"STRU", b"MODE", b"PORT", b"PASV", b"LIST", b"NLST",
            b"RETR", b"STOR", b"APPE", b"ABOR", b"SYST", b"STAT", b"HELP", b"FEAT", b"OPTS", b"SITE", b"QUIT",
            b"XMKD", b"XRMD", b"ALLO", b"ACCT", b"SMNT", b"REIN", b"STOU", b"EPSV", b"EPRT"]
SITE_WORDS = [b"STMP", b"ZIP", b"UNZIP", b"MULTICOPY", b"PASSWD", b"HELP", b"EXEC", b"CHMOD", b"WHO", b"MSG",
              b"DESCRIBE", b"INDEX", b"COPY", b"MOVE"]
PIECES = [b"", b" ", b"a.txt", b"..", b"../..", b"/../../etc/passwd", b"\\..\\..", b"C:\\x", b"\\\\host\\share",
          b"nan", b"inf", b"-inf", b"1e308", b"-1", b"0", b"99999999999999999999", b"20261214120000",
          b"99991231235959", b"127,0,0,1,0,21", b"300,1,1,1,1,1", b"/s", b"*", b"%", b"%s%n%x", b"\xff",
          b"\xff\xfe", b"\xff\xff", b"\xfa", b"\x00", b"\r", b"\t", b"dir", b"dir/sub", b"ann", b"pw1",
          b"x" * 300, b"y" * 2100, b"\xc3\xa9t\xc3\xa9", b"a.zip", b"<>\"'|"]


def random_line(rng):
    kind = rng.random()
    if kind < 0.08:
        return bytes(rng.randrange(256) for _ in range(rng.randrange(1, 400)))
    word = rng.choice(KEYWORDS)
    if rng.random() < 0.2:
        word = word.lower()
    parts = [word]
    if word == b"SITE":
        parts.append(rng.choice(SITE_WORDS))
    for _ in range(rng.randrange(0, 4)):
        parts.append(rng.choice(PIECES))
    sep = rng.choice([b" ", b" ", b"\t", b"  "])
    return sep.join(parts)


class Fuzzer:
    def __init__(self, port, rng, login):
        self.rng = rng
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.sock.setblocking(False)
        if login:
            self.sock.sendall(b"USER ann\r\nPASS pw1\r\n")

    def step(self):
        burst = b"".join(random_line(self.rng) + self.rng.choice([b"\r\n", b"\r\n", b"\n"])
                         for _ in range(self.rng.randrange(1, 20)))
        try:
            self.sock.send(burst)
        except (BlockingIOError, OSError):
            pass
        # Read most of the time; sometimes leave the replies to pile up.
        if self.rng.random() < 0.8:
            try:
                while self.sock.recv(65536):
                    pass
            except (BlockingIOError, OSError):
                pass

    def close(self):
        self.sock.close()


@unittest.skipUnless(os.path.exists(SERVER), "session_server not built")
class ControlFuzzTests(unittest.TestCase):
    def test_random_command_lines_leave_the_server_serving(self):
        site = Site({1: {"IdleTimeout": "5", "BanningOn": "0", "KickingOn": "0"}})
        try:
            home = site.home("ann")
            os.makedirs(os.path.join(home, "dir", "sub"))
            with open(os.path.join(home, "a.txt"), "w") as f:
                f.write("A" * 1000)
            with open(os.path.join(site.outside, "keep.txt"), "w") as f:
                f.write("outside")
            site.add_users(record("ann", "pw1", home, rights="1111111111"),
                           record("watcher", "pw", site.home("watcher")))
            port = site.start(1)
            proc = site.procs[-1]
            # Keep the server's diagnostics flowing (a full pipe would stall it).
            errors = []
            drain = threading.Thread(target=lambda: errors.extend(proc.stderr), daemon=True)
            drain.start()
            rng = random.Random(SEED)
            watcher = connect(port)
            watcher.login("watcher", "pw")
            fuzzers = []
            lines = 0
            while lines < STEPS and proc.poll() is None:
                if len(fuzzers) < 6 or rng.random() < 0.05:
                    if len(fuzzers) >= 6:
                        fuzzers.pop(rng.randrange(len(fuzzers))).close()
                    try:
                        fuzzers.append(Fuzzer(port, rng, login=rng.random() < 0.7))
                    except OSError:
                        pass
                for f in fuzzers:
                    f.step()
                    lines += 1
                if rng.random() < 0.1:
                    # Answered while the fuzzers go on.
                    self.assertEqual(reply_of(watcher.sendcmd, "NOOP")[:3], "200")
            for f in fuzzers:
                f.close()
            if proc.poll() is not None:
                drain.join(60)
                self.fail("the server ended: %s" % "".join(errors)[-4000:])
            self.assertEqual(reply_of(watcher.sendcmd, "NOOP")[:3], "200")
            watcher.close()
            self.assertEqual(os.listdir(site.outside), ["keep.txt"])
            with open(os.path.join(site.outside, "keep.txt")) as f:
                self.assertEqual(f.read(), "outside")
        finally:
            site.close()


if __name__ == "__main__":
    unittest.main()

"""The quota of an account against the real server (LvFTPSrv), driven by
Python's ftplib: every writer (STOR, SITE COPY, MULTICOPY, UNZIP, ZIP)
takes from one count shared by the account's sessions, so parallel jobs
together stay within the quota; a job the quota stops answers with the
quota reply and leaves no partial file; DELE gives a file's bytes back once.
Only what lies in the home counts: a move from an alias outside it into
the home adds its bytes, one out gives them back, a deletion in the alias
changes nothing, and no STOR starts past the end of a file (a sparse file
of any size). After every row the count must equal what is on disk:
exactly the room left can still be stored, one byte more can't. Alias
entries and the root can't be renamed (that moved a shared folder into the
home, uncounted)."""

import ftplib
import io
import os
import random
import threading
import unittest
import zipfile

from pellom_server import SERVER, Site

MiB = 1 << 20
QUOTA_MB = 10
ALL = "1111111111"
QUOTA_REPLY = "Maximum quota of %d MB exceeded" % QUOTA_MB
REST_REFUSED = "501 Cannot STOR. Restart position beyond the end of the file."


def reply_of(func, *args):
    try:
        return func(*args)
    except ftplib.all_errors as e:
        return str(e)


def store(ftp, name, size):
    """The final reply of a STOR, also when the server cut the data
    connection while the client was still sending."""
    try:
        return ftp.storbinary("STOR " + name, io.BytesIO(b"q" * size))
    except ftplib.Error as e:
        return str(e)
    except OSError:
        return reply_of(ftp.getresp)


def succeeded(reply):
    return str(reply).split("\n")[-1][:1] == "2"


def files_below(folder):
    out = {}
    for root, _, names in os.walk(folder):
        for n in names:
            p = os.path.join(root, n)
            out[os.path.relpath(p, folder)] = os.lstat(p).st_size
    return out


@unittest.skipUnless(os.path.exists(SERVER), "LvFTPSrv not built")
class QuotaTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = Site({1: {}}, prefix="pellom-quota-")
        s = cls.site
        # The sources lie outside the homes (alias "pub"), so every home
        # starts empty and the size scan at login is exact.
        cls.share = os.path.join(s.root, "share")
        os.makedirs(cls.share)
        with open(os.path.join(cls.share, "three.bin"), "wb") as f:
            f.write(os.urandom(3 * MiB))
        with zipfile.ZipFile(os.path.join(cls.share, "three.zip"), "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("three.bin", b"\0" * (3 * MiB))
        cls.accounts = ["q%d" % i for i in range(16)]
        for login in cls.accounts + ["ren", "mix"]:
            s.add_user(login, "pw", rights=ALL, quota=QUOTA_MB, maxconn=20,
                       aliases=cls.share + "*pub*0*rwd")
        s.start()
        cls.port = s.ports[1]

    @classmethod
    def tearDownClass(cls):
        cls.site.close()

    def login(self, account):
        ftp = ftplib.FTP(timeout=30)
        ftp.connect("127.0.0.1", self.port)
        ftp.login(account, "pw")
        return ftp

    def in_parallel(self, account, n, job):
        sessions = [self.login(account) for _ in range(n)]
        replies = [None] * n
        start = threading.Barrier(n)

        def run(k):
            start.wait()
            replies[k] = reply_of(job, k, sessions[k])

        threads = [threading.Thread(target=run, args=(k,)) for k in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        for ftp in sessions:
            ftp.close()
        return replies

    def assert_count_matches_disk(self, account):
        home = self.site.home(account)
        room = QUOTA_MB * MiB - sum(files_below(home).values())
        self.assertGreaterEqual(room, 0)
        ftp = self.login(account)
        if room > 0:
            self.assertTrue(succeeded(store(ftp, "room.bin", room)), "the count holds more than the disk")
        self.assertIn(QUOTA_REPLY, store(ftp, "over.bin", 1), "the count holds less than the disk")
        self.assertFalse(os.path.exists(os.path.join(home, "over.bin")))
        ftp.quit()

    def test_writers_share_one_count(self):
        three = 3 * MiB

        def site(line):
            return lambda k, ftp: ftp.sendcmd(line % k)

        def cycles(k, ftp):
            # 8 MB, ten rounds of STOR 1 MB + DELE, then ten more uploads.
            self.assertTrue(succeeded(store(ftp, "base.bin", 8 * MiB)))
            for _ in range(10):
                self.assertTrue(succeeded(store(ftp, "c.bin", MiB)))
                self.assertTrue(succeeded(ftp.sendcmd("DELE c.bin")))
            return [store(ftp, "e%d.bin" % i, MiB) for i in range(10)]

        def store_and_delete(k, ftp):
            replies = []
            for i in range(6):
                replies.append(store(ftp, "p%d_%d.bin" % (k, i), MiB))
                if i:
                    replies.append(reply_of(ftp.sendcmd, "DELE p%d_%d.bin" % (k, i - 1)))
            return replies

        def shared(name, size):
            with open(os.path.join(self.share, name), "wb") as f:
                f.write(b"s" * size)

        def rename(ftp, source, target):
            ftp.sendcmd("RNFR " + source)
            return reply_of(ftp.sendcmd, "RNTO " + target)

        def move_in(k, ftp):
            # 3 MB stored, 6 MB moved in from the alias: 9 MB, 2 more can't fit.
            shared("in.bin", 6 * MiB)
            return [store(ftp, "own.bin", 3 * MiB), rename(ftp, "/pub/in.bin", "in.bin"),
                    store(ftp, "fill.bin", 2 * MiB)]

        def move_in_over(k, ftp):
            shared("big.bin", 3 * MiB)
            return [store(ftp, "own.bin", 8 * MiB), rename(ftp, "/pub/big.bin", "big.bin")]

        def move_out(k, ftp):
            # 8 MB moved out to the alias: 9 MB fit again.
            return [store(ftp, "out.bin", 8 * MiB), rename(ftp, "out.bin", "/pub/out.bin"),
                    store(ftp, "after.bin", 9 * MiB)]

        def delete_in_alias(command):
            def job(k, ftp):
                # A file deleted in the alias was never counted.
                shared("gone%d.bin" % len(command), 5 * MiB)
                return [store(ftp, "base.bin", 9 * MiB),
                        reply_of(ftp.sendcmd, "%s /pub/gone%d.bin" % (command, len(command))),
                        store(ftp, "more.bin", MiB + 1)]
            return job

        def multimove(source, target, first):
            # 6 MB stored, then moved (or 3 MB moved in): 4 MB less a byte
            # fit only where the move did not add to the count.
            def job(k, ftp):
                if source.startswith("/pub/"):
                    shared(source[5:], 3 * MiB)
                return [store(ftp, first, 6 * MiB), reply_of(ftp.sendcmd, "SITE MULTIMOVE %s %s" % (source, target)),
                        store(ftp, "after.bin", 4 * MiB - 1)]
            return job

        def rest_past_end(k, ftp):
            # A STOR from 500 MB on would leave a sparse file of 500 MB.
            return [store(ftp, "sp.bin", 1024),
                    reply_of(ftp.storbinary, "STOR sp.bin", io.BytesIO(b"x"), 8192, None, 500 * MiB),
                    reply_of(ftp.storbinary, "STOR sp.bin", io.BytesIO(b"y"), 8192, None, 1024)]

        def exactly(n):
            return lambda ok: ok == n

        def at_most(n):
            return lambda ok: ok <= n

        # name, sessions, job, folders made first, what the number of jobs
        # that succeeded must satisfy (exact where each job takes its whole
        # size before it writes), the size every file on disk must have
        # (None: any)
        rows = [
            ("STOR+DELE cycles", 1, cycles, [], exactly(2), None),
            ("parallel STOR", 8, lambda k, ftp: store(ftp, "s%d.bin" % k, 2 * MiB), [], at_most(5), 2 * MiB),
            ("parallel STOR+DELE", 4, store_and_delete, [], exactly(4 * 11), MiB),
            ("parallel COPY", 8, site("SITE COPY /pub/three.bin c%d.bin"), [], exactly(3), three),
            ("parallel MULTICOPY", 8, site("SITE MULTICOPY /pub/three.bin m%d"), ["m%d" % k for k in range(8)],
             exactly(3), three),
            ("parallel UNZIP", 8, site("SITE UNZIP /pub/three.zip *.* u%d"), ["u%d" % k for k in range(8)],
             exactly(3), three),
            ("parallel ZIP", 8, site("SITE ZIP /X:z%d.zip /f:/pub/three.bin"), [], exactly(3), None),
            ("RNFR/RNTO alias -> home", 1, move_in, [], exactly(2), None),
            ("RNFR/RNTO alias -> home past the quota", 1, move_in_over, [], exactly(1), 8 * MiB),
            ("RNFR/RNTO home -> alias", 1, move_out, [], exactly(3), 9 * MiB),
            ("DELE in the alias", 1, delete_in_alias("DELE"), [], exactly(2), 9 * MiB),
            ("SITE DELETE in the alias", 1, delete_in_alias("SITE DELETE"), [], exactly(2), 9 * MiB),
            ("MULTIMOVE alias -> home", 1, multimove("/pub/mm.bin", "in", "own.bin"), ["in"], exactly(2), None),
            ("MULTIMOVE home -> alias", 1, multimove("mo.bin", "/pub", "mo.bin"), [], exactly(3), None),
            ("MULTIMOVE in the home", 1, multimove("mh.bin", "sub", "mh.bin"), ["sub"], exactly(3), None),
            ("REST past the end, then STOR", 1, rest_past_end, [], exactly(2), None),
        ]
        for (name, n, job, folders, check, size), account in zip(rows, self.accounts):
            with self.subTest(row=name):
                home = self.site.home(account)
                for folder in folders:
                    os.makedirs(os.path.join(home, folder))
                replies = self.in_parallel(account, n, job)
                flat = [r for rs in replies for r in (rs if isinstance(rs, list) else [rs])]
                for r in flat:
                    self.assertTrue(succeeded(r) or QUOTA_REPLY in str(r) or str(r) == REST_REFUSED, r)
                self.assertTrue(check(sum(map(succeeded, flat))), flat)
                on_disk = files_below(home)
                self.assertLessEqual(sum(on_disk.values()), QUOTA_MB * MiB, on_disk)
                if size:
                    # No partial file is left behind.
                    self.assertEqual(set(on_disk.values()), {size}, on_disk)
                self.assert_count_matches_disk(account)

    def test_parallel_writers_of_the_same_names_keep_the_count_exact(self):
        # Eight sessions store over, append to, delete and rename the same
        # few names at once, and copy, move and delete them with SITE
        # commands: files replaced, grown, removed and moved by one session
        # while another writes them. A ninth session of the account,
        # logged in before and still in after, holds the count: no new login
        # scans the home again, so what the count says is what the writers
        # left in it, and that must be the bytes on disk to the byte.
        account = "mix"
        names = ["a.bin", "b.bin", "c.bin"]
        os.makedirs(os.path.join(self.site.home(account), "sub"))
        witness = self.login(account)
        self.assertTrue(succeeded(store(witness, "w.bin", 1)))
        self.assertTrue(succeeded(witness.sendcmd("DELE w.bin")))
        replies = []

        def mix(k, ftp):
            rnd = random.Random(k)
            seen = []
            site = ["SITE COPY %s %s", "SITE MULTICOPY %s sub", "SITE MULTIMOVE %s sub", "SITE DELETE %s",
                    "SITE MULTIMOVE sub/%s ."]
            for _ in range(120):
                name, other = rnd.sample(names, 2)
                op = rnd.randrange(5 + len(site))
                if op == 0:
                    seen.append(store(ftp, name, rnd.randrange(1, 96 * 1024)))
                elif op == 1:
                    seen.append(reply_of(ftp.storbinary, "APPE " + name,
                                         io.BytesIO(b"a" * rnd.randrange(1, 24 * 1024))))
                elif op == 2:
                    seen.append(reply_of(ftp.sendcmd, "DELE " + name))
                elif op == 3:
                    if reply_of(ftp.sendcmd, "RNFR " + name).startswith("350"):
                        seen.append(reply_of(ftp.sendcmd, "RNTO " + other))
                elif op == 4:
                    # A plain STOR of nothing empties the file.
                    seen.append(store(ftp, name, 0))
                else:
                    line = site[op - 5]
                    seen.append(reply_of(ftp.sendcmd, line % ((name, other) if line.count("%s") == 2 else name)))
            replies.append(seen)
            return seen

        self.in_parallel(account, 8, mix)
        self.assertEqual(len(replies), 8)
        home = self.site.home(account)
        on_disk = sum(files_below(home).values())
        self.assertLess(on_disk, QUOTA_MB * MiB)
        room = QUOTA_MB * MiB - on_disk
        # The same session that held the count all along fills exactly the
        # room the disk leaves.
        self.assertTrue(succeeded(store(witness, "room.bin", room)), "the count holds more than the disk")
        self.assertIn(QUOTA_REPLY, store(witness, "over.bin", 1), "the count holds less than the disk")
        witness.quit()

    def test_alias_entries_and_the_root_are_not_renamed(self):
        ftp = self.login("ren")
        home = self.site.home("ren")
        os.makedirs(os.path.join(home, "sub"), exist_ok=True)
        with open(os.path.join(self.share, "doc.txt"), "w") as f:
            f.write("doc")
        refused = "500 Cannot RNFR."
        # source, reply, rename target
        rows = [("/pub", refused, "moved"), ("pub", refused, "moved"), ("pub/", refused, "moved"),
                ("/pub/.", refused, "moved"), ("/", refused, "moved"), (".", refused, "moved"),
                ("sub/..", refused, "moved"),
                ("sub", "350", "moved"), ("/pub/doc.txt", "350", "/pub/moved.txt")]
        for path, want, target in rows:
            with self.subTest(path=path):
                self.assertTrue(reply_of(ftp.sendcmd, "RNFR " + path).startswith(want))
                moved = reply_of(ftp.sendcmd, "RNTO " + target)
                if want == refused:
                    self.assertFalse(succeeded(moved), moved)
                else:
                    self.assertTrue(succeeded(moved), moved)
                    self.assertTrue(ftp.sendcmd("RNFR " + target).startswith("350"))
                    self.assertTrue(succeeded(ftp.sendcmd("RNTO " + path)))
                self.assertTrue(os.path.isfile(os.path.join(self.share, "doc.txt")))
                self.assertFalse(os.path.lexists(os.path.join(home, "moved")))
                self.assertTrue(os.path.isdir(os.path.join(home, "sub")))
        ftp.quit()


if __name__ == "__main__":
    unittest.main()

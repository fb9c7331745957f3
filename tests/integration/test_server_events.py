"""LvFTPSrv end to end with event rules: uploads through ftplib raise the
upload events (a program run with the file name as one argument, a copy
into another folder), a login raises the login event, and files dropped
into a watched folder raise one event each; a ban raises the ban event
with the real peer."""

import ftplib
import io
import json
import os
import shutil
import time
import unittest

import pellom_server
from pellom_server import SERVER, Site, wait_until

RECORDER = r'''import json, os, sys, time
out = sys.argv[1]
os.makedirs(out, exist_ok=True)
path = os.path.join(out, "%d-%d.json" % (time.time_ns(), os.getpid()))
with open(path + ".tmp", "w") as f:
    json.dump(sys.argv[2:], f)
os.rename(path + ".tmp", path)
'''


def rule(number, name, kind, action, target="", dest="", run="", inactive=False):
    key, mult, add = pellom_server._builtins()
    fields = ["1" if inactive else "0", str(number), name, str(kind), str(action), target,
              "", "", "", "", dest, "", "21", "", pellom_server._scramble_hex("", key, mult, add), "",
              run, "0", "21", "", "255", "0", ""]
    assert len(fields) == 23
    return "|".join(fields)


@unittest.skipUnless(os.path.exists(SERVER), "LvFTPSrv not built")
class ServerEventTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = Site({1: {}}, prefix="pellom-events-")
        cls.home = cls.site.add_user("bob", "s3cret")
        root = cls.site.root
        cls.recorder = os.path.join(root, "recorder.py")
        with open(cls.recorder, "w") as f:
            f.write(RECORDER)
        cls.runs = os.path.join(root, "runs")
        cls.logins = os.path.join(root, "logins")
        cls.later = os.path.join(root, "later")
        cls.copies = os.path.join(root, "copies")
        cls.watched = os.path.join(root, "watched")
        cls.arrived = os.path.join(root, "arrived")
        cls.stuck = os.path.join(root, "stuck")
        cls.stuck_dest = os.path.join(root, "stuck-dest")
        cls.stuck_runs = os.path.join(root, "stuck-runs")
        cls.appears = os.path.join(root, "appears")   # made by the test
        cls.appeared = os.path.join(root, "appeared")
        cls.hers = os.path.join(root, "hers")          # a watched folder of another local user's
        cls.hers_copies = os.path.join(root, "hers-copies")
        for d in (cls.copies, cls.watched, cls.arrived, cls.stuck, cls.appeared, cls.hers, cls.hers_copies):
            os.makedirs(d)
        if os.geteuid() == 0:
            os.chown(cls.hers, pellom_server.second_uid(), pellom_server.second_uid())
        cls.canary = os.path.join(root, "canary")
        py = "/usr/bin/python3"
        lines = [
            rule(1, "Record upload", 4, 6, cls.home + "/",
                 run='%s "%s" "%s" %%%%Filename%%%% --user=%%%%Username%%%%' % (py, cls.recorder, cls.runs)),
            rule(2, "Keep a copy", 4, 2, cls.home, dest=cls.copies),
            rule(3, "Record login", 14, 6, "alice, BOB",
                 run='%s "%s" "%s" %%%%User%%%%' % (py, cls.recorder, cls.logins)),
            rule(4, "Collect", 13, 2, cls.watched, dest=cls.arrived),
            rule(5, "Never", 4, 4, cls.home, inactive=True),
            # Runs after the rules above, in the same job: what they did is done.
            rule(6, "Record later", 4, 6, cls.home + "/",
                 run='%s "%s" "%s" %%%%Filename%%%%' % (py, cls.recorder, cls.later)),
            # Fails until its folder is made; the rule after it records each file.
            rule(7, "Stuck", 13, 2, cls.stuck, dest=cls.stuck_dest),
            rule(8, "Record stuck", 13, 6, cls.stuck,
                 run='%s "%s" "%s" %%%%Filename%%%%' % (py, cls.recorder, cls.stuck_runs)),
            rule(9, "Appears", 13, 2, cls.appears, dest=cls.appeared),
            rule(10, "Hers", 13, 2, cls.hers, dest=cls.hers_copies),
            "0|x|Broken line|4|4",
        ]
        with open(os.path.join(cls.site.srv, "Data", "Events_lst_1.dat"), "w", newline="") as f:
            f.write("\r\n".join(lines) + "\r\n")
        cls.site.start()
        cls.port = cls.site.ports[1]
        if not wait_until(lambda: cls.site.active(1)):
            raise RuntimeError("profile 1 did not start: " + cls.site.output())

    @classmethod
    def tearDownClass(cls):
        cls.site.close()

    def records(self, folder):
        if not os.path.isdir(folder):
            return []
        out = []
        for name in sorted(os.listdir(folder)):
            if name.endswith(".json"):
                with open(os.path.join(folder, name)) as f:
                    out.append(json.load(f))
        return out

    def test_upload_runs_the_rules_with_literal_names(self):
        name = "x; touch canary $(touch canary) `id` 'q\".txt"   # the server runs in the site root
        ftp = ftplib.FTP(timeout=60)
        ftp.connect("127.0.0.1", self.port)
        ftp.login("bob", "s3cret")
        ftp.storbinary("STOR " + name, io.BytesIO(b"payload"))
        ftp.quit()
        self.assertTrue(wait_until(lambda: any(r[0] == name for r in self.records(self.runs))),
                        self.records(self.runs))
        self.assertIn([name, "--user=bob"], self.records(self.runs))
        self.assertTrue(wait_until(lambda: os.path.exists(os.path.join(self.copies, name))))
        with open(os.path.join(self.copies, name), "rb") as f:
            self.assertEqual(f.read(), b"payload")
        # The inactive delete rule never ran; nothing reached a shell.
        self.assertTrue(wait_until(lambda: [name] in self.records(self.later)), self.records(self.later))
        self.assertTrue(os.path.exists(os.path.join(self.home, name)))
        self.assertFalse(os.path.exists(self.canary))
        # The login rule matched the user without regard to case.
        self.assertTrue(wait_until(lambda: self.records(self.logins)))
        self.assertEqual(self.records(self.logins)[0], ["bob (127.0.0.1)"])

    def test_upload_named_after_a_macro_reaches_the_rules_as_named(self):
        # The program gets the name as uploaded, not the home folder, the
        # copy's folder or the time the name spells; the copy keeps it too.
        names = ["a%%Source%%b.txt", "%%DESTINATION%%", "t%%time%%", "%%Filename%%Location%%"]
        ftp = ftplib.FTP(timeout=60)
        ftp.connect("127.0.0.1", self.port)
        ftp.login("bob", "s3cret")
        for name in names:
            ftp.storbinary("STOR " + name, io.BytesIO(name.encode()))
        ftp.quit()
        for name in names:
            self.assertTrue(wait_until(lambda: [name] in self.records(self.later)), self.records(self.later))
            self.assertIn([name, "--user=bob"], self.records(self.runs))
            self.assertTrue(wait_until(lambda: os.path.exists(os.path.join(self.copies, name))))
            with open(os.path.join(self.copies, name)) as f:
                self.assertEqual(f.read(), name)

    def test_watched_folder_gives_one_event_per_file(self):
        names = ["one.txt", "two;three.txt", "four five.txt"]
        for n in names:
            with open(os.path.join(self.watched, n), "w") as f:
                f.write(n)
        self.assertTrue(wait_until(lambda: sorted(os.listdir(self.arrived)) == sorted(names)),
                        os.listdir(self.arrived))
        for n in names:
            with open(os.path.join(self.arrived, n)) as f:
                self.assertEqual(f.read(), n)

    def test_watched_folder_rule_that_keeps_failing_logs_once(self):
        # Every file dropped into the folder fails the copy; the log gets the
        # first failure and, once the folder is there, one line with the
        # count: not one line (and notice) per file.
        names = ["s%02d" % i for i in range(20)]
        counted = self.site.event_log().count("counted, not logged")  # other rules' failures
        for n in names:
            with open(os.path.join(self.stuck, n), "w") as f:
                f.write(n)
        self.assertTrue(wait_until(lambda: sorted(r[0] for r in self.records(self.stuck_runs)) == names),
                        self.records(self.stuck_runs))
        os.makedirs(self.stuck_dest)
        with open(os.path.join(self.stuck, "last"), "w") as f:
            f.write("last")
        again = 'Event "Stuck" (Copy the file in question) works again; failures not logged meanwhile: 19'
        failed = 'Event "Stuck" (Copy the file in question) failed: Unable to COPY FILE'
        self.assertTrue(wait_until(lambda: again in self.site.event_log()
                                   and failed in self.site.event_log()), self.site.event_log())
        self.assertEqual(self.site.event_log().count(failed), 1, self.site.event_log())
        self.assertEqual(self.site.event_log().count("counted, not logged"), counted + 1)
        self.assertEqual(os.listdir(self.stuck_dest), ["last"])


    @unittest.skipUnless(os.geteuid() == 0, "needs root: a folder of another local user")
    def test_watched_folder_of_another_user_carries_out_only_what_she_reads(self):
        # Root's 0600 file under a name in her folder (she may move it in
        # from another folder of hers) is not copied out; her own file is.
        uid = pellom_server.second_uid()
        for name, text, owner, mode in (("rootsecret", "ROOT SECRET", 0, 0o600), ("hersown", "HERS", uid, 0o644)):
            path = os.path.join(self.hers, name)
            fd = os.open(path + ".tmp", os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)
            os.write(fd, text.encode())
            os.fchown(fd, owner, owner)
            os.close(fd)
            os.rename(path + ".tmp", path)
        refused = "that user can't read it"
        self.assertTrue(wait_until(lambda: "hersown" in os.listdir(self.hers_copies)
                                   and refused in self.site.event_log()), self.site.event_log())
        self.assertNotIn("rootsecret", os.listdir(self.hers_copies))

    def test_watched_folder_missing_or_gone_is_watched_when_back(self):
        log = self.site.event_log
        missing = 'Unable to watch folder "%s"' % self.appears
        gone = 'Folder monitor of "%s" ended: the folder is gone' % self.appears
        again = 'Folder monitor of "%s" watches again' % self.appears
        self.assertTrue(wait_until(lambda: missing in log()), log())
        for n, name in enumerate(["first", "second"], 1):
            os.makedirs(self.appears)
            with open(os.path.join(self.appears, name), "w") as f:
                f.write(name)
            self.assertTrue(wait_until(lambda: os.path.exists(os.path.join(self.appeared, name))),
                            log())
            self.assertTrue(wait_until(lambda: log().count(again) == n), log())
            if n == 1:
                shutil.rmtree(self.appears)
                self.assertTrue(wait_until(lambda: gone in log()), log())
        # Tried again every few seconds, each problem logged once.
        self.assertEqual(log().count(missing), 1, log())
        self.assertEqual(log().count(gone), 1, log())


@unittest.skipUnless(os.path.exists(SERVER), "LvFTPSrv not built")
class BanEventTests(unittest.TestCase):
    def test_user_name_with_separators_never_names_the_banned_peer(self):
        # USER "x|203.0.113.7" and failed logins until the ban: the rule's
        # program gets the real peer, the name whole.
        site = Site({1: {"BanningOn": "1", "BanRetries": "2", "BanHours": "1"}}, prefix="pellom-ban-")
        self.addCleanup(site.close)
        recorder = os.path.join(site.root, "recorder.py")
        with open(recorder, "w") as f:
            f.write(RECORDER)
        runs = os.path.join(site.root, "runs")
        with open(os.path.join(site.srv, "Data", "Events_lst_1.dat"), "w", newline="") as f:
            f.write(rule(1, "Ban", 8, 6, run='/usr/bin/python3 "%s" "%s" %%%%Peer%%%% %%%%Username%%%%'
                         % (recorder, runs)) + "\r\n")
        site.start()
        self.assertTrue(wait_until(lambda: site.active(1)), site.output())
        name = "x|203.0.113.7"
        for _ in range(20):
            if "BANNED" in site.event_log():
                break
            ftp = ftplib.FTP(timeout=60)
            try:
                ftp.connect("127.0.0.1", site.ports[1])
                ftp.login(name, "wrong")
            except (ftplib.Error, OSError, EOFError):
                pass
            finally:
                ftp.close()
        self.assertTrue(wait_until(lambda: os.path.isdir(runs) and os.listdir(runs)), site.event_log())
        (only,) = os.listdir(runs)
        with open(os.path.join(runs, only)) as f:
            self.assertEqual(json.load(f), ["127.0.0.1", name])

if __name__ == "__main__":
    unittest.main()

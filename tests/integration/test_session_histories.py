"""A session's transfer histories against a client that transfers in a
loop: the connection information (the administration page and the message
server's 9999 answer) keeps the newest transfers only, as the session log
keeps its newest lines, so one session can't grow the server without end."""

import ftplib
import io
import os
import re
import unittest

import pellom_server as ps
from test_webadmin import login, make_site, request, wait_admin

# What the server keeps of each history (TSessionHistory::kMaxEntries).
KEPT = 500


@unittest.skipUnless(os.path.exists(ps.SERVER), "LvFTPSrv not built")
class SessionHistoryTests(unittest.TestCase):
    def setUp(self):
        self.site = make_site()
        self.site.add_user("alice", "alice-pw", rights="0000011111")
        self.site.start()
        wait_admin(self.site)
        status, self.session, _ = login(self.site)
        self.assertEqual(status, 303)

    def tearDown(self):
        self.site.close()

    def session_id(self):
        _, _, raw = request(self.site.admin_port, "GET", "/sendraw", session=self.session)
        ids = [l.split("|")[-1] for l in raw.decode("latin-1").split("\r\n") if l.startswith("alice|")]
        self.assertEqual(len(ids), 1, raw)
        return ids[0]

    def test_histories_keep_the_newest_transfers(self):
        names = ["h%04d.txt" % i for i in range(KEPT + 20)]
        f = ftplib.FTP()
        f.connect("127.0.0.1", self.site.ports[1], timeout=30)
        f.login("alice", "alice-pw")
        for name in names:
            f.storbinary("STOR " + name, io.BytesIO(b"x"))
        sid = self.session_id()

        status, _, page = request(self.site.admin_port, "GET", "/ConnInfo&" + sid, session=self.session)
        self.assertEqual(status, 200)
        page = page.decode("utf-8", "replace")
        shown = re.findall(r"\[ Success \] (h\d{4}\.txt)<br>", page)
        self.assertEqual(shown, names[-KEPT:])

        answer = self.site.ask("9999|1|" + sid).split("\xfa")
        self.assertEqual(len([l for l in answer if l.startswith("[ Success ] h")]), KEPT)
        self.assertNotIn("[ Success ] h0000.txt", answer)
        self.assertIn("[ Success ] " + names[-1], answer)
        f.quit()


if __name__ == "__main__":
    unittest.main()

"""The web administration of LvFTPSrv under load and against malformed
requests, with raw sockets and http.client: slow and oversized requests,
floods from one peer, idle connections holding the slots, running out of
descriptors, the Activity page over a long log, a long statistics report,
and requests whose framing two readers could take differently. Throughout,
an FTP login (ftplib) and the message port must keep answering."""

import ftplib
import http.client
import os
import re
import resource
import socket
import threading
import time
import unittest
from urllib.parse import urlencode

import pellom_server as ps
from test_webadmin import LOGIN, PASSWORD, cookie_name, login, make_site, own_host, request, wait_admin



def load_site(**admin):
    """Profile 1 with administration and a stored account; profile 2 with
    an administration of its own."""
    site = make_site(**admin)
    site.add_user("alice", "alice-pw")
    path = os.path.join(site.settings, "PellomProfiles.dat")
    with open(path, newline="") as f:
        text = f.read()
    head, second = text.split("[FTP_2]")
    site.admin_port2 = int(re.search(r"AdminPort=(\d+)", second).group(1))
    second = second.replace("RemoteAdmin=0", "RemoteAdmin=1\r\nAdminLogin=%s\r\nAdminPassword=%s" % (LOGIN, PASSWORD))
    with open(path, "w", newline="") as f:
        f.write(head + "[FTP_2]" + second)
    return site


def probe(site):
    """An FTP login and a message-port question, both answered (a minute is
    the hang deadline); True."""
    f = ftplib.FTP()
    f.connect("127.0.0.1", site.ports[1], timeout=60)
    f.login("alice", "alice-pw")
    f.quit()
    if site.ask("8001|1|AreYouThere?") != "answeryes":
        raise AssertionError("the message port did not answer")
    return True


def connect_from(port, source, timeout=60.0):
    s = socket.socket()
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def closed_within(s, seconds):
    """True when the peer closes (or resets) the connection within seconds;
    whatever it sent before is read and dropped."""
    end = time.monotonic() + seconds
    try:
        while time.monotonic() < end:
            s.settimeout(max(0.05, end - time.monotonic()))
            if not s.recv(65536):
                return True
    except socket.timeout:
        return False
    except OSError:
        return True
    return False


def open_now(s):
    """True while the peer keeps the connection open; what it sent so far
    is read and dropped."""
    timeout = s.gettimeout()
    s.setblocking(False)
    try:
        while s.recv(65536):
            pass
        return False
    except BlockingIOError:
        return True
    except OSError:
        return False
    finally:
        s.settimeout(timeout)


def read_reply(s):
    """One whole reply (its head and Content-Length bytes of body), and what
    came after it; the reply is what came when the peer closed first."""
    data = b""
    while b"\r\n\r\n" not in data or len(data) < reply_end(data):
        got = s.recv(65536)
        if not got:
            return data, b"<EOF>"
        data += got
    end = reply_end(data)
    return data[:end], data[end:]


def reply_end(data):
    head, _, _ = data.partition(b"\r\n\r\n")
    length = re.search(rb"\r\nContent-Length: *(\d+)", head, re.I)
    return len(head) + 4 + (int(length.group(1)) if length else 0)


def read_to_end(s):
    """All until the peer closes, with "<EOF>" after it."""
    data = b""
    while got := s.recv(65536):
        data += got
    return data + b"<EOF>"


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def rss_kib(pid, field="VmRSS"):
    """The resident size of a process (or its peak, "VmHWM"), in KiB."""
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(field + r":\s+(\d+)", f.read()).group(1))


def post_statistics(site, session, fields):
    c = http.client.HTTPConnection("127.0.0.1", site.admin_port, timeout=600)
    c.request("POST", session.path("/statistics"), urlencode(fields),
              {"Cookie": "%s=%s" % (cookie_name(site.admin_port), session.token),
               "Content-Type": "application/x-www-form-urlencoded"})
    r = c.getresponse()
    out = r.status, r.read().decode("utf-8", "replace")
    c.close()
    return out


class SiteCase(unittest.TestCase):
    """One running site for the tests of a class, logged in."""

    @classmethod
    def make(cls):
        return load_site()

    @classmethod
    def setUpClass(cls):
        cls.site = cls.make()
        cls.proc = cls.site.start()
        wait_admin(cls.site)
        cls.session = login(cls.site)[1]

    @classmethod
    def tearDownClass(cls):
        cls.site.close()


class SlowClientTests(SiteCase):
    def test_slow_client_table(self):
        port = self.site.admin_port
        line = b"X-Filler: " + b"y" * 1000 + b"\r\n"

        def trickling_heads():
            socks = [connect_from(port, "127.0.0.2") for _ in range(5)]
            for s in socks:
                s.sendall(b"GET / HTTP/1.1\r\n")
            stop = time.monotonic() + 60   # a hang deadline: the server's is 10 s from the first byte
            alive = list(socks)
            while alive and time.monotonic() < stop:
                for s in list(alive):
                    try:
                        s.sendall(b"X-Slow: 1\r\n")
                    except OSError:
                        alive.remove(s)
                probe_times.append(probe(self.site))
                time.sleep(1)
            self.assertEqual(alive, [], "a trickled head outlived its deadline")
            return socks

        def unfinished_big_heads():
            before = rss_kib(self.proc.pid)
            socks, replies = [], []
            for i in range(10):
                s = connect_from(port, "127.0.0.%d" % (10 + i))
                s.sendall(b"GET / HTTP/1.1\r\n")
                try:
                    for _ in range(1000):  # about 1 MB of header lines, never ended
                        s.sendall(line)
                except OSError:
                    pass
                socks.append(s)
            for s in socks:
                data = b""
                try:
                    s.settimeout(60)
                    while True:
                        b = s.recv(65536)
                        if not b:
                            break
                        data += b
                except OSError:
                    pass
                replies.append(data[:12])
            probe_times.append(probe(self.site))
            self.assertEqual(set(replies), {b"HTTP/1.1 431"})
            self.assertLess(rss_kib(self.proc.pid) - before, 50 * 1024)
            return socks

        def flood_from_one_peer():
            socks = [connect_from(port, "127.0.0.3") for _ in range(200)]
            probe_times.append(probe(self.site))
            # The server sheds all but the peer's share.
            held = []

            def shed():
                held[:] = [s for s in socks if open_now(s)]
                return len(held) <= 12
            self.assertTrue(ps.wait_until(shed), len(held))
            # The peer's own requests on the connections it holds are served.
            held[0].sendall(b"GET " + self.session.path("/logo.gif").encode() + b" HTTP/1.1\r\n" + own_host(self.site.admin_port) +
                            self.session.cookie_line(port) + b"\r\n")
            held[0].settimeout(60)
            self.assertTrue(held[0].recv(100).startswith(b"HTTP/1.1 200"))
            return socks

        for name, case in (("trickling head", trickling_heads), ("unfinished 1 MB head", unfinished_big_heads),
                           ("many connections from one peer", flood_from_one_peer)):
            with self.subTest(name):
                probe_times = []
                socks = case()
                # FTP and the message port answered while the attack went on.
                self.assertTrue(probe_times)
                for s in socks:
                    s.close()
        # The administrator is still served.
        status, _, body = request(port, "GET", "/", session=self.session)
        self.assertEqual(status, 200)
        self.assertNotIn(b'name="edtLogin"', body)

    def test_idle_connections_from_the_loopback_range_lock_nobody_out(self):
        # A local user opens 64 connections from seven loopback addresses,
        # each asking for a page and then idling, as to hold every slot. The
        # loopback range shares one address's slots, and the administrator's
        # new connections take those of the connections idle the longest.
        port = self.site.admin_port
        idle = []
        for i in range(64):
            try:
                s = connect_from(port, "127.0.0.%d" % (40 + i % 7))
                s.sendall(b"GET / HTTP/1.1\r\n" + own_host(self.site.admin_port) + b"\r\n")
                idle.append(s)
            except OSError:
                pass
        # Each new one took the slot of one of the address holding the most,
        # idle the longest: a dozen are left (their pages read and dropped).
        held = []

        def shed():
            held[:] = [s for s in idle if open_now(s)]
            return len(held) <= 12
        self.assertTrue(ps.wait_until(shed), len(held))
        self.assertGreater(len(held), 0)
        status, session, _ = login(self.site)
        self.assertEqual(status, 303)
        status, _, body = request(port, "GET", "/", session=session)
        self.assertEqual(status, 200)
        self.assertIn(b"Server is currently active", body)
        # The administrator's connections took slots of the idle ones.
        self.assertTrue(ps.wait_until(lambda: any(not open_now(s) for s in held)))
        for s in idle:
            s.close()
        type(self).session = session


class DescriptorExhaustionTests(unittest.TestCase):
    def test_out_of_descriptors_every_listener_lives_and_recovers(self):
        site = load_site()
        try:
            proc = site.start()
            wait_admin(site)
            session = login(site)[1]
            self.assertTrue(probe(site))
            # A hard limit a little above what the server holds now, which
            # it can't raise.
            in_use = len(os.listdir("/proc/%d/fd" % proc.pid))
            limit = in_use + 40
            resource.prlimit(proc.pid, resource.RLIMIT_NOFILE, (limit, limit))
            flood = []
            for _ in range(120):
                try:
                    flood.append(socket.create_connection(("127.0.0.1", site.ports[1]), timeout=60))
                except OSError:
                    pass
            # The last ones were shed, not left hanging in the backlog.
            self.assertTrue(closed_within(flood[-1], 60))
            # The other listeners shed too instead of hanging.
            listeners = [("administration", lambda: socket.create_connection(("127.0.0.1", site.admin_port), 60)),
                         ("message port", lambda: socket.create_connection(("127.0.0.1", site.msg_port), 60))]
            for name, connect in listeners:
                s = connect()
                self.assertTrue(closed_within(s, 60), name)
                s.close()
            # The message socket keeps descriptors of its own: it answers.
            self.assertEqual(site.ask("8001|1|AreYouThere?"), "answeryes")
            self.assertIsNone(proc.poll())
            for s in flood:
                s.close()
            # Once descriptors are free again everything answers.
            self.assertTrue(ps.wait_until(lambda: site.ask("8001|1|AreYouThere?") == "answeryes"))
            self.assertTrue(probe(site))
            status, _, body = request(site.admin_port, "GET", "/showall", session=session)
            self.assertEqual(status, 200)
            self.assertIsNone(proc.poll())
            out = site.output(0)
            # One line for the shortage (and one when it is over), not one
            # per failed accept.
            self.assertIn("Session available error #24", out)
            self.assertLessEqual(out.count("Session available error #24"), 2, out)
            self.assertLessEqual(out.count("HTTP port %d: " % site.admin_port), 4, out)
        finally:
            site.close()


class LongPagesTests(SiteCase):
    lines = 100000
    month = time.localtime()

    @classmethod
    def make(cls):
        site = load_site()
        log = site.log_folder()
        os.makedirs(log, exist_ok=True)
        now = time.time()
        with open(site.daily_html(1), "w", newline="") as f:
            f.write("<html><body>\r\n")
            for i in range(cls.lines):
                at = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(now - 7000 + 7000 * i // cls.lines))
                f.write("%s> <font color=\"#00FF00\">activity line %d</font><br>\r\n" % (at, i))
        with open(site.transfer_log(1), "w", newline="") as f:
            for i in range(150000):
                f.write("%04d-%02d-%02d %02d:%02d:%02d | %s | user%d | 10.0.0.%d | /f/d%d/file%d.bin | %d\r\n"
                        % (cls.month.tm_year, cls.month.tm_mon, 1 + i % 28, i % 24, i % 60, i % 60,
                           "Download" if i % 3 else "Upload", i % 50, i % 200, i % 10, i % 3000, i))
        return site

    def statistics(self, **change):
        m = self.month
        fields = {"StartDay": "1", "StartMonth": str(m.tm_mon), "StartYear": str(m.tm_year), "EndDay": "28",
                  "EndMonth": str(m.tm_mon), "EndYear": str(m.tm_year), "cbxPlain": "on", "cbxUser": "on",
                  "cbxFile": "on", "ReportType": "full"}
        fields.update(change)
        return post_statistics(self.site, self.session, fields)

    def test_activity_and_a_long_report_while_ftp_and_the_message_port_answer(self):
        results = {}
        workers = [
            threading.Thread(target=lambda: results.__setitem__(
                "activity", request(self.site.admin_port, "GET", "/Activity", session=self.session))),
            threading.Thread(target=lambda: results.__setitem__("report", self.statistics())),
        ]
        # The report is held where it opens the transfer log (as root):
        # FTP, the message port and the other pages are answered while it
        # waits there, not once the pages are done.
        hold = ps.OpenHold(self.site.transfer_log(1)) if os.geteuid() == 0 else None
        try:
            for w in workers:
                w.start()
            if hold:
                self.assertTrue(hold.wait_open(), "the report never read the transfer log")
            probe_times, others = [], []
            # At least one round, however soon the pages are done.
            while not probe_times or (not hold and any(w.is_alive() for w in workers)):
                probe_times.append(probe(self.site))
                # Another profile's administration, and this profile's other
                # pages, answer meanwhile.
                others.append(request(self.site.admin_port2, "GET", "/")[0])
                others.append(request(self.site.admin_port, "GET", "/showall", session=self.session)[0])
                time.sleep(0.2)
            if hold:
                self.assertTrue(workers[1].is_alive(), "the report ended while its log was held")
        finally:
            if hold:
                hold.release()
            for w in workers:
                w.join(120)
        self.assertEqual(set(others), {200})

        status, _, body = results["activity"]
        self.assertEqual(status, 200)
        self.assertIn(b"activity line %d<" % (self.lines - 1), body)
        self.assertIn(b"Only the newest 5000 lines are shown.", body)
        self.assertNotIn(b"activity line %d<" % (self.lines - 6000), body)

        status, page = results["report"]
        self.assertEqual(status, 200)
        self.assertIn("Total Uploads: &nbsp; 50000 files", page)
        self.assertIn("Log by filename", page)
        self.assertIn("130000 more rows not shown: a report lists at most 20000 rows.", page)

    def test_report_range_is_bounded(self):
        m = self.month
        status, page = self.statistics(StartYear=str(m.tm_year - 1), StartMonth=str(m.tm_mon))
        self.assertEqual(status, 400)
        self.assertIn("A report covers at most 12 months: choose a shorter range.", page)
        status, page = self.statistics(StartYear="3000", EndYear="9999")
        self.assertEqual(status, 400)
        self.assertIn("A report covers at most 12 months", page)
        # A year no log has is no date: refused before any work.
        status, page = self.statistics(StartYear="3000", EndYear="103000")
        self.assertEqual(status, 400)
        self.assertIn("End date: no such date", page)
        self.assertTrue(probe(self.site))

    def test_style_sheets_and_images_are_not_logged_as_activity(self):
        for path in ("/logo.gif", "/admin.css"):
            request(self.site.admin_port, "GET", path, session=self.session)
        request(self.site.admin_port, "GET", "/UserList", session=self.session)
        log = self.site.daily_html(1)
        self.assertTrue(ps.wait_until(lambda: b"Remote Admin: UserList" in read_bytes(log)))
        text = read_bytes(log)
        self.assertNotIn(b"Remote Admin: logo.gif", text)
        self.assertNotIn(b"Remote Admin: admin.css", text)


class ReportMemoryTests(SiteCase):
    """A report over the longest range, 12 months, reads its logs line by
    line: what the server holds meanwhile doesn't grow with the logs. The
    logs are big enough that holding their lines took over 400 MiB; the
    report and its page take about 60 MiB (66 with sanitizers)."""

    per_month = 60000
    bound_mib = 128

    @classmethod
    def make(cls):
        site = load_site()
        # A sanitizer build keeps freed memory in quarantine (256 MiB by
        # default): none here, so that what is measured is what the report
        # holds.
        site.env["ASAN_OPTIONS"] = ":".join(filter(None, [site.env.get("ASAN_OPTIONS"), "quarantine_size_mb=0"]))
        os.makedirs(site.log_folder(), exist_ok=True)
        now = time.localtime()
        cls.months = []
        year, month = now.tm_year, now.tm_mon
        for _ in range(12):
            cls.months.append((year, month))
            year, month = (year, month - 1) if month > 1 else (year - 1, 12)
        cls.months.reverse()
        for year, month in cls.months:
            path = os.path.join(site.log_folder(), "trx%04d %02d_1.log" % (year, month))
            with open(path, "w", newline="") as f:
                f.writelines("%04d-%02d-%02d %02d:%02d:%02d | %s | user%d | 10.0.%d.%d | /srv/files/dir%d/file%d.bin"
                             " | %d\r\n" % (year, month, 1 + i % 28, i % 24, i % 60, i % 60,
                                             "Download" if i % 3 else "Upload", i % 200, i % 250, i % 200, i % 40,
                                             i % 5000, 1000 + i)
                             for i in range(cls.per_month))
        return site

    def test_a_twelve_month_report_stays_under_the_bound(self):
        pid = self.proc.pid
        before = rss_kib(pid)
        try:
            # Resets the peak (VmHWM) to the present size.
            with open("/proc/%d/clear_refs" % pid, "w") as f:
                f.write("5")
        except OSError:
            pass
        (first_year, first_month), (last_year, last_month) = self.months[0], self.months[-1]
        status, page = post_statistics(self.site, self.session, {
            "StartDay": "1", "StartMonth": str(first_month), "StartYear": str(first_year), "EndDay": "28",
            "EndMonth": str(last_month), "EndYear": str(last_year), "cbxPlain": "on", "cbxUser": "on",
            "cbxFile": "on", "ReportType": "full"})
        self.assertEqual(status, 200)
        total = 12 * self.per_month
        self.assertIn("Total Downloads: %d files" % (total * 2 // 3), page)
        self.assertIn("%d more rows not shown" % (total - 20000), page)
        peak = rss_kib(pid, "VmHWM") - before
        after = rss_kib(pid) - before
        self.assertLess(peak, self.bound_mib * 1024, "peak grew by %d KiB" % peak)
        # Nothing large is kept once the page is out.
        self.assertLess(after, self.bound_mib * 1024 // 2, "still %d KiB more after the report" % after)
        self.assertTrue(probe(self.site))


class FramingTests(SiteCase):
    @classmethod
    def make(cls):
        return make_site()

    def test_framing_table(self):
        cookie = self.session.cookie_line(self.site.admin_port)
        smuggled = b"GET " + self.session.path("/stopit").encode() + b" HTTP/1.1\r\n" + own_host(self.site.admin_port) + cookie + b"\r\n"
        cases = [
            ("Content-Length with chunked", b"POST /x HTTP/1.1\r\n" + own_host(self.site.admin_port) + cookie +
             b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled, b"400", True),
            ("chunked with Content-Length", b"POST /x HTTP/1.1\r\n" + own_host(self.site.admin_port) + b"Transfer-Encoding: chunked\r\n" +
             b"Content-Length: 40\r\n\r\n0\r\n\r\n" + smuggled, b"400", True),
            ("two different lengths", b"POST /login HTTP/1.1\r\n" + own_host(self.site.admin_port) + b"Content-Length: 3\r\n" +
             b"Content-Length: 40\r\n\r\nabc" + smuggled, b"400", True),
            ("two equal lengths", b"POST /nothing HTTP/1.1\r\n" + own_host(self.site.admin_port) + b"Content-Length: 0\r\n" +
             b"Content-Length: 0\r\n\r\n", b"404", False),
            ("OPTIONS", b"OPTIONS * HTTP/1.1\r\n" + own_host(self.site.admin_port) + b"\r\n", b"200", False),
        ]
        # A connection left open answers a later request on it; one closed
        # ends after the first reply.
        later = (b"GET " + self.session.path("/logo.gif").encode() + b" HTTP/1.1\r\n" + own_host(self.site.admin_port) + cookie +
                 b"Connection: close\r\n\r\n")
        for name, data, status, closed in cases:
            with self.subTest(name):
                with socket.create_connection(("127.0.0.1", self.site.admin_port), timeout=60) as s:
                    s.sendall(data)
                    reply, rest = read_reply(s)
                    if not closed:
                        s.sendall(later)
                    rest += read_to_end(s)
                self.assertTrue(reply.startswith(b"HTTP/1.1 " + status), reply[:200])
                if closed:
                    self.assertEqual(rest, b"<EOF>")
                else:
                    self.assertTrue(rest.startswith(b"HTTP/1.1 200") and rest.endswith(b"GIF89a-logo<EOF>"), rest)
                if name == "OPTIONS":
                    self.assertIn(b"Allow: GET, HEAD, POST, OPTIONS\r\n", reply)
                    self.assertIn(b"Content-Length: 0\r\n", reply)
        # The smuggled command never ran: a page asked for afterwards is
        # logged after it would have been.
        self.assertTrue(self.site.active(1))
        log = self.site.daily_html(1)
        seen = read_bytes(log).count(b"Remote Admin: UserList")
        self.assertEqual(request(self.site.admin_port, "GET", "/UserList", session=self.session)[0], 200)
        self.assertTrue(ps.wait_until(lambda: read_bytes(log).count(b"Remote Admin: UserList") > seen))
        self.assertNotIn(b"Remote Admin: stopit", read_bytes(log))

        # HEAD: the GET's status and headers, no body.
        for path in ("/logo.gif", "/", "/showall"):
            with self.subTest("HEAD " + path):
                get = request(self.site.admin_port, "GET", path, session=self.session)
                head = request(self.site.admin_port, "HEAD", path, session=self.session)
                self.assertEqual(head[0], get[0])
                self.assertEqual(head[2], b"")
                self.assertEqual(dict(head[1])["Content-Length"], str(len(get[2])))
                self.assertEqual(dict(head[1])["Content-Type"], dict(get[1])["Content-Type"])


if __name__ == "__main__":
    unittest.main()

"""Requests the web administration of a running LvFTPSrv must refuse or
bound before any work, with raw sockets, http.client and curl: statistics
ranges at the edges of every number (each posted while another request
must still be answered; run under the sanitizer build, nothing may be
reported), request lines and chunk sizes that are no HTTP, logins sent
under another host name, a log download far larger than the server
needs, and half-sent requests of another local address while the
administrator comes in. Effects are read from the logs, the ban file and
the server's output."""

import os
import socket
import subprocess
import time
import unittest
from urllib.parse import urlencode

import pellom_server as ps
import test_webadmin_load as load
from test_webadmin import LOGIN, PASSWORD, cookie_name, login, own_host, request


def send_post(site, session, path, fields):
    """A post on a connection of its own, its reply not read yet."""
    body = urlencode(fields).encode()
    s = socket.create_connection(("127.0.0.1", site.admin_port), timeout=60)
    s.sendall(b"POST " + session.path(path).encode() + b" HTTP/1.1\r\n" + own_host(site.admin_port) +
              session.cookie_line(site.admin_port) +
              b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    return s


def status_of(reply):
    return int(reply[9:12]) if reply.startswith(b"HTTP/1.1 ") else None


class StatisticsEdgeTests(load.SiteCase):
    def test_ranges_at_the_edges_leave_the_server_answering(self):
        now = time.localtime()
        year, month = now.tm_year, now.tm_mon
        base = {"StartDay": "1", "StartMonth": str(month), "StartYear": str(year), "EndDay": "1",
                "EndMonth": str(month), "EndYear": str(year), "cbxUser": "on", "ReportType": "full"}
        ago11 = (year, month - 11) if month > 11 else (year - 1, month + 1)
        ago12 = (year - 1, month)
        rows = [
            # what, fields changed, status
            ("the extremes of 32 bits", {"StartYear": "-2147483648", "EndYear": "2147483647"}, 400),
            ("the years the logs can have", {"StartYear": "1", "EndYear": "9999"}, 400),
            ("a year past them", {"EndYear": "10000"}, 400),
            ("year 0", {"StartYear": "0"}, 400),
            ("20 digits", {"EndYear": "9" * 20}, 400),
            ("the extremes of 64 bits", {"StartYear": "-9223372036854775808", "EndYear": "9223372036854775807"}, 400),
            ("a sign", {"StartYear": "+%d" % year}, 400),
            ("a leading blank", {"StartYear": " %d" % year}, 400),
            ("hex", {"StartYear": "0x%x" % year}, 400),
            ("month 13", {"EndMonth": "13"}, 400),
            ("month 0", {"StartMonth": "0"}, 400),
            ("day 32", {"EndDay": "32"}, 400),
            ("February 30", {"StartMonth": "2", "StartDay": "30", "EndMonth": "2"}, 400),
            ("13 months", {"StartYear": str(ago12[0]), "StartMonth": str(ago12[1])}, 400),
            ("12 months", {"StartYear": str(ago11[0]), "StartMonth": str(ago11[1])}, 200),
            ("backwards over the 32-bit range", {"StartYear": "9999", "EndYear": "1"}, 400),
            ("leading zeros as the form shows them", {"StartDay": "01", "StartMonth": "%02d" % month}, 200),
        ]
        for what, change, status in rows:
            with self.subTest(what):
                post = send_post(self.site, self.session, "/statistics", dict(base, **change))
                # Meanwhile another page is answered.
                other, _, _ = request(self.site.admin_port, "GET", "/ShowAll", session=self.session)
                self.assertEqual(other, 200)
                reply, _ = load.read_reply(post)
                post.close()
                self.assertEqual(status_of(reply), status, reply[:200])
        self.assertTrue(load.probe(self.site))
        # Nothing the sanitizers would report.
        output = self.site.output()
        self.assertNotIn("runtime error", output)
        self.assertNotIn("AddressSanitizer", output)


class RequestShapeTests(load.SiteCase):
    @classmethod
    def make(cls):
        # Two failed logins ban: a request that counted would be seen.
        site = load.load_site(BanRetries="2")
        # A sanitizer build keeps freed memory in quarantine: none here, so
        # that what is measured is what a download holds.
        site.env["ASAN_OPTIONS"] = ":".join(filter(None, [site.env.get("ASAN_OPTIONS"), "quarantine_size_mb=0"]))
        return site

    def login_log(self):
        return load.read_bytes(self.site.daily_html(1)) if os.path.exists(self.site.daily_html(1)) else b""

    def test_no_http_another_host_and_bad_chunks_count_nothing(self):
        port = self.site.admin_port
        wrong = urlencode({"edtLogin": LOGIN, "edtPassword": "wrong"}).encode()
        rows = [
            ("no request line", b"HELLO THERE\r\n\r\n", 400),
            ("a method alone", b"GET\r\n\r\n", 400),
            ("a request line of a byte at a time", None, 501),
            ("another host name", b"POST /login HTTP/1.1\r\nHost: evil.test:%d\r\nContent-Length: %d\r\n\r\n"
             % (port, len(wrong)) + wrong, 421),
            ("no Host", b"POST /login HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % len(wrong) + wrong, 400),
            ("two Hosts", b"POST /login HTTP/1.1\r\n" + own_host(port) + b"Host: evil.test\r\nContent-Length: %d\r\n\r\n"
             % len(wrong) + wrong, 400),
            ("another host in the target", b"POST http://evil.test:%d/login HTTP/1.1\r\n" % port + own_host(port) +
             b"Content-Length: %d\r\n\r\n" % len(wrong) + wrong, 421),
            ("a chunk size that is no hex number",
             b"POST /login HTTP/1.1\r\n" + own_host(port) + b"Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", 400),
            ("an empty chunk size",
             b"POST /login HTTP/1.1\r\n" + own_host(port) + b"Transfer-Encoding: chunked\r\n\r\n\r\n0\r\n\r\n", 400),
        ]
        for what, data, status in rows:
            with self.subTest(what):
                if data is None:
                    reply = load.read_to_end(self.trickle(b"XYZ / HTTP/1.1\r\n"))
                else:
                    reply = ps_raw(port, data)
                self.assertEqual(status_of(reply), status, reply[:200])
                self.assertIn(b"Connection: close", reply)
                self.assertNotIn(b"Set-Cookie", reply)
        # None of them counted as a login: the right one opens, and the log
        # holds no failed login, one refusal line for the address.
        status, session, _ = login(self.site)
        self.assertEqual(status, 303)
        type(self).session = session
        # The log is written in order by its own thread: once the login is
        # in it, so is everything before.
        self.assertTrue(ps.wait_until(lambda: b"Administrator logged in at" in self.login_log()))
        log = self.login_log()
        self.assertNotIn(b"Administrator login refused", log)
        self.assertNotIn(b"BANNED", log)
        self.assertIn(b"Administration request refused (400): request line &quot;HELLO THERE&quot;", log)
        self.assertEqual(log.count(b"Administration request refused"), 1)
        # curl with a name of this address it was not given.
        out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--resolve",
                              "evil.test:%d:127.0.0.1" % port, "-d", "edtLogin=%s&edtPassword=%s" % (LOGIN, PASSWORD),
                              "http://evil.test:%d/login" % port], capture_output=True, text=True, timeout=30)
        self.assertEqual(out.stdout, "421")

    def trickle(self, data):
        s = socket.create_connection(("127.0.0.1", self.site.admin_port), timeout=60)
        for i in range(len(data)):
            s.sendall(data[i:i + 1])
        return s

    def test_a_log_is_sent_from_the_disk(self):
        # 80 MB of log: held whole (twice) it took 150 MiB more.
        name = "20010503_1.html"
        path = os.path.join(self.site.log_folder(), name)
        line = b"2001-05-03 10:00:00> <font color=\"#00FF00\">  " + b"x" * 200 + b"</font><br>\r\n"
        with open(path, "wb") as f:
            for _ in range(80 * 1024 * 1024 // len(line)):
                f.write(line)
        size = os.path.getsize(path)
        pid = self.proc.pid
        before = load.rss_kib(pid)
        try:
            with open("/proc/%d/clear_refs" % pid, "w") as f:
                f.write("5")  # the peak (VmHWM) starts again from the present size
        except OSError:
            pass
        s = socket.create_connection(("127.0.0.1", self.site.admin_port), timeout=60)
        s.sendall(b"GET " + self.session.path("/Log/" + name).encode() + b" HTTP/1.1\r\n" +
                  own_host(self.site.admin_port) + self.session.cookie_line(self.site.admin_port) +
                  b"Connection: close\r\n\r\n")
        received = 0
        head = b""
        while got := s.recv(1 << 20):
            if not head:
                head = got[:got.find(b"\r\n\r\n") + 4]
                got = got[len(head):]
            received += len(got)
        s.close()
        self.assertIn(b"Content-Length: %d\r\n" % size, head)
        self.assertEqual(received, size)
        peak = load.rss_kib(pid, "VmHWM") - before
        self.assertLess(peak, 40 * 1024, "the peak grew by %d KiB" % peak)
        os.remove(path)

    def test_half_sent_requests_of_another_local_address_keep_nobody_out(self):
        port = self.site.admin_port
        # Twelve requests from another loopback address, never finished, and
        # more coming while the administrator logs in.
        held = []
        for _ in range(12):
            s = load.connect_from(port, "127.0.0.2")
            s.sendall(b"GET / HTTP/1.1\r\n")
            held.append(s)
        for attempt in range(3):
            status, session, _ = login(self.site)
            self.assertEqual(status, 303, attempt)
            s = load.connect_from(port, "127.0.0.2")
            s.sendall(b"GET / HTTP/1.1\r\n")
            held.append(s)
            status, _, body = request(port, "GET", "/", session=session)
            self.assertEqual(status, 200, attempt)
            self.assertIn(b"Server is currently active", body)
        type(self).session = session
        for s in held:
            s.close()


def ps_raw(port, data):
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    s.sendall(data)
    try:
        return load.read_to_end(s)
    finally:
        s.close()


if __name__ == "__main__":
    unittest.main()

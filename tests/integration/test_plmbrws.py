"""PlmBrws as a program under an X server with a window manager: the
window manager's close of its window while the page named on its command
line is still arriving ends the program and its layout process."""

import os
import shutil
import socket
import subprocess
import threading
import unittest

import pellom_server as ps
import test_lvftpcfg

BRWS = os.path.join(ps.BIN, "PlmBrws")


class DrippingServer:
    """An HTTP server that sends a page's head and then a byte every 100 ms,
    without end; counts the connections it took."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.connections = 0
        self.stop = threading.Event()
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        self.sock.settimeout(0.2)
        while not self.stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            self.connections += 1
            threading.Thread(target=self.drip, args=(conn,), daemon=True).start()

    def drip(self, conn):
        try:
            conn.recv(4096)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 100000\r\n\r\n"
                         b"<html><body><p>dripping</p>")
            while not self.stop.wait(0.1):
                conn.sendall(b" ")
        except OSError:
            pass
        finally:
            conn.close()

    def close(self):
        self.stop.set()
        self.sock.close()


def children(pid):
    """Process ids whose parent is pid."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            out.append(int(entry))
    return out


def gone(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


@unittest.skipUnless(all(shutil.which(t) for t in test_lvftpcfg.X_TOOLS),
                     "needs " + ", ".join(test_lvftpcfg.X_TOOLS))
class PlmBrwsUnderWindowManager(test_lvftpcfg.LvFTPCfgUnderWindowManager):
    # (The display, window manager and settings of LvFTPCfg's test; not its test.)
    test_window_manager_close_while_a_dialog_is_open = None

    def managed(self, title):
        """The id of the window the window manager lists with title."""
        for line in (self.x(["wmctrl", "-l"]) or "").splitlines():
            parts = line.split(None, 3)
            if len(parts) == 4 and parts[3] == title:
                return parts[0]
        return None

    def test_window_manager_close_during_a_dripping_page(self):
        server = DrippingServer()
        self.addCleanup(server.close)
        p = subprocess.Popen([BRWS, "http://127.0.0.1:%d/page.htm" % server.port], env=self.env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(p)
        # The page is on its way (its request came), the window is up, and
        # a layout process runs beside it.
        self.assertTrue(ps.wait_until(lambda: server.connections > 0, 60), "no request came")
        self.assertTrue(ps.wait_until(lambda: self.managed("Pellom's Browser"), 60), "no window")
        main = self.managed("Pellom's Browser")
        self.assertTrue(ps.wait_until(lambda: children(p.pid), 60), "no layout process")
        layout = children(p.pid)
        self.assertIsNone(p.poll())
        self.assertIsNotNone(self.x(["wmctrl", "-i", "-c", main]))
        # The program ends (the page would drip for ever), and its layout
        # process with it.
        self.assertEqual(p.wait(timeout=60), 0)
        for pid in layout:
            self.assertTrue(ps.wait_until(lambda: gone(pid), 60), "layout process %d left" % pid)


if __name__ == "__main__":
    unittest.main()

"""A real FTP server for the client tests: Debian's pyftpdlib on 127.0.0.1.

Usage: ftp_peer.py <root> <user> <password> [<bytes per second>]. Prints
"PORT <n>" once it listens. With a rate, data connections are throttled
(for aborts during a slow download). Ends when its standard input closes.
"""
import logging
import sys
import threading
import os

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer


def main():
    root, user, password = sys.argv[1:4]
    rate = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    logging.basicConfig(level=logging.CRITICAL)
    auth = DummyAuthorizer()
    auth.add_user(user, password, root, perm="elradfmwMT")
    handler = type("Handler", (FTPHandler,), {})
    handler.authorizer = auth
    handler.passive_ports = None
    if rate:
        dtp = type("SlowDTP", (ThrottledDTPHandler,), {})
        dtp.read_limit = rate
        dtp.write_limit = rate
        handler.dtp_handler = dtp
    server = FTPServer(("127.0.0.1", 0), handler)
    print("PORT %d" % server.address[1], flush=True)

    def watch_stdin():
        sys.stdin.read()
        os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()
    server.serve_forever(timeout=0.5)


if __name__ == "__main__":
    main()

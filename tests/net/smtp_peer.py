"""A real SMTP server for the client tests: Debian's aiosmtpd on 127.0.0.1.

Usage: smtp_peer.py <folder>. Prints "PORT <n>" once it listens. Every
message it accepts is saved as <folder>/msg<k>.eml with its envelope in
<folder>/msg<k>.env ("FROM <addr>" and one "TO <addr>" per recipient).
Ends when its standard input closes.
"""
import os
import socket
import sys
import threading
import time

from aiosmtpd.controller import Controller


class Saver:
    def __init__(self, folder):
        self.folder = folder
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.folder, "msg%d" % self.count)
        with open(base + ".eml", "wb") as f:
            f.write(envelope.original_content or envelope.content)
        with open(base + ".env", "w", encoding="utf-8") as f:
            f.write("FROM %s\n" % envelope.mail_from)
            for r in envelope.rcpt_tos:
                f.write("TO %s\n" % r)
        return "250 Message accepted for delivery"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def main():
    folder = sys.argv[1]
    for attempt in range(5):
        port = free_port()
        controller = Controller(Saver(folder), hostname="127.0.0.1", port=port)
        try:
            controller.start()
            break
        except Exception:
            time.sleep(0.2)
    else:
        sys.exit(2)
    print("PORT %d" % port, flush=True)
    try:
        sys.stdin.read()   # until the test closes our stdin (or dies)
    finally:
        controller.stop()


if __name__ == "__main__":
    main()

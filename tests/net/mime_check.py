"""Checks messages written by the MIME writer with Python's own email parser.

Usage: mime_check.py <folder>. The folder holds <case>.eml files and
cases.json: {case: {"subject", "from_name", "from_addr", "to": [addr...],
"body", "attachments": [{"filename", "type", "data" (base64)}]}}; absent keys
are not checked. Prints one line per case, exits 1 when any case fails.
"""
import base64
import email
import email.policy
import json
import os
import sys


def header_block(raw):
    end = raw.find(b"\r\n\r\n")
    return raw[: end + 2] if end >= 0 else raw


def check(name, raw, exp):
    problems = []
    # Every line ends in CR LF: no bare CR or LF anywhere.
    if raw.replace(b"\r\n", b"").find(b"\n") >= 0 or raw.replace(b"\r\n", b"").find(b"\r") >= 0:
        problems.append("bare CR or LF")
    head = header_block(raw)
    for line in head.split(b"\r\n"):
        if len(line) > 998:
            problems.append("header line over 998 bytes")
        if any(b > 126 or (b < 32 and b != 9) for b in line):
            problems.append("header byte outside printable ASCII: %r" % line[:80])
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    for h in ("From", "Subject", "Date", "Message-ID", "Mime-Version", "Content-Type"):
        n = len(msg.get_all(h) or [])
        if n != 1 and not (h == "Subject" and "subject" not in exp and n == 0):
            problems.append("%d %s headers" % (n, h))
    for h in ("Bcc",):
        if msg.get_all(h):
            problems.append("%s header present" % h)
    for part in msg.walk():
        if part.defects:
            problems.append("defects: %r" % (part.defects,))
    if "subject" in exp and str(msg["Subject"]) != exp["subject"]:
        problems.append("subject %r != %r" % (str(msg["Subject"]), exp["subject"]))
    if "from_name" in exp:
        a = msg["From"].addresses[0]
        # Python's address parser puts a blank between adjacent encoded
        # words (RFC 2047 says to drop it), so blanks are not compared.
        squash = lambda s: "".join(s.split())
        if squash(a.display_name) != squash(exp["from_name"]) or a.addr_spec != exp["from_addr"]:
            problems.append("from %r %r" % (a.display_name, a.addr_spec))
    if "to" in exp:
        got = [a.addr_spec for a in msg["To"].addresses]
        if got != exp["to"]:
            problems.append("to %r" % got)
    if "body" in exp:
        body = msg.get_body(preferencelist=("plain",))
        text = body.get_content() if body is not None else None
        if text is None or text.replace("\r\n", "\n").rstrip("\n") != exp["body"].replace("\r\n", "\n").rstrip("\n"):
            problems.append("body %r" % (text[:200] if text else text))
    if "attachments" in exp:
        atts = list(msg.iter_attachments()) if msg.is_multipart() else []
        if len(atts) != len(exp["attachments"]):
            problems.append("%d attachments" % len(atts))
        for part, want in zip(atts, exp["attachments"]):
            if part.get_filename() != want["filename"]:
                problems.append("filename %r != %r" % (part.get_filename(), want["filename"]))
            if part.get_content_type() != want["type"]:
                problems.append("type %r" % part.get_content_type())
            data = part.get_payload(decode=True)
            if data != base64.b64decode(want["data"]):
                problems.append("data of %r differs (%d bytes, want %d)"
                                % (want["filename"], len(data or b""), len(base64.b64decode(want["data"]))))
    return problems


def main():
    folder = sys.argv[1]
    with open(os.path.join(folder, "cases.json"), encoding="utf-8") as f:
        cases = json.load(f)
    failed = 0
    for name, exp in sorted(cases.items()):
        with open(os.path.join(folder, name + ".eml"), "rb") as f:
            raw = f.read()
        problems = check(name, raw, exp)
        if problems:
            failed += 1
            print("FAIL %s: %s" % (name, "; ".join(problems)))
        else:
            print("ok %s" % name)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

"""Helpers of the end-to-end tests of LvFTPSrv: a temporary server folder and
settings folder, user records, free ports, the message client, and the real
program started windowless."""

import configparser
import ctypes
import os
import pwd
import shutil
import random
import re
import select
import signal
import socket
import stat
import struct
import subprocess
import tempfile
import time

BIN = os.environ.get("PELLOM_BIN", "")
SERVER = os.path.join(BIN, "LvFTPSrv")
# Test and benchmark programs: beside the server folder of the build.
TEST_BIN = os.environ.get("PELLOM_TEST_BIN") or os.path.join(os.path.dirname(os.path.normpath(BIN)), "testbin")


def _ephemeral_start():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 0


def free_port():
    """A port for a test server to listen on. Taken below the kernel's
    ephemeral range: a port from that range can be taken meanwhile as the
    local end of any client connection on the machine (tests run in
    parallel), and the server's listen would then fail."""
    low, high = 10000, _ephemeral_start()
    for _ in range(200) if high - low > 1000 else ():
        port = random.randrange(low, high)
        with socket.socket() as s:
            try:
                s.bind(("0.0.0.0", port))
                return port
            except OSError:
                continue
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _builtins():
    cp = configparser.ConfigParser(interpolation=None)
    cp.optionxform = str
    cp.read(os.path.join(BIN, "PellomDefaults.ini"))
    b = cp["BuiltIn"]
    return b["UserKey"], int(b["ScrambleMultiplier"]), int(b["ScrambleAddend"])


def _scramble_hex(text, key, mult, add):
    hexkey = key.encode("latin-1").hex().upper().encode("ascii")
    r = 0
    for i, c in enumerate(hexkey):
        r = (r + c * (i + 1)) & 0xFFFF
    out = bytearray()
    for b in text.encode("utf-8"):
        o = b ^ (r >> 8)
        out.append(o)
        r = ((((r + o) & 0xFFFF) * mult) + add) & 0xFFFF
    return out.hex().upper()


def _scramble_hex_key(text):
    """text scrambled with the user key, as hex text."""
    key, mult, add = _builtins()
    return _scramble_hex(text, key, mult, add)


def user_line(login, password, home, rights="0000011111", quota=0, maxconn=10, aliases=""):
    """One stored line of Data/Users.dat (the record, scrambled, in hex)."""
    fields = [login, password, "", "", home, "", login.title() + " Tester", "", "", "", "",
              "0", rights, str(quota), "", "", "0", "", "", "1", "0", "0", aliases, str(maxconn)]
    key, mult, add = _builtins()
    return _scramble_hex("|".join(fields), key, mult, add)


def message_socket(port, settings=None):
    """The message channel's local socket of port, found where the programs
    look (common/messageport.h): /run/pellom, $XDG_RUNTIME_DIR/pellom, the
    settings folder; None when none holds it."""
    folders = ["/run/pellom"]
    if os.environ.get("XDG_RUNTIME_DIR", "").startswith("/"):
        folders.append(os.path.join(os.environ["XDG_RUNTIME_DIR"], "pellom"))
    folders.append(settings or os.environ.get("PELLOM_WINDIR")
                   or os.path.join(os.path.expanduser("~"), ".config", "pellom"))
    for folder in folders:
        try:
            st = os.lstat(folder)
            if not stat.S_ISDIR(st.st_mode) or st.st_mode & 0o022:
                continue
            path = os.path.join(folder, "msg-%d.sock" % port)
            if stat.S_ISSOCK(os.lstat(path).st_mode):
                return path
        except OSError:
            continue
    return None


def server_socket(port, settings):
    """Where a server of this user with that settings folder puts its
    message socket (the folder must exist to be taken, as the server takes
    it: /run/pellom for root)."""
    if os.geteuid() == 0:
        return "/run/pellom/msg-%d.sock" % port
    runtime = os.environ.get("XDG_RUNTIME_DIR", "")
    folder = os.path.join(runtime, "pellom") if runtime.startswith("/") else settings
    return os.path.join(folder, "msg-%d.sock" % port)


def exchange(connect, request, timeout=30.0):
    """One request line on a fresh connection (connect() makes it), the
    reply line; None when nothing answers."""
    try:
        with connect() as s:
            s.settimeout(timeout)
            s.sendall(request.encode("latin-1") + b"\r\n")
            data = b""
            deadline = time.monotonic() + timeout
            while not data.endswith(b"\n") and time.monotonic() < deadline:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            return data.rstrip(b"\r\n").decode("latin-1")
    except OSError:
        return None


def ask(port, request, timeout=30.0, settings=None):
    """One message-channel exchange over the local socket, as the programs
    of the suite ask; None when nothing answers."""
    path = message_socket(port, settings)
    if path is None:
        return None

    def connect():
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.settimeout(timeout)
            s.connect(path)
        except OSError:
            s.close()
            raise
        return s

    return exchange(connect, request, timeout)


def ask_tcp(port, request, timeout=30.0, host="127.0.0.1"):
    """The same over the TCP question port."""
    return exchange(lambda: socket.create_connection((host, port), timeout=timeout), request, timeout)


# The second local user some tests act as; scripts/test.sh makes it
# (scripts/test-users.sh).
SECOND_USER = "mallory"
SECOND_UID = 1001


def second_user():
    """(uid, gid) of the tests' second local user; raises SkipTest, saying
    why, when it is missing or its number belongs to someone else."""
    import unittest
    try:
        pw = pwd.getpwnam(SECOND_USER)
    except KeyError:
        owner = None
        try:
            owner = pwd.getpwuid(SECOND_UID).pw_name
        except KeyError:
            pass
        raise unittest.SkipTest("no local user %s (uid %d)%s: scripts/test.sh makes it as root"
                                % (SECOND_USER, SECOND_UID, ", the uid is %s's" % owner if owner else ""))
    if pw.pw_uid != SECOND_UID:
        raise unittest.SkipTest("the local user %s has uid %d, not %d" % (SECOND_USER, pw.pw_uid, SECOND_UID))
    return pw.pw_uid, pw.pw_gid


def second_uid():
    """The second user's number for tests that need only a number: free,
    or the second user's; raises SkipTest when another user has it."""
    import unittest
    try:
        owner = pwd.getpwuid(SECOND_UID).pw_name
    except KeyError:
        return SECOND_UID
    if owner != SECOND_USER:
        raise unittest.SkipTest("uid %d belongs to %s, not the tests' user %s" % (SECOND_UID, owner, SECOND_USER))
    return SECOND_UID


def wait_until(predicate, timeout=60.0, step=0.1):
    """Polls predicate until it holds; timeout is a deadline for a machine
    under heavy load (a failure report, not a measure)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def traced(args, trace):
    """args run under strace, which writes to the file trace each sleep the
    program's threads ask the kernel for (see pauses); strace ends with the
    program's exit code."""
    return ["strace", "-f", "-qq", "--seccomp-bpf", "-o", trace,
            "-e", "trace=nanosleep,clock_nanosleep,select,pselect6"] + list(args)


def traced_pid(p, program):
    """The pid of strace p's child once it runs program; None when strace
    ended first."""
    children = "/proc/%d/task/%d/children" % (p.pid, p.pid)
    program = os.path.realpath(program)
    pid = []

    def started():
        try:
            with open(children) as f:
                pid[:] = [int(c) for c in f.read().split() if os.path.realpath("/proc/%s/exe" % c) == program]
        except OSError:
            pass
        return pid or p.poll() is not None
    wait_until(started)
    return pid[0] if pid else None


def stop_traced(p, pid):
    """Ends a traced program (a killed strace would leave it running)."""
    if p.poll() is None:
        try:
            os.kill(pid, signal.SIGKILL)
        except (ProcessLookupError, TypeError):
            p.kill()
        p.wait(timeout=60)


def pauses(trace):
    """The sleeps of 50 ms or more in an strace record of nanosleep,
    clock_nanosleep, select and pselect6 (a select counts only when it
    watches no descriptor): the lines that asked for them. A sleep until
    an absolute time counts whatever its length. A count, not a time: a
    busy machine adds none."""
    found = []
    for line in trace.splitlines():
        m = re.search(r"\b(nanosleep|clock_nanosleep|select|pselect6)\((.*)", line)
        if not m or (m.group(1) in ("select", "pselect6") and not m.group(2).startswith("0,")):
            continue
        if "TIMER_ABSTIME" in m.group(2):
            found.append(line)
            continue
        t = re.search(r"\{tv_sec=(\d+), tv_(n|u)sec=(\d+)\}", m.group(2))
        if t and int(t.group(1)) + int(t.group(3)) / (1e9 if t.group(2) == "n" else 1e6) >= 0.05:
            found.append(line)
    return found


class OpenHold:
    """Holds every open of one file until released, through fanotify's
    permission events (root only): work that starts by opening the file
    waits as long as the test needs, whatever the machine's speed."""
    FAN_CLOEXEC, FAN_CLASS_CONTENT, FAN_MARK_ADD, FAN_OPEN_PERM, FAN_ALLOW = 0x1, 0x4, 0x1, 0x10000, 0x1
    FAN_ONDIR = 0x40000000

    def __init__(self, path):
        """path: a file, or a folder (its own opens, for a listing, are held)."""
        libc = ctypes.CDLL(None, use_errno=True)
        libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64, ctypes.c_int, ctypes.c_char_p]
        self.fd = libc.fanotify_init(self.FAN_CLASS_CONTENT | self.FAN_CLOEXEC, os.O_RDONLY)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "fanotify_init")
        mask = self.FAN_OPEN_PERM | (self.FAN_ONDIR if os.path.isdir(path) else 0)
        if libc.fanotify_mark(self.fd, self.FAN_MARK_ADD, mask, -100, path.encode()) != 0:
            err = ctypes.get_errno()
            os.close(self.fd)
            raise OSError(err, "fanotify_mark " + path)
        self.held = []   # descriptors of the opens waiting for an answer

    def wait_open(self, timeout=60):
        """True once an open of the file is held."""
        if not self.held and select.select([self.fd], [], [], timeout)[0]:
            data = os.read(self.fd, 4096)
            while len(data) >= 24:
                length, _, _, _, _, fd, _ = struct.unpack("IBBHQii", data[:24])
                self.held.append(fd)
                data = data[length:]
        return bool(self.held)

    def release(self):
        for fd in self.held:
            os.write(self.fd, struct.pack("iI", fd, self.FAN_ALLOW))
            os.close(fd)
        self.held = []
        os.close(self.fd)   # opens that come later go through unasked



class Site:
    """A server folder, a settings folder, a configuration-program folder for
    the statistics, users and profiles; starts and stops the real server."""

    def __init__(self, profiles, prefix="pellom-server-", user=None):
        """user: the login the server runs as (root's tests only); the
        folders become that user's."""
        self.user = user
        self.root = tempfile.mkdtemp(prefix=prefix)
        self.srv = os.path.join(self.root, "srv")
        self.settings = os.path.join(self.root, "settings")
        self.cfg = os.path.join(self.root, "cfg")
        self.users = os.path.join(self.srv, "ftproot", "users")
        for d in (self.srv, self.settings, self.users, os.path.join(self.srv, "Data"),
                  os.path.join(self.cfg, "Log")):
            os.makedirs(d, exist_ok=True)
        self.msg_port = free_port()
        self.ports = {}
        lines = ["[GeneralRegistry]",
                 "ServerLocation=" + os.path.join(self.srv, "LvFTPSrv"),
                 "ConfigLocation=" + os.path.join(self.cfg, "LvFTPCfg"),
                 "EventToFile=1",
                 "[General]", "NumServers=%d" % len(profiles),
                 "[Global]", "4.8.0.0-USR=1", "4.8.0.0-PROF=1"]
        for n, opts in sorted(profiles.items()):
            port = opts.pop("Port", None) or free_port()
            self.ports[n] = int(port)
            base = {"Port": str(port), "Addr": "127.0.0.1", "AdminAddr": "127.0.0.1",
                    "AdminPort": str(free_port()), "RemoteAdmin": "0",
                    "Anonymous": "0", "AllowedIps": "*.*.*.*", "AllowPASV": "1",
                    "DefaultDirectory": self.users,
                    "AnonymousDirectory": os.path.join(self.srv, "ftproot", "anonymous"),
                    "IdleTimeout": "900", "Banner": "Pellom test server",
                    "Servername": "Profile %d" % n, "SystemLogs": "1111111111111"}
            base.update(opts)
            lines.append("[FTP_%d]" % n)
            lines += ["%s=%s" % kv for kv in base.items()]
        with open(os.path.join(self.settings, "PellomProfiles.dat"), "w") as f:
            f.write("\r\n".join(lines) + "\r\n")
        self.env = dict(os.environ, PELLOM_WINDIR=self.settings,
                        PELLOM_MESSAGE_PORT=str(self.msg_port), QT_QPA_PLATFORM="offscreen")
        self.env.pop("DISPLAY", None)
        self.env.pop("WAYLAND_DISPLAY", None)
        self.procs = []

    def home(self, name):
        path = os.path.join(self.users, name)
        os.makedirs(path, exist_ok=True)
        return path

    def add_user(self, login, password, **kw):
        home = self.home(login)
        with open(os.path.join(self.srv, "Data", "Users.dat"), "a", newline="") as f:
            f.write(user_line(login, password, home, **kw) + "\r\n")
        return home

    def start(self, *args, wait=True, umask=-1):
        """umask: the one the program starts with (-1: the test's own)."""
        out = open(os.path.join(self.root, "server-%d.out" % len(self.procs)), "w")
        as_user = {}
        if self.user:
            # Everything the test wrote so far becomes the server user's.
            pw = pwd.getpwnam(self.user)
            for folder, dirs, files in os.walk(self.root):
                for name in [folder] + [os.path.join(folder, n) for n in dirs + files]:
                    os.lchown(name, pw.pw_uid, pw.pw_gid)
            as_user = dict(user=pw.pw_uid, group=pw.pw_gid, extra_groups=[])
        p = subprocess.Popen([SERVER] + list(args), env=self.env, stdout=out, stderr=subprocess.STDOUT,
                             cwd=self.root, umask=umask, **as_user)
        out.close()
        self.procs.append(p)
        if wait and not wait_until(lambda: self.ask("8001|1|AreYouThere?") == "answeryes"
                                   or p.poll() is not None):
            raise RuntimeError("LvFTPSrv did not answer")
        if wait and p.poll() is not None:
            raise RuntimeError("LvFTPSrv ended: %s" % self.output(len(self.procs) - 1))
        return p

    def output(self, index=0):
        """All that server process index wrote so far (sanitizer reports land
        here too); "" before it started."""
        try:
            with open(os.path.join(self.root, "server-%d.out" % index), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def ask(self, request):
        return ask(self.msg_port, request, settings=self.settings)

    def active(self, n=1):
        return self.ask("8001|%d|AreYouActive?" % n) == "answeryes"

    def log_folder(self):
        return os.path.join(self.srv, "Log")

    def read(self, *parts, mode="r"):
        with open(os.path.join(self.root, *parts), mode, **({} if "b" in mode else {"errors": "replace"})) as f:
            return f.read()

    def daily_html(self, n=1):
        return os.path.join(self.log_folder(), time.strftime("%Y%m%d") + "_%d.html" % n)

    def transfer_log(self, n=1):
        return os.path.join(self.log_folder(), time.strftime("trx%Y %m") + "_%d.log" % n)

    def event_log(self):
        try:
            with open(os.path.join(self.srv, "EventLog.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait(timeout=10)
        shutil.rmtree(self.root, ignore_errors=True)

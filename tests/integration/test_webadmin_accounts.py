"""What the web administration of one profile may write to the user and
settings files, over real HTTP against a running LvFTPSrv with two
profiles, each with its own administration: only the accounts of its
profile (list, show, edit, add, take off), a post that changes only what
its page showed and its user changed while PellomKit, set-option.sh or
another writer holding the file's lock change the same file, and homes
that a login takes, checked by an FTP login (ftplib) afterwards. Every
effect is read from Data/Users.dat, PellomProfiles.dat and the logs."""

import fcntl
import ftplib
import os
import re
import subprocess
import threading
import unittest
from urllib.parse import urlencode

import pellom_server as ps
from test_webadmin import SOURCE, TEMPLATES, login, request, wait_admin
from test_webadmin_pages import FormReader

SET_OPTION = os.path.join(SOURCE, "scripts", "set-option.sh")
KIT = os.path.join(ps.BIN, "PellomKit")
ADMINS = {1: ("admin1", "Adm1n one pass"), 2: ("admin2", "Adm1n two pass")}


def unscramble_hex(text):
    """A stored line of Users.dat as its plain record line."""
    key, mult, add = ps._builtins()
    hexkey = key.encode("latin-1").hex().upper().encode("ascii")
    r = 0
    for i, c in enumerate(hexkey):
        r = (r + c * (i + 1)) & 0xFFFF
    out = bytearray()
    for o in bytes.fromhex(text):
        out.append(o ^ (r >> 8))
        r = ((((r + o) & 0xFFFF) * mult) + add) & 0xFFFF
    return out.decode("utf-8", "replace")


def scramble_line(fields):
    key, mult, add = ps._builtins()
    return ps._scramble_hex("|".join(fields), key, mult, add)


class Accounts:
    """The user file as records (field lists by login), in file order."""

    def __init__(self, site):
        self.path = os.path.join(site.srv, "Data", "Users.dat")

    def raw(self):
        with open(self.path, "rb") as f:
            return f.read()

    def records(self):
        out = []
        for line in self.raw().decode("ascii").split("\r\n"):
            if line.strip():
                out.append(unscramble_hex(line.strip()).split("|"))
        return out

    def get(self, login):
        found = [r for r in self.records() if r[0] == login]
        return found[0] if found else None

    def logins(self):
        return [r[0] for r in self.records()]


# Record fields (0-based) the tests look at.
PASSWORD, HOME, FULLNAME, PHONE, FAX, PROFILES = 1, 4, 6, 7, 8, 10


class AdminClient:
    """One profile's administration, logged in."""

    def __init__(self, site, n):
        self.site, self.n = site, n
        self.port = site.admin_ports[n]
        status, self.session, _ = login(site, *ADMINS[n], port=self.port)
        assert status == 303 and self.session, status

    def get(self, path):
        status, _, body = request(self.port, "GET", path, session=self.session)
        return status, body.decode("utf-8", "replace")

    def post(self, path, fields):
        status, _, body = request(self.port, "POST", path, urlencode(fields), session=self.session)
        return status, body.decode("utf-8", "replace")

    def form(self, path):
        """The fields a browser posts from the first form of a page."""
        _, page = self.get(path)
        reader = FormReader()
        reader.feed(page)
        return reader.fields


def make_two_profiles(can_change=(1,), extra=None):
    """Profile 1 may change settings, profile 2 may not (its homes stay in
    its own users' folder) unless can_change names it; each has its
    administration. extra: more options by profile."""
    site = ps.Site({n: dict({"RemoteAdmin": "1", "AdminLogin": ADMINS[n][0], "AdminPassword": ADMINS[n][1],
                             "AdminCanChange": "1" if n in can_change else "0", "BanningOn": "1",
                             "BanRetries": "100", "BanHours": "1"}, **(extra or {}).get(n, {}))
                    for n in (1, 2)}, prefix="pellom-accounts-")
    import shutil
    shutil.copytree(TEMPLATES, os.path.join(site.srv, "Admin"))
    # Profile 2's users live in a folder of their own.
    site.users2 = os.path.join(site.srv, "ftproot", "users2")
    os.makedirs(site.users2)
    profiles = os.path.join(site.settings, "PellomProfiles.dat")
    subprocess.run([SET_OPTION, "FTP_2", "DefaultDirectory", site.users2, profiles], check=True)
    site.admin_ports = {}
    for n in (1, 2):
        with open(profiles) as f:
            section = f.read().split("[FTP_%d]" % n)[1]
        site.admin_ports[n] = int(re.search(r"AdminPort=(\d+)", section).group(1))
    return site


class TwoProfileTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = make_two_profiles()
        # Each kind twice: for the edits, and for the list.
        kinds = {"own": "1", "theirs": "2", "both": "1,2", "all": ""}
        for name in kinds:
            for login in (name, "list-" + name):
                cls.site.add_user(login, login + "-pw-1")
        accounts = Accounts(cls.site)
        lines = []
        for r in accounts.records():
            r[PROFILES] = kinds[r[0].replace("list-", "")]
            lines.append(scramble_line(r))
        with open(accounts.path, "w", newline="") as f:
            f.write("\r\n".join(lines) + "\r\n")
        cls.site.start()
        cls.site.admin_port = cls.site.admin_ports[1]
        wait_admin(cls.site)
        cls.admin = AdminClient(cls.site, 1)

    @classmethod
    def tearDownClass(cls):
        cls.site.close()

    def setUp(self):
        self.accounts = Accounts(self.site)

    def test_list_and_show_only_this_profiles_accounts(self):
        _, page = self.admin.get("/UserList")
        for name, listed in (("own", True), ("theirs", False), ("both", True), ("all", True)):
            login = "list-" + name
            with self.subTest(list=login):
                self.assertEqual("[%s]" % login in page, listed)
            with self.subTest(show=login):
                _, page2 = self.admin.get("/EditUser&" + login)
                self.assertEqual('name="edtEditedLogin" value="%s"' % login in page2, listed)
                if not listed:
                    # As unknown as an account that does not exist.
                    self.assertIn('Edit - User unknown "%s"' % login, page2)
                    self.assertNotIn(login + "-pw-1", page2)

    def test_edit_add_and_take_off_act_on_this_profiles_accounts_only(self):
        own = self.admin.form("/EditUser&own")
        both = self.admin.form("/EditUser&both")
        self.assertIn("edtFormToken", own)
        rows = [
            # what, path, fields, refusal (None: stored), (login, field, value) afterwards
            ("edit own", "/edituser", dict(own, edtFullname="Own Changed"), None, ("own", FULLNAME, "Own Changed")),
            ("edit theirs without its page", "/edituser",
             {"edtLogin": "theirs", "edtEditedLogin": "theirs", "edtPassword": "stolen-pw", "edtHome": "/",
              "edtAcceptIPs": "2", "edtCanWrite": "on"}, "open the user again", ("theirs", HOME, None)),
            ("edit theirs with another account's page", "/edituser",
             dict(own, edtLogin="theirs", edtEditedLogin="theirs", edtPassword="stolen-pw", edtHome="/"),
             "Login: ", ("theirs", PASSWORD, "theirs-pw-1")),
            ("edit both", "/edituser", dict(both, edtPhone="555"), None, ("both", PHONE, "555")),
            # Profile 2 may not set a home outside its users' folder: nor may
            # profile 1's administration for an account of both.
            ("home of both against profile 2's rules", "/edituser",
             dict(both, edtPhone="555", edtHome=os.path.join(self.site.users, "both2")),
             "outside the users&#39; folder of profile 2", ("both", HOME, None)),
            ("add for this profile", "/adduser", {"edtLogin": "new1", "edtPassword": "new1-pw", "edtAcceptIPs": "1",
                                                  "edtCanRead": "on"}, None, ("new1", PROFILES, "1")),
            ("add with a blank list", "/adduser", {"edtLogin": "new2", "edtPassword": "new2-pw", "edtAcceptIPs": "",
                                                   "edtCanRead": "on"}, None, ("new2", PROFILES, "1")),
            ("add for the other profile", "/adduser", {"edtLogin": "new3", "edtPassword": "new3-pw",
                                                       "edtAcceptIPs": "2"}, "Profiles: ", ("new3", PROFILES, None)),
            ("add for both", "/adduser", {"edtLogin": "new4", "edtPassword": "new4-pw", "edtAcceptIPs": "1,2"},
             "Profiles: ", ("new4", PROFILES, None)),
            ("take own off its only profile", "/edituser", dict(self.admin.form("/EditUser&own"), edtAcceptIPs=""),
             "Profiles: ", ("own", PROFILES, "1")),
            ("move own to the other profile", "/edituser", dict(self.admin.form("/EditUser&own"), edtAcceptIPs="2"),
             "Profiles: ", ("own", PROFILES, "1")),
            ("take the other profile off both", "/edituser",
             dict(self.admin.form("/EditUser&both"), edtAcceptIPs="1"), "Profiles: ", ("both", PROFILES, "1,2")),
            ("narrow an account of every profile", "/edituser",
             dict(self.admin.form("/EditUser&all"), edtAcceptIPs="1"), "Profiles: ", ("all", PROFILES, "")),
            ("take this profile off both", "/edituser", dict(self.admin.form("/EditUser&both"), edtAcceptIPs="2"),
             None, ("both", PROFILES, "2")),
        ]
        for what, path, fields, refusal, (login, field, value) in rows:
            with self.subTest(what):
                was = self.accounts.raw()
                status, page = self.admin.post(path, fields)
                self.assertEqual(status, 200)
                if refusal:
                    self.assertIn("Unable to fulfill command: <i>", page)
                    self.assertIn(refusal, page)
                    self.assertEqual(self.accounts.raw(), was)
                else:
                    self.assertIn("Command succeeded.", page)
                record = self.accounts.get(login)
                if value is None:
                    self.assertEqual(record, ([r for r in self.parse(was) if r[0] == login] or [None])[0])
                else:
                    self.assertIsNotNone(record, login)
                    self.assertEqual(record[field], value)
        # Off this profile, "both" is profile 2's alone: not listed, not shown.
        _, page = self.admin.get("/UserList")
        self.assertNotIn("[both]", page)
        self.assertIn("Edit - User unknown", self.admin.get("/EditUser&both")[1])
        # Profile 2's account logs in there with its own password and home.
        f = ftplib.FTP()
        f.connect("127.0.0.1", self.site.ports[2], timeout=60)
        f.login("theirs", "theirs-pw-1")
        self.assertEqual(f.pwd(), "/")
        f.quit()

    def test_a_session_of_the_other_profile_is_not_closed(self):
        f = ftplib.FTP()
        f.connect("127.0.0.1", self.site.ports[2], timeout=60)
        f.login("list-theirs", "list-theirs-pw-1")
        other = AdminClient(self.site, 2)
        _, raw = other.get("/sendraw")
        line = [l for l in raw.split("\r\n") if l.startswith("list-theirs|")]
        self.assertEqual(len(line), 1, raw)
        sid = line[0].rsplit("|", 1)[1]
        _, page = self.admin.get("/CloseUser&" + sid)
        self.assertIn('Last method: No session "%s" of this profile; nothing was closed' % sid, page)
        f.voidcmd("NOOP")
        self.assertIn("list-theirs|", other.get("/sendraw")[1])
        f.quit()

    @staticmethod
    def parse(raw):
        return [unscramble_hex(l.strip()).split("|") for l in raw.decode("ascii").split("\r\n") if l.strip()]


class TwoWriterTests(unittest.TestCase):
    """A page shown, the same file changed elsewhere, then the post."""

    @classmethod
    def setUpClass(cls):
        cls.site = make_two_profiles()
        cls.profiles = os.path.join(cls.site.settings, "PellomProfiles.dat")
        for i in range(8):
            cls.site.add_user("w%d" % i, "w%d-pw-1" % i)
        cls.site.start()
        cls.site.admin_port = cls.site.admin_ports[1]
        wait_admin(cls.site)
        cls.admin = AdminClient(cls.site, 1)
        cls.accounts = Accounts(cls.site)

    @classmethod
    def tearDownClass(cls):
        cls.site.close()

    def option(self, key):
        with open(self.profiles) as f:
            section = f.read().split("[FTP_1]")[1].split("[")[0]
        m = re.search(r"(?m)^%s=(.*?)\r?$" % key, section)
        return m.group(1) if m else None

    def kit_change(self, login, **fields):
        exchange = os.path.join(self.site.root, "change-%s.ini" % login)
        with open(exchange, "w") as f:
            f.write("[UserData]\nUser=%s\n" % login + "".join("%s=%s\n" % kv for kv in fields.items()))
        run = subprocess.run([KIT, "/ChangeUser", "/f:" + exchange], env=self.site.env, capture_output=True,
                             text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)

    def test_preferences(self):
        rows = [
            # key set elsewhere, its value; field changed on the page; refusal (None: both kept)
            ("Banner", "Banner set elsewhere", {"edtServerName": "Name from the page"}, None),
            ("Banner", "Banner set elsewhere 2", {"edtBanner": "Banner from the page"}, "Banner: changed by another"),
            ("Port", "2999", {"edtTimeout": "901"}, None),
            ("Port", "2998", {"edtPort": "2997"}, "FTP port: changed by another"),
            ("IdleTimeout", "902", {"edtBanner": "another banner"}, None),
            # A port the other profile listens on.
            ("IdleTimeout", "903", {"edtPort": str(self.site.ports[2])},
             "FTP port: %d is the FTP port of profile 2." % self.site.ports[2]),
            ("IdleTimeout", "904", {"edtAdminPort": str(self.site.admin_ports[2])},
             "Administration port: %d is the administration port of profile 2." % self.site.admin_ports[2]),
            ("IdleTimeout", "905", {"edtPort": str(self.site.admin_ports[2])},
             "FTP port: %d is the administration port of profile 2." % self.site.admin_ports[2]),
            # The message channel's TCP port: whichever of the two listeners
            # came second would not start.
            ("IdleTimeout", "906", {"edtPort": str(self.site.msg_port)},
             "FTP port: %d is the message channel&#39;s port." % self.site.msg_port),
            ("IdleTimeout", "907", {"edtAdminPort": str(self.site.msg_port)},
             "Administration port: %d is the message channel&#39;s port." % self.site.msg_port),
        ]
        for key, value, changes, refusal in rows:
            with self.subTest(key=key, changes=changes):
                form = self.admin.form("/Preferences")
                subprocess.run([SET_OPTION, "FTP_1", key, value, self.profiles], check=True)
                with open(self.profiles, "rb") as f:
                    before = f.read()
                status, page = self.admin.post("/preferences", dict(form, **changes))
                self.assertEqual(status, 200)
                if refusal:
                    self.assertIn("Unable to fulfill command: <i>" + refusal, page)
                    with open(self.profiles, "rb") as f:
                        self.assertEqual(f.read(), before)
                else:
                    self.assertNotIn("Unable to fulfill", page)
                    self.assertEqual(self.option(key), value)
                    option = {"edtServerName": "Servername", "edtTimeout": "IdleTimeout",
                              "edtBanner": "Banner"}[next(iter(changes))]
                    self.assertEqual(self.option(option), next(iter(changes.values())))

    def test_users(self):
        rows = [
            # account, changed elsewhere (PellomKit keys), changed on the page, refusal, expected fields
            ("w0", {"Phone": "111"}, {"edtFax": "222"}, None, {PHONE: "111", FAX: "222"}),
            ("w1", {"Phone": "111"}, {"edtPhone": "333"}, "Phone: changed by another", {PHONE: "111"}),
            ("w2", {"Password": "kit-pw-2", "Phone": "222"}, {"edtFullname": "From the page"}, None,
             {PASSWORD: "kit-pw-2", PHONE: "222", FULLNAME: "From the page"}),
            ("w3", {"Password": "kit-pw-3"}, {"edtPassword": "page-pw-3"}, "Password: changed by another",
             {PASSWORD: "kit-pw-3"}),
            ("w4", {"Fullname": "Kit Name", "Phone": "9"}, {"edtFullname": "Kit Name"}, None,
             {FULLNAME: "Kit Name", PHONE: "9"}),
        ]
        for login, elsewhere, changes, refusal, expected in rows:
            with self.subTest(login=login, elsewhere=elsewhere, changes=changes):
                form = self.admin.form("/EditUser&" + login)
                self.kit_change(login, **elsewhere)
                before = self.accounts.raw()
                status, page = self.admin.post("/edituser", dict(form, **changes))
                self.assertEqual(status, 200)
                if refusal:
                    self.assertIn("Unable to fulfill command: <i>" + refusal, page)
                    self.assertEqual(self.accounts.raw(), before)
                else:
                    self.assertIn("Command succeeded.", page)
                record = self.accounts.get(login)
                for field, value in expected.items():
                    self.assertEqual(record[field], value, field)

    def held_lock_then(self, post, change):
        """Holds Users.dat's lock as another writer does, sends post, waits
        until the server waits for that lock (/proc/locks), makes change
        under it, lets go; the reply of the post."""
        # A private lock file, as the programs make it (a wider one is replaced).
        lock = os.fdopen(os.open(self.accounts.path + ".lock", os.O_RDWR | os.O_CREAT, 0o600), "a+")
        fcntl.flock(lock, fcntl.LOCK_EX)
        inode = os.fstat(lock.fileno()).st_ino
        reply = {}
        thread = threading.Thread(target=lambda: reply.update(page=post()))
        thread.start()

        def waiting():
            with open("/proc/locks") as f:
                return any(l.split()[1] == "->" and l.split()[6].endswith(":%d" % inode) for l in f
                           if len(l.split()) > 6)
        try:
            self.assertTrue(ps.wait_until(waiting), "the post never waited for the lock")
            change()
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)
            lock.close()
        thread.join(60)
        self.assertFalse(thread.is_alive())
        return reply["page"][1]

    def rewrite(self, login, field, value):
        """Another program's change of one field (the caller holds the lock)."""
        lines = []
        for r in self.accounts.records():
            if r[0] == login:
                r[field] = value
            lines.append(scramble_line(r))
        with open(self.accounts.path + ".new", "w", newline="") as f:
            f.write("\r\n".join(lines) + "\r\n")
        os.rename(self.accounts.path + ".new", self.accounts.path)

    def test_writers_at_once_lose_and_double_nothing(self):
        # Another program adds the same login while the post waits for the
        # lock: one account, the post told.
        page = self.held_lock_then(
            lambda: self.admin.post("/adduser", {"edtLogin": "twice", "edtPassword": "twice-pw", "edtCanRead": "on"}),
            lambda: open(self.accounts.path, "a", newline="").write(
                ps.user_line("twice", "other-pw", self.site.home("twice")) + "\r\n"))
        self.assertIn("User &quot;twice&quot; already exists.", page)
        self.assertEqual(self.accounts.logins().count("twice"), 1)
        self.assertEqual(self.accounts.get("twice")[PASSWORD], "other-pw")
        # Another program changes a field while the post of another waits:
        # both changes stay.
        form = self.admin.form("/EditUser&w5")
        page = self.held_lock_then(lambda: self.admin.post("/edituser", dict(form, edtFax="from the page")),
                                   lambda: self.rewrite("w5", PHONE, "from elsewhere"))
        self.assertIn("Command succeeded.", page)
        self.assertEqual(self.accounts.get("w5")[PHONE], "from elsewhere")
        self.assertEqual(self.accounts.get("w5")[FAX], "from the page")


class HomeTests(unittest.TestCase):
    """Homes posted by the administration that may change settings, then an
    FTP login of the account: a home a login would not take, or one that
    holds the server's own files, is refused at the post."""

    @classmethod
    def setUpClass(cls):
        cls.site = make_two_profiles()
        cls.site.start()
        cls.site.admin_port = cls.site.admin_ports[1]
        wait_admin(cls.site)
        cls.admin = AdminClient(cls.site, 1)
        cls.accounts = Accounts(cls.site)

    @classmethod
    def tearDownClass(cls):
        cls.site.close()

    def ftp_login(self, login, password):
        f = ftplib.FTP()
        f.connect("127.0.0.1", self.site.ports[1], timeout=60)
        try:
            f.login(login, password)
        except ftplib.error_perm:
            f.close()
            return None
        return f

    def test_homes_checked_by_a_login(self):
        srv = self.site.srv
        rows = [
            # home, refusal (None: stored, and the login lands there)
            ("..", "is no full path"),
            ("x/../../..", "is no full path"),
            ("%USER%/../..", "is no full path"),
            ("~root", "is no full path"),
            ("%%BaseDir%%/../..", "holds &quot;.&quot; or &quot;..&quot;"),
            ("/", "holds the server&#39;s folder"),
            (srv, "holds the server&#39;s folder"),
            (os.path.dirname(srv), "holds the server&#39;s folder"),
            (os.path.join(srv, "Data"), "holds the server&#39;s Data folder"),
            (os.path.join(srv, "Data", "in"), "lies in the server&#39;s Data folder"),
            (self.site.settings, "holds the settings folder"),
            (self.site.log_folder(), "holds the log folder"),
            (os.path.join(srv, "Admin"), "holds the administration&#39;s page folder"),
            (os.path.join(srv, "Temp"), "holds the server&#39;s Temp folder"),
            (os.path.join(srv, "Temp", "in"), "lies in the server&#39;s Temp folder"),
            (ps.BIN, "holds the programs&#39; folder"),
            # Profile 2's folders are its own administration's.
            (self.site.users2, "holds the users&#39; folder of profile 2"),
            (os.path.join(self.site.users2, "in"), "lies in the users&#39; folder of profile 2"),
            (os.path.join(srv, "ftproot", "anonymous"), "holds the anonymous folder of profile 2"),
            ("%%BaseDir%%/%%User%%", None),
            (os.path.join(self.site.root, "elsewhere"), None),
        ]
        if os.geteuid() == 0:
            # Where the message channel of a server run by root listens.
            rows += [("/run/pellom", "holds the message channel&#39;s folder"),
                     ("/run/pellom/in", "lies in the message channel&#39;s folder")]
        for i, (home, refusal) in enumerate(rows):
            login = "h%d" % i
            with self.subTest(home=home):
                before = self.accounts.raw()
                status, page = self.admin.post("/adduser", {"edtLogin": login, "edtPassword": login + "-pw",
                                                            "edtHome": home, "edtCanRead": "on",
                                                            "edtCanWrite": "on"})
                self.assertEqual(status, 200)
                f = self.ftp_login(login, login + "-pw")
                if refusal:
                    self.assertIn("Unable to fulfill command: <i>Home folder: &quot;", page)
                    self.assertIn(refusal, page)
                    self.assertEqual(self.accounts.raw(), before)
                    self.assertIsNone(f)
                    continue
                self.assertIn("Command succeeded.", page)
                self.assertIsNotNone(f)
                with open(os.devnull, "rb") as empty:
                    f.storbinary("STOR landed.txt", empty)
                f.quit()
                expected = home.replace("%%BaseDir%%", self.site.users).replace("%%User%%", login)
                self.assertTrue(os.path.exists(os.path.join(expected, "landed.txt")), expected)


class OtherProfileSideTests(unittest.TestCase):
    """Profile 2's administration edits accounts that log in on profile 1
    too (listed on both, or on every profile): their homes may not reach
    the folders that profile 1 hands out, its users' folder and its system
    logins' folder, also where no account has one yet. The effect is read
    from Users.dat and from an FTP login on profile 1."""

    @classmethod
    def setUpClass(cls):
        cls.site = make_two_profiles(can_change=(1, 2))
        cls.system = os.path.join(cls.site.root, "system")
        profiles = os.path.join(cls.site.settings, "PellomProfiles.dat")
        subprocess.run([SET_OPTION, "FTP_1", "NTUserLocation", os.path.join(cls.system, "%%USER%%", "ftp"),
                        profiles], check=True)
        kinds = {"both": "1,2", "all": ""}
        for name in kinds:
            cls.site.add_user(name, name + "-pw-1")
        accounts = Accounts(cls.site)
        lines = []
        for r in accounts.records():
            r[PROFILES] = kinds[r[0]]
            lines.append(scramble_line(r))
        with open(accounts.path, "w", newline="") as f:
            f.write("\r\n".join(lines) + "\r\n")
        cls.site.start()
        cls.site.admin_port = cls.site.admin_ports[2]
        wait_admin(cls.site)
        cls.admin = AdminClient(cls.site, 2)
        cls.accounts = Accounts(cls.site)

    @classmethod
    def tearDownClass(cls):
        cls.site.close()

    def test_homes_on_profile_1s_side_refused(self):
        users, system = self.site.users, self.system
        rows = [
            # home, refusal (None: stored, and a login on profile 1 lands there)
            ("%%BaseDir%%/victim", "lies in the users&#39; folder of profile 1"),
            ("%%BaseDir%%/%%User%%/../victim", "holds &quot;.&quot; or &quot;..&quot;"),
            ("%%BaseDir%%", "holds the users&#39; folder of profile 1"),
            (users, "holds the users&#39; folder of profile 1"),
            (os.path.dirname(users), "holds the users&#39; folder of profile 1"),
            (os.path.join(users, "not-there-yet"), "lies in the users&#39; folder of profile 1"),
            (os.path.join(users, "victim", "deep"), "lies in the users&#39; folder of profile 1"),
            (os.path.join(users, "%%User%%x"), "lies in the users&#39; folder of profile 1"),
            (system, "holds the system logins&#39; folder of profile 1"),
            (os.path.join(system, "victim"), "lies in the system logins&#39; folder of profile 1"),
            (os.path.join(system, "victim", "ftp", "in"), "lies in the system logins&#39; folder of profile 1"),
            (os.path.join(self.site.srv, "ftproot", "anonymous"), "holds the anonymous folder of profile 1"),
            # The account's own folders, profile 2's and others stay open.
            ("%%BaseDir%%/%%User%%", None),
            ("%%BaseDir%%/%%User%%/sub", None),
            (os.path.join(users, "%%User%%", "mine"), None),
            (os.path.join(system, "%%User%%", "ftp"), None),
            (os.path.join(self.site.users2, "shared-by-2"), None),
            (os.path.join(self.site.root, "elsewhere"), None),
        ]
        for login in ("both", "all"):
            for home, refusal in rows:
                with self.subTest(login=login, home=home):
                    before = self.accounts.raw()
                    fields = dict(self.admin.form("/EditUser&" + login), edtHome=home, edtCanWrite="on")
                    status, page = self.admin.post("/edituser", fields)
                    self.assertEqual(status, 200)
                    if refusal:
                        self.assertIn("Unable to fulfill command: <i>Home folder: &quot;", page)
                        self.assertIn(refusal, page)
                        self.assertEqual(self.accounts.raw(), before)
                        continue
                    self.assertIn("Command succeeded.", page)
                    self.assertEqual(self.accounts.get(login)[HOME], home)
                    f = ftplib.FTP()
                    f.connect("127.0.0.1", self.site.ports[1], timeout=60)
                    f.login(login, login + "-pw-1")
                    with open(os.devnull, "rb") as empty:
                        f.storbinary("STOR landed.txt", empty)
                    f.quit()
                    expected = home.replace("%%BaseDir%%", users).replace("%%User%%", login)
                    self.assertTrue(os.path.exists(os.path.join(expected, "landed.txt")), expected)


if __name__ == "__main__":
    unittest.main()

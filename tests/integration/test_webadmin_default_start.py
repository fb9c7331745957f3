"""Where a default start puts the web administration: with the shipped
administrator password (or none) it listens on the loopback address only,
with a password of the profile's own on the profile's address; as root and
as another user, with the FTP port free and taken. The start prints one
line per profile saying so."""

import configparser
import os
import re
import socket
import subprocess
import unittest

import pellom_server as ps
from pellom_server import wait_until

OTHER_UID = 65534   # "nobody" on Debian


def outside_addresses():
    out = subprocess.run(["ip", "-4", "-o", "addr"], capture_output=True, text=True).stdout
    return [a for a in re.findall(r"inet (\d+\.\d+\.\d+\.\d+)/", out) if not a.startswith("127.")]


def accepts(addr, port):
    try:
        socket.create_connection((addr, port), timeout=2).close()
        return True
    except OSError:
        return False


def as_other_user():
    os.setgid(OTHER_UID)
    os.setuid(OTHER_UID)


@unittest.skipUnless(os.geteuid() == 0 and outside_addresses(), "needs root and an address besides loopback")
def shipped_login():
    cp = configparser.ConfigParser(interpolation=None)
    cp.optionxform = str
    cp.read(os.path.join(ps.BIN, "PellomDefaults.ini"))
    return cp["BuiltIn"]["DefaultAdminLogin"]


class DefaultStart(unittest.TestCase):
    def start(self, own_password, as_root, ftp_taken):
        admin_port = ps.free_port()
        opts = {"RemoteAdmin": "1", "Addr": "0.0.0.0", "AdminAddr": "0.0.0.0", "AdminPort": str(admin_port)}
        if own_password:
            opts["AdminPassword"] = "0wn pass"
        site = ps.Site({1: opts}, prefix="pellom-defaultstart-")
        self.addCleanup(site.close)
        if ftp_taken:
            holder = socket.socket()
            holder.bind(("0.0.0.0", site.ports[1]))
            holder.listen(1)
            self.addCleanup(holder.close)
        if not as_root:
            for folder, dirs, files in os.walk(site.root):
                for name in [folder] + [os.path.join(folder, n) for n in dirs + files]:
                    os.lchown(name, OTHER_UID, OTHER_UID)
        out = open(os.path.join(site.root, "server-0.out"), "w")
        proc = subprocess.Popen([ps.SERVER], env=site.env, stdout=out, stderr=subprocess.STDOUT, cwd=site.root,
                                preexec_fn=None if as_root else as_other_user)
        out.close()
        site.procs.append(proc)
        self.assertTrue(wait_until(lambda: "web administration" in site.output() or proc.poll() is not None),
                        site.output())
        line = [l for l in site.output().splitlines() if "profile 1: web administration" in l][0]
        return site, admin_port, line

    def test_where_the_administration_listens(self):
        for own_password in (False, True):
            for as_root in (True, False):
                for ftp_taken in (False, True):
                    with self.subTest(own_password=own_password, as_root=as_root, ftp_taken=ftp_taken):
                        site, port, line = self.start(own_password, as_root, ftp_taken)
                        outside = outside_addresses()
                        if own_password:
                            # It names the login to use: the shipped one until one is set.
                            m = re.search(r"web administration on http://([\d.]+):%d/ \(login \"%s\"\)$"
                                          % (port, re.escape(shipped_login())), line)
                            self.assertTrue(m, line)
                            self.assertIn(m.group(1), outside)
                            self.assertTrue(accepts(m.group(1), port))
                            self.assertFalse(accepts("127.0.0.1", port))
                        else:
                            self.assertIn("web administration on http://127.0.0.1:%d/ only, on this machine: the "
                                          "administrator password is not set (set one with \"PellomKit "
                                          "/AdminPassword /p:1\")" % port, line)
                            self.assertTrue(accepts("127.0.0.1", port))
                            for a in outside:
                                self.assertFalse(accepts(a, port), a)
                        self.assertIn(line.split("LvFTPSrv: ", 1)[1], site.event_log())
                        ftp = [l for l in site.output().splitlines() if l.startswith("LvFTPSrv: profile 1 ")]
                        self.assertTrue(ftp and ("can't listen" in ftp[0]) == ftp_taken, site.output())
                        site.close()


if __name__ == "__main__":
    unittest.main()

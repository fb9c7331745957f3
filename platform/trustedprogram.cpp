/*
 * Decides whether a program can be changed or replaced by anyone other than root and one trusted
 * uid, and can start it without going back to its name. WhyChangeable holds the shared rule for a
 * single entry. The path check applies it with lstat to the program and to each folder above it,
 * cutting the path at its last slash each time. The descriptor check applies it to the open file,
 * confirms that file's only name in its folder, and then climbs by ".." descriptors until the
 * identity of "/". RunDetached then executes that same descriptor in a new session and reports
 * exec failures back through a pipe.
 */
#include "platform/trustedprogram.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef CLOSE_RANGE_CLOEXEC
// With this flag, close_range marks the range close-on-exec instead of closing it now, so a failed
// exec still has every descriptor.
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

// Handed to execveat so the program receives this process's environment.
extern char** environ;

namespace pellom {

namespace {

std::string ModeText(mode_t mode)
{
    char text[8];
    // Keeps the permission, setuid, setgid and sticky bits as four octal digits, e.g. a sticky
    // shared folder shows "1777"; eight bytes hold them and the NUL.
    std::snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
    return text;
}

// Who may change an entry: its owner, and its group or everyone when the
// mode lets them write. A folder with the sticky bit lets others add
// entries but not rename or remove those of root or the trusted user.
std::string WhyChangeable(const struct stat& st, bool folder, uid_t trusted)
{
    // Example with trusted uid 1001: owners 0 and 1001 pass, owner 33 is refused before the mode
    // is looked at.
    if (st.st_uid != 0 && st.st_uid != trusted)
        return "is owned by uid " + std::to_string(st.st_uid) + ", not by root or the service user";
    const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    // A root-owned folder with mode 1777 passes through the sticky exception, while a file with
    // mode 0666 is refused because the exception is for folders only.
    if (othersWrite && !(folder && (st.st_mode & S_ISVTX)))
        return "can be changed by users other than root and the service user (mode " + ModeText(st.st_mode) + ")";
    return {};
}

bool SameFile(const struct stat& a, const struct stat& b)
{
    // Identity is device and inode, so two names of one file count as the same and a file swapped
    // in under an old name does not.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string FolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    // "/usr/bin/x" gives "/usr/bin", "/x" gives "/", and a name with no slash also gives "/".
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

} // namespace

std::optional<TUntrustedEntry> WhyProgramFdUntrusted(int Fd, uid_t TrustedUid, std::string* Real)
{
    struct stat st { };
    char buf[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(Fd);
    // readlink does not add a NUL, so the returned length bounds the copy; a failure leaves the
    // path empty, which is refused below.
    const ssize_t len = ::readlink(link.c_str(), buf, sizeof buf - 1);
    const std::string path = len > 0 ? std::string(buf, size_t(len)) : std::string();
    if (Real)
        *Real = path;
    if (::fstat(Fd, &st) != 0 || path.empty() || path[0] != '/')
        return TUntrustedEntry{path, false, "can't be read"};
    if (!S_ISREG(st.st_mode))
        return TUntrustedEntry{path, false, "is not a regular file"};
    // A count of zero, an unlinked file, is refused here as well.
    if (st.st_nlink != 1)
        return TUntrustedEntry{path, false, "has more than one name"};
    if (std::string why = WhyChangeable(st, false, TrustedUid); !why.empty())
        return TUntrustedEntry{path, false, why};
    // The folder named by the path must be the one holding the file's only
    // name; from it on, each folder above is its ".." whatever names say.
    std::string folder = FolderOf(path);
    int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat there { };
    const std::string name = path.substr(path.rfind('/') + 1);
    // The name is looked up again in the reopened folder without following a link, and it must
    // still be the same inode as the descriptor.
    if (dir < 0 || ::fstatat(dir, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(st, there)) {
        if (dir >= 0)
            ::close(dir);
        return TUntrustedEntry{path, false, "can't be found in its folder"};
    }
    struct stat top { };
    // The identity of "/" is the stopping point of the upward walk.
    if (::stat("/", &top) != 0) {
        ::close(dir);
        return TUntrustedEntry{"/", true, "can't be read"};
    }
    for (;;) {
        struct stat fst { };
        if (::fstat(dir, &fst) != 0) {
            ::close(dir);
            return TUntrustedEntry{folder, true, "can't be read"};
        }
        if (std::string why = WhyChangeable(fst, true, TrustedUid); !why.empty()) {
            ::close(dir);
            return TUntrustedEntry{folder, true, why};
        }
        if (SameFile(fst, top))
            break;
        const int up = ::openat(dir, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        ::close(dir);
        struct stat ust { };
        // A ".." that is the same folder as itself can climb no further without having met "/", so
        // it is refused and the loop cannot run forever.
        if (up < 0 || ::fstat(up, &ust) != 0 || SameFile(ust, fst)) {
            if (up >= 0)
                ::close(up);
            return TUntrustedEntry{FolderOf(folder), true, "can't be read"};
        }
        dir = up;
        // The name only follows along for reports; every check is made on the descriptor.
        folder = FolderOf(folder);
    }
    ::close(dir);
    return std::nullopt;
}

bool RunDetached(int Fd, const std::vector<std::string>& Args, int Dir)
{
    if (Args.empty()) {
        errno = EINVAL;
        // Without Args[0] there is no argv for the program.
        return false;
    }
    // Everything the children use is made before fork: after it only
    // async-signal-safe calls (other threads may hold the allocator's lock).
    std::vector<char*> argv;
    for (const std::string& a : Args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int report[2];
    // The write end is close-on-exec, so a successful exec closes it and the parent reads
    // end-of-file, while a failure sends four bytes of errno.
    if (::pipe2(report, O_CLOEXEC) != 0)
        return false;
    const pid_t child = ::fork();
    if (child < 0) {
        const int e = errno;
        ::close(report[0]);
        ::close(report[1]);
        errno = e;
        return false;
    }
    if (child == 0) {
        auto fail = [&](int e) {
            (void)!::write(report[1], &e, sizeof e);
            ::_exit(127);
        };
        ::setsid();
        // The middle child exits at once, so the parent's waitpid returns quickly and the
        // grandchild, which is not a session leader, runs on detached.
        const pid_t grandchild = ::fork();
        if (grandchild < 0)
            fail(errno);
        if (grandchild > 0)
            ::_exit(0);
        if (Dir >= 0 && ::fchdir(Dir) != 0)
            fail(errno);
        sigset_t none;
        // Exec keeps the signal mask and ignored signals, so both are reset to defaults first.
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig = 1; sig < NSIG; ++sig)
            ::signal(sig, SIG_DFL);
        // Nothing of the server's reaches the program, whoever forgot
        // close-on-exec on a descriptor.
        ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
        ::syscall(SYS_execveat, Fd, "", argv.data(), environ, AT_EMPTY_PATH);
        // A script's interpreter reads the program through /dev/fd: that
        // one descriptor stays open for it.
        if (errno == ENOENT) {
            // A close-on-exec Fd fails with ENOENT for a script; a copy at 3 or above, without
            // that flag, stays open for the interpreter.
            const int open = ::fcntl(Fd, F_DUPFD, 3);
            if (open >= 0)
                ::syscall(SYS_execveat, open, "", argv.data(), environ, AT_EMPTY_PATH);
        }
        fail(errno);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) { }
    int e = 0;
    ssize_t got;
    // This blocks until the grandchild either execs or writes its errno, because the parent
    // already closed its own write end.
    while ((got = ::read(report[0], &e, sizeof e)) < 0 && errno == EINTR) { }
    ::close(report[0]);
    if (got == sizeof e) {
        errno = e;
        return false;
    }
    // Only the middle child is waited for; a non-zero exit with no errno report becomes ECHILD.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        errno = ECHILD;
        return false;
    }
    return true;
}

std::optional<TUntrustedEntry> FirstChangeableByOthers(const std::string& Program, uid_t TrustedUid)
{
    struct stat st { };
    // lstat judges a link itself rather than its target.
    if (::lstat(Program.c_str(), &st) != 0)
        return TUntrustedEntry{Program, false, "can't be read"};
    if (std::string why = WhyChangeable(st, false, TrustedUid); !why.empty())
        return TUntrustedEntry{Program, false, why};
    // "/opt/app/run" checks "/opt/app", then "/opt", then "/"; "app/run" is refused once no slash
    // remains.
    for (std::string folder = Program; folder != "/";) {
        const size_t slash = folder.rfind('/');
        if (slash == std::string::npos)
            return TUntrustedEntry{Program, false, "is not an absolute path"};
        folder = slash == 0 ? std::string("/") : folder.substr(0, slash);
        struct stat fst { };
        if (::lstat(folder.c_str(), &fst) != 0)
            return TUntrustedEntry{folder, true, "can't be read"};
        if (std::string why = WhyChangeable(fst, true, TrustedUid); !why.empty())
            return TUntrustedEntry{folder, true, why};
    }
    return std::nullopt;
}

} // namespace pellom

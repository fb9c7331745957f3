#include "platform/trustedfolder.h"
#include "platform/trustedprogram.h"
#include "tests/support/qt_app.h"
#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace pellom;
using namespace pellom::testsupport;

namespace {

struct TOpenFd {
    int fd;
    explicit TOpenFd(int f) : fd(f) { }
    ~TOpenFd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

// A program is judged from the descriptor that will run: its own owner,
// mode and names, then the folder holding it and each ".." above it.
TEST(TrustedProgram, DescriptorJudgementTable)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give files away";
    TempDir d;
    if (!UntrustedFolderReason(d.path).empty())
        GTEST_SKIP() << "the temporary folder itself is not trusted: " << UntrustedFolderReason(d.path);
    const std::string top = d.File("tools"), sub = d.File("tools/bin"), prog = d.File("tools/bin/prog");
    struct Case {
        const char* what;
        std::function<void()> plant;
        std::string open; // opened without following its last part
        std::string path; // expected at fault; empty: trusted
        std::string why;
    } cases[] = {
        {"root's, 0755, in root's folders", [] {}, prog, "", ""},
        {"a sticky folder above", [&] { ::chmod(top.c_str(), 01777); }, prog, "", ""},
        {"a second name", [&] { ASSERT_EQ(::link(prog.c_str(), d.File("tools/bin/again").c_str()), 0); }, prog, prog,
         "has more than one name"},
        {"writable by its group", [&] { ::chmod(prog.c_str(), 0775); }, prog, prog, "can be changed by users other"},
        {"owned by another user", [&] { ASSERT_EQ(::chown(prog.c_str(), 1001, 1001), 0); }, prog, prog,
         "is owned by uid 1001"},
        {"a folder above writable by others", [&] { ::chmod(top.c_str(), 0777); }, prog, top,
         "can be changed by users other"},
        {"its folder owned by another user", [&] { ASSERT_EQ(::chown(sub.c_str(), 1001, 1001), 0); }, prog, sub,
         "is owned by uid 1001"},
        {"a link as its last part", [&] { std::filesystem::create_symlink(prog, d.File("tools/bin/link")); },
         d.File("tools/bin/link"), d.File("tools/bin/link"), "is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(top);
        WriteFile(prog, "#!/bin/sh\n");
        ::chmod(prog.c_str(), 0755);
        c.plant();
        TOpenFd fd(::open(c.open.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        ASSERT_GE(fd.fd, 0);
        std::string real;
        const auto bad = WhyProgramFdUntrusted(fd.fd, 0, &real);
        if (c.path.empty()) {
            EXPECT_FALSE(bad) << bad->Path << " " << bad->Why;
            EXPECT_EQ(real, prog);
        } else {
            ASSERT_TRUE(bad);
            EXPECT_EQ(bad->Path, c.path);
            EXPECT_NE(bad->Why.find(c.why), std::string::npos) << bad->Why;
        }
    }
}

// The folders above are the ones that hold the file now, whatever its path
// named: a folder moved into another user's folder after the open is judged
// where it lies.
TEST(TrustedProgram, FoldersAreJudgedWhereTheFileLiesNow)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give files away";
    TempDir d;
    if (!UntrustedFolderReason(d.path).empty())
        GTEST_SKIP() << "the temporary folder itself is not trusted";
    WriteFile(d.File("tools/prog"), "#!/bin/sh\n");
    ::chmod(d.File("tools/prog").c_str(), 0755);
    std::filesystem::create_directory(d.File("theirs"));
    ASSERT_EQ(::chown(d.File("theirs").c_str(), 1001, 1001), 0);
    TOpenFd fd(::open(d.File("tools/prog").c_str(), O_PATH | O_CLOEXEC));
    ASSERT_GE(fd.fd, 0);
    ASSERT_EQ(::rename(d.File("tools").c_str(), d.File("theirs/tools").c_str()), 0);
    const auto bad = WhyProgramFdUntrusted(fd.fd, 0);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->Path, d.File("theirs"));
}

// What runs is the descriptor that was judged, not what its name leads to
// afterwards; it gets its arguments one by one, runs in the folder given,
// and inherits no descriptor of this process but its standard ones and the
// script's own.
TEST(TrustedProgram, RunDetachedRunsTheDescriptorNotTheName)
{
    EnsureApp();
    TempDir d;
    const std::string out = d.File("work/out");
    std::filesystem::create_directories(d.File("work"));
    WriteFile(d.File("prog"), "#!/bin/sh\n"
                              "{ printf '%s\\n' \"$@\"; for f in /proc/$$/fd/*; do readlink \"$f\"; done; } > out.tmp\n"
                              "mv out.tmp out\n");
    ::chmod(d.File("prog").c_str(), 0755);
    TOpenFd fd(::open(d.File("prog").c_str(), O_PATH | O_CLOEXEC));
    ASSERT_GE(fd.fd, 0);
    // The name now leads elsewhere: what was opened still runs.
    ASSERT_EQ(::rename(d.File("prog").c_str(), d.File("judged").c_str()), 0);
    WriteFile(d.File("prog"), "#!/bin/sh\ntouch swapped\n");
    ::chmod(d.File("prog").c_str(), 0755);
    // A descriptor someone left without close-on-exec.
    WriteFile(d.File("leaked"), "x");
    TOpenFd leak(::open(d.File("leaked").c_str(), O_RDONLY));
    ASSERT_GE(leak.fd, 0);
    TOpenFd dir(::open(d.File("work").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(RunDetached(fd.fd, {"prog", "a b", "$(touch x)", "*"}, dir.fd));
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(out); }));
    const std::string text = ReadFile(out);
    EXPECT_EQ(text.rfind("a b\n$(touch x)\n*\n", 0), 0u) << text;
    EXPECT_EQ(text.find(d.File("leaked")), std::string::npos) << text;
    EXPECT_NE(text.find(d.File("judged")), std::string::npos) << text;
    EXPECT_FALSE(std::filesystem::exists(d.File("work/swapped")));
    EXPECT_FALSE(std::filesystem::exists(d.File("work/x")));
}

TEST(TrustedProgram, RunDetachedReportsWhatCouldNotStart)
{
    TempDir d;
    WriteFile(d.File("plain"), "not a program\n");
    ::chmod(d.File("plain").c_str(), 0644);
    TOpenFd fd(::open(d.File("plain").c_str(), O_PATH | O_CLOEXEC));
    ASSERT_GE(fd.fd, 0);
    errno = 0;
    EXPECT_FALSE(RunDetached(fd.fd, {"plain"}));
    EXPECT_NE(errno, 0);
    EXPECT_FALSE(RunDetached(fd.fd, {}));
}

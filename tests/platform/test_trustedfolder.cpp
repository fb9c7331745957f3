#include "platform/trustedfolder.h"
#include "platform/atomicfile.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace pellom;

// Folders a program writes its logs and data into: refused when another
// user can change the folder or a folder above it, with a reason that names
// the folder at fault.
TEST(TrustedFolder, AnotherUsersFolderOrOneOthersMayWriteIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give folders away";
    TempDir d;
    if (!UntrustedFolderReason(d.path).empty())
        GTEST_SKIP() << "the temporary folder itself is not trusted: " << UntrustedFolderReason(d.path);
    const std::string top = d.File("srv"), log = d.File("srv/Log");
    auto chownTo = [](const std::string& p, uid_t u) { ASSERT_EQ(::lchown(p.c_str(), u, u), 0); };
    struct Case {
        const char* what;
        std::function<void()> plant;
        std::string folder;
        std::string reason;         // empty: trusted for logs
        std::string settingsReason; // empty: trusted for settings
    } cases[] = {
        {"root's, 0755", [] {}, log, "", ""},
        // Anyone may still add a file to a sticky folder: a rule file that
        // is not there yet.
        {"sticky and writable by all (as /tmp)", [&] { ::chmod(log.c_str(), 01777); }, log, "",
         log + " can be written by other users (mode 1777: the sticky bit still lets them add files)"},
        {"sticky and writable by the group", [&] { ::chmod(log.c_str(), 01775); }, log, "",
         log + " can be written by other users (mode 1775"},
        {"a sticky folder above", [&] { ::chmod(top.c_str(), 01777); }, log, "", ""},
        {"owned by another user", [&] { chownTo(log, 4242); }, log, log + " belongs to user 4242",
         log + " belongs to user 4242"},
        {"writable by the group", [&] { ::chmod(log.c_str(), 0775); }, log,
         log + " can be written by other users (mode 0775)", log + " can be written by other users (mode 0775)"},
        {"writable by all, not sticky", [&] { ::chmod(log.c_str(), 0777); }, log,
         log + " can be written by other users (mode 0777)", log + " can be written by other users (mode 0777)"},
        {"a folder above owned by another user", [&] { chownTo(top, 4242); }, log, top + " belongs to user 4242",
         top + " belongs to user 4242"},
        {"a link to a folder of another user",
         [&] {
             std::filesystem::create_directory(d.File("theirs"));
             chownTo(d.File("theirs"), 4242);
             std::filesystem::create_directory_symlink(d.File("theirs"), d.File("srv/Logs"));
         },
         d.File("srv/Logs"), d.File("theirs") + " belongs to user 4242", d.File("theirs") + " belongs to user 4242"},
        {"a link to a sticky folder",
         [&] {
             std::filesystem::create_directory(d.File("theirs"));
             ::chmod(d.File("theirs").c_str(), 01777);
             std::filesystem::create_directory_symlink(d.File("theirs"), d.File("srv/Logs"));
         },
         d.File("srv/Logs"), "", d.File("theirs") + " can be written by other users (mode 1777"},
        {"a link in a folder of another user",
         [&] {
             std::filesystem::create_directory(d.File("theirs"));
             chownTo(d.File("theirs"), 4242);
             std::filesystem::create_directory_symlink(log, d.File("theirs/Log"));
         },
         d.File("theirs/Log"), d.File("theirs") + " belongs to user 4242", d.File("theirs") + " belongs to user 4242"},
        // A link is followed only where nobody else could repoint it later.
        {"a link of another user's in a sticky folder",
         [&] {
             std::filesystem::create_directory(d.File("theirs"));
             ::chmod(d.File("theirs").c_str(), 01777);
             std::filesystem::create_directory_symlink(log, d.File("theirs/Log"));
             chownTo(d.File("theirs/Log"), 4242);
         },
         d.File("theirs/Log"),
         "the link " + d.File("theirs/Log") + " lies in " + d.File("theirs") +
             ", which others may write to, and the link belongs to user 4242",
         "the link " + d.File("theirs/Log") + " lies in " + d.File("theirs") +
             ", which others may write to, and the link belongs to user 4242"},
        {"a link of root's in a sticky folder",
         [&] {
             std::filesystem::create_directory(d.File("theirs"));
             ::chmod(d.File("theirs").c_str(), 01777);
             std::filesystem::create_directory_symlink(log, d.File("theirs/Log"));
         },
         d.File("theirs/Log"), "", ""},
        {"a link that leads nowhere yet",
         [&] { std::filesystem::create_directory_symlink(d.File("srv/later"), d.File("srv/Logs")); },
         d.File("srv/Logs"), d.File("srv/Logs") + " can't be found", d.File("srv/Logs") + " can't be found"},
        {"missing", [] {}, d.File("srv/none"), d.File("srv/none") + " can't be found",
         d.File("srv/none") + " can't be found"},
        {"not a full path", [] {}, "srv/Log", "srv/Log is not a full path", "srv/Log is not a full path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(top);
        std::filesystem::remove_all(d.File("theirs"));
        std::filesystem::create_directories(log);
        ::chmod(top.c_str(), 0755);
        ::chmod(log.c_str(), 0755);
        c.plant();
        for (const bool settings : {false, true}) {
            const std::string why = settings ? UntrustedSettingsFolderReason(c.folder) : UntrustedFolderReason(c.folder);
            const std::string& reason = settings ? c.settingsReason : c.reason;
            if (reason.empty())
                EXPECT_EQ(why, "") << (settings ? "settings" : "logs");
            else
                EXPECT_EQ(why.substr(0, reason.size()), reason) << (settings ? "settings: " : "logs: ") << why;
        }
    }
}

namespace {

// A folder of root's whose files are read as settings from now on.
struct GuardedFolder {
    TempDir d;
    std::string folder = d.File("Data");
    GuardedFolder()
    {
        std::filesystem::create_directories(folder);
        ::chmod(d.path.c_str(), 0755);
        ::chmod(folder.c_str(), 0755);
        GuardSettingsIn(folder);
    }
    ~GuardedFolder() { ClearGuardedSettings(); }
    std::string File(const std::string& name) const { return folder + "/" + name; }
};

void Put(const std::string& path, const std::string& text, mode_t mode, uid_t uid = 0)
{
    pellom::testsupport::WriteFile(path, text);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ASSERT_EQ(::chown(path.c_str(), uid, uid), 0);
}

} // namespace

// Every settings file read by the server: its owner and the write bits of
// its mode decide, whatever the group; the start's check and every later
// read (ReadWholeFile, hence IniFile and the record files) say the same.
TEST(TrustedFolder, SettingsFileOwnerAndModeTable)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give files away";
    GuardedFolder g;
    if (!UntrustedSettingsFolderReason(g.folder).empty())
        GTEST_SKIP() << "the temporary folder itself is not trusted: " << UntrustedSettingsFolderReason(g.folder);
    const std::string f = g.File("Users.dat");
    struct Case {
        uid_t owner;
        mode_t mode;
        std::string reason; // empty: read
    } cases[] = {
        {0, 0600, ""},
        {0, 0644, ""},
        {0, 0640, ""},
        {0, 0664, f + " can be written by other users (mode 0664)"},
        {0, 0620, f + " can be written by other users (mode 0620)"},
        {0, 0666, f + " can be written by other users (mode 0666)"},
        {0, 0602, f + " can be written by other users (mode 0602)"},
        {4242, 0600, f + " belongs to user 4242, not to root or to this program's user"},
        {4242, 0644, f + " belongs to user 4242"},
        {4242, 0666, f + " belongs to user 4242"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "owner " << c.owner << ", mode " << std::oct << c.mode);
        std::filesystem::remove(f);
        Put(f, "line\r\n", c.mode, c.owner);
        const std::string at = UntrustedSettingsFileAt(f);
        EXPECT_EQ(at.substr(0, c.reason.size()), c.reason) << at;
        EXPECT_EQ(at.empty(), c.reason.empty()) << at;
        if (c.reason.empty()) {
            EXPECT_EQ(ReadWholeFile(f).value_or("missing"), "line\r\n");
        } else {
            try {
                ReadWholeFile(f);
                ADD_FAILURE() << "read";
            } catch (const EUntrustedSettings& e) {
                EXPECT_EQ(std::string(e.what()), at);
            }
            // A rewrite reads first: it fails and leaves the file as it was.
            EXPECT_THROW(RewriteFileLocked(f, [](const auto&) { return std::optional<std::string>("new"); }),
                         EUntrustedSettings);
            EXPECT_EQ(pellom::testsupport::ReadFile(f), "line\r\n");
        }
    }
    // What is not there, or no file at all, is no trust question.
    std::filesystem::remove(f);
    EXPECT_EQ(UntrustedSettingsFileAt(f), "");
    EXPECT_EQ(ReadWholeFile(f), std::nullopt);
    ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
    EXPECT_EQ(ReadWholeFile(f), std::nullopt); // never waits on it
    std::filesystem::remove(f);
    // A link, even to a trusted file of the same folder.
    Put(g.File("real.dat"), "x", 0600);
    std::filesystem::create_symlink(g.File("real.dat"), f);
    EXPECT_EQ(UntrustedSettingsFileAt(f), f + " is a link");
    EXPECT_THROW(ReadWholeFile(f), EUntrustedSettings);
    // A settings file that is there but can't be opened (no descriptor
    // left) never reads as missing: its defaults would take its place.
    std::filesystem::remove(f);
    Put(f, "[FTP_1]\r\nAnonymous=0\r\n", 0600);
    {
        struct rlimit old { };
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
        const int lowest = ::dup(0);
        ASSERT_GE(lowest, 0);
        ::close(lowest);
        struct rlimit none = old;
        none.rlim_cur = static_cast<rlim_t>(lowest);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
        bool threw = false;
        try {
            ReadWholeFile(f);
        } catch (const EUntrustedSettings& e) {
            threw = std::string(e.what()).find(f + " can't be read: ") == 0;
        }
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
        EXPECT_TRUE(threw);
    }
    // Files elsewhere are read as before.
    Put(g.d.File("other.txt"), "x", 0666, 4242);
    EXPECT_EQ(ReadWholeFile(g.d.File("other.txt")).value_or(""), "x");
}

// The folder is judged again at every read: a guarded folder that others
// may now write into, or another folder put in its place, is refused.
TEST(TrustedFolder, GuardedFolderIsJudgedAgainAtEachRead)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give folders away";
    GuardedFolder g;
    if (!UntrustedSettingsFolderReason(g.folder).empty())
        GTEST_SKIP() << "the temporary folder itself is not trusted";
    const std::string f = g.File("UserGrps.dat");
    Put(f, "groups", 0644);
    ASSERT_EQ(ReadWholeFile(f).value_or(""), "groups");
    ASSERT_EQ(::chmod(g.folder.c_str(), 01777), 0);
    EXPECT_THROW(ReadWholeFile(f), EUntrustedSettings);
    ASSERT_EQ(::chmod(g.folder.c_str(), 0755), 0);
    // Another folder at the same place: judged all the way, by name.
    std::filesystem::rename(g.folder, g.d.File("old"));
    std::filesystem::create_directory(g.folder);
    ::chmod(g.folder.c_str(), 0755);
    Put(f, "other", 0644);
    EXPECT_EQ(ReadWholeFile(f).value_or(""), "other");
    ASSERT_EQ(::chown(g.d.path.c_str(), 4242, 4242), 0);
    try {
        ReadWholeFile(f);
        ADD_FAILURE() << "read";
    } catch (const EUntrustedSettings& e) {
        EXPECT_EQ(std::string(e.what()).rfind(g.d.path + " belongs to user 4242", 0), 0u) << e.what();
    }
}

// A file swapped between a check and the read: the descriptor read is the
// one judged, so another user's file is never taken, however the renames
// fall between the open and the read.
TEST(TrustedFolder, SwapsBetweenCheckAndReadNeverReadAnotherUsersFile)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give files away";
    GuardedFolder g;
    if (!UntrustedSettingsFolderReason(g.folder).empty())
        GTEST_SKIP() << "the temporary folder itself is not trusted";
    const std::string f = g.File("Events_lst_1.dat");
    Put(g.d.File("good"), "good", 0644);
    Put(g.d.File("bad"), "bad", 0644, 4242);
    Put(g.d.File("open"), "open", 0666);
    Put(f, "good", 0644);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        const std::string sources[] = {g.d.File("good"), g.d.File("bad"), g.d.File("open")};
        for (unsigned i = 0; !stop; ++i) {
            const std::string tmp = g.File(".swap");
            ::unlink(tmp.c_str());
            if (::link(sources[i % 3].c_str(), tmp.c_str()) == 0)
                ::rename(tmp.c_str(), f.c_str());
        }
    });
    int good = 0, refused = 0;
    // Until both outcomes were seen often (a hang deadline, not a time limit).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((good < 200 || refused < 200) && std::chrono::steady_clock::now() < deadline) {
        try {
            const std::optional<std::string> text = ReadWholeFile(f);
            ASSERT_TRUE(text.has_value());
            ASSERT_EQ(*text, "good");
            ++good;
        } catch (const EUntrustedSettings&) {
            ++refused;
        }
    }
    stop = true;
    swapper.join();
    EXPECT_GT(good, 0);
    EXPECT_GT(refused, 0);
}

// What the server writes into a guarded folder comes out as a file it
// reads: no write bit for others, never handed back to another owner.
TEST(TrustedFolder, RewritesInAGuardedFolderComeOutTrusted)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give files away";
    GuardedFolder g;
    const std::string f = g.File("BannCtrl.ini");
    for (const auto& [owner, mode] : {std::pair<uid_t, mode_t>{0, 0666}, {4242, 0644}, {4242, 0600}, {0, 0640}}) {
        SCOPED_TRACE(testing::Message() << "owner " << owner << ", mode " << std::oct << mode);
        Put(f, "old", mode, owner);
        WriteFileAtomic(f, "new");
        struct stat st { };
        ASSERT_EQ(::stat(f.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 0777, mode & 0755);
        EXPECT_EQ(ReadWholeFile(f).value_or(""), "new");
    }
}

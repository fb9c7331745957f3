/*
 * Tests how servers and clients agree on the local message channel. MessageServerFolder picks the
 * folder a non-root server listens in, and MessageSocketPath picks the socket a client connects
 * to. UntrustedMessagePeer checks which user holds the listener, and MessageRequest and
 * ParseMessageRequest build and read the code|profile|text lines sent over the channel. The
 * folders come from XDG_RUNTIME_DIR and PELLOM_WINDIR, set through ScopedEnv or inside forked
 * children. The root-only tests fork children that switch to uid 1001 to play another user.
 */
#include "common/messageport.h"
#include "platform/socket.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace pellom;

namespace {

// The uid the tests switch to when they play another user; the skip check below refuses to run if
// this number belongs to a different account.
constexpr uid_t kOther = 1001; // mallory

// Sets environment variables for a scope (empty value: unset).
class ScopedEnv {
public:
    // Each variable's earlier value, or its absence, is saved before the change, so the destructor
    // can put back what was there.
    ScopedEnv(std::initializer_list<std::pair<const char*, std::string>> values)
    {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            if (value.empty())
                ::unsetenv(name);
            else
                ::setenv(name, value.c_str(), 1);
        }
    }
    // Puts back each saved value and unsets names that were unset before.
    ~ScopedEnv()
    {
        for (const auto& [name, value] : saved_)
            value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }

private:
    // A variable name and its earlier value; nullopt means it was unset.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// MessageServerFolder() as seen by another user's server: the folder, or
// "refused: <why>".
std::string ServerFolderAs(uid_t uid, const std::string& runtime, const std::string& settings)
{
    // The child sends its answer back through this pipe, and the parent reads it to the end.
    int out[2];
    if (::pipe(out) != 0)
        return "<pipe>";
    // The uid switch happens only in a forked child, because giving up root cannot be undone and
    // later rows still need root.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        // setgid must come first: once the uid is not root, the group can no longer be changed. If
        // the switch fails the child exits without writing, and the parent gets an empty string.
        if (::setgid(uid) != 0 || ::setuid(uid) != 0)
            ::_exit(1);
        // An empty runtime unsets XDG_RUNTIME_DIR, which sends MessageServerFolder to the settings
        // folder.
        runtime.empty() ? ::unsetenv("XDG_RUNTIME_DIR") : ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        ::setenv("PELLOM_WINDIR", settings.c_str(), 1);
        // MessageServerFolder returns an empty string on refusal and puts the reason in why.
        std::string why;
        const std::string folder = MessageServerFolder(&why);
        const std::string text = folder.empty() ? "refused: " + why : folder;
        (void)!::write(out[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(out[1]);
    // The parent closed its copy of the write end first, so read sees end of file once the child
    // exits.
    std::string got;
    char buf[512];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        got.append(buf, size_t(n));
    ::close(out[0]);
    ::waitpid(child, nullptr, 0);
    return got;
}

} // namespace

// The folder a server that is not root listens in: only one of its own
// that nobody else may write, reached without a link, short enough for a
// socket's path.
TEST(MessageServerFolder, OnlyAFolderOfTheServersUserThatNobodyElseMayWrite)
{
    // Making folders owned by another user and switching uid both need root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "the folders of another user need root to make";
    // The number must be free or the tests' own user's (scripts/test.sh makes it).
    if (const passwd* pw = ::getpwuid(kOther); pw && std::string(pw->pw_name) != "mallory")
        GTEST_SKIP() << "uid " << kOther << " belongs to " << pw->pw_name << ", not the tests' user mallory";
    // The base folder is opened to 0755 so uid 1001 can pass through it.
    TempDir base;
    ::chmod(base.path.c_str(), 0755);
    // Creates the folder, gives it to owner as both user and group, then sets the mode with chmod,
    // so the umask does not narrow it.
    auto folder = [&](const std::string& name, mode_t mode, uid_t owner) {
        const std::string f = base.File(name);
        std::filesystem::create_directories(f);
        ::chown(f.c_str(), owner, owner);
        ::chmod(f.c_str(), mode);
        return f;
    };
    // A valid fallback folder, owned by uid 1001 and writable only by it, for the rows that need
    // one.
    const std::string settings = folder("settings", 0755, kOther);
    struct Row {
        const char* what;
        // A function rather than a value, so each row's folders are built only when that row runs.
        std::function<std::string()> runtime; // XDG_RUNTIME_DIR ("" unset)
        std::string settings;
        std::string expected;
    } rows[] = {
        {"missing: made", [&] { return folder("run1", 0700, kOther); }, settings, base.File("run1/pellom")},
        {"its own", [&] { return folder("run2", 0700, kOther) + (folder("run2/pellom", 0700, kOther), ""); },
         settings, base.File("run2/pellom")},
        {"another user's", [&] { return folder("run3", 0755, 0) + (folder("run3/pellom", 0700, 0), ""); }, settings,
         "refused: " + base.File("run3/pellom") + " belongs to user 0, not to this server's user (1001)"},
        {"open to others",
         [&] { return folder("run4", 0700, kOther) + (folder("run4/pellom", 0777, kOther), ""); }, settings,
         "refused: " + base.File("run4/pellom") + " may be written by other users (mode 0777)"},
        {"group-writable",
         [&] { return folder("run5", 0700, kOther) + (folder("run5/pellom", 0770, kOther), ""); }, settings,
         "refused: " + base.File("run5/pellom") + " may be written by other users (mode 0770)"},
        {"a link to its own folder",
         [&] {
             // The runtime folder itself is fine; only its pellom entry is wrong.
             const std::string r = folder("run6", 0700, kOther);
             folder("mine", 0700, kOther);
             // pellom is a symbolic link to a folder 1001 owns with mode 0700. lchown changes the
             // link's own owner, so the only fault left is that it is a link.
             std::filesystem::create_symlink(base.File("mine"), r + "/pellom");
             ::lchown((r + "/pellom").c_str(), kOther, kOther);
             return r;
         },
         settings, "refused: " + base.File("run6/pellom") + " is not a folder"},
        {"no runtime folder: the settings folder", [] { return std::string(); }, settings, settings},
        {"a settings folder open to others", [] { return std::string(); }, folder("open", 0777, kOther),
         "refused: " + base.File("open") + " may be written by other users (mode 0777)"},
        {"too long a path", [] { return std::string(); }, folder(std::string(90, 'x'), 0755, kOther),
         "refused: " + base.File(std::string(90, 'x')) + " is too long a path for the message channel's socket"},
    };
    // The child's answer is compared by prefix, so a refusal may say more than the row expects.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // r.runtime() builds the row's folders as root just before the child looks at them.
        const std::string got = ServerFolderAs(kOther, r.runtime(), r.settings);
        EXPECT_EQ(got.substr(0, r.expected.size()), r.expected) << got;
    }
    // What the refusal above left alone: the other user's folder.
    struct stat st { };
    // lstat does not follow links; root still owns the folder that was refused, so the refusal did
    // not take it over.
    ASSERT_EQ(::lstat(base.File("run3/pellom").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
}

// A client looks where servers listen, in order, and takes a socket only
// from a folder no user but its owner may write.
TEST(MessageSocketPath, FirstFolderHoldingTheSocket)
{
    TempDir base;
    // The port comes from the pid, so parallel runs use different socket names in 40000 to 59999.
    const int port = 40000 + int(::getpid() % 20000); // nothing of it in /run/pellom
    const std::string name = MessageSocketName(port);
    const std::string runtime = base.File("run"), settings = base.File("settings");
    std::filesystem::create_directories(runtime + "/pellom");
    std::filesystem::create_directories(settings);
    ::chmod((runtime + "/pellom").c_str(), 0700);
    ::chmod(settings.c_str(), 0755);
    // Both variables point into the temporary folder, so only the folders made here are searched.
    ScopedEnv env{{"XDG_RUNTIME_DIR", runtime}, {"PELLOM_WINDIR", settings}};
    std::vector<int> held;
    // Binds a socket with mode 0600 and backlog 4; keeping the descriptor in held keeps it
    // listening.
    auto socketAt = [&](const std::string& path) {
        const int fd = OpenLocalListeningSocket(path, 0600, 4);
        EXPECT_GE(fd, 0) << path;
        held.push_back(fd);
    };
    // With no socket in either folder the path is empty.
    ASSERT_EQ(MessageSocketPath(port), "");
    // A regular file with the socket's name is not taken for a socket.
    std::ofstream(runtime + "/pellom/" + name) << "not a socket";
    EXPECT_EQ(MessageSocketPath(port), "");
    socketAt(settings + "/" + name);
    EXPECT_EQ(MessageSocketPath(port), settings + "/" + name);
    std::filesystem::remove(runtime + "/pellom/" + name);
    // With live sockets in both folders, the runtime folder's socket wins because that folder
    // comes first.
    socketAt(runtime + "/pellom/" + name);
    EXPECT_EQ(MessageSocketPath(port), runtime + "/pellom/" + name);
    // Left by a server that was killed, nobody listening: the next one's.
    ::close(held.back());
    held.pop_back();
    EXPECT_EQ(MessageSocketPath(port), settings + "/" + name);
    // None listening anywhere: the first, as ever (it says no server runs).
    ::close(held.back());
    held.pop_back();
    EXPECT_EQ(MessageSocketPath(port), runtime + "/pellom/" + name);
    // Anybody could have put it there: not taken.
    ::chmod((runtime + "/pellom").c_str(), 0777);
    // runtime/pellom is now writable by everyone, so its socket is passed over for the settings
    // folder.
    EXPECT_EQ(MessageSocketPath(port), settings + "/" + name);
    ::chmod(settings.c_str(), 0775);
    // Mode 0775 makes the settings folder group-writable, so it is refused too and nothing
    // remains.
    EXPECT_EQ(MessageSocketPath(port), "");
    // A port with no socket in any folder also gives an empty path.
    EXPECT_EQ(MessageSocketPath(port + 1), "");
    for (int fd : held)
        ::close(fd);
}

// What every client of the suite asks before it talks: a root client never
// takes a socket from a folder another user owns, and never sends to a
// listener the kernel names as another user's.
TEST(MessageSocketPath, AnotherUsersFolderOrListenerIsNeverAsked)
{
    // Changing folder owners and switching the listener's uid both need root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's folder and listener need root to make";
    TempDir base;
    ::chmod(base.path.c_str(), 0755);
    const int port = 40000 + int(::getpid() % 20000);
    const std::string name = MessageSocketName(port);
    const std::string runtime = base.File("run"), settings = base.File("settings");
    std::filesystem::create_directories(runtime + "/pellom");
    std::filesystem::create_directories(settings);
    ::chmod((runtime + "/pellom").c_str(), 0700);
    ::chmod(settings.c_str(), 0700);
    ScopedEnv env{{"XDG_RUNTIME_DIR", runtime}, {"PELLOM_WINDIR", settings}};
    const std::string socketPath = runtime + "/pellom/" + name;
    // Bound here, listened to by user as (the kernel names the listener).
    // The child says when it listens as that user: a connection before
    // then would still meet root's first listen.
    int ready[2];
    // The child writes one byte here once it listens as the target user.
    ASSERT_EQ(::pipe(ready), 0);
    // The socket is bound as root with mode 0666, so any user may connect. The child then waits in
    // pause() until the row kills it.
    auto listenAs = [&](uid_t as) {
        const pid_t child = ::fork();
        if (child == 0) {
            const int fd = OpenLocalListeningSocket(socketPath, 0666, 4);
            if (fd < 0 || ::setgid(as) != 0 || ::setuid(as) != 0 || ::listen(fd, 4) != 0)
                ::_exit(1);
            (void)!::write(ready[1], "x", 1);
            ::pause();
            ::_exit(0);
        }
        return child;
    };
    // Connects directly and asks UntrustedMessagePeer about the listener; an empty answer means
    // the listener is accepted.
    auto untrusted = [&] {
        const int fd = ConnectLocalStream(socketPath);
        EXPECT_GE(fd, 0);
        const std::string why = fd >= 0 ? UntrustedMessagePeer(fd, socketPath) : "<no connection>";
        ::close(fd);
        return why;
    };
    struct Row {
        const char* what;
        uid_t folderOwner;
        uid_t listener;
        std::string path;  // what MessageSocketPath finds
        std::string peer;  // UntrustedMessagePeer of that listener
    } rows[] = {
        {"root's folder, root's listener", 0, 0, socketPath, ""},
        {"root's folder, another user's listener", 0, kOther, socketPath,
         "The message socket " + socketPath + " is held by user 1001, not by root, this user or the service's "
                                              "user: nothing was sent."},
        {"another user's folder", kOther, kOther, "", "The message socket " + socketPath + " is held by user 1001"},
    };
    // Each row hands the runtime folder and its pellom entry to the row's owner and removes the
    // last row's socket before a new child binds it.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ::chown(runtime.c_str(), r.folderOwner, r.folderOwner);
        ::chown((runtime + "/pellom").c_str(), r.folderOwner, r.folderOwner);
        std::filesystem::remove(socketPath);
        const pid_t child = listenAs(r.listener);
        pollfd said{ready[0], POLLIN, 0};
        // Waits up to 60 seconds for the child's byte.
        ASSERT_EQ(::poll(&said, 1, 60000), 1) << "the listener never said it listens"; // a hang deadline
        char b;
        ASSERT_EQ(::read(ready[0], &b, 1), 1);
        // Listening once a connection is taken (a hang deadline, not a pace).
        bool listening = false;
        // Tries up to 1000 times, 10 ms apart, about ten seconds in all.
        for (int tries = 0; !listening && tries < 1000; ++tries) {
            const int fd = ConnectLocalStream(socketPath);
            listening = fd >= 0;
            if (listening)
                ::close(fd);
            else
                ::usleep(10000);
        }
        ASSERT_TRUE(listening);
        // From another user's folder MessageSocketPath gives an empty path, but the peer is still
        // checked through a direct connection.
        EXPECT_EQ(MessageSocketPath(port), r.path);
        EXPECT_EQ(untrusted().substr(0, r.peer.size()), r.peer);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST(MessageRequestLine, BuiltLinesParseBack)
{
    const struct {
        int code, profile;
        const char* text;
        const char* line;
        const char* parsedText; // the text trims its blanks
    } cases[] = {
        {kStateQuestion, 1, "AreYouThere?", "8001|1|AreYouThere?", "AreYouThere?"},
        {kServerCommand, 12, "stopit", "9998|12|stopit", "stopit"},
        {kConnectionInfoQuestion, 2, "46000.5", "9999|2|46000.5", "46000.5"},
        {kTerminateRequest, 1, "PlmTerminate", "0|1|PlmTerminate", "PlmTerminate"},
        {kServerCommand, 1, "a|b||c", "9998|1|a|b||c", "a|b||c"}, // bars stay in the text
        {kServerCommand, 1, "", "9998|1|", ""},
        {kServerCommand, 3, "  stopit ", "9998|3|  stopit ", "stopit"},
        {kServerCommand, -1, "x", "9998|-1|x", "x"},
    };
    // Each built line must be code|profile|text with the text as given, and parsing it back must
    // give the same code, the same profile and the trimmed text.
    for (const auto& c : cases) {
        const std::string line = MessageRequest(c.code, c.profile, c.text);
        EXPECT_EQ(line, c.line);
        EXPECT_EQ(ParseMessageRequest(line), (TMessageRequestLine{c.code, c.profile, c.parsedText})) << line;
    }
}

// Blanks around the profile and the text are trimmed, but a blank before or after the code rejects
// the line. Numbers take an optional sign and decimal digits only, and a profile must fit a signed
// 32-bit int, so 2147483647 passes and 2147483648 does not.
TEST(MessageRequestLine, ParsesWhatPeersSend)
{
    using R = TMessageRequestLine;
    const struct {
        const char* line;
        // nullopt where the line must be rejected.
        std::optional<R> parsed;
    } cases[] = {
        {"8001| 7 |  AreYouActive?  ", R{8001, 7, "AreYouActive?"}},
        {"9998||stopit", R{9998, 1, "stopit"}}, // an empty profile is profile 1
        {"+9998|+2|x", R{9998, 2, "x"}},
        {"0|1|", R{0, 1, ""}},
        {"|||", std::nullopt}, // the instance probe carries no code
        {"", std::nullopt},
        {"9998", std::nullopt},
        {"9998|1", std::nullopt},
        {"x9998|1|stopit", std::nullopt},
        {" 9998|1|stopit", std::nullopt},
        {"9998 |1|stopit", std::nullopt},
        {"99999999999|1|stopit", std::nullopt},
        {"9998|1x|stopit", std::nullopt},
        {"9998|1 2|stopit", std::nullopt},
        {"9998|0x1|stopit", std::nullopt},
        {"9998|1e3|stopit", std::nullopt},
        {"9998|+-1|stopit", std::nullopt},
        {"9998|-|stopit", std::nullopt},
        {"9998|99999999999999999999|stopit", std::nullopt},
        {"9998|2147483648|stopit", std::nullopt},
        {"9998|2147483647|stopit", R{9998, 2147483647, "stopit"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseMessageRequest(c.line), c.parsed) << c.line;
}

TEST(MessagePort, EnvironmentNamesAPortOnlyWithDigitsInRange)
{
    // Any text that is not all digits, or lies outside 1 to 65535, falls back to
    // kDefaultMessagePort.
    const std::pair<const char*, int> cases[] = {
        {"9101", 9101},
        {"65535", 65535},
        {"", kDefaultMessagePort},
        {"0", kDefaultMessagePort},
        {"65536", kDefaultMessagePort},
        {"-9101", kDefaultMessagePort},
        {"9101x", kDefaultMessagePort},
        {" 9101", kDefaultMessagePort},
        {"4294976397", kDefaultMessagePort}, // 9101 once cut to 32 bits
    };
    for (const auto& [text, port] : cases) {
        // An empty text unsets the variable, which covers the case where it is not set at all.
        ScopedEnv env({{"PELLOM_MESSAGE_PORT", text}});
        EXPECT_EQ(ConfiguredMessagePort(), port) << '"' << text << '"';
    }
}

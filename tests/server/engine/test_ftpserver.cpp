// The control side of the engine: line assembly, dispatch, the login gate,
// the client limit, the command table and its replies.
#include "ftp_fixture.h"

#include "server/engine/protocolthreads.h"

#include <QThreadPool>

#include <atomic>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <thread>

using namespace pellom;
using namespace ftptest;

// Each case sends a USER line in a different shape on a fresh connection, and each must reach the
// USER handler in the same way: split over several sends, with two blanks, after a leading tab,
// behind the Telnet bytes the case names "telnet IP DM", or ended by a bare LF.
TEST(FtpLines, SplitReadsTelnetBytesAndBlanksReachUserAlike)
{
    // No handlers are set, yet USER still answers 331, so these cases need only the engine's own
    // line handling.
    EngineThread e([](TFtpServer&) {});
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
    };
    // These are the same four bytes the data tests send ahead of ABOR, here put in front of a USER
    // line.
    std::string iac = "\xff\xf4\xff\xf2";
    std::vector<Case> cases = {
        {"split", {"US", "ER b", "ob\r", "\n"}},
        {"two blanks", {"user  bob\r\n"}},
        {"leading tab", {"\tUSER bob\r\n"}},
        {"telnet IP DM", {iac + "USER bob\r\n"}},
        {"bare LF", {"USER bob\n"}},
    };
    for (auto& c : cases) {
        Ctrl k(e.port);
        // Reads and drops the greeting so that the next Line() is the reply to USER.
        k.Line();
        for (auto& p : c.pieces) {
            k.Send(p);
            // The 20 ms gap makes it likely that each piece arrives in its own read, so the server
            // must put the line together across reads before it dispatches it.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(k.Line(), "331 Password required for bob.") << c.name;
    }
    Ctrl k(e.port);
    k.Line();
    // An empty line still gets a reply, with an empty command word quoted in it.
    EXPECT_EQ(k.Cmd(""), "500 '': command not understood.");
    EXPECT_EQ(k.Cmd("FOO bar"), "500 'FOO': command not understood.");
    // 255 255 stands for one 255 byte
    EXPECT_EQ(k.Cmd("NOOP a\xff\xff"
                    "b"),
              "200 Ok. Parameter was 'a\xff"
              "b'.");
    // Telnet commands (DO takes an option byte with it) are dropped ahead
    // of the command word; inside the line an undoubled 0xFF is the byte.
    EXPECT_EQ(k.Cmd("\xff\xf4\xff\xfd\x01\xff\xf2NOOP x"), "200 Ok. Parameter was 'x'.");
    // Past the command word, an 0xFF that is followed by anything but a second 0xFF is kept as it
    // stands, together with the byte after it, even when that byte is a Telnet command code.
    EXPECT_EQ(k.Cmd("NOOP \xff"
                    "A\xff\xfe\x01"
                    "b\xff\xf4"
                    "c"),
              "200 Ok. Parameter was '\xff"
              "A\xff\xfe\x01"
              "b\xff\xf4"
              "c'.");
    // USER of 400 characters keeps the first 300
    std::string longName(400, 'n');
    // 400 characters go in and the reply names the first 300 only.
    EXPECT_EQ(k.Cmd("USER " + longName), "331 Password required for " + std::string(300, 'n') + ".");
}

// The line limit is exact: 2046 bytes plus LF are handled, while 2047 bytes with no line end yet
// get "500 Command too long" and the connection is closed.
TEST(FtpLines, LongestLineAcceptedOneMoreByteCloses)
{
    EngineThread e([](TFtpServer&) {});
    {
        Ctrl k(e.port);
        k.Line();
        // Five bytes of "NOOP " plus 2041 of 'x' make the 2046 bytes that the assert checks.
        std::string line = "NOOP " + std::string(2046 - 5, 'x'); // 2046 bytes + LF
        ASSERT_EQ(line.size(), 2046u);
        k.Send(line + "\n");
        EXPECT_EQ(k.Line(), "200 Ok. Parameter was '" + std::string(2041, 'x') + "'.");
        // The session goes on after the longest line.
        EXPECT_EQ(k.Cmd("NOOP"), "200 Ok. Parameter was ''.");
    }
    {
        Ctrl k(e.port);
        k.Line();
        // No LF is sent, so the reply and the close come from the length alone and not from a
        // finished line.
        k.Send(std::string(2047, 'y'));
        EXPECT_EQ(k.Line(), "500 Command too long");
        EXPECT_EQ(k.Line(), "<closed>");
    }
    {
        // the word OVER itself does the same
        Ctrl k(e.port);
        k.Line();
        // OVER is a word in the command table (see TableOrderRegistrationLimitAndDataPort), and it
        // answers exactly as an overlong line does.
        EXPECT_EQ(k.Cmd("OVER"), "500 Command too long");
        EXPECT_EQ(k.Line(), "<closed>");
    }
}

// Before login only PASS and SPWD (503), NOOP, STRU and ABOR are answered on their merits, while
// every other command gets 530.
TEST(FtpLogin, GateBeforeLogin)
{
    TempDir home;
    EngineThread e(WithHome(home.path));
    struct Case {
        const char* cmd;
        const char* reply;
    };
    const Case cases[] = {
        {"PASS x", "503 Login with USER first."},
        {"SPWD x", "503 Login with USER first."},
        {"NOOP a", "200 Ok. Parameter was 'a'."},
        {"STRU F", "200 Ok. STRU parameter 'F' ignored."},
        {"ABOR", "225 ABOR command successful."},
        {"MDTM x", "530 Please login with USER and PASS."},
        {"PORT 127,0,0,1,4,1", "530 Please login with USER and PASS."},
        {"STOR x", "530 Please login with USER and PASS."},
        {"RETR x", "530 Please login with USER and PASS."},
        {"CWD /", "530 Please login with USER and PASS."},
        {"XPWD", "530 Please login with USER and PASS."},
        {"PWD", "530 Please login with USER and PASS."},
        {"LIST", "530 Please login with USER and PASS."},
        {"NLST", "530 Please login with USER and PASS."},
        {"TYPE I", "530 Please login with USER and PASS."},
        {"SYST", "530 Please login with USER and PASS."},
        {"DELE x", "530 Please login with USER and PASS."},
        {"SIZE x", "530 Please login with USER and PASS."},
        {"REST 1", "530 Please login with USER and PASS."},
        {"RNFR x", "530 Please login with USER and PASS."},
        {"RNTO x", "530 Please login with USER and PASS."},
        {"MKD x", "530 Please login with USER and PASS."},
        {"XMKD x", "530 Please login with USER and PASS."},
        {"RMD x", "530 Please login with USER and PASS."},
        {"XRMD x", "530 Please login with USER and PASS."},
        {"PASV", "530 Please login with USER and PASS."},
        {"CDUP", "530 Please login with USER and PASS."},
        {"APPE x", "530 Please login with USER and PASS."},
        {"SVER", "530 Please login with USER and PASS."},
        {"SSEC", "530 Please login with USER and PASS."},
    };
    Ctrl k(e.port);
    EXPECT_EQ(k.Line(), "220 ICS FTP Server ready.");
    // All cases run in order on one connection, so none of the refused commands may change the
    // state the next case sees.
    for (auto& c : cases)
        EXPECT_EQ(k.Cmd(c.cmd), c.reply) << c.cmd;
    // a refused login leaves the gate closed
    EXPECT_EQ(k.Cmd("USER u"), "331 Password required for u.");
    // WithHome's login accepts "u" with "p" only; a wrong password gives 530 and the session stays
    // gated.
    EXPECT_EQ(k.Cmd("PASS wrong"), "530 Login incorrect.");
    EXPECT_EQ(k.Cmd("SYST"), "530 Please login with USER and PASS.");
    EXPECT_EQ(k.Cmd("USER u"), "331 Password required for u.");
    EXPECT_EQ(k.Cmd("PASS p"), "230 User u logged in.");
    // A successful PASS uses up the USER, so a second PASS is refused with 503 just as it is
    // before any USER.
    EXPECT_EQ(k.Cmd("PASS p"), "503 Login with USER first.");
    EXPECT_EQ(k.Cmd("SYST"), "215 UNIX Type: L8 Standard");
    EXPECT_EQ(k.Cmd("SVER"), "Version: \"Pellom FTP Service 5.7.0.0\"");
    EXPECT_EQ(k.Cmd("SSEC"), "200 Secure Mode is ON.");
    EXPECT_EQ(k.Cmd("TYPE i"), "200 Type set to I.");
    // TYPE takes its letter in either case; an unknown type gets 500 quoting the whole line.
    EXPECT_EQ(k.Cmd("TYPE E"), "500 'TYPE E': command not understood.");
    EXPECT_EQ(k.Cmd("QUIT"), "221 Goodbye.");
    EXPECT_EQ(k.Line(), "<closed>");
}

TEST(FtpLogin, NoAuthenticateHandlerRefusesEveryone)
{
    // With no OnAuthenticate handler, the password check never succeeds.
    EngineThread e([](TFtpServer&) {});
    Ctrl k(e.port);
    k.Line();
    // The reply to USER is read but not checked, so that the next Cmd gets the reply to PASS.
    k.Cmd("USER anyone");
    EXPECT_EQ(k.Cmd("PASS anything"), "530 Login incorrect.");
}

// MaxClients caps the sessions: a third connection is greeted with 421 and closed, and a slot
// frees only after the engine has handled a client's close.
TEST(FtpServer, ClientLimitAndFreedSlot)
{
    std::atomic<int> disconnects{0};
    EngineThread e([&](TFtpServer& s) {
        s.MaxClients = 2;
        s.OnClientDisconnect = [&](TFtpServer*, TFtpCtrlSocket*, int) { ++disconnects; };
    });
    auto a = std::make_unique<Ctrl>(e.port);
    Ctrl b(e.port);
    EXPECT_EQ(a->Line(), "220 ICS FTP Server ready.");
    EXPECT_EQ(b.Line(), "220 ICS FTP Server ready.");
    {
        Ctrl c(e.port);
        EXPECT_EQ(c.Line(), "421 Too many users connected.");
        EXPECT_EQ(c.Line(), "<closed>");
    }
    EXPECT_EQ(a->Cmd("QUIT"), "221 Goodbye.");
    EXPECT_EQ(a->Line(), "<closed>");
    // Destroying the Ctrl closes its socket on the client side.
    a.reset();
    // the slot is free once the engine has handled the close
    for (int i = 0; i < 6000 && disconnects < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int count = -1;
    // SessionCount is read inside e.Run, on the engine's own thread.
    e.Run([&] { count = e.server->SessionCount(); });
    EXPECT_EQ(count, 1);
    Ctrl d(e.port);
    EXPECT_EQ(d.Line(), "220 ICS FTP Server ready.");
}

// An exception thrown by a command handler becomes a 501 reply. A message holding a Unix path or a
// drive-letter path is replaced by "Request unsuccessful.", while any other message is sent as it
// is.
TEST(FtpServer, HandlerErrorsNeverShowLocalPaths)
{
    EngineThread e([](TFtpServer& s) {
        s.OnClientCommand = [](TFtpServer*, TFtpCtrlSocket*, std::string& k, std::string&, std::string& a) {
            if (k == "BOOM")
                throw std::runtime_error("cannot open /srv/secret/file");
            if (k == "WIN")
                throw std::runtime_error("cannot open C:\\x");
            if (k == "PLAIN")
                throw std::runtime_error("plain failure");
            if (k == "HOOK")
                a = "299 hooked";
        };
    });
    Ctrl k(e.port);
    k.Line();
    EXPECT_EQ(k.Cmd("BOOM"), "501 Request unsuccessful.");
    EXPECT_EQ(k.Cmd("WIN"), "501 Request unsuccessful.");
    EXPECT_EQ(k.Cmd("PLAIN"), "501 plain failure");
    EXPECT_EQ(k.Cmd("HOOK"), "299 hooked");
    // The session still works after three handlers have thrown.
    EXPECT_EQ(k.Cmd("NOOP"), "200 Ok. Parameter was ''.");
}

TEST(FtpServer, TableOrderRegistrationLimitAndDataPort)
{
    // The server is built here without an EngineThread, so this call comes first.
    EnsureApp();
    TFtpServer s;
    std::vector<std::string> words;
    for (auto& t : s.CommandTable())
        words.push_back(t.KeyWord);
    // The 33 built-in words come in this exact order; filling the table with X<n> entries up to
    // kMaxCommands is allowed, and one entry more throws FtpServerException.
    std::vector<std::string> want = {"PORT", "STOR", "RETR", "CWD",  "XPWD", "PWD",  "USER", "PASS", "LIST",
                                     "NLST", "TYPE", "SYST", "QUIT", "DELE", "SIZE", "REST", "RNFR", "RNTO",
                                     "MKD",  "XMKD", "RMD",  "XRMD", "ABOR", "PASV", "NOOP", "CDUP", "APPE",
                                     "STRU", "MDTM", "OVER", "SPWD", "SVER", "SSEC"};
    EXPECT_EQ(words, want);
    for (size_t i = words.size(); i < TFtpServer::kMaxCommands; ++i)
        s.RegisterCommand("X" + std::to_string(i), {});
    EXPECT_THROW(s.RegisterCommand("ONEMORE", {}), FtpServerException);

    struct {
        const char* port;
        const char* data;
    } ports[] = {{"ftp", "20"}, {"2121", "2120"}, {"ftp-data", "19"}, {"nonsense", "20"}};
    for (auto& p : ports) {
        s.Port = p.port;
        EXPECT_EQ(s.DataPortNumber(), p.data) << p.port;
    }
}

// With only OnAuthenticate set, every file-naming command answers 502, transfers are refused at
// once, and the files on disk stay exactly as they were.
TEST(FtpServer, FilesBelongToTheHost)
{
    // The engine alone reaches no file: the commands that name files are
    // the host's, and a transfer needs the host's validation.
    TempDir home;
    WriteFile(home.path + "/a.txt", "hello");
    std::filesystem::create_directory(home.path + "/d");
    EnsureApp();
    EngineThread e([&](TFtpServer& s) {
        // This accepts any user and password and sets only the home directory; no validation or
        // file handlers exist.
        s.OnAuthenticate = [&](TFtpServer*, TFtpCtrlSocket* c, const std::string&, const std::string&, bool& ok) {
            ok = true;
            c->HomeDirectory = home.path;
        };
    });
    Ctrl k(e.port);
    ASSERT_TRUE(k.Login());
    EXPECT_EQ(k.Cmd("PWD"), "257 \"/\" is current directory.");
    for (const char* line : {"SIZE a.txt", "MDTM a.txt", "MKD n", "XMKD n", "CWD d", "CDUP", "RNFR a.txt",
                             "RNTO b.txt", "RMD d", "XRMD d", "DELE a.txt"})
        EXPECT_EQ(k.Cmd(line), "502 Command not implemented.") << line;
    EXPECT_EQ(k.Cmd("PWD"), "257 \"/\" is current directory.");
    EXPECT_EQ(k.Cmd("RETR a.txt"), "500 Cannot RETR.");
    EXPECT_EQ(k.Cmd("STOR a.txt"), "500 Cannot STOR.");
    EXPECT_EQ(k.Cmd("APPE a.txt"), "500 Cannot APPE.");
    EXPECT_EQ(ReadFile(home.path + "/a.txt"), "hello");
    EXPECT_TRUE(std::filesystem::is_directory(home.path + "/d"));
    EXPECT_FALSE(std::filesystem::exists(home.path + "/n"));
    // REST parsing: a negative offset gets 501 "bad or missing", and a non-number gets a syntax
    // error. 5000000000 is accepted even though it does not fit in 32 bits, and one leading plus
    // is allowed. 9999999999999999999 is above the signed 64-bit maximum of 9223372036854775807,
    // so it is a syntax error.
    EXPECT_EQ(k.Cmd("REST -5"), "501 Required byte offset parameter bad or missing.");
    EXPECT_EQ(k.Cmd("REST abc"), "501 Syntax error in parameter: abc.");
    EXPECT_EQ(k.Cmd("REST 5000000000"), "350 REST supported. Ready to resume at byte offset 5000000000.");
    EXPECT_EQ(k.Cmd("REST +7"), "350 REST supported. Ready to resume at byte offset 7.");
    EXPECT_EQ(k.Cmd("REST +-7"), "501 Syntax error in parameter: +-7.");
    EXPECT_EQ(k.Cmd("REST 9999999999999999999"), "501 Syntax error in parameter: 9999999999999999999.");
}

// A refusal with no answer gives the default "500 Cannot RETR." reply. The put handler's answer is
// the reply to STOR, while APPE still gets its default 500, and the file is left untouched.
TEST(FtpServer, ValidationEventsCanRefuse)
{
    TempDir home;
    WriteFile(home.path + "/a.txt", "x");
    EngineThread e(WithHome(home.path, [](TFtpServer& s) {
        s.OnValidateGet = [](TFtpServer*, TFtpCtrlSocket*, std::string&, bool& allowed, std::string&) {
            allowed = false;
        };
        s.OnValidatePut = [](TFtpServer*, TFtpCtrlSocket*, std::string&, bool& allowed, std::string& a) {
            allowed = false;
            a = "553 No uploads here.";
        };
    }));
    Ctrl k(e.port);
    ASSERT_TRUE(k.Login());
    EXPECT_EQ(k.Cmd("RETR a.txt"), "500 Cannot RETR.");
    EXPECT_EQ(k.Cmd("STOR a.txt"), "553 No uploads here.");
    EXPECT_EQ(k.Cmd("APPE a.txt"), "500 Cannot APPE.");
    EXPECT_EQ(ReadFile(home.path + "/a.txt"), "x");
}

TEST(FtpServer, PortChecks)
{
    TempDir home;
    EngineThread e(WithHome(home.path));
    Ctrl k(e.port);
    ASSERT_TRUE(k.Login());
    struct {
        const char* cmd;
        const char* reply;
    } cases[] = {
        {"PORT 127,0,0,1,4,1", "200 Port command successful."},
        {"PORT 127, 0, 0, 1, 4, 1", "200 Port command successful."},
        {"PORT 10,0,0,1,4,1", "501 Invalid PORT command. address is not the client's"},
        {"PORT 127,0,0,1,0,21", "501 Invalid PORT command. port out of range"},
        {"PORT 127,0,0,1,3,255", "501 Invalid PORT command. port out of range"},
        {"PORT 127,0,0,1,300,1", "501 Invalid PORT command. number out of range"},
        {"PORT 127,0,0,256,4,1", "501 Invalid PORT command. number out of range"},
        {"PORT 127.0.0.1,4,1", "501 Invalid PORT command. unexpected char"},
        {"PORT", "501 Invalid PORT command. port out of range"},
    };
    for (auto& c : cases)
        EXPECT_EQ(k.Cmd(c.cmd), c.reply) << c.cmd;
}

// PostCall defers its call until posted events are next sent. Calls run in the order they were
// posted, and a call whose target object has been deleted by then is skipped.
TEST(FtpServer, PostedCallsRunInOrderOnALaterTurnAndSkipGoneTargets)
{
    EnsureApp();
    TFtpServer s;
    std::vector<int> seen;
    auto* gone = new QObject;
    s.PostCall(&s, [&] {
        seen.push_back(1);
        // posted from a posted call: waits for the next turn
        s.PostCall(&s, [&] { seen.push_back(4); });
        // Deleting the target here, before its call's turn, is what makes the 99 call be skipped.
        delete gone;
    });
    s.PostCall(gone, [&] { seen.push_back(99); });
    s.PostCall(&s, [&] { seen.push_back(2); });
    EXPECT_TRUE(seen.empty());
    // The first turn runs calls 1 and 2; call 4 was posted during this turn and waits for the next
    // one.
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 4}));
}

// Clients that attack the control connection before logging in: a flood of
// lines, pipelined commands whose replies are never read, NOOPs to stay
// forever. Each is held to its share (another session is answered while
// the attack goes on) and closed by the login time-out whatever it sends,
// not before.
TEST(FtpServer, AttackersBeforeLoginGetTheirShareAndATimeOut)
{
    TempDir home;
    // The login time-out here is 3 seconds, so each attack should end within a few seconds.
    EngineThread e(WithHome(home.path, [](TFtpServer& s) { s.LoginTimeout = 3; }));
    Ctrl good(e.port);
    ASSERT_TRUE(good.Login());

    struct Attack {
        const char* name;
        std::string chunk; // sent again and again, replies never read
    } attacks[] = {
        {"empty lines", std::string(64 * 1024, '\n')},
        {"long NOOPs",
         [] {
             std::string s;
             while (s.size() < 64 * 1024)
                 s += "NOOP " + std::string(1000, 'x') + "\r\n";
             return s;
         }()},
        {"NOOPs slowly", "NOOP\r\n"},
    };
    for (const Attack& a : attacks) {
        SCOPED_TRACE(a.name);
        // The attacker's socket is non-blocking, so send returns EAGAIN when the server stops
        // reading instead of stalling the test.
        const int fd = ConnectTo(e.port);
        ASSERT_GE(fd, 0);
        const int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        const auto t0 = std::chrono::steady_clock::now();
        auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
        bool closed = false;
        int answered = 0; // NOOPs of the other session answered while the attacker's connection was open
        // The 60 s limit only keeps a server that never closes the connection from hanging the
        // test.
        while (!closed && elapsed() < 60) { // a hang deadline
            // Push as much as the server takes for a while, never reading.
            const auto burst = std::chrono::steady_clock::now();
            while (std::chrono::steady_clock::now() - burst < std::chrono::milliseconds(200)) {
                // MSG_NOSIGNAL makes a send to a closed connection return an error rather than
                // raise SIGPIPE.
                const ssize_t n = ::send(fd, a.chunk.data(), a.chunk.size(), MSG_NOSIGNAL);
                // Any error other than a full buffer means that the server has closed the
                // connection.
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                    closed = true;
                    break;
                }
                // The loop sleeps when the buffer is full or the chunk is tiny, as with "NOOPs
                // slowly" at 6 bytes, so the loop paces itself instead of spinning.
                if (n < 0 || a.chunk.size() < 100)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            // Between bursts the logged-in session must still be answered; answered counts only
            // the rounds in which the attacker was still connected.
            EXPECT_EQ(good.Cmd("NOOP"), "200 Ok. Parameter was ''.");
            answered += !closed;
        }
        EXPECT_TRUE(closed) << "still open after " << elapsed() << " s";
        // 2.0 s is below the 3 s time-out to leave slack for timing, and a close earlier than that
        // fails the test.
        EXPECT_GE(elapsed(), 2.0); // the login time-out (3 s), not before
        EXPECT_GT(answered, 0);
        ::close(fd);
    }
    // The logged-in session outlives every login time-out.
    EXPECT_EQ(good.Cmd("NOOP"), "200 Ok. Parameter was ''.");
}

// Replies that pile up unread stop the reading of commands; the process
// does not grow with them.
TEST(FtpServer, UnreadRepliesStopTheReadingOfCommands)
{
    TempDir home;
    std::atomic<int> commands{0};
    EngineThread e(WithHome(home.path, [&](TFtpServer& s) {
        s.OnClientCommand = [&](TFtpServer*, TFtpCtrlSocket*, std::string&, std::string&, std::string&) { ++commands; };
    }));
    const int fd = ConnectTo(e.port);
    ASSERT_GE(fd, 0);
    // A 4096-byte receive buffer on the client makes unread replies back up after very few
    // commands.
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    // Each line is 2007 bytes, so the chunk holds 131 lines (about 257 KiB).
    std::string line = "NOOP " + std::string(2000, 'y') + "\r\n";
    std::string chunk;
    while (chunk.size() < 256 * 1024)
        chunk += line;
    // Pushes up to 32 MiB (a server that went on reading would take it all
    // and handle some 16000 commands); stops once the server has taken
    // nothing for five seconds, however busy the machine.
    size_t pushed = 0;
    // quiet counts the 100 ms polls in a row that found no room to write, so 50 of them make five
    // seconds.
    for (int quiet = 0; pushed < (32u << 20) && quiet < 50;) {
        const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n > 0) {
            pushed += static_cast<size_t>(n);
            quiet = 0;
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            break; // closed by the server
        pollfd p{fd, POLLOUT, 0};
        // poll returns 0 only on its time-out; any readiness resets the quiet count.
        quiet = ::poll(&p, 1, 100) == 0 ? quiet + 1 : 0;
    }
    int64_t queued = -1;
    e.Run([&] {
        const auto clients = e.server->Clients();
        // The single client's queued output is read on the engine thread; if the session is
        // already gone, nothing is queued.
        queued = clients.empty() ? 0 : clients.front()->pendingOutput();
    });
    // The 4096 bytes of slack allow for one reply of a line of about 2 KB beyond the hold.
    EXPECT_LE(queued, TFtpCtrlSocket::kOutputHold + 4096);
    // Each reply is about as long as its line: what was handled fits in the
    // hold plus the kernel's buffers, not in what the client pushed.
    const int handled = commands;
    // 32 MiB of 2007-byte lines would be about 16700 commands; staying under 4000 shows that
    // reading stopped.
    EXPECT_LT(handled, 4000) << handled;
    ::close(fd);
}

// Work handed to a pool while no descriptor is left runs on the threads
// started ahead: a thread started then could not make its event loop's
// wake-up descriptor, and Qt would end the program.
TEST(ProtocolThreads, PoolStartedAheadRunsWorkWithNoDescriptorLeft)
{
    QThreadPool pool;
    pool.setMaxThreadCount(3);
    // The threads are started before the descriptor limit is lowered below.
    StartPoolThreads(pool);
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    // Opening and closing /dev/null finds the lowest free descriptor; using it as the soft limit
    // leaves no descriptor that can still be opened.
    const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit shortened = before;
    shortened.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &shortened), 0);
    std::atomic<int> ran{0};
    // Nine tasks on three threads make the pool reuse its threads, which only works on the threads
    // started ahead.
    for (int i = 0; i < 9; ++i)
        pool.start([&ran] { ++ran; });
    const bool all = pellom::testsupport::WaitUntil([&] { return ran.load() == 9; });
    // The limit is restored before the checks, so a failing assertion does not leave the process
    // without descriptors.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    EXPECT_TRUE(all) << ran.load();
    // A thread counts as active until it is back from its last task.
    EXPECT_TRUE(pellom::testsupport::WaitUntil([&] { return pool.activeThreadCount() == 0; }))
        << pool.activeThreadCount();
}

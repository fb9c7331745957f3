// The data side of the engine: transfers in both modes and directions,
// REST and APPE, ABOR, listings, confinement, the throttle hook.
#include "ftp_fixture.h"
#include "server/engine/protocolthreads.h"

#include <atomic>
#include <fcntl.h>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

using namespace pellom;
using namespace ftptest;

namespace {

// Opens the data connection of a transfer command in either mode and
// returns it with the first reply.
struct Xfer {
    int fd = -1;
    std::string reply;
};

Xfer Start(Ctrl& k, bool passive, const std::string& cmd)
{
    Xfer x;
    if (passive) {
        x.fd = k.Pasv();
        x.reply = k.Cmd(cmd);
    } else {
        int l = k.Port();
        x.reply = k.Cmd(cmd);
        x.fd = x.reply.rfind("150", 0) == 0 ? Ctrl::Accept(l) : (::close(l), -1);
    }
    return x;
}

std::string Download(Ctrl& k, bool passive, const std::string& name, std::string* end = nullptr)
{
    Xfer x = Start(k, passive, "RETR " + name);
    EXPECT_EQ(x.reply.substr(0, 3), "150") << x.reply;
    std::string got = x.fd >= 0 ? ReadAll(x.fd) : std::string();
    if (x.fd >= 0)
        ::close(x.fd);
    std::string e = k.Line();
    if (end)
        *end = e;
    else
        EXPECT_EQ(e, "226 File sent ok");
    return got;
}

void Upload(Ctrl& k, bool passive, const std::string& cmd, const std::string& data)
{
    Xfer x = Start(k, passive, cmd);
    ASSERT_EQ(x.reply.substr(0, 3), "150") << x.reply;
    WriteAll(x.fd, data);
    ::close(x.fd);
    EXPECT_EQ(k.Line(), "226 File received ok");
}

std::string Listing(Ctrl& k, const std::string& cmd)
{
    Xfer x = Start(k, true, cmd);
    EXPECT_EQ(x.reply, "150 Opening data connection for directory list.");
    std::string got = ReadAll(x.fd);
    ::close(x.fd);
    EXPECT_EQ(k.Line(), "226 File sent ok");
    return got;
}

} // namespace

TEST(FtpData, SizesBothModesBothWaysByteExact)
{
    // Uploads go zero-copy (splice) only in binary mode at the engine's own
    // block size; a set block size (a speed limit), text mode or splice
    // turned off read through the buffer. Both must store the same bytes.
    struct Config {
        const char* name;
        int block;
        bool sendfile;
        bool splice;
        bool binary;
        bool spliced; // the uploads are expected to go zero-copy
    };
    const Config configs[] = {
        {"engine's blocks, sendfile and splice", 0, true, true, true, true},
        {"engine's blocks, text mode", 0, true, true, false, false},
        {"engine's blocks, splice off", 0, false, false, true, false},
        {"large blocks, sendfile", 256 * 1024, true, true, true, false},
        {"small blocks, read+send", 4096, false, false, false, false},
    };
    for (auto& cfg : configs) {
        TempDir home;
        EngineThread e(WithHome(home.path, [cfg](TFtpServer& s) {
            s.OnClientConnect = [cfg](TFtpServer*, TFtpCtrlSocket* c, int) {
                c->XferBlockSize = cfg.block;
                c->UseSendFile = cfg.sendfile;
                c->UseSplice = cfg.splice;
            };
        }));
        Ctrl k(e.port);
        ASSERT_TRUE(k.Login());
        if (cfg.binary)
            ASSERT_EQ(k.Cmd("TYPE I"), "200 Type set to I.");
        size_t b = static_cast<size_t>(cfg.block > 0 ? cfg.block : TFtpCtrlSocket::kSplicePipeSize);
        const size_t sizes[] = {0, 1, b - 1, b, b + 1, (5u << 20) + 3};
        for (bool passive : {true, false}) {
            for (size_t size : sizes) {
                std::string data = Pattern(size, static_cast<uint32_t>(size + passive));
                std::string name = "f" + std::to_string(size);
                Upload(k, passive, "STOR " + name, data);
                EXPECT_TRUE(ReadFile(home.path + "/" + name) == data) << cfg.name << " up " << size << passive;
                int64_t spliced = -1;
                e.Run([&] { spliced = e.server->Clients()[0]->SplicedBytes; });
                // (the first bytes of a stream may arrive buffered, before
                // the socket is read as a stream)
                EXPECT_LE(spliced, static_cast<int64_t>(size)) << cfg.name << " up " << size;
                if (!cfg.spliced)
                    EXPECT_EQ(spliced, 0) << cfg.name << " up " << size;
                else if (size > (1u << 20))
                    EXPECT_GT(spliced, 0) << cfg.name << " up " << size;
                std::string got = Download(k, passive, name);
                EXPECT_EQ(got.size(), data.size()) << cfg.name << " down " << size << passive;
                EXPECT_TRUE(got == data) << cfg.name << " down " << size << passive;
            }
        }
        EXPECT_EQ(k.Cmd("NOOP"), "200 Ok. Parameter was ''.");
    }
}

TEST(FtpData, RestAndAppe)
{
    TempDir home;
    std::string thousand = Pattern(1000, 1);
    WriteFile(home.path + "/k.bin", thousand);
    std::string five = Pattern(500, 2);
    WriteFile(home.path + "/five.bin", five);
    EngineThread e(WithHome(home.path));
    Ctrl k(e.port);
    ASSERT_TRUE(k.Login());

    EXPECT_EQ(k.Cmd("REST 100"), "350 REST supported. Ready to resume at byte offset 100.");
    EXPECT_TRUE(Download(k, true, "k.bin") == thousand.substr(100));
    // cleared by the end of that transfer
    EXPECT_TRUE(Download(k, true, "k.bin") == thousand);

    std::string up = Pattern(300, 3);
    EXPECT_EQ(k.Cmd("REST 100"), "350 REST supported. Ready to resume at byte offset 100.");
    Upload(k, true, "STOR five.bin", up);
    EXPECT_TRUE(ReadFile(home.path + "/five.bin") == five.substr(0, 100) + up + five.substr(400));

    {
        int d = k.Pasv();
        EXPECT_EQ(k.Cmd("APPE new.txt"), "150 APPE supported.  Ready to append file \"new.txt\" at offset 0.");
        WriteAll(d, "abc");
        ::close(d);
        EXPECT_EQ(k.Line(), "226 File received ok");
    }
    {
        int d = k.Pasv();
        EXPECT_EQ(k.Cmd("APPE new.txt"), "150 APPE supported.  Ready to append file \"new.txt\" at offset 3.");
        WriteAll(d, "def");
        ::close(d);
        EXPECT_EQ(k.Line(), "226 File received ok");
    }
    EXPECT_EQ(ReadFile(home.path + "/new.txt"), "abcdef");
    // active APPE too
    Upload(k, false, "APPE new.txt", "ghi");
    EXPECT_EQ(ReadFile(home.path + "/new.txt"), "abcdefghi");
    // a plain STOR over a longer file leaves only the new bytes
    Upload(k, true, "STOR new.txt", "xy");
    EXPECT_EQ(ReadFile(home.path + "/new.txt"), "xy");
    // and a plain STOR of nothing leaves an empty file, in both modes
    for (bool passive : {true, false}) {
        WriteFile(home.path + "/new.txt", "old contents");
        Upload(k, passive, "STOR new.txt", "");
        EXPECT_EQ(ReadFile(home.path + "/new.txt"), "") << passive;
    }
}

TEST(FtpData, RestPastFourGiB)
{
    TempDir home;
    std::string path = home.path + "/sparse.bin";
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    const int64_t at = (int64_t(1) << 32) + 7;
    ASSERT_EQ(::pwrite(fd, "MARKER", 6, at), 6);
    ::close(fd);
    EngineThread e(WithHome(home.path));
    Ctrl k(e.port);
    ASSERT_TRUE(k.Login());
    EXPECT_EQ(k.Cmd("REST " + std::to_string(at)),
              "350 REST supported. Ready to resume at byte offset " + std::to_string(at) + ".");
    EXPECT_EQ(Download(k, true, "sparse.bin"), "MARKER");
    // and an upload resumed there
    EXPECT_EQ(k.Cmd("REST " + std::to_string(at + 6)).substr(0, 3), "350");
    Upload(k, true, "STOR sparse.bin", "TAIL");
    EXPECT_EQ(std::filesystem::file_size(path), static_cast<uintmax_t>(at + 10));
}

TEST(FtpData, AborDuringDownloadAndUploadLeavesSessionUsable)
{
    TempDir home;
    std::string big = home.path + "/big.bin";
    int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_EQ(::ftruncate(fd, int64_t(256) << 20), 0);
    ::close(fd);
    WriteFile(home.path + "/small.txt", "small");
    EngineThread e(WithHome(home.path));
    Ctrl k(e.port);
    ASSERT_TRUE(k.Login());
    for (bool passive : {true, false}) {
        Xfer x = Start(k, passive, "RETR big.bin");
        ASSERT_EQ(x.reply, "150 Opening data connection for big.bin.");
        char b[1000];
        ASSERT_GT(::recv(x.fd, b, sizeof b, 0), 0);
        // the way clients send it: Telnet IP, then ABOR
        k.Send("\xff\xf4\xff\xf2"
               "ABOR\r\n");
        EXPECT_EQ(k.Line(), "501 Cannot RETR. ");
        EXPECT_EQ(k.Line(), "225 ABOR command successful.");
        ::close(x.fd);
        EXPECT_EQ(k.Cmd("NOOP"), "200 Ok. Parameter was ''.");
        EXPECT_EQ(Download(k, passive, "small.txt"), "small");
    }
    // text mode reads uploads through the buffer, binary mode splices them
    for (const char* type : {"TYPE A", "TYPE I"}) {
        ASSERT_EQ(k.Code(type), 200);
        for (bool passive : {true, false}) {
            SCOPED_TRACE(std::string(type) + (passive ? " passive" : " active"));
            Xfer x = Start(k, passive, "STOR up.bin");
            ASSERT_EQ(x.reply, "150 Opening data connection for up.bin.");
            WriteAll(x.fd, Pattern(1 << 20));
            EXPECT_EQ(k.Cmd("ABOR"), "426 Connection closed; ABORT requested by client.");
            EXPECT_EQ(k.Line(), "225 ABOR command successful.");
            ::close(x.fd);
            EXPECT_EQ(k.Cmd("NOOP"), "200 Ok. Parameter was ''.");
            Upload(k, passive, "STOR up2.bin", "fine");
            EXPECT_EQ(ReadFile(home.path + "/up2.bin"), "fine") << type;
        }
    }
    EXPECT_EQ(k.Cmd("ABOR"), "225 ABOR command successful.");
}

TEST(FtpData, PassivePortTakesOnlyTheControlPeer)
{
    TempDir home;
    WriteFile(home.path + "/a.txt", "data");
    EngineThread e(WithHome(home.path));
    Ctrl k(e.port);
    ASSERT_TRUE(k.Login());
    uint16_t p = k.PasvPort();
    ASSERT_NE(p, 0);
    int stranger = ConnectTo(p, "127.0.0.2");
    ASSERT_GE(stranger, 0);
    EXPECT_EQ(k.Cmd("RETR a.txt"), "150 Opening data connection for a.txt.");
    EXPECT_EQ(ReadAll(stranger), "");
    ::close(stranger);
    int d = ConnectTo(p);
    EXPECT_EQ(ReadAll(d), "data");
    ::close(d);
    EXPECT_EQ(k.Line(), "226 File sent ok");
}

TEST(FtpData, ListingsComeFromTheHost)
{
    TempDir home;
    WriteFile(home.path + "/visible.txt", "12345");
    EngineThread e(WithHome(home.path));
    Ctrl k(e.port);
    ASSERT_TRUE(k.Login());
    // The engine reads no folder itself: without a host's listing, none.
    EXPECT_EQ(Listing(k, "LIST"), "");
    EXPECT_EQ(Listing(k, "NLST"), "");
    e.Run([&] {
        e.server->OnBuildDirectory = [](TFtpServer*, TFtpCtrlSocket* c, std::string& dir, bool) {
            c->DataStream = new TMemoryStream("host listing of " + dir + "\r\n");
        };
    });
    EXPECT_EQ(Listing(k, "LIST a/b"), "host listing of a\\b\r\n");

    // PASV, then LIST before the client connects: the listing starts when it does
    uint16_t p = k.PasvPort();
    EXPECT_EQ(k.Cmd("NLST visible.txt"), "150 Opening data connection for directory list.");
    int d = ConnectTo(p);
    EXPECT_EQ(ReadAll(d), "host listing of visible.txt\r\n");
    ::close(d);
    EXPECT_EQ(k.Line(), "226 File sent ok");
}

TEST(FtpData, HoldAndPauseHookAndFilesUnderTransfer)
{
    TempDir home;
    std::string data = Pattern(200000, 9);
    WriteFile(home.path + "/f.bin", data);
    std::atomic<TFtpCtrlSocket*> held{nullptr};
    std::atomic<int> blocks{0};
    EngineThread e(WithHome(home.path, [&](TFtpServer& s) {
        s.OnRetrSessionConnected = [&](TFtpServer*, TFtpCtrlSocket* c, TcpSocket*, int) {
            if (c->UserData == 1) {
                c->HoldData();
                held = c;
            }
        };
        s.OnRetrDataSent = [&](TFtpServer*, TFtpCtrlSocket* c, TcpSocket*, int) {
            ++blocks;
            if (c->UserData == 2)
                c->PauseData(5);
        };
        s.OnStorDataAvailable = [&](TFtpServer*, TFtpCtrlSocket* c, TcpSocket*, const char*, int64_t, int) {
            if (c->UserData == 2)
                c->PauseData(5);
        };
        s.OnClientConnect = [](TFtpServer*, TFtpCtrlSocket* c, int) { c->XferBlockSize = 16384; };
    }));
    Ctrl k(e.port);
    ASSERT_TRUE(k.Login());
    e.Run([&] { e.server->Clients()[0]->UserData = 1; });
    Xfer x = Start(k, true, "RETR f.bin");
    ASSERT_EQ(x.reply, "150 Opening data connection for f.bin.");
    // The hook runs before the engine opens the file: wait for both.
    struct stat f { };
    ASSERT_EQ(::stat((home.path + "/f.bin").c_str(), &f), 0);
    auto underTransfer = [&] { return IsFileUnderTransfer(f.st_dev, f.st_ino); };
    for (int i = 0; i < 12000 && !(held && underTransfer()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_NE(held.load(), nullptr);
    EXPECT_TRUE(underTransfer());
    // A reply on the session's control connection goes out after anything
    // it queued on its data connection before: then nothing has come.
    EXPECT_EQ(k.Cmd("NOOP"), "200 Ok. Parameter was ''.");
    char b[16];
    EXPECT_EQ(::recv(x.fd, b, sizeof b, MSG_DONTWAIT), -1);
    // another session is served meanwhile
    {
        Ctrl other(e.port);
        EXPECT_EQ(other.Line(), "220 ICS FTP Server ready.");
        EXPECT_EQ(other.Cmd("NOOP"), "200 Ok. Parameter was ''.");
    }
    e.Run([&] { held.load()->ReleaseData(); });
    EXPECT_TRUE(ReadAll(x.fd) == data);
    ::close(x.fd);
    EXPECT_EQ(k.Line(), "226 File sent ok");
    EXPECT_FALSE(underTransfer());

    // paused after every block, both ways: still byte-exact
    e.Run([&] { e.server->Clients()[0]->UserData = 2; });
    blocks = 0;
    EXPECT_TRUE(Download(k, true, "f.bin") == data);
    EXPECT_GE(blocks.load(), static_cast<int>(data.size() / 16384));
    Upload(k, false, "STOR g.bin", data);
    EXPECT_TRUE(ReadFile(home.path + "/g.bin") == data);
}

// Zero-copy blocks the engine chooses follow the pace, and the next one is
// queued before the last is out: downloads stay byte-exact, also when the
// host holds the transfer after every block.
TEST(FtpData, PacedZeroCopyBlocksStayByteExactAndHoldable)
{
    TempDir home;
    const std::string data = Pattern((72u << 20) + 3, 11);
    WriteFile(home.path + "/big.bin", data);
    std::atomic<bool> pause{false};
    std::atomic<int64_t> largest{0}, first{0};
    EngineThread e(WithHome(home.path, [&](TFtpServer& s) {
        s.OnRetrDataSent = [&](TFtpServer*, TFtpCtrlSocket* c, TcpSocket*, int) {
            if (first == 0)
                first = c->LastBlockSize;
            largest = std::max<int64_t>(largest, c->LastBlockSize);
            if (pause)
                c->PauseData(1);
        };
    }));
    Ctrl k(e.port);
    ASSERT_TRUE(k.Login());
    for (bool held : {false, true}) {
        for (bool passive : {true, false}) {
            pause = held;
            largest = 0;
            first = 0;
            std::string got = Download(k, passive, "big.bin");
            // every transfer starts small: the pace of the last one says
            // nothing about this client
            EXPECT_EQ(first.load(), int64_t(TFtpCtrlSocket::kSendFileBlockSize)) << held << passive;
            EXPECT_EQ(got.size(), data.size()) << held << passive;
            EXPECT_TRUE(got == data) << held << passive;
            EXPECT_GE(largest.load(), int64_t(TFtpCtrlSocket::kSendFileBlockSize)) << held << passive;
            EXPECT_LE(largest.load(), int64_t(TFtpCtrlSocket::kMaxSendFileBlockSize)) << held << passive;
        }
    }
    EXPECT_EQ(k.Cmd("NOOP"), "200 Ok. Parameter was ''.");
}

TEST(FtpData, FailedActiveConnectAndEarlyClientClose)
{
    TempDir home;
    WriteFile(home.path + "/a.txt", std::string(1 << 20, 'a'));
    EngineThread e(WithHome(home.path));
    Ctrl k(e.port);
    ASSERT_TRUE(k.Login());
    // PORT to a port nobody listens on
    int l = k.Port();
    ::close(l);
    EXPECT_EQ(k.Cmd("RETR a.txt"), "150 Opening data connection for a.txt.");
    EXPECT_EQ(k.Line(), "501 Cannot RETR. ");
    l = k.Port();
    ::close(l);
    EXPECT_EQ(k.Cmd("STOR b.txt"), "150 Opening data connection for b.txt.");
    EXPECT_EQ(k.Line(), "426 Connection closed; transfer aborted. Error #111");
    // a client that drops the data connection mid-download gets no success reply
    int fd = ::open((home.path + "/big.bin").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_EQ(::ftruncate(fd, int64_t(128) << 20), 0);
    ::close(fd);
    Xfer x = Start(k, true, "RETR big.bin");
    char b[100];
    ASSERT_GT(::recv(x.fd, b, sizeof b, 0), 0);
    ::close(x.fd);
    std::string end = k.Line();
    EXPECT_EQ(end.rfind("501 Cannot RETR. Error #", 0), 0u) << end;
    EXPECT_EQ(k.Cmd("NOOP"), "200 Ok. Parameter was ''.");
}

TEST(FtpData, SessionsSpreadOverProtocolThreadsEachStayingOnItsOwn)
{
    TempDir home;
    pellom::TProtocolThreads threads(3);
    std::mutex lock;
    std::map<std::string, std::set<QThread*>> threadsOf; // peer port -> threads its events ran on
    auto note = [&](TFtpCtrlSocket* c) {
        std::lock_guard<std::mutex> g(lock);
        threadsOf[std::to_string(c->peerPort())].insert(QThread::currentThread());
    };
    {
        EngineThread e(WithHome(home.path, [&](TFtpServer& s) {
            s.ProtocolThreads = &threads;
            s.OnClientConnect = [&](TFtpServer*, TFtpCtrlSocket* c, int) { note(c); };
            s.OnStorDataAvailable = [&](TFtpServer*, TFtpCtrlSocket* c, TcpSocket*, const char*, int64_t, int) {
                note(c);
            };
            s.OnRetrDataSent = [&](TFtpServer*, TFtpCtrlSocket* c, TcpSocket*, int) { note(c); };
        }));
        constexpr int kSessions = 6;
        std::vector<std::thread> clients;
        for (int n = 0; n < kSessions; ++n)
            clients.emplace_back([&, n] {
                Ctrl k(e.port);
                ASSERT_TRUE(k.Login());
                for (int i = 0; i < 4; ++i) {
                    const std::string data = Pattern(static_cast<size_t>(100000 * i + n), static_cast<uint32_t>(n));
                    const std::string name = "s" + std::to_string(n) + "_" + std::to_string(i);
                    Upload(k, i % 2 == 0, "STOR " + name, data);
                    EXPECT_TRUE(Download(k, i % 2 == 1, name) == data) << name;
                }
                // Every session is in the list and is visited on its own thread.
                // Another client's session may be going meanwhile (its
                // connection already closed): only sessions seen connected
                // are checked.
                int visited = 0;
                e.Run([&] {
                    e.server->ForEachClient([&](TFtpCtrlSocket* c) {
                        std::lock_guard<std::mutex> g(lock);
                        const auto seen = threadsOf.find(std::to_string(c->peerPort()));
                        if (seen == threadsOf.end())
                            return;
                        EXPECT_EQ(seen->second.count(QThread::currentThread()), 1u);
                        ++visited;
                    });
                });
                EXPECT_GE(visited, 1);
            });
        for (auto& c : clients)
            c.join();
        {
            std::lock_guard<std::mutex> g(lock); // a closing session may still be noted
            std::set<QThread*> used;
            for (const auto& [peer, set] : threadsOf) {
                EXPECT_EQ(set.size(), 1u) << "session " << peer << " moved between threads";
                used.insert(set.begin(), set.end());
            }
            EXPECT_EQ(threadsOf.size(), static_cast<size_t>(kSessions));
            EXPECT_GT(used.size(), 1u);
        }
        // Sessions still open when the server goes are freed on their threads.
        Ctrl idle(e.port);
        ASSERT_TRUE(idle.Login());
        ASSERT_TRUE(pellom::testsupport::WaitUntil([&] {
            int n = 0;
            e.Run([&] { n = e.server->SessionCount(); });
            return n >= 1;
        }));
    }
}

// A connection accepted just before a stop is still on its way to its
// protocol thread; the stop can't close a session that doesn't exist yet,
// so the connection must not become one afterwards.
TEST(FtpData, AConnectionAcceptedBeforeAStopNeverBecomesASession)
{
    TempDir home;
    pellom::TProtocolThreads threads(1);
    EngineThread e(WithHome(home.path, [&](TFtpServer& s) { s.ProtocolThreads = &threads; }));
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<bool> held{false};
    QMetaObject::invokeMethod(
        threads.Context(0),
        [gate, &held] {
            held = true;
            gate.wait();
        },
        Qt::QueuedConnection);
    ASSERT_TRUE(pellom::testsupport::WaitUntil([&] { return held.load(); }));
    const int fd = ConnectTo(e.port);
    ASSERT_GE(fd, 0);
    // Handed over: the held thread counts it.
    ASSERT_TRUE(pellom::testsupport::WaitUntil([&] { return threads.Load(0) >= 1; }));
    e.Run([&] { e.server->Stop(); });
    release.set_value();
    EXPECT_EQ(ReadAll(fd), ""); // closed, never greeted
    ::close(fd);
    int sessions = -1;
    e.Run([&] { sessions = e.server->SessionCount(); });
    EXPECT_EQ(sessions, 0);
    EXPECT_TRUE(pellom::testsupport::WaitUntil([&] { return threads.Load(0) == 0; }));
}

/*
 * Tests the FTP client against two kinds of peer: a Python helper that serves a temporary folder,
 * and LinePeer scripts on the loopback that answer each command line with canned replies and
 * record what the client sent. The real-server tests move random files both ways in passive and
 * active mode. They also check that refusals and broken uploads leave local files alone, and that
 * an abort interrupts a throttled download. The scripted tests pin down how PASV and SIZE replies
 * are parsed, which hosts a data connection is accepted from, the bound on the active-mode wait,
 * and the exact command sequence of direct and proxy logins. Each client is set up by Prepare and
 * logged in before any transfer.
 */
#include "line_peer.h"
#include "net/ftpclient.h"
#include "python_peer.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cstring>

using namespace pellom;
using pellom::linepeer::LinePeer;

namespace {

// A seeded generator makes each size produce the same bytes on every run, and bounded(256) gives
// each byte a value from 0 to 255.
QByteArray RandomBytes(int size, quint32 seed)
{
    QRandomGenerator rng(seed);
    QByteArray d(size, Qt::Uninitialized);
    for (auto& c : d)
        c = char(rng.bounded(256));
    return d;
}

// A failing ASSERT here returns only from this helper. The calling test goes on, with the failure
// recorded.
void WriteBytes(const QString& path, const QByteArray& data)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_EQ(f.write(data), data.size());
}

QByteArray ReadBytes(const QString& path)
{
    QFile f(path);
    // The "<missing>" marker keeps an absent file from comparing equal to an empty one, which
    // matters for the zero-byte transfer.
    if (!f.open(QIODevice::ReadOnly))
        return "<missing>";
    return f.readAll();
}

// Claims `size` bytes; after `failAt` bytes it either raises a read error or
// reports the end.
class FlakyStream : public TmsStream {
public:
    // Size reports more bytes than Read will ever deliver. For example, 200000 are claimed while
    // reading stops at 65536.
    FlakyStream(int64_t size, int64_t failAt, bool raise) : size_(size), failAt_(failAt), raise_(raise) { }
    int64_t Size() override { return size_; }
    int64_t Position() override { return pos_; }
    void Seek(int64_t p) override { pos_ = p; }
    int64_t Read(char* buf, int64_t len) override
    {
        // Once `failAt_` is reached, it either throws or returns 0, the latter being an early end
        // of stream.
        if (pos_ >= failAt_) {
            if (raise_)
                throw EmsError("Read error in upload: disk on fire");
            return 0;
        }
        // Trace: at position 60000 with failAt 65536, a read of 65536 returns 5536 bytes, so
        // reading stops exactly at failAt.
        int64_t n = std::min(len, failAt_ - pos_);
        std::memset(buf, 'r', size_t(n));
        pos_ += n;
        return n;
    }
    void Write(const char*, int64_t) override { throw EmsError("read-only"); }

private:
    int64_t size_, failAt_, pos_ = 0;
    bool raise_;
};

// pyftpdlib serving `root` for user "u" / "secret".
struct FtpServer {
    explicit FtpServer(const QString& root, int rate = 0)
        : py([&] {
              std::vector<std::string> a{pypeer::SourceDir() + "/tests/net/ftp_peer.py", root.toStdString(), "u",
                                         "secret"};
              if (rate)
                  a.push_back(std::to_string(rate));
              return a;
          }())
    {
        // The helper's first line announces its port as "PORT n". Any other first line leaves
        // `port` at 0, which the tests catch with ASSERT_GT.
        std::string line = py.ReadLine();
        if (line.rfind("PORT ", 0) == 0)
            port = std::stoi(line.substr(5));
    }
    pypeer::PythonPeer py;
    int port = 0;
};

// Common settings. Tests that need a shorter time-out call SetTimeOut again after this.
void Prepare(TmsFTPClient& c, int port, bool passive)
{
    c.SetHost("127.0.0.1");
    c.SetPort(port);
    c.UserName = "u";
    c.Password = "secret";
    c.PassiveMode = passive;
    c.SetTimeOut(20);
}

} // namespace

TEST(FtpClient, PutAndGetAgainstARealServer)
{
    QTemporaryDir root, local;
    // The served root gets an "in" folder so ChangeDir has somewhere to go.
    QDir(root.path()).mkdir("in");
    FtpServer server(root.path());
    ASSERT_GT(server.port, 0);

    for (bool passive : {true, false}) {
        // The sizes are an empty file, exactly 32768 bytes, and 5242880 + 123 bytes, so the last
        // chunk of the large file is uneven.
        for (int size : {0, 32768, 5 * 1024 * 1024 + 123}) {
            SCOPED_TRACE((passive ? "passive " : "active ") + std::to_string(size));
            // The seed is the size plus 1 in passive mode, so the two modes send different bytes.
            const QByteArray data = RandomBytes(size, quint32(size + passive));
            const QString src = local.path() + "/src.bin";
            WriteBytes(src, data);

            TmsFTPClient c;
            Prepare(c, server.port, passive);
            std::vector<std::string> sent;
            // Every command line the client writes is kept, so the checks below can show the
            // password never went out in clear text.
            c.OnLineSent = [&](TmsSocket*, const std::string& l) { sent.push_back(l); };
            int starts = 0, ends = 0;
            int64_t lastProgress = -1;
            c.OnDataTransferStart = [&](TmsFTPClient*) { ++starts; };
            c.OnDataTransferTerminate = [&](TmsFTPClient*) { ++ends; };
            c.OnDataTransferProgress = [&](TmsSocket*, int64_t n) { lastProgress = n; };
            c.Login();
            c.ChangeDir("in");
            c.PutFile(src.toStdString(), "up.bin");
            EXPECT_EQ(ReadBytes(root.path() + "/in/up.bin"), data);
            EXPECT_EQ(c.GetFileSize("up.bin"), size);

            const QString dst = local.path() + "/dst.bin";
            c.GetFile("up.bin", dst.toStdString());
            EXPECT_EQ(ReadBytes(dst), data);
            c.Logout();
            // The put and the get each start and end one data transfer.
            EXPECT_EQ(starts, 2);
            EXPECT_EQ(ends, 2);
            // For the empty file no progress report may arrive, so only non-empty sizes check the
            // last count.
            if (size > 0) {
                EXPECT_EQ(lastProgress, size);
            }
            for (const auto& l : sent)
                EXPECT_EQ(l.find("secret"), std::string::npos) << l;
            EXPECT_NE(std::find(sent.begin(), sent.end(), "PASS ****"), sent.end());
            // Only src.bin and dst.bin may remain. QDir::Hidden also counts dot-named partial
            // files.
            EXPECT_EQ(QDir(local.path()).entryList(QDir::Files | QDir::Hidden).size(), 2); // no part files left
        }
    }
}

TEST(FtpClient, RefusalsLeaveLocalFilesAlone)
{
    QTemporaryDir root, local;
    FtpServer server(root.path());
    ASSERT_GT(server.port, 0);
    for (bool passive : {true, false}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        const QString keep = local.path() + "/keep.bin";
        // A failed download into this file must neither change its content nor leave a second file
        // beside it.
        WriteBytes(keep, "precious");
        TmsFTPClient c;
        Prepare(c, server.port, passive);
        c.Login();
        try {
            c.GetFile("missing.bin", keep.toStdString());
            ADD_FAILURE() << "no exception";
        } catch (const EmsServerError& e) {
            // The exception text starts with the server's 550 code.
            EXPECT_EQ(std::string(e.what()).rfind("550", 0), 0u) << e.what();
        }
        EXPECT_EQ(ReadBytes(keep), "precious");
        EXPECT_EQ(QDir(local.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"keep.bin"});
        // A missing file makes GetFileSize return -1 rather than throw, while ChangeDir to a
        // missing folder throws.
        EXPECT_EQ(c.GetFileSize("missing.bin"), -1);
        EXPECT_THROW(c.ChangeDir("nowhere"), EmsServerError);
        // A local file that cannot be read is a failure even though the
        // server, seeing the data connection end, reports success.
        EXPECT_THROW(c.PutFile(local.path().toStdString() + "/absent", "x.bin"), EmsError);
        EXPECT_THROW(c.PutFile(local.path().toStdString(), "dir.bin"), EmsError); // a folder
        // A read error in the middle, and a stream that ends early: the
        // server answers 226 to both, the client reports failures.
        FlakyStream failing(200000, 65536, true), shrinking(200000, 70000, false);
        // `failing` claims 200000 bytes and throws after 65536. `shrinking` claims the same but
        // ends at 70000, 130000 bytes short.
        try {
            // The stream's own message must come through in the exception.
            c.PutStream(failing, "failing.bin");
            ADD_FAILURE();
        } catch (const EmsError& e) {
            EXPECT_NE(std::string(e.what()).find("disk on fire"), std::string::npos) << e.what();
        }
        try {
            c.PutStream(shrinking, "short.bin");
            ADD_FAILURE();
        } catch (const EmsError& e) {
            EXPECT_NE(std::string(e.what()).find("incomplete"), std::string::npos) << e.what();
        }
        // A name that would smuggle in a second command is refused.
        EXPECT_THROW(c.GetFileSize("a\r\nDELE keep.bin"), EmsError);
        c.Logout();
    }
    // A wrong password fails the login, and the server's 530 reply text becomes the exception
    // message.
    TmsFTPClient bad;
    Prepare(bad, server.port, true);
    bad.Password = "wrong";
    try {
        bad.Login();
        ADD_FAILURE();
    } catch (const EmsServerError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("530", 0), 0u) << e.what();
    }
}

TEST(FtpClient, AbortDuringASlowDownload)
{
    QTemporaryDir root, local;
    // 4 MiB, served with the rate argument 262144, so the download is still running when progress
    // passes 100000 bytes.
    const QByteArray data = RandomBytes(4 * 1024 * 1024, 5);
    WriteBytes(root.path() + "/big.bin", data);
    FtpServer server(root.path(), 256 * 1024);
    ASSERT_GT(server.port, 0);
    for (bool passive : {true, false}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        const QString dst = local.path() + "/big.bin";
        // "old" must survive the aborted download unchanged.
        WriteBytes(dst, "old");
        TmsFTPClient c;
        Prepare(c, server.port, passive);
        c.Login();
        bool aborted = false;
        int64_t most = 0;
        // Abort is called from inside the progress callback, once only thanks to `aborted`.
        c.OnDataTransferProgress = [&](TmsSocket*, int64_t n) {
            most = std::max(most, n);
            if (n > 100000 && !aborted) {
                aborted = true;
                c.Abort();
            }
        };
        EXPECT_THROW(c.GetFile("big.bin", dst.toStdString()), EmsCanceledError);
        EXPECT_TRUE(aborted);
        // The transfer stopped at the abort, not at the end of the file.
        EXPECT_LT(most, static_cast<int64_t>(data.size()));
        EXPECT_EQ(ReadBytes(dst), "old");
        // Both replies of the abort were read: the next command gets its own.
        c.OnDataTransferProgress = nullptr;
        // The correct size shows that the reply stream is back in step after the abort.
        EXPECT_EQ(c.GetFileSize("big.bin"), data.size());
        c.Logout();
    }
}

// ------------------------------------------------------- scripted servers

namespace {

// Accepts the passive data connection on 127.0.0.1 and sends `payload`.
struct DataListener {
    explicit DataListener(std::string payload)
    {
        lfd = linepeer::Listen("127.0.0.1", port);
        th = std::thread([this, payload] {
            int c = linepeer::AcceptWithin(lfd, 10000);
            if (c < 0)
                return;
            connected = true;
            linepeer::SendAll(c, payload);
            ::close(c);
        });
    }
    // The listening socket is shut down before the join and closed only after it, so the thread
    // never polls a closed descriptor.
    ~DataListener()
    {
        ::shutdown(lfd, SHUT_RDWR);
        if (th.joinable())
            th.join();
        ::close(lfd);
    }
    int lfd;
    uint16_t port = 0;
    // Atomic because the listener thread sets it while the test thread reads it.
    std::atomic<bool> connected{false};
    std::thread th;
};

} // namespace

TEST(FtpClient, PassiveDataGoesToTheControlPeerOnly)
{
    QTemporaryDir local;
    DataListener data("from the real server");
    // The port is split high byte then low byte: for example, 50000 becomes 195,80, since 195 ×
    // 256 + 80 = 50000.
    LinePeer peer("220 scripted", [&](LinePeer& p, const std::string& l) {
        if (l.rfind("USER", 0) == 0)
            p.Reply("331 pass please");
        else if (l.rfind("PASS", 0) == 0)
            p.Reply("230 ok");
        else if (l.rfind("TYPE", 0) == 0)
            p.Reply("200 ok");
        else if (l == "PASV") {
            // Names a foreign host; only the port may be used.
            p.Reply("227 Entering Passive Mode (127,0,0,9," + std::to_string(data.port / 256) + "," +
                    std::to_string(data.port % 256) + ")");
        } else if (l.rfind("RETR", 0) == 0) {
            p.Reply("150 here it comes");
            // Joining before sending 226 ensures all the data was sent and its connection closed
            // before the completion reply.
            data.th.join();
            p.Reply("226 done");
        } else if (l == "QUIT") {
            p.Reply("221 bye");
            return false;
        } else
            p.Reply("500 ?");
        return true;
    });
    TmsFTPClient c;
    Prepare(c, peer.Port(), true);
    c.SetTimeOut(5);
    c.Login();
    const QString dst = local.path() + "/f";
    c.GetFile("f", dst.toStdString());
    EXPECT_TRUE(data.connected);
    EXPECT_EQ(ReadBytes(dst), "from the real server");
    c.Logout();
}

TEST(FtpClient, PasvRepliesWithoutAnAddressAreRefused)
{
    // None of these replies holds a valid address: missing parentheses, five numbers, a letter, a
    // value over 255, reversed parentheses, a plus or minus sign, and a number of 19 digits whose
    // value is 1.
    for (const char* reply : {"227 Entering Passive Mode 127,0,0,1,4,1", "227 (127,0,0,1,4)", "227 (127,0,0,x,4,1)",
                              "227 (127,0,0,1,4,300)", "227 )127,0,0,1,4,1(", "227 (127,0,0,+1,4,1)",
                              "227 (127,0,0,-1,4,1)", "227 (127,0,0,1,4,0000000000000000001)"}) {
        SCOPED_TRACE(reply);
        LinePeer peer("220 scripted", [&](LinePeer& p, const std::string& l) {
            // USER gets 230 here, so login completes without PASS.
            if (l.rfind("USER", 0) == 0)
                p.Reply("230 in");
            else if (l.rfind("TYPE", 0) == 0)
                p.Reply("200 ok");
            else if (l == "PASV")
                p.Reply(reply);
            else
                p.Reply("500 ?");
            return true;
        });
        QTemporaryDir local;
        TmsFTPClient c;
        Prepare(c, peer.Port(), true);
        c.SetTimeOut(5);
        c.Login();
        try {
            c.GetFile("f", (local.path() + "/f").toStdString());
            ADD_FAILURE();
        } catch (const EmsServerError& e) {
            EXPECT_STREQ(e.what(), "Problems getting the parameters");
        }
        // A refused PASV reply leaves no local file behind.
        EXPECT_TRUE(QDir(local.path()).isEmpty());
    }
}

TEST(FtpClient, ActiveModeAcceptsOnlyTheControlPeer)
{
    QTemporaryDir local;
    uint16_t dataPort = 0;
    LinePeer peer("220 scripted", [&](LinePeer& p, const std::string& l) {
        if (l.rfind("USER", 0) == 0)
            p.Reply("331 pass");
        else if (l.rfind("PASS", 0) == 0)
            p.Reply("202 already in");
        else if (l.rfind("TYPE", 0) == 0)
            p.Reply("200 ok");
        else if (l.rfind("PORT ", 0) == 0) {
            int a, b, c2, d, p1, p2;
            EXPECT_EQ(std::sscanf(l.c_str(), "PORT %d,%d,%d,%d,%d,%d", &a, &b, &c2, &d, &p1, &p2), 6);
            EXPECT_EQ(std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c2) + "." + std::to_string(d),
                      "127.0.0.1");
            dataPort = uint16_t(p1 * 256 + p2);
            p.Reply("200 PORT ok");
        } else if (l.rfind("RETR", 0) == 0) {
            p.Reply("150 opening");
            // A stranger (another loopback address) gets in first.
            int evil = linepeer::ConnectFrom("127.0.0.2", dataPort);
            if (evil >= 0) {
                linepeer::SendAll(evil, "EVIL");
                ::usleep(200000);
                ::close(evil);
            }
            int good = linepeer::ConnectFrom("127.0.0.1", dataPort);
            linepeer::SendAll(good, "good data");
            ::close(good);
            p.Reply("226 done");
        } else if (l == "QUIT") {
            p.Reply("221 bye");
            return false;
        } else
            p.Reply("500 ?");
        return true;
    });
    TmsFTPClient c;
    Prepare(c, peer.Port(), false);
    c.SetTimeOut(5);
    c.Login();
    const QString dst = local.path() + "/f";
    c.GetFile("f", dst.toStdString());
    EXPECT_EQ(ReadBytes(dst), "good data");
    c.Logout();
}

// One deadline for the whole wait: a refused stranger does not start it
// anew. The stranger knocks again and again, for a minute if need be: a
// wait that started anew at each knock would outlast the knocking.
TEST(FtpClient, ActiveModeWaitIsBounded)
{
    for (bool stranger : {false, true}) {
        SCOPED_TRACE(stranger ? "a stranger knocks every 0.3 s" : "nobody connects");
        uint16_t dataPort = 0;
        // The test thread sets `gaveUp` once the client has timed out, which stops the knocking.
        // `knocking` shows whether the loop was still running at that moment.
        std::atomic<bool> gaveUp{false}, knocking{false};
        LinePeer peer("220 scripted", [&](LinePeer& p, const std::string& l) {
            if (l.rfind("USER", 0) == 0)
                p.Reply("230 in");
            else if (l.rfind("PORT ", 0) == 0) {
                int a, b, c2, d, p1, p2;
                if (std::sscanf(l.c_str(), "PORT %d,%d,%d,%d,%d,%d", &a, &b, &c2, &d, &p1, &p2) == 6)
                    dataPort = uint16_t(p1 * 256 + p2);
                p.Reply("200 ok");
            } else if (l.rfind("TYPE", 0) == 0)
                p.Reply("200 ok");
            else if (l.rfind("STOR", 0) == 0) {
                p.Reply("150 go"); // and the server never connects
                knocking = stranger;
                // At most 200 knocks 0.3 s apart, about a minute in all. The reader thread stays
                // inside this handler meanwhile, so no further command is answered.
                for (int i = 0; stranger && i < 200 && !gaveUp; ++i) {
                    ::usleep(300000);
                    int evil = linepeer::ConnectFrom("127.0.0.2", dataPort);
                    if (evil >= 0)
                        ::close(evil);
                }
                knocking = false;
            } else
                p.Reply("500 ?");
            return true;
        });
        QTemporaryDir local;
        WriteBytes(local.path() + "/up", "x");
        TmsFTPClient c;
        Prepare(c, peer.Port(), false);
        // A time-out of 2. The check against 1.9 below leaves room for clock slack.
        c.SetTimeOut(2);
        c.Login();
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_THROW(c.PutFile((local.path() + "/up").toStdString(), "up"), EmsTimedOutError);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(knocking.load(), stranger); // timed out while the stranger still knocked
        // Set only after the check, so the loop was still knocking when the client gave up.
        // Setting it lets the handler return, so the peer's destructor can join its thread.
        gaveUp = true;
        EXPECT_GE(took, 1.9);                 // not before the time-out
    }
}

TEST(FtpClient, LoginForms)
{
    // An empty `proxy` means a direct connection to the peer. Otherwise the client names the
    // target host and reaches the peer as its proxy, with `kind` choosing the login form.
    struct Case {
        const char* name;
        std::string proxy;
        TmsProxyType kind;
        const char* userReply;
        std::vector<std::string> expect; // lines the server sees, in order
        bool ok;
    } cases[] = {
        {"direct, 230 to USER means logged in", "", fpUserNoLogon, "230 welcome", {"USER u", "QUIT"}, true},
        {"direct, PASS answered 202", "", fpUserNoLogon, "331 pass", {"USER u", "PASS secret", "QUIT"}, true},
        {"proxy USER user@host",
         "proxy",
         fpUserNoLogon,
         "331 pass",
         {"USER u@ftp.example.com", "PASS secret", "QUIT"},
         true},
        {"proxy OPEN",
         "proxy",
         fpProxyOpen,
         "331 pass",
         {"OPEN ftp.example.com", "USER u", "PASS secret", "QUIT"},
         true},
        {"USER refused", "", fpUserNoLogon, "530 no", {"USER u"}, false},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // PASS always gets 202 in this script, so the cases differ only in the USER reply and the
        // proxy form.
        LinePeer peer("220 scripted", [&](LinePeer& p, const std::string& l) {
            if (l.rfind("OPEN", 0) == 0)
                p.Reply("220 connected to the real server");
            else if (l.rfind("USER", 0) == 0)
                p.Reply(tc.userReply);
            else if (l.rfind("PASS", 0) == 0)
                p.Reply("202 no password needed");
            else if (l == "QUIT") {
                p.Reply("221 bye");
                return false;
            } else
                p.Reply("500 ?");
            return true;
        });
        {
            // The client lives in its own scope, which ends before Join. Join waits for the reader
            // thread, so Lines() then holds the whole conversation.
            TmsFTPClient c;
            if (tc.proxy.empty()) {
                c.SetHost("127.0.0.1");
                c.SetPort(peer.Port());
            } else {
                c.SetHost("ftp.example.com");
                // The proxy is given as "host:port".
                c.SetProxy("127.0.0.1:" + std::to_string(peer.Port()));
                c.ProxyType = tc.kind;
            }
            c.UserName = "u";
            c.Password = "secret";
            c.SetTimeOut(5);
            if (tc.ok) {
                c.Login();
                c.Logout();
            } else {
                EXPECT_THROW(c.Login(), EmsServerError);
            }
        }
        peer.Join();
        EXPECT_EQ(peer.Lines(), tc.expect);
    }
}

TEST(FtpClient, SizeRepliesAndAbortWithoutTransfer)
{
    // Expected results: "213 1048576" gives 1048576, "550" gives -1, "213 lots" gives -1, "213 12
    // bytes" gives 12, the two-line "213-x" then "213 7" gives 7 from the final line, and "2"
    // gives -1.
    std::vector<std::string> sizes = {"213 1048576",  "550 no such file", "213 lots",
                                      "213 12 bytes", "213-x\r\n213 7",   "2"};
    // Advanced on each SIZE command, so the replies are used in order.
    size_t next = 0;
    LinePeer peer("220 scripted", [&](LinePeer& p, const std::string& l) {
        if (l.rfind("USER", 0) == 0)
            p.Reply("230 in");
        else if (l.rfind("SIZE", 0) == 0)
            p.Reply(sizes[next++]);
        else if (l.find("ABOR") != std::string::npos)
            p.Reply("225 No transfer to abort");
        else
            p.Reply("500 ?");
        return true;
    });
    TmsFTPClient c;
    Prepare(c, peer.Port(), true);
    c.SetTimeOut(5);
    c.Login();
    EXPECT_EQ(c.GetFileSize("a"), 1048576);
    EXPECT_EQ(c.GetFileSize("a"), -1);
    EXPECT_EQ(c.GetFileSize("a"), -1);
    EXPECT_EQ(c.GetFileSize("a"), 12);
    EXPECT_EQ(c.GetFileSize("a"), 7);
    EXPECT_EQ(c.GetFileSize("a"), -1); // no reply code at all
    // Abort with no transfer under way still gets an answer, and LastReply holds the 225 text.
    c.Abort();
    EXPECT_EQ(c.LastReply, "225 No transfer to abort");
}

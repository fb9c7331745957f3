/*
 * Tests the socket layer: the mapping of error numbers to Winsock codes and texts, three-digit
 * reply parsing, the host and proxy writers, and connect failures. Line reading, time-outs,
 * cancelling, the wait hook and stream transfers are tested by connecting a TmsClientSocket
 * through ConnectTo to a ScriptedPeer. That peer plays timed steps and then stays open for a while
 * or closes. Listener tests run clients on other threads and count events, threads and open
 * descriptors to show that nothing is left open.
 */
#include "net/socket.h"
#include "peer.h"

#include <QEventLoop>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <future>
#include <netdb.h>
#include <random>

using namespace pellom;
using namespace testpeer;
using Clock = std::chrono::steady_clock;

namespace {

// Sets host, port and time-out before Connect; the time-out is in seconds, as the one-second test
// below expects a wait of at least 0.9 s.
void ConnectTo(TmsClientSocket& s, uint16_t port, int timeOut = 5)
{
    s.SetHost("127.0.0.1");
    s.SetPort(port);
    s.SetTimeOut(timeOut);
    s.Connect();
}

// ReplyCode of the three-digit protocols.
class ThreeDigitClient : public TmsClientSocket {
public:
    // With this override GetResponse parses three-digit codes; plain TmsClientSocket is used
    // wherever no reply codes are read.
    int ReplyCode(const std::string& line) override { return ThreeDigitReplyCode(line); }
};

} // namespace

TEST(SocketErrors, TableAndMapping)
{
    // EPIPE maps to the same 10054 as ECONNRESET, so both share the reset text.
    struct Case {
        int err;
        int code;
        const char* text;
    } cases[] = {
        {ECONNREFUSED, 10061, "[10061] Connection refused"},     {EADDRINUSE, 10048, "[10048] Address already in use"},
        {ECONNRESET, 10054, "[10054] Connection reset by peer"}, {EPIPE, 10054, "[10054] Connection reset by peer"},
        {ETIMEDOUT, 10060, "[10060] Connection timed out"},      {EACCES, 10013, "[10013] Permission denied."},
        {EMFILE, 10024, "[10024] Too many open files"},          {EHOSTUNREACH, 10065, "[10065] No Route to Host"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WinsockCodeFromErrno(c.err), c.code) << c.text;
        EXPECT_EQ(WinsockErrorText(c.code), c.text);
    }
    // Code 10000 is shown with [0] rather than its own number.
    EXPECT_EQ(WinsockErrorText(10000), "[0] No Error");
    EXPECT_EQ(WinsockErrorText(11001), "[11001] Host not found");
    // A code not in the table falls back to "Winsock error no N".
    EXPECT_EQ(WinsockErrorText(12345), "Winsock error no 12345");
    // Errors without a documented code never borrow another code's text.
    for (int err : {ENODATA, ENOSR, EBADMSG, EPROTO, EOVERFLOW}) {
        // Whatever code these errors map to, its text must be the generic fallback rather than a
        // table entry.
        const int code = WinsockCodeFromErrno(err);
        EXPECT_EQ(WinsockErrorText(code), "Winsock error no " + std::to_string(code)) << err;
    }
    // Resolver errors have their own mapping: EAI_NONAME gives 11001, the table's "Host not
    // found".
    EXPECT_EQ(WinsockCodeFromResolver(EAI_NONAME), 11001);
    EXPECT_EQ(WinsockCodeFromResolver(EAI_AGAIN), 11002);
    EXPECT_EQ(EmsTimedOutError().what(), std::string("Operation timed out"));
    EXPECT_EQ(EmsCanceledError().what(), std::string("Operation has been canceled"));
}

TEST(SocketGetResponse, ThreeDigitReplyCodes)
{
    // Only three ASCII digits at the very start count: "550" alone gives 550 and "000 x" gives 0,
    // while "22", a leading space or sign, and "2a0" give -1.
    const std::pair<const char*, int> cases[] = {
        {"220 ready", 220},
        {"250-first", 250},
        {"550", 550},
        {"000 x", 0},
        {"22", -1},
        {"", -1},
        {"+20 x", -1},
        {"-20 x", -1},
        {" 220", -1},
        {"2a0", -1},
        {"20\xD9\xA3", -1}, // an Arabic-Indic digit is no digit
    };
    for (const auto& [line, code] : cases)
        EXPECT_EQ(ThreeDigitReplyCode(line), code) << line;
}

TEST(SocketClient, HostAndProxyWriters)
{
    TmsClientSocket c;
    c.SetHost("mail.example:2121");
    EXPECT_EQ(c.Host(), "mail.example");
    EXPECT_EQ(c.Port(), 2121);
    c.SetHost("other:x"); // no number: DefaultPort (0 here)
    EXPECT_EQ(c.Host(), "other");
    EXPECT_EQ(c.Port(), 0);

    TmsClientSocket smtp;
    // DefaultPort is what a host text without a port number gets.
    smtp.DefaultPort = 25;
    smtp.SetHost("a:2525");
    EXPECT_EQ(smtp.Port(), 2525);
    smtp.SetHost("b");
    EXPECT_EQ(smtp.Port(), 25);

    // The proxy text is split into name and port just as the host text is.
    smtp.SetProxy("proxy:8080");
    EXPECT_EQ(smtp.Proxy(), "proxy");
    EXPECT_EQ(smtp.ProxyPort(), 8080);
    smtp.SetHost("c:99"); // with a proxy the whole text is the host
    EXPECT_EQ(smtp.Host(), "c:99");
    // The port stays at the default 25 while a proxy is set.
    EXPECT_EQ(smtp.Port(), 25);
    // Clearing the proxy zeroes ProxyPort and splits the kept text "c:99" again.
    smtp.SetProxy("");
    EXPECT_EQ(smtp.ProxyPort(), 0);
    EXPECT_EQ(smtp.Host(), "c"); // Host assigned again through its writer
    EXPECT_EQ(smtp.Port(), 99);
}

TEST(SocketClient, ConnectFailures)
{
    TmsClientSocket c;
    EXPECT_THROW(c.Connect(), EmsError); // no host

    // The descriptor count must be the same after the refused connect, which shows the failed
    // socket was closed.
    const int before = OpenFdCount();
    c.SetHost("127.0.0.1");
    // No one listens on this port, so the connect is refused with 10061.
    c.SetPort(FreePort());
    try {
        c.Connect();
        FAIL() << "connected to a closed port";
    } catch (const EWinsockError& e) {
        EXPECT_EQ(e.Code(), 10061);
        EXPECT_STREQ(e.what(), "[10061] Connection refused");
    }
    EXPECT_EQ(c.Handle(), -1);
    EXPECT_EQ(OpenFdCount(), before);

    // A .invalid name never resolves; the code must be one of the resolver codes 11001 to 11004.
    c.SetHost("no-such-host.invalid");
    c.SetPort(21);
    try {
        c.Connect();
        FAIL() << "resolved a .invalid name";
    } catch (const EWinsockError& e) {
        EXPECT_GE(e.Code(), 11001);
        EXPECT_LE(e.Code(), 11004);
    }
}

// ReadLine over a scripted loopback peer.
TEST(SocketReadLine, ScriptedPeer)
{
    using namespace std::string_literals;
    // Worked cases: "a\rb\r\r\n" gives "a\rb\r" because only the CR right before LF is dropped,
    // and a NUL inside a line does not end it. A close with no LF returns the partial "abc", and a
    // close with nothing sent returns an empty line with PeerClosed set.
    struct Case {
        const char* name;
        std::vector<Step> script;
        std::vector<std::string> lines; // read in order
        bool peerClosedAfter;
    } cases[] = {
        {"fragments", {{"he", 30}, {"l", 30}, {"lo\r", 30}, {"\nnext\r\n"}}, {"hello", "next"}, false},
        {"two lines in one segment", {{"one\r\ntwo\n"}}, {"one", "two"}, false},
        {"close without LF", {{"abc"}}, {"abc"}, true},
        {"close at once", {}, {""}, true},
        {"only the CR before LF goes", {{"a\rb\r\r\n"}}, {"a\rb\r"}, false},
        {"bare CR kept", {{"a\rb\r\n"}}, {"a\rb"}, false},
        {"NUL does not hide LF", {{"a\0b\r\nz\n"s}}, {"a\0b"s, "z"}, false},
        {"empty lines", {{"\r\n\n"}}, {"", ""}, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The second argument is 0 for cases where the peer closes after its script, and 500
        // otherwise.
        ScriptedPeer peer(c.script, c.peerClosedAfter ? 0 : 500);
        TmsClientSocket s;
        ConnectTo(s, peer.Port(), 3);
        for (const auto& want : c.lines) {
            std::string got;
            s.ReadLine(got);
            EXPECT_EQ(got, want);
        }
        if (c.peerClosedAfter) {
            EXPECT_TRUE(s.PeerClosed());
        }
        s.Close();
    }
}

TEST(SocketReadLine, BoundedLine)
{
    // A buffer of 16: a line with its CR LF may take 15 bytes.
    {
        // 13 bytes plus CR LF make 15, the most a 16-byte buffer allows.
        ScriptedPeer peer({{std::string(13, 'x') + "\r\n"}}, 300);
        TmsClientSocket s;
        s.LineBufferSize = 16;
        ConnectTo(s, peer.Port());
        std::string got;
        s.ReadLine(got);
        EXPECT_EQ(got, std::string(13, 'x'));
    }
    {
        // 14 bytes plus CR LF make 16, one too many, so ReadLine throws and leaves the target
        // string untouched.
        ScriptedPeer peer({{std::string(14, 'x') + "\r\n"}}, 300);
        TmsClientSocket s;
        s.LineBufferSize = 16;
        ConnectTo(s, peer.Port());
        std::string got = "unchanged";
        EXPECT_THROW(s.ReadLine(got), EmsError);
        EXPECT_EQ(got, "unchanged");
    }
    // The full-size buffer: 40000 bytes without LF fail, nothing overruns.
    {
        // 40000 bytes with no LF exceed the default buffer and must throw rather than grow.
        ScriptedPeer peer({{std::string(40000, 'y')}}, 500);
        TmsClientSocket s;
        ConnectTo(s, peer.Port());
        std::string got;
        EXPECT_THROW(s.ReadLine(got), EmsError);
    }
}

TEST(SocketGetResponse, MultiLineAndEarlyClose)
{
    {
        // "220-" lines continue until "220 last"; LastReply keeps only that final line, and the
        // 250 that came in the same segment is left for the next call.
        ScriptedPeer peer({{"220-first\r\n220-second\r\n220 last\r\n250 next\r\n"}}, 300);
        ThreeDigitClient s;
        ConnectTo(s, peer.Port());
        EXPECT_EQ(s.GetResponse(), 220);
        EXPECT_EQ(s.LastReply, "220 last");
        EXPECT_EQ(s.GetResponse(), 250);
    }
    {
        // The peer closes partway through a continuation line, which is a server error rather than
        // a partial reply.
        ScriptedPeer peer({{"220-first\r\n220-sec"}});
        ThreeDigitClient s;
        ConnectTo(s, peer.Port());
        EXPECT_THROW(s.GetResponse(), EmsServerError);
    }
    {
        // The peer closes without sending anything.
        ScriptedPeer peer({});
        ThreeDigitClient s;
        ConnectTo(s, peer.Port());
        EXPECT_THROW(s.GetResponse(), EmsServerError);
    }
}

// A silent peer times out in either mode, not early; the flag does not
// linger. The peer's line comes only after the time-out was seen.
TEST(SocketTimeOut, SilentPeerBothModes)
{
    for (bool blocking : {false, true}) {
        SCOPED_TRACE(blocking ? "blocking" : "non-blocking");
        // kUntilReleased holds the first step until Release, and keeps the peer open until then
        // too.
        ScriptedPeer peer({{"", kUntilReleased}, {"late\r\n"}}, kUntilReleased);
        TmsClientSocket s;
        ConnectTo(s, peer.Port(), 1);
        s.SetBlocking(blocking);
        std::string got;
        auto t0 = Clock::now();
        EXPECT_THROW(s.ReadLine(got), EmsTimedOutError);
        // At least 0.9 s for a 1 s time-out: the time-out must not fire early.
        EXPECT_GE(Seconds(t0), 0.9);
        EXPECT_TRUE(s.TimedOut());
        // The next wait starts afresh and gets the late line.
        peer.Release();
        // A long time-out so the released line cannot race a second time-out; a successful read
        // clears TimedOut.
        s.SetTimeOut(60);
        s.ReadLine(got);
        EXPECT_EQ(got, "late");
        EXPECT_FALSE(s.TimedOut());
    }
}

TEST(SocketTimeOut, TricklingPeerIsNotTimedOut)
{
    std::vector<Step> script;
    // Four bytes 800 ms apart take 3.2 s in all, more than the 2 s time-out, yet no gap exceeds
    // it; the line must still arrive, so the time-out applies to each wait for data rather than to
    // the whole line.
    for (char c : std::string("abcd"))
        script.push_back({std::string(1, c), 800});
    script.push_back({"\r\n"});
    ScriptedPeer peer(script, 300);
    TmsClientSocket s;
    ConnectTo(s, peer.Port(), 2);
    std::string got;
    s.ReadLine(got);
    EXPECT_EQ(got, "abcd");
}

TEST(SocketCancel, FromAnotherThread)
{
    // The peer stays silent and open and the time-out is long: only the
    // cancel can end the wait (a time-out would throw another error).
    ScriptedPeer peer({}, kUntilReleased);
    TmsClientSocket s;
    ConnectTo(s, peer.Port(), 120);
    // The descriptor number is kept so its closing can be checked after Cancel.
    const int fd = s.Handle();
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        s.Cancel();
    });
    std::string got;
    // Cancel from the other thread ends the blocked read with EmsCanceledError rather than waiting
    // out the 120 s time-out.
    EXPECT_THROW(s.ReadLine(got), EmsCanceledError);
    canceller.join();
    EXPECT_EQ(s.Handle(), -1);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1); // closed
    // Cancelled while idle: the next operation fails at once, Connect resets.
    EXPECT_THROW(s.SendLine("x"), EmsCanceledError);
}

TEST(SocketWaitHook, RunsOnlyInNonBlockingWaits)
{
    int calls = 0;
    ScriptedPeer* sender = nullptr;
    // A non-blocking wait's line comes once the hook has run three times.
    auto old = SetThreadWaitHook([&] {
        if (++calls == 3 && sender)
            sender->Release();
    });
    for (bool blocking : {false, true}) {
        // In blocking mode the first step only waits 300 ms, so the line comes without the hook;
        // calls must stay 0 there.
        ScriptedPeer peer({{"", blocking ? 300 : kUntilReleased}, {"x\n"}}, 300);
        TmsClientSocket s;
        ConnectTo(s, peer.Port(), 60);
        s.SetBlocking(blocking);
        calls = 0;
        // sender is set only for the non-blocking round and cleared after the read, so the hook
        // never reaches a peer that has gone.
        sender = blocking ? nullptr : &peer;
        std::string got;
        s.ReadLine(got);
        sender = nullptr;
        if (blocking)
            EXPECT_EQ(calls, 0);
        else
            EXPECT_GE(calls, 3);
    }
    SetThreadWaitHook(old);
}

// Byte-equal streams through a simple listener's data socket.
TEST(SocketStreams, SizesAreByteEqual)
{
    std::mt19937 rng(7);
    // Sizes 0, 32768, one byte past that, and 25 MiB: empty, a power of two and its neighbour, and
    // a long transfer.
    for (int64_t size : {int64_t(0), int64_t(32768), int64_t(32769), int64_t(25) * 1024 * 1024}) {
        SCOPED_TRACE(size);
        std::string data(size_t(size), '\0');
        for (auto& ch : data)
            ch = char(rng());

        TmsSimpleListenerSocket lis;
        lis.Address = "127.0.0.1";
        lis.SetTimeOut(5);
        lis.ServerSocketTimeOut = 10;
        lis.Listen();
        const uint16_t port = lis.LocalPort();

        // -2 means the progress callback never ran; the empty stream must leave it so.
        int lastPerc = -2;
        int64_t lastBytes = -1, sentCount = 0;
        // The client sends on its own thread while this thread accepts and receives.
        auto sender = std::async(std::launch::async, [&] {
            TmsClientSocket c;
            ConnectTo(c, port, 10);
            c.OnTransferProgress = [&](TmsSocket*, int perc, int64_t bytes, int) {
                lastPerc = perc;
                lastBytes = bytes;
            };
            TmsMemoryStream src(data);
            sentCount = c.SendStream(src, 0);
            c.Close();
        });
        lis.WaitForConnection();
        TmsMemoryStream dst;
        // With a count of 0 the receive must return all size bytes the sender wrote before
        // closing.
        int64_t got = lis.DataSocket().ReceiveStream(dst, 0, 0);
        // get() waits for the sender and rethrows any exception it raised.
        sender.get();
        EXPECT_EQ(got, size);
        EXPECT_EQ(sentCount, size);
        EXPECT_TRUE(dst.Data() == data);
        if (size == 0) {
            EXPECT_EQ(lastPerc, -2); // nothing sent, no progress
        } else {
            EXPECT_EQ(lastPerc, 100);
            EXPECT_EQ(lastBytes, size);
        }
    }
}

TEST(SocketStreams, CountedReceiveLeavesTheRest)
{
    ScriptedPeer peer({{"0123456789tail\n"}}, 300);
    TmsClientSocket s;
    ConnectTo(s, peer.Port());
    TmsMemoryStream dst;
    std::vector<int> percs;
    s.OnTransferProgress = [&](TmsSocket*, int perc, int64_t, int) { percs.push_back(perc); };
    // A count of 10 takes exactly "0123456789" and leaves "tail\n" for ReadLine; progress still
    // ends at 100 for the counted part.
    EXPECT_EQ(s.ReceiveStream(dst, 10, 0), 10);
    EXPECT_EQ(dst.Data(), "0123456789");
    ASSERT_FALSE(percs.empty());
    EXPECT_EQ(percs.back(), 100);
    std::string rest;
    s.ReadLine(rest);
    EXPECT_EQ(rest, "tail");
}

TEST(SocketListener, AddressInUse)
{
    TmsSimpleListenerSocket a, b;
    a.Address = b.Address = "127.0.0.1";
    a.Listen();
    // A second listener on the first one's port must fail with 10048.
    b.Port = a.LocalPort();
    try {
        b.Listen();
        FAIL() << "second listen succeeded";
    } catch (const EWinsockError& e) {
        EXPECT_STREQ(e.what(), "[10048] Address already in use");
    }
    bool stopped = false;
    // OnStop must fire when listening stops.
    a.OnStop = [&](TmsListenerSocketBase*) { stopped = true; };
    a.StopListening();
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(a.Listening());
}

TEST(SocketListener, SimpleListenerFilterAndTimeOut)
{
    TmsSimpleListenerSocket lis;
    lis.Address = "127.0.0.1";
    lis.SetTimeOut(1);
    lis.Listen();
    std::string seenPeer;
    // The filter sees the peer's address and refuses it, so the data socket stays closed with
    // handle -1.
    lis.OnConnectionFilter = [&](TmsSimpleListenerSocket*, const std::string& peer, bool& allow) {
        seenPeer = peer;
        allow = false;
    };
    TmsClientSocket c;
    ConnectTo(c, lis.LocalPort());
    lis.WaitForConnection(); // refused by the filter
    EXPECT_EQ(seenPeer, "127.0.0.1");
    EXPECT_EQ(lis.DataSocket().Handle(), -1);
    auto t0 = Clock::now();
    EXPECT_THROW(lis.WaitForConnection(), EmsTimedOutError); // nobody else comes
    EXPECT_GE(Seconds(t0), 0.9);                             // not before the time-out
}

namespace {
// Reads one line, answers "echo <line> from <peer address>" and closes; the listener makes one per
// accepted connection.
class EchoThread : public TmsServerThread {
public:
    void Execute() override
    {
        std::string line;
        Socket->ReadLine(line);
        Socket->SendLine("echo " + line + " from " + PeerAddress);
        Socket->Close();
    }
};
} // namespace

// Connection threads: served, reaped, capped; the destructor cancels waits.
TEST(SocketListener, ThreadPerConnection)
{
    // The descriptor count from before the block must come back once the listener and its threads
    // are gone.
    const int fdBase = OpenFdCount();
    {
        TmsListenerSocket lis;
        lis.Address = "127.0.0.1";
        lis.SetTimeOut(3);
        lis.ServerSocketTimeOut = 30;
        // A cap of 2 makes the third silent client below one too many.
        lis.MaxConnections = 2;
        lis.ServerThreadClass = [] { return std::make_unique<EchoThread>(); };
        int started = 0, ended = 0;
        lis.OnServerThreadStart = [&](TmsCustomListenerSocket*, TmsServerThread*) { ++started; };
        lis.OnServerThreadTerminate = [&](TmsCustomListenerSocket*, TmsServerThread*) { ++ended; };
        lis.Listen();
        const uint16_t port = lis.LocalPort();

        auto client = std::async(std::launch::async, [port] {
            TmsClientSocket c;
            ConnectTo(c, port);
            c.SendLine("hi");
            std::string r;
            c.ReadLine(r);
            return r;
        });
        lis.WaitForConnection();
        EXPECT_EQ(client.get(), "echo hi from 127.0.0.1");
        // The thread's end is waited for (a minute is the hang deadline).
        for (int i = 0; i < 6000 && lis.Connections().Count() > 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // ReapFinished removes ended threads from Connections; it is polled every 10 ms, at
            // most 6000 times.
            lis.ReapFinished();
        }
        EXPECT_EQ(started, 1);
        EXPECT_EQ(ended, 1);

        // Two silent clients fill the cap; a third is closed at once.
        TmsClientSocket s1, s2, s3;
        ConnectTo(s1, port);
        lis.WaitForConnection();
        ConnectTo(s2, port);
        lis.WaitForConnection();
        ConnectTo(s3, port);
        // The third accept is over the cap, so that socket is closed at once: s3 reads an empty
        // line and sees PeerClosed.
        lis.WaitForConnection();
        EXPECT_EQ(lis.Connections().Count(), 2);
        std::string r = "x";
        s3.ReadLine(r);
        EXPECT_EQ(r, "");
        EXPECT_TRUE(s3.PeerClosed());
    } // destructor cancels the two waiting threads and joins them
    EXPECT_EQ(OpenFdCount(), fdBase);
}

// Accepts driven by the Qt loop; finished threads reaped by a queued call.
TEST(SocketListener, ThreadPerConnectionOnTheEventLoop)
{
    App();
    TmsListenerSocket lis;
    lis.Address = "127.0.0.1";
    lis.ServerThreadClass = [] { return std::make_unique<EchoThread>(); };
    int ended = 0;
    lis.OnServerThreadTerminate = [&](TmsCustomListenerSocket*, TmsServerThread*) { ++ended; };
    lis.Listen();
    const uint16_t port = lis.LocalPort();
    std::vector<std::future<std::string>> clients;
    for (int i = 0; i < 5; ++i)
        clients.push_back(std::async(std::launch::async, [port, i] {
            TmsClientSocket c;
            ConnectTo(c, port);
            c.SendLine(std::to_string(i));
            std::string r;
            c.ReadLine(r);
            return r;
        }));
    auto t0 = Clock::now();
    // Events are processed in 20 ms slices for at most 60 s; nothing here calls WaitForConnection
    // or ReapFinished, so accepts and reaping must happen inside processEvents.
    while (ended < 5 && Seconds(t0) < 60) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(ended, 5);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(clients[size_t(i)].get(), "echo " + std::to_string(i) + " from 127.0.0.1");
    // All five finished threads must have been reaped from Connections.
    EXPECT_EQ(lis.Connections().Count(), 0);
}

/*
 * Tests the SMTP client against two kinds of server. One is a Python SMTP server started through
 * PythonPeer, which saves each message it receives; a second script then checks those messages
 * against expected JSON cases. The other is an in-process scripted server. SmtpPeer hands a
 * SmtpScript's greeting and its OnLine handler to a LinePeer. OnLine picks each reply by command
 * prefix and collects the DATA text, which the tests inspect, along with the recorded lines, once
 * the peer has been joined.
 */
#include "line_peer.h"
#include "net/smtpclient.h"
#include "python_peer.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>

using namespace pellom;
using pellom::linepeer::LinePeer;

namespace {

// Returns the file's whole content, or an empty string when it cannot be opened, so a missing file
// fails the comparison that uses it.
std::string ReadFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll().toStdString();
}

// A scripted SMTP server: fixed answers per command, the message text
// collected after DATA.
struct SmtpScript {
    std::string greeting = "220 scripted ESMTP";
    // Lines with a dash after the code continue the reply and the line with a space ends it, so a
    // client must read all three lines before sending MAIL.
    std::string ehlo = "250-scripted\r\n250-SIZE 1000000\r\n250 8BITMIME";
    std::string helo = "250 scripted";
    std::string mail = "250 ok";
    // Called with the text after "RCPT TO:", so one script can refuse some recipients and accept
    // others.
    std::function<std::string(const std::string&)> rcpt = [](const std::string&) { return std::string("250 ok"); };
    // Only a reply starting with 354 switches OnLine into data mode.
    std::string data = "354 go ahead";
    std::string afterData = "250 queued";
    // OnLine returns false only when this reply starts with 221; any other QUIT reply returns true
    // like every other line.
    std::string quit = "221 bye";
};

class SmtpPeer {
public:
    // peer_ is declared after script_ and inData_, and members are initialised in declaration
    // order, so both exist before LinePeer is built with the greeting and a callback into OnLine.
    explicit SmtpPeer(SmtpScript s)
        : script_(std::move(s)),
          peer_(script_.greeting, [this](LinePeer& p, const std::string& line) { return OnLine(p, line); })
    { }
    uint16_t Port() const { return peer_.Port(); }
    LinePeer& Peer() { return peer_; }
    std::string data; // the lines between DATA and ".", each with CR LF

private:
    bool OnLine(LinePeer& p, const std::string& line)
    {
        // In data mode every line except a lone "." is stored as received, so dot-stuffed lines
        // keep their extra dot here; "." ends the data and sends the afterData reply.
        if (inData_) {
            if (line == ".") {
                inData_ = false;
                p.Reply(script_.afterData);
            } else {
                data += line + "\r\n";
            }
            return true;
        }
        // rfind from position 0 can only match at the start, e.g. "EHLO host" matches "EHLO" but "
        // EHLO" does not.
        auto is = [&](const char* cmd) { return line.rfind(cmd, 0) == 0; };
        if (is("EHLO"))
            p.Reply(script_.ehlo);
        else if (is("HELO"))
            p.Reply(script_.helo);
        else if (is("MAIL FROM:"))
            p.Reply(script_.mail);
        else if (is("RCPT TO:"))
            p.Reply(script_.rcpt(line.substr(8)));
        else if (is("DATA")) {
            p.Reply(script_.data);
            // After a refusal such as "451 try later" the peer stays in command mode and parses
            // the next line as a command.
            inData_ = script_.data.rfind("354", 0) == 0;
        } else if (is("QUIT")) {
            p.Reply(script_.quit);
            return script_.quit.rfind("221", 0) != 0;
        } else
            p.Reply("500 unknown command");
        return true;
    }
    SmtpScript script_;
    // True between an accepted DATA and the closing "."; only OnLine reads or changes it.
    bool inData_ = false;
    LinePeer peer_;
};

// Two recipients and a body whose lines are or begin with dots, so the client's dot-stuffing shows
// on the wire.
TmsMessage SimpleMessage()
{
    TmsMessage m;
    m.Sender = {"Pellom", "ftp@example.com"};
    m.Recipients.Add("a@example.com", "a@example.com");
    m.Recipients.Add("b@example.com", "b@example.com");
    m.Subject = "event";
    // Lines ".", ".x" and "..y" must each gain one leading dot when sent; "line one" and "end" go
    // unchanged.
    m.Body.push_back("line one\n.\n.x\n..y\nend");
    return m;
}

} // namespace

// The first send carries CC, BCC and two attachments; the second reuses the same client for a new
// session with a plain message.
TEST(SmtpClient, SendsThroughARealSmtpServer)
{
    QTemporaryDir dir;
    pypeer::PythonPeer py({pypeer::SourceDir() + "/tests/net/smtp_peer.py", dir.path().toStdString()});
    std::string port = py.ReadLine();
    // The script's first output line is "PORT n"; substr(5) below takes n.
    ASSERT_EQ(port.rfind("PORT ", 0), 0u) << port;

    // Seed 3 makes the 200000 random bytes repeatable across runs while covering every byte value
    // for the base64 round trip.
    QRandomGenerator rng(3);
    QByteArray blob(200000, Qt::Uninitialized);
    for (auto& c : blob)
        c = char(rng.bounded(256));
    const QString blobPath = dir.path() + "/upload.bin";
    {
        QFile f(blobPath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(blob);
    }

    TmsMessage m = SimpleMessage();
    m.CC.Add("c@example.com", "c@example.com");
    m.BCC.Add("d@example.com", "d@example.com");
    m.Attachments.AddFile(blobPath.toStdString());
    m.Attachments.AddData("notes.txt", ".\r\n.leading dot\r\n");

    TmsSMTPClient c;
    c.MailMessage = &m;
    c.SetHost("127.0.0.1");
    // Before SetPort the client reports the SMTP default 25.
    EXPECT_EQ(c.Port(), 25);
    c.SetPort(std::stoi(port.substr(5)));
    c.SetTimeOut(20);
    int preparing = 0, sending = 0, sent = 0;
    c.OnPreparing = [&](TmsSMTPClient*) { ++preparing; };
    c.OnSending = [&](TmsSMTPClient*) { ++sending; };
    c.OnSent = [&](TmsSMTPClient*) { ++sent; };
    EXPECT_EQ(c.Send(), 0);
    // Each of the three events fires once for one send, so the sum is 3.
    EXPECT_EQ(preparing + sending + sent, 3);
    EXPECT_EQ(c.Handle(), -1); // closed after QUIT

    // A second message over a new session with the same client.
    TmsMessage m2 = SimpleMessage();
    c.MailMessage = &m2;
    EXPECT_EQ(c.Send(), 0);

    EXPECT_EQ(ReadFile(dir.path() + "/msg1.env"),
              "FROM ftp@example.com\nTO a@example.com\nTO b@example.com\nTO c@example.com\nTO d@example.com\n");
    // The server saw the message as written, dots and all.
    QJsonObject cases;
    // Expected fields per saved message, keyed msg1 and msg2 and written to cases.json for
    // mime_check.py; attachment bytes are given as base64, and the notes.txt data starts with a
    // dot line.
    cases["msg1"] = QJsonObject{
        {"subject", "event"},
        {"to", QJsonArray{"a@example.com", "b@example.com"}},
        {"body", "line one\n.\n.x\n..y\nend"},
        {"attachments",
         QJsonArray{QJsonObject{{"filename", "upload.bin"},
                                {"type", "application/octet-stream"},
                                {"data", QString::fromLatin1(blob.toBase64())}},
                    QJsonObject{{"filename", "notes.txt"},
                                {"type", "text/plain"},
                                {"data", QString::fromLatin1(QByteArray(".\r\n.leading dot\r\n").toBase64())}}}}};
    cases["msg2"] = QJsonObject{{"body", "line one\n.\n.x\n..y\nend"}};
    QFile cf(dir.path() + "/cases.json");
    ASSERT_TRUE(cf.open(QIODevice::WriteOnly));
    cf.write(QJsonDocument(cases).toJson());
    cf.close();
    pypeer::PythonPeer check({pypeer::SourceDir() + "/tests/net/mime_check.py", dir.path().toStdString()});
    std::string out;
    // A pass needs both a zero exit and no "FAIL" anywhere in the output.
    EXPECT_EQ(check.Wait(out), 0) << out;
    EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
}

TEST(SmtpClient, DotStuffingOnTheWire)
{
    // Default script: every command is accepted.
    SmtpPeer peer({});
    TmsMessage m = SimpleMessage();
    TmsSMTPClient c;
    c.MailMessage = &m;
    c.SetHost("127.0.0.1");
    c.SetPort(peer.Port());
    c.SetTimeOut(10);
    EXPECT_EQ(c.Send(), 0);
    peer.Peer().Join();
    // Worked trace: body lines "line one", ".", ".x", "..y", "end" arrive as "line one", "..",
    // "..x", "...y", "end", each with CR LF; the leading CR LF anchors the match at a line start.
    EXPECT_NE(peer.data.find("\r\nline one\r\n..\r\n..x\r\n...y\r\nend\r\n"), std::string::npos) << peer.data;
    // The multi-line EHLO reply was read whole: MAIL came next and got its own answer.
    auto lines = peer.Peer().Lines();
    // The EHLO line comes first; if any continuation line of its reply had been left unread, the
    // next line would not be MAIL with its own answer.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("EHLO ", 0), 0u);
    EXPECT_EQ(lines[1], "MAIL FROM:<ftp@example.com>");
}

TEST(SmtpClient, RefusalsAndFailures)
{
    struct Case {
        const char* name;
        SmtpScript script;
        bool proceed;      // what OnAddressRejected answers
        const char* error; // expected exception text prefix; nullptr = success
        bool quitSent;
        // Whether the server saw the lone "." that ends the data.
        bool dataSent;
    };
    auto refuseB = [](const std::string& a) {
        return a.find("b@") != std::string::npos ? std::string("550 no such user b") : std::string("250 ok");
    };
    auto refuseAll = [](const std::string&) { return std::string("553 mailbox name not allowed"); };
    SmtpScript ehloRefused;
    ehloRefused.ehlo = "500 what is EHLO";
    // Starts as a copy of ehloRefused, so both EHLO and HELO fail.
    SmtpScript heloRefusedToo = ehloRefused;
    heloRefusedToo.helo = "501 go away";
    SmtpScript rcptB;
    rcptB.rcpt = refuseB;
    SmtpScript rcptAll;
    rcptAll.rcpt = refuseAll;
    SmtpScript full;
    full.afterData = "552 Requested mail action aborted: exceeded storage allocation";
    SmtpScript busy;
    busy.greeting = "421 service not available";
    SmtpScript mailRefused;
    mailRefused.mail = "550 sender refused";
    SmtpScript dataRefused;
    dataRefused.data = "451 try later";
    SmtpScript quitRefused;
    quitRefused.quit = "500 no";

    // For example, rcptB without proceed sends QUIT but never the data, while with proceed the
    // data still goes out; "HELO refused too" and "421 greeting" send no QUIT at all.
    Case cases[] = {
        {"EHLO refused, HELO accepted", ehloRefused, false, nullptr, true, true},
        {"HELO refused too", heloRefusedToo, false, "501 go away", false, false},
        {"RCPT refused, no proceed", rcptB, false, "550 no such user b", true, false},
        {"RCPT refused, proceed", rcptB, true, nullptr, true, true},
        {"every RCPT refused", rcptAll, true, "553 mailbox name not allowed", true, false},
        {"552 after the data", full, false, "552 Requested mail action aborted", true, true},
        {"421 greeting", busy, false, "421 service not available", false, false},
        {"MAIL FROM refused", mailRefused, false, "550 sender refused", true, false},
        {"DATA refused", dataRefused, false, "451 try later", true, false},
        {"QUIT refused", quitRefused, false, "500 no", true, true},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        SmtpPeer peer(tc.script);
        TmsMessage m = SimpleMessage();
        std::vector<std::string> rejected;
        {
            TmsSMTPClient c;
            c.MailMessage = &m;
            c.SetHost("127.0.0.1");
            c.SetPort(peer.Port());
            c.SetTimeOut(5);
            c.OnAddressRejected = [&](TmsSMTPClient*, const std::string& a, const std::string& reply, bool& proceed) {
                // Checks that proceed arrives false on every call before the case's answer is
                // written into it.
                EXPECT_FALSE(proceed);
                rejected.push_back(a + "|" + reply);
                proceed = tc.proceed;
            };
            if (tc.error) {
                try {
                    c.Send();
                    ADD_FAILURE() << "no exception";
                } catch (const EmsServerError& e) {
                    // Prefix match: the error text must begin with the expected text, e.g. the
                    // full 552 reply matches "552 Requested mail action aborted".
                    EXPECT_EQ(std::string(e.what()).rfind(tc.error, 0), 0u) << e.what();
                }
            } else {
                EXPECT_EQ(c.Send(), 0);
            }
        }
        peer.Peer().Join();
        EXPECT_EQ(peer.Peer().Saw("QUIT"), tc.quitSent);
        EXPECT_EQ(peer.Peer().Saw("."), tc.dataSent);
        // Only for the EHLO-refused success case: the second line must be the HELO fallback with
        // the local host name, and that name must not be empty.
        if (tc.script.ehlo.rfind("500", 0) == 0 && !tc.error) {
            auto lines = peer.Peer().Lines();
            ASSERT_GE(lines.size(), 2u);
            EXPECT_EQ(lines[1], "HELO " + Winsock().LocalHostName());
            EXPECT_GT(lines[1].size(), 5u);
        }
        // rcpt("b@x") picks out the scripts that refuse b; when the case proceeds, the rejection
        // callback must have run.
        if (tc.script.rcpt("b@x") != "250 ok" && tc.proceed) {
            EXPECT_FALSE(rejected.empty());
        }
    }
}

TEST(SmtpClient, RefusesToStartWithoutHostOrRecipients)
{
    TmsMessage m = SimpleMessage();
    TmsSMTPClient c;
    c.MailMessage = &m;
    try {
        c.Send();
        ADD_FAILURE();
    } catch (const EmsError& e) {
        // Send checks the host before anything else, with this exact message.
        EXPECT_STREQ(e.what(), "Host property must be assigned");
    }
    TmsMessage none;
    none.Sender = {"x", "x@y"};
    c.MailMessage = &none;
    c.SetHost("127.0.0.1");
    // A message with a sender but no recipients also throws.
    EXPECT_THROW(c.Send(), EmsError);
    // A ":port" suffix sets the port, and a bare host returns it to 25.
    c.SetHost("mail.example.com:2525");
    EXPECT_EQ(c.Port(), 2525);
    c.SetHost("mail.example.com");
    EXPECT_EQ(c.Port(), 25);
}

TEST(SmtpClient, EnvelopeAddressesCarryNoLineBreaks)
{
    SmtpPeer peer({});
    TmsMessage m = SimpleMessage();
    // The sender address holds CR LF followed by a second command; no line the server receives may
    // begin with that RCPT.
    m.Sender.Address = "ftp@example.com>\r\nRCPT TO:<evil@example.com";
    {
        TmsSMTPClient c;
        c.MailMessage = &m;
        c.SetHost("127.0.0.1");
        c.SetPort(peer.Port());
        c.SetTimeOut(5);
        // Send still succeeds; only the lines the server saw are checked.
        EXPECT_EQ(c.Send(), 0);
    }
    peer.Peer().Join();
    for (const auto& l : peer.Peer().Lines())
        EXPECT_NE(l.rfind("RCPT TO:<evil", 0), 0u) << l;
}

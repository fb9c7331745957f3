// Event actions against real mail and FTP servers (Python's aiosmtpd and
// pyftpdlib, run by the system Python).
#include "tests/support/qt_app.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/tempdir.h"
#include "tests/net/python_peer.h"
#include "platform/atomicfile.h"
#include "server/host/eventactions.h"

using namespace pellom;
namespace fs = std::filesystem;

namespace {

// Runs the Python SMTP peer over a temporary folder. Message k is stored as msgk.env for the
// envelope and msgk.eml for the message itself.
struct MailPeer {
    TempDir box;
    pypeer::PythonPeer py{{pypeer::SourceDir() + "/tests/net/smtp_peer.py", box.path}};
    int port = 0;
    MailPeer()
    {
        // The peer's first output line announces its port. If that line is not a PORT line, port
        // stays 0 and each test's ASSERT_GT stops it.
        const std::string line = py.ReadLine();
        if (line.rfind("PORT ", 0) == 0)
            port = std::stoi(line.substr(5));
    }
    std::string Envelope(int k) const
    {
        return ReadWholeFile(box.File("msg" + std::to_string(k) + ".env")).value_or("");
    }
    std::string Message(int k) const
    {
        return ReadWholeFile(box.File("msg" + std::to_string(k) + ".eml")).value_or("");
    }
    // Tests poll this with WaitUntil instead of assuming a message is stored when the send
    // returns.
    bool Has(int k) const { return fs::exists(box.File("msg" + std::to_string(k) + ".env")); }
};

struct FtpPeer {
    TempDir root;
    // The FTP peer serves root and accepts the user u with password secret.
    pypeer::PythonPeer py{{pypeer::SourceDir() + "/tests/net/ftp_peer.py", root.path, "u", "secret"}};
    int port = 0;
    FtpPeer()
    {
        const std::string line = py.ReadLine();
        if (line.rfind("PORT ", 0) == 0)
            port = std::stoi(line.substr(5));
    }
};

// Splits text into lines and drops a trailing CR from each, so CRLF and LF text compare equal.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r')
            l.pop_back();
        out.push_back(l);
    }
    return out;
}

TEventJob Job(int kind, const std::string& text, const TEventItem& rule, int smtpPort)
{
    TEventJob j;
    j.Kind = kind;
    j.Text = text;
    j.HasConnection = true;
    j.Session.UserName = "bob";
    j.Session.Peer = "127.0.0.1";
    j.Options.SmtpServer = "127.0.0.1";
    j.Options.SmtpPort = smtpPort;
    j.Options.SupervisorEmail = "admin@example.org";
    j.Options.SupervisorName = "Server Admin";
    j.Rules = {rule};
    j.Services = DefaultEventServices();
    return j;
}

using pellom::testsupport::WaitUntil;

} // namespace

TEST(EventPeers, MailToTwoRecipientsWithTheFileAttached)
{
    MailPeer mail;
    ASSERT_GT(mail.port, 0);
    TempDir in;
    // The file name embeds CR LF and a header line, to check that a macro value cannot start a new
    // mail header.
    const std::string file = in.File("report\r\nBcc: evil@example.net.txt");
    std::ofstream(file) << "attached content";

    TEventItem r;
    r.Name = "Tell ops";
    r.Kind = 1;
    r.Action = eaMailFile;
    r.Target = file;
    // Two addresses in one field, and the envelope must list each as its own TO line.
    r.Recipients = "one@example.org\xFAtwo@example.org";
    r.Subject = "Upload of %%Filename%% by %%User%%";
    r.Message = "File: %%File%%\xFASent at %%Time%%";
    TEventResult res = RunEventJob(Job(1, file, r, mail.port));
    EXPECT_FALSE(res.Failed) << (res.Problems.empty() ? "" : res.Problems[0]);
    ASSERT_TRUE(WaitUntil([&] { return mail.Has(1); }));

    const std::vector<std::string> env = Lines(mail.Envelope(1));
    EXPECT_EQ(env, (std::vector<std::string>{"FROM admin@example.org", "TO one@example.org", "TO two@example.org"}));
    const std::string eml = mail.Message(1);
    bool subject = false;
    for (const std::string& l : Lines(eml)) {
        if (l.empty())
            break; // the headers end here
        // A header line starting with Bcc: would mean the name's CR LF had split the Subject.
        EXPECT_NE(l.rfind("Bcc:", 0), 0u) << "a macro value became a header: " << l;
        if (l.rfind("Subject: ", 0) == 0) {
            subject = true;
            // The Subject keeps the whole name on one line, and %%User%% expands to the user with
            // the peer address in parentheses.
            EXPECT_NE(l.find("Bcc: evil@example.net.txt by bob (127.0.0.1)"), std::string::npos) << l;
        }
    }
    EXPECT_TRUE(subject) << eml;
    // In the attachment's filename the CR LF is replaced by two underscores.
    EXPECT_NE(eml.find("filename=\"report__Bcc: evil@example.net.txt\""), std::string::npos);
    EXPECT_NE(eml.find("\r\nattached content\r\n"), std::string::npos);
}

// The event's file is attached through the descriptor that was judged and
// only up to the size judged: what it grew by afterwards is not sent.
TEST(EventPeers, AnAttachedFileIsSentOnlyUpToItsJudgedSize)
{
    MailPeer mail;
    ASSERT_GT(mail.port, 0);
    TempDir in;
    const std::string file = in.File("grown.txt");
    // The first 11 bytes are the judged part. The 100000 g bytes follow them and must not be sent.
    std::ofstream(file) << "judged part" << std::string(100000, 'g');
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    TEventMail m;
    m.Host = "127.0.0.1";
    m.Port = mail.port;
    m.FromAddress = "admin@example.org";
    m.To = {"one@example.org"};
    m.Subject = "grown";
    m.Body = {"see the file"};
    // Size 11 is the length of "judged part", so only those bytes may be read from fd.
    m.AttachedFiles.push_back({"grown.txt", fd, 11});
    EXPECT_NO_THROW(DefaultEventServices()->SendMail(m));
    ::close(fd);
    ASSERT_TRUE(WaitUntil([&] { return mail.Has(1); }));
    const std::string eml = mail.Message(1);
    EXPECT_NE(eml.find("filename=\"grown.txt\""), std::string::npos) << eml;
    EXPECT_NE(eml.find("\r\njudged part\r\n"), std::string::npos) << eml;
    EXPECT_EQ(eml.find("ggg"), std::string::npos);
}

TEST(EventPeers, UploadKeepsTheSourceWhenStorFails)
{
    MailPeer mail;
    FtpPeer ftp;
    ASSERT_GT(mail.port, 0);
    ASSERT_GT(ftp.port, 0);
    TempDir local;
    const std::string file = local.File("up.bin");
    std::ofstream(file) << std::string(100000, 'u');
    // A folder with the upload's name makes STOR fail.
    fs::create_directory(ftp.root.File("up.bin")); // the name is taken by a folder: STOR fails
    fs::create_directory(ftp.root.File("in"));

    TEventItem r;
    r.Name = "Mirror";
    r.Kind = 4;
    r.Action = eaFtpTransfer;
    r.Target = local.path;
    r.FtpHost = "127.0.0.1";
    r.FtpPort = std::to_string(ftp.port);
    r.FtpUser = "u";
    r.FtpPassword = "secret";
    r.Passive = true;
    // DeleteAfter is set, so keeping the source after the failed STOR is what the test checks.
    r.DeleteAfter = true;

    TEventResult res = RunEventJob(Job(4, file, r, mail.port));
    EXPECT_TRUE(res.Failed);
    EXPECT_TRUE(fs::exists(file));
    for (const std::string& p : res.Problems)
        EXPECT_EQ(p.find("secret"), std::string::npos) << p;
    // The failure sends a problem notice to the supervisor address through the mail peer.
    ASSERT_TRUE(WaitUntil([&] { return mail.Has(1); }));
    const std::string notice = mail.Message(1);
    EXPECT_NE(notice.find("Subject: FTP Server problem notification"), std::string::npos);
    EXPECT_NE(notice.find("Problem: !! Undetermined !!:"), std::string::npos);
    EXPECT_NE(notice.find("Action: Transfer the file in question to a separate FTP server"), std::string::npos);

    // Into a folder where it can be stored: confirmed, then deleted here.
    for (bool passive : {true, false}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        // Rewriting the file with p or a bytes tells the passive run's upload from the active
        // run's.
        std::ofstream(file) << std::string(100000, passive ? 'p' : 'a');
        r.FtpFolder = "/in";
        r.Passive = passive;
        res = RunEventJob(Job(4, file, r, mail.port));
        EXPECT_FALSE(res.Failed) << (res.Problems.empty() ? "" : res.Problems[0]);
        // After a confirmed store with DeleteAfter set, the local file is removed.
        EXPECT_FALSE(fs::exists(file));
        EXPECT_EQ(ReadWholeFile(ftp.root.File("in/up.bin")).value_or(""), std::string(100000, passive ? 'p' : 'a'));
    }
    // Only the failed first run sends a notice, and the successful runs send none.
    EXPECT_FALSE(mail.Has(2));
}

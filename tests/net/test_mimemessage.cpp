/*
 * Tests for the MIME message model (TmsMessage, its address and attachment lists, TmsAttItem), for
 * TmsMessageEncoder, which writes a message to a QIODevice, and for the mime:: quoted-printable
 * and Base64 helpers. Most writer tests go through Write, which fixes the encoder's boundary,
 * clock and Message-ID hooks so the output can be compared byte for byte with golden text built by
 * Lines. Other tests check the encoding rules line by line, send hostile header text through the
 * writer, and check a Python email-package reader against a directory of .eml files and a
 * cases.json of expectations.
 */
#include "net/mimemessage.h"
#include "python_peer.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>

using namespace pellom;

namespace {

// The offset of 3600 seconds is what the golden Date headers show as "+0100".
QDateTime FixedTime()
{
    return QDateTime(QDate(2026, 12, 14), QTime(10, 20, 30), Qt::OffsetFromUTC, 3600);
}

// Writes the message with pinned boundaries, date and id.
std::string Write(TmsMessage& m)
{
    // The encoder writes into this in-memory buffer, and its bytes become the returned string.
    QBuffer buf;
    buf.open(QIODevice::ReadWrite);
    TmsMessageEncoder enc(m, buf);
    // The counter is captured by reference, so boundaries are numbered in the order the encoder
    // asks for them: the first is =_BOUNDARY1 and the next =_BOUNDARY2. The nested-part and
    // collision tests depend on this order.
    int n = 0;
    enc.MakeBoundary = [&n] { return "=_BOUNDARY" + std::to_string(++n); };
    enc.Now = FixedTime;
    enc.MakeMessageId = [] { return std::string("<id1@test>"); };
    enc.Execute();
    return buf.data().toStdString();
}

// Every line, the last one too, ends with CR LF, as the writer's output does.
std::string Lines(std::initializer_list<std::string> lines)
{
    std::string r;
    for (const auto& l : lines)
        r += l + "\r\n";
    return r;
}

// Keeps the first CR LF of the blank separator, so the block ends with the last header line's CR
// LF and the splitting loop in the hostile test always finds a terminator.
std::string HeaderBlock(const std::string& msg)
{
    return msg.substr(0, msg.find("\r\n\r\n") + 2);
}

} // namespace

// The body mixes CR LF and bare LF, and the writer sends both as CR LF. It does not double the
// lone "." line. From and To values are padded to column 10, and a name equal to its address is
// still quoted.
TEST(MimeWriter, PlainBodyGolden)
{
    TmsMessage m;
    m.Sender.Name = "Pellom Server";
    m.Sender.Address = "ftp@example.com";
    m.Recipients.Add("admin@example.com", "admin@example.com");
    m.Subject = "Upload done";
    m.Body.push_back("User bob uploaded a.txt\r\n.\r\n.hidden\nSize: 10");
    EXPECT_EQ(Write(m), Lines({
                            "From:     Pellom Server <ftp@example.com>",
                            "To:       \"admin@example.com\" <admin@example.com>",
                            "Subject: Upload done",
                            "Date: Mon, 14 Dec 2026 10:20:30 +0100",
                            "Message-ID: <id1@test>",
                            "Mime-Version: 1.0",
                            "Content-Type: text/plain; charset=\"us-ascii\"",
                            "Content-Transfer-Encoding: 7bit",
                            "",
                            "User bob uploaded a.txt",
                            ".", // left as it is: the SMTP client stuffs dots
                            ".hidden",
                            "Size: 10",
                        }));
    // Writing changes nothing in the message.
    EXPECT_EQ(m.Body.size(), 1u);
    // Line breaks are normalized only in the output. The stored body string stays byte for byte
    // the same.
    EXPECT_EQ(m.Body[0], "User bob uploaded a.txt\r\n.\r\n.hidden\nSize: 10");
}

// One line longer than the limit switches the whole body, short lines included, to
// quoted-printable.
TEST(MimeWriter, LongLineSwitchesWholeBodyToQuotedPrintable)
{
    TmsMessage m;
    m.Sender = {"Jo", "jo@x"};
    m.Recipients.Add("a@x", "A");
    m.Body.push_back("short line ");
    m.Body.push_back(std::string(300, 'A'));
    std::string out = Write(m);
    // The 300 'A' line splits as 75 + "=" three times and a final 75 (4 × 75 = 300). The "short
    // line " item ends a line, so its trailing space is escaped as =20.
    std::string a75(75, 'A');
    EXPECT_NE(
        out.find(Lines({"Content-Type: text/plain; charset=\"us-ascii\"", "Content-Transfer-Encoding: quoted-printable",
                        "", "short line=20", a75 + "=", a75 + "=", a75 + "=", a75})),
        std::string::npos)
        << out;
    // With no Subject set, no Subject header line is written at all.
    EXPECT_EQ(out.find("Subject:"), std::string::npos); // no subject, no header
}

TEST(MimeWriter, EightBitBodyIsLabelledUtf8)
{
    TmsMessage m;
    m.Sender = {"Jo", "jo@x"};
    // The literal is split so the "e" is not read as part of the \x9F hex escape. Any byte above
    // 127 labels the body utf-8 and escapes each such byte as uppercase =XX.
    m.Body.push_back("Gr\xC3\xBC\xC3\x9F"
                     "e");
    std::string out = Write(m);
    EXPECT_NE(out.find("Content-Type: text/plain; charset=\"utf-8\"\r\nContent-Transfer-Encoding: "
                       "quoted-printable\r\n\r\nGr=C3=BC=C3=9Fe\r\n"),
              std::string::npos)
        << out;
}

// The expected output shows these rules. BCC addresses never reach the header, and extra To lines
// fold onto padded continuation lines. A custom header that clashes with a generated one is
// dropped together with its continuation line, while X-Mailer is kept. ptHigh becomes X-Priority:
// 1, and the receipt goes to the sender's address. Attachment paths are cut to their base name.
TEST(MimeWriter, AttachmentsAndAddressesGolden)
{
    TmsMessage m;
    m.Sender = {"J. Smith", "js@example.com"};
    m.Recipients.Add("a@example.com", "Ann");
    m.Recipients.Add("b@example.com", "B. Bee");
    m.Recipients.Add("c@example.com", "Say \"hi\"");
    m.CC.Add("cc@example.com", "cc@example.com");
    m.BCC.Add("hidden@example.com", "Hidden");
    m.Priority = ptHigh;
    m.ReturnReceipt = true;
    m.Headers = {"Subject: overridden", " continued", "X-Mailer: Pellom", "To: nobody@x"};
    m.Subject = "Files";
    m.Body.push_back("See attached.");
    m.Attachments.AddData("/srv/ftp/report.txt", "line1\nline2 \nlast");
    m.Attachments.AddData("data.zip", QByteArray(57, '\x01'));
    // A body plus attachments makes the top-level type multipart/mixed.
    EXPECT_EQ(m.GetContentType(), "multipart/mixed");
    // The 57 bytes of 0x01 fill exactly one 76-character Base64 line (57 / 3 × 4). The text
    // attachment's "line2 " keeps its trailing space as =20.
    EXPECT_EQ(Write(m), Lines({
                            "From:     \"J. Smith\" <js@example.com>",
                            "To:       Ann <a@example.com>,",
                            "          \"B. Bee\" <b@example.com>,",
                            "          \"Say \\\"hi\\\"\" <c@example.com>",
                            "CC:       \"cc@example.com\" <cc@example.com>",
                            "Return-Receipt-To: <js@example.com>",
                            "X-Priority: 1",
                            "X-Mailer: Pellom",
                            "Subject: Files",
                            "Date: Mon, 14 Dec 2026 10:20:30 +0100",
                            "Message-ID: <id1@test>",
                            "Mime-Version: 1.0",
                            "Content-Type: multipart/mixed; boundary=\"=_BOUNDARY1\"",
                            "",
                            "This is a multipart message in MIME format",
                            "",
                            "--=_BOUNDARY1",
                            "Content-Type: text/plain; charset=\"us-ascii\"",
                            "Content-Transfer-Encoding: 7bit",
                            "",
                            "See attached.",
                            "",
                            "--=_BOUNDARY1",
                            "Content-Type: text/plain; name=\"report.txt\"",
                            "Content-Transfer-Encoding: Quoted-Printable",
                            "Content-Disposition: attachment; filename=\"report.txt\"",
                            "",
                            "line1",
                            "line2=20",
                            "last",
                            "--=_BOUNDARY1",
                            "Content-Type: application/zip; name=\"data.zip\"",
                            "Content-Transfer-Encoding: Base64",
                            "Content-Disposition: attachment; filename=\"data.zip\"",
                            "",
                            "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEB",
                            "",
                            "",
                            "--=_BOUNDARY1--",
                        }));
}

// The body already holds the first candidate boundary, so the encoder draws again and uses the
// second one from Write's counter.
TEST(MimeWriter, BoundaryNeverOccursInTheBody)
{
    TmsMessage m;
    m.Sender = {"Jo", "jo@x"};
    m.Body.push_back("--=_BOUNDARY1\r\nfake part");
    m.Attachments.AddData("x.bin", "x");
    std::string out = Write(m);
    EXPECT_NE(out.find("boundary=\"=_BOUNDARY2\""), std::string::npos);
    // The default boundary holds "=_", which Base64 and quoted-printable never write.
    TmsMessage d;
    // Here the encoder keeps its own default MakeBoundary, with nothing overridden.
    QBuffer buf;
    buf.open(QIODevice::ReadWrite);
    TmsMessageEncoder enc(d, buf);
    std::string b = enc.MakeBoundary();
    // rfind with position 0 tests for a prefix. The default boundary starts with "=_", is at least
    // 20 characters long and differs between two calls.
    EXPECT_EQ(b.rfind("=_", 0), 0u);
    EXPECT_GE(b.size(), 20u);
    EXPECT_NE(b, enc.MakeBoundary());
}

// Attachments whose names start with "_alt." are alternative forms of the text. Two of them and no
// body make the whole message multipart/alternative, and its parts get no name parameters.
TEST(MimeWriter, AlternativeAndNestedParts)
{
    TmsMessage m;
    m.Sender = {"Jo", "jo@x"};
    m.Attachments.AddData("_alt.txt", "plain");
    m.Attachments.AddData("_alt.htm", "<b>x</b>");
    EXPECT_EQ(m.GetContentType(), "multipart/alternative");
    std::string out = Write(m);
    EXPECT_NE(out.find("Content-Type: multipart/alternative; boundary=\"=_BOUNDARY1\""), std::string::npos);
    EXPECT_EQ(out.find("name="), std::string::npos) << out; // alternatives carry no names

    // With a body, one alternative and one ordinary file, the outer mixed part takes the first
    // boundary and the nested alternative part the second.
    TmsMessage n;
    n.Sender = {"Jo", "jo@x"};
    n.Body.push_back("text");
    n.Attachments.AddData("_alt.htm", "<b>x</b>");
    n.Attachments.AddData("file.bin", "zz");
    out = Write(n);
    // The match is an exact substring, so the two spaces after "Content-Type:" are part of what
    // the nested part header must contain.
    EXPECT_NE(out.find("Content-Type:  multipart/alternative; boundary=\"=_BOUNDARY2\""), std::string::npos) << out;
    // The inner closing delimiter, a blank line, and then the next outer part carrying the file.
    EXPECT_NE(
        out.find("--=_BOUNDARY2--\r\n\r\n--=_BOUNDARY1\r\nContent-Type: application/octet-stream; name=\"file.bin\""),
        std::string::npos)
        << out;
    // "--=_BOUNDARY1--\r\n" is 2 + 11 + 2 + 2 = 17 bytes, so the message must end with exactly the
    // outer closing delimiter.
    EXPECT_EQ(out.substr(out.size() - 17), "--=_BOUNDARY1--\r\n");
}

TEST(MimeModel, ContentTypeRulesAndEncodings)
{
    // SetFileName sets ContentType and Encoding from the extension. Directory parts are ignored
    // and case does not matter (Page.HTM). An unknown or missing extension gives octet-stream with
    // Base64.
    TmsAttItem it;
    struct Case {
        const char* name;
        const char* type;
        TmsAttEncoding enc;
    } cases[] = {
        {"report.txt", "text/plain", TmsAttEncoding::QuotedPrintable},
        {"dir/Page.HTM", "text/html", TmsAttEncoding::QuotedPrintable},
        {"a.zip", "application/zip", TmsAttEncoding::Base64},
        {"mail.eml", "message/rfc822", TmsAttEncoding::SevenBit},
        {"noext", "application/octet-stream", TmsAttEncoding::Base64},
        {"x.unknownextension", "application/octet-stream", TmsAttEncoding::Base64},
    };
    for (const auto& c : cases) {
        it.SetFileName(c.name);
        EXPECT_EQ(it.ContentType, c.type) << c.name;
        EXPECT_EQ(it.Encoding, c.enc) << c.name;
    }

    // The message type follows its attachments. None gives text/plain, and one special body
    // attachment (_rtfbody.rtf, _HTMBODY.HTM, case-insensitive) gives that attachment's type.
    TmsMessage m;
    EXPECT_EQ(m.GetContentType(), "text/plain");
    m.Attachments.AddData("_rtfbody.rtf", "{\\rtf}");
    EXPECT_EQ(m.GetContentType(), "text/rtf");
    m.Attachments.Clear();
    m.Attachments.AddData("_HTMBODY.HTM", "<p>");
    EXPECT_EQ(m.GetContentType(), "text/html");
    m.Attachments.Clear();
    // A single ordinary attachment with no body gives the message that attachment's type, a second
    // one makes it multipart/mixed, and meUU encoding gives no MIME type at all.
    m.Attachments.AddData("a.zip", "z");
    EXPECT_EQ(m.GetContentType(), "application/zip");
    m.Attachments.AddData("b.zip", "z");
    EXPECT_EQ(m.GetContentType(), "multipart/mixed");
    m.Encoding = meUU;
    EXPECT_EQ(m.GetContentType(), "");

    // Add cuts both the address and the name to 255 characters.
    m.Recipients.Add(std::string(300, 'a'), std::string(300, 'n'));
    EXPECT_EQ(m.Recipients.Items(0).Address.size(), 255u);
    EXPECT_EQ(m.Recipients.Items(0).Name.size(), 255u);
    // Clear empties both lists and puts Encoding back to meMIME.
    m.Clear();
    EXPECT_EQ(m.Recipients.Count(), 0);
    EXPECT_EQ(m.Attachments.Count(), 0);
    EXPECT_EQ(m.Encoding, meMIME);
}

TEST(MimeModel, AddFileRefusesAMissingFileAndStreamsAtWriteTime)
{
    QTemporaryDir dir;
    TmsAttList list;
    // A missing file throws EFileError and leaves the list unchanged.
    EXPECT_THROW(list.AddFile((dir.path() + "/missing.txt").toStdString()), EFileError);
    EXPECT_EQ(list.Count(), 0);

    const QString path = dir.path() + "/note.txt";
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("first\n");
    f.close();
    TmsMessage m;
    m.Sender = {"Jo", "jo@x"};
    m.Body.push_back("b");
    // The type comes from the extension at once, but the bytes stay on disk until the message is
    // written.
    m.Attachments.AddFile(path.toStdString());
    EXPECT_EQ(m.Attachments.Items(0).ContentType, "text/plain");
    EXPECT_TRUE(m.Attachments.Items(0).Data.isEmpty()); // not loaded into memory
    EXPECT_NE(Write(m).find("\r\nfirst\r\n"), std::string::npos);
    // A file that vanished before the send makes the write fail.
    QFile::remove(path);
    // The file is read again at every write, so removing it between writes makes the second write
    // throw.
    EXPECT_THROW(Write(m), EFileError);
}

TEST(MimeModel, TempFileStreamIsRemovedWithTheObject)
{
    QString name;
    {
        // The stream creates a file whose name starts with "ms", and its destructor at the end of
        // this scope deletes the file.
        TmsTempFileStream t;
        name = QString::fromStdString(t.FileName());
        EXPECT_TRUE(QFileInfo(name).fileName().startsWith("ms"));
        t.Write("abc", 3);
        EXPECT_EQ(t.Size(), 3);
        EXPECT_TRUE(QFile::exists(name));
    }
    EXPECT_FALSE(QFile::exists(name));
}

// ------------------------------------------------------------ quoted-printable

TEST(QuotedPrintable, Table)
{
    // QuotedPrintable returns output lines without their CR LF, at most 76 characters each
    // including a soft-break "=". An empty input gives one empty line, and a trailing break gives
    // a final empty line.
    const std::string x75(75, 'x'), x74(74, 'x'), x73(73, 'x');
    struct Case {
        std::string in;
        std::vector<std::string> out;
    } cases[] = {
        {"", {""}},
        {"abc", {"abc"}},
        {"a=b", {"a=3Db"}},
        {"trailing  ", {"trailing =20"}},
        {"tab\t\nx", {"tab=09", "x"}},
        {"mid space ok", {"mid space ok"}},
        {"a\nb", {"a", "b"}},
        {"a\r\nb\r\n", {"a", "b", ""}},
        {"a\rb", {"a", "b"}},
        {"a\n\n\nb", {"a", "", "", "b"}}, // LF-only text keeps its blank lines
        {"a\r\n\r\nb", {"a", "", "b"}},
        {"\xC3\xA9t\xC3\xA9", {"=C3=A9t=C3=A9"}},
        {std::string("\0\x7f\x1b", 3), {"=00=7F=1B"}},
        {x75, {x75}},
        {x75 + "x", {x75 + "=", "x"}},
        {x74 + "=", {x74 + "=", "=3D"}}, // an escape is never split
        {x73 + " ", {x73 + "=20"}},      // exactly 76 with the escaped blank
        {x74 + " \n", {x74 + "=", "=20", ""}},
        {".", {"."}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mime::QuotedPrintable(c.in), c.out) << '"' << c.in << '"';
}

namespace {
// A small decoder for the round-trip test. A trailing "=" joins a line to the next, and every
// other line break becomes CR LF, except after the last line. Escapes are assumed to be well
// formed.
std::string QpDecode(const std::vector<std::string>& lines)
{
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        bool soft = !l.empty() && l.back() == '=';
        size_t end = soft ? l.size() - 1 : l.size();
        for (size_t k = 0; k < end; ++k) {
            if (l[k] == '=') {
                // Reads the two hex digits after "=" and skips past them.
                out += char(std::stoi(l.substr(k + 1, 2), nullptr, 16));
                k += 2;
            } else {
                out += l[k];
            }
        }
        if (!soft && i + 1 < lines.size())
            out += "\r\n";
    }
    return out;
}
} // namespace

TEST(QuotedPrintable, RandomTextRoundTripsInShortLines)
{
    QRandomGenerator rng(42);
    // The alphabet covers space, "=", ".", tab, CR, LF and two high bytes. The size minus 1 leaves
    // out the terminating NUL.
    const char alphabet[] = "ab =.\t\r\n\xC3\xFF";
    for (int round = 0; round < 200; ++round) {
        std::string in;
        int len = rng.bounded(400);
        for (int i = 0; i < len; ++i)
            in += alphabet[rng.bounded(int(sizeof alphabet) - 1)];
        auto lines = mime::QuotedPrintable(in);
        // The encoder treats CR, LF and CR LF each as a single line break, so the expected decode
        // turns every such break into one CR LF.
        std::string canon; // line breaks become CR LF
        for (size_t i = 0; i < in.size(); ++i) {
            if (in[i] == '\r') {
                canon += "\r\n";
                if (i + 1 < in.size() && in[i + 1] == '\n')
                    ++i;
            } else if (in[i] == '\n') {
                canon += "\r\n";
            } else {
                canon += in[i];
            }
        }
        for (const auto& l : lines) {
            ASSERT_LE(l.size(), 76u);
            // Lines never end in a space or tab, because whitespace at the end of a line is always
            // escaped.
            ASSERT_TRUE(l.empty() || (l.back() != ' ' && l.back() != '\t')) << l;
        }
        ASSERT_EQ(QpDecode(lines), canon);
    }
    // No paragraph-size limit.
    auto big = mime::QuotedPrintable(std::string(100000, 'q'));
    EXPECT_EQ(big.size(), 1334u);
}

// --------------------------------------------------------- hostile headers

TEST(MimeWriter, HostileSubjectsAndNamesGiveOneWellFormedHeaderEach)
{
    // Each input carries CR, LF, NUL, control bytes, quotes, backslashes, a fake encoded word or
    // long 8-bit runs. It is used at once as the sender name, the recipient name, the Subject and
    // part of an attachment file name.
    const std::string hostile[] = {
        "report\r\nBcc: victim@example.com",
        "a\nb\rc\x01\x7f"
        "d",
        "\r\n\r\nbody injection",
        std::string("nul\0inside", 10),
        "\"quoted\" and \\back",
        "=?utf-8?B?SGk=?= looks encoded",
        "\xC3\xBC"
        "ber " +
            std::string(60, 'x') + " \xE2\x82\xAC\r\nX-Evil: 1 " + std::string(120, '\xC3') + "",
    };
    for (const auto& h : hostile) {
        TmsMessage m;
        m.Sender = {h, "s@x"};
        m.Recipients.Add("r@x", h);
        m.Subject = h;
        m.Body.push_back("b");
        m.Attachments.AddData("dir/" + h + ".bin", "z");
        std::string out = Write(m);
        std::string head = HeaderBlock(out);
        int subjects = 0, bcc = 0;
        size_t pos = 0;
        // Splits the header block at each CR LF and checks every line on its own.
        while (pos < head.size()) {
            size_t e = head.find("\r\n", pos);
            std::string line = head.substr(pos, e - pos);
            pos = e + 2;
            if (line.rfind("Subject:", 0) == 0)
                ++subjects;
            if (line.rfind("Bcc:", 0) == 0 || line.rfind("X-Evil", 0) == 0)
                ++bcc;
            // 998 is the line-length limit of the Internet message format. Every byte must also be
            // printable ASCII, so raw 8-bit text must be encoded.
            EXPECT_LE(line.size(), 998u);
            for (unsigned char c : line)
                EXPECT_TRUE(c >= 32 && c < 127) << "in: " << line;
        }
        // Exactly one Subject line, and nothing that starts a Bcc or X-Evil header, shows the
        // embedded line breaks made no new headers.
        EXPECT_EQ(subjects, 1);
        EXPECT_EQ(bcc, 0);
        // The whole output is searched too, so the injected header text cannot start a line in the
        // body either.
        EXPECT_EQ(out.find("\r\nX-Evil"), std::string::npos);
    }
}

// ------------------------------------------- round trip through Python's email

TEST(MimeWriter, PythonEmailPackageReadsWhatWeWrite)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QJsonObject cases;
    auto b64 = [](const QByteArray& d) { return QString::fromLatin1(d.toBase64()); };
    // The case name is both the .eml file stem and the key of its expectations in cases.json.
    auto save = [&](const std::string& name, TmsMessage& m, QJsonObject exp) {
        QFile f(dir.path() + "/" + QString::fromStdString(name) + ".eml");
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        m.SaveToStream(f); // the real seams: random boundary, clock, id
        cases[QString::fromStdString(name)] = exp;
    };

    // Binary attachments of the sizes around one Base64 line, and random data.
    QRandomGenerator rng(7);
    // 0, 56, 57 and 58 bytes sit around one full 57-byte Base64 line, and the larger sizes span
    // many lines.
    for (int size : {0, 56, 57, 58, 1000, 70001}) {
        QByteArray data(size, Qt::Uninitialized);
        for (auto& c : data)
            c = char(rng.bounded(256));
        QTemporaryDir sub; // a real file, streamed at write time
        QString path = dir.path() + QString("/blob%1.bin").arg(size);
        QFile bf(path);
        ASSERT_TRUE(bf.open(QIODevice::WriteOnly));
        bf.write(data);
        bf.close();
        TmsMessage m;
        m.Sender = {"Pellom", "ftp@example.com"};
        m.Recipients.Add("a@example.com", "A");
        m.Recipients.Add("b@example.com", "b@example.com");
        m.Subject = "size " + std::to_string(size);
        // The dot lines check that a reader gets the body back without any dots added or removed.
        m.Body.push_back("body of " + std::to_string(size) + "\n.\n..\n.x");
        m.Attachments.AddFile(path.toStdString());
        QJsonObject exp{{"subject", QString::fromStdString(m.Subject)},
                        {"from_name", "Pellom"},
                        {"from_addr", "ftp@example.com"},
                        {"to", QJsonArray{"a@example.com", "b@example.com"}},
                        {"body", QString::fromStdString(m.Body[0])},
                        {"attachments", QJsonArray{QJsonObject{{"filename", QString("blob%1.bin").arg(size)},
                                                               {"type", "application/octet-stream"},
                                                               {"data", b64(data)}}}}};
        save("binary" + std::to_string(size), m, exp);
    }

    // Text attachments keep their bytes exactly (line breaks as CR LF).
    {
        // The expected data are the input bytes exactly. This covers a missing final break, a
        // trailing space, an empty file, and a 200-character "=" run that is 600 characters once
        // escaped.
        TmsMessage m;
        m.Sender = {"J. Smith", "js@example.com"};
        m.Recipients.Add("a@example.com", "A");
        m.Subject = "text";
        m.Body.push_back("hi");
        m.Attachments.AddData("a.txt", "no final break");
        m.Attachments.AddData("b.txt", "two\r\nlines \r\n");
        m.Attachments.AddData("c.txt", "");
        m.Attachments.AddData("d.txt", QByteArray(200, '=') + "\r\n" + QByteArray(300, 'y'));
        QJsonArray atts;
        for (auto [n, d] : {std::pair<const char*, QByteArray>{"a.txt", "no final break"},
                            {"b.txt", "two\r\nlines \r\n"},
                            {"c.txt", ""},
                            {"d.txt", QByteArray(200, '=') + "\r\n" + QByteArray(300, 'y')}})
            atts.append(QJsonObject{{"filename", n}, {"type", "text/plain"}, {"data", b64(d)}});
        save("text", m, QJsonObject{{"from_name", "J. Smith"}, {"from_addr", "js@example.com"}, {"attachments", atts}});
    }

    // Long lines and 8-bit text in the body.
    {
        TmsMessage m;
        m.Sender = {"S", "s@x.org"};
        m.Recipients.Add("r@x.org", "r");
        m.Subject = "qp";
        // Long lines, a blank line, 8-bit text and a space before a break all come back unchanged
        // in the parsed body.
        std::string body = std::string(300, 'w') + "\n\n" + "caf\xC3\xA9 \n" + std::string(2000, 'z') + "\n.\n";
        m.Body.push_back(body);
        save("longbody", m, QJsonObject{{"body", QString::fromStdString(body)}});
    }

    // Hostile and non-ASCII subjects, names and file names.
    const std::pair<std::string, std::string> hostile[] = {
        {"report\r\nBcc: victim@example.com", "report  Bcc: victim@example.com"},
        {"\"quoted\" and \\back", "\"quoted\" and \\back"},
        {"\xC3\xBC"
         "ber " +
             std::string(80, 'x') + " \xE2\x82\xAC\r\nX-Evil: 1",
         "\xC3\xBC"
         "ber " +
             std::string(80, 'x') + " \xE2\x82\xAC  X-Evil: 1"},
        {std::string(70, '\xC3') + "", ""}, // broken UTF-8 is still one header
        {"\xE6\x97\xA5\xE6\x9C\xAC" + std::string(100, 'a') + "\xE6\x97\xA5",
         "\xE6\x97\xA5\xE6\x9C\xAC" + std::string(100, 'a') + "\xE6\x97\xA5"},
    };
    // Each pair is an input and the decoded header value expected from it. Every CR and LF in the
    // input reads back as a space.
    int k = 0;
    for (const auto& [in, want] : hostile) {
        TmsMessage m;
        m.Sender = {in, "s@example.com"};
        m.Recipients.Add("r@example.com", in);
        m.Subject = in;
        m.Body.push_back("b");
        QByteArray data("payload");
        m.Attachments.AddData("/up/" + in + ".bin", data);
        // The expected file name drops the "/up/" path and replaces each control byte with '_'.
        std::string fname = in + ".bin";
        for (char& c : fname)
            if ((unsigned char)c < 32 || c == 127)
                c = '_';
        QJsonObject exp{{"to", QJsonArray{"r@example.com"}}};
        // An empty expected value, as for the broken UTF-8 input, checks only the recipient
        // address.
        if (!want.empty()) {
            exp["subject"] = QString::fromStdString(want);
            exp["from_name"] = QString::fromStdString(want);
            exp["from_addr"] = "s@example.com";
            exp["attachments"] = QJsonArray{QJsonObject{{"filename", QString::fromStdString(fname)},
                                                        {"type", "application/octet-stream"},
                                                        {"data", b64(data)}}};
        }
        save("hostile" + std::to_string(k++), m, exp);
    }

    QFile cf(dir.path() + "/cases.json");
    ASSERT_TRUE(cf.open(QIODevice::WriteOnly));
    cf.write(QJsonDocument(cases).toJson());
    cf.close();

    // The script reads every .eml file in the directory against cases.json. The test passes only
    // on exit code 0 with no "FAIL" in the output.
    pypeer::PythonPeer py({pypeer::SourceDir() + "/tests/net/mime_check.py", dir.path().toStdString()});
    std::string output;
    int rc = py.Wait(output);
    EXPECT_EQ(rc, 0) << output;
    EXPECT_EQ(output.find("FAIL"), std::string::npos) << output;
    // "ok hostile4" is the report for the fifth and last hostile case, which shows the script got
    // through every case.
    EXPECT_NE(output.find("ok hostile4"), std::string::npos) << output;
}

TEST(MimeWriter, Iso2022jpTextsAreEncodedWords)
{
    TmsMessage m;
    // With this charset, the sender name and Subject are each written as one Base64 encoded word
    // over the raw bytes.
    m.CharSet = csISO2022jp;
    const std::string jis = "\x1b$B$3$s$K$A$O\x1b(B";
    m.Sender = {jis, "jp@example.com"};
    m.Subject = jis;
    m.Body.push_back(jis);
    std::string out = Write(m);
    const std::string word = "=?ISO-2022-JP?B?" + mime::Base64(jis) + "?=";
    EXPECT_NE(out.find("From:     " + word + " <jp@example.com>\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Subject: " + word + "\r\n"), std::string::npos) << out;
    // The text holds only 7-bit bytes, so the body keeps them as they are, with 7bit and the
    // iso-2022-jp label.
    EXPECT_NE(out.find("Content-Type: text/plain; charset=\"iso-2022-jp\"\r\nContent-Transfer-Encoding: 7bit\r\n"),
              std::string::npos)
        << out;
}

// The missing-component download against a real FTP server (pyftpdlib).
#include "views/core/componentdownload.h"
#include "tests/net/python_peer.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QEventLoop>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

using namespace pellom;

namespace {

// One member of a test archive; when link is set, data is the link's target.
struct Entry {
    std::string name;
    std::string data;
    bool link = false;
    bool executable = false; // packed on Unix with mode 0755
};

// Builds a zip at path, truncating any existing file, with one member per entry.
void MakeZip(const QString& path, const std::vector<Entry>& entries)
{
    int err = 0;
    zip_t* z = zip_open(path.toLocal8Bit().constData(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr);
    for (const auto& e : entries) {
        // With the last argument 0, libzip does not free the buffer and reads it only when the
        // archive is closed, so entries must outlive zip_close.
        zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
        const zip_int64_t i = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
        ASSERT_GE(i, 0) << e.name;
        // Unix external attributes keep the file type and mode in the upper 16 bits; for example,
        // a regular 0755 file is stored as 0100755 shifted left by 16. Entries with neither flag
        // keep libzip's default attributes.
        if (e.link)
            zip_file_set_external_attributes(z, zip_uint64_t(i), 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777u) << 16);
        else if (e.executable)
            zip_file_set_external_attributes(z, zip_uint64_t(i), 0, ZIP_OPSYS_UNIX, (S_IFREG | 0755u) << 16);
    }
    // The archive is written to disk only here, so the check catches write failures.
    ASSERT_EQ(zip_close(z), 0);
}

// Hex digest of the whole file in the lowercase form that toHex gives, matching what
// TComponentSource::Sha256 is compared against.
std::string Sha256(const QString& path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex().toStdString();
}

// "<missing>" stands for a file that cannot be opened, so the tests can assert that nothing was
// installed.
std::string Read(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : "<missing>";
}

// What the download's signals reported: the progress texts in order, how many transfers started,
// and whether Finished came on the application's main thread.
struct Outcome {
    bool finished = false;
    bool ok = false;
    std::string message;
    std::vector<std::string> progress;
    int started = 0;
    bool finishedOnCallerThread = false;
};

// Runs one download inside a local event loop, which ends on Finished or after 60 seconds; on
// timeout, finished stays false.
Outcome Download(const TComponentSource& source)
{
    Outcome o;
    TComponentDownload d;
    QEventLoop loop;
    QObject::connect(&d, &TComponentDownload::Progress, &loop,
                     [&](const QString& t) { o.progress.push_back(t.toStdString()); });
    QObject::connect(&d, &TComponentDownload::TransferStarted, &loop, [&] { ++o.started; });
    QObject::connect(&d, &TComponentDownload::Finished, &loop, [&](bool ok, const QString& m) {
        // Rebuilding o keeps the progress and start count collected so far, and records which
        // thread delivered Finished.
        o = {true, ok, m.toStdString(), o.progress, o.started, QThread::currentThread() == qApp->thread()};
        loop.quit();
    });
    EXPECT_TRUE(d.Start(source));
    // A second Start while the first is still running must be refused.
    EXPECT_FALSE(d.Start(source)); // one at a time
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    loop.exec();
    return o;
}

class ComponentDownload : public ::testing::Test {
protected:
    // One QCoreApplication serves the suite and is created only if the process has none; argc is
    // static because the application keeps a reference to it.
    static void SetUpTestSuite()
    {
        static int argc = 0;
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, nullptr);
    }
    void SetUp() override
    {
        QDir(root.path()).mkpath("pub/pellom");
        MakeZip(root.filePath("pub/pellom/good.zip"),
                {{"Help/", ""}, {"Help/hlppellom.hlp", "help text"}, {"PlmBrws", "binary"}});
        // evil.zip has a correct-looking member next to one named "../x", which would leave the
        // unpack folder.
        MakeZip(root.filePath("pub/pellom/evil.zip"), {{"fine.txt", "ok"}, {"../x", "escaped"}});
        // The peer serves root as its folder and accepts the user "anonymous".
        peer = std::make_unique<pypeer::PythonPeer>(std::vector<std::string>{
            pypeer::SourceDir() + "/tests/net/ftp_peer.py", root.path().toStdString(), "anonymous", "unused"});
        // The peer's first line is "PORT n"; substr(5) skips "PORT " to get n.
        const std::string line = peer->ReadLine();
        ASSERT_EQ(line.rfind("PORT ", 0), 0u) << line;
        port = std::stoi(line.substr(5));
    }
    // Builds a source for one archive on the peer; LocalZip sits in local's install folder, which
    // is where the tests expect the unpacked files.
    TComponentSource Source(const char* file, const std::string& sha)
    {
        TComponentSource s;
        s.Host = "127.0.0.1";
        s.Port = port;
        s.Folder = "/pub/pellom";
        s.RemoteFile = file;
        s.LocalZip = local.filePath(QString("install/") + file).toStdString();
        s.Password = "guest@";
        s.Sha256 = sha;
        s.Program = "PlmBrws";
        return s;
    }
    QTemporaryDir root, local;
    std::unique_ptr<pypeer::PythonPeer> peer;
    int port = 0;
};

} // namespace

TEST_F(ComponentDownload, AGoodArchiveIsFetchedCheckedAndUnpacked)
{
    const Outcome o = Download(Source("good.zip", Sha256(root.filePath("pub/pellom/good.zip"))));
    ASSERT_TRUE(o.finished);
    EXPECT_TRUE(o.ok) << o.message;
    EXPECT_TRUE(o.finishedOnCallerThread);
    EXPECT_EQ(o.message, TComponentDownload::SuccessText);
    EXPECT_EQ(Read(local.filePath("install/Help/hlppellom.hlp")), "help text");
    EXPECT_EQ(Read(local.filePath("install/PlmBrws")), "binary");
    // The downloaded archive itself is kept at LocalZip next to what it unpacked.
    EXPECT_EQ(Read(local.filePath("install/good.zip")), Read(root.filePath("pub/pellom/good.zip")));
    // The component's program runs once its archive matched the checksum;
    // nothing else of the archive is made runnable.
    auto mode = [&](const char* name) {
        struct stat st { };
        EXPECT_EQ(stat(local.filePath(name).toLocal8Bit().constData(), &st), 0) << name;
        return st.st_mode & 0777;
    };
    // PlmBrws is the source's Program, so it alone gets 0755, while the help file stays 0644.
    EXPECT_EQ(mode("install/PlmBrws"), 0755u);
    EXPECT_EQ(mode("install/Help/hlppellom.hlp"), 0644u);
    // The texts of the way. This server refuses SIZE before TYPE I, so the
    // size is unknown and the count stands alone.
    const auto& p = o.progress;
    auto has = [&](const std::string& t) { return std::find(p.begin(), p.end(), t) != p.end(); };
    EXPECT_TRUE(has("Connecting...") && has("Connected...") && has("Starting transfer...") &&
                has("Terminating Transfer..."));
    // With the size unknown, the count text is only the byte count, such as "1234 bytes." for a
    // 1234-byte archive.
    const std::string size = std::to_string(QFile(root.filePath("pub/pellom/good.zip")).size());
    EXPECT_TRUE(has(size + " bytes.")) << ::testing::PrintToString(p);
    EXPECT_EQ(o.started, 1);
}

TEST_F(ComponentDownload, NothingIsInstalledWhenTheArchiveCantBeTrusted)
{
    struct Case {
        const char* what;
        const char* file;
        std::string sha;
        std::string message;
    };
    // evil.zip gets its true checksum, so its refusal can only come from the "../x" member, not
    // from the checksum.
    const Case cases[] = {
        {"wrong checksum", "good.zip", std::string(64, '0'),
         "The downloaded file good.zip does not match its published checksum. Nothing was installed."},
        {"no checksum", "good.zip", "", "No checksum is configured for good.zip. Nothing was installed."},
        {"climbs out", "evil.zip", Sha256(root.filePath("pub/pellom/evil.zip")),
         "The archive holds \"../x\", which would land outside its folder. Nothing was installed."},
    };
    for (const Case& c : cases) {
        const Outcome o = Download(Source(c.file, c.sha));
        EXPECT_FALSE(o.ok) << c.what;
        EXPECT_EQ(o.message, c.message) << c.what;
        EXPECT_EQ(Read(local.filePath("install/Help/hlppellom.hlp")), "<missing>") << c.what;
        EXPECT_EQ(Read(local.filePath("install/fine.txt")), "<missing>") << c.what;
        // "x" at local's top level is where "../x" would land relative to install.
        EXPECT_EQ(Read(local.filePath("x")), "<missing>") << c.what;
        // No temporary download is left behind.
        EXPECT_EQ(QDir(local.filePath("install")).entryList(QDir::Hidden | QDir::Files).filter(".download").size(), 0)
            << c.what;
    }
}

// A missing file and a missing folder both end the download, and only the shared "Nothing was
// installed." ending is checked.
TEST_F(ComponentDownload, FailuresOfTheServerEndTheDownloadWithTheirReason)
{
    TComponentSource s = Source("missing.zip", std::string(64, 'a'));
    Outcome o = Download(s);
    EXPECT_FALSE(o.ok);
    EXPECT_NE(o.message.find("Nothing was installed."), std::string::npos) << o.message;
    s = Source("good.zip", std::string(64, 'a'));
    s.Folder = "/no/such/folder";
    o = Download(s);
    EXPECT_FALSE(o.ok);
    EXPECT_NE(o.message.find("Nothing was installed."), std::string::npos) << o.message;
}

TEST(ComponentDownloadCancel, ACanceledTransferInstallsNothingAndLeavesNoTemporaryFile)
{
    static int argc = 0;
    if (!QCoreApplication::instance())
        new QCoreApplication(argc, nullptr);
    QTemporaryDir root, local;
    QDir(root.path()).mkpath("pub");
    // 2 MB at 100 kB/s: long enough to be canceled mid-way.
    std::string big(2 * 1024 * 1024, '\0'); // random: the archive must not shrink it
    // A fixed seed makes the data repeatable, and random bytes keep the deflated archive near 2 MB
    // so the slow transfer lasts.
    QRandomGenerator rng(7);
    for (char& c : big)
        c = static_cast<char>(rng.bounded(256));
    MakeZip(root.filePath("pub/big.zip"), {{"big.bin", big}});
    pypeer::PythonPeer peer(
        {pypeer::SourceDir() + "/tests/net/ftp_peer.py", root.path().toStdString(), "anonymous", "x", "100000"});
    const std::string line = peer.ReadLine();
    ASSERT_EQ(line.rfind("PORT ", 0), 0u);
    TComponentSource s;
    s.Host = "127.0.0.1";
    s.Port = std::stoi(line.substr(5));
    s.Folder = "/pub";
    s.RemoteFile = "big.zip";
    s.LocalZip = local.filePath("big.zip").toStdString();
    s.Password = "guest@";
    s.Sha256 = Sha256(root.filePath("pub/big.zip"));

    TComponentDownload d;
    QEventLoop loop;
    bool finished = false, ok = true;
    QString message;
    qint64 most = 0; // the largest byte count reported
    QObject::connect(&d, &TComponentDownload::Progress, &loop, [&](const QString& t) {
        if (t.endsWith(" bytes."))
            most = std::max(most, t.section(QLatin1Char(' '), 0, 0).toLongLong());
        // Cancel is asked for at the first count above zero, well before the end.
        if (t.endsWith(" bytes.") && !t.startsWith("0 "))
            d.Cancel();
    });
    QObject::connect(&d, &TComponentDownload::Finished, &loop, [&](bool o, const QString& m) {
        finished = true;
        ok = o;
        message = m;
        loop.quit();
    });
    ASSERT_TRUE(d.Start(s));
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    loop.exec();
    ASSERT_TRUE(finished);
    EXPECT_FALSE(ok);
    EXPECT_EQ(message.toStdString(), "The download was canceled. Nothing was installed.");
    // It stopped at the cancel, not at the end of the file.
    EXPECT_GT(most, 0);
    // A largest count below the archive's size shows that the transfer stopped at the cancel.
    EXPECT_LT(most, QFileInfo(root.filePath("pub/big.zip")).size());
    EXPECT_FALSE(d.Busy());
    // The local folder is empty: there is neither a partial archive nor a hidden temporary file.
    EXPECT_TRUE(QDir(local.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

TEST(UnpackArchive, RefusesEveryEntryThatLeavesTheFolderAndReplacesReadOnlyFiles)
{
    QTemporaryDir dir;
    const QString target = dir.filePath("t");
    QDir().mkpath(target);
    QDir().mkpath(dir.filePath("elsewhere"));
    // A link already inside the target folder points elsewhere, so the "out/x" entry would write
    // outside the folder if it were followed.
    QFile::link(dir.filePath("elsewhere"), target + "/out"); // a link already in the folder
    const std::vector<std::pair<const char*, std::vector<Entry>>> bad = {
        {"parent", {{"a/../../x", "x"}}},
        {"absolute", {{"/tmp/x", "x"}}},
        {"backslash parent", {{"..\\x", "x"}}},
        {"drive", {{"C:/x", "x"}}},
        {"link entry", {{"l", "/etc/passwd", true}}},
        {"through a link", {{"out/x", "x"}}},
    };
    for (const auto& [what, entries] : bad) {
        const QString zip = dir.filePath("a.zip");
        MakeZip(zip, entries);
        // Each bad archive must make UnpackArchive throw std::runtime_error.
        EXPECT_THROW(UnpackArchive(zip.toStdString(), target.toStdString()), std::runtime_error) << what;
    }
    // Nothing reached the linked folder through any of the refused entries.
    EXPECT_TRUE(QDir(dir.filePath("elsewhere")).isEmpty());

    QFile old(target + "/doc.txt");
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("old");
    old.close();
    // The old file is made read-only, so the unpack must replace it rather than write into it.
    chmod((target + "/doc.txt").toLocal8Bit().constData(), 0444);
    // The leading "./" must be accepted, and "tool" is packed with Unix mode 0755.
    MakeZip(dir.filePath("b.zip"), {{"doc.txt", "new"}, {"./sub/deep.txt", "deep"}, {"tool", "#!", false, true}});
    const auto written = UnpackArchive(dir.filePath("b.zip").toStdString(), target.toStdString());
    // The returned list has one entry for each of the three members.
    EXPECT_EQ(written.size(), 3u);
    EXPECT_EQ(Read(target + "/doc.txt"), "new");
    EXPECT_EQ(Read(target + "/sub/deep.txt"), "deep");
    // Execute bits packed on Unix are kept; nothing else runs.
    for (const auto& [name, mode] : {std::pair{"/doc.txt", 0644u}, {"/sub/deep.txt", 0644u}, {"/tool", 0755u}}) {
        struct stat st { };
        ASSERT_EQ(stat((target + name).toLocal8Bit().constData(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, mode) << name;
    }
}

TEST(DownloadSettings, ComeFromTheDefaultsFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("PellomDefaults.ini");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[Downloads]\r\nHost=ftp.example.net\r\nFolder=/pub\r\nPassword=guest@\r\n"
            "[DownloadChecksums]\r\npelhelp.zip= ABCDEF \r\n");
    f.close();
    const auto s = LoadDownloadSettings(path.toStdString());
    EXPECT_EQ(s.Host, "ftp.example.net");
    // Port is absent from the file, so the default 21 applies.
    EXPECT_EQ(s.Port, 21);
    EXPECT_EQ(s.Folder, "/pub");
    EXPECT_EQ(s.PageURL, "");
    EXPECT_EQ(s.Password, "guest@");
    EXPECT_EQ(s.ChecksumOf("PELHELP.ZIP"), "abcdef");
    EXPECT_EQ(s.ChecksumOf("pelbrws.zip"), "");
    // A total of 0 leaves only the count. ControlProgressText prints its second value as the
    // percentage itself, so 50 gives "(50%)".
    EXPECT_EQ(BlockProgressText(10, 0), "10 bytes.");
    EXPECT_EQ(BlockProgressText(10, 20), "10 of 20 bytes.");
    EXPECT_EQ(ControlProgressText(10, 0), "10 bytes.");
    EXPECT_EQ(ControlProgressText(10, 50), "10 bytes (50%).");
}

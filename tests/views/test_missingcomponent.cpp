/*
 * Tests the missing-component dialog in two ways. First, it offers a link to a help page only when
 * given an address, and following the link opens the address and closes the dialog. Second, a real
 * download fetches a zipped component from a local FTP server run as a Python peer process, checks
 * it against a SHA-256 taken from the same bytes, and unpacks it beside the local zip. The dialog
 * must report the outcome through its Report callback before it emits finished.
 */
#include "views/missingcomponent.h"
#include "tests/net/python_peer.h"
#include "views_app.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <zip.h>

using namespace pellom;
using namespace pellom::viewtest;

namespace {

// Writes a zip at path holding one entry called name. ZIP_TRUNCATE replaces any earlier file, and
// because libzip reads the buffer only at zip_close, data must live until then. The ASSERTs only
// return from this helper, so the caller's later checks fail instead.
void MakeZip(const QString& path, const char* name, const std::string& data)
{
    int err = 0;
    zip_t* z = zip_open(path.toLocal8Bit().constData(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr);
    zip_file_add(z, name, zip_source_buffer(z, data.data(), data.size(), 0), 0);
    ASSERT_EQ(zip_close(z), 0);
}

} // namespace

TEST(MissingComponentDialog, OffersThePageOnlyWithAnAddress)
{
    App();
    TComponentSource s;
    TfrmMissingComponent withPage(QStringLiteral("Pellom Help Document"), QStringLiteral("Your help is missing."), s,
                                  QStringLiteral("https://example.net/help"));
    TfrmMissingComponent without(QStringLiteral("Pellom Help Document"), QStringLiteral("Your help is missing."), s,
                                 {});
    // The page link is hidden when the address is empty.
    EXPECT_FALSE(withPage.lblPage->isHidden());
    EXPECT_TRUE(without.lblPage->isHidden());
    EXPECT_EQ(withPage.tabComp->tabText(0), QStringLiteral("Pellom Help Document"));
    EXPECT_TRUE(withPage.btnCancel->isHidden());
    QString opened;
    withPage.OpenUrl = [&](const QString& u) { opened = u; };
    withPage.show();
    // The click hands the address to OpenUrl and closes the dialog.
    withPage.lblPageClick();
    EXPECT_EQ(opened, QStringLiteral("https://example.net/help"));
    EXPECT_FALSE(withPage.isVisible());
}

TEST(MissingComponentDialog, DownloadsAndInstallsFromARealServer)
{
    App();
    QTemporaryDir root, local;
    QDir(root.path()).mkpath("pub");
    MakeZip(root.filePath("pub/pelhelp.zip"), "Help/hlppellom.hlp", "the help");
    QFile zip(root.filePath("pub/pelhelp.zip"));
    ASSERT_TRUE(zip.open(QIODevice::ReadOnly));
    // The hash is taken from the very bytes the server will send, so the dialog's check passes
    // only if the download arrives whole.
    const std::string sha = QCryptographicHash::hash(zip.readAll(), QCryptographicHash::Sha256).toHex().toStdString();
    // The peer serves root as the FTP folder, with the user name and password given after it.
    pypeer::PythonPeer peer(
        {pypeer::SourceDir() + "/tests/net/ftp_peer.py", root.path().toStdString(), "anonymous", "x"});
    // The first line the peer prints is "PORT n", which gives the port it listens on. rfind at
    // position 0 tests for that prefix.
    const std::string line = peer.ReadLine();
    ASSERT_EQ(line.rfind("PORT ", 0), 0u);

    TComponentSource s;
    s.Host = "127.0.0.1";
    s.Port = std::stoi(line.substr(5));
    s.Folder = "/pub";
    s.RemoteFile = "pelhelp.zip";
    s.LocalZip = local.filePath("pelhelp.zip").toStdString();
    // The password sent to the server with the source's login.
    s.Password = "guest@";
    s.Sha256 = sha;
    TfrmMissingComponent d(
        QStringLiteral("Pellom Help Document"),
        QStringLiteral("Your Pellom HELP document is missing. You can select to download and install "
                       "the help file below or open a page with download instructions."),
        s, {});
    bool reported = false, ok = false;
    QString message;
    // The caller's next step (afterwards) hangs on the dialog's end: the
    // outcome must be told before it.
    std::vector<std::string> order;
    // Records the dialog's end, so the order of reporting and closing can be checked.
    QObject::connect(&d, &QDialog::finished, [&] { order.push_back("closed"); });
    d.Report = [&](bool o, const QString& m) {
        reported = true;
        ok = o;
        message = m;
        order.push_back("told");
    };
    d.show();
    Shot(d, "missing-component");
    // The download runs without blocking the click, so only the first progress text is set when
    // the call returns.
    d.lblDownloadClick();
    EXPECT_EQ(d.lblProgress->text(), QStringLiteral("Contacting Server..."));
    // Waits up to 30 seconds for the dialog to report its outcome.
    ASSERT_TRUE(WaitUntil([&] { return reported; }, 30000));
    EXPECT_TRUE(ok) << message.toStdString();
    EXPECT_EQ(message, QStringLiteral("Your component has been successfully downloaded and installed."));
    EXPECT_FALSE(d.isVisible());
    EXPECT_EQ(order, (std::vector<std::string>{"told", "closed"}));
    // The OK button is enabled again once the transfer is over.
    EXPECT_TRUE(d.btnOk->isEnabled());
    // The entry keeps its folder path from the zip and is unpacked under the folder that holds
    // LocalZip.
    QFile help(local.filePath("Help/hlppellom.hlp"));
    ASSERT_TRUE(help.open(QIODevice::ReadOnly));
    EXPECT_EQ(help.readAll(), "the help");
}

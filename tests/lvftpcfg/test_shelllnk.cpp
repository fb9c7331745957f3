/*
 * Tests the shortcut writer: how a link's file name is built from a given path or a shell folder,
 * that missing folders are created when needed, that a saved link resolves to its target and keeps
 * its fields, and that a failed save reports its error in the link's chosen language. Tests that
 * touch shell folders point HOME and the XDG config and data variables at a fresh temporary
 * directory through XdgHome, so that the folder paths can be predicted from that directory.
 */
#include "config_env.h"

#include "common/listing.h"
#include "lvftpcfg/shelllnk.h"
#include "platform/shelllink.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace pellom;
namespace fs = std::filesystem;

namespace {

// Member order matters: dir is constructed first, so the ScopedEnv members after it can already
// read dir.path when they are built.
struct XdgHome {
    TempDir dir;
    ScopedEnv home{"HOME", dir.path};
    ScopedEnv config{"XDG_CONFIG_HOME", dir.path + "/config"};
    ScopedEnv data{"XDG_DATA_HOME", dir.path + "/data"};
};

} // namespace

TEST(ShellLinkFileName, ExtensionAndFolderRules)
{
    XdgHome xdg;
    TPBShellLink link;
    const struct {
        const char* given;
        std::string expected;
    } cases[] = {
        {"/tmp/Server", "/tmp/Server.lnk"},
        {"/tmp/Server.LNK", "/tmp/Server.LNK"},
        {"/tmp/Server.lnk", "/tmp/Server.lnk"},
        {"/tmp/Server.exe", "/tmp/Server.exe.lnk"},
        {"/tmp/", ""}, // a folder names no file
    };
    for (const auto& c : cases) {
        // Setting "/other" first resets the name each round, so a case can't pass just by keeping
        // the previous case's result; the folder case, for instance, must give "" and not
        // "/other.lnk".
        link.SetFileName("/other");
        link.SetFileName(c.given);
        EXPECT_EQ(link.FileName(), c.expected) << c.given;
    }
}

TEST(ShellLinkFileName, StartupFolderThenName)
{
    XdgHome xdg;
    TPBShellLink link;
    // A path that ends in a slash names only a folder; choosing the startup folder afterwards
    // replaces that folder, and the bare name set next is placed inside it.
    link.SetFileName("/opt/pellom/bin/");
    link.SetShellFolder(TShellFolder::sfStartup);
    const std::string startup = xdg.dir.path + "/config/autostart";
    EXPECT_EQ(ShellFolderPath(TShellFolder::sfStartup), startup);
    EXPECT_EQ(link.FileName(), startup + "/");
    link.SetFileName("Pellom FTP Server v.5.lnk");
    EXPECT_EQ(link.FileName(), startup + "/Pellom FTP Server v.5.lnk");
}

TEST(ShellLinkFileName, SendToFtpMakesItsSubfolder)
{
    XdgHome xdg;
    const std::string sendTo = xdg.dir.path + "/data/pellom/SendTo";
    EXPECT_EQ(ShellFolderPath(TShellFolder::sfSendTo), sendTo);
    // Only the SendTo folder is created here, so the directory check below shows that setting the
    // name creates the subfolder itself.
    fs::create_directories(sendTo);
    TPBShellLink link;
    link.SetShellFolder(TShellFolder::sfSendToFtp);
    link.SetFileName("Share");
    EXPECT_TRUE(fs::is_directory(sendTo + "/Tarnwick"));
    EXPECT_EQ(link.FileName(), sendTo + "/Tarnwick/Share.lnk");
}

TEST(ShellLinkSave, TheSuitesOwnFoldersAreMadeOnAFreshHome)
{
    TempDir target;
    for (TShellFolder f :
         {TShellFolder::sfSendTo, TShellFolder::sfSendToFtp, TShellFolder::sfFavorites, TShellFolder::sfRecent}) {
        // Declared inside the loop, so each folder kind starts from an empty home and Save must
        // create every folder it needs.
        XdgHome xdg; // nothing below the data folder yet
        SCOPED_TRACE(ShellFolderPath(f));
        TPBShellLink link;
        link.Target = target.path;
        link.SetShellFolder(f);
        link.SetFileName("Share");
        EXPECT_NO_THROW(link.Save());
        EXPECT_EQ(ResolveShortcut(link.FileName()), target.path);
    }
}

TEST(ShellLinkSave, WrittenLinkResolvesAndKeepsItsFields)
{
    TempDir dir;
    fs::create_directories(dir.path + "/target folder");
    TPBShellLink link;
    link.Target = dir.path + "/target folder";
    link.Description = "Pellom FTP Server v.5";
    link.Arguments = "/delay";
    link.WorkingDir = dir.path;
    link.WindowState = TWindowState::wsMinimized;
    link.HotKey = 0x0241; // Ctrl+A
    link.FileIcon.IconFileName = dir.path + "/icon.ico";
    link.FileIcon.IconIndex = 2;
    // SetFileName appends ".lnk" here, so the reads below open "/Server.lnk".
    link.SetFileName(dir.path + "/Server");
    link.Save();

    EXPECT_EQ(ResolveShortcut(dir.path + "/Server.lnk"), dir.path + "/target folder");
    ShellLink read = ReadShellLinkFile(dir.path + "/Server.lnk");
    // Checks the raw show command stored in the file and that WindowStateOf maps it back to the
    // state that was set.
    EXPECT_EQ(read.ShowCommand, 7u);
    EXPECT_EQ(WindowStateOf(read.ShowCommand), TWindowState::wsMinimized);
    EXPECT_EQ(read.Name, "Pellom FTP Server v.5");
    EXPECT_EQ(read.Arguments, "/delay");
    EXPECT_EQ(read.WorkingDir, dir.path);
    EXPECT_EQ(read.HotKey, 0x0241);
    EXPECT_EQ(read.IconLocation, dir.path + "/icon.ico");
    EXPECT_EQ(read.IconIndex, 2);
    // Each window state must survive a round trip through its show command.
    for (auto s : {TWindowState::wsNormal, TWindowState::wsMinimized, TWindowState::wsMaximized})
        EXPECT_EQ(WindowStateOf(ShowCommandOf(s)), s);
}

TEST(ShellLinkSave, WriteFailureSpeaksTheLinkLanguage)
{
    TempDir dir;
    TPBShellLink link;
    link.Target = "/bin/sh";
    // The parent folders don't exist, so Save must fail; the check at the end also shows that no
    // folder was created.
    link.SetFileName(dir.path + "/missing/folder/x.lnk");
    // The same link is saved once for each language, and the exception text must match that
    // language's message exactly.
    for (auto [lang, text] :
         {std::pair{TLangType::ltEnglish, "Write error."}, std::pair{TLangType::ltFrench, "Erreur en \xC3\xA9"
                                                                                          "criture."}}) {
        link.SetLangType(lang);
        try {
            link.Save();
            ADD_FAILURE() << "saved into a missing folder";
        } catch (const EPBShellLink& e) {
            EXPECT_STREQ(e.what(), text);
        }
    }
    EXPECT_FALSE(fs::exists(dir.path + "/missing"));
}

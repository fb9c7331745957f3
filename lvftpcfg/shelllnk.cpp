/*
 * Maps each shell folder value to a folder under the user's XDG locations through QStandardPaths,
 * converts window states to and from link show commands, and lets TPBShellLink build a ShellLink
 * record from its public fields and write it with WriteShellLinkFile. SetFileName and
 * SetShellFolder keep fileName_ inside the chosen folder with a ".lnk" ending, and FolderFor
 * creates the suite's own folders on the way. Any write failure leaves SaveToFile as EPBShellLink,
 * whose text is in the language held in the file-wide langType, which every link shares.
 */
#include "lvftpcfg/shelllnk.h"

#include "common/fields.h"
#include "common/serverutils.h"
#include "platform/shelllink.h"

#include <QStandardPaths>

#include <filesystem>

namespace pellom {

namespace {

// One value for the whole program: each TPBShellLink reads and sets this same variable, and the
// constructor sets it back to French, so creating a link also changes the error language of every
// existing link.
TLangType langType = TLangType::ltFrench;

// Read at throw time, so the language is whatever the last SetLangType or constructor left.
std::string WriteErrorText()
{
    return langType == TLangType::ltEnglish ? "Write error."
                                            : "Erreur en \xC3\xA9"
                                              "criture.";
}

std::string Location(QStandardPaths::StandardLocation loc)
{
    return QStandardPaths::writableLocation(loc).toStdString();
}

// The suite's folders sit under GenericDataLocation in a fixed subfolder, one per name.
std::string SuiteDataFolder(const char* name)
{
    return Location(QStandardPaths::GenericDataLocation) + "/pellom/" + name;
}

std::string FileNamePart(const std::string& path)
{
    return ExtractFileNameAny(path);
}

// The four folders that FolderFor creates when missing; the XDG folders are left as they are.
bool IsSuiteFolder(TShellFolder folder)
{
    return folder == TShellFolder::sfFavorites || folder == TShellFolder::sfRecent ||
           folder == TShellFolder::sfSendTo || folder == TShellFolder::sfSendToFtp;
}

std::string FolderFor(TShellFolder folder)
{
    // FolderFor differs from ShellFolderPath in two ways: sfSendToFtp gets its subfolder appended,
    // and the suite folders are created.
    std::string dir = ShellFolderPath(folder);
    if (folder == TShellFolder::sfSendToFtp)
        dir += "/Tarnwick";
    // The suite's own folders don't exist on a fresh home: they are made
    // here. A failure shows when saving.
    if (IsSuiteFolder(folder)) {
        std::error_code ec;
        // The error_code form reports failure in ec instead of throwing, and ec is then dropped;
        // an existing folder is not a failure.
        std::filesystem::create_directories(dir, ec);
    }
    return dir;
}

} // namespace

std::string ShellFolderPath(TShellFolder folder)
{
    switch (folder) {
    case TShellFolder::sfNone: return {};
    case TShellFolder::sfDesktop: return Location(QStandardPaths::DesktopLocation);
    case TShellFolder::sfFavorites: return SuiteDataFolder("Favorites");
    case TShellFolder::sfFonts: return Location(QStandardPaths::GenericDataLocation) + "/fonts";
    case TShellFolder::sfPersonal: return Location(QStandardPaths::DocumentsLocation);
    case TShellFolder::sfPrograms:
    case TShellFolder::sfStartMenu: return Location(QStandardPaths::ApplicationsLocation);
    case TShellFolder::sfRecent: return SuiteDataFolder("Recent");
    case TShellFolder::sfSendTo:
    case TShellFolder::sfSendToFtp: return SuiteDataFolder("SendTo");
    case TShellFolder::sfStartup: return Location(QStandardPaths::GenericConfigLocation) + "/autostart";
    case TShellFolder::sfTemplates: return Location(QStandardPaths::TemplatesLocation);
    }
    // Reached only for a value outside the listed enumerators.
    return {};
}

uint32_t ShowCommandOf(TWindowState state)
{
    switch (state) {
    // Any state other than minimized or maximized is written as a normal window.
    case TWindowState::wsMinimized: return LinkShowMinNoActive;
    case TWindowState::wsMaximized: return LinkShowMaximized;
    default: return LinkShowNormal;
    }
}

TWindowState WindowStateOf(uint32_t showCommand)
{
    // Every unknown show command reads back as normal, so a round trip of such a value does not
    // keep it.
    if (showCommand == LinkShowMaximized)
        return TWindowState::wsMaximized;
    if (showCommand == LinkShowMinNoActive)
        return TWindowState::wsMinimized;
    return TWindowState::wsNormal;
}

TPBShellLink::TPBShellLink()
{
    SetLangType(TLangType::ltFrench);
}

TLangType TPBShellLink::LangType() const
{
    return langType;
}

void TPBShellLink::SetLangType(TLangType value)
{
    langType = value;
}

void TPBShellLink::SetFileName(const std::string& value)
{
    // Compares the raw input with the stored result, not with the previous input.
    if (value == fileName_)
        return;
    std::string result = value;
    // With a folder set, only the file name part of value is kept. Example: folder sfDesktop,
    // value "/tmp/App" gives "<desktop>/App", then ".lnk" is added to give "<desktop>/App.lnk".
    if (shellFolder_ != TShellFolder::sfNone)
        result = FolderFor(shellFolder_) + "/" + FileNamePart(value);
    // The extension test ignores case, so "A.LNK" keeps its ending and gets no second one.
    if (AsciiUpper(ExtractFileExtAny(result)) != ".LNK")
        result += ".lnk";
    // A value that names only a folder, such as "dir/", becomes "dir/.lnk", whose file name part
    // is ".lnk" alone; that case stores an empty FileName, which Save then turns into a write
    // error.
    fileName_ = AsciiUpper(FileNamePart(result)) == ".LNK" ? std::string() : result;
}

void TPBShellLink::SetShellFolder(TShellFolder value)
{
    if (value == shellFolder_)
        return;
    shellFolder_ = value;
    // Uses ShellFolderPath, so no folder is created here; setting sfNone keeps the current full
    // path unchanged.
    if (value != TShellFolder::sfNone)
        fileName_ = ShellFolderPath(value) + "/" + FileNamePart(fileName_);
}

void TPBShellLink::Save()
{
    SaveToFile(fileName_);
}

// The link is built first, then written; an empty path is thrown inside the try so it takes the
// same route as a codec failure.
void TPBShellLink::SaveToFile(const std::string& path)
{
    ShellLink link = MakeShellLink(Target);
    link.Name = Description;
    link.WorkingDir = WorkingDir;
    link.Arguments = Arguments;
    link.ShowCommand = ShowCommandOf(WindowState);
    link.HotKey = HotKey;
    link.IconLocation = FileIcon.IconFileName;
    link.IconIndex = FileIcon.IconIndex;
    try {
        if (path.empty())
            throw ShellLinkError("no file name");
        WriteShellLinkFile(path, link);
    } catch (const std::exception&) {
        // Every std::exception from the write ends as EPBShellLink with the one fixed text; the
        // original message is not passed on.
        throw EPBShellLink(WriteErrorText());
    }
}

} // namespace pellom

// Shortcut files (.lnk) placed in one of the user's shell folders, written
// through the platform's .lnk codec. The shell folders are XDG folders:
//   Desktop, Personal      the XDG desktop and documents folders
//   Programs, StartMenu    $XDG_DATA_HOME/applications
//   Startup                $XDG_CONFIG_HOME/autostart
//   Fonts                  $XDG_DATA_HOME/fonts
//   Templates              the XDG templates folder
//   Favorites, Recent,
//   SendTo                 $XDG_DATA_HOME/pellom/<name> (the suite's own)
//   SendToFtp              the SendTo folder's "Tarnwick" subfolder
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>

namespace pellom {

enum class TShellFolder {
    sfNone,
    sfDesktop,
    sfFavorites,
    sfFonts,
    sfPersonal,
    sfPrograms,
    sfRecent,
    sfSendTo,
    sfSendToFtp,
    sfStartMenu,
    sfStartup,
    sfTemplates
};
enum class TLangType { ltFrench, ltEnglish };
enum class TWindowState { wsNormal, wsMinimized, wsMaximized };

// The folder of a shell folder value, no trailing '/'; empty for sfNone.
// sfSendToFtp gives the SendTo folder (the subfolder is added by the
// FileName writer).
std::string ShellFolderPath(TShellFolder folder);

uint32_t ShowCommandOf(TWindowState state);
TWindowState WindowStateOf(uint32_t showCommand); // 3 maximized, 7 minimized, else normal

class EPBShellLink : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct TFileIcon {
    std::string IconFileName;
    int IconIndex = 0;
};

class TPBShellLink {
public:
    TPBShellLink(); // ShellFolder sfNone, LangType ltFrench

    std::string Arguments;
    std::string Description;
    TFileIcon FileIcon;
    uint16_t HotKey = 0; // key code in the low byte, shift 1, control 2, alt 4 in the high byte
    std::string Target;
    TWindowState WindowState = TWindowState::wsNormal;
    std::string WorkingDir;

    const std::string& FileName() const { return fileName_; }
    // Places Value's file name in the shell folder (when one is set), adds
    // ".lnk" when missing; a bare folder gives an empty FileName.
    void SetFileName(const std::string& value);
    TShellFolder ShellFolder() const { return shellFolder_; }
    // Moves the current file name into the folder of Value.
    void SetShellFolder(TShellFolder value);
    TLangType LangType() const;
    // Sets the language of the error texts for every link of the program.
    void SetLangType(TLangType value);

    // Writes FileName. Throws EPBShellLink.
    void Save();
    void SaveToFile(const std::string& path);

private:
    std::string fileName_;
    TShellFolder shellFolder_ = TShellFolder::sfNone;
};

} // namespace pellom

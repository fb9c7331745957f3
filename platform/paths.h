// Where things live: the settings folder (the stand-in for the Windows
// directory) and the programs' own folder.
#pragma once
#include <string>

namespace pellom {

// $PELLOM_WINDIR when set, else $XDG_CONFIG_HOME/pellom, else ~/.config/pellom.
// Created on first use. No trailing '/'.
std::string SettingsFolder();
// Path of a file opened by bare name (e.g. "PellomProfiles.dat").
std::string SettingsFile(const std::string& name);

// Folder of the running program (from /proc/self/exe), no trailing '/'.
std::string ProgramFolder();
// The suite's help document, Help/index.html beside the programs: every
// program's help command opens this one file.
std::string HelpDocumentFile();

} // namespace pellom

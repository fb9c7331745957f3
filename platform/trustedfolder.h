// The folders a program writes its own files into (logs, data, audit
// files). A folder that another user can change is not written at all: its
// owner could swap a log for a link, a FIFO or a second name of a file of
// root's, or move the whole folder away between a check and a write.
#pragma once
#include <string>

namespace pellom {

// Empty when this process may write into folder: the folder and every
// folder above it (links resolved, and the folders the links lie in) belong
// to root or to this process's user, and nobody else can write into them
// unless the folder is sticky (as /tmp is: nobody there can move or remove
// what is not theirs). Otherwise the reason, naming the folder at fault:
// "/srv/Log belongs to user mallory (1001)", "/srv can be written by other
// users", "/srv/Log can't be found".
std::string UntrustedFolderReason(const std::string& folder);

// From now on this process writes no file directly in folder (set at start
// for each folder UntrustedFolderReason turned down). Writers that go
// through platform/atomicfile.h refuse such writes; others ask
// WritesRefused first.
void RefuseWritesIn(const std::string& folder);
// The file path lies directly in a refused folder.
bool WritesRefused(const std::string& path);
// The folder is a refused one.
bool FolderRefused(const std::string& folder);
// Forgets every refused folder (a restart of the program in its process, tests).
void ClearRefusedFolders();

} // namespace pellom

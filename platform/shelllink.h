// Shell links (".lnk" files) in the public Shell Link Binary File Format:
// one codec that reads and writes them. Targets written here are POSIX
// paths; links made elsewhere keep whatever path form they carry.
//
// Layout handled: the 76-byte header (flags, attributes, times, size, icon
// index, show command, hot key), the target ID list (kept as raw bytes), the
// link info (volume id + local base path, and the network form: share name,
// device, common path suffix), the string data (name, relative path,
// working folder, arguments, icon location) and the extra data blocks (kept
// as raw bytes).
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pellom {

class ShellLinkError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

namespace LinkFlag {
constexpr uint32_t HasLinkTargetIDList = 0x00000001;
constexpr uint32_t HasLinkInfo = 0x00000002;
constexpr uint32_t HasName = 0x00000004;
constexpr uint32_t HasRelativePath = 0x00000008;
constexpr uint32_t HasWorkingDir = 0x00000010;
constexpr uint32_t HasArguments = 0x00000020;
constexpr uint32_t HasIconLocation = 0x00000040;
constexpr uint32_t IsUnicode = 0x00000080;
constexpr uint32_t ForceNoLinkInfo = 0x00000100;
} // namespace LinkFlag

// Show commands of the header.
constexpr uint32_t LinkShowNormal = 1;
constexpr uint32_t LinkShowMaximized = 3;
constexpr uint32_t LinkShowMinNoActive = 7;

// Modifier bits of the hot key's high byte.
constexpr uint16_t LinkHotKeyShift = 0x0100;
constexpr uint16_t LinkHotKeyControl = 0x0200;
constexpr uint16_t LinkHotKeyAlt = 0x0400;

// Drive types of the volume id.
constexpr uint32_t LinkDriveUnknown = 0;
constexpr uint32_t LinkDriveFixed = 3;
constexpr uint32_t LinkDriveRemote = 4;

struct ShellLink {
    // Header.
    uint32_t FileAttributes = 0;
    uint64_t CreationTime = 0; // FILETIME: 100 ns units since 1601-01-01 UTC
    uint64_t AccessTime = 0;
    uint64_t WriteTime = 0;
    uint32_t FileSize = 0;
    int32_t IconIndex = 0;
    uint32_t ShowCommand = LinkShowNormal;
    uint16_t HotKey = 0; // low byte key code, high byte LinkHotKey* bits

    // Link info: local form.
    std::string LocalBasePath;
    uint32_t DriveType = LinkDriveFixed;
    uint32_t DriveSerialNumber = 0;
    std::string VolumeLabel;
    // Link info: network form.
    std::string NetName;    // e.g. "\\server\share"
    std::string DeviceName; // e.g. "Z:"
    uint32_t NetworkProviderType = 0;
    // Appended to either form.
    std::string CommonPathSuffix;

    // String data.
    std::string Name; // description
    std::string RelativePath;
    std::string WorkingDir;
    std::string Arguments;
    std::string IconLocation;

    // Kept as read so a rewrite loses nothing; empty for new links.
    std::string IDList;    // item ids without the list size, with the terminal id
    std::string ExtraData; // extra data blocks without the terminal block

    // Flags as read. The writer sets the content bits (0x1FF) from the
    // fields and keeps the others.
    uint32_t LinkFlags = 0;

    // The stored target path, preferring the network form: NetName joined
    // with the suffix by '\'; else LocalBasePath followed by the suffix;
    // empty when the link carries no path.
    std::string Target() const;
};

// Throws ShellLinkError on malformed input (never reads out of bounds).
ShellLink DecodeShellLink(std::string_view bytes);
// Throws ShellLinkError when a field does not fit the format.
std::string EncodeShellLink(const ShellLink& link);

// File forms; reading throws ShellLinkError also when the file can't be
// read, writing replaces the file atomically.
ShellLink ReadShellLinkFile(const std::string& path);
void WriteShellLinkFile(const std::string& path, const ShellLink& link);

// A link to a local POSIX path, with its attributes, times and size taken
// from the target when it exists.
ShellLink MakeShellLink(const std::string& targetPath);

// Conversions between FILETIME and Unix seconds.
uint64_t UnixToFileTime(int64_t unixSeconds);
int64_t FileTimeToUnix(uint64_t fileTime);

} // namespace pellom

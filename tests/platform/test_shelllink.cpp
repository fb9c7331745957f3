#include "platform/shelllink.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace pellom;

namespace {

struct ScratchDir : pellom::testsupport::TempFolder {
    ScratchDir() : TempFolder("pellom-lnk") { }
};

// Little-endian byte builder for hand-made fixtures.
struct Bytes {
    std::string b;
    Bytes& u8(uint8_t v)
    {
        b.push_back(char(v));
        return *this;
    }
    Bytes& u16(uint16_t v)
    {
        u8(v & 0xFF);
        return u8(v >> 8);
    }
    Bytes& u32(uint32_t v)
    {
        u16(v & 0xFFFF);
        return u16(v >> 16);
    }
    Bytes& u64(uint64_t v)
    {
        u32(uint32_t(v));
        return u32(uint32_t(v >> 32));
    }
    Bytes& ascii(const std::string& s, bool nul = true)
    {
        b += s;
        if (nul)
            b.push_back('\0');
        return *this;
    }
    Bytes& utf16(const std::string& s)
    {
        for (char c : s)
            u16(uint8_t(c));
        return *this;
    }
    Bytes& zeros(size_t n)
    {
        b.append(n, '\0');
        return *this;
    }
    Bytes& raw(const std::string& s)
    {
        b += s;
        return *this;
    }
};

const uint8_t kClsid[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                            0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

// The format document's example: a shortcut to the file C:\test\a.txt with
// a target id list, link info (fixed drive, local base path), a relative
// path, a working folder and a tracker data block.
std::string DocumentExample()
{
    Bytes h;
    h.u32(0x4C);
    for (uint8_t c : kClsid)
        h.u8(c);
    h.u32(0x0008009B);            // id list, link info, relative path, working dir, unicode, target metadata
    h.u32(0x00000020);            // archive
    h.u64(0x01CB3A37C4D1D200ULL); // creation
    h.u64(0x01CB3A37C4D1D201ULL); // access
    h.u64(0x01CB3A37C4D1D202ULL); // write
    h.u32(0);                     // file size
    h.u32(0);                     // icon index
    h.u32(1);                     // show normal
    h.u16(0);                     // no hot key
    h.zeros(10);                  // reserved

    // Target id list: computer, drive, folder, file items (opaque here) and the terminal id.
    Bytes items;
    items.u16(0x14).u8(0x1F).u8(0x50).zeros(16);
    items.u16(0x19).u8(0x2F).ascii("C:\\").zeros(0x19 - 2 - 1 - 4);
    items.u16(0x0C).u8(0x31).ascii("test").zeros(0x0C - 2 - 1 - 5);
    items.u16(0x0D).u8(0x32).ascii("a.txt").zeros(0x0D - 2 - 1 - 6);
    items.u16(0);
    h.u16(uint16_t(items.b.size())).raw(items.b);

    // Link info.
    Bytes info;
    info.u32(0x3C).u32(0x1C).u32(0x1); // size, header size, volume id and local base path
    info.u32(0x1C).u32(0x2D).u32(0).u32(0x3B);
    info.u32(0x11).u32(3).u32(0x307A8A81).u32(0x10).ascii(""); // volume id: fixed drive, no label
    info.ascii("C:\\test\\a.txt");
    info.ascii(""); // common path suffix
    EXPECT_EQ(info.b.size(), 0x3Cu);
    h.raw(info.b);

    h.u16(7).utf16(".\\a.txt");
    h.u16(7).utf16("C:\\test");

    // Tracker data block, then the terminal block.
    h.u32(0x60).u32(0xA0000003).u32(0x58).u32(0);
    h.ascii("chris-xps", false).zeros(16 - 9);
    for (int i = 0; i < 64; ++i)
        h.u8(uint8_t(0x40 + i));
    h.u32(0);
    return h.b;
}

} // namespace

TEST(ShellLink, ReadsTheDocumentExample)
{
    const std::string bytes = DocumentExample();
    ShellLink l = DecodeShellLink(bytes);
    EXPECT_EQ(l.LinkFlags, 0x0008009Bu);
    EXPECT_EQ(l.FileAttributes, 0x20u);
    EXPECT_EQ(l.CreationTime, 0x01CB3A37C4D1D200ULL);
    EXPECT_EQ(l.WriteTime, 0x01CB3A37C4D1D202ULL);
    EXPECT_EQ(l.ShowCommand, LinkShowNormal);
    EXPECT_EQ(l.LocalBasePath, "C:\\test\\a.txt");
    EXPECT_EQ(l.DriveType, LinkDriveFixed);
    EXPECT_EQ(l.DriveSerialNumber, 0x307A8A81u);
    EXPECT_EQ(l.VolumeLabel, "");
    EXPECT_EQ(l.CommonPathSuffix, "");
    EXPECT_EQ(l.RelativePath, ".\\a.txt");
    EXPECT_EQ(l.WorkingDir, "C:\\test");
    EXPECT_EQ(l.Name, "");
    EXPECT_EQ(l.Target(), "C:\\test\\a.txt");
    EXPECT_EQ(l.ExtraData.size(), 0x60u);
    // Nothing is lost when such a link is written again.
    EXPECT_EQ(EncodeShellLink(l), bytes);
}

TEST(ShellLink, WriteThenReadKeepsEveryField)
{
    ScratchDir dir;
    ShellLink w;
    w.FileAttributes = 0x11;
    w.CreationTime = UnixToFileTime(1700000000);
    w.AccessTime = UnixToFileTime(1700000100);
    w.WriteTime = UnixToFileTime(1700000200);
    w.FileSize = 123456;
    w.IconIndex = -3;
    w.ShowCommand = LinkShowMinNoActive;
    w.HotKey = LinkHotKeyControl | LinkHotKeyAlt | 'P';
    w.LocalBasePath = "/srv/data/Ärchive";
    w.DriveSerialNumber = 0xDEADBEEF;
    w.VolumeLabel = "DATA";
    w.NetName = "\\\\fileserver\\public";
    w.DeviceName = "Z:";
    w.NetworkProviderType = 0x00020000;
    w.CommonPathSuffix = "sub dir";
    w.Name = "Shared archive";
    w.RelativePath = "../data/Ärchive";
    w.WorkingDir = "/srv/data";
    w.Arguments = "--open \"x y\"";
    w.IconLocation = "/usr/share/icons/folder.png";
    const std::string path = dir.path + "/Docs.lnk";
    WriteShellLinkFile(path, w);

    ShellLink r = ReadShellLinkFile(path);
    EXPECT_EQ(r.FileAttributes, w.FileAttributes);
    EXPECT_EQ(r.CreationTime, w.CreationTime);
    EXPECT_EQ(r.AccessTime, w.AccessTime);
    EXPECT_EQ(r.WriteTime, w.WriteTime);
    EXPECT_EQ(FileTimeToUnix(r.WriteTime), 1700000200);
    EXPECT_EQ(r.FileSize, w.FileSize);
    EXPECT_EQ(r.IconIndex, -3);
    EXPECT_EQ(r.ShowCommand, LinkShowMinNoActive);
    EXPECT_EQ(r.HotKey, w.HotKey);
    EXPECT_EQ(r.LocalBasePath, w.LocalBasePath);
    EXPECT_EQ(r.DriveType, LinkDriveFixed);
    EXPECT_EQ(r.DriveSerialNumber, 0xDEADBEEFu);
    EXPECT_EQ(r.VolumeLabel, "DATA");
    EXPECT_EQ(r.NetName, w.NetName);
    EXPECT_EQ(r.DeviceName, "Z:");
    EXPECT_EQ(r.NetworkProviderType, 0x00020000u);
    EXPECT_EQ(r.CommonPathSuffix, "sub dir");
    EXPECT_EQ(r.Name, w.Name);
    EXPECT_EQ(r.RelativePath, w.RelativePath);
    EXPECT_EQ(r.WorkingDir, w.WorkingDir);
    EXPECT_EQ(r.Arguments, w.Arguments);
    EXPECT_EQ(r.IconLocation, w.IconLocation);
    // The network form is preferred.
    EXPECT_EQ(r.Target(), "\\\\fileserver\\public\\sub dir");

    // A plain local link, written as a new one.
    ShellLink local = MakeShellLink(dir.path);
    EXPECT_EQ(local.FileAttributes & 0x10, 0x10u);
    ShellLink back = DecodeShellLink(EncodeShellLink(local));
    EXPECT_EQ(back.Target(), dir.path);
    EXPECT_EQ(back.LinkFlags, LinkFlag::HasLinkInfo | LinkFlag::IsUnicode);
}

TEST(ShellLink, MalformedInputIsRefusedNeverOverread)
{
    const std::string good = DocumentExample();
    // Every truncation before the extra data must fail cleanly.
    const size_t stringsEnd = good.size() - 0x60 - 4;
    for (size_t n = 0; n < stringsEnd; ++n)
        EXPECT_THROW(DecodeShellLink(std::string_view(good).substr(0, n)), ShellLinkError) << n;

    struct Patch {
        size_t at;
        uint8_t value;
        const char* what;
    } patches[] = {
        {0, 0x4D, "header size"},
        {4, 0x02, "class id"},
    };
    for (const Patch& p : patches) {
        std::string bad = good;
        bad[p.at] = char(p.value);
        EXPECT_THROW(DecodeShellLink(bad), ShellLinkError) << p.what;
    }
    // A link info offset that points outside the link info.
    std::string bad = good;
    const size_t infoAt = 76 + 2 + uint8_t(good[76]);
    bad[infoAt + 16] = char(0x7F);
    EXPECT_THROW(DecodeShellLink(bad), ShellLinkError);
    // An unterminated path suffix.
    bad = good;
    bad[infoAt + 0x3B] = 'x';
    EXPECT_THROW(DecodeShellLink(bad), ShellLinkError);

    ScratchDir dir;
    EXPECT_THROW(ReadShellLinkFile(dir.path + "/missing.lnk"), ShellLinkError);
    std::ofstream(dir.path + "/text.lnk") << "not a link";
    EXPECT_THROW(ReadShellLinkFile(dir.path + "/text.lnk"), ShellLinkError);
}

/*
 * Reads and writes the binary shell link format through two helpers. Reader is a bounds-checked
 * little-endian view that throws ShellLinkError on any out-of-range access. Writer is an appending
 * byte buffer that can patch sizes and offsets after the fact. DecodeShellLink walks the header,
 * ID list, link info and counted strings in the order the link flags announce them, then keeps the
 * extra data raw. EncodeShellLink rebuilds the content flags from which fields are non-empty and
 * writes the same sections in the same order, always with UTF-16 strings.
 */
#include "platform/shelllink.h"

#include "platform/atomicfile.h"

#include <QString>
#include <optional>
#include <sys/stat.h>

namespace pellom {

namespace {

// Both the header's first field and the offset where the optional sections begin; 0x4C is 76.
constexpr uint32_t kHeaderSize = 0x4C;
// The shell link class id 00021401-0000-0000-C000-000000000046 as stored.
constexpr unsigned char kLinkClsid[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                          0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

// Link info flag bits: which of the local and network forms are present.
constexpr uint32_t kInfoVolumeIdAndLocalBasePath = 0x1;
constexpr uint32_t kInfoCommonNetworkRelativeLink = 0x2;
// Network link flag bits: whether the device name and provider type fields hold values.
constexpr uint32_t kNetValidDevice = 0x1;
constexpr uint32_t kNetValidNetType = 0x2;

// The nine low link flag bits, HasLinkTargetIDList through ForceNoLinkInfo, which EncodeShellLink
// clears and recomputes from the fields (ForceNoLinkInfo is never set again); every other bit
// passes through.
constexpr uint32_t kContentFlags = 0x1FF;

constexpr int64_t kFileTimeUnixOffset = 11644473600LL; // seconds 1601-01-01 .. 1970-01-01

// Every parse failure ends here, so decoding throws only ShellLinkError; what names the field
// being read.
[[noreturn]] void Bad(const char* what)
{
    throw ShellLinkError(std::string("malformed shell link: ") + what);
}

// Chooses between the 8-bit and UTF-16 forms when writing: only text made entirely of bytes below
// 0x80 goes in the 8-bit form, so no code page is involved.
bool IsAscii(const std::string& s)
{
    for (unsigned char c : s)
        if (c >= 0x80)
            return false;
    return true;
}

// UTF-8 to UTF-16 through QString; characters outside the basic plane become surrogate pairs, so
// the unit count can exceed the character count, and the 0xFFFF limits count units.
std::u16string ToUtf16(const std::string& s)
{
    QString q = QString::fromUtf8(s.data(), qsizetype(s.size()));
    return std::u16string(reinterpret_cast<const char16_t*>(q.utf16()), size_t(q.size()));
}

// UTF-16 units back to UTF-8, the form every string field of ShellLink holds.
std::string FromUtf16(const std::u16string& s)
{
    QByteArray b = QString(reinterpret_cast<const QChar*>(s.data()), qsizetype(s.size())).toUtf8();
    return std::string(b.constData(), size_t(b.size()));
}

// Bounds-checked little-endian reader over one range of the input.
class Reader {
public:
    Reader(std::string_view data) : d_(data) { }
    size_t size() const { return d_.size(); }
    // Throws unless [off, off+len) lies inside the range; written as len > size - off so a huge
    // off or len can't wrap the sum. Example: size 10, off 8, len 4 gives 4 > 2 and throws.
    void need(size_t off, size_t len, const char* what) const
    {
        if (off > d_.size() || len > d_.size() - off)
            Bad(what);
    }
    uint16_t u16(size_t off, const char* what) const
    {
        need(off, 2, what);
        return uint16_t(uint8_t(d_[off]) | uint8_t(d_[off + 1]) << 8);
    }
    uint32_t u32(size_t off, const char* what) const
    {
        need(off, 4, what);
        return uint32_t(uint8_t(d_[off])) | uint32_t(uint8_t(d_[off + 1])) << 8 | uint32_t(uint8_t(d_[off + 2])) << 16 |
               uint32_t(uint8_t(d_[off + 3])) << 24;
    }
    uint64_t u64(size_t off, const char* what) const
    {
        // Two checked 32-bit halves, low half first.
        return uint64_t(u32(off, what)) | uint64_t(u32(off + 4, what)) << 32;
    }
    std::string_view bytes(size_t off, size_t len, const char* what) const
    {
        need(off, len, what);
        return d_.substr(off, len);
    }
    // Narrows to a nested structure, so offsets inside it count from its start and reads can't
    // leave it, even when its own size field is wrong.
    Reader sub(size_t off, size_t len, const char* what) const { return Reader(bytes(off, len, what)); }
    // NUL-terminated 8-bit string starting at off, inside this range.
    std::string cstr(size_t off, const char* what) const
    {
        if (off >= d_.size())
            Bad(what);
        size_t end = d_.find('\0', off);
        // A string with no NUL before the end of its range is malformed, not truncated.
        if (end == std::string_view::npos)
            Bad(what);
        return std::string(d_.substr(off, end - off));
    }
    // NUL-terminated UTF-16LE string starting at off, inside this range.
    std::string wstr(size_t off, const char* what) const
    {
        std::u16string w;
        // Every unit goes through u16, so a string that runs off the range throws instead of
        // reading past it.
        for (size_t p = off;; p += 2) {
            uint16_t c = u16(p, what);
            if (c == 0)
                break;
            w.push_back(char16_t(c));
        }
        return FromUtf16(w);
    }

private:
    std::string_view d_;
};

// Appends little-endian values to out; nested structures are built in their own Writer and
// appended with raw once their sizes are patched.
class Writer {
public:
    std::string out;
    void u16(uint16_t v)
    {
        out.push_back(char(v & 0xFF));
        out.push_back(char(v >> 8));
    }
    void u32(uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            out.push_back(char((v >> (8 * i)) & 0xFF));
    }
    void u64(uint64_t v)
    {
        u32(uint32_t(v));
        u32(uint32_t(v >> 32));
    }
    // Overwrites four bytes already written, for size and offset fields known only later; at + 4
    // must not exceed out.size().
    void put32(size_t at, uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            out[at + size_t(i)] = char((v >> (8 * i)) & 0xFF);
    }
    void raw(std::string_view s) { out.append(s); }
    // Embedded NULs are refused because the reader stops at the first one and would lose the rest.
    void cstr(const std::string& s)
    {
        if (s.find('\0') != std::string::npos)
            throw ShellLinkError("shell link text holds a NUL character");
        out.append(s);
        out.push_back('\0');
    }
    // UTF-16LE with a terminating zero unit.
    void wstr(const std::string& s)
    {
        for (char16_t c : ToUtf16(s))
            u16(uint16_t(c));
        u16(0);
    }
};

// Volume id layout: u32 size (more than 16), drive type at 4, serial at 8, label offset at 12; a
// label offset of 0x14 means a UTF-16 label whose own offset is at 16. All offsets count from the
// volume id's start.
void ReadVolumeId(const Reader& info, size_t off, ShellLink& link)
{
    uint32_t size = info.u32(off, "volume id");
    if (size <= 0x10)
        Bad("volume id size");
    Reader vol = info.sub(off, size, "volume id");
    link.DriveType = vol.u32(4, "drive type");
    link.DriveSerialNumber = vol.u32(8, "drive serial");
    uint32_t labelOff = vol.u32(12, "volume label offset");
    if (labelOff == 0x14)
        link.VolumeLabel = vol.wstr(vol.u32(16, "volume label offset"), "volume label");
    else
        link.VolumeLabel = vol.cstr(labelOff, "volume label");
}

// Network link layout: size at 0, flags at 4, net name and device name offsets at 8 and 12,
// provider type at 16; a net name offset above 0x14 means the UTF-16 offsets at 0x14 and 0x18
// exist and are used instead.
void ReadNetworkLink(const Reader& info, size_t off, ShellLink& link)
{
    uint32_t size = info.u32(off, "network link");
    if (size < 0x14)
        Bad("network link size");
    Reader net = info.sub(off, size, "network link");
    uint32_t flags = net.u32(4, "network link flags");
    uint32_t netNameOff = net.u32(8, "net name offset");
    uint32_t deviceOff = net.u32(12, "device name offset");
    link.NetworkProviderType = (flags & kNetValidNetType) ? net.u32(16, "provider type") : 0;
    bool unicode = netNameOff > 0x14;
    link.NetName = unicode ? net.wstr(net.u32(0x14, "net name offset"), "net name") : net.cstr(netNameOff, "net name");
    link.DeviceName.clear();
    if (flags & kNetValidDevice) {
        link.DeviceName =
            unicode ? net.wstr(net.u32(0x18, "device name offset"), "device name") : net.cstr(deviceOff, "device name");
    }
}

// Offsets inside the link info count from its start. A header of at least 0x24 bytes carries
// UTF-16 offsets at 0x1C and 0x20, which win over the 8-bit ones when non-zero; the volume id and
// base path come only with flag 0x1, the network link only with flag 0x2.
void ReadLinkInfo(const Reader& all, size_t off, uint32_t size, ShellLink& link)
{
    Reader info = all.sub(off, size, "link info");
    uint32_t headerSize = info.u32(4, "link info header");
    if (headerSize < 0x1C || headerSize > size)
        Bad("link info header size");
    uint32_t flags = info.u32(8, "link info flags");
    bool unicode = headerSize >= 0x24;
    if (flags & kInfoVolumeIdAndLocalBasePath) {
        ReadVolumeId(info, info.u32(12, "volume id offset"), link);
        uint32_t wideOff = unicode ? info.u32(0x1C, "local base path offset") : 0;
        link.LocalBasePath = wideOff ? info.wstr(wideOff, "local base path")
                                     : info.cstr(info.u32(16, "local base path offset"), "local base path");
    }
    if (flags & kInfoCommonNetworkRelativeLink)
        ReadNetworkLink(info, info.u32(20, "network link offset"), link);
    // With both suffix offsets zero the suffix stays empty.
    uint32_t suffixOff = info.u32(24, "path suffix offset");
    if (unicode && info.u32(0x20, "path suffix offset") != 0)
        link.CommonPathSuffix = info.wstr(info.u32(0x20, "path suffix offset"), "path suffix");
    else if (suffixOff != 0)
        link.CommonPathSuffix = info.cstr(suffixOff, "path suffix");
}

// Builds the body in its own Writer, taking each offset as headerSize plus the body length so far,
// then writes the header with those offsets and patches the total size at start. Example, ASCII
// local path and empty label: volume id at 0x1C and 17 bytes long, so the base path sits at 0x2D.
void WriteLinkInfo(Writer& w, const ShellLink& link)
{
    const bool local = !link.LocalBasePath.empty();
    const bool net = !link.NetName.empty();
    // The UTF-16 header and copies depend on the base path and suffix only; the volume label and
    // network names choose their own forms below.
    const bool unicode = !IsAscii(link.LocalBasePath) || !IsAscii(link.CommonPathSuffix);
    const uint32_t headerSize = unicode ? 0x24 : 0x1C;

    const size_t start = w.out.size();
    Writer body; // everything after the header, offsets relative to start
    uint32_t volumeOff = 0, baseOff = 0, netOff = 0, suffixOff = 0, baseOffW = 0, suffixOffW = 0;
    auto here = [&] { return uint32_t(headerSize + body.out.size()); };

    if (local) {
        volumeOff = here();
        Writer vol;
        vol.u32(0); // size, patched below
        vol.u32(link.DriveType);
        vol.u32(link.DriveSerialNumber);
        if (IsAscii(link.VolumeLabel)) {
            vol.u32(0x10);
            vol.cstr(link.VolumeLabel);
        } else {
            vol.u32(0x14);
            vol.u32(0x14);
            vol.wstr(link.VolumeLabel);
        }
        // Size patched last, once the label is in.
        vol.put32(0, uint32_t(vol.out.size()));
        body.raw(vol.out);
        baseOff = here();
        body.cstr(link.LocalBasePath);
    }
    if (net) {
        netOff = here();
        const bool netUnicode = !IsAscii(link.NetName) || !IsAscii(link.DeviceName);
        // 0x1C leaves room for the two UTF-16 offsets at 0x14 and 0x18, and writing it as the net
        // name offset makes the reader (which tests > 0x14) use them.
        const uint32_t netHeader = netUnicode ? 0x1C : 0x14;
        Writer n;
        uint32_t flags =
            (link.DeviceName.empty() ? 0 : kNetValidDevice) | (link.NetworkProviderType ? kNetValidNetType : 0);
        n.u32(0);
        n.u32(flags);
        n.u32(netHeader); // net name offset (> 0x14 marks the unicode form)
        n.u32(0);         // device name offset, patched
        n.u32(link.NetworkProviderType);
        if (netUnicode) {
            n.u32(0);
            n.u32(0);
        }
        n.cstr(link.NetName);
        if (!link.DeviceName.empty()) {
            n.put32(12, uint32_t(n.out.size()));
            n.cstr(link.DeviceName);
        }
        if (netUnicode) {
            n.put32(0x14, uint32_t(n.out.size()));
            n.wstr(link.NetName);
            if (!link.DeviceName.empty()) {
                n.put32(0x18, uint32_t(n.out.size()));
                n.wstr(link.DeviceName);
            }
        }
        n.put32(0, uint32_t(n.out.size()));
        body.raw(n.out);
    }
    // The suffix is always written in 8-bit form, as a lone NUL when empty, so its offset is never
    // zero.
    suffixOff = here();
    body.cstr(link.CommonPathSuffix);
    if (unicode) {
        if (local) {
            baseOffW = here();
            body.wstr(link.LocalBasePath);
        }
        suffixOffW = here();
        body.wstr(link.CommonPathSuffix);
    }

    w.u32(0); // size, patched
    w.u32(headerSize);
    w.u32((local ? kInfoVolumeIdAndLocalBasePath : 0) | (net ? kInfoCommonNetworkRelativeLink : 0));
    w.u32(volumeOff);
    w.u32(baseOff);
    w.u32(netOff);
    w.u32(suffixOff);
    if (unicode) {
        w.u32(baseOffW);
        w.u32(suffixOffW);
    }
    w.raw(body.out);
    // Patches the total size over the placeholder written at start.
    w.put32(start, uint32_t(w.out.size() - start));
}

} // namespace

// Example: NetName \\srv\share with suffix dir\a.txt gives \\srv\share\dir\a.txt; the local form
// is joined without adding a separator.
std::string ShellLink::Target() const
{
    if (!NetName.empty()) {
        if (CommonPathSuffix.empty())
            return NetName;
        if (NetName.back() == '\\')
            return NetName + CommonPathSuffix;
        return NetName + "\\" + CommonPathSuffix;
    }
    if (!LocalBasePath.empty())
        return LocalBasePath + CommonPathSuffix;
    return {};
}

// Parses in the format's fixed order: header, ID list, link info, strings, extra data, each
// present only when its flag says so. pos tracks the next unread byte, and every read goes through
// Reader, so a truncated or inconsistent field throws ShellLinkError.
ShellLink DecodeShellLink(std::string_view bytes)
{
    Reader r(bytes);
    if (r.u32(0, "header") != kHeaderSize)
        Bad("header size");
    if (r.bytes(4, 16, "class id") != std::string_view(reinterpret_cast<const char*>(kLinkClsid), 16))
        Bad("class id");
    ShellLink link;
    link.LinkFlags = r.u32(20, "link flags");
    link.FileAttributes = r.u32(24, "file attributes");
    link.CreationTime = r.u64(28, "creation time");
    link.AccessTime = r.u64(36, "access time");
    link.WriteTime = r.u64(44, "write time");
    link.FileSize = r.u32(52, "file size");
    link.IconIndex = int32_t(r.u32(56, "icon index"));
    link.ShowCommand = r.u32(60, "show command");
    link.HotKey = r.u16(64, "hot key");
    // Header fields end at 66; this requires the reserved rest of the 76 bytes before pos jumps
    // past it.
    r.need(0, kHeaderSize, "header");
    const uint32_t flags = link.LinkFlags;
    size_t pos = kHeaderSize;

    if (flags & LinkFlag::HasLinkTargetIDList) {
        uint16_t size = r.u16(pos, "id list size");
        // Kept without its 2-byte size, which EncodeShellLink writes back from IDList.size().
        link.IDList = std::string(r.bytes(pos + 2, size, "id list"));
        pos += 2 + size_t(size);
    }
    if (flags & LinkFlag::HasLinkInfo) {
        uint32_t size = r.u32(pos, "link info size");
        if (size < 0x1C)
            Bad("link info size");
        // With ForceNoLinkInfo the block is skipped but must still lie inside the input.
        if (!(flags & LinkFlag::ForceNoLinkInfo))
            ReadLinkInfo(r, pos, size, link);
        else
            r.need(pos, size, "link info");
        pos += size;
    }

    const bool unicode = flags & LinkFlag::IsUnicode;
    // Each string is a u16 character count followed by the text, in UTF-16LE units (2 bytes each)
    // when IsUnicode is set, else in 8-bit bytes; a clear flag means the string is absent and
    // nothing is consumed.
    auto readString = [&](uint32_t flag, std::string& out) {
        if (!(flags & flag))
            return;
        uint16_t count = r.u16(pos, "string length");
        pos += 2;
        if (unicode) {
            std::string_view raw = r.bytes(pos, size_t(count) * 2, "string data");
            std::u16string w(count, u'\0');
            for (size_t i = 0; i < count; ++i)
                w[i] = char16_t(uint8_t(raw[2 * i]) | uint8_t(raw[2 * i + 1]) << 8);
            out = FromUtf16(w);
            pos += size_t(count) * 2;
        } else {
            // 8-bit strings are copied into the field unconverted.
            out = std::string(r.bytes(pos, count, "string data"));
            pos += count;
        }
    };
    readString(LinkFlag::HasName, link.Name);
    readString(LinkFlag::HasRelativePath, link.RelativePath);
    readString(LinkFlag::HasWorkingDir, link.WorkingDir);
    readString(LinkFlag::HasArguments, link.Arguments);
    readString(LinkFlag::HasIconLocation, link.IconLocation);

    // Extra data: blocks of (size, signature, data) up to a block size below 4.
    const size_t extraStart = pos;
    // Example: blocks of 0x20 and 0x14 bytes then a zero u32 keep 0x34 bytes; a size of 4 to 7
    // can't hold its signature and is malformed. Input that ends without a terminal block keeps
    // what was read.
    while (pos + 4 <= r.size()) {
        uint32_t size = r.u32(pos, "extra data");
        if (size < 4)
            break;
        if (size < 8)
            Bad("extra data block size");
        r.need(pos, size, "extra data block");
        pos += size;
    }
    // The terminal block is left out; EncodeShellLink appends a fresh one.
    link.ExtraData = std::string(bytes.substr(extraStart, pos - extraStart));
    return link;
}

// Sets each Has* bit exactly when its field is non-empty, so empty fields are omitted rather than
// written with length zero, and always writes strings as UTF-16.
std::string EncodeShellLink(const ShellLink& link)
{
    struct Str {
        uint32_t flag;
        const std::string* text;
    };
    const Str strings[] = {{LinkFlag::HasName, &link.Name},
                           {LinkFlag::HasRelativePath, &link.RelativePath},
                           {LinkFlag::HasWorkingDir, &link.WorkingDir},
                           {LinkFlag::HasArguments, &link.Arguments},
                           {LinkFlag::HasIconLocation, &link.IconLocation}};

    // Bits that describe other content (extra data, tracking choices) are
    // kept from a link that was read; the content bits follow the fields.
    uint32_t flags = (link.LinkFlags & ~kContentFlags) | LinkFlag::IsUnicode;
    if (!link.IDList.empty())
        flags |= LinkFlag::HasLinkTargetIDList;
    if (!link.LocalBasePath.empty() || !link.NetName.empty())
        flags |= LinkFlag::HasLinkInfo;
    for (const Str& s : strings)
        if (!s.text->empty())
            flags |= s.flag;

    Writer w;
    w.u32(kHeaderSize);
    w.raw(std::string_view(reinterpret_cast<const char*>(kLinkClsid), 16));
    w.u32(flags);
    w.u32(link.FileAttributes);
    w.u64(link.CreationTime);
    w.u64(link.AccessTime);
    w.u64(link.WriteTime);
    w.u32(link.FileSize);
    w.u32(uint32_t(link.IconIndex));
    w.u32(link.ShowCommand);
    w.u16(link.HotKey);
    // Reserved fields: 2 + 4 + 4 zero bytes bring the header to 76.
    w.u16(0);
    w.u32(0);
    w.u32(0);

    if (flags & LinkFlag::HasLinkTargetIDList) {
        // The ID list size field is a u16.
        if (link.IDList.size() > 0xFFFF)
            throw ShellLinkError("shell link id list too long");
        w.u16(uint16_t(link.IDList.size()));
        w.raw(link.IDList);
    }
    if (flags & LinkFlag::HasLinkInfo)
        WriteLinkInfo(w, link);
    for (const Str& s : strings) {
        if (s.text->empty())
            continue;
        std::u16string u = ToUtf16(*s.text);
        // The count is in UTF-16 units, so the limit applies after conversion.
        if (u.size() > 0xFFFF)
            throw ShellLinkError("shell link text too long");
        w.u16(uint16_t(u.size()));
        for (char16_t c : u)
            w.u16(uint16_t(c));
    }
    // ExtraData goes back unchecked, just as it was read.
    w.raw(link.ExtraData);
    w.u32(0); // terminal block
    return w.out;
}

ShellLink ReadShellLinkFile(const std::string& path)
{
    // ReadWholeFile's failure carries no reason, so the message names only the path.
    std::optional<std::string> data = ReadWholeFile(path);
    if (!data)
        throw ShellLinkError("cannot read shell link " + path);
    return DecodeShellLink(*data);
}

void WriteShellLinkFile(const std::string& path, const ShellLink& link)
{
    std::string bytes = EncodeShellLink(link);
    // Errors from WriteFileAtomic reach callers as ShellLinkError with the same message; those of
    // EncodeShellLink already have that type.
    try {
        WriteFileAtomic(path, bytes);
    } catch (const std::exception& e) {
        throw ShellLinkError(e.what());
    }
}

// Seconds to 100 ns ticks since 1601; times before 1601 clamp to 0. Example: 0 gives 11644473600 *
// 10^7 = 116444736000000000.
uint64_t UnixToFileTime(int64_t unixSeconds)
{
    int64_t s = unixSeconds + kFileTimeUnixOffset;
    return s < 0 ? 0 : uint64_t(s) * 10000000ULL;
}

// Integer division drops the sub-second part.
int64_t FileTimeToUnix(uint64_t fileTime)
{
    return int64_t(fileTime / 10000000ULL) - kFileTimeUnixOffset;
}

// stat follows symbolic links, so attributes and times are the final target's. When stat fails
// only the path is set and the other fields keep their defaults.
ShellLink MakeShellLink(const std::string& targetPath)
{
    ShellLink link;
    link.LocalBasePath = targetPath;
    struct stat st { };
    if (::stat(targetPath.c_str(), &st) == 0) {
        // Windows attribute bits: directory 0x10, archive 0x20, read-only 0x01.
        link.FileAttributes = S_ISDIR(st.st_mode) ? 0x10 : 0x20;
        if (!(st.st_mode & S_IWUSR))
            link.FileAttributes |= 0x01;
        // st_ctime, the last status change, fills the creation time.
        link.CreationTime = UnixToFileTime(st.st_ctime);
        link.AccessTime = UnixToFileTime(st.st_atime);
        link.WriteTime = UnixToFileTime(st.st_mtime);
        // Only the low 32 bits of a larger size fit; directories keep 0.
        if (!S_ISDIR(st.st_mode))
            link.FileSize = uint32_t(uint64_t(st.st_size) & 0xFFFFFFFFu);
    }
    return link;
}

} // namespace pellom

#include "common/listing.h"
#include "common/serverutils.h"
#include "platform/shelllink.h"

#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <unistd.h>

using namespace pellom;

namespace {

int64_t LocalTime(int year, int month, int day, int hour = 12, int minute = 0)
{
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_isdst = -1;
    return int64_t(std::mktime(&tm));
}

void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

void WriteLink(const std::string& path, const std::string& target)
{
    ShellLink l;
    if (target.rfind("\\\\", 0) == 0)
        l.NetName = target;
    else
        l.LocalBasePath = target;
    WriteShellLinkFile(path, l);
}

struct ListingDate {
    int saved = ThisYear;
    explicit ListingDate(int year) { ThisYear = year; }
    ~ListingDate() { ThisYear = saved; }
};

} // namespace

TEST(ListLine, GoldenLines)
{
    ListingDate date(2026);
    struct Case {
        const char* name;
        int64_t size;
        uint32_t attr;
        int64_t time;
        const char* line;
    } cases[] = {
        {"a.txt", 1234, faArchive, LocalTime(2026, 1, 5, 14, 7),
         "-rw-rw-rw-   1 ftp      ftp         1234 Jan 05 14:07 a.txt\r\n"},
        {"a.txt", 1234, faArchive, LocalTime(2003, 1, 5, 14, 7),
         "-rw-rw-rw-   1 ftp      ftp         1234 Jan 05  2003 a.txt\r\n"},
        // No year window: a later year stays what it is.
        {"a.txt", 1234, faArchive, LocalTime(2031, 7, 1),
         "-rw-rw-rw-   1 ftp      ftp         1234 Jul 01  2031 a.txt\r\n"},
        {"sys", 0, faDirectory | faHidden | faSysFile, LocalTime(2001, 3, 9),
         "drw-rw-rw-   1 system   hidden         0 Mar 09  2001 sys\r\n"},
        {".profile", 42, faArchive | faHidden, LocalTime(2026, 12, 31, 23, 59),
         "-rw-rw-rw-   1 ftp      hidden        42 Dec 31 23:59 .profile\r\n"},
        {"boot.ini", 5, faArchive | faSysFile, LocalTime(2026, 6, 30, 0, 0),
         "-rw-rw-rw-   1 system   ftp            5 Jun 30 00:00 boot.ini\r\n"},
        {"setup.exe", 10, faArchive | faReadOnly, LocalTime(2026, 2, 1, 9, 5),
         "-r-xr-xr-x   1 ftp      ftp           10 Feb 01 09:05 setup.exe\r\n"},
        {"run.Bat", 1, faArchive, LocalTime(2026, 2, 1, 9, 5),
         "-rwxrwxrwx   1 ftp      ftp            1 Feb 01 09:05 run.Bat\r\n"},
        {"tool.com.txt", 1, faArchive, LocalTime(2026, 2, 1, 9, 5),
         "-rw-rw-rw-   1 ftp      ftp            1 Feb 01 09:05 tool.com.txt\r\n"},
        {"big.iso", 5000000000LL, faArchive, LocalTime(2026, 8, 15, 8, 30),
         "-rw-rw-rw-   1 ftp      ftp   5000000000 Aug 15 08:30 big.iso\r\n"},
        {"huge.img", 123456789012LL, faArchive, LocalTime(2026, 8, 15, 8, 30),
         "-rw-rw-rw-   1 ftp      ftp  123456789012 Aug 15 08:30 huge.img\r\n"},
        // A size that could not be read shows as the number it is.
        {"gone", -1, faArchive | faHidden, LocalTime(2026, 2, 1, 9, 5),
         "-rw-rw-rw-   1 ftp      hidden        -1 Feb 01 09:05 gone\r\n"},
        {"ro", 0, faDirectory | faReadOnly, LocalTime(1999, 11, 2),
         "dr--r--r--   1 ftp      ftp            0 Nov 02  1999 ro\r\n"},
        {"LABEL", 0, faVolumeID, LocalTime(2026, 1, 1), ""},
    };
    for (const Case& c : cases) {
        TMySearchDir e{c.name, c.size, c.attr, c.time};
        EXPECT_EQ(FormatListLineDir("/any", e), c.line) << c.name;
        // Without a shortcut, both forms agree.
        EXPECT_EQ(FormatListLine("/any", e), c.line) << c.name;
    }
}

// A name on disk is any bytes but '/' and NUL: a control character in it
// would end or forge a listing line, in its first, middle or last place.
TEST(ListLine, ControlCharactersInNamesShowAsQuestionMarks)
{
    ListingDate date(2026);
    const std::pair<std::string, std::string> cases[] = {
        {"a\r\n-rw-r--r--   1 ftp ftp 0 Jan 1 00:00 evil", "a??-rw-r--r--   1 ftp ftp 0 Jan 1 00:00 evil"},
        {"\rfirst", "?first"},
        {"last\n", "last?"},
        {"tab\there", "tab?here"},
        {"esc\x1b[2J", "esc?[2J"},
        {"del\x7f", "del?"},
        {"nel\xc2\x85x", "nel?x"},                  // C1 next line, U+0085
        {"c1\xc2\x80\xc2\x9f", "c1??"},             // U+0080 and U+009F, the C1 ends
        {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls?ps?"}, // line and paragraph separators
        // Not controls: the Latin-1 letters just past C1, other UTF-8, and
        // bytes that are no UTF-8 (a lone 0x85 too) stay as they are.
        {"caf\xc3\xa9 \xc2\xa0nbsp", "caf\xc3\xa9 \xc2\xa0nbsp"},
        {"raw\x85\xff\xfe", "raw\x85\xff\xfe"},
        {"cut\xc2", "cut\xc2"},
        {"overlong\xc0\x8a", "overlong\xc0\x8a"},
    };
    for (const auto& [name, shown] : cases) {
        EXPECT_EQ(ShownName(name), shown);
        TMySearchDir e{name, 1, faArchive, LocalTime(2026, 1, 5, 14, 7)};
        const std::string line = "-rw-rw-rw-   1 ftp      ftp            1 Jan 05 14:07 " + shown + "\r\n";
        EXPECT_EQ(FormatListLineDir("/any", e), line);
        EXPECT_EQ(FormatListLine("/any", e), line);
    }
}

TEST(ListLine, StripLinkArrows)
{
    const std::pair<const char*, const char*> cases[] = {
        {"/pub/Docs->Archive/x", "/pub/Docs/x"},
        {"/pub/Docs->Archive", "/pub/Docs"},
        {"a->b\\c->d/e", "a\\c/e"},
        {"plain/path", "plain/path"},
        {"x-y>z", "x-y>z"},
    };
    for (auto [in, out] : cases)
        EXPECT_EQ(StripLinkArrows(in), out) << in;
}

class FolderListing : public ::testing::Test {
protected:
    TempDir dir;
    std::string P(const std::string& name) const { return dir.File(name); }

    void SetUp() override
    {
        ASSERT_TRUE(ForceDirectoriesEx(P("Archive"), true));
        WriteFile(P("report.txt"), std::string(777, 'r'));
        WriteFile(P(".hidden"), "h");
        WriteFile(P("locked.txt"), "l");
        ::chmod(P("locked.txt").c_str(), 0444);
        WriteLink(P("Docs.lnk"), P("Archive"));
        WriteLink(P("Root.lnk"), "E:\\");
        WriteLink(P("Slash.lnk"), "/");
        WriteLink(P("Report.LNK"), P("report.txt"));
        WriteLink(P("Gone.lnk"), P("missing.txt"));
        WriteLink(P("Share.lnk"), "\\\\fileserver\\public");
        WriteFile(P("Broken.lnk"), "this is no shortcut");
        ShellLink noPath;
        noPath.Name = "only a description";
        WriteShellLinkFile(P("Empty.lnk"), noPath);
    }

    std::map<std::string, TMySearchDir> Entries()
    {
        std::vector<TMySearchDir> list;
        EXPECT_TRUE(EnumerateFolder(dir.path, list));
        std::map<std::string, TMySearchDir> byName;
        for (const auto& e : list)
            byName[e.Name] = e;
        EXPECT_EQ(byName.size(), list.size());
        return byName;
    }
};

TEST_F(FolderListing, EnumerationAttributes)
{
    auto e = Entries();
    EXPECT_EQ(e.size(), 12u);
    EXPECT_EQ(e.count("."), 0u);
    EXPECT_EQ(e.count(".."), 0u);
    EXPECT_EQ(e["Archive"].Attr, faDirectory);
    EXPECT_EQ(e["Archive"].Size, 0);
    EXPECT_EQ(e["report.txt"].Attr, faArchive);
    EXPECT_EQ(e["report.txt"].Size, 777);
    EXPECT_EQ(e[".hidden"].Attr, faArchive | faHidden);
    EXPECT_EQ(e["locked.txt"].Attr, faArchive | faReadOnly);
    struct stat st { };
    ASSERT_EQ(::stat(P("report.txt").c_str(), &st), 0);
    EXPECT_EQ(e["report.txt"].Time, int64_t(st.st_mtime));
    std::vector<TMySearchDir> none;
    EXPECT_FALSE(EnumerateFolder(P("nope"), none));
}

TEST_F(FolderListing, ShortcutEntries)
{
    auto e = Entries();
    // The name part of each line, and what comes before the date.
    struct Case {
        const char* entry;
        const char* perms;
        int64_t size; // -1: the shortcut file's own size
        const char* shown;
    } cases[] = {
        {"Docs.lnk", "drw-rw-rw-", -1, "Docs->Archive"},
        {"Root.lnk", "drw-rw-rw-", -1, "Root->Root"},
        {"Slash.lnk", "drw-rw-rw-", -1, "Slash->Slash"},
        {"Report.LNK", "-rw-rw-rw-", 777, "Report->report.txt"},
        {"Gone.lnk", "-rw-rw-rw-", 0, "Gone->missing.txt"},
        {"Share.lnk", "-rw-rw-rw-", 0, "Share->Share"},
        // A shortcut that can't be read does not fail the listing.
        {"Broken.lnk", "-rw-rw-rw-", -1, "Broken.lnk"},
        {"Empty.lnk", "-rw-rw-rw-", -1, "Empty.lnk"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(e.count(c.entry), 1u) << c.entry;
        const TMySearchDir& entry = e[c.entry];
        const std::string line = FormatListLine(dir.path, entry);
        const int64_t size = c.size < 0 ? entry.Size : c.size;
        char head[64];
        std::snprintf(head, sizeof head, "%s   1 ftp      ftp  %11lld ", c.perms, (long long)size);
        EXPECT_EQ(line.substr(0, std::strlen(head)), head) << c.entry;
        const std::string tail = std::string(" ") + c.shown + "\r\n";
        ASSERT_GE(line.size(), tail.size());
        EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << c.entry;
        // The shortcut's own line without link handling.
        EXPECT_NE(FormatListLineDir(dir.path, entry).find(std::string(" ") + c.entry + "\r\n"), std::string::npos);
    }
    // The folder may be given with its trailing '/'.
    EXPECT_EQ(FormatListLine(dir.path + "/", e["Docs.lnk"]), FormatListLine(dir.path, e["Docs.lnk"]));
}

TEST_F(FolderListing, LinkToDirectory)
{
    EXPECT_TRUE(IsLinkToDirectory(P("Docs.lnk")));
    EXPECT_TRUE(IsLinkToDirectory(P("Root.lnk")));
    EXPECT_TRUE(IsLinkToDirectory(P("Docs.lnk->Archive")));
    EXPECT_FALSE(IsLinkToDirectory(P("Report.LNK")));
    EXPECT_FALSE(IsLinkToDirectory(P("Gone.lnk")));
    EXPECT_FALSE(IsLinkToDirectory(P("none.lnk")));
    EXPECT_FALSE(IsLinkToDirectory(P("Archive")));
    EXPECT_THROW(IsLinkToDirectory(P("Broken.lnk")), ShellLinkError);
    EXPECT_EQ(ResolveShortcut(P("Docs.lnk")), P("Archive"));
    try {
        ResolveShortcut(P("Broken.lnk"));
        FAIL();
    } catch (const ShellLinkError& e) {
        EXPECT_STREQ(e.what(), "CO: Read error!");
    }
}

TEST_F(FolderListing, FirstEntryAndSizes)
{
    EXPECT_EQ(GetFileSizeByName(P("report.txt")), 777);
    EXPECT_EQ(GetFileSizeByName(P("rep*.txt")), 777);
    EXPECT_EQ(GetFileSizeByName(P("Archive")), 0);
    EXPECT_EQ(GetFileSizeByName(P("missing")), 0);
    // Sizes beyond 32 bits (a sparse file).
    {
        std::ofstream f(P("sparse.bin"), std::ios::binary);
    }
    ASSERT_EQ(::truncate(P("sparse.bin").c_str(), 5LL << 30), 0);
    EXPECT_EQ(GetFileSizeByName(P("sparse.bin")), 5LL << 30);

    // Modification times after 2020 keep their year.
    const int64_t t2031 = LocalTime(2031, 5, 17, 10, 0);
    struct timespec times[2] = {{t2031, 0}, {t2031, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, P("report.txt").c_str(), times, 0), 0);
    EXPECT_EQ(GetFileDateTime(P("report.txt")), t2031);
    const int64_t before = int64_t(std::time(nullptr));
    const int64_t missing = GetFileDateTime(P("missing"));
    EXPECT_GE(missing, before);
    EXPECT_LE(missing, int64_t(std::time(nullptr)));
}

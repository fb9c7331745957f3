/*
 * Tests the folder listing builder, both its formatting helpers and whole listings rendered from
 * temporary folders. Each listing test creates files with fixed sizes and modification times
 * through MakeFile. It then builds profile arguments with LogArgs, renders them into a string with
 * Listing, and keeps only the per-file rows with FileLines, so that order, filtering and row text
 * can be checked. One test also reshapes the whole page into XML so that QXmlStreamReader can
 * confirm the tags nest.
 */
#include "tests/support/tempdir.h"
#include "server/admin/folderlisting.h"
#include <QXmlStreamReader>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <utime.h>

using namespace pellom;

namespace {

// The temporary ofstream is flushed and closed at the end of its own statement, so utime runs
// after the write and the chosen mtime is not overwritten by it.
void MakeFile(const std::string& path, size_t size, time_t mtime)
{
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    utimbuf t{mtime, mtime};
    utime(path.c_str(), &t);
}

std::string Listing(const TFolderListingArgs& args)
{
    std::ostringstream out;
    BuildFolderListing(out, args);
    return out.str();
}

std::vector<std::string> FileLines(const std::string& listing)
{
    std::vector<std::string> out;
    std::istringstream in(listing);
    // A line counts as a file row only if it starts with "  <A HREF="; title, header and PRE lines
    // are dropped.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("  <A HREF=", 0) == 0)
            out.push_back(line);
    return out;
}

TFolderListingArgs LogArgs(const std::string& folder, int profile)
{
    TFolderListingArgs a;
    a.LinkBase = "http://127.0.0.1:8880/../Log/";
    a.Folder = folder;
    const std::string n = std::to_string(profile);
    // For profile 1 this gives "*_1.*|*_1_ByReferer.*", with alternatives separated by '|'.
    a.Masks = "*_" + n + ".*|*_" + n + "_ByReferer.*";
    return a;
}

} // namespace

TEST(ListingHelpers, ShortenSizeTimeIcon)
{
    // The shortened name keeps 5 leading characters, then "..", then the tail, so width 12 gives a
    // 5-character tail and width 13 a 6-character tail; width 35 on a 40-character name keeps 16 +
    // 2 + 17.
    EXPECT_EQ(ShortenName("AVeryLongFileName.log", 12), "AVery..e.log");
    EXPECT_EQ(ShortenName("AVeryLongFileName.log", 13), "AVery..me.log");
    EXPECT_EQ(ShortenName("short.log", 12), "short.log");
    const std::string forty(40, 'n');
    EXPECT_EQ(ShortenName("0123456789abcdef" + forty.substr(0, 7) + "ABCDEFGHIJKLMNOPQ", 35),
              "0123456789abcdef..ABCDEFGHIJKLMNOPQ");

    // Sizes up to 10240 are shown as bytes and larger ones in Kb, so 10 MB still reads "10240 Kb"
    // while 20 MB switches to MB; the number is padded to six columns and a 5 TB value simply
    // overflows that width.
    struct SizeCase {
        int64_t size;
        const char* text;
    } sizes[] = {
        {0, "     0 bytes"},        {10240, " 10240 bytes"},        {10241, "    10 Kb   "},
        {10485760, " 10240 Kb   "}, {20 * 1048576, "    20 MB   "}, {int64_t(5) << 40, "5242880 MB   "},
    };
    for (const auto& c : sizes)
        EXPECT_EQ(FormatListingSize(c.size), c.text) << c.size;

    // The clock has 12 hours and a two-digit hour, so hour 0 prints as 12am and hour 12 as 12pm.
    struct TimeCase {
        int h, m, s;
        const char* text;
    } times[] = {
        {12, 30, 0, "12:30:00pm"},  {0, 5, 0, "12:05:00am"},  {13, 15, 7, "01:15:07pm"},
        {11, 59, 59, "11:59:59am"}, {23, 0, 0, "11:00:00pm"},
    };
    for (const auto& c : times)
        EXPECT_EQ(FormatListingTime(QDateTime(QDate(2001, 5, 1), QTime(c.h, c.m, c.s))), c.text) << c.h;
    EXPECT_EQ(FormatListingDate(QDateTime(QDate(2001, 5, 1), QTime(9, 0))), "Tue May 01 2001");

    // Extensions match regardless of case (A.Html, p.PNG); .mp3 falls back to file.gif, while no
    // extension and .log both give doc.gif.
    struct IconCase {
        const char* name;
        const char* icon;
    } icons[] = {
        {"a.txt", "textfile.gif"}, {"A.Html", "web.gif"}, {"x.mp3", "file.gif"},
        {"p.PNG", "image.gif"},    {"noext", "doc.gif"},  {"r.log", "doc.gif"},
    };
    for (const auto& c : icons)
        EXPECT_EQ(ListingIconFor(c.name), c.icon) << c.name;
}

TEST(FolderListing, ProfileLogsNewestFirst)
{
    TempDir dir;
    const time_t base = 1000000000;
    MakeFile(dir.File("20010501_1.html"), 100, base);
    MakeFile(dir.File("20010502_1.html"), 10241, base + 86400);
    MakeFile(dir.File("20010502_1_ByReferer.log"), 5, base + 86400 + 60);
    MakeFile(dir.File("20010502_2.html"), 5, base + 90000);
    MakeFile(dir.File("20010502_11.html"), 5, base + 90000);
    // The subdirectory name matches "*_1.*" but must not appear among the rows.
    std::filesystem::create_directory(dir.File("sub_1.d"));

    const auto lines = FileLines(Listing(LogArgs(dir.path, 1)));
    // Only three rows remain: the _2 and _11 files fail the profile-1 masks and the directory is
    // skipped. The rows run newest mtime first, so the ByReferer log (base+86460) leads.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("20010502_1_ByReferer.log"), std::string::npos);
    EXPECT_NE(lines[1].find("20010502_1.html"), std::string::npos);
    EXPECT_NE(lines[2].find("20010501_1.html"), std::string::npos);
    EXPECT_EQ(lines[2].rfind("  <A HREF=\"http://127.0.0.1:8880/../Log/20010501_1.html\">"
                             "<IMG ALIGN=absbottom BORDER=0 SRC=\"web.gif\"> 20010501_1.html</A>",
                             0),
              0u);
    // 10241 bytes is just over the bytes limit, so the row shows 10 Kb.
    EXPECT_NE(lines[1].find("    10 Kb   "), std::string::npos);
    EXPECT_NE(lines[1].find("HTML document"), std::string::npos) << lines[1];
}

TEST(FolderListing, NamesAreEscapedAndThePageParses)
{
    TempDir dir;
    // In the HREF the name's &, < and quote become entities and the space becomes %20; the visible
    // text keeps the space.
    MakeFile(dir.File("a&b<c d\"_1.txt"), 3, 1000000000);
    const std::string listing = Listing(LogArgs(dir.path, 1));
    const auto lines = FileLines(listing);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("HREF=\"http://127.0.0.1:8880/../Log/a&amp;b&lt;c%20d&quot;_1.txt\""), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("> a&amp;b&lt;c d&quot;_1.txt</A>"), std::string::npos) << lines[0];

    // The page as the log command sends it nests and is well formed (the
    // listing's own HTML words are upper case, so the check is on the
    // lower-cased text).
    std::string page = "<HTML>\r\n" + listing + "</BODY></HTML>\r\n";
    for (char& c : page)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // <img> has no end tag and two bare attribute values in HTML; make it
    // XML for the reader.
    for (size_t p = page.find("<img "); p != std::string::npos; p = page.find("<img ", p + 1))
        page.insert(page.find('>', p), "/");
    // The listing writes these attribute values without quotes, which the XML reader rejects.
    const std::string bare = "align=absbottom border=0";
    for (size_t p = page.find(bare); p != std::string::npos; p = page.find(bare, p + 1))
        page.replace(p, bare.size(), "align=\"absbottom\" border=\"0\"");
    QXmlStreamReader xml(QByteArray::fromStdString(page));
    // Reading to the end is what surfaces any nesting or syntax error.
    while (!xml.atEnd())
        xml.readNext();
    EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString() << "\n" << page;
}

TEST(FolderListing, EmptyAndMissingFolders)
{
    TempDir dir;
    // This file fails the profile-1 masks, so the listing has no rows but still emits its title
    // and an empty PRE block.
    MakeFile(dir.File("other_2.log"), 3, 1000000000);
    const std::string empty = Listing(LogArgs(dir.path, 1));
    EXPECT_TRUE(FileLines(empty).empty());
    EXPECT_NE(empty.find("<TITLE>Directory listing of: ../Log/</TITLE>"), std::string::npos);
    EXPECT_NE(empty.find("\r\n\r\n</PRE>\r\n"), std::string::npos);

    std::ofstream(dir.File("nofolder.txt")) << "NO FOLDER";
    // When the folder is missing, the output is exactly the NoFolderFile contents, or nothing if
    // no such file is named.
    TFolderListingArgs args = LogArgs(dir.File("missing"), 1);
    args.NoFolderFile = dir.File("nofolder.txt");
    EXPECT_EQ(Listing(args), "NO FOLDER");
    args.NoFolderFile.clear();
    EXPECT_EQ(Listing(args), "");
}

TEST(FolderListing, HeaderFilesComeFirstAndAreNotListed)
{
    TempDir dir;
    std::ofstream(dir.File("head.txt")) << "HEAD1";
    std::ofstream(dir.File("Banner_1.txt")) << "HEAD2";
    MakeFile(dir.File("x_1.log"), 1, 1000000000);
    TFolderListingArgs args = LogArgs(dir.path, 1);
    args.Masks = "*_1.*|*.txt";
    args.HeaderFile = dir.File("head.txt");
    // The folder header is found despite different letter case, and its contents follow HeaderFile
    // and come before <HEAD>. Both header files match the masks, yet neither is listed as a row.
    args.FolderHeaderFile = "banner_1.TXT";
    const std::string listing = Listing(args);
    EXPECT_EQ(listing.rfind("HEAD1HEAD2<HEAD>", 0), 0u) << listing;
    const auto lines = FileLines(listing);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("x_1.log"), std::string::npos);
}

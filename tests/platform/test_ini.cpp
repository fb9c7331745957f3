/*
 * Tests IniFile with the atomic file helpers: defaults for missing files and keys, names matched
 * without regard to case, integer and boolean parsing, edits that keep a hand-written file's
 * layout, and reads that see each change at once. Refused writes throw std::runtime_error and
 * leave the file unchanged, and a forked writer killed mid-rewrite must leave the old file and no
 * blocking lock behind.
 */
#include "platform/atomicfile.h"
#include "platform/ini.h"
#include "tests/support/tempdir.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace pellom;

TEST(Ini, MissingFileReadsAsEmpty)
{
    TempDir d;
    IniFile ini(d.File("none.ini"));
    EXPECT_EQ(ini.ReadString("S", "K", "def"), "def");
    EXPECT_EQ(ini.ReadInteger("S", "K", 7), 7);
    EXPECT_TRUE(ini.ReadBool("S", "K", true));
    EXPECT_FALSE(ini.SectionExists("S"));
    EXPECT_TRUE(ini.ReadSections().empty());
    ini.DeleteKey("S", "K");
    ini.EraseSection("S");
    EXPECT_FALSE(ReadWholeFile(ini.FileName()).has_value()); // nothing to change, nothing written
}

TEST(Ini, NamesMatchWithoutCaseAndValuesStayLiteral)
{
    TempDir d;
    IniFile ini(d.File("p.ini"));
    // Split into two literals so the 'b' is not read as part of the hex escape before it; the
    // length 4 keeps all four bytes, two of them above 0x7F.
    const std::string marker("a\xFA"
                             "b\xC4",
                             4);
    const std::string longValue(5000, 'x');
    ini.WriteString("FTP_1", "ServerName", "My, server; \"quoted\" = %%USER%%");
    // Same key in other letter case with a value ending in '!': it replaces the first, ReadSection
    // lists it once with this write's spelling, while the section keeps its first spelling
    // "FTP_1".
    ini.WriteString("ftp_1", "Servername", "My, server; \"quoted\" = %%USER%%!");
    ini.WriteString("FTP_1", "Marker", marker);
    ini.WriteString("FTP_1", "Long", longValue);
    ini.WriteString("FTP_1", "Empty", "");

    EXPECT_EQ(ini.ReadString("Ftp_1", "SERVERNAME"), "My, server; \"quoted\" = %%USER%%!");
    EXPECT_EQ(ini.ReadString("FTP_1", "marker"), marker);
    EXPECT_EQ(ini.ReadString("FTP_1", "Long"), longValue);
    EXPECT_EQ(ini.ReadString("FTP_1", "Empty", "def"), ""); // present but empty is not the default
    EXPECT_TRUE(ini.ValueExists("ftp_1", "empty"));
    EXPECT_EQ(ini.ReadSections(), std::vector<std::string>{"FTP_1"});
    EXPECT_EQ(ini.ReadSection("FTP_1"), (std::vector<std::string>{"Servername", "Marker", "Long", "Empty"}));
}

TEST(Ini, IntegersAndBooleans)
{
    TempDir d;
    const std::string f = d.File("n.ini");
    WriteFileAtomic(f, "[N]\r\n");
    IniFile ini(f);
    struct Case {
        const char* text;
        int64_t asInt; // read with default 99
        bool asBool;   // read with default true
    };
    // A text that is not wholly an integer, or overflows, gives the default; surrounding spaces
    // are trimmed, and "$1F" and "0x10" read as hex (31 and 16). The boolean follows the integer
    // read, nonzero being true, so "true" reaches true only through the default.
    const Case cases[] = {
        {"0", 0, false},
        {"1", 1, true},
        {"-3", -3, true},
        {" 42 ", 42, true},
        {"true", 99, true},
        {"12x", 99, true},
        {"", 99, true},
        {"1.5", 99, true},
        {"$1F", 31, true},
        {"0x10", 16, true},
        {"99999999999999999999", 99, true},
    };
    for (const Case& c : cases) {
        ini.WriteString("N", "V", c.text);
        EXPECT_EQ(ini.ReadInteger("N", "V", 99), c.asInt) << '"' << c.text << '"';
        EXPECT_EQ(ini.ReadBool("N", "V", true), c.asBool) << '"' << c.text << '"';
    }
    ini.WriteString("N", "V", "true");
    EXPECT_FALSE(ini.ReadBool("N", "V", false));

    // Writes store a boolean as "1" and an integer in decimal.
    ini.WriteBool("N", "B", true);
    ini.WriteInteger("N", "I", -12);
    EXPECT_EQ(ini.ReadString("N", "B"), "1");
    EXPECT_EQ(ini.ReadString("N", "I"), "-12");
}

TEST(Ini, SecondReaderSeesEveryWriteAtOnce)
{
    TempDir d;
    // Two objects on one path: each read must come from the file as it is now, not from contents
    // kept from an earlier read.
    IniFile writer(d.File("shared.ini"));
    IniFile reader(d.File("shared.ini"));
    for (int i = 0; i < 5; ++i) {
        writer.WriteInteger("Global", "Count", i);
        EXPECT_EQ(reader.ReadInteger("Global", "Count", -1), i);
    }
    // Changes made behind the object's back are seen too.
    WriteFileAtomic(writer.FileName(), "[Global]\nCount=77\n");
    EXPECT_EQ(reader.ReadInteger("Global", "Count", -1), 77);
}

// The rest of a hand-written file survives edits: comments, order, blank
// lines, LF line breaks, odd spacing and a last line without a break.
TEST(Ini, EditsKeepTheRestOfTheFile)
{
    TempDir d;
    const std::string f = d.File("edit.ini");
    WriteFileAtomic(f, "; settings\n"
                       "[General]\n"
                       "  Port = 21  \n"
                       "Banner=Hello=World\n"
                       "; about FTP_1\n"
                       "\n"
                       "[FTP_1]\n"
                       "Addr=0.0.0.0");
    // The file uses LF breaks, has spaces around "Port = 21", a second '=' in a value and no break
    // after its last line.
    IniFile ini(f);
    EXPECT_EQ(ini.ReadString("general", "port"), "21");
    EXPECT_EQ(ini.ReadString("General", "Banner"), "Hello=World");

    // Expected: a changed key is rewritten in place without its old spacing; a new key goes after
    // its section's last key, ahead of the comment and blank line before the next header; a new
    // section goes at the end; LF breaks are kept and the last line gains its break.
    ini.WriteString("General", "Port", "2121");
    ini.WriteString("General", "NewKey", "n");
    ini.WriteString("FTP_1", "Port", "21");
    ini.WriteString("Global", "4.8.0.0_1", "1");
    EXPECT_EQ(ReadWholeFile(f), "; settings\n"
                                "[General]\n"
                                "Port=2121\n"
                                "Banner=Hello=World\n"
                                "NewKey=n\n"
                                "; about FTP_1\n"
                                "\n"
                                "[FTP_1]\n"
                                "Addr=0.0.0.0\n"
                                "Port=21\n"
                                "[Global]\n"
                                "4.8.0.0_1=1\n");

    // Erasing a section drops its header and keys but keeps the comment and blank line before it;
    // names here also match without regard to case.
    ini.DeleteKey("general", "BANNER");
    ini.EraseSection("ftp_1");
    EXPECT_EQ(ReadWholeFile(f), "; settings\n"
                                "[General]\n"
                                "Port=2121\n"
                                "NewKey=n\n"
                                "; about FTP_1\n"
                                "\n"
                                "[Global]\n"
                                "4.8.0.0_1=1\n");
    EXPECT_EQ(ini.ReadSectionValues("General"),
              (std::vector<std::pair<std::string, std::string>>{{"Port", "2121"}, {"NewKey", "n"}}));
}

TEST(Ini, NewFileUsesCrLfAndCrLfFilesStaySo)
{
    TempDir d;
    // A file created here gets CRLF breaks, while the LF file above kept its LF.
    IniFile ini(d.File("new.ini"));
    ini.WriteString("A", "k", "1");
    ini.WriteString("B", "k", "2");
    EXPECT_EQ(ReadWholeFile(ini.FileName()), "[A]\r\nk=1\r\n[B]\r\nk=2\r\n");
    EXPECT_EQ(ini.ReadString("B", "K"), "2");
}

TEST(Ini, LineBreaksInNamesOrValuesAreRefused)
{
    TempDir d;
    IniFile ini(d.File("r.ini"));
    ini.WriteString("S", "Home", "/srv/ftp");
    const std::string before = *ReadWholeFile(ini.FileName());
    // A CR LF in a value would otherwise add a line "Admin=1" that later reads as a key of its
    // own.
    EXPECT_THROW(ini.WriteString("S", "Home", "/tmp\r\nAdmin=1"), std::runtime_error);
    EXPECT_THROW(ini.WriteString("S", "a=b", "x"), std::runtime_error);
    EXPECT_THROW(ini.WriteString("S]x", "k", "x"), std::runtime_error);
    EXPECT_THROW(ini.WriteString("S", "", "x"), std::runtime_error);
    // Each refused write leaves the file byte for byte as before.
    EXPECT_EQ(ReadWholeFile(ini.FileName()), before);
}

// A batch lands as one rewrite with the rules of single writes; one bad
// name or value refuses the whole batch.
TEST(Ini, BatchWritesApplyInOrderOrNotAtAll)
{
    TempDir d;
    IniFile ini(d.File("b.ini"));
    ini.WriteString("FTP_1", "Port", "21");
    // The first entry replaces the existing Port in place with the batch's spelling "port"; the
    // rest are added in batch order, and Banner still lands in FTP_1 though the new Global section
    // was added before it.
    ini.WriteStrings({{"ftp_1", "port", "2121"},
                      {"FTP_1", "Addr", "0.0.0.0"},
                      {"Global", "4.8.0.0_1", "1"},
                      {"FTP_1", "Banner", "Hi"}});
    EXPECT_EQ(ReadWholeFile(ini.FileName()),
              "[FTP_1]\r\nport=2121\r\nAddr=0.0.0.0\r\nBanner=Hi\r\n[Global]\r\n4.8.0.0_1=1\r\n");
    const std::string before = *ReadWholeFile(ini.FileName());
    // The first entry is valid, but the line break in the second refuses both, so Port keeps 2121.
    EXPECT_THROW(ini.WriteStrings({{"FTP_1", "Port", "1"}, {"FTP_1", "Banner", "a\nb"}}), std::runtime_error);
    EXPECT_EQ(ReadWholeFile(ini.FileName()), before);
}

TEST(Ini, CreateModeAppliesToNewFiles)
{
    TempDir d;
    IniFile ini(d.File("secret.ini"), 0600);
    ini.WriteString("S", "k", "v");
    EXPECT_EQ(std::filesystem::status(ini.FileName()).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// A writer that dies in the middle of a rewrite (temporary file half
// written, lock held) leaves the old file whole, and the next writer is not
// blocked by its lock.
TEST(Ini, WriterKilledMidRewriteLeavesOldFile)
{
    TempDir d;
    IniFile ini(d.File("crash.ini"));
    ini.WriteString("S", "Key", "old");
    const std::string before = *ReadWholeFile(ini.FileName());

    // The child takes the rewrite lock, writes half a temporary file next to the target and kills
    // itself inside the callback, so the rewrite never completes.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        RewriteFileLocked(ini.FileName(), [&](const std::optional<std::string>&) -> std::optional<std::string> {
            int fd = ::open((d.path + "/.crash.ini.tmp.dead01").c_str(), O_WRONLY | O_CREAT, 0644);
            const char half[] = "[S]\r\nKey=ne";
            (void)!::write(fd, half, sizeof half - 1);
            ::raise(SIGKILL);
            return std::nullopt;
        });
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));

    EXPECT_EQ(ReadWholeFile(ini.FileName()), before);
    EXPECT_EQ(ini.ReadString("S", "Key"), "old");
    // This write must not block on the dead child's lock, and a fresh IniFile reads it back.
    ini.WriteString("S", "Key", "new");
    EXPECT_EQ(IniFile(ini.FileName()).ReadString("s", "key"), "new");
}

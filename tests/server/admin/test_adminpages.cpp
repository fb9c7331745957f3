/*
 * Tests the administration pages: transfer-rate text, session tables and lists, connection
 * details, group menus, account and options posts, recent log activity, log line cleaning and
 * statistics reports. The UserFileTest fixture points the users file at a temporary folder and
 * builds the context each post is judged in. Fields turns a map into the lookup function the post
 * handlers read. Most refusal checks read the users file before and after a post and expect it
 * byte for byte unchanged, so a refused post must write nothing at all.
 */
#include "tests/support/tempdir.h"
#include "tests/support/user_field_samples.h"
#include "common/builtin.h"
#include "common/fields.h"
#include "common/profile_options.h"
#include "common/users.h"
#include "platform/atomicfile.h"
#include "server/admin/adminpages.h"
#include "platform/htmlescape.h"
#include <limits>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <sstream>
#include <tuple>

using namespace pellom;

namespace {

std::string ReadAll(const std::string& path)
{
    // Opened in binary so CR LF pairs in the users and audit files are compared exactly as
    // written.
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    // A file that does not exist yet gives an empty string, because the failed stream inserts
    // nothing. That is why tests can take a "before" copy of the users file before any account was
    // added.
    return s.str();
}

// A named user whose values hold markup, a CR LF pair and an id with leading blanks, so the pages'
// escaping, line handling and trimming show in the output. The download of 1536000 bytes in 1000
// ms comes out as 1500.00 KB/sec and 1.46 MB.
TSessionInfo NamedSession()
{
    TSessionInfo s;
    s.UserName = "bob";
    s.HasUser = true;
    // The tables must show this escaped. The plain session list shows it raw.
    s.FullName = "Bob <script>alert(1)</script>";
    s.Email = "bob@example.org";
    s.Phone = "555";
    s.Address = "1 Main St\r\nTown";
    // The leading blanks are dropped in the table links but kept in the connection page's refresh
    // tag.
    s.IdText = "     46000.123456789012345";
    s.ConnectedAt = "2026-03-05 10:00:00";
    s.LoggedIn = "2026-03-05 09:59:59";
    s.Peer = "10.0.0.1";
    s.Log = {"<  [10:00:01]  USER bob", ">  [10:00:01]  331 <script>x</script>"};
    s.DownloadBytes = 1536000;
    s.DownloadMillis = 1000;
    // Entries start with ';'. In the connection text, a 0 entry shows as "[ Success ]" and a 1
    // entry as "[ Failed  ]", each followed by the file name without its folder.
    s.DownloadHistory = ";0|/srv/ftp/a/x.zip;1|/srv/ftp/a/y.zip";
    return s;
}

// The page shows "Anonymous User at" plus the peer instead of the full name. The account values
// set here must not appear in the connection text. An upload of 500 bytes in 0 ms gives "500
// bytes" and a rate of "0 B/sec".
TSessionInfo AnonymousSession()
{
    TSessionInfo s;
    s.UserName = "anonymous";
    s.Anonymous = true;
    s.HasUser = true;
    s.FullName = "Should not show";
    s.Phone = "999";
    s.IdText = "     46000.200000000000000";
    s.ConnectedAt = "2026-03-05 11:00:00";
    s.LoggedIn = "2026-03-05 11:00:00";
    s.Peer = "10.0.0.9";
    s.UploadBytes = 500;
    s.UploadMillis = 0;
    return s;
}

// The map is captured by value, so the returned function stays valid after the caller's map is
// gone. A name not in the map gives an empty string, which the post handlers read as a blank field
// or an unchecked box.
std::function<std::string(const std::string&)> Fields(std::map<std::string, std::string> m)
{
    return [m](const std::string& n) {
        auto it = m.find(n);
        return it == m.end() ? std::string() : it->second;
    };
}

} // namespace

// Each row gives the total and the rate for a byte count and a time. For 1536000 bytes in 1000 ms:
// 1536000/1024 = 1500 KB/sec, and 1536000/1048576 ≈ 1.46 MB. A unit steps up only once the value
// is above 1024. With zero milliseconds both texts take the integer form ("500 bytes", "0 B/sec").
TEST(AdminPages, FormatTransferRateTable)
{
    const struct {
        uint64_t bytes, ms;
        const char* total;
        const char* rate;
    } cases[] = {
        {1536000, 1000, "1.46 MB", "1500.00 KB/sec"},
        {500, 0, "500 bytes", "0 B/sec"},
        {1024, 1000, "1024.00 Bytes", "1024.00 B/sec"}, // not above 1024
        {1025, 1000, "1.00 KB", "1.00 KB/sec"},
        {1048576, 1000, "1024.00 KB", "1024.00 KB/sec"},
        {1048577, 2000, "1.00 MB", "512.00 KB/sec"},
        {1500, 500, "1.46 KB", "2.93 KB/sec"},
        {2147483648ULL, 1000, "2.00 GB", "2.00 GB/sec"},
        {5368709120ULL, 10000, "5.00 GB", "524288.00 KB/sec"}, // 64-bit counts; no MB/sec step
        {0, 1000, "0.00 Bytes", "0.00 B/sec"},
    };
    for (const auto& c : cases) {
        // The time is in milliseconds. The rows show that 1500 bytes in 500 ms is 3000 B/s,
        // printed as 2.93 KB/sec.
        const TTransferRate r = FormatTransferRate(c.bytes, c.ms);
        // The byte count and the time are streamed with the failure so the row at fault can be
        // found.
        EXPECT_EQ(r.Total, c.total) << c.bytes << " in " << c.ms;
        EXPECT_EQ(r.Rate, c.rate) << c.bytes << " in " << c.ms;
    }
}

TEST(AdminPages, SessionsTableGolden)
{
    // With no sessions, only the table's opening and closing tags remain.
    EXPECT_EQ(BuildSessionsTable({}), "<table border=\"0\" width=\"100%\"></table>");
    TSessionInfo up = NamedSession();
    // A space and an ampersand in the login check both encodings: %20 and %26 in the EditUser
    // link, &amp; in the shown text.
    up.UserName = "a b&c";
    up.DownloadBytes = 0;
    // With the download set to zero, only this session's upload row has text: 2048 bytes in 2000
    // ms is 1024 B/s, shown as 1024.00 B/sec, with a total of 2.00 KB.
    up.UploadBytes = 2048;
    up.UploadMillis = 2000;
    const std::string t = BuildSessionsTable({NamedSession(), AnonymousSession(), up});
    // The ids as the links carry them, with IdText's leading blanks removed.
    const std::string id1 = "46000.123456789012345", id2 = "46000.200000000000000";
    // Each session takes three rows: the name row, then the download row, then the upload row. A
    // row with no transfer still appears with an empty cell. The anonymous session has no EditUser
    // link and shows its peer instead of its name.
    const std::string expected =
        "<table border=\"0\" width=\"100%\">"
        "<tr><td width=\"12%\"><a href=\"EditUser&bob\"><b>bob </b></a> </td><td width=\"68%\">Bob "
        "&lt;script&gt;alert(1)&lt;/script&gt;</td><td width=\"10%\"><a href=\"ConnInfo&" +
        id1 + "\"><b>Info</b></a></td><td width=\"10%\"><a href=\"CloseUser&" + id1 +
        "\"><b>Close</b></a></td></tr>"
        "<tr><td width=\"12%\"></td><td width=\"68%\"> --- <b>Download</b> rate: 1500.00 KB/sec - <b>Total</b> "
        "1.46 MB<br></td></tr>"
        "<tr><td width=\"12%\"></td><td width=\"68%\"></td></tr>"
        "<tr><td width=\"12%\">anonymous</td><td width=\"68%\">Anonymous User at 10.0.0.9</td><td width=\"10%\">"
        "<a href=\"ConnInfo&" +
        id2 + "\"><b>Info</b></a></td><td width=\"10%\"><a href=\"CloseUser&" + id2 +
        "\"><b>Close</b></a></td></tr>"
        "<tr><td width=\"12%\"></td><td width=\"68%\"></td></tr>"
        "<tr><td width=\"12%\"></td><td width=\"68%\"> --- <b>Upload</b> rate: 0 B/sec - <b>Total</b> 500 bytes"
        "<br></td></tr>"
        "<tr><td width=\"12%\"><a href=\"EditUser&a%20b%26c\"><b>a b&amp;c </b></a> </td><td width=\"68%\">Bob "
        "&lt;script&gt;alert(1)&lt;/script&gt;</td><td width=\"10%\"><a href=\"ConnInfo&" +
        id1 + "\"><b>Info</b></a></td><td width=\"10%\"><a href=\"CloseUser&" + id1 +
        "\"><b>Close</b></a></td></tr>"
        "<tr><td width=\"12%\"></td><td width=\"68%\"></td></tr>"
        "<tr><td width=\"12%\"></td><td width=\"68%\"> --- <b>Upload</b> rate: 1024.00 B/sec - <b>Total</b> "
        "2.00 KB<br></td></tr>"
        "</table>";
    EXPECT_EQ(t, expected);
}

TEST(AdminPages, SessionListLines)
{
    // HasUser stays false, yet the list still names it "anonymous" and shows its peer.
    TSessionInfo noUser;
    noUser.IdText = "   46001.5";
    noUser.ConnectedAt = "2026-03-05 12:00:00";
    noUser.Peer = "::1";
    TSessionInfo tricky = NamedSession();
    // The raw reply shows each '|', CR and LF inside a value as a single blank, so this name
    // becomes "Evil name  x".
    tricky.FullName = "Evil|name\r\nx";
    // An empty session list gives an empty string, with no line break at all.
    EXPECT_EQ(BuildSessionList({}), "");
    // The plain list separates lines with a lone CR and ends without one. The full name is not
    // escaped here, and the id loses its leading blanks.
    EXPECT_EQ(BuildSessionList({NamedSession(), noUser}),
              "bob|Bob <script>alert(1)</script>|2026-03-05 10:00:00|46000.123456789012345\r"
              "anonymous|Anonymous User at ::1|2026-03-05 12:00:00|46001.5");
    // The raw reply: CR LF after each line; a separator inside a value can't add a field.
    EXPECT_EQ(SessionListRaw({tricky, noUser}), "bob|Evil name  x|2026-03-05 10:00:00|46000.123456789012345\r\n"
                                                "anonymous|Anonymous User at ::1|2026-03-05 12:00:00|46001.5\r\n");
}

TEST(AdminPages, ConnectionInfoTextAndPage)
{
    // The tags cover every value the connection page fills in. The unknown tag [tg nosuch] becomes
    // "N/A", as does any value the session lacks (fax, uploads).
    const std::string tpl = "User [tg login] ([tg Name]) since [tg onlinesince] now [tg currenttime]\n"
                            "From [tg ipaddress] refresh [tg refresh]\n"
                            "Mail [tg email] phone [tg phone] fax [tg fax]\n"
                            "Address [tg address]\n"
                            "Down [tg downloadrate] [tg downloadbytes] up [tg uploadrate] [tg uploadbytes]\n"
                            "Downloads [tg downloadfiles]\nUploads [tg uploadfiles]\nLog [tg log]\nOther [tg nosuch]";
    TTemplateObject t;
    // A new template is loaded for each of the three builds below.
    t.LoadFromText(tpl);
    // The false flag gives the text form. Each template line ends in CR LF. A multi-line value
    // (address, history, log) has its lines joined by CR and ends with one more CR, so the
    // address's CR LF collapses to a single CR.
    const std::string text = BuildConnInfo(t, NamedSession(), "2026-03-05 10:05:00", false);
    EXPECT_EQ(text, "User bob (Bob <script>alert(1)</script>) since 2026-03-05 09:59:59 now 2026-03-05 10:05:00\r\n"
                    "From 10.0.0.1 refresh ConnInfo&     46000.123456789012345\r\n"
                    "Mail bob@example.org phone 555 fax N/A\r\n"
                    "Address 1 Main St\rTown\r\r\n"
                    "Down 1500.00 KB/sec 1.46 MB up N/A N/A\r\n"
                    "Downloads [ Success ] x.zip\r[ Failed  ] y.zip\r\r\n"
                    "Uploads N/A\r\n"
                    "Log <  [10:00:01]  USER bob\r>  [10:00:01]  331 <script>x</script>\r\r\n"
                    "Other N/A");

    // Anonymous: no account details; a running upload with no history.
    TSessionInfo a = AnonymousSession();
    // With a transfer running, the current file is added after the history's text ("N/A"), with "[
    // Uploading  ]" and only its file name.
    a.TransferActive = true;
    a.CurrFile = "/srv/ftp/in/new.bin";
    TTemplateObject t2;
    t2.LoadFromText(tpl);
    // The account details (name, mail, phone, fax, address) all read "N/A" for an anonymous
    // session, even though the session holds values for some of them.
    const std::string anon = BuildConnInfo(t2, a, "now", false);
    EXPECT_NE(anon.find("(N/A) since"), std::string::npos) << anon;
    EXPECT_NE(anon.find("Mail N/A phone N/A fax N/A"), std::string::npos) << anon;
    EXPECT_NE(anon.find("Address N/A"), std::string::npos);
    EXPECT_NE(anon.find("Uploads N/A[ Uploading  ] new.bin\r\r\n"), std::string::npos) << anon;
    EXPECT_NE(anon.find("Downloads N/A\r\n"), std::string::npos);

    // A running download with an empty history; the page escapes and links.
    TSessionInfo d = NamedSession();
    // An empty history still reads "N/A", and the running download follows it directly.
    d.DownloadHistory.clear();
    d.TransferActive = true;
    d.Downloading = true;
    d.CurrFile = "/srv/ftp/<i>.bin";
    TTemplateObject t3;
    t3.LoadFromText(tpl);
    // The true flag gives the page form. Every value is HTML-escaped, CR becomes <br>, and the
    // mail address is wrapped in a mailto link. The last check requires that no raw script tag
    // survives anywhere on the page.
    const std::string page = BuildConnInfo(t3, d, "now", true);
    EXPECT_NE(page.find("Downloads N/A[ Downloading  ] &lt;i&gt;.bin<br>"), std::string::npos) << page;
    EXPECT_NE(page.find("(Bob &lt;script&gt;alert(1)&lt;/script&gt;)"), std::string::npos);
    EXPECT_NE(page.find("331 &lt;script&gt;x&lt;/script&gt;<br>"), std::string::npos);
    EXPECT_NE(page.find("<a href=\"mailto:bob@example.org\">bob@example.org</a>"), std::string::npos);
    EXPECT_NE(page.find("Address 1 Main St<br>Town<br>"), std::string::npos);
    EXPECT_EQ(page.find("<script>"), std::string::npos);
}

TEST(AdminPages, GroupSelect)
{
    // Matching the current group ignores case ("staff" selects "Staff"). Option text is escaped,
    // and options are separated by CR.
    EXPECT_EQ(BuildGroupSelect({"_Manual", "Staff", "<x>"}, "staff"),
              "<td width=\"82%\" height=\"25\"><select size=\"1\" name=\"UserGroup\">\r<option>_Manual</option>"
              "\r<option selected>Staff</option>\r<option>&lt;x&gt;</option>\r</select></td>");
    // "_Manual" (no group) is offered and chosen even when the group file has no such group.
    EXPECT_EQ(BuildGroupSelect({"_Anonymous", "Staff"}, "_Manual"),
              "<td width=\"82%\" height=\"25\"><select size=\"1\" name=\"UserGroup\">\r<option selected>_Manual"
              "</option>\r<option>_Anonymous</option>\r<option>Staff</option>\r</select></td>");
    // A group set elsewhere stays chosen, and no group is a real choice beside it.
    EXPECT_EQ(BuildGroupSelect({"Staff"}, "Theirs"),
              "<td width=\"82%\" height=\"25\"><select size=\"1\" name=\"UserGroup\">\r<option selected>Theirs"
              "</option>\r<option>_Manual</option>\r<option>Staff</option>\r</select></td>");
}

// Each test gets its own users file and an empty "base" folder, which serves as the profile's
// users' folder.
class UserFileTest : public ::testing::Test {
protected:
    TempDir dir;
    void SetUp() override
    {
        // SetUsersFileName sets where the account functions read and write. The setting outlives
        // the test object, so TearDown sets it back to empty.
        SetUsersFileName(dir.File("Users.dat"));
        std::filesystem::create_directories(dir.File("base"));
    }
    void TearDown() override { SetUsersFileName(""); }
    // Stores an account directly, without the form's checks. The password is "pw-" plus the login,
    // which later tests rely on when they expect it to be kept.
    void Add(const std::string& login, const std::string& profiles, const std::string& fullname)
    {
        TUserProfile u;
        u.Login = login;
        u.SetPassword("pw-" + login);
        u.ActiveProfiles = profiles;
        u.Fullname = fullname;
        u.AppendUser();
    }
    // The context a post is judged in. Profile 1 of three servers, homes under "base", an audit
    // file in the temporary folder and a fixed time. That time becomes the audit line's first two
    // fields. canChange is the AdminCanChange flag; the home tests show it lets a home lie outside
    // the users' folder.
    TUserPostContext Ctx(bool canChange = false)
    {
        TUserPostContext c;
        c.Profile = 1;
        c.NumServers = 3;
        c.DefaultDirectory = dir.File("base");
        c.AdminCanChange = canChange;
        c.Peer = "10.1.1.1";
        c.AuditFile = dir.File("CgiFrm1.txt");
        c.Now = QDateTime(QDate(2026, 3, 5), QTime(10, 11, 12));
        return c;
    }
    TUserProfile Load(const std::string& login)
    {
        TUserProfile u;
        // FindUserLine gives an empty string for a login that has no line.
        u.LoadFromLine(FindUserLine(login));
        return u;
    }
    // An edit of the account as its page showed it now.
    TUserPostContext Shown(const std::string& login, bool canChange = false)
    {
        TUserPostContext c = Ctx(canChange);
        // Read at the moment of the post, so Edit never sees a change made between showing and
        // posting. AnEditWritesOnlyWhatItsUserChanged builds that gap itself.
        c.ShownLine = FindUserLine(login);
        return c;
    }
    TUserPostResult Edit(std::map<std::string, std::string> fields, bool canChange = false)
    {
        // With no login posted, the account looked up is the empty login.
        const std::string login = fields.count("edtLogin") ? fields["edtLogin"] : "";
        return PostUserForm(Fields(fields), false, Shown(login, canChange));
    }
};

TEST_F(UserFileTest, UserTableSortedByLoginAndFilteredByProfile)
{
    // A missing users file gives an empty table, not an error.
    EXPECT_EQ(BuildUserListTable(1), "<table border=\"0\" width=\"100%\"></table>"); // no file yet
    Add("zed", "2,3", "Zed");
    Add("Bob", "", "Bob <script>");
    Add("alice", "1", "Alice");
    // The blank after the comma still counts profile 1 as listed.
    Add("x y", "1, 3", "X");
    auto row = [](const std::string& href, const std::string& login, const std::string& name) {
        return "<tr><td width=\"12%\"><a href=\"EditUser&" + href + "\">[" + login + "]</a> </td><td width=\"88%\">" +
               name + "</td></tr>";
    };
    // Rows are sorted by login ignoring case (alice, Bob, x y). Profile 1 shows accounts listing
    // 1, and accounts with an empty list, which log in on every profile. The href URL-encodes the
    // login, while the cell shows it in brackets and the name escaped.
    EXPECT_EQ(BuildUserListTable(1), "<table border=\"0\" width=\"100%\">" + row("alice", "alice", "Alice") +
                                         row("Bob", "Bob", "Bob &lt;script&gt;") + row("x%20y", "x y", "X") +
                                         "</table>");
    const std::string p2 = BuildUserListTable(2);
    EXPECT_NE(p2.find("[zed]"), std::string::npos);
    EXPECT_NE(p2.find("[Bob]"), std::string::npos);
    // An account of profile 1 only does not appear on profile 2's list.
    EXPECT_EQ(p2.find("[alice]"), std::string::npos);
}

TEST_F(UserFileTest, AddUserAndRefuseExistingLogin)
{
    // The true flag makes the post an addition. Check boxes count as checked for "on" in either
    // case, boxes not posted are off, and a blank quota means none.
    const auto r = PostUserForm(Fields({{"edtLogin", "carol"},
                                        {"edtPassword", "secret1"},
                                        {"edtFullname", "Carol"},
                                        {"edtAddress", "1 Main St\r\nTown"},
                                        {"edtCanRead", "on"},
                                        {"edtCanWrite", "ON"},
                                        {"edtQuota", ""},
                                        {"edtSpeedLimit", "300"},
                                        {"edtUserMessage", "Hi\r\nthere"}}),
                                true, Ctx());
    ASSERT_TRUE(r.Ok) << r.Outcome;
    EXPECT_EQ(r.Outcome, "Command succeeded.");
    TUserProfile u = Load("carol");
    EXPECT_EQ(u.GetPassword(), "secret1");
    // A blank or missing home is stored as kDefaultHome.
    EXPECT_EQ(u.HomeDir, kDefaultHome);
    // Of this profile only: another profile adds its own accounts.
    EXPECT_EQ(u.ActiveProfiles, "1");
    EXPECT_TRUE(std::filesystem::is_directory(dir.File("base/carol"))); // made as a login makes it
    EXPECT_TRUE(u.CanRead && u.CanWrite);
    EXPECT_FALSE(u.CanMkd || u.CanDele || u.CanZip);
    EXPECT_EQ(u.Quota, 0);
    EXPECT_EQ(u.SpeedLimit, 300);
    // Line breaks in a message are stored as '|'.
    EXPECT_EQ(u.Greeting, "Hi|there");

    // The audit line keeps no password and no line break from a value.
    const std::string audit = ReadAll(dir.File("CgiFrm1.txt"));
    // The audit line is: the time, then the login, full name, two empty fields and the address,
    // separated by ';', then '@' and the peer, ending in CR LF. The address's CR LF becomes two
    // blanks.
    EXPECT_EQ(audit, "20260305 101112 carol;Carol;;;1 Main St  Town;@10.1.1.1\r\n");
    // It holds personal data: the owner's only, also when an older run left
    // it readable.
    struct stat st { };
    ASSERT_EQ(::stat(dir.File("CgiFrm1.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ::chmod(dir.File("CgiFrm1.txt").c_str(), 0644);
    PostUserForm(Fields({{"edtLogin", "carol2"}, {"edtPassword", "pw"}}), true, Ctx());
    ASSERT_EQ(::stat(dir.File("CgiFrm1.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::string before = ReadAll(dir.File("Users.dat"));
    // A second add of an existing login is refused even with a different password.
    const auto again = PostUserForm(Fields({{"edtLogin", "carol"}, {"edtPassword", "other"}}), true, Ctx());
    EXPECT_FALSE(again.Ok);
    // The refusal text is HTML, so the quotes around the login come out as &quot;.
    EXPECT_EQ(UserPostResultText(again, 1).substr(0, 95),
              "<b>Userbase changed:</b><br><br><b>Unable to fulfill command: <i>User &quot;carol&quot; already");
    // Nothing is written for the refused duplicate.
    EXPECT_EQ(ReadAll(dir.File("Users.dat")), before);
}

TEST_F(UserFileTest, EditKeepsStoredFieldsAndPassword)
{
    // The stored account holds values the form never shows (dates, Text6, a connection limit, an
    // alias). An edit must carry them over unchanged.
    TUserProfile stored;
    stored.Login = "dave";
    stored.SetPassword("keepme");
    stored.Date1 = 46000.5;
    stored.Date2 = 46100;
    stored.Text6 = "six";
    stored.MaxConnections = 4;
    stored.AddAlias("docs", "/srv/docs", false, "1110000000");
    stored.AppendUser();
    Add("other", "", "Other");

    // An empty password keeps the stored one. With no profile list posted, the empty list ("every
    // profile") stays.
    const auto r = Edit({{"edtLogin", "dave"}, {"edtPassword", ""}, {"edtFullname", "Dave New"}, {"edtBlocked", "on"}});
    ASSERT_TRUE(r.Ok) << r.Outcome;
    TUserProfile u = Load("dave");
    EXPECT_EQ(u.GetPassword(), "keepme");
    EXPECT_EQ(u.Fullname, "Dave New");
    EXPECT_TRUE(u.Blocked);
    EXPECT_EQ(u.ActiveProfiles, "");
    EXPECT_EQ(u.MaxConnections, 4);
    EXPECT_EQ(u.Date1, 46000.5);
    EXPECT_EQ(u.Date2, 46100);
    EXPECT_EQ(u.Text6, "six");
    // The alias lists are compared through their shared TAliasList base.
    EXPECT_EQ(static_cast<const TAliasList&>(u), static_cast<const TAliasList&>(stored));
    EXPECT_EQ(Load("other").Fullname, "Other");

    // A password that is posted does replace the stored one.
    EXPECT_TRUE(Edit({{"edtLogin", "dave"}, {"edtPassword", "changed"}, {"edtFullname", "Dave New"}}).Ok);
    EXPECT_EQ(Load("dave").GetPassword(), "changed");

    // Removed after its page was shown; and an edit no page of this session
    // showed.
    const TUserPostContext shown = Shown("dave");
    Add("gone", "", "Gone");
    const TUserPostContext gone = Shown("gone");
    // The file is rebuilt with only the first account, so "gone" and "other" no longer exist while
    // their pages are still held.
    std::filesystem::remove(dir.File("Users.dat"));
    stored.AppendUser();
    const std::string before = ReadAll(dir.File("Users.dat"));
    const auto missing = PostUserForm(Fields({{"edtLogin", "gone"}}), false, gone);
    EXPECT_FALSE(missing.Ok);
    EXPECT_NE(missing.Outcome.find("does not exist"), std::string::npos) << missing.Outcome;
    // Ctx() carries no ShownLine, so the edit is refused and the user is told to open the account
    // again.
    const auto unshown = PostUserForm(Fields({{"edtLogin", "dave"}, {"edtFullname", "X"}}), false, Ctx());
    EXPECT_NE(unshown.Outcome.find("open the user again"), std::string::npos) << unshown.Outcome;
    // The page of one account posts for that account only.
    const auto other = PostUserForm(Fields({{"edtLogin", "other"}, {"edtFullname", "X"}}), false, shown);
    EXPECT_NE(other.Outcome.find("Login: "), std::string::npos) << other.Outcome;
    // None of the three refused posts changed the file.
    EXPECT_EQ(ReadAll(dir.File("Users.dat")), before);
}

TEST_F(UserFileTest, PostedValuesTheRecordCannotHoldAreRefused)
{
    const struct {
        const char* field;
        const char* value;
        const char* login;
    } cases[] = {
        {"edtFullname", "a|b", "u1"}, {"edtPhone", "1\r\n2", "u2"}, {"edtHome", "x|y", "u3"},
        {"edtLogin", "", ""},         {"edtLogin", "a/b", "a/b"},   {"edtLogin", "..", ".."},
    };
    for (const auto& c : cases) {
        // Any field can overwrite the login entry, so the login cases replace the default login.
        std::map<std::string, std::string> m{{"edtLogin", c.login}, {"edtPassword", "pw"}, {c.field, c.value}};
        const std::string before = ReadAll(dir.File("Users.dat"));
        const auto r = PostUserForm(Fields(m), true, Ctx(true));
        EXPECT_FALSE(r.Ok) << c.field << "=" << c.value;
        // Every refusal begins with the same bold and italic prefix, which the check requires at
        // position 0.
        EXPECT_EQ(r.Outcome.rfind("<b>Unable to fulfill command: <i>", 0), 0u) << r.Outcome;
        EXPECT_EQ(ReadAll(dir.File("Users.dat")), before);
    }
}

TEST_F(UserFileTest, UserPostsRefuseControlBytesAndTextThatIsNoNumber)
{
    const struct {
        const char* field;
        std::string value;
        // When a refusal is given, it must appear right after the "<i>" that opens the reason.
        const char* refusal; // nullptr: accepted
    } cases[] = {
        {"edtFullname", "Ann\x01", "Full name: control characters"},
        {"edtLogin", std::string("ann\0x", 5), "Login: control characters"},
        {"edtPassword", "pw\t", "Password: control characters"},
        {"edtEmail", "a@b\x7f", "E-mail: control characters"},
        {"edtPhone", "1\x1b", "Phone: control characters"},
        {"edtFax", "\x02", "Fax: control characters"},
        {"edtAddress", "Street 1\r\n\x03", "Address: control characters"},
        {"UserGroup", "_Manual\x01", "Group: control characters"},
        {"edtHome", std::string("/x\0", 3), "Home folder: control characters"},
        {"edtAcceptIPs", "1\n", "Profiles: control characters"},
        {"edtUserMessage", "Hi\r\n\x07", "Welcome text: control characters"},
        {"edtGoodbye", "Bye\x7f", "Goodbye text: control characters"},
        {"edtUserMessage", "Hi\r\nthere", nullptr},
        {"edtSpeedLimit", "abc", "Speed limit: enter a number from 0 to 2147483647"},
        {"edtSpeedLimit", "2121x", "Speed limit: "},
        {"edtSpeedLimit", "-1", "Speed limit: "},
        {"edtQuota", "12345678901234567890", "Quota: "},
        {"edtQuota", "2147483648", "Quota: "},
        {"edtQuota", "", nullptr}, // blank: no quota
        {"edtQuota", " 50", "Quota: "},
        {"edtQuota", "+50", "Quota: "},
        {"edtQuota", "050", "Quota: "},
        {"edtQuota", "0x10", "Quota: "},
        {"edtQuota", "50 ", "Quota: "},
        {"edtQuota", "50", nullptr},
        // C1 controls, line and paragraph separators and bytes that are no
        // UTF-8, first, in the middle and last.
        {"edtFullname", "\xc2\x85" "Ann", "Full name: control characters"},
        {"edtFullname", "An\xe2\x80\xa8n", "Full name: control characters"},
        {"edtPassword", "pw\xe2\x80\xa9", "Password: control characters"},
        {"edtAddress", "Street\r\n\xc2\x9b" "1", "Address: control characters"},
        {"edtUserMessage", "Hi\xe2\x80\xa8", "Welcome text: control characters"},
        {"edtFullname", "\xc0\xaf" "Ann", "Full name: not UTF-8 text."},
        {"edtFullname", "Ann\xff", "Full name: not UTF-8 text."},
        {"edtFullname", "J\xc3\xbcrgen \xe2\x82\xac", nullptr},
    };
    // Every case uses a new login (u1, u2, ...), so additions never clash. The accepted cases stay
    // stored and are checked by number at the end.
    int n = 0;
    for (const auto& c : cases) {
        // The number is raised before use, so the 25th case, quota "50", is stored as "u25".
        const std::string login = "u" + std::to_string(++n);
        std::map<std::string, std::string> m{{"edtLogin", login}, {"edtPassword", "pw"}};
        m[c.field] = c.value;
        const std::string users = ReadAll(dir.File("Users.dat")), audit = ReadAll(dir.File("CgiFrm1.txt"));
        const auto r = PostUserForm(Fields(m), true, Ctx());
        const std::string what = std::string(c.field) + "=" + c.value;
        if (!c.refusal) {
            EXPECT_TRUE(r.Ok) << what << ": " << r.Outcome;
            continue;
        }
        EXPECT_FALSE(r.Ok) << what;
        EXPECT_NE(r.Outcome.find(std::string("<i>") + c.refusal), std::string::npos) << what << ": " << r.Outcome;
        EXPECT_EQ(ReadAll(dir.File("Users.dat")), users) << what;
        // Refusals for control characters must also leave the audit file untouched. Refusals for
        // numbers are not checked for this.
        if (std::string(c.refusal).find("control") != std::string::npos)
            EXPECT_EQ(ReadAll(dir.File("CgiFrm1.txt")), audit) << what;
    }
    // u25 holds quota "50" and u19 the blank quota, which is stored as 0.
    EXPECT_EQ(Load("u25").Quota, 50);
    EXPECT_EQ(Load("u19").Quota, 0);
    // u33 shows that valid multi-byte UTF-8 in a name is stored unchanged.
    EXPECT_EQ(Load("u33").Fullname, "J\xc3\xbcrgen \xe2\x82\xac");
}

// The posts apply the rule of every account writer, naming the field:
// for a new account, and for an edit, where what the account held and
// still holds (a longer text an older writer stored) stays.
TEST_F(UserFileTest, UserPostsApplyTheAccountRule)
{
    const struct {
        const char* field;
        std::string value;
        const char* refusal;
    } cases[] = {
        {"edtPassword", " ", "Please enter a password for this user."},
        {"edtPassword", "\xc2\xa0\xe3\x80\x80", "Please enter a password for this user."},
        {"edtPassword", std::string(256, 'p'), "The user can't be stored: Password may be at most 255"},
        {"edtLogin",
         "ann\xe2\x80\xae"
         "gpj",
         "The user can't be stored: Login may not contain invisible"},
        {"edtLogin",
         "\xe2\x80\x8b"
         "ann",
         "The user can't be stored: Login may not contain invisible"},
        {"edtLogin", "ann\xc2\xa0", "The user can't be stored: Login may not begin or end with a blank"},
        {"edtLogin", std::string(256, 'l'), "The user can't be stored: Login may be at most 255"},
        {"edtFullname", std::string(1025, 'n'), "The user can't be stored: Full name may be at most 1024"},
        {"edtAddress", std::string(4097, 'a'), "The user can't be stored: Address may be at most 4096"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.field) + "=" + c.value.substr(0, 12));
        std::map<std::string, std::string> m{{"edtLogin", "newbie"}, {"edtPassword", "pw"}};
        m[c.field] = c.value;
        const std::string users = ReadAll(dir.File("Users.dat"));
        // Ctx(true) allows homes outside the users' folder, so only the account rule can refuse
        // these posts.
        const auto r = PostUserForm(Fields(m), true, Ctx(true));
        EXPECT_FALSE(r.Ok);
        // The reason is looked up in escaped form because the outcome is HTML, where the
        // apostrophe in "can't" is escaped.
        EXPECT_NE(r.Outcome.find(std::string("<i>") + EscapeHtml(c.refusal)), std::string::npos) << r.Outcome;
        EXPECT_EQ(ReadAll(dir.File("Users.dat")), users);
    }

    // Stored directly, so the name is longer than a post could set.
    TUserProfile old;
    old.Login = "old";
    old.SetPassword("pw-old");
    old.ActiveProfiles = "1";
    old.Fullname = std::string(2000, 'o');
    old.AppendUser();
    // The page's values posted back unchanged. The long name passes because the account already
    // holds it.
    const std::map<std::string, std::string> shown{
        {"edtLogin", "old"}, {"edtAcceptIPs", "1"}, {"edtFullname", old.Fullname}};
    std::map<std::string, std::string> blocked = shown;
    blocked["edtBlocked"] = "on";
    const auto kept = Edit(blocked, true);
    ASSERT_TRUE(kept.Ok) << kept.Outcome;
    EXPECT_TRUE(Load("old").Blocked);
    const std::string users = ReadAll(dir.File("Users.dat"));
    // Each change must follow the rule: a blank password (an empty one would keep the stored
    // password), a name one longer than the stored one, and a phone above its limit.
    for (const auto& [field, value] : std::vector<std::pair<std::string, std::string>>{
             {"edtPassword", " "}, {"edtFullname", std::string(2001, 'o')}, {"edtPhone", std::string(1025, '5')}}) {
        SCOPED_TRACE(field);
        std::map<std::string, std::string> m = shown;
        m[field] = value;
        const auto r = Edit(m, true);
        EXPECT_FALSE(r.Ok);
        EXPECT_EQ(ReadAll(dir.File("Users.dat")), users);
    }
}

TEST_F(UserFileTest, HomeFolderRules)
{
    // "elsewhere" lies outside the users' folder and is never created by the test.
    const std::string base = dir.File("base"), elsewhere = dir.File("elsewhere");
    const struct {
        std::string posted;
        bool canChange;
        std::string stored;
    } cases[] = {
        {base + "/team", false, base + "/team"},
        {base, false, base},
        {"%%BaseDir%%/%%User%%", false, "%%BaseDir%%/%%User%%"},
        {"%%basedir%%/shared", false, "%%basedir%%/shared"},
        {base + "/../../x", false, ""}, // "": refused, nothing stored
        {"%%BaseDir%%/../x", false, ""},
        {"/tmp/x" + base, false, ""}, // contains the base, is not below it
        {base + "-other", false, ""},
        {elsewhere, false, ""},
        {elsewhere, true, elsewhere},
        {"", false, kDefaultHome},
        // What a login would not take, whatever the administration may.
        {"..", true, ""},
        {"x/../../..", true, ""},
        {"%USER%/../..", true, ""},
        {"~root", true, ""},
        {"relative", true, ""},
        {elsewhere + "/./in", true, ""},
        {elsewhere + "/../elsewhere", true, ""},
    };
    // Each case adds a new login h0, h1, ..., so a refused case cannot leave an account that a
    // later case collides with.
    int i = 0;
    for (const auto& c : cases) {
        const std::string login = "h" + std::to_string(i++);
        const auto r =
            PostUserForm(Fields({{"edtLogin", login}, {"edtPassword", "pw"}, {"edtHome", c.posted}}), true,
                         Ctx(c.canChange));
        // A case is accepted exactly when it gives a stored home.
        EXPECT_EQ(r.Ok, !c.stored.empty()) << c.posted << ": " << r.Outcome;
        if (c.stored.empty()) {
            EXPECT_NE(r.Outcome.find("Home folder: "), std::string::npos) << r.Outcome;
            // A refused addition leaves no line for its login.
            EXPECT_EQ(FindUserLine(login), "") << c.posted;
        } else {
            EXPECT_EQ(Load(login).HomeDir, c.stored) << c.posted;
        }
    }
    // An edit may keep the home it has, wherever the configuration program
    // put it, but not move it elsewhere.
    const std::string far = dir.File("far"), other = dir.File("other");
    // Added with canChange, so the home can lie outside the users' folder.
    ASSERT_TRUE(
        PostUserForm(Fields({{"edtLogin", "far"}, {"edtPassword", "pw"}, {"edtHome", far}}), true, Ctx(true)).Ok);
    // An edit without canChange may post the home unchanged, and other fields are still written.
    const auto kept = Edit({{"edtLogin", "far"}, {"edtAcceptIPs", "1"}, {"edtHome", far}, {"edtPhone", "1"}});
    EXPECT_TRUE(kept.Ok) << kept.Outcome;
    EXPECT_EQ(Load("far").Phone, "1");
    // Moving the home to another outside folder without canChange is refused, and the folder is
    // not created.
    EXPECT_FALSE(Edit({{"edtLogin", "far"}, {"edtAcceptIPs", "1"}, {"edtHome", other}, {"edtPhone", "1"}}).Ok);
    EXPECT_EQ(Load("far").HomeDir, far);
    EXPECT_FALSE(std::filesystem::exists(other));
}

// The server's own folders: no home holds them, none lies in the ones an
// account could change the server through; the users' folder may lie in the
// server's folder.
TEST_F(UserFileTest, HomesNeverHoldTheServersOwnFolders)
{
    const std::string server = dir.File("srv"), settings = dir.File("settings");
    for (const char* d : {"srv/Data", "srv/Admin", "srv/Log", "srv/ftproot/users", "settings"})
        std::filesystem::create_directories(dir.File(d));
    // A link to the Data folder counts as the Data folder.
    std::filesystem::create_directory_symlink(server + "/Data", dir.File("srv/ftproot/users/data-link"));
    // With canChange, only the Protected list refuses these homes.
    TUserPostContext ctx = Ctx(true);
    ctx.DefaultDirectory = server + "/ftproot/users";
    // Each entry is a folder, the name used in refusals, and a flag. The cases show that with the
    // flag false only a home that holds the folder is refused (srv/ftproot is accepted), and with
    // it true a home inside the folder is refused too.
    ctx.Protected = {{server, "the server's folder", false},
                     {server + "/Data", "the server's Data folder", true},
                     {server + "/Admin", "the administration's page folder", true},
                     {settings, "the settings folder", true},
                     {server + "/Log", "the log folder", true}};
    const struct {
        std::string home;
        const char* refusal; // nullptr: stored
    } cases[] = {
        {"/", "holds the server's folder"},
        {dir.path, "holds the server's folder"},
        {server, "holds the server's folder"},
        {server + "/", "holds the server's folder"},
        {server + "/Data", "holds the server's Data folder"},
        {server + "/Data/sub", "lies in the server's Data folder"},
        {server + "/Admin", "holds the administration's page folder"},
        {server + "/Log", "holds the log folder"},
        {settings, "holds the settings folder"},
        {"%%BaseDir%%/data-link", "holds the server's Data folder"},
        {"%%BaseDir%%/data-link/x", "lies in the server's Data folder"},
        {"%%BaseDir%%/%%User%%", nullptr},
        {server + "/ftproot", nullptr},
    };
    int i = 0;
    for (const auto& c : cases) {
        const std::string login = "s" + std::to_string(i++);
        const std::string before = ReadAll(dir.File("Users.dat"));
        const auto r =
            PostUserForm(Fields({{"edtLogin", login}, {"edtPassword", "pw"}, {"edtHome", c.home}}), true, ctx);
        if (!c.refusal) {
            EXPECT_TRUE(r.Ok) << c.home << ": " << r.Outcome;
            continue;
        }
        // The refusal quotes the home as posted, escaped, and then the reason.
        EXPECT_NE(r.Outcome.find("Home folder: &quot;" + EscapeHtml(c.home) + "&quot; " + EscapeHtml(c.refusal)),
                  std::string::npos)
            << c.home << ": " << r.Outcome;
        EXPECT_EQ(ReadAll(dir.File("Users.dat")), before) << c.home;
    }
    // A refused home is not created.
    EXPECT_FALSE(std::filesystem::exists(server + "/Data/sub"));
}

// An account of another profile is not this administration's: it is not
// edited, a new account is this profile's, and of an account it shares it
// may only take its own profile off.
TEST_F(UserFileTest, OnlyThisProfilesAccounts)
{
    Add("own", "1", "Own");
    Add("theirs", "2", "Theirs");
    Add("shared", "2,1,3", "Shared");
    Add("everyone", "", "Everyone");
    // Shown before the loop, so this context still holds the account's line as first stored.
    const TUserPostContext theirs = Shown("theirs");
    const struct {
        const char* what;
        bool add;
        std::map<std::string, std::string> fields;
        const char* refusal; // nullptr: accepted
    } cases[] = {
        {"new, blank list", true, {{"edtLogin", "n1"}, {"edtPassword", "pw"}, {"edtAcceptIPs", ""}}, nullptr},
        {"new, this profile", true, {{"edtLogin", "n2"}, {"edtPassword", "pw"}, {"edtAcceptIPs", "1"}}, nullptr},
        {"new, another profile", true, {{"edtLogin", "n3"}, {"edtPassword", "pw"}, {"edtAcceptIPs", "2"}}, "Profiles: "},
        {"new, both", true, {{"edtLogin", "n4"}, {"edtPassword", "pw"}, {"edtAcceptIPs", "1,2"}}, "Profiles: "},
        {"new, bad list", true, {{"edtLogin", "n5"}, {"edtPassword", "pw"}, {"edtAcceptIPs", "1;2"}}, "Profiles: "},
        {"new, 0", true, {{"edtLogin", "n6"}, {"edtPassword", "pw"}, {"edtAcceptIPs", "0"}}, "Profiles: "},
        {"own, a field", false, {{"edtLogin", "own"}, {"edtAcceptIPs", "1"}, {"edtFullname", "Own 2"}}, nullptr},
        {"own, to another profile", false, {{"edtLogin", "own"}, {"edtAcceptIPs", "2"}}, "Profiles: "},
        {"own, off its only profile", false, {{"edtLogin", "own"}, {"edtAcceptIPs", ""}}, "Profiles: "},
        {"shared, another profile off", false, {{"edtLogin", "shared"}, {"edtAcceptIPs", "1,3"}}, "Profiles: "},
        {"shared, a profile on", false, {{"edtLogin", "shared"}, {"edtAcceptIPs", "1,2,3,4"}}, "Profiles: "},
        {"shared, a field", false, {{"edtLogin", "shared"}, {"edtAcceptIPs", "2,1,3"}, {"edtFullname", "Sh"}}, nullptr},
        {"shared, this profile off", false, {{"edtLogin", "shared"}, {"edtAcceptIPs", "2, 3"}, {"edtFullname", "Sh"}}, nullptr},
        {"every profile, narrowed", false, {{"edtLogin", "everyone"}, {"edtAcceptIPs", "1"}}, "Profiles: "},
        {"every profile, a field", false, {{"edtLogin", "everyone"}, {"edtFullname", "All"}}, nullptr},
    };
    for (const auto& c : cases) {
        const std::string before = ReadAll(dir.File("Users.dat"));
        // Additions judge in a context with no page shown. Edits go through Edit, which shows the
        // account first.
        const auto r = c.add ? PostUserForm(Fields(c.fields), true, Ctx()) : Edit(c.fields);
        if (c.refusal) {
            EXPECT_FALSE(r.Ok) << c.what;
            EXPECT_NE(r.Outcome.find(c.refusal), std::string::npos) << c.what << ": " << r.Outcome;
            EXPECT_EQ(ReadAll(dir.File("Users.dat")), before) << c.what;
        } else {
            EXPECT_TRUE(r.Ok) << c.what << ": " << r.Outcome;
        }
    }
    // The checks after the loop show how the accepted lists were stored.
    EXPECT_EQ(Load("n1").ActiveProfiles, "1");
    EXPECT_EQ(Load("own").Fullname, "Own 2");
    EXPECT_EQ(Load("own").ActiveProfiles, "1");
    EXPECT_EQ(Load("shared").Fullname, "Sh");
    EXPECT_EQ(Load("shared").ActiveProfiles, "2,3");
    EXPECT_EQ(Load("everyone").ActiveProfiles, "");
    // Off this profile, the account is another's: its page is no longer
    // this administration's.
    const std::string before = ReadAll(dir.File("Users.dat"));
    // After the loop, "shared" no longer lists profile 1, so even a context made now is refused.
    // "theirs" is refused with the context kept from before.
    for (const auto& [login, ctx] :
         {std::pair{std::string("shared"), Shown("shared")}, std::pair{std::string("theirs"), theirs}}) {
        const auto r = PostUserForm(
            Fields({{"edtLogin", login}, {"edtAcceptIPs", "2"}, {"edtHome", "/"}, {"edtPassword", "taken"}}), false, ctx);
        EXPECT_NE(r.Outcome.find("is not an account of this profile"), std::string::npos) << login << r.Outcome;
    }
    EXPECT_EQ(ReadAll(dir.File("Users.dat")), before);
    // The login is not changed here: never onto another account, nor a free
    // name.
    for (const char* name : {"theirs", "free"}) {
        // The login shown ("own") and the one posted differ. Both another account's login and a
        // free name are refused, naming the login field.
        const auto r = PostUserForm(Fields({{"edtLogin", name}, {"edtEditedLogin", "own"}}), false, Shown("own"));
        EXPECT_NE(r.Outcome.find("Login: "), std::string::npos) << name << r.Outcome;
    }
    EXPECT_EQ(ReadAll(dir.File("Users.dat")), before);
}

// A group a post sets is one of this profile's, or none; a group the
// account has from elsewhere stays while the post leaves it.
TEST_F(UserFileTest, AGroupIsOneOfThisProfiles)
{
    Add("own", "1", "Own");
    {
        TUserProfile u = Load("own");
        // Sets a group this profile does not have, bypassing the post's checks.
        u.UserGroup = "Theirs";
        UpdateUser("own", &u, FindUserLine("own"));
    }
    std::filesystem::create_directories(dir.File("srv/Log"));
    // This profile's groups; their aliases are checked as homes would be
    // (this administration may not change settings).
    auto context = [this](TUserPostContext c) {
        c.Groups = {"Staff", "Logs", "Outside", "Inside"};
        // Aliases are listed by the group's name in lower case. "logs" lies in the protected log
        // folder, "outside" outside the users' folder and "inside" below it.
        c.GroupAliases = {{"staff", {}},
                          {"logs", {dir.File("srv/Log/x")}},
                          {"outside", {dir.File("pub")}},
                          {"inside", {dir.File("base/shared")}}};
        c.Protected = {{dir.File("srv/Log"), "the log folder", true}};
        return c;
    };
    // The refusal text for a group this profile does not have.
    const std::string noGroup = "is no group of profile 1";
    const struct {
        const char* what;
        bool add;
        std::string group;
        std::string fullname;
        std::string refusal; // empty: stored
    } cases[] = {
        {"new, this profile's group", true, "staff", "", ""},
        {"new, no group", true, "_Manual", "", ""},
        {"new, another profile's group", true, "Theirs", "", "Group: &quot;Theirs&quot; " + noGroup},
        {"new, a group of no profile", true, "Nobody", "", "Group: &quot;Nobody&quot; " + noGroup},
        {"new, a group with an alias in the log folder", true, "Logs", "",
         "Group &quot;Logs&quot;, alias: &quot;" + dir.File("srv/Log/x") + "&quot; lies in the log folder"},
        {"new, a group with an alias outside the users' folder", true, "Outside", "",
         "Group &quot;Outside&quot;, alias: &quot;" + dir.File("pub") + "&quot; is outside the users&#39; folder"},
        {"new, a group with an alias inside the users' folder", true, "Inside", "", ""},
        {"edit, the group from elsewhere left", false, "Theirs", "Own 2", ""},
        {"edit, to another profile's group", false, "Admins", "", "Group: &quot;Admins&quot; " + noGroup},
        {"edit, to a group with an alias in the log folder", false, "Logs", "", "Group &quot;Logs&quot;, alias"},
        {"edit, to no group", false, "_Manual", "", ""},
        {"edit, to this profile's group", false, "Staff", "", ""},
    };
    // Only additions use a login number (g0, g1, ...). Edits always go to "own".
    int i = 0;
    for (const auto& c : cases) {
        const std::string before = ReadAll(dir.File("Users.dat"));
        TUserPostResult r;
        if (c.add) {
            r = PostUserForm(Fields({{"edtLogin", "g" + std::to_string(i++)}, {"edtPassword", "pw"},
                                     {"UserGroup", c.group}}),
                             true, context(Ctx()));
        } else {
            std::map<std::string, std::string> post = {
                {"edtLogin", "own"}, {"edtAcceptIPs", "1"}, {"UserGroup", c.group}, {"edtFullname", "Own"}};
            // Only the row with a full name changes it. Every other edit posts the stored name
            // unchanged.
            if (!c.fullname.empty())
                post["edtFullname"] = c.fullname;
            r = PostUserForm(Fields(post), false, context(Shown("own")));
        }
        EXPECT_EQ(r.Ok, c.refusal.empty()) << c.what << ": " << r.Outcome;
        if (!c.refusal.empty()) {
            EXPECT_NE(r.Outcome.find(c.refusal), std::string::npos) << c.what << ": " << r.Outcome;
            EXPECT_EQ(ReadAll(dir.File("Users.dat")), before) << c.what;
        } else if (!c.fullname.empty()) {
            EXPECT_EQ(Load("own").Fullname, c.fullname) << c.what;
        }
    }
    // The last row set this profile's group, so it is the one stored.
    EXPECT_EQ(Load("own").UserGroup, "Staff");
}

// A home never reaches into the users' or anonymous folder of a profile
// the account does not log in on: those are another administration's.
TEST_F(UserFileTest, HomesStayOutOfOtherProfilesFolders)
{
    const std::string base1 = dir.File("base"), base2 = dir.File("base2"), anon = dir.File("anon");
    // The second profile's users' folder and the anonymous folders both lie outside the first
    // profile's users' folder.
    for (const std::string& d : {base2, anon})
        std::filesystem::create_directories(d);
    Add("both", "1,2", "Both");
    Add("mine", "1", "Mine");
    // Accounts this administration does not show: one at home in the users'
    // folder both profiles share, with an alias, one at home above it.
    Add("theirs", "2", "Theirs");
    Add("wide", "2", "Wide");
    // "theirs" gets a home below base1 and an alias folder, and "wide" the temporary folder
    // itself, which holds base1.
    for (const auto& [login, home] : {std::pair{"theirs", base1 + "/theirs"}, std::pair{"wide", dir.path}}) {
        TUserProfile u = Load(login);
        u.HomeDir = home;
        if (std::string(login) == "theirs")
            u.AddAlias(dir.File("pub"), "Pub", false, "r--");
        UpdateUser(login, &u, FindUserLine(login));
    }
    const struct {
        const char* login;
        std::string base2;
        std::string home;
        const char* refusal; // nullptr: stored
    } cases[] = {
        {"mine", base2, base2, "holds the users&#39; folder of profile 2"},
        {"mine", base2, base2 + "/x", "lies in the users&#39; folder of profile 2"},
        {"mine", base2, dir.path, "holds the users&#39; folder of profile 2"},
        {"mine", base2, anon + "/anonymous", "holds the anonymous folder of profile 2"},
        {"mine", base2, anon + "/anonymous/in", "lies in the anonymous folder of profile 2"},
        {"mine", base2, base1 + "/mine", nullptr},
        // A users' folder the two profiles share is the account's own.
        {"mine", base1, base1 + "/mine2", nullptr},
        // An account of both profiles lives in both.
        {"both", base2, base2 + "/both", nullptr},
        // Nor into the folders of the accounts of other profiles.
        {"mine", base1, base1 + "/theirs", "holds the home folder of an account of another profile"},
        {"mine", base1, base1 + "/theirs/in", "lies in the home folder of an account of another profile"},
        {"mine", base1, dir.File("pub") + "/in", "lies in an alias folder of an account of another profile"},
        {"mine", base1, dir.File("pub"), "holds an alias folder of an account of another profile"},
        {"both", base1, base1 + "/theirs", "holds the home folder of an account of another profile"},
        // A home above the users' folder is no private area.
        {"mine", base1, base1 + "/mine3", nullptr},
    };
    for (const auto& c : cases) {
        // Each case shows the account, then posts only a new home. Rules hold the profile, its
        // users' folder, a flag and the anonymous folder pattern.
        TUserPostContext ctx = Shown(c.login, true);
        ctx.NumServers = 2;
        // Setting profile 2's users' folder to base1 makes the two profiles share one.
        ctx.Rules = {{1, base1, true, ""}, {2, c.base2, true, anon + "/%%User%%"}};
        const std::string before = ReadAll(dir.File("Users.dat"));
        const auto r = PostUserForm(Fields({{"edtLogin", c.login},
                                            {"edtAcceptIPs", std::string(c.login) == "both" ? "1,2" : "1"},
                                            {"edtHome", c.home}}),
                                    false, ctx);
        if (!c.refusal) {
            EXPECT_TRUE(r.Ok) << c.home << ": " << r.Outcome;
            continue;
        }
        // The refusals name the folder and the profile it belongs to.
        EXPECT_NE(r.Outcome.find(c.refusal), std::string::npos) << c.home << ": " << r.Outcome;
        EXPECT_EQ(ReadAll(dir.File("Users.dat")), before) << c.home;
    }
}

// The rules of every profile an account logs in on apply to what an edit
// writes: a home another profile's administration may not set is refused.
TEST_F(UserFileTest, ASharedAccountKeepsEveryProfilesRules)
{
    const std::string base1 = dir.File("base"), base2 = dir.File("base2");
    std::filesystem::create_directories(base2);
    Add("both", "1,2", "Both");
    Add("mine", "1", "Mine");
    // Copied by value so the comparison with "both" below compares string contents.
    for (const std::string login : {"both", "mine"}) {
        TUserPostContext ctx = Shown(login, true);
        ctx.NumServers = 2;
        // Profile 2's flag is false. Of the two accounts, only "both" logs in on profile 2, so
        // only its home must stay inside base2.
        ctx.Rules = {{1, base1, true, ""}, {2, base2, false, ""}};
        const auto r = PostUserForm(
            Fields({{"edtLogin", login}, {"edtAcceptIPs", login == "both" ? "1,2" : "1"}, {"edtHome", dir.File("anywhere")}}),
            false, ctx);
        EXPECT_EQ(r.Ok, login == "mine") << login << ": " << r.Outcome;
        if (!r.Ok)
            EXPECT_NE(r.Outcome.find("outside the users&#39; folder of profile 2"), std::string::npos) << r.Outcome;
    }
}

// Page shown, a change elsewhere, the post: the post writes what its user
// changed over the account as it is now; a field changed on both sides is
// refused, naming it.
TEST_F(UserFileTest, AnEditWritesOnlyWhatItsUserChanged)
{
    const struct {
        const char* what;
        std::function<void(TUserProfile&)> elsewhere;
        std::map<std::string, std::string> changes; // on the page
        const char* refusal;                        // nullptr: stored
        // Runs on the stored account after an accepted post.
        std::function<void(const TUserProfile&)> check;
    } rows[] = {
        {"another field", [](TUserProfile& u) { u.Phone = "555"; }, {{"edtFax", "777"}}, nullptr,
         [](const TUserProfile& u) {
             EXPECT_EQ(u.Phone, "555");
             EXPECT_EQ(u.Fax, "777");
         }},
        {"the same field", [](TUserProfile& u) { u.Phone = "555"; }, {{"edtPhone", "666"}},
         "Phone: changed by another program", nullptr},
        {"the same field, the same value", [](TUserProfile& u) { u.Phone = "555"; }, {{"edtPhone", "555"}}, nullptr,
         [](const TUserProfile& u) { EXPECT_EQ(u.Phone, "555"); }},
        {"a right", [](TUserProfile& u) { u.CanDele = true; }, {{"edtQuota", "5"}}, nullptr,
         [](const TUserProfile& u) {
             EXPECT_TRUE(u.CanDele);
             EXPECT_EQ(u.Quota, 5);
         }},
        {"the password", [](TUserProfile& u) { u.SetPassword("elsewhere"); }, {{"edtPassword", "mine"}},
         "Password: changed by another program", nullptr},
        {"the password, another field", [](TUserProfile& u) { u.SetPassword("elsewhere"); }, {{"edtPhone", "1"}},
         nullptr, [](const TUserProfile& u) { EXPECT_EQ(u.GetPassword(), "elsewhere"); }},
        {"the profiles", [](TUserProfile& u) { u.ActiveProfiles = "1,4"; }, {{"edtAcceptIPs", "3"}},
         "Profiles: changed by another program", nullptr},
        {"an alias", [](TUserProfile& u) { u.AddAlias("/tmp", "Pub", false, "r--"); }, {{"edtPhone", "1"}}, nullptr,
         [](const TUserProfile& u) { EXPECT_EQ(u.AliasCount(), 1); }},
    };
    int i = 0;
    for (const auto& row : rows) {
        // Each row uses its own account, w0, w1, ..., starting from the same values.
        const std::string login = "w" + std::to_string(i++);
        TUserProfile u;
        u.Login = login;
        u.SetPassword("pw");
        u.ActiveProfiles = "1,3";
        u.HomeDir = kDefaultHome;
        u.CanRead = true;
        u.AppendUser();
        // The page is shown before the change elsewhere, so its line is the older one.
        const TUserPostContext page = Shown(login);
        // The form as the page showed it, with the user's changes.
        const TTagValues tags = UserFormTags(&u, {"_Manual"});
        std::map<std::string, std::string> shown(tags.begin(), tags.end()), post;
        // Check boxes and the group menu are left out here and set below. A check box not posted
        // is read as off.
        for (const TUserField& f : UserFields())
            if (*f.formName && f.kind != TUserFieldKind::Flag && f.kind != TUserFieldKind::Right &&
                f.member != TUserMember(&TUserProfile::UserGroup))
                post[f.formName] = f.kind == TUserFieldKind::Password ? "" : shown[f.formTag];
        // CanRead is the only right the account holds, so it is posted checked to stay unchanged.
        post["edtCanRead"] = "on";
        post["UserGroup"] = "_Manual";
        for (const auto& [k, v] : row.changes)
            post[k] = v;
        TUserProfile now = u;
        row.elsewhere(now);
        // Written without going through the post's checks, after the page was shown and before the
        // post.
        UpdateUser(login, &now);
        const std::string before = ReadAll(dir.File("Users.dat"));
        const auto r = PostUserForm(Fields(post), false, page);
        if (row.refusal) {
            EXPECT_FALSE(r.Ok) << row.what;
            EXPECT_NE(r.Outcome.find(row.refusal), std::string::npos) << row.what << ": " << r.Outcome;
            EXPECT_EQ(ReadAll(dir.File("Users.dat")), before) << row.what;
        } else {
            ASSERT_TRUE(r.Ok) << row.what << ": " << r.Outcome;
            row.check(Load(login));
        }
    }
}

TEST_F(UserFileTest, UserPostsAreCheckedAsTheConfigurationProgramChecksThem)
{
    Add("alice", "", "Alice");
    const struct {
        bool add;
        std::map<std::string, std::string> fields;
        const char* refusal; // nullptr: accepted
    } cases[] = {
        {true, {{"edtLogin", "n1"}}, "Password: "},
        {true, {{"edtLogin", "n2"}, {"edtPassword", ""}}, "Password: "},
        {true, {{"edtLogin", "alice"}, {"edtPassword", "pw"}}, "already exists"},
        {true, {{"edtLogin", "a|b"}, {"edtPassword", "pw"}}, "Login"},
        // An edit keeps the password when none is posted.
        {false, {{"edtLogin", "alice"}, {"edtEditedLogin", "alice"}, {"edtFullname", "Al"}}, nullptr},
    };
    for (const auto& c : cases) {
        const std::string before = ReadAll(dir.File("Users.dat"));
        const auto r = c.add ? PostUserForm(Fields(c.fields), true, Ctx()) : Edit(c.fields);
        // The fields are in a const row, so the login is read with at.
        const std::string what = c.fields.at("edtLogin") + (c.add ? " added" : " edited");
        if (c.refusal) {
            EXPECT_FALSE(r.Ok) << what;
            EXPECT_NE(r.Outcome.find(c.refusal), std::string::npos) << what << ": " << r.Outcome;
            EXPECT_EQ(ReadAll(dir.File("Users.dat")), before) << what;
        } else {
            EXPECT_TRUE(r.Ok) << what << ": " << r.Outcome;
        }
    }
    // The edit posted no password, so the stored one stays.
    EXPECT_EQ(Load("alice").GetPassword(), "pw-alice");
    EXPECT_EQ(Load("alice").Fullname, "Al");
}

// Each field the web form shows: both pages carry its input and its tag,
// the tag shows the stored value, and a post of that value stores it.
TEST_F(UserFileTest, EveryFormFieldIsShownAndStored)
{
    // Both account templates as shipped. A template that cannot be read gives an empty page, so
    // every search in it fails.
    const std::string pages[] = {
        ReadWholeFile(PELLOM_TEST_SOURCE_DIR "/server/admin/templates/UserProperties.html").value_or(""),
        ReadWholeFile(PELLOM_TEST_SOURCE_DIR "/server/admin/templates/NewUserProperties.html").value_or("")};
    TUserProfile base;
    base.Login = "bob";
    base.SetPassword("pw");
    base.HomeDir = dir.File("base") + "/bob";
    base.ActiveProfiles = "1,2,3";
    base.UserGroup = "_Manual";
    // Only fields with a form name are on the web form.
    for (const TUserField& f : UserFields()) {
        if (!*f.formName)
            continue;
        SCOPED_TRACE(f.key);
        for (const std::string& page : pages) {
            // A new account is never blocked.
            if (&page == &pages[1] && std::string(f.key) == "Blocked")
                continue;
            // The group's input is made by its tag.
            if (std::string(f.key) != "UserGroup") {
                // The group's menu comes from its tag, so it has no input name of its own in the
                // template.
                EXPECT_NE(page.find(std::string("name=\"") + f.formName + "\""), std::string::npos);
            }
            EXPECT_NE(page.find(std::string("[tg ") + f.formTag + "]"), std::string::npos);
        }
        // The login is not changed here.
        if (f.kind == TUserFieldKind::Login)
            continue;
        // Each pass changes one field from the base account and checks that it shows and posts
        // back.
        TUserProfile changed = base;
        SetSampleField(changed, f);
        // A home outside the users' folder would be refused without canChange, so path fields move
        // within it.
        if (f.kind == TUserFieldKind::Path)
            changed.HomeDir = dir.File("base") + "/elsewhere";
        // Of the profiles, this one may be taken off.
        if (f.member == TUserMember(&TUserProfile::ActiveProfiles))
            changed.ActiveProfiles = "2,3";

        // The file holds only the changed account while its tags are built.
        std::filesystem::remove(dir.File("Users.dat"));
        changed.AppendUser();
        const TTagValues tags = UserFormTags(&changed, {"_Manual"});
        std::map<std::string, std::string> shown(tags.begin(), tags.end());
        std::string text = UserFieldText(changed, f);
        // Stored '|' shows as CR in the form's text areas.
        if (f.kind == TUserFieldKind::Message)
            text = ReplaceAllText(text, "|", "\r");
        if (f.kind == TUserFieldKind::Flag || f.kind == TUserFieldKind::Right) {
            EXPECT_EQ(shown[f.formTag], UserMember<bool>(changed, f) ? "checked" : "");
        } else if (f.kind == TUserFieldKind::Password) {
            EXPECT_EQ(shown[f.formTag], "");
        } else if (std::string(f.key) == "UserGroup") {
            // The group tag holds the whole menu, so only the chosen option is looked for.
            EXPECT_NE(shown[f.formTag].find("<option selected>" + text + "</option>"), std::string::npos);
        } else {
            EXPECT_EQ(shown[f.formTag], text);
        }

        // The form as the browser posts it back, for the account as it was.
        std::map<std::string, std::string> post = {{"edtEditedLogin", "bob"}};
        for (const TUserField& g : UserFields()) {
            if (!*g.formName)
                continue;
            // Every field is posted as the changed account holds it: messages with CR, and check
            // boxes as "on" or blank.
            std::string v = UserFieldText(changed, g);
            if (g.kind == TUserFieldKind::Message)
                v = ReplaceAllText(v, "|", "\r");
            if (g.kind == TUserFieldKind::Flag || g.kind == TUserFieldKind::Right)
                v = UserMember<bool>(changed, g) ? "on" : "";
            post[g.formName] = v;
        }
        // The file now holds only the base account, so the post is an edit from base to changed,
        // with base as the shown line.
        std::filesystem::remove(dir.File("Users.dat"));
        base.AppendUser();
        TUserPostContext ctx = Shown("bob");
        // The changed group must be one of this profile's groups for the post to be accepted.
        ctx.Groups = {changed.UserGroup};
        const TUserPostResult r = PostUserForm(Fields(post), false, ctx);
        ASSERT_TRUE(r.Ok) << r.Outcome;
        const TUserProfile back = Load(changed.Login);
        EXPECT_EQ(UserFieldText(back, f), UserFieldText(changed, f));
        // The account after the post must equal the changed one in every field, not only the one
        // under test.
        EXPECT_TRUE(back == changed);
    }
}

TEST_F(UserFileTest, UserFormNeverShowsThePassword)
{
    TUserProfile u;
    u.Login = "eve";
    u.SetPassword("topsecret");
    u.Fullname = "\"Eve\" <b>";
    u.Greeting = "Hello|World";
    u.CanDele = true;
    const TTagValues tags = UserFormTags(&u, {"_Manual", "Staff"});
    std::map<std::string, std::string> m(tags.begin(), tags.end());
    // Neither password tag ever holds the stored text.
    EXPECT_EQ(m["password"], "");
    EXPECT_EQ(m["passvis"], "");
    EXPECT_EQ(m["fullname"], "&quot;Eve&quot; &lt;b&gt;");
    // Stored '|' becomes CR in the text area.
    EXPECT_EQ(m["usermessage"], "Hello\rWorld");
    EXPECT_EQ(m["candele"], "checked");
    EXPECT_EQ(m["canread"], "");
    // An account with no home shows kDefaultHome.
    EXPECT_EQ(m["home"], kDefaultHome);
    EXPECT_NE(m["usergroup"].find("<option selected>_Manual</option>"), std::string::npos);

    // With no account, the tags give a new account's defaults: reading allowed, no other rights,
    // and the default goodbye and welcome texts.
    const TTagValues fresh = UserFormTags(nullptr, {"_Manual"});
    std::map<std::string, std::string> n(fresh.begin(), fresh.end());
    EXPECT_EQ(n["canread"], "checked");
    EXPECT_EQ(n["cancopy"], "");
    EXPECT_EQ(n["goodbye"], "Thank you for your visit.");
    EXPECT_EQ(n["usermessage"].substr(0, 40), "Welcome to our FTP Server, %%name%%.\r---");
}

namespace {

// Options as a file may hold them, and the options form built from them
// (what a browser posts back unchanged).
TFtpOptionsObject StoredOptions()
{
    // The ports 4021 and 8123 are used by the cases that put both listeners on one port.
    TFtpOptionsObject o;
    o.Port = 4021;
    o.Addr = "127.0.0.1";
    o.IdleTimeout = 900;
    o.AdminPort = 8123;
    o.BanRetries = 3;
    o.BanHours = 2;
    o.KickRetries = 15;
    o.AdminLogin = "admin";
    o.ServerName = "Srv";
    // The stored form of a two-line goodbye, with '|' between the lines.
    o.Goodbye = "Bye|now";
    o.SetAdminPassword("admin-old");
    o.Anonymous = o.BanningOn = o.KickingOn = o.RemoteAdmin = o.AllowMultipleLogins = true;
    return o;
}

// Builds the post a browser would send for the options page as shown. A check box that is not
// checked is left out entirely.
std::map<std::string, std::string> FormOf(const TFtpOptionsObject& o)
{
    const TTagValues tags = ProfileFormTags(o);
    std::map<std::string, std::string> t(tags.begin(), tags.end());
    // Text areas post their lines with CR LF.
    auto area = [](std::string s) { return ReplaceAllText(s, "\r", "\r\n"); };
    std::map<std::string, std::string> m = {
        {"edtPort", t["port"]},
        {"edtIPs", t["ips"]},
        {"edtBanner", t["banner"]},
        {"edtTimeout", t["timeout"]},
        {"edtAdminPort", t["adminport"]},
        {"edtMaxUsers", t["maxusers"]},
        {"edtSpeedLimit", t["speedlimit"]},
        {"edtBanRetries", t["banretries"]},
        {"edtBanHours", t["banhours"]},
        {"edtKickRetries", t["kickretries"]},
        {"edtAdminLogin", t["adminlogin"]},
        {"edtAdminPass", t["adminpass"]},
        {"edtServerName", t["servername"]},
        {"edtAnonMessage", area(t["anonmessage"])},
        {"edtUserMessage", area(t["usermessage"])},
        {"edtGoodbye", area(t["goodbye"])},
        {"edtAllowedIPs", area(t["allowedips"])},
        {"edtDisAllowedIPs", area(t["disallowedips"])},
    };
    const std::pair<const char*, const char*> checks[] = {{"anoncheck", "edtAllowAnonymous"},
                                                          {"multiuser", "edtMultiConnect"},
                                                          {"remoteadmin", "edtRemoteAdmin"},
                                                          {"banactive", "edtBanActive"},
                                                          {"kickactive", "edtKickActive"}};
    // Only checked boxes are posted, as "on".
    for (const auto& [tag, field] : checks)
        if (t[tag] == "checked")
            m[field] = "on";
    return m;
}

} // namespace

TEST(AdminPages, OptionsPost)
{
    TFtpOptionsObject o = StoredOptions();
    // The form as built, posted back: nothing changes.
    EXPECT_EQ(ApplyPreferences(Fields(FormOf(o)), o), "");
    EXPECT_TRUE(o == StoredOptions());

    auto m = FormOf(o);
    m["edtPort"] = "2121";
    m["edtMaxUsers"] = "7";
    m["edtGoodbye"] = "See you\r\nsoon";
    m["edtAllowedIPs"] = "10.*\r\n192.*";
    m["edtAdminPass"] = "new-pass";
    // A check box not posted turns its option off.
    m.erase("edtKickActive"); // an absent check box is off
    // CR LF in text areas is stored as '|'.
    EXPECT_EQ(ApplyPreferences(Fields(m), o), "");
    EXPECT_EQ(o.Port, 2121);
    EXPECT_EQ(o.MaxConnections, 7);
    EXPECT_EQ(o.Goodbye, "See you|soon");
    EXPECT_EQ(o.AllowedIps, "10.*|192.*");
    EXPECT_EQ(o.GetAdminPassword(), "new-pass");
    EXPECT_FALSE(o.KickingOn);
    EXPECT_TRUE(o.BanningOn);
    // Options not changed in the post keep their stored values.
    EXPECT_EQ(o.BanHours, 2);

    // An empty password field keeps the stored one; the form never shows it.
    m["edtAdminPass"] = "";
    EXPECT_EQ(ApplyPreferences(Fields(m), o), "");
    EXPECT_EQ(o.GetAdminPassword(), "new-pass");
    // The password tag is empty, so a form posted back unchanged never changes the password.
    EXPECT_EQ(FormOf(o)["edtAdminPass"], "");
}

TEST(AdminPages, OptionsPostRefusesWhatCantBeStored)
{
    const std::string ctl = std::string("a\x01") + "b";
    const struct {
        const char* field;
        std::string value;
        const char* refusal; // nullptr: accepted
        // A field with a default member initialiser, so rows with three values leave it 0, meaning
        // the port is not checked.
        int64_t port = 0;    // the port afterwards, when accepted and not 0
    } cases[] = {
        // Text that is no number is refused, never stored as a default.
        {"edtPort", "abc", "FTP port: not a number; enter a number from 1 to 65535."},
        {"edtPort", "2121x", "FTP port: not a number"},
        {"edtPort", "12345678901234567890", "FTP port: not a number"},
        {"edtPort", "", "FTP port: not a number"},
        {"edtPort", "1.5", "FTP port: not a number"},
        {"edtPort", "70000", "FTP port: must be a number from 1 to 65535."},
        {"edtPort", "0", "FTP port: must be a number from 1 to 65535."},
        // Decimal digits only: no sign, blanks, leading zeros or hex.
        {"edtPort", "-1", "FTP port: not a number"},
        {"edtPort", "+2121", "FTP port: not a number"},
        {"edtPort", " 2121", "FTP port: not a number"},
        {"edtPort", "2121 ", "FTP port: not a number"},
        {"edtPort", "02121", "FTP port: not a number"},
        {"edtPort", "0x10", "FTP port: not a number"},
        {"edtPort", "\xd9\xa1\xd9\xa2", "FTP port: not a number"}, // Arabic-Indic digits
        {"edtPort", "21", nullptr, 21},
        {"edtPort", "65535", nullptr, 65535},
        {"edtBanHours", "abc", "Length of a ban: not a number; enter a number from 1 to 999."},
        {"edtBanHours", "0", "Length of a ban: "},
        {"edtBanHours", "999", nullptr},
        {"edtAdminPort", "0", "Administration port: "},
        {"edtAdminPort", "x", "Administration port: not a number"},
        {"edtTimeout", "-5", "Idle time-out: "},
        {"edtTimeout", "", "Idle time-out: not a number"},
        {"edtMaxUsers", "32001", "Maximum client connections: "},
        {"edtSpeedLimit", "-1", "Anonymous speed limit: "},
        {"edtBanRetries", " ", "Failed logins before a ban: not a number"},
        {"edtKickRetries", "1000", "Kicks before a ban: "},
        {"edtIPs", "", "FTP server address: "},
        {"edtIPs", " ", "FTP server address: "},
        {"edtIPs", "1.2.3", "FTP server address: "},
        {"edtIPs", "127.0.0.1;", "FTP server address: "},
        {"edtIPs", "127.0.0.1;192.0.2.2", nullptr},
        {"edtAdminPass", BuiltIns().DefaultAdminPassword, "Administrator password: "},
        // The two listeners of the profile on one port.
        {"edtPort", "8123", "Administration port: 8123 is the FTP port of this profile."},
        {"edtAdminPort", "4021", "Administration port: 4021 is the FTP port of this profile."},
        // A login with blanks around it.
        {"edtAdminLogin", " admin", "Administrator login: may not begin or end with a blank"},
        {"edtAdminLogin", "admin ", "Administrator login: may not begin or end with a blank"},
        {"edtAdminLogin", "ad min", nullptr},
        // An empty or invisible login, one hiding characters, and passwords
        // nobody could see (empty keeps the stored one).
        {"edtAdminLogin", "", "Administrator login: may not be empty"},
        {"edtAdminLogin", "\xe2\x80\x8b", "Administrator login: may not be empty"},             // U+200B
        {"edtAdminLogin", "ad\xe2\x80\x8bmin", "Administrator login: may not contain invisible"}, // U+200B
        {"edtAdminLogin", "admin\xe2\x80\xae", "Administrator login: may not contain invisible"}, // U+202E
        {"edtAdminLogin", "\xe3\x80\x80" "admin", "Administrator login: may not begin or end"},   // U+3000
        {"edtAdminPass", " ", "Administrator password: may not be empty"},
        {"edtAdminPass", "   ", "Administrator password: may not be empty"},
        {"edtAdminPass", "\xe2\x81\xa0", "Administrator password: may not be empty"},        // U+2060
        {"edtAdminPass", "\xcd\x8f\xc2\xad", "Administrator password: may not be empty"},   // U+034F U+00AD
        {"edtAdminPass", "\xe2\xa0\x80", "Administrator password: may not be empty"},        // U+2800
        {"edtAdminPass", "\xef\xbb\xbf\xe3\x80\x80", "Administrator password: may not be empty"}, // U+FEFF U+3000
        {"edtAdminPass", "p w d", nullptr},
        // Control bytes, in every field; text areas keep their line breaks.
        {"edtPort", "21\t", "FTP port: control characters"},
        {"edtBanHours", std::string("2\0", 2), "Length of a ban: control characters"},
        {"edtIPs", "127.0.0.1\r\n", "FTP server address: control characters"},
        {"edtBanner", "Hi\x1b[2J", "Banner: control characters"},
        {"edtBanner", "Hi\x7f", "Banner: control characters"},
        {"edtBanner", "two\r\nlines", "Banner: control characters"},
        {"edtServerName", std::string("S\0rv", 4), "Server name: control characters"},
        {"edtAdminLogin", ctl, "Administrator login: control characters"},
        {"edtAdminPass", "pa\nss", "Administrator password: control characters"},
        {"edtAnonMessage", "Hi\r\n" + ctl, "Anonymous welcome: control characters"},
        {"edtUserMessage", "Hi\r\n\x07", "User welcome: control characters"},
        {"edtGoodbye", "Bye\r\n\tnow", "Goodbye: control characters"},
        {"edtGoodbye", "Bye\r\nnow\n", nullptr},
        {"edtAllowedIPs", std::string("10.*\0", 5), "Allowed addresses: control characters"},
        {"edtDisAllowedIPs", "1.*\x7f", "Refused addresses: control characters"},
        {"edtBanActive", "on\x01", "Ban after failed logins: control characters"},
        // C1 controls and line or paragraph separators in one-line texts and
        // text areas alike, first, in the middle and last; bytes that are no
        // UTF-8.
        {"edtBanner", "\xc2\x85" "220 fake", "Banner: control characters"},
        {"edtBanner", "Hi\xe2\x80\xa8" "220 fake", "Banner: control characters"},
        {"edtServerName", "Srv\xe2\x80\xa9", "Server name: control characters"},
        {"edtAdminLogin", "ad\xc2\x9bmin", "Administrator login: control characters"},
        {"edtAdminPass", "\xc2\x80pass-word", "Administrator password: control characters"},
        {"edtUserMessage", "Hi\r\n\xe2\x80\xa8", "User welcome: control characters"},
        {"edtBanner", "Hi\xc0\x8a", "Banner: not UTF-8 text."},
        {"edtServerName", "\xed\xa0\x80", "Server name: not UTF-8 text."},
        {"edtServerName", "Caf\xc3\xa9 \xe2\x82\xac", nullptr},
    };
    for (const auto& c : cases) {
        // Every case starts from the stored options and their unchanged form, with one field
        // changed.
        TFtpOptionsObject o = StoredOptions();
        auto m = FormOf(o);
        m[c.field] = c.value;
        const std::string why = ApplyPreferences(Fields(m), o);
        const std::string what = std::string(c.field) + "=" + c.value;
        if (c.refusal) {
            // The reason must start with the expected text, and a refused post must leave every
            // option untouched.
            EXPECT_EQ(why.rfind(c.refusal, 0), 0u) << what << ": " << why;
            EXPECT_TRUE(o == StoredOptions()) << what;
        } else {
            EXPECT_EQ(why, "") << what;
            if (c.port)
                EXPECT_EQ(o.Port, c.port) << what;
        }
    }
}

// A number outside the form's range that the file already holds passes an
// unchanged post (another program set it); changing it must go in range.
TEST(AdminPages, OptionsPostLeavesAStoredNumberOutsideTheRangeAlone)
{
    TFtpOptionsObject o = StoredOptions();
    // Above the form's range (1000 is refused in the cases above).
    o.KickRetries = 5000;
    const TFtpOptionsObject stored = o;
    // The form shows 5000 and posts it back unchanged, so it is accepted and kept.
    EXPECT_EQ(ApplyPreferences(Fields(FormOf(stored)), o), "");
    EXPECT_EQ(o.KickRetries, 5000);
    auto m = FormOf(stored);
    m["edtKickRetries"] = "4000";
    // Changing it to another value out of range is refused with the range message.
    EXPECT_EQ(ApplyPreferences(Fields(m), o).rfind("Kicks before a ban: must be", 0), 0u);
    m["edtKickRetries"] = "20";
    EXPECT_EQ(ApplyPreferences(Fields(m), o), "");
    EXPECT_EQ(o.KickRetries, 20);
}

TEST(AdminPages, RecentActivityTwoHourCut)
{
    TempDir dir;
    // A fixed time, so the two-hour cut falls on known lines.
    const QDateTime now(QDate(2026, 3, 5), QTime(12, 0, 0));
    // With no log file for the day, the result is empty.
    EXPECT_EQ(GetRecentActivity(dir.path, 1, now), ""); // no log today
    // Gives the time a number of seconds before the fixed time, in the format the log lines start
    // with.
    auto at = [&](int secsBefore) {
        return now.addSecs(-secsBefore).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")).toStdString();
    };
    // The log is named by the day and the profile, then "_" and ".html". Its opening body line is
    // not a dated line and is dropped.
    std::ofstream(dir.File("20260305_1.html"), std::ios::binary)
        << "<body bgcolor=\"#000000\">\r\n"
        << at(3 * 3600) << "> <b>too old</b><br>\r\n"
        << at(7201) << "> just too old<br>\r\n"
        << at(7200) << "> <font color=\"#FFFFFF\">    first &amp; kept</font><br>\r\n"
        << "not a date> skipped\r\n"
        << at(60) << "> <b><font color=\"#FF0000\">tampered <script>x()</script> & \"q\"</font></b><br>\r\n";
    // Kept lines are joined with no line break. The '>' after the time becomes &gt;, the writer's
    // font and bold markup stays, and anything else is escaped.
    EXPECT_EQ(GetRecentActivity(dir.path, 1, now),
              at(7200) + "&gt; <font color=\"#FFFFFF\">    first &amp; kept</font><br>" + at(60) +
                  "&gt; <b><font color=\"#FF0000\">tampered &lt;script&gt;x()&lt;/script&gt; &amp; "
                  "&quot;q&quot;</font></b><br>");
    EXPECT_EQ(GetRecentActivity(dir.path, 2, now), ""); // another profile's log

    // A day whose log has no line of the last two hours.
    std::ofstream(dir.File("20260305_3.html"), std::ios::binary) << at(4 * 3600) << "> old<br>\r\n";
    // A log with only older lines gives an empty result.
    EXPECT_EQ(GetRecentActivity(dir.path, 3, now), "");
}

TEST(AdminPages, LogLineSanitiserKeepsOnlyTheWritersMarkup)
{
    const std::pair<const char*, const char*> cases[] = {
        {"<b><font color=\"#008000\">x</font></b><br>", "<b><font color=\"#008000\">x</font></b><br>"},
        {"<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)&gt;"},
        {"<font color=\"red\" onclick=\"x\">", "&lt;font color=&quot;red&quot; onclick=&quot;x&quot;&gt;"},
        {"&lt; &#60; &amp; & &bogus", "&lt; &#60; &amp; &amp; &amp;bogus"},
        {"</script>", "&lt;/script&gt;"},
        // Hidden characters of older logs, raw or as references, are shown
        // as the writer now writes them.
        {"a\xe2\x80\xaegnp.exe", "a%E2%80%AEgnp.exe"},
        {"a&#8238;gnp.exe", "a%E2%80%AEgnp.exe"},
        {"x&#13;&#10;2026-01-01 00:00:00> forged", "x%0D%0A2026-01-01 00:00:00&gt; forged"},
        {"x\xc2\x85y\xe2\x80\xa8z", "x%C2%85y%E2%80%A8z"},
        {"tag\xf3\xa0\x80\x81", "tag%F3%A0%80%81"},
        {"caf\xc3\xa9 &#233; \xe2\x82\xac", "caf\xc3\xa9 &#233; \xe2\x82\xac"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(SanitiseLogLine(in), out) << in;
}

// Long file names: each report keeps at most its share of row text, so
// the page of all three stays within what a page may hold.
TEST(AdminPages, StatisticsReportsKeepABoundedAmountOfRowText)
{
    TempDir dir;
    {
        // The file name holds the year, a blank, the month, then "_" and the profile number.
        std::ofstream log(dir.File("trx2026 03_1.log"), std::ios::binary);
        // Each row's file name is over 2000 bytes, so 5000 rows go well past any one report's row
        // cap.
        const std::string name(2000, 'n');
        for (int i = 0; i < 5000; ++i)
            log << "2026-03-05 10:00:00 | Download | user" << i << " | 10.0.0.1 | /srv/" << i << name << " | 10\r\n";
    }
    TStatisticsRequest req;
    req.Start = QDate(2026, 3, 1);
    req.End = QDate(2026, 3, 31);
    // Three choices of reports: plain alone, by file alone, and all three.
    for (const auto& [plain, byUser, byFile] : {std::tuple{true, false, false}, std::tuple{false, false, true},
                                               std::tuple{true, true, true}}) {
        req.Plain = plain;
        req.ByUser = byUser;
        req.ByFile = byFile;
        // The number of reports chosen, used to scale the size bound.
        const int reports = int(plain) + int(byUser) + int(byFile);
        const std::string text = BuildStatisticsText(req, StatisticsLogFiles(dir.path, 1, req.Start, req.End));
        SCOPED_TRACE(reports);
        // Rows beyond the cap are counted in a note instead of shown.
        EXPECT_NE(text.find("more rows not shown"), std::string::npos);
        // The rows' text with their markup, and each report's head and totals.
        EXPECT_LT(text.size(), reports * kStatisticsMaxRowBytes * 5 / 4);
        EXPECT_LT(text.size(), size_t(16) << 20);
    }
    // Names that escaping makes six times larger: the page stops at its cap
    // and says so.
    {
        std::ofstream log(dir.File("trx2026 03_1.log"), std::ios::binary | std::ios::trunc);
        // Each quote is escaped to &quot;, six bytes, so escaping grows the names sixfold.
        const std::string name(2000, '"');
        for (int i = 0; i < 3000; ++i)
            log << "2026-03-05 10:00:00 | Download | user" << i << " | 10.0.0.1 | /srv/" << i << name << " | 10\r\n";
    }
    // req still asks for all three reports, as set by the last pass of the loop.
    const std::string text = BuildStatisticsText(req, StatisticsLogFiles(dir.path, 1, req.Start, req.End));
    // The page must stop at least 60 KiB below its cap.
    EXPECT_LE(text.size(), kStatisticsMaxPageBytes - 60 * 1024);
    EXPECT_NE(text.find("The page ends here: it would be larger than 16 MB."), std::string::npos);
    // Even a page cut short closes its paragraph.
    EXPECT_EQ(text.substr(text.size() - 4), "</p>");
}

TEST(AdminPages, StatisticsPostReadsEveryMonthOfTheRange)
{
    // A day that does not exist in its month is refused with an exception.
    EXPECT_THROW(ParseStatisticsPost(Fields({{"StartYear", "2026"},
                                             {"StartMonth", "2"},
                                             {"StartDay", "30"},
                                             {"EndYear", "2026"},
                                             {"EndMonth", "3"},
                                             {"EndDay", "1"}})),
                 std::runtime_error);
    // A year that is no number is refused, even when every other field is missing.
    EXPECT_THROW(ParseStatisticsPost(Fields({{"StartYear", "x"}})), std::runtime_error);
    // A valid range used as the base that each case changes one field of.
    const std::map<std::string, std::string> day = {{"StartYear", "2026"}, {"StartMonth", "3"}, {"StartDay", "1"},
                                                    {"EndYear", "2026"},   {"EndMonth", "3"},   {"EndDay", "2"}};
    EXPECT_NO_THROW(ParseStatisticsPost(Fields(day)));
    // 4294969322 is 2026 once cut to 32 bits; "+-" is no sign; a year that is
    // no number must not read as the year -1.
    for (const char* year : {"4294969322", "+-2026", "2026x", "x", ""}) {
        auto m = day;
        m["EndYear"] = year;
        EXPECT_THROW(ParseStatisticsPost(Fields(m)), std::runtime_error) << year;
    }
    // Plain digits within the years and months a log can have: nothing that
    // overflows or reads as something else.
    for (const auto& [field, value] : std::vector<std::pair<const char*, const char*>>{
             {"EndYear", " 2026\r\n"}, {"EndYear", "-1"}, {"EndYear", "0"}, {"EndYear", "10000"},
             {"EndYear", "2147483647"}, {"StartYear", "-2147483648"}, {"StartYear", "99999999999999999999"},
             {"StartYear", "0x7ea"}, {"EndMonth", "13"}, {"EndMonth", "0"}, {"EndMonth", "003"},
             {"EndDay", "32"}, {"EndDay", "00"}, {"StartDay", "+1"}}) {
        auto m = day;
        m[field] = value;
        EXPECT_THROW(ParseStatisticsPost(Fields(m)), std::runtime_error) << field << "=" << value;
    }
    // Two-digit values with a leading zero are accepted.
    auto zeros = day;
    zeros["StartMonth"] = "03";
    zeros["StartDay"] = "01";
    EXPECT_NO_THROW(ParseStatisticsPost(Fields(zeros))); // as the form shows them
    // The month count, in 64 bits and capped, before any file name is made.
    const QDate far1(1, 1, 1), far2(9999, 12, 31), low(std::numeric_limits<int>::min() + 1, 1, 1),
        high(std::numeric_limits<int>::max(), 12, 31);
    ASSERT_TRUE(low.isValid() && high.isValid());
    // Months are counted inclusively, both ends included. Twelve is the most allowed; thirteen
    // gives nullopt.
    EXPECT_EQ(StatisticsMonths(QDate(2025, 1, 31), QDate(2025, 12, 1)), 12);
    EXPECT_EQ(StatisticsMonths(QDate(2025, 1, 31), QDate(2026, 1, 1)), std::nullopt);
    EXPECT_EQ(StatisticsMonths(far2, far1), 1); // backwards: the start month
    EXPECT_EQ(StatisticsMonths(far1, far2), std::nullopt);
    // The count is made in 64 bits, so extreme years give nullopt instead of wrapping round.
    EXPECT_EQ(StatisticsMonths(low, high), std::nullopt);
    EXPECT_EQ(StatisticsMonths(high, low), 1);
    // StatisticsLogFiles refuses a range the count rejects before making any file name.
    EXPECT_THROW(StatisticsLogFiles("/l", 1, low, high), std::runtime_error);
    for (const char* filter : {"edtUser", "edtFilename"}) {
        auto m = day;
        // A NUL in either filter is refused.
        m[filter] = std::string("bob\0", 4);
        EXPECT_THROW(ParseStatisticsPost(Fields(m)), std::runtime_error) << filter;
    }

    // One file per month, both ends included, across the end of a year. Each name is the folder,
    // "trx", the year, a blank, the two-digit month and "_" plus the profile.
    const auto files = StatisticsLogFiles("/l", 2, QDate(2025, 11, 20), QDate(2026, 2, 3));
    EXPECT_EQ(files, (std::vector<std::string>{"/l/trx2025 11_2.log", "/l/trx2025 12_2.log", "/l/trx2026 01_2.log",
                                               "/l/trx2026 02_2.log"}));

    TempDir dir;
    // Lines one second before the start and one second after the end day, and lines at the first
    // and last second of the range.
    std::ofstream(dir.File("trx2026 03_1.log"), std::ios::binary)
        << "2026-03-04 23:59:59 | Download | bob | 10.0.0.1 | /srv/before.txt | 10\r\n"
        << "2026-03-05 00:00:00 | Download | bob | 10.0.0.1 | /srv/first.txt | 20\r\n"
        << "2026-03-20 23:59:59 | Upload | ann | 10.0.0.2 | /srv/last.txt | 30\r\n"
        << "2026-03-21 00:00:00 | Upload | ann | 10.0.0.2 | /srv/after.txt | 40\r\n";
    std::ofstream(dir.File("trx2026 04_1.log"), std::ios::binary)
        << "2026-04-02 10:00:00 | Download | bob | 10.0.0.1 | /srv/april.txt | 50\r\n";

    TStatisticsRequest march = ParseStatisticsPost(Fields({{"StartYear", "2026"},
                                                           {"StartMonth", "3"},
                                                           {"StartDay", "5"},
                                                           {"EndYear", "2026"},
                                                           {"EndMonth", "3"},
                                                           {"EndDay", "20"},
                                                           {"cbxPlain", "on"},
                                                           {"ReportType", "full"}}));
    // The range runs from the start day's first second through the end day's last second.
    const std::string text = BuildStatisticsText(march, StatisticsLogFiles(dir.path, 1, march.Start, march.End));
    // The report is one paragraph, opened with CR LF and closed at the end.
    EXPECT_EQ(text.rfind("<p>\r\n", 0), 0u);
    EXPECT_EQ(text.substr(text.size() - 4), "</p>");
    EXPECT_NE(text.find("first.txt"), std::string::npos);
    EXPECT_NE(text.find("last.txt"), std::string::npos);
    EXPECT_EQ(text.find("before.txt"), std::string::npos);
    EXPECT_EQ(text.find("after.txt"), std::string::npos);

    TStatisticsRequest both = march;
    // The end moves into the next month, so that month's file is read as well.
    both.End = QDate(2026, 4, 30);
    both.Plain = false;
    both.ByUser = true;
    both.ByFile = true;
    const std::string two = BuildStatisticsText(both, StatisticsLogFiles(dir.path, 1, both.Start, both.End));
    EXPECT_NE(two.find("april.txt"), std::string::npos) << "the end month's log is read too";
    EXPECT_NE(two.find("Log by user"), std::string::npos);

    // Totals only: the by-user heading and totals remain, but no row names a file.
    both.TotalsOnly = true; // by user only, header and totals
    const std::string totals = BuildStatisticsText(both, StatisticsLogFiles(dir.path, 1, both.Start, both.End));
    EXPECT_NE(totals.find("Log by user"), std::string::npos);
    EXPECT_EQ(totals.find("april.txt"), std::string::npos);
}

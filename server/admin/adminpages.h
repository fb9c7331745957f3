// The administration pages' contents: sessions table and list, connection
// information, user table, recent activity, the user and options forms and
// the three form posts. Pure functions over plain values, so they are tested
// without an FTP server; pagebuilders.cpp feeds them from the profile page.
#pragma once
#include "common/accountrules.h" // ParseDecimal
#include "common/serverfolders.h"
#include "server/admin/templatecontrol.h"
#include <QDate>
#include <QDateTime>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellom {

class TFtpOptionsObject;
class TUserProfile;

// What the pages read of one FTP session.
struct TSessionInfo {
    std::string UserName;
    bool Anonymous = false;
    bool HasUser = false; // a user object is set
    std::string FullName, Email, Phone, Fax, Address;
    std::string IdText;      // the session id text, untrimmed
    std::string ConnectedAt; // date and time texts
    std::string LoggedIn;
    std::string Peer;
    std::vector<std::string> Log;
    bool Downloading = false;
    bool TransferActive = false;
    std::string CurrFile;
    uint64_t DownloadBytes = 0, DownloadMillis = 0;
    std::string DownloadHistory;
    uint64_t UploadBytes = 0, UploadMillis = 0;
    std::string UploadHistory;
};

struct TTransferRate {
    std::string Total;
    std::string Rate;
};
TTransferRate FormatTransferRate(uint64_t bytes, uint64_t millis);

std::string BuildSessionsTable(const std::vector<TSessionInfo>& sessions);
// One line per session, joined by CR: "user|full name|connected at|id".
std::string BuildSessionList(const std::vector<TSessionInfo>& sessions);
// The list as the "sendraw" reply: CR LF after each line.
std::string SessionListRaw(const std::vector<TSessionInfo>& sessions);

// Fills a connection information template: html = the page (values escaped,
// "<br>" line ends), else the text (CR line ends). Returns the rendered
// lines joined with CR LF. Tags named in pageTags (the page's general tags)
// take those values.
using TTagValues = std::vector<std::pair<std::string, std::string>>;
std::string BuildConnInfo(TTemplateObject& tpl, const TSessionInfo& s, const std::string& now, bool html,
                          const TTagValues& pageTags = {});

std::string BuildGroupSelect(const std::vector<std::string>& groups, const std::string& selected);

// The user table of a profile from the user file, sorted by login.
std::string BuildUserListTable(int profile);

// The daily activity log lines of the two hours before now, oldest first,
// with only the log's own markup kept; read from the end of the log, at
// most the newest kRecentActivityMaxLines lines (a note says so when more
// would have been shown).
constexpr size_t kRecentActivityMaxLines = 5000;
std::string GetRecentActivity(const std::string& logFolder, int profile, const QDateTime& now);
// A log line with markup other than the log writer's own escaped.
std::string SanitiseLogLine(const std::string& line);

// Tag values of the user form (user null: a new user, greeted with the
// profiles' default welcome and goodbye) and the options form.
TTagValues UserFormTags(const TUserProfile* user, const std::vector<std::string>& groups);
TTagValues ProfileFormTags(const TFtpOptionsObject& o);
TTagValues StatisticsFormTags(const QDate& today);
void ApplyTags(TTemplateObject& tpl, const TTagValues& tags);

// The form posts. Field gives a posted field by name ("" when absent).
using TFormField = std::function<std::string(const std::string&)>;

// Why a posted text can't be stored, naming the field; empty when it can.
// Refused: control bytes (below 32 and 127; a text area keeps CR and LF),
// C1 controls, line and paragraph separators, and bytes that are no UTF-8.
std::string TextRefusal(std::string_view text, const std::string& label, bool textArea);

// The rules of one profile for the homes of the accounts it writes.
struct THomeRules {
    int Profile = 1;
    std::string DefaultDirectory;
    bool AdminCanChange = false;
    std::string AnonymousDirectory;  // as stored (macros kept)
    std::string SystemLocation = {}; // the system logins' homes, as stored
};
// Refuses (throws, naming the field) a home that a login of the account
// would not take (no full path once the macros are replaced, "." or ".."
// parts, control bytes), one that holds or lies in a protected folder,
// and, for each profile whose administration may not change settings, one
// outside that profile's users' folder.
// label names the field in a refusal.
void CheckHome(const std::string& home, const std::string& login, const std::vector<THomeRules>& profiles,
               const std::vector<TProtectedFolder>& folders, const std::string& label = "Home folder");

// Whether an account logs in on a profile: its list names it, or is blank
// (every profile).
bool AccountInProfile(const TUserProfile& u, int profile);

struct TUserPostContext {
    int Profile = 1;
    int NumServers = 1;
    // This profile's rules; Rules holds every profile's (by number) when
    // the caller read them, else only this profile's apply.
    std::string DefaultDirectory;
    bool AdminCanChange = false;
    std::vector<THomeRules> Rules;
    std::vector<TProtectedFolder> Protected;
    // This profile's groups: the only ones a post may put an account in
    // (beside "_Manual", no group).
    std::vector<std::string> Groups;
    // Their alias targets, by group name in lower case.
    std::map<std::string, std::vector<std::string>> GroupAliases;
    std::string Peer;
    std::string AuditFile; // "CgiFrm1.txt"
    QDateTime Now;
    // An edit: the account's stored line as its page showed it (empty: no
    // page of this session showed one).
    std::string ShownLine;
};
struct TUserPostResult {
    bool Ok = false;
    std::string Outcome;         // the outcome text, HTML
    std::string Login, FullName; // as posted, for the log
};
// Adds (add) or edits an account of ctx.Profile. A new account belongs to
// this profile only. An edit acts on the account its page showed, only
// while it belongs to this profile; it writes the fields the user changed
// on the page over the account as it is now (a field changed meanwhile by
// another program as well is refused, naming it), may take this profile
// off the account's list but not touch the other profiles on it, keeps
// the login, and goes through the checked write of the user file.
TUserPostResult PostUserForm(const TFormField& field, bool add, const TUserPostContext& ctx);
// The page result text of a user post: outcome and the user table.
std::string UserPostResultText(const TUserPostResult& r, int profile);

// Applies the options form to the options as the page showed them.
// Returns why the post is refused (naming the field: text that is no
// number, a number out of range, control bytes), or empty when it was
// applied and o holds the result. A number the page showed passes
// unchanged.
std::string ApplyPreferences(const TFormField& field, TFtpOptionsObject& o);
// The keys of the options the form shows (the only ones a post writes).
std::vector<std::string> PreferenceFormKeys();
// Writes the options a post changed (those where posted differs from
// shown) to profile n, under the file's lock, unless one of them was
// changed in the file since the page was shown: then nothing is written
// and the refusal names those fields. Returns the refusal, or empty.
std::string SavePreferences(int n, const TFtpOptionsObject& shown, const TFtpOptionsObject& posted);

// The statistics form: dates, filters, report choice. Throws, naming the
// field, on a date part that is no plain number (years 1 to 9999), a date
// that does not exist, an end before the start and text that can't be a
// filter.
struct TStatisticsRequest {
    QDate Start, End;
    std::string User, FileName;
    bool TotalsOnly = false, Plain = false, ByUser = false, ByFile = false;
};
TStatisticsRequest ParseStatisticsPost(const TFormField& field);
// A statistics report reads at most this many months of transfer logs and
// lists at most this many rows in each report.
constexpr int kStatisticsMaxMonths = 12;
constexpr size_t kStatisticsMaxRows = 20000;
// Row text kept by each report.
constexpr size_t kStatisticsMaxRowBytes = 4u << 20;
// A report page, escaped rows and template included.
constexpr size_t kStatisticsMaxPageBytes = 16u << 20;
// The months a range reads (a range given backwards reads its start
// month); nullopt beyond kStatisticsMaxMonths.
std::optional<int> StatisticsMonths(const QDate& start, const QDate& end);
// The transfer logs of every month of the range; throws beyond
// kStatisticsMaxMonths.
std::vector<std::string> StatisticsLogFiles(const std::string& logFolder, int profile, const QDate& start,
                                            const QDate& end);
// The collected report text (lines joined with CR LF). Slow: runs on a worker.
std::string BuildStatisticsText(const TStatisticsRequest& req, const std::vector<std::string>& files);

} // namespace pellom

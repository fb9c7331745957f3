// Event rules of a profile and their two files: the rule list
// "Data/Events_lst_<n>.dat" (one rule a line, 23 '|'-separated fields, CR LF)
// and the properties file "Data/Events_<n>.dat" ([Properties] SMTPServer,
// SMTPUser). The server reads them; the configuration program's event editor
// writes them with the same class. Running the rules is the server's
// (TEventRunner, server/host/eventactions.h).
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace pellom {

// Event actions (0-7).
enum TEventAction : int {
    eaSendMail = 0,
    eaMoveFile = 1,
    eaCopyFile = 2,
    eaFtpTransfer = 3,
    eaDeleteFile = 4,
    eaMailFile = 5,
    eaExecute = 6,
    eaPlaySound = 7,
};

constexpr int kEventKindCount = 16;
constexpr int kEventActionCount = 8;

// The kinds' and actions' captions as the configuration lists them; they
// are also the texts of the events' mails and of "%%Reason%%".
extern const std::array<const char*, kEventKindCount> EventKindCaptions;
extern const std::array<const char*, kEventActionCount> EventActionCaptions;

// The title of an event kind ("On Upload file"); empty outside 0-15.
std::string EventName(int kind);
// What "%%Reason%%" and the failure mail's "Type:" line give. Kinds 13-15
// have no reason text of their own and use their event name.
std::string EventReasonText(int kind);
// What the failure mail's "Action:" line gives.
std::string EventActionName(int action);
// The page's line for a finished event run: "Issued  Event \"On Server
// Started\"" or "[ FAILED ]  Event ...".
std::string EventResultTitle(int kind, bool failed);

// The 0xFA byte that stands for a line break inside a field.
constexpr char kFieldLineBreak = '\xFA';

// Proxy login of the upload action, from the rule's stored proxy type: the
// editor stores the index of its choice, 0 "Proxy Open" (OPEN host, then
// USER user) or 1 "User no logon" (USER user@host); anything else (255 = none
// chosen) takes the client's default, USER user@host.
enum class TEventProxyLogin { UserAtHost, OpenFirst };
TEventProxyLogin EventProxyLogin(int proxyType);

class TEventItem {
public:
    bool Inactive = false;    // 1
    int Number = 0;           // 2
    std::string Name;         // 3
    int Kind = 0;             // 4
    int Action = 0;           // 5
    std::string Target;       // 6: file, folder or comma list of users
    std::string Recipients;   // 7: lines joined by 0xFA, ';' inside a line
    std::string CC;           // 8
    std::string Subject;      // 9
    std::string Message;      // 10: line breaks as 0xFA
    std::string DestFolder;   // 11
    std::string FtpHost;      // 12
    std::string FtpPort;      // 13
    std::string FtpUser;      // 14
    std::string FtpPassword;  // 15: plain here, scrambled in the file
    std::string FtpFolder;    // 16
    bool Passive = false;     // 18
    std::string ProxyPort;    // 19
    std::string ProxyHost;    // 20
    int ProxyType = 0;        // 21
    bool DeleteAfter = false; // 22
    std::string RunFile;      // 17: command template, macros allowed
    std::string SoundFile;    // 23

    void Assign(const TEventItem& other) { *this = other; }

    // The command template as an argument list (program first). Split before
    // any macro is replaced, so a value can only ever fill one argument.
    // Double quotes group blanks; """ stands for a literal quote.
    std::vector<std::string> CommandArgs() const;
};

// A rule line that cannot be read (bad number or password field).
class EEventRuleError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

class TEvents {
public:
    // Rules of profile N in the server folder (ServerPath).
    explicit TEvents(int N);
    // The same below a given server folder (ends with '/').
    TEvents(int N, const std::string& serverPath);
    ~TEvents();
    TEvents(const TEvents&) = delete;
    TEvents& operator=(const TEvents&) = delete;

    int ProfileNumber() const { return profile_; }
    const std::string& PropertiesFileName() const { return propsFile_; }
    const std::string& RuleFileName() const { return ruleFile_; }

    std::string SMTPServer;
    std::string SMTPUser;

    void LoadProperties();
    // Reads the rule file; a line that cannot be read is skipped and noted in
    // LoadProblems (by line number, never with its content).
    void LoadList();
    // Fills Item from one rule line; throws EEventRuleError.
    static void ParseLine(const std::string& line, TEventItem& item);
    // The rule line without its CR LF. Memo fields (7, 8, 10) get their line
    // breaks as 0xFA; any other '|' or line break would split the record and
    // is refused with std::invalid_argument.
    static std::string BuildLine(const TEventItem& item);

    // Rewrites the files whole (rule file mode 0600: it holds the reversible
    // FTP password).
    void SaveProperties();
    void SaveList();

    int Count() const { return static_cast<int>(items_.size()); }
    TEventItem& GetItem(int index) { return *items_.at(static_cast<size_t>(index)); }
    const TEventItem& GetItem(int index) const { return *items_.at(static_cast<size_t>(index)); }
    TEventItem& Add();
    void Delete(int index);
    void Clear();

    // Lines skipped by the last LoadList, for the page's log.
    std::vector<std::string> LoadProblems;

private:
    int profile_ = 0;
    std::string propsFile_;
    std::string ruleFile_;
    std::vector<std::unique_ptr<TEventItem>> items_;
};

} // namespace pellom

/*
 * Reads and writes a profile's event rules. The constructor derives both file paths from the
 * server folder and profile number, then loads the SMTP properties and the rule list. ParseLine
 * splits each rule line on '|' into 23 fields, and BuildLine joins them back in the same order,
 * refusing values that would break the record. Rules live as owned TEventItem objects in items_;
 * Add, Delete and Clear edit that list, and SaveList rewrites the whole file from it. Problems met
 * while loading are collected in LoadProblems instead of thrown, so one bad line costs only that
 * rule.
 */
#include "common/eventrules.h"
#include "platform/pathparts.h"
#include "platform/textlines.h"

#include <QProcess>
#include <QString>

#include <array>
#include <filesystem>

#include "common/fields.h"
#include "common/scrambler.h"
#include "common/serverutils.h"
#include "platform/atomicfile.h"
#include "platform/ini.h"
#include "platform/trustedfolder.h"

namespace pellom {

namespace {

// Indexed by event kind, so the order must match the kind numbers stored in field 4; EventName
// returns these titles, and EventReasonText falls back to them for kinds 13 to 15.
constexpr std::array<const char*, kEventKindCount> kEventNames = {
    "On Download file",           "On Upload file",          "On Delete file",
    "On Download From Location",  "On Upload From Location", "On Delete From Location",
    "On Delete a Folder",         "On User Kicked",          "On User Banned",
    "On Server Started",          "On Server Stopped",       "On Server Refreshed",
    "On Administrator Logged in", "On Monitor Directory",    "On User Logged In",
    "On User Logged Out",
};

// Kinds from here on have no reason text of their own.
constexpr int kKindsWithReasonText = 13;

// Integers of the rule file: a sign, decimal or "$" hex, 32 bits.
constexpr IntegerSyntax kRuleInteger = IntegerSyntax{.dollarHex = true}.In(INT32_MIN, INT32_MAX);

// Parses a required numeric field. The bounds of kRuleInteger keep the value within int, so the
// cast cannot truncate. The error names only the field number, never the field's text.
int StrToIntChecked(const std::string& s, int fieldNo)
{
    const std::optional<int64_t> v = ParseInteger(s, kRuleInteger);
    if (!v)
        throw EEventRuleError("field " + std::to_string(fieldNo) + " is not a valid integer value");
    return static_cast<int>(*v);
}

// Memo text as the file keeps it: each line break one 0xFA.
std::string MemoToField(const std::string& s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        // A CR followed by LF counts as one break, while a lone CR or a lone LF each gives one:
        // the text a, CR, LF, b, LF, c becomes a, kFieldLineBreak, b, kFieldLineBreak, c.
        if (c == '\r') {
            out.push_back(kFieldLineBreak);
            if (i + 1 < s.size() && s[i + 1] == '\n')
                ++i;
        } else if (c == '\n') {
            out.push_back(kFieldLineBreak);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Returns its argument unchanged when it passes, so BuildLine can check and copy in one
// initializer; a '|' would start a new field, and a CR or LF would start a new rule.
const std::string& CheckedField(const std::string& value, int fieldNo)
{
    if (value.find_first_of("|\r\n") != std::string::npos)
        throw std::invalid_argument("Event rule field " + std::to_string(fieldNo) +
                                    " may not hold '|' or a line break");
    return value;
}

// The fields that name files, folders, masks and programs (target, folder,
// remote folder, program, sound): none may hold a control character.
constexpr int kPathFields[] = {6, 11, 16, 17, 23};

// Path fields get the stronger check because they name files and programs the server acts on; the
// control test runs first, so a value that fails both reports the control characters.
const std::string& CheckedPathField(const std::string& value, int fieldNo)
{
    if (HasControlBytes(value))
        throw std::invalid_argument("Event rule field " + std::to_string(fieldNo) +
                                    " names a file or folder and may not hold control characters");
    return CheckedField(value, fieldNo);
}

// ServerPath is the program-wide server folder; the one-argument constructor reaches the
// two-argument one through this.
std::string DefaultServerPath()
{
    return ServerPath;
}

} // namespace

// Indexed by kind like kEventNames; EventReasonText uses only entries 0 to 12.
const std::array<const char*, kEventKindCount> EventKindCaptions = {
    "Download of a specified File",
    "Upload of a specified File",
    "Deletion of a specified File",
    "Download from a specified Location",
    "Upload to a specified Location",
    "Deletion from a specified Location",
    "Deletion of a specified Directory",
    "User being Kicked",
    "User being Banned",
    "Start of the Server",
    "Stop of the Server",
    "Server refreshing data",
    "Login of Administrator",
    "File existense in a folder (Monitor folder)",
    "User logs in",
    "User logs out",
};

const std::array<const char*, kEventActionCount> EventActionCaptions = {
    "Send notification email",
    "Move the file in question",
    "Copy the file in question",
    "Transfer the file in question to a separate FTP server",
    "Delete the file in question",
    "Send  the file in question via email",
    "Execute a file",
    "Play a Sound file (WAV)",
};

// Any kind outside 0-15, negative ones included, gives an empty title instead of reading past the
// array.
std::string EventName(int kind)
{
    return kind >= 0 && kind < kEventKindCount ? kEventNames[static_cast<size_t>(kind)] : "";
}

std::string EventReasonText(int kind)
{
    // Kinds 0-12 take their caption; anything else goes through EventName, so kinds 13-15 give
    // their title and an out-of-range kind gives an empty string.
    if (kind >= 0 && kind < kKindsWithReasonText)
        return EventKindCaptions[static_cast<size_t>(kind)];
    return EventName(kind);
}

// Same bounds rule as EventName: any action outside 0-7 gives empty text.
std::string EventActionName(int action)
{
    return action >= 0 && action < kEventActionCount ? EventActionCaptions[static_cast<size_t>(action)] : "";
}

std::string EventResultTitle(int kind, bool failed)
{
    // The prefix ends in a blank and the next piece starts with one, which gives the double blank:
    // kind 9, not failed, gives Issued, two blanks, then Event "On Server Started".
    return std::string(failed ? "[ FAILED ] " : "Issued ") + " Event \"" + EventName(kind) + "\"";
}

TEventProxyLogin EventProxyLogin(int proxyType)
{
    // Only a stored 0 asks for OPEN first; 1, 255 and every other value fall to USER user@host.
    return proxyType == 0 ? TEventProxyLogin::OpenFirst : TEventProxyLogin::UserAtHost;
}

std::vector<std::string> TEventItem::CommandArgs() const
{
    std::vector<std::string> args;
    // RunFile is read as UTF-8, and each piece is turned back into UTF-8 bytes; grouping follows
    // QProcess::splitCommand, so an empty template gives no arguments at all.
    const QStringList parts =
        QProcess::splitCommand(QString::fromUtf8(RunFile.data(), static_cast<qsizetype>(RunFile.size())));
    args.reserve(static_cast<size_t>(parts.size()));
    for (const QString& p : parts)
        args.push_back(p.toStdString());
    return args;
}

TEvents::TEvents(int N) : TEvents(N, DefaultServerPath()) { }

TEvents::TEvents(int N, const std::string& serverPath) : profile_(N)
{
    // The separator is added only when missing, so "/srv/ftp" and "/srv/ftp/" with N = 3 both give
    // /srv/ftp/Data/Events_3.dat and /srv/ftp/Data/Events_lst_3.dat; an empty folder leaves both
    // paths relative.
    std::string base = serverPath;
    if (!base.empty() && base.back() != '/')
        base.push_back('/');
    propsFile_ = base + "Data/Events_" + std::to_string(N) + ".dat";
    ruleFile_ = base + "Data/Events_lst_" + std::to_string(N) + ".dat";
    LoadProperties();
    // LoadList clears LoadProblems first, so the properties' problems are moved aside here and put
    // back in front afterwards; without this they would be lost.
    std::vector<std::string> propertyProblems = std::move(LoadProblems);
    LoadList();
    LoadProblems.insert(LoadProblems.begin(), propertyProblems.begin(), propertyProblems.end());
}

TEvents::~TEvents()
{
    Clear();
}

void TEvents::LoadProperties()
{
    // Cleared before reading so that a skipped file leaves both empty instead of holding values
    // from an earlier load; only EUntrustedSettings is caught, and other failures reach the
    // caller.
    SMTPServer.clear();
    SMTPUser.clear();
    try {
        IniFile ini(propsFile_);
        SMTPServer = ini.ReadString("Properties", "SMTPServer");
        SMTPUser = ini.ReadString("Properties", "SMTPUser");
    } catch (const EUntrustedSettings& e) {
        LoadProblems.push_back(std::string("Event properties file skipped: ") + e.what() + ".");
    }
}

void TEvents::LoadList()
{
    // The problems describe this load only.
    LoadProblems.clear();
    std::optional<std::string> text;
    try {
        // The lock lives only for this try block, so it is released before any line is parsed.
        FileLock lock(ruleFile_, false);
        text = ReadWholeFile(ruleFile_);
    } catch (const EUntrustedSettings& e) {
        // Another user could have written any rule into it, a program to
        // run among them: none is taken.
        LoadProblems.push_back(std::string("Event rule file skipped: ") + e.what() + "; no event rule of profile " +
                               std::to_string(profile_) + " runs until it is mended and the profile reinitialized.");
        return;
    }
    // No text means no rules are added and no problem is noted.
    if (!text)
        return;
    // Counted before blank lines are skipped, so each reported number is the file's own line
    // number.
    int lineNo = 0;
    for (const std::string& line : SplitTextLines(*text)) {
        ++lineNo;
        if (Trim(line).empty())
            continue;
        // Each rule is parsed into a fresh item and kept only on success, so a failing line leaves
        // no half-filled rule in the list.
        auto item = std::make_unique<TEventItem>();
        try {
            ParseLine(line, *item);
        } catch (const std::exception& e) {
            LoadProblems.push_back("Event rule line " + std::to_string(lineNo) + " of \"" + ruleFile_ +
                                   "\" skipped: " + e.what());
            continue;
        }
        items_.push_back(std::move(item));
    }
}

void TEvents::ParseLine(const std::string& line, TEventItem& item)
{
    // Fields are 1-based and trimmed by GetField; a field past the end of a short line reads as
    // empty.
    auto f = [&](int n) { return GetField(line, n, '|'); };
    // Judged as written: trimming would take a control byte off either end
    // and leave a program name that runs.
    for (const int n : kPathFields)
        if (HasControlBytes(RawField(line, n, '|')))
            throw EEventRuleError("field " + std::to_string(n) + " holds control characters");
    // Flags are true only for exactly "1"; any other text, empty included, gives false.
    item.Inactive = f(1) == "1";
    item.Number = StrToIntChecked(f(2), 2);
    item.Name = f(3);
    // Kind and Action are parsed but not range-checked here; EventName and EventActionName return
    // empty text for values outside their lists.
    item.Kind = StrToIntChecked(f(4), 4);
    item.Action = StrToIntChecked(f(5), 5);
    item.Target = f(6);
    item.Recipients = f(7);
    item.CC = f(8);
    item.Subject = f(9);
    item.Message = f(10);
    item.DestFolder = f(11);
    item.FtpHost = f(12);
    item.FtpPort = f(13);
    item.FtpUser = f(14);
    try {
        // The stored password is the hex form of the scrambled text under UserKey; a conversion
        // failure becomes EEventRuleError, so LoadList skips just this line.
        item.FtpPassword = UnscrambleFromHex(f(15), UserKey());
    } catch (const EConvertError&) {
        throw EEventRuleError("field 15 is not a valid password text");
    }
    item.FtpFolder = f(16);
    item.Passive = f(18) == "1";
    item.ProxyPort = f(19);
    item.ProxyHost = f(20);
    // Unlike fields 2, 4 and 5, a bad or empty proxy type is not an error: it becomes 0, which
    // EventProxyLogin treats as OPEN first.
    item.ProxyType = static_cast<int>(ParseInteger(f(21), kRuleInteger).value_or(0));
    item.DeleteAfter = f(22) == "1";
    // In the file, field 17 sits between 16 and 18; only the member order differs.
    item.RunFile = f(17);
    item.SoundFile = f(23);
}

std::string TEvents::BuildLine(const TEventItem& item)
{
    // The array is in file order, with field n at index n - 1, and every check runs while the
    // array is built, so a refused value throws before any part of the line exists.
    const std::string fields[23] = {
        item.Inactive ? "1" : "0",
        std::to_string(item.Number),
        CheckedField(item.Name, 3),
        std::to_string(item.Kind),
        std::to_string(item.Action),
        CheckedPathField(item.Target, 6),
        CheckedField(MemoToField(item.Recipients), 7),
        CheckedField(MemoToField(item.CC), 8),
        CheckedField(item.Subject, 9),
        CheckedField(MemoToField(item.Message), 10),
        CheckedPathField(item.DestFolder, 11),
        CheckedField(item.FtpHost, 12),
        CheckedField(item.FtpPort, 13),
        CheckedField(item.FtpUser, 14),
        ScrambleToHex(item.FtpPassword, UserKey()),
        CheckedPathField(item.FtpFolder, 16),
        CheckedPathField(item.RunFile, 17),
        item.Passive ? "1" : "0",
        CheckedField(item.ProxyPort, 19),
        CheckedField(item.ProxyHost, 20),
        std::to_string(item.ProxyType),
        item.DeleteAfter ? "1" : "0",
        CheckedPathField(item.SoundFile, 23),
    };
    // Separators go only between fields, so a line has 22 '|' and no trailing one; SaveList adds
    // the CR LF.
    std::string line;
    for (int i = 0; i < 23; ++i) {
        if (i)
            line.push_back('|');
        line += fields[i];
    }
    return line;
}

void TEvents::SaveProperties()
{
    // The Data folder is created first because a new profile may not have it yet.
    CreateFolders(std::filesystem::path(propsFile_).parent_path().string());
    IniFile ini(propsFile_);
    ini.WriteString("Properties", "SMTPServer", SMTPServer);
    ini.WriteString("Properties", "SMTPUser", SMTPUser);
}

void TEvents::SaveList()
{
    // The whole text is built before the folder, lock or file is touched, so a rule that BuildLine
    // refuses leaves the existing file untouched.
    std::string content;
    for (const auto& item : items_)
        content += BuildLine(*item) + "\r\n";
    CreateFolders(std::filesystem::path(ruleFile_).parent_path().string());
    // Locked for the write, as LoadList locks the same file while reading; mode 0600 because field
    // 15 can be unscrambled.
    FileLock lock(ruleFile_);
    WriteFileAtomic(ruleFile_, content, 0600, true);
}

TEventItem& TEvents::Add()
{
    // Items are owned through unique_ptr, so the returned reference stays valid as the vector
    // grows, until the item is deleted or cleared.
    items_.push_back(std::make_unique<TEventItem>());
    return *items_.back();
}

void TEvents::Delete(int index)
{
    // The message contains "out of bounds", which AppException drops without logging if this
    // exception goes unhandled.
    if (index < 0 || index >= Count())
        throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
    items_.erase(items_.begin() + index);
}

void TEvents::Clear()
{
    // Removes every item, destroying each one; the destructor relies on this.
    while (!items_.empty())
        items_.erase(items_.begin());
}

} // namespace pellom

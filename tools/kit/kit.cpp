/*
 * Runs one maintenance request from the command line. ParseRequest picks the request from the
 * switch table. Console::Run prints the banner and the request name, dispatches through
 * RunRequest, and turns any thrown std::exception into an error report and kKitExitError. User
 * requests go to the user-exchange functions with the /f: file. Server-control requests go out
 * through the two KitEnvironment callbacks, and only the message-port reply decides success.
 * KitUsageText builds the help from the usage table and from UserExchangeFields, so the listed
 * keys follow the exchange fields.
 */
#include "tools/kit/kit.h"

#include "common/fields.h"
#include "common/messageport.h"
#include "common/userfields.h"
#include "tools/kit/userexchange.h"

#include <algorithm>
#include <climits>
#include <filesystem>
#include <stdexcept>

namespace pellom {

namespace {

const char* const kVersion = PELLOM_VERSION;
const std::string kIndent(10, ' ');
const std::string kBreak = "\n" + std::string(32, ' ');

struct RequestRow {
    std::vector<const char*> switches; // also with '-' for '/'
    KitRequest request;
    const char* displayName;
};

// In the order they are looked for.
const std::vector<RequestRow>& Requests()
{
    // ParseRequest scans these rows before the parameters, so both "/Help /AddUser" and "/AddUser
    // /Help" give AddUser. /AdminPassword has no row here.
    static const std::vector<RequestRow> rows = {
        {{"/AddUser"}, KitRequest::AddUser, "Add User"},
        {{"/ChangeUser"}, KitRequest::ChangeUser, "Change User"},
        {{"/GetUser"}, KitRequest::GetUser, "Get User Data"},
        {{"/ListUsers"}, KitRequest::ListUsers, "List Users"},
        {{"/StopServer"}, KitRequest::StopServer, "Stop Server"},
        {{"/StartServer"}, KitRequest::StartServer, "Start Server"},
        {{"/ListSessions"}, KitRequest::ListSessions, "List Sessions"},
        {{"/RestartServer"}, KitRequest::RestartServer, "Restart Server"},
        {{"/CloseServer"}, KitRequest::CloseServer, "Close Server"},
        {{"/Help", "/?", "?"}, KitRequest::Help, "Command Help"},
    };
    return rows;
}

struct UsageBlock {
    const char* name;
    std::vector<const char*> lines;
};

const std::vector<UsageBlock>& UsageBlocks()
{
    // The order in which the help lists the requests. It includes /AdminPassword and has no block
    // for /ListSessions.
    static const std::vector<UsageBlock> blocks = {
        {"/ListUsers",
         {"Create a list of all users in the", "database. Only the User IDs are", "listed.",
          "The data is written to a TXT file", "which is given in parameter /f:<Datafile>."}},
        {"/GetUser",
         {"Reads a users data from the database.", "The ID of the user to read is provided",
          "in a parameter /u:<UserId>", "The data is written to an INI file",
          "which is given in parameter /f:<Inifile>."}},
        {"/AddUser",
         {"Adds a user to the servers database.", "Users data is provided in a INI file",
          "which is given in parameter /f:<Inifile>."}},
        {"/ChangeUser",
         {"Changes a user in the servers database.", "Users data is provided in a INI file",
          "which is given in parameter /f:<Inifile>."}},
        {"/StopServer",
         {"Stops the execution of the server.", "The server profile to stop is provided in", "parameter /p:<index>"}},
        {"/StartServer",
         {"Starts the execution of the server.", "The server profile to start is provided in", "parameter /p:<index>"}},
        {"/RestartServer", {"Close the Server application and starts", "it again."}},
        {"/CloseServer", {"Completely closes the execution of the", "FTP Server."}},
        {"/AdminPassword",
         {"Sets the web administration password", "of profile /p:<index> (and its login",
          "with /l:<login>). The password is read", "from standard input."}},
        {"/Help", {"Display this help screen."}},
    };
    return blocks;
}

// The exchange file's keys, each with an example value and what it holds.
struct ExchangeKey {
    std::string key, example, meaning;
};

const std::vector<ExchangeKey>& ExchangeKeys()
{
    // Built once, on first use. The address field becomes kAddressLines keys numbered from 1, each
    // with its line of the CR-separated example. The aliases field is listed under the kNumAliases
    // key.
    static const std::vector<ExchangeKey> keys = [] {
        std::vector<ExchangeKey> k;
        for (const TUserField* f : UserExchangeFields()) {
            if (f->kind == TUserFieldKind::Address) {
                for (int i = 1; i <= kAddressLines; ++i)
                    k.push_back({f->key + std::to_string(i), GetField(f->example, i, '\r'),
                                 f->help + (" " + std::to_string(i))});
            } else if (f->kind == TUserFieldKind::Aliases) {
                k.push_back({kNumAliases, f->example, f->help});
            } else {
                k.push_back({f->key, f->example, f->help});
            }
        }
        return k;
    }();
    return keys;
}

std::string Quoted(const std::string& s)
{
    return "\"" + s + "\"";
}

std::string Bracketed(const std::string& label, const std::string& value)
{
    std::string head = label;
    // Pads the label to 22 columns so the values line up; resize would cut a longer label. "Active
    // Profile index:" has 21 characters and fits.
    head.resize(22, ' ');
    return head + "[" + value + "]";
}

// A non-negative decimal number that fits an int.
std::optional<int> ParseProfileIndex(const std::string& text)
{
    // Signs are not accepted and at most nine digits are read, so the largest value, 999999999,
    // fits an int and the cast cannot overflow.
    const auto v = ParseInteger(text, IntegerSyntax{.minus = false, .maxDigits = 9});
    return v ? std::optional<int>(static_cast<int>(*v)) : std::nullopt;
}

class Console {
public:
    // out_ binds *env.out, so env.out must be set, and env must outlive the Console.
    explicit Console(const KitEnvironment& env) : env_(env), out_(*env.out) { }

    int Run(const std::vector<std::string>& params);

private:
    void Line(const std::string& s = std::string()) { out_ << kIndent << s << '\n'; }
    void Banner();
    void Success()
    {
        Line();
        Line(Bracketed("Result:", "Success"));
    }
    void RunRequest(KitRequest r, const std::vector<std::string>& params);
    void ImportRequest(bool adding, const std::vector<std::string>& params);
    void ServerControl(int profile, const std::string& command);

    const KitEnvironment& env_;
    std::ostream& out_;
};

void Console::Banner()
{
    Line();
    Line("********************************************");
    Line("*                                          *");
    Line("*         Pellom maintenance utility       *");
    Line("*                                          *");
    std::string version = std::string("*             Version: ") + kVersion;
    // Pads the line to 43 characters so the closing "*" lands in column 44, in line with the
    // border. A version too long for that gets one blank and then the "*".
    version.resize(std::max<size_t>(version.size() + 1, 43), ' ');
    Line(version + "*");
    Line("*                                          *");
    Line("********************************************");
    Line();
    Line();
}

int Console::Run(const std::vector<std::string>& params)
{
    Banner();
    const KitRequest r = ParseRequest(params);
    // No known switch: the usage text is printed and the exit code is 13, so callers can tell this
    // case from a failed request.
    if (r == KitRequest::None) {
        Line("Error: Invalid parameters.");
        Line("-----------------------------------");
        Line();
        out_ << KitUsageText();
        return kKitExitNoRequest;
    }
    // The name printed comes from the same table, so Help shows as "Command Help".
    for (const RequestRow& row : Requests())
        if (row.request == r)
            Line(Bracketed("Request type:", row.displayName));
    // Any std::exception thrown by a request becomes this bracketed error block. "Result: Success"
    // is printed only by the request itself, after its work returns.
    try {
        RunRequest(r, params);
    } catch (const std::exception& e) {
        Line();
        Line(Bracketed("Error:", e.what()));
        Line(std::string(59, '-'));
        Line();
        Line(Bracketed("Result:", "Error"));
        out_.flush();
        return kKitExitError;
    }
    out_.flush();
    return kKitExitOk;
}

void Console::ImportRequest(bool adding, const std::vector<std::string>& params)
{
    const std::optional<std::string> file = SwitchValue(params, 'f');
    if (!file)
        throw EKitError("File with data not provided." + kBreak + "Needed /f:<Inifile> parameter.");
    // The error_code overload keeps is_regular_file from throwing, so a path that cannot be
    // examined is reported as not found.
    std::error_code ec;
    // A bare name is the file of the current folder, for the check and the read.
    if (file->empty() || !std::filesystem::is_regular_file(*file, ec))
        throw EKitError("File " + Quoted(*file) + " not found.");
    Line(Bracketed("Data file:", *file));
    // Refusals of the import are thrown, so Success is printed only when the user was stored.
    ImportUserFromIni(adding, *file);
    Success();
}

void Console::ServerControl(int profile, const std::string& command)
{
    // The mailslot send returns nothing to check. Success rests only on the message-port reply.
    if (env_.SendMailslotCommand)
        env_.SendMailslotCommand(profile, command);
    const std::optional<std::string> reply =
        env_.SendRequest ? env_.SendRequest(MessageRequest(kServerCommand, profile, command)) : std::nullopt;
    if (!reply)
        throw EKitError("No server answered on the message port.");
    // Only the exact reply "-OK" counts as accepted.
    if (*reply != "-OK")
        throw EKitError("The server did not accept the request.");
    Success();
}

void Console::RunRequest(KitRequest r, const std::vector<std::string>& params)
{
    switch (r) {
    case KitRequest::AddUser:
    case KitRequest::ChangeUser: ImportRequest(r == KitRequest::AddUser, params); return;
    case KitRequest::GetUser:
    case KitRequest::ListUsers: {
        const bool get = r == KitRequest::GetUser;
        const std::optional<std::string> file = SwitchValue(params, 'f');
        if (!file)
            throw EKitError("File for resulting data not provided." + kBreak + "Needed /f:<" +
                            (get ? "Inifile" : "Datafile") + "> parameter.");
        // Unlike an import, the output file need not exist yet; only an empty name is refused.
        if (file->empty())
            throw EKitError("File name is needed with the /f: parameter.");
        // Printed before the /u: check, so the report names the file even when the user ID is
        // missing.
        Line(Bracketed("Data file:", *file));
        if (get) {
            const std::optional<std::string> id = SwitchValue(params, 'u');
            if (!id)
                throw EKitError("User ID not provided." + kBreak + "Needed /u:<UserId> parameter.");
            Line(Bracketed("User ID:", *id));
            ExportUserToIni(*id, *file);
        } else {
            ListUserIds(*file);
        }
        Success();
        return;
    }
    case KitRequest::StopServer:
    case KitRequest::StartServer: {
        const std::optional<std::string> value = SwitchValue(params, 'p');
        if (!value)
            throw EKitError("Profile index not provided." + kBreak + "Needed /p:<Index> parameter.");
        // "/p:2" gives 2, while "/p:x" or "/p:-1" is refused. Profile 0 passes this check.
        const std::optional<int> n = ParseProfileIndex(*value);
        if (!n)
            throw EKitError("Invalid Profile index provided.");
        Line(Bracketed("Active Profile index:", std::to_string(*n)));
        ServerControl(*n, r == KitRequest::StopServer ? "stopit" : "startit");
        return;
    }
    case KitRequest::RestartServer:
    // Restart and close always go to profile 1.
    case KitRequest::CloseServer: ServerControl(1, r == KitRequest::RestartServer ? "restart" : "closeserver"); return;
    // The request is recognised but always ends with the error result and exit code 1.
    case KitRequest::ListSessions: throw EKitError("Listing sessions is not supported by this version.");
    case KitRequest::Help:
        Line();
        out_ << KitUsageText();
        return;
    case KitRequest::None: return;
    }
}

} // namespace

int FindSwitch(const std::vector<std::string>& params, const std::string& name, int n)
{
    for (size_t i = 0; i < params.size(); ++i) {
        const std::string& p = params[i];
        // With n = 0, the whole parameter must equal name, ignoring case. With n > 0, only the
        // first n characters are compared: for n = 3, "/f:" matches "/F:users.ini". A parameter
        // shorter than n never matches.
        if (n == 0 ? SameText(p, name) : (p.size() >= size_t(n) && SameText(p.substr(0, size_t(n)), name)))
            return int(i);
    }
    return -1;
}

KitRequest ParseRequest(const std::vector<std::string>& params)
{
    for (const RequestRow& row : Requests()) {
        for (const char* sw : row.switches) {
            // "/AddUser" is also looked for as "-AddUser". "?" has no slash and is looked for as
            // it stands.
            std::string dash = sw;
            if (dash[0] == '/')
                dash[0] = '-';
            if (FindSwitch(params, sw) >= 0 || FindSwitch(params, dash) >= 0)
                return row.request;
        }
    }
    return KitRequest::None;
}

std::optional<std::string> SwitchValue(const std::vector<std::string>& params, char letter)
{
    for (char lead : {'/', '-'}) {
        // The slash form is tried first, so it wins when both forms are given; within a form, the
        // first matching parameter wins. "/f: a.ini " gives "a.ini", and a bare "/f:" gives an
        // empty string, not nullopt.
        const int i = FindSwitch(params, std::string{lead, letter, ':'}, 3);
        if (i >= 0)
            return Trim(params[size_t(i)].substr(3));
    }
    return std::nullopt;
}

std::string KitUsageText()
{
    std::string out = "Valid functions:\n\n";
    bool first = true;
    for (const UsageBlock& b : UsageBlocks()) {
        // Puts a blank line between blocks, none before the first.
        if (!first)
            out += "\n";
        first = false;
        std::string name = b.name;
        // With four leading blanks, a 19-column name and ": ", descriptions start at column 25.
        // The continuation lines match this with 25 blanks.
        name.resize(19, ' ');
        for (size_t i = 0; i < b.lines.size(); ++i)
            out += (i == 0 ? "    " + name + ": " : std::string(25, ' ')) + b.lines[i] + "\n";
    }
    out += "\n"
           "The INI file of /AddUser, /ChangeUser and /GetUser, every key with an example:\n"
           "\n"
           "    [UserData]\n";
    for (const ExchangeKey& k : ExchangeKeys()) {
        std::string line = "    " + k.key + "=" + k.example;
        if (!k.meaning.empty()) {
            // Meanings start at column 46. A longer key line gets a single blank before the "; ".
            line.resize(std::max<size_t>(line.size() + 1, 45), ' ');
            line += std::string("; ") + k.meaning;
        }
        out += line + "\n";
    }
    out += "    [Alias_1]\n"
           "    Alias=pub                                ; name shown at the top of the tree\n"
           "    Link=/srv/ftp/pub                        ; folder or file it stands for\n"
           "    Rights=r--                               ; read, write, delete (letter or -)\n"
           "\n"
           "    /AddUser takes every key (a missing one gets its default, none for\n"
           "    the password). /ChangeUser changes only the keys the file gives: a\n"
           "    key given empty clears its value; NumAliases replaces all aliases.\n"
           "    /GetUser writes every key, the password in plain text (mode 0600).\n";
    out += "\n\n\n";
    return out;
}

int RunPellomKit(const std::vector<std::string>& params, const KitEnvironment& env)
{
    Console console(env);
    return console.Run(params);
}

} // namespace pellom

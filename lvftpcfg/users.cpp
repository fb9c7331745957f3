/*
 * Reads and rewrites the users file, in which each non-blank line is a scrambled account record
 * whose first '|' field is the login, and drives the account editor TfrmUsers. DeleteUser and
 * RemoveProfileFromUsers rewrite the file under RewriteFileLocked, splitting it with its line
 * breaks so lines they leave alone are written back byte for byte. The editor works through the
 * kUserControls table: FillFrom copies a record into the controls, TakeInto copies them back, and
 * btnOkClick checks numbers, account fields, group rights and the record line before UpdateUser or
 * AppendNewUser stores the account and the sorted list is updated. WaitSeconds runs local event
 * loops and counts them for WaitsRunning.
 */
#include "lvftpcfg/users.h"

#include "common/fields.h"
#include "common/records.h"
#include "common/scrambler.h"
#include "common/userfields.h"
#include "lvftpcfg/checkbox.h"
#include "lvftpcfg/formutil.h"
#include "lvftpcfg/groupeditor.h"
#include "lvftpcfg/pickers.h"
#include "lvftpcfg/prompter.h"
#include "platform/atomicfile.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <stdexcept>

namespace pellom {

namespace {

// Owner read and write only; passed to each rewrite of the users file.
constexpr mode_t kUserFileMode = 0600;

// Lines of the file with their breaks, so untouched lines are written back
// byte for byte.
struct FileLine {
    std::string text;
    std::string brk;
};

// Example: "a\r\nb\rc" gives {"a","\r\n"}, {"b","\r"}, {"c",""}; a lone CR or LF counts as a
// break, and empty content gives no lines.
std::vector<FileLine> SplitKeepingBreaks(const std::string& content)
{
    std::vector<FileLine> lines;
    size_t i = 0;
    while (i < content.size()) {
        size_t e = content.find_first_of("\r\n", i);
        if (e == std::string::npos) {
            lines.push_back({content.substr(i), ""});
            break;
        }
        size_t b = e + 1;
        if (content[e] == '\r' && b < content.size() && content[b] == '\n')
            ++b;
        lines.push_back({content.substr(i, e - i), content.substr(e, b - e)});
        i = b;
    }
    return lines;
}

std::string Join(const std::vector<FileLine>& lines)
{
    std::string s;
    for (const FileLine& l : lines)
        s += l.text + l.brk;
    return s;
}

// The line is trimmed, unscrambled with UserKey and cut at '|'; LoadUserList catches the
// EConvertError this can throw.
std::string StoredLoginOf(const std::string& line)
{
    return GetField(UnscrambleFromHex(Trim(line), UserKey()), 1, '|');
}

} // namespace

void DeleteUser(const std::string& login)
{
    RewriteFileLocked(
        UsersFileName(),
        [&](const std::optional<std::string>& content) -> std::optional<std::string> {
            // With no file there is nothing to delete.
            if (!content)
                return std::nullopt;
            std::vector<FileLine> lines = SplitKeepingBreaks(*content);
            for (size_t i = 0; i < lines.size(); ++i) {
                if (Trim(lines[i].text).empty())
                    continue;
                // Only the first line with this login is removed; a later line with the same login
                // stays.
                if (StoredLoginOf(lines[i].text) == login) {
                    lines.erase(lines.begin() + static_cast<long>(i));
                    return Join(lines);
                }
            }
            // No matching login: the callback returns no content.
            return std::nullopt;
        },
        kUserFileMode);
}

void RemoveProfileFromUsers(int n)
{
    // Fields are matched as text, so " 3" or "03" is not taken for profile 3 and is renumbered
    // instead.
    const std::string gone = std::to_string(n);
    RewriteFileLocked(
        UsersFileName(),
        [&](const std::optional<std::string>& content) -> std::optional<std::string> {
            if (!content)
                return std::nullopt;
            std::vector<FileLine> lines = SplitKeepingBreaks(*content);
            for (FileLine& line : lines) {
                if (Trim(line.text).empty())
                    continue;
                TUserProfile user;
                user.LoadFromLine(line.text);
                if (Trim(user.ActiveProfiles).empty())
                    continue;
                std::string list;
                const int count = CountFields(user.ActiveProfiles, ',');
                for (int i = 1; i <= count; ++i) {
                    const std::string f = GetField(user.ActiveProfiles, i, ',');
                    if (f == gone)
                        continue;
                    // Parsing with two different defaults tells a valid number from text: both
                    // results agree only when f parses, and any other field aborts the whole
                    // rewrite with EConvertError.
                    const long long a = StrToIntDef(f, LLONG_MIN), b = StrToIntDef(f, LLONG_MAX);
                    if (a != b)
                        throw EConvertError("'" + f + "' is not a valid integer value");
                    if (!list.empty())
                        list += ',';
                    // Numbers above the removed profile move down by one. Example: removing 2 from
                    // "1,2,3" gives "1,2"; removing 2 from "2" leaves nothing, so kNoProfile is
                    // stored.
                    list += std::to_string(a > n ? a - 1 : a);
                }
                if (list.empty())
                    list = kNoProfile;
                // A line whose list did not change keeps its original scrambled bytes.
                if (list == user.ActiveProfiles)
                    continue;
                user.ActiveProfiles = list;
                line.text = ScrambleToHex(user.SaveToLine(), UserKey());
            }
            return Join(lines);
        },
        kUserFileMode);
}

// True only for a non-empty list with no field that reads as 1 or more. Example: "0" gives true,
// "0,2" false, and a blank list false.
bool AllowedOnNoProfile(const std::string& activeProfiles)
{
    if (Trim(activeProfiles).empty())
        return false;
    for (int i = 1, count = CountFields(activeProfiles, ','); i <= count; ++i)
        if (StrToIntDef(GetField(activeProfiles, i, ','), 0) >= 1)
            return false;
    return true;
}

std::string ReplaceChar(const std::string& s, char from, char to)
{
    std::string r = s;
    // Scanning backwards means an erase never shifts a character that is still to be checked.
    for (size_t i = r.size(); i-- > 0;)
        if (r[i] == from)
            r[i] = to;
    return r;
}

std::string RemoveChar(const std::string& s, char ch)
{
    std::string r = s;
    for (size_t i = r.size(); i-- > 0;)
        if (r[i] == ch)
            r.erase(i, 1);
    return r;
}

namespace {
// Count of one-second loops now inside exec; nested waits each add one.
int g_waits = 0;
}

int WaitsRunning()
{
    return g_waits;
}

// Each second runs a local event loop, so timers and other events are handled meanwhile. Closing
// down is checked only before each second, so a wait can run up to one more second after it
// starts.
void WaitSeconds(int n)
{
    for (int i = 0; i < n; ++i) {
        if (QCoreApplication::closingDown())
            return;
        QEventLoop loop;
        QTimer::singleShot(1000, &loop, &QEventLoop::quit);
        ++g_waits;
        loop.exec();
        --g_waits;
    }
}

// ---- Account checks ----

void CheckAccountFields(const TUserProfile& u, const TUserProfile* stored)
{
    // The refusal's key goes with the exception so btnOkClick can show the page of the field at
    // fault.
    if (const std::optional<TAccountRefusal> r = AccountRefusal(u, stored))
        throw EAccountFieldError(r->Key, r->Text);
}

// ---- TfrmUsers ----

namespace {

using F = TfrmUsers;
// Pairs each record field key with the editor member that shows it, a bool member for flags and
// rights and a string member for the rest. FillFrom, TakeInto, btnOkClick and the error handler in
// btnOkClick all walk this list.
const std::vector<TUserControl> kUserControls = WithSharedControls<F>(
    {
        {"User", &F::edtLogin},
        {"Password", &F::edtPassword},
        {"Fullname", &F::edtFullname},
        {"Phone", &F::edtPhone},
        {"Fax", &F::edtFax},
        {"EmailAddress", &F::edtEmail},
        {"Address", &F::edtAddress},
        {"HomeDir", &F::edtHome},
        {"ActiveProfiles", &F::edtProfiles},
        {"UserGroup", &F::cbxGroups},
        {"Blocked", &F::cbxBlocked},
    },
    "Connections of this user");

} // namespace

std::span<const TUserControl> UserEditorControls()
{
    return kUserControls;
}

const std::array<const char*, TfrmUsers::pgCount> TfrmUsers::PageCaptions = {"Login",     "Rights",       "Advanced",
                                                                             "Greetings", "Restrictions", "Aliases"};

void TfrmUsers::InitEditor()
{
    // Profile 1's options supply the default folder for edtLoginExit and the admin password check
    // for btnViewPassClick; the groups file is read here and again after the group editor closes.
    pageIndex = pgLogin;
    current_ = TUserProfile();
    profile1_ = TFtpOptionsObject();
    profile1_.LoadOptions(1);
    groups_ = TUserGroups(TUserGroups::DefaultFileName());
    aliases_ = TUserProfile();
    SetEditing(false);
}

void TfrmUsers::LoadUserList()
{
    lbUsers.clear();
    const std::optional<std::string> content = ReadWholeFile(UsersFileName());
    if (content) {
        // Each item keeps its line index in the file, counting blank lines, so it still points at
        // its line after sorting.
        int index = 0;
        for (const FileLine& l : SplitKeepingBreaks(*content)) {
            const int line = index++;
            if (Trim(l.text).empty())
                continue; // a blank line names no account
            std::string login;
            try {
                login = StoredLoginOf(l.text);
            } catch (const EConvertError&) {
                // A line that can't be unscrambled ends the reading; the logins before it are
                // still listed.
                break; // the logins read so far
            }
            lbUsers.push_back({login, line});
        }
    }
    // Sorted without regard to case; the stable sort keeps file order among logins that differ
    // only in case.
    std::stable_sort(lbUsers.begin(), lbUsers.end(),
                     [](const ListItem& a, const ListItem& b) { return AsciiLower(a.login) < AsciiLower(b.login); });
    lbUsersIndex = lbUsers.empty() ? -1 : 0;
}

void TfrmUsers::AddToList(const std::string& login, int line)
{
    ListItem item{login, line};
    // upper_bound puts the new item after every login that compares equal. Example: in
    // "alice","Bob", adding "bob" inserts it at index 2, and that index becomes the selection.
    auto at = std::upper_bound(lbUsers.begin(), lbUsers.end(), item, [](const ListItem& a, const ListItem& b) {
        return AsciiLower(a.login) < AsciiLower(b.login);
    });
    lbUsersIndex = static_cast<int>(at - lbUsers.begin());
    lbUsers.insert(at, item);
}

std::string TfrmUsers::SelectedLogin() const
{
    if (lbUsersIndex < 0 || lbUsersIndex >= static_cast<int>(lbUsers.size()))
        return {};
    return lbUsers[static_cast<size_t>(lbUsersIndex)].login;
}

void TfrmUsers::SetEditing(bool editing)
{
    editing_ = editing;
    // Leaving edit mode clears the activity caption.
    if (!editing)
        pnlActivity.clear();
}

void TfrmUsers::SetAdvanced(bool on)
{
    cbxCanZip = cbxCanUnzip = cbxCanCopy = cbxCanExec = cbxCanChangePAss = on;
}

void TfrmUsers::SetRights(bool on)
{
    cbxCanRead = cbxCanWrite = cbxCanMkd = cbxCanRmd = cbxCanDele = on;
    cbxMultiple = cbxHidden = cbxSystem = on;
}

void TfrmUsers::btnNewClick()
{
    pnlActivity = "  New User...";
    editingLogin_.clear();
    // Every field from fixed defaults, never from the account shown last.
    current_ = TUserProfile();
    aliases_.ClearAliases();
    edtLogin.clear();
    edtPassword.clear();
    edtFullname.clear();
    edtPhone.clear();
    edtFax.clear();
    edtAddress.clear();
    edtEmail.clear();
    edtProfiles.clear();
    edtSpeed = "0";
    edtMaxClientConn = "10";
    edtHome = "%%BaseDir%%/%%User%%";
    cbxGroups = "_Anonymous";
    cbxBlocked = false;
    SetAdvanced(false);
    cbxMultiple = true;
    cbxHidden = cbxSystem = false;
    cbxCanRead = cbxCanWrite = cbxCanMkd = true;
    cbxCanRmd = cbxCanDele = false;
    edtQuota = "0";
    // A new account's numbers are checked whatever they read.
    filled_.clear();
    passwordVisible = false;
    ShowAliases();
    memGreetings.clear();
    memGoodbye.clear();
    SetEditing(true);
    cbxGroupsChange();
}

void TfrmUsers::FillFrom(const TUserProfile& u)
{
    using K = TUserFieldKind;
    // filled_ remembers the text shown for each Number field; OK later checks only numbers whose
    // text changed.
    filled_.clear();
    for (const TUserControl& c : kUserControls) {
        const TUserField& f = *FindUserField(c.key);
        if (f.kind == K::Flag || f.kind == K::Right) {
            // std::get throws bad_variant_access when the table gives a field a control of the
            // other type.
            this->*std::get<bool TfrmUsers::*>(c.control) = UserMember<bool>(u, f);
            continue;
        }
        std::string& text = this->*std::get<std::string TfrmUsers::*>(c.control);
        if (f.kind == K::Address)
            text = ReplaceChar(RemoveChar(u.Address, '\n'), '\r', '\n');
        else if (f.kind == K::Message)
            text = BarsToLines(UserMember<std::string>(u, f));
        else
            text = UserFieldText(u, f);
        if (f.kind == K::Number)
            filled_[c.key] = text;
    }
    aliases_.ClearAliases();
    for (const TAliasObject& a : u.Aliases())
        aliases_.AddAlias(a.Link, a.Alias, a.IsFile, a.RightsText());
}

// Only the table's fields and the aliases are written; every other member of u keeps what it
// already held, which in btnOkClick is a copy of current_.
void TfrmUsers::TakeInto(TUserProfile& u) const
{
    using K = TUserFieldKind;
    for (const TUserControl& c : kUserControls) {
        const TUserField& f = *FindUserField(c.key);
        if (f.kind == K::Flag || f.kind == K::Right) {
            UserMember<bool>(u, f) = this->*std::get<bool TfrmUsers::*>(c.control);
            continue;
        }
        const std::string& text = this->*std::get<std::string TfrmUsers::*>(c.control);
        switch (f.kind) {
        case K::Password: u.SetPassword(text); break;
        case K::Address:
            // Memos show '\n'; the record keeps one CR per address line break.
            u.Address = ReplaceChar(ReplaceAllText(text, "\r\n", "\r"), '\n', '\r');
            break;
        case K::Message: UserMember<std::string>(u, f) = LinesToBars(text); break;
        case K::Number:
            // Checked by OK before.
            UserMember<int64_t>(u, f) = StrToIntDef(text, StrToIntDef(f.lineDefault, 0));
            break;
        default: UserMember<std::string>(u, f) = text;
        }
    }
    u.ClearAliases();
    for (const TAliasObject& a : aliases_.Aliases())
        u.AddAlias(a.Link, a.Alias, a.IsFile, a.RightsText());
}

void TfrmUsers::btnEditClick()
{
    // With no valid selection nothing happens.
    if (lbUsersIndex < 0 || lbUsersIndex >= static_cast<int>(lbUsers.size()))
        return;
    const std::string login = SelectedLogin();
    // The account is read again from the file by login, not from the list; editedLine_ is kept so
    // UpdateUser receives the line as it was when editing began.
    const std::string line = FindUserLine(login);
    if (line.empty())
        throw std::runtime_error("User unknown");
    TUserProfile u;
    u.LoadFromLine(line);
    current_ = u;
    editingLogin_ = login;
    editedLine_ = line;
    pnlActivity = "  Editing User...";
    passwordVisible = false;
    FillFrom(u);
    ShowAliases();
    SetEditing(true);
    cbxGroupsChange();
}

void TfrmUsers::btnDuplicateClick()
{
    if (SelectedLogin().empty())
        return;
    // Duplicate is Edit with the identity dropped: with editingLogin_ empty, OK appends a new
    // account, and current_ still holds the copied record, so fields outside the controls carry
    // over.
    btnEditClick();
    edtLogin = "<New User>";
    edtPassword.clear();
    editingLogin_.clear();
    pnlActivity = "  New User...";
}

void TfrmUsers::btnOkClick()
{
    if (!editing_)
        return;
    // Steps in order: number texts, TakeInto, account checks, group rights, the record line test,
    // then the write; each failing step throws before anything is stored.
    pageIndex = pgLogin;
    // A typing error must not become 0, which means unlimited; a value that
    // was not typed here stays as stored.
    for (const TUserControl& c : kUserControls) {
        const TUserField& f = *FindUserField(c.key);
        if (f.kind != TUserFieldKind::Number)
            continue;
        const std::string& text = this->*std::get<std::string TfrmUsers::*>(c.control);
        const auto filled = filled_.find(c.key);
        if (filled == filled_.end() || text != filled->second) {
            // The control's page is shown before NumberInput checks its text against 0 to f.high.
            pageIndex = c.page;
            NumberInput(c.caption, text, 0, f.high);
        }
    }
    pageIndex = pgLogin;
    TUserProfile u = current_;
    TakeInto(u);
    // The same checks as every other way an account is made (the import).
    // An empty profile list that an account was stored with (every
    // profile) may stay.
    try {
        // For an edit the stored record is passed so the checks can compare with it; a new account
        // passes null.
        CheckAccountFields(u, editingLogin_.empty() ? nullptr : &current_);
    } catch (const EAccountFieldError& e) {
        for (const TUserControl& c : kUserControls)
            if (e.Key == c.key)
                pageIndex = c.page;
        throw;
    }
    if (ControlledByGroups(u, groups_)) {
        // Its rights are its groups' (the Rights page is hidden): stored so,
        // the record says what the server grants.
        TUserProfile granted = u;
        ApplyAccountGroups(granted, groups_);
        u.RightsFromString(granted.RightsToString());
        u.AllowMultipleLogin = granted.AllowMultipleLogin;
        u.CanReadHiddenFiles = granted.CanReadHiddenFiles;
        u.CanReadSystemFiles = granted.CanReadSystemFiles;
    }
    try {
        // Only the refusal counts; the line itself is thrown away here.
        u.SaveToLine(); // refuses what the record line can't hold
    } catch (const ERecordError& e) {
        throw std::runtime_error(std::string("The user can't be stored: ") + e.what());
    }
    if (!editingLogin_.empty()) {
        // A rename must not land on another account.
        if (u.Login != editingLogin_ && !FindUserLine(u.Login).empty())
            throw std::runtime_error("This user already exists.");
        try {
            UpdateUser(editingLogin_, &u, editedLine_);
        } catch (const EChangedMeanwhile& e) {
            throw std::runtime_error(std::string(e.what()) +
                                     "\n\nYour changes were not stored. Press Cancel and edit the user again.");
        }
        // The list item keeps its file line index and is sorted in again under the possibly new
        // login.
        if (lbUsersIndex >= 0 && lbUsersIndex < static_cast<int>(lbUsers.size())) {
            const int line = lbUsers[static_cast<size_t>(lbUsersIndex)].line;
            lbUsers.erase(lbUsers.begin() + lbUsersIndex);
            AddToList(u.Login, line);
        }
    } else {
        if (!u.AppendNewUser())
            throw std::runtime_error("This user already exists.");
        // The new account's line index is taken as the list's size.
        AddToList(u.Login, static_cast<int>(lbUsers.size()));
    }
    current_ = u;
    editingLogin_.clear();
    SetEditing(false);
}

void TfrmUsers::btnCancelClick()
{
    editingLogin_.clear();
    SetEditing(false);
}

void TfrmUsers::btnRemoveClick()
{
    const std::string login = SelectedLogin();
    if (login.empty())
        return;
    editingLogin_ = login;
    if (!CurrentPrompter().AskYesNo("Are you sure you want to remove this user: \"" + login + "\" ?")) {
        editingLogin_.clear();
        return;
    }
    DeleteUser(login);
    // The selection stays at the same position, moved to the last item when it was the last, and
    // -1 once the list is empty.
    lbUsers.erase(lbUsers.begin() + lbUsersIndex);
    if (lbUsersIndex >= static_cast<int>(lbUsers.size()))
        lbUsersIndex = static_cast<int>(lbUsers.size()) - 1;
    editingLogin_.clear();
}

void TfrmUsers::edtLoginExit()
{
    // Only while a new account is being entered.
    if (!editingLogin_.empty() || !editing_)
        return;
    // Example: profile 1's default folder "/srv" with login "bob" becomes "/srv/bob"; any other
    // home is left alone.
    if (edtHome == profile1_.DefaultDirectory)
        edtHome = edtHome + "/" + edtLogin;
}

void TfrmUsers::cbxGroupsChange()
{
    bool perUser = false;
    // The Rights to Aliases tabs show only when one of the account's ';' separated groups has Mode
    // 0; otherwise they are hidden.
    for (int i = 0; i < groups_.Count(); ++i) {
        const TGroupItem& g = groups_.GetGroup(i);
        if (g.Mode == 0 && FieldInList(cbxGroups, g.Name, ';'))
            perUser = true;
    }
    for (int p = pgRights; p < pgCount; ++p)
        tabVisible[static_cast<size_t>(p)] = perUser;
    pageIndex = pgLogin;
}

void TfrmUsers::btnViewPassClick()
{
    // The password shows or hides only after CheckAdminPassword passes.
    if (CheckAdminPassword(profile1_))
        passwordVisible = !passwordVisible;
}

void TfrmUsers::SpeedButton1Click()
{
    GroupEditorOpened = true;
    ShowGroupEditor();
    // The groups file is read again once the editor returns, so groups added or renamed there take
    // effect in the tab rule.
    groups_ = TUserGroups(TUserGroups::DefaultFileName());
    cbxGroupsChange();
}

void TfrmUsers::btnProfilesClick()
{
    edtProfiles = SelectServerProfiles(edtProfiles);
}

void TfrmUsers::btnSelectGrpsClick()
{
    std::vector<std::string> names;
    const int count = CountFields(cbxGroups, ';');
    for (int i = 1; i <= count; ++i)
        names.push_back(GetField(cbxGroups, i, ';'));
    if (!SelectUserGroups(names))
        return;
    std::string joined;
    for (const std::string& n : names) {
        if (Trim(n).empty())
            continue;
        if (!joined.empty())
            joined += ';';
        joined += n;
    }
    // Blank names are dropped, and an empty choice falls back to "_Anonymous".
    cbxGroups = joined.empty() ? "_Anonymous" : joined;
    cbxGroupsChange();
}

void TfrmUsers::btnAliasNewClick()
{
    // A new alias starts as a folder with "rwd"; the stored IsFile flag is the opposite of
    // isFolder.
    std::string link, name, rights = "rwd";
    bool isFolder = true;
    if (EditAlias(link, name, rights, isFolder))
        aliases_.AddAlias(link, name, !isFolder, rights);
    ShowAliases();
}

void TfrmUsers::btnAliasEditClick()
{
    // Out-of-range selection, including -1, does nothing.
    if (lvAliasesIndex < 0 || lvAliasesIndex >= aliases_.AliasCount())
        return;
    EditAliasAt(aliases_, lvAliasesIndex);
    ShowAliases();
}

void TfrmUsers::btnAliasDeleteClick()
{
    if (lvAliasesIndex < 0 || lvAliasesIndex >= aliases_.AliasCount())
        return;
    aliases_.DeleteAlias(lvAliasesIndex);
    ShowAliases();
}

void TfrmUsers::ShowAliases()
{
    // The rows are rebuilt from aliases_ after every change, with lvAliasesIndex passed along.
    lvAliases = AliasRows(aliases_, lvAliasesIndex);
}

} // namespace pellom

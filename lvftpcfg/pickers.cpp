/*
 * Runs the alias editor, the profile and group pickers and the password prompt. Each form is a
 * plain object whose fields stand for its controls. A function fills the form, lets the current
 * Prompter show it, then reads the results back from the fields. The alias editor's OK check runs
 * again after the prompter returns, so an invalid target throws before the caller's arguments
 * change. Profile and group choices travel as a comma list of 1-based profile numbers and as group
 * names. The administrator password is kept in a file-level string for the rest of the run.
 */
#include "lvftpcfg/pickers.h"
#include "lvftpcfg/profiles.h"

#include "common/fields.h"
#include "common/groups.h"
#include "common/serverutils.h"
#include "lvftpcfg/prompter.h"
#include "platform/ini.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>

namespace pellom {

namespace {

// Bytes of 128 and above are refused before the table lookup, so every byte of a non-ASCII
// character is dropped, not only its lead byte.
bool IsAliasChar(unsigned char c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return true;
    static const std::string extra = "!#$%&(),-.;[]^_{}~@";
    return c < 128 && extra.find(static_cast<char>(c)) != std::string::npos;
}

// The last path component of a link, with or without a trailing separator.
std::string LastComponent(const std::string& link)
{
    std::string s = link;
    // At least one character is kept, so "/" stays "/". "C:\Data\\" becomes "C:\Data" and yields
    // "Data".
    while (s.size() > 1 && (s.back() == '/' || s.back() == '\\'))
        s.pop_back();
    return ExtractFileNameAny(s);
}

// Shared by CheckAdminPassword and ForgetAdminPassword. It lives for the whole process.
std::string rememberedPassword;

} // namespace

std::string FilterAliasName(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (IsAliasChar(static_cast<unsigned char>(c)))
            out += c;
    return out;
}

void TfrmAliases::Load(const std::string& link, const std::string& aliasName, const std::string& rights)
{
    edtLinkedTo = link;
    edtAlias = aliasName;
    // Only the first three positions count, so a shorter text leaves the later boxes unchecked.
    // For example, "r-" gives read only.
    cbxRead = rights.size() > 0 && rights[0] == 'r';
    cbxWrite = rights.size() > 1 && rights[1] == 'w';
    cbxDelete = rights.size() > 2 && rights[2] == 'd';
}

void TfrmAliases::SpeedButton1Click()
{
    // A cancelled browse leaves both fields as they were. A confirmed one replaces any typed alias
    // name with the folder's last component, then filters it.
    if (auto dir = CurrentPrompter().BrowseForFolder("Select folder for the alias", edtLinkedTo)) {
        edtLinkedTo = *dir;
        edtAlias = LastComponent(*dir);
        edtAliasChange();
    }
}

void TfrmAliases::SpeedButton2Click()
{
    static const char* filter =
        "Programs (*.exe;*.com;*.bat)|*.exe;*.com;*.bat|Archives (*.zip;*.arj;*.pac;*.rar;*.z)|"
        "*.zip;*.arj;*.pac;*.rar;*.z|Documents (*.doc;*.wps;*.wri;*.rtf;*.txt)|*.doc;*.wps;*.wri;*.rtf;*.txt|"
        "Images (*.bmp;*.jpg;*.jpeg;*.gif)|*.bmp;*.jpg;*.jpeg;*.gif|All files (*.*)|*.*";
    if (auto file = CurrentPrompter().BrowseForFile("Select file for the alias", filter, edtLinkedTo)) {
        edtLinkedTo = *file;
        edtAlias = LastComponent(*file);
        edtAliasChange();
    }
}

void TfrmAliases::edtAliasEnter()
{
    // Each entry into the alias field overwrites the name whenever a link is set, so a typed name
    // is lost on re-entry.
    if (!edtLinkedTo.empty()) {
        edtAlias = LastComponent(edtLinkedTo);
        edtAliasChange();
    }
}

bool TfrmAliases::edtAliasChange()
{
    // For example, "my docs" becomes "mydocs" because the space is not an allowed character, and
    // the call returns true.
    std::string cleaned = FilterAliasName(edtAlias);
    if (cleaned == edtAlias)
        return false;
    edtAlias = cleaned;
    return true;
}

void TfrmAliases::btnOkClick()
{
    // Anything stat accepts that is not a folder counts as a file. The target is checked before
    // the name, so a missing target's message wins.
    IsFolder = DirectoryExistsEx(edtLinkedTo);
    struct stat st { };
    bool isFile = !IsFolder && !edtLinkedTo.empty() && ::stat(edtLinkedTo.c_str(), &st) == 0;
    if (!IsFolder && !isFile)
        throw std::runtime_error("File or Folder does not exist!");
    // The name becomes an entry of the user's top folder.
    if (edtAlias.empty() || edtAlias == "." || edtAlias == "..")
        throw std::runtime_error("Please enter a name for the alias (\".\" and \"..\" can't be used).");
}

std::string TfrmAliases::Rights() const
{
    // Always three characters. For example, read plus delete gives "r-d".
    std::string r = "---";
    if (cbxRead)
        r[0] = 'r';
    if (cbxWrite)
        r[1] = 'w';
    if (cbxDelete)
        r[2] = 'd';
    return r;
}

bool EditAlias(std::string& link, std::string& aliasName, std::string& rights, bool& isFolder)
{
    TfrmAliases form;
    form.Load(link, aliasName, rights);
    // A stored name holding dropped characters is shown already filtered.
    form.edtAliasChange();
    if (!CurrentPrompter().RunAliasForm(form))
        return false;
    // A throw here leaves the caller's arguments untouched, because they are assigned only
    // afterwards.
    form.btnOkClick(); // the view only accepts a confirmed target; checked again here
    link = form.edtLinkedTo;
    aliasName = form.edtAlias;
    rights = form.Rights();
    isFolder = form.IsFolder;
    return true;
}

std::vector<AliasRow> AliasRows(const TAliasList& list, int& index)
{
    std::vector<AliasRow> rows;
    for (const TAliasObject& a : list.Aliases())
        rows.push_back({a.Alias, a.Link, a.IsFile ? "<File>" : "<Dir>", a.RightsText()});
    // The index is only lowered, never raised. An empty list gives -1, and a negative index stays
    // as it is.
    if (index >= static_cast<int>(rows.size()))
        index = static_cast<int>(rows.size()) - 1;
    return rows;
}

void EditAliasAt(TAliasList& list, int index)
{
    if (index < 0 || index >= list.AliasCount())
        return;
    TAliasObject& a = list.GetAlias(index);
    std::string link = a.Link, name = a.Alias, rights = a.RightsText();
    bool isFolder = !a.IsFile;
    if (!EditAlias(link, name, rights, isFolder))
        return;
    // Pads a short rights text so the three index reads below stay in range.
    rights.resize(3, '-');
    a.Link = link;
    a.Alias = name;
    a.CanRead = rights[0] == 'r';
    a.CanWrite = rights[1] == 'w';
    a.CanDelete = rights[2] == 'd';
    a.IsFile = !isFolder;
}

void TfrmSelProfiles::FormShow(const std::string& current)
{
    clbProfiles.clear();
    const int count = ConfiguredProfileCount();
    // Rows are in profile-number order, so Result can rebuild each number as its position plus
    // one. A row is checked when its number appears in the comma list current.
    for (int i = 1; i <= count; ++i) {
        TFtpOptionsObject o;
        o.LoadOptions(i);
        clbProfiles.push_back({o.ServerName + " (" + o.Addr + ")", FieldInList(current, std::to_string(i), ',')});
    }
}

std::string TfrmSelProfiles::Result() const
{
    std::string out;
    for (size_t i = 0; i < clbProfiles.size(); ++i)
        if (clbProfiles[i].checked) {
            if (!out.empty())
                out += ',';
            out += std::to_string(i + 1);
        }
    return out;
}

std::string SelectServerProfiles(const std::string& current)
{
    TfrmSelProfiles form;
    form.FormShow(current);
    CurrentPrompter().RunSelProfilesForm(form);
    return form.Result();
}

void TfrmSelUserGroups::Load(const std::vector<std::string>& names, const std::string& groupFile)
{
    TUserGroups groups(groupFile.empty() ? TUserGroups::DefaultFileName() : groupFile);
    clbGroups.clear();
    for (int i = 0; i < groups.Count(); ++i) {
        const std::string& name = groups.GetGroup(i).Name;
        // The match ignores case. Names that are not in the group file get no row, so Checked
        // drops them.
        bool found = std::any_of(names.begin(), names.end(), [&](const std::string& n) { return SameText(n, name); });
        clbGroups.push_back({name, found});
    }
    // The sort is stable, so groups whose names differ only in case keep their file order.
    std::stable_sort(clbGroups.begin(), clbGroups.end(),
                     [](const Item& a, const Item& b) { return AsciiLower(a.name) < AsciiLower(b.name); });
}

std::vector<std::string> TfrmSelUserGroups::Checked() const
{
    std::vector<std::string> out;
    for (const Item& it : clbGroups)
        if (it.checked)
            out.push_back(it.name);
    return out;
}

bool SelectUserGroups(std::vector<std::string>& names, const std::string& groupFile)
{
    TfrmSelUserGroups form;
    form.Load(names, groupFile);
    if (!CurrentPrompter().RunSelUserGroupsForm(form))
        return false;
    names = form.Checked();
    return true;
}

bool CheckAdminPassword(const TFtpOptionsObject& options)
{
    const std::string password = options.GetAdminPassword();
    // A wrong entry is remembered as well, so the next call mismatches again and prompts once
    // more.
    if (rememberedPassword == password)
        return true;
    TfrmInputPassword form;
    CurrentPrompter().RunPasswordForm(form);
    rememberedPassword = form.edtPass;
    return rememberedPassword == password;
}

void ForgetAdminPassword()
{
    rememberedPassword.clear();
}

} // namespace pellom

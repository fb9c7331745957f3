/*
 * Keeps a server profile's plug-in list, read from and written to a text file of one '|'-separated
 * line per entry, and drives the page that edits it. TPlugins builds its two file names from the
 * profile number and server folder, then loads every line through ParseLine into owned TPluginItem
 * objects. TfrmPlugins holds one TPlugins and shows its rows. New, Edit, Remove and the two move
 * buttons each send before/after lines through Commit against the file as it is now, then read the
 * whole list again. A list that fails to load leaves the page read-only.
 */
#include "lvftpcfg/plugins.h"
#include "platform/textlines.h"

#include "common/fields.h"
#include "common/serverutils.h"
#include "lvftpcfg/checkbox.h"
#include "lvftpcfg/formutil.h"
#include "lvftpcfg/listfile.h"
#include "lvftpcfg/mainflags.h"
#include "lvftpcfg/prompter.h"
#include "platform/atomicfile.h"
#include "platform/paths.h"

#include <climits>
#include <filesystem>

namespace pellom {

// Set after each stored change so other parts of the program can tell the server data was altered.
bool ServerDataChanged = false;

// Indexed by TPluginItem::HookType, so the order of these 17 names fixes the meaning of each
// stored type number.
const std::array<const char*, kPluginHookCount> PluginHookNames = {
    "Before Login Command", "After Login Command", "Before Get Command",    "After Get Command",
    "Before Put Command",   "After Put Command",   "Before Delete Command", "After Delete Command",
    "Before RNFR Command",  "After RNFR Command",  "Before RNTO Command",   "After RNTO Command",
    "Before SITE Command",  "After SITE Command",  "On Unknown Command",    "Before ANY Command",
    "After ANY Command",
};

namespace {

int StrToInt(const std::string& text, const char* what)
{
    // Reads the text twice with opposite defaults: a real number gives the same value both times,
    // while text that isn't one gives LLONG_MIN and LLONG_MAX. For example, "12" gives 12 twice,
    // but "x" gives two different values and is refused.
    long long a = StrToIntDef(text, LLONG_MIN), b = StrToIntDef(text, LLONG_MAX);
    // Refuses non-numbers and values that would not survive the narrowing to int below.
    if (a != b || a < INT_MIN || a > INT_MAX)
        throw EPluginListError("'" + text + "' is not a valid integer value (plug-in " + what + ")");
    return static_cast<int>(a);
}

void CheckField(const std::string& value, const char* what)
{
    // '|' separates the fields and line breaks separate the entries, so either one inside a field
    // would split a stored line wrongly.
    if (value.find_first_of("|\r\n") != std::string::npos)
        throw std::invalid_argument(std::string("The plug-in ") + what +
                                    " can't hold the characters '|' or line breaks.");
}

} // namespace

TPlugins::TPlugins(int N) : TPlugins(N, ServerPath) { }

TPlugins::TPlugins(int N, const std::string& serverPath) : profile_(N)
{
    // With serverPath "/srv/" and N 2, this gives "/srv/Data/Plugins_2.dat" and
    // "/srv/Data/Plugins_lst_2.dat".
    const std::string prefix = serverPath + "Data/Plugins_";
    propsFile_ = prefix + std::to_string(N) + ".dat";
    listFile_ = prefix + "lst_" + std::to_string(N) + ".dat";
    LoadProperties();
    LoadList();
}

void TPlugins::LoadList()
{
    // Cleared first, so a read or parse error thrown below leaves the object marked unloaded, and
    // SaveList and Commit then refuse to write over the file.
    loaded_ = false;
    Clear();
    std::error_code ec;
    // A missing file counts as an empty list that loaded fine. The error_code overload keeps a
    // failed check from throwing.
    if (std::filesystem::exists(listFile_, ec)) {
        const std::optional<std::string> content = ReadWholeFile(listFile_);
        if (!content)
            throw EPluginListError("Unable to read " + listFile_);
        for (const std::string& line : SplitTextLines(*content)) {
            // Blank lines, including whitespace-only ones, are skipped rather than parsed as
            // entries.
            if (Trim(line).empty())
                continue;
            TPluginItem item;
            ParseLine(line, item);
            Add().Assign(item);
        }
    }
    loaded_ = true;
}

void TPlugins::ParseLine(const std::string& line, TPluginItem& item)
{
    // Fields are numbered from 1 in the order that BuildLine writes them. Only the exact text "1"
    // marks an entry as inactive.
    item.Inactive = GetField(line, 1, '|') == "1";
    item.Number = StrToInt(GetField(line, 2, '|'), "number");
    item.Name = GetField(line, 3, '|');
    item.HookType = StrToInt(GetField(line, 4, '|'), "type");
    // Quotes are stripped from the library path only. BuildLine writes it back without them.
    item.DllFile = StripQuotes(GetField(line, 5, '|'));
    item.ProcName = GetField(line, 6, '|');
}

std::string TPlugins::BuildLine(const TPluginItem& item)
{
    // All three text fields are checked before anything is joined, so an entry that could not be
    // read back produces no line at all.
    CheckField(item.Name, "name");
    CheckField(item.DllFile, "library");
    CheckField(item.ProcName, "procedure name");
    // The inverse of ParseLine. For example, an active entry with number 3, name "Log", type 2,
    // library "/p/a.so" and procedure "f" becomes "0|3|Log|2|/p/a.so|f".
    return std::string(item.Inactive ? "1" : "0") + "|" + std::to_string(item.Number) + "|" + item.Name + "|" +
           std::to_string(item.HookType) + "|" + item.DllFile + "|" + item.ProcName;
}

void TPlugins::SaveList()
{
    // A list that was only partly read would otherwise overwrite the entries it failed to read.
    if (!loaded_)
        throw std::runtime_error("The plug-in list " + listFile_ + " could not be read, so it is not written over.");
    std::string out;
    for (const auto& item : items_)
        out += BuildLine(*item) + "\r\n";
    // Creates the Data folder first, so the write can succeed in a server folder that has none
    // yet.
    CreateFolders(std::filesystem::path(listFile_).parent_path().string());
    WriteFileAtomic(listFile_, out);
}

TPluginItem& TPlugins::Add()
{
    // Each item lives in its own heap block, so references from Add and GetItem, and the page's
    // edited_ pointer, stay valid while the vector grows.
    items_.push_back(std::make_unique<TPluginItem>());
    return *items_.back();
}

void TPlugins::Delete(int index)
{
    // An index outside the list is ignored rather than reported.
    if (index >= 0 && index < Count())
        items_.erase(items_.begin() + index);
}

std::string PluginFolder()
{
    // The folder is created on every call, not only on the first.
    const std::string folder = ProgramFolder() + "/Plugin";
    CreateFolders(folder);
    return folder;
}

// ---- TfrmPlugins ----

void TfrmPlugins::InitPage(int profile, const std::string& serverPath)
{
    profile_ = profile;
    // An empty argument selects the global ServerPath.
    serverPath_ = serverPath.empty() ? ServerPath : serverPath;
    options_ = TFtpOptionsObject();
    options_.LoadOptions(profile);
    edDLLFileStart = PluginFolder();
    // Closed before the list is replaced, because edited_ points into the old list.
    CloseEdits();
    ReadList();
}

void TfrmPlugins::ReadList()
{
    LoadError.clear();
    // Freed before the constructor runs, so a load that throws leaves list_ null instead of
    // holding the old list. LoadPluginList and UnlockList then show an empty, locked page.
    list_.reset();
    try {
        list_ = std::make_unique<TPlugins>(profile_, serverPath_);
    } catch (const std::exception& e) {
        // The message is kept for the page to show. The exception goes no further.
        LoadError = e.what();
    }
    LoadPluginList();
}

void TfrmPlugins::LoadPluginList()
{
    lbPlugins.clear();
    // Rows store each item's index in the list, and every reload clears the selection.
    lbPluginsIndex = -1;
    if (list_)
        for (int i = 0; i < list_->Count(); ++i)
            lbPlugins.push_back({list_->GetItem(i).Name, i});
    UnlockList();
}

void TfrmPlugins::SavePluginPage()
{
    // Every change was written when it was made: the list is not written
    // over again (another program may have changed it since).
    if (list_ && list_->Loaded())
        list_->SaveProperties();
    // edited_ points into this list, so it is cleared together with it.
    list_.reset();
    edited_ = nullptr;
    options_ = TFtpOptionsObject();
}

void TfrmPlugins::LockList()
{
    // While the edit panel is open, the list and all its buttons are off, so the selection and the
    // edited item can't change underneath.
    btnNewEnabled = btnEditEnabled = btnRemoveEnabled = false;
    lbPluginsEnabled = false;
}

void TfrmPlugins::UnlockList()
{
    // A list that failed to load stays read-only.
    const bool usable = list_ != nullptr;
    lbPluginsEnabled = usable;
    btnNewEnabled = usable;
    // Edit and Remove follow the selection, which lbPluginsClick checks.
    lbPluginsClick();
}

void TfrmPlugins::lbPluginsClick()
{
    // Needs a loaded list, an enabled list box and a selected row inside the row vector.
    const bool sel =
        list_ && lbPluginsEnabled && lbPluginsIndex >= 0 && lbPluginsIndex < static_cast<int>(lbPlugins.size());
    btnEditEnabled = btnRemoveEnabled = sel;
}

void TfrmPlugins::CloseEdits()
{
    pnlActivity.clear();
    pnlEditsVisible = false;
    btnOkEnabled = btnCancelEnabled = false;
    // Dropping edited_ makes the next OK an insertion unless Edit sets it again.
    edited_ = nullptr;
}

void TfrmPlugins::btnNewClick()
{
    if (!list_)
        return;
    LockList();
    pnlActivity = "  New Plugin...";
    // A null edited_ marks this as a new entry for btnOkClick.
    edited_ = nullptr;
    cbxInactive = false;
    edName = "<New Plugin>";
    // No type is preselected, so OK refuses until one is chosen.
    cbxPluginType = -1;
    edDLLFile.clear();
    edProcName.clear();
    pnlEditsVisible = true;
    btnOkEnabled = btnCancelEnabled = true;
}

void TfrmPlugins::btnEditClick()
{
    if (!list_ || lbPluginsIndex < 0 || lbPluginsIndex >= static_cast<int>(lbPlugins.size()))
        return;
    LockList();
    pnlActivity = "  Edit Plugin...";
    // Follows the row's stored list index, not the row position.
    edited_ = &list_->GetItem(lbPlugins[static_cast<size_t>(lbPluginsIndex)].index);
    cbxInactive = edited_->Inactive;
    edName = edited_->Name;
    // A stored type outside 0-16 shows as unselected, so the user must choose a valid one before
    // OK.
    cbxPluginType = edited_->HookType >= 0 && edited_->HookType < kPluginHookCount ? edited_->HookType : -1;
    edDLLFile = edited_->DllFile;
    edProcName = edited_->ProcName;
    pnlEditsVisible = true;
    btnOkEnabled = btnCancelEnabled = true;
}

void TfrmPlugins::btnOkClick()
{
    if (!list_ || !pnlEditsVisible)
        return;
    // Throwing here leaves the panel open with everything entered.
    if (cbxPluginType < 0 || cbxPluginType >= kPluginHookCount)
        throw std::runtime_error("Please provide the Plugin Type property.");
    TPluginItem item;
    // Copying the edited item first carries over the fields the form doesn't show, such as Number.
    // A new entry keeps Number 0.
    if (edited_)
        item.Assign(*edited_);
    item.Inactive = cbxInactive;
    item.Name = edName;
    item.HookType = cbxPluginType;
    item.DllFile = edDLLFile;
    item.ProcName = edProcName;
    TPlugins::BuildLine(item); // refuses what the line can't hold; nothing stored yet

    TListChange change;
    // A new entry has no before line. An edited one is matched in the file by the line its current
    // fields build.
    if (edited_)
        change.before = TPlugins::BuildLine(*edited_);
    change.after = TPlugins::BuildLine(item);
    // If Commit throws, the steps below are skipped and the edit stays open.
    Commit({change});
    ServerDataChanged = true;
    CloseEdits();
    list_->SaveProperties();
    // Reloads from the file, so the rows include what other programs stored.
    ReadList();
    // The entry just stored stays selected.
    for (size_t i = lbPlugins.size(); list_ && i-- > 0;)
        if (TPlugins::BuildLine(list_->GetItem(lbPlugins[i].index)) == *change.after) {
            lbPluginsIndex = static_cast<int>(i);
            break;
        }
    lbPluginsClick();
}

void TfrmPlugins::Commit(const std::vector<TListChange>& changes)
{
    if (!list_ || !list_->Loaded())
        throw std::runtime_error("The plug-in list could not be read, so it is not written over.");
    TListFormat format;
    // Lines from the file are compared in the form BuildLine gives after a parse. A line that
    // can't be parsed normalizes to nullopt.
    format.normalize = [](const std::string& line) -> std::optional<std::string> {
        try {
            TPluginItem item;
            TPlugins::ParseLine(line, item);
            return TPlugins::BuildLine(item);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    try {
        ApplyListChanges(list_->ListFileName(), changes, format);
    } catch (const EListConflict& e) {
        // The conflict's own text fills the middle of this sentence.
        throw std::runtime_error(std::string("The plug-in entry was ") + e.what() +
                                 " since the list was read here. Nothing was stored: press Cancel to see the list "
                                 "as it is now.");
    }
}

void TfrmPlugins::btnCancelClick()
{
    CloseEdits();
    // What other programs stored meanwhile shows now.
    ReadList();
}

void TfrmPlugins::btnRemoveClick()
{
    if (!list_ || lbPluginsIndex < 0 || lbPluginsIndex >= static_cast<int>(lbPlugins.size()))
        return;
    ServerDataChanged = true;
    // Copied, because the ReadList calls below clear lbPlugins.
    const Row row = lbPlugins[static_cast<size_t>(lbPluginsIndex)];
    if (!CurrentPrompter().AskYesNo("Are you sure you want to remove the Plugin \"" + row.name + "\" ?"))
        return;
    const int old = lbPluginsIndex;
    const std::string before = TPlugins::BuildLine(list_->GetItem(row.index));
    try {
        Commit({{before, std::nullopt}});
    } catch (...) {
        // After a failure, the reload shows the file as it is now before the error goes on to the
        // caller.
        ReadList();
        throw;
    }
    list_->SaveProperties();
    ReadList();
    if (!lbPlugins.empty())
        lbPluginsIndex = old < static_cast<int>(lbPlugins.size()) ? old : static_cast<int>(lbPlugins.size()) - 1;
    lbPluginsClick();
}

void TfrmPlugins::Swap(int a, int b)
{
    const std::string la = TPlugins::BuildLine(list_->GetItem(lbPlugins[static_cast<size_t>(a)].index));
    const std::string lb = TPlugins::BuildLine(list_->GetItem(lbPlugins[static_cast<size_t>(b)].index));
    try {
        // Both lines are exchanged in one Commit, so either both move or neither does.
        Commit({{la, lb}, {lb, la}});
    } catch (...) {
        ReadList();
        throw;
    }
    ReadList();
    if (b < static_cast<int>(lbPlugins.size()))
        lbPluginsIndex = b;
    lbPluginsClick();
}

void TfrmPlugins::SpeedButton1Click()
{
    // Moves the selected entry up. The first row can't move.
    if (list_ && lbPluginsEnabled && lbPluginsIndex > 0 && lbPluginsIndex < static_cast<int>(lbPlugins.size()))
        Swap(lbPluginsIndex, lbPluginsIndex - 1);
}

void TfrmPlugins::SpeedButton2Click()
{
    // Moves the selected entry down. The last row can't move.
    if (list_ && lbPluginsEnabled && lbPluginsIndex >= 0 && lbPluginsIndex + 1 < static_cast<int>(lbPlugins.size()))
        Swap(lbPluginsIndex, lbPluginsIndex + 1);
}

void TfrmPlugins::edDLLFileBrowse()
{
    // A cancelled dialog leaves the field as it was.
    if (auto f = CurrentPrompter().BrowseForFile("Plugin library", DllFilter, edDLLFileStart))
        edDLLFile = *f;
}

} // namespace pellom

// The per-profile plug-in list "Data/Plugins_lst_<n>.dat" of the server
// folder and the "Plug-in" page that edits it. Each entry binds a procedure
// of a shared library to a point of the FTP command handling; nothing in the
// suite loads these libraries, the list is only kept.
#pragma once
#include "common/profile_options.h"

#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace pellom {

struct TListChange;

constexpr int kPluginHookCount = 17;
extern const std::array<const char*, kPluginHookCount> PluginHookNames;

class TPluginItem {
public:
    bool Inactive = false;
    int Number = 0; // carried from the file; 0 for an entry made here
    std::string Name;
    int HookType = 0; // 0-16
    std::string DllFile;
    std::string ProcName;

    void Assign(const TPluginItem& source) { *this = source; }
};

// A list line that can't be read (a non-numeric number or type).
class EPluginListError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

class TPlugins {
public:
    // The list of profile N below ServerPath, or below a given server folder
    // (ending with '/'). Reads the list; throws EPluginListError for a bad
    // line (the object then refuses to save, so the file is kept).
    explicit TPlugins(int N);
    TPlugins(int N, const std::string& serverPath);

    int ProfileNumber() const { return profile_; }
    const std::string& PropertiesFileName() const { return propsFile_; }
    const std::string& ListFileName() const { return listFile_; }

    void LoadProperties() { }
    void SaveProperties() { }
    void LoadList();
    // Rewrites the list file whole. Throws std::runtime_error when the list
    // was not read completely or the file can't be written.
    void SaveList();

    static void ParseLine(const std::string& line, TPluginItem& item);
    // Throws std::invalid_argument for a field holding '|' or a line break.
    static std::string BuildLine(const TPluginItem& item);

    int Count() const { return static_cast<int>(items_.size()); }
    TPluginItem& GetItem(int index) { return *items_.at(static_cast<size_t>(index)); }
    TPluginItem& Add();
    void Delete(int index);
    void Clear() { items_.clear(); }

    bool Loaded() const { return loaded_; }

private:
    int profile_ = 0;
    std::string propsFile_;
    std::string listFile_;
    std::vector<std::unique_ptr<TPluginItem>> items_;
    bool loaded_ = false;
};

// The plug-in folder, "Plugin" beside the configuration program; created
// when missing.
std::string PluginFolder();

// Behaviour of the "Plug-in" page.
class TfrmPlugins {
public:
    // ---- Controls ----
    struct Row {
        std::string name;
        int index = 0; // the item's place in the list
    };
    std::vector<Row> lbPlugins;
    int lbPluginsIndex = -1;
    bool lbPluginsEnabled = true;
    bool btnNewEnabled = true, btnEditEnabled = false, btnRemoveEnabled = false;
    bool btnOkEnabled = false, btnCancelEnabled = false;
    bool pnlEditsVisible = false;
    std::string pnlActivity; // header
    bool cbxInactive = false;
    std::string edName;
    int cbxPluginType = -1; // -1 unselected
    std::string edDLLFile;
    std::string edDLLFileStart; // the file dialog's start folder
    std::string edProcName;
    // The list could not be read: the page shows the error and never
    // writes the file.
    std::string LoadError;

    static constexpr const char* DllFilter = "Shared libraries (*.so)|*.so|All files (*)|*";

    // ---- Page ----
    // serverPath: empty for ServerPath.
    void InitPage(int profile, const std::string& serverPath = {});
    // Saves the list (unless it failed to load) and frees it.
    void SavePluginPage();
    void LoadPluginList();

    // ---- Handlers ----
    void btnNewClick();
    void btnEditClick();
    // Throws std::runtime_error with the text to show; the edit stays open.
    void btnOkClick();
    void btnCancelClick();
    void btnRemoveClick();
    void SpeedButton1Click(); // up
    void SpeedButton2Click(); // down
    void lbPluginsClick();
    void edDLLFileBrowse();

    TPlugins* List() { return list_.get(); }
    const TFtpOptionsObject& Options() const { return options_; }

private:
    // Writes changes against the list file as it is now; throws
    // std::runtime_error, writing nothing, when an entry was changed or
    // removed by another program meanwhile.
    void Commit(const std::vector<TListChange>& changes);
    void LockList();
    void UnlockList();
    void CloseEdits();
    void ReadList();
    void Swap(int a, int b);

    int profile_ = 1;
    std::string serverPath_;
    std::unique_ptr<TPlugins> list_;
    TPluginItem* edited_ = nullptr;
    TFtpOptionsObject options_;
};

} // namespace pellom

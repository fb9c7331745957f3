// Behaviour of the options form: the options of one server profile
// ([FTP_<n>] of PellomProfiles.dat) held as the texts and states of the
// form's controls, the change flags the configuration program acts on, the
// save with its wizard-mode port probe, and the start-up entry of the
// server program.
#pragma once
#include "common/groups.h"
#include "common/profile_options.h"
#include "lvftpcfg/shelllnk.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace pellom {

enum class OptionControlKind {
    Edit,        // single-line text
    NumberEdit,  // right-aligned number text (any typing)
    ReadOnly,    // read-only number text
    Password,    // shown as '*'
    AddressEdit, // drop-down edit of addresses
    GroupEdit,   // drop-down edit of group names
    FolderEdit,  // text with a folder browser
    Check,
    Memo,
    Slider, // a number in its option's range, with a slider
    UpDown, // a number in its option's range
};
enum class ChangeFlag { None, Restart, StopStart, Reinit };

struct OptionControl {
    const char* name;
    int page; // index of the tree node
    const char* caption;
    OptionControlKind kind;
    ChangeFlag flag;
    bool visible = true;
    // The number option it edits (its key): the option table holds its
    // range and its default.
    const char* option = nullptr;
};

// Every control of the form in page order.
const std::vector<OptionControl>& OptionControls();
const OptionControl* FindOptionControl(const std::string& name);

// The tree nodes: text and parent index (-1 for a top node).
struct OptionPage {
    const char* text;
    int parent;
};
const std::vector<OptionPage>& OptionPages();

extern const char* const kSelectSubcategory; // page text of a node with children
extern const char* const kMakerWebAddress;
extern const char* const kStartupLinkName; // "Pellom FTP Server v.5.lnk"

// The suite's help document, Help/index.html beside the programs. Every help
// command (F1, the forms' help buttons) opens it through ShowHelpDocument;
// when it is missing, the prompter's ShowMissingHelp runs.
std::string HelpDocumentPath();
void ShowHelpDocument();

// The warning of an occupied port.
class TfrmPortOccupied {
public:
    std::string Caption = "WARNING";
    std::string Header = "PLEASE NOTE:";
    std::string lblMessage;
    bool rbFixNow = true; // "Ok - it should be fixed now.."
    bool rbLater = false; // "I will fix this later..."
};

// Connects to every address at once (time-out each), then reports which
// answered, in list order. An empty or unusable address counts as free.
class PortProbe : public QObject {
    Q_OBJECT
public:
    explicit PortProbe(QObject* parent = nullptr);
    void Start(const std::vector<std::string>& addresses, long long port, int timeoutMs);
    bool Running() const { return pending_ > 0; }
signals:
    void Finished(std::vector<bool> occupied);

private:
    void Done(size_t index, bool occupied);
    std::vector<bool> occupied_;
    int pending_ = 0;
    unsigned generation_ = 0;
};

class TfrmOptions : public QObject {
    Q_OBJECT
public:
    explicit TfrmOptions(QObject* parent = nullptr); // FormCreate
    ~TfrmOptions() override;                         // FormDestroy

    bool WizardMode = false;
    // In wizard mode: why the last save failed (empty when none did); the
    // window shows it with a Cancel button.
    std::string WizardFailure;
    bool RestartNeeded = false;
    bool StopStartNeeded = false;
    bool ReinitNeeded = false;
    // The last save stored the options (a later step may still have failed).
    bool Saved = false;

    // Seams: the machine's local addresses, the group file (empty: the
    // server folder's), and the port probe's time-out.
    std::function<std::vector<std::string>()> LocalAddresses;
    std::string GroupFileName;
    int ProbeTimeoutMs = 10000;

    // ---- Control state ----
    std::string Text(const std::string& control) const;
    bool Checked(const std::string& control) const;
    int Position(const std::string& control) const;
    bool Visible(const std::string& control) const;
    bool Enabled(const std::string& control) const;
    // Set by the user: the text changes and the control's flag is set.
    void Edit(const std::string& control, const std::string& text);
    void Click(const std::string& control);              // a check box
    void SetPosition(const std::string& control, int v); // slider or up-down by the user
    // Items of the drop-down edits.
    std::vector<std::string> AddressItems;
    std::vector<std::string> GroupItems;
    int SelectedNode = 0;
    bool VariablesShown = false;     // pnlVariables
    bool OptionsPanelVisible = true; // pnlOptions (NT rights and quota)
    std::string lblNTNote;

    int ProfileNumber() const { return profile_; }
    const TFtpOptionsObject& Options() const { return options_; }

    // ---- Operations ----
    void LoadOptionsForm(int n);
    // Saves at once (no probe). Throws std::runtime_error; a failed
    // start-up entry is reported after the options are stored. A number
    // field that can't be stored throws EInvalidInput before anything is.
    void SaveOptionsForm();
    // Why the save would refuse the form's input (a number field edited
    // here outside its option's range, or no number); empty when it would
    // take it.
    std::string InputRefusal() const;
    // The save as the wizard needs it: in wizard mode the port probe runs
    // first (in parallel, without blocking) and an occupied port the user
    // wants to fix ends it with "ERR". done gets the error text, empty on
    // success. Outside wizard mode it saves at once.
    void SaveOptionsFormAsync(std::function<void(const std::string& error)> done);
    void UpdateStartupShortcut(bool startOnBoot);
    void UpdateNTLogonControls();
    // The start-up entry written for the server program.
    std::string StartupEntryPath() const;

    // ---- Handlers ----
    void tvCategoriesChange(int node);
    void edtFTPIPEnter();
    void edtFTPIPExit();
    void btnGroupsClick();
    void cbxGroupsChange();
    void btnVariablesClick();
    void SpeedButton2Click(); // "Default directory..."
    void SpeedButton1Click(); // help
    void Label30Click();
    void LMDLabelFill1Click();

    TPBShellLink slStartup;

private:
    void Put(const std::string& control, const std::string& text) { texts_[control] = text; }
    void PutChecked(const std::string& control, bool v) { checks_[control] = v; }
    // A slider's or up-down's value, kept within its option's range.
    void PutPosition(const std::string& control, int64_t v);
    void SetFlag(ChangeFlag f);
    void LoadGroups();
    void SaveSteps();
    // The options as the controls would store them.
    TFtpOptionsObject FormOptions() const;
    std::vector<std::string> ProbeAddresses() const;

    TFtpOptionsObject options_;
    TFtpOptionsObject shown_; // FormOptions() right after the load
    TUserGroups groups_;
    int profile_ = 0;
    std::map<std::string, std::string> texts_;
    std::map<std::string, bool> checks_;
    std::map<std::string, int> positions_;
    std::map<std::string, bool> hidden_;
    std::map<std::string, bool> disabled_;
    std::map<std::string, std::string> loadedTexts_; // texts_ right after the load
    std::string ftpIPAtEntry_;
    bool saving_ = false;
    QPointer<PortProbe> probe_;
};

// The machine's IPv4 addresses: those of the interfaces that are up, the
// loopback ones last.
std::vector<std::string> MachineLocalAddresses();

} // namespace pellom

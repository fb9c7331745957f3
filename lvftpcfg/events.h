// Behaviour of the "Events" page: the event rules of a profile, an editor
// with its action wizard, and the writing of both event files through the
// server's own rule class, so what is written is what the server reads.
#pragma once
#include "common/profile_options.h"
#include "common/eventrules.h"

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace pellom {

struct TListChange;

extern const std::array<const char*, 17> EventVariableNames;

class TfrmEvents {
public:
    enum Page { pgBasic, pgMail, pgTransfer, pgCopy, pgExecute, pgSound, pgCount };
    static const std::array<const char*, pgCount> PageHeaders;
    // The page "Next >>" opens for each action; -1 for none.
    static const std::array<int, kEventActionCount> ActionPages;

    static constexpr const char* ExecFilter = "Programs (*.sh;*.desktop)|*.sh;*.desktop|All files (*)|*";
    static constexpr const char* SoundFilter = "Sound files (*.wav)|*.wav|All files (*)|*";

    // ---- Controls ----
    struct Row {
        std::string name;
        int index = 0; // the rule's place in the list
    };
    std::vector<Row> lbEvents;
    int lbEventsIndex = -1;
    bool lbEventsEnabled = true;
    bool btnNewEnabled = true, btnEditEnabled = false, btnRemoveEnabled = false;
    bool btnOkEnabled = false, btnCancelEnabled = false;
    bool pnlEditsVisible = false;
    bool btnNextVisible = false;
    bool pnlVariablesVisible = false;
    int pageIndex = pgBasic;
    std::string pnlActivity;

    bool cbxInactive = false;
    std::string edtName;
    int cbxEventType = -1;
    std::string lblItem;
    bool edtFilenameVisible = false, edtLocationVisible = false, edtUserVisible = false;
    std::string edtFilename, edtLocation, edtUser;
    int cbxAction = -1;
    std::string memRecipients, memCCRecipient, memMessage; // '\n' between lines
    std::string edtSubject;
    bool cbxDelete = false;
    std::string edtHost, edtPort, edtUsername, edtPassword;
    bool cbxPassive = false;
    std::string edtProxy, edtProxyPort;
    int cbxProxyType = -1; // 0 "Proxy Open", 1 "User no logon"
    std::string edtDestDir, edtExecFile, edtSoundFile;

    // Rule lines that could not be read: shown, and the rule file is then
    // never written over (it would lose them).
    std::vector<std::string> LoadProblems;

    // ---- Page ----
    // serverPath: empty for ServerPath.
    void InitPage(int profile, const std::string& serverPath = {});
    // Writes both files (the rule file only when it was read whole) and
    // frees the list.
    void SaveEventPage();
    void LoadRuleList();

    // ---- Handlers ----
    void cbxEventTypeChange();
    void cbxActionChange();
    // Throws std::runtime_error without an action.
    void btnNextClick();
    void Button1Click() { pageIndex = pgBasic; } // every "<< Back"
    void Button5Click() { pnlVariablesVisible = !pnlVariablesVisible; }
    void btnNewClick();
    void btnEditClick();
    // Throws std::runtime_error with the text to show for a field the rule
    // line can't hold; nothing is stored and the editor stays open.
    void btnOkClick();
    void btnCancelClick();
    void btnRemoveClick();
    void SpeedButton1Click(); // up
    void SpeedButton2Click(); // down
    void lbEventsClick();

    TEvents* Rules() { return events_.get(); }
    bool ReadOnly() const { return !LoadProblems.empty(); }

private:
    // Writes rule changes against the rule file as it is now; throws
    // std::runtime_error, writing nothing, when a rule was changed or
    // removed by another program meanwhile.
    void Commit(const std::vector<TListChange>& changes);
    void LockList();
    void UnlockList();
    void CloseEdits();
    void ReadRules();
    void TakeInto(TEventItem& item) const;
    void Swap(int a, int b);

    int profile_ = 1;
    std::string serverPath_;
    std::unique_ptr<TEvents> events_;
    TEventItem* edited_ = nullptr;
    TFtpOptionsObject options_;
};

} // namespace pellom

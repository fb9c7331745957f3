// LvInit's behaviour: records where the server and the configuration
// program lie, says where the server's events go, runs the options form of
// profile 1 in wizard mode until a save succeeds, and ends with the note a
// Linux administrator needs and the offer to start the server. Every window
// is a seam, so the whole run works without a screen.
#pragma once
#include "lvftpcfg/options.h"

#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellom {

// The closing note: what to know before the server runs.
class TfrmNetShareNote {
public:
    std::string Caption = "Server Note";
    std::string Title = "Port and Service User Note";
    std::vector<std::string> Lines; // the first is the heading
};

class TfrmInitialize : public QObject {
    Q_OBJECT
public:
    static constexpr const char* ApplicationTitle = "FTP Server Initialization Procedure";
    static constexpr const char* Caption = "Server Initialization Procedure";
    static constexpr const char* IntroText =
        "This procedure Initializes the server parameters. Please click [Next] and fill in all appropriate "
        "parameters to execute your FTP Server properly.";
    static constexpr const char* BlockedIntroText =
        "This procedure Initializes the server parameters, but it can't go on from here:";
    static constexpr const char* StartQuestion = "Your server is now ready to go.\n\nDo you want to initiate the "
                                                 "server now ?";

    explicit TfrmInitialize(QObject* parent = nullptr);
    ~TfrmInitialize() override;

    // ---- Seams ----
    // The folder the wizard runs from: the server folder it records.
    std::string OwnFolder;
    // Shows the options form modally (the reason of a failed save in
    // form.WizardFailure, with Cancel); false when Cancel was chosen.
    std::function<bool(TfrmOptions& form)> RunOptionsForm;
    // Asks for a new administrator password (why says why); nullopt when
    // cancelled.
    std::function<std::optional<std::string>(const std::string& why)> AskNewPassword;
    // The closing note with the start question; true for Yes.
    std::function<bool(const TfrmNetShareNote& note, const std::string& question)> RunClosingStep;
    // Starts a program detached from an argument list; false on failure.
    std::function<bool(const std::string& program, const std::vector<std::string>& args, const std::string& dir)>
        StartProcess;
    std::function<void(const std::string& text)> ShowError;
    // Called on each new options form before it is loaded (tests: local
    // addresses, probe time-out).
    std::function<void(TfrmOptions& form)> PrepareOptions;

    // ---- State shown by the window ----
    std::string EventLogNote;  // the event-log step
    std::string FolderProblem; // set when the server program is not beside the wizard
    bool CanGoOn() const { return FolderProblem.empty(); }
    // The intro only asks for [Next] when Next can be used.
    const char* Intro() const { return CanGoOn() ? IntroText : BlockedIntroText; }
    // Whether the server was started by the closing step.
    bool ServerStarted = false;

    // Creation: the program locations, the data root, the event-log step.
    // Throws when the settings file can't be written.
    void FormCreate();
    // "Next >>": the options loop, then the closing step. Finished(true)
    // when the wizard went through, Finished(false) after Cancel.
    void btnNextClick();
    bool Running() const { return form_ != nullptr; }

    // True for a password the wizard won't leave in place.
    static bool IsUnsafeAdminPassword(const std::string& password);
    // The closing note for the saved options of profile 1.
    static TfrmNetShareNote ClosingNote(const TFtpOptionsObject& options);

signals:
    void Finished(bool completed);

private:
    void ShowForm();
    void Finish(bool completed);
    void ClosingStep();

    std::unique_ptr<TfrmOptions> form_;
};

} // namespace pellom

/*
 * Drives the set-up wizard's logic without any window of its own. FormCreate records the server
 * and configuration program paths in the profiles file and prepares the data folder. btnNextClick
 * opens the options form for profile 1. ShowForm repeats that form until the options are saved
 * with an administrator password other than the shipped one. ClosingStep shows the closing note
 * and may start the server. Each dialog goes through a std::function member that the view fills
 * in. form_ is non-null only while the options step is in progress, and a run ends in Finish,
 * which emits Finished.
 */
#include "tools/setup/initialize.h"
#include "platform/atomicfile.h"

#include "common/builtin.h"
#include "common/profile_options.h"
#include "common/serverutils.h"
#include "common/settingsguard.h"
#include "common/users.h"
#include "platform/ini.h"
#include "platform/paths.h"
#include "common/eventlog.h"

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <filesystem>

namespace pellom {

TfrmInitialize::TfrmInitialize(QObject* parent) : QObject(parent), OwnFolder(ProgramFolder())
{
    // The default launcher starts the program detached, so the server outlives the wizard, and
    // runs it in the given folder.
    StartProcess = [](const std::string& program, const std::vector<std::string>& args, const std::string& dir) {
        QStringList list;
        for (const std::string& a : args)
            list << QString::fromStdString(a);
        return QProcess::startDetached(QString::fromStdString(program), list, QString::fromStdString(dir));
    };
}

TfrmInitialize::~TfrmInitialize() = default;

void TfrmInitialize::FormCreate()
{
    // Settings another user could change are neither read nor written.
    RefuseUntrustedProfileSettings();
    // The server is expected beside the wizard, in OwnFolder.
    const std::string server = OwnFolder + "/" + kServerProgramName;
    IniFile ini(ProfilesFileName(), 0600); // it holds the administrator passwords
    EventLogNote =
        ini.ReadString("GeneralRegistry", "EventToFile") == "1"
            ? "Event log: the server writes its events to EventLog.log in the server folder (EventToFile=1). "
              "Nothing needs to be registered."
            : std::string("Event log: the server writes its events to syslog under the name \"") +
                  TServerEventLog::SourceName +
                  "\" (to EventLog.log in the server folder where no syslog daemon listens). Syslog needs no "
                  "event source to be registered.";

    // The wizard records its own folder as the server folder; from anywhere
    // else it would point every program at a folder without the server.
    std::error_code ec;
    // The test uses an error_code, so an unreadable folder counts as missing instead of throwing.
    // The return comes before any write, and FolderProblem then blocks Next.
    if (!std::filesystem::is_regular_file(server, ec)) {
        FolderProblem = std::string(kServerProgramName) + " can't be found in " + OwnFolder +
                        ". Run LvInit from the server folder, where " + kServerProgramName +
                        " lies. The settings were not changed.";
        return;
    }
    // The folder about to be recorded is judged before anything is written.
    SetServerFolders(server, ini.ReadString("GeneralRegistry", "LogFolder"));
    RefuseUntrustedServerSettings();
    // The paths are written only after the folder and settings checks above, so a refusal there
    // leaves the file unchanged.
    ini.WriteStrings({{"GeneralRegistry", "ServerLocation", server},
                      {"GeneralRegistry", "ConfigLocation", OwnFolder + "/" + kConfigProgramName}});
    // The data root is the server folder just recorded: Data/Users.dat is
    // created there and converted once, as its flag says.
    FolderProblem = LocateServerFolder();
    // LocateServerFolder returns an error text, which is empty on success.
    if (!FolderProblem.empty())
        return;
    // Run by root: what it creates in the server folder goes to the folder's
    // owner (the service user, who must write there).
    SetNewFilesTakeFolderOwner(ServerPath);
    // Runs after SetNewFilesTakeFolderOwner, so the files it creates get the folder's owner.
    MigrateUsersFile();
}

bool TfrmInitialize::IsUnsafeAdminPassword(const std::string& password)
{
    // An empty password is refused without reading the defaults.
    if (password.empty())
        return true;
    try {
        // If BuiltIns throws, only the empty password counts as unsafe.
        return password == BuiltIns().DefaultAdminPassword;
    } catch (const std::exception&) {
        return false; // no defaults file: nothing shipped to compare with
    }
}

TfrmNetShareNote TfrmInitialize::ClosingNote(const TFtpOptionsObject& o)
{
    TfrmNetShareNote note;
    note.Lines.push_back("Please note:");
    const std::string where = o.Addr == "0.0.0.0" || o.Addr.empty() ? "every address of this machine" : o.Addr;
    note.Lines.push_back("The server answers FTP on " + where + ", port " + std::to_string(o.Port) + ".");
    // Port 21 adds the line about privileged ports; port 2121 does not.
    if (o.Port < 1024)
        note.Lines.push_back("Ports below 1024 need root rights or the capability CAP_NET_BIND_SERVICE. The service "
                             "set-up (share/pellom/install-service.sh) gives the server just that capability; "
                             "otherwise choose a port above 1023.");
    note.Lines.push_back("Run as a service, the server works as the system user \"pellom\" (install-service.sh "
                         "--user chooses another). That user must be able to read, and for uploads write, every "
                         "folder your users reach, folders on network mounts too; uploaded files belong to it.");
    note.Lines.push_back("A server that is already running reads these options only when it gets SIGHUP (kill -HUP "
                         "<pid of LvFTPSrv>); a new FTP address, port or banner takes effect when the profile is "
                         "stopped and started, a new administration address or port only after a restart of the "
                         "server.");
    if (o.RemoteAdmin) {
        const std::string admin = o.AdminAddr == "0.0.0.0" || o.AdminAddr.empty() ? DefaultLocalIP : o.AdminAddr;
        note.Lines.push_back("Web administration: http://" + admin + ":" + std::to_string(o.AdminPort) + "/ (login " +
                             o.AdminLogin + ").");
    }
    return note;
}

void TfrmInitialize::btnNextClick()
{
    // Ignored while a form is already open or while the folder check has failed, so a second click
    // cannot create a second form.
    if (form_ || !CanGoOn())
        return;
    form_ = std::make_unique<TfrmOptions>();
    // PrepareOptions runs before loading, so a caller can adjust the form first.
    if (PrepareOptions)
        PrepareOptions(*form_);
    form_->WizardMode = true;
    try {
        // A load failure ends the wizard with Finished(false). The text goes to ShowError, or to
        // ReportError when no window is attached.
        form_->LoadOptionsForm(1);
    } catch (const std::exception& e) {
        if (ShowError)
            ShowError(e.what());
        else
            ReportError(e.what());
        Finish(false);
        return;
    }
    ShowForm();
}

void TfrmInitialize::ShowForm()
{
    // ShowForm runs again after each failed save, with WizardFailure set. If RunOptionsForm is
    // unset, the form is not shown and the loop goes straight to the password check.
    for (;;) {
        if (RunOptionsForm && !RunOptionsForm(*form_)) {
            Finish(false);
            return;
        }
        // The shipped password (or none) would let anyone administer the
        // server: the wizard doesn't end with it.
        bool safe = true;
        // The prompt repeats until a safe password is entered. A missing AskNewPassword counts as
        // a cancel, which shows the form again with the failure text.
        while (IsUnsafeAdminPassword(form_->Text("edtAdminPassword"))) {
            const std::optional<std::string> chosen =
                AskNewPassword ? AskNewPassword("The administrator password is still the shipped one (or empty). "
                                                "Choose a password of your own for the web administration.")
                               : std::nullopt;
            if (!chosen) {
                safe = false;
                break;
            }
            form_->Edit("edtAdminPassword", *chosen);
        }
        if (safe)
            break;
        form_->WizardFailure = "Not saved: choose an administrator password other than the shipped one.";
    }
    // The save finishes through this callback; an empty error means the options were saved.
    form_->SaveOptionsFormAsync([this](const std::string& error) {
        // Carried on from the event loop: the form sends this from inside
        // its own probe, and the next step may destroy it.
        QTimer::singleShot(0, this, [this, error] {
            if (!form_)
                return;
            if (error.empty()) {
                ClosingStep();
                return;
            }
            // "ERR" marks an address and port on which an FTP service already answers; any other
            // text is shown as it is.
            form_->WizardFailure = error == "ERR"
                                       ? "Not saved: an FTP service already answers on that address and port. Choose "
                                         "another address or port, or \"I will fix this later...\" when asked."
                                       : "Not saved: " + error;
            ShowForm();
        });
    });
}

void TfrmInitialize::ClosingStep()
{
    // The options are copied before form_ is destroyed, because the note is built afterwards.
    const TFtpOptionsObject saved = form_->Options();
    form_->WizardMode = false;
    form_.reset();
    // Without RunClosingStep the server is never started, and ServerStarted stays false.
    if (RunClosingStep && RunClosingStep(ClosingNote(saved), StartQuestion)) {
        const std::string program = OwnFolder + "/" + kServerProgramName;
        ServerStarted = StartProcess && StartProcess(program, {}, OwnFolder);
        if (!ServerStarted) {
            const std::string text = "Unable to start " + program + ".";
            if (ShowError)
                ShowError(text);
            else
                ReportError(text);
        }
    }
    Finish(true);
}

void TfrmInitialize::Finish(bool completed)
{
    // Finish also works when form_ is already gone, as it is after ClosingStep.
    if (form_) {
        form_->WizardMode = false;
        form_.reset();
    }
    emit Finished(completed);
}

} // namespace pellom

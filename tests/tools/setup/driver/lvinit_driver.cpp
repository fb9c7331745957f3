// Plays the administrator's part in LvInit without windows, for the test of
// a fresh machine: profile 1 on the given ports of 127.0.0.1 with anonymous
// logins, the shipped administrator password replaced by the given one, and
// Yes to the start offer. Prints the started server's process id.
//   pellom_lvinit_driver <server folder> <ftp port> <admin port> <password>
#include "tools/setup/initialize.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTimer>

#include <iostream>

using namespace pellom;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // A wrong argument count exits with 2, which keeps it apart from the wizard's failures, which
    // exit with 1.
    if (argc != 5) {
        std::cerr << "usage: pellom_lvinit_driver <server folder> <ftp port> <admin port> <password>\n";
        return 2;
    }
    const std::string folder = argv[1], ftpPort = argv[2], adminPort = argv[3], password = argv[4];
    TfrmInitialize wizard;
    wizard.OwnFolder = folder;
    try {
        // FormCreate may throw; its message goes to stdout like every other error, where the test
        // reads it.
        wizard.FormCreate();
    } catch (const std::exception& e) {
        std::cout << "error: " << e.what() << std::endl;
        return 1;
    }
    std::cout << wizard.EventLogNote << std::endl;
    // When the wizard can't go on, FolderProblem says why.
    if (!wizard.CanGoOn()) {
        std::cout << "error: " << wizard.FolderProblem << std::endl;
        return 1;
    }
    // Receives the options form. If a WizardFailure is already set, returning false cancels.
    // Otherwise the addresses and ports are filled in, and each checkbox is clicked only if it is
    // not already checked.
    wizard.RunOptionsForm = [&](TfrmOptions& form) {
        if (!form.WizardFailure.empty()) {
            std::cout << "error: " << form.WizardFailure << std::endl;
            return false; // Cancel
        }
        form.Edit("edtFTPIP", "127.0.0.1");
        form.Edit("edtFTPPort", ftpPort);
        form.Edit("edtAdminIP", "127.0.0.1");
        form.Edit("edtAdminPort", adminPort);
        if (!form.Checked("cbxAllowAnonymous"))
            form.Click("cbxAllowAnonymous");
        if (!form.Checked("cbxRemoteAdmin"))
            form.Click("cbxRemoteAdmin");
        form.Edit("edtAnonymDir", folder + "/ftproot/anonymous");
        return true;
    };
    // Answers every password question with the command-line password, after printing the reason.
    wizard.AskNewPassword = [&](const std::string& why) -> std::optional<std::string> {
        std::cout << "asked: " << why << std::endl;
        return password;
    };
    // Prints the closing note and the question, then answers yes.
    wizard.RunClosingStep = [](const TfrmNetShareNote& note, const std::string& question) {
        for (const std::string& line : note.Lines)
            std::cout << "note: " << line << std::endl;
        std::cout << "question: " << question << std::endl;
        return true;
    };
    // Starts the server detached so it keeps running after this program exits, and prints its pid
    // so the test can stop it.
    wizard.StartProcess = [](const std::string& program, const std::vector<std::string>& args, const std::string& dir) {
        QStringList list;
        for (const std::string& a : args)
            list << QString::fromStdString(a);
        qint64 pid = 0;
        const bool ok =
            QProcess::startDetached(QString::fromStdString(program), list, QString::fromStdString(dir), &pid);
        if (ok)
            std::cout << "pid=" << pid << std::endl;
        return ok;
    };
    wizard.ShowError = [](const std::string& text) { std::cout << "error: " << text << std::endl; };
    // Exits with 0 only when the wizard finished and also started the server. A cancel, or a
    // finished run without a start, gives 1.
    QObject::connect(&wizard, &TfrmInitialize::Finished, &app, [&](bool completed) {
        std::cout << (completed ? "finished" : "cancelled") << std::endl;
        app.exit(completed && wizard.ServerStarted ? 0 : 1);
    });
    // The first Next click is queued, so it runs only once app.exec() has started the event loop.
    QTimer::singleShot(0, &wizard, &TfrmInitialize::btnNextClick);
    return app.exec();
}

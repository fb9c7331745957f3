// LvInit: the first-run wizard. Run it from the server folder after
// installing: it records the program locations, sets up profile 1 and
// offers to start the server.
#include "common/builtin.h"
#include "common/serverutils.h"
#include "lvftpcfg/widgets/widgetprompter.h"
#include "tools/setup/initializeview.h"

#include <QApplication>
#include <QMessageBox>

#include <iostream>

using namespace pellom;

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(TfrmInitialize::ApplicationTitle);
    auto fail = [](const std::string& text) {
        QMessageBox::critical(nullptr, TfrmInitialize::ApplicationTitle, QString::fromStdString(text));
        return 1;
    };
    WidgetPrompter prompter;
    SetPrompter(&prompter);
    SetErrorSink([](const std::string& text) {
        QMessageBox::warning(nullptr, TfrmInitialize::ApplicationTitle, QString::fromStdString(text));
    });
    TfrmInitialize form;
    try {
        BuiltIns(); // the keys that scramble the passwords it writes
        form.FormCreate();
    } catch (const std::exception& e) {
        std::cerr << "LvInit: " << e.what() << std::endl;
        return fail(e.what());
    }
    TfrmInitializeView view(form);
    prompter.SetParent(&view);
    view.show();
    view.exec();
    SetPrompter(nullptr);
    return 0;
}

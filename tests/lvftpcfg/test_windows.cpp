// The windows over the forms' behaviour, on the offscreen platform. With
// PELLOM_SHOTS set to a folder, every window is also saved there as a PNG.
#include "config_env.h"
#include "tests/support/widget_shot.h"

#include "lvftpcfg/groupeditor.h"
#include "lvftpcfg/options.h"
#include "lvftpcfg/widgets/dxfcheckbox.h"
#include "lvftpcfg/widgets/groupsview.h"
#include "lvftpcfg/widgets/optionsview.h"
#include "lvftpcfg/widgets/widgetprompter.h"

#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QSpinBox>
#include <QTest>
#include <QTreeWidget>

#include <QMouseEvent>

#include <gtest/gtest.h>

#include <tuple>

#include <filesystem>
#include <memory>

using namespace pellom;

namespace {

// Shows the widget, then hands it to the shared shot helper under `name`. A null image from the
// helper counts as a failure, and the message carries the shot's name.
void Shot(QWidget* w, const std::string& name)
{
    w->show();
    EXPECT_FALSE(pellom::testsupport::Shot(*w, QString::fromStdString(name)).isNull()) << name;
}

// Looks up a descendant by type and object name. A miss records a non-fatal failure naming the
// object but still returns null, so each caller decides whether to stop.
template <typename T>
T* Find(QWidget* w, const char* name)
{
    T* found = w->findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
}

// Each test gets its own data-model environment, a prompter whose answers it sets, and a temporary
// XDG config home. Members are built in declaration order, so `xdg` must stay above `config`,
// which reads `xdg.path` in its initialiser.
struct WindowsTest : ::testing::Test {
    DataModelEnv env;
    // Before an action, tests set its `yesNo` answers. Afterwards they read back the texts of the
    // questions it was given from `asked`.
    FakePrompter prompter;
    TempDir xdg;
    // Points XDG_CONFIG_HOME at a folder inside the temporary directory for as long as the fixture
    // lives.
    ScopedEnv config{"XDG_CONFIG_HOME", xdg.path + "/config"};
    WindowsTest()
    {
        // Runs before any widget is created. The groups file is then written with CRLF line
        // endings and three groups, `_Anonymous` first, which the group window test relies on when
        // it edits the first entry.
        TestApp();
        pellom::WriteFileAtomic(env.groupsFile,
                                "_Anonymous|1|1|||0000010000|0|0|1|0|0||10\r\n"
                                "Staff|0|1|Hello|Bye|1111111111|500|0|1|0|0|/srv/pub*Public*0*r--|10\r\n"
                                "Guests|0|0|||0000011100|0|0|1|0|0||10\r\n");
    }
};

} // namespace

TEST_F(WindowsTest, CheckBoxesOfOneParentActAsRadioButtons)
{
    // The parent lives on the stack and owns the three boxes through Qt parenting, so they are
    // deleted with it at the end of the test.
    QWidget parent;
    auto* a = new TdxfCheckBox("First", &parent);
    auto* b = new TdxfCheckBox("Second", &parent);
    auto* other = new TdxfCheckBox("Alone", &parent);
    a->move(0, 0);
    b->move(0, 30);
    other->move(0, 60);
    // `a` and `b` share group index 1. `other` keeps its default and, as the checks below show,
    // toggles on its own.
    a->SetGroupIndex(1);
    b->SetGroupIndex(1);
    // With AllowAllUp off, clicking the checked box of a group leaves it checked instead of
    // leaving the whole group up.
    a->SetAllowAllUp(false);
    b->SetAllowAllUp(false);
    parent.resize(200, 90);
    parent.show();
    // Counts only `clicked` emissions on `a`, so the programmatic SetChecked below must leave the
    // count at zero.
    QSignalSpy clicksA(a, &TdxfCheckBox::clicked);

    a->SetChecked(true); // from code: no click
    EXPECT_EQ(clicksA.count(), 0);
    // A user click checks `b` and unchecks `a`, the other member of group 1.
    QTest::mouseClick(b, Qt::LeftButton);
    EXPECT_TRUE(b->Checked());
    EXPECT_FALSE(a->Checked());
    QTest::mouseClick(b, Qt::LeftButton); // stays down without AllowAllUp
    EXPECT_TRUE(b->Checked());
    // Clicking `a` swaps the group back, and this is the first `clicked` the spy on `a` records.
    QTest::mouseClick(a, Qt::LeftButton);
    EXPECT_EQ(clicksA.count(), 1);
    EXPECT_TRUE(a->Checked());
    EXPECT_FALSE(b->Checked());

    // The space bar clicks; a box without group toggles both ways.
    other->setFocus();
    // Space turns `other` on. The mouse click that follows turns it off again, which a grouped box
    // without AllowAllUp would not allow.
    QTest::keyClick(other, Qt::Key_Space);
    EXPECT_TRUE(other->Checked());
    QTest::mouseClick(other, Qt::LeftButton);
    EXPECT_FALSE(other->Checked());
    EXPECT_TRUE(a->Checked()); // other groups unaffected

    // A double click is two clicks: press, release, double click, release.
    QSignalSpy clicksOther(other, &TdxfCheckBox::clicked);
    // Every event of the sequence uses the centre, so each one lands inside the box.
    const QPoint at = other->rect().center();
    QTest::mousePress(other, Qt::LeftButton, {}, at);
    QTest::mouseRelease(other, Qt::LeftButton, {}, at);
    // The double-click event is built and sent by hand so the sequence is exactly press, release,
    // double click, release.
    QMouseEvent dbl(QEvent::MouseButtonDblClick, at, other->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, {});
    QApplication::sendEvent(other, &dbl);
    QTest::mouseRelease(other, Qt::LeftButton, {}, at);
    // `other` was unchecked, so the first click turns it on and the double click counts as a
    // second click that turns it off. That gives two signals and an unchecked box.
    EXPECT_EQ(clicksOther.count(), 2);
    EXPECT_FALSE(other->Checked());
    QTest::mouseClick(other, Qt::LeftButton); // the next single click counts again
    // A count of 3 shows that the double click left behind no state that swallows the next click.
    EXPECT_EQ(clicksOther.count(), 3);

    // AutoSize follows the caption.
    const int before = a->width();
    // With AutoSize the box widens to fit the longer caption, so its width must exceed the width
    // saved before.
    a->SetCaption("A much longer caption than before");
    EXPECT_GT(a->width(), before);
    b->setEnabled(false);
    // An out-of-range style does not stick: 99 is read back as 3.
    b->SetStyle(99);
    EXPECT_EQ(b->Style(), 3);
    Shot(&parent, "checkboxes");
}

TEST_F(WindowsTest, OptionsWindowFeedsTheForm)
{
    // The port is written to the ini before the view loads profile 1, so the field must show 2121
    // rather than a default.
    env.Ini().WriteString("FTP_1", "Port", "2121");
    TfrmOptions form;
    form.LocalAddresses = [] { return std::vector<std::string>{"192.168.1.5", "127.0.0.1"}; };
    TfrmOptionsView view(form);
    view.LoadOptionsForm(1);
    view.show();
    // Loading alone raises none of the restart, reinit or stop-start flags. Only the edit below
    // sets RestartNeeded.
    EXPECT_FALSE(form.RestartNeeded || form.ReinitNeeded || form.StopStartNeeded);
    auto* port = qobject_cast<QLineEdit*>(view.Control("edtFTPPort"));
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->text(), "2121");
    EXPECT_EQ(port->alignment() & Qt::AlignRight, Qt::AlignRight);
    // The typed "0" is appended to the loaded text, so the form sees "21210" at once, without any
    // change of focus.
    QTest::keyClicks(port, "0");
    EXPECT_EQ(form.Text("edtFTPPort"), "21210");
    EXPECT_TRUE(form.RestartNeeded);

    auto* ip = qobject_cast<QComboBox*>(view.Control("edtFTPIP"));
    ASSERT_NE(ip, nullptr);
    EXPECT_EQ(ip->count(), 3);
    EXPECT_EQ(ip->itemText(0), "0.0.0.0");

    // Page names are in tree order, so SelectNode(i) shows the page named pages[i]. The loop bound
    // of 13 equals the array's length.
    const char* pages[] = {
        "preferences", "security",      "allowed",        "disallowed",  "restrictions", "banning", "administration",
        "messages",    "msg-anonymous", "msg-authorized", "msg-goodbye", "nt",           "logs"};
    for (int i = 0; i < 13; ++i) {
        view.SelectNode(i);
        Shot(&view, std::string("options-") + std::to_string(i) + "-" + pages[i]);
    }
    // The spin boxes and sliders offer what the form keeps: their option's range.
    for (const char* name : {"edtBanRetries", "edtMaxConn", "edtKeepLogs"}) {
        SCOPED_TRACE(name);
        const TOptionRange range = *OptionRange(FindOptionControl(name)->option);
        auto* spin = qobject_cast<QSpinBox*>(view.Control(name));
        ASSERT_NE(spin, nullptr);
        EXPECT_EQ(spin->minimum(), range.Low);
        EXPECT_EQ(spin->maximum(), range.High);
    }
    // The ban-retries slider is a separate control, named with a "Slider" suffix, and must share
    // the same range.
    auto* banSlider = Find<QSlider>(&view, "edtBanRetriesSlider");
    ASSERT_NE(banSlider, nullptr);
    EXPECT_EQ(banSlider->minimum(), OptionRange("BanRetries")->Low);
    EXPECT_EQ(banSlider->maximum(), OptionRange("BanRetries")->High);
    // Takes the first tab widget in the view. Index 1 is the second tab of the logs page, shot as
    // the maintenance tab.
    auto* logTabs = view.findChild<QTabWidget*>();
    ASSERT_NE(logTabs, nullptr);
    logTabs->setCurrentIndex(1);
    Shot(&view, "options-12-logs-maintenance");

    // The NT page with a service host: the switch enables the domain controls.
    env.Ini().WriteString("GeneralRegistry", "NTService", "1");
    // The reload re-reads the ini with NTService set, so the NT page offers the logon switch, and
    // the domain field starts disabled.
    view.LoadOptionsForm(1);
    view.SelectNode(11);
    auto* nt = qobject_cast<TdxfCheckBox*>(view.Control("cbxNTLogon"));
    ASSERT_NE(nt, nullptr);
    EXPECT_FALSE(view.Control("edtDomain")->isEnabled());
    // A click on the logon switch enables the domain field and marks the form for reinit.
    QTest::mouseClick(nt, Qt::LeftButton);
    EXPECT_TRUE(view.Control("edtDomain")->isEnabled());
    EXPECT_TRUE(form.ReinitNeeded);
    Shot(&view, "options-11-nt-service");

    // As the wizard shows it: with Help and Close.
    view.ShowButtonPanel(true);
    // Page 0 is selected so the shot shows the button panel on the first page.
    view.SelectNode(0);
    // Clicking each button captioned Close must emit closeRequested exactly once.
    QSignalSpy closes(&view, &TfrmOptionsView::closeRequested);
    for (QPushButton* b : view.findChildren<QPushButton*>())
        if (b->text() == "Close")
            QTest::mouseClick(b, Qt::LeftButton);
    EXPECT_EQ(closes.count(), 1);
    Shot(&view, "options-wizard-buttons");
}

TEST_F(WindowsTest, LeavingTheAddressFieldOfTheWindowChecksTheAddress)
{
    // A fresh form, and the ini port is not written here, so only the address field matters.
    TfrmOptions form;
    form.LocalAddresses = [] { return std::vector<std::string>{"192.168.1.5", "127.0.0.1"}; };
    TfrmOptionsView view(form);
    view.LoadOptionsForm(1);
    view.show();
    // Qt delivers focus events only within the active window, so the focus moves below would not
    // trigger the address check until the window is active.
    view.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    auto* ip = qobject_cast<QComboBox*>(view.Control("edtFTPIP"));
    auto* port = view.Control("edtFTPPort");
    ASSERT_NE(ip, nullptr);
    // The address before editing, which a No to the first question must restore.
    const std::string before = form.Text("edtFTPIP");

    // As a user does: into the field, a new address typed, out with Tab.
    ip->setFocus(Qt::MouseFocusReason);
    QTest::keyClick(ip, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(ip, "10.9.8.7");
    // Each keystroke reaches the form at once, before the field is left.
    EXPECT_EQ(form.Text("edtFTPIP"), "10.9.8.7");
    prompter.yesNo = {false, false}; // don't keep it; admin address unchanged
    // Moving focus to the port field with Tab is what triggers the check. The first question must
    // start with the unknown-address text; `rfind` at position 0 is a starts-with test.
    port->setFocus(Qt::TabFocusReason);
    ASSERT_GE(prompter.asked.size(), 1u);
    EXPECT_EQ(prompter.asked[0].rfind("This IP Address is unknown on this computer...", 0), 0u);
    // Answering No puts the earlier value back in both the form and the combo's text.
    EXPECT_EQ(form.Text("edtFTPIP"), before);
    EXPECT_EQ(ip->currentText().toStdString(), before);

    // One unknown address kept; No on a second brings the kept one back, in
    // the field as in what is saved.
    for (const auto& [typed, keep, shown] : {std::tuple{"10.9.8.7", true, "10.9.8.7"},
                                             std::tuple{"10.9.8.6", false, "10.9.8.7"},
                                             std::tuple{"10.9.8.5", false, "10.9.8.7"}}) {
        SCOPED_TRACE(typed);
        // Cleared each round, so asked[0] is the first question of this round.
        prompter.asked.clear();
        ip->setFocus(Qt::MouseFocusReason);
        QTest::keyClick(ip, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(ip, typed);
        prompter.yesNo = {keep, false};
        port->setFocus(Qt::TabFocusReason);
        ASSERT_GE(prompter.asked.size(), 1u);
        EXPECT_EQ(prompter.asked[0].rfind("This IP Address is unknown on this computer...", 0), 0u);
        EXPECT_EQ(form.Text("edtFTPIP"), shown);
        EXPECT_EQ(ip->currentText().toStdString(), shown);
    }
    // Saving and then loading profile 1 into a separate object shows that the kept address reached
    // storage.
    form.SaveOptionsForm();
    TFtpOptionsObject saved;
    saved.LoadOptions(1);
    EXPECT_EQ(saved.Addr, "10.9.8.7");

    // A known address passes without the first question.
    prompter.asked.clear();
    ip->setFocus(Qt::MouseFocusReason);
    QTest::keyClick(ip, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(ip, "192.168.1.5");
    prompter.yesNo = {false};
    port->setFocus(Qt::TabFocusReason);
    for (const std::string& q : prompter.asked)
        EXPECT_EQ(q.find("unknown"), std::string::npos) << q;
    EXPECT_EQ(form.Text("edtFTPIP"), "192.168.1.5");
}

TEST_F(WindowsTest, GroupWindowEditsThroughTheForm)
{
    // The editor is initialised and the group list loaded before the view is built over the form.
    TfrmGroups form;
    form.InitEditor();
    form.LoadGroupList();
    TfrmGroupsView view(form);
    Shot(&view, "groups-idle");

    // _Anonymous is first: its name can't be edited.
    auto* name = Find<QLineEdit>(&view, "edtName");
    // Only the first button captioned Edit is clicked. It edits `_Anonymous`, whose name field
    // must stay disabled.
    for (QPushButton* b : view.findChildren<QPushButton*>())
        if (b->text() == "Edit") {
            QTest::mouseClick(b, Qt::LeftButton);
            break;
        }
    EXPECT_TRUE(form.Editing());
    EXPECT_FALSE(name->isEnabled());
    Shot(&view, "groups-edit-anonymous");
    // Cancel ends the edit before another group is chosen.
    for (QPushButton* b : view.findChildren<QPushButton*>())
        if (b->text() == "Cancel")
            QTest::mouseClick(b, Qt::LeftButton);

    // The form is driven directly here, and view.Push() follows each change before the view's
    // widgets are read.
    form.lbGroupsIndex = 2; // Staff
    view.Push();
    form.btnEditClick();
    view.Push();
    auto* tabs = Find<QTabWidget>(&view, "pcPages");
    // One shot per page of the tab widget, named with the caption of that page.
    for (int p = 0; p < TfrmGroups::pgCount; ++p) {
        tabs->setCurrentIndex(p);
        Shot(&view, std::string("groups-staff-") + TfrmGroups::PageCaptions[p]);
    }

    // Closing while a group is being edited asks first; No keeps editing.
    const std::string before = *pellom::ReadWholeFile(env.groupsFile);
    // Changing the quota field makes the open edit dirty, so closing must ask.
    Find<QLineEdit>(&view, "edtQuota")->setText("1");
    // The first close gets No and stays open and editing. The second gets Yes and closes, ending
    // the edit without changing the file.
    prompter.yesNo = {false, true};
    view.reject();
    EXPECT_TRUE(view.isVisible());
    EXPECT_TRUE(form.Editing());
    view.reject();
    EXPECT_FALSE(view.isVisible());
    EXPECT_FALSE(form.Editing());
    EXPECT_EQ(*pellom::ReadWholeFile(env.groupsFile), before);
}

TEST_F(WindowsTest, SmallDialogsLookRight)
{
    TfrmAliases alias;
    // Loads a path, an alias and a permission string into the alias form before its dialog is
    // built.
    alias.Load("/srv/ftp/pub", "Public", "r-d");
    std::unique_ptr<QDialog> a(CreateAliasDialog(alias, nullptr));
    auto* aliasEdit = Find<QLineEdit>(a.get(), "edtAlias");
    aliasEdit->clear();
    // Typing "my files?" yields "myfiles": the space and the question mark do not enter the field.
    QTest::keyClicks(aliasEdit, "my files?");
    EXPECT_EQ(aliasEdit->text(), "myfiles");
    Shot(a.get(), "alias");

    TfrmSelProfiles profiles;
    // Two profile entries, only the first ticked.
    profiles.clbProfiles = {{"FTP Server (0.0.0.0)", true}, {"Intranet (10.0.0.2)", false}};
    std::unique_ptr<QDialog> p(CreateSelProfilesDialog(profiles, nullptr));
    Shot(p.get(), "select-profiles");

    TfrmSelUserGroups groups;
    // "Staff" is preselected, and the group names come from the fixture's groups file.
    groups.Load({"Staff"}, env.groupsFile);
    std::unique_ptr<QDialog> g(CreateSelUserGroupsDialog(groups, nullptr));
    Shot(g.get(), "select-groups");

    TfrmInputPassword password;
    std::unique_ptr<QDialog> w(CreatePasswordDialog(password, nullptr));
    // Text typed into the dialog's field lands in the password form's `edtPass` without any
    // confirm step.
    QTest::keyClicks(Find<QLineEdit>(w.get(), "edtPass"), "abc");
    EXPECT_EQ(password.edtPass, "abc");
    Shot(w.get(), "password");

    TfrmPortOccupied occupied;
    occupied.lblMessage = "There is already an FTP Service running on 10.0.0.2 port 21.\n\nPlease shut down the "
                          "running FTP service before continuing or select the option to do this later...\n\nAs an "
                          "alternative, you might want to consider using either another IP address or another Port "
                          "number.";
    std::unique_ptr<QDialog> o(CreatePortOccupiedDialog(occupied, nullptr));
    Shot(o.get(), "port-occupied");

    // Trace: each description and pattern pair separated by '|' becomes one Qt filter, and the
    // pairs are joined with ";;". Within a description, ';' between patterns becomes a space and
    // "*.*" becomes "*".
    EXPECT_EQ(QtNameFilters("Programs (*.exe;*.com)|*.exe;*.com|All files (*.*)|*.*"),
              "Programs (*.exe *.com);;All files (*)");
}

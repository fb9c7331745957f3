// The windows of the profile, plug-in, event, user and import pages on the
// offscreen platform: what is typed reaches the forms and the files. With
// PELLOM_SHOTS set to a folder, every window is also saved there as a PNG.
#include "config_env.h"
#include "tests/support/widget_shot.h"

#include "lvftpcfg/widgets/editorpages.h"
#include "lvftpcfg/widgets/listpages.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>

#include <QSet>
#include <QImage>
#include <gtest/gtest.h>

#include <memory>

using namespace pellom;

namespace {

// Shows the widget and saves its picture through the support helper; a null image fails the test
// under the given name.
void Shot(QWidget* w, const std::string& name)
{
    w->show();
    EXPECT_FALSE(pellom::testsupport::Shot(*w, QString::fromStdString(name)).isNull()) << name;
}

// Returns the first push button with exactly this text that is visible within w, so hidden buttons
// of other pages are skipped; if none matches, it records a failure and returns nullptr.
QPushButton* Button(QWidget* w, const QString& text)
{
    for (auto* b : w->findChildren<QPushButton*>())
        if (b->text() == text && b->isVisibleTo(w))
            return b;
    ADD_FAILURE() << text.toStdString();
    return nullptr;
}

struct PageWindowsTest : ::testing::Test {
    DataModelEnv env;
    FakePrompter prompter;
    PageWindowsTest()
    {
        TestApp();
        // Two groups: _Anonymous, and Staff, whose members get their own rights tab in the user
        // page test.
        WriteFileAtomic(env.groupsFile, "_Anonymous|1|1|||0000010000|0|0|1|0|0||10\r\n"
                                        "Staff|0|0|||1111111111|0|0|1|0|0||10\r\n");
    }
};

} // namespace

TEST_F(PageWindowsTest, PluginPageStoresWhatIsTyped)
{
    // One plug-in already listed; the new one must be appended after it.
    WriteFileAtomic(env.server + "/Data/Plugins_lst_1.dat", "0|1|Audit|0|/opt/audit.so|OnLogin\r\n");
    TfrmPlugins form;
    form.InitPage(1);
    TfrmPluginsView view(form);
    view.resize(720, 380);
    Shot(&view, "plugins-idle");
    QTest::mouseClick(Button(&view, "New"), Qt::LeftButton);
    auto edits = view.findChildren<QLineEdit*>();
    // The line edits are taken in the order findChildren returns them: name, then library path,
    // then the third field.
    QLineEdit* name = edits.at(0);
    EXPECT_EQ(name->text(), "<New Plugin>");
    name->setText("Zip");
    view.findChild<QComboBox*>()->setCurrentIndex(5);
    edits.at(1)->setText("/opt/zip.so");
    edits.at(2)->setText("AfterPut");
    Shot(&view, "plugins-new");
    QTest::mouseClick(Button(&view, "OK"), Qt::LeftButton);
    // The existing line is kept unchanged, and the new one follows with index 5 from the combo box
    // in its fourth field.
    EXPECT_EQ(ReadWholeFile(env.server + "/Data/Plugins_lst_1.dat").value_or(""),
              "0|1|Audit|0|/opt/audit.so|OnLogin\r\n0|0|Zip|5|/opt/zip.so|AfterPut\r\n");
    EXPECT_EQ(view.findChild<QListWidget*>()->count(), 2);
}

TEST_F(PageWindowsTest, ProfilePageAndItsDialog)
{
    TFtpOptionsObject o;
    o.LoadOptions(1);
    o.ServerName = "Main server";
    o.SaveOptions(1);
    TfrmProfiles form;
    form.InitPage();
    TfrmProfilesView view(form);
    view.resize(420, 260);
    Shot(&view, "profiles");
    // Edit stays disabled while no row is selected.
    EXPECT_FALSE(Button(&view, "Edit")->isEnabled());
    // The selected row is drawn with its text: more than its background
    // and a grid line.
    auto* list = view.findChild<QTreeWidget*>("lvProfiles");
    list->setCurrentItem(list->topLevelItem(0));
    Shot(&view, "profiles-selected");
    // The row rectangle is shrunk by 2 pixels on each side to leave out the grid lines, so more
    // than four distinct colours can only come from drawn text.
    const QRect row = list->visualItemRect(list->topLevelItem(0)).adjusted(2, 2, -2, -2);
    const QImage drawn = list->viewport()->grab(row).toImage();
    QSet<QRgb> colours;
    for (int y = 0; y < drawn.height(); ++y)
        for (int x = 0; x < drawn.width(); ++x)
            colours.insert(drawn.pixel(x, y));
    EXPECT_GT(colours.size(), 4) << "the selected row shows no text";

    TfrmProfileProperties props;
    props.edtName = "Main server";
    props.edtIp = "0.0.0.0";
    // 70000 is above the port range, so OK must show the error and leave the dialog open.
    props.edtPort = "70000";
    props.LocalAddresses = [] { return std::vector<std::string>{"192.0.2.1"}; };
    props.FormShow();
    std::unique_ptr<QDialog> d(CreateProfilePropertiesDialog(props, nullptr));
    Shot(d.get(), "profile-properties");
    QTest::mouseClick(d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok), Qt::LeftButton);
    EXPECT_EQ(prompter.errors, (std::vector<std::string>{"Please enter a port number from 1 to 65535."}));
    EXPECT_EQ(d->result(), 0); // still open
    // After the port is corrected, OK accepts and copies the text back into props.edtPort.
    d->findChild<QLineEdit*>("edtPort")->setText("2121");
    QTest::mouseClick(d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok), Qt::LeftButton);
    EXPECT_EQ(d->result(), QDialog::Accepted);
    EXPECT_EQ(props.edtPort, "2121");
}

TEST_F(PageWindowsTest, EventPageWalksTheWizard)
{
    TfrmEvents form;
    form.InitPage(1);
    TfrmEventsView view(form);
    view.resize(780, 520);
    Shot(&view, "events-idle");
    QTest::mouseClick(Button(&view, "New"), Qt::LeftButton);
    view.findChild<QComboBox*>("cbxEventType")->setCurrentIndex(4); // upload to a location
    view.findChild<QComboBox*>("cbxAction")->setCurrentIndex(0);    // mail
    // A combo box change reaches the form's fields at once, without any OK.
    EXPECT_EQ(form.cbxEventType, 4);
    EXPECT_EQ(form.cbxAction, 0);
    EXPECT_TRUE(form.btnNextVisible);
    Shot(&view, "events-basic");
    QTest::mouseClick(Button(&view, "Next >>"), Qt::LeftButton);
    // With action 0 the Next button leads to the mail page.
    EXPECT_EQ(view.findChild<QStackedWidget*>()->currentIndex(), TfrmEvents::pgMail);
    QTest::mouseClick(Button(&view, "Variables"), Qt::LeftButton);
    Shot(&view, "events-mail");
    QTest::mouseClick(Button(&view, "<< Back"), Qt::LeftButton);
    // Going back and choosing action 3 replaces the earlier choice, so the stored rule carries
    // action 3.
    view.findChild<QComboBox*>("cbxAction")->setCurrentIndex(3); // FTP transfer
    QTest::mouseClick(Button(&view, "Next >>"), Qt::LeftButton);
    Shot(&view, "events-transfer");
    QTest::mouseClick(Button(&view, "OK"), Qt::LeftButton);
    ASSERT_EQ(form.Rules()->Count(), 1);
    EXPECT_EQ(form.Rules()->GetItem(0).Kind, 4);
    EXPECT_EQ(form.Rules()->GetItem(0).Action, 3);
}

TEST_F(PageWindowsTest, UserPageMakesAnAccount)
{
    TfrmUsers form;
    form.InitEditor();
    form.LoadUserList();
    TfrmUsersView view(form);
    view.resize(780, 560);
    Shot(&view, "users-idle");
    QTest::mouseClick(Button(&view, "New"), Qt::LeftButton);
    auto* tabs = view.findChild<QTabWidget*>();
    // A new user starts with the rights tab hidden.
    EXPECT_FALSE(tabs->isTabVisible(TfrmUsers::pgRights)); // _Anonymous decides
    Shot(&view, "users-new");
    view.findChild<QLineEdit*>("edtLogin")->setText("frank");
    form.edtProfiles = "1";
    // The group is set on the form itself; after cbxGroupsChange, the Staff group shows the rights
    // tab.
    form.cbxGroups = "Staff";
    view.Push();
    form.cbxGroupsChange();
    view.Push();
    EXPECT_TRUE(tabs->isTabVisible(TfrmUsers::pgRights));
    // The login is typed again after the view has been pushed, before the password.
    view.findChild<QLineEdit*>("edtLogin")->setText("frank");
    view.findChild<QLineEdit*>("edtPassword")->setText("frank-pw");
    tabs->setCurrentIndex(TfrmUsers::pgRights);
    Shot(&view, "users-rights");
    QTest::mouseClick(Button(&view, "OK"), Qt::LeftButton);
    EXPECT_TRUE(prompter.errors.empty());
    EXPECT_FALSE(FindUserLine("frank").empty());
    EXPECT_EQ(view.findChild<QListWidget*>()->count(), 1);
}

TEST_F(PageWindowsTest, ImportDialogListsTheResult)
{
    TempDir old;
    // Two account lines in the old user file; the expected results show the first imported and the
    // second refused for lacking a password.
    WriteFileAtomic(old.path + "/Users.dat", "ann\xB7k\xB7\xB7"
                                             "Ann\xB7\xB7\xB7/home/ann\r\n"
                                             "bob\xB7\xB7\xB7"
                                             "Bob\xB7\xB7\xB7/home/bob\r\n");
    TfrmImportPellom form;
    TfrmImportPellomView view(form);
    Shot(&view, "import-before");
    view.findChild<QLineEdit*>("edtPath")->setText(QString::fromStdString(old.path));
    QTest::mouseClick(Button(&view, "Import"), Qt::LeftButton);
    auto* list = view.findChild<QTreeWidget*>("lvList");
    ASSERT_EQ(list->topLevelItemCount(), 2);
    EXPECT_EQ(list->topLevelItem(0)->text(2), "[Imported]");
    // A refusal names its line number and the reason from the user check.
    EXPECT_EQ(list->topLevelItem(1)->text(2), "[Refused] line 2: Please enter a password for this user.");
    list->setCurrentItem(list->topLevelItem(1)); // the selected row keeps its text
    // After an import, the Import button is disabled.
    EXPECT_FALSE(Button(&view, "Import")->isEnabled());
    Shot(&view, "import-after");
}

/*
 * Tests for the options form: each loads a profile, edits or clicks controls by name, saves, and
 * reads the profile file back to check what was stored or refused. It also checks which restart
 * flags are raised and what dialogs the fake prompter saw. The OptionsTest fixture gives every
 * test its own data environment, a fake prompter, and a temporary home whose config and data
 * folders hold the autostart entry. WriteFixture stores a non-default profile 1 through
 * TFtpOptionsObject, and tests then compare the file through env.Ini() or env.ProfilesText().
 * SaveAsync drives the wizard's asynchronous save and waits in a local event loop until its
 * callback reports an error text, or an empty one on success.
 */
#include "config_env.h"

#include "lvftpcfg/formutil.h"
#include "lvftpcfg/groupeditor.h"
#include "lvftpcfg/options.h"
#include "platform/paths.h"
#include "tests/support/live_server.h"

#include <QEventLoop>
#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>

using namespace pellom;
namespace fs = std::filesystem;

namespace {

// Members are built in declaration order, so xdg exists before HOME and the XDG variables are
// pointed into it, and autostart is built from xdg.path last. Everything the form writes under
// those variables lands inside the temporary folder.
struct OptionsTest : ::testing::Test {
    DataModelEnv env;
    FakePrompter prompter;
    TempDir xdg;
    ScopedEnv home{"HOME", xdg.path};
    ScopedEnv config{"XDG_CONFIG_HOME", xdg.path + "/config"};
    ScopedEnv data{"XDG_DATA_HOME", xdg.path + "/data"};
    // The autostart entry path the form is expected to use: the XDG config folder, then autostart,
    // then the entry's file name; StartupEntryPath is compared against it.
    std::string autostart = xdg.path + "/config/autostart/Pellom FTP Server v.5.desktop";

    // TestApp runs in the constructor body, so it runs after every member above is built.
    OptionsTest() { TestApp(); }

    // A profile 1 with a value other than the default in most keys.
    void WriteFixture()
    {
        // LoadOptions(1) comes first, so any key not assigned below keeps whatever loading gave
        // it, and SaveOptions(1) then writes the whole profile.
        TFtpOptionsObject o;
        o.LoadOptions(1);
        o.Port = 2121;
        o.Addr = "127.0.0.1";
        o.AdminAddr = "127.0.0.1";
        o.IdleTimeout = 300;
        o.Anonymous = false;
        // Pipe-separated lists; the round-trip test reads MsgAnonym "Hello|there|" back from
        // memAnonym as "Hello\nthere\n", so each pipe becomes a line break on the form.
        o.AllowedIps = "192.168.*.*|10.0.0.1";
        o.DisAllowedIps = "10.0.0.9";
        o.MsgAnonym = "Hello|there|";
        o.Goodbye = "Bye";
        o.AnonymWriteDirs = env.dir.path + "/incoming";
        o.DefaultDirectory = env.dir.path + "/users";
        o.AnonymousDirectory = env.dir.path + "/anon";
        o.NTUserLocation = env.dir.path + "/users/%%USER%%";
        o.SetAdminPassword("Top secret");
        o.AdminLogin = "boss";
        o.MaxConnections = 50;
        o.SpeedLimit = 4096;
        o.NTQuota = 7;
        o.NTCanExec = true;
        o.BanRetries = 5;
        o.BanHours = 24;
        o.KickRetries = 9;
        o.KeepLogsDays = 30;
        o.KeepMonthLogsDays = 400;
        // Thirteen switches, matching the thirteen-character digit strings the conflict test
        // writes for SystemLogs.
        o.SystemLogs = {true, false, true, true, false, false, true, false, true, true, false, true, false};
        o.SmtpServer = "mail.example.org";
        o.SaveOptions(1);
        // Only the anonymous upload folder is created; the users and anon folders stay missing.
        fs::create_directories(env.dir.path + "/incoming");
    }

    // Runs the save as the wizard does and waits for it.
    std::string SaveAsync(TfrmOptions& form)
    {
        // The optional stays empty until the callback runs, which separates "not finished" from an
        // empty string, the success result.
        std::optional<std::string> result;
        QEventLoop loop;
        // The callback may run before SaveOptionsFormAsync returns, so the loop is entered only
        // while no result has arrived; otherwise quit() would be called before exec() and the loop
        // would not end.
        form.SaveOptionsFormAsync([&](const std::string& error) {
            result = error;
            loop.quit();
        });
        if (!result) {
            // A 20-second timer ends the loop if the save never calls back, so the test fails
            // instead of hanging.
            QTimer::singleShot(20000, &loop, &QEventLoop::quit);
            loop.exec();
        }
        EXPECT_TRUE(result.has_value()) << "the save never finished";
        // "(none)" matches no expected error, so an unfinished save also fails the caller's
        // comparison.
        return result.value_or("(none)");
    }
};

} // namespace

TEST_F(OptionsTest, LoadThenSaveWithoutEditsChangesNothing)
{
    WriteFixture();
    const std::string before = env.ProfilesText();
    TfrmOptions form;
    form.LoadOptionsForm(1);
    // The stored pipes show as line breaks in the memo, and the password is shown in plain text.
    EXPECT_EQ(form.Text("memAnonym"), "Hello\nthere\n");
    EXPECT_EQ(form.Text("edtAdminPassword"), "Top secret");
    EXPECT_EQ(form.Position("edtKeepMonthLogs"), 400);
    // Loading alone raises none of the three flags.
    EXPECT_FALSE(form.RestartNeeded || form.StopStartNeeded || form.ReinitNeeded);
    form.SaveOptionsForm();
    // A save without edits must leave the file byte for byte as it was, so any rewrite that
    // reformats keys fails here.
    EXPECT_EQ(env.ProfilesText(), before);
    EXPECT_FALSE(form.RestartNeeded || form.StopStartNeeded || form.ReinitNeeded);
}

// The form is loaded and edited, and then another writer changes three keys before the save. Edits
// to other keys are merged with the outside changes. An edit to a key that changed outside to a
// different value refuses the whole save, including any other edit. For example, "another key
// edited" stores SupervisorName "Night shift" and keeps Banner "Set elsewhere" and IdleTimeout
// "77".
TEST_F(OptionsTest, SavingKeepsWhatAnotherProgramSetMeanwhile)
{
    // Another writer, as the web administration or a script: the profile
    // file's own key-setting script.
    auto setOption = [&](const char* key, const char* value) {
        // The script gets the section, key, value and profile file path; it must finish within 30
        // seconds and exit 0, otherwise its stderr is shown.
        QProcess p;
        p.start("bash", {QString(PELLOM_TEST_SOURCE_DIR) + "/scripts/set-option.sh", "FTP_1", key, value,
                         QString::fromStdString(env.settings + "/PellomProfiles.dat")});
        ASSERT_TRUE(p.waitForFinished(30000));
        ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    };
    const struct {
        const char* what;
        std::function<void(TfrmOptions&)> edit;
        const char* banner;
        const char* idle;
        const char* supervisor;
        const char* systemLogs;
        // When set, this is the expected start of the exception text; when null, the save is
        // expected to succeed.
        const char* error = nullptr; // a key changed both here and elsewhere: nothing stored
    } cases[] = {
        {"untouched", [](TfrmOptions&) {}, "Set elsewhere", "77", "", "1110000000000"},
        {"another key edited", [](TfrmOptions& f) { f.Edit("edtSOName", "Night shift"); }, "Set elsewhere", "77",
         "Night shift", "1110000000000"},
        {"the same key edited: refused", [](TfrmOptions& f) { f.Edit("edtIdleTimeout", "600"); },
         "Set elsewhere", "77", "", "1110000000000", "The option IdleTimeout (it now reads \"77\") was changed"},
        {"the same key edited to the same value", [](TfrmOptions& f) { f.Edit("edtIdleTimeout", "77"); },
         "Set elsewhere", "77", "", "1110000000000"},
        {"the same key and another edited: neither stored",
         [](TfrmOptions& f) {
             f.Edit("edtSOName", "Night shift");
             f.Edit("edtIdleTimeout", "600");
         },
         "Set elsewhere", "77", "", "1110000000000", "The option IdleTimeout (it now reads \"77\") was changed"},
        {"a log switch edited: refused", [](TfrmOptions& f) { f.Click("cbxLog12"); }, "Set elsewhere", "77", "",
         "1110000000000", "The option SystemLogs (it now reads \"1110000000000\") was changed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The file is removed so that every case starts from the same fixture.
        fs::remove(env.settings + "/PellomProfiles.dat");
        WriteFixture();
        // SystemLogs differs from what the other writer stores, so clicking cbxLog12 turns into a
        // conflict.
        env.Ini().WriteString("FTP_1", "SystemLogs", "1011100110010");
        TfrmOptions form;
        form.LoadOptionsForm(1);
        c.edit(form);
        // The outside writes come after load and edit but before the save, which is the window the
        // conflict check has to cover.
        setOption("Banner", "Set elsewhere");
        setOption("IdleTimeout", "77");
        setOption("SystemLogs", "1110000000000");
        if (c.error) {
            try {
                form.SaveOptionsForm();
                ADD_FAILURE() << "stored";
            } catch (const std::runtime_error& e) {
                // rfind(prefix, 0) == 0 is a prefix test; the message may go on after the quoted
                // part.
                EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
            }
            // A refused save leaves Saved false.
            EXPECT_FALSE(form.Saved);
        } else {
            form.SaveOptionsForm();
        }
        EXPECT_EQ(env.Ini().ReadString("FTP_1", "Banner"), c.banner);
        EXPECT_EQ(env.Ini().ReadString("FTP_1", "IdleTimeout"), c.idle);
        // The fixture leaves SupervisorName empty, so "" is expected unless the edit was stored.
        EXPECT_EQ(env.Ini().ReadString("FTP_1", "SupervisorName"), c.supervisor);
        EXPECT_EQ(env.Ini().ReadString("FTP_1", "SystemLogs"), c.systemLogs);
        // Port is never touched, so in every case it keeps the fixture's 2121.
        EXPECT_EQ(env.Ini().ReadString("FTP_1", "Port"), "2121");
    }
}

// An edited port equal to the message channel's port or to either port of another profile is
// refused with a message naming the clash, and the file is left unchanged. A port free of all of
// them (2122) is stored.
TEST_F(OptionsTest, APortAnotherListenerHasIsRefused)
{
    // The message channel's port comes from this environment variable, here 47011.
    ScopedEnv messagePort{"PELLOM_MESSAGE_PORT", "47011"};
    const struct {
        const char* field;
        const char* port;
        const char* error; // nullptr: stored
    } cases[] = {
        {"edtFTPPort", "47011", "FTP port: 47011 is the message channel's port."},
        {"edtAdminPort", "47011", "Administration port: 47011 is the message channel's port."},
        {"edtFTPPort", "2221", "FTP port: 2221 is the FTP port of profile 2."},
        {"edtAdminPort", "2221", "Administration port: 2221 is the FTP port of profile 2."},
        {"edtFTPPort", "8882", "FTP port: 8882 is the administration port of profile 2."},
        {"edtFTPPort", "2122", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.field) + "=" + c.port);
        fs::remove(env.settings + "/PellomProfiles.dat");
        WriteFixture();
        // A second profile with its own FTP port 2221 and administration port 8882, so
        // cross-profile clashes can be tested.
        env.Ini().WriteString("General", "NumServers", "2");
        env.Ini().WriteString("FTP_2", "Port", "2221");
        env.Ini().WriteString("FTP_2", "AdminPort", "8882");
        // Snapshot used to show that a refused save writes nothing at all.
        const std::string before = env.ProfilesText();
        TfrmOptions form;
        form.LoadOptionsForm(1);
        form.Edit(c.field, c.port);
        if (!c.error) {
            form.SaveOptionsForm();
            EXPECT_EQ(env.Ini().ReadString("FTP_1", "Port"), c.port);
            continue;
        }
        try {
            form.SaveOptionsForm();
            ADD_FAILURE() << "stored";
        } catch (const std::runtime_error& e) {
            // The whole message is compared, not just a prefix.
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        EXPECT_FALSE(form.Saved);
        EXPECT_EQ(env.ProfilesText(), before);
    }
    // A port stored so by another program and left alone here stays.
    fs::remove(env.settings + "/PellomProfiles.dat");
    WriteFixture();
    // The port is written straight into the file to equal the message port. The form saves,
    // because only ports edited on the page are checked.
    env.Ini().WriteString("FTP_1", "Port", "47011");
    TfrmOptions form;
    form.LoadOptionsForm(1);
    form.Edit("edtSOName", "Night shift");
    form.SaveOptionsForm();
    EXPECT_EQ(env.Ini().ReadString("FTP_1", "SupervisorName"), "Night shift");
}

TEST_F(OptionsTest, ProfileFileMadeByTheFormIsPrivate)
{
    // Without a profile file, the save has to create it.
    fs::remove(env.settings + "/PellomProfiles.dat");
    TfrmOptions form;
    form.LoadOptionsForm(1);
    form.Edit("edtAdminPassword", "new secret");
    form.SaveOptionsForm();
    const auto perms = fs::status(env.settings + "/PellomProfiles.dat").permissions();
    // No group or other permission bits may be set on the created file, since it holds the admin
    // password.
    EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
    TFtpOptionsObject o;
    o.LoadOptions(1);
    // The password is read back through the options object to prove it was stored where loading
    // finds it.
    EXPECT_EQ(o.GetAdminPassword(), "new secret");
}

// A typing error in a number field is refused with the field's name and the
// option's range; it never becomes a default (0 is "unlimited" for several)
// or a port no listener can take.
TEST_F(OptionsTest, NumberFieldsRefuseWhatTheirOptionCantTake)
{
    WriteFixture();
    // NumServers 2 makes profile 2 exist, so the cases load and save profile 2.
    env.Ini().WriteString("General", "NumServers", "2");
    const struct {
        const char* control;
        const char* text;
        const char* key;
        const char* stored; // nullptr: refused, the key keeps its value
    } cases[] = {
        {"edtFTPPort", "70000", "Port", nullptr},
        {"edtFTPPort", "0", "Port", nullptr},
        {"edtFTPPort", "1,000", "Port", nullptr},
        {"edtFTPPort", "5O", "Port", nullptr},
        {"edtFTPPort", "99999999999999999999", "Port", nullptr},
        {"edtFTPPort", "", "Port", nullptr},
        {"edtFTPPort", "0x15", "Port", nullptr},
        {"edtFTPPort", "65535", "Port", "65535"},
        {"edtFTPPort", " 2131 ", "Port", "2131"}, // 2121 is profile 1's
        {"edtAdminPort", "65536", "AdminPort", nullptr},
        {"edtAdminPort", "8881", "AdminPort", "8881"},
        {"edtIdleTimeout", "12a", "IdleTimeout", nullptr},
        {"edtIdleTimeout", "0", "IdleTimeout", nullptr},
        {"edtIdleTimeout", "600", "IdleTimeout", "600"},
        {"edtSpeed", "-1", "SpeedLimit", nullptr},
        {"edtSpeed", "1024", "SpeedLimit", "1024"},
        {"edtQuota", "5O", "NTQuota", nullptr},
        {"edtQuota", "500", "NTQuota", "500"},
        {"edtMaxClientConn", "40000", "NumClientLogins", nullptr},
    };
    // The cases share one file, so an accepted value stays for later cases; "before" is read again
    // each time. For example, after "65535" is stored, the refused "65536" admin port leaves
    // AdminPort at its earlier value, and the later Port cases start from 65535.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.control) + " \"" + c.text + "\"");
        // The value before this case, which a refused edit must leave as it was.
        const std::string before = env.Ini().ReadString("FTP_2", c.key);
        TfrmOptions form;
        form.LoadOptionsForm(2);
        form.Edit(c.control, c.text);
        if (!c.stored) {
            const std::string why = form.InputRefusal();
            // The field's caption without its trailing ':' begins the refusal text, e.g. "FTP
            // port: please type a whole number from 1 to 65535." as the probe test shows.
            std::string field = FindOptionControl(c.control)->caption;
            field.pop_back(); // its ':'
            EXPECT_EQ(why.rfind(field + ": please type a whole number from ", 0), 0u) << why;
            // A refused field makes SaveOptionsForm throw EInvalidInput and store nothing.
            EXPECT_THROW(form.SaveOptionsForm(), EInvalidInput);
            EXPECT_FALSE(form.Saved);
            EXPECT_EQ(env.Ini().ReadString("FTP_2", c.key), before);
        } else {
            // InputRefusal returns "" when every typed number is in range; " 2131 " passes, so
            // surrounding spaces are trimmed.
            EXPECT_EQ(form.InputRefusal(), "");
            form.SaveOptionsForm();
            EXPECT_EQ(env.Ini().ReadString("FTP_2", c.key), c.stored);
        }
    }
    // The ranges are the option table's.
    EXPECT_EQ(OptionRange("port")->High, 65535);
    // The quota's upper bound is kMaxQuotaMB, so changing that constant changes what edtQuota
    // accepts.
    EXPECT_EQ(OptionRange("NTQuota")->High, kMaxQuotaMB);

    // A value another program stored is no input of this page: it stays,
    // and the page saves what was edited here.
    env.Ini().WriteString("FTP_2", "Port", "70000");
    TfrmOptions form;
    form.LoadOptionsForm(2);
    form.Edit("edtIdleTimeout", "700");
    EXPECT_EQ(form.InputRefusal(), "");
    form.SaveOptionsForm();
    EXPECT_EQ(env.Ini().ReadString("FTP_2", "Port"), "70000");
    EXPECT_EQ(env.Ini().ReadString("FTP_2", "IdleTimeout"), "700");
}

TEST_F(OptionsTest, SlidersAndUpDownsKeepToTheirOptionsRange)
{
    // Stored values outside the ranges, as a hand-edited file may hold them.
    env.Ini().WriteString("FTP_1", "BanRetries", "5000");
    env.Ini().WriteString("FTP_1", "KickRetries", "0");
    env.Ini().WriteString("FTP_1", "MaxConnections", "-3");
    env.Ini().WriteString("FTP_1", "KeepLogsDays", "40000");
    const struct {
        const char* control;
        const char* key;
        int64_t low, high;
        // For keys not written here (BanHours, KeepMonthLogsDays), this is the position that
        // loading a profile without them gives.
        int loaded; // the position the file's value gives
    } cases[] = {
        {"edtBanRetries", "BanRetries", 1, 999, 999},     {"edtBanHours", "BanHours", 1, 999, 2},
        {"edtKickRetries", "KickRetries", 1, 999, 1},     {"edtMaxConn", "MaxConnections", 0, 32000, 0},
        {"edtKeepLogs", "KeepLogsDays", 0, 32000, 32000}, {"edtKeepMonthLogs", "KeepMonthLogsDays", 0, 32000, 0},
    };
    TfrmOptions form;
    form.LoadOptionsForm(1);
    size_t positionControls = 0;
    for (const OptionControl& c : OptionControls())
        if (c.kind == OptionControlKind::Slider || c.kind == OptionControlKind::UpDown)
            ++positionControls;
    // Every slider and up-down in the control table must have a case here, so adding such a
    // control without a case fails this count of six.
    EXPECT_EQ(positionControls, std::size(cases));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.control);
        ASSERT_STREQ(FindOptionControl(c.control)->option, c.key);
        EXPECT_EQ(OptionRange(c.key)->Low, c.low);
        EXPECT_EQ(OptionRange(c.key)->High, c.high);
        EXPECT_EQ(form.Position(c.control), c.loaded);
        // A position one past the top is clamped to the top, and a typed value one below the
        // bottom is clamped to the bottom; for BanRetries, 1000 becomes 999 and 0 becomes 1.
        form.SetPosition(c.control, int(c.high + 1));
        EXPECT_EQ(form.Position(c.control), c.high);
        form.Edit(c.control, std::to_string(c.low - 1));
        EXPECT_EQ(form.Position(c.control), c.low);
    }
    // Every typed number names an option with a range: it is checked on save.
    for (const OptionControl& c : OptionControls())
        if (c.kind == OptionControlKind::NumberEdit)
            EXPECT_TRUE(c.option && OptionRange(c.option)) << c.name;
}

TEST_F(OptionsTest, EachControlSetsItsChangeFlag)
{
    WriteFixture();
    struct Case {
        const char* control;
        bool restart, stopStart, reinit;
    };
    const Case edits[] = {
        {"edtFTPPort", true, false, false},     {"edtAdminIP", true, false, false},
        {"edtIdleTimeout", false, false, true}, {"edtAdminLogin", false, false, true},
        {"memGoodbye", false, false, true},     {"cbxAnonGroups", false, false, false},
        {"cbxGroups", false, false, false},     {"edtBanHours", false, false, true},
        {"edtMaxConn", false, false, true},
    };
    for (const Case& c : edits) {
        SCOPED_TRACE(c.control);
        TfrmOptions form;
        form.LoadOptionsForm(1);
        // Every field gets "5", including the group combo boxes. The flags are read straight after
        // the edit, before any save. For example, the port changes from 2121 to 5, which raises
        // only RestartNeeded.
        form.Edit(c.control, "5");
        EXPECT_EQ(form.RestartNeeded, c.restart);
        EXPECT_EQ(form.StopStartNeeded, c.stopStart);
        EXPECT_EQ(form.ReinitNeeded, c.reinit);
    }
    const Case clicks[] = {
        {"cbxRemoteAdmin", false, true, false},  {"cbxAdminChange", false, true, false},
        {"cbxStartOnBoot", false, false, false}, {"cbxLog12", false, false, true},
        {"cbxNTLogon", false, false, true},      {"cbxAdminRestrict", false, false, true},
    };
    for (const Case& c : clicks) {
        SCOPED_TRACE(c.control);
        TfrmOptions form;
        form.LoadOptionsForm(1);
        form.Click(c.control);
        EXPECT_EQ(form.RestartNeeded, c.restart);
        EXPECT_EQ(form.StopStartNeeded, c.stopStart);
        EXPECT_EQ(form.ReinitNeeded, c.reinit);
    }

    // The caption of the remote-change box toggles it as any other option.
    TfrmOptions form;
    form.LoadOptionsForm(1);
    const bool was = form.Checked("cbxAdminChange");
    // The caption's click handler flips cbxAdminChange; after it ReinitNeeded is expected set and
    // StopStartNeeded clear.
    form.Label30Click();
    EXPECT_NE(form.Checked("cbxAdminChange"), was);
    EXPECT_TRUE(form.ReinitNeeded);
    EXPECT_FALSE(form.StopStartNeeded);
}

// What the running server is asked to do follows what the save changed:
// a port or address typed over with what it was, or a switch clicked and
// clicked back, asks for no restart and no stop-and-start.
TEST_F(OptionsTest, RestartOrStopStartOnlyForWhatReallyChanged)
{
    WriteFixture();
    struct Case {
        const char* name;
        std::function<void(TfrmOptions&)> act;
        bool restart, stopStart;
    } cases[] = {
        {"port typed back",
         [](TfrmOptions& f) {
             // After the save, the flags compare the stored values with the loaded ones, so an
             // edit that ends on the loaded value raises none.
             f.Edit("edtFTPPort", "21");
             f.Edit("edtFTPPort", "2121");
         },
         false, false},
        {"port retyped with a leading zero", [](TfrmOptions& f) { f.Edit("edtFTPPort", "02121"); }, false, false},
        {"address typed back",
         [](TfrmOptions& f) {
             f.Edit("edtFTPIP", "0.0.0.0");
             f.Edit("edtFTPIP", "127.0.0.1");
         },
         false, false},
        {"remote administration clicked and clicked back",
         [](TfrmOptions& f) {
             f.Click("cbxRemoteAdmin");
             f.Click("cbxRemoteAdmin");
         },
         false, false},
        {"port changed", [](TfrmOptions& f) { f.Edit("edtFTPPort", "2999"); }, true, true},
        {"admin port changed", [](TfrmOptions& f) { f.Edit("edtAdminPort", "9000"); }, true, true},
        {"remote administration switched", [](TfrmOptions& f) { f.Click("cbxRemoteAdmin"); }, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is written again each case, because an earlier case saved a changed port.
        WriteFixture();
        TfrmOptions form;
        form.LoadOptionsForm(1);
        c.act(form);
        form.SaveOptionsForm();
        EXPECT_EQ(form.RestartNeeded, c.restart);
        EXPECT_EQ(form.StopStartNeeded, c.stopStart);
    }
}

TEST_F(OptionsTest, LeavingTheAddressFieldChecksUnknownAddresses)
{
    WriteFixture();
    TfrmOptions form;
    // The local address list is supplied here, so the check does not depend on the machine's
    // interfaces; it is read when the form loads.
    form.LocalAddresses = [] { return std::vector<std::string>{"192.168.1.5", "127.0.0.1"}; };
    form.LoadOptionsForm(1);
    EXPECT_EQ(form.AddressItems, (std::vector<std::string>{"0.0.0.0", "192.168.1.5", "127.0.0.1"}));

    // Unknown address, No: the old text comes back; the admin address
    // (the same as the restored one) is not asked about.
    form.edtFTPIPEnter();
    form.Edit("edtFTPIP", "10.9.9.9");
    // The prompter answers its yes/no questions from this queue in order; here the answer is No.
    prompter.yesNo = {false};
    form.edtFTPIPExit();
    EXPECT_EQ(form.Text("edtFTPIP"), "127.0.0.1");
    // After the restore, the FTP and admin addresses are equal again, so the admin question is
    // skipped and only one question is asked.
    ASSERT_EQ(prompter.asked.size(), 1u);
    EXPECT_EQ(prompter.asked[0],
              "This IP Address is unknown on this computer...\n\nDo you still want to keep this address?");

    // A known address: only the admin address question, Yes copies it.
    prompter.asked.clear();
    form.edtFTPIPEnter();
    form.Edit("edtFTPIP", "192.168.1.5");
    // A known address skips the unknown-address question; answering Yes to the admin-address
    // question copies the new address into edtAdminIP.
    prompter.yesNo = {true};
    form.edtFTPIPExit();
    ASSERT_EQ(prompter.asked.size(), 1u);
    EXPECT_EQ(form.Text("edtAdminIP"), "192.168.1.5");

    // "0.0.0.0" is never checked.
    prompter.asked.clear();
    form.edtFTPIPEnter();
    form.Edit("edtFTPIP", "0.0.0.0");
    form.edtFTPIPExit();
    EXPECT_TRUE(prompter.asked.empty());
}

TEST_F(OptionsTest, PortProbeInWizardMode)
{
    WriteFixture();
    // Below the ephemeral range: closed and taken again on all addresses
    // below, it is not the local end of another test's connection meanwhile.
    QTcpServer one;
    ASSERT_TRUE(one.listen(QHostAddress("127.0.0.1"), static_cast<quint16>(pellom::testsupport::FreePort())));
    const std::string port = std::to_string(one.serverPort());
    const std::string before = env.ProfilesText();

    struct Case {
        const char* what;
        bool listenBoth;
        std::deque<bool> later;
        std::string error;
        size_t dialogs;
    };
    // Each "later" entry answers one port dialog: false means fix it now, which stops the save
    // with "ERR"; true means later, which moves on to the next busy address. The dialog count is
    // how many were shown before the save ended.
    const Case cases[] = {
        {"occupied, fix now: nothing saved", false, {false}, "ERR", 1},
        {"both occupied, later then fix now", true, {true, false}, "ERR", 2},
        {"both occupied, later for each: saved", true, {true, true}, "", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTcpServer both;
        if (c.listenBoth) {
            one.close();
            ASSERT_TRUE(both.listen(QHostAddress::AnyIPv4, static_cast<quint16>(std::stoi(port))));
        }
        TfrmOptions form;
        form.LocalAddresses = [] { return std::vector<std::string>{"127.0.0.1", "127.0.0.2"}; };
        form.LoadOptionsForm(1);
        // WizardMode is set after loading; it is what makes the save probe the port.
        form.WizardMode = true;
        form.Edit("edtFTPIP", "0.0.0.0");
        form.Edit("edtFTPPort", port);
        prompter.portLater = c.later;
        prompter.portMessages.clear();
        EXPECT_EQ(SaveAsync(form), c.error);
        ASSERT_EQ(prompter.portMessages.size(), c.dialogs);
        EXPECT_EQ(prompter.portMessages[0],
                  "There is already an FTP Service running on 127.0.0.1 port " + port +
                      ".\n\nPlease shut down the running FTP service before continuing or select the option to do "
                      "this later...\n\nAs an alternative, you might want to consider using either another IP "
                      "address or another Port number.");
        if (c.dialogs > 1) {
            EXPECT_NE(prompter.portMessages[1].find("on 127.0.0.2 port"), std::string::npos);
        }
        if (c.error.empty())
            EXPECT_EQ(env.Ini().ReadString("FTP_1", "Addr"), "0.0.0.0");
        else
            EXPECT_EQ(env.ProfilesText(), before);
    }
}

TEST_F(OptionsTest, PortProbeTreatsFailuresAsFree)
{
    WriteFixture();
    TfrmOptions form;
    form.LocalAddresses = [] { return std::vector<std::string>{}; };
    form.LoadOptionsForm(1);
    form.WizardMode = true;
    form.Edit("edtFTPIP", "0.0.0.0"); // no local address: one empty one, free
    EXPECT_EQ(SaveAsync(form), "");
    // A host name that cannot be resolved makes the probe fail, and a failed probe counts as free,
    // so no dialog appears.
    form.Edit("edtFTPIP", "no-such-host.invalid");
    // A port that is no number is refused before any probe.
    form.Edit("edtFTPPort", "not a number");
    // The range check runs before any probe, and its text is the error returned.
    EXPECT_EQ(SaveAsync(form), "FTP port: please type a whole number from 1 to 65535.");
    form.Edit("edtFTPPort", "2121");
    EXPECT_EQ(SaveAsync(form), "");
    EXPECT_TRUE(prompter.portMessages.empty());
    EXPECT_EQ(env.Ini().ReadString("FTP_1", "Port"), "2121");
}

TEST_F(OptionsTest, StartOnBootWritesAndRemovesTheAutostartEntry)
{
    WriteFixture();
    // A folder with a space tests that the Exec line quotes the program path.
    env.Ini().WriteString("GeneralRegistry", "ServerLocation", env.server + "/my bin/LvFTPSrv");
    TfrmOptions form;
    form.LoadOptionsForm(1);
    EXPECT_EQ(form.StartupEntryPath(), autostart);
    form.Click("cbxStartOnBoot");
    form.SaveOptionsForm();
    std::string entry = pellom::ReadWholeFile(autostart).value_or("");
    // The settings folder of this run (PELLOM_WINDIR) goes with the entry.
    EXPECT_NE(
        entry.find("Exec=\"env\" \"PELLOM_WINDIR=" + env.settings + "\" \"" + env.server + "/my bin/LvFTPSrv\"\n"),
        std::string::npos)
        << entry;
    EXPECT_NE(entry.find("Name=Pellom FTP Server v.5\n"), std::string::npos);
    EXPECT_EQ(env.Ini().ReadString("FTP_1", "StartOnBoot"), "1");
    {
        // A moved message port goes with it too: the server started at log-in
        // must answer where this machine's programs ask.
        ScopedEnv port("PELLOM_MESSAGE_PORT", "18701");
        // UpdateStartupShortcut(true) rewrites the entry directly, without a save, from the
        // current environment.
        form.UpdateStartupShortcut(true);
        entry = pellom::ReadWholeFile(autostart).value_or("");
        EXPECT_NE(entry.find("Exec=\"env\" \"PELLOM_WINDIR=" + env.settings + "\" \"PELLOM_MESSAGE_PORT=18701\" \"" +
                             env.server + "/my bin/LvFTPSrv\"\n"),
                  std::string::npos)
            << entry;
    }
    {
        // Without it, the default settings folder needs nothing.
        ScopedEnv none("PELLOM_WINDIR", "");
        form.UpdateStartupShortcut(true);
        entry = pellom::ReadWholeFile(autostart).value_or("");
        EXPECT_EQ(entry.find("PELLOM_WINDIR"), std::string::npos) << entry;
        EXPECT_NE(entry.find("Exec=\"/"), std::string::npos) << entry;
    }

    TfrmOptions off;
    off.LoadOptionsForm(1);
    // A fresh form loads the box as checked from the stored StartOnBoot.
    EXPECT_TRUE(off.Checked("cbxStartOnBoot"));
    off.Click("cbxStartOnBoot");
    off.SaveOptionsForm();
    EXPECT_FALSE(fs::exists(autostart));
    // A second save with the entry already gone must not throw.
    off.SaveOptionsForm(); // a missing entry is no error

    // Run by the service: the box is hidden and unchecked, so a save removes the entry.
    TfrmOptions on;
    on.LoadOptionsForm(1);
    on.Click("cbxStartOnBoot");
    on.SaveOptionsForm();
    ASSERT_TRUE(fs::exists(autostart));
    // With NTService set, the box is hidden and loads unchecked, so saving removes the entry the
    // earlier form made.
    env.Ini().WriteString("GeneralRegistry", "NTService", "1");
    TfrmOptions service;
    service.LoadOptionsForm(1);
    EXPECT_FALSE(service.Visible("cbxStartOnBoot"));
    EXPECT_FALSE(service.Checked("cbxStartOnBoot"));
    service.SaveOptionsForm();
    EXPECT_FALSE(fs::exists(autostart));
}

TEST_F(OptionsTest, EmptyServerLocationPointsBesideThisProgram)
{
    WriteFixture();
    env.Ini().WriteString("GeneralRegistry", "ServerLocation", "");
    TfrmOptions form;
    form.LoadOptionsForm(1);
    form.UpdateStartupShortcut(true);
    // With an empty ServerLocation, the target is LvFTPSrv in ProgramFolder().
    EXPECT_EQ(form.slStartup.Target, ProgramFolder() + "/LvFTPSrv");
    EXPECT_NE(pellom::ReadWholeFile(autostart).value_or("").find(" \"" + ProgramFolder() + "/LvFTPSrv\"\n"),
              std::string::npos);
}

TEST_F(OptionsTest, EntryFailureIsReportedAfterTheOptionsAreSaved)
{
    WriteFixture();
    fs::create_directories(xdg.path + "/config");
    // A plain file sits where the autostart folder should be, so writing the entry fails.
    pellom::WriteFileAtomic(xdg.path + "/config/autostart", "not a folder");
    TfrmOptions form;
    form.LoadOptionsForm(1);
    form.Click("cbxStartOnBoot");
    form.Edit("edtSOName", "Night shift");
    try {
        form.SaveOptionsForm();
        ADD_FAILURE() << "no error for the entry";
    } catch (const std::runtime_error& e) {
        // The error is raised only after the options are stored, and its text says so.
        EXPECT_NE(std::string(e.what()).find("The options were saved"), std::string::npos) << e.what();
    }
    EXPECT_EQ(env.Ini().ReadString("FTP_1", "SupervisorName"), "Night shift");
    // Both the edit and StartOnBoot are stored despite the entry failure.
    EXPECT_EQ(env.Ini().ReadString("FTP_1", "StartOnBoot"), "1");
}

TEST_F(OptionsTest, FoldersAreStoredBareAndCreated)
{
    WriteFixture();
    TfrmOptions form;
    form.LoadOptionsForm(1);
    const std::string anon = env.dir.path + "/new anon";
    // Surrounding double quotes are stripped before storing, and the folder is created.
    form.Edit("edtAnonymDir", "\"" + anon + "\"");
    form.Edit("edtHome", "\"/home/%%User%%\"");
    // The memo's lines are stored joined with pipes, blank-looking line included. Only the
    // absolute folders are created; the relative line is kept as text and not created in the
    // working folder.
    form.Edit("memAnonymWriteDirs", env.dir.path + "/up/a\n  \nrelative/dir\n" + env.dir.path + "/up/b");
    form.SaveOptionsForm();
    EXPECT_EQ(env.Ini().ReadString("FTP_1", "AnonymousDirectory"), anon);
    EXPECT_EQ(env.Ini().ReadString("FTP_1", "NTUserLocation"), "/home/%%User%%");
    EXPECT_TRUE(fs::is_directory(anon));
    EXPECT_TRUE(fs::is_directory(env.dir.path + "/up/a"));
    EXPECT_TRUE(fs::is_directory(env.dir.path + "/up/b"));
    EXPECT_FALSE(fs::exists("relative"));
    EXPECT_EQ(env.Ini().ReadString("FTP_1", "AnonymWriteDirs"),
              env.dir.path + "/up/a|  |relative/dir|" + env.dir.path + "/up/b");
}

TEST_F(OptionsTest, NTPageFollowsItsSwitchAndTheGroupMode)
{
    WriteFixture();
    // Two groups for the group combo; "_Anonymous" is the one whose members get no own rights.
    pellom::WriteFileAtomic(env.groupsFile, "_Anonymous|1|1|||0000010000|0|0|1|0|0||10\r\n"
                                            "Manual|0|0|||0000011100|0|0|1|0|0||10\r\n");
    TfrmOptions form;
    form.LoadOptionsForm(1);
    // Before cbxNTLogon is clicked, its group box is hidden, LMDLabelFill1 is shown, and edtDomain
    // is disabled.
    EXPECT_FALSE(form.Visible("gbxNTLogon"));
    EXPECT_TRUE(form.Visible("LMDLabelFill1"));
    EXPECT_FALSE(form.Enabled("edtDomain"));
    form.Click("cbxNTLogon");
    EXPECT_TRUE(form.Enabled("edtDomain"));
    EXPECT_TRUE(form.Enabled("cbxChangePass"));

    // The lower-case name still hides the rights panel, so the group name is matched without
    // regard to case.
    form.Edit("cbxGroups", "_anonymous"); // controlled by group: no own rights
    EXPECT_FALSE(form.OptionsPanelVisible);
    form.Edit("cbxGroups", "Manual");
    EXPECT_TRUE(form.OptionsPanelVisible);
    // A name not in the groups file leaves the panel visible.
    form.Edit("cbxGroups", "nobody");
    EXPECT_TRUE(form.OptionsPanelVisible);

    // The group editor opened from here: the lists follow the file.
    prompter.groupsForm = [](TfrmGroups& g) {
        g.btnNewClick();
        g.edtName = "Domain users";
        g.btnOkClick();
    };
    form.btnGroupsClick();
    EXPECT_EQ(form.GroupItems.back(), "Domain users");

    form.LMDLabelFill1Click();
    // The help document is missing beside the program, so the prompter records one offered address
    // and the missing document's path.
    form.SpeedButton1Click(); // no help document beside the program: the offer to fetch it
    ASSERT_EQ(prompter.urls.size(), 1u);
    EXPECT_EQ(prompter.urls[0], kMakerWebAddress);
    EXPECT_EQ(prompter.missingHelp, std::vector<std::string>{HelpDocumentPath()});
}

// Exec values follow the desktop entry rules. Every argument is double-quoted; $, ` and " inside
// an argument get a backslash, and each backslash is then doubled again by the file's string
// escaping. % becomes %%. For example, /a/100%/b\c becomes "/a/100%%/b\\\\c", with four
// backslashes.
TEST(DesktopEntry, ExecValueQuotesEveryArgument)
{
    const struct {
        std::string program;
        std::string exec;
    } cases[] = {
        {"/opt/pellom/LvFTPSrv", "\"/opt/pellom/LvFTPSrv\""},
        {"/opt/my bin/LvFTPSrv", "\"/opt/my bin/LvFTPSrv\""},
        {"/a/$HOME/`x`/\"q\"", "\"/a/\\\\$HOME/\\\\`x\\\\`/\\\\\"q\\\\\"\""},
        {"/a/100%/b\\c", "\"/a/100%%/b\\\\\\\\c\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DesktopExecValue(c.program, {}), c.exec) << c.program;
    // Extra arguments are quoted the same way and separated by single spaces.
    EXPECT_EQ(DesktopExecValue("/p", {"/delay"}), "\"/p\" \"/delay\"");
    // A line break cannot appear in an Exec value, so it throws instead.
    EXPECT_THROW(DesktopExecValue("/a\nb", {}), std::runtime_error);
}

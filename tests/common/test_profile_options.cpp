/*
 * Tests how TFtpOptionsObject loads, defaults and saves one server's options in the [FTP_<n>]
 * section of the profiles file that DataModelEnv sets up for each test. LoadOptions fills absent
 * keys with defaults, converts a plain AdminPassword to scrambled hex once, records that
 * conversion in [Global], and creates the default folders. DefaultOptions gives the same values
 * without touching the file or the disk. SaveOptions, SaveOptionsAndFree and SaveChangedKeys write
 * values back. The tests pin the key order, the all-or-nothing failure on line breaks, and how
 * errors reach OnLoadError or the process-wide sink.
 */
#include "datamodel_env.h"

#include "common/builtin.h"
#include "common/profile_options.h"
#include "common/scrambler.h"
#include "common/serverutils.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/resource.h>
#include <unistd.h>

using namespace pellom;

namespace {

// The keys of [FTP_<n>] in the order every save writes them.
const std::vector<std::string> kSavedKeys = {"Port",
                                             "Addr",
                                             "Banner",
                                             "IdleTimeout",
                                             "AllowPASV",
                                             "Anonymous",
                                             "AnonymousGroup",
                                             "StartOnBoot",
                                             "AllowedIps",
                                             "DisAllowedIps",
                                             "AllowMultipleLogins",
                                             "NumClientLogins",
                                             "RemoteAdmin",
                                             "AdminPort",
                                             "SupervisorEmail",
                                             "SupervisorName",
                                             "SmtpServer",
                                             "AdminLogin",
                                             "AdminPassword",
                                             "AdminAddr",
                                             "AnonymWriteDirs",
                                             "MsgAnonym",
                                             "MsgAuth",
                                             "Goodbye",
                                             "MaxConnections",
                                             "SpeedLimit",
                                             "DefaultDirectory",
                                             "AnonymousDirectory",
                                             "Servername",
                                             "NTUserGroup",
                                             "NTAllowLogon",
                                             "NTDomain",
                                             "NTUserLocation",
                                             "NTCanRead",
                                             "NTCanWrite",
                                             "NTCanMkd",
                                             "NTCanDele",
                                             "NTCanRmd",
                                             "NTQuota",
                                             "NTSpeedLimit",
                                             "NTCanZip",
                                             "NTCanUnZip",
                                             "NTCanCopy",
                                             "NTCanExec",
                                             "NTCanChangePass",
                                             "BanningOn",
                                             "BanRetries",
                                             "BanHours",
                                             "AdminCanChange",
                                             "KickingOn",
                                             "KickRetries",
                                             "KeepLogsDays",
                                             "KeepMonthLogsDays",
                                             "SystemLogs"};

// Lists a section's key names in the order ReadSectionValues returns them, so tests can compare
// both which keys exist and their order; an absent section gives an empty list.
std::vector<std::string> KeysOf(const IniFile& ini, const std::string& section)
{
    std::vector<std::string> keys;
    for (auto& kv : ini.ReadSectionValues(section))
        keys.push_back(kv.first);
    return keys;
}

} // namespace

TEST(ProfileOptions, EmptyFileGivesDefaultsAndOnlyTheConvertedPassword)
{
    DataModelEnv env;
    TFtpOptionsObject o;
    // Loading an empty file for server 3 must fill every field from built-in defaults; the
    // ServerNumber check below shows the number is also stored.
    o.LoadOptions(3);

    EXPECT_EQ(o.Port, 21);
    // The admin port default depends on the server number: 8882 here, and 8881 for server 2 in the
    // next test.
    EXPECT_EQ(o.AdminPort, 8882);
    EXPECT_EQ(o.Addr, "0.0.0.0");
    EXPECT_EQ(o.AdminAddr, DefaultLocalIP);
    EXPECT_EQ(o.Banner, "FTP Server ready");
    EXPECT_EQ(o.IdleTimeout, 900);
    EXPECT_TRUE(o.AllowPASV);
    EXPECT_TRUE(o.Anonymous);
    EXPECT_EQ(o.AnonymousGroup, "_Anonymous");
    EXPECT_EQ(o.AllowedIps, "*.*.*.*");
    EXPECT_EQ(o.NumClientLogins, 10);
    EXPECT_EQ(o.AdminLogin, BuiltIns().DefaultAdminLogin);
    EXPECT_EQ(o.GetAdminPassword(), BuiltIns().DefaultAdminPassword);
    EXPECT_EQ(o.MsgAnonym.substr(0, 36), "Wecome to our anonymous FTP Server.|");
    EXPECT_EQ(o.MsgAuth.substr(0, 36), "Welcome to our FTP Server, %%name%%.");
    EXPECT_EQ(o.Goodbye, "Thank you for your visit.");
    EXPECT_EQ(o.DefaultDirectory, env.server + "/ftproot/users");
    EXPECT_EQ(o.AnonymousDirectory, env.server + "/ftproot/anonymous");
    EXPECT_EQ(o.NTUserLocation, env.server + "/ftproot/users/%%USER%%");
    EXPECT_EQ(o.ServerName, "FTP Server");
    EXPECT_EQ(o.NTUserGroup, "_Manual");
    EXPECT_TRUE(o.NTCanRead && o.NTCanWrite && o.NTCanMkd && o.NTCanDele && o.NTCanRmd);
    EXPECT_FALSE(o.NTCanZip || o.NTCanUnZip || o.NTCanCopy || o.NTCanExec || o.NTCanChangePass);
    EXPECT_EQ(o.NTQuota, 100);
    EXPECT_TRUE(o.BanningOn);
    EXPECT_EQ(o.BanRetries, 3);
    EXPECT_EQ(o.BanHours, 2);
    EXPECT_EQ(o.KickRetries, 15);
    EXPECT_TRUE(o.AdminCanChange);
    // Thirteen flags, one character each, with '1' meaning on.
    EXPECT_EQ(o.SystemLogsText(), "1011100110011");
    EXPECT_EQ(o.ServerNumber, 3);
    // The forms' fallbacks come from DefaultOptions: it must read as the file does.
    EXPECT_TRUE(DefaultOptions(3) == o);

    IniFile ini = env.Ini();
    // Loading wrote back only the scrambled AdminPassword, not the defaults; the [Global] key
    // named after the server number, set to 1, marks that conversion as done.
    EXPECT_EQ(KeysOf(ini, "FTP_3"), std::vector<std::string>{"AdminPassword"});
    EXPECT_EQ(ini.ReadString("FTP_3", "AdminPassword"), ScrambleToHex(BuiltIns().DefaultAdminPassword, AdminKey()));
    EXPECT_EQ(KeysOf(ini, "Global"), std::vector<std::string>{"4.8.0.0_3"});
    EXPECT_EQ(ini.ReadString("Global", "4.8.0.0_3"), "1");
    // Loading also creates both folders, and env.folderErrors staying empty shows no creation
    // failure reached the process-wide sink.
    EXPECT_TRUE(std::filesystem::is_directory(o.DefaultDirectory));
    EXPECT_TRUE(std::filesystem::is_directory(o.AnonymousDirectory));
    EXPECT_TRUE(env.folderErrors.empty());
}

TEST(ProfileOptions, DefaultOptionsNeitherReadNorWriteTheFile)
{
    DataModelEnv env;
    env.Ini().WriteString("FTP_2", "Port", "2121");
    // The file's Port=2121 is ignored, because DefaultOptions builds its values from defaults
    // alone.
    const TFtpOptionsObject o = DefaultOptions(2);
    EXPECT_EQ(o.Port, 21);
    EXPECT_EQ(o.AdminPort, 8881);
    EXPECT_EQ(o.GetAdminPassword(), BuiltIns().DefaultAdminPassword);
    // No password conversion stored and no folder made.
    IniFile ini = env.Ini();
    EXPECT_EQ(KeysOf(ini, "FTP_2"), std::vector<std::string>{"Port"});
    EXPECT_TRUE(KeysOf(ini, "Global").empty());
    EXPECT_FALSE(std::filesystem::exists(o.DefaultDirectory));
    EXPECT_FALSE(std::filesystem::exists(o.AnonymousDirectory));
}

TEST(ProfileOptions, PlainAdminPasswordIsConvertedOnce)
{
    DataModelEnv env;
    // A plain password with no flag in [Global] is what the file holds before any conversion.
    env.Ini().WriteString("FTP_1", "AdminPassword", "hunter2");
    TFtpOptionsObject a;
    a.LoadOptions(1);
    EXPECT_EQ(a.GetAdminPassword(), "hunter2");
    // Snapshot after the first load, to prove the second load writes nothing.
    const std::string afterFirst = env.ProfilesText();
    EXPECT_EQ(env.Ini().ReadString("FTP_1", "AdminPassword"), ScrambleToHex("hunter2", AdminKey()));

    TFtpOptionsObject b;
    // The flag set by the first load makes this load unscramble the stored hex instead of
    // converting again, so the file text stays byte-for-byte the same.
    b.LoadOptions(1);
    EXPECT_EQ(b.GetAdminPassword(), "hunter2");
    EXPECT_EQ(env.ProfilesText(), afterFirst);
}

TEST(ProfileOptions, ConvertedFlagWithoutPasswordGivesTheScrambledDefault)
{
    DataModelEnv env;
    // Setting only the flag makes the loader treat AdminPassword as already scrambled; with the
    // key absent it falls back to the default password without writing the key.
    env.Ini().WriteString("Global", "4.8.0.0_2", "1");
    TFtpOptionsObject o;
    o.LoadOptions(2);
    EXPECT_EQ(o.GetAdminPassword(), BuiltIns().DefaultAdminPassword);
    EXPECT_FALSE(env.Ini().ValueExists("FTP_2", "AdminPassword"));
    // A hand-typed plain password under the flag can't be unscrambled.
    env.Ini().WriteString("FTP_2", "AdminPassword", "not hex");
    TFtpOptionsObject p;
    p.LoadOptions(2);
    // LoadOptions itself succeeds; the bad hex is only rejected when the password is read.
    EXPECT_THROW(p.GetAdminPassword(), EConvertError);
}

TEST(ProfileOptions, DependentDefaults)
{
    // Each case writes keys to [FTP_1] and gives the expected NTCanDele, NTCanRmd, Addr, AdminAddr
    // and NTUserLocation; dflt stands for the value derived from other fields.
    struct Case {
        std::vector<std::pair<std::string, std::string>> keys;
        bool dele, rmd;
        std::string addr, adminAddr, userLocation;
    };
    const std::string dflt = "(default)";
    const Case cases[] = {
        {{{"NTCanWrite", "0"}}, false, false, "0.0.0.0", dflt, dflt},
        {{{"NTCanDele", "0"}}, false, false, "0.0.0.0", dflt, dflt},
        {{{"NTCanWrite", "0"}, {"NTCanDele", "1"}}, true, true, "0.0.0.0", dflt, dflt},
        {{{"NTCanRmd", "0"}}, true, false, "0.0.0.0", dflt, dflt},
        {{{"Addr", "10.1.2.3"}}, true, true, "10.1.2.3", "10.1.2.3", dflt},
        {{{"Addr", "10.1.2.3"}, {"AdminAddr", "0.0.0.0"}}, true, true, "10.1.2.3", DefaultLocalIP, dflt},
        {{{"DefaultDirectory", "/srv/ftp"}}, true, true, "0.0.0.0", dflt, "/srv/ftp/%%USER%%"},
    };
    for (const Case& c : cases) {
        // A fresh environment per case, so no key from an earlier case leaks in.
        DataModelEnv env;
        for (auto& [k, v] : c.keys)
            env.Ini().WriteString("FTP_1", k, v);
        TFtpOptionsObject o;
        o.LoadOptions(1);
        // Only the first key labels the case, so cases that share it (NTCanWrite, Addr) are told
        // apart by the failure details.
        SCOPED_TRACE(c.keys.front().first + "=" + c.keys.front().second);
        EXPECT_EQ(o.NTCanDele, c.dele);
        EXPECT_EQ(o.NTCanRmd, c.rmd);
        EXPECT_EQ(o.Addr, c.addr);
        EXPECT_EQ(o.AdminAddr, c.adminAddr == dflt ? DefaultLocalIP : c.adminAddr);
        EXPECT_EQ(o.NTUserLocation, c.userLocation == dflt ? o.DefaultDirectory + "/%%USER%%" : c.userLocation);
    }
}

TEST(ProfileOptions, SystemLogsText)
{
    struct Case {
        std::string text;
        std::string flags;
    };
    // Each character sets one flag in order, and anything but '1' reads as off ("1x1" gives on,
    // off, on). Short text is padded with off, and text past thirteen characters is dropped.
    const Case cases[] = {
        {"1", "1000000000000"},
        {"01111111111110000", "0111111111111"},
        {"", "0000000000000"},
        {"1x1", "1010000000000"},
    };
    for (const Case& c : cases) {
        DataModelEnv env;
        env.Ini().WriteString("FTP_1", "SystemLogs", c.text);
        TFtpOptionsObject o;
        o.LoadOptions(1);
        EXPECT_EQ(o.SystemLogsText(), c.flags) << c.text;
    }
}

TEST(ProfileOptions, EveryKeySurvivesSaveAndLoadInTheFixedOrder)
{
    DataModelEnv env;
    // NumServers and a key the saver doesn't own are set first, to check that saving keeps both.
    env.Ini().WriteInteger("General", "NumServers", 4);
    env.Ini().WriteString("FTP_4", "SomeoneElsesKey", "kept");

    // Every saved field gets a non-default value, so a key that is skipped or read back wrong
    // shows up in the comparison.
    TFtpOptionsObject o;
    o.Port = 2121;
    o.Addr = "127.0.0.2";
    o.Banner = "Hi there";
    o.IdleTimeout = 61;
    o.AllowPASV = false;
    o.Anonymous = false;
    o.AnonymousGroup = "guests";
    o.StartOnBoot = true;
    o.AllowedIps = "10.*|192.168.1.1-192.168.1.9";
    o.DisAllowedIps = "10.0.0.66";
    o.AllowMultipleLogins = false;
    o.NumClientLogins = 7;
    o.RemoteAdmin = false;
    o.AdminPort = 9999;
    o.SupervisorEmail = "boss@example.org";
    o.SupervisorName = "Boss";
    o.SmtpServer = "smtp.example.org";
    o.AdminLogin = "root";
    o.SetAdminPassword("s3cret");
    o.AdminAddr = "127.0.0.3";
    o.MsgAnonym = "anon|msg";
    o.MsgAuth = "auth|msg";
    o.Goodbye = "bye|now";
    o.AnonymWriteDirs = "/incoming";
    o.MaxConnections = 33;
    o.SpeedLimit = 4096;
    o.DefaultDirectory = env.dir.path + "/users";
    o.AnonymousDirectory = env.dir.path + "/anon";
    o.ServerName = "Main";
    o.NTAllowLogon = true;
    o.NTUserGroup = "staff;ops";
    o.NTDomain = "CORP";
    o.NTUserLocation = env.dir.path + "/home/%%USER%%";
    o.NTCanRead = false;
    o.NTCanWrite = false;
    o.NTCanMkd = false;
    o.NTCanDele = false;
    o.NTCanRmd = false;
    o.NTQuota = 250;
    o.NTCanZip = true;
    o.NTCanUnZip = true;
    o.NTCanCopy = true;
    o.NTCanExec = true;
    o.NTCanChangePass = true;
    o.BanningOn = false;
    o.BanRetries = 9;
    o.BanHours = 5;
    o.KickingOn = false;
    o.KickRetries = 44;
    o.NTSpeedLimit = 777;
    o.AdminCanChange = false;
    o.KeepLogsDays = 30;
    o.KeepMonthLogsDays = 365;
    // Thirteen flags, expected below as 1100101011010.
    o.SystemLogs = {true, true, false, false, true, false, true, false, true, true, false, true, false};
    o.ServerNumber = 4;
    // Saving server 4 also sets its conversion flag in [Global], which is checked below.
    o.SaveOptionsAndFree(4);

    IniFile ini = env.Ini();
    std::vector<std::string> expected = {"SomeoneElsesKey"};
    expected.insert(expected.end(), kSavedKeys.begin(), kSavedKeys.end());
    // The foreign key keeps its place first, and the saved keys follow in kSavedKeys order.
    EXPECT_EQ(KeysOf(ini, "FTP_4"), expected);
    EXPECT_EQ(ini.ReadString("FTP_4", "SomeoneElsesKey"), "kept");
    EXPECT_EQ(ini.ReadInteger("General", "NumServers", 0), 4);
    EXPECT_EQ(ini.ReadString("Global", "4.8.0.0_4"), "1");
    EXPECT_EQ(ini.ReadString("FTP_4", "BanHours"), "5");
    EXPECT_EQ(ini.ReadString("FTP_4", "Servername"), "Main");
    EXPECT_EQ(ini.ReadString("FTP_4", "SystemLogs"), "1100101011010");

    TFtpOptionsObject back;
    back.LoadOptions(4);
    // Comparing the whole object checks that every field round-trips, including ServerNumber.
    EXPECT_TRUE(back == o);
    EXPECT_EQ(back.GetAdminPassword(), "s3cret");
    EXPECT_EQ(back.BanHours, 5);

    // Saving what was loaded changes nothing.
    const std::string before = env.ProfilesText();
    back.SaveOptions(4);
    EXPECT_EQ(env.ProfilesText(), before);
}

TEST(ProfileOptions, ALineBreakInAValueWritesNothing)
{
    DataModelEnv env;
    TFtpOptionsObject o;
    o.LoadOptions(1);
    const std::string before = env.ProfilesText();
    o.Port = 2121;
    // The CR LF would start a new line holding an [FTP_2] header, so the save must throw instead
    // of writing.
    o.Banner = "Hello\r\n[FTP_2]\r\nAnonymous=1";
    EXPECT_THROW(o.SaveOptions(1), std::runtime_error);
    // The Port change is not written either, so the whole save fails, not only the bad key.
    EXPECT_EQ(env.ProfilesText(), before);
}

TEST(ProfileOptions, LongValuesAreNotCut)
{
    DataModelEnv env;
    TFtpOptionsObject o;
    o.LoadOptions(1);
    // 5000 characters, to check that neither save nor load caps value length.
    o.MsgAuth = std::string(5000, 'm');
    o.SaveOptions(1);
    TFtpOptionsObject back;
    back.LoadOptions(1);
    EXPECT_EQ(back.MsgAuth.size(), 5000u);
}

TEST(ProfileOptions, FolderThatCantBeCreatedIsReportedAndLoadingGoesOn)
{
    DataModelEnv env;
    const std::string blocker = env.dir.path + "/plainfile";
    // A plain file sits where a folder is needed, so creating blocker/users fails.
    WriteFileAtomic(blocker, "x");
    env.Ini().WriteString("FTP_1", "DefaultDirectory", blocker + "/users");
    env.Ini().WriteString("FTP_1", "Port", "2100");

    std::vector<std::string> own;
    TFtpOptionsObject o;
    // An own sink receives the message instead of the process-wide one.
    o.OnLoadError = [&](const std::string& s) { own.push_back(s); };
    o.LoadOptions(1);
    ASSERT_EQ(own.size(), 1u);
    // The message text is pinned exactly as produced, doubled quote and two CRs included.
    EXPECT_EQ(own[0],
              "Unable to create directory \"" + blocker + "/users\"\"...\r\rPlease manually create this directory!");
    // Other keys still load after the folder failure.
    EXPECT_EQ(o.Port, 2100);
    EXPECT_EQ(o.ServerName, "FTP Server");
    EXPECT_TRUE(env.folderErrors.empty());

    // Without an own sink the process-wide one gets it.
    TFtpOptionsObject p;
    // p has no OnLoadError, so the same failure goes to env.folderErrors.
    p.LoadOptions(1);
    EXPECT_EQ(env.folderErrors.size(), 1u);
}

TEST(ProfileOptions, NumbersReadLikeTheIniLayer)
{
    // The expected values come from IniFile's own ReadInteger and ReadBool with the same defaults,
    // so for spaces, prefixes, signs, junk, overflow and decimals the options loader must parse
    // exactly as the ini layer does.
    for (const char* text : {" 2121 ", "0x1F", "$10", "-5", "+7", "abc", "", "12abc", "99999999999999999999", "1.5"}) {
        DataModelEnv env;
        env.Ini().WriteString("FTP_1", "Port", text);
        env.Ini().WriteString("FTP_1", "AllowPASV", text);
        TFtpOptionsObject o;
        o.LoadOptions(1);
        EXPECT_EQ(o.Port, env.Ini().ReadInteger("FTP_1", "Port", 21)) << text;
        EXPECT_EQ(o.AllowPASV, env.Ini().ReadBool("FTP_1", "AllowPASV", true)) << text;
    }
}

// A form writes what it shows and the user changed: keys outside its list,
// and keys it leaves as they are, keep what the file says (set there by
// another program, or resolved only in memory like AdminAddr "0.0.0.0").
TEST(ProfileOptions, SavingChangedKeysWritesOnlyListedKeysThatChanged)
{
    DataModelEnv env;
    env.Ini().WriteString("FTP_1", "Port", "2121");
    env.Ini().WriteString("FTP_1", "AdminAddr", "0.0.0.0");
    env.Ini().WriteString("FTP_1", "SystemLogs", "1111111111111");
    TFtpOptionsObject before;
    before.ReadOptions(1);
    const std::string file = testsupport::ReadFile(env.Ini().FileName());
    TFtpOptionsObject after = before;
    // Nothing changed, so zero keys are written and the file bytes stay the same.
    EXPECT_EQ(after.SaveChangedKeys(1, before, {"Port", "Banner", "AdminAddr", "SystemLogs"}), 0);
    EXPECT_EQ(testsupport::ReadFile(env.Ini().FileName()), file);

    after.Port = 4021;
    after.Banner = "Hello";
    after.KeepLogsDays = 9; // not listed
    after.SystemLogs[0] = false;
    // Returns 2: Port (listed as "port", so names match ignoring case) and Banner. AdminAddr is
    // listed but unchanged, and KeepLogsDays and SystemLogs changed but aren't listed.
    EXPECT_EQ(after.SaveChangedKeys(1, before, {"port", "Banner", "AdminAddr"}), 2);
    const IniFile& ini = env.Ini();
    EXPECT_EQ(ini.ReadString("FTP_1", "Port"), "4021");
    EXPECT_EQ(ini.ReadString("FTP_1", "Banner"), "Hello");
    EXPECT_EQ(ini.ReadString("FTP_1", "AdminAddr"), "0.0.0.0");
    EXPECT_EQ(ini.ReadString("FTP_1", "SystemLogs"), "1111111111111");
    // KeepLogsDays was never in the file and still isn't.
    EXPECT_EQ(ini.ReadString("FTP_1", "KeepLogsDays", "absent"), "absent");
}

TEST(ProfileOptions, ConversionThatCantBeWrittenStillLoads)
{
    DataModelEnv env;
    env.Ini().WriteString("FTP_1", "AdminPassword", "plain");
    const std::string before = env.ProfilesText();
    std::vector<std::string> errors;
    TFtpOptionsObject o;
    o.OnLoadError = [&](const std::string& s) { errors.push_back(s); };
    {
        // Every write fails (EFBIG), also for root.
        struct rlimit old { };
        ::getrlimit(RLIMIT_FSIZE, &old);
        // SIGXFSZ is ignored so that going over the limit returns an error instead of killing the
        // test process.
        auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit tiny = old;
        // An 8-byte cap on file size makes the conversion write fail.
        tiny.rlim_cur = 8;
        ::setrlimit(RLIMIT_FSIZE, &tiny);
        // The limits and the handler are restored right after loading, so later checks can read
        // and write normally.
        o.LoadOptions(1);
        ::setrlimit(RLIMIT_FSIZE, &old);
        ::signal(SIGXFSZ, oldHandler);
    }
    // The write failed, yet the plain password is in memory, one error reached OnLoadError, the
    // file is unchanged and the other defaults still loaded.
    EXPECT_EQ(o.GetAdminPassword(), "plain");
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_EQ(env.ProfilesText(), before);
    EXPECT_EQ(o.Port, 21);
}

TEST(ProfileOptions, GeneralRegistryReaders)
{
    DataModelEnv env;
    // Absent entries give an empty string and false.
    EXPECT_EQ(ReadGeneralRegistry("ConfigLocation"), "");
    EXPECT_FALSE(ReadGeneralRegistryBool("NTService"));
    // Section and key names are written in different case from how they are read, so lookups
    // ignore case; the value 2 reads as true.
    env.Ini().WriteString("generalregistry", "ntservice", "2");
    env.Ini().WriteString("GeneralRegistry", "ConfigLocation", "/opt/pellom/LvFTPCfg");
    EXPECT_TRUE(ReadGeneralRegistryBool("NTService"));
    EXPECT_EQ(ReadGeneralRegistry("configlocation"), "/opt/pellom/LvFTPCfg");
}

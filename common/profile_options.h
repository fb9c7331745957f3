// The profile INI file "PellomProfiles.dat" in the settings folder and the
// options of one server profile ([FTP_<n>]).
#pragma once
#include "common/serverutils.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pellom {

// Full path of "PellomProfiles.dat" in the settings folder.
std::string ProfilesFileName();

// The most server profiles the desktop programs (the configuration program,
// the tray monitor) show, poll and renumber: a profile file naming more is
// read as this many, and the program says so.
constexpr int kMaxProfiles = 100;
// [General] NumServers, 1 to kMaxProfiles; capped, when given, tells whether
// the file names more.
int ConfiguredProfileCount(bool* capped = nullptr);
// The start of what a program tells when the file names more profiles than
// kMaxProfiles: "The profile file names <n> server profiles (...). This
// program handles at most 100"; each program adds what it does then.
std::string ProfileCapText();

// [GeneralRegistry] Key as text (empty when absent) or as a boolean (false
// when absent).
std::string ReadGeneralRegistry(const std::string& key);
bool ReadGeneralRegistryBool(const std::string& key);

// Whether the server runs under the service module (the meaning of
// [GeneralRegistry] NTService): the service module starts the server with
// PELLOM_SERVICE=1; the INI key still counts.
bool RunsUnderService(const std::string& profilesFile = ProfilesFileName());

// Started by the service module itself (PELLOM_SERVICE=1). Such a server
// restarts by ending with kServiceRestartExitCode: the service module
// launches it again. A copy started beside it would end with the service.
// After a listener that kept failing it ends with kServiceRetryExitCode:
// the service module counts those restarts and starts the server with
// "/restarts=<count>", so that it waits longer before the next one.
bool StartedByServiceModule();
constexpr int kServiceRestartExitCode = 75;
constexpr int kServiceRetryExitCode = 76;

constexpr int kSystemLogCount = 13;
// The "SystemLogs" option's default: which log categories are written.
inline constexpr const char* kSystemLogsDefault = "1011100110011";

// A quota in megabytes that still fits the byte counters (64-bit).
constexpr int64_t kMaxQuotaMB = INT64_MAX >> 20;

// The values a number option may take: the forms that edit the options
// refuse others.
struct TOptionRange {
    int64_t Low;
    int64_t High;
};
// The range of a number option (key without regard to case); nullopt for a
// key that is no number or has no limits.
std::optional<TOptionRange> OptionRange(const std::string& key);

// One profile's options. A plain value: LoadOptions fills it from [FTP_<n>],
// SaveOptions writes it back in one atomic, locked rewrite of the file.
class TFtpOptionsObject {
public:
    int64_t Port = 0;
    std::string Addr;
    std::string Banner;
    int64_t IdleTimeout = 0;
    bool AllowPASV = false;
    bool Anonymous = false;
    std::string AnonymousGroup;
    bool StartOnBoot = false;
    std::string AllowedIps;
    std::string DisAllowedIps;
    bool AllowMultipleLogins = false;
    int64_t NumClientLogins = 0;
    bool RemoteAdmin = false;
    int64_t AdminPort = 0;
    std::string SupervisorEmail;
    std::string SupervisorName;
    std::string SmtpServer;
    std::string AdminLogin;
    std::string AdminPassword; // scrambled hex text (administrator key)
    std::string AdminAddr;
    std::string MsgAnonym;
    std::string MsgAuth;
    std::string Goodbye;
    std::string AnonymWriteDirs;
    int64_t MaxConnections = 0;
    int64_t SpeedLimit = 0;
    std::string DefaultDirectory;
    std::string AnonymousDirectory;
    std::string ServerName; // key "Servername"
    bool NTAllowLogon = false;
    std::string NTUserGroup;
    std::string NTDomain;
    std::string NTUserLocation;
    bool NTCanRead = false;
    bool NTCanWrite = false;
    bool NTCanMkd = false;
    bool NTCanDele = false;
    bool NTCanRmd = false;
    int64_t NTQuota = 0;
    bool NTCanZip = false;
    bool NTCanUnZip = false;
    bool NTCanCopy = false;
    bool NTCanExec = false;
    bool NTCanChangePass = false;
    bool BanningOn = false;
    int64_t BanRetries = 0;
    int64_t BanHours = 0;
    bool KickingOn = false;
    int64_t KickRetries = 0;
    int64_t NTSpeedLimit = 0;
    bool AdminCanChange = false;
    int64_t KeepLogsDays = 0;
    int64_t KeepMonthLogsDays = 0;
    std::array<bool, kSystemLogCount> SystemLogs{};

    int ServerNumber = 0; // profile last loaded

    // Where LoadOptions reports a folder it can't create or a password
    // conversion it can't write (the server logs it, a GUI program shows
    // it); the program-wide error sink (SetErrorSink) when empty. Loading
    // never blocks on it and always completes.
    ErrorSink OnLoadError;

    // Fills every field from [FTP_<n>] with the defaults, converts a plain
    // AdminPassword once, creates missing home base folders. Folder defaults
    // lie below the server folder (ServerPath) and "0.0.0.0" as AdminAddr
    // becomes DefaultLocalIP: programs call InitServerGlobals() first.
    void LoadOptions(int n);
    // The same values without touching anything: no folder is created and
    // a plain AdminPassword is scrambled in memory only. For programs that
    // only look at a profile (names, addresses, folders).
    void ReadOptions(int n);
    // Writes every field to [FTP_<n>] (and [Global] 4.8.0.0_<n>) in one
    // atomic rewrite. Throws std::runtime_error when the file can't be
    // written.
    void SaveOptions(int n) const;
    // Writes only the keys whose values differ from before's (and those the
    // section lacks), so that keys another program changed meanwhile keep
    // their new values; nothing at all when none is to be written. Returns
    // the number of keys written.
    int SaveChangedOptions(int n, const TFtpOptionsObject& before) const;
    // The same, once check has run under the file's lock (as SaveChangedKeys).
    int SaveChangedOptions(int n, const TFtpOptionsObject& before, const std::function<void()>& check) const;
    // The first key changed here (its value differs from before's) that
    // another writer changed too, to another value, since before was read:
    // "<Key>" with the value the file holds now (never an administrator
    // password's); empty when there is none.
    std::string ConflictingKey(int n, const TFtpOptionsObject& before) const;
    // Writes only those of keys (names as in the file, "SystemLogs"
    // included) whose values differ from before's, present in the section
    // or not. Returns the number of keys written.
    int SaveChangedKeys(int n, const TFtpOptionsObject& before, const std::vector<std::string>& keys) const;
    // The same, once check has run under the file's lock (it may read the
    // file, and throws to refuse: then nothing is written). Not run when
    // nothing is to be written.
    int SaveChangedKeys(int n, const TFtpOptionsObject& before, const std::vector<std::string>& keys,
                        const std::function<void()>& check) const;
    // The documented closing call; in C++ the value simply goes out of scope
    // afterwards.
    void SaveOptionsAndFree(int n) const { SaveOptions(n); }

    void SetAdminPassword(const std::string& plain);
    // Throws EConvertError when AdminPassword is not hex text.
    std::string GetAdminPassword() const;

    std::string SystemLogsText() const;

    // The administrator password is empty, the one shipped with every
    // install, or unreadable: the web administration then stays on the
    // loopback address and takes no login with it.
    bool AdminPasswordIsOpen() const;

    bool operator==(const TFtpOptionsObject& o) const;

private:
    void Load(int n, bool sideEffects);
    int Save(int n, const TFtpOptionsObject* before, const std::vector<std::string>* only,
             const std::function<void()>& check = {}) const;
};

// A port of profile n changed from shown to posted (FTP or administration)
// that another listener of the server has: the message channel's TCP port
// or a port of another profile as the profile file holds it. Names the
// clash ("FTP port: 8701 is the message channel's port."); empty when
// there is none. Run it under the profile file's lock.
std::string PortTakenBy(int n, const TFtpOptionsObject& shown, const TFtpOptionsObject& posted);

// The options of profile n when its section holds no key: every default
// comes from the option table. Reads and creates nothing.
TFtpOptionsObject DefaultOptions(int n);

// The name of the web administration's session cookie on an administration
// port: browsers keep cookies per host, not per port.
std::string AdminSessionCookieName(int adminPort);

} // namespace pellom

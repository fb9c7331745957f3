// What is left of the FTP-client units' start-up: four registered message
// names, a dial-up component that, with no dial-up networking on this
// system, finds no phone-book entries and never dials, and the cache folder
// beside the program.
#pragma once
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace pellom {

// The four message names registered at start-up; no program handles them.
const std::vector<std::string>& ClientMessageNames();
// A process-wide id per name (0xC000 upwards), the same for the same name.
unsigned RegisterMessageName(const std::string& name);

class RasNotInstalled : public std::runtime_error {
public:
    RasNotInstalled() : std::runtime_error("RAS not installed") { }
};

enum class TDialMode { dmAsync, dmSync };
enum class TLanguage { English, Czech, Portuguese };

class TDialUp {
public:
    TDialUp();
    virtual ~TDialUp() = default;

    bool Installed = false;
    std::string Username;
    std::string Password;
    TDialMode DialMode = TDialMode::dmAsync;
    std::string Entry;
    TLanguage Language = TLanguage::English;
    std::string DUNA_Key;

    const std::vector<std::string>& Entries() const { return entries_; }
    const std::vector<std::string>& DUNA() const { return duna_; }

    std::function<void(TDialUp*, const char* entryName)> OnEntryGet;
    std::function<void(TDialUp*, int state, int error, const std::string& messageText)> OnAsyncEvent;
    // Never fired here, kept so handlers can be assigned.
    std::function<void(TDialUp*)> OnDialing, OnConnect;
    std::function<void(TDialUp*, int errorCode, const std::string&errorMessage)> OnNotConnected, OnError;
    std::function<void(TDialUp*, void* handle, int status, const std::string& statusString,
                       const std::string& entryName, const std::string& deviceType, const std::string& deviceName)>
        OnActiveConnection;

    // Fills Entries from the phone book; throws RasNotInstalled here.
    int GetEntries();
    // Dial-up adapters of Windows 95/98: always false, DUNA stays empty.
    bool GetDUNAList();
    // The status text of a connection state in Language; a non-zero error
    // gives the system's text for it instead.
    std::string StatusText(int state, int error) const;
    // The 1 ms timer's handler: delivers a pending event through OnAsyncEvent.
    virtual void TimerExpired();

protected:
    bool eventPending_ = false;
    int pendingState_ = 0;
    int pendingError_ = 0;

private:
    std::vector<std::string> entries_;
    std::vector<std::string> duna_;
};

// Looks up a dial-up routine: there is no dial-up library here, so it
// throws RasNotInstalled.
void* GetRasProc(const std::string& name);
// The dial-up text of a RAS error code ("RAS error <n>" here).
std::string RasErrorText(int error);

// The shared dial-up object; null when none was installed (always here).
TDialUp* SharedDialUp();
// Start-up of the client units: registers the messages, probes dial-up
// (the object is dropped again when not Installed), prepares the cache
// folder. Safe to call more than once.
void InitDialUpSupport();
// Creates "DirCache" below programFolder (errors ignored; the hidden and
// system attributes have no counterpart here) and returns today as YYYYMMDD.
int InitDirCache(const std::string& programFolder);

} // namespace pellom

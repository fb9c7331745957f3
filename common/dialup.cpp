/*
 * Sets up one process-wide dial-up helper and the program's DirCache folder. InitDialUpSupport
 * registers the client message names, builds a TDialUp, keeps it only when Installed is set, and
 * publishes it under g_mutex for SharedDialUp. TDialUp's lookups go through GetRasProc, which
 * throws RasNotInstalled for every name. StatusText turns a state or error number into text in the
 * chosen language.
 */
#include "common/dialup.h"

#include "platform/paths.h"

#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>

namespace pellom {

namespace {

// One lock guards both the message-name registry and the shared TDialUp pointer.
std::mutex g_mutex;
std::map<std::string, unsigned> g_messages;
std::unique_ptr<TDialUp> g_dialUp;

struct StatusRow {
    int state;
    const char* english;
    const char* czech;
    const char* portuguese;
};

// Rows are found by state number, and a state missing from the table gives an empty text.
const StatusRow kStatus[] = {
    {0, "Opening port", "Otevírá se port", "Abrindo a porta"},
    {1, "Port opened", "Port otevřen", "Porta aberta"},
    {2, "Connecting device", "Probíhá spojování", "Conectando componente"},
    {3, "Device connected", "Navázáno spojení", "Componente conenctado"},
    {4, "All devices connected", "Všechna zařízení spojena", "Todos componentes conectados"},
    {5, "Start authenticating", "Začínají se ověřovat uživatelské informace", "Iniciando autenticaçao"},
    {6, "Authentication: notify", "Ověření: oznámení", "Autenticaçao: enviando"},
    {7, "Authentication: retry", "Ověření: opakování", "Autenticaçao: Reenviando"},
    {8, "Authentication: callback", "Ověření: zpětné volání", "Autenticaçao: Esperando"},
    {9, "Authentication: change password", "Ověření: změna hesla", "Autenticaçao: Senha incorreta"},
    {10, "Authentication: projecting", "Ověření: návrh", "Autenticaçao: enviando"},
    {11, "Authentication: link speed", "Ověření: spojovací rychlost", "Autenticaçao: Velocidade da linha"},
    {12, "Authentication: acknowledge", "Ověření: potvrzení", "Autenticaçao: enviando"},
    {13, "Authentication: reauthenticate", "Ověření: znovuověření", "Autenticaçao: Re-Autenticando"},
    {14, "Authenticated", "Ověřeno", "Autenticado"},
    {15, "Preparing for callback", "Příprava na zpetné volání", "Preparando para callback"},
    {16, "Waiting for modem reset", "Čeká se na reset modemu", "Esperando Reset do modem"},
    {17, "Waiting for callback", "Čeká se na zpětné volání", "Esperando callback"},
    {18, "Projected", "Navrhnuto", "Enviando"},
    {19, "Start authentication", "Ověřování uživatelských informací", "Autenticaçao iniciada"},
    {20, "Callback complete", "Zpetné volání hotovo", "Callback completo"},
    {21, "Logging on network", "Připojuje se na síť", "Logando na rede"},
    {4096, "Interactive", "Interakce", "Modo Interativo"},
    {4097, "Retry Authentication", "Opakování oveření", "Re-autenticar"},
    {4098, "Callback set by caller", "Zpeětné volání zvoleno uživatelem", "Callback foi conf. pelo destino"},
    {4099, "Password expired", "Platnost hesla vypršela", "Senha inválida"},
    {8192, "Connected", "Spojeno", "Conectado"},
    {8193, "Disconnected", "Rozpojeno", "Desconectado"},
};

} // namespace

const std::vector<std::string>& ClientMessageNames()
{
    static const std::vector<std::string> names = {"Kvx7_DialingStarts", "Kvx7_DialingEnds", "Kvx7_ShowProgress",
                                                   "Kvx7_HideProgress"};
    return names;
}

unsigned RegisterMessageName(const std::string& name)
{
    std::lock_guard lock(g_mutex);
    auto it = g_messages.find(name);
    if (it != g_messages.end())
        return it->second;
    // Ids are given out in registration order from 0xC000 up, so the third new name gets 0xC002.
    // Registering a known name again returns its first id.
    unsigned id = 0xC000u + unsigned(g_messages.size());
    g_messages.emplace(name, id);
    return id;
}

void* GetRasProc(const std::string&)
{
    throw RasNotInstalled();
}

std::string RasErrorText(int error)
{
    return "RAS error " + std::to_string(error);
}

TDialUp::TDialUp()
{
    try {
        // Each lookup is tried on its own, so a failure of the first still lets the second run.
        GetDUNAList();
    } catch (...) {
        // No dial-up on this platform: the list stays empty.
    }
    try {
        GetEntries();
    } catch (...) {
        // No dial-up on this platform: Installed stays false.
    }
    // Installed depends only on the entry list. GetEntries clears it before GetRasProc throws, so
    // it stays empty.
    Installed = !entries_.empty();
}

int TDialUp::GetEntries()
{
    entries_.clear();
    GetRasProc("RasEnumEntries");
    return 0;
}

bool TDialUp::GetDUNAList()
{
    duna_.clear();
    return false;
}

std::string TDialUp::StatusText(int state, int error) const
{
    // A nonzero error takes priority over the state, and its text is cut to 100 bytes.
    if (error != 0)
        return RasErrorText(error).substr(0, 100);
    for (const StatusRow& r : kStatus) {
        if (r.state != state)
            continue;
        // A Language outside these three falls out of the switch, so the result is empty.
        switch (Language) {
        case TLanguage::English: return r.english;
        case TLanguage::Czech: return r.czech;
        case TLanguage::Portuguese: return r.portuguese;
        }
    }
    return {};
}

void TDialUp::TimerExpired()
{
    if (!eventPending_)
        return;
    // The flag is cleared before any callback, so an event arriving while OnAsyncEvent is unset is
    // dropped, not held for a later tick.
    eventPending_ = false;
    if (OnAsyncEvent)
        OnAsyncEvent(this, pendingState_, pendingError_, StatusText(pendingState_, pendingError_));
}

TDialUp* SharedDialUp()
{
    std::lock_guard lock(g_mutex);
    // The pointer stays valid only until a later InitDialUpSupport replaces or resets g_dialUp.
    return g_dialUp.get();
}

int InitDirCache(const std::string& programFolder)
{
    std::error_code ec;
    // Errors are left in ec and ignored. The result is year*10000 + month*100 + day of the local
    // date, so its digits read as YYYYMMDD.
    std::filesystem::create_directories(std::filesystem::path(programFolder) / "DirCache", ec);
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    return (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

void InitDialUpSupport()
{
    for (const std::string& name : ClientMessageNames())
        RegisterMessageName(name);
    auto dialUp = std::make_unique<TDialUp>();
    // A helper that is not Installed is discarded, and SharedDialUp then returns null.
    if (dialUp->Installed)
        dialUp->Language = TLanguage::English;
    else
        dialUp.reset();
    {
        std::lock_guard lock(g_mutex);
        // Any helper published by an earlier call is destroyed here.
        g_dialUp = std::move(dialUp);
    }
    InitDirCache(ProgramFolder());
}

} // namespace pellom

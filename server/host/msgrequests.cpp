#include "server/host/msgrequests.h"
#include "common/fields.h"
#include "common/log_kinds.h"
#include "common/messageport.h"
#include "platform/pathparts.h"
#include <cstdio>

namespace pellom {

namespace {

// Numbers of a request: a sign and decimal digits, 32 bits.
int NumberOr(const std::string& s, int def)
{
    return static_cast<int>(ParseInteger(s, IntegerSyntax{}.In(INT32_MIN, INT32_MAX)).value_or(def));
}

// A request as a log line shows it: printable, and not too long.
std::string ForLog(const std::string& s)
{
    std::string out;
    for (char c : s.substr(0, 200))
        out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
    return s.size() > 200 ? out + "..." : out;
}

} // namespace

std::string SerialStamp(double serial)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15g", serial);
    return buf;
}

std::string SerialStamp(const QDateTime& t)
{
    return SerialStamp(DateTimeToSerial(t));
}

TMessageRequests::TMessageRequests(IProfilePages& pages) : Now(SystemClock()), pages_(pages) { }

void TMessageRequests::NoteRefusal(const std::string& peerKey, const std::string& text)
{
    // A peer that repeats itself must not fill the event log.
    const QDateTime now = Now();
    if (refusals_.size() > 1024)
        std::erase_if(refusals_, [&](const auto& r) { return r.second.logged.secsTo(now) >= 60; });
    auto [it, fresh] = refusals_.try_emplace(peerKey);
    TRefusals& r = it->second;
    if (!fresh && r.logged.secsTo(now) < 60 && r.logged <= now) {
        ++r.quiet;
        return;
    }
    std::string line = text;
    if (r.quiet > 0)
        line += " (" + std::to_string(r.quiet) + " more from this peer since the last such line)";
    r.logged = now;
    r.quiet = 0;
    if (OnRefused)
        OnRefused(line);
}

bool TMessageRequests::KnownCommand(const std::string& command)
{
    static const char* const known[] = {"stopit", "startit", "restart", "reinitialize", "statistics", "closeserver"};
    for (const char* k : known)
        if (command == k)
            return true;
    return false;
}

std::string TMessageRequests::MsgServerInfoRequest(const std::string& sText, const TRequestPeer& peer)
{
    // A request is one line of text. Control bytes in it would be trimmed
    // away ("\x01stopit" read as "stopit") or reach the logs and names: the
    // request is refused before it is looked at.
    if (HasControlBytes(sText)) {
        const std::string who = peer.Describe ? peer.Describe() : std::string("an unknown peer");
        NoteRefusal(peer.Key ? peer.Key() : who,
                    "Message request \"" + ForLog(sText) + "\" from " + who + " refused: it holds control characters");
        return {};
    }
    // A profile number that is not a number, or does not fit one, names no
    // profile: it must not fall back to profile 1.
    const std::optional<TMessageRequestLine> request = ParseMessageRequest(sText);
    if (!request)
        return {};
    const int code = request->Code;
    if (code != kStateQuestion && code != kConnectionInfoQuestion && code != kServerCommand &&
        code != kTerminateRequest)
        return {};
    const int n = request->Profile;
    const std::string& text = request->Text;
    const bool exists = n >= 1 && n <= pages_.PageCount();

    // The channel is open to every local user: what changes the server
    // needs root, the server's own user or its administrators' group.
    const bool changesState =
        code == kServerCommand || (code == kTerminateRequest && AsciiLower(text) == "plmterminate");
    // A peer nobody vouched for may not: a caller that forgot to say who
    // sent the request must not open the server to everyone.
    if (changesState && !(peer.MayChangeState && peer.MayChangeState())) {
        const std::string who = peer.Describe ? peer.Describe() : std::string("an unknown peer");
        NoteRefusal(peer.Key ? peer.Key() : who,
                    "Message request \"" + ForLog(sText) + "\" refused: " + who + " may not control the server");
        return {};
    }

    switch (code) {
    case kStateQuestion: {
        const std::string lower = AsciiLower(text);
        if (lower == "areyouthere?")
            return "answeryes";
        if (lower == "areyouactive?") {
            if (!exists)
                return {};
            return pages_.IsListening(n) ? "answeryes" : "answerno";
        }
        return {};
    }
    case kConnectionInfoQuestion: {
        if (!exists)
            return {};
        const auto info = pages_.ConnectionInfoText(n, text);
        if (!info)
            return {};
        std::string out;
        out.reserve(info->size());
        for (char c : *info) {
            if (c == '\r')
                out += '\xFA';
            else if (c != '\n')
                out += c;
        }
        return out;
    }
    case kServerCommand: {
        // Each request its own stamp, also within one tick of the clock: two
        // requests must never look like one message that arrived twice.
        double stamp = DateTimeToSerial(Now());
        if (stamp <= lastStamp_)
            stamp = lastStamp_ + 1e-9;
        lastStamp_ = stamp;
        const std::string command = std::to_string(n) + ";" + text + ";" + SerialStamp(stamp);
        const bool taken = msMessageNewMessage("Localhost", "CurrentUser", command);
        // An unknown command word is logged and does nothing: no "-OK" for it.
        return taken && KnownCommand(Trim(GetField(command, 2, ';'))) ? "-OK" : "";
    }
    case kTerminateRequest:
        if (AsciiLower(text) == "plmterminate") {
            pages_.TerminateSoon();
            return "-OK";
        }
        return {};
    }
    return {};
}

bool TMessageRequests::msMessageNewMessage(const std::string& ComputerName, const std::string& UserName,
                                           const std::string& Text)
{
    if (busy_)
        return false;
    busy_ = true;
    struct Clear {
        bool& b;
        ~Clear() { b = false; }
    } clear{busy_};

    if (Text == lastCommand_)
        return false;
    lastCommand_ = Text;

    const int n = NumberOr(GetField(Text, 1, ';'), 1);
    const std::string command = Trim(GetField(Text, 2, ';'));
    const bool exists = n >= 1 && n <= pages_.PageCount();
    // Closing and restarting concern the whole program: they also come for
    // a profile added since the start, which only a restart brings in.
    if (!exists && command != "closeserver" && command != "restart")
        return false;

    if (exists)
        pages_.LogActivity(n, ltGood,
                           "\"" + command + "\" posted from \"" + UserName + "\" on \"" + ComputerName +
                               "\" at: " + DateTimeToStr(Now()),
                           lcAdminLogins);

    if (command == "closeserver") {
        pages_.Terminate();
        return true;
    }
    if (command == "restart") {
        pages_.Restart();
        return true;
    }
    pages_.ShowPage(n);
    if (command == "stopit")
        pages_.StopFtpServer(n);
    else if (command == "statistics")
        pages_.WriteStatistics(n);
    else if (command == "reinitialize")
        pages_.Reinitialize(n);
    else if (command == "startit")
        pages_.StartFtpServer(n);
    return true;
}

} // namespace pellom

#include "server/session/ban_kick_counters.h"

#include "common/fields.h"
#include "common/serverutils.h"
#include "platform/atomicfile.h"
#include "platform/datetime.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pellom {

namespace {

std::string& FolderOverride()
{
    static std::string folder;
    return folder;
}

std::string Hex(const std::string& s)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char ch : s) {
        out += digits[ch >> 4];
        out += digits[ch & 15];
    }
    return out;
}

std::string Now()
{
    return DateTimeToFixedText(NowDateTime());
}

// One counter file: its section held as an ordered key-value map. A
// background thread reads the file (the first time, and again when another
// program changed it) and writes it whenever the counters changed, so no
// caller waits on the disk: until a re-read is in, the values read before
// answer, and changes made meanwhile are applied to the new values too.
class TCounterFile {
public:
    using TValues = std::map<std::string, std::string>;
    using TChange = std::function<bool(TValues&)>;

    explicit TCounterFile(const char* Section) : section_(Section), worker_([this] { WorkerLoop(); }) { }

    ~TCounterFile()
    {
        {
            std::lock_guard<std::mutex> g(m_);
            stop_ = true;
        }
        cv_.notify_all();
        worker_.join();
    }

    // Answers fn from the values of the file at path. Only the first read of
    // a file waits for it (the server reads it ahead at its start).
    template <class Fn>
    auto Read(const std::string& path, Fn fn)
    {
        std::unique_lock<std::mutex> l(m_);
        Sync(path, l);
        return fn(static_cast<const TValues&>(values_));
    }

    // Applies fn (true: it changed something) now and, when a re-read of the
    // file is under way, once more to what it brings.
    bool Change(const std::string& path, const TChange& fn)
    {
        std::unique_lock<std::mutex> l(m_);
        Sync(path, l);
        if (loading_)
            replay_.push_back(fn);
        return fn(values_);
    }

    // Starts reading the file at path unless it is read already.
    void Preload(const std::string& path)
    {
        std::unique_lock<std::mutex> l(m_);
        if (path != path_)
            Switch(path, l);
    }

    void Changed(double maxAgeDays)
    {
        {
            std::lock_guard<std::mutex> g(m_);
            maxAgeDays_ = maxAgeDays;
            dirty_ = true;
        }
        cv_.notify_all();
    }

    void Flush()
    {
        std::unique_lock<std::mutex> l(m_);
        idle_.wait(l, [this] { return !dirty_ && !writing_ && !loading_; });
    }

private:
    struct TStamp {
        ino_t ino = 0;
        off_t size = -1;
        timespec mtime{};
        bool operator==(const TStamp& o) const
        {
            return ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
        }
    };

    static TStamp StampOf(const std::string& path)
    {
        TStamp s;
        struct stat st;
        if (::stat(path.c_str(), &st) == 0) {
            s.ino = st.st_ino;
            s.size = st.st_size;
            s.mtime = st.st_mtim;
        }
        return s;
    }

    // Temporary files of a writer that was killed before its rename.
    static void RemoveStaleTemporaries(const std::string& path)
    {
        const size_t slash = path.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
        const std::string prefix = "." + path.substr(slash + 1) + ".tmp.";
        if (DIR* d = ::opendir(dir.c_str())) {
            while (dirent* e = ::readdir(d))
                if (std::string(e->d_name).rfind(prefix, 0) == 0)
                    ::unlink((dir + "/" + e->d_name).c_str());
            ::closedir(d);
        }
    }

    // Another file: what is pending goes to the old one first, then the new
    // one is read.
    void Switch(const std::string& path, std::unique_lock<std::mutex>& l)
    {
        idle_.wait(l, [this] { return !dirty_ && !writing_ && !loading_; });
        if (path == path_)
            return; // another caller switched meanwhile
        path_ = path;
        values_.clear();
        replay_.clear();
        loaded_ = false;
        RemoveStaleTemporaries(path);
        StartLoad();
    }

    void StartLoad()
    {
        loading_ = true;
        cv_.notify_all();
    }

    void Sync(const std::string& path, std::unique_lock<std::mutex>& l)
    {
        if (path != path_) {
            Switch(path, l);
        } else if (loaded_ && !loading_ && !dirty_ && !writing_) {
            // Changed by another program (a ban lifted by hand): a small file
            // is read at once, a long list behind this call, which answers
            // from what we have meanwhile.
            const TStamp now = StampOf(path_);
            if (!(now == stamp_) && now.size <= kReadAtOnce) {
                try {
                    values_ = ReadValues(path_, section_);
                } catch (const std::exception&) {
                    // Unreadable or refused (another user may write it): the
                    // counters in memory stay, and the next change replaces it.
                }
                stamp_ = now;
            } else if (!(now == stamp_)) {
                StartLoad();
            }
        }
        idle_.wait(l, [this] { return loaded_; });
    }

    // Reads the file, without the lock. One pass over its text: the list may
    // hold a hundred thousand addresses, and our own rewrites keep it sorted,
    // so each key goes in at the end of the map.
    static TValues ReadValues(const std::string& path, const std::string& section)
    {
        TValues values;
        const std::optional<std::string> content = ReadWholeFile(path);
        if (!content)
            return values;
        const std::string& t = *content;
        const auto blank = [](char c) { return c == ' ' || c == '\t'; };
        bool inSection = false, seen = false;
        for (size_t pos = 0; pos < t.size();) {
            size_t end = t.find('\n', pos);
            if (end == std::string::npos)
                end = t.size();
            size_t b = pos, e = end;
            pos = end + 1;
            while (b < e && blank(t[b]))
                ++b;
            while (e > b && (blank(t[e - 1]) || t[e - 1] == '\r'))
                --e;
            if (b == e || t[b] == ';')
                continue;
            if (t[b] == '[') {
                if (inSection)
                    break; // only the first section of that name counts
                const size_t close = t.find(']', b);
                std::string name = t.substr(b + 1, (close == std::string::npos || close > e ? e : close) - b - 1);
                name = Trim(name);
                inSection = !seen && AsciiLower(name) == AsciiLower(section);
                seen = seen || inSection;
                continue;
            }
            const size_t eq = t.find('=', b);
            if (!inSection || eq == std::string::npos || eq >= e)
                continue;
            size_t ke = eq;
            while (ke > b && blank(t[ke - 1]))
                --ke;
            size_t vb = eq + 1;
            while (vb < e && blank(t[vb]))
                ++vb;
            if (ke > b) // a repeated key is hidden by its first line
                values.emplace_hint(values.end(), t.substr(b, ke - b), t.substr(vb, e - vb));
        }
        // Entries of older files carry no time: their age starts now. The
        // keys of one address ("<address>-...") lie side by side.
        const std::string now = Now();
        std::vector<std::string> untimed;
        std::string address;
        bool hasTime = true;
        for (const auto& [k, v] : values) {
            const size_t dash = k.find('-');
            if (dash == std::string::npos)
                continue;
            if (k.compare(0, dash, address) != 0 || address.size() != dash) {
                if (!hasTime)
                    untimed.push_back(address);
                address = k.substr(0, dash);
                hasTime = false;
            }
            hasTime = hasTime || k.compare(dash, std::string::npos, "-Tim") == 0 ||
                      k.compare(dash, std::string::npos, "-Lst") == 0;
        }
        if (!hasTime)
            untimed.push_back(address);
        for (const std::string& a : untimed)
            values[a + "-Lst"] = now;
        return values;
    }

    void Load(std::unique_lock<std::mutex>& l)
    {
        const std::string path = path_;
        l.unlock();
        const TStamp stamp = StampOf(path);
        TValues values;
        if (stamp.size >= 0) {
            try {
                values = ReadValues(path, section_);
            } catch (const std::exception&) {
                // Unreadable now: counted as empty, read again on its next change.
            }
        }
        l.lock();
        if (path == path_) {
            bool changed = false;
            for (const TChange& change : replay_)
                changed |= change(values);
            dirty_ = dirty_ || changed;
            values_ = std::move(values);
            stamp_ = stamp;
            loaded_ = true;
        }
        replay_.clear();
        loading_ = false;
        idle_.notify_all();
    }

    std::string Text() const
    {
        std::string text = "[" + section_ + "]\r\n";
        for (const auto& [k, v] : values_)
            text += k + "=" + v + "\r\n";
        return text;
    }

    // Entries whose last change ("-Lst", or the ban's "-Tim") is older than
    // the ban period go.
    void Prune()
    {
        const double oldest = NowDateTime() - maxAgeDays_;
        std::map<std::string, double> newest; // address -> its latest time
        for (const auto& [k, v] : values_) {
            const size_t dash = k.find('-');
            if (dash == std::string::npos)
                continue;
            double& latest = newest.try_emplace(k.substr(0, dash), -1e9).first->second;
            double when = 0;
            if ((k.compare(dash, std::string::npos, "-Tim") == 0 || k.compare(dash, std::string::npos, "-Lst") == 0) &&
                FixedTextToDateTime(v, when) && when > latest)
                latest = when;
        }
        for (auto it = values_.begin(); it != values_.end();) {
            const size_t dash = it->first.find('-');
            auto n = dash == std::string::npos ? newest.end() : newest.find(it->first.substr(0, dash));
            if (n != newest.end() && n->second < oldest)
                it = values_.erase(it);
            else
                ++it;
        }
    }

    void WorkerLoop()
    {
        std::unique_lock<std::mutex> l(m_);
        for (;;) {
            cv_.wait(l, [this] { return loading_ || dirty_ || stop_; });
            if (loading_) {
                Load(l);
                continue;
            }
            if (!dirty_ && stop_)
                return;
            // A burst of failures becomes one rewrite: the counters in memory
            // are what the checks read, the file only has to follow.
            if (!stop_)
                cv_.wait_for(l, std::chrono::milliseconds(50), [this] { return stop_ || loading_; });
            if (loading_)
                continue; // the changes are applied to the file's new values, then written
            Prune();
            const std::string path = path_, text = Text();
            dirty_ = false;
            writing_ = true;
            l.unlock();
            try {
                WriteFileAtomic(path, text);
            } catch (const std::exception&) {
                // The counters stay in memory; the next change writes again.
            }
            l.lock();
            writing_ = false;
            if (path == path_)
                stamp_ = StampOf(path_);
            idle_.notify_all();
        }
    }

    static constexpr off_t kReadAtOnce = 64 * 1024;
    const std::string section_;
    std::mutex m_;
    std::condition_variable cv_, idle_;
    std::string path_;
    TValues values_;
    std::vector<TChange> replay_; // changes made while the file is read again
    TStamp stamp_;
    double maxAgeDays_ = 2.0 / 24;
    bool loaded_ = false, loading_ = false;
    bool dirty_ = false, writing_ = false, stop_ = false;
    std::thread worker_;
};

TCounterFile& BanFile()
{
    static TCounterFile f("BannList");
    return f;
}

TCounterFile& KickFile()
{
    static TCounterFile f("KickCtrlList");
    return f;
}

using TValues = TCounterFile::TValues;

int64_t IntOf(const TValues& v, const std::string& key)
{
    auto it = v.find(key);
    if (it == v.end())
        return 0;
    return ParseInteger(it->second, kLeadingInteger).value_or(0);
}

double AgeLimit(const TBanOptions& o)
{
    return (o.BanHours > 0 ? o.BanHours : 2) / 24.0;
}

// The failure counts of one address's accounts.
std::string AccountKey(const std::string& Peer, const std::string& Account)
{
    return Peer + "-Acc" + Hex(AsciiLower(Account));
}

} // namespace

std::string BanControlFolder()
{
    if (!FolderOverride().empty())
        return FolderOverride();
    return ServerPath + "Data/";
}

void SetBanControlFolder(const std::string& folder)
{
    std::string f = folder;
    if (!f.empty() && f.back() != '/')
        f += '/';
    FolderOverride() = f;
}

std::string BannCtrlFileName()
{
    return BanControlFolder() + "BannCtrl.ini";
}
std::string KickCtrlFileName()
{
    return BanControlFolder() + "KickCtrl.ini";
}

void BanCountFailure(const std::string& Peer, const TBanOptions& Options, const std::string& Account)
{
    if (!Options.BanningOn)
        return;
    BanFile().Change(BannCtrlFileName(), [Peer, acc = AccountKey(Peer, Account), now = Now()](TValues& v) {
        v[acc] = std::to_string(IntOf(v, acc) + 1);
        v[Peer + "-Cnt"] = std::to_string(IntOf(v, Peer + "-Cnt") + 1);
        v[Peer + "-Lst"] = now;
        return true;
    });
    BanFile().Changed(AgeLimit(Options));
}

bool BanRetriesExceeded(const std::string& Peer, const TBanOptions& Options)
{
    if (!Options.BanningOn)
        return false;
    return BanFile().Read(BannCtrlFileName(),
                          [&](const TValues& v) { return IntOf(v, Peer + "-Cnt") > Options.BanRetries; });
}

namespace {

// Whether the values hold a ban of Peer that has not run out.
bool BanInForce(const TValues& v, const std::string& Peer, const TBanOptions& Options)
{
    if (IntOf(v, Peer + "-Bnd") == 0)
        return false;
    const double now = NowDateTime();
    double when = now; // a missing or unreadable time counts as now
    auto it = v.find(Peer + "-Tim");
    if (it != v.end())
        FixedTextToDateTime(it->second, when);
    return Options.BanHours / 24.0 > now - when;
}

} // namespace

bool BanPeer(const std::string& Peer, const TBanOptions& Options)
{
    if (!Options.BanningOn)
        return false;
    // Two sessions of one address may cross the limit at once: only the
    // one that finds no ban in force makes it.
    auto fresh = std::make_shared<bool>(false);
    BanFile().Change(BannCtrlFileName(), [Peer, Options, fresh, now = Now()](TValues& v) {
        if (BanInForce(v, Peer, Options))
            return false;
        *fresh = true;
        v[Peer + "-Bnd"] = "1";
        v[Peer + "-Tim"] = now;
        return true;
    });
    BanFile().Changed(AgeLimit(Options));
    return *fresh;
}

bool IsPeerBanned(const std::string& Peer, const TBanOptions& Options)
{
    if (!Options.BanningOn || Options.BanHours <= 0)
        return false;
    return BanFile().Read(BannCtrlFileName(), [&](const TValues& v) { return BanInForce(v, Peer, Options); });
}

void BanReset(const std::string& Peer, const TBanOptions& Options, const std::string& Account)
{
    if (!Options.BanningOn)
        return;
    const bool changed = BanFile().Change(BannCtrlFileName(), [Peer, key = AccountKey(Peer, Account)](TValues& v) {
        auto acc = v.find(key);
        if (acc == v.end())
            return false;
        // Only this account's failures go: the others still count (and
        // keep a ban); with none left the address is clear.
        const int64_t left = IntOf(v, Peer + "-Cnt") - IntOf(v, acc->first);
        v.erase(acc);
        if (left > 0) {
            v[Peer + "-Cnt"] = std::to_string(left);
        } else {
            for (const char* suffix : {"-Cnt", "-Bnd", "-Tim", "-Lst"})
                v.erase(Peer + suffix);
        }
        return true;
    });
    if (changed)
        BanFile().Changed(AgeLimit(Options));
}

void KickCountAbuse(const std::string& Peer, const TBanOptions& Options)
{
    if (!Options.KickingOn)
        return;
    KickFile().Change(KickCtrlFileName(), [Peer, now = Now()](TValues& v) {
        v[Peer + "-Cnt"] = std::to_string(IntOf(v, Peer + "-Cnt") + 1);
        v[Peer + "-Lst"] = now;
        return true;
    });
    KickFile().Changed(AgeLimit(Options));
}

bool KickLimitReached(const std::string& Peer, const TBanOptions& Options)
{
    if (!Options.KickingOn)
        return false;
    return KickFile().Read(KickCtrlFileName(),
                           [&](const TValues& v) { return IntOf(v, Peer + "-Cnt") > Options.KickRetries; });
}

void KickReset(const std::string& Peer, const TBanOptions& Options)
{
    if (!Options.KickingOn)
        return;
    const bool changed = KickFile().Change(
        KickCtrlFileName(), [Peer](TValues& v) { return v.erase(Peer + "-Cnt") + v.erase(Peer + "-Lst") > 0; });
    if (changed)
        KickFile().Changed(AgeLimit(Options));
}

void PreloadBanKickCounters()
{
    BanFile().Preload(BannCtrlFileName());
    KickFile().Preload(KickCtrlFileName());
}

void FlushBanKickCounters()
{
    BanFile().Flush();
    KickFile().Flush();
}

} // namespace pellom

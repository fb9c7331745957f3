#include "server/session/ban_kick_counters.h"

#include "common/fields.h"
#include "common/serverutils.h"
#include "platform/atomicfile.h"
#include "platform/datetime.h"
#include "platform/ini.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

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

// One counter file: its section held as an ordered key-value map, written
// by a background thread whenever it changed.
class TCounterFile {
public:
    explicit TCounterFile(const char* Section) : section_(Section), writer_([this] { WriterLoop(); }) { }

    ~TCounterFile()
    {
        {
            std::lock_guard<std::mutex> g(m_);
            stop_ = true;
        }
        cv_.notify_all();
        writer_.join();
    }

    // Runs fn on the values of the file at path (read again when another
    // program changed it); fn returns true when it changed something.
    template <class Fn>
    auto With(const std::string& path, Fn fn)
    {
        std::unique_lock<std::mutex> l(m_);
        Sync(path, l);
        return fn(values_);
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
        idle_.wait(l, [this] { return !dirty_ && !writing_; });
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

    void Sync(const std::string& path, std::unique_lock<std::mutex>& l)
    {
        if (path != path_) {
            // Another folder: what is pending goes to the old file first.
            idle_.wait(l, [this] { return !dirty_ && !writing_; });
            path_ = path;
            RemoveStaleTemporaries(path);
            Load();
            return;
        }
        if (!dirty_ && !writing_ && !(StampOf(path_) == stamp_))
            Load();
    }

    void Load()
    {
        values_.clear();
        stamp_ = StampOf(path_);
        if (stamp_.size < 0)
            return;
        for (auto& [k, v] : IniFile(path_).ReadSectionValues(section_))
            values_[k] = v;
        // Entries of older files carry no time: their age starts now.
        std::map<std::string, bool> timed;
        for (const auto& [k, v] : values_) {
            const size_t dash = k.find('-');
            if (dash != std::string::npos)
                timed[k.substr(0, dash)] |=
                    k.compare(dash, std::string::npos, "-Tim") == 0 || k.compare(dash, std::string::npos, "-Lst") == 0;
        }
        for (const auto& [address, hasTime] : timed)
            if (!hasTime)
                values_[address + "-Lst"] = Now();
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

    void WriterLoop()
    {
        std::unique_lock<std::mutex> l(m_);
        for (;;) {
            cv_.wait(l, [this] { return dirty_ || stop_; });
            if (!dirty_ && stop_)
                return;
            // A burst of failures becomes one rewrite: the counters in memory
            // are what the checks read, the file only has to follow.
            if (!stop_)
                cv_.wait_for(l, std::chrono::milliseconds(50), [this] { return stop_; });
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

    const std::string section_;
    std::mutex m_;
    std::condition_variable cv_, idle_;
    std::string path_;
    std::map<std::string, std::string> values_;
    TStamp stamp_;
    double maxAgeDays_ = 2.0 / 24;
    bool dirty_ = false, writing_ = false, stop_ = false;
    std::thread writer_;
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

using TValues = std::map<std::string, std::string>;

int64_t IntOf(const TValues& v, const std::string& key)
{
    auto it = v.find(key);
    if (it == v.end())
        return 0;
    try {
        return std::stoll(it->second);
    } catch (const std::exception&) {
        return 0;
    }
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
    BanFile().With(BannCtrlFileName(), [&](TValues& v) {
        const std::string acc = AccountKey(Peer, Account);
        v[acc] = std::to_string(IntOf(v, acc) + 1);
        v[Peer + "-Cnt"] = std::to_string(IntOf(v, Peer + "-Cnt") + 1);
        v[Peer + "-Lst"] = Now();
        return true;
    });
    BanFile().Changed(AgeLimit(Options));
}

bool BanRetriesExceeded(const std::string& Peer, const TBanOptions& Options)
{
    if (!Options.BanningOn)
        return false;
    return BanFile().With(BannCtrlFileName(), [&](TValues& v) { return IntOf(v, Peer + "-Cnt") > Options.BanRetries; });
}

void BanPeer(const std::string& Peer, const TBanOptions& Options)
{
    if (!Options.BanningOn)
        return;
    BanFile().With(BannCtrlFileName(), [&](TValues& v) {
        v[Peer + "-Bnd"] = "1";
        v[Peer + "-Tim"] = Now();
        return true;
    });
    BanFile().Changed(AgeLimit(Options));
}

bool IsPeerBanned(const std::string& Peer, const TBanOptions& Options)
{
    if (!Options.BanningOn || Options.BanHours <= 0)
        return false;
    return BanFile().With(BannCtrlFileName(), [&](TValues& v) {
        if (IntOf(v, Peer + "-Bnd") == 0)
            return false;
        const double now = NowDateTime();
        double when = now; // a missing or unreadable time counts as now
        auto it = v.find(Peer + "-Tim");
        if (it != v.end())
            FixedTextToDateTime(it->second, when);
        return Options.BanHours / 24.0 > now - when;
    });
}

void BanReset(const std::string& Peer, const TBanOptions& Options, const std::string& Account)
{
    if (!Options.BanningOn)
        return;
    const bool changed = BanFile().With(BannCtrlFileName(), [&](TValues& v) {
        auto acc = v.find(AccountKey(Peer, Account));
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
    KickFile().With(KickCtrlFileName(), [&](TValues& v) {
        v[Peer + "-Cnt"] = std::to_string(IntOf(v, Peer + "-Cnt") + 1);
        v[Peer + "-Lst"] = Now();
        return true;
    });
    KickFile().Changed(AgeLimit(Options));
}

bool KickLimitReached(const std::string& Peer, const TBanOptions& Options)
{
    if (!Options.KickingOn)
        return false;
    return KickFile().With(KickCtrlFileName(),
                           [&](TValues& v) { return IntOf(v, Peer + "-Cnt") > Options.KickRetries; });
}

void KickReset(const std::string& Peer, const TBanOptions& Options)
{
    if (!Options.KickingOn)
        return;
    const bool changed = KickFile().With(
        KickCtrlFileName(), [&](TValues& v) { return v.erase(Peer + "-Cnt") + v.erase(Peer + "-Lst") > 0; });
    if (changed)
        KickFile().Changed(AgeLimit(Options));
}

void FlushBanKickCounters()
{
    BanFile().Flush();
    KickFile().Flush();
}

} // namespace pellom

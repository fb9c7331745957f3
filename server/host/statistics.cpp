#include "server/host/statistics.h"
#include "platform/atomicfile.h"
#include "platform/report.h"
#include "platform/trustedfolder.h"
#include <atomic>
#include <filesystem>
#include <iostream>

namespace pellom {

namespace {

// One write at a time for the whole program.
bool gStatisticsBusy = false;

std::string SeriesText(const THourSeries& s)
{
    std::string out;
    for (uint64_t v : s.Buckets)
        out += std::to_string(v) + "\r\n";
    return out;
}

} // namespace

bool WriteStatisticsFiles(const std::string& configLocation, const std::string& ftpAddr, int profile,
                          const THourSeries& downloads, const THourSeries& uploads, const THourSeries& logins)
{
    if (gStatisticsBusy || configLocation.empty() || profile < 1)
        return false;
    // The address becomes part of a file name: it must stay one plain name.
    if (ftpAddr.empty() || ftpAddr.find('/') != std::string::npos || ftpAddr == "." || ftpAddr == "..")
        return false;
    // The configuration program's folder is named by a setting: root writes
    // there only where no other user could turn the way into a link.
    const std::string first = StatisticsFileName(configLocation, "Downloads", ftpAddr, profile);
    const std::string folder = std::filesystem::path(first).parent_path().string();
    if (const std::string why = UntrustedSettingsFolderReason(folder); !why.empty()) {
        static std::atomic<bool> told{false};
        if (!told.exchange(true))
            std::cerr << "Statistics files not written: folder " << folder << " refused: " << why << std::endl;
        return false;
    }
    gStatisticsBusy = true;
    bool ok = false;
    try {
        WriteFileAtomic(first, SeriesText(downloads));
        WriteFileAtomic(StatisticsFileName(configLocation, "Uploads", ftpAddr, profile), SeriesText(uploads));
        WriteFileAtomic(StatisticsFileName(configLocation, "Connections", ftpAddr, profile), SeriesText(logins));
        ok = true;
    } catch (...) {
        ReportCaught("writing the statistics files");
    }
    gStatisticsBusy = false;
    return ok;
}

} // namespace pellom

#include "server/host/statistics.h"
#include "platform/atomicfile.h"
#include "platform/report.h"
#include <filesystem>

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

std::string StatisticsFileName(const std::string& configLocation, const char* series, const std::string& ftpAddr)
{
    const std::string folder = std::filesystem::path(configLocation).parent_path().string();
    return folder + "/Log/" + series + "_" + ftpAddr + ".sta";
}

bool WriteStatisticsFiles(const std::string& configLocation, const std::string& ftpAddr, const THourSeries& downloads,
                          const THourSeries& uploads, const THourSeries& logins)
{
    if (gStatisticsBusy || configLocation.empty())
        return false;
    // The address becomes part of a file name: it must stay one plain name.
    if (ftpAddr.empty() || ftpAddr.find('/') != std::string::npos || ftpAddr == "." || ftpAddr == "..")
        return false;
    gStatisticsBusy = true;
    bool ok = false;
    try {
        WriteFileAtomic(StatisticsFileName(configLocation, "Downloads", ftpAddr), SeriesText(downloads));
        WriteFileAtomic(StatisticsFileName(configLocation, "Uploads", ftpAddr), SeriesText(uploads));
        WriteFileAtomic(StatisticsFileName(configLocation, "Connections", ftpAddr), SeriesText(logins));
        ok = true;
    } catch (...) {
        ReportCaught("writing the statistics files");
    }
    gStatisticsBusy = false;
    return ok;
}

} // namespace pellom

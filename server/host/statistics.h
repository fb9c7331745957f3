// The statistics files of a profile page: its three hourly series (bytes
// sent, bytes received, successful logins; counted by the session handlers)
// written as 24-line files for the configuration program's graphs.
#pragma once
#include "common/statisticsnames.h"
#include "server/session/handlers.h"
#include <string>

namespace pellom {

// Rewrites the Downloads, Uploads and Connections files of the profile (in
// that order) below the configuration program's "Log" folder, one bucket per
// line. Nothing when configLocation is empty or another write runs; every
// error is swallowed. Returns true when all three files were written.
bool WriteStatisticsFiles(const std::string& configLocation, const std::string& ftpAddr, int profile,
                          const THourSeries& downloads, const THourSeries& uploads, const THourSeries& logins);

} // namespace pellom

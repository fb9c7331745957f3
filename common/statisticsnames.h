// Names of a profile's statistics files: the server writes them
// (server/host/statistics.h), the configuration program's graphs read them.
#pragma once
#include <string>

namespace pellom {

// "<series>_<ftpAddr>_<profile>.sta": one set of files per profile, also
// when profiles share an address. (Files named by the address alone,
// "<series>_<ftpAddr>.sta", come from older builds.)
std::string StatisticsBaseName(const std::string& series, const std::string& ftpAddr, int profile);
// "<folder of configLocation>/Log/" + StatisticsBaseName(...)
std::string StatisticsFileName(const std::string& configLocation, const char* series, const std::string& ftpAddr,
                               int profile);

} // namespace pellom

/*
 * Builds the names of the statistics files. For series "Up", address "a" and profile 2, the base
 * name is "Up_a_2.sta", which is placed in "Log/" inside the folder that holds configLocation.
 */
#include "common/statisticsnames.h"

#include <filesystem>

namespace pellom {

std::string StatisticsBaseName(const std::string& series, const std::string& ftpAddr, int profile)
{
    return series + "_" + ftpAddr + "_" + std::to_string(profile) + ".sta";
}

std::string StatisticsFileName(const std::string& configLocation, const char* series, const std::string& ftpAddr,
                               int profile)
{
    const std::string folder = std::filesystem::path(configLocation).parent_path().string();
    return folder + "/Log/" + StatisticsBaseName(series, ftpAddr, profile);
}

} // namespace pellom

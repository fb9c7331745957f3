// The Quorvane program of this build, carried inside the server.
#pragma once
#include <functional>
#include <string>

namespace pellom {

// Writes the carried Quorvane program as folder + "/Quorvane" (mode 0755)
// when no such file exists. A failure (a read-only install) goes to
// logWarning and is never fatal. Returns true when the file was written.
bool WriteQuorvaneIfMissing(const std::string& folder, const std::function<void(const std::string&)>& logWarning);

} // namespace pellom

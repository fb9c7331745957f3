// "/AdminPassword": sets a profile's web administration password from the
// console, for machines without a display (a service, a fresh install).
#pragma once
#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace pellom {

bool IsAdminPasswordRequest(const std::vector<std::string>& params);

// Reads the password from in (asked twice, without echo, when terminal is
// set; else the first line), checks it and stores it scrambled in the
// profile's section of the settings file, with the login of "/l:<login>"
// when given. Returns the exit code.
int RunAdminPasswordRequest(const std::vector<std::string>& params, std::istream& in, std::ostream& out,
                            std::ostream& err, bool terminal);

} // namespace pellom

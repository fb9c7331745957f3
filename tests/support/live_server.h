// What tests that start the real programs share: a free loopback port, and
// the environment of a windowless server on a test's settings folder.
#pragma once
#include <QProcessEnvironment>

#include <string>

namespace pellom::testsupport {

// A loopback port that was free a moment ago.
int FreePort();

// This process's environment with the settings folder and message port of
// a test, and no display: the server runs windowless.
QProcessEnvironment ServerEnvironment(const std::string& settings, int msgPort);

} // namespace pellom::testsupport

// The one Qt application of a test program, and a bounded wait that keeps
// its event loop running.
#pragma once
#include <functional>

namespace pellom::testsupport {

// Creates the program's QCoreApplication unless one exists.
void EnsureApp();
// Runs the event loop until done() or ms have passed; returns done(). ms is
// a deadline for a machine under heavy load (a failure report, not a
// measure).
bool WaitUntil(const std::function<bool()>& done, int ms = 60000);
// Runs the event loop for ms.
void RunFor(int ms);

} // namespace pellom::testsupport

// A Qt application for the host tests, and a bounded wait that keeps the
// event loop running.
#pragma once
#include "tests/support/qt_app.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <functional>

inline void EnsureQtApp()
{
    pellom::testsupport::EnsureApp();
}

// Runs the loop until done() or ms have passed; returns done().
inline bool PumpUntil(const std::function<bool()>& done, int ms = 5000)
{
    return pellom::testsupport::WaitUntil(done, ms);
}

// Runs the loop for ms.
inline void PumpFor(int ms)
{
    pellom::testsupport::RunFor(ms);
}

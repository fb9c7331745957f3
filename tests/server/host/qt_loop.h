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

using pellom::testsupport::RunFor;
using pellom::testsupport::WaitUntil;

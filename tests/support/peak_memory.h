// The process's resident memory and its peak since the last reset (Linux
// /proc), for bounds on what a piece of work took. Header only.
#pragma once
#include <QByteArray>
#include <QFile>

namespace pellom::testsupport {

// A value of /proc/self/status in KiB ("VmRSS:", "VmHWM:").
inline qint64 StatusKiB(const char* key)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(qstrlen(key)).trimmed().split(' ').value(0).toLongLong();
    return 0;
}

// Starts a new peak: the kernel forgets the highest resident size so far.
inline void ResetPeakMemory()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

// How far the resident size rose above before since ResetPeakMemory(), in MiB.
inline qint64 PeakRiseMiB(qint64 beforeKiB)
{
    return (StatusKiB("VmHWM:") - beforeKiB) / 1024;
}

} // namespace pellom::testsupport

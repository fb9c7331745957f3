/*
 * Supplies the real clock as a NowFunc and turns date-times into log text or serial days through
 * Qt.
 */
#include "common/hosttime.h"
#include "platform/datetime.h"

namespace pellom {

QDateTime SystemNow()
{
    return QDateTime::currentDateTime();
}

NowFunc SystemClock()
{
    return &SystemNow;
}

bool IsSystemClock(const NowFunc& f)
{
    // True only when the function holds the plain SystemNow pointer; a lambda that calls SystemNow
    // gives false.
    auto* fn = f.target<QDateTime (*)()>();
    return fn && *fn == &SystemNow;
}

std::string DateTimeToStr(const QDateTime& t)
{
    return t.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")).toStdString();
}

std::string FormatDateTime(const QDateTime& t, const char* qtFormat)
{
    return t.toString(QString::fromLatin1(qtFormat)).toStdString();
}

double DateTimeToSerial(const QDateTime& t)
{
    return FromQDateTime(t);
}

} // namespace pellom

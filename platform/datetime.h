// Date-time values of the sessions: a date-time is a count of days since
// 1899-12-30 in local time (the fraction is the time of day), as stored in
// session ids and transfer histories. Elapsed times use the monotonic clock.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>

class QDateTime;

namespace pellom {

double NowDateTime();
// The local hour (0-23) now, as cheap as NowDateTime (fit for every block).
int CurrentLocalHour();
// The date-time of a QDateTime's wall-clock date and time.
double FromQDateTime(const QDateTime& local);
// Days from 1970-01-01 to a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t year, int month, int day);
void CivilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day);
// localtime_r for many nearby times (a listing's): the zone's offset is
// kept per hour for up to a second, so most calls take no lock and read no
// zone data. Only the date and the time of day are filled in (and tm_gmtoff).
bool LocalTimeOf(int64_t t, struct tm& out);
// Local date-time of a Unix time in milliseconds.
double DateTimeFromUnixMs(int64_t ms);
// The same as a date-time of UTC (utc) or of local time, and back.
double DateTimeFromUnixMs(int64_t ms, bool utc);
int64_t DateTimeToUnixMs(double dt, bool utc);
// The date-time of a calendar day and the milliseconds into it.
double DateTimeFromParts(int year, int month, int day, int msOfDay);

// "yyyy-mm-dd hh:nn:ss": the one text form of date-times written to files
// and read back. Parsing gives false for anything else.
std::string DateTimeToFixedText(double dt);
bool FixedTextToDateTime(const std::string& text, double& dt);

// Text of a date-time in the form used by session logs ("yyyy-mm-dd hh:nn:ss").
inline std::string DateTimeText(double dt)
{
    return DateTimeToFixedText(dt);
}

// A date-time as a plain floating-point text (transfer histories).
std::string DateTimeToFloatText(double dt);

// Session id text: fixed point, 15 decimals, right-aligned in 21 characters.
std::string SessionIdToStr(double SessionID);
// A fresh session id: now, but always above every id handed out before in
// this process, so sessions accepted in the same clock tick differ.
double NewSessionID();

// Milliseconds of a monotonic clock (the "tick count").
int64_t TickCount();

} // namespace pellom

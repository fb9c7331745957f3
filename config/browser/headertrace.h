// The HTTP trace "Monitor.txt": emptied when the browser starts, one line
// per response header line. Private to the user (0600), and cookie values
// never reach it: Set-Cookie and Cookie lines keep only the cookie names.
#pragma once
#include <QFile>
#include <QString>

namespace pellom::browser {

class HeaderTrace {
public:
    // Creates (empties) folder/Monitor.txt; Open() tells whether it worked.
    explicit HeaderTrace(const QString& folder);
    bool Open() const { return file_.isOpen(); }
    void Write(const QString& headerLine);
    // The line as it is written: cookie values replaced by "...".
    static QString Redact(const QString& headerLine);

private:
    QFile file_;
};

} // namespace pellom::browser

// Named kinds of what the session layer reports to its host: activity-log
// line types and categories, and the event kinds of the event rules.
#pragma once

namespace pellom {

// Line types of the activity log: they choose the colours and whether the
// line also goes to the server's event log.
enum TLogType : int {
    ltHighlight = 0, // green, bold; event log: information
    ltNotice = 1,    // blue, bold; event log: information
    ltPlain = 2,
    ltBlue = 3,
    ltCommand = 4, // indented: commands and replies
    ltGood = 5,    // lime; event log: information
    ltError = 6,   // red, bold; event log: error
    ltWarning = 7, // red, bold; event log: warning
};

// Log categories: a line reaches the log files when the profile's
// SystemLogs flag of its category is set.
enum TLogCategory : int {
    lcSystemErrors = 0,
    lcAnswers = 1,  // replies to client commands
    lcConnects = 2, // connect, disconnect, login
    lcStartStop = 3,
    lcBanKick = 4,
    lcDenials = 5,   // refused access
    lcBrowsing = 6,  // CWD
    lcDownloads = 7, // transfer log lines
    lcFailedDownloads = 8,
    lcSystemInfo = 9,
    lcClientInfo = 10,
    lcAdminLogins = 11,
    lcAdminTasks = 12,
};

// Direction of a transfer-log line.
enum TTransferDirection : int { tdDownload = 0, tdUpload = 1 };

// Event kinds raised through FireEvent.
enum TEventKind : int {
    ekDownload = 0,
    ekUpload = 1,
    ekDelete = 2,
    ekDownloadFromLocation = 3,
    ekUploadFromLocation = 4,
    ekDeleteFromLocation = 5,
    ekDeleteFolder = 6,
    ekUserKicked = 7,
    ekUserBanned = 8,
    ekServerStarted = 9,
    ekServerStopped = 10,
    ekServerRefreshed = 11,
    ekAdminLoggedIn = 12,
    ekMonitorDirectory = 13,
    ekUserLoggedIn = 14,
    ekUserLoggedOut = 15,
};

} // namespace pellom

// What a click on a link does before the frame browser follows it. A link
// never starts a program: a file: link to one is refused.
#pragma once
#include <QString>
#include <QUrl>

namespace pellom::browser {

enum class LinkAction {
    Follow,         // the frame browser loads it
    DownloadToFile, // ask for a file name, then download
    DownloadLog,    // download into the per-user folder, then show it
    OpenMail,       // hand the mailto: address to the desktop
    PlayMedia,      // hand the local media file to the desktop's player
    Refuse,         // handled, nothing runs
};

struct LinkDecision {
    LinkAction action = LinkAction::Follow;
    QString localPath;        // file: links: the local file
    bool bypassCache = false; // http: the fetch that follows skips the cache
};

LinkDecision DecideLinkClick(const QString& address);
// A mailto: link as the desktop's mail program gets it: the recipients,
// subject and body, nothing else (no attachment a page names).
QUrl MailtoForDesktop(const QString& address);
const char* LinkActionName(LinkAction a);

} // namespace pellom::browser

// The size scan of a home folder for the quota: a worker totals the folder
// (without following symlinks) and posts the result back to the server's
// thread, where it lands on the session only if that session still exists.
#include "server/engine/activity_handlers.h"

#include "server/engine/ftpserver.h"
#include "server/engine/myftpconnection.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include <filesystem>
#include <thread>

namespace pellom {

namespace {

int64_t FolderSize(const std::string& folder)
{
    namespace fs = std::filesystem;
    int64_t total = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        const auto st = it->symlink_status(e2);
        if (!e2 && fs::is_regular_file(st)) {
            const auto size = it->file_size(e2);
            if (!e2)
                total += static_cast<int64_t>(size);
        }
    }
    return total;
}

} // namespace

void TActivityHandlers::StartQuotaScan(TMyFtpConnection* Connection, const std::string& Folder)
{
    if (!Connection)
        return;
    Connection->Busy = true;
    const double id = Connection->SessionID;
    QPointer<TActivityHandlers> self(this);
    std::thread([self, id, Folder] {
        const int64_t total = FolderSize(Folder);
        // The application object outlives the pages; the page itself is
        // looked at only on the server's thread.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, id, total] {
                if (!self || !self->FtpServer)
                    return;
                for (TFtpCtrlSocket* c : self->FtpServer->ClientList)
                    if (auto* conn = dynamic_cast<TMyFtpConnection*>(c); conn && conn->SessionID == id) {
                        conn->QuotaStatus = total;
                        conn->Busy = false;
                    }
            },
            Qt::QueuedConnection);
    }).detach();
}

} // namespace pellom

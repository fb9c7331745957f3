// Fetches a missing component by anonymous FTP and installs it, off the
// main thread. The archive goes to a temporary file first; it is installed
// only when its SHA-256 equals the value configured for it, and only when no
// entry would land outside the archive's folder. Only such an archive's
// programs are made runnable (its Unix execute bits, and Program).
#pragma once
#include <QObject>
#include <QString>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace pellom {

class TmsFTPClient;

struct TComponentSource {
    std::string Host;
    int Port = 21;
    std::string Folder;
    std::string RemoteFile;
    std::string LocalZip; // where the archive lands; it unpacks into its folder
    std::string User = "anonymous";
    std::string Password;
    std::string Sha256; // hex; empty: nothing may be installed
    std::string Program; // the component's program, below the archive's folder (made runnable)
};

// The [Downloads] settings of the defaults file beside the programs
// (PellomDefaults.ini, or $PELLOM_DEFAULTS): Host, Port, Folder, PageURL,
// Password, and one checksum per remote file in [DownloadChecksums].
struct TDownloadSettings {
    std::string Host;
    int Port = 21;
    std::string Folder;
    std::string PageURL;
    std::string Password;
    std::string ChecksumOf(const std::string& remoteFile) const;
    std::string DefaultsFile;
};
TDownloadSettings LoadDownloadSettings();
TDownloadSettings LoadDownloadSettings(const std::string& defaultsFile);

// Progress texts.
std::string BlockProgressText(int64_t count, int64_t size);  // "n of size bytes." or "n bytes."
std::string ControlProgressText(int64_t count, int percent); // "n bytes (p%)." or "n bytes."

// SHA-256 of a file as lower-case hex; throws std::runtime_error.
std::string Sha256OfFile(const std::string& path);

// Unpacks every entry of the zip archive into folder: sub-folders recreated,
// existing files replaced (read-only ones too), entries with Unix execute
// bits written 0755, others 0644. Refuses the whole archive,
// before writing anything, when an entry is absolute, climbs out with "..",
// or is a link. Throws std::runtime_error with the reason. Returns the files written.
std::vector<std::string> UnpackArchive(const std::string& zipPath, const std::string& folder);

class TComponentDownload : public QObject {
    Q_OBJECT
public:
    static constexpr const char* SuccessText = "Your component has been successfully downloaded and installed.";

    explicit TComponentDownload(QObject* parent = nullptr);
    ~TComponentDownload() override; // cancels and waits for the worker

    // Starts the download on a worker thread; false when one already runs.
    bool Start(const TComponentSource& source);
    // Aborts a running transfer (errors ignored); the worker then ends.
    void Cancel();
    bool Busy() const { return busy_; }

signals:
    void Progress(const QString& text);
    void TransferStarted();
    void TransferEnded();
    // ok false: message says why (nothing was installed).
    void Finished(bool ok, const QString& message);

private:
    void Run(TComponentSource source);

    std::thread worker_;
    std::atomic<bool> busy_{false};
    std::atomic<bool> cancelled_{false};
    std::atomic<TmsFTPClient*> client_{nullptr};
    std::atomic<bool> transferring_{false};
};

} // namespace pellom

/*
 * Reads the download settings from an ini file, fetches a component archive over FTP on a worker
 * thread, checks its SHA-256, moves it into place and unpacks it. Start claims busy_ and runs Run
 * on worker_. Run publishes its client in client_ so that Cancel can reach it, and sets
 * transferring_ during a data transfer so that the progress callback aborts it instead. Progress,
 * TransferStarted and TransferEnded are emitted from the worker thread. Finished is queued to the
 * object's own thread, and busy_ is cleared there just before it. UnpackArchive checks every entry
 * with SafeTarget before it writes any file.
 */
#include "views/core/componentdownload.h"

#include "common/fields.h"
#include "net/ftpclient.h"
#include "platform/atomicfile.h"
#include "platform/ini.h"
#include "platform/paths.h"

#include <QCryptographicHash>
#include <QFile>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

namespace fs = std::filesystem;

namespace pellom {

std::string TDownloadSettings::ChecksumOf(const std::string& remoteFile) const
{
    // With no defaults file every checksum is empty, and Run then refuses to install anything.
    if (DefaultsFile.empty())
        return {};
    // The key is the remote file name. The value is trimmed and lower-cased so that it compares
    // equal to the lower-case hex from Sha256OfFile.
    return AsciiLower(Trim(IniFile(DefaultsFile).ReadString("DownloadChecksums", remoteFile)));
}

TDownloadSettings LoadDownloadSettings(const std::string& defaultsFile)
{
    TDownloadSettings s;
    s.DefaultsFile = defaultsFile;
    IniFile ini(defaultsFile);
    s.Host = Trim(ini.ReadString("Downloads", "Host"));
    // A missing Port key gives 21.
    s.Port = static_cast<int>(ini.ReadInteger("Downloads", "Port", 21));
    s.Folder = Trim(ini.ReadString("Downloads", "Folder"));
    s.PageURL = Trim(ini.ReadString("Downloads", "PageURL"));
    // The password is kept exactly as written; only the other values are trimmed.
    s.Password = ini.ReadString("Downloads", "Password");
    return s;
}

TDownloadSettings LoadDownloadSettings()
{
    const char* env = std::getenv("PELLOM_DEFAULTS");
    // A non-empty PELLOM_DEFAULTS wins; otherwise PellomDefaults.ini in the program folder is
    // used.
    return LoadDownloadSettings(env && *env ? std::string(env) : ProgramFolder() + "/PellomDefaults.ini");
}

std::string BlockProgressText(int64_t count, int64_t size)
{
    // size is 0 when the server gave no size (Run turns a negative size into 0). For example, 1024
    // and 4096 give "1024 of 4096 bytes.", and 1024 and 0 give "1024 bytes.".
    return size > 0 ? std::to_string(count) + " of " + std::to_string(size) + " bytes."
                    : std::to_string(count) + " bytes.";
}

std::string ControlProgressText(int64_t count, int percent)
{
    // A percent of 0 or less shows only the byte count.
    return percent > 0 ? std::to_string(count) + " bytes (" + std::to_string(percent) + "%)."
                       : std::to_string(count) + " bytes.";
}

std::string Sha256OfFile(const std::string& path)
{
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error("Cannot open file \"" + path + "\"");
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // addData reads the whole device and returns false when reading fails.
    if (!hash.addData(&f))
        throw std::runtime_error("Cannot read file \"" + path + "\"");
    return hash.result().toHex().toStdString();
}

namespace {

struct ZipCloser {
    // The archive is opened read-only, so discarding just closes it.
    void operator()(zip_t* z) const { zip_discard(z); }
};

// The entry's path below folder, or empty when it would land elsewhere.
std::string SafeTarget(const std::string& name, const fs::path& root)
{
    // Rejects empty names, names rooted at either separator, and names with an embedded NUL.
    if (name.empty() || name[0] == '/' || name[0] == '\\' || name.find('\0') != std::string::npos)
        return {};
    // Rejects a drive-letter prefix such as "C:x".
    if (name.size() > 1 && name[1] == ':')
        return {};
    fs::path rel;
    std::string part;
    // The loop runs one step past the end so the last part is flushed. Both separators split
    // parts, "." and empty parts are dropped, and any ".." rejects the name. For example,
    // "a/./b//c" becomes a/b/c, while "a/../b" is refused even though it would stay inside.
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '/' || name[i] == '\\') {
            if (part == "..")
                return {};
            if (!part.empty() && part != ".")
                rel /= part;
            part.clear();
        } else {
            part += name[i];
        }
    }
    // A name made only of separators and dots is refused.
    if (rel.empty())
        return {};
    // Existing links inside the folder must not lead out of it either.
    const fs::path target = fs::weakly_canonical(root / rel);
    // root's components must all be a prefix of target's. For example, with root /x/y, /x/y/z
    // passes but /x/yz fails, because "yz" is not "y".
    const auto r = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
    if (r.first != root.end())
        return {};
    return target.string();
}

} // namespace

std::vector<std::string> UnpackArchive(const std::string& zipPath, const std::string& folder)
{
    int err = 0;
    std::unique_ptr<zip_t, ZipCloser> z(zip_open(zipPath.c_str(), ZIP_RDONLY, &err));
    if (!z) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        std::string msg = "Cannot open the archive \"" + zipPath + "\": " + zip_error_strerror(&ze);
        zip_error_fini(&ze);
        throw std::runtime_error(msg);
    }
    std::error_code ec;
    // The error is ignored here. If the folder cannot be created, the throwing create_directories
    // calls below fail instead.
    fs::create_directories(folder, ec);
    const fs::path root = fs::weakly_canonical(folder);
    struct Item {
        zip_uint64_t index;
        std::string target;
        bool folder;
        bool executable;
    };
    std::vector<Item> items;
    // First pass: every entry is checked. One bad entry throws before the second pass writes
    // anything.
    const zip_int64_t count = zip_get_num_entries(z.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* n = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
        const std::string name = n ? n : "";
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(z.get(), static_cast<zip_uint64_t>(i), 0, &opsys, &attributes);
        // For Unix-made entries the mode sits in the top 16 bits of the external attributes. A
        // symlink entry is refused whatever it points at.
        const bool link = opsys == ZIP_OPSYS_UNIX && S_ISLNK(attributes >> 16);
        const std::string target = SafeTarget(name, root);
        if (target.empty() || link)
            throw std::runtime_error("The archive holds \"" + name + "\", which would land outside its folder.");
        // A program packed on a Unix system keeps its execute bits.
        const bool executable = opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & 0111) != 0;
        // name cannot be empty here because SafeTarget refused it. A trailing separator marks a
        // folder entry.
        items.push_back({static_cast<zip_uint64_t>(i), target, name.back() == '/' || name.back() == '\\', executable});
    }
    std::vector<std::string> written;
    for (const Item& item : items) {
        if (item.folder) {
            // These create_directories calls throw filesystem_error on failure, and Run catches it
            // as a std::exception.
            fs::create_directories(item.target);
            continue;
        }
        fs::create_directories(fs::path(item.target).parent_path());
        zip_file_t* f = zip_fopen_index(z.get(), item.index, 0);
        if (!f)
            throw std::runtime_error("Cannot read \"" + item.target + "\" from the archive: " + zip_strerror(z.get()));
        // The whole entry is read into memory first, so a read error leaves the existing file
        // untouched.
        std::string data;
        char buf[65536];
        zip_int64_t n;
        while ((n = zip_fread(f, buf, sizeof buf)) > 0)
            data.append(buf, static_cast<size_t>(n));
        zip_fclose(f);
        // n keeps the last zip_fread result: 0 at the end of the entry, negative on a read error.
        if (n < 0)
            throw std::runtime_error("Cannot read \"" + item.target + "\" from the archive");
        // Replaced whole by rename, so a read-only file is replaced too.
        WriteFileAtomic(item.target, data, item.executable ? 0755 : 0644, true);
        written.push_back(item.target);
    }
    return written;
}

TComponentDownload::TComponentDownload(QObject* parent) : QObject(parent) { }

TComponentDownload::~TComponentDownload()
{
    // Cancel stops a running transfer or connection, so the join below does not wait for the whole
    // download.
    Cancel();
    if (worker_.joinable())
        worker_.join();
}

bool TComponentDownload::Start(const TComponentSource& source)
{
    // exchange returns the old value, so a second caller sees true and gets false. Only the queued
    // lambda in Run clears busy_.
    if (busy_.exchange(true))
        return false;
    // The previous worker may still be exiting after its work is done. Assigning to a joinable
    // std::thread would call std::terminate.
    if (worker_.joinable())
        worker_.join();
    // Reset before the new thread starts, so a Cancel aimed at the previous run does not abort
    // this one.
    cancelled_ = false;
    worker_ = std::thread([this, source] { Run(source); });
    return true;
}

void TComponentDownload::Cancel()
{
    // The flag is set first, so Run's check after it publishes client_ catches a Cancel that came
    // before the client existed.
    cancelled_ = true;
    // A running transfer is aborted by the worker at its next block (the
    // client's abort belongs to the thread that runs the transfer).
    if (transferring_)
        return;
    // Outside a data transfer, for example while connecting or logging in, the client's own Cancel
    // is called.
    if (TmsFTPClient* c = client_.load())
        c->Cancel();
}

void TComponentDownload::Run(TComponentSource s)
{
    bool ok = false;
    std::string message;
    std::string temp;
    // The client lives on the worker's stack. client_ points to it only from its publication until
    // it is cleared after the try block.
    TmsFTPClient ftp;
    ftp.SetBlocking(true);
    ftp.SetTimeOut(60);
    ftp.SetHost(s.Host);
    ftp.SetPort(s.Port);
    ftp.UserName = s.User;
    ftp.Password = s.Password;
    ftp.TransferType = ttBinary;
    // size is captured by reference and set after GetFileSize, so any earlier block progress shows
    // the plain count.
    int64_t size = 0;
    ftp.OnConnecting = [this](TmsSocket*) { emit Progress(QStringLiteral("Connecting...")); };
    ftp.OnConnected = [this](TmsSocket*) { emit Progress(QStringLiteral("Connected...")); };
    ftp.OnDisconnected = [this](TmsSocket*) { emit Progress(QStringLiteral("Disconnected...")); };
    ftp.OnDataTransferStart = [this](TmsFTPClient*) {
        transferring_ = true;
        emit Progress(QStringLiteral("Starting transfer..."));
        emit TransferStarted();
    };
    ftp.OnDataTransferTerminate = [this](TmsFTPClient*) {
        transferring_ = false;
        emit Progress(QStringLiteral("Terminating Transfer..."));
        emit TransferEnded();
    };
    ftp.OnDataTransferProgress = [this, &size, &ftp](TmsSocket*, int64_t count) {
        emit Progress(QString::fromStdString(BlockProgressText(count, size)));
        // The abort is made from inside the transfer callback, which runs on the worker thread.
        if (cancelled_)
            ftp.Abort();
    };
    ftp.OnTransferProgress = [this](TmsSocket*, int perc, int64_t count, int) {
        emit Progress(QString::fromStdString(ControlProgressText(count, perc)));
    };
    client_ = &ftp;
    // Covers a Cancel that arrived before client_ was published.
    if (cancelled_)
        ftp.Cancel();
    try {
        if (s.Host.empty())
            throw std::runtime_error("No download server is configured.");
        if (s.Sha256.empty())
            throw std::runtime_error("No checksum is configured for " + s.RemoteFile + ".");
        const fs::path local(s.LocalZip);
        const std::string folder = local.parent_path().empty() ? "." : local.parent_path().string();
        fs::create_directories(folder);
        // A hidden temporary file in the archive's own folder. For example, "comp/x.zip" gives
        // "comp/.x.zip.download", so the rename below stays within that folder.
        temp = folder + "/." + local.filename().string() + ".download";
        ftp.Login();
        try {
            ftp.ChangeDir(s.Folder.empty() ? "/" : s.Folder);
            size = ftp.GetFileSize(s.RemoteFile);
            // A negative size is treated as unknown, so BlockProgressText shows only the count.
            if (size < 0)
                size = 0;
            ftp.GetFile(s.RemoteFile, temp);
        } catch (...) {
            try {
                // The logout is attempted, then the original exception is rethrown.
                ftp.Logout();
            } catch (...) {
                // The download's own failure is rethrown below.
            }
            throw;
        }
        try {
            ftp.Logout();
        } catch (...) {
            // The file is fetched: a refused QUIT changes nothing.
        }
        const std::string actual = Sha256OfFile(temp);
        // The configured value is trimmed and lower-cased before it is compared with the hex
        // digest.
        if (actual != AsciiLower(Trim(s.Sha256)))
            throw std::runtime_error("The downloaded file " + s.RemoteFile + " does not match its published checksum.");
        std::error_code ec;
        fs::rename(temp, s.LocalZip, ec);
        if (ec)
            throw std::runtime_error("Cannot write \"" + s.LocalZip + "\": " + ec.message());
        // Cleared so that the cleanup below does not delete the renamed archive.
        temp.clear();
        UnpackArchive(s.LocalZip, folder);
        // The checksum matched: the component's program may run.
        if (!s.Program.empty()) {
            const std::string program = folder + "/" + s.Program;
            struct stat st { };
            // lstat does not follow a link, so only a regular file is made runnable. A chmod
            // failure is ignored.
            if (::lstat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                ::chmod(program.c_str(), 0755);
        }
        ok = true;
        message = SuccessText;
    } catch (const std::exception& e) {
        // After a Cancel, whatever exception the abort caused is reported as a cancellation.
        message = cancelled_ ? std::string("The download was canceled.") : std::string(e.what());
        message += " Nothing was installed.";
    }
    // Cleared before Finished is delivered, so a later Cancel cannot reach the client, which is
    // destroyed when Run returns.
    client_ = nullptr;
    transferring_ = false;
    // temp is non-empty only when the download failed before the rename, so the partial file is
    // removed.
    if (!temp.empty()) {
        std::error_code ec;
        fs::remove(temp, ec);
    }
    // Busy until the caller has the outcome: a Start between the end of the
    // work and the delivery of Finished would run two downloads at once.
    const QString text = QString::fromStdString(message);
    // The lambda runs in the thread of the object's event loop, not on the worker.
    QMetaObject::invokeMethod(
        this,
        [this, ok, text] {
            busy_ = false;
            emit Finished(ok, text);
        },
        Qt::QueuedConnection);
}

} // namespace pellom

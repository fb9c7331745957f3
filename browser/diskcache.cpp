/*
 * Keeps the browser's disk cache: an in-memory index of three parallel lists (key, kind, file
 * name), read from cachinfo.txt when the cache is built and written back by Save. Each cached
 * document sits in a file named m<number>, plus one of a few known extensions. The constructor
 * first removes private folders left by programs that are gone, then takes an exclusive flock on
 * the folder's lock file. When another process holds that lock, a new private subfolder is locked
 * and used instead, and it is deleted on destruction. AddURL appends at the end and TrimToLimit
 * drops from the front, so the oldest file goes first.
 */
#include "browser/diskcache.h"
#include "browser/html/urlutil.h"
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace pellom {

namespace {

// Reads the counter out of a cache file name: "m1234.htm" gives 1234. A name without a leading m
// and digits gives -1, so it never raises the highest number Load finds.
int NumberOf(const QString& fileName)
{
    static const QRegularExpression re(QStringLiteral("^m(\\d+)"));
    const auto m = re.match(fileName);
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

// Holds an exclusive lock on folder/cachinfo.lock; -1 when another process has it.
int LockFolder(const QString& folder)
{
    const QByteArray path = QFile::encodeName(folder + QStringLiteral("cachinfo.lock"));
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    // LOCK_NB makes a held lock fail at once instead of waiting. The descriptor stays open for the
    // cache's life, and the lock lasts until the destructor closes it.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Removes the private folders ("p<pid>-<n>") below base that programs
// killed before they could remove them left: only when their process is
// gone and nobody holds their lock (a process id may be used again).
void RemoveStalePrivateFolders(const QString& base)
{
    static const QRegularExpression re(QStringLiteral("^p(\\d{1,9})-\\d{1,9}$"));
    const QStringList names = QDir(base).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks | QDir::Hidden);
    for (const QString& name : names) {
        const auto m = re.match(name);
        if (!m.hasMatch())
            continue;
        // The pattern allows at most nine digits, so the number fits a pid_t. kill with signal 0
        // only checks for the process: success, or EPERM (it exists but isn't ours), means the
        // folder may still be in use.
        const pid_t pid = pid_t(m.captured(1).toLongLong());
        if (pid <= 0 || ::kill(pid, 0) == 0 || errno == EPERM)
            continue; // its program may still run
        const QString folder = base + name + QLatin1Char('/');
        const QByteArray lock = QFile::encodeName(folder + QStringLiteral("cachinfo.lock"));
        // A folder without a lock file (ENOENT) is removed anyway. O_NOFOLLOW keeps a symbolic
        // link in the lock's place from being opened.
        const int fd = ::open(lock.constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno != ENOENT)
            continue;
        // The lock is held during removal, so no other process takes the folder halfway through; a
        // lock someone else holds means the folder is in use.
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        QDir(folder).removeRecursively();
        if (fd >= 0)
            ::close(fd);
    }
}

} // namespace

TDiskCache::TDiskCache(const QString& folder, bool storing) : m_folder(folder), m_storing(storing)
{
    if (!m_folder.endsWith(QLatin1Char('/')))
        m_folder += QLatin1Char('/');
    QDir().mkpath(m_folder);
    RemoveStalePrivateFolders(m_folder);
    m_lockFd = LockFolder(m_folder);
    if (m_lockFd < 0) {
        // Another running program holds this index: use a private one.
        static int serial = 0;
        const QString base = m_folder;
        do {
            m_privateFolder = base + QStringLiteral("p%1-%2/").arg(QCoreApplication::applicationPid()).arg(++serial);
            QDir().mkpath(m_privateFolder);
            m_lockFd = LockFolder(m_privateFolder);
        } while (m_lockFd < 0 && serial < 1000);
        m_folder = m_privateFolder;
    }
    // Reads the index of the folder finally chosen, shared or private.
    Load();
}

TDiskCache::~TDiskCache()
{
    // Only the shared folder's index is saved; a private folder is removed with everything below
    // it. Save throws on failure, and that must not leave a destructor.
    if (SaveOnDestroy && m_privateFolder.isEmpty()) {
        try {
            Save();
        } catch (...) { }
    }
    if (!m_privateFolder.isEmpty())
        QDir(m_privateFolder).removeRecursively();
    if (m_lockFd >= 0)
        ::close(m_lockFd);
}

QString TDiskCache::KeyOfURL(const QString& address)
{
    QString key = address.toLower();
    const int at = key.indexOf(QLatin1String("http://"));
    if (at >= 0)
        key = key.mid(at + 7);
    if (key.startsWith(QLatin1String("www.")))
        key = key.mid(4);
    return key;
}

void TDiskCache::Load()
{
    QFile f(m_folder + QStringLiteral("cachinfo.txt"));
    if (!f.open(QIODevice::ReadOnly))
        return;
    int highest = -1;
    while (!f.atEnd()) {
        const QString line = QString::fromUtf8(f.readLine()).trimmed();
        // Each line is key, space, kind, space, file name; a line with fewer than two spaces is
        // skipped.
        const int b1 = line.indexOf(QLatin1Char(' '));
        if (b1 < 0)
            continue;
        const QString rest = line.mid(b1 + 1);
        const int b2 = rest.indexOf(QLatin1Char(' '));
        if (b2 < 0)
            continue;
        const QString file = rest.mid(b2 + 1).trimmed();
        // A file name is a bare name in this folder, nothing else.
        if (file.isEmpty() || file.contains(QLatin1Char('/')) || file.startsWith(QLatin1Char('.')))
            continue;
        m_keys << line.left(b1).trimmed();
        m_kinds << rest.left(b2).trimmed();
        m_files << file;
        highest = qMax(highest, NumberOf(file));
    }
    // New names continue after the highest number found, or after 1110 when no name carries one.
    // An empty index keeps the starting number 12345.
    if (!m_keys.isEmpty())
        m_next = (highest < 0 ? 1110 : highest) + 1;
}

void TDiskCache::Save() const
{
    // QSaveFile writes to a temporary file and replaces cachinfo.txt only on commit, so a failed
    // write leaves the old index as it was.
    QSaveFile f(m_folder + QStringLiteral("cachinfo.txt"));
    if (!f.open(QIODevice::WriteOnly))
        throw std::runtime_error("Cannot write the cache index");
    for (int i = 0; i < m_keys.size(); ++i)
        f.write((m_keys[i] + QLatin1Char(' ') + m_kinds[i] + QLatin1Char(' ') + m_files[i]).toUtf8() + '\n');
    if (!f.commit())
        throw std::runtime_error("Cannot write the cache index");
}

void TDiskCache::AddURL(const QString& address, html::DocKind kind, QString& fileName, bool failed)
{
    // An empty fileName tells the caller that nothing is to be stored.
    fileName.clear();
    if (!m_storing || html::url::Protocol(address) != QLatin1String("http"))
        return;
    QString key = KeyOfURL(address);
    const int known = m_keys.indexOf(key);
    // An address already in the index gets its existing file back, for the caller to overwrite.
    if (known >= 0) {
        fileName = m_folder + m_files[known];
        return;
    }
    QString ext;
    // The extension is taken from the key's last six characters when it is a known one: "pic.jpeg"
    // gives ".jpeg", while "a.php" gives none.
    const QString tail = key.right(6);
    const int dot = tail.lastIndexOf(QLatin1Char('.'));
    if (dot >= 0) {
        static const QStringList known{".htm", ".html", ".gif", ".jpg", ".png", ".bmp", ".txt", ".jpeg"};
        if (known.contains(tail.mid(dot)))
            ext = tail.mid(dot);
    }
    QString name;
    // m_next only grows, and names already present on disk are skipped.
    do {
        name = QStringLiteral("m") + QString::number(m_next++) + ext;
    } while (QFile::exists(m_folder + name));
    // A failed load is stored under its key plus "*". KeyOfURL never produces that key, so FindURL
    // and RemoveURL never match the entry; it leaves only by trimming or EraseAll.
    if (failed)
        key += QLatin1Char('*');
    m_keys << key;
    m_kinds << QString::number(int(kind));
    m_files << name;
    // The new entry is last in the lists, so trimming never removes it.
    TrimToLimit();
    fileName = m_folder + name;
}

bool TDiskCache::FindURL(const QString& address, QString& fileName, html::DocKind& kind) const
{
    if (!m_storing)
        return false;
    kind = html::DocKind::Html;
    const int i = m_keys.indexOf(KeyOfURL(address));
    if (i < 0) {
        fileName.clear();
        return false;
    }
    fileName = m_folder + m_files[i];
    bool ok = false;
    const int k = m_kinds[i].toInt(&ok);
    // A kind that doesn't parse, or lies outside 0 to 2, reads as Html.
    kind = ok && k >= 0 && k <= 2 ? html::DocKind(k) : html::DocKind::Html;
    return true;
}

void TDiskCache::RemoveAt(int i)
{
    // Deletes the file on disk and removes the entry from all three lists, keeping them the same
    // length.
    QFile::remove(m_folder + m_files[i]);
    m_keys.removeAt(i);
    m_kinds.removeAt(i);
    m_files.removeAt(i);
}

void TDiskCache::RemoveURL(const QString& address)
{
    const int i = m_keys.indexOf(KeyOfURL(address));
    if (i >= 0)
        RemoveAt(i);
}

void TDiskCache::EraseAll()
{
    // Runs backwards, so the indices of entries not yet removed stay valid.
    for (int i = m_keys.size() - 1; i >= 0; --i)
        RemoveAt(i);
}

void TDiskCache::TrimToLimit()
{
    while (m_keys.size() > kLimit)
        RemoveAt(0);
}

} // namespace pellom

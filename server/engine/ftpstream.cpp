/*
 * Implements the file and in-memory byte streams used by transfers, plus a process-wide count of
 * files under transfer. The TFileStream constructors check the path or descriptor, then Adopt
 * verifies that it is a regular file, removes execute and set-id bits when writing, empties it on
 * Create, and records its device, inode and opening size. Reads and writes use pread and pwrite at
 * the stream's own pos_, so Seek only moves pos_ and never the descriptor offset. TMemoryStream
 * keeps the same position rules over a std::string. The registry counts registrations per
 * device/inode pair under one mutex.
 */
#include "server/engine/ftpstream.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace pellom {

namespace {

// Files larger than 1 << 20 = 1048576 bytes get sequential read-ahead advice.
constexpr off_t kAdviseFrom = 1 << 20;

[[noreturn]] void Fail(int err)
{
    throw std::runtime_error(std::strerror(err));
}

std::mutex gRegistryLock;
// The function-local static is built on first use, and every access holds gRegistryLock; each
// value counts open registrations.
std::map<std::pair<dev_t, ino_t>, int>& Registry()
{
    static std::map<std::pair<dev_t, ino_t>, int> r;
    return r;
}

} // namespace

TFileStream::TFileStream(const std::string& Path, Mode M)
{
    // An embedded NUL would cut the name short at c_str() and open a different file.
    if (Path.empty() || Path.find('\0') != std::string::npos)
        Fail(ENOENT);
    int flags = O_CLOEXEC | O_NONBLOCK; // never hang on a FIFO
    switch (M) {
    case Mode::Read: flags |= O_RDONLY; break;
    case Mode::Create: flags |= O_WRONLY | O_CREAT; break;
    case Mode::ReadWrite: flags |= O_RDWR; break;
    }
    const int fd = ::open(Path.c_str(), flags, 0666);
    if (fd < 0)
        Fail(errno);
    Adopt(fd, M);
}

TFileStream::TFileStream(int Fd, Mode M)
{
    if (Fd < 0)
        Fail(EBADF);
    Adopt(Fd, M);
}

void TFileStream::Adopt(int Fd, Mode M)
{
    fd_ = Fd;
    struct stat st { };
    // The lambda closes the taken-over descriptor before throwing, so it cannot leak.
    auto fail = [&](int err) {
        ::close(fd_);
        fd_ = -1;
        Fail(err);
    };
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))
        fail(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    // O_NONBLOCK may stay: it changes nothing for a regular file, and only
    // regular files get this far.
    if (M != Mode::Read && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH | S_ISUID | S_ISGID)) &&
        ::fchmod(fd_, st.st_mode & 0666) != 0)
        fail(errno);
    // Create opens without O_TRUNC, so emptying happens only after the regular-file check has
    // passed.
    if (M == Mode::Create && st.st_size != 0 && ::ftruncate(fd_, 0) != 0)
        fail(errno);
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    openSize_ = M == Mode::Create ? 0 : st.st_size;
    // Read-ahead advice pays only on large files; small ones are read whole at once.
    if (M == Mode::Read && st.st_size > kAdviseFrom)
        ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

TFileStream::~TFileStream()
{
    if (fd_ >= 0)
        ::close(fd_);
}

int64_t TFileStream::Read(char* Buffer, int64_t Count)
{
    for (;;) {
        // Because pread reads at pos_, the descriptor offset stays untouched; EINTR retries, and 0
        // means end of file.
        ssize_t n = ::pread(fd_, Buffer, static_cast<size_t>(Count), pos_);
        if (n >= 0) {
            pos_ += n;
            return n;
        }
        if (errno != EINTR)
            Fail(errno);
    }
}

void TFileStream::Write(const char* Buffer, int64_t Count)
{
    while (Count > 0) {
        // Short writes loop: with Count 100 and 60 written, the next pwrite sends 40 bytes from
        // Buffer+60.
        ssize_t n = ::pwrite(fd_, Buffer, static_cast<size_t>(Count), pos_);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            Fail(errno);
        }
        pos_ += n;
        Buffer += n;
        Count -= n;
    }
}

int64_t TFileStream::Seek(int64_t Offset, int Origin)
{
    // Positions past the end are allowed, and SEEK_END asks the system for the current size: with
    // size 10, Seek(-3, SEEK_END) gives 7.
    int64_t base = Origin == SEEK_SET ? 0 : Origin == SEEK_CUR ? pos_ : Size();
    if (base + Offset < 0)
        Fail(EINVAL);
    pos_ = base + Offset;
    return pos_;
}

void TFileStream::Empty()
{
    // pos_ is kept, so a later Write past the new end leaves a gap.
    if (::ftruncate(fd_, 0) != 0)
        Fail(errno);
    openSize_ = 0;
}

int64_t TFileStream::Size() const
{
    struct stat st { };
    if (::fstat(fd_, &st) != 0)
        Fail(errno);
    return st.st_size;
}

int64_t TMemoryStream::Read(char* Buffer, int64_t Count)
{
    int64_t left = Size() - pos_;
    int64_t n = Count < left ? Count : left;
    if (n <= 0)
        return 0;
    std::memcpy(Buffer, Data.data() + pos_, static_cast<size_t>(n));
    pos_ += n;
    return n;
}

void TMemoryStream::Write(const char* Buffer, int64_t Count)
{
    if (Count <= 0)
        return;
    // Writing after a seek past the end pads the gap with zero bytes: with size 4 and pos_ 6, the
    // data grows to 6 first.
    if (pos_ > Size())
        Data.resize(static_cast<size_t>(pos_), '\0');
    // Overlapping bytes are replaced and the rest appended: with size 10, pos_ 8 and Count 5, two
    // bytes are replaced and the size becomes 13.
    Data.replace(static_cast<size_t>(pos_), static_cast<size_t>(std::min<int64_t>(Count, Size() - pos_)), Buffer,
                 static_cast<size_t>(Count));
    pos_ += Count;
}

int64_t TMemoryStream::Seek(int64_t Offset, int Origin)
{
    int64_t base = Origin == SEEK_SET ? 0 : Origin == SEEK_CUR ? pos_ : Size();
    if (base + Offset < 0)
        Fail(EINVAL);
    pos_ = base + Offset;
    return pos_;
}

void RegisterTransferFile(dev_t Device, ino_t Inode)
{
    std::lock_guard<std::mutex> g(gRegistryLock);
    ++Registry()[{Device, Inode}];
}

void UnregisterTransferFile(dev_t Device, ino_t Inode)
{
    std::lock_guard<std::mutex> g(gRegistryLock);
    auto it = Registry().find({Device, Inode});
    // The entry is erased when its count reaches zero; an unknown pair is ignored.
    if (it != Registry().end() && --it->second <= 0)
        Registry().erase(it);
}

bool IsFileUnderTransfer(const std::string& Path)
{
    struct stat st { };
    // Because stat follows symlinks, a link to a registered file also reports true.
    if (::stat(Path.c_str(), &st) != 0)
        return false;
    std::lock_guard<std::mutex> g(gRegistryLock);
    return Registry().count({st.st_dev, st.st_ino}) > 0;
}

} // namespace pellom

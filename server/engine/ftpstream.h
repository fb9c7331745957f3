// Byte streams for transfers: what a download sends and an upload writes.
// A host may hand the engine its own stream (a listing it built, data it
// produces); the engine opens files itself otherwise. Errors are thrown as
// std::runtime_error whose text never names the file (replies show it).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>

namespace pellom {

class TStream {
public:
    virtual ~TStream() = default;
    // Up to Count bytes; 0 at the end.
    virtual int64_t Read(char* Buffer, int64_t Count) = 0;
    // Writes all Count bytes or throws.
    virtual void Write(const char* Buffer, int64_t Count) = 0;
    // Origin: SEEK_SET, SEEK_CUR or SEEK_END. Returns the new position.
    virtual int64_t Seek(int64_t Offset, int Origin) = 0;
    virtual int64_t Position() const = 0;
    virtual int64_t Size() const = 0;
    // The descriptor of a file stream (for sendfile), else -1.
    virtual int Handle() const { return -1; }
};

class TFileStream : public TStream {
public:
    enum class Mode { Read, Create, ReadWrite };
    // Read: an existing regular file. Create: created or emptied.
    // ReadWrite: an existing regular file, kept. Throws on failure; only
    // regular files are opened (never a folder, FIFO or device). A file
    // opened for writing loses its execute (and set-id) bits: nothing an
    // upload writes can be run as a program.
    TFileStream(const std::string& Path, Mode M);
    // The same for a descriptor already opened for M (taken over; closed
    // on failure).
    TFileStream(int Fd, Mode M);
    ~TFileStream() override;
    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;

    int64_t Read(char* Buffer, int64_t Count) override;
    void Write(const char* Buffer, int64_t Count) override;
    int64_t Seek(int64_t Offset, int Origin) override;
    int64_t Position() const override { return pos_; }
    int64_t Size() const override;
    int Handle() const override { return fd_; }
    // Position moved by a write done outside (sendfile).
    void Advance(int64_t n) { pos_ += n; }
    // Empties the file (Create does it when opening).
    void Empty();
    // Size seen when the file was opened (Size() asks the system again).
    int64_t OpenSize() const { return openSize_; }
    dev_t Device() const { return dev_; }
    ino_t Inode() const { return ino_; }

private:
    void Adopt(int Fd, Mode M);

    int fd_ = -1;
    int64_t pos_ = 0;
    int64_t openSize_ = 0;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

// A transfer's file as a host confines it: the engine opens it through
// here (every time it would open TransferPath by name), so a host decides
// what the name leads to and keeps what it checked.
class TTransferFile {
public:
    virtual ~TTransferFile() = default;
    // open(2) flags: O_RDONLY, O_WRONLY | O_CREAT (created when missing,
    // never emptied here) or O_RDWR. The descriptor, or -1 with errno.
    virtual int Open(int Flags) = 0;
    // The size of the file when it exists as a regular file, else -1.
    virtual int64_t ExistingSize() = 0;
    // Every change the engine makes to the open file Fd goes through here:
    // Change writes Count bytes at Offset, or (Count 0) empties the file. A
    // host that accounts for the file's size runs it as one step with that
    // accounting, and throws to refuse it (nothing is written then).
    virtual void Modify(int Fd, int64_t Offset, int64_t Count, const std::function<void()>& Change)
    {
        (void)Fd;
        (void)Offset;
        (void)Count;
        Change();
    }
};

class TMemoryStream : public TStream {
public:
    TMemoryStream() = default;
    explicit TMemoryStream(std::string Text) : Data(std::move(Text)) { }
    int64_t Read(char* Buffer, int64_t Count) override;
    void Write(const char* Buffer, int64_t Count) override;
    int64_t Seek(int64_t Offset, int Origin) override;
    int64_t Position() const override { return pos_; }
    int64_t Size() const override { return static_cast<int64_t>(Data.size()); }

    std::string Data;

private:
    int64_t pos_ = 0;
};

// Files under transfer, process-wide, by device and inode, so a host can
// answer "file in use" (there are no share modes to ask the system).
// Thread-safe.
void RegisterTransferFile(dev_t Device, ino_t Inode);
void UnregisterTransferFile(dev_t Device, ino_t Inode);
// True while some transfer has Path open (false for a missing file).
bool IsFileUnderTransfer(const std::string& Path);

} // namespace pellom

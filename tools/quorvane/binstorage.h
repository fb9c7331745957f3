// A block of bytes carried inside a program ("StoredData": a 32-bit
// little-endian length, then the bytes). The server carries the Quorvane
// program this way and writes it out beside itself when it is missing.
#pragma once
#include <QByteArray>
#include <QIODevice>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace pellom {

class TrmStorageError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Copies count bytes (everything left when 0) through a buffer of at most
// 61,440 bytes; returns the count copied. Read and write errors throw.
int64_t CopyStream(QIODevice& from, QIODevice& to, int64_t count = 0);

class TrmCustomDataStorage {
public:
    // Loading and clearing belong to the build (design mode), not to a run.
    explicit TrmCustomDataStorage(bool designMode = false) : designMode_(designMode) { }
    virtual ~TrmCustomDataStorage() = default;

    int64_t DataSize() const { return GetDataSize(); }

    virtual void ReadData(QIODevice&) { }
    virtual void WriteData(QIODevice&) const { }
    virtual int64_t GetDataSize() const { return 0; }
    virtual void SaveToFile(const std::string&) const { }
    virtual void LoadFromFile(const std::string& fileName);
    virtual void CopyTo(QIODevice&) const { }
    virtual void Clear();

protected:
    bool designMode_;
};

class TrmBinaryDataStorage : public TrmCustomDataStorage {
public:
    using TrmCustomDataStorage::TrmCustomDataStorage;

    // A stored length below 0 reads as empty; fewer bytes than the length
    // is an error and leaves the storage empty.
    void ReadData(QIODevice& stream) override;
    void WriteData(QIODevice& stream) const override;
    int64_t GetDataSize() const override { return data_.size(); }
    // Created or replaced whole (temporary file renamed), with the mode
    // given; throws TrmStorageError naming the file on failure.
    void SaveToFile(const std::string& fileName) const override { SaveToFile(fileName, 0644); }
    void SaveToFile(const std::string& fileName, unsigned mode) const;
    void LoadFromFile(const std::string& fileName) override;
    void CopyTo(QIODevice& stream) const override;
    void Clear() override;

    const QByteArray& Data() const { return data_; }

private:
    QByteArray data_;
};

} // namespace pellom

/*
 * Keeps a block of bytes in memory and moves it between streams and files, either as a
 * length-prefixed record (a 32-bit little-endian length followed by the bytes) or as plain bytes.
 * CopyStream does the bounded, buffered copying for both file loading and CopyTo. Loading from a
 * file and clearing go through the base class first, and it throws unless the storage was built in
 * design mode. Every read or write failure is raised as a TrmStorageError.
 */
#include "tools/quorvane/binstorage.h"

#include "platform/atomicfile.h"

#include <QBuffer>
#include <QFile>
#include <QtEndian>
#include <algorithm>
#include <filesystem>

namespace pellom {

int64_t CopyStream(QIODevice& from, QIODevice& to, int64_t count)
{
    constexpr int64_t kBuffer = 61440;
    QByteArray buf(static_cast<int>(kBuffer), Qt::Uninitialized);
    int64_t copied = 0;
    for (;;) {
        // With count 100000, the first read asks for 61440 bytes, the second for 38560, and then
        // want reaches 0. With count 0 every read asks for a full buffer until the source is
        // empty.
        const int64_t want = count > 0 ? std::min(kBuffer, count - copied) : kBuffer;
        if (want <= 0)
            break;
        const qint64 n = from.read(buf.data(), want);
        if (n < 0)
            throw TrmStorageError("Stream read error");
        // Running out of input early is an error only when an exact count was asked for.
        if (n == 0) {
            if (count > 0)
                throw TrmStorageError("Stream read error");
            break;
        }
        if (to.write(buf.constData(), n) != n)
            throw TrmStorageError("Stream write error");
        copied += n;
    }
    return copied;
}

void TrmCustomDataStorage::LoadFromFile(const std::string& fileName)
{
    // Derived loaders call this first, so a storage that is not in design mode never touches the
    // file.
    if (!designMode_)
        throw TrmStorageError("Not in design mode.");
    if (!std::filesystem::exists(fileName))
        throw TrmStorageError("File does not exist.");
}

void TrmCustomDataStorage::Clear()
{
    if (!designMode_)
        throw TrmStorageError("Not in design mode");
}

void TrmBinaryDataStorage::ReadData(QIODevice& stream)
{
    data_.clear();
    char len[4];
    if (stream.read(len, 4) != 4)
        throw TrmStorageError("Stream read error");
    const int32_t n = qFromLittleEndian<int32_t>(len);
    // data_ has already been cleared, so a zero or negative length leaves the storage empty and
    // reads no payload.
    if (n <= 0)
        return;
    QByteArray data = stream.read(n);
    if (data.size() != n)
        throw TrmStorageError("Stream read error");
    data_ = std::move(data);
}

void TrmBinaryDataStorage::WriteData(QIODevice& stream) const
{
    char len[4];
    qToLittleEndian<int32_t>(static_cast<int32_t>(data_.size()), len);
    // Data "abc" is written as the length 3 in four little-endian bytes, followed by the three
    // bytes; empty data writes only the four length bytes.
    if (stream.write(len, 4) != 4 || (!data_.isEmpty() && stream.write(data_) != data_.size()))
        throw TrmStorageError("Stream write error");
}

void TrmBinaryDataStorage::SaveToFile(const std::string& fileName, unsigned mode) const
{
    try {
        WriteFileAtomic(fileName, data_.toStdString(), static_cast<mode_t>(mode), true);
    } catch (const std::exception& e) {
        // Any failure from the atomic write is rethrown as a TrmStorageError with the same
        // message.
        throw TrmStorageError(e.what());
    }
}

void TrmBinaryDataStorage::LoadFromFile(const std::string& fileName)
{
    TrmCustomDataStorage::LoadFromFile(fileName);
    QFile f(QString::fromStdString(fileName));
    if (!f.open(QIODevice::ReadOnly))
        throw TrmStorageError("Cannot open file \"" + fileName + "\"");
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    // A count of 0 copies the whole file, however large.
    CopyStream(f, out);
    data_ = out.data();
}

void TrmBinaryDataStorage::CopyTo(QIODevice& stream) const
{
    QBuffer in;
    in.setData(data_);
    in.open(QIODevice::ReadOnly);
    // Only the raw bytes are copied here, with no length prefix as WriteData writes.
    CopyStream(in, stream);
}

void TrmBinaryDataStorage::Clear()
{
    // The base check throws outside design mode, and in that case data_ is kept.
    TrmCustomDataStorage::Clear();
    data_.clear();
}

} // namespace pellom

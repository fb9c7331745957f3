/*
 * Builds the Quorvane program into this binary as a read-only record of a 4-byte length followed
 * by the program bytes, and writes it out on request. WriteQuorvaneIfMissing views that record in
 * place, reads it with TrmBinaryDataStorage::ReadData to check the length, and saves the bytes
 * atomically as an executable beside the caller.
 */
#include "tools/quorvane/quorvaneimage.h"

#include "tools/quorvane/binstorage.h"

#include <QBuffer>
#include <filesystem>

// The stored data: a 32-bit little-endian length, then the program image.
// ccache does not cache sources with .incbin, so the image is always current.
asm(".section .rodata\n"
    ".balign 8\n"
    ".globl pellom_quorvane_stored_data\n"
    ".hidden pellom_quorvane_stored_data\n"
    "pellom_quorvane_stored_data:\n"
    ".4byte pellom_quorvane_image_end - pellom_quorvane_image\n"
    "pellom_quorvane_image:\n"
    ".incbin \"" PELLOM_QUORVANE_IMAGE "\"\n"
    ".globl pellom_quorvane_image_end\n"
    ".hidden pellom_quorvane_image_end\n"
    "pellom_quorvane_image_end:\n"
    ".previous\n");

extern "C" const char pellom_quorvane_stored_data[];
extern "C" const char pellom_quorvane_image_end[];

namespace pellom {

bool WriteQuorvaneIfMissing(const std::string& folder, const std::function<void(const std::string&)>& logWarning)
{
    const std::string path = folder + "/Quorvane";
    std::error_code ec;
    // An error while checking counts as "present", so nothing is written when the answer is
    // unknown.
    if (std::filesystem::exists(path, ec) || ec)
        return false;
    try {
        // The span covers the length prefix as well as the image, so ReadData sees the same layout
        // it reads from a stream.
        QByteArray stored = QByteArray::fromRawData(pellom_quorvane_stored_data,
                                                    pellom_quorvane_image_end - pellom_quorvane_stored_data);
        QBuffer in(&stored);
        in.open(QIODevice::ReadOnly);
        TrmBinaryDataStorage storage;
        storage.ReadData(in);
        // Mode 0755 makes the written program executable.
        storage.SaveToFile(path, 0755);
        return true;
    } catch (const std::exception& e) {
        if (logWarning)
            logWarning("Unable to write the service-control program: " + std::string(e.what()));
        return false;
    }
}

} // namespace pellom

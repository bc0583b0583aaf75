#include "fuzzcommon.h"

#include <lum7zip.h>

#include <cstring>
#include <vector>

namespace {

uint32_t crc32Of(const uint8_t *p, size_t n)
{
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
        }
    }
    return ~crc;
}

uint64_t readLE(const uint8_t *p, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) {
        v |= uint64_t(p[i]) << (8 * i);
    }
    return v;
}

void writeLE(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        p[i] = uint8_t(v >> (8 * i));
    }
}

} // namespace

// Both CRCs of the signature header are set right before the archive is
// opened, so that mutations reach the header parser and the decoders
// instead of stopping at a checksum.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> bytes(data, data + size);
    if (size >= 32) {
        const uint64_t offset = readLE(&bytes[12], 8);
        const uint64_t length = readLE(&bytes[20], 8);
        if (offset <= size - 32 && length <= size - 32 - offset) {
            writeLE(&bytes[28], crc32Of(&bytes[32 + offset], size_t(length)));
        }
        writeLE(&bytes[8], crc32Of(&bytes[12], 20));
    }
    LumFuzz::fuzzArchive<Lum7Zip>(bytes.data(), bytes.size());

    // The same bytes above the memory limit: nothing decodes while opening,
    // and every folder streams as its files are read.
    QByteArray copy(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    Lum7Zip lazy(&buffer);
    lazy.setMemoryLimit(1);
    if (lazy.open(QIODevice::ReadOnly)) {
        LumFuzz::readTree(lazy.directory());
    }
    lazy.close();
    return 0;
}

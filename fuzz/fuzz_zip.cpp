#include "fuzzcommon.h"

#include <lumarchivereader.h>
#include <lumzip.h>

namespace {
// The input as a pipe gives it: read forward only.
class ForwardOnlyBuffer : public QBuffer
{
public:
    using QBuffer::QBuffer;
    bool isSequential() const override { return true; }
};

// The same bytes read from their local headers, as from a pipe.
void readAsStream(const uint8_t *data, size_t size)
{
    QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    ForwardOnlyBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    LumArchiveReader reader(&buffer);
    if (!reader.open()) {
        return;
    }
    while (reader.next()) {
        if (QIODevice *dev = reader.device()) {
            char chunk[4096];
            while (dev->read(chunk, sizeof(chunk)) > 0) {}
        }
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const int result = LumFuzz::fuzzArchive<LumZip>(data, size);
    readAsStream(data, size);
    return result;
}

#include "fuzzcommon.h"

#include <lumarchivereader.h>
#include <lumzip.h>

#include <cstring>

namespace {
// The input as a pipe gives it: read forward only.
class ForwardOnly : public QIODevice
{
public:
    explicit ForwardOnly(const QByteArray &bytes)
        : m_bytes(bytes)
    {
    }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 n = qMin<qint64>(maxSize, m_bytes.size() - m_at);
        std::memcpy(data, m_bytes.constData() + m_at, size_t(n));
        m_at += qsizetype(n);
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_bytes;
    qsizetype m_at = 0;
};

// The same bytes read from their local headers, as from a pipe.
void readAsStream(const uint8_t *data, size_t size)
{
    ForwardOnly buffer(QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)));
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

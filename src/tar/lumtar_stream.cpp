#include "lumtar_stream_p.h"

#include "lumarchive_debug_p.h"

#include <QFile>

#include <atomic>
#include <cstring>

namespace {

std::atomic<qint64> streamCacheLimit{LumTarStream::DefaultCacheLimit};

} // namespace

void LumTarStream::setCacheLimit(qint64 bytes)
{
    streamCacheLimit = qMax<qint64>(0, bytes);
}

qint64 LumTarStream::cacheLimit()
{
    return streamCacheLimit;
}

void LumTarStreamCache::append(const char *data, qint64 length)
{
    while (length > 0) {
        if (chunks.isEmpty() || chunks.constLast().size() == ChunkSize) {
            chunks.append(QByteArray());
            chunks.last().reserve(ChunkSize);
        }
        QByteArray &chunk = chunks.last();
        const qint64 n = qMin(length, ChunkSize - chunk.size());
        chunk.append(data, qsizetype(n));
        data += n;
        length -= n;
        size += n;
    }
}

qint64 LumTarStreamCache::copy(char *data, qint64 pos, qint64 length) const
{
    qint64 done = 0;
    while (done < length && pos < size) {
        const QByteArray &chunk = chunks.at(qsizetype(pos / ChunkSize));
        const qint64 within = pos % ChunkSize;
        const qint64 n = qMin(length - done, chunk.size() - within);
        std::memcpy(data + done, chunk.constData() + within, size_t(n));
        done += n;
        pos += n;
    }
    return done;
}

LumTarStream::LumTarStream(const QString &fileName, LumCompressionDevice::CompressionType type, int threads,
                           QThreadPool *pool)
    : m_fileName(fileName)
    , m_type(type)
    , m_threads(threads)
    , m_pool(pool)
    , m_cacheLimit(streamCacheLimit)
    , m_cache(std::make_shared<LumTarStreamCache>())
{}

LumTarStream::~LumTarStream() = default;

bool LumTarStream::open(OpenMode mode)
{
    if (mode != QIODevice::ReadOnly || !startDecoder())
        return false;
    m_compressedSize = m_compressed->size();
    return QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

void LumTarStream::close()
{
    m_decoder.reset();
    m_compressed = nullptr;
    QIODevice::close();
}

void LumTarStream::finishListing()
{
    m_listing = false;
    m_progress = nullptr;
}

bool LumTarStream::startDecoder()
{
    m_decoder.reset();
    m_compressed = new QFile(m_fileName);
    m_decoder = std::make_unique<LumCompressionDevice>(m_compressed, true, m_type);
    m_decoder->setThreadCount(m_threads);
    m_decoder->setThreadPool(m_pool);
    m_decoderPos = 0;
    m_ended = false;
    if (!m_decoder->open(QIODevice::ReadOnly)) {
        m_status = NoInput;
        setErrorString(m_decoder->errorString());
        return false;
    }
    return true;
}

// Decoded bytes at the decoder's position: 0 at the end of the data (or
// where it was cut), -1 on damage or when the caller cancels.
qint64 LumTarStream::decode(char *data, qint64 maxSize)
{
    if (m_ended)
        return 0;
    const qint64 got = m_decoder->read(data, maxSize);
    if (got < 0) {
        // The decoder says so when the data merely stops; what came before
        // is good, and a member cut in two fails its own reads.
        if (m_decoder->errorString()
            == QCoreApplication::translate("LumCompressionDevice", "The compressed data ends unexpectedly")) {
            if (m_status == Good) {
                qCWarning(LX_ARCHIVE) << m_fileName << "is cut short after" << m_decoderPos
                                      << "bytes; its last member is incomplete";
                m_status = Cut;
            }
            m_ended = true;
            return 0;
        }
        m_status = Corrupt;
        setErrorString(m_decoder->errorString());
        return -1;
    }
    if (got == 0) {
        m_ended = true;
        return 0;
    }
    if (m_listing && m_decoderPos == m_cache->size && m_cache->size < m_cacheLimit)
        m_cache->append(data, qMin(got, m_cacheLimit - m_cache->size));
    m_decoderPos += got;
    m_size = qMax(m_size, m_decoderPos);
    if (m_listing && m_progress && !m_progress(qMin(m_compressed->pos(), m_compressedSize - 1), m_compressedSize)) {
        m_status = Canceled;
        return -1;
    }
    return got;
}

// Brings the decoder to pos, from the start again when it is past it.
bool LumTarStream::skipTo(qint64 pos)
{
    if (m_decoderPos > pos && !startDecoder())
        return false;
    char scratch[64 * 1024];
    while (m_decoderPos < pos) {
        const qint64 got = decode(scratch, qMin<qint64>(sizeof scratch, pos - m_decoderPos));
        if (got <= 0)
            return false;
    }
    return true;
}

qint64 LumTarStream::readData(char *data, qint64 maxSize)
{
    const qint64 at = pos();
    if (at < m_cache->size && !m_listing)
        return m_cache->copy(data, at, maxSize);
    if (!m_decoder)
        return -1;
    if (!skipTo(at))
        return m_status == Corrupt || m_status == Canceled || m_status == NoInput ? -1 : 0;
    return decode(data, maxSize);
}

qint64 LumTarStream::writeData(const char *, qint64)
{
    return -1;
}

LumTarCacheDevice::LumTarCacheDevice(std::shared_ptr<const LumTarStreamCache> cache)
    : m_cache(std::move(cache))
{
    setOpenMode(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

qint64 LumTarCacheDevice::readData(char *data, qint64 maxSize)
{
    return m_cache->copy(data, pos(), maxSize);
}

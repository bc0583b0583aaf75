#include "lumtar_stream_p.h"

#include "lumarchive_debug_p.h"
#include "lumcodecs_p.h"
#include "lumcompressiondevice_p.h"
#include "lumparallel_p.h"

#include <QFile>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#ifdef Q_OS_UNIX
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

std::atomic<qint64> streamCacheLimit{LumTarStream::DefaultCacheLimit};

// What of the memory limit the decoded bytes kept may take. Gzip has a
// restart point every MiB and xz one per block, so little needs to be
// kept; the zstd and bzip2 tools write one frame or stream, and lzma has
// nothing else, where a read behind the decoder starts from the beginning:
// for those the cache keeps a quarter.
qint64 cacheShare(LumCompressionDevice::CompressionType type, qint64 memoryLimit)
{
    const bool restartable =
        type == LumCompressionDevice::GzipCompression || type == LumCompressionDevice::XzCompression;
    return restartable ? memoryLimit / 16 : memoryLimit / 4;
}

} // namespace

void LumTarStream::setCacheLimit(qint64 bytes)
{
    streamCacheLimit = qMax<qint64>(0, bytes);
}

qint64 LumTarStream::cacheLimit()
{
    return streamCacheLimit;
}

LumTarStreamCache::LumTarStreamCache(qint64 limit)
{
    if (limit <= 0 || quint64(limit) > std::numeric_limits<size_t>::max() / 2) {
        return;
    }
#ifdef Q_OS_UNIX
    constexpr size_t LargePage = 2 * 1024 * 1024;
    m_mappingSize = size_t(limit) + LargePage;
    m_mapping =
        ::mmap(nullptr, m_mappingSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m_mapping == MAP_FAILED) {
        m_mapping = nullptr;
        return;
    }
    const auto aligned = (quintptr(m_mapping) + LargePage - 1) & ~quintptr(LargePage - 1);
    m_data = reinterpret_cast<char *>(aligned);
#ifdef MADV_HUGEPAGE
    ::madvise(m_data, size_t(limit), MADV_HUGEPAGE);
#endif
#else
    m_mapping = std::malloc(size_t(limit));
    m_data = static_cast<char *>(m_mapping);
#endif
    if (m_data) {
        m_limit = limit;
    }
}

LumTarStreamCache::~LumTarStreamCache()
{
#ifdef Q_OS_UNIX
    if (m_mapping) {
        ::munmap(m_mapping, m_mappingSize);
    }
#else
    std::free(m_mapping);
#endif
}

void LumTarStreamCache::append(const char *data, qint64 length)
{
    const qint64 n = qMin(length, m_limit - m_size);
    if (n <= 0) {
        return;
    }
    std::memcpy(m_data + m_size, data, size_t(n));
    m_size += n;
}

qint64 LumTarStreamCache::copy(char *data, qint64 pos, qint64 length) const
{
    const qint64 n = qMin(length, m_size - pos);
    if (pos < 0 || n <= 0) {
        return 0;
    }
    std::memcpy(data, m_data + pos, size_t(n));
    return n;
}

LumTarStream::LumTarStream(const QString &fileName, LumCompressionDevice::CompressionType type, int threads,
                           QThreadPool *pool, qint64 memoryLimit)
    : m_fileName(fileName)
    , m_type(type)
    , m_threads(threads)
    , m_pool(pool)
    , m_memoryLimit(qMax<qint64>(0, memoryLimit))
    , m_cache(std::make_shared<LumTarStreamCache>(qMin<qint64>(streamCacheLimit, cacheShare(type, m_memoryLimit))))
{
}

LumTarStream::~LumTarStream() = default;

bool LumTarStream::open(OpenMode mode)
{
    if (mode != QIODevice::ReadOnly || !startDecoder()) {
        return false;
    }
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
    if (m_listsWithPoints) {
        m_restart->setDecodedSize(m_size);
        m_restart->setKeepLimit(m_memoryLimit / 32);
        m_listsWithPoints = false;
    }
    // what the cache lacks is read from restart points from now on
    m_decoder.reset();
    m_compressed = nullptr;
}

void LumTarStream::decodeRest()
{
    if (m_whole || !m_decoder) {
        return; // decoded in one call, trailer checked
    }
    char scratch[64 * 1024];
    while (decode(scratch, sizeof scratch) > 0) {}
}

bool LumTarStream::startDecoder()
{
    m_decoder.reset();
    m_compressed = new QFile(m_fileName);
    m_decoder = std::make_unique<LumCompressionDevice>(m_compressed, true, m_type);
    m_decoder->setThreadCount(m_threads);
    m_decoder->setThreadPool(m_pool);
    // the cache takes its share while listing
    m_decoder->setMemoryLimit(qMax<qint64>(1, m_memoryLimit - m_cache->limit()));
    m_decoderPos = 0;
    m_ended = false;
    if (!m_decoder->open(QIODevice::ReadOnly)) {
        m_status = LumStatus(LumArchive::OpenError, m_decoder->errorString());
        setErrorString(m_decoder->errorString());
        return false;
    }
    return startPointsDecoder();
}

// Gzip as the gzip tool and pigz write it, one long member, decodes on one
// thread whichever decoder does it: the one that keeps restart points
// lists it. Members as our writer makes them decode in parallel instead.
bool LumTarStream::startPointsDecoder()
{
    m_listsWithPoints = false;
    m_restart.reset();
    // what fits the cache is decoded whole into it, faster than by points
    if (m_type != LumCompressionDevice::GzipCompression || m_compressed->handle() < 0
        || fitsCacheWhole(m_compressed->size())) {
        return true;
    }
    QByteArray head(qint64(2) << 20, Qt::Uninitialized);
    const ssize_t got = ::pread(m_compressed->handle(), head.data(), size_t(head.size()), 0);
    if (got <= 0 || LumParallelStreamDecoder::hasParallelGzipMembers(head.constData(), got)) {
        return true;
    }
    // Every MiB of the tar is a short decode away, so no cache is kept;
    // copyTo() decodes between the points on several threads.
    m_restart = std::make_unique<LumRestartDecoder>(m_fileName, m_type, m_memoryLimit / 32, 0);
    if (!m_restart->open()) {
        m_restart.reset();
        return true;
    }
    m_cache = std::make_shared<LumTarStreamCache>(0);
    m_listsWithPoints = true;
    return true;
}

// Deflate never grows data by more than a few bytes per stored block, so
// a file much larger than the room left decodes beyond it anyway.
bool LumTarStream::fitsCacheWhole(qint64 compressedSize) const
{
    const qint64 room = m_cache->room();
    return compressedSize > 0 && room > 0 && compressedSize <= room + room / 1024 + 64 * 1024;
}

// Decoded bytes at the decoder's position: 0 at the end of the data (or
// where it was cut), -1 on damage or when the caller cancels.
qint64 LumTarStream::decode(char *data, qint64 maxSize)
{
    if (m_ended) {
        return 0;
    }
    const qint64 got =
        m_listsWithPoints ? m_restart->read(m_decoderPos, data, maxSize) : m_decoder->read(data, maxSize);
    if (got < 0) {
        // The decoder says so when the data merely stops: the bytes before
        // are good, the listing fails on status().
        const LumStatus why = m_listsWithPoints ? m_restart->status() : lumCompressionStatus(m_decoder.get());
        if (why.isCut()) {
            if (m_status.isOk()) {
                qCWarning(LX_ARCHIVE) << m_fileName << "is cut short after" << m_decoderPos
                                      << "bytes; its last member is incomplete";
                m_status = why;
            }
            m_ended = true;
            return 0;
        }
        m_status = why.failed() ? why : LumStatus(LumArchive::CorruptDataError, m_decoder->errorString());
        setErrorString(m_status.text());
        return -1;
    }
    if (got == 0) {
        m_ended = true;
        return 0;
    }
    if (m_listing && m_decoderPos == m_cache->size()) {
        m_cache->append(data, got);
    }
    m_decoderPos += got;
    m_size = qMax(m_size, m_decoderPos);
    const qint64 compressedPos = m_listsWithPoints ? m_restart->compressedPos() : m_compressed->pos();
    if (m_listing && m_progress && !m_progress(qMin(compressedPos, m_compressedSize - 1), m_compressedSize)) {
        m_status = LumStatus(LumArchive::CanceledError, QString());
        return -1;
    }
    return got;
}

// A gzip file of one member whose bytes fit the cache is decoded in one
// call straight into it, instead of streamed through zlib and copied; any
// other file, and any damage, takes the streaming decoder, which reports
// it as ever. Listing reports progress only once the call is done.
bool LumTarStream::decodeWhole()
{
    m_wholeTried = true;
    if (m_type != LumCompressionDevice::GzipCompression || m_cache->room() <= 0) {
        return false;
    }
    if (!fitsCacheWhole(m_compressedSize)) {
        return false;
    }
    // Read, not mapped: another process may cut the file meanwhile, and a
    // mapping would fault on the pages it took away. pread() on the
    // decoder's own file leaves its position alone.
    const int fd = m_compressed->handle();
    if (fd < 0) {
        return false;
    }
    QByteArray compressed(m_compressedSize, Qt::Uninitialized);
    qint64 have = 0;
    while (have < m_compressedSize) {
        const ssize_t got = ::pread(fd, compressed.data() + have, size_t(m_compressedSize - have), off_t(have));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            // changed underneath: the streaming decoder says how
            return false;
        }
        have += got;
    }
    const qint64 decoded =
        LumCodecs::gunzipMember(compressed.constData(), m_compressedSize, m_cache->tail(), m_cache->room());
    if (decoded < 0) {
        return false;
    }
    // nothing more is read through the decoders
    m_restart.reset();
    m_listsWithPoints = false;
    m_decoder.reset();
    m_compressed = nullptr;
    m_cache->appended(decoded);
    m_size = decoded;
    m_whole = true;
    if (m_progress && !m_progress(qMax<qint64>(0, m_compressedSize - 1), m_compressedSize)) {
        m_status = LumStatus(LumArchive::CanceledError, QString());
    }
    return true;
}

// Brings the decoder to pos, from the start again when it is past it.
bool LumTarStream::skipTo(qint64 pos)
{
    if (m_decoderPos > pos && m_listsWithPoints) {
        m_decoderPos = pos; // it starts again from its nearest point
    }
    if (m_decoderPos > pos && !startDecoder()) {
        return false;
    }
    char scratch[64 * 1024];
    while (m_decoderPos < pos) {
        const qint64 got = decode(scratch, qMin<qint64>(sizeof scratch, pos - m_decoderPos));
        if (got <= 0) {
            return false;
        }
    }
    return true;
}

qint64 LumTarStream::readData(char *data, qint64 maxSize)
{
    const qint64 at = pos();
    if (m_listing && !m_wholeTried) {
        decodeWhole();
    }
    if (m_status.kind() == LumArchive::CanceledError) {
        return -1;
    }
    if (m_whole || (at < m_cache->size() && !m_listing)) {
        return m_cache->copy(data, at, maxSize);
    }
    if (!m_listing) {
        return readListed(data, at, maxSize);
    }
    if (!m_decoder) {
        return -1;
    }
    if (!skipTo(at)) {
        return m_status.failed() && !m_status.isCut() ? -1 : 0;
    }
    return decode(data, maxSize);
}

// Beyond the cache, once listed: from the nearest restart point, which the
// decoder keeps as it goes (a 32nd of the memory limit for them, and as
// much for the bytes it decoded last).
qint64 LumTarStream::readListed(char *data, qint64 at, qint64 maxSize)
{
    if (!m_restart) {
        m_restart = std::make_unique<LumRestartDecoder>(m_fileName, m_type, m_memoryLimit / 32, m_memoryLimit / 32);
        m_restart->setDecodedSize(m_size);
        if (!m_restart->open()) {
            m_status = m_restart->status();
            setErrorString(m_status.text());
            m_restart.reset();
            return -1;
        }
    }
    const qint64 got = m_restart->read(at, data, maxSize);
    if (got < 0) {
        qCWarning(LX_ARCHIVE).noquote() << m_fileName << "could not be decoded again at" << at << ":"
                                        << m_restart->status().text();
        m_status = m_restart->status();
        setErrorString(m_status.text());
    }
    return got;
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

#include "lumparallel_p.h"
#include "lumarchive_debug_p.h"

#include <QRunnable>
#include <QThread>
#include <QThreadPool>

#include <QtEndian>

#include <bzlib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace {

constexpr qint64 DeflateWindow = 32 * 1024;

// One block on its way through the pool. Not auto-deleted: the pipeline
// keeps it until its result has reached the sink.
class BlockSlot : public QRunnable
{
public:
    BlockSlot(const LumBlockPipeline::Job &job, QByteArray block, QByteArray history, bool last)
        : m_job(job)
        , m_block(std::move(block))
        , m_history(std::move(history))
        , m_last(last)
        , m_inputSize(m_block.size())
    {
        setAutoDelete(false);
    }

    void run() override
    {
        LumBlockPipeline::Result result = m_job(m_block, m_history, m_last);
        m_block = QByteArray();
        m_history = QByteArray();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_result = std::move(result);
        m_done = true;
        m_doneChanged.notify_all();
    }

    bool isDone()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_done;
    }

    void waitUntilDone()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_doneChanged.wait(lock, [this] { return m_done; });
    }

    const LumBlockPipeline::Result &result() const { return m_result; }
    qint64 inputSize() const { return m_inputSize; }

private:
    const LumBlockPipeline::Job &m_job;
    QByteArray m_block;
    QByteArray m_history;
    const bool m_last;
    const qint64 m_inputSize;
    LumBlockPipeline::Result m_result;
    std::mutex m_mutex;
    std::condition_variable m_doneChanged;
    bool m_done = false;
};

int effectiveThreads(int threads)
{
    return threads > 0 ? threads : qMax(1, QThread::idealThreadCount());
}

// The last bytes of `history` followed by `block`, at most `size` of them.
QByteArray tailOf(const QByteArray &history, const QByteArray &block, qint64 size)
{
    if (block.size() >= size) {
        return block.right(size);
    }
    return (history + block).right(size);
}

LumBlockPipeline::Result deflateBlock(const QByteArray &block, const QByteArray &history, bool last, int level)
{
    LumBlockPipeline::Result result;
    z_stream zs = {};
    if (deflateInit2(&zs, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return result;
    }
    if (!history.isEmpty()
        && deflateSetDictionary(&zs, reinterpret_cast<const Bytef *>(history.constData()), uInt(history.size()))
            != Z_OK) {
        deflateEnd(&zs);
        return result;
    }
    // Room for the worst case plus the empty stored block of a sync flush.
    result.bytes.resize(qsizetype(deflateBound(&zs, uLong(block.size())) + 16));
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(block.constData()));
    zs.avail_in = uInt(block.size());
    zs.next_out = reinterpret_cast<Bytef *>(result.bytes.data());
    zs.avail_out = uInt(result.bytes.size());
    const int r = deflate(&zs, last ? Z_FINISH : Z_SYNC_FLUSH);
    const bool complete = last ? r == Z_STREAM_END : r == Z_OK && zs.avail_in == 0 && zs.avail_out > 0;
    result.bytes.truncate(qsizetype(zs.total_out));
    deflateEnd(&zs);
    if (!complete) {
        qCWarning(LX_ARCHIVE) << "deflate of a block returned" << r;
        return result;
    }
    result.crc = quint32(crc32(0L, reinterpret_cast<const Bytef *>(block.constData()), uInt(block.size())));
    result.ok = true;
    return result;
}

// One libdeflate compressor per worker thread, kept for its level: making
// one allocates and clears several hundred KiB.
libdeflate_compressor *compressorFor(int level)
{
    struct Cached {
        ~Cached() { libdeflate_free_compressor(compressor); }
        libdeflate_compressor *compressor = nullptr;
        int level = -1;
    };
    thread_local Cached cached;
    if (!cached.compressor || cached.level != level) {
        libdeflate_free_compressor(cached.compressor);
        cached.compressor = libdeflate_alloc_compressor(level);
        cached.level = level;
    }
    return cached.compressor;
}

LumBlockPipeline::Result wholeDeflateBlock(const QByteArray &block, int zlibLevel)
{
    LumWholeDeflate whole = lumDeflateWhole(block.constData(), block.size(), zlibLevel);
    LumBlockPipeline::Result result;
    result.bytes = std::move(whole.bytes);
    result.crc = whole.crc;
    result.ok = whole.ok;
    return result;
}

LumBlockPipeline::Result bzip2Block(const QByteArray &block)
{
    LumBlockPipeline::Result result;
    // libbzip2's documented worst case: 1% larger plus 600 bytes.
    unsigned int size = unsigned(block.size() + block.size() / 100 + 600);
    result.bytes.resize(qsizetype(size));
    const int r = BZ2_bzBuffToBuffCompress(result.bytes.data(), &size, const_cast<char *>(block.constData()),
                                           unsigned(block.size()), 9, 0, 0);
    if (r != BZ_OK) {
        qCWarning(LX_ARCHIVE) << "BZ2_bzBuffToBuffCompress returned" << r;
        return result;
    }
    result.bytes.truncate(qsizetype(size));
    result.ok = true;
    return result;
}

} // namespace

class LumBlockPipelinePrivate
{
public:
    bool submit(bool last);
    bool deliver(const LumBlockPipeline::Result &result, qint64 inputSize);
    bool drainFront();
    bool drainFinished();
    void abandon();

    qint64 blockSize = 0;
    qint64 historySize = 0;
    int threads = 1;
    QThreadPool *pool = nullptr;
    LumBlockPipeline::Job job;
    LumBlockPipeline::Sink sink;
    QByteArray current;
    QByteArray history;
    std::deque<std::unique_ptr<BlockSlot>> inFlight;
    bool failed = false;
};

bool LumBlockPipelinePrivate::deliver(const LumBlockPipeline::Result &result, qint64 inputSize)
{
    if (!result.ok || !sink(result, inputSize)) {
        failed = true;
    }
    return !failed;
}

bool LumBlockPipelinePrivate::drainFront()
{
    std::unique_ptr<BlockSlot> slot = std::move(inFlight.front());
    inFlight.pop_front();
    // A block no worker has picked up yet runs here instead of waiting.
    if (pool->tryTake(slot.get())) {
        slot->run();
    }
    slot->waitUntilDone();
    return deliver(slot->result(), slot->inputSize());
}

bool LumBlockPipelinePrivate::drainFinished()
{
    while (!inFlight.empty() && inFlight.front()->isDone()) {
        if (!drainFront()) {
            return false;
        }
    }
    return true;
}

bool LumBlockPipelinePrivate::submit(bool last)
{
    QByteArray block = std::move(current);
    current = QByteArray();
    QByteArray before;
    if (historySize > 0) {
        before = history;
        history = tailOf(history, block, historySize);
    }
    if (threads == 1) {
        const qint64 size = block.size();
        return deliver(job(block, before, last), size);
    }
    while (inFlight.size() >= size_t(2 * threads)) {
        if (!drainFront()) {
            return false;
        }
    }
    inFlight.push_back(std::make_unique<BlockSlot>(job, std::move(block), std::move(before), last));
    pool->start(inFlight.back().get());
    return drainFinished();
}

void LumBlockPipelinePrivate::abandon()
{
    while (!inFlight.empty()) {
        std::unique_ptr<BlockSlot> slot = std::move(inFlight.front());
        inFlight.pop_front();
        if (!pool->tryTake(slot.get())) {
            slot->waitUntilDone();
        }
    }
}

LumBlockPipeline::LumBlockPipeline(qint64 blockSize, qint64 historySize, int threads, QThreadPool *pool, Job job,
                                   Sink sink)
    : d(std::make_unique<LumBlockPipelinePrivate>())
{
    d->blockSize = qMax<qint64>(1, blockSize);
    d->historySize = historySize;
    d->threads = effectiveThreads(threads);
    d->pool = pool ? pool : QThreadPool::globalInstance();
    d->job = std::move(job);
    d->sink = std::move(sink);
}

LumBlockPipeline::~LumBlockPipeline()
{
    d->abandon();
}

bool LumBlockPipeline::write(const char *data, qint64 size)
{
    while (size > 0 && !d->failed) {
        // A full block waits for more input, so that the last one is known.
        if (d->current.size() == d->blockSize && !d->submit(false)) {
            return false;
        }
        if (d->current.isEmpty()) {
            d->current.reserve(qsizetype(d->blockSize));
        }
        const qint64 take = qMin(size, d->blockSize - d->current.size());
        d->current.append(data, qsizetype(take));
        data += take;
        size -= take;
    }
    return !d->failed;
}

bool LumBlockPipeline::finish()
{
    if (d->failed || !d->submit(true)) {
        d->abandon();
        return false;
    }
    while (!d->inFlight.empty()) {
        if (!d->drainFront()) {
            d->abandon();
            return false;
        }
    }
    return true;
}

// --- LumParallelDeflate ------------------------------------------------------

struct LumParallelDeflate::State {
    std::unique_ptr<LumBlockPipeline> pipeline;
    Sink sink;
    uLong crc = ::crc32(0L, Z_NULL, 0);
    qint64 bytesIn = 0;
    qint64 bytesOut = 0;
    enum { Open, Finished, Failed } end = Open;
};

LumParallelDeflate::LumParallelDeflate(Sink sink, int level, qint64 blockSize, int threads, QThreadPool *pool)
    : d(std::make_unique<State>())
{
    d->sink = std::move(sink);
    State *state = d.get();
    auto job = [level](const QByteArray &block, const QByteArray &history, bool last) {
        return deflateBlock(block, history, last, level);
    };
    auto deliver = [state](const LumBlockPipeline::Result &result, qint64 inputSize) {
        state->crc = crc32_combine(state->crc, result.crc, z_off_t(inputSize));
        state->bytesOut += result.bytes.size();
        return state->sink(result.bytes.constData(), result.bytes.size());
    };
    d->pipeline = std::make_unique<LumBlockPipeline>(blockSize, DeflateWindow, threads, pool, job, deliver);
}

LumParallelDeflate::~LumParallelDeflate() = default;

bool LumParallelDeflate::write(const char *data, qint64 size)
{
    if (d->end != State::Open) {
        return false; // a second final block would end the stream twice
    }
    d->bytesIn += size;
    return d->pipeline->write(data, size);
}

bool LumParallelDeflate::finish()
{
    if (d->end == State::Open) {
        d->end = d->pipeline->finish() ? State::Finished : State::Failed;
    }
    return d->end == State::Finished;
}

quint32 LumParallelDeflate::crc32() const
{
    return quint32(d->crc);
}

qint64 LumParallelDeflate::bytesIn() const
{
    return d->bytesIn;
}

qint64 LumParallelDeflate::bytesOut() const
{
    return d->bytesOut;
}

LumWholeDeflate lumDeflateWhole(const char *data, qint64 size, int level)
{
    LumWholeDeflate result;
    libdeflate_compressor *compressor = compressorFor(level < 0 ? 6 : qMin(level, 9));
    if (!compressor) {
        qCWarning(LX_ARCHIVE) << "libdeflate_alloc_compressor failed";
        return result;
    }
    const size_t bound = libdeflate_deflate_compress_bound(compressor, size_t(size));
    result.bytes.resize(qsizetype(bound));
    const size_t packed = libdeflate_deflate_compress(compressor, data, size_t(size), result.bytes.data(), bound);
    if (packed == 0) {
        qCWarning(LX_ARCHIVE) << "libdeflate_deflate_compress found no room in its own bound";
        result.bytes.clear();
        return result;
    }
    result.bytes.truncate(qsizetype(packed));
    result.crc = quint32(libdeflate_crc32(0, data, size_t(size)));
    result.ok = true;
    return result;
}

// --- LumParallelGzip ---------------------------------------------------------

LumParallelGzip::LumParallelGzip(Sink sink, int level, qint64 blockSize, int threads, QThreadPool *pool)
{
    auto job = [level](const QByteArray &block, const QByteArray &, bool) { return wholeDeflateBlock(block, level); };
    auto deliver = [this, sink](const LumBlockPipeline::Result &result, qint64 inputSize) {
        // ID1 ID2 CM=deflate FLG=0 MTIME=0 XFL=0 OS=Unix, as the first header but without name and time.
        static const char memberHeader[10] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, 3};
        if (!m_first && !sink(memberHeader, sizeof(memberHeader))) {
            return false;
        }
        m_first = false;
        char trailer[8];
        qToLittleEndian<quint32>(result.crc, trailer);
        qToLittleEndian<quint32>(quint32(inputSize), trailer + 4);
        return sink(result.bytes.constData(), result.bytes.size()) && sink(trailer, sizeof(trailer));
    };
    m_pipeline = std::make_unique<LumBlockPipeline>(blockSize, 0, threads, pool, job, deliver);
}

LumParallelGzip::~LumParallelGzip() = default;

bool LumParallelGzip::write(const char *data, qint64 size)
{
    return m_pipeline->write(data, size);
}

bool LumParallelGzip::finish()
{
    return m_pipeline->finish();
}

// --- LumParallelBzip2 --------------------------------------------------------

LumParallelBzip2::LumParallelBzip2(Sink sink, qint64 blockSize, int threads, QThreadPool *pool)
{
    auto job = [](const QByteArray &block, const QByteArray &, bool) { return bzip2Block(block); };
    auto deliver = [sink](const LumBlockPipeline::Result &result, qint64) {
        return sink(result.bytes.constData(), result.bytes.size());
    };
    m_pipeline = std::make_unique<LumBlockPipeline>(blockSize, 0, threads, pool, job, deliver);
}

LumParallelBzip2::~LumParallelBzip2() = default;

bool LumParallelBzip2::write(const char *data, qint64 size)
{
    return m_pipeline->write(data, size);
}

bool LumParallelBzip2::finish()
{
    return m_pipeline->finish();
}

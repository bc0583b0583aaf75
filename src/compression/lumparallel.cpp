#include "lumparallel_p.h"
#include "lumarchive_debug_p.h"
#include "lumcodecs_p.h"

#include "lumjobs_p.h"

#include <QtEndian>

#include <bzlib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstring>
#include <deque>
#include <vector>

namespace {

constexpr qint64 DeflateWindow = 32 * 1024;
// ID1 ID2 CM=deflate FLG=0 MTIME=0 XFL=0 OS=Unix: the header of every gzip
// member after the first, which alone carries a name and a time.
constexpr char GzipPlainHeader[10] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, 3};

// The last bytes of `history` followed by `block`, at most `size` of them.
QByteArray tailOf(const QByteArray &history, const QByteArray &block, qint64 size)
{
    if (block.size() >= size) {
        return block.right(size);
    }
    return (history + block).right(size);
}

// A deflate state reused across blocks: deflateReset() gives the bytes of a
// fresh deflateInit2() without its allocations.
struct Deflater {
    Deflater() = default;
    Q_DISABLE_COPY(Deflater)
    ~Deflater()
    {
        if (ready) {
            deflateEnd(&zs);
        }
    }
    z_stream *forLevel(int wanted)
    {
        if (ready && level == wanted) {
            return deflateReset(&zs) == Z_OK ? &zs : nullptr;
        }
        if (ready) {
            deflateEnd(&zs);
            ready = false;
        }
        zs = z_stream();
        if (deflateInit2(&zs, wanted, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            return nullptr;
        }
        ready = true;
        level = wanted;
        return &zs;
    }

    z_stream zs = {};
    int level = 0;
    bool ready = false;
};

LumBlockPipeline::Result deflateBlock(const QByteArray &block, const QByteArray &history, bool last, int level,
                                      QByteArray buffer, Deflater *deflater)
{
    LumBlockPipeline::Result result;
    result.bytes = std::move(buffer);
    z_stream *zs = deflater->forLevel(level);
    if (!zs) {
        return result;
    }
    if (!history.isEmpty()
        && deflateSetDictionary(zs, reinterpret_cast<const Bytef *>(history.constData()), uInt(history.size()))
            != Z_OK) {
        return result;
    }
    // Room for the worst case plus the empty stored block of a sync flush.
    result.bytes.resize(qsizetype(deflateBound(zs, uLong(block.size())) + 16));
    zs->next_in = reinterpret_cast<Bytef *>(const_cast<char *>(block.constData()));
    zs->avail_in = uInt(block.size());
    zs->next_out = reinterpret_cast<Bytef *>(result.bytes.data());
    zs->avail_out = uInt(result.bytes.size());
    const int r = deflate(zs, last ? Z_FINISH : Z_SYNC_FLUSH);
    const bool complete = last ? r == Z_STREAM_END : r == Z_OK && zs->avail_in == 0 && zs->avail_out > 0;
    result.bytes.truncate(qsizetype(zs->total_out));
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

LumBlockPipeline::Result wholeDeflateBlock(const QByteArray &block, int zlibLevel, QByteArray buffer)
{
    LumWholeDeflate whole = lumDeflateWhole(block.constData(), block.size(), zlibLevel, std::move(buffer));
    LumBlockPipeline::Result result;
    result.bytes = std::move(whole.bytes);
    result.crc = whole.crc;
    result.ok = whole.ok;
    return result;
}

LumBlockPipeline::Result bzip2Block(const QByteArray &block, int level, QByteArray buffer)
{
    LumBlockPipeline::Result result;
    result.bytes = std::move(buffer);
    // libbzip2's documented worst case: 1% larger plus 600 bytes.
    unsigned int size = unsigned(block.size() + block.size() / 100 + 600);
    result.bytes.resize(qsizetype(size));
    const int r = BZ2_bzBuffToBuffCompress(result.bytes.data(), &size, const_cast<char *>(block.constData()),
                                           unsigned(block.size()), level, 0, 0);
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
    // One block on its way through the jobs.
    struct Block {
        QByteArray input;
        QByteArray history;
        bool last = false;
        qint64 inputSize = 0;
        LumBlockPipeline::Result result;
    };

    LumBlockPipelinePrivate(const LumJobContext &context)
        : jobs(context)
        , inputs(size_t(2 * context.threads() + 1))
        , outputs(size_t(2 * context.threads() + 1))
    {
    }
    bool submit(bool last);

    qint64 blockSize = 0;
    qint64 historySize = 0;
    LumBlockPipeline::Job job;
    LumBlockPipeline::Sink sink;
    QByteArray current;
    QByteArray history;
    LumOrderedJobs jobs;
    // Blocks and their results come back once used, for the next blocks.
    LumBufferPool inputs;
    LumBufferPool outputs;
};

bool LumBlockPipelinePrivate::submit(bool last)
{
    auto block = std::make_shared<Block>();
    block->input = std::move(current);
    block->inputSize = block->input.size();
    block->last = last;
    current = QByteArray();
    if (historySize > 0) {
        block->history = history;
        history = tailOf(history, block->input, historySize);
    }
    auto work = [this, block] {
        block->result = job(block->input, block->history, block->last, outputs.take(0));
        inputs.give(std::move(block->input));
        block->history = QByteArray();
    };
    auto consume = [this, block] {
        const bool ok = block->result.ok && sink(block->result, block->inputSize);
        outputs.give(std::move(block->result.bytes));
        return ok;
    };
    return jobs.submit(std::move(work), std::move(consume));
}

LumBlockPipeline::LumBlockPipeline(qint64 blockSize, qint64 historySize, int threads, QThreadPool *pool, Job job,
                                   Sink sink)
    : d(std::make_unique<LumBlockPipelinePrivate>(LumJobContext(pool, threads)))
{
    d->blockSize = qMax<qint64>(1, blockSize);
    d->historySize = historySize;
    d->job = std::move(job);
    d->sink = std::move(sink);
}

LumBlockPipeline::~LumBlockPipeline()
{
    d->jobs.abandon();
}

bool LumBlockPipeline::write(const char *data, qint64 size)
{
    while (size > 0 && !d->jobs.stopped()) {
        // A full block waits for more input, so that the last one is known.
        if (d->current.size() == d->blockSize && !d->submit(false)) {
            return false;
        }
        if (d->current.isEmpty()) {
            d->current = d->inputs.take(0);
            d->current.reserve(qsizetype(d->blockSize));
        }
        const qint64 take = qMin(size, d->blockSize - d->current.size());
        d->current.append(data, qsizetype(take));
        data += take;
        size -= take;
    }
    return !d->jobs.stopped();
}

bool LumBlockPipeline::finish()
{
    if (d->jobs.stopped() || !d->submit(true) || !d->jobs.finish()) {
        d->jobs.abandon();
        return false;
    }
    return true;
}

// --- LumParallelDeflate ------------------------------------------------------

struct LumParallelDeflatePrivate {
    std::unique_ptr<LumBlockPipeline> pipeline;
    LumParallelDeflate::Sink sink;
    uLong crc = ::crc32(0L, Z_NULL, 0);
    qint64 bytesIn = 0;
    qint64 bytesOut = 0;
    enum { Open, Finished, Failed } end = Open;
};

LumParallelDeflate::LumParallelDeflate(Sink sink, int level, qint64 blockSize, int threads, QThreadPool *pool)
    : d(std::make_unique<LumParallelDeflatePrivate>())
{
    d->sink = std::move(sink);
    LumParallelDeflatePrivate *state = d.get();
    auto deflaters = std::make_shared<LumStatePool<Deflater>>();
    auto job = [level, deflaters](const QByteArray &block, const QByteArray &history, bool last, QByteArray buffer) {
        std::unique_ptr<Deflater> deflater = deflaters->take();
        LumBlockPipeline::Result result = deflateBlock(block, history, last, level, std::move(buffer), deflater.get());
        deflaters->give(std::move(deflater));
        return result;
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
    if (d->end != LumParallelDeflatePrivate::Open) {
        return false; // a second final block would end the stream twice
    }
    d->bytesIn += size;
    return d->pipeline->write(data, size);
}

bool LumParallelDeflate::finish()
{
    if (d->end == LumParallelDeflatePrivate::Open) {
        d->end = d->pipeline->finish() ? LumParallelDeflatePrivate::Finished : LumParallelDeflatePrivate::Failed;
    }
    return d->end == LumParallelDeflatePrivate::Finished;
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

LumWholeDeflate lumDeflateWhole(const char *data, qint64 size, int level, QByteArray buffer)
{
    LumWholeDeflate result;
    result.bytes = std::move(buffer);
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
    auto job = [level](const QByteArray &block, const QByteArray &, bool, QByteArray buffer) {
        return wholeDeflateBlock(block, level, std::move(buffer));
    };
    auto deliver = [this, sink](const LumBlockPipeline::Result &result, qint64 inputSize) {
        if (!m_first && !sink(GzipPlainHeader, sizeof(GzipPlainHeader))) {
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

LumParallelBzip2::LumParallelBzip2(Sink sink, int level, qint64 blockSize, int threads, QThreadPool *pool)
{
    auto job = [level](const QByteArray &block, const QByteArray &, bool, QByteArray buffer) {
        return bzip2Block(block, level, std::move(buffer));
    };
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

// --- LumParallelStreamDecoder ------------------------------------------------

namespace {

// Both formats are recognised by their first ten bytes.
constexpr qsizetype StreamHeaderLength = 10;
constexpr qint64 CompressedReadChunk = 1 << 20;

// "BZh", the block size digit and the magic of the first block (or of the
// end of an empty stream): what every bzip2 stream starts with.
bool isBzip2Header(const char *p)
{
    static const char blockMagic[] = "\x31\x41\x59\x26\x53\x59";
    static const char endMagic[] = "\x17\x72\x45\x38\x50\x90";
    return p[0] == 'B' && p[1] == 'Z' && p[2] == 'h' && p[3] >= '1' && p[3] <= '9'
        && (memcmp(p + 4, blockMagic, 6) == 0 || memcmp(p + 4, endMagic, 6) == 0);
}

// Any gzip member may come first; later ones are cut only at the plain
// header LumParallelGzip writes: ten fixed bytes, so a look-alike inside
// deflated data is as good as impossible.
bool isGzipHeader(const char *p)
{
    return p[0] == '\x1f' && p[1] == '\x8b' && p[2] == 8;
}

bool isGzipPlainHeader(const char *p)
{
    return memcmp(p, GzipPlainHeader, sizeof(GzipPlainHeader)) == 0;
}

} // namespace

bool LumParallelStreamDecoder::hasParallelGzipMembers(const char *data, qint64 size)
{
    const qint64 headerSize = qint64(sizeof(GzipPlainHeader));
    for (qint64 at = headerSize; at + headerSize <= size; ++at) {
        const void *found = memchr(data + at, GzipPlainHeader[0], size_t(size - headerSize + 1 - at));
        if (!found) {
            return false;
        }
        at = static_cast<const char *>(found) - data;
        if (isGzipPlainHeader(data + at)) {
            return true;
        }
    }
    return false;
}

namespace {

// Decodes one piece of bzip2: exactly one whole stream.
LumBlockPipeline::Result bunzipPiece(const char *data, const std::vector<qsizetype> &ends, QByteArray buffer)
{
    constexpr qint64 limit = LumParallelStreamDecoder::SegmentOutputLimit;
    LumBlockPipeline::Result result;
    result.bytes = std::move(buffer);
    const qsizetype size = ends.back();
    bz_stream bs = {};
    if (ends.size() != 1 || BZ2_bzDecompressInit(&bs, 0, 0) != BZ_OK) {
        return result;
    }
    // Room for what bzip2 usually makes of that much, grown on demand: a
    // flood of tiny streams must not cost a full piece of memory each.
    result.bytes.resize(qsizetype(qMin(limit, qMax<qint64>(1 << 20, 8 * qint64(size)))));
    bs.next_in = const_cast<char *>(data);
    bs.avail_in = unsigned(size);
    qsizetype produced = 0;
    int r = BZ_OK;
    bool progress = true;
    while (r == BZ_OK && progress) {
        if (produced == result.bytes.size()) {
            if (result.bytes.size() == limit) {
                break; // too long for a piece
            }
            result.bytes.resize(qsizetype(qMin(limit, 2 * qint64(result.bytes.size()))));
        }
        bs.next_out = result.bytes.data() + produced;
        bs.avail_out = unsigned(result.bytes.size() - produced);
        const unsigned inBefore = bs.avail_in;
        const unsigned outBefore = bs.avail_out;
        r = BZ2_bzDecompress(&bs);
        produced += qsizetype(outBefore - bs.avail_out);
        progress = bs.avail_in != inBefore || bs.avail_out != outBefore;
    }
    result.ok = r == BZ_STREAM_END && bs.avail_in == 0;
    result.bytes.truncate(result.ok ? produced : 0);
    BZ2_bzDecompressEnd(&bs);
    return result;
}

constexpr qsizetype GzipTrailer = 8;

// The decoded size a gzip member's trailer claims; checked when decoded.
qint64 gzipClaimedSize(const char *member, qsizetype size)
{
    return size < GzipTrailer ? 0 : qint64(qFromLittleEndian<quint32>(member + size - 4));
}

// Gzip members end to end, each decoded whole: their trailers tell the sizes.
LumBlockPipeline::Result gunzipPiece(const char *data, const std::vector<qsizetype> &ends, QByteArray buffer)
{
    LumBlockPipeline::Result result;
    result.bytes = std::move(buffer);
    qint64 total = 0;
    qsizetype begin = 0;
    for (const qsizetype end : ends) {
        if (end - begin < GzipTrailer) {
            return result;
        }
        total += gzipClaimedSize(data + begin, end - begin);
        begin = end;
    }
    if (total > LumParallelStreamDecoder::SegmentOutputLimit) {
        return result;
    }
    result.bytes.resize(qsizetype(total));
    char *out = result.bytes.data();
    begin = 0;
    for (const qsizetype end : ends) {
        const qint64 size = gzipClaimedSize(data + begin, end - begin);
        if (LumCodecs::gunzipMember(data + begin, end - begin, out, size) != size) {
            result.bytes.clear();
            return result;
        }
        out += size;
        begin = end;
    }
    result.ok = true;
    return result;
}

} // namespace

struct LumParallelStreamDecoderPrivate {
    // Consecutive streams of one compressed buffer, shared with the others
    // cut from it: cutting copies nothing.
    struct Piece {
        std::unique_ptr<LumJob> job;
        std::shared_ptr<LumBlockPipeline::Result> result;
        QByteArray source;
        qsizetype begin = 0;
        qsizetype end = 0;
    };

    explicit LumParallelStreamDecoderPrivate(const LumJobContext &context)
        : context(context)
        , spare(size_t(context.threads()))
    {
    }

    bool fill();
    qint64 nextHeader();
    void addStream(qsizetype end);
    void submitPending();
    bool readMore();
    void stopAt(QByteArray rest);

    bool (*startsStream)(const char *p) = nullptr; // what the first piece must start with
    bool (*isCut)(const char *p) = nullptr; // where later pieces start
    const char *needle = nullptr; // what to look for before isCut() decides
    size_t needleLength = 0;
    // The trailer's claim of a stream's decoded size; null when the format
    // has none, and then every stream is a piece of its own.
    qint64 (*claimedSize)(const char *stream, qsizetype size) = nullptr;
    LumParallelStreamDecoder::Source source;
    const LumJobContext context;
    using Decode = LumBlockPipeline::Result (*)(const char *data, const std::vector<qsizetype> &ends,
                                                QByteArray buffer);
    Decode decode = nullptr;
    std::deque<Piece> inFlight;
    QByteArray current; // compressed bytes read; those before `consumed` are in pieces
    qsizetype consumed = 0;
    // Whole streams after `consumed` waiting to fill a piece: where each ends.
    std::vector<qsizetype> pendingEnds;
    qint64 pendingClaimed = 0;
    qsizetype scanned = 1; // no stream header starts in current between the last stream's start and here
    bool inputEnded = false;
    bool serialRest = false; // what is in current after consumed is for the serial decoder
    bool stopped = false;
    bool sourceFailed = false;
    QByteArray output;
    qsizetype outputPos = 0;
    QByteArray rest;
    // Output buffers come back once read: memory the pieces have touched
    // already costs far less than fresh pages.
    LumBufferPool spare;
};

// The offset of the next stream header in current after scanned, or -1.
qint64 LumParallelStreamDecoderPrivate::nextHeader()
{
    const char *base = current.constData();
    qsizetype from = scanned;
    while (from < current.size()) {
        const void *hit = memmem(base + from, size_t(current.size() - from), needle, needleLength);
        if (!hit) {
            break;
        }
        const qsizetype at = static_cast<const char *>(hit) - base;
        if (current.size() - at < StreamHeaderLength) {
            scanned = at; // decided once more bytes are in
            return -1;
        }
        if (isCut(base + at)) {
            return at;
        }
        from = at + 1;
    }
    scanned = qMax(scanned, current.size() - (StreamHeaderLength - 1));
    return -1;
}

// Hands the pending streams to a job as one piece.
void LumParallelStreamDecoderPrivate::submitPending()
{
    if (pendingEnds.empty()) {
        return;
    }
    Piece entry;
    entry.result = std::make_shared<LumBlockPipeline::Result>();
    entry.source = current;
    entry.begin = consumed;
    entry.end = pendingEnds.back();
    for (qsizetype &end : pendingEnds) {
        end -= consumed;
    }
    entry.job = std::make_unique<LumJob>(
        [this, source = entry.source, begin = entry.begin, ends = std::move(pendingEnds), result = entry.result] {
            *result = decode(source.constData() + begin, ends, spare.take(0));
        });
    pendingEnds = std::vector<qsizetype>();
    pendingClaimed = 0;
    consumed = entry.end;
    inFlight.push_back(std::move(entry));
    inFlight.back().job->start(context.pool());
}

// Adds the whole stream from the last one's end to `end` to the pending
// piece. Tiny streams go many to a job, so that a flood of them costs
// little more than one serial decoder.
void LumParallelStreamDecoderPrivate::addStream(qsizetype end)
{
    // Enough work for a job, and no more decoded bytes than a piece holds.
    constexpr qsizetype pieceInput = 256 * 1024;
    constexpr qint64 pieceOutput = 1 << 20;
    const qsizetype begin = pendingEnds.empty() ? consumed : pendingEnds.back();
    const qint64 claimed = claimedSize ? claimedSize(current.constData() + begin, end - begin) : 0;
    if (!pendingEnds.empty() && pendingClaimed + claimed > LumParallelStreamDecoder::SegmentOutputLimit) {
        submitPending();
    }
    pendingEnds.push_back(end);
    pendingClaimed += claimed;
    if (!claimedSize || end - consumed >= pieceInput || pendingClaimed >= pieceOutput) {
        submitPending();
    }
}

// Reads the next chunk behind what is not in pieces yet; false if the
// source failed. Only that rest is copied, into a buffer of its own: the
// pieces keep the old one.
bool LumParallelStreamDecoderPrivate::readMore()
{
    if (consumed > 0) {
        QByteArray next;
        next.reserve(current.size() - consumed + qsizetype(CompressedReadChunk));
        next.append(current.constData() + consumed, current.size() - consumed);
        for (qsizetype &end : pendingEnds) {
            end -= consumed;
        }
        scanned -= consumed;
        consumed = 0;
        current = std::move(next);
    }
    const qsizetype had = current.size();
    current.resize(had + qsizetype(CompressedReadChunk));
    const qint64 n = source(current.data() + had, CompressedReadChunk);
    current.resize(had + qsizetype(qMax<qint64>(n, 0)));
    if (n < 0) {
        return false;
    }
    inputEnded = n == 0;
    return true;
}

// Reads and cuts until enough pieces are being decoded; false if the source failed.
bool LumParallelStreamDecoderPrivate::fill()
{
    while (!serialRest && inFlight.size() < size_t(context.threads())) {
        const qsizetype left = current.size() - consumed;
        if (left == 0 && inputEnded) {
            break;
        }
        const qsizetype streamStart = pendingEnds.empty() ? consumed : pendingEnds.back();
        if (streamStart == consumed && (left >= StreamHeaderLength || inputEnded)
            && (left < StreamHeaderLength || !startsStream(current.constData() + consumed))) {
            serialRest = true; // not such a stream here: the serial decoder tells what it is
            break;
        }
        scanned = qMax(scanned, streamStart + 1);
        const qint64 cut = nextHeader();
        if (cut > 0) {
            addStream(qsizetype(cut));
        } else if (inputEnded) {
            addStream(current.size());
            submitPending();
        } else if (current.size() - streamStart > LumParallelStreamDecoder::SegmentLimit) {
            // One long stream: the whole streams before it are still decoded here.
            submitPending();
            serialRest = true;
        } else if (!readMore()) {
            return false;
        }
    }
    return true;
}

// Ends the parallel part: rest and everything after it go to the serial decoder.
void LumParallelStreamDecoderPrivate::stopAt(QByteArray first)
{
    rest = std::move(first);
    for (Piece &piece : inFlight) {
        piece.job->discard();
        rest.append(piece.source.constData() + piece.begin, piece.end - piece.begin);
    }
    inFlight.clear();
    rest.append(current.constData() + consumed, current.size() - consumed);
    current = QByteArray();
    consumed = 0;
    pendingEnds.clear();
    stopped = true;
}

LumParallelStreamDecoder::LumParallelStreamDecoder(Format format, Source source, int threads, QThreadPool *pool)
    : d(std::make_unique<LumParallelStreamDecoderPrivate>(LumJobContext(pool, threads)))
{
    d->source = std::move(source);
    if (format == Bzip2) {
        d->startsStream = isBzip2Header;
        d->isCut = isBzip2Header;
        d->needle = "BZh";
        d->needleLength = 3;
        d->decode = bunzipPiece;
    } else {
        d->startsStream = isGzipHeader;
        d->isCut = isGzipPlainHeader;
        d->needle = GzipPlainHeader;
        d->needleLength = sizeof(GzipPlainHeader);
        d->claimedSize = gzipClaimedSize;
        d->decode = gunzipPiece;
    }
}

LumParallelStreamDecoder::~LumParallelStreamDecoder()
{
    for (LumParallelStreamDecoderPrivate::Piece &piece : d->inFlight) {
        piece.job->discard();
    }
}

qint64 LumParallelStreamDecoder::read(char *data, qint64 maxSize)
{
    while (!d->stopped && d->outputPos == d->output.size()) {
        d->spare.give(std::move(d->output));
        d->output = QByteArray();
        d->outputPos = 0;
        if (!d->fill()) {
            d->sourceFailed = true;
            d->stopAt(QByteArray());
            break;
        }
        if (d->inFlight.empty()) {
            if (!d->serialRest) {
                return 0;
            }
            d->stopAt(QByteArray());
            break;
        }
        LumParallelStreamDecoderPrivate::Piece piece = std::move(d->inFlight.front());
        d->inFlight.pop_front();
        piece.job->complete();
        if (!piece.result->ok) {
            d->stopAt(QByteArray(piece.source.constData() + piece.begin, piece.end - piece.begin));
            break;
        }
        d->output = std::move(piece.result->bytes);
    }
    if (d->stopped) {
        return Stopped;
    }
    const qsizetype n = qsizetype(qMin<qint64>(maxSize, d->output.size() - d->outputPos));
    memcpy(data, d->output.constData() + d->outputPos, size_t(n));
    d->outputPos += n;
    return n;
}

bool LumParallelStreamDecoder::sourceFailed() const
{
    return d->sourceFailed;
}

QByteArray LumParallelStreamDecoder::takeRest()
{
    return std::move(d->rest);
}

/*
 * Reads a compressed file as if it were the decompressed data, at any offset, by decoding again
 * from the nearest of a sorted list of restart points. read() first serves bytes kept from recent
 * decoding. Otherwise it lets the running decoder go on, or calls restartAt() for the last point
 * at or before the offset, and decodes up to the wanted byte. decode() feeds one library or filter
 * per format and adds points as it passes suitable places. xz block points instead come from the
 * file's own index, read in open(). open() must succeed before read(), since the list then holds
 * at least one point.
 */
#include "lumrestartdecoder_p.h"

#include "lumarchive_debug_p.h"
#include "lumcodecs_p.h"

#include <QCoreApplication>

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>

namespace {

// A deflate back reference reaches at most 32 KiB, so this much earlier output is all that a
// restart in the middle of a stream needs.
constexpr int WindowSize = 32 * 1024;

// A member, stream or frame start costs a few bytes: kept far more often
// than a window.
constexpr qint64 CheapSpacingDivisor = 8;

QString damagedText()
{
    return QCoreApplication::translate("LumCompressionDevice", "The compressed data is damaged");
}

} // namespace

// Holds the decoder in use, whichever format it is for, with its place in the input buffer.
// restartAt() ends one decoder and opens the next within the same object, so a reference to it
// outlives a restart but not fail(), which destroys it.
struct LumRestartEngine {
    ~LumRestartEngine() { end(); }

    // Releases whatever is open. The flags and pointers are cleared as it goes, so it can run
    // again before each restart and in the destructor. The offsets and stream flags stay as they
    // are; restartAt() and fill() set those.
    void end()
    {
        if (zlibOpen) {
            inflateEnd(&z);
            zlibOpen = false;
        }
        if (bzipOpen) {
            BZ2_bzDecompressEnd(&b);
            bzipOpen = false;
        }
        lzma_end(&x);
        x = LZMA_STREAM_INIT;
        // The block header decoder allocates the options of each filter, and they belong to this
        // struct. The block decoder that was set up from them is ended first, above.
        if (filtersSet) {
            lzma_filters_free(filters, nullptr);
            filtersSet = false;
        }
        if (zstd) {
            ZSTD_freeDStream(zstd);
            zstd = nullptr;
        }
        filter.reset();
    }

    z_stream z{};
    bool zlibOpen = false;
    // In this mode zlib sees neither gzip header nor trailer and computes no CRC, so decode()
    // skips the trailer itself and marks new points as having no known CRC.
    bool raw = false; // inside a deflate stream started at a window point
    bz_stream b{};
    bool bzipOpen = false;
    lzma_stream x = LZMA_STREAM_INIT;
    lzma_block block{};
    // One entry more than the longest chain, for the terminator that liblzma puts after the last
    // filter.
    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    bool filtersSet = false;
    ZSTD_DStream *zstd = nullptr;
    // The other codecs (lz4, lzip, compress): their filter, from the start
    // of the file or of a frame or member.
    std::unique_ptr<LumFilterBase> filter;
    // Where the input is taken from: the offset in the buffer.
    qint64 consumed = 0;
    bool streamEnded = false; // a member, stream or block is complete
    qint64 trailerLeft = 0; // gzip after a raw deflate stream: the CRC and size
};

LumRestartDecoder::LumRestartDecoder(const QString &fileName, LumCompressionDevice::CompressionType type,
                                     qint64 indexLimit, qint64 keepLimit)
    : m_file(fileName)
    , m_type(type)
    , m_indexLimit(qMax<qint64>(4096, indexLimit))
    , m_keepLimit(qMax<qint64>(0, keepLimit))
{
}

// Keeps the bytes just decoded after those kept; when they do not fit,
// the oldest go, a half of the limit at a time.
void LumRestartDecoder::keep(const char *data, qint64 size)
{
    // Called before m_out moves on, so m_out is still the offset of data's first byte here.
    if (m_keepLimit <= 0 || size <= 0) {
        return;
    }
    // The kept bytes must be one unbroken run. After a jump to another point the new bytes do not
    // follow the old ones, so the run starts afresh. A piece larger than the whole limit is not
    // kept at all.
    if (m_out != m_keptStart + m_kept.size() || size > m_keepLimit) {
        m_kept.clear();
        m_keptStart = m_out;
        if (size > m_keepLimit) {
            return;
        }
    }
    if (m_kept.size() + size > m_keepLimit) {
        // With a limit of 100, 90 bytes kept and 20 new ones, 10 would have to go, but half the
        // limit, 50, is dropped. That leaves 40 + 20 bytes, and the next small pieces fit without
        // moving memory again.
        const qint64 drop = qMax(m_kept.size() + size - m_keepLimit, m_keepLimit / 2);
        m_kept.remove(0, qsizetype(qMin<qint64>(drop, m_kept.size())));
        m_keptStart = m_out - m_kept.size();
    }
    m_kept.append(data, qsizetype(size));
}

// Defined here, where LumRestartEngine is a complete type, as deleting it through the unique_ptr
// requires.
LumRestartDecoder::~LumRestartDecoder() = default;

// Keeps the first failure and destroys the engine, so a caller holding a reference to it must
// return at once. The negative m_out makes the next read() that needs decoding clear the status
// and start again from a point.
void LumRestartDecoder::fail(const LumStatus &status)
{
    if (m_status.isOk()) {
        m_status = status;
    }
    m_engine.reset();
    m_out = -1;
}

QList<qint64> LumRestartDecoder::pointOffsets() const
{
    QList<qint64> offsets;
    offsets.reserve(m_points.size());
    for (const Point &p : m_points) {
        offsets.append(p.out);
    }
    return offsets;
}

// Finds the CRC-32 of the output in [from, to) without decoding, from the running CRCs stored at
// its two ends. Both ends must be exactly at recorded places of the same gzip member, since the
// CRC starts anew with each member; otherwise it returns false and leaves crc alone.
bool LumRestartDecoder::stretchCrc(qint64 from, qint64 to, quint32 *crc) const
{
    if (m_type != LumCompressionDevice::GzipCompression || to <= from) {
        return false;
    }
    const Point &a = m_points.at(pointBefore(from));
    const Point &last = m_points.at(pointBefore(to));
    // A point at a member's end offset may already belong to the next member, with a CRC of 0. The
    // end noted by decode() carries the finished member's own number and CRC, so it goes first.
    const Point &b = m_lastEndSeen && m_lastEnd.out == to ? m_lastEnd : last;
    if (a.out != from || b.out != to || a.member < 0 || a.member != b.member) {
        return false;
    }
    // crc(x y) = shift(crc(x), |y|) ^ crc(y), and the combination is linear
    *crc = quint32(crc32_combine(uLong(a.crc), 0, z_off_t(to - from))) ^ b.crc;
    return true;
}

qint64 LumRestartDecoder::compressedPos() const
{
    return m_bufferPos + (m_engine ? m_engine->consumed : 0);
}

// Gives a second decoder with a file object of its own and the index as it is now. It still has to
// be opened; open() then leaves the copied points alone, and addPoint() adds none. Its keep limit
// of 0 means that it holds back no decoded bytes.
std::unique_ptr<LumRestartDecoder> LumRestartDecoder::frozenCopy() const
{
    auto copy = std::make_unique<LumRestartDecoder>(m_file.fileName(), m_type, m_indexLimit, 0);
    copy->m_points = m_points;
    copy->m_indexBytes = m_indexBytes;
    copy->m_interval = m_interval;
    copy->m_end = m_end;
    copy->m_frozen = true;
    copy->m_lastEnd = m_lastEnd;
    copy->m_lastEndSeen = m_lastEndSeen;
    return copy;
}

bool LumRestartDecoder::open()
{
    if (!m_file.open(QIODevice::ReadOnly)) {
        fail(LumStatus(LumArchive::OpenError,
                       QCoreApplication::translate("LumCompressionDevice", "Could not read the compressed data: %1")
                           .arg(m_file.errorString())));
        return false;
    }
    if (m_frozen) {
        return true;
    }
    m_points.clear();
    if (m_type != LumCompressionDevice::XzCompression || !readIndex()) {
        // The start of the file is a point for every format. It has no window, so thin() never
        // removes it, and pointBefore() finds an entry for any offset.
        m_points = {Point()};
    }
    m_indexBytes = qint64(m_points.size()) * qint64(sizeof(Point));
    return true;
}

// The blocks of every stream, from the index at the file's end: no
// decoding needed. Legacy lzma has none.
bool LumRestartDecoder::readIndex()
{
    lzma_stream s = LZMA_STREAM_INIT;
    lzma_index *index = nullptr;
    const qint64 fileSize = m_file.size();
    // This decoder walks from the file's end through all streams and asks for seeks on the way,
    // which is why it is told the file size.
    if (lzma_file_info_decoder(&s, &index, UINT64_MAX, quint64(fileSize)) != LZMA_OK) {
        return false;
    }
    QByteArray buffer(BufferSize, Qt::Uninitialized);
    qint64 at = 0;
    lzma_ret ret = LZMA_OK;
    while (ret == LZMA_OK) {
        if (s.avail_in == 0) {
            if (!m_file.seek(at)) {
                break;
            }
            const qint64 n = m_file.read(buffer.data(), buffer.size());
            if (n <= 0) {
                break;
            }
            at += n;
            s.next_in = reinterpret_cast<const uint8_t *>(buffer.constData());
            s.avail_in = size_t(n);
        }
        ret = lzma_code(&s, LZMA_RUN);
        if (ret == LZMA_SEEK_NEEDED) {
            // The library wants to go on from another offset. Dropping the rest of the buffer
            // makes the next pass seek there and read.
            at = qint64(s.seek_pos);
            s.avail_in = 0;
            ret = LZMA_OK;
        }
    }
    lzma_end(&s);
    if (ret != LZMA_STREAM_END || !index) {
        lzma_index_end(index, nullptr);
        return false;
    }
    lzma_index_iter iter;
    lzma_index_iter_init(&iter, index);
    // The iterator returns false while it still finds a block, so the loop ends on true. Empty
    // blocks are passed over as they hold no output to restart for.
    while (!lzma_index_iter_next(&iter, LZMA_INDEX_ITER_NONEMPTY_BLOCK)) {
        Point p;
        p.out = qint64(iter.block.uncompressed_file_offset);
        p.in = qint64(iter.block.compressed_file_offset);
        // For an xz block, bits holds the stream's check type instead of a bit count: the block
        // header does not name it, and restartAt() must give it to the block decoder.
        p.bits = int(iter.stream.flags->check);
        p.block = true;
        m_points.append(p);
    }
    lzma_index_end(index, nullptr);
    if (m_points.isEmpty() || m_points.first().out != 0) {
        m_points.clear();
        return false;
    }
    // Blocks are far apart (24 MiB as xz -T0 writes them): reading
    // backwards within one needs it kept whole, up to four times the limit.
    qint64 largest = 0;
    for (qsizetype i = 1; i < m_points.size(); ++i) {
        largest = qMax(largest, m_points.at(i).out - m_points.at(i - 1).out);
    }
    // With a limit of 8 MiB and a largest gap of 24 MiB the limit becomes 24 MiB; with 4 MiB it
    // becomes 16 MiB. A limit of 0 stays 0.
    m_keepLimit = qMax(m_keepLimit, qMin(largest, 4 * m_keepLimit));
    return true;
}

// Replaces the buffer with the bytes that follow it in the file, so it must be called only when
// all of it is used or, as in restartAt(), with m_bufferFill at 0. Returns the bytes read, 0 at
// the end of the file, -1 on failure.
qint64 LumRestartDecoder::fill()
{
    m_bufferPos += m_bufferFill;
    m_bufferFill = 0;
    m_engine->consumed = 0;
    if (!m_file.seek(m_bufferPos)) {
        return -1;
    }
    const qint64 n = m_file.read(m_buffer.data(), m_buffer.size());
    m_bufferFill = qMax<qint64>(0, n);
    return n;
}

// The last point at or before pos: with points at 0, 100 and 250, offset 249 gives index 1 and 250
// gives index 2. The binary search relies on the list being sorted by output offset.
int LumRestartDecoder::pointBefore(qint64 pos) const
{
    const auto after =
        std::upper_bound(m_points.cbegin(), m_points.cend(), pos, [](qint64 p, const Point &q) { return p < q.out; });
    return int(qMax<qsizetype>(0, after - m_points.cbegin() - 1));
}

void LumRestartDecoder::addPoint(Point point, qint64 spacing)
{
    // Decoding a stretch a second time gives offsets below the last point, so the difference is
    // negative and the point is dropped. This keeps the list sorted and free of repeats.
    if (m_frozen || point.out - m_points.constLast().out < spacing) {
        return;
    }
    m_indexBytes += qint64(sizeof(Point)) + point.window.size();
    m_points.append(std::move(point));
    // One round may not free enough, so thinning repeats. Where only points without windows are
    // left nothing more can go; the interval doubles each round, and its bound ends the loop.
    while (m_indexBytes > m_indexLimit && m_interval < (qint64(1) << 40)) {
        thin();
    }
}

// Every other window point goes; member, stream and block starts stay.
void LumRestartDecoder::thin()
{
    QList<Point> kept;
    kept.reserve(m_points.size());
    bool drop = false;
    m_indexBytes = 0;
    for (Point &p : m_points) {
        // The flag flips at each window point: the first stays, the second goes, the third stays.
        if (!p.window.isEmpty()) {
            drop = !drop;
            if (!drop) {
                continue;
            }
        }
        m_indexBytes += qint64(sizeof(Point)) + p.window.size();
        kept.append(std::move(p));
    }
    m_points = std::move(kept);
    // New points then come as far apart as the thinned ones now lie. The old position in the list
    // means nothing after the removal, hence the -1 below.
    m_interval *= 2;
    m_current = -1;
}

// Sets up a fresh decoder at a point and moves m_out there. On failure the status is set and the
// engine is gone.
bool LumRestartDecoder::restartAt(int index)
{
    const Point p = m_points.at(index);
    if (!m_engine) {
        m_engine = std::make_unique<LumRestartEngine>();
    }
    LumRestartEngine &e = *m_engine;
    e.end();
    e.streamEnded = false;
    e.trailerLeft = 0;
    e.raw = false;
    m_buffer.resize(BufferSize);
    // A deflate block may begin inside a byte. The point's input offset is that of the next whole
    // byte, so reading starts one byte earlier to get the leftover bits. The type is tested
    // because xz points use the same field for their check.
    const bool primed = m_type == LumCompressionDevice::GzipCompression && p.bits > 0;
    m_bufferPos = p.in - (primed ? 1 : 0);
    m_bufferFill = 0;
    m_out = p.out;
    m_current = index;
    m_member = p.member;
    if (fill() < 0) {
        fail(LumStatus(LumArchive::ReadError,
                       QCoreApplication::translate("LumCompressionDevice", "Could not read the compressed data: %1")
                           .arg(m_file.errorString())));
        return false;
    }
    if (m_bufferFill == 0 && m_type != LumCompressionDevice::NoCompression) {
        // the file ends before the point: cut since it was listed
        fail(LumStatus::cutShort(
            QCoreApplication::translate("LumCompressionDevice", "The compressed data ends unexpectedly")));
        return false;
    }
    bool ok = false;
    switch (m_type) {
    case LumCompressionDevice::GzipCompression:
        e.raw = p.block;
        // 15 is the window size as a power of two, 32 KiB. The minus sign means raw deflate
        // without a header, and adding 16 means a gzip header and trailer, which zlib then checks.
        ok = inflateInit2(&e.z, e.raw ? -15 : 31) == Z_OK;
        e.zlibOpen = ok;
        if (ok && primed) {
            if (m_bufferFill < 1) {
                ok = false;
                break;
            }
            // Deflate fills bytes from the low bit up, so the unused bits are the high ones. With
            // 3 bits left, the byte is shifted right by 5 and those 3 bits are handed to zlib
            // before any input.
            ok = inflatePrime(&e.z, p.bits, uchar(m_buffer.at(0)) >> (8 - p.bits)) == Z_OK;
            e.consumed = 1;
        }
        if (ok && !p.window.isEmpty()) {
            // Blocks after the point may copy from output before it. The stored window stands in
            // for that output, which this decoder never produced.
            ok =
                inflateSetDictionary(&e.z, reinterpret_cast<const Bytef *>(p.window.constData()), uInt(p.window.size()))
                == Z_OK;
        }
        break;
    case LumCompressionDevice::Bzip2Compression:
        ok = BZ2_bzDecompressInit(&e.b, 0, 0) == BZ_OK;
        e.bzipOpen = ok;
        break;
    case LumCompressionDevice::XzCompression:
        if (!p.block) {
            // Takes both .xz and legacy .lzma from the start of the file; the flag makes it go on
            // through xz streams that follow one another.
            ok = lzma_auto_decoder(&e.x, UINT64_MAX, LZMA_CONCATENATED) == LZMA_OK;
            break;
        }
        if (m_bufferFill > 0) {
            // the decoder keeps the block's address until it ends
            e.block = lzma_block{};
            e.block.version = 1;
            e.block.check = lzma_check(p.bits);
            e.block.filters = e.filters;
            // The first byte of a block header gives its length as (byte + 1) * 4, so 2 means 12
            // bytes. The whole header has to be in the buffer before it is decoded.
            e.block.header_size = lzma_block_header_size_decode(uchar(m_buffer.at(0)));
            if (qint64(e.block.header_size) <= m_bufferFill
                && lzma_block_header_decode(&e.block, nullptr, reinterpret_cast<const uint8_t *>(m_buffer.constData()))
                    == LZMA_OK) {
                e.filtersSet = true;
                ok = lzma_block_decoder(&e.x, &e.block) == LZMA_OK;
                e.consumed = e.block.header_size;
            }
        }
        break;
    case LumCompressionDevice::ZstdCompression:
        e.zstd = ZSTD_createDStream();
        // Raises the largest accepted window to 2 GiB, above the library's default, so that frames
        // made with long-distance windows decode too.
        ok = e.zstd && !ZSTD_isError(ZSTD_DCtx_setParameter(e.zstd, ZSTD_d_windowLogMax, 31));
        break;
    case LumCompressionDevice::NoCompression:
        ok = true;
        break;
    default:
        if (const LumCodecs::Codec *codec = LumCodecs::codecForType(m_type)) {
            e.filter = LumCodecs::makeFilter(*codec, {});
        }
        ok = e.filter != nullptr;
        break;
    }
    if (!ok) {
        fail(LumStatus(LumArchive::CorruptDataError, damagedText()));
    }
    return ok;
}

// One step of a codec's own filter; false (and the failure set) on damage.
bool LumRestartDecoder::filterStep(LumRestartEngine &e, const char *in, qint64 inSize, char *out, qint64 outSize,
                                   qint64 *produced)
{
    // The buffer sizes are passed as uint, so one step takes at most 1 GiB each way; the loop in
    // decode() covers the rest.
    const uint given = uint(qMin<qint64>(inSize, 1 << 30));
    const uint room = uint(qMin<qint64>(outSize, 1 << 30));
    e.filter->setInputBuffer(in, given);
    e.filter->setOutputBuffer(out, room);
    const LumFilterBase::StepResult r = e.filter->decodeStep();
    e.consumed += given - e.filter->inputRemaining();
    *produced += room - e.filter->outputRemaining();
    if (r == LumFilterBase::StepError) {
        fail(LumStatus(LumArchive::CorruptDataError, damagedText()));
        return false;
    }
    e.streamEnded = r == LumFilterBase::StepEnd;
    return true;
}

// Returns up to maxSize bytes from pos, often fewer: callers must repeat until 0, the end of the
// data, or -1.
qint64 LumRestartDecoder::read(qint64 pos, char *data, qint64 maxSize)
{
    if (!m_file.isOpen() || pos < 0) {
        return -1;
    }
    if (m_end >= 0) {
        if (pos >= m_end) {
            return 0;
        }
        maxSize = qMin(maxSize, m_end - pos);
    }
    // Serving kept bytes leaves the decoder where it is, so stepping back a little does not cost a
    // restart. The copy stops at the end of the kept run.
    if (pos >= m_keptStart && pos < m_keptStart + m_kept.size()) {
        const qint64 n = qMin(maxSize, m_keptStart + m_kept.size() - pos);
        std::memcpy(data, m_kept.constData() + (pos - m_keptStart), size_t(n));
        return n;
    }
    const int best = pointBefore(pos);
    // Restarts when there is no usable decoder, when it is already past pos, or when a point lies
    // between it and pos. At 10 with a point at 800, a read at 900 decodes 100 bytes to throw away
    // instead of 890.
    if (!m_engine || m_out < 0 || m_out > pos || m_out < m_points.at(best).out) {
        m_status = LumStatus();
        if (!restartAt(best)) {
            return -1;
        }
    }
    char scratch[64 * 1024];
    // Decodes and discards up to pos. These bytes still pass through keep(), so a later read just
    // before pos can find them. Reaching the end of the data here means that pos lies beyond it,
    // and 0 is returned.
    while (m_out < pos) {
        const qint64 got = decode(scratch, qMin<qint64>(sizeof scratch, pos - m_out));
        if (got <= 0) {
            return got;
        }
    }
    return decode(data, maxSize);
}

// Decoded bytes at the decoder's position: 0 at the end of the data, -1
// on damage, a cut inside a stream or an unreadable file.
qint64 LumRestartDecoder::decode(char *data, qint64 maxSize)
{
    LumRestartEngine &e = *m_engine;
    const auto input = [&] { return reinterpret_cast<const uchar *>(m_buffer.constData()) + e.consumed; };
    const auto inputLeft = [&] { return m_bufferFill - e.consumed; };
    const auto inputAt = [&] { return m_bufferPos + e.consumed; };
    const LumStatus readFailure(
        LumArchive::ReadError,
        QCoreApplication::translate("LumCompressionDevice", "Could not read the compressed data: %1")
            .arg(m_file.errorString()));
    const LumStatus cut = LumStatus::cutShort(
        QCoreApplication::translate("LumCompressionDevice", "The compressed data ends unexpectedly"));
    qint64 produced = 0;
    // Each pass refills the buffer if it is empty and makes one step of the decoder. m_out stays
    // at the start of the call until the loop is over, so offsets inside it are m_out plus
    // produced.
    while (produced < maxSize) {
        if (inputLeft() == 0) {
            const qint64 n = fill();
            if (n < 0) {
                fail(readFailure);
                return -1;
            }
            if (n == 0 && e.filter && !e.streamEnded) {
                // the end of the input ends a format without an end marker (.Z)
                const qint64 before = produced;
                if (!filterStep(e, nullptr, 0, data + produced, maxSize - produced, &produced)) {
                    return -1;
                }
                if (produced > before) {
                    continue;
                }
            }
            // xz goes on with no input, since its decoder must be told of the end with LZMA_FINISH
            // before it can finish or report a cut.
            if (n == 0 && m_type != LumCompressionDevice::XzCompression) {
                // If this call has already produced bytes they are returned first, and the next
                // call, which produces none, reports the cut. Ending between streams is the normal
                // end.
                if (!e.streamEnded && produced == 0 && m_type != LumCompressionDevice::NoCompression) {
                    fail(cut);
                    return -1;
                }
                break;
            }
        }
        const qint64 outAt = m_out + produced;
        char *out = data + produced;
        const uint room = uint(qMin<qint64>(maxSize - produced, 1 << 30));
        const uint avail = uint(qMin<qint64>(inputLeft(), 1 << 30));
        if (m_type == LumCompressionDevice::NoCompression) {
            const uint n = qMin(room, avail);
            std::memcpy(out, input(), n);
            e.consumed += n;
            produced += n;
            continue;
        }
        if (e.filter) {
            if (e.streamEnded) {
                // another frame or member; each starts a point
                e.filter->reset();
                e.streamEnded = false;
                addPoint({outAt, inputAt(), 0, QByteArray(), false}, m_interval / CheapSpacingDivisor);
            }
            if (!filterStep(e, reinterpret_cast<const char *>(input()), avail, out, room, &produced)) {
                return -1;
            }
            continue;
        }
        if (m_type == LumCompressionDevice::GzipCompression) {
            // After a raw stream the 8 bytes of CRC and size are still in the input. They may be
            // split over two buffers, so the count is carried from pass to pass.
            if (e.trailerLeft > 0) {
                const qint64 n = qMin<qint64>(e.trailerLeft, avail);
                e.consumed += n;
                e.trailerLeft -= n;
                continue;
            }
            if (e.streamEnded) {
                // zeros or anything else after the last member end the data, as gzip has it
                if (input()[0] != 0x1f || (avail > 1 && input()[1] != 0x8b)) {
                    break;
                }
                inflateReset2(&e.z, 31);
                e.raw = false;
                e.streamEnded = false;
                // The number is negative after a restart at a point made in raw mode, and then
                // stays so: stretchCrc() must not match members whose numbers are unknown.
                if (m_member >= 0) {
                    ++m_member;
                }
                addPoint({outAt, inputAt(), 0, QByteArray(), false, 0, m_member}, m_interval / CheapSpacingDivisor);
            }
            e.z.next_in = const_cast<Bytef *>(input());
            e.z.avail_in = avail;
            e.z.next_out = reinterpret_cast<Bytef *>(out);
            e.z.avail_out = room;
            // Z_BLOCK makes zlib return at each deflate block boundary, the only places inside a
            // stream where a raw decoder can start.
            const int ret = inflate(&e.z, Z_BLOCK);
            e.consumed += avail - e.z.avail_in;
            produced += room - e.z.avail_out;
            if (ret == Z_STREAM_END) {
                e.streamEnded = true;
                e.trailerLeft = e.raw ? 8 : 0;
                if (!e.raw && m_member >= 0 && !m_frozen) {
                    m_lastEnd = {m_out + produced, inputAt(), 0, QByteArray(), false, quint32(e.z.adler), m_member};
                    m_lastEndSeen = true;
                }
            } else if (ret != Z_OK && ret != Z_BUF_ERROR) {
                fail(LumStatus(LumArchive::CorruptDataError, damagedText()));
                return -1;
            } else if (!m_frozen && (e.z.data_type & 128) && !(e.z.data_type & 64)
                       && m_out + produced - m_points.constLast().out >= m_interval) {
                // Reached only at a block boundary (128 set) that does not follow the last block
                // (64 clear), at least one interval after the last point. The low three bits of
                // data_type count the unused bits of the last input byte.
                Bytef window[WindowSize];
                uInt length = WindowSize;
                if (inflateGetDictionary(&e.z, window, &length) == Z_OK) {
                    addPoint({m_out + produced, inputAt(), e.z.data_type & 7,
                              QByteArray(reinterpret_cast<const char *>(window), qsizetype(length)), true,
                              e.raw ? 0 : quint32(e.z.adler), e.raw ? -1 : m_member},
                             m_interval);
                }
            }
            continue;
        }
        if (m_type == LumCompressionDevice::Bzip2Compression) {
            if (e.streamEnded) {
                // Only another stream, which begins with this letter, is decoded further; other
                // bytes after a complete stream end the data.
                if (input()[0] != 'B') {
                    break;
                }
                // bzip2 has no call to reset a decoder, so it is closed and opened again for each
                // stream.
                BZ2_bzDecompressEnd(&e.b);
                e.b = bz_stream{};
                e.bzipOpen = BZ2_bzDecompressInit(&e.b, 0, 0) == BZ_OK;
                if (!e.bzipOpen) {
                    fail(LumStatus(LumArchive::CorruptDataError, damagedText()));
                    return -1;
                }
                e.streamEnded = false;
                addPoint({outAt, inputAt(), 0, QByteArray(), false}, m_interval / CheapSpacingDivisor);
            }
            e.b.next_in = const_cast<char *>(reinterpret_cast<const char *>(input()));
            e.b.avail_in = avail;
            e.b.next_out = out;
            e.b.avail_out = room;
            const int ret = BZ2_bzDecompress(&e.b);
            e.consumed += avail - e.b.avail_in;
            produced += room - e.b.avail_out;
            if (ret == BZ_STREAM_END) {
                e.streamEnded = true;
            } else if (ret != BZ_OK) {
                fail(LumStatus(LumArchive::CorruptDataError, damagedText()));
                return -1;
            }
            continue;
        }
        if (m_type == LumCompressionDevice::ZstdCompression) {
            ZSTD_inBuffer in{input(), avail, 0};
            ZSTD_outBuffer o{out, room, 0};
            const size_t ret = ZSTD_decompressStream(e.zstd, &o, &in);
            e.consumed += qint64(in.pos);
            produced += qint64(o.pos);
            if (ZSTD_isError(ret)) {
                fail(LumStatus(LumArchive::CorruptDataError, damagedText()));
                return -1;
            }
            // 0 means that a frame is decoded and all its output handed over. The library starts
            // on a following frame by itself, so nothing is reset here; the flag tells the end of
            // the input between frames from a cut.
            e.streamEnded = ret == 0;
            if (ret == 0) {
                addPoint({m_out + produced, inputAt(), 0, QByteArray(), false}, m_interval / CheapSpacingDivisor);
            }
            continue;
        }
        // xz: a block from the index, or the whole file as one stream
        if (e.streamEnded) {
            // The block decoder stops at its block's end, and restarting at the next point skips
            // any index, padding or stream header in between. With no next point, or one that does
            // not join on exactly, the data ends here.
            const int next = m_current + 1;
            if (m_current < 0 || next >= m_points.size() || m_points.at(next).out != outAt) {
                break;
            }
            if (!restartAt(next)) {
                return -1;
            }
            m_out -= produced; // restartAt() set it to where this read has got to
            continue;
        }
        // Still empty after the refill above, so the file has ended.
        const bool atEof = inputLeft() == 0;
        e.x.next_in = input();
        e.x.avail_in = avail;
        e.x.next_out = reinterpret_cast<uint8_t *>(out);
        e.x.avail_out = room;
        const lzma_ret ret = lzma_code(&e.x, atEof ? LZMA_FINISH : LZMA_RUN);
        e.consumed += avail - qint64(e.x.avail_in);
        produced += room - qint64(e.x.avail_out);
        if (ret == LZMA_STREAM_END) {
            e.streamEnded = true;
        } else if (ret == LZMA_BUF_ERROR && atEof) {
            // No progress without more input means a cut stream. As above, bytes already produced
            // go out first and the next call fails.
            if (produced == 0) {
                fail(cut);
                return -1;
            }
            break;
        } else if (ret != LZMA_OK) {
            fail(LumStatus(LumArchive::CorruptDataError, damagedText()));
            return -1;
        }
    }
    // Must come before m_out moves, as keep() takes m_out for the offset of the first of these
    // bytes.
    keep(data, produced);
    m_out += produced;
    m_decodedTotal += produced;
    return produced;
}

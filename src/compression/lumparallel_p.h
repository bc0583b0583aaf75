#ifndef LUMPARALLEL_P_H
#define LUMPARALLEL_P_H

// Block-parallel compression: the input is cut into blocks of a fixed size,
// the blocks are compressed on a thread pool and their output is handed on
// in input order. The bytes depend only on the data and the settings, never
// on the number of threads or on timing. Concatenated bzip2 streams are
// decoded the same way.

#include "lumarchive_export.h"

#include <QByteArray>

#include <functional>
#include <memory>

QT_BEGIN_NAMESPACE
class QThreadPool;
QT_END_NAMESPACE

class LumBlockPipelinePrivate;
struct LumParallelDeflatePrivate;
struct LumParallelStreamDecoderPrivate;

/*!
 * Cuts a byte stream into blocks and runs a compression job per block,
 * in parallel when more than one thread is allowed. At most about
 * 2 × threads blocks (input and output) are in memory at a time.
 */
class LumBlockPipeline
{
public:
    /*! What a job made of one block. */
    struct Result {
        QByteArray bytes;
        quint32 crc = 0; //!< CRC-32 of the block's input, when the job computes it
        bool ok = false;
    };
    /*!
     * Compresses \a block; \a history is the input just before it (up to the
     * pipeline's history size), \a last tells that no block follows. The
     * result's bytes go into \a buffer, one of the pipeline's reused ones.
     */
    using Job = std::function<Result(const QByteArray &block, const QByteArray &history, bool last, QByteArray buffer)>;
    /*! Receives each block's result in input order; false stops the pipeline. */
    using Sink = std::function<bool(const Result &result, qint64 blockSize)>;

    /*!
     * \a threads 0 means QThread::idealThreadCount(), 1 runs every job on the
     * caller's thread; \a pool null means the global pool.
     */
    LumBlockPipeline(qint64 blockSize, qint64 historySize, int threads, QThreadPool *pool, Job job, Sink sink);
    ~LumBlockPipeline();

    /*! Takes \a size bytes; false once a job or the sink has failed. */
    bool write(const char *data, qint64 size);
    /*! Compresses what is left as the last block and hands everything on. */
    bool finish();

private:
    Q_DISABLE_COPY(LumBlockPipeline)
    std::unique_ptr<LumBlockPipelinePrivate> d;
};

/*!
 * Raw deflate in blocks, pigz-style: each block is deflated on its own,
 * primed with the previous 32 KiB of input as dictionary and ended on a
 * byte boundary (Z_SYNC_FLUSH; the last one with Z_FINISH), so the pieces
 * join into one valid raw deflate stream. An input of at most one block
 * gives exactly the bytes of one plain deflate call at the same level.
 *
 * The stream has no gzip or zlib framing: gzip wraps it in its header and
 * a trailer made of crc32() and bytesIn(), a zip member stores it as it is
 * with crc32(), bytesOut() and bytesIn() as CRC and sizes. The bytes depend
 * only on the input, the level and the block size.
 *
 * The sink runs on the caller's thread, inside write() and finish(), so it
 * may write to a device that belongs to the caller.
 *
 * \code
 * LumParallelDeflate deflate([dev](const char *p, qint64 n) { return dev->write(p, n) == n; });
 * ok = deflate.write(data, size) && deflate.finish();
 * // member: crc deflate.crc32(), sizes deflate.bytesOut() / deflate.bytesIn()
 * \endcode
 */
class LUM_AUTOTEST_EXPORT LumParallelDeflate
{
public:
    /*! The default block size: 128 KiB. */
    static constexpr qint64 DefaultBlockSize = 128 * 1024;
    /*! Receives the compressed bytes in order; false fails the stream. */
    using Sink = std::function<bool(const char *data, qint64 size)>;

    /*!
     * Deflates at zlib \a level (-1 default) into \a sink, with \a threads
     * (0 = QThread::idealThreadCount(), 1 = on the caller's thread) from
     * \a pool (null = the global pool). Memory in flight is about
     * 2 × threads × blockSize.
     */
    explicit LumParallelDeflate(Sink sink, int level = -1, qint64 blockSize = DefaultBlockSize, int threads = 0,
                                QThreadPool *pool = nullptr);
    ~LumParallelDeflate();

    /*! Takes \a size bytes; false once compression or the sink has failed. */
    bool write(const char *data, qint64 size);
    /*!
     * Ends the stream; every byte has reached the sink when it returns true.
     * Later calls give the same result; write() refuses input after it.
     */
    bool finish();

    /*! CRC-32 of the input taken so far (complete after finish()). */
    quint32 crc32() const;
    /*! Input bytes taken. */
    qint64 bytesIn() const;
    /*! Compressed bytes handed to the sink. */
    qint64 bytesOut() const;

private:
    Q_DISABLE_COPY(LumParallelDeflate)
    std::unique_ptr<LumParallelDeflatePrivate> d;
};

/*! A whole buffer deflated at once: what lumDeflateWhole() gives. */
struct LumWholeDeflate {
    QByteArray bytes; //!< one complete raw deflate stream
    quint32 crc = 0; //!< CRC-32 of the input
    bool ok = false;
};

/*!
 * Raw deflate of \a size bytes at \a data in one libdeflate call at zlib's
 * \a level (-1 default, 0 stored, 1..9), on the calling thread; callable
 * from several threads at once (each keeps its own compressor), e.g. for
 * whole zip members as jobs on a pool. The bytes are libdeflate's, not
 * zlib's, and depend only on the input and the level; they go into
 * \a buffer when it has room, so that a reused one saves an allocation.
 */
LUM_AUTOTEST_EXPORT LumWholeDeflate lumDeflateWhole(const char *data, qint64 size, int level = -1,
                                                    QByteArray buffer = QByteArray());

/*!
 * Gzip as independent members of one block each, every one deflated whole
 * by libdeflate, which is about twice as fast as zlib at the same level
 * and, from blocks of 1 MiB on, as small as zlib's blocks primed with a
 * dictionary. Every gzip reader takes concatenated members. The caller
 * writes the first member's header (it carries the name and the time);
 * the later members get a plain 10-byte header.
 */
class LumParallelGzip
{
public:
    /*! The default input size of one member: 1 MiB. */
    static constexpr qint64 DefaultBlockSize = 1 << 20;
    using Sink = LumParallelDeflate::Sink;

    /*! As LumParallelDeflate; \a level is zlib's (-1 default, 0 stored, 1..9). */
    LumParallelGzip(Sink sink, int level, qint64 blockSize, int threads, QThreadPool *pool);
    ~LumParallelGzip();
    bool write(const char *data, qint64 size);
    bool finish();

private:
    Q_DISABLE_COPY(LumParallelGzip)
    std::unique_ptr<LumBlockPipeline> m_pipeline;
    bool m_first = true;
};

/*!
 * Bzip2 in independent pieces (5 400 000 bytes by default) at the level
 * given (the serial filter's), each its own stream; the streams are
 * concatenated, as every bzip2 reader accepts. A piece spans several of
 * bzip2's blocks: its run-length stage shrinks the input, so pieces of one
 * block each would leave their blocks part empty (at level 9, 2.3% larger
 * than bzip2 on source text; six blocks a piece: 0.6%).
 */
class LumParallelBzip2
{
public:
    /*! The input size of one stream. */
    static constexpr qint64 BlockSize = 6 * 900000;
    using Sink = LumParallelDeflate::Sink;

    LumParallelBzip2(Sink sink, int level, qint64 blockSize, int threads, QThreadPool *pool);
    ~LumParallelBzip2();
    bool write(const char *data, qint64 size);
    bool finish();

private:
    Q_DISABLE_COPY(LumParallelBzip2)
    std::unique_ptr<LumBlockPipeline> m_pipeline;
};

/*!
 * Decodes concatenated streams in parallel: bzip2 streams (as
 * LumParallelBzip2 writes them, or pbzip2) and gzip members (as
 * LumParallelGzip writes them). The compressed bytes are cut where a stream
 * starts, and each piece is decoded on the pool: one bzip2 stream, or gzip
 * members in a row up to about 256 KiB compressed or 1 MiB decoded (their
 * trailers tell), so that a flood of tiny members costs little more than
 * one serial decoder. The pieces are ranges of the read buffers, which
 * cutting never copies. A piece counts only when each of its streams
 * decodes whole, to at most SegmentOutputLimit bytes in all; anything else
 * (one long stream as the bzip2 and gzip tools write it, damage, a cut,
 * trailing bytes, or a look-alike of a stream start inside a stream) ends
 * the parallel part there, and read() hands the compressed bytes from that
 * piece on to a serial decoder with takeRest(). The output is the same
 * either way.
 *
 * Memory in flight: up to threads pieces, each keeping its read buffer of
 * at most SegmentLimit + 1 MiB compressed bytes, and SegmentOutputLimit
 * decoded bytes each.
 */
class LumParallelStreamDecoder
{
public:
    enum Format {
        Bzip2, //!< cut at every "BZh" header
        Gzip, //!< cut at the plain member header that LumParallelGzip writes after the first
    };
    /*! A piece longer than this many compressed bytes is left to the serial decoder. */
    static constexpr qint64 SegmentLimit = 8 << 20;
    /*! A piece decoding to more than this many bytes is left to the serial decoder. */
    static constexpr qint64 SegmentOutputLimit = 8 << 20;
    /*! Reads up to \a maxSize compressed bytes: the count, 0 at the end, -1 on failure. */
    using Source = std::function<qint64(char *data, qint64 maxSize)>;
    /*! What read() returns when the rest is for the serial decoder (takeRest()) or the source failed. */
    static constexpr qint64 Stopped = -1;
    /*!
     * Whether \a data, the first bytes of a gzip file, hold a second member
     * as LumParallelGzip writes them, which decode in parallel here.
     */
    static bool hasParallelGzipMembers(const char *data, qint64 size);

    LumParallelStreamDecoder(Format format, Source source, int threads, QThreadPool *pool);
    ~LumParallelStreamDecoder();

    /*! Decoded bytes: their count, 0 at the end, Stopped when sourceFailed() or takeRest() is due. */
    qint64 read(char *data, qint64 maxSize);
    /*! The source failed while reading ahead. */
    bool sourceFailed() const;
    /*! The compressed bytes not decoded yet, once read() has stopped: feed them to a serial decoder first. */
    QByteArray takeRest();

private:
    Q_DISABLE_COPY(LumParallelStreamDecoder)
    std::unique_ptr<LumParallelStreamDecoderPrivate> d;
};

#endif

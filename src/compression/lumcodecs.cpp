/*
 * Holds the static table that ties each compression coding to its names, magic bytes, archive
 * method numbers, filter factory and parallel settings, and builds filters and devices from it.
 * Lookups scan the table in order and return a pointer to a row or null. A row's factory then
 * makes a filter, makeFilter() opens it, and deviceWith() wraps it around an inner device and
 * opens that as well. Null means failure along the whole path, and an inner device that was handed
 * over is deleted on failure. The rest is LZMA property handling, a reusable LZMA2 encoder, CRC-32
 * and one-shot gzip decoding.
 */
#include "lumcodecs_p.h"
#include "lumcodecs_lzma_p.h"
#include "lumarchive_debug_p.h"
#include "lumbzip2filter_p.h"
#include "lumdeflate64_p.h"
#include "lumgzipfilter_p.h"
#include "lumlz4filter_p.h"
#include "lumlzwfilter_p.h"
#include "lumnonefilter_p.h"
#include "lumppmd7_p.h"
#include "lumppmd8_p.h"
#include "lumparallel_p.h"
#include "lumzstdfilter_p.h"

#include <QMimeDatabase>
#include <QMimeType>
#include <QtEndian>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include <libdeflate.h>

#include <zlib.h>

namespace LumCodecs {

namespace {

using Type = LumCompressionDevice::CompressionType;

// Block sizes of the parallel codings; the bytes written depend on them, so
// they are fixed. An input of at most one block is written as ever.
// xz: three times the 8 MiB dictionary of preset 6, as xz -T0 cuts;
// zstd: 4 MiB jobs. Each job sees only the last 256 KiB before it, so 2 MiB
// jobs made source text 2.8% larger than zstd -T0 (4 MiB: 1.1%); libzstd's
// own 8 MiB at its default level keep the workers idle for longer at the
// start and the end of a stream.
constexpr qint64 XzBlockSize = 24 << 20;
constexpr int ZstdJobSize = 4 << 20;
// At its default level a zstd worker takes 300-400 MB/s, and one thread
// feeds them about 1.5 GB/s: with more than six workers the others only
// wait, and their buffers cost memory and time (six beat four on text and
// on mixed data; eight was no faster on text and slower on mixed). The
// bytes do not depend on it.
constexpr int ZstdMostWorkers = 6;

// --- Filters of the table ---

LumFilterBase *createGzip(const FilterSettings &settings)
{
    auto *filter = new LumGzipFilter;
    filter->setLevel(settings.level);
    return filter;
}

LumFilterBase *createRawDeflate(const FilterSettings &settings)
{
    // Raw deflate is the gzip filter without its header and trailer, so the level set in
    // createGzip() carries over. deflateBlocks() relies on this too when it casts the filter to
    // LumGzipFilter.
    LumFilterBase *filter = createGzip(settings);
    filter->setFilterFlags(LumFilterBase::HeadersOff);
    return filter;
}

LumFilterBase *createBzip2(const FilterSettings &)
{
    return new LumBzip2Filter;
}

LumFilterBase *createZstd(const FilterSettings &)
{
    return new LumZstdFilter;
}

LumFilterBase *createLz4(const FilterSettings &)
{
    return new LumLz4Filter;
}

LumFilterBase *createCompress(const FilterSettings &)
{
    return new LumLzwFilter;
}

LumFilterBase *createDeflate64(const FilterSettings &)
{
    return new LumDeflate64Filter;
}

LumFilterBase *createPpmd8(const FilterSettings &settings)
{
    return new LumPpmd8Filter(settings.unpackSize, settings.memoryLimit);
}

LumFilterBase *createPpmd7(const FilterSettings &settings)
{
    auto *filter = new LumPpmd7Filter(settings.properties, settings.unpackSize);
    // The properties come from the archive and may be rejected. The null returned here passes
    // through opened() and deviceWith() as an ordinary failure.
    if (!filter->isValid()) {
        delete filter;
        return nullptr;
    }
    return filter;
}

LumFilterBase *createNone(const FilterSettings &)
{
    return new LumNoneFilter;
}

// Makes the single filter class behind the LZMA family; the coding alone decides which container
// or raw chain it handles. The coding has to be set before openStream(), which makeFilter() calls
// after the factory returns.
LumFilterBase *xzFilterWith(const LumLzmaCoding &coding)
{
    auto *filter = new LumXzFilter;
    filter->setCoding(coding);
    return filter;
}

LumFilterBase *createXz(const FilterSettings &)
{
    return new LumXzFilter;
}

LumFilterBase *createLegacyLzma(const FilterSettings &)
{
    LumLzmaCoding coding;
    coding.kind = LumLzmaCoding::LegacyLzma;
    return xzFilterWith(coding);
}

LumFilterBase *createLzip(const FilterSettings &)
{
    LumLzmaCoding coding;
    coding.kind = LumLzmaCoding::Lzip;
    return xzFilterWith(coding);
}

LumFilterBase *createZipLzma(const FilterSettings &settings)
{
    LumLzmaCoding coding;
    coding.kind = LumLzmaCoding::ZipLzma;
    // This coding takes the unpacked size from the caller, and makeZipFilter() passes -1 for it
    // when writing.
    coding.unpackSize = settings.unpackSize;
    coding.encoder = settings.encoder;
    return xzFilterWith(coding);
}

// Shared by the two single-coder factories and makeRawLzmaChain(). The coders are taken over as
// given, so any trimming of dictionaries must have happened before.
LumLzmaCoding rawChainCoding(const QList<LumLzmaCoder> &coders, const LumLzmaEncoderOptions &encoder)
{
    LumLzmaCoding coding;
    coding.kind = LumLzmaCoding::RawChain;
    coding.chain = coders;
    coding.encoder = encoder;
    return coding;
}

// The coder goes through rawChainDecoder() first, so that a dictionary declared far larger than
// the data is cut before liblzma allocates it. Properties shorter than five bytes pass through
// unchanged.
LumFilterBase *createRawLzma(const FilterSettings &settings)
{
    const LumLzmaCoder coder = rawChainDecoder(Lzma, settings.properties, settings.unpackSize, settings.packedSize);
    return xzFilterWith(rawChainCoding({coder}, settings.encoder));
}

// Same path as createRawLzma(), but the property is one byte and the trimmed size is rounded up to
// one that byte can express. Empty properties stay empty.
LumFilterBase *createRawLzma2(const FilterSettings &settings)
{
    const LumLzmaCoder coder = rawChainDecoder(Lzma2, settings.properties, settings.unpackSize, settings.packedSize);
    return xzFilterWith(rawChainCoding({coder}, settings.encoder));
}

/*
 * liblzma never allocates more than a stream can refer back to: a declared
 * dictionary above the coder's output, or above what its packed bytes can
 * expand to (LZMA stays below about 8000:1), is trimmed to that first.
 */
quint32 trimmedDictionary(quint64 declared, qint64 unpackSize, qint64 packedSize)
{
    // A negative size means unknown and becomes the largest value, so it sets no limit. Example:
    // 64 MiB declared, 1 MiB unpacked and 10 packed bytes give a reach of 163840, so the result is
    // 163840 bytes; with 1000 packed bytes the reach is 16384000 and the 1 MiB of output decides.
    const quint64 out = unpackSize < 0 ? ~quint64(0) : quint64(unpackSize);
    const quint64 packed = packedSize < 0 ? out : quint64(packedSize);
    // The factor is 2^14, about twice the real expansion limit, to leave a margin. Above 2^50 - 1
    // packed bytes the product would wrap around 64 bits and could give a tiny dictionary, so the
    // output size is used instead.
    const quint64 reach = packed > (~quint64(0) >> 14) ? out : packed * 16384;
    // 4096 is the smallest dictionary liblzma works with, so empty or tiny output does not push
    // the cap below it. A declared size that is smaller still is kept, since the final minimum
    // includes it.
    const quint64 cap = std::max<quint64>(4096, std::min(out, reach));
    return quint32(std::min<quint64>({declared, cap, 0xFFFFFFFFu}));
}

// --- Parallel codings of the table ---

template<typename Engine>
class Blocks : public BlockEncoder
{
public:
    // Adapts an engine with matching write() and finish() to the BlockEncoder interface. The
    // arguments are forwarded untouched because the engines take different constructor parameters,
    // and a sink has to be moved through rather than copied.
    template<typename... Args>
    explicit Blocks(Args &&...args)
        : m_engine(std::forward<Args>(args)...)
    {
    }
    bool write(const char *data, qint64 size) override { return m_engine.write(data, size); }
    bool finish() override { return m_engine.finish(); }

private:
    // Held by value, so the engine ends together with the adapter that the caller owns.
    Engine m_engine;
};

// lz4: each block a frame of its own, in order.
std::unique_ptr<BlockEncoder> lz4Frames(const LumFilterBase *, ParallelCoding::Sink sink, qint64 blockSize, int threads,
                                        QThreadPool *pool)
{
    // A frame depends on its own block alone, so the second and third arguments are ignored and
    // blocks can be coded in any order. The buffer is moved in so that its storage can be used
    // again for the frame.
    auto job = [](const QByteArray &block, const QByteArray &, bool, QByteArray buffer) {
        return lumLz4Frame(block, std::move(buffer));
    };
    // The sink is moved into the lambda because the pipeline outlives this function. Its result is
    // passed back, so the pipeline learns of a failed write.
    auto deliver = [sink = std::move(sink)](const LumBlockPipeline::Result &result, qint64) {
        return sink(result.bytes.constData(), result.bytes.size());
    };
    return std::make_unique<Blocks<LumBlockPipeline>>(blockSize, 0, threads, pool, job, deliver);
}

std::unique_ptr<BlockEncoder> gzipMembers(const LumFilterBase *filter, ParallelCoding::Sink sink, qint64 blockSize,
                                          int threads, QThreadPool *pool)
{
    // The cast holds because GzipParallel stands only in the gzip row, whose factory makes a
    // LumGzipFilter. A parallel coding given to another row would need its own cast. Reading the
    // level from the filter makes parallel output use the level the serial path would.
    const int level = static_cast<const LumGzipFilter *>(filter)->level();
    return std::make_unique<Blocks<LumParallelGzip>>(std::move(sink), level, blockSize, threads, pool);
}

std::unique_ptr<BlockEncoder> deflateBlocks(const LumFilterBase *filter, ParallelCoding::Sink sink, qint64 blockSize,
                                            int threads, QThreadPool *pool)
{
    // Raw deflate is one stream: blocks primed with the one before.
    const int level = static_cast<const LumGzipFilter *>(filter)->level();
    return std::make_unique<Blocks<LumParallelDeflate>>(std::move(sink), level, blockSize, threads, pool);
}

std::unique_ptr<BlockEncoder> bzip2Streams(const LumFilterBase *filter, ParallelCoding::Sink sink, qint64 blockSize,
                                           int threads, QThreadPool *pool)
{
    // The serial filter's level, so that a stream has one level at every size.
    const int level = static_cast<const LumBzip2Filter *>(filter)->level();
    return std::make_unique<Blocks<LumParallelBzip2>>(std::move(sink), level, blockSize, threads, pool);
}

std::unique_ptr<LumParallelStreamDecoder> gzipMemberDecoder(ParallelCoding::Source source, int threads,
                                                            QThreadPool *pool)
{
    return std::make_unique<LumParallelStreamDecoder>(LumParallelStreamDecoder::Gzip, std::move(source), threads, pool);
}

std::unique_ptr<LumParallelStreamDecoder> bzip2StreamDecoder(ParallelCoding::Source source, int threads,
                                                             QThreadPool *pool)
{
    return std::make_unique<LumParallelStreamDecoder>(LumParallelStreamDecoder::Bzip2, std::move(source), threads,
                                                      pool);
}

// Every coding of LumXzFilter: only the xz container has workers, to
// write blocks and to read files of several blocks (legacy lzma too).
bool xzSerialWriting(LumFilterBase *filter)
{
    auto *xz = static_cast<LumXzFilter *>(filter);
    LumLzmaCoding coding = xz->coding();
    // The coding is copied, changed and set back as a whole, so the kind, chain and encoder
    // options survive. One thread and a zero block size undo what xzWorkers() may have set
    // earlier.
    coding.threads = 1;
    coding.blockSize = 0;
    xz->setCoding(coding);
    // XzParallel is shared by all the rows that use it, raw and zip LZMA included, so the kind has
    // to be checked here. Those others get false, although their coding has been reset to one
    // thread too.
    return coding.kind == LumLzmaCoding::XzContainer;
}

void xzReading(LumFilterBase *filter, int threads)
{
    auto *xz = static_cast<LumXzFilter *>(filter);
    LumLzmaCoding coding = xz->coding();
    // Other kinds keep their coding untouched, and the block size is left alone since it matters
    // to writing only.
    if (coding.kind == LumLzmaCoding::XzContainer || coding.kind == LumLzmaCoding::LegacyLzma) {
        coding.threads = threads;
        xz->setCoding(coding);
    }
}

bool xzWorkers(LumFilterBase *filter, int threads, qint64 blockSize)
{
    auto *xz = static_cast<LumXzFilter *>(filter);
    // Tested before anything is changed, so a refused filter keeps the coding it had. The kind it
    // was opened with is asked for, not the one in coding().
    if (xz->openKind() != LumLzmaCoding::XzContainer) {
        return false; // the caller chose a raw coding with openCodec()
    }
    LumLzmaCoding coding = xz->coding();
    coding.threads = threads;
    coding.blockSize = quint64(blockSize);
    xz->setCoding(coding);
    return true;
}

bool zstdSerialWriting(LumFilterBase *filter)
{
    static_cast<LumZstdFilter *>(filter)->setWorkers(0, 0);
    return true;
}

bool zstdWorkers(LumFilterBase *filter, int threads, qint64 blockSize)
{
    // The worker count is capped while the job size is only clamped to what an int holds. Example:
    // 16 threads and 4 MiB blocks give 6 workers with 4 MiB jobs; 4 threads stay 4.
    static_cast<LumZstdFilter *>(filter)->setWorkers(qMin(threads, ZstdMostWorkers),
                                                     int(qMin<qint64>(blockSize, INT_MAX)));
    return true;
}

// What a thread holds: two blocks in and out and its coder's state, as
// measured with getrusage() at 1 and 8 threads; decoding a piece of
// streams keeps up to 9 MiB compressed and 8 MiB decoded.
constexpr qint64 MiB = 1 << 20;
constexpr qint64 PieceDecodeBytes = 17 * MiB;
// The fields are positional: block size, three hooks that switch the filter itself to serial
// writing, threaded reading or workers, then factories for a separate encoder and decoder, then
// the memory per writing and per reading thread. Gzip leaves the hooks null because its threads
// live in the separate engines; xz and zstd do the reverse and thread inside their filter.
const ParallelCoding GzipParallel = {LumParallelGzip::DefaultBlockSize,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     gzipMembers,
                                     gzipMemberDecoder,
                                     4 * MiB,
                                     PieceDecodeBytes};
// No decoder and no memory for one: a raw deflate stream has no member boundaries at which reading
// could be split, so it is written in parallel but read serially.
const ParallelCoding DeflateParallel = {
    LumParallelDeflate::DefaultBlockSize, nullptr, nullptr, nullptr, deflateBlocks, nullptr, 1 * MiB, 0};
const ParallelCoding Bzip2Parallel = {LumParallelBzip2::BlockSize, nullptr,  nullptr,         nullptr, bzip2Streams,
                                      bzip2StreamDecoder,          18 * MiB, PieceDecodeBytes};
// xz: 2 x 24 MiB of blocks and the 94 MiB encoder; a decoding thread 80 MiB
const ParallelCoding XzParallel = {XzBlockSize, xzSerialWriting, xzReading, xzWorkers,
                                   nullptr,     nullptr,         142 * MiB, 80 * MiB};
// The reading hook is null and the reading memory zero, so only writing uses workers here.
const ParallelCoding ZstdParallel = {ZstdJobSize, zstdSerialWriting, nullptr,  zstdWorkers,
                                     nullptr,     nullptr,           16 * MiB, 0};
// lz4: a 4 MiB block in and its frame out
const ParallelCoding Lz4Parallel = {Lz4FrameInput, nullptr, nullptr, nullptr, lz4Frames, nullptr, 9 * MiB, 0};

// Marks an unused zip method slot. codecForZipMethod() refuses negative numbers before comparing,
// since otherwise a lookup of -1 would match the first row with an empty slot.
constexpr int NoMethod = -1;
// Plays the same part for 7z coder ids: codecForCoderId() rejects this value itself, so rows
// without a coder cannot be found by it.
constexpr quint64 NoCoder = Codec::NoCoderId;

// The fields are positional: the MIME name reported, exact aliases, the name tested for
// inheritance, related types including compressed tars, suffixes, magic bytes, their length, and
// whether the magic is plain text. Unused slots are null and the lookups skip them.
const StreamNames GzipNames = {"application/x-gzip",
                               {"application/gzip", "application/x-gzip"},
                               "application/x-gzip",
                               {"application/x-compressed-tar", "application/x-gzip", nullptr, nullptr},
                               {".gz", nullptr},
                               "\x1f\x8b",
                               2,
                               false};
// The magic is three ordinary letters that a text could begin with, hence the last field:
// codecForContent() matches it only when its caller allows text magics.
const StreamNames Bzip2Names = {"application/x-bzip",
                                {"application/x-bzip", "application/x-bzip2"},
                                "application/x-bzip",
                                {"application/x-bzip-compressed-tar", "application/x-bzip2-compressed-tar",
                                 "application/x-bzip2", "application/x-bzip"},
                                {".bz2", nullptr},
                                "BZh",
                                3,
                                true};
// The magic is split into two literals because the 7 after \xFD would otherwise be read as a
// further hex digit. Its sixth byte is a zero, which is why the length is stored and not measured
// with strlen().
const StreamNames XzNames = {"application/x-xz",
                             {"application/x-xz", nullptr},
                             "application/x-xz",
                             {"application/x-xz-compressed-tar", "application/x-xz", nullptr, nullptr},
                             {".xz", nullptr},
                             "\xFD"
                             "7zXZ\x00",
                             6,
                             false};
// There is no magic to test, so codecForContent() cannot find this codec; it is reached by MIME
// name, suffix or id.
const StreamNames LzmaNames = {"application/x-lzma",
                               {"application/x-lzma", nullptr},
                               "application/x-lzma",
                               {"application/x-lzma-compressed-tar", "application/x-lzma", nullptr, nullptr},
                               {".lzma", ".tlz"},
                               nullptr,
                               0,
                               false};
// zstd is matched by exact MIME name only: no inheritance test.
const StreamNames ZstdNames = {"application/zstd",
                               {"application/zstd", nullptr},
                               nullptr,
                               {"application/x-zstd-compressed-tar", "application/zstd", nullptr, nullptr},
                               {".zst", nullptr},
                               "\x28\xB5\x2F\xFD",
                               4,
                               false};
const StreamNames Lz4Names = {"application/x-lz4",
                              {"application/x-lz4", nullptr},
                              "application/x-lz4",
                              {"application/x-lz4-compressed-tar", "application/x-lz4", nullptr, nullptr},
                              {".lz4", ".tlz4"},
                              "\x04\x22\x4D\x18",
                              4,
                              false};
const StreamNames LzipNames = {"application/x-lzip",
                               {"application/x-lzip", nullptr},
                               "application/x-lzip",
                               {"application/x-lzip-compressed-tar", "application/x-lzip", nullptr, nullptr},
                               {".lz", nullptr},
                               "LZIP",
                               4,
                               true};
// ".z" (no capital) is pack's, an older format.
const StreamNames CompressNames = {"application/x-compress",
                                   {"application/x-compress", nullptr},
                                   "application/x-compress",
                                   {"application/x-tarz", "application/x-compress", nullptr, nullptr},
                                   {".Z", ".taz"},
                                   "\x1f\x9d",
                                   2,
                                   false};

// In the order of Codec::Id; the first codec of a device type is the one
// its device starts with.
const Codec Table[] = {
    // id, name, device type, without headers, zip methods, 7z coder, encodes, names, filter, parallel coding
    {Codec::Gzip,
     "gzip",
     LumCompressionDevice::GzipCompression,
     Codec::RawDeflate,
     {NoMethod, NoMethod},
     NoCoder,
     true,
     &GzipNames,
     createGzip,
     &GzipParallel},
    {Codec::RawDeflate,
     "deflate",
     LumCompressionDevice::GzipCompression,
     Codec::RawDeflate,
     {ZipDeflated, NoMethod},
     Deflate,
     true,
     nullptr,
     createRawDeflate,
     &DeflateParallel},
    {Codec::Bzip2,
     "bzip2",
     LumCompressionDevice::Bzip2Compression,
     Codec::Bzip2,
     {ZipBzip2, NoMethod},
     Bzip2,
     true,
     &Bzip2Names,
     createBzip2,
     &Bzip2Parallel},
    {Codec::Xz,
     "xz",
     LumCompressionDevice::XzCompression,
     Codec::Xz,
     {ZipXz, NoMethod},
     NoCoder,
     true,
     &XzNames,
     createXz,
     &XzParallel},
    {Codec::LegacyLzma,
     "lzma",
     LumCompressionDevice::XzCompression,
     Codec::LegacyLzma,
     {NoMethod, NoMethod},
     NoCoder,
     true,
     &LzmaNames,
     createLegacyLzma,
     &XzParallel},
    {Codec::Zstd,
     "zstd",
     LumCompressionDevice::ZstdCompression,
     Codec::Zstd,
     {ZipZstd, ZipZstdOld},
     Zstd7z,
     true,
     &ZstdNames,
     createZstd,
     &ZstdParallel},
    {Codec::None,
     "copy",
     LumCompressionDevice::NoCompression,
     Codec::None,
     {ZipStored, NoMethod},
     Copy,
     true,
     nullptr,
     createNone,
     nullptr},
    {Codec::ZipLzma,
     "zip lzma",
     LumCompressionDevice::XzCompression,
     Codec::ZipLzma,
     {ZipLzma, NoMethod},
     NoCoder,
     true,
     nullptr,
     createZipLzma,
     &XzParallel},
    {Codec::RawLzma,
     "lzma raw",
     LumCompressionDevice::XzCompression,
     Codec::RawLzma,
     {NoMethod, NoMethod},
     Lzma,
     false,
     nullptr,
     createRawLzma,
     &XzParallel},
    {Codec::RawLzma2,
     "lzma2",
     LumCompressionDevice::XzCompression,
     Codec::RawLzma2,
     {NoMethod, NoMethod},
     Lzma2,
     true,
     nullptr,
     createRawLzma2,
     &XzParallel},
    {Codec::Lz4,
     "lz4",
     LumCompressionDevice::Lz4Compression,
     Codec::Lz4,
     {NoMethod, NoMethod},
     NoCoder,
     true,
     &Lz4Names,
     createLz4,
     &Lz4Parallel},
    {Codec::Lzip,
     "lzip",
     LumCompressionDevice::LzipCompression,
     Codec::Lzip,
     {NoMethod, NoMethod},
     NoCoder,
     false,
     &LzipNames,
     createLzip,
     nullptr},
    {Codec::Compress,
     "compress",
     LumCompressionDevice::CompressCompression,
     Codec::Compress,
     {NoMethod, NoMethod},
     NoCoder,
     false,
     &CompressNames,
     createCompress,
     nullptr},
    {Codec::RawDeflate64,
     "deflate64",
     -1,
     Codec::RawDeflate64,
     {ZipDeflate64, NoMethod},
     Deflate64,
     false,
     nullptr,
     createDeflate64,
     nullptr},
    {Codec::Ppmd7, "ppmd", -1, Codec::Ppmd7, {NoMethod, NoMethod}, Ppmd, true, nullptr, createPpmd7, nullptr},
    {Codec::Ppmd8, "ppmd8", -1, Codec::Ppmd8, {ZipPpmd, NoMethod}, NoCoder, false, nullptr, createPpmd8, nullptr},
};

// Returns the first row that matches, so where several rows qualify the table order decides. The
// pointer refers to static storage and must not be deleted.
template<typename Match>
const Codec *findCodec(Match match)
{
    for (const Codec &codec : Table) {
        if (match(codec)) {
            return &codec;
        }
    }
    return nullptr;
}

// Takes ownership, so a filter that fails to open is destroyed on return. Factories may return
// null, which is passed on without a call.
std::unique_ptr<LumFilterBase> opened(std::unique_ptr<LumFilterBase> filter, QIODevice::OpenMode mode)
{
    if (!filter || !filter->openStream(int(mode))) {
        return nullptr;
    }
    return filter;
}

// The error text is read before the device is deleted. A null device passes straight through, so
// callers need only one check.
LumCompressionDevice *openedDevice(LumCompressionDevice *device, QIODevice::OpenMode mode)
{
    if (device && !device->open(mode)) {
        qCWarning(LX_ARCHIVE) << "Cannot open a codec device:" << device->errorString();
        delete device;
        return nullptr;
    }
    return device;
}

LumCompressionDevice *deviceWith(const Codec &codec, std::unique_ptr<LumFilterBase> filter, QIODevice *inner,
                                 bool ownsDevice, QIODevice::OpenMode mode)
{
    // The caller gave up the inner device when it set ownsDevice, so it must be deleted even
    // though no device was built to own it. Without ownsDevice it stays with the caller.
    if (!filter) {
        if (ownsDevice) {
            delete inner;
        }
        return nullptr;
    }
    return openedDevice(adoptFilter(codec, std::move(filter), inner, ownsDevice), mode);
}

} // namespace

const QList<const Codec *> &codecs()
{
    // Built once, on first use. The pointers refer to rows of the static table, so they stay valid
    // and can be compared by address.
    static const QList<const Codec *> all = [] {
        QList<const Codec *> list;
        for (const Codec &codec : Table) {
            list.append(&codec);
        }
        return list;
    }();
    return all;
}

const Codec &codec(Codec::Id id)
{
    // Indexes directly instead of searching, so a row added to the table must stand at the
    // position of its id, and the id must belong to a row.
    return Table[id];
}

// Example: GzipCompression occurs in two rows and yields gzip, not raw deflate, because the gzip
// row stands first. For the same reason XzCompression yields xz and not one of the other LZMA
// codings.
const Codec *codecForType(int type)
{
    // The first codec of a type is the one its device starts with.
    // Codecs only archives hold have no type (-1), which finds none.
    return findCodec([type](const Codec &codec) { return type >= 0 && codec.deviceType == type; });
}

// Both slots are compared because zstd has been given two method numbers in zip files; either one
// leads to the same row.
const Codec *codecForZipMethod(int method)
{
    return findCodec([method](const Codec &codec) {
        return method >= 0 && (codec.zipMethods[0] == method || codec.zipMethods[1] == method);
    });
}

const Codec *codecForCoderId(quint64 coderId)
{
    return findCodec([coderId](const Codec &codec) { return coderId != NoCoder && codec.coderId == coderId; });
}

// Compares names exactly and case-sensitively, without asking the MIME database. Types that merely
// inherit from a compression type are left to typeForMimeType() and compressionMimeName().
const Codec *codecForMimeName(const QString &mimeType)
{
    return findCodec([&mimeType](const Codec &codec) {
        if (!codec.names) {
            return false;
        }
        for (const char *name : codec.names->aliases) {
            if (name && mimeType == QLatin1String(name)) {
                return true;
            }
        }
        return false;
    });
}

const Codec *codecForContent(const QByteArray &head, bool textMagic)
{
    return findCodec([&head, textMagic](const Codec &codec) {
        const StreamNames *names = codec.names;
        // A head shorter than the magic simply does not match. No magic in the table is the
        // beginning of another, so the order of the rows does not affect the result.
        return names && names->magic && (textMagic || !names->textMagic)
            && head.startsWith(QByteArrayView(names->magic, names->magicLength));
    });
}

// Recognises formats that have no row in the table, and returns a name for them that can go into a
// message. The text is static and must not be freed; null means that none of these formats was
// recognised.
const char *unreadableCompression(const QByteArray &head)
{
    struct Unreadable {
        const char *magic;
        int length;
        const char *name;
    };
    // The lengths are given because some magics contain zero bytes: strlen() would stop after four
    // of the nine lzop bytes and after two of the ten Snappy bytes.
    static const Unreadable formats[] = {
        {"\x89LZO\x00\r\n\x1a\n", 9, "lzop"},
        {"LRZI", 4, "lrzip"},
        {"\x02\x21\x4C\x18", 4, "the legacy lz4 format"},
        {"\xff\x06\x00\x00sNaPpY", 10, "Snappy"},
        {"\x1f\x1e", 2, "pack"},
        {"\x1f\x9f", 2, "freeze"},
        {"\x1f\xa0", 2, "compact"},
    };
    for (const Unreadable &format : formats) {
        if (head.startsWith(QByteArrayView(format.magic, format.length))) {
            return format.name;
        }
    }
    return nullptr;
}

const Codec *codecForFileName(const QString &fileName)
{
    return findCodec([&fileName](const Codec &codec) {
        if (!codec.names) {
            return false;
        }
        for (const char *suffix : codec.names->suffixes) {
            // A capital in a suffix is meant: .Z is not .z.
            const QLatin1String text(suffix ? suffix : "");
            const bool exact = std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
            // Example: "a.GZ" finds gzip and "A.TAZ" finds compress, as those suffixes have no
            // capital, while "a.z" does not match ".Z". The suffix includes its dot, so "a.tgz" is
            // not taken for ".gz".
            if (suffix && fileName.endsWith(text, exact ? Qt::CaseSensitive : Qt::CaseInsensitive)) {
                return true;
            }
        }
        return false;
    });
}

bool presetOptions(const LumLzmaEncoderOptions &settings, lzma_options_lzma *options)
{
    // lzma_lzma_preset() returns true on failure, the opposite of this function. It fills the
    // whole structure, so it has to run before the single values below are replaced.
    if (lzma_lzma_preset(options, uint32_t(settings.preset))) {
        return false;
    }
    // Zero means keep the preset's value, here and in the two fields after it. Example: preset 6
    // has an 8 MiB dictionary; a dictionarySize of 1 MiB changes that alone and leaves match
    // length and depth as the preset has them.
    if (settings.dictionarySize) {
        options->dict_size = settings.dictionarySize;
    }
    if (settings.niceLength) {
        options->nice_len = uint32_t(settings.niceLength);
    }
    if (settings.depth) {
        options->depth = uint32_t(settings.depth);
    }
    return true;
}

LumFilterBase::StepResult stepResult(lzma_ret r)
{
    switch (r) {
    case LZMA_OK:
        return LumFilterBase::StepOk;
    case LZMA_STREAM_END:
        return LumFilterBase::StepEnd;
    // LZMA_BUF_ERROR counts as an error too. liblzma reports it when repeated calls can make no
    // progress, so callers must supply input or output room between steps.
    default:
        return LumFilterBase::StepError;
    }
}

bool isLzmaChainMethod(quint64 methodId)
{
    switch (methodId) {
    case Delta:
    case BcjX86:
    case BcjPpc:
    case BcjIa64:
    case BcjArm:
    case BcjArmThumb:
    case BcjSparc:
    case BcjArm64:
    case Lzma:
    case Lzma2:
        return true;
#ifdef LZMA_FILTER_RISCV
    // Compiled in only where the liblzma headers define the filter; with older headers the method
    // is reported as unsupported instead of failing later.
    case BcjRiscV:
        return true;
#endif
    default:
        return false;
    }
}

// Common exit of the filter makers: the row's factory makes the filter and opened() starts it, so
// what comes back is ready for data in settings.mode, or null.
std::unique_ptr<LumFilterBase> makeFilter(const Codec &codec, const FilterSettings &settings)
{
    return opened(std::unique_ptr<LumFilterBase>(codec.create(settings)), settings.mode);
}

std::unique_ptr<LumFilterBase> makeRawLzmaChain(QIODevice::OpenMode mode, const QList<LumLzmaCoder> &coders,
                                                const LumLzmaEncoderOptions &encoder)
{
    // The coders are used as they are, dictionary sizes included. To have a dictionary trimmed, a
    // caller builds the coder with rawChainDecoder() first.
    return opened(std::unique_ptr<LumFilterBase>(xzFilterWith(rawChainCoding(coders, encoder))), mode);
}

LumLzmaCoder rawChainDecoder(quint64 methodId, const QByteArray &properties, qint64 unpackSize, qint64 packedSize)
{
    // The unpacked size starts as -1, unknown, and is filled in for LZMA only: an LZMA2 stream
    // marks its own end, while an LZMA stream need not.
    LumLzmaCoder coder{methodId, properties, -1};
    if (methodId == Lzma) {
        coder.unpackSize = unpackSize;
        // lc/lp/pb, then the dictionary size (little endian)
        if (properties.size() >= 5) {
            const quint32 declared = qFromLittleEndian<quint32>(properties.constData() + 1);
            // Writing through data() detaches the coder's copy of the properties, so the caller's
            // array keeps its declared size. Only bytes 1 to 4 change; the lc/lp/pb byte must
            // stay, since decoding depends on it.
            qToLittleEndian<quint32>(trimmedDictionary(declared, unpackSize, packedSize), coder.properties.data() + 1);
        }
    } else if (methodId == Lzma2 && !properties.isEmpty() && uchar(properties.at(0)) <= 40) {
        const uint bits = uchar(properties.at(0));
        // Even bytes give powers of two and odd ones three halves of them. Example: 24 is 2 << 23,
        // or 16 MiB, and 23 is 3 << 22, or 12 MiB. Byte 40 would give 2^32, one more than 32 bits
        // hold, so it stands for the largest value. If 5 MiB are unpacked, a declared 16 MiB is
        // cut to 5 MiB and rounded up to 6 MiB, byte 21. The rounding cannot pass the declared
        // size, which is itself one of these steps.
        const quint64 declared = bits == 40 ? 0xFFFFFFFFu : quint64(2 | (bits & 1)) << (bits / 2 + 11);
        // The byte can only name sizes of 2^n or 3 * 2^(n-1): rounded up.
        coder.properties = lzma2Properties(trimmedDictionary(declared, unpackSize, packedSize));
    }
    return coder;
}

quint64 rawDecoderMemory(const LumLzmaCoder &coder)
{
    // Any method other than LZMA is labelled LZMA2 here for the moment; the test below turns away
    // the wrong ones before liblzma sees the filter.
    lzma_filter filter = {coder.methodId == Lzma ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA2, nullptr};
    if ((coder.methodId != Lzma && coder.methodId != Lzma2)
        || lzma_properties_decode(&filter, nullptr, reinterpret_cast<const uint8_t *>(coder.properties.constData()),
                                  size_t(coder.properties.size()))
            != LZMA_OK) {
        // Zero stands for unknown: another method, or properties liblzma does not accept. A failed
        // decode leaves no options behind, so there is nothing to free.
        return 0;
    }
    // liblzma walks the array until it meets LZMA_VLI_UNKNOWN, so the closing entry is required.
    // The first entry shares the options pointer with filter, which is why they are freed only
    // after the query.
    const lzma_filter chain[2] = {filter, {LZMA_VLI_UNKNOWN, nullptr}};
    const uint64_t memory = lzma_raw_decoder_memusage(chain);
    // With a null allocator liblzma used malloc() for the options, so free() is the matching call.
    free(filter.options);
    // UINT64_MAX is how liblzma reports a chain it cannot judge; it becomes zero, as in the other
    // failures, so that nobody takes it for a real size.
    return memory == UINT64_MAX ? 0 : quint64(memory);
}

std::unique_ptr<LumFilterBase> makeZipLzma(QIODevice::OpenMode mode, qint64 unpackSize,
                                           const LumLzmaEncoderOptions &encoder)
{
    FilterSettings settings;
    settings.mode = mode;
    settings.unpackSize = unpackSize;
    settings.encoder = encoder;
    return makeFilter(codec(Codec::ZipLzma), settings);
}

std::unique_ptr<LumFilterBase> makeZipFilter(QIODevice::OpenMode mode, quint16 method, qint64 unpackSize, int level)
{
    const Codec *found = codecForZipMethod(method);
    // Stored data needs no filter, so it gives null just as an unknown method does. A caller that
    // has to tell them apart must ask codecForZipMethod() itself.
    if (!found || found->id == Codec::None) {
        return nullptr;
    }
    FilterSettings settings;
    settings.mode = mode;
    settings.unpackSize = unpackSize;
    settings.level = level;
    return makeFilter(*found, settings);
}

QByteArray lzma2Properties(quint32 dictionarySize)
{
    lzma_options_lzma options;
    // The preset fills in the remaining fields so that the structure is valid; only the dictionary
    // size ends up in the LZMA2 byte.
    lzma_lzma_preset(&options, 6);
    // Raised to liblzma's minimum because trimming may have left less. The encoder then rounds up
    // to a size the byte can name: 9 MiB becomes 12 MiB, byte 23.
    options.dict_size = qMax<quint32>(dictionarySize, LZMA_DICT_SIZE_MIN);
    lzma_filter filter = {LZMA_FILTER_LZMA2, &options};
    uint8_t byte = 0;
    if (lzma_properties_encode(&filter, &byte) != LZMA_OK) {
        return QByteArray(1, char(40)); // the largest dictionary
    }
    return QByteArray(1, char(byte));
}

// Gives the five bytes that rawChainDecoder() reads back: one for lc/lp/pb and four for the
// dictionary size, little endian. An empty array means that the preset or the options were not
// accepted.
QByteArray lzmaProperties(const LumLzmaEncoderOptions &settings)
{
    lzma_options_lzma options;
    if (!presetOptions(settings, &options)) {
        return QByteArray();
    }
    lzma_filter filter = {LZMA_FILTER_LZMA1, &options};
    uint8_t bytes[5];
    if (lzma_properties_encode(&filter, bytes) != LZMA_OK) {
        return QByteArray();
    }
    return QByteArray(reinterpret_cast<const char *>(bytes), 5);
}

// An explicit size wins, otherwise the preset decides, as in presetOptions(). Preset 6 without an
// explicit size gives 8 MiB; an unknown preset gives 0.
quint32 dictionarySize(const LumLzmaEncoderOptions &settings)
{
    if (settings.dictionarySize) {
        return settings.dictionarySize;
    }
    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, uint32_t(settings.preset))) {
        return 0;
    }
    return options.dict_size;
}

struct Lzma2Encoder::State {
    // Ending a stream that was never started is allowed, because LZMA_STREAM_INIT leaves it in a
    // defined empty state.
    ~State() { lzma_end(&stream); }
    lzma_stream stream = LZMA_STREAM_INIT;
    // Keeps the exact liblzma code of the last start() or code() call, since their results only
    // say that something failed. outOfMemory() reads it.
    lzma_ret last = LZMA_OK;
};

Lzma2Encoder::Lzma2Encoder()
    : m_state(std::make_unique<State>())
{
}

// Defined here and not in the class, because unique_ptr can only delete State where the type is
// complete.
Lzma2Encoder::~Lzma2Encoder() = default;

// Begins a new LZMA2 stream and may be called again on the same object for the next one. After
// false, outOfMemory() tells lack of memory from bad options.
bool Lzma2Encoder::start(const LumLzmaEncoderOptions &settings, const char *presetEnd, quint32 presetSize)
{
    lzma_options_lzma options;
    if (!presetOptions(settings, &options)) {
        m_state->last = LZMA_OPTIONS_ERROR;
        return false;
    }
    if (presetSize > 0) {
        // The pointer marks the end of the preset data, so the dictionary is the presetSize bytes
        // just before it. When a block lies directly behind its predecessor in memory, the start
        // of the block can serve as presetEnd. A decoder needs the same bytes in its window to
        // follow references into them.
        options.preset_dict = reinterpret_cast<const uint8_t *>(presetEnd) - presetSize;
        options.preset_dict_size = presetSize;
    }
    const lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    // A stream used before keeps its memory: liblzma resets it.
    m_state->stream.next_in = nullptr;
    m_state->stream.avail_in = 0;
    m_state->last = lzma_raw_encoder(&m_state->stream, filters);
    return m_state->last == LZMA_OK;
}

// Does one step and moves the caller's pointers past what was read and written, reducing the sizes
// to match. Input may remain when the output is full, so the caller empties the output and calls
// again with the same variables.
LumFilterBase::StepResult Lzma2Encoder::code(const char **in, size_t *inSize, char **out, size_t *outSize, bool finish)
{
    lzma_stream &stream = m_state->stream;
    stream.next_in = reinterpret_cast<const uint8_t *>(*in);
    stream.avail_in = *inSize;
    stream.next_out = reinterpret_cast<uint8_t *>(*out);
    stream.avail_out = *outSize;
    // Once finish has been passed it must be passed on every further call, with no new input
    // added, until StepEnd comes back; liblzma refuses a change of action in between.
    m_state->last = lzma_code(&stream, finish ? LZMA_FINISH : LZMA_RUN);
    *in = reinterpret_cast<const char *>(stream.next_in);
    *inSize = stream.avail_in;
    *out = reinterpret_cast<char *>(stream.next_out);
    *outSize = stream.avail_out;
    return stepResult(m_state->last);
}

bool Lzma2Encoder::outOfMemory() const
{
    return m_state->last == LZMA_MEM_ERROR;
}

LumCompressionDevice *makeRawDeflateReader(QIODevice *compressed, bool ownsDevice)
{
    const Codec &deflate = codec(Codec::RawDeflate);
    // The filter opens in the default mode of FilterSettings, which has to agree with the ReadOnly
    // given to the device.
    return deviceWith(deflate, makeFilter(deflate, {}), compressed, ownsDevice, QIODevice::ReadOnly);
}

LumCompressionDevice *makeRawDeflateWriter(QIODevice *sink, bool ownsDevice, int level)
{
    const Codec &deflate = codec(Codec::RawDeflate);
    FilterSettings settings;
    // The mode is given twice, here for the filter and below for the device, because each is
    // opened on its own. The two must agree.
    settings.mode = QIODevice::WriteOnly;
    settings.level = level;
    return deviceWith(deflate, makeFilter(deflate, settings), sink, ownsDevice, QIODevice::WriteOnly);
}

LumCompressionDevice *makeRawLzmaChainReader(QIODevice *compressed, bool ownsDevice, const QList<LumLzmaCoder> &coders)
{
    // The RawLzma2 row only labels the device; the filter is built from the coders, whatever
    // methods they name.
    return deviceWith(codec(Codec::RawLzma2), makeRawLzmaChain(QIODevice::ReadOnly, coders), compressed, ownsDevice,
                      QIODevice::ReadOnly);
}

LumCompressionDevice *makeZipReader(quint16 method, QIODevice *compressed, bool ownsDevice, qint64 unpackSize)
{
    const Codec *found = codecForZipMethod(method);
    // The copy row is a placeholder for an unknown method: makeZipFilter() gives null then, and
    // deviceWith() returns before using the codec. Stored entries give null as well, and an owned
    // compressed device is deleted in both cases, so callers read stored data without this
    // function.
    return deviceWith(found ? *found : codec(Codec::None), makeZipFilter(QIODevice::ReadOnly, method, unpackSize),
                      compressed, ownsDevice, QIODevice::ReadOnly);
}

LumCompressionDevice *makeZipWriter(quint16 method, QIODevice *sink, bool ownsDevice, int level)
{
    const Codec *found = codecForZipMethod(method);
    // The unpacked size is -1 because it is not known before everything has been written.
    return deviceWith(found ? *found : codec(Codec::None), makeZipFilter(QIODevice::WriteOnly, method, -1, level), sink,
                      ownsDevice, QIODevice::WriteOnly);
}

LumCompressionDevice *makeDeviceForMimeName(QIODevice *inner, bool ownsDevice, const QString &mimeName)
{
    // The codec is looked up by name first because the device type alone is too coarse: lzma
    // shares XzCompression with xz, so going by type would pick the xz codec for it.
    const Codec *found = codecForMimeName(mimeName);
    if (!found) {
        // A name that matches nothing leads to NoCompression, the type of the copy row, so its
        // data passes through uncoded.
        found = codecForType(typeForMimeType(mimeName));
    }
    // Unlike the other device makers this one opens neither filter nor device; the caller chooses
    // the mode and opens the device.
    return adoptFilter(*found, std::unique_ptr<LumFilterBase>(found->create({})), inner, ownsDevice);
}

LumCompressionDevice::CompressionType typeForMimeType(const QString &mimeType)
{
    if (const Codec *found = codecForMimeName(mimeType)) {
        // The cast holds because every row with names also has a device type; the rows marked -1
        // have none.
        return Type(found->deviceType);
    }
    const QMimeType mime = QMimeDatabase().mimeTypeForName(mimeType);
    if (!mime.isValid()) {
        return LumCompressionDevice::NoCompression;
    }
    const Codec *found = findCodec([&mime](const Codec &codec) {
        // Only reached for names that are not an alias, such as a type derived from a compression
        // type. Rows whose inheritedName is null take no part.
        return codec.names && codec.names->inheritedName && mime.inherits(QLatin1String(codec.names->inheritedName));
    });
    return found ? Type(found->deviceType) : LumCompressionDevice::NoCompression;
}

QString compressionMimeName(const QMimeType &mime)
{
    const Codec *found = findCodec([&mime](const Codec &codec) {
        if (!codec.names) {
            return false;
        }
        for (const char *type : codec.names->relatedTypes) {
            // The related types include compressed tars, so application/x-compressed-tar leads to
            // application/x-gzip, the name of the outer compression. If no row is related the
            // result is an empty string.
            if (type && mime.inherits(QLatin1String(type))) {
                return true;
            }
        }
        return false;
    });
    return found ? QLatin1String(found->names->mimeName) : QString();
}

// Known aliases are answered from the table and brought to one spelling, so application/gzip
// becomes application/x-gzip. Other names go through the MIME database.
QString compressionMimeName(const QString &mimeType)
{
    if (const Codec *found = codecForMimeName(mimeType)) {
        return QLatin1String(found->names->mimeName);
    }
    return compressionMimeName(QMimeDatabase().mimeTypeForName(mimeType));
}

quint32 updateCrc32(quint32 crc, const char *data, qint64 size)
{
    // zlib's CRC-32, nearly three times as fast: carry-less multiplication
    // where the processor has it
    return size > 0 ? quint32(libdeflate_crc32(crc, data, size_t(size))) : crc;
}

namespace {

// A libdeflate decompressor must not be used by two threads at once, so each thread gets its own,
// allocated on first use and freed when the thread ends. Pool threads thus avoid an allocation per
// member. Null if the allocation failed.
libdeflate_decompressor *threadDecompressor()
{
    struct Cached {
        ~Cached() { libdeflate_free_decompressor(decompressor); }
        libdeflate_decompressor *decompressor = libdeflate_alloc_decompressor();
    };
    thread_local Cached cached;
    return cached.decompressor;
}

} // namespace

// Decodes a buffer that holds exactly one whole gzip member. Returns the decoded size, where 0 is
// an empty member and not an error, or -1 if it cannot be done this way; out may then already hold
// some bytes.
qint64 gunzipMember(const char *data, qint64 size, char *out, qint64 capacity)
{
    constexpr qint64 framing = 10 + 8; // the shortest header and the trailer
    constexpr uchar headerCrcOrReserved = 0x02 | 0xe0;
    // The size test comes first so that the flag byte at offset 3 and the trailer can be read. The
    // mask is 0xe2: a member with a file name, flag 0x08, passes, while one with a header checksum
    // or a reserved bit does not.
    if (size < framing || (uchar(data[3]) & headerCrcOrReserved) != 0) {
        return -1;
    }
    // The last four bytes hold the decoded size modulo 2^32. A member of 4 GiB and 5 bytes would
    // claim 5; it does not fit that much output and ends in -1.
    const quint32 decodedSize = qFromLittleEndian<quint32>(data + size - 4);
    libdeflate_decompressor *decompressor = threadDecompressor();
    // The size is read from the data, so it is held against the room in out before anything is
    // written. Below it is also the output limit given to libdeflate.
    if (!decompressor || qint64(decodedSize) > capacity) {
        return -1;
    }
    size_t in = 0;
    size_t produced = 0;
    const libdeflate_result r =
        libdeflate_gzip_decompress_ex(decompressor, data, size_t(size), out, size_t(decodedSize), &in, &produced);
    // Success alone is not enough: libdeflate stops after the first member, so bytes left over
    // mean that the size was read from the end of something else.
    if (r != LIBDEFLATE_SUCCESS || in != size_t(size) || produced != size_t(decodedSize)) {
        return -1;
    }
    return qint64(decodedSize);
}

} // namespace LumCodecs

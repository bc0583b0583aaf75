/*
 * Compresses or decompresses one bzip2 stream at a time by keeping a single bz_stream between
 * calls. openStream() picks the direction, then the caller supplies input and output buffers and
 * repeats decodeStep() or encodeStep(), which advance the pointers and counts held in that stream.
 * Both steps turn libbzip2's codes into StepOk, StepEnd or StepError.
 */
#include "lumbzip2filter_p.h"
#include "lumarchive_debug_p.h"

#include <bzlib.h>

namespace {
// Blocks of 500 kB; the parallel streams take the same level (level()).
constexpr int EncoderLevel = 5;
} // namespace

class LumBzip2FilterPrivate
{
public:
    // Zeroed allocator hooks make libbzip2 use malloc and free.
    bz_stream zs = {};
    // 1 decodes, 2 encodes; it outlives terminate(), so reset() can reopen in the same direction.
    int mode = 0;
    bool active = false;
};

LumBzip2Filter::LumBzip2Filter()
    : d(new LumBzip2FilterPrivate)
{
}

LumBzip2Filter::~LumBzip2Filter()
{
    if (d->active) {
        terminate();
    }
    delete d;
}

bool LumBzip2Filter::openStream(int mode)
{
    if (d->active) {
        terminate();
    }
    d->zs.next_in = nullptr;
    d->zs.avail_in = 0;
    int result;
    if (mode == 2) {
        // Verbosity 0 keeps the library silent; work factor 0 selects its default.
        result = BZ2_bzCompressInit(&d->zs, EncoderLevel, 0, 0);
    } else if (mode == 1) {
        result = BZ2_bzDecompressInit(&d->zs, 0, 0);
    } else {
        return false;
    }
    if (result != BZ_OK) {
        return false;
    }
    d->mode = mode;
    d->active = true;
    return true;
}

int LumBzip2Filter::level() const
{
    return EncoderLevel;
}

int LumBzip2Filter::streamMode()
{
    return d->mode;
}

bool LumBzip2Filter::terminate()
{
    int result;
    if (d->mode == 2) {
        result = BZ2_bzCompressEnd(&d->zs);
    } else if (d->mode == 1) {
        result = BZ2_bzDecompressEnd(&d->zs);
    } else {
        return false;
    }
    if (result != BZ_OK) {
        return false;
    }
    d->active = false;
    return true;
}

void LumBzip2Filter::reset()
{
    // Reopening clears the input pointer and count, so a caller with bytes left over must note
    // inputRemaining() first and set the input again. The output buffer stays.
    terminate();
    openStream(streamMode());
}

bool LumBzip2Filter::checkHeader()
{
    return true;
}

bool LumBzip2Filter::putHeader(const QByteArray &)
{
    return true;
}

void LumBzip2Filter::setOutputBuffer(char *data, uint maxLength)
{
    d->zs.next_out = data;
    d->zs.avail_out = maxLength;
}

void LumBzip2Filter::setInputBuffer(const char *data, uint size)
{
    // libbzip2 declares next_in non-const but only reads through it.
    d->zs.next_in = const_cast<char *>(data);
    d->zs.avail_in = size;
}

uint LumBzip2Filter::inputRemaining() const
{
    return d->zs.avail_in;
}

uint LumBzip2Filter::outputRemaining() const
{
    return d->zs.avail_out;
}

LumFilterBase::StepResult LumBzip2Filter::decodeStep()
{
    const int rc = BZ2_bzDecompress(&d->zs);
    if (rc < 0) {
        // Free the decoder at once; a later terminate() reports the failure.
        BZ2_bzDecompressEnd(&d->zs);
    }
    switch (rc) {
    case BZ_OK:
        return StepOk;
    case BZ_STREAM_END:
        return StepEnd;
    case BZ_DATA_ERROR_MAGIC:
        qCWarning(LX_ARCHIVE) << "bzDecompress error, stream does not start with the right magic bytes";
        break;
    case BZ_DATA_ERROR:
        qCWarning(LX_ARCHIVE) << "bzDecompress error, data integrity error";
        break;
    case BZ_MEM_ERROR:
        qCWarning(LX_ARCHIVE) << "bzDecompress error, insufficient memory";
        break;
    case BZ_PARAM_ERROR:
        qCWarning(LX_ARCHIVE) << "bzDecompress error, parameter error";
        break;
    default:
        qCWarning(LX_ARCHIVE) << "bzDecompress error, returned:" << rc;
        break;
    }
    return StepError;
}

LumFilterBase::StepResult LumBzip2Filter::encodeStep(bool finish)
{
    // Once finish is true, it must stay true with no input added until StepEnd, or libbzip2
    // returns a sequence error.
    const int rc = BZ2_bzCompress(&d->zs, finish ? BZ_FINISH : BZ_RUN);
    // BZ_RUN_OK (1) and BZ_FINISH_OK (3) fall in this range; BZ_STREAM_END (4) lies above it,
    // errors below zero.
    if (rc >= BZ_OK && rc <= BZ_FINISH_OK) {
        return StepOk;
    }
    return rc == BZ_STREAM_END ? StepEnd : StepError;
}

/*
 * Wraps libzstd's streaming calls behind the step interface of LumFilterBase. openStream() creates
 * either a compression or a decompression context, the caller then hands in buffers with
 * setInputBuffer() and setOutputBuffer(), and decodeStep() or encodeStep() moves data between them
 * until StepEnd. The two buffer records carry the positions from one step to the next, so
 * inputRemaining() and outputRemaining() show what the last step left. The worker settings are
 * only stored when set and reach libzstd at the next openStream() for encoding.
 */
#include "lumzstdfilter_p.h"
#include "lumarchive_debug_p.h"

#include <zstd.h>

class LumZstdFilterPrivate
{
public:
    // At most one of the two contexts exists at a time; which one follows from the mode, 2 for
    // encoding and 1 for decoding.
    ZSTD_CStream *cstream = nullptr;
    ZSTD_DStream *dstream = nullptr;
    int mode = 0;
    bool active = false;
    ZSTD_inBuffer input = {nullptr, 0, 0};
    ZSTD_outBuffer output = {nullptr, 0, 0};
    int workers = 0;
    int jobSize = 0;
};

LumZstdFilter::LumZstdFilter()
    : d(new LumZstdFilterPrivate)
{
}

LumZstdFilter::~LumZstdFilter()
{
    if (d->active) {
        terminate();
    }
    delete d;
}

bool LumZstdFilter::openStream(int mode)
{
    if (d->active) {
        terminate();
    }
    d->input = {nullptr, 0, 0};
    if (mode == 2) {
        d->cstream = ZSTD_createCStream();
        if (!d->cstream) {
            return false;
        }
        if (d->workers > 0) {
            // A libzstd built without threads refuses; it then compresses alone.
            const size_t r = ZSTD_CCtx_setParameter(d->cstream, ZSTD_c_nbWorkers, d->workers);
            if (!ZSTD_isError(r)) {
                ZSTD_CCtx_setParameter(d->cstream, ZSTD_c_jobSize, d->jobSize);
            } else {
                qCWarning(LX_ARCHIVE) << "libzstd has no worker threads:" << ZSTD_getErrorName(r);
            }
        }
    } else if (mode == 1) {
        d->dstream = ZSTD_createDStream();
        if (!d->dstream) {
            return false;
        }
    } else {
        return false;
    }
    d->mode = mode;
    d->active = true;
    return true;
}

void LumZstdFilter::setWorkers(int workers, int jobSize)
{
    d->workers = workers;
    d->jobSize = jobSize;
}

int LumZstdFilter::streamMode()
{
    return d->mode;
}

bool LumZstdFilter::terminate()
{
    if (d->mode == 2) {
        ZSTD_freeCStream(d->cstream);
        d->cstream = nullptr;
    } else if (d->mode == 1) {
        ZSTD_freeDStream(d->dstream);
        d->dstream = nullptr;
    } else {
        return false;
    }
    // The mode is kept on purpose: reset() reads it through streamMode() after this call to reopen
    // in the same direction.
    d->active = false;
    return true;
}

void LumZstdFilter::reset()
{
    terminate();
    openStream(streamMode());
}

bool LumZstdFilter::checkHeader()
{
    return true;
}

bool LumZstdFilter::putHeader(const QByteArray &)
{
    return true;
}

void LumZstdFilter::setOutputBuffer(char *data, uint maxLength)
{
    d->output = {data, maxLength, 0};
}

void LumZstdFilter::setInputBuffer(const char *data, uint size)
{
    d->input = {data, size, 0};
}

uint LumZstdFilter::inputRemaining() const
{
    return uint(d->input.size - d->input.pos);
}

uint LumZstdFilter::outputRemaining() const
{
    return uint(d->output.size - d->output.pos);
}

LumFilterBase::StepResult LumZstdFilter::decodeStep()
{
    if (!d->dstream) {
        return StepError;
    }
    const size_t r = ZSTD_decompressStream(d->dstream, &d->output, &d->input);
    if (ZSTD_isError(r)) {
        qCWarning(LX_ARCHIVE) << "ZSTD_decompressStream returned" << r << ZSTD_getErrorName(r);
        return StepError;
    }
    // Zero means that a frame is fully decoded and flushed; a positive value is only a hint that
    // more input or output space is needed.
    return r == 0 ? StepEnd : StepOk;
}

LumFilterBase::StepResult LumZstdFilter::encodeStep(bool finish)
{
    if (!d->cstream) {
        return StepError;
    }
    const size_t r = ZSTD_compressStream2(d->cstream, &d->output, &d->input, finish ? ZSTD_e_end : ZSTD_e_continue);
    if (ZSTD_isError(r)) {
        return StepError;
    }
    // With ZSTD_e_end the result is the number of bytes still waiting inside libzstd, so the
    // caller repeats the step with fresh output space until it is 0. Without finish a 0 says
    // nothing about the end of the frame.
    return finish && r == 0 ? StepEnd : StepOk;
}

/*
 * Encodes and decodes LZ4 frames step by step between buffers that the caller owns, and compresses
 * single blocks into frames of their own for parallel writing. openStream() makes the one liblz4
 * context its mode needs and must come before the steps. Decoding goes straight from the input to
 * the output buffer. Encoding goes through pending: refill() compresses a chunk into it and
 * flushPending() copies out what fits, so a small output buffer never reaches liblz4.
 */
#include "lumlz4filter_p.h"
#include "lumarchive_debug_p.h"
#include "lumparallel_p.h"

#include <lz4frame.h>

#include <cstring>

namespace {

// Input taken per compressUpdate(): the output it needs is held here until
// the caller's buffer takes it.
constexpr size_t EncodeChunk = 64 * 1024;

LZ4F_preferences_t framePreferences()
{
    // Zeroed fields select liblz4's defaults, among them no auto-flush: compressed blocks come out
    // when 4 MiB are gathered or the frame ends.
    LZ4F_preferences_t prefs;
    std::memset(&prefs, 0, sizeof(prefs));
    prefs.frameInfo.blockSizeID = LZ4F_max4MB;
    prefs.frameInfo.blockMode = LZ4F_blockIndependent;
    prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
    return prefs;
}

} // namespace

class LumLz4FilterPrivate
{
public:
    LZ4F_cctx *cctx = nullptr;
    LZ4F_dctx *dctx = nullptr;
    int mode = 0;
    const char *in = nullptr;
    size_t inSize = 0;
    char *out = nullptr;
    size_t outSize = 0;
    // encoding: compressed bytes not handed out yet
    QByteArray pending;
    qsizetype pendingPos = 0;
    bool begun = false;
    bool ended = false;

    // Freeing null is a no-op in liblz4, and the pointers are cleared, so this may run repeatedly,
    // as when the destructor follows terminate().
    void release()
    {
        LZ4F_freeCompressionContext(cctx);
        cctx = nullptr;
        LZ4F_freeDecompressionContext(dctx);
        dctx = nullptr;
    }
    void flushPending()
    {
        const size_t n = qMin(outSize, size_t(pending.size() - pendingPos));
        std::memcpy(out, pending.constData() + pendingPos, n);
        out += n;
        outSize -= n;
        pendingPos += qsizetype(n);
    }
    bool hasPending() const { return pendingPos < pending.size(); }
    bool refill(bool finish);
};

LumLz4Filter::LumLz4Filter()
    : d(std::make_unique<LumLz4FilterPrivate>())
{
}

LumLz4Filter::~LumLz4Filter()
{
    d->release();
}

// An unknown mode is refused before release(), so a stream already open survives it. The input
// buffer is forgotten here, while the output buffer stays set.
bool LumLz4Filter::openStream(int mode)
{
    if (mode != 1 && mode != 2) {
        return false;
    }
    d->release();
    const LZ4F_errorCode_t r = mode == 2 ? LZ4F_createCompressionContext(&d->cctx, LZ4F_VERSION)
                                         : LZ4F_createDecompressionContext(&d->dctx, LZ4F_VERSION);
    if (LZ4F_isError(r)) {
        qCWarning(LX_ARCHIVE) << "liblz4 cannot make a context:" << LZ4F_getErrorName(r);
        d->release();
        return false;
    }
    d->mode = mode;
    d->in = nullptr;
    d->inSize = 0;
    d->pending.clear();
    d->pendingPos = 0;
    d->begun = false;
    d->ended = false;
    return true;
}

int LumLz4Filter::streamMode()
{
    return d->mode;
}

bool LumLz4Filter::terminate()
{
    const bool wasOpen = d->cctx || d->dctx;
    d->release();
    return wasOpen;
}

// Reopens with the last mode, which terminate() keeps; before a first successful openStream() the
// mode is 0 and nothing happens. Input must be set again afterwards.
void LumLz4Filter::reset()
{
    openStream(d->mode);
}

bool LumLz4Filter::checkHeader()
{
    return true;
}

// The frame header comes from LZ4F_compressBegin() in refill(), and the LZ4 frame format has no
// field for a file name.
bool LumLz4Filter::putHeader(const QByteArray &)
{
    return true;
}

void LumLz4Filter::setOutputBuffer(char *data, uint maxLength)
{
    d->out = data;
    d->outSize = maxLength;
}

void LumLz4Filter::setInputBuffer(const char *data, uint size)
{
    d->in = data;
    d->inSize = size;
}

uint LumLz4Filter::inputRemaining() const
{
    return uint(d->inSize);
}

uint LumLz4Filter::outputRemaining() const
{
    return uint(d->outSize);
}

LumFilterBase::StepResult LumLz4Filter::decodeStep()
{
    if (!d->dctx) {
        return StepError;
    }
    // Both sizes go in as the room and input available and come back as the bytes written and
    // read.
    size_t produced = d->outSize;
    size_t consumed = d->inSize;
    const size_t r = LZ4F_decompress(d->dctx, d->out, &produced, d->in, &consumed, nullptr);
    if (LZ4F_isError(r)) {
        qCWarning(LX_ARCHIVE) << "LZ4F_decompress failed:" << LZ4F_getErrorName(r);
        return StepError;
    }
    d->out += produced;
    d->outSize -= produced;
    d->in += consumed;
    d->inSize -= consumed;
    // Zero means that a frame is complete; input behind it stays in the buffer for the next frame.
    return r == 0 ? StepEnd : StepOk;
}

// Compresses the next piece of input (or ends the frame) into pending.
bool LumLz4FilterPrivate::refill(bool finish)
{
    static const LZ4F_preferences_t prefs = framePreferences();
    pending.resize(0);
    pendingPos = 0;
    const size_t take = qMin(inSize, EncodeChunk);
    // The bound also covers input liblz4 still holds from earlier calls, and with take at 0 it
    // covers the end of the frame.
    pending.resize(qsizetype(LZ4F_HEADER_SIZE_MAX + LZ4F_compressBound(take, &prefs)));
    char *to = pending.data();
    size_t room = size_t(pending.size());
    size_t written = 0;
    if (!begun) {
        const size_t r = LZ4F_compressBegin(cctx, to, room, &prefs);
        if (LZ4F_isError(r)) {
            qCWarning(LX_ARCHIVE) << "LZ4F_compressBegin failed:" << LZ4F_getErrorName(r);
            return false;
        }
        written += r;
        begun = true;
    }
    size_t r = 0;
    if (take > 0) {
        // Often returns 0 bytes, as 64 chunks of 64 KiB make up one 4 MiB block; encodeStep() then
        // simply loops for more.
        r = LZ4F_compressUpdate(cctx, to + written, room - written, in, take, nullptr);
        in += take;
        inSize -= take;
    } else if (finish) {
        // Reached only once the input is used up: finishing 150 KiB takes three updates (64, 64
        // and 22 KiB) and a fourth refill for the end. Empty input still yields a valid frame,
        // header and end in one refill.
        r = LZ4F_compressEnd(cctx, to + written, room - written, nullptr);
        ended = true;
    }
    if (LZ4F_isError(r)) {
        qCWarning(LX_ARCHIVE) << "liblz4 failed to compress:" << LZ4F_getErrorName(r);
        return false;
    }
    pending.resize(qsizetype(written + r));
    return true;
}

LumFilterBase::StepResult LumLz4Filter::encodeStep(bool finish)
{
    if (!d->cctx) {
        return StepError;
    }
    for (;;) {
        d->flushPending();
        // Without room left, even a finished frame reports StepOk; StepEnd follows on the next
        // call that offers output space.
        if (d->hasPending() || d->outSize == 0) {
            return StepOk;
        }
        if (d->ended) {
            return StepEnd;
        }
        if (d->inSize == 0 && !finish) {
            return StepOk;
        }
        if (!d->refill(finish)) {
            return StepError;
        }
    }
}

// Uses the same preferences as the streaming encoder; each result is a complete frame, so results
// written one after another form a valid LZ4 file.
LumBlockPipeline::Result lumLz4Frame(const QByteArray &block, QByteArray buffer)
{
    static const LZ4F_preferences_t prefs = framePreferences();
    LumBlockPipeline::Result result;
    buffer.resize(qsizetype(LZ4F_compressFrameBound(size_t(block.size()), &prefs)));
    const size_t r =
        LZ4F_compressFrame(buffer.data(), size_t(buffer.size()), block.constData(), size_t(block.size()), &prefs);
    if (LZ4F_isError(r)) {
        qCWarning(LX_ARCHIVE) << "LZ4F_compressFrame failed:" << LZ4F_getErrorName(r);
        return result;
    }
    buffer.resize(qsizetype(r));
    result.bytes = std::move(buffer);
    result.ok = true;
    return result;
}

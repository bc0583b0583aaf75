#include "lumlz4filter_p.h"
#include "lumarchive_debug_p.h"
#include "lumparallel_p.h"

#include <QtEndian>

#include <lz4.h>
#include <lz4frame.h>

#include <cstring>

namespace {

// Input taken per compressUpdate(): the output it needs is held here until
// the caller's buffer takes it.
constexpr size_t EncodeChunk = 64 * 1024;

LZ4F_preferences_t framePreferences()
{
    LZ4F_preferences_t prefs;
    std::memset(&prefs, 0, sizeof(prefs));
    prefs.frameInfo.blockSizeID = LZ4F_max4MB;
    prefs.frameInfo.blockMode = LZ4F_blockIndependent;
    prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
    return prefs;
}

constexpr quint32 FrameMagic = 0x184D2204;
constexpr quint32 SkippableMagic = 0x184D2A50; // the low four bits are free
constexpr quint32 RawBlockFlag = 0x80000000u;
// Linked blocks may refer to the 64 KiB decoded before them.
constexpr size_t DictSize = 64 * 1024;

quint32 readLe32(const void *p)
{
    return qFromLittleEndian<quint32>(p);
}

quint32 rotl32(quint32 x, int r)
{
    return (x << r) | (x >> (32 - r));
}

// XXH32, the checksum of the frame format, computed as the data streams by.
// liblz4 keeps its own to itself, and the one the compiler makes of it
// spends more time than the decoding; this one keeps the four lanes in
// registers of their own.
class Lz4Checksum
{
public:
    static constexpr quint32 P1 = 0x9E3779B1u;
    static constexpr quint32 P2 = 0x85EBCA77u;
    static constexpr quint32 P3 = 0xC2B2AE3Du;
    static constexpr quint32 P4 = 0x27D4EB2Fu;
    static constexpr quint32 P5 = 0x165667B1u;

    void reset()
    {
        m_v[0] = P1 + P2;
        m_v[1] = P2;
        m_v[2] = 0;
        m_v[3] = 0 - P1;
        m_buffered = 0;
        m_total = 0;
    }
    void update(const char *data, size_t size)
    {
        if (size == 0) {
            return;
        }
        const auto *p = reinterpret_cast<const uchar *>(data);
        m_total += size;
        if (m_buffered > 0) {
            const size_t n = qMin(size, sizeof(m_buffer) - m_buffered);
            std::memcpy(m_buffer + m_buffered, p, n);
            m_buffered += n;
            p += n;
            size -= n;
            if (m_buffered < sizeof(m_buffer)) {
                return;
            }
            stripes(m_buffer, sizeof(m_buffer));
            m_buffered = 0;
        }
        const size_t whole = size & ~size_t(15);
        stripes(p, whole);
        std::memcpy(m_buffer, p + whole, size - whole);
        m_buffered = size - whole;
    }
    quint32 digest() const
    {
        quint32 h =
            m_total >= 16 ? rotl32(m_v[0], 1) + rotl32(m_v[1], 7) + rotl32(m_v[2], 12) + rotl32(m_v[3], 18) : P5;
        h += quint32(m_total);
        const uchar *p = m_buffer;
        const uchar *end = m_buffer + m_buffered;
        for (; p + 4 <= end; p += 4) {
            h = rotl32(h + readLe32(p) * P3, 17) * P4;
        }
        for (; p < end; ++p) {
            h = rotl32(h + *p * P5, 11) * P1;
        }
        h ^= h >> 15;
        h *= P2;
        h ^= h >> 13;
        h *= P3;
        h ^= h >> 16;
        return h;
    }
    static quint32 of(const char *data, size_t size)
    {
        Lz4Checksum sum;
        sum.reset();
        sum.update(data, size);
        return sum.digest();
    }

private:
    // Packed into one vector register, the lanes take several times as long:
    // without a 32-bit vector multiply, the multiplications become chains
    // of shifts.
    static void keepScalar(quint32 &v1, quint32 &v2, quint32 &v3, quint32 &v4)
    {
#if defined(__GNUC__)
        __asm__("" : "+r"(v1), "+r"(v2), "+r"(v3), "+r"(v4));
#else
        Q_UNUSED(v1);
        Q_UNUSED(v2);
        Q_UNUSED(v3);
        Q_UNUSED(v4);
#endif
    }
    static quint32 round(quint32 acc, const uchar *p)
    {
        return rotl32(acc + readLe32(p) * P2, 13) * P1;
    }
    void stripes(const uchar *p, size_t size)
    {
        quint32 v1 = m_v[0];
        quint32 v2 = m_v[1];
        quint32 v3 = m_v[2];
        quint32 v4 = m_v[3];
        for (const uchar *end = p + size; p < end; p += 16) {
            v1 = round(v1, p);
            v2 = round(v2, p + 4);
            v3 = round(v3, p + 8);
            v4 = round(v4, p + 12);
            keepScalar(v1, v2, v3, v4);
        }
        m_v[0] = v1;
        m_v[1] = v2;
        m_v[2] = v3;
        m_v[3] = v4;
    }

    quint32 m_v[4] = {};
    uchar m_buffer[16] = {};
    size_t m_buffered = 0;
    quint64 m_total = 0;
};

} // namespace

class LumLz4FilterPrivate
{
public:
    // Where decoding stands in the frame.
    enum class Stage { Magic, Descriptor, SkipSize, Skip, BlockSize, Block, RawBlock, BlockChecksum, ContentChecksum };

    LZ4F_cctx *cctx = nullptr;
    bool decoding = false;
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

    // decoding: the frame's settings
    Stage stage = Stage::Magic;
    bool linked = false;
    bool blockChecksum = false;
    bool contentChecksum = false;
    bool hasContentSize = false;
    quint64 contentSize = 0;
    quint64 decoded = 0; // of the frame's content so far
    size_t blockMax = 0;
    // header fields and checksums gathered across input buffers
    uchar head[20] = {};
    size_t headHave = 0;
    quint32 skipLeft = 0;
    // the current block: its size, and its compressed bytes when the input
    // buffer holds only a part of them
    size_t blockLeft = 0;
    std::unique_ptr<char[]> blockIn;
    size_t blockInSize = 0;
    size_t blockHave = 0;
    // A block decoded here when the caller's buffer is too small for it,
    // behind DictSize bytes that hold the window of linked blocks (ending
    // right before the block, so that liblz4 finds it as its prefix).
    std::unique_ptr<char[]> window;
    size_t windowSize = 0;
    size_t dictLength = 0;
    const char *drainAt = nullptr;
    size_t drainLeft = 0;
    Lz4Checksum contentSum;
    Lz4Checksum blockSum;

    void release()
    {
        LZ4F_freeCompressionContext(cctx);
        cctx = nullptr;
        decoding = false;
        blockIn.reset();
        blockInSize = 0;
        window.reset();
        windowSize = 0;
    }
    void startDecoding()
    {
        decoding = true;
        stage = Stage::Magic;
        headHave = 0;
        drainLeft = 0;
    }
    LumFilterBase::StepResult decode();
    bool gather(size_t size);
    bool startFrame(size_t size);
    bool decodeBlock(const char *src);
    void growWindow();
    void emitted(const char *data, size_t size);
    char *blockOut() { return window.get() + DictSize; }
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

bool LumLz4Filter::openStream(int mode)
{
    if (mode != 1 && mode != 2) {
        return false;
    }
    d->in = nullptr;
    d->inSize = 0;
    if (mode == 1) {
        // The buffers of the frame before serve the next one in a row too,
        // rather than being freed and faulted in again for each frame.
        if (d->cctx) {
            d->release();
        }
        d->startDecoding();
        d->mode = mode;
        return true;
    }
    d->release();
    const LZ4F_errorCode_t r = LZ4F_createCompressionContext(&d->cctx, LZ4F_VERSION);
    if (LZ4F_isError(r)) {
        qCWarning(LX_ARCHIVE) << "liblz4 cannot make a context:" << LZ4F_getErrorName(r);
        d->release();
        return false;
    }
    d->mode = mode;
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
    const bool wasOpen = d->cctx || d->decoding;
    d->release();
    return wasOpen;
}

void LumLz4Filter::reset()
{
    openStream(d->mode);
}

bool LumLz4Filter::checkHeader()
{
    return true;
}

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
    if (!d->decoding) {
        return StepError;
    }
    return d->decode();
}

// Gathers the first size bytes of the current field into head; true once
// they are all there.
bool LumLz4FilterPrivate::gather(size_t size)
{
    const size_t n = qMin(inSize, size - qMin(size, headHave));
    if (n > 0) {
        std::memcpy(head + headHave, in, n);
    }
    headHave += n;
    in += n;
    inSize -= n;
    return headHave >= size;
}

// Takes the frame descriptor, the size bytes in head from the magic number
// on.
bool LumLz4FilterPrivate::startFrame(size_t size)
{
    const uchar flags = head[4];
    const uchar blockDescriptor = head[5];
    if (flags >> 6 != 1 || (flags & 0x02) != 0 || (blockDescriptor & 0x8F) != 0) {
        qCWarning(LX_ARCHIVE) << "An lz4 frame of an unknown version or with reserved bits set";
        return false;
    }
    const int sizeId = blockDescriptor >> 4;
    if (sizeId < 4) {
        qCWarning(LX_ARCHIVE) << "An lz4 frame with an unknown block size";
        return false;
    }
    const char *descriptor = reinterpret_cast<const char *>(head + 4);
    if (((Lz4Checksum::of(descriptor, size - 5) >> 8) & 0xFF) != head[size - 1]) {
        qCWarning(LX_ARCHIVE) << "The header checksum of an lz4 frame does not match";
        return false;
    }
    // The dictionary a dictionary ID names is not at hand: blocks that
    // refer to it fail to decode.
    linked = (flags & 0x20) == 0;
    blockChecksum = (flags & 0x10) != 0;
    hasContentSize = (flags & 0x08) != 0;
    contentChecksum = (flags & 0x04) != 0;
    contentSize = hasContentSize ? qFromLittleEndian<quint64>(head + 6) : 0;
    blockMax = size_t(1) << (8 + 2 * sizeId);
    decoded = 0;
    dictLength = 0;
    contentSum.reset();
    return true;
}

// Makes room for a block of the frame behind the window, keeping what the
// window holds.
void LumLz4FilterPrivate::growWindow()
{
    if (windowSize >= DictSize + blockMax) {
        return;
    }
    std::unique_ptr<char[]> grown(new char[DictSize + blockMax]);
    if (dictLength > 0) {
        std::memcpy(grown.get() + DictSize - dictLength, window.get() + DictSize - dictLength, dictLength);
    }
    window = std::move(grown);
    windowSize = DictSize + blockMax;
}

// Counts the size bytes of content at data just handed out into the
// checksum, and keeps the last of them as the window of the next linked
// block.
void LumLz4FilterPrivate::emitted(const char *data, size_t size)
{
    decoded += size;
    if (contentChecksum) {
        contentSum.update(data, size);
    }
    if (!linked) {
        return;
    }
    char *end = window.get() + DictSize;
    if (size >= DictSize) {
        std::memcpy(end - DictSize, data + size - DictSize, DictSize);
        dictLength = DictSize;
        return;
    }
    const size_t keep = qMin(dictLength, DictSize - size);
    std::memmove(end - keep - size, end - keep, keep);
    std::memcpy(end - size, data, size);
    dictLength = keep + size;
}

// Decodes the compressed block at src straight into the caller's buffer
// when any block fits it, or else into the window to be handed out from
// there.
bool LumLz4FilterPrivate::decodeBlock(const char *src)
{
    if (blockChecksum && Lz4Checksum::of(src, blockLeft) != readLe32(src + blockLeft)) {
        qCWarning(LX_ARCHIVE) << "The checksum of an lz4 block does not match";
        return false;
    }
    const bool direct = outSize >= blockMax;
    char *dst = direct ? out : blockOut();
    const int n = linked ? LZ4_decompress_safe_usingDict(src, dst, int(blockLeft), int(blockMax),
                                                         window.get() + DictSize - dictLength, int(dictLength))
                         : LZ4_decompress_safe(src, dst, int(blockLeft), int(blockMax));
    if (n < 0) {
        qCWarning(LX_ARCHIVE) << "An lz4 block does not decode";
        return false;
    }
    if (hasContentSize && decoded + size_t(n) > contentSize) {
        qCWarning(LX_ARCHIVE) << "An lz4 frame holds more than its header says";
        return false;
    }
    emitted(dst, size_t(n));
    if (direct) {
        out += n;
        outSize -= size_t(n);
    } else {
        drainAt = dst;
        drainLeft = size_t(n);
    }
    return true;
}

LumFilterBase::StepResult LumLz4FilterPrivate::decode()
{
    for (;;) {
        if (drainLeft > 0) {
            const size_t n = qMin(outSize, drainLeft);
            if (n == 0) {
                return LumFilterBase::StepOk;
            }
            std::memcpy(out, drainAt, n);
            out += n;
            outSize -= n;
            drainAt += n;
            drainLeft -= n;
            if (drainLeft > 0) {
                return LumFilterBase::StepOk;
            }
        }
        switch (stage) {
        case Stage::Magic: {
            if (!gather(4)) {
                return LumFilterBase::StepOk;
            }
            const quint32 magic = readLe32(head);
            if (magic == FrameMagic) {
                stage = Stage::Descriptor;
            } else if ((magic & 0xFFFFFFF0u) == SkippableMagic) {
                stage = Stage::SkipSize;
            } else {
                qCWarning(LX_ARCHIVE) << "No lz4 frame starts here";
                return LumFilterBase::StepError;
            }
            break;
        }
        case Stage::Descriptor: {
            // magic, flags and block descriptor first: the flags tell the
            // size of the rest
            if (!gather(6)) {
                return LumFilterBase::StepOk;
            }
            const size_t size = 7 + ((head[4] & 0x08) ? 8 : 0) + ((head[4] & 0x01) ? 4 : 0);
            if (!gather(size)) {
                return LumFilterBase::StepOk;
            }
            if (!startFrame(size)) {
                return LumFilterBase::StepError;
            }
            headHave = 0;
            stage = Stage::BlockSize;
            break;
        }
        case Stage::SkipSize:
            if (!gather(8)) {
                return LumFilterBase::StepOk;
            }
            skipLeft = readLe32(head + 4);
            stage = Stage::Skip;
            break;
        case Stage::Skip: {
            const size_t n = qMin(inSize, size_t(skipLeft));
            in += n;
            inSize -= n;
            skipLeft -= quint32(n);
            if (skipLeft > 0) {
                return LumFilterBase::StepOk;
            }
            // a skippable frame ends a stream as a frame does
            headHave = 0;
            stage = Stage::Magic;
            return LumFilterBase::StepEnd;
        }
        case Stage::BlockSize: {
            if (!gather(4)) {
                return LumFilterBase::StepOk;
            }
            const quint32 word = readLe32(head);
            headHave = 0;
            if (word == 0) {
                if (hasContentSize && decoded != contentSize) {
                    qCWarning(LX_ARCHIVE) << "An lz4 frame holds less than its header says";
                    return LumFilterBase::StepError;
                }
                if (!contentChecksum) {
                    stage = Stage::Magic;
                    return LumFilterBase::StepEnd;
                }
                stage = Stage::ContentChecksum;
                break;
            }
            blockLeft = word & ~RawBlockFlag;
            if (blockLeft > blockMax) {
                qCWarning(LX_ARCHIVE) << "An lz4 block is larger than its frame allows";
                return LumFilterBase::StepError;
            }
            growWindow();
            if ((word & RawBlockFlag) != 0) {
                blockSum.reset();
                stage = Stage::RawBlock;
            } else {
                blockHave = 0;
                stage = Stage::Block;
            }
            break;
        }
        case Stage::Block: {
            // with its checksum, if any
            const size_t need = blockLeft + (blockChecksum ? 4 : 0);
            const char *src = in;
            if (blockHave == 0 && inSize >= need) {
                in += need;
                inSize -= need;
            } else {
                if (blockInSize < need) {
                    blockInSize = blockMax + 4;
                    blockIn.reset(new char[blockInSize]);
                }
                const size_t n = qMin(inSize, need - blockHave);
                if (n == 0) {
                    return LumFilterBase::StepOk;
                }
                std::memcpy(blockIn.get() + blockHave, in, n);
                blockHave += n;
                in += n;
                inSize -= n;
                if (blockHave < need) {
                    return LumFilterBase::StepOk;
                }
                src = blockIn.get();
            }
            if (!decodeBlock(src)) {
                return LumFilterBase::StepError;
            }
            stage = Stage::BlockSize;
            break;
        }
        case Stage::RawBlock: {
            // stored: straight from the input to the caller's buffer
            const size_t n = qMin(blockLeft, qMin(inSize, outSize));
            if (n == 0) {
                if (blockLeft > 0) {
                    return LumFilterBase::StepOk;
                }
                stage = blockChecksum ? Stage::BlockChecksum : Stage::BlockSize;
                break;
            }
            if (hasContentSize && decoded + n > contentSize) {
                qCWarning(LX_ARCHIVE) << "An lz4 frame holds more than its header says";
                return LumFilterBase::StepError;
            }
            std::memcpy(out, in, n);
            if (blockChecksum) {
                blockSum.update(in, n);
            }
            emitted(out, n);
            out += n;
            outSize -= n;
            in += n;
            inSize -= n;
            blockLeft -= n;
            if (blockLeft == 0) {
                stage = blockChecksum ? Stage::BlockChecksum : Stage::BlockSize;
            }
            break;
        }
        case Stage::BlockChecksum:
        case Stage::ContentChecksum: {
            if (!gather(4)) {
                return LumFilterBase::StepOk;
            }
            headHave = 0;
            const bool content = stage == Stage::ContentChecksum;
            if ((content ? contentSum : blockSum).digest() != readLe32(head)) {
                qCWarning(LX_ARCHIVE) << (content ? "The content checksum of an lz4 frame does not match"
                                                  : "The checksum of an lz4 block does not match");
                return LumFilterBase::StepError;
            }
            if (!content) {
                stage = Stage::BlockSize;
                break;
            }
            stage = Stage::Magic;
            return LumFilterBase::StepEnd;
        }
        }
    }
}

// Compresses the next piece of input (or ends the frame) into pending.
bool LumLz4FilterPrivate::refill(bool finish)
{
    static const LZ4F_preferences_t prefs = framePreferences();
    pending.resize(0);
    pendingPos = 0;
    const size_t take = qMin(inSize, EncodeChunk);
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
        r = LZ4F_compressUpdate(cctx, to + written, room - written, in, take, nullptr);
        in += take;
        inSize -= take;
    } else if (finish) {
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

#include "lumlzwfilter_p.h"
#include "lumarchive_debug_p.h"

#include <cstring>
#include <vector>

namespace {

constexpr int HeaderSize = 3;
constexpr int InitialBits = 9;
constexpr int MostBits = 16;
constexpr int ClearCode = 256;
constexpr int BlockModeFlag = 0x80;
constexpr int BitsMask = 0x1f;
// compress writes its codes in groups of eight; a change of code width or a
// clear code skips what is left of the group.
constexpr int CodesPerGroup = 8;

} // namespace

struct LumLzwFilterPrivate {
    int mode = 0;
    LumStepBuffers io;

    uchar header[HeaderSize] = {};
    int headerHave = 0;
    int maxBits = 0;
    bool blockMode = false;
    int bits = InitialBits;
    int maxCode = 0;
    int maxMaxCode = 0;
    int freeEntry = 0;
    int oldCode = -1;
    int lastChar = 0;
    int codesInGroup = 0;
    qint64 skipBits = 0;
    quint64 bitBuffer = 0;
    int bitCount = 0;

    std::vector<quint16> prefix = std::vector<quint16>(1 << MostBits);
    std::vector<uchar> suffix = std::vector<uchar>(1 << MostBits);
    // A string is built backwards from its end; what the output could not
    // take yet waits between stackTop and the end.
    std::vector<uchar> stack = std::vector<uchar>((1 << MostBits) + 1);
    size_t stackTop = 0;

    void start()
    {
        headerHave = 0;
        oldCode = -1;
        codesInGroup = 0;
        skipBits = 0;
        bitBuffer = 0;
        bitCount = 0;
        stackTop = stack.size();
    }
    bool readHeader();
    // Codes stay below 2^bits, and at the widest as many as the table holds.
    void setMaxCode() { maxCode = bits == maxBits ? maxMaxCode : (1 << bits) - 1; }
    void startCodes()
    {
        bits = InitialBits;
        setMaxCode();
    }
    void flushStack();
    bool fill(int want);
    void skipRestOfGroup();
    bool decodeCode(int code);
};

bool LumLzwFilterPrivate::readHeader()
{
    while (headerHave < HeaderSize && io.extLeft > 0) {
        header[headerHave++] = *io.ext++;
        --io.extLeft;
    }
    if (headerHave < HeaderSize) {
        return true;
    }
    maxBits = header[2] & BitsMask;
    if (header[0] != 0x1f || header[1] != 0x9d || maxBits < InitialBits || maxBits > MostBits) {
        qCWarning(LX_ARCHIVE) << "Not compress data, or codes of" << maxBits << "bits";
        return false;
    }
    blockMode = header[2] & BlockModeFlag;
    maxMaxCode = 1 << maxBits;
    startCodes();
    freeEntry = blockMode ? ClearCode + 1 : ClearCode;
    return true;
}

void LumLzwFilterPrivate::flushStack()
{
    const size_t n = qMin(size_t(io.outLeft), stack.size() - stackTop);
    std::memcpy(io.out, stack.data() + stackTop, n);
    io.out += n;
    io.outLeft -= uint(n);
    stackTop += n;
}

// Makes want bits available; false when the input runs out first.
bool LumLzwFilterPrivate::fill(int want)
{
    while (bitCount < want && io.extLeft > 0) {
        bitBuffer |= quint64(*io.ext++) << bitCount;
        bitCount += 8;
        --io.extLeft;
    }
    return bitCount >= want;
}

void LumLzwFilterPrivate::skipRestOfGroup()
{
    const int left = (CodesPerGroup - codesInGroup % CodesPerGroup) % CodesPerGroup;
    skipBits = qint64(left) * bits;
    codesInGroup = 0;
}

// Outputs the string of code; false for a code that cannot come here.
bool LumLzwFilterPrivate::decodeCode(int code)
{
    if (oldCode < 0) {
        if (code >= ClearCode) {
            return false;
        }
        oldCode = lastChar = code;
        stack[--stackTop] = uchar(code);
        return true;
    }
    const int incoming = code;
    if (code >= freeEntry) {
        // the string being defined right now: the previous one and its first byte
        if (code > freeEntry) {
            return false;
        }
        stack[--stackTop] = uchar(lastChar);
        code = oldCode;
    }
    while (code >= ClearCode) {
        stack[--stackTop] = suffix[size_t(code)];
        code = prefix[size_t(code)];
    }
    lastChar = code;
    stack[--stackTop] = uchar(code);
    if (freeEntry < maxMaxCode) {
        prefix[size_t(freeEntry)] = quint16(oldCode);
        suffix[size_t(freeEntry)] = uchar(lastChar);
        ++freeEntry;
    }
    oldCode = incoming;
    return true;
}

LumLzwFilter::LumLzwFilter()
    : d(std::make_unique<LumLzwFilterPrivate>())
{
    useBuffers(&d->io);
}

LumLzwFilter::~LumLzwFilter() = default;

bool LumLzwFilter::openStream(int mode)
{
    if (mode != 1) {
        return false; // decoding only
    }
    d->mode = mode;
    d->io = LumStepBuffers();
    d->start();
    return true;
}

int LumLzwFilter::streamMode()
{
    return d->mode;
}

void LumLzwFilter::reset()
{
    d->start();
}

bool LumLzwFilter::putHeader(const QByteArray &)
{
    return false;
}

LumFilterBase::StepResult LumLzwFilter::decodeStep()
{
    if (d->mode != 1) {
        return StepError;
    }
    const bool inputEnded = d->io.extLeft == 0;
    if (d->headerHave < HeaderSize) {
        if (!d->readHeader()) {
            return StepError;
        }
        if (d->headerHave < HeaderSize) {
            return StepOk; // ending here is a cut: nothing came out
        }
    }
    d->flushStack();
    while (d->io.outLeft > 0) {
        if (d->skipBits > 0) {
            while (d->skipBits > 0 && (d->bitCount > 0 || d->fill(8))) {
                const int now = int(qMin<qint64>(d->skipBits, d->bitCount));
                d->bitBuffer >>= now;
                d->bitCount -= now;
                d->skipBits -= now;
            }
            if (d->skipBits > 0) {
                break;
            }
            continue;
        }
        if (d->freeEntry > d->maxCode) {
            d->skipRestOfGroup();
            ++d->bits;
            d->setMaxCode();
            continue;
        }
        if (!d->fill(d->bits)) {
            break;
        }
        const int code = int(d->bitBuffer & ((quint64(1) << d->bits) - 1));
        d->bitBuffer >>= d->bits;
        d->bitCount -= d->bits;
        ++d->codesInGroup;
        if (code == ClearCode && d->blockMode) {
            d->skipRestOfGroup();
            d->freeEntry = ClearCode;
            d->startCodes();
            continue;
        }
        if (!d->decodeCode(code)) {
            qCWarning(LX_ARCHIVE) << "compress data holds code" << code << "where at most" << d->freeEntry
                                  << "can come";
            return StepError;
        }
        d->flushStack();
    }
    // Bits short of a code at the end are the last byte's padding.
    if (inputEnded && d->io.extLeft == 0 && d->stackTop == d->stack.size()) {
        return StepEnd;
    }
    return StepOk;
}

LumFilterBase::StepResult LumLzwFilter::encodeStep(bool)
{
    return StepError;
}

#include "lumgzipfilter_p.h"
#include "lumarchive_debug_p.h"

#include <QDateTime>

#include <zlib.h>

#include <cstring>

namespace {
constexpr int GzipHeaderSize = 10;
constexpr int GzipTrailerSize = 8;

inline void putLittleEndian32(Bytef *&out, quint32 value)
{
    for (int i = 0; i < 4; ++i) {
        *out++ = Bytef(value >> (8 * i));
    }
}
} // namespace

class LumGzipFilterPrivate
{
public:
    z_stream zs = {};
    bool headerWritten = false;
    bool trailerWritten = false;
    bool compressed = false;
    int mode = 0;
    uLong crc = 0;
    bool active = false;
    int level = Z_DEFAULT_COMPRESSION;
};

LumGzipFilter::LumGzipFilter()
    : d(new LumGzipFilterPrivate)
{
}

LumGzipFilter::~LumGzipFilter()
{
    if (d->active) {
        terminate();
    }
    delete d;
}

bool LumGzipFilter::openStream(int mode)
{
    const FilterFlags flags = filterFlags();
    if (int(flags) > int(ZlibHeader)) {
        return false;
    }
    if (d->active) {
        terminate();
    }
    d->zs.next_in = nullptr;
    d->zs.avail_in = 0;
    int result;
    if (mode == 2) {
        // Always raw: the gzip header and trailer are written here, not by zlib.
        result = deflateInit2(&d->zs, d->level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    } else if (mode == 1) {
        const int windowBits = flags == HeadersOff ? -MAX_WBITS : flags == HeadersOn ? MAX_WBITS + 32 : MAX_WBITS;
        result = inflateInit2(&d->zs, windowBits);
    } else {
        return false;
    }
    if (result != Z_OK) {
        return false;
    }
    d->mode = mode;
    d->compressed = true;
    d->headerWritten = false;
    d->trailerWritten = false;
    d->active = true;
    return true;
}

void LumGzipFilter::setLevel(int level)
{
    d->level = level;
}

int LumGzipFilter::level() const
{
    return d->level;
}

int LumGzipFilter::streamMode()
{
    return d->mode;
}

bool LumGzipFilter::terminate()
{
    if (d->mode == 2) {
        if (deflateEnd(&d->zs) != Z_OK) {
            return false;
        }
    } else if (d->mode == 1) {
        if (inflateEnd(&d->zs) != Z_OK) {
            return false;
        }
    }
    d->active = false;
    return true;
}

void LumGzipFilter::reset()
{
    if (d->mode == 2) {
        deflateReset(&d->zs);
        d->headerWritten = false;
        d->trailerWritten = false;
    } else if (d->mode == 1) {
        inflateReset(&d->zs);
    }
}

bool LumGzipFilter::checkHeader()
{
    d->compressed = false;
    const Bytef *in = d->zs.next_in;
    if (d->zs.avail_in >= uInt(GzipHeaderSize) && in[0] == 0x1f && in[1] == 0x8b) {
        d->compressed = true;
        return true;
    }
    // Anything else without the gzip magic passes through unchanged, even if it
    // starts like a zlib header ("x^" text does): zlib framing is decoded only
    // when the caller asked for it.
    if (filterFlags() == ZlibHeader) {
        d->compressed = true;
        return true;
    }
    return false;
}

bool LumGzipFilter::putHeader(const QByteArray &fileName)
{
    const uInt fixedSize = GzipHeaderSize + 1; // header plus the name's end
    if (d->zs.avail_out < fixedSize) {
        qCWarning(LX_ARCHIVE) << "No room for the gzip header in the output buffer";
        return false;
    }
    // FNAME ends at the first zero byte, and must fit into the buffer.
    QByteArray name = fileName;
    const int zero = name.indexOf('\0');
    if (zero >= 0) {
        name.truncate(zero);
    }
    const uInt room = d->zs.avail_out - fixedSize;
    if (uInt(name.size()) > room) {
        qCWarning(LX_ARCHIVE) << "Gzip file name shortened to" << room << "bytes to fit the output buffer";
        name.truncate(int(room));
    }
    Bytef *out = d->zs.next_out;
    *out++ = 0x1f;
    *out++ = 0x8b;
    *out++ = Z_DEFLATED;
    *out++ = 8; // FNAME
    putLittleEndian32(out, quint32(QDateTime::currentSecsSinceEpoch()));
    *out++ = 0; // extra flags
    *out++ = 3; // Unix
    std::memcpy(out, name.constData(), size_t(name.size()));
    out += name.size();
    *out++ = 0;
    const uInt used = uInt(out - d->zs.next_out);
    d->zs.next_out = out;
    d->zs.avail_out -= used;
    d->crc = crc32(0L, Z_NULL, 0);
    d->headerWritten = true;
    return true;
}

void LumGzipFilter::setOutputBuffer(char *data, uint maxLength)
{
    d->zs.next_out = reinterpret_cast<Bytef *>(data);
    d->zs.avail_out = maxLength;
}

void LumGzipFilter::setInputBuffer(const char *data, uint size)
{
    d->zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
    d->zs.avail_in = size;
}

uint LumGzipFilter::inputRemaining() const
{
    return d->zs.avail_in;
}

uint LumGzipFilter::outputRemaining() const
{
    return d->zs.avail_out;
}

LumFilterBase::StepResult LumGzipFilter::passThrough()
{
    if (d->zs.avail_in == 0) {
        return StepEnd;
    }
    const uInt n = qMin(d->zs.avail_in, d->zs.avail_out);
    if (n > 0) {
        std::memcpy(d->zs.next_out, d->zs.next_in, n);
        d->zs.next_out += n;
        d->zs.next_in += n;
        d->zs.avail_out -= n;
        d->zs.avail_in -= n;
    }
    return StepOk;
}

LumFilterBase::StepResult LumGzipFilter::decodeStep()
{
    if (!d->compressed) {
        return passThrough();
    }
    // Also called without input at the end of the data: inflate then flushes
    // what it still holds, or reports (Z_BUF_ERROR) that it needs more.
    int r = inflate(&d->zs, Z_SYNC_FLUSH);
    while (r == Z_STREAM_END) {
        // Raw deflate is one stream: what follows it is the container's
        // (a zip member's descriptor).
        if (d->zs.avail_in == 0 || filterFlags() != HeadersOn) {
            return StepEnd;
        }
        // Another gzip member follows in the same input; what starts none
        // is the caller's to judge (gzip ignores it).
        Bytef *next = d->zs.next_in;
        const uInt avail = d->zs.avail_in;
        if (filterFlags() == HeadersOn && (next[0] != 0x1f || (avail > 1 && next[1] != 0x8b))) {
            return StepEnd;
        }
        if (!openStream(d->mode)) {
            return StepEnd;
        }
        d->zs.next_in = next;
        d->zs.avail_in = avail;
        r = inflate(&d->zs, Z_SYNC_FLUSH);
    }
    return r == Z_OK || r == Z_BUF_ERROR ? StepOk : StepError;
}

LumFilterBase::StepResult LumGzipFilter::encodeStep(bool finish)
{
    const Bytef *in = d->zs.next_in;
    const uInt before = d->zs.avail_in;
    const int r = deflate(&d->zs, finish ? Z_FINISH : Z_NO_FLUSH);
    // Only with input taken: zlib's crc32() on a null buffer restarts at 0,
    // and a driver may hand over no buffer while it finishes.
    if (d->headerWritten && before > d->zs.avail_in) {
        d->crc = crc32(d->crc, in, before - d->zs.avail_in);
    }
    if (r == Z_STREAM_END && d->headerWritten && !d->trailerWritten) {
        if (d->zs.avail_out < uInt(GzipTrailerSize)) {
            return StepOk; // the driver empties the buffer and calls again
        }
        Bytef *out = d->zs.next_out;
        putLittleEndian32(out, quint32(d->crc));
        putLittleEndian32(out, quint32(d->zs.total_in));
        d->zs.next_out = out;
        d->zs.avail_out -= GzipTrailerSize;
        d->trailerWritten = true;
        return StepEnd;
    }
    switch (r) {
    case Z_OK:
    case Z_BUF_ERROR: // no progress possible now; not fatal
        return StepOk;
    case Z_STREAM_END:
        return StepEnd;
    default:
        return StepError;
    }
}

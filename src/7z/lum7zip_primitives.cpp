// Byte-level encodings shared by the 7z reader and writer.
#include "lum7zip_p.h"
#include "lumarchive_debug_p.h"

#include <climits>
#include <limits>

// The -1 lies outside the 0 to 255 a byte can give, so a caller can tell the end of the buffer
// from a zero byte.
int Lum7ZipPrivate::readByte()
{
    if (!headerBuffer || readPos >= readEnd) {
        return -1;
    }
    return headerBuffer[readPos++];
}

// Assembles the bytes lowest first, whatever the host's byte order. With too few bytes it returns
// 0 and leaves readPos alone; as 0 is also a valid value, a caller that must tell the two apart
// checks bytesLeft() first, as readHashDigests does.
quint32 Lum7ZipPrivate::readUInt32()
{
    if (!headerBuffer || bytesLeft() < 4) {
        qCDebug(LX_ARCHIVE) << "error size";
        return 0;
    }
    quint32 v = 0;
    for (int i = 0; i < 4; ++i) {
        v |= quint32(headerBuffer[readPos + i]) << (8 * i);
    }
    readPos += 4;
    return v;
}

quint64 Lum7ZipPrivate::readUInt64()
{
    if (!headerBuffer || bytesLeft() < 8) {
        qCDebug(LX_ARCHIVE) << "error size";
        return 0;
    }
    quint64 v = 0;
    for (int i = 0; i < 8; ++i) {
        v |= quint64(headerBuffer[readPos + i]) << (8 * i);
    }
    readPos += 8;
    return v;
}

// The leading one bits of the first byte count the bytes that follow, lowest first; the bits below
// the first zero bit are the top of the value. For 0x81 0x2C one byte follows: 0x2C is 44, the
// remaining bit adds 1 << 8, and the result is 300.
quint64 Lum7ZipPrivate::readNumber()
{
    // A number is read only when 8 bytes are left; the longest form needs
    // 9, so a first byte that announces more than is there reads as 0.
    if (!headerBuffer || bytesLeft() < 8) {
        return 0;
    }
    const uchar first = headerBuffer[readPos];
    int following = 0;
    while (following < 8 && (first & (0x80 >> following))) {
        ++following;
    }
    if (quint64(following) + 1 > bytesLeft()) {
        return 0;
    }
    quint64 value = 0;
    for (int k = 0; k < following; ++k) {
        value |= quint64(headerBuffer[readPos + 1 + k]) << (8 * k);
    }
    // With eight following bytes the first byte holds no value bits, and a shift by 64 would be
    // undefined.
    if (following < 8) {
        const quint64 high = first & ((0x80u >> following) - 1);
        value += high << (8 * following);
    }
    readPos += following + 1;
    return value;
}

QString Lum7ZipPrivate::readString()
{
    // Rounded down to whole UTF-16 units, so that p[len + 1] below stays inside the buffer.
    const quint64 avail = headerBuffer ? bytesLeft() & ~quint64(1) : 0;
    const uchar *p = headerBuffer ? headerBuffer + readPos : nullptr;
    quint64 len = 0;
    while (len < avail && (p[len] || p[len + 1])) {
        len += 2;
    }
    // No terminating zero unit was found. readPos has not moved, whereas a string that was read,
    // even an empty one, moves it by at least 2.
    if (len >= avail) {
        qCDebug(LX_ARCHIVE) << "read string error";
        return QString();
    }
    if (len / 2 > quint64(INT_MAX)) {
        qCDebug(LX_ARCHIVE) << "read string unsupported";
        return QString();
    }
    QString s;
    s.reserve(qsizetype(len / 2));
    for (quint64 i = 0; i < len; i += 2) {
        s.append(QChar(char16_t(p[i] | (p[i + 1] << 8))));
    }
    // Steps over the terminator too: "ab" takes 6 bytes.
    readPos += len + 2;
    return s;
}

bool Lum7ZipPrivate::skipPropertyData()
{
    const qint64 n = qint64(qint32(readNumber()));
    if (n >= 0 && quint64(n) <= bytesLeft()) {
        readPos += quint64(n);
    }
    return true;
}

// Leaves readPos just behind the matching id, at the property's size. Each pass consumes at least
// the id byte, so the search ends on any data.
bool Lum7ZipPrivate::findAttribute(int id)
{
    for (;;) {
        const int type = readByte();
        if (type == id) {
            return true;
        }
        // The end of the buffer ends the search as kEnd does.
        if (type == Lum7zId::kEnd || type < 0) {
            return false;
        }
        skipPropertyData();
    }
}

// On failure the number has been consumed but count is left as it was.
bool Lum7ZipPrivate::readCount(quint64 maxCount, qint64 *count)
{
    const quint64 n = readNumber();
    if (n > quint64(INT_MAX) || n > maxCount) {
        return false;
    }
    *count = qint64(n);
    return true;
}

// The vectors below append nothing and return false when the buffer cannot
// hold what they announce, so that no count makes them work or allocate
// beyond what the header's bytes describe.
bool Lum7ZipPrivate::readBoolVector(qint64 n, QList<bool> &v)
{
    if (n < 0 || quint64(n + 7) / 8 > bytesLeft()) {
        return false;
    }
    v.reserve(v.size() + n);
    int byte = 0;
    for (qint64 i = 0; i < n; ++i) {
        if ((i & 7) == 0) {
            byte = readByte();
        }
        v.append((byte & (0x80 >> (i & 7))) != 0);
    }
    return true;
}

// A zero first byte announces a bit vector; otherwise every item is defined and no bits are
// stored.
bool Lum7ZipPrivate::readDefinedVector(qint64 n, QList<bool> &v)
{
    const int allDefined = readByte();
    if (allDefined == 0) {
        return readBoolVector(n, v);
    }
    if (n < 0) {
        return false;
    }
    v.reserve(v.size() + n);
    for (qint64 i = 0; i < n; ++i) {
        v.append(true);
    }
    return true;
}

bool Lum7ZipPrivate::readHashDigests(qint64 n, QList<bool> &defined, QList<quint32> &digestList)
{
    // The lists are appended to, so this call's flags start here and not at 0.
    const qsizetype first = defined.size();
    if (!readDefinedVector(n, defined)) {
        return false;
    }
    qint64 numDefined = 0;
    for (qint64 i = 0; i < n; ++i) {
        numDefined += defined.at(first + i) ? 1 : 0;
    }
    // Checked before any digest is read, since readUInt32 would give 0 for a missing one. The
    // flags just added are taken back so that both lists stay the same length.
    if (quint64(numDefined) * 4 > bytesLeft()) {
        defined.resize(first);
        return false;
    }
    digestList.reserve(digestList.size() + n);
    for (qint64 i = 0; i < n; ++i) {
        // An undefined item takes no bytes but still gets a 0, which keeps digest and flag at the
        // same index.
        digestList.append(defined.at(first + i) ? readUInt32() : 0);
    }
    return true;
}

bool Lum7ZipPrivate::readUInt64DefVector(qint64 n, QList<quint64> &values, QList<bool> &defined)
{
    const qsizetype first = defined.size();
    if (!readDefinedVector(n, defined)) {
        return false;
    }
    const int external = readByte();
    if (external != 0) {
        // Values kept in another stream are not supported; the index only
        // tells a damaged header apart.
        if (qint32(readNumber()) < 0) {
            qCDebug(LX_ARCHIVE) << "wrong data index";
            return false;
        }
    }
    qint64 numDefined = 0;
    for (qint64 i = 0; i < n; ++i) {
        numDefined += defined.at(first + i) ? 1 : 0;
    }
    if (quint64(numDefined) * 8 > bytesLeft()) {
        return false;
    }
    values.reserve(values.size() + n);
    for (qint64 i = 0; i < n; ++i) {
        values.append(defined.at(first + i) ? readUInt64() : 0);
    }
    return true;
}

// Writer side.

void Lum7ZipPrivate::writeUInt32(quint32 v)
{
    for (int i = 0; i < 4; ++i) {
        writeByte(quint8(v >> (8 * i)));
    }
}

void Lum7ZipPrivate::writeUInt64(quint64 v)
{
    for (int i = 0; i < 8; ++i) {
        writeByte(quint8(v >> (8 * i)));
    }
}

// Each following byte costs the first byte one bit, so k of them leave room for 7 * (k + 1) bits,
// up to k = 7. 300 needs more than 7 bits but fewer than 14: one byte follows, and 0x81 0x2C is
// written, which readNumber turns back into 300.
void Lum7ZipPrivate::writeNumber(quint64 value)
{
    int following = 0;
    while (following < 8 && value >= (quint64(1) << (7 * (following + 1)))) {
        ++following;
    }
    quint8 first;
    if (following == 8) {
        first = 0xFF;
    } else {
        first = quint8(0xFF00 >> following) & 0xFF;
        first |= quint8(value >> (8 * following));
    }
    writeByte(first);
    for (int k = 0; k < following; ++k) {
        writeByte(quint8(value >> (8 * k)));
    }
}

void Lum7ZipPrivate::writeBoolVector(const QList<bool> &flags)
{
    quint8 byte = 0;
    int bits = 0;
    for (bool f : flags) {
        if (f) {
            byte |= quint8(0x80 >> bits);
        }
        if (++bits == 8) {
            writeByte(byte);
            byte = 0;
            bits = 0;
        }
    }
    // Writes the last, partly filled byte with its unused low bits zero. A multiple of eight
    // flags, or none, needs no such byte.
    if (bits) {
        writeByte(byte);
    }
}

// The caller must follow this with exactly numDefined items of itemSize bytes, because the
// property's size is written ahead of them.
void Lum7ZipPrivate::writeDefinedHeader(const QList<bool> &flags, qint64 numDefined, int id, int itemSize)
{
    const bool allDefined = numDefined == flags.size();
    writeByte(quint8(id));
    // The 2 stands for the all-defined byte and the external byte. Ten flags with three defined
    // items of 8 bytes give 24 + 2 + 2 = 28.
    writeNumber(quint64(itemSize * numDefined + (allDefined ? 0 : (flags.size() + 7) / 8) + 2));
    if (allDefined) {
        writeByte(1);
    } else {
        writeByte(0);
        writeBoolVector(flags);
    }
    writeByte(0); // not external
}

// Unlike writeDefinedHeader, this writes neither a size nor an external byte, matching what
// readHashDigests expects behind the id.
void Lum7ZipPrivate::writeHashDigests(const QList<bool> &flags, const QList<quint32> &crcs)
{
    const qsizetype numDefined = flags.count(true);
    if (numDefined == 0) {
        return;
    }
    writeByte(Lum7zId::kCRC);
    if (numDefined == flags.size()) {
        writeByte(1);
    } else {
        writeByte(0);
        writeBoolVector(flags);
    }
    for (qsizetype i = 0; i < flags.size(); ++i) {
        if (flags.at(i)) {
            writeUInt32(crcs.value(i));
        }
    }
}

void Lum7ZipPrivate::writeUInt64DefVector(const QList<quint64> &values, const QList<bool> &flags, int id)
{
    const qsizetype numDefined = flags.count(true);
    if (numDefined == 0) {
        return;
    }
    writeDefinedHeader(flags, numDefined, id, 8);
    for (qsizetype i = 0; i < flags.size(); ++i) {
        if (flags.at(i)) {
            writeUInt64(values.value(i));
        }
    }
}

namespace {
// Milliseconds from 1601-01-01 to 1970-01-01, and FILETIME units in one.
constexpr qint64 FiletimeEpochMSecs = 11644473600000LL;
constexpr quint64 FiletimeUnitsPerMSec = 10000;
} // namespace

QDateTime lum7zDateTimeFromFiletime(quint64 filetime)
{
    // The division comes first: its quotient fits a qint64, which the full range of filetime does
    // not, and the signed subtraction can then go below zero for times before 1970.
    return QDateTime::fromMSecsSinceEpoch(qint64(filetime / FiletimeUnitsPerMSec) - FiletimeEpochMSecs);
}

quint64 lum7zFiletimeFromDateTime(const QDateTime &date)
{
    constexpr qint64 LastMSecs = qint64(std::numeric_limits<quint64>::max() / FiletimeUnitsPerMSec);
    const qint64 msecs = date.toMSecsSinceEpoch();
    if (msecs <= -FiletimeEpochMSecs) {
        return 0;
    }
    // The limit is moved to the 1970 epoch instead of adding the offset to msecs, which could
    // overflow for a far date.
    if (msecs >= LastMSecs - FiletimeEpochMSecs) {
        return quint64(LastMSecs) * FiletimeUnitsPerMSec;
    }
    return quint64(msecs + FiletimeEpochMSecs) * FiletimeUnitsPerMSec;
}

#include "lumzip.h"

#include "lumarchive_debug_p.h"
#include "lumcp437_p.h"
#include "lumarchive_p.h"
#include "lumarchiveentry_p.h"
#include "lumzip_local_p.h"
#include "lumzip_p.h"
#include "lumzip_records_p.h"
#include "lumzipfileentry.h"
#include "lumzipfileentry_p.h"

#include <QDir>
#include <QHash>
#include <QStringDecoder>

#include <algorithm>
#include <ctime>
#include <memory>
#include <vector>
#include <sys/stat.h>

#include <zlib.h>

using namespace LumZipLayout;

namespace {
// Facts of one local header that the central records need.
struct LocalHeaderInfo {
    quint32 modificationTime = 0;
    int nameLength = 0;
    int extraFieldLength = 0;
    qint64 zip64UncompressedSize = 0;
    qint64 zip64CompressedSize = 0;
    qint64 headerOffset = -1;
    QString unicodePath; // from an Info-ZIP Unicode Path field that matched
    qint64 uid = -1; // -1: none recorded
    qint64 gid = -1;
    bool timestampSeen = false;
    bool zip64Seen = false;
    bool zip64CompressedSeen = false;
    bool extraBroken = false; // a time block too short for what it holds
};

// One central-directory record as read, before it becomes an entry. Its
// bytes (name, extra field) are read again where they lie when needed: an
// archive of many members keeps no block per record.
struct CentralRecord {
    qint64 at = 0; // where its bytes start in the central directory
    quint64 compressedSize = 0;
    quint64 uncompressedSize = 0;
    quint64 headerOffset = 0;
    quint32 crc = 0;
    quint32 attributes = 0;
    quint16 flags = 0;
    quint16 method = 0;
    quint16 dosTime = 0;
    quint16 nameLength = 0;
    quint16 extraLength = 0;
    quint16 commentLength = 0;
    quint8 host = 0;
    quint8 versionNeeded = 0;
    // Filled in once the archive's start is known, from its local header:
    quint32 modificationTime = 0;
    // the owner ids the local header records; NoId for none
    quint32 localUid = NoId;
    quint32 localGid = NoId;
    qint64 localOffset = 0; // where its local header is in the device
    qint64 dataStart = 0; // where its data begins
    static constexpr quint32 NoId = 0xffffffffu;
};

// The records of a central directory in blocks, which go once the tree
// has what they hold: the records and the tree are not held whole at the
// same time.
class CentralRecords
{
public:
    qsizetype size() const { return count; }
    CentralRecord &operator[](qsizetype i) { return blocks[size_t(i / BlockSize)][i % BlockSize]; }
    const CentralRecord &at(qsizetype i) const { return blocks[size_t(i / BlockSize)][i % BlockSize]; }
    CentralRecord &last() { return (*this)[count - 1]; }
    void append(const CentralRecord &record)
    {
        if (count % BlockSize == 0) {
            blocks.push_back(std::make_unique<CentralRecord[]>(BlockSize));
        }
        (*this)[count++] = record;
    }
    void clear()
    {
        blocks.clear();
        count = 0;
        dropped = 0;
    }
    // Frees the blocks that lie wholly before record i.
    void dropBefore(qsizetype i)
    {
        for (; dropped < size_t(i / BlockSize); ++dropped) {
            blocks[dropped].reset();
        }
    }

private:
    static constexpr qsizetype BlockSize = 4096;
    std::vector<std::unique_ptr<CentralRecord[]>> blocks;
    qsizetype count = 0;
    size_t dropped = 0;
};

enum class ScanMode {
    LocalHeader, // resynchronising in front of the first record
    AnyHeader, // data of unknown length
    Descriptor, // data followed by a data descriptor
};

constexpr int ScanLookBehind = 24;
constexpr int ScanLookAhead = 32;
constexpr int ExtraTimeWindow = 47;
constexpr qint64 SmallStoredMember = 4096;

// MS-DOS times are local: each conversion to seconds since the epoch
// costs a look at the time zone. A day whose offset from UTC stays the same
// from its start to its end is looked at once; a day on which it changes
// is converted time by time.
class DosClock
{
public:
    quint32 seconds(quint16 time, quint16 date)
    {
        const QDate day(1980 + (date >> 9), (date >> 5) & 0xF, date & 0x1F);
        const QTime clock(time >> 11, (time >> 5) & 0x3F, (time & 0x1F) * 2);
        if (!day.isValid() || !clock.isValid()) {
            return quint32(QDateTime(day, clock, Qt::LocalTime).toSecsSinceEpoch());
        }
        if (!m_known || date != m_date) {
            m_known = true;
            m_date = date;
            const qint64 start = QDateTime(day, QTime(0, 0), Qt::LocalTime).toSecsSinceEpoch();
            const qint64 end = QDateTime(day, QTime(23, 59, 59), Qt::LocalTime).toSecsSinceEpoch();
            m_steady = end - start == 86399;
            m_offset = QDateTime(day, QTime(0, 0), Qt::UTC).toSecsSinceEpoch() - start;
        }
        if (!m_steady) {
            return quint32(QDateTime(day, clock, Qt::LocalTime).toSecsSinceEpoch());
        }
        return quint32(QDateTime(day, clock, Qt::UTC).toSecsSinceEpoch() - m_offset);
    }

private:
    bool m_known = false;
    bool m_steady = false;
    quint16 m_date = 0;
    qint64 m_offset = 0;
};

// 64-bit sizes and offsets from the archive, kept small enough that adding
// header lengths to them cannot overflow.
qint64 clampSize(quint64 v)
{
    constexpr quint64 limit = quint64(1) << 62;
    return qint64(qMin(v, limit));
}

// Names are C strings in the formats that wrote them: what follows a NUL is
// not part of the name.
QByteArray cutAtNul(const QByteArray &bytes)
{
    const qsizetype nul = bytes.indexOf('\0');
    return nul < 0 ? bytes : bytes.left(nul);
}

QString fromCp437(const QByteArray &bytes)
{
    const char16_t *high = lumCp437High;
    QString out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const uchar u = uchar(c);
        out.append(QChar(u < 0x80 ? char16_t(u) : high[u - 0x80]));
    }
    return out;
}

// As Info-ZIP and Python read names: UTF-8 with the language-encoding flag;
// without it UTF-8 when the bytes are valid UTF-8 (what Unix tools write),
// code page 437 (what the format prescribes) otherwise.
QString decodeName(const QByteArray &bytes, quint16 flags)
{
    // Both readings agree on ASCII, which most names are.
    const char *p = bytes.constData();
    const qsizetype n = bytes.size();
    qsizetype i = 0;
    while (i < n && uchar(p[i]) < 0x80) {
        ++i;
    }
    if (i == n) {
        return QString::fromLatin1(bytes);
    }
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8.decode(bytes);
    if ((flags & Flag::Utf8Names) || !utf8.hasError()) {
        return text;
    }
    return fromCp437(bytes);
}

// Whether bytes are ASCII without a NUL, which every reading of names
// takes as they are.
bool isPlainAscii(const QByteArray &bytes)
{
    for (const char c : bytes) {
        if (uchar(c) >= 0x80 || c == 0) {
            return false;
        }
    }
    return true;
}

// The owner ids of an Info-ZIP "ux" block; false (and the ids untouched)
// for a block that is not one, or does not hold both ids. An id from
// 0xFFFFFFFF up names no owner here and counts as none.
bool unixIdsFrom(const char *f, int length, qint64 *uid, qint64 *gid)
{
    if (length < 1 || f[0] != UnixIdsVersion) {
        return false;
    }
    qint64 ids[2];
    int at = 1;
    for (qint64 &id : ids) {
        const int size = at < length ? uchar(f[at]) : 0;
        ++at;
        if (size < 1 || size > MaxUnixIdSize || size > length - at) {
            return false;
        }
        quint64 value = 0;
        for (int i = size - 1; i >= 0; --i) {
            value = (value << 8) | uchar(f[at + i]);
        }
        at += size;
        id = value < quint64(uid_t(-1)) ? qint64(value) : -1;
    }
    *uid = ids[0];
    *gid = ids[1];
    return true;
}

// The owner ids an extra field records: a "ux" block's, else, in a local
// header, an old "UX" block's.
void unixIdsFromExtra(const char *extra, int size, bool local, qint64 *uid, qint64 *gid)
{
    bool found = false;
    forEachExtraBlock(extra, size, [&](quint16 id, const char *f, int length, int) {
        if (id == ExtraId::InfoZipUnixIds) {
            found = unixIdsFrom(f, length, uid, gid);
        } else if (id == ExtraId::InfoZipUnixOld && local && length >= OldUnixIdsSize) {
            *uid = read16(f + OldUnixTimesSize);
            *gid = read16(f + OldUnixTimesSize + 2);
        }
        return !found;
    });
}

// The UTF-8 name of an Info-ZIP Unicode Path field, when its CRC says it
// was made for exactly these header name bytes; empty otherwise.
QString unicodePathFrom(const char *extra, int size, const QByteArray &headerName)
{
    QString result;
    forEachExtraBlock(extra, size, [&](quint16 id, const char *f, int length, int) {
        if (id != ExtraId::UnicodePath || length < UnicodePathHeader || f[0] != 1) {
            return true;
        }
        const quint32 crc =
            quint32(::crc32(0, reinterpret_cast<const Bytef *>(headerName.constData()), uInt(headerName.size())));
        if (read32(f + 1) == crc) {
            result = QString::fromUtf8(cutAtNul(QByteArray(f + UnicodePathHeader, length - UnicodePathHeader)));
        }
        return false;
    });
    return result;
}

bool isRecordSignature(const char *p)
{
    const quint32 s = read32(p);
    return s == LocalHeaderSignature || s == CentralHeaderSignature || s == EndRecordSignature
        || s == Zip64EndRecordSignature || s == ArchiveExtraDataSignature;
}

// The reader takes a stub before the first record (a self-extractor), but
// a device that cannot seek must show a record this soon: the rest of an
// endless stream of something else is not copied to disk to find out.
constexpr qsizetype MaxStubFromStream = 4 * 1024 * 1024;

// Whether the bytes at i (absolute position at) end a stretch of data that
// began at dataStart; returns where reading continues, or -1.
qint64 examineCandidate(const QByteArray &buf, qsizetype i, qint64 at, ScanMode mode, qint64 dataStart, qint64 bufStart,
                        bool preferZip64)
{
    const char *p = buf.constData() + i;
    const qsizetype avail = buf.size() - i;
    if (avail < 4 || p[1] != 'K') {
        return -1;
    }
    const quint32 signature = read32(p);
    const bool isDescriptor = signature == DataDescriptorSignature;
    const bool isLocal = signature == LocalHeaderSignature;
    const bool isCentral = signature == CentralHeaderSignature;
    const bool isEnd = signature == EndRecordSignature;
    switch (mode) {
    case ScanMode::LocalHeader:
        return isLocal ? at : -1;
    case ScanMode::AnyHeader:
        if (isDescriptor) {
            return at + Descriptor::Size;
        }
        return isLocal || isCentral ? at : -1;
    case ScanMode::Descriptor:
        break;
    }
    const qint64 length = at - dataStart;
    if (isDescriptor) {
        // The compressed size in the descriptor must match the data just
        // scanned, which tells a real descriptor from bytes of the data.
        const bool fits32 = avail >= Descriptor::Size && read32(p + Descriptor::CompressedSize) == quint32(length);
        const bool fits64 = avail >= Descriptor::Zip64Size && read64(p + Descriptor::CompressedSize) == quint64(length);
        if (fits32 && fits64) {
            const bool next32 = avail >= Descriptor::Size + 4 && p[16] == 'P' && p[17] == 'K';
            const bool next64 = avail >= Descriptor::Zip64Size + 4 && p[24] == 'P' && p[25] == 'K';
            if (next32 != next64) {
                return next64 ? at + Descriptor::Zip64Size : at + Descriptor::Size;
            }
            return preferZip64 ? at + Descriptor::Zip64Size : at + Descriptor::Size;
        }
        if (fits32) {
            return at + Descriptor::Size;
        }
        return fits64 ? at + Descriptor::Zip64Size : -1;
    }
    if (isLocal || isCentral || isEnd) {
        // A descriptor without signature right in front of the next record.
        if (at - 12 >= dataStart && at - 12 >= bufStart && read32(p - 8) == quint32(length - 12)) {
            return at;
        }
        if (at - 20 >= dataStart && at - 20 >= bufStart && read64(p - 16) == quint64(length - 20)) {
            return at;
        }
    }
    return -1;
}

// Searches forward from the device's position; returns where the walk goes
// on (the device is not moved there), or -1 at the end of the device.
qint64 scanForRecord(QIODevice *dev, ScanMode mode, qint64 dataStart, bool preferZip64 = false)
{
    constexpr qint64 chunkSize = 1 << 16;
    qint64 bufStart = dev->pos();
    QByteArray buf;
    qsizetype from = 0;
    bool eof = false;
    for (;;) {
        if (!eof) {
            const QByteArray chunk = dev->read(chunkSize);
            if (chunk.isEmpty()) {
                eof = true;
            } else {
                buf.append(chunk);
            }
        }
        const qsizetype limit = eof ? buf.size() : buf.size() - ScanLookAhead;
        while (from < limit) {
            const void *hit = memchr(buf.constData() + from, 'P', size_t(limit - from));
            if (!hit) {
                from = limit;
                break;
            }
            const qsizetype i = static_cast<const char *>(hit) - buf.constData();
            const qint64 next = examineCandidate(buf, i, bufStart + i, mode, dataStart, bufStart, preferZip64);
            if (next >= 0) {
                return next;
            }
            from = i + 1;
        }
        if (eof) {
            return -1;
        }
        const qsizetype drop = from - ScanLookBehind;
        if (drop > 0) {
            buf.remove(0, drop);
            bufStart += drop;
            from -= drop;
        }
    }
}

// The zip walk of one openArchive call: records in file order, central
// records parsed into a list, and the tree built from that list once the
// end record tells where the archive really starts.
class ZipReader
{
    Q_DECLARE_TR_FUNCTIONS(LumZip)

public:
    ZipReader(LumZipPrivate *zip, QIODevice *dev, bool keepRaw)
        : d(zip)
        , dev(dev)
        , deviceSize(dev->size())
        , keepRaw(keepRaw)
    {
    }

    bool run();

private:
    bool dispatch(const char *sig, qint64 at, bool *handled, bool *finished);
    bool readThroughCentral();
    bool findCentral(qint64 *start, qint64 *end, quint64 *count);
    bool readLocalHeader();
    QString parseLocalHeader(qint64 headerOffset, QByteArray *header, LocalHeaderInfo *info);
    QString parseLocalFields(qint64 headerOffset, const char *h, const QByteArray &name, const QByteArray &extra,
                             LocalHeaderInfo *info);
    bool readLocalAt(qint64 offset, LocalHeaderInfo *info);
    // Bytes of the device read ahead, so that the records and local
    // headers of many small members, which lie close together, cost few
    // reads.
    struct Window {
        QByteArray bytes;
        qint64 start = 0;
        // what a read takes beyond the bytes asked for
        qint64 readAhead = 64 * 1024;
    };
    qint64 windowAt(Window &window, qint64 pos, qint64 length, const char **bytes);
    const char *bytesOf(const CentralRecord &record);
    bool parseCentralRecord(const char *r, qint64 at);
    bool skipLocalData(const QByteArray &header, qint64 dataStart, const LocalHeaderInfo &info);
    static bool parseLocalExtra(const QByteArray &extra, LocalHeaderInfo &info);
    static bool parseTimestampBlock(quint16 id, const char *f, int length, LocalHeaderInfo &info);
    friend LumZipLocalFields(::lumZipLocalFields)(const char *, const QByteArray &, const QByteArray &);
    bool readCentralRecord(qint64 start);
    void applyZip64(CentralRecord &record);
    static void applyLocalSizes(CentralRecord &record, const LocalHeaderInfo &info);
    bool readEndRecord(qint64 at);
    bool readZip64EndRecord(qint64 at);
    bool buildTree();
    qint64 stubPrefix() const;
    qint64 localOffsetOf(const CentralRecord &record) const;
    void placeRecord(CentralRecord &record, qsizetype index);
    // The record's name and extra field, valid until bytes of another
    // record are asked for.
    QByteArray nameOf(const CentralRecord &record)
    {
        return QByteArray::fromRawData(bytesOf(record) + Central::Size, record.nameLength);
    }
    QByteArray extraOf(const CentralRecord &record)
    {
        return QByteArray::fromRawData(bytesOf(record) + Central::Size + record.nameLength, record.extraLength);
    }
    QString pathOf(const CentralRecord &record, qsizetype index);
    template<typename View>
    LumArchiveDirectory *folderOf(View path, bool *pathFromTree);
    bool checkNoOverlap();
    bool addCentralRecord(const CentralRecord &record, qsizetype index);
    qint64 dataPosition(const CentralRecord &record, const LocalHeaderInfo &info, qint64 offset);
    bool addToTree(LumArchiveEntry *entry, const QString &path);
    struct Facts {
        QDateTime date;
        qint64 uid = -1;
        qint64 gid = -1;
        QString user;
        QString group;
    };
    Facts factsOf(const CentralRecord &record);
    bool addFile(const CentralRecord &record, const QString &path, const QByteArray &bytes);
    bool folderFailure(LumArchiveEntry *entry, const QString &path, qsizetype slash);
    bool skipRecord(qint64 at, int sizeWidth, qint64 fixed);
    void markCentral(qint64 at);
    bool eof(int code)
    {
        return d->fail(LumArchive::FormatError,
                       tr("Invalid ZIP file. Unexpected end of file. (Error code: %1)").arg(code));
    }
    bool bad(const QString &text) { return d->fail(LumArchive::FormatError, text); }

    // Moves forward by reading when the target is near (it is then in the
    // device's buffer), and seeks otherwise.
    bool seekTo(qint64 pos)
    {
        const qint64 gap = pos - dev->pos();
        if (gap == 0) {
            return true;
        }
        if (gap > 0 && gap <= 4096) {
            char scratch[4096];
            return dev->read(scratch, gap) == gap;
        }
        return dev->seek(pos);
    }

    LumZipPrivate *d;
    QIODevice *dev;
    const qint64 deviceSize;
    bool keepRaw;
    qint64 centralAt = -1; // where the first central record really is
    qint64 statedCentralOffset = -1; // where the end record says it is
    QHash<qint64, LocalHeaderInfo> localHeaders; // by where the header is
    CentralRecords centralRecords;
    // Where the central directory starts on the device, whose records are
    // read through centralWindow; -1 while walking the file, whose records
    // are kept in walked.
    qint64 centralStart = -1;
    Window centralWindow;
    QByteArray walked;
    bool localsFromCentral = false; // local headers are read where records say
    Window localWindow;
    QHash<qsizetype, QString> unicodePaths; // by record, from local headers
    // The folder of the last member added and its path as stored, which
    // the next member mostly shares.
    QString lastFolderPath;
    LumArchiveDirectory *lastFolder = nullptr;
    bool lastFolderFromTree = false;
    DosClock dosClock;
};

bool ZipReader::run()
{
    d->rootDir();

    const qint64 start = dev->pos();
    const qint64 writeOffset = d->writeOffset;
    if (readThroughCentral()) {
        return buildTree();
    }
    // Without a central directory that holds together, the records are
    // walked in file order, as a cut or half-written archive needs.
    centralRecords.clear();
    centralStart = -1;
    centralWindow = Window();
    localsFromCentral = false;
    localHeaders.clear();
    centralAt = -1;
    statedCentralOffset = -1;
    d->writeOffset = writeOffset;
    if (!dev->seek(start)) {
        return eof(1);
    }
    char sig[4];
    if (dev->read(sig, 4) != 4) {
        return eof(1);
    }
    bool first = true;
    for (;;) {
        const qint64 at = dev->pos() - 4;
        bool handled = false;
        bool finished = false;
        if (!dispatch(sig, at, &handled, &finished)) {
            return false;
        }
        if (finished) {
            return buildTree();
        }
        if (!handled) {
            if (!first) {
                return bad(tr("Invalid ZIP file. Unrecognized header at offset %1").arg(at));
            }
            const qint64 next = scanForRecord(dev, ScanMode::LocalHeader, 0);
            if (next < 0 || !seekTo(next) || dev->read(sig, 4) != 4) {
                return bad(tr("Invalid ZIP file. Unexpected end of file."));
            }
            first = false;
            continue;
        }
        first = false;
        if (dev->read(sig, 4) != 4) {
            return eof(1);
        }
    }
}

// Reads the members from where the central directory says they are, so
// that bytes between them (junk, a member longer than it says) and a
// member's damaged data hurt no other member: a damaged one fails its own
// read. False, with no error set, where there is no central directory or
// it does not hold together.
bool ZipReader::readThroughCentral()
{
    qint64 start = 0;
    qint64 end = 0;
    quint64 count = 0;
    if (!findCentral(&start, &end, &count) || !dev->seek(start)) {
        return false;
    }
    markCentral(start);
    centralStart = start;
    // The records grow block by block, never copied, however many the end
    // record claims.
    for (qint64 at = 0; at < end - start;) {
        const char *r = nullptr;
        if (windowAt(centralWindow, start + at, Central::Size, &r) != Central::Size
            || !hasSignature(r, CentralHeaderSignature) || read16(r + Central::NameLength) == 0) {
            return false;
        }
        const qint64 recordEnd = at + Central::Size + read16(r + Central::NameLength) + read16(r + Central::ExtraLength)
            + read16(r + Central::CommentLength);
        if (recordEnd > end - start || windowAt(centralWindow, start + at, recordEnd - at, &r) != recordEnd - at
            || !parseCentralRecord(r, at)) {
            return false;
        }
        at = recordEnd;
    }
    // Writers that count past 65535 without Zip64 keep the low bits.
    if (quint64(centralRecords.size()) % 0x10000 != count % 0x10000) {
        return false;
    }
    // Each record reads its own local header once placed, so that no table
    // by offset is needed. Records that share a local header are refused as
    // overlapping.
    localsFromCentral = true;
    return true;
}

// Where the central directory lies (from start to end) and how many records
// the end record counts, found from the end record that closes the device.
bool ZipReader::findCentral(qint64 *start, qint64 *end, quint64 *count)
{
    constexpr qint64 MaxComment = 0xFFFF;
    const qint64 tailStart = qMax<qint64>(0, deviceSize - End::Size - MaxComment);
    if (deviceSize < End::Size || !dev->seek(tailStart)) {
        return false;
    }
    const QByteArray tail = dev->read(deviceSize - tailStart);
    if (tail.size() < End::Size) {
        return false;
    }
    // The end record whose comment reaches to the end of the device.
    qsizetype i = tail.lastIndexOf("PK\5\6", tail.size() - End::Size);
    while (i >= 0 && i + End::Size + read16(tail.constData() + i + End::CommentLength) != tail.size()) {
        i = i > 0 ? tail.lastIndexOf("PK\5\6", i - 1) : -1;
    }
    if (i < 0) {
        return false;
    }
    const char *e = tail.constData() + i;
    const qint64 endAt = tailStart + i;
    *count = read16(e + End::TotalEntries);
    quint64 size = read32(e + End::CentralSize);
    quint64 offset = read32(e + End::CentralOffset);
    *end = endAt;
    if (*count == Max16 || size == Max32 || offset == Max32) {
        // The Zip64 end record, right in front of its locator.
        const qint64 zip64At = endAt - Zip64Locator::Size - Zip64End::Size;
        char z[Zip64End::Size];
        if (zip64At < 0 || !dev->seek(zip64At) || dev->read(z, Zip64End::Size) != Zip64End::Size
            || !hasSignature(z, Zip64EndRecordSignature)) {
            return false;
        }
        *count = read64(z + Zip64End::TotalEntries);
        size = read64(z + Zip64End::CentralSize);
        if (offset == Max32) {
            offset = read64(z + Zip64End::CentralOffset);
        }
        *end = zip64At;
    }
    if (size > quint64(*end) || offset > quint64(*end) - size) {
        return false;
    }
    *start = *end - qint64(size);
    statedCentralOffset = qint64(offset);
    return true;
}

bool ZipReader::dispatch(const char *sig, qint64 at, bool *handled, bool *finished)
{
    *handled = true;
    switch (read32(sig)) {
    case LocalHeaderSignature:
        return readLocalHeader();
    case CentralHeaderSignature:
        return readCentralRecord(at);
    case EndRecordSignature:
        *finished = true;
        return readEndRecord(at);
    case Zip64EndRecordSignature:
        return readZip64EndRecord(at);
    case Zip64LocatorSignature:
        return seekTo(at + Zip64Locator::Size) || eof(1);
    case DigitalSignatureSignature:
        return skipRecord(at, 2, DigitalSignatureFixed);
    case ArchiveExtraDataSignature:
        markCentral(at);
        return skipRecord(at, 4, ArchiveExtraDataFixed);
    default:
        *handled = false;
        return true;
    }
}

void ZipReader::markCentral(qint64 at)
{
    if (centralAt < 0) {
        centralAt = at;
        d->writeOffset = at;
    }
}

// Skips a record whose length field of sizeWidth bytes follows the signature.
bool ZipReader::skipRecord(qint64 at, int sizeWidth, qint64 fixed)
{
    char field[8];
    if (dev->read(field, sizeWidth) != sizeWidth) {
        return eof(1);
    }
    const quint64 length = sizeWidth == 8 ? read64(field) : sizeWidth == 4 ? read32(field) : read16(field);
    const qint64 remaining = deviceSize - (at + fixed);
    if (length > quint64(qMax<qint64>(remaining, 0)) || !seekTo(at + fixed + qint64(length))) {
        return eof(1);
    }
    return true;
}

bool ZipReader::readEndRecord(qint64 at)
{
    markCentral(at);
    char r[End::Size];
    if (dev->read(r + 4, End::Size - 4) == End::Size - 4) {
        const quint32 offset = read32(r + End::CentralOffset);
        if (offset != Max32 || statedCentralOffset < 0) {
            statedCentralOffset = offset;
        }
    }
    return true;
}

bool ZipReader::readZip64EndRecord(qint64 at)
{
    markCentral(at);
    char r[Zip64End::Size];
    if (dev->read(r + 4, Zip64End::Size - 4) != Zip64End::Size - 4) {
        return eof(1);
    }
    statedCentralOffset = clampSize(read64(r + Zip64End::CentralOffset));
    const quint64 length = read64(r + Zip64End::RecordSize);
    const qint64 remaining = deviceSize - (at + Zip64End::SizeCountedFrom);
    if (length > quint64(qMax<qint64>(remaining, 0)) || !seekTo(at + Zip64End::SizeCountedFrom + qint64(length))) {
        return eof(1);
    }
    return true;
}

bool ZipReader::readLocalHeader()
{
    const qint64 headerOffset = dev->pos() - 4;
    QByteArray header;
    LocalHeaderInfo info;
    const QString wrong = parseLocalHeader(headerOffset, &header, &info);
    if (!wrong.isEmpty()) {
        return bad(wrong);
    }
    if (info.extraBroken) {
        return bad(tr("Invalid ZIP File. Broken ExtraField."));
    }
    if (!skipLocalData(header, headerOffset + Local::Size + info.nameLength + info.extraFieldLength, info)) {
        return false;
    }
    localHeaders.insert(headerOffset, info);
    return true;
}

// Reads the local header at headerOffset, the device standing after its
// signature, and leaves the device at its data. Returns what is wrong with
// it, empty when nothing is; a broken extra field is only marked in info.
QString ZipReader::parseLocalHeader(qint64 headerOffset, QByteArray *header, LocalHeaderInfo *info)
{
    header->resize(Local::Size);
    if (dev->read(header->data() + 4, Local::Size - 4) != Local::Size - 4) {
        return tr("Invalid ZIP file. Unexpected end of file. (Error code: %1)").arg(4);
    }
    const char *h = header->constData();
    const int nameLength = read16(h + Local::NameLength);
    const int extraLength = read16(h + Local::ExtraLength);
    const QByteArray name = nameLength > 0 ? dev->read(nameLength) : QByteArray();
    const QByteArray extra = nameLength > 0 && name.size() == nameLength ? dev->read(extraLength) : QByteArray();
    return parseLocalFields(headerOffset, h, name, extra, info);
}

// The facts of the local header at headerOffset whose fixed part is h, with
// what the device holds of its name and extra field.
QString ZipReader::parseLocalFields(qint64 headerOffset, const char *h, const QByteArray &name, const QByteArray &extra,
                                    LocalHeaderInfo *info)
{
    const int nameLength = read16(h + Local::NameLength);
    const int extraLength = read16(h + Local::ExtraLength);

    info->modificationTime = dosClock.seconds(read16(h + Local::DosTime), read16(h + Local::DosDate));
    info->nameLength = nameLength;
    info->extraFieldLength = extraLength;
    info->headerOffset = headerOffset;

    if (nameLength == 0) {
        return tr("Invalid ZIP file. Negative name length");
    }
    if (name.size() < nameLength) {
        return tr("Invalid ZIP file. Name not completely read (#2)");
    }
    info->extraBroken = !parseLocalExtra(extra, *info);
    info->unicodePath = unicodePathFrom(extra.constData(), int(extra.size()), name);
    unixIdsFromExtra(extra.constData(), int(extra.size()), true, &info->uid, &info->gid);
    return QString();
}

// Finds the end of a member's data and moves past it (and past a data
// descriptor that follows it).
bool ZipReader::skipLocalData(const QByteArray &header, qint64 dataStart, const LocalHeaderInfo &info)
{
    const char *h = header.constData();
    const quint16 flags = read16(h + Local::Flags);
    const int method = read16(h + Local::Method);
    const quint32 compressedSize = read32(h + Local::CompressedSize);
    const quint32 uncompressedSize = read32(h + Local::UncompressedSize);
    seekTo(dataStart);
    if (flags & Flag::DataDescriptor) {
        const qint64 next = scanForRecord(dev, ScanMode::Descriptor, dataStart, info.zip64Seen);
        if (next < 0 || !seekTo(next)) {
            return bad(tr("Could not seek to next header token"));
        }
        return true;
    }
    const qint64 available = qMax<qint64>(deviceSize - dataStart, 0);
    const qint64 dataLength = compressedSize != Max32 ? qint64(compressedSize)
        : info.zip64CompressedSeen                    ? info.zip64CompressedSize
                                                      : std::numeric_limits<qint64>::max();
    const qint64 size =
        uncompressedSize == Max32 && info.zip64Seen ? info.zip64UncompressedSize : qint64(uncompressedSize);
    if (method == Method::Stored && size > 0 && size < SmallStoredMember) {
        if (size > available) {
            return bad(tr("Invalid ZIP file. Unexpected end of file. (#5)"));
        }
        seekTo(dataStart + size);
    } else if (dataLength > available) {
        // The size cannot be right; find the next record instead.
        const qint64 next = scanForRecord(dev, ScanMode::AnyHeader, dataStart);
        if (next < 0 || !seekTo(next)) {
            return bad(tr("Could not seek to next header token"));
        }
        return true;
    } else if (!seekTo(dataStart + dataLength)) {
        return bad(tr("Could not seek to file compressed size"));
    }
    char next[4];
    if (dev->peek(next, 4) != 4) {
        return bad(tr("Invalid ZIP file. Unexpected end of file. (#1)"));
    }
    const qint64 at = dev->pos();
    if (hasSignature(next, DataDescriptorSignature)) {
        seekTo(at + Descriptor::Size);
    } else if (!isRecordSignature(next) && !hasSignature(next, Zip64EndRecordSignature)) {
        // The CRC of a data descriptor without signature; its sizes follow.
        seekTo(at + Descriptor::Size - 4);
    }
    return true;
}

// Times come from the first 47 bytes of the field only; Zip64 sizes are
// looked for in all of it, since tools put them after other blocks.
bool ZipReader::parseLocalExtra(const QByteArray &extra, LocalHeaderInfo &info)
{
    const int window = qMin(int(extra.size()), ExtraTimeWindow);
    bool ok = true;
    forEachExtraBlock(extra.constData(), int(extra.size()), [&](quint16 id, const char *f, int length, int at) {
        if (id == ExtraId::Zip64) {
            if (length >= 8) {
                info.zip64UncompressedSize = clampSize(read64(f));
                info.zip64Seen = true;
            }
            if (length >= 16) {
                info.zip64CompressedSize = clampSize(read64(f + 8));
                info.zip64CompressedSeen = true;
            }
        } else if (length <= window - at - ExtraBlockHeader) {
            ok = parseTimestampBlock(id, f, length, info);
        }
        return ok;
    });
    return ok;
}

// A complete extended-timestamp block decides the modification time: an
// old Unix block counts only when none precedes it. False for a block too
// short for what it says it holds.
bool ZipReader::parseTimestampBlock(quint16 id, const char *f, int length, LocalHeaderInfo &info)
{
    if (id == ExtraId::InfoZipUnixOld) {
        if (!info.timestampSeen) {
            if (length < 8) {
                return false;
            }
            info.modificationTime = read32(f + 4);
        }
        return true;
    }
    if (id != ExtraId::ExtendedTimestamp) {
        return true;
    }
    if (length == 0) {
        return false;
    }
    const int flag = uchar(f[0]);
    int used = 1;
    if (flag & 1) {
        if (length < 5) {
            return false;
        }
        info.modificationTime = read32(f + 1);
        used = 5;
    }
    bool complete = true;
    if (flag & 2) {
        complete = length - used >= 4;
        used += 4;
    }
    if (complete && (flag & 4)) {
        complete = length - used >= 4;
    }
    if (complete) {
        info.timestampSeen = true;
    }
    return true;
}

bool ZipReader::readCentralRecord(qint64 start)
{
    markCentral(start);
    char r[Central::Size];
    if (dev->read(r + 4, Central::Size - 4) != Central::Size - 4) {
        return bad(tr("Invalid ZIP file, central entry too short (not long enough for valid entry)"));
    }
    write32(r, CentralHeaderSignature);
    const int nameLength = read16(r + Central::NameLength);
    const int extraLength = read16(r + Central::ExtraLength);
    const int commentLength = read16(r + Central::CommentLength);
    if (nameLength == 0) {
        return bad(tr("Invalid ZIP file, file path name length smaller or equal to zero"));
    }
    // What the device holds of the rest; reading on is cheaper than seeking
    // past these few bytes.
    const QByteArray name = dev->read(nameLength);
    const QByteArray tail = dev->read(extraLength + commentLength);
    const qint64 at = walked.size();
    walked.append(r, Central::Size);
    walked.append(name);
    walked.append(tail);
    parseCentralRecord(walked.constData() + at, at);
    CentralRecord &record = centralRecords.last();
    record.nameLength = quint16(name.size());
    record.extraLength = quint16(qMin<qsizetype>(extraLength, tail.size()));
    record.commentLength = quint16(tail.size() - record.extraLength);
    return seekTo(start + Central::Size + nameLength + extraLength + commentLength)
        || bad(tr("Could not seek to next entry"));
}

// The fixed fields of the record whose bytes are r, at in the central
// bytes; the device is not touched.
bool ZipReader::parseCentralRecord(const char *r, qint64 at)
{
    CentralRecord record;
    record.at = at;
    record.host = uchar(r[Central::HostSystem]);
    record.flags = read16(r + Central::Flags);
    record.method = read16(r + Central::Method);
    record.versionNeeded = uchar(r[Central::VersionNeeded]);
    record.dosTime = read16(r + Central::DosTime);
    record.crc = read32(r + Central::Crc);
    record.compressedSize = read32(r + Central::CompressedSize);
    record.uncompressedSize = read32(r + Central::UncompressedSize);
    record.attributes = read32(r + Central::ExternalAttributes);
    record.headerOffset = read32(r + Central::LocalHeaderOffset);
    record.nameLength = read16(r + Central::NameLength);
    record.extraLength = read16(r + Central::ExtraLength);
    record.commentLength = read16(r + Central::CommentLength);
    centralRecords.append(record);
    return true;
}

// Zip64 extended information: 64-bit values for exactly those fields that
// hold 0xFFFFFFFF, in this order.
void ZipReader::applyZip64(CentralRecord &record)
{
    if (record.compressedSize != Max32 && record.uncompressedSize != Max32 && record.headerOffset != Max32) {
        return;
    }
    const QByteArray extra = extraOf(record);
    forEachExtraBlock(extra.constData(), int(extra.size()), [&](quint16 id, const char *f, int length, int) {
        if (id != ExtraId::Zip64) {
            return true;
        }
        int used = 0;
        for (quint64 *field : {&record.uncompressedSize, &record.compressedSize, &record.headerOffset}) {
            if (*field == Max32 && length - used >= 8) {
                *field = read64(f + used);
                used += 8;
            }
        }
        return false;
    });
}

// The local header's Zip64 sizes where the central record gives none.
void ZipReader::applyLocalSizes(CentralRecord &record, const LocalHeaderInfo &info)
{
    if (record.uncompressedSize == Max32 && info.zip64Seen) {
        record.uncompressedSize = quint64(info.zip64UncompressedSize);
    }
    if (record.compressedSize == Max32 && info.zip64CompressedSeen) {
        record.compressedSize = quint64(info.zip64CompressedSize);
    }
}

// Bytes in front that the offsets do not count (a self-extractor stub,
// "cat stub x.zip"): the central directory lies that much further on than
// the end record says.
qint64 ZipReader::stubPrefix() const
{
    if (centralAt >= 0 && statedCentralOffset >= 0 && centralAt > statedCentralOffset) {
        return centralAt - statedCentralOffset;
    }
    return 0;
}

// Where the local header of a record (its Zip64 field applied) lies.
qint64 ZipReader::localOffsetOf(const CentralRecord &record) const
{
    return clampSize(record.headerOffset) + stubPrefix();
}

bool ZipReader::buildTree()
{
    d->prefixLength = stubPrefix();
    for (qsizetype i = 0; i < centralRecords.size(); ++i) {
        placeRecord(centralRecords[i], i);
    }
    localWindow = Window();
    if (!checkNoOverlap()) {
        return false;
    }
    for (qsizetype i = 0; i < centralRecords.size(); ++i) {
        if (!addCentralRecord(centralRecords.at(i), i)) {
            return false;
        }
        centralRecords.dropBefore(i + 1);
    }
    return true;
}

// Resolves what the record leaves to the Zip64 field and the local header.
void ZipReader::placeRecord(CentralRecord &record, qsizetype index)
{
    applyZip64(record);
    // The local header met at the place the record names (not one of the
    // same name: an archive may hold a name twice).
    record.localOffset = localOffsetOf(record);
    LocalHeaderInfo info;
    if (localsFromCentral) {
        // Small members lie close together, and a read takes the headers of
        // many; the header of a large one is read alone.
        const qint64 next =
            index + 1 < centralRecords.size() ? localOffsetOf(centralRecords.at(index + 1)) - record.localOffset : -1;
        localWindow.readAhead = next > 0 && next < 32 * 1024 ? 64 * 1024 : 4 * 1024;
        // A local header that does not hold together, or a broken time in
        // its extra field, costs the member only the local facts.
        if (!readLocalAt(record.localOffset, &info)) {
            info = LocalHeaderInfo();
        }
    } else if (const auto found = localHeaders.constFind(record.localOffset); found != localHeaders.constEnd()) {
        info = found.value();
    }
    if (info.headerOffset != record.localOffset) {
        info.modificationTime = quint32(::time(nullptr));
    }
    applyLocalSizes(record, info);
    record.dataStart = dataPosition(record, info, record.localOffset);
    record.modificationTime = info.modificationTime;
    // ids from 0xFFFFFFFF up are none already
    record.localUid = info.uid >= 0 ? quint32(info.uid) : CentralRecord::NoId;
    record.localGid = info.gid >= 0 ? quint32(info.gid) : CentralRecord::NoId;
    if (!info.unicodePath.isEmpty()) {
        unicodePaths.insert(index, info.unicodePath);
    }
}

// The local header at offset, read through the window; false where there
// is none or it does not hold together.
bool ZipReader::readLocalAt(qint64 offset, LocalHeaderInfo *info)
{
    const char *h = nullptr;
    if (offset > deviceSize - Local::Size || windowAt(localWindow, offset, Local::Size, &h) < Local::Size
        || !hasSignature(h, LocalHeaderSignature)) {
        // No local header there: the member fails when it is read.
        return false;
    }
    const int nameLength = read16(h + Local::NameLength);
    const int extraLength = read16(h + Local::ExtraLength);
    char fixed[Local::Size];
    memcpy(fixed, h, Local::Size);
    const char *rest = nullptr;
    const qint64 got = windowAt(localWindow, offset + Local::Size, nameLength + extraLength, &rest);
    const QByteArray name = QByteArray::fromRawData(rest, qMin<qint64>(got, nameLength));
    const QByteArray extra = QByteArray::fromRawData(rest + name.size(), qMax<qint64>(got - nameLength, 0));
    return parseLocalFields(offset, fixed, name, extra, info).isEmpty();
}

// Up to length bytes of the device from pos, as *bytes, valid until the
// window moves; how many there are.
qint64 ZipReader::windowAt(Window &window, qint64 pos, qint64 length, const char **bytes)
{
    if (pos < window.start || pos + length > window.start + window.bytes.size()) {
        window.bytes.clear();
        window.start = pos;
        if (pos >= deviceSize || (dev->pos() != pos && !dev->seek(pos))) {
            *bytes = window.bytes.constData();
            return 0;
        }
        window.bytes.resize(qsizetype(qMin(qMax(length, window.readAhead), deviceSize - pos)));
        const qint64 got = dev->read(window.bytes.data(), window.bytes.size());
        window.bytes.resize(qsizetype(qMax<qint64>(got, 0)));
    }
    *bytes = window.bytes.constData() + (pos - window.start);
    return qBound<qint64>(0, window.start + window.bytes.size() - pos, length);
}

// The whole record, its comment too; the central directory was checked to
// hold it.
const char *ZipReader::bytesOf(const CentralRecord &record)
{
    if (centralStart < 0) {
        return walked.constData() + record.at;
    }
    const qint64 length = Central::Size + record.nameLength + record.extraLength + record.commentLength;
    const char *bytes = nullptr;
    if (windowAt(centralWindow, centralStart + record.at, length, &bytes) == length) {
        return bytes;
    }
    // read before, gone now: the member gets no name, which is refused
    centralWindow.bytes = QByteArray(length, '\0');
    centralWindow.start = -length - 1;
    return centralWindow.bytes.constData();
}

// Members whose local header and data share bytes with another's, or with
// the central directory, are refused as Info-ZIP does: many records on the
// same bytes turn a small file into a huge extraction. A record pointing
// past the end of the device shares nothing; reading it fails instead.
bool ZipReader::checkNoOverlap()
{
    QList<const CentralRecord *> placed;
    placed.reserve(centralRecords.size());
    for (qsizetype i = 0; i < centralRecords.size(); ++i) {
        const CentralRecord &record = centralRecords.at(i);
        if (record.localOffset < deviceSize) {
            placed.append(&record);
        }
    }
    // Writers put the records in the order of their members: sorted already.
    const auto before = [](const CentralRecord *a, const CentralRecord *b) { return a->localOffset < b->localOffset; };
    if (!std::is_sorted(placed.begin(), placed.end(), before)) {
        std::stable_sort(placed.begin(), placed.end(), before);
    }
    const auto textOf = [this](const CentralRecord *record) {
        return decodeName(cutAtNul(nameOf(*record)), record->flags);
    };
    const qint64 centralStart = centralAt >= 0 ? centralAt : deviceSize;
    const CentralRecord *previous = nullptr;
    qint64 previousEnd = 0;
    for (const CentralRecord *record : std::as_const(placed)) {
        if (previous && record->localOffset < previousEnd) {
            return d->fail(LumArchive::CorruptDataError,
                           tr("Invalid ZIP file: the data of %1 overlaps that of %2 (a possible zip bomb)")
                               .arg(textOf(record), textOf(previous)));
        }
        const qint64 end = record->dataStart + clampSize(record->compressedSize);
        if (record->localOffset >= centralStart || end > centralStart) {
            return d->fail(LumArchive::CorruptDataError,
                           tr("Invalid ZIP file: the data of %1 overlaps the central directory").arg(textOf(record)));
        }
        previous = record;
        previousEnd = end;
    }
    return true;
}

qint64 ZipReader::dataPosition(const CentralRecord &record, const LocalHeaderInfo &info, qint64 offset)
{
    if (info.headerOffset == offset) {
        // The local header's own lengths: its name may differ from the record's.
        return offset + Local::Size + info.nameLength + info.extraFieldLength;
    }
    // No local header of that name at that offset was met: take the
    // lengths from the local header the record points to.
    char h[Local::Size];
    if (offset < deviceSize && seekTo(offset) && dev->read(h, Local::Size) == Local::Size
        && hasSignature(h, LocalHeaderSignature)) {
        return offset + Local::Size + read16(h + Local::NameLength) + read16(h + Local::ExtraLength);
    }
    return offset + Local::Size + record.nameLength + info.extraFieldLength;
}

// The member's path as stored: from a Unicode Path field that matches its
// name, else its name decoded.
QString ZipReader::pathOf(const CentralRecord &record, qsizetype index)
{
    const QByteArray name = nameOf(record);
    const QByteArray extra = extraOf(record);
    QString path = record.extraLength > 0 ? unicodePathFrom(extra.constData(), int(extra.size()), name) : QString();
    if (path.isEmpty()) {
        const auto local = unicodePaths.constFind(index);
        path = local != unicodePaths.constEnd() ? local.value() : decodeName(cutAtNul(name), record.flags);
    }
    return path;
}

bool ZipReader::addCentralRecord(const CentralRecord &record, qsizetype index)
{
    const QByteArray extra = extraOf(record);
    const mode_t unixMode = mode_t(record.attributes >> 16);
    // As bsdtar and 7-Zip tell a directory without the slash: by its Unix
    // mode where there is one, else by its MS-DOS attribute.
    const bool directoryByMode =
        record.host == HostUnix && unixMode != 0 ? S_ISDIR(unixMode) : (record.attributes & DosDirectoryAttribute) != 0;
    // Most members are files of a plain ASCII path: their name and folder
    // come from its bytes, and the path is made only where needed.
    const QByteArray bytes = nameOf(record);
    if (!directoryByMode && !bytes.endsWith('/') && isPlainAscii(bytes) && !unicodePaths.contains(index)
        && (record.extraLength == 0 || unicodePathFrom(extra.constData(), int(extra.size()), bytes).isEmpty())) {
        return addFile(record, QString(), bytes);
    }
    const QString path = pathOf(record, index);
    if (!directoryByMode && !path.endsWith(QLatin1Char('/'))) {
        return addFile(record, path, QByteArray());
    }
    QString entryPath = path;
    if (path.endsWith(QLatin1Char('/'))) {
        entryPath.chop(1);
    }
    const mode_t access = record.host == HostUnix ? mode_t(unixMode | 040700) : mode_t(040755);
    const qsizetype slash = entryPath.lastIndexOf(QLatin1Char('/'));
    const QString entryName = entryPath.mid(slash + 1);
    if (entryName.isEmpty()) {
        return bad(tr("Invalid ZIP file, found empty entry name"));
    }
    const Facts facts = factsOf(record);
    auto *listed =
        new LumArchiveDirectory(d->q, entryName, int(access), facts.date, facts.user, facts.group, QString());
    LumEntryIds::set(listed, facts.uid, facts.gid);
    auto *existing = const_cast<LumArchiveEntry *>(d->rootDir()->entry(QDir::cleanPath(entryPath)));
    if (existing && existing->isDirectory()) {
        // Listed after its contents: the folder made for them takes the
        // entry's own mode, time and owner.
        LumArchiveDirectoryPrivate::takeListed(static_cast<LumArchiveDirectory *>(existing), listed);
        delete listed;
        return true;
    }
    return addToTree(listed, entryPath);
}

// What every member gives its entry beside its name; keeps the record for
// appending.
ZipReader::Facts ZipReader::factsOf(const CentralRecord &record)
{
    Facts facts;
    // in UTC: the entry gives it in local time when asked, sparing each
    // entry a time zone lookup now
    if (record.modificationTime != 0xffffffffu) {
        facts.date = QDateTime::fromSecsSinceEpoch(qint64(record.modificationTime), Qt::UTC);
    }
    // The owner the archive records, named as this system names it; none
    // (not the reader's own) where it records none.
    facts.uid = record.localUid == CentralRecord::NoId ? -1 : qint64(record.localUid);
    facts.gid = record.localGid == CentralRecord::NoId ? -1 : qint64(record.localGid);
    if (record.extraLength > 0) {
        const QByteArray extra = extraOf(record);
        unixIdsFromExtra(extra.constData(), int(extra.size()), false, &facts.uid, &facts.gid);
    }
    LumArchivePrivate *base = LumArchivePrivate::get(d->q);
    if (facts.uid >= 0) {
        facts.user = base->localOwner(uint(facts.uid));
    }
    if (facts.gid >= 0) {
        facts.group = base->localGroup(uint(facts.gid));
    }
    if (keepRaw) {
        LumZipRecord kept;
        kept.name = QByteArray(nameOf(record).constData(), record.nameLength);
        kept.raw =
            QByteArray(bytesOf(record), Central::Size + record.nameLength + record.extraLength + record.commentLength);
        d->addRecord(std::move(kept));
    }
    return facts;
}

// Adds the file of the record stored under path, or, where path is empty,
// under the plain ASCII bytes.
bool ZipReader::addFile(const CentralRecord &record, const QString &path, const QByteArray &bytes)
{
    const qsizetype slash = path.isEmpty() ? bytes.lastIndexOf('/') : path.lastIndexOf(QLatin1Char('/'));
    const QString entryName = path.isEmpty()
        ? QString::fromLatin1(bytes.constData() + slash + 1, bytes.size() - slash - 1)
        : path.mid(slash + 1);
    if (entryName.isEmpty()) {
        return bad(tr("Invalid ZIP file, found empty entry name"));
    }
    const auto fullPath = [&] { return path.isEmpty() ? QString::fromLatin1(bytes) : path; };
    const Facts facts = factsOf(record);
    const QByteArray extra = extraOf(record);
    const mode_t access = record.host == HostUnix ? mode_t(record.attributes >> 16) : mode_t(0100644);
    const qint64 position = record.dataStart;
    const qint64 size = clampSize(record.uncompressedSize);
    const qint64 compressedSize = clampSize(record.compressedSize);
    // A link's target is its data, read now, so opening never holds the
    // members' bytes; 7-Zip deflates them.
    const LumZipEncryption encryption = LumZipEncryption::fromRecord(record.flags, record.method, extra, record.crc,
                                                                     record.dosTime, record.versionNeeded);
    QString linkTarget;
    if (S_ISLNK(mode_t(access)) && size > 0 && size <= MaxLinkTarget && position < deviceSize) {
        // An encrypted link is read with the password set, if any: opening
        // does not prompt.
        LumZipDecryption decryption;
        decryption.encryption = encryption;
        decryption.path = fullPath();
        LumZipFileEntryPrivate::usePasswordsOf(d->q, &decryption, false);
        const QByteArray target = LumZipFileEntryPrivate::readPrefix(dev, position, compressedSize, size, record.method,
                                                                     record.flags, MaxLinkTarget, &decryption);
        linkTarget = decodeName(cutAtNul(target), record.flags);
    }
    // The path is kept only where the tree does not give it back.
    auto *entry = new LumZipFileEntry(d->q, entryName, int(access), facts.date, facts.user, facts.group, linkTarget,
                                      QString(), position, size, record.method, compressedSize);
    LumEntryIds::set(entry, facts.uid, facts.gid);
    entry->setHeaderStart(record.localOffset);
    entry->setCRC32(record.crc);
    LumZipFileEntryPrivate::get(entry)->flags = record.flags;
    if (encryption.isEncrypted()) {
        LumEntryExtras::edit(entry).encrypted = true;
        LumZipFileEntryPrivate::editMore(entry).encryption = encryption;
    }
    bool pathFromTree = true;
    LumArchiveDirectory *folder = nullptr;
    if (slash < 0) {
        folder = d->rootDir();
    } else if (path.isEmpty()) {
        folder = folderOf(QLatin1String(bytes.constData(), slash), &pathFromTree);
    } else {
        folder = folderOf(QStringView(path).left(slash), &pathFromTree);
    }
    if (!folder) {
        return folderFailure(entry, fullPath(), slash);
    }
    if (!pathFromTree) {
        LumZipEntryMore &more = LumZipFileEntryPrivate::editMore(entry);
        more.path = fullPath();
        more.pathKnown = true;
    }
    folder->addEntryV2(entry);
    return true;
}

// The folder at path (as stored), made where missing; null when a file is
// in the way. pathFromTree tells whether the folder's place in the tree
// spells the path as stored.
template<typename View>
LumArchiveDirectory *ZipReader::folderOf(View path, bool *pathFromTree)
{
    // Members come folder by folder: the last one is mostly the one again.
    // Folders of the tree stay while it is being read.
    if (!lastFolder || path != lastFolderPath) {
        lastFolderPath = path.toString();
        lastFolder = d->findOrCreate(QDir::cleanPath(lastFolderPath));
        lastFolderFromTree = lastFolder && lastFolder->path() == lastFolderPath;
    }
    *pathFromTree = lastFolderFromTree;
    return lastFolder;
}

bool ZipReader::folderFailure(LumArchiveEntry *entry, const QString &path, qsizetype slash)
{
    const QString folderPath = QDir::cleanPath(path.left(slash));
    const QString entryName = entry->name();
    delete entry;
    return bad(tr("File %1 is in folder %2, but %3 is actually a file.").arg(entryName, folderPath, folderPath));
}

// Adds an entry below the folder of its path. False (with the error set)
// only when that folder cannot be had; a refused name is not an error.
bool ZipReader::addToTree(LumArchiveEntry *entry, const QString &path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    bool pathFromTree = true;
    LumArchiveDirectory *folder = slash < 0 ? d->rootDir() : folderOf(QStringView(path).left(slash), &pathFromTree);
    if (!folder) {
        return folderFailure(entry, path, slash);
    }
    folder->addEntryV2(entry);
    return true;
}
} // namespace

LumZipLocalFields lumZipLocalFields(const char *header, const QByteArray &name, const QByteArray &extra)
{
    LocalHeaderInfo info;
    info.modificationTime = DosClock().seconds(read16(header + Local::DosTime), read16(header + Local::DosDate));
    LumZipLocalFields fields;
    fields.extraBroken = !ZipReader::parseLocalExtra(extra, info);
    fields.modificationTime = info.modificationTime;
    fields.size = info.zip64Seen ? info.zip64UncompressedSize : -1;
    fields.compressedSize = info.zip64CompressedSeen ? info.zip64CompressedSize : -1;
    fields.path = unicodePathFrom(extra.constData(), int(extra.size()), name);
    if (fields.path.isEmpty()) {
        fields.path = decodeName(cutAtNul(name), read16(header + Local::Flags));
    }
    unixIdsFromExtra(extra.constData(), int(extra.size()), true, &fields.uid, &fields.gid);
    return fields;
}

void LumZipPrivate::checkStart(LumStartCheck *check)
{
    const QByteArray &head = check->head;
    for (qsizetype i = head.indexOf("PK"); i >= 0 && i + 4 <= head.size(); i = head.indexOf("PK", i + 1)) {
        if (isRecordSignature(head.constData() + i)) {
            return;
        }
    }
    if (head.size() < MaxStubFromStream) {
        check->verdict = LumStartCheck::NeedMore;
        return;
    }
    check->verdict = LumStartCheck::Refused;
    check->refused =
        LumStatus(LumArchive::FormatError, tr("Invalid ZIP file. Unrecognized header at offset %1").arg(0));
}

bool LumZipPrivate::readArchive(QIODevice *dev, bool keepRaw)
{
    ZipReader reader(this, dev, keepRaw);
    return reader.run();
}

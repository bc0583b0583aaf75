#include "lumzip.h"

#include "lumarchive_debug_p.h"
#include "lumzip_p.h"

#include <QDir>
#include <QHash>

#include <ctime>

using namespace LumZipBytes;

LumZip::LumZip(const QString &fileName)
    : LumArchive(fileName)
    , d(new LumZipPrivate(this))
{
}

LumZip::LumZip(QIODevice *dev)
    : LumArchive(dev)
    , d(new LumZipPrivate(this))
{
}

LumZip::~LumZip()
{
    if (isOpen()) {
        close();
    }
    d->clearRecords();
    delete d;
}

void LumZip::setCompression(Compression c)
{
    d->compressionMethod = c != Stored ? 8 : 0;
}

LumZip::Compression LumZip::compression() const
{
    return d->compressionMethod == 8 ? Deflated : Stored;
}

void LumZip::setExtraField(ExtraField ef)
{
    d->extraFieldMode = ef;
}

LumZip::ExtraField LumZip::extraField() const
{
    return static_cast<ExtraField>(d->extraFieldMode);
}

void LumZip::virtual_hook(int id, void *data)
{
    LumArchive::virtual_hook(id, data);
}

int LumZipPrivate::addRecord(const LumZipRecord &record)
{
    const int index = int(fileList.size());
    fileList.append(record);
    recordsByPath.insert(record.path, index);
    if (record.entry) {
        record.entry->d->owner = this;
        record.entry->d->record = index;
    }
    return index;
}

void LumZipPrivate::forgetEntry(LumZipFileEntry *entry)
{
    const int index = entry->d->record;
    if (index >= 0 && index < fileList.size() && fileList[index].entry == entry) {
        // The record as read stays, so appending keeps what the tree could not hold.
        fileList[index].entry = nullptr;
        fileList[index].parent = nullptr;
    }
    if (currentFile == entry) {
        currentFile = nullptr;
    }
}

void LumZipPrivate::replacePath(const QString &path)
{
    const QList<int> indexes = recordsByPath.values(path);
    for (int index : indexes) {
        LumZipRecord &record = fileList[index];
        if (LumZipFileEntry *entry = record.entry) {
            if (record.parent) {
                record.parent->removeEntry(entry);
            }
            delete entry;
        }
        record.entry = nullptr;
        record.parent = nullptr;
        record.raw.clear();
    }
    recordsByPath.remove(path);
}

void LumZipPrivate::clearRecords()
{
    for (LumZipRecord &record : fileList) {
        if (record.entry) {
            record.entry->d->owner = nullptr;
            record.entry->d->record = -1;
        }
    }
    fileList.clear();
    recordsByPath.clear();
    currentFile = nullptr;
    currentRecord = -1;
}

bool LumZipPrivate::fail(const QString &text)
{
    q->setErrorString(text);
    return false;
}

LumArchiveDirectory *LumZipPrivate::rootDir()
{
    return q->rootDir();
}

LumArchiveDirectory *LumZipPrivate::findOrCreate(const QString &path)
{
    return q->findOrCreate(path);
}

QDateTime LumZipPrivate::dateTimeFromSeconds(quint32 seconds)
{
    return LumZip::dateTimeFromSeconds(seconds);
}

namespace
{
// Facts of one local header that the central records need.
struct LocalHeaderInfo
{
    quint32 modificationTime = 0;
    int extraFieldLength = 0;
    qint64 zip64UncompressedSize = 0;
    qint64 zip64CompressedSize = 0;
    qint64 headerOffset = -1;
    bool timestampSeen = false;
    bool zip64Seen = false;
    bool zip64CompressedSeen = false;
};

enum class ScanMode {
    LocalHeader, // resynchronising in front of the first record
    AnyHeader, // data of unknown length
    Descriptor, // data followed by a data descriptor
};

constexpr int ScanLookBehind = 24;
constexpr int ScanLookAhead = 32;

quint32 secondsFromDos(quint16 time, quint16 date)
{
    const QDateTime dt(QDate(1980 + (date >> 9), (date >> 5) & 0xF, date & 0x1F),
                       QTime(time >> 11, (time >> 5) & 0x3F, (time & 0x1F) * 2), Qt::LocalTime);
    return quint32(dt.toSecsSinceEpoch());
}

// 64-bit sizes and offsets from the archive, kept small enough that adding
// header lengths to them cannot overflow.
qint64 clampSize(quint64 v)
{
    constexpr quint64 limit = quint64(1) << 62;
    return qint64(qMin(v, limit));
}

// Whether the bytes at i (absolute position at) end a stretch of data that
// began at dataStart; returns where reading continues, or -1.
qint64 examineCandidate(const QByteArray &buf, qsizetype i, qint64 at, ScanMode mode, qint64 dataStart,
                        qint64 bufStart, bool preferZip64)
{
    const char *p = buf.constData() + i;
    const qsizetype avail = buf.size() - i;
    if (avail < 4 || p[1] != 'K') {
        return -1;
    }
    const bool isDescriptor = p[2] == 7 && p[3] == 8;
    const bool isLocal = p[2] == 3 && p[3] == 4;
    const bool isCentral = p[2] == 1 && p[3] == 2;
    const bool isEnd = p[2] == 5 && p[3] == 6;
    switch (mode) {
    case ScanMode::LocalHeader:
        return isLocal ? at : -1;
    case ScanMode::AnyHeader:
        if (isDescriptor) {
            return at + 16;
        }
        return isLocal || isCentral ? at : -1;
    case ScanMode::Descriptor:
        break;
    }
    const qint64 length = at - dataStart;
    if (isDescriptor) {
        // The compressed size in the descriptor must match the data just
        // scanned, which tells a real descriptor from bytes of the data.
        const bool fits32 = avail >= 16 && get32(p + 8) == quint32(length);
        const bool fits64 = avail >= 24 && get64(p + 8) == quint64(length);
        if (fits32 && fits64) {
            const bool next32 = avail >= 20 && p[16] == 'P' && p[17] == 'K';
            const bool next64 = avail >= 28 && p[24] == 'P' && p[25] == 'K';
            if (next32 != next64) {
                return next64 ? at + 24 : at + 16;
            }
            return preferZip64 ? at + 24 : at + 16;
        }
        if (fits32) {
            return at + 16;
        }
        return fits64 ? at + 24 : -1;
    }
    if (isLocal || isCentral || isEnd) {
        // A descriptor without signature right in front of the next record.
        if (at - 12 >= dataStart && at - 12 >= bufStart && get32(p - 8) == quint32(length - 12)) {
            return at;
        }
        if (at - 20 >= dataStart && at - 20 >= bufStart && get64(p - 16) == quint64(length - 20)) {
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

// The zip walk of one openArchive call.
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
    bool readLocalHeader();
    bool parseLocalExtra(const QByteArray &extra, LocalHeaderInfo &info);
    bool readCentralRecord(qint64 start);
    bool addToTree(LumArchiveEntry *entry, const QString &path, LumArchiveDirectory **parent);
    bool skipRecord(qint64 at, int sizeWidth, qint64 fixed);
    void markCentral(qint64 at);
    bool eof(int code)
    {
        return d->fail(tr("Invalid ZIP file. Unexpected end of file. (Error code: %1)").arg(code));
    }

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
    bool centralSeen = false;
    QString user;
    QString group;
    QHash<QByteArray, LocalHeaderInfo> localHeaders;
};

bool ZipReader::run()
{
    LumArchiveDirectory *root = d->rootDir();
    user = root->user();
    group = root->group();

    char sig[4];
    if (dev->read(sig, 4) != 4) {
        return eof(1);
    }
    bool first = true;
    for (;;) {
        const qint64 at = dev->pos() - 4;
        bool handled = true;
        if (isSignature(sig, 3, 4)) {
            if (!readLocalHeader()) {
                return false;
            }
        } else if (isSignature(sig, 1, 2)) {
            if (!readCentralRecord(at)) {
                return false;
            }
        } else if (isSignature(sig, 5, 6)) {
            markCentral(at);
            return true;
        } else if (isSignature(sig, 6, 6)) {
            // Zip64 end record: its own size follows, counted from offset 12.
            markCentral(at);
            if (!skipRecord(at, 8, 12)) {
                return false;
            }
        } else if (isSignature(sig, 6, 7)) {
            if (!seekTo(at + 20)) {
                return eof(1);
            }
        } else if (isSignature(sig, 5, 5)) {
            if (!skipRecord(at, 2, 6)) {
                return false;
            }
        } else if (isSignature(sig, 6, 8)) {
            markCentral(at);
            if (!skipRecord(at, 4, 8)) {
                return false;
            }
        } else {
            handled = false;
        }
        if (!handled) {
            if (!first) {
                return d->fail(tr("Invalid ZIP file. Unrecognized header at offset %1").arg(at));
            }
            const qint64 next = scanForRecord(dev, ScanMode::LocalHeader, 0);
            if (next < 0 || !seekTo(next) || dev->read(sig, 4) != 4) {
                return d->fail(tr("Invalid ZIP file. Unexpected end of file."));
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

void ZipReader::markCentral(qint64 at)
{
    if (!centralSeen) {
        centralSeen = true;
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
    const quint64 length = sizeWidth == 8 ? get64(field) : sizeWidth == 4 ? get32(field) : get16(field);
    const qint64 remaining = deviceSize - (at + fixed);
    if (length > quint64(qMax<qint64>(remaining, 0)) || !seekTo(at + fixed + qint64(length))) {
        return eof(1);
    }
    return true;
}

bool ZipReader::readLocalHeader()
{
    const qint64 headerOffset = dev->pos() - 4;
    char h[26];
    if (dev->read(h, 26) != 26) {
        return eof(4);
    }
    const quint16 flags = get16(h + 2);
    const quint16 method = get16(h + 4);
    const quint32 compressedSize = get32(h + 14);
    const quint32 uncompressedSize = get32(h + 18);
    const int nameLength = get16(h + 22);
    const int extraLength = get16(h + 24);

    LocalHeaderInfo info;
    info.modificationTime = secondsFromDos(get16(h + 6), get16(h + 8));
    info.extraFieldLength = extraLength;
    info.headerOffset = headerOffset;

    if (nameLength == 0) {
        return d->fail(tr("Invalid ZIP file. Negative name length"));
    }
    const QByteArray name = dev->read(nameLength);
    if (name.size() < nameLength) {
        return d->fail(tr("Invalid ZIP file. Name not completely read (#2)"));
    }
    const qint64 extraStart = dev->pos();
    if (!parseLocalExtra(dev->read(extraLength), info)) {
        return false;
    }
    const qint64 dataStart = extraStart + extraLength;
    seekTo(dataStart);

    bool checkFollowing = true;
    if (flags & 8) {
        const qint64 next = scanForRecord(dev, ScanMode::Descriptor, dataStart, info.zip64Seen);
        if (next < 0 || !seekTo(next)) {
            return d->fail(tr("Could not seek to next header token"));
        }
        checkFollowing = false;
    } else {
        const qint64 available = qMax<qint64>(deviceSize - dataStart, 0);
        const qint64 dataLength = compressedSize != Max32 ? qint64(compressedSize)
            : info.zip64CompressedSeen                    ? info.zip64CompressedSize
                                                          : std::numeric_limits<qint64>::max();
        const qint64 size = uncompressedSize == Max32 && info.zip64Seen ? info.zip64UncompressedSize
                                                                        : qint64(uncompressedSize);
        if (method == 0 && size > 0 && size < 4096) {
            if (size > available) {
                return d->fail(tr("Invalid ZIP file. Unexpected end of file. (#5)"));
            }
            seekTo(dataStart + size);
        } else if (dataLength > available) {
            // The size cannot be right; find the next record instead.
            const qint64 next = scanForRecord(dev, ScanMode::AnyHeader, dataStart);
            if (next < 0 || !seekTo(next)) {
                return d->fail(tr("Could not seek to next header token"));
            }
            checkFollowing = false;
        } else if (!seekTo(dataStart + dataLength)) {
            return d->fail(tr("Could not seek to file compressed size"));
        }
    }
    if (checkFollowing) {
        char next[4];
        if (dev->peek(next, 4) != 4) {
            return d->fail(tr("Invalid ZIP file. Unexpected end of file. (#1)"));
        }
        const qint64 at = dev->pos();
        if (isSignature(next, 7, 8)) {
            seekTo(at + 16);
        } else if (!isSignature(next, 3, 4) && !isSignature(next, 1, 2) && !isSignature(next, 5, 6)
                   && !isSignature(next, 6, 6) && !isSignature(next, 6, 8)) {
            // The CRC of a data descriptor without signature; its sizes follow.
            seekTo(at + 12);
        }
    }
    localHeaders.insert(name, info);
    return true;
}

// Times come from the first 47 bytes of the field only; Zip64 sizes are
// looked for in all of it, since tools put them after other blocks.
bool ZipReader::parseLocalExtra(const QByteArray &extra, LocalHeaderInfo &info)
{
    const char *w = extra.constData();
    const int total = int(extra.size());
    const int window = qMin(total, 47);
    int i = 0;
    while (total - i >= 4) {
        const int id = get16(w + i);
        const int length = get16(w + i + 2);
        const bool inWindow = length <= window - i - 4;
        if (length > total - i - 4) {
            break;
        }
        const char *f = w + i + 4;
        if (id == 0x0001) {
            if (length >= 8) {
                info.zip64UncompressedSize = clampSize(get64(f));
                info.zip64Seen = true;
            }
            if (length >= 16) {
                info.zip64CompressedSize = clampSize(get64(f + 8));
                info.zip64CompressedSeen = true;
            }
        } else if (inWindow && id == 0x5855) {
            if (!info.timestampSeen) {
                if (length < 8) {
                    return d->fail(tr("Invalid ZIP File. Broken ExtraField."));
                }
                info.modificationTime = get32(f + 4);
            }
        } else if (inWindow && id == 0x5455) {
            if (length == 0) {
                return d->fail(tr("Invalid ZIP File. Broken ExtraField."));
            }
            const int flag = uchar(f[0]);
            int used = 1;
            if (flag & 1) {
                if (length < 5) {
                    return d->fail(tr("Invalid ZIP File. Broken ExtraField."));
                }
                info.modificationTime = get32(f + 1);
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
        }
        i += 4 + length;
    }
    return true;
}

bool ZipReader::readCentralRecord(qint64 start)
{
    markCentral(start);
    char r[CentralHeaderSize];
    memcpy(r, "PK\1\2", 4);
    if (dev->read(r + 4, CentralHeaderSize - 4) != CentralHeaderSize - 4) {
        return d->fail(tr("Invalid ZIP file, central entry too short (not long enough for valid entry)"));
    }
    const int host = uchar(r[5]);
    const int method = get16(r + 10);
    const quint32 crc = get32(r + 16);
    quint64 compressedSize = get32(r + 20);
    quint64 uncompressedSize = get32(r + 24);
    const int nameLength = get16(r + 28);
    const int extraLength = get16(r + 30);
    const int commentLength = get16(r + 32);
    const quint32 attributes = get32(r + 38);
    quint64 headerOffset = get32(r + 42);
    if (nameLength == 0) {
        return d->fail(tr("Invalid ZIP file, file path name length smaller or equal to zero"));
    }
    const QByteArray name = dev->read(nameLength);
    const bool needsZip64 = compressedSize == Max32 || uncompressedSize == Max32 || headerOffset == Max32;
    // Reading on is cheaper than seeking past these few bytes.
    const QByteArray tail = dev->read(extraLength + commentLength);
    const qint64 next = start + CentralHeaderSize + nameLength + extraLength + commentLength;

    LocalHeaderInfo info;
    const auto found = localHeaders.constFind(name);
    if (found != localHeaders.constEnd()) {
        info = found.value();
    } else {
        info.modificationTime = quint32(::time(nullptr));
    }

    if (needsZip64) {
        // Zip64 extended information: 64-bit values for exactly those
        // fields that hold 0xFFFFFFFF, in this order.
        const char *x = tail.constData();
        const int total = int(qMin<qsizetype>(tail.size(), extraLength));
        bool seen = false;
        for (int i = 0; total - i >= 4 && !seen;) {
            const int id = get16(x + i);
            const int length = get16(x + i + 2);
            if (length > total - i - 4) {
                break;
            }
            if (id == 0x0001) {
                seen = true;
                const char *f = x + i + 4;
                int used = 0;
                for (quint64 *field : {&uncompressedSize, &compressedSize, &headerOffset}) {
                    if (*field == Max32 && length - used >= 8) {
                        *field = get64(f + used);
                        used += 8;
                    }
                }
            }
            i += 4 + length;
        }
        if (uncompressedSize == Max32 && info.zip64Seen) {
            uncompressedSize = quint64(info.zip64UncompressedSize);
        }
        if (compressedSize == Max32 && info.zip64CompressedSeen) {
            compressedSize = quint64(info.zip64CompressedSize);
        }
    }

    const QString path = QString::fromLocal8Bit(name);
    QString entryPath = path;
    mode_t access = host == 3 ? mode_t(attributes >> 16) : mode_t(0100644);
    const bool isDirectory = path.endsWith(QLatin1Char('/'));
    if (isDirectory) {
        entryPath.chop(1);
        access = host == 3 ? mode_t((attributes >> 16) | 040700) : mode_t(040755);
    }
    const QString entryName = entryPath.mid(entryPath.lastIndexOf(QLatin1Char('/')) + 1);
    if (entryName.isEmpty()) {
        return d->fail(tr("Invalid ZIP file, found empty entry name"));
    }
    const QDateTime date = LumZipPrivate::dateTimeFromSeconds(info.modificationTime);

    LumZipRecord record;
    record.path = path;
    if (keepRaw) {
        record.raw = QByteArray(r, CentralHeaderSize) + name + tail;
    }

    if (isDirectory) {
        const LumArchiveEntry *existing = d->rootDir()->entry(QDir::cleanPath(entryPath));
        if (!existing || !existing->isDirectory()) {
            auto *dir = new LumArchiveDirectory(d->q, entryName, int(access), date, user, group, QString());
            if (!addToTree(dir, entryPath, nullptr)) {
                return false;
            }
        }
        if (keepRaw) {
            d->addRecord(record);
        }
    } else {
        const qint64 offset = clampSize(headerOffset);
        qint64 localNameLength = nameLength;
        qint64 localExtraLength = info.extraFieldLength;
        if (info.headerOffset != offset) {
            // No local header of that name at that offset was met: take the
            // lengths from the local header the record points to.
            char h[LocalHeaderSize];
            if (offset < deviceSize && seekTo(offset) && dev->read(h, LocalHeaderSize) == LocalHeaderSize && isSignature(h, 3, 4)) {
                localNameLength = get16(h + 26);
                localExtraLength = get16(h + 28);
            }
        }
        const qint64 dataPosition = offset + LocalHeaderSize + localNameLength + localExtraLength;
        // A link's target is its data; only small stored ones are read, and
        // only now, so opening never holds the members' bytes.
        QString linkTarget;
        if ((access & 0xF000) == 0xA000 && method == 0 && uncompressedSize > 0 && uncompressedSize < 4096
            && dataPosition < deviceSize && seekTo(dataPosition)) {
            linkTarget = QString::fromLocal8Bit(dev->read(qint64(qMin(uncompressedSize, compressedSize))));
        }
        auto *entry = new LumZipFileEntry(d->q, entryName, int(access), date, user, group, linkTarget, path,
                                          dataPosition, clampSize(uncompressedSize), method,
                                          clampSize(compressedSize));
        entry->setHeaderStart(offset);
        entry->setCRC32(crc);
        record.entry = entry;
        const int index = d->addRecord(record);
        LumArchiveDirectory *parent = nullptr;
        if (!addToTree(entry, entryPath, &parent)) {
            return false;
        }
        if (index < d->fileList.size() && d->fileList[index].entry) {
            d->fileList[index].parent = parent;
        }
    }
    if (!seekTo(next)) {
        return d->fail(tr("Could not seek to next entry"));
    }
    return true;
}

// Adds an entry below the folder of its path. False (with the error set)
// only when that folder cannot be had; a refused name is not an error.
bool ZipReader::addToTree(LumArchiveEntry *entry, const QString &path, LumArchiveDirectory **parent)
{
    const int slash = int(path.lastIndexOf(QLatin1Char('/')));
    LumArchiveDirectory *folder = nullptr;
    if (slash < 0) {
        folder = d->rootDir();
    } else {
        const QString folderPath = QDir::cleanPath(path.left(slash));
        folder = d->findOrCreate(folderPath);
        if (!folder) {
            const QString entryName = entry->name();
            delete entry;
            return d->fail(tr("File %1 is in folder %2, but %3 is actually a file.")
                               .arg(entryName, folderPath, folderPath));
        }
    }
    if (folder->addEntryV2(entry) && parent) {
        *parent = folder;
    }
    return true;
}
}

bool LumZipPrivate::readArchive(QIODevice *dev, bool keepRaw)
{
    ZipReader reader(this, dev, keepRaw);
    return reader.run();
}

bool LumZip::openArchive(QIODevice::OpenMode mode)
{
    d->clearRecords();
    d->writeOffset = 0;
    d->crc = 0;
    d->currentDevice = nullptr;
    if (mode == QIODevice::WriteOnly) {
        return true;
    }
    QIODevice *dev = device();
    // Appending to an empty file starts a new archive.
    if ((mode & QIODevice::WriteOnly) && dev && !dev->isSequential() && dev->size() == 0) {
        return true;
    }
    return d->readArchive(dev, (mode & QIODevice::WriteOnly) != 0);
}

#include "lumzip.h"

#include "lumarchive_debug_p.h"
#include "lumcompressiondevice.h"
#include "lumfilterbase.h"
#include "lumzip_p.h"

#include <QBuffer>
#include <QFileDevice>

#include <zlib.h>

using namespace LumZipBytes;

namespace
{
// Announced sizes from here on get room for 64-bit sizes in the local
// header; deflate can grow incompressible data a little.
constexpr qint64 Zip64LocalThreshold = 0xF0000000LL;
constexpr int Zip64LocalFieldSize = 20;
constexpr int LocalTimestampSize = 17;
constexpr int CentralTimestampSize = 9;
constexpr qint64 CentralFlushSize = 1 << 20;

bool localEncodingIsUtf8()
{
    static const bool utf8 = QString(QChar(0xE9)).toLocal8Bit() == QByteArrayLiteral("\xC3\xA9");
    return utf8;
}

quint16 nameFlags()
{
    return localEncodingIsUtf8() ? 0x0800 : 0;
}

// MS-DOS date and time in local time; dates outside 1980..2107 are clamped
// to the range so they are not read back as a different century.
void toDosDateTime(const QDateTime &when, quint16 &time, quint16 &date)
{
    const QDateTime dt = when.isValid() ? when.toLocalTime() : QDateTime::currentDateTime();
    const QDate day = dt.date();
    const QTime t = dt.time();
    if (day.year() < 1980) {
        date = (1 << 5) | 1;
        time = 0;
    } else if (day.year() > 2107) {
        date = quint16((127 << 9) | (12 << 5) | 31);
        time = quint16((23 << 11) | (59 << 5) | 29);
    } else {
        date = quint16(((day.year() - 1980) << 9) | (day.month() << 5) | day.day());
        time = quint16((t.hour() << 11) | (t.minute() << 5) | (t.second() / 2));
    }
}

quint32 unixSeconds(const QDateTime &dt)
{
    return quint32(quint64(dt.toSecsSinceEpoch()) & 0xFFFFFFFFu);
}

unsigned long updateCrc(unsigned long crc, const char *data, qint64 size)
{
    const auto *p = reinterpret_cast<const Bytef *>(data);
    while (size > 0) {
        const uInt step = uInt(qMin<qint64>(size, 1 << 30));
        crc = ::crc32(crc, p, step);
        p += step;
        size -= step;
    }
    return crc;
}

QByteArray centralRecord(const LumZipFileEntry *entry, const LumZipRecord &record, bool timestamp)
{
    const QByteArray name = entry->path().toLocal8Bit();
    const quint64 values[3] = {quint64(entry->size()), quint64(entry->compressedSize()),
                               quint64(entry->headerStart())};
    QByteArray zip64;
    for (quint64 v : values) {
        if (v >= Max32) {
            put64(zip64, v);
        }
    }
    const int extraLength = (zip64.isEmpty() ? 0 : 4 + int(zip64.size())) + (timestamp ? CentralTimestampSize : 0);
    const int version = zip64.isEmpty() ? 20 : 45;
    quint16 dosTime;
    quint16 dosDate;
    toDosDateTime(entry->date(), dosTime, dosDate);

    QByteArray out;
    out.reserve(CentralHeaderSize + name.size() + extraLength);
    out.append("PK\1\2", 4);
    put16(out, 0x0300 | version);
    put16(out, version);
    put16(out, nameFlags() | (record.descriptor ? 8 : 0));
    put16(out, quint16(entry->encoding()));
    put16(out, dosTime);
    put16(out, dosDate);
    put32(out, quint32(entry->crc32()));
    for (int i = 1; i >= 0; --i) {
        put32(out, values[i] >= Max32 ? Max32 : quint32(values[i]));
    }
    put16(out, quint16(name.size()));
    put16(out, quint16(extraLength));
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    put32(out, quint32(entry->permissions() & 0xFFFF) << 16);
    put32(out, values[2] >= Max32 ? Max32 : quint32(values[2]));
    out.append(name);
    if (!zip64.isEmpty()) {
        put16(out, 0x0001);
        put16(out, quint16(zip64.size()));
        out.append(zip64);
    }
    if (timestamp) {
        out.append("UT\5\0\7", 5);
        put32(out, unixSeconds(entry->date()));
    }
    return out;
}

bool writeAll(QIODevice *dev, const QByteArray &bytes)
{
    return dev->write(bytes) == bytes.size();
}

// Drops whatever an earlier, longer archive left behind the end record.
void truncateAt(QIODevice *dev, qint64 end)
{
    if (dev->size() <= end) {
        return;
    }
    if (auto *file = qobject_cast<QFileDevice *>(dev)) {
        file->resize(end);
    } else if (auto *buffer = qobject_cast<QBuffer *>(dev)) {
        buffer->buffer().truncate(qsizetype(end));
    }
}
}

LumZipDeflater::~LumZipDeflater()
{
    if (filter) {
        filter->terminate();
        delete filter;
    }
}

bool LumZipDeflater::start(QIODevice *device)
{
    out = device;
    if (!filter) {
        filter = LumCompressionDevice::filterForCompressionType(LumCompressionDevice::GzipCompression);
        if (!filter) {
            return false;
        }
        filter->setFilterFlags(LumFilterBase::HeadersOff);
        if (!filter->openStream(QIODevice::WriteOnly)) {
            delete filter;
            filter = nullptr;
            return false;
        }
        buffer.resize(1 << 16);
    } else if (!fresh) {
        filter->reset();
    }
    fresh = false;
    return true;
}

// Runs the codec over the current input, writing out what it produces.
bool LumZipDeflater::drain(bool finishing)
{
    for (;;) {
        filter->setOutputBuffer(buffer.data(), uint(buffer.size()));
        const LumFilterBase::StepResult r = filter->encodeStep(finishing);
        if (r == LumFilterBase::StepError) {
            return false;
        }
        const qint64 produced = buffer.size() - filter->outputRemaining();
        if (produced > 0 && out->write(buffer.constData(), produced) != produced) {
            return false;
        }
        if (finishing ? r == LumFilterBase::StepEnd : filter->inputRemaining() == 0 && produced < buffer.size()) {
            return true;
        }
    }
}

bool LumZipDeflater::write(const char *data, qint64 size)
{
    while (size > 0) {
        const uint chunk = uint(qMin<qint64>(size, 1 << 30));
        filter->setInputBuffer(data, chunk);
        if (!drain(false)) {
            return false;
        }
        data += chunk;
        size -= chunk;
    }
    return true;
}

bool LumZipDeflater::finish()
{
    filter->setInputBuffer(nullptr, 0);
    return drain(true);
}

bool LumZip::doPrepareWriting(const QString &name, const QString &user, const QString &group, qint64 size,
                              mode_t perm, const QDateTime &atime, const QDateTime &mtime, const QDateTime &ctime)
{
    if (!isOpen()) {
        setErrorString(LumZipPrivate::tr("Application error: ZIP file must be open before being written into"));
        qCWarning(LX_ARCHIVE) << "doPrepareWriting failed: !isOpen()";
        return false;
    }
    if (!(mode() & QIODevice::WriteOnly)) {
        setErrorString(LumZipPrivate::tr("Application error: attempted to write into non-writable ZIP file"));
        qCWarning(LX_ARCHIVE) << "doPrepareWriting failed: !(mode() & QIODevice::WriteOnly)";
        return false;
    }
    QIODevice *dev = device();
    if (!dev) {
        setErrorString(LumZipPrivate::tr("Cannot create a device. Disk full?"));
        return false;
    }
    if (d->currentFile && !doFinishWriting(d->currentBytes)) {
        return false;
    }
    if (dev->pos() != d->writeOffset && !dev->seek(d->writeOffset)) {
        setErrorString(LumZipPrivate::tr("Cannot seek in ZIP file. Disk full?"));
        return false;
    }
    const QByteArray encodedName = name.toLocal8Bit();
    if (encodedName.size() > 0xFFFF) {
        setErrorString(LumZipPrivate::tr("The name %1 is too long for a ZIP file").arg(name.left(64)));
        return false;
    }

    LumArchiveDirectory *parent = nullptr;
    QString fileName;
    const int slash = int(name.lastIndexOf(QLatin1Char('/')));
    if (slash >= 0) {
        parent = findOrCreate(name.left(slash));
        fileName = name.mid(slash + 1);
    } else {
        parent = rootDir();
        fileName = name;
    }
    if (!parent) {
        return false;
    }
    d->replacePath(name);

    const qint64 headerStart = dev->pos();
    const bool zip64Local = size >= Zip64LocalThreshold;
    const bool timestamp = d->extraFieldMode == TimestampField;
    const int extraLength = (zip64Local ? Zip64LocalFieldSize : 0) + (timestamp ? LocalTimestampSize : 0);
    const qint64 dataStart = headerStart + LocalHeaderSize + encodedName.size() + extraLength;
    // An unknown time is taken as now, in the DOS fields and the extra field alike.
    const QDateTime date = mtime.isValid() ? mtime : QDateTime::currentDateTime();

    auto *entry = new LumZipFileEntry(this, fileName, int(perm), date, user, group, QString(), name, dataStart, 0,
                                      d->compressionMethod, 0);
    entry->setHeaderStart(headerStart);
    if (!parent->addEntryV2(entry)) {
        return false;
    }
    LumZipRecord record;
    record.entry = entry;
    record.parent = parent;
    record.path = name;
    record.written = true;
    record.zip64Local = zip64Local;
    record.headerStart = headerStart;
    record.zip64FieldAt = headerStart + LocalHeaderSize + encodedName.size() + 4;
    d->currentRecord = d->addRecord(record);
    d->currentFile = entry;
    d->currentBytes = 0;

    quint16 dosTime;
    quint16 dosDate;
    toDosDateTime(date, dosTime, dosDate);
    QByteArray header;
    header.reserve(int(dataStart - headerStart));
    header.append("PK\3\4", 4);
    put16(header, zip64Local ? 45 : 20);
    put16(header, nameFlags());
    put16(header, quint16(d->compressionMethod));
    put16(header, dosTime);
    put16(header, dosDate);
    header.append("CRCqCSIZUSIZ", 12);
    put16(header, quint16(encodedName.size()));
    put16(header, quint16(extraLength));
    header.append(encodedName);
    if (zip64Local) {
        put16(header, 0x0001);
        put16(header, 16);
        put64(header, 0);
        put64(header, 0);
    }
    if (timestamp) {
        header.append("UT\15\0\7", 5);
        put32(header, unixSeconds(date));
        put32(header, unixSeconds(atime.isValid() ? atime : date));
        put32(header, unixSeconds(ctime.isValid() ? ctime : date));
    }
    d->crc = 0;
    if (!writeAll(dev, header)) {
        setErrorString(LumZipPrivate::tr("Could not write to the archive. Disk full?"));
        return false;
    }

    d->currentDevice = dev;
    d->deflating = d->compressionMethod != 0;
    if (d->deflating && !d->deflater.start(dev)) {
        d->deflating = false;
        setErrorString(LumZipPrivate::tr("Could not open compression device: %1").arg(QStringLiteral("deflate")));
        return false;
    }
    return true;
}

bool LumZip::doWriteData(const char *data, qint64 size)
{
    if (!d->currentFile || !d->currentDevice) {
        setErrorString(LumZipPrivate::tr("No file or device"));
        return false;
    }
    if (size <= 0) {
        return true;
    }
    d->crc = updateCrc(d->crc, data, size);
    const bool written = d->deflating ? d->deflater.write(data, size) : d->currentDevice->write(data, size) == size;
    if (!written) {
        setErrorString(LumZipPrivate::tr("Error writing data: %1").arg(d->currentDevice->errorString()));
        return false;
    }
    d->currentBytes += size;
    return true;
}

bool LumZip::doFinishWriting(qint64 size)
{
    // The bytes counted on the way in are what the CRC covers, whatever the
    // caller announces.
    Q_UNUSED(size)
    LumZipFileEntry *entry = d->currentFile;
    QIODevice *dev = device();
    if (!entry || !dev || d->currentRecord < 0) {
        setErrorString(LumZipPrivate::tr("No file or device"));
        return false;
    }
    bool ok = true;
    if (d->deflating) {
        d->deflating = false;
        if (!d->deflater.finish()) {
            setErrorString(LumZipPrivate::tr("Error writing data: %1").arg(dev->errorString()));
            ok = false;
        }
    }
    d->currentDevice = nullptr;

    LumZipRecord &record = d->fileList[d->currentRecord];
    const qint64 compressed = dev->pos() - entry->position();
    entry->setSize(d->currentBytes);
    entry->setCompressedSize(compressed);
    entry->setCRC32(d->crc);
    record.crc = quint32(d->crc);
    record.size = d->currentBytes;
    record.compressedSize = compressed;
    if ((record.size >= Max32 || record.compressedSize >= Max32) && !record.zip64Local) {
        // The local header has no room for these sizes: a Zip64 data
        // descriptor after the data carries them.
        QByteArray descriptor("PK\7\10", 4);
        put32(descriptor, record.crc);
        put64(descriptor, quint64(record.compressedSize));
        put64(descriptor, quint64(record.size));
        if (!writeAll(dev, descriptor)) {
            setErrorString(LumZipPrivate::tr("Error writing data: %1").arg(dev->errorString()));
            ok = false;
        }
        record.descriptor = true;
    }
    d->currentFile = nullptr;
    d->currentRecord = -1;
    d->writeOffset = dev->pos();
    return ok;
}

bool LumZip::doWriteDir(const QString &name, const QString &user, const QString &group, mode_t perm,
                        const QDateTime &atime, const QDateTime &mtime, const QDateTime &ctime)
{
    const QString dirName = name.endsWith(QLatin1Char('/')) ? name : name + QLatin1Char('/');
    return writeFile(dirName, QByteArrayView(), perm, user, group, atime, mtime, ctime);
}

bool LumZip::doWriteSymLink(const QString &name, const QString &target, const QString &user, const QString &group,
                            mode_t perm, const QDateTime &atime, const QDateTime &mtime, const QDateTime &ctime)
{
    const int method = d->compressionMethod;
    d->compressionMethod = 0;
    const mode_t linkMode = (perm & ~mode_t(0xF000)) | 0xA000;
    if (!doPrepareWriting(name, user, group, 0, linkMode, atime, mtime, ctime)) {
        d->compressionMethod = method;
        return false;
    }
    const QByteArray bytes = target.toLocal8Bit();
    const bool ok = writeData(bytes.constData(), bytes.size()) && finishWriting(bytes.size());
    d->compressionMethod = method;
    return ok;
}

bool LumZip::closeArchive()
{
    if (!(mode() & QIODevice::WriteOnly)) {
        return true;
    }
    QIODevice *dev = device();
    if (d->currentFile && !doFinishWriting(d->currentBytes)) {
        return false;
    }
    const qint64 centralStart = d->writeOffset;

    for (const LumZipRecord &record : std::as_const(d->fileList)) {
        if (!record.written) {
            continue;
        }
        // 0xFFFFFFFF sends readers to the Zip64 field only for sizes that need it.
        const bool wide = record.descriptor
            || (record.zip64Local && (record.size >= Max32 || record.compressedSize >= Max32));
        QByteArray patch;
        put32(patch, record.crc);
        put32(patch, wide ? Max32 : quint32(record.compressedSize));
        put32(patch, wide ? Max32 : quint32(record.size));
        if (!dev->seek(record.headerStart + 14)) {
            setErrorString(LumZipPrivate::tr("Could not seek to next file header: %1").arg(dev->errorString()));
            return false;
        }
        if (!writeAll(dev, patch)) {
            setErrorString(LumZipPrivate::tr("Could not write file header: %1").arg(dev->errorString()));
            return false;
        }
        QByteArray more;
        qint64 moreAt = 0;
        if (record.zip64Local) {
            put64(more, quint64(record.size));
            put64(more, quint64(record.compressedSize));
            moreAt = record.zip64FieldAt;
        } else if (record.descriptor) {
            put16(more, nameFlags() | 8);
            moreAt = record.headerStart + 6;
        }
        if (!more.isEmpty() && (!dev->seek(moreAt) || !writeAll(dev, more))) {
            setErrorString(LumZipPrivate::tr("Could not write file header: %1").arg(dev->errorString()));
            return false;
        }
    }
    dev->seek(centralStart);

    const bool timestamp = d->extraFieldMode == TimestampField;
    QByteArray pending;
    qint64 centralSize = 0;
    quint64 count = 0;
    for (const LumZipRecord &record : std::as_const(d->fileList)) {
        if (!record.raw.isEmpty()) {
            pending.append(record.raw);
        } else if (record.entry) {
            pending.append(centralRecord(record.entry, record, timestamp));
        } else {
            continue;
        }
        ++count;
        if (pending.size() >= CentralFlushSize) {
            if (!writeAll(dev, pending)) {
                setErrorString(LumZipPrivate::tr("Could not write file header: %1").arg(dev->errorString()));
                return false;
            }
            centralSize += pending.size();
            pending.clear();
        }
    }
    if (!writeAll(dev, pending)) {
        setErrorString(LumZipPrivate::tr("Could not write file header: %1").arg(dev->errorString()));
        return false;
    }
    centralSize += pending.size();

    QByteArray end;
    const bool zip64 = count > 0xFFFF || centralSize >= Max32 || centralStart >= Max32;
    if (zip64) {
        const qint64 zip64EndAt = centralStart + centralSize;
        end.append("PK\6\6", 4);
        put64(end, 44);
        put16(end, 0x0300 | 45);
        put16(end, 45);
        put32(end, 0);
        put32(end, 0);
        put64(end, count);
        put64(end, count);
        put64(end, quint64(centralSize));
        put64(end, quint64(centralStart));
        end.append("PK\6\7", 4);
        put32(end, 0);
        put64(end, quint64(zip64EndAt));
        put32(end, 1);
    }
    end.append("PK\5\6", 4);
    put16(end, 0);
    put16(end, 0);
    put16(end, count > 0xFFFF ? 0xFFFF : quint16(count));
    put16(end, count > 0xFFFF ? 0xFFFF : quint16(count));
    put32(end, centralSize >= Max32 ? Max32 : quint32(centralSize));
    put32(end, centralStart >= Max32 ? Max32 : quint32(centralStart));
    put16(end, 0);
    if (!writeAll(dev, end)) {
        setErrorString(LumZipPrivate::tr("Could not write central dir record: %1").arg(dev->errorString()));
        return false;
    }
    truncateAt(dev, dev->pos());
    return true;
}

#include "lumzipfileentry.h"

#include "lumarchive_debug_p.h"
#include "lumcompressiondevice.h"
#include "lumlimitediodevice_p.h"
#include "lumzip.h"
#include "lumzip_p.h"

LumZipFileEntry::LumZipFileEntry(LumZip *zip, const QString &name, int access, const QDateTime &date,
                                 const QString &user, const QString &group, const QString &symlink,
                                 const QString &path, qint64 start, qint64 uncompressedSize, int encoding,
                                 qint64 compressedSize)
    : LumArchiveFile(zip, name, access, date, user, group, symlink, start, uncompressedSize)
    , d(new LumZipFileEntryPrivate)
{
    d->compressedSize = compressedSize;
    d->encoding = encoding;
    d->path = path;
}

LumZipFileEntry::~LumZipFileEntry()
{
    if (d->owner) {
        d->owner->forgetEntry(this);
    }
    delete d;
}

int LumZipFileEntry::encoding() const
{
    return d->encoding;
}

qint64 LumZipFileEntry::compressedSize() const
{
    return d->compressedSize;
}

void LumZipFileEntry::setCompressedSize(qint64 compressedSize)
{
    d->compressedSize = compressedSize;
}

qint64 LumZipFileEntry::headerStart() const
{
    return d->headerStart;
}

void LumZipFileEntry::setHeaderStart(qint64 headerStart)
{
    d->headerStart = headerStart;
}

unsigned long LumZipFileEntry::crc32() const
{
    return d->crc32;
}

void LumZipFileEntry::setCRC32(unsigned long crc32)
{
    d->crc32 = crc32;
}

const QString &LumZipFileEntry::path() const
{
    return d->path;
}

QByteArray LumZipFileEntry::data() const
{
    QIODevice *dev = createDevice();
    if (!dev) {
        return QByteArray();
    }
    // Grow with what actually arrives: the recorded size comes from the
    // archive and may be far larger than the data behind it.
    constexpr qint64 chunk = 1 << 20;
    const qint64 wanted = qMax<qint64>(size(), 0);
    QByteArray out;
    out.reserve(qsizetype(qMin(wanted, chunk)));
    while (out.size() < wanted) {
        const qsizetype have = out.size();
        const qint64 step = qMin(wanted - have, chunk);
        out.resize(have + qsizetype(step));
        const qint64 n = dev->read(out.data() + have, step);
        out.resize(have + qsizetype(qMax<qint64>(n, 0)));
        if (n <= 0) {
            break;
        }
    }
    delete dev;
    return out;
}

QIODevice *LumZipFileEntry::createDevice() const
{
    QIODevice *archiveDevice = archive() ? archive()->device() : nullptr;
    if (!archiveDevice) {
        return nullptr;
    }
    // Clip the window to the device, so that a recorded position or size
    // beyond its end reads short instead of reading from elsewhere.
    const qint64 deviceSize = archiveDevice->size();
    const qint64 start = qBound<qint64>(0, position(), deviceSize);
    qint64 length = qBound<qint64>(0, d->compressedSize, deviceSize - start);
    if (d->encoding == 0) {
        length = qMin(length, qMax<qint64>(size(), 0));
    }
    auto *limited = new LumLimitedIODevice(archiveDevice, start, length);
    if (d->encoding == 0 || d->compressedSize == 0) {
        return limited;
    }
    if (d->encoding == 8) {
        auto *inflater = new LumCompressionDevice(limited, true, LumCompressionDevice::GzipCompression);
        inflater->setSkipHeaders();
        inflater->open(QIODevice::ReadOnly);
        // A window on top stops reading at the entry's size, however far
        // the deflate stream would inflate; it owns the inflater.
        auto *window = new LumLimitedIODevice(inflater, 0, size());
        inflater->setParent(window);
        return window;
    }
    if (LX_ARCHIVE().isCriticalEnabled()) {
        qCCritical(LX_ARCHIVE).noquote() << "This zip file contains files compressed with method" << d->encoding
                                         << ", this method is currently not supported by LumZip,"
                                         << "please use a command-line tool to handle this file.";
    }
    delete limited;
    return nullptr;
}

#include "lumtar.h"
#include "lumtar_p.h"

#include "lumarchive_debug_p.h"
#include "lumcompressiondevice.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryFile>

#include <cstring>
#include <limits>

using namespace LumTarHeader;

namespace {

constexpr qint64 MaxLongLinkSize = 2147483617;
// Extended headers larger than this are skipped instead of parsed; real
// ones hold a few paths and numbers.
constexpr qint64 MaxPaxDataSize = 16 * 1024 * 1024;
// Keeps the block rounding of sizes from overflowing.
constexpr qint64 MaxDataSize = std::numeric_limits<qint64>::max() / 2;

qint64 roundUpToBlock(qint64 size)
{
    return (size + LumTarPrivate::BlockSize - 1) / LumTarPrivate::BlockSize * LumTarPrivate::BlockSize;
}

// GNU base-256: the high bit of the first byte marks a big-endian binary
// number; 0xff as first byte marks a negative one (two's complement).
bool isBase256(const char *field)
{
    return (uchar(field[0]) & 0x80) != 0;
}

qint64 parseBase256(const char *field, int width)
{
    const bool negative = (uchar(field[0]) & 0x40) != 0;
    const uchar fill = negative ? 0xff : 0x00;
    // Only the last eight bytes can carry a 64-bit value; anything more
    // significant must be sign fill.
    const int first = width > 8 ? width - 8 : 0;
    if ((uchar(field[0]) & 0x7f) != (fill & 0x7f) && first > 0)
        return negative ? std::numeric_limits<qint64>::min() : std::numeric_limits<qint64>::max();
    for (int i = 1; i < first; ++i) {
        if (uchar(field[i]) != fill)
            return negative ? std::numeric_limits<qint64>::min() : std::numeric_limits<qint64>::max();
    }
    quint64 value = negative ? ~quint64(0) : 0;
    for (int i = first; i < width; ++i) {
        uchar byte = uchar(field[i]);
        if (i == 0)
            byte &= 0x7f;
        value = (value << 8) | byte;
    }
    if (!negative && value > quint64(std::numeric_limits<qint64>::max()))
        return std::numeric_limits<qint64>::max();
    return qint64(value);
}

// Leading spaces skipped, then octal digits up to the first other byte.
qint64 parseOctalPrefix(const char *field, int width)
{
    int i = 0;
    while (i < width && field[i] == ' ')
        ++i;
    quint64 value = 0;
    for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i) {
        if (value > (quint64(std::numeric_limits<qint64>::max()) >> 3))
            return std::numeric_limits<qint64>::max();
        value = value * 8 + quint64(field[i] - '0');
    }
    return qint64(value);
}

QByteArray fieldBytes(const char *field, int width)
{
    return QByteArray(field, int(qstrnlen(field, width)));
}

QString fieldText(const char *field, int width)
{
    return QString::fromLocal8Bit(fieldBytes(field, width));
}

qint64 readMode(const char *buffer)
{
    // the eighth byte is taken as NUL
    return parseOctalPrefix(buffer + Mode, 7);
}

qint64 readSize(const char *buffer)
{
    const char *field = buffer + Size;
    if (isBase256(field))
        return parseBase256(field, 12);
    bool ok = false;
    const qint64 value = fieldBytes(field, 12).trimmed().toLongLong(&ok, 8);
    return ok ? value : 0;
}

qint64 readMtime(const char *buffer)
{
    const char *field = buffer + Mtime;
    if (isBase256(field))
        return parseBase256(field, 12);
    // byte 147 is taken as NUL
    return parseOctalPrefix(field, 11);
}

bool isLongNameRecord(const char *buffer)
{
    // GNU tar tells these records by their type alone; every writer names
    // them "././@LongLink" as well.
    const char typeflag = buffer[Typeflag];
    return typeflag == 'L' || typeflag == 'K'
        || std::memcmp(buffer + Name, "././@LongLink", 14) == 0;
}

// Only POSIX ustar headers have a prefix; GNU headers keep access and
// change times in those bytes.
bool hasPosixPrefix(const char *buffer)
{
    return buffer[Prefix] != '\0' && std::memcmp(buffer + Magic, "ustar\0", 6) == 0;
}

qint64 parseDecimal(const QByteArray &text, bool *ok)
{
    // mtime may carry a fraction; its integer part is what is kept
    int end = text.indexOf('.');
    return (end < 0 ? text : text.left(end)).toLongLong(ok, 10);
}

QDateTime dateFromSeconds(qint64 seconds)
{
    if (seconds >= 0 && seconds <= 0xffffffffLL)
        return LumTarPrivate::dateTimeFromSeconds(quint32(seconds));
    // base-256 and pax times reach beyond 32 bits; keep far away from
    // where QDateTime's millisecond arithmetic overflows
    constexpr qint64 Limit = Q_INT64_C(100000000000000);
    return seconds > -Limit && seconds < Limit ? QDateTime::fromSecsSinceEpoch(seconds) : QDateTime();
}

} // namespace

void LumTarPaxRecords::parse(const QByteArray &data)
{
    // Records are "<length> <key>=<value>\n", the length counting the
    // whole record.
    qsizetype pos = 0;
    while (pos < data.size()) {
        const qsizetype space = data.indexOf(' ', pos);
        if (space < 0 || space - pos > 20)
            return;
        bool ok = false;
        const qint64 length = data.mid(pos, space - pos).toLongLong(&ok, 10);
        if (!ok || length <= space - pos + 1 || length > data.size() - pos || data.at(pos + length - 1) != '\n')
            return;
        const QByteArray record = data.mid(space + 1, pos + length - space - 2);
        pos += length;
        const qsizetype eq = record.indexOf('=');
        if (eq < 0)
            continue;
        const QByteArray key = record.left(eq);
        const QByteArray value = record.mid(eq + 1);
        if (key == "path") {
            path = QString::fromUtf8(value);
            hasPath = true;
        } else if (key == "linkpath") {
            linkPath = QString::fromUtf8(value);
            hasLinkPath = true;
        } else if (key == "uname") {
            user = QString::fromUtf8(value);
            hasUser = true;
        } else if (key == "gname") {
            group = QString::fromUtf8(value);
            hasGroup = true;
        } else if (key == "size") {
            const qint64 v = value.toLongLong(&ok, 10);
            if (ok && v >= 0)
                size = v;
        } else if (key == "mtime") {
            const qint64 v = parseDecimal(value, &ok);
            if (ok) {
                mtime = v;
                hasMtime = true;
            }
        } else if (key == "GNU.sparse.name") {
            sparseName = QString::fromUtf8(value);
        }
    }
}

LumTar::LumTar(const QString &fileName, const QString &mimeType)
    : LumArchive(fileName)
    , d(new LumTarPrivate(this))
{
    d->mimeTypeName = mimeType == QLatin1String("application/gzip") ? QStringLiteral("application/x-gzip") : mimeType;
}

LumTar::LumTar(QIODevice *dev)
    : LumArchive(dev)
    , d(new LumTarPrivate(this))
{
}

LumTar::~LumTar()
{
    if (isOpen())
        close();
    delete d->tempFile;
    d->dropWriteFilter();
    delete d;
}

void LumTar::setOrigFileName(const QByteArray &fileName)
{
    if (isOpen() && (mode() & QIODevice::WriteOnly))
        d->origName = fileName;
}

void LumTar::virtual_hook(int id, void *data)
{
    LumArchive::virtual_hook(id, data);
}

qint64 LumTarPrivate::readBlockHeader(char *buffer)
{
    const qint64 got = q->device()->read(buffer, BlockSize);
    if (got != BlockSize)
        return got;
    if (buffer[Name] == '\0' && buffer[Prefix] == '\0')
        return 0;
    if (std::memcmp(buffer + Magic, "ustar", 5) == 0)
        return BlockSize;

    // The checksum field counts as eight spaces.
    quint32 sum = 8 * ' ';
    for (int i = 0; i < BlockSize; ++i) {
        if (i < Checksum || i >= Checksum + 8)
            sum += uchar(buffer[i]);
    }
    // Writers differ in where the digits end and how they are padded.
    const QByteArray digits = QByteArray::number(sum, 8);
    for (int end : {154, 155, 156}) {
        if (std::memcmp(buffer + end - digits.size(), digits.constData(), size_t(digits.size())) == 0)
            return BlockSize;
    }
    return -1;
}

bool LumTarPrivate::readLongNameRecord(const char *buffer, QByteArray &out)
{
    QIODevice *dev = q->device();
    const qint64 size = readSize(buffer);
    const qint64 nameLength = size > std::numeric_limits<qint64>::min() ? size - 1 : size;
    // A damaged size must not make us allocate more than the file holds.
    const bool beyondData = !dev->isSequential() && size > dev->size() - dev->pos();
    if (size >= MaxLongLinkSize || beyondData) {
        qCWarning(LX_ARCHIVE) << "Failed to allocate memory for longlink of size" << nameLength;
        return false;
    }
    if (size <= 0) {
        qCWarning(LX_ARCHIVE) << "Invalid longlink size" << nameLength;
        return false;
    }
    // Grown piece by piece, so that even where the device cannot tell its
    // size the array never gets larger than the data that really came.
    out.clear();
    for (qint64 left = nameLength; left > 0;) {
        const qint64 piece = qMin<qint64>(left, 65536);
        const qsizetype filled = out.size();
        out.resize(filled + piece);
        if (dev->read(out.data() + filled, piece) != piece)
            return false;
        left -= piece;
    }
    // the rest of the block holding the terminating NUL
    const qint64 rest = roundUpToBlock(size) - nameLength;
    char scratch[BlockSize];
    if (dev->read(scratch, rest) != rest)
        return false;
    const qsizetype nul = out.indexOf('\0');
    if (nul >= 0)
        out.truncate(nul);
    return true;
}

qint64 LumTarPrivate::readEntryHeader(char *buffer, QString &name, QString &linkTarget)
{
    name.clear();
    linkTarget.clear();
    for (;;) {
        const qint64 got = readBlockHeader(buffer);
        if (got != BlockSize)
            return got;
        if (!isLongNameRecord(buffer)) {
            if (name.isEmpty())
                name = fieldText(buffer + Name, 100);
            if (linkTarget.isEmpty())
                linkTarget = fieldText(buffer + LinkName, 100);
            return BlockSize;
        }
        const char typeflag = buffer[Typeflag];
        QByteArray text;
        if (!readLongNameRecord(buffer, text))
            continue;
        if (typeflag == 'L')
            name = QString::fromLocal8Bit(text);
        else if (typeflag == 'K')
            linkTarget = QString::fromLocal8Bit(text);
    }
}

bool LumTarPrivate::skipData(qint64 size)
{
    if (size <= 0)
        return true;
    QIODevice *dev = q->device();
    if (size > MaxDataSize)
        return false;
    const qint64 padded = roundUpToBlock(size);
    if (dev->isSequential())
        return dev->skip(padded) == padded;
    const qint64 target = dev->pos() + padded;
    if (target > dev->size())
        return false;
    return dev->seek(target);
}

bool LumTarPrivate::readPaxData(const char *buffer, LumTarPaxRecords *records)
{
    QIODevice *dev = q->device();
    const qint64 size = readSize(buffer);
    if (size <= 0)
        return true;
    const bool fits = dev->isSequential() || size <= dev->size() - dev->pos();
    if (!records || size > MaxPaxDataSize || !fits)
        return skipData(size);
    QByteArray data(size, Qt::Uninitialized);
    if (dev->read(data.data(), size) != size)
        return false;
    records->parse(data);
    const qint64 rest = roundUpToBlock(size) - size;
    if (rest == 0)
        return true;
    char scratch[BlockSize];
    return dev->read(scratch, rest) == rest;
}

bool LumTarPrivate::placeEntry(LumArchiveEntry *entry, const QString &fullName, bool isRootCandidate)
{
    const qsizetype slash = fullName.lastIndexOf(QLatin1Char('/'));
    if (slash < 0) {
        if (entry->name() == QLatin1String(".")) {
            if (isRootCandidate && !rootPlaced) {
                q->setRootDir(static_cast<LumArchiveDirectory *>(entry));
                rootPlaced = true;
            } else {
                if (isRootCandidate)
                    qWarning("Broken tar file has two root dir entries");
                delete entry;
            }
            return true;
        }
        q->rootDir()->addEntry(entry);
        rootPlaced = true;
        return true;
    }
    LumArchiveDirectory *parent = q->findOrCreate(QDir::cleanPath(fullName.left(slash)));
    rootPlaced = true;
    if (!parent) {
        delete entry;
        return false;
    }
    parent->addEntry(entry);
    return true;
}

bool LumTarPrivate::parseArchive()
{
    QIODevice *dev = q->device();
    char buffer[BlockSize];
    LumTarPaxRecords pax;
    bool havePax = false;
    qint64 entryStart = dev->pos();

    for (;;) {
        if (!havePax)
            entryStart = dev->pos();
        QString name;
        QString linkTarget;
        const qint64 got = readEntryHeader(buffer, name, linkTarget);
        if (got < 0) {
            q->setErrorString(QCoreApplication::translate("LumTar", "Could not read tar header"));
            return false;
        }
        if (got != BlockSize) {
            // The block that ended the archive, and any extended header
            // left without its entry, is where appending starts.
            endOffset = entryStart;
            return true;
        }

        const char typeflag = buffer[Typeflag];
        if (typeflag == 'x' || typeflag == 'g') {
            if (!readPaxData(buffer, typeflag == 'x' ? &pax : nullptr)) {
                endOffset = entryStart;
                return true;
            }
            havePax = havePax || typeflag == 'x';
            continue;
        }
        const LumTarPaxRecords records = havePax ? pax : LumTarPaxRecords();
        pax = LumTarPaxRecords();
        havePax = false;

        if (typeflag == 'S' && buffer[GnuIsExtended]) {
            // Old GNU sparse maps continue in extension blocks before the
            // data; the entry is kept with its stored bytes.
            char extension[BlockSize];
            do {
                if (dev->read(extension, BlockSize) != BlockSize) {
                    endOffset = entryStart;
                    return true;
                }
            } while (extension[GnuExtensionIsExtended]);
        }

        const bool nameFromHeader = !records.hasPath && name == fieldText(buffer + Name, 100);
        if (records.hasPath)
            name = records.path;
        else if (!records.sparseName.isEmpty())
            name = records.sparseName;
        if (records.hasLinkPath)
            linkTarget = records.linkPath;

        qint64 size = records.size >= 0 ? records.size : readSize(buffer);
        if (name.isEmpty()) {
            const bool hasData = typeflag != '1' && typeflag != '5' && typeflag != '2';
            if (hasData && !skipData(size)) {
                endOffset = entryStart;
                return true;
            }
            continue;
        }

        const bool endsWithSlash = name.endsWith(QLatin1Char('/'));
        if (endsWithSlash)
            name.chop(1);
        QString fullName = name;
        if (nameFromHeader && hasPosixPrefix(buffer))
            fullName = fieldText(buffer + Prefix, 155) + QLatin1Char('/') + name;
        const qsizetype slash = fullName.lastIndexOf(QLatin1Char('/'));
        const QString entryName = slash < 0 ? fullName : fullName.mid(slash + 1);

        int permissions = int(readMode(buffer) & 0xffffffff);
        const QString user = records.hasUser ? records.user : fieldText(buffer + Uname, 32);
        const QString group = records.hasGroup ? records.group : fieldText(buffer + Gname, 32);
        const qint64 seconds = records.hasMtime ? records.mtime : readMtime(buffer);
        const QDateTime date = dateFromSeconds(seconds);

        LumArchiveEntry *entry = nullptr;
        bool truncated = false;
        const bool isDir = typeflag != 'D' && (endsWithSlash || typeflag == '5');
        if (isDir) {
            permissions |= 040000;
            entry = new LumArchiveDirectory(q, entryName, permissions, date, user, group, linkTarget);
        } else {
            if (size < 0) {
                qWarning("Tar file has negative size, resetting to 0");
                size = 0;
            }
            if (typeflag == 'D') {
                entry = new LumArchiveDirectory(q, entryName, permissions, date, user, group, linkTarget);
            } else {
                // hard links carry no data, whatever their size field says;
                // the type bits tell extraction that this link is a hard one
                if (typeflag == '1') {
                    size = 0;
                    if ((permissions & 0170000) == 0)
                        permissions |= 0100000;
                }
                entry = new LumArchiveFile(q, entryName, permissions, date, user, group, linkTarget, dev->pos(),
                                           size);
            }
            truncated = !skipData(size);
        }
        if (!placeEntry(entry, fullName, isDir))
            return false;
        if (truncated) {
            // The last entry's data runs past the end of the device. It is
            // listed with what there is; appending replaces it, so that new
            // entries do not end up inside its missing data.
            endOffset = entryStart;
            return true;
        }
    }
}

bool LumTar::openArchive(QIODevice::OpenMode mode)
{
    d->writeBack = false;
    if (!(mode & QIODevice::ReadOnly))
        return true;
    if (!d->expandToTempFile(fileName()))
        return false;
    d->writtenDirs.clear();
    d->rootPlaced = false;
    d->endOffset = 0;
    if (!device()) {
        const QString text = QCoreApplication::translate("LumTar", "Could not get underlying device");
        setErrorString(text);
        qCWarning(LX_ARCHIVE) << text;
        return false;
    }
    d->writeBack = d->parseArchive();
    return d->writeBack;
}

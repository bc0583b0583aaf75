// Lum7Zip: the class shell, the signature header and the header proper
// with its file list, from which the entry tree is built.
#include "lum7zip_p.h"
#include "lumarchive_debug_p.h"

#include <QDir>

#include <zlib.h>

#include <climits>

using namespace Lum7zId;

namespace {

const char k7zSignature[6] = {'7', 'z', char(0xBC), char(0xAF), 0x27, 0x1C};

quint64 readLE(const char *p, int n)
{
    quint64 v = 0;
    for (int i = 0; i < n; ++i)
        v |= quint64(uchar(p[i])) << (8 * i);
    return v;
}

quint32 crcOf(const char *p, size_t n)
{
    return quint32(crc32_z(0, reinterpret_cast<const Bytef *>(p), n));
}

// FILETIME (100 ns since 1601) to Unix seconds, as an unsigned 32-bit value.
quint32 filetimeToSeconds(quint64 ft)
{
    return quint32(ft / 10000000 - 11644473600ULL);
}

} // namespace

Lum7ZipPrivate::Lum7ZipPrivate(Lum7Zip *q)
    : owner(q)
{
}

void Lum7ZipPrivate::clearAll()
{
    packCRCsDefined.clear();
    packCRCs.clear();
    numUnpackStreamsInFolders.clear();
    folders.clear();
    fileInfos.clear();
    cTimes.clear();
    cTimesDefined.clear();
    aTimes.clear();
    aTimesDefined.clear();
    mTimes.clear();
    mTimesDefined.clear();
    startPositions.clear();
    startPositionsDefined.clear();
    packSizes.clear();
    unpackSizes.clear();
    digestsDefined.clear();
    digests.clear();
    isAnti.clear();
    headerBuffer = nullptr;
    readPos = 0;
    readEnd = 0;
}

Lum7Zip::Lum7Zip(const QString &fileName)
    : LumArchive(fileName)
    , d(new Lum7ZipPrivate(this))
{
}

Lum7Zip::Lum7Zip(QIODevice *dev)
    : LumArchive(dev)
    , d(new Lum7ZipPrivate(this))
{
}

Lum7Zip::~Lum7Zip()
{
    if (isOpen())
        close();
    delete d;
}

void Lum7Zip::virtual_hook(int id, void *data)
{
    LumArchive::virtual_hook(id, data);
}

bool Lum7Zip::openArchive(QIODevice::OpenMode mode)
{
    if (!(mode & QIODevice::ReadOnly))
        return true;
    d->clearAll();

    QIODevice *dev = device();
    if (!dev) {
        setErrorString(Lum7ZipPrivate::tr("Could not get underlying device"));
        return false;
    }
    char header[32];
    if (dev->read(header, 32) != 32) {
        setErrorString(Lum7ZipPrivate::tr("Read header failed"));
        return false;
    }
    if (memcmp(header, k7zSignature, 6) != 0) {
        setErrorString(Lum7ZipPrivate::tr("Check signature failed"));
        return false;
    }
    if (crcOf(header + 12, 20) != quint32(readLE(header + 8, 4))) {
        setErrorString(Lum7ZipPrivate::tr("Bad CRC"));
        return false;
    }
    const quint64 nextHeaderOffset = readLE(header + 12, 8);
    const quint64 nextHeaderSize = readLE(header + 20, 8);
    const quint32 nextHeaderCRC = quint32(readLE(header + 28, 4));
    if (nextHeaderSize == 0)
        return true;
    if (nextHeaderSize >> 32) {
        setErrorString(Lum7ZipPrivate::tr("Next header size is too big"));
        return false;
    }
    if (qint64(nextHeaderOffset) < 0) {
        setErrorString(Lum7ZipPrivate::tr("Next header size is less than zero"));
        return false;
    }
    dev->seek(qint64(nextHeaderOffset + 32));
    // The declared size is only a claim: never allocate more than the
    // device still holds.
    qint64 toRead = qint64(nextHeaderSize);
    if (!dev->isSequential())
        toRead = qBound<qint64>(0, dev->size() - dev->pos(), toRead);
    QByteArray nextHeader(toRead, Qt::Uninitialized);
    const qint64 got = toRead > 0 ? dev->read(nextHeader.data(), toRead) : 0;
    if (got != qint64(nextHeaderSize)) {
        setErrorString(Lum7ZipPrivate::tr("Failed read next header size; should read %1, read %2")
                           .arg(nextHeaderSize)
                           .arg(got));
        return false;
    }
    d->headerBuffer = reinterpret_cast<const uchar *>(nextHeader.constData());
    d->readPos = 0;
    d->readEnd = quint64(nextHeader.size());
    if (crcOf(nextHeader.constData(), size_t(nextHeader.size())) != nextHeaderCRC) {
        setErrorString(Lum7ZipPrivate::tr("Bad next header CRC"));
        return false;
    }

    QByteArray decodedHeader;
    const bool ok = d->readHeader(quint8(header[6]), quint8(header[7]), decodedHeader);
    d->headerBuffer = nullptr;
    d->readPos = d->readEnd = 0;
    return ok;
}

bool Lum7ZipPrivate::readHeader(quint8 majorVersion, quint8 minorVersion, QByteArray &decodedHeader)
{
    int type = readByte();
    if (type != kHeader && type != kEncodedHeader) {
        owner->setErrorString(tr("Error in header"));
        return false;
    }
    if (type == kEncodedHeader) {
        decodedHeader = decodeFolders(true);
        if (readByte() != 0) {
            readNumber();
            headerBuffer = reinterpret_cast<const uchar *>(decodedHeader.constData());
            readPos = 0;
            readEnd = quint64(decodedHeader.size());
        }
        if (readByte() != kHeader) {
            owner->setErrorString(tr("Wrong header type"));
            return false;
        }
    }

    type = readByte();
    if (type == kArchiveProperties || type == kAdditionalStreamsInfo) {
        owner->setErrorString(tr("Not implemented"));
        return false;
    }
    if (type == kMainStreamsInfo) {
        if (!readStreamsInfo()) {
            owner->setErrorString(tr("Error while reading main streams information"));
            return false;
        }
        type = readByte();
        if (type < 0) {
            owner->setErrorString(tr("Error while reading header"));
            return false;
        }
    } else {
        for (const Folder &folder : std::as_const(folders)) {
            unpackSizes.append(folderUnpackSize(folder));
            digestsDefined.append(folder.unpackCRCDefined);
            digests.append(folder.unpackCRC);
        }
    }
    if (type == kEnd)
        return true;
    if (type != kFilesInfo) {
        owner->setErrorString(tr("Error while reading header"));
        return false;
    }
    return readFilesInfo(majorVersion > 0 || minorVersion > 2);
}

bool Lum7ZipPrivate::readFilesInfo(bool checkRecordsSize)
{
    qint64 numFiles = 0;
    // A file beyond what the header's bits could flag as empty would need a
    // substream of its own.
    if (!readCount(bytesLeft() * 8 + quint64(unpackSizes.size()), &numFiles)) {
        owner->setErrorString(tr("Error while reading header"));
        return false;
    }
    fileInfos.resize(numFiles);

    QList<bool> emptyStream;
    QList<bool> emptyFile;
    QList<bool> anti;
    qint64 numEmptyStreams = 0;
    for (;;) {
        const int type = readByte();
        if (type == kEnd)
            break;
        if (type < 0) {
            owner->setErrorString(tr("Error while reading header"));
            return false;
        }
        const quint64 size = readNumber();
        const quint64 start = readPos;
        switch (type) {
        case kEmptyStream:
            emptyStream.clear();
            readBoolVector(numFiles, emptyStream);
            numEmptyStreams = emptyStream.count(true);
            break;
        case kEmptyFile:
            emptyFile.clear();
            readBoolVector(numEmptyStreams, emptyFile);
            break;
        case kAnti:
            anti.clear();
            readBoolVector(numEmptyStreams, anti);
            break;
        case kName: {
            if (readByte() != 0 && qint32(readNumber()) < 0)
                qCDebug(LX_ARCHIVE) << "wrong data index";
            for (FileInfo &info : fileInfos) {
                const quint64 before = readPos;
                info.name = readString();
                // Even an empty name consumes its terminator; a name that
                // consumed nothing had none, and neither would the rest.
                if (readPos == before)
                    break;
            }
            break;
        }
        case kCTime:
            if (!readUInt64DefVector(numFiles, cTimes, cTimesDefined))
                return false;
            break;
        case kATime:
            if (!readUInt64DefVector(numFiles, aTimes, aTimesDefined))
                return false;
            break;
        case kMTime:
            if (!readUInt64DefVector(numFiles, mTimes, mTimesDefined)) {
                owner->setErrorString(tr("Error reading modification time"));
                return false;
            }
            break;
        case kWinAttributes: {
            QList<bool> defined;
            readDefinedVector(numFiles, defined);
            if (readByte() != 0 && qint32(readNumber()) < 0)
                qCDebug(LX_ARCHIVE) << "wrong data index";
            for (qint64 i = 0; i < numFiles; ++i) {
                fileInfos[i].attribDefined = defined.at(i);
                if (defined.at(i))
                    fileInfos[i].attributes = readUInt32();
            }
            break;
        }
        case kStartPos:
            if (!readUInt64DefVector(numFiles, startPositions, startPositionsDefined)) {
                owner->setErrorString(tr("Error reading MTime"));
                return false;
            }
            break;
        case kDummy:
            for (quint64 i = 0; i < size; ++i) {
                if (readByte() != 0) {
                    owner->setErrorString(tr("Invalid"));
                    return false;
                }
            }
            break;
        default:
            if (size <= bytesLeft())
                readPos += size;
            break;
        }
        if (checkRecordsSize && readPos - start != size) {
            owner->setErrorString(tr("Read size failed (checkRecordsSize: %1, d->pos - ppp: %2, size: %3)")
                                      .arg(1)
                                      .arg(readPos - start)
                                      .arg(size));
            return false;
        }
    }

    if (emptyStream.isEmpty())
        emptyStream.fill(false, numFiles);
    if (anti.isEmpty())
        anti.fill(false, numEmptyStreams);
    if (emptyFile.isEmpty())
        emptyFile.fill(false, numEmptyStreams);
    return buildEntries(emptyStream, emptyFile, anti, numEmptyStreams);
}

bool Lum7ZipPrivate::buildEntries(const QList<bool> &emptyStream, const QList<bool> &emptyFile,
                                  const QList<bool> &anti, qint64 numEmptyStreams)
{
    // Fill and check every record first: a file list that needs more sizes
    // or flags than the header gives, or data beyond what a position can
    // express, fails before any entry is made.
    const qsizetype numFiles = fileInfos.size();
    qint64 numAntiFiles = 0;
    for (qint64 i = 0; i < numEmptyStreams && i < anti.size(); ++i)
        numAntiFiles += anti.at(i) ? 1 : 0;
    QList<bool> antiFlags;
    QList<quint64> positions;
    positions.reserve(numFiles);
    qsizetype emptyIndex = 0;
    qsizetype sizeIndex = 0;
    quint64 dataPos = 0;
    for (qsizetype i = 0; i < numFiles; ++i) {
        FileInfo &info = fileInfos[i];
        if (i >= emptyStream.size()) {
            owner->setErrorString(tr("Error while reading header"));
            return false;
        }
        info.hasStream = !emptyStream.at(i);
        bool isAntiItem = false;
        if (!info.hasStream) {
            if (emptyIndex >= emptyFile.size() || emptyIndex >= anti.size()) {
                owner->setErrorString(tr("Error while reading header"));
                return false;
            }
            info.isDir = !emptyFile.at(emptyIndex);
            isAntiItem = anti.at(emptyIndex);
            ++emptyIndex;
            info.size = 0;
            info.crcDefined = false;
        } else {
            if (sizeIndex >= unpackSizes.size() || sizeIndex >= digests.size()
                || sizeIndex >= digestsDefined.size()) {
                owner->setErrorString(tr("Error while reading header"));
                return false;
            }
            info.isDir = false;
            info.size = unpackSizes.at(sizeIndex);
            info.crc = digests.at(sizeIndex);
            info.crcDefined = digestsDefined.at(sizeIndex);
            ++sizeIndex;
        }
        if (numAntiFiles != 0)
            antiFlags.append(isAntiItem);
        positions.append(info.isDir ? 0 : dataPos);
        if (!info.isDir) {
            if (info.size > quint64(LLONG_MAX) - dataPos) {
                owner->setErrorString(tr("Error while reading header"));
                return false;
            }
            dataPos += info.size;
        }
    }
    isAnti = antiFlags;

    outData = decodeFolders(false);

    LumArchiveDirectory *root = owner->rootDir();
    const QString user = root->user();
    const QString group = root->group();
    const quint32 now = quint32(QDateTime::currentSecsSinceEpoch());
    for (qsizetype i = 0; i < numFiles; ++i) {
        const FileInfo &info = fileInfos.at(i);
        int permissions;
        bool isLink = false;
        if (info.attributes & 0x8000) {
            permissions = int(info.attributes >> 16);
            isLink = (info.attributes >> 28) == 0xA;
        } else {
            permissions = info.isDir ? 040755 : 0100644;
        }
        const qsizetype slash = info.name.lastIndexOf(QLatin1Char('/'));
        const QString entryName = slash < 0 ? info.name : info.name.mid(slash + 1);
        if (entryName.isEmpty())
            continue;
        const bool hasTime = i < mTimesDefined.size() && mTimesDefined.at(i) && i < mTimes.size();
        const QDateTime date =
            Lum7Zip::dateTimeFromSeconds(hasTime ? filetimeToSeconds(mTimes.at(i)) : now);

        LumArchiveEntry *entry;
        if (info.isDir) {
            const LumArchiveEntry *existing = root->entry(QDir::cleanPath(info.name));
            if (existing && existing->isDirectory())
                continue;
            entry = new LumArchiveDirectory(owner, entryName, permissions, date, user, group, QString());
        } else if (isLink) {
            const QString target = QString::fromLocal8Bit(outData.mid(qsizetype(positions.at(i)), qsizetype(info.size)));
            entry = new Lum7ZipFileEntry(owner, entryName, permissions, date, user, group, target, 0, 0, QByteArray());
        } else {
            entry = new Lum7ZipFileEntry(owner, entryName, permissions, date, user, group, QString(),
                                         qint64(positions.at(i)), qint64(info.size), outData);
        }
        if (slash < 0) {
            root->addEntry(entry);
        } else if (LumArchiveDirectory *parent = owner->findOrCreate(QDir::cleanPath(info.name.left(slash)))) {
            parent->addEntry(entry);
        } else {
            delete entry;
        }
    }
    return true;
}

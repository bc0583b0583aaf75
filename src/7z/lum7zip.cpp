// Lum7Zip: the class shell, the signature header and the header proper
// with its file list, from which the entry tree is built.
#include "lum7zip_crypto_p.h"
#include "lum7zip_p.h"
#include "lum7zip_store_p.h"
#include "lumarchive_debug_p.h"
#include "lumarchive_p.h"
#include "lumarchiveentry_p.h"

#include <QDir>
#include <QtEndian>

#include <zlib.h>

#include <climits>
#include <limits>

using namespace Lum7zId;

namespace {

const char k7zSignature[6] = {'7', 'z', char(0xBC), char(0xAF), 0x27, 0x1C};
// The most bytes searched for the signature behind a program in front of
// the archive; 7-Zip's own self-extractor programs are far smaller.
constexpr qsizetype MaxStubSize = 4 * 1024 * 1024;

quint32 crcOf(const char *p, size_t n)
{
    return quint32(crc32_z(0, reinterpret_cast<const Bytef *>(p), n));
}

} // namespace

Lum7ZipPrivate::Lum7ZipPrivate(Lum7Zip *q)
    : owner(q)
{
    // The front end refuses writes into a 7-Zip file that is not writing,
    // in these words.
    LumArchivePrivate::setRefusalTexts(
        q, [] { return tr("Application error: 7-Zip file must be open before being written into"); },
        [] { return tr("Application error: attempted to write into non-writable 7-Zip file"); });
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
    archiveStart = 0;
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
    if (isOpen()) {
        close();
    }
    if (d->store) {
        d->store->detach();
    }
    delete d;
}

void Lum7Zip::setMethod(Method method)
{
    d->method = method;
}

Lum7Zip::Method Lum7Zip::method() const
{
    return d->method;
}

void Lum7Zip::setEncryption(bool encrypt)
{
    d->encryptData = encrypt;
}

void Lum7Zip::setHeaderEncryption(bool encrypt)
{
    d->encryptHeader = encrypt;
}

bool Lum7ZipPrivate::fail(LumArchive::Error kind, const QString &text)
{
    owner->setError(kind, text);
    return false;
}

void Lum7Zip::virtual_hook(int id, void *data)
{
    if (id == LumArchiveHookCheckStart) {
        auto *check = static_cast<LumStartCheck *>(data);
        const QByteArray &head = check->head;
        if (head.size() < qsizetype(sizeof(k7zSignature))) {
            check->verdict = LumStartCheck::NeedMore;
        } else if (std::memcmp(head.constData(), k7zSignature, sizeof(k7zSignature)) != 0
                   && Lum7ZipPrivate::stubbedStartIn(head) < 0) {
            if (head.size() < MaxStubSize + 32) {
                check->verdict = LumStartCheck::NeedMore;
            } else {
                check->verdict = LumStartCheck::Refused;
                check->refused = LumStatus(FormatError, Lum7ZipPrivate::tr("Check signature failed"));
            }
        }
        return;
    }
    LumArchive::virtual_hook(id, data);
}

bool Lum7Zip::openArchive(QIODevice::OpenMode mode)
{
    if (!(mode & QIODevice::ReadOnly)) {
        d->startWriting();
        return true;
    }
    if (d->store) {
        d->store->detach();
        d->store.reset();
    }
    d->clearAll();

    QIODevice *dev = device();
    if (!dev) {
        return d->fail(OpenError, Lum7ZipPrivate::tr("Could not get underlying device"));
    }
    quint8 version[2] = {0, 0};
    QByteArray nextHeader;
    if (!d->readSignatureHeader(dev, version, &nextHeader)) {
        return false;
    }
    if (nextHeader.isNull()) {
        return true; // an empty archive
    }

    QByteArray decodedHeader;
    d->headerBuffer = reinterpret_cast<const uchar *>(nextHeader.constData());
    d->readPos = 0;
    d->readEnd = quint64(nextHeader.size());
    const bool ok = d->readHeader(version[0], version[1], decodedHeader);
    d->headerBuffer = nullptr;
    d->readPos = d->readEnd = 0;
    return ok;
}

bool Lum7ZipPrivate::startHeaderHolds(const char *header)
{
    return crcOf(header + 12, 20) == qFromLittleEndian<quint32>(header + 8);
}

// Where the archive starts behind a program in front of it (a
// self-extractor), or -1. 7-Zip finds such archives at any distance and
// bsdtar only within its own stubs' sizes; the search stops at
// MaxStubSize, as the zip reader's does, so that opening a large file that
// is no archive reads little of it. A signature counts only with a start
// header whose CRC holds, so the same bytes inside the stub are passed by.
qint64 Lum7ZipPrivate::findStubbedStart(QIODevice *dev)
{
    if (dev->isSequential() || !dev->seek(0)) {
        return -1;
    }
    return stubbedStartIn(dev->read(MaxStubSize + 32));
}

qint64 Lum7ZipPrivate::stubbedStartIn(const QByteArray &head)
{
    const QByteArray signature = QByteArray::fromRawData(k7zSignature, sizeof(k7zSignature));
    const qsizetype end = qMin(head.size(), MaxStubSize + 32);
    for (qsizetype i = head.indexOf(signature, 1); i > 0 && i + 32 <= end; i = head.indexOf(signature, i + 1)) {
        if (startHeaderHolds(head.constData() + i)) {
            return i;
        }
    }
    return -1;
}

// The 32 bytes at the start and the next header they point to; nextHeader
// stays null for an archive without one.
bool Lum7ZipPrivate::readSignatureHeader(QIODevice *dev, quint8 version[2], QByteArray *nextHeader)
{
    char header[32];
    if (dev->read(header, 32) != 32) {
        return fail(LumArchive::FormatError, tr("Read header failed"));
    }
    archiveStart = 0;
    if (memcmp(header, k7zSignature, 6) != 0) {
        archiveStart = findStubbedStart(dev);
        if (archiveStart <= 0 || !dev->seek(archiveStart) || dev->read(header, 32) != 32) {
            archiveStart = 0;
            return fail(LumArchive::FormatError, tr("Check signature failed"));
        }
    } else if (!startHeaderHolds(header)) {
        return fail(LumArchive::FormatError, tr("Bad CRC"));
    }
    version[0] = quint8(header[6]);
    version[1] = quint8(header[7]);
    const quint64 nextHeaderOffset = qFromLittleEndian<quint64>(header + 12);
    const quint64 nextHeaderSize = qFromLittleEndian<quint64>(header + 20);
    const quint32 nextHeaderCRC = qFromLittleEndian<quint32>(header + 28);
    if (nextHeaderSize == 0) {
        return true;
    }
    if (nextHeaderSize >> 32) {
        return fail(LumArchive::FormatError, tr("Next header size is too big"));
    }
    if (qint64(nextHeaderOffset) < 0) {
        return fail(LumArchive::FormatError, tr("Next header size is less than zero"));
    }
    if (nextHeaderOffset > quint64(std::numeric_limits<qint64>::max() - 32 - archiveStart)) {
        return fail(LumArchive::FormatError, tr("Next header size is less than zero"));
    }
    dev->seek(qint64(nextHeaderOffset + 32) + archiveStart);
    // The declared size is only a claim: never allocate more than the
    // device still holds.
    qint64 toRead = qint64(nextHeaderSize);
    if (!dev->isSequential()) {
        toRead = qBound<qint64>(0, dev->size() - dev->pos(), toRead);
    }
    QByteArray bytes(toRead, Qt::Uninitialized);
    const qint64 got = toRead > 0 ? dev->read(bytes.data(), toRead) : 0;
    if (got != qint64(nextHeaderSize)) {
        return fail(LumArchive::ReadError,
                    tr("Failed read next header size; should read %1, read %2").arg(nextHeaderSize).arg(got));
    }
    if (crcOf(bytes.constData(), size_t(bytes.size())) != nextHeaderCRC) {
        return fail(LumArchive::FormatError, tr("Bad next header CRC"));
    }
    *nextHeader = bytes;
    return true;
}

bool Lum7ZipPrivate::readHeader(quint8 majorVersion, quint8 minorVersion, QByteArray &decodedHeader)
{
    const int type = readByte();
    if (type != kHeader && type != kEncodedHeader) {
        return fail(LumArchive::FormatError, tr("Error in header"));
    }
    if (type == kEncodedHeader && !readEncodedHeader(decodedHeader)) {
        return false;
    }

    int section = -1;
    if (!readMainStreams(&section)) {
        return false;
    }
    if (section == kEnd) {
        return true;
    }
    if (section != kFilesInfo) {
        return fail(LumArchive::FormatError, tr("Error while reading header"));
    }
    return readFilesInfo(majorVersion > 0 || minorVersion > 2);
}

/*
 * An encoded header: streams information for the packed header, which is
 * decoded and becomes the buffer parsed from here on. Its size is bounded
 * by what its packed bytes could expand to and by a hard cap, before any
 * of it is decoded.
 */
bool Lum7ZipPrivate::readEncodedHeader(QByteArray &decodedHeader)
{
    if (!readStreamsInfo()) {
        return fail(LumArchive::FormatError, tr("Error while reading main streams information"));
    }
    QIODevice *dev = owner->device();
    QList<bool> valid;
    const QList<QList<Lum7zPackedStream>> packed = packedStreamsOfFolders(dev->size(), &valid);
    constexpr quint64 hardCap = quint64(256) * 1024 * 1024;
    quint64 packedTotal = 0;
    quint64 unpackTotal = 0;
    for (qsizetype i = 0; i < folders.size(); ++i) {
        for (const Lum7zPackedStream &p : packed.at(i)) {
            packedTotal += quint64(p.size);
        }
        unpackTotal += folderUnpackSize(folders.at(i));
    }
    // The header is metadata, not file data: memoryLimit() does not apply
    // to it, or a small limit would leave every encoded header unreadable.
    const quint64 headerLimit = std::min<quint64>(hardCap, packedTotal * 1024 + (1 << 20));
    if (unpackTotal > headerLimit) {
        return fail(LumArchive::FormatError, tr("Wrong header type"));
    }

    const Lum7zReadAt readAt = [dev](qint64 offset, char *buf, qint64 count) -> qint64 {
        return dev->seek(offset) ? dev->read(buf, count) : -1;
    };
    LumStatus status;
    const auto decodeAll = [&](const QList<Folder> &all) {
        decodedHeader.clear();
        status = LumStatus();
        for (qsizetype i = 0; i < all.size(); ++i) {
            QByteArray out;
            if (!valid.at(i)
                || !Lum7zCoders::decodeFolder(all.at(i), packed.at(i), readAt, qint64(headerLimit), &out, &status)) {
                status.fail(LumArchive::FormatError, tr("Wrong header type"));
                return false;
            }
            decodedHeader += out;
        }
        return true;
    };
    // An encrypted listing that does not decode means a wrong password.
    const LumStatus locked = unlockFolders(folders, decodeAll, true);
    if (locked.failed()) {
        return fail(locked.kind(), locked.text());
    }
    if (decodedHeader.isEmpty() && !folders.isEmpty() && !decodeAll(folders)) {
        if (status.kind() == LumArchive::UnsupportedError) {
            return fail(status.kind(), status.text());
        }
        return fail(LumArchive::FormatError, tr("Wrong header type"));
    }
    if (readByte() != 0) {
        readNumber();
        headerBuffer = reinterpret_cast<const uchar *>(decodedHeader.constData());
        readPos = 0;
        readEnd = quint64(decodedHeader.size());
    }
    if (readByte() != kHeader) {
        return fail(LumArchive::FormatError, tr("Wrong header type"));
    }
    // The header proper describes the archive's streams anew.
    folders.clear();
    packSizes.clear();
    packCRCsDefined.clear();
    packCRCs.clear();
    numUnpackStreamsInFolders.clear();
    unpackSizes.clear();
    digestsDefined.clear();
    digests.clear();
    return true;
}

// The sections before the file list; type receives the id that follows.
bool Lum7ZipPrivate::readMainStreams(int *type)
{
    *type = readByte();
    if (*type == kArchiveProperties) {
        if (!skipArchiveProperties()) {
            return fail(LumArchive::FormatError, tr("Error while reading header"));
        }
        *type = readByte();
    }
    if (*type == kAdditionalStreamsInfo) {
        return fail(LumArchive::UnsupportedError, tr("Not implemented"));
    }
    if (*type == kMainStreamsInfo) {
        if (!readStreamsInfo()) {
            return fail(LumArchive::FormatError, tr("Error while reading main streams information"));
        }
        *type = readByte();
        if (*type < 0) {
            return fail(LumArchive::FormatError, tr("Error while reading header"));
        }
    }
    // Without substreams information every folder holds one file.
    if (numUnpackStreamsInFolders.isEmpty() && unpackSizes.isEmpty()) {
        for (const Folder &folder : std::as_const(folders)) {
            numUnpackStreamsInFolders.append(1);
            unpackSizes.append(folderUnpackSize(folder));
            digestsDefined.append(folder.unpackCRCDefined);
            digests.append(folder.unpackCRC);
        }
    }
    return true;
}

// Archive properties hold nothing this reader uses; as 7-Zip does, they
// are skipped, each a type and a sized record, up to kEnd.
bool Lum7ZipPrivate::skipArchiveProperties()
{
    for (;;) {
        const int type = readByte();
        if (type == kEnd) {
            return true;
        }
        const quint64 size = readNumber();
        if (type < 0 || size > bytesLeft()) {
            return false;
        }
        readPos += size;
    }
}

bool Lum7ZipPrivate::readFilesInfo(bool checkRecordsSize)
{
    qint64 numFiles = 0;
    // Every file that can become an entry has a name of at least its two
    // terminating bytes in this header.
    if (!readCount(bytesLeft() / 2, &numFiles)) {
        return fail(LumArchive::FormatError, tr("Error while reading header"));
    }
    fileInfos.resize(numFiles);

    QList<bool> emptyStream;
    QList<bool> emptyFile;
    QList<bool> anti;
    qint64 numEmptyStreams = 0;
    for (;;) {
        const int type = readByte();
        if (type == kEnd) {
            break;
        }
        const quint64 size = readNumber();
        if (type < 0 || size > bytesLeft()) {
            return fail(LumArchive::FormatError, tr("Error while reading header"));
        }
        const quint64 start = readPos;
        // A property is read within its own bytes.
        const quint64 end = readEnd;
        readEnd = start + size;
        const bool ok = readFileProperty(type, size, emptyStream, emptyFile, anti, &numEmptyStreams);
        readEnd = end;
        if (!ok) {
            return false;
        }
        if (checkRecordsSize && readPos - start != size) {
            qCDebug(LX_ARCHIVE) << "checkRecordsSize: property" << type << "consumed" << readPos - start
                                << "of its size" << size;
            return fail(LumArchive::FormatError, tr("Read size failed"));
        }
    }

    if (emptyStream.isEmpty()) {
        emptyStream.fill(false, numFiles);
    }
    if (anti.isEmpty()) {
        anti.fill(false, numEmptyStreams);
    }
    if (emptyFile.isEmpty()) {
        emptyFile.fill(false, numEmptyStreams);
    }
    return buildEntries(emptyStream, emptyFile, anti, numEmptyStreams);
}

// One property of the file list, read within its size bytes.
bool Lum7ZipPrivate::readFileProperty(int type, quint64 size, QList<bool> &emptyStream, QList<bool> &emptyFile,
                                      QList<bool> &anti, qint64 *numEmptyStreams)
{
    const qint64 numFiles = fileInfos.size();
    const auto badHeader = [this] { return fail(LumArchive::FormatError, tr("Error while reading header")); };
    switch (type) {
    case kEmptyStream:
        emptyStream.clear();
        if (!readBoolVector(numFiles, emptyStream)) {
            return badHeader();
        }
        *numEmptyStreams = emptyStream.count(true);
        return true;
    case kEmptyFile:
        emptyFile.clear();
        return readBoolVector(*numEmptyStreams, emptyFile) || badHeader();
    case kAnti:
        anti.clear();
        return readBoolVector(*numEmptyStreams, anti) || badHeader();
    case kName:
        return readNames();
    case kCTime:
        cTimes.clear();
        cTimesDefined.clear();
        return readUInt64DefVector(numFiles, cTimes, cTimesDefined) || badHeader();
    case kATime:
        aTimes.clear();
        aTimesDefined.clear();
        return readUInt64DefVector(numFiles, aTimes, aTimesDefined) || badHeader();
    case kMTime:
        mTimes.clear();
        mTimesDefined.clear();
        if (!readUInt64DefVector(numFiles, mTimes, mTimesDefined)) {
            return fail(LumArchive::FormatError, tr("Error reading modification time"));
        }
        return true;
    case kWinAttributes:
        return readAttributes() || badHeader();
    case kStartPos:
        startPositions.clear();
        startPositionsDefined.clear();
        if (!readUInt64DefVector(numFiles, startPositions, startPositionsDefined)) {
            return fail(LumArchive::FormatError, tr("Error reading MTime"));
        }
        return true;
    case kDummy:
        for (quint64 i = 0; i < size; ++i) {
            if (readByte() != 0) {
                return fail(LumArchive::FormatError, tr("Invalid"));
            }
        }
        return true;
    default:
        readPos += size;
        return true;
    }
}

bool Lum7ZipPrivate::readNames()
{
    if (readByte() != 0 && qint32(readNumber()) < 0) {
        qCDebug(LX_ARCHIVE) << "wrong data index";
    }
    for (FileInfo &info : fileInfos) {
        const quint64 before = readPos;
        info.name = readString();
        // Even an empty name consumes its terminator; a name that consumed
        // nothing had none, and neither would the rest.
        if (readPos == before) {
            break;
        }
    }
    return true;
}

bool Lum7ZipPrivate::readAttributes()
{
    QList<bool> defined;
    if (!readDefinedVector(fileInfos.size(), defined)) {
        return false;
    }
    if (readByte() != 0 && qint32(readNumber()) < 0) {
        qCDebug(LX_ARCHIVE) << "wrong data index";
    }
    if (quint64(defined.count(true)) * 4 > bytesLeft()) {
        return false;
    }
    for (qsizetype i = 0; i < fileInfos.size(); ++i) {
        fileInfos[i].attribDefined = defined.at(i);
        if (defined.at(i)) {
            fileInfos[i].attributes = readUInt32();
        }
    }
    return true;
}

QList<QList<Lum7zPackedStream>> Lum7ZipPrivate::packedStreamsOfFolders(qint64 deviceSize, QList<bool> *valid) const
{
    QList<QList<Lum7zPackedStream>> result;
    valid->clear();
    quint64 devicePos = packPos + 32 + quint64(archiveStart);
    qsizetype nextPack = 0;
    bool ok = devicePos >= packPos;
    for (const Folder &folder : folders) {
        QList<Lum7zPackedStream> streams;
        for (qsizetype k = 0; ok && k < folder.packedStreams.size(); ++k) {
            const quint64 size = nextPack + k < packSizes.size() ? packSizes.at(nextPack + k) : ~quint64(0);
            // A stream the archive cannot hold is damaged, and so are the
            // positions of every stream after it.
            if (devicePos > quint64(deviceSize) || size > quint64(deviceSize) - devicePos) {
                qCDebug(LX_ARCHIVE) << "Failed read next size, should read " << size << ", read " << 0;
                ok = false;
                break;
            }
            streams.append({qint64(devicePos), qint64(size)});
            devicePos += size;
        }
        nextPack += folder.packedStreams.size();
        valid->append(ok);
        result.append(ok ? streams : QList<Lum7zPackedStream>());
    }
    return result;
}

std::shared_ptr<Lum7zFolderStore> Lum7ZipPrivate::makeStore(bool decode)
{
    QIODevice *dev = owner->device();
    auto s = std::make_shared<Lum7zFolderStore>(owner, dev, owner->memoryLimit());
    QList<bool> valid;
    const QList<QList<Lum7zPackedStream>> packed = packedStreamsOfFolders(dev->size(), &valid);
    QStringList unsupported;
    const Lum7zReadAt readAt = [dev](qint64 offset, char *buf, qint64 count) -> qint64 {
        return dev->seek(offset) ? dev->read(buf, count) : -1;
    };
    // The password is checked on the first block of each encrypted folder;
    // without one that fits, their files list but cannot be read.
    const LumStatus locked = unlockFolders(
        folders,
        [&](const QList<Folder> &all) {
            for (qsizetype i = 0; i < all.size(); ++i) {
                if (valid.at(i) && Lum7zAes::isEncrypted(all.at(i))
                    && !Lum7zAes::firstBlockFits(all.at(i), packed.at(i), readAt)) {
                    return false;
                }
            }
            return true;
        },
        false);
    for (qsizetype i = 0; i < folders.size(); ++i) {
        Lum7zFolderStore::FolderData f;
        f.folder = folders.at(i);
        if (Lum7zAes::isEncrypted(f.folder)) {
            f.status.update(locked);
        }
        f.packed = packed.at(i);
        f.unpackSize = folderUnpackSize(f.folder);
        f.files = numUnpackStreamsInFolders.value(i);
        f.unsupported = Lum7zCoders::unsupportedMethod(f.folder);
        if (!valid.at(i)) {
            f.status.fail(LumArchive::ReadError, tr("The archive ends before the data of its files"));
        }
        if (!f.unsupported.isEmpty() && !unsupported.contains(f.unsupported)) {
            unsupported.append(f.unsupported);
        }
        s->folders.append(f);
    }
    if (!unsupported.isEmpty()) {
        qCWarning(LX_ARCHIVE) << "7z: files of" << owner->fileName()
                              << "use methods that cannot be decoded:" << unsupported.join(QLatin1String(", "));
    }
    if (decode) {
        Lum7Zip *q = owner;
        s->decodeAll(owner->threadPool(), owner->effectiveThreadCount(),
                     [q](qint64 done, qint64 total) { return q->reportProgress(done, total); });
    }
    return s;
}

// Fills the records and finds each file's folder and place; a file list
// that needs more sizes or flags than the header gives fails before any
// entry is made.
bool Lum7ZipPrivate::placeEntries(const QList<bool> &emptyStream, const QList<bool> &emptyFile, const QList<bool> &anti,
                                  qint64 numEmptyStreams, QList<EntryPlace> *places)
{
    const qsizetype numFiles = fileInfos.size();
    qint64 numAntiFiles = 0;
    for (qint64 i = 0; i < numEmptyStreams && i < anti.size(); ++i) {
        numAntiFiles += anti.at(i) ? 1 : 0;
    }
    QList<bool> antiFlags;
    places->reserve(numFiles);
    qsizetype emptyIndex = 0;
    qsizetype sizeIndex = 0;
    quint64 dataPos = 0;
    qsizetype folder = -1;
    quint64 streamsLeft = 0;
    quint64 offset = 0;
    for (qsizetype i = 0; i < numFiles; ++i) {
        FileInfo &info = fileInfos[i];
        if (i >= emptyStream.size()) {
            return fail(LumArchive::FormatError, tr("Error while reading header"));
        }
        info.hasStream = !emptyStream.at(i);
        EntryPlace place;
        bool isAntiItem = false;
        if (!info.hasStream) {
            if (emptyIndex >= emptyFile.size() || emptyIndex >= anti.size()) {
                return fail(LumArchive::FormatError, tr("Error while reading header"));
            }
            info.isDir = !emptyFile.at(emptyIndex);
            isAntiItem = anti.at(emptyIndex);
            ++emptyIndex;
            info.size = 0;
            info.crcDefined = false;
        } else {
            while (streamsLeft == 0 && folder + 1 < numUnpackStreamsInFolders.size()) {
                ++folder;
                streamsLeft = numUnpackStreamsInFolders.at(folder);
                offset = 0;
            }
            if (streamsLeft == 0 || folder >= folders.size() || sizeIndex >= unpackSizes.size()
                || sizeIndex >= digests.size() || sizeIndex >= digestsDefined.size()) {
                return fail(LumArchive::FormatError, tr("Error while reading header"));
            }
            info.isDir = false;
            info.size = unpackSizes.at(sizeIndex);
            info.crc = digests.at(sizeIndex);
            info.crcDefined = digestsDefined.at(sizeIndex);
            ++sizeIndex;
            --streamsLeft;
            place.folder = int(folder);
            place.offset = offset;
            if (info.size > quint64(LLONG_MAX) - offset) {
                return fail(LumArchive::FormatError, tr("Error while reading header"));
            }
            offset += info.size;
        }
        if (numAntiFiles != 0) {
            antiFlags.append(isAntiItem);
        }
        if (!info.isDir) {
            if (info.size > quint64(LLONG_MAX) - dataPos) {
                return fail(LumArchive::FormatError, tr("Error while reading header"));
            }
            place.position = dataPos;
            dataPos += info.size;
        }
        places->append(place);
    }
    isAnti = antiFlags;
    return true;
}

bool Lum7ZipPrivate::buildEntries(const QList<bool> &emptyStream, const QList<bool> &emptyFile, const QList<bool> &anti,
                                  qint64 numEmptyStreams)
{
    QList<EntryPlace> places;
    if (!placeEntries(emptyStream, emptyFile, anti, numEmptyStreams, &places)) {
        return false;
    }
    store = makeStore(true);
    if (store->canceled()) {
        return false; // CanceledError is set
    }

    LumArchiveDirectory *root = owner->rootDir();
    for (qsizetype i = 0; i < fileInfos.size(); ++i) {
        const FileInfo &info = fileInfos.at(i);
        const qsizetype slash = info.name.lastIndexOf(QLatin1Char('/'));
        LumArchiveEntry *entry = makeEntry(info, i, places.at(i), store);
        if (!entry) {
            continue;
        }
        applyExactTimes(entry, i);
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

// FILETIMEs count 100 ns: what the date cannot show, and the access time,
// go into the entry's extras, which entries of whole milliseconds without
// an access time do not get. (7z's CTime is a creation time, not the
// status change time changeTime() gives.)
void Lum7ZipPrivate::applyExactTimes(LumArchiveEntry *entry, qsizetype index) const
{
    constexpr quint64 UnitsPerSecond = 10000000;
    constexpr quint64 UnitsPerMSec = 10000;
    const bool hasMTime = index < mTimesDefined.size() && mTimesDefined.at(index) && index < mTimes.size();
    const bool hasATime = index < aTimesDefined.size() && aTimesDefined.at(index) && index < aTimes.size();
    const bool fineMTime = hasMTime && mTimes.at(index) % UnitsPerMSec != 0;
    if (!fineMTime && !hasATime) {
        return;
    }
    LumEntryExtras &extras = LumEntryExtras::edit(entry);
    if (hasMTime) {
        extras.mtimeNanoseconds = qint32(mTimes.at(index) % UnitsPerSecond * 100);
    }
    if (hasATime) {
        extras.accessTime = lum7zDateTimeFromFiletime(aTimes.at(index));
        extras.atimeNanoseconds = qint32(aTimes.at(index) % UnitsPerSecond * 100);
    }
}

// The entry for record index, or null when there is none to make (no name,
// or a directory that exists already, which takes its metadata if it was
// only implied by a path).
LumArchiveEntry *Lum7ZipPrivate::makeEntry(const FileInfo &info, qsizetype index, const EntryPlace &place,
                                           const std::shared_ptr<Lum7zFolderStore> &folderStore)
{
    const qsizetype slash = info.name.lastIndexOf(QLatin1Char('/'));
    const QString entryName = slash < 0 ? info.name : info.name.mid(slash + 1);
    if (entryName.isEmpty()) {
        return nullptr;
    }
    int permissions;
    bool isLink = false;
    if (info.attributes & Lum7zAttribute::UnixExtension) {
        permissions = int(info.attributes >> 16);
        isLink = (info.attributes >> 28) == 0xA;
    } else {
        permissions = info.isDir ? 040755 : 0100644;
    }
    const bool hasTime = index < mTimesDefined.size() && mTimesDefined.at(index) && index < mTimes.size();
    const QDateTime date = hasTime ? lum7zDateTimeFromFiletime(mTimes.at(index))
                                   : QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch());
    LumArchiveDirectory *root = owner->rootDir();
    // 7z records no owner: the entries name none, rather than the reader.
    const QString user;
    const QString group;

    if (info.isDir) {
        auto *listed = new LumArchiveDirectory(owner, entryName, permissions, date, user, group, QString());
        auto *existing = const_cast<LumArchiveEntry *>(root->entry(QDir::cleanPath(info.name)));
        if (existing && existing->isDirectory()) {
            // Listed after its contents, as bsdtar writes: the directory
            // made for them takes the entry's own mode and time.
            LumArchiveDirectoryPrivate::takeListed(static_cast<LumArchiveDirectory *>(existing), listed);
            delete listed;
            return nullptr;
        }
        return listed;
    }
    Lum7zSlice slice;
    slice.folder = place.folder;
    slice.offset = place.offset;
    slice.crcDefined = info.crcDefined;
    slice.crc = info.crc;
    if (isLink) {
        // A link's target is its data; no real one is longer than a page.
        QByteArray target;
        LumStatus status;
        if (info.size <= 4096 && info.hasStream) {
            folderStore->readInto(place.folder, place.offset, qint64(info.size), &target, &status);
        }
        return new Lum7ZipFileEntry(owner, entryName, permissions, date, user, group, QString::fromLocal8Bit(target), 0,
                                    0);
    }
    auto *file = new Lum7ZipFileEntry(owner, entryName, permissions, date, user, group, QString(),
                                      qint64(place.position), qint64(info.size), folderStore, slice);
    if (place.folder >= 0 && place.folder < folders.size() && Lum7zAes::isEncrypted(folders.at(place.folder))) {
        LumEntryExtras::edit(file).encrypted = true;
    }
    return file;
}

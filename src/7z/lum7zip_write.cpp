// Writing a 7z archive: everything is collected in memory and written on
// close as one LZMA2 solid folder followed by an LZMA2-compressed header.
#include "lum7zip_p.h"
#include "lumarchive_debug_p.h"
#include "lumcompressiondevice.h"
#include "lumxzfilter_p.h"

#include <QBuffer>
#include <QDir>

#include <lzma.h>
#include <zlib.h>

#include <sys/stat.h>

using namespace Lum7zId;

namespace {

quint32 crcOf(const QByteArray &data)
{
    return quint32(crc32_z(0, reinterpret_cast<const Bytef *>(data.constData()), size_t(data.size())));
}

const char k7zSignatureAndVersion[8] = {'7', 'z', char(0xBC), char(0xAF), 0x27, 0x1C, 0x00, 0x03};

} // namespace

quint8 Lum7ZipPrivate::dictionaryProperty(quint64 size)
{
    const quint64 s = qMax<quint64>(quint32(size), 65536);
    for (int i = 0; i < 40; ++i) {
        if ((quint64(2 | (i & 1)) << (i / 2 + 11)) >= s)
            return quint8(i);
    }
    return 40;
}

Lum7ZipPrivate::Folder Lum7ZipPrivate::lzma2Folder(const QByteArray &data)
{
    Folder folder;
    Coder coder;
    coder.methodId = Lum7zMethod::Lzma2;
    // The property tells readers how large a dictionary to allocate: no
    // larger than the data, and no larger than the encoder's own (preset 6),
    // which is all the stream can refer back to.
    lzma_options_lzma preset;
    lzma_lzma_preset(&preset, 6);
    const quint8 property = qMin(dictionaryProperty(quint64(data.size())), dictionaryProperty(preset.dict_size));
    coder.properties = QByteArray(1, char(property));
    folder.coders.append(coder);
    folder.unpackSizes.append(quint64(data.size()));
    folder.unpackCRCDefined = true;
    folder.unpackCRC = crcOf(data);
    return folder;
}

bool Lum7ZipPrivate::compress(const QByteArray &data, const QByteArray &properties, QByteArray *packed)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    LumCompressionDevice dev(&buffer, false, LumCompressionDevice::XzCompression);
    if (!dev.open(QIODevice::WriteOnly))
        return false;
    static_cast<LumXzFilter *>(dev.filterBase())->openCodec(QIODevice::WriteOnly, LumXzFilter::RawLzma2, properties);
    const qint64 written = dev.write(data);
    if (written != data.size()) {
        qCDebug(LX_ARCHIVE) << "write error write " << written << "expected" << data.size();
        return false;
    }
    dev.close();
    *packed = bytes;
    return true;
}

void Lum7ZipPrivate::writePackInfo(quint64 pos, const QList<quint64> &sizes, const QList<bool> &flags,
                                   const QList<quint32> &crcs)
{
    if (sizes.isEmpty())
        return;
    writeByte(kPackInfo);
    writeNumber(pos);
    writeNumber(quint64(sizes.size()));
    writeByte(kSize);
    for (quint64 size : sizes)
        writeNumber(size);
    writeHashDigests(flags, crcs);
    writeByte(kEnd);
}

void Lum7ZipPrivate::writeFolder(const Folder &folder)
{
    writeNumber(quint64(folder.coders.size()));
    for (const Coder &coder : folder.coders) {
        int idSize = 1;
        while (idSize < 8 && (coder.methodId >> (8 * idSize)))
            ++idSize;
        const bool simple = coder.numInStreams == 1 && coder.numOutStreams == 1;
        writeByte(quint8(idSize | (simple ? 0 : 0x10) | (coder.properties.isEmpty() ? 0 : 0x20)));
        for (int i = idSize - 1; i >= 0; --i)
            writeByte(quint8(coder.methodId >> (8 * i)));
        if (!simple) {
            writeNumber(quint64(coder.numInStreams));
            writeNumber(quint64(coder.numOutStreams));
        }
        if (!coder.properties.isEmpty()) {
            writeNumber(quint64(coder.properties.size()));
            headerBytes.append(coder.properties);
        }
    }
    for (qsizetype i = 0; i < folder.bindPairInIndex.size(); ++i) {
        writeNumber(folder.bindPairInIndex.at(i));
        writeNumber(folder.bindPairOutIndex.at(i));
    }
    if (folder.packedStreams.size() > 1) {
        for (quint64 index : folder.packedStreams)
            writeNumber(index);
    }
}

void Lum7ZipPrivate::writeUnpackInfo(const QList<Folder> &folderList)
{
    if (folderList.isEmpty())
        return;
    writeByte(kUnpackInfo);
    writeByte(kFolder);
    writeNumber(quint64(folderList.size()));
    writeByte(0);
    for (const Folder &folder : folderList)
        writeFolder(folder);
    writeByte(kCodersUnpackSize);
    QList<bool> flags;
    QList<quint32> crcs;
    for (const Folder &folder : folderList) {
        for (quint64 size : folder.unpackSizes)
            writeNumber(size);
        flags.append(folder.unpackCRCDefined);
        crcs.append(folder.unpackCRC);
    }
    writeHashDigests(flags, crcs);
    writeByte(kEnd);
}

void Lum7ZipPrivate::writeSubStreamsInfo(const QList<quint64> &sizes, const QList<bool> &flags,
                                         const QList<quint32> &crcs)
{
    writeByte(kSubStreamsInfo);
    bool allOne = true;
    for (quint64 n : std::as_const(numUnpackStreamsInFolders))
        allOne = allOne && n == 1;
    if (!allOne) {
        writeByte(kNumUnpackStream);
        for (quint64 n : std::as_const(numUnpackStreamsInFolders))
            writeNumber(n);
    }
    bool sizeIdWritten = false;
    qsizetype index = 0;
    for (qsizetype i = 0; i < folders.size() && i < numUnpackStreamsInFolders.size(); ++i) {
        const quint64 n = numUnpackStreamsInFolders.at(i);
        for (quint64 j = 1; j < n; ++j, ++index) {
            if (!sizeIdWritten) {
                writeByte(kSize);
                sizeIdWritten = true;
            }
            writeNumber(sizes.value(index));
        }
        if (n > 0)
            ++index;
    }
    QList<bool> digestFlags;
    QList<quint32> digestCrcs;
    index = 0;
    for (qsizetype i = 0; i < folders.size() && i < numUnpackStreamsInFolders.size(); ++i) {
        const quint64 n = numUnpackStreamsInFolders.at(i);
        if (n == 1 && folders.at(i).unpackCRCDefined) {
            ++index;
            continue;
        }
        for (quint64 j = 0; j < n; ++j, ++index) {
            digestFlags.append(flags.value(index));
            digestCrcs.append(crcs.value(index));
        }
    }
    writeHashDigests(digestFlags, digestCrcs);
    writeByte(kEnd);
}

quint64 Lum7ZipPrivate::writeHeader()
{
    quint64 offset = 0;
    for (quint64 size : std::as_const(packSizes))
        offset += size;
    writeByte(kHeader);

    if (!folders.isEmpty()) {
        writeByte(kMainStreamsInfo);
        writePackInfo(0, packSizes, packCRCsDefined, packCRCs);
        writeUnpackInfo(folders);
        QList<bool> flags;
        QList<quint32> crcs;
        for (const FileInfo &info : std::as_const(fileInfos)) {
            if (info.hasStream) {
                flags.append(info.crcDefined);
                crcs.append(info.crc);
            }
        }
        writeSubStreamsInfo(unpackSizes, flags, crcs);
        writeByte(kEnd);
    }

    if (!fileInfos.isEmpty()) {
        writeByte(kFilesInfo);
        writeNumber(quint64(fileInfos.size()));

        QList<bool> emptyStream;
        QList<bool> emptyFile;
        QList<bool> anti;
        for (qsizetype i = 0; i < fileInfos.size(); ++i) {
            const FileInfo &info = fileInfos.at(i);
            emptyStream.append(!info.hasStream);
            if (!info.hasStream) {
                emptyFile.append(!info.isDir);
                if (!info.isDir)
                    anti.append(isAnti.value(i));
            }
        }
        if (emptyStream.contains(true)) {
            writeByte(kEmptyStream);
            writeNumber(quint64((emptyStream.size() + 7) / 8));
            writeBoolVector(emptyStream);
        }
        if (emptyFile.contains(true)) {
            writeByte(kEmptyFile);
            writeNumber(quint64((emptyFile.size() + 7) / 8));
            writeBoolVector(emptyFile);
        }
        if (anti.contains(true)) {
            writeByte(kAnti);
            writeNumber(quint64((anti.size() + 7) / 8));
            writeBoolVector(anti);
        }

        quint64 namesSize = 0;
        for (const FileInfo &info : std::as_const(fileInfos)) {
            if (!info.name.isEmpty())
                namesSize += 2 * quint64(info.name.size()) + 2;
        }
        if (namesSize > 0) {
            writeByte(kName);
            writeNumber(namesSize + 1);
            writeByte(0);
            for (const FileInfo &info : std::as_const(fileInfos)) {
                for (QChar c : info.name) {
                    writeByte(quint8(c.unicode()));
                    writeByte(quint8(c.unicode() >> 8));
                }
                writeByte(0);
                writeByte(0);
            }
        }

        writeUInt64DefVector(mTimes, mTimesDefined, kMTime);
        writeUInt64DefVector(startPositions, startPositionsDefined, kStartPos);

        QList<bool> attribDefined;
        for (const FileInfo &info : std::as_const(fileInfos))
            attribDefined.append(info.attribDefined);
        const qsizetype numDefined = attribDefined.count(true);
        if (numDefined > 0) {
            writeDefinedHeader(attribDefined, numDefined, kWinAttributes, 4);
            for (const FileInfo &info : std::as_const(fileInfos)) {
                if (info.attribDefined)
                    writeUInt32(info.attributes);
            }
        }
        writeByte(kEnd);
    }
    writeByte(kEnd);
    return offset;
}

void Lum7ZipPrivate::collectEntries(const LumArchiveDirectory *dir, const QString &prefix, QByteArray &collected)
{
    // In name order, so that the same tree always gives the same archive
    // (the tree's own order changes from process to process).
    QStringList names = dir->entries();
    names.sort();
    for (const QString &name : std::as_const(names)) {
        const LumArchiveEntry *entry = dir->entry(name);
        if (!entry)
            continue;
        FileInfo info;
        info.attribDefined = true;
        info.name = prefix + entry->name();
        const quint32 seconds = quint32(entry->date().toSecsSinceEpoch());
        const quint64 filetime = quint64(seconds) * 10000000 + 116444736000000000ULL;
        const quint32 perm = quint32(entry->permissions());
        if (entry->isFile()) {
            const LumArchiveFile *file = static_cast<const LumArchiveFile *>(entry);
            info.attributes = 0x20 | (perm << 16) | 0x8000;
            info.size = quint64(file->size());
            if (info.size != 0) {
                info.hasStream = true;
                collected.append(outData.mid(file->position(), file->size()));
                unpackSizes.append(info.size);
            } else if (!entry->symLinkTarget().isEmpty()) {
                info.hasStream = true;
                const QByteArray target = entry->symLinkTarget().toUtf8();
                collected.append(target);
                unpackSizes.append(quint64(target.size()));
            }
        } else if (entry->isDirectory()) {
            info.attributes = 0x10 | (perm << 16) | 0x8000;
            info.isDir = true;
        } else {
            continue;
        }
        mTimesDefined.append(true);
        mTimes.append(filetime);
        fileInfos.append(info);
        if (info.isDir)
            collectEntries(static_cast<const LumArchiveDirectory *>(entry), prefix + name + QLatin1Char('/'),
                           collected);
    }
}

bool Lum7Zip::closeArchive()
{
    if (!isOpen())
        return false;
    if (!(mode() & QIODevice::WriteOnly))
        return true;
    d->clearAll();

    QByteArray collected;
    d->collectEntries(directory(), QString(), collected);
    d->outData = collected;
    collected.clear();

    d->folders.append(Lum7ZipPrivate::lzma2Folder(d->outData));
    QByteArray packedData;
    if (!d->outData.isEmpty() && !Lum7ZipPrivate::compress(d->outData, d->folders.first().coders.first().properties,
                                                           &packedData)) {
        setErrorString(Lum7ZipPrivate::tr("Write error"));
        return false;
    }
    d->packSizes.append(quint64(packedData.size()));
    quint64 withStream = 0;
    for (const Lum7ZipPrivate::FileInfo &info : std::as_const(d->fileInfos))
        withStream += info.hasStream ? 1 : 0;
    d->numUnpackStreamsInFolders.append(withStream);

    d->headerBytes.clear();
    quint64 offset = d->writeHeader();

    const Lum7ZipPrivate::Folder headerFolder = Lum7ZipPrivate::lzma2Folder(d->headerBytes);
    QByteArray packedHeader;
    if (!Lum7ZipPrivate::compress(d->headerBytes, headerFolder.coders.first().properties, &packedHeader)) {
        setErrorString(Lum7ZipPrivate::tr("Failed while encoding header"));
        return false;
    }
    d->headerBytes.clear();
    d->writeByte(kEncodedHeader);
    d->writePackInfo(offset, {quint64(packedHeader.size())}, {}, {});
    d->writeUnpackInfo({headerFolder});
    d->writeByte(kEnd);
    offset += quint64(packedHeader.size());

    const quint32 crc = crcOf(d->headerBytes);
    QByteArray startHeader(24, '\0');
    for (int i = 0; i < 8; ++i) {
        startHeader[4 + i] = char(offset >> (8 * i));
        startHeader[12 + i] = char(quint64(d->headerBytes.size()) >> (8 * i));
    }
    for (int i = 0; i < 4; ++i)
        startHeader[20 + i] = char(crc >> (8 * i));
    const quint32 startCrc =
        quint32(crc32_z(0, reinterpret_cast<const Bytef *>(startHeader.constData() + 4), 20));
    for (int i = 0; i < 4; ++i)
        startHeader[i] = char(startCrc >> (8 * i));

    QIODevice *dev = device();
    dev->seek(0);
    dev->write(k7zSignatureAndVersion, 8);
    dev->write(startHeader);
    dev->write(packedData);
    dev->write(packedHeader);
    dev->write(d->headerBytes);
    return true;
}

// The writing slots share their checks; only the directory slot fails
// silently on a read-only archive.
bool Lum7Zip::checkWritable(const char *slot, bool explainMode)
{
    if (!isOpen()) {
        setErrorString(Lum7ZipPrivate::tr("Application error: 7-Zip file must be open before being written into"));
        qCWarning(LX_ARCHIVE).nospace() << slot << " failed: !isOpen()";
        return false;
    }
    if (!(mode() & QIODevice::WriteOnly)) {
        if (explainMode) {
            setErrorString(Lum7ZipPrivate::tr("Application error: attempted to write into non-writable 7-Zip file"));
            qCWarning(LX_ARCHIVE).nospace() << slot << " failed: !(mode() & QIODevice::WriteOnly)";
        }
        return false;
    }
    return true;
}

// The directory that receives path, created as needed; base gets the last
// component.
LumArchiveDirectory *Lum7Zip::parentForWriting(const QString &path, QString *base)
{
    QString clean = QDir::cleanPath(path);
    if (clean.size() > 1 && clean.endsWith(QLatin1Char('/')))
        clean.chop(1);
    const qsizetype slash = clean.lastIndexOf(QLatin1Char('/'));
    *base = slash < 0 ? clean : clean.mid(slash + 1);
    return slash < 0 ? rootDir() : findOrCreate(clean.left(slash));
}

bool Lum7Zip::doPrepareWriting(const QString &name, const QString &user, const QString &group, qint64 size,
                               mode_t perm, const QDateTime &atime, const QDateTime &mtime, const QDateTime &ctime)
{
    Q_UNUSED(size);
    Q_UNUSED(atime);
    Q_UNUSED(ctime);
    if (!checkWritable("doPrepareWriting", true))
        return false;
    QString base;
    LumArchiveDirectory *parent = parentForWriting(name, &base);
    if (!parent)
        return false;
    if (parent->entry(base)) {
        d->currentFile = nullptr;
        return true;
    }
    // The entry records only where its data starts: a shared reference to
    // the buffer that is still growing would make every later append copy
    // all data written so far, once per file.
    auto *entry = new Lum7ZipFileEntry(this, base, int(perm), mtime, user, group, QString(), d->outData.size(), 0,
                                       QByteArray());
    if (!parent->addEntryV2(entry))
        return false;
    d->writtenEntries.append(entry);
    d->currentFile = entry;
    return true;
}

bool Lum7Zip::doWriteData(const char *data, qint64 size)
{
    if (!d->currentFile) {
        setErrorString(Lum7ZipPrivate::tr("No file currently selected"));
        return false;
    }
    d->outData.append(data, qsizetype(size));
    return true;
}

bool Lum7Zip::doFinishWriting(qint64 size)
{
    if (d->currentFile) {
        d->currentFile->setSize(size);
        d->currentFile = nullptr;
    }
    return true;
}

bool Lum7Zip::doWriteDir(const QString &name, const QString &user, const QString &group, mode_t perm,
                         const QDateTime &atime, const QDateTime &mtime, const QDateTime &ctime)
{
    Q_UNUSED(atime);
    Q_UNUSED(ctime);
    if (!checkWritable("doWriteDir", false))
        return false;
    QString base;
    LumArchiveDirectory *parent = parentForWriting(name, &base);
    if (!parent)
        return false;
    parent->addEntry(new LumArchiveDirectory(this, base, int(perm), mtime, user, group, QString()));
    return true;
}

bool Lum7Zip::doWriteSymLink(const QString &name, const QString &target, const QString &user, const QString &group,
                             mode_t perm, const QDateTime &atime, const QDateTime &mtime, const QDateTime &ctime)
{
    Q_UNUSED(atime);
    Q_UNUSED(ctime);
    if (!checkWritable("doWriteSymLink", true))
        return false;
    QString base;
    LumArchiveDirectory *parent = parentForWriting(name, &base);
    if (!parent)
        return false;
    // The link type is what makes readers restore a link; a client that
    // passes bare permission bits still means one.
    if ((perm & S_IFMT) == 0)
        perm |= S_IFLNK;
    auto *entry = new Lum7ZipFileEntry(this, base, int(perm), mtime, user, group, target, 0, 0, QByteArray());
    d->outData.append(target.toLocal8Bit());
    if (!parent->addEntryV2(entry))
        return false;
    d->writtenEntries.append(entry);
    return true;
}

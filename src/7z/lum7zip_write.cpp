// Writing a 7z archive: everything is collected in memory and written on
// close as one LZMA2 solid folder followed by an LZMA2-compressed header.
#include "lum7zip_p.h"
#include "lumcodecs_p.h"
#include "lum7zip_store_p.h"
#include "lumarchive_debug_p.h"
#include "lumarchive_p.h"
#include "lumjobs_p.h"

#include <QDir>
#include <QFileDevice>
#include <QtEndian>

#include <zlib.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

using namespace Lum7zId;

namespace {

quint32 crcOf(const QByteArray &data)
{
    return quint32(crc32_z(0, reinterpret_cast<const Bytef *>(data.constData()), size_t(data.size())));
}

const char k7zSignatureAndVersion[8] = {'7', 'z', char(0xBC), char(0xAF), 0x27, 0x1C, 0x00, 0x03};

/*
 * The encoder follows 7-Zip's default level: 32 fast bytes, the BT4 match
 * finder, lc3 lp0 pb2. Data larger than one block is cut into blocks of a
 * fixed size that are compressed in parallel and joined into one LZMA2
 * stream, so the bytes are the same whatever the number of threads. A block
 * is primed with the megabyte before it as preset dictionary, so it still
 * refers back across its start (its first chunk resets the state, not the
 * dictionary); every fourth block starts a fresh dictionary instead, which
 * is where a reader can decode in parallel.
 */
constexpr quint32 DictionarySize = 16u << 20;
constexpr qsizetype BlockSize = qsizetype(3) << 20;
constexpr qsizetype PresetSize = qsizetype(1) << 20;
constexpr qsizetype ResetInterval = 4 * BlockSize;
constexpr qsizetype SmallestDictionary = 64 * 1024;

quint32 dictionaryFor(qsizetype dataSize)
{
    const qsizetype reach = dataSize > BlockSize ? BlockSize + PresetSize : dataSize;
    return quint32(qBound<qsizetype>(4096, reach, DictionarySize));
}

// What the block encoders of one close() share: the input consumed so far,
// for progress, and the request to stop.
struct EncodeShared {
    std::atomic<qint64> done{0};
    std::atomic<bool> stop{false};
};

// How one block ended: Complete, or Stopped when it was asked to stop; the
// others are why it failed. The bytes are in plain heap memory: on a
// worker, running out of memory must be a result, where a Qt container
// would throw.
struct BlockResult {
    enum Outcome { Stopped, Complete, OutOfMemory, Failed };
    struct Free {
        void operator()(char *p) const { std::free(p); }
    };
    std::unique_ptr<char, Free> packed;
    size_t size = 0;
    Outcome outcome = Stopped;
};

// The input goes to the encoder in slices, so that the caller can report
// progress and a cancel reaches every encoder soon; the encoder's output
// does not depend on how its input is cut.
constexpr size_t Slice = size_t(1) << 20;

/*
 * Encodes one block into a complete raw LZMA2 stream of its own. Its first
 * chunk resets the state and the properties, and the dictionary too unless
 * presetSize bytes of the input just before it are given; that is what lets
 * blocks be joined after each other. onSlice, when set, runs after every
 * slice on the calling thread; it returns false to stop.
 */
void encodeBlock(const char *data, qsizetype size, qsizetype presetSize, quint32 dictionary, EncodeShared *shared,
                 const std::function<bool()> &onSlice, LumCodecs::Lzma2Encoder &encoder, BlockResult *result)
{
    LumLzmaEncoderOptions options;
    options.preset = 5;
    options.dictionarySize = dictionary;
    options.niceLength = 32; // with the preset's BT4, lc3 lp0 pb2
    size_t capacity = size_t(size) + size_t(size) / 16 + 4096;
    result->packed.reset(static_cast<char *>(std::malloc(capacity)));
    if (!result->packed) {
        result->outcome = BlockResult::OutOfMemory;
        return;
    }
    if (!encoder.start(options, data, quint32(presetSize))) {
        result->outcome = encoder.outOfMemory() ? BlockResult::OutOfMemory : BlockResult::Failed;
        return;
    }
    const char *in = data;
    size_t inSize = 0;
    size_t left = size_t(size);
    size_t produced = 0;
    LumFilterBase::StepResult step = LumFilterBase::StepOk;
    while (step == LumFilterBase::StepOk) {
        if (inSize == 0 && left > 0) {
            in = data + (size_t(size) - left);
            inSize = qMin(left, Slice);
            left -= inSize;
        }
        if (produced == capacity) {
            auto *grown = static_cast<char *>(std::realloc(result->packed.get(), capacity * 2));
            if (!grown) {
                result->outcome = BlockResult::OutOfMemory;
                return;
            }
            (void)result->packed.release();
            result->packed.reset(grown);
            capacity *= 2;
        }
        char *out = result->packed.get() + produced;
        size_t space = capacity - produced;
        const size_t before = inSize;
        step = encoder.code(&in, &inSize, &out, &space, left == 0);
        produced = capacity - space;
        shared->done += qint64(before - inSize);
        if (step == LumFilterBase::StepOk && inSize == 0 && ((onSlice && !onSlice()) || shared->stop)) {
            break;
        }
    }
    result->size = produced;
    if (step == LumFilterBase::StepError) {
        result->outcome = encoder.outOfMemory() ? BlockResult::OutOfMemory : BlockResult::Failed;
    } else {
        result->outcome = step == LumFilterBase::StepEnd ? BlockResult::Complete : BlockResult::Stopped;
    }
}

} // namespace

Lum7ZipPrivate::Folder Lum7ZipPrivate::lzma2Folder(const QByteArray &data)
{
    Folder folder;
    Coder coder;
    coder.methodId = LumCodecs::codec(LumCodecs::Codec::RawLzma2).coderId;
    // The property tells readers how large a dictionary to allocate: no
    // larger than the data, and no larger than the encoder's own, which is
    // all the stream can refer back to; like 7-Zip, never below 64 KiB.
    const qsizetype reach = qMin<qsizetype>(data.size(), dictionaryFor(data.size()));
    coder.properties = LumCodecs::lzma2Properties(quint32(qMax<qsizetype>(reach, SmallestDictionary)));
    folder.coders.append(coder);
    folder.unpackSizes.append(quint64(data.size()));
    folder.unpackCRCDefined = true;
    folder.unpackCRC = crcOf(data);
    return folder;
}

/*
 * Compresses data into one raw LZMA2 stream: data up to one block as a
 * single block, larger data as fixed blocks encoded in parallel and joined
 * (every block but the last loses its end byte), so the bytes do not depend
 * on the thread count. Memory in flight is one encoder per thread (about
 * 11 × the dictionary each) and the packed blocks. With withProgress the
 * input consumed is reported against the data's size, and a handler that
 * says stop ends it with CanceledError.
 */
bool Lum7ZipPrivate::compress(const QByteArray &data, QByteArray *packed, bool withProgress)
{
    const quint32 dictionary = dictionaryFor(data.size());
    const qsizetype count = qMax<qsizetype>(1, (data.size() + BlockSize - 1) / BlockSize);
    const qint64 total = data.size();
    std::vector<BlockResult> blocks(static_cast<size_t>(count));
    EncodeShared shared;
    bool canceled = false;
    // Only ever called on the closing thread.
    const auto report = [&]() -> bool {
        if (!withProgress || canceled) {
            return !canceled;
        }
        if (!LumArchivePrivate::reportProgress(owner, qMin(shared.done.load(), total - 1), total)) {
            canceled = true;
            shared.stop = true;
        }
        return !canceled;
    };
    const std::function<bool()> onSlice = report;
    // An encoder of its own for each block running at once.
    LumStatePool<LumCodecs::Lzma2Encoder> encoders;
    lumParallelFor(
        LumJobContext(owner->threadPool(), owner->effectiveThreadCount()), count,
        [&](qsizetype i, bool caller) {
            if (shared.stop) {
                return;
            }
            const qsizetype start = i * BlockSize;
            const qsizetype size = qMin(BlockSize, data.size() - start);
            const qsizetype preset = start % ResetInterval == 0 ? 0 : PresetSize;
            BlockResult &block = blocks[size_t(i)];
            std::unique_ptr<LumCodecs::Lzma2Encoder> encoder = encoders.take();
            encodeBlock(data.constData() + start, size, preset, dictionary, &shared, caller ? onSlice : nullptr,
                        *encoder, &block);
            encoders.give(std::move(encoder));
            // A failed block makes the others pointless.
            if (block.outcome != BlockResult::Complete && block.outcome != BlockResult::Stopped) {
                shared.stop = true;
            }
        },
        report);
    if (canceled) {
        return false;
    }
    packed->clear();
    for (qsizetype i = 0; i < count; ++i) {
        BlockResult &block = blocks[size_t(i)];
        if (block.outcome != BlockResult::Complete) {
            if (block.outcome == BlockResult::Stopped) {
                continue; // stopped because another block failed
            }
            const bool memory = block.outcome == BlockResult::OutOfMemory;
            qCWarning(LX_ARCHIVE) << "LZMA2 encoder of block" << i << "failed" << (memory ? "for want of memory" : "");
            const QString target = LumArchivePrivate::get(owner)->targetName();
            return fail(LumArchive::WriteError,
                        memory ? tr("Could not compress the data for %1: not enough memory").arg(target)
                               : tr("Could not compress the data for %1: the encoder failed").arg(target));
        }
        // Every block but the last loses its end byte.
        const size_t keep = i + 1 < count ? block.size - 1 : block.size;
        packed->append(reinterpret_cast<const char *>(block.packed.get()), qsizetype(keep));
        block.packed.reset();
    }
    if (withProgress && !LumArchivePrivate::reportProgress(owner, total, total)) {
        return false;
    }
    return true;
}

void Lum7ZipPrivate::writePackInfo(quint64 pos, const QList<quint64> &sizes, const QList<bool> &flags,
                                   const QList<quint32> &crcs)
{
    if (sizes.isEmpty()) {
        return;
    }
    writeByte(kPackInfo);
    writeNumber(pos);
    writeNumber(quint64(sizes.size()));
    writeByte(kSize);
    for (quint64 size : sizes) {
        writeNumber(size);
    }
    writeHashDigests(flags, crcs);
    writeByte(kEnd);
}

void Lum7ZipPrivate::writeFolder(const Folder &folder)
{
    writeNumber(quint64(folder.coders.size()));
    for (const Coder &coder : folder.coders) {
        int idSize = 1;
        while (idSize < 8 && (coder.methodId >> (8 * idSize))) {
            ++idSize;
        }
        const bool simple = coder.numInStreams == 1 && coder.numOutStreams == 1;
        writeByte(quint8(idSize | (simple ? 0 : 0x10) | (coder.properties.isEmpty() ? 0 : 0x20)));
        for (int i = idSize - 1; i >= 0; --i) {
            writeByte(quint8(coder.methodId >> (8 * i)));
        }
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
        for (quint64 index : folder.packedStreams) {
            writeNumber(index);
        }
    }
}

void Lum7ZipPrivate::writeUnpackInfo(const QList<Folder> &folderList)
{
    if (folderList.isEmpty()) {
        return;
    }
    writeByte(kUnpackInfo);
    writeByte(kFolder);
    writeNumber(quint64(folderList.size()));
    writeByte(0);
    for (const Folder &folder : folderList) {
        writeFolder(folder);
    }
    writeByte(kCodersUnpackSize);
    QList<bool> flags;
    QList<quint32> crcs;
    for (const Folder &folder : folderList) {
        for (quint64 size : folder.unpackSizes) {
            writeNumber(size);
        }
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
    for (quint64 n : std::as_const(numUnpackStreamsInFolders)) {
        allOne = allOne && n == 1;
    }
    if (!allOne) {
        writeByte(kNumUnpackStream);
        for (quint64 n : std::as_const(numUnpackStreamsInFolders)) {
            writeNumber(n);
        }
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
        if (n > 0) {
            ++index;
        }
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
    for (quint64 size : std::as_const(packSizes)) {
        offset += size;
    }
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
                if (!info.isDir) {
                    anti.append(isAnti.value(i));
                }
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
            if (!info.name.isEmpty()) {
                namesSize += 2 * quint64(info.name.size()) + 2;
            }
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
        for (const FileInfo &info : std::as_const(fileInfos)) {
            attribDefined.append(info.attribDefined);
        }
        const qsizetype numDefined = attribDefined.count(true);
        if (numDefined > 0) {
            writeDefinedHeader(attribDefined, numDefined, kWinAttributes, 4);
            for (const FileInfo &info : std::as_const(fileInfos)) {
                if (info.attribDefined) {
                    writeUInt32(info.attributes);
                }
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
        if (!entry) {
            continue;
        }
        FileInfo info;
        info.attribDefined = true;
        info.name = prefix + entry->name();
        const quint64 filetime = lum7zFiletimeFromDateTime(entry->date());
        const quint32 perm = quint32(entry->permissions());
        if (entry->isFile()) {
            const LumArchiveFile *file = static_cast<const LumArchiveFile *>(entry);
            info.attributes = Lum7zAttribute::Archive | (perm << 16) | Lum7zAttribute::UnixExtension;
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
            info.attributes = Lum7zAttribute::Directory | (perm << 16) | Lum7zAttribute::UnixExtension;
            info.isDir = true;
        } else {
            continue;
        }
        mTimesDefined.append(true);
        mTimes.append(filetime);
        fileInfos.append(info);
        if (info.isDir) {
            collectEntries(static_cast<const LumArchiveDirectory *>(entry), prefix + name + QLatin1Char('/'),
                           collected);
        }
    }
}

bool Lum7ZipPrivate::writeArchive()
{
    clearAll();
    QByteArray collected;
    collectEntries(owner->directory(), QString(), collected);
    outData = collected;
    collected.clear();

    folders.append(lzma2Folder(outData));
    QByteArray packedData;
    LumArchivePrivate::startProgress(owner);
    if (!outData.isEmpty() && !compress(outData, &packedData, true)) {
        return false;
    }
    if (encryptData && !encryptFolder(folders.last(), &packedData)) {
        return false;
    }
    packSizes.append(quint64(packedData.size()));
    quint64 withStream = 0;
    for (const FileInfo &info : std::as_const(fileInfos)) {
        withStream += info.hasStream ? 1 : 0;
    }
    numUnpackStreamsInFolders.append(withStream);

    headerBytes.clear();
    quint64 offset = writeHeader();

    Folder headerFolder = lzma2Folder(headerBytes);
    QByteArray packedHeader;
    if (!compress(headerBytes, &packedHeader, false)) {
        return fail(LumArchive::WriteError, tr("Failed while encoding header"));
    }
    if (encryptHeader && !encryptFolder(headerFolder, &packedHeader)) {
        return false;
    }
    headerBytes.clear();
    writeByte(kEncodedHeader);
    writePackInfo(offset, {quint64(packedHeader.size())}, {}, {});
    writeUnpackInfo({headerFolder});
    writeByte(kEnd);
    offset += quint64(packedHeader.size());

    const quint32 crc = crcOf(headerBytes);
    QByteArray startHeader(32, '\0');
    memcpy(startHeader.data(), k7zSignatureAndVersion, 8);
    qToLittleEndian<quint64>(offset, startHeader.data() + 12);
    qToLittleEndian<quint64>(quint64(headerBytes.size()), startHeader.data() + 20);
    qToLittleEndian<quint32>(crc, startHeader.data() + 28);
    const quint32 startCrc = quint32(crc32_z(0, reinterpret_cast<const Bytef *>(startHeader.constData() + 12), 20));
    qToLittleEndian<quint32>(startCrc, startHeader.data() + 8);
    return writeAll({startHeader, packedData, packedHeader, headerBytes});
}

// Writes the parts one after the other from the start of the device; the
// first write that fails ends it with the device's reason.
bool Lum7ZipPrivate::writeAll(const QList<QByteArray> &parts)
{
    QIODevice *dev = owner->device();
    const auto failed = [this, dev] {
        const LumStatus status = LumArchivePrivate::get(owner)->writeFailure(dev, errno);
        return fail(status.kind(), status.text());
    };
    errno = 0;
    if (!dev->seek(0)) {
        return failed();
    }
    for (const QByteArray &part : parts) {
        qint64 done = 0;
        while (done < part.size()) {
            errno = 0;
            const qint64 n = dev->write(part.constData() + done, part.size() - done);
            if (n <= 0) {
                return failed();
            }
            done += n;
        }
    }
    // What a file still buffers must be on disk now: committing a save file
    // flushes it too, but does not fail when that flush does.
    auto *file = qobject_cast<QFileDevice *>(dev);
    errno = 0;
    if (file && !file->flush()) {
        return failed();
    }
    return true;
}

// A name the header could not carry, or that names nothing, is refused.
bool Lum7ZipPrivate::checkName(const QString &name)
{
    if (name.contains(QChar(0))) {
        return fail(LumArchive::WriteError, tr("Invalid name: it holds a NUL character"));
    }
    if (QDir::cleanPath(name).isEmpty()) {
        return fail(LumArchive::WriteError, tr("Invalid name: it is empty"));
    }
    return true;
}

// The directory that receives path, created as needed; base gets the last
// component. A leading "/" and leading ".." components are dropped, as GNU
// tar does, so that no stored name climbs out of where it is extracted.
LumArchiveDirectory *Lum7ZipPrivate::parentForWriting(const QString &path, QString *base)
{
    QString clean = QDir::cleanPath(path);
    const QString before = clean;
    for (;;) {
        if (clean.startsWith(QLatin1Char('/'))) {
            clean.remove(0, 1);
        } else if (clean == QLatin1String("..")) {
            clean.clear();
        } else if (clean.startsWith(QLatin1String("../"))) {
            clean.remove(0, 3);
        } else {
            break;
        }
    }
    if (clean != before) {
        qCWarning(LX_ARCHIVE) << "Removed the leading" << before.left(before.size() - clean.size()) << "from" << path;
    }
    if (clean.isEmpty() || clean == QLatin1String(".")) {
        fail(LumArchive::WriteError, tr("Invalid name: it is empty"));
        return nullptr;
    }
    const qsizetype slash = clean.lastIndexOf(QLatin1Char('/'));
    *base = slash < 0 ? clean : clean.mid(slash + 1);
    return slash < 0 ? owner->rootDir() : owner->findOrCreate(clean.left(slash));
}

// The tree holds one entry per name, so a second one is refused before
// anything of it is taken; the archive stays whole (the kind is not
// WriteError) and the first entry stays as written.
bool Lum7ZipPrivate::checkUnused(const LumArchiveDirectory *parent, const QString &base, const QString &name)
{
    if (!parent->entry(base)) {
        return true;
    }
    return fail(LumArchive::UnsupportedError,
                tr("Cannot write %1: the archive has an entry of that name already").arg(name));
}

namespace {

// Entries written without a date get the time of writing, as in the other
// formats.
QDateTime dateOrNow(const QDateTime &date)
{
    return date.isValid() ? date : QDateTime::currentDateTime();
}

} // namespace

bool Lum7Zip::closeArchive()
{
    if (!isOpen()) {
        return false;
    }
    if (!(mode() & QIODevice::WriteOnly)) {
        if (d->store) {
            d->store->detach();
        }
        d->store.reset();
        return true;
    }
    return d->writeArchive();
}

bool Lum7Zip::doPrepareWriting(const QString &name, const QString &user, const QString &group, qint64 size, mode_t perm,
                               const QDateTime &atime, const QDateTime &mtime, const QDateTime &ctime)
{
    Q_UNUSED(size);
    Q_UNUSED(atime);
    Q_UNUSED(ctime);
    d->currentFile = nullptr;
    if (!d->checkName(name)) {
        return false;
    }
    QString base;
    LumArchiveDirectory *parent = d->parentForWriting(name, &base);
    if (!parent) {
        return false;
    }
    if (!d->checkUnused(parent, base, name)) {
        return false;
    }
    // The entry records only where its data starts in the collected data.
    auto *entry =
        new Lum7ZipFileEntry(this, base, int(perm), dateOrNow(mtime), user, group, QString(), d->outData.size(), 0);
    if (!parent->addEntryV2(entry)) {
        return false;
    }
    d->writtenEntries.append(entry);
    d->currentFile = entry;
    return true;
}

bool Lum7Zip::doWriteData(const char *data, qint64 size)
{
    if (!d->currentFile) {
        return d->fail(WriteError, Lum7ZipPrivate::tr("No file currently selected"));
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
    if (!d->checkName(name)) {
        return false;
    }
    QString base;
    LumArchiveDirectory *parent = d->parentForWriting(name, &base);
    if (!parent) {
        return false;
    }
    parent->addEntry(new LumArchiveDirectory(this, base, int(perm), dateOrNow(mtime), user, group, QString()));
    return true;
}

bool Lum7Zip::doWriteSymLink(const QString &name, const QString &target, const QString &user, const QString &group,
                             mode_t perm, const QDateTime &atime, const QDateTime &mtime, const QDateTime &ctime)
{
    Q_UNUSED(atime);
    Q_UNUSED(ctime);
    if (!d->checkName(name)) {
        return false;
    }
    if (target.contains(QChar(0))) {
        return d->fail(WriteError, Lum7ZipPrivate::tr("Invalid link target: it holds a NUL character"));
    }
    QString base;
    LumArchiveDirectory *parent = d->parentForWriting(name, &base);
    if (!parent) {
        return false;
    }
    // The link type is what makes readers restore a link; a client that
    // passes bare permission bits still means one.
    if ((perm & S_IFMT) == 0) {
        perm |= S_IFLNK;
    }
    if (!d->checkUnused(parent, base, name)) {
        return false;
    }
    auto *entry = new Lum7ZipFileEntry(this, base, int(perm), dateOrNow(mtime), user, group, target, 0, 0);
    d->outData.append(target.toLocal8Bit());
    if (!parent->addEntryV2(entry)) {
        return false;
    }
    d->writtenEntries.append(entry);
    return true;
}

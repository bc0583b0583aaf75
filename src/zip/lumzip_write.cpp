#include "lumzip.h"

#include "lumaccounts_p.h"
#include "lumarchive_debug_p.h"
#include "lumarchive_p.h"
#include "lumarchiveentry_p.h"
#include "lumcompressiondevice.h"
#include "lumfilterbase.h"
#include "lumparallel_p.h"
#include "lumsavefile_p.h"
#include "lumzip_p.h"
#include "lumcodecs_p.h"
#include "lumzip_records_p.h"
#include "lumzipfileentry.h"
#include "lumzipfileentry_p.h"

#include <QBuffer>
#include <QFileDevice>
#include <QThreadPool>

#include <zlib.h>

#include <cerrno>
#include <ctime>
#include <sys/stat.h>

using namespace LumZipLayout;

namespace {
// Announced sizes from here on get room for 64-bit sizes in the local
// header; deflate can grow incompressible data a little.
constexpr qint64 Zip64LocalThreshold = 0xF0000000LL;
constexpr int Zip64LocalFieldSize = 20;
constexpr int LocalTimestampSize = 17;
constexpr int CentralTimestampSize = 9;
// Info-ZIP's "ux" field as its zip writes it, in both headers: version,
// then uid and gid in 4 bytes each.
constexpr int UnixIdsFieldSize = ExtraBlockHeader + 11;
constexpr qint64 CentralFlushSize = 1 << 20;
// Members up to this size are collected and compressed whole, on a worker
// thread when there are several; larger ones are compressed as they come.
// Waiting to be written: at most 2 x threads members and, past the first,
// threads x this many input bytes (with their compressed bytes beside).
constexpr qint64 BufferedMemberLimit = 4 << 20;
// Members travel to a worker in batches of at least this many bytes.
constexpr qint64 BatchBytes = 64 << 10;

// MS-DOS date and time in local time; dates outside 1980..2107 are clamped
// to the range so they are not read back as a different century. The C
// library converts: QDateTime's local time looks up the time zone file on
// every conversion, which costs a system call per member.
void toDosDateTime(qint64 seconds, quint16 &time, quint16 &date)
{
    const time_t t = time_t(seconds);
    tm local{};
    if (!localtime_r(&t, &local)) {
        local.tm_year = seconds < 0 ? 0 : 300;
    }
    const int year = local.tm_year + 1900;
    if (year < 1980) {
        date = (1 << 5) | 1;
        time = 0;
    } else if (year > 2107) {
        date = quint16((127 << 9) | (12 << 5) | 31);
        time = quint16((23 << 11) | (59 << 5) | 29);
    } else {
        date = quint16(((year - 1980) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
        time = quint16((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
    }
}

quint32 unixSeconds(const QDateTime &dt)
{
    return quint32(quint64(dt.toSecsSinceEpoch()) & 0xFFFFFFFFu);
}

LumFilterBase *openRawDeflate()
{
    return LumCodecs::makeZipFilter(QIODevice::WriteOnly, LumCodecs::ZipDeflated).release();
}

// A raw deflate codec for the calling thread, reset between members: zlib's
// state is set up once per thread, not once per member.
LumFilterBase *threadDeflater()
{
    thread_local std::unique_ptr<LumFilterBase> filter;
    if (filter) {
        filter->reset();
    } else {
        filter.reset(openRawDeflate());
    }
    return filter.get();
}

// A whole member in one of the other methods, through its codec's filter.
bool codeWhole(const QByteArray &input, int method, QByteArray *out)
{
    const std::unique_ptr<LumFilterBase> filter = LumCodecs::makeZipFilter(QIODevice::WriteOnly, quint16(method));
    if (!filter) {
        return false;
    }
    out->resize(input.size() / 2 + 4096);
    qsizetype used = 0;
    filter->setInputBuffer(input.constData(), uint(input.size()));
    for (;;) {
        filter->setOutputBuffer(out->data() + used, uint(out->size() - used));
        const LumFilterBase::StepResult r = filter->encodeStep(true);
        used = out->size() - filter->outputRemaining();
        if (r == LumFilterBase::StepEnd) {
            out->truncate(used);
            return true;
        }
        if (r == LumFilterBase::StepError) {
            return false;
        }
        if (filter->outputRemaining() == 0) {
            out->resize(out->size() * 2);
        }
    }
}

// A whole member compressed in one go, with the bytes of a single zlib
// call; its CRC-32 is computed here too, off the writer's thread.
LumZipCompressed compressMember(const QByteArray &input, int method)
{
    LumZipCompressed result;
    result.crc = LumCodecs::updateCrc32(0, input.constData(), input.size());
    if (method == Method::Stored) {
        result.data = input;
        return result;
    }
    if (method != Method::Deflated) {
        result.ok = codeWhole(input, method, &result.data);
        return result;
    }
    LumFilterBase *filter = threadDeflater();
    if (!filter) {
        result.ok = false;
        return result;
    }
    const qsizetype bound = qsizetype(compressBound(uLong(input.size()))) + 64;
    result.data.resize(bound);
    filter->setInputBuffer(input.constData(), uint(input.size()));
    filter->setOutputBuffer(result.data.data(), uint(bound));
    LumFilterBase::StepResult r;
    do {
        r = filter->encodeStep(true);
    } while (r == LumFilterBase::StepOk && filter->outputRemaining() > 0);
    result.ok = r == LumFilterBase::StepEnd;
    result.data.truncate(bound - filter->outputRemaining());
    return result;
}

bool hasOwner(const LumZipRecord &record)
{
    return record.uid >= 0 && record.gid >= 0;
}

void appendOwner(QByteArray &out, const LumZipRecord &record)
{
    append16(out, ExtraId::InfoZipUnixIds);
    append16(out, quint16(UnixIdsFieldSize - ExtraBlockHeader));
    out.append(char(UnixIdsVersion));
    out.append(char(4));
    append32(out, quint32(record.uid));
    out.append(char(4));
    append32(out, quint32(record.gid));
}

// The id of the local file being added, else the one this system gives
// the name; -1 when neither is known.
template<typename Id>
qint64 ownerId(qint64 local, const QString &name, bool (*lookup)(const QByteArray &, Id *))
{
    Id id;
    if (local >= 0) {
        return local;
    }
    return !name.isEmpty() && lookup(QFile::encodeName(name), &id) ? qint64(id) : -1;
}

// What a reader must know: Zip64 records, and the method (bzip2 came with
// 4.6, LZMA, xz and zstd with 6.3).
quint16 versionNeeded(const LumZipRecord &record, bool zip64)
{
    int version = zip64 ? VersionZip64 : VersionDefault;
    const bool aes = record.method == Method::Aes;
    const int method = aes ? record.aesMethod : record.method;
    if (aes) {
        version = qMax(version, VersionAes);
    }
    if (method == Method::Bzip2) {
        version = qMax(version, 46);
    } else if (method == Method::Lzma || method == Method::Xz || method == Method::Zstd) {
        version = qMax(version, 63);
    }
    return quint16(version);
}

QByteArray centralRecord(const LumZipRecord &record, bool timestamp, qint64 prefixLength)
{
    const quint64 values[3] = {quint64(record.size), quint64(record.compressedSize),
                               quint64(record.headerStart - prefixLength)};
    QByteArray zip64;
    for (quint64 v : values) {
        if (v >= Max32) {
            append64(zip64, v);
        }
    }
    const bool owner = timestamp && hasOwner(record);
    const bool aes = record.method == Method::Aes;
    const int extraLength = (zip64.isEmpty() ? 0 : ExtraBlockHeader + int(zip64.size()))
        + (timestamp ? CentralTimestampSize : 0) + (owner ? UnixIdsFieldSize : 0) + (aes ? AesFieldSize : 0);
    const int version = versionNeeded(record, !zip64.isEmpty());

    QByteArray out;
    out.reserve(Central::Size + record.name.size() + extraLength);
    append32(out, CentralHeaderSignature);
    append16(out, quint16((HostUnix << 8) | version));
    append16(out, quint16(version));
    append16(out, record.flags);
    append16(out, record.method);
    append16(out, record.dosTime);
    append16(out, record.dosDate);
    append32(out, record.crc);
    append32(out, values[1] >= Max32 ? Max32 : quint32(values[1]));
    append32(out, values[0] >= Max32 ? Max32 : quint32(values[0]));
    append16(out, quint16(record.name.size()));
    append16(out, quint16(extraLength));
    append16(out, 0); // comment length
    append16(out, 0); // disk number
    append16(out, 0); // internal attributes
    append32(out, (record.mode & 0xFFFF) << 16);
    append32(out, values[2] >= Max32 ? Max32 : quint32(values[2]));
    out.append(record.name);
    if (!zip64.isEmpty()) {
        append16(out, ExtraId::Zip64);
        append16(out, quint16(zip64.size()));
        out.append(zip64);
    }
    if (timestamp) {
        append16(out, ExtraId::ExtendedTimestamp);
        append16(out, 5);
        out.append(char(7));
        append32(out, record.mtime);
    }
    if (owner) {
        appendOwner(out, record);
    }
    if (aes) {
        out.append(aesField(int(record.encryption) - 1, record.aesMethod));
    }
    return out;
}

QByteArray localHeader(const LumZipRecord &record, quint32 atime, quint32 ctime, bool timestamp)
{
    const bool owner = timestamp && hasOwner(record);
    const bool aes = record.method == Method::Aes;
    const int extraLength = (record.zip64Local ? Zip64LocalFieldSize : 0) + (timestamp ? LocalTimestampSize : 0)
        + (owner ? UnixIdsFieldSize : 0) + (aes ? AesFieldSize : 0);
    QByteArray header;
    header.reserve(Local::Size + record.name.size() + extraLength);
    append32(header, LocalHeaderSignature);
    append16(header, versionNeeded(record, record.zip64Local));
    append16(header, record.flags);
    append16(header, record.method);
    append16(header, record.dosTime);
    append16(header, record.dosDate);
    header.append("CRCqCSIZUSIZ", 12); // filled in when the member is complete
    append16(header, quint16(record.name.size()));
    append16(header, quint16(extraLength));
    header.append(record.name);
    if (record.zip64Local) {
        append16(header, ExtraId::Zip64);
        append16(header, 16);
        append64(header, 0);
        append64(header, 0);
    }
    if (timestamp) {
        append16(header, ExtraId::ExtendedTimestamp);
        append16(header, 13);
        header.append(char(7));
        append32(header, record.mtime);
        append32(header, atime);
        append32(header, ctime);
    }
    if (owner) {
        appendOwner(header, record);
    }
    if (aes) {
        header.append(aesField(int(record.encryption) - 1, record.aesMethod));
    }
    return header;
}

bool writeAll(QIODevice *dev, const QByteArray &bytes)
{
    return lumZipWriteAll(dev, bytes.constData(), bytes.size());
}

// Drops whatever an earlier, longer archive left behind the end record.
bool truncateAt(QIODevice *dev, qint64 end)
{
    if (dev->size() <= end) {
        return true;
    }
    if (auto *file = qobject_cast<QFileDevice *>(dev)) {
        return file->resize(end);
    }
    if (auto *buffer = qobject_cast<QBuffer *>(dev)) {
        buffer->buffer().truncate(qsizetype(end));
    }
    return true;
}

QByteArray endRecords(quint64 count, qint64 centralSize, qint64 centralStart, qint64 zip64EndAt)
{
    QByteArray end;
    const bool zip64 = count > Max16 || centralSize >= Max32 || centralStart >= Max32;
    if (zip64) {
        append32(end, Zip64EndRecordSignature);
        append64(end, Zip64End::Size - Zip64End::SizeCountedFrom);
        append16(end, quint16((HostUnix << 8) | VersionZip64));
        append16(end, VersionZip64);
        append32(end, 0);
        append32(end, 0);
        append64(end, count);
        append64(end, count);
        append64(end, quint64(centralSize));
        append64(end, quint64(centralStart));
        append32(end, Zip64LocatorSignature);
        append32(end, 0);
        append64(end, quint64(zip64EndAt));
        append32(end, 1);
    }
    const quint16 shortCount = count > Max16 ? Max16 : quint16(count);
    append32(end, EndRecordSignature);
    append16(end, 0);
    append16(end, 0);
    append16(end, shortCount);
    append16(end, shortCount);
    append32(end, centralSize >= Max32 ? Max32 : quint32(centralSize));
    append32(end, centralStart >= Max32 ? Max32 : quint32(centralStart));
    append16(end, 0);
    return end;
}
} // namespace

bool LumZip::doPrepareWriting(const QString &name, const QString &user, const QString &group, qint64 size, mode_t perm,
                              const QDateTime &atime, const QDateTime &mtime, const QDateTime &ctime)
{
    QIODevice *dev = d->output();
    if (!dev) {
        setError(WriteError, LumZipPrivate::tr("Cannot create a device. Disk full?"));
        return false;
    }
    if (d->writeFailed() || !d->readOk) {
        setError(WriteError, LumZipPrivate::tr("Writing to this ZIP file has failed already"));
        return false;
    }
    if (d->currentRecord >= 0 && !doFinishWriting(d->currentBytes)) {
        return false;
    }
    if (name.isEmpty() || name.contains(QChar(0))) {
        setError(WriteError,
                 LumZipPrivate::tr("The name \"%1\" cannot be stored")
                     .arg(QString(name).replace(QChar(0), QLatin1String("\\0"))));
        return false;
    }
    // The front end has cleaned the name already (no leading "/", no
    // climbing or empty components).
    const QString &path = name;
    const QByteArray encodedName = path.toUtf8();
    if (encodedName.isEmpty()) {
        setError(WriteError, LumZipPrivate::tr("The name \"%1\" cannot be stored").arg(name));
        return false;
    }
    if (encodedName.size() > Max16) {
        setError(WriteError, LumZipPrivate::tr("The name %1 is too long for a ZIP file").arg(name.left(64)));
        return false;
    }

    const bool isDirectory = path.endsWith(QLatin1Char('/'));
    // Only file data is encrypted; a link's target stays readable.
    const bool encrypted = d->encryption != NoEncryption && !isDirectory && !S_ISLNK(perm);
    if (encrypted && !LumArchivePrivate::get(this)->hasPassword()) {
        setError(PasswordError, LumZipPrivate::tr("%1: encryption needs a password").arg(path));
        return false;
    }
    const QString treePath = isDirectory ? path.chopped(1) : path;
    const int slash = int(treePath.lastIndexOf(QLatin1Char('/')));
    LumArchiveDirectory *parent = slash >= 0 ? findOrCreate(treePath.left(slash)) : rootDir();
    const QString fileName = treePath.mid(slash + 1);
    if (!parent) {
        setError(WriteError, LumZipPrivate::tr("Cannot add %1: a file of the archive is in the way").arg(path));
        return false;
    }
    // An unknown time is taken as now, in the DOS fields and the extra field alike.
    const QDateTime date = mtime.isValid() ? mtime : QDateTime::currentDateTime();
    d->replacePath(encodedName, parent, fileName);
    if (isDirectory) {
        const LumArchiveEntry *existing = parent->entry(fileName);
        if (!existing) {
            parent->addEntryV2(new LumArchiveDirectory(this, fileName, int(perm), date, user, group, QString()));
        }
    } else {
        // The path is kept only where the tree does not spell it.
        const QString parentPath = parent->path();
        const bool spelled = (parentPath.isEmpty() ? fileName : parentPath + QLatin1Char('/') + fileName) == path;
        auto *entry = new LumZipFileEntry(this, fileName, int(perm), date, user, group, QString(),
                                          spelled ? QString() : path, 0, 0, d->compressionMethod, 0);
        entry->setHeaderStart(-1);
        LumZipEntryMore &more = LumZipFileEntryPrivate::editMore(entry);
        more.waiting = true;
        more.record = int(d->records.size()); // the record added below
        if (encrypted) {
            LumEntryExtras::edit(entry).encrypted = true;
        }
        if (!parent->addEntryV2(entry)) {
            setError(WriteError,
                     LumZipPrivate::tr("Cannot add %1: a directory of the archive is in the way").arg(path));
            return false;
        }
    }

    LumZipRecord record;
    record.name = encodedName;
    record.flags = Flag::Utf8Names;
    record.method = quint16(d->compressionMethod);
    if (record.method == Method::Lzma) {
        record.flags |= LumCodecs::ZipLzmaEndMarkerFlag;
    }
    if (encrypted) {
        record.encryption = d->encryption;
        record.flags |= Flag::Encrypted;
        if (d->encryption != ZipCrypto) {
            record.aesMethod = record.method;
            record.method = Method::Aes;
        }
    }
    record.mode = quint32(perm);
    const LumArchivePrivate *base = LumArchivePrivate::get(this);
    record.uid = ownerId<uid_t>(base->localUid, user, LumAccounts::userId);
    record.gid = ownerId<gid_t>(base->localGid, group, LumAccounts::groupId);
    const qint64 seconds = date.toSecsSinceEpoch();
    record.mtime = quint32(quint64(seconds) & 0xFFFFFFFFu);
    record.zip64Local = size >= Zip64LocalThreshold;
    toDosDateTime(seconds, record.dosTime, record.dosDate);
    const bool timestamp = d->extraFieldMode == TimestampField;
    // The access and change times only go into the extended-timestamp field.
    const auto seconds32 = [&](const QDateTime &dt) { return dt.isValid() ? unixSeconds(dt) : record.mtime; };
    d->currentHeader =
        localHeader(record, timestamp ? seconds32(atime) : 0, timestamp ? seconds32(ctime) : 0, timestamp);
    d->currentRecord = d->addRecord(std::move(record));
    d->currentPath = path;
    d->currentBytes = 0;
    d->crc = 0;
    d->currentInput.clear();
    d->currentBuffered = size <= BufferedMemberLimit && !d->records[d->currentRecord].zip64Local;
    if (d->currentBuffered && size > 0) {
        d->currentInput.reserve(qsizetype(size));
    }
    if (!d->currentBuffered) {
        return d->startStreamedMember(dev);
    }
    return true;
}

// A member compressed as it comes: the members before it go out first, then
// its header with placeholders, which closeArchive() fills in.
bool LumZipPrivate::startStreamedMember(QIODevice *dev)
{
    if (!writePending(dev, 0)) {
        return false;
    }
    if (!seekToWriteOffset(dev)) {
        return false;
    }
    LumZipRecord &record = records[currentRecord];
    record.headerStart = dev->pos();
    record.patchLocal = true;
    record.zip64FieldAt = record.headerStart + Local::Size + record.name.size() + ExtraBlockHeader;
    currentBuffered = false;
    if (record.encryption == LumZip::ZipCrypto) {
        // The CRC comes too late for the cipher's header: it checks the
        // time instead, and the data is followed by a descriptor.
        record.flags |= Flag::DataDescriptor;
        write16(currentHeader.data() + Local::Flags, record.flags);
    }
    if (record.encryption != LumZip::NoEncryption) {
        encryptor = startEncryption(record, record.dosTime);
        if (!encryptor) {
            return failWrite(tr("%1: the encryption cannot be set up").arg(currentPath));
        }
    }
    if (!writeAll(dev, currentHeader) || (encryptor && !writeAll(dev, encryptor->header()))) {
        return failDeviceWrite(dev);
    }
    sinkFailed = false;
    // An AES member's own method is inside the encryption.
    const int coding = record.method == Method::Aes ? record.aesMethod : record.method;
    if (coding != Method::Stored && coding != Method::Deflated && !startMethodWriter(dev, coding)) {
        return false;
    }
    if (coding == Method::Deflated) {
        // Blocks deflated in parallel join into one stream whose bytes do
        // not depend on the number of threads.
        deflater = std::make_unique<LumParallelDeflate>(
            [this, dev](const char *data, qint64 size) {
                sinkFailed = !writeMemberBytes(dev, data, size);
                return !sinkFailed;
            },
            -1, LumParallelDeflate::DefaultBlockSize, q->effectiveThreadCount(), q->threadPool());
    }
    const QByteArray collected = std::exchange(currentInput, QByteArray());
    crc = LumCodecs::updateCrc32(0, collected.constData(), collected.size());
    return writeStreamed(dev, collected.constData(), collected.size());
}

namespace {

// Zip readers stop at the end of a member's first bzip2 stream, so a
// member is one stream, coded on one thread; the other methods' parallel
// codings keep to one stream (xz blocks, zstd jobs).
const LumCodecs::Codec &oneStream(const LumCodecs::Codec &codec)
{
    static const LumCodecs::Codec serialBzip2 = [] {
        LumCodecs::Codec copy = LumCodecs::codec(LumCodecs::Codec::Bzip2);
        copy.parallel = nullptr;
        return copy;
    }();
    return codec.id == LumCodecs::Codec::Bzip2 ? serialBzip2 : codec;
}

} // namespace

// The member's stored bytes on their way to the archive, through the
// encryption when there is one.
class LumZipMemberSink : public QIODevice
{
public:
    LumZipMemberSink(LumZipPrivate *zip, QIODevice *dev)
        : m_zip(zip)
        , m_dev(dev)
    {
        QIODevice::open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *data, qint64 size) override
    {
        errno = 0;
        if (!m_zip->writeMemberBytes(m_dev, data, size)) {
            // the reason as the archive's own writes tell it
            setErrorString(lumWriteErrorText(m_dev, errno));
            return -1;
        }
        return size;
    }

private:
    LumZipPrivate *m_zip;
    QIODevice *m_dev;
};

bool LumZipPrivate::startMethodWriter(QIODevice *dev, int method)
{
    const LumCodecs::Codec *codec = LumCodecs::codecForZipMethod(method);
    std::unique_ptr<LumFilterBase> filter = LumCodecs::makeZipFilter(QIODevice::WriteOnly, quint16(method));
    if (!codec || !filter) {
        return failWrite(tr("Could not open compression device: %1").arg(QLatin1String(codec ? codec->name : "?")));
    }
    methodWriter.reset(
        LumCodecs::adoptFilter(oneStream(*codec), std::move(filter), new LumZipMemberSink(this, dev), true));
    methodWriter->setThreadCount(q->effectiveThreadCount());
    methodWriter->setThreadPool(q->threadPool());
    if (!methodWriter->open(QIODevice::WriteOnly)) {
        methodWriter.reset();
        return failWrite(tr("Could not open compression device: %1").arg(QLatin1String(codec->name)));
    }
    return true;
}

// Ends the stream of methodWriter; false when it or the device failed.
bool LumZipPrivate::finishMethodWriter(bool ended)
{
    if (ended) {
        methodWriter->close();
    }
    const bool ok = ended && methodWriter->error() == QFileDevice::NoError;
    // The device says why, in the words of the device it wrote to.
    const QString why = methodWriter->errorString();
    methodWriter.reset();
    if (!ok) {
        return failWrite(LumArchiveTr::tr("Could not write %1: %2").arg(LumArchivePrivate::get(q)->targetName(), why));
    }
    return true;
}

bool LumZipPrivate::writeStreamed(QIODevice *dev, const char *data, qint64 size)
{
    if (size <= 0) {
        return true;
    }
    if (methodWriter) {
        return methodWriter->write(data, size) == size || finishMethodWriter(false);
    }
    const bool ok = deflater ? deflater->write(data, size) : writeMemberBytes(dev, data, size);
    if (!ok) {
        return deflater && !sinkFailed
            ? failWrite(tr("Could not open compression device: %1").arg(QStringLiteral("deflate")))
            : failDeviceWrite(dev);
    }
    return true;
}

bool LumZip::doWriteData(const char *data, qint64 size)
{
    QIODevice *dev = d->output();
    if (d->currentRecord < 0 || !dev || d->writeFailed()) {
        setError(WriteError, LumZipPrivate::tr("No file or device"));
        return false;
    }
    if (size <= 0) {
        return true;
    }
    d->currentBytes += size;
    if (d->currentBuffered) {
        d->currentInput.append(data, qsizetype(size));
        // More than announced: from here on it goes out as it comes.
        return d->currentInput.size() <= BufferedMemberLimit || d->startStreamedMember(dev);
    }
    d->crc = LumCodecs::updateCrc32(d->crc, data, size);
    return d->writeStreamed(dev, data, size);
}

bool LumZip::doFinishWriting(qint64 size)
{
    // The bytes counted on the way in are what the CRC covers, whatever the
    // caller announces.
    Q_UNUSED(size)
    QIODevice *dev = d->output();
    if (d->currentRecord < 0 || !dev || d->writeFailed()) {
        setError(WriteError, LumZipPrivate::tr("No file or device"));
        return false;
    }
    const bool ok = d->currentBuffered ? d->finishBufferedMember() : d->finishStreamedMember(dev);
    d->currentRecord = -1;
    d->currentBuffered = false;
    d->currentInput.clear();
    return ok;
}

LumZipBatch::LumZipBatch()
    : job([this] { run(); })
{
}

int LumZipBatch::add(QByteArray input, int method)
{
    bytes += input.size();
    inputs.append(std::move(input));
    methods.append(method);
    return int(methods.size()) - 1;
}

void LumZipBatch::start(QThreadPool *pool)
{
    isStarted = true;
    job.start(pool);
}

void LumZipBatch::run()
{
    results.reserve(inputs.size());
    for (qsizetype i = 0; i < inputs.size(); ++i) {
        results.append(compressMember(inputs.at(i), methods.at(i)));
        inputs[i] = QByteArray();
    }
}

LumZipCompressed LumZipBatch::take(int index)
{
    job.complete();
    return std::move(results[index]);
}

// The member joins the batch being filled; a batch goes to a worker (or is
// compressed here with one thread) once it holds enough bytes, and its
// members are written in their turn. Twice as many batches as threads may
// wait, so that a slow one does not leave the others idle, within the byte
// bound.
// An empty file is stored, as 7-Zip does: readers of the newer methods
// stumble over a stream of nothing. Deflate keeps its two bytes.
void LumZipPrivate::storeEmptyMember(QByteArray *header)
{
    LumZipRecord &record = records[currentRecord];
    const auto newer = [](int method) {
        return method == Method::Bzip2 || method == Method::Lzma || method == Method::Xz || method == Method::Zstd;
    };
    if (record.method == Method::Aes) {
        // the method inside the encryption is the AES field's, the header's last
        if (newer(record.aesMethod)) {
            record.aesMethod = Method::Stored;
            write16(header->data() + header->size() - 2, quint16(record.aesMethod));
            write16(header->data() + Local::VersionNeeded, versionNeeded(record, record.zip64Local));
        }
        return;
    }
    if (!newer(record.method)) {
        return;
    }
    record.method = Method::Stored;
    record.flags &= quint16(~LumCodecs::ZipLzmaEndMarkerFlag);
    char *h = header->data();
    write16(h + Local::VersionNeeded, versionNeeded(record, record.zip64Local));
    write16(h + Local::Flags, record.flags);
    write16(h + Local::Method, record.method);
}

bool LumZipPrivate::finishBufferedMember()
{
    LumZipPendingMember member;
    member.record = currentRecord;
    member.header = std::move(currentHeader);
    member.path = currentPath;
    member.inputSize = currentBytes;
    records[currentRecord].size = currentBytes;
    if (currentBytes == 0) {
        storeEmptyMember(&member.header);
    }
    // The size is known now, whatever the threads still do: checks such as
    // whether a file with data is in the way of a later path rely on it.
    if (LumZipFileEntry *entry = waitingEntry(currentPath, currentRecord)) {
        entry->setSize(currentBytes);
    }
    pendingBytes += member.inputSize;
    if (!batch) {
        batch = std::make_shared<LumZipBatch>();
    }
    const LumZipRecord &record = records[currentRecord];
    member.index = batch->add(std::exchange(currentInput, QByteArray()),
                              record.method == Method::Aes ? record.aesMethod : record.method);
    member.job = batch;
    pending.push_back(std::move(member));
    const int threads = q->effectiveThreadCount();
    if (threads <= 1) {
        startBatch(nullptr);
        return writePending(output(), 0);
    }
    if (batch->inputBytes() >= BatchBytes) {
        startBatch(q->threadPool());
    }
    while (pending.size() > 1 && (pendingBytes > threads * BufferedMemberLimit || jobsInFlight > 2 * threads)) {
        if (!writeOldestPending(output())) {
            return false;
        }
    }
    return true;
}

void LumZipPrivate::startBatch(QThreadPool *pool)
{
    if (batch) {
        ++jobsInFlight;
        batch->start(pool);
        batch.reset();
    }
}

// Writes waiting members in order until at most keep are left.
bool LumZipPrivate::writePending(QIODevice *dev, qsizetype keep)
{
    while (qsizetype(pending.size()) > keep) {
        if (!writeOldestPending(dev)) {
            return false;
        }
    }
    return true;
}

bool LumZipPrivate::writeOldestPending(QIODevice *dev)
{
    if (!pending.front().job->started()) {
        // The batch being filled is needed now: compress it here.
        startBatch(nullptr);
    }
    LumZipPendingMember member = std::move(pending.front());
    pending.pop_front();
    pendingBytes -= member.inputSize;
    const LumZipCompressed compressed = member.job->take(member.index);
    if (member.index == member.job->count() - 1) {
        --jobsInFlight;
    }
    if (!compressed.ok) {
        return failWrite(tr("Could not open compression device: %1").arg(QStringLiteral("deflate")));
    }
    if (!seekToWriteOffset(dev)) {
        return false;
    }
    LumZipRecord &record = records[member.record];
    record.crc = compressed.crc;
    QByteArray encrypted;
    if (record.encryption != LumZip::NoEncryption) {
        encrypted = encryptWhole(record, compressed.data);
        if (encrypted.isEmpty()) {
            return failWrite(tr("%1: the encryption cannot be set up").arg(member.path));
        }
        if (record.method == Method::Aes) {
            record.crc = 0; // AE-2: the authentication code checks the data
        }
    }
    const QByteArray &stored = record.encryption != LumZip::NoEncryption ? encrypted : compressed.data;
    record.compressedSize = stored.size();
    record.headerStart = dev->pos();
    // The header is written complete, as closeArchive() would patch it.
    char *h = member.header.data();
    write32(h + Local::Crc, record.crc);
    write32(h + Local::CompressedSize, quint32(record.compressedSize));
    write32(h + Local::UncompressedSize, quint32(record.size));
    if (!writeAll(dev, member.header)) {
        return failDeviceWrite(dev);
    }
    if (!writeAll(dev, stored)) {
        return failDeviceWrite(dev);
    }
    updateEntry(member.path, member.record, record.headerStart + member.header.size());
    writeOffset = dev->pos();
    return true;
}

// Members go where the last one ended (on an archive being appended to, over
// the old central directory), wherever reading entries left the device.
bool LumZipPrivate::seekToWriteOffset(QIODevice *dev)
{
    if (dev->pos() != writeOffset && !dev->seek(writeOffset)) {
        return failDeviceWrite(dev);
    }
    return true;
}

bool LumZipPrivate::finishStreamedMember(QIODevice *dev)
{
    bool ok = true;
    if (deflater) {
        const bool finished = deflater->finish();
        deflater.reset();
        if (!finished) {
            return failDeviceWrite(dev);
        }
    }
    if (methodWriter && !finishMethodWriter(true)) {
        return false;
    }
    LumZipRecord &record = records[currentRecord];
    if (encryptor) {
        const bool written = writeAll(dev, encryptor->trailer());
        encryptor.reset();
        if (!written) {
            return failDeviceWrite(dev);
        }
    }
    const qint64 dataStart = record.headerStart + currentHeader.size();
    record.crc = record.method == Method::Aes ? 0 : crc;
    record.size = currentBytes;
    record.compressedSize = dev->pos() - dataStart;
    // Sizes the local header has no room for go in a Zip64 data descriptor
    // after the data; a member whose cipher checks the time (the CRC came
    // too late for it) has a plain one.
    const bool wide = (record.size >= Max32 || record.compressedSize >= Max32) && !record.zip64Local;
    if (wide || (record.flags & Flag::DataDescriptor)) {
        QByteArray descriptor;
        append32(descriptor, DataDescriptorSignature);
        append32(descriptor, record.crc);
        if (wide) {
            append64(descriptor, quint64(record.compressedSize));
            append64(descriptor, quint64(record.size));
        } else {
            append32(descriptor, quint32(record.compressedSize));
            append32(descriptor, quint32(record.size));
        }
        if (!writeAll(dev, descriptor)) {
            return failDeviceWrite(dev);
        }
        record.descriptor = record.descriptor || wide;
        record.flags |= Flag::DataDescriptor;
    }
    updateEntry(currentPath, currentRecord, dataStart);
    writeOffset = dev->pos();
    return ok;
}

// The tree entry learns where its member went. It is looked up by path:
// the tree may have replaced it since it was announced.
void LumZipPrivate::updateEntry(const QString &path, int recordIndex, qint64 dataStart)
{
    LumZipFileEntry *entry = waitingEntry(path, recordIndex);
    if (!entry) {
        return;
    }
    const LumZipRecord &record = records.at(recordIndex);
    entry->setHeaderStart(record.headerStart);
    entry->setCompressedSize(record.compressedSize);
    entry->setSize(record.size);
    entry->setCRC32(record.crc);
    LumZipFileEntryPrivate::get(entry)->flags = record.flags;
    LumZipEntryMore &more = LumZipFileEntryPrivate::editMore(entry);
    more.waiting = false;
    if (record.encryption != LumZip::NoEncryption) {
        more.encryption = LumZipEncryption::fromRecord(record.flags, record.method,
                                                       aesField(int(record.encryption) - 1, record.aesMethod),
                                                       record.crc, record.dosTime, VersionDefault);
    }
    // position() was fixed before the member had its place.
    more.dataStart = dataStart;
}

// The entry of the member of record recordIndex while it is not in the
// file yet; null once the tree has replaced it (by a later member of the
// same path, whose entry waits for its own record).
LumZipFileEntry *LumZipPrivate::waitingEntry(const QString &path, int recordIndex)
{
    const LumArchiveEntry *found = rootDir()->entry(path);
    auto *entry = const_cast<LumZipFileEntry *>(dynamic_cast<const LumZipFileEntry *>(found));
    if (!entry) {
        return nullptr;
    }
    const LumZipEntryMore *more = LumZipFileEntryPrivate::more(entry);
    return more && more->waiting && more->record == recordIndex ? entry : nullptr;
}

// An entry asked for what only writing its member tells: the members
// waiting go out now, as they would have with one thread.
void LumZipPrivate::settlePending()
{
    if (readOk && !writeFailed() && output()) {
        writePending(output(), 0);
    }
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
    if (target.contains(QChar(0))) {
        setError(WriteError, LumZipPrivate::tr("The link target of %1 cannot be stored").arg(name));
        return false;
    }
    const int method = d->compressionMethod;
    d->compressionMethod = 0;
    const mode_t linkMode = (perm & ~mode_t(S_IFMT)) | S_IFLNK;
    if (!doPrepareWriting(name, user, group, 0, linkMode, atime, mtime, ctime)) {
        d->compressionMethod = method;
        return false;
    }
    const QByteArray bytes = target.toUtf8();
    const bool ok = writeData(bytes.constData(), bytes.size()) && finishWriting(bytes.size());
    d->compressionMethod = method;
    return ok;
}

bool LumZipPrivate::patchLocalHeaders(QIODevice *dev)
{
    for (const LumZipRecord &record : std::as_const(records)) {
        if (!record.patchLocal) {
            continue;
        }
        // 0xFFFFFFFF sends readers to the Zip64 field only for sizes that need it.
        const bool wide =
            record.descriptor || (record.zip64Local && (record.size >= Max32 || record.compressedSize >= Max32));
        QByteArray patch;
        append32(patch, record.crc);
        append32(patch, wide ? Max32 : quint32(record.compressedSize));
        append32(patch, wide ? Max32 : quint32(record.size));
        if (!dev->seek(record.headerStart + Local::Crc)) {
            return failDeviceWrite(dev);
        }
        if (!writeAll(dev, patch)) {
            return failDeviceWrite(dev);
        }
        QByteArray more;
        qint64 moreAt = 0;
        if (record.zip64Local) {
            append64(more, quint64(record.size));
            append64(more, quint64(record.compressedSize));
            moreAt = record.zip64FieldAt;
        } else if (record.descriptor) {
            append16(more, record.flags);
            moreAt = record.headerStart + Local::Flags;
        }
        if (!more.isEmpty() && (!dev->seek(moreAt) || !writeAll(dev, more))) {
            return failDeviceWrite(dev);
        }
    }
    return true;
}

bool LumZipPrivate::writeCentralDirectory(QIODevice *dev, qint64 centralStart)
{
    if (!dev->seek(centralStart)) {
        return failDeviceWrite(dev);
    }
    const bool timestamp = extraFieldMode == LumZip::TimestampField;
    QByteArray out;
    qint64 centralSize = 0;
    quint64 count = 0;
    for (const LumZipRecord &record : std::as_const(records)) {
        if (record.removed) {
            continue;
        }
        out.append(record.raw.isEmpty() ? centralRecord(record, timestamp, prefixLength) : record.raw);
        ++count;
        if (out.size() >= CentralFlushSize) {
            if (!writeAll(dev, out)) {
                return failDeviceWrite(dev);
            }
            centralSize += out.size();
            out.clear();
        }
    }
    if (!writeAll(dev, out)) {
        return failDeviceWrite(dev);
    }
    centralSize += out.size();
    // Offsets count from where the archive's own offsets do, which is after
    // any bytes in front of it.
    const QByteArray end =
        endRecords(count, centralSize, centralStart - prefixLength, centralStart + centralSize - prefixLength);
    if (!writeAll(dev, end)) {
        return failDeviceWrite(dev);
    }
    if (!truncateAt(dev, dev->pos())) {
        return failDeviceWrite(dev);
    }
    return true;
}

bool LumZip::closeArchive()
{
    if (!(mode() & QIODevice::WriteOnly)) {
        return true;
    }
    if (d->context) {
        d->context->settle = nullptr;
    }
    return d->commitAppend(d->writeEnd());
}

bool LumZipPrivate::writeEnd()
{
    // Opening failed, or writing did: the file stays as it was.
    if (!readOk || writeFailed()) {
        return false;
    }
    QIODevice *dev = output();
    if (currentRecord >= 0 && !q->doFinishWriting(currentBytes)) {
        return false;
    }
    if (!writePending(dev, 0)) {
        return false;
    }
    const qint64 centralStart = writeOffset;
    if (!patchLocalHeaders(dev) || !writeCentralDirectory(dev, centralStart)) {
        return false;
    }
    errno = 0;
    if (auto *file = qobject_cast<QFileDevice *>(dev); file && !file->flush()) {
        return failDeviceWrite(file, errno);
    }
    return true;
}

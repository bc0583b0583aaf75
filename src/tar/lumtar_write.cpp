#include "lumtar.h"
#include "lumtar_p.h"

#include "lumarchive_debug_p.h"
#include "lumarchive_p.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFileDevice>

#include <algorithm>
#include <cerrno>
#include <cstring>

using namespace LumTarHeader;

namespace {

// 11 octal digits are what the size and mtime fields hold as text.
constexpr qint64 MaxOctal11 = 077777777777LL;
// The uid and gid fields: seven digits and a NUL.
constexpr qint64 MaxOctal7 = 07777777LL;
// Appending keeps what the new entries overwrite in memory; an archive with
// more than this after its last readable entry is refused for appending.
constexpr qint64 MaxKeptTail = 64 * 1024 * 1024;
// End-of-archive marker written after appended entries when the archive
// had one: two zero blocks.
constexpr qint64 EndMarkerSize = 2 * LumTarPrivate::BlockSize;

void putBytes(char *field, int width, const QByteArray &bytes)
{
    std::memcpy(field, bytes.constData(), size_t(qMin<qsizetype>(width, bytes.size())));
}

// Right-justified octal text of exactly `width` characters.
void putOctal(char *field, int width, quint64 value, char fill)
{
    putBytes(field, width, QByteArray::number(value, 8).rightJustified(width, fill, true));
}

// GNU base-256: a big-endian two's-complement number over the whole field,
// its first byte's high bit set. What GNU tar writes for values that octal
// text cannot hold, and what every tar reader here reads.
void putBase256(char *field, int width, qint64 value)
{
    quint64 bits = quint64(value);
    for (int i = width - 1; i >= 0; --i) {
        field[i] = char(bits & 0xff);
        bits = value < 0 ? (bits >> 8) | (quint64(0xff) << 56) : bits >> 8;
    }
    field[0] = char(uchar(field[0]) | 0x80);
}

// A 12-byte size or time field: 11 octal digits and a space, or base-256.
void putLargeNumber(char *field, qint64 value)
{
    if (value < 0 || value > MaxOctal11) {
        putBase256(field, 12, value);
        return;
    }
    putOctal(field, 11, quint64(value), '0');
    field[11] = ' ';
}

// An 8-byte id field: six space-filled digits, a space and a NUL as far as
// they reach, then seven zero-filled digits and a NUL, then base-256.
void putId(char *field, qint64 id)
{
    if (id < 0 || id > MaxOctal7) {
        putBase256(field, 8, id);
        return;
    }
    if (id <= 0777777) {
        putOctal(field, 6, quint64(id), ' ');
        field[6] = ' ';
    } else {
        putOctal(field, 7, quint64(id), '0');
    }
    field[7] = '\0';
}

// Six characters of permissions: a word with more digits keeps its low six.
QByteArray permissionsText(mode_t perm, char fill)
{
    return QByteArray::number(quint64(perm) & 0777777, 8).rightJustified(6, fill);
}

qint64 headerSeconds(const QDateTime &time)
{
    const QDateTime when = time.isValid() ? time : QDateTime::currentDateTime();
    return when.toMSecsSinceEpoch() / 1000;
}

// A name field: a NUL always remains after the name, so 31 bytes of a
// user or group name and 99 of a path or link target fit.
void putName(char *field, int width, const QByteArray &text)
{
    putBytes(field, width - 1, text);
}

void fillHeaderBlock(char *buffer, const LumTarHeaderToWrite &header)
{
    putBytes(buffer + Mode, 6, header.permissions);
    buffer[Mode + 6] = ' ';
    buffer[Mode + 7] = '\0';
    putId(buffer + Uid, header.uid);
    putId(buffer + Gid, header.gid);
    putLargeNumber(buffer + Size, header.size);
    putLargeNumber(buffer + Mtime, header.seconds);
    buffer[Typeflag] = header.typeflag;
    putBytes(buffer + Magic, 6, QByteArrayLiteral("ustar\0"));
    putBytes(buffer + Version, 2, QByteArrayLiteral("00"));
    std::memset(buffer + Uname, 0, 32);
    putName(buffer + Uname, 32, header.user);
    std::memset(buffer + Gname, 0, 32);
    putName(buffer + Gname, 32, header.group);
    if (header.typeflag == '3' || header.typeflag == '4') {
        putId(buffer + DevMajor, header.devMajor);
        putId(buffer + DevMinor, header.devMinor);
    }

    std::memcpy(buffer + Checksum, "      \0 ", 8);
    quint32 sum = 32;
    for (int i = 0; i < LumTarPrivate::BlockSize; ++i) {
        sum += uchar(buffer[i]);
    }
    putOctal(buffer + Checksum, 6, sum, '0');
}

// One pax record: "<length> <key>=<value>\n", the length counting itself.
QByteArray paxRecord(const QByteArray &key, const QByteArray &value)
{
    const qsizetype body = key.size() + value.size() + 3;
    qsizetype length = body + QByteArray::number(body).size();
    if (QByteArray::number(length).size() + body != length) {
        ++length;
    }
    return QByteArray::number(length) + ' ' + key + '=' + value + '\n';
}

// "seconds.nanoseconds", the seconds rounded down, as GNU tar writes it.
QByteArray paxTime(const QDateTime &date, qint32 nanoseconds)
{
    const qint64 ms = date.toMSecsSinceEpoch();
    const qint64 seconds = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
    if (nanoseconds <= 0 || nanoseconds >= 1000000000) {
        nanoseconds = qint32((ms - seconds * 1000) * 1000000);
    }
    return QByteArray::number(seconds) + '.' + QByteArray::number(nanoseconds).rightJustified(9, '0');
}

// A name a SCHILY.xattr key can hold; others take bsdtar's URL-encoded
// LIBARCHIVE.xattr form.
bool isPlainAttributeName(const QByteArray &name)
{
    return std::all_of(name.cbegin(), name.cend(),
                       [](char c) { return uchar(c) > 0x20 && uchar(c) < 0x7f && c != '=' && c != '%'; });
}

// The pax records of a local file being added: exact times, and the
// attributes and ACLs, as GNU tar's --xattrs --acls writes them. None for a
// file whose times are whole seconds and that has nothing else to say, so
// that such members stay plain ustar.
QByteArray localPaxRecords(const LumArchive *archive, const QDateTime &mtime)
{
    const LumLocalExtras *local = LumArchivePrivate::get(archive)->localExtras;
    if (!local || !mtime.isValid()) {
        return QByteArray();
    }
    const LumEntryExtras &extras = local->extras;
    const bool fractions = extras.mtimeNanoseconds != 0 || extras.atimeNanoseconds != 0 || extras.ctimeNanoseconds != 0;
    if (!fractions && extras.extendedAttributes.isEmpty() && extras.accessAcl.isEmpty()
        && extras.defaultAcl.isEmpty()) {
        return QByteArray();
    }
    QByteArray records = paxRecord("mtime", paxTime(mtime, extras.mtimeNanoseconds));
    if (extras.accessTime.isValid()) {
        records += paxRecord("atime", paxTime(extras.accessTime, extras.atimeNanoseconds));
    }
    if (extras.changeTime.isValid()) {
        records += paxRecord("ctime", paxTime(extras.changeTime, extras.ctimeNanoseconds));
    }
    if (!extras.accessAcl.isEmpty()) {
        records += paxRecord("SCHILY.acl.access", extras.accessAcl.toUtf8());
    }
    if (!extras.defaultAcl.isEmpty()) {
        records += paxRecord("SCHILY.acl.default", extras.defaultAcl.toUtf8());
    }
    for (auto it = extras.extendedAttributes.cbegin(); it != extras.extendedAttributes.cend(); ++it) {
        if (isPlainAttributeName(it.key())) {
            records += paxRecord("SCHILY.xattr." + it.key(), it.value());
        } else {
            records += paxRecord("LIBARCHIVE.xattr." + it.key().toPercentEncoding(),
                                 it.value().toBase64(QByteArray::OmitTrailingEquals));
        }
    }
    return records;
}

// What every member's header says: its path, type, owner and time. The
// ids are those of the local file being added; root's when only names are
// known, so that no stranger who happens to have some id owns the files.
// The mode's octal digits are padded with permissionPad, as the type's
// header always was.
LumTarHeaderToWrite memberHeader(const LumArchive *archive, const QString &path, char typeflag, const QString &user,
                                 const QString &group, mode_t perm, char permissionPad, const QDateTime &mtime)
{
    const LumArchivePrivate *base = LumArchivePrivate::get(archive);
    LumTarHeaderToWrite header;
    header.path = path.toLocal8Bit();
    header.typeflag = typeflag;
    header.user = user.toLocal8Bit();
    header.group = group.toLocal8Bit();
    header.permissions = permissionsText(perm, permissionPad);
    header.seconds = headerSeconds(mtime);
    header.uid = qMax<qint64>(0, base->localUid);
    header.gid = qMax<qint64>(0, base->localGid);
    header.pax = localPaxRecords(archive, mtime);
    return header;
}

bool isReadWrite(QIODevice::OpenMode mode)
{
    return (mode & QIODevice::ReadWrite) == QIODevice::ReadWrite;
}

} // namespace

bool LumTarPrivate::checkWritable()
{
    // After a failure the first reason stays; nothing more is written.
    if (LumArchivePrivate::get(q)->writeFailed()) {
        return false;
    }
    if (!q->device() || (isReadWrite(q->mode()) && !writeBack)) {
        // a failed write cancelled the target file, or the archive to
        // append to could not be read: nothing goes anywhere
        q->setError(LumArchive::WriteError, QCoreApplication::translate("LumTar", "Could not get underlying device"));
        return false;
    }
    return true;
}

bool LumTarPrivate::failWrite(const QString &text)
{
    return failWrite(LumStatus(LumArchive::WriteError, text));
}

bool LumTarPrivate::failDeviceWrite(int osError)
{
    return failWrite(LumArchivePrivate::get(q)->writeFailure(q->device(), osError));
}

bool LumTarPrivate::failWrite(const LumStatus &status)
{
    // Marks the archive failed at once: the rest of this hook must not
    // write either. The front end drops the save file after the hook.
    LumArchivePrivate::get(q)->failWriting(status);
    pendingSize = -1;
    // A compressed stream with a hole is worth nothing; ending it now means
    // it never writes into a target that the front end may drop.
    closeWriteFilter();
    return false;
}

bool LumTarPrivate::writeBytes(const char *data, qint64 size)
{
    QIODevice *dev = q->device();
    errno = 0;
    if (dev && dev->write(data, size) == size) {
        return true;
    }
    writeErrno = errno;
    return false;
}

// Appending starts at the end of what was read. The bytes from there to the
// end of the device are kept, to be put back if the append fails.
bool LumTarPrivate::beginEntry()
{
    if (!isReadWrite(q->mode())) {
        return true;
    }
    QIODevice *dev = q->device();
    if (!appending) {
        appendStart = endOffset;
        originalSize = dev->size();
        overwrittenTail.clear();
        const qint64 tail = originalSize - appendStart;
        if (!tempFile && tail > 0) {
            if (tail > MaxKeptTail) {
                q->setError(
                    LumArchive::UnsupportedError,
                    QCoreApplication::translate("LumTar", "Cannot append: %1 bytes follow the last entry").arg(tail));
                return false;
            }
            overwrittenTail.resize(tail);
            if (!dev->seek(appendStart) || dev->read(overwrittenTail.data(), tail) != tail) {
                return failWrite(
                    QCoreApplication::translate("LumTar", "Could not read the archive: %1").arg(dev->errorString()));
            }
        }
        appending = true;
    }
    errno = 0;
    if (!dev->seek(endOffset)) {
        return failDeviceWrite(errno);
    }
    return true;
}

void LumTarPrivate::updateEndOffset()
{
    if (isReadWrite(q->mode())) {
        endOffset = q->device()->pos();
    }
}

bool LumTarPrivate::writeLongNameRecord(char *buffer, const QByteArray &text, char typeflag, const QByteArray &user,
                                        const QByteArray &group)
{
    std::memset(buffer, 0, BlockSize);
    std::memcpy(buffer + Name, "././@LongLink", 13);
    LumTarHeaderToWrite record;
    record.user = user;
    record.group = group;
    record.permissions = QByteArrayLiteral("     0");
    record.size = text.size() + 1;
    // 0, as GNU tar and bsdtar write it: the clock's time would make every
    // run of the same tree give other bytes.
    record.seconds = 0;
    record.typeflag = typeflag;
    fillHeaderBlock(buffer, record);
    if (!writeBytes(buffer, BlockSize)) {
        return false;
    }
    // the text and its NUL, in whole blocks
    for (qsizetype offset = 0; offset <= text.size(); offset += BlockSize) {
        std::memset(buffer, 0, BlockSize);
        std::memcpy(buffer, text.constData() + offset, size_t(qMin<qsizetype>(BlockSize, text.size() - offset)));
        if (!writeBytes(buffer, BlockSize)) {
            return false;
        }
    }
    return true;
}

// An extended header holding header.pax, named after the member as GNU
// tar names it.
bool LumTarPrivate::writePaxHeader(char *buffer, const LumTarHeaderToWrite &header)
{
    std::memset(buffer, 0, BlockSize);
    QByteArray base = header.path;
    while (base.endsWith('/')) {
        base.chop(1);
    }
    base = base.mid(base.lastIndexOf('/') + 1);
    putName(buffer + Name, 100, QByteArrayLiteral("PaxHeaders/") + base);
    LumTarHeaderToWrite record = header;
    record.size = header.pax.size();
    record.typeflag = 'x';
    fillHeaderBlock(buffer, record);
    if (!writeBytes(buffer, BlockSize)) {
        return false;
    }
    for (qsizetype offset = 0; offset < header.pax.size(); offset += BlockSize) {
        std::memset(buffer, 0, BlockSize);
        std::memcpy(buffer, header.pax.constData() + offset,
                    size_t(qMin<qsizetype>(BlockSize, header.pax.size() - offset)));
        if (!writeBytes(buffer, BlockSize)) {
            return false;
        }
    }
    return true;
}

// Long-name records as needed ('K' before 'L'), the extended header, then
// the header itself.
bool LumTarPrivate::writeHeader(const LumTarHeaderToWrite &header)
{
    if (!beginEntry()) {
        return false;
    }
    char buffer[BlockSize];
    bool ok = true;
    if (!header.pax.isEmpty()) {
        // a member with an extended header keeps its long names there
        LumTarHeaderToWrite extended = header;
        if (header.linkTarget.size() >= 100) {
            extended.pax += paxRecord("linkpath", header.linkTarget);
        }
        if (header.path.size() >= 100) {
            extended.pax += paxRecord("path", header.path);
        }
        ok = writePaxHeader(buffer, extended);
    } else {
        if (header.linkTarget.size() >= 100) {
            ok = writeLongNameRecord(buffer, header.linkTarget, 'K', header.user, header.group);
        }
        if (ok && header.path.size() >= 100) {
            ok = writeLongNameRecord(buffer, header.path, 'L', header.user, header.group);
        }
    }
    if (ok) {
        std::memset(buffer, 0, sizeof buffer);
        putName(buffer + Name, 100, header.path);
        putName(buffer + LinkName, 100, header.linkTarget);
        fillHeaderBlock(buffer, header);
        ok = writeBytes(buffer, BlockSize);
    }
    memberWritten = memberWritten || ok;
    if (!ok) {
        return failDeviceWrite(writeErrno);
    }
    return true;
}

bool LumTar::doPrepareWriting(const QString &name, const QString &user, const QString &group, qint64 size, mode_t perm,
                              const QDateTime & /*atime*/, const QDateTime &mtime, const QDateTime & /*ctime*/)
{
    if (!d->checkWritable()) {
        return false;
    }
    if (size < 0) {
        return d->failWrite(QCoreApplication::translate("LumTar", "Cannot write %1: its size %2 is negative")
                                .arg(name, QString::number(size)));
    }
    LumTarHeaderToWrite header = memberHeader(this, QDir::cleanPath(name), '0', user, group, perm, '0', mtime);
    header.size = size;
    LumLocalExtras *local = LumArchivePrivate::get(this)->localExtras;
    const QByteArray sparseMap = local ? d->sparseMember(&header, local->dataRegions, size) : QByteArray();
    if (!d->writeHeader(header)) {
        return false;
    }
    if (!sparseMap.isEmpty() && !d->writeBytes(sparseMap.constData(), sparseMap.size())) {
        return d->failDeviceWrite(d->writeErrno);
    }
    if (!sparseMap.isEmpty()) {
        local->regionsTaken = true;
    }
    d->pendingSize = header.size;
    d->pendingWritten = sparseMap.size();
    d->pendingName = name;
    return true;
}

// Makes header that of a pax 1.0 sparse member of the file of realSize
// bytes whose data lies in regions, as GNU tar --sparse-version=1.0
// writes it: the real name and size in records, a stand-in name in the
// header, and the map at the start of the data, one number per line, in
// whole blocks. Returns that map; empty, and header as it was, for a file
// without holes.
QByteArray LumTarPrivate::sparseMember(LumTarHeaderToWrite *header, const QList<LumDataRegion> &regions,
                                       qint64 realSize)
{
    if (regions.isEmpty()) {
        return QByteArray();
    }
    QList<LumDataRegion> map = regions;
    qint64 stored = 0;
    for (const LumDataRegion &region : std::as_const(map)) {
        stored += region.length;
    }
    // a file that ends in a hole says so by an empty last region
    if (map.last().offset + map.last().length < realSize) {
        map.append({realSize, 0});
    }
    QByteArray text = QByteArray::number(map.size()) + '\n';
    for (const LumDataRegion &region : std::as_const(map)) {
        text += QByteArray::number(region.offset) + '\n' + QByteArray::number(region.length) + '\n';
    }
    text.append(QByteArray((BlockSize - text.size() % BlockSize) % BlockSize, '\0'));
    header->pax += paxRecord("GNU.sparse.major", "1") + paxRecord("GNU.sparse.minor", "0")
        + paxRecord("GNU.sparse.name", header->path) + paxRecord("GNU.sparse.realsize", QByteArray::number(realSize));
    const QByteArray base = header->path.mid(header->path.lastIndexOf('/') + 1);
    header->path = (QByteArrayLiteral("GNUSparseFile.0/") + base).left(99);
    header->size = text.size() + stored;
    return text;
}

bool LumTar::doWriteData(const char *data, qint64 size)
{
    if (LumArchivePrivate::get(this)->writeFailed() || !device()) {
        return false;
    }
    if (d->pendingSize >= 0 && d->pendingWritten + size > d->pendingSize) {
        // More than the header announced would end up read as headers.
        return d->failWrite(
            QCoreApplication::translate("LumTar", "Cannot write %1: more data than the %2 bytes announced")
                .arg(d->pendingName, QString::number(d->pendingSize)));
    }
    if (!d->writeBytes(data, size)) {
        return d->failDeviceWrite(d->writeErrno);
    }
    d->pendingWritten += size;
    return true;
}

bool LumTar::doFinishWriting(qint64 size)
{
    if (LumArchivePrivate::get(this)->writeFailed() || !device()) {
        return false;
    }
    // The header holds the announced size: a file that gave fewer bytes is
    // filled up with zeros, as GNU tar does, so that the archive stays whole.
    qint64 missing = 0;
    if (d->pendingSize >= 0) {
        missing = d->pendingSize - d->pendingWritten;
        if (missing > 0) {
            qCWarning(LX_ARCHIVE) << "File shrank by" << missing << "bytes; padding with zeros";
        }
        size = d->pendingSize;
    }
    d->pendingSize = -1;
    constexpr qint64 Block = LumTarPrivate::BlockSize;
    const qint64 rest = size % Block;
    qint64 zerosLeft = missing + (rest ? Block - rest : 0);
    const char zeros[Block] = {};
    while (zerosLeft > 0) {
        const qint64 piece = qMin<qint64>(zerosLeft, Block);
        if (!d->writeBytes(zeros, piece)) {
            return d->failDeviceWrite(d->writeErrno);
        }
        zerosLeft -= piece;
    }
    d->updateEndOffset();
    return true;
}

bool LumTar::doWriteDir(const QString &name, const QString &user, const QString &group, mode_t perm,
                        const QDateTime & /*atime*/, const QDateTime &mtime, const QDateTime & /*ctime*/)
{
    if (!d->checkWritable()) {
        return false;
    }
    QString dirName = QDir::cleanPath(name);
    if (!dirName.endsWith(QLatin1Char('/'))) {
        dirName += QLatin1Char('/');
    }
    if (d->writtenDirs.contains(dirName)) {
        return true;
    }

    const LumTarHeaderToWrite header = memberHeader(this, dirName, '5', user, group, perm, ' ', mtime);
    if (!d->writeHeader(header)) {
        return false;
    }
    d->updateEndOffset();
    d->writtenDirs.insert(dirName);
    return true;
}

bool LumTar::doWriteSymLink(const QString &name, const QString &target, const QString &user, const QString &group,
                            mode_t perm, const QDateTime & /*atime*/, const QDateTime &mtime,
                            const QDateTime & /*ctime*/)
{
    if (!d->checkWritable()) {
        return false;
    }
    LumTarHeaderToWrite header = memberHeader(this, QDir::cleanPath(name), '2', user, group, perm, ' ', mtime);
    header.linkTarget = target.toLocal8Bit();
    if (!d->writeHeader(header)) {
        return false;
    }
    d->updateEndOffset();
    return true;
}

bool LumTarPrivate::writeSpecial(const LumSpecialEntryWrite &request)
{
    if (!checkWritable()) {
        return false;
    }
    char typeflag = '1';
    if (request.type == LumArchiveEntry::CharDevice) {
        typeflag = '3';
    } else if (request.type == LumArchiveEntry::BlockDevice) {
        typeflag = '4';
    } else if (request.type == LumArchiveEntry::Fifo) {
        typeflag = '6';
    }
    LumTarHeaderToWrite header = memberHeader(q, QDir::cleanPath(request.name), typeflag, request.user, request.group,
                                              request.perm, '0', request.mtime);
    if (typeflag == '1') {
        header.linkTarget = request.linkTarget.toLocal8Bit();
    }
    header.devMajor = request.deviceMajor;
    header.devMinor = request.deviceMinor;
    if (!writeHeader(header)) {
        return false;
    }
    updateEndOffset();
    return true;
}

// Makes the device end at `size`: files and buffers are cut, any other
// device gets zeros over what lies beyond, which readers take as the end.
bool LumTarPrivate::cutDeviceAt(qint64 size)
{
    QIODevice *dev = q->device();
    if (auto *file = qobject_cast<QFileDevice *>(dev)) {
        return file->resize(size);
    }
    if (auto *buffer = qobject_cast<QBuffer *>(dev)) {
        buffer->buffer().resize(size);
        return buffer->seek(qMin(buffer->pos(), size));
    }
    const qint64 end = dev->size();
    if (end <= size) {
        return true;
    }
    if (!dev->seek(size)) {
        return false;
    }
    const QByteArray zeros(int(qMin<qint64>(end - size, 65536)), '\0');
    for (qint64 left = end - size; left > 0;) {
        const qint64 piece = qMin<qint64>(left, zeros.size());
        if (!writeBytes(zeros.constData(), piece)) {
            return false;
        }
        left -= piece;
    }
    return true;
}

// After a successful append: the old bytes past the new entries are cut
// off (a damaged last member would otherwise follow them), and an archive
// that had an end marker gets one again.
bool LumTarPrivate::finishAppend()
{
    QIODevice *dev = q->device();
    errno = 0;
    if (!cutDeviceAt(endOffset)) {
        return failDeviceWrite(errno);
    }
    if (originalSize > appendStart) {
        const QByteArray zeros(EndMarkerSize, '\0');
        errno = 0;
        if (!dev->seek(endOffset)) {
            return failDeviceWrite(errno);
        }
        if (!writeBytes(zeros.constData(), zeros.size())) {
            return failDeviceWrite(writeErrno);
        }
    }
    return true;
}

// After a failed append in place: the kept bytes go back where they were
// and the device is cut to its old size.
bool LumTarPrivate::restoreAppend()
{
    QIODevice *dev = q->device();
    if (!dev || tempFile) {
        return true;
    }
    const bool restored = dev->seek(appendStart)
        && (overwrittenTail.isEmpty() || writeBytes(overwrittenTail.constData(), overwrittenTail.size()))
        && cutDeviceAt(originalSize);
    if (!restored) {
        qCWarning(LX_ARCHIVE) << "Could not restore the archive after a failed append:" << dev->errorString();
    }
    if (auto *file = qobject_cast<QFileDevice *>(dev)) {
        file->flush();
    }
    return restored;
}

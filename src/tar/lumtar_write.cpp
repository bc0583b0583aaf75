#include "lumtar.h"
#include "lumtar_p.h"

#include "lumarchive_debug_p.h"

#include <QCoreApplication>
#include <QDir>

#include <cstring>

using namespace LumTarHeader;

namespace {

// 11 octal digits are what the size and mtime fields hold.
constexpr qint64 MaxOctal11 = 077777777777LL;

void putBytes(char *field, int width, const QByteArray &bytes)
{
    std::memcpy(field, bytes.constData(), size_t(qMin<qsizetype>(width, bytes.size())));
}

// Right-justified octal text of exactly `width` characters.
void putOctal(char *field, int width, quint64 value, char fill)
{
    putBytes(field, width, QByteArray::number(value, 8).rightJustified(width, fill, true));
}

// Six characters of permissions: a word with more digits keeps its low six.
QByteArray permissionsText(mode_t perm, char fill)
{
    return QByteArray::number(quint64(perm) & 0777777, 8).rightJustified(6, fill);
}

qint64 headerSeconds(const QDateTime &time)
{
    const QDateTime when = time.isValid() ? time : QDateTime::currentDateTime();
    // times outside the field's range are pinned to its ends
    return qBound<qint64>(0, when.toMSecsSinceEpoch() / 1000, MaxOctal11);
}

// A name field: a NUL always remains after the name, so 31 bytes of a
// user or group name and 99 of a path or link target fit.
void putName(char *field, int width, const QByteArray &text)
{
    putBytes(field, width - 1, text);
}

void fillHeaderBlock(char *buffer, const QByteArray &perms, qint64 size, qint64 seconds, char typeflag,
                     const QByteArray &user, const QByteArray &group)
{
    putBytes(buffer + Mode, 6, perms);
    buffer[Mode + 6] = ' ';
    buffer[Mode + 7] = '\0';
    putBytes(buffer + Uid, 8, QByteArrayLiteral("   765 \0"));
    putBytes(buffer + Gid, 8, QByteArrayLiteral("   144 \0"));
    putOctal(buffer + Size, 11, quint64(size), '0');
    buffer[Size + 11] = ' ';
    putOctal(buffer + Mtime, 11, quint64(seconds), '0');
    buffer[Mtime + 11] = ' ';
    buffer[Typeflag] = typeflag;
    putBytes(buffer + Magic, 6, QByteArrayLiteral("ustar\0"));
    putBytes(buffer + Version, 2, QByteArrayLiteral("00"));
    std::memset(buffer + Uname, 0, 32);
    putName(buffer + Uname, 32, user);
    std::memset(buffer + Gname, 0, 32);
    putName(buffer + Gname, 32, group);

    std::memcpy(buffer + Checksum, "      \0 ", 8);
    quint32 sum = 32;
    for (int i = 0; i < LumTarPrivate::BlockSize; ++i)
        sum += uchar(buffer[i]);
    putOctal(buffer + Checksum, 6, sum, '0');
}

} // namespace

bool LumTarPrivate::checkWritable(const char *operation)
{
    if (!q->isOpen()) {
        q->setErrorString(QCoreApplication::translate("LumTar",
                                                      "Application error: TAR file must be open before being written into"));
        qCWarning(LX_ARCHIVE).noquote() << operation << "failed: !isOpen()";
        return false;
    }
    if (!(q->mode() & QIODevice::WriteOnly)) {
        q->setErrorString(QCoreApplication::translate("LumTar",
                                                      "Application error: attempted to write into non-writable TAR file"));
        qCWarning(LX_ARCHIVE).noquote() << operation << "failed: !(mode() & QIODevice::WriteOnly)";
        return false;
    }
    if (!q->device()) {
        // a failed write cancelled the target file; nothing more goes anywhere
        q->setErrorString(QCoreApplication::translate("LumTar", "Could not get underlying device"));
        return false;
    }
    return true;
}

void LumTarPrivate::seekToEnd()
{
    if ((q->mode() & QIODevice::ReadWrite) == QIODevice::ReadWrite)
        q->device()->seek(endOffset);
}

void LumTarPrivate::updateEndOffset()
{
    if ((q->mode() & QIODevice::ReadWrite) == QIODevice::ReadWrite)
        endOffset = q->device()->pos();
}

void LumTarPrivate::writeLongNameRecord(char *buffer, const QByteArray &text, char typeflag, const QByteArray &user,
                                        const QByteArray &group)
{
    QIODevice *dev = q->device();
    std::memset(buffer, 0, BlockSize);
    std::memcpy(buffer + Name, "././@LongLink", 13);
    fillHeaderBlock(buffer, QByteArrayLiteral("     0"), text.size() + 1, headerSeconds(QDateTime()), typeflag,
                    user, group);
    dev->write(buffer, BlockSize);
    // the text and its NUL, in whole blocks
    for (qsizetype offset = 0; offset <= text.size(); offset += BlockSize) {
        std::memset(buffer, 0, BlockSize);
        std::memcpy(buffer, text.constData() + offset, size_t(qMin<qsizetype>(BlockSize, text.size() - offset)));
        dev->write(buffer, BlockSize);
    }
}

bool LumTar::doPrepareWriting(const QString &name, const QString &user, const QString &group, qint64 size,
                              mode_t perm, const QDateTime & /*atime*/, const QDateTime &mtime,
                              const QDateTime & /*ctime*/)
{
    if (!d->checkWritable("doPrepareWriting"))
        return false;
    if (size > MaxOctal11) {
        setErrorString(QCoreApplication::translate("LumTar", "Application limitation: Can not add file larger than %1 bytes")
                           .arg(MaxOctal11));
        return false;
    }
    const QByteArray path = QDir::cleanPath(name).toLocal8Bit();
    const QByteArray userBytes = user.toLocal8Bit();
    const QByteArray groupBytes = group.toLocal8Bit();

    char buffer[LumTarPrivate::BlockSize];
    d->seekToEnd();
    if (path.size() >= 100)
        d->writeLongNameRecord(buffer, path, 'L', userBytes, groupBytes);
    std::memset(buffer, 0, sizeof buffer);
    putName(buffer + Name, 100, path);
    fillHeaderBlock(buffer, permissionsText(perm, '0'), size, headerSeconds(mtime), '0', userBytes, groupBytes);
    if (device()->write(buffer, sizeof buffer) != qint64(sizeof buffer)) {
        setErrorString(QCoreApplication::translate("LumTar", "Failed to write header: %1").arg(device()->errorString()));
        return false;
    }
    return true;
}

bool LumTar::doFinishWriting(qint64 size)
{
    if (!device())
        return false;
    const qint64 rest = size % LumTarPrivate::BlockSize;
    const qint64 padding = rest ? LumTarPrivate::BlockSize - rest : 0;
    if ((mode() & QIODevice::ReadWrite) == QIODevice::ReadWrite)
        d->endOffset = device()->pos() + padding;
    if (padding == 0)
        return true;
    const char zeros[LumTarPrivate::BlockSize] = {};
    if (device()->write(zeros, padding) != padding) {
        setErrorString(QCoreApplication::translate("LumTar", "Couldn't write alignment: %1").arg(device()->errorString()));
        return false;
    }
    return true;
}

bool LumTar::doWriteDir(const QString &name, const QString &user, const QString &group, mode_t perm,
                        const QDateTime & /*atime*/, const QDateTime &mtime, const QDateTime & /*ctime*/)
{
    if (!d->checkWritable("doWriteDir"))
        return false;
    QString dirName = QDir::cleanPath(name);
    if (!dirName.endsWith(QLatin1Char('/')))
        dirName += QLatin1Char('/');
    if (d->writtenDirs.contains(dirName))
        return true;

    const QByteArray path = dirName.toLocal8Bit();
    const QByteArray userBytes = user.toLocal8Bit();
    const QByteArray groupBytes = group.toLocal8Bit();
    char buffer[LumTarPrivate::BlockSize];
    d->seekToEnd();
    if (path.size() >= 100)
        d->writeLongNameRecord(buffer, path, 'L', userBytes, groupBytes);
    std::memset(buffer, 0, sizeof buffer);
    putName(buffer + Name, 100, path);
    fillHeaderBlock(buffer, permissionsText(perm, ' '), 0, headerSeconds(mtime), '5', userBytes, groupBytes);
    const bool written = device()->write(buffer, sizeof buffer) == qint64(sizeof buffer);
    d->updateEndOffset();
    d->writtenDirs.insert(dirName);
    return written;
}

bool LumTar::doWriteSymLink(const QString &name, const QString &target, const QString &user, const QString &group,
                            mode_t perm, const QDateTime & /*atime*/, const QDateTime &mtime,
                            const QDateTime & /*ctime*/)
{
    if (!d->checkWritable("doWriteSymLink"))
        return false;
    const QByteArray path = QDir::cleanPath(name).toLocal8Bit();
    const QByteArray targetBytes = target.toLocal8Bit();
    const QByteArray userBytes = user.toLocal8Bit();
    const QByteArray groupBytes = group.toLocal8Bit();
    char buffer[LumTarPrivate::BlockSize];
    d->seekToEnd();
    if (targetBytes.size() >= 100)
        d->writeLongNameRecord(buffer, targetBytes, 'K', userBytes, groupBytes);
    if (path.size() >= 100)
        d->writeLongNameRecord(buffer, path, 'L', userBytes, groupBytes);
    std::memset(buffer, 0, sizeof buffer);
    putName(buffer + Name, 100, path);
    putName(buffer + LinkName, 100, targetBytes);
    fillHeaderBlock(buffer, permissionsText(perm, ' '), 0, headerSeconds(mtime), '2', userBytes, groupBytes);
    const bool written = device()->write(buffer, sizeof buffer) == qint64(sizeof buffer);
    d->updateEndOffset();
    return written;
}

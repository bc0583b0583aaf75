#include "lumar.h"
#include "lumarchive_debug_p.h"

#include <QCoreApplication>

#define LUM_TR(text) QCoreApplication::translate("LumAr", text)

class LumArPrivate
{
};

namespace {

int numberField(const QByteArray &header, int offset, int length, int base)
{
    bool ok = false;
    const int value = header.mid(offset, length).trimmed().toInt(&ok, base);
    return ok ? value : 0;
}

} // namespace

LumAr::LumAr(const QString &filename)
    : LumArchive(filename)
    , d(new LumArPrivate)
{
}

LumAr::LumAr(QIODevice *dev)
    : LumArchive(dev)
    , d(new LumArPrivate)
{
}

LumAr::~LumAr()
{
    if (isOpen()) {
        close();
    }
    delete d;
}

bool LumAr::openArchive(QIODevice::OpenMode mode)
{
    if (mode == QIODevice::WriteOnly) {
        return true;
    }
    if (mode != QIODevice::ReadOnly && mode != QIODevice::ReadWrite) {
        setErrorString(LUM_TR("Unsupported mode %1").arg(int(mode)));
        return false;
    }
    QIODevice *dev = device();
    if (!dev) {
        return false;
    }
    const QByteArray magic = dev->read(7);
    if (magic != "!<arch>") {
        setErrorString(LUM_TR("Invalid main magic"));
        return false;
    }
    if (dev->atEnd()) {
        return true;
    }

    QByteArray longNames;
    LumArchiveDirectory *root = rootDir();
    for (;;) {
        if (dev->pos() % 2 == 1) {
            dev->seek(dev->pos() + 1);
        }
        const QByteArray header = dev->read(60);
        if (header.size() < 60) {
            qCWarning(LX_ARCHIVE) << "Couldn't read header";
            return true;
        }
        if (!header.endsWith("`\n")) {
            setErrorString(LUM_TR("Invalid magic"));
            return false;
        }
        QByteArray name = header.left(16);
        const int date = numberField(header, 16, 12, 10);
        const int mode = numberField(header, 40, 8, 8);
        const qint64 size = numberField(header, 48, 10, 10);
        if (quint32(size) >= 0x7FFFFFE0u) {
            setErrorString(LUM_TR("Invalid size"));
            return false;
        }

        if (name.startsWith("//")) {
            // Read no more than the file really holds: the size field is not
            // to be trusted for an allocation.
            if (!dev->isSequential() && size > dev->size() - dev->pos()) {
                setErrorString(LUM_TR("Invalid size"));
                return false;
            }
            longNames = dev->read(size);
            if (longNames.size() != size) {
                setErrorString(LUM_TR("Invalid size"));
                return false;
            }
            qCDebug(LX_ARCHIVE) << "Read in longnames entry";
        } else if (name.startsWith("/ ")) {
            qCDebug(LX_ARCHIVE) << "Skipped symbol entry";
            dev->seek(dev->pos() + size);
        } else {
            if (name.startsWith('/')) {
                const int offset = numberField(name, 1, 15, 10);
                qCDebug(LX_ARCHIVE) << "Longfilename #" << offset;
                if (longNames.isEmpty()) {
                    setErrorString(LUM_TR("Invalid longfilename reference"));
                    return false;
                }
                if (offset < 0 || offset >= longNames.size()) {
                    setErrorString(LUM_TR("Invalid longfilename position reference"));
                    return false;
                }
                name = QByteArray(longNames.constData() + offset,
                                  qstrnlen(longNames.constData() + offset, longNames.size() - offset));
                // GNU ends every long name with "/"; without one, stop at the line end.
                qsizetype end = name.indexOf('/');
                if (end < 0) {
                    end = name.indexOf('\n');
                }
                if (end >= 0) {
                    name.truncate(end);
                }
            }
            name = name.trimmed();
            name.replace('/', "");
            qCDebug(LX_ARCHIVE) << "Filename: " << name << " Size: " << size;
            const int nul = name.indexOf('\0');
            const QString entryName = QString::fromLocal8Bit(nul >= 0 ? name.left(nul) : name);
            root->addEntry(new LumArchiveFile(this, entryName, mode, dateTimeFromSeconds(quint32(date)),
                                              root->user(), root->group(), QString(), dev->pos(), size));
            dev->seek(dev->pos() + size);
        }
        if (dev->atEnd()) {
            return true;
        }
    }
}

bool LumAr::closeArchive()
{
    return true;
}

bool LumAr::doWriteDir(const QString &, const QString &, const QString &, mode_t, const QDateTime &,
                       const QDateTime &, const QDateTime &)
{
    setErrorString(LUM_TR("Cannot write to AR file"));
    qCWarning(LX_ARCHIVE) << "doWriteDir not implemented for LumAr";
    return false;
}

bool LumAr::doWriteSymLink(const QString &, const QString &, const QString &, const QString &, mode_t,
                           const QDateTime &, const QDateTime &, const QDateTime &)
{
    setErrorString(LUM_TR("Cannot write to AR file"));
    qCWarning(LX_ARCHIVE) << "doWriteSymLink not implemented for LumAr";
    return false;
}

bool LumAr::doPrepareWriting(const QString &, const QString &, const QString &, qint64, mode_t,
                             const QDateTime &, const QDateTime &, const QDateTime &)
{
    setErrorString(LUM_TR("Cannot write to AR file"));
    qCWarning(LX_ARCHIVE) << "doPrepareWriting not implemented for LumAr";
    return false;
}

bool LumAr::doFinishWriting(qint64)
{
    setErrorString(LUM_TR("Cannot write to AR file"));
    qCWarning(LX_ARCHIVE) << "doFinishWriting not implemented for LumAr";
    return false;
}

void LumAr::virtual_hook(int id, void *data)
{
    LumArchive::virtual_hook(id, data);
}

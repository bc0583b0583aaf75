#include "lumrcc.h"
#include "lumarchive_debug_p.h"
#include "lumrcc_p.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QResource>
#include <QUuid>

#define LUM_TR(text) QCoreApplication::translate("LumRcc", text)

class LumRccPrivate
{
public:
    void walk(LumRcc *archive, const QDir &dir, LumArchiveDirectory *parent);

    QString resourcePrefix;
};

LumRccFileEntry::LumRccFileEntry(LumArchive *archive, const QString &name, int permissions,
                                 const QDateTime &date, const QString &user, const QString &group, qint64 size,
                                 const QString &resourcePath)
    : LumArchiveFile(archive, name, permissions, date, user, group, QString(), 0, size)
    , m_resourcePath(resourcePath)
{
}

LumRccFileEntry::~LumRccFileEntry() = default;

QByteArray LumRccFileEntry::data() const
{
    QFile file(m_resourcePath);
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(LX_ARCHIVE) << "Couldn't open" << m_resourcePath;
        return QByteArray();
    }
    return file.readAll();
}

QIODevice *LumRccFileEntry::createDevice() const
{
    auto *file = new QFile(m_resourcePath);
    file->open(QIODevice::ReadOnly);
    return file;
}

void LumRccPrivate::walk(LumRcc *archive, const QDir &dir, LumArchiveDirectory *parent)
{
    const QStringList names = dir.entryList();
    for (const QString &name : names) {
        const QString fullPath = dir.path() + QLatin1Char('/') + name;
        const QFileInfo info(fullPath);
        const QDateTime date = info.fileTime(QFileDevice::FileModificationTime);
        if (info.isFile()) {
            parent->addEntry(new LumRccFileEntry(archive, name, 0x124, date, parent->user(), parent->group(),
                                                 info.size(), fullPath));
        } else {
            auto *sub = new LumArchiveDirectory(archive, name, 0x16D, date, parent->user(), parent->group(),
                                                QString());
            if (parent->addEntryV2(sub)) {
                walk(archive, QDir(fullPath), sub);
            }
        }
    }
}

LumRcc::LumRcc(const QString &filename)
    : LumArchive(filename)
    , d(new LumRccPrivate)
{
}

LumRcc::~LumRcc()
{
    if (isOpen()) {
        close();
    }
    delete d;
}

bool LumRcc::openArchive(QIODevice::OpenMode mode)
{
    if (mode == QIODevice::WriteOnly) {
        return true;
    }
    if (mode != QIODevice::ReadOnly && mode != QIODevice::ReadWrite) {
        setErrorString(LUM_TR("Unsupported mode %1").arg(uint(mode)));
        return false;
    }
    d->resourcePrefix = QLatin1Char('/') + QUuid::createUuid().toString();
    if (!QResource::registerResource(fileName(), d->resourcePrefix)) {
        setErrorString(LUM_TR("Failed to register resource %1 under prefix %2").arg(fileName(), d->resourcePrefix));
        return false;
    }
    d->walk(this, QDir(QLatin1Char(':') + d->resourcePrefix), rootDir());
    return true;
}

bool LumRcc::closeArchive()
{
    QResource::unregisterResource(fileName(), d->resourcePrefix);
    return true;
}

bool LumRcc::doWriteDir(const QString &, const QString &, const QString &, mode_t, const QDateTime &,
                        const QDateTime &, const QDateTime &)
{
    setErrorString(LUM_TR("Cannot write to RCC file"));
    qCWarning(LX_ARCHIVE) << "doWriteDir not implemented for LumRcc";
    return false;
}

bool LumRcc::doWriteSymLink(const QString &, const QString &, const QString &, const QString &, mode_t,
                            const QDateTime &, const QDateTime &, const QDateTime &)
{
    setErrorString(LUM_TR("Cannot write to RCC file"));
    qCWarning(LX_ARCHIVE) << "doWriteSymLink not implemented for LumRcc";
    return false;
}

bool LumRcc::doPrepareWriting(const QString &, const QString &, const QString &, qint64, mode_t,
                              const QDateTime &, const QDateTime &, const QDateTime &)
{
    setErrorString(LUM_TR("Cannot write to RCC file"));
    qCWarning(LX_ARCHIVE) << "doPrepareWriting not implemented for LumRcc";
    return false;
}

bool LumRcc::doFinishWriting(qint64)
{
    setErrorString(LUM_TR("Cannot write to RCC file"));
    qCWarning(LX_ARCHIVE) << "doFinishWriting not implemented for LumRcc";
    return false;
}

void LumRcc::virtual_hook(int id, void *data)
{
    LumArchive::virtual_hook(id, data);
}

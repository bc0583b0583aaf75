#include "lumrcc.h"
#include "lumarchive_debug_p.h"
#include "lumarchive_p.h"
#include "lumrcc_p.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QResource>
#include <QUuid>

namespace {

// A resource tree node takes at least 14 bytes of the file, so a tree with
// more entries than that allows shares nodes: a cycle, which is refused.
constexpr qint64 MinNodeSize = 14;
// Qt resolves every resource path from the root, so very deep trees cost
// the square of their depth; no real resource file comes near this.
constexpr int MaxDepth = 2500;

// Names are cut at a NUL, as the C strings of other formats are, and must
// then name one entry of one directory.
bool usableName(QString *name)
{
    const qsizetype nul = name->indexOf(QChar(0));
    if (nul >= 0) {
        name->truncate(nul);
    }
    return !name->isEmpty() && *name != QLatin1String(".") && *name != QLatin1String("..")
        && !name->contains(QLatin1Char('/'));
}

} // namespace

class LumRccPrivate
{
    Q_DECLARE_TR_FUNCTIONS(LumRcc)

public:
    bool walk(LumRcc *archive, const QString &rootPath, qint64 fileSize);
    QString registeredFileName(LumRcc *archive) const;

    QString resourcePrefix;
    QString registeredFile;
};

LumRccFileEntry::LumRccFileEntry(LumArchive *archive, const QString &name, int permissions, const QDateTime &date,
                                 const QString &user, const QString &group, qint64 size, const QString &resourcePath)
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
    // Its data lives in the registered file, which closing unmaps.
    return LumArchivePrivate::trackDevice(archive(), file);
}

// Walks the registered tree breadth-first with a list of pending
// directories, so no input can make it recurse.
bool LumRccPrivate::walk(LumRcc *archive, const QString &rootPath, qint64 fileSize)
{
    struct Pending {
        QString path;
        LumArchiveDirectory *dir;
        int depth;
    };
    const qint64 maxEntries = fileSize / MinNodeSize + 1;
    qint64 entries = 0;
    QList<Pending> pending{{rootPath, archive->rootDir(), 0}};
    while (!pending.isEmpty()) {
        const Pending current = pending.takeLast();
        const QStringList names = QDir(current.path).entryList();
        for (const QString &listed : names) {
            if (++entries > maxEntries) {
                archive->setError(LumArchive::FormatError, tr("Invalid resource tree in %1").arg(archive->fileName()));
                return false;
            }
            QString name = listed;
            if (!usableName(&name)) {
                qCWarning(LX_ARCHIVE) << "skipping a resource whose name names no file:" << listed;
                continue;
            }
            const QString fullPath = current.path + QLatin1Char('/') + listed;
            const QFileInfo info(fullPath);
            const QDateTime date = info.fileTime(QFileDevice::FileModificationTime);
            LumArchiveDirectory *parent = current.dir;
            if (info.isFile()) {
                parent->addEntry(new LumRccFileEntry(archive, name, 0x124, date, parent->user(), parent->group(),
                                                     info.size(), fullPath));
                continue;
            }
            if (current.depth >= MaxDepth) {
                qCWarning(LX_ARCHIVE) << "resource tree nested too deeply, skipping" << fullPath;
                continue;
            }
            auto *sub = new LumArchiveDirectory(archive, name, 0x16D, date, parent->user(), parent->group(), QString());
            if (parent->addEntryV2(sub)) {
                pending.append({fullPath, sub, current.depth + 1});
            }
        }
    }
    return true;
}

// The base opened the archive's device on the file, or on a copy of what a
// pipe delivered; the resource system reads that file.
QString LumRccPrivate::registeredFileName(LumRcc *archive) const
{
    if (const auto *file = qobject_cast<const QFileDevice *>(archive->device())) {
        if (!file->fileName().isEmpty()) {
            return file->fileName();
        }
    }
    return archive->fileName();
}

LumRcc::LumRcc(const QString &filename)
    : LumArchive(filename)
    , d(new LumRccPrivate)
{
    setCannotWriteText("LumRcc", [] { return QCoreApplication::translate("LumRcc", "Cannot write to RCC file"); });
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
        setError(OpenError, LumArchivePrivate::get(this)->unsupportedModeText());
        return false;
    }
    d->resourcePrefix = QLatin1Char('/') + QUuid::createUuid().toString();
    d->registeredFile = d->registeredFileName(this);
    if (!QResource::registerResource(d->registeredFile, d->resourcePrefix)) {
        setError(
            FormatError,
            LumRccPrivate::tr("Failed to register resource %1 under prefix %2").arg(fileName(), d->resourcePrefix));
        d->registeredFile.clear();
        return false;
    }
    const qint64 size = device() ? device()->size() : QFileInfo(d->registeredFile).size();
    if (!d->walk(this, QLatin1Char(':') + d->resourcePrefix, size)) {
        closeArchive();
        return false;
    }
    return true;
}

bool LumRcc::closeArchive()
{
    if (!d->registeredFile.isEmpty()) {
        QResource::unregisterResource(d->registeredFile, d->resourcePrefix);
        d->registeredFile.clear();
    }
    return true;
}

void LumRcc::virtual_hook(int id, void *data)
{
    LumArchive::virtual_hook(id, data);
}

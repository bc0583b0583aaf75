#include "lumarchive.h"
#include "lumarchive_debug_p.h"
#include "lumarchive_p.h"
#include "lumarchiveentry_p.h"
#include "lumlimitediodevice_p.h"

#include <QDir>

#include <algorithm>

#include <sys/stat.h>

class LumArchiveEntryPrivate
{
public:
    QString name;
    QDateTime date;
    mode_t permissions;
    // When the entry came into its archive's tree, counted from 1 (0: not
    // yet); fills what would be padding after permissions.
    quint32 order = 0;
    QString user;
    QString group;
    QString symLinkTarget;
    LumArchive *archive;
    qint64 uid = -1;
    qint64 gid = -1;
    std::unique_ptr<LumEntryExtras> extras;
    // the directory holding the entry in its archive's tree; null for the
    // root and for an entry in no tree
    LumArchiveDirectory *parent = nullptr;
};

LumEntryExtras &LumEntryExtras::edit(LumArchiveEntry *entry)
{
    auto &extras = entry->d->extras;
    if (!extras) {
        extras = std::make_unique<LumEntryExtras>();
    }
    return *extras;
}

const LumEntryExtras *LumEntryExtras::find(const LumArchiveEntry *entry)
{
    return entry->d->extras.get();
}

void LumEntryIds::set(LumArchiveEntry *entry, qint64 uid, qint64 gid)
{
    entry->d->uid = uid;
    entry->d->gid = gid;
}

qint64 LumEntryIds::uid(const LumArchiveEntry *entry)
{
    return entry->d->uid;
}

qint64 LumEntryIds::gid(const LumArchiveEntry *entry)
{
    return entry->d->gid;
}

void LumArchiveDirectoryPrivate::takeListed(LumArchiveDirectory *dir, const LumArchiveEntry *listed)
{
    if (!dir->d->implied) {
        return; // listed twice: the first entry stays
    }
    LumArchiveEntryPrivate *to = static_cast<LumArchiveEntry *>(dir)->d;
    const LumArchiveEntryPrivate *from = listed->d;
    to->date = from->date;
    to->permissions = from->permissions;
    to->user = from->user;
    to->group = from->group;
    to->uid = from->uid;
    to->gid = from->gid;
    dir->d->implied = false;
}

LumArchiveEntry::LumArchiveEntry(LumArchive *archive, const QString &name, int permissions, const QDateTime &date,
                                 const QString &user, const QString &group, const QString &symlink)
    // One time spec for every format (tar stores UTC, zip local time), so
    // that dates of the same moment compare and print alike.
    : d(new LumArchiveEntryPrivate{name, date.toLocalTime(), mode_t(permissions), 0, user, group, symlink, archive, -1,
                                   -1, nullptr, nullptr})
{
}

LumArchiveEntry::~LumArchiveEntry()
{
    delete d;
}

QDateTime LumArchiveEntry::date() const
{
    return d->date;
}

QString LumArchiveEntry::name() const
{
    return d->name;
}

QString LumArchiveEntry::path() const
{
    if (d->extras && !d->extras->path.isEmpty()) {
        return d->extras->path;
    }
    if (!d->parent) {
        const bool isRoot = d->archive && static_cast<const LumArchiveEntry *>(d->archive->directory()) == this;
        return isRoot ? QString() : d->name;
    }
    QString path = d->name;
    for (const LumArchiveEntry *up = d->parent; up->d->parent; up = up->d->parent) {
        path.prepend(up->d->name + QLatin1Char('/'));
    }
    return path;
}

mode_t LumArchiveEntry::permissions() const
{
    return d->permissions;
}

QString LumArchiveEntry::user() const
{
    return d->user;
}

QString LumArchiveEntry::group() const
{
    return d->group;
}

QString LumArchiveEntry::symLinkTarget() const
{
    return d->symLinkTarget;
}

bool LumArchiveEntry::isSymLink() const
{
    return !d->symLinkTarget.isEmpty() && !isHardLink();
}

bool LumArchiveEntry::isHardLink() const
{
    return isFile() && !d->symLinkTarget.isEmpty() && (permissions() & S_IFMT) == S_IFREG;
}

bool LumArchiveEntry::isFile() const
{
    return false;
}

bool LumArchiveEntry::isDirectory() const
{
    return false;
}

LumArchive *LumArchiveEntry::archive() const
{
    return d->archive;
}

void LumArchiveEntry::virtual_hook(int, void *)
{
}

LumArchiveFile::LumArchiveFile(LumArchive *archive, const QString &name, int permissions, const QDateTime &date,
                               const QString &user, const QString &group, const QString &symlink, qint64 pos,
                               qint64 size)
    : LumArchiveEntry(archive, name, permissions, date, user, group, symlink)
    , d(new LumArchiveFilePrivate{pos, size})
{
}

LumArchiveFile::~LumArchiveFile()
{
    delete d;
}

qint64 LumArchiveFile::position() const
{
    return d->position;
}

qint64 LumArchiveFile::size() const
{
    return d->size;
}

void LumArchiveFile::setSize(qint64 s)
{
    d->size = s;
}

QByteArray LumArchiveFile::data() const
{
    QIODevice *dev = archive() ? archive()->device() : nullptr;
    if (!dev) {
        return QByteArray();
    }
    dev->seek(d->position);
    if (d->size <= 0) {
        return QByteArray();
    }
    // Read in steps so that a size field larger than the device's data does
    // not turn into one huge allocation up front.
    QByteArray result;
    qint64 remaining = d->size;
    while (remaining > 0) {
        const qsizetype filled = result.size();
        const qint64 step = qMin<qint64>(remaining, 16 * 1024 * 1024);
        result.resize(filled + qsizetype(step));
        const qint64 got = dev->read(result.data() + filled, step);
        result.resize(filled + qsizetype(qMax<qint64>(got, 0)));
        if (got <= 0) {
            // The bytes there are the entry's; the caller learns that the
            // rest is missing.
            LumArchivePrivate::failEntryRead(
                archive(), name(), LumStatus(LumArchive::ReadError, got < 0 ? dev->errorString() : QString()));
            break;
        }
        remaining -= got;
    }
    return result;
}

QIODevice *LumArchiveFile::createDevice() const
{
    QIODevice *dev = archive() ? archive()->device() : nullptr;
    if (!dev) {
        return nullptr;
    }
    return LumArchivePrivate::trackDevice(archive(), new LumLimitedIODevice(dev, d->position, d->size));
}

bool LumArchiveFile::isFile() const
{
    return true;
}

void LumArchiveFile::virtual_hook(int id, void *data)
{
    LumArchiveEntry::virtual_hook(id, data);
}

QIODevice *LumArchiveFilePrivate::independentDevice(const LumArchiveFile *file)
{
    LumIndependentDeviceRequest request;
    const_cast<LumArchiveFile *>(file)->virtual_hook(LumFileHookIndependentDevice, &request);
    return request.device;
}

LumDataRegionsRequest LumArchiveFilePrivate::dataRegions(const LumArchiveFile *file)
{
    LumDataRegionsRequest request;
    const_cast<LumArchiveFile *>(file)->virtual_hook(LumFileHookDataRegions, &request);
    return request;
}

LumArchiveDirectory::LumArchiveDirectory(LumArchive *archive, const QString &name, int access, const QDateTime &date,
                                         const QString &user, const QString &group, const QString &symlink)
    : LumArchiveEntry(archive, name, access, date, user, group, symlink)
    , d(new LumArchiveDirectoryPrivate)
{
}

std::atomic<quint64> LumArchiveDirectoryPrivate::generation{0};

LumArchiveDirectory::~LumArchiveDirectory()
{
    ++LumArchiveDirectoryPrivate::generation;
    qDeleteAll(d->ordered);
    delete d;
}

quint32 LumArchiveDirectoryPrivate::orderOf(const LumArchiveEntry *entry)
{
    return entry->d->order;
}

void LumArchiveDirectoryPrivate::insert(LumArchiveDirectory *owner, LumArchiveEntry *entry)
{
    entry->d->parent = owner;
    // an entry moved to another directory keeps its place in the archive
    if (entry->d->order == 0 && entry->d->archive) {
        entry->d->order = ++LumArchivePrivate::get(entry->d->archive)->entryOrder;
    }
    index.insert(entry->name(), ordered.size());
    ordered.append(entry);
}

void LumArchiveDirectoryPrivate::remove(const QString &name)
{
    ++generation;
    const qsizetype i = index.take(name);
    static_cast<LumArchiveEntry *>(ordered.at(i))->d->parent = nullptr;
    ordered[i] = nullptr;
    // Compacting once half the list is holes keeps removal cheap on average
    // (a tar whose later members replace earlier ones removes many).
    if (++holes <= ordered.size() / 2) {
        return;
    }
    ordered.removeAll(nullptr);
    holes = 0;
    for (qsizetype k = 0; k < ordered.size(); ++k) {
        index[ordered.at(k)->name()] = k;
    }
}

QStringList LumArchiveDirectory::entries() const
{
    QStringList names;
    names.reserve(d->index.size());
    for (const LumArchiveEntry *child : std::as_const(d->ordered)) {
        if (child) {
            names.append(child->name());
        }
    }
    return names;
}

LumArchiveEntry *LumArchiveDirectoryPrivate::resolve(const LumArchiveDirectory *start, const QString &path,
                                                     const LumArchiveDirectory **holder)
{
    const QString clean = QDir::cleanPath(path);
    QStringView rest(clean);
    if (holder) {
        *holder = start;
    }
    if (rest.startsWith(QLatin1Char('/'))) {
        if (rest.size() == 1) {
            return const_cast<LumArchiveDirectory *>(start);
        }
        rest = rest.mid(1);
    }
    const LumArchiveDirectory *dir = start;
    for (;;) {
        if (holder) {
            *holder = dir;
        }
        const qsizetype slash = rest.indexOf(QLatin1Char('/'));
        if (slash < 0) {
            return dir->d->child(rest.toString());
        }
        LumArchiveEntry *next = dir->d->child(rest.left(slash).toString());
        if (!next || !next->isDirectory()) {
            return nullptr;
        }
        dir = static_cast<const LumArchiveDirectory *>(next);
        rest = rest.mid(slash + 1);
    }
}

const LumArchiveEntry *LumArchiveDirectory::entry(const QString &name) const
{
    return LumArchiveDirectoryPrivate::resolve(this, name, nullptr);
}

const LumArchiveFile *LumArchiveDirectory::file(const QString &name) const
{
    const LumArchiveEntry *e = entry(name);
    return e && e->isFile() ? static_cast<const LumArchiveFile *>(e) : nullptr;
}

void LumArchiveDirectory::addEntry(LumArchiveEntry *entry)
{
    (void)addEntryV2(entry);
}

bool LumArchiveDirectory::addEntryV2(LumArchiveEntry *entry)
{
    if (d->index.contains(entry->name())) {
        qCWarning(LX_ARCHIVE) << "directory " << name() << "has entry" << entry->name() << "already";
        delete entry;
        return false;
    }
    d->insert(this, entry);
    return true;
}

void LumArchiveDirectory::removeEntry(LumArchiveEntry *entry)
{
    if (!entry) {
        return;
    }
    const LumArchiveEntry *present = d->child(entry->name());
    if (!present) {
        qCWarning(LX_ARCHIVE) << "directory " << name() << "has no entry with name " << entry->name();
        return;
    }
    if (present != entry) {
        qCWarning(LX_ARCHIVE) << "directory " << name() << "has another entry for name " << entry->name();
        return;
    }
    d->remove(entry->name());
}

bool LumArchiveDirectory::isDirectory() const
{
    return true;
}

void LumArchiveDirectory::virtual_hook(int id, void *data)
{
    LumArchiveEntry::virtual_hook(id, data);
}

QList<const LumArchiveEntry *> LumArchive::allEntries() const
{
    QList<const LumArchiveEntry *> entries;
    QList<const LumArchiveDirectory *> pending{directory()};
    while (!pending.isEmpty()) {
        const LumArchiveDirectoryPrivate *dir = LumArchiveDirectoryPrivate::get(pending.takeLast());
        for (const LumArchiveEntry *child : dir->ordered) {
            if (child) {
                entries.append(child);
                if (child->isDirectory()) {
                    pending.append(static_cast<const LumArchiveDirectory *>(child));
                }
            }
        }
    }
    std::sort(entries.begin(), entries.end(), [](const LumArchiveEntry *a, const LumArchiveEntry *b) {
        return LumArchiveDirectoryPrivate::orderOf(a) < LumArchiveDirectoryPrivate::orderOf(b);
    });
    return entries;
}

/*
 * Builds and searches the in-memory tree of an archive's contents and reads file bytes from the
 * archive's device. An entry keeps its facts in one small heap block, shares its owner with other
 * entries and gets a block of optional extras when one is first edited. A directory owns its
 * children and finds them by scanning its list or through a hash table of places in that list, so
 * insertion and removal must keep list, table and counts in step. Paths are put together from
 * parent links, which insertion sets and removal clears. Removing a child or deleting a directory
 * also moves a global generation count that outdates remembered directory pointers.
 */
#include "lumarchive.h"
#include "lumarchive_debug_p.h"
#include "lumarchive_p.h"
#include "lumarchiveentry_p.h"
#include "lumlimitediodevice_p.h"

#include <QDir>

#include <algorithm>
#include <limits>

#include <sys/stat.h>

// On a 64-bit build the fields add up to exactly the 72 bytes asserted below: 8 for the name
// block, 4 + 4 for size and order, 8 each for owner, extras and date, 4 plus 4 of padding for the
// mode, 8 for the parent and 16 for the file. Another field therefore needs room made for it
// first.
class LumArchiveEntryPrivate
{
public:
    // The smallest qint64 stands for "no date", so that 0 (the epoch itself) and negative values
    // (before 1970) remain real dates.
    static constexpr qint64 NoDate = std::numeric_limits<qint64>::min();

    LumArchiveEntryPrivate() = default;
    ~LumArchiveEntryPrivate();
    Q_DISABLE_COPY(LumArchiveEntryPrivate)

    void setName(const QString &name);
    QString nameString() const;
    // Borrows the characters without touching the reference count, which suits name comparisons
    // during lookups. The view must not outlive the entry.
    QStringView nameView() const { return QStringView(nameChars(), qsizetype(nameSize)); }

    // The name as the characters' block of a QString, shared with those
    // name() hands out, and their count: 12 bytes where a QString takes 24,
    // which brings the block of an entry to the next smaller heap size.
    QTypedArrayData<char16_t> *nameData = nullptr;
    quint32 nameSize = 0;
    // When the entry came into its archive's tree, counted from 1 (0: not
    // yet); fills what would be padding after nameSize.
    quint32 order = 0;
    // Set by the entry's constructor and read without a null check afterwards, also by archive(),
    // as the owner carries the archive pointer too.
    LumEntryOwner::Pointer owner;
    // Null until LumEntryExtras::edit() is first called, so readers have to test it.
    std::unique_ptr<LumEntryExtras> extras;
    // The date as milliseconds since the epoch: the QDateTime in local time
    // is made when asked for, as converting it costs a time zone lookup.
    qint64 msecs = NoDate;
    // Holds the file type bits (S_IFMT) as well as the access bits; type() and isHardLink() depend
    // on them.
    mode_t permissions = 0;
    // the directory holding the entry in its archive's tree; null for the
    // root and for an entry in no tree
    LumArchiveDirectory *parent = nullptr;
    // Unused by directories; a file's d points here, saving an allocation.
    LumArchiveFilePrivate file;

private:
    const char16_t *nameChars() const
    {
        using Data = QTypedArrayData<char16_t>;
        // The address is computed from the block's header alone, which is right only because
        // setName() keeps no block with free space before its characters. Without a block, the
        // empty literal gives a valid pointer for a view of length 0.
        return nameData ? Data::dataStart(nameData, alignof(Data::AlignmentDummy)) : u"";
    }
};

// Every entry has one: the budget is that of its heap block.
static_assert(sizeof(LumArchiveEntryPrivate) <= 72, "an entry's data outgrows its heap block");

LumArchiveEntryPrivate::~LumArchiveEntryPrivate()
{
    // deref() returns false when this was the last reference. Strings handed out by nameString()
    // hold references of their own and keep the block alive past the entry.
    if (nameData && !nameData->deref()) {
        QTypedArrayData<char16_t>::deallocate(nameData);
    }
}

// Expects data that has no name yet: nameData is overwritten without giving up a reference held
// before. An empty name leaves the null block and size 0 as they are.
void LumArchiveEntryPrivate::setName(const QString &name)
{
    if (name.isEmpty()) {
        return;
    }
    // A block whose characters start at its beginning, so that the
    // pointer to them need not be kept: a literal's or a part's is copied.
    QString owned = name;
    // A string over literal or raw data has no block header at all, and one cut at its front
    // starts later in its block. Both get a fresh block here.
    if (!owned.data_ptr().d_ptr() || owned.data_ptr().freeSpaceAtBegin() != 0) {
        owned = QString(name.constData(), name.size());
    }
    nameData = owned.data_ptr().d_ptr();
    // The local string gives up its reference on return; this one keeps the block for the entry.
    nameData->ref();
    nameSize = quint32(owned.size());
}

QString LumArchiveEntryPrivate::nameString() const
{
    if (!nameData) {
        return QString();
    }
    // The QString built from the raw block takes over a reference without adding one, so it is
    // added here. As the count is then above one, a caller who modifies the string detaches and
    // leaves the entry's name alone.
    nameData->ref();
    return QString(QStringPrivate(nameData, const_cast<char16_t *>(nameChars()), qsizetype(nameSize)));
}

// Creates the extras on first use. Call it only to store something: an entry that is merely read
// should go through find(), which allocates nothing and may return null.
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

LumEntryOwner::Pointer LumEntryOwner::shared(LumArchive *archive, const QString &user, const QString &group, qint64 uid,
                                             qint64 gid)
{
    // Readers meet a few owners over and over: the recent ones are checked
    // in turn, and an archive of many distinct owners costs one each.
    constexpr qsizetype Recent = 8;
    // Without an archive there is no list to share from, and each call makes an owner of its own.
    QList<Pointer> *recent = archive ? &LumArchivePrivate::get(archive)->entryOwners : nullptr;
    if (recent) {
        for (qsizetype i = 0; i < recent->size(); ++i) {
            const LumEntryOwner *o = recent->at(i).constData();
            // The ids are compared before the strings, as they are cheaper to tell apart.
            if (o->uid == uid && o->gid == gid && o->user == user && o->group == group) {
                if (i > 0) {
                    // Moving a hit to the front keeps the list in order of last use, so the one
                    // dropped below is the one unused for longest.
                    recent->move(i, 0);
                }
                return recent->first();
            }
        }
    }
    auto *made = new LumEntryOwner;
    made->archive = archive;
    made->user = user;
    made->group = group;
    made->uid = uid;
    made->gid = gid;
    Pointer result(made);
    if (recent) {
        // With eight owners listed, a ninth distinct one pushes out the last. Entries that use the
        // dropped owner still hold it, and the same values met later get a second object, so
        // owners must be compared by value and not by address.
        if (recent->size() >= Recent) {
            recent->removeLast();
        }
        recent->prepend(result);
    }
    return result;
}

// Returns false for an entry without a date; the value written to msecs is then the NoDate marker
// and no time.
bool LumEntryTime::msecs(const LumArchiveEntry *entry, qint64 *msecs)
{
    *msecs = entry->d->msecs;
    return entry->d->msecs != LumArchiveEntryPrivate::NoDate;
}

void LumEntryIds::set(LumArchiveEntry *entry, qint64 uid, qint64 gid)
{
    const LumEntryOwner *o = entry->d->owner.constData();
    if (o->uid != uid || o->gid != gid) {
        // The owner may be shared by many entries, so it is exchanged and not edited in place. The
        // old one stays referenced until the assignment, which keeps the strings passed from it
        // valid during the call.
        entry->d->owner = LumEntryOwner::shared(o->archive, o->user, o->group, uid, gid);
    }
}

qint64 LumEntryIds::uid(const LumArchiveEntry *entry)
{
    return entry->d->owner->uid;
}

qint64 LumEntryIds::gid(const LumArchiveEntry *entry)
{
    return entry->d->owner->gid;
}

void LumArchiveDirectoryPrivate::takeListed(LumArchiveDirectory *dir, const LumArchiveEntry *listed)
{
    if (!dir->d->implied) {
        return; // listed twice: the first entry stays
    }
    // The cast is needed because LumArchiveDirectory has a d of its own that hides the entry's.
    LumArchiveEntryPrivate *to = static_cast<LumArchiveEntry *>(dir)->d;
    const LumArchiveEntryPrivate *from = listed->d;
    to->msecs = from->msecs;
    to->permissions = from->permissions;
    to->owner = from->owner;
    // From here on the directory counts as listed, so a second listing changes nothing.
    dir->d->implied = false;
}

LumArchiveEntry::LumArchiveEntry(LumArchive *archive, const QString &name, int permissions, const QDateTime &date,
                                 const QString &user, const QString &group, const QString &symlink)
    : d(new LumArchiveEntryPrivate)
{
    d->setName(name);
    // The ids start at -1, meaning none recorded; LumEntryIds::set() puts them in later.
    d->owner = LumEntryOwner::shared(archive, user, group, -1, -1);
    d->msecs = date.isValid() ? date.toMSecsSinceEpoch() : LumArchiveEntryPrivate::NoDate;
    d->permissions = mode_t(permissions);
    // An entry without a link target is spared the extras block.
    if (!symlink.isEmpty()) {
        LumEntryExtras::edit(this).symLinkTarget = symlink;
    }
}

LumArchiveEntry::~LumArchiveEntry()
{
    // The parent directory is not told. An entry still in a tree must be taken out with
    // removeEntry() before it is deleted, or the directory keeps a pointer to it.
    delete d;
}

QDateTime LumArchiveEntry::date() const
{
    // One time spec for every format (tar stores UTC, zip local time), so
    // that dates of the same moment compare and print alike.
    return d->msecs == LumArchiveEntryPrivate::NoDate ? QDateTime()
                                                      : QDateTime::fromMSecsSinceEpoch(d->msecs, Qt::LocalTime);
}

QString LumArchiveEntry::name() const
{
    return d->nameString();
}

QString LumArchiveEntry::path() const
{
    // A path recorded in the extras wins over the one the tree would give.
    if (d->extras && !d->extras->path.isEmpty()) {
        return d->extras->path;
    }
    if (!d->parent) {
        // Only the archive's own root has an empty path; an entry outside any tree answers with
        // its bare name.
        const bool isRoot = archive() && static_cast<const LumArchiveEntry *>(archive()->directory()) == this;
        return isRoot ? QString() : d->nameString();
    }
    QString path = d->nameString();
    // Climbs until an ancestor has no parent, and leaves that one's name out. For c in b in a
    // below the root, the path grows from "c" to "b/c" to "a/b/c".
    for (const LumArchiveEntry *up = d->parent; up->d->parent; up = up->d->parent) {
        path.prepend(QLatin1Char('/')).prepend(up->d->nameView());
    }
    return path;
}

mode_t LumArchiveEntry::permissions() const
{
    return d->permissions;
}

QString LumArchiveEntry::user() const
{
    return d->owner->user;
}

QString LumArchiveEntry::group() const
{
    return d->owner->group;
}

QString LumArchiveEntry::symLinkTarget() const
{
    // Holds the target of a hard link as well; isSymLink() and isHardLink() tell the two apart.
    return d->extras ? d->extras->symLinkTarget : QString();
}

bool LumArchiveEntry::isSymLink() const
{
    return d->extras && !d->extras->symLinkTarget.isEmpty() && !isHardLink();
}

bool LumArchiveEntry::isHardLink() const
{
    // A target together with the regular file type marks a hard link: mode 0100644 with a target
    // is one, while 0120777 or a bare 0644 with a target is a symbolic link.
    return isFile() && d->extras && !d->extras->symLinkTarget.isEmpty() && (permissions() & S_IFMT) == S_IFREG;
}

LumArchiveEntry::Type LumArchiveEntry::type() const
{
    // A type stored by the format takes precedence; 0 means none was stored, and the type is
    // derived from the entry itself.
    if (const LumEntryExtras *extras = LumEntryExtras::find(this); extras && extras->type != 0) {
        return Type(extras->type);
    }
    // Directories are tested first, because isSymLink() would also accept a directory that has a
    // target.
    if (isDirectory()) {
        return Directory;
    }
    if (isHardLink()) {
        return HardLink;
    }
    if (isSymLink()) {
        return SymLink;
    }
    switch (d->permissions & S_IFMT) {
    case S_IFIFO:
        return Fifo;
    case S_IFCHR:
        return CharDevice;
    case S_IFBLK:
        return BlockDevice;
    case S_IFSOCK:
        return Socket;
    // Regular files end here, and so do modes that carry no type bits.
    default:
        return File;
    }
}

quint32 LumArchiveEntry::deviceMajor() const
{
    const LumEntryExtras *extras = LumEntryExtras::find(this);
    return extras ? extras->deviceMajor : 0;
}

quint32 LumArchiveEntry::deviceMinor() const
{
    const LumEntryExtras *extras = LumEntryExtras::find(this);
    return extras ? extras->deviceMinor : 0;
}

QDateTime LumArchiveEntry::accessTime() const
{
    const LumEntryExtras *extras = LumEntryExtras::find(this);
    // Converted to local time so that it compares and prints like date(); a time that was never
    // set stays invalid.
    return extras ? extras->accessTime.toLocalTime() : QDateTime();
}

QDateTime LumArchiveEntry::changeTime() const
{
    const LumEntryExtras *extras = LumEntryExtras::find(this);
    return extras ? extras->changeTime.toLocalTime() : QDateTime();
}

QMap<QByteArray, QByteArray> LumArchiveEntry::extendedAttributes() const
{
    const LumEntryExtras *extras = LumEntryExtras::find(this);
    return extras ? extras->extendedAttributes : QMap<QByteArray, QByteArray>();
}

QString LumArchiveEntry::acl(bool defaultAcl) const
{
    const LumEntryExtras *extras = LumEntryExtras::find(this);
    if (!extras) {
        return QString();
    }
    return defaultAcl ? extras->defaultAcl : extras->accessAcl;
}

bool LumArchiveEntry::isEncrypted() const
{
    const LumEntryExtras *extras = LumEntryExtras::find(this);
    return extras && extras->encrypted;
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
    return d->owner->archive;
}

// Leaves data untouched for every id, so a request nobody answers comes back with its default
// values.
void LumArchiveEntry::virtual_hook(int, void *)
{
}

// A file keeps its own facts in its entry's data, as a pointer of its own
// would cost every entry a larger heap block.
static LumArchiveFilePrivate *fileData(const LumArchiveFile *file)
{
    return &LumArchiveDirectoryPrivate::entryData(file)->file;
}

LumArchiveFile::LumArchiveFile(LumArchive *archive, const QString &name, int permissions, const QDateTime &date,
                               const QString &user, const QString &group, const QString &symlink, qint64 pos,
                               qint64 size)
    : LumArchiveEntry(archive, name, permissions, date, user, group, symlink)
{
    LumArchiveFilePrivate *const d = fileData(this);
    d->position = pos;
    d->size = size;
}

// The file's data lies within the entry's own, which ~LumArchiveEntry() frees.
LumArchiveFile::~LumArchiveFile() = default;

qint64 LumArchiveFile::position() const
{
    return fileData(this)->position;
}

qint64 LumArchiveFile::size() const
{
    return fileData(this)->size;
}

void LumArchiveFile::setSize(qint64 s)
{
    fileData(this)->size = s;
}

QByteArray LumArchiveFile::data() const
{
    const LumArchiveFilePrivate *const d = fileData(this);
    QIODevice *dev = archive() ? archive()->device() : nullptr;
    if (!dev) {
        return QByteArray();
    }
    // The device is shared by the whole archive, so this moves the position other readers of it
    // see.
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
        // Steps are 16 MiB at most. An entry of 40 MiB takes 16, 16 and 8; if just 20 MiB are
        // there, the second read brings 4, the third none, and the 20 MiB are returned with the
        // error set.
        const qint64 step = qMin<qint64>(remaining, 16 * 1024 * 1024);
        result.resize(filled + qsizetype(step));
        const qint64 got = dev->read(result.data() + filled, step);
        // Cuts off the part of the step that was not filled; a read error (-1) counts as no bytes.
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
    // The device is a window onto the archive's shared one, limited to this entry's range.
    // Tracking it lets the archive close it before the shared device goes.
    return LumArchivePrivate::trackDevice(archive(), new LumLimitedIODevice(dev, position(), size()));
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
    // virtual_hook() is not const, hence the cast. A format that does not answer leaves the device
    // null, and the caller falls back to createDevice().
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

// One count for all archives in the process: a removal in one also outdates the directories
// remembered in others, which costs them a new walk but never a wrong result.
std::atomic<quint64> LumArchiveDirectoryPrivate::generation{0};

LumArchiveDirectory::~LumArchiveDirectory()
{
    // Moved before anything is freed. The children deleted next run their own destructors, so
    // whole subtrees go, and null holes in the list do no harm to the deletion.
    ++LumArchiveDirectoryPrivate::generation;
    qDeleteAll(d->ordered);
    delete d;
}

LumArchiveEntry *LumArchiveDirectoryPrivate::child(QStringView name) const
{
    // No table means few children, and a scan that skips the holes will do.
    if (table.isEmpty()) {
        for (LumArchiveEntry *entry : ordered) {
            if (entry && entry->d->nameView() == name) {
                return entry;
            }
        }
        return nullptr;
    }
    const qsizetype slot = findInTable(name);
    return slot < 0 ? nullptr : ordered.at(table.at(slot) - 1);
}

// Probes linearly from the hashed slot and wraps at the end: with 16 slots the mask is 15, so hash
// 47 starts at slot 15 and goes on at 0. The search ends because insertion keeps at least a
// quarter of the slots free. The table must not be empty.
qsizetype LumArchiveDirectoryPrivate::findInTable(QStringView name) const
{
    const size_t mask = size_t(table.size()) - 1;
    for (size_t i = qHash(name) & mask;; i = (i + 1) & mask) {
        const quint32 place = table.at(qsizetype(i));
        if (place == 0) {
            return -1;
        }
        // A removed slot is stepped over, as the name may lie beyond it. It has to be ruled out
        // first, since its mark is no index into the list.
        if (place != RemovedPlace && ordered.at(place - 1)->d->nameView() == name) {
            return qsizetype(i);
        }
    }
}

void LumArchiveDirectoryPrivate::addToTable(qsizetype place)
{
    const size_t mask = size_t(table.size()) - 1;
    size_t i = qHash(ordered.at(place)->d->nameView()) & mask;
    // Stops at free slots only and does not reuse removed ones, so tableUsed counts both live and
    // removed slots. The caller has made sure that the name is new and that there is room.
    while (table.at(qsizetype(i)) != 0) {
        i = (i + 1) & mask;
    }
    table[qsizetype(i)] = quint32(place + 1);
    ++tableUsed;
}

void LumArchiveDirectoryPrivate::rebuildTable()
{
    table.clear();
    tableUsed = 0;
    // Up to eight children leave the table empty, which is what sends child() to the scan.
    if (count <= ScannedChildren) {
        return;
    }
    // at most half full after the rebuild, three quarters before the next
    qsizetype size = 16;
    // Nine children need 18 slots and get 32. The 25th insertion would fill more than 24 of these,
    // so the table is then made anew with 64.
    while (size < 2 * count) {
        size *= 2;
    }
    table.fill(0, size);
    // Holes are skipped but keep their places in the list. Removed marks vanish with the old
    // table.
    for (qsizetype k = 0; k < ordered.size(); ++k) {
        if (ordered.at(k)) {
            addToTable(k);
        }
    }
}

quint32 LumArchiveDirectoryPrivate::orderOf(const LumArchiveEntry *entry)
{
    return entry->d->order;
}

// Covers the parent link, order number, list and count, but not the table; the caller has to enter
// the new last place there.
void LumArchiveDirectoryPrivate::adopt(LumArchiveDirectory *owner, LumArchiveEntry *entry)
{
    entry->d->parent = owner;
    // an entry moved to another directory keeps its place in the archive
    LumArchive *archive = entry->archive();
    if (entry->d->order == 0 && archive) {
        // Incremented before use, so the first entry gets 1 and 0 keeps meaning "not yet in a
        // tree".
        entry->d->order = ++LumArchivePrivate::get(archive)->entryOrder;
    }
    ordered.append(entry);
    ++count;
}

void LumArchiveDirectoryPrivate::insert(LumArchiveDirectory *owner, LumArchiveEntry *entry)
{
    adopt(owner, entry);
    // Without a table this reads 4 > 0 and is true, so rebuildTable() decides whether one is due.
    // The child is adopted before, so a rebuild already includes it.
    if (4 * (tableUsed + 1) > 3 * table.size()) {
        rebuildTable();
    } else {
        addToTable(ordered.size() - 1);
    }
}

// Returns the entry that already has the name, leaving the new one with the caller, or null once
// the new one is inserted. Searching and inserting share one probe where the table has room.
LumArchiveEntry *LumArchiveDirectoryPrivate::insertUnlessPresent(LumArchiveDirectory *owner, LumArchiveEntry *entry)
{
    // a table about to grow is made anew by insert() anyway
    if (table.isEmpty() || 4 * (tableUsed + 1) > 3 * table.size()) {
        if (LumArchiveEntry *present = child(entry->d->nameView())) {
            return present;
        }
        insert(owner, entry);
        return nullptr;
    }
    // the probe for the name ends at the free slot addToTable() would take
    const QStringView name = entry->d->nameView();
    const size_t mask = size_t(table.size()) - 1;
    size_t i = qHash(name) & mask;
    for (;; i = (i + 1) & mask) {
        const quint32 place = table.at(qsizetype(i));
        if (place == 0) {
            break;
        }
        if (place != RemovedPlace && ordered.at(place - 1)->d->nameView() == name) {
            return ordered.at(place - 1);
        }
    }
    adopt(owner, entry);
    // The list has just grown by one, so its size is the new child's place plus one, the form the
    // table stores.
    table[qsizetype(i)] = quint32(ordered.size());
    ++tableUsed;
    return nullptr;
}

// The name must belong to a child, which removeEntry() checks first. The entry is detached but not
// deleted.
void LumArchiveDirectoryPrivate::remove(const QString &name)
{
    ++generation;
    if (LumArchiveEntry *gone = child(name)) {
        gone->d->parent = nullptr;
    }
    if (table.isEmpty()) {
        ordered[ordered.indexOf(child(name))] = nullptr;
    } else {
        const qsizetype slot = findInTable(name);
        ordered[table.at(slot) - 1] = nullptr;
        // Writing 0 here would end the probes of names that were stored past this slot and make
        // them unfindable.
        table[slot] = RemovedPlace;
    }
    --count;
    // Compacting once half the list is holes keeps removal cheap on average
    // (a tar whose later members replace earlier ones removes many).
    if (++holes <= ordered.size() / 2) {
        return;
    }
    ordered.removeAll(nullptr);
    holes = 0;
    // Compacting shifts the places, so the numbers in the old table no longer fit.
    rebuildTable();
}

QStringList LumArchiveDirectory::entries() const
{
    QStringList names;
    names.reserve(d->count);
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
    // a single name is clean as it is: looked up without a copy
    if (!path.contains(QLatin1Char('/'))) {
        if (holder) {
            *holder = start;
        }
        return start->d->child(path);
    }
    // Turns "a//b/../c/" into "a/c" before the walk.
    const QString clean = QDir::cleanPath(path);
    QStringView rest(clean);
    if (holder) {
        *holder = start;
    }
    // A leading slash is relative to start, whatever directory that is; "/" alone gives start
    // itself.
    if (rest.startsWith(QLatin1Char('/'))) {
        if (rest.size() == 1) {
            return const_cast<LumArchiveDirectory *>(start);
        }
        rest = rest.mid(1);
    }
    const LumArchiveDirectory *dir = start;
    for (;;) {
        // Updated before each lookup, so when a component is not found, holder names the deepest
        // directory reached.
        if (holder) {
            *holder = dir;
        }
        const qsizetype slash = rest.indexOf(QLatin1Char('/'));
        if (slash < 0) {
            return dir->d->child(rest);
        }
        LumArchiveEntry *next = dir->d->child(rest.left(slash));
        // A component in the middle that is missing or no directory ends the search.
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

// Takes ownership of entry in either case: a duplicate is deleted, so the caller must not touch
// the pointer after false.
bool LumArchiveDirectory::addEntryV2(LumArchiveEntry *entry)
{
    if (d->insertUnlessPresent(this, entry)) {
        qCWarning(LX_ARCHIVE) << "directory " << name() << "has entry" << entry->name() << "already";
        delete entry;
        return false;
    }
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
    // Compared by address, so that a different entry of the same name is not removed by mistake.
    if (present != entry) {
        qCWarning(LX_ARCHIVE) << "directory " << name() << "has another entry for name " << entry->name();
        return;
    }
    // From here the caller owns the entry and has to delete it or add it elsewhere.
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

void LumArchiveDirectoryPrivate::forEachEntry(const LumArchiveDirectory *root,
                                              const std::function<void(const LumArchiveEntry *)> &fn)
{
    // A list of directories still to visit replaces recursion, so deep trees do not use up the
    // call stack. The root itself is not passed to fn, and fn must not add or remove children
    // while the loop runs over them.
    QList<const LumArchiveDirectory *> pending{root};
    while (!pending.isEmpty()) {
        const LumArchiveDirectoryPrivate *dir = get(pending.takeLast());
        for (const LumArchiveEntry *child : dir->ordered) {
            if (child) {
                fn(child);
                if (child->isDirectory()) {
                    pending.append(static_cast<const LumArchiveDirectory *>(child));
                }
            }
        }
    }
}

QList<const LumArchiveEntry *> LumArchive::allEntries() const
{
    QList<const LumArchiveEntry *> entries;
    LumArchiveDirectoryPrivate::forEachEntry(directory(), [&entries](const LumArchiveEntry *e) { entries.append(e); });
    // The walk visits directory by directory, so the order is restored from the entries' numbers.
    // With a as 1, a/x as 2, b as 3 and a/y as 4, the walk gives a, b, a/x, a/y and sorting makes
    // it a, a/x, b, a/y.
    std::sort(entries.begin(), entries.end(), [](const LumArchiveEntry *a, const LumArchiveEntry *b) {
        return LumArchiveDirectoryPrivate::orderOf(a) < LumArchiveDirectoryPrivate::orderOf(b);
    });
    return entries;
}

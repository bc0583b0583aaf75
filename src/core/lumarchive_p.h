#ifndef LUMARCHIVE_P_H
#define LUMARCHIVE_P_H

#include "lumarchive.h"
#include "lumarchiveentry_p.h"
#include "lumstatus_p.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QPointer>

#include <atomic>
#include <functional>
#include <utility>

class LumSaveFile;
struct LumLocalExtras;
struct statx;

// Bytes [offset, offset + length) of an entry's data; in order, apart.
struct LumDataRegion {
    qint64 offset = 0;
    qint64 length = 0;
};

// The translation context of the archive's user texts.
class LumArchiveTr
{
    Q_DECLARE_TR_FUNCTIONS(LumArchive)
};

// The system's text for errno value error, as user texts quote it.
QString lumSystemErrorText(int error);
// Why writing to dev failed: a file flushed only in part keeps no reason of
// its own, but the failed call's osError (errno then) tells it.
QString lumWriteErrorText(const QIODevice *dev, int osError);

// Extensions of LumArchive reached through virtual_hook().
enum LumArchiveHook {
    // data: LumStartCheck*. Before a device that cannot seek is copied, the
    // format says whether the bytes read so far can start an archive of its
    // kind. A format that does not answer accepts everything.
    LumArchiveHookCheckStart = 0x4C20,
    // data: LumSpecialEntryWrite*. Writes a hard link to an entry written
    // before, a FIFO or a device, for a format that can hold them. A format
    // that cannot leaves answered false: the caller then stores the data
    // again, or skips the special file.
    LumArchiveHookWriteSpecial = 0x4C21,
    // data: LumOnePassExtraction*. A format that extracts its whole tree
    // better in one pass over its data than entry by entry (a compressed
    // tar, which would otherwise decode again for random access) does it
    // and sets handled. A format that does not answer leaves it to the tree.
    LumArchiveHookExtractInOnePass = 0x4C22,
};

struct LumOnePassExtraction {
    QString dest;
    LumArchive::ExtractOptions options;
    bool handled = false;
    bool result = false;
};

struct LumSpecialEntryWrite {
    LumArchiveEntry::Type type = LumArchiveEntry::File;
    QString name;
    // the entry a HardLink names
    QString linkTarget;
    QString user;
    QString group;
    mode_t perm = 0;
    QDateTime atime;
    QDateTime mtime;
    QDateTime ctime;
    quint32 deviceMajor = 0;
    quint32 deviceMinor = 0;
    // set by a format that can hold the entry, with whether it was written
    bool answered = false;
    bool written = false;
};

struct LumStartCheck {
    enum Verdict { Accepted, Refused, NeedMore };
    QByteArray head;
    Verdict verdict = Accepted;
    // why, when Refused
    LumStatus refused;
};

class LumArchivePrivate
{
    Q_DECLARE_TR_FUNCTIONS(LumArchivePrivate)

public:
    explicit LumArchivePrivate(LumArchive *archive)
        : owner(archive)
        , errorText(tr("Unknown error"))
    {
    }

    // Every device an entry hands out goes through here. The archive closes
    // them when it closes or is deleted, so that a read on one then fails
    // instead of reaching a device or buffer that is gone. Returns device.
    static QIODevice *trackDevice(const LumArchive *archive, QIODevice *device);
    void closeTrackedDevices();

    static QString ownerName();
    static QString groupName();

    // For the entry classes, which may not reach the archive's protected
    // members themselves.
    static LumArchivePrivate *get(const LumArchive *archive) { return archive->d; }
    static void setError(LumArchive *archive, LumArchive::Error kind, const QString &text)
    {
        archive->setError(kind, text);
    }
    // Takes a status as it was decided where the failure was met.
    static void setError(LumArchive *archive, const LumStatus &status)
    {
        archive->setError(status.kind(), status.text());
    }
    // The read of entry name's bytes failed as status says (an empty text:
    // the archive ends before the entry does).
    static void failEntryRead(LumArchive *archive, const QString &name, const LumStatus &status);
    static bool reportProgress(LumArchive *archive, qint64 done, qint64 total)
    {
        return archive->reportProgress(done, total);
    }
    // Makes the next reportProgress() call reach the handler, whatever the
    // previous operation reported last.
    static void startProgress(LumArchive *archive) { archive->d->progressReported = -1; }
    static int effectiveThreadCount(const LumArchive *archive) { return archive->effectiveThreadCount(); }
    // Asks the format through its virtual_hook(), which is protected.
    static void hook(LumArchive *archive, int id, void *data) { archive->virtual_hook(id, data); }

    // Splits an archive path at its last "/" into the parent directory
    // ("" at the top level) and the base name; trailing "/" are ignored.
    static void splitPath(const QString &path, QString *parent, QString *name)
    {
        qsizetype end = path.size();
        while (end > 1 && path.at(end - 1) == QLatin1Char('/')) {
            --end;
        }
        const qsizetype slash = path.lastIndexOf(QLatin1Char('/'), end - 1);
        if (parent) {
            *parent = slash < 0 ? QString() : path.left(slash);
        }
        if (name) {
            *name = path.mid(slash + 1, end - slash - 1);
        }
    }

    // Owner and group names of local files, looked up once per id: each
    // lookup reads the user or group database anew.
    QString localOwner(uint uid);
    QString localGroup(uint gid);

    // --- life cycle and writing front end (lumarchive.cpp) ---

    // The one check of every writing call: open, opened for writing, a device.
    bool checkWritable();
    // Why an archive that is not writing now refuses a write, in the
    // format's own words where it gave them.
    LumStatus writingRefusal() const;
    // A format's texts for a write into it while it is not open (notOpen)
    // or is open only for reading (readOnly); called when they are said.
    static void setRefusalTexts(LumArchive *archive, QString (*notOpen)(), QString (*readOnly)())
    {
        archive->d->notOpenText = notOpen;
        archive->d->readOnlyText = readOnly;
    }
    // A write to dev that failed: names the archive and the reason;
    // osError is errno right after the failed call.
    LumStatus writeFailure(const QIODevice *dev, int osError) const;
    // Refuses empty names and NUL bytes; strips a leading "/" and ".." that
    // climbs out. stored receives the name to hand to the format.
    bool cleanEntryName(const QString &name, QString *stored);
    // Everything a writing call does before reaching its hook.
    bool beginEntry(const QString &name, QString *stored);
    bool finishUnfinishedFile();
    bool closeWrittenDevice();
    // After a writing hook that said what failed in said: on failure the
    // archive's writing is over (the target of a save stays untouched,
    // close() fails), and a failure the hook left without a text gets one.
    bool hookResult(bool ok, const LumStatus &said, const QString &entryName);
    void recordFailure();
    QString targetName() const;
    // Why opening the archive in mode failed, in words.
    QString openFailureText(QIODevice::OpenMode mode, const QString &reason) const;
    // For a mode other than ReadOnly, WriteOnly or ReadWrite.
    QString unsupportedModeText() const;
    // A sequential device read-only: its bytes go to a temporary file first,
    // which the format then reads like any file.
    bool needsCopy() const;
    bool copySequentialInput();
    LumStartCheck::Verdict checkStart(LumStartCheck *check, const char *data, qint64 size);
    void releaseSequentialSource();
    void resetWriteState();
    bool refuseWriting(const char *hook);

    // --- adding local files (lumarchive_local.cpp) ---

    // What a walk does with one entry it met.
    enum class WalkStep { Skip, Descend, Stop };
    using WalkVisitor = std::function<WalkStep(int dirFd, const QByteArray &name, const struct statx &st,
                                               const QString &localPath, const QString &archiveName)>;
    // Walks the tree below the open directory rootFd (which it closes) by
    // descriptor, keeping one directory open at a time, so that neither
    // PATH_MAX nor the descriptor limit bounds the depth. An entry below
    // the root that it cannot look at ends the writing and the walk.
    bool walkLocalTree(int rootFd, const QString &localPath, const QString &archivePrefix, const WalkVisitor &visit);
    WalkStep addLocalEntry(int dirFd, const QByteArray &name, const struct statx &st, const QString &localPath,
                           const QString &archiveName, bool *ok);
    bool addLocalFileAt(int dirFd, const QByteArray &name, const struct statx &st, const QString &localPath,
                        const QString &archiveName);
    bool copyLocalData(int fd, qint64 size, const QList<LumDataRegion> &regions, const QString &localPath,
                       const QString &stored);
    bool copyLocalPiece(int fd, QByteArray *buffer, qint64 *remaining, const QString &localPath, const QString &stored);
    qint64 localTreeSize(const QString &path);
    // Writes a special entry through the format's hook; *answered tells
    // whether the format can hold it at all.
    bool writeSpecialEntry(LumSpecialEntryWrite *request);
    bool addLocalSpecialAt(const struct statx &st, const QString &archiveName, bool *answered);
    // Asks the caller's add filter; a filter that throws cancels.
    WalkStep filterLocalEntry(const QString &localPath, const QString &archiveName);

    // Runs fn and returns the first failure it set on the archive; an
    // enclosing collect() sees it too.
    template<typename Fn>
    LumStatus collect(Fn fn)
    {
        const LumStatus outer = std::exchange(collected, LumStatus());
        fn();
        LumStatus said = std::exchange(collected, outer);
        collected.update(said);
        return said;
    }
    // Runs a format hook. A format's hook may itself call the writing front
    // end (zip writes a directory as an empty file); such nested calls go
    // straight to the hooks, as the format asked.
    template<typename Hook>
    bool runHook(Hook hook, LumStatus *said)
    {
        bool ok = false;
        ++hookDepth;
        *said = collect([&] { ok = hook(); });
        --hookDepth;
        return ok;
    }
    // A writing hook at the top: its failure passes through hookResult().
    template<typename Hook>
    bool runWritingHook(const QString &entryName, Hook hook)
    {
        LumStatus said;
        const bool ok = runHook(hook, &said);
        return hookResult(ok, said, entryName);
    }
    bool nested() const { return hookDepth > 0; }

    // Where the archive is in its life; every public call checks it once.
    enum class State {
        Closed,
        Reading,
        Writing, // open for writing, no file in progress
        WritingFile, // between prepareWriting() and finishWriting()
        OpenFailed, // close() writes nothing
        Aborted, // the save file is gone: nothing more is written anywhere
        WriteFailed, // a write failed: failure tells why, and close() fails
    };
    bool writing() const { return state == State::Writing || state == State::WritingFile; }
    bool writeFailed() const { return state == State::WriteFailed; }
    // Ends the writing with status, the first failure winning; for formats
    // that fail in the middle of a hook. The save file goes once the hook
    // has returned.
    void failWriting(const LumStatus &status);

    State state = State::Closed;
    // The first failure of a WriteFailed archive, which close() reports.
    LumStatus failure;
    // How deep format hooks call the front end again: nested calls go
    // straight to the hooks.
    int hookDepth = 0;
    // What the archive's setError() got within the innermost collect().
    LumStatus collected;
    QString currentFileName;
    qint64 currentFileBytes = 0;
    bool warnedLeadingSlash = false;
    bool warnedDotDot = false;
    const char *cannotWriteFormat = "LumArchive";
    QString (*cannotWriteText)() = nullptr;
    QString (*notOpenText)() = nullptr;
    QString (*readOnlyText)() = nullptr;
    QIODevice *sequentialSource = nullptr;
    bool ownsSequentialSource = false;
    // addLocalFile()/addLocalDirectory(): file bytes done of the total.
    qint64 localDone = 0;
    qint64 localTotal = -1;
    // addLocalDirectory(): what the caller leaves out, and whether the walk
    // stays on the file system (localRootDevice) it starts on.
    LumArchive::AddFilter addFilter;
    bool stayOnFileSystem = false;
    quint64 localRootDevice = 0;
    // The name each local file with several links was stored under first,
    // by device and inode, so that its next names become hard links.
    QHash<QPair<quint64, quint64>, QString> localLinks;

    LumArchive *owner;
    LumArchiveDirectory *root = nullptr;
    LumSaveFile *saveTarget = nullptr;
    QIODevice *ioDevice = nullptr;
    QString archiveFileName;
    QIODevice::OpenMode openMode = QIODevice::NotOpen;
    bool ownsDevice = false;
    QString errorText;
    LumArchive::Error errorKind = LumArchive::NoError;
    LumArchive::ProgressHandler progressHandler;
    qint64 progressReported = -1;

    // Passwords, for every format and for the streaming reader. The handler
    // is asked (never under the lock) when none was set or the last one
    // tried for entryPath was wrong; empty means give up.
    QString passwordFor(const QString &entryPath, bool lastWasWrong);
    // A password that opened an entry: later entries try it first.
    void passwordWorked(const QString &password);
    bool hasPassword() const;
    bool hasPasswordHandler() const;
    QString password;
    LumArchive::PasswordHandler passwordHandler;
    mutable QMutex passwordLock;
    int threadCount = 0;
    QThreadPool *threadPool = nullptr;
    qint64 temporaryCopyLimit = DefaultTemporaryCopyLimit;
    static constexpr qint64 DefaultTemporaryCopyLimit = qint64(64) << 30;
    qint64 memoryLimit = DefaultMemoryLimit;
    static constexpr qint64 DefaultMemoryLimit = qint64(512) << 20;
    QList<QPointer<QIODevice>> handedOutDevices;
    QHash<uint, QString> ownerNames;
    QHash<uint, QString> groupNames;
    // The owners its entries were given last, most recent first, for
    // LumEntryOwner::shared().
    QList<LumEntryOwner::Pointer> entryOwners;

    // Owner and group ids of the local file being added, for formats that
    // store ids; -1 while the caller writes with names only.
    qint64 localUid = -1;
    qint64 localGid = -1;
    // The order number the last entry added to the tree got.
    quint32 entryOrder = 0;
    // The extras of the local file being added; null otherwise.
    LumLocalExtras *localExtras = nullptr;
};

// What a local file being added carries beyond the writing hooks'
// arguments, for formats that store it (tar's pax records): exact times,
// change time, extended attributes, ACLs, and the data regions of a file
// with holes.
struct LumLocalExtras {
    LumEntryExtras extras;
    // In order, apart; empty for a file without holes.
    QList<LumDataRegion> dataRegions;
    // Set by a format that stored the file with its holes: only the data
    // regions follow through doWriteData(), in order.
    bool regionsTaken = false;
};

// Makes the ids of a local file known to the writing hooks it calls.
struct LumLocalIdsScope {
    LumLocalIdsScope(LumArchivePrivate *d, qint64 uid, qint64 gid)
        : d(d)
    {
        d->localUid = uid;
        d->localGid = gid;
    }
    ~LumLocalIdsScope() { d->localUid = d->localGid = -1; }
    Q_DISABLE_COPY(LumLocalIdsScope)
    LumArchivePrivate *d;
};

// Makes the extras of a local file known to the writing hooks it calls.
struct LumLocalExtrasScope {
    LumLocalExtrasScope(LumArchivePrivate *d, LumLocalExtras *extras)
        : d(d)
    {
        d->localExtras = extras;
    }
    ~LumLocalExtrasScope() { d->localExtras = nullptr; }
    Q_DISABLE_COPY(LumLocalExtrasScope)
    LumArchivePrivate *d;
};

// Extensions of LumArchiveFile reached through virtual_hook(), so that the
// vtable stays as it is.
enum LumArchiveFileHook {
    // data: LumIndependentDeviceRequest*. A format whose entry can be read
    // without the archive's shared device (its own file handle, pread, or a
    // decoded buffer) fills in a new device, owned by the caller, that may be
    // read on another thread while other entries are read. Left null when
    // the entry cannot be read that way; extraction then reads it in turn
    // through createDevice().
    LumFileHookIndependentDevice = 0x4C01,
    // data: LumDataRegionsRequest*. A format whose entry is a file with
    // holes (tar's sparse members) lists the regions that hold data, so
    // that extraction writes only those and leaves the rest as holes; or
    // says why the entry cannot be written at all, before anything is.
    // Left untouched for an entry without holes.
    LumFileHookDataRegions = 0x4C02,
};

// The numeric owner and group a format records (tar beside the names, zip
// in its Unix extra fields), for restoring ownership where the names are
// unknown here; -1 when the format recorded none.
struct LUM_AUTOTEST_EXPORT LumEntryIds {
    static void set(LumArchiveEntry *entry, qint64 uid, qint64 gid);
    static qint64 uid(const LumArchiveEntry *entry);
    static qint64 gid(const LumArchiveEntry *entry);
};

struct LumIndependentDeviceRequest {
    QIODevice *device = nullptr;
};

struct LumDataRegionsRequest {
    bool holes = false;
    QList<LumDataRegion> regions;
    // set when the entry's data cannot be right; nothing is written then
    LumStatus refused;
};

class LumArchiveFilePrivate
{
public:
    // The entry's device for reading on another thread (see
    // LumFileHookIndependentDevice), owned by the caller; null when the
    // format cannot give one.
    static QIODevice *independentDevice(const LumArchiveFile *file);
    // The data regions of an entry with holes (see LumFileHookDataRegions).
    static LumDataRegionsRequest dataRegions(const LumArchiveFile *file);
    // The entry's archive: archive() is protected.
    static LumArchive *archiveOf(const LumArchiveFile *file) { return file->archive(); }

    qint64 position = 0;
    qint64 size = 0;
};

class LumArchiveDirectoryPrivate
{
public:
    static LumArchiveDirectoryPrivate *get(const LumArchiveDirectory *dir) { return dir->d; }

    // Resolves a path below start the way entry() does; holder receives the
    // directory in which the last lookup happened. The path is cleaned once
    // and walked component by component, so the cost grows with its length.
    static LumArchiveEntry *resolve(const LumArchiveDirectory *start, const QString &path,
                                    const LumArchiveDirectory **holder);

    // The child called name, or null.
    LumArchiveEntry *child(QStringView name) const;
    void insert(LumArchiveDirectory *owner, LumArchiveEntry *entry);
    // Where entry came into its archive's tree: the order of allEntries().
    static quint32 orderOf(const LumArchiveEntry *entry);
    // Calls fn for every entry below root, in no particular order.
    static void forEachEntry(const LumArchiveDirectory *root, const std::function<void(const LumArchiveEntry *)> &fn);
    void remove(const QString &name);
    // The slot of the child called name, or -1; only while table is in use.
    qsizetype findInTable(QStringView name) const;
    void addToTable(qsizetype place);
    // Makes the table anew for the children there are (or none while they
    // are few enough to scan).
    void rebuildTable();
    // Gives dir the mode, time and owner of listed, the archive's own entry
    // for a directory that was made for a path before that entry came; a
    // directory the archive listed before keeps its first entry.
    static void takeListed(LumArchiveDirectory *dir, const LumArchiveEntry *listed);
    // The data of an entry, for the classes that make up the tree.
    static LumArchiveEntryPrivate *entryData(const LumArchiveEntry *entry) { return entry->d; }

    // Children in the order they were added, for entries(); a removed child
    // leaves a null hole until the list is compacted.
    QList<LumArchiveEntry *> ordered;
    // Once the directory holds more than a few children: a hash table of
    // their places in ordered (plus one; 0 is a free slot, RemovedPlace one
    // whose child went), a power of two in size. Four bytes a slot rather
    // than a QHash node per child keeps large archives small.
    QList<quint32> table;
    qsizetype tableUsed = 0;
    qsizetype count = 0;
    qsizetype holes = 0;
    static constexpr quint32 RemovedPlace = 0xffffffffu;
    static constexpr qsizetype ScannedChildren = 8;
    // Made for a path the archive does not list itself: its metadata is
    // the root's, and extraction gives it the usual directory mode instead.
    bool implied = false;

    // On a root: the directory findOrCreate() gave last, with its cleaned
    // path. Readers add entries in archive order, so the next path mostly
    // continues it and only its new part is walked. Valid while generation
    // has not moved, which every removal or deletion of a directory does.
    QString lastPath;
    LumArchiveDirectory *lastDir = nullptr;
    quint64 lastGeneration = 0;
    static std::atomic<quint64> generation;
};

#endif

// Extraction to disk. Every file, directory and link is created relative to
// a descriptor of the extraction root, one path component at a time and
// without following symbolic links, so neither a link that the archive
// itself creates nor one already lying below the destination can send data
// outside it. Links at or above the destination are the user's own.
//
// The order: check every name and plan in memory, create the directories,
// then the symbolic links, then the files (in the order of their position,
// on worker threads for entries the format can read independently), then
// the hard links, and last the directories' own metadata, so that writing
// their contents does not change their times and a read-only directory can
// still be filled.

#include "lumarchive.h"
#include "lumaccounts_p.h"
#include "lumacl_p.h"
#include "lumarchive_debug_p.h"
#include "lumarchive_p.h"
#include "lumarchiveentry_p.h"
#include "lumarchiveextract_p.h"
#include "lumjobs_p.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QSet>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

constexpr qint64 CopyChunk = 1048576;
// What of a stream's files writers hold at once, at most, whatever the
// memory limit: more gains no speed, and the decoder's and the tar's own
// memory must fit beside it.
constexpr qint64 MinFlightBytes = 1 << 20;
constexpr qint64 MaxFlightBytes = 8 << 20;
// A writer's job: files up to this many bytes, or this many files.
constexpr qint64 BatchBytes = 512 * 1024;
constexpr int BatchFiles = 64;
// Buffers of read-ahead files kept for the next ones, and the largest kept.
constexpr int KeptBuffers = 128;
constexpr qsizetype KeptBufferSize = 64 * 1024;
// Hard links pointing at hard links are followed this far, no further.
constexpr int MaxLinkHops = 8;

class FileDescriptor
{
public:
    explicit FileDescriptor(int fd = -1)
        : m_fd(fd)
    {
    }
    ~FileDescriptor() { reset(); }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;

    int get() const { return m_fd; }
    bool isValid() const { return m_fd >= 0; }
    int release() { return std::exchange(m_fd, -1); }
    void reset(int fd = -1)
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = fd;
    }

private:
    int m_fd;
};

// One path component that openat() takes exactly as meant: the kernel stops
// at a NUL byte, so "..\0" would be "..".
bool isPlainName(const QByteArray &name)
{
    return !name.isEmpty() && name != "." && name != ".." && !name.contains('/') && !name.contains('\0');
}

// The entry name encoded for the file system, or empty when it is unsafe.
QByteArray plainName(const QString &name)
{
    const QByteArray encoded = QFile::encodeName(name);
    return isPlainName(encoded) && !name.contains(QChar(0)) ? encoded : QByteArray();
}

bool isDotName(const QString &name)
{
    return name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..");
}

QString readableName(const QString &name)
{
    return QString(name).replace(QChar(0), QStringLiteral("\\0"));
}

int openDirectoryAt(int parentFd, const QByteArray &name)
{
    return ::openat(parentFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Opens (or creates, mode 0700 until its own mode is applied at the end)
// the directory name in parentFd. A link or file in its place fails.
int makeDirectoryAt(int parentFd, const QByteArray &name)
{
    int fd = openDirectoryAt(parentFd, name);
    if (fd < 0 && errno == ENOENT) {
        if (::mkdirat(parentFd, name.constData(), 0700) != 0 && errno != EEXIST) {
            return -1;
        }
        fd = openDirectoryAt(parentFd, name);
    }
    return fd;
}

// Creates name in dirFd as a new regular file. Whatever non-directory stood
// there (a link, a hard link to a file elsewhere) is removed first rather
// than written through.
int createFileAt(int dirFd, const QByteArray &name, mode_t mode)
{
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(dirFd, name.constData(), flags, mode);
    if (fd < 0 && errno == EEXIST) {
        struct stat st;
        if (::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return -1;
        }
        if (::unlinkat(dirFd, name.constData(), 0) == 0) {
            fd = ::openat(dirFd, name.constData(), flags, mode);
        }
    }
    return fd;
}

bool writeAll(int fd, const char *data, qint64 size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

// The process umask, read without changing it: umask() itself would set it
// for every thread for a moment.
mode_t currentUmask()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        while (!status.atEnd()) {
            const QByteArray line = status.readLine();
            if (line.startsWith("Umask:")) {
                bool ok = false;
                const uint mask = line.mid(6).trimmed().toUInt(&ok, 8);
                if (ok) {
                    return mode_t(mask & 0777);
                }
            }
        }
    }
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

void toTimespec(qint64 ms, timespec *ts)
{
    qint64 seconds = ms / 1000;
    qint64 rest = ms % 1000;
    if (rest < 0) {
        rest += 1000;
        --seconds;
    }
    ts->tv_sec = time_t(seconds);
    ts->tv_nsec = long(rest * 1000000);
}

// The time ms says to the precision the archive holds: its seconds, and
// the nanoseconds kept beside it where they agree with its milliseconds.
void toExactTimespec(qint64 ms, qint32 nanoseconds, timespec *ts)
{
    toTimespec(ms, ts);
    if (nanoseconds > 0 && nanoseconds < 1000000000 && nanoseconds / 1000000 == ts->tv_nsec / 1000000) {
        ts->tv_nsec = nanoseconds;
    }
}

bool toExactTimespec(const QDateTime &date, qint32 nanoseconds, timespec *ts)
{
    if (!date.isValid()) {
        return false;
    }
    toExactTimespec(date.toMSecsSinceEpoch(), nanoseconds, ts);
    return true;
}

// Sets the entry's extended attributes and ACLs on fd. What the system
// refuses (no permission, a file system without attributes) is a warning:
// the bytes are what extraction is for. Only root may set security.* and
// trusted.* names, and only directories have a default ACL.
void applyAttributes(int fd, const LumEntryExtras *extras, bool isDirectory, const QString &where)
{
    if (!extras) {
        return;
    }
    const bool root = ::geteuid() == 0;
    const auto set = [fd, &where](const QByteArray &name, const QByteArray &value) {
        if (::fsetxattr(fd, name.constData(), value.constData(), size_t(value.size()), 0) != 0) {
            qCWarning(LX_ARCHIVE) << "Could not set the attribute" << name << "of" << where << ":"
                                  << lumSystemErrorText(errno);
        }
    };
    for (auto it = extras->extendedAttributes.cbegin(); it != extras->extendedAttributes.cend(); ++it) {
        if (!root && (it.key().startsWith("security.") || it.key().startsWith("trusted."))) {
            qCWarning(LX_ARCHIVE) << "Leaving out the attribute" << it.key() << "of" << where << ": only root sets it";
            continue;
        }
        set(it.key(), it.value());
    }
    for (const bool isDefault : {false, true}) {
        const QString &text = isDefault ? extras->defaultAcl : extras->accessAcl;
        if (text.isEmpty() || (isDefault && !isDirectory)) {
            continue;
        }
        QByteArray value;
        if (!LumAcl::toAttribute(text, &value)) {
            qCWarning(LX_ARCHIVE) << "Leaving out the ACL of" << where << ": it names what this system does not know"
                                  << text;
            continue;
        }
        set(LumAcl::attributeName(isDefault), value);
    }
}

bool isHardLink(const LumArchiveEntry *entry)
{
    return entry->isFile() && !entry->symLinkTarget().isEmpty() && (entry->permissions() & S_IFMT) == S_IFREG;
}

bool isSymbolicLink(const LumArchiveEntry *entry)
{
    return !entry->symLinkTarget().isEmpty() && !isHardLink(entry);
}

bool isSpecialFile(const LumArchiveEntry *entry)
{
    const LumArchiveEntry::Type type = entry->type();
    return type == LumArchiveEntry::Fifo || type == LumArchiveEntry::CharDevice || type == LumArchiveEntry::BlockDevice
        || type == LumArchiveEntry::Socket;
}

// What is applied to a created file, link or directory besides its bytes.
struct Metadata {
    mode_t createMode = 0600; // for files: the mode open() gets, umask applied by the kernel
    bool chmod = false; // apply mode exactly afterwards
    mode_t mode = 0;
    uid_t uid = uid_t(-1);
    gid_t gid = gid_t(-1);
    bool hasTime = false;
    timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
    // extended attributes and ACLs to set; null for none
    const LumEntryExtras *attributes = nullptr;
};

// How writing one file ended, with the text of its failure; made where it
// ended, on a worker too.
struct FileOutcome {
    LumStatus status;
    // The data could not be read, or the entry gave no device: a format
    // that knows why says so on the archive, in its own words.
    bool readFailed = false;
};

FileOutcome createFailure(const QString &where, int error)
{
    return {LumStatus(LumArchive::WriteError,
                      LumArchiveTr::tr("Could not create %1: %2").arg(where, lumSystemErrorText(error))),
            false};
}

FileOutcome readFailure(const QString &where, const QIODevice *in)
{
    const LumStatus why = lumReadStatus(in);
    return {LumStatus(why.kind(), LumArchiveTr::tr("Could not read the data of %1: %2").arg(where, why.text())), true};
}

// Copies size bytes from in into a new file name below dirFd and applies
// meta; where names the file in failure texts. Of a file with holes only
// the data regions are read and written, the holes are left unwritten.
// Safe on any thread: it touches only its own descriptor and device.
// onBytes gets the count of each chunk written (or hole passed) and
// returns false to cancel. A file that cannot be completed is removed.
// bytes, when given, holds all of a file without holes: in is not read.
FileOutcome writeFileAt(int dirFd, const QByteArray &name, const QString &where, QIODevice *in, qint64 size,
                        const LumDataRegionsRequest &layout, const Metadata &meta,
                        const std::function<bool(qint64)> &onBytes, const char *bytes = nullptr)
{
    if (layout.refused.failed()) {
        return {LumStatus(layout.refused.kind(),
                          LumArchiveTr::tr("Could not read the data of %1: %2").arg(where, layout.refused.text())),
                false};
    }
    FileDescriptor fd(createFileAt(dirFd, name, meta.createMode));
    if (!fd.isValid()) {
        return createFailure(where, errno);
    }
    FileOutcome outcome;
    const auto writeFailure = [&where](int error) {
        return FileOutcome{LumStatus(LumArchive::WriteError,
                                     LumArchiveTr::tr("Could not write %1: %2").arg(where, lumSystemErrorText(error))),
                           false};
    };
    // size -1: the data's own end ends the file
    const bool toEnd = size < 0;
    QByteArray buffer;
    if (!bytes) {
        buffer.resize(qsizetype(toEnd ? CopyChunk : qBound<qint64>(qint64(1), size, CopyChunk)));
    }
    const auto copy = [&](qint64 remaining) {
        while ((remaining > 0 || toEnd) && outcome.status.isOk()) {
            const qint64 n = in->read(buffer.data(), toEnd ? buffer.size() : qMin<qint64>(remaining, buffer.size()));
            if (n < 0) {
                outcome = readFailure(where, in);
            } else if (n == 0 && toEnd) {
                break;
            } else if (n == 0) {
                outcome.status = LumStatus(LumArchive::ReadError,
                                           LumArchiveTr::tr("Could not read the data of %1: it ends early").arg(where));
            } else if (!writeAll(fd.get(), buffer.constData(), n)) {
                outcome = writeFailure(errno);
            } else {
                remaining -= n;
                if (!onBytes(n)) {
                    outcome.status = LumStatus(LumArchive::CanceledError, QString());
                }
            }
        }
    };
    if (bytes) {
        if (!writeAll(fd.get(), bytes, size)) {
            outcome = writeFailure(errno);
        } else if (size > 0 && !onBytes(size)) {
            outcome.status = LumStatus(LumArchive::CanceledError, QString());
        }
    } else if (!layout.holes) {
        copy(size);
    } else {
        qint64 end = 0;
        for (const LumDataRegion &region : layout.regions) {
            if (!outcome.status.isOk()) {
                break;
            }
            if (!onBytes(region.offset - end)) {
                outcome.status = LumStatus(LumArchive::CanceledError, QString());
            } else if (!in->seek(region.offset)) {
                outcome = readFailure(where, in);
            } else if (::lseek(fd.get(), off_t(region.offset), SEEK_SET) < 0) {
                outcome = writeFailure(errno);
            } else {
                copy(region.length);
                end = region.offset + region.length;
            }
        }
        // the last hole, up to the size, costs no disk either
        if (outcome.status.isOk() && !onBytes(size - end)) {
            outcome.status = LumStatus(LumArchive::CanceledError, QString());
        }
        if (outcome.status.isOk() && ::ftruncate(fd.get(), off_t(size)) != 0) {
            outcome = writeFailure(errno);
        } else if (outcome.status.isOk() && !in->seek(size)) {
            outcome = readFailure(where, in);
        }
    }
    // A device that checks its data (a CRC, a codec's end) reports a fault
    // on the read after the last byte.
    char probe;
    if (outcome.status.isOk() && !bytes && in->read(&probe, 1) < 0) {
        outcome = readFailure(where, in);
    }
    if (outcome.status.isOk()) {
        // Owner first: changing it drops setuid and setgid bits.
        if (meta.uid != uid_t(-1) || meta.gid != gid_t(-1)) {
            (void)::fchown(fd.get(), meta.uid, meta.gid);
        }
        // before the mode: a chmod then sets the ACL's mask as the mode says
        applyAttributes(fd.get(), meta.attributes, false, where);
        if (meta.chmod) {
            (void)::fchmod(fd.get(), meta.mode);
        }
        if (meta.hasTime) {
            (void)::futimens(fd.get(), meta.times);
        }
        if (::close(fd.release()) != 0) {
            outcome = writeFailure(errno);
        }
    }
    if (outcome.status.failed()) {
        fd.reset();
        ::unlinkat(dirFd, name.constData(), 0);
    }
    return outcome;
}

void applyLinkMetadata(int dirFd, const QByteArray &name, const Metadata &meta)
{
    if (meta.uid != uid_t(-1) || meta.gid != gid_t(-1)) {
        (void)::fchownat(dirFd, name.constData(), meta.uid, meta.gid, AT_SYMLINK_NOFOLLOW);
    }
    if (meta.hasTime) {
        (void)::utimensat(dirFd, name.constData(), meta.times, AT_SYMLINK_NOFOLLOW);
    }
}

void applyDirectoryMetadata(int fd, const Metadata &meta, const QString &where)
{
    if (meta.uid != uid_t(-1) || meta.gid != gid_t(-1)) {
        (void)::fchown(fd, meta.uid, meta.gid);
    }
    applyAttributes(fd, meta.attributes, true, where);
    (void)::fchmod(fd, meta.mode);
    if (meta.hasTime) {
        (void)::futimens(fd, meta.times);
    }
}

// Makes name in dirFd the FIFO or device node entry describes, replacing a
// non-directory in its place. Owner and times go first: a change of owner
// would clear the setuid and setgid bits that meta may give.
bool makeSpecialFileAt(int dirFd, const QByteArray &name, const LumArchiveEntry *entry, const Metadata &meta)
{
    const LumArchiveEntry::Type type = entry->type();
    const mode_t kind = type == LumArchiveEntry::Fifo ? S_IFIFO
        : type == LumArchiveEntry::CharDevice         ? S_IFCHR
                                                      : S_IFBLK;
    const dev_t device = kind == S_IFIFO ? 0 : makedev(entry->deviceMajor(), entry->deviceMinor());
    const auto make = [&] { return ::mknodat(dirFd, name.constData(), kind | meta.createMode, device) == 0; };
    if (!make()) {
        struct stat st;
        if (errno != EEXIST) {
            return false;
        }
        if (::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return false;
        }
        if (::unlinkat(dirFd, name.constData(), 0) != 0 || !make()) {
            return false;
        }
    }
    applyLinkMetadata(dirFd, name, meta);
    if (meta.chmod) {
        (void)::fchmodat(dirFd, name.constData(), meta.mode, AT_SYMLINK_NOFOLLOW);
    }
    return true;
}

// A symbolic link name in dirFd; a non-directory in its place is replaced.
bool makeSymbolicLinkAt(int dirFd, const QByteArray &name, const QString &target)
{
    const QByteArray encodedTarget = QFile::encodeName(target);
    if (::symlinkat(encodedTarget.constData(), dirFd, name.constData()) == 0) {
        return true;
    }
    struct stat st;
    if (errno != EEXIST || ::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    return ::unlinkat(dirFd, name.constData(), 0) == 0
        && ::symlinkat(encodedTarget.constData(), dirFd, name.constData()) == 0;
}

// One directory to create: its parent (-1 for the extraction root), its
// checked name and its path below the root, for messages.
struct DirectoryPlan {
    const LumArchiveDirectory *entry;
    qsizetype parent;
    QByteArray name;
    QString path;
    bool failed = false;
    // for a directory met in a stream, whose entry is gone by the end
    Metadata meta;
};

// A link met in a stream, made once everything else is on disk.
struct PendingLink {
    qsizetype dir;
    QByteArray name;
    QString path;
    QString target;
    Metadata meta;
    qint64 rank;
    bool hard;
    // a later entry of the same path took its place
    bool dropped = false;
};

// A file, link or hard link to place into directory dir (-1: the root).
struct EntryPlan {
    const LumArchiveEntry *entry;
    qsizetype dir;
    QByteArray name;
    QString path;
};

// A file handed to a worker thread.
struct FileJob {
    qsizetype plan = 0;
    std::unique_ptr<QIODevice> device;
    Metadata meta;
    FileOutcome outcome;
};

// Directory indexes of a stream: -1 is the root, this one a failed path.
constexpr qsizetype FailedDirectory = -2;

// A stream's file whose bytes were read ahead, written by a job.
struct StreamFile {
    EntryPlan plan;
    qint64 rank = 0;
    QString where;
    std::shared_ptr<const FileDescriptor> dirFd;
    QByteArray bytes;
    Metadata meta;
    // what meta.attributes points to: the entry is gone by the time the
    // job runs
    std::unique_ptr<LumEntryExtras> attributes;
    LumStatus said;
    FileOutcome outcome;
    bool skipped = false;
};

// Files a job writes in turn: one job each would cost more in waking
// threads than some files take to write.
using StreamBatch = std::vector<std::unique_ptr<StreamFile>>;

// The bytes of a file read ahead up to where its device stopped, then its
// device's end or failure once more, for writing the file as if it were
// read there.
class ReplayDevice : public QIODevice, public LumStatusSource
{
public:
    ReplayDevice(QByteArray bytes, qint64 last, const QIODevice *source)
        : m_bytes(std::move(bytes))
        , m_last(last)
        , m_status(last < 0 ? lumReadStatus(source) : LumStatus())
    {
        setErrorString(source->errorString());
        setOpenMode(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    bool isSequential() const override { return true; }
    LumStatus status() const override { return m_status; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 n = qMin(maxSize, m_bytes.size() - m_at);
        if (n <= 0) {
            return m_last;
        }
        std::memcpy(data, m_bytes.constData() + m_at, size_t(n));
        m_at += n;
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_bytes;
    qint64 m_at = 0;
    qint64 m_last;
    LumStatus m_status;
};

class LumExtraction
{
    Q_DECLARE_TR_FUNCTIONS(LumArchive)

public:
    LumExtraction(LumArchive *archive, LumArchive::ExtractOptions options)
        : m_archive(archive)
        , m_options(options)
        , m_umask(currentUmask())
        , m_restoreOwner((options & LumArchive::RestoreOwnership) && ::geteuid() == 0)
    {
        if (m_archive) {
            LumArchivePrivate::startProgress(m_archive);
        }
    }

    bool extractTree(const LumArchiveDirectory *top, const QString &dest, bool recursive);
    bool extractOne(const LumArchiveFile *file, const QString &dest);

    // One pass over a stream of entries (see LumStreamExtraction).
    bool beginStream(const QString &dest, qint64 total);
    bool streamEntry(const LumArchiveEntry *entry, const QString &path, QIODevice *data);
    void streamFailed(const LumStatus &status);
    bool finishStream();

private:
    bool stopped() const { return m_canceled || (m_failures > 0 && !(m_options & LumArchive::KeepGoing)); }
    void fail(LumArchive::Error kind, const QString &text, const LumArchiveEntry *entry = nullptr);
    void cancel();
    bool finish();
    bool progress(qint64 done);
    bool openFailed();

    Metadata metadataFor(const LumArchiveEntry *entry, bool isDirectory);
    uid_t userId(const QString &user, qint64 recorded);
    gid_t groupId(const QString &group, qint64 recorded);

    QString diskPath(const QString &rel) const { return rel.isEmpty() ? m_root : m_root + QLatin1Char('/') + rel; }
    QString childPath(qsizetype dir, const QString &name) const;
    void plan(const LumArchiveDirectory *top, bool recursive);
    void planChild(const LumArchiveEntry *child, qsizetype dir, bool recursive,
                   QList<std::pair<const LumArchiveDirectory *, qsizetype>> *pending);
    int openPlannedDirectory(qsizetype dir) const;
    // The directory an entry goes into: a planned one, or the root for -1.
    int openTargetDirectory(qsizetype dir) const
    {
        return dir < 0 ? ::fcntl(m_rootFd.get(), F_DUPFD_CLOEXEC, 0) : openPlannedDirectory(dir);
    }
    void createDirectories();
    void createSymbolicLinks();
    void createSpecialFiles();
    void writeFiles();
    void writeFileHere(const EntryPlan &plan, const LumArchiveFile *source, int dirFd, const Metadata &meta,
                       std::unique_ptr<QIODevice> in = nullptr, bool countBytes = true, QIODevice *borrowed = nullptr);
    void reportFile(const EntryPlan &plan, const FileOutcome &outcome, const LumStatus &said);
    void createHardLinks();
    bool linkExtracted(const QString &target, const QByteArray &name, int dirFd);
    bool linkCopy(const LumArchiveFile *source, const EntryPlan &plan, int dirFd);
    void refuseClimbingLink(const QString &path, const QString &target, const LumArchiveEntry *entry);
    const LumArchiveFile *hardLinkSource(const LumArchiveEntry *link) const;
    void applyDirectoryMetadata();
    Metadata impliedDirectoryMetadata() const;
    qsizetype streamDirectory(qsizetype parent, const QString &name);
    void dropPendingLink(const QString &path);
    void createPendingLinks();
    std::shared_ptr<const FileDescriptor> streamTargetDirectory(qsizetype dir);
    void streamFile(const EntryPlan &plan, const LumArchiveFile *file, QIODevice *data);
    bool queueStreamFile(const EntryPlan &plan, const LumArchiveFile *file,
                         const std::shared_ptr<const FileDescriptor> &dirFd, QIODevice *data);
    void submitBatch();
    void reportStreamFile(StreamFile *file);
    void settle();

    LumArchive *m_archive;
    LumArchive::ExtractOptions m_options;
    mode_t m_umask;
    bool m_restoreOwner;
    QString m_root;
    FileDescriptor m_rootFd;

    QList<DirectoryPlan> m_dirs;
    QList<EntryPlan> m_files;
    QList<EntryPlan> m_links;
    QList<EntryPlan> m_specials;
    QList<EntryPlan> m_hardLinks;
    // the hard link that got the one copy of each target not extracted
    QHash<const LumArchiveFile *, qsizetype> m_copies;
    qint64 m_total = 0;
    std::atomic<qint64> m_done{0};
    std::atomic<bool> m_cancel{false};
    // a failure has stopped the extraction: writers leave the files they
    // have not started
    std::atomic<bool> m_halt{false};

    int m_failures = 0;
    bool m_canceled = false;
    LumArchive::Error m_firstKind = LumArchive::NoError;
    QString m_firstText;
    qint64 m_firstRank = 0;
    QHash<QString, uid_t> m_uids;
    QHash<QString, gid_t> m_gids;

    // A stream: entries counted in archive order (their rank), the
    // directories made so far by path, and the links still to make.
    bool m_streaming = false;
    qint64 m_rank = -1;
    QHash<QString, qsizetype> m_dirAt;
    QList<PendingLink> m_pendingLinks;
    QHash<QString, qsizetype> m_pendingLinkAt;
    // the directory the last file went into, open
    qsizetype m_streamDirIndex = FailedDirectory;
    std::shared_ptr<const FileDescriptor> m_streamDirFd;

    // With threads a stream's small files are read here, in order, and
    // written by jobs, with no more than m_flightLimit of their bytes held;
    // the paths they write are known until their outcome is reported.
    qint64 m_flightLimit = 0;
    qint64 m_jobFileLimit = 0;
    qint64 m_inFlightBytes = 0;
    QSet<QString> m_inFlightPaths;
    // the files read since the last job, and their bytes
    std::shared_ptr<StreamBatch> m_batch;
    qint64 m_batchBytes = 0;
    bool m_reporting = false;
    std::unique_ptr<LumBufferPool> m_buffers;
    // last, so that it waits for its jobs before anything they use goes
    std::unique_ptr<LumOrderedJobs> m_jobs;
};

// The failure named is the first in archive order, not the first met:
// directories, links and files are made in turns and files on several
// threads. Files and links rank by their position in the archive; a
// directory (made before anything in it) and a failure of no entry rank
// before them all, and ties go to the failure met first. Once a failure
// has stopped the extraction, the files still in flight on other threads
// are not counted: how many there were depends on the timing.
void LumExtraction::fail(LumArchive::Error kind, const QString &text, const LumArchiveEntry *entry)
{
    // the files before it in the stream are told first
    settle();
    qCWarning(LX_ARCHIVE) << text;
    if (stopped()) {
        return;
    }
    // a stream meets its entries in archive order
    const qint64 rank = m_streaming ? m_rank
        : entry && entry->isFile()  ? static_cast<const LumArchiveFile *>(entry)->position()
                                    : -1;
    if (m_failures++ == 0 || rank < m_firstRank) {
        m_firstKind = kind;
        m_firstText = text;
        m_firstRank = rank;
    }
    m_halt = stopped();
}

void LumExtraction::cancel()
{
    m_cancel = true;
    if (!m_canceled) {
        m_canceled = true;
        // reportProgress() has set the archive's error already.
        m_firstKind = LumArchive::CanceledError;
        m_firstText = m_archive->errorString();
        ++m_failures;
    }
}

bool LumExtraction::progress(qint64 done)
{
    if (!m_canceled && m_archive && !LumArchivePrivate::reportProgress(m_archive, done, m_total)) {
        cancel();
    }
    return !m_canceled;
}

// What a failed open listed is at most what came before the failure: it
// must not extract as if it were the archive.
bool LumExtraction::openFailed()
{
    if (!m_archive || LumArchivePrivate::get(m_archive)->state != LumArchivePrivate::State::OpenFailed) {
        return false;
    }
    fail(m_archive->error(), m_archive->errorString());
    return true;
}

bool LumExtraction::finish()
{
    if (m_failures == 0) {
        return true;
    }
    if (!m_archive) {
        return false;
    }
    if (m_canceled) {
        LumArchivePrivate::setError(m_archive, LumArchive::CanceledError, m_firstText);
    } else if (m_failures > 1) {
        LumArchivePrivate::setError(
            m_archive, m_firstKind,
            tr("%1 entries could not be extracted; the first: %2").arg(m_failures).arg(m_firstText));
    } else {
        LumArchivePrivate::setError(m_archive, m_firstKind, m_firstText);
    }
    return false;
}

// An id by name when this system knows the name, else the id the format
// recorded, else a numeric name; -1 (leave as is) when none fits.
template<typename Id, typename Lookup>
Id localId(QHash<QString, Id> *cache, const QString &name, qint64 recorded, Lookup lookup)
{
    const QString key = name + QLatin1Char(':') + QString::number(recorded);
    auto it = cache->find(key);
    if (it == cache->end()) {
        bool numeric = false;
        const uint number = name.toUInt(&numeric);
        Id id = Id(-1);
        const bool known = !name.isEmpty() && lookup(QFile::encodeName(name), &id);
        if (!known && recorded >= 0 && recorded < qint64(Id(-1))) {
            id = Id(recorded);
        } else if (!known && numeric) {
            id = Id(number);
        }
        it = cache->insert(key, id);
    }
    return it.value();
}

uid_t LumExtraction::userId(const QString &user, qint64 recorded)
{
    return localId<uid_t>(&m_uids, user, recorded, LumAccounts::userId);
}

gid_t LumExtraction::groupId(const QString &group, qint64 recorded)
{
    return localId<gid_t>(&m_gids, group, recorded, LumAccounts::groupId);
}

Metadata LumExtraction::metadataFor(const LumArchiveEntry *entry, bool isDirectory)
{
    Metadata meta;
    const mode_t bits = entry->permissions();
    const auto *dir = isDirectory ? dynamic_cast<const LumArchiveDirectory *>(entry) : nullptr;
    if (dir && LumArchiveDirectoryPrivate::get(dir)->implied) {
        return impliedDirectoryMetadata();
    }
    if (m_options & LumArchive::RestorePermissions) {
        // Created with the permission bits, the umask applied by the kernel,
        // so never wider than the end result; the call to set them exactly
        // is made only where the umask or a special bit makes a difference.
        meta.mode = bits & 07777;
        meta.createMode = bits & 0777;
        meta.chmod = isDirectory || meta.mode != (meta.createMode & ~m_umask);
    } else {
        // Never wider than the entry's own bits, and never setuid, setgid
        // or sticky unless asked for.
        meta.mode = bits & 0777 & ~m_umask;
        meta.chmod = isDirectory;
        meta.createMode = bits & 0777;
    }
    if (m_restoreOwner) {
        meta.uid = userId(entry->user(), LumEntryIds::uid(entry));
        meta.gid = groupId(entry->group(), LumEntryIds::gid(entry));
    }
    const LumEntryExtras *extras = LumEntryExtras::find(entry);
    if (m_options & LumArchive::RestoreTimes) {
        qint64 ms = 0;
        // the date's milliseconds as kept: a QDateTime would cost a time
        // zone lookup for every entry
        meta.hasTime = LumEntryTime::msecs(entry, &ms);
        if (meta.hasTime) {
            toExactTimespec(ms, extras ? extras->mtimeNanoseconds : 0, &meta.times[1]);
            meta.times[0] = meta.times[1];
            if (extras) {
                toExactTimespec(extras->accessTime, extras->atimeNanoseconds, &meta.times[0]);
            }
        }
    }
    if (m_options & LumArchive::RestoreExtendedAttributes) {
        meta.attributes = extras;
        // an access ACL sets the mode bits as well; the mode set after it
        // keeps them no wider than they would be without
        meta.chmod = meta.chmod || (extras && !extras->accessAcl.isEmpty());
    }
    return meta;
}

// The archive gives such a directory no mode of its own: made as mkdir -p
// would, never with the root's world-writable one.
Metadata LumExtraction::impliedDirectoryMetadata() const
{
    Metadata meta;
    meta.mode = 0755 & ~m_umask;
    meta.createMode = 0755;
    meta.chmod = true;
    return meta;
}

QString LumExtraction::childPath(qsizetype dir, const QString &name) const
{
    return dir < 0 ? name : m_dirs.at(dir).path + QLatin1Char('/') + name;
}

void LumExtraction::planChild(const LumArchiveEntry *child, qsizetype dir, bool recursive,
                              QList<std::pair<const LumArchiveDirectory *, qsizetype>> *pending)
{
    const QString path = childPath(dir, child->name());
    const bool isDir = !isSymbolicLink(child) && child->isDirectory();
    if (isDir && !recursive) {
        return;
    }
    if (isDir && isDotName(child->name())) {
        // A directory named "", "." or ".." is never created: its contents
        // go where the cleaned path points, and into the root from above it.
        const auto *sub = dynamic_cast<const LumArchiveDirectory *>(child);
        qsizetype target = dir;
        if (child->name() == QLatin1String("..")) {
            if (dir < 0) {
                qCWarning(LX_ARCHIVE) << "Attempted export into folder" << m_root + QLatin1String("/..")
                                      << "which is outside of the extraction root folder" << m_root << "."
                                      << "Changing export of contained files to extraction root folder.";
            } else {
                target = m_dirs.at(dir).parent;
            }
        }
        if (sub) {
            pending->append({sub, target});
        }
        return;
    }
    const QByteArray name = plainName(child->name());
    if (name.isEmpty()) {
        fail(LumArchive::FormatError, tr("Refusing the unsafe name %1").arg(readableName(diskPath(path))), child);
        return;
    }
    if (isSymbolicLink(child)) {
        m_links.append({child, dir, name, path});
    } else if (isHardLink(child)) {
        m_hardLinks.append({child, dir, name, path});
    } else if (isSpecialFile(child)) {
        m_specials.append({child, dir, name, path});
    } else if (child->isFile()) {
        if (const auto *file = dynamic_cast<const LumArchiveFile *>(child)) {
            m_files.append({file, dir, name, path});
            m_total += qMax<qint64>(0, file->size());
        }
    } else if (isDir) {
        if (const auto *sub = dynamic_cast<const LumArchiveDirectory *>(child)) {
            m_dirs.append({sub, dir, name, path, false, {}});
            pending->append({sub, m_dirs.size() - 1});
        }
    }
}

void LumExtraction::plan(const LumArchiveDirectory *top, bool recursive)
{
    // Directories are listed parents first, so they can be created in order.
    QList<std::pair<const LumArchiveDirectory *, qsizetype>> pending{{top, -1}};
    for (qsizetype next = 0; next < pending.size(); ++next) {
        const auto [dir, index] = pending.at(next);
        const QList<LumArchiveEntry *> &children = LumArchiveDirectoryPrivate::get(dir)->ordered;
        for (const LumArchiveEntry *child : children) {
            if (child) {
                planChild(child, index, recursive, &pending);
            }
        }
    }
}

// Opens a planned directory below the root, one component at a time.
int LumExtraction::openPlannedDirectory(qsizetype dir) const
{
    QList<qsizetype> chain;
    for (qsizetype i = dir; i >= 0; i = m_dirs.at(i).parent) {
        chain.prepend(i);
    }
    FileDescriptor fd(::fcntl(m_rootFd.get(), F_DUPFD_CLOEXEC, 0));
    for (const qsizetype i : std::as_const(chain)) {
        if (!fd.isValid()) {
            break;
        }
        fd.reset(openDirectoryAt(fd.get(), m_dirs.at(i).name));
    }
    return fd.release();
}

void LumExtraction::createDirectories()
{
    // The last directory made stays open: in a deep chain each one is the
    // parent of the next.
    qsizetype openIndex = -1;
    FileDescriptor openFd;
    for (qsizetype i = 0; i < m_dirs.size() && !stopped(); ++i) {
        DirectoryPlan &dir = m_dirs[i];
        if (dir.parent >= 0 && m_dirs.at(dir.parent).failed) {
            dir.failed = true;
            continue;
        }
        FileDescriptor parentFd;
        int parent = m_rootFd.get();
        if (dir.parent >= 0) {
            if (dir.parent != openIndex) {
                openFd.reset(openPlannedDirectory(dir.parent));
                openIndex = dir.parent;
            }
            parent = openFd.get();
        }
        const int fd = parent < 0 ? -1 : makeDirectoryAt(parent, dir.name);
        if (fd < 0) {
            dir.failed = true;
            fail(LumArchive::WriteError,
                 tr("Could not create the folder %1: %2")
                     .arg(readableName(diskPath(dir.path)), lumSystemErrorText(errno)));
            continue;
        }
        openFd.reset(fd);
        openIndex = i;
    }
}

void LumExtraction::createSymbolicLinks()
{
    for (const EntryPlan &link : std::as_const(m_links)) {
        if (stopped()) {
            return;
        }
        if (link.dir >= 0 && m_dirs.at(link.dir).failed) {
            continue;
        }
        const FileDescriptor dirFd(openTargetDirectory(link.dir));
        if (!dirFd.isValid() || !makeSymbolicLinkAt(dirFd.get(), link.name, link.entry->symLinkTarget())) {
            fail(LumArchive::WriteError,
                 tr("Could not create the link %1: %2")
                     .arg(readableName(diskPath(link.path)), lumSystemErrorText(errno)),
                 link.entry);
            continue;
        }
        applyLinkMetadata(dirFd.get(), link.name, metadataFor(link.entry, false));
    }
}

// FIFOs and devices are made only when asked for, devices only by root;
// otherwise, and for sockets, nothing takes their place, not even an
// empty file.
void LumExtraction::createSpecialFiles()
{
    for (const EntryPlan &special : std::as_const(m_specials)) {
        if (stopped()) {
            return;
        }
        if (special.dir >= 0 && m_dirs.at(special.dir).failed) {
            continue;
        }
        const LumArchiveEntry::Type type = special.entry->type();
        const QString where = readableName(diskPath(special.path));
        const char *skipped = nullptr;
        if (type == LumArchiveEntry::Socket) {
            skipped = "it is a socket";
        } else if (!(m_options & LumArchive::RestoreSpecialFiles)) {
            skipped = "FIFOs and devices are created only with RestoreSpecialFiles";
        } else if (type != LumArchiveEntry::Fifo && ::geteuid() != 0) {
            skipped = "only root can create a device";
        }
        if (skipped) {
            qCWarning(LX_ARCHIVE).nospace() << "Skipping " << where << ": " << skipped;
            continue;
        }
        const FileDescriptor dirFd(openTargetDirectory(special.dir));
        if (!dirFd.isValid()
            || !makeSpecialFileAt(dirFd.get(), special.name, special.entry, metadataFor(special.entry, false))) {
            fail(LumArchive::WriteError, tr("Could not create %1: %2").arg(where, lumSystemErrorText(errno)),
                 special.entry);
        }
    }
}

// said is what the format set on the archive while the entry was read or
// as its device went: a format that knows why its data failed (a checksum, a
// method it cannot decode) says so there, in its own words.
void LumExtraction::reportFile(const EntryPlan &plan, const FileOutcome &outcome, const LumStatus &said)
{
    const LumStatus &status = outcome.status;
    if (status.isOk()) {
        return;
    }
    if (status.kind() == LumArchive::CanceledError) {
        cancel();
        return;
    }
    // keep the format's kind and words where it said why
    if (outcome.readFailed
        && (said.kind() == LumArchive::CorruptDataError || said.kind() == LumArchive::UnsupportedError
            || said.kind() == LumArchive::PasswordError)) {
        fail(said.kind(), tr("Could not read the data of %1: %2").arg(readableName(diskPath(plan.path)), said.text()),
             plan.entry);
        return;
    }
    fail(status.kind(), status.text(), plan.entry);
}

// Writes source's bytes as plan's file on this thread, reporting progress.
void LumExtraction::writeFileHere(const EntryPlan &plan, const LumArchiveFile *source, int dirFd, const Metadata &meta,
                                  std::unique_ptr<QIODevice> in, bool countBytes, QIODevice *borrowed)
{
    FileOutcome outcome;
    const LumStatus said = LumArchivePrivate::get(m_archive)->collect([&] {
        if (!in && !borrowed) {
            in.reset(source->createDevice());
        }
        QIODevice *device = borrowed ? borrowed : in.get();
        const QString where = readableName(diskPath(plan.path));
        if (!device) {
            outcome = {LumStatus(LumArchive::UnsupportedError,
                                 tr("Could not read the data of %1: its format cannot give it").arg(where)),
                       true};
        } else {
            // a stream's file whose size follows its data is written to its end
            const qint64 size = borrowed && source->size() < 0 ? -1 : qMax<qint64>(0, source->size());
            outcome = writeFileAt(
                dirFd, plan.name, where, device, size, LumArchiveFilePrivate::dataRegions(source), meta,
                [this, countBytes](qint64 n) { return progress(countBytes ? m_done += n : m_done.load()); });
        }
        in.reset(); // a format may say why its data failed as the device goes
    });
    reportFile(plan, outcome, said);
}

void LumExtraction::writeFiles()
{
    std::stable_sort(m_files.begin(), m_files.end(), [](const EntryPlan &a, const EntryPlan &b) {
        return static_cast<const LumArchiveFile *>(a.entry)->position()
            < static_cast<const LumArchiveFile *>(b.entry)->position();
    });
    const int threads = LumArchivePrivate::effectiveThreadCount(m_archive);
    // Files are written on the pool, at most one per thread at a time, and
    // reported here in their order; a job no thread has taken when its turn
    // comes is written here.
    LumOrderedJobs jobs(LumJobContext(m_archive->threadPool(), threads), threads);
    jobs.setTick([this] { progress(m_done); }, 50);

    qsizetype openDir = -2;
    FileDescriptor dirFd;
    for (qsizetype i = 0; i < m_files.size() && !stopped(); ++i) {
        const EntryPlan &plan = m_files.at(i);
        const auto *file = static_cast<const LumArchiveFile *>(plan.entry);
        if (plan.dir >= 0 && m_dirs.at(plan.dir).failed) {
            continue;
        }
        std::unique_ptr<QIODevice> independent(threads > 1 ? LumArchiveFilePrivate::independentDevice(file) : nullptr);
        if (independent) {
            auto job = std::make_shared<FileJob>();
            job->plan = i;
            job->device = std::move(independent);
            job->meta = metadataFor(file, false);
            const qint64 size = qMax<qint64>(0, file->size());
            const QString where = readableName(diskPath(plan.path));
            const LumDataRegionsRequest layout = LumArchiveFilePrivate::dataRegions(file);
            const auto write = [this, job, plan, size, where, layout] {
                const FileDescriptor fd(openTargetDirectory(plan.dir));
                if (!fd.isValid()) {
                    job->outcome = createFailure(where, errno);
                } else {
                    job->outcome = writeFileAt(fd.get(), plan.name, where, job->device.get(), size, layout, job->meta,
                                               [this](qint64 n) {
                                                   m_done += n;
                                                   return !m_cancel.load();
                                               });
                }
                // What the reading holds (a decoder's memory, which other
                // workers may wait for) goes now, not when its report's turn
                // comes; the device is deleted there.
                job->device->close();
            };
            const auto report = [this, job] {
                // The worker's outcome says why a read failed; a format that
                // knows more tells it as the device goes, on this thread.
                const LumStatus said = LumArchivePrivate::get(m_archive)->collect([&job] { job->device.reset(); });
                reportFile(m_files.at(job->plan), job->outcome, said);
                progress(m_done);
                return true;
            };
            jobs.submit(write, report);
            continue;
        }
        if (openDir != plan.dir) {
            dirFd.reset(openTargetDirectory(plan.dir));
            openDir = plan.dir;
        }
        if (!dirFd.isValid()) {
            fail(LumArchive::WriteError,
                 tr("Could not create %1: %2").arg(readableName(diskPath(plan.path)), lumSystemErrorText(errno)),
                 plan.entry);
            continue;
        }
        writeFileHere(plan, file, dirFd.get(), metadataFor(file, false), std::move(independent));
    }
    jobs.finish();
}

// The file a hard link names, looked up from the archive's root; a link to
// a link is followed a few times.
const LumArchiveFile *LumExtraction::hardLinkSource(const LumArchiveEntry *link) const
{
    const LumArchiveDirectory *root = m_archive->directory();
    for (int hop = 0; hop < MaxLinkHops && link; ++hop) {
        const LumArchiveFile *target = root->file(link->symLinkTarget());
        if (!target || !isHardLink(target)) {
            return target && target->symLinkTarget().isEmpty() ? target : nullptr;
        }
        link = target;
    }
    return nullptr;
}

// A link target that names a parent folder: refused as bsdtar refuses it,
// rather than resolved to something that may lie outside what is extracted.
bool climbs(const QString &target)
{
    return target.split(QLatin1Char('/')).contains(QStringLiteral(".."));
}

// Makes name in dirFd a hard link to the regular file sourceName in
// sourceDirFd, replacing a non-directory standing there.
bool linkFileAt(int sourceDirFd, const QByteArray &sourceName, int dirFd, const QByteArray &name)
{
    struct stat source;
    if (::fstatat(sourceDirFd, sourceName.constData(), &source, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(source.st_mode)) {
        return false;
    }
    struct stat existing;
    if (::fstatat(dirFd, name.constData(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        if (existing.st_ino == source.st_ino && existing.st_dev == source.st_dev) {
            return true;
        }
        if (S_ISDIR(existing.st_mode) || ::unlinkat(dirFd, name.constData(), 0) != 0) {
            return false;
        }
    }
    return ::linkat(sourceDirFd, sourceName.constData(), dirFd, name.constData(), 0) == 0;
}

// Links name in dirFd to the file target names below the extraction root,
// if it was extracted there. Every component of the target must be plain.
bool LumExtraction::linkExtracted(const QString &target, const QByteArray &name, int dirFd)
{
    QStringList components = target.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    components.removeAll(QStringLiteral("."));
    if (components.isEmpty()) {
        return false;
    }
    FileDescriptor sourceDir(::fcntl(m_rootFd.get(), F_DUPFD_CLOEXEC, 0));
    QByteArray sourceName;
    for (qsizetype i = 0; i < components.size() && sourceDir.isValid(); ++i) {
        sourceName = plainName(components.at(i));
        if (sourceName.isEmpty()) {
            return false;
        }
        if (i + 1 < components.size()) {
            sourceDir.reset(openDirectoryAt(sourceDir.get(), sourceName));
        }
    }
    return sourceDir.isValid() && linkFileAt(sourceDir.get(), sourceName, dirFd, name);
}

// Links plan to the copy an earlier link of source got, if there is one.
bool LumExtraction::linkCopy(const LumArchiveFile *source, const EntryPlan &plan, int dirFd)
{
    const auto it = m_copies.constFind(source);
    if (it == m_copies.cend()) {
        return false;
    }
    const EntryPlan &copy = m_hardLinks.at(it.value());
    const FileDescriptor copyDir(openTargetDirectory(copy.dir));
    return copyDir.isValid() && linkFileAt(copyDir.get(), copy.name, dirFd, plan.name);
}

void LumExtraction::createHardLinks()
{
    for (qsizetype i = 0; i < m_hardLinks.size(); ++i) {
        const EntryPlan &link = m_hardLinks.at(i);
        if (stopped()) {
            return;
        }
        if (link.dir >= 0 && m_dirs.at(link.dir).failed) {
            continue;
        }
        if (climbs(link.entry->symLinkTarget())) {
            refuseClimbingLink(link.path, link.entry->symLinkTarget(), link.entry);
            continue;
        }
        const FileDescriptor dirFd(openTargetDirectory(link.dir));
        if (!dirFd.isValid()) {
            fail(LumArchive::WriteError,
                 tr("Could not create %1: %2").arg(readableName(diskPath(link.path)), lumSystemErrorText(errno)),
                 link.entry);
            continue;
        }
        if (linkExtracted(link.entry->symLinkTarget(), link.name, dirFd.get())) {
            continue;
        }
        // The target was not extracted here (another subtree, an unsafe
        // target name): the first link to it gets a copy of the target's
        // bytes, and every later one a link to that copy, so that links
        // never cost more disk than the data they name.
        const LumArchiveFile *source = hardLinkSource(link.entry);
        if (!source) {
            fail(LumArchive::FormatError,
                 tr("Could not create %1: its link target %2 is not in the archive")
                     .arg(readableName(diskPath(link.path)), readableName(link.entry->symLinkTarget())),
                 link.entry);
            continue;
        }
        if (linkCopy(source, link, dirFd.get())) {
            continue;
        }
        const int failuresBefore = m_failures;
        writeFileHere(link, source, dirFd.get(), metadataFor(link.entry, false));
        if (m_failures == failuresBefore && !m_copies.contains(source)) {
            m_copies.insert(source, i);
        }
    }
}

void LumExtraction::refuseClimbingLink(const QString &path, const QString &target, const LumArchiveEntry *entry)
{
    fail(LumArchive::FormatError,
         tr("Refusing the hard link %1: its target %2 names a parent folder (\"..\")")
             .arg(readableName(diskPath(path)), readableName(target)),
         entry);
}

void LumExtraction::applyDirectoryMetadata()
{
    // Children before parents: nothing is written into a directory after
    // its times are set.
    for (qsizetype i = m_dirs.size() - 1; i >= 0; --i) {
        if (m_dirs.at(i).failed) {
            continue;
        }
        const FileDescriptor fd(openPlannedDirectory(i));
        if (fd.isValid()) {
            const DirectoryPlan &dir = m_dirs.at(i);
            ::applyDirectoryMetadata(fd.get(), dir.entry ? metadataFor(dir.entry, true) : dir.meta,
                                     readableName(diskPath(dir.path)));
        }
    }
}

bool LumExtraction::extractTree(const LumArchiveDirectory *top, const QString &dest, bool recursive)
{
    if (openFailed()) {
        return finish();
    }
    m_root = QDir(dest).absolutePath();
    plan(top, recursive);
    // Nothing is on disk yet: an unsafe name or a cancel at the first call
    // leaves the destination as it was.
    if (stopped() || !progress(0)) {
        return finish();
    }
    if (!QDir().mkpath(m_root)) {
        fail(LumArchive::WriteError, tr("Could not create the folder %1: %2").arg(m_root, lumSystemErrorText(errno)));
        return finish();
    }
    m_rootFd.reset(::open(QFile::encodeName(m_root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!m_rootFd.isValid()) {
        fail(LumArchive::WriteError, tr("Could not open the folder %1: %2").arg(m_root, lumSystemErrorText(errno)));
        return finish();
    }
    createDirectories();
    createSymbolicLinks();
    createSpecialFiles();
    if (!stopped()) {
        writeFiles();
    }
    createHardLinks();
    applyDirectoryMetadata();
    if (!m_canceled) {
        progress(m_total);
    }
    return finish();
}

bool LumExtraction::extractOne(const LumArchiveFile *file, const QString &dest)
{
    if (openFailed()) {
        return finish();
    }
    m_root = dest;
    const EntryPlan plan{file, -1, plainName(file->name()), file->name()};
    if (plan.name.isEmpty()) {
        fail(LumArchive::FormatError, tr("Refusing the unsafe name %1").arg(readableName(diskPath(plan.path))));
        return finish();
    }
    const LumArchiveFile *source = isHardLink(file) ? hardLinkSource(file) : file;
    m_total = isSymbolicLink(file) || !source ? 0 : qMax<qint64>(0, source->size());
    if (!progress(0)) {
        return finish();
    }
    m_rootFd.reset(::open(QFile::encodeName(dest).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!m_rootFd.isValid()) {
        fail(LumArchive::WriteError, tr("Could not open the folder %1: %2").arg(dest, lumSystemErrorText(errno)));
        return finish();
    }
    if (isSymbolicLink(file)) {
        m_links.append(plan);
        createSymbolicLinks();
    } else if (isSpecialFile(file)) {
        m_specials.append(plan);
        createSpecialFiles();
    } else if (isHardLink(file) && climbs(file->symLinkTarget())) {
        refuseClimbingLink(plan.path, file->symLinkTarget(), file);
    } else if (!source) {
        fail(LumArchive::FormatError,
             tr("Could not create %1: its link target %2 is not in the archive")
                 .arg(readableName(diskPath(plan.path)), readableName(file->symLinkTarget())));
    } else {
        writeFileHere(plan, source, m_rootFd.get(), metadataFor(file, false));
    }
    if (!m_canceled) {
        progress(m_total);
    }
    return finish();
}

bool LumExtraction::beginStream(const QString &dest, qint64 total)
{
    m_streaming = true;
    m_total = total;
    m_root = QDir(dest).absolutePath();
    // a cancel at the first call leaves the destination as it was
    if (!progress(0)) {
        return false;
    }
    if (!QDir().mkpath(m_root)) {
        fail(LumArchive::WriteError, tr("Could not create the folder %1: %2").arg(m_root, lumSystemErrorText(errno)));
        return false;
    }
    m_rootFd.reset(::open(QFile::encodeName(m_root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!m_rootFd.isValid()) {
        fail(LumArchive::WriteError, tr("Could not open the folder %1: %2").arg(m_root, lumSystemErrorText(errno)));
        return false;
    }
    const int threads = LumArchivePrivate::effectiveThreadCount(m_archive);
    if (threads > 1) {
        // Creating and closing many small files costs more than decoding
        // them: they go to writers while the stream is read on.
        m_flightLimit = qBound<qint64>(MinFlightBytes, m_archive->memoryLimit() / 32, MaxFlightBytes);
        m_jobFileLimit = m_flightLimit / 4;
        m_buffers = std::make_unique<LumBufferPool>(size_t(KeptBuffers));
        m_jobs = std::make_unique<LumOrderedJobs>(LumJobContext(m_archive->threadPool(), threads));
        m_jobs->setTick([this] { progress(m_done); }, 50);
    }
    return true;
}

// Reports every file written by jobs so far.
void LumExtraction::settle()
{
    if (m_jobs && !m_reporting) {
        submitBatch();
        m_jobs->finish();
    }
}

void LumExtraction::dropPendingLink(const QString &path)
{
    const auto it = m_pendingLinkAt.constFind(path);
    if (it != m_pendingLinkAt.cend()) {
        m_pendingLinks[it.value()].dropped = true;
        m_pendingLinkAt.erase(it);
    }
}

// The directory name in parent, made when the stream first needs it; a
// link planned at its path gives way, as a directory replaces a link in
// the tree.
qsizetype LumExtraction::streamDirectory(qsizetype parent, const QString &name)
{
    const QString path = childPath(parent, name);
    const auto known = m_dirAt.constFind(path);
    if (known != m_dirAt.cend()) {
        return m_dirs.at(known.value()).failed ? FailedDirectory : known.value();
    }
    dropPendingLink(path);
    const QByteArray encoded = plainName(name);
    if (encoded.isEmpty()) {
        fail(LumArchive::FormatError, tr("Refusing the unsafe name %1").arg(readableName(diskPath(path))));
        return FailedDirectory;
    }
    if (m_inFlightPaths.contains(path)) {
        // the file of that name comes first, and then fails the folder
        settle();
    }
    DirectoryPlan dir{nullptr, parent, encoded, path, false, impliedDirectoryMetadata()};
    const FileDescriptor parentFd(openTargetDirectory(parent));
    const FileDescriptor fd(parentFd.isValid() ? makeDirectoryAt(parentFd.get(), encoded) : -1);
    if (!fd.isValid()) {
        dir.failed = true;
        fail(LumArchive::WriteError,
             tr("Could not create the folder %1: %2").arg(readableName(diskPath(path)), lumSystemErrorText(errno)));
    }
    m_dirs.append(dir);
    m_dirAt.insert(path, m_dirs.size() - 1);
    return dir.failed ? FailedDirectory : m_dirs.size() - 1;
}

// Files are written as they come; directories are made as they come and
// get their metadata at the end, links are made at the end: the fix-up a
// one-pass extraction needs, as the tree's order gives it.
bool LumExtraction::streamEntry(const LumArchiveEntry *entry, const QString &path, QIODevice *data)
{
    ++m_rank;
    if (stopped() || !progress(m_done)) {
        return false;
    }
    // The path as the tree would hold it: "" and "." vanish, ".." goes up
    // and never above the root.
    QStringList components;
    for (const QString &component : path.split(QLatin1Char('/'))) {
        if (component.isEmpty() || component == QLatin1String(".")) {
            continue;
        }
        if (component == QLatin1String("..") && !components.isEmpty()) {
            components.removeLast();
        } else if (component == QLatin1String("..")) {
            qCWarning(LX_ARCHIVE) << "Attempted export into folder" << m_root + QLatin1String("/..")
                                  << "which is outside of the extraction root folder" << m_root << "."
                                  << "Changing export of contained files to extraction root folder.";
        } else {
            components.append(component);
        }
    }
    const bool isDir = !isSymbolicLink(entry) && entry->isDirectory();
    if (components.isEmpty() || (!isDir && isDotName(path.section(QLatin1Char('/'), -1)))) {
        if (!isDir) {
            fail(LumArchive::FormatError, tr("Refusing the unsafe name %1").arg(readableName(diskPath(path))));
        }
        return !stopped();
    }
    const QString last = components.takeLast();
    qsizetype dir = -1;
    for (const QString &component : std::as_const(components)) {
        dir = streamDirectory(dir, component);
        if (dir == FailedDirectory) {
            return !stopped();
        }
    }
    if (isDir) {
        const qsizetype made = streamDirectory(dir, last);
        if (made != FailedDirectory) {
            m_dirs[made].meta = metadataFor(entry, true);
        }
        return !stopped();
    }
    const QString where = childPath(dir, last);
    const QByteArray name = plainName(last);
    if (name.isEmpty()) {
        fail(LumArchive::FormatError, tr("Refusing the unsafe name %1").arg(readableName(diskPath(where))), entry);
        return !stopped();
    }
    if (m_dirAt.contains(where)) {
        // as in the tree: a file or link never replaces a directory
        qCWarning(LX_ARCHIVE) << "Member" << where << "is not a directory; the directory of that name stays";
        return true;
    }
    dropPendingLink(where);
    if (isSymbolicLink(entry) || isHardLink(entry)) {
        m_pendingLinkAt.insert(where, m_pendingLinks.size());
        m_pendingLinks.append(
            {dir, name, where, entry->symLinkTarget(), metadataFor(entry, false), m_rank, isHardLink(entry)});
        return true;
    }
    const auto *file = dynamic_cast<const LumArchiveFile *>(entry);
    if (!file) {
        return true;
    }
    streamFile({entry, dir, name, where}, file, data);
    return !stopped();
}

// The directory dir of a stream, open; kept for the files that follow it
// there. errno tells why when it could not be opened.
std::shared_ptr<const FileDescriptor> LumExtraction::streamTargetDirectory(qsizetype dir)
{
    if (dir != m_streamDirIndex || !m_streamDirFd) {
        auto fd = std::make_shared<FileDescriptor>(openTargetDirectory(dir));
        if (!fd->isValid()) {
            return fd;
        }
        m_streamDirFd = std::move(fd);
        m_streamDirIndex = dir;
    }
    return m_streamDirFd;
}

void LumExtraction::streamFile(const EntryPlan &plan, const LumArchiveFile *file, QIODevice *data)
{
    const std::shared_ptr<const FileDescriptor> dirFd = streamTargetDirectory(plan.dir);
    if (!dirFd->isValid()) {
        const int error = errno;
        fail(LumArchive::WriteError,
             tr("Could not create %1: %2").arg(readableName(diskPath(plan.path)), lumSystemErrorText(error)),
             plan.entry);
        return;
    }
    // a later entry of the same path replaces the earlier one
    if (m_inFlightPaths.contains(plan.path)) {
        settle();
    }
    if (!m_jobs || !data || !queueStreamFile(plan, file, dirFd, data)) {
        writeFileHere(plan, file, dirFd->get(), metadataFor(plan.entry, false), nullptr, true, data);
    }
}

// Reads a small file's bytes and hands them to a job; false leaves the
// file to be written here. A file whose data fails is written here too,
// up to where it failed, as if read there.
bool LumExtraction::queueStreamFile(const EntryPlan &plan, const LumArchiveFile *file,
                                    const std::shared_ptr<const FileDescriptor> &dirFd, QIODevice *data)
{
    // a size still unknown (it follows the data) is no size to read ahead
    const qint64 size = file->size();
    const LumDataRegionsRequest layout = LumArchiveFilePrivate::dataRegions(file);
    if (size < 0 || size > m_jobFileLimit || layout.holes || layout.refused.failed()) {
        return false;
    }
    auto ahead = std::make_unique<StreamFile>();
    ahead->bytes = m_buffers->take(size);
    qint64 got = 0;
    qint64 last = 0;
    ahead->said = LumArchivePrivate::get(m_archive)->collect([&] {
        while (got < size && (last = data->read(ahead->bytes.data() + got, size - got)) > 0) {
            got += last;
        }
        if (got == size) {
            // a device that checks its data says so after the last byte
            char probe;
            last = data->read(&probe, 1) < 0 ? -1 : 0;
        }
    });
    ahead->plan = plan;
    ahead->plan.entry = nullptr; // gone once the stream moves on
    ahead->where = readableName(diskPath(plan.path));
    ahead->meta = metadataFor(plan.entry, false);
    if (got < size || last < 0) {
        ahead->bytes.truncate(got);
        ReplayDevice replay(std::move(ahead->bytes), last, data);
        settle();
        const FileOutcome outcome = writeFileAt(dirFd->get(), plan.name, ahead->where, &replay, size, layout,
                                                ahead->meta, [this](qint64 n) { return progress(m_done += n); });
        reportFile(plan, outcome, ahead->said);
        return true;
    }
    if (ahead->meta.attributes) {
        ahead->attributes = std::make_unique<LumEntryExtras>();
        ahead->attributes->extendedAttributes = ahead->meta.attributes->extendedAttributes;
        ahead->attributes->accessAcl = ahead->meta.attributes->accessAcl;
        ahead->attributes->defaultAcl = ahead->meta.attributes->defaultAcl;
        ahead->meta.attributes = ahead->attributes.get();
    }
    ahead->rank = m_rank;
    ahead->dirFd = dirFd;
    m_inFlightPaths.insert(plan.path);
    if (!m_batch) {
        m_batch = std::make_shared<StreamBatch>();
    }
    m_batch->push_back(std::move(ahead));
    m_batchBytes += size;
    if (m_batchBytes >= BatchBytes || m_batch->size() >= size_t(BatchFiles)) {
        submitBatch();
    }
    return true;
}

// Hands the files read since the last job to a writer, once the bytes in
// flight leave room for them.
void LumExtraction::submitBatch()
{
    if (!m_batch) {
        return;
    }
    const std::shared_ptr<StreamBatch> batch = std::move(m_batch);
    m_batch.reset();
    const qint64 bytes = std::exchange(m_batchBytes, 0);
    while (m_inFlightBytes + bytes > m_flightLimit && m_jobs->inFlight() > 0) {
        m_jobs->consumeOldest();
    }
    m_inFlightBytes += bytes;
    const auto write = [this, batch] {
        for (const std::unique_ptr<StreamFile> &file : *batch) {
            if (m_cancel.load() || m_halt.load()) {
                file->skipped = true;
                continue;
            }
            file->outcome = writeFileAt(
                file->dirFd->get(), file->plan.name, file->where, nullptr, file->bytes.size(), {}, file->meta,
                [this](qint64 n) {
                    m_done += n;
                    return !m_cancel.load();
                },
                file->bytes.constData());
        }
    };
    m_jobs->submit(write, [this, batch] {
        for (const std::unique_ptr<StreamFile> &file : *batch) {
            reportStreamFile(file.get());
        }
        return true;
    });
}

// A job's file, told in its place in the stream.
void LumExtraction::reportStreamFile(StreamFile *file)
{
    // a file skipped once the extraction had stopped has nothing to tell
    if (!file->skipped && file->outcome.status.isOk() && (m_canceled || !progress(m_done))) {
        // written while the cancel came: it goes, as a file the cancel cut
        // short would
        ::unlinkat(file->dirFd->get(), file->plan.name.constData(), 0);
        file->outcome.status = LumStatus(LumArchive::CanceledError, QString());
    }
    m_reporting = true;
    const qint64 rank = std::exchange(m_rank, file->rank);
    reportFile(file->plan, file->outcome, file->said);
    m_rank = rank;
    m_reporting = false;
    m_inFlightBytes -= file->bytes.size();
    m_inFlightPaths.remove(file->plan.path);
    file->dirFd.reset();
    if (file->bytes.capacity() <= KeptBufferSize) {
        m_buffers->give(std::move(file->bytes));
    }
    file->bytes = QByteArray();
}

void LumExtraction::streamFailed(const LumStatus &status)
{
    ++m_rank;
    if (status.kind() == LumArchive::CanceledError) {
        cancel();
    } else {
        fail(status.kind(), status.text());
    }
}

void LumExtraction::createPendingLinks()
{
    for (const PendingLink &link : std::as_const(m_pendingLinks)) {
        if (stopped()) {
            return;
        }
        if (link.dropped || (link.dir >= 0 && m_dirs.at(link.dir).failed)) {
            continue;
        }
        m_rank = link.rank;
        if (link.hard && climbs(link.target)) {
            refuseClimbingLink(link.path, link.target, nullptr);
            continue;
        }
        const FileDescriptor dirFd(openTargetDirectory(link.dir));
        if (!dirFd.isValid()) {
            fail(LumArchive::WriteError,
                 tr("Could not create %1: %2").arg(readableName(diskPath(link.path)), lumSystemErrorText(errno)));
        } else if (!link.hard && !makeSymbolicLinkAt(dirFd.get(), link.name, link.target)) {
            fail(LumArchive::WriteError,
                 tr("Could not create the link %1: %2")
                     .arg(readableName(diskPath(link.path)), lumSystemErrorText(errno)));
        } else if (!link.hard) {
            applyLinkMetadata(dirFd.get(), link.name, link.meta);
        } else if (!linkExtracted(link.target, link.name, dirFd.get())) {
            // one pass cannot go back for bytes it did not write
            fail(LumArchive::FormatError,
                 tr("Could not create %1: its link target %2 is not in the archive")
                     .arg(readableName(diskPath(link.path)), readableName(link.target)));
        }
    }
}

bool LumExtraction::finishStream()
{
    settle();
    if (m_rootFd.isValid()) {
        createPendingLinks();
        applyDirectoryMetadata();
    }
    if (!m_canceled) {
        progress(m_total >= 0 ? m_total : m_done.load());
    }
    return finish();
}

} // namespace

struct LumStreamExtraction::Private {
    LumExtraction extraction;
    bool started = false;
};

LumStreamExtraction::LumStreamExtraction(LumArchive *archive, LumArchive::ExtractOptions options)
    : d(new Private{LumExtraction(archive, options)})
{
}

LumStreamExtraction::~LumStreamExtraction() = default;

bool LumStreamExtraction::begin(const QString &dest, qint64 total)
{
    d->started = d->extraction.beginStream(dest, total);
    return d->started;
}

bool LumStreamExtraction::add(const LumArchiveEntry *entry, const QString &path, QIODevice *data)
{
    return d->started && d->extraction.streamEntry(entry, path, data);
}

void LumStreamExtraction::sourceFailed(const LumStatus &status)
{
    d->extraction.streamFailed(status);
}

bool LumStreamExtraction::finish()
{
    return d->extraction.finishStream();
}

bool LumArchiveFile::copyTo(const QString &dest) const
{
    return copyTo(dest, LumArchive::NoExtractOption);
}

bool LumArchiveFile::copyTo(const QString &dest, LumArchive::ExtractOptions options) const
{
    return archive() && LumExtraction(archive(), options).extractOne(this, dest);
}

bool LumArchiveDirectory::copyTo(const QString &dest, bool recursive) const
{
    return copyTo(dest, LumArchive::NoExtractOption, recursive);
}

bool LumArchiveDirectory::copyTo(const QString &dest, LumArchive::ExtractOptions options,
                                 bool includeSubdirectories) const
{
    if (!archive()) {
        return false;
    }
    if (includeSubdirectories && archive()->directory() == this
        && LumArchivePrivate::get(archive())->state == LumArchivePrivate::State::Reading) {
        LumOnePassExtraction request{dest, options};
        LumArchivePrivate::hook(archive(), LumArchiveHookExtractInOnePass, &request);
        if (request.handled) {
            return request.result;
        }
    }
    return LumExtraction(archive(), options).extractTree(this, dest, includeSubdirectories);
}

// Adding local files and directory trees: everything is looked at with
// lstat semantics and opened below a directory descriptor, so links are
// stored as links (with their own times and owner) and no path length limits
// the depth of a tree.

#include "lumarchive.h"
#include "lumacl_p.h"
#include "lumarchive_debug_p.h"
#include "lumarchive_p.h"
#include "lumcallback_p.h"

#include <QFile>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// These are the fields asked for, not the ones received: stx_mask tells which the file system
// supplied. The birth time, change time and block count are therefore tested against it before
// use.
constexpr unsigned StatxMask = STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID | STATX_SIZE | STATX_ATIME | STATX_MTIME
    | STATX_CTIME | STATX_BTIME | STATX_INO | STATX_NLINK | STATX_BLOCKS;
// Upper bound in bytes for one read and one doWriteData call, and so for what is copied between
// two progress reports.
constexpr qint64 CopyChunk = 1048576;

// On failure errno is left for the caller's message. With AT_FDCWD, as addLocalFile passes it, a
// relative name counts from the working directory.
bool statAt(int dirFd, const QByteArray &name, struct statx *st)
{
    return ::statx(dirFd, name.constData(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, StatxMask, st) == 0;
}

// Keeps milliseconds only: 10 s and 250999999 ns become 10250 ms. tv_nsec counts forward from
// tv_sec, so times before 1970 work too: -1 s and 500000000 ns give -500 ms.
QDateTime dateTime(const struct statx_timestamp &t)
{
    // UTC: the same instant, without a time-zone lookup for every file
    return QDateTime::fromMSecsSinceEpoch(qint64(t.tv_sec) * 1000 + t.tv_nsec / 1000000, Qt::UTC);
}

// btime is what goes into the ctime field of a LumSpecialEntryWrite; the inode change time travels
// separately, as changeTime in the extras.
struct LocalTimes {
    QDateTime atime, mtime, btime;
};

LocalTimes timesOf(const struct statx &st)
{
    LocalTimes times{dateTime(st.stx_atime), dateTime(st.stx_mtime), QDateTime()};
    // btime stays an invalid QDateTime when no birth time is reported or its seconds are zero, so
    // a missing one does not turn into 1970.
    if ((st.stx_mask & STATX_BTIME) && st.stx_btime.tv_sec != 0) {
        times.btime = dateTime(st.stx_btime);
    }
    return times;
}

// Packs the two halves the way st_dev holds them, so that the result can be compared with
// localRootDevice, which comes from fstat.
quint64 deviceOf(const struct statx &st)
{
    return quint64(makedev(st.stx_dev_major, st.stx_dev_minor));
}

// What identifies a file with several names.
QPair<quint64, quint64> inodeOf(const struct statx &st)
{
    return {deviceOf(st), quint64(st.stx_ino)};
}

// A later name of a file stored before with several links becomes a hard
// link to the first where the format has them; *linked tells whether it did.
bool addAsHardLink(LumArchivePrivate *d, const struct statx &st, const QString &stored, const QString &user,
                   const QString &group, const LocalTimes &times, bool *linked)
{
    *linked = false;
    // A file with one link has no other name to look up. A match under this very name is not used
    // either, as the entry would link to itself.
    const auto first = st.stx_nlink > 1 ? d->localLinks.constFind(inodeOf(st)) : d->localLinks.cend();
    if (first == d->localLinks.cend() || first.value() == stored) {
        // True with *linked false is no error: it tells addLocalFileAt to store the data.
        return true;
    }
    LumSpecialEntryWrite request;
    request.type = LumArchiveEntry::HardLink;
    request.name = stored;
    request.linkTarget = first.value();
    request.user = user;
    request.group = group;
    request.perm = st.stx_mode;
    request.atime = times.atime;
    request.mtime = times.mtime;
    request.ctime = times.btime;
    // This is also true when the format did not answer. *linked then stays false and the caller
    // falls back to a full copy.
    const bool ok = d->writeSpecialEntry(&request);
    *linked = request.answered;
    return ok;
}

// The attributes of the open file fd, by name; the ACL attributes become
// the ACL texts instead. What cannot be read is left out: a file system
// without attributes has none to store.
void readAttributes(int fd, LumEntryExtras *extras)
{
    // A first guess at the size of the name list. If ERANGE says it is too small, the size is
    // asked for and the list is read once more.
    QByteArray names(1024, Qt::Uninitialized);
    ssize_t size = ::flistxattr(fd, names.data(), size_t(names.size()));
    if (size < 0 && errno == ERANGE) {
        size = ::flistxattr(fd, nullptr, 0);
        names.resize(qMax<ssize_t>(size, 0));
        size = ::flistxattr(fd, names.data(), size_t(names.size()));
    }
    if (size <= 0) {
        return;
    }
    // The names come as one run of bytes, each ended by a zero, so the split leaves an empty piece
    // behind the last one.
    for (const QByteArray &name : names.left(size).split('\0')) {
        if (name.isEmpty()) {
            continue;
        }
        QByteArray value;
        // Without a buffer fgetxattr only tells the length. A length of 0 is kept as an empty
        // attribute; a value that grows before the second call fails there and is left out.
        ssize_t length = ::fgetxattr(fd, name.constData(), nullptr, 0);
        if (length > 0) {
            value.resize(length);
            length = ::fgetxattr(fd, name.constData(), value.data(), size_t(value.size()));
        }
        if (length < 0) {
            qCDebug(LX_ARCHIVE) << "cannot read the attribute" << name << lumSystemErrorText(errno);
            continue;
        }
        // The value may have shrunk between the two calls, so only what the second one returned is
        // kept.
        value.truncate(length);
        if (name == LumAcl::attributeName(false)) {
            extras->accessAcl = LumAcl::fromAttribute(value);
        } else if (name == LumAcl::attributeName(true)) {
            extras->defaultAcl = LumAcl::fromAttribute(value);
        } else {
            extras->extendedAttributes.insert(name, value);
        }
    }
}

// The regions of a regular file that hold data, as the file system tells
// them; empty for a file without holes, or where it cannot tell.
QList<LumDataRegion> dataRegionsOf(int fd, const struct statx &st)
{
    QList<LumDataRegion> regions;
    const qint64 size = qint64(st.stx_size);
    // Enough 512-byte blocks for the whole size count as no holes, which saves the seeks. For
    // 10000 bytes, 24 blocks cover 12288 and return here; 8 blocks cover only 4096, so the file is
    // searched.
    if (!(st.stx_mask & STATX_BLOCKS) || qint64(st.stx_blocks) * 512 >= size) {
        return regions;
    }
    off_t at = 0;
    while (at < size) {
        const off_t data = ::lseek(fd, at, SEEK_DATA);
        if (data < 0) {
            // ENXIO says that no data follows the offset, which is a normal end of the loop. After
            // any other error a partial map would be misleading, so it is dropped.
            if (errno != ENXIO) {
                regions.clear();
                return regions;
            }
            break; // a hole up to the end
        }
        const off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole < 0) {
            regions.clear();
            return regions;
        }
        // The end of a file counts as a hole, so SEEK_HOLE also closes the last region. In a file
        // that grew since statx that end lies further on and is cut back to size.
        regions.append({qint64(data), qint64(qMin<off_t>(hole, size)) - qint64(data)});
        at = hole;
    }
    ::lseek(fd, 0, SEEK_SET);
    if (regions.isEmpty()) {
        // nothing but a hole: one empty region at the end says the size
        regions.append({size, 0});
    }
    // Few blocks do not prove a hole, as a compressed file shows. A single region from 0 to size
    // therefore becomes an empty list again.
    const bool holes = regions.size() != 1 || regions.first().offset != 0 || regions.first().length != size;
    if (!holes) {
        regions.clear();
    }
    return regions;
}

// What a local file carries beyond its data and the hooks' arguments;
// fd is the opened file or directory, -1 for a link.
LumLocalExtras localExtrasOf(int fd, const struct statx &st)
{
    LumLocalExtras local;
    LumEntryExtras &extras = local.extras;
    // The nanoseconds are the whole fraction of the second, not just what dateTime cut off:
    // 250999999 stays 250999999 although the date already holds 250 ms.
    extras.mtimeNanoseconds = qint32(st.stx_mtime.tv_nsec);
    extras.accessTime = dateTime(st.stx_atime);
    extras.atimeNanoseconds = qint32(st.stx_atime.tv_nsec);
    if (st.stx_mask & STATX_CTIME) {
        extras.changeTime = dateTime(st.stx_ctime);
        extras.ctimeNanoseconds = qint32(st.stx_ctime.tv_nsec);
    }
    // addLocalEntry also gets here with -1 for a directory it could not open; its entry then
    // carries the times but no attributes.
    if (fd >= 0) {
        readAttributes(fd, &extras);
        if (S_ISREG(st.stx_mode)) {
            local.dataRegions = dataRegionsOf(fd, st);
        }
    }
    return local;
}

// The names in an open directory, in the order a listing shows them:
// by name ignoring case, byte order between names that differ only in case.
QList<QByteArray> directoryNames(int dirFd, int *error)
{
    QList<QByteArray> names;
    // closedir closes the descriptor given to fdopendir, while the walk still needs dirFd for its
    // openat calls. The copy shares its read position with dirFd, hence the rewind below.
    const int listFd = ::dup(dirFd);
    DIR *dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!dir) {
        *error = errno;
        if (listFd >= 0) {
            ::close(listFd);
        }
        return names;
    }
    ::rewinddir(dir);
    // readdir returns null both at the end and on an error; only an errno that was zero before
    // tells the two apart.
    errno = 0;
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..") {
            names.append(name);
        }
    }
    *error = errno;
    ::closedir(dir);
    // readdir gives no particular order, so sorting makes the order of the entries depend on the
    // names alone. The byte comparison puts "B" before "b", which would otherwise count as equal.
    std::sort(names.begin(), names.end(), [](const QByteArray &a, const QByteArray &b) {
        const int folded = QString::compare(QFile::decodeName(a), QFile::decodeName(b), Qt::CaseInsensitive);
        return folded != 0 ? folded < 0 : a < b;
    });
    return names;
}

// Device and inode are compared together, since an inode number is unique only within its file
// system. A failed fstat counts as a different directory.
bool sameDirectory(int fd, dev_t dev, ino_t ino)
{
    struct stat st;
    return ::fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

// sizeHint is only a hint, as links in /proc report a size of 0. Success leaves *error untouched,
// so the caller must set it to 0 first.
QString readLinkAt(int dirFd, const QByteArray &name, qint64 sizeHint, int *error)
{
    QByteArray buffer(qsizetype(qBound<qint64>(qint64(256), sizeHint + 1, qint64(1) << 20)), Qt::Uninitialized);
    for (;;) {
        const ssize_t n = ::readlinkat(dirFd, name.constData(), buffer.data(), size_t(buffer.size()));
        if (n < 0) {
            *error = errno;
            return QString();
        }
        // readlinkat cuts a long target without an error, so a full buffer may be incomplete. With
        // a 300-byte target and hint 0, the first call fills 256 bytes, the buffer grows to 512
        // and the second returns 300.
        if (n < buffer.size()) {
            return QFile::decodeName(buffer.left(n));
        }
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace

// Gives the progress total for addLocalDirectory, or -1 if the directory cannot be opened. It
// opens path anew because walkLocalTree closes the descriptor it gets, and it needs
// localRootDevice to be set. The add filter is not asked, so files it rejects count as well.
qint64 LumArchivePrivate::localTreeSize(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    qint64 total = 0;
    QSet<QPair<quint64, quint64>> linked;
    walkLocalTree(
        fd, path, QString(),
        [this, &total, &linked](int, const QByteArray &, const struct statx &st, const QString &, const QString &) {
            // the data of a file with several names is stored once
            if (S_ISREG(st.stx_mode) && (st.stx_nlink < 2 || !linked.contains(inodeOf(st)))) {
                total += qint64(st.stx_size);
                if (st.stx_nlink > 1) {
                    linked.insert(inodeOf(st));
                }
            }
            // Keep this in step with the test in addLocalEntry, or the total covers other
            // directories than the ones entered there.
            const bool enter = S_ISDIR(st.stx_mode) && (!stayOnFileSystem || deviceOf(st) == localRootDevice);
            return enter ? WalkStep::Descend : WalkStep::Skip;
        });
    return total;
}

// Visits everything below rootFd depth first, a directory before its contents, with a stack of its
// own in place of recursion. The root itself is not passed to visit. The function takes over
// rootFd and closes it on every path. False means that the visitor stopped or that an error was
// set.
bool LumArchivePrivate::walkLocalTree(int rootFd, const QString &localPath, const QString &archivePrefix,
                                      const WalkVisitor &visit)
{
    // One directory on the way down: its sorted names, the index of the next one, and the identity
    // by which the way back up is checked.
    struct Frame {
        QList<QByteArray> names;
        qsizetype next = 0;
        QString localPath;
        QString archivePrefix;
        dev_t dev = 0;
        ino_t ino = 0;
    };
    // Opens the listing of the directory at fd; false when it cannot be read.
    const auto enter = [&](int fd, const QString &path, const QString &prefix, QList<Frame> *stack) {
        struct stat st;
        int error = 0;
        Frame frame{directoryNames(fd, &error), 0, path, prefix, 0, 0};
        // Names read before an error are dropped with the frame, so a partial listing is not
        // walked as if it were complete.
        if (error != 0 || ::fstat(fd, &st) != 0) {
            owner->setError(LumArchive::ReadError,
                            LumArchiveTr::tr("Could not read the directory %1: %2")
                                .arg(path, lumSystemErrorText(error ? error : errno)));
            return false;
        }
        frame.dev = st.st_dev;
        frame.ino = st.st_ino;
        stack->append(std::move(frame));
        return true;
    };

    QList<Frame> stack;
    int fd = rootFd;
    // Here nothing has been visited yet and only the error is set; failures further down call
    // recordFailure as well.
    if (!enter(fd, localPath, archivePrefix, &stack)) {
        ::close(fd);
        return false;
    }
    while (!stack.isEmpty()) {
        // This reference ends with the next enter, which appends to the stack and may move its
        // frames. The child's paths are copied out before that.
        Frame &top = stack.last();
        if (top.next == top.names.size()) {
            stack.removeLast();
            if (stack.isEmpty()) {
                break;
            }
            // Back up by "..", checked against the directory we came from, so
            // that only one descriptor is open however deep the tree is.
            const int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(fd);
            fd = parent;
            if (fd < 0 || !sameDirectory(fd, stack.last().dev, stack.last().ino)) {
                owner->setError(
                    LumArchive::ReadError,
                    LumArchiveTr::tr("The directory %1 was moved while it was added").arg(stack.last().localPath));
                recordFailure();
                if (fd >= 0) {
                    ::close(fd);
                }
                return false;
            }
            continue;
        }
        // The index moves on before the visit, so that coming back from a child directory
        // continues with the following name.
        const QByteArray name = top.names.at(top.next++);
        const QString decoded = QFile::decodeName(name);
        const QString childPath = top.localPath + QLatin1Char('/') + decoded;
        const QString childName =
            top.archivePrefix.isEmpty() ? decoded : top.archivePrefix + QLatin1Char('/') + decoded;
        struct statx st;
        if (!statAt(fd, name, &st)) {
            owner->setError(
                LumArchive::ReadError,
                LumArchiveTr::tr("Failed accessing the file %1 for adding to the archive. The error was: %2")
                    .arg(childPath, lumSystemErrorText(errno)));
            recordFailure();
            ::close(fd);
            return false;
        }
        // Stop ends the whole walk, Skip goes on with the next name, and Descend enters the
        // directory just visited.
        const WalkStep step = visit(fd, name, st, childPath, childName);
        if (step == WalkStep::Stop) {
            ::close(fd);
            return false;
        }
        if (step != WalkStep::Descend) {
            continue;
        }
        // O_NOFOLLOW makes this fail if the directory was replaced by a link after statAt, instead
        // of leading out of the tree.
        const int child = ::openat(fd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
            owner->setError(
                LumArchive::ReadError,
                LumArchiveTr::tr("Could not read the directory %1: %2").arg(childPath, lumSystemErrorText(errno)));
            recordFailure();
            ::close(fd);
            return false;
        }
        if (!enter(child, childPath, childName, &stack)) {
            ::close(child);
            recordFailure();
            ::close(fd);
            return false;
        }
        ::close(fd);
        fd = child;
    }
    ::close(fd);
    return true;
}

// Stores one entry of the walk and decides how it goes on. *ok is only ever cleared here, so a
// failure is remembered while the walk continues; Stop is returned only once writeFailed() is
// true.
LumArchivePrivate::WalkStep LumArchivePrivate::addLocalEntry(int dirFd, const QByteArray &name, const struct statx &st,
                                                             const QString &localPath, const QString &archiveName,
                                                             bool *ok)
{
    const mode_t type = st.stx_mode & S_IFMT;
    if (type == S_IFDIR) {
        const LocalTimes times = timesOf(st);
        const LumLocalIdsScope ids(this, st.stx_uid, st.stx_gid);
        const int fd = ::openat(dirFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // A directory that could not be opened still gets its entry. The walk opens it again to
        // descend, and that is where an error is reported.
        LumLocalExtras local = localExtrasOf(fd, st);
        if (fd >= 0) {
            ::close(fd);
        }
        // The scope object points to local, which is declared first and so destroyed last. Both
        // live until writeDir has returned.
        const LumLocalExtrasScope extras(this, &local);
        if (!owner->writeDir(archiveName, localOwner(st.stx_uid), localGroup(st.stx_gid), st.stx_mode, times.atime,
                             times.mtime, times.btime)) {
            *ok = false;
        }
        if (writeFailed()) {
            return WalkStep::Stop;
        }
        // The mount point has its own entry by now; only its contents are left out.
        if (stayOnFileSystem && deviceOf(st) != localRootDevice) {
            qCDebug(LX_ARCHIVE) << localPath << "is on another file system; not entered";
            return WalkStep::Skip;
        }
        return WalkStep::Descend;
    }
    if (type == S_IFREG || type == S_IFLNK) {
        if (!addLocalFileAt(dirFd, name, st, localPath, archiveName)) {
            *ok = false;
        }
        return writeFailed() ? WalkStep::Stop : WalkStep::Skip;
    }
    if (type == S_IFIFO || type == S_IFCHR || type == S_IFBLK) {
        bool answered = false;
        if (!addLocalSpecialAt(st, archiveName, &answered)) {
            *ok = false;
        }
        // A format that does not answer leaves *ok alone, so a skipped device does not make
        // addLocalDirectory fail. addLocalFile reports UnsupportedError in the same case.
        if (!answered && !writeFailed()) {
            qCWarning(LX_ARCHIVE) << localPath << "is a FIFO or device, which this format cannot hold; skipped";
        }
        return writeFailed() ? WalkStep::Stop : WalkStep::Skip;
    }
    qCWarning(LX_ARCHIVE) << localPath << "is a socket; skipped";
    return WalkStep::Skip;
}

// Descend here means that the entry passes and goes on to addLocalEntry, whatever its type. Skip
// on a directory leaves out everything below it, without asking the filter about the contents.
LumArchivePrivate::WalkStep LumArchivePrivate::filterLocalEntry(const QString &localPath, const QString &archiveName)
{
    bool threw = false;
    if (!addFilter || lumCallHandler(addFilter, &threw, localPath, archiveName)) {
        return WalkStep::Descend;
    }
    // A false result comes from a rejection or from an exception; threw tells them apart, and only
    // the exception cancels.
    if (!threw) {
        return WalkStep::Skip;
    }
    qCWarning(LX_ARCHIVE) << "the add filter threw; canceling the operation";
    owner->setError(LumArchive::CanceledError, LumArchiveTr::tr("The add filter failed; the operation was canceled"));
    recordFailure();
    return WalkStep::Stop;
}

// The format reports back in the request's fields: answered without written is a failure, while
// not answered gives true with nothing stored. Callers must therefore look at answered too.
bool LumArchivePrivate::writeSpecialEntry(LumSpecialEntryWrite *request)
{
    return runWritingHook(request->name, [&] {
        owner->virtual_hook(LumArchiveHookWriteSpecial, request);
        // a format without such entries wrote nothing and failed nothing
        return !request->answered || request->written;
    });
}

bool LumArchivePrivate::addLocalSpecialAt(const struct statx &st, const QString &archiveName, bool *answered)
{
    *answered = false;
    LumSpecialEntryWrite request;
    if (!beginEntry(archiveName, &request.name)) {
        return false;
    }
    // Both callers let only FIFOs and the two kinds of device through, so what is left over is a
    // block device.
    request.type = S_ISFIFO(st.stx_mode) ? LumArchiveEntry::Fifo
        : S_ISCHR(st.stx_mode)           ? LumArchiveEntry::CharDevice
                                         : LumArchiveEntry::BlockDevice;
    request.user = localOwner(st.stx_uid);
    request.group = localGroup(st.stx_gid);
    request.perm = st.stx_mode;
    const LocalTimes times = timesOf(st);
    request.atime = times.atime;
    request.mtime = times.mtime;
    request.ctime = times.btime;
    // stx_rdev is the device the node stands for, unlike stx_dev, the file system it lies on. A
    // FIFO has no such number.
    if (request.type != LumArchiveEntry::Fifo) {
        request.deviceMajor = st.stx_rdev_major;
        request.deviceMinor = st.stx_rdev_minor;
    }
    const LumLocalIdsScope ids(this, st.stx_uid, st.stx_gid);
    const bool ok = writeSpecialEntry(&request);
    *answered = request.answered;
    return ok;
}

// Stores a regular file or a link, in a fixed order: beginEntry settles the name, a hard link is
// tried before the file is opened, the header goes out before the data, and the name is remembered
// for later links at the end.
bool LumArchivePrivate::addLocalFileAt(int dirFd, const QByteArray &name, const struct statx &st,
                                       const QString &localPath, const QString &archiveName)
{
    QString stored;
    if (!beginEntry(archiveName, &stored)) {
        return false;
    }
    const QString user = localOwner(st.stx_uid);
    const QString group = localGroup(st.stx_gid);
    const LumLocalIdsScope ids(this, st.stx_uid, st.stx_gid);
    const LocalTimes times = timesOf(st);
    if (S_ISLNK(st.stx_mode)) {
        int error = 0;
        const QString target = readLinkAt(dirFd, name, qint64(st.stx_size), &error);
        if (error != 0) {
            owner->setError(
                LumArchive::ReadError,
                LumArchiveTr::tr("Could not read the link %1: %2").arg(localPath, lumSystemErrorText(error)));
            recordFailure();
            return false;
        }
        LumLocalExtras local = localExtrasOf(-1, st);
        const LumLocalExtrasScope extras(this, &local);
        return runWritingHook(stored, [&] {
            return owner->doWriteSymLink(stored, target, user, group, st.stx_mode, times.atime, times.mtime,
                                         times.btime);
        });
    }
    bool linked = false;
    const bool linkOk = addAsHardLink(this, st, stored, user, group, times, &linked);
    if (!linkOk || linked) {
        return linkOk;
    }
    const int fd = ::openat(dirFd, name.constData(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    // A source that cannot be read (gone since it was listed included) ends
    // the writing: an archive silently missing it must not replace the old one.
    if (fd < 0) {
        owner->setError(LumArchive::ReadError,
                        LumArchiveTr::tr("Couldn't open file %1: %2").arg(localPath, lumSystemErrorText(errno)));
        recordFailure();
        return false;
    }
    // The name may have come to mean another file since statAt, so the type is checked again on
    // the descriptor.
    struct stat opened;
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        owner->setError(LumArchive::ReadError,
                        LumArchiveTr::tr("%1 doesn't exist or is not a regular file.").arg(localPath));
        recordFailure();
        ::close(fd);
        return false;
    }
    // The header announces the size of the file now open: one listed with 100 bytes that has grown
    // to 150 is announced with 150.
    const qint64 size = opened.st_size;
    LumLocalExtras local = localExtrasOf(fd, st);
    const LumLocalExtrasScope extras(this, &local);
    bool ok = runWritingHook(stored, [&] {
        return owner->doPrepareWriting(stored, user, group, size, st.stx_mode, times.atime, times.mtime, times.btime);
    });
    if (!ok) {
        owner->abortSave();
    }
    // regionsTaken is looked at only after doPrepareWriting has run within the scope of extras. If
    // it is not set, the holes are read and written as zero bytes.
    ok = ok
        && copyLocalData(fd, size, local.regionsTaken ? local.dataRegions : QList<LumDataRegion>(), localPath, stored);
    ::close(fd);
    // Only a name whose data was stored completely may become the target of hard links. The first
    // such name stays, even if the format has no links and each name gets a full copy.
    if (ok && st.stx_nlink > 1 && !localLinks.contains(inodeOf(st))) {
        localLinks.insert(inodeOf(st), stored);
    }
    return ok;
}

// Copies up to *remaining bytes from fd's position; leaves in *remaining
// what the file did not have any more.
bool LumArchivePrivate::copyLocalPiece(int fd, QByteArray *buffer, qint64 *remaining, const QString &localPath,
                                       const QString &stored)
{
    while (*remaining > 0) {
        const ssize_t n = ::read(fd, buffer->data(), size_t(qMin<qint64>(buffer->size(), *remaining)));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            owner->setError(LumArchive::ReadError,
                            LumArchiveTr::tr("Could not read %1: %2").arg(localPath, lumSystemErrorText(errno)));
            recordFailure();
            return false;
        }
        if (n == 0) {
            // The file ended early. This still returns true, and copyLocalData fills up what
            // *remaining says.
            break;
        }
        if (!runWritingHook(stored, [&] { return owner->doWriteData(buffer->constData(), n); })) {
            return false;
        }
        *remaining -= n;
        localDone += n;
        // A false answer cancels the operation in the middle of the entry's data, hence the
        // recorded failure.
        if (!owner->reportProgress(localDone, localTotal)) {
            recordFailure();
            return false;
        }
    }
    return true;
}

// Copies exactly size bytes: the header announcing them is written already.
// Of a file stored with its holes only the regions are read and written;
// the holes count as done all the same.
bool LumArchivePrivate::copyLocalData(int fd, qint64 size, const QList<LumDataRegion> &regions,
                                      const QString &localPath, const QString &stored)
{
    // At least one byte even for an empty file, and no more than the size for a small one.
    QByteArray buffer(qsizetype(qBound<qint64>(1, size, CopyChunk)), '\0');
    const QList<LumDataRegion> pieces = regions.isEmpty() ? QList<LumDataRegion>{{0, size}} : regions;
    qint64 missing = 0;
    qint64 end = 0;
    for (const LumDataRegion &piece : pieces) {
        // Counts the hole before the piece. With regions at 4096 and 12288 of 4096 bytes each and
        // a size of 20480, the holes add 4096 here twice and 4096 after the loop, so localDone
        // grows by 20480 in all.
        localDone += piece.offset - end;
        end = piece.offset + piece.length;
        qint64 remaining = piece.length;
        const bool placed = regions.isEmpty() || ::lseek(fd, off_t(piece.offset), SEEK_SET) >= 0;
        // Once a piece fell short, later ones are not read any more but filled with zeros, as is a
        // piece whose start cannot be reached.
        if (missing == 0 && placed && !copyLocalPiece(fd, &buffer, &remaining, localPath, stored)) {
            return false;
        }
        if (remaining > 0) {
            // The file shrank while it was read: zeros keep the archive
            // readable, and the caller hears of it.
            qCWarning(LX_ARCHIVE) << localPath << "shrank by" << remaining << "bytes; padding with zeros";
            missing += remaining;
            // The buffer may still hold file content from the last read, which must not end up in
            // the padding.
            std::memset(buffer.data(), 0, size_t(buffer.size()));
            while (remaining > 0) {
                const qint64 n = qMin<qint64>(buffer.size(), remaining);
                if (!runWritingHook(stored, [&] { return owner->doWriteData(buffer.constData(), n); })) {
                    return false;
                }
                remaining -= n;
            }
        }
    }
    localDone += size - end;
    if (!runWritingHook(stored, [&] { return owner->doFinishWriting(size); })) {
        return false;
    }
    // Reported only after doFinishWriting, so that the entry is completed at its announced size
    // first.
    if (missing > 0) {
        owner->setError(LumArchive::ReadError, LumArchiveTr::tr("%1 shrank while it was being added").arg(localPath));
        recordFailure();
        return false;
    }
    return true;
}

// Directories and sockets end with OpenError here. A link is stored itself, not the file it leads
// to, and the add filter is not asked.
bool LumArchive::addLocalFile(const QString &fileName, const QString &destName)
{
    if (!d->checkWritable()) {
        return false;
    }
    const QByteArray encoded = QFile::encodeName(fileName);
    struct statx st;
    if (!statAt(AT_FDCWD, encoded, &st)) {
        if (errno == ENOENT || errno == ENOTDIR) {
            setError(OpenError, LumArchiveTr::tr("%1 doesn't exist or is not a regular file.").arg(fileName));
        } else {
            setError(ReadError,
                     LumArchiveTr::tr("Failed accessing the file %1 for adding to the archive. The error was: %2")
                         .arg(fileName, lumSystemErrorText(errno)));
        }
        return false;
    }
    if (S_ISFIFO(st.stx_mode) || S_ISCHR(st.stx_mode) || S_ISBLK(st.stx_mode)) {
        bool answered = false;
        if (!d->addLocalSpecialAt(st, destName, &answered)) {
            return false;
        }
        if (!answered) {
            setError(UnsupportedError,
                     LumArchiveTr::tr("Cannot add %1: this archive format holds no FIFOs or devices").arg(fileName));
            return false;
        }
        return true;
    }
    if (!S_ISREG(st.stx_mode) && !S_ISLNK(st.stx_mode)) {
        setError(OpenError, LumArchiveTr::tr("%1 doesn't exist or is not a regular file.").arg(fileName));
        return false;
    }
    d->localDone = 0;
    // A link has no data to copy, so its total is 0.
    d->localTotal = S_ISREG(st.stx_mode) ? qint64(st.stx_size) : 0;
    if (!d->addLocalFileAt(AT_FDCWD, encoded, st, fileName, destName)) {
        return false;
    }
    // Brings the progress to its end even where no data was copied, as for a file stored as a hard
    // link.
    if (!reportProgress(d->localTotal, d->localTotal)) {
        d->recordFailure();
        return false;
    }
    return true;
}

// Adds what lies below path under destName; path itself gets no entry. If path is a link to a
// directory it is followed, unlike the links found inside.
bool LumArchive::addLocalDirectory(const QString &path, const QString &destName)
{
    if (!d->checkWritable()) {
        return false;
    }
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            setError(OpenError, LumArchiveTr::tr("Directory %1 does not exist").arg(path));
        } else {
            setError(OpenError,
                     LumArchiveTr::tr("Could not read the directory %1: %2").arg(path, lumSystemErrorText(errno)));
        }
        return false;
    }
    struct stat top;
    // Must be set before localTreeSize and the walk, which both compare devices with it.
    d->localRootDevice = ::fstat(fd, &top) == 0 ? quint64(top.st_dev) : 0;
    d->localDone = 0;
    // The extra walk for the total is made only if someone listens to the progress; -1 stands for
    // an unknown total.
    d->localTotal = d->progressHandler ? d->localTreeSize(path) : -1;
    bool entriesOk = true;
    const bool walked =
        d->walkLocalTree(fd, path, destName,
                         [this, &entriesOk](int dirFd, const QByteArray &name, const struct statx &st,
                                            const QString &localPath, const QString &archiveName) {
                             // The filter comes first, so a rejected entry is neither opened nor
                             // written.
                             const auto filtered = d->filterLocalEntry(localPath, archiveName);
                             if (filtered != LumArchivePrivate::WalkStep::Descend) {
                                 return filtered;
                             }
                             return d->addLocalEntry(dirFd, name, st, localPath, archiveName, &entriesOk);
                         });
    // walked is false if the walk broke off; entriesOk is false if it went through but an entry
    // failed on the way.
    if (!walked || !entriesOk) {
        return false;
    }
    // The copied amount can exceed the total, for instance when a file grew: 1000 expected and
    // 1200 copied ends as 1200 of 1200. With an unknown total the copied amount serves for both.
    const qint64 total = d->localTotal < 0 ? d->localDone : qMax(d->localTotal, d->localDone);
    if (!reportProgress(total, total)) {
        d->recordFailure();
        return false;
    }
    return true;
}

// Replaces the previous filter; an empty one lets every entry of a tree pass.
void LumArchive::setAddFilter(AddFilter filter)
{
    d->addFilter = std::move(filter);
}

// Takes effect in addLocalDirectory, for the size count as well as for the entries.
void LumArchive::setStayOnFileSystem(bool stay)
{
    d->stayOnFileSystem = stay;
}

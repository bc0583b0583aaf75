// Extraction to disk. Every file, directory and link is created relative to
// a descriptor of the extraction root, one path component at a time and
// without following symbolic links, so neither a link that the archive
// itself creates nor one already lying below the destination can send data
// outside it. Links at or above the destination are the user's own.

#include "lumarchive.h"
#include "lumarchive_debug_p.h"
#include "lumarchive_p.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <memory>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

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
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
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

bool isPlainName(const QByteArray &name)
{
    return !name.isEmpty() && name != "." && name != ".." && !name.contains('/');
}

// Opens the directory rel (components separated by "/") below rootFd,
// creating missing components when asked; any symbolic link on the way fails.
int openDirectoryBelow(int rootFd, const QString &rel, bool create)
{
    FileDescriptor dir(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
    const QStringList components = rel.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString &component : components) {
        const QByteArray name = QFile::encodeName(component);
        if (!dir.isValid() || !isPlainName(name)) {
            return -1;
        }
        int next = ::openat(dir.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create) {
            if (::mkdirat(dir.get(), name.constData(), 0777) != 0 && errno != EEXIST) {
                return -1;
            }
            next = ::openat(dir.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        dir.reset(next);
    }
    return dir.release();
}

// Creates name in dirFd as a new regular file. Whatever non-directory stood
// there (a link, a hard link to a file elsewhere) is removed first rather than
// written through.
int createFileAt(int dirFd, const QByteArray &name)
{
    const int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(dirFd, name.constData(), flags, 0666);
    if (fd < 0 && errno == EEXIST) {
        struct stat st;
        if (::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)
            && ::unlinkat(dirFd, name.constData(), 0) == 0) {
            fd = ::openat(dirFd, name.constData(), flags, 0666);
        }
    }
    return fd;
}

bool writeFileAt(const LumArchiveFile *file, int dirFd)
{
    const QByteArray name = QFile::encodeName(file->name());
    if (!isPlainName(name)) {
        return false;
    }
    const int fd = createFileAt(dirFd, name);
    if (fd < 0) {
        return false;
    }
    QFile out;
    if (!out.open(fd, QIODevice::ReadWrite, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    std::unique_ptr<QIODevice> in(file->createDevice());
    if (!in) {
        out.close();
        ::unlinkat(dirFd, name.constData(), 0);
        return false;
    }
    const qint64 chunkSize = 1048576;
    QByteArray buffer(qsizetype(qBound<qint64>(qint64(0), file->size(), chunkSize)), Qt::Uninitialized);
    qint64 remaining = file->size();
    while (remaining > 0) {
        const qint64 n = in->read(buffer.data(), qMin(remaining, chunkSize));
        if (n <= 0) {
            break;
        }
        if (out.write(buffer.constData(), n) != n) {
            break;
        }
        remaining -= n;
    }
    out.flush();
    mode_t exec = 0;
    exec |= file->permissions() & 0111;
    struct stat st;
    if (exec && ::fstat(out.handle(), &st) == 0) {
        ::fchmod(out.handle(), (st.st_mode & 07777) | exec);
    }
    out.close();
    return true;
}

bool isInsideRoot(const QString &path, const QString &root)
{
    if (path == root) {
        return true;
    }
    if (!path.startsWith(root)) {
        return false;
    }
    return root.endsWith(QLatin1Char('/')) || path.at(root.size()) == QLatin1Char('/');
}

QString relativeToRoot(const QString &path, const QString &root)
{
    return path == root ? QString() : path.mid(root.size());
}

struct PendingFile {
    const LumArchiveFile *file;
    QString relDir;
};

struct PendingLink {
    QString relDir;
    QString name;
    QString target;
};

// Hard link targets name a path from the archive's root; they are resolved
// below the extraction root, never outside it. Failures are ignored, as
// for symbolic links.
void createHardLink(int rootFd, const PendingLink &link)
{
    const QString target = QDir::cleanPath(link.target);
    QString rel = target.startsWith(QLatin1Char('/')) ? target.mid(1) : target;
    if (rel.isEmpty() || rel == QLatin1String("..") || rel.startsWith(QLatin1String("../"))) {
        return;
    }
    const qsizetype slash = rel.lastIndexOf(QLatin1Char('/'));
    const QByteArray sourceName = QFile::encodeName(slash < 0 ? rel : rel.mid(slash + 1));
    const QByteArray name = QFile::encodeName(link.name);
    const FileDescriptor sourceDir(openDirectoryBelow(rootFd, slash < 0 ? QString() : rel.left(slash), false));
    const FileDescriptor dir(openDirectoryBelow(rootFd, link.relDir, false));
    if (!sourceDir.isValid() || !dir.isValid() || !isPlainName(sourceName) || !isPlainName(name)) {
        return;
    }
    struct stat source;
    struct stat existing;
    if (::fstatat(sourceDir.get(), sourceName.constData(), &source, AT_SYMLINK_NOFOLLOW) != 0) {
        return;
    }
    if (::fstatat(dir.get(), name.constData(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(existing.st_mode) || (existing.st_ino == source.st_ino && existing.st_dev == source.st_dev)) {
            return;
        }
        ::unlinkat(dir.get(), name.constData(), 0);
    }
    ::linkat(sourceDir.get(), sourceName.constData(), dir.get(), name.constData(), 0);
}

} // namespace

bool LumArchiveFile::copyTo(const QString &dest) const
{
    FileDescriptor dir(::open(QFile::encodeName(dest).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir.isValid() && writeFileAt(this, dir.get());
}

bool LumArchiveDirectory::copyTo(const QString &dest, bool recursive) const
{
    const QString root = QDir(dest).absolutePath();
    if (!QDir().mkpath(root)) {
        return false;
    }
    const FileDescriptor rootFd(::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rootFd.isValid()) {
        return false;
    }

    QList<const LumArchiveDirectory *> dirStack{this};
    QStringList pathStack{root};
    QList<PendingFile> files;
    QList<PendingLink> links;
    QList<PendingLink> hardLinks;

    while (!dirStack.isEmpty()) {
        const LumArchiveDirectory *dir = dirStack.takeLast();
        QString path = QDir(pathStack.takeLast()).absolutePath();
        if (!isInsideRoot(path, root)) {
            qCWarning(LX_ARCHIVE) << "Attempted export into folder" << path
                                  << "which is outside of the extraction root folder" << root << "."
                                  << "Changing export of contained files to extraction root folder.";
            path = root;
        }
        const QString relDir = relativeToRoot(path, root);
        const FileDescriptor dirFd(openDirectoryBelow(rootFd.get(), relDir, true));
        if (!dirFd.isValid()) {
            return false;
        }
        const QStringList names = dir->entries();
        for (const QString &name : names) {
            const LumArchiveEntry *child = dir->d->entryMap.value(name);
            if (!child->symLinkTarget().isEmpty()) {
                // A link target on a regular file is a hard link (tar).
                const bool hard = (child->permissions() & S_IFMT) == S_IFREG;
                (hard ? hardLinks : links).append({relDir, name, child->symLinkTarget()});
                continue;
            }
            if (child->isFile()) {
                if (const auto *file = dynamic_cast<const LumArchiveFile *>(child)) {
                    files.append({file, relDir});
                }
            }
            if (recursive && child->isDirectory()) {
                if (const auto *sub = dynamic_cast<const LumArchiveDirectory *>(child)) {
                    dirStack.append(sub);
                    pathStack.append(path + QLatin1Char('/') + name);
                }
            }
        }
    }

    // Links come after every directory exists, so a link can never stand
    // where a directory of the archive is to receive files.
    for (const PendingLink &link : std::as_const(links)) {
        const FileDescriptor dirFd(openDirectoryBelow(rootFd.get(), link.relDir, false));
        const QByteArray name = QFile::encodeName(link.name);
        if (dirFd.isValid() && isPlainName(name)) {
            ::symlinkat(QFile::encodeName(link.target).constData(), dirFd.get(), name.constData());
        }
    }

    std::stable_sort(files.begin(), files.end(), [](const PendingFile &a, const PendingFile &b) {
        return a.file->position() < b.file->position();
    });
    FileDescriptor dirFd;
    QString openRelDir;
    for (const PendingFile &pending : std::as_const(files)) {
        if (!dirFd.isValid() || pending.relDir != openRelDir) {
            dirFd.reset(openDirectoryBelow(rootFd.get(), pending.relDir, false));
            openRelDir = pending.relDir;
        }
        if (!dirFd.isValid() || !writeFileAt(pending.file, dirFd.get())) {
            return false;
        }
    }
    for (const PendingLink &link : std::as_const(hardLinks)) {
        createHardLink(rootFd.get(), link);
    }
    return true;
}

bool LumArchiveFile::copyTo(const QString &dest, LumArchive::ExtractOptions options) const
{
    Q_UNUSED(options);
    return copyTo(dest);
}

bool LumArchiveDirectory::copyTo(const QString &dest, LumArchive::ExtractOptions options,
                                 bool includeSubdirectories) const
{
    Q_UNUSED(options);
    return copyTo(dest, includeSubdirectories);
}

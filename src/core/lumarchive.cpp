#include "lumarchive.h"
#include "lumarchive_debug_p.h"
#include "lumarchive_p.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QThread>
#include <QThreadPool>

#include <cerrno>
#include <cstring>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

// Qt's tr() needs a context class; the public class has no meta-object.
#define LUM_TR(text) QCoreApplication::translate("LumArchive", text)

LumArchive::LumArchive(const QString &fileName)
    : d(new LumArchivePrivate(this))
{
    if (fileName.isEmpty()) {
        qCWarning(LX_ARCHIVE) << "LumArchive: No file name specified";
    }
    d->archiveFileName = fileName;
}

LumArchive::LumArchive(QIODevice *device)
    : d(new LumArchivePrivate(this))
{
    if (!device) {
        qCWarning(LX_ARCHIVE) << "LumArchive: Null device specified";
    }
    d->ioDevice = device;
}

LumArchive::~LumArchive()
{
    d->closeTrackedDevices();
    // Formats close in their own destructors; here only what is owned goes.
    if (d->ownsDevice) {
        delete d->ioDevice;
    }
    delete d->saveTarget;
    delete d->root;
    delete d;
}

bool LumArchive::open(QIODevice::OpenMode mode)
{
    if (isOpen()) {
        close();
    }
    if (!d->archiveFileName.isEmpty() && !createDevice(mode)) {
        return false;
    }
    if (!d->ioDevice) {
        setErrorString(LUM_TR("No filename or device was specified"));
        return false;
    }
    if (!d->ioDevice->isOpen() && !d->ioDevice->open(mode)) {
        setErrorString(LUM_TR("Could not open device in mode %1").arg(int(mode)));
        return false;
    }
    d->openMode = mode;
    delete d->root;
    d->root = nullptr;
    return openArchive(mode);
}

bool LumArchive::createDevice(QIODevice::OpenMode mode)
{
    switch (int(mode)) {
    case QIODevice::ReadOnly:
    case QIODevice::ReadWrite:
        if (!d->archiveFileName.isEmpty()) {
            setDevice(new QFile(d->archiveFileName));
            d->ownsDevice = true;
        }
        return true;
    case QIODevice::WriteOnly:
        if (d->archiveFileName.isEmpty()) {
            return true;
        }
        d->saveTarget = new QSaveFile(d->archiveFileName);
        if (d->archiveFileName.startsWith(QLatin1String("content://"))) {
            d->saveTarget->setDirectWriteFallback(true);
        }
        if (!d->saveTarget->open(QIODevice::WriteOnly)) {
            setErrorString(LUM_TR("QSaveFile creation for %1 failed: %2")
                               .arg(d->archiveFileName, d->saveTarget->errorString()));
            delete d->saveTarget;
            d->saveTarget = nullptr;
            return false;
        }
        setDevice(d->saveTarget);
        return true;
    default:
        setErrorString(LUM_TR("Unsupported mode %1").arg(int(mode)));
        return false;
    }
}

bool LumArchive::close()
{
    if (!isOpen()) {
        setErrorString(LUM_TR("Archive already closed"));
        return false;
    }
    bool result = true;
    d->closeTrackedDevices();
    if (d->ioDevice) {
        result = closeArchive();
        if (!result && d->openMode == QIODevice::WriteOnly) {
            abortSave();
        }
    }
    if (d->ioDevice && d->ioDevice != d->saveTarget) {
        d->ioDevice->close();
    }
    if (d->saveTarget) {
        result = d->saveTarget->commit();
        delete d->saveTarget;
        d->saveTarget = nullptr;
    }
    if (d->ownsDevice) {
        delete d->ioDevice;
        d->ownsDevice = false;
    }
    delete d->root;
    d->root = nullptr;
    d->openMode = QIODevice::NotOpen;
    d->ioDevice = nullptr;
    return result;
}

void LumArchive::abortSave()
{
    if (!d->saveTarget) {
        return;
    }
    d->saveTarget->cancelWriting();
    delete d->saveTarget;
    d->saveTarget = nullptr;
    d->ioDevice = nullptr;
}

bool LumArchive::isOpen() const
{
    return d->openMode != QIODevice::NotOpen;
}

QIODevice::OpenMode LumArchive::mode() const
{
    return d->openMode;
}

QIODevice *LumArchive::device() const
{
    return d->ioDevice;
}

QString LumArchive::fileName() const
{
    return d->archiveFileName;
}

QString LumArchive::errorString() const
{
    return d->errorText;
}

void LumArchive::setErrorString(const QString &errorStr)
{
    d->errorText = errorStr;
    if (d->errorKind == NoError) {
        d->errorKind = ReadError;
    }
}

void LumArchive::setError(Error kind, const QString &text)
{
    d->errorKind = kind;
    d->errorText = text;
}

LumArchive::Error LumArchive::error() const
{
    return d->errorKind;
}

void LumArchive::setProgressHandler(ProgressHandler handler)
{
    d->progressHandler = std::move(handler);
    d->progressReported = -1;
}

bool LumArchive::reportProgress(qint64 done, qint64 total)
{
    if (!d->progressHandler) {
        return true;
    }
    constexpr qint64 step = 64 * 1024;
    const bool atEnd = total >= 0 && done >= total;
    // A smaller figure than the last one starts a new operation.
    if (!atEnd && d->progressReported >= 0 && done >= d->progressReported && done - d->progressReported < step) {
        return true;
    }
    d->progressReported = done;
    if (!d->progressHandler(done, total)) {
        setError(CanceledError, LUM_TR("The operation was canceled"));
        return false;
    }
    return true;
}

void LumArchive::setThreadCount(int count)
{
    d->threadCount = qMax(0, count);
}

int LumArchive::threadCount() const
{
    return d->threadCount;
}

int LumArchive::effectiveThreadCount() const
{
    return d->threadCount > 0 ? d->threadCount : qMax(1, QThread::idealThreadCount());
}

void LumArchive::setThreadPool(QThreadPool *pool)
{
    d->threadPool = pool;
}

QThreadPool *LumArchive::threadPool() const
{
    return d->threadPool ? d->threadPool : QThreadPool::globalInstance();
}

std::unique_ptr<LumArchive> LumArchive::archiveForFile(const QString &fileName)
{
    qCWarning(LX_ARCHIVE) << "archiveForFile: no archive class fits" << fileName;
    return nullptr;
}

void LumArchive::setDevice(QIODevice *dev)
{
    if (d->ownsDevice) {
        delete d->ioDevice;
    }
    d->ioDevice = dev;
    d->ownsDevice = false;
}

void LumArchive::setRootDir(LumArchiveDirectory *rootDir)
{
    delete d->root;
    d->root = rootDir;
}

const LumArchiveDirectory *LumArchive::directory() const
{
    return const_cast<LumArchive *>(this)->rootDir();
}

QIODevice *LumArchivePrivate::trackDevice(const LumArchive *archive, QIODevice *device)
{
    if (archive && device) {
        QList<QPointer<QIODevice>> &list = archive->d->handedOutDevices;
        // Drop the ones their owners deleted already, so the list stays short.
        list.removeIf([](const QPointer<QIODevice> &p) { return p.isNull(); });
        list.append(device);
    }
    return device;
}

void LumArchivePrivate::closeTrackedDevices()
{
    const QList<QPointer<QIODevice>> devices = std::exchange(handedOutDevices, {});
    for (const QPointer<QIODevice> &device : devices) {
        if (device) {
            device->close();
        }
    }
}

QString LumArchivePrivate::ownerName()
{
    const uid_t uid = getuid();
    if (const passwd *pw = getpwuid(uid)) {
        return QString::fromLocal8Bit(pw->pw_name ? pw->pw_name : "");
    }
    return QString::number(uid);
}

QString LumArchivePrivate::groupName()
{
    const gid_t gid = getgid();
    if (const group *gr = getgrgid(gid)) {
        return QString::fromLocal8Bit(gr->gr_name ? gr->gr_name : "");
    }
    return QString::number(gid);
}

QString LumArchivePrivate::localOwner(const QFileInfo &info)
{
    const uint id = info.ownerId();
    auto it = ownerNames.find(id);
    if (it == ownerNames.end()) {
        it = ownerNames.insert(id, info.owner());
    }
    return it.value();
}

QString LumArchivePrivate::localGroup(const QFileInfo &info)
{
    const uint id = info.groupId();
    auto it = groupNames.find(id);
    if (it == groupNames.end()) {
        it = groupNames.insert(id, info.group());
    }
    return it.value();
}

LumArchiveDirectory *LumArchive::rootDir()
{
    if (!d->root) {
        d->root = new LumArchiveDirectory(this, QStringLiteral("/"), int(0x41FF), QDateTime(),
                                          LumArchivePrivate::ownerName(), LumArchivePrivate::groupName(),
                                          QString());
    }
    return d->root;
}

QDateTime LumArchive::dateTimeFromSeconds(quint32 seconds)
{
    if (seconds == 0xFFFFFFFFu) {
        return QDateTime();
    }
    return QDateTime::fromSecsSinceEpoch(qint64(seconds));
}

void LumArchive::virtual_hook(int, void *)
{
}

static LumArchiveDirectory *findOrCreateRecursive(LumArchive *archive, LumArchiveDirectory *root,
                                                  QString path, int depth)
{
    // "a//b" or "a/" would otherwise create a directory with an empty name.
    while (path.size() > 1 && path.endsWith(QLatin1Char('/'))) {
        path.chop(1);
    }
    if (depth > 2500) {
        qCWarning(LX_ARCHIVE) << "path recursion limit exceeded, bailing out";
        return nullptr;
    }
    if (path.isEmpty() || path == QLatin1String("/") || path == QLatin1String(".")) {
        return root;
    }
    const LumArchiveDirectory *holder = nullptr;
    LumArchiveEntry *found = LumArchiveDirectoryPrivate::resolve(root, path, &holder);
    if (found && found->isDirectory()) {
        return static_cast<LumArchiveDirectory *>(found);
    }
    if (found) {
        const auto *file = dynamic_cast<const LumArchiveFile *>(found);
        if (file && file->size() > 0) {
            qCWarning(LX_ARCHIVE) << path
                                  << "is normal file, but there are file paths in the archive assuming it is a "
                                     "directory, bailing out";
            return nullptr;
        }
        qCDebug(LX_ARCHIVE) << path << " is an empty file, assuming it is actually a directory and replacing";
        const_cast<LumArchiveDirectory *>(holder)->removeEntry(found);
        delete found;
    }
    LumArchiveDirectory *parent = root;
    QString name = path;
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash >= 0) {
        parent = findOrCreateRecursive(archive, root, path.left(slash), depth + 1);
        name = path.mid(slash + 1);
    }
    if (!parent) {
        return nullptr;
    }
    auto *dir = new LumArchiveDirectory(archive, name, int(root->permissions()), root->date(), root->user(),
                                        root->group(), QString());
    return parent->addEntryV2(dir) ? dir : nullptr;
}

LumArchiveDirectory *LumArchive::findOrCreate(const QString &path)
{
    return findOrCreateRecursive(this, rootDir(), path, 0);
}

// Writing front end: forwards to the format's slots with a few rules of its own.

bool LumArchive::writeDir(const QString &name, const QString &user, const QString &group, mode_t perm,
                          const QDateTime &atime, const QDateTime &mtime, const QDateTime &ctime)
{
    return doWriteDir(name, user, group, perm | 0x4000, atime, mtime, ctime);
}

bool LumArchive::writeSymLink(const QString &name, const QString &target, const QString &user,
                              const QString &group, mode_t perm, const QDateTime &atime, const QDateTime &mtime,
                              const QDateTime &ctime)
{
    return doWriteSymLink(name, target, user, group, perm, atime, mtime, ctime);
}

bool LumArchive::prepareWriting(const QString &name, const QString &user, const QString &group, qint64 size,
                                mode_t perm, const QDateTime &atime, const QDateTime &mtime,
                                const QDateTime &ctime)
{
    if (!doPrepareWriting(name, user, group, size, perm, atime, mtime, ctime)) {
        abortSave();
        return false;
    }
    return true;
}

bool LumArchive::writeData(const char *data, qint64 size)
{
    return doWriteData(data, size);
}

bool LumArchive::writeData(QByteArrayView data)
{
    return doWriteData(data.data(), data.size());
}

bool LumArchive::finishWriting(qint64 size)
{
    return doFinishWriting(size);
}

bool LumArchive::writeFile(const QString &name, QByteArrayView data, mode_t perm, const QString &user,
                           const QString &group, const QDateTime &atime, const QDateTime &mtime,
                           const QDateTime &ctime)
{
    if (!doPrepareWriting(name, user, group, data.size(), perm, atime, mtime, ctime)) {
        abortSave();
        return false;
    }
    if (data.data() && data.size() > 0 && !doWriteData(data.data(), data.size())) {
        return false;
    }
    return doFinishWriting(data.size());
}

bool LumArchive::doWriteData(const char *data, qint64 size)
{
    // After abortSave there is no device left; nothing may be written anywhere.
    if (!d->ioDevice) {
        return false;
    }
    if (d->ioDevice->write(data, size) != size) {
        setErrorString(LUM_TR("Writing failed: %1").arg(d->ioDevice->errorString()));
        abortSave();
        return false;
    }
    return true;
}

static QString localSymLinkTarget(const QString &fileName, const QFileInfo &info)
{
    char buffer[4097];
    const QByteArray encoded = QFile::encodeName(fileName);
    const ssize_t length = readlink(encoded.constData(), buffer, sizeof(buffer) - 1);
    if (length > 0) {
        buffer[length] = '\0';
        return QString::fromLocal8Bit(buffer, length);
    }
    return info.symLinkTarget();
}

bool LumArchive::addLocalFile(const QString &fileName, const QString &destName)
{
    const QFileInfo info(fileName);
    if (!info.isFile() && !info.isSymLink()) {
        setErrorString(LUM_TR("%1 doesn't exist or is not a regular file.").arg(fileName));
        return false;
    }
    struct stat st;
    if (::lstat(QFile::encodeName(fileName).constData(), &st) != 0) {
        setErrorString(LUM_TR("Failed accessing the file %1 for adding to the archive. The error was: %2")
                           .arg(fileName, QString::fromLocal8Bit(strerror(errno))));
        return false;
    }
    const QString user = d->localOwner(info);
    const QString group = d->localGroup(info);
    const LumLocalIdsScope ids(d, st.st_uid, st.st_gid);
    const QDateTime atime = info.fileTime(QFileDevice::FileAccessTime);
    const QDateTime mtime = info.fileTime(QFileDevice::FileModificationTime);
    const QDateTime ctime = info.fileTime(QFileDevice::FileBirthTime);

    if (info.isSymLink()) {
        return doWriteSymLink(destName, localSymLinkTarget(fileName, info), user, group, st.st_mode, atime,
                              mtime, ctime);
    }

    const qint64 size = info.size();
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        setErrorString(LUM_TR("Couldn't open file %1: %2").arg(fileName, file.errorString()));
        return false;
    }
    if (!doPrepareWriting(destName, user, group, size, st.st_mode, atime, mtime, ctime)) {
        abortSave();
        return false;
    }
    QByteArray buffer(qsizetype(qBound<qint64>(qint64(0), size, qint64(1048576))), Qt::Uninitialized);
    // Never pass more than the announced size: a file that grows while it is
    // being added must not run past the header that was already written.
    qint64 remaining = size;
    for (;;) {
        const qint64 n = remaining > 0 ? file.read(buffer.data(), qMin<qint64>(buffer.size(), remaining)) : 0;
        if (n <= 0) {
            return doFinishWriting(size);
        }
        if (!doWriteData(buffer.constData(), n)) {
            return false;
        }
        remaining -= n;
    }
}

bool LumArchive::addLocalDirectory(const QString &path, const QString &destName)
{
    const QDir dir(path);
    if (!dir.exists()) {
        setErrorString(LUM_TR("Directory %1 does not exist").arg(path));
        return false;
    }
    // QDir::System as well: without it a symbolic link whose target is gone
    // would be left out silently. Other special files are skipped below.
    const QStringList names =
        dir.entryList(QDir::Dirs | QDir::Files | QDir::Drives | QDir::Hidden | QDir::System);
    for (const QString &name : names) {
        if (name == QLatin1String(".") || name == QLatin1String("..")) {
            continue;
        }
        const QString localName = path + QLatin1Char('/') + name;
        const QString archiveName = destName.isEmpty() ? name : destName + QLatin1Char('/') + name;
        const QFileInfo info(localName);
        if (info.isFile() || info.isSymLink()) {
            addLocalFile(localName, archiveName);
        } else if (info.isDir()) {
            struct stat st;
            mode_t perm = 0x4000;
            if (::lstat(QFile::encodeName(localName).constData(), &st) == 0) {
                perm = st.st_mode | 0x4000;
            }
            const LumLocalIdsScope ids(d, info.ownerId(), info.groupId());
            doWriteDir(archiveName, d->localOwner(info), d->localGroup(info), perm, info.fileTime(QFileDevice::FileAccessTime),
                       info.fileTime(QFileDevice::FileModificationTime),
                       info.fileTime(QFileDevice::FileBirthTime));
            addLocalDirectory(localName, archiveName);
        }
    }
    return true;
}

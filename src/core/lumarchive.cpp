/*
 * Carries an archive through opening, reading or writing, and closing, and leaves the format's own
 * work to virtual hooks such as openArchive(), doWriteData() and closeArchive(). open() settles
 * which device the format works on: the caller's device, a file, a save file, or a temporary copy
 * of input that cannot seek. Writing calls first pass the state check and the name cleaning, then
 * run the hook and judge its result. The state in the private class ties these together: the first
 * write failure is kept there, blocks further writing, and is what close() reports. The entry tree
 * hangs off a root directory made on first use, and missing parents are filled in as paths are
 * looked up.
 */
#include "lumarchive.h"
#include "lumaccounts_p.h"
#include "lumarchive_debug_p.h"
#include "lumarchive_p.h"
#include "lumcallback_p.h"
#include "lumcrypto_p.h"
#include "lumsavefile_p.h"
#include "lumsequentialread_p.h"
#include "lumcompressiondevice.h"
#include "lumcompressiondevice_p.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTemporaryFile>
#include <QThread>
#include <QThreadPool>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

QString lumSystemErrorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The system error code is trusted only for file devices, because for other devices errno may stem
// from an unrelated call. The caller has to clear errno before the write and pass it right after,
// as doWriteData() does; with 0 the device's own text is used.
QString lumWriteErrorText(const QIODevice *dev, int osError)
{
    if (qobject_cast<const QFileDevice *>(dev) && osError != 0) {
        return lumSystemErrorText(osError);
    }
    const QString text = dev ? dev->errorString() : QString();
    // A device that took fewer bytes than it was given without saying why
    // shows QIODevice's default text, which tells nothing; a fresh buffer
    // shows it too, in the language in use.
    if (text.isEmpty() || text == QBuffer().errorString()) {
        return LumArchiveTr::tr("The device took no more data");
    }
    return text;
}

namespace {

// Added to the permissions in writeDir(), so that a format receives a full mode: 0755 becomes
// 040755.
constexpr mode_t DirectoryTypeBit = S_IFDIR;

} // namespace

// An empty name is only logged here; the failure comes from open(), which then finds neither a
// name nor a device.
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

// Devices handed out to callers are closed first, while the device they may read from still
// exists. The save target is deleted by its own pointer; ownsDevice is false when ioDevice points
// to it, so it is not deleted twice.
LumArchive::~LumArchive()
{
    d->closeTrackedDevices();
    // Formats close in their own destructors; here only what is owned goes.
    if (d->ownsDevice) {
        delete d->ioDevice;
    }
    if (d->ownsSequentialSource) {
        delete d->sequentialSource;
    }
    delete d->saveTarget;
    delete d->root;
    LumCrypto::wipe(d->password);
    delete d;
}

// A failure before openMode is set leaves the archive not open. A later one leaves isOpen() true
// with the state OpenFailed, and close(), or the next open(), then cleans up without running the
// format's closeArchive().
bool LumArchive::open(QIODevice::OpenMode mode)
{
    if (isOpen()) {
        close();
    }
    if (!d->archiveFileName.isEmpty() && !createDevice(mode)) {
        return false;
    }
    if (!d->ioDevice) {
        setError(OpenError, LumArchiveTr::tr("No filename or device was specified"));
        return false;
    }
    // A device that is open already is used as it is; this also covers the save target, which
    // createDevice() has opened.
    if (!d->ioDevice->isOpen() && !d->ioDevice->open(mode)) {
        setError(OpenError, d->openFailureText(mode, d->ioDevice->errorString()));
        return false;
    }
    // The order matters: resetWriteState() derives the state from openMode.
    d->openMode = mode;
    d->resetWriteState();
    delete d->root;
    d->root = nullptr;
    // Only plain reading can work on a copy, since changes made to a temporary file would not
    // reach the original device.
    if (mode == QIODevice::ReadOnly && d->needsCopy() && !d->copySequentialInput()) {
        d->state = LumArchivePrivate::State::OpenFailed;
        return false;
    }
    bool opened = false;
    const LumStatus said = d->collect([&] { opened = openArchive(mode); });
    if (!opened) {
        // Nothing of a failed open may reach the file: close() then skips
        // the format's finishing writes.
        d->state = LumArchivePrivate::State::OpenFailed;
        // The general text is used only when the format gave no reason of its own, so that a more
        // exact error is not overwritten.
        if (said.isOk()) {
            setError(FormatError, LumArchiveTr::tr("Could not open %1").arg(d->targetName()));
        }
    }
    return opened;
}

bool LumArchive::createDevice(QIODevice::OpenMode mode)
{
    // The mode is compared as a whole, not bit by bit, so a combination such as WriteOnly with
    // Truncate falls to the default branch and is refused.
    switch (int(mode)) {
    case QIODevice::ReadOnly:
    case QIODevice::ReadWrite:
        if (!d->archiveFileName.isEmpty()) {
            // setDevice() clears ownsDevice, so the flag has to be set after it, not before.
            setDevice(new QFile(d->archiveFileName));
            d->ownsDevice = true;
        }
        return true;
    case QIODevice::WriteOnly:
        if (d->archiveFileName.isEmpty()) {
            return true;
        }
        // Writing goes to a save file, so that the target is replaced only when close() finishes
        // it; abortSave() can still drop everything until then.
        d->saveTarget = new LumSaveFile(d->archiveFileName);
        if (d->archiveFileName.startsWith(QLatin1String("content://"))) {
            d->saveTarget->setDirectWriteFallback(true);
        }
        if (!d->saveTarget->open(QIODevice::WriteOnly)) {
            setError(OpenError, d->openFailureText(mode, d->saveTarget->errorString()));
            delete d->saveTarget;
            d->saveTarget = nullptr;
            return false;
        }
        // The device is left marked as not owned: saveTarget is the owning pointer, and ioDevice
        // is a second name for the same object that abortSave() has to clear along with it.
        setDevice(d->saveTarget);
        return true;
    default:
        setError(OpenError, d->unsupportedModeText());
        return false;
    }
}

// Works from the outside in: handed-out devices, an unfinished file, the format's closing writes,
// the device, the sequential source, and last the commit of the save file. Later steps still run
// after a failure, so that everything is released, and the result turns false.
bool LumArchive::close()
{
    using State = LumArchivePrivate::State;
    if (d->state == State::Closed) {
        setError(OpenError, LumArchiveTr::tr("Archive already closed"));
        return false;
    }
    bool result = true;
    d->closeTrackedDevices();
    if (d->state == State::OpenFailed) {
        abortSave();
    } else if (d->state != State::Aborted && d->ioDevice) {
        if (d->state == State::WritingFile) {
            // A file begun with prepareWriting() but not ended by the caller is finished here with
            // the number of bytes that were written for it.
            d->finishUnfinishedFile();
        }
        // Asked a second time because finishing the file may have failed, and abortSave() then has
        // cleared the device.
        if (d->ioDevice) {
            result = d->runWritingHook(QString(), [this] { return closeArchive(); });
            if (!result) {
                abortSave();
            }
        }
    }
    // The save target is left out here, since finish() below has to end it; any other device is
    // closed now, and an error that shows only on closing counts as a failed write.
    if (d->ioDevice && d->ioDevice != d->saveTarget && !d->closeWrittenDevice()) {
        result = false;
    }
    d->releaseSequentialSource();
    if (d->saveTarget) {
        QString reason;
        if (!d->saveTarget->finish(&reason)) {
            setError(WriteError, LumArchiveTr::tr("Could not write %1: %2").arg(d->archiveFileName, reason));
            result = false;
        }
        delete d->saveTarget;
        d->saveTarget = nullptr;
    }
    if (d->ownsDevice) {
        delete d->ioDevice;
        d->ownsDevice = false;
    }
    delete d->root;
    d->root = nullptr;
    // Set before resetWriteState(), which turns NotOpen into the state Closed.
    d->openMode = QIODevice::NotOpen;
    d->ioDevice = nullptr;
    // Has to come before resetWriteState(), which clears the stored failure. Steps after the first
    // failure may have replaced the current error text with a less useful one.
    if (d->state == State::WriteFailed) {
        // What failed first is what the caller needs to know.
        LumArchivePrivate::setError(this, d->failure);
        result = false;
    }
    d->resetWriteState();
    return result;
}

// Drops a save file and leaves its target as it was; without a save target it does nothing, so an
// archive on the caller's own device keeps that device. The pointer to the device is cleared as
// well, because it named the object just deleted, and doWriteData() and checkWritable() both test
// it.
void LumArchive::abortSave()
{
    if (!d->saveTarget) {
        return;
    }
    d->saveTarget->cancelWriting();
    delete d->saveTarget;
    d->saveTarget = nullptr;
    d->ioDevice = nullptr;
    // Only a state that still allows writing becomes Aborted. After recordFailure() the state is
    // WriteFailed already and has to stay so, because close() reports the stored failure by it.
    if (d->writing()) {
        d->state = LumArchivePrivate::State::Aborted;
    }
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

// Sets a text without a kind: an earlier kind is kept, and ReadError is assumed when there was
// none. The status is collected as text only, which hookResult() treats differently from an error
// with a kind.
void LumArchive::setErrorString(const QString &errorStr)
{
    d->errorText = errorStr;
    if (d->errorKind == NoError) {
        d->errorKind = ReadError;
    }
    d->collected.update(LumStatus::textOnly(d->errorKind, errorStr));
}

void LumArchive::setError(Error kind, const QString &text)
{
    d->errorKind = kind;
    d->errorText = text;
    d->collected.update(LumStatus(kind, text));
}

LumArchive::Error LumArchive::error() const
{
    return d->errorKind;
}

void LumArchive::setProgressHandler(ProgressHandler handler)
{
    d->progressHandler = std::move(handler);
    // A negative value means that nothing was reported yet, so the new handler hears of the very
    // first figure.
    d->progressReported = -1;
}

// Calls the handler at most about once per 64 KiB, and returns false when the operation has to
// stop. After a report at 100000, a call with 150000 is skipped, as 50000 is below 65536, while
// 165536 is reported. The end is reported whatever the distance.
bool LumArchive::reportProgress(qint64 done, qint64 total)
{
    if (!d->progressHandler) {
        return true;
    }
    constexpr qint64 step = 64 * 1024;
    // A negative total stands for an unknown size; then no figure counts as the end.
    const bool atEnd = total >= 0 && done >= total;
    // A smaller figure than the last one starts a new operation.
    if (!atEnd && d->progressReported >= 0 && done >= d->progressReported && done - d->progressReported < step) {
        return true;
    }
    d->progressReported = done;
    bool threw = false;
    // A handler that throws counts as one that asks to cancel, with its own message.
    if (!lumCallHandler(d->progressHandler, &threw, done, total)) {
        if (threw) {
            qCWarning(LX_ARCHIVE) << "the progress handler threw; canceling the operation";
        }
        setError(CanceledError,
                 threw ? LumArchiveTr::tr("The progress handler failed; the operation was canceled")
                       : LumArchiveTr::tr("The operation was canceled"));
        return false;
    }
    return true;
}

void LumArchive::setPassword(const QString &password)
{
    QMutexLocker locker(&d->passwordLock);
    LumCrypto::wipe(d->password);
    d->password = password;
}

void LumArchive::setPasswordHandler(PasswordHandler handler)
{
    QMutexLocker locker(&d->passwordLock);
    d->passwordHandler = std::move(handler);
}

// Gives the stored password first, and asks the handler when there is none or when the last one
// was wrong. An empty answer means that no password is available.
QString LumArchivePrivate::passwordFor(const QString &entryPath, bool lastWasWrong)
{
    LumArchive::PasswordHandler handler;
    {
        QMutexLocker locker(&passwordLock);
        if (!lastWasWrong && !password.isEmpty()) {
            return password;
        }
        // The handler is copied under the lock and called after it is released. It may therefore
        // take its time or call setPassword() itself, which would deadlock if the lock were still
        // held.
        handler = passwordHandler;
    }
    if (!handler) {
        return QString();
    }
    bool threw = false;
    QString answer = lumCallForValue<QString>(handler, &threw, entryPath);
    if (threw) {
        qCWarning(LX_ARCHIVE) << "the password handler threw; no password for" << entryPath;
    }
    return answer;
}

// Keeps a password that proved right, so that passwordFor() returns it for later entries without
// asking the handler again. The old one is wiped before it is replaced.
void LumArchivePrivate::passwordWorked(const QString &worked)
{
    QMutexLocker locker(&passwordLock);
    if (password != worked) {
        LumCrypto::wipe(password);
        password = worked;
    }
}

bool LumArchivePrivate::hasPassword() const
{
    QMutexLocker locker(&passwordLock);
    return !password.isEmpty();
}

bool LumArchivePrivate::hasPasswordHandler() const
{
    QMutexLocker locker(&passwordLock);
    return bool(passwordHandler);
}

// 0 leaves the choice to effectiveThreadCount(), which then takes the machine's ideal count;
// negative values are treated as 0.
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

// 0 switches the limit off: copySequentialInput() checks it only when it is above 0.
void LumArchive::setTemporaryCopyLimit(qint64 bytes)
{
    d->temporaryCopyLimit = qMax<qint64>(0, bytes);
}

qint64 LumArchive::temporaryCopyLimit() const
{
    return d->temporaryCopyLimit;
}

void LumArchive::setMemoryLimit(qint64 bytes)
{
    d->memoryLimit = qMax<qint64>(0, bytes);
}

qint64 LumArchive::memoryLimit() const
{
    return d->memoryLimit;
}

// Deletes the former device if it was owned and takes the new one as not owned. A caller that
// hands over ownership sets ownsDevice afterwards.
void LumArchive::setDevice(QIODevice *dev)
{
    if (d->ownsDevice) {
        delete d->ioDevice;
    }
    d->ioDevice = dev;
    d->ownsDevice = false;
}

// Takes ownership of the new root. The old tree is deleted, so pointers to its entries must not be
// used afterwards.
void LumArchive::setRootDir(LumArchiveDirectory *rootDir)
{
    delete d->root;
    d->root = rootDir;
}

// The cast is needed because the tree is made on first use by rootDir(), which is not const.
const LumArchiveDirectory *LumArchive::directory() const
{
    return const_cast<LumArchive *>(this)->rootDir();
}

// Remembers a device given to a caller, so that close() and the destructor can close it before the
// archive's own device goes. The caller may delete it at any time; the guarded pointer then turns
// null.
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
    // The list is emptied before the loop, so nothing that closing a device sets off can change
    // the list being walked.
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
    const QString name = LumAccounts::userName(uid);
    return name.isEmpty() ? QString::number(uid) : name;
}

QString LumArchivePrivate::groupName()
{
    const gid_t gid = getgid();
    const QString name = LumAccounts::groupName(gid);
    return name.isEmpty() ? QString::number(gid) : name;
}

// Looks a uid up once and keeps the answer, even an empty one, so that many entries of an unknown
// owner cost one lookup. Unlike ownerName(), it does not fall back to the number.
QString LumArchivePrivate::localOwner(uint uid)
{
    auto it = ownerNames.find(uid);
    if (it == ownerNames.end()) {
        it = ownerNames.insert(uid, LumAccounts::userName(uid_t(uid)));
    }
    return it.value();
}

QString LumArchivePrivate::localGroup(uint gid)
{
    auto it = groupNames.find(gid);
    if (it == groupNames.end()) {
        it = groupNames.insert(gid, LumAccounts::groupName(gid_t(gid)));
    }
    return it.value();
}

LumArchiveDirectory *LumArchive::rootDir()
{
    if (!d->root) {
        // A root made here is a fallback for formats that have not set one. Its permissions, date
        // and owner also serve as the pattern for directories that findOrCreateBelow() makes.
        d->root = new LumArchiveDirectory(this, QStringLiteral("/"), int(0x41FF), QDateTime(),
                                          LumArchivePrivate::ownerName(), LumArchivePrivate::groupName(), QString());
    }
    return d->root;
}

QDateTime LumArchive::dateTimeFromSeconds(quint32 seconds)
{
    // The largest 32-bit value is taken as no time at all and gives an invalid date; 0 is a valid
    // time, the start of 1970 in UTC.
    if (seconds == 0xFFFFFFFFu) {
        return QDateTime();
    }
    return QDateTime::fromSecsSinceEpoch(qint64(seconds));
}

void LumArchive::virtual_hook(int, void *)
{
}

// More directories than this created by one call means a crafted archive.
static constexpr int MaxCreatedLevels = 2501;

static LumArchiveDirectory *findOrCreateBelow(LumArchive *archive, LumArchiveDirectory *root, LumArchiveDirectory *dir,
                                              const QStringList &components);

// Finds or creates the directory at path, walking its cleaned components
// once: the cost grows with the depth, not with its square.
static LumArchiveDirectory *findOrCreatePath(LumArchive *archive, LumArchiveDirectory *root, const QString &path)
{
    QString clean = QDir::cleanPath(path);
    if (clean.startsWith(QLatin1Char('/'))) {
        clean.remove(0, 1);
    }
    // Entries of one directory tend to follow each other, so the last directory found is kept at
    // the root. With "a/b" kept, "a/b/c" starts there and only "c" is looked up. For "a/bc" the
    // text also matches, but the next character is no slash, so the walk starts at the root. The
    // kept pointer is used only while the generation is unchanged.
    LumArchiveDirectoryPrivate *cache = LumArchiveDirectoryPrivate::get(root);
    LumArchiveDirectory *dir = root;
    QStringView rest(clean);
    const qsizetype known = cache->lastPath.size();
    if (cache->lastDir && cache->lastGeneration == LumArchiveDirectoryPrivate::generation && known > 0
        && clean.startsWith(cache->lastPath) && (clean.size() == known || clean.at(known) == QLatin1Char('/'))) {
        dir = cache->lastDir;
        rest = rest.mid(known);
    }
    QStringList components;
    for (const QStringView part : rest.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        // only "." itself keeps one after cleaning
        if (part != QLatin1String(".")) {
            components.append(part.toString());
        }
    }
    LumArchiveDirectory *found = findOrCreateBelow(archive, root, dir, components);
    // A failed walk stores null, which makes the next call start from the root again.
    cache->lastDir = found;
    cache->lastPath = found ? clean : QString();
    // Read after the walk, so that changes the walk itself made to the tree do not void the entry
    // just stored.
    cache->lastGeneration = LumArchiveDirectoryPrivate::generation;
    return found;
}

// Walks components below dir, creating what is missing.
static LumArchiveDirectory *findOrCreateBelow(LumArchive *archive, LumArchiveDirectory *root, LumArchiveDirectory *dir,
                                              const QStringList &components)
{
    // Stops at the first component that is missing or not a directory; dir is then the deepest
    // directory that exists, and existing is the index of the component below it.
    qsizetype existing = 0;
    for (; existing < components.size(); ++existing) {
        LumArchiveEntry *child = LumArchiveDirectoryPrivate::get(dir)->child(components.at(existing));
        if (!child || !child->isDirectory()) {
            break;
        }
        dir = static_cast<LumArchiveDirectory *>(child);
    }
    if (existing == components.size()) {
        return dir;
    }
    // Only the levels still to be made count, not those already there, and the test comes before
    // anything is created: 2501 missing levels pass, 2502 are refused.
    if (components.size() - existing > MaxCreatedLevels) {
        qCWarning(LX_ARCHIVE) << "path recursion limit exceeded, bailing out";
        return nullptr;
    }
    // Something other than a directory holds the name. A file with content ends the lookup, since
    // replacing it would lose data; an empty file, or an entry that is no file, gives way to a
    // directory.
    if (LumArchiveEntry *inTheWay = LumArchiveDirectoryPrivate::get(dir)->child(components.at(existing))) {
        const QString prefix = components.mid(0, existing + 1).join(QLatin1Char('/'));
        const auto *file = dynamic_cast<const LumArchiveFile *>(inTheWay);
        if (file && file->size() > 0) {
            qCWarning(LX_ARCHIVE) << prefix
                                  << "is normal file, but there are file paths in the archive assuming it is a "
                                     "directory, bailing out";
            return nullptr;
        }
        qCDebug(LX_ARCHIVE) << prefix << " is an empty file, assuming it is actually a directory and replacing";
        // The entry is taken out of its parent before it is deleted, so the tree does not keep a
        // pointer to freed memory.
        dir->removeEntry(inTheWay);
        delete inTheWay;
    }
    for (qsizetype i = existing; i < components.size(); ++i) {
        auto *created = new LumArchiveDirectory(archive, components.at(i), int(root->permissions()), root->date(),
                                                root->user(), root->group(), QString());
        // Marks a directory that the archive did not list itself but that a path below it calls
        // for.
        LumArchiveDirectoryPrivate::get(created)->implied = true;
        if (!dir->addEntryV2(created)) {
            return nullptr;
        }
        dir = created;
    }
    return dir;
}

LumArchiveDirectory *LumArchive::findOrCreate(const QString &path)
{
    return findOrCreatePath(this, rootDir(), path);
}

// Splits a path into its directory, made if missing, and its last component. "/a/b/c.txt" gives
// "c.txt" and the directory a/b; "c.txt" alone has no slash and gives the root. The result is null
// when the directory cannot be made.
LumArchiveDirectory *LumArchive::findOrCreateParent(const QString &path, QString *baseName)
{
    QString clean = QDir::cleanPath(path);
    while (clean.startsWith(QLatin1Char('/'))) {
        clean.remove(0, 1);
    }
    const qsizetype slash = clean.lastIndexOf(QLatin1Char('/'));
    *baseName = clean.mid(slash + 1);
    return slash < 0 ? rootDir() : findOrCreate(clean.left(slash));
}

// Takes a function rather than a finished text, so that the message is translated when it is
// needed, in the language in use then.
void LumArchive::setCannotWriteText(const char *formatName, QString (*text)())
{
    d->cannotWriteFormat = formatName;
    d->cannotWriteText = text;
}

// Life cycle helpers.

QString LumArchivePrivate::unsupportedModeText() const
{
    return LumArchiveTr::tr("Could not open %1: only reading, writing, or reading and writing without further flags "
                            "is supported")
        .arg(targetName());
}

QString LumArchivePrivate::openFailureText(QIODevice::OpenMode mode, const QString &reason) const
{
    // Only the read and write bits decide here, unlike in createDevice(), so a mode with further
    // flags still gets a fitting text.
    switch (int(mode & QIODevice::ReadWrite)) {
    case QIODevice::ReadOnly:
        return LumArchiveTr::tr("Could not open %1 for reading: %2").arg(targetName(), reason);
    case QIODevice::WriteOnly:
        return LumArchiveTr::tr("Could not open %1 for writing: %2").arg(targetName(), reason);
    case QIODevice::ReadWrite:
        return LumArchiveTr::tr("Could not open %1 for reading and writing: %2").arg(targetName(), reason);
    default:
        return LumArchiveTr::tr("Could not open %1: %2").arg(targetName(), reason);
    }
}

// An empty status text is read as data that ended too early. Without an archive to hold the error,
// the reason only goes to the log.
void LumArchivePrivate::failEntryRead(LumArchive *archive, const QString &name, const LumStatus &status)
{
    const QString why =
        status.text().isEmpty() ? LumArchiveTr::tr("the archive ends before the entry does") : status.text();
    qCWarning(LX_ARCHIVE).noquote() << "Cannot read" << name << ":" << why;
    if (archive) {
        archive->setError(status.kind(), LumArchiveTr::tr("Could not read %1: %2").arg(name, why));
    }
}

QString LumArchivePrivate::targetName() const
{
    if (!archiveFileName.isEmpty()) {
        return archiveFileName;
    }
    return LumArchiveTr::tr("the archive's device");
}

// ReadWrite contains the WriteOnly bit and therefore starts as Writing. Clearing the two warning
// flags lets each opened archive warn once about changed names.
void LumArchivePrivate::resetWriteState()
{
    if (openMode == QIODevice::NotOpen) {
        state = State::Closed;
    } else {
        state = openMode & QIODevice::WriteOnly ? State::Writing : State::Reading;
    }
    failure = LumStatus();
    currentFileName.clear();
    currentFileBytes = 0;
    warnedLeadingSlash = false;
    warnedDotDot = false;
    localLinks.clear();
}

// A compression device seeks only by decoding again from the start, which
// the formats' random access would make quadratic; it is copied like a pipe.
bool LumArchivePrivate::needsCopy() const
{
    return ioDevice->isSequential() || qobject_cast<LumCompressionDevice *>(ioDevice);
}

// Asks the format whether the bytes read so far, and size more at data,
// can start an archive of its kind.
LumStartCheck::Verdict LumArchivePrivate::checkStart(LumStartCheck *check, const char *data, qint64 size)
{
    check->head.append(data, qsizetype(size));
    // Set before the hook is called, so a format that does not answer it accepts any start; the
    // base virtual_hook() does nothing.
    check->verdict = LumStartCheck::Accepted;
    owner->virtual_hook(LumArchiveHookCheckStart, check);
    if (check->verdict != LumStartCheck::NeedMore) {
        check->head = QByteArray();
    }
    return check->verdict;
}

// The device cannot seek: its bytes are copied to a temporary file, which
// the format then reads. What cannot start an archive of the format is
// refused at its first bytes, and the copy stops at temporaryCopyLimit()
// or when the progress handler cancels; the temporary file goes with it.
bool LumArchivePrivate::copySequentialInput()
{
    auto copy = std::make_unique<QTemporaryFile>(QDir::tempPath() + QLatin1String("/lumarchive-XXXXXX"));
    if (!copy->open()) {
        owner->setError(
            LumArchive::WriteError,
            LumArchiveTr::tr("Could not create a temporary copy of %1: %2").arg(targetName(), copy->errorString()));
        return false;
    }
    // Some sequential devices return -1 at their normal end too. The read below counts as failed
    // only if the error text has changed since this point.
    const QString errorBefore = ioDevice->errorString();
    QByteArray buffer(1 << 16, Qt::Uninitialized);
    LumStartCheck check;
    bool checking = true;
    qint64 copied = 0;
    startProgress(owner);
    for (;;) {
        const qint64 n = lumReadWaiting(ioDevice, buffer.data(), buffer.size());
        if (n > 0) {
            // The check comes before the write, so a refused start is not stored. If the input
            // ends while the format still wants more, the copy goes through and openArchive()
            // judges it.
            if (checking && checkStart(&check, buffer.constData(), n) != LumStartCheck::NeedMore) {
                checking = false;
                if (check.verdict == LumStartCheck::Refused) {
                    setError(owner, check.refused);
                    return false;
                }
            }
            // Compared by subtraction, so that the sum cannot overflow. With a limit of 100000, a
            // first block of 65536 fits; a second one of the same size exceeds the 34464 left and
            // is refused. Input of exactly the limit passes.
            if (temporaryCopyLimit > 0 && n > temporaryCopyLimit - copied) {
                owner->setError(LumArchive::UnsupportedError,
                                LumArchiveTr::tr("Could not read %1: it cannot seek, and it holds more than the "
                                                 "%2 bytes it may be copied to a temporary file for reading")
                                    .arg(targetName())
                                    .arg(temporaryCopyLimit));
                return false;
            }
            if (copy->write(buffer.constData(), n) != n) {
                owner->setError(LumArchive::WriteError,
                                LumArchiveTr::tr("Could not write a temporary copy of %1: %2")
                                    .arg(targetName(), copy->errorString()));
                return false;
            }
            copied += n;
            if (!owner->reportProgress(copied, -1)) {
                return false;
            }
            continue;
        }
        if (n < 0 && ioDevice->errorString() != errorBefore) {
            owner->setError(LumArchive::ReadError,
                            LumArchiveTr::tr("Could not read %1: %2").arg(targetName(), ioDevice->errorString()));
            return false;
        }
        break;
    }
    if (!copy->flush() || !copy->seek(0)) {
        owner->setError(
            LumArchive::WriteError,
            LumArchiveTr::tr("Could not write a temporary copy of %1: %2").arg(targetName(), copy->errorString()));
        return false;
    }
    // The original device is kept until releaseSequentialSource() closes it. Its ownership flag
    // has to be moved before ownsDevice is set for the copy, or a caller's device would be deleted
    // as if it were the archive's.
    sequentialSource = ioDevice;
    ownsSequentialSource = ownsDevice;
    ioDevice = copy.release();
    ownsDevice = true;
    // the format's reading reports its own progress, from 0 again
    startProgress(owner);
    return true;
}

void LumArchivePrivate::releaseSequentialSource()
{
    if (!sequentialSource) {
        return;
    }
    sequentialSource->close();
    if (ownsSequentialSource) {
        delete sequentialSource;
    }
    sequentialSource = nullptr;
    ownsSequentialSource = false;
}

// Writing front end: every call passes the same checks, then reaches the
// format's hook.

bool LumArchivePrivate::checkWritable()
{
    // The device is tested as well as the state, because abortSave() clears it.
    if (writing() && ioDevice) {
        return true;
    }
    // After a failed write the first failure stays the one reported.
    if (!writeFailed()) {
        setError(owner, writingRefusal());
    }
    return false;
}

// Picks the most telling reason first: a format that cannot write at all, then an archive that is
// not open, then one open for reading only. The middle two need a text supplied by the format;
// otherwise the general one is used.
LumStatus LumArchivePrivate::writingRefusal() const
{
    if (cannotWriteText) {
        return LumStatus(LumArchive::UnsupportedError, cannotWriteText());
    }
    if (openMode == QIODevice::NotOpen && notOpenText) {
        return LumStatus(LumArchive::WriteError, notOpenText());
    }
    if (!(openMode & QIODevice::WriteOnly) && readOnlyText) {
        return LumStatus(LumArchive::WriteError, readOnlyText());
    }
    return LumStatus(LumArchive::WriteError, LumArchiveTr::tr("%1 is not open for writing").arg(targetName()));
}

LumStatus LumArchivePrivate::writeFailure(const QIODevice *dev, int osError) const
{
    return LumStatus(LumArchive::WriteError,
                     LumArchiveTr::tr("Could not write %1: %2").arg(targetName(), lumWriteErrorText(dev, osError)));
}

// Makes a NUL byte visible as \0, since it could cut the message short where it is shown.
static QString visibleName(QString name)
{
    return name.replace(QChar(0), QLatin1String("\\0"));
}

// Builds the name that is stored: empty and "." components go, and ".." takes back the component
// before it. "/a/./b/../c" becomes "a/c", and "../../x" becomes "x". A name such as "a/.." leaves
// nothing and is refused, as is a name with a NUL byte.
bool LumArchivePrivate::cleanEntryName(const QString &name, QString *stored)
{
    if (name.contains(QChar(0))) {
        owner->setError(LumArchive::WriteError,
                        LumArchiveTr::tr("Cannot write %1: the name holds a NUL byte").arg(visibleName(name)));
        return false;
    }
    // Climbing components are dropped, as GNU tar does: an archive must not
    // name anything outside the directory it is extracted into.
    QStringList kept;
    bool droppedDotDot = false;
    const QStringList parts = name.split(QLatin1Char('/'));
    for (const QString &part : parts) {
        if (part.isEmpty() || part == QLatin1String(".")) {
            continue;
        }
        if (part == QLatin1String("..")) {
            if (kept.isEmpty()) {
                // Only a ".." that would climb above the top is worth a warning; one inside the
                // name is resolved without a word.
                droppedDotDot = true;
            } else {
                kept.removeLast();
            }
            continue;
        }
        kept.append(part);
    }
    if (name.startsWith(QLatin1Char('/')) && !warnedLeadingSlash) {
        warnedLeadingSlash = true;
        qCWarning(LX_ARCHIVE) << "Removing leading \"/\" from member names";
    }
    if (droppedDotDot && !warnedDotDot) {
        warnedDotDot = true;
        qCWarning(LX_ARCHIVE) << "Removing leading \"../\" from member names";
    }
    if (kept.isEmpty()) {
        owner->setError(LumArchive::WriteError, LumArchiveTr::tr("Cannot write an entry without a name"));
        return false;
    }
    *stored = kept.join(QLatin1Char('/'));
    return true;
}

// The order of the checks matters: a refused name returns before the unfinished file is ended, so
// the caller can go on writing that file.
bool LumArchivePrivate::beginEntry(const QString &name, QString *stored)
{
    if (!checkWritable() || !cleanEntryName(name, stored)) {
        return false;
    }
    return state != State::WritingFile || finishUnfinishedFile();
}

bool LumArchivePrivate::finishUnfinishedFile()
{
    // The state changes before the hook runs, so a failure in it does not lead to the same file
    // being finished a second time by close().
    state = State::Writing;
    return runWritingHook(currentFileName, [this] { return owner->doFinishWriting(currentFileBytes); });
}

// Closing the device ends what it still holds (a compression device writes
// the end of its stream, a file flushes): that failing fails the archive.
bool LumArchivePrivate::closeWrittenDevice()
{
    // Has to be read before the device is closed and a failure changes the state. When nothing was
    // being written, errors on closing do not matter.
    const bool wrote = writing();
    ioDevice->close();
    if (!wrote) {
        return true;
    }
    // Stays a success for other kinds of device, such as a buffer, which offer no status to ask
    // for here.
    LumStatus status;
    if (auto *compressed = qobject_cast<LumCompressionDevice *>(ioDevice)) {
        status = lumCompressionStatus(compressed);
    } else if (auto *file = qobject_cast<QFileDevice *>(ioDevice)) {
        status = LumStatus::fromFileError(file->error(), file->errorString());
    }
    if (status.isOk()) {
        return true;
    }
    failWriting(LumStatus(status.kind(), LumArchiveTr::tr("Could not write %1: %2").arg(targetName(), status.text())));
    return false;
}

// Only the first failure is stored. The state is set before abortSave() runs, which would
// otherwise turn it into Aborted and hide the failure from close().
void LumArchivePrivate::recordFailure()
{
    if (!writeFailed()) {
        state = State::WriteFailed;
        failure = LumStatus(errorKind, errorText);
    }
    // The target of a save is replaced only by a fully successful close().
    owner->abortSave();
}

// Stores a failure found outside a hook, such as on closing the device. It does not drop the save
// file as recordFailure() does, and an archive that is closed gets the error without a change of
// state.
void LumArchivePrivate::failWriting(const LumStatus &status)
{
    if (writeFailed()) {
        return;
    }
    setError(owner, status);
    if (state != State::Closed) {
        state = State::WriteFailed;
        failure = status;
    }
}

// Decides what a failed hook means for the archive. A hook that gave no reason gets a general
// write error, which counts as a failed write. One that gave only a text leaves the state alone.
// Otherwise the kind decides: write, read and cancel errors end the writing, while others, such as
// UnsupportedError, refuse just this entry.
bool LumArchivePrivate::hookResult(bool ok, const LumStatus &said, const QString &entryName)
{
    if (ok) {
        return true;
    }
    if (said.isOk()) {
        const QString reason = ioDevice ? ioDevice->errorString() : QString();
        const QString what = entryName.isEmpty() ? targetName() : entryName;
        owner->setError(LumArchive::WriteError,
                        LumArchiveTr::tr("Could not write %1 to %2: %3").arg(what, targetName(), reason));
    } else if (said.isTextOnly()) {
        // A format's own text: the format decides what follows, as before.
        errorKind = LumArchive::WriteError;
        return false;
    }
    // A refused entry leaves the archive whole; a failed write does not.
    if (errorKind == LumArchive::WriteError || errorKind == LumArchive::CanceledError
        || errorKind == LumArchive::ReadError) {
        recordFailure();
    }
    return false;
}

bool LumArchive::writeDir(const QString &name, const QString &user, const QString &group, mode_t perm,
                          const QDateTime &atime, const QDateTime &mtime, const QDateTime &ctime)
{
    // A call made by a format from within a hook goes straight to the implementation. The outer
    // call has passed the checks already and judges the result, and beginning another entry here
    // would disturb it.
    if (d->nested()) {
        return doWriteDir(name, user, group, perm | DirectoryTypeBit, atime, mtime, ctime);
    }
    QString stored;
    if (!d->beginEntry(name, &stored)) {
        return false;
    }
    return d->runWritingHook(
        stored, [&] { return doWriteDir(stored, user, group, perm | DirectoryTypeBit, atime, mtime, ctime); });
}

bool LumArchive::writeSymLink(const QString &name, const QString &target, const QString &user, const QString &group,
                              mode_t perm, const QDateTime &atime, const QDateTime &mtime, const QDateTime &ctime)
{
    if (d->nested()) {
        return doWriteSymLink(name, target, user, group, perm, atime, mtime, ctime);
    }
    QString stored;
    if (!d->beginEntry(name, &stored)) {
        return false;
    }
    // Apart from this check the target is passed on unchanged; it is not cleaned like a name,
    // since ".." is normal in a link.
    if (target.contains(QChar(0))) {
        setError(WriteError, LumArchiveTr::tr("Cannot write %1: the link target holds a NUL byte").arg(stored));
        return false;
    }
    return d->runWritingHook(stored,
                             [&] { return doWriteSymLink(stored, target, user, group, perm, atime, mtime, ctime); });
}

bool LumArchive::prepareWriting(const QString &name, const QString &user, const QString &group, qint64 size,
                                mode_t perm, const QDateTime &atime, const QDateTime &mtime, const QDateTime &ctime)
{
    if (d->nested()) {
        if (!doPrepareWriting(name, user, group, size, perm, atime, mtime, ctime)) {
            abortSave();
            return false;
        }
        return true;
    }
    QString stored;
    if (!d->beginEntry(name, &stored)) {
        return false;
    }
    if (!d->runWritingHook(stored,
                           [&] { return doPrepareWriting(stored, user, group, size, perm, atime, mtime, ctime); })) {
        // Unlike writeDir(), any failure here drops the save file, even one that hookResult()
        // takes as a refused entry.
        abortSave();
        return false;
    }
    // Set only after the hook succeeded, so writeData() and finishWriting() refuse to run for a
    // file that was not begun.
    d->state = LumArchivePrivate::State::WritingFile;
    d->currentFileName = stored;
    d->currentFileBytes = 0;
    return true;
}

bool LumArchive::writeData(const char *data, qint64 size)
{
    if (d->nested()) {
        return doWriteData(data, size);
    }
    if (!d->checkWritable()) {
        return false;
    }
    if (d->state != LumArchivePrivate::State::WritingFile) {
        setError(WriteError, LumArchiveTr::tr("No file is being written"));
        return false;
    }
    if (!d->runWritingHook(d->currentFileName, [&] { return doWriteData(data, size); })) {
        return false;
    }
    // Counts only what was written; finishUnfinishedFile() passes this sum when the caller leaves
    // out finishWriting().
    d->currentFileBytes += size;
    return true;
}

bool LumArchive::writeData(QByteArrayView data)
{
    return writeData(data.data(), data.size());
}

bool LumArchive::finishWriting(qint64 size)
{
    if (d->nested()) {
        return doFinishWriting(size);
    }
    if (!d->checkWritable()) {
        return false;
    }
    if (d->state != LumArchivePrivate::State::WritingFile) {
        setError(WriteError, LumArchiveTr::tr("No file is being written"));
        return false;
    }
    // Cleared before the hook, so that close() does not finish the file again if the hook fails.
    // The format gets the caller's size, not the counted bytes.
    d->state = LumArchivePrivate::State::Writing;
    return d->runWritingHook(d->currentFileName, [&] { return doFinishWriting(size); });
}

// Runs the three steps of a file inside one hook, so the state does not pass through WritingFile
// and a failure is judged once for the whole entry. In a nested call the plain result is returned,
// and the outer call judges it.
bool LumArchive::writeFile(const QString &name, QByteArrayView data, mode_t perm, const QString &user,
                           const QString &group, const QDateTime &atime, const QDateTime &mtime, const QDateTime &ctime)
{
    const bool nested = d->nested();
    QString stored = name;
    if (!nested && !d->beginEntry(name, &stored)) {
        return false;
    }
    LumStatus said;
    const bool ok = d->runHook(
        [&] {
            if (!doPrepareWriting(stored, user, group, data.size(), perm, atime, mtime, ctime)) {
                abortSave();
                return false;
            }
            // An empty file skips the data step and goes from its header to its end.
            if (data.data() && data.size() > 0 && !doWriteData(data.data(), data.size())) {
                return false;
            }
            return doFinishWriting(data.size());
        },
        &said);
    return nested ? ok : d->hookResult(ok, said, stored);
}

bool LumArchive::doWriteData(const char *data, qint64 size)
{
    // After abortSave nothing may be written anywhere.
    if (d->state == LumArchivePrivate::State::Aborted || !d->ioDevice) {
        return false;
    }
    // A device can fail without setting errno; an old value would then give a wrong reason. A
    // short write counts as a failure too, because the part written cannot be taken back.
    errno = 0;
    if (d->ioDevice->write(data, size) != size) {
        LumArchivePrivate::setError(this, d->writeFailure(d->ioDevice, errno));
        abortSave();
        return false;
    }
    return true;
}

// The base cannot write: formats that can override these hooks; read-only
// formats pass their own text with setCannotWriteText().
bool LumArchivePrivate::refuseWriting(const char *hook)
{
    // UnsupportedError is a kind that hookResult() does not take as a failed write, so the refusal
    // itself does not put the archive into WriteFailed.
    const QString text = cannotWriteText ? cannotWriteText() : LumArchiveTr::tr("Cannot write to this archive");
    qCWarning(LX_ARCHIVE).noquote() << hook << "not implemented for" << cannotWriteFormat;
    owner->setError(LumArchive::UnsupportedError, text);
    return false;
}

bool LumArchive::doWriteDir(const QString &, const QString &, const QString &, mode_t, const QDateTime &,
                            const QDateTime &, const QDateTime &)
{
    return d->refuseWriting("doWriteDir");
}

bool LumArchive::doWriteSymLink(const QString &, const QString &, const QString &, const QString &, mode_t,
                                const QDateTime &, const QDateTime &, const QDateTime &)
{
    return d->refuseWriting("doWriteSymLink");
}

bool LumArchive::doPrepareWriting(const QString &, const QString &, const QString &, qint64, mode_t, const QDateTime &,
                                  const QDateTime &, const QDateTime &)
{
    return d->refuseWriting("doPrepareWriting");
}

bool LumArchive::doFinishWriting(qint64)
{
    return d->refuseWriting("doFinishWriting");
}

#include "lumzip.h"

#include "lumarchive_debug_p.h"
#include "lumarchive_p.h"
#include "lumparallel_p.h"
#include "lumsavefile_p.h"
#include "lumzip_p.h"
#include "lumzip_records_p.h"
#include "lumzipfileentry.h"
#include "lumzipfileentry_p.h"

#include <QBuffer>
#include <QFile>
#include <QFileDevice>

#include <algorithm>
#include <iterator>

#include <sys/stat.h>
#include <unistd.h>

LumZip::LumZip(const QString &fileName)
    : LumArchive(fileName)
    , d(new LumZipPrivate(this))
{
}

LumZip::LumZip(QIODevice *dev)
    : LumArchive(dev)
    , d(new LumZipPrivate(this))
{
}

LumZip::~LumZip()
{
    if (isOpen()) {
        close();
    }
    delete d;
}

namespace {

// The zip method of each LumZip::Compression, in its order.
using namespace LumZipLayout;

constexpr int CompressionMethods[] = {Method::Stored, Method::Deflated, Method::Bzip2,
                                      Method::Lzma,   Method::Xz,       Method::Zstd};

} // namespace

void LumZip::setCompression(Compression c)
{
    const bool known = c >= Stored && c <= Zstd;
    d->compressionMethod = CompressionMethods[known ? c : Deflated];
}

LumZip::Compression LumZip::compression() const
{
    const auto *found = std::find(std::begin(CompressionMethods), std::end(CompressionMethods), d->compressionMethod);
    return Compression(found - std::begin(CompressionMethods));
}

void LumZip::setEncryption(Encryption encryption)
{
    d->encryption = encryption;
}

LumZip::Encryption LumZip::encryption() const
{
    return d->encryption;
}

void LumZip::setExtraField(ExtraField ef)
{
    d->extraFieldMode = ef;
}

LumZip::ExtraField LumZip::extraField() const
{
    return static_cast<ExtraField>(d->extraFieldMode);
}

void LumZip::virtual_hook(int id, void *data)
{
    if (id == LumArchiveHookCheckStart) {
        LumZipPrivate::checkStart(static_cast<LumStartCheck *>(data));
        return;
    }
    LumArchive::virtual_hook(id, data);
}

bool LumZip::openArchive(QIODevice::OpenMode mode)
{
    d->clearRecords();
    d->writeOffset = 0;
    d->prefixLength = 0;
    d->readOk = false;
    d->originalTail.clear();
    d->originalSize = -1;
    d->originalTailAt = -1;
    d->dropAppendTarget();
    // A fresh context: entries of an earlier opening keep theirs, which no
    // longer reaches this archive.
    if (d->context) {
        d->context->report = nullptr;
        d->context->settle = nullptr;
    }
    d->context = std::make_shared<LumZipEntryContext>();
    d->context->report = [this](const LumStatus &status) { LumArchivePrivate::setError(this, status); };
    d->context->thread = std::this_thread::get_id();
    if (mode & QIODevice::WriteOnly) {
        d->context->settle = [this] { d->settlePending(); };
    }
    if (mode == QIODevice::ReadOnly) {
        d->context->fileName = fileName();
    }
    if (mode == QIODevice::WriteOnly) {
        d->readOk = true;
        return true;
    }
    QIODevice *dev = device();
    if (dev->isSequential()) {
        return d->fail(FormatError, LumZipPrivate::tr("A zip file cannot be read from a sequential device"));
    }
    // Appending to an empty file starts a new archive.
    if ((mode & QIODevice::WriteOnly) && dev->size() == 0) {
        d->readOk = d->prepareAppend(dev);
        return d->readOk;
    }
    if (!d->readArchive(dev, (mode & QIODevice::WriteOnly) != 0)) {
        return false;
    }
    if ((mode & QIODevice::WriteOnly) && !d->prepareAppend(dev)) {
        return false;
    }
    d->readOk = true;
    return true;
}

namespace {
bool isRegularFile(const QString &name)
{
    struct stat st;
    return ::stat(QFile::encodeName(name).constData(), &st) == 0 && S_ISREG(st.st_mode);
}
} // namespace

// A file appended to by name is written anew beside itself: what it keeps
// (everything before its central directory) is copied, by the kernel and
// sharing the blocks where the file system can, the new members follow, and
// close() renames the copy over the file, so that a crash at any moment
// leaves either the old archive or the new one. A symbolic link stays and
// the file it names is replaced. Anything else is written in place, with
// what the new members overwrite kept to put back on failure: a device the
// caller gave, a name that is not a regular file, which a rename would turn
// into one, and a file in a folder where no file can be made.
bool LumZipPrivate::prepareAppend(QIODevice *dev)
{
    auto *file = qobject_cast<QFile *>(dev);
    if (file && !q->fileName().isEmpty() && file->fileName() == q->fileName() && isRegularFile(q->fileName())) {
        auto target = std::make_unique<LumSaveFile>(q->fileName());
        if (target->open(QIODevice::WriteOnly)) {
            return copyKept(file, std::move(target));
        }
        qCDebug(LX_ARCHIVE) << "Appending to" << q->fileName() << "in place:" << target->errorString();
    }
    keepOriginalTail(dev);
    return writeUnbuffered(dev);
}

bool LumZipPrivate::copyKept(QFile *file, std::unique_ptr<LumSaveFile> target)
{
    // The copy has the old file's permissions already; its owner and group
    // follow where the system lets us give them.
    struct stat st;
    if (::fstat(file->handle(), &st) == 0 && ::fchown(target->handle(), st.st_uid, st.st_gid) != 0) {
        qCDebug(LX_ARCHIVE) << "Could not keep the owner of" << q->fileName() << ":" << qt_error_string(errno);
    }
    if (!target->copyPrefix(file->handle(), writeOffset)) {
        return fail(LumArchive::WriteError,
                    QCoreApplication::translate("LumArchive", "Could not write %1: %2")
                        .arg(q->fileName(), target->errorString()));
    }
    appendTarget = std::move(target);
#ifdef Q_OS_LINUX
    // The copy has no name before close(): members of this session are read
    // back through its descriptor.
    auto reader = std::make_unique<QFile>(QStringLiteral("/proc/self/fd/%1").arg(appendTarget->handle()));
    if (reader->open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        appendReader = std::move(reader);
    }
#endif
    context->written = [this]() -> QIODevice * {
        if (!appendTarget || writeFailed() || !appendTarget->flush()) {
            return nullptr;
        }
        return appendReader ? static_cast<QIODevice *>(appendReader.get()) : appendTarget.get();
    };
    return true;
}

// The copy replaces the file only when everything was written to it.
bool LumZipPrivate::commitAppend(bool written)
{
    if (!appendTarget) {
        return written;
    }
    if (!written) {
        dropAppendTarget();
        return false;
    }
    QString reason;
    const bool committed = appendTarget->finish(&reason);
    if (!committed) {
        fail(LumArchive::WriteError,
             QCoreApplication::translate("LumArchive", "Could not write %1: %2").arg(q->fileName(), reason));
    }
    dropAppendTarget();
    return committed;
}

void LumZipPrivate::dropAppendTarget()
{
    if (context) {
        context->written = nullptr;
    }
    appendReader.reset();
    if (appendTarget) {
        appendTarget->cancelWriting();
        appendTarget.reset();
    }
}

QIODevice *LumZipPrivate::output() const
{
    return appendTarget ? appendTarget.get() : q->device();
}

// A buffered file keeps bytes it failed to write and writes them later, at
// whatever place it is then at, which would spoil putting the original
// back. The file the archive opened by name is reopened without a buffer
// once it has been read; the new members go out in large writes anyway.
bool LumZipPrivate::writeUnbuffered(QIODevice *dev)
{
    auto *file = qobject_cast<QFile *>(dev);
    if (!file || q->fileName().isEmpty() || (file->openMode() & QIODevice::Unbuffered)) {
        return true;
    }
    const QIODevice::OpenMode mode = file->openMode();
    file->close();
    if (!file->open(mode | QIODevice::Unbuffered)) {
        return fail(LumArchive::OpenError,
                    tr("Could not open %1 for writing: %2").arg(file->fileName(), file->errorString()));
    }
    return true;
}

LumZipPrivate::LumZipPrivate(LumZip *zip)
    : q(zip)
{
    // The front end refuses writes into a zip that is not writing, in
    // these words.
    LumArchivePrivate::setRefusalTexts(
        zip, [] { return tr("Application error: ZIP file must be open before being written into"); },
        [] { return tr("Application error: attempted to write into non-writable ZIP file"); });
}

LumZipPrivate::~LumZipPrivate()
{
    // Entries and devices that outlive the archive must not reach it.
    if (context) {
        context->report = nullptr;
        context->settle = nullptr;
    }
    dropAppendTarget();
}

int LumZipPrivate::addRecord(LumZipRecord record)
{
    const int index = int(records.size());
    recordsByName.insert(record.name, index);
    records.append(std::move(record));
    return index;
}

// A member written again replaces the earlier one: its record leaves the
// central directory (its bytes stay in the file as dead space) and its
// entry leaves the tree.
void LumZipPrivate::replacePath(const QByteArray &name, LumArchiveDirectory *parent, const QString &fileName)
{
    const auto found = recordsByName.constFind(name);
    if (found == recordsByName.constEnd()) {
        return;
    }
    records[found.value()].removed = true;
    recordsByName.erase(found);
    const LumArchiveEntry *old = parent->entry(fileName);
    if (old && old->isFile() && !fileName.isEmpty()) {
        auto *entry = const_cast<LumArchiveEntry *>(old);
        parent->removeEntry(entry);
        delete entry;
    }
}

void LumZipPrivate::clearRecords()
{
    records.clear();
    recordsByName.clear();
    pending.clear();
    pendingBytes = 0;
    batch.reset();
    jobsInFlight = 0;
    currentRecord = -1;
    currentBuffered = false;
    currentInput.clear();
    deflater.reset();
}

bool LumZipPrivate::fail(LumArchive::Error kind, const QString &text)
{
    q->setError(kind, text);
    return false;
}

bool LumZipPrivate::writeFailed() const
{
    return LumArchivePrivate::get(q)->writeFailed();
}

// A failed write ends writing: on an archive being appended to, the file is
// put back as it was before, so nothing of the failed session remains.
bool LumZipPrivate::failDeviceWrite(QIODevice *dev, int osError)
{
    return failWrite(LumArchivePrivate::get(q)->writeFailure(dev, osError).text());
}

bool LumZipPrivate::failWrite(const QString &text)
{
    if (!writeFailed()) {
        LumArchivePrivate::get(q)->failWriting(LumStatus(LumArchive::WriteError, text));
        pending.clear();
        pendingBytes = 0;
        batch.reset();
        jobsInFlight = 0;
        deflater.reset();
        methodWriter.reset();
        // A copy being appended to is dropped in close(); writing to it
        // fails from here on.
        if (appendTarget) {
            appendTarget->cancelWriting();
        }
        if (QIODevice *dev = q->device()) {
            restoreOriginal(dev);
        }
    }
    return false;
}

void LumZipPrivate::keepOriginalTail(QIODevice *dev)
{
    originalSize = dev->size();
    originalTailAt = writeOffset;
    if (dev->seek(writeOffset)) {
        originalTail = dev->read(originalSize - writeOffset);
    }
}

void LumZipPrivate::restoreOriginal(QIODevice *dev)
{
    if (originalSize < 0) {
        return;
    }
    // The overwritten bytes go back in place first: their room is taken
    // already, so this write does not need space a full disk lacks.
    bool ok = dev->seek(originalTailAt) && lumZipWriteAll(dev, originalTail.constData(), originalTail.size());
    if (auto *file = qobject_cast<QFileDevice *>(dev)) {
        ok = file->flush() && ok;
        ok = file->resize(originalSize) && ok;
    } else if (auto *buffer = qobject_cast<QBuffer *>(dev)) {
        buffer->buffer().truncate(qsizetype(originalSize));
    }
    if (!ok) {
        qCWarning(LX_ARCHIVE) << "Could not restore the zip file after a failed append:" << dev->errorString();
    }
    originalSize = -1;
}

LumArchiveDirectory *LumZipPrivate::rootDir()
{
    return q->rootDir();
}

LumArchiveDirectory *LumZipPrivate::findOrCreate(const QString &path)
{
    return q->findOrCreate(path);
}

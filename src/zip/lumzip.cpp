#include "lumzip.h"

#include "lumarchive_debug_p.h"
#include "lumarchive_p.h"
#include "lumparallel_p.h"
#include "lumzip_p.h"
#include "lumzipfileentry.h"
#include "lumzipfileentry_p.h"

#include <QBuffer>
#include <QFile>
#include <QFileDevice>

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

void LumZip::setCompression(Compression c)
{
    d->compressionMethod = c != Stored ? 8 : 0;
}

LumZip::Compression LumZip::compression() const
{
    return d->compressionMethod == 8 ? Deflated : Stored;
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
    // A fresh context: entries of an earlier opening keep theirs, which no
    // longer reaches this archive.
    if (d->context) {
        d->context->report = nullptr;
    }
    d->context = std::make_shared<LumZipEntryContext>();
    d->context->report = [this](const LumStatus &status) { LumArchivePrivate::setError(this, status); };
    d->context->thread = std::this_thread::get_id();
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
        d->readOk = true;
        return true;
    }
    if (!d->readArchive(dev, (mode & QIODevice::WriteOnly) != 0)) {
        return false;
    }
    if (mode & QIODevice::WriteOnly) {
        d->keepOriginalTail(dev);
        if (!d->writeUnbuffered(dev)) {
            return false;
        }
    }
    d->readOk = true;
    return true;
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
}

LumZipPrivate::~LumZipPrivate()
{
    // Entries and devices that outlive the archive must not reach it.
    if (context) {
        context->report = nullptr;
    }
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
bool LumZipPrivate::failWrite(const QString &text)
{
    if (!writeFailed()) {
        LumArchivePrivate::get(q)->failWriting(LumStatus(LumArchive::WriteError, text));
        pending.clear();
        pendingBytes = 0;
        batch.reset();
        jobsInFlight = 0;
        deflater.reset();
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

QDateTime LumZipPrivate::dateTimeFromSeconds(quint32 seconds)
{
    return LumZip::dateTimeFromSeconds(seconds);
}

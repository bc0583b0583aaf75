#include "lumtar.h"
#include "lumtar_p.h"

#include "lumarchive_debug_p.h"
#include "lumarchive_p.h"
#include "lumsavefile_p.h"
#include "lumcodecs_p.h"
#include "lumcompressiondevice.h"
#include "lumcompressiondevice_p.h"
#include "lumtar_stream_p.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QSaveFile>
#include <QTemporaryFile>

#include <cerrno>

namespace {

constexpr qint64 CopyChunk = 256 * 1024;

} // namespace

// The codec works with the archive's threads: the bytes do not depend on
// them, only the time does.
void LumTarPrivate::shareThreads(LumCompressionDevice *device) const
{
    device->setThreadCount(q->threadCount());
    device->setThreadPool(q->threadPool());
    device->setMemoryLimit(qMax<qint64>(1, q->memoryLimit()));
}

namespace {

// The compression a name gives: the MIME database's, else a suffix only
// the codec table knows (.tlz4).
QString nameOnly(const QMimeType &byName, const QString &fileName)
{
    const QString known = LumCodecs::compressionMimeName(byName);
    if (!known.isEmpty()) {
        return known;
    }
    const LumCodecs::Codec *codec = LumCodecs::codecForFileName(fileName);
    return codec && codec->names ? QString::fromLatin1(codec->names->mimeName) : QString();
}

} // namespace

void LumTarPrivate::detectMimeType(const QString &fileName, QIODevice::OpenMode mode)
{
    QMimeDatabase db;
    const QMimeType byName = db.mimeTypeForFile(fileName, QMimeDatabase::MatchExtension);
    if (mode == QIODevice::WriteOnly || !QFile::exists(fileName)) {
        mimeTypeName = nameOnly(byName, fileName);
        return;
    }
    QFile file(fileName);
    QMimeType byContent;
    if (file.open(QIODevice::ReadOnly)) {
        byContent = db.mimeTypeForData(&file);
        // A kind of a format we read that we cannot (legacy lz4) is named
        // when the tar headers are not found.
        if (LumCodecs::unreadableCompression(file.peek(16))) {
            mimeTypeName.clear();
            return;
        }
    }
    mimeTypeName = LumCodecs::compressionMimeName(byContent.isValid() ? byContent : byName);
    // lzma-alone data has no reliable magic, so content alone often says
    // nothing; a tar by content stays a tar whatever its name says.
    if (mimeTypeName.isEmpty() && !byContent.inherits(QStringLiteral("application/x-tar"))) {
        mimeTypeName = nameOnly(byName, fileName);
    }
}

bool LumTarPrivate::openPlainFile(QIODevice::OpenMode mode)
{
    if (!q->LumArchive::createDevice(mode)) {
        return false;
    }
    // Appending in place writes straight to the file, so that a failure
    // shows at the call that failed and can be undone exactly.
    if (mode == QIODevice::ReadWrite && q->device() && !q->device()->isOpen()) {
        q->device()->open(QIODevice::ReadWrite | QIODevice::Unbuffered);
    }
    return true;
}

bool LumTar::createDevice(QIODevice::OpenMode mode)
{
    if (d->mimeTypeName.isEmpty()) {
        d->detectMimeType(fileName(), mode);
    }
    d->appending = false;
    d->pendingSize = -1;

    if (d->mimeTypeName == QLatin1String("application/x-tar")) {
        return d->openPlainFile(mode);
    }

    if (mode == QIODevice::WriteOnly) {
        if (d->mimeTypeName.isEmpty()) {
            return LumArchive::createDevice(mode);
        }
        // The save file is ours, not the base's: the compressed stream must
        // be ended before it is committed, and never after it is gone.
        d->dropWriteFilter();
        d->compressedTarget = new LumSaveFile(fileName());
        if (fileName().startsWith(QLatin1String("content://"))) {
            d->compressedTarget->setDirectWriteFallback(true);
        }
        if (!d->compressedTarget->open(QIODevice::WriteOnly)) {
            setError(OpenError,
                     LumArchivePrivate::get(this)->openFailureText(mode, d->compressedTarget->errorString()));
            d->dropWriteFilter();
            return false;
        }
        d->writeFilter = LumCodecs::makeDeviceForMimeName(d->compressedTarget, false, d->mimeTypeName);
        d->shareThreads(d->writeFilter);
        setDevice(d->writeFilter);
        return true;
    }

    // A plain tar is read, and appended to, in place: a copy would only
    // cost time and disk.
    if ((mode == QIODevice::ReadOnly || mode == QIODevice::ReadWrite) && d->mimeTypeName.isEmpty()
        && QFile::exists(fileName())) {
        return d->openPlainFile(mode);
    }

    d->dropStream();
    if (mode == QIODevice::ReadOnly && QFile::exists(fileName())) {
        return d->openStream();
    }

    delete d->tempFile;
    d->tempFile = new QTemporaryFile(QDir::tempPath() + QLatin1String("/lumtar-XXXXXX.tar"));
    d->tempFile->open();
    setDevice(d->tempFile);
    return true;
}

namespace {

// The decompressing device says so when the data merely stops; anything
// else it reports is damage.
bool endsEarly(const LumCompressionDevice &source)
{
    return lumCompressionStatus(&source).isCut();
}

} // namespace

bool LumTarPrivate::openStream()
{
    stream = new LumTarStream(q->fileName(), LumCodecs::typeForMimeType(mimeTypeName), q->threadCount(),
                              q->threadPool(), q->memoryLimit());
    if (!stream->open(QIODevice::ReadOnly)) {
        q->setError(LumArchive::OpenError,
                    QCoreApplication::translate("LumTar", "File %1 does not exist").arg(q->fileName()));
        dropStream();
        return false;
    }
    q->setDevice(stream);
    return true;
}

void LumTarPrivate::dropStream()
{
    if (!stream) {
        return;
    }
    if (q->device() == stream) {
        q->setDevice(nullptr);
    }
    delete stream;
    stream = nullptr;
}

// The headers are read in one pass through the decoder, and the stream is
// decoded to its end: damage or a cut anywhere fails the open, as GNU tar,
// bsdtar and Python refuse such a file.
bool LumTarPrivate::listStream()
{
    stream->setProgress([this](qint64 done, qint64 total) { return q->reportProgress(done, total); });
    const bool parsed = parseArchive();
    if (parsed) {
        stream->decodeRest();
    }
    const LumStatus status = stream->status();
    stream->finishListing();
    if (status.kind() == LumArchive::CanceledError) {
        return false;
    }
    if (status.isCut()) {
        q->setError(
            LumArchive::ReadError,
            QCoreApplication::translate("LumTar", "Archive %1 is cut short: its compressed data ends unexpectedly")
                .arg(q->fileName()));
        return false;
    }
    // A decoder that could not start again leaves the verdict to the
    // headers read.
    if (status.failed() && status.kind() != LumArchive::OpenError) {
        q->setError(LumArchive::CorruptDataError,
                    QCoreApplication::translate("LumTar", "Archive %1 is damaged").arg(q->fileName()));
        return false;
    }
    if (!parsed) {
        return false;
    }
    const qint64 total = QFileInfo(q->fileName()).size();
    return q->reportProgress(total, total);
}

bool LumTarPrivate::failTempCopy(const QString &fileName, int osError)
{
    q->setError(LumArchive::WriteError,
                LumArchiveTr::tr("Could not write a temporary copy of %1: %2")
                    .arg(fileName, lumWriteErrorText(tempFile, osError)));
    return false;
}

bool LumTarPrivate::expandToTempFile(const QString &fileName)
{
    if (!tempFile) {
        return true;
    }
    // Reading takes xz and legacy lzma alike, whatever the name says.
    auto *compressed = new QFile(fileName);
    LumCompressionDevice source(compressed, true, LumCodecs::typeForMimeType(mimeTypeName));
    shareThreads(&source);
    // The copy of an earlier open of this object starts over.
    tempFile->resize(0);
    tempFile->seek(0);
    if (!source.open(QIODevice::ReadOnly)) {
        q->setError(LumArchive::OpenError,
                    QCoreApplication::translate("LumTar", "File %1 does not exist").arg(fileName));
        return false;
    }
    const qint64 total = QFileInfo(fileName).size();
    QByteArray buffer(CopyChunk, Qt::Uninitialized);
    qint64 expanded = 0;
    for (;;) {
        const qint64 got = source.read(buffer.data(), buffer.size());
        if (got < 0 && endsEarly(source)) {
            // What came before the cut is good; the reader sees the end of
            // the data there, and a member cut in two fails its reads.
            qCWarning(LX_ARCHIVE) << fileName << "is cut short after" << expanded
                                  << "bytes; its last member is incomplete";
            break;
        }
        if (got < 0) {
            q->setError(LumArchive::CorruptDataError,
                        QCoreApplication::translate("LumTar", "Archive %1 is damaged").arg(fileName));
            return false;
        }
        if (got == 0) {
            break;
        }
        errno = 0;
        if (tempFile->write(buffer.constData(), got) != got) {
            return failTempCopy(fileName, errno);
        }
        expanded += got;
        if (!q->reportProgress(qMin(compressed->pos(), total - 1), total)) {
            return false;
        }
        if (source.atEnd()) {
            break;
        }
    }
    source.close();
    errno = 0;
    if (!tempFile->flush()) {
        return failTempCopy(fileName, errno);
    }
    tempFile->seek(0);
    return q->reportProgress(total, total);
}

bool LumTarPrivate::compressTempToTarget(const QString &fileName)
{
    const bool recordName = mimeTypeName == QLatin1String("application/x-gzip")
        || mimeTypeName == QLatin1String("application/x-bzip") || mimeTypeName == QLatin1String("application/x-lzma")
        || mimeTypeName == QLatin1String("application/x-xz");
    const auto failed = [this](const QString &reason) {
        q->setError(LumArchive::WriteError,
                    QCoreApplication::translate("LumTar", "Failed to write back temp file: %1").arg(reason));
        return false;
    };
    if (!tempFile->flush()) {
        return failed(tempFile->errorString());
    }

    // The compression the file was read with is kept (a .tgz or a file
    // without extension stays compressed), and the target is replaced only
    // once the whole archive has been written.
    LumSaveFile target(fileName);
    if (!target.open(QIODevice::WriteOnly)) {
        return failed(target.errorString());
    }
    const std::unique_ptr<LumCompressionDevice> sink(LumCodecs::makeDeviceForMimeName(&target, false, mimeTypeName));
    shareThreads(sink.get());
    if (recordName) {
        sink->setOrigFileName(origName);
    }
    if (!sink->open(QIODevice::WriteOnly)) {
        return failed(sink->errorString());
    }

    const qint64 total = tempFile->size();
    if (!tempFile->seek(0)) {
        return failed(tempFile->errorString());
    }
    QByteArray buffer(CopyChunk, Qt::Uninitialized);
    for (qint64 done = 0; done < total;) {
        const qint64 got = tempFile->read(buffer.data(), qMin<qint64>(buffer.size(), total - done));
        if (got <= 0) {
            return failed(tempFile->errorString());
        }
        if (sink->write(buffer.constData(), got) != got) {
            return failed(sink->errorString());
        }
        done += got;
        // the canceled text stays; the target is left as it was
        if (!q->reportProgress(qMin(done, total - 1), total)) {
            return false;
        }
    }
    sink->close();
    if (sink->error() != QFileDevice::NoError) {
        return failed(sink->errorString());
    }
    QString reason;
    if (!target.finish(&reason)) {
        return failed(reason);
    }
    return q->reportProgress(total, total);
}

bool LumTarPrivate::closeWriteFilter()
{
    if (!writeFilter || !writeFilter->isOpen()) {
        return true;
    }
    writeFilter->close();
    return writeFilter->error() == QFileDevice::NoError;
}

void LumTarPrivate::dropWriteFilter()
{
    closeWriteFilter();
    delete writeFilter;
    writeFilter = nullptr;
    delete compressedTarget; // uncommitted: the target stays as it was
    compressedTarget = nullptr;
}

bool LumTar::closeArchive()
{
    d->writtenDirs.clear();
    d->dropStream();
    const QIODevice::OpenMode openMode = mode();
    if (!(openMode & QIODevice::WriteOnly)) {
        return true;
    }
    if (!(openMode & QIODevice::ReadOnly)) {
        return d->finishWriteOnly();
    }

    bool ok = !d->anyWriteFailed();
    if (ok && d->appending) {
        ok = d->finishAppend();
    }
    if (d->appending && !ok) {
        d->restoreAppend();
    }
    if (d->tempFile) {
        // A temporary copy goes back only when something was appended to
        // it; otherwise the file stays exactly as it was.
        if (ok && d->appending && d->writeBack) {
            ok = d->compressTempToTarget(fileName());
        }
        delete d->tempFile;
        d->tempFile = nullptr;
        setDevice(nullptr);
    } else if (ok && d->appending) {
        errno = 0;
        if (auto *file = qobject_cast<QFileDevice *>(device()); file && !file->flush()) {
            ok = d->failDeviceWrite(errno);
            d->restoreAppend();
        }
    }
    d->appending = false;
    return ok;
}

// The archive's state holds our failures and those the front end saw (a
// canceled or failed addLocal*) alike: the target must stay as it was.
bool LumTarPrivate::anyWriteFailed() const
{
    return LumArchivePrivate::get(q)->writeFailed();
}

bool LumTarPrivate::finishWriteOnly()
{
    bool ok = !anyWriteFailed();
    // After members no end marker follows (the bytes stay as they always
    // were); without any, the two zero blocks are all that makes the file a
    // tar for GNU tar and Python. Appending writes over them.
    if (ok && !memberWritten) {
        const QByteArray zeros(2 * BlockSize, '\0');
        if (!writeBytes(zeros.constData(), zeros.size())) {
            ok = failDeviceWrite(writeErrno);
        }
    }
    if (!writeFilter) {
        return ok;
    }
    const bool ended = closeWriteFilter();
    if (ok && !ended) {
        ok = failWrite(LumArchivePrivate::get(q)->writeFailure(writeFilter, 0));
    }
    QString reason;
    if (ok && !compressedTarget->finish(&reason)) {
        ok = failWrite(QCoreApplication::translate("LumTar", "Could not write %1: %2").arg(q->fileName(), reason));
    }
    if (!ok) {
        compressedTarget->cancelWriting();
    }
    return ok;
}

#include "lumtar.h"
#include "lumtar_p.h"

#include "lumarchive_debug_p.h"
#include "lumcompressiondevice.h"
#include "lumfilterbase.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QSaveFile>
#include <QTemporaryFile>

namespace {

constexpr qint64 CopyChunk = 256 * 1024;

QString compressionMimeName(const QMimeType &mime)
{
    struct Mapping {
        const char *types[4];
        const char *name;
    };
    static const Mapping mappings[] = {
        {{"application/x-compressed-tar", "application/x-gzip", nullptr, nullptr}, "application/x-gzip"},
        {{"application/x-bzip-compressed-tar", "application/x-bzip2-compressed-tar", "application/x-bzip2",
          "application/x-bzip"},
         "application/x-bzip"},
        {{"application/x-lzma-compressed-tar", "application/x-lzma", nullptr, nullptr}, "application/x-lzma"},
        {{"application/x-xz-compressed-tar", "application/x-xz", nullptr, nullptr}, "application/x-xz"},
        {{"application/x-zstd-compressed-tar", "application/zstd", nullptr, nullptr}, "application/zstd"},
    };
    for (const Mapping &mapping : mappings) {
        for (const char *type : mapping.types) {
            if (type && mime.inherits(QLatin1String(type)))
                return QLatin1String(mapping.name);
        }
    }
    return QString();
}

} // namespace

void LumTarPrivate::detectMimeType(const QString &fileName, QIODevice::OpenMode mode)
{
    QMimeDatabase db;
    const QMimeType byName = db.mimeTypeForFile(fileName, QMimeDatabase::MatchExtension);
    if (mode == QIODevice::WriteOnly || !QFile::exists(fileName)) {
        mimeTypeName = compressionMimeName(byName);
        return;
    }
    QFile file(fileName);
    QMimeType byContent;
    if (file.open(QIODevice::ReadOnly))
        byContent = db.mimeTypeForData(&file);
    mimeTypeName = compressionMimeName(byContent.isValid() ? byContent : byName);
    // lzma-alone data has no reliable magic, so content alone often says
    // nothing; a tar by content stays a tar whatever its name says.
    if (mimeTypeName.isEmpty() && !byContent.inherits(QStringLiteral("application/x-tar")))
        mimeTypeName = compressionMimeName(byName);
}

bool LumTar::createDevice(QIODevice::OpenMode mode)
{
    if (d->mimeTypeName.isEmpty())
        d->detectMimeType(fileName(), mode);

    if (d->mimeTypeName == QLatin1String("application/x-tar"))
        return LumArchive::createDevice(mode);

    if (mode == QIODevice::WriteOnly) {
        if (!LumArchive::createDevice(mode))
            return false;
        if (d->mimeTypeName.isEmpty())
            return true;
        d->dropWriteFilter();
        d->writeFilter = new LumCompressionDevice(device(), false,
                                                  LumCompressionDevice::compressionTypeForMimeType(d->mimeTypeName));
        setDevice(d->writeFilter);
        return true;
    }

    // A plain tar is read in place: a copy would only cost time and disk.
    if (mode == QIODevice::ReadOnly && d->mimeTypeName.isEmpty() && QFile::exists(fileName()))
        return LumArchive::createDevice(mode);

    delete d->tempFile;
    d->tempFile = new QTemporaryFile(QDir::tempPath() + QLatin1String("/lumtar-XXXXXX.tar"));
    d->tempFile->open();
    setDevice(d->tempFile);
    return true;
}

bool LumTarPrivate::expandToTempFile(const QString &fileName)
{
    if (!tempFile)
        return true;
    LumCompressionDevice source(fileName, LumCompressionDevice::compressionTypeForMimeType(mimeTypeName));
    // The copy of an earlier open of this object starts over.
    tempFile->resize(0);
    tempFile->seek(0);
    if (!source.open(QIODevice::ReadOnly)) {
        q->setErrorString(QCoreApplication::translate("LumTar", "File %1 does not exist").arg(fileName));
        return false;
    }
    QByteArray buffer(CopyChunk, Qt::Uninitialized);
    for (;;) {
        const qint64 got = source.read(buffer.data(), buffer.size());
        if (got < 0) {
            q->setErrorString(QCoreApplication::translate("LumTar", "Archive %1 is corrupt").arg(fileName));
            return false;
        }
        if (got == 0)
            break;
        if (tempFile->write(buffer.constData(), got) != got) {
            q->setErrorString(QCoreApplication::translate("LumTar", "Disk full"));
            return false;
        }
        if (source.atEnd())
            break;
    }
    source.close();
    tempFile->flush();
    tempFile->seek(0);
    return true;
}

bool LumTarPrivate::compressTempToTarget(const QString &fileName)
{
    const bool recordName = mimeTypeName == QLatin1String("application/x-gzip")
        || mimeTypeName == QLatin1String("application/x-bzip") || mimeTypeName == QLatin1String("application/x-lzma")
        || mimeTypeName == QLatin1String("application/x-xz");
    const auto failed = [this](const QString &reason) {
        q->setErrorString(QCoreApplication::translate("LumTar", "Failed to write back temp file: %1").arg(reason));
        return false;
    };

    // The compression the file was read with is kept (a .tgz or a file
    // without extension stays compressed), and the target is replaced only
    // once the whole archive has been written.
    QSaveFile target(fileName);
    if (!target.open(QIODevice::WriteOnly)) {
        tempFile->close();
        return failed(target.errorString());
    }
    LumCompressionDevice sink(&target, false, LumCompressionDevice::compressionTypeForMimeType(mimeTypeName));
    if (recordName)
        sink.setOrigFileName(origName);
    if (!sink.open(QIODevice::WriteOnly)) {
        tempFile->close();
        target.cancelWriting();
        return failed(sink.errorString());
    }

    tempFile->seek(0);
    QByteArray buffer(CopyChunk, Qt::Uninitialized);
    while (!tempFile->atEnd()) {
        const qint64 got = tempFile->read(buffer.data(), buffer.size());
        if (got < 0) {
            const QString reason = tempFile->errorString();
            sink.close();
            tempFile->close();
            target.cancelWriting();
            return failed(reason);
        }
        if (sink.write(buffer.constData(), got) != got) {
            const QString reason = sink.errorString();
            sink.close();
            tempFile->close();
            target.cancelWriting();
            return failed(reason);
        }
    }
    tempFile->close();
    sink.close();
    if (sink.error() != QFileDevice::NoError) {
        target.cancelWriting();
        return failed(sink.errorString());
    }
    if (!target.commit())
        return failed(target.errorString());
    return true;
}

void LumTarPrivate::dropWriteFilter()
{
    if (!writeFilter)
        return;
    if (writeFilter->isOpen()) {
        // Still open only when a failed write cancelled the save file under
        // it, which is gone now: let the stream end into a scratch buffer.
        QBuffer scratch;
        scratch.open(QIODevice::WriteOnly);
        writeFilter->filterBase()->setDevice(&scratch);
        writeFilter->close();
    }
    delete writeFilter;
    writeFilter = nullptr;
}

bool LumTar::closeArchive()
{
    d->writtenDirs.clear();
    if (!d->tempFile || !(mode() & QIODevice::WriteOnly))
        return true;
    if (!d->writeBack) {
        // the archive could not be read: leave the file as it is
        delete d->tempFile;
        d->tempFile = nullptr;
        setDevice(nullptr);
        return true;
    }
    const bool ok = d->compressTempToTarget(fileName());
    delete d->tempFile;
    d->tempFile = nullptr;
    setDevice(nullptr);
    return ok;
}

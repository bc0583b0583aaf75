#include "fuzzcommon.h"

#include <lumcompressiondevice.h>
#include <lumtar.h>
#include <lumtar_stream_p.h>

#include <QBuffer>
#include <QTemporaryFile>

#include <memory>

namespace {

// Sparse members may claim any real size from a few bytes of input, so
// only a bounded head of each entry is read.
constexpr qint64 MaxEntryRead = 4 * 1024 * 1024;

void readTarFile(const LumArchiveFile *file)
{
    if (file->size() <= MaxEntryRead) {
        (void)file->data();
    }
    std::unique_ptr<QIODevice> device(file->createDevice());
    if (!device) {
        return;
    }
    char buffer[4096];
    qint64 total = 0;
    qint64 n = 0;
    while (total < MaxEntryRead && (n = device->read(buffer, sizeof buffer)) > 0) {
        total += n;
    }
    // and once more from a position inside the entry
    if (device->seek(file->size() / 2)) {
        (void)device->read(buffer, sizeof buffer);
    }
}

void readEntries(const LumArchiveDirectory *root)
{
    LumFuzz::readTree(root, &readTarFile);
}

} // namespace

// The same bytes as a .tar.gz read in one pass through the decoder, with a
// small cache so that going back restarts it.
void readCompressed(const QByteArray &bytes)
{
    QTemporaryFile file;
    if (!file.open()) {
        return;
    }
    {
        LumCompressionDevice gzip(&file, false, LumCompressionDevice::GzipCompression);
        if (!gzip.open(QIODevice::WriteOnly) || gzip.write(bytes) != bytes.size()) {
            return;
        }
        gzip.close();
    }
    file.close();
    LumTarStream::setCacheLimit(2048);
    LumTar archive(file.fileName(), QStringLiteral("application/x-gzip"));
    if (archive.open(QIODevice::ReadOnly)) {
        readEntries(archive.directory());
    }
    archive.close();
}

// Plain tar on a buffer: the header walk, long names, pax records (global
// ones too), base-256 numbers, sparse maps, and reading entries back; then
// small inputs once more as a compressed file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    LumFuzz::quietLogging();
    QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    LumTar archive(&buffer);
    if (archive.open(QIODevice::ReadOnly)) {
        readEntries(archive.directory());
    }
    archive.close();
    if (size <= 64 * 1024) {
        readCompressed(bytes);
    }
    return 0;
}

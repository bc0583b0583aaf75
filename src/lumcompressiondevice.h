#ifndef LUMCOMPRESSIONDEVICE_H
#define LUMCOMPRESSIONDEVICE_H

#include "lumarchive_export.h"

#include <QFileDevice>
#include <QIODevice>
#include <QString>

class LumFilterBase;
class LumCompressionDevicePrivate;

/**
 * A QIODevice that decompresses what it reads from an inner device and
 * compresses what is written to it (gzip and raw deflate, bzip2, xz and
 * lzma, zstd, or plain copy). Open it either read only or write only.
 *
 * @code
 * LumCompressionDevice dev(QStringLiteral("notes.txt.xz")); // type from the extension
 * if (dev.open(QIODevice::WriteOnly)) {
 *     dev.write("hello\n");
 *     dev.close(); // writes the end of the stream
 * }
 * @endcode
 */
class LUMARCHIVE_EXPORT LumCompressionDevice : public QIODevice
{
    Q_OBJECT
public:
    enum CompressionType {
        GzipCompression = 0,
        Bzip2Compression = 1,
        XzCompression = 2, ///< xz, and legacy lzma when reading
        NoCompression = 3,
        ZstdCompression = 4
    };

    /** Works on @p inputDevice; with @p autoDeleteInputDevice it is deleted with this device. */
    LumCompressionDevice(QIODevice *inputDevice, bool autoDeleteInputDevice, CompressionType type);
    LumCompressionDevice(const QString &fileName, CompressionType type);
    /** The type follows the name's extension: .gz, .bz2, .xz, .lzma, .zst, otherwise none. */
    explicit LumCompressionDevice(const QString &fileName);
    ~LumCompressionDevice() override;

    CompressionType compressionType() const;

    bool open(QIODevice::OpenMode mode) override;
    void close() override;

    /** Name recorded in the stream header (gzip); set before open(). */
    void setOrigFileName(const QByteArray &fileName);
    /** Raw codec without container framing (raw deflate for gzip); takes effect at the next open or rewind. */
    void setSkipHeaders();

    /** Seeking backwards decodes again from the start: random access is slow. */
    bool seek(qint64 pos) override;
    bool atEnd() const override;

    /** The filter, still owned by this device. */
    LumFilterBase *filterBase();

    QFileDevice::FileError error() const;

    /** A new filter for @p type that the caller owns, or null. */
    static LumFilterBase *filterForCompressionType(CompressionType type);
    static CompressionType compressionTypeForMimeType(const QString &mimeType);

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 maxSize) override;
    virtual void virtual_hook(int id, void *data);

private:
    Q_DISABLE_COPY(LumCompressionDevice)
    friend class LumCompressionDevicePrivate;
    LumCompressionDevicePrivate *const d;
};

#endif

#ifndef LUMCOMPRESSIONDEVICE_H
#define LUMCOMPRESSIONDEVICE_H

#include "lumarchive_export.h"

#include <QFileDevice>
#include <QIODevice>
#include <QString>

QT_BEGIN_NAMESPACE
class QThreadPool;
QT_END_NAMESPACE

class LumFilterBase;
class LumCompressionDevicePrivate;

/*!
 * A QIODevice that decompresses what it reads from an inner device and
 * compresses what is written to it (gzip and raw deflate, bzip2, xz and
 * lzma, zstd, lz4, or plain copy; lzip and compress's .Z are read only).
 * Open it either read only or write only.
 *
 * \code
 * LumCompressionDevice dev(QStringLiteral("notes.txt.xz")); // type from the extension
 * if (dev.open(QIODevice::WriteOnly)) {
 *     dev.write("hello\n");
 *     dev.close(); // writes the end of the stream
 * }
 * \endcode
 */
class LUMARCHIVE_EXPORT LumCompressionDevice : public QIODevice
{
    Q_OBJECT
public:
    /*! The codecs a device can use. */
    enum CompressionType {
        GzipCompression = 0,
        Bzip2Compression = 1,
        XzCompression = 2, //!< xz; legacy lzma when reading, and when writing a file named *.lzma or *.tlz
        NoCompression = 3,
        ZstdCompression = 4,
        Lz4Compression = 5, //!< LZ4 frames, as the lz4 tool writes them
        LzipCompression = 6, //!< lzip; reading only
        CompressCompression = 7 //!< the .Z format of compress (LZW); reading only
    };

    /*! Works on \a inputDevice; with \a autoDeleteInputDevice it is deleted with this device. */
    LumCompressionDevice(QIODevice *inputDevice, bool autoDeleteInputDevice, CompressionType type);
    /*!
     * Works on the file \a fileName, which the device creates and owns, with
     * the codec \a type. With XzCompression, a name ending in .lzma or .tlz
     * is written in the legacy lzma format.
     */
    LumCompressionDevice(const QString &fileName, CompressionType type);
    /*!
     * The type follows the name's extension: .gz, .bz2, .xz, .lzma and .tlz
     * (written in the legacy lzma format), .zst, .lz4, .lz, .Z and .taz,
     * otherwise none.
     */
    explicit LumCompressionDevice(const QString &fileName);
    ~LumCompressionDevice() override;

    /*! The codec given at construction (NoCompression when none was usable). */
    CompressionType compressionType() const;

    /*!
     * Opens for decompressing (QIODevice::ReadOnly) or compressing
     * (QIODevice::WriteOnly); the inner device is opened in \a mode unless it is
     * open already. Returns false, with errorString(), when there is no filter
     * or no inner device, the inner device does not open, or the filter refuses
     * the mode. Returns true at once when the device is open already.
     */
    bool open(QIODevice::OpenMode mode) override;
    /*!
     * When compressing, writes the end of the stream first; then releases the
     * codec and closes the inner device if open() opened it. A failure shows
     * in error() and errorString() afterwards.
     */
    void close() override;

    /*! Name recorded in the stream header (gzip); set before open(). */
    void setOrigFileName(const QByteArray &fileName);
    /*! Raw codec without container framing (raw deflate for gzip); takes effect at the next open or rewind. */
    void setSkipHeaders();

    /*! Seeking backwards decodes again from the start: random access is slow. */
    bool seek(qint64 pos) override;
    /*! True once the compressed stream has ended and all its bytes were read. */
    bool atEnd() const override;

    /*!
     * Threads for compressing (and for decoding xz files of several
     * blocks, bzip2 files of several streams and gzip files of members as
     * written here), from the next open() on: 0 (the default) means
     * QThread::idealThreadCount(), 1 no worker threads.
     *
     * The bytes written depend only on the data and the codec's fixed
     * block size, never on the thread count or on timing; a stream of at
     * most one block is written exactly as by a single thread. Beyond one
     * block, gzip (independent members of 1 MiB each, deflated whole by
     * libdeflate and concatenated; raw deflate without headers: one stream
     * of 128 KiB blocks, each primed with the 32 KiB before it) and bzip2
     * (independent streams of 5 400 000 bytes, concatenated) are compressed
     * on threadPool(); zstd (jobs of 4 MiB, at most six workers) and xz
     * (blocks of 24 MiB) on their libraries' own threads, at least one even
     * when \a count is 1 so that the bytes stay the same. Legacy lzma and
     * raw codings stay single-threaded.
     *
     * With more than one thread, output to a QFileDevice is written on a
     * thread of its own while the stream is open: leave that file alone
     * until close() has returned.
     *
     * Memory in flight is about threads × block size: up to one block is
     * held before compressing starts, 2 × threads blocks of input and
     * output for gzip and bzip2, and what libzstd and liblzma use per
     * thread (for xz about 2 × 24 MiB plus the 94 MiB encoder, per thread).
     * Decoding an xz file of several blocks takes up to 80 MiB per thread
     * (at most a quarter of the RAM), provided one thread would need no
     * more than 100 MiB; otherwise it decodes on one thread, which takes
     * what the file's dictionary needs (up to 2 GiB: every file xz writes;
     * one needing more fails and says so, rather than as damaged data).
     * Decoding bzip2 streams or gzip members in parallel holds up to 17 MiB
     * per thread (up to 9 MiB compressed, as a piece keeps the read buffer
     * it was cut from, and 8 MiB decoded); a longer stream decodes on the
     * caller's thread.
     */
    void setThreadCount(int count);
    /*!
     * The block size of the parallel codings, from the next open() on; 0
     * (the default) keeps the codec's own (see setThreadCount()). The bytes
     * written depend on it; zstd takes no jobs below its minimum of 512 KiB.
     */
    void setBlockSize(qint64 bytes);
    /*! The block size set with setBlockSize(); 0 unless set. */
    qint64 blockSize() const;
    /*! The thread count set with setThreadCount(); 0 unless set. */
    int threadCount() const;
    /*!
     * Bounds what the threads of the parallel codings hold in flight at
     * about \a bytes, from the next open() on: fewer threads run when
     * threadCount() of them would pass it (at least one; the bytes written
     * stay the same). Each thread takes about 4 MiB for gzip, 18 MiB for
     * bzip2, 16 MiB for zstd and 142 MiB for xz when compressing, 17 MiB
     * for gzip members and bzip2 streams and 80 MiB for xz blocks when
     * decoding. 0 (the default) leaves the thread count alone.
     */
    void setMemoryLimit(qint64 bytes);
    /*! The limit set with setMemoryLimit(); 0 unless set. */
    qint64 memoryLimit() const;
    /*!
     * Runs the device's work in parallel (gzip and bzip2 blocks, decoding, the
     * writing to a file) on \a pool instead of the global pool; null resets.
     */
    void setThreadPool(QThreadPool *pool);
    /*! The pool blocks run on; never null (the global pool unless set). */
    QThreadPool *threadPool() const;

    /*! The filter, still owned by this device. */
    LumFilterBase *filterBase();

    /*!
     * QFileDevice::NoError, or what went wrong: QFileDevice::ReadError for
     * corrupt or cut compressed data, QFileDevice::WriteError when the inner
     * device takes less than given, or the inner file's own error.
     */
    QFileDevice::FileError error() const;

    /*! A new filter for \a type that the caller owns, or null. */
    static LumFilterBase *filterForCompressionType(CompressionType type);
    /*!
     * The codec for \a mimeType ("application/x-gzip", "application/x-bzip",
     * "application/x-xz", "application/x-lzma", "application/zstd",
     * "application/x-lz4", "application/x-lzip", "application/x-compress",
     * their aliases and the types that inherit them); NoCompression for any
     * other.
     */
    static CompressionType compressionTypeForMimeType(const QString &mimeType);

protected:
    /*!
     * Decompresses up to \a maxSize bytes into \a data; returns the count, or
     * -1 on corrupt or cut data (see error()). Concatenated streams are read
     * as one. After the last stream, bytes are judged as the codec's tool
     * judges them: gzip and bzip2 skip what starts no further stream (zero
     * padding included), xz skips zero padding of a multiple of four bytes;
     * anything else is corrupt data.
     */
    qint64 readData(char *data, qint64 maxSize) override;
    /*!
     * Compresses the \a maxSize bytes at \a data and returns how many were
     * taken; fewer, or 0 once the inner device has refused bytes, when the
     * codec or the inner device fails (see error()).
     */
    qint64 writeData(const char *data, qint64 maxSize) override;
    /*! Reserved for extensions that keep binary compatibility; does nothing. */
    virtual void virtual_hook(int id, void *data);

private:
    Q_DISABLE_COPY(LumCompressionDevice)
    friend class LumCompressionDevicePrivate;
    LumCompressionDevicePrivate *const d;
};

#endif

#ifndef LUM7ZIP_H
#define LUM7ZIP_H

#include "lumarchive.h"

class Lum7ZipPrivate;

/*!
 * Reads and writes 7z archives.
 *
 * Reading understands LZMA, LZMA2, Deflate, BZip2, Zstandard and Copy
 * folders, with the Delta, BCJ2 and branch-converter filters (x86, ARM,
 * ARM Thumb, ARM64, PowerPC, SPARC, IA-64, RISC-V) and byte swapping,
 * plain or encoded headers. When the total unpacked size fits memoryLimit(), every folder is
 * decoded and checked while the archive opens, on up to
 * effectiveThreadCount() threads; larger archives open without decoding,
 * and a folder is decoded as a stream when one of its files is read, so
 * that memory stays near the limit whatever the archive's size; extraction
 * then decodes folders that hold a single file on up to
 * effectiveThreadCount() threads, each with its own dictionary, as many at
 * once as memoryLimit() allows. open()
 * reports the decoding to the progress handler and can be canceled. Entries
 * whose method is not supported (Brotli, LZ4, ...) are listed, but
 * reading them fails with UnsupportedError; damaged data fails the read
 * with CorruptDataError. A self-extractor opens too: its archive is found
 * behind the program in front of it, within the first 4 MiB.
 *
 * Writing puts every file's data, in the order written, into one solid
 * folder compressed with method() (LZMA2 by default), and its packed bytes
 * go to the target as they are compressed; only the header, LZMA2
 * compressed, waits for close(), which then fills in the start header.
 * A sequential target cannot be seeked back to the start header, so there
 * the packed bytes are kept in memory until close(). LZMA2 is compressed in
 * blocks on up to effectiveThreadCount() threads (the bytes written do not
 * depend on the thread count): data of more than 3 MiB is cut into blocks
 * of 3 MiB, each primed with the megabyte before it (every fourth one starts
 * a fresh dictionary, where a reader can decode in parallel), encoded in
 * parallel and joined into one LZMA2 stream; at most twice as many blocks
 * as threads are in memory at once, and every thread holds an encoder of
 * about 47 MiB. The other methods compress on the writing thread. close()
 * reports the bytes compressed to the progress handler; a handler that
 * cancels, or a failure anywhere (a worker out of memory, a full disk),
 * makes the write or close() that meets it return false, and a file opened
 * by name stays as it was.
 */
class LUMARCHIVE_EXPORT Lum7Zip : public LumArchive
{
    Q_DISABLE_COPY(Lum7Zip)

public:
    /*!
     * A 7z archive in the file \a fileName. Opened for writing, the file is
     * replaced only when close() has written the whole archive.
     */
    explicit Lum7Zip(const QString &fileName);
    /*! A 7z archive on \a dev, which stays the caller's (close() closes it). */
    explicit Lum7Zip(QIODevice *dev);
    /*! Closes the archive if it is still open (writing it out when open for writing). */
    ~Lum7Zip() override;

    // setMemoryLimit() and memoryLimit() are LumArchive's: a limit too
    // small for a folder's dictionary still fails that folder.

    /*! How the data of the files written is compressed. */
    enum Method { Lzma2, Lzma, PPMd, Bzip2, Deflate, Zstd, Copy };
    /*!
     * Sets the \a method that compresses the archive's folder (LZMA2 by
     * default). The folder takes the method set when its first data is
     * written; a method with no encoder here fails that write with
     * UnsupportedError.
     */
    void setMethod(Method method);
    /*! The method set by setMethod(). */
    Method method() const;

    /*!
     * Whether close() encrypts the files' data, with AES-256 and a key made
     * from the archive's password (LumArchive::setPassword()) as 7-Zip makes
     * it; off by default. Without a password close() then fails with
     * PasswordError.
     */
    void setEncryption(bool encrypt);
    /*!
     * Whether close() encrypts the listing as well (names, sizes, times):
     * the archive then needs the password to open at all, as 7-Zip's -mhe=on
     * makes it. Off by default.
     */
    void setHeaderEncryption(bool encrypt);

protected:
    bool openArchive(QIODevice::OpenMode mode) override;
    bool closeArchive() override;
    bool doWriteDir(const QString &name, const QString &user, const QString &group, mode_t perm, const QDateTime &atime,
                    const QDateTime &mtime, const QDateTime &ctime) override;
    bool doWriteSymLink(const QString &name, const QString &target, const QString &user, const QString &group,
                        mode_t perm, const QDateTime &atime, const QDateTime &mtime, const QDateTime &ctime) override;
    bool doPrepareWriting(const QString &name, const QString &user, const QString &group, qint64 size, mode_t perm,
                          const QDateTime &atime, const QDateTime &mtime, const QDateTime &ctime) override;
    bool doWriteData(const char *data, qint64 size) override;
    bool doFinishWriting(qint64 size) override;
    void virtual_hook(int id, void *data) override;

private:
    friend class Lum7ZipPrivate;
    Lum7ZipPrivate *const d;
};

#endif

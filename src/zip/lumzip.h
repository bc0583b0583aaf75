#ifndef LUMZIP_H
#define LUMZIP_H

#include "lumarchive.h"
#include "lumarchive_export.h"

class LumZipPrivate;

/*!
 * Zip archives: reading, writing and appending. Reading takes stored,
 * deflated, bzip2, LZMA, xz and zstd members (see LumZipFileEntry); writing
 * stores or deflates (setCompression()).
 *
 * Written files are deflated on the archive's threads (see
 * LumArchive::setThreadCount()) and written in order: files up to 4 MiB
 * whole, one per thread, larger ones in blocks of 128 KiB. The bytes do not
 * depend on the number of threads. Memory in flight is about threads x
 * 4 MiB of input (twice that with the compressed bytes), plus twice
 * threads x 128 KiB for a large file.
 *
 * \code
 * LumZip zip(QStringLiteral("out.zip"));
 * if (zip.open(QIODevice::WriteOnly)) {
 *     zip.writeFile(QStringLiteral("hello.txt"), "hello");
 *     zip.close();
 * }
 * \endcode
 */
class LUMARCHIVE_EXPORT LumZip : public LumArchive
{
public:
    /*! Which extra fields new entries carry. */
    enum ExtraField {
        NoTimestampField = 0, //!< no extra field in new entries (the default)
        /*!
         * The fields Info-ZIP's zip writes: an extended-timestamp field in
         * every new entry, and a uid/gid field where the owner is known (a
         * local file's, or the ids this system gives the names passed).
         */
        TimestampField = 1
    };

    /*! How the data of new files is written. */
    enum Compression {
        Stored = 0, //!< new files are stored as they are
        Deflated = 1, //!< new files are deflated (the default)
        Bzip2 = 2, //!< bzip2 (method 12), as 7-Zip and Info-ZIP's zip -Z bzip2 write it
        Lzma = 3, //!< LZMA with an end marker (method 14), as 7-Zip writes it
        Xz = 4, //!< an xz stream (method 95)
        Zstd = 5 //!< a zstd frame (method 93)
    };

    /*!
     * How the data of new files is encrypted, with the archive's password
     * (LumArchive::setPassword()). Directories and symbolic links are not
     * encrypted, nor are the names, sizes and times of any member.
     */
    enum Encryption {
        NoEncryption = 0, //!< new files are not encrypted (the default)
        /*!
         * The traditional PKWARE cipher, which every zip tool reads (Info-ZIP
         * unzip, Python's zipfile) but which is weak: known plain text
         * breaks it. Only for readers that know nothing else.
         */
        ZipCrypto = 1,
        Aes128 = 2, //!< WinZip AES with a 128-bit key (AE-2)
        Aes192 = 3, //!< WinZip AES with a 192-bit key (AE-2)
        /*!
         * WinZip AES with a 256-bit key, as 7-Zip writes it: AE-2, which
         * stores no CRC (the HMAC-SHA1 code authenticates the data instead).
         */
        Aes256 = 4
    };

    /*!
     * A zip archive in the file \a filename. WriteOnly replaces the file when
     * close() succeeds. ReadWrite reads it and then appends: the new archive
     * is written beside the file, starting with a copy of the members it
     * keeps (made by the kernel, sharing the blocks where the file system
     * can), and renamed over it, with its permissions, when close()
     * succeeds; a crash leaves the old archive. A symbolic link stays and
     * the file it names is replaced; other hard links keep the old archive.
     * A name that is not a regular file, or a file in a folder where no
     * file can be made, is appended to in place, as a device is.
     */
    explicit LumZip(const QString &filename);
    /*!
     * A zip archive on \a dev, which stays the caller's (close() closes it).
     * Appending writes in place, over the old central directory: a failure
     * puts the overwritten bytes back, but a crash before close() ends
     * leaves the device without a central directory.
     */
    explicit LumZip(QIODevice *dev);
    /*! Closes the archive if it is still open (writing the central directory). */
    ~LumZip() override;

    /*!
     * Applies to files started after the call; symbolic links are always
     * stored. Readers older than the method may not read the members:
     * bzip2 needs a reader of zip 4.6, the others one of 6.3, and Windows'
     * own folder view reads only Stored and Deflated.
     */
    void setCompression(Compression c);
    /*! The compression of new files; Deflated unless changed. */
    Compression compression() const;

    /*!
     * Encrypts files started after the call as \a encryption says, AES-256
     * unless told otherwise; they need a password (LumArchive::setPassword()),
     * or writing them fails with PasswordError. Salts and IVs come from the
     * system's cryptographic random source.
     */
    void setEncryption(Encryption encryption = Aes256);
    /*! The encryption of new files; NoEncryption unless changed. */
    Encryption encryption() const;

    /*! Selects \a ef for entries started after the call. */
    void setExtraField(ExtraField ef);
    /*! The extra-field choice for new entries; NoTimestampField unless changed. */
    ExtraField extraField() const;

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
    friend class LumZipPrivate;
    LumZipPrivate *const d;
};

#endif

#ifndef LUMARCHIVE_H
#define LUMARCHIVE_H

#include "lumarchive_export.h"
#include "lumarchive_version.h"

#include <QByteArrayView>
#include <QDateTime>
#include <QIODevice>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

#include <sys/types.h>

class QThreadPool;
class LumArchiveDirectory;
class LumArchiveFile;
class LumArchiveEntry;
class LumArchivePrivate;

/*!
 * Abstract base of every archive format. It holds the file name or the
 * client's device, owns the entry tree, and runs the common open, close,
 * write and extract sequences; the formats implement the protected slots.
 *
 * archiveForFile() picks the format class for a file. Every call that can
 * fail returns false and leaves the reason in error() and errorString().
 * Writing an archive opened by file name replaces that file only when
 * close() succeeds; after any failure or a cancel the old file stays as it
 * was. Long operations report their progress to a ProgressHandler, which
 * can cancel them, and compression and extraction may run on several
 * threads (setThreadCount()).
 */
class LUMARCHIVE_EXPORT LumArchive
{
    Q_DISABLE_COPY(LumArchive)

public:
    /*!
     * The kind of the last failure, as error() reports it. It is set together
     * with errorString(), whose text names the file or entry and, where there
     * is one, the system's reason.
     */
    enum Error {
        /*! Nothing has failed since the archive object was made. */
        NoError = 0,
        /*!
         * The archive's file or device could not be opened or created (a
         * missing file, no permission, an unsupported open mode, no file name
         * or device given), close() was called on a closed archive, or a
         * local file or directory given to addLocalFile() or
         * addLocalDirectory() does not exist or cannot be opened.
         */
        OpenError,
        /*!
         * Reading failed: the device reports an error, the archive or an
         * entry's data ends early (a cut-off file), or a local file being
         * added cannot be read or shrank while it was read.
         */
        ReadError,
        /*!
         * Writing failed, with the system's reason ("No space left on
         * device" included): the archive being written, the save file being
         * committed by close(), a temporary copy, or a file, directory or
         * link being extracted. A failed write abandons the archive being
         * written; its target file stays as it was.
         */
        WriteError,
        /*!
         * The data is not of this format, or a header is broken; also set by
         * extraction for an entry whose name would leave the destination,
         * whose link target is missing from the archive, or a hard link whose
         * target names a parent folder ("..").
         */
        FormatError,
        /*!
         * The data is damaged: a checksum (CRC) does not match, or a codec
         * rejects the compressed bytes. Set when the entry's data is read,
         * and for formats that check everything while opening, by open().
         */
        CorruptDataError,
        /*!
         * The archive or an entry uses something this library cannot
         * handle: a compression method, filter or encryption it cannot decode
         * (the text names it), a variant of the format, or writing to a
         * format that is read-only here (ar, rcc), a device that cannot
         * seek holding more than temporaryCopyLimit(), or a FIFO or device
         * given to addLocalFile() for a format that cannot hold it.
         */
        UnsupportedError,
        /*!
         * The ProgressHandler returned false or threw. The operation stopped and
         * returned false; what it was writing is undone (see
         * setProgressHandler()).
         */
        CanceledError,
        /*!
         * An encrypted archive or entry was read without a password, or with
         * a wrong one (see setPassword() and setPasswordHandler()). The text
         * names the entry; it never contains the password.
         */
        PasswordError
    };

    /*!
     * What extraction restores besides the entries' bytes, for
     * LumArchiveDirectory::copyTo() and LumArchiveFile::copyTo(). Every
     * restoration works on descriptors below the extraction root and never
     * follows a symbolic link, so the safety rules of the extraction hold
     * with any combination. GNU tar run as root restores what RestoreTimes |
     * RestorePermissions | RestoreOwnership does.
     */
    enum ExtractOption {
        /*!
         * Only the bytes: files and directories get the extraction time, and
         * permissions no wider than the entry's: its read, write and execute
         * bits with the process umask applied; setuid, setgid and sticky are
         * dropped.
         */
        NoExtractOption = 0,
        /*!
         * The entries' modification times, for files, for directories (set
         * after their contents are written) and for symbolic links (the link
         * itself, not its target). An entry without a valid date keeps the
         * extraction time. Times are set to the precision the archive holds
         * (nanoseconds for tar's pax records, 100 ns for 7z); the access
         * time is the archive's where it records one, as bsdtar restores
         * it, else the modification time.
         */
        RestoreTimes = 0x1,
        /*!
         * The entries' permission bits exactly, umask ignored, setuid, setgid
         * and sticky included.
         */
        RestorePermissions = 0x2,
        /*!
         * Owner and group: by name when the name exists on this system, else
         * by the recorded number where the format has one (tar; zip in
         * Info-ZIP's Unix extra fields, as unzip -X restores them). An entry
         * that records no owner (7z, a zip without those fields) stays owned
         * by the extracting user. Only when the process runs as root
         * (otherwise the option does nothing); a failure to change them is
         * ignored, as GNU tar's --same-owner does.
         */
        RestoreOwnership = 0x4,
        /*!
         * An entry that fails is logged and skipped, and extraction goes on
         * with the rest; the result is still false, and errorString() counts
         * the failed entries and gives the first failure in archive order
         * (a directory's before those of files and links), the same at any
         * thread count. A cancel stops at once all the same.
         */
        KeepGoing = 0x8,
        /*!
         * FIFOs, and character and block devices, are created as what they
         * are (with their device numbers). Devices only when the process runs
         * as root; otherwise, and without this option, such entries are
         * skipped with a warning in the log, and nothing is created in their
         * place. Sockets are always skipped.
         */
        RestoreSpecialFiles = 0x10,
        /*!
         * The entries' extended attributes and POSIX ACLs (see
         * LumArchiveEntry::extendedAttributes() and LumArchiveEntry::acl()),
         * for files and directories. security.* and trusted.* attributes only
         * when the process runs as root. An attribute or ACL that the file
         * system or the system refuses is logged as a warning and left out;
         * the extraction does not fail for it.
         */
        RestoreExtendedAttributes = 0x20
    };
    Q_DECLARE_FLAGS(ExtractOptions, ExtractOption)

    /*!
     * Told of the progress of a long operation, see setProgressHandler().
     *
     * \a done and \a total are bytes: of the archive read (open() of a 7z
     * or compressed tar) or copied (open() of a device that cannot seek, see
     * setTemporaryCopyLimit()), of entry data written (extraction, close()
     * of a 7z or compressed tar), or of local files read (addLocalFile(),
     * addLocalDirectory()). \a total is -1 when it is not known in advance.
     * Within one operation \a done never decreases; a new operation starts
     * again from 0, and its last call has \a done equal to \a total when the
     * total is known. The copy of a device that cannot seek counts as an
     * operation of its own, before the reading open() goes on with.
     *
     * Return true to go on, false to cancel. The handler is called on the
     * thread that called the operation. A handler that throws cancels as
     * false does (CanceledError, with a text saying the progress handler
     * failed); the exception does not leave the library.
     */
    using ProgressHandler = std::function<bool(qint64 done, qint64 total)>;

    /*!
     * Releases what the archive owns: a device it created from the file name,
     * an uncommitted save file (the target file is then left as it was) and the
     * entry tree. It does not close the archive; every format's destructor
     * calls close() first.
     */
    virtual ~LumArchive();

    /*!
     * Opens the archive in \a mode: QIODevice::ReadOnly reads it and builds the
     * entry tree, QIODevice::WriteOnly starts a new archive, QIODevice::ReadWrite
     * reads it and then appends (tar and zip). An open archive is closed first.
     *
     * An archive built on a file name creates its own device. For writing the
     * bytes go to a save file beside the target (appending to a compressed
     * tar works on a temporary copy), so the target file is replaced only by
     * a successful close(); until then,
     * and for good after any failure or a cancel, it stays as it was. A failed
     * open() never writes to the file. A client's device is opened in \a mode
     * unless it is open already.
     *
     * Returns false on failure, with errorString() telling why. The archive
     * then still counts as open, and close() or the destructor releases it.
     */
    virtual bool open(QIODevice::OpenMode mode);
    /*!
     * Finishes the archive (central directories, trailers, compressing the
     * data back), closes the device, commits a file written by name, and
     * releases the entry tree. A client's device is closed, not deleted.
     *
     * A file written by name is replaced only here, and only when everything
     * written since open() succeeded and finishing succeeds; otherwise it is
     * left as it was and no temporary file stays behind.
     *
     * Returns false when finishing or committing fails, when an earlier
     * writing call failed (error() then tells the first failure), when the
     * progress handler cancels, and with "Archive already closed"
     * (OpenError) when the archive is not open. An archive built on a file
     * name can be opened again afterwards.
     */
    virtual bool close();

    /*! True from open() (even a failed one) until close(). */
    bool isOpen() const;
    /*! The mode given to open(); QIODevice::NotOpen while closed. */
    QIODevice::OpenMode mode() const;
    /*!
     * The device the archive reads or writes: the client's, or one the archive
     * created and owns. Null before an archive built on a file name is opened,
     * and after close().
     */
    QIODevice *device() const;
    /*! The file name given to the constructor; empty for an archive on a device. */
    QString fileName() const;
    /*!
     * A human-readable, translated text about the last failure; "Unknown
     * error" until one happens. A later success does not clear it.
     */
    QString errorString() const;
    /*!
     * The kind of the last failure; NoError until one happens. Set together
     * with errorString(), and not cleared by a later success.
     */
    Error error() const;

    /*!
     * Installs \a handler (see ProgressHandler), called by every operation
     * that can take long: open() (for 7z and compressed tar, which decode or
     * unpack while opening, and for a device that cannot seek, which is
     * copied first), LumArchiveDirectory::copyTo() and
     * LumArchiveFile::copyTo(), addLocalFile(), addLocalDirectory() and
     * close() (7z compression, compressed tar write-back). It is called at
     * most about every 64 KiB of work, and always at the end; short operations
     * may not call it at all.
     *
     * When it returns false the operation stops and fails with
     * CanceledError: an archive being written by name is abandoned, so its
     * file is left untouched by close(); a file being extracted is removed
     * (files completed before stay); an open() fails. The handler is not
     * called again for that operation.
     *
     * An empty handler removes it. LumCompressionDevice needs none: its
     * caller drives it.
     */
    void setProgressHandler(ProgressHandler handler);

    /*!
     * Asked for the password of the encrypted entry \a entryPath (for 7z,
     * whose files share one password, the archive's file name, asked while
     * it opens) when none was set or the one set is wrong. An empty answer
     * gives up: the read fails with PasswordError. A password that works is
     * kept, as setPassword() keeps it, and tried first for later entries.
     */
    using PasswordHandler = std::function<QString(const QString &entryPath)>;
    /*!
     * The password for reading encrypted entries and, where the format's
     * encryption is switched on (LumZip::setEncryption(),
     * Lum7Zip::setEncryption()), for writing new ones. It is encoded as each
     * format expects: UTF-8 for AES, for traditional zip encryption code page
     * 437 where the entry's name is not flagged UTF-8 and the password fits
     * in it, else UTF-8, and UTF-16 for 7z. An empty \a password removes it.
     */
    void setPassword(const QString &password);
    /*!
     * Installs \a handler (see PasswordHandler), so that an application can
     * prompt for a password when one is needed. An empty handler removes it.
     */
    void setPasswordHandler(PasswordHandler handler);

    /*!
     * The number of threads compression and extraction may use, \a count:
     * 0 (the default) means QThread::idealThreadCount(), 1 means no worker
     * threads (everything runs on the caller's thread, apart from codec
     * libraries that keep one worker so that the bytes stay the same).
     * Negative values count as 0.
     *
     * Threads serve compressing (zip members, 7z blocks, compressed tar
     * streams), decoding where the data allows it (xz blocks, 7z folders)
     * and writing extracted files. The bytes written never depend on the
     * thread count or on timing. Memory in flight is about threads × block
     * size (see LumCompressionDevice::setThreadCount() for the block sizes).
     */
    void setThreadCount(int count);
    /*! The value given to setThreadCount(); 0 by default. */
    int threadCount() const;
    /*!
     * The pool worker threads come from, \a pool; null (the default) means
     * QThreadPool::globalInstance(). The pool stays the caller's and must
     * outlive the archive's operations. setThreadCount() still bounds how
     * many of its threads one operation uses.
     */
    void setThreadPool(QThreadPool *pool);
    /*! The pool worker threads come from; never null. */
    QThreadPool *threadPool() const;

    /*!
     * The most bytes open() copies of a device that cannot seek (a pipe, a
     * socket, a LumCompressionDevice), \a bytes; 0 removes the limit. The
     * formats read such a device from a temporary file, which open() fills
     * first. Before it copies, it checks that the first bytes can start an
     * archive of the format (a tar header, ar's "!<arch>", 7z's signature,
     * a zip record within the first 4 MiB) and fails with FormatError when
     * they cannot. While it copies it reports progress (\a done the bytes
     * copied, \a total -1) and stops when the progress handler cancels. A
     * device that holds more than the limit fails open() with
     * UnsupportedError, and its copy is removed. 64 GiB by default; negative
     * values count as 0.
     */
    void setTemporaryCopyLimit(qint64 bytes);
    /*! The limit set by setTemporaryCopyLimit(). */
    qint64 temporaryCopyLimit() const;

    /*!
     * Bounds, at \a bytes, what the archive keeps decoded and what its
     * threads hold in flight together (512 MiB by default, taken from the
     * next open() or the next stream coded; negative values count as 0,
     * which leaves one thread and nothing kept beyond what it needs).
     * Threads whose blocks would pass it are not started: coding then runs
     * on fewer threads, and the bytes written stay the same. A compressed
     * tar opened for reading keeps the first of its decoded bytes (up to a
     * 16th of the limit for gzip and xz, which have restart points inside,
     * a quarter for zstd, bzip2 and lzma) and up to a 32nd each in restart
     * points and in the bytes last decoded (see README); its decoder's
     * threads take the rest. A 7z archive decodes and checks every folder
     * while opening when its total unpacked size fits; larger ones decode a
     * folder as a stream when one of its files is read, so that memory
     * stays near the limit plus one folder's dictionary; folders decoded on
     * several threads count their dictionaries against it, and a folder
     * that alone needs more runs alone.
     */
    void setMemoryLimit(qint64 bytes);
    /*! The limit set by setMemoryLimit(). */
    qint64 memoryLimit() const;

    /*!
     * A new archive object for \a fileName, not yet opened, of the class the
     * file calls for: LumTar (plain, gzip, bzip2, xz, lzma or zstd), LumZip,
     * Lum7Zip, LumAr or LumRcc.
     *
     * The content decides first: the magic bytes of 7z, zip (also behind a
     * stub, by its end record), gzip, xz and zstd, then a tar header with a
     * valid checksum, then the text magics of ar, rcc and bzip2 and the
     * header of lzma, then a Windows program with a 7z archive behind it (a
     * self-extractor). A compressed file is taken for a compressed tar. When
     * the file does not exist yet, cannot be read, or its content says
     * nothing (an empty file, for example), the name decides: .tar, .tar.gz,
     * .tgz, .tar.bz2, .tbz2, .tar.xz, .txz, .tar.lzma, .tlz, .tar.zst, .tzst,
     * .zip, .jar, .7z, .a, .ar, .deb, .rcc, in any letter case. So a renamed
     * archive opens by what it is, and a new one is written in the format its
     * name says.
     *
     * Returns null when nothing fits, with the reason logged to the
     * "lx.archive" category. The object's fileName() is \a fileName.
     */
    static std::unique_ptr<LumArchive> archiveForFile(const QString &fileName);
    /*!
     * As archiveForFile(), for the open \a device (not owned, it must
     * outlive the archive): its content decides, read from its current
     * position, which it keeps. A device that cannot seek is only peeked
     * at, so the magic bytes must lie in what it has buffered or can buffer
     * now; a zip behind a stub and a 7z self-extractor are found only on a
     * device that can seek. A compressed tar is decoded through a
     * LumCompressionDevice the returned archive owns. Returns null when the
     * content fits no format, with the reason logged to "lx.archive".
     */
    static std::unique_ptr<LumArchive> archiveForDevice(QIODevice *device);
    /*!
     * The root of the entry tree, created empty on first use. The archive owns
     * the tree; it stays valid until close() or the next open().
     */
    const LumArchiveDirectory *directory() const;
    /*!
     * Every entry of the tree below the root, in archive order, as
     * getmembers() of Python's tarfile gives them; a directory the archive
     * does not list itself comes where its first entry needed it. The
     * archive owns them; they stay valid as the tree does (see directory()).
     */
    QList<const LumArchiveEntry *> allEntries() const;

    /*!
     * Adds the local file or symbolic link \a fileName as \a destName, with its
     * owner, group, permissions and times; a FIFO or device too where the
     * format holds them (tar), else it fails with UnsupportedError. Returns
     * false when it does not exist, is none of these (a socket), cannot be
     * read, or writing fails. A second name of a file added before to the
     * same archive is stored as a hard link to the first where the format
     * has them (tar); zip and 7z store the data again. Tar also stores the
     * times' nanoseconds, extended attributes, ACLs and a file's holes (see
     * LumTar); 7z its time to 100 ns.
     */
    bool addLocalFile(const QString &fileName, const QString &destName);
    /*!
     * Adds everything below the local directory \a path, recursively, under
     * \a destName (at the top level when empty). Names of the same file
     * after the first become hard links to it, as for addLocalFile(). FIFOs
     * and devices are stored as such where the format can hold them (tar);
     * elsewhere, and sockets always, they are skipped with a warning in the
     * log. See also setAddFilter() and setStayOnFileSystem(). Returns false
     * when \a path cannot be
     * opened, and when an entry below it cannot be read (it cannot be opened,
     * a read fails, it shrinks or vanishes while the tree is added): that
     * ends the writing with ReadError naming the file, so close() fails and
     * the archive file is left as it was.
     */
    bool addLocalDirectory(const QString &path, const QString &destName);

    /*!
     * Asked by addLocalDirectory() for every file, link, special file and
     * directory below its path, with the local path and the name it would
     * get in the archive: false leaves it out, and a directory left out is
     * not entered.
     */
    using AddFilter = std::function<bool(const QString &localPath, const QString &archivePath)>;
    /*!
     * Installs \a filter (see AddFilter) for the following addLocalDirectory()
     * calls; an empty filter takes everything.
     */
    void setAddFilter(AddFilter filter);
    /*!
     * When \a stay is true, addLocalDirectory() does not enter a directory
     * on another file system than the one it starts on (a mount point is
     * added as an empty directory), as GNU tar's --one-file-system. False by
     * default.
     */
    void setStayOnFileSystem(bool stay);

    /*!
     * Writes a directory entry \a name owned by \a user and \a group. \a perm
     * gets the directory bit added. \a atime, \a mtime and \a ctime are the
     * access, modification and creation times; an invalid one is left to the
     * format. Returns false when the format cannot write it (errorString()).
     */
    bool writeDir(const QString &name, const QString &user = QString(), const QString &group = QString(),
                  mode_t perm = 040755, const QDateTime &atime = QDateTime(), const QDateTime &mtime = QDateTime(),
                  const QDateTime &ctime = QDateTime());
    /*!
     * Writes a symbolic link \a name pointing at \a target; the other arguments
     * as for writeDir(). Returns false when the format cannot write it.
     */
    bool writeSymLink(const QString &name, const QString &target, const QString &user = QString(),
                      const QString &group = QString(), mode_t perm = 0120755, const QDateTime &atime = QDateTime(),
                      const QDateTime &mtime = QDateTime(), const QDateTime &ctime = QDateTime());
    /*!
     * Writes a file entry \a name holding \a data in one call: prepareWriting(),
     * writeData() and finishWriting(). Returns false when any of them fails.
     */
    bool writeFile(const QString &name, QByteArrayView data, mode_t perm = 0100644, const QString &user = QString(),
                   const QString &group = QString(), const QDateTime &atime = QDateTime(),
                   const QDateTime &mtime = QDateTime(), const QDateTime &ctime = QDateTime());
    /*!
     * Starts a file entry \a name of \a size bytes; the bytes follow through
     * writeData() and the entry ends with finishWriting(). On failure the
     * writing of an archive opened by file name is abandoned: its target file
     * is left as it was and later writing calls fail.
     */
    bool prepareWriting(const QString &name, const QString &user, const QString &group, qint64 size,
                        mode_t perm = 0100644, const QDateTime &atime = QDateTime(),
                        const QDateTime &mtime = QDateTime(), const QDateTime &ctime = QDateTime());
    /*!
     * Writes the next \a size bytes at \a data of the file started by
     * prepareWriting(). Returns false when the device takes fewer bytes; the
     * save file of an archive opened by file name is then abandoned.
     */
    bool writeData(const char *data, qint64 size);
    /*! \overload */
    bool writeData(QByteArrayView data);
    /*!
     * Ends the file started by prepareWriting(); \a size is the number of
     * bytes written, normally the size announced there.
     */
    bool finishWriting(qint64 size);

protected:
    /*!
     * For format classes: an archive in the file \a fileName. An empty name is
     * accepted (and logged); open() then fails.
     */
    explicit LumArchive(const QString &fileName);
    /*!
     * For format classes: an archive on \a device, which stays the caller's:
     * the archive never deletes it, but close() closes it.
     */
    explicit LumArchive(QIODevice *device);

    /*!
     * Format hook, called by open() once the device is open and mode() is
     * \a mode: reads the archive and builds the tree, or prepares writing.
     * Reports a failure through setErrorString() and returns false.
     */
    virtual bool openArchive(QIODevice::OpenMode mode) = 0;
    /*!
     * Format hook, called first by close() while there is a device: writes
     * whatever the format needs at the end. Its result becomes close()'s
     * result unless committing the save file fails afterwards.
     */
    virtual bool closeArchive() = 0;
    /*!
     * The root of the tree, created on first use: named "/", permissions
     * 040777, owned by the current process's user and group. The archive owns it.
     */
    virtual LumArchiveDirectory *rootDir();
    /*!
     * Format hook behind writeDir() and addLocalDirectory(). The front end has
     * checked that the archive is open for writing and cleaned \a name. The
     * base refuses: it sets the "cannot write" text (see setCannotWriteText())
     * and returns false.
     */
    virtual bool doWriteDir(const QString &name, const QString &user, const QString &group, mode_t perm,
                            const QDateTime &atime, const QDateTime &mtime, const QDateTime &ctime);
    /*!
     * Format hook behind writeSymLink(), addLocalFile() and
     * addLocalDirectory(). The base refuses as doWriteDir() does.
     */
    virtual bool doWriteSymLink(const QString &name, const QString &target, const QString &user, const QString &group,
                                mode_t perm, const QDateTime &atime, const QDateTime &mtime, const QDateTime &ctime);
    /*!
     * Format hook behind prepareWriting(), writeFile() and addLocalFile():
     * announces a file of \a size bytes. The front end has finished an
     * unfinished file first. The base refuses as doWriteDir() does.
     */
    virtual bool doPrepareWriting(const QString &name, const QString &user, const QString &group, qint64 size,
                                  mode_t perm, const QDateTime &atime, const QDateTime &mtime, const QDateTime &ctime);
    /*!
     * Format hook behind writeData(). The base writes the bytes to device(); on
     * a short write it sets a WriteError naming the archive and the reason
     * ("Could not write ...: No space left on device"), abandons the save file
     * (abortSave()) and returns false. Formats that transform data override it.
     */
    virtual bool doWriteData(const char *data, qint64 size);
    /*!
     * Format hook behind finishWriting(): ends the current file, \a size bytes
     * long. The base refuses as doWriteDir() does.
     */
    virtual bool doFinishWriting(qint64 size);
    /*!
     * Called by open() for an archive built on a file name, to create device():
     * a QFile for ReadOnly and ReadWrite, an open QSaveFile for WriteOnly. Any
     * other \a mode fails with "Unsupported mode ...", as does a save file that
     * cannot be opened. Formats override it to put their own device in place.
     */
    virtual bool createDevice(QIODevice::OpenMode mode);
    /*! Reserved for extensions that keep binary compatibility; does nothing. */
    virtual void virtual_hook(int id, void *data);

    /*!
     * Replaces the text errorString() returns with \a errorStr; error() keeps
     * its kind, and becomes ReadError when it was NoError.
     */
    void setErrorString(const QString &errorStr);
    /*! Sets error() to \a kind and errorString() to \a text together. */
    void setError(Error kind, const QString &text);
    /*!
     * Reports progress to the handler: \a done of \a total bytes (-1 when
     * unknown). Calls are passed on at most every 64 KiB, and always when
     * \a done reaches \a total. Returns false, with CanceledError set, when
     * the handler asks to stop; true when there is no handler.
     */
    bool reportProgress(qint64 done, qint64 total);
    /*! The thread count to use: threadCount(), or the ideal count for 0. */
    int effectiveThreadCount() const;
    /*!
     * Makes \a dev the archive's device. A device the archive created is
     * deleted first; \a dev stays the caller's.
     */
    void setDevice(QIODevice *dev);
    /*! Deletes the current tree and makes \a rootDir the root; the archive owns it. */
    void setRootDir(LumArchiveDirectory *rootDir);
    /*!
     * The directory at \a path, created with every missing parent (with the
     * root's permissions, date, owner and group). An empty file in the way is
     * replaced by a directory; a file with data makes it fail. Returns null on
     * failure, also beyond 2500 nested levels. The archive owns the result.
     */
    LumArchiveDirectory *findOrCreate(const QString &path);
    /*!
     * For writing hooks: the directory that receives the entry \a path (cleaned,
     * without a leading "/"), found or created with findOrCreate(); the last
     * component goes to \a baseName. Null when a file with data is in the way.
     */
    LumArchiveDirectory *findOrCreateParent(const QString &path, QString *baseName);
    /*!
     * For formats that cannot write: \a text gives the translated text set
     * when a writing hook of the base refuses (for example "Cannot write to
     * AR file" in the context "LumAr"); it is called at that moment, so the
     * language in use then applies. The front end says the same text, with
     * UnsupportedError, for a write while the archive is not open or open
     * only for reading. \a formatName names the format in the log.
     */
    void setCannotWriteText(const char *formatName, QString (*text)());
    /*!
     * Abandons the save file of an archive opened for writing by file name:
     * the target file is left as it was, device() becomes null and close()
     * then commits nothing. Does nothing when there is no save file.
     */
    void abortSave();

    /*!
     * \a seconds since the Unix epoch, taken as unsigned, in local time;
     * 0xFFFFFFFF gives an invalid QDateTime.
     */
    static QDateTime dateTimeFromSeconds(quint32 seconds);

private:
    friend class LumArchivePrivate;
    LumArchivePrivate *const d;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(LumArchive::ExtractOptions)

class LumArchiveEntryPrivate;

/*!
 * One node of an archive's entry tree: name, date, permissions, owner,
 * group and link target. Entries know their archive, not their parent.
 */
class LUMARCHIVE_EXPORT LumArchiveEntry
{
    Q_DISABLE_COPY(LumArchiveEntry)

public:
    /*!
     * An entry of \a archive (not owned) named \a name, with the Unix mode word
     * \a permissions, modification time \a date, owner \a user and \a group,
     * and for a symbolic link its target \a symlink (empty otherwise). The
     * directory it is added to takes ownership.
     */
    LumArchiveEntry(LumArchive *archive, const QString &name, int permissions, const QDateTime &date,
                    const QString &user, const QString &group, const QString &symlink);
    /*! Destroys the entry; a directory deletes its entries with it. */
    virtual ~LumArchiveEntry();

    /*! What an entry is, as type() tells it. */
    enum Type {
        File = 0,
        Directory = 1,
        SymLink = 2,
        HardLink = 3,
        Fifo = 4,
        CharDevice = 5,
        BlockDevice = 6,
        Socket = 7
    };
    /*!
     * The entry's type: from what the format records (tar's type flag, the
     * Unix mode bits of zip and 7z). An entry whose format records no type
     * is a File or a Directory.
     */
    Type type() const;
    /*! The major number of a CharDevice or BlockDevice; 0 for other entries. */
    quint32 deviceMajor() const;
    /*! The minor number of a CharDevice or BlockDevice; 0 for other entries. */
    quint32 deviceMinor() const;

    /*!
     * Modification time in local time (Qt::LocalTime), as QFileInfo gives
     * for files on disk, whatever the format stores; invalid when the
     * archive records none.
     */
    QDateTime date() const;
    /*! The last component of the entry's path. */
    QString name() const;
    /*!
     * The entry's full path in the archive, its directories joined by "/"
     * and without a leading one ("dir/sub/file"); empty for the root.
     */
    QString path() const;
    /*!
     * The Unix st_mode word as the archive records it: permission bits, and
     * the file type bits (0x4000 directory, 0x8000 regular file, 0xA000
     * symbolic link) where the format stores them (zip, 7z). Tar, ar and rcc
     * headers hold no type bits: their directories get 0x4000, tar hard
     * links 0x8000, tar FIFOs and devices their own type bits, other
     * entries only their permission bits. Use type() rather than the type
     * bits.
     */
    mode_t permissions() const;
    /*!
     * Owner name as the archive records it (tar), or this system's name for
     * the user id it records (zip); empty where the archive records no owner
     * (7z, a zip without Unix extra fields) or this system does not know the
     * id.
     */
    QString user() const;
    /*! Group name, recorded the same way as user(); may be empty. */
    QString group() const;
    /*! Target of a symbolic link, or of a hard link; empty for other entries. */
    QString symLinkTarget() const;
    /*!
     * True for a symbolic link: an entry with a symLinkTarget() that is not
     * a hard link, whatever type bits permissions() holds.
     */
    bool isSymLink() const;
    /*!
     * True for a hard link: a file with a symLinkTarget() and the regular
     * file type bit, which tar hard links carry. The target is the path of
     * another entry of the archive.
     */
    bool isHardLink() const;
    /*!
     * True when the entry's data is encrypted: reading it needs the
     * archive's password (LumArchive::setPassword()).
     */
    bool isEncrypted() const;

    /*!
     * Time of the last access, in local time like date(); invalid where the
     * archive records none (tar members with a pax atime record have one).
     * Extraction with LumArchive::RestoreTimes restores it to the precision
     * the archive holds, nanoseconds included, beyond what QDateTime shows.
     */
    QDateTime accessTime() const;
    /*!
     * Time of the last status change (tar's pax ctime), in local time;
     * invalid where the archive records none. Never restored: no system
     * call sets it.
     */
    QDateTime changeTime() const;
    /*!
     * The extended attributes the archive records for the entry, by the
     * names the system uses ("user.comment", "security.selinux"): tar's
     * SCHILY.xattr and LIBARCHIVE.xattr records. The ACL attributes are
     * not among them; acl() gives those. Restored by extraction with
     * LumArchive::RestoreExtendedAttributes.
     */
    QMap<QByteArray, QByteArray> extendedAttributes() const;
    /*!
     * The POSIX access ACL, or the default ACL of a directory when
     * \a defaultAcl, in the text form getfacl prints ("user::rw-", one
     * entry per line); empty where the archive records none.
     */
    QString acl(bool defaultAcl = false) const;

    /*! True for a LumArchiveFile. */
    virtual bool isFile() const;
    /*! True for a LumArchiveDirectory. */
    virtual bool isDirectory() const;

protected:
    /*! The archive this entry belongs to. */
    LumArchive *archive() const;
    /*! Reserved for extensions that keep binary compatibility; does nothing. */
    virtual void virtual_hook(int id, void *data);

private:
    friend struct LumEntryIds;
    friend struct LumEntryExtras;
    friend struct LumEntryTime;
    friend class LumArchiveDirectoryPrivate;
    LumArchiveEntryPrivate *const d;
};

class LumArchiveFilePrivate;

/*!
 * A file entry whose bytes lie at position() in the archive's device and
 * are size() bytes long. Formats derive from it to decode their data.
 */
class LUMARCHIVE_EXPORT LumArchiveFile : public LumArchiveEntry
{
public:
    /*!
     * A file entry whose bytes lie at \a pos in the archive's device, \a size
     * bytes long; the other arguments as for LumArchiveEntry.
     */
    LumArchiveFile(LumArchive *archive, const QString &name, int permissions, const QDateTime &date,
                   const QString &user, const QString &group, const QString &symlink, qint64 pos, qint64 size);
    /*! Destroys the entry. */
    ~LumArchiveFile() override;

    /*! Offset of the entry's bytes in the archive's device. */
    qint64 position() const;
    /*! Size of the entry's bytes (uncompressed). */
    qint64 size() const;
    /*! Sets the size to \a s. */
    void setSize(qint64 s);

    /*!
     * The entry's bytes, read from the archive's device (which moves its
     * position). Empty while the archive has no device. When the archive's
     * data ends before the entry's, or cannot be read, the bytes before
     * that point, and the archive's error() is LumArchive::ReadError. Bytes
     * that fail the format's check (a CRC-32 mismatch in a zip, damaged
     * compressed data) are not returned: empty, and error() is
     * LumArchive::CorruptDataError. A 7z entry, decoded with its whole
     * block, is empty on any failure.
     */
    virtual QByteArray data() const;
    /*!
     * A new device that reads the entry's bytes, owned by the caller; null
     * while the archive has no device. It reads through the archive's device,
     * so read one entry device at a time, and only while the archive is open.
     */
    virtual QIODevice *createDevice() const;

    /*!
     * Writes the entry under name() into the existing local directory \a dest,
     * without following a symbolic link there: a symbolic link entry becomes a
     * link, a hard link entry (a file with a symLinkTarget()) a file with its
     * target's bytes, a FIFO or device entry nothing unless
     * LumArchive::RestoreSpecialFiles is given. Permissions are the entry's,
     * with the process umask applied and without setuid, setgid and sticky
     * bits.
     *
     * Returns false, with the archive's error() and errorString() naming the
     * entry and the reason, when \a dest cannot be opened, the bytes cannot
     * be read whole or written whole (a file left incomplete is removed), or
     * the progress handler cancels.
     */
    bool copyTo(const QString &dest) const;
    /*!
     * As copyTo(), restoring what \a options ask for (see
     * LumArchive::ExtractOption).
     */
    bool copyTo(const QString &dest, LumArchive::ExtractOptions options) const;

    bool isFile() const override;

protected:
    void virtual_hook(int id, void *data) override;

private:
    friend class LumArchiveFilePrivate;
};

class LumArchiveDirectoryPrivate;

/*!
 * A directory entry; it owns its children, keyed by name.
 */
class LUMARCHIVE_EXPORT LumArchiveDirectory : public LumArchiveEntry
{
public:
    /*!
     * A directory entry with the Unix mode word \a access; the other arguments
     * as for LumArchiveEntry.
     */
    LumArchiveDirectory(LumArchive *archive, const QString &name, int access, const QDateTime &date,
                        const QString &user, const QString &group, const QString &symlink);
    /*! Deletes the directory and every entry below it. */
    ~LumArchiveDirectory() override;

    /*! Names of the direct entries, in the order they were added. */
    QStringList entries() const;
    /*!
     * The entry at the path \a name relative to this directory ("a/b/c"; the
     * path is cleaned first and a leading "/" ignored), or null. The archive
     * owns it.
     */
    const LumArchiveEntry *entry(const QString &name) const;
    /*! As entry(), but null unless the entry is a file. */
    const LumArchiveFile *file(const QString &name) const;

    /*!
     * Adds \a entry and takes ownership of it. When the name is taken already,
     * \a entry is deleted (and a warning logged).
     */
    void addEntry(LumArchiveEntry *entry);
    /*!
     * As addEntry(), and returns false when the name was taken and \a entry
     * has been deleted.
     */
    bool addEntryV2(LumArchiveEntry *entry);
    /*!
     * Removes \a entry without deleting it; the caller owns it afterwards.
     * Does nothing (but log a warning) when it is not an entry of this directory.
     */
    void removeEntry(LumArchiveEntry *entry);

    /*!
     * Extracts the entries into the local directory \a dest, created when
     * missing, with the subdirectories when \a recursive. Directories are
     * created first, then links, FIFOs and devices (only with
     * LumArchive::RestoreSpecialFiles; otherwise skipped with a warning),
     * then files in the order of their position in the archive (on several
     * threads when the format can read its entries independently, see
     * LumArchive::setThreadCount()), then hard links.
     * Permissions are no wider than the entries': their bits with the process
     * umask applied, without setuid, setgid and sticky bits.
     *
     * Never writes outside \a dest: an entry whose name is empty, ".", ".."
     * or holds a "/" or a NUL byte is refused, and no symbolic link below
     * \a dest, old or just extracted, is followed.
     *
     * A hard link whose target names a parent folder ("..") is refused, as
     * bsdtar refuses it. One whose target is not extracted (it lies outside
     * this directory) gets a copy of the target's bytes, once: every other
     * link to the same target becomes a hard link to that copy.
     *
     * Returns false, with the archive's error() and errorString() naming the
     * entry and the reason, on the first entry that cannot be created, read
     * whole or written whole (a file left incomplete is removed; files
     * completed before stay), and when the progress handler cancels.
     */
    bool copyTo(const QString &dest, bool recursive = true) const;
    /*!
     * As copyTo(), restoring what \a options ask for (see
     * LumArchive::ExtractOption), with the subdirectories when
     * \a includeSubdirectories.
     */
    bool copyTo(const QString &dest, LumArchive::ExtractOptions options, bool includeSubdirectories = true) const;
    /*!
     * \overload
     * A single \a option would otherwise convert to the bool of
     * copyTo(const QString &, bool).
     */
    bool copyTo(const QString &dest, LumArchive::ExtractOption option, bool includeSubdirectories = true) const
    {
        return copyTo(dest, LumArchive::ExtractOptions(option), includeSubdirectories);
    }

    bool isDirectory() const override;

protected:
    void virtual_hook(int id, void *data) override;

private:
    friend class LumArchiveDirectoryPrivate;
    friend class LumArchive;
    LumArchiveDirectoryPrivate *const d;
};

#endif

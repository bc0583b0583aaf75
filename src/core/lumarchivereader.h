#ifndef LUMARCHIVEREADER_H
#define LUMARCHIVEREADER_H

#include "lumarchive.h"
#include "lumarchive_export.h"

#include <QIODevice>
#include <QString>

class QThreadPool;
class LumArchiveReaderPrivate;

/*!
 * One pass over the entries of an archive, in archive order, from a file
 * or from any readable QIODevice, one that cannot seek (a pipe, a socket)
 * included: no temporary file is made and memory stays bounded whatever the
 * archive's size.
 *
 * open() tells the format and compression by the content: tar (plain,
 * gzip, bzip2, xz, lzma, zstd), zip and ar from any source; 7z and rcc,
 * which their archive classes read, from a source that can seek. next()
 * moves to each entry in turn; entry() describes it as the archive classes
 * list it, and device() gives a file's bytes.
 * extractTo() writes the remaining entries to disk with every safety rule
 * of LumArchiveDirectory::copyTo().
 *
 * A zip from a source that cannot seek is read from its local headers, up
 * to its central directory, which holds what the local headers do not:
 * its entries get their modes from the local ASi Unix extra field where
 * there is one, else 0644 for files and 0755 for directories; symbolic
 * links stored by their mode read as files holding the target; comments
 * are not known. A file whose sizes follow its data (a data descriptor)
 * has size() -1 until its bytes are read to their end. Such data is read
 * to the end its method marks (deflate, deflate64, bzip2, LZMA with end
 * marker, xz, zstd), or, stored, to the first data descriptor whose sizes
 * and CRC-32 fit it; methods without an end of their own (PPMd) and WinZip
 * AES encryption cannot be read so and fail with UnsupportedError.
 */
class LUMARCHIVE_EXPORT LumArchiveReader
{
    Q_DISABLE_COPY(LumArchiveReader)

public:
    /*! A reader of the archive in the file \a fileName. */
    explicit LumArchiveReader(const QString &fileName);
    /*!
     * A reader of the archive on \a device, read from its current position;
     * the device stays the caller's and is opened for reading unless it is
     * open already.
     */
    explicit LumArchiveReader(QIODevice *device);
    /*!
     * Releases what the reader holds. The caller's device is left open,
     * except where a 7z, rcc, or seekable zip or ar was read through its
     * archive class, which closed it as LumArchive::close() does.
     */
    ~LumArchiveReader();

    /*!
     * Opens the source and tells its format from the content. Returns
     * false, with error() and errorString(), when it cannot be opened
     * (OpenError), the content is no archive this reader knows
     * (FormatError), or a 7z or rcc lies on a source that cannot seek
     * (UnsupportedError).
     */
    bool open();
    /*!
     * Moves to the next entry. Returns false at the end of the archive, with
     * error() NoError, and on a failure (a cut or damaged archive, a broken
     * header, a cancel), with error() telling it. The entry and the device
     * handed out before are no longer valid.
     */
    bool next();
    /*!
     * The current entry; its path() is its full path in the archive. Null
     * before the first next() and after the last. Valid until next().
     */
    const LumArchiveEntry *entry() const;
    /*!
     * The bytes of the current entry, a file, read forward, with the format's
     * checks (CRCs, the codec's end) made as they are read: a read fails
     * when they do not hold. Null for entries that hold no bytes. The reader
     * owns it; valid until next(), which closes it, so a read through it
     * afterwards fails. A later entry may get the same object again.
     */
    QIODevice *device();
    /*!
     * Extracts the entries next() has not given yet into \a dest (created
     * when missing), in this one pass, with the rules and \a options of
     * LumArchiveDirectory::copyTo(): files are written as they come,
     * directories' metadata and links are applied at the end. A hard link
     * whose target was not extracted in this pass fails (FormatError).
     * Returns false with error() and errorString() naming the entry and the
     * reason, as copyTo() does.
     */
    bool extractTo(const QString &dest, LumArchive::ExtractOptions options = LumArchive::NoExtractOption);

    /*! The kind of the last failure; NoError until one happens. */
    LumArchive::Error error() const;
    /*! A text about the last failure, as LumArchive::errorString(). */
    QString errorString() const;
    /*!
     * Installs \a handler, told of extractTo()'s progress: bytes written,
     * with a total of -1, as LumArchive::setProgressHandler().
     */
    void setProgressHandler(LumArchive::ProgressHandler handler);
    /*! Threads decoding may use, as LumArchive::setThreadCount(); set before open(). */
    void setThreadCount(int count);
    /*! The pool they come from, as LumArchive::setThreadPool(); set before open(). */
    void setThreadPool(QThreadPool *pool);
    /*!
     * The \a password of an encrypted zip or 7z, as LumArchive::setPassword();
     * set before open().
     */
    void setPassword(const QString &password);
    /*! Asks \a handler for passwords, as LumArchive::setPasswordHandler(); set before open(). */
    void setPasswordHandler(LumArchive::PasswordHandler handler);

private:
    LumArchiveReaderPrivate *const d;
};

#endif

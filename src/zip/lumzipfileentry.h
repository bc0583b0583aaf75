#ifndef LUMZIPFILEENTRY_H
#define LUMZIPFILEENTRY_H

#include "lumarchive.h"
#include "lumarchive_export.h"

class LumZip;
class LumZipFileEntryPrivate;

/*!
 * A file of a zip archive. position() is the offset of its data (just
 * after the local header), size() the uncompressed size. Stored data is
 * read as a window of the archive's device; deflated, bzip2, LZMA, xz and
 * zstd data is decoded on the fly. The CRC-32 is checked as the bytes are
 * read: a damaged member fails the read that reaches its end. Deflate64,
 * PPMd and encrypted members cannot be read.
 *
 * A file being written has its size() once it is finished; headerStart(),
 * compressedSize(), crc32() and its data are there when asked for, whatever
 * the number of threads: asking writes the members still waiting before
 * it.
 */
class LUMARCHIVE_EXPORT LumZipFileEntry : public LumArchiveFile
{
public:
    /*!
     * A file entry of \a zip at the full \a path, whose data starts at \a start,
     * compressed with the zip method \a encoding to \a compressedSize bytes and
     * \a uncompressedSize bytes when expanded; the other arguments as for
     * LumArchiveEntry. Used by LumZip when it reads and writes archives. An
     * empty \a path stands for the entry's place in its archive's tree.
     */
    LumZipFileEntry(LumZip *zip, const QString &name, int access, const QDateTime &date, const QString &user,
                    const QString &group, const QString &symlink, const QString &path, qint64 start,
                    qint64 uncompressedSize, int encoding, qint64 compressedSize);
    /*! Destroys the entry. */
    ~LumZipFileEntry() override;

    /*! Zip compression method: 0 stored, 8 deflated, others as found. */
    int encoding() const;
    /*! Size of the stored (possibly deflated) data in the archive. */
    qint64 compressedSize() const;
    /*! Sets the stored size to \a compressedSize. */
    void setCompressedSize(qint64 compressedSize);
    /*! Offset of the entry's local header in the archive. */
    qint64 headerStart() const;
    /*! Sets the local header's offset to \a headerStart. */
    void setHeaderStart(qint64 headerStart);
    /*! CRC-32 of the uncompressed data, as recorded in the archive. */
    unsigned long crc32() const;
    /*! Sets the recorded CRC-32 to \a crc32. */
    void setCRC32(unsigned long crc32);
    /*! Full path inside the archive; name() is only its last component. */
    const QString &path() const;

    /*!
     * The uncompressed bytes. When the member's data ends early or cannot
     * be read, the bytes before that point, and the archive's error() is
     * LumArchive::ReadError; on a CRC-32 mismatch or damaged compressed
     * data, empty, and error() is LumArchive::CorruptDataError.
     */
    QByteArray data() const override;
    /*!
     * A new device reading the uncompressed bytes, owned by the caller; null
     * for a method or encryption that cannot be read (the archive's error()
     * is then LumArchive::UnsupportedError). Reads fail once the archive is
     * closed.
     */
    QIODevice *createDevice() const override;

protected:
    /*!
     * Answers LumFileHookIndependentDevice (for an archive read from a file
     * by name) with a device on a handle of its own; passes other \a id and
     * \a data on.
     */
    void virtual_hook(int id, void *data) override;

private:
    friend class LumZipFileEntryPrivate;
    LumZipFileEntryPrivate *const d;
};

#endif

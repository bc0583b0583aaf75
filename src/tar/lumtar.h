#ifndef LUMTAR_H
#define LUMTAR_H

#include "lumarchive.h"

class LumTarPrivate;

/*!
 * Tar archives: POSIX ustar with GNU long-name records, pax extended
 * headers when reading, plain or compressed with gzip, bzip2, xz, lzma or
 * zstd. A compressed file opened read-only is not copied: open() decodes
 * it once to list its members and keeps the first bytes of the tar in
 * memory (a share of memoryLimit(), taken as they are decoded, so a small
 * archive costs only its size); reads within them, and extraction of the
 * members they hold, cost no decoding and run on several threads. A read
 * beyond them decodes from the nearest restart point before it (gzip every
 * MiB and at each member, bzip2 streams, zstd frames, xz blocks), not from
 * the start of the file; inside one zstd frame or one bzip2 stream, as
 * their tools write them, there is no such point, so members there are
 * best read in archive order (as copyTo() does). Opened for reading and writing, the file is expanded
 * into a temporary copy that is compressed back on close when something
 * was appended. Compressing and decoding use threadCount() and
 * threadPool(); the bytes written do not depend on them.
 *
 * Reading understands ustar, GNU and v7 headers (checksums summed over
 * unsigned or signed bytes), GNU long names and base-256 numbers, pax
 * extended ('x', Solaris 'X') and global ('g') headers, and sparse members
 * in GNU's old format and the pax formats 0.0, 0.1 and 1.0: size() of a
 * sparse entry is the real size, and its bytes are the whole file with
 * the holes as zeros. Extraction writes only a sparse file's data and
 * leaves the holes unwritten. A sparse map that cannot be right fails
 * reading that entry only (CorruptDataError when it is extracted); so does
 * a real size more than 1 TiB beyond the data the member stores.
 *
 * Names and link targets end at their first NUL byte. They are decoded as
 * UTF-8 when valid, else byte by byte as Latin-1, so that no name is lost;
 * should such a name read exactly like a UTF-8 name of the archive, its
 * bytes of 0x80 and above become the code points U+F780 to U+F7FF.
 *
 * A later member with the path of an earlier one replaces it, as GNU tar
 * extracts the last copy: a file or link replaces a file or link, and a
 * directory member for a directory already in the tree gives it its own
 * permissions, time and owner (archives that list directories after their
 * contents). A file never replaces a directory.
 *
 * The permissions word of an entry holds the header's mode field as
 * stored, which for the common writers is only the permission bits
 * (07777): directories have the directory type bit (040000) added, hard
 * links the regular file type bit (0100000) when the header has no type
 * bits, so that a link entry with the regular file bit is a hard link and
 * one without it a symbolic link. Only links carry a symLinkTarget().
 *
 * A member cut short by the end of the archive is listed; reading it gives
 * the bytes there are and then fails (-1, with an error text), data()
 * is empty, and the members that would follow are missing.
 *
 * Dates are in local time (Qt::LocalTime), as in every other format,
 * although the headers store UTC seconds. pax records add nanoseconds and
 * the access and change times (GNU tar's pax format writes them),
 * extended attributes (SCHILY.xattr, and bsdtar's LIBARCHIVE.xattr) and
 * ACLs (SCHILY.acl.access and SCHILY.acl.default, or GNU tar's copy of the
 * ACL attributes): see LumArchiveEntry::accessTime(),
 * LumArchiveEntry::extendedAttributes() and LumArchiveEntry::acl().
 *
 * addLocalFile() and addLocalDirectory() write a local file's times with
 * their nanoseconds, its extended attributes and its ACLs as those pax
 * records (an extended header only for a file that has any of them or a
 * time with a fraction; such a member keeps a long name there too), and a
 * file with holes, as SEEK_DATA and SEEK_HOLE report them, as a pax 1.0
 * sparse member, as GNU tar --sparse-version=1.0 writes it.
 */
class LUMARCHIVE_EXPORT LumTar : public LumArchive
{
    Q_DISABLE_COPY(LumTar)

public:
    /*!
     * Archive in the file \a fileName. \a mimeType selects the compression
     * ("application/x-gzip", "application/x-bzip", "application/x-xz",
     * "application/x-lzma", "application/zstd", or "application/x-tar" to
     * use the file directly); when empty it is detected from the file's
     * content and name.
     */
    explicit LumTar(const QString &fileName, const QString &mimeType = QString());
    /*!
     * Archive on a device the caller owns; it is read and written directly,
     * without compression.
     */
    explicit LumTar(QIODevice *dev);
    /*!
     * Closes the archive if it is still open, then removes the temporary
     * uncompressed copy, if any.
     */
    ~LumTar() override;

    /*!
     * Name recorded in the compressed file's header when an archive open
     * for writing is compressed. Only effective while the archive is open
     * with the write bit.
     */
    void setOrigFileName(const QByteArray &fileName);

protected:
    bool openArchive(QIODevice::OpenMode mode) override;
    bool closeArchive() override;
    bool doWriteDir(const QString &name, const QString &user, const QString &group, mode_t perm, const QDateTime &atime,
                    const QDateTime &mtime, const QDateTime &ctime) override;
    bool doWriteSymLink(const QString &name, const QString &target, const QString &user, const QString &group,
                        mode_t perm, const QDateTime &atime, const QDateTime &mtime, const QDateTime &ctime) override;
    bool doPrepareWriting(const QString &name, const QString &user, const QString &group, qint64 size, mode_t perm,
                          const QDateTime &atime, const QDateTime &mtime, const QDateTime &ctime) override;
    /*!
     * Writes file data like the base, and refuses more bytes than the
     * entry's header announced; after a failure nothing more is written and
     * close() fails.
     */
    bool doWriteData(const char *data, qint64 size) override;
    bool doFinishWriting(qint64 size) override;
    bool createDevice(QIODevice::OpenMode mode) override;
    void virtual_hook(int id, void *data) override;

private:
    friend class LumTarPrivate;
    LumTarPrivate *const d;
};

#endif

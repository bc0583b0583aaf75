#ifndef LUMTAR_H
#define LUMTAR_H

#include "lumarchive.h"

class LumTarPrivate;

/*!
 * Tar archives: POSIX ustar with GNU long-name records, pax extended
 * headers when reading, plain or compressed with gzip, bzip2, xz, lzma or
 * zstd. A compressed file opened for reading is expanded into a temporary
 * file first, because seeking inside a compressed stream is slow; opened
 * for reading and writing, that copy is compressed back on close.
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
    bool doWriteDir(const QString &name, const QString &user, const QString &group, mode_t perm,
                    const QDateTime &atime, const QDateTime &mtime, const QDateTime &ctime) override;
    bool doWriteSymLink(const QString &name, const QString &target, const QString &user, const QString &group,
                        mode_t perm, const QDateTime &atime, const QDateTime &mtime,
                        const QDateTime &ctime) override;
    bool doPrepareWriting(const QString &name, const QString &user, const QString &group, qint64 size,
                          mode_t perm, const QDateTime &atime, const QDateTime &mtime,
                          const QDateTime &ctime) override;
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

#ifndef LUM7ZIP_H
#define LUM7ZIP_H

#include "lumarchive.h"

class Lum7ZipPrivate;

/*!
 * Reads and writes 7z archives.
 *
 * Reading decodes the data of every folder when the archive opens (LZMA,
 * LZMA2, x86 BCJ, BCJ2 and bzip2 folders, plain or encoded headers); the
 * file entries are slices of that decoded data. Writing collects every
 * entry in memory and writes the archive on close as one LZMA2 solid
 * folder with an LZMA2-compressed header.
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
    bool doWriteData(const char *data, qint64 size) override;
    bool doFinishWriting(qint64 size) override;
    void virtual_hook(int id, void *data) override;

private:
    bool checkWritable(const char *slot, bool explainMode);
    LumArchiveDirectory *parentForWriting(const QString &path, QString *base);

    friend class Lum7ZipPrivate;
    Lum7ZipPrivate *const d;
};

#endif

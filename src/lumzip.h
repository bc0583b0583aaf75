#ifndef LUMZIP_H
#define LUMZIP_H

#include "lumarchive.h"
#include "lumarchive_export.h"
#include "lumzipfileentry.h"

class LumZipPrivate;

/*!
 * Zip archives: reading, writing and appending, with stored or deflated
 * entries.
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
    enum ExtraField {
        NoTimestampField = 0, ///< no extra field in new entries (the default)
        TimestampField = 1 ///< an extended-timestamp field in every new entry
    };

    enum Compression {
        Stored = 0, ///< new files are stored as they are
        Deflated = 1 ///< new files are deflated (the default)
    };

    explicit LumZip(const QString &filename);
    explicit LumZip(QIODevice *dev);
    ~LumZip() override;

    /*! Applies to files started after the call; symbolic links are always stored. */
    void setCompression(Compression c);
    Compression compression() const;

    void setExtraField(ExtraField ef);
    ExtraField extraField() const;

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
    friend class LumZipPrivate;
    friend class LumZipFileEntry;
    LumZipPrivate *const d;
};

#endif

#ifndef LUMSAVEFILE_P_H
#define LUMSAVEFILE_P_H

#include "lumarchive_export.h"

#include <QSaveFile>

/*!
 * The save file archives are written to. commit() syncs the file before it
 * replaces the target, as QSaveFile does; here the disk starts writing
 * while the archive is still being made, so that the sync at the end waits
 * for a few megabytes rather than for the whole archive.
 */
class LUM_AUTOTEST_EXPORT LumSaveFile : public QSaveFile
{
public:
    explicit LumSaveFile(const QString &name);

    /*!
     * Copies the first \a length bytes of the open file \a fd to the start
     * of this file, which must still be empty, and leaves the position at
     * \a length. The kernel copies (or shares the blocks, on file systems
     * with reflinks) where it can; read and write do the rest. False, with
     * the reason in errorString(), when the copy fails or \a fd holds fewer
     * bytes.
     */
    bool copyPrefix(int fd, qint64 length);

    /*!
     * Flushes and commits; on failure the target stays as it was, nothing
     * is left behind and \a reason says why. commit() alone does not fail
     * when its last flush does.
     */
    bool finish(QString *reason);

protected:
    qint64 writeData(const char *data, qint64 len) override;

private:
    bool copyByKernel(int fd, qint64 *done, qint64 length);
    bool copyByReading(int fd, qint64 *done, qint64 length);
    void startWriteBack();

    qint64 m_written = 0;
    qint64 m_flushedTo = 0;
};

#endif

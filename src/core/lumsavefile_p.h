#ifndef LUMSAVEFILE_P_H
#define LUMSAVEFILE_P_H

#include <QSaveFile>

/*!
 * The save file archives are written to. commit() syncs the file before it
 * replaces the target, as QSaveFile does; here the disk starts writing
 * while the archive is still being made, so that the sync at the end waits
 * for a few megabytes rather than for the whole archive.
 */
class LumSaveFile : public QSaveFile
{
public:
    explicit LumSaveFile(const QString &name);

    /*!
     * Flushes and commits; on failure the target stays as it was, nothing
     * is left behind and \a reason says why. commit() alone does not fail
     * when its last flush does.
     */
    bool finish(QString *reason);

protected:
    qint64 writeData(const char *data, qint64 len) override;

private:
    qint64 m_written = 0;
    qint64 m_flushedTo = 0;
};

#endif

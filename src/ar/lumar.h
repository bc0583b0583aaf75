#ifndef LUMAR_H
#define LUMAR_H

#include "lumarchive.h"

class LumArPrivate;

/*!
 * Reads Unix ar archives (GNU and System V long names) as a flat list of
 * files. Writing is not supported: every writing call fails.
 */
class LUMARCHIVE_EXPORT LumAr : public LumArchive
{
    Q_DISABLE_COPY(LumAr)

public:
    /*! An ar archive in the file \a filename; open() with QIODevice::ReadOnly reads it. */
    explicit LumAr(const QString &filename);
    /*! An ar archive on \a dev, which stays the caller's (close() closes it). */
    explicit LumAr(QIODevice *dev);
    /*! Closes the archive if it is still open. */
    ~LumAr() override;

protected:
    bool openArchive(QIODevice::OpenMode mode) override;
    bool closeArchive() override;
    void virtual_hook(int id, void *data) override;

private:
    friend class LumArPrivate;
    LumArPrivate *const d;
};

#endif

#ifndef LUMRCC_H
#define LUMRCC_H

#include "lumarchive.h"

class LumRccPrivate;

/*!
 * Presents a compiled Qt resource file (rcc -binary output) as a read-only
 * archive. The file is registered with Qt's resource system under a prefix
 * unique to each opening; writing is not supported.
 */
class LUMARCHIVE_EXPORT LumRcc : public LumArchive
{
    Q_DISABLE_COPY(LumRcc)

public:
    /*!
     * A compiled resource file \a filename; open() with QIODevice::ReadOnly
     * registers it with Qt's resource system, close() unregisters it.
     */
    explicit LumRcc(const QString &filename);
    /*! Closes the archive if it is still open. */
    ~LumRcc() override;

protected:
    bool openArchive(QIODevice::OpenMode mode) override;
    bool closeArchive() override;
    void virtual_hook(int id, void *data) override;

private:
    friend class LumRccPrivate;
    LumRccPrivate *const d;
};

#endif

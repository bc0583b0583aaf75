#ifndef LUMRCC_H
#define LUMRCC_H

#include "lumarchive.h"

class LumRccPrivate;

/*!
 * Presents a compiled Qt resource file (rcc --binary output, format
 * versions 1 to 3) as a read-only archive; writing is not supported. The
 * library reads the file itself and checks every offset and size in it
 * against the file, so a damaged or crafted file fails open() instead of
 * reaching past its end. Qt's resource system is not involved.
 *
 * Files compressed with zlib or zstd are decoded as they are read; one
 * whose decoded data is shorter or longer than the size its header
 * declares fails to read with CorruptDataError.
 *
 * Where a folder holds one name for several locales, the entry for any
 * territory and the C locale is listed, or else the first one.
 *
 * The declared sizes of all files together, a file's data counted again
 * for every entry that refers to it, may come to at most 1032 times the
 * size of the resource file (about the most that deflate can expand), or
 * 256 MiB when that is more; open() fails with UnsupportedError beyond it,
 * so that a small file cannot make extraction write gigabytes.
 */
class LUMARCHIVE_EXPORT LumRcc : public LumArchive
{
    Q_DISABLE_COPY(LumRcc)

public:
    /*! A compiled resource file \a filename; open() with QIODevice::ReadOnly reads it. */
    explicit LumRcc(const QString &filename);
    /*! A compiled resource file on \a dev, which stays the caller's (close() closes it). */
    explicit LumRcc(QIODevice *dev);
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

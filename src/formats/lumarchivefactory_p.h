#ifndef LUMARCHIVEFACTORY_P_H
#define LUMARCHIVEFACTORY_P_H

#include <QString>

class QIODevice;

// The format an archive's content shows.
struct LumArchiveKind {
    enum Kind { Unknown, Tar, Zip, SevenZip, Ar, Rcc };
    Kind kind = Unknown;
    // For tar: the MIME name of the compression, "application/x-tar" for
    // none.
    QString mimeType;

    bool isCompressedTar() const { return kind == Tar && mimeType != QLatin1String("application/x-tar"); }

    // The kind of the archive at device's current position, which it
    // keeps: a device that cannot seek is peeked at, waiting until its first
    // block came or it ended.
    static LumArchiveKind ofDevice(QIODevice *device);
};

#endif

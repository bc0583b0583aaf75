#ifndef LUMTAR_P_H
#define LUMTAR_P_H

#include "lumtar.h"
#include "lumtar_header_p.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QSet>
#include <QString>

class LumCompressionDevice;
class LumTarFileEntry;
class QTemporaryFile;

class LumTarPrivate
{
    Q_DECLARE_TR_FUNCTIONS(LumTar)

public:
    static constexpr int BlockSize = LumTarHeader::BlockSize;

    explicit LumTarPrivate(LumTar *archive)
        : q(archive)
    {
    }

    // reading (lumtar.cpp; the headers themselves: lumtar_header.cpp)
    bool parseArchive();
    // Adds the member to the tree; returns its file entry (null for
    // directories and dropped members), or sets *failed.
    LumTarFileEntry *addMember(const LumTarEntryHeader &header, bool *failed);
    QString distinctPath(const LumTarEntryHeader &header);
    bool placeEntry(LumArchiveEntry *entry, const QString &fullName);
    void replaceDirectory(LumArchiveDirectory *parent, LumArchiveDirectory *old, LumArchiveDirectory *replacement);

    // writing (lumtar_write.cpp)
    bool checkWritable(const char *operation);
    void seekToEnd();
    void writeLongNameRecord(char *buffer, const QByteArray &text, char typeflag, const QByteArray &user,
                             const QByteArray &group);
    void updateEndOffset();

    static QDateTime dateTimeFromSeconds(quint32 seconds) { return LumTar::dateTimeFromSeconds(seconds); }

    // compressed files (lumtar_compressed.cpp)
    void detectMimeType(const QString &fileName, QIODevice::OpenMode mode);
    bool expandToTempFile(const QString &fileName);
    bool compressTempToTarget(const QString &fileName);
    void dropWriteFilter();

    LumTar *q;
    // Directory names written since open; a set, so that large archives do
    // not pay a list scan per directory.
    QSet<QString> writtenDirs;
    qint64 endOffset = 0;
    QTemporaryFile *tempFile = nullptr;
    QString mimeTypeName;
    QByteArray origName;
    LumCompressionDevice *writeFilter = nullptr;
    // Full paths of names taken as Latin-1, and of UTF-8 names that read
    // the same as some Latin-1 text: where the two meet, the bytes differ.
    QSet<QString> latin1Paths;
    QSet<QString> latin1LikeUtf8Paths;
    // The temporary copy goes back to the file on close only when it was
    // read completely; a failed open must not replace the archive.
    bool writeBack = false;
};

#endif

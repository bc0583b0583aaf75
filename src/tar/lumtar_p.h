#ifndef LUMTAR_P_H
#define LUMTAR_P_H

#include "lumtar.h"

#include <QByteArray>
#include <QSet>
#include <QString>

class LumCompressionDevice;
class QSaveFile;
class QTemporaryFile;

// Values of an extended (pax) header that apply to the entry after it.
struct LumTarPaxRecords
{
    QString path;
    QString linkPath;
    QString user;
    QString group;
    QString sparseName;
    qint64 size = -1;
    qint64 mtime = 0;
    bool hasPath = false;
    bool hasLinkPath = false;
    bool hasUser = false;
    bool hasGroup = false;
    bool hasMtime = false;

    void parse(const QByteArray &data);
};

// What one header (and the long-name records before it) carries.
struct LumTarHeaderToWrite
{
    QByteArray path;
    QByteArray linkTarget;
    QByteArray user;
    QByteArray group;
    QByteArray permissions; // six characters
    qint64 size = 0;
    qint64 seconds = 0;
    qint64 uid = 0;
    qint64 gid = 0;
    char typeflag = '0';
};

class LumTarPrivate
{
public:
    static constexpr int BlockSize = 512;

    explicit LumTarPrivate(LumTar *archive)
        : q(archive)
    {
    }

    // reading (lumtar.cpp)
    qint64 readBlockHeader(char *buffer);
    bool readLongNameRecord(const char *buffer, QByteArray &out);
    qint64 readEntryHeader(char *buffer, QString &name, QString &linkTarget);
    bool readPaxData(const char *buffer, LumTarPaxRecords *records);
    bool skipData(qint64 size);
    bool placeEntry(LumArchiveEntry *entry, const QString &fullName, bool isRootCandidate);
    bool parseArchive();

    // writing (lumtar_write.cpp)
    bool checkWritable(const char *operation);
    bool failWrite(const QString &text);
    bool writeBytes(const char *data, qint64 size);
    bool writeHeader(const LumTarHeaderToWrite &header);
    bool writeLongNameRecord(char *buffer, const QByteArray &text, char typeflag, const QByteArray &user,
                             const QByteArray &group);
    bool beginEntry();
    void updateEndOffset();
    bool finishAppend();
    bool restoreAppend();
    bool cutDeviceAt(qint64 size);

    static QDateTime dateTimeFromSeconds(quint32 seconds) { return LumTar::dateTimeFromSeconds(seconds); }

    // compressed files (lumtar_compressed.cpp)
    void detectMimeType(const QString &fileName, QIODevice::OpenMode mode);
    bool openPlainFile(QIODevice::OpenMode mode);
    bool expandToTempFile(const QString &fileName);
    bool compressTempToTarget(const QString &fileName);
    bool closeWriteFilter();
    bool finishWriteOnly();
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
    // The file a compressed archive opened for writing goes to; replaced
    // only when everything was written.
    QSaveFile *compressedTarget = nullptr;
    // True once the tree has a root, so that a later "./" entry is refused.
    bool rootPlaced = false;
    // The temporary copy goes back to the file on close only when it was
    // read completely; a failed open must not replace the archive.
    bool writeBack = false;

    // Writing: after the first failure nothing more is written, and close()
    // fails without replacing or keeping a half-written archive.
    bool writeFailed = false;
    // The file entry being written: its announced size and the bytes so far.
    qint64 pendingSize = -1;
    qint64 pendingWritten = 0;
    // Appending (read-write): set up by the first entry written. The bytes
    // the new entries overwrite are kept, so that a failure can put the
    // archive back as it was.
    bool appending = false;
    qint64 appendStart = 0;
    qint64 originalSize = 0;
    QByteArray overwrittenTail;
};

namespace LumTarHeader {
// Field offsets of a 512-byte header block.
enum : int {
    Name = 0,
    Mode = 100,
    Uid = 108,
    Gid = 116,
    Size = 124,
    Mtime = 136,
    Checksum = 148,
    Typeflag = 156,
    LinkName = 157,
    Magic = 257,
    Version = 263,
    Uname = 265,
    Gname = 297,
    Prefix = 345,
    // old GNU sparse headers: the flag saying that extension blocks follow
    GnuIsExtended = 482,
    GnuExtensionIsExtended = 504,
};
}

#endif

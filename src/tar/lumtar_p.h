#ifndef LUMTAR_P_H
#define LUMTAR_P_H

#include "lumtar.h"
#include "lumstatus_p.h"
#include "lumtar_header_p.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QSet>
#include <QString>

class LumCompressionDevice;
struct LumDataRegion;
class LumTarFileEntry;
class LumTarStream;
class LumSaveFile;
class QTemporaryFile;
struct LumSpecialEntryWrite;
struct LumOnePassExtraction;

// What one header (and the long-name records before it) carries.
struct LumTarHeaderToWrite {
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
    // of character and block devices
    quint32 devMajor = 0;
    quint32 devMinor = 0;
    // pax records for an extended header before this one; empty for none
    QByteArray pax;
};

// Two names whose bytes differ must not become one entry: a name taken as
// Latin-1 can read the same as a UTF-8 one. Keeps the full paths of names
// taken as Latin-1, and of UTF-8 names that read the same as some Latin-1
// text: where the two meet, the later one gets its bytes escaped.
struct LumTarDistinctNames {
    QSet<QString> latin1Paths;
    QSet<QString> latin1LikeUtf8Paths;

    QString path(const LumTarEntryHeader &header);
};

class LumTarPrivate
{
    Q_DECLARE_TR_FUNCTIONS(LumTar)

public:
    static constexpr int BlockSize = LumTarHeader::BlockSize;

    explicit LumTarPrivate(LumTar *archive);

    // reading (lumtar.cpp; the headers themselves: lumtar_header.cpp)
    bool parseArchive();
    // Why bytes starting with head are no tar: a compression we cannot
    // read is named, anything else has no tar header.
    static LumStatus notTarStatus(const QByteArray &head, const QString &archiveName);
    // Adds the member to the tree; returns its file entry (null for
    // directories and dropped members), or sets *failed.
    LumTarFileEntry *addMember(const LumTarEntryHeader &header, bool *failed);
    // The entry the tree lists for header, named name, of owner; a
    // LumTarFileEntry for everything but directories.
    static LumArchiveEntry *makeEntry(LumArchive *owner, const LumTarEntryHeader &header, const QString &name);
    // *kept tells whether entry itself stays in the tree (it may be dropped
    // or merged into an existing directory).
    bool placeEntry(LumArchiveEntry *entry, const QString &fullName, bool *kept = nullptr);
    void replaceDirectory(LumArchiveDirectory *parent, LumArchiveDirectory *old, LumArchiveDirectory *replacement);

    // writing (lumtar_write.cpp)
    bool checkWritable();
    bool failWrite(const QString &text);
    bool failWrite(const LumStatus &status);
    // A write to the device that failed: names the archive and the reason.
    // writeBytes() keeps the reason of its last failure in writeErrno.
    bool failDeviceWrite(int osError);
    bool writeBytes(const char *data, qint64 size);
    bool writeHeader(const LumTarHeaderToWrite &header);
    bool writeLongNameRecord(char *buffer, const QByteArray &text, char typeflag, const QByteArray &user,
                             const QByteArray &group);
    bool writePaxHeader(char *buffer, const LumTarHeaderToWrite &header);
    QByteArray sparseMember(LumTarHeaderToWrite *header, const QList<LumDataRegion> &regions, qint64 realSize);
    bool beginEntry();
    // A hard link, FIFO or device: a header without data.
    bool writeSpecial(const LumSpecialEntryWrite &request);
    void updateEndOffset();
    bool finishAppend();
    bool restoreAppend();
    bool cutDeviceAt(qint64 size);

    static QDateTime dateTimeFromSeconds(quint32 seconds) { return LumTar::dateTimeFromSeconds(seconds); }

    // compressed files (lumtar_compressed.cpp)
    void shareThreads(LumCompressionDevice *device) const;
    void detectMimeType(const QString &fileName, QIODevice::OpenMode mode);
    bool openPlainFile(QIODevice::OpenMode mode);
    bool expandToTempFile(const QString &fileName);
    // The temporary copy of fileName took less than it was given.
    bool failTempCopy(const QString &fileName, int osError);
    bool openStream();
    bool listStream();
    void dropStream();
    bool extractDecodedInOnePass(LumOnePassExtraction *request);
    bool compressTempToTarget(const QString &fileName);
    bool closeWriteFilter();
    bool anyWriteFailed() const;
    bool finishWriteOnly();
    void dropWriteFilter();

    LumTar *q;
    // Directory names written since open; a set, so that large archives do
    // not pay a list scan per directory.
    QSet<QString> writtenDirs;
    qint64 endOffset = 0;
    QTemporaryFile *tempFile = nullptr;
    // A compressed archive opened read-only: decoded as it is read, no copy.
    LumTarStream *stream = nullptr;
    QString mimeTypeName;
    QByteArray origName;
    LumCompressionDevice *writeFilter = nullptr;
    LumTarDistinctNames distinctNames;
    // The parent directory the last member went into, found by its path:
    // members come folder by folder, so most need no walk at all. Valid
    // while the tree's generation has not moved.
    QString lastParentPath;
    LumArchiveDirectory *lastParent = nullptr;
    quint64 lastParentGeneration = 0;
    // The file a compressed archive opened for writing goes to; replaced
    // only when everything was written.
    LumSaveFile *compressedTarget = nullptr;
    // True once the tree has a root, so that a later "./" entry is refused.
    bool rootPlaced = false;
    // The temporary copy goes back to the file on close only when it was
    // read completely; a failed open must not replace the archive.
    bool writeBack = false;

    // The file entry being written: its announced size and the bytes so far.
    qint64 pendingSize = -1;
    qint64 pendingWritten = 0;
    QString pendingName; // the entry pendingSize is for, for the texts
    // Whether a header was written since open: an archive without one
    // still gets the end marker.
    bool memberWritten = false;
    int writeErrno = 0;
    // Appending (read-write): set up by the first entry written. The bytes
    // the new entries overwrite are kept, so that a failure can put the
    // archive back as it was.
    bool appending = false;
    qint64 appendStart = 0;
    qint64 originalSize = 0;
    QByteArray overwrittenTail;
};

#endif

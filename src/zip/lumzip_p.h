#ifndef LUMZIP_P_H
#define LUMZIP_P_H

#include "lumjobs_p.h"
#include "lumzip.h"
#include "lumzip_crypto_p.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QIODevice>
#include <QList>

#include <deque>
#include <memory>

struct LumStartCheck;

class LumFilterBase;
class LumSaveFile;
class QThreadPool;
class LumParallelDeflate;
class LumCompressionDevice;
class LumZipFileEntry;
struct LumZipEntryContext;

// Writes all of data or fails, as lumWriteAll().
inline bool lumZipWriteAll(QIODevice *dev, const char *data, qint64 size)
{
    return lumWriteAll(dev, data, size);
}

// One central-directory record as the writer will write it: everything the
// central directory needs, so that it is written from this list alone.
struct LumZipRecord {
    QByteArray name; // the path as stored
    QByteArray raw; // a record read from the archive, written back as it was
    quint16 flags = 0;
    quint16 method = 0;
    quint16 dosTime = 0;
    quint16 dosDate = 0;
    quint32 mtime = 0; // for the extended-timestamp field
    quint32 mode = 0; // Unix st_mode
    qint64 uid = -1; // for Info-ZIP's "ux" field, written when both are known
    qint64 gid = -1;
    quint32 crc = 0;
    qint64 compressedSize = 0;
    qint64 size = 0;
    qint64 headerStart = 0; // where the local header really is
    qint64 zip64FieldAt = 0; // the local Zip64 sizes, when zip64Local
    bool zip64Local = false; // the local header has room for 64-bit sizes
    bool descriptor = false; // sizes follow the data in a Zip64 descriptor
    bool patchLocal = false; // written with placeholders, filled in on close
    bool removed = false; // replaced by a later member of the same path
    // Encrypted: ZipCrypto or one of the AES strengths (the method is then
    // 99, and aesMethod the compression under it).
    LumZip::Encryption encryption = LumZip::NoEncryption;
    quint16 aesMethod = 0;
};

// A member compressed (or only summed) away from the writer, waiting to be
// written in its turn.
struct LumZipCompressed {
    QByteArray data;
    quint32 crc = 0;
    bool ok = true;
};

// The compression of a batch of members (small ones travel together, so
// that handing them to a thread costs less than compressing them), on a
// pool thread or right away; whoever takes a result first runs the batch
// itself if no thread has taken it yet.
class LumZipBatch
{
public:
    LumZipBatch();
    // Before start(): adds a member, returns its index in the batch.
    int add(QByteArray input, int method);
    qint64 inputBytes() const { return bytes; }
    int count() const { return int(methods.size()); }
    bool started() const { return isStarted; }
    // Compresses on pool, or here when pool is null.
    void start(QThreadPool *pool);
    // Waits for the batch to end and takes the result of member index.
    LumZipCompressed take(int index);

private:
    Q_DISABLE_COPY(LumZipBatch)
    void run();

    bool isStarted = false;
    qint64 bytes = 0;
    QList<QByteArray> inputs;
    QList<int> methods;
    QList<LumZipCompressed> results;
    LumJob job; // last: it goes first, waiting for a running batch
};

struct LumZipPendingMember {
    int record = -1;
    QByteArray header; // local header, CRC and sizes still to fill in
    QString path; // to find the tree entry once the member has its place
    qint64 inputSize = 0;
    std::shared_ptr<LumZipBatch> job;
    int index = 0; // in the job
};

class LumZipPrivate
{
    Q_DECLARE_TR_FUNCTIONS(LumZip)

public:
    explicit LumZipPrivate(LumZip *zip);
    ~LumZipPrivate();
    static LumZipPrivate *get(const LumZip *zip) { return zip->d; }

    int addRecord(LumZipRecord record);
    void replacePath(const QByteArray &name, LumArchiveDirectory *parent, const QString &fileName);
    void clearRecords();

    bool readArchive(QIODevice *dev, bool keepRaw);
    // Whether the first bytes of a device that cannot seek may be a zip.
    static void checkStart(LumStartCheck *check);
    // Failure helpers: set the kind and text, return false.
    bool fail(LumArchive::Error kind, const QString &text);
    bool failWrite(const QString &text);
    // A write to or seek on dev that failed: names the archive and the
    // reason (osError: errno right after a flush, which keeps it nowhere else).
    bool failDeviceWrite(QIODevice *dev, int osError = 0);

    // Appending: to a copy that replaces the file, or in place.
    bool prepareAppend(QIODevice *dev);
    bool copyKept(QFile *file, std::unique_ptr<LumSaveFile> target);
    bool commitAppend(bool written);
    void dropAppendTarget();
    // Where members go: the copy being appended to, or the device.
    QIODevice *output() const;
    // Appending in place: what new members overwrite, to put back on failure.
    void keepOriginalTail(QIODevice *dev);
    void restoreOriginal(QIODevice *dev);
    bool writeUnbuffered(QIODevice *dev);

    // Writing members.
    bool startStreamedMember(QIODevice *dev);
    bool writeStreamed(QIODevice *dev, const char *data, qint64 size);
    bool startMethodWriter(QIODevice *dev, int method);
    void storeEmptyMember(QByteArray *header);
    bool finishMethodWriter(bool ended);
    // Encryption (lumzip_crypto.cpp): the cipher for a record, and the
    // member's stored bytes written through it.
    std::unique_ptr<LumZipEncryptor> startEncryption(const LumZipRecord &record, quint16 check);
    bool writeMemberBytes(QIODevice *dev, const char *data, qint64 size);
    QByteArray encryptWhole(const LumZipRecord &record, const QByteArray &data);
    bool finishStreamedMember(QIODevice *dev);
    bool finishBufferedMember();
    bool writeOldestPending(QIODevice *dev);
    bool writePending(QIODevice *dev, qsizetype keep);
    void startBatch(QThreadPool *pool);
    bool seekToWriteOffset(QIODevice *dev);
    bool patchLocalHeaders(QIODevice *dev);
    bool writeCentralDirectory(QIODevice *dev, qint64 centralStart);
    bool writeEnd();
    void updateEntry(const QString &path, int recordIndex, qint64 dataStart);
    LumZipFileEntry *waitingEntry(const QString &path, int recordIndex);
    void settlePending();

    // The archive's protected helpers, for the reader and writer.
    LumArchiveDirectory *rootDir();
    LumArchiveDirectory *findOrCreate(const QString &path);

    LumZip *q;
    std::shared_ptr<LumZipEntryContext> context;
    QList<LumZipRecord> records;
    QHash<QByteArray, int> recordsByName;
    int compressionMethod = 8;
    int extraFieldMode = 0;
    LumZip::Encryption encryption = LumZip::NoEncryption;
    qint64 writeOffset = 0;
    // Bytes in front of the archive that its offsets do not count.
    qint64 prefixLength = 0;

    // The member being written.
    int currentRecord = -1;
    QString currentPath;
    QByteArray currentHeader;
    QByteArray currentInput; // collected while buffered
    bool currentBuffered = false;
    quint32 crc = 0;
    qint64 currentBytes = 0;
    // A large member is deflated in blocks on the archive's threads while
    // it is being written; null for stored data.
    std::unique_ptr<LumParallelDeflate> deflater;
    // The same for the other methods (bzip2, LZMA, xz, zstd): their codec's
    // device, with its own parallel coding.
    std::unique_ptr<LumCompressionDevice> methodWriter;
    // Encrypts the member being written as it goes out; null when it is not.
    std::unique_ptr<LumZipEncryptor> encryptor;
    QByteArray encryptBuffer;
    bool sinkFailed = false;
    std::deque<LumZipPendingMember> pending;
    qint64 pendingBytes = 0; // their input
    std::shared_ptr<LumZipBatch> batch; // being filled, not started yet
    int jobsInFlight = 0; // started jobs with members still to write

    // State of the archive as a whole.
    bool readOk = false; // opening read what it had to
    // Nothing more is written once a write failed: the archive's state says so.
    bool writeFailed() const;
    QByteArray originalTail;
    qint64 originalSize = -1;
    qint64 originalTailAt = -1;
    std::unique_ptr<LumSaveFile> appendTarget;
    std::unique_ptr<QFile> appendReader; // reads appendTarget back
};

#endif

#ifndef LUM7ZIP_P_H
#define LUM7ZIP_P_H

#include "lum7zip.h"
#include "lumstatus_p.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QList>

#include <functional>
#include <memory>

class QThreadPool;

class LumArchiveEntry;
class Lum7zFolderStore;
class Lum7zFolderWriter;
class Lum7zKeys;
class Lum7zAesStream;

// Property ids: the first byte of every section or property of a header.
namespace Lum7zId {
enum : int {
    kEnd = 0x00,
    kHeader = 0x01,
    kArchiveProperties = 0x02,
    kAdditionalStreamsInfo = 0x03,
    kMainStreamsInfo = 0x04,
    kFilesInfo = 0x05,
    kPackInfo = 0x06,
    kUnpackInfo = 0x07,
    kSubStreamsInfo = 0x08,
    kSize = 0x09,
    kCRC = 0x0A,
    kFolder = 0x0B,
    kCodersUnpackSize = 0x0C,
    kNumUnpackStream = 0x0D,
    kEmptyStream = 0x0E,
    kEmptyFile = 0x0F,
    kAnti = 0x10,
    kName = 0x11,
    kCTime = 0x12,
    kATime = 0x13,
    kMTime = 0x14,
    kWinAttributes = 0x15,
    kComment = 0x16,
    kEncodedHeader = 0x17,
    kStartPos = 0x18,
    kDummy = 0x19,
};
}

// Windows attribute bits of the kWinAttributes property; with UnixExtension
// the high 16 bits hold the Unix st_mode.
namespace Lum7zAttribute {
enum : quint32 {
    ReadOnly = 0x01,
    Directory = 0x10,
    Archive = 0x20,
    UnixExtension = 0x8000,
};
}

// Times are FILETIMEs: 64-bit counts of 100 ns since 1601-01-01 UTC. They
// convert whole, to the millisecond a QDateTime holds; times before 1601 or
// past the last FILETIME are stored as the nearest end.
QDateTime lum7zDateTimeFromFiletime(quint64 filetime);
quint64 lum7zFiletimeFromDateTime(const QDateTime &date);

// Where one packed stream lies in the archive.
struct Lum7zPackedStream {
    qint64 offset = 0;
    qint64 size = 0;
};

class Lum7ZipPrivate
{
    Q_DECLARE_TR_FUNCTIONS(Lum7Zip)

public:
    struct Coder {
        qint32 numInStreams = 1;
        qint32 numOutStreams = 1;
        QByteArray properties;
        quint64 methodId = 0;
    };

    struct Folder {
        bool unpackCRCDefined = false;
        quint32 unpackCRC = 0;
        QList<Coder> coders;
        QList<quint64> bindPairInIndex;
        QList<quint64> bindPairOutIndex;
        QList<quint64> packedStreams;
        QList<quint64> unpackSizes;
        // The password's keys, for a folder with an AES coder.
        std::shared_ptr<Lum7zKeys> keys;

        int bindPairForInStream(quint64 inIndex) const;
        int bindPairForOutStream(quint64 outIndex) const;
        // The coder whose out streams contain outIndex, or -1.
        int coderForOutStream(quint64 outIndex) const;
        quint64 firstInStream(int coder) const;
        quint64 firstOutStream(int coder) const;
        quint64 totalOutStreams() const;
        // Flags for the stream indices [0, count) that occur in indices.
        static QList<bool> boundStreams(const QList<quint64> &indices, quint64 count);
    };

    struct FileInfo {
        QString name;
        quint64 size = 0;
        quint32 attributes = 0;
        quint32 crc = 0;
        bool attribDefined = false;
        bool crcDefined = false;
        bool hasStream = false;
        bool isDir = false;
    };

    explicit Lum7ZipPrivate(Lum7Zip *q);

    void clearAll();

    // Reader primitives over headerBuffer[readPos, readEnd).
    quint64 bytesLeft() const { return readEnd - readPos; }
    int readByte(); // -1 when no byte is left
    quint32 readUInt32();
    quint64 readUInt64();
    quint64 readNumber();
    QString readString();
    bool findAttribute(int id);
    bool skipPropertyData();
    bool readBoolVector(qint64 n, QList<bool> &v);
    bool readDefinedVector(qint64 n, QList<bool> &v);
    bool readHashDigests(qint64 n, QList<bool> &defined, QList<quint32> &digests);
    bool readUInt64DefVector(qint64 n, QList<quint64> &values, QList<bool> &defined);
    // A count read from the header; false when it cannot be true of a
    // header of this size (at most maxCount, never above INT_MAX).
    bool readCount(quint64 maxCount, qint64 *count);

    // Streams information.
    bool readStreamsInfo();
    bool packedStreamsMatch() const;
    bool readPackInfo();
    bool readUnpackInfo();
    bool readSubStreamsInfo();
    bool readFolder(Folder &folder);
    static quint64 folderUnpackSize(const Folder &folder);
    // The most memory the folder decoders of archive held at once (for the
    // tests); 0 before anything was decoded.
    LUM_AUTOTEST_EXPORT static qint64 decoderMemoryPeak(const Lum7Zip *archive);

    // Signature header, next header and header proper.
    bool readSignatureHeader(QIODevice *dev, quint8 version[2], QByteArray *nextHeader);
    static bool startHeaderHolds(const char *header);
    static qint64 findStubbedStart(QIODevice *dev);
    // The first place after 0 in head where a start header holds, or -1.
    static qint64 stubbedStartIn(const QByteArray &head);
    bool readHeader(quint8 majorVersion, quint8 minorVersion, QByteArray &decodedHeader);
    bool readEncodedHeader(QByteArray &decodedHeader);
    bool readMainStreams(int *type);
    bool skipArchiveProperties();
    bool readFilesInfo(bool checkRecordsSize);
    bool readFileProperty(int type, quint64 size, QList<bool> &emptyStream, QList<bool> &emptyFile, QList<bool> &anti,
                          qint64 *numEmptyStreams);
    bool readNames();
    bool readAttributes();
    bool fail(LumArchive::Error kind, const QString &text);

    // Folders: where their packed streams lie, and the store that decodes them.
    QList<QList<Lum7zPackedStream>> packedStreamsOfFolders(qint64 deviceSize, QList<bool> *valid) const;
    std::shared_ptr<Lum7zFolderStore> makeStore(bool decode);
    // Gives the encrypted ones among folders the archive's password,
    // asking for one (again) while check says it is wrong. The failure
    // (PasswordError) when none works; success when none is encrypted.
    // Adds an AES coder above the packed bytes of folder and encrypts them.
    bool encryptFolder(Folder &folder, QByteArray *packed);
    static void addAesCoder(Folder &folder, const QByteArray &properties, quint64 plainSize);
    bool startDataCipher();
    // encryptData: the packed stream's cipher once data comes, and the
    // bytes it was given
    std::unique_ptr<Lum7zAesStream> dataCipher;
    QByteArray dataCipherProperties;
    quint64 plainPacked = 0;
    LumStatus unlockFolders(QList<Folder> &folders, const std::function<bool(const QList<Folder> &)> &check,
                            bool listing);

    // Entry tree.
    struct EntryPlace {
        int folder = -1;
        quint64 offset = 0;
        quint64 position = 0;
    };
    bool placeEntries(const QList<bool> &emptyStream, const QList<bool> &emptyFile, const QList<bool> &anti,
                      qint64 numEmptyStreams, QList<EntryPlace> *places);
    bool buildEntries(const QList<bool> &emptyStream, const QList<bool> &emptyFile, const QList<bool> &anti,
                      qint64 numEmptyStreams);
    void applyExactTimes(LumArchiveEntry *entry, qsizetype index) const;
    LumArchiveEntry *makeEntry(const FileInfo &info, qsizetype index, const EntryPlace &place,
                               const std::shared_ptr<Lum7zFolderStore> &store);

    // Writing slots' shared parts.
    bool checkName(const QString &name);
    LumArchiveDirectory *parentForWriting(const QString &path, QString *base);
    bool checkUnused(const LumArchiveDirectory *parent, const QString &base, const QString &name);

    // Writer primitives, appending to headerBytes.
    void writeByte(quint8 b) { headerBytes.append(char(b)); }
    void writeUInt32(quint32 v);
    void writeUInt64(quint64 v);
    void writeNumber(quint64 value);
    void writeBoolVector(const QList<bool> &flags);
    void writeDefinedHeader(const QList<bool> &flags, qint64 numDefined, int id, int itemSize);
    void writeHashDigests(const QList<bool> &flags, const QList<quint32> &crcs);
    void writeUInt64DefVector(const QList<quint64> &values, const QList<bool> &flags, int id);
    void writePackInfo(quint64 pos, const QList<quint64> &sizes, const QList<bool> &flags, const QList<quint32> &crcs);
    void writeFolder(const Folder &folder);
    void writeUnpackInfo(const QList<Folder> &folderList);
    void writeSubStreamsInfo(const QList<quint64> &sizes, const QList<bool> &flags, const QList<quint32> &crcs);
    quint64 writeHeader();
    void collectEntries(const LumArchiveDirectory *dir, const QString &prefix, QList<quint64> *positions);
    bool orderStreams(const QList<quint64> &positions);
    bool compressHeader(QByteArray *packed, Folder *folder);
    bool writeArchive();
    bool writeAll(const QList<QByteArray> &parts);

    // The solid folder as it is written: data goes to the folder's encoder
    // and what it packs to the target (or, for a sequential one, to spool).
    void startWriting();
    bool feed(const char *data, qint64 size);
    bool emitPacked(const char *data, qint64 size);
    bool writePacked(const char *data, qint64 size);
    bool failWrite(const LumStatus &status);
    bool deviceFailure();

    Lum7Zip *owner;
    bool encryptData = false;
    bool encryptHeader = false;
    std::shared_ptr<Lum7zFolderStore> store;

    QList<bool> packCRCsDefined;
    QList<quint32> packCRCs;
    QList<quint64> numUnpackStreamsInFolders;
    QList<Folder> folders;
    QList<FileInfo> fileInfos;
    QList<quint64> cTimes;
    QList<bool> cTimesDefined;
    QList<quint64> aTimes;
    QList<bool> aTimesDefined;
    QList<quint64> mTimes;
    QList<bool> mTimesDefined;
    QList<quint64> startPositions;
    QList<bool> startPositionsDefined;
    quint64 packPos = 0;
    // where the signature stands: after a self-extractor's program, not 0
    qint64 archiveStart = 0;
    quint64 numPackStreams = 0;
    QList<quint64> packSizes;
    QList<quint64> unpackSizes;
    QList<bool> digestsDefined;
    QList<quint32> digests;
    QList<bool> isAnti;

    const uchar *headerBuffer = nullptr;
    quint64 readPos = 0;
    quint64 readEnd = 0;

    QByteArray headerBytes;
    Lum7Zip::Method method = Lum7Zip::Lzma2;
    std::shared_ptr<Lum7zFolderWriter> folderWriter;
    quint64 streamed = 0; // bytes given to the folder
    quint32 streamCrc = 0;
    quint64 packedWritten = 0;
    bool startReserved = false; // the start header's place is written
    QByteArray spool;
    LumArchiveFile *currentFile = nullptr;
    QList<LumArchiveEntry *> writtenEntries;
};

#endif

#ifndef LUMZIP_P_H
#define LUMZIP_P_H

#include "lumzip.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QList>
#include <QMultiHash>

#include <cstring>

class LumFilterBase;
class LumZipPrivate;

// Raw deflate of the member being written, straight through the gzip
// filter. One codec serves every member of an archive (reset between
// them), so writing many small files does not set up zlib each time.
class LumZipDeflater
{
public:
    ~LumZipDeflater();
    bool start(QIODevice *out);
    bool write(const char *data, qint64 size);
    bool finish();

private:
    bool drain(bool finishing);

    LumFilterBase *filter = nullptr;
    QIODevice *out = nullptr;
    QByteArray buffer;
    bool fresh = true;
};

// Little-endian field access for the zip records.
namespace LumZipBytes
{
inline quint16 get16(const char *p)
{
    const auto *u = reinterpret_cast<const uchar *>(p);
    return quint16(u[0] | (u[1] << 8));
}
inline quint32 get32(const char *p)
{
    return quint32(get16(p)) | (quint32(get16(p + 2)) << 16);
}
inline quint64 get64(const char *p)
{
    return quint64(get32(p)) | (quint64(get32(p + 4)) << 32);
}
inline void put16(QByteArray &out, quint32 v)
{
    out.append(char(v & 0xFF));
    out.append(char((v >> 8) & 0xFF));
}
inline void put32(QByteArray &out, quint32 v)
{
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}
inline void put64(QByteArray &out, quint64 v)
{
    put32(out, quint32(v & 0xFFFFFFFFu));
    put32(out, quint32(v >> 32));
}
inline bool isSignature(const char *p, char b2, char b3)
{
    return p[0] == 'P' && p[1] == 'K' && p[2] == b2 && p[3] == b3;
}
constexpr quint32 Max32 = 0xFFFFFFFFu;
constexpr int LocalHeaderSize = 30;
constexpr int CentralHeaderSize = 46;
constexpr int EndRecordSize = 22;
}

class LumZipFileEntryPrivate
{
public:
    unsigned long crc32 = 0;
    qint64 compressedSize = 0;
    qint64 headerStart = 0;
    int encoding = 0;
    QString path;
    // The archive's bookkeeping, told when the tree deletes the entry.
    LumZipPrivate *owner = nullptr;
    int record = -1;
};

// One central-directory slot: an entry of the tree, and for archives opened
// to append the record as read, so it can be written back unchanged.
struct LumZipRecord
{
    LumZipFileEntry *entry = nullptr;
    LumArchiveDirectory *parent = nullptr;
    QString path;
    QByteArray raw;
    // Entries written in this session get their local header patched on close.
    bool written = false;
    bool zip64Local = false;
    bool descriptor = false;
    qint64 headerStart = 0;
    qint64 zip64FieldAt = 0;
    quint32 crc = 0;
    qint64 compressedSize = 0;
    qint64 size = 0;
};

class LumZipPrivate
{
    Q_DECLARE_TR_FUNCTIONS(LumZip)

public:
    explicit LumZipPrivate(LumZip *zip)
        : q(zip)
    {
    }

    int addRecord(const LumZipRecord &record);
    void forgetEntry(LumZipFileEntry *entry);
    void replacePath(const QString &path);
    void clearRecords();

    bool readArchive(QIODevice *dev, bool keepRaw);
    bool fail(const QString &text);
    // The archive's protected helpers, for the reader and writer.
    LumArchiveDirectory *rootDir();
    LumArchiveDirectory *findOrCreate(const QString &path);
    static QDateTime dateTimeFromSeconds(quint32 seconds);

    LumZip *q;
    unsigned long crc = 0;
    LumZipFileEntry *currentFile = nullptr;
    QIODevice *currentDevice = nullptr;
    QList<LumZipRecord> fileList;
    int compressionMethod = 8;
    int extraFieldMode = 0;
    qint64 writeOffset = 0;

    QMultiHash<QString, int> recordsByPath;
    LumZipDeflater deflater;
    bool deflating = false;
    int currentRecord = -1;
    qint64 currentBytes = 0;
};

#endif

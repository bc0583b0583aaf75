#ifndef LUMTAR_HEADER_P_H
#define LUMTAR_HEADER_P_H

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QString>

#include "lumreadahead_p.h"

#include <memory>

class QIODevice;

namespace LumTarHeader {
// Offsets and lengths of the fields of a 512-byte header block.
enum : int {
    BlockSize = 512,

    Name = 0,
    NameLength = 100,
    Mode = 100,
    ModeLength = 8,
    Uid = 108,
    Gid = 116,
    IdLength = 8,
    Size = 124,
    SizeLength = 12,
    Mtime = 136,
    MtimeLength = 12,
    Checksum = 148,
    ChecksumLength = 8,
    Typeflag = 156,
    LinkName = 157,
    LinkNameLength = 100,
    Magic = 257,
    Version = 263,
    Uname = 265,
    Gname = 297,
    OwnerNameLength = 32,
    DevMajor = 329,
    DevMinor = 337,
    DevLength = 8,
    Prefix = 345,
    PrefixLength = 155,

    // old GNU headers: the sparse map of type 'S' members
    GnuSparseMap = 386,
    GnuSparseRegionsInHeader = 4,
    GnuIsExtended = 482,
    GnuRealSize = 483,
    GnuRealSizeLength = 12,
    // an old GNU sparse extension block
    GnuExtensionRegions = 21,
    GnuExtensionIsExtended = 504,
    // one region of an old GNU map: offset and length, 12 bytes each
    GnuSparseNumberLength = 12,
    GnuSparseRegionLength = 24,
};
} // namespace LumTarHeader

// A piece of a sparse file that holds data; everything else is a hole.
struct LumTarSparseRegion {
    qint64 offset = 0; // in the file
    qint64 length = 0;
};
using LumTarSparseMap = QList<LumTarSparseRegion>;

// A time of pax records: seconds since the epoch (rounded down) and the
// nanoseconds after them.
struct LumTarTime {
    qint64 seconds = 0;
    qint32 nanoseconds = 0;
    bool valid = false;
};

// One member as its header blocks describe it: the ustar or GNU header with
// the pax records, GNU long names and the sparse map merged in, before any
// entry is made from it.
struct LumTarEntryHeader {
    char typeflag = '0';
    // The full path, prefix joined, cut at the first NUL, and the bytes it
    // was decoded from.
    QString path;
    QByteArray rawPath;
    QString linkTarget;
    QString user;
    QString group;
    quint32 mode = 0;
    qint64 uid = 0;
    qint64 gid = 0;
    qint64 mtime = 0;
    // of character and block devices ('3', '4')
    quint32 devMajor = 0;
    quint32 devMinor = 0;
    // What only pax records carry: the fraction of mtime, access and change
    // times, extended attributes (by their system names) and ACLs (in
    // getfacl's form).
    qint32 mtimeNanoseconds = 0;
    LumTarTime atime;
    LumTarTime ctime;
    QMap<QByteArray, QByteArray> extendedAttributes;
    QString accessAcl;
    QString defaultAcl;
    // Archive offsets: where the member's first block (its extended headers
    // included) begins, and where its stored data begins.
    qint64 headerOffset = 0;
    qint64 dataOffset = 0;
    // Bytes of data stored in the archive after dataOffset (a 1.0 sparse
    // map at the start of the data is not counted).
    qint64 storedSize = 0;
    // Size of the file the member holds: storedSize, or a sparse file's
    // real size.
    qint64 size = 0;
    bool sparse = false;
    // A sparse map that cannot describe the data: the member is listed but
    // cannot be read.
    bool sparseMapBroken = false;
    LumTarSparseMap sparseMap;

    bool isDirectory() const;
    bool isHardLink() const { return typeflag == '1'; }
    bool isDevice() const { return typeflag == '3' || typeflag == '4'; }
};

// Reads the members of a tar stream in order, forward only: on a
// sequential device skipping is done by reading. Whole blocks are read
// ahead, so listing small members costs one read per many headers.
//
// Typical use: next() for a header; optionally readData() for the member's
// stored bytes; next() again, which skips what was left of the data.
class LumTarHeaderReader
{
public:
    enum Result {
        Header, // a member's header
        End, // the archive ends: an end block, or the data ends at a header
        Cut, // the data of the member before ends early, and the archive with it
        Broken, // a header block fails its checksum
    };

    // Reads from device, whose current position is archive offset start;
    // through readAhead when one is given, which then reads the device's
    // file from there on (the device itself is not read or moved).
    explicit LumTarHeaderReader(QIODevice *device, qint64 start = 0, std::unique_ptr<LumReadAhead> readAhead = nullptr);
    ~LumTarHeaderReader();
    Q_DISABLE_COPY(LumTarHeaderReader)

    Result next(LumTarEntryHeader *header);

    // Whether a block of BlockSize bytes can be the first of an archive:
    // a header next() would take, or the end block of an empty archive.
    static bool canStartArchive(const char *block);

    // The current member's stored data, from where the last read stopped.
    // Returns the bytes read, 0 at the end of the member, -1 when the
    // archive's data ends before it.
    qint64 readData(char *data, qint64 maxSize);

    // Where appending starts after End, Cut or Broken: the block that ended
    // the archive, or the start of the member that was cut.
    qint64 endOffset() const { return m_endOffset; }
    // After Cut: how many of the cut member's stored bytes are there.
    qint64 cutAvailable() const { return m_cutAvailable; }
    // Archive offset of the next byte the reader would hand out.
    qint64 offset() const { return m_offset; }

private:
    struct PaxRecords;
    enum class RecordRead { Ok, Ignored, DataEnded };

    qint64 read(char *data, qint64 size);
    qint64 skip(qint64 size);
    bool fill();
    bool readBlock(char *block);
    bool skipRestOfMember();
    Result readHeaderBlocks(LumTarEntryHeader *header, char *block);
    RecordRead readLongNameRecord(const char *block, QByteArray *text);
    bool readPaxData(const char *block, PaxRecords *records);
    bool readGnuSparseExtensions(const char *block, LumTarEntryHeader *header);
    bool readSparseMapFromData(LumTarEntryHeader *header);
    void applyHeaderBlock(const char *block, const QByteArray &longName, const QByteArray &longLink,
                          LumTarEntryHeader *header);
    void applyPaxRecords(const PaxRecords &records, LumTarEntryHeader *header);
    static void applyAttributeRecords(const PaxRecords &records, LumTarEntryHeader *header);

    QIODevice *m_device;
    std::unique_ptr<LumReadAhead> m_readAhead;
    QByteArray m_buffer;
    // The bytes read ahead: m_buffer's, or a piece of the read-ahead.
    const char *m_bytes = nullptr;
    qsizetype m_bufferPos = 0;
    qsizetype m_bufferEnd = 0;
    qint64 m_offset;
    // Archive offset of the first header.
    qint64 m_start;
    // Archive offset the device stands at (after the read-ahead).
    qint64 m_deviceOffset;
    // Size of the device's data when it can be trusted, else -1.
    qint64 m_knownSize = -1;
    // Stored bytes of the current member not yet read or skipped, and its
    // padding.
    qint64 m_dataLeft = 0;
    qint64 m_paddingLeft = 0;
    qint64 m_memberStart = 0;
    qint64 m_memberDataOffset = 0;
    qint64 m_endOffset = 0;
    qint64 m_cutAvailable = 0;
    // pax global records ('g'), in force until overridden
    QHash<QByteArray, QByteArray> m_globals;
    // The owner and group fields met last, decoded: most archives repeat
    // a few, and the entries then share one text each.
    QByteArray m_lastUserField;
    QString m_lastUser;
    QByteArray m_lastGroupField;
    QString m_lastGroup;
};

namespace LumTarText {
// Names and link targets are UTF-8 when they decode as such, else taken
// byte by byte as Latin-1, so that no two byte strings give the same text
// unless they are the same or one of them is not valid UTF-8.
QString decodeName(const QByteArray &bytes);
// Whether decodeName() took the bytes as Latin-1.
bool isLatin1Fallback(const QByteArray &bytes);
} // namespace LumTarText

#endif

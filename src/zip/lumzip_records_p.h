#ifndef LUMZIP_RECORDS_P_H
#define LUMZIP_RECORDS_P_H

// The zip records as they lie in the file: signatures, lengths, field
// offsets (from the start of each record), flag bits, method numbers and
// extra-field ids. Every multi-byte field is little-endian.

#include "lumcodecs_p.h"

#include <QByteArray>
#include <QtEndian>

namespace LumZipLayout {
constexpr quint32 LocalHeaderSignature = 0x04034b50; // "PK\3\4"
constexpr quint32 CentralHeaderSignature = 0x02014b50; // "PK\1\2"
constexpr quint32 EndRecordSignature = 0x06054b50; // "PK\5\6"
constexpr quint32 Zip64EndRecordSignature = 0x06064b50; // "PK\6\6"
constexpr quint32 Zip64LocatorSignature = 0x07064b50; // "PK\6\7"
constexpr quint32 DataDescriptorSignature = 0x08074b50; // "PK\7\10"
constexpr quint32 DigitalSignatureSignature = 0x05054b50; // "PK\5\5"
constexpr quint32 ArchiveExtraDataSignature = 0x08064b50; // "PK\6\10"

// Local file header, followed by the name and the extra field.
namespace Local {
constexpr int VersionNeeded = 4;
constexpr int Flags = 6;
constexpr int Method = 8;
constexpr int DosTime = 10;
constexpr int DosDate = 12;
constexpr int Crc = 14;
constexpr int CompressedSize = 18;
constexpr int UncompressedSize = 22;
constexpr int NameLength = 26;
constexpr int ExtraLength = 28;
constexpr int Size = 30;
} // namespace Local

// Central-directory record, followed by the name, extra field and comment.
namespace Central {
constexpr int VersionMadeBy = 4;
constexpr int HostSystem = 5;
constexpr int VersionNeeded = 6;
constexpr int Flags = 8;
constexpr int Method = 10;
constexpr int DosTime = 12;
constexpr int DosDate = 14;
constexpr int Crc = 16;
constexpr int CompressedSize = 20;
constexpr int UncompressedSize = 24;
constexpr int NameLength = 28;
constexpr int ExtraLength = 30;
constexpr int CommentLength = 32;
constexpr int DiskNumber = 34;
constexpr int InternalAttributes = 36;
constexpr int ExternalAttributes = 38;
constexpr int LocalHeaderOffset = 42;
constexpr int Size = 46;
} // namespace Central

// End-of-central-directory record, followed by the archive comment.
namespace End {
constexpr int DiskNumber = 4;
constexpr int CentralDisk = 6;
constexpr int DiskEntries = 8;
constexpr int TotalEntries = 10;
constexpr int CentralSize = 12;
constexpr int CentralOffset = 16;
constexpr int CommentLength = 20;
constexpr int Size = 22;
} // namespace End

// Zip64 end-of-central-directory record; RecordSize counts from offset 12.
namespace Zip64End {
constexpr int RecordSize = 4;
constexpr int VersionMadeBy = 12;
constexpr int VersionNeeded = 14;
constexpr int DiskNumber = 16;
constexpr int CentralDisk = 20;
constexpr int DiskEntries = 24;
constexpr int TotalEntries = 32;
constexpr int CentralSize = 40;
constexpr int CentralOffset = 48;
constexpr int Size = 56;
constexpr int SizeCountedFrom = 12;
} // namespace Zip64End

// Zip64 end-of-central-directory locator.
namespace Zip64Locator {
constexpr int EndDisk = 4;
constexpr int EndOffset = 8;
constexpr int TotalDisks = 16;
constexpr int Size = 20;
} // namespace Zip64Locator

// Data descriptor after a member's data: signature, CRC-32, then both sizes
// in 4 bytes each (8 each in Zip64 archives).
namespace Descriptor {
constexpr int Crc = 4;
constexpr int CompressedSize = 8;
constexpr int Size = 16;
constexpr int Zip64Size = 24;
} // namespace Descriptor

// Lengths of records whose length field counts from after the signature.
constexpr int DigitalSignatureSizeField = 4; // 2-byte length at offset 4, data from offset 6
constexpr int DigitalSignatureFixed = 6;
constexpr int ArchiveExtraDataFixed = 8; // 4-byte length at offset 4, data from offset 8

namespace Flag {
constexpr quint16 Encrypted = 0x0001;
constexpr quint16 LzmaEndMarker = LumCodecs::ZipLzmaEndMarkerFlag;
constexpr quint16 DataDescriptor = 0x0008;
constexpr quint16 StrongEncryption = 0x0040;
constexpr quint16 Utf8Names = 0x0800;
} // namespace Flag

// The methods of the codecs are the codec table's (LumCodecs::ZipMethod).
namespace Method {
constexpr int Stored = LumCodecs::ZipStored;
constexpr int Deflated = LumCodecs::ZipDeflated;
constexpr int Deflate64 = 9;
constexpr int Bzip2 = LumCodecs::ZipBzip2;
constexpr int Lzma = LumCodecs::ZipLzma;
constexpr int ZstdOld = LumCodecs::ZipZstdOld;
constexpr int Zstd = LumCodecs::ZipZstd;
constexpr int Xz = LumCodecs::ZipXz;
constexpr int Ppmd = 98;
constexpr int Aes = 99;
} // namespace Method

namespace ExtraId {
constexpr quint16 Zip64 = 0x0001;
constexpr quint16 ExtendedTimestamp = 0x5455; // "UT"
constexpr quint16 InfoZipUnixOld = 0x5855; // "UX"
constexpr quint16 UnicodePath = 0x7075; // "up"
constexpr quint16 InfoZipUnixIds = 0x7875; // "ux"
} // namespace ExtraId
constexpr int ExtraBlockHeader = 4; // 2-byte id, 2-byte data length

constexpr int HostUnix = 3;
// The MS-DOS attribute bit of a directory, in the low byte of the external attributes.
constexpr quint32 DosDirectoryAttribute = 0x10;
constexpr int VersionDefault = 20;
constexpr int VersionZip64 = 45;
constexpr quint32 Max32 = 0xFFFFFFFFu;
constexpr quint16 Max16 = 0xFFFF;
// Info-ZIP Unicode Path field: version 1, CRC-32 of the header's name, UTF-8 name.
constexpr int UnicodePathHeader = 5;
// Info-ZIP "ux" field: version 1, then uid and gid, each a size byte
// (1 to 8) and that many bytes.
constexpr int UnixIdsVersion = 1;
constexpr int MaxUnixIdSize = 8;
// The old "UX" field: access and modification time, then, in a local
// header only, a 16-bit uid and gid.
constexpr int OldUnixTimesSize = 8;
constexpr int OldUnixIdsSize = 12;
// The LZMA member header: version (2 bytes), properties size (2), properties.
constexpr int LzmaHeaderFixed = 4;
constexpr int LzmaPropertiesSize = 5;
// Link targets are read while opening; longer data is not a target.
constexpr qint64 MaxLinkTarget = 4096;

inline quint16 read16(const char *p)
{
    return qFromLittleEndian<quint16>(p);
}
inline quint32 read32(const char *p)
{
    return qFromLittleEndian<quint32>(p);
}
inline quint64 read64(const char *p)
{
    return qFromLittleEndian<quint64>(p);
}
inline bool hasSignature(const char *p, quint32 signature)
{
    return read32(p) == signature;
}

inline void write16(char *p, quint16 v)
{
    qToLittleEndian<quint16>(v, p);
}
inline void write32(char *p, quint32 v)
{
    qToLittleEndian<quint32>(v, p);
}
inline void write64(char *p, quint64 v)
{
    qToLittleEndian<quint64>(v, p);
}

template<typename T>
inline void append(QByteArray &out, T value)
{
    const T le = qToLittleEndian(value);
    out.append(reinterpret_cast<const char *>(&le), sizeof(T));
}
inline void append16(QByteArray &out, quint16 v)
{
    append<quint16>(out, v);
}
inline void append32(QByteArray &out, quint32 v)
{
    append<quint32>(out, v);
}
inline void append64(QByteArray &out, quint64 v)
{
    append<quint64>(out, v);
}

// Calls visit(id, data, length) for each block of an extra field, in order,
// until a block does not fit in what is left or visit returns false.
template<typename Visit>
inline void forEachExtraBlock(const char *extra, int size, Visit visit)
{
    int i = 0;
    while (size - i >= ExtraBlockHeader) {
        const quint16 id = read16(extra + i);
        const int length = read16(extra + i + 2);
        if (length > size - i - ExtraBlockHeader) {
            return;
        }
        if (!visit(id, extra + i + ExtraBlockHeader, length, i)) {
            return;
        }
        i += ExtraBlockHeader + length;
    }
}
} // namespace LumZipLayout

#endif

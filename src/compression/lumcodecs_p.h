#ifndef LUMCODECS_P_H
#define LUMCODECS_P_H

// The one way into the codecs for the archive formats: filters and devices
// for raw deflate, the raw liblzma codings and chains of 7z and zip, the
// containers zip stores as members, and the table of MIME types and file
// name suffixes of the compressed stream formats.

#include "lumarchive_export.h"
#include "lumcompressiondevice.h"
#include "lumfilterbase.h"
#include "lumxzfilter_p.h"

#include <QIODevice>
#include <QList>
#include <QString>

#include <memory>

QT_BEGIN_NAMESPACE
class QMimeType;
QT_END_NAMESPACE

namespace LumCodecs {

/*! Coder ids as 7z stores them. */
enum MethodId : quint64 {
    Copy = 0x00,
    Delta = 0x03,
    BcjX86 = 0x03030103,
    BcjPpc = 0x03030205,
    BcjIa64 = 0x03030401,
    BcjArm = 0x03030501,
    BcjArmThumb = 0x03030701,
    BcjSparc = 0x03030805,
    BcjArm64 = 0x0a,
    BcjRiscV = 0x0b, //!< only where liblzma has it
    Lzma = 0x030101,
    Lzma2 = 0x21,
    Deflate = 0x040108,
    Bzip2 = 0x040202
};

/*! Compression methods as zip stores them. */
enum ZipMethod : quint16 { ZipStored = 0, ZipDeflated = 8, ZipBzip2 = 12, ZipLzma = 14, ZipZstd = 93, ZipXz = 95 };
/*! Zip general-purpose flag: the LZMA data ends with an end marker. */
constexpr quint16 ZipLzmaEndMarkerFlag = 0x0002;

/*! True when liblzma decodes 7z coder \a methodId in a raw chain. */
LUM_AUTOTEST_EXPORT bool isLzmaChainMethod(quint64 methodId);

// --- Filters -----------------------------------------------------------------
// Each returns a new filter, already opened for \a mode (QIODevice::ReadOnly
// decodes, WriteOnly encodes), or null when the codec refuses the settings.
// The caller drives it as LumFilterBase describes; reset() and openStream()
// start the same coding again.

/*! Raw deflate (no zlib or gzip wrapper), as zip and 7z store it; \a level -1 is zlib's default. */
LUM_AUTOTEST_EXPORT std::unique_ptr<LumFilterBase> makeRawDeflate(QIODevice::OpenMode mode, int level = -1);

/*!
 * A raw liblzma coding chosen by LumXzFilter::XzMethod with the coder's
 * \a properties (LZMA: 5 bytes, LZMA2: 1 byte). Encoding supports RawLzma2
 * (preset 6) and AutoContainer (xz).
 */
LUM_AUTOTEST_EXPORT std::unique_ptr<LumFilterBase> makeRawLzma(QIODevice::OpenMode mode, uint method,
                                                               const QByteArray &properties);

/*!
 * A raw liblzma chain of 7z coders (Delta, the BCJ converters for x86, ARM,
 * ARM Thumb, ARM64, PowerPC, SPARC and IA-64, LZMA, LZMA2), listed from the
 * uncompressed side to the packed side, the way liblzma takes them: for
 * 7-Zip's "BCJ then LZMA2" that is {BcjX86, Lzma2}. The last coder must be
 * LZMA or LZMA2. An LZMA coder with a known unpackSize may end with or
 * without an end marker. Encoding takes the last coder's settings from
 * \a encoder and ignores its properties.
 */
LUM_AUTOTEST_EXPORT std::unique_ptr<LumFilterBase> makeRawLzmaChain(QIODevice::OpenMode mode,
                                                                    const QList<LumLzmaCoder> &coders,
                                                                    const LumLzmaEncoderOptions &encoder = {});

/*! A raw LZMA2 encoder with \a options; lzma2Properties() gives its property byte. */
LUM_AUTOTEST_EXPORT std::unique_ptr<LumFilterBase> makeLzma2Encoder(const LumLzmaEncoderOptions &options = {});

/*!
 * Zip's LZMA (method 14): a 4-byte header (version, property size 5), the
 * 5 property bytes, then raw LZMA. Decoding reads the header itself and
 * stops at \a unpackSize when it is known (-1: an end marker must end the
 * data). Encoding writes the header and always ends with an end marker:
 * the writer sets ZipLzmaEndMarkerFlag.
 */
LUM_AUTOTEST_EXPORT std::unique_ptr<LumFilterBase> makeZipLzma(QIODevice::OpenMode mode, qint64 unpackSize = -1,
                                                               const LumLzmaEncoderOptions &encoder = {});

/*!
 * The filter for zip method \a method: deflate (8), bzip2 (12), LZMA (14),
 * zstd (93) and xz (95); null for any other. \a unpackSize as for makeZipLzma().
 */
LUM_AUTOTEST_EXPORT std::unique_ptr<LumFilterBase> makeZipFilter(QIODevice::OpenMode mode, quint16 method,
                                                                 qint64 unpackSize = -1, int level = -1);

/*! The container codec of \a type (gzip with its header, bzip2, xz, zstd, none). */
LUM_AUTOTEST_EXPORT std::unique_ptr<LumFilterBase> makeFilter(LumCompressionDevice::CompressionType type,
                                                              QIODevice::OpenMode mode);

// --- Property bytes ----------------------------------------------------------

/*! The LZMA2 property byte for \a dictionarySize (rounded up as liblzma does). */
LUM_AUTOTEST_EXPORT QByteArray lzma2Properties(quint32 dictionarySize);
/*! The 5 LZMA property bytes (lc/lp/pb, dictionary) of \a options. */
LUM_AUTOTEST_EXPORT QByteArray lzmaProperties(const LumLzmaEncoderOptions &options);
/*! The dictionary size the encoder uses for \a options. */
LUM_AUTOTEST_EXPORT quint32 dictionarySize(const LumLzmaEncoderOptions &options);

// --- Devices -----------------------------------------------------------------
// Each returns a new LumCompressionDevice the caller owns, already open
// (reading devices ReadOnly, writing devices WriteOnly; close() ends the
// stream), or null when the codec or the device cannot be opened. With
// \a ownsDevice the inner device is deleted with the new device (or at
// once, when null is returned).

/*! A device, not opened yet, working on \a inner with \a filter, which it takes over. */
LUM_AUTOTEST_EXPORT LumCompressionDevice *adoptFilter(std::unique_ptr<LumFilterBase> filter, QIODevice *inner,
                                                      bool ownsDevice);
/*! A reading device decoding \a compressed with \a filter (any of the above). */
LUM_AUTOTEST_EXPORT LumCompressionDevice *makeReader(std::unique_ptr<LumFilterBase> filter, QIODevice *compressed,
                                                     bool ownsDevice);
/*! A writing device encoding into \a sink with \a filter. */
LUM_AUTOTEST_EXPORT LumCompressionDevice *makeWriter(std::unique_ptr<LumFilterBase> filter, QIODevice *sink,
                                                     bool ownsDevice);

/*! Reads raw deflate from \a compressed. */
LUM_AUTOTEST_EXPORT LumCompressionDevice *makeRawDeflateReader(QIODevice *compressed, bool ownsDevice);
/*! Writes raw deflate at \a level into \a sink. */
LUM_AUTOTEST_EXPORT LumCompressionDevice *makeRawDeflateWriter(QIODevice *sink, bool ownsDevice, int level = -1);
/*! Reads a raw liblzma chain (see makeRawLzmaChain()) from \a compressed. */
LUM_AUTOTEST_EXPORT LumCompressionDevice *makeRawLzmaChainReader(QIODevice *compressed, bool ownsDevice,
                                                                 const QList<LumLzmaCoder> &coders);
/*! Writes raw LZMA2 with \a options into \a sink. */
LUM_AUTOTEST_EXPORT LumCompressionDevice *makeLzma2Writer(QIODevice *sink, bool ownsDevice,
                                                          const LumLzmaEncoderOptions &options = {});
/*! Reads zip method \a method (see makeZipFilter()) from \a compressed. */
LUM_AUTOTEST_EXPORT LumCompressionDevice *makeZipReader(quint16 method, QIODevice *compressed, bool ownsDevice,
                                                        qint64 unpackSize = -1);
/*! Writes zip method \a method into \a sink. */
LUM_AUTOTEST_EXPORT LumCompressionDevice *makeZipWriter(quint16 method, QIODevice *sink, bool ownsDevice,
                                                        int level = -1);

/*!
 * A device (not opened) for the compressed stream format \a mimeName, one
 * of the names compressionMimeName() gives: "application/x-lzma" writes the
 * legacy .lzma format, the others as LumCompressionDevice's types.
 */
LUM_AUTOTEST_EXPORT LumCompressionDevice *makeDeviceForMimeName(QIODevice *inner, bool ownsDevice,
                                                                const QString &mimeName);

// --- Names -------------------------------------------------------------------

/*! The type for a MIME type name, as LumCompressionDevice::compressionTypeForMimeType(). */
LUM_AUTOTEST_EXPORT LumCompressionDevice::CompressionType typeForMimeType(const QString &mimeType);
/*! The type for a file name's suffix (.gz, .bz2, .xz, .lzma, .tlz, .zst); NoCompression otherwise. */
LUM_AUTOTEST_EXPORT LumCompressionDevice::CompressionType typeForFileName(const QString &fileName);
/*! True for names ending in .lzma or .tlz, which are written in the legacy lzma format. */
LUM_AUTOTEST_EXPORT bool isLegacyLzmaFileName(const QString &fileName);
/*!
 * The canonical name of the compressed stream format that \a mime is or
 * inherits ("application/x-gzip", "application/x-bzip",
 * "application/x-lzma", "application/x-xz", "application/zstd"; compressed
 * tar types included), or an empty string.
 */
LUM_AUTOTEST_EXPORT QString compressionMimeName(const QMimeType &mime);
/*! compressionMimeName() for a MIME type name (aliases such as "application/gzip" included). */
LUM_AUTOTEST_EXPORT QString compressionMimeName(const QString &mimeType);

// CRC-32 (zip's and gzip's) of size bytes continued from crc, for any size.
LUM_AUTOTEST_EXPORT quint32 updateCrc32(quint32 crc, const char *data, qint64 size);

// Decodes a whole gzip member into out with libdeflate, which takes whole
// buffers in a third of zlib's time on text (three quarters on data that
// is half incompressible). data must be exactly one member without a
// header CRC (zlib would check it, libdeflate does not) whose trailer
// names a size of at most capacity. Returns that size, or -1 for anything
// else: the caller then decodes with zlib, which says what is wrong.
LUM_AUTOTEST_EXPORT qint64 gunzipMember(const char *data, qint64 size, char *out, qint64 capacity);

} // namespace LumCodecs

#endif

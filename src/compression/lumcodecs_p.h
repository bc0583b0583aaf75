#ifndef LUMCODECS_P_H
#define LUMCODECS_P_H

// The one way into the codecs: a table with every codec once, where the
// device, tar, zip and 7z look up a codec by its device type, zip method,
// 7z coder id, MIME type or file name suffix, and get its filters and its
// parallel coding from it.

#include "lumarchive_export.h"
#include "lumcompressiondevice.h"
#include "lumfilterbase.h"
#include "lumxzfilter_p.h"

#include <QIODevice>
#include <QList>
#include <QString>

#include <functional>
#include <memory>

QT_BEGIN_NAMESPACE
class QMimeType;
class QThreadPool;
QT_END_NAMESPACE

class LumParallelStreamDecoder;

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
    BcjRiscV = 0x0b,
    Lzma = 0x030101,
    Lzma2 = 0x21,
    Deflate = 0x040108,
    Bzip2 = 0x040202,
    // The short ids newer archives give the converters.
    BcjX86Short = 0x04,
    BcjPpcShort = 0x05,
    BcjIa64Short = 0x06,
    BcjArmShort = 0x07,
    BcjArmThumbShort = 0x08,
    BcjSparcShort = 0x09,
    // Coders 7z decodes without liblzma, and ones nothing here decodes.
    Swap2 = 0x020302,
    Swap4 = 0x020304,
    Bcj2 = 0x0303011B,
    Ppmd = 0x030401,
    Deflate64 = 0x040109,
    Zstd7z = 0x04F71101,
    Brotli = 0x04F71102,
    Lz4 = 0x04F71104,
    Lz5 = 0x04F71105,
    Lizard = 0x04F71106,
    Aes256Sha256 = 0x06F10701
};

/*! Compression methods as zip stores them. */
enum ZipMethod : quint16 {
    ZipStored = 0,
    ZipDeflated = 8,
    ZipDeflate64 = 9,
    ZipBzip2 = 12,
    ZipLzma = 14,
    ZipZstdOld = 20, //!< what zstd was stored as before it got 93
    ZipZstd = 93,
    ZipXz = 95,
    ZipPpmd = 98
};
/*! Zip general-purpose flag: the LZMA data ends with an end marker. */
constexpr quint16 ZipLzmaEndMarkerFlag = 0x0002;

/*! True when liblzma decodes 7z coder \a methodId in a raw chain. */
LUM_AUTOTEST_EXPORT bool isLzmaChainMethod(quint64 methodId);

// --- The codec table ---------------------------------------------------------

/*! What a filter is made for; a field a codec does not use is ignored. */
struct FilterSettings {
    QIODevice::OpenMode mode = QIODevice::ReadOnly;
    int level = -1; //!< deflate's zlib level; -1 the default
    qint64 unpackSize = -1; //!< zip's LZMA, raw LZMA, LZMA2 and PPMd: the decoded size when known
    qint64 packedSize = -1; //!< raw LZMA and LZMA2 decoding: the packed size when known
    QByteArray properties; //!< raw LZMA, LZMA2 and PPMd: the coder's property bytes
    qint64 memoryLimit = -1; //!< zip's PPMd: the most its model may take; negative for no limit
    LumLzmaEncoderOptions encoder; //!< the LZMA and LZMA2 encoders
};

/*! Compresses a stream in blocks on a thread pool (see lumparallel_p.h). */
class BlockEncoder
{
public:
    virtual ~BlockEncoder() = default;
    /*! Takes \a size bytes; false once compression or the sink has failed. */
    virtual bool write(const char *data, qint64 size) = 0;
    /*! Ends the stream; every byte has reached the sink when it returns true. */
    virtual bool finish() = 0;
};

/*! How a codec codes on several threads; the bytes never depend on the thread count. */
struct ParallelCoding {
    using Sink = std::function<bool(const char *data, qint64 size)>;
    using Source = std::function<qint64(char *data, qint64 maxSize)>;

    /*! The input beyond which writing goes parallel; the bytes depend on it. */
    qint64 blockSize;
    /*! Sets \a filter up for writing on one thread; false when its coding has no parallel form. Null: true. */
    bool (*prepareWriting)(LumFilterBase *filter);
    /*! Sets \a filter up for reading with \a threads; null when nothing is to set. */
    void (*prepareReading)(LumFilterBase *filter, int threads);
    /*!
     * Gives \a filter its library's own workers for a stream beyond one
     * block; false when the coding open now takes none. Null: the codec
     * uses blockEncoder.
     */
    bool (*useWorkers)(LumFilterBase *filter, int threads, qint64 blockSize);
    /*! Blocks compressed on \a pool at the level of \a filter. */
    std::unique_ptr<BlockEncoder> (*blockEncoder)(const LumFilterBase *filter, Sink sink, qint64 blockSize, int threads,
                                                  QThreadPool *pool);
    /*! Concatenated streams decoded on \a pool; null when the codec has none. */
    std::unique_ptr<LumParallelStreamDecoder> (*blockDecoder)(Source source, int threads, QThreadPool *pool);
    /*! About what one more thread holds while coding, and while decoding (0: it decodes on one). */
    qint64 encodeBytesPerThread;
    qint64 decodeBytesPerThread;
};

/*! How MIME types and file names name a compressed stream format. */
struct StreamNames {
    /*! The canonical MIME name. */
    const char *mimeName;
    /*! The MIME type names that mean it, aliases included. */
    const char *aliases[2];
    /*! A MIME type inheriting this one means it too (compressionTypeForMimeType()); null: exact names only. */
    const char *inheritedName;
    /*! Types that are or contain the stream format (compressed tars included). */
    const char *relatedTypes[4];
    /*! File name suffixes. */
    const char *suffixes[2];
    /*! The bytes a stream starts with (magicLength of them); none for lzma-alone, which has no magic. */
    const char *magic;
    int magicLength;
    /*!
     * The magic is plain text ("BZh", "LZIP"), which a tar member's name
     * could start with: content detection tries a tar header first.
     */
    bool textMagic;
};

/*!
 * One codec, defined once: where the formats name it and how it is made.
 * Every reader and writer, the device included, looks its codecs up here.
 */
struct Codec {
    enum Id {
        Gzip,
        RawDeflate, //!< deflate without container, as zip and 7z store it
        Bzip2,
        Xz,
        LegacyLzma, //!< the .lzma format; read as Xz reads it
        Zstd,
        None,
        ZipLzma, //!< zip's LZMA: a 4-byte header and the properties first
        RawLzma, //!< LZMA as 7z stores it: the properties apart
        RawLzma2,
        Lz4,
        Lzip, //!< decodes only: liblzma has no lzip encoder
        Compress, //!< the .Z format of compress; decodes only
        RawDeflate64, //!< deflate with a 64 KiB window (zip method 9); decoding only
        Ppmd7, //!< PPMd variant H with the 7z range coder; the properties give order and model size
        Ppmd8 //!< PPMd variant I revision 1 as zip stores it (method 98); decoding only
    };
    static constexpr quint64 NoCoderId = ~quint64(0);

    Id id;
    const char *name;
    /*! The device's type for it, a LumCompressionDevice::CompressionType; -1: none. */
    int deviceType;
    /*! The same codec without container framing (gzip: raw deflate); its own id otherwise. */
    Id headerless;
    /*! The zip methods that store it; -1 for none. */
    int zipMethods[2];
    /*! The 7z coder id, or NoCoderId. */
    quint64 coderId;
    /*! False when the codec only decodes. */
    bool encodes;
    /*! Its names as a compressed stream format, or null for a codec only archives hold. */
    const StreamNames *names;
    /*! A new filter, set up but not opened, or null when the codec refuses the settings. */
    LumFilterBase *(*create)(const FilterSettings &settings);
    /*! Its parallel coding, or null. */
    const ParallelCoding *parallel;
};

/*! Every codec, in the order of Codec::Id. */
LUM_AUTOTEST_EXPORT const QList<const Codec *> &codecs();
/*! The codec \a id. */
LUM_AUTOTEST_EXPORT const Codec &codec(Codec::Id id);
/*!
 * The codec of the device type \a type (a LumCompressionDevice::CompressionType;
 * an int, as callers may hand on any value), or null.
 */
LUM_AUTOTEST_EXPORT const Codec *codecForType(int type);
/*! The codec zip method \a method stores, or null when no codec reads it. */
LUM_AUTOTEST_EXPORT const Codec *codecForZipMethod(int method);
/*! The codec of 7z coder \a coderId, or null. */
LUM_AUTOTEST_EXPORT const Codec *codecForCoderId(quint64 coderId);
/*! The codec one of whose MIME names or aliases is exactly \a mimeType, or null. */
LUM_AUTOTEST_EXPORT const Codec *codecForMimeName(const QString &mimeType);
/*!
 * The codec whose magic \a head starts with (see StreamNames::magic), or
 * null; with \a textMagic false only binary magics count.
 */
LUM_AUTOTEST_EXPORT const Codec *codecForContent(const QByteArray &head, bool textMagic = true);
/*!
 * The name of a compressed format that \a head starts with and that no
 * codec here reads ("lzop", "lrzip", ...), or null.
 */
LUM_AUTOTEST_EXPORT const char *unreadableCompression(const QByteArray &head);
/*! The codec a file name's suffix (.gz, .bz2, .xz, .lzma, .tlz, .zst, .lz4, .lz, .Z, .taz) names, or null. */
LUM_AUTOTEST_EXPORT const Codec *codecForFileName(const QString &fileName);

// --- Filters -----------------------------------------------------------------
// Each returns a new filter, already opened for the mode (QIODevice::ReadOnly
// decodes, WriteOnly encodes), or null when the codec refuses the settings.
// The caller drives it as LumFilterBase describes; reset() and openStream()
// start the same coding again.

/*! The filter of \a codec for \a settings. */
LUM_AUTOTEST_EXPORT std::unique_ptr<LumFilterBase> makeFilter(const Codec &codec, const FilterSettings &settings);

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

/*!
 * Coder \a methodId with its \a properties as makeRawLzmaChain() decodes
 * it: an LZMA or LZMA2 dictionary is trimmed to what \a unpackSize bytes of
 * output from \a packedSize bytes (-1: unknown) can refer back to, so that
 * no header makes liblzma allocate more than its data can justify, and
 * LZMA learns its \a unpackSize. Other coders are taken as they are.
 */
LUM_AUTOTEST_EXPORT LumLzmaCoder rawChainDecoder(quint64 methodId, const QByteArray &properties, qint64 unpackSize = -1,
                                                 qint64 packedSize = -1);

/*!
 * The memory liblzma takes to decode \a coder (an LZMA or LZMA2 coder from
 * rawChainDecoder(), its dictionary above all); 0 for other coders and for
 * properties liblzma refuses.
 */
LUM_AUTOTEST_EXPORT quint64 rawDecoderMemory(const LumLzmaCoder &coder);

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
 * The filter for zip method \a method, any that codecForZipMethod() knows
 * other than stored; null for any other. \a unpackSize as for makeZipLzma().
 */
LUM_AUTOTEST_EXPORT std::unique_ptr<LumFilterBase> makeZipFilter(QIODevice::OpenMode mode, quint16 method,
                                                                 qint64 unpackSize = -1, int level = -1);

// --- Property bytes ----------------------------------------------------------

/*! The LZMA2 property byte for \a dictionarySize (rounded up as liblzma does). */
LUM_AUTOTEST_EXPORT QByteArray lzma2Properties(quint32 dictionarySize);
/*! The 5 LZMA property bytes (lc/lp/pb, dictionary) of \a options. */
LUM_AUTOTEST_EXPORT QByteArray lzmaProperties(const LumLzmaEncoderOptions &options);
/*! The dictionary size the encoder uses for \a options. */
LUM_AUTOTEST_EXPORT quint32 dictionarySize(const LumLzmaEncoderOptions &options);

// --- LZMA2 blocks ------------------------------------------------------------

/*!
 * A raw LZMA2 encoder for one stream after another, driven directly on
 * memory (the 7z writer's blocks). It keeps its memory from one stream to
 * the next: making one allocates and clears about 11 times the dictionary.
 */
class LUM_AUTOTEST_EXPORT Lzma2Encoder
{
public:
    Lzma2Encoder();
    ~Lzma2Encoder();
    Q_DISABLE_COPY(Lzma2Encoder)

    /*!
     * Starts a stream with \a options. With \a presetSize the stream is
     * primed with the \a presetSize bytes that end at \a presetEnd, so it
     * refers back across its start (its first chunk then resets the state,
     * not the dictionary). False when it cannot start; outOfMemory() tells why.
     */
    bool start(const LumLzmaEncoderOptions &options, const char *presetEnd = nullptr, quint32 presetSize = 0);
    /*!
     * Encodes from the \a inSize bytes at \a in into the \a outSize bytes at
     * \a out; both are advanced past what was taken and given. With \a finish
     * no more input follows, and StepEnd tells that the stream is complete.
     */
    LumFilterBase::StepResult code(const char **in, size_t *inSize, char **out, size_t *outSize, bool finish);
    /*! True when the last start() or code() failed for want of memory. */
    bool outOfMemory() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// --- Devices -----------------------------------------------------------------
// Each returns a new LumCompressionDevice the caller owns, already open
// (reading devices ReadOnly, writing devices WriteOnly; close() ends the
// stream), or null when the codec or the device cannot be opened. With
// \a ownsDevice the inner device is deleted with the new device (or at
// once, when null is returned).

/*! A device, not opened yet, working on \a inner with \a filter of \a codec, which it takes over. */
LUM_AUTOTEST_EXPORT LumCompressionDevice *adoptFilter(const Codec &codec, std::unique_ptr<LumFilterBase> filter,
                                                      QIODevice *inner, bool ownsDevice);

/*! Reads raw deflate from \a compressed. */
LUM_AUTOTEST_EXPORT LumCompressionDevice *makeRawDeflateReader(QIODevice *compressed, bool ownsDevice);
/*! Writes raw deflate at \a level into \a sink. */
LUM_AUTOTEST_EXPORT LumCompressionDevice *makeRawDeflateWriter(QIODevice *sink, bool ownsDevice, int level = -1);
/*! Reads a raw liblzma chain (see makeRawLzmaChain()) from \a compressed. */
LUM_AUTOTEST_EXPORT LumCompressionDevice *makeRawLzmaChainReader(QIODevice *compressed, bool ownsDevice,
                                                                 const QList<LumLzmaCoder> &coders);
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

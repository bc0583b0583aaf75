#include "lumcodecs_p.h"
#include "lumarchive_debug_p.h"
#include "lumbzip2filter_p.h"
#include "lumgzipfilter_p.h"
#include "lumnonefilter_p.h"
#include "lumzstdfilter_p.h"

#include <QMimeDatabase>
#include <QMimeType>
#include <QtEndian>

#include <libdeflate.h>

#include <lzma.h>
#include <zlib.h>

namespace LumCodecs {

namespace {

using Type = LumCompressionDevice::CompressionType;

// One compressed stream format: its canonical MIME name, the names and the
// MIME types (compressed tars included) that mean it, its file suffixes.
struct StreamFormat {
    Type type;
    bool legacyLzma;
    const char *canonical;
    const char *exactNames[2];
    // compressionTypeForMimeType() asks QMimeType::inherits() for this one.
    const char *inheritedName;
    const char *relatedTypes[4];
    const char *suffixes[2];
};

const StreamFormat StreamFormats[] = {
    {LumCompressionDevice::GzipCompression,
     false,
     "application/x-gzip",
     {"application/gzip", "application/x-gzip"},
     "application/x-gzip",
     {"application/x-compressed-tar", "application/x-gzip", nullptr, nullptr},
     {".gz", nullptr}},
    {LumCompressionDevice::Bzip2Compression,
     false,
     "application/x-bzip",
     {"application/x-bzip", "application/x-bzip2"},
     "application/x-bzip",
     {"application/x-bzip-compressed-tar", "application/x-bzip2-compressed-tar", "application/x-bzip2",
      "application/x-bzip"},
     {".bz2", nullptr}},
    {LumCompressionDevice::XzCompression,
     true,
     "application/x-lzma",
     {"application/x-lzma", nullptr},
     "application/x-lzma",
     {"application/x-lzma-compressed-tar", "application/x-lzma", nullptr, nullptr},
     {".lzma", ".tlz"}},
    {LumCompressionDevice::XzCompression,
     false,
     "application/x-xz",
     {"application/x-xz", nullptr},
     "application/x-xz",
     {"application/x-xz-compressed-tar", "application/x-xz", nullptr, nullptr},
     {".xz", nullptr}},
    // zstd is matched by exact name only: no inheritance test.
    {LumCompressionDevice::ZstdCompression,
     false,
     "application/zstd",
     {"application/zstd", nullptr},
     nullptr,
     {"application/x-zstd-compressed-tar", "application/zstd", nullptr, nullptr},
     {".zst", nullptr}},
};

const StreamFormat *formatForExactName(const QString &mimeType)
{
    for (const StreamFormat &format : StreamFormats) {
        for (const char *name : format.exactNames) {
            if (name && mimeType == QLatin1String(name)) {
                return &format;
            }
        }
    }
    return nullptr;
}

const StreamFormat *formatForFileName(const QString &fileName)
{
    for (const StreamFormat &format : StreamFormats) {
        for (const char *suffix : format.suffixes) {
            if (suffix && fileName.endsWith(QLatin1String(suffix), Qt::CaseInsensitive)) {
                return &format;
            }
        }
    }
    return nullptr;
}

LumLzmaCoding rawChainCoding(const QList<LumLzmaCoder> &coders, const LumLzmaEncoderOptions &encoder)
{
    LumLzmaCoding coding;
    coding.kind = LumLzmaCoding::RawChain;
    coding.chain = coders;
    coding.encoder = encoder;
    return coding;
}

std::unique_ptr<LumFilterBase> opened(std::unique_ptr<LumFilterBase> filter, QIODevice::OpenMode mode)
{
    if (!filter || !filter->openStream(int(mode))) {
        return nullptr;
    }
    return filter;
}

std::unique_ptr<LumFilterBase> xzFilterWith(const LumLzmaCoding &coding, QIODevice::OpenMode mode)
{
    auto filter = std::make_unique<LumXzFilter>();
    filter->setCoding(coding);
    return opened(std::move(filter), mode);
}

LumCompressionDevice *openedDevice(LumCompressionDevice *device, QIODevice::OpenMode mode)
{
    if (device && !device->open(mode)) {
        qCWarning(LX_ARCHIVE) << "Cannot open a codec device:" << device->errorString();
        delete device;
        return nullptr;
    }
    return device;
}

LumCompressionDevice *deviceWith(std::unique_ptr<LumFilterBase> filter, QIODevice *inner, bool ownsDevice,
                                 QIODevice::OpenMode mode)
{
    if (!filter) {
        if (ownsDevice) {
            delete inner;
        }
        return nullptr;
    }
    return openedDevice(adoptFilter(std::move(filter), inner, ownsDevice), mode);
}

} // namespace

bool isLzmaChainMethod(quint64 methodId)
{
    switch (methodId) {
    case Delta:
    case BcjX86:
    case BcjPpc:
    case BcjIa64:
    case BcjArm:
    case BcjArmThumb:
    case BcjSparc:
    case BcjArm64:
    case Lzma:
    case Lzma2:
        return true;
#ifdef LZMA_FILTER_RISCV
    case BcjRiscV:
        return true;
#endif
    default:
        return false;
    }
}

std::unique_ptr<LumFilterBase> makeRawDeflate(QIODevice::OpenMode mode, int level)
{
    auto filter = std::make_unique<LumGzipFilter>();
    filter->setFilterFlags(LumFilterBase::HeadersOff);
    filter->setLevel(level);
    return opened(std::move(filter), mode);
}

std::unique_ptr<LumFilterBase> makeRawLzma(QIODevice::OpenMode mode, uint method, const QByteArray &properties)
{
    switch (method) {
    case LumXzFilter::AutoContainer:
        return xzFilterWith(LumLzmaCoding(), mode);
    case LumXzFilter::RawLzma:
        return makeRawLzmaChain(mode, {{Lzma, properties}});
    case LumXzFilter::RawLzma2:
        return makeRawLzmaChain(mode, {{Lzma2, properties}});
    case LumXzFilter::RawBcjLzma:
        return makeRawLzmaChain(
            mode, {{BcjX86, {}}, {Lzma, properties.isEmpty() ? QByteArray("\x5d\0\0\x08\0", 5) : properties}});
    case LumXzFilter::RawBcjLzma2:
        return makeRawLzmaChain(mode, {{BcjX86, {}}, {Lzma2, properties}});
    default:
        return nullptr;
    }
}

std::unique_ptr<LumFilterBase> makeRawLzmaChain(QIODevice::OpenMode mode, const QList<LumLzmaCoder> &coders,
                                                const LumLzmaEncoderOptions &encoder)
{
    return xzFilterWith(rawChainCoding(coders, encoder), mode);
}

std::unique_ptr<LumFilterBase> makeLzma2Encoder(const LumLzmaEncoderOptions &options)
{
    return makeRawLzmaChain(QIODevice::WriteOnly, {{Lzma2, {}}}, options);
}

std::unique_ptr<LumFilterBase> makeZipLzma(QIODevice::OpenMode mode, qint64 unpackSize,
                                           const LumLzmaEncoderOptions &encoder)
{
    LumLzmaCoding coding;
    coding.kind = LumLzmaCoding::ZipLzma;
    coding.unpackSize = unpackSize;
    coding.encoder = encoder;
    return xzFilterWith(coding, mode);
}

std::unique_ptr<LumFilterBase> makeZipFilter(QIODevice::OpenMode mode, quint16 method, qint64 unpackSize, int level)
{
    switch (method) {
    case ZipDeflated:
        return makeRawDeflate(mode, level);
    case ZipBzip2:
        return makeFilter(LumCompressionDevice::Bzip2Compression, mode);
    case ZipLzma:
        return makeZipLzma(mode, unpackSize);
    case ZipZstd:
        return makeFilter(LumCompressionDevice::ZstdCompression, mode);
    case ZipXz:
        return makeFilter(LumCompressionDevice::XzCompression, mode);
    default:
        return nullptr;
    }
}

std::unique_ptr<LumFilterBase> makeFilter(LumCompressionDevice::CompressionType type, QIODevice::OpenMode mode)
{
    return opened(std::unique_ptr<LumFilterBase>(LumCompressionDevice::filterForCompressionType(type)), mode);
}

QByteArray lzma2Properties(quint32 dictionarySize)
{
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 6);
    options.dict_size = qMax<quint32>(dictionarySize, LZMA_DICT_SIZE_MIN);
    lzma_filter filter = {LZMA_FILTER_LZMA2, &options};
    uint8_t byte = 0;
    if (lzma_properties_encode(&filter, &byte) != LZMA_OK) {
        return QByteArray(1, char(40)); // the largest dictionary
    }
    return QByteArray(1, char(byte));
}

QByteArray lzmaProperties(const LumLzmaEncoderOptions &settings)
{
    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, uint32_t(settings.preset))) {
        return QByteArray();
    }
    if (settings.dictionarySize) {
        options.dict_size = settings.dictionarySize;
    }
    lzma_filter filter = {LZMA_FILTER_LZMA1, &options};
    uint8_t bytes[5];
    if (lzma_properties_encode(&filter, bytes) != LZMA_OK) {
        return QByteArray();
    }
    return QByteArray(reinterpret_cast<const char *>(bytes), 5);
}

quint32 dictionarySize(const LumLzmaEncoderOptions &settings)
{
    if (settings.dictionarySize) {
        return settings.dictionarySize;
    }
    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, uint32_t(settings.preset))) {
        return 0;
    }
    return options.dict_size;
}

LumCompressionDevice *makeReader(std::unique_ptr<LumFilterBase> filter, QIODevice *compressed, bool ownsDevice)
{
    return deviceWith(std::move(filter), compressed, ownsDevice, QIODevice::ReadOnly);
}

LumCompressionDevice *makeWriter(std::unique_ptr<LumFilterBase> filter, QIODevice *sink, bool ownsDevice)
{
    return deviceWith(std::move(filter), sink, ownsDevice, QIODevice::WriteOnly);
}

LumCompressionDevice *makeRawDeflateReader(QIODevice *compressed, bool ownsDevice)
{
    return makeReader(makeRawDeflate(QIODevice::ReadOnly), compressed, ownsDevice);
}

LumCompressionDevice *makeRawDeflateWriter(QIODevice *sink, bool ownsDevice, int level)
{
    return makeWriter(makeRawDeflate(QIODevice::WriteOnly, level), sink, ownsDevice);
}

LumCompressionDevice *makeRawLzmaChainReader(QIODevice *compressed, bool ownsDevice, const QList<LumLzmaCoder> &coders)
{
    return makeReader(makeRawLzmaChain(QIODevice::ReadOnly, coders), compressed, ownsDevice);
}

LumCompressionDevice *makeLzma2Writer(QIODevice *sink, bool ownsDevice, const LumLzmaEncoderOptions &options)
{
    return makeWriter(makeLzma2Encoder(options), sink, ownsDevice);
}

LumCompressionDevice *makeZipReader(quint16 method, QIODevice *compressed, bool ownsDevice, qint64 unpackSize)
{
    return makeReader(makeZipFilter(QIODevice::ReadOnly, method, unpackSize), compressed, ownsDevice);
}

LumCompressionDevice *makeZipWriter(quint16 method, QIODevice *sink, bool ownsDevice, int level)
{
    return makeWriter(makeZipFilter(QIODevice::WriteOnly, method, -1, level), sink, ownsDevice);
}

LumCompressionDevice *makeDeviceForMimeName(QIODevice *inner, bool ownsDevice, const QString &mimeName)
{
    const StreamFormat *format = formatForExactName(mimeName);
    if (format && format->legacyLzma) {
        LumLzmaCoding coding;
        coding.kind = LumLzmaCoding::LegacyLzma;
        auto filter = std::make_unique<LumXzFilter>();
        filter->setCoding(coding);
        return adoptFilter(std::move(filter), inner, ownsDevice);
    }
    return new LumCompressionDevice(inner, ownsDevice, typeForMimeType(mimeName));
}

LumCompressionDevice::CompressionType typeForMimeType(const QString &mimeType)
{
    if (const StreamFormat *format = formatForExactName(mimeType)) {
        return format->type;
    }
    const QMimeType mime = QMimeDatabase().mimeTypeForName(mimeType);
    if (!mime.isValid()) {
        return LumCompressionDevice::NoCompression;
    }
    for (const StreamFormat &format : StreamFormats) {
        if (format.inheritedName && mime.inherits(QLatin1String(format.inheritedName))) {
            return format.type;
        }
    }
    return LumCompressionDevice::NoCompression;
}

LumCompressionDevice::CompressionType typeForFileName(const QString &fileName)
{
    const StreamFormat *format = formatForFileName(fileName);
    return format ? format->type : LumCompressionDevice::NoCompression;
}

bool isLegacyLzmaFileName(const QString &fileName)
{
    const StreamFormat *format = formatForFileName(fileName);
    return format && format->legacyLzma;
}

QString compressionMimeName(const QMimeType &mime)
{
    for (const StreamFormat &format : StreamFormats) {
        for (const char *type : format.relatedTypes) {
            if (type && mime.inherits(QLatin1String(type))) {
                return QLatin1String(format.canonical);
            }
        }
    }
    return QString();
}

QString compressionMimeName(const QString &mimeType)
{
    if (const StreamFormat *format = formatForExactName(mimeType)) {
        return QLatin1String(format->canonical);
    }
    return compressionMimeName(QMimeDatabase().mimeTypeForName(mimeType));
}

quint32 updateCrc32(quint32 crc, const char *data, qint64 size)
{
    // zlib takes at most an uInt at a time
    const auto *p = reinterpret_cast<const Bytef *>(data);
    while (size > 0) {
        const uInt step = uInt(qMin<qint64>(size, 1 << 30));
        crc = quint32(::crc32(crc, p, step));
        p += step;
        size -= step;
    }
    return crc;
}

namespace {

libdeflate_decompressor *threadDecompressor()
{
    struct Cached {
        ~Cached() { libdeflate_free_decompressor(decompressor); }
        libdeflate_decompressor *decompressor = libdeflate_alloc_decompressor();
    };
    thread_local Cached cached;
    return cached.decompressor;
}

} // namespace

qint64 gunzipMember(const char *data, qint64 size, char *out, qint64 capacity)
{
    constexpr qint64 framing = 10 + 8; // the shortest header and the trailer
    constexpr uchar headerCrcOrReserved = 0x02 | 0xe0;
    if (size < framing || (uchar(data[3]) & headerCrcOrReserved) != 0) {
        return -1;
    }
    const quint32 decodedSize = qFromLittleEndian<quint32>(data + size - 4);
    libdeflate_decompressor *decompressor = threadDecompressor();
    if (!decompressor || qint64(decodedSize) > capacity) {
        return -1;
    }
    size_t in = 0;
    size_t produced = 0;
    const libdeflate_result r =
        libdeflate_gzip_decompress_ex(decompressor, data, size_t(size), out, size_t(decodedSize), &in, &produced);
    if (r != LIBDEFLATE_SUCCESS || in != size_t(size) || produced != size_t(decodedSize)) {
        return -1;
    }
    return qint64(decodedSize);
}

} // namespace LumCodecs

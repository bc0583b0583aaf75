// Decompresses the input through LumCompressionDevice in every codec, and
// through the raw LZMA codings of the xz filter, with a rewind on the way.
//
// Seeds in corpus/fuzz_compression/ come from one 9 KiB text+binary sample
// (and a 2000-byte text part, seed.txt) with the real tools: gzip -c, bzip2 -c,
// xz -c, xz --format=lzma -c, zstd -c, two streams concatenated for the *2.*
// files, xz -T2 --block-size=600 for blocks.xz (several blocks, decoded by
// liblzma's threaded decoder), xz --lzma2=dict=128MiB of seq 1 2000 for
// dict128m.xz (a dictionary above liblzma's usual limits), and Python's zlib.compress, raw deflate (wbits -15) and
// lzma.compress(format=FORMAT_RAW) with LZMA1 (5d00000100), LZMA2 preset 6 and
// x86 BCJ + LZMA1 (5d00000800); seed.lz4 (lz4 -9 -BD -BX), sized.lz4 (lz4
// -B4 -BX --content-size --no-frame-crc), seed.lz (lzip -c) and seed.Z
// (compress -b 12 -c) of the same sample; frames.lz4 is a skippable frame,
// lz4 -B5 of seed.txt and lz4 -BD of the sample. tiny-members*.gz are gzip members of one
// byte each with the plain header the parallel decoder cuts at, written by
// a Python loop: as they are, with one trailer claiming a wrong size, and
// around one member of 3 MiB of zeros.

#include <LumCompressionDevice>
#include <LumFilterBase>

#include "lumxzfilter_p.h"

#include <QBuffer>
#include <QLoggingCategory>

#include <cstdint>
#include <memory>

namespace {

// Highly compressible input may expand a lot; enough is enough.
constexpr qint64 OutputCap = 4 << 20;

void readThroughDevice(const QByteArray &input, LumCompressionDevice::CompressionType type, bool skipHeaders)
{
    QBuffer buffer;
    buffer.setData(input);
    LumCompressionDevice dev(&buffer, false, type);
    if (skipHeaders) {
        dev.setSkipHeaders();
    }
    if (!dev.open(QIODevice::ReadOnly)) {
        return;
    }
    char chunk[16384];
    qint64 total = 0;
    bool rewound = false;
    while (total < OutputCap) {
        const qint64 n = dev.read(chunk, sizeof chunk);
        if (n <= 0) {
            break;
        }
        total += n;
        if (!rewound && total > 20000) {
            rewound = true;
            dev.seek(total / 3);
        }
    }
    (void)dev.atEnd();
    (void)dev.error();
    dev.close();
}

void readRaw(const QByteArray &input, uint method, const QByteArray &properties)
{
    std::unique_ptr<LumFilterBase> base(
        LumCompressionDevice::filterForCompressionType(LumCompressionDevice::XzCompression));
    auto *xz = static_cast<LumXzFilter *>(base.get());
    if (!xz->openCodec(1, method, properties)) {
        return;
    }
    char out[16384];
    xz->setInputBuffer(input.constData(), uint(input.size()));
    qint64 total = 0;
    while (total < OutputCap) {
        xz->setOutputBuffer(out, sizeof out);
        const LumFilterBase::StepResult r = xz->decodeStep();
        const uint produced = uint(sizeof out) - xz->outputRemaining();
        total += produced;
        if (r != LumFilterBase::StepOk || (produced == 0 && xz->inBufferEmpty())) {
            break;
        }
    }
    xz->terminate();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = [] {
        QLoggingCategory::setFilterRules(QStringLiteral("lx.archive=false"));
        return true;
    }();
    (void)quiet;
    const QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    readThroughDevice(input, LumCompressionDevice::GzipCompression, false);
    readThroughDevice(input, LumCompressionDevice::GzipCompression, true);
    readThroughDevice(input, LumCompressionDevice::Bzip2Compression, false);
    readThroughDevice(input, LumCompressionDevice::XzCompression, false);
    readThroughDevice(input, LumCompressionDevice::ZstdCompression, false);
    readThroughDevice(input, LumCompressionDevice::Lz4Compression, false);
    readThroughDevice(input, LumCompressionDevice::LzipCompression, false);
    readThroughDevice(input, LumCompressionDevice::CompressCompression, false);
    readThroughDevice(input, LumCompressionDevice::NoCompression, false);
    readRaw(input, LumXzFilter::RawLzma, QByteArray::fromHex("5d00000100"));
    readRaw(input, LumXzFilter::RawLzma2, QByteArray::fromHex("16"));
    readRaw(input, LumXzFilter::RawBcjLzma, QByteArray());
    // Property bytes from the input itself, as a 7z header would give them.
    if (size > 6) {
        readRaw(input.mid(5), LumXzFilter::RawLzma, input.left(5));
    }
    return 0;
}

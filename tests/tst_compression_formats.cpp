// Raw formats: xz and LZMA filter chains against xz and Python, the zip
// methods' codecs, and raw deflate devices.

#include "testutil_compression.h"

#include <LumCompressionDevice>
#include <LumFilterBase>

#include "lumcodecs_p.h"
#include "lumparallel_p.h"
#include "lumxzfilter_p.h"

#include <QBuffer>
#include <QPointer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

#include <memory>
#include <thread>
#include <vector>

#include <csignal>
#include <sys/resource.h>

using namespace LumTest;

// Checks the headerless codings, where the settings travel outside the data and both sides have to
// agree on them. Raw LZMA streams, coder chains, zip members and raw deflate are exchanged with
// xz, Python and other tools in one or both directions, and refusals are checked for bad settings.
// Filters are stepped through driveFilter() with varied output sizes, while devices are written
// through writeThrough() and read through readAllFrom(). The tests share the input files and
// working directory that initTestCase prepares.
class TestCompression : public QObject, protected LumTest::CompressionFixture
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void xzRawAgainstPython_data();
    void xzRawAgainstPython();
    void xzRawLzma2Encoding();
    void xzRawLzma2ThroughDevice();
    void xzOpenCodecRefusals_data();
    void xzOpenCodecRefusals();
    void xzResetReturnsToContainer();
    void xzDecoderMemoryLimit();

    void rawChainAgainstXz_data();
    void rawChainAgainstXz();
    void rawChainRefusals_data();
    void rawChainRefusals();
    void zipMethodsReadToolOutput_data();
    void zipMethodsReadToolOutput();
    void zipMethodsRoundTrip_data();
    void zipMethodsRoundTrip();
    void zipPpmdToItsEndMark_data();
    void zipPpmdToItsEndMark();
    void zipLzmaAgainstPython_data();
    void zipLzmaAgainstPython();
    void rawDeflateDevicesAgainstPython();
};

void TestCompression::initTestCase()
{
    // zipMethodsReadToolOutput and rawDeflateDevicesAgainstPython use large.bin without writing
    // it, so it has to exist after this call.
    prepare();
}

void TestCompression::xzRawAgainstPython_data()
{
    QTest::addColumn<QString>("filters");
    QTest::addColumn<uint>("method");
    QTest::addColumn<QByteArray>("properties");
    // Property bytes must describe what Python was told: (2 * 5 + 0) * 9 + 3 = 93 = 0x5d for pb 2,
    // lp 0, lc 3, then 65536 as little-endian 00 00 01 00.
    QTest::newRow("lzma1 64k") << "[{'id': lzma.FILTER_LZMA1, 'dict_size': 65536, 'lc': 3, 'lp': 0, 'pb': 2}]"
                               << uint(LumXzFilter::RawLzma) << QByteArray::fromHex("5d00000100");
    // With lc 0, lp 2 and pb 2 the first byte is (2 * 5 + 2) * 9 + 0 = 108 = 0x6c. The two ff
    // bytes after the five that count must be ignored, not refused.
    QTest::newRow("lzma1 lc0 lp2") << "[{'id': lzma.FILTER_LZMA1, 'dict_size': 1<<20, 'lc': 0, 'lp': 2, 'pb': 2}]"
                                   << uint(LumXzFilter::RawLzma)
                                   << QByteArray::fromHex("6c00001000"
                                                          "ffff");
    // Preset 6 uses an 8 MiB dictionary, which LZMA2 writes as the single property 0x16.
    QTest::newRow("lzma2 preset 6") << "[{'id': lzma.FILTER_LZMA2, 'preset': 6}]" << uint(LumXzFilter::RawLzma2)
                                    << QByteArray::fromHex("16");
    QTest::newRow("lzma2 1 MiB") << "[{'id': lzma.FILTER_LZMA2, 'dict_size': 1<<20}]" << uint(LumXzFilter::RawLzma2)
                                 << QByteArray::fromHex("10");
    // Without properties this method falls back to fixed settings, and the Python filter spells
    // them out: a 512 KiB dictionary with lc 3, lp 0 and pb 2.
    QTest::newRow("bcj lzma1 fixed")
        << "[{'id': lzma.FILTER_X86}, {'id': lzma.FILTER_LZMA1, 'dict_size': 524288, 'lc': 3, 'lp': 0, 'pb': 2}]"
        << uint(LumXzFilter::RawBcjLzma) << QByteArray();
    // Own properties replace the fixed settings: (1 * 5 + 1) * 9 + 1 = 55 = 0x37, followed by 4
    // MiB as 00 00 40 00.
    QTest::newRow("bcj lzma1 own props")
        << "[{'id': lzma.FILTER_X86}, {'id': lzma.FILTER_LZMA1, 'dict_size': 1<<22, 'lc': 1, 'lp': 1, 'pb': 1}]"
        << uint(LumXzFilter::RawBcjLzma) << QByteArray::fromHex("3700004000");
    QTest::newRow("bcj lzma2") << "[{'id': lzma.FILTER_X86}, {'id': lzma.FILTER_LZMA2, 'preset': 6}]"
                               << uint(LumXzFilter::RawBcjLzma2) << QByteArray::fromHex("16");
}

void TestCompression::xzRawAgainstPython()
{
    QFETCH(QString, filters);
    QFETCH(uint, method);
    QFETCH(QByteArray, properties);
    // Code-like bytes (E8/E9 calls) so that the x86 converter has work to do.
    QByteArray data = mixedPayload(150000, 2);
    for (int i = 0; i < data.size(); i += 97) {
        data[i] = char(0xe8);
    }
    QVERIFY(LumTest::writeFile(path(QStringLiteral("raw.in")), data));
    const QByteArray compressed =
        tool(QStringLiteral(
                 "python3 -c \"import lzma,sys; sys.stdout.buffer.write(lzma.compress(open('raw.in','rb').read(), "
                 "format=lzma.FORMAT_RAW, filters=%1))\"")
                 .arg(filters));
    // tool() reports a failure as this marker text, which would otherwise be fed to the decoder as
    // if it were data.
    QVERIFY(compressed != "<tool failed>");
    std::unique_ptr<LumFilterBase> base(
        LumCompressionDevice::filterForCompressionType(LumCompressionDevice::XzCompression));
    auto *xz = static_cast<LumXzFilter *>(base.get());
    QVERIFY(xz->openCodec(1, method, properties));
    QCOMPARE(xz->streamMode(), 1);
    // The first size takes all 150000 bytes in one buffer; the second needs at least 150 buffers,
    // so the decoder has to resume in the middle of its output.
    for (uint outSize : {1u << 20, 1000u}) {
        // A decoder that has reached its end can't decode again, so each pass opens the codec
        // anew, with no terminate() in between.
        QVERIFY(xz->openCodec(1, method, properties));
        LumFilterBase::StepResult last;
        const QByteArray out = driveFilter(xz, compressed, false, outSize, &last);
        QCOMPARE(last, LumFilterBase::StepEnd);
        QCOMPARE(out.size(), data.size());
        QVERIFY(out == data);
    }
    QVERIFY(xz->terminate());
}

void TestCompression::xzRawLzma2Encoding()
{
    const QByteArray data = mixedPayload(400000, 6);
    std::unique_ptr<LumFilterBase> base(
        LumCompressionDevice::filterForCompressionType(LumCompressionDevice::XzCompression));
    auto *xz = static_cast<LumXzFilter *>(base.get());
    // Encoding accepts empty properties, while decoding raw LZMA2 without its property byte is
    // refused, as xzOpenCodecRefusals shows.
    QVERIFY(xz->openCodec(2, LumXzFilter::RawLzma2, QByteArray()));
    LumFilterBase::StepResult last;
    const QByteArray compressed = driveFilter(xz, data, true, 8192, &last);
    QCOMPARE(last, LumFilterBase::StepEnd);
    // A raw stream does not carry its dictionary size, so the decoder has to be told one large
    // enough. 0x16 gives 8 MiB, far more than the 400000 bytes that a match could reach back over.
    QVERIFY(xz->openCodec(1, LumXzFilter::RawLzma2, QByteArray::fromHex("16")));
    QVERIFY(driveFilter(xz, compressed, false, 8192, &last) == data);
    QCOMPARE(last, LumFilterBase::StepEnd);
    QVERIFY(LumTest::writeFile(path(QStringLiteral("ours.lzma2")), compressed));
    QVERIFY(LumTest::writeFile(path(QStringLiteral("ours.expected")), data));
    // Python compares the data itself and prints just the verdict; trimmed() removes the newline
    // that print adds.
    QCOMPARE(
        tool(QStringLiteral(
                 "python3 -c \"import lzma; d=lzma.decompress(open('ours.lzma2','rb').read(), format=lzma.FORMAT_RAW, "
                 "filters=[{'id': lzma.FILTER_LZMA2, 'preset': 6}]); print(d==open('ours.expected','rb').read())\""))
            .trimmed(),
        QByteArray("True"));
}

void TestCompression::xzRawLzma2ThroughDevice()
{
    // The 7z writer's way: open for writing, then switch to raw LZMA2.
    const QByteArray data = mixedPayload(100000, 8);
    QByteArray out;
    QBuffer buffer(&out);
    LumCompressionDevice dev(&buffer, false, LumCompressionDevice::XzCompression);
    QVERIFY(dev.open(QIODevice::WriteOnly));
    // Has to come before the first write. Opening the device set it up for the xz container, and
    // the switch replaces that encoder while nothing has been written through it.
    QVERIFY(static_cast<LumXzFilter *>(dev.filterBase())->openCodec(2, LumXzFilter::RawLzma2, QByteArray(1, 0x16)));
    QCOMPARE(dev.write(data), qint64(data.size()));
    dev.close();
    QCOMPARE(dev.error(), QFileDevice::NoError);
    std::unique_ptr<LumFilterBase> base(
        LumCompressionDevice::filterForCompressionType(LumCompressionDevice::XzCompression));
    // Decoding the output as raw LZMA2 fails if any container header reached the buffer before the
    // switch.
    QVERIFY(static_cast<LumXzFilter *>(base.get())->openCodec(1, LumXzFilter::RawLzma2, QByteArray(1, 0x16)));
    LumFilterBase::StepResult last;
    QVERIFY(driveFilter(base.get(), out, false, 4096, &last) == data);
    QCOMPARE(last, LumFilterBase::StepEnd);
}

void TestCompression::xzOpenCodecRefusals_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<uint>("method");
    QTest::addColumn<QByteArray>("properties");
    QTest::addColumn<QString>("warning");
    // Of the raw methods, LZMA1 and the converter with LZMA1 can't be encoded through openCodec().
    // An empty warning column means that the log is not checked for the row.
    QTest::newRow("encode raw lzma1") << 2 << uint(LumXzFilter::RawLzma) << QByteArray::fromHex("5d00000100")
                                      << QString();
    QTest::newRow("encode bcj") << 2 << uint(LumXzFilter::RawBcjLzma) << QByteArray() << QString();
    QTest::newRow("unknown method") << 1 << 7u << QByteArray() << "lzma_raw_decoder returned";
    QTest::newRow("lzma1 short props") << 1 << uint(LumXzFilter::RawLzma) << QByteArray::fromHex("5d0000")
                                       << "lzma_properties_decode returned";
    QTest::newRow("lzma1 no props") << 1 << uint(LumXzFilter::RawLzma) << QByteArray()
                                    << "lzma_properties_decode returned";
    // The largest valid first byte is (4 * 5 + 4) * 9 + 8 = 224 or 0xe0, so 0xff is out of range
    // although the length of five is right.
    QTest::newRow("lzma1 bad lclppb") << 1 << uint(LumXzFilter::RawLzma) << QByteArray::fromHex("ff00000100")
                                      << "lzma_properties_decode returned";
    QTest::newRow("lzma2 no props") << 1 << uint(LumXzFilter::RawLzma2) << QByteArray()
                                    << "lzma_properties_decode returned";
    // 0x29 is 41, one past the highest LZMA2 property, 40.
    QTest::newRow("lzma2 bad prop") << 1 << uint(LumXzFilter::RawLzma2) << QByteArray::fromHex("29")
                                    << "lzma_properties_decode returned";
    // Empty properties would select the fixed settings, but two bytes are neither empty nor a full
    // set of five.
    QTest::newRow("bcj short props") << 1 << uint(LumXzFilter::RawBcjLzma) << QByteArray::fromHex("5d00")
                                     << "lzma_properties_decode1 returned";
    QTest::newRow("huge dictionary") << 1 << uint(LumXzFilter::RawLzma) << QByteArray::fromHex("5dffffffff")
                                     << "dictionary size too large";
    // 0x28 is 40, a valid property that stands for 4 GiB - 1. It is refused for its size, not for
    // its form, hence the different message.
    QTest::newRow("huge lzma2 dictionary")
        << 1 << uint(LumXzFilter::RawLzma2) << QByteArray::fromHex("28") << "dictionary size too large";
    QTest::newRow("mode 3") << 3 << uint(LumXzFilter::AutoContainer) << QByteArray() << QString();
}

void TestCompression::xzOpenCodecRefusals()
{
    QFETCH(int, mode);
    QFETCH(uint, method);
    QFETCH(QByteArray, properties);
    QFETCH(QString, warning);
    std::unique_ptr<LumFilterBase> base(
        LumCompressionDevice::filterForCompressionType(LumCompressionDevice::XzCompression));
    auto *xz = static_cast<LumXzFilter *>(base.get());
    LogCapture log;
    QVERIFY(!xz->openCodec(mode, method, properties));
    // A refusal must leave the filter closed, so that a later step can't run on a half-built
    // decoder.
    QCOMPARE(xz->streamMode(), 0);
    if (!warning.isEmpty()) {
        QVERIFY2(log.contains(warning), qPrintable(LogCapture::messages().join(QLatin1Char('\n'))));
    }
}

void TestCompression::xzResetReturnsToContainer()
{
    const QByteArray data = mixedPayload(10000);
    const QByteArray xzData = compress(LumCompressionDevice::XzCompression, data);
    std::unique_ptr<LumFilterBase> base(
        LumCompressionDevice::filterForCompressionType(LumCompressionDevice::XzCompression));
    auto *xz = static_cast<LumXzFilter *>(base.get());
    QVERIFY(xz->openCodec(1, LumXzFilter::RawLzma2, QByteArray(1, 0x16)));
    // Reset keeps the mode but drops the raw coding, so the filter expects an xz container next. A
    // chain from makeRawLzmaChain() behaves differently and stays raw.
    xz->reset();
    QCOMPARE(xz->streamMode(), 1);
    LumFilterBase::StepResult last;
    QVERIFY(driveFilter(xz, xzData, false, 4096, &last) == data);
    QCOMPARE(last, LumFilterBase::StepEnd);
}

void TestCompression::xzDecoderMemoryLimit()
{
    // An xz file whose block header asks for a 256 MiB dictionary: within
    // the default limit (xz and Python decode it too), above a lower one.
    const QByteArray data = mixedPayload(5000);
    QByteArray xz = compress(LumCompressionDevice::XzCompression, data);
    QVERIFY(decompress(LumCompressionDevice::XzCompression, xz).data == data);
    // The block header follows the 12-byte stream header, and its first byte b stands for (b + 1)
    // * 4 bytes in total: a 2 there means 12.
    const int headerSize = (quint8(xz[12]) + 1) * 4;
    // The patch below uses fixed offsets, which hold only while the optional size fields are
    // absent and the filter list starts at byte 14.
    QCOMPARE(quint8(xz[13]) & 0xc0, 0); // no size fields: the filter flags follow
    QCOMPARE(quint8(xz[14]), 0x21); // LZMA2
    QCOMPARE(quint8(xz[15]), 1);
    // Property 0x20 is 32, so the dictionary becomes 2 << (16 + 11) = 256 MiB. The data needs far
    // less, so it still decodes to the same bytes.
    xz[16] = char(0x20);
    // The header ends in a CRC32 over the bytes before it, stored little-endian. It must be
    // computed again after the patch, or the decoder would report damage before it looks at
    // memory.
    const quint32 crc = LumTest::crc32(xz.mid(12, headerSize - 4));
    for (int i = 0; i < 4; ++i) {
        xz[12 + headerSize - 4 + i] = char(crc >> (8 * i));
    }
    // Shows that the patched file is valid under the default limit, so the failure below can come
    // from the lower limit alone.
    QVERIFY(decompress(LumCompressionDevice::XzCompression, xz).data == data);

    QBuffer buffer(&xz);
    auto filter = std::make_unique<LumXzFilter>();
    LumLzmaCoding coding;
    coding.memoryLimit = 100 << 20;
    // The limit has to be set before the filter is handed over and opened, and the pointer is
    // empty after the move.
    filter->setCoding(coding);
    std::unique_ptr<LumCompressionDevice> dev(
        LumCodecs::adoptFilter(LumCodecs::codec(LumCodecs::Codec::Xz), std::move(filter), &buffer, false));
    // Opening succeeds because the block header with its dictionary size is not looked at until
    // the first read.
    QVERIFY(dev && dev->open(QIODevice::ReadOnly));
    // Must be registered before the read that triggers the warning. The 257 MiB are the 256 MiB
    // dictionary plus the decoder's own state, rounded up.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("needs 257 MiB")));
    QVERIFY(dev->readAll().isEmpty());
    QCOMPARE(dev->errorString(),
             QStringLiteral("The xz data needs 257 MiB of memory to decode, more than the allowed 100 MiB"));
}

// Code-like bytes (E8 calls, branch-like words) so that the converters
// have work to do.
static QByteArray codeLikePayload(int size)
{
    QByteArray data = mixedPayload(size, 2);
    for (int i = 0; i < data.size(); i += 97) {
        data[i] = char(0xe8);
    }
    // The marker goes into the fourth byte, the top one of a little-endian ARM64 word. As 251 is
    // odd, one hit in four starts on a multiple of 4 (40, then 1044), where the converter looks
    // for instructions. The condition i + 4 <= size keeps i + 3 inside the array.
    for (int i = 40; i + 4 <= data.size(); i += 251) {
        data[i + 3] = char(0x94); // ARM64 BL
    }
    return data;
}

// Takes over the device, writes everything, closes it and returns what arrived in the sink. The
// sink has to be the array behind the device's buffer and must outlive the device.
static QByteArray writeThrough(std::unique_ptr<QIODevice> dev, const QByteArray &data, const QByteArray *sink)
{
    // The writers come from their factories already open, so nothing is opened here. A null device
    // and a short write both give the marker text, which callers compare against.
    if (!dev || dev->write(data) != data.size()) {
        return QByteArray("<write failed>");
    }
    // Closing writes the end of the stream, so the sink must not be copied before it.
    dev->close();
    return *sink;
}

using CoderList = QList<LumLzmaCoder>;
// QTest stores table cells by meta type, which the coder list needs in order to be a column.
Q_DECLARE_METATYPE(CoderList)

void TestCompression::rawChainAgainstXz_data()
{
    QTest::addColumn<QString>("xzFilters");
    QTest::addColumn<CoderList>("coders");
    const QByteArray lzma2 = QByteArray::fromHex("10"); // 1 MiB
    const QByteArray lzma1 = QByteArray::fromHex("5d00001000");
    // The delta property holds the distance minus one, so a distance of 4 is the byte 03.
    QTest::newRow("delta 4") << "--delta=dist=4 --lzma2=dict=1MiB"
                             << CoderList{{LumCodecs::Delta, "\x03"}, {LumCodecs::Lzma2, lzma2}};
    QTest::newRow("arm64") << "--arm64 --lzma2=dict=1MiB"
                           << CoderList{{LumCodecs::BcjArm64, {}}, {LumCodecs::Lzma2, lzma2}};
    QTest::newRow("arm") << "--arm --lzma2=dict=1MiB" << CoderList{{LumCodecs::BcjArm, {}}, {LumCodecs::Lzma2, lzma2}};
    QTest::newRow("armthumb") << "--armthumb --lzma2=dict=1MiB"
                              << CoderList{{LumCodecs::BcjArmThumb, {}}, {LumCodecs::Lzma2, lzma2}};
    QTest::newRow("powerpc") << "--powerpc --lzma2=dict=1MiB"
                             << CoderList{{LumCodecs::BcjPpc, {}}, {LumCodecs::Lzma2, lzma2}};
    QTest::newRow("sparc") << "--sparc --lzma2=dict=1MiB"
                           << CoderList{{LumCodecs::BcjSparc, {}}, {LumCodecs::Lzma2, lzma2}};
    QTest::newRow("ia64") << "--ia64 --lzma2=dict=1MiB"
                          << CoderList{{LumCodecs::BcjIa64, {}}, {LumCodecs::Lzma2, lzma2}};
    // LZMA1 takes five property bytes where LZMA2 takes one; here they end in 00 00 10 00, which
    // is 1 MiB.
    QTest::newRow("x86 lzma1") << "--x86 --lzma1=dict=1MiB"
                               << CoderList{{LumCodecs::BcjX86, {}}, {LumCodecs::Lzma, lzma1}};
    // A converter property is its start offset in four little-endian bytes: 4096 is 0x1000, so 00
    // 10 00 00. The other converter rows leave it empty and start at 0.
    QTest::newRow("x86 start offset") << "--x86=start=4096 --lzma2=dict=1MiB"
                                      << CoderList{{LumCodecs::BcjX86, QByteArray::fromHex("00100000")},
                                                   {LumCodecs::Lzma2, lzma2}};
    // Coders are listed in encoding order, as on the xz command line, with the compressor last.
    // Decoding runs through them backwards.
    QTest::newRow("delta x86 lzma2") << "--delta=dist=2 --x86 --lzma2=dict=1MiB"
                                     << CoderList{{LumCodecs::Delta, "\x01"},
                                                  {LumCodecs::BcjX86, {}},
                                                  {LumCodecs::Lzma2, lzma2}};
}

// A chain of 7z coders decodes what xz writes with the same raw filters,
// and what the chain encodes decodes back.
void TestCompression::rawChainAgainstXz()
{
    QFETCH(QString, xzFilters);
    QFETCH(CoderList, coders);
    LUM_REQUIRE_TOOL("xz");
    const QByteArray data = codeLikePayload(120000);
    QVERIFY(LumTest::writeFile(path(QStringLiteral("chain.in")), data));
    // Raw output has no header, so the filters have to be repeated exactly for decoding, both in
    // the coder list and in the xz -d call below.
    const QByteArray compressed = tool(QStringLiteral("xz --format=raw %1 -c chain.in").arg(xzFilters));
    QVERIFY(compressed != "<tool failed>");

    std::unique_ptr<LumFilterBase> decoder = LumCodecs::makeRawLzmaChain(QIODevice::ReadOnly, coders);
    QVERIFY(decoder);
    LumFilterBase::StepResult last;
    QCOMPARE(driveFilter(decoder.get(), compressed, false, 4096, &last), data);
    QCOMPARE(last, LumFilterBase::StepEnd);
    decoder->reset(); // the same chain again, not the xz container
    // Output room beyond the whole 120000 bytes this time, against 4096 above, so both the resumed
    // and the single-buffer path are covered.
    QCOMPARE(driveFilter(decoder.get(), compressed, false, 1 << 20), data);

    QBuffer packed;
    packed.setData(compressed);
    std::unique_ptr<QIODevice> reader(LumCodecs::makeRawLzmaChainReader(&packed, false, coders));
    QVERIFY(reader);
    QCOMPARE(readAllFrom(reader.get()), data);

    LumLzmaEncoderOptions options;
    // Matches the dict=1MiB that xz is told when it decodes our output; the default of 8 MiB would
    // exceed what that decoder keeps.
    options.dictionarySize = 1 << 20;
    std::unique_ptr<LumFilterBase> encoder = LumCodecs::makeRawLzmaChain(QIODevice::WriteOnly, coders, options);
    QVERIFY(encoder);
    const QByteArray ours = driveFilter(encoder.get(), data, true, 8192, &last);
    QCOMPARE(last, LumFilterBase::StepEnd);
    QVERIFY(LumTest::writeFile(path(QStringLiteral("chain.ours")), ours));
    QCOMPARE(tool(QStringLiteral("xz --format=raw -d %1 -c chain.ours").arg(xzFilters)), data);
}

void TestCompression::rawChainRefusals_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<CoderList>("coders");
    QTest::newRow("empty") << 1 << CoderList{};
    // A converter changes bytes but does not compress, so a chain needs an LZMA coder at its end.
    QTest::newRow("converter alone") << 1 << CoderList{{LumCodecs::BcjX86, {}}};
    QTest::newRow("unknown id") << 1 << CoderList{{0x030401, {}}, {LumCodecs::Lzma2, "\x10"}};
    QTest::newRow("lzma2 no props") << 1 << CoderList{{LumCodecs::Lzma2, {}}};
    // The literal converts only up to its NUL, so a single byte arrives; two would be too few as
    // well, since LZMA1 needs five.
    QTest::newRow("lzma short props") << 1 << CoderList{{LumCodecs::Lzma, "\x5d\0"}};
    QTest::newRow("delta no props") << 1 << CoderList{{LumCodecs::Delta, {}}, {LumCodecs::Lzma2, "\x10"}};
    // The size bytes 00 00 00 ff are little-endian 0xff000000, or 4080 MiB.
    QTest::newRow("huge dictionary") << 1 << CoderList{{LumCodecs::Lzma, QByteArray::fromHex("5d000000ff")}};
    QTest::newRow("encoder ends in converter") << 2 << CoderList{{LumCodecs::Lzma2, {}}, {LumCodecs::BcjX86, {}}};
    // The list has four converters and LZMA2, five filters in all, and liblzma takes at most four
    // in a chain.
    QTest::newRow("five converters") << 1
                                     << CoderList{{LumCodecs::BcjX86, {}},
                                                  {LumCodecs::BcjArm, {}},
                                                  {LumCodecs::BcjPpc, {}},
                                                  {LumCodecs::BcjSparc, {}},
                                                  {LumCodecs::Lzma2, "\x10"}};
}

void TestCompression::rawChainRefusals()
{
    QFETCH(int, mode);
    QFETCH(CoderList, coders);
    QVERIFY(!LumCodecs::makeRawLzmaChain(QIODevice::OpenMode(mode), coders));
    auto *owned = new QBuffer;
    QPointer<QBuffer> watch(owned);
    // The reader has no mode argument, so the encoder row is tried for decoding here too. It still
    // fails, because it ends in a converter.
    QVERIFY(!LumCodecs::makeRawLzmaChainReader(owned, true, coders));
    QVERIFY(watch.isNull()); // handed over and freed with the failure
}

void TestCompression::zipMethodsReadToolOutput_data()
{
    QTest::addColumn<int>("method");
    QTest::addColumn<QString>("command");
    // The window value -15 makes zlib write bare deflate data without its header and checksum,
    // which is how zip stores it.
    QTest::newRow("deflate") << int(LumCodecs::ZipDeflated)
                             << "python3 -c \"import zlib,sys; c=zlib.compressobj(6, zlib.DEFLATED, -15); "
                                "sys.stdout.buffer.write(c.compress(open('large.bin','rb').read())+c.flush())\"";
    // For bzip2, zstd and xz a zip member is the tool's ordinary file format, so the command
    // output can be used as it is.
    QTest::newRow("bzip2") << int(LumCodecs::ZipBzip2) << "bzip2 -c large.bin";
    QTest::newRow("zstd") << int(LumCodecs::ZipZstd) << "zstd -q -c large.bin";
    QTest::newRow("xz") << int(LumCodecs::ZipXz) << "xz -c large.bin";
    // Python's zipfile compressor puts zip's own header before the LZMA data, which plain xz or
    // lzma output would lack.
    QTest::newRow("lzma") << int(LumCodecs::ZipLzma)
                          << "python3 -c \"import zipfile,sys; c=zipfile.LZMACompressor(); "
                             "sys.stdout.buffer.write(c.compress(open('large.bin','rb').read())+c.flush())\"";
}

// The members zip stores with methods 8, 12, 14, 93 and 95 read as the
// tools wrote them.
void TestCompression::zipMethodsReadToolOutput()
{
    QFETCH(int, method);
    QFETCH(QString, command);
    const QByteArray compressed = tool(command);
    QVERIFY(compressed != "<tool failed>");
    const QByteArray expected = LumTest::readFile(path(QStringLiteral("large.bin")));
    QBuffer packed;
    packed.setData(compressed);
    std::unique_ptr<QIODevice> reader(LumCodecs::makeZipReader(quint16(method), &packed, false));
    QVERIFY(reader);
    bool failed = false;
    QCOMPARE(readAllFrom(reader.get(), &failed), expected);
    // Checked apart from the bytes, since a read can deliver all the data and still end in an
    // error.
    QVERIFY(!failed);
}

void TestCompression::zipMethodsRoundTrip_data()
{
    QTest::addColumn<int>("method");
    QTest::addColumn<int>("level");
    QTest::newRow("deflate default") << int(LumCodecs::ZipDeflated) << -1;
    QTest::newRow("deflate 1") << int(LumCodecs::ZipDeflated) << 1;
    QTest::newRow("deflate 0") << int(LumCodecs::ZipDeflated) << 0;
    QTest::newRow("bzip2") << int(LumCodecs::ZipBzip2) << -1;
    QTest::newRow("lzma") << int(LumCodecs::ZipLzma) << -1;
    QTest::newRow("zstd") << int(LumCodecs::ZipZstd) << -1;
    QTest::newRow("xz") << int(LumCodecs::ZipXz) << -1;
}

void TestCompression::zipMethodsRoundTrip()
{
    QFETCH(int, method);
    QFETCH(int, level);
    const QByteArray data = mixedPayload(90000, 5);
    QByteArray packed;
    // The writer owns the sink and deletes it, while the array it fills is a local of the test and
    // stays readable afterwards.
    auto *sink = new QBuffer(&packed);
    sink->open(QIODevice::WriteOnly);
    const QByteArray out = writeThrough(
        std::unique_ptr<QIODevice>(LumCodecs::makeZipWriter(quint16(method), sink, true, level)), data, &packed);
    QVERIFY(out != "<write failed>");
    QVERIFY(!out.isEmpty());
    if (level == 0) {
        // Level 0 compresses nothing and adds block headers. A stored block holds at most 65535
        // bytes, so 90000 bytes need two or more.
        QVERIFY(out.size() > data.size()); // stored blocks
    }
    // The reader must work both with an unknown size, given as -1, and with the exact one. Each
    // pass reads from a fresh buffer at position 0.
    for (qint64 unpackSize : {qint64(-1), qint64(data.size())}) {
        QBuffer in;
        in.setData(out);
        std::unique_ptr<QIODevice> reader(LumCodecs::makeZipReader(quint16(method), &in, false, unpackSize));
        QVERIFY(reader);
        QCOMPARE(readAllFrom(reader.get()), data);
    }
    QVERIFY(!LumCodecs::makeZipFilter(QIODevice::ReadOnly, 97)); // WavPack
    QVERIFY(!LumCodecs::makeZipFilter(QIODevice::WriteOnly, 98)); // PPMd only decodes
    QVERIFY(!LumCodecs::makeZipFilter(QIODevice::WriteOnly, 9)); // Deflate64 only decodes
}

void TestCompression::zipPpmdToItsEndMark_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("packed");
    // Order 6 and 1 MiB; the end mark follows the data.
    QTest::newRow("empty") << QByteArray() << QByteArray::fromHex("0500ff00ff0000");
    QTest::newRow("one byte") << QByteArray("Q") << QByteArray::fromHex("050051ad572700");
}

// Without a size, zip's PPMd reads up to the end mark and stops there,
// whatever follows it.
void TestCompression::zipPpmdToItsEndMark()
{
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, packed);
    QBuffer in;
    // Fifty bytes of filler stand for whatever follows the member; a reader that missed the end
    // mark would decode them into extra output.
    in.setData(packed + QByteArray(50, '\x5a'));
    std::unique_ptr<QIODevice> reader(LumCodecs::makeZipReader(98, &in, false, -1));
    QVERIFY(reader);
    QByteArray read;
    char buffer[100];
    qint64 n;
    // Reads by hand to keep the last return value: 0 is a proper end and -1 an error, which the
    // check on n after the loop tells apart.
    while ((n = reader->read(buffer, sizeof buffer)) > 0) {
        read.append(buffer, int(n));
    }
    QCOMPARE(read, data);
    QCOMPARE(n, qint64(0));
}

void TestCompression::zipLzmaAgainstPython_data()
{
    QTest::addColumn<int>("size");
    QTest::newRow("empty") << 0;
    QTest::newRow("small") << 3000;
    QTest::newRow("large") << 300000;
}

// Zip's LZMA as Python's zipfile writes and reads it: a 4-byte header with
// property size 5, the properties, raw LZMA with an end marker.
void TestCompression::zipLzmaAgainstPython()
{
    QFETCH(int, size);
    LUM_REQUIRE_TOOL("python3");
    const QByteArray data = mixedPayload(size, 9);
    QVERIFY(LumTest::writeFile(path(QStringLiteral("ziplzma.in")), data));

    std::unique_ptr<LumFilterBase> encoder = LumCodecs::makeZipLzma(QIODevice::WriteOnly);
    QVERIFY(encoder);
    LumFilterBase::StepResult last;
    // The header is 4 + 5 = 9 bytes, so with 3-byte buffers it takes three of them, and the
    // encoder has to remember how far it got.
    const QByteArray ours = driveFilter(encoder.get(), data, true, 3, &last); // header split over buffers
    QCOMPARE(last, LumFilterBase::StepEnd);
    // Bytes 2 and 3 hold the property size as little-endian 5. The length is given because the
    // second byte is NUL. The version in bytes 0 and 1 is not checked.
    QCOMPARE(ours.mid(2, 2), QByteArray("\x05\x00", 2));
    QCOMPARE(ours.mid(4, 5), LumCodecs::lzmaProperties({}));
    QVERIFY(LumTest::writeFile(path(QStringLiteral("ziplzma.ours")), ours));
    // eof is set only when the end marker was found, so the assert makes the command fail if our
    // encoder left it out.
    QCOMPARE(tool(QStringLiteral("python3 -c \"import zipfile,sys; d=zipfile.LZMADecompressor(); "
                                 "sys.stdout.buffer.write(d.decompress(open('ziplzma.ours','rb').read())); "
                                 "assert d.eof\"")),
             data);

    const QByteArray theirs =
        tool(QStringLiteral("python3 -c \"import zipfile,sys; c=zipfile.LZMACompressor(); "
                            "sys.stdout.buffer.write(c.compress(open('ziplzma.in','rb').read())+c.flush())\""));
    // With -1 the decoder relies on the end marker, otherwise on the size. In the "empty" row the
    // size is 0, which must count as a real size and not as unknown.
    for (qint64 unpackSize : {qint64(-1), qint64(size)}) {
        std::unique_ptr<LumFilterBase> decoder = LumCodecs::makeZipLzma(QIODevice::ReadOnly, unpackSize);
        QVERIFY(decoder);
        QCOMPARE(driveFilter(decoder.get(), theirs, false, 1000, &last), data);
        QCOMPARE(last, LumFilterBase::StepEnd);
    }
    // A header that announces other than 5 property bytes is refused.
    QByteArray bad = theirs;
    // Lowers the low byte of the property size from 5 to 4 and leaves the rest of the stream
    // intact.
    bad[2] = 4;
    std::unique_ptr<LumFilterBase> decoder = LumCodecs::makeZipLzma(QIODevice::ReadOnly);
    driveFilter(decoder.get(), bad, false, 1000, &last);
    QCOMPARE(last, LumFilterBase::StepError);
}

void TestCompression::rawDeflateDevicesAgainstPython()
{
    LUM_REQUIRE_TOOL("python3");
    const QByteArray data = LumTest::readFile(path(QStringLiteral("large.bin")));
    QByteArray packed;
    auto *sink = new QBuffer(&packed);
    sink->open(QIODevice::WriteOnly);
    const QByteArray ours =
        writeThrough(std::unique_ptr<QIODevice>(LumCodecs::makeRawDeflateWriter(sink, true, 9)), data, &packed);
    QVERIFY(LumTest::writeFile(path(QStringLiteral("raw.deflate")), ours));
    // The -15 tells Python to expect no zlib header, so the call fails if the writer added one.
    QCOMPARE(tool(QStringLiteral("python3 -c \"import zlib,sys; "
                                 "sys.stdout.buffer.write(zlib.decompress(open('raw.deflate','rb').read(), -15))\"")),
             data);
    QBuffer in;
    in.setData(ours);
    std::unique_ptr<LumCompressionDevice> reader(LumCodecs::makeRawDeflateReader(&in, false));
    QVERIFY(reader);
    // Raw deflate has no type of its own and reports gzip, so the type does not reveal that the
    // header is missing.
    QCOMPARE(reader->compressionType(), LumCompressionDevice::GzipCompression);
    QCOMPARE(readAllFrom(reader.get()), data);
    QVERIFY(reader->seek(0)); // a rewind stays raw
    QCOMPARE(readAllFrom(reader.get()), data);
}

// Runs the slots without a GUI application. The moc output for the class above has to be included
// in this same .cpp.
QTEST_GUILESS_MAIN(TestCompression)
#include "tst_compression_formats.moc"

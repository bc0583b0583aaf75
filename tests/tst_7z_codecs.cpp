// The codecs 7z decodes and writes through the codec table: a raw LZMA
// dictionary trimmed to what a coder's sizes can use, LZMA2 blocks primed
// with the bytes before them that join into one stream, and BZip2 streams
// that follow one another in a folder.

#include "testutil_7z.h"

#include <LumArchiveDirectory>
#include <LumFilterBase>

#include "lumcodecs_p.h"

#include <QTest>

#include <memory>

namespace {

using LumTest::crc32;
using LumTest::hex;
using LumTest::le;

// Bytes that do not compress, twice: only a block that sees the first copy
// shrinks the second.
QByteArray repeatedNoise(int half)
{
    QByteArray out(half, Qt::Uninitialized);
    quint32 x = 11;
    for (char &c : out) {
        x = x * 1664525u + 1013904223u;
        c = char(x >> 24);
    }
    return out + out;
}

// Everything filter decodes from packed, or a null array on a failure.
QByteArray decodeAll(LumFilterBase *filter, const QByteArray &packed, qint64 expected)
{
    QByteArray out(expected + 1, Qt::Uninitialized);
    filter->setInputBuffer(packed.constData(), uint(packed.size()));
    filter->setOutputBuffer(out.data(), uint(out.size()));
    LumFilterBase::StepResult step = LumFilterBase::StepOk;
    while (step == LumFilterBase::StepOk) {
        const uint before = filter->outputRemaining() + filter->inputRemaining();
        step = filter->decodeStep();
        if (step == LumFilterBase::StepOk && filter->outputRemaining() + filter->inputRemaining() == before) {
            return QByteArray();
        }
    }
    if (step != LumFilterBase::StepEnd) {
        return QByteArray();
    }
    out.resize(out.size() - filter->outputRemaining());
    return out;
}

// One raw LZMA2 stream of data, primed with the presetSize bytes before it.
QByteArray encodeBlock(LumCodecs::Lzma2Encoder &encoder, const char *data, qint64 size, quint32 presetSize,
                       quint32 dictionary)
{
    LumLzmaEncoderOptions options;
    options.preset = 5;
    options.dictionarySize = dictionary;
    if (!encoder.start(options, data, presetSize)) {
        return QByteArray();
    }
    QByteArray packed(int(size + size / 8 + 4096), Qt::Uninitialized);
    const char *in = data;
    size_t inSize = size_t(size);
    char *out = packed.data();
    size_t space = size_t(packed.size());
    if (encoder.code(&in, &inSize, &out, &space, true) != LumFilterBase::StepEnd) {
        return QByteArray();
    }
    packed.resize(packed.size() - qsizetype(space));
    return packed;
}

// data compressed whole by the table's BZip2 filter.
QByteArray encoded(LumCodecs::Codec::Id codec, const QByteArray &data)
{
    LumCodecs::FilterSettings settings;
    settings.mode = QIODevice::WriteOnly;
    std::unique_ptr<LumFilterBase> filter = LumCodecs::makeFilter(LumCodecs::codec(codec), settings);
    QByteArray out(data.size() + 1024, Qt::Uninitialized);
    filter->setInputBuffer(data.constData(), uint(data.size()));
    filter->setOutputBuffer(out.data(), uint(out.size()));
    while (filter->encodeStep(true) == LumFilterBase::StepOk) {}
    out.resize(out.size() - filter->outputRemaining());
    return out;
}

// A number in the 7z header's variable-length encoding, below 2^14.
QByteArray num(quint64 v)
{
    return v < 0x80 ? QByteArray(1, char(v)) : QByteArray(1, char(0x80 | (v >> 8))) + char(v & 0xFF);
}

// An archive whose header is packed by coder (its id and properties as
// the header stores them), with the header's CRC as 7-Zip writes it.
QByteArray packedHeaderArchive(const QByteArray &header, const QByteArray &packed, const QByteArray &coder)
{
    const QByteArray next = hex("17 06 00 01 09") + num(quint64(packed.size())) + hex("00 07 0B 01 00 01") + coder
        + hex("0C") + num(quint64(header.size())) + hex("0A 01") + le(crc32(header), 4) + hex("00 00");
    const QByteArray tail = le(quint64(packed.size()), 8) + le(quint64(next.size()), 8) + le(crc32(next), 4);
    return hex("377ABCAF271C 00 04") + le(crc32(tail), 4) + tail + packed + next;
}

} // namespace

class Tst7zCodecs : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void decoderTrimsDictionary_data();
    void decoderTrimsDictionary();
    void primedBlocksJoin();
    void streamsFollowOneAnother_data();
    void streamsFollowOneAnother();
};

void Tst7zCodecs::decoderTrimsDictionary_data()
{
    QTest::addColumn<quint64>("methodId");
    QTest::addColumn<QByteArray>("properties");
    QTest::addColumn<qint64>("unpackSize");
    QTest::addColumn<qint64>("packedSize");
    QTest::addColumn<QByteArray>("expected");

    const quint64 lzma = LumCodecs::Lzma;
    const quint64 lzma2 = LumCodecs::Lzma2;
    // LZMA: lc/lp/pb, then the dictionary size, little endian.
    QTest::newRow("LZMA, 1 GiB for 1000 bytes")
        << lzma << hex("5d 00 00 00 40") << qint64(1000) << qint64(100) << hex("5d 00 10 00 00"); // the 4 KiB floor
    QTest::newRow("LZMA, 1 GiB from 100 packed bytes")
        << lzma << hex("5d 00 00 00 40") << qint64(10 << 20) << qint64(100) << hex("5d 00 00 19 00"); // 100 * 16384
    QTest::newRow("LZMA, smaller than its data")
        << lzma << hex("5d 00 00 01 00") << qint64(1 << 20) << qint64(-1) << hex("5d 00 00 01 00");
    QTest::newRow("LZMA, sizes unknown") << lzma << hex("5d 00 00 00 40") << qint64(-1) << qint64(-1)
                                         << hex("5d 00 00 00 40");
    // LZMA2: one byte, rounded up to what it can name.
    QTest::newRow("LZMA2, 4 GiB for 100000 bytes")
        << lzma2 << hex("28") << qint64(100000) << qint64(50000) << hex("0a"); // 128 KiB
    QTest::newRow("LZMA2, 16 MiB, sizes unknown") << lzma2 << hex("18") << qint64(-1) << qint64(-1) << hex("18");
    QTest::newRow("LZMA2, beyond what the byte names") << lzma2 << hex("29") << qint64(10) << qint64(10) << hex("29");
    QTest::newRow("Delta, as it is") << quint64(LumCodecs::Delta) << hex("01") << qint64(10) << qint64(10) << hex("01");
}

void Tst7zCodecs::decoderTrimsDictionary()
{
    QFETCH(quint64, methodId);
    QFETCH(QByteArray, properties);
    QFETCH(qint64, unpackSize);
    QFETCH(qint64, packedSize);
    QFETCH(QByteArray, expected);
    const LumLzmaCoder coder = LumCodecs::rawChainDecoder(methodId, properties, unpackSize, packedSize);
    QCOMPARE(coder.methodId, methodId);
    QCOMPARE(coder.properties.toHex(' '), expected.toHex(' '));
    // Only LZMA is told its size: it may end without an end marker.
    QCOMPARE(coder.unpackSize, methodId == LumCodecs::Lzma ? unpackSize : qint64(-1));
}

void Tst7zCodecs::primedBlocksJoin()
{
    // Two blocks: the second primed with the end of the first refers back
    // into it, and without its end byte the first joins it into one stream.
    const QByteArray data = repeatedNoise(300000);
    const qint64 half = data.size() / 2;
    const quint32 preset = quint32(half);
    const quint32 dictionary = 1 << 20;
    LumCodecs::Lzma2Encoder encoder;
    const QByteArray first = encodeBlock(encoder, data.constData(), half, 0, dictionary);
    const QByteArray second = encodeBlock(encoder, data.constData() + half, data.size() - half, preset, dictionary);
    QVERIFY(!first.isEmpty());
    QVERIFY(!second.isEmpty());
    const QByteArray alone = encodeBlock(encoder, data.constData() + half, data.size() - half, 0, dictionary);
    QVERIFY(second.size() < alone.size() / 10);

    LumCodecs::FilterSettings settings;
    settings.properties = LumCodecs::lzma2Properties(dictionary);
    settings.unpackSize = data.size();
    const QByteArray joined = first.left(first.size() - 1) + second;
    settings.packedSize = joined.size();
    std::unique_ptr<LumFilterBase> filter =
        LumCodecs::makeFilter(LumCodecs::codec(LumCodecs::Codec::RawLzma2), settings);
    QVERIFY(filter);
    QCOMPARE(decodeAll(filter.get(), joined, data.size()), data);
}

void Tst7zCodecs::streamsFollowOneAnother_data()
{
    QTest::addColumn<int>("codec");
    QTest::addColumn<QByteArray>("coder");
    QTest::addColumn<int>("streams");
    QTest::addColumn<QByteArray>("between"); // bytes between the streams
    const QByteArray bzip2 = hex("03 04 02 02");
    // Zstandard as the 7-Zip zstd builds name it: version 1.5, level 3.
    const QByteArray zstd = hex("24 04 F7 11 01 05 01 05 03 00 00");
    const QByteArray skippable = hex("50 2A 4D 18 03 00 00 00 61 62 63");
    QTest::newRow("BZip2, one stream") << int(LumCodecs::Codec::Bzip2) << bzip2 << 1 << QByteArray();
    QTest::newRow("BZip2, two streams") << int(LumCodecs::Codec::Bzip2) << bzip2 << 2 << QByteArray();
    QTest::newRow("BZip2, eleven streams") << int(LumCodecs::Codec::Bzip2) << bzip2 << 11 << QByteArray();
    QTest::newRow("zstd, one frame") << int(LumCodecs::Codec::Zstd) << zstd << 1 << QByteArray();
    QTest::newRow("zstd, eleven frames") << int(LumCodecs::Codec::Zstd) << zstd << 11 << QByteArray();
    QTest::newRow("zstd, skippable frames between") << int(LumCodecs::Codec::Zstd) << zstd << 3 << skippable;
}

void Tst7zCodecs::streamsFollowOneAnother()
{
    QFETCH(int, codec);
    QFETCH(QByteArray, coder);
    QFETCH(int, streams);
    QFETCH(QByteArray, between);
    // A header naming one directory "dir", with 1000 bytes of padding
    // (a property 7z readers skip) in front.
    const QByteArray name = QByteArray("d\0i\0r\0\0\0", 8);
    const QByteArray header = hex("01 05 01 19") + num(1000) + QByteArray(1000, '\0') + hex("0E 01 80 11")
        + num(quint64(name.size() + 1)) + '\0' + name + hex("00 00");
    QByteArray packed;
    const qsizetype step = (header.size() + streams - 1) / streams;
    for (qsizetype pos = 0; pos < header.size(); pos += step) {
        packed += (pos > 0 ? between : QByteArray()) + encoded(LumCodecs::Codec::Id(codec), header.mid(pos, step));
    }
    QByteArray file = packedHeaderArchive(header, packed, coder);
    QBuffer buffer(&file);
    Lum7Zip zip(&buffer);
    QVERIFY2(zip.open(QIODevice::ReadOnly), qPrintable(zip.errorString()));
    const LumArchiveEntry *dir = zip.directory()->entry(QStringLiteral("dir"));
    QVERIFY(dir);
    QVERIFY(dir->isDirectory());
}

QTEST_GUILESS_MAIN(Tst7zCodecs)
#include "tst_7z_codecs.moc"

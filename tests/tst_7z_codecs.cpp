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

// A number in the 7z header's variable-length encoding, of any size.
QByteArray number(quint64 v)
{
    int n = 0;
    while (n < 8 && v >= (quint64(1) << (7 * (n + 1)))) {
        ++n;
    }
    const quint8 high = n < 8 ? quint8(v >> (8 * n)) : 0;
    return QByteArray(1, char(((0xFF00 >> n) & 0xFF) | high)) + le(v, n);
}

// An archive of one file, name, made of data: one folder of the one coder
// (flags, id and properties as the header holds them) whose bytes are packed.
QByteArray singleFolderArchive(const QByteArray &coder, const QByteArray &packed, const QByteArray &data,
                               const char *name)
{
    QByteArray utf16;
    for (const char *c = name; *c; ++c) {
        utf16 += *c;
        utf16 += '\0';
    }
    utf16 += QByteArray(2, '\0');
    const QByteArray header = hex("01 04 06 00 01 09") + number(quint64(packed.size())) + hex("00 07 0B 01 00 01")
        + coder + hex("0C") + number(quint64(data.size())) + hex("00 08 0A 01") + le(crc32(data), 4)
        + hex("00 00 05 01 11") + number(quint64(utf16.size() + 1)) + hex("00") + utf16 + hex("00 00");
    const QByteArray tail = le(quint64(packed.size()), 8) + le(quint64(header.size()), 8) + le(crc32(header), 4);
    return hex("377ABCAF271C 00 04") + le(crc32(tail), 4) + tail + packed + header;
}

} // namespace

class Tst7zCodecs : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void decoderTrimsDictionary_data();
    void decoderTrimsDictionary();
    void primedBlocksJoin();
    void fromSevenZip_data();
    void fromSevenZip();
    void smallSteps_data();
    void smallSteps();
    void damagedStreams_data();
    void damagedStreams();
    void damagedArchives_data();
    void damagedArchives();
    void ppmdModelAboveLimit();
    void ppmdWritten_data();
    void ppmdWritten();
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

void Tst7zCodecs::fromSevenZip_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("kind");
    for (const char *kind : {"text", "far", "long", "one", "empty"}) {
        QTest::addRow("Deflate64 %s", kind)
            << QStringList{QStringLiteral("-m0=Deflate64")} << QString::fromLatin1(kind);
    }
    for (const char *kind : {"text", "far", "long", "one", "empty", "mixed"}) {
        QTest::addRow("PPMd %s", kind) << QStringList{QStringLiteral("-m0=PPMd")} << QString::fromLatin1(kind);
    }
    // Small models fill up and start again; the orders 7-Zip offers.
    for (const char *method : {"PPMd:o=2:mem=1m", "PPMd:o=32:mem=1m", "PPMd:o=8:mem=3m"}) {
        QTest::addRow("%s mixed", method)
            << QStringList{QStringLiteral("-m0=") + QLatin1String(method)} << QStringLiteral("mixed");
    }
    QTest::newRow("PPMd -mx=9 text") << QStringList{QStringLiteral("-m0=PPMd"), QStringLiteral("-mx=9")}
                                     << QStringLiteral("text");
}

// Folders of the coders 7-Zip writes that the codec table decodes.
void Tst7zCodecs::fromSevenZip()
{
    LUM_REQUIRE_TOOL("7zz");
    QFETCH(QStringList, options);
    QFETCH(QString, kind);
    QTemporaryDir dir;
    const QByteArray data = LumTest::codecSample(kind);
    const QString archive = LumTest::sevenZipArchiveOf(dir.path(), QStringLiteral("a.7z"), kind, data, options);
    QVERIFY(!archive.isEmpty());
    Lum7Zip zip(archive);
    QVERIFY2(zip.open(QIODevice::ReadOnly), qPrintable(zip.errorString()));
    const LumArchiveFile *f = zip.directory()->file(kind);
    QVERIFY(f);
    QCOMPARE(f->data(), data);
    QCOMPARE(zip.error(), LumArchive::NoError);
}

void Tst7zCodecs::smallSteps_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<int>("codec");
    QTest::addColumn<int>("inStep");
    QTest::addColumn<int>("outStep");
    const QList<std::pair<const char *, LumCodecs::Codec::Id>> codecs{{"Deflate64", LumCodecs::Codec::RawDeflate64},
                                                                      {"PPMd", LumCodecs::Codec::Ppmd7}};
    for (const auto &[method, codec] : codecs) {
        for (const auto &[in, out] :
             {std::pair{1, 100000}, std::pair{100000, 1}, std::pair{7, 333}, std::pair{5000, 70000}}) {
            QTest::addRow("%s in %d out %d", method, in, out) << QString::fromLatin1(method) << int(codec) << in << out;
        }
    }
}

// A stream decodes the same however its input and output are cut: a symbol,
// a match or a block header may straddle any two steps.
void Tst7zCodecs::smallSteps()
{
    LUM_REQUIRE_TOOL("7zz");
    QFETCH(QString, method);
    QFETCH(int, codec);
    QFETCH(int, inStep);
    QFETCH(int, outStep);
    QTemporaryDir dir;
    const QByteArray data = LumTest::codecSample(QStringLiteral("far")) + LumTest::codecSample(QStringLiteral("long"));
    const QString archive = LumTest::sevenZipArchiveOf(dir.path(), QStringLiteral("a.7z"), QStringLiteral("d"), data,
                                                       {QStringLiteral("-m0=") + method, QStringLiteral("-mhc=off")});
    QVERIFY(!archive.isEmpty());
    const QByteArray file = LumTest::readFile(archive);
    const QByteArray packed = file.mid(32, qsizetype(qFromLittleEndian<quint64>(file.constData() + 12)));
    LumCodecs::FilterSettings settings;
    settings.unpackSize = data.size();
    const qsizetype props = packed.size() > 0 ? file.indexOf(hex("23 03 04 01 05"), 32 + packed.size()) : -1;
    if (props >= 0) {
        settings.properties = file.mid(props + 5, 5);
    }
    std::unique_ptr<LumFilterBase> filter =
        LumCodecs::makeFilter(LumCodecs::codec(LumCodecs::Codec::Id(codec)), settings);
    QVERIFY(filter);
    QByteArray out(data.size(), Qt::Uninitialized);
    qsizetype inPos = 0;
    qsizetype outPos = 0;
    LumFilterBase::StepResult step = LumFilterBase::StepOk;
    while (step == LumFilterBase::StepOk) {
        const uint give = uint(std::min<qsizetype>(inStep, packed.size() - inPos));
        const uint room = uint(std::min<qsizetype>(outStep, out.size() - outPos));
        filter->setInputBuffer(packed.constData() + inPos, give);
        filter->setOutputBuffer(out.data() + outPos, room);
        step = filter->decodeStep();
        const uint taken = give - filter->inputRemaining();
        const uint made = room - filter->outputRemaining();
        inPos += taken;
        outPos += made;
        QVERIFY(step != LumFilterBase::StepError);
        if (step == LumFilterBase::StepOk && taken == 0 && made == 0) {
            break;
        }
    }
    QCOMPARE(outPos, data.size());
    QVERIFY(out == data);
}

void Tst7zCodecs::damagedStreams_data()
{
    QTest::addColumn<int>("codec");
    QTest::addColumn<QByteArray>("packed");
    // Zeros follow, so that the damage is not taken for the input ending.
    const QByteArray tail(16, '\0');
    // A fixed block that starts with a match: nothing to copy from yet.
    QTest::newRow("Deflate64 match before any byte")
        << int(LumCodecs::Codec::RawDeflate64) << hex("03 02 00 00") + tail;
    QTest::newRow("Deflate64 block type 3") << int(LumCodecs::Codec::RawDeflate64) << hex("07") + tail;
    QTest::newRow("Deflate64 stored length check")
        << int(LumCodecs::Codec::RawDeflate64) << hex("01 05 00 05 00 41") + tail;
    // Code 286 of the fixed code (11000110) is no length.
    QTest::newRow("Deflate64 literal code 286") << int(LumCodecs::Codec::RawDeflate64) << hex("1B 03") + tail;
    // The range coder's first byte is always 0.
    QTest::newRow("PPMd first byte") << int(LumCodecs::Codec::Ppmd7) << hex("01 00 00 00 00 00");
    QTest::newRow("PPMd code beyond the range") << int(LumCodecs::Codec::Ppmd7) << hex("00 FF FF FF FF 00");
}

// Damaged streams fail at once, with what came before them kept.
void Tst7zCodecs::damagedStreams()
{
    QFETCH(int, codec);
    QFETCH(QByteArray, packed);
    std::unique_ptr<LumFilterBase> filter =
        LumCodecs::makeFilter(LumCodecs::codec(LumCodecs::Codec::Id(codec)), LumCodecs::FilterSettings());
    QVERIFY(filter);
    QByteArray out(100, Qt::Uninitialized);
    filter->setInputBuffer(packed.constData(), uint(packed.size()));
    filter->setOutputBuffer(out.data(), uint(out.size()));
    QCOMPARE(filter->decodeStep(), LumFilterBase::StepError);
    QCOMPARE(filter->decodeStep(), LumFilterBase::StepError);
}

void Tst7zCodecs::damagedArchives_data()
{
    QTest::addColumn<QString>("method");
    QTest::newRow("PPMd") << QStringLiteral("-m0=PPMd");
    QTest::newRow("Deflate64") << QStringLiteral("-m0=Deflate64");
}

// A 7-Zip archive whose packed bytes are damaged fails as damaged, soon.
void Tst7zCodecs::damagedArchives()
{
    LUM_REQUIRE_TOOL("7zz");
    QFETCH(QString, method);
    QTemporaryDir dir;
    const QString archive = LumTest::sevenZipArchiveOf(dir.path(), QStringLiteral("a.7z"), QStringLiteral("text"),
                                                       LumTest::codecSample(QStringLiteral("text")), {method});
    QVERIFY(!archive.isEmpty());
    QByteArray file = LumTest::readFile(archive);
    for (int at = 32 + 200; at < 32 + 260; ++at) {
        file[at] = char(file[at] ^ 0x5A);
    }
    QBuffer buffer(&file);
    Lum7Zip zip(&buffer);
    QVERIFY2(zip.open(QIODevice::ReadOnly), qPrintable(zip.errorString()));
    QVERIFY(zip.directory()->file(QStringLiteral("text"))->data().isEmpty());
    QCOMPARE(zip.error(), LumArchive::CorruptDataError);
}

// A PPMd model takes its whole size at once: above the memory limit it is
// refused with a text that names both sizes; within it the data reads.
// (7-Zip cuts the model to 8 MiB for this input.)
void Tst7zCodecs::ppmdModelAboveLimit()
{
    LUM_REQUIRE_TOOL("7zz");
    QTemporaryDir dir;
    const QByteArray data = LumTest::codecSample(QStringLiteral("text"));
    const QString archive = LumTest::sevenZipArchiveOf(dir.path(), QStringLiteral("a.7z"), QStringLiteral("text"), data,
                                                       {QStringLiteral("-m0=PPMd:mem=64m")});
    QVERIFY(!archive.isEmpty());
    Lum7Zip zip(archive);
    zip.setMemoryLimit(4 << 20);
    QVERIFY2(zip.open(QIODevice::ReadOnly), qPrintable(zip.errorString()));
    const LumArchiveFile *f = zip.directory()->file(QStringLiteral("text"));
    QVERIFY(f);
    QVERIFY(f->data().isEmpty());
    QCOMPARE(zip.error(), LumArchive::UnsupportedError);
    QVERIFY2(
        zip.errorString().contains(QLatin1String("PPMd model needs 8 MiB of memory, more than the limit of 4 MiB")),
        qPrintable(zip.errorString()));
    const std::unique_ptr<QIODevice> dev(f->createDevice());
    QVERIFY(!dev || dev->read(1).isEmpty());
    zip.close();
    zip.setMemoryLimit(8 << 20);
    QVERIFY(zip.open(QIODevice::ReadOnly));
    QCOMPARE(zip.directory()->file(QStringLiteral("text"))->data(), data);
}

void Tst7zCodecs::ppmdWritten_data()
{
    QTest::addColumn<int>("order");
    QTest::addColumn<int>("memory");
    QTest::addColumn<QString>("kind");
    QTest::newRow("o6 16m text") << 6 << (16 << 20) << QStringLiteral("text");
    QTest::newRow("o6 16m one") << 6 << (16 << 20) << QStringLiteral("one");
    QTest::newRow("o2 1m mixed") << 2 << (1 << 20) << QStringLiteral("mixed");
    QTest::newRow("o32 1m mixed") << 32 << (1 << 20) << QStringLiteral("mixed");
    QTest::newRow("o64 2m far") << 64 << (2 << 20) << QStringLiteral("far");
}

// What the PPMd encoder writes, in an archive made around it, passes
// 7-Zip's test and decodes to the same bytes here.
void Tst7zCodecs::ppmdWritten()
{
    QFETCH(int, order);
    QFETCH(int, memory);
    QFETCH(QString, kind);
    const QByteArray data = LumTest::codecSample(kind);
    LumCodecs::FilterSettings settings;
    settings.mode = QIODevice::WriteOnly;
    settings.properties = QByteArray(1, char(order)) + le(quint32(memory), 4);
    std::unique_ptr<LumFilterBase> filter = LumCodecs::makeFilter(LumCodecs::codec(LumCodecs::Codec::Ppmd7), settings);
    QVERIFY(filter);
    QByteArray packed(data.size() + data.size() / 8 + 64, Qt::Uninitialized);
    filter->setInputBuffer(data.constData(), uint(data.size()));
    filter->setOutputBuffer(packed.data(), uint(packed.size()));
    while (filter->encodeStep(true) == LumFilterBase::StepOk) {}
    QCOMPARE(filter->inputRemaining(), 0u);
    packed.resize(packed.size() - filter->outputRemaining());
    const QByteArray coder = hex("23 03 04 01 05") + settings.properties;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("w.7z"));
    QVERIFY(LumTest::writeFile(path, singleFolderArchive(coder, packed, data, "w.txt")));
    if (LumTest::hasTool(QStringLiteral("7zz"))) {
        const LumTest::ToolResult tested = LumTest::run(LumTest::sevenZip(), {QStringLiteral("t"), path});
        QVERIFY2(tested.ok(), tested.out.constData());
    }
    Lum7Zip zip(path);
    QVERIFY2(zip.open(QIODevice::ReadOnly), qPrintable(zip.errorString()));
    QCOMPARE(zip.directory()->file(QStringLiteral("w.txt"))->data(), data);
}

QTEST_GUILESS_MAIN(Tst7zCodecs)
#include "tst_7z_codecs.moc"

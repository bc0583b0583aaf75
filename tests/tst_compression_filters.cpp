// Compression filters driven directly: defaults, steps, ending without
// opening, and the type for a MIME type or file name.

#include "testutil_compression.h"

#include <LumCompressionDevice>
#include <LumFilterBase>

#include "lumcodecs_p.h"
#include "lumparallel_p.h"
#include "lumxzfilter_p.h"

#include <QBuffer>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

#include <memory>
#include <thread>
#include <vector>

#include <csignal>
#include <sys/resource.h>

using namespace LumTest;

// Drives the filter objects directly with hand-set buffers, then checks how a MIME type or file
// name selects a codec and container. The filter tests take a filter from the factory, open it
// with mode 1 (decode) or 2 (encode), give it buffers, step it and compare the step result with
// what remains in them. The naming tests go on to whole devices and let command line tools judge
// what was written. A slot ending in _data fills the rows that the slot of the same stem fetches,
// and initTestCase must prepare the shared directory first.
class TestCompression : public QObject, protected LumTest::CompressionFixture
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void filterDefaults_data();
    void filterDefaults();
    void filterDeletesDeviceOnlyWithAutoDelete();
    void noneFilterSteps();
    void filterForCompressionType();
    void terminateWithoutOpen_data();
    void terminateWithoutOpen();

    void mimeTypes_data();
    void mimeTypes();
    void typeFromFileName_data();
    void typeFromFileName();

    void bzip2WrongMagic();
    void zstdSteps();

    void lzmaPropertyBytes();
    void compressionMimeNames_data();
    void compressionMimeNames();

    void legacyLzmaByName_data();
    void legacyLzmaByName();
    void legacyLzmaByMimeName_data();
    void legacyLzmaByMimeName();
};

void TestCompression::initTestCase()
{
    // Qt Test runs this slot once before the others. legacyLzmaByName compresses small.bin without
    // writing it, so that file has to be in place once prepare() has run.
    prepare();
}

void TestCompression::filterDefaults_data()
{
    QTest::addColumn<Type>("type");
    addCodecRows(WithNone);
}

void TestCompression::filterDefaults()
{
    QFETCH(Type, type);
    // The factory returns a raw pointer that the caller has to delete, hence the unique_ptr.
    std::unique_ptr<LumFilterBase> filter(LumCompressionDevice::filterForCompressionType(type));
    QVERIFY(filter);
    QCOMPARE(filter->filterFlags(), LumFilterBase::HeadersOn);
    QCOMPARE(filter->device(), nullptr);
    QCOMPARE(filter->streamMode(), 0);
    // The pass-through filter is left out of this check. The codecs must refuse 3, which is
    // ReadOnly | WriteOnly, and a refused open must leave the mode at 0 rather than at the
    // requested value.
    if (type != LumCompressionDevice::NoCompression) {
        QVERIFY(!filter->openStream(3)); // read-write is no codec mode
        QCOMPARE(filter->streamMode(), 0);
    }
    QVERIFY(filter->openStream(1));
    QCOMPARE(filter->streamMode(), 1);
    // Opened again with no terminate() in between: one filter object must be able to go straight
    // from decoding to encoding.
    QVERIFY(filter->openStream(2));
    QCOMPARE(filter->streamMode(), 2);
}

void TestCompression::filterDeletesDeviceOnlyWithAutoDelete()
{
    // A QPointer turns null when its object is destroyed, so the deletion can be seen afterwards
    // without touching freed memory.
    QPointer<QBuffer> owned = new QBuffer;
    // Lives on the stack outside the inner block, so it outlasts both filters. Passing true for it
    // in setDevice() would make the filter delete an object that did not come from new.
    QBuffer kept;
    {
        std::unique_ptr<LumFilterBase> a(
            LumCompressionDevice::filterForCompressionType(LumCompressionDevice::GzipCompression));
        std::unique_ptr<LumFilterBase> b(
            LumCompressionDevice::filterForCompressionType(LumCompressionDevice::XzCompression));
        a->setDevice(owned, true);
        b->setDevice(&kept, false);
        QCOMPARE(a->device(), owned.data());
    }
    // Both filters were destroyed at the end of the block, which is the moment when the
    // auto-delete flag takes effect.
    QVERIFY(owned.isNull());
    QVERIFY(!kept.isOpen()); // still alive and usable
    QVERIFY(kept.open(QIODevice::ReadOnly));
}

void TestCompression::noneFilterSteps()
{
    std::unique_ptr<LumFilterBase> filter(
        LumCompressionDevice::filterForCompressionType(LumCompressionDevice::NoCompression));
    QVERIFY(filter->openStream(1));
    const char input[] = "0123456789";
    char out[4];
    filter->setInputBuffer(input, 10);
    filter->setOutputBuffer(out, 4);
    // The step copies as much as fits: 4 of 10 bytes, which leaves 10 - 4 = 6 to read. The result
    // is StepOk because input is left over.
    QCOMPARE(filter->decodeStep(), LumFilterBase::StepOk);
    QCOMPARE(QByteArray(out, 4), QByteArray("0123"));
    QCOMPARE(filter->inputRemaining(), 6u);
    QVERIFY(filter->outBufferFull());
    QCOMPARE(filter->decodeStep(), LumFilterBase::StepOk); // no room: nothing copied
    QCOMPARE(filter->inputRemaining(), 6u);
    filter->setOutputBuffer(out, 4);
    // Decoding and encoding are the same copy here, and the read position carries over, so "4567"
    // follows "0123". The bytes "89" still wait, so the result is StepOk and not StepEnd even with
    // true passed.
    QCOMPARE(filter->encodeStep(true), LumFilterBase::StepOk);
    QCOMPARE(QByteArray(out, 4), QByteArray("4567"));
    // Drops the two unread bytes. The output buffer is still full from the step before, so the
    // StepEnd below has to come from the empty input alone and not from free room.
    filter->setInputBuffer(nullptr, 0);
    QVERIFY(filter->inBufferEmpty());
    QCOMPARE(filter->decodeStep(), LumFilterBase::StepEnd);
    QVERIFY(filter->checkHeader());
    QVERIFY(filter->putHeader("name"));
    QVERIFY(filter->terminate());
}

void TestCompression::filterForCompressionType()
{
    // Values with no codec behind them give null. They do not fall back to the pass-through
    // filter, so a caller with an unchecked type has to test the result.
    QCOMPARE(LumCompressionDevice::filterForCompressionType(static_cast<Type>(8)), nullptr);
    QCOMPARE(LumCompressionDevice::filterForCompressionType(static_cast<Type>(-1)), nullptr);
    // The xz filter carries openCodec for the raw 7z codings.
    std::unique_ptr<LumFilterBase> xz(
        LumCompressionDevice::filterForCompressionType(LumCompressionDevice::XzCompression));
    // The static_cast checks nothing at run time and relies on the factory making a LumXzFilter
    // for this type. Property 0x16 is 22, and an even value p means 2 << (p / 2 + 11), here 2 <<
    // 22 or 8 MiB of dictionary.
    QVERIFY(static_cast<LumXzFilter *>(xz.get())->openCodec(1, LumXzFilter::RawLzma2, QByteArray(1, 0x16)));
}

void TestCompression::terminateWithoutOpen_data()
{
    QTest::addColumn<Type>("type");
    QTest::addColumn<bool>("expected");
    for (const Codec &c : codecs(WithNone)) {
        // With nothing opened, gzip and the pass-through filter report success from terminate(),
        // while the other codecs report failure. The result therefore can't be read the same way
        // for every type.
        QTest::newRow(c.name) << c.type
                              << (c.type == LumCompressionDevice::GzipCompression
                                  || c.type == LumCompressionDevice::NoCompression);
    }
}

void TestCompression::terminateWithoutOpen()
{
    QFETCH(Type, type);
    QFETCH(bool, expected);
    std::unique_ptr<LumFilterBase> filter(LumCompressionDevice::filterForCompressionType(type));
    QCOMPARE(filter->terminate(), expected);
}

void TestCompression::mimeTypes_data()
{
    QTest::addColumn<QString>("mime");
    QTest::addColumn<Type>("type");
    QTest::newRow("gzip") << "application/gzip" << LumCompressionDevice::GzipCompression;
    QTest::newRow("x-gzip") << "application/x-gzip" << LumCompressionDevice::GzipCompression;
    QTest::newRow("x-bzip") << "application/x-bzip" << LumCompressionDevice::Bzip2Compression;
    QTest::newRow("x-bzip2") << "application/x-bzip2" << LumCompressionDevice::Bzip2Compression;
    // The lzma and xz names share one type, so the type alone does not tell which container is
    // meant. compressionMimeName() keeps the two apart.
    QTest::newRow("x-lzma") << "application/x-lzma" << LumCompressionDevice::XzCompression;
    QTest::newRow("x-xz") << "application/x-xz" << LumCompressionDevice::XzCompression;
    QTest::newRow("zstd") << "application/zstd" << LumCompressionDevice::ZstdCompression;
    QTest::newRow("compressed-tar") << "application/x-compressed-tar" << LumCompressionDevice::GzipCompression;
    QTest::newRow("bzip-tar") << "application/x-bzip-compressed-tar" << LumCompressionDevice::Bzip2Compression;
    QTest::newRow("xz-tar") << "application/x-xz-compressed-tar" << LumCompressionDevice::XzCompression;
    // The gzip, bzip2 and xz tar names resolve to their codec, but this one gives NoCompression.
    // compressionMimeName() maps the same name to application/zstd, so the two lookups can't be
    // swapped for each other.
    QTest::newRow("zstd-tar") << "application/x-zstd-compressed-tar" << LumCompressionDevice::NoCompression;
    // MIME types are matched with their case, whereas the file name lookup accepts
    // "ARCHIVE.TAR.GZ" and "a.Xz".
    QTest::newRow("case matters") << "Application/GZIP" << LumCompressionDevice::NoCompression;
    QTest::newRow("empty") << "" << LumCompressionDevice::NoCompression;
    QTest::newRow("unknown") << "application/x-no-such-thing" << LumCompressionDevice::NoCompression;
    QTest::newRow("plain tar") << "application/x-tar" << LumCompressionDevice::NoCompression;
}

void TestCompression::mimeTypes()
{
    QFETCH(QString, mime);
    QFETCH(Type, type);
    QCOMPARE(LumCompressionDevice::compressionTypeForMimeType(mime), type);
}

void TestCompression::typeFromFileName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<Type>("type");
    QTest::newRow(".TAR.GZ") << "ARCHIVE.TAR.GZ" << LumCompressionDevice::GzipCompression;
    QTest::newRow(".gz") << "a.gz" << LumCompressionDevice::GzipCompression;
    // The short name .tgz is not taken as gzip, although .tlz below is taken as xz. Adding it
    // would change what callers get for such files.
    QTest::newRow(".tgz") << "a.tgz" << LumCompressionDevice::NoCompression;
    QTest::newRow(".bz2") << "a.tar.bz2" << LumCompressionDevice::Bzip2Compression;
    QTest::newRow(".xz") << "a.Xz" << LumCompressionDevice::XzCompression;
    QTest::newRow(".lzma") << "a.lzma" << LumCompressionDevice::XzCompression;
    QTest::newRow(".tlz") << "a.TLZ" << LumCompressionDevice::XzCompression;
    QTest::newRow(".zst") << "a.zst" << LumCompressionDevice::ZstdCompression;
    QTest::newRow(".tar") << "a.tar" << LumCompressionDevice::NoCompression;
}

void TestCompression::typeFromFileName()
{
    QFETCH(QString, name);
    QFETCH(Type, type);
    // The device is not opened, so the type, the filter and the underlying QFile must all be
    // settled by the constructor from the name alone.
    LumCompressionDevice dev(path(name));
    QCOMPARE(dev.compressionType(), type);
    // Holds for the NoCompression rows too: those names get a filter as well, not a null pointer.
    QVERIFY(dev.filterBase());
    QVERIFY(qobject_cast<QFile *>(dev.filterBase()->device()));
}

void TestCompression::bzip2WrongMagic()
{
    // Has to exist before the failing step, or the decoder's message would be gone by the time it
    // is looked for.
    LogCapture log;
    std::unique_ptr<LumFilterBase> filter(
        LumCompressionDevice::filterForCompressionType(LumCompressionDevice::Bzip2Compression));
    QVERIFY(filter->openStream(1));
    char out[100];
    // 22 is the length of the text without its terminating NUL.
    filter->setInputBuffer("this is not bzip2 data", 22);
    filter->setOutputBuffer(out, sizeof out);
    QCOMPARE(filter->decodeStep(), LumFilterBase::StepError);
    QVERIFY(log.contains(QStringLiteral("bzDecompress error, stream does not start with the right magic bytes")));
    // The decoder was released by the failing step.
    QVERIFY(!filter->terminate());
    QVERIFY(filter->openStream(1)); // and can start again
    QVERIFY(filter->terminate());
}

void TestCompression::zstdSteps()
{
    std::unique_ptr<LumFilterBase> filter(
        LumCompressionDevice::filterForCompressionType(LumCompressionDevice::ZstdCompression));
    QVERIFY(filter->openStream(2));
    const QByteArray data = mixedPayload(100000);
    LumFilterBase::StepResult last;
    // Small output buffers: StepOk until the frame is flushed.
    const QByteArray frame = driveFilter(filter.get(), data, true, 64, &last);
    QCOMPARE(last, LumFilterBase::StepEnd);
    // The frame did not fit into one 64-byte buffer, so the encoder really was interrupted and
    // resumed between buffers.
    QVERIFY(frame.size() > 64);
    // The zstd tool decodes the frame independently of this library, so an error shared by encoder
    // and decoder can't hide.
    QVERIFY(LumTest::writeFile(path(QStringLiteral("frame.zst")), frame));
    QVERIFY(tool(QStringLiteral("zstd -q -dc frame.zst")) == data);

    LogCapture log;
    // Reuses the filter that has just finished encoding, again without terminate() first.
    QVERIFY(filter->openStream(1));
    driveFilter(filter.get(), "definitely not a zstd frame", false, 64, &last);
    QCOMPARE(last, LumFilterBase::StepError);
    QVERIFY(log.contains(QStringLiteral("ZSTD_decompressStream returned")));
    QVERIFY(log.contains(QStringLiteral("Unknown frame descriptor")));
    // Unlike bzip2 above, a failed zstd step does not release the decoder, so terminate() still
    // has something to end and succeeds.
    QVERIFY(filter->terminate());
}

void TestCompression::lzmaPropertyBytes()
{
    // An LZMA2 property p stands for (2 | (p & 1)) << (p / 2 + 11) bytes. For 0x10, which is 16,
    // that is 2 << 19 = 1 MiB.
    QCOMPARE(LumCodecs::lzma2Properties(1 << 20), QByteArray("\x10"));
    QCOMPARE(LumCodecs::lzma2Properties(8 << 20), QByteArray("\x16"));
    // Odd properties give the sizes between powers of two: 0x13 is 19, so 3 << (9 + 11) = 3 MiB.
    QCOMPARE(LumCodecs::lzma2Properties(3 << 20), QByteArray("\x13")); // rounded up to 3 MiB exactly
    // Property 0 means 2 << 11 = 4096 bytes. The byte is built with a count because a "\0" literal
    // would convert to an empty array.
    QCOMPARE(LumCodecs::lzma2Properties(1000), QByteArray(1, '\0')); // the 4 KiB minimum
    LumLzmaEncoderOptions options;
    options.dictionarySize = 1 << 16;
    // The first byte is (pb * 5 + lp) * 9 + lc, so pb 2, lp 0 and lc 3 give 93 or 0x5d. The
    // dictionary size follows as four little-endian bytes: 0x00010000 becomes 00 00 01 00.
    QCOMPARE(LumCodecs::lzmaProperties(options), QByteArray::fromHex("5d00000100"));
    QCOMPARE(LumCodecs::dictionarySize({}), quint32(8 << 20));
    // Branch converters count as members of an LZMA chain, not just the LZMA coders themselves;
    // bzip2 does not.
    QVERIFY(LumCodecs::isLzmaChainMethod(LumCodecs::BcjArm64));
    QVERIFY(!LumCodecs::isLzmaChainMethod(LumCodecs::Bzip2));
}

void TestCompression::compressionMimeNames_data()
{
    QTest::addColumn<QString>("mime");
    QTest::addColumn<QString>("canonical");
    QTest::newRow("gzip alias") << "application/gzip"
                                << "application/x-gzip";
    QTest::newRow("tgz") << "application/x-compressed-tar"
                         << "application/x-gzip";
    QTest::newRow("bzip2") << "application/x-bzip2"
                           << "application/x-bzip";
    // Kept apart from the xz names on purpose of the container: a device made from this name has
    // to write the old lzma format, as legacyLzmaByMimeName checks.
    QTest::newRow("lzma tar") << "application/x-lzma-compressed-tar"
                              << "application/x-lzma";
    QTest::newRow("xz tar") << "application/x-xz-compressed-tar"
                            << "application/x-xz";
    QTest::newRow("zstd tar") << "application/x-zstd-compressed-tar"
                              << "application/zstd";
    QTest::newRow("zstd") << "application/zstd"
                          << "application/zstd";
    // A plain tar has no compression, and it gets the same empty result as an unknown name.
    QTest::newRow("tar") << "application/x-tar"
                         << "";
    QTest::newRow("unknown") << "application/x-no-such-thing"
                             << "";
}

void TestCompression::compressionMimeNames()
{
    QFETCH(QString, mime);
    QFETCH(QString, canonical);
    QCOMPARE(LumCodecs::compressionMimeName(mime), canonical);
}

void TestCompression::legacyLzmaByName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("withType");
    QTest::addColumn<bool>("legacy");
    QTest::newRow("name.lzma") << "a.lzma" << false << true;
    QTest::newRow("name.tlz") << "b.TLZ" << false << true;
    QTest::newRow("name.tar.lzma") << "c.tar.lzma" << false << true;
    // An explicit xz type does not override the name: the suffix still selects the legacy
    // container.
    QTest::newRow("name.lzma, xz type") << "d.lzma" << true << true;
    QTest::newRow("name.xz") << "e.xz" << false << false;
    // With a name that says nothing, the xz type alone leads to the xz container.
    QTest::newRow("other name, xz type") << "f.bin" << true << false;
}

// Files named .lzma or .tlz are written as the legacy lzma tools write them;
// reading takes either container whatever the name.
void TestCompression::legacyLzmaByName()
{
    QFETCH(QString, name);
    QFETCH(bool, withType);
    QFETCH(bool, legacy);
    LUM_REQUIRE_TOOL("xz");
    const QByteArray data = mixedPayload(70000, 4);
    const QString file = path(name);
    {
        std::unique_ptr<LumCompressionDevice> dev(
            withType ? new LumCompressionDevice(file, LumCompressionDevice::XzCompression)
                     : new LumCompressionDevice(file));
        QCOMPARE(dev->compressionType(), LumCompressionDevice::XzCompression);
        QVERIFY(dev->open(QIODevice::WriteOnly));
        QCOMPARE(dev->write(data), qint64(data.size()));
        // The end of the stream is written on close, so the error state is meaningful only
        // afterwards, and the file must not be read before.
        dev->close();
        QCOMPARE(dev->error(), QFileDevice::NoError);
    }
    const QByteArray written = LumTest::readFile(file);
    // The literal is split because "\xfd7" would be read as one longer hex escape. The comparison
    // covers the first five magic bytes; the sixth is NUL and would end the string.
    QCOMPARE(written.startsWith("\xfd"
                                "7zXZ"),
             !legacy);
    const QString format = legacy ? QStringLiteral("lzma") : QStringLiteral("xz");
    // Naming the format stops xz from detecting the container by itself, so a file in the wrong
    // one fails the test.
    const ToolResult test =
        LumTest::run(QStringLiteral("xz"), {QStringLiteral("--format=") + format, QStringLiteral("-t"), file});
    QVERIFY2(test.ok(), test.err.constData());
    QCOMPARE(tool(QStringLiteral("xz --format=%1 -dc '%2'").arg(format, file)), data);
    if (legacy && LumTest::hasTool(QStringLiteral("lzma"))) {
        QVERIFY(LumTest::run(QStringLiteral("lzma"), {QStringLiteral("-t"), file}).ok());
    }
    LumCompressionDevice reader(file, LumCompressionDevice::XzCompression);
    QVERIFY(reader.open(QIODevice::ReadOnly));
    QCOMPARE(reader.readAll(), data);

    // The other container under the same name reads as well.
    QVERIFY(LumTest::writeFile(file, tool(QStringLiteral("xz --format=%1 -c small.bin").arg(legacy ? "xz" : "lzma"))));
    LumCompressionDevice other(file, LumCompressionDevice::XzCompression);
    QVERIFY(other.open(QIODevice::ReadOnly));
    QCOMPARE(other.readAll(), LumTest::readFile(path(QStringLiteral("small.bin"))));
}

void TestCompression::legacyLzmaByMimeName_data()
{
    QTest::addColumn<QString>("mime");
    QTest::addColumn<QString>("testCommand");
    QTest::newRow("lzma") << "application/x-lzma"
                          << "xz --format=lzma -t";
    QTest::newRow("xz") << "application/x-xz"
                        << "xz --format=xz -t";
    QTest::newRow("gzip") << "application/x-gzip"
                          << "gzip -t";
    QTest::newRow("bzip2") << "application/x-bzip"
                           << "bzip2 -t";
    QTest::newRow("zstd") << "application/zstd"
                          << "zstd -q -t";
}

void TestCompression::legacyLzmaByMimeName()
{
    QFETCH(QString, mime);
    QFETCH(QString, testCommand);
    const QByteArray data = mixedPayload(20000, 8);
    QByteArray out;
    QBuffer buffer(&out);
    // The buffer is a local object, so the device must not own it; false leaves its deletion to
    // the scope.
    std::unique_ptr<LumCompressionDevice> dev(LumCodecs::makeDeviceForMimeName(&buffer, false, mime));
    QVERIFY(dev);
    QVERIFY(dev->open(QIODevice::WriteOnly));
    QCOMPARE(dev->write(data), qint64(data.size()));
    // Only after close() does the array hold a complete stream that a tool can test.
    dev->close();
    QVERIFY(LumTest::writeFile(path(QStringLiteral("bymime.out")), out));
    // A shell is needed because the row holds a command with options, and the fixture's directory
    // is passed as working directory so that the bare file name resolves.
    QVERIFY(LumTest::run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), testCommand + QStringLiteral(" bymime.out")},
                         m_dir.path())
                .ok());
    QBuffer in;
    in.setData(out);
    std::unique_ptr<LumCompressionDevice> reader(LumCodecs::makeDeviceForMimeName(&in, false, mime));
    QVERIFY(reader->open(QIODevice::ReadOnly));
    QCOMPARE(reader->readAll(), data);
}

// The class lives in this .cpp, so the moc output has to be included after it. The formats test
// defines a class of the same name with its own main, so the two must be built as separate
// programs.
QTEST_GUILESS_MAIN(TestCompression)
#include "tst_compression_filters.moc"

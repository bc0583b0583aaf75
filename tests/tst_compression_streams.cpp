// The stream formats beside the main four: lz4 frames (both ways), lzip
// members and compress's .Z (reading), against their own tools; and tars
// in them, or in compressions nothing here reads.

#include "testutil_compression.h"

#include <LumArchive>
#include <LumArchiveDirectory>
#include <LumArchiveFile>
#include <LumCompressionDevice>

#include "lumcompressiondevice_p.h"

#include <QBuffer>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>

using namespace LumTest;

class TestStreams : public QObject, protected LumTest::CompressionFixture
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void readToolOutput_data();
    void readToolOutput();
    void lz4WritesWhatTheToolReads_data();
    void lz4WritesWhatTheToolReads();
    void damagedStreams_data();
    void damagedStreams();
    void readOnlyFormatsRefuseWriting_data();
    void readOnlyFormatsRefuseWriting();

    void tarsInEachFormat_data();
    void tarsInEachFormat();
    void cutTarsFailToOpen_data();
    void cutTarsFailToOpen();
    void writeTarLz4();
    void unreadableCompressionIsNamed_data();
    void unreadableCompressionIsNamed();
};

void TestStreams::initTestCase()
{
    prepare();
    // Text long enough to fill a 9-bit LZW table many times over, then
    // noise, which makes compress clear its table in block mode.
    QByteArray text;
    for (int i = 0; text.size() < 200000; ++i) {
        text += QByteArray::number(i * 7919 % 10007) + " lines of text, some repeated\n";
    }
    QVERIFY(LumTest::writeFile(path(QStringLiteral("text.bin")), text + mixedPayload(100000, 5) + text));
}

void TestStreams::readToolOutput_data()
{
    QTest::addColumn<LumCompressionDevice::CompressionType>("type");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QStringList>("sources");
    const auto lz4 = LumCompressionDevice::Lz4Compression;
    const auto lzip = LumCompressionDevice::LzipCompression;
    const auto z = LumCompressionDevice::CompressCompression;
    const QStringList large{QStringLiteral("large.bin")};
    const QStringList text{QStringLiteral("text.bin")};
    QTest::newRow("lz4") << lz4 << "lz4 -q -c large.bin" << large;
    QTest::newRow("lz4 -9, linked 64 KiB blocks, block checksums")
        << lz4 << "lz4 -q -9 -B4 -BD -BX -c text.bin" << text;
    QTest::newRow("lz4 frames in a row") << lz4 << "lz4 -q -c small.bin; lz4 -q -c other.bin"
                                         << QStringList{QStringLiteral("small.bin"), QStringLiteral("other.bin")};
    QTest::newRow("lz4 skippable frame first")
        << lz4 << "printf '\\120\\052\\115\\030\\004\\000\\000\\000abcd'; lz4 -q -c small.bin"
        << QStringList{QStringLiteral("small.bin")};
    QTest::newRow("lz4 empty") << lz4 << "lz4 -q -c empty.bin" << QStringList{QStringLiteral("empty.bin")};
    QTest::newRow("lzip") << lzip << "lzip -c large.bin" << large;
    QTest::newRow("lzip members") << lzip << "lzip -0 -b 100KiB -c text.bin" << text;
    QTest::newRow("lzip files in a row") << lzip << "lzip -c small.bin; lzip -c other.bin"
                                         << QStringList{QStringLiteral("small.bin"), QStringLiteral("other.bin")};
    QTest::newRow("lzip empty") << lzip << "lzip -c empty.bin" << QStringList{QStringLiteral("empty.bin")};
    for (int bits : {10, 12, 14, 16}) {
        QTest::addRow("compress -b %d", bits) << z << QStringLiteral("compress -b %1 -c text.bin").arg(bits) << text;
    }
    QTest::newRow("compress binary") << z << "compress -c large.bin" << large;
    QTest::newRow("compress empty") << z << "compress -c empty.bin" << QStringList{QStringLiteral("empty.bin")};
}

void TestStreams::readToolOutput()
{
    QFETCH(LumCompressionDevice::CompressionType, type);
    QFETCH(QString, command);
    QFETCH(QStringList, sources);
    const QString tool = command.section(QLatin1Char(' '), 0, 0);
    if (!LumTest::hasTool(tool) && !command.startsWith(QLatin1String("printf"))) {
        QSKIP("the format's tool is missing");
    }
    // compress leaves empty input as it is; others write a header
    const QByteArray compressed = this->tool(command + QStringLiteral(" || test $? = 2"));
    QVERIFY(compressed != "<tool failed>");
    QByteArray expected;
    for (const QString &source : sources) {
        expected += LumTest::readFile(path(source));
    }
    for (int readSize : {1000, 65536}) {
        const Decoded decoded = decompress(type, compressed, false, readSize);
        QVERIFY2(!decoded.sawError, qPrintable(decoded.errorString));
        QCOMPARE(decoded.data.size(), expected.size());
        QVERIFY(decoded.data == expected);
    }
}

void TestStreams::lz4WritesWhatTheToolReads_data()
{
    QTest::addColumn<int>("size");
    QTest::newRow("empty") << 0;
    QTest::newRow("small") << 3000;
    QTest::newRow("one frame") << 300000;
    // beyond one frame's input the frames are made in parallel
    QTest::newRow("several frames") << (10 << 20);
}

void TestStreams::lz4WritesWhatTheToolReads()
{
    LUM_REQUIRE_TOOL("lz4");
    QFETCH(int, size);
    const QByteArray data = mixedPayload(size, 9);
    QVERIFY(LumTest::writeFile(path(QStringLiteral("plain")), data));
    QByteArray first;
    for (int threads : {1, 4}) {
        QByteArray out;
        QBuffer buffer(&out);
        LumCompressionDevice dev(&buffer, false, LumCompressionDevice::Lz4Compression);
        dev.setThreadCount(threads);
        QVERIFY(dev.open(QIODevice::WriteOnly));
        for (qsizetype pos = 0; pos < data.size(); pos += 100000) {
            const qsizetype n = qMin<qsizetype>(100000, data.size() - pos);
            QCOMPARE(dev.write(data.constData() + pos, n), qint64(n));
        }
        dev.close();
        QCOMPARE(dev.error(), QFileDevice::NoError);
        if (first.isNull()) {
            first = out;
        }
        QVERIFY2(out == first, "the bytes depend on the thread count");
        QVERIFY(LumTest::writeFile(path(QStringLiteral("ours.lz4")), out));
        QCOMPARE(tool(QStringLiteral("lz4 -q -t ours.lz4 && echo ok")).trimmed(), QByteArray("ok"));
        QVERIFY(tool(QStringLiteral("lz4 -q -dc ours.lz4")) == data);
        const Decoded back = decompress(LumCompressionDevice::Lz4Compression, out);
        QVERIFY(!back.sawError);
        QVERIFY(back.data == data);
    }
}

void TestStreams::damagedStreams_data()
{
    QTest::addColumn<LumCompressionDevice::CompressionType>("type");
    QTest::addColumn<QByteArray>("compressed");
    QTest::addColumn<bool>("cut");
    const QByteArray text = mixedPayload(200000, 4);
    const QByteArray lz4 = compress(LumCompressionDevice::Lz4Compression, text);
    QByteArray flipped = lz4;
    flipped[lz4.size() / 2] = char(flipped[lz4.size() / 2] ^ 0x10);
    QTest::newRow("lz4 cut") << LumCompressionDevice::Lz4Compression << lz4.left(lz4.size() / 2) << true;
    QTest::newRow("lz4 flipped byte") << LumCompressionDevice::Lz4Compression << flipped << false;
    QTest::newRow("lz4 junk after the frame")
        << LumCompressionDevice::Lz4Compression << lz4 + QByteArray("junk after it") << false;
    // An lzip member: "LZIP", version 1, dictionary byte, LZMA data, then
    // CRC, size and member size.
    const QByteArray lzipHead = QByteArray("LZIP\x01\x0c", 6);
    QTest::newRow("lzip cut in the header") << LumCompressionDevice::LzipCompression << lzipHead << true;
    // 9-bit codes: 'a', then 300 (not defined yet: only 257 is next)
    QTest::newRow("compress code not yet defined")
        << LumCompressionDevice::CompressCompression << QByteArray("\x1f\x9d\x90\x61\x58\x02\x00", 7) << false;
    QTest::newRow("compress with 17-bit codes")
        << LumCompressionDevice::CompressCompression << QByteArray("\x1f\x9d\x91\x61\x00", 5) << false;
    QTest::newRow("compress cut in the header")
        << LumCompressionDevice::CompressCompression << QByteArray("\x1f\x9d", 2) << true;
}

void TestStreams::damagedStreams()
{
    QFETCH(LumCompressionDevice::CompressionType, type);
    QFETCH(QByteArray, compressed);
    QFETCH(bool, cut);
    QBuffer buffer;
    buffer.setData(compressed);
    LumCompressionDevice dev(&buffer, false, type);
    QVERIFY(dev.open(QIODevice::ReadOnly));
    bool failed = false;
    readAllFrom(&dev, &failed);
    QVERIFY(failed);
    const LumStatus status = lumCompressionStatus(&dev);
    QCOMPARE(status.isCut(), cut);
    if (!cut) {
        QCOMPARE(status.kind(), LumArchive::CorruptDataError);
    }
    QVERIFY(!dev.errorString().isEmpty());
}

void TestStreams::readOnlyFormatsRefuseWriting_data()
{
    QTest::addColumn<LumCompressionDevice::CompressionType>("type");
    QTest::newRow("lzip") << LumCompressionDevice::LzipCompression;
    QTest::newRow("compress") << LumCompressionDevice::CompressCompression;
}

void TestStreams::readOnlyFormatsRefuseWriting()
{
    QFETCH(LumCompressionDevice::CompressionType, type);
    QByteArray out;
    QBuffer buffer(&out);
    LumCompressionDevice dev(&buffer, false, type);
    QVERIFY(!dev.open(QIODevice::WriteOnly));
    QVERIFY(out.isEmpty());
}

void TestStreams::tarsInEachFormat_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("name");
    QTest::newRow("lz4") << "tar -I lz4 -cf a.tar.lz4 tree"
                         << "a.tar.lz4";
    QTest::newRow("lzip") << "tar --lzip -cf a.tar.lz tree"
                          << "a.tar.lz";
    QTest::newRow("compress") << "tar -Z -cf a.tar.Z tree"
                              << "a.tar.Z";
    QTest::newRow("compress, .taz") << "tar -Z -cf a.taz tree"
                                    << "a.taz";
    // the content decides, whatever the name says
    QTest::newRow("lz4 misnamed") << "tar -I lz4 -cf a.tar tree"
                                  << "a.tar";
    QTest::newRow("compress misnamed") << "tar -Z -cf a.tar.gz tree"
                                       << "a.tar.gz";
}

void TestStreams::tarsInEachFormat()
{
    QFETCH(QString, command);
    QFETCH(QString, name);
    LUM_REQUIRE_TOOL("lz4");
    LUM_REQUIRE_TOOL("lzip");
    LUM_REQUIRE_TOOL("compress");
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("tree/sub")));
    const QByteArray big = mixedPayload(700000, 2);
    QVERIFY(LumTest::writeFile(dir.filePath(QStringLiteral("tree/big")), big));
    QVERIFY(LumTest::writeFile(dir.filePath(QStringLiteral("tree/sub/small")), "small\n"));
    QVERIFY(toolOutput(dir.path(), command) != "<tool failed>");

    std::unique_ptr<LumArchive> archive = LumArchive::archiveForFile(dir.filePath(name));
    QVERIFY(archive);
    QVERIFY2(archive->open(QIODevice::ReadOnly), qPrintable(archive->errorString()));
    const auto *file = dynamic_cast<const LumArchiveFile *>(archive->directory()->entry(QStringLiteral("tree/big")));
    QVERIFY(file);
    QVERIFY(file->data() == big);
    QVERIFY(archive->directory()->copyTo(dir.filePath(QStringLiteral("out"))));
    QCOMPARE(LumTest::readFile(dir.filePath(QStringLiteral("out/tree/sub/small"))), QByteArray("small\n"));
    QVERIFY(LumTest::readFile(dir.filePath(QStringLiteral("out/tree/big"))) == big);
}

void TestStreams::cutTarsFailToOpen_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<double>("keep");
    for (double keep : {0.02, 0.5, 0.999}) {
        QTest::addRow("lz4, %g", keep) << "tar -I lz4 -cf a.tar.lz4 tree" << keep;
        QTest::addRow("lzip, %g", keep) << "tar --lzip -cf a.tar.lz4 tree" << keep;
    }
}

// The stream stops before its end: the open fails, as GNU tar fails,
// however much of the tar came out.
void TestStreams::cutTarsFailToOpen()
{
    QFETCH(QString, command);
    QFETCH(double, keep);
    LUM_REQUIRE_TOOL("lz4");
    LUM_REQUIRE_TOOL("lzip");
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("tree")));
    QVERIFY(LumTest::writeFile(dir.filePath(QStringLiteral("tree/big")), mixedPayload(500000, 6)));
    QVERIFY(toolOutput(dir.path(), command) != "<tool failed>");
    const QString file = dir.filePath(QStringLiteral("a.tar.lz4"));
    QFile cut(file);
    QVERIFY(cut.resize(qint64(cut.size() * keep)));
    std::unique_ptr<LumArchive> archive = LumArchive::archiveForFile(file);
    QVERIFY(archive);
    QVERIFY(!archive->open(QIODevice::ReadOnly));
    QCOMPARE(archive->error(), LumArchive::ReadError);
    QVERIFY(archive->errorString().contains(QStringLiteral("cut short")));
}

void TestStreams::writeTarLz4()
{
    LUM_REQUIRE_TOOL("lz4");
    QTemporaryDir dir;
    const QByteArray big = mixedPayload(6 << 20, 3);
    for (const char *name : {"a.tar.lz4", "a.tlz4"}) {
        const QString file = dir.filePath(QLatin1String(name));
        std::unique_ptr<LumArchive> archive = LumArchive::archiveForFile(file);
        QVERIFY(archive);
        QVERIFY(archive->open(QIODevice::WriteOnly));
        QVERIFY(archive->writeFile(QStringLiteral("big"), big));
        QVERIFY(archive->close());
        QVERIFY(toolOutput(dir.path(), QStringLiteral("lz4 -q -dc %1 | tar -xOf - big").arg(QLatin1String(name)))
                == big);
    }
    // Nothing here writes lzip or .Z: the file is not made.
    for (const char *name : {"b.tar.lz", "b.tar.Z"}) {
        const QString file = dir.filePath(QLatin1String(name));
        std::unique_ptr<LumArchive> archive = LumArchive::archiveForFile(file);
        QVERIFY(archive);
        if (archive->open(QIODevice::WriteOnly)) {
            QVERIFY(!archive->writeFile(QStringLiteral("big"), big) || !archive->close());
        }
        QVERIFY(archive->error() != LumArchive::NoError);
        QVERIFY(!QFile::exists(file));
    }
}

void TestStreams::unreadableCompressionIsNamed_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<QString>("format");
    QTest::newRow("lzop") << QByteArray("\x89LZO\x00\r\n\x1a\n\x10\x30\x20\xa0", 13) << "lzop";
    QTest::newRow("lrzip") << QByteArray("LRZI\x00\x06", 6) << "lrzip";
    QTest::newRow("legacy lz4") << QByteArray("\x02\x21\x4c\x18\x10\x00\x00\x00", 8) << "the legacy lz4 format";
    QTest::newRow("pack") << QByteArray("\x1f\x1e\x00\x00\x10\x00", 6) << "pack";
}

void TestStreams::unreadableCompressionIsNamed()
{
    QFETCH(QByteArray, head);
    QFETCH(QString, format);
    QTemporaryDir dir;
    // Short files and long ones alike fail to open.
    for (const QByteArray &content : {head, head + mixedPayload(5000, 1)}) {
        for (const char *name : {"x.tar", "x.bin"}) {
            const QString file = dir.filePath(QLatin1String(name));
            QVERIFY(LumTest::writeFile(file, content));
            std::unique_ptr<LumArchive> archive = LumArchive::archiveForFile(file);
            QVERIFY(archive);
            QVERIFY(!archive->open(QIODevice::ReadOnly));
            QCOMPARE(archive->error(), LumArchive::UnsupportedError);
            QVERIFY2(archive->errorString().contains(QStringLiteral("compressed with %1, which").arg(format)),
                     qPrintable(archive->errorString()));
            QVERIFY(archive->errorString().contains(file));
        }
    }
}

QTEST_GUILESS_MAIN(TestStreams)
#include "tst_compression_streams.moc"

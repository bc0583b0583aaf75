// Reading through LumCompressionDevice: what gzip, bzip2, xz, zstd and
// Python write, gzip framing, damaged and cut input, seeking.

#include "testutil_compression.h"

#include <LumCompressionDevice>
#include <LumFilterBase>

#include "lumcodecs_p.h"
#include "lumcompressiondevice_p.h"
#include "lumparallel_p.h"
#include "lumrestartdecoder_p.h"
#include "lumrestartsegments_p.h"
#include "lumxzfilter_p.h"

#include <QBuffer>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include <csignal>
#include <sys/resource.h>

using namespace LumTest;

// Drives LumCompressionDevice and the codec filters beneath it with data made by command-line
// tools, by Python or by the library's own writer, and compares the result with the plain source.
// The usual path is that a command yields compressed bytes, these are left whole, damaged, cut or
// extended, and a fresh device reads them until data, error code, error text and log can be
// checked. The shared source files have to exist before the first test, which is the job of
// initTestCase(). The restart point test works one level lower, on a decoder that reads a file at
// given positions.
class TestCompression : public QObject, protected LumTest::CompressionFixture
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void openFailures();

    // Qt Test calls the slot with the _data suffix first and then runs its partner once for each
    // row. QFETCH finds a column by its name and checks its type, so a change to a column has to
    // be made in both slots.
    void readToolOutput_data();
    void readToolOutput();

    void gzipHeaderExample();
    void gzipLongNameStaysInBuffer();
    void gzipPassThrough_data();
    void gzipPassThrough();
    void gzipZlibFraming();
    void gzipRawDeflate();
    void gzipTrailerSplit();

    void corruptInput_data();
    void corruptInput();
    void truncatedInput_data();
    void truncatedInput();
    void cutInputEndsInError_data();
    void cutInputEndsInError();
    void bytesAfterLastStream_data();
    void bytesAfterLastStream();
    void pipeGivingFewBytes_data();
    void pipeGivingFewBytes();
    void xzMemoryLimit_data();
    void xzMemoryLimit();

    void seekAndRewind_data();
    void seekAndRewind();
    void atEndAfterLastByte();
    void restartPoints_data();
    void restartPoints();
};

void TestCompression::initTestCase()
{
    // Qt Test runs this slot once before the others. Files such as large.bin, which later tests
    // open through path() or name in shell commands, must be in place when it returns.
    prepare();
}

void TestCompression::openFailures()
{
    // The directory does not exist, so the failure comes from opening the file and not from
    // decoding. It has to show as OpenError with a text, not just as a false return.
    LumCompressionDevice missing(path(QStringLiteral("no/such/dir/file.gz")));
    QVERIFY(!missing.open(QIODevice::ReadOnly));
    QCOMPARE(missing.error(), QFileDevice::OpenError);
    QVERIFY(!missing.errorString().isEmpty());

    // The cast makes a type that no codec has. open() must then fail and filterBase() stay null,
    // so callers have to test that pointer before they use it.
    LumCompressionDevice noFilter(path(QStringLiteral("x.gz")), static_cast<Type>(9));
    QVERIFY(!noFilter.open(QIODevice::WriteOnly));
    QCOMPARE(noFilter.filterBase(), nullptr);

    QBuffer buffer;
    // A stream is either decoded or encoded, so ReadWrite is refused. isOpen() is checked as well,
    // because a refused open must not leave the device half open.
    LumCompressionDevice readWrite(&buffer, false, LumCompressionDevice::XzCompression);
    QVERIFY(!readWrite.open(QIODevice::ReadWrite));
    QVERIFY(!readWrite.isOpen());
}

void TestCompression::readToolOutput_data()
{
    QTest::addColumn<Type>("type");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QStringList>("sources");
    QTest::addColumn<bool>("skipHeaders");
    // Negative window bits make zlib write bare deflate data without header or trailer. The script
    // takes its source from sys.argv[1], which is why the file name is appended after the quoted
    // script.
    const QString rawPy = QStringLiteral(
        "python3 -c \"import sys,zlib; c=zlib.compressobj(9,zlib.DEFLATED,-15); d=open(sys.argv[1],'rb').read(); "
        "sys.stdout.buffer.write(c.compress(d)+c.flush())\" ");
    struct Tool {
        const char *name;
        Type type;
        QString command; // %1 is the source file
        // Becomes the skipHeaders column. It is true only for raw deflate, which has no magic
        // bytes by which a reader could recognise it.
        bool skip;
    };
    const Tool tools[] = {
        {"gzip", LumCompressionDevice::GzipCompression, QStringLiteral("gzip -c %1"), false},
        {"gzip -9", LumCompressionDevice::GzipCompression, QStringLiteral("gzip -9 -c %1"), false},
        {"bzip2", LumCompressionDevice::Bzip2Compression, QStringLiteral("bzip2 -c %1"), false},
        {"xz", LumCompressionDevice::XzCompression, QStringLiteral("xz -c %1"), false},
        {"xz sha256", LumCompressionDevice::XzCompression, QStringLiteral("xz -C sha256 -c %1"), false},
        {"lzma", LumCompressionDevice::XzCompression, QStringLiteral("xz --format=lzma -c %1"), false},
        {"zstd", LumCompressionDevice::ZstdCompression, QStringLiteral("zstd -q -c %1"), false},
        {"zstd -19", LumCompressionDevice::ZstdCompression, QStringLiteral("zstd -q -19 -c %1"), false},
        {"python raw deflate", LumCompressionDevice::GzipCompression, rawPy + QStringLiteral("%1"), true},
    };
    // Nine tools and three sources give 27 rows. For the empty source a tool still writes a small
    // complete stream, which has to decode to nothing without an error.
    for (const Tool &t : tools) {
        for (const char *source : {"empty.bin", "small.bin", "large.bin"}) {
            QTest::addRow("%s %s", t.name, source)
                << t.type << t.command.arg(QLatin1String(source)) << QStringList{QLatin1String(source)} << t.skip;
        }
    }
    // Concatenated streams: members, frames and files one after the other.
    QTest::newRow("gzip -c a b") << LumCompressionDevice::GzipCompression << "gzip -c small.bin large.bin"
                                 << QStringList{"small.bin", "large.bin"} << false;
    // The list of sources must follow the order of the cat command, since readToolOutput() joins
    // the plain files in list order to get the expected bytes.
    QTest::newRow("gzip members cat")
        << LumCompressionDevice::GzipCompression
        << "gzip -c large.bin > c1; gzip -c other.bin > c2; gzip -c small.bin > c3; cat c1 c2 c3"
        << QStringList{"large.bin", "other.bin", "small.bin"} << false;
    QTest::newRow("bzip2 cat") << LumCompressionDevice::Bzip2Compression
                               << "bzip2 -c large.bin > c1; bzip2 -c other.bin > c2; cat c1 c2"
                               << QStringList{"large.bin", "other.bin"} << false;
    QTest::newRow("xz cat") << LumCompressionDevice::XzCompression
                            << "xz -c small.bin > c1; xz -c large.bin > c2; cat c1 c2"
                            << QStringList{"small.bin", "large.bin"} << false;
    QTest::newRow("xz cat three") << LumCompressionDevice::XzCompression
                                  << "xz -c large.bin > c1; xz -c other.bin > c2; xz -c small.bin > c3; cat c1 c2 c3"
                                  << QStringList{"large.bin", "other.bin", "small.bin"} << false;
    QTest::newRow("zstd cat") << LumCompressionDevice::ZstdCompression
                              << "zstd -q -c other.bin > c1; zstd -q -c large.bin > c2; cat c1 c2"
                              << QStringList{"other.bin", "large.bin"} << false;
    QTest::newRow("zstd multi") << LumCompressionDevice::ZstdCompression << "zstd -q -c small.bin large.bin"
                                << QStringList{"small.bin", "large.bin"} << false;
}

void TestCompression::readToolOutput()
{
    QFETCH(Type, type);
    QFETCH(QString, command);
    QFETCH(QStringList, sources);
    QFETCH(bool, skipHeaders);
    const QByteArray compressed = tool(command);
    // A failed command shows up as this marker text. Without the check, a gzip row would pass the
    // marker through as plain data and fail later with a misleading mismatch.
    QVERIFY(compressed != "<tool failed>");
    QByteArray expected;
    for (const QString &s : sources) {
        expected += LumTest::readFile(path(s));
    }
    // 4097 is one more than 4096, so small reads keep ending at different places relative to
    // buffers whose size is a power of two. The 1 MiB reads cover the opposite case of one large
    // request.
    for (int readSize : {1 << 20, 4097}) {
        const Decoded d = decompress(type, compressed, skipHeaders, readSize);
        QVERIFY2(!d.sawError, qPrintable(d.errorString));
        // Comparing the sizes first gives a short, useful message. The contents go through
        // QVERIFY, which does not try to print large arrays when they differ.
        QCOMPARE(d.data.size(), expected.size());
        QVERIFY(d.data == expected);
        QCOMPARE(d.error, QFileDevice::NoError);
    }
}

void TestCompression::gzipHeaderExample()
{
    // The file is laid out as 10 bytes of fixed header, 8 for the name with its zero byte, then
    // deflate data and an 8-byte trailer. Offset 18 below is therefore 10 + 8. The trailer holds
    // the CRC-32 0x352441c2 and the length 3, both with the low byte first.
    const QByteArray out = compress(LumCompressionDevice::GzipCompression, "abc", false, "abc.txt");
    QVERIFY(out.size() > 10 + 8 + 8);
    // Two magic bytes, method 8 for deflate, and flag 8, which says that a file name follows the
    // fixed header.
    QCOMPARE(out.left(4), QByteArray("\x1f\x8b\x08\x08", 4));
    // The time is stored low byte first. The top byte is made unsigned 32-bit before its shift,
    // because a quint8 is promoted to int and a value of 0x80 or more would be shifted into the
    // sign bit.
    const quint32 mtime = quint8(out[4]) | quint8(out[5]) << 8 | quint8(out[6]) << 16 | quint32(quint8(out[7])) << 24;
    QVERIFY(qAbs(qint64(mtime) - QDateTime::currentSecsSinceEpoch()) < 100);
    // The extra flags are 0 and the operating system is 3, which stands for Unix in the gzip
    // format.
    QCOMPARE(out.mid(8, 2), QByteArray("\x00\x03", 2));
    QCOMPARE(out.mid(10, 8), QByteArray("abc.txt\0", 8));
    // zlib's default level makes 5 bytes of deflate data for "abc".
    QCOMPARE(out.mid(18).toHex(),
             QByteArray("4b4c4a0600"
                        "c2412435"
                        "03000000"));
    QVERIFY(LumTest::writeFile(path(QStringLiteral("abc.gz")), out));
    QCOMPARE(tool(QStringLiteral("gzip -dc abc.gz")), QByteArray("abc"));
    // gzip -lN lists the stored name in the fourth column of its last line. This shows that the
    // tool finds the name too, beyond the byte offsets checked above.
    QCOMPARE(tool(QStringLiteral("gzip -lN abc.gz | tail -n 1 | awk '{print $4}'")).trimmed(), QByteArray("abc.txt"));

    // Nothing written: still a complete, empty gzip file (header, end block, trailer).
    const QByteArray empty = compress(LumCompressionDevice::GzipCompression, QByteArray(), false, "e");
    // 65 00 is the name "e" with its zero byte and 03 00 is an empty final deflate block. CRC and
    // length are both zero when there is no data.
    QCOMPARE(empty.mid(10).toHex(),
             QByteArray("6500"
                        "0300"
                        "00000000"
                        "00000000"));
}

void TestCompression::gzipLongNameStaysInBuffer()
{
    const QByteArray longName(20000, 'n');
    const QByteArray data = mixedPayload(20000);
    const QByteArray out = compress(LumCompressionDevice::GzipCompression, data, false, longName);
    // Without this, the limit on the name's end checked below could hold merely because the whole
    // output is short.
    QVERIFY(out.size() > 8192);
    // The search starts at 10 because the fixed header can hold zero bytes of its own, such as the
    // extra flags at offset 8.
    const int nameEnd = out.indexOf('\0', 10);
    QVERIFY(nameEnd > 10);
    // Index 8191 is the last of the first 8192 bytes, so the shortened name and its zero byte both
    // lie within them. The rest of the 20000 characters is dropped.
    QVERIFY(nameEnd <= 8191);
    QCOMPARE(out.mid(10, nameEnd - 10), QByteArray(nameEnd - 10, 'n'));
    QVERIFY(LumTest::writeFile(path(QStringLiteral("long.gz")), out));
    QVERIFY(LumTest::run(QStringLiteral("gzip"), {QStringLiteral("-t"), path(QStringLiteral("long.gz"))}).ok());
    QVERIFY(decompress(LumCompressionDevice::GzipCompression, out).data == data);

    // A zero byte would end the name early and spoil the stream.
    const QByteArray cut = compress(LumCompressionDevice::GzipCompression, data, false, QByteArray("ab\0cd", 5));
    QCOMPARE(cut.mid(10, 3), QByteArray("ab\0", 3));
    QVERIFY(decompress(LumCompressionDevice::GzipCompression, cut).data == data);
}

void TestCompression::gzipPassThrough_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::newRow("plain text") << mixedPayload(30000);
    // This has the magic, the method and the flags, but only five of the ten header bytes. Input
    // too short to be a gzip member is handed through, not reported as cut.
    QTest::newRow("short gzip-like") << QByteArray("\x1f\x8b\x08\x00\x00", 5);
    QTest::newRow("one byte") << QByteArray("x");
    // a zlib header in looks only: no gzip magic, so no decoding
    QTest::newRow("x^ text") << QByteArray("x^2 + y^2 = r^2, as every circle has it.\n").repeated(40);
    // A zlib header read as a 16-bit number is a multiple of 31. "x^" is 0x785e = 30814 = 31 * 994
    // and "x\x9c" is 0x789c = 30876 = 31 * 996, so both pass that test. A reader that guessed zlib
    // from two bytes would spoil such plain input.
    QTest::newRow("x9c garbage") << QByteArray("x\x9c") + mixedPayload(5000);
    QTest::newRow("x9c short") << QByteArray("x\x9c\x03\x00\x00\x00\x00\x01", 8);
    QTest::newRow("empty") << QByteArray();
}

void TestCompression::gzipPassThrough()
{
    QFETCH(QByteArray, input);
    const Decoded d = decompress(LumCompressionDevice::GzipCompression, input);
    QVERIFY(!d.sawError);
    QCOMPARE(d.data, input);
}

void TestCompression::gzipZlibFraming()
{
    const QByteArray data = mixedPayload(70000);
    QVERIFY(LumTest::writeFile(path(QStringLiteral("z.bin")), data));
    // zlib.compress() puts a two-byte header before the deflate data and an Adler-32 checksum
    // after it, so the result is neither gzip nor raw deflate.
    const QByteArray wrapped = tool(QStringLiteral(
        "python3 -c \"import sys,zlib; sys.stdout.buffer.write(zlib.compress(open('z.bin','rb').read(), 6))\""));
    // Through the device with normal headers it has no gzip magic: passed through ...
    QVERIFY(decompress(LumCompressionDevice::GzipCompression, wrapped).data == wrapped);
    // ... and decoded through the filter with explicit zlib framing.
    std::unique_ptr<LumFilterBase> filter(
        LumCompressionDevice::filterForCompressionType(LumCompressionDevice::GzipCompression));
    // The framing has to be chosen before openStream(), which is also the call that refuses
    // unknown flags further down.
    filter->setFilterFlags(LumFilterBase::ZlibHeader);
    QVERIFY(filter->openStream(1));
    LumFilterBase::StepResult last;
    QVERIFY(driveFilter(filter.get(), wrapped, false, 1000, &last) == data);
    // Equal data alone would not show that the filter recognised the end of the stream. StepEnd
    // does.
    QCOMPARE(last, LumFilterBase::StepEnd);
    // Flags beyond the known ones are refused.
    filter->setFilterFlags(static_cast<LumFilterBase::FilterFlags>(3));
    QVERIFY(!filter->openStream(1));
}

void TestCompression::gzipRawDeflate()
{
    const QByteArray data = mixedPayload(100000);
    const QByteArray raw = compress(LumCompressionDevice::GzipCompression, data, true, "ignored");
    // The last check of this test depends on this one. Data is passed through only when it lacks
    // the gzip magic, so raw output that happened to begin with it would be decoded instead.
    QVERIFY(!raw.startsWith("\x1f\x8b"));
    QVERIFY(LumTest::writeFile(path(QStringLiteral("raw.deflate")), raw));
    QVERIFY(LumTest::writeFile(path(QStringLiteral("raw.expected")), data));
    // Python decodes with window bits of -15, that is without any framing. unused_data holds what
    // follows the final block, so a length of 0 proves that no gzip trailer was written after raw
    // data.
    const QByteArray check = tool(QStringLiteral(
        "python3 -c \"import zlib; d=open('raw.deflate','rb').read(); o=zlib.decompressobj(-15); "
        "r=o.decompress(d)+o.flush(); print(r==open('raw.expected','rb').read(), len(o.unused_data))\""));
    QCOMPARE(check.trimmed(), QByteArray("True 0"));
    QVERIFY(decompress(LumCompressionDevice::GzipCompression, raw, true).data == data);
    // Read with headers, raw deflate does not look like gzip: passed through.
    QVERIFY(decompress(LumCompressionDevice::GzipCompression, raw, false).data == raw);
}

void TestCompression::gzipTrailerSplit()
{
    std::unique_ptr<LumFilterBase> filter(
        LumCompressionDevice::filterForCompressionType(LumCompressionDevice::GzipCompression));
    QVERIFY(filter->openStream(2));
    char first[19];
    filter->setOutputBuffer(first, sizeof first);
    filter->setInputBuffer("abc", 3);
    QVERIFY(filter->putHeader(QByteArray()));
    // Even an empty name costs one byte here: ten bytes of fixed header and the zero that ends the
    // name make 11.
    QCOMPARE(filter->outputRemaining(), 19u - 11u);
    // Header (11) and deflate data (5) leave 3 bytes: too few for the trailer.
    QCOMPARE(filter->encodeStep(true), LumFilterBase::StepOk);
    // The three free bytes stay unused. The trailer needs eight and is held back whole until there
    // is a buffer with room, and StepOk tells the caller to supply one.
    QCOMPARE(filter->outputRemaining(), 3u);
    char second[64];
    filter->setOutputBuffer(second, sizeof second);
    // The finishing call is simply repeated with the new buffer. The input was used up in the
    // first call, so only the trailer is left to write.
    QCOMPARE(filter->encodeStep(true), LumFilterBase::StepEnd);
    QCOMPARE(QByteArray(second, int(sizeof second - filter->outputRemaining())).toHex(),
             QByteArray("c241243503000000"));
    QVERIFY(filter->terminate());
}

void TestCompression::corruptInput_data()
{
    QTest::addColumn<Type>("type");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("warning");
    // What each decoder logs about the damage.
    const QMap<QByteArray, const char *> warnings{{"bzip2", "bzDecompress error, data integrity error"},
                                                  {"zstd", "ZSTD_decompressStream returned"}};
    for (const Codec &c : codecs(WithLzma)) {
        // Codecs without an entry in the map fall back to "corrupt" as the text to look for in the
        // log.
        QTest::newRow(c.name) << c.type << c.compress << warnings.value(c.name, "corrupt");
    }
}

void TestCompression::corruptInput()
{
    QFETCH(Type, type);
    QFETCH(QString, command);
    QFETCH(QString, warning);
    QByteArray compressed = tool(command);
    const QByteArray original = LumTest::readFile(path(QStringLiteral("large.bin")));
    // Two thirds in lies within the compressed data. Nine bytes from the end hits the closing
    // part: for gzip, whose trailer is eight bytes long, the four changed bytes are the last
    // deflate byte and the first three of the CRC.
    for (int offset : {int(compressed.size() * 2 / 3), int(compressed.size() - 9)}) {
        QByteArray broken = compressed;
        for (int i = 0; i < 4; ++i) {
            // XOR with a mask other than zero changes the byte whatever it held. Writing a fixed
            // value could leave a byte that already had that value as it was.
            broken[offset + i] = char(broken[offset + i] ^ 0x55);
        }
        LogCapture log;
        const Decoded d = decompress(type, broken);
        QVERIFY2(d.sawError, qPrintable(QStringLiteral("offset %1").arg(offset)));
        QCOMPARE(d.error, QFileDevice::ReadError);
        QVERIFY(!d.errorString.isEmpty());
        // Damage near the end may also read as a stream that stops early.
        QVERIFY2(log.contains(warning) || log.contains(QStringLiteral("ends unexpectedly")),
                 qPrintable(LogCapture::messages().join(QLatin1Char('\n'))));
    }
}

void TestCompression::truncatedInput_data()
{
    QTest::addColumn<Type>("type");
    QTest::addColumn<QString>("command");
    for (const Codec &c : codecs(WithLzma)) {
        QTest::newRow(c.name) << c.type << c.compress;
    }
    // "raw" and "ours" are not shell commands. truncatedInput() compares for these words and then
    // compresses large.bin with the library itself, with or without headers.
    QTest::newRow("raw deflate") << LumCompressionDevice::GzipCompression << "raw";
    QTest::newRow("zstd ours") << LumCompressionDevice::ZstdCompression << "ours";
}

void TestCompression::truncatedInput()
{
    QFETCH(Type, type);
    QFETCH(QString, command);
    const QByteArray original = LumTest::readFile(path(QStringLiteral("large.bin")));
    const bool raw = command == QLatin1String("raw");
    const QByteArray compressed = raw      ? compress(type, original, true)
        : command == QLatin1String("ours") ? compress(type, original)
                                           : tool(command);
    // What is left always starts like a stream of this type (at least 20 bytes).
    for (int cut : {1, 7, int(compressed.size() / 2), int(compressed.size() - 20)}) {
        LogCapture log;
        // A gzip file cut by 1 lacks only the last byte of its length field. All of the data may
        // come out by then, and reading must still end in an error.
        const Decoded d = decompress(type, compressed.left(compressed.size() - cut), raw);
        QVERIFY2(d.sawError, qPrintable(QStringLiteral("cut %1").arg(cut)));
        QCOMPARE(d.error, QFileDevice::ReadError);
        // What came out before the error has to be a true beginning of the source, since a caller
        // may already have used it.
        QVERIFY(original.startsWith(d.data));
        QVERIFY(log.contains(QStringLiteral("ends unexpectedly")) || log.contains(QStringLiteral("corrupt")));
    }
}

void TestCompression::cutInputEndsInError_data()
{
    QTest::addColumn<Type>("type");
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("permille"); // how much of the compressed data is left
    // Pieces of 64 KiB compressed on their own, as the parallel decoders take them.
    const QString pieces = QStringLiteral("d=$(mktemp -d) && split -b 65536 large.bin $d/p. && "
                                          "for p in $d/p.*; do %1 < $p; done; rm -r $d");
    QList<Codec> rows = codecs(WithLzma);
    // An empty command marks a row whose command is built from the pieces template in the loop
    // below, with the compressor chosen by the type.
    rows.append({"gzip members", LumCompressionDevice::GzipCompression, "", "", ""});
    rows.append({"bzip2 streams", LumCompressionDevice::Bzip2Compression, "", "", ""});
    // xz makes the 64 KiB pieces itself, as blocks within one stream, so this row needs no
    // splitting in the shell.
    rows.append({"xz blocks", LumCompressionDevice::XzCompression, "xz -T2 --block-size=65536 -c large.bin", "", ""});
    for (const Codec &c : rows) {
        QString command = QString::fromLatin1(c.compress);
        if (command.isEmpty()) {
            command = pieces.arg(c.type == LumCompressionDevice::GzipCompression ? QStringLiteral("gzip -n -c")
                                                                                 : QStringLiteral("bzip2 -c"));
        }
        for (int permille : {100, 500, 999}) {
            QTest::addRow("%s, %d permille", c.name, permille) << c.type << command << permille;
        }
    }
}

// Reading a cut stream to its end ends in an error, never in a clean end:
// on one thread and on several, from a buffer, a file and a pipe.
void TestCompression::cutInputEndsInError()
{
    QFETCH(Type, type);
    QFETCH(QString, command);
    QFETCH(int, permille);
    const QByteArray original = LumTest::readFile(path(QStringLiteral("large.bin")));
    const QByteArray whole = tool(command);
    QVERIFY(whole.size() > 1000);
    // qMin makes sure that at least one byte is missing. With 2000 bytes, 999 permille keeps
    // min(1999, 1998) = 1998. Since the whole is over 1000 bytes, the 100 permille rows keep at
    // least 100.
    const QByteArray cut = whole.left(qMin(whole.size() - 1, whole.size() * permille / 1000));
    QTemporaryDir work(path(QStringLiteral("cut-XXXXXX")));
    const QString file = work.filePath(QStringLiteral("cut.bin"));
    QVERIFY(LumTest::writeFile(file, cut));
    for (int threads : {1, 4}) {
        for (const char *source : {"buffer", "file", "pipe"}) {
            const QString row = QStringLiteral("%1, %2 threads").arg(QLatin1String(source)).arg(threads);
            // Sources and device are made anew for each combination, because a read uses them up.
            // Only the pipe is opened here, while buffer and file are left closed until the device
            // opens.
            QBuffer buffer;
            buffer.setData(cut);
            LumTest::SequentialDevice pipe(cut, 3000);
            pipe.open(QIODevice::ReadOnly);
            QFile inFile(file);
            QIODevice *in = qstrcmp(source, "buffer") == 0 ? static_cast<QIODevice *>(&buffer)
                : qstrcmp(source, "file") == 0             ? static_cast<QIODevice *>(&inFile)
                                                           : static_cast<QIODevice *>(&pipe);
            LumCompressionDevice dev(in, false, type);
            dev.setThreadCount(threads);
            QVERIFY2(dev.open(QIODevice::ReadOnly), qPrintable(row));
            bool failed = false;
            const QByteArray got = readAllFrom(&dev, &failed);
            QVERIFY2(failed, qPrintable(row));
            QVERIFY2(original.startsWith(got), qPrintable(row));
            QVERIFY(got.size() < original.size());
            QCOMPARE(dev.error(), QFileDevice::ReadError);
            QCOMPARE(dev.errorString(), QStringLiteral("The compressed data ends unexpectedly"));
            // A caller that loops until atEnd() must not take the failure for a complete read.
            QVERIFY(!dev.atEnd());
            // the failure stays: a later read does not pass for the end
            char more[16];
            QCOMPARE(dev.read(more, sizeof more), qint64(-1));
        }
    }
}

void TestCompression::bytesAfterLastStream_data()
{
    QTest::addColumn<Type>("type");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<QString>("failure"); // empty: the data reads whole
    QTest::addColumn<QString>("warning"); // what the log says of the bytes, if anything
    const Type gz = LumCompressionDevice::GzipCompression;
    const Type bz = LumCompressionDevice::Bzip2Compression;
    const Type xz = LumCompressionDevice::XzCompression;
    const QString damaged = QStringLiteral("The compressed data is damaged");
    const QString cut = QStringLiteral("The compressed data ends unexpectedly");
    const QString ignored = QStringLiteral("trailing garbage ignored");
    // 10240 bytes is the usual tar record of 20 blocks of 512. It is also a multiple of four,
    // which matters for the xz row.
    const QByteArray zeros(10240, '\0');
    const QByteArray garbage("garbage!");
    // As gzip -t, bzip2 -t, xz -t and zstd -t take them.
    QTest::newRow("gzip, zeros") << gz << "gzip -n -c large.bin" << zeros << QString() << QString();
    QTest::newRow("gzip, garbage") << gz << "gzip -n -c large.bin" << garbage << QString() << ignored;
    QTest::newRow("gzip, zeros then garbage")
        << gz << "gzip -n -c large.bin" << zeros + garbage << QString() << ignored;
    // A single 0x1f may be the first byte of another member, so the input counts as cut. As soon
    // as a second byte rules the magic out, as in the "not a magic" row, the rest is ignored with
    // a warning.
    QTest::newRow("gzip, a lone magic byte") << gz << "gzip -n -c large.bin" << QByteArray("\x1f") << cut << QString();
    QTest::newRow("gzip, a member's start")
        << gz << "gzip -n -c large.bin" << QByteArray("\x1f\x8b\x08") << cut << QString();
    // The hex escape ends after 1f because x is no hex digit, so these are four bytes: 1f, x, y
    // and z.
    QTest::newRow("gzip, not a magic") << gz << "gzip -n -c large.bin" << QByteArray("\x1fxyz") << QString() << ignored;
    QTest::newRow("bzip2, zeros") << bz << "bzip2 -c large.bin" << zeros << QString() << ignored;
    QTest::newRow("bzip2, garbage") << bz << "bzip2 -c large.bin" << garbage << QString() << ignored;
    // "BZh" and a block size digit open a bzip2 stream, so these four bytes are a begun stream
    // whose rest is missing, not garbage.
    QTest::newRow("bzip2, a stream's start") << bz << "bzip2 -c large.bin" << QByteArray("BZh9") << cut << QString();
    QTest::newRow("xz, zeros") << xz << "xz -c large.bin" << zeros << QString() << QString();
    // Padding after an xz stream has to be a multiple of four bytes long. 7 is not, while the
    // 10240 zeros of the row above are.
    QTest::newRow("xz, zeros of no four") << xz << "xz -c large.bin" << QByteArray(7, '\0') << damaged << QString();
    QTest::newRow("xz, garbage") << xz << "xz -c large.bin" << garbage << damaged << QString();
    // The older lzma format knows no padding after its data, so here even zeros count as damage.
    QTest::newRow("lzma, zeros") << xz << "xz --format=lzma -c large.bin" << zeros << damaged << QString();
    QTest::newRow("lzma, garbage") << xz << "xz --format=lzma -c large.bin" << garbage << damaged << QString();
    QTest::newRow("zstd, zeros") << Type(LumCompressionDevice::ZstdCompression) << "zstd -q -c large.bin" << zeros
                                 << damaged << QString();
    QTest::newRow("zstd, garbage") << Type(LumCompressionDevice::ZstdCompression) << "zstd -q -c large.bin" << garbage
                                   << damaged << QString();
}

// Zero padding after the last stream (a tape block, a padded image) reads
// as the codec's own tool reads it, as do bytes that start no stream.
void TestCompression::bytesAfterLastStream()
{
    QFETCH(Type, type);
    QFETCH(QString, command);
    QFETCH(QByteArray, after);
    QFETCH(QString, failure);
    QFETCH(QString, warning);
    const QByteArray original = LumTest::readFile(path(QStringLiteral("large.bin")));
    const QByteArray compressed = tool(command);
    QVERIFY(compressed.size() > 1000);
    // gzip and bzip2 files of several members take the parallel decoder
    for (const QByteArray &stream : {compressed, compressed + compressed}) {
        const QByteArray data = stream + after;
        const QByteArray expected = stream.size() == compressed.size() ? original : original + original;
        for (int threads : {1, 4}) {
            // The chunk also picks the source. 3 selects the pipe, which hands out three bytes at
            // a time, and the largest qint64 selects the buffer.
            for (qint64 chunk : {qint64(3), std::numeric_limits<qint64>::max()}) {
                const QString row = QStringLiteral("%1 threads, pipe chunk %2, %3 streams")
                                        .arg(threads)
                                        .arg(chunk)
                                        .arg(stream.size() / compressed.size());
                LogCapture log;
                QBuffer buffer;
                buffer.setData(data);
                LumTest::SequentialDevice pipe(data, chunk);
                pipe.open(QIODevice::ReadOnly);
                const bool fromBuffer = chunk != 3;
                LumCompressionDevice dev(fromBuffer ? static_cast<QIODevice *>(&buffer) : &pipe, false, type);
                dev.setThreadCount(threads);
                QVERIFY(dev.open(QIODevice::ReadOnly));
                bool failed = false;
                const QByteArray got = readAllFrom(&dev, &failed);
                // Whether the read fails is fixed by the row alone. Thread count, source and the
                // doubling of the stream must not change the outcome.
                QCOMPARE(failed, !failure.isEmpty());
                // In a failing row, how much data comes out before the error is left open, as long
                // as it is a beginning of the source. Equality is asked only of rows that read
                // whole.
                QVERIFY2(expected.startsWith(got), qPrintable(row));
                if (failure.isEmpty()) {
                    QVERIFY2(got == expected, qPrintable(row));
                    QCOMPARE(dev.error(), QFileDevice::NoError);
                    QVERIFY(dev.atEnd());
                } else {
                    QCOMPARE(dev.error(), QFileDevice::ReadError);
                    QCOMPARE(dev.errorString(), failure);
                }
                // A warning named by the row has to be in the log. A row that neither fails nor
                // names one must log nothing at all, and a failing row without one leaves the log
                // unchecked.
                if (!warning.isEmpty()) {
                    QVERIFY2(log.contains(warning), qPrintable(LogCapture::messages().join(QLatin1Char('\n'))));
                } else if (failure.isEmpty()) {
                    QVERIFY2(LogCapture::messages().isEmpty(),
                             qPrintable(LogCapture::messages().join(QLatin1Char('\n'))));
                }
            }
        }
    }
}

void TestCompression::pipeGivingFewBytes_data()
{
    QTest::addColumn<Type>("type");
    QTest::addColumn<QString>("command");
    for (const Codec &c : codecs(WithLzma)) {
        QTest::newRow(c.name) << c.type << c.compress;
    }
}

// A pipe may hand out the first bytes one by one: the stream's header is
// judged on all of it, not on the first read.
void TestCompression::pipeGivingFewBytes()
{
    QFETCH(Type, type);
    QFETCH(QString, command);
    const QByteArray original = LumTest::readFile(path(QStringLiteral("large.bin")));
    const QByteArray compressed = tool(command);
    // With a chunk of 1, the six-byte magic of an xz file takes six reads to arrive. A decoder
    // that judged the first read alone would turn down a valid stream.
    for (qint64 chunk : {1, 3, 7}) {
        LumTest::SequentialDevice pipe(compressed, chunk);
        pipe.open(QIODevice::ReadOnly);
        LumCompressionDevice dev(&pipe, false, type);
        QVERIFY(dev.open(QIODevice::ReadOnly));
        bool failed = false;
        QVERIFY2(readAllFrom(&dev, &failed) == original, qPrintable(QStringLiteral("chunk %1").arg(chunk)));
        QVERIFY(!failed);
        QCOMPARE(dev.error(), QFileDevice::NoError);
    }
}

void TestCompression::xzMemoryLimit_data()
{
    QTest::addColumn<int>("threads");
    QTest::addColumn<quint64>("limit");
    for (const int threads : {1, 4}) {
        QTest::addRow("default, %d threads", threads) << threads << LumLzmaCoding::DefaultMemoryLimit;
        QTest::addRow("1 MiB, %d threads", threads) << threads << quint64(1 << 20);
    }
}

// A stream whose dictionary (128 MiB) needs more memory than the decoder
// may take is refused as such, not as damage; the default takes it.
void TestCompression::xzMemoryLimit()
{
    QFETCH(int, threads);
    QFETCH(quint64, limit);
    LUM_REQUIRE_TOOL("xz");
    // The data is far smaller than the dictionary asked for. What counts for the limit is the
    // dictionary size named in the stream, not the amount of data.
    const QByteArray original = LumTest::readFile(path(QStringLiteral("large.bin"))).left(200000);
    const LumTest::ToolResult made = LumTest::run(
        QStringLiteral("xz"), {QStringLiteral("--lzma2=dict=128MiB"), QStringLiteral("-c")}, QString(), original);
    QVERIFY(made.ok());
    QBuffer buffer;
    buffer.setData(made.out);
    auto filter = std::make_unique<LumXzFilter>();
    LumLzmaCoding coding;
    coding.memoryLimit = limit;
    // The limit has to be set while the test still owns the filter. The std::move below gives it
    // away and leaves this pointer null.
    filter->setCoding(coding);
    std::unique_ptr<LumCompressionDevice> dev(
        LumCodecs::adoptFilter(LumCodecs::codec(LumCodecs::Codec::Xz), std::move(filter), &buffer, false));
    QVERIFY(dev);
    dev->setThreadCount(threads);
    QVERIFY(dev->open(QIODevice::ReadOnly));
    LogCapture log;
    const QByteArray got = dev->readAll();
    if (limit == LumLzmaCoding::DefaultMemoryLimit) {
        QCOMPARE(got, original);
        QVERIFY(lumCompressionStatus(dev.get()).isOk());
        return;
    }
    // The refusal comes before any decoded byte is handed out, so a caller is not left with part
    // of the data.
    QVERIFY(got.isEmpty());
    const LumStatus status = lumCompressionStatus(dev.get());
    // The kind of error lets a caller tell a limit that is too low from damage. In the text, the
    // 128 MiB of dictionary and the decoder's own state appear as 129 MiB.
    QCOMPARE(status.kind(), LumArchive::UnsupportedError);
    QCOMPARE(status.text(),
             QStringLiteral("The xz data needs 129 MiB of memory to decode, more than the allowed 1 MiB"));
    QCOMPARE(dev->errorString(), status.text());
    QVERIFY(!log.contains(QStringLiteral("corrupt")));
}

void TestCompression::seekAndRewind_data()
{
    QTest::addColumn<Type>("type");
    addCodecRows(WithNone);
}

void TestCompression::seekAndRewind()
{
    QFETCH(Type, type);
    const QByteArray data = mixedPayload(200000, 4);
    QBuffer buffer;
    buffer.setData(compress(type, data));
    LumCompressionDevice dev(&buffer, false, type);
    QVERIFY(dev.open(QIODevice::ReadOnly));
    QVERIFY(!dev.isSequential());
    // The device does not report the decoded length, even though it is not sequential. Callers
    // have to find the end by reading and cannot rely on size().
    QCOMPARE(dev.size(), qint64(0));
    QCOMPARE(dev.read(30000), data.left(30000));
    QVERIFY(dev.seek(0));
    QCOMPARE(dev.pos(), qint64(0));
    // This read is longer than the one before the rewind, so it covers bytes already decoded once
    // and then runs on into new ones.
    QCOMPARE(dev.read(50000), data.left(50000));
    QVERIFY(dev.seek(12345)); // backwards, not to the start
    QCOMPARE(dev.pos(), qint64(12345));
    QCOMPARE(dev.read(1000), data.mid(12345, 1000));
    QVERIFY(dev.seek(150000)); // forwards past what was decoded
    QCOMPARE(dev.read(100), data.mid(150000, 100));
    QVERIFY(dev.seek(0));
    QVERIFY(dev.readAll() == data);
    QVERIFY(!dev.seek(data.size() + 10)); // past the end
    dev.close();

    // A stream being written stays where it is.
    QBuffer sink;
    LumCompressionDevice writer(&sink, false, type);
    QVERIFY(writer.open(QIODevice::WriteOnly));
    QCOMPARE(writer.write(data.left(1000)), qint64(1000));
    // Output already encoded cannot be taken back, so only a seek to the current position, here
    // 1000, succeeds. The decompress() at the end shows that the refused seek did no harm to the
    // stream.
    QVERIFY(!writer.seek(0));
    QVERIFY(writer.seek(1000));
    QCOMPARE(writer.write(data.mid(1000)), qint64(data.size() - 1000));
    writer.close();
    QVERIFY(decompress(type, sink.data()).data == data);
}

void TestCompression::atEndAfterLastByte()
{
    const QByteArray data = mixedPayload(20000);
    for (Type type : {LumCompressionDevice::GzipCompression, LumCompressionDevice::XzCompression,
                      LumCompressionDevice::NoCompression, LumCompressionDevice::ZstdCompression,
                      LumCompressionDevice::Bzip2Compression}) {
        QBuffer buffer;
        buffer.setData(compress(type, data));
        LumCompressionDevice dev(&buffer, false, type);
        QVERIFY(dev.open(QIODevice::ReadOnly));
        QVERIFY(!dev.atEnd());
        QByteArray all;
        // 777 does not divide 20000. If every read fills the chunk, 25 reads give 19425 bytes and
        // one short read brings the last 575, so the end does not fall on a full chunk.
        char chunk[777];
        qint64 n;
        while ((n = dev.read(chunk, sizeof chunk)) > 0) {
            all.append(chunk, n);
        }
        // The loop stops on 0 and on -1 alike, so this is what tells the ordinary end from an
        // error.
        QCOMPARE(n, qint64(0));
        QVERIFY(all == data);
        QVERIFY(dev.atEnd());
        QCOMPARE(dev.read(chunk, sizeof chunk), qint64(0));
    }
}

void TestCompression::restartPoints_data()
{
    QTest::addColumn<Type>("type");
    QTest::addColumn<QString>("command"); // makes c.bin of plain.bin
    QTest::addColumn<qint64>("stretch"); // the most a read may decode before its bytes
    // The plain file of 3 MiB is 3145728 bytes long and falls into six pieces: five of 600000 and
    // one of 145728. That gives five piece starts after the first, in line with the minimum of
    // five points asked for later.
    constexpr qint64 Piece = 600000;
    const QString pieces = QStringLiteral("split -b %1 plain.bin p. && for f in p.*; do %2 -c $f; done > c.bin");
    // A single member has no piece starts to resume from. Its bound of 512 KiB is twice the
    // interval of 256 KiB that the test sets on the decoder.
    QTest::newRow("gzip, one member") << LumCompressionDevice::GzipCompression
                                      << QStringLiteral("gzip -n -c plain.bin > c.bin") << qint64(512 * 1024);
    QTest::newRow("gzip, members") << LumCompressionDevice::GzipCompression
                                   << pieces.arg(Piece).arg(QStringLiteral("gzip -n")) << Piece;
    QTest::newRow("bzip2, streams") << LumCompressionDevice::Bzip2Compression
                                    << pieces.arg(Piece).arg(QStringLiteral("bzip2")) << Piece;
    QTest::newRow("xz, blocks") << LumCompressionDevice::XzCompression
                                << QStringLiteral("xz --block-size=%1 -c plain.bin > c.bin").arg(Piece) << Piece;
    QTest::newRow("zstd, frames") << LumCompressionDevice::ZstdCompression
                                  << pieces.arg(Piece).arg(QStringLiteral("zstd -q")) << Piece;
}

// Once a file has been decoded, a read anywhere decodes from the nearest
// restart point before it, not from the start, and gives the bytes the
// tool wrote; a file cut after the points were taken fails as cut.
void TestCompression::restartPoints()
{
    QFETCH(Type, type);
    QFETCH(QString, command);
    QFETCH(qint64, stretch);
    QTemporaryDir work(path(QStringLiteral("restart-XXXXXX")));
    const QByteArray plain = mixedPayload(3 << 20, 5);
    QVERIFY(LumTest::writeFile(work.filePath(QStringLiteral("plain.bin")), plain));
    // The commands use relative names such as plain.bin and c.bin, so they have to run inside the
    // work directory.
    toolOutput(work.path(), command);
    const QString file = work.filePath(QStringLiteral("c.bin"));

    LumRestartDecoder decoder(file, type, 1 << 20);
    decoder.setInterval(256 * 1024);
    decoder.setDecodedSize(plain.size());
    QVERIFY(decoder.open());
    QByteArray all;
    char chunk[64 * 1024];
    // Reading from the start to the end is what collects the restart points. The position asked
    // for is the number of bytes received so far, so a short read just continues where it stopped.
    for (qint64 n = 0; (n = decoder.read(all.size(), chunk, sizeof chunk)) > 0;) {
        all.append(chunk, n);
    }
    QVERIFY(all == plain);
    QVERIFY2(decoder.pointCount() >= 5, qPrintable(QString::number(decoder.pointCount())));

    // the stretches between the points decode on several threads at once,
    // handed out in order; a changed byte fails them, never silently
    const auto decodeInStretches = [&](QByteArray *got) {
        // Each call builds new segments over the same decoder, whose points must have been
        // collected before. The result is overwritten on failure too, so the caller can check how
        // far it got, and the status is asked for only after the reading is over.
        LumRestartSegments segments(decoder, plain.size(), LumJobContext(nullptr, 4), 256 << 20);
        *got = segments.readAll();
        return segments.status();
    };
    // The same file and points give yes with four threads and ample memory, and no with either a
    // single thread or just 1 MiB. The answer depends on all of these, not on the file alone.
    QVERIFY(LumRestartSegments::worthIt(decoder, plain.size(), 4, 256 << 20));
    QVERIFY(!LumRestartSegments::worthIt(decoder, plain.size(), 1, 256 << 20));
    QVERIFY(!LumRestartSegments::worthIt(decoder, plain.size(), 4, 1 << 20)); // no room for a stretch ahead
    QByteArray stretched;
    QVERIFY(decodeInStretches(&stretched).isOk());
    QVERIFY(stretched == plain);
    // XOR with 0x20 undoes itself, so a second call at the same offset restores the file. The
    // QFile closes at the end of the call, which writes the change out before the next decoding
    // starts.
    const auto flipAt = [&](qint64 at) {
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.seek(at));
        char c = 0;
        QVERIFY(f.getChar(&c));
        // getChar() has moved the position on by one, so without this seek the changed byte would
        // land on its neighbour.
        QVERIFY(f.seek(at));
        QVERIFY(f.putChar(char(c ^ 0x20)));
    };
    const qint64 middle = QFileInfo(file).size() / 2;
    flipAt(middle);
    const LumStatus changed = decodeInStretches(&stretched);
    QVERIFY(changed.failed());
    // Besides the failed status, the data has to stop short. A full-length result with wrong bytes
    // in it is just what must not happen.
    QVERIFY(stretched.size() < plain.size());
    // Puts the byte back, since the reads below compare against the undamaged plain data.
    flipAt(middle);

    constexpr int ReadSize = 5000;
    quint32 x = 11;
    for (int i = 0; i < 40; ++i) {
        x = x * 1664525u + 1013904223u;
        // The fixed start value makes each run read the same places. The first x is 11 * 1664525 +
        // 1013904223 = 1032213998, and modulo 3140728 that is position 2055214. The modulus leaves
        // out the last 5000 bytes, so a full read always fits.
        const qint64 at = qint64(x % quint32(plain.size() - ReadSize));
        const qint64 before = decoder.decodedTotal();
        QByteArray got;
        while (got.size() < ReadSize) {
            const qint64 n = decoder.read(at + got.size(), chunk, ReadSize - got.size());
            QVERIFY2(n > 0, qPrintable(decoder.status().text()));
            got.append(chunk, n);
        }
        QVERIFY2(got == plain.mid(at, ReadSize), qPrintable(QString::number(at)));
        const qint64 cost = decoder.decodedTotal() - before;
        // For position 2055214 in a file of 600000-byte pieces, the piece starts at 1800000, so
        // 255214 bytes are decoded ahead of the wanted ones. The bound of 600000 + 5000 covers the
        // worst place in a piece, whereas decoding from the start of the file would exceed it.
        QVERIFY2(cost <= stretch + ReadSize, qPrintable(QStringLiteral("%1 bytes decoded at %2").arg(cost).arg(at)));
    }
    // A read exactly at the end returns 0, like an ordinary end of file, and not an error.
    QCOMPARE(decoder.read(plain.size(), chunk, sizeof chunk), qint64(0));

    // backwards, what was decoded from a point on is kept for the reads
    // before it: each stretch is decoded about once
    LumRestartDecoder backwards(file, type, 1 << 20, 1 << 20);
    backwards.setInterval(256 * 1024);
    QVERIFY(backwards.open());
    QVERIFY(backwards.read(0, chunk, sizeof chunk) > 0);
    // The totals are noted in two steps, after the first chunk and after the run to the last byte.
    // Both are taken off at the end, so that the cost covers the backward loop alone.
    const qint64 forward = backwards.decodedTotal();
    QVERIFY(backwards.read(plain.size() - 1, chunk, 1) == 1); // every point is known now
    const qint64 pass = backwards.decodedTotal() - forward;
    for (qint64 end = plain.size(); end > 0;) {
        // The windows are 64 KiB long and 3145728 / 65536 is exactly 48. qMax keeps the start from
        // going below zero if the size should ever stop being a multiple.
        const qint64 at = qMax<qint64>(0, end - qint64(sizeof chunk));
        QByteArray got;
        while (at + got.size() < end) {
            const qint64 n = backwards.read(at + got.size(), chunk, end - at - got.size());
            QVERIFY2(n > 0, qPrintable(backwards.status().text()));
            got.append(chunk, n);
        }
        QVERIFY(got == plain.mid(at, end - at));
        end = at;
    }
    const qint64 cost = backwards.decodedTotal() - forward - pass;
    // About nine windows fall into a piece of 600000 bytes. If nothing were kept, each would
    // decode again from the start of the piece and the total would be several times the file. The
    // bound for such a row is 3145728 + 600000 = 3745728 bytes.
    QVERIFY2(cost <= plain.size() + stretch,
             qPrintable(QStringLiteral("%1 bytes decoded reading %2 backwards").arg(cost).arg(plain.size())));

    QVERIFY(::truncate(QFile::encodeName(file).constData(), QFileInfo(file).size() * 6 / 10) == 0);
    // A new decoder holds no points yet, so it has to work its way from the start towards 80
    // percent of the plain data and meets the end of the shortened file.
    LumRestartDecoder cut(file, type, 1 << 20);
    cut.setDecodedSize(plain.size());
    QVERIFY(cut.open());
    qint64 n = 0;
    // Some data may still come out before the cut is reached. What matters is that the loop ends
    // with -1, because 0 would pass for the regular end.
    for (qint64 at = plain.size() * 8 / 10; (n = cut.read(at, chunk, sizeof chunk)) > 0;) {
        at += n;
    }
    QCOMPARE(n, qint64(-1));
    QVERIFY(cut.status().isCut());
    // This uses the first decoder again, whose points were taken while the file was whole, so some
    // may now lie beyond its end. That too has to fail with less data.
    QVERIFY(decodeInStretches(&stretched).failed());
    QVERIFY(stretched.size() < plain.size());
    QCOMPARE(cut.status().kind(), LumArchive::ReadError);
}

// Makes a main() with a QCoreApplication, so the test runs without a display. The moc file is
// included after it because a class with Q_OBJECT that is declared in a .cpp file needs its
// generated code in the same file.
QTEST_GUILESS_MAIN(TestCompression)
#include "tst_compression_read.moc"

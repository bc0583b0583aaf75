// Compression with threads: the same bytes for any thread count, blocks
// and streams decoded in parallel, and failures of the sink.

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

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/resource.h>

using namespace LumTest;

namespace {

// Raw deflate of `data` through LumParallelDeflate, fed in uneven pieces.
struct ParallelDeflated {
    // The compressed output as the sink received it, joined in the order of the calls.
    QByteArray bytes;
    // This checksum and the two counts below are what the compressor itself reports, so a test can
    // hold them against the input and against `bytes`.
    quint32 crc = 0;
    qint64 bytesIn = 0;
    qint64 bytesOut = 0;
    // True only if each write and finish() succeeded; the other fields are filled in either way.
    bool ok = false;
};

// The tests compare results for different thread counts, so the way the input is cut into writes
// depends on its size alone. The pool belongs to the caller and has to outlive the call.
ParallelDeflated parallelDeflate(const QByteArray &data, int level, qint64 blockSize, int threads, QThreadPool *pool)
{
    ParallelDeflated result;
    LumParallelDeflate deflate(
        [&result](const char *p, qint64 n) {
            // Appends without a lock, so it relies on the compressor calling the sink from one
            // thread at a time and in stream order.
            result.bytes.append(p, qsizetype(n));
            return true;
        },
        level, blockSize, threads, pool);
    bool ok = true;
    qsizetype pos = 0;
    qsizetype step = 1;
    while (ok && pos < data.size()) {
        const qsizetype n = qMin<qsizetype>(step, data.size() - pos);
        ok = deflate.write(data.constData() + pos, n);
        pos += n;
        // The writes are 1, 8, 43, 218, 1093, 5468, 27343 bytes and so on. The first ones gather
        // inside one block, while a later one can run across a block border, for example 5468
        // bytes with blocks of 5000.
        step = step * 5 + 3;
    }
    // A failed write skips finish(). The checksum and counts are read after it, because the end of
    // the stream goes out only there.
    result.ok = ok && deflate.finish();
    result.crc = deflate.crc32();
    result.bytesIn = deflate.bytesIn();
    result.bytesOut = deflate.bytesOut();
    return result;
}

// What a device writes for `data` with the given threads and block size.
QByteArray compressThreaded(Type type, const QByteArray &data, int threads, qint64 blockSize, QThreadPool *pool,
                            bool skipHeaders = false)
{
    // A failure comes back as a text in angle brackets instead of compressed bytes. Callers look
    // for a leading '<', which no gzip, bzip2, xz or zstd stream begins with.
    QByteArray out;
    QBuffer buffer(&out);
    LumCompressionDevice dev(&buffer, false, type);
    if (skipHeaders) {
        dev.setSkipHeaders();
    }
    // All three settings are made before open(). Callers that want the default block size of the
    // codec pass 0, and some pass a null pool.
    dev.setThreadCount(threads);
    dev.setBlockSize(blockSize);
    dev.setThreadPool(pool);
    if (!dev.open(QIODevice::WriteOnly)) {
        return QByteArray("<open failed>");
    }
    qsizetype pos = 0;
    qsizetype step = 7;
    while (pos < data.size()) {
        const qsizetype n = qMin<qsizetype>(step, data.size() - pos);
        // A short count is a failure here; the rest is not offered again.
        if (dev.write(data.constData() + pos, n) != n) {
            return QByteArray("<short write>");
        }
        pos += n;
        // Pieces grow as 7, 22, 67, 202, 607 and so on, up to 3 MiB. A long input thus reaches the
        // device both in crumbs and in pieces that hold many 64 KiB blocks at once.
        step = qMin<qsizetype>(step * 3 + 1, 3 << 20);
    }
    // Closing writes the end of the stream, so neither `out` nor error() is final before this. A
    // failure that shows only here still turns into the marker.
    dev.close();
    return dev.error() == QFileDevice::NoError ? out : QByteArray("<error>");
}

// The bytes of the filter driven alone, the way a device without threads
// drives it: header, the input, then the end of the stream on its own.
QByteArray encodeWithFilter(Type type, const QByteArray &data)
{
    // The factory hands over ownership, so the filter is held by a unique_ptr and freed on each
    // way out.
    std::unique_ptr<LumFilterBase> filter(LumCompressionDevice::filterForCompressionType(type));
    if (!filter || !filter->openStream(QIODevice::WriteOnly)) {
        return QByteArray("<no filter>");
    }
    QByteArray out;
    QByteArray buffer(8192, Qt::Uninitialized);
    // The filter takes sizes as uint, so this helper is for inputs below 4 GiB. The whole input is
    // handed over once, not in pieces.
    filter->setInputBuffer(data.constData(), uint(data.size()));
    filter->setOutputBuffer(buffer.data(), uint(buffer.size()));
    // The header goes into the output buffer ahead of the first step. Nothing is collected before
    // that step has run, so header and first compressed bytes are picked up together.
    filter->putHeader(QByteArray());
    // A filter that never reports its end leaves the loop after a million steps, which with 8192
    // bytes a step is room for about 8 GB of output.
    for (int guard = 0; guard < 1000000; ++guard) {
        // Decided before the step, not after it: while input is left the step only compresses, and
        // the first step that starts with none ends the stream. Empty data therefore finishes at
        // once.
        const bool finish = filter->inBufferEmpty();
        const LumFilterBase::StepResult r = filter->encodeStep(finish);
        // The step's output is the buffer size less what remains: 8192 with 8000 remaining gives
        // 192 bytes. The whole buffer is then offered again, so each step starts with full room.
        out += buffer.left(buffer.size() - qsizetype(filter->outputRemaining()));
        filter->setOutputBuffer(buffer.data(), uint(buffer.size()));
        if (r != LumFilterBase::StepOk) {
            // StepEnd is the one good way out; a result other than that and StepOk counts as an
            // error.
            return r == LumFilterBase::StepEnd ? out : QByteArray("<error>");
        }
        if (finish) {
            // The end of the stream did not fit into one buffer. The input stays empty, so the
            // next round asks to finish again and fetches the rest.
            filter->setInputBuffer(nullptr, 0);
        }
    }
    return QByteArray("<endless>");
}

// Gzip headers carry the time of writing; the rest must match.
QByteArray withoutGzipTime(QByteArray gzip)
{
    // The time takes bytes 4 to 7 of a gzip header, and the size test keeps the replacement inside
    // the array. Only the first header is changed. Data of other formats passes through untouched,
    // so tests can call this for any type.
    if (gzip.size() >= 8 && gzip.startsWith("\x1f\x8b")) {
        gzip.replace(4, 4, QByteArray(4, '\0'));
    }
    return gzip;
}

} // namespace

// Qt Test runs the private slots in the order declared, and a test with a `_data` partner once for
// each row of it. QObject has to stay the first base class for moc, and m_dir, where the tools
// run, comes from the fixture.
class TestCompression : public QObject, protected LumTest::CompressionFixture
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void parallelRawDeflate_data();
    void parallelRawDeflate();
    void parallelRawDeflateSinkFailure_data();
    void parallelRawDeflateSinkFailure();
    void threadCountKeepsBytes_data();
    void threadCountKeepsBytes();
    void belowOneBlockAsEver_data();
    void belowOneBlockAsEver();
    void legacyLzmaStaysSingleThreaded();
    void threadedWriteFailure_data();
    void threadedWriteFailure();
    void xzBlocksDecodeInParallel();
    void memoryLimitBoundsThreads_data();
    void memoryLimitBoundsThreads();
    void streamsDecodeInParallel_data();
    void streamsDecodeInParallel();
    void rawDeflateDeviceThreads();
    void deflateWholeFromThreads();
    void seekAcrossMembers_data();
    void seekAcrossMembers();
    void largeFileReadAhead_data();
    void largeFileReadAhead();
};

// Qt Test calls this slot by its name, once, before the first test, so the fixture is ready for
// all of them.
void TestCompression::initTestCase()
{
    prepare();
}

void TestCompression::parallelRawDeflate_data()
{
    // Qt Test checks that each value streamed into a row has exactly the type of its column, hence
    // the int() and qint64() casts in the rows.
    QTest::addColumn<int>("size");
    QTest::addColumn<qint64>("blockSize");
    QTest::addColumn<int>("level");
    const qint64 block = LumParallelDeflate::DefaultBlockSize;
    QTest::newRow("empty") << 0 << block << -1;
    QTest::newRow("one byte") << 1 << block << -1;
    QTest::newRow("one block") << int(block) << block << -1;
    // The shortest input that needs a second block, which then holds a single byte.
    QTest::newRow("one block and a byte") << int(block) + 1 << block << -1;
    QTest::newRow("several blocks, level 1") << int(5 * block + 123) << block << 1;
    QTest::newRow("several blocks, level 9") << int(5 * block + 123) << block << 9;
    // Three blocks with nothing over: the input ends exactly on a block border, unlike the rows
    // with 123 bytes more.
    QTest::newRow("stored, level 0") << int(3 * block) << block << 0;
    // Blocks smaller than the window: the dictionary spans several of them.
    QTest::newRow("blocks below 32 KiB") << 100000 << qint64(5000) << 6;
}

void TestCompression::parallelRawDeflate()
{
    QFETCH(int, size);
    QFETCH(qint64, blockSize);
    QFETCH(int, level);
    const QByteArray data = mixedPayload(size, 21);
    QThreadPool pool;
    // By default a QThreadPool allows as many threads as the machine has cores. Setting 8 lets the
    // runs with many threads be what they claim on a small machine too.
    pool.setMaxThreadCount(8);
    // The run with one thread is the reference: it is checked against the input and other
    // decoders, and the runs with 2 and 8 threads only against it.
    const ParallelDeflated single = parallelDeflate(data, level, blockSize, 1, &pool);
    QVERIFY(single.ok);
    QCOMPARE(single.bytesIn, qint64(size));
    QCOMPARE(single.bytesOut, qint64(single.bytes.size()));
    // The checksum covers the uncompressed input, not the deflate output.
    QCOMPARE(single.crc, LumTest::crc32(data));
    for (int threads : {2, 8}) {
        const ParallelDeflated many = parallelDeflate(data, level, blockSize, threads, &pool);
        QVERIFY(many.ok);
        QCOMPARE(many.bytes, single.bytes);
        QCOMPARE(many.crc, single.crc);
        QCOMPARE(many.bytesOut, single.bytesOut);
    }
    // Only the rows "empty", "one byte" and "one block" come here. All three use level -1, which
    // matters because compress() is given no level.
    if (size <= blockSize) {
        // What the raw deflate writer of zip has always written.
        QCOMPARE(single.bytes, compress(LumCompressionDevice::GzipCompression, data, true));
    }
    QBuffer in;
    in.setData(single.bytes);
    // Declared after `in`, so the reader is destroyed before the buffer it reads from.
    std::unique_ptr<LumCompressionDevice> reader(LumCodecs::makeRawDeflateReader(&in, false));
    QVERIFY(reader);
    QCOMPARE(readAllFrom(reader.get()), data);
    // zlib's own inflate agrees, and finds nothing after the final block.
    QVERIFY(LumTest::writeFile(path(QStringLiteral("parallel.deflate")), single.bytes));
    // Window bits of -15 tell zlib to expect raw deflate without a header. `eof` is true only once
    // the final block was read, and `unused_data` would hold anything behind it, so a stream that
    // ends too early or too late fails the script.
    QCOMPARE(tool(QStringLiteral("python3 -c \"import zlib,sys; d=zlib.decompressobj(-15); "
                                 "out=d.decompress(open('parallel.deflate','rb').read()); "
                                 "assert d.eof and not d.unused_data; sys.stdout.buffer.write(out)\"")),
             data);
}

void TestCompression::parallelRawDeflateSinkFailure_data()
{
    QTest::addColumn<int>("threads");
    // Counted in compressed bytes, as the sink sees them; 0 refuses the first piece that holds
    // anything.
    QTest::addColumn<qint64>("accepted");
    QTest::newRow("1 thread, first block") << 1 << qint64(0);
    QTest::newRow("1 thread, later block") << 1 << qint64(60000);
    QTest::newRow("8 threads, first block") << 8 << qint64(0);
    QTest::newRow("8 threads, later block") << 8 << qint64(60000);
}

void TestCompression::parallelRawDeflateSinkFailure()
{
    QFETCH(int, threads);
    QFETCH(qint64, accepted);
    const QByteArray data = mixedPayload(3 << 20, 5);
    QThreadPool pool;
    pool.setMaxThreadCount(8);
    // The sink changes these without a lock, so the test counts on its calls not overlapping, with
    // 8 threads as with one.
    qint64 taken = 0;
    int callsAfterRefusal = 0;
    bool refused = false;
    LumParallelDeflate deflate(
        [&](const char *, qint64 n) {
            if (refused) {
                ++callsAfterRefusal;
            }
            // A piece is taken whole or not at all, so `taken` can end below `accepted` but never
            // above it. Once refused, a later and smaller piece might fit again, which is why such
            // calls are counted above.
            if (taken + n > accepted) {
                refused = true;
                return false;
            }
            taken += n;
            return true;
        },
        6, 64 * 1024, threads, &pool);
    bool ok = true;
    // Writes of 100000 bytes do not line up with the 64 KiB blocks; the 3 MiB make 48 blocks. `ok`
    // is not checked afterwards, since the refusal may show in a later write or only in finish().
    for (qsizetype pos = 0; ok && pos < data.size(); pos += 100000) {
        ok = deflate.write(data.constData() + pos, qMin<qsizetype>(100000, data.size() - pos));
    }
    // False is required whether the refusal was met during a write or while the rest was flushed
    // here.
    QVERIFY(!deflate.finish());
    QVERIFY(!deflate.finish()); // stays failed
    QVERIFY(refused);
    QCOMPARE(callsAfterRefusal, 0); // nothing goes out after the first refusal
    QVERIFY(taken <= accepted);
    // A failed compressor takes no more input either, not even one byte.
    QVERIFY(!deflate.write("x", 1));
}

void TestCompression::threadCountKeepsBytes_data()
{
    QTest::addColumn<Type>("type");
    QTest::addColumn<qint64>("blockSize");
    QTest::addColumn<int>("size");
    QTest::addColumn<QStringList>("checks");
    // A plain string literal streamed into a row is stored as a QString, so it fits this column.
    QTest::addColumn<QString>("unpack");
    const QStringList gzipChecks{QStringLiteral("gzip -t"), QStringLiteral("pigz -t")};
    // 1 MiB and 77 bytes make 16 full blocks and a short one. The xz and zstd rows are built
    // alike, with 5 and 9 bytes left over after 8 full blocks.
    QTest::newRow("gzip, 64 KiB blocks") << LumCompressionDevice::GzipCompression << qint64(64 << 10) << (1 << 20) + 77
                                         << gzipChecks << "gzip -dc";
    QTest::newRow("gzip, default blocks")
        << LumCompressionDevice::GzipCompression << qint64(0) << (3 << 20) << gzipChecks << "pigz -dc";
    // 750000 bytes give 7 full blocks and one of 50000.
    QTest::newRow("bzip2, 100 kB blocks") << LumCompressionDevice::Bzip2Compression << qint64(100000) << 750000
                                          << QStringList{QStringLiteral("bzip2 -t")} << "bzip2 -dc";
    QTest::newRow("bzip2, default blocks") << LumCompressionDevice::Bzip2Compression << qint64(0) << 12000000
                                           << QStringList{QStringLiteral("bzip2 -t")} << "bzip2 -dc";
    QTest::newRow("xz, 256 KiB blocks") << LumCompressionDevice::XzCompression << qint64(256 << 10) << (2 << 20) + 5
                                        << QStringList{QStringLiteral("xz -t")} << "xz -dc";
    QTest::newRow("zstd, 512 KiB jobs") << LumCompressionDevice::ZstdCompression << qint64(512 << 10) << (4 << 20) + 9
                                        << QStringList{QStringLiteral("zstd -q -t")} << "zstd -q -dc";
    QTest::newRow("zstd, default jobs") << LumCompressionDevice::ZstdCompression << qint64(0) << (17 << 20)
                                        << QStringList{QStringLiteral("zstd -q -t")} << "zstd -q -dc";
}

void TestCompression::threadCountKeepsBytes()
{
    QFETCH(Type, type);
    QFETCH(qint64, blockSize);
    QFETCH(int, size);
    QFETCH(QStringList, checks);
    QFETCH(QString, unpack);
    for (const QString &check : checks) {
        // The first word of the command is the tool, so "zstd -q -t" looks for zstd. The tool in
        // `unpack` is not looked for: each row also names it in its checks, and a new row has to
        // do the same.
        const QString name = check.section(QLatin1Char(' '), 0, 0);
        if (!LumTest::hasTool(name)) {
            QSKIP(qPrintable(QStringLiteral("%1 is not installed").arg(name)));
        }
    }
    const QByteArray data = mixedPayload(size, 17);
    QThreadPool pool;
    pool.setMaxThreadCount(8);
    // The time of writing can differ between two runs, so it is blanked on both sides before the
    // comparison.
    const QByteArray single = withoutGzipTime(compressThreaded(type, data, 1, blockSize, &pool));
    QVERIFY(!single.startsWith('<'));
    for (int threads : {2, 8}) {
        const QByteArray many = withoutGzipTime(compressThreaded(type, data, threads, blockSize, &pool));
        QCOMPARE(many.size(), single.size());
        QVERIFY2(many == single, qPrintable(QStringLiteral("%1 threads write other bytes").arg(threads)));
    }
    if (type == LumCompressionDevice::Bzip2Compression) {
        QVERIFY(single.count("BZh51AY&SY") > 1); // several streams
    }
    if (type == LumCompressionDevice::GzipCompression) {
        // Members after the first: a plain header without name and time.
        QVERIFY(single.count(QByteArray::fromHex("1f8b08000000000000 03")) > 1);
    }
    // The peers accept the bytes and give back the input.
    QVERIFY(LumTest::writeFile(path(QStringLiteral("threaded.out")), single));
    // The tools run in the fixture's directory, so the bare file name finds what was written
    // through path().
    for (const QString &check : checks) {
        QVERIFY2(LumTest::run(QStringLiteral("/bin/sh"),
                              {QStringLiteral("-c"), check + QStringLiteral(" threaded.out")}, m_dir.path())
                     .ok(),
                 qPrintable(check));
    }
    QVERIFY(tool(unpack + QStringLiteral(" threaded.out")) == data);
    // The device's own reader has to cope with the same bytes as the tools, including several
    // members or blocks in a row.
    const Decoded ours = decompress(type, single, false, 1 << 16);
    QVERIFY2(!ours.sawError, qPrintable(ours.errorString));
    QVERIFY(ours.data == data);
}

void TestCompression::belowOneBlockAsEver_data()
{
    // The rows with exactly one block sit on the border: the input fills the block, yet the output
    // must still be that of the plain filter. One byte more would belong to a second block.
    QTest::addColumn<Type>("type");
    QTest::addColumn<qint64>("blockSize");
    QTest::addColumn<int>("size");
    QTest::newRow("gzip, empty") << LumCompressionDevice::GzipCompression << qint64(0) << 0;
    QTest::newRow("gzip, one block") << LumCompressionDevice::GzipCompression << qint64(0)
                                     << int(LumParallelGzip::DefaultBlockSize);
    QTest::newRow("gzip, set block") << LumCompressionDevice::GzipCompression << qint64(300000) << 300000;
    QTest::newRow("bzip2, one block") << LumCompressionDevice::Bzip2Compression << qint64(0)
                                      << int(LumParallelBzip2::BlockSize);
    QTest::newRow("xz, small") << LumCompressionDevice::XzCompression << qint64(0) << 300000;
    QTest::newRow("xz, one set block") << LumCompressionDevice::XzCompression << qint64(256 << 10) << (256 << 10);
    QTest::newRow("zstd, small") << LumCompressionDevice::ZstdCompression << qint64(0) << 300000;
    QTest::newRow("zstd, one set job") << LumCompressionDevice::ZstdCompression << qint64(512 << 10) << (512 << 10);
}

void TestCompression::belowOneBlockAsEver()
{
    QFETCH(Type, type);
    QFETCH(qint64, blockSize);
    QFETCH(int, size);
    const QByteArray data = mixedPayload(size, 29);
    // Made without a device, threads or block size, so it does not depend on the code that cuts
    // the input. Both thread counts below must reproduce it.
    const QByteArray expected = withoutGzipTime(encodeWithFilter(type, data));
    QThreadPool pool;
    pool.setMaxThreadCount(8);
    for (int threads : {1, 8}) {
        QCOMPARE(withoutGzipTime(compressThreaded(type, data, threads, blockSize, &pool)), expected);
    }
}

void TestCompression::legacyLzmaStaysSingleThreaded()
{
    const QByteArray data = mixedPayload(3 << 20, 31);
    QByteArray byThreads[2];
    for (int i = 0; i < 2; ++i) {
        const QString name = path(QStringLiteral("legacy%1.lzma").arg(i));
        // No type is passed, so the device has only the file name to go by.
        LumCompressionDevice dev(name);
        dev.setThreadCount(i == 0 ? 1 : 8);
        // The 3 MiB would make 12 blocks of this size. Neither this setting nor the 8 threads of
        // the second round may show in the output.
        dev.setBlockSize(256 << 10);
        QVERIFY(dev.open(QIODevice::WriteOnly));
        QCOMPARE(dev.write(data), qint64(data.size()));
        dev.close();
        QCOMPARE(dev.error(), QFileDevice::NoError);
        byThreads[i] = LumTest::readFile(name);
    }
    QCOMPARE(byThreads[1], byThreads[0]);
    // One raw LZMA stream in the lzma-alone container, as xz writes it.
    QVERIFY(byThreads[0].startsWith(QByteArray::fromHex("5d00008000")));
    // legacy1 is the file written with 8 threads; legacy0, with one, is covered by the comparison
    // above.
    QVERIFY(tool(QStringLiteral("xz --format=lzma -dc legacy1.lzma")) == data);
}

void TestCompression::threadedWriteFailure_data()
{
    QTest::addColumn<Type>("type");
    QTest::addColumn<qint64>("blockSize");
    // How many compressed bytes the target takes. It has to stay below the compressed size of the
    // 3 MiB payload, or nothing would fail.
    QTest::addColumn<qint64>("accepted");
    // Five bytes are less than the ten of a gzip header, so the failure comes before any
    // compressed data.
    QTest::newRow("gzip, header refused") << LumCompressionDevice::GzipCompression << qint64(64 << 10) << qint64(5);
    QTest::newRow("gzip, later block") << LumCompressionDevice::GzipCompression << qint64(64 << 10) << qint64(200000);
    QTest::newRow("bzip2") << LumCompressionDevice::Bzip2Compression << qint64(100000) << qint64(100000);
    QTest::newRow("xz") << LumCompressionDevice::XzCompression << qint64(256 << 10) << qint64(300000);
    QTest::newRow("zstd") << LumCompressionDevice::ZstdCompression << qint64(512 << 10) << qint64(300000);
}

void TestCompression::threadedWriteFailure()
{
    QFETCH(Type, type);
    QFETCH(qint64, blockSize);
    QFETCH(qint64, accepted);
    const QByteArray data = mixedPayload(3 << 20, 37);
    QThreadPool pool;
    pool.setMaxThreadCount(8);
    // Writes the data with 8 threads until a write is refused, then closes.
    const auto writeThreaded = [&](QIODevice *inner) {
        LumCompressionDevice dev(inner, false, type);
        dev.setThreadCount(8);
        dev.setBlockSize(blockSize);
        dev.setThreadPool(&pool);
        if (!dev.open(QIODevice::WriteOnly)) {
            return QStringLiteral("not opened");
        }
        bool refused = false;
        for (qsizetype pos = 0; pos < data.size() && !refused; pos += 65536) {
            const qsizetype n = qMin<qsizetype>(65536, data.size() - pos);
            refused = dev.write(data.constData() + pos, n) != n;
        }
        // With threads a refusal can surface only after the last write was accepted, so error() is
        // read once close() has waited for the rest.
        dev.close();
        return dev.error() == QFileDevice::WriteError ? dev.errorString() : QStringLiteral("no write error");
    };
    ShortSink sink(accepted);
    QVERIFY(sink.open(QIODevice::WriteOnly));
    // The sink and the file below run through the same lambda; only the expected reason differs.
    QCOMPARE(writeThreaded(&sink), QStringLiteral("The device took no more data"));

    // A file is written from a thread of its own; a full disk (files of this
    // process cannot grow beyond the limit) still fails the stream.
    const QString name = path(QStringLiteral("full.out"));
    QFile::remove(name);
    QFile file(name);
    QVERIFY(file.open(QIODevice::WriteOnly));
    struct rlimit old;
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit limited = old;
    // Only the soft limit is lowered. The hard one stays, so the process may raise the soft limit
    // back without special rights.
    limited.rlim_cur = rlim_t(accepted);
    // Growing a file past the limit raises SIGXFSZ, which by default ends the process. With the
    // signal ignored, write() fails with EFBIG instead, so this has to come before the limit is
    // set.
    const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    // The limit holds for the whole process. The result is kept and checked only after limit and
    // handler are restored, since a failing check leaves the function at once.
    const QString failure = writeThreaded(&file);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldHandler);
    // The reason the writing thread met, not a guess.
    QCOMPARE(failure, QString::fromLocal8Bit(std::strerror(EFBIG)));
    QVERIFY(QFileInfo(name).size() <= accepted);
}

void TestCompression::xzBlocksDecodeInParallel()
{
    const QByteArray data = mixedPayload(3 << 20, 41);
    QVERIFY(LumTest::writeFile(path(QStringLiteral("blocks.bin")), data));
    // 3 MiB in blocks of 200 KiB give 16 blocks. With several threads xz also notes the sizes in
    // the block headers, which liblzma's threaded decoder needs to work on blocks side by side.
    // The output goes to a file, so only the failure marker is looked for.
    QVERIFY(tool(QStringLiteral("xz -T4 --block-size=200KiB -c blocks.bin > blocks.xz")) != "<tool failed>");
    QByteArray compressed = LumTest::readFile(path(QStringLiteral("blocks.xz")));
    for (int threads : {1, 8}) {
        QBuffer in;
        in.setData(compressed);
        LumCompressionDevice dev(&in, false, LumCompressionDevice::XzCompression);
        dev.setThreadCount(threads);
        QVERIFY(dev.open(QIODevice::ReadOnly));
        bool failed = false;
        QVERIFY(readAllFrom(&dev, &failed) == data);
        QVERIFY(!failed);
    }
    // A damaged block fails the read, whichever thread decodes it.
    compressed[compressed.size() / 2] = char(compressed[compressed.size() / 2] ^ 0x55);
    for (int threads : {1, 8}) {
        QBuffer in;
        in.setData(compressed);
        LumCompressionDevice dev(&in, false, LumCompressionDevice::XzCompression);
        dev.setThreadCount(threads);
        QVERIFY(dev.open(QIODevice::ReadOnly));
        bool failed = false;
        const QByteArray got = readAllFrom(&dev, &failed);
        QVERIFY(failed);
        // Blocks before the damaged one may still come out, so the test asks only that the data is
        // incomplete and the error is reported.
        QVERIFY(got.size() < data.size());
        QCOMPARE(dev.error(), QFileDevice::ReadError);
    }
}

void TestCompression::memoryLimitBoundsThreads_data()
{
    QTest::addColumn<bool>("writing");
    QTest::addColumn<qint64>("limit");
    // Checked for equality, not as an upper bound: a limit that leaves room for two threads must
    // not end up with one.
    QTest::addColumn<int>("threads"); // what the coder is given of 8
    constexpr qint64 MiB = 1 << 20;
    QTest::newRow("writing, no limit") << true << qint64(0) << 8;
    QTest::newRow("writing, room for two") << true << 300 * MiB << 2;
    QTest::newRow("writing, room for none") << true << MiB << 1;
    QTest::newRow("reading, no limit") << false << qint64(0) << 8;
    QTest::newRow("reading, room for three") << false << 250 * MiB << 3;
    QTest::newRow("reading, room for none") << false << MiB << 1;
}

// The memory limit leaves the xz coder only the threads it has room for,
// one at least, and the bytes written stay those of one thread.
void TestCompression::memoryLimitBoundsThreads()
{
    QFETCH(bool, writing);
    QFETCH(qint64, limit);
    QFETCH(int, threads);
    const QByteArray data = mixedPayload(3 << 20, 43);
    // Compresses the data as xz and stores in `given` how many threads the filter got. An empty
    // result means that opening or writing failed, and `given` is then left as it was.
    const auto written = [&data](int count, qint64 bytes, int *given) {
        QBuffer out;
        LumCompressionDevice dev(&out, false, LumCompressionDevice::XzCompression);
        dev.setThreadCount(count);
        dev.setBlockSize(1 << 20);
        dev.setMemoryLimit(bytes);
        if (!dev.open(QIODevice::WriteOnly) || dev.write(data) != data.size()) {
            return QByteArray();
        }
        *given = static_cast<LumXzFilter *>(dev.filterBase())->coding().threads;
        dev.close();
        return out.data();
    };
    int given = 0;
    // The reading rows write without a limit, so their input does not depend on the limit under
    // test.
    const QByteArray compressed = written(8, writing ? limit : 0, &given);
    QVERIFY(!compressed.isEmpty());
    if (writing) {
        QCOMPARE(given, threads);
        int one = 0;
        // The reference has one thread and no limit, so neither of the two may change the bytes.
        QVERIFY(written(1, 0, &one) == compressed);
        return;
    }
    QBuffer in;
    in.setData(compressed);
    LumCompressionDevice dev(&in, false, LumCompressionDevice::XzCompression);
    dev.setThreadCount(8);
    dev.setMemoryLimit(limit);
    QVERIFY(dev.open(QIODevice::ReadOnly));
    // Asked right after open(), before anything is decoded: the number is settled by then.
    QCOMPARE(static_cast<LumXzFilter *>(dev.filterBase())->coding().threads, threads);
    bool failed = false;
    QVERIFY(readAllFrom(&dev, &failed) == data);
    QVERIFY(!failed);
}

void TestCompression::streamsDecodeInParallel_data()
{
    QTest::addColumn<Type>("type");
    QTest::addColumn<QByteArray>("compressed");
    QTest::addColumn<QByteArray>("expected"); // empty: only the same as on one thread
    const QByteArray data = mixedPayload(1 << 20, 47);
    for (Type type : {LumCompressionDevice::Bzip2Compression, LumCompressionDevice::GzipCompression}) {
        const char *codec = type == LumCompressionDevice::Bzip2Compression ? "bzip2" : "gzip";
        const QByteArray header = type == LumCompressionDevice::Bzip2Compression
            ? QByteArray("BZh91AY&SY")
            : QByteArray::fromHex("1f8b0800000000000003");
        // Streams or members of 100 kB, as the writer cuts them with that block size.
        const QByteArray streams = compressThreaded(type, data, 1, 100000, nullptr);
        // Not an empty array but a complete stream that decodes to nothing.
        const QByteArray empty = compress(type, QByteArray());
        // One stream that decodes to more than the parallel decoder holds.
        const QByteArray big = compressThreaded(type, QByteArray(9 << 20, 'z'), 1, 16 << 20, nullptr);
        QByteArray damaged = streams;
        damaged[damaged.size() / 2] = char(damaged[damaged.size() / 2] ^ 0x55);
        // Puts the codec in front of the name, so the rows of the two codecs differ in the test
        // log.
        auto row = [codec](const char *name) -> QTestData & { return QTest::addRow("%s: %s", codec, name); };

        row("streams") << type << streams << data;
        row("one stream") << type << compress(type, data) << data;
        row("empty file") << type << QByteArray() << QByteArray();
        row("empty streams around") << type << empty + streams + empty << data;
        row("long stream first") << type << big + streams << QByteArray(9 << 20, 'z') + data;
        row("not compressed") << type << QByteArray("plain text, not compressed at all") << QByteArray();
        row("damaged middle stream") << type << damaged << QByteArray();
        row("cut") << type << streams.left(streams.size() - 100) << QByteArray();
        // The streams are complete here, and only the first 4 bytes of another header follow.
        row("cut in a header") << type << streams + header.left(4) << QByteArray();
        row("trailing bytes") << type << streams + "trailing" << QByteArray();
        // A search for headers alone would take this for one more stream; only decoding shows that
        // none follows.
        row("header look-alike after the end") << type << streams + header + "and nothing of a stream" << QByteArray();
    }
    // Members with names, as the gzip tool joins files, are not cut apart.
    QVERIFY(LumTest::writeFile(path(QStringLiteral("a.txt")), mixedPayload(300000, 3)));
    QVERIFY(LumTest::writeFile(path(QStringLiteral("b.txt")), mixedPayload(200000, 4)));
    const QByteArray joined = tool(QStringLiteral("gzip -c a.txt b.txt"));
    const QByteArray ours = compressThreaded(LumCompressionDevice::GzipCompression, data, 1, 100000, nullptr);
    QTest::newRow("gzip: ours, then the gzip tool's members")
        << Type(LumCompressionDevice::GzipCompression) << ours + joined
        << data + mixedPayload(300000, 3) + mixedPayload(200000, 4);

    // Members of one byte, over a hundred thousand of them: many go to one
    // job, and cutting them apart copies nothing.
    const Type gzip = LumCompressionDevice::GzipCompression;
    const QByteArray small = mixedPayload(150000, 11);
    // A block size of 1 gives each of the 150000 bytes a member of its own.
    const QByteArray tiny = compressThreaded(gzip, small, 1, 1, nullptr);
    // Header and trailer alone take 18 bytes, and the deflated byte brings a member to more than
    // 20. A smaller result would mean that the bytes were not cut apart.
    QVERIFY(tiny.size() > 20 * small.size());
    const QByteArray zeros(8 << 20, '\0');
    // The block size is twice the input, so all 8 MiB of zeros stay in a single member.
    const QByteArray atLimit = compressThreaded(gzip, zeros, 1, 16 << 20, nullptr);
    // Members of 700 kB of zeros: a few decode to more than a job takes.
    const QByteArray sparse = compressThreaded(gzip, zeros, 1, 700000, nullptr);
    QByteArray wrongSize = tiny;
    // A gzip member ends with its uncompressed size in 4 bytes, lowest first. Four bytes before
    // the next header is thus the low byte of that size, in a member some way into the file.
    const qsizetype trailerSize = tiny.indexOf(QByteArray::fromHex("1f8b0800000000000003"), 40000) - 4;
    // The member holds one byte and now claims two, while its data and checksum stay right.
    wrongSize[trailerSize] = char(wrongSize[trailerSize] + 1);
    QByteArray damagedTiny = tiny;
    damagedTiny[tiny.size() / 2] = char(damagedTiny[tiny.size() / 2] ^ 0x21);
    QTest::newRow("gzip: tiny members") << gzip << tiny << small;
    QTest::newRow("gzip: tiny members around ours") << gzip << tiny + ours + tiny << small + data + small;
    QTest::newRow("gzip: tiny members, then one at the limit") << gzip << tiny + atLimit << small + zeros;
    QTest::newRow("gzip: tiny members, then large ones") << gzip << tiny + sparse + tiny << small + zeros + small;
    QTest::newRow("gzip: tiny members, one claims a wrong size") << gzip << wrongSize << QByteArray();
    QTest::newRow("gzip: tiny members, one damaged") << gzip << damagedTiny << QByteArray();
    // Three bytes less cut into the 8 byte trailer of the last member; its data is still whole.
    QTest::newRow("gzip: tiny members, cut") << gzip << tiny.left(tiny.size() - 3) << QByteArray();
    QTest::newRow("gzip: tiny members, cut in a header") << gzip << tiny + tiny.left(5) << QByteArray();
}

// Decoding on several threads must give what one thread gives, byte for
// byte and error for error, whatever the input.
void TestCompression::streamsDecodeInParallel()
{
    QFETCH(Type, type);
    QFETCH(QByteArray, compressed);
    QFETCH(QByteArray, expected);
    // The rows are built in the data function, where a failed compression would pass unnoticed.
    // Its marker starts with '<' and is caught here.
    QCOMPARE(compressed.startsWith('<'), false);
    // What a reader can observe of one decoding, kept so that two thread counts can be compared
    // field by field.
    struct Outcome {
        QByteArray bytes;
        bool failed = false;
        QFileDevice::FileError error = QFileDevice::NoError;
        QString text;
    };
    auto decode = [&](int threads) {
        QBuffer in;
        in.setData(compressed);
        LumCompressionDevice dev(&in, false, type);
        dev.setThreadCount(threads);
        Outcome outcome;
        if (!dev.open(QIODevice::ReadOnly)) {
            return outcome;
        }
        outcome.bytes = readAllFrom(&dev, &outcome.failed);
        outcome.error = dev.error();
        outcome.text = outcome.failed ? dev.errorString() : QString();
        if (!outcome.failed) {
            // Rewinding starts the parallel decoding over.
            bool again = false;
            // Done on the same device after it has reached the end, so state left over from the
            // first pass would show. A decoding that failed is not rewound.
            if (!dev.seek(0) || readAllFrom(&dev, &again) != outcome.bytes || again) {
                outcome.text = QStringLiteral("<rewind differs>");
            }
        }
        return outcome;
    };
    const Outcome one = decode(1);
    const Outcome many = decode(8);
    QCOMPARE(many.failed, one.failed);
    if (one.failed) {
        // How much of a damaged stream comes out before its check fails
        // depends on how the input was handed over; it is the same bytes.
        const qsizetype common = qMin(one.bytes.size(), many.bytes.size());
        QVERIFY(one.bytes.left(common) == many.bytes.left(common));
    } else {
        QCOMPARE(many.bytes.size(), one.bytes.size());
        QVERIFY(many.bytes == one.bytes);
    }
    QCOMPARE(many.error, one.error);
    QCOMPARE(many.text, one.text);
    // The runs have been found equal by now, so checking the single-threaded one against the known
    // data covers both.
    if (!expected.isEmpty()) {
        QVERIFY(!one.failed);
        QVERIFY(one.bytes == expected);
    }
}

void TestCompression::rawDeflateDeviceThreads()
{
    // Without headers gzip is zip's raw deflate: one stream, never members.
    const QByteArray data = mixedPayload(int(5 * LumParallelDeflate::DefaultBlockSize) + 99, 43);
    QThreadPool pool;
    pool.setMaxThreadCount(8);
    // A block size of 0 leaves the default, by which the payload makes five blocks and 99 bytes.
    // The last argument drops the headers.
    const QByteArray single = compressThreaded(LumCompressionDevice::GzipCompression, data, 1, 0, &pool, true);
    QVERIFY(!single.startsWith('<'));
    QCOMPARE(compressThreaded(LumCompressionDevice::GzipCompression, data, 8, 0, &pool, true), single);
    QVERIFY(LumTest::writeFile(path(QStringLiteral("threaded.deflate")), single));
    QVERIFY(tool(QStringLiteral("python3 -c \"import zlib,sys; d=zlib.decompressobj(-15); "
                                "out=d.decompress(open('threaded.deflate','rb').read()); "
                                "assert d.eof and not d.unused_data; sys.stdout.buffer.write(out)\""))
            == data);
    // At most one block: the bytes of one zlib stream, as ever.
    const QByteArray small = data.left(int(LumParallelDeflate::DefaultBlockSize));
    QCOMPARE(compressThreaded(LumCompressionDevice::GzipCompression, small, 8, 0, &pool, true),
             compress(LumCompressionDevice::GzipCompression, small, true));
}

void TestCompression::deflateWholeFromThreads()
{
    const QByteArray data = mixedPayload(700000, 47);
    // The order matters below: first[i] belongs to levels[i], so first[1] is level 0, first[2]
    // level 1 and first[3] level 9.
    const QList<int> levels{-1, 0, 1, 9};
    QList<LumWholeDeflate> first;
    for (int level : levels) {
        first.append(lumDeflateWhole(data.constData(), data.size(), level));
        QVERIFY(first.last().ok);
        QCOMPARE(first.last().crc, LumTest::crc32(data));
    }
    QVERIFY(first[3].bytes.size() < first[2].bytes.size());
    // Stored blocks hold at most 65535 bytes and add 5 each, so 700000 bytes need at least 11 of
    // them and come out longer than the input.
    QVERIFY(first[1].bytes.size() > data.size()); // stored
    // Eight threads at once, each switching levels, give the same bytes.
    std::vector<std::thread> threads;
    // Sized before the threads start, and each thread appends only to its own entry. The list must
    // not be copied while they run: an implicitly shared list would detach on the first access
    // from a thread.
    QList<QList<QByteArray>> got(8);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < levels.size(); ++i) {
                // Thread t starts at another place in the list: thread 5 takes indexes 1, 2, 3, 0,
                // which are levels 0, 1, 9 and -1. Different levels are thus in use at the same
                // time.
                got[t].append(lumDeflateWhole(data.constData(), data.size(), levels[(i + t) % levels.size()]).bytes);
            }
        });
    }
    // All threads are joined before the first check, since a failing check returns and destroying
    // a running std::thread ends the process.
    for (std::thread &thread : threads) {
        thread.join();
    }
    for (int t = 0; t < 8; ++t) {
        for (int i = 0; i < levels.size(); ++i) {
            // The same index formula as in the threads finds the reference for the level used.
            QVERIFY(got[t][i] == first[(i + t) % levels.size()].bytes);
        }
    }
    QVERIFY(LumTest::writeFile(path(QStringLiteral("whole.deflate")), first[0].bytes));
    QVERIFY(tool(QStringLiteral("python3 -c \"import zlib,sys; d=zlib.decompressobj(-15); "
                                "out=d.decompress(open('whole.deflate','rb').read()); "
                                "assert d.eof and not d.unused_data; sys.stdout.buffer.write(out)\""))
            == data);
    // A null pointer is fine with size 0. The result still has to be a complete deflate stream,
    // which the reader below decodes to nothing, and the checksum of no data is 0.
    const LumWholeDeflate empty = lumDeflateWhole(nullptr, 0, -1);
    QVERIFY(empty.ok);
    QCOMPARE(empty.crc, 0u);
    QBuffer in;
    in.setData(empty.bytes);
    std::unique_ptr<LumCompressionDevice> reader(LumCodecs::makeRawDeflateReader(&in, false));
    QCOMPARE(readAllFrom(reader.get()), QByteArray());
}

void TestCompression::seekAcrossMembers_data()
{
    QTest::addColumn<Type>("type");
    QTest::addColumn<int>("threads");
    for (const int threads : {1, 4}) {
        QTest::addRow("gzip, %d threads", threads) << LumCompressionDevice::GzipCompression << threads;
        QTest::addRow("bzip2, %d threads", threads) << LumCompressionDevice::Bzip2Compression << threads;
    }
}

// A file we wrote in members (one per block) reads like one stream: a seek
// lands beyond the first member, and a large read fills the whole buffer.
void TestCompression::seekAcrossMembers()
{
    QFETCH(Type, type);
    QFETCH(int, threads);
    constexpr qint64 BlockSize = 1 << 20;
    // 5 * 1048576 + 777000 gives 6019880 bytes, so the data does not end on a block border.
    const QByteArray data = mixedPayload(int(5 * BlockSize + 777000), 21);
    // Type and thread count are part of the name, so no row reads the file of another.
    const QString fileName = path(QStringLiteral("members-%1-%2").arg(int(type)).arg(threads));
    {
        // The scope ends the writer before the reader opens the same file.
        LumCompressionDevice writer(fileName, type);
        writer.setThreadCount(4);
        writer.setBlockSize(BlockSize);
        QVERIFY(writer.open(QIODevice::WriteOnly));
        QCOMPARE(writer.write(data), qint64(data.size()));
        writer.close();
        QCOMPARE(writer.error(), QFileDevice::NoError);
    }

    LumCompressionDevice reader(fileName, type);
    reader.setThreadCount(threads);
    QVERIFY(reader.open(QIODevice::ReadOnly));
    // Counted in blocks of BlockSize, the reads start at the second byte of the second block, then
    // 5 bytes before the end of the third so that the read crosses into the fourth, then back near
    // the start, and last inside the sixth.
    for (const qint64 at : {BlockSize + 1, 3 * BlockSize - 5, qint64(100), 5 * BlockSize + 5000}) {
        QVERIFY2(reader.seek(at), qPrintable(QString::number(at) + QLatin1String(": ") + reader.errorString()));
        QCOMPARE(reader.pos(), at);
        const QByteArray got = reader.read(4096);
        QVERIFY(got == data.mid(at, 4096));
    }

    QVERIFY(reader.seek(0));
    // More than the five full blocks of 5242880 bytes, so one call has to go on across all their
    // borders instead of stopping at the first.
    constexpr qint64 Large = 5500000;
    QByteArray buffer(Large, Qt::Uninitialized);
    QCOMPARE(reader.read(buffer.data(), Large), Large);
    QVERIFY(buffer == data.left(Large));
    // The next read gets the 519880 bytes left over and not the amount asked for; the one after it
    // returns 0 for the end, not -1 for an error.
    QCOMPARE(reader.read(buffer.data(), Large), qint64(data.size()) - Large);
    QCOMPARE(reader.read(buffer.data(), Large), qint64(0));
}

void TestCompression::largeFileReadAhead_data()
{
    QTest::addColumn<Type>("type");
    addCodecRows(WithNone);
}

// A compressed file of several megabytes is read ahead on a thread of its
// own when the device may use threads: the bytes are those of one thread,
// a seek back to the start reads them again, and the file stands where the
// decoder stopped taking its bytes, at its end.
void TestCompression::largeFileReadAhead()
{
    QFETCH(Type, type);
    QByteArray data(6 << 20, Qt::Uninitialized);
    quint32 x = 5;
    for (char &c : data) {
        // A linear congruential generator, wrapping at 32 bits. Its top byte is used because the
        // low bits of such a generator repeat after short periods.
        x = x * 1664525u + 1013904223u;
        c = char(x >> 24);
    }
    const QByteArray packed = compressThreaded(type, data, 4, 0, nullptr);
    // The read-ahead needs a file of several megabytes, so the bytes must not compress well: 6 MiB
    // have to stay above 5. An error marker from the helper would fail here too.
    QVERIFY(packed.size() > (5 << 20));
    const QString name = path(QStringLiteral("readahead.bin"));
    QVERIFY(LumTest::writeFile(name, packed));
    for (int threads : {1, 4}) {
        // The device owns the file, as the `true` below says. The plain pointer stays valid until
        // the device goes at the end of the round, so it can be asked for its position.
        auto *file = new QFile(name);
        LumCompressionDevice device(file, true, type);
        device.setThreadCount(threads);
        QVERIFY(device.open(QIODevice::ReadOnly));
        QByteArray head(1 << 20, Qt::Uninitialized);
        QCOMPARE(device.read(head.data(), head.size()), qint64(head.size()));
        QVERIFY(head == data.left(head.size()));
        // Goes back when only 1 MiB of 6 was read, so with 4 threads the rewind can meet a
        // read-ahead still at work.
        QVERIFY(device.seek(0));
        bool failed = false;
        const QByteArray all = readAllFrom(&device, &failed);
        QVERIFY(!failed);
        QCOMPARE(all.size(), data.size());
        QVERIFY(all == data);
        QVERIFY(device.atEnd());
        // For the owner of the file, its position is where the compressed data ended, so reading
        // ahead must not leave it elsewhere.
        QCOMPARE(file->pos(), qint64(packed.size()));
    }
    QCOMPARE(LumTest::readFile(name), packed);
}

// Runs the tests with a QCoreApplication, so no display is needed. The class with Q_OBJECT is
// defined in a .cpp, so the moc output is included behind it.
QTEST_GUILESS_MAIN(TestCompression)
#include "tst_compression_parallel.moc"

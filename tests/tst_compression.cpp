// Compression streams: the filters driven directly and through
// LumCompressionDevice, checked against gzip, bzip2, xz, zstd and Python.

#include "testutil.h"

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

using LumTest::ToolResult;

// Tests the compression layer from both ends: filters are stepped by hand with chosen buffer
// sizes, and devices are written and read in uneven pieces. The helpers do the driving and report
// trouble as marker text such as "<error>", as flags in a result struct or as the last step
// result, so the slots can compare plain byte arrays. The slots share one temporary directory;
// initTestCase() must run first, as it writes the source files that later slots name in shell
// commands. Many checks pass bytes to or from a peer tool there. The later slots run the same
// input on one and on several threads and want the same result.
Q_DECLARE_METATYPE(LumCompressionDevice::CompressionType)

namespace {

using Type = LumCompressionDevice::CompressionType;

// Text lines mixed with pseudo-random binary runs, so that every codec has
// both something to squeeze and something it cannot.
QByteArray mixedPayload(int size, quint32 seed = 1)
{
    // The result depends on nothing but size and seed, so a slot can build its expected data a
    // second time with the same arguments instead of keeping it. With one seed, a shorter payload
    // is a prefix of a longer one.
    QByteArray out;
    out.reserve(size + 256);
    quint32 x = seed;
    int line = 0;
    while (out.size() < size) {
        out += "line " + QByteArray::number(line++) + ": the quick brown fox jumps over the lazy dog\n";
        // The counter has already moved on here, so the first binary run follows the seventh line,
        // the one numbered 6, and then one follows every seventh line after that.
        if (line % 7 == 0) {
            for (int i = 0; i < 300; ++i) {
                x = x * 1664525u + 1013904223u;
                // The top byte is taken because the low bits of such a linear generator repeat
                // after short periods and would compress.
                out += char(x >> 24);
            }
        }
    }
    // The loop stops after a whole line or binary run and may overshoot, so the tail is cut to
    // make the size exact.
    out.truncate(size);
    return out;
}

// Writes data through a device into memory. An empty result means that opening or a write failed,
// while "<error>" means that the device held an error after close(). Empty input without
// compression is empty as well, so an empty result alone does not prove a failure.
QByteArray compress(Type type, const QByteArray &data, bool skipHeaders = false, const QByteArray &name = QByteArray())
{
    QByteArray out;
    QBuffer buffer(&out);
    LumCompressionDevice dev(&buffer, false, type);
    if (skipHeaders) {
        dev.setSkipHeaders();
    }
    dev.setOrigFileName(name);
    if (!dev.open(QIODevice::WriteOnly)) {
        qWarning("cannot open for writing");
        return QByteArray();
    }
    // Uneven writes, so that input crosses the work buffer at odd places.
    qsizetype pos = 0;
    int step = 1;
    while (pos < data.size()) {
        // The last piece is cut to what is left, so a payload of 3 bytes goes out as 1 and then 2.
        const qsizetype n = qMin<qsizetype>(step, data.size() - pos);
        if (dev.write(data.constData() + pos, n) != n) {
            qWarning("short write");
            return QByteArray();
        }
        pos += n;
        // The steps run 1, 4, 13, 40, 121 and so on, which covers tiny writes first and writes
        // larger than any fixed buffer later, without many calls for a big payload.
        step = step * 3 + 1;
    }
    dev.close();
    // The error is looked at after close(), since finishing a stream still writes bytes and can
    // fail when every write() before it succeeded.
    return dev.error() == QFileDevice::NoError ? out : QByteArray("<error>");
}

// What came out of one decoding run. Bytes read before a failure stay in data, so a test can check
// that they are a correct prefix.
struct Decoded {
    QByteArray data;
    bool sawError = false;
    QFileDevice::FileError error = QFileDevice::NoError;
    QString errorString;
};

// Reads a compressed byte array to its end through a device, asking for readSize bytes at a time.
// It stops at the first negative result, which sets sawError, or at 0, which is a regular end.
Decoded decompress(Type type, const QByteArray &compressed, bool skipHeaders = false, int readSize = 5000)
{
    Decoded result;
    QBuffer buffer;
    buffer.setData(compressed);
    LumCompressionDevice dev(&buffer, false, type);
    if (skipHeaders) {
        dev.setSkipHeaders();
    }
    // When opening fails, error and errorString keep their defaults; sawError is the member that
    // tells of it.
    if (!dev.open(QIODevice::ReadOnly)) {
        result.sawError = true;
        return result;
    }
    QByteArray chunk(readSize, Qt::Uninitialized);
    for (;;) {
        const qint64 n = dev.read(chunk.data(), chunk.size());
        if (n < 0) {
            result.sawError = true;
            break;
        }
        if (n == 0) {
            break;
        }
        // A read may return less than was asked for, so just the first n bytes of the chunk are
        // kept.
        result.data += chunk.left(n);
    }
    result.error = dev.error();
    result.errorString = dev.errorString();
    return result;
}

// Collects the warnings of the library's logging category.
class LogCapture
{
public:
    // Clearing the list here means that a capture starts empty even though the list is shared by
    // all instances. Captures must not overlap, because a second one would wipe the messages of
    // the first.
    LogCapture()
    {
        messages().clear();
        previous = qInstallMessageHandler(&LogCapture::handler);
    }
    // Puts the earlier handler back. The texts stay in the static list until the next capture
    // starts.
    ~LogCapture() { qInstallMessageHandler(previous); }
    // The list is static because a Qt message handler is a plain function pointer and has no
    // object to store into.
    static QStringList &messages()
    {
        static QStringList list;
        return list;
    }
    bool contains(const QString &text) const
    {
        for (const QString &m : messages()) {
            if (m.contains(text)) {
                return true;
            }
        }
        return false;
    }

private:
    static void handler(QtMsgType, const QMessageLogContext &context, const QString &message)
    {
        // Messages of other categories are dropped and not passed on to the previous handler, so
        // nothing else is printed while a capture lives. A message may come without a category,
        // hence the null check before the comparison.
        if (context.category && qstrcmp(context.category, "lx.archive") == 0) {
            messages().append(message);
        }
    }
    QtMessageHandler previous = nullptr;
};

// Accepts writes until a byte limit, then only part of one.
class ShortSink : public QIODevice
{
public:
    // limit is the total number of bytes taken over the life of the sink, not a limit for one
    // write.
    explicit ShortSink(qint64 limit)
        : m_left(limit)
    {
    }
    bool isSequential() const override { return true; }

protected:
    // The sink is for writing only, so a read fails.
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *, qint64 len) override
    {
        // With a limit of 10000 and 8000 bytes already taken, a write of 12000 returns 2000 and
        // later ones return 0. The result is never negative, so a caller has to compare it with
        // the length it passed to notice the failure.
        const qint64 n = qMin(len, m_left);
        m_left -= n;
        return n;
    }

private:
    qint64 m_left;
};

// Runs a filter over all of `input` in one direction with the given buffer
// sizes, as a driver without a device would.
QByteArray driveFilter(LumFilterBase *filter, const QByteArray &input, bool encode, uint outSize,
                       LumFilterBase::StepResult *last = nullptr)
{
    QByteArray out;
    QByteArray buffer(int(outSize), Qt::Uninitialized);
    // The filter gets the address of the bytes, not a copy. Once this function has returned, a
    // caller must set new input before it steps the filter again. The filter must have been opened
    // beforehand; neither headers nor terminate() are handled here.
    filter->setInputBuffer(input.constData(), uint(input.size()));
    filter->setOutputBuffer(buffer.data(), outSize);
    LumFilterBase::StepResult r = LumFilterBase::StepOk;
    // The bound keeps a filter that makes no progress from hanging the test. If it is reached, the
    // last result is still StepOk, and a caller that expects StepEnd fails.
    for (int guard = 0; guard < 1000000; ++guard) {
        // The whole input is in place from the start, so an encoder is told to finish from its
        // first step on.
        r = encode ? filter->encodeStep(true) : filter->decodeStep();
        // The output is gathered before the result is judged, because the step that reports the
        // end, or an error, may have produced bytes too.
        out += buffer.left(int(outSize - filter->outputRemaining()));
        // The same memory is handed back as an empty buffer. This is needed after each step, as a
        // full buffer would leave the filter no room to go on.
        filter->setOutputBuffer(buffer.data(), outSize);
        if (r != LumFilterBase::StepOk) {
            break;
        }
    }
    if (last) {
        *last = r;
    }
    return out;
}

// Raw deflate of `data` through LumParallelDeflate, fed in uneven pieces.
struct ParallelDeflated {
    QByteArray bytes;
    quint32 crc = 0;
    qint64 bytesIn = 0;
    qint64 bytesOut = 0;
    // Starts as false and becomes true only if all writes and finish() succeeded.
    bool ok = false;
};

ParallelDeflated parallelDeflate(const QByteArray &data, int level, qint64 blockSize, int threads, QThreadPool *pool)
{
    ParallelDeflated result;
    // The sink appends to result, which is declared before the deflater and so outlives it. It
    // accepts everything; refusals are tested in parallelRawDeflateSinkFailure().
    LumParallelDeflate deflate(
        [&result](const char *p, qint64 n) {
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
        // The pieces are 1, 8, 43, 218 bytes and so on, so that block borders fall inside writes
        // and late writes can span several blocks.
        step = step * 5 + 3;
    }
    // finish() is skipped when a write has failed. The checksum and the totals are read after it,
    // since bytesOut has to cover the end of the stream as well.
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
    QByteArray out;
    QBuffer buffer(&out);
    LumCompressionDevice dev(&buffer, false, type);
    if (skipHeaders) {
        dev.setSkipHeaders();
    }
    dev.setThreadCount(threads);
    // A block size of 0 is what the tables pass for the default blocks.
    dev.setBlockSize(blockSize);
    dev.setThreadPool(pool);
    if (!dev.open(QIODevice::WriteOnly)) {
        // The failure markers here start with '<'. None of the gzip, bzip2, xz and zstd signatures
        // does, so callers can spot a failure from the first byte.
        return QByteArray("<open failed>");
    }
    qsizetype pos = 0;
    qsizetype step = 7;
    while (pos < data.size()) {
        const qsizetype n = qMin<qsizetype>(step, data.size() - pos);
        if (dev.write(data.constData() + pos, n) != n) {
            return QByteArray("<short write>");
        }
        pos += n;
        // The pieces grow from 7 over 22 and 67 bytes up to a cap of 3 MiB, so one write can hold
        // many small blocks at once.
        step = qMin<qsizetype>(step * 3 + 1, 3 << 20);
    }
    dev.close();
    return dev.error() == QFileDevice::NoError ? out : QByteArray("<error>");
}

// The bytes of the filter driven alone, the way a device without threads
// drives it: header, the input, then the end of the stream on its own.
QByteArray encodeWithFilter(Type type, const QByteArray &data)
{
    // The caller owns the filter that the factory returns; the smart pointer frees it on each of
    // the return paths.
    std::unique_ptr<LumFilterBase> filter(LumCompressionDevice::filterForCompressionType(type));
    if (!filter || !filter->openStream(QIODevice::WriteOnly)) {
        return QByteArray("<no filter>");
    }
    QByteArray out;
    QByteArray buffer(8192, Qt::Uninitialized);
    filter->setInputBuffer(data.constData(), uint(data.size()));
    // The output buffer has to be set before putHeader(), which writes the header into it. The
    // first gathering in the loop then picks up header and data together.
    filter->setOutputBuffer(buffer.data(), uint(buffer.size()));
    filter->putHeader(QByteArray());
    for (int guard = 0; guard < 1000000; ++guard) {
        // The step is told to finish only when the input has run out, so data and end of stream go
        // in with separate calls. Empty input finishes on the first step. Merging the two could
        // change the bytes, and belowOneBlockAsEver() compares them exactly.
        const bool finish = filter->inBufferEmpty();
        const LumFilterBase::StepResult r = filter->encodeStep(finish);
        out += buffer.left(buffer.size() - qsizetype(filter->outputRemaining()));
        filter->setOutputBuffer(buffer.data(), uint(buffer.size()));
        if (r != LumFilterBase::StepOk) {
            // StepEnd is the one good way out of the loop; any other result that is not StepOk
            // becomes a marker.
            return r == LumFilterBase::StepEnd ? out : QByteArray("<error>");
        }
        if (finish) {
            filter->setInputBuffer(nullptr, 0);
        }
    }
    // Reached only if a million steps did not end the stream.
    return QByteArray("<endless>");
}

// Gzip headers carry the time of writing; the rest must match.
QByteArray withoutGzipTime(QByteArray gzip)
{
    // Bytes 4 to 7 of a gzip header hold the time. The size check keeps the replacement inside the
    // array, and other formats fail the signature check and pass through unchanged. Only the first
    // member is treated.
    if (gzip.size() >= 8 && gzip.startsWith("\x1f\x8b")) {
        gzip.replace(4, 4, QByteArray(4, '\0'));
    }
    return gzip;
}

} // namespace

// QTest calls the private slots in the order of their declaration and, before a test, the slot of
// the same name with _data to build its table. A slot without such a partner runs once. Rows of
// one test run one after the other on the same object, and they share m_dir.
class TestCompression : public QObject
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
    void fileNameDeviceRoundTrip();
    void openFailures();

    void readToolOutput_data();
    void readToolOutput();
    void toolsAcceptOurOutput_data();
    void toolsAcceptOurOutput();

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

    void seekAndRewind_data();
    void seekAndRewind();
    void atEndAfterLastByte();
    void shortWrite();
    void noCompressionCopies();

    void bzip2WrongMagic();
    void zstdSteps();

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
    void zipLzmaAgainstPython_data();
    void zipLzmaAgainstPython();
    void rawDeflateDevicesAgainstPython();
    void lzmaPropertyBytes();
    void compressionMimeNames_data();
    void compressionMimeNames();

    void legacyLzmaByName_data();
    void legacyLzmaByName();
    void legacyLzmaByMimeName_data();
    void legacyLzmaByMimeName();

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
    void streamsDecodeInParallel_data();
    void streamsDecodeInParallel();
    void rawDeflateDeviceThreads();
    void deflateWholeFromThreads();

private:
    QString path(const QString &name) const { return m_dir.filePath(name); }
    // Runs a shell command inside the temporary directory, so commands can use bare file names,
    // and returns its standard output. For a failure it returns a marker instead. With several
    // commands joined by semicolons or pipes the shell reports the status of the last one only.
    QByteArray tool(const QString &command)
    {
        const ToolResult r = LumTest::run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command}, m_dir.path());
        if (!r.ok()) {
            qWarning("%s failed: %s", qPrintable(command), r.err.constData());
        }
        return r.ok() ? r.out : QByteArray("<tool failed>");
    }

    // Shared by all slots and removed with the object. Slots that reuse a file name write the file
    // before they read it; small.bin, large.bin, other.bin and empty.bin must stay as
    // initTestCase() wrote them.
    QTemporaryDir m_dir;
};

void TestCompression::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // A missing tool fails the run here, and QTest then runs none of the test slots. Tools that
    // only some rows need, such as pigz, are looked for in the slots concerned.
    for (const char *name : {"gzip", "bzip2", "xz", "zstd", "python3"}) {
        if (!LumTest::hasTool(QLatin1String(name))) {
            QFAIL(qPrintable(QStringLiteral("missing tool: %1").arg(QLatin1String(name))));
        }
    }
    // Each file has its own seed, so that streams joined in the wrong order would give different
    // bytes and not merely a different length.
    QVERIFY(LumTest::writeFile(path(QStringLiteral("small.bin")), mixedPayload(3000, 7)));
    QVERIFY(LumTest::writeFile(path(QStringLiteral("large.bin")), mixedPayload(300000, 3)));
    QVERIFY(LumTest::writeFile(path(QStringLiteral("other.bin")), mixedPayload(40000, 11)));
    QVERIFY(LumTest::writeFile(path(QStringLiteral("empty.bin")), QByteArray()));
}

void TestCompression::filterDefaults_data()
{
    QTest::addColumn<Type>("type");
    QTest::newRow("gzip") << LumCompressionDevice::GzipCompression;
    QTest::newRow("bzip2") << LumCompressionDevice::Bzip2Compression;
    QTest::newRow("xz") << LumCompressionDevice::XzCompression;
    QTest::newRow("none") << LumCompressionDevice::NoCompression;
    QTest::newRow("zstd") << LumCompressionDevice::ZstdCompression;
}

void TestCompression::filterDefaults()
{
    QFETCH(Type, type);
    std::unique_ptr<LumFilterBase> filter(LumCompressionDevice::filterForCompressionType(type));
    QVERIFY(filter);
    QCOMPARE(filter->filterFlags(), LumFilterBase::HeadersOn);
    QCOMPARE(filter->device(), nullptr);
    // Mode 0 stands for a filter that is not open. The modes 1 and 2 used below have the values of
    // QIODevice::ReadOnly and WriteOnly, and 3 is their combination.
    QCOMPARE(filter->streamMode(), 0);
    // The filter without compression is left out of the refusal check, so nothing is promised here
    // about mode 3 for it.
    if (type != LumCompressionDevice::NoCompression) {
        QVERIFY(!filter->openStream(3)); // read-write is no codec mode
        QCOMPARE(filter->streamMode(), 0);
    }
    QVERIFY(filter->openStream(1));
    QCOMPARE(filter->streamMode(), 1);
    // Opened a second time with no terminate() in between: the filter has to give up the decoder
    // and take the new direction.
    QVERIFY(filter->openStream(2));
    QCOMPARE(filter->streamMode(), 2);
}

void TestCompression::filterDeletesDeviceOnlyWithAutoDelete()
{
    // A QPointer turns null when its object is destroyed, which is how the test sees the deletion
    // without touching freed memory.
    QPointer<QBuffer> owned = new QBuffer;
    QBuffer kept;
    {
        std::unique_ptr<LumFilterBase> a(
            LumCompressionDevice::filterForCompressionType(LumCompressionDevice::GzipCompression));
        std::unique_ptr<LumFilterBase> b(
            LumCompressionDevice::filterForCompressionType(LumCompressionDevice::XzCompression));
        // The flag decides about ownership: with true the filter deletes the device in its
        // destructor, with false the device stays with the caller, here on the stack. The inner
        // block ends the life of both filters before the checks.
        a->setDevice(owned, true);
        b->setDevice(&kept, false);
        QCOMPARE(a->device(), owned.data());
    }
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
    // Ten bytes against four of room: the first step leaves six, the encoding step below takes
    // four more and leaves two.
    filter->setInputBuffer(input, 10);
    filter->setOutputBuffer(out, 4);
    QCOMPARE(filter->decodeStep(), LumFilterBase::StepOk);
    QCOMPARE(QByteArray(out, 4), QByteArray("0123"));
    QCOMPARE(filter->inputRemaining(), 6u);
    QVERIFY(filter->outBufferFull());
    QCOMPARE(filter->decodeStep(), LumFilterBase::StepOk); // no room: nothing copied
    QCOMPARE(filter->inputRemaining(), 6u);
    filter->setOutputBuffer(out, 4);
    // Told to finish, the step still answers StepOk because two input bytes are left. This filter
    // copies in the same way for both directions, so the encoding step goes on where the decoding
    // one stopped.
    QCOMPARE(filter->encodeStep(true), LumFilterBase::StepOk);
    QCOMPARE(QByteArray(out, 4), QByteArray("4567"));
    filter->setInputBuffer(nullptr, 0);
    QVERIFY(filter->inBufferEmpty());
    // The output buffer is still full here. An empty input alone is enough for StepEnd.
    QCOMPARE(filter->decodeStep(), LumFilterBase::StepEnd);
    QVERIFY(filter->checkHeader());
    QVERIFY(filter->putHeader("name"));
    QVERIFY(filter->terminate());
}

void TestCompression::filterForCompressionType()
{
    // Values outside the handled types give a null pointer, so callers have to check the result
    // before they use it.
    QCOMPARE(LumCompressionDevice::filterForCompressionType(static_cast<Type>(5)), nullptr);
    QCOMPARE(LumCompressionDevice::filterForCompressionType(static_cast<Type>(-1)), nullptr);
    // The xz filter carries openCodec for the raw 7z codings.
    std::unique_ptr<LumFilterBase> xz(
        LumCompressionDevice::filterForCompressionType(LumCompressionDevice::XzCompression));
    // The cast is valid because the factory returns a LumXzFilter for the xz type. The property
    // byte 0x16 stands for a dictionary of 8 MiB.
    QVERIFY(static_cast<LumXzFilter *>(xz.get())->openCodec(1, LumXzFilter::RawLzma2, QByteArray(1, 0x16)));
}

void TestCompression::terminateWithoutOpen_data()
{
    QTest::addColumn<Type>("type");
    QTest::addColumn<bool>("expected");
    QTest::newRow("gzip") << LumCompressionDevice::GzipCompression << true;
    QTest::newRow("bzip2") << LumCompressionDevice::Bzip2Compression << false;
    QTest::newRow("xz") << LumCompressionDevice::XzCompression << false;
    QTest::newRow("zstd") << LumCompressionDevice::ZstdCompression << false;
    QTest::newRow("none") << LumCompressionDevice::NoCompression << true;
}

void TestCompression::terminateWithoutOpen()
{
    QFETCH(Type, type);
    QFETCH(bool, expected);
    std::unique_ptr<LumFilterBase> filter(LumCompressionDevice::filterForCompressionType(type));
    // What terminate() returns without an open stream differs by codec: gzip and the plain copy
    // report success, the other three report failure. Callers that share code between filters
    // cannot treat false as a write or read error by itself.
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
    // The old lzma name and the xz name share one type, so the type alone cannot tell which
    // container to write. legacyLzmaByMimeName() covers how the name settles that.
    QTest::newRow("x-lzma") << "application/x-lzma" << LumCompressionDevice::XzCompression;
    QTest::newRow("x-xz") << "application/x-xz" << LumCompressionDevice::XzCompression;
    QTest::newRow("zstd") << "application/zstd" << LumCompressionDevice::ZstdCompression;
    QTest::newRow("compressed-tar") << "application/x-compressed-tar" << LumCompressionDevice::GzipCompression;
    QTest::newRow("bzip-tar") << "application/x-bzip-compressed-tar" << LumCompressionDevice::Bzip2Compression;
    QTest::newRow("xz-tar") << "application/x-xz-compressed-tar" << LumCompressionDevice::XzCompression;
    // The zstd tar name is not mapped here, unlike those for gzip, bzip2 and xz.
    // LumCodecs::compressionMimeName() does resolve it, as compressionMimeNames() checks, so the
    // two lookups are not interchangeable.
    QTest::newRow("zstd-tar") << "application/x-zstd-compressed-tar" << LumCompressionDevice::NoCompression;
    // The comparison is case-sensitive, in contrast to the file name endings in
    // typeFromFileName_data().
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
    // The short form for gzipped tar files is not recognised, while .tlz below is.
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
    // None of these files exists. The constructor settles the type from the name and creates
    // filter and QFile without opening anything, and a name without a known ending still gets a
    // filter, the one that copies.
    LumCompressionDevice dev(path(name));
    QCOMPARE(dev.compressionType(), type);
    QVERIFY(dev.filterBase());
    QVERIFY(qobject_cast<QFile *>(dev.filterBase()->device()));
}

void TestCompression::fileNameDeviceRoundTrip()
{
    // The file is written and read by the same device object, then read by zstd and by a second
    // device that is given its type, which shows that neither object state nor the name is needed
    // to decode it.
    const QByteArray data = mixedPayload(50000, 5);
    const QString file = path(QStringLiteral("roundtrip.txt.zst"));
    {
        LumCompressionDevice dev(file);
        QVERIFY(dev.open(QIODevice::WriteOnly));
        QCOMPARE(dev.write(data), qint64(data.size()));
        dev.close();
        QCOMPARE(dev.error(), QFileDevice::NoError);
        // Opened again after close, and for the other direction.
        QVERIFY(dev.open(QIODevice::ReadOnly));
        QCOMPARE(dev.readAll(), data);
    }
    QCOMPARE(tool(QStringLiteral("zstd -dc roundtrip.txt.zst")), data);
    LumCompressionDevice byType(file, LumCompressionDevice::ZstdCompression);
    QVERIFY(byType.open(QIODevice::ReadOnly));
    QCOMPARE(byType.readAll(), data);
}

void TestCompression::openFailures()
{
    LumCompressionDevice missing(path(QStringLiteral("no/such/dir/file.gz")));
    QVERIFY(!missing.open(QIODevice::ReadOnly));
    // A file that cannot be opened has to leave both an error code and a text, as callers show the
    // text to the user.
    QCOMPARE(missing.error(), QFileDevice::OpenError);
    QVERIFY(!missing.errorString().isEmpty());

    // With an unknown type there is no filter, and open() has to refuse instead of using the null
    // pointer. The name ending in .gz does not step in for the type.
    LumCompressionDevice noFilter(path(QStringLiteral("x.gz")), static_cast<Type>(9));
    QVERIFY(!noFilter.open(QIODevice::WriteOnly));
    QCOMPARE(noFilter.filterBase(), nullptr);

    QBuffer buffer;
    LumCompressionDevice readWrite(&buffer, false, LumCompressionDevice::XzCompression);
    // A codec works in one direction, so opening for both is refused and leaves the device closed.
    QVERIFY(!readWrite.open(QIODevice::ReadWrite));
    QVERIFY(!readWrite.isOpen());
}

void TestCompression::readToolOutput_data()
{
    QTest::addColumn<Type>("type");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QStringList>("sources");
    QTest::addColumn<bool>("skipHeaders");
    const QString zlibPy = QStringLiteral(
        "python3 -c \"import sys,zlib; sys.stdout.buffer.write(zlib.compress(open(sys.argv[1],'rb').read()))\" ");
    // The window argument -15 asks zlib for raw deflate, without header and checksum. These rows
    // set the skip flag, as raw data cannot be recognised from its first bytes.
    const QString rawPy = QStringLiteral(
        "python3 -c \"import sys,zlib; c=zlib.compressobj(9,zlib.DEFLATED,-15); d=open(sys.argv[1],'rb').read(); "
        "sys.stdout.buffer.write(c.compress(d)+c.flush())\" ");
    struct Tool {
        const char *name;
        Type type;
        QString command; // %1 is the source file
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
        {"python zlib", LumCompressionDevice::GzipCompression, zlibPy + QStringLiteral("%1"), false},
        {"python raw deflate", LumCompressionDevice::GzipCompression, rawPy + QStringLiteral("%1"), true},
    };
    // Ten tools times three sources give 30 rows. The empty source checks that a stream without
    // content ends cleanly and is not taken for a truncated one.
    for (const Tool &t : tools) {
        for (const char *source : {"empty.bin", "small.bin", "large.bin"}) {
            // The row name is formatted and copied by addRow(), so it does not depend on the loop
            // variables after the call.
            QTest::addRow("%s %s", t.name, source)
                << t.type << t.command.arg(QLatin1String(source)) << QStringList{QLatin1String(source)} << t.skip;
        }
    }
    // Concatenated streams: members, frames and files one after the other.
    QTest::newRow("gzip -c a b") << LumCompressionDevice::GzipCompression << "gzip -c small.bin large.bin"
                                 << QStringList{"small.bin", "large.bin"} << false;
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
    QVERIFY(compressed != "<tool failed>");
    QByteArray expected;
    for (const QString &s : sources) {
        // Joined streams must decode to the contents of their sources in order, with no sign of
        // the border between them.
        expected += LumTest::readFile(path(s));
    }
    // One size takes a file of 300000 bytes in few calls, the other asks for an odd 4097 bytes, so
    // that decoder output and read requests do not line up.
    for (int readSize : {1 << 20, 4097}) {
        const Decoded d = decompress(type, compressed, skipHeaders, readSize);
        QVERIFY2(!d.sawError, qPrintable(d.errorString));
        // The sizes are compared first because a mismatch then prints two numbers, while the
        // comparison of the bytes below only says that it failed.
        QCOMPARE(d.data.size(), expected.size());
        QVERIFY(d.data == expected);
        QCOMPARE(d.error, QFileDevice::NoError);
    }
}

void TestCompression::toolsAcceptOurOutput_data()
{
    QTest::addColumn<Type>("type");
    QTest::addColumn<QString>("test");
    QTest::addColumn<QString>("unpack");
    QTest::addColumn<int>("size");
    struct Tool {
        const char *name;
        Type type;
        const char *test;
        const char *decompress;
    };
    const Tool tools[] = {
        {"gzip", LumCompressionDevice::GzipCompression, "gzip -t", "gzip -dc"},
        {"bzip2", LumCompressionDevice::Bzip2Compression, "bzip2 -t", "bzip2 -dc"},
        {"xz", LumCompressionDevice::XzCompression, "xz -t", "xz -dc"},
        {"zstd", LumCompressionDevice::ZstdCompression, "zstd -q -t", "zstd -q -dc"},
        {"none", LumCompressionDevice::NoCompression, "true", "cat"},
    };
    for (const Tool &t : tools) {
        // The sizes cover an empty stream, a single byte, one full buffer of 8192 bytes and inputs
        // that need many buffers.
        for (int size : {0, 1, 8192, 100000, 1500000}) {
            QTest::addRow("%s %d", t.name, size)
                << t.type << QString::fromLatin1(t.test) << QString::fromLatin1(t.decompress) << size;
        }
    }
}

void TestCompression::toolsAcceptOurOutput()
{
    QFETCH(Type, type);
    QFETCH(QString, test);
    QFETCH(QString, unpack);
    QFETCH(int, size);
    const QByteArray data = mixedPayload(size, 9);
    // The name is passed for every type, although only gzip has a place for it in its header; the
    // other formats must not be disturbed by it.
    const QByteArray compressed = compress(type, data, false, "payload.bin");
    QVERIFY(compressed != "<error>");
    QVERIFY(LumTest::writeFile(path(QStringLiteral("ours")), compressed));
    const ToolResult check =
        LumTest::run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), test + QStringLiteral(" < ours")}, m_dir.path());
    QVERIFY2(check.ok(), check.err.constData());
    const QByteArray back = tool(unpack + QStringLiteral(" < ours"));
    QCOMPARE(back.size(), data.size());
    QVERIFY(back == data);
    // And back through the device itself.
    QVERIFY(decompress(type, compressed).data == data);
}

void TestCompression::gzipHeaderExample()
{
    const QByteArray out = compress(LumCompressionDevice::GzipCompression, "abc", false, "abc.txt");
    // The fixed header takes 10 bytes, the name with its zero byte 8 and the trailer 8. The
    // deflate data comes on top, hence more than 26.
    QVERIFY(out.size() > 10 + 8 + 8);
    // The fourth byte is the flag byte, and its value 8 says that a file name follows the fixed
    // header.
    QCOMPARE(out.left(4), QByteArray("\x1f\x8b\x08\x08", 4));
    // The time is stored with its lowest byte first. The last byte is widened to unsigned before
    // the shift, since shifting a byte of 0x80 or more by 24 would run into the sign bit of an
    // int.
    const quint32 mtime = quint8(out[4]) | quint8(out[5]) << 8 | quint8(out[6]) << 16 | quint32(quint8(out[7])) << 24;
    // The time is taken when the header is written, so it can only be compared within a margin.
    QVERIFY(qAbs(qint64(mtime) - QDateTime::currentSecsSinceEpoch()) < 100);
    // No extra flags, and 3 for Unix as the system. The explicit lengths here and below are needed
    // because the literals contain zero bytes, at which the usual constructor would stop.
    QCOMPARE(out.mid(8, 2), QByteArray("\x00\x03", 2));
    QCOMPARE(out.mid(10, 8), QByteArray("abc.txt\0", 8));
    // zlib's default level makes 5 bytes of deflate data for "abc".
    QCOMPARE(out.mid(18).toHex(),
             QByteArray("4b4c4a0600"
                        "c2412435"
                        "03000000"));
    QVERIFY(LumTest::writeFile(path(QStringLiteral("abc.gz")), out));
    QCOMPARE(tool(QStringLiteral("gzip -dc abc.gz")), QByteArray("abc"));
    // With -N gzip lists the stored name instead of deriving one from abc.gz, and the name is the
    // fourth column of the last line.
    QCOMPARE(tool(QStringLiteral("gzip -lN abc.gz | tail -n 1 | awk '{print $4}'")).trimmed(), QByteArray("abc.txt"));

    // Nothing written: still a complete, empty gzip file (header, end block, trailer).
    const QByteArray empty = compress(LumCompressionDevice::GzipCompression, QByteArray(), false, "e");
    // The first two bytes are the name "e" and its zero byte. Then come a final deflate block that
    // holds nothing but its end mark, a checksum of 0 and a length of 0.
    QCOMPARE(empty.mid(10).toHex(),
             QByteArray("6500"
                        "0300"
                        "00000000"
                        "00000000"));
}

void TestCompression::gzipLongNameStaysInBuffer()
{
    // The name is more than twice as long as the output buffer, so the header cannot hold it
    // whole.
    const QByteArray longName(20000, 'n');
    const QByteArray data = mixedPayload(20000);
    const QByteArray out = compress(LumCompressionDevice::GzipCompression, data, false, longName);
    QVERIFY(out.size() > 8192);
    // The search starts at 10 because the fixed header has zero bytes of its own. The first zero
    // byte after it ends the name.
    const int nameEnd = out.indexOf('\0', 10);
    QVERIFY(nameEnd > 10);
    // Index 8191 is the last one in a buffer of 8192 bytes: name and terminator have to fit into
    // the first buffer, and the rest of the name is dropped.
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
    // Signature and method look right, but five bytes are fewer than the ten of the fixed header,
    // so the input counts as plain data and comes back unchanged.
    QTest::newRow("short gzip-like") << QByteArray("\x1f\x8b\x08\x00\x00", 5);
    QTest::newRow("one byte") << QByteArray("x");
    QTest::newRow("empty") << QByteArray();
}

void TestCompression::gzipPassThrough()
{
    QFETCH(QByteArray, input);
    const Decoded d = decompress(LumCompressionDevice::GzipCompression, input);
    // Data that is not gzip is handed through by the device without an error, so a caller cannot
    // take a successful read as proof that the input was compressed.
    QVERIFY(!d.sawError);
    QCOMPARE(d.data, input);
}

void TestCompression::gzipZlibFraming()
{
    const QByteArray data = mixedPayload(70000);
    QVERIFY(LumTest::writeFile(path(QStringLiteral("z.bin")), data));
    const QByteArray wrapped = tool(QStringLiteral(
        "python3 -c \"import sys,zlib; sys.stdout.buffer.write(zlib.compress(open('z.bin','rb').read(), 6))\""));
    // Through the device with normal headers ...
    QVERIFY(decompress(LumCompressionDevice::GzipCompression, wrapped).data == data);
    // ... and through the filter with explicit zlib framing.
    std::unique_ptr<LumFilterBase> filter(
        LumCompressionDevice::filterForCompressionType(LumCompressionDevice::GzipCompression));
    // The flags are set before openStream(), which picks the decoder from them. That is also where
    // unknown flags are turned down below.
    filter->setFilterFlags(LumFilterBase::ZlibHeader);
    QVERIFY(filter->openStream(1));
    LumFilterBase::StepResult last;
    QVERIFY(driveFilter(filter.get(), wrapped, false, 1000, &last) == data);
    QCOMPARE(last, LumFilterBase::StepEnd);
    // Flags beyond the known ones are refused.
    filter->setFilterFlags(static_cast<LumFilterBase::FilterFlags>(3));
    QVERIFY(!filter->openStream(1));
}

void TestCompression::gzipRawDeflate()
{
    const QByteArray data = mixedPayload(100000);
    // The name has nowhere to go without a header, so it must leave no trace in the output.
    const QByteArray raw = compress(LumCompressionDevice::GzipCompression, data, true, "ignored");
    QVERIFY(!raw.startsWith("\x1f\x8b"));
    QVERIFY(LumTest::writeFile(path(QStringLiteral("raw.deflate")), raw));
    QVERIFY(LumTest::writeFile(path(QStringLiteral("raw.expected")), data));
    // Python prints whether the bytes match and how many were left after the final block. A 0
    // there proves that no trailer follows the raw stream.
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
    // The size is chosen so that the trailer does not fit: 19 bytes less 11 for the header and 5
    // for the data leave 3, and the trailer needs 8.
    char first[19];
    filter->setOutputBuffer(first, sizeof first);
    filter->setInputBuffer("abc", 3);
    QVERIFY(filter->putHeader(QByteArray()));
    // The empty name still costs its zero byte, so the header is 10 + 1 bytes long.
    QCOMPARE(filter->outputRemaining(), 19u - 11u);
    // Header (11) and deflate data (5) leave 3 bytes: too few for the trailer.
    QCOMPARE(filter->encodeStep(true), LumFilterBase::StepOk);
    // The three free bytes stay unused. The trailer is not split between buffers, so the filter
    // must be given at least 8 bytes of room for its last step.
    QCOMPARE(filter->outputRemaining(), 3u);
    char second[64];
    filter->setOutputBuffer(second, sizeof second);
    // The deflate data is already finished, so this step adds just the trailer: the checksum and
    // then the length 3, both with the lowest byte first.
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
    QTest::newRow("gzip") << LumCompressionDevice::GzipCompression << "gzip -c large.bin"
                          << "corrupt";
    QTest::newRow("bzip2") << LumCompressionDevice::Bzip2Compression << "bzip2 -c large.bin"
                           << "bzDecompress error, data integrity error";
    // The warning column holds a part of the text that the filter logs, not the whole message. The
    // bzip2 row is more exact than the others.
    QTest::newRow("xz") << LumCompressionDevice::XzCompression << "xz -c large.bin"
                        << "corrupt";
    QTest::newRow("lzma") << LumCompressionDevice::XzCompression << "xz --format=lzma -c large.bin"
                          << "corrupt";
    QTest::newRow("zstd") << LumCompressionDevice::ZstdCompression << "zstd -q -c large.bin"
                          << "ZSTD_decompressStream returned";
}

void TestCompression::corruptInput()
{
    QFETCH(Type, type);
    QFETCH(QString, command);
    QFETCH(QString, warning);
    QByteArray compressed = tool(command);
    const QByteArray original = LumTest::readFile(path(QStringLiteral("large.bin")));
    // The first place lies well inside the compressed data. The second changes four bytes starting
    // nine from the end, which for gzip is the last byte of deflate data and the first three of
    // the checksum.
    for (int offset : {int(compressed.size() * 2 / 3), int(compressed.size() - 9)}) {
        QByteArray broken = compressed;
        for (int i = 0; i < 4; ++i) {
            // Exclusive or with a non-zero value changes the byte whatever it was, so the damage
            // is real for any compressor output.
            broken[offset + i] = char(broken[offset + i] ^ 0x55);
        }
        // A new capture for each place, so that a warning from the first pass cannot satisfy the
        // check of the second.
        LogCapture log;
        const Decoded d = decompress(type, broken);
        QVERIFY2(d.sawError, qPrintable(QStringLiteral("offset %1").arg(offset)));
        // The device reports damaged input as a read error with a text of its own, the same code
        // that it uses for input that stops early.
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
    QTest::newRow("gzip") << LumCompressionDevice::GzipCompression << "gzip -c large.bin";
    // The words "raw" and "ours" are not shell commands; truncatedInput() looks for them and
    // compresses with the library instead.
    QTest::newRow("raw deflate") << LumCompressionDevice::GzipCompression << "raw";
    QTest::newRow("bzip2") << LumCompressionDevice::Bzip2Compression << "bzip2 -c large.bin";
    QTest::newRow("xz") << LumCompressionDevice::XzCompression << "xz -c large.bin";
    QTest::newRow("lzma") << LumCompressionDevice::XzCompression << "xz --format=lzma -c large.bin";
    QTest::newRow("zstd") << LumCompressionDevice::ZstdCompression << "zstd -q -c large.bin";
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
        // The cuts take off a single byte, a few bytes of the ending, half of the stream, and
        // everything except the first 20 bytes. Missing one byte already has to be an error.
        const Decoded d = decompress(type, compressed.left(compressed.size() - cut), raw);
        QVERIFY2(d.sawError, qPrintable(QStringLiteral("cut %1").arg(cut)));
        QCOMPARE(d.error, QFileDevice::ReadError);
        // Bytes handed out before the error must be right; a decoder may not fill the gap with
        // anything else.
        QVERIFY(original.startsWith(d.data));
        QVERIFY(log.contains(QStringLiteral("ends unexpectedly")) || log.contains(QStringLiteral("corrupt")));
    }
}

void TestCompression::seekAndRewind_data()
{
    QTest::addColumn<Type>("type");
    QTest::newRow("gzip") << LumCompressionDevice::GzipCompression;
    QTest::newRow("bzip2") << LumCompressionDevice::Bzip2Compression;
    QTest::newRow("xz") << LumCompressionDevice::XzCompression;
    QTest::newRow("zstd") << LumCompressionDevice::ZstdCompression;
    QTest::newRow("none") << LumCompressionDevice::NoCompression;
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
    // size() stays 0 although the device is not sequential, so it cannot be used as the unpacked
    // length or to bound a read loop.
    QCOMPARE(dev.size(), qint64(0));
    QCOMPARE(dev.read(30000), data.left(30000));
    // A rewind after a partial read: decoder and inner buffer have to start over together, or the
    // next read would return data from the middle.
    QVERIFY(dev.seek(0));
    QCOMPARE(dev.pos(), qint64(0));
    QCOMPARE(dev.read(50000), data.left(50000));
    // A compressed stream cannot be stepped backwards, so this takes a new start at 0 and decoding
    // up to the target.
    QVERIFY(dev.seek(12345)); // backwards, not to the start
    QCOMPARE(dev.pos(), qint64(12345));
    QCOMPARE(dev.read(1000), data.mid(12345, 1000));
    QVERIFY(dev.seek(150000)); // forwards past what was decoded
    QCOMPARE(dev.read(100), data.mid(150000, 100));
    QVERIFY(dev.seek(0));
    QVERIFY(dev.readAll() == data);
    // The target lies 10 bytes beyond the content, which shows only after decoding to the end; the
    // seek then has to report failure.
    QVERIFY(!dev.seek(data.size() + 10)); // past the end
    dev.close();

    // A stream being written stays where it is.
    QBuffer sink;
    LumCompressionDevice writer(&sink, false, type);
    QVERIFY(writer.open(QIODevice::WriteOnly));
    QCOMPARE(writer.write(data.left(1000)), qint64(1000));
    // Output that has gone into the encoder cannot be taken back. Of the two targets, only the
    // current position, 1000, is accepted, and the stream must still be whole after the refused
    // call.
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
        // The buffer size does not divide the payload: 25 reads of 777 bytes give 19425, so a last
        // read of 575 is left over.
        char chunk[777];
        qint64 n;
        while ((n = dev.read(chunk, sizeof chunk)) > 0) {
            all.append(chunk, n);
        }
        // The end is announced by 0 and not by a negative value, and asking once more must give
        // the same answer.
        QCOMPARE(n, qint64(0));
        QVERIFY(all == data);
        QVERIFY(dev.atEnd());
        QCOMPARE(dev.read(chunk, sizeof chunk), qint64(0));
    }
}

void TestCompression::shortWrite()
{
    // The type without compression is used first because its output equals its input, which makes
    // it predictable when the limit of 10000 is crossed.
    ShortSink sink(10000);
    QVERIFY(sink.open(QIODevice::WriteOnly));
    LumCompressionDevice dev(&sink, false, LumCompressionDevice::NoCompression);
    QVERIFY(dev.open(QIODevice::WriteOnly));
    const QByteArray data = mixedPayload(20000);
    QCOMPARE(dev.write(data.left(8000)), qint64(8000));
    QCOMPARE(dev.error(), QFileDevice::NoError);
    qint64 result = dev.write(data.mid(8000));
    // The sink has room for 2000 of the 12000 bytes, yet the device reports 0 and not a partial
    // count.
    QCOMPARE(result, qint64(0));
    QCOMPARE(dev.error(), QFileDevice::WriteError);
    QCOMPARE(dev.errorString(), QStringLiteral("Could not write. Partition full?"));
    // The stream has a hole now; further writes are refused.
    QVERIFY(dev.write("more") <= 0);
    dev.close();
    // Closing must not clear the error, since callers often look at it only after close().
    QCOMPARE(dev.error(), QFileDevice::WriteError);

    // The same while finishing a compressed stream on close.
    ShortSink tiny(5);
    QVERIFY(tiny.open(QIODevice::WriteOnly));
    LumCompressionDevice xz(&tiny, false, LumCompressionDevice::XzCompression);
    QVERIFY(xz.open(QIODevice::WriteOnly));
    // Five bytes stay inside the encoder, so the write succeeds.
    QCOMPARE(xz.write("hello"), qint64(5));
    xz.close();
    // The failure appears first on close(), when the stream is written out. The sink takes 5
    // bytes, and the header of an xz stream alone has 12.
    QCOMPARE(xz.error(), QFileDevice::WriteError);
    QCOMPARE(xz.errorString(), QStringLiteral("Could not write. Partition full?"));
}

void TestCompression::noCompressionCopies()
{
    const QByteArray data = mixedPayload(50000);
    const QByteArray out = compress(LumCompressionDevice::NoCompression, data);
    QVERIFY(out == data);
    QVERIFY(decompress(LumCompressionDevice::NoCompression, data).data == data);
}

void TestCompression::bzip2WrongMagic()
{
    LogCapture log;
    std::unique_ptr<LumFilterBase> filter(
        LumCompressionDevice::filterForCompressionType(LumCompressionDevice::Bzip2Compression));
    QVERIFY(filter->openStream(1));
    char out[100];
    filter->setInputBuffer("this is not bzip2 data", 22);
    filter->setOutputBuffer(out, sizeof out);
    // The filter itself is strict about the signature and fails on its first step, unlike the gzip
    // device, which passes unknown data through.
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
    QVERIFY(frame.size() > 64);
    QVERIFY(LumTest::writeFile(path(QStringLiteral("frame.zst")), frame));
    QVERIFY(tool(QStringLiteral("zstd -q -dc frame.zst")) == data);

    LogCapture log;
    // The filter changes from writing to reading with no terminate() in between.
    QVERIFY(filter->openStream(1));
    // The text is turned into a temporary byte array that lives until the call returns, which is
    // long enough for the pointer the filter holds.
    driveFilter(filter.get(), "definitely not a zstd frame", false, 64, &last);
    QCOMPARE(last, LumFilterBase::StepError);
    QVERIFY(log.contains(QStringLiteral("ZSTD_decompressStream returned")));
    QVERIFY(log.contains(QStringLiteral("Unknown frame descriptor")));
    // After a failed step the zstd decoder is still there to be released, so terminate() succeeds,
    // whereas the bzip2 filter answers false in the same place.
    QVERIFY(filter->terminate());
}

void TestCompression::xzRawAgainstPython_data()
{
    QTest::addColumn<QString>("filters");
    QTest::addColumn<uint>("method");
    QTest::addColumn<QByteArray>("properties");
    // The five LZMA property bytes are one byte for (pb * 5 + lp) * 9 + lc and the dictionary size
    // with the lowest byte first. Here that is (2 * 5 + 0) * 9 + 3 = 93, or 0x5d, and 65536.
    QTest::newRow("lzma1 64k") << "[{'id': lzma.FILTER_LZMA1, 'dict_size': 65536, 'lc': 3, 'lp': 0, 'pb': 2}]"
                               << uint(LumXzFilter::RawLzma) << QByteArray::fromHex("5d00000100");
    // The first byte is (2 * 5 + 2) * 9 + 0 = 108, or 0x6c. Two more bytes follow the five that
    // matter, and the decoder has to accept them.
    QTest::newRow("lzma1 lc0 lp2") << "[{'id': lzma.FILTER_LZMA1, 'dict_size': 1<<20, 'lc': 0, 'lp': 2, 'pb': 2}]"
                                   << uint(LumXzFilter::RawLzma)
                                   << QByteArray::fromHex("6c00001000"
                                                          "ffff");
    // Preset 6 uses a dictionary of 8 MiB, which LZMA2 writes as the single byte 0x16.
    // lzmaPropertyBytes() shows how such a byte is made up.
    QTest::newRow("lzma2 preset 6") << "[{'id': lzma.FILTER_LZMA2, 'preset': 6}]" << uint(LumXzFilter::RawLzma2)
                                    << QByteArray::fromHex("16");
    QTest::newRow("lzma2 1 MiB") << "[{'id': lzma.FILTER_LZMA2, 'dict_size': 1<<20}]" << uint(LumXzFilter::RawLzma2)
                                 << QByteArray::fromHex("10");
    // Without property bytes the filter falls back to settings of its own, so the Python side has
    // to use ones that these can read: 512 KiB, lc 3, lp 0, pb 2.
    QTest::newRow("bcj lzma1 fixed")
        << "[{'id': lzma.FILTER_X86}, {'id': lzma.FILTER_LZMA1, 'dict_size': 524288, 'lc': 3, 'lp': 0, 'pb': 2}]"
        << uint(LumXzFilter::RawBcjLzma) << QByteArray();
    // Given properties replace the fallback: (1 * 5 + 1) * 9 + 1 = 55, or 0x37, and a dictionary
    // of 4 MiB.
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
    // The step of 97 shares no factor with 2 or 4, so the marked bytes fall on all alignments.
    for (int i = 0; i < data.size(); i += 97) {
        data[i] = char(0xe8);
    }
    QVERIFY(LumTest::writeFile(path(QStringLiteral("raw.in")), data));
    const QByteArray compressed =
        tool(QStringLiteral(
                 "python3 -c \"import lzma,sys; sys.stdout.buffer.write(lzma.compress(open('raw.in','rb').read(), "
                 "format=lzma.FORMAT_RAW, filters=%1))\"")
                 .arg(filters));
    // An empty or failed tool run would otherwise look like a decoder fault further down.
    QVERIFY(compressed != "<tool failed>");
    std::unique_ptr<LumFilterBase> base(
        LumCompressionDevice::filterForCompressionType(LumCompressionDevice::XzCompression));
    auto *xz = static_cast<LumXzFilter *>(base.get());
    QVERIFY(xz->openCodec(1, method, properties));
    QCOMPARE(xz->streamMode(), 1);
    for (uint outSize : {1u << 20, 1000u}) {
        // Opened anew for each buffer size, since a finished decoder does not start over by
        // itself. The large buffer can take all 150000 bytes in one step, the small one needs
        // many.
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
    // No property bytes are passed for writing: the encoder chooses its own settings. A reader has
    // to be told a dictionary that is large enough, and 8 MiB does for both decoders below.
    QVERIFY(xz->openCodec(2, LumXzFilter::RawLzma2, QByteArray()));
    LumFilterBase::StepResult last;
    const QByteArray compressed = driveFilter(xz, data, true, 8192, &last);
    QCOMPARE(last, LumFilterBase::StepEnd);
    QVERIFY(xz->openCodec(1, LumXzFilter::RawLzma2, QByteArray::fromHex("16")));
    QVERIFY(driveFilter(xz, compressed, false, 8192, &last) == data);
    QCOMPARE(last, LumFilterBase::StepEnd);
    QVERIFY(LumTest::writeFile(path(QStringLiteral("ours.lzma2")), compressed));
    QVERIFY(LumTest::writeFile(path(QStringLiteral("ours.expected")), data));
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
    // The switch has to come after open(), which would start the xz container, and before the
    // first write, so that no container bytes reach the buffer. The raw decoder below would fail
    // on them.
    QVERIFY(static_cast<LumXzFilter *>(dev.filterBase())->openCodec(2, LumXzFilter::RawLzma2, QByteArray(1, 0x16)));
    QCOMPARE(dev.write(data), qint64(data.size()));
    dev.close();
    QCOMPARE(dev.error(), QFileDevice::NoError);
    std::unique_ptr<LumFilterBase> base(
        LumCompressionDevice::filterForCompressionType(LumCompressionDevice::XzCompression));
    QVERIFY(static_cast<LumXzFilter *>(base.get())->openCodec(1, LumXzFilter::RawLzma2, QByteArray(1, 0x16)));
    LumFilterBase::StepResult last;
    // The stream has no header that names its format, so the reading side must be opened with the
    // method and property byte used for writing.
    QVERIFY(driveFilter(base.get(), out, false, 4096, &last) == data);
    QCOMPARE(last, LumFilterBase::StepEnd);
}

void TestCompression::xzOpenCodecRefusals_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<uint>("method");
    QTest::addColumn<QByteArray>("properties");
    QTest::addColumn<QString>("warning");
    // Rows with an empty warning check the refusal alone. LZMA1 is supported raw for reading only
    // by this function, and the converter chains likewise.
    QTest::newRow("encode raw lzma1") << 2 << uint(LumXzFilter::RawLzma) << QByteArray::fromHex("5d00000100")
                                      << QString();
    QTest::newRow("encode bcj") << 2 << uint(LumXzFilter::RawBcjLzma) << QByteArray() << QString();
    // An unknown method has no properties to decode, so it gets as far as the raw decoder of
    // liblzma before it is refused.
    QTest::newRow("unknown method") << 1 << 7u << QByteArray() << "lzma_raw_decoder returned";
    QTest::newRow("lzma1 short props") << 1 << uint(LumXzFilter::RawLzma) << QByteArray::fromHex("5d0000")
                                       << "lzma_properties_decode returned";
    QTest::newRow("lzma1 no props") << 1 << uint(LumXzFilter::RawLzma) << QByteArray()
                                    << "lzma_properties_decode returned";
    // The largest valid first byte comes from lc 8, lp 4, pb 4 and is 224, so 255 is out of range.
    QTest::newRow("lzma1 bad lclppb") << 1 << uint(LumXzFilter::RawLzma) << QByteArray::fromHex("ff00000100")
                                      << "lzma_properties_decode returned";
    QTest::newRow("lzma2 no props") << 1 << uint(LumXzFilter::RawLzma2) << QByteArray()
                                    << "lzma_properties_decode returned";
    // LZMA2 dictionary bytes end at 40, or 0x28, and 0x29 is one too many.
    QTest::newRow("lzma2 bad prop") << 1 << uint(LumXzFilter::RawLzma2) << QByteArray::fromHex("29")
                                    << "lzma_properties_decode returned";
    QTest::newRow("bcj short props") << 1 << uint(LumXzFilter::RawBcjLzma) << QByteArray::fromHex("5d00")
                                     << "lzma_properties_decode1 returned";
    // The properties are well formed but ask for a dictionary of nearly 4 GiB. The filter turns
    // that down when it opens, before any input is read.
    QTest::newRow("huge dictionary") << 1 << uint(LumXzFilter::RawLzma) << QByteArray::fromHex("5dffffffff")
                                     << "dictionary size too large";
    // 0x28 is a valid byte, the largest one, so this row reaches the size check and not the
    // property check.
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
    // A refused call must leave the filter closed, so that nobody steps it with half a setup.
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
    // The reset keeps the direction but forgets the raw method, so the filter expects a container
    // again. The chains from LumCodecs behave differently; rawChainAgainstXz() wants them to keep
    // their coders.
    xz->reset();
    QCOMPARE(xz->streamMode(), 1);
    LumFilterBase::StepResult last;
    QVERIFY(driveFilter(xz, xzData, false, 4096, &last) == data);
    QCOMPARE(last, LumFilterBase::StepEnd);
}

// The bitwise CRC-32 that gzip and xz use, with the lowest bit first. For "abc" it gives
// 0x352441c2, the value whose bytes stand reversed in the trailer of gzipHeaderExample().
static quint32 crc32(const QByteArray &data)
{
    quint32 crc = 0xffffffffu;
    for (char c : data) {
        // The cast stops a char above 0x7f from being widened with its sign, which would flip the
        // upper 24 bits as well.
        crc ^= quint8(c);
        for (int k = 0; k < 8; ++k) {
            // Subtracting the low bit from 0 gives all ones or all zeros, so the polynomial is
            // applied only when the bit that drops out was set, without a branch.
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

void TestCompression::xzDecoderMemoryLimit()
{
    // An xz file whose block header asks for a 256 MiB dictionary: more than
    // the decoder may take, whatever the data needs.
    const QByteArray data = mixedPayload(5000);
    QByteArray xz = compress(LumCompressionDevice::XzCompression, data);
    QVERIFY(decompress(LumCompressionDevice::XzCompression, xz).data == data);
    // The stream header takes 12 bytes, so the block header starts at index 12. Its first byte
    // holds the length in units of four bytes, less one: a value of 2 means 12 bytes.
    const int headerSize = (quint8(xz[12]) + 1) * 4;
    // The two upper bits would announce size fields in between and move everything that follows.
    // The checks pin the layout, so that index 16 is certain to be the dictionary byte.
    QCOMPARE(quint8(xz[13]) & 0xc0, 0); // no size fields: the filter flags follow
    QCOMPARE(quint8(xz[14]), 0x21); // LZMA2
    QCOMPARE(quint8(xz[15]), 1);
    // LZMA2 sizes follow (2 + lowest bit) << (byte / 2 + 11). For 32 that is 2 << 27, or 256 MiB.
    xz[16] = char(0x20);
    // The checksum at the end of the block header has to be made anew. Otherwise the decoder would
    // reject the header as damaged and never get to the memory limit.
    const quint32 crc = crc32(xz.mid(12, headerSize - 4));
    for (int i = 0; i < 4; ++i) {
        // Stored with the lowest byte first in the last four bytes of the block header.
        xz[12 + headerSize - 4 + i] = char(crc >> (8 * i));
    }
    const Decoded d = decompress(LumCompressionDevice::XzCompression, xz);
    QVERIFY(d.sawError);
    QCOMPARE(d.error, QFileDevice::ReadError);
    // The refusal comes from the block header, so not a single byte may have been decoded before
    // it.
    QVERIFY(d.data.isEmpty());
}

// Code-like bytes (E8 calls, branch-like words) so that the converters
// have work to do.
static QByteArray codeLikePayload(int size)
{
    QByteArray data = mixedPayload(size, 2);
    for (int i = 0; i < data.size(); i += 97) {
        data[i] = char(0xe8);
    }
    // An ARM64 word has its highest byte last, hence i + 3. Only words on a multiple of four are
    // converted, and with steps of 251 every fourth one lands there: 40, then 1044, 2048 and so
    // on.
    for (int i = 40; i + 4 <= data.size(); i += 251) {
        data[i + 3] = char(0x94); // ARM64 BL
    }
    return data;
}

// Reads in steps of 7000 bytes until the device gives no more, and returns what came out. Unlike
// readAll() it tells an error from the end. The device must already be open.
static QByteArray readAllFrom(QIODevice *dev, bool *failed = nullptr)
{
    QByteArray out;
    QByteArray chunk(7000, Qt::Uninitialized);
    for (;;) {
        const qint64 n = dev->read(chunk.data(), chunk.size());
        // The flag is set on an error and otherwise left alone, so callers have to start it as
        // false.
        if (n < 0 && failed) {
            *failed = true;
        }
        if (n <= 0) {
            return out;
        }
        out += chunk.left(n);
    }
}

// Takes over the writer, writes everything with one call and returns the bytes behind it. sink
// must be the array that the inner buffer of the writer fills.
static QByteArray writeThrough(std::unique_ptr<QIODevice> dev, const QByteArray &data, const QByteArray *sink)
{
    if (!dev || dev->write(data) != data.size()) {
        return QByteArray("<write failed>");
    }
    // close() makes the writer finish its stream, so the array must not be copied before it.
    dev->close();
    return *sink;
}

using CoderList = QList<LumLzmaCoder>;
// Lets a list of coders serve as a column in the QTest data tables below.
Q_DECLARE_METATYPE(CoderList)

void TestCompression::rawChainAgainstXz_data()
{
    QTest::addColumn<QString>("xzFilters");
    QTest::addColumn<CoderList>("coders");
    // The byte 0x10 is 16, so the size is 2 << 19. It matches the dict=1MiB in the xz options of
    // the rows, and both have to be changed together.
    const QByteArray lzma2 = QByteArray::fromHex("10"); // 1 MiB
    const QByteArray lzma1 = QByteArray::fromHex("5d00001000");
    // The coders are listed in the order used for encoding, converters first and the compressor
    // last. Delta stores its distance less one, so 4 becomes 3.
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
    QTest::newRow("x86 lzma1") << "--x86 --lzma1=dict=1MiB"
                               << CoderList{{LumCodecs::BcjX86, {}}, {LumCodecs::Lzma, lzma1}};
    // The start offset is four bytes with the lowest first: 00 10 00 00 is 0x1000, or 4096.
    QTest::newRow("x86 start offset") << "--x86=start=4096 --lzma2=dict=1MiB"
                                      << CoderList{{LumCodecs::BcjX86, QByteArray::fromHex("00100000")},
                                                   {LumCodecs::Lzma2, lzma2}};
    // Three coders in one chain. The order matters, as each one works on the output of the one
    // before it.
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
    const QByteArray compressed = tool(QStringLiteral("xz --format=raw %1 -c chain.in").arg(xzFilters));
    QVERIFY(compressed != "<tool failed>");

    // The factory returns a chain that is ready to be stepped; there is no call to openStream().
    std::unique_ptr<LumFilterBase> decoder = LumCodecs::makeRawLzmaChain(QIODevice::ReadOnly, coders);
    QVERIFY(decoder);
    LumFilterBase::StepResult last;
    QCOMPARE(driveFilter(decoder.get(), compressed, false, 4096, &last), data);
    QCOMPARE(last, LumFilterBase::StepEnd);
    decoder->reset(); // the same chain again, not the xz container
    // This pass uses a buffer large enough for the whole output, where the first one needed many
    // steps.
    QCOMPARE(driveFilter(decoder.get(), compressed, false, 1 << 20), data);

    QBuffer packed;
    packed.setData(compressed);
    // The reader comes back open. It does not own the buffer, because the second argument is
    // false.
    std::unique_ptr<QIODevice> reader(LumCodecs::makeRawLzmaChainReader(&packed, false, coders));
    QVERIFY(reader);
    QCOMPARE(readAllFrom(reader.get()), data);

    LumLzmaEncoderOptions options;
    // The encoder gets the same 1 MiB that the xz options name, since xz decodes the result below
    // with these options and a larger dictionary could refer to data it no longer holds.
    options.dictionarySize = 1 << 20;
    std::unique_ptr<LumFilterBase> encoder = LumCodecs::makeRawLzmaChain(QIODevice::WriteOnly, coders, options);
    QVERIFY(encoder);
    const QByteArray ours = driveFilter(encoder.get(), data, true, 8192, &last);
    QCOMPARE(last, LumFilterBase::StepEnd);
    QVERIFY(LumTest::writeFile(path(QStringLiteral("chain.ours")), ours));
    // Raw output carries no description of itself, so decoding with the same filter options proves
    // that chain and xz agree on all settings.
    QCOMPARE(tool(QStringLiteral("xz --format=raw -d %1 -c chain.ours").arg(xzFilters)), data);
}

void TestCompression::rawChainRefusals_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<CoderList>("coders");
    QTest::newRow("empty") << 1 << CoderList{};
    // A converter changes bytes but has no end mark or compression of its own, so a chain needs
    // LZMA or LZMA2 at its end.
    QTest::newRow("converter alone") << 1 << CoderList{{LumCodecs::BcjX86, {}}};
    QTest::newRow("unknown id") << 1 << CoderList{{0x030401, {}}, {LumCodecs::Lzma2, "\x10"}};
    QTest::newRow("lzma2 no props") << 1 << CoderList{{LumCodecs::Lzma2, {}}};
    QTest::newRow("lzma short props") << 1 << CoderList{{LumCodecs::Lzma, "\x5d\0"}};
    QTest::newRow("delta no props") << 1 << CoderList{{LumCodecs::Delta, {}}, {LumCodecs::Lzma2, "\x10"}};
    // The dictionary size reads 0xff000000 with its lowest byte first, close to 4 GiB.
    QTest::newRow("huge dictionary") << 1 << CoderList{{LumCodecs::Lzma, QByteArray::fromHex("5d000000ff")}};
    // The mode is 2 here, so the check for a compressor in last place applies to writing as well.
    QTest::newRow("encoder ends in converter") << 2 << CoderList{{LumCodecs::Lzma2, {}}, {LumCodecs::BcjX86, {}}};
    // Four converters and LZMA2 make five coders, one more than the four that liblzma takes in a
    // chain.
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
    // The result converts to false when the factory returned no chain. Bad coders show at this
    // point and not later while decoding.
    QVERIFY(!LumCodecs::makeRawLzmaChain(QIODevice::OpenMode(mode), coders));
    auto *owned = new QBuffer;
    QPointer<QBuffer> watch(owned);
    // The reader factory takes the buffer over on entry, so a caller that passes true must not
    // delete or use it after a failure. The mode of the row plays no part here, since a reader
    // always decodes.
    QVERIFY(!LumCodecs::makeRawLzmaChainReader(owned, true, coders));
    QVERIFY(watch.isNull()); // handed over and freed with the failure
}

void TestCompression::zipMethodsReadToolOutput_data()
{
    QTest::addColumn<int>("method");
    QTest::addColumn<QString>("command");
    QTest::newRow("deflate") << int(LumCodecs::ZipDeflated)
                             << "python3 -c \"import zlib,sys; c=zlib.compressobj(6, zlib.DEFLATED, -15); "
                                "sys.stdout.buffer.write(c.compress(open('large.bin','rb').read())+c.flush())\"";
    QTest::newRow("bzip2") << int(LumCodecs::ZipBzip2) << "bzip2 -c large.bin";
    QTest::newRow("zstd") << int(LumCodecs::ZipZstd) << "zstd -q -c large.bin";
    QTest::newRow("xz") << int(LumCodecs::ZipXz) << "xz -c large.bin";
    // The compressor class of Python's zipfile writes the small header that zip puts before the
    // LZMA data, which plain xz output lacks.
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
    // The reader is open on return and leaves the buffer to the test.
    std::unique_ptr<QIODevice> reader(LumCodecs::makeZipReader(quint16(method), &packed, false));
    QVERIFY(reader);
    bool failed = false;
    QCOMPARE(readAllFrom(reader.get(), &failed), expected);
    // Checked on its own because the right bytes could be followed by an error, for example from a
    // checksum at the end.
    QVERIFY(!failed);
}

void TestCompression::zipMethodsRoundTrip_data()
{
    QTest::addColumn<int>("method");
    QTest::addColumn<int>("level");
    // Level -1 asks for the default of the codec. Only deflate is run with other levels here.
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
    // The writer owns the sink through the flag, while the bytes land in packed, which stays valid
    // after both are gone.
    auto *sink = new QBuffer(&packed);
    sink->open(QIODevice::WriteOnly);
    const QByteArray out = writeThrough(
        std::unique_ptr<QIODevice>(LumCodecs::makeZipWriter(quint16(method), sink, true, level)), data, &packed);
    QVERIFY(out != "<write failed>");
    QVERIFY(!out.isEmpty());
    if (level == 0) {
        // Level 0 stores the data, and the block headers make it longer than the input. This shows
        // that 0 is taken as a level and not as the default.
        QVERIFY(out.size() > data.size()); // stored blocks
    }
    // The unpacked size is optional: -1 means that it is not known, and the stream then has to end
    // by its own means.
    for (qint64 unpackSize : {qint64(-1), qint64(data.size())}) {
        QBuffer in;
        in.setData(out);
        std::unique_ptr<QIODevice> reader(LumCodecs::makeZipReader(quint16(method), &in, false, unpackSize));
        QVERIFY(reader);
        QCOMPARE(readAllFrom(reader.get()), data);
    }
    QVERIFY(!LumCodecs::makeZipFilter(QIODevice::ReadOnly, 98)); // PPMd
    QVERIFY(!LumCodecs::makeZipFilter(QIODevice::ReadOnly, 9)); // Deflate64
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

    // As with the raw chains, the filter is ready to be stepped when the factory returns it.
    std::unique_ptr<LumFilterBase> encoder = LumCodecs::makeZipLzma(QIODevice::WriteOnly);
    QVERIFY(encoder);
    LumFilterBase::StepResult last;
    // The header has 4 + 5 = 9 bytes, so with three bytes of room it goes out over three buffers.
    const QByteArray ours = driveFilter(encoder.get(), data, true, 3, &last); // header split over buffers
    QCOMPARE(last, LumFilterBase::StepEnd);
    // The property size is a 16-bit number with the lowest byte first, after two bytes that the
    // test leaves unchecked.
    QCOMPARE(ours.mid(2, 2), QByteArray("\x05\x00", 2));
    // The default options must give the same properties here as in the encoder, since the decoder
    // learns its settings only from these bytes.
    QCOMPARE(ours.mid(4, 5), LumCodecs::lzmaProperties({}));
    QVERIFY(LumTest::writeFile(path(QStringLiteral("ziplzma.ours")), ours));
    QCOMPARE(tool(QStringLiteral("python3 -c \"import zipfile,sys; d=zipfile.LZMADecompressor(); "
                                 "sys.stdout.buffer.write(d.decompress(open('ziplzma.ours','rb').read())); "
                                 "assert d.eof\"")),
             data);

    const QByteArray theirs =
        tool(QStringLiteral("python3 -c \"import zipfile,sys; c=zipfile.LZMACompressor(); "
                            "sys.stdout.buffer.write(c.compress(open('ziplzma.in','rb').read())+c.flush())\""));
    // The data of Python ends with a mark, so it must decode both without a size and with the true
    // one.
    for (qint64 unpackSize : {qint64(-1), qint64(size)}) {
        std::unique_ptr<LumFilterBase> decoder = LumCodecs::makeZipLzma(QIODevice::ReadOnly, unpackSize);
        QVERIFY(decoder);
        QCOMPARE(driveFilter(decoder.get(), theirs, false, 1000, &last), data);
        QCOMPARE(last, LumFilterBase::StepEnd);
    }
    // A header that announces other than 5 property bytes is refused.
    QByteArray bad = theirs;
    // Index 2 is the low byte of the property size, so the header now claims four bytes instead of
    // five.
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
    // The buffer belongs to the writer once it is passed with true; the array outside keeps the
    // result.
    auto *sink = new QBuffer(&packed);
    sink->open(QIODevice::WriteOnly);
    const QByteArray ours =
        writeThrough(std::unique_ptr<QIODevice>(LumCodecs::makeRawDeflateWriter(sink, true, 9)), data, &packed);
    QVERIFY(LumTest::writeFile(path(QStringLiteral("raw.deflate")), ours));
    // zlib.decompress() fails on a stream that does not end properly, so this checks the final
    // block as well as the content.
    QCOMPARE(tool(QStringLiteral("python3 -c \"import zlib,sys; "
                                 "sys.stdout.buffer.write(zlib.decompress(open('raw.deflate','rb').read(), -15))\"")),
             data);
    QBuffer in;
    in.setData(ours);
    std::unique_ptr<LumCompressionDevice> reader(LumCodecs::makeRawDeflateReader(&in, false));
    QVERIFY(reader);
    // Raw deflate is no type of its own; it is the gzip type with headers switched off.
    QCOMPARE(reader->compressionType(), LumCompressionDevice::GzipCompression);
    QCOMPARE(readAllFrom(reader.get()), data);
    // The rewind has to keep that setting. If it were lost, the raw bytes would not look like gzip
    // and would come back undecoded.
    QVERIFY(reader->seek(0)); // a rewind stays raw
    QCOMPARE(readAllFrom(reader.get()), data);
}

void TestCompression::lzmaPropertyBytes()
{
    // An LZMA2 byte b stands for (2 + b % 2) << (b / 2 + 11). For 0x10 that is 2 << 19, or 1 MiB,
    // and for 0x16 it is 2 << 22, or 8 MiB.
    QCOMPARE(LumCodecs::lzma2Properties(1 << 20), QByteArray("\x10"));
    QCOMPARE(LumCodecs::lzma2Properties(8 << 20), QByteArray("\x16"));
    // An odd byte gives the sizes in between: 0x13 is 19, so 3 << 20.
    QCOMPARE(LumCodecs::lzma2Properties(3 << 20), QByteArray("\x13")); // rounded up to 3 MiB exactly
    // Built with an explicit length, since a literal holding just a zero byte would make an empty
    // array.
    QCOMPARE(LumCodecs::lzma2Properties(1000), QByteArray(1, '\0')); // the 4 KiB minimum
    LumLzmaEncoderOptions options;
    options.dictionarySize = 1 << 16;
    // 0x5d stands for lc 3, lp 0, pb 2, followed by 65536 with its lowest byte first.
    QCOMPARE(LumCodecs::lzmaProperties(options), QByteArray::fromHex("5d00000100"));
    QCOMPARE(LumCodecs::dictionarySize({}), quint32(8 << 20));
    QVERIFY(LumCodecs::isLzmaChainMethod(LumCodecs::BcjArm64));
    // bzip2 is a known method but not one that can be part of an LZMA chain, so callers must take
    // another way for it.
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
    QTest::newRow("lzma tar") << "application/x-lzma-compressed-tar"
                              << "application/x-lzma";
    QTest::newRow("xz tar") << "application/x-xz-compressed-tar"
                            << "application/x-xz";
    QTest::newRow("zstd tar") << "application/x-zstd-compressed-tar"
                              << "application/zstd";
    QTest::newRow("zstd") << "application/zstd"
                          << "application/zstd";
    // A plain tar has no compression, and the answer is an empty name, the same as for an unknown
    // type. A caller cannot tell the two apart.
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
    // The name wins even when the caller passes the xz type, because that type covers both
    // containers.
    QTest::newRow("name.lzma, xz type") << "d.lzma" << true << true;
    QTest::newRow("name.xz") << "e.xz" << false << false;
    // Without a telling name the xz type means the xz container.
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
        dev->close();
        QCOMPARE(dev->error(), QFileDevice::NoError);
    }
    const QByteArray written = LumTest::readFile(file);
    // The literal is split because a hexadecimal escape takes in every hex digit that follows:
    // "\xfd7" would read the 7 as part of the number.
    QCOMPARE(written.startsWith("\xfd"
                                "7zXZ"),
             !legacy);
    const QString format = legacy ? QStringLiteral("lzma") : QStringLiteral("xz");
    // The format is named explicitly, so that xz cannot pass the test by detecting the other
    // container.
    const ToolResult test =
        LumTest::run(QStringLiteral("xz"), {QStringLiteral("--format=") + format, QStringLiteral("-t"), file});
    QVERIFY2(test.ok(), test.err.constData());
    QCOMPARE(tool(QStringLiteral("xz --format=%1 -dc '%2'").arg(format, file)), data);
    // The lzma command is optional and its check is left out where it is missing; the check by xz
    // above covers the format in any case.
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
    // A buffer has no file name, so the MIME name is the only thing that can select the old
    // container. The test command fails if the xz container was written instead.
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
    // The device is returned closed, unlike the readers and writers for zip, so open() has to be
    // called.
    std::unique_ptr<LumCompressionDevice> dev(LumCodecs::makeDeviceForMimeName(&buffer, false, mime));
    QVERIFY(dev);
    QVERIFY(dev->open(QIODevice::WriteOnly));
    QCOMPARE(dev->write(data), qint64(data.size()));
    dev->close();
    QVERIFY(LumTest::writeFile(path(QStringLiteral("bymime.out")), out));
    QVERIFY(LumTest::run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), testCommand + QStringLiteral(" bymime.out")},
                         m_dir.path())
                .ok());
    QBuffer in;
    in.setData(out);
    std::unique_ptr<LumCompressionDevice> reader(LumCodecs::makeDeviceForMimeName(&in, false, mime));
    QVERIFY(reader->open(QIODevice::ReadOnly));
    QCOMPARE(reader->readAll(), data);
}

void TestCompression::parallelRawDeflate_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<qint64>("blockSize");
    QTest::addColumn<int>("level");
    const qint64 block = LumParallelDeflate::DefaultBlockSize;
    QTest::newRow("empty") << 0 << block << -1;
    QTest::newRow("one byte") << 1 << block << -1;
    QTest::newRow("one block") << int(block) << block << -1;
    QTest::newRow("one block and a byte") << int(block) + 1 << block << -1;
    // Five full blocks and a last one of 123 bytes, so the final block is a short one.
    QTest::newRow("several blocks, level 1") << int(5 * block + 123) << block << 1;
    QTest::newRow("several blocks, level 9") << int(5 * block + 123) << block << 9;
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
    pool.setMaxThreadCount(8);
    // The run on one thread is the reference. The output may depend on the level and the block
    // size but not on the number of threads.
    const ParallelDeflated single = parallelDeflate(data, level, blockSize, 1, &pool);
    QVERIFY(single.ok);
    QCOMPARE(single.bytesIn, qint64(size));
    QCOMPARE(single.bytesOut, qint64(single.bytes.size()));
    // The checksum covers the uncompressed input. With several blocks it has to come out as if the
    // data had been read in one go.
    QCOMPARE(single.crc, LumTest::crc32(data));
    for (int threads : {2, 8}) {
        const ParallelDeflated many = parallelDeflate(data, level, blockSize, threads, &pool);
        QVERIFY(many.ok);
        QCOMPARE(many.bytes, single.bytes);
        QCOMPARE(many.crc, single.crc);
        QCOMPARE(many.bytesOut, single.bytesOut);
    }
    // compress() offers no level, so this comparison holds only for level -1. The rows with at
    // most one block all use it, and a new small row with another level would fail here.
    if (size <= blockSize) {
        // What the raw deflate writer of zip has always written.
        QCOMPARE(single.bytes, compress(LumCompressionDevice::GzipCompression, data, true));
    }
    QBuffer in;
    in.setData(single.bytes);
    std::unique_ptr<LumCompressionDevice> reader(LumCodecs::makeRawDeflateReader(&in, false));
    QVERIFY(reader);
    QCOMPARE(readAllFrom(reader.get()), data);
    // zlib's own inflate agrees, and finds nothing after the final block.
    QVERIFY(LumTest::writeFile(path(QStringLiteral("parallel.deflate")), single.bytes));
    QCOMPARE(tool(QStringLiteral("python3 -c \"import zlib,sys; d=zlib.decompressobj(-15); "
                                 "out=d.decompress(open('parallel.deflate','rb').read()); "
                                 "assert d.eof and not d.unused_data; sys.stdout.buffer.write(out)\"")),
             data);
}

void TestCompression::parallelRawDeflateSinkFailure_data()
{
    QTest::addColumn<int>("threads");
    QTest::addColumn<qint64>("accepted");
    // A limit of 0 refuses the first piece that has any bytes in it, while 60000 lets some output
    // through first.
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
    qint64 taken = 0;
    int callsAfterRefusal = 0;
    bool refused = false;
    LumParallelDeflate deflate(
        [&](const char *, qint64 n) {
            // The counters are plain variables without a lock, so the test relies on the sink
            // getting one call at a time even with eight threads.
            if (refused) {
                ++callsAfterRefusal;
            }
            // A piece is taken whole or not at all, so taken can never exceed the limit.
            if (taken + n > accepted) {
                refused = true;
                return false;
            }
            taken += n;
            return true;
        },
        6, 64 * 1024, threads, &pool);
    bool ok = true;
    // The loop ends early when a write reports the failure. With several threads the refusal may
    // also become known only in finish(), so the value of ok is not checked.
    for (qsizetype pos = 0; ok && pos < data.size(); pos += 100000) {
        ok = deflate.write(data.constData() + pos, qMin<qsizetype>(100000, data.size() - pos));
    }
    // A failure must still be seen at the end, and a second finish() may not turn it into a
    // success.
    QVERIFY(!deflate.finish());
    QVERIFY(!deflate.finish()); // stays failed
    QVERIFY(refused);
    QCOMPARE(callsAfterRefusal, 0); // nothing goes out after the first refusal
    QVERIFY(taken <= accepted);
    // After the failure even a single byte is refused, since the output already has a gap.
    QVERIFY(!deflate.write("x", 1));
}

void TestCompression::threadCountKeepsBytes_data()
{
    QTest::addColumn<Type>("type");
    QTest::addColumn<qint64>("blockSize");
    QTest::addColumn<int>("size");
    QTest::addColumn<QStringList>("checks");
    QTest::addColumn<QString>("unpack");
    // pigz is not among the tools that initTestCase() asks for; the test skips the gzip rows when
    // it is missing.
    const QStringList gzipChecks{QStringLiteral("gzip -t"), QStringLiteral("pigz -t")};
    // The input is 16 blocks of 64 KiB and 77 bytes more, so the last block is short.
    QTest::newRow("gzip, 64 KiB blocks") << LumCompressionDevice::GzipCompression << qint64(64 << 10) << (1 << 20) + 77
                                         << gzipChecks << "gzip -dc";
    QTest::newRow("gzip, default blocks")
        << LumCompressionDevice::GzipCompression << qint64(0) << (3 << 20) << gzipChecks << "pigz -dc";
    // 750000 bytes make seven full blocks of 100000 and a half one.
    QTest::newRow("bzip2, 100 kB blocks") << LumCompressionDevice::Bzip2Compression << qint64(100000) << 750000
                                          << QStringList{QStringLiteral("bzip2 -t")} << "bzip2 -dc";
    QTest::newRow("bzip2, default blocks") << LumCompressionDevice::Bzip2Compression << qint64(0) << 12000000
                                           << QStringList{QStringLiteral("bzip2 -t")} << "bzip2 -dc";
    // Eight blocks of 256 KiB and five bytes in a ninth.
    QTest::newRow("xz, 256 KiB blocks") << LumCompressionDevice::XzCompression << qint64(256 << 10) << (2 << 20) + 5
                                        << QStringList{QStringLiteral("xz -t")} << "xz -dc";
    // Eight jobs of 512 KiB and nine bytes in a last one.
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
        // The tool is the first word of the check. One missing tool skips the whole row.
        const QString name = check.section(QLatin1Char(' '), 0, 0);
        if (!LumTest::hasTool(name)) {
            QSKIP(qPrintable(QStringLiteral("%1 is not installed").arg(name)));
        }
    }
    const QByteArray data = mixedPayload(size, 17);
    QThreadPool pool;
    pool.setMaxThreadCount(8);
    // The time in the header is cleared before any comparison, as two runs can fall into different
    // seconds.
    const QByteArray single = withoutGzipTime(compressThreaded(type, data, 1, blockSize, &pool));
    // Catches the failure markers. Without this, two runs that failed in the same way would count
    // as equal.
    QVERIFY(!single.startsWith('<'));
    for (int threads : {2, 8}) {
        const QByteArray many = withoutGzipTime(compressThreaded(type, data, threads, blockSize, &pool));
        // Sizes go first so that a mismatch shows numbers rather than megabytes of data.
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
    for (const QString &check : checks) {
        QVERIFY2(LumTest::run(QStringLiteral("/bin/sh"),
                              {QStringLiteral("-c"), check + QStringLiteral(" threaded.out")}, m_dir.path())
                     .ok(),
                 qPrintable(check));
    }
    QVERIFY(tool(unpack + QStringLiteral(" threaded.out")) == data);
    const Decoded ours = decompress(type, single, false, 1 << 16);
    QVERIFY2(!ours.sawError, qPrintable(ours.errorString));
    QVERIFY(ours.data == data);
}

void TestCompression::belowOneBlockAsEver_data()
{
    QTest::addColumn<Type>("type");
    QTest::addColumn<qint64>("blockSize");
    QTest::addColumn<int>("size");
    QTest::newRow("gzip, empty") << LumCompressionDevice::GzipCompression << qint64(0) << 0;
    // An input of exactly one block is the border case: it must still be written as a single
    // stream, and cutting begins with the byte after it.
    QTest::newRow("gzip, one block") << LumCompressionDevice::GzipCompression << qint64(0)
                                     << int(LumParallelGzip::DefaultBlockSize);
    QTest::newRow("gzip, set block") << LumCompressionDevice::GzipCompression << qint64(300000) << 300000;
    QTest::newRow("bzip2, one block") << LumCompressionDevice::Bzip2Compression << qint64(0)
                                      << int(LumParallelBzip2::BlockSize);
    QTest::newRow("xz, small") << LumCompressionDevice::XzCompression << qint64(0) << 300000;
    // The same border with a block size that was set and not left at its default.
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
    // The reference comes from the bare filter, which knows nothing of threads or block sizes. The
    // time is cleared on both sides.
    const QByteArray expected = withoutGzipTime(encodeWithFilter(type, data));
    QThreadPool pool;
    pool.setMaxThreadCount(8);
    for (int threads : {1, 8}) {
        // One thread and eight must both match. Small files therefore do not change when a caller
        // turns threads on.
        QCOMPARE(withoutGzipTime(compressThreaded(type, data, threads, blockSize, &pool)), expected);
    }
}

void TestCompression::legacyLzmaStaysSingleThreaded()
{
    const QByteArray data = mixedPayload(3 << 20, 31);
    QByteArray byThreads[2];
    for (int i = 0; i < 2; ++i) {
        const QString name = path(QStringLiteral("legacy%1.lzma").arg(i));
        LumCompressionDevice dev(name);
        // The second file, legacy1.lzma, is the one written with eight threads and blocks of 256
        // KiB; both settings must have no effect on this container.
        dev.setThreadCount(i == 0 ? 1 : 8);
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
    QVERIFY(tool(QStringLiteral("xz --format=lzma -dc legacy1.lzma")) == data);
}

void TestCompression::threadedWriteFailure_data()
{
    QTest::addColumn<Type>("type");
    QTest::addColumn<qint64>("blockSize");
    QTest::addColumn<qint64>("accepted");
    // Five bytes are fewer than the fixed gzip header has, so the very first output fails.
    QTest::newRow("gzip, header refused") << LumCompressionDevice::GzipCompression << qint64(64 << 10) << qint64(5);
    // The limits of the other rows lie inside the compressed data, so the failure comes while
    // blocks are still being worked on.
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
        // The inner device stays with the caller, because the same lambda serves both the sink and
        // the file.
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
            // The refusal may come several writes after the failure, or only on close(), so the
            // loop asks for no particular moment.
            refused = dev.write(data.constData() + pos, n) != n;
        }
        // Closing after a refusal must neither hang on waiting threads nor clear the error.
        dev.close();
        // The lambda answers with text so that one comparison shows which of the three outcomes
        // took place.
        return dev.error() == QFileDevice::WriteError ? dev.errorString() : QStringLiteral("no write error");
    };
    ShortSink sink(accepted);
    QVERIFY(sink.open(QIODevice::WriteOnly));
    QCOMPARE(writeThreaded(&sink), QStringLiteral("Could not write. Partition full?"));

    // A file is written from a thread of its own; a full disk (files of this
    // process cannot grow beyond the limit) still fails the stream.
    const QString name = path(QStringLiteral("full.out"));
    // Removes the file of the row before, so the size checked at the end belongs to this run.
    QFile::remove(name);
    QFile file(name);
    QVERIFY(file.open(QIODevice::WriteOnly));
    struct rlimit old;
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Only the soft limit is lowered. The hard one stays, so the process may raise the soft limit
    // again afterwards.
    struct rlimit limited = old;
    limited.rlim_cur = rlim_t(accepted);
    // Writing beyond the limit normally kills the process with this signal. When it is ignored,
    // the write fails with an error instead, which is what the test needs.
    const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    // The result is kept and compared later, because the limit covers the whole process and has to
    // be lifted before a failing check could leave the function.
    const QString failure = writeThreaded(&file);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldHandler);
    QCOMPARE(failure, QStringLiteral("Could not write. Partition full?"));
    QVERIFY(QFileInfo(name).size() <= accepted);
}

void TestCompression::xzBlocksDecodeInParallel()
{
    const QByteArray data = mixedPayload(3 << 20, 41);
    QVERIFY(LumTest::writeFile(path(QStringLiteral("blocks.bin")), data));
    // 3 MiB in blocks of 200 KiB make 16 blocks, the last one shorter. In threaded mode xz stores
    // the sizes in the block headers, which a decoder needs to give blocks to several threads.
    QVERIFY(tool(QStringLiteral("xz -T4 --block-size=200KiB -c blocks.bin > blocks.xz")) != "<tool failed>");
    QByteArray compressed = LumTest::readFile(path(QStringLiteral("blocks.xz")));
    for (int threads : {1, 8}) {
        QBuffer in;
        in.setData(compressed);
        LumCompressionDevice dev(&in, false, LumCompressionDevice::XzCompression);
        // The thread count is set before open(), where the decoder is created.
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
        // Blocks before the damaged one may come out, but the read must not go on past it as if
        // nothing had happened.
        QVERIFY(got.size() < data.size());
        QCOMPARE(dev.error(), QFileDevice::ReadError);
    }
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
        const QByteArray empty = compress(type, QByteArray());
        // One stream that decodes to more than the parallel decoder holds.
        const QByteArray big = compressThreaded(type, QByteArray(9 << 20, 'z'), 1, 16 << 20, nullptr);
        QByteArray damaged = streams;
        damaged[damaged.size() / 2] = char(damaged[damaged.size() / 2] ^ 0x55);
        // The row names get the codec in front, which keeps them unique over both passes of the
        // loop.
        auto row = [codec](const char *name) -> QTestData & { return QTest::addRow("%s: %s", codec, name); };

        row("streams") << type << streams << data;
        row("one stream") << type << compress(type, data) << data;
        row("empty file") << type << QByteArray() << QByteArray();
        // Streams without content come first and last, so the decoder must neither stop at the
        // first one nor miss the end.
        row("empty streams around") << type << empty + streams + empty << data;
        // The long stream is followed by short ones: after decoding it the decoder has to find the
        // right place to go on.
        row("long stream first") << type << big + streams << QByteArray(9 << 20, 'z') + data;
        // The two codecs treat this input differently, since gzip passes plain data through. The
        // empty expectation leaves the answer to the run on one thread.
        row("not compressed") << type << QByteArray("plain text, not compressed at all") << QByteArray();
        row("damaged middle stream") << type << damaged << QByteArray();
        row("cut") << type << streams.left(streams.size() - 100) << QByteArray();
        // The input ends in the middle of a stream header, after its first four bytes.
        row("cut in a header") << type << streams + header.left(4) << QByteArray();
        row("trailing bytes") << type << streams + "trailing" << QByteArray();
        row("header look-alike after the end") << type << streams + header + "and nothing of a stream" << QByteArray();
    }
    // Members with names, as the gzip tool joins files, are not cut apart.
    QVERIFY(LumTest::writeFile(path(QStringLiteral("a.txt")), mixedPayload(300000, 3)));
    QVERIFY(LumTest::writeFile(path(QStringLiteral("b.txt")), mixedPayload(200000, 4)));
    const QByteArray joined = tool(QStringLiteral("gzip -c a.txt b.txt"));
    const QByteArray ours = compressThreaded(LumCompressionDevice::GzipCompression, data, 1, 100000, nullptr);
    // The first part can be decoded in parallel, the second has to be read as it comes, and the
    // change between them must lose nothing.
    QTest::newRow("gzip: ours, then the gzip tool's members")
        << Type(LumCompressionDevice::GzipCompression) << ours + joined
        << data + mixedPayload(300000, 3) + mixedPayload(200000, 4);
}

// Decoding on several threads must give what one thread gives, byte for
// byte and error for error, whatever the input.
void TestCompression::streamsDecodeInParallel()
{
    QFETCH(Type, type);
    QFETCH(QByteArray, compressed);
    QFETCH(QByteArray, expected);
    // The tables are built with compressThreaded(), and this catches a failure marker that found
    // its way into a row.
    QCOMPARE(compressed.startsWith('<'), false);
    struct Outcome {
        QByteArray bytes;
        bool failed = false;
        QFileDevice::FileError error = QFileDevice::NoError;
        QString text;
    };
    // Returns all that a caller can see of a decoding run, so that the two thread counts can be
    // compared member by member.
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
        // The text is kept only for a failed read, so that whatever a device says without an error
        // does not enter the comparison.
        outcome.text = outcome.failed ? dev.errorString() : QString();
        if (!outcome.failed) {
            // Rewinding starts the parallel decoding over.
            bool again = false;
            // The second pass has to give the same bytes and no error. It also shows that the
            // rewind works after the input was read to its end.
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
        // Comparing just the common part allows for different lengths but not for different
        // content.
        QVERIFY(one.bytes.left(common) == many.bytes.left(common));
    } else {
        QCOMPARE(many.bytes.size(), one.bytes.size());
        QVERIFY(many.bytes == one.bytes);
    }
    QCOMPARE(many.error, one.error);
    QCOMPARE(many.text, one.text);
    // The comparison with one thread would hold even if both were wrong, so where the content is
    // known it is checked as well.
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
    const QList<int> levels{-1, 0, 1, 9};
    QList<LumWholeDeflate> first;
    // The results for each level on one thread are the reference for the threads below; their
    // order follows the list of levels.
    for (int level : levels) {
        first.append(lumDeflateWhole(data.constData(), data.size(), level));
        QVERIFY(first.last().ok);
        QCOMPARE(first.last().crc, LumTest::crc32(data));
    }
    // Index 3 is level 9 and index 2 is level 1, so the level must really reach the compressor.
    QVERIFY(first[3].bytes.size() < first[2].bytes.size());
    QVERIFY(first[1].bytes.size() > data.size()); // stored
    // Eight threads at once, each switching levels, give the same bytes.
    std::vector<std::thread> threads;
    // Eight entries exist before the threads start, and each thread touches only its own, so no
    // lock is needed. The outer list must not grow while they run.
    QList<QList<QByteArray>> got(8);
    for (int t = 0; t < 8; ++t) {
        // t is copied into the lambda because the loop changes it while the threads run; the rest
        // is shared by reference and outlives them through the join below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < levels.size(); ++i) {
                // Each thread starts at another level: thread 5 begins with index (0 + 5) % 4 = 1.
                // Every call uses another level than the one before, so leftover state from an
                // earlier call would show in the bytes.
                got[t].append(lumDeflateWhole(data.constData(), data.size(), levels[(i + t) % levels.size()]).bytes);
            }
        });
    }
    // All threads have to be joined before the checks, which can leave the function, and a
    // std::thread destroyed while joinable ends the program.
    for (std::thread &thread : threads) {
        thread.join();
    }
    for (int t = 0; t < 8; ++t) {
        for (int i = 0; i < levels.size(); ++i) {
            // The comparison uses the same index rule as the threads, so both have to be changed
            // together.
            QVERIFY(got[t][i] == first[(i + t) % levels.size()].bytes);
        }
    }
    QVERIFY(LumTest::writeFile(path(QStringLiteral("whole.deflate")), first[0].bytes));
    QVERIFY(tool(QStringLiteral("python3 -c \"import zlib,sys; d=zlib.decompressobj(-15); "
                                "out=d.decompress(open('whole.deflate','rb').read()); "
                                "assert d.eof and not d.unused_data; sys.stdout.buffer.write(out)\""))
            == data);
    // No data and a null pointer are allowed. The result is a complete stream that reads back as
    // empty, and the checksum of nothing is 0.
    const LumWholeDeflate empty = lumDeflateWhole(nullptr, 0, -1);
    QVERIFY(empty.ok);
    QCOMPARE(empty.crc, 0u);
    QBuffer in;
    in.setData(empty.bytes);
    std::unique_ptr<LumCompressionDevice> reader(LumCodecs::makeRawDeflateReader(&in, false));
    QCOMPARE(readAllFrom(reader.get()), QByteArray());
}

// No windowing system is needed, as this main function creates a QCoreApplication. The generated
// moc file has to be included at the end because the class with Q_OBJECT is declared in a source
// file.
QTEST_GUILESS_MAIN(TestCompression)
#include "tst_compression.moc"

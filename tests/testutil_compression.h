#ifndef LUM_TESTUTIL_COMPRESSION_H
#define LUM_TESTUTIL_COMPRESSION_H

// Helpers shared by the compression test programs: the codecs the data
// tables run over, payloads, coding through the device, and captured logs.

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
#include <QMap>

namespace LumTest {

using Type = LumCompressionDevice::CompressionType;

// Text lines mixed with pseudo-random binary runs, so that every codec has
// both something to squeeze and something it cannot.
inline QByteArray mixedPayload(int size, quint32 seed = 1)
{
    QByteArray out;
    out.reserve(size + 256);
    quint32 x = seed;
    int line = 0;
    while (out.size() < size) {
        out += "line " + QByteArray::number(line++) + ": the quick brown fox jumps over the lazy dog\n";
        if (line % 7 == 0) {
            for (int i = 0; i < 300; ++i) {
                x = x * 1664525u + 1013904223u;
                out += char(x >> 24);
            }
        }
    }
    out.truncate(size);
    return out;
}

inline QByteArray compress(Type type, const QByteArray &data, bool skipHeaders = false,
                           const QByteArray &name = QByteArray())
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
        const qsizetype n = qMin<qsizetype>(step, data.size() - pos);
        if (dev.write(data.constData() + pos, n) != n) {
            qWarning("short write");
            return QByteArray();
        }
        pos += n;
        step = step * 3 + 1;
    }
    dev.close();
    return dev.error() == QFileDevice::NoError ? out : QByteArray("<error>");
}

struct Decoded {
    QByteArray data;
    bool sawError = false;
    QFileDevice::FileError error = QFileDevice::NoError;
    QString errorString;
};

inline Decoded decompress(Type type, const QByteArray &compressed, bool skipHeaders = false, int readSize = 5000)
{
    Decoded result;
    QBuffer buffer;
    buffer.setData(compressed);
    LumCompressionDevice dev(&buffer, false, type);
    if (skipHeaders) {
        dev.setSkipHeaders();
    }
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
    LogCapture()
    {
        messages().clear();
        previous = qInstallMessageHandler(&LogCapture::handler);
    }
    ~LogCapture() { qInstallMessageHandler(previous); }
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
    explicit ShortSink(qint64 limit)
        : m_left(limit)
    {
    }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *, qint64 len) override
    {
        const qint64 n = qMin(len, m_left);
        m_left -= n;
        return n;
    }

private:
    qint64 m_left;
};

// Runs a filter over all of `input` in one direction with the given buffer
// sizes, as a driver without a device would.
inline QByteArray driveFilter(LumFilterBase *filter, const QByteArray &input, bool encode, uint outSize,
                              LumFilterBase::StepResult *last = nullptr)
{
    QByteArray out;
    QByteArray buffer(int(outSize), Qt::Uninitialized);
    filter->setInputBuffer(input.constData(), uint(input.size()));
    filter->setOutputBuffer(buffer.data(), outSize);
    LumFilterBase::StepResult r = LumFilterBase::StepOk;
    for (int guard = 0; guard < 1000000; ++guard) {
        r = encode ? filter->encodeStep(true) : filter->decodeStep();
        out += buffer.left(int(outSize - filter->outputRemaining()));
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

inline QByteArray readAllFrom(QIODevice *dev, bool *failed = nullptr)
{
    QByteArray out;
    QByteArray chunk(7000, Qt::Uninitialized);
    for (;;) {
        const qint64 n = dev->read(chunk.data(), chunk.size());
        if (n < 0 && failed) {
            *failed = true;
        }
        if (n <= 0) {
            return out;
        }
        out += chunk.left(n);
    }
}

// One codec of the data tables: its row name and type, and the tool lines
// that compress large.bin, test a file, and decompress to stdout.
struct Codec {
    const char *name;
    Type type;
    const char *compress;
    const char *test;
    const char *decompress;
};

enum CodecRow { WithNone = 1, WithLzma = 2 };

// gzip, bzip2, xz, zstd and lz4; with WithLzma also the legacy .lzma format
// after xz, with WithNone also no compression at the end.
inline QList<Codec> codecs(int extra)
{
    QList<Codec> list{
        {"gzip", LumCompressionDevice::GzipCompression, "gzip -c large.bin", "gzip -t", "gzip -dc"},
        {"bzip2", LumCompressionDevice::Bzip2Compression, "bzip2 -c large.bin", "bzip2 -t", "bzip2 -dc"},
        {"xz", LumCompressionDevice::XzCompression, "xz -c large.bin", "xz -t", "xz -dc"},
        {"zstd", LumCompressionDevice::ZstdCompression, "zstd -q -c large.bin", "zstd -q -t", "zstd -q -dc"},
        {"lz4", LumCompressionDevice::Lz4Compression, "lz4 -q -c large.bin", "lz4 -q -t", "lz4 -q -dc"},
    };
    if (extra & WithLzma) {
        list.insert(3,
                    {"lzma", LumCompressionDevice::XzCompression, "xz --format=lzma -c large.bin",
                     "xz --format=lzma -t", "xz --format=lzma -dc"});
    }
    if (extra & WithNone) {
        list.append({"none", LumCompressionDevice::NoCompression, "cat large.bin", "true", "cat"});
    }
    return list;
}

// One row per codec with only its type, for tables of a "type" column.
inline void addCodecRows(int extra)
{
    for (const Codec &c : codecs(extra)) {
        QTest::newRow(c.name) << c.type;
    }
}

// What a shell command line in dir writes to stdout, or a marker that no
// result matches when it fails.
inline QByteArray toolOutput(const QString &dir, const QString &command)
{
    const ToolResult r = run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command}, dir);
    if (!r.ok()) {
        qWarning("%s failed: %s", qPrintable(command), r.err.constData());
    }
    return r.ok() ? r.out : QByteArray("<tool failed>");
}

// The sources the tests compress, in dir; fails the test when a tool is missing.
inline void makeCompressionSources(const QString &dir)
{
    for (const char *name : {"gzip", "bzip2", "xz", "zstd", "lz4", "python3"}) {
        if (!LumTest::hasTool(QLatin1String(name))) {
            QFAIL(qPrintable(QStringLiteral("missing tool: %1").arg(QLatin1String(name))));
        }
    }
    QVERIFY(LumTest::writeFile(dir + QStringLiteral("/small.bin"), mixedPayload(3000, 7)));
    QVERIFY(LumTest::writeFile(dir + QStringLiteral("/large.bin"), mixedPayload(300000, 3)));
    QVERIFY(LumTest::writeFile(dir + QStringLiteral("/other.bin"), mixedPayload(40000, 11)));
    QVERIFY(LumTest::writeFile(dir + QStringLiteral("/empty.bin"), QByteArray()));
}

// The scratch folder of a compression test program; prepare() makes the
// sources in it.
class CompressionFixture
{
protected:
    void prepare()
    {
        QVERIFY(m_dir.isValid());
        makeCompressionSources(m_dir.path());
    }
    QString path(const QString &name) const { return m_dir.filePath(name); }
    QByteArray tool(const QString &command) { return toolOutput(m_dir.path(), command); }

    QTemporaryDir m_dir;
};

} // namespace LumTest

Q_DECLARE_METATYPE(LumCompressionDevice::CompressionType)

#endif

// Writing through LumCompressionDevice: what we write passes the tools,
// round trips by file name, and sinks that take less than they are given.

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

// Checks what LumCompressionDevice produces when writing. Most payloads come from mixedPayload()
// and go through the device, either on a file name or through the fixture's compress(); the result
// is then unpacked by the command-line tool of the format and by the device itself, and both must
// give the input back. Tests on a small ShortSink pin down the error state once the device below
// takes no more. initTestCase() calls the fixture's prepare() before the tests run.
class TestCompression : public QObject, protected LumTest::CompressionFixture
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void fileNameDeviceRoundTrip();

    void toolsAcceptOurOutput_data();
    void toolsAcceptOurOutput();

    void shortWrite();
    void noCompressionCopies();
};

void TestCompression::initTestCase()
{
    prepare();
}

void TestCompression::fileNameDeviceRoundTrip()
{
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
    // The first device was given no type, only a name ending in ".zst"; this one is told the type.
    // Both have to read the same bytes.
    LumCompressionDevice byType(file, LumCompressionDevice::ZstdCompression);
    QVERIFY(byType.open(QIODevice::ReadOnly));
    QCOMPARE(byType.readAll(), data);
}

void TestCompression::toolsAcceptOurOutput_data()
{
    QTest::addColumn<Type>("type");
    QTest::addColumn<QString>("test");
    QTest::addColumn<QString>("unpack");
    QTest::addColumn<int>("size");
    for (const Codec &t : codecs(WithNone)) {
        // Size 0 matters by itself: an empty payload must still give a stream the tool accepts.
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
    const QByteArray compressed = compress(type, data, false, "payload.bin");
    QVERIFY(compressed != "<error>");
    QVERIFY(LumTest::writeFile(path(QStringLiteral("ours")), compressed));
    const ToolResult check =
        LumTest::run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), test + QStringLiteral(" < ours")}, m_dir.path());
    QVERIFY2(check.ok(), check.err.constData());
    const QByteArray back = tool(unpack + QStringLiteral(" < ours"));
    QCOMPARE(back.size(), data.size());
    // Sizes are compared first so that a mismatch prints two numbers; the contents use a plain
    // check, which keeps up to 1500000 bytes out of the log.
    QVERIFY(back == data);
    // And back through the device itself.
    QVERIFY(decompress(type, compressed).data == data);
}

void TestCompression::shortWrite()
{
    ShortSink sink(10000);
    QVERIFY(sink.open(QIODevice::WriteOnly));
    LumCompressionDevice dev(&sink, false, LumCompressionDevice::NoCompression);
    QVERIFY(dev.open(QIODevice::WriteOnly));
    const QByteArray data = mixedPayload(20000);
    QCOMPARE(dev.write(data.left(8000)), qint64(8000));
    QCOMPARE(dev.error(), QFileDevice::NoError);
    // Of the sink's 10000 bytes 8000 are used, so the remaining 12000 cannot fit. The call reports
    // 0 and not the part that may have gone through.
    qint64 result = dev.write(data.mid(8000));
    QCOMPARE(result, qint64(0));
    QCOMPARE(dev.error(), QFileDevice::WriteError);
    QCOMPARE(dev.errorString(), QStringLiteral("The device took no more data"));
    // The stream has a hole now; further writes are refused.
    QVERIFY(dev.write("more") <= 0);
    dev.close();
    QCOMPARE(dev.error(), QFileDevice::WriteError);

    // The same while finishing a compressed stream on close.
    ShortSink tiny(5);
    QVERIFY(tiny.open(QIODevice::WriteOnly));
    LumCompressionDevice xz(&tiny, false, LumCompressionDevice::XzCompression);
    QVERIFY(xz.open(QIODevice::WriteOnly));
    // The write succeeds although the sink holds 5 bytes and an xz stream header alone takes 12:
    // the failure has to surface by the time of close(), and its text must survive it.
    QCOMPARE(xz.write("hello"), qint64(5));
    xz.close();
    QCOMPARE(xz.error(), QFileDevice::WriteError);
    QCOMPARE(xz.errorString(), QStringLiteral("The device took no more data"));
}

void TestCompression::noCompressionCopies()
{
    const QByteArray data = mixedPayload(50000);
    const QByteArray out = compress(LumCompressionDevice::NoCompression, data);
    QVERIFY(out == data);
    QVERIFY(decompress(LumCompressionDevice::NoCompression, data).data == data);
}

QTEST_GUILESS_MAIN(TestCompression)
#include "tst_compression_write.moc"

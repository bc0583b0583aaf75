// How failures reach the caller: the kind a damaged codec stream gives,
// the reason a worker's read failed, and what the writing calls say when
// the archive is not in a state to take them.

#include "testutil.h"

#include <Lum7Zip>
#include <LumTar>
#include <LumZip>

#include <QBuffer>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace LumTest;

class TstStatus : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void damaged7zCoder_data();
    void damaged7zCoder();
    void workerReadFailureKeepsReason_data();
    void workerReadFailureKeepsReason();
    void writingState_data();
    void writingState();

private:
    QTemporaryDir m_tmp;
    QString m_src;
};

namespace {

// Several files big enough to go to extraction workers, and text that
// compresses well so that damage lands inside the coded data.
QByteArray lines(int count, int seed)
{
    QByteArray out;
    for (int i = 0; i < count; ++i) {
        out += QByteArray::number(i * 7919 + seed) + " lorem ipsum dolor sit amet\n";
    }
    return out;
}

} // namespace

void TstStatus::initTestCase()
{
    QVERIFY(m_tmp.isValid());
    m_src = m_tmp.filePath(QStringLiteral("src"));
    QVERIFY(QDir().mkpath(m_src + QStringLiteral("/tree")));
    for (int i = 0; i < 4; ++i) {
        QVERIFY(writeFile(m_src + QStringLiteral("/tree/f%1.txt").arg(i), lines(20000, i)));
    }
}

void TstStatus::damaged7zCoder_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<qint64>("memoryLimit");
    for (const char *method : {"LZMA", "LZMA2", "BZip2", "Deflate"}) {
        QTest::addRow("%s, decoded while opening", method) << QString::fromLatin1(method) << (qint64(512) << 20);
        QTest::addRow("%s, decoded when read", method) << QString::fromLatin1(method) << qint64(1);
    }
}

// Damage inside a coder's stream is damaged data, whichever coder meets it,
// and whether the archive decodes it while opening or when it is read.
void TstStatus::damaged7zCoder()
{
    LUM_REQUIRE_TOOL("7zz");
    QFETCH(QString, method);
    QFETCH(qint64, memoryLimit);
    const QString archive = m_tmp.filePath(QStringLiteral("damaged-%1.7z").arg(method));
    QFile::remove(archive);
    QVERIFY(run(QStringLiteral("7zz"),
                {QStringLiteral("a"), QStringLiteral("-bd"), QStringLiteral("-mhc=off"), QStringLiteral("-ms=off"),
                 QStringLiteral("-m0=") + method, archive, QStringLiteral("tree/f0.txt")},
                m_src)
                .ok());
    QByteArray bytes = readFile(archive);
    // The packed stream starts after the 32-byte signature header.
    for (int i = 200; i < 260; ++i) {
        bytes[i] = char(bytes[i] ^ 0x5A);
    }
    QBuffer buffer(&bytes);
    Lum7Zip zip(&buffer);
    zip.setMemoryLimit(memoryLimit);
    QVERIFY(zip.open(QIODevice::ReadOnly));
    const LumArchiveFile *file = zip.directory()->file(QStringLiteral("tree/f0.txt"));
    QVERIFY(file);
    QVERIFY(file->data().isEmpty());
    QCOMPARE(zip.error(), LumArchive::CorruptDataError);
    const QString out = m_tmp.filePath(QStringLiteral("out-%1-%2").arg(method).arg(memoryLimit));
    QVERIFY(QDir().mkpath(out));
    zip.setThreadCount(4);
    QVERIFY(!zip.directory()->copyTo(out));
    QCOMPARE(zip.error(), LumArchive::CorruptDataError);
    QVERIFY2(zip.errorString().contains(QLatin1String("f0.txt")), qPrintable(zip.errorString()));
}

void TstStatus::workerReadFailureKeepsReason_data()
{
    QTest::addColumn<int>("threads");
    QTest::newRow("one thread") << 1;
    QTest::newRow("four threads") << 4;
}

// A file whose bytes fail their CRC, extracted on workers, reports the
// format's reason with the entry's name, as one thread does.
void TstStatus::workerReadFailureKeepsReason()
{
    QFETCH(int, threads);
    QByteArray bytes;
    {
        QBuffer buffer(&bytes);
        LumZip zip(&buffer);
        zip.setCompression(LumZip::Stored);
        QVERIFY(zip.open(QIODevice::WriteOnly));
        for (int i = 0; i < 4; ++i) {
            QVERIFY(zip.writeFile(QStringLiteral("f%1.txt").arg(i), lines(2000, i)));
        }
        QVERIFY(zip.close());
    }
    // Stored data: one changed byte in f2's bytes fails only its CRC.
    const qsizetype at = bytes.indexOf(lines(2000, 2).mid(1000, 40));
    QVERIFY(at > 0);
    bytes[at] = char(bytes[at] ^ 1);
    QBuffer buffer(&bytes);
    LumZip zip(&buffer);
    zip.setThreadCount(threads);
    QVERIFY(zip.open(QIODevice::ReadOnly));
    const QString out = m_tmp.filePath(QStringLiteral("crc-%1").arg(threads));
    QVERIFY(QDir().mkpath(out));
    QVERIFY(!zip.directory()->copyTo(out));
    QCOMPARE(zip.error(), LumArchive::CorruptDataError);
    QVERIFY2(zip.errorString().contains(QLatin1String("f2.txt")), qPrintable(zip.errorString()));
    QVERIFY(!QFile::exists(out + QStringLiteral("/f2.txt")));
    QCOMPARE(readFile(out + QStringLiteral("/f1.txt")), lines(2000, 1));
}

void TstStatus::writingState_data()
{
    QTest::addColumn<QString>("format");
    QTest::newRow("tar") << QStringLiteral("tar");
    QTest::newRow("zip") << QStringLiteral("zip");
}

// Each writing call checks the archive's state once: a failed write ends
// the writing for good with its first reason, data needs a file in
// progress, and a closed archive says so.
void TstStatus::writingState()
{
    QFETCH(QString, format);
    const auto make = [&](QIODevice *device) -> std::unique_ptr<LumArchive> {
        if (format == QLatin1String("zip")) {
            return std::make_unique<LumZip>(device);
        }
        return std::make_unique<LumTar>(device);
    };

    QByteArray bytes;
    QBuffer buffer(&bytes);
    std::unique_ptr<LumArchive> archive = make(&buffer);
    QVERIFY(archive->open(QIODevice::WriteOnly));
    QVERIFY(!archive->writeData(QByteArrayView("loose")));
    QCOMPARE(archive->error(), LumArchive::WriteError);
    QCOMPARE(archive->errorString(), QStringLiteral("No file is being written"));
    QVERIFY(!archive->finishWriting(0));
    QCOMPARE(archive->errorString(), QStringLiteral("No file is being written"));
    QVERIFY(archive->writeFile(QStringLiteral("a.txt"), QByteArrayView("a\n")));
    QVERIFY(archive->close());
    QVERIFY(!archive->close());
    QCOMPARE(archive->error(), LumArchive::OpenError);
    QCOMPARE(archive->errorString(), QStringLiteral("Archive already closed"));
    QVERIFY(!archive->writeFile(QStringLiteral("b.txt"), QByteArrayView("b\n")));
    QCOMPARE(archive->error(), LumArchive::WriteError);
    QCOMPARE(archive->errorString(), QStringLiteral("The archive is not open for writing"));

    // A device that takes no bytes: the first failure stays the reason.
    QByteArray none;
    QBuffer readOnly(&none);
    QVERIFY(readOnly.open(QIODevice::ReadOnly));
    std::unique_ptr<LumArchive> failing = make(&readOnly);
    failing->setThreadCount(1);
    QVERIFY(failing->open(QIODevice::WriteOnly));
    // A format may hold bytes back: some write reaches the device and fails.
    int written = 0;
    while (written < 64 && failing->writeFile(QStringLiteral("f%1").arg(written), lines(2000, written))) {
        ++written;
    }
    QVERIFY(written < 64);
    QCOMPARE(failing->error(), LumArchive::WriteError);
    const QString first = failing->errorString();
    QVERIFY(!first.isEmpty());
    QVERIFY(!failing->writeFile(QStringLiteral("b.txt"), QByteArrayView("b\n")));
    QVERIFY(!failing->writeDir(QStringLiteral("d")));
    QCOMPARE(failing->error(), LumArchive::WriteError);
    QCOMPARE(failing->errorString(), first);
    QVERIFY(!failing->close());
    QCOMPARE(failing->error(), LumArchive::WriteError);
    QCOMPARE(failing->errorString(), first);
}

QTEST_GUILESS_MAIN(TstStatus)
#include "tst_status.moc"

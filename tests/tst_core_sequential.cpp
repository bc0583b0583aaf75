// Opening an archive on a device that cannot seek: the temporary copy the
// formats read is refused at first bytes that cannot start the format,
// reports progress, stops on cancel and at its limit, and never stays.

#include "testutil_tar.h"

#include <lum7zip.h>
#include <lumar.h>
#include <lumarchive.h>
#include <lumtar.h>
#include <lumzip.h>

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <functional>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

using namespace LumTest;

namespace {

// An endless stream, as a pipe from a program that never ends would give
// it: zeros, or bytes that are no archive. It counts what it handed out.
class EndlessDevice : public QIODevice
{
public:
    explicit EndlessDevice(bool zeros)
        : m_zeros(zeros)
    {
        open(QIODevice::ReadOnly);
    }
    bool isSequential() const override { return true; }
    qint64 handedOut() const { return m_handedOut; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        for (qint64 i = 0; i < maxSize; ++i) {
            m_seed = m_seed * 1103515245u + 12345u;
            data[i] = m_zeros ? '\0' : char(m_seed >> 23);
        }
        m_handedOut += maxSize;
        return maxSize;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    bool m_zeros;
    quint32 m_seed = 1;
    qint64 m_handedOut = 0;
};

std::unique_ptr<LumArchive> archiveOn(const QString &format, QIODevice *device)
{
    if (format == QLatin1String("tar")) {
        return std::make_unique<LumTar>(device);
    }
    if (format == QLatin1String("zip")) {
        return std::make_unique<LumZip>(device);
    }
    if (format == QLatin1String("7z")) {
        return std::make_unique<Lum7Zip>(device);
    }
    return std::make_unique<LumAr>(device);
}

// The size of the largest file this process has open in dir, 0 when there
// is none: the copy may have no name there (O_TMPFILE).
qint64 largestOpenFile(const QString &dir)
{
    qint64 largest = 0;
    const QByteArray canonical = QFile::encodeName(QDir(dir).canonicalPath()) + '/';
    for (int fd = 0; fd < 1024; ++fd) {
        char target[4096];
        const QByteArray link = "/proc/self/fd/" + QByteArray::number(fd);
        const ssize_t n = ::readlink(link.constData(), target, sizeof target);
        struct stat st;
        if (n > 0 && QByteArray(target, n).startsWith(canonical) && ::fstat(fd, &st) == 0) {
            largest = qMax(largest, qint64(st.st_size));
        }
    }
    return largest;
}

} // namespace

class TestSequential : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void refusesWhatCannotStart_data();
    void refusesWhatCannotStart();
    void copyStopsAtLimit_data();
    void copyStopsAtLimit();
    void copyReportsProgressAndCancels();
    void archiveFromPipeStillOpens_data();
    void archiveFromPipeStillOpens();

private:
    QStringList tempFiles() const { return QDir(m_temp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot); }

    QTemporaryDir m_temp;
    QTemporaryDir m_work;
};

void TestSequential::initTestCase()
{
    QVERIFY(m_temp.isValid() && m_work.isValid());
    // the copies go here, where the test sees them alone
    qputenv("TMPDIR", QFile::encodeName(m_temp.path()));
    QCOMPARE(QDir::tempPath(), QDir(m_temp.path()).canonicalPath());
}

void TestSequential::cleanup()
{
    QCOMPARE(tempFiles(), QStringList());
}

void TestSequential::refusesWhatCannotStart_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<qint64>("mostRead");
    QTest::newRow("tar") << QStringLiteral("tar") << QStringLiteral("Could not read tar header") << qint64(65536);
    // a self-extractor's program may stand before a 7z's signature, up to 4 MiB of it
    QTest::newRow("7z") << QStringLiteral("7z") << QStringLiteral("Check signature failed")
                        << qint64(4 * 1024 * 1024 + 65536);
    QTest::newRow("ar") << QStringLiteral("ar") << QStringLiteral("Invalid main magic") << qint64(65536);
    // a stub may stand before a zip's first record, up to 4 MiB of it
    QTest::newRow("zip") << QStringLiteral("zip") << QStringLiteral("Invalid ZIP file. Unrecognized header at offset 0")
                         << qint64(4 * 1024 * 1024 + 65536);
}

// Garbage from a pipe and from an endless device fails at its first bytes,
// with the format's own words for data that is not of it.
void TestSequential::refusesWhatCannotStart()
{
    QFETCH(QString, format);
    QFETCH(QString, reason);
    QFETCH(qint64, mostRead);
    {
        EndlessDevice endless(false);
        const std::unique_ptr<LumArchive> archive = archiveOn(format, &endless);
        QVERIFY(!archive->open(QIODevice::ReadOnly));
        QCOMPARE(archive->error(), LumArchive::FormatError);
        QCOMPARE(archive->errorString(), reason);
        QVERIFY2(endless.handedOut() <= mostRead, qPrintable(QString::number(endless.handedOut())));
        QCOMPARE(tempFiles(), QStringList());
    }
    const QString garbage = m_work.filePath(QStringLiteral("garbage"));
    QVERIFY(writeFile(garbage, randomBytes(6 * 1024 * 1024, 99)));
    QProcess pipe;
    pipe.start(QStringLiteral("cat"), {garbage});
    QVERIFY(pipe.waitForStarted(30000));
    pipe.closeWriteChannel();
    const std::unique_ptr<LumArchive> archive = archiveOn(format, &pipe);
    QVERIFY(!archive->open(QIODevice::ReadOnly));
    QCOMPARE(archive->error(), LumArchive::FormatError);
    QCOMPARE(archive->errorString(), reason);
    QCOMPARE(tempFiles(), QStringList());
    pipe.kill();
    pipe.waitForFinished(30000);
}

void TestSequential::copyStopsAtLimit_data()
{
    QTest::addColumn<bool>("fromPipe");
    QTest::newRow("endless zeros") << false;
    QTest::newRow("head -c of /dev/zero") << true;
}

// Zeros start a tar well (an empty archive's end block), so they are
// copied; the copy ends at the limit, and is removed.
void TestSequential::copyStopsAtLimit()
{
    QFETCH(bool, fromPipe);
    const qint64 limit = 1024 * 1024;
    EndlessDevice endless(true);
    QProcess pipe;
    if (fromPipe) {
        pipe.start(QStringLiteral("head"),
                   {QStringLiteral("-c"), QStringLiteral("8388608"), QStringLiteral("/dev/zero")});
        QVERIFY(pipe.waitForStarted(30000));
        pipe.closeWriteChannel();
    }
    LumTar tar(fromPipe ? static_cast<QIODevice *>(&pipe) : &endless);
    QCOMPARE(tar.temporaryCopyLimit(), qint64(64) << 30);
    tar.setTemporaryCopyLimit(limit);
    QCOMPARE(tar.temporaryCopyLimit(), limit);
    qint64 largestCopy = 0;
    tar.setProgressHandler([&](qint64, qint64 total) {
        largestCopy = qMax(largestCopy, largestOpenFile(m_temp.path()));
        return total == -1;
    });
    QVERIFY(!tar.open(QIODevice::ReadOnly));
    QCOMPARE(tar.error(), LumArchive::UnsupportedError);
    QCOMPARE(tar.errorString(),
             QStringLiteral("Could not read the archive's device: it cannot seek, and it holds more than the 1048576 "
                            "bytes it may be copied to a temporary file for reading"));
    QVERIFY(largestCopy > limit / 2);
    QVERIFY(largestCopy <= limit);
    if (!fromPipe) {
        QVERIFY(endless.handedOut() <= limit + 65536);
    }
    QCOMPARE(tempFiles(), QStringList());
    pipe.kill();
    pipe.waitForFinished(30000);
}

// The copy counts its bytes to the progress handler, total unknown, and
// stops when the handler cancels.
void TestSequential::copyReportsProgressAndCancels()
{
    EndlessDevice endless(true);
    LumTar tar(&endless);
    QList<qint64> seen;
    tar.setProgressHandler([&](qint64 done, qint64 total) {
        if (total != -1) {
            return false;
        }
        seen.append(done);
        return done < 512 * 1024;
    });
    QVERIFY(!tar.open(QIODevice::ReadOnly));
    QCOMPARE(tar.error(), LumArchive::CanceledError);
    QVERIFY(seen.size() >= 2);
    QVERIFY(std::is_sorted(seen.cbegin(), seen.cend()));
    QVERIFY(seen.constLast() >= 512 * 1024);
    QVERIFY(endless.handedOut() <= 512 * 1024 + 2 * 65536);
    QCOMPARE(tempFiles(), QStringList());
}

void TestSequential::archiveFromPipeStillOpens_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("command");
    QTest::newRow("tar") << QStringLiteral("tar") << QStringLiteral("tar -cf - one");
    QTest::newRow("zip") << QStringLiteral("zip") << QStringLiteral("zip -q - one");
    QTest::newRow("zip after a stub") << QStringLiteral("zip")
                                      << QStringLiteral("head -c 100000 /dev/urandom > sfx && zip -q a.zip one && "
                                                        "cat sfx a.zip");
    QTest::newRow("7z") << QStringLiteral("7z") << QStringLiteral("7zz a -bso0 -bsp0 a.7z one && cat a.7z");
    QTest::newRow("ar") << QStringLiteral("ar") << QStringLiteral("ar rc a.ar one && cat a.ar");
}

// What does start the format is read as before, and the copy goes with
// the archive.
void TestSequential::archiveFromPipeStillOpens()
{
    QFETCH(QString, format);
    QFETCH(QString, command);
    if (!hasTool(command.section(QLatin1Char(' '), 0, 0))) {
        QSKIP("needs the tool that writes the archive");
    }
    QTemporaryDir work(m_work.filePath(QStringLiteral("ok-XXXXXX")));
    QVERIFY(writeFile(work.filePath(QStringLiteral("one")), "one's bytes\n"));
    QProcess pipe;
    pipe.setWorkingDirectory(work.path());
    pipe.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command});
    QVERIFY(pipe.waitForStarted(30000));
    pipe.closeWriteChannel();
    {
        const std::unique_ptr<LumArchive> archive = archiveOn(format, &pipe);
        QVERIFY2(archive->open(QIODevice::ReadOnly), qPrintable(archive->errorString()));
        const LumArchiveFile *one = archive->directory()->file(QStringLiteral("one"));
        QVERIFY(one);
        QCOMPARE(one->data(), QByteArray("one's bytes\n"));
        QVERIFY(archive->close());
    }
    pipe.waitForFinished(30000);
}

QTEST_GUILESS_MAIN(TestSequential)
#include "tst_core_sequential.moc"

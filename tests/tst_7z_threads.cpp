// Writing 7z with threads: the same bytes for any thread count, progress
// while closing, and a failing worker.

#include "testutil_7z.h"

#include "lum7zip_p.h"

#include <Lum7Zip>

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QtEndian>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QTest>
#include <QThreadPool>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include <csignal>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace LumTest;

namespace {

// Data that LZMA encodes fast (about 8 MB/s): 200-byte pseudo-random lines
// drawn from a pool of 4096, so long matches are found at once.
QByteArray lineData(qsizetype size, quint32 seed)
{
    QByteArray pool(4096 * 200, Qt::Uninitialized);
    quint32 x = seed;
    for (char &c : pool) {
        x = x * 1664525u + 1013904223u;
        c = char(x >> 24);
    }
    QByteArray out;
    out.reserve(size + 200);
    while (out.size() < size) {
        x = x * 1664525u + 1013904223u;
        out.append(pool.constData() + (x >> 20) * 200, 200);
    }
    out.resize(size);
    return out;
}

} // namespace

class Tst7Zip : public QObject, protected LumTest::SevenZipFixture
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void sameBytesForAnyThreadCount_data();
    void sameBytesForAnyThreadCount();
    void progressDuringClose_data();
    void progressDuringClose();
    void failingWorkerFailsClose();
    void memoryLimitAcrossThreads_data();
    void memoryLimitAcrossThreads();
};

void Tst7Zip::initTestCase()
{
    prepare();
    LumTest::forkBeforePoolThreads();
}

// The writer's LZMA2 blocks: 3 MiB of input each, a fresh dictionary every
// fourth block.
constexpr qsizetype kWriterBlock = qsizetype(3) << 20;
constexpr qsizetype kWriterReset = 4 * kWriterBlock;

// The unpacked offsets at which the raw LZMA2 stream from `from` in bytes
// resets its dictionary, and those at which it sets new properties (which
// a block's first chunk does); *unpacked gets the total, *end the offset
// after the end byte. False when the chunks do not parse.
bool lzma2DictionaryResets(const QByteArray &bytes, qsizetype from, QList<qint64> *resets, QList<qint64> *newProps,
                           qint64 *unpacked, qsizetype *end)
{
    const auto u8 = [&bytes](qsizetype i) { return i < bytes.size() ? quint8(bytes.at(i)) : 0; };
    const auto be16 = [&u8](qsizetype i) { return (u8(i) << 8) | u8(i + 1); };
    qsizetype p = from;
    *unpacked = 0;
    while (p < bytes.size()) {
        const int control = u8(p);
        if (control == 0x00) {
            *end = p + 1;
            return true;
        }
        if (control == 0x01 || control == 0x02) {
            if (control == 0x01) {
                resets->append(*unpacked);
            }
            const int size = be16(p + 1) + 1;
            *unpacked += size;
            p += 3 + size;
        } else if (control >= 0x80) {
            if (control >= 0xE0) {
                resets->append(*unpacked);
            }
            if (control >= 0xC0) {
                newProps->append(*unpacked);
            }
            *unpacked += ((control & 0x1F) << 16) + be16(p + 1) + 1;
            p += 5 + (control >= 0xC0 ? 1 : 0) + be16(p + 3) + 1;
        } else {
            return false;
        }
    }
    return false;
}

// What one archive holds, written at a thread count.
QByteArray writeWordsArchive(const QByteArray &words, int threads)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    Lum7Zip zip(&buffer);
    zip.setThreadCount(threads);
    // A fixed date: the bytes must depend on the data alone.
    const QDateTime date = QDateTime::fromSecsSinceEpoch(1700000000);
    if (!zip.open(QIODevice::WriteOnly)
        || !zip.writeFile(QStringLiteral("words.txt"), words, 0100644, QString(), QString(), date, date, date)
        || !zip.writeFile(QStringLiteral("small.txt"), "small", 0100644, QString(), QString(), date, date, date)
        || !zip.close()) {
        return QByteArray();
    }
    return bytes;
}

void Tst7Zip::sameBytesForAnyThreadCount_data()
{
    QTest::addColumn<qsizetype>("size");
    QTest::newRow("below one block") << qsizetype(300000);
    QTest::newRow("one block exactly") << kWriterBlock - 5;
    QTest::newRow("two blocks and a bit") << 2 * kWriterBlock + 12345;
    QTest::newRow("two dictionaries") << kWriterReset + kWriterBlock + 12345;
}

void Tst7Zip::sameBytesForAnyThreadCount()
{
    QFETCH(qsizetype, size);
    const QByteArray words = lineData(size, 11);
    const QByteArray first = writeWordsArchive(words, 1);
    QVERIFY(!first.isEmpty());
    for (int threads : {2, 8}) {
        const QByteArray bytes = writeWordsArchive(words, threads);
        QCOMPARE(bytes.size(), first.size());
        QVERIFY2(bytes == first, qPrintable(QStringLiteral("%1 threads").arg(threads)));
    }

    // One LZMA2 stream of the files in the order written: every block
    // starts with new properties, every fourth with a fresh dictionary; the
    // others refer back into the one before.
    const QByteArray folder = words + QByteArray("small");
    QList<qint64> resets;
    QList<qint64> newProps;
    qint64 unpacked = 0;
    qsizetype end = 0;
    QVERIFY(lzma2DictionaryResets(first, 32, &resets, &newProps, &unpacked, &end));
    QCOMPARE(unpacked, qint64(folder.size()));
    QList<qint64> expectedResets;
    QList<qint64> expectedProps;
    for (qint64 at = 0; at < folder.size(); at += kWriterBlock) {
        expectedProps.append(at);
        if (at % kWriterReset == 0) {
            expectedResets.append(at);
        }
    }
    QCOMPARE(resets, expectedResets);
    QCOMPARE(newProps, expectedProps);

    // The joined stream is one valid LZMA2 stream for another decoder too.
    if (hasTool(QStringLiteral("python3")) && !underThreadSanitizer()) {
        const QString packed = m_tmp.filePath(QStringLiteral("folder.lzma2"));
        QVERIFY(writeFile(packed, first.mid(32, end - 32)));
        const QString script =
            QStringLiteral("import lzma, sys\n"
                           "f = [{'id': lzma.FILTER_LZMA2, 'dict_size': 16 << 20}]\n"
                           "data = lzma.decompress(open(sys.argv[1], 'rb').read(), format=lzma.FORMAT_RAW, filters=f)\n"
                           "sys.stdout.buffer.write(data)\n");
        const ToolResult decoded = run(QStringLiteral("python3"), {QStringLiteral("-c"), script, packed});
        QVERIFY2(decoded.ok(), decoded.err.constData());
        QVERIFY(decoded.out == folder);
    }

    QBuffer buffer(const_cast<QByteArray *>(&first));
    Lum7Zip zip(&buffer);
    QVERIFY(zip.open(QIODevice::ReadOnly));
    QCOMPARE(crc32(zip.directory()->file(QStringLiteral("words.txt"))->data()), crc32(words));
    QCOMPARE(zip.directory()->file(QStringLiteral("small.txt"))->data(), QByteArray("small"));
    if (hasTool(sevenZip()) && !underThreadSanitizer()) {
        const QString archive = m_tmp.filePath(QStringLiteral("threads.7z"));
        QVERIFY(writeFile(archive, first));
        const ToolResult tested = run(sevenZip(), {QStringLiteral("t"), archive});
        QVERIFY2(tested.ok(), tested.out.constData());
    }
}

void Tst7Zip::progressDuringClose_data()
{
    QTest::addColumn<int>("threads");
    QTest::addColumn<qsizetype>("size");
    QTest::addColumn<int>("cancelAt"); // the call that says stop; 0: none
    QTest::newRow("one block") << 1 << qsizetype(3 << 20) << 0;
    QTest::newRow("three blocks, 4 threads") << 4 << 2 * kWriterBlock + 1000 << 0;
    QTest::newRow("canceled at once") << 1 << qsizetype(3 << 20) << 1;
    QTest::newRow("canceled later") << 1 << qsizetype(3 << 20) << 3;
    QTest::newRow("canceled, 4 threads") << 4 << 2 * kWriterBlock + 1000 << 2;
}

void Tst7Zip::progressDuringClose()
{
    QFETCH(int, threads);
    QFETCH(qsizetype, size);
    QFETCH(int, cancelAt);
    const QString dir = m_tmp.filePath(QStringLiteral("progress-%1").arg(QTest::currentDataTag()));
    QVERIFY(QDir().mkpath(dir));
    const QString archive = dir + QStringLiteral("/p.7z");
    QVERIFY(writeOldArchive(archive));
    const QByteArray before = readFile(archive);
    const QByteArray data = lineData(size, 5);

    Lum7Zip zip(archive);
    zip.setThreadCount(threads);
    QVERIFY(zip.open(QIODevice::WriteOnly));
    QVERIFY(zip.writeFile(QStringLiteral("a.txt"), data.left(1000)));
    QVERIFY(zip.writeFile(QStringLiteral("b.txt"), data.mid(1000)));
    QList<QPair<qint64, qint64>> calls;
    bool onOtherThread = false;
    zip.setProgressHandler([&](qint64 done, qint64 total) {
        onOtherThread = onOtherThread || QThread::currentThread() != thread();
        calls.append({done, total});
        return calls.size() != cancelAt;
    });
    const bool closed = zip.close();
    QVERIFY(!onOtherThread);
    QVERIFY(!calls.isEmpty());
    for (qsizetype i = 0; i < calls.size(); ++i) {
        QCOMPARE(calls.at(i).second, qint64(size));
        QVERIFY(calls.at(i).first >= 0 && calls.at(i).first <= size);
        if (i > 0) {
            QVERIFY(calls.at(i).first >= calls.at(i - 1).first);
        }
    }
    if (cancelAt == 0) {
        QVERIFY2(closed, qPrintable(zip.errorString()));
        QCOMPARE(calls.last().first, qint64(size));
        QVERIFY(calls.size() >= 3);
        Lum7Zip back(archive);
        QVERIFY(back.open(QIODevice::ReadOnly));
        QCOMPARE(crc32(back.directory()->file(QStringLiteral("b.txt"))->data()), crc32(data.mid(1000)));
    } else {
        QVERIFY(!closed);
        QCOMPARE(calls.size(), cancelAt);
        QCOMPARE(zip.error(), LumArchive::CanceledError);
        QCOMPARE(readFile(archive), before);
    }
    QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("p.7z")});
}

void Tst7Zip::failingWorkerFailsClose()
{
    if (underSanitizer()) {
        QSKIP("the sanitizers reserve more address space than the limit");
    }
    // Room for one encoder but not for twelve: a worker runs out of memory,
    // and the whole close fails with what went wrong; the old file stays.
    const QString dir = m_tmp.filePath(QStringLiteral("worker"));
    QVERIFY(QDir().mkpath(dir));
    const QString archive = dir + QStringLiteral("/w.7z");
    QVERIFY(writeOldArchive(archive));
    const QByteArray before = readFile(archive);
    const QByteArray data = lineData(12 * kWriterBlock + 1000, 9);
    const qint64 room = qint64(150) << 20;
    const auto writeWith = [&archive, &data](int threads) {
        // One arena and large blocks from fresh mappings: every allocation
        // counts against the limit, none lands in space a thread's own
        // arena reserved before it.
        mallopt(M_ARENA_MAX, 1);
        mallopt(M_MMAP_THRESHOLD, 128 * 1024);
        QThreadPool pool;
        pool.setStackSize(256 * 1024);
        pool.setMaxThreadCount(threads);
        pool.setExpiryTimeout(-1);
        // Every thread of the pool runs before the limit: a thread that
        // cannot start aborts inside Qt, which is not what is tested here.
        std::atomic<int> started{0};
        for (int i = 0; i < threads; ++i) {
            pool.start([&started, threads] {
                ++started;
                while (started < threads) {
                    std::this_thread::yield();
                }
            });
        }
        while (started < threads) {
            std::this_thread::yield();
        }
        limitAddressSpace(room);
        Lum7Zip zip(archive);
        zip.setThreadPool(&pool);
        zip.setThreadCount(threads);
        if (!zip.open(QIODevice::WriteOnly)) {
            return 2;
        }
        // The blocks are compressed as the data comes: the failure may
        // meet the write as well as the close.
        if (zip.writeFile(QStringLiteral("data"), data) && zip.close()) {
            return 0;
        }
        // The text names the archive and the reason.
        return zip.error() == LumArchive::WriteError && zip.errorString().contains(QStringLiteral("memory"))
                && zip.errorString().contains(archive)
            ? 1
            : 3;
    };
    QCOMPARE(inChild([&] { return writeWith(1); }), 0);
    const QByteArray written = readFile(archive);
    QVERIFY(written != before);
    QCOMPARE(inChild([&] { return writeWith(12); }), 1);
    QCOMPARE(readFile(archive), written);
    QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("w.7z")});
}

QTEST_GUILESS_MAIN(Tst7Zip)
void Tst7Zip::memoryLimitAcrossThreads_data()
{
    QTest::addColumn<qint64>("limit");
    // 8 folders of 3 MiB: all decoded while opening (each decoder holds its
    // dictionary and output, 6 MiB), or each while it is extracted.
    QTest::newRow("decoded while opening") << qint64(24) * 1024 * 1024;
    QTest::newRow("decoded while extracting") << qint64(8) * 1024 * 1024;
}

// Folders declaring 1.5 GiB dictionaries, each decoded on its own thread:
// what their decoders hold at once stays within the memory limit plus one
// decoder's share, whatever the thread count, and the bytes are the same.
void Tst7Zip::memoryLimitAcrossThreads()
{
    QFETCH(qint64, limit);
    if (!hasTool(sevenZip())) {
        QSKIP("needs 7zz");
    }
    constexpr int folders = 8;
    constexpr qint64 fileSize = qint64(3) << 20;
    QTemporaryDir src;
    QStringList names;
    for (int i = 0; i < folders; ++i) {
        names.append(QStringLiteral("f%1.bin").arg(i));
        QVERIFY(writeFile(src.filePath(names.last()), QByteArray(fileSize, char('a' + i))));
    }
    const QString archive = m_tmp.filePath(QStringLiteral("big-dictionaries-%1.7z").arg(limit));
    const ToolResult made =
        run(sevenZip(),
            QStringList{QStringLiteral("a"), QStringLiteral("-t7z"), QStringLiteral("-ms=off"),
                        QStringLiteral("-mhc=off"), QStringLiteral("-mmt=1"), QStringLiteral("-m0=LZMA2:d=4m"), archive}
                + names,
            src.path());
    QVERIFY2(made.ok(), made.out.constData());
    // Each folder's LZMA2 coder (flags 0x21, id 0x21, one property byte)
    // declares 1.5 GiB (property 37); the header's CRCs follow.
    QByteArray bytes = readFile(archive);
    const qint64 headerEnd = headerStart(bytes) + headerSize(bytes);
    int patched = 0;
    const QByteArray coder("\x21\x21\x01", 3);
    for (qsizetype at = bytes.indexOf(coder, headerStart(bytes)); at >= 0 && at < headerEnd;
         at = bytes.indexOf(coder, at + 4)) {
        bytes[at + 3] = char(37);
        ++patched;
    }
    QCOMPARE(patched, folders);
    fixHeaderCrcs(bytes);
    QVERIFY(writeFile(archive, bytes));

    // One decoder's share: its (trimmed) dictionary, its output and
    // liblzma's own few tables.
    const qint64 share = 2 * fileSize + (1 << 20);
    for (const int threads : {1, 8}) {
        Lum7Zip zip(archive);
        zip.setMemoryLimit(limit);
        zip.setThreadCount(threads);
        QVERIFY2(zip.open(QIODevice::ReadOnly), qPrintable(zip.errorString()));
        QTemporaryDir dest;
        QVERIFY2(zip.directory()->copyTo(dest.path()), qPrintable(zip.errorString()));
        for (int i = 0; i < folders; ++i) {
            QCOMPARE(readFile(dest.filePath(names.at(i))), QByteArray(fileSize, char('a' + i)));
        }
        const qint64 peak = Lum7ZipPrivate::decoderMemoryPeak(&zip);
        QVERIFY2(peak <= limit + share, qPrintable(QStringLiteral("%1 threads: %2").arg(threads).arg(peak)));
        if (threads > 1) {
            QVERIFY(peak >= fileSize);
        }
    }
}

#include "tst_7z_threads.moc"

// Compressed tar: detection of the compression, reading in one pass and
// through a compression device, writing with threads, damage, progress and
// cancelling.

#include "testutil_tar.h"

#include "lumarchive_p.h"
#include "lumcodecs_p.h"
#include "lumtar_stream_p.h"

#include <LumCompressionDevice>
#include <LumTar>

#include <QBuffer>
#include <QTemporaryFile>
#include <QTemporaryDir>
#include <QScopeGuard>
#include <QThreadPool>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>

using namespace LumTest;

class TarTest : public QObject, protected LumTest::TarFixture
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void compressedDetection();
    void compressedErrors();
    void compressedNotATar_data();
    void compressedNotATar();
    void mimeTypeXTarUsesFileDirectly();

    void readThroughCompressionDevice_data();
    void readThroughCompressionDevice();
    void readFromPausingProcess_data();
    void readFromPausingProcess();
    void compressedCutShort_data();
    void compressedCutShort();
    void gzipCutWhileOpen();
    void gzipChangedBeforeCopy_data();
    void gzipChangedBeforeCopy();
    void cutCompressedTarFails_data();
    void cutCompressedTarFails();
    void paddedCompressedTar_data();
    void paddedCompressedTar();
    void writeLegacyLzma_data();
    void writeLegacyLzma();
    void readCompressedInOnePass_data();
    void readCompressedInOnePass();
    void gzipWholeMatchesStreaming_data();
    void gzipWholeMatchesStreaming();
    void compressedProgressAndCancel_data();
    void compressedProgressAndCancel();
    void writeThreadsKeepBytes_data();
    void writeThreadsKeepBytes();
    void randomOrderReads_data();
    void randomOrderReads();
    void onePassKeepsArchiveOrder_data();
    void onePassKeepsArchiveOrder();
    void onePassFullDisk_data();
    void onePassFullDisk();
    void largeListingKeepsToThreads_data();
    void largeListingKeepsToThreads();
};

void TarTest::initTestCase()
{
    prepare();
}

void TarTest::compressedDetection()
{
    QTemporaryDir work(path(QStringLiteral("detect-XXXXXX")));
    QVERIFY(writeFile(work.filePath(QStringLiteral("f.txt")), "detected\n"));
    // by content, without a telling name
    shell(QStringLiteral(
              "tar -czf gz-noext f.txt && tar -cJf xz-noext f.txt && tar -cjf bz-noext f.txt && "
              "tar --zstd -cf zst-noext f.txt && tar -czf misnamed.tar.bz2 f.txt && tar -cf plain.tar.gz f.txt"),
          work.path());
    for (const char *name : {"gz-noext", "xz-noext", "bz-noext", "zst-noext", "misnamed.tar.bz2", "plain.tar.gz"}) {
        LumTar tar(work.filePath(QLatin1String(name)));
        QVERIFY2(tar.open(QIODevice::ReadOnly), name);
        QCOMPARE(tar.directory()->file(QStringLiteral("f.txt"))->data(), QByteArray("detected\n"));
        // read-only, compressed data is decoded as it is read, without a
        // temporary copy; a plain tar is read in place
        QVERIFY(!qobject_cast<QTemporaryFile *>(tar.device()));
        QCOMPARE(qobject_cast<QFile *>(tar.device()) != nullptr, qstrcmp(name, "plain.tar.gz") == 0);
        tar.close();
        // appending works on a temporary copy
        QVERIFY2(tar.open(QIODevice::ReadWrite), name);
        const auto *copy = qobject_cast<QTemporaryFile *>(tar.device());
        QCOMPARE(copy == nullptr, qstrcmp(name, "plain.tar.gz") == 0);
        if (copy) {
            const QFileInfo info(copy->fileName());
            QCOMPARE(info.absolutePath(), QDir(QDir::tempPath()).absolutePath());
            QVERIFY(info.fileName().startsWith(QLatin1String("lumtar-"))
                    && info.fileName().endsWith(QLatin1String(".tar")));
        }
    }
    // "application/gzip" from the caller
    LumTar byMime(work.filePath(QStringLiteral("gz-noext")), QStringLiteral("application/gzip"));
    QVERIFY(byMime.open(QIODevice::ReadOnly));
    QVERIFY(byMime.directory()->file(QStringLiteral("f.txt")));

    // writing follows the name
    const struct {
        const char *name;
        QByteArray magic;
    } written[] = {{"w.tar.gz", "\x1f\x8b"},
                   {"w.tgz", "\x1f\x8b"},
                   {"w.tar.bz2", "BZh"},
                   {"w.tar.xz",
                    "\xfd"
                    "7zXZ"},
                   {"w.tar.zst", "\x28\xb5\x2f\xfd"},
                   {"w.tar", "w.txt"}};
    for (const auto &w : written) {
        const QString file = work.filePath(QLatin1String(w.name));
        LumTar tar(file);
        QVERIFY(tar.open(QIODevice::WriteOnly));
        QVERIFY(tar.writeFile(QStringLiteral("w.txt"), "written\n"));
        QVERIFY(tar.close());
        QVERIFY2(readFile(file).startsWith(w.magic), w.name);
        QCOMPARE(shell(QStringLiteral("tar -xOf '%1' w.txt").arg(file)), QByteArray("written\n"));
    }
}

void TarTest::compressedErrors()
{
    QTemporaryDir work(path(QStringLiteral("errors-XXXXXX")));
    LumTar missing(work.filePath(QStringLiteral("missing.tar.gz")));
    QVERIFY(!missing.open(QIODevice::ReadOnly));
    QCOMPARE(missing.errorString(),
             QStringLiteral("File %1 does not exist").arg(work.filePath(QStringLiteral("missing.tar.gz"))));

    QByteArray payload;
    for (int i = 0; i < 3000; ++i) {
        payload += QByteArray::number(i * 7919) + ' ';
    }
    QVERIFY(writeFile(work.filePath(QStringLiteral("p.txt")), payload));
    shell(QStringLiteral("tar -czf good.tar.gz p.txt"), work.path());
    QByteArray gz = readFile(work.filePath(QStringLiteral("good.tar.gz")));

    // cut short: the open fails and says so; never a crash or a hang
    const QString cutName = work.filePath(QStringLiteral("cut.tar.gz"));
    QVERIFY(writeFile(cutName, gz.left(gz.size() / 2)));
    LumTar cut(cutName);
    QVERIFY(!cut.open(QIODevice::ReadOnly));
    QCOMPARE(cut.error(), LumArchive::ReadError);
    QCOMPARE(cut.errorString(),
             QStringLiteral("Archive %1 is cut short: its compressed data ends unexpectedly").arg(cutName));

    // a target that cannot be written back to: the copy is not lost
    // silently, close() says why
    {
        const QString target = work.filePath(QStringLiteral("gone.tar.gz"));
        QVERIFY(writeFile(target, gz));
        LumTar tar(target);
        QVERIFY(tar.open(QIODevice::ReadWrite));
        QVERIFY(tar.writeFile(QStringLiteral("late.txt"), "late"));
        QVERIFY(QFile::remove(target) && QDir().mkdir(target));
        QVERIFY(!tar.close());
        QVERIFY2(tar.errorString().startsWith(QLatin1String("Failed to write back temp file: ")),
                 qPrintable(tar.errorString()));
    }

    // a failed open for appending leaves the file alone
    {
        QByteArray damaged = gz;
        for (int i = 40; i < damaged.size() - 20; i += 3) {
            damaged[i] = char(damaged.at(i) ^ 0x55);
        }
        const QString target = work.filePath(QStringLiteral("damaged.tar.gz"));
        QVERIFY(writeFile(target, damaged));
        LumTar tar(target);
        QVERIFY(!tar.open(QIODevice::ReadWrite));
        QVERIFY(tar.close());
        QCOMPARE(readFile(target), damaged);
    }

    // a file that cannot be started cancels a compressed target; later
    // calls write nowhere
    {
        const QString target = work.filePath(QStringLiteral("cancelled.tar.gz"));
        LumTar tar(target);
        QVERIFY(tar.open(QIODevice::WriteOnly));
        QVERIFY(tar.writeFile(QStringLiteral("a"), "a"));
        QVERIFY(!tar.prepareWriting(QStringLiteral("negative"), QString(), QString(), -1));
        QVERIFY(!tar.writeFile(QStringLiteral("b"), "b"));
        QVERIFY(!tar.writeDir(QStringLiteral("d")));
        QVERIFY(!tar.finishWriting(0));
        QVERIFY(!tar.close());
        QCOMPARE(tar.error(), LumArchive::WriteError);
        QVERIFY(!QFile::exists(target));
    }

    // damaged deflate data
    QByteArray broken = gz;
    for (int i = 40; i < broken.size() - 20; i += 3) {
        broken[i] = char(broken.at(i) ^ 0x55);
    }
    const QString brokenName = work.filePath(QStringLiteral("broken.tar.gz"));
    QVERIFY(writeFile(brokenName, broken));
    LumTar corrupt(brokenName);
    QVERIFY(!corrupt.open(QIODevice::ReadOnly));
    QCOMPARE(corrupt.errorString(), QStringLiteral("Archive %1 is damaged").arg(brokenName));
}

// Compressed bytes that are no tar: bsdtar says "Unrecognized archive
// format", GNU tar "This does not look like a tar archive".
void TarTest::compressedNotATar_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QString>("compress");
    QTest::addColumn<int>("size");

    for (int size : {300, 4000}) {
        const QByteArray tag = QByteArray::number(size);
        QTest::newRow(("gzip " + tag).constData()) << QStringLiteral(".tar.gz") << QStringLiteral("gzip -n -c") << size;
        QTest::newRow(("xz " + tag).constData()) << QStringLiteral(".tar.xz") << QStringLiteral("xz -c") << size;
        QTest::newRow(("zstd " + tag).constData())
            << QStringLiteral(".tar.zst") << QStringLiteral("zstd -q -c") << size;
        QTest::newRow(("lz4 " + tag).constData()) << QStringLiteral(".tar.lz4") << QStringLiteral("lz4 -q -c") << size;
    }
}

void TarTest::compressedNotATar()
{
    QFETCH(QString, suffix);
    QFETCH(QString, compress);
    QFETCH(int, size);
    LUM_REQUIRE_TOOL("gzip");
    LUM_REQUIRE_TOOL("xz");
    LUM_REQUIRE_TOOL("zstd");
    QTemporaryDir work(path(QStringLiteral("notatar-XXXXXX")));
    QVERIFY(writeFile(work.filePath(QStringLiteral("plain")), randomBytes(size, 11)));
    shell(compress + QStringLiteral(" plain > packed") + suffix, work.path());
    const QString name = work.filePath(QStringLiteral("packed") + suffix);
    const QByteArray before = readFile(name);
    QVERIFY(!before.isEmpty());
    LumTar tar(name);
    QVERIFY(!tar.open(QIODevice::ReadOnly));
    QCOMPARE(tar.error(), LumArchive::FormatError);
    QCOMPARE(tar.errorString(), QStringLiteral("Could not read tar header"));
    QCOMPARE(readFile(name), before);
    QCOMPARE(QDir(work.path()).entryList(QDir::Files).size(), 2);
}

void TarTest::mimeTypeXTarUsesFileDirectly()
{
    QTemporaryDir work(path(QStringLiteral("direct-XXXXXX")));
    const QString file = work.filePath(QStringLiteral("direct.tar.gz")); // the name is not looked at
    {
        LumTar tar(file, QStringLiteral("application/x-tar"));
        QVERIFY(tar.open(QIODevice::WriteOnly));
        QVERIFY(tar.writeFile(QStringLiteral("a"), "plain"));
        QVERIFY(tar.close());
    }
    QCOMPARE(readFile(file).left(1), QByteArray("a"));
    LumTar tar(file, QStringLiteral("application/x-tar"));
    QVERIFY(tar.open(QIODevice::ReadWrite));
    QCOMPARE(tar.device()->metaObject()->className(), "QFile");
    QVERIFY(tar.writeFile(QStringLiteral("b"), "more"));
    QVERIFY(tar.close());
    QCOMPARE(QFileInfo(file).size(), qint64(512 * 4));
}

void TarTest::readThroughCompressionDevice_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("type");
    QTest::newRow("gzip") << QStringLiteral("gzip -c") << int(LumCompressionDevice::GzipCompression);
    QTest::newRow("xz") << QStringLiteral("xz -c") << int(LumCompressionDevice::XzCompression);
    QTest::newRow("zstd") << QStringLiteral("zstd -q -c") << int(LumCompressionDevice::ZstdCompression);
    QTest::newRow("lz4") << QStringLiteral("lz4 -q -c") << int(LumCompressionDevice::Lz4Compression);
}

void TarTest::readThroughCompressionDevice()
{
    // A device that cannot tell its size: the reader skips by reading and
    // lists every member; entries read back through it.
    LUM_REQUIRE_TOOL("tar");
    QFETCH(QString, command);
    QFETCH(int, type);
    const QString work = path(QStringLiteral("through-device"));
    const QList<Item> items = sourceItems(QStringLiteral("full"));
    if (!QFileInfo::exists(work + QLatin1String("/src"))) {
        QVERIFY(makeTree(work + QLatin1String("/src"), items));
    }
    QByteArray packed = shell(QStringLiteral("tar --format=gnu -cf - -C src . | ") + command, work);
    QVERIFY(!packed.isEmpty());
    QBuffer buffer(&packed);
    LumCompressionDevice device(&buffer, false, LumCompressionDevice::CompressionType(type));
    LumTar tar(&device);
    QVERIFY2(tar.open(QIODevice::ReadOnly), qPrintable(tar.errorString()));
    compareWithItems(tar.directory(), items);
}

void TarTest::readFromPausingProcess_data()
{
    QTest::addColumn<bool>("whole");
    QTest::addColumn<bool>("throughTar");
    QTest::newRow("device") << true << false;
    QTest::newRow("tar") << true << true;
    QTest::newRow("device, writer dies") << false << false;
    QTest::newRow("tar, writer dies") << false << true;
}

// A pipe that has nothing yet has not ended: reading waits for the rest
// until the writer closes its end.
void TarTest::readFromPausingProcess()
{
    LUM_REQUIRE_TOOL("tar");
    LUM_REQUIRE_TOOL("gzip");
    QFETCH(bool, whole);
    QFETCH(bool, throughTar);
    QTemporaryDir work(path(QStringLiteral("pausing-XXXXXX")));
    QMap<QString, QByteArray> files;
    for (int i = 0; i < 50; ++i) {
        const QString name = QStringLiteral("f%1").arg(i, 2, 10, QLatin1Char('0'));
        files.insert(name, randomBytes(4000 + 97 * i, quint32(i + 1)));
        QVERIFY(writeFile(work.filePath(QStringLiteral("src/") + name), files.value(name)));
    }
    shell(QStringLiteral("tar --format=gnu -cf plain.tar -C src . && gzip -n -c plain.tar > a.tar.gz"), work.path());
    const QByteArray packed = readFile(work.filePath(QStringLiteral("a.tar.gz")));
    QVERIFY(packed.size() > 1000);
    QVERIFY(writeFile(work.filePath(QStringLiteral("a")), packed.left(packed.size() / 2)));
    QVERIFY(writeFile(work.filePath(QStringLiteral("b")), packed.mid(packed.size() / 2)));

    QProcess process;
    process.setWorkingDirectory(work.path());
    process.start(QStringLiteral("/bin/sh"),
                  {QStringLiteral("-c"), whole ? QStringLiteral("cat a; sleep 1; cat b") : QStringLiteral("cat a")});
    QVERIFY(process.waitForStarted(30000));
    process.closeWriteChannel();
    LumCompressionDevice device(&process, false, LumCompressionDevice::GzipCompression);
    if (!throughTar) {
        QVERIFY(device.open(QIODevice::ReadOnly));
        QByteArray got;
        char chunk[16384];
        qint64 n = 0;
        while ((n = device.read(chunk, sizeof chunk)) > 0) {
            got.append(chunk, n);
        }
        const QByteArray plain = readFile(work.filePath(QStringLiteral("plain.tar")));
        if (whole) {
            QCOMPARE(n, qint64(0));
            QCOMPARE(got.size(), plain.size());
            QVERIFY(got == plain);
        } else {
            QCOMPARE(n, qint64(-1));
            QVERIFY(got.size() < plain.size());
            QVERIFY(plain.startsWith(got));
        }
        process.waitForFinished(30000);
        return;
    }
    LumTar tar(&device);
    const bool opened = tar.open(QIODevice::ReadOnly);
    process.waitForFinished(30000);
    if (!whole) {
        QVERIFY(!opened);
        QVERIFY2(tar.error() == LumArchive::ReadError || tar.error() == LumArchive::CorruptDataError,
                 qPrintable(tar.errorString()));
        return;
    }
    QVERIFY2(opened, qPrintable(tar.errorString()));
    QMap<QString, QByteArray> listed;
    const auto entries = flatten(tar.directory());
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        if (it.value()->isFile()) {
            listed.insert(strippedDot(it.key()), static_cast<const LumArchiveFile *>(it.value())->data());
        }
    }
    QCOMPARE(listed.keys(), files.keys());
    QVERIFY(listed == files);
}

void TarTest::compressedCutShort_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QString>("create");
    QTest::newRow("gzip") << QStringLiteral(".tar.gz") << QStringLiteral("tar -czf");
    QTest::newRow("xz") << QStringLiteral(".tar.xz") << QStringLiteral("tar -cJf");
    QTest::newRow("zstd") << QStringLiteral(".tar.zst") << QStringLiteral("tar --zstd -cf");
    QTest::newRow("lz4") << QStringLiteral(".tar.lz4") << QStringLiteral("tar -I lz4 -cf");
    // small blocks, so that the part before the cut holds whole blocks
    QTest::newRow("bzip2") << QStringLiteral(".tar.bz2") << QStringLiteral("tar -I 'bzip2 -1' -cf");
}

void TarTest::compressedCutShort()
{
    QFETCH(QString, suffix);
    QFETCH(QString, create);
    LUM_REQUIRE_TOOL("tar");
    QTemporaryDir work(path(QStringLiteral("cut-XXXXXX")));
    const QString whole = packCutFixture(work.path(), create, QStringLiteral("whole") + suffix);
    QVERIFY(!whole.isEmpty());
    const QString cut = work.filePath(QStringLiteral("cut") + suffix);
    // the cut falls inside the last member
    shell(QStringLiteral("head -c 150000 '%1' > '%2'").arg(whole, cut));

    // the members before the cut are whole, but the archive is not
    LumTar tar(cut);
    QVERIFY(!tar.open(QIODevice::ReadOnly));
    QCOMPARE(tar.error(), LumArchive::ReadError);
    QCOMPARE(tar.errorString(),
             QStringLiteral("Archive %1 is cut short: its compressed data ends unexpectedly").arg(cut));

    // damage is not a cut: opening fails
    QByteArray damaged = readFile(whole);
    for (int i = 200; i < 260; ++i) {
        damaged[i] = char(damaged.at(i) ^ 0x5a);
    }
    const QString broken = work.filePath(QStringLiteral("broken") + suffix);
    QVERIFY(writeFile(broken, damaged));
    LumTar corrupt(broken);
    QVERIFY(!corrupt.open(QIODevice::ReadOnly));
    QCOMPARE(corrupt.error(), LumArchive::CorruptDataError);
}

// Another process cuts the file after we opened it: the bytes are read,
// never mapped, so the pages it took away cannot fault; what is left reads
// as a cut archive.
void TarTest::gzipCutWhileOpen()
{
    LUM_REQUIRE_TOOL("tar");
    QTemporaryDir work(path(QStringLiteral("cutopen-XXXXXX")));
    QVERIFY(writeFile(work.filePath(QStringLiteral("src/r.bin")), randomBytes(600000, 9)));
    shell(QStringLiteral("tar -cf plain.tar src && gzip -n -c plain.tar > a.tar.gz"), work.path());
    const QByteArray plain = readFile(work.filePath(QStringLiteral("plain.tar")));
    const QString archive = work.filePath(QStringLiteral("a.tar.gz"));

    LumTarStream stream(archive, LumCompressionDevice::GzipCompression, 1, nullptr);
    QVERIFY(stream.open(QIODevice::ReadOnly));
    QCOMPARE(::truncate(QFile::encodeName(archive).constData(), 150000), 0);
    QByteArray got;
    char chunk[64 * 1024];
    qint64 n = 0;
    while ((n = stream.read(chunk, sizeof chunk)) > 0) {
        got.append(chunk, n);
    }
    QVERIFY(got.size() < plain.size());
    QVERIFY(plain.startsWith(got));
    QVERIFY(stream.status().isCut());
    QCOMPARE(stream.status().kind(), LumArchive::ReadError);
}

void TarTest::gzipChangedBeforeCopy_data()
{
    QTest::addColumn<int>("threads");
    QTest::addColumn<QString>("change"); // a shell command run on a.tar.gz once it is open
    QTest::addColumn<int>("error");
    for (int threads : {1, 8}) {
        QTest::addRow("unchanged, %d threads", threads) << threads << QString() << int(LumArchive::NoError);
        QTest::addRow("cut, %d threads", threads)
            << threads << QStringLiteral("truncate -s 2000000 a.tar.gz") << int(LumArchive::ReadError);
        QTest::addRow("byte changed, %d threads", threads)
            << threads << QStringLiteral("printf '\\377' | dd of=a.tar.gz bs=1 seek=1500000 conv=notrunc status=none")
            << int(LumArchive::CorruptDataError);
    }
}

// One long gzip member extracts from the restart points its listing kept,
// on several threads at once; a file cut or changed after open() fails the
// extraction, whichever way it decodes, and never reports success.
void TarTest::gzipChangedBeforeCopy()
{
    QFETCH(int, threads);
    QFETCH(QString, change);
    QFETCH(int, error);
    LUM_REQUIRE_TOOL("tar");
    QTemporaryDir work(path(QStringLiteral("changed-XXXXXX")));
    QByteArray random = randomBytes(3 << 20, 4);
    QByteArray text;
    for (int line = 0; text.size() < (3 << 20); ++line) {
        text.append(QByteArray::number(qint64(line) * 7919)).append('\n');
    }
    QVERIFY(writeFile(work.filePath(QStringLiteral("src/r.bin")), random));
    QVERIFY(writeFile(work.filePath(QStringLiteral("src/t.txt")), text));
    shell(QStringLiteral("tar -cf - src | gzip -n > a.tar.gz"), work.path());

    const qint64 oldLimit = LumTarStream::cacheLimit();
    LumTarStream::setCacheLimit(0);
    const auto restore = qScopeGuard([oldLimit] { LumTarStream::setCacheLimit(oldLimit); });
    LumTar tar(work.filePath(QStringLiteral("a.tar.gz")));
    tar.setThreadCount(threads);
    QVERIFY(tar.open(QIODevice::ReadOnly));
    if (!change.isEmpty()) {
        shell(change, work.path());
    }
    const QString dest = work.filePath(QStringLiteral("out"));
    const bool ok = tar.directory()->copyTo(dest);
    QCOMPARE(int(tar.error()), error);
    QCOMPARE(ok, error == LumArchive::NoError);
    if (ok) {
        QCOMPARE(readFile(dest + QStringLiteral("/src/r.bin")), random);
        QCOMPARE(readFile(dest + QStringLiteral("/src/t.txt")), text);
    }
}

namespace {

// Opens fileName once per way of reading a compressed tar by name: on one
// thread and on four, with the decoded bytes kept and streamed through.
void forEachWayOfOpening(const QString &fileName, const std::function<void(LumTar &tar, const QString &row)> &check)
{
    const qint64 oldLimit = LumTarStream::cacheLimit();
    const auto restore = qScopeGuard([oldLimit] { LumTarStream::setCacheLimit(oldLimit); });
    for (int threads : {1, 4}) {
        for (qint64 limit : {oldLimit, qint64(0)}) {
            LumTarStream::setCacheLimit(limit);
            LumTar tar(fileName);
            tar.setThreadCount(threads);
            check(tar, QStringLiteral("%1 threads, cache %2").arg(threads).arg(limit));
            if (QTest::currentTestFailed()) {
                return;
            }
        }
    }
}

} // namespace

void TarTest::cutCompressedTarFails_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QString>("compress"); // a filter from stdin to stdout
    QTest::addColumn<bool>("pieces"); // each 64 KiB of the tar compressed on its own
    QTest::addColumn<int>("permille"); // how much of the compressed file is left
    const struct {
        const char *name;
        const char *suffix;
        const char *compress;
        bool pieces;
    } codecs[] = {
        {"gzip", ".tar.gz", "gzip -n -c", false},
        {"gzip members", ".tar.gz", "gzip -n -c", true},
        {"bzip2", ".tar.bz2", "bzip2 -c", false},
        {"bzip2 streams", ".tar.bz2", "bzip2 -c", true},
        {"xz", ".tar.xz", "xz -c", false},
        {"xz blocks", ".tar.xz", "xz -T2 --block-size=65536 -c", false},
        {"lzma", ".tar.lzma", "xz --format=lzma -c", false},
        {"zstd", ".tar.zst", "zstd -q -c", false},
        {"lz4", ".tar.lz4", "lz4 -q -c", false},
        {"lzip", ".tar.lz", "lzip -c", false},
    };
    for (const auto &c : codecs) {
        for (int permille : {100, 500, 999}) {
            QTest::addRow("%s, %d permille", c.name, permille)
                << QString::fromLatin1(c.suffix) << QString::fromLatin1(c.compress) << c.pieces << permille;
        }
    }
}

// A compressed tar that stops before its compressed end is no archive to
// trust: GNU tar, bsdtar and Python fail on it, wherever the cut falls.
// Opening fails, on one thread and on several, whether the headers are
// read from the kept bytes or streamed, and through a device.
void TarTest::cutCompressedTarFails()
{
    QFETCH(QString, suffix);
    QFETCH(QString, compress);
    QFETCH(bool, pieces);
    QFETCH(int, permille);
    LUM_REQUIRE_TOOL("tar");
    QTemporaryDir work(path(QStringLiteral("cutfails-XXXXXX")));
    for (int i = 0; i < 40; ++i) {
        QVERIFY(writeFile(work.filePath(QStringLiteral("src/f%1").arg(i)), randomBytes(8000 + 37 * i, quint32(i))));
    }
    const QString script = pieces
        ? QStringLiteral("split -b 65536 plain.tar piece. && for p in piece.*; do %1 < $p; done > whole%2")
        : QStringLiteral("%1 < plain.tar > whole%2");
    shell(QStringLiteral("tar -cf plain.tar -C src . && ") + script.arg(compress, suffix), work.path());
    const QByteArray whole = readFile(work.filePath(QStringLiteral("whole") + suffix));
    QVERIFY(whole.size() > 100000);
    const QByteArray cutBytes = whole.left(qMin(whole.size() - 1, whole.size() * permille / 1000));
    const QString cut = work.filePath(QStringLiteral("cut") + suffix);
    QVERIFY(writeFile(cut, cutBytes));

    forEachWayOfOpening(cut, [&](LumTar &tar, const QString &row) {
        QVERIFY2(!tar.open(QIODevice::ReadOnly), qPrintable(row));
        QCOMPARE(tar.error(), LumArchive::ReadError);
        QCOMPARE(tar.errorString(),
                 QStringLiteral("Archive %1 is cut short: its compressed data ends unexpectedly").arg(cut));
        // nothing to extract as if it were whole
        const QString dest = work.filePath(QStringLiteral("out"));
        QVERIFY(!tar.directory() || !tar.directory()->copyTo(dest));
        QVERIFY(!QFileInfo::exists(dest) || QDir(dest).isEmpty());
    });
    // through a device that decodes a pipe
    for (int threads : {1, 4}) {
        SequentialDevice source(cutBytes, 5000);
        source.open(QIODevice::ReadOnly);
        const auto type = LumCompressionDevice::CompressionType(LumCodecs::codecForFileName(suffix)->deviceType);
        LumCompressionDevice device(&source, false, type);
        device.setThreadCount(threads);
        LumTar tar(&device);
        QVERIFY(!tar.open(QIODevice::ReadOnly));
        QCOMPARE(tar.error(), LumArchive::ReadError);
        QVERIFY2(tar.errorString().contains(QLatin1String("ends unexpectedly")), qPrintable(tar.errorString()));
    }
    // nothing was left next to the archive
    QCOMPARE(readFile(cut), cutBytes);
}

void TarTest::paddedCompressedTar_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QString>("create");
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<bool>("opens");
    const QByteArray zeros(10240, '\0');
    // as gzip -t, bzip2 -t, xz -t and zstd -t judge the same bytes; bsdtar
    // agrees but for a gzip magic before garbage, which it ignores
    // (Python reads them all, as it stops at the end blocks)
    QTest::newRow("gzip, zeros") << ".tar.gz"
                                 << "tar -czf" << zeros << true;
    QTest::newRow("gzip, garbage") << ".tar.gz"
                                   << "tar -czf" << QByteArray("garbage!") << true;
    QTest::newRow("gzip, garbage after a gzip magic") << ".tar.gz"
                                                      << "tar -czf" << QByteArray("\x1f\x8bgarbage") << false;
    QTest::newRow("bzip2, garbage") << ".tar.bz2"
                                    << "tar -cjf" << QByteArray("garbage!") << true;
    QTest::newRow("xz, garbage") << ".tar.xz"
                                 << "tar -cJf" << QByteArray("garbage!") << false;
    QTest::newRow("zstd, garbage") << ".tar.zst"
                                   << "tar --zstd -cf" << QByteArray("garbage!") << false;
    QTest::newRow("bzip2, zeros") << ".tar.bz2"
                                  << "tar -cjf" << zeros << true;
    QTest::newRow("xz, zeros") << ".tar.xz"
                               << "tar -cJf" << zeros << true;
    QTest::newRow("xz, zeros of no four") << ".tar.xz"
                                          << "tar -cJf" << QByteArray(10, '\0') << false;
    QTest::newRow("zstd, zeros") << ".tar.zst"
                                 << "tar --zstd -cf" << zeros << false;
}

// A compressed tar padded after its last stream, as a tape or a padded
// image leaves it: read as bsdtar, GNU tar and Python read it.
void TarTest::paddedCompressedTar()
{
    QFETCH(QString, suffix);
    QFETCH(QString, create);
    QFETCH(QByteArray, after);
    QFETCH(bool, opens);
    LUM_REQUIRE_TOOL("tar");
    QTemporaryDir work(path(QStringLiteral("padded-XXXXXX")));
    const QList<QByteArray> members = cutFixtureMembers();
    const QString archive = packCutFixture(work.path(), create, QStringLiteral("a") + suffix);
    QVERIFY(!archive.isEmpty());
    QFile file(archive);
    QVERIFY(file.open(QIODevice::Append) && file.write(after) == after.size());
    file.close();
    const QByteArray bytes = readFile(archive);

    int opened = 0;
    forEachWayOfOpening(archive, [&](LumTar &tar, const QString &row) {
        QCOMPARE(tar.open(QIODevice::ReadOnly), opens);
        if (!opens) {
            QCOMPARE(tar.error(), LumArchive::CorruptDataError);
            QCOMPARE(tar.errorString(), QStringLiteral("Archive %1 is damaged").arg(archive));
            return;
        }
        for (int i = 0; i < members.size(); ++i) {
            const LumArchiveFile *member = tar.directory()->file(QStringLiteral("m%1").arg(i));
            QVERIFY2(member, qPrintable(row));
            QVERIFY2(member->data() == members.at(i), qPrintable(row));
        }
        const QString dest = work.filePath(QStringLiteral("out%1").arg(++opened));
        QVERIFY2(tar.directory()->copyTo(dest), qPrintable(tar.errorString()));
        QCOMPARE(readFile(dest + QLatin1String("/m2")), members.at(2));
    });
    QCOMPARE(readFile(archive), bytes);
}

void TarTest::writeLegacyLzma_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("tar.lzma") << QStringLiteral("x.tar.lzma");
    QTest::newRow("tlz") << QStringLiteral("x.tlz");
}

void TarTest::writeLegacyLzma()
{
    QFETCH(QString, name);
    LUM_REQUIRE_TOOL("xz");
    QTemporaryDir work(path(QStringLiteral("lzma-XXXXXX")));
    const QString file = work.filePath(name);
    {
        LumTar tar(file);
        QVERIFY(tar.open(QIODevice::WriteOnly));
        QVERIFY(tar.writeFile(QStringLiteral("a.txt"), "legacy\n"));
        QVERIFY(tar.close());
    }
    // appending keeps the format
    {
        LumTar tar(file);
        QVERIFY(tar.open(QIODevice::ReadWrite));
        QVERIFY(tar.writeFile(QStringLiteral("b.txt"), "more\n"));
        QVERIFY(tar.close());
    }
    const ToolResult test = run(QStringLiteral("xz"), {QStringLiteral("--format=lzma"), QStringLiteral("-t"), file});
    QVERIFY2(test.ok(), test.err.constData());
    QCOMPARE(shell(QStringLiteral("xz --format=lzma -dc '%1' | tar -xOf - b.txt").arg(file)), QByteArray("more\n"));
    LumTar tar(file);
    QVERIFY(tar.open(QIODevice::ReadOnly));
    QCOMPARE(tar.directory()->file(QStringLiteral("a.txt"))->data(), QByteArray("legacy\n"));
}

void TarTest::readCompressedInOnePass_data()
{
    QTest::addColumn<QString>("flag");
    QTest::addColumn<qint64>("cacheLimit");
    const QList<std::pair<const char *, const char *>> codecs = {
        {"gzip", "-z"}, {"zstd", "--zstd"}, {"xz", "-J"}, {"bzip2", "-j"}};
    for (const auto &[codec, flag] : codecs) {
        QTest::addRow("%s, all in memory", codec) << QString::fromLatin1(flag) << LumTarStream::DefaultCacheLimit;
        QTest::addRow("%s, part in memory", codec) << QString::fromLatin1(flag) << qint64(150 * 1024);
        QTest::addRow("%s, nothing in memory", codec) << QString::fromLatin1(flag) << qint64(0);
    }
}

// Read-only, a compressed tar is listed in one pass through the decoder and
// read without a temporary copy: in archive order, backwards, two devices
// in turn and extracted on one or many threads, every entry reads as GNU
// tar wrote it, whatever part of it stayed in memory.
void TarTest::readCompressedInOnePass()
{
    QFETCH(QString, flag);
    QFETCH(qint64, cacheLimit);
    LUM_REQUIRE_TOOL("tar");
    QTemporaryDir work(path(QStringLiteral("onepass-XXXXXX")));
    QList<Item> items;
    for (int i = 0; i < 6; ++i) {
        QByteArray data;
        for (int line = 0; data.size() < 20000 * (i + 1); ++line) {
            data.append(QByteArray::number(line * (i + 3))).append(i % 2 ? '\n' : ' ');
        }
        items.append({QStringLiteral("src/f%1.txt").arg(i), 'f', data, 0644});
    }
    items.append({QStringLiteral("src/empty"), 'f', QByteArray(), 0600});
    QVERIFY(makeTree(work.path(), items));
    const QString archive = work.filePath(QStringLiteral("a.tar.x"));
    const ToolResult made =
        run(QStringLiteral("tar"), {flag, QStringLiteral("-cf"), archive, QStringLiteral("src")}, work.path());
    QVERIFY2(made.ok(), made.err.constData());

    const qint64 oldLimit = LumTarStream::cacheLimit();
    LumTarStream::setCacheLimit(cacheLimit);
    const auto restore = qScopeGuard([oldLimit] { LumTarStream::setCacheLimit(oldLimit); });
    LumTar tar(archive);
    QVERIFY(tar.open(QIODevice::ReadOnly));
    QVERIFY(!qobject_cast<QFileDevice *>(tar.device()));
    const auto entries = flatten(tar.directory());
    QCOMPARE(entries.size(), items.size() + 1); // and src itself
    const auto fileOf = [&](const Item &item) { return tar.directory()->file(item.path); };
    for (const Item &item : items) {
        QCOMPARE(fileOf(item)->data(), item.data);
    }
    for (auto it = items.crbegin(); it != items.crend(); ++it) {
        QCOMPARE(fileOf(*it)->data(), it->data);
    }

    // two devices read in turn, the later one first
    std::unique_ptr<QIODevice> late(fileOf(items.at(5))->createDevice());
    std::unique_ptr<QIODevice> early(fileOf(items.at(1))->createDevice());
    QVERIFY(late && early);
    QByteArray lateBytes, earlyBytes;
    while (!late->atEnd() || !early->atEnd()) {
        lateBytes += late->read(7000);
        earlyBytes += early->read(5000);
    }
    QCOMPARE(lateBytes, items.at(5).data);
    QCOMPARE(earlyBytes, items.at(1).data);
    QVERIFY(late->seek(100));
    QCOMPARE(late->read(50), items.at(5).data.mid(100, 50));

    for (int threads : {1, 8}) {
        tar.setThreadCount(threads);
        const QString dest = work.filePath(QStringLiteral("out%1").arg(threads));
        QVERIFY(tar.directory()->copyTo(dest));
        for (const Item &item : items) {
            QCOMPARE(readFile(dest + QLatin1Char('/') + item.path), item.data);
        }
    }
}

void TarTest::gzipWholeMatchesStreaming_data()
{
    QTest::addColumn<QString>("variant");
    for (const char *variant : {"one member", "named", "header crc", "wrong header crc", "two members",
                                "trailing bytes", "wrong crc", "wrong size", "cut"}) {
        QTest::newRow(variant) << QString::fromLatin1(variant);
    }
}

namespace {

QByteArray littleEndian(quint32 value, int bytes)
{
    QByteArray out;
    for (int i = 0; i < bytes; ++i) {
        out.append(char(value >> (8 * i)));
    }
    return out;
}

// What a LumTar makes of an archive: the open's error, or every file's bytes.
QMap<QString, QByteArray> readTar(const QString &fileName, int threads)
{
    LumTar tar(fileName);
    tar.setThreadCount(threads);
    if (!tar.open(QIODevice::ReadOnly)) {
        return {{QStringLiteral("error"), QByteArray::number(int(tar.error())) + ' ' + tar.errorString().toUtf8()}};
    }
    QMap<QString, QByteArray> result;
    const auto entries = flatten(tar.directory());
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        if (it.value()->isFile()) {
            result.insert(it.key(), static_cast<const LumArchiveFile *>(it.value())->data());
        }
    }
    return result;
}

} // namespace

// A gzip file of one member that fits in memory is decoded in one call;
// anything else is left to the streaming decoder. Either way an archive
// reads as it does on one thread with nothing kept in memory, which
// streams throughout with zlib.
void TarTest::gzipWholeMatchesStreaming()
{
    QFETCH(QString, variant);
    LUM_REQUIRE_TOOL("tar");
    QTemporaryDir work(path(QStringLiteral("whole-XXXXXX")));
    QVERIFY(writeFile(work.filePath(QStringLiteral("src/a.txt")), QByteArray(30000, 'a') + randomBytes(20000, 4)));
    QVERIFY(writeFile(work.filePath(QStringLiteral("src/b.bin")), randomBytes(70000, 5)));
    shell(QStringLiteral("tar -cf plain.tar src && gzip -n -c plain.tar > one.tar.gz"), work.path());
    const QByteArray gz = readFile(work.filePath(QStringLiteral("one.tar.gz")));
    QVERIFY(gz.size() > 100);
    constexpr char nameFlag = 0x08;
    constexpr char headerCrcFlag = 0x02;
    QByteArray file = gz;
    if (variant == QLatin1String("named")) {
        file = gz.left(10) + "a.tar" + '\0' + gz.mid(10);
        file[3] = char(file.at(3) | nameFlag);
    } else if (variant.contains(QLatin1String("header crc"))) {
        QByteArray header = gz.left(10);
        header[3] = char(header.at(3) | headerCrcFlag);
        const quint32 crc = LumTest::crc32(header) ^ (variant.startsWith(QLatin1String("wrong")) ? 1 : 0);
        file = header + littleEndian(crc, 2) + gz.mid(10);
    } else if (variant == QLatin1String("two members")) {
        // halves of one size: the first member alone decodes to the size
        // that the file's last trailer names
        shell(QStringLiteral("half=$(($(stat -c %s plain.tar) / 2)); head -c $half plain.tar | gzip -n > two.tar.gz && "
                             "tail -c +$((half + 1)) plain.tar | gzip -n >> two.tar.gz"),
              work.path());
        file = readFile(work.filePath(QStringLiteral("two.tar.gz")));
    } else if (variant == QLatin1String("trailing bytes")) {
        file = gz + "trailing";
    } else if (variant == QLatin1String("wrong crc")) {
        file[gz.size() - 8] = char(file.at(gz.size() - 8) ^ 1);
    } else if (variant == QLatin1String("wrong size")) {
        file.chop(4);
        file += littleEndian(quint32(readFile(work.filePath(QStringLiteral("plain.tar"))).size() - 512), 4);
    } else if (variant == QLatin1String("cut")) {
        file.chop(20);
    }
    const QString archive = work.filePath(QStringLiteral("a.tar.gz"));
    QVERIFY(writeFile(archive, file));

    const QMap<QString, QByteArray> whole = readTar(archive, 1);
    const QMap<QString, QByteArray> wholeThreaded = readTar(archive, 8);
    const qint64 oldLimit = LumTarStream::cacheLimit();
    LumTarStream::setCacheLimit(0);
    const auto restore = qScopeGuard([oldLimit] { LumTarStream::setCacheLimit(oldLimit); });
    const QMap<QString, QByteArray> streamed = readTar(archive, 1);
    QCOMPARE(whole, streamed);
    QCOMPARE(wholeThreaded, streamed);
    QCOMPARE(readTar(archive, 8), streamed);
    if (variant == QLatin1String("one member") || variant == QLatin1String("named")) {
        QCOMPARE(whole.value(QStringLiteral("src/b.bin")), randomBytes(70000, 5));
    }
}

void TarTest::compressedProgressAndCancel_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("gzip") << QStringLiteral("p.tar.gz");
    QTest::newRow("zstd") << QStringLiteral("p.tar.zst");
    QTest::newRow("lz4") << QStringLiteral("p.tar.lz4");
    QTest::newRow("xz") << QStringLiteral("p.tar.xz");
}

// Opening a compressed tar (decoding) and closing one appended to (coding
// the new archive) report their progress up to the total; a handler that
// says stop fails the call with CanceledError, the file stays as it was and
// no temporary file is left.
void TarTest::compressedProgressAndCancel()
{
    QFETCH(QString, name);
    QTemporaryDir work(path(QStringLiteral("progress-XXXXXX")));
    const QString tempDir = work.filePath(QStringLiteral("tmp"));
    QVERIFY(QDir().mkpath(tempDir));
    const QByteArray oldTemp = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(tempDir));
    const auto restore = qScopeGuard([oldTemp] {
        if (oldTemp.isEmpty()) {
            qunsetenv("TMPDIR");
        } else {
            qputenv("TMPDIR", oldTemp);
        }
    });
    const QString file = work.filePath(name);
    QByteArray data;
    for (int line = 0; data.size() < 3 * 1024 * 1024; ++line) {
        data.append(QByteArray::number(qint64(line) * 7919 % 100003)).append('\n');
    }
    {
        LumTar tar(file);
        QVERIFY(tar.open(QIODevice::WriteOnly));
        QVERIFY(tar.writeFile(QStringLiteral("a.txt"), data));
        QVERIFY(tar.close());
    }
    const QByteArray original = readFile(file);
    const qint64 total = original.size();

    for (QIODevice::OpenMode mode : {QIODevice::ReadOnly, QIODevice::ReadWrite}) {
        // reported up to the total
        LumTar tar(file);
        qint64 last = -1;
        int calls = 0;
        tar.setProgressHandler([&](qint64 done, qint64 all) {
            ++calls;
            last = done;
            return all == total;
        });
        QVERIFY(tar.open(mode));
        QVERIFY(calls > 1);
        QCOMPARE(last, total);
        tar.close();

        // stopped half-way
        tar.setProgressHandler([&](qint64 done, qint64) { return done < total / 2; });
        QVERIFY(!tar.open(mode));
        QCOMPARE(tar.error(), LumArchive::CanceledError);
        tar.close();
        QCOMPARE(readFile(file), original);
        QCOMPARE(QDir(tempDir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    }

    // stopped while the appended archive is coded: the old one stays
    {
        LumTar tar(file);
        QVERIFY(tar.open(QIODevice::ReadWrite));
        QVERIFY(tar.writeFile(QStringLiteral("b.txt"), data.left(100000)));
        bool closing = false;
        tar.setProgressHandler([&](qint64 done, qint64 all) { return !closing || done < all / 2; });
        closing = true;
        QVERIFY(!tar.close());
        QCOMPARE(tar.error(), LumArchive::CanceledError);
    }
    QCOMPARE(readFile(file), original);
    QCOMPARE(QDir(tempDir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

void TarTest::writeThreadsKeepBytes_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("tool");
    QTest::addColumn<int>("megabytes"); // several blocks of the codec
    QTest::newRow("gzip") << QStringLiteral("t.tar.gz") << QStringLiteral("gzip") << 2;
    QTest::newRow("bzip2") << QStringLiteral("t.tar.bz2") << QStringLiteral("bzip2") << 3;
    QTest::newRow("zstd") << QStringLiteral("t.tar.zst") << QStringLiteral("zstd") << 9;
    QTest::newRow("xz") << QStringLiteral("t.tar.xz") << QStringLiteral("xz") << 9;
    QTest::newRow("lz4") << QStringLiteral("t.tar.lz4") << QStringLiteral("lz4") << 9;
}

// The archive's thread count, pool and memory limit reach the codec: the
// bytes stay the same for 1, 2 and 8 threads, within a small limit too,
// appending included, and the tool accepts them.
void TarTest::writeThreadsKeepBytes()
{
    QFETCH(QString, name);
    QFETCH(QString, tool);
    QFETCH(int, megabytes);
    if (!hasTool(tool)) {
        QSKIP("needs the tool of the row");
    }
    QTemporaryDir work(path(QStringLiteral("threads-XXXXXX")));
    // numbered lines, then zeros, so that the slow codecs are quick on the
    // large rows
    QByteArray data;
    for (int line = 0; data.size() < 2 * 1024 * 1024; ++line) {
        data.append("line ").append(QByteArray::number(line)).append(" of the thread test\n");
    }
    data.resize(megabytes * 1024 * 1024, '\0');
    data.append("the end\n");
    QThreadPool pool;
    QByteArray first;
    // a limit of 20 MiB leaves gzip five threads and the others one
    const std::pair<int, qint64> runs[] = {{1, 0}, {2, 0}, {8, 0}, {8, 20 << 20}, {1, 20 << 20}};
    for (const auto &[threads, limit] : runs) {
        const QString file = work.filePath(QStringLiteral("%1-%2-").arg(threads).arg(limit) + name);
        {
            LumTar tar(file);
            tar.setThreadCount(threads);
            if (limit > 0) {
                tar.setMemoryLimit(limit);
            }
            if (threads == 8) {
                tar.setThreadPool(&pool);
            }
            QVERIFY(tar.open(QIODevice::WriteOnly));
            QVERIFY(tar.writeFile(QStringLiteral("big.txt"), data, 0100644, QString(), QString(), QDateTime(),
                                  QDateTime::fromSecsSinceEpoch(FixedTime)));
            QVERIFY(tar.close());
        }
        {
            LumTar tar(file);
            tar.setThreadCount(threads);
            if (limit > 0) {
                tar.setMemoryLimit(limit);
            }
            QVERIFY2(tar.open(QIODevice::ReadWrite), qPrintable(tar.errorString()));
            QVERIFY(tar.writeFile(QStringLiteral("more.txt"), data.left(1000), 0100644, QString(), QString(),
                                  QDateTime(), QDateTime::fromSecsSinceEpoch(FixedTime)));
            QVERIFY(tar.close());
        }
        QByteArray bytes = readFile(file);
        if (name.endsWith(QLatin1String(".gz"))) {
            bytes.replace(4, 4, QByteArray(4, '\0')); // the header's time of writing
        }
        if (first.isEmpty()) {
            first = bytes;
        } else {
            QVERIFY2(
                bytes == first,
                qPrintable(QStringLiteral("%1 threads within %2 bytes wrote other bytes").arg(threads).arg(limit)));
        }
    }
    const QString file = work.filePath(QStringLiteral("1-0-") + name);
    const ToolResult test = run(tool, {QStringLiteral("-t"), file});
    QVERIFY2(test.ok(), test.err.constData());
    LumTar tar(file);
    tar.setThreadCount(8);
    QVERIFY(tar.open(QIODevice::ReadOnly));
    QCOMPARE(tar.directory()->file(QStringLiteral("big.txt"))->data(), data);
    QCOMPARE(tar.directory()->file(QStringLiteral("more.txt"))->data(), data.left(1000));
}

void TarTest::randomOrderReads_data()
{
    QTest::addColumn<QString>("command"); // makes c.bin of plain.tar
    QTest::addColumn<bool>("pythonReads"); // Python's tarfile reads c.bin itself (not zstd)
    QTest::addColumn<qint64>("stretch"); // the most one entry may decode before its bytes; 0: unbounded
    constexpr qint64 Piece = 400000;
    const QString pieces = QStringLiteral("split -b %1 plain.tar p. && for f in p.*; do %2 -c $f; done > c.bin");
    QTest::newRow("gzip, one member") << QStringLiteral("gzip -n -c plain.tar > c.bin") << true << qint64(0);
    QTest::newRow("gzip, members") << pieces.arg(Piece).arg(QStringLiteral("gzip -n")) << true << Piece;
    QTest::newRow("bzip2, streams") << pieces.arg(Piece).arg(QStringLiteral("bzip2")) << true << Piece;
    QTest::newRow("xz, blocks") << QStringLiteral("xz --block-size=%1 -c plain.tar > c.bin").arg(Piece) << true
                                << Piece;
    QTest::newRow("zstd, frames") << pieces.arg(Piece).arg(QStringLiteral("zstd -q")) << false << Piece;
    QTest::newRow("lz4, frames") << pieces.arg(Piece).arg(QStringLiteral("lz4 -q")) << false << Piece;
    QTest::newRow("lzip, members") << pieces.arg(Piece).arg(QStringLiteral("lzip")) << false << Piece;
    QTest::newRow("compress") << QStringLiteral("compress -c plain.tar > c.bin") << false << qint64(0);
}

// Entries of a compressed tar read in an order other than the archive's
// give the bytes Python's tarfile reads, with nothing kept decoded and a
// small memory limit; each costs at most a stretch of decoding from the
// restart point before it, not a pass from the start.
void TarTest::randomOrderReads()
{
    QFETCH(QString, command);
    QFETCH(bool, pythonReads);
    QFETCH(qint64, stretch);
    LUM_REQUIRE_TOOL("python3");
    QTemporaryDir work(path(QStringLiteral("random-XXXXXX")));
    QList<Item> items;
    for (int i = 0; i < 24; ++i) {
        QByteArray data = randomBytes(20000 + 9000 * i, quint32(i + 1));
        for (int line = 0; data.size() < 60000 + 7000 * i; ++line) {
            data.append("entry ").append(QByteArray::number(i)).append(" line ").append(QByteArray::number(line));
        }
        items.append({QStringLiteral("src/d%1/f%2.bin").arg(i % 3).arg(i), 'f', data, 0644});
    }
    QVERIFY(makeTree(work.path(), items));
    shell(QStringLiteral("tar -cf plain.tar src && ") + command, work.path());
    const QString archive = work.filePath(QStringLiteral("c.bin"));
    const ToolResult python =
        run(QStringLiteral("python3"),
            {QStringLiteral("-c"), QStringLiteral("import sys, tarfile; tarfile.open(sys.argv[1]).extractall('py')"),
             pythonReads ? archive : work.filePath(QStringLiteral("plain.tar"))},
            work.path());
    QVERIFY2(python.ok(), python.err.constData());

    const qint64 oldLimit = LumTarStream::cacheLimit();
    LumTarStream::setCacheLimit(0);
    const auto restore = qScopeGuard([oldLimit] { LumTarStream::setCacheLimit(oldLimit); });
    LumTar tar(archive);
    tar.setMemoryLimit(8 << 20);
    QVERIFY2(tar.open(QIODevice::ReadOnly), qPrintable(tar.errorString()));
    QList<int> order;
    for (int i = 0; i < items.size(); ++i) {
        order.append((i * 7 + 5) % int(items.size()));
    }
    qint64 largest = 0;
    for (int i : std::as_const(order)) {
        const Item &item = items.at(i);
        const LumArchiveFile *file = tar.directory()->file(item.path);
        QVERIFY2(file, qPrintable(item.path));
        QVERIFY2(file->data() == readFile(work.filePath(QStringLiteral("py/") + item.path)), qPrintable(item.path));
        largest = qMax<qint64>(largest, item.data.size());
    }
    const auto *stream = dynamic_cast<const LumTarStream *>(tar.device());
    QVERIFY(stream && stream->restartDecoder());
    if (stretch > 0) {
        const qint64 size = QFileInfo(work.filePath(QStringLiteral("plain.tar"))).size();
        const qint64 decoded = stream->restartDecoder()->decodedTotal();
        QVERIFY2(decoded <= size + qint64(order.size()) * (stretch + largest + 1024),
                 qPrintable(QStringLiteral("%1 bytes decoded for a tar of %2").arg(decoded).arg(size)));
    }

    // cut behind our back: the last entry, not read yet, fails and says so
    QVERIFY(::truncate(QFile::encodeName(archive).constData(), QFileInfo(archive).size() / 2) == 0);
    const Item *last = &items.constFirst();
    for (const Item &item : std::as_const(items)) {
        if (tar.directory()->file(item.path)->position() > tar.directory()->file(last->path)->position()) {
            last = &item;
        }
    }
    const QByteArray cut = tar.directory()->file(last->path)->data();
    QVERIFY(cut.size() < last->data.size());
    QCOMPARE(tar.error(), LumArchive::ReadError);
    QVERIFY2(tar.errorString().contains(QFileInfo(last->path).fileName()), qPrintable(tar.errorString()));
}

namespace {

using Contents = QMap<QString, QByteArray>;

// A .tar.gz of members in the order given, made by Python: "f:PATH:SIZE:C"
// is a file of SIZE bytes C, "d:PATH" a folder.
QString makeOrderedTar(const QString &dir, const QStringList &members)
{
    const QString archive = dir + QStringLiteral("/ordered.tar.gz");
    const QString script = QStringLiteral("import io, sys, tarfile\n"
                                          "with tarfile.open(sys.argv[1], 'w:gz', compresslevel=1) as t:\n"
                                          "    for m in sys.argv[2:]:\n"
                                          "        kind, name, *rest = m.split(':')\n"
                                          "        info = tarfile.TarInfo(name)\n"
                                          "        info.mtime = 1600000000\n"
                                          "        if kind == 'd':\n"
                                          "            info.type, info.mode = tarfile.DIRTYPE, 0o755\n"
                                          "            t.addfile(info)\n"
                                          "        else:\n"
                                          "            data = rest[1].encode() * int(rest[0])\n"
                                          "            info.size, info.mode = len(data), 0o644\n"
                                          "            t.addfile(info, io.BytesIO(data))\n");
    const ToolResult made =
        run(QStringLiteral("python3"), QStringList{QStringLiteral("-c"), script, archive} + members);
    return made.ok() ? archive : QString();
}

// That archive opened with threads; null when it could not be made or read.
std::unique_ptr<LumTar> openOrderedTar(const QString &dir, const QStringList &members, int threads)
{
    const QString archive = makeOrderedTar(dir, members);
    if (archive.isEmpty()) {
        return nullptr;
    }
    auto tar = std::make_unique<LumTar>(archive);
    tar->setThreadCount(threads);
    return tar->open(QIODevice::ReadOnly) ? std::move(tar) : nullptr;
}

} // namespace

void TarTest::onePassKeepsArchiveOrder_data()
{
    QTest::addColumn<int>("threads");
    QTest::addColumn<QStringList>("members");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("text"); // after the destination's path
    // path below the destination: its bytes, or "" where nothing may be
    QTest::addColumn<Contents>("expected");

    // Many versions of a path right after each other, of different sizes:
    // the last one stays, whichever took longest to write.
    QStringList twice;
    Contents later;
    for (int i = 0; i < 4; ++i) {
        const QString name = QStringLiteral("d/p%1").arg(i);
        for (int version = 0; version < 50; ++version) {
            twice << QStringLiteral("f:%1:%2:%3")
                         .arg(name)
                         .arg(version % 3 ? 1 + version : 200000)
                         .arg(QChar('a' + version % 26));
        }
        later.insert(name, QByteArray(50, 'x'));
    }
    // A file, then a folder of its name: the folder cannot be made, as
    // when the file was written before it.
    const QStringList fileThenFolder{QStringLiteral("f:d/x:300000:f"), QStringLiteral("d:d/x"),
                                     QStringLiteral("f:d/x/c.txt:2:c")};
    const Contents fileStays{{QStringLiteral("d/x"), QByteArray(300000, 'f')},
                             {QStringLiteral("d/x/c.txt"), QByteArray()}};
    for (const int threads : {1, 8}) {
        QTest::addRow("same path again and again, %d threads", threads)
            << threads << twice << int(LumArchive::NoError) << QString() << later;
        QTest::addRow("file then folder, %d threads", threads)
            << threads << fileThenFolder << int(LumArchive::WriteError)
            << QStringLiteral("/d/x: ") + QString::fromLocal8Bit(std::strerror(ENOTDIR)) << fileStays;
    }
}

// Extracting a compressed tar in one pass, whatever the threads, gives what
// writing its entries one after the other gives.
void TarTest::onePassKeepsArchiveOrder()
{
    QFETCH(int, threads);
    QFETCH(QStringList, members);
    QFETCH(int, kind);
    QFETCH(QString, text);
    QFETCH(Contents, expected);
    LUM_REQUIRE_TOOL("python3");
    QTemporaryDir work(path(QStringLiteral("order-XXXXXX")));
    const std::unique_ptr<LumTar> opened = openOrderedTar(work.path(), members, threads);
    QVERIFY(opened);
    LumTar &tar = *opened;
    const QString dest = work.filePath(QStringLiteral("out"));
    QCOMPARE(tar.directory()->copyTo(dest), kind == LumArchive::NoError);
    QCOMPARE(int(tar.error()), kind);
    if (!text.isEmpty()) {
        QCOMPARE(tar.errorString(), QStringLiteral("Could not create the folder ") + dest + text);
    }
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        const QString file = dest + QLatin1Char('/') + it.key();
        QVERIFY2(it.value().isEmpty() ? !QFile::exists(file) : readFile(file) == it.value(), qPrintable(it.key()));
    }
}

void TarTest::onePassFullDisk_data()
{
    QTest::addColumn<int>("threads");
    QTest::addColumn<bool>("keepGoing");
    for (const int threads : {1, 8}) {
        QTest::addRow("%d threads, stopping", threads) << threads << false;
        QTest::addRow("%d threads, going on", threads) << threads << true;
    }
}

// On a full disk the failure told is the first in archive order, however
// the writers met them; no file that failed is left behind, and every one
// before it (and, going on, every one that fits) is whole.
void TarTest::onePassFullDisk()
{
    QFETCH(int, threads);
    QFETCH(bool, keepGoing);
    LUM_REQUIRE_TOOL("python3");
    QTemporaryDir work(path(QStringLiteral("full-XXXXXX")));
    // The later large files are smaller, so that they tend to fail first.
    const QList<int> large{6, 14, 22};
    QStringList members;
    for (int i = 0; i < 30; ++i) {
        const qint64 size = large.contains(i) ? 900000 - 100000 * large.indexOf(i) : 20000;
        members << QStringLiteral("f:d/f%1:%2:%3").arg(i, 2, 10, QLatin1Char('0')).arg(size).arg(QChar('a' + i % 26));
    }
    const std::unique_ptr<LumTar> opened = openOrderedTar(work.path(), members, threads);
    QVERIFY(opened);
    LumTar &tar = *opened;
    const QString dest = work.filePath(QStringLiteral("out"));
    QVERIFY(QDir().mkpath(dest));

    struct rlimit old;
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit limited = old;
    limited.rlim_cur = 100000;
    const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const bool ok = tar.directory()->copyTo(dest, keepGoing ? LumArchive::KeepGoing : LumArchive::NoExtractOption);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldHandler);

    QVERIFY(!ok);
    QCOMPARE(tar.error(), LumArchive::WriteError);
    const QString first =
        QStringLiteral("Could not write %1/d/f06: %2").arg(dest, QString::fromLocal8Bit(std::strerror(EFBIG)));
    QCOMPARE(tar.errorString(),
             keepGoing ? QStringLiteral("3 entries could not be extracted; the first: ") + first : first);
    for (int i = 0; i < 30; ++i) {
        const QString file = dest + QStringLiteral("/d/f%1").arg(i, 2, 10, QLatin1Char('0'));
        if (large.contains(i)) {
            QVERIFY2(!QFile::exists(file), qPrintable(file));
        } else if (i < large.first() || keepGoing) {
            QCOMPARE(readFile(file), QByteArray(20000, char('a' + i % 26)));
        }
    }
}

void TarTest::largeListingKeepsToThreads_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QString>("compress"); // a filter from stdin to stdout
    QTest::addColumn<int>("damage"); // 0: whole, 1: cut, 2: bytes changed in the middle
    QTest::addColumn<int>("error"); // LumArchive::Error of the open
    // bzip2 checks a block only once its bytes are out: the tar headers
    // in them fail first
    const struct {
        const char *name;
        const char *suffix;
        const char *compress;
        LumArchive::Error damaged;
    } codecs[] = {
        {"gzip", ".tar.gz", "gzip -1 -n -c", LumArchive::CorruptDataError},
        {"zstd", ".tar.zst", "zstd -q -c", LumArchive::CorruptDataError},
        {"xz", ".tar.xz", "xz -0 -c", LumArchive::CorruptDataError},
        {"bzip2 streams", ".tar.bz2", "split -b 1048576 - p. && for p in p.*; do bzip2 -1 -c $p; done",
         LumArchive::FormatError},
    };
    for (const auto &c : codecs) {
        QTest::addRow("%s, whole", c.name)
            << QString::fromLatin1(c.suffix) << QString::fromLatin1(c.compress) << 0 << int(LumArchive::NoError);
        QTest::addRow("%s, cut", c.name) << QString::fromLatin1(c.suffix) << QString::fromLatin1(c.compress) << 1
                                         << int(LumArchive::ReadError);
        QTest::addRow("%s, damaged", c.name)
            << QString::fromLatin1(c.suffix) << QString::fromLatin1(c.compress) << 2 << int(c.damaged);
    }
}

// A compressed tar of several megabytes, read ahead on a thread of its
// own when threads are allowed, lists and reads as on one thread: the same
// entries and bytes when whole, the same failure when cut or damaged.
void TarTest::largeListingKeepsToThreads()
{
    QFETCH(QString, suffix);
    QFETCH(QString, compress);
    QFETCH(int, damage);
    QFETCH(int, error);
    LUM_REQUIRE_TOOL("tar");
    QTemporaryDir work(path(QStringLiteral("largethreads-XXXXXX")));
    QList<Item> items;
    for (int i = 0; i < 30; ++i) {
        const QString name = i % 13 == 0
            ? QStringLiteral("src/d%1/%2/f%3.bin").arg(i % 4).arg(QString(120, u'n')).arg(i)
            : QStringLiteral("src/d%1/f%2.bin").arg(i % 4).arg(i);
        items.append({name, 'f', randomBytes(150000 + 997 * i, quint32(i + 11)), 0644});
    }
    QVERIFY(makeTree(work.path(), items));
    shell(QStringLiteral("tar --format=gnu -cf plain.tar src && (%1) < plain.tar > whole%2").arg(compress, suffix),
          work.path());
    const QString archive = work.filePath(QStringLiteral("whole") + suffix);
    QByteArray bytes = readFile(archive);
    QVERIFY(bytes.size() > 4 * 1024 * 1024 + 100000);
    if (damage == 1) {
        bytes.truncate(bytes.size() * 7 / 10);
    } else if (damage == 2) {
        for (qsizetype i = bytes.size() / 2; i < bytes.size() / 2 + 64; ++i) {
            bytes[i] = char(~bytes.at(i));
        }
    }
    QVERIFY(writeFile(archive, bytes));

    const TarListing one = sameListingOnThreads(archive, error);
    if (QTest::currentTestFailed()) {
        return;
    }
    for (qsizetype i = 0; one.opened && i < items.size(); ++i) {
        QVERIFY2(one.entries.contains(listingLine(items.at(i).path, items.at(i).data)), qPrintable(items.at(i).path));
    }
    // the archive is left as it was
    QCOMPARE(readFile(archive), bytes);
}

QTEST_GUILESS_MAIN(TarTest)
#include "tst_tar_compressed.moc"

// Reading 7z: archives made by 7-Zip in every coding the reader handles,
// read from files and sequential devices, with progress while opening.

#include "testutil_7z.h"

#include <Lum7Zip>

#include "lumarchive_p.h"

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

// Qt Test cases that read 7z archives with Lum7Zip and judge the result against 7-Zip, or against
// contents the test wrote itself. The typical path is to pack a source tree with the 7-Zip tool,
// open the archive, then compare its listing, its file bytes and the tree copyTo() extracts with
// what 7-Zip gives. Some cases build or alter the archive bytes first: damaged data, extra header
// records, a program in front. The temporary folder and the source tree are shared by the tests,
// so a test that reuses an archive name removes the old file or builds it just once. A memory
// limit of one byte appears throughout as the way to move decoding from opening to reading.
class Tst7Zip : public QObject, protected LumTest::SevenZipFixture
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    // Qt Test calls the slot with the _data suffix first to build the table, then the slot of the
    // plain name once per row. The pairing goes by name alone, so both must be renamed together.
    void readsSevenZipArchives_data();
    void readsSevenZipArchives();
    void dictionaryPropertyFollowsSize_data();
    void dictionaryPropertyFollowsSize();
    void folderOutputGrowsToItsSize_data();
    void folderOutputGrowsToItsSize();

    void entryDeviceReadsSlice();
    void entriesRecordNoOwner();
    void timesBeyondThirtyTwoBits_data();
    void timesBeyondThirtyTwoBits();

    void sequentialInput_data();
    void sequentialInput();
    void openReportsProgress_data();
    void openReportsProgress();
    void lzma2SegmentsDecodeApart_data();
    void lzma2SegmentsDecodeApart();
    void skipsArchiveProperties_data();
    void skipsArchiveProperties();
    void readsBehindAStub_data();
    void readsBehindAStub();
    void typesFromUnixModes();
    void riscVBranchesConvertBack_data();
    void riscVBranchesConvertBack();

private:
    // These helpers stay out of the slots section, where Qt Test would take a void method without
    // arguments for a test of its own.
    QByteArray plainHeaderArchive();
    void compareWithSevenZip(const QByteArray &bytes, const QString &name);
};

void Tst7Zip::initTestCase()
{
    // Runs once before the first test; if a check fails in here, Qt Test runs none of the others.
    prepare();
}

void Tst7Zip::readsSevenZipArchives_data()
{
    // Each row holds the switches put between "a -bd" and the archive name. The row name also goes
    // into the names of the archive and the output folders, so it has to stay unique.
    QTest::addColumn<QStringList>("options");
    QTest::newRow("default") << QStringList();
    QTest::newRow("LZMA") << QStringList{QStringLiteral("-m0=LZMA")};
    QTest::newRow("LZMA2") << QStringList{QStringLiteral("-m0=LZMA2")};
    QTest::newRow("BZip2") << QStringList{QStringLiteral("-m0=BZip2")};
    QTest::newRow("BCJ") << QStringList{QStringLiteral("-mf=BCJ")};
    QTest::newRow("BCJ LZMA") << QStringList{QStringLiteral("-m0=LZMA"), QStringLiteral("-mf=BCJ")};
    QTest::newRow("BCJ plain header") << QStringList{QStringLiteral("-mf=BCJ"), QStringLiteral("-mhc=off")};
    QTest::newRow("BCJ2") << QStringList{QStringLiteral("-mf=BCJ2")};
    QTest::newRow("plain header") << QStringList{QStringLiteral("-mhc=off")};
    QTest::newRow("not solid") << QStringList{QStringLiteral("-ms=off")};
    QTest::newRow("BZip2 not solid") << QStringList{QStringLiteral("-m0=BZip2"), QStringLiteral("-ms=off")};
    QTest::newRow("links") << QStringList{QStringLiteral("-snl")};
    QTest::newRow("fastest") << QStringList{QStringLiteral("-mx1")};
    QTest::newRow("Copy") << QStringList{QStringLiteral("-mx0")};
    QTest::newRow("Copy Delta") << QStringList{QStringLiteral("-m0=Copy"), QStringLiteral("-mf=Delta:1")};
    QTest::newRow("Delta") << QStringList{QStringLiteral("-mf=Delta:4")};
    QTest::newRow("ARM64") << QStringList{QStringLiteral("-mf=ARM64")};
    QTest::newRow("ARM") << QStringList{QStringLiteral("-mf=ARM")};
    QTest::newRow("ARMT") << QStringList{QStringLiteral("-mf=ARMT")};
    QTest::newRow("PPC") << QStringList{QStringLiteral("-mf=PPC")};
    QTest::newRow("SPARC") << QStringList{QStringLiteral("-mf=SPARC")};
    QTest::newRow("IA64") << QStringList{QStringLiteral("-mf=IA64")};
    QTest::newRow("Swap2") << QStringList{QStringLiteral("-mf=SWAP2")};
    QTest::newRow("Swap4") << QStringList{QStringLiteral("-mf=SWAP4")};
    QTest::newRow("Deflate") << QStringList{QStringLiteral("-m0=Deflate")};
    // With -m0 and -m1 the chain is spelled out: the file data goes through the ARM64 filter
    // first, and Deflate packs what comes out of it.
    QTest::newRow("ARM64 Deflate") << QStringList{QStringLiteral("-m0=ARM64"), QStringLiteral("-m1=Deflate")};
    QTest::newRow("Delta BCJ LZMA2") << QStringList{QStringLiteral("-m0=Delta:2"), QStringLiteral("-m1=BCJ"),
                                                    QStringLiteral("-m2=LZMA2")};
    QTest::newRow("BCJ Delta BZip2") << QStringList{QStringLiteral("-m0=BCJ"), QStringLiteral("-m1=Delta:2"),
                                                    QStringLiteral("-m2=BZip2")};
}

void Tst7Zip::readsSevenZipArchives()
{
    QFETCH(QStringList, options);
    // Blanks in the row name become underscores: "BCJ LZMA" gives in-BCJ_LZMA.7z.
    const QString archive = m_tmp.filePath(
        QStringLiteral("in-%1.7z")
            .arg(QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('_'))));
    // 7-Zip's "a" command adds to an archive that is already there, so a leftover file would mix
    // two codings.
    QFile::remove(archive);
    // Running inside m_src with the relative name "tree" makes every stored path begin with
    // "tree", which the lookup of tree/numbers.txt below relies on.
    const ToolResult made = run(
        sevenZip(),
        QStringList{QStringLiteral("a"), QStringLiteral("-bd")} + options << archive << QStringLiteral("tree"), m_src);
    QVERIFY2(made.ok(), made.err.constData());

    Lum7Zip zip(archive);
    QVERIFY2(zip.open(QIODevice::ReadOnly), qPrintable(zip.errorString()));
    compareWithListing(zip.directory(), archive);

    // Every byte as 7-Zip itself extracts it.
    const QString ours = m_tmp.filePath(QStringLiteral("ours-") + QString::fromLatin1(QTest::currentDataTag()));
    const QString theirs = m_tmp.filePath(QStringLiteral("theirs-") + QString::fromLatin1(QTest::currentDataTag()));
    QVERIFY(QDir().mkpath(ours));
    // 7-Zip takes the output folder joined to -o, without a blank, so both form one argument.
    QVERIFY(run(sevenZip(), {QStringLiteral("x"), QStringLiteral("-bd"), QStringLiteral("-o") + theirs, archive}).ok());
    QVERIFY(zip.directory()->copyTo(ours));
    QCOMPARE(diskTree(ours, LinkText::AsStored), diskTree(theirs, LinkText::AsStored));
    // Only with -snl does 7-Zip store symbolic links as links, so only this row can be held
    // against the source tree as well as against 7-Zip's own extraction.
    if (options.contains(QStringLiteral("-snl"))) {
        QCOMPARE(diskTree(ours, LinkText::AsStored), diskTree(m_src, LinkText::AsStored));
    }

    // Above the memory limit nothing is decoded while opening; extraction
    // decodes folder by folder as it goes and gives the same tree.
    // Folders that hold one file each decode on several threads at once.
    for (int threads : {1, 8}) {
        Lum7Zip lazy(archive);
        // One byte is less than any folder needs, which puts every row on the path that decodes
        // late.
        lazy.setMemoryLimit(1);
        lazy.setThreadCount(threads);
        QVERIFY2(lazy.open(QIODevice::ReadOnly), qPrintable(lazy.errorString()));
        // A folder for each thread count, so that the second round cannot pass on files the first
        // one left behind.
        const QString lazyOut = ours + QStringLiteral("-lazy-%1").arg(threads);
        QVERIFY(QDir().mkpath(lazyOut));
        QVERIFY2(lazy.directory()->copyTo(lazyOut), qPrintable(lazy.errorString()));
        QCOMPARE(diskTree(lazyOut, LinkText::AsStored), diskTree(theirs, LinkText::AsStored));
        // Checked after the copy because decoding happens during it: a successful open() says
        // nothing yet about the data.
        QCOMPARE(lazy.error(), LumArchive::NoError);
    }
    // A fresh reader again, this time asked for one file through data(), so decoding starts from a
    // single entry instead of a walk over the whole tree.
    Lum7Zip lazy(archive);
    lazy.setMemoryLimit(1);
    QVERIFY2(lazy.open(QIODevice::ReadOnly), qPrintable(lazy.errorString()));
    const LumArchiveFile *numbers = lazy.directory()->file(QStringLiteral("tree/numbers.txt"));
    QVERIFY(numbers);
    QCOMPARE(crc32(numbers->data()), crc32(readFile(theirs + QStringLiteral("/tree/numbers.txt"))));
    QCOMPARE(lazy.error(), LumArchive::NoError);
}

void Tst7Zip::dictionaryPropertyFollowsSize_data()
{
    // LZMA2 can only declare dictionaries of 2^n or 3 * 2^n bytes, and the rows expect the
    // smallest such step that holds the data, with 64 KiB (2^16) for the tiny file.
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("method");
    QTest::newRow("10 bytes") << 10 << QStringLiteral("LZMA2:16"); // 7-Zip writes 2^n as n
    // One byte over 2^16, so the next step is 3 * 2^15 = 98304 bytes, which 7-Zip prints as 96k.
    QTest::newRow("65537 bytes") << 65537 << QStringLiteral("LZMA2:96k");
    // 100000 is more than 98304, so the step after that is used: 2^17 = 131072.
    QTest::newRow("100000 bytes") << 100000 << QStringLiteral("LZMA2:17");
    // The same half step higher up: 1048577 does not fit 2^20, and 3 * 2^19 = 1572864 bytes is
    // 1536k.
    QTest::newRow("1 MiB + 1") << (1 << 20) + 1 << QStringLiteral("LZMA2:1536k");
    // Never more than the encoder's reach: a block and its preset (4 MiB).
    QTest::newRow("20 MiB") << (20 << 20) << QStringLiteral("LZMA2:22");
}

void Tst7Zip::dictionaryPropertyFollowsSize()
{
    QFETCH(int, size);
    QFETCH(QString, method);
    const QString archive = m_tmp.filePath(QStringLiteral("dict.7z"));
    QFile::remove(archive);
    Lum7Zip zip(archive);
    // Here Lum7Zip is the writer and 7-Zip the judge: the dictionary size is read back from the
    // Method field of its listing.
    QVERIFY(zip.open(QIODevice::WriteOnly));
    QVERIFY(zip.writeFile(QStringLiteral("f"), QByteArray(size, 'x')));
    QVERIFY(zip.close());
    QCOMPARE(sevenZipListing(archive).value(QStringLiteral("f")).value(QStringLiteral("Method")), method);
    // The "t" command decodes the data and checks its CRC, so the declared size is tried out and
    // not just listed.
    QVERIFY(run(sevenZip(), {QStringLiteral("t"), archive}).ok());
}

void Tst7Zip::folderOutputGrowsToItsSize_data()
{
    // Text that packs to far less than a quarter: the output, decoded while
    // opening, starts at 64 MiB at most and grows from there.
    QTest::addColumn<qint64>("size");
    QTest::newRow("3 MiB + 1") << (qint64(3) << 20) + 1;
    QTest::newRow("64 MiB") << (qint64(64) << 20);
    // The 64 MiB row fills the largest starting size to the last byte; this one needs 4097 bytes
    // more, so the output has to grow past it.
    QTest::newRow("64 MiB + 4097") << (qint64(64) << 20) + 4097;
}

void Tst7Zip::folderOutputGrowsToItsSize()
{
    QFETCH(qint64, size);
    const QString dir = m_tmp.filePath(QStringLiteral("grows"));
    // One repetition more than the whole MiB count, so the cut below always has enough to cut
    // from: 64 MiB + 4097 gives 65 copies, shortened to 67112961 bytes.
    QByteArray text = wordText(1 << 20, 17).repeated(int(size >> 20) + 1);
    text.truncate(size);
    QVERIFY(writeFile(dir + QStringLiteral("/big.txt"), text));
    // The rows share this folder; without the removal 7-Zip would update the archive of the row
    // before.
    QFile::remove(dir + QStringLiteral("/big.7z"));
    QVERIFY(run(sevenZip(),
                {QStringLiteral("a"), QStringLiteral("-bd"), QStringLiteral("-mx1"), QStringLiteral("big.7z"),
                 QStringLiteral("big.txt")},
                dir)
                .ok());
    Lum7Zip zip(dir + QStringLiteral("/big.7z"));
    zip.setThreadCount(1);
    QVERIFY2(zip.open(QIODevice::ReadOnly), qPrintable(zip.errorString()));
    const LumArchiveFile *file = zip.directory()->file(QStringLiteral("big.txt"));
    QVERIFY(file);
    const QByteArray data = file->data();
    QCOMPARE(data.size(), size);
    QVERIFY(data == text);
    QCOMPARE(zip.error(), LumArchive::NoError);
    QVERIFY(QFile::remove(dir + QStringLiteral("/big.7z")));
}

void Tst7Zip::timesBeyondThirtyTwoBits_data()
{
    // The shared helper has to supply the columns "touched" and "expected", which the test fetches
    // by name.
    LumTest::addTimeRows();
}

void Tst7Zip::timesBeyondThirtyTwoBits()
{
    // 7-Zip keeps the whole 64-bit time; so must we, to the millisecond.
    QFETCH(QString, touched);
    QFETCH(QDateTime, expected);
    // Each row has its own folder, so x.7z is new every time and needs no removal first.
    const QString dir = m_tmp.filePath(QStringLiteral("times-") + QString::fromLatin1(QTest::currentDataTag()));
    QVERIFY(writeFile(dir + QStringLiteral("/f"), "x"));
    QVERIFY(run(QStringLiteral("touch"), {QStringLiteral("-d"), touched, QStringLiteral("f")}, dir).ok());
    QVERIFY(
        run(sevenZip(), {QStringLiteral("a"), QStringLiteral("-bd"), QStringLiteral("x.7z"), QStringLiteral("f")}, dir)
            .ok());
    Lum7Zip zip(dir + QStringLiteral("/x.7z"));
    QVERIFY2(zip.open(QIODevice::ReadOnly), qPrintable(zip.errorString()));
    const LumArchiveEntry *entry = zip.directory()->entry(QStringLiteral("f"));
    QVERIFY(entry);
    // QDateTime compares points in time, so the two sides may be given in different time zones.
    QCOMPARE(entry->date(), expected);
}

void Tst7Zip::entryDeviceReadsSlice()
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    {
        // The inner scope ends the writer before the buffer is closed and handed to a reader.
        Lum7Zip zip(&buffer);
        QVERIFY(zip.open(QIODevice::WriteOnly));
        // These ten bytes put "second" at offset 10 of the unpacked data. A slice that ignored its
        // offset would return "01234" instead of "abcde".
        QVERIFY(zip.writeFile(QStringLiteral("first"), "0123456789"));
        QVERIFY(zip.writeFile(QStringLiteral("second"), "abcde"));
        QVERIFY(zip.close());
    }
    // Closed here so that the reader receives a device that is not open and opens it for reading
    // itself.
    buffer.close();
    Lum7Zip zip(&buffer);
    QVERIFY(zip.open(QIODevice::ReadOnly));
    const LumArchiveFile *second = zip.directory()->file(QStringLiteral("second"));
    QCOMPARE(second->data(), QByteArray("abcde"));
    // The caller owns the device. Being declared after zip, it is also destroyed before the
    // archive it reads from.
    std::unique_ptr<QIODevice> dev(second->createDevice());
    QCOMPARE(dev->readAll(), QByteArray("abcde"));
}

// 7-Zip records no owner: the entries name none rather than the reader,
// and extraction leaves the files to the extracting user.
void Tst7Zip::entriesRecordNoOwner()
{
    const QString archive = m_tmp.filePath(QStringLiteral("owners.7z"));
    QFile::remove(archive);
    QVERIFY(run(sevenZip(),
                {QStringLiteral("a"), QStringLiteral("-bd"), QStringLiteral("-snl"), archive, QStringLiteral("tree")},
                m_src)
                .ok());
    Lum7Zip zip(archive);
    QVERIFY2(zip.open(QIODevice::ReadOnly), qPrintable(zip.errorString()));
    const QMap<QString, const LumArchiveEntry *> entries = flatten(zip.directory());
    // Without this an empty directory would pass, since the loop below would check nothing.
    QVERIFY(entries.size() > 3);
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        QVERIFY2(it.value()->user().isEmpty(), qPrintable(it.key() + QLatin1Char(' ') + it.value()->user()));
        QVERIFY2(it.value()->group().isEmpty(), qPrintable(it.key() + QLatin1Char(' ') + it.value()->group()));
        // -1 stands for an id that was not recorded; 0 would mean root.
        QCOMPARE(LumEntryIds::uid(it.value()), qint64(-1));
        QCOMPARE(LumEntryIds::gid(it.value()), qint64(-1));
    }
    // No mkpath() here, unlike in the other tests: copyTo() has to create the target folder
    // itself.
    const QString out = m_tmp.filePath(QStringLiteral("owners-out"));
    // Ownership is asked for on purpose: with none recorded, the flag must neither fail nor change
    // the owner.
    QVERIFY2(zip.directory()->copyTo(out, LumArchive::RestoreOwnership), qPrintable(zip.errorString()));
    const QFileInfo numbers(out + QStringLiteral("/tree/numbers.txt"));
    QVERIFY(numbers.exists());
    // A new file belongs to the effective user of the process, so the effective ids are compared
    // and not the real ones.
    QCOMPARE(numbers.ownerId(), uint(::geteuid()));
    QCOMPARE(numbers.groupId(), uint(::getegid()));
}

void Tst7Zip::sequentialInput_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<qint64>("memoryLimit");
    // 512 MiB is far more than the tree needs, while the one byte of the next row is less than any
    // folder needs. The two rows thus take the early and the late decoding path.
    QTest::newRow("LZMA2, decoded while opening") << QStringList() << (qint64(512) << 20);
    QTest::newRow("LZMA2, decoded when read") << QStringList() << qint64(1);
    QTest::newRow("not solid, plain header")
        << QStringList{QStringLiteral("-ms=off"), QStringLiteral("-mhc=off")} << (qint64(512) << 20);
}

// From a pipe the archive gives the same entries and bytes as from its file.
void Tst7Zip::sequentialInput()
{
    LUM_REQUIRE_TOOL("7zz");
    QFETCH(QStringList, options);
    QFETCH(qint64, memoryLimit);
    const QString archive = m_tmp.filePath(QStringLiteral("sequential.7z"));
    QFile::remove(archive);
    QVERIFY(run(sevenZip(),
                QStringList{QStringLiteral("a"), QStringLiteral("-bd")} + options << archive << QStringLiteral("tree"),
                m_src)
                .ok());
    // The reference reader works on the file and keeps the default memory limit; only the pipe
    // reader gets the limit of the row.
    Lum7Zip fromFile(archive);
    QVERIFY(fromFile.open(QIODevice::ReadOnly));
    // A 7z archive keeps its header at the end and points to it from the start. A sequential
    // device cannot jump there and back, so the packed data in between has to be kept on the way.
    SequentialDevice pipe(readFile(archive));
    QVERIFY(pipe.open(QIODevice::ReadOnly));
    // Declared after pipe, so the archive is gone before the device it reads from.
    Lum7Zip fromPipe(&pipe);
    fromPipe.setMemoryLimit(memoryLimit);
    QVERIFY2(fromPipe.open(QIODevice::ReadOnly), qPrintable(fromPipe.errorString()));
    const auto expected = flatten(fromFile.directory());
    const auto got = flatten(fromPipe.directory());
    // Compared before the loop because got.value() returns null for a missing key, and the loop
    // uses its result unchecked.
    QCOMPARE(QStringList(got.keys()), QStringList(expected.keys()));
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        // The casts below are valid for files only, and folders have no data to compare.
        if (!it.value()->isFile()) {
            continue;
        }
        const auto *want = static_cast<const LumArchiveFile *>(it.value());
        const auto *have = static_cast<const LumArchiveFile *>(got.value(it.key()));
        QCOMPARE(have->symLinkTarget(), want->symLinkTarget());
        QCOMPARE(crc32(have->data()), crc32(want->data()));
    }
    // Asked last, because with the one-byte limit the decoding happens in the data() calls above.
    QCOMPARE(fromPipe.error(), LumArchive::NoError);
}

void Tst7Zip::openReportsProgress_data()
{
    QTest::addColumn<int>("threads");
    QTest::addColumn<int>("cancelAfter"); // calls before the handler says stop; -1 never
    QTest::newRow("one thread") << 1 << -1;
    QTest::newRow("four threads") << 4 << -1;
    // With 0 the very first call already returns false, since one recorded call is more than none.
    QTest::newRow("canceled at once, one thread") << 1 << 0;
    QTest::newRow("canceled at once, four threads") << 4 << 0;
    // One thread hears of each of the six folders as it decodes them; with
    // more, how often the opening thread reports depends on timing.
    QTest::newRow("canceled later, one thread") << 1 << 3;
}

// Decoding while opening tells the progress handler, from the opening
// thread only, and stops with CanceledError when the handler says so.
void Tst7Zip::openReportsProgress()
{
    LUM_REQUIRE_TOOL("7zz");
    QFETCH(int, threads);
    QFETCH(int, cancelAfter);
    const QString archive = m_tmp.filePath(QStringLiteral("progress.7z"));
    // All rows read the same archive, so it is packed once. Opening it does not change it, and a
    // canceled open leaves it usable for the next row.
    if (!QFile::exists(archive)) {
        const QString dir = m_tmp.filePath(QStringLiteral("progress-src"));
        for (int i = 0; i < 6; ++i) {
            // The seed is i + 1, so every file differs. f5.txt has seed 6, which the last check of
            // this test relies on.
            QVERIFY(writeFile(dir + QStringLiteral("/f%1.txt").arg(i), wordText(1 << 20, quint32(i + 1))));
        }
        QVERIFY(
            run(sevenZip(),
                {QStringLiteral("a"), QStringLiteral("-bd"), QStringLiteral("-ms=off"), archive, QStringLiteral(".")},
                dir)
                .ok());
    }
    Lum7Zip zip(archive);
    zip.setThreadCount(threads);
    QList<QPair<qint64, qint64>> calls;
    bool otherThread = false;
    QThread *const self = QThread::currentThread();
    // The list is filled without a lock. That holds only as long as every call comes from the
    // opening thread, which otherThread records.
    zip.setProgressHandler([&](qint64 done, qint64 total) {
        otherThread = otherThread || QThread::currentThread() != self;
        calls.append({done, total});
        // The call is counted before the decision: with cancelAfter 3, calls one to three return
        // true and the fourth returns false.
        return cancelAfter < 0 || calls.size() <= cancelAfter;
    });
    const bool opened = zip.open(QIODevice::ReadOnly);
    QVERIFY(!otherThread);
    QVERIFY(!calls.isEmpty());
    if (cancelAfter >= 0) {
        QVERIFY(!opened);
        QCOMPARE(zip.error(), LumArchive::CanceledError);
        // Exactly one call beyond the allowed ones: after the handler has said stop it must not be
        // asked again.
        QCOMPARE(calls.size(), cancelAfter + 1);
        return;
    }
    QVERIFY2(opened, qPrintable(zip.errorString()));
    // The total counts unpacked bytes, six files of 1 MiB each, so 6291456 whatever the packed
    // size is.
    const qint64 total = qint64(6) << 20;
    QCOMPARE(calls.last(), qMakePair(total, total));
    // The amount done may stand still between two calls but must never go back, and the total must
    // not change along the way.
    for (qsizetype i = 1; i < calls.size(); ++i) {
        QVERIFY(calls.at(i).first >= calls.at(i - 1).first);
        QCOMPARE(calls.at(i).second, total);
    }
    QCOMPARE(zip.directory()->file(QStringLiteral("f5.txt"))->data(), wordText(1 << 20, 6));
}

void Tst7Zip::lzma2SegmentsDecodeApart_data()
{
    QTest::addColumn<int>("threads");
    QTest::addColumn<bool>("damaged");
    QTest::newRow("one thread") << 1 << false;
    QTest::newRow("eight threads") << 8 << false;
    QTest::newRow("one thread, damaged") << 1 << true;
    QTest::newRow("eight threads, damaged") << 8 << true;
}

// 7-Zip's multi-threaded LZMA2 starts a new dictionary every few MiB; the
// parts decode on several threads into the same bytes, and damage in one
// part fails the whole folder.
void Tst7Zip::lzma2SegmentsDecodeApart()
{
    LUM_REQUIRE_TOOL("7zz");
    QFETCH(int, threads);
    QFETCH(bool, damaged);
    const QString archive = m_tmp.filePath(QStringLiteral("segments.7z"));
    // Built for every row, also when the archive already exists, because the undamaged rows
    // compare against it.
    const QByteArray text = wordText(12000000, 5);
    if (!QFile::exists(archive)) {
        const QString dir = m_tmp.filePath(QStringLiteral("segments-src"));
        QVERIFY(writeFile(dir + QStringLiteral("/words.txt"), text));
        QVERIFY(writeFile(dir + QStringLiteral("/small.txt"), "small"));
        // With several threads and a 1 MiB dictionary 7-Zip cuts its input into blocks of four
        // dictionary sizes. The 12 million bytes thus give three parts, starting at 0, 4 MiB and 8
        // MiB.
        QVERIFY(run(sevenZip(),
                    {QStringLiteral("a"), QStringLiteral("-bd"), QStringLiteral("-mmt4"),
                     QStringLiteral("-m0=LZMA2:d=1m"), archive, QStringLiteral(".")},
                    dir)
                    .ok());
    }
    // The damage goes into this copy in memory; the archive on disk stays whole for the rows that
    // follow.
    QByteArray bytes = readFile(archive);
    if (damaged) {
        // Inside the last part, well past the first dictionary reset.
        const qsizetype at = 32 + (bytes.size() - 32) * 3 / 4;
        // The packed data starts after the 32-byte start header, so in an archive of 4000032 bytes
        // this is offset 3000032. XOR with a value other than zero is sure to change the byte.
        bytes[at] = char(bytes[at] ^ 0x55);
    }
    QBuffer buffer(&bytes);
    Lum7Zip zip(&buffer);
    zip.setThreadCount(threads);
    // Opening must succeed for the damaged rows too: the header behind the packed data is whole,
    // and the damage shows when the file is read.
    QVERIFY2(zip.open(QIODevice::ReadOnly), qPrintable(zip.errorString()));
    const LumArchiveFile *words = zip.directory()->file(QStringLiteral("words.txt"));
    QVERIFY(words);
    if (!damaged) {
        QCOMPARE(crc32(words->data()), crc32(text));
        QCOMPARE(zip.directory()->file(QStringLiteral("small.txt"))->data(), QByteArray("small"));
        QCOMPARE(zip.error(), LumArchive::NoError);
        return;
    }
    // Has to be set before the call that warns, and the test fails if no such warning comes.
    // Either text will do, as the changed byte may stop the decoder or only spoil the checksum.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Cannot read|CRC mismatch")));
    // No partial result: the bytes of the undamaged parts are not handed out either.
    QVERIFY(words->data().isEmpty());
    QCOMPARE(zip.error(), LumArchive::CorruptDataError);
}

// A small tree of a file, a link and a folder, stored with a plain header
// that the tests below can rewrite.
QByteArray Tst7Zip::plainHeaderArchive()
{
    const QString src = m_tmp.filePath(QStringLiteral("odd-src"));
    const QString archive = m_tmp.filePath(QStringLiteral("odd.7z"));
    // Both the tree and the archive are built anew on each call, so callers may change the
    // returned bytes freely.
    QDir(src).removeRecursively();
    QFile::remove(archive);
    if (!QDir().mkpath(src + QStringLiteral("/d")) || !writeFile(src + QStringLiteral("/d/a.txt"), "alpha\n")
        || !QFile::link(QStringLiteral("d/a.txt"), src + QStringLiteral("/l"))) {
        // QVERIFY works only in functions that return void, so a failure is reported as an empty
        // array, which callers must check for.
        return QByteArray();
    }
    // With -mhc=off the header is stored unpacked, so its bytes can be found and edited in place.
    const ToolResult made = run(sevenZip(),
                                {QStringLiteral("a"), QStringLiteral("-bd"), QStringLiteral("-snl"),
                                 QStringLiteral("-mhc=off"), archive, QStringLiteral("d"), QStringLiteral("l")},
                                src);
    return made.ok() ? readFile(archive) : QByteArray();
}

// What we open of bytes is what 7-Zip lists and extracts of the same bytes.
void Tst7Zip::compareWithSevenZip(const QByteArray &bytes, const QString &name)
{
    const QString file = m_tmp.filePath(name);
    // A failing check leaves only this helper and not the test that called it, so a caller carries
    // on after a mismatch.
    QVERIFY(writeFile(file, bytes));
    Lum7Zip zip(file);
    QVERIFY2(zip.open(QIODevice::ReadOnly), qPrintable(zip.errorString()));
    compareWithListing(zip.directory(), file);
    // The names are fixed, so bytes must hold the tree of plainHeaderArchive(), whatever was put
    // before it or into its header.
    QCOMPARE(QStringList(flatten(zip.directory()).keys()),
             (QStringList{QStringLiteral("d"), QStringLiteral("d/a.txt"), QStringLiteral("l")}));
    const QString ours = file + QStringLiteral("-ours");
    const QString theirs = file + QStringLiteral("-theirs");
    QVERIFY(QDir().mkpath(ours));
    QVERIFY(
        run(sevenZip(),
            {QStringLiteral("x"), QStringLiteral("-bd"), QStringLiteral("-snl"), QStringLiteral("-o") + theirs, file})
            .ok());
    QVERIFY2(zip.directory()->copyTo(ours), qPrintable(zip.errorString()));
    QCOMPARE(diskTree(ours, LinkText::AsStored), diskTree(theirs, LinkText::AsStored));
    // Checked against a literal as well, since two trees that both lack the file would still be
    // equal.
    QCOMPARE(diskTree(ours, LinkText::AsStored).value(QStringLiteral("d/a.txt")), QByteArray("alpha\n"));
    QCOMPARE(zip.error(), LumArchive::NoError);
}

void Tst7Zip::skipsArchiveProperties_data()
{
    QTest::addColumn<QByteArray>("properties");
    // bsdtar reads the first two and calls the others damaged; 7-Zip reads
    // them all, skipping each record by its size, and so do we.
    QTest::newRow("none") << hex("02 00");
    // One record of type 0x25 with size 0; the last 00 ends the list.
    QTest::newRow("one empty") << hex("02 25 00 00");
    // Type 0x25, size 3, the data 01 02 03, then the end byte.
    QTest::newRow("one with data") << hex("02 25 03 01 02 03 00");
    // The data of the first record is a single 00. A reader that looks for the end byte instead of
    // using the size would stop there and take 26 for the next header part.
    QTest::newRow("two, one holding kEnd") << hex("02 25 01 00 26 02 05 11 00");
}

// Archive properties between kHeader and the main streams are skipped.
void Tst7Zip::skipsArchiveProperties()
{
    LUM_REQUIRE_TOOL("7zz");
    QFETCH(QByteArray, properties);
    QByteArray archive = plainHeaderArchive();
    QVERIFY(!archive.isEmpty());
    const qint64 start = headerStart(archive);
    QCOMPARE(archive.at(start), char(0x01)); // kHeader
    archive.insert(start + 1, properties);
    // The eight bytes at offset 20 hold the header size. The header is the last thing in the file,
    // so the size is the distance from its start to the end; its offset is unchanged because the
    // new bytes went in behind its first byte.
    qToLittleEndian<quint64>(quint64(archive.size() - start), archive.data() + 20);
    // Must come after the size is written: one checksum covers the header, the other the start
    // header fields that include that size.
    fixHeaderCrcs(archive);
    compareWithSevenZip(archive, QStringLiteral("properties-%1.7z").arg(QTest::currentDataTag()).replace(' ', '_'));
}

void Tst7Zip::readsBehindAStub_data()
{
    QTest::addColumn<QByteArray>("stub");
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<bool>("opens");
    // bsdtar reads the first three (a program whose archive starts between
    // 156 KiB and 384 KiB); 7-Zip reads every one, at any distance. We
    // search the first 4 MiB, as for a zip behind a program.
    QByteArray program = QByteArray("MZ") + QByteArray(0x30000 - 2, '\x90');
    // The program is 0x30000 bytes long, so the archive starts at 192 KiB, inside the range given
    // above.
    QTest::newRow("program") << program << QStringLiteral(".exe") << true;
    // The signature inside the program, without a start header that holds,
    // is passed by.
    QByteArray decoy = program;
    // Six bytes replace six, so the archive behind it still starts at 192 KiB. The 0x90 filler
    // after the false signature does not form a valid start header.
    decoy.replace(0x1000, 6, QByteArray("7z\xBC\xAF\x27\x1C", 6));
    QTest::newRow("signature in the program") << decoy << QStringLiteral(".exe") << true;
    // Here the archive begins at offset 4194304, the last place where it must still be found.
    QTest::newRow("4 MiB of text") << QByteArray(4 * 1024 * 1024, 'x') << QStringLiteral(".bin") << true;
    // At offset 4194305 the search must give up, and the open fails.
    QTest::newRow("one byte more") << QByteArray(4 * 1024 * 1024 + 1, 'x') << QStringLiteral(".bin") << false;
}

// A self-extractor: the archive after a program, its offsets counted from
// its own signature.
void Tst7Zip::readsBehindAStub()
{
    LUM_REQUIRE_TOOL("7zz");
    QFETCH(QByteArray, stub);
    QFETCH(QString, suffix);
    QFETCH(bool, opens);
    const QByteArray archive = plainHeaderArchive();
    QVERIFY(!archive.isEmpty());
    const QByteArray bytes = stub + archive;
    const QString name = QStringLiteral("stub-%1").arg(QTest::currentDataTag()).replace(' ', '_') + suffix;
    if (opens) {
        compareWithSevenZip(bytes, name);
    } else {
        QVERIFY(writeFile(m_tmp.filePath(name), bytes));
        Lum7Zip zip(m_tmp.filePath(name));
        QVERIFY(!zip.open(QIODevice::ReadOnly));
        QCOMPARE(zip.error(), LumArchive::FormatError);
        QCOMPARE(zip.errorString(), QStringLiteral("Check signature failed"));
        // A refused open must leave the file as it was.
        QCOMPARE(readFile(m_tmp.filePath(name)), bytes);
    }

    // From a pipe, and as the factory picks it by content.
    SequentialDevice pipe(bytes);
    // The same bytes without seeking: the search for the signature has to give the same answer,
    // found or not, as on a file.
    QVERIFY(pipe.open(QIODevice::ReadOnly));
    Lum7Zip fromPipe(&pipe);
    QCOMPARE(fromPipe.open(QIODevice::ReadOnly), opens);
    if (opens) {
        QCOMPARE(flatten(fromPipe.directory()).value(QStringLiteral("l"))->symLinkTarget(), QStringLiteral("d/a.txt"));
        const auto *a =
            static_cast<const LumArchiveFile *>(flatten(fromPipe.directory()).value(QStringLiteral("d/a.txt")));
        QCOMPARE(a->data(), QByteArray("alpha\n"));
    } else {
        QCOMPARE(fromPipe.error(), LumArchive::FormatError);
        QCOMPARE(fromPipe.errorString(), QStringLiteral("Check signature failed"));
    }
    // Only the two stubs that begin like a program go through the factory. It reads the file
    // written further up, so this part has to follow it.
    if (stub.startsWith("MZ")) {
        const std::unique_ptr<LumArchive> picked = LumArchive::archiveForFile(m_tmp.filePath(name));
        QVERIFY(picked);
        // The cast checks which class was chosen: the .exe name must not lead to another reader.
        QVERIFY(dynamic_cast<Lum7Zip *>(picked.get()));
        QVERIFY2(picked->open(QIODevice::ReadOnly), qPrintable(picked->errorString()));
        QCOMPARE(picked->directory()->file(QStringLiteral("d/a.txt"))->size(), qint64(6));
    }
}

// 7-Zip keeps a FIFO's type in the Unix mode bits; no data, no numbers.
void Tst7Zip::typesFromUnixModes()
{
    LUM_REQUIRE_TOOL("7zz");
    QTemporaryDir tmp;
    // mkfifo() takes the umask off the mode: 0640 passes 022 and 027 unchanged, while 077 would
    // leave 0600 and not match the permissions expected below.
    QVERIFY(::mkfifo(QFile::encodeName(tmp.filePath(QStringLiteral("fifo"))).constData(), 0640) == 0);
    QVERIFY(LumTest::writeFile(tmp.filePath(QStringLiteral("file")), "data"));
    const QString file = tmp.filePath(QStringLiteral("special.7z"));
    QVERIFY(
        LumTest::run(QStringLiteral("7zz"),
                     {QStringLiteral("a"), QStringLiteral("-bd"), file, QStringLiteral("fifo"), QStringLiteral("file")},
                     tmp.path())
            .ok());
    Lum7Zip archive(file);
    QVERIFY(archive.open(QIODevice::ReadOnly));
    QCOMPARE(archive.directory()->entry(QStringLiteral("fifo"))->type(), LumArchiveEntry::Fifo);
    // permissions() carries the type bits along with the access bits, so S_IFIFO is part of the
    // expected value.
    QCOMPARE(archive.directory()->entry(QStringLiteral("fifo"))->permissions(), mode_t(S_IFIFO | 0640));
    QCOMPARE(archive.directory()->entry(QStringLiteral("file"))->type(), LumArchiveEntry::File);
}

// RISC-V code as the branch converter sees it: JAL with rd x1 and x5,
// AUIPC with the jump or load that uses its register, AUIPC with rd x0
// and x2 before anything, and 2-byte instructions that shift the
// alignment between them.
QByteArray riscVSample()
{
    QByteArray code;
    // A fixed seed gives the same numbers in every run; the unsigned arithmetic wraps at 2^32 by
    // definition.
    quint32 x = 1;
    const auto next = [&x] {
        x = x * 1664525u + 1013904223u;
        return x;
    };
    const auto put = [&code](quint32 v) {
        char b[4];
        qToLittleEndian<quint32>(v, b);
        code.append(b, 4);
    };
    for (int i = 0; i < 20000; ++i) {
        const quint32 r = next();
        // Gives 1 to 31, never x0, so the pairs below always pass their address through a real
        // register.
        const quint32 rd = 1 + (next() >> 8) % 31;
        switch (r % 6) {
        case 0:
            // 0x6F is the JAL opcode. The link register sits from bit 7 up, and the mask leaves
            // the top 20 bits for a random jump offset.
            put(0x6F | ((r & 8) ? 5u << 7 : 1u << 7) | (next() & 0xFFFFF000));
            break;
        case 1:
            put(0x17 | (rd << 7) | (next() & 0xFFFFF000));
            // The register AUIPC has just written is the base register here, at bit 15. That
            // shared register is what makes the two words one far call.
            put(0x67 | (1u << 7) | (rd << 15) | (next() & 0xFFF00000));
            break;
        case 2:
            put(0x17 | (rd << 7) | (next() & 0xFFFFF000));
            // A 32-bit load whose base is the AUIPC register; the register it loads into is random
            // and may be x0.
            put(0x03 | (2u << 12) | (rd << 15) | (((next() >> 8) % 32) << 7) | (next() & 0xFFF00000));
            break;
        case 3:
            // Registers x2 and x0 are the special cases after AUIPC, and a random word follows in
            // place of a matching partner.
            put(0x17 | ((r & 16) ? 2u << 7 : 0u) | (next() & 0xFFFFF000));
            put(next());
            break;
        case 4:
            // Two single bytes move everything behind them by half a word, so later instructions
            // also start at offsets that are not multiples of four.
            code.append(char(next() >> 24));
            code.append(char(next() >> 24));
            break;
        default:
            // Both low bits set mark an instruction of 32 bits in RISC-V; the rest of the word is
            // random.
            put(next() | 3);
            break;
        }
    }
    return code;
}

void Tst7Zip::riscVBranchesConvertBack_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::newRow("RISCV LZMA2") << QStringList{QStringLiteral("-mf=RISCV")};
    // Copy stores the output of the filter as it is, which lets the test look at the converted
    // bytes in the archive.
    QTest::newRow("RISCV Copy") << QStringList{QStringLiteral("-m0=RISCV"), QStringLiteral("-m1=Copy")};
}

void Tst7Zip::riscVBranchesConvertBack()
{
    QFETCH(QStringList, options);
    // The number of switches names the folder: riscv-1 for the first row and riscv-2 for the
    // second. Another row with the same count would add to an archive that already exists.
    const QString dir = m_tmp.filePath(QStringLiteral("riscv-%1").arg(options.size()));
    QVERIFY(QDir().mkpath(dir));
    const QByteArray code = riscVSample();
    QVERIFY(writeFile(dir + QStringLiteral("/code.bin"), code));
    const QString archive = dir + QStringLiteral("/code.7z");
    const ToolResult made =
        run(sevenZip(),
            QStringList{QStringLiteral("a"), QStringLiteral("-bd"), QStringLiteral("-mhc=off")} + options
                << archive << QStringLiteral("code.bin"),
            dir);
    QVERIFY2(made.ok(), made.err.constData());
    const QByteArray bytes = readFile(archive);
    if (options.contains(QStringLiteral("-m1=Copy"))) {
        // The sample's branches were converted: the packed bytes differ.
        QCOMPARE(bytes.size() > 32 + code.size(), true);
        // The packed data follows the 32-byte start header. Equal bytes here would mean the filter
        // changed nothing, and the round trip below would prove nothing.
        QVERIFY(bytes.mid(32, code.size()) != code);
    }
    // 1 GiB lets the folder be decoded while opening, one byte puts it off until data() is called;
    // both ways must undo the conversion.
    for (qint64 limit : {qint64(1) << 30, qint64(1)}) {
        Lum7Zip zip(archive);
        zip.setMemoryLimit(limit);
        QVERIFY2(zip.open(QIODevice::ReadOnly), qPrintable(zip.errorString()));
        const LumArchiveFile *file = zip.directory()->file(QStringLiteral("code.bin"));
        QVERIFY(file);
        const QByteArray decoded = file->data();
        QCOMPARE(decoded.size(), code.size());
        QVERIFY(decoded == code);
        QCOMPARE(zip.error(), LumArchive::NoError);
    }
}

// Makes a main() with a QCoreApplication and no GUI. The moc include after it is needed because
// the Q_OBJECT class is declared in a source file.
QTEST_GUILESS_MAIN(Tst7Zip)
#include "tst_7z_read.moc"

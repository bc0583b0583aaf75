// Writing 7z: the writer's exact layout, what we write checked by 7-Zip
// and bsdtar, and failures that keep the old archive.

#include "testutil_7z.h"

#include <Lum7Zip>

#include "lumcodecs_p.h"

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
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace LumTest;

namespace {

// A buffer that takes the first limit bytes and refuses the rest, as a
// full disk does.
class RefusingBuffer : public QBuffer
{
public:
    // The limit is a file position, not a running total: bytes written again below it, after a
    // seek back, are still taken.
    explicit RefusingBuffer(qint64 limit)
        : m_limit(limit)
    {
    }

protected:
    qint64 writeData(const char *data, qint64 len) override
    {
        // A write that crosses the limit is cut short, and only the next one fails. With a limit
        // of 100, 60 bytes at position 90 store 10 and return 10; the following call finds room 0
        // and returns -1. A caller therefore has to handle short counts as well as errors.
        const qint64 room = m_limit - pos();
        if (room <= 0) {
            // writeFailures() looks for this text in the archive's own error string, so the two
            // must stay the same.
            setErrorString(QStringLiteral("No space left on device"));
            return -1;
        }
        return QBuffer::writeData(data, qMin(len, room));
    }

private:
    qint64 m_limit;
};

// A device that cannot seek, as a pipe: what is written goes to out.
class PipeDevice : public QIODevice
{
public:
    // The byte array is borrowed, not owned, and has to outlive the device.
    explicit PipeDevice(QByteArray *out)
        : m_out(out)
    {
    }
    // This alone makes the device a pipe for Qt: QIODevice refuses to seek on a sequential device.
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *data, qint64 len) override
    {
        m_out->append(data, qsizetype(len));
        return len;
    }

private:
    QByteArray *m_out;
};

// Noise that no codec shrinks.
QByteArray noiseData(qsizetype size, quint32 seed)
{
    // The bytes start uninitialised, which is fine because the loop below sets each one.
    QByteArray noise(size, Qt::Uninitialized);
    quint32 x = seed;
    for (char &c : noise) {
        // A linear congruential step modulo 2^32, where the unsigned overflow is intended. The
        // same seed gives the same bytes on every run, so expected data can be made again instead
        // of kept.
        x = x * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat after short
        // periods, which a codec could shrink. From seed 0 the first x is 1013904223, and its top
        // byte is 60.
        c = char(x >> 24);
    }
    return noise;
}

} // namespace

// QtTest runs initTestCase() first and then each slot, once per row where a slot of the same name
// ending in _data supplies rows. The tests share the fixture's m_tmp and m_src, so each one uses
// file or directory names of its own, and rows that write to disk put the row's value or tag into
// the name. Most tests write in an inner scope, so that the writer is gone before a second Lum7Zip
// reads the result.
class Tst7Zip : public QObject, protected LumTest::SevenZipFixture
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void sevenZipChecksWhatWeWrite();
    void exactTimesBothWays();

    void twoByteArchiveLayout();
    void writingSlots();
    void emptyDirectoryOnly();
    void symlinkAttributes();

    void writeFailures_data();
    void writeFailures();
    void fullDiskKeepsOldArchive_data();
    void fullDiskKeepsOldArchive();
    void writerNames_data();
    void writerNames();
    void undatedEntriesGetCurrentTime();
    void timesBeyondThirtyTwoBits_data();
    void timesBeyondThirtyTwoBits();
    void methodsRoundTrip_data();
    void methodsRoundTrip();
    void packedDataLeavesBeforeClose_data();
    void packedDataLeavesBeforeClose();
    void memoryStaysFlat_data();
    void memoryStaysFlat();
    void sequentialTarget();
};

void Tst7Zip::initTestCase()
{
    prepare();
}

void Tst7Zip::sevenZipChecksWhatWeWrite()
{
    // One archive of a whole directory tree is checked four ways: 7-Zip's own test, its listing
    // against our reader, its extraction against the source tree on disk, and bsdtar's list of
    // names.
    const QString archive = m_tmp.filePath(QStringLiteral("ours.7z"));
    {
        Lum7Zip zip(archive);
        QVERIFY(zip.open(QIODevice::WriteOnly));
        QVERIFY(zip.addLocalDirectory(m_src + QStringLiteral("/tree"), QStringLiteral("tree")));
        QVERIFY2(zip.close(), qPrintable(zip.errorString()));
    }
    const ToolResult tested = run(sevenZip(), {QStringLiteral("t"), archive});
    QVERIFY2(tested.ok(), tested.out.constData());

    Lum7Zip zip(archive);
    QVERIFY2(zip.open(QIODevice::ReadOnly), qPrintable(zip.errorString()));
    compareWithListing(zip.directory(), archive);
    // The link's target has to come back as the relative text it was stored with, not resolved to
    // a path.
    QCOMPARE(zip.directory()->entry(QStringLiteral("tree/link"))->symLinkTarget(), QStringLiteral("hello.txt"));

    const QString out = m_tmp.filePath(QStringLiteral("ours-by-7zz"));
    // 7-Zip wants the output directory joined to -o without a space, hence the concatenation.
    QVERIFY(
        run(sevenZip(),
            {QStringLiteral("x"), QStringLiteral("-bd"), QStringLiteral("-snl"), QStringLiteral("-o") + out, archive})
            .ok());
    QCOMPARE(diskTree(out, LinkText::AsStored), diskTree(m_src, LinkText::AsStored));

    const ToolResult listed = run(QStringLiteral("bsdtar"), {QStringLiteral("-tf"), archive});
    QVERIFY2(listed.ok(), listed.err.constData());
    QStringList names = QString::fromUtf8(listed.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // bsdtar ends directory names with a slash and the keys of flatten() have none, so the slash
    // goes before the comparison.
    for (QString &n : names) {
        if (n.endsWith(QLatin1Char('/'))) {
            n.chop(1);
        }
    }
    // bsdtar lists in archive order; sorting makes the comparison independent of the order in
    // which entries were written.
    names.sort();
    QCOMPARE(names, QStringList(flatten(zip.directory()).keys()));
}

void Tst7Zip::twoByteArchiveLayout()
{
    // The smallest archive with data, one file of two bytes, is compared in full. Numbers that
    // depend on the encoder's output are read from the archive first, and everything else is built
    // by hand.
    QByteArray bytes;
    QBuffer buffer(&bytes);
    const QDateTime mtime = QDateTime::fromSecsSinceEpoch(1700000000);
    {
        Lum7Zip zip(&buffer);
        QVERIFY(zip.open(QIODevice::WriteOnly));
        // The three times are equal, so this test cannot tell them apart; the expected header
        // below holds the value once.
        QVERIFY(zip.writeFile(QStringLiteral("a"), "hi", 0100644, QString(), QString(), mtime, mtime, mtime));
        QVERIFY(zip.close());
    }
    QCOMPARE(bytes.left(8), hex("377ABCAF271C0003"));
    // The start header occupies bytes 12 to 31: offset, size and checksum of the next header. The
    // offset counts from the end of the 32-byte signature header, which is why 32 is added
    // wherever it is used.
    const quint64 nextOffset = qFromLittleEndian<quint64>(bytes.constData() + 12);
    const quint64 nextSize = qFromLittleEndian<quint64>(bytes.constData() + 20);
    // Nothing may follow the next header: the file ends exactly where that header does.
    QCOMPARE(quint64(bytes.size()), 32 + nextOffset + nextSize);
    // This checksum covers the 20 bytes from 12 to 31, so the writer can fill it in only after the
    // next header's offset, size and checksum are known.
    QCOMPARE(qFromLittleEndian<quint32>(bytes.constData() + 8), crc32(bytes.mid(12, 20)));
    const QByteArray next = bytes.mid(32 + nextOffset);
    QCOMPARE(qFromLittleEndian<quint32>(bytes.constData() + 28), crc32(next));

    // The plain header this archive must have, byte for byte.
    const quint64 filetime = 1700000000ULL * 10000000 + 116444736000000000ULL;
    // d is the packed size of "hi", taken from the archive because it depends on the encoder. The
    // packed header begins at that same offset, directly after the data.
    const uchar d = uchar(next.at(2));
    // Sizes are added as single bytes, which holds only while they stay below 128, where a 7z
    // number fits in one byte. This header comes to 60 bytes. The upper half of the attributes,
    // 0x81A4, is the mode 0100644 passed to writeFile(), and the filetime works out to
    // 133444736000000000.
    const QByteArray plain = hex("01 04 06 00 01 09") + char(d) + hex("00 07 0B 01 00 01 21 21 01 08 0C 02 0A 01")
        + le(crc32("hi"), 4) + hex("00 08 00 00 05 01 11 05 00 61 00 00 00 14 0A 01 00") + le(filetime, 8)
        + hex("15 06 01 00") + le(0x81A48020, 4) + hex("00 00");
    // What lies between the packed data and the next header is the packed form of the plain
    // header, so its length is the difference of the two offsets.
    const uchar h = uchar(nextOffset - d);
    const QByteArray expected = hex("17 06") + char(d) + hex("01 09") + char(h)
        + hex("00 07 0B 01 00 01 21 21 01 08 0C") + char(plain.size()) + hex("0A 01") + le(crc32(plain), 4)
        + hex("00 00");
    // Compared as spaced hex, so that a failure shows which byte differs.
    QCOMPARE(next.toHex(' '), expected.toHex(' '));

    // The writer was given an unopened buffer; closing it lets the reader start from a closed
    // device too.
    buffer.close();
    Lum7Zip zip(&buffer);
    QVERIFY2(zip.open(QIODevice::ReadOnly), qPrintable(zip.errorString()));
    const LumArchiveFile *a = zip.directory()->file(QStringLiteral("a"));
    QVERIFY(a);
    QCOMPARE(a->data(), QByteArray("hi"));
    QCOMPARE(a->permissions(), mode_t(0100644));
    QCOMPARE(a->date(), mtime);
}

void Tst7Zip::writingSlots()
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    {
        Lum7Zip zip(&buffer);
        QVERIFY(zip.open(QIODevice::WriteOnly));
        // Data is accepted only between prepareWriting() and finishWriting(). This early call
        // fails without spoiling the archive, as the entries after it show.
        QVERIFY(!zip.writeData("x", 1));
        QCOMPARE(zip.errorString(), QStringLiteral("No file is being written"));
        QVERIFY(zip.prepareWriting(QStringLiteral("two/calls"), QString(), QString(), 4));
        // Two calls feed one entry, and their sizes add up to the 4 announced before and confirmed
        // after. The reader must see "abcd" as one piece.
        QVERIFY(zip.writeData("ab", 2));
        QVERIFY(zip.writeData("cd", 2));
        QVERIFY(zip.finishWriting(4));
        // A second entry of one name is refused; the archive stays whole.
        QVERIFY(zip.writeFile(QStringLiteral("dup"), "first"));
        QVERIFY(!zip.prepareWriting(QStringLiteral("dup"), QString(), QString(), 6));
        QCOMPARE(zip.error(), LumArchive::UnsupportedError);
        QVERIFY2(zip.errorString().contains(QStringLiteral("dup")), qPrintable(zip.errorString()));
        // After a refused prepareWriting() no entry is open, so its data is refused too and cannot
        // end up in the entry before it.
        QVERIFY(!zip.writeData("second", 6));
        QVERIFY(!zip.writeSymLink(QStringLiteral("dup"), QStringLiteral("elsewhere")));
        // The trailing slash is dropped on storing: the reader below finds the entry as a/b.
        QVERIFY(zip.writeDir(QStringLiteral("a/b/"), QString(), QString(), 040700));
        QVERIFY(zip.writeFile(QString::fromUtf8("名前/Ωmega.txt"), "greek"));
        QVERIFY(zip.close());
    }
    buffer.close();
    Lum7Zip zip(&buffer);
    QVERIFY2(zip.open(QIODevice::ReadOnly), qPrintable(zip.errorString()));
    QCOMPARE(zip.directory()->file(QStringLiteral("two/calls"))->data(), QByteArray("abcd"));
    QCOMPARE(zip.directory()->file(QStringLiteral("dup"))->data(), QByteArray("first"));
    const LumArchiveEntry *b = zip.directory()->entry(QStringLiteral("a/b"));
    QVERIFY(b && b->isDirectory());
    QCOMPARE(b->permissions(), mode_t(040700));
    QCOMPARE(zip.directory()->file(QString::fromUtf8("名前/Ωmega.txt"))->data(), QByteArray("greek"));

    // Read-only: closing writes nothing.
    const QByteArray before = bytes;
    QVERIFY(zip.close());
    QCOMPARE(bytes, before);
}

void Tst7Zip::emptyDirectoryOnly()
{
    const QString archive = m_tmp.filePath(QStringLiteral("emptydir.7z"));
    {
        Lum7Zip zip(archive);
        QVERIFY(zip.open(QIODevice::WriteOnly));
        QVERIFY(zip.writeDir(QStringLiteral("nothing")));
        QVERIFY(zip.close());
    }
    QFile file(archive);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The raw bytes are read because the reader's view would not show where the header places the
    // packed data.
    const QByteArray bytes = file.readAll();
    const quint64 nextOffset = qFromLittleEndian<quint64>(bytes.constData() + 12);
    QCOMPARE(bytes.mid(32 + nextOffset, 3), hex("17 06 00")); // packed data D = 0
    QVERIFY(run(sevenZip(), {QStringLiteral("t"), archive}).ok());
    Lum7Zip zip(archive);
    QVERIFY(zip.open(QIODevice::ReadOnly));
    QVERIFY(zip.directory()->entry(QStringLiteral("nothing"))->isDirectory());
}

void Tst7Zip::symlinkAttributes()
{
    const QString archive = m_tmp.filePath(QStringLiteral("link.7z"));
    {
        Lum7Zip zip(archive);
        QVERIFY(zip.open(QIODevice::WriteOnly));
        // The mode carries the file type as well: 0120000 marks a symbolic link and 0777 its
        // permissions, which 7-Zip prints as lrwxrwxrwx.
        QVERIFY(zip.writeSymLink(QStringLiteral("l"), QStringLiteral("some/target"), QString(), QString(), 0120777));
        QVERIFY(zip.close());
    }
    const auto listing = sevenZipListing(archive);
    QCOMPARE(listing.value(QStringLiteral("l")).value(QStringLiteral("Attributes")), QStringLiteral("A lrwxrwxrwx"));
    Lum7Zip zip(archive);
    QVERIFY(zip.open(QIODevice::ReadOnly));
    QCOMPARE(zip.directory()->entry(QStringLiteral("l"))->symLinkTarget(), QStringLiteral("some/target"));
    QCOMPARE(zip.directory()->entry(QStringLiteral("l"))->permissions(), mode_t(0120777));
}

void Tst7Zip::writeFailures_data()
{
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<int>("method");
    QTest::addColumn<qsizetype>("size");
    // 31 and 32 lie on either side of the end of the signature header. Noise does not shrink, so
    // 60000 bytes of it reach past even the largest limit, 40000.
    for (qint64 limit : {0, 8, 31, 32, 100, 2000, 40000}) {
        QTest::addRow("refused after %lld bytes", limit) << limit << int(Lum7Zip::Lzma2) << qsizetype(60000);
    }
    // Packed data that goes out while it is written fails that write.
    QTest::newRow("refused while writing LZMA2") << qint64(1 << 20) << int(Lum7Zip::Lzma2) << qsizetype(8 << 20);
    QTest::newRow("refused while writing Copy") << qint64(1 << 20) << int(Lum7Zip::Copy) << qsizetype(8 << 20);
}

void Tst7Zip::writeFailures()
{
    QFETCH(qint64, limit);
    QFETCH(int, method);
    QFETCH(qsizetype, size);
    // The buffer is handed over unopened, and opening the archive must succeed even with a limit
    // of 0; the refusal shows up later.
    RefusingBuffer buffer(limit);
    Lum7Zip zip(&buffer);
    zip.setThreadCount(1);
    zip.setMethod(Lum7Zip::Method(method));
    QVERIFY(zip.open(QIODevice::WriteOnly));
    // Beyond a block the data goes out as it comes (on one thread, as each
    // block is made), and so the write meets the refusal.
    const bool streams = size > (3 << 20);
    QCOMPARE(zip.writeFile(QStringLiteral("noise"), noiseData(size, 7)), !streams);
    // close() has to report failure in both cases, also when the write before it has already
    // failed, and the device's own reason must survive in the error string.
    QVERIFY(!zip.close());
    QCOMPARE(zip.error(), LumArchive::WriteError);
    QVERIFY2(zip.errorString().contains(QStringLiteral("No space left on device")), qPrintable(zip.errorString()));
}

void Tst7Zip::fullDiskKeepsOldArchive_data()
{
    // Where the file system fills: before anything, inside the signature
    // header, inside the packed data, at the packed header; and while the
    // packed data is still coming, before close().
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<qsizetype>("size");
    // Noise keeps its size when packed, so the limits can be placed by arithmetic: the 32-byte
    // signature header plus 200000 raw bytes make 200032, and the last limit lies just 8 bytes
    // beyond.
    for (qint64 limit : {0, 20, 4096, 150000, 200040}) {
        QTest::addRow("full after %lld bytes", limit) << limit << qsizetype(200000);
    }
    QTest::newRow("full while writing") << qint64(1 << 20) << qsizetype(8 << 20);
}

void Tst7Zip::fullDiskKeepsOldArchive()
{
    QFETCH(qint64, limit);
    QFETCH(qsizetype, size);
    // The limits differ from row to row, so each row gets an empty directory and the final listing
    // shows only its own files.
    const QString dir = m_tmp.filePath(QStringLiteral("fulldisk-%1").arg(limit));
    QVERIFY(QDir().mkpath(dir));
    const QString archive = dir + QStringLiteral("/b.7z");
    QVERIFY(writeOldArchive(archive));
    const QByteArray before = readFile(archive);
    // The limit is set in a child process because an ordinary process cannot raise a lowered hard
    // limit again, and the later tests need to write large files. The child reports through its
    // exit value: 0 for success, 2 to 5 for the step that went wrong.
    const int result = inLimitedChild(qint64(1) << 40, [&archive, limit, size] {
        // Going over RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. With the
        // signal ignored, write() fails with EFBIG instead, whose text "File too large" is looked
        // for below.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit rl{rlim_t(limit), rlim_t(limit)};
        setrlimit(RLIMIT_FSIZE, &rl);
        Lum7Zip zip(archive);
        zip.setThreadCount(1);
        if (!zip.open(QIODevice::WriteOnly)) {
            return 2;
        }
        // Noise, so the archive is larger than every limit.
        const QByteArray noise = noiseData(size, 3);
        // Data beyond a block goes out as it comes, and so fails there (on
        // one thread, as each block is made).
        const bool streams = size > (3 << 20);
        const bool wrote = zip.writeFile(QStringLiteral("new"), noise) && zip.writeDir(QStringLiteral("d"));
        // The write must succeed exactly when the data does not stream. With 200000 bytes streams
        // is false and wrote has to be true; with 8 MiB it is the reverse. Equal values mean that
        // the failure came at the wrong time.
        if (wrote == streams) {
            return 3;
        }
        if (zip.close()) {
            return 4;
        }
        return zip.error() == LumArchive::WriteError && zip.errorString().contains(QStringLiteral("File too large"))
            ? 0
            : 5;
    });
    QCOMPARE(result, 0);
    // The path must still hold the old archive, byte for byte, so nothing may be written over it
    // before the new one is complete.
    QCOMPARE(readFile(archive), before);
    // Hidden files are listed too, so a temporary file left behind by the failed write would show
    // up here.
    QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("b.7z")});
}

void Tst7Zip::writerNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("stored"); // empty: refused
    QTest::newRow("plain") << QStringLiteral("a/b") << QStringLiteral("a/b");
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("NUL") << QStringLiteral("a") + QChar(0) + QStringLiteral("b") << QString();
    // Code that stops at the NUL sees "..", code that reads on sees a longer path; the name is
    // refused before the two can disagree.
    QTest::newRow("NUL dot dot") << QStringLiteral("..") + QChar(0) + QStringLiteral("/x") << QString();
    QTest::newRow("root") << QStringLiteral("/") << QString();
    QTest::newRow("dot dot") << QStringLiteral("..") << QString();
    QTest::newRow("absolute") << QStringLiteral("/abs/x") << QStringLiteral("abs/x");
    QTest::newRow("climbing") << QStringLiteral("../../up") << QStringLiteral("up");
    // The first ".." cancels "a", the second has nothing left to climb and is dropped, which
    // leaves "b".
    QTest::newRow("climbing inside") << QStringLiteral("a/../../b") << QStringLiteral("b");
}

void Tst7Zip::writerNames()
{
    QFETCH(QString, name);
    QFETCH(QString, stored);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    {
        Lum7Zip zip(&buffer);
        QVERIFY(zip.open(QIODevice::WriteOnly));
        // One call covers both kinds of row: the result must be true exactly when a stored name is
        // expected.
        QCOMPARE(zip.writeFile(name, "x"), !stored.isEmpty());
        if (stored.isEmpty()) {
            QCOMPARE(zip.error(), LumArchive::WriteError);
            QVERIFY(!zip.writeDir(name));
            QVERIFY(!zip.writeSymLink(name, QStringLiteral("t")));
        }
        // A refused name costs only its own entry: later entries are still accepted and close()
        // succeeds.
        QVERIFY(zip.writeFile(QStringLiteral("kept"), "y"));
        QVERIFY(zip.close());
    }
    buffer.close();
    Lum7Zip zip(&buffer);
    QVERIFY2(zip.open(QIODevice::ReadOnly), qPrintable(zip.errorString()));
    QStringList files;
    const auto entries = flatten(zip.directory());
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        // A name such as "a/b" also brings a directory "a" into the tree. Only files are
        // collected, so expected need not list parents.
        if (it.value()->isFile()) {
            files.append(it.key());
        }
    }
    QStringList expected{QStringLiteral("kept")};
    if (!stored.isEmpty()) {
        expected.append(stored);
    }
    // The entries come in key order, so "kept" and "a/b" have to be sorted into "a/b", "kept"
    // before they can match.
    expected.sort();
    QCOMPARE(files, expected);
    QCOMPARE(zip.directory()->file(QStringLiteral("kept"))->data(), QByteArray("y"));
}

void Tst7Zip::undatedEntriesGetCurrentTime()
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    // Both bounds are whole seconds, as is the time compared with them, so a fraction stored in
    // the archive cannot push an entry outside the range.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    {
        Lum7Zip zip(&buffer);
        QVERIFY(zip.open(QIODevice::WriteOnly));
        QVERIFY(zip.writeFile(QStringLiteral("f"), "x"));
        QVERIFY(zip.writeDir(QStringLiteral("d")));
        QVERIFY(zip.writeSymLink(QStringLiteral("l"), QStringLiteral("f")));
        QVERIFY(zip.close());
    }
    const qint64 after = QDateTime::currentSecsSinceEpoch();
    buffer.close();
    Lum7Zip zip(&buffer);
    QVERIFY(zip.open(QIODevice::ReadOnly));
    // Files, directories and links are checked separately, since each is written through a
    // different method.
    for (const char *name : {"f", "d", "l"}) {
        const qint64 t = zip.directory()->entry(QString::fromLatin1(name))->date().toSecsSinceEpoch();
        QVERIFY2(t >= before && t <= after, name);
    }
}

void Tst7Zip::timesBeyondThirtyTwoBits_data()
{
    LumTest::addTimeRows();
}

void Tst7Zip::timesBeyondThirtyTwoBits()
{
    QFETCH(QString, touched);
    QFETCH(QDateTime, expected);
    const QString dir = m_tmp.filePath(QStringLiteral("times-") + QString::fromLatin1(QTest::currentDataTag()));
    QVERIFY(writeFile(dir + QStringLiteral("/f"), "x"));
    // touch runs with dir as its working directory, so the plain name "f" means the file just
    // written.
    QVERIFY(run(QStringLiteral("touch"), {QStringLiteral("-d"), touched, QStringLiteral("f")}, dir).ok());
    const QString archive = dir + QStringLiteral("/x.7z");
    {
        Lum7Zip zip(archive);
        QVERIFY(zip.open(QIODevice::WriteOnly));
        QVERIFY2(zip.addLocalFile(dir + QStringLiteral("/f"), QStringLiteral("f")), qPrintable(zip.errorString()));
        QVERIFY2(zip.close(), qPrintable(zip.errorString()));
    }
    // 7-Zip lists local time, with seven decimals; in UTC, as the expected
    // time is, whatever rules the zone has for far-off years.
    const QString listing = QString::fromUtf8(shell(QStringLiteral("TZ=UTC 7zz l -slt x.7z"), dir));
    // The archive's own properties come first in the listing and have a path too. The line breaks
    // on both sides match only the entry named exactly "f", and the search for its time starts
    // from there.
    const qsizetype item = listing.indexOf(QLatin1String("\nPath = f\n"));
    QVERIFY(item >= 0);
    const qsizetype modified = listing.indexOf(QLatin1String("\nModified = "), item);
    QVERIFY(modified >= 0);
    // 12 is the length of the searched text with its leading line break. 27 is the length of the
    // time: 23 characters down to milliseconds plus four more decimals. Those are expected to be
    // zeros, so the rows can hold no time finer than a millisecond.
    QCOMPARE(listing.mid(modified + 12, 27),
             expected.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")) + QStringLiteral("0000"));
}

void Tst7Zip::methodsRoundTrip_data()
{
    QTest::addColumn<int>("method");
    QTest::addColumn<QString>("listed"); // as 7-Zip lists it; empty: 7-Zip here has no decoder for it
    // The listed text is compared as a prefix, because 7-Zip adds the coder's parameters after the
    // colon. The colon also keeps "LZMA:" from matching an LZMA2 entry.
    QTest::newRow("LZMA2") << int(Lum7Zip::Lzma2) << QStringLiteral("LZMA2:");
    QTest::newRow("LZMA") << int(Lum7Zip::Lzma) << QStringLiteral("LZMA:");
    QTest::newRow("BZip2") << int(Lum7Zip::Bzip2) << QStringLiteral("BZip2");
    QTest::newRow("Deflate") << int(Lum7Zip::Deflate) << QStringLiteral("Deflate");
    QTest::newRow("Zstandard") << int(Lum7Zip::Zstd) << QString();
    QTest::newRow("Copy") << int(Lum7Zip::Copy) << QStringLiteral("Copy");
    QTest::newRow("PPMd") << int(Lum7Zip::PPMd) << QStringLiteral("PPMD:");
}

void Tst7Zip::methodsRoundTrip()
{
    QFETCH(int, method);
    QFETCH(QString, listed);
    const QString dir = m_tmp.filePath(QStringLiteral("method-%1").arg(method));
    QVERIFY(QDir().mkpath(dir));
    const QString archive = dir + QStringLiteral("/m.7z");
    // An old archive stands at the path first, so that a method which cannot encode can be shown
    // to leave it untouched.
    QVERIFY(writeOldArchive(archive));
    const QByteArray before = readFile(archive);
    const QByteArray text = wordText(700000, 3);
    const QByteArray noise = noiseData(70000, 5);
    const LumCodecs::Codec *ppmd = LumCodecs::codecForCoderId(LumCodecs::Ppmd);
    // Whether PPMd can be written depends on the codec found at run time, so the test accepts
    // either outcome and checks the one that applies. The other methods must always encode.
    const bool encodes = method != Lum7Zip::PPMd || (ppmd && ppmd->encodes);
    {
        Lum7Zip zip(archive);
        zip.setMethod(Lum7Zip::Method(method));
        QCOMPARE(zip.method(), Lum7Zip::Method(method));
        QVERIFY(zip.open(QIODevice::WriteOnly));
        QVERIFY(zip.writeDir(QStringLiteral("d")));
        // A directory and an empty file need no encoder, so both succeed even for a method that is
        // not available; the failure waits for the first real data.
        QVERIFY(zip.writeFile(QStringLiteral("empty"), QByteArray()));
        if (!encodes) {
            // The first data fails, and so does the archive.
            QVERIFY(!zip.writeFile(QStringLiteral("d/text.txt"), text));
            QCOMPARE(zip.error(), LumArchive::UnsupportedError);
            QCOMPARE(zip.errorString(),
                     QStringLiteral("Cannot write %1: PPMd compression is not available").arg(archive));
            QVERIFY(!zip.close());
            QCOMPARE(zip.error(), LumArchive::UnsupportedError);
            QCOMPARE(readFile(archive), before);
            QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("m.7z")});
            // The path still holds the old archive here, so the checks that follow would read the
            // wrong entries.
            return;
        }
        QVERIFY(zip.writeFile(QStringLiteral("d/text.txt"), text));
        QVERIFY(zip.writeSymLink(QStringLiteral("link"), QStringLiteral("d/text.txt")));
        QVERIFY(zip.writeFile(QStringLiteral("noise"), noise));
        QVERIFY2(zip.close(), qPrintable(zip.errorString()));
    }
    if (!listed.isEmpty()) {
        const ToolResult tested = run(sevenZip(), {QStringLiteral("t"), archive});
        QVERIFY2(tested.ok(), tested.out.constData());
        const QString method7z =
            sevenZipListing(archive).value(QStringLiteral("noise")).value(QStringLiteral("Method"));
        QVERIFY2(method7z.startsWith(listed), qPrintable(method7z));
    }
    const QMap<QString, QString> first = sevenZipListing(archive).value(QStringLiteral("d/text.txt"));
    if (listed.isEmpty()) {
        // The folder is plain zstd frames, in the order the files were written.
        QCOMPARE(first.value(QStringLiteral("Method")), QStringLiteral("04F71101"));
        // Packed data begins right after the 32-byte signature header. The size is taken from
        // d/text.txt, the first entry that has data.
        const QByteArray packed = readFile(archive).mid(32, first.value(QStringLiteral("Packed Size")).toLongLong());
        const QString frames = dir + QStringLiteral("/folder.zst");
        QVERIFY(writeFile(frames, packed));
        const ToolResult decoded = run(QStringLiteral("zstd"), {QStringLiteral("-dc"), frames});
        QVERIFY2(decoded.ok(), decoded.err.constData());
        // A link's target is stored as file data, so it lies between the two files in the order of
        // writing: 700000 bytes of text, the 10 bytes of "d/text.txt", then 70000 bytes of noise.
        QVERIFY(decoded.out == text + QByteArray("d/text.txt") + noise);
    } else {
        const ToolResult extracted =
            run(QStringLiteral("bsdtar"), {QStringLiteral("-xOf"), archive, QStringLiteral("noise")});
        QVERIFY2(extracted.ok(), extracted.err.constData());
        QVERIFY(extracted.out == noise);
    }
    // Each archive is read twice, with a limit of 1 GiB and with one of a single byte. Apart from
    // PPMd, the tiny limit must change nothing: the same data comes back and no error is set.
    for (qint64 limit : {qint64(1) << 30, qint64(1)}) {
        Lum7Zip zip(archive);
        zip.setMemoryLimit(limit);
        QVERIFY2(zip.open(QIODevice::ReadOnly), qPrintable(zip.errorString()));
        if (method == Lum7Zip::PPMd && limit == 1) {
            // a model never fits a limit below its size: refused, not decoded
            QVERIFY(zip.directory()->file(QStringLiteral("d/text.txt"))->data().isEmpty());
            QCOMPARE(zip.error(), LumArchive::UnsupportedError);
            QVERIFY(zip.errorString().contains(QStringLiteral("PPMd")));
            continue;
        }
        QVERIFY(zip.directory()->file(QStringLiteral("d/text.txt"))->data() == text);
        QVERIFY(zip.directory()->file(QStringLiteral("noise"))->data() == noise);
        QCOMPARE(zip.directory()->file(QStringLiteral("empty"))->size(), qint64(0));
        QCOMPARE(zip.directory()->entry(QStringLiteral("link"))->symLinkTarget(), QStringLiteral("d/text.txt"));
        QVERIFY(zip.directory()->entry(QStringLiteral("d"))->isDirectory());
        QCOMPARE(zip.error(), LumArchive::NoError);
    }
}

void Tst7Zip::packedDataLeavesBeforeClose_data()
{
    QTest::addColumn<int>("method");
    QTest::newRow("LZMA2") << int(Lum7Zip::Lzma2);
    QTest::newRow("Zstandard") << int(Lum7Zip::Zstd);
    QTest::newRow("Copy") << int(Lum7Zip::Copy);
}

void Tst7Zip::packedDataLeavesBeforeClose()
{
    QFETCH(int, method);
    // Four LZMA2 blocks: three of them are written before the last one
    // comes, on one thread as they are made.
    const QByteArray text = wordText(4 * (qsizetype(3) << 20), 7);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    Lum7Zip zip(&buffer);
    zip.setThreadCount(1);
    zip.setMethod(Lum7Zip::Method(method));
    QVERIFY(zip.open(QIODevice::WriteOnly));
    QVERIFY(zip.writeFile(QStringLiteral("text.txt"), text));
    // The buffer writes straight into bytes, so its size shows what has left the writer so far.
    // The bound is 32 bytes for the reserved header plus 1000, kept low because text packs well.
    const qsizetype early = bytes.size();
    QVERIFY2(early > 32 + 1000, qPrintable(QString::number(early)));
    // The start header waits for close(): nothing is in its place yet.
    QCOMPARE(bytes.left(32), QByteArray(32, '\0'));
    QVERIFY2(zip.close(), qPrintable(zip.errorString()));
    // close() still has to append the rest of the data and the header, and only then fills in the
    // start of the file.
    QVERIFY(bytes.size() > early);
    QCOMPARE(bytes.left(6), hex("377ABCAF271C"));
    buffer.close();
    Lum7Zip back(&buffer);
    QVERIFY2(back.open(QIODevice::ReadOnly), qPrintable(back.errorString()));
    QVERIFY(back.directory()->file(QStringLiteral("text.txt"))->data() == text);
}

void Tst7Zip::memoryStaysFlat_data()
{
    QTest::addColumn<int>("method");
    QTest::newRow("Copy") << int(Lum7Zip::Copy);
    QTest::newRow("Zstandard") << int(Lum7Zip::Zstd);
}

void Tst7Zip::memoryStaysFlat()
{
    if (underSanitizer()) {
        QSKIP("the sanitizers' own memory hides the writer's");
    }
    QFETCH(int, method);
    // 256 MiB go through the writer; what it holds does not grow with them.
    const QString archive = m_tmp.filePath(QStringLiteral("flat-%1.7z").arg(method));
    constexpr qint64 Chunk = 1 << 20;
    // Chunk is a 64-bit value, so Chunk * Chunks is computed in 64 bits as well: 268435456 bytes.
    constexpr int Chunks = 256;
    // The peak that getrusage() reports never goes down, so in the test process the buffers of
    // earlier tests would count. A child process measures this writer on its own.
    const int result = inChild([&archive, method] {
        // One chunk is made and sent 256 times, so the test adds only 1 MiB of data of its own to
        // the peak.
        const QByteArray chunk = noiseData(Chunk, 11);
        Lum7Zip zip(archive);
        zip.setMethod(Lum7Zip::Method(method));
        if (!zip.open(QIODevice::WriteOnly)
            || !zip.prepareWriting(QStringLiteral("big"), QString(), QString(), Chunk * Chunks)) {
            return 2;
        }
        for (int i = 0; i < Chunks; ++i) {
            if (!zip.writeData(chunk.constData(), chunk.size())) {
                return 3;
            }
        }
        if (!zip.finishWriting(Chunk * Chunks) || !zip.close()) {
            return 4;
        }
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        // In KiB: far below the data, which the writer once held whole.
        return usage.ru_maxrss < 96 * 1024 ? 0 : 5;
    });
    QCOMPARE(result, 0);
    Lum7Zip zip(archive);
    QVERIFY2(zip.open(QIODevice::ReadOnly), qPrintable(zip.errorString()));
    QCOMPARE(zip.directory()->file(QStringLiteral("big"))->size(), Chunk * Chunks);
    // Copied noise leaves an archive of more than 256 MiB, so it is removed at once and not left
    // to the temporary directory.
    QVERIFY(QFile::remove(archive));
}

void Tst7Zip::sequentialTarget()
{
    // A pipe cannot take the start header last: the packed data waits.
    const QByteArray text = wordText(2 * (qsizetype(3) << 20) + 100, 9);
    QByteArray bytes;
    {
        // bytes is declared outside this scope and so outlives the pipe that appends to it; the
        // writer, declared last, goes first.
        PipeDevice pipe(&bytes);
        QVERIFY(pipe.open(QIODevice::WriteOnly));
        Lum7Zip zip(&pipe);
        QVERIFY(zip.open(QIODevice::WriteOnly));
        QVERIFY(zip.writeFile(QStringLiteral("text.txt"), text));
        QVERIFY(zip.writeFile(QStringLiteral("small"), "small"));
        // Nothing may have left yet: once sent, the first 32 bytes could not be corrected.
        QCOMPARE(bytes.size(), qsizetype(0));
        QVERIFY2(zip.close(), qPrintable(zip.errorString()));
    }
    const QString archive = m_tmp.filePath(QStringLiteral("sequential.7z"));
    QVERIFY(writeFile(archive, bytes));
    const ToolResult tested = run(sevenZip(), {QStringLiteral("t"), archive});
    QVERIFY2(tested.ok(), tested.out.constData());
    Lum7Zip zip(archive);
    QVERIFY2(zip.open(QIODevice::ReadOnly), qPrintable(zip.errorString()));
    QVERIFY(zip.directory()->file(QStringLiteral("text.txt"))->data() == text);
    QCOMPARE(zip.directory()->file(QStringLiteral("small"))->data(), QByteArray("small"));
}

// FILETIMEs hold 100 ns: 7-Zip's times extract to that precision, and a
// local file's time is stored with it.
void Tst7Zip::exactTimesBothWays()
{
    const QString dir = m_tmp.filePath(QStringLiteral("exact-times"));
    QVERIFY(QDir().mkpath(dir + QStringLiteral("/src")));
    const QString source = dir + QStringLiteral("/src/f");
    QVERIFY(writeFile(source, "x"));
    // utimensat() takes the access time first and the modification time second. The two differ in
    // every digit group that is checked, so a mix-up would show.
    const timespec times[2] = {{1500000000, 987654321}, {1600000000, 123456789}};
    QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(source).constData(), times, 0), 0);
    const auto modified = [](const QString &path) {
        struct stat st;
        return ::stat(QFile::encodeName(path).constData(), &st) == 0
            ? QStringLiteral("%1.%2")
                  .arg(qint64(st.st_mtim.tv_sec))
                  .arg(qint64(st.st_mtim.tv_nsec), 9, 10, QLatin1Char('0'))
            : QString();
    };

    // 7-Zip's archive, with the access time
    QVERIFY(
        run(sevenZip(), {QStringLiteral("a"), QStringLiteral("-mta=on"), QStringLiteral("peer.7z"), source}, dir).ok());
    {
        Lum7Zip zip(dir + QStringLiteral("/peer.7z"));
        QVERIFY2(zip.open(QIODevice::ReadOnly), qPrintable(zip.errorString()));
        const LumArchiveFile *file = zip.directory()->file(QStringLiteral("f"));
        QVERIFY(file);
        // QDateTime holds milliseconds, so the reader's dates show only .123 and .987 of the
        // stored times; the finer digits have to be checked on an extracted file.
        QCOMPARE(file->date().toMSecsSinceEpoch(), qint64(1600000000123));
        QCOMPARE(file->accessTime().toMSecsSinceEpoch(), qint64(1500000000987));
        // This extracts to dir/f and leaves src/f alone, whose exact time the second half still
        // needs.
        QVERIFY2(file->copyTo(dir, LumArchive::RestoreTimes), qPrintable(zip.errorString()));
        // 123456789 ns are 1234567 whole units of 100 ns, so the last two digits become zero:
        // .123456700. Going through milliseconds would give .123000000.
        QCOMPARE(modified(dir + QStringLiteral("/f")), QStringLiteral("1600000000.123456700"));
    }

    // ours, extracted by 7-Zip
    {
        Lum7Zip zip(dir + QStringLiteral("/ours.7z"));
        QVERIFY(zip.open(QIODevice::WriteOnly));
        QVERIFY2(zip.addLocalFile(source, QStringLiteral("f")), qPrintable(zip.errorString()));
        QVERIFY2(zip.close(), qPrintable(zip.errorString()));
    }
    // The output directory is relative to dir and separate from the first extraction, so each
    // check looks at its own file.
    const ToolResult extracted =
        run(sevenZip(),
            {QStringLiteral("x"), QStringLiteral("-y"), QStringLiteral("-oby-7zz"), QStringLiteral("ours.7z")}, dir);
    QVERIFY2(extracted.ok(), extracted.out.constData());
    QCOMPARE(modified(dir + QStringLiteral("/by-7zz/f")), QStringLiteral("1600000000.123456700"));
}

// A QCoreApplication is enough, so the tests run without a display. The moc output is included
// below because the Q_OBJECT class is declared in a source file, not in a header.
QTEST_GUILESS_MAIN(Tst7Zip)
#include "tst_7z_write.moc"

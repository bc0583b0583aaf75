// Writing and appending tar: the layout LumTar writes passes GNU tar and
// bsdtar, and failures on the way leave the target as it was.

#include "testutil_tar.h"

#include "lumarchive_p.h"
#include "lumtar_stream_p.h"

#include <LumCompressionDevice>
#include <LumTar>

#include <QBuffer>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <QTemporaryDir>
#include <QScopeGuard>
#include <QThreadPool>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>

using namespace LumTest;

namespace {

// Lists an archive with an outside tool and returns one name per output line. Text on stderr with
// exit code 0 is only logged and the names still come back, while a failing run gives an empty
// list. Tests that need a silent tool therefore check r.err themselves.
QStringList toolListing(const QString &tool, const QString &archive)
{
    const ToolResult r = run(tool, {QStringLiteral("-tf"), archive});
    if (!r.ok() || !r.err.isEmpty()) {
        qWarning("%s -tf %s: %s", qPrintable(tool), qPrintable(archive), r.err.constData());
    }
    if (!r.ok()) {
        return {};
    }
    QStringList names;
    for (const QByteArray &line : r.out.split('\n')) {
        if (!line.isEmpty()) {
            names.append(QString::fromUtf8(line));
        }
    }
    return names;
}

// Writes what it is given to a file, but leaves holes where the bytes are
// zeros, so that archives with huge members cost no disk.
class SparseSink : public QIODevice
{
public:
    // The name goes straight to the inner QFile. Nothing is created until open(), which opens that
    // file for writing whatever mode the caller passed and then gives the mode to the QIODevice
    // base.
    explicit SparseSink(const QString &fileName)
        : m_file(fileName)
    {
    }
    bool open(OpenMode mode) override { return m_file.open(QIODevice::WriteOnly) && QIODevice::open(mode); }
    void close() override
    {
        // Chunks of zeros only moved m_end, so a file that ends in zeros is still too short here.
        // Setting the length before closing adds the missing tail as a hole. Without it the
        // padding after the last member would be cut off.
        m_file.resize(m_end);
        m_file.close();
        QIODevice::close();
    }
    // Bytes that were not zero and did not reach the file: always 0 here,
    // because every one is written.
    qint64 nonZeroBytesDropped() const { return 0; }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *data, qint64 size) override
    {
        // A chunk counts as a hole only when all its bytes are zero; one other byte makes the
        // whole chunk go to disk. The seek to m_end then jumps over the zeros skipped before, and
        // the file system is left to fill that gap with a hole.
        const bool zeros = std::all_of(data, data + size, [](char c) { return c == '\0'; });
        if (!zeros && (!m_file.seek(m_end) || m_file.write(data, size) != size)) {
            return -1;
        }
        // Advances for skipped and written chunks alike, so m_end is the logical length of the
        // archive. A failed write returns before this line and leaves the length as it was. The
        // size is reported as written even for a skipped chunk, because the caller must not see a
        // short write.
        m_end += size;
        return size;
    }

private:
    QFile m_file;
    qint64 m_end = 0;
};

// Runs `body` in a child process whose files cannot grow beyond `limit`
// bytes (RLIMIT_FSIZE), as on a full disk; returns its exit code.
int runWithFileSizeLimit(qint64 limit, const std::function<int()> &body)
{
    // The limit holds for the rest of a process's life once the hard limit is lowered too, so it
    // is set in a child and the test process keeps its own. The child sees the same objects
    // through its copy of memory, but only its files and its exit code get back to the parent.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // With SIGXFSZ at its default a write over the limit would kill the child. Ignored, the
        // write fails with an error instead, which is the case the tests want LumTar to handle.
        // The body returns before _exit(), so its local objects are destroyed, while the parent's
        // exit handlers and the rest of QTest do not run a second time.
        const struct rlimit rl = {rlim_t(limit), rlim_t(limit)};
        ::setrlimit(RLIMIT_FSIZE, &rl);
        ::signal(SIGXFSZ, SIG_IGN);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // An exit code keeps 8 bits, so a body must return 0 to 255. A child ended by a signal gives
    // -1, which the callers tell apart from a result with code >= 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What a child reports: the results of its calls and the archive's error().
enum ChildResult { OpenOk = 1, WriteOk = 2, CloseOk = 4, ErrorShift = 3 };

// Hidden and system entries are included so that a temporary file left behind shows up whatever
// its name. Callers compare the whole list with the names they expect.
QStringList filesIn(const QString &dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// The writing calls of one test sequence; returns false at the first that
// fails, and every call after a failure must fail too.
bool writeSequence(LumTar &tar, bool *laterCallSucceeded)
{
    // A fixed time: without one each header takes the clock's, and runs
    // that straddle a second would differ.
    const QDateTime t = QDateTime::fromSecsSinceEpoch(1700000000);
    // A braced list is evaluated from left to right and without short circuit, so all four calls
    // run even when an early one fails. Together they cover a plain header, a link target too long
    // for its field, padded data and a long name. The random data comes from fixed seeds, which
    // makes two runs comparable byte for byte.
    const bool results[] = {
        tar.writeDir(QStringLiteral("d"), QString(), QString(), 040755, t, t, t),
        tar.writeSymLink(QStringLiteral("d/link"), QString(150, QLatin1Char('t')), QString(), QString(), 0120755, t, t,
                         t),
        tar.writeFile(QStringLiteral("d/a.bin"), randomBytes(3000, 1), 0100644, QString(), QString(), t, t, t),
        tar.writeFile(QStringLiteral("d/") + QString(120, QLatin1Char('n')), randomBytes(1500, 2), 0100644, QString(),
                      QString(), t, t, t),
    };
    bool failed = false;
    // The check stands before the update, so the first failure does not count against itself.
    // Results of true, false, true, false set the flag at the third call and the function returns
    // false. The flag is never cleared here, so the caller must start it at false.
    for (bool ok : results) {
        if (failed && ok) {
            *laterCallSucceeded = true;
        }
        failed = failed || !ok;
    }
    return !failed;
}

} // namespace

// Each private slot is a test that QTest runs in the order declared, and a slot with a partner
// ending in _data runs once for each row of it. QVERIFY and QCOMPARE return from the function they
// stand in, so a failed check ends that row and the next one starts fresh.
class TarTest : public QObject, protected LumTest::TarFixture
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void writeLayout();
    void writeFieldLimits();
    void longNameRecordsAreReproducible();
    void writeLargeMember();
    void writeErrors();
    void writtenByUsPassesTools_data();
    void writtenByUsPassesTools();

    void appendPassesGnuTar_data();
    void appendPassesGnuTar();
    void appendOnDevice();

    void writeFailsAtEveryPoint();
    void writeSparseReadByPeers_data();
    void writeSparseReadByPeers();
    void writeSparseFailsAtEveryPoint();
    void appendFailsAtEveryPoint();
    void appendByNameOnFullDisk_data();
    void appendByNameOnFullDisk();
    void writeByNameOnFullDisk_data();
    void writeByNameOnFullDisk();
    void appendToCutArchive_data();
    void appendToCutArchive();
    void appendWithoutEntriesKeepsFile();
    void emptyArchiveReadsEverywhere_data();
    void emptyArchiveReadsEverywhere();
    void writeOwnerIds();
    void canceledAddKeepsTarget_data();
    void canceledAddKeepsTarget();
    void linksAndSpecialFilesPassTools_data();
    void linksAndSpecialFilesPassTools();
    void linkAndFifoHeadersOnFullDevice_data();
    void linkAndFifoHeadersOnFullDevice();
};

// QTest calls this once before the other slots, so the fixture is prepared before any test asks it
// for paths, tools or source items.
void TarTest::initTestCase()
{
    prepare();
}

// Checks single header fields by their byte offsets. One LumTar stays open for the whole test
// while the buffer beneath it is emptied between members, so each member can be read from offset
// 0.
void TarTest::writeLayout()
{
    QByteArray data;
    QBuffer buffer(&data);
    LumTar tar(&buffer);
    QVERIFY(tar.open(QIODevice::WriteOnly));
    const QDateTime when = QDateTime::fromSecsSinceEpoch(FixedTime);
    QVERIFY(tar.writeFile(QString(99, QLatin1Char('p')), "1", 0100644, QStringLiteral("u"), QStringLiteral("g"), when,
                          when, when));
    QCOMPARE(data.size(), 1024); // header and one padded block
    QCOMPARE(data.mid(0, 100), QByteArray(99, 'p') + QByteArray(1, '\0'));
    // Seven characters and a NUL fill the 8-byte mode field: six places of octal, padded on the
    // left with spaces where needed, then a space.
    QCOMPARE(data.mid(100, 8), QByteArray("100644 \0", 8));
    // no ids given with the names: root's, never some stranger's
    QCOMPARE(data.mid(108, 16), QByteArray("     0 \0     0 \0", 16));
    // Size and time fields are 11 octal digits followed by a space. The time 13727410000 in octal
    // is 1600000000 seconds.
    QCOMPARE(data.mid(124, 12), QByteArray("00000000001 "));
    QCOMPARE(data.mid(136, 12), QByteArray("13727410000 "));
    // The checksum field runs from 148 to 155 and ends in NUL and space after its six digits. The
    // third byte compared is the type at 156, '0' for a regular file.
    QCOMPARE(data.mid(154, 3), QByteArray("\0 0", 3));
    // The literal is split in two because "\000" in one piece would be read as a single octal
    // escape and lose both digits of the version.
    QCOMPARE(data.mid(257, 8),
             QByteArray("ustar\0"
                        "00",
                        8));
    // The sum is taken over the whole 512-byte header, so this must see the header as it was
    // finally stored. Any field changed after the sum was formed would show here.
    QCOMPARE(data.mid(148, 6).toUInt(nullptr, 8), standardChecksum(data.left(512)));

    // Clearing the array does not move the buffer's position. Without the seek the next member
    // would land at the old offset and all the offsets below would be wrong.
    data.clear();
    buffer.seek(0);
    // 100 bytes: an 'L' record of size 101 and one data block
    QVERIFY(tar.writeFile(QString(100, QLatin1Char('q')), QByteArray(512, 'x')));
    QCOMPARE(data.mid(0, 14), QByteArray("././@LongLink\0", 14));
    QCOMPARE(data.at(156), 'L');
    // Octal 145 is 64 + 32 + 5 = 101: the 100 bytes of the name and its terminating NUL.
    QCOMPARE(data.mid(124, 12), QByteArray("00000000145 "));
    QCOMPARE(data.mid(100, 8), QByteArray("     0 \0", 8));
    QCOMPARE(data.mid(512, 101), QByteArray(100, 'q') + QByteArray(1, '\0'));
    // The member's own header follows the record's header and name block, at 2 * 512 = 1024. It
    // still holds the first 99 bytes of the name, so a reader that skips the record finds a
    // usable, shortened name.
    QCOMPARE(data.mid(1024, 100), QByteArray(99, 'q') + QByteArray(1, '\0'));
    QCOMPARE(data.size(), 512 * 4); // no padding after 512 bytes

    // Straddles the point where a long name needs a second block. writeDir() is given one
    // character less than length because it adds the '/' itself.
    for (int length : {511, 512}) {
        data.clear();
        buffer.seek(0);
        QVERIFY(tar.writeDir(QString(length - 1, QLatin1Char('d')), QString(), QString(), 0755));
        // With 511 bytes of name the NUL makes 512, which fills one block: record header, name and
        // directory header are 3 blocks. With 512 bytes the NUL makes 513 and spills into a second
        // name block, giving 4.
        QCOMPARE(data.size(), 512 * (length == 511 ? 3 : 4));
        // The member's header is the last block in both cases. The caller passed 0755 and the
        // directory type bits were added, hence 40755, padded with a space to six places.
        QCOMPARE(data.mid(data.size() - 512 + 100, 8), QByteArray(" 40755 \0", 8));
    }

    // 'K' before 'L', then the link header
    data.clear();
    buffer.seek(0);
    QVERIFY(tar.writeSymLink(QString(120, QLatin1Char('s')), QString(130, QLatin1Char('t'))));
    // Each record takes a header and one block of text, so 'K' starts at 0, 'L' at 1024 and the
    // link itself at 2048, five blocks in all.
    QCOMPARE(data.size(), 512 * 5);
    QCOMPARE(data.at(156), 'K');
    QCOMPARE(data.at(1024 + 156), 'L');
    QCOMPARE(data.at(2048 + 156), '2');
    QCOMPARE(data.mid(2048 + 157, 100), QByteArray(99, 't') + QByteArray(1, '\0'));

    // a directory with and without '/' is written once
    data.clear();
    buffer.seek(0);
    // The second call succeeds but writes nothing, since both spellings come to the same stored
    // name. The buffer therefore holds one header, and its name ends in '/'.
    QVERIFY(tar.writeDir(QStringLiteral("same")));
    QVERIFY(tar.writeDir(QStringLiteral("same/")));
    QCOMPARE(data.size(), 512);
    QCOMPARE(data.left(5), QByteArray("same/"));
    QVERIFY(tar.close());
}

// Feeds values that do not fit their header fields and checks how each is cut or encoded. Each of
// the three files takes a header and one data block, so their headers lie at 0, 1024 and 2048.
void TarTest::writeFieldLimits()
{
    QByteArray data;
    QBuffer buffer(&data);
    LumTar tar(&buffer);
    QVERIFY(tar.open(QIODevice::WriteOnly));
    const QString longUser(40, QLatin1Char('u'));
    const QString longGroup(33, QLatin1Char('g'));
    QVERIFY(tar.writeFile(QStringLiteral("f"), "x", 01234567, longUser, longGroup, QDateTime(),
                          QDateTime::fromSecsSinceEpoch(-5000), QDateTime()));
    // Only the low six octal digits of the mode 01234567 have room, so the leading 1 is dropped.
    QCOMPARE(data.mid(100, 8), QByteArray("234567 \0", 8));
    // User and group fields are 32 bytes with a terminating NUL. Longer names are cut to 31 bytes
    // rather than running into the next field.
    QCOMPARE(data.mid(265, 32), QByteArray(31, 'u') + QByteArray(1, '\0'));
    QCOMPARE(data.mid(297, 32), QByteArray(31, 'g') + QByteArray(1, '\0'));
    // The rest of the header after the group name must be zero to its end at 512, so that no
    // leftovers of the long names get in.
    QCOMPARE(data.mid(329, 183), QByteArray(183, '\0'));
    QCOMPARE(data.mid(148, 6).toUInt(nullptr, 8), standardChecksum(data.left(512)));
    // 8589934592 is 8 to the power of 11, the first value that 11 octal digits cannot hold. The
    // extra 100 makes the low bytes recognizable in the encoded field.
    const qint64 late = Q_INT64_C(8589934592) + 100;
    QVERIFY(tar.writeFile(QStringLiteral("late"), "x", 0644, QString(), QString(), QDateTime(),
                          QDateTime::fromSecsSinceEpoch(late), QDateTime()));
    // an invalid time stores the current time
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    QVERIFY(tar.writeFile(QStringLiteral("now"), "x"));
    QVERIFY(tar.close());

    // times outside what 11 octal digits hold go in GNU base-256
    QCOMPARE(data.mid(136, 12), QByteArray::fromHex("ffffffffffffffffffffec78"));
    // For a positive value the first byte 0x80 only marks the encoding. The rest is 0x200000064,
    // which is 8589934592 + 100.
    QCOMPARE(data.mid(1024 + 136, 12), QByteArray::fromHex("800000000000000200000064"));
    // The clock moves on between taking the time and writing the header, hence the tolerance of
    // two seconds. Only 11 characters are parsed, which leaves out the space at the end of the
    // field.
    QVERIFY(qAbs(data.mid(2048 + 136, 11).toLongLong(nullptr, 8) - before) <= 2);

    // what we wrote reads back, here and in Python's tarfile
    buffer.close();
    LumTar reader(&buffer);
    QVERIFY(reader.open(QIODevice::ReadOnly));
    QCOMPARE(reader.directory()->file(QStringLiteral("f"))->date().toSecsSinceEpoch(), qint64(-5000));
    QCOMPARE(reader.directory()->file(QStringLiteral("late"))->date().toSecsSinceEpoch(), late);
    QCOMPARE(reader.directory()->file(QStringLiteral("now"))->data(), QByteArray("x"));
    if (hasTool(QStringLiteral("python3"))) {
        const ToolResult py = run(QStringLiteral("python3"),
                                  {QStringLiteral("-c"),
                                   QStringLiteral("import tarfile,sys,io\n"
                                                  "t = tarfile.open(fileobj=io.BytesIO(sys.stdin.buffer.read()))\n"
                                                  "print(' '.join('%s:%d' % (m.name, m.mtime) for m in t))")},
                                  QString(), data);
        // The time of "now" cannot be known beforehand, so Python's value is compared with the one
        // our own reader found. The other two are checked against the numbers that went in.
        QCOMPARE(py.out.trimmed(),
                 "f:-5000 late:" + QByteArray::number(late) + " now:"
                     + QByteArray::number(reader.directory()->file(QStringLiteral("now"))->date().toSecsSinceEpoch()));
    }
}

void TarTest::longNameRecordsAreReproducible()
{
    // The members carry their own times; the long-name records have none
    // of their own and must not take the clock's, or no two runs match.
    const QDateTime when = QDateTime::fromSecsSinceEpoch(FixedTime);
    // Writes the same three long-named members into the given array and returns false at the first
    // call that fails. Each run has its own buffer and LumTar, so no state is carried from the
    // first run to the second.
    const auto writeTree = [&when](QByteArray *data) {
        QBuffer buffer(data);
        LumTar tar(&buffer);
        return tar.open(QIODevice::WriteOnly)
            && tar.writeDir(QString(110, QLatin1Char('d')), QString(), QString(), 040755, when, when, when)
            && tar.writeFile(QString(110, QLatin1Char('d')) + QLatin1Char('/') + QString(120, QLatin1Char('f')), "f",
                             0100644, QString(), QString(), when, when, when)
            && tar.writeSymLink(QString(130, QLatin1Char('s')), QString(140, QLatin1Char('t')), QString(), QString(),
                                0120777, when, when, when)
            && tar.close();
    };
    QByteArray first;
    QVERIFY(writeTree(&first));
    // the second run is in a later second than the first
    const qint64 firstSecond = QDateTime::currentSecsSinceEpoch();
    // Header times have whole seconds. Two runs within the same second would match even if a
    // record took the clock's time, so the second must wait until the second has changed.
    while (QDateTime::currentSecsSinceEpoch() == firstSecond) {
        QTest::qSleep(50);
    }
    QByteArray second;
    QVERIFY(writeTree(&second));
    QCOMPARE(second, first);

    // the 'L' and 'K' records say 0, as GNU tar and bsdtar write them
    int records = 0;
    // Walks the archive block by block and treats a block as a header when its type byte at 156 is
    // set. The data block of the file holds a single 'f' and zeros, so it fails that test and is
    // passed over.
    for (qsizetype offset = 0; offset + 512 <= first.size(); offset += 512) {
        if (first.mid(offset, 14) == QByteArray("././@LongLink\0", 14)) {
            ++records;
            QCOMPARE(first.mid(offset + 136, 12), QByteArray("00000000000 "));
            QCOMPARE(first.mid(offset + 148, 6).toUInt(nullptr, 8), standardChecksum(first.mid(offset, 512)));
            // Together with the loop's own step this skips the name block, which could be taken
            // for a header: the file's name is 110 + 1 + 120 = 231 bytes long, so byte 156 of that
            // block is a letter. One block is enough because all the names here are shorter than
            // 512 bytes.
            offset += 512; // its name block
        } else if (first.at(offset + 156) != '\0') {
            QCOMPARE(first.mid(offset + 136, 12), QByteArray("13727410000 "));
        }
    }
    // One 'L' for the directory, one for the file, and a 'K' and an 'L' for the symbolic link.
    QCOMPARE(records, 4);
}

void TarTest::writeLargeMember()
{
    // 9 GiB of zeros go to a sparse file: the archive is real for every
    // tool, without 9 GiB on disk.
    QTemporaryDir work(path(QStringLiteral("large-XXXXXX")));
    const QString file = work.filePath(QStringLiteral("large.tar"));
    // 9 GiB is 9663676416 bytes, more than the 8589934591 that 11 octal digits can say, so the
    // size field must switch to base-256.
    const qint64 size = Q_INT64_C(9) << 30;
    {
        SparseSink sink(file);
        QVERIFY(sink.open(QIODevice::WriteOnly));
        LumTar tar(&sink);
        QVERIFY(tar.open(QIODevice::WriteOnly));
        // Writes the member in pieces: the size is declared first because the header precedes the
        // data, the data follows in any number of writeData() calls, and finishWriting() ends the
        // member with the same total.
        QVERIFY(tar.prepareWriting(QStringLiteral("big.bin"), QStringLiteral("u"), QStringLiteral("g"), size));
        // 8 MiB divides 9 GiB evenly into 1152 chunks, so the loop ends at exactly the declared
        // size. All of them are zeros and cost SparseSink no disk.
        const QByteArray chunk(8 << 20, '\0');
        for (qint64 done = 0; done < size; done += chunk.size()) {
            QVERIFY(tar.writeData(chunk.constData(), chunk.size()));
        }
        QVERIFY(tar.finishWriting(size));
        QVERIFY(tar.writeFile(QStringLiteral("after.txt"), "after\n"));
        QVERIFY(tar.close());
        QCOMPARE(sink.nonZeroBytesDropped(), qint64(0));
    }
    // One header for big.bin, its data, which needs no padding as 9 GiB is a multiple of 512, then
    // the header and the one padded block of after.txt.
    QCOMPARE(QFileInfo(file).size(), 512 + size + 1024);
    QFile raw(file);
    QVERIFY(raw.open(QIODevice::ReadOnly));
    const QByteArray head = raw.read(512);
    // After the marker byte 0x80 the value is 0x240000000, which is 9 * 2^30.
    QCOMPARE(head.mid(124, 12), QByteArray::fromHex("800000000000000240000000"));

    LumTar tar(file);
    QVERIFY(tar.open(QIODevice::ReadOnly));
    QCOMPARE(tar.directory()->file(QStringLiteral("big.bin"))->size(), size);
    QCOMPARE(tar.directory()->file(QStringLiteral("after.txt"))->data(), QByteArray("after\n"));
    for (const QString &tool : {QStringLiteral("tar"), QStringLiteral("bsdtar")}) {
        if (!hasTool(tool)) {
            continue;
        }
        // To reach after.txt a tool must read the base-256 size correctly and step over all 9 GiB.
        // Seeing both the size and the later name proves that it did.
        const ToolResult r = run(tool, {QStringLiteral("-tvf"), file});
        QVERIFY2(r.ok() && r.err.isEmpty(), r.err.constData());
        QVERIFY2(r.out.contains(QByteArray::number(size) + ' ') && r.out.contains("after.txt"), r.out.constData());
    }
    if (hasTool(QStringLiteral("python3"))) {
        const ToolResult py = run(
            QStringLiteral("python3"),
            {QStringLiteral("-c"),
             QStringLiteral("import tarfile,sys\nprint(tarfile.open(sys.argv[1]).getmember('big.bin').size)"), file});
        QCOMPARE(py.out.trimmed(), QByteArray::number(size));
    }
}

// Writing must fail both before open() and on an archive opened for reading, with a message in the
// first case and WriteError in the second. The last check shows that the refused calls left the
// bytes alone.
void TarTest::writeErrors()
{
    QByteArray data = entryBlocks("a", "a");
    QBuffer buffer(&data);
    LumTar tar(&buffer);
    QVERIFY(!tar.writeDir(QStringLiteral("d")));
    QCOMPARE(tar.errorString(), QStringLiteral("Application error: TAR file must be open before being written into"));
    QVERIFY(tar.open(QIODevice::ReadOnly));
    QVERIFY(!tar.writeFile(QStringLiteral("f"), "x"));
    QCOMPARE(tar.error(), LumArchive::WriteError);
    QVERIFY(!tar.writeSymLink(QStringLiteral("l"), QStringLiteral("t")));
    QCOMPARE(data, entryBlocks("a", "a"));
}

void TarTest::writtenByUsPassesTools_data()
{
    QTest::addColumn<QString>("suffix");
    for (const Compression &c : compressions) {
        QTest::newRow(c.suffix) << QString::fromLatin1(c.suffix);
    }
}

// Builds one archive from a local tree and from direct calls, extracts it with LumTar, and takes
// that result as the reference for the tools. The reference is first checked against the source
// tree, so an error shared by our writer and reader does not go unnoticed there.
void TarTest::writtenByUsPassesTools()
{
    QFETCH(QString, suffix);
    const QString work = path(QStringLiteral("write") + suffix);
    QList<Item> items = sourceItems(QStringLiteral("full"));
    items.removeIf([](const Item &i) { return i.type == 'h'; });
    QVERIFY(makeTree(work + QLatin1String("/src"), items));
    const QString archive = work + QLatin1String("/ours") + suffix;
    {
        LumTar tar(archive);
        QVERIFY(tar.open(QIODevice::WriteOnly));
        QVERIFY(tar.addLocalDirectory(work + QLatin1String("/src"), QString()));
        // names that only the writing calls reach: 99/100 bytes and more
        QVERIFY(tar.writeDir(QStringLiteral("calls")));
        // "calls/" is 6 bytes, so the two names are 99 and 100 bytes long: the last that fits the
        // name field with its NUL and the first that does not.
        QVERIFY(tar.writeFile(QStringLiteral("calls/") + QString(93, QLatin1Char('a')), "99"));
        QVERIFY(tar.writeFile(QStringLiteral("calls/") + QString(94, QLatin1Char('b')), "100"));
        // The name is 6 + 506 = 512 bytes, one too many for a single name block once the NUL is
        // added. The two slashes split the long part into pieces of 200, 199 and 105 characters,
        // since common file systems refuse a name component over 255 bytes.
        QVERIFY(tar.writeFile(
            QStringLiteral("calls/")
                + QString(506, QLatin1Char('c')).replace(200, 1, QLatin1Char('/')).replace(400, 1, QLatin1Char('/')),
            QByteArray(1024, 'z')));
        QVERIFY(tar.writeSymLink(QStringLiteral("calls/") + QString(120, QLatin1Char('l')),
                                 QString(200, QLatin1Char('T'))));
        QVERIFY(tar.close());
    }
    QVERIFY(QFileInfo(archive).size() > 0);

    // the tools see the same tree
    const QMap<QString, QByteArray> expected = [&] {
        LumTar tar(archive);
        QTemporaryDir out(path(QStringLiteral("ours-XXXXXX")));
        tar.open(QIODevice::ReadOnly);
        tar.directory()->copyTo(out.path());
        return diskTree(out.path(), LinkText::AsStored);
    }();
    const QMap<QString, QByteArray> source = diskTree(work + QLatin1String("/src"), LinkText::AsStored);
    // Compares in one direction only: the members added by direct calls are in the archive but not
    // in the source tree, so expected may hold more.
    for (auto it = source.cbegin(); it != source.cend(); ++it) {
        QCOMPARE(expected.value(it.key()), it.value());
    }
    QVERIFY(expected.contains(QStringLiteral("calls/") + QString(93, QLatin1Char('a'))));

    QStringList ourNames;
    {
        LumTar tar(archive);
        QVERIFY(tar.open(QIODevice::ReadOnly));
        ourNames = flatten(tar.directory()).keys();
    }
    for (const QString &tool : {QStringLiteral("tar"), QStringLiteral("bsdtar")}) {
        QStringList listed = toolListing(tool, archive);
        for (QString &name : listed) {
            // The tools print directories with a trailing '/', which the keys from flatten() do
            // not have.
            if (name.endsWith(QLatin1Char('/'))) {
                name.chop(1);
            }
        }
        // the same names, except for parents we create that were never stored
        for (const QString &name : std::as_const(listed)) {
            QVERIFY2(ourNames.contains(name), qPrintable(name));
        }
        for (const QString &name : std::as_const(ourNames)) {
            // The long name under calls/ has parents that were never written as members, though
            // our reader shows them as directories. Such a name may be missing from the tool's
            // list if something listed lies below it; the added '/' keeps a mere common prefix
            // from counting.
            const bool implicitParent = std::any_of(listed.cbegin(), listed.cend(), [&](const QString &l) {
                return l.startsWith(name + QLatin1Char('/'));
            });
            QVERIFY2(listed.contains(name) || implicitParent, qPrintable(name));
        }
        const ToolResult verbose = run(tool, {QStringLiteral("-tvf"), archive});
        QVERIFY2(verbose.ok() && verbose.err.isEmpty(), verbose.err.constData());
        QVERIFY(verbose.out.contains("hello.txt"));
        QTemporaryDir out(path(QStringLiteral("x-XXXXXX")));
        const ToolResult x = run(tool, {QStringLiteral("-xf"), archive, QStringLiteral("-C"), out.path()});
        QVERIFY2(x.ok() && x.err.isEmpty(), x.err.constData());
        const QMap<QString, QByteArray> extracted = diskTree(out.path(), LinkText::AsStored);
        // Here the maps must be equal in both directions, so a tool that extracts too much fails
        // as well as one that loses an entry.
        QCOMPARE(extracted, expected);
        // times and modes survive too
        QCOMPARE(QFileInfo(out.filePath(QStringLiteral("hello.txt"))).lastModified().toSecsSinceEpoch(), FixedTime);
        QVERIFY(QFileInfo(out.filePath(QStringLiteral("run.sh"))).isExecutable());
    }
}

void TarTest::appendPassesGnuTar_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QString>("create");
    QTest::newRow("plain") << QStringLiteral(".tar") << QStringLiteral("tar -cf");
    QTest::newRow("gzip") << QStringLiteral(".tar.gz") << QStringLiteral("tar -czf");
    QTest::newRow("tgz") << QStringLiteral(".tgz") << QStringLiteral("tar -czf");
    QTest::newRow("zstd") << QStringLiteral(".tar.zst") << QStringLiteral("tar --zstd -cf");
}

// Takes an archive made by GNU tar, appends to it by name and lets GNU tar read the result. The
// old members must survive unchanged and the compression must stay what the file had, not just
// what its suffix says.
void TarTest::appendPassesGnuTar()
{
    QFETCH(QString, suffix);
    QFETCH(QString, create);
    QTemporaryDir work(path(QStringLiteral("append-XXXXXX")));
    QVERIFY(writeFile(work.filePath(QStringLiteral("old/one.txt")), "one\n"));
    QVERIFY(writeFile(work.filePath(QStringLiteral("old/two.bin")), QByteArray(5000, 't')));
    const QString archive = work.filePath(QStringLiteral("a") + suffix);
    shell(QStringLiteral("%1 '%2' old").arg(create, archive), work.path());
    const QByteArray magic = readFile(archive).left(4);

    {
        LumTar tar(archive);
        QVERIFY2(tar.open(QIODevice::ReadWrite), qPrintable(tar.errorString()));
        QVERIFY(tar.directory()->file(QStringLiteral("old/one.txt")));
        QVERIFY(tar.writeFile(QStringLiteral("new/three.txt"), "three\n"));
        QVERIFY(tar.writeDir(QStringLiteral("new/emptydir")));
        tar.setOrigFileName("a.tar");
        QVERIFY2(tar.close(), qPrintable(tar.errorString()));
    }
    // same compression as before
    QCOMPARE(readFile(archive).left(3), magic.left(3));
    QStringList names = toolListing(QStringLiteral("tar"), archive);
    names.sort();
    QCOMPARE(names,
             (QStringList{QStringLiteral("new/emptydir/"), QStringLiteral("new/three.txt"), QStringLiteral("old/"),
                          QStringLiteral("old/one.txt"), QStringLiteral("old/two.bin")}));
    shell(QStringLiteral("mkdir x && tar -xf '%1' -C x").arg(archive), work.path());
    QCOMPARE(readFile(work.filePath(QStringLiteral("x/old/two.bin"))), QByteArray(5000, 't'));
    QCOMPARE(readFile(work.filePath(QStringLiteral("x/new/three.txt"))), QByteArray("three\n"));
    if (suffix == QLatin1String(".tar.gz")) {
        // the name given with setOrigFileName is in the gzip header
        const QByteArray gz = readFile(archive);
        // Bit 0x08 of the flags says that a file name follows. Without other optional fields it
        // starts right after the fixed 10-byte header and ends in NUL.
        QVERIFY(gz.at(3) & 0x08);
        QCOMPARE(gz.mid(10, 6), QByteArray("a.tar\0", 6));
    }
}

// Appends twice to an archive in memory, each time with a new LumTar that must first find the end
// of the existing members by reading them.
void TarTest::appendOnDevice()
{
    QByteArray data;
    {
        QBuffer buffer(&data);
        LumTar tar(&buffer);
        QVERIFY(tar.open(QIODevice::WriteOnly));
        QVERIFY(tar.writeFile(QStringLiteral("first"), QByteArray(700, '1')));
        QVERIFY(tar.close());
    }
    for (const char *name : {"second", "third"}) {
        QBuffer buffer(&data);
        LumTar tar(&buffer);
        QVERIFY(tar.open(QIODevice::ReadWrite));
        QVERIFY(tar.writeFile(QLatin1String(name), name));
        QVERIFY(tar.close());
    }
    // The first file takes a header and two blocks for its 700 bytes, the other two a header and
    // one block each: 3 + 2 + 2. The exact size also shows that no gap is left between the members
    // of separate sessions.
    QCOMPARE(data.size(), 512 * 7);
    QBuffer buffer(&data);
    LumTar tar(&buffer);
    QVERIFY(tar.open(QIODevice::ReadOnly));
    QCOMPARE(tar.directory()->file(QStringLiteral("first"))->data(), QByteArray(700, '1'));
    QCOMPARE(tar.directory()->file(QStringLiteral("third"))->data(), QByteArray("third"));
}

// Records the bytes of a run that succeeds, then repeats the same calls on devices that run full
// ever later. Each repeat must fail at the right place, stay failed, and report the device's own
// message.
void TarTest::writeFailsAtEveryPoint()
{
    QByteArray full;
    {
        QBuffer buffer(&full);
        LumTar tar(&buffer);
        QVERIFY(tar.open(QIODevice::WriteOnly));
        bool later = false;
        QVERIFY(writeSequence(tar, &later));
        QVERIFY(tar.close());
    }
    // The step of 263 bytes is not a divisor of a block, so the limits drift through the blocks:
    // 0, 263, 526 and 789 lie 0, 263, 14 and 277 bytes into theirs. Headers, name records, data
    // and padding are thus all cut at varying places.
    for (qint64 limit = 0; limit < full.size(); limit += 256 + 7) {
        QByteArray data;
        LimitedBuffer buffer(&data, limit);
        LumTar tar(&buffer);
        QVERIFY(tar.open(QIODevice::WriteOnly));
        bool later = false;
        QVERIFY2(!writeSequence(tar, &later), qPrintable(QString::number(limit)));
        QVERIFY2(!later, qPrintable(QString::number(limit)));
        // close() must not hide the earlier failure. The error code and the text checked next are
        // still those of the write that did not fit.
        QVERIFY(!tar.close());
        QCOMPARE(tar.error(), LumArchive::WriteError);
        QVERIFY2(tar.errorString().contains(QLatin1String("No space left on device")), qPrintable(tar.errorString()));
        // nothing was written past the failure
        QVERIFY(full.startsWith(data));
    }
}

// A file of size bytes holding "data at <offset>" at each offset and
// holes elsewhere; false where the file system keeps no holes.
bool makeHoles(const QString &path, qint64 size, const QList<qint64> &offsets)
{
    QFile file(path);
    // resize() before any write gives the file its full length with no data, so everything not
    // written below, the tail included, can stay a hole.
    if (!file.open(QIODevice::WriteOnly) || !file.resize(size)) {
        return false;
    }
    for (const qint64 offset : offsets) {
        const QByteArray data = "data at " + QByteArray::number(offset);
        if (!file.seek(offset) || file.write(data) != data.size()) {
            return false;
        }
    }
    // Closing flushes QFile's buffer; before that the block count from stat() would not include
    // all the data.
    file.close();
    struct stat st;
    // st_blocks counts units of 512 bytes. With only a few short strings written, a file that
    // takes half its length or more was stored without holes, and the caller can skip the test.
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && qint64(st.st_blocks) * 512 < size / 2;
}

// Returns the bytes allocated on disk, not the file's length, so a file with holes gives far less
// than its size. It returns -1 when stat() fails.
qint64 diskUsage(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? qint64(st.st_blocks) * 512 : -1;
}

void TarTest::writeSparseReadByPeers_data()
{
    // In each command %1 is the archive and %2 the directory to extract into, filled in by the
    // test.
    QTest::addColumn<QString>("extract");
    QTest::newRow("GNU tar") << QStringLiteral("tar -xf %1 -C %2");
    QTest::newRow("bsdtar") << QStringLiteral("bsdtar -xf %1 -C %2");
    QTest::newRow("python") << QStringLiteral(
        "python3 -c 'import sys, tarfile; tarfile.open(sys.argv[1]).extractall(sys.argv[2])' %1 %2");
}

// Files with holes are stored as pax 1.0 sparse members: the archive holds
// their data only, the peers extract them with their holes, and they read
// back through data() and createDevice() byte for byte.
void TarTest::writeSparseReadByPeers()
{
    QFETCH(QString, extract);
    LUM_REQUIRE_TOOL("tar");
    const qint64 size = 32 * 1024 * 1024;
    QTemporaryDir work(path(QStringLiteral("sparse-write-XXXXXX")));
    QVERIFY(QDir().mkpath(work.filePath(QStringLiteral("src/sub"))));
    const QString holes = work.filePath(QStringLiteral("src/sub/holes"));
    // Data at the very start, at an offset that is not on a block boundary, and 40 bytes before
    // the end. The last string is 16 bytes long, so a few zeros still follow it. This first file
    // also decides whether the test can run; the later ones are then required to work.
    if (!makeHoles(holes, size, {0, 5 * 1024 * 1024 + 77, size - 40})) {
        QSKIP("the file system keeps no holes");
    }
    const QString endsInHole = work.filePath(QStringLiteral("src/ends-in-hole"));
    // The other shapes a map of data can take: a hole at the end, a name too long for the header,
    // and no data at all.
    QVERIFY(makeHoles(endsInHole, size, {4 * 1024 * 1024}));
    const QString longName = work.filePath(QStringLiteral("src/") + QString(120, QLatin1Char('n')));
    QVERIFY(makeHoles(longName, size, {size / 2}));
    QVERIFY(makeHoles(work.filePath(QStringLiteral("src/only-hole")), size, {}));
    QVERIFY(writeFile(work.filePath(QStringLiteral("src/plain")), "plain\n"));

    const QString archive = work.filePath(QStringLiteral("sparse.tar"));
    {
        LumTar tar(archive);
        QVERIFY(tar.open(QIODevice::WriteOnly));
        QVERIFY2(tar.addLocalDirectory(work.filePath(QStringLiteral("src")), QString()), qPrintable(tar.errorString()));
        QVERIFY2(tar.close(), qPrintable(tar.errorString()));
    }
    // Four files of 32 MiB each went in, so an archive this small can only have left out the
    // holes.
    QVERIFY2(QFileInfo(archive).size() < 256 * 1024, qPrintable(QString::number(QFileInfo(archive).size())));

    const QString out = work.filePath(QStringLiteral("out"));
    QVERIFY(QDir().mkpath(out));
    shell(extract.arg(archive, out));
    for (const QString &name : {QStringLiteral("sub/holes"), QStringLiteral("ends-in-hole"),
                                QStringLiteral("only-hole"), QString(120, QLatin1Char('n'))}) {
        const QString original = work.filePath(QStringLiteral("src/") + name);
        const QString copy = out + QLatin1Char('/') + name;
        // cmp proves the content, zeros included, and the disk usage after it proves that the
        // extractor made holes again instead of writing the zeros out.
        const ToolResult same = run(QStringLiteral("cmp"), {original, copy});
        QVERIFY2(same.ok(), qPrintable(name + QLatin1Char(' ') + QString::fromLocal8Bit(same.out + same.err)));
        QVERIFY2(diskUsage(copy) < 1024 * 1024, qPrintable(name));
    }
    QCOMPARE(readFile(out + QStringLiteral("/plain")), QByteArray("plain\n"));

    LumTar tar(archive);
    QVERIFY2(tar.open(QIODevice::ReadOnly), qPrintable(tar.errorString()));
    const LumArchiveFile *file = tar.directory()->file(QStringLiteral("sub/holes"));
    QVERIFY(file);
    // The size is that of the file with its holes, not of the few bytes stored for it in the
    // archive.
    QCOMPARE(file->size(), size);
    const QByteArray expected = readFile(holes);
    QVERIFY(file->data() == expected);
    bool ok = false;
    // ok is read only after the call has set it, as the left side of && is evaluated first.
    QVERIFY(readThroughDevice(file, &ok) == expected && ok);
    QVERIFY(tar.directory()->file(QString(120, QLatin1Char('n'))));
}

// A device that refuses more bytes at any point of a sparse member fails
// the writing, with nothing written past the failure.
void TarTest::writeSparseFailsAtEveryPoint()
{
    QTemporaryDir work(path(QStringLiteral("sparse-fail-XXXXXX")));
    const QString holes = work.filePath(QStringLiteral("holes"));
    if (!makeHoles(holes, 8 * 1024 * 1024, {100, 3 * 1024 * 1024, 8 * 1024 * 1024 - 20})) {
        QSKIP("the file system keeps no holes");
    }
    // an access time after the last change: reading the file leaves it, so
    // that every run writes the same bytes
    const time_t now = ::time(nullptr);
    // The first entry is the access time, the second the modification time. utimensat() itself
    // sets the change time to now, so the access time lies an hour ahead of both others. On a
    // relatime mount a read then does not update it, which would otherwise alter the archive
    // between runs.
    const timespec times[2] = {{now + 3600, 0}, {now - 100, 0}};
    QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(holes).constData(), times, 0), 0);
    QByteArray full;
    {
        QBuffer buffer(&full);
        LumTar tar(&buffer);
        QVERIFY(tar.open(QIODevice::WriteOnly));
        QVERIFY(tar.addLocalFile(holes, QStringLiteral("holes")));
        QVERIFY(tar.close());
    }
    // Confirms that the 8 MiB file was stored sparsely. It also keeps the loop below short, at
    // fewer than 130 runs.
    QVERIFY(full.size() < 64 * 1024);
    for (qint64 limit = 0; limit < full.size() - 1024; limit += 512 + 7) {
        QByteArray data;
        LimitedBuffer buffer(&data, limit);
        LumTar tar(&buffer);
        QVERIFY(tar.open(QIODevice::WriteOnly));
        QVERIFY2(!tar.addLocalFile(holes, QStringLiteral("holes")), qPrintable(QString::number(limit)));
        QVERIFY(!tar.close());
        QCOMPARE(tar.error(), LumArchive::WriteError);
        QVERIFY2(tar.errorString().contains(QLatin1String("No space left on device")), qPrintable(tar.errorString()));
        QVERIFY(full.startsWith(data));
    }
}

// The counterpart of writeFailsAtEveryPoint() for an archive that already has members. Here a
// failure must bring back the old bytes completely, not merely stop after a valid beginning.
void TarTest::appendFailsAtEveryPoint()
{
    // as GNU tar leaves it: entries, then zeros up to a 10240-byte record
    QByteArray original = entryBlocks("one", "one\n") + entryBlocks("two", randomBytes(700, 3));
    // The two entries take 1024 and 1536 bytes, so 7680 zeros follow them. The new members go
    // where these zeros are, so putting the old state back means restoring them too.
    original.append(QByteArray(10240 - original.size(), '\0'));
    QByteArray full = original;
    {
        QBuffer buffer(&full);
        LumTar tar(&buffer);
        QVERIFY(tar.open(QIODevice::ReadWrite));
        bool later = false;
        QVERIFY(writeSequence(tar, &later));
        QVERIFY(tar.close());
    }
    // Starts at the old size, because the archive as it stands must already fit. A smaller limit
    // would test the buffer and not the appending.
    for (qint64 limit = original.size(); limit < full.size(); limit += 256 + 7) {
        QByteArray data = original;
        LimitedBuffer buffer(&data, limit);
        LumTar tar(&buffer);
        QVERIFY(tar.open(QIODevice::ReadWrite));
        bool later = false;
        // the last limits leave room for the entries but not for the end marker
        const bool written = writeSequence(tar, &later);
        // The final 1024 bytes of the full archive are its end marker. A limit within them lets
        // all four calls succeed, and the failure then comes from close(), which is why written
        // may be true there but close() must still fail.
        QVERIFY2(!written || limit >= full.size() - 1024, qPrintable(QString::number(limit)));
        QVERIFY(!later);
        QVERIFY(!tar.close());
        QCOMPARE(tar.error(), LumArchive::WriteError);
        // Compares size and content, so neither overwritten zeros nor bytes added beyond the old
        // end may remain.
        QVERIFY2(data == original, qPrintable(QString::number(limit)));
    }
    // with room enough the archive reads whole, the end marker kept
    QBuffer buffer(&full);
    LumTar tar(&buffer);
    QVERIFY(tar.open(QIODevice::ReadOnly));
    QCOMPARE(tar.directory()->file(QStringLiteral("one"))->data(), QByteArray("one\n"));
    QCOMPARE(static_cast<const LumArchiveFile *>(flatten(tar.directory()).value(QStringLiteral("d/a.bin")))->data(),
             randomBytes(3000, 1));
    QVERIFY(full.endsWith(QByteArray(1024, '\0')));
}

void TarTest::appendByNameOnFullDisk_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QString>("create");
    QTest::newRow("plain") << QStringLiteral(".tar") << QStringLiteral("tar -cf");
    QTest::newRow("gzip") << QStringLiteral(".tar.gz") << QStringLiteral("tar -czf");
    QTest::newRow("xz") << QStringLiteral(".tar.xz") << QStringLiteral("tar -cJf");
    QTest::newRow("zstd") << QStringLiteral(".tar.zst") << QStringLiteral("tar --zstd -cf");
}

// Appends by file name while a file size limit stands in for a full disk. A run must either
// succeed completely or leave the archive byte for byte as it was, with no temporary files in
// either case.
void TarTest::appendByNameOnFullDisk()
{
    QFETCH(QString, suffix);
    QFETCH(QString, create);
    LUM_REQUIRE_TOOL("tar");
    QTemporaryDir work(path(QStringLiteral("fullappend-XXXXXX")));
    QVERIFY(writeFile(work.filePath(QStringLiteral("src/old.bin")), randomBytes(64 * 1024, 4)));
    QVERIFY(writeFile(work.filePath(QStringLiteral("src/old.txt")), QByteArray(20000, 'o')));
    QDir().mkpath(work.filePath(QStringLiteral("out")));
    QDir().mkpath(work.filePath(QStringLiteral("tmp")));
    const QString archive = work.filePath(QStringLiteral("out/a") + suffix);
    shell(QStringLiteral("%1 '%2' -C src old.bin old.txt").arg(create, archive), work.path());
    const QByteArray original = readFile(archive);
    QVERIFY(!original.isEmpty());
    // The data takes 65536 + 20480 bytes with padding, the two headers 1024 and the end marker
    // 1024, together 88064. Rounded up to whole records of 10240 bytes that is 9 records, or
    // 92160.
    const qint64 expanded = 10240 * 9; // GNU tar's records: 84 KiB of data and headers
    const QByteArray added = randomBytes(150 * 1024, 5);

    // The limits fall below the old expanded archive, just above it, and twice inside the new
    // data. The uncompressed result needs 87040 + 512 + 153600 + 1024 = 242176 bytes, while the
    // fourth limit is 232160. Only the last, 64 MiB, has room for everything.
    const qint64 limits[] = {expanded / 2, expanded + 1000, expanded + 60000, expanded + 140000, qint64(1) << 26};
    for (qint64 limit : limits) {
        const bool compressed = suffix != QLatin1String(".tar");
        // The plain archive has 92160 bytes, so this leaves out the first limit, 46080, for it.
        // The compressed rows run with all five.
        if (!compressed && limit < original.size()) {
            continue; // in place, the old bytes must be writable again
        }
        const int code = runWithFileSizeLimit(limit, [&] {
            // Set in the child, so the test process keeps its own environment. Temporary files
            // that follow TMPDIR then land in a directory of this test, where a leftover can be
            // seen.
            qputenv("TMPDIR", QFile::encodeName(work.filePath(QStringLiteral("tmp"))));
            LumTar tar(archive);
            int result = tar.open(QIODevice::ReadWrite) ? OpenOk : 0;
            if (result && tar.writeFile(QStringLiteral("new.bin"), added)) {
                result |= WriteOk;
            }
            if (tar.close()) {
                result |= CloseOk;
            }
            // Packs everything into the exit code: flags in the low three bits, the error above
            // them. An error of value 2 after a successful open alone gives 1 + 16 = 17, and 17 >>
            // 3 gives 2 again.
            return result | (int(tar.error()) << ErrorShift);
        });
        QVERIFY2(code >= 0, "child crashed");
        const QString row = QStringLiteral("limit %1, result %2").arg(limit).arg(code);
        QCOMPARE(filesIn(work.filePath(QStringLiteral("tmp"))), QStringList());
        QCOMPARE(filesIn(work.filePath(QStringLiteral("out"))), QStringList{QFileInfo(archive).fileName()});
        // a failed open writes nothing, so closing it may succeed
        QVERIFY2(!(code & OpenOk) || (code & WriteOk) || !(code & CloseOk), qPrintable(row));
        if ((code & WriteOk) && (code & CloseOk)) {
            QCOMPARE(toolListing(QStringLiteral("tar"), archive),
                     (QStringList{QStringLiteral("old.bin"), QStringLiteral("old.txt"), QStringLiteral("new.bin")}));
            LumTar tar(archive);
            QVERIFY(tar.open(QIODevice::ReadOnly));
            QCOMPARE(tar.directory()->file(QStringLiteral("new.bin"))->data(), added);
            QCOMPARE(tar.directory()->file(QStringLiteral("old.bin"))->data(), randomBytes(64 * 1024, 4));
            // Success at a smaller limit would mean that the limit did not take effect, so it is
            // an error of the test setup just as a failure at 64 MiB is in the other branch.
            QCOMPARE(limit, qint64(1) << 26);
        } else {
            QVERIFY2(readFile(archive) == original, qPrintable(row));
            QCOMPARE(LumArchive::Error(code >> ErrorShift), LumArchive::WriteError);
            QVERIFY2(limit < (qint64(1) << 26), qPrintable(row));
        }
    }
}

void TarTest::writeByNameOnFullDisk_data()
{
    QTest::addColumn<QString>("suffix");
    for (const char *suffix : {".tar", ".tar.gz", ".tar.bz2", ".tar.xz", ".tar.zst"}) {
        QTest::newRow(suffix) << QString::fromLatin1(suffix);
    }
}

// Writes a new archive over an existing file of the same name, with too little room. The old file
// is no archive at all, so its survival cannot depend on LumTar having read it.
void TarTest::writeByNameOnFullDisk()
{
    QFETCH(QString, suffix);
    QTemporaryDir work(path(QStringLiteral("fullwrite-XXXXXX")));
    const QString archive = work.filePath(QStringLiteral("w") + suffix);
    const QByteArray original("the old archive stays");
    QVERIFY(writeFile(archive, original));
    // Random bytes do not compress, so 400 KiB stay above the largest limit of 300 KiB with each
    // of the suffixes.
    const QByteArray content = randomBytes(400 * 1024, 6);
    for (qint64 limit : {qint64(0), qint64(5000), qint64(100 * 1024), qint64(300 * 1024)}) {
        const int code = runWithFileSizeLimit(limit, [&] {
            LumTar tar(archive);
            int result = tar.open(QIODevice::WriteOnly) ? OpenOk : 0;
            if (result && tar.writeFile(QStringLiteral("a.bin"), content) && tar.writeFile(QStringLiteral("b"), "b")) {
                result |= WriteOk;
            }
            if (tar.close()) {
                result |= CloseOk;
            }
            return result | (int(tar.error()) << ErrorShift);
        });
        const QString row = QStringLiteral("limit %1, result %2").arg(limit).arg(code);
        // No limit leaves enough room, so close() must fail in all runs, also where open() already
        // failed. The limit of 0 makes the very first byte written to a file fail.
        QVERIFY2(code >= 0 && !(code & CloseOk), qPrintable(row));
        QVERIFY2(readFile(archive) == original, qPrintable(row));
        QCOMPARE(filesIn(work.path()), QStringList{QFileInfo(archive).fileName()});
        // The error code is checked only after a successful open; if open() itself fails, this
        // test leaves the kind of error open.
        if (code & OpenOk) {
            QCOMPARE(LumArchive::Error(code >> ErrorShift), LumArchive::WriteError);
        }
    }
}

void TarTest::appendToCutArchive_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QString>("create");
    QTest::newRow("plain") << QStringLiteral(".tar") << QStringLiteral("tar -cf");
    QTest::newRow("gzip") << QStringLiteral(".tar.gz") << QStringLiteral("tar -czf");
    QTest::newRow("zstd") << QStringLiteral(".tar.zst") << QStringLiteral("tar --zstd -cf");
}

// Appends to an archive whose end is missing. Opening for read and write must accept it, and the
// new member must replace the damaged one so that the result reads without complaint.
void TarTest::appendToCutArchive()
{
    QFETCH(QString, suffix);
    QFETCH(QString, create);
    LUM_REQUIRE_TOOL("tar");
    QTemporaryDir work(path(QStringLiteral("cutappend-XXXXXX")));
    const QList<QByteArray> members = cutFixtureMembers();
    for (int i = 0; i < members.size(); ++i) {
        QVERIFY(writeFile(work.filePath(QStringLiteral("src/m%1").arg(i)), members.at(i)));
    }
    const QString whole = work.filePath(QStringLiteral("whole") + suffix);
    shell(QStringLiteral("%1 '%2' -C src m0 m1 m2").arg(create, whole), work.path());
    const QString archive = work.filePath(QStringLiteral("a") + suffix);
    // The cut is made in the stored file, so in the compressed rows it ends the compressed stream
    // early. In all rows m0 and m1 must still be whole and m2 not, as the listing below expects.
    shell(QStringLiteral("head -c 150000 '%1' > '%2'").arg(whole, archive));
    {
        LumTar tar(archive);
        QVERIFY(tar.open(QIODevice::ReadWrite));
        QVERIFY(tar.writeFile(QStringLiteral("new.txt"), "new\n"));
        QVERIFY2(tar.close(), qPrintable(tar.errorString()));
    }
    // the damaged member is gone, everything else reads whole
    const ToolResult listed = run(QStringLiteral("tar"), {QStringLiteral("-tf"), archive});
    QVERIFY2(listed.ok() && listed.err.isEmpty(), listed.err.constData());
    QCOMPARE(listed.out, QByteArray("m0\nm1\nnew.txt\n"));
    LumTar tar(archive);
    QVERIFY(tar.open(QIODevice::ReadOnly));
    QCOMPARE(tar.directory()->entries().size(), 3);
    QCOMPARE(tar.directory()->file(QStringLiteral("m1"))->data(), members.at(1));
    QCOMPARE(tar.directory()->file(QStringLiteral("new.txt"))->data(), QByteArray("new\n"));
}

// Opening for append and closing without a write must leave the file alone. For the gzip row the
// comparison would also notice a mere repacking of the same members, since that is likely to
// change the compressed bytes.
void TarTest::appendWithoutEntriesKeepsFile()
{
    LUM_REQUIRE_TOOL("tar");
    QTemporaryDir work(path(QStringLiteral("noappend-XXXXXX")));
    QVERIFY(writeFile(work.filePath(QStringLiteral("f.txt")), "f\n"));
    for (const char *name : {"a.tar", "a.tar.gz"}) {
        const QString archive = work.filePath(QLatin1String(name));
        // The option -a makes GNU tar choose the compression by the suffix, so one command serves
        // both names.
        shell(QStringLiteral("tar -caf '%1' f.txt").arg(archive), work.path());
        const QByteArray before = readFile(archive);
        LumTar tar(archive);
        QVERIFY(tar.open(QIODevice::ReadWrite));
        QVERIFY(tar.close());
        QCOMPARE(readFile(archive), before);
    }
}

void TarTest::emptyArchiveReadsEverywhere_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QString>("decompress");
    // For the plain archive cat takes the place of a decompressor, so all rows go through the same
    // pipeline.
    QTest::newRow("plain") << QStringLiteral(".tar") << QStringLiteral("cat");
    QTest::newRow("gzip") << QStringLiteral(".tar.gz") << QStringLiteral("gzip -dc");
    QTest::newRow("bzip2") << QStringLiteral(".tar.bz2") << QStringLiteral("bzip2 -dc");
    QTest::newRow("xz") << QStringLiteral(".tar.xz") << QStringLiteral("xz -dc");
    QTest::newRow("zstd") << QStringLiteral(".tar.zst") << QStringLiteral("zstd -dc");
}

void TarTest::emptyArchiveReadsEverywhere()
{
    // An archive without members still ends with the two zero blocks every
    // tar writes: without them GNU tar and Python refuse it as no tar.
    QFETCH(QString, suffix);
    QFETCH(QString, decompress);
    LUM_REQUIRE_TOOL("tar");
    LUM_REQUIRE_TOOL("python3");
    QTemporaryDir work(path(QStringLiteral("empty-XXXXXX")));
    const QString archive = work.filePath(QStringLiteral("e") + suffix);
    // Python reads the archive as a stream from the pipe, in mode "r|", where it cannot seek back.
    // The names are printed on one line, so an archive without members gives just the newline.
    const auto pythonNames = [&]() {
        return shell(QStringLiteral("%1 '%2' | python3 -c 'import tarfile,sys\n"
                                    "print(\" \".join(m.name for m in tarfile.open(fileobj=sys.stdin.buffer, "
                                    "mode=\"r|\")))'")
                         .arg(decompress, archive));
    };
    {
        LumTar tar(archive);
        QVERIFY(tar.open(QIODevice::WriteOnly));
        QVERIFY2(tar.close(), qPrintable(tar.errorString()));
    }
    QCOMPARE(shell(QStringLiteral("%1 '%2'").arg(decompress, archive)), QByteArray(1024, '\0'));
    const ToolResult listed = run(QStringLiteral("tar"), {QStringLiteral("-tf"), archive});
    QVERIFY2(listed.ok() && listed.err.isEmpty(), listed.err.constData());
    QCOMPARE(listed.out, QByteArray());
    QCOMPARE(pythonNames(), QByteArray("\n"));

    // appending goes where the zero blocks are, and they follow again
    {
        LumTar tar(archive);
        QVERIFY2(tar.open(QIODevice::ReadWrite), qPrintable(tar.errorString()));
        QVERIFY(tar.directory()->entries().isEmpty());
        QVERIFY(tar.writeFile(QStringLiteral("added.txt"), "added\n"));
        QVERIFY2(tar.close(), qPrintable(tar.errorString()));
    }
    // A header, one data block and the 1024-byte end marker make 2048. Had the member been put
    // after the old marker, there would be 3072 bytes and readers would stop before reaching it.
    QCOMPARE(shell(QStringLiteral("%1 '%2' | wc -c").arg(decompress, archive)).trimmed(), QByteArray("2048"));
    QCOMPARE(toolListing(QStringLiteral("tar"), archive), QStringList{QStringLiteral("added.txt")});
    QCOMPARE(pythonNames(), QByteArray("added.txt\n"));
    LumTar tar(archive);
    QVERIFY(tar.open(QIODevice::ReadOnly));
    QCOMPARE(tar.directory()->entries(), QStringList{QStringLiteral("added.txt")});
    QCOMPARE(tar.directory()->file(QStringLiteral("added.txt"))->data(), QByteArray("added\n"));
}

// Members added from disk carry the numeric ids of their files, and this must hold for directories
// and symbolic links too. A member written with names alone gets 0/0; the names are not looked up.
void TarTest::writeOwnerIds()
{
    QTemporaryDir work(path(QStringLiteral("ids-XXXXXX")));
    QVERIFY(writeFile(work.filePath(QStringLiteral("src/sub/f.txt")), "f\n"));
    QVERIFY(::symlink("f.txt", QFile::encodeName(work.filePath(QStringLiteral("src/sub/l"))).constData()) == 0);
    const QString archive = work.filePath(QStringLiteral("ids.tar"));
    {
        LumTar tar(archive);
        QVERIFY(tar.open(QIODevice::WriteOnly));
        QVERIFY(tar.addLocalDirectory(work.filePath(QStringLiteral("src")), QString()));
        QVERIFY(tar.writeFile(QStringLiteral("named"), "n", 0644, QStringLiteral("nobody"), QStringLiteral("nogroup")));
        QVERIFY(tar.close());
    }
    // ids of the files themselves; 0/0 where only names were given
    const QByteArray ours = QByteArray::number(::getuid()) + '/' + QByteArray::number(::getgid());
    // Python sorts by member name, so the expected lines are in that order: named, sub, sub/f.txt,
    // sub/l. The source directory has no entry of its own because it was added under an empty
    // name.
    const QByteArray expected = "named 0/0\nsub " + ours + "\nsub/f.txt " + ours + "\nsub/l " + ours + '\n';
    if (hasTool(QStringLiteral("python3"))) {
        const ToolResult py = run(QStringLiteral("python3"),
                                  {QStringLiteral("-c"),
                                   QStringLiteral("import tarfile,sys\n"
                                                  "for m in sorted(tarfile.open(sys.argv[1]), key=lambda m: m.name):\n"
                                                  "    print('%s %d/%d' % (m.name, m.uid, m.gid))"),
                                   archive});
        QCOMPARE(py.out, expected);
    }
    const ToolResult listed =
        run(QStringLiteral("tar"), {QStringLiteral("--numeric-owner"), QStringLiteral("-tvf"), archive});
    QVERIFY2(listed.ok() && listed.err.isEmpty(), listed.err.constData());
    // The spaces around the ids keep a longer number that merely contains them from matching.
    QVERIFY(listed.out.contains(' ' + ours + ' '));
}

void TarTest::canceledAddKeepsTarget_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::newRow("tar") << QStringLiteral(".tar");
    QTest::newRow("gzip") << QStringLiteral(".tar.gz");
    QTest::newRow("zstd") << QStringLiteral(".tar.zst");
    QTest::newRow("xz") << QStringLiteral(".tar.xz");
}

void TarTest::canceledAddKeepsTarget()
{
    // A cancel inside addLocalDirectory fails close(); the old archive,
    // written by name, stays byte for byte.
    QFETCH(QString, suffix);
    QTemporaryDir work(path(QStringLiteral("cancel-XXXXXX")));
    const QString source = work.filePath(QStringLiteral("src"));
    QVERIFY(QDir().mkpath(source));
    QFile big(source + QStringLiteral("/big"));
    QVERIFY(big.open(QIODevice::WriteOnly));
    // 1 MiB gives the adding something to be canceled in the middle of, after the first report of
    // progress.
    QVERIFY(big.write(QByteArray(1 << 20, 'x')) == 1 << 20);
    big.close();
    const QString target = work.filePath(QStringLiteral("old") + suffix);
    {
        LumTar old(target);
        QVERIFY(old.open(QIODevice::WriteOnly));
        QVERIFY(old.writeFile(QStringLiteral("kept"), QByteArrayView("old\n")));
        QVERIFY(old.close());
    }
    QFile before(target);
    QVERIFY(before.open(QIODevice::ReadOnly));
    const QByteArray oldBytes = before.readAll();
    before.close();

    LumTar tar(target);
    // Returning false cancels. The handler lets a report of 0 bytes pass and refuses the first one
    // that shows progress, so the cancel comes when part of the data has already been handled.
    tar.setProgressHandler([](qint64 done, qint64) { return done == 0; });
    QVERIFY(tar.open(QIODevice::WriteOnly));
    QVERIFY(!tar.addLocalDirectory(source, QStringLiteral("src")));
    QCOMPARE(tar.error(), LumArchive::CanceledError);
    QVERIFY(!tar.close());
    // close() must keep CanceledError and not replace it by an error of its own, so that the
    // caller can still tell a cancel from a failed write.
    QCOMPARE(tar.error(), LumArchive::CanceledError);
    QFile after(target);
    QVERIFY(after.open(QIODevice::ReadOnly));
    QCOMPARE(after.readAll(), oldBytes);
    // The archive is the only file in the directory: whatever was written for the canceled one has
    // been removed.
    QCOMPARE(QDir(work.path()).entryList(QDir::Files), QStringList{QStringLiteral("old") + suffix});
}

void TarTest::linksAndSpecialFilesPassTools_data()
{
    QTest::addColumn<QString>("extractor");
    QTest::newRow("gnu tar") << QStringLiteral("tar");
    QTest::newRow("bsdtar") << QStringLiteral("bsdtar");
    // The empty extractor selects LumTar's own copyTo() in place of an outside tool.
    QTest::newRow("lumarchive") << QString();
}

// A file with three names is stored once and two links to it; a FIFO and
// (as root) a device as such. The peers list and extract them so, as we do.
void TarTest::linksAndSpecialFilesPassTools()
{
    QFETCH(QString, extractor);
    QTemporaryDir work(path(QStringLiteral("links-XXXXXX")));
    const QString src = work.filePath(QStringLiteral("src"));
    const QByteArray data = randomBytes(5000, 7);
    QVERIFY(writeFile(src + QLatin1String("/a"), data));
    QVERIFY(writeFile(src + QLatin1String("/solo"), "solo"));
    QVERIFY(QDir().mkpath(src + QLatin1String("/sub")));
    const QByteArray a = QFile::encodeName(src + QLatin1String("/a"));
    QVERIFY(::link(a.constData(), QFile::encodeName(src + QLatin1String("/sub/b")).constData()) == 0);
    QVERIFY(::link(a.constData(), QFile::encodeName(src + QLatin1String("/sub/c")).constData()) == 0);
    QVERIFY(::mkfifo(QFile::encodeName(src + QLatin1String("/fifo")).constData(), 0640) == 0);
    // Making a device node needs privileges, so the checks of the device are tied to this flag.
    // Without root the test still covers the links and the FIFO.
    const bool root = ::geteuid() == 0;
    if (root) {
        QVERIFY(::mknod(QFile::encodeName(src + QLatin1String("/cdev")).constData(), S_IFCHR | 0600, makedev(1, 3))
                == 0);
    }
    const QString file = work.filePath(QStringLiteral("t.tar"));
    {
        LumTar tar(file);
        QVERIFY(tar.open(QIODevice::WriteOnly));
        QVERIFY2(tar.addLocalDirectory(src, QStringLiteral("t")), qPrintable(tar.errorString()));
        QVERIFY2(tar.close(), qPrintable(tar.errorString()));
    }
    // the data once: one member carries it, the others are links
    const ToolResult members =
        run(QStringLiteral("python3"),
            {QStringLiteral("-c"),
             QStringLiteral(
                 "import sys, tarfile\nprint(sum(1 for m in tarfile.open(sys.argv[1]) if m.isfile() and m.size))"),
             file});
    QVERIFY2(members.ok(), members.err.constData());
    // Python counts a hard link as its own type and not as a regular file, so sub/b and sub/c stay
    // out of the sum. A member that stored the data again would raise it.
    QCOMPARE(members.out.trimmed(), QByteArray("2")); // a and solo
    {
        LumTar tar(file);
        QVERIFY(tar.open(QIODevice::ReadOnly));
        const LumArchiveDirectory *dir = tar.directory();
        // The data belongs to the name that is added first. These checks rely on
        // addLocalDirectory() reaching "a" before it goes into "sub".
        QCOMPARE(dir->entry(QStringLiteral("t/a"))->type(), LumArchiveEntry::File);
        for (const char *name : {"t/sub/b", "t/sub/c"}) {
            QCOMPARE(dir->entry(QLatin1String(name))->type(), LumArchiveEntry::HardLink);
            QCOMPARE(dir->entry(QLatin1String(name))->symLinkTarget(), QStringLiteral("t/a"));
            QCOMPARE(dir->file(QLatin1String(name))->size(), qint64(0));
        }
        QCOMPARE(dir->entry(QStringLiteral("t/fifo"))->type(), LumArchiveEntry::Fifo);
        // permissions() includes the file type bits here, so the expected value has S_IFIFO as
        // well as the mode 0640.
        QCOMPARE(dir->entry(QStringLiteral("t/fifo"))->permissions(), mode_t(S_IFIFO | 0640));
        if (root) {
            QCOMPARE(dir->entry(QStringLiteral("t/cdev"))->type(), LumArchiveEntry::CharDevice);
            QCOMPARE(dir->entry(QStringLiteral("t/cdev"))->deviceMajor(), 1u);
            QCOMPARE(dir->entry(QStringLiteral("t/cdev"))->deviceMinor(), 3u);
        }
        const QByteArray gnuList = run(QStringLiteral("tar"), {QStringLiteral("-tvf"), file}).out;
        const QByteArray bsdList = run(QStringLiteral("bsdtar"), {QStringLiteral("-tvf"), file}).out;
        for (const QByteArray &listing : {gnuList, bsdList}) {
            QVERIFY2(listing.contains("t/sub/b link to t/a\n") && listing.contains("t/sub/c link to t/a\n"),
                     listing.constData());
            // The listing has many lines, so the pattern allows a line break as well as the start
            // of the text before the mode. The string prw-r----- is a FIFO with mode 0640.
            QVERIFY2(QRegularExpression(QStringLiteral("(^|\n)prw-r-----.* t/fifo\n"))
                         .match(QString::fromUtf8(listing))
                         .hasMatch(),
                     listing.constData());
            QVERIFY2(!root
                         || QRegularExpression(QStringLiteral("(^|\n)crw-------.* 1,3 .* t/cdev\n"))
                                .match(QString::fromUtf8(listing))
                                .hasMatch(),
                     listing.constData());
        }
        const QString out = work.filePath(QStringLiteral("out"));
        QVERIFY(QDir().mkpath(out));
        if (extractor.isEmpty()) {
            // Extraction with copyTo() is given RestoreSpecialFiles here, as the checks below
            // expect the FIFO and the device to exist on disk afterwards.
            QVERIFY2(tar.directory()->copyTo(out, LumArchive::RestoreSpecialFiles), qPrintable(tar.errorString()));
        } else {
            QVERIFY(run(extractor, {QStringLiteral("-xf"), file, QStringLiteral("-C"), out}).ok());
        }
        struct stat first, st;
        QVERIFY(::lstat(QFile::encodeName(out + QLatin1String("/t/a")).constData(), &first) == 0);
        // Three links and equal inode numbers together show that the names share one file again.
        // Three copies with the right content would pass the content check below but not these.
        QCOMPARE(first.st_nlink, nlink_t(3));
        for (const char *name : {"/t/sub/b", "/t/sub/c"}) {
            QVERIFY(::lstat(QFile::encodeName(out + QLatin1String(name)).constData(), &st) == 0);
            QCOMPARE(st.st_ino, first.st_ino);
        }
        QCOMPARE(readFile(out + QLatin1String("/t/a")), data);
        QCOMPARE(readFile(out + QLatin1String("/t/solo")), QByteArray("solo"));
        // lstat() looks at the entry itself. Opening the FIFO to test it would block until a
        // writer came.
        QVERIFY(::lstat(QFile::encodeName(out + QLatin1String("/t/fifo")).constData(), &st) == 0);
        QVERIFY(S_ISFIFO(st.st_mode));
        if (root) {
            QVERIFY(::lstat(QFile::encodeName(out + QLatin1String("/t/cdev")).constData(), &st) == 0);
            QVERIFY(S_ISCHR(st.st_mode));
            QCOMPARE(st.st_rdev, makedev(1, 3));
        }
    }
}

void TarTest::linkAndFifoHeadersOnFullDevice_data()
{
    QTest::addColumn<bool>("fifo");
    QTest::addColumn<qint64>("limit");
    // With no room at all the FIFO's header is the first thing to fail. In the second row 1024
    // bytes hold exactly the header and padded data of "a", so the header of the link "b" is the
    // first that does not fit.
    QTest::newRow("fifo") << true << qint64(0);
    // after the first name's header and data
    QTest::newRow("hard link") << false << qint64(1024);
}

// A header without data that does not fit ends the writing as any other.
void TarTest::linkAndFifoHeadersOnFullDevice()
{
    QFETCH(bool, fifo);
    QFETCH(qint64, limit);
    QTemporaryDir work(path(QStringLiteral("full-XXXXXX")));
    const QString src = work.filePath(QStringLiteral("src"));
    QVERIFY(QDir().mkpath(src));
    if (fifo) {
        QVERIFY(::mkfifo(QFile::encodeName(src + QLatin1String("/fifo")).constData(), 0644) == 0);
    } else {
        QVERIFY(writeFile(src + QLatin1String("/a"), "a"));
        QVERIFY(::link(QFile::encodeName(src + QLatin1String("/a")).constData(),
                       QFile::encodeName(src + QLatin1String("/b")).constData())
                == 0);
    }
    QByteArray data;
    LimitedBuffer device(&data, limit);
    LumTar tar(&device);
    QVERIFY(tar.open(QIODevice::WriteOnly));
    QVERIFY(!tar.addLocalDirectory(src, QString()));
    QCOMPARE(tar.error(), LumArchive::WriteError);
    QVERIFY2(tar.errorString().contains(QLatin1String("No space left on device")), qPrintable(tar.errorString()));
    // All that fitted was written and nothing of the failing header was: 0 bytes for the FIFO,
    // 1024 for the link.
    QCOMPARE(data.size(), limit);
    // The failure is lasting: neither a further member nor close() may succeed after it, as
    // otherwise the archive would silently lack an entry.
    QVERIFY(!tar.writeFile(QStringLiteral("later"), "x"));
    QVERIFY(!tar.close());
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc output is included
// after it because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TarTest)
#include "tst_tar_write.moc"

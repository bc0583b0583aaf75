// Tar headers: checksums, names, numbers, pax and GNU records and sparse
// maps, read from crafted blocks and from the peers' archives.

#include "testutil_tar.h"

#include "lumarchive_p.h"
#include "lumarchiveentry_p.h"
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
#include <cstring>
#include <functional>
#include <memory>

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>

using namespace LumTest;

namespace {

// A GNU long-name record: 'L' for the next member's name, 'K' for its
// link target.
QByteArray longNameRecord(const QByteArray &text, char typeflag)
{
    // The NUL goes into the payload itself, so the record carries one byte more than the text and
    // ends the way a C string does. A text that already holds a NUL, as in readNamesCutAtNul, then
    // has two, and the reader has to stop at the first.
    return entryBlocks("././@LongLink", text + '\0', typeflag);
}

// A v7 header (no magic) whose checksum is the signed or unsigned sum.
QByteArray v7Header(const QByteArray &name, qint64 size, bool signedSum)
{
    // The empty magic makes this a v7 header. The checksum that header() stored is overwritten
    // below, because it cannot be told to use the signed sum.
    QByteArray block = header(name, '0', size, QByteArray());
    // The checksum field counts as eight spaces in its own sum, so the total starts at 256 and the
    // loop leaves out bytes 148 to 155. A byte of 0x80 or above differs by 256 between the two
    // sums: 0xe9 adds 233 as unsigned and -23 as signed.
    int sum = 8 * ' ';
    for (int i = 0; i < 512; ++i) {
        if (i < 148 || i >= 156) {
            sum += signedSum ? int(static_cast<signed char>(block.at(i))) : int(uchar(block.at(i)));
        }
    }
    // Six digits are enough for the unsigned sum: 504 bytes of 255 plus 256 make 128776, which is
    // 373410 in octal. The field then ends in NUL and space, written separately.
    std::memcpy(block.data() + 148, QByteArray::number(sum, 8).rightJustified(6, '0').constData(), 6);
    block[154] = '\0';
    block[155] = ' ';
    return block;
}

// Entries named by paths relative to the root, nothing else on disk next
// to the destination: what an extraction into sandbox/dest left outside.
QStringList outsideOf(const QString &sandbox, const QString &dest)
{
    QStringList found;
    // Hidden and System are asked for so that dot files and special files count as escapes too.
    // The iterator does not follow symlinks, since FollowSymlinks is not set, so a link inside the
    // destination cannot lead the walk somewhere else and report files twice.
    QDirIterator it(sandbox, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        // The slash matters: without it a sibling such as "dest2" would share the prefix and pass
        // as being inside "dest". Both paths must be spelled from the same sandbox path for the
        // comparison to work.
        if (file != dest && !file.startsWith(dest + QLatin1Char('/'))) {
            found.append(file);
        }
    }
    return found;
}

// A file of `size` bytes with data at each offset and holes between.
bool makeSparseFile(const QString &path, qint64 size, const QList<qint64> &dataOffsets)
{
    QFile file(path);
    // The resize comes first and sets the final length without writing data, which leaves a hole
    // on file systems that support them. The writes below then fill in small regions; an offset
    // close to the end must leave room for its text, or the file grows past size.
    if (!file.open(QIODevice::WriteOnly) || !file.resize(size)) {
        return false;
    }
    for (qint64 offset : dataOffsets) {
        // The text names its own offset, so a region that is restored at the wrong place shows up
        // as wrong content and not merely as shifted bytes.
        const QByteArray data = "data at " + QByteArray::number(offset);
        if (!file.seek(offset) || file.write(data) != data.size()) {
            return false;
        }
    }
    return true;
}

// Appends "appended" holding "new" to the tar in buffer.
bool appendNew(QBuffer *buffer)
{
    LumTar append(buffer);
    // The result of close() counts as well, and a failed step skips the ones after it. Opening for
    // reading and writing keeps the members already in the buffer, so callers can reopen it and
    // look for both the old entries and "appended". Any other archive on the same buffer has to be
    // closed before this is called.
    return append.open(QIODevice::ReadWrite) && append.writeFile(QStringLiteral("appended"), "new") && append.close();
}

// Every entry as "path kind size data -> target", kind f, d or l.
QStringList describeEntries(const LumArchiveDirectory *root)
{
    QStringList described;
    // The entries come keyed by path and in sorted order, so the lists that the tests expect are
    // sorted by path and not by position in the archive.
    const auto entries = flatten(root);
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        const LumArchiveEntry *e = it.value();
        QString line = it.key();
        if (e->isDirectory()) {
            line += QLatin1String(" d");
        } else {
            // The cast relies on the directory case being handled above: whatever is not a
            // directory is taken as a LumArchiveFile, symlinks and devices included. The data is
            // the last argument filled in, so a percent sign in it is not taken for a placeholder.
            const auto *file = static_cast<const LumArchiveFile *>(e);
            line += QStringLiteral(" %1 %2 %3")
                        .arg(e->isSymLink() ? QLatin1Char('l') : QLatin1Char('f'))
                        .arg(file->size())
                        .arg(QString::fromLatin1(file->data()));
        }
        // An entry without data still has the space after its size, so a symlink reads "bar l 0
        // -> target" with two spaces. The expected strings must keep both.
        if (!e->symLinkTarget().isEmpty()) {
            line += QLatin1String(" -> ") + e->symLinkTarget();
        }
        described.append(line);
    }
    return described;
}

// An entry's exact times (seconds and nanoseconds, as restoring uses them),
// extended attributes (values in hex) and ACLs, one line each.
QStringList describeExtras(const LumArchiveEntry *entry)
{
    // An entry need not have extras, so the pointer is checked before each use and the nanoseconds
    // default to 0. The seconds still come from the entry's own dates in that case.
    const LumEntryExtras *extras = LumEntryExtras::find(entry);
    const auto exact = [](const QDateTime &date, qint32 nanoseconds) {
        if (!date.isValid()) {
            return QStringLiteral("none");
        }
        const qint64 ms = date.toMSecsSinceEpoch();
        // Integer division rounds towards zero, but the nanoseconds count forward from the second
        // below, so a negative remainder takes one more second off. For -1.25 the milliseconds are
        // -1250, the quotient is -1 and the remainder -250, which gives -2; with 750000000
        // nanoseconds the line reads "-2.750000000".
        const qint64 seconds = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
        // The nanoseconds are padded to nine digits, because 5779718 has to read ".005779718" and
        // not ".5779718".
        return QStringLiteral("%1.%2").arg(QString::number(seconds),
                                           QString::number(nanoseconds).rightJustified(9, QLatin1Char('0')));
    };
    QStringList lines{
        QStringLiteral("mtime ") + exact(entry->date(), extras ? extras->mtimeNanoseconds : 0),
        QStringLiteral("atime ") + exact(entry->accessTime(), extras ? extras->atimeNanoseconds : 0),
        QStringLiteral("ctime ") + exact(entry->changeTime(), extras ? extras->ctimeNanoseconds : 0),
    };
    // QMap iterates in key order, so the attributes appear sorted by name whatever order the
    // records had. Hex keeps values with NUL bytes or line breaks on one line and comparable.
    const QMap<QByteArray, QByteArray> attributes = entry->extendedAttributes();
    for (auto it = attributes.cbegin(); it != attributes.cend(); ++it) {
        lines.append(
            QStringLiteral("xattr %1=%2").arg(QString::fromUtf8(it.key()), QString::fromLatin1(it.value().toHex())));
    }
    if (!entry->acl().isEmpty()) {
        lines.append(QStringLiteral("acl ") + entry->acl());
    }
    // The default ACL is a list of its own, asked for with true, and gets its own prefix so that a
    // mix-up between the two fails the comparison.
    if (!entry->acl(true).isEmpty()) {
        lines.append(QStringLiteral("default acl ") + entry->acl(true));
    }
    return lines;
}

} // namespace

// Qt Test runs the private slots one after another, and a test with a matching _data slot runs
// once for each row that slot adds. The values travel by column name, so the type and name in
// QFETCH must match those in addColumn. Most of the checks build an archive in memory or with an
// external tool, open it with LumTar and compare the directory tree; the tests make their own
// buffers and temporary directories. QObject has to stay the first base class for moc.
class TarTest : public QObject, protected LumTest::TarFixture
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void readLargeSizes_data();
    void readLargeSizes();
    void readSparseKeepsGoing();
    void readNegativeSizeLogged();

    void readChecksumPlacements_data();
    void readChecksumPlacements();
    void readDamaged_data();
    void readDamaged();
    void readNotAnArchive_data();
    void readNotAnArchive();
    void readPaxTimeWithTrailingBytes();

    // reader: names, damage, variants of the peers
    void readNamesCutAtNul_data();
    void readNamesCutAtNul();
    void readNonUtf8Names();
    void readNonUtf8NamesFromGnuTar();
    void readMixedNonUtf8Name();
    void readBrokenHeaderIsFormatError();
    void readSignedChecksum_data();
    void readSignedChecksum();
    void readSparse_data();
    void readSparse();
    void readSparseBrokenMap_data();
    void readSparseBrokenMap();
    void extractSparseLeavesHoles_data();
    void extractSparseLeavesHoles();
    void extractSparseRefused_data();
    void extractSparseRefused();
    void readGlobalHeadersFromGnuTar();
    void readGlobalHeaderRules();
    void readRecordsAsBsdtar_data();
    void readRecordsAsBsdtar();
    void readTimesAndAttributes_data();
    void readTimesAndAttributes();
};

// Qt Test calls this once before the first test and skips the tests if it fails, so the fixture's
// preparation belongs here and not in the separate tests.
void TarTest::initTestCase()
{
    prepare();
}

// The size is 9 GiB plus 5, or 9663676421 bytes, and eleven octal digits end at 8589934591.
// Writers therefore need another form for it, base-256 in the field or a pax record, and the rows
// cover both. The archives hold a header and little or no data, so opening must not depend on the
// member's content being there.
void TarTest::readLargeSizes_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<qint64>("mtime");
    const QString python =
        QStringLiteral("python3 -c 'import tarfile,sys\n"
                       "t = tarfile.TarInfo(\"big\"); t.size = 9 * 1024**3 + 5; t.mtime = 2**34 + 7\n"
                       "sys.stdout.buffer.write(t.tobuf(format=tarfile.%1, encoding=\"utf-8\", errors=\"strict\"))'");
    // The placeholder in the script takes the name of the tarfile format. The time 2**34 + 7 is
    // 17179869191, which is also past eleven octal digits, so the same row tests a large size and
    // a large time.
    QTest::newRow("python gnu base-256") << python.arg(QLatin1String("GNU_FORMAT")) << qint64(17179869191);
    QTest::newRow("python pax") << python.arg(QLatin1String("PAX_FORMAT")) << qint64(17179869191);
    // the real tools, cut off right after the header; the time is past
    // what 11 octal digits hold and within what the file system keeps
    QTest::newRow("gnu tar") << QStringLiteral("truncate -s 9663676421 big && touch -d @8589934599 big && "
                                               "{ tar --format=gnu -cf - big | head -c 4096; true; }")
                             << qint64(8589934599);
    // Without --no-read-sparse bsdtar could store the file as a sparse member, whose header says
    // something else than a plain large size.
    QTest::newRow("bsdtar") << QStringLiteral("truncate -s 9663676421 big && touch -d @8589934599 big && "
                                              "{ bsdtar --no-read-sparse -cf - big | head -c 4096; true; }")
                            << qint64(8589934599);
}

void TarTest::readLargeSizes()
{
    QFETCH(QString, script);
    QFETCH(qint64, mtime);
    QTemporaryDir work(path(QStringLiteral("large-XXXXXX")));
    const QByteArray bytes = shell(script, work.path());
    // An empty result would open as a valid empty archive, so a script that failed is caught here
    // and not at the missing entry.
    QVERIFY(!bytes.isEmpty());
    QBuffer buffer;
    buffer.setData(bytes);
    LumTar tar(&buffer);
    QVERIFY2(tar.open(QIODevice::ReadOnly), qPrintable(tar.errorString()));
    const LumArchiveFile *big = tar.directory()->file(QStringLiteral("big"));
    QVERIFY(big);
    // The full 64-bit value is compared; cut to 32 bits it would be 1073741829.
    QCOMPARE(big->size(), qint64(9663676421));
    QCOMPARE(big->date().toSecsSinceEpoch(), mtime);
}

// A negative size in the header field is treated as 0 with a warning, and the archive still opens.
// A negative size in a pax record is handled differently: readNotAnArchive expects that one to be
// refused.
void TarTest::readNegativeSizeLogged()
{
    // a member whose base-256 size is -1, with the checksum made for it
    QByteArray negative = header("neg", '0', 0);
    std::memset(negative.data() + 124, 0xff, 12);
    // The checksum covers the size field, so it has to be made again after the size bytes change.
    // Otherwise the row would test a bad checksum and not a negative size.
    std::memcpy(negative.data() + 148, QByteArray::number(standardChecksum(negative), 8).rightJustified(6, '0'), 6);
    negative[154] = '\0';
    negative[155] = ' ';
    QByteArray data = negative + entryBlocks("after", "kept");
    QBuffer buffer(&data);
    LumTar tar(&buffer);
    // The message must be announced before open(), which prints it. Qt Test also fails the test if
    // the warning does not come, so this line checks the logging itself.
    QTest::ignoreMessage(QtWarningMsg, "Tar file has negative size, resetting to 0");
    QVERIFY2(tar.open(QIODevice::ReadOnly), qPrintable(tar.errorString()));
    const LumArchiveFile *neg = tar.directory()->file(QStringLiteral("neg"));
    QVERIFY(neg);
    QCOMPARE(neg->size(), qint64(0));
    // With the size at 0 the next header is looked for directly after the first block. Finding
    // "after" with its content shows that reading went on at the right place.
    const LumArchiveFile *after = tar.directory()->file(QStringLiteral("after"));
    QVERIFY(after);
    QCOMPARE(after->data(), QByteArray("kept"));
}

// The sparse member comes first and "after.txt" behind it, so the second entry is found only if
// the reader skips the bytes that are stored and not the 50 MiB the file appears to have.
void TarTest::readSparseKeepsGoing()
{
    QTemporaryDir work(path(QStringLiteral("sparse-XXXXXX")));
    QVERIFY(writeFile(work.filePath(QStringLiteral("after.txt")), "after the sparse file\n"));
    // conv=notrunc keeps dd from cutting the file at the place it writes to, which would remove
    // the holes behind it.
    shell(QStringLiteral(
              "truncate -s 50M holes && printf data | dd of=holes bs=1 seek=1000000 conv=notrunc 2>/dev/null && "
              "printf end | dd of=holes bs=1 seek=40000000 conv=notrunc 2>/dev/null"),
          work.path());
    // The formats keep the sparse map in different places: in the header, at the start of the data
    // or in the pax records. Each round overwrites the same archive, and the LumTar of the round
    // before is gone by then.
    for (const char *format :
         {"--format=gnu", "--format=posix --sparse-version=1.0", "--format=posix --sparse-version=0.1"}) {
        const QString archive = work.filePath(QStringLiteral("sparse.tar"));
        shell(QStringLiteral("tar %1 -S -cf sparse.tar holes after.txt").arg(QLatin1String(format)), work.path());
        LumTar tar(archive);
        QVERIFY2(tar.open(QIODevice::ReadOnly), qPrintable(tar.errorString()));
        const LumArchiveFile *after = tar.directory()->file(QStringLiteral("after.txt"));
        QVERIFY2(after, format);
        QCOMPARE(after->data(), QByteArray("after the sparse file\n"));
        // The entry has to appear under its real name, also for version 1.0, where the header
        // carries a substitute name and the real one comes in a record.
        QVERIFY(tar.directory()->file(QStringLiteral("holes")));
    }
}

void TarTest::readChecksumPlacements_data()
{
    QTest::addColumn<QByteArray>("field");
    QTest::addColumn<bool>("valid");
    // header("v7", '0', 0, "") below has this checksum
    const QByteArray v7 = header("v7", '0', 0, QByteArray());
    // The digits are made from the same header() call that readChecksumPlacements makes. If the
    // name, type, size or magic changes in one place, it has to change in the other, or the valid
    // rows stop matching.
    const QByteArray digits = QByteArray::number(standardChecksum(v7), 8);
    QTest::newRow("six digits NUL space") << digits.rightJustified(6, '0') + QByteArray("\0 ", 2) << true;
    QTest::newRow("seven digits NUL") << digits.rightJustified(7, '0') + QByteArray("\0", 1) << true;
    QTest::newRow("space five digits space NUL")
        << QByteArray(" ") + digits.rightJustified(5, '0') + QByteArray(" \0", 2) << true;
    // No header can have the sum 1, because the eight spaces of the checksum field alone add up to
    // 256.
    QTest::newRow("wrong") << QByteArray("0000001\0", 8) << false;
}

void TarTest::readChecksumPlacements()
{
    QFETCH(QByteArray, field);
    QFETCH(bool, valid);
    QByteArray block = header("v7", '0', 0, QByteArray());
    // Exactly eight bytes are copied, so a field in the table must be eight long: six digits and
    // two bytes, seven and one, or one, five and two.
    std::memcpy(block.data() + 148, field.constData(), 8);
    QBuffer buffer(&block);
    LumTar tar(&buffer);
    QCOMPARE(tar.open(QIODevice::ReadOnly), valid);
    if (!valid) {
        QCOMPARE(tar.errorString(), QStringLiteral("Could not read tar header"));
    } else {
        QVERIFY(tar.directory()->file(QStringLiteral("v7")));
    }
}

void TarTest::readDamaged_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("opens");
    QTest::addColumn<QStringList>("present");

    // The first member takes a header and one data block, the second a header and two blocks for
    // its 1000 bytes, so this is five blocks or 2560 bytes with no end blocks. The cut rows count
    // on that layout.
    const QByteArray good = entryBlocks("a", "first") + entryBlocks("b", QByteArray(1000, 'b'));
    QTest::newRow("ends at block boundary") << good << true << QStringList{QStringLiteral("a"), QStringLiteral("b")};
    QTest::newRow("partial last block") << good + QByteArray(100, 'z') << true
                                        << QStringList{QStringLiteral("a"), QStringLiteral("b")};
    // The cut at 1546 bytes falls ten bytes into the data of "b". Its header is complete, so the
    // entry is expected to be listed although most of its content is gone.
    QTest::newRow("data cut short") << good.left(512 * 3 + 10) << true
                                    << QStringList{QStringLiteral("a"), QStringLiteral("b")};

    QByteArray badSum = entryBlocks("c", "x", '0');
    // The magic and version are wiped without a new checksum, so the header has neither a matching
    // sum nor "ustar" to be known by, and opening must fail. The entry "a", read before it, is
    // still expected in the directory.
    badSum.replace(257, 8, QByteArray(8, '\0'));
    QTest::newRow("bad checksum without ustar") << good + badSum << false << QStringList{QStringLiteral("a")};

    // The size is 1073741823 bytes, far beyond the buffer. What follows decides the result: here
    // it is a block of 'q', which is no header, and opening fails, while the row for 5000000 bytes
    // has a real header there and expects "c" to be found.
    QByteArray hugeLink = header("././@LongLink", 'L', 07777777777);
    QTest::newRow("long name larger than the file")
        << good + hugeLink + QByteArray(512, 'q') << false << QStringList{QStringLiteral("a")};
    QByteArray negativeLink = header("././@LongLink", 'L', 0);
    // The leading 0xff bytes make this a negative base-256 size. The checksum is not renewed after
    // the change, and the row still expects the archive to open and "c" to be listed.
    std::memcpy(negativeLink.data() + 124, "\xff\xff\xff\xff\x80\0\0\0\0\0\0\0", 12);
    QTest::newRow("negative base-256 long name")
        << good + negativeLink + entryBlocks("c", "c") << true << QStringList{QStringLiteral("a"), QStringLiteral("c")};
    QByteArray negativeTime = header("t", '0', 0);
    // This time lies outside what 64 bits hold. The row asks that the archive opens and lists "t",
    // and makes no claim about the date.
    std::memcpy(negativeTime.data() + 136, "\xff\x80\0\0\0\0\0\0\0\0\0\0", 12);
    QTest::newRow("extreme base-256 time") << good + negativeTime << true << QStringList{QStringLiteral("t")};
    QByteArray bigLink = header("././@LongLink", 'L', 5000000);
    QTest::newRow("long name beyond the data")
        << good + bigLink + entryBlocks("c", "c") << true << QStringList{QStringLiteral("a"), QStringLiteral("c")};
    QTest::newRow("long name of size zero") << good + header("././@LongLink", 'L', 0) + entryBlocks("c", "c") << true
                                            << QStringList{QStringLiteral("a"), QStringLiteral("c")};
    // A name of 600 bytes needs two blocks and only 300 bytes follow, so the archive ends inside
    // the record. The members before it must stay.
    QTest::newRow("long name cut short") << good + header("././@LongLink", 'L', 600) + QByteArray(300, 'n') << true
                                         << QStringList{QStringLiteral("a"), QStringLiteral("b")};
    // The size is 8589934591, the largest that eleven octal digits can say, with no data behind
    // it. The header alone is enough for "d" to be listed.
    QTest::newRow("huge size") << good + header("d", '0', 077777777777) << true
                               << QStringList{QStringLiteral("a"), QStringLiteral("d")};
    QTest::newRow("pax header beyond the data")
        << good + header("p", 'x', 1000000) << true << QStringList{QStringLiteral("a"), QStringLiteral("b")};
    // The first record claims a length far beyond its block and the second has no length at all.
    // Neither may rename the next member, so it has to appear as "c" and not as "x".
    QTest::newRow("garbage pax records") << good + entryBlocks("p", "99999999 path=x\nzz\n", 'x')
            + entryBlocks("c", "c") << true
                                         << QStringList{QStringLiteral("c")};
}

void TarTest::readDamaged()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, opens);
    QFETCH(QStringList, present);
    QBuffer buffer(&data);
    LumTar tar(&buffer);
    QCOMPARE(tar.open(QIODevice::ReadOnly), opens);
    if (!opens) {
        QCOMPARE(tar.errorString(), QStringLiteral("Could not read tar header"));
    }
    // The list names entries that must exist and not the complete content, so a row may leave out
    // members it says nothing about. It is checked after a failed open too, because what was read
    // before the damage stays in the directory.
    for (const QString &name : std::as_const(present)) {
        QVERIFY2(tar.directory()->entry(name), qPrintable(name));
    }
    tar.close();

    // what is appended is readable after whatever the damage left
    if (opens) {
        // appendNew() opens a second archive on the same buffer, which is why the first one is
        // closed above. The buffer writes into data, so a wrong append position would overwrite
        // old members or leave "appended" behind bytes that cannot be read.
        QVERIFY(appendNew(&buffer));
        LumTar again(&buffer);
        QVERIFY(again.open(QIODevice::ReadOnly));
        QVERIFY(again.directory()->file(QStringLiteral("a")));
        QCOMPARE(again.directory()->file(QStringLiteral("appended"))->data(), QByteArray("new"));
    }
}

// The peers' verdicts on the same bytes: bsdtar "Unrecognized archive
// format" or "Tar size attribute overflow", GNU tar "This does not look
// like a tar archive", Python "truncated header" or "invalid header"; and
// all take the empty file and the lone end blocks as an empty archive.
void TarTest::readNotAnArchive_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("opens");

    // Nothing at all and plain end blocks are valid empty archives, but 300 zero bytes are not,
    // since they do not fill a block. A partial block is refused when it is the first thing in the
    // file, while readDamaged accepts one after good members.
    QTest::newRow("empty file") << QByteArray() << true;
    QTest::newRow("end blocks only") << QByteArray(1024, '\0') << true;
    QTest::newRow("short random bytes") << randomBytes(300, 7) << false;
    QTest::newRow("short zero bytes") << QByteArray(300, '\0') << false;
    QTest::newRow("short header") << header("a", '0', 0).left(300) << false;

    QByteArray garbageSize = header("aaa", '0', 0);
    // The bytes are neither octal digits nor marked as base-256 by a high first bit. The checksum
    // is made again right after, so the size field is the one thing wrong with the header.
    std::memcpy(garbageSize.data() + 124, "\x01zq\xffgarbage", 12);
    std::memcpy(garbageSize.data() + 148,
                QByteArray::number(standardChecksum(garbageSize), 8).rightJustified(6, '0').constData(), 6);
    QTest::newRow("garbage size field") << garbageSize + QByteArray(1024, '\0') << false;
    // A valid member in front does not rescue the archive: a size that cannot be read leaves no
    // way to find the next header.
    QTest::newRow("garbage size field after a member")
        << entryBlocks("a", "a") + garbageSize + QByteArray(1024, '\0') << false;

    QTest::newRow("pax size overflows") << paxHeader({{"size", "99999999999999999999999"}}) + header("aaa", '0', 0)
            + QByteArray(1024, '\0') << false;
    // This is stricter than the header field, where a negative base-256 size is read as 0 with a
    // warning.
    QTest::newRow("pax size negative") << paxHeader({{"size", "-5"}}) + header("aaa", '0', 0) + QByteArray(1024, '\0')
                                       << false;
    // The size is 4294967296, which would turn into 0 if it were cut to 32 bits, and the record
    // would then look empty and harmless.
    QTest::newRow("global header beyond the file")
        << header("PaxHeaders/g", 'g', Q_INT64_C(4) << 30) + QByteArray(1536, 'g') << false;
    QTest::newRow("long name beyond the file")
        << header("././@LongLink", 'L', 5000000) + QByteArray(1536, 'n') << false;
}

void TarTest::readNotAnArchive()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, opens);
    // The buffer writes through to data, so this copy is what shows whether opening or closing a
    // file that is no archive has changed it. The comparison waits until after close(), because
    // closing is a time when an archive may write.
    const QByteArray original = data;
    QBuffer buffer(&data);
    LumTar tar(&buffer);
    QCOMPARE(tar.open(QIODevice::ReadOnly), opens);
    if (opens) {
        QCOMPARE(tar.error(), LumArchive::NoError);
        QVERIFY(tar.directory()->entries().isEmpty());
    } else {
        QCOMPARE(tar.error(), LumArchive::FormatError);
        QCOMPARE(tar.errorString(), QStringLiteral("Could not read tar header"));
    }
    tar.close();
    QCOMPARE(data, original);
}

// GNU tar and bsdtar both take the seconds of such a time and list the
// member; so does the reader.
void TarTest::readPaxTimeWithTrailingBytes()
{
    // The letter stands behind the fraction. The checks ask for the whole seconds, 1748089464, and
    // for the member's content, so a time with odd trailing bytes must not cost the entry.
    QByteArray data =
        paxHeader({{"mtime", "1748089464.951928467a"}}) + entryBlocks("aaa", "abc") + QByteArray(1024, '\0');
    QBuffer buffer(&data);
    LumTar tar(&buffer);
    QVERIFY(tar.open(QIODevice::ReadOnly));
    const LumArchiveFile *file = tar.directory()->file(QStringLiteral("aaa"));
    QVERIFY(file);
    QCOMPARE(file->data(), QByteArray("abc"));
    QCOMPARE(file->date().toSecsSinceEpoch(), qint64(1748089464));
}

void TarTest::readNamesCutAtNul_data()
{
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<QString>("name"); // the entry that must be there, if any
    QTest::addColumn<QString>("target");

    // Lengths are given explicitly because a QByteArray made from a plain C string ends at the
    // first NUL and would lose the part under test. The field cut is what remains when the name
    // ends there.
    const struct {
        const char *tag;
        QByteArray payload;
        const char *cut;
    } payloads[] = {
        {"dotdot", QByteArray("..\0/escaped", 11), ".."},
        {"dotdot repeated", QByteArray("..\0/..\0/..\0/..\0/..\0/tmp/escaped", 32), ".."},
        {"dot", QByteArray(".\0/escaped", 10), "."},
        {"name then climb", QByteArray("a\0/../../escaped", 16), "a"},
    };
    const QByteArray tail = entryBlocks("after", "after");
    for (const auto &p : payloads) {
        const QString cut = QString::fromLatin1(p.cut);
        // A path of "." names the root itself and gives no entry to look up, so the name stays
        // empty and the test skips that lookup. As a link target "." is kept, which is why the
        // link rows use cut directly.
        const QString fileName = cut == QLatin1String(".") ? QString() : cut;
        // The same payload is sent through each place a name or target can come from: the header
        // field, a pax record and a GNU long record. The member behind it shows that reading goes
        // on.
        QTest::addRow("ustar name, %s", p.tag) << header(p.payload, '0', 0) + tail << fileName << QString();
        QTest::addRow("pax path, %s", p.tag)
            << paxHeader({{"path", p.payload}}) + entryBlocks("plain", "data") + tail << fileName << QString();
        QTest::addRow("pax path of a directory, %s", p.tag)
            << paxHeader({{"path", p.payload}}) + header("d/", '5', 0) + tail << fileName << QString();
        QTest::addRow("gnu long name, %s", p.tag)
            << longNameRecord(p.payload, 'L') + entryBlocks("short", "data") + tail << fileName << QString();
        // A hard link reports its target through symLinkTarget() as well, so these rows and the
        // symlink rows share one check.
        QTest::addRow("pax linkpath of a hard link, %s", p.tag)
            << paxHeader({{"linkpath", p.payload}}) + header("hard", '1', 0) + tail << QStringLiteral("hard") << cut;
        QTest::addRow("pax linkpath of a symlink, %s", p.tag)
            << paxHeader({{"linkpath", p.payload}}) + header("sym", '2', 0) + tail << QStringLiteral("sym") << cut;
        QTest::addRow("gnu long link, %s", p.tag)
            << longNameRecord(p.payload, 'K') + header("sym", '2', 0) + tail << QStringLiteral("sym") << cut;
    }
}

void TarTest::readNamesCutAtNul()
{
    QFETCH(QByteArray, archive);
    QFETCH(QString, name);
    QFETCH(QString, target);
    QBuffer buffer(&archive);
    LumTar tar(&buffer);
    QVERIFY2(tar.open(QIODevice::ReadOnly), qPrintable(tar.errorString()));
    const auto entries = flatten(tar.directory());
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        // Both signs of a missed cut are looked for: a NUL left in the path, or text from behind
        // it.
        QVERIFY2(!it.key().contains(QChar(0)) && !it.key().contains(QLatin1String("escaped")), qPrintable(it.key()));
        QVERIFY(!it.value()->symLinkTarget().contains(QChar(0)));
    }
    QVERIFY(tar.directory()->file(QStringLiteral("after")));
    if (!name.isEmpty()) {
        const LumArchiveEntry *e = tar.directory()->entry(name);
        // Finding something under the name is not enough. The entry's own name is compared too, so
        // that a lookup of ".." that led to another entry would fail.
        QVERIFY2(e && e->name() == name, qPrintable(name));
        QCOMPARE(e->symLinkTarget(), target);
    }

    // nothing lands outside the destination, whatever extraction makes of it
    QTemporaryDir sandbox(path(QStringLiteral("nul-XXXXXX")));
    const QString dest = sandbox.filePath(QStringLiteral("dest"));
    QVERIFY(QDir().mkpath(dest));
    // The result is ignored on purpose, because an entry called ".." may make the extraction fail.
    // What counts is the state of the disk afterwards.
    tar.directory()->copyTo(dest);
    QCOMPARE(outsideOf(sandbox.path(), dest), QStringList());
    // This is where an uncut name would land: "dest/a/../../escaped" goes up from a to dest, then
    // to the sandbox, and ends as "escaped" beside dest.
    QVERIFY(!QFileInfo::exists(sandbox.filePath(QStringLiteral("escaped"))));
}

void TarTest::readNonUtf8Names()
{
    // Latin-1 "é", UTF-8 "é" and Latin-1 "è": three byte strings, three
    // entries, each with its own bytes.
    const QByteArray latin1 = "caf\xe9";
    const QByteArray utf8 = "caf\xc3\xa9";
    const QByteArray other = "caf\xe8";
    // The fourth member gets its name from a pax record whose hdrcharset is BINARY, which says
    // that the path need not be UTF-8. That record replaces the header's name "x".
    QByteArray data = entryBlocks(latin1, "latin1 e acute") + entryBlocks(utf8, "utf-8 e acute")
        + entryBlocks(other, "latin1 e grave") + paxHeader({{"hdrcharset", "BINARY"}, {"path", "bin\xff"}})
        + entryBlocks("x", "binary pax");
    QBuffer buffer(&data);
    LumTar tar(&buffer);
    QVERIFY(tar.open(QIODevice::ReadOnly));
    const auto entries = flatten(tar.directory());
    // The first two names decode to the same text, "café", so a tree keyed by plain text alone
    // would lose one of them. The contents are compared as a set because the test does not fix
    // which name the second one gets.
    QCOMPARE(entries.size(), 4);
    QSet<QByteArray> contents;
    for (const LumArchiveEntry *e : entries) {
        contents.insert(static_cast<const LumArchiveFile *>(e)->data());
    }
    QCOMPARE(contents, (QSet<QByteArray>{"latin1 e acute", "utf-8 e acute", "latin1 e grave", "binary pax"}));
    // the first of the two that read alike keeps the plain text
    QCOMPARE(tar.directory()->file(QString::fromLatin1(latin1))->data(), QByteArray("latin1 e acute"));
    QCOMPARE(tar.directory()->file(QString::fromLatin1(other))->data(), QByteArray("latin1 e grave"));
    QCOMPARE(tar.directory()->file(QString::fromLatin1("bin\xff"))->data(), QByteArray("binary pax"));

    // and three files on disk
    QTemporaryDir out(path(QStringLiteral("nonutf8-XXXXXX")));
    QVERIFY(tar.directory()->copyTo(out.path()));
    // The three spellings and the pax name make four files, so two names that read alike must not
    // overwrite each other on disk.
    QCOMPARE(QDir(out.path()).entryList(QDir::Files).size(), 4);
}

// A name with valid UTF-8 next to a byte that is not is taken as Latin-1
// as a whole, so that its bytes come back unchanged; so is a link target.
void TarTest::readMixedNonUtf8Name()
{
    // The first two bytes are a valid UTF-8 "é" and the last one is not valid. Decoding byte by
    // byte, or replacing the bad byte, would lose the way back to the original bytes.
    const QByteArray mixed = "\xc3\xa9t\xe9";
    // The magic is written as two literals because "\000" in one piece would be read as a single
    // octal escape, and the version digits would be lost.
    QByteArray data = entryBlocks(mixed, "mixed")
        + header("link", '2', 0,
                 QByteArray("ustar\0"
                            "00",
                            8),
                 mixed)
        + entryBlocks("\xc3\xa9t\xc3\xa9", "utf-8") + QByteArray(1024, '\0');
    QBuffer buffer(&data);
    LumTar tar(&buffer);
    QVERIFY(tar.open(QIODevice::ReadOnly));
    QCOMPARE(tar.directory()->entries().size(), 3);
    QCOMPARE(tar.directory()->file(QString::fromLatin1(mixed))->data(), QByteArray("mixed"));
    QCOMPARE(tar.directory()->file(QStringLiteral("link"))->symLinkTarget(), QString::fromLatin1(mixed));
    // A name that is valid UTF-8 throughout is still decoded as such, so the Latin-1 reading is
    // chosen for each name and not for the archive.
    QCOMPARE(tar.directory()->file(QString::fromUtf8("\xc3\xa9t\xc3\xa9"))->data(), QByteArray("utf-8"));
}

void TarTest::readNonUtf8NamesFromGnuTar()
{
    LUM_REQUIRE_TOOL("tar");
    QTemporaryDir work(path(QStringLiteral("gnu-nonutf8-XXXXXX")));
    // The octal escape 351 is the byte 0xe9, so the directory gets one file with a Latin-1 name
    // and one with the UTF-8 name of the same text. printf makes the byte inside the shell, which
    // keeps the command text itself valid.
    shell(QStringLiteral("mkdir src && printf one > \"src/$(printf 'caf\\351')\" && printf two > src/caf\xc3\xa9"),
          work.path());
    for (const char *format : {"gnu", "posix"}) {
        shell(QStringLiteral("tar --format=%1 -cf names.tar -C src .").arg(QLatin1String(format)), work.path());
        LumTar tar(work.filePath(QStringLiteral("names.tar")));
        QVERIFY(tar.open(QIODevice::ReadOnly));
        QSet<QByteArray> contents;
        for (const LumArchiveEntry *e : flatten(tar.directory())) {
            // Archiving "." adds an entry for the directory, which has no data and must not be
            // cast to a file.
            if (e->isFile()) {
                contents.insert(static_cast<const LumArchiveFile *>(e)->data());
            }
        }
        QCOMPARE(contents, (QSet<QByteArray>{"one", "two"}));
    }
}

// A whole block that is no header is an error even behind a good member, unlike the partial block
// that readDamaged accepts at the end.
void TarTest::readBrokenHeaderIsFormatError()
{
    QByteArray data = entryBlocks("a", "a") + QByteArray(512, 'x');
    QBuffer buffer(&data);
    LumTar tar(&buffer);
    QVERIFY(!tar.open(QIODevice::ReadOnly));
    QCOMPARE(tar.error(), LumArchive::FormatError);
    QCOMPARE(tar.errorString(), QStringLiteral("Could not read tar header"));
}

void TarTest::readSignedChecksum_data()
{
    QTest::addColumn<bool>("signedSum");
    QTest::newRow("unsigned sum") << false;
    QTest::newRow("signed sum") << true;
}

// The name has two bytes of 0x80 or above, so its signed and unsigned sums are 512 apart and a
// reader that knows one kind refuses the other. The second member is plain ASCII, where both sums
// agree, and shows that reading went on after the first.
void TarTest::readSignedChecksum()
{
    QFETCH(bool, signedSum);
    // bytes of 0x80 and above in the name: the two sums differ
    QByteArray data =
        v7Header("caf\xe9\xff", 4, signedSum) + padded("v7!\n") + v7Header("next", 1, signedSum) + padded("n");
    QBuffer buffer(&data);
    LumTar tar(&buffer);
    QVERIFY2(tar.open(QIODevice::ReadOnly), qPrintable(tar.errorString()));
    QCOMPARE(tar.directory()->file(QString::fromLatin1("caf\xe9\xff"))->data(), QByteArray("v7!\n"));
    QCOMPARE(tar.directory()->file(QStringLiteral("next"))->data(), QByteArray("n"));
}

void TarTest::readSparse_data()
{
    QTest::addColumn<QString>("options");
    // more than four regions: the old GNU format needs extension blocks
    QTest::newRow("gnu") << QStringLiteral("--format=gnu --sparse");
    QTest::newRow("pax 0.0") << QStringLiteral("--format=posix --sparse --sparse-version=0.0");
    QTest::newRow("pax 0.1") << QStringLiteral("--format=posix --sparse --sparse-version=0.1");
    QTest::newRow("pax 1.0") << QStringLiteral("--format=posix --sparse --sparse-version=1.0");
}

void TarTest::readSparse()
{
    LUM_REQUIRE_TOOL("tar");
    QFETCH(QString, options);
    QTemporaryDir work(path(QStringLiteral("sparse-read-XXXXXX")));
    QVERIFY(QDir().mkpath(work.filePath(QStringLiteral("src"))));
    QList<qint64> offsets;
    for (int i = 0; i < 12; ++i) {
        // The extra 0, 777 or 1554 bytes move most regions off block boundaries: the sixth offset
        // is 5 * 300000 + 2 * 777 = 1501554. The last data is near 3301554 and the file is 3686016
        // long, so it ends in a hole as well.
        offsets.append(qint64(i) * 300000 + (i % 3) * 777);
    }
    QVERIFY(makeSparseFile(work.filePath(QStringLiteral("src/holes")), 3600000 + 86016, offsets));
    QVERIFY(makeSparseFile(work.filePath(QStringLiteral("src/ends-in-hole")), 86016, {4096}));
    QVERIFY(writeFile(work.filePath(QStringLiteral("src/after.txt")), "after\n"));
    // Owner, group, mode and time are fixed so that the same values can be expected whoever runs
    // the test. GNU tar also extracts the archive, and its files serve as the reference below.
    shell(QStringLiteral("tar %1 --owner=someone:1234 --group=grp:567 --mode=0640 --mtime=@1600000000 "
                         "-cf sparse.tar -C src holes ends-in-hole after.txt && mkdir gnu && tar -xf sparse.tar -C gnu")
              .arg(options),
          work.path());

    LumTar tar(work.filePath(QStringLiteral("sparse.tar")));
    QVERIFY2(tar.open(QIODevice::ReadOnly), qPrintable(tar.errorString()));
    // A sparse member must not show the substitute name from its header, and its map must not
    // appear as an entry.
    QCOMPARE(flatten(tar.directory()).keys(),
             (QStringList{QStringLiteral("after.txt"), QStringLiteral("ends-in-hole"), QStringLiteral("holes")}));
    QTemporaryDir out(path(QStringLiteral("sparse-out-XXXXXX")));
    QVERIFY(tar.directory()->copyTo(out.path()));
    for (const char *name : {"holes", "ends-in-hole", "after.txt"}) {
        const QString gnuFile = work.filePath(QStringLiteral("gnu/") + QLatin1String(name));
        const QByteArray expected = readFile(gnuFile);
        const LumArchiveFile *file = tar.directory()->file(QLatin1String(name));
        QVERIFY2(file, name);
        QCOMPARE(file->size(), qint64(expected.size()));
        // The content is read in three ways, by data(), through the entry's device and by
        // extraction to disk. They can fail separately, so each is compared with what GNU tar
        // wrote.
        QVERIFY2(file->data() == expected, name);
        bool ok = false;
        QVERIFY2(readThroughDevice(file, &ok) == expected && ok, name);
        QVERIFY2(readFile(out.filePath(QLatin1String(name))) == expected, name);
        QCOMPARE(file->date().toSecsSinceEpoch(), diskMeta(gnuFile).mtime);
        QCOMPARE(file->permissions() & 07777, diskMeta(gnuFile).mode);
        // Names come from the archive and are compared with the command's options, since an
        // extraction by an ordinary user does not give its files to "someone".
        QCOMPARE(file->user(), QStringLiteral("someone"));
        QCOMPARE(file->group(), QStringLiteral("grp"));
    }
    // This checks the reference itself: if GNU tar had not restored the source, agreeing with it
    // would prove nothing.
    QCOMPARE(readFile(work.filePath(QStringLiteral("gnu/holes"))),
             readFile(work.filePath(QStringLiteral("src/holes"))));
}

void TarTest::readSparseBrokenMap_data()
{
    QTest::addColumn<QByteArray>("member");
    const QByteArray data15(15, 's');
    // Each row breaks one rule of the map. Here the lengths add up to the 15 bytes stored, but the
    // second region starts at 200 in a file of 100 bytes.
    QTest::newRow("0.1 region past the real size")
        << paxHeader({{"GNU.sparse.size", "100"}, {"GNU.sparse.map", "0,10,200,5"}, {"path", "broken"}})
            + entryBlocks("broken", data15);
    // The lengths fit again, 10 and 5, and both regions lie within the file; the order alone is
    // wrong.
    QTest::newRow("0.1 regions out of order")
        << paxHeader({{"GNU.sparse.size", "100"}, {"GNU.sparse.map", "50,10,0,5"}, {"path", "broken"}})
            + entryBlocks("broken", data15);
    // The regions lie within the 100 bytes but claim 60 bytes of data where 15 are stored.
    QTest::newRow("0.1 regions hold more than is stored")
        << paxHeader({{"GNU.sparse.size", "100"}, {"GNU.sparse.map", "0,10,20,50"}, {"path", "broken"}})
            + entryBlocks("broken", data15);
    QTest::newRow("0.1 map text") << paxHeader(
                                         {{"GNU.sparse.size", "100"}, {"GNU.sparse.map", "0,x,20"}, {"path", "broken"}})
            + entryBlocks("broken", data15);
    QTest::newRow("0.0 length without offset")
        << paxHeader({{"GNU.sparse.size", "100"}, {"GNU.sparse.numbytes", "15"}, {"path", "broken"}})
            + entryBlocks("broken", data15);
    // In version 1.0 the map is text at the start of the data, padded to a block: the number of
    // regions, then an offset and a length for each. The word in place of the offset makes it
    // unreadable.
    QTest::newRow("1.0 map text") << paxHeader({{"GNU.sparse.major", "1"},
                                                {"GNU.sparse.minor", "0"},
                                                {"GNU.sparse.realsize", "100"},
                                                {"GNU.sparse.name", "broken"}})
            + entryBlocks("GNUSparseFile.1/broken", padded("1\nzero\n15\n") + data15);
    // The count promises far more numbers than the block holds, so it must not be trusted for
    // reserving memory or for reading on into the file's data.
    QTest::newRow("1.0 region count larger than the data") << paxHeader({{"GNU.sparse.major", "1"},
                                                                         {"GNU.sparse.minor", "0"},
                                                                         {"GNU.sparse.realsize", "100"},
                                                                         {"GNU.sparse.name", "broken"}})
            + entryBlocks("GNUSparseFile.1/broken", padded("99999999\n0\n15\n") + data15);
    // The map is correct in this row. The real size is missing from the records, and without it
    // the length of the file is unknown.
    QTest::newRow("1.0 without real size")
        << paxHeader({{"GNU.sparse.major", "1"}, {"GNU.sparse.minor", "0"}, {"GNU.sparse.name", "broken"}})
            + entryBlocks("GNUSparseFile.1/broken", padded("1\n0\n15\n") + data15);
    QByteArray gnu = header("broken", 'S', 15, "ustar  \0");
    // The header's own map gives one region at offset 0 with octal 17, which is 15 bytes. It
    // matches the stored data, so the conflict comes from the real size set next.
    std::memcpy(gnu.data() + 386,
                "00000000000\0"
                "00000000017\0",
                24);
    std::memcpy(gnu.data() + 483, "00000000010\0", 12); // real size 8 < 15
    // This sum runs over the complete block, so the checksum field has to hold its eight spaces
    // first. Afterwards seven bytes are copied, the six digits and the NUL that ends a
    // QByteArray's data, and the last space stays.
    std::memcpy(gnu.data() + 148, "        ", 8);
    uint sum = 0;
    for (char c : std::as_const(gnu)) {
        sum += uchar(c);
    }
    std::memcpy(gnu.data() + 148, QByteArray::number(sum, 8).rightJustified(6, '0').constData(), 7);
    QTest::newRow("old gnu region past the real size") << gnu + padded(data15);
}

void TarTest::readSparseBrokenMap()
{
    QFETCH(QByteArray, member);
    // The damaged member stands between two good ones, so the test shows both that it does not
    // stop the reading and that its stored size is still skipped correctly.
    QByteArray data = entryBlocks("before", "before") + member + entryBlocks("after", "after");
    QBuffer buffer(&data);
    LumTar tar(&buffer);
    QVERIFY2(tar.open(QIODevice::ReadOnly), qPrintable(tar.errorString()));
    QCOMPARE(tar.directory()->file(QStringLiteral("before"))->data(), QByteArray("before"));
    QCOMPARE(tar.directory()->file(QStringLiteral("after"))->data(), QByteArray("after"));
    const LumArchiveFile *broken = tar.directory()->file(QStringLiteral("broken"));
    QVERIFY(broken);
    // The entry stays visible but gives no data, so a caller cannot mistake wrongly placed bytes
    // for the file.
    QVERIFY(broken->data().isEmpty());
    // The flag starts as true so that the check below proves the device reported the failure; an
    // empty result alone would look like an empty file.
    bool ok = true;
    QVERIFY(readThroughDevice(broken, &ok).isEmpty());
    QVERIFY(!ok);
}

// The type is qint64 so that 4096 * mib, which is 4294967296, is computed in 64 bits.
constexpr qint64 mib = 1024 * 1024;

void TarTest::extractSparseLeavesHoles_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<qint64>("size");
    QTest::newRow("gnu") << QStringLiteral("tar --format=gnu --sparse") << 64 * mib;
    QTest::newRow("pax 0.0") << QStringLiteral("tar --format=posix --sparse --sparse-version=0.0") << 64 * mib;
    QTest::newRow("pax 0.1") << QStringLiteral("tar --format=posix --sparse --sparse-version=0.1") << 64 * mib;
    QTest::newRow("pax 1.0") << QStringLiteral("tar --format=posix --sparse --sparse-version=1.0") << 64 * mib;
    QTest::newRow("bsdtar") << QStringLiteral("bsdtar --format=pax --read-sparse") << 64 * mib;
    QTest::newRow("pax 1.0, 4 GiB") << QStringLiteral("tar --format=posix --sparse --sparse-version=1.0") << 4096 * mib;
    // through the decoder: the holes are passed by seeking forward
    QTest::newRow("gnu, gzip") << QStringLiteral("tar --format=gnu --sparse -z") << 64 * mib;
}

// Only the data regions reach the disk; the holes stay holes, and the file
// reads as the peers extract it.
void TarTest::extractSparseLeavesHoles()
{
    QFETCH(QString, command);
    QFETCH(qint64, size);
    // The tool is the first word of the command, so a row is skipped when its own program is
    // missing and the others still run.
    if (!hasTool(command.section(QLatin1Char(' '), 0, 0))) {
        QSKIP("needs the tool that writes the archive");
    }
    QTemporaryDir work(path(QStringLiteral("sparse-holes-XXXXXX")));
    QVERIFY(QDir().mkpath(work.filePath(QStringLiteral("src"))));
    // The regions are at the very start, at an unaligned place in the middle and 100 bytes before
    // the end. For 64 MiB these are 0, 33555209 and 67108764, so there are two large holes and a
    // short one at the end.
    const QList<qint64> offsets{0, size / 2 + 777, size - 100};
    QVERIFY(makeSparseFile(work.filePath(QStringLiteral("src/holes")), size, offsets));
    const bool gzip = command.endsWith(QLatin1String(" -z"));
    const QString archive = work.filePath(gzip ? QStringLiteral("sparse.tar.gz") : QStringLiteral("sparse.tar"));
    shell(command + QStringLiteral(" -cf %1 -C src holes").arg(archive), work.path());
    // A small archive proves that the tool really stored the holes as holes. If it had written
    // them as zeros, the checks below would say nothing about sparse members.
    QVERIFY(QFileInfo(archive).size() < 64 * 1024);

    LumTar tar(archive, gzip ? QStringLiteral("application/x-gzip") : QString());
    QVERIFY2(tar.open(QIODevice::ReadOnly), qPrintable(tar.errorString()));
    const LumArchiveFile *file = tar.directory()->file(QStringLiteral("holes"));
    QVERIFY(file);
    QCOMPARE(file->size(), size);
    QTemporaryDir out(path(QStringLiteral("sparse-holes-out-XXXXXX")));
    qint64 lastDone = 0;
    // Returning true lets the extraction go on. The last value must equal the full size, so
    // progress counts the holes as done and a progress bar reaches its end.
    tar.setProgressHandler([&lastDone](qint64 done, qint64) {
        lastDone = done;
        return true;
    });
    QVERIFY2(tar.directory()->copyTo(out.path()), qPrintable(tar.errorString()));
    QCOMPARE(lastDone, size);

    const QByteArray extracted = QFile::encodeName(out.filePath(QStringLiteral("holes")));
    struct stat st;
    QCOMPARE(::stat(extracted.constData(), &st), 0);
    QCOMPARE(qint64(st.st_size), size);
    // st_blocks counts units of 512 bytes, whatever the file system's block size. Less than 1 MiB
    // may be allocated for a file of 64 MiB or more, which leaves room for the blocks around the
    // three regions but not for written zeros.
    QVERIFY2(qint64(st.st_blocks) * 512 < 1024 * 1024, qPrintable(QString::number(qint64(st.st_blocks) * 512)));
    // The 4 GiB row is left out because cmp would have to read both files completely; its regions
    // are still checked one by one below.
    if (size <= 64 * mib) {
        const ToolResult same = run(
            QStringLiteral("cmp"), {work.filePath(QStringLiteral("src/holes")), out.filePath(QStringLiteral("holes"))});
        QVERIFY2(same.ok(), same.out.constData());
    }
    QFile written(out.filePath(QStringLiteral("holes")));
    QVERIFY(written.open(QIODevice::ReadOnly));
    for (const qint64 offset : offsets) {
        const QByteArray data = "data at " + QByteArray::number(offset);
        QVERIFY(written.seek(offset));
        // One byte more than the text is read and must be zero, so data that runs on into the hole
        // is noticed too.
        QCOMPARE(written.read(data.size() + 1), data + '\0');
    }

    // the entry's own device still gives the holes as zeros
    std::unique_ptr<QIODevice> device(file->createDevice());
    QVERIFY(device);
    // A quarter of the size lies inside the first hole, between the region at 0 and the one past
    // the middle. The second seek reads the last region together with the hole that ends the file.
    QVERIFY(device->seek(size / 4));
    QCOMPARE(device->read(4096), QByteArray(4096, '\0'));
    QVERIFY(device->seek(size - 100));
    QCOMPARE(device->read(100), (QByteArray("data at ") + QByteArray::number(size - 100)).leftJustified(100, '\0'));
}

void TarTest::extractSparseRefused_data()
{
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<QString>("reason");
    const QByteArray data5("hello");
    // a petabyte of holes after five bytes: taken as damaged, not written
    QTest::newRow("1 PiB of holes") << paxHeader({{"GNU.sparse.size", QByteArray::number(qint64(1) << 50)},
                                                  {"GNU.sparse.map", "0,5"},
                                                  {"path", "bomb"}})
            + entryBlocks("bomb", data5)
            + QByteArray(1024, '\0') << QStringLiteral("The map of this sparse entry is damaged");
    // The empty archive is a sign for the test to build this row's header itself, since it needs
    // several patched fields.
    QTest::newRow("1 PiB of holes, old gnu")
        << QByteArray() << QStringLiteral("The map of this sparse entry is damaged");
    // regions holding more than the archive has left: refused before any
    // byte is written
    const QByteArray claims = paxHeader({{"GNU.sparse.size", "300000000"},
                                         {"GNU.sparse.map", "0,100000000,200000000,100000000"},
                                         {"size", "200000000"},
                                         {"path", "bomb"}})
        + header("bomb", '0', 200000000) + QByteArray(4096, 'd');
    QTest::newRow("data beyond the archive")
        << claims
        << QStringLiteral("Its sparse map claims 200000000 bytes of data; the archive holds only 4096 of them");
}

void TarTest::extractSparseRefused()
{
    QFETCH(QByteArray, archive);
    QFETCH(QString, reason);
    if (archive.isEmpty()) {
        // old GNU 'S' header: one region of five bytes, real size 1 PiB
        QByteArray gnu = header("bomb", 'S', 5, "ustar  \0");
        std::memcpy(gnu.data() + 386,
                    "00000000000\0"
                    "00000000005\0",
                    24);
        // base-256: eleven digits of octal cannot say a petabyte
        gnu[483] = char(0x80);
        gnu[483 + 5] = char(0x04);
        std::memcpy(gnu.data() + 148, "        ", 8);
        uint sum = 0;
        for (char c : std::as_const(gnu)) {
            sum += uchar(c);
        }
        std::memcpy(gnu.data() + 148, QByteArray::number(sum, 8).rightJustified(6, '0').constData(), 7);
        archive = gnu + padded("hello") + QByteArray(1024, '\0');
    }
    QTemporaryDir work(path(QStringLiteral("sparse-refused-XXXXXX")));
    QVERIFY(writeFile(work.filePath(QStringLiteral("bomb.tar")), archive));
    LumTar tar(work.filePath(QStringLiteral("bomb.tar")));
    // Opening succeeds and the entry is listed. The refusal belongs to the extraction, so one
    // damaged member does not close off the rest of an archive.
    QVERIFY2(tar.open(QIODevice::ReadOnly), qPrintable(tar.errorString()));
    QVERIFY(tar.directory()->file(QStringLiteral("bomb")));
    // the file's own bytes: never more than a few megabytes get written
    qint64 mostDone = 0;
    // Returning false once 16 MiB are done stops an extraction that should have been refused, so a
    // mistake in the reader fails the test without filling the disk. A report of done equal to
    // total is let through and not recorded.
    tar.setProgressHandler([&mostDone](qint64 done, qint64 total) {
        if (done < total) {
            mostDone = qMax(mostDone, done);
        }
        return done == total || done < 16 * 1024 * 1024;
    });
    const QString dest = work.filePath(QStringLiteral("out"));
    QVERIFY(!tar.directory()->copyTo(dest));
    QCOMPARE(tar.error(), LumArchive::CorruptDataError);
    // The message names the file that was to be written and the reason from the table, so the two
    // cannot be changed separately.
    QCOMPARE(tar.errorString(),
             QStringLiteral("Could not read the data of %1: %2").arg(dest + QStringLiteral("/bomb"), reason));
    QVERIFY(mostDone < 16 * 1024 * 1024);
    // Hidden files are listed too, so neither a partial file nor a temporary one may be left in
    // the destination.
    QCOMPARE(QDir(dest).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
}

void TarTest::readGlobalHeadersFromGnuTar()
{
    LUM_REQUIRE_TOOL("tar");
    QTemporaryDir work(path(QStringLiteral("global-XXXXXX")));
    QVERIFY(writeFile(work.filePath(QStringLiteral("src/one")), "1"));
    QVERIFY(writeFile(work.filePath(QStringLiteral("src/two")), "2"));
    // GNU tar writes keyword=value options into a global header, so the two members carry no owner
    // records of their own.
    shell(QStringLiteral("tar --format=posix --pax-option=uname=foo,gname=bar -cf g.tar -C src one two"), work.path());
    const QByteArray listing = shell(QStringLiteral("tar -tvf g.tar"), work.path());
    // GNU tar's own listing is checked first, to be sure that the archive holds the names before
    // the reader is judged by it.
    QVERIFY(listing.contains("foo/bar"));
    LumTar tar(work.filePath(QStringLiteral("g.tar")));
    QVERIFY(tar.open(QIODevice::ReadOnly));
    // The global header is a record and not a member, so it must not appear among the entries.
    QCOMPARE(flatten(tar.directory()).keys(), (QStringList{QStringLiteral("one"), QStringLiteral("two")}));
    for (const char *name : {"one", "two"}) {
        const LumArchiveFile *file = tar.directory()->file(QLatin1String(name));
        QCOMPARE(file->user(), QStringLiteral("foo"));
        QCOMPARE(file->group(), QStringLiteral("bar"));
    }
}

void TarTest::readGlobalHeaderRules()
{
    // A global header applies to every later member, except path, linkpath
    // and size; an empty record of a member cancels it for that member; a
    // later global header overrides; Solaris 'X' is read as 'x'.
    QByteArray first = header("first", '0', 1);
    // The global header sets six values. Applying its size of 9999 would swallow the members
    // behind "first", and its path would give them the same name, so a reader that takes either
    // one fails at the list of keys.
    QByteArray data = paxHeader({{"uname", "global-user"},
                                 {"gname", "global-group"},
                                 {"mtime", "1234567890.5"},
                                 {"path", "not-a-path"},
                                 {"size", "9999"},
                                 {"linkpath", "nowhere"}},
                                'g')
        + first + padded("1") + paxHeader({{"uname", ""}}) + entryBlocks("own-user", "2")
        + paxHeader({{"uname", "solaris-user"}, {"path", "solaris-path"}}, 'X') + entryBlocks("solaris", "3")
        + paxHeader({{"gname", ""}}, 'g') + paxHeader({{"mtime", "-1.5"}}) + entryBlocks("later", "4");
    QBuffer buffer(&data);
    LumTar tar(&buffer);
    QVERIFY(tar.open(QIODevice::ReadOnly));
    const LumArchiveDirectory *root = tar.directory();
    QCOMPARE(flatten(root).keys(),
             (QStringList{QStringLiteral("first"), QStringLiteral("later"), QStringLiteral("own-user"),
                          QStringLiteral("solaris-path")}));
    const LumArchiveFile *f = root->file(QStringLiteral("first"));
    QCOMPARE(f->data(), QByteArray("1"));
    QCOMPARE(f->user(), QStringLiteral("global-user"));
    QCOMPARE(f->group(), QStringLiteral("global-group"));
    QCOMPARE(f->date().toSecsSinceEpoch(), qint64(1234567890));
    const LumArchiveFile *own = root->file(QStringLiteral("own-user"));
    QCOMPARE(own->user(), QString()); // the header's own, empty, field
    // The empty record cancels the user for this member alone; the group from the global header
    // stays.
    QCOMPARE(own->group(), QStringLiteral("global-group"));
    const LumArchiveFile *solaris = root->file(QStringLiteral("solaris-path"));
    QCOMPARE(solaris->user(), QStringLiteral("solaris-user"));
    QCOMPARE(solaris->data(), QByteArray("3"));
    const LumArchiveFile *later = root->file(QStringLiteral("later"));
    // The second global header has an empty group and says nothing about the user, so the group
    // ends here and the user from the first header stays in force.
    QCOMPARE(later->group(), QString());
    QCOMPARE(later->user(), QStringLiteral("global-user"));
    // The member's own time replaces the global one. It lies before the epoch, and -1.5 seconds
    // must come out as -1500 milliseconds.
    QCOMPARE(later->date().toMSecsSinceEpoch(), qint64(-1500));
    QCOMPARE(later->data(), QByteArray("4"));
}

void TarTest::readRecordsAsBsdtar_data()
{
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<QStringList>("entries");

    // The same member ends most of the archives. Its entry is expected with its content, which
    // shows that the reader found the next header at the right block.
    const QByteArray after = entryBlocks("after", "abc");
    const QString afterEntry = QStringLiteral("after f 3 abc");
    const QByteArray ustar("ustar\0"
                           "00",
                           8);
    // bsdtar lists "bar -> PAX4/PAX4/long-linkpath-name": only the last
    // extended header before a member counts (Python keeps the first path
    // and the first link instead).
    QTest::newRow("pax headers in a row")
        << paxHeader({{"path", "PAX1/PAX1/long-path-name"}}) + paxHeader({{"path", "PAX2/PAX2/long-path-name"}})
            + paxHeader({{"linkpath", "PAX3/PAX3/long-linkpath-name"}})
            + paxHeader({{"linkpath", "PAX4/PAX4/long-linkpath-name"}}) + header("bar", '2', 0, ustar, "PAX0") + after
        << QStringList{afterEntry, QStringLiteral("bar l 0  -> PAX4/PAX4/long-linkpath-name")};
    // bsdtar lists "plain" with the time of the last header; the global
    // owner stays in force as our global header rules say.
    QTest::newRow("global header between two pax headers") << paxHeader({{"path", "dropped"}})
            + paxHeader({{"uname", "kept"}}, 'g') + paxHeader({{"mtime", "1"}}) + entryBlocks("plain", "data")
            + after << QStringList{afterEntry, QStringLiteral("plain f 4 data")};

    // A GNU volume label names the volume, no member: bsdtar lists only
    // "after". Data after a label is skipped as GNU tar and Python skip it
    // (bsdtar takes it as a damaged header).
    const QByteArray gnuMagic("ustar  \0", 8);
    QTest::newRow("volume label") << header("label", 'V', 0, gnuMagic) + after << QStringList{afterEntry};
    // The label has five bytes of data in one block. If they were not skipped, that block would be
    // read as a header.
    QTest::newRow("volume label with data")
        << header("label", 'V', 5, gnuMagic) + padded("label") + after << QStringList{afterEntry};
    QTest::newRow("volume label only") << header("label", 'V', 0, gnuMagic) << QStringList();

    // No data follows links, devices, FIFOs and directories whatever their
    // size field says; bsdtar reads on to "after" (so does Python, but it
    // reads data after an old-style directory of type '0').
    QTest::newRow("sized symlink") << header("sym", '2', 1000, ustar, "target") + after
                                   << QStringList{afterEntry, QStringLiteral("sym l 0  -> target")};
    // The entry column is what describeEntries() gives: devices and FIFOs count as kind f there,
    // and the trailing space stands before their empty data. A type '0' or NUL is a directory when
    // the name ends in a slash.
    const struct {
        const char *row;
        const char *name;
        char typeflag;
        const char *entry;
    } sized[] = {
        {"sized character device", "chr", '3', "chr f 0 "}, {"sized block device", "blk", '4', "blk f 0 "},
        {"sized fifo", "fifo", '6', "fifo f 0 "},           {"sized old-style directory", "dir/", '0', "dir d"},
        {"sized v7 directory", "dir/", '\0', "dir d"},      {"sized directory", "dir", '5', "dir d"},
    };
    for (const auto &s : sized) {
        // The size of 700 would cover two blocks, and none are there. Skipping them would jump
        // over the header of "after".
        QTest::newRow(s.row) << header(s.name, s.typeflag, 700) + after
                             << QStringList{afterEntry, QString::fromLatin1(s.entry)};
    }
}

// Records read as bsdtar reads the same bytes; its listing is quoted in
// the table.
void TarTest::readRecordsAsBsdtar()
{
    QFETCH(QByteArray, archive);
    QFETCH(QStringList, entries);
    archive += QByteArray(1024, '\0');
    QBuffer buffer(&archive);
    LumTar tar(&buffer);
    QVERIFY2(tar.open(QIODevice::ReadOnly), qPrintable(tar.errorString()));
    QCOMPARE(describeEntries(tar.directory()), entries);
    // Only the row with a global owner has an entry of this name, so the owner is checked where it
    // applies.
    if (tar.directory()->entry(QStringLiteral("plain"))) {
        QCOMPARE(tar.directory()->entry(QStringLiteral("plain"))->user(), QStringLiteral("kept"));
    }

    // the same through a pipe, which skips by reading
    SequentialDevice pipe(archive, 700);
    QVERIFY(pipe.open(QIODevice::ReadOnly));
    LumTar piped(&pipe);
    QVERIFY2(piped.open(QIODevice::ReadOnly), qPrintable(piped.errorString()));
    QCOMPARE(describeEntries(piped.directory()), entries);

    // and what is appended comes after the last member
    tar.close();
    QVERIFY(appendNew(&buffer));
    LumTar again(&buffer);
    QVERIFY(again.open(QIODevice::ReadOnly));
    QStringList appended = QStringList(entries) << QStringLiteral("appended f 3 new");
    // The descriptions come sorted by path, so the new line has to be sorted in; "after" stands
    // before "appended".
    appended.sort();
    QCOMPARE(describeEntries(again.directory()), appended);
}

void TarTest::readTimesAndAttributes_data()
{
    using Records = QList<QPair<QByteArray, QByteArray>>;
    QTest::addColumn<Records>("records");
    QTest::addColumn<QStringList>("expected");
    const QString none = QStringLiteral("none");
    const auto times = [](const QString &m, const QString &a, const QString &c) {
        return QStringList{QStringLiteral("mtime ") + m, QStringLiteral("atime ") + a, QStringLiteral("ctime ") + c};
    };
    // A time that no record gives is "none" for access and change. Rows without an mtime record
    // expect 1600000000, the time that header() puts in the field.
    QTest::newRow("whole seconds") << Records{{"mtime", "1600000000"}}
                                   << times(QStringLiteral("1600000000.000000000"), none, none);
    QTest::newRow("nanoseconds, as GNU tar writes them")
        << Records{{"mtime", "1798265628.005779718"}, {"atime", "1798265634.849780034"}, {"ctime", "1798265641.1"}}
        << times(QStringLiteral("1798265628.005779718"), QStringLiteral("1798265634.849780034"),
                 QStringLiteral("1798265641.100000000"));
    // The tenth digit is dropped, since a nanosecond is the smallest step that is kept.
    QTest::newRow("digits past nanoseconds dropped")
        << Records{{"mtime", "1600000000.1234567891"}} << times(QStringLiteral("1600000000.123456789"), none, none);
    // The time is kept as the second below plus positive nanoseconds, so -1.25 is expected as -2
    // and 750000000. A whole negative second such as -3 needs no such step.
    QTest::newRow("before the epoch") << Records{{"mtime", "-1.25"}, {"atime", "-3"}}
                                      << times(QStringLiteral("-2.750000000"), QStringLiteral("-3.000000000"), none);
    // the seconds of a broken fraction count, as the peers take them
    QTest::newRow("broken times") << Records{{"mtime", "5.5"}, {"atime", "x.5"}, {"ctime", "7.25e"}}
                                  << times(QStringLiteral("5.500000000"), none, QStringLiteral("7.250000000"));
    // The value holds a NUL, an equals sign and a line break, so the record must be split by its
    // length and at the first equals sign, and not at line ends.
    QTest::newRow("SCHILY.xattr") << Records{{"SCHILY.xattr.user.comment", "hello"},
                                             {"SCHILY.xattr.user.bin", QByteArray("\0\1\xff=\n", 5)}}
                                  << times(QStringLiteral("1600000000.000000000"), none, none)
            + QStringList{QStringLiteral("xattr user.bin=0001ff3d0a"), QStringLiteral("xattr user.comment=68656c6c6f")};
    // bsdtar writes both spellings; the base64 one is exact
    QTest::newRow("LIBARCHIVE.xattr") << Records{{"LIBARCHIVE.xattr.user.a%3Db%20c", "aGVsbG8"},
                                                 {"LIBARCHIVE.xattr.user.bin", "AAH/PQo"},
                                                 {"SCHILY.xattr.user.bin", "lossy"},
                                                 {"LIBARCHIVE.xattr.user.broken", "!!"}}
                                      << times(QStringLiteral("1600000000.000000000"), none, none)
            + QStringList{QStringLiteral("xattr user.a=b c=68656c6c6f"), QStringLiteral("xattr user.bin=0001ff3d0a")};
    QTest::newRow("GNU tar ACLs") << Records{{"SCHILY.acl.access",
                                              "user::rw-\nuser:1234:r--\ngroup::r--\nmask::r--\nother::r--\n"},
                                             {"SCHILY.acl.default", "user::rwx\ngroup::r-x\nother::---\n"}}
                                  << times(QStringLiteral("1600000000.000000000"), none, none)
            + QStringList{QStringLiteral("acl user::rw-\nuser:1234:r--\ngroup::r--\nmask::r--\nother::r--\n"),
                          QStringLiteral("default acl user::rwx\ngroup::r-x\nother::---\n")};
    // bsdtar: one line, its own order, numeric ids after the names
    QTest::newRow("bsdtar ACLs") << Records{{"SCHILY.acl.access",
                                             "user::rw-,group::r--,other::r--,user:1234:r--:1234,mask::r--"}}
                                 << times(QStringLiteral("1600000000.000000000"), none, none)
            + QStringList{QStringLiteral("acl user::rw-\nuser:1234:r--\ngroup::r--\nmask::r--\nother::r--\n")};
    // the attribute GNU tar stores beside the text, alone: read as the ACL
    const QByteArray binary = QByteArray::fromHex("02000000"
                                                  "01000600ffffffff"
                                                  "02000400d2040000"
                                                  "04000400ffffffff"
                                                  "10000400ffffffff"
                                                  "20000000ffffffff");
    // The attribute is expected as an ACL line and not as an xattr line, so it is turned into text
    // and not reported twice.
    QTest::newRow("ACL attribute only") << Records{{"SCHILY.xattr.system.posix_acl_access", binary}}
                                        << times(QStringLiteral("1600000000.000000000"), none, none)
            + QStringList{QStringLiteral("acl user::rw-\nuser:1234:r--\ngroup::r--\nmask::r--\nother::---\n")};
}

// pax times keep their nanoseconds; attributes and ACLs come in the forms
// the peers write them.
void TarTest::readTimesAndAttributes()
{
    using Records = QList<QPair<QByteArray, QByteArray>>;
    // The alias is needed because the comma in the full type would split the macro's arguments.
    // Its type must be the same as the one in the _data slot.
    QFETCH(Records, records);
    QFETCH(QStringList, expected);
    // The same records stand before a file and before a directory, since a pax header counts for
    // one member. Both entries must give the same lines.
    QByteArray archive = paxHeader(records) + header("file", '0', 3) + padded("abc") + paxHeader(records)
        + header("dir/", '5', 0) + QByteArray(1024, '\0');
    QBuffer buffer(&archive);
    LumTar tar(&buffer);
    QVERIFY2(tar.open(QIODevice::ReadOnly), qPrintable(tar.errorString()));
    const LumArchiveFile *file = tar.directory()->file(QStringLiteral("file"));
    QVERIFY(file);
    QCOMPARE(file->data(), QByteArray("abc"));
    QCOMPARE(describeExtras(file), expected);
    const LumArchiveEntry *dir = tar.directory()->entry(QStringLiteral("dir"));
    QVERIFY(dir && dir->isDirectory());
    QCOMPARE(describeExtras(dir), expected);
    // the date shows the milliseconds
    const qint64 ms = file->date().toMSecsSinceEpoch();
    // The seconds are rounded down as in describeExtras(), so that they can be compared with the
    // text before the point: -1250 milliseconds give -2, and the expected line starts with "mtime
    // -2.".
    QCOMPARE(QString::number(ms / 1000 - (ms % 1000 < 0 ? 1 : 0)),
             expected.first().section(QLatin1Char(' '), 1).section(QLatin1Char('.'), 0, 0));
    // Adding 1000 brings a negative remainder into the range from 0 to 999: -250 becomes 750, the
    // first three digits of the expected fraction.
    QCOMPARE((ms % 1000 + 1000) % 1000, expected.first().section(QLatin1Char('.'), 1).left(3).toLongLong());
}

// The tests need no display, so the main function sets up a core application. The moc file is
// included below because the class with Q_OBJECT is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TarTest)
#include "tst_tar_headers.moc"

// Writing zip: the exact record layout, appending and Zip64, threads, and
// what we write passing the checks of Info-ZIP, Python's zipfile, bsdtar and 7-Zip.

#include "testutil_zip.h"

#include <LumZip>
#include <LumZipFileEntry>

#include <QBuffer>
#include <QProcess>
#include <QRegularExpression>
#include <QThreadPool>
#include <QTemporaryDir>

#include "lumarchive_p.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace LumTest;

namespace {

// Reads a little-endian 16-bit field: bytes 05 03 give 0x0305. The casts to uchar matter because
// char may be signed, and a byte such as 0xFF would otherwise turn into -1 and fill the upper
// bits. Both at and at + 1 must lie inside b.
quint32 get16(const QByteArray &b, qsizetype at)
{
    return uchar(b.at(at)) | (uchar(b.at(at + 1)) << 8);
}

// Puts two 16-bit reads together, low half first, so 05 00 00 00 gives 5. get16() returns an
// unsigned value, so shifting a high half of 0x8000 or more by 16 does not overflow a signed int.
quint32 get32(const QByteArray &b, qsizetype at)
{
    return get16(b, at) | (get16(b, at + 2) << 16);
}

// Each member's Info-ZIP "ux" block, in hex, as "name central local"
// lines ("-" where there is none), in name order.
QByteArray unixIdBlocks(const QString &path)
{
    // zipfile gives the extra field of the central record, so the script goes to the local header
    // by hand: 30 fixed bytes, the name and extra lengths at offset 26, then it skips the name and
    // reads the extra bytes. ux() walks blocks of a 4-byte head (kind, length) plus data and
    // returns the whole block, head included, which is why the expected hex strings begin with
    // 7578, the bytes of 0x7875 in file order.
    const QString script =
        QStringLiteral("import struct, sys, zipfile\n"
                       "def ux(extra):\n"
                       "    i = 0\n"
                       "    while i + 4 <= len(extra):\n"
                       "        kind, n = struct.unpack_from('<HH', extra, i)\n"
                       "        if kind == 0x7875:\n"
                       "            return extra[i:i + 4 + n].hex()\n"
                       "        i += 4 + n\n"
                       "    return '-'\n"
                       "f = open(sys.argv[1], 'rb')\n"
                       "for i in sorted(zipfile.ZipFile(sys.argv[1]).infolist(), key=lambda i: i.filename):\n"
                       "    f.seek(i.header_offset); h = f.read(30); n, m = struct.unpack_from('<HH', h, 26)\n"
                       "    f.seek(n, 1)\n"
                       "    print(i.filename, ux(i.extra), ux(f.read(m)))\n");
    const ToolResult r = run(QStringLiteral("python3"), {QStringLiteral("-c"), script, path});
    // A failed script does not stop the test here. Its error text is shown as a warning, and the
    // caller's comparison then fails on the output that was not as expected.
    if (!r.ok()) {
        qWarning("%s", r.err.constData());
    }
    return r.out;
}

// The member the child below appends, and where it stops on the way.
constexpr int KilledMemberSize = 16 << 20;
// Kept as text and turned into a number by both sides: appendChild() makes the member's bytes from
// it, and appendKilled() makes the same bytes again to compare, so the 16 MiB need not be passed
// between the processes.
const QByteArray KilledMemberSeed = "7";
// The protocol between appendChild() and appendKilled(). The child prints these in order, the
// parent expects exactly this order, and appendKilled_data() uses the positions as the moments to
// kill at. A step added here needs a matching step() call in the child.
const QList<QByteArray> AppendSteps = {"opened", "half written", "member written", "small written", "closing"};

// Lists files and folders of the archive by full path, sorted so that callers can compare with a
// literal list. If the archive cannot be opened, the list holds one string with the reason, so a
// failed comparison shows the cause instead of an empty list.
QStringList entryNames(const QString &path)
{
    LumZip zip(path);
    if (!zip.open(QIODevice::ReadOnly)) {
        return {QStringLiteral("cannot open: ") + zip.errorString()};
    }
    QStringList names = LumTest::flatten(zip.directory()).keys();
    names.sort();
    return names;
}

// The child of appendKilled(): appends a large member and a small one to
// the zip at argv[2], telling each step on stdout and going on only when a
// line arrives on stdin.
int appendChild(char **argv)
{
    // Announces a step and blocks until the parent answers. The flush is needed because stdout is
    // a pipe here and would be buffered, leaving both sides waiting for each other. At end of
    // input fgets() returns null, step() gives false, and the child stops adding members.
    const auto step = [](const QByteArray &what) {
        std::printf("%s\n", what.constData());
        std::fflush(stdout);
        char line[16];
        return std::fgets(line, sizeof line, stdin) != nullptr;
    };
    LumZip zip(QString::fromLocal8Bit(argv[2]));
    zip.setThreadCount(2);
    // Exit code 3 means the archive could not be opened or the parent gave no go-ahead after the
    // first step; 1, below, means a later failure.
    if (!zip.open(QIODevice::ReadWrite) || !step(AppendSteps.at(0))) {
        return 3;
    }
    const QByteArray big = noiseBytes(KilledMemberSize, KilledMemberSeed.toUInt());
    const qsizetype half = big.size() / 2;
    // The member is written in two halves of 8 MiB with a step between them, so that the parent
    // can kill the child while a member is open and its final size and checksum are not yet
    // written.
    bool ok = zip.prepareWriting(QStringLiteral("big.bin"), QString(), QString(), big.size());
    ok = ok && zip.writeData(big.constData(), half) && step(AppendSteps.at(1));
    ok = ok && zip.writeData(big.constData() + half, big.size() - half) && zip.finishWriting(big.size());
    // Each stage runs only if the ones before it succeeded, so after a failure no further step is
    // announced and the parent, waiting for a line, sees the child end.
    ok = ok && step(AppendSteps.at(2)) && zip.writeFile(QStringLiteral("small.txt"), "small");
    // Nothing is written between these two steps. The answer to the last one lets the child go
    // straight into close(), which is how the parent can aim a kill at the closing itself.
    ok = ok && step(AppendSteps.at(3)) && step(AppendSteps.at(4));
    // close() stands on the left so that it runs even when ok is already false; with the operands
    // swapped, a failed write would skip it.
    ok = zip.close() && ok;
    return ok ? 0 : 1;
}

} // namespace

// Qt Test runs the private slots in the order they are declared, initTestCase() first, and calls a
// test once for each row of the slot with the same name and _data. The tests share the folder
// m_tmp from the fixture, so each uses file names of its own there or clears its subfolder first.
class TestZip : public QObject, protected LumTest::ZipFixture
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    // Record layout of what we write
    void helloLayout_data();
    void helloLayout();
    void writeSettings();
    void samePathTwice();
    void symlinkIsStored();
    void directoryRecord();
    void outOfRangeDates();
    void refusedWrites();

    void unsafeNamesWritten_data();
    void unsafeNamesWritten();

    void sameBytesAnyThreads();
    void sameTreeAnyThreads_data();
    void sameTreeAnyThreads();
    void threadedWriteFails_data();
    void threadedWriteFails();
    void manySmallStoredFiles();

    // Appending and Zip64
    void appendKeepsRecords();
    void appendToToolArchive();
    void manyEntriesUseZip64();
    void largeEntryUsesZip64_data();
    void largeEntryUsesZip64();
    void appendToEmptyFile();
    void appendReplacesFile_data();
    void appendReplacesFile();
    void appendInReadOnlyFolder();
    void appendKilled_data();
    void appendKilled();
    void overAnnouncedSize();

    void ownersFromNames_data();
    void ownersFromNames();
    void localOwnersAsInfoZip();
    void toolsAcceptOurs_data();
    void toolsAcceptOurs();
    void otherMethodsAsToolsRead_data();
    void otherMethodsAsToolsRead();
};

void TestZip::initTestCase()
{
    prepare();
}

void TestZip::helloLayout_data()
{
    QTest::addColumn<int>("extraField");
    QTest::addColumn<int>("totalSize");
    // 121 is the sum of the records: local header 30 + name 9 + data 5 = 44, central record 46 + 9
    // = 55, end record 22. With timestamps the local header grows by 17 and the central record by
    // 9, which gives 147.
    QTest::newRow("no extra field") << int(LumZip::NoTimestampField) << 121;
    QTest::newRow("timestamp field") << int(LumZip::TimestampField) << 147;
}

// Writes one stored member into memory and checks nearly each field at its offset, then reads the
// same bytes back through the reader. The checks work by fixed offsets, shifted by the sizes of
// the extra fields, so a change to the length of one record moves the expected place of what
// follows.
void TestZip::helloLayout()
{
    QFETCH(int, extraField);
    QFETCH(int, totalSize);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    LumZip zip(&buffer);
    // Stored keeps the five data bytes readable in the file and makes both size fields 5, so the
    // offsets below can be worked out by hand.
    zip.setCompression(LumZip::Stored);
    zip.setExtraField(LumZip::ExtraField(extraField));
    QVERIFY(zip.open(QIODevice::WriteOnly));
    const QDateTime mtime(QDate(2024, 3, 5), QTime(10, 20, 30));
    // One minute apart from mtime, so that swapped access and modification times in the extra
    // field would show.
    const QDateTime atime = mtime.addSecs(60);
    // User and group are left empty, so no owner block is added and the extra field holds the
    // timestamps alone.
    QVERIFY(zip.writeFile(QStringLiteral("hello.txt"), "hello", 0100644, QString(), QString(), atime, mtime));
    QVERIFY(zip.close());

    QCOMPARE(bytes.size(), totalSize);
    // Local: a 4-byte head, one flag byte and three 4-byte times make 17. Central: the same head
    // and flag byte but one time make 9. The test of extraField relies on NoTimestampField being
    // 0.
    const int e = extraField ? 17 : 0;
    const int ce = extraField ? 9 : 0;
    const quint32 crc = LumTest::crc32("hello");
    QVERIFY(!bytes.contains("CRCq") && !bytes.contains("CSIZ") && !bytes.contains("USIZ"));
    // Local header
    QCOMPARE(bytes.left(4), QByteArray("PK\3\4"));
    QCOMPARE(get16(bytes, 4), 20u);
    QCOMPARE(get16(bytes, 6), 0x0800u); // names are UTF-8 here
    QCOMPARE(get16(bytes, 8), 0u);
    // DOS time packs hours, minutes and seconds divided by two, so 30 seconds become 15: 20480 +
    // 640 + 15 = 21135.
    QCOMPARE(get16(bytes, 10), (10u << 11) | (20u << 5) | 15u);
    // DOS dates count years from 1980, so 2024 is 44: 22528 + 96 + 5 = 22629.
    QCOMPARE(get16(bytes, 12), (44u << 9) | (3u << 5) | 5u);
    QCOMPARE(get32(bytes, 14), crc);
    QCOMPARE(get32(bytes, 18), 5u);
    QCOMPARE(get32(bytes, 22), 5u);
    QCOMPARE(get16(bytes, 26), 9u);
    QCOMPARE(get16(bytes, 28), quint32(e));
    QCOMPARE(bytes.mid(30, 9), QByteArray("hello.txt"));
    if (extraField) {
        // The octal \15 is the length 13, one flag byte and three times of four bytes. The
        // explicit 5 is needed because the literal contains a NUL, at which the text would
        // otherwise end.
        QCOMPARE(bytes.mid(39, 5), QByteArray("UT\15\0\7", 5));
        QCOMPARE(get32(bytes, 44), quint32(mtime.toSecsSinceEpoch()));
        QCOMPARE(get32(bytes, 48), quint32(atime.toSecsSinceEpoch()));
        QCOMPARE(get32(bytes, 52), quint32(mtime.toSecsSinceEpoch())); // no creation time given
    }
    // The data follows the name and the extra field directly: at 39 without timestamps, at 56 with
    // them.
    QCOMPARE(bytes.mid(39 + e, 5), QByteArray("hello"));
    // Central record
    const int c = 44 + e;
    QCOMPARE(bytes.mid(c, 4), QByteArray("PK\1\2"));
    // The high byte 3 names Unix as the system of origin, which is what tells a reader to look for
    // a file mode in the attributes checked below.
    QCOMPARE(get16(bytes, c + 4), 0x0314u);
    QCOMPARE(get16(bytes, c + 6), 20u);
    QCOMPARE(get16(bytes, c + 8), 0x0800u);
    QCOMPARE(get16(bytes, c + 10), 0u);
    // Time and date are compared with the local header, whose values were checked above, since the
    // two records must agree.
    QCOMPARE(get16(bytes, c + 12), get16(bytes, 10));
    QCOMPARE(get16(bytes, c + 14), get16(bytes, 12));
    QCOMPARE(get32(bytes, c + 16), crc);
    QCOMPARE(get32(bytes, c + 20), 5u);
    QCOMPARE(get32(bytes, c + 24), 5u);
    QCOMPARE(get16(bytes, c + 28), 9u);
    QCOMPARE(get16(bytes, c + 30), quint32(ce));
    QCOMPARE(get16(bytes, c + 32), 0u);
    // The Unix mode with its file type bits sits in the upper half of the external attributes:
    // 0100644 is 0x81A4, giving 0x81A40000. The u suffix keeps the shift out of signed overflow.
    QCOMPARE(get32(bytes, c + 38), 0100644u << 16);
    // The offset of the member's local header, 0 because it is the first thing in the file.
    QCOMPARE(get32(bytes, c + 42), 0u);
    QCOMPARE(bytes.mid(c + 46, 9), QByteArray("hello.txt"));
    if (extraField) {
        // The length here is 5, for the flag byte and one time, yet the flag byte is still 7: it
        // repeats the flags of the local header, while the central copy carries the modification
        // time alone.
        QCOMPARE(bytes.mid(c + 55, 5), QByteArray("UT\5\0\7", 5));
        QCOMPARE(get32(bytes, c + 60), quint32(mtime.toSecsSinceEpoch()));
    }
    // End record
    const int end = c + 55 + ce;
    // The end record starts at 99 without timestamps and at 125 with them; its 22 bytes bring the
    // totals to 121 and 147.
    QCOMPARE(bytes.mid(end, 4), QByteArray("PK\5\6"));
    QCOMPARE(get16(bytes, end + 8), 1u);
    QCOMPARE(get16(bytes, end + 10), 1u);
    // Size of the central directory, then its offset: 55 and 44 without timestamps, 64 and 61 with
    // them. The two add up to the start of the end record.
    QCOMPARE(get32(bytes, end + 12), quint32(55 + ce));
    QCOMPARE(get32(bytes, end + 16), quint32(44 + e));
    // The archive comment is empty, so the end record is exactly the last 22 bytes. Other tests
    // count on this when they read fields from the end, such as the member count at size - 12.
    QCOMPARE(get16(bytes, end + 20), 0u);

    OpenedZip back(bytes);
    QVERIFY(back.ok);
    const LumZipFileEntry *f = back.file(QStringLiteral("hello.txt"));
    QVERIFY(f);
    QCOMPARE(f->data(), QByteArray("hello"));
    QCOMPARE(f->crc32(), static_cast<unsigned long>(crc));
    QCOMPARE(f->date(), mtime); // an even second: the DOS fields hold it exactly too
}

void TestZip::writeSettings()
{
    // This archive is never opened; it serves to check the defaults and that the setters work
    // before open().
    LumZip zip(QStringLiteral("unused.zip"));
    QCOMPARE(zip.compression(), LumZip::Deflated);
    QCOMPARE(zip.extraField(), LumZip::NoTimestampField);
    zip.setCompression(LumZip::Stored);
    QCOMPARE(zip.compression(), LumZip::Stored);
    // A value that is neither of the two named settings is kept as given rather than rejected; the
    // second half of the test shows what it does to the output.
    zip.setExtraField(LumZip::ExtraField(5));
    QCOMPARE(int(zip.extraField()), 5);

    // A value other than 1 writes no extra field; stored sizes match.
    QByteArray bytes;
    QBuffer buffer(&bytes);
    LumZip out(&buffer);
    out.setExtraField(LumZip::ExtraField(5));
    out.setCompression(LumZip::Stored);
    QVERIFY(out.open(QIODevice::WriteOnly));
    QVERIFY(out.writeFile(QStringLiteral("a.txt"), QByteArray(1000, 'a')));
    // The method may change between members: a.txt, already written, must stay stored while b.txt
    // is deflated.
    out.setCompression(LumZip::Deflated);
    QVERIFY(out.writeFile(QStringLiteral("b.txt"), QByteArray(1000, 'b')));
    QVERIFY(out.close());
    // Offset 28 is the extra field length in the first local header.
    QCOMPARE(get16(bytes, 28), 0u);
    OpenedZip back(bytes);
    QVERIFY(back.ok);
    const LumZipFileEntry *a = back.file(QStringLiteral("a.txt"));
    const LumZipFileEntry *b = back.file(QStringLiteral("b.txt"));
    QVERIFY(a && b);
    QCOMPARE(a->encoding(), 0);
    QCOMPARE(a->compressedSize(), a->size());
    QCOMPARE(b->encoding(), 8);
    // A thousand equal bytes must shrink to under a tenth, which shows that the data was really
    // deflated and not just labelled so.
    QVERIFY(b->compressedSize() < 100);
    QCOMPARE(b->data(), QByteArray(1000, 'b'));
}

// Writing a path a second time replaces the member both in the tree and in the central directory.
// The folder d must list x.txt once, and the reader must get the second copy.
void TestZip::samePathTwice()
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    LumZip zip(&buffer);
    QVERIFY(zip.open(QIODevice::WriteOnly));
    QVERIFY(zip.writeFile(QStringLiteral("d/x.txt"), "first copy"));
    QVERIFY(zip.writeFile(QStringLiteral("other"), "o"));
    QVERIFY(zip.writeFile(QStringLiteral("d/x.txt"), "second copy"));
    QCOMPARE(zip.directory()->entry(QStringLiteral("d"))->isDirectory(), true);
    QCOMPARE(static_cast<const LumArchiveDirectory *>(zip.directory()->entry(QStringLiteral("d")))->entries(),
             QStringList{QStringLiteral("x.txt")});
    QVERIFY(zip.close());

    OpenedZip back(bytes);
    QVERIFY(back.ok);
    QCOMPARE(back.file(QStringLiteral("d/x.txt"))->data(), QByteArray("second copy"));
    // Three members were written, but the total count, 12 bytes before the end of the file, is 2:
    // the replaced first copy has no central record.
    QCOMPARE(get16(bytes, bytes.size() - 12), 2u); // two central records
}

// A link's target is its data and is stored uncompressed although the archive is set to deflate.
// The setting itself must survive, so the ordinary file written after the link is deflated again.
void TestZip::symlinkIsStored()
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    LumZip zip(&buffer);
    QVERIFY(zip.open(QIODevice::WriteOnly));
    QVERIFY(zip.writeSymLink(QStringLiteral("ln"), QStringLiteral("target/file"), QString(), QString(), 0777));
    QCOMPARE(zip.compression(), LumZip::Deflated);
    QVERIFY(zip.writeFile(QStringLiteral("f"), QByteArray(100, 'f')));
    QVERIFY(zip.close());
    OpenedZip back(bytes);
    QVERIFY(back.ok);
    const LumZipFileEntry *ln = back.file(QStringLiteral("ln"));
    QVERIFY(ln);
    QCOMPARE(ln->encoding(), 0);
    // The permissions passed were 0777; the writer adds the symbolic link type bits, and the
    // reader gives back both.
    QCOMPARE(ln->permissions(), mode_t(0120777));
    QCOMPARE(ln->symLinkTarget(), QStringLiteral("target/file"));
    QCOMPARE(ln->data(), QByteArray("target/file"));
    QCOMPARE(back.file(QStringLiteral("f"))->encoding(), 8);
}

void TestZip::directoryRecord()
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    LumZip zip(&buffer);
    QVERIFY(zip.open(QIODevice::WriteOnly));
    QVERIFY(zip.writeDir(QStringLiteral("dir"), QString(), QString(), 0750));
    QVERIFY(zip.close());
    // Finds the first central record by its signature. It cannot be at 0, since the folder's local
    // header comes first.
    const qsizetype central = bytes.indexOf("PK\1\2");
    QVERIFY(central > 0);
    // The name was given as "dir"; the slash added at the end is what marks a member as a folder
    // in a zip.
    QCOMPARE(bytes.mid(central + 46, 4), QByteArray("dir/"));
    // The upper half of the attributes holds 0750 with the folder type bits 040000 added.
    QCOMPARE(get32(bytes, central + 38) >> 16, 040750u);
    OpenedZip back(bytes);
    QVERIFY(back.ok);
    const LumArchiveEntry *dir = back.zip->directory()->entry(QStringLiteral("dir"));
    QVERIFY(dir && dir->isDirectory());
    QCOMPARE(dir->permissions(), mode_t(040750));
}

void TestZip::outOfRangeDates()
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    LumZip zip(&buffer);
    QVERIFY(zip.open(QIODevice::WriteOnly));
    // Taken before the writes, so that the date given to the undated member can be measured
    // against it.
    const QDateTime before = QDateTime::currentDateTime();
    QVERIFY(zip.writeFile(QStringLiteral("old"), "x", 0100644, QString(), QString(), QDateTime(),
                          QDateTime(QDate(1970, 1, 1), QTime(0, 0))));
    // With no time passed, the member gets the time of writing.
    QVERIFY(zip.writeFile(QStringLiteral("undated"), "y"));
    QVERIFY(zip.close());
    OpenedZip back(bytes);
    QVERIFY(back.ok);
    // Clamped to the first DOS date rather than wrapped into another century.
    QCOMPARE(back.file(QStringLiteral("old"))->date(), QDateTime(QDate(1980, 1, 1), QTime(0, 0)));
    // DOS times come in steps of two seconds, and the writing itself takes a moment, so the date
    // may differ a little from the clock.
    QVERIFY(qAbs(back.file(QStringLiteral("undated"))->date().secsTo(before)) <= 4);
}

// Goes through three states: an archive opened for reading refuses a write and says why, one
// opened for writing starts empty whatever its device holds, and one not yet opened refuses
// prepareWriting() with a message of its own.
void TestZip::refusedWrites()
{
    OpenedZip ro(makeZip({Member{"a", "data"}}));
    QVERIFY(ro.ok);
    QVERIFY(!ro.zip->writeFile(QStringLiteral("b"), "x"));
    QCOMPARE(ro.zip->errorString(), QStringLiteral("Application error: attempted to write into non-writable ZIP file"));

    // Opening for writing reads nothing of what the device holds.
    QByteArray old = makeZip({Member{"a", "data"}});
    QBuffer buffer(&old);
    LumZip fresh(&buffer);
    QVERIFY(fresh.open(QIODevice::WriteOnly));
    QVERIFY(fresh.directory()->entries().isEmpty());
    QVERIFY(fresh.writeFile(QStringLiteral("b"), "new"));
    QVERIFY(fresh.close());
    OpenedZip back(old);
    QVERIFY(back.ok);
    // The old member "a" is gone, so what the buffer held before was replaced and not added to.
    QCOMPARE(back.zip->directory()->entries(), QStringList{QStringLiteral("b")});

    LumZip closed(QStringLiteral("never-opened.zip"));
    QVERIFY(!closed.prepareWriting(QStringLiteral("b"), QString(), QString(), 0));
    QCOMPARE(closed.errorString(),
             QStringLiteral("Application error: ZIP file must be open before being written into"));
}

void TestZip::manySmallStoredFiles()
{
    // Opening keeps the facts of each member, never the members' bytes: the
    // links' targets are read when their central record is.
    QList<Member> members;
    for (int i = 0; i < 2000; ++i) {
        Member m{"f" + QByteArray::number(i), QByteArray(4000, char('a' + i % 26))};
        // One member in a hundred is a symbolic link, 20 of 2000, with its own number in the
        // target. A target read from the wrong place would thus give a different number.
        if (i % 100 == 0) {
            m.data = "target" + QByteArray::number(i);
            m.mode = 0120777;
        }
        members.append(m);
    }
    OpenedZip z(makeZip(members));
    QVERIFY(z.ok);
    QCOMPARE(z.zip->directory()->entries().size(), 2000);
    // 300 is a multiple of 100 and therefore a link, while 301 is an ordinary file: 301 % 26 is
    // 15, so its 4000 bytes are the letter p.
    QCOMPARE(z.file(QStringLiteral("f300"))->symLinkTarget(), QStringLiteral("target300"));
    QCOMPARE(z.file(QStringLiteral("f301"))->data(), QByteArray(4000, char('a' + 301 % 26)));
}

// Works in separate sessions on one file: create, append, then open and close without a change.
// Each LumZip lives in its own block, so it is gone before the next one opens the file.
void TestZip::appendKeepsRecords()
{
    const QString path = m_tmp.filePath(QStringLiteral("append.zip"));
    {
        LumZip zip(path);
        QVERIFY(zip.open(QIODevice::WriteOnly));
        QVERIFY(zip.writeDir(QStringLiteral("dir")));
        QVERIFY(zip.writeFile(QStringLiteral("dir/one.txt"), QByteArray(5000, '1')));
        QVERIFY(zip.writeFile(QStringLiteral("replace.txt"), "old"));
        QVERIFY(zip.close());
    }
    const qint64 before = QFileInfo(path).size();
    {
        LumZip zip(path);
        QVERIFY(zip.open(QIODevice::ReadWrite));
        QVERIFY(zip.writeFile(QStringLiteral("dir/two.txt"), "2"));
        // Replaces a member from the earlier session, so the final count below is four: dir/,
        // dir/one.txt, dir/two.txt and the new replace.txt.
        QVERIFY(zip.writeFile(QStringLiteral("replace.txt"), "new"));
        QVERIFY(zip.close());
    }
    {
        // Appending nothing rewrites the same central directory and cuts
        // nothing else off.
        const qint64 size = QFileInfo(path).size();
        LumZip zip(path);
        QVERIFY(zip.open(QIODevice::ReadWrite));
        QVERIFY(zip.close());
        QCOMPARE(QFileInfo(path).size(), size);
        // Shows that the append really added to the file; without this, equal sizes before and
        // after the empty session would prove little.
        QVERIFY(size > before);
    }
    const QByteArray bytes = LumTest::readFile(path);
    // With no archive comment the end record starts 22 bytes before the end of the file.
    QCOMPARE(bytes.mid(bytes.size() - 22, 4), QByteArray("PK\5\6"));
    QCOMPARE(get16(bytes, bytes.size() - 12), 4u);
    // The offset of the central directory (size - 6) plus its length (size - 10) must equal the
    // start of the end record. A gap or leftover bytes from the earlier directory would break this
    // sum.
    QCOMPARE(qint64(get32(bytes, bytes.size() - 6)) + get32(bytes, bytes.size() - 10), qint64(bytes.size() - 22));

    LumZip zip(path);
    QVERIFY(zip.open(QIODevice::ReadOnly));
    QVERIFY(zip.directory()->entry(QStringLiteral("dir"))->isDirectory());
    QCOMPARE(zip.directory()->file(QStringLiteral("dir/one.txt"))->data(), QByteArray(5000, '1'));
    QCOMPARE(zip.directory()->file(QStringLiteral("dir/two.txt"))->data(), QByteArray("2"));
    QCOMPARE(zip.directory()->file(QStringLiteral("replace.txt"))->data(), QByteArray("new"));
    // The tools are asked for here and not at the top, so the checks above run on a machine
    // without them too.
    LUM_REQUIRE_TOOL("unzip");
    LUM_REQUIRE_TOOL("zipinfo");
    QVERIFY(LumTest::run(QStringLiteral("unzip"), {QStringLiteral("-tq"), path}).ok());
    const QByteArray listing = LumTest::run(QStringLiteral("zipinfo"), {QStringLiteral("-1"), path}).out;
    // zipinfo lists the central directory in its own order, one name to a line. replace.txt must
    // appear once, although the file was given two members of that name.
    QCOMPARE(listing, QByteArray("dir/\ndir/one.txt\ndir/two.txt\nreplace.txt\n"));
}

void TestZip::appendToToolArchive()
{
    LUM_REQUIRE_TOOL("zip");
    LUM_REQUIRE_TOOL("unzip");
    LUM_REQUIRE_TOOL("zipinfo");
    const QString work = m_tmp.filePath(QStringLiteral("append-tool"));
    // Left-over files would interfere: zip updates an archive that already exists, and unzip asks
    // before overwriting.
    QDir(work).removeRecursively();
    QVERIFY(QDir().mkpath(work));
    const QString path = work + QStringLiteral("/t.zip");
    // The command runs in the folder that holds tree, so the names start with "tree/". The y
    // option stores symbolic links as links, which the comparison at the end needs.
    QVERIFY(LumTest::run(QStringLiteral("zip"), {QStringLiteral("-qry"), path, QStringLiteral("tree")},
                         m_tmp.filePath(QStringLiteral("src")))
                .ok());
    const QByteArray listed = LumTest::run(QStringLiteral("zipinfo"), {QStringLiteral("-1"), path}).out;
    {
        LumZip zip(path);
        QVERIFY(zip.open(QIODevice::ReadWrite));
        QVERIFY(zip.writeFile(QStringLiteral("added.txt"), "added"));
        QVERIFY(zip.close());
    }
    QVERIFY(LumTest::run(QStringLiteral("unzip"), {QStringLiteral("-tq"), path}).ok());
    // The listing from before the append must come back unchanged with one name after it, so the
    // foreign records keep their names and their order.
    QCOMPARE(LumTest::run(QStringLiteral("zipinfo"), {QStringLiteral("-1"), path}).out, listed + "added.txt\n");
    compareWithInfoZip(path);
    QVERIFY(LumTest::run(QStringLiteral("unzip"), {QStringLiteral("-q"), path}, work).ok());
    // Compares the extracted files with the source tree, which shows that the members written by
    // zip are still intact after our append.
    QCOMPARE(diskTree(work + QStringLiteral("/tree"), LinkText::AsStored), diskTree(m_tree, LinkText::AsStored));
}

// The plain end record counts members in 16 bits, so 70000 members do not fit and the count has to
// move to the Zip64 end record.
void TestZip::manyEntriesUseZip64()
{
    LUM_REQUIRE_TOOL("unzip");
    LUM_REQUIRE_TOOL("python3");
    const QString path = m_tmp.filePath(QStringLiteral("many.zip"));
    const int count = 70000;
    {
        LumZip zip(path);
        zip.setCompression(LumZip::Stored);
        QVERIFY(zip.open(QIODevice::WriteOnly));
        for (int i = 0; i < count; ++i) {
            // Each file holds its own number, so reading any one of them shows whether its offset
            // is right.
            const QByteArray data = QByteArray::number(i);
            QVERIFY(zip.writeFile(QStringLiteral("d%1/f%2").arg(i % 10).arg(i), data));
        }
        QVERIFY(zip.close());
    }
    const QByteArray bytes = LumTest::readFile(path);
    // 0xFFFF in the plain record sends readers to the Zip64 record, whose signature is looked for
    // next.
    QCOMPARE(get16(bytes, bytes.size() - 12), 0xFFFFu);
    QVERIFY(bytes.contains("PK\6\6"));
    LumZip zip(path);
    QVERIFY(zip.open(QIODevice::ReadOnly));
    // 69997 % 10 is 7, which puts this member in folder d7. It lies beyond the first 65535
    // members, so finding it needs the full count.
    QCOMPARE(zip.directory()->file(QStringLiteral("d7/f69997"))->data(), QByteArray("69997"));
    const LumTest::ToolResult py =
        LumTest::run(QStringLiteral("python3"),
                     {QStringLiteral("-c"),
                      QStringLiteral("import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\n"
                                     "assert z.testzip() is None\nprint(len(z.infolist()))"),
                      path});
    QVERIFY2(py.ok(), py.err.constData());
    // Python counts the members on its own, so an error shared by our writer and reader would
    // still show.
    QCOMPARE(py.out.trimmed(), QByteArray::number(count));
    QVERIFY(LumTest::run(QStringLiteral("unzip"), {QStringLiteral("-tq"), path}).ok());
}

void TestZip::largeEntryUsesZip64_data()
{
    QTest::addColumn<bool>("announced");
    QTest::newRow("size announced") << true;
    QTest::newRow("size not announced") << false;
}

void TestZip::largeEntryUsesZip64()
{
    // A stored member just over 4 GiB: its sizes and the following member's
    // offset need Zip64 fields. Without an announced size the local header
    // has no room for them, and a Zip64 data descriptor carries them.
    QFETCH(bool, announced);
    LUM_REQUIRE_TOOL("python3");
    LUM_REQUIRE_TOOL("unzip");
    const QString path = m_tmp.filePath(QStringLiteral("large.zip"));
    // 4096 bytes more than a 32-bit size field can count up to; the next member's header then lies
    // beyond that limit as well.
    const qint64 big = 0x100000000LL + 4096;
    {
        LumZip zip(path);
        zip.setCompression(LumZip::Stored);
        QVERIFY(zip.open(QIODevice::WriteOnly));
        // 0 stands for a size not known beforehand. finishWriting() below gives the true size in
        // both rows.
        QVERIFY(zip.prepareWriting(QStringLiteral("big.bin"), QString(), QString(), announced ? big : 0));
        const QByteArray zeros(1 << 22, '\0');
        // Writes 1024 full blocks of 4 MiB and a last one of 4096 bytes. left goes below zero
        // after that block, which ends the loop.
        for (qint64 left = big; left > 0; left -= zeros.size()) {
            QVERIFY(zip.writeData(zeros.constData(), qMin<qint64>(left, zeros.size())));
        }
        QVERIFY(zip.finishWriting(big));
        QVERIFY(zip.writeFile(QStringLiteral("after.txt"), "after"));
        QVERIFY(zip.close());
    }
    {
        LumZip zip(path);
        QVERIFY2(zip.open(QIODevice::ReadOnly), qPrintable(zip.errorString()));
        // A null result passes through static_cast unchanged, so the check on the next line still
        // catches a missing member.
        const auto *f = static_cast<const LumZipFileEntry *>(zip.directory()->file(QStringLiteral("big.bin")));
        QVERIFY(f);
        QCOMPARE(f->size(), big);
        QCOMPARE(f->compressedSize(), big);
        const auto *after = static_cast<const LumZipFileEntry *>(zip.directory()->file(QStringLiteral("after.txt")));
        // Confirms that the case is reached: the member after the big one starts past the 32-bit
        // range, so its offset had to be read from a Zip64 field.
        QVERIFY(after->headerStart() > 0xFFFFFFFFLL);
        QCOMPARE(after->data(), QByteArray("after"));
    }
    const LumTest::ToolResult py =
        LumTest::run(QStringLiteral("python3"),
                     {QStringLiteral("-c"),
                      QStringLiteral("import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\n"
                                     "print(z.getinfo('big.bin').file_size, z.read('after.txt').decode())"),
                      path});
    QVERIFY2(py.ok(), py.err.constData());
    QCOMPARE(py.out.trimmed(), QByteArray::number(big) + " after");
    const LumTest::ToolResult unzip =
        LumTest::run(QStringLiteral("unzip"), {QStringLiteral("-p"), path, QStringLiteral("after.txt")});
    QCOMPARE(unzip.out, QByteArray("after"));
    // Gives back more than 4 GiB at once, as the tests that follow go on using the same folder.
    QFile::remove(path);
}

// A file of zero bytes has no end record, yet opening it to append must treat it as an archive
// without members and not as a damaged one.
void TestZip::appendToEmptyFile()
{
    const QString path = m_tmp.filePath(QStringLiteral("empty-append.zip"));
    QVERIFY(LumTest::writeFile(path, QByteArray()));
    {
        LumZip zip(path);
        QVERIFY(zip.open(QIODevice::ReadWrite));
        QVERIFY(zip.writeFile(QStringLiteral("first.txt"), "first"));
        QVERIFY(zip.close());
    }
    LumZip zip(path);
    QVERIFY(zip.open(QIODevice::ReadOnly));
    QCOMPARE(zip.directory()->file(QStringLiteral("first.txt"))->data(), QByteArray("first"));
}

void TestZip::overAnnouncedSize()
{
    // A file announced near 4 GiB gets a Zip64 field it turns out not to need.
    LUM_REQUIRE_TOOL("unzip");
    LUM_REQUIRE_TOOL("python3");
    const QString path = m_tmp.filePath(QStringLiteral("over-announced.zip"));
    {
        LumZip zip(path);
        QVERIFY(zip.open(QIODevice::WriteOnly));
        // 0xFFFFFFF0 is 15 below the largest 32-bit value, while nine bytes follow. The local
        // header is laid out for the announced size before the real one is known.
        QVERIFY(zip.prepareWriting(QStringLiteral("small.txt"), QString(), QString(), 0xFFFFFFF0LL));
        QVERIFY(zip.writeData("only this", 9));
        QVERIFY(zip.finishWriting(9));
        // A second member shows that whatever was set aside in the first header did not shift what
        // comes after it.
        QVERIFY(zip.writeFile(QStringLiteral("next.txt"), "next"));
        QVERIFY(zip.close());
    }
    LumZip zip(path);
    QVERIFY(zip.open(QIODevice::ReadOnly));
    QCOMPARE(zip.directory()->file(QStringLiteral("small.txt"))->data(), QByteArray("only this"));
    QCOMPARE(zip.directory()->file(QStringLiteral("next.txt"))->data(), QByteArray("next"));
    const LumTest::ToolResult unzip = LumTest::run(QStringLiteral("unzip"), {QStringLiteral("-t"), path});
    QVERIFY2(unzip.ok(), unzip.out.constData());
    const LumTest::ToolResult py = LumTest::run(
        QStringLiteral("python3"),
        {QStringLiteral("-c"),
         QStringLiteral("import sys, zipfile\nassert zipfile.ZipFile(sys.argv[1]).testzip() is None"), path});
    QVERIFY2(py.ok(), py.err.constData());
}

// block is the hex that unixIdBlocks() should print, with "-" for no block. uid and gid are what
// the reader should report, with -1 for none. The rows with one unknown name show that a single
// known id is not written alone.
void TestZip::ownersFromNames_data()
{
    QTest::addColumn<int>("extraField");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("group");
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<qint64>("uid");
    QTest::addColumn<qint64>("gid");
    // Held as int because Qt Test requires each value to have the type its column was declared
    // with, and an enum value would not match.
    const int ut = LumZip::TimestampField;
    const QString nobody = QStringLiteral("nobody");
    const QString nogroup = QStringLiteral("nogroup");
    const QString root = QStringLiteral("root");
    // 75780b00 is the head, with a length of 11. After the version byte each id has a size byte
    // and four bytes, low byte first: feff0000 is 0xFFFE, or 65534.
    QTest::newRow("nobody") << ut << nobody << nogroup << QByteArray("75780b000104feff000004feff0000") << qint64(65534)
                            << qint64(65534);
    QTest::newRow("root") << ut << root << root << QByteArray("75780b000104000000000400000000") << qint64(0)
                          << qint64(0);
    QTest::newRow("unknown user") << ut << QStringLiteral("lum-no-such-user") << root << QByteArray("-") << qint64(-1)
                                  << qint64(-1);
    QTest::newRow("unknown group") << ut << nobody << QStringLiteral("lum-no-such-group") << QByteArray("-")
                                   << qint64(-1) << qint64(-1);
    QTest::newRow("no names") << ut << QString() << QString() << QByteArray("-") << qint64(-1) << qint64(-1);
    // As zip -X: no extra field at all.
    QTest::newRow("no extra fields") << int(LumZip::NoTimestampField) << nobody << nogroup << QByteArray("-")
                                     << qint64(-1) << qint64(-1);
}

// The ids of the names given go into Info-ZIP's uid/gid field, in both
// headers, as its zip writes them; unknown names leave the field out.
void TestZip::ownersFromNames()
{
    QFETCH(int, extraField);
    QFETCH(QString, user);
    QFETCH(QString, group);
    QFETCH(QByteArray, block);
    QFETCH(qint64, uid);
    QFETCH(qint64, gid);
    LUM_REQUIRE_TOOL("python3");
    // The expected blocks have the number 65534 written into them, and systems differ in the ids
    // they give these names, so the test is skipped where they would not match.
    if (!::getpwnam("nobody") || !::getgrnam("nogroup") || ::getpwnam("nobody")->pw_uid != 65534) {
        QSKIP("needs the user nobody and the group nogroup as 65534");
    }
    // The row's name goes into the file name, which keeps the rows apart in the shared folder.
    const QString path = m_tmp.filePath(QStringLiteral("owners-%1.zip").arg(QTest::currentDataTag()));
    {
        LumZip zip(path);
        zip.setExtraField(LumZip::ExtraField(extraField));
        QVERIFY(zip.open(QIODevice::WriteOnly));
        QVERIFY(zip.writeFile(QStringLiteral("f"), "data", 0100644, user, group));
        QVERIFY(zip.writeDir(QStringLiteral("d"), user, group));
        QVERIFY(zip.close());
    }
    // The block appears twice on each line, for the central record and the local header. The
    // folder is listed as "d/" and sorts before "f".
    QCOMPARE(unixIdBlocks(path), "d/ " + block + ' ' + block + "\nf " + block + ' ' + block + '\n');
    LumZip zip(path);
    QVERIFY2(zip.open(QIODevice::ReadOnly), qPrintable(zip.errorString()));
    for (const QString &name : {QStringLiteral("f"), QStringLiteral("d")}) {
        const LumArchiveEntry *e = zip.directory()->entry(name);
        QVERIFY(e);
        QCOMPARE(LumEntryIds::uid(e), uid);
        QCOMPARE(LumEntryIds::gid(e), gid);
        // A name is expected back only where an id was stored; otherwise it must be empty, even
        // for a name that was passed to the writer.
        QCOMPARE(e->user(), uid >= 0 ? user : QString());
        QCOMPARE(e->group(), gid >= 0 ? group : QString());
    }
    QCOMPARE(zip.directory()->file(QStringLiteral("f"))->data(), QByteArray("data"));
}

// Local files keep their owners' ids as Info-ZIP's zip records them, and
// unzip -X gives them back.
void TestZip::localOwnersAsInfoZip()
{
    if (::geteuid() != 0) {
        QSKIP("only root can make files owned by others");
    }
    LUM_REQUIRE_TOOL("python3");
    LUM_REQUIRE_TOOL("zip");
    LUM_REQUIRE_TOOL("unzip");
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString tree = tmp.filePath(QStringLiteral("tree"));
    QVERIFY(QDir().mkpath(tree + QStringLiteral("/sub")));
    // Paths are relative to the tree, with the empty name for the tree itself. /sub/mixed has a
    // different user and group, so ids written in the wrong order would show.
    const struct {
        const char *name;
        uid_t uid;
        gid_t gid;
    } owners[] = {{"", 0, 0}, {"/nobodys", 65534, 65534}, {"/sub", 4242, 4343}, {"/sub/mixed", 65534, 0}};
    for (const auto &o : owners) {
        const QString path = tree + QString::fromLatin1(o.name);
        // The tree and /sub exist already from mkpath(); the other two names are made here as
        // files. The order of the list does not matter for this, as the folders come first.
        if (!QFileInfo(path).isDir()) {
            QVERIFY(writeFile(path, o.name));
        }
        QVERIFY(::chown(QFile::encodeName(path).constData(), o.uid, o.gid) == 0);
    }
    const QString ours = tmp.filePath(QStringLiteral("ours.zip"));
    {
        LumZip zip(ours);
        zip.setExtraField(LumZip::TimestampField);
        QVERIFY(zip.open(QIODevice::WriteOnly));
        QVERIFY2(zip.addLocalDirectory(tree, QStringLiteral("tree")), qPrintable(zip.errorString()));
        QVERIFY(zip.close());
    }
    const QString theirs = tmp.filePath(QStringLiteral("theirs.zip"));
    // Run from the parent folder, so the names begin with "tree/" as ours do and the two listings
    // can be compared line by line.
    QVERIFY(run(QStringLiteral("zip"), {QStringLiteral("-qr"), theirs, QStringLiteral("tree")}, tmp.path()).ok());
    const QByteArray ourBlocks = unixIdBlocks(ours);
    // A direct look at one block before the comparison, so that two listings without owner blocks
    // could not pass as equal.
    QVERIFY(ourBlocks.contains("tree/sub/mixed 75780b000104feff000004"));
    // addLocalDirectory() writes what lies below the folder, zip -r the folder too.
    QByteArrayList theirBlocks = unixIdBlocks(theirs).split('\n');
    // Taking out the folder's own line also checks that it was there. The empty last item left by
    // split() stays, so join() puts the final newline back.
    QVERIFY(theirBlocks.removeOne("tree/ 75780b000104000000000400000000 75780b000104000000000400000000"));
    QCOMPARE(ourBlocks, theirBlocks.join('\n'));

    const QString out = tmp.filePath(QStringLiteral("out"));
    QVERIFY(QDir().mkpath(out));
    // The X option makes unzip restore user and group ids, which it can do here because the test
    // runs as root.
    QVERIFY(run(QStringLiteral("unzip"), {QStringLiteral("-qX"), ours}, out).ok());
    for (const auto &o : owners) {
        const QString path = out + QStringLiteral("/tree") + QString::fromLatin1(o.name);
        // The tree folder has no record in our archive; unzip creates it itself as root, which
        // agrees with the 0 and 0 in the list.
        QCOMPARE(ownerOf(path), o.uid);
        QCOMPARE(groupOf(path), o.gid);
    }
}

void TestZip::toolsAcceptOurs_data()
{
    QTest::addColumn<int>("compression");
    QTest::addColumn<int>("extraField");
    QTest::addColumn<bool>("append");
    QTest::newRow("stored") << int(LumZip::Stored) << int(LumZip::NoTimestampField) << false;
    QTest::newRow("deflated") << int(LumZip::Deflated) << int(LumZip::NoTimestampField) << false;
    QTest::newRow("stored, timestamps") << int(LumZip::Stored) << int(LumZip::TimestampField) << false;
    QTest::newRow("deflated, timestamps") << int(LumZip::Deflated) << int(LumZip::TimestampField) << false;
    // The last row writes the archive in two sessions, so the tools also judge a file that was
    // appended to.
    QTest::newRow("appended") << int(LumZip::Deflated) << int(LumZip::TimestampField) << true;
}

void TestZip::toolsAcceptOurs()
{
    QFETCH(int, compression);
    QFETCH(int, extraField);
    QFETCH(bool, append);
    LUM_REQUIRE_TOOL("unzip");
    LUM_REQUIRE_TOOL("python3");
    LUM_REQUIRE_TOOL("7zz");
    LUM_REQUIRE_TOOL("bsdtar");
    const QString work = m_tmp.filePath(QStringLiteral("ours"));
    // The rows share this folder, and an archive or extracted tree from the row before would mix
    // with the new one.
    QDir(work).removeRecursively();
    QVERIFY(QDir().mkpath(work));
    const QString path = work + QStringLiteral("/ours.zip");
    {
        LumZip zip(path);
        zip.setCompression(LumZip::Compression(compression));
        zip.setExtraField(LumZip::ExtraField(extraField));
        QVERIFY(zip.open(QIODevice::WriteOnly));
        // addLocalDirectory() adds what lies below the folder, so the folder's own record is
        // written separately.
        QVERIFY(zip.writeDir(QStringLiteral("tree")));
        // The first session leaves just one file. The second then adds the whole tree, hello.txt
        // included, so this row covers replacing a member as well as adding new ones.
        if (append) {
            QVERIFY(zip.addLocalFile(m_tree + QStringLiteral("/hello.txt"), QStringLiteral("tree/hello.txt")));
        } else {
            QVERIFY(zip.addLocalDirectory(m_tree, QStringLiteral("tree")));
        }
        QVERIFY(zip.close());
    }
    if (append) {
        LumZip zip(path);
        zip.setCompression(LumZip::Compression(compression));
        zip.setExtraField(LumZip::ExtraField(extraField));
        QVERIFY(zip.open(QIODevice::ReadWrite));
        QVERIFY(zip.addLocalDirectory(m_tree, QStringLiteral("tree")));
        QVERIFY(zip.close());
    }
    const LumTest::ToolResult unzipTest = LumTest::run(QStringLiteral("unzip"), {QStringLiteral("-t"), path});
    QVERIFY2(unzipTest.ok(), unzipTest.out.constData());
    // A warning fails the test as well: unzip can complain about a header and still be able to
    // read the data.
    QVERIFY2(!unzipTest.err.contains("warning"), unzipTest.err.constData());
    const LumTest::ToolResult py = LumTest::run(
        QStringLiteral("python3"),
        {QStringLiteral("-c"),
         QStringLiteral("import sys, zipfile\nassert zipfile.ZipFile(sys.argv[1]).testzip() is None"), path});
    QVERIFY2(py.ok(), py.err.constData());
    const LumTest::ToolResult sevenZip = LumTest::run(QStringLiteral("7zz"), {QStringLiteral("t"), path});
    QVERIFY2(sevenZip.ok(), sevenZip.out.constData());
    const LumTest::ToolResult bsdtar = LumTest::run(QStringLiteral("bsdtar"), {QStringLiteral("-tf"), path});
    QVERIFY2(bsdtar.ok(), bsdtar.err.constData());
    // One deeply nested name stands for the listing, to show that bsdtar went through the archive
    // and did not merely exit without an error.
    QVERIFY(bsdtar.out.contains("tree/d/e/noise.bin"));
    const LumTest::ToolResult unzip = LumTest::run(QStringLiteral("unzip"), {QStringLiteral("-q"), path}, work);
    QVERIFY2(unzip.ok(), unzip.err.constData());
    // Links are compared by their stored text, so a link extracted as a plain file or with another
    // target is a difference.
    QCOMPARE(diskTree(work + QStringLiteral("/tree"), LinkText::AsStored), diskTree(m_tree, LinkText::AsStored));
    compareWithInfoZip(path);
}

void TestZip::otherMethodsAsToolsRead_data()
{
    QTest::addColumn<int>("compression");
    QTest::addColumn<int>("method");
    QTest::addColumn<bool>("python"); // Python's zipfile reads it
    // The second number is the compression method the member headers must carry, checked below
    // through Python's compress_type.
    QTest::newRow("bzip2") << int(LumZip::Bzip2) << 12 << true;
    QTest::newRow("lzma") << int(LumZip::Lzma) << 14 << true;
    QTest::newRow("xz") << int(LumZip::Xz) << 95 << false;
    QTest::newRow("zstd") << int(LumZip::Zstd) << 93 << false;
}

// Small members are compressed whole, large ones as they come: both read
// back here and in 7-Zip and bsdtar, with the same bytes at any thread count.
void TestZip::otherMethodsAsToolsRead()
{
    QFETCH(int, compression);
    QFETCH(int, method);
    QFETCH(bool, python);
    LUM_REQUIRE_TOOL("7zz");
    LUM_REQUIRE_TOOL("bsdtar");
    LUM_REQUIRE_TOOL("python3");
    // 3 MiB of noise, which hardly compresses, followed by 3 MiB of one letter, which compresses
    // very well: 6 MiB that take the compressor through both extremes.
    const QByteArray big = noiseBytes(3 << 20, 5) + QByteArray(3 << 20, 'x');
    QByteArray first;
    for (const int threads : {1, 4}) {
        // The thread count is part of the name, so both archives stay on disk and the one made
        // with a single thread can be given to the tools afterwards.
        const QString path = m_tmp.filePath(QStringLiteral("method-%1-%2.zip").arg(method).arg(threads));
        {
            LumZip zip(path);
            zip.setCompression(LumZip::Compression(compression));
            QCOMPARE(zip.compression(), LumZip::Compression(compression));
            zip.setThreadCount(threads);
            QVERIFY(zip.open(QIODevice::WriteOnly));
            QVERIFY(zip.addLocalDirectory(m_tree, QStringLiteral("tree")));
            // The date is fixed because a member without one gets the current time, and the two
            // archives would then differ in their headers.
            QVERIFY(zip.writeFile(QStringLiteral("big.bin"), big, 0100644, QString(), QString(), QDateTime(),
                                  QDateTime(QDate(2024, 1, 1), QTime(12, 0))));
            QVERIFY2(zip.close(), qPrintable(zip.errorString()));
        }
        const QByteArray bytes = LumTest::readFile(path);
        // The first round, with one thread, sets the bytes that the round with four threads has to
        // match.
        if (first.isEmpty()) {
            first = bytes;
        }
        QVERIFY2(bytes == first, "the bytes depend on the thread count");
        LumZip back(path);
        QVERIFY(back.open(QIODevice::ReadOnly));
        const auto *file = dynamic_cast<const LumArchiveFile *>(back.directory()->entry(QStringLiteral("big.bin")));
        QVERIFY(file);
        QVERIFY(file->data() == big);
    }
    // One of the two archives is enough for the tools, since the loop has shown that their bytes
    // are equal.
    const QString path = m_tmp.filePath(QStringLiteral("method-%1-1.zip").arg(method));
    const LumTest::ToolResult sevenZip = LumTest::run(QStringLiteral("7zz"), {QStringLiteral("t"), path});
    QVERIFY2(sevenZip.ok() && sevenZip.out.contains("Everything is Ok"), sevenZip.out.constData());
    const LumTest::ToolResult bsdtar =
        LumTest::run(QStringLiteral("bsdtar"), {QStringLiteral("-xOf"), path, QStringLiteral("big.bin")});
    QVERIFY2(bsdtar.ok(), bsdtar.err.constData());
    QVERIFY(bsdtar.out == big);
    // zipfile can list members of a method it cannot decompress, so the method is checked in each
    // row and the data only when the second argument is 1. Empty and stored members are left out
    // of the set, which must then hold exactly one number, for example [12].
    const LumTest::ToolResult py = LumTest::run(
        QStringLiteral("python3"),
        {QStringLiteral("-c"),
         QStringLiteral("import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\n"
                        "print(sorted({i.compress_type for i in z.infolist() if i.file_size and i.compress_type}))\n"
                        "if sys.argv[2] == '1': assert z.testzip() is None"),
         path, QLatin1String(python ? "1" : "0")});
    QVERIFY2(py.ok(), py.err.constData());
    // The script prints a list in brackets, so a second method among the members would make this
    // comparison fail.
    QCOMPARE(py.out.trimmed(), QByteArray("[%1]").replace("%1", QByteArray::number(method)));
}

// A name made of nothing but a stripped part, such as "/" or "..", still brings the warning and is
// then refused, because nothing is left to store.
void TestZip::unsafeNamesWritten_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("stored"); // empty: refused
    QTest::addColumn<QString>("warning"); // what is stripped, as GNU tar words it
    const QString slash = QStringLiteral("Removing leading \"/\"");
    const QString dotDot = QStringLiteral("Removing leading \"../\"");
    QTest::newRow("climbing") << QStringLiteral("../x") << QStringLiteral("x") << dotDot;
    QTest::newRow("absolute") << QStringLiteral("/abs/y") << QStringLiteral("abs/y") << slash;
    QTest::newRow("climbing inside") << QStringLiteral("a/../../z") << QStringLiteral("z") << dotDot;
    QTest::newRow("dots and slashes") << QStringLiteral("./d//./e") << QStringLiteral("d/e") << QString();
    // The length 3 is passed because the NUL would otherwise end the string after "a".
    QTest::newRow("NUL") << QString::fromLatin1("a\0b", 3) << QString() << QString();
    QTest::newRow("empty") << QString() << QString() << QString();
    QTest::newRow("only a slash") << QStringLiteral("/") << QString() << slash;
    QTest::newRow("only ..") << QStringLiteral("..") << QString() << dotDot;
}

// The writer stores names every reader takes as meant, and never writes a
// header that it could not read back.
void TestZip::unsafeNamesWritten()
{
    QFETCH(QString, name);
    QFETCH(QString, stored);
    QFETCH(QString, warning);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    LumZip zip(&buffer);
    QVERIFY(zip.open(QIODevice::WriteOnly));
    if (!warning.isEmpty()) {
        // The message has to be announced before the write that causes it, and the test fails if
        // it does not come. The text is escaped because its dots would match any character in a
        // pattern.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QRegularExpression::escape(warning)));
    }
    const bool written = zip.writeFile(name, "data");
    QCOMPARE(written, !stored.isEmpty());
    if (!written) {
        QCOMPARE(zip.error(), LumArchive::WriteError);
    }
    // A refused name does not end the writing: the next member still goes in and close() succeeds.
    // This differs from a path blocked by a file, which appendReplacesFile() shows to be final.
    QVERIFY(zip.writeFile(QStringLiteral("after"), "more"));
    QVERIFY(zip.close());
    OpenedZip back(bytes);
    QVERIFY2(back.ok, qPrintable(back.zip->errorString()));
    QCOMPARE(back.file(QStringLiteral("after"))->data(), QByteArray("more"));
    // The count in the end record shows that a refused member left no central record behind.
    const int members = int(get16(bytes, bytes.size() - 12));
    QCOMPARE(members, written ? 2 : 1);
    if (written) {
        QCOMPARE(back.file(stored)->path(), stored);
        QCOMPARE(back.file(stored)->data(), QByteArray("data"));
    }
    // Checked in each row over the whole output, local headers included. Three bytes are given
    // explicitly because of the NUL inside.
    QVERIFY(!bytes.contains(QByteArray("a\0b", 3)));
}

// The bytes written depend on the data and the settings, never on the
// number of threads; the tools accept them.
void TestZip::sameBytesAnyThreads()
{
    QByteArray first;
    for (const int threads : {1, 2, 8}) {
        const QString path = m_tmp.filePath(QStringLiteral("threads-%1.zip").arg(threads));
        LumZip zip(path);
        zip.setThreadCount(threads);
        QVERIFY(zip.open(QIODevice::WriteOnly));
        QVERIFY(zip.addLocalDirectory(m_tree, QStringLiteral("tree")));
        for (int i = 0; i < 20; ++i) {
            // Sizes run from an empty file at 0 through 7000 bytes at 7 to 38000 bytes at 19,
            // where the number has two digits. The fixed date keeps the archives comparable.
            QVERIFY(zip.writeFile(QStringLiteral("gen/%1.txt").arg(i), QByteArray::number(i).repeated(1000 * i),
                                  0100644, QString(), QString(), QDateTime(),
                                  QDateTime(QDate(2024, 1, 1), QTime(12, 0))));
        }
        // 5 MiB of noise and 1 MiB of one letter, 6 MiB in all, as the size check at the end
        // expects.
        QVERIFY(zip.writeFile(QStringLiteral("big.bin"), noiseBytes(5 << 20, 9) + QByteArray(1 << 20, 'z'), 0100644,
                              QString(), QString(), QDateTime(), QDateTime(QDate(2024, 1, 1), QTime(12, 0))));
        // A small member after the large one: its place depends on the compressed length of the
        // large one, so a wrong order of writing would show in the bytes.
        QVERIFY(zip.writeFile(QStringLiteral("after-big.txt"), "after", 0100644, QString(), QString(), QDateTime(),
                              QDateTime(QDate(2024, 1, 1), QTime(12, 0))));
        QVERIFY(zip.close());
        const QByteArray bytes = LumTest::readFile(path);
        if (first.isEmpty()) {
            first = bytes;
        } else {
            QVERIFY2(bytes == first, qPrintable(QString::number(threads)));
        }
        // The tools are optional here, unlike in the tests that require them, so the byte
        // comparison runs without them too.
        if (LumTest::hasTool(QStringLiteral("unzip"))) {
            QVERIFY(LumTest::run(QStringLiteral("unzip"), {QStringLiteral("-tq"), path}).ok());
        }
        if (LumTest::hasTool(QStringLiteral("7zz"))) {
            const LumTest::ToolResult tested = LumTest::run(QStringLiteral("7zz"), {QStringLiteral("t"), path});
            QVERIFY2(tested.ok() && tested.out.contains("Everything is Ok"), tested.out.constData());
        }
        LumZip back(path);
        QVERIFY(back.open(QIODevice::ReadOnly));
        QCOMPARE(back.directory()->file(QStringLiteral("gen/7.txt"))->data(), QByteArray::number(7).repeated(7000));
        QCOMPARE(back.directory()->file(QStringLiteral("big.bin"))->size(), qint64(6 << 20));
    }
}

void TestZip::appendReplacesFile_data()
{
    QTest::addColumn<bool>("throughLink");
    QTest::newRow("file") << false;
    QTest::newRow("symbolic link") << true;
}

// Appending to a file by name writes a new file beside it, starting with a
// copy of the members kept, and renames it over the old one: the name gets
// a new file with the old permissions (a symbolic link stays and its
// target is replaced), and the old file is never written to.
void TestZip::appendReplacesFile()
{
    QFETCH(bool, throughLink);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("old.zip"));
    const QByteArray original = makeNoiseZip(path);
    QVERIFY(!original.isEmpty());
    // These rights are 0640, which the replacing file is checked against later. They differ from
    // what a new file usually gets, so a lost mode would be noticed.
    QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
    const QString link = dir.filePath(QStringLiteral("link.zip"));
    // The link's target is relative. The test checks later that the link still leads to old.zip,
    // whether or not the archive was opened through it.
    QVERIFY(QFile::link(QStringLiteral("old.zip"), link));
    // Given to another owner where we may, which the new file keeps.
    const bool owned = ::geteuid() == 0 && ::chown(QFile::encodeName(path).constData(), 1, 1) == 0;
    struct stat before;
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &before), 0);
    // What the old file keeps: everything before its central directory.
    const qsizetype kept = qsizetype(get32(original, original.size() - 6));

    LumZip zip(throughLink ? link : path);
    QVERIFY(zip.open(QIODevice::ReadWrite));
    QVERIFY(zip.writeFile(QStringLiteral("new.bin"), noiseBytes(100000, 8)));
    QVERIFY(zip.writeFile(QStringLiteral("dir/new.txt"), "new"));
    // Until close() the file is the old one; old and new members read back.
    QVERIFY(LumTest::readFile(path) == original);
    QCOMPARE(zip.directory()->file(QStringLiteral("one.bin"))->data(), noiseBytes(3000, 1));
    QCOMPARE(zip.directory()->file(QStringLiteral("dir/new.txt"))->data(), QByteArray("new"));
    QCOMPARE(zip.directory()->file(QStringLiteral("new.bin"))->data(), noiseBytes(100000, 8));
    QCOMPARE(zip.error(), LumArchive::NoError);
    QVERIFY(zip.close());

    struct stat after;
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &after), 0);
    // A new inode number shows that the name now belongs to another file and that the old one was
    // not written over.
    QVERIFY(after.st_ino != before.st_ino);
    QCOMPARE(after.st_mode & 07777, mode_t(0640));
    QCOMPARE(after.st_uid, before.st_uid);
    QCOMPARE(after.st_gid, before.st_gid);
    if (!owned) {
        qInfo("not run as root: the owner stays ours");
    }
    QCOMPARE(QFileInfo(link).symLinkTarget(), QFileInfo(path).absoluteFilePath());
    // Hidden files are listed as well, so a temporary copy left beside the archive would appear
    // here.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System),
             QStringList({QStringLiteral("link.zip"), QStringLiteral("old.zip")}));
    const QByteArray bytes = LumTest::readFile(path);
    QVERIFY(bytes.left(kept) == original.left(kept));
    QCOMPARE(entryNames(path),
             QStringList({QStringLiteral("dir"), QStringLiteral("dir/new.txt"), QStringLiteral("dir/two.txt"),
                          QStringLiteral("new.bin"), QStringLiteral("one.bin")}));
    LumZip back(path);
    QVERIFY(back.open(QIODevice::ReadOnly));
    QCOMPARE(back.directory()->file(QStringLiteral("new.bin"))->data(), noiseBytes(100000, 8));
    QCOMPARE(back.directory()->file(QStringLiteral("one.bin"))->data(), noiseBytes(3000, 1));
    if (LumTest::hasTool(QStringLiteral("unzip"))) {
        QVERIFY(LumTest::run(QStringLiteral("unzip"), {QStringLiteral("-tq"), path}).ok());
    }

    // A refused member ends the writing: the file stays as it was, and the
    // copy goes.
    const QByteArray appended = bytes;
    LumZip refused(path);
    QVERIFY(refused.open(QIODevice::ReadWrite));
    // This member is accepted first, so there is already new data to throw away when the next one
    // is refused.
    QVERIFY(refused.writeFile(QStringLiteral("more.bin"), noiseBytes(50000, 9)));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("is normal file, but there are file paths")));
    // one.bin is a file with data, so nothing can be placed below it.
    QVERIFY(!refused.writeFile(QStringLiteral("one.bin/x"), "x"));
    // close() fails too and the error of the refused member stays readable after it, so a caller
    // that checks nothing but close() still learns of it.
    QVERIFY(!refused.close());
    QCOMPARE(refused.error(), LumArchive::WriteError);
    QCOMPARE(refused.errorString(), QStringLiteral("Cannot add one.bin/x: a file of the archive is in the way"));
    QVERIFY(LumTest::readFile(path) == appended);
    struct stat unchanged;
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &unchanged), 0);
    // The same inode as before: the file was not even replaced by an equal copy.
    QCOMPARE(unchanged.st_ino, after.st_ino);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System),
             QStringList({QStringLiteral("link.zip"), QStringLiteral("old.zip")}));
}

// Where no file can be made beside it, the file is appended to in place,
// as before. In a child process, which gives up root's rights first.
void TestZip::appendInReadOnlyFolder()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("old.zip"));
    QVERIFY(!makeNoiseZip(path).isEmpty());
    // The child runs as another user when the test is run by root, so the file has to be writable
    // for everyone, while the folder, at 0555, lets nobody but root create a file.
    QVERIFY(::chmod(QFile::encodeName(path).constData(), 0666) == 0);
    QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0555) == 0);
    struct stat before;
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &before), 0);
    const pid_t child = fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        // Root is not held back by the folder's rights, so the child gives them up. The group goes
        // first, because after setuid() the process may no longer change it.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            _exit(3);
        }
        LumZip zip(path);
        // A forked child has just the thread that called fork(), so the work is kept away from
        // pool threads that exist in the parent alone.
        zip.setThreadCount(1);
        bool ok = zip.open(QIODevice::ReadWrite);
        ok = ok && zip.writeFile(QStringLiteral("new.txt"), "new");
        ok = zip.close() && ok;
        if (!ok) {
            qWarning("%d %s", int(zip.error()), qPrintable(zip.errorString()));
        }
        // _exit() leaves without running the exit handlers or flushing the buffers copied from the
        // parent, which would otherwise print test output twice.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    QCOMPARE(waitpid(child, &status, 0), child);
    // The folder is made writable again before the checks, since a failed check returns at once
    // and the temporary folder could then not be removed.
    QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0700) == 0);
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);
    struct stat after;
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &after), 0);
    // The same inode shows that the file was changed in place.
    QCOMPARE(after.st_ino, before.st_ino);
    QCOMPARE(entryNames(path),
             QStringList({QStringLiteral("dir"), QStringLiteral("dir/two.txt"), QStringLiteral("new.txt"),
                          QStringLiteral("one.bin")}));
}

void TestZip::appendKilled_data()
{
    QTest::addColumn<int>("killAt"); // the step of AppendSteps, or -1
    // Rows 0 to 4 kill the child while it waits for the answer to that step. The number one past
    // the last step, 5, stands for a kill after the last answer, while the child is closing.
    for (int i = 0; i < AppendSteps.size(); ++i) {
        QTest::addRow("killed when %s", AppendSteps.at(i).constData()) << i;
    }
    QTest::newRow("killed in close()") << int(AppendSteps.size());
    QTest::newRow("not killed") << -1;
}

// A process killed while it appends to a zip leaves the old archive, byte
// for byte, and nothing beside it; one that completes leaves the old
// members and the new. Killed while it closes, it leaves one or the other.
void TestZip::appendKilled()
{
    QFETCH(int, killAt);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("old.zip"));
    const QByteArray original = makeNoiseZip(path);
    QVERIFY(!original.isEmpty());
    const QStringList oldNames = entryNames(path);
    // Two names join those of the old archive; sorting again is needed to match the order
    // entryNames() returns.
    QStringList newNames = oldNames + QStringList({QStringLiteral("big.bin"), QStringLiteral("small.txt")});
    newNames.sort();

    QProcess child;
    // The child's warnings go to the test's own error output, while its stdout stays a pipe for
    // the steps.
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Starts this same program again; main() sees the argument and runs appendChild() in place of
    // the tests.
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--append-child"), path});
    QVERIFY(child.waitForStarted());
    for (int i = 0; i < AppendSteps.size(); ++i) {
        // Data may arrive in pieces, so the loop waits until a whole line is there. If the child
        // ends or stays silent for a minute, the wait fails and the step's number is shown.
        while (!child.canReadLine()) {
            QVERIFY2(child.waitForReadyRead(60000), qPrintable(QString::number(i)));
        }
        QCOMPARE(child.readLine().trimmed(), AppendSteps.at(i));
        // The loop is left without an answer, so the child is still blocked in step() when the
        // kill comes and its state at that moment is known.
        if (i == killAt) {
            break;
        }
        child.write("\n");
        QVERIFY(child.waitForBytesWritten());
    }
    if (killAt >= 0) {
        // For killAt 5 the child has had its last answer and is racing towards its end, so the
        // kill may come during close() or after it.
        child.kill();
    }
    QVERIFY(child.waitForFinished(60000));
    // QProcess reports a process ended by a signal as a crash, which tells a killed child from one
    // that finished in time.
    const bool killed = child.exitStatus() == QProcess::CrashExit;
    // At steps 0 to 4 the child was waiting, so the kill must have hit. At 5 it may have been too
    // late, and then a normal exit with code 0 is asked for instead.
    if (killAt >= 0 && killAt < AppendSteps.size()) {
        QVERIFY(killed);
    }
    if (!killed) {
        QCOMPARE(child.exitCode(), 0);
    }
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System),
             QStringList{QStringLiteral("old.zip")});
    const QStringList names = entryNames(path);
    // For a kill during close() the names decide which outcome to check. With the new names the
    // contents of both new members must be right; otherwise the file must equal the original byte
    // for byte, so a state in between fails.
    const bool complete = killAt < 0 || (killAt == AppendSteps.size() && names == newNames);
    if (complete) {
        QCOMPARE(names, newNames);
        LumZip back(path);
        QVERIFY(back.open(QIODevice::ReadOnly));
        QVERIFY(back.directory()->file(QStringLiteral("big.bin"))->data()
                == noiseBytes(KilledMemberSize, KilledMemberSeed.toUInt()));
        QCOMPARE(back.directory()->file(QStringLiteral("small.txt"))->data(), QByteArray("small"));
    } else {
        QCOMPARE(names, oldNames);
        QVERIFY(LumTest::readFile(path) == original);
    }
    if (LumTest::hasTool(QStringLiteral("unzip"))) {
        QVERIFY(LumTest::run(QStringLiteral("unzip"), {QStringLiteral("-tq"), path}).ok());
    }
}

void TestZip::sameTreeAnyThreads_data()
{
    QTest::addColumn<int>("threads");
    QTest::newRow("1 thread") << 1;
    QTest::newRow("4 threads") << 4;
}

// What writing refuses, and what the tree shows of the members written,
// do not depend on how many threads compress them: a file with data is in
// the way of a later path at once, and the entries tell their place, sizes
// and CRC (and give their data) as soon as they are asked.
void TestZip::sameTreeAnyThreads()
{
    QFETCH(int, threads);
    struct Written {
        QString name;
        QByteArray data;
    };
    // What each path must hold at the end. For "twice" that is the second copy; the empty file "e"
    // is left out because it becomes a folder.
    const QList<Written> files = {{QStringLiteral("f"), "data"},
                                  {QStringLiteral("e/x"), "in e"},
                                  {QStringLiteral("noise"), noiseBytes(100000, 5)},
                                  {QStringLiteral("z"), QByteArray(5000, 'z')},
                                  {QStringLiteral("twice"), "the second copy"}};
    QByteArray bytes;
    QBuffer buffer(&bytes);
    // Opened for reading too, before the archive is opened for writing, since the test asks for
    // members' data while it is still writing.
    QVERIFY(buffer.open(QIODevice::ReadWrite));
    LumZip zip(&buffer);
    zip.setThreadCount(threads);
    QVERIFY(zip.open(QIODevice::WriteOnly));
    // Gives null for a missing path as well as for an entry of another type, so one check covers
    // both.
    const auto entry = [&](const QString &name) {
        return dynamic_cast<const LumZipFileEntry *>(zip.directory()->file(name));
    };
    QVERIFY(zip.writeFile(QStringLiteral("f"), "data"));
    // Asked right after the write, when the compression may still be going on in another thread.
    QCOMPARE(entry(QStringLiteral("f"))->size(), qint64(4));
    // An empty file in the way is taken for the folder, as when reading.
    QVERIFY(zip.writeFile(QStringLiteral("e"), QByteArray()));
    QVERIFY(zip.writeFile(QStringLiteral("e/x"), "in e"));
    QVERIFY(zip.directory()->entry(QStringLiteral("e"))->isDirectory());
    QVERIFY(zip.writeFile(QStringLiteral("noise"), files.at(2).data));
    QVERIFY(zip.writeFile(QStringLiteral("z"), files.at(3).data));
    // A path written again shows its last member only.
    QVERIFY(zip.writeFile(QStringLiteral("twice"), noiseBytes(3000, 6)));
    QVERIFY(zip.writeFile(QStringLiteral("twice"), files.at(4).data));

    // What the entries report before close(). The same four values are compared later with those
    // read from the finished archive, so early answers must be final ones.
    struct Shown {
        qint64 size, compressedSize, headerStart;
        unsigned long crc;
    };
    QList<Shown> shown;
    for (const Written &w : files) {
        const LumZipFileEntry *e = entry(w.name);
        QVERIFY2(e, qPrintable(w.name));
        QCOMPARE(e->size(), qint64(w.data.size()));
        QVERIFY2(e->headerStart() >= 0, qPrintable(w.name));
        QVERIFY2(e->compressedSize() > 0, qPrintable(w.name));
        // Reads the member back from an archive that has not been closed yet.
        QCOMPARE(e->data(), w.data);
        shown.append({e->size(), e->compressedSize(), e->headerStart(), e->crc32()});
    }
    QCOMPARE(shown.at(0).crc, 0xadf3f363ul);
    // Four bytes become six: 3 bits of block header, 4 times 8 bits and a 7-bit end code make 42
    // bits. So the member is kept deflated even though storing it would be shorter.
    QCOMPARE(shown.at(0).compressedSize, qint64(6));
    QVERIFY(shown.at(3).compressedSize < 100);
    QVERIFY(zip.close());

    OpenedZip back(bytes);
    QVERIFY2(back.ok, qPrintable(back.zip->errorString()));
    for (qsizetype i = 0; i < files.size(); ++i) {
        const LumZipFileEntry *e = back.file(files.at(i).name);
        QVERIFY2(e, qPrintable(files.at(i).name));
        QCOMPARE(e->data(), files.at(i).data);
        QCOMPARE(e->size(), shown.at(i).size);
        QCOMPARE(e->compressedSize(), shown.at(i).compressedSize);
        QCOMPARE(e->headerStart(), shown.at(i).headerStart);
        QCOMPARE(e->crc32(), shown.at(i).crc);
    }

    // A refused path ends the writing, and the archive is not written.
    const QString refusedPath = m_tmp.filePath(QStringLiteral("refused-%1.zip").arg(threads));
    LumZip refused(refusedPath);
    refused.setThreadCount(threads);
    QVERIFY(refused.open(QIODevice::WriteOnly));
    QVERIFY(refused.writeFile(QStringLiteral("f"), "data"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("is normal file, but there are file paths")));
    QVERIFY(!refused.writeFile(QStringLiteral("f/x"), "y"));
    QCOMPARE(refused.error(), LumArchive::WriteError);
    QCOMPARE(refused.errorString(), QStringLiteral("Cannot add f/x: a file of the archive is in the way"));
    // The refusal must leave the tree as it was, with f still a file and not turned into a folder.
    QVERIFY(refused.directory()->entry(QStringLiteral("f"))->isFile());
    QVERIFY(!refused.close());
    QCOMPARE(refused.error(), LumArchive::WriteError);
    QVERIFY(!QFile::exists(refusedPath));
    // Looks for names that merely start like the archive's, so a temporary file with something
    // added to the name would be found too.
    QCOMPARE(QDir(m_tmp.path()).entryList({QStringLiteral("refused-*")}, QDir::Files | QDir::Hidden), QStringList());
}

void TestZip::threadedWriteFails_data()
{
    QTest::addColumn<int>("threads");
    QTest::addColumn<qint64>("limit"); // bytes the new file may take
    QTest::addColumn<int>("compression");
    for (const int threads : {1, 8}) {
        // The limits make the write fail at different points: at the first byte, early on, and at
        // 3 MiB. The 6 MiB of noise written below hardly compress, so the archive cannot fit
        // within any of them.
        for (const qint64 limit : {qint64(0), qint64(30000), qint64(3 << 20)}) {
            QTest::addRow("%d threads, %lld bytes", threads, limit) << threads << limit << int(LumZip::Deflated);
        }
        QTest::addRow("%d threads, xz", threads) << threads << qint64(3 << 20) << int(LumZip::Xz);
        QTest::addRow("%d threads, zstd", threads) << threads << qint64(3 << 20) << int(LumZip::Zstd);
    }
}

// A write that fails while members are compressed on other threads fails
// close() with the system's reason, and the file it was to replace stays
// as it was, with no temporary file left beside it. In a child process,
// whose file size the system limits.
void TestZip::threadedWriteFails()
{
    QFETCH(int, threads);
    QFETCH(qint64, limit);
    QFETCH(int, compression);
    if (compression == LumZip::Zstd && LumTest::underThreadSanitizer()) {
        QSKIP("libzstd's workers in a forked child are more than ThreadSanitizer takes");
    }
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("old.zip"));
    const QByteArray original = makeNoiseZip(path);
    QVERIFY(!original.isEmpty());
    // Made before the fork, so the child has the data ready in its copy of the memory.
    const QByteArray big = noiseBytes(6 << 20, 4);
    const pid_t child = fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        // By default this signal ends a process that writes past its file size limit. Ignored, the
        // write fails with an error instead, and that is what the archive has to report.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit fsize{rlim_t(limit), rlim_t(limit)};
        setrlimit(RLIMIT_FSIZE, &fsize);
        // The parent's pool threads do not exist in the child.
        QThreadPool pool;
        LumZip zip(path);
        zip.setThreadPool(&pool);
        zip.setThreadCount(threads);
        zip.setCompression(LumZip::Compression(compression));
        if (!zip.open(QIODevice::WriteOnly)) {
            _exit(3);
        }
        bool ok = zip.addLocalDirectory(m_tree, QStringLiteral("tree"));
        ok = ok && zip.writeFile(QStringLiteral("big.bin"), big);
        // Closes even after a failed write, because the failure may have happened on another
        // thread and come to light only here.
        ok = zip.close() && ok;
        // The system's text for this error is "File too large", so the word "large" shows that the
        // reason was passed on and not replaced by a general message.
        const bool told = zip.error() == LumArchive::WriteError && zip.errorString().contains(QStringLiteral("large"));
        if (!told) {
            qWarning("%d %s", int(zip.error()), qPrintable(zip.errorString()));
        }
        // 1 is the wanted result, a failure with the right reason. 0 means that the write passed
        // despite the limit, 2 that the reason was wrong, and 3, above, that the archive did not
        // open.
        _exit(ok ? 0 : told ? 1 : 2);
    }
    int status = 0;
    QCOMPARE(waitpid(child, &status, 0), child);
    // Guards against a child ended by a signal, for which the exit status would have no meaning.
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 1);
    QVERIFY(LumTest::readFile(path) == original);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("old.zip")});
}

int main(int argc, char **argv)
{
    // Handled before Qt Test sees the arguments, as it would not know this option. appendKilled()
    // starts the program in this way with the archive's path as the third argument.
    if (argc == 3 && qstrcmp(argv[1], "--append-child") == 0) {
        QCoreApplication app(argc, argv);
        return appendChild(argv);
    }
    QCoreApplication app(argc, argv);
    TestZip test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_zip_write.moc"

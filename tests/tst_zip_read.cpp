// Reading zip: what Info-ZIP, Python's zipfile, bsdtar and 7-Zip write
// reads back as they list it: methods, names, times, links and prefixes.

#include "testutil_zip.h"

#include <LumZip>
#include <LumZipFileEntry>

#include <QBuffer>
#include <QtEndian>
#include <QProcess>
#include <QRegularExpression>
#include <QThreadPool>
#include <QTemporaryDir>

#include "lumarchive_p.h"

#include <algorithm>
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

// Builds a nine-byte block: a two-byte id, a two-byte length, one flag byte and the time. The
// length 5 counts the flag byte and the four time bytes but not the id and the length themselves.
// Flag bit 0 says that a modification time follows, and it is the sole time given here.
QByteArray timestampField(quint32 mtime)
{
    QByteArray f("UT");
    put16(f, 5);
    f += char(1);
    put32(f, mtime);
    return f;
}

// An Info-ZIP Unicode Path field naming headerName's member as utf8.
QByteArray unicodePathField(const QByteArray &headerName, const QByteArray &utf8, qint64 crc = -1)
{
    QByteArray f("up");
    // The length covers a version byte, the four CRC bytes and the name: the nine bytes of
    // "caf\xC3\xA9.txt" give 14.
    put16(f, quint32(5 + utf8.size()));
    f += char(1);
    // A reader compares this CRC with that of the name in the header and takes the field only if
    // they agree. The default -1 makes a matching field; a caller passing a number of its own
    // makes one that belongs to some other name. The parameter is 64 bits wide so that -1 stays
    // apart from the 32-bit values.
    put32(f, crc >= 0 ? quint32(crc) : LumTest::crc32(headerName));
    f += utf8;
    return f;
}

// Makes the short form of the field, two four-byte times and no ids, hence the length 8. The times
// differ by 1000 seconds, so a reader that took the access time for the modification time would
// give 1400001000 instead of 1400000000 and fail the comparison.
QByteArray oldUnixField(quint32 mtime)
{
    QByteArray f("UX");
    put16(f, 8);
    put32(f, mtime + 1000); // access time
    put32(f, mtime);
    return f;
}

// An Info-ZIP "ux" field with ids of the given byte sizes.
QByteArray unixIdsField(quint64 uid, quint64 gid, int uidSize = 4, int gidSize = 4, int version = 1)
{
    QByteArray f("ux");
    // The 3 stands for the version byte and the two size bytes; with the default sizes the length
    // is 3 + 4 + 4 = 11. It follows the sizes asked for, so a row with an odd id size still has a
    // block of consistent length.
    put16(f, quint32(3 + uidSize + gidSize));
    f += char(version);
    // Each id is written as its size and then its bytes, lowest first, uid before gid: 65534 in
    // four bytes becomes 04 FE FF 00 00.
    for (const auto &[id, size] : {std::pair{uid, uidSize}, std::pair{gid, gidSize}}) {
        f += char(size);
        for (int i = 0; i < size; ++i) {
            // The test on i also keeps the shift below 64, the width of the id; a shift by 64 or
            // more would be undefined.
            f += char(i < 8 ? (id >> (8 * i)) & 0xFF : 0); // a ninth byte for the oversized rows
        }
    }
    return f;
}

// The old Info-ZIP "UX" field of a local header, with 16-bit ids.
QByteArray oldUnixIdsField(quint16 uid, quint16 gid)
{
    QByteArray f("UX");
    // Twelve bytes are two four-byte times and two two-byte ids. This longer form belongs to local
    // headers; oldUnixField() makes the eight-byte form without ids.
    put16(f, 12);
    put32(f, 1400001000);
    put32(f, 1400000000);
    put16(f, uid);
    put16(f, gid);
    return f;
}

// The names this system gives the ids; empty where it has none.
QString systemUser(qint64 uid)
{
    // The rows write -1 for an id that is not recorded. It must not reach the cast, which would
    // turn it into a large valid-looking uid_t. The result of getpwuid() lies in storage that the
    // next call may overwrite, so the name is copied into a QString at once.
    const passwd *pw = uid >= 0 ? ::getpwuid(uid_t(uid)) : nullptr;
    return pw ? QString::fromLocal8Bit(pw->pw_name) : QString();
}

// Works as systemUser() does, with the group database: -1 and ids without a name both give an
// empty string, which is also what an entry without a recorded owner is expected to return.
QString systemGroup(qint64 gid)
{
    const group *gr = gid >= 0 ? ::getgrgid(gid_t(gid)) : nullptr;
    return gr ? QString::fromLocal8Bit(gr->gr_name) : QString();
}

// Returns the whole st_mode, type bits included, as permissions() does: 0100644 for a plain file,
// not 0644. lstat() makes a symbolic link describe itself and not its target. A path that cannot
// be examined gives 0.
mode_t modeOf(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode : 0;
}

// Where the data of a zip's first member starts, after its local header.
int firstMemberData(const QByteArray &file)
{
    // A local header has 30 fixed bytes, with the name length at offset 26 and the extra field
    // length at 28; the name and the extra field follow. For "a.txt" without an extra field the
    // data starts at 30 + 5 + 0 = 35. The archive must begin with that header, with nothing in
    // front of it.
    return 30 + qFromLittleEndian<quint16>(file.constData() + 26) + qFromLittleEndian<quint16>(file.constData() + 28);
}

} // namespace

// Qt Test runs the private slots in the order of their declaration and calls a slot once for each
// row that its _data partner adds. Many tests build an archive in memory with makeZip() and open
// it through OpenedZip; the others have a command line tool write one. Tests that run shell
// commands share src/out.zip below m_tmp and remove it first, so a row does not see the archive of
// the row before it.
class TestZip : public QObject, protected LumTest::ZipFixture
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    // Reading
    void roundTrip_data();
    void roundTrip();
    void walkEdges_data();
    void walkEdges();
    void typesAsPeersSee_data();
    void typesAsPeersSee();
    void dataDescriptors_data();
    void dataDescriptors();
    void extraFieldTimes_data();
    void extraFieldTimes();
    void unixOwners_data();
    void unixOwners();
    // The test starts this executable a second time and names this slot on the command line, so a
    // new name for the slot has to go into the string in its body too.
    void infoZipOwners();
    void directoryRecords();
    void links();
    void fileInTheWay();
    void unsupportedMethod_data();
    void unsupportedMethod();
    void namesStayInside();
    void namesCutAtNul_data();
    void namesCutAtNul();
    void storedPaths_data();
    void storedPaths();
    void madeEntryPaths();
    void nameEncodings_data();
    void nameEncodings();
    void sameNameLocalFields();

    // Methods, prefixes and links from the tools
    void methods_data();
    void methods();
    void zstdMember();
    void deflate64FromTools_data();
    void deflate64FromTools();
    void deflate64Damaged_data();
    void deflate64Damaged();
    void ppmdFromTool_data();
    void ppmdFromTool();
    void ppmdSmallest_data();
    void ppmdSmallest();
    void ppmdDamaged_data();
    void ppmdDamaged();
    void ppmdModelAboveLimit();
    void unsupportedFromTools_data();
    void unsupportedFromTools();
    void dataInFront();
    void deflatedLinkTargets();
    void typesFromUnixModes_data();
    void typesFromUnixModes();

    // Interoperability
    void readToolArchives_data();
    void readToolArchives();
};

// Qt Test calls this slot once, before the first test function, so the sample files are in place
// when the tests use m_tree and the src folder below m_tmp.
void TestZip::initTestCase()
{
    prepare();
    LumTest::forkBeforePoolThreads();
}

// The enum values travel as int, a type Qt Test can store without registration; roundTrip() casts
// them back.
void TestZip::roundTrip_data()
{
    QTest::addColumn<int>("compression");
    QTest::addColumn<int>("extraField");
    QTest::newRow("stored") << int(LumZip::Stored) << int(LumZip::NoTimestampField);
    QTest::newRow("deflated") << int(LumZip::Deflated) << int(LumZip::NoTimestampField);
    QTest::newRow("deflated, timestamps") << int(LumZip::Deflated) << int(LumZip::TimestampField);
}

// Writes the sample tree and one large member passed in pieces, then reopens the archive and
// checks it in two ways: entry by entry against the files on disk, and as a whole by extracting it
// and comparing the two trees.
void TestZip::roundTrip()
{
    QFETCH(int, compression);
    QFETCH(int, extraField);
    const QString path = m_tmp.filePath(QStringLiteral("roundtrip.zip"));
    {
        // The writer has a scope of its own, so it is closed and gone before the same path is
        // opened for reading.
        LumZip zip(path);
        zip.setCompression(LumZip::Compression(compression));
        zip.setExtraField(LumZip::ExtraField(extraField));
        QVERIFY(zip.open(QIODevice::WriteOnly));
        QVERIFY(zip.addLocalDirectory(m_tree, QStringLiteral("tree")));
        // The size is no multiple of the piece size: 3145745 bytes make 31 pieces of 100000 and a
        // last one of 45745. This exercises a short final write.
        QByteArray big(3 * 1024 * 1024 + 17, Qt::Uninitialized);
        for (qsizetype i = 0; i < big.size(); ++i) {
            // The low byte of i * 7 repeats after 256 bytes, but i >> 9 alters it every 512, so
            // the pattern as a whole repeats only after 128 KiB.
            big[i] = char((i * 7) ^ (i >> 9));
        }
        QVERIFY(zip.prepareWriting(QStringLiteral("pieces.bin"), QString(), QString(), big.size()));
        for (qsizetype at = 0; at < big.size(); at += 100000) {
            // qMin() cuts the last piece to what is left; without it the write would read past the
            // end of the array.
            QVERIFY(zip.writeData(big.constData() + at, qMin<qsizetype>(100000, big.size() - at)));
        }
        // The total must be the sum of the pieces, and the same size was announced to
        // prepareWriting() above.
        QVERIFY(zip.finishWriting(big.size()));
        QVERIFY(zip.close());
    }
    LumZip zip(path);
    QVERIFY(zip.open(QIODevice::ReadOnly));
    // The tree on disk is the reference for both comparisons, the one of the entries here and the
    // one of the extracted files at the end.
    const QMap<QString, QByteArray> disk = diskTree(m_tree, LinkText::AsStored);
    for (auto it = disk.cbegin(); it != disk.cend(); ++it) {
        const LumArchiveEntry *e = zip.directory()->entry(QStringLiteral("tree/") + it.key());
        QVERIFY2(e, qPrintable(it.key()));
        const QFileInfo info(m_tree + QLatin1Char('/') + it.key());
        // Links are asked for before directories because QFileInfo::isDir() follows a link: a link
        // to a folder would otherwise be taken for the folder. The links of the sample tree are
        // expected to point to hello.txt.
        if (info.isSymLink()) {
            QCOMPARE(e->symLinkTarget(), QStringLiteral("hello.txt"));
        } else if (info.isDir()) {
            QVERIFY(e->isDirectory());
        } else {
            QCOMPARE(static_cast<const LumArchiveFile *>(e)->data(), it.value());
            // data() returns the whole contents at once while a device is read as a stream, so
            // both ways of reading are held against the file on disk.
            QCOMPARE(readThroughDevice(static_cast<const LumArchiveFile *>(e)), it.value());
            QCOMPARE(e->permissions(), modeOf(info.filePath()));
        }
        const QDateTime mtime = info.fileTime(QFileDevice::FileModificationTime);
        // The enum value serves as a truth value here, which relies on NoTimestampField being 0.
        if (extraField) {
            QCOMPARE(e->date().toSecsSinceEpoch(), mtime.toSecsSinceEpoch());
        } else {
            // Without the timestamp field the time comes from the MS-DOS fields of the header,
            // which count seconds in steps of two: an odd second such as 12:30:07 cannot be kept
            // exactly. Hence the tolerance.
            QVERIFY(qAbs(e->date().secsTo(mtime)) <= 2);
        }
    }
    const LumArchiveFile *pieces = zip.directory()->file(QStringLiteral("pieces.bin"));
    QVERIFY(pieces);
    const QByteArray data = pieces->data();
    QCOMPARE(data.size(), 3 * 1024 * 1024 + 17);
    // The bytes read are checked against the CRC that the archive records, so the array written
    // need not outlive the scope above.
    QCOMPARE(LumTest::crc32(data), quint32(static_cast<const LumZipFileEntry *>(pieces)->crc32()));

    const QString out = m_tmp.filePath(QStringLiteral("roundtrip-out"));
    // The slot runs once for each row with the same output folder. A file left from an earlier row
    // could hide that this one failed to extract it.
    QDir(out).removeRecursively();
    QVERIFY(QDir().mkpath(out));
    QVERIFY(zip.directory()->copyTo(out));
    QCOMPARE(diskTree(out + QStringLiteral("/tree"), LinkText::AsStored), disk);
}

void TestZip::walkEdges_data()
{
    // bytes is the archive as a device would give it, ok tells whether it opens, error is the
    // exact text when it does not, and files are the sorted names when it does.
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("files");

    // The cuts below are measured on this archive. The header of a.txt takes bytes 0 to 29, its
    // name 30 to 34 and its stored data 35 to 39, so 20 bytes end inside the header, 33 inside the
    // name and 37 inside the data.
    const QByteArray one = makeZip({Member{"a.txt", "alpha"}, Member{"b.txt", "beta", 8}});
    const QStringList both{QStringLiteral("a.txt"), QStringLiteral("b.txt")};
    QTest::newRow("end record only") << makeZip({}) << true << QString() << QStringList();
    QTest::newRow("empty device") << QByteArray() << false
                                  << QStringLiteral("Invalid ZIP file. Unexpected end of file. (Error code: 1)")
                                  << QStringList();
    QTest::newRow("two members") << one << true << QString() << both;
    // The stub holds a run of P and a PK followed by the wrong byte, beginnings of a signature
    // that do not become a local header. A search for the first header has to go on after each of
    // them.
    QTest::newRow("stub in front") << makeZip({Member{"a.txt", "alpha"}, Member{"b.txt", "beta", 8}},
                                              QByteArray("#!/bin/sh\nPPPK PK\1 P exit\n"))
                                   << true << QString() << both;
    QTest::newRow("garbage between") << makeZip({Member{"a.txt", "alpha"}, Member{"b.txt", "beta", 8}}, QByteArray(),
                                                QByteArray("junkjunkju"))
                                     << true << QString() << both;
    QTest::newRow("no signature at all") << QByteArray("just some text, PK but nothing else") << false
                                         << QStringLiteral("Invalid ZIP file. Unexpected end of file.")
                                         << QStringList();
    QTest::newRow("header cut short") << one.left(20) << false
                                      << QStringLiteral("Invalid ZIP file. Unexpected end of file. (Error code: 4)")
                                      << QStringList();
    QTest::newRow("name cut short") << one.left(33) << false
                                    << QStringLiteral("Invalid ZIP file. Name not completely read (#2)")
                                    << QStringList();
    QTest::newRow("stored data cut short")
        << one.left(37) << false << QStringLiteral("Invalid ZIP file. Unexpected end of file. (#5)") << QStringList();
    // An end record without a comment is 22 bytes long, so this removes just that and leaves both
    // members and the central records whole.
    QTest::newRow("end record missing") << one.left(one.size() - 22) << false
                                        << QStringLiteral("Invalid ZIP file. Unexpected end of file. (Error code: 1)")
                                        << both;
    QByteArray noName = one;
    // Byte 26 is the low byte of the name length in the local header. The length was 5 and its
    // high byte is 0 already, so clearing this one byte makes it 0.
    noName[26] = 0;
    // Without the end record, so that the records are walked in file order
    // (through the central directory, only such a member fails).
    noName.chop(22);
    QTest::newRow("local name length 0") << noName << false << QStringLiteral("Invalid ZIP file. Negative name length")
                                         << QStringList();
    QByteArray centralNoName = one;
    const qsizetype central = one.indexOf("PK\1\2");
    // In a central record the name length is at offset 28. The first such record, that of a.txt,
    // is changed while its local header keeps the length 5.
    centralNoName[central + 28] = 0;
    QTest::newRow("central name length 0")
        << centralNoName << false << QStringLiteral("Invalid ZIP file, file path name length smaller or equal to zero")
        << QStringList();
    // The fixed part of a central record is 46 bytes long, so a cut 30 bytes into it leaves too
    // little even before the name.
    QTest::newRow("central record cut short")
        << one.left(central + 30) << false
        << QStringLiteral("Invalid ZIP file, central entry too short (not long enough for valid entry)")
        << QStringList();
    // Once the last slash is taken as the mark of a directory, "a/" is left, whose last part is
    // empty, and an entry cannot have an empty name.
    QTest::newRow("empty entry name") << makeZip({Member{"a//", QByteArray()}}) << false
                                      << QStringLiteral("Invalid ZIP file, found empty entry name") << QStringList();
    Member broken{"t", "x"};
    // The block announces a length of 0, so even the flag byte is missing. The explicit size 4 is
    // needed because a QByteArray made from a plain C string would stop at the first NUL.
    broken.localExtra = QByteArray("UT\0\0", 4);
    QTest::newRow("timestamp field without data")
        << makeZip({broken}).chopped(22) << false << QStringLiteral("Invalid ZIP File. Broken ExtraField.")
        << QStringList();
    // The field must hold two four-byte times, but its length says 4, enough for one of them.
    broken.localExtra = QByteArray("UX\4\0abcd", 8);
    QTest::newRow("old unix field too short")
        << makeZip({broken}).chopped(22) << false << QStringLiteral("Invalid ZIP File. Broken ExtraField.")
        << QStringList();
    // \50 is octal for 40: the block claims 40 bytes while four are there. Unlike the two broken
    // fields above, this is passed over and the member lists normally.
    broken.localExtra = QByteArray("ZZ\50\0abcd", 8);
    QTest::newRow("extra block longer than the field")
        << makeZip({broken}) << true << QString() << QStringList{QStringLiteral("t")};
}

void TestZip::walkEdges()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, ok);
    QFETCH(QString, error);
    QFETCH(QStringList, files);
    // An OpenedZip is made from the bytes in memory and tells in ok whether the archive opened, so
    // damaged input needs no file on disk.
    OpenedZip z(bytes);
    QCOMPARE(z.ok, ok);
    if (!ok) {
        // The whole text is compared, so a change to a message of the reader has to be made in the
        // table as well.
        QCOMPARE(z.zip->errorString(), error);
    }
    QStringList names = z.zip->directory()->entries();
    // The table lists the names sorted; the order in which the reader adds them is not tested
    // here.
    names.sort();
    if (ok) {
        QCOMPARE(names, files);
        for (const QString &name : names) {
            const LumArchiveFile *f = z.zip->directory()->file(name);
            QVERIFY(f);
            // Reading each member shows that its data was located properly and not just its name:
            // the number of bytes decoded must be the size that the headers announce.
            QCOMPARE(f->data().size(), f->size());
        }
    }
}

void TestZip::typesAsPeersSee_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("peer");
    QTest::addColumn<QStringList>("listing");

    // Makes a member as MS-DOS would. Host 0 leaves the Unix mode without meaning, so the kind of
    // entry has to come from the attribute byte: 0x10 marks a directory, 0x20 is the archive bit
    // of an ordinary file.
    const auto dos = [](const QByteArray &name, const QByteArray &data, quint32 attributes) {
        Member m{name, data};
        m.host = 0;
        m.attributes = attributes;
        return m;
    };
    // One listing serves both rows below, as the test sorts before it compares. Each line is a
    // type letter, a space and the path without a closing slash.
    const QStringList dosTree{QStringLiteral("d dir"), QStringLiteral("- dir/file.txt"), QStringLiteral("d empty")};
    QTest::newRow("MS-DOS directory attribute") << makeZip(
        {dos("dir", QByteArray(), 0x10), dos("dir/file.txt", "hello", 0x20), dos("empty", QByteArray(), 0x10)})
                                                << QStringLiteral("bsdtar") << dosTree;
    // When the record of dir comes, the folder exists already because dir/file.txt needed it; the
    // two must become one entry. The attributes of empty are 0x30, directory and archive bit
    // together, so the bit has to be tested and not the whole byte compared.
    QTest::newRow("MS-DOS directory after its contents") << makeZip(
        {dos("dir/file.txt", "hello", 0x20), dos("dir", QByteArray(), 0x10), dos("empty", QByteArray(), 0x30)})
                                                         << QStringLiteral("bsdtar") << dosTree;
    Member unixDir{"udir", QByteArray()};
    unixDir.mode = 040755;
    Member unixEmpty{"uempty", QByteArray()};
    unixEmpty.mode = 040700;
    Member unixFile{"ufile", QByteArray()};
    // The two halves contradict each other: the upper 16 bits hold the Unix mode of a regular
    // file, the low byte has the MS-DOS directory bit. The value is 0x81A40010, and the mode
    // decides.
    unixFile.attributes = (0100644 << 16) | 0x10;
    QTest::newRow("Unix modes before the MS-DOS bit")
        << makeZip({unixDir, Member{"udir/x", "x"}, unixEmpty, unixFile}) << QStringLiteral("bsdtar")
        << QStringList{QStringLiteral("d udir"), QStringLiteral("- udir/x"), QStringLiteral("d uempty"),
                       QStringLiteral("- ufile")};
    // Old Windows writers separate with backslashes. bsdtar makes them
    // slashes; the name is kept as Python and 7-Zip's listing keep it, so
    // that no member lands in a folder its writer never named.
    QTest::newRow("backslash separators")
        << makeZip({dos("dir\\sub\\file.txt", "deep", 0x20)}) << QStringLiteral("python3")
        << QStringList{QStringLiteral("- dir\\sub\\file.txt")};
}

// What is a directory and what a file, and under which name, as the peer
// named sees it.
void TestZip::typesAsPeersSee()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, peer);
    QFETCH(QStringList, listing);
    OpenedZip z(bytes);
    QVERIFY2(z.ok, qPrintable(z.zip->errorString()));
    QStringList ours;
    const QMap<QString, const LumArchiveEntry *> entries = LumTest::flatten(z.zip->directory());
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        // Puts the library's view into the form of the table: the type letter comes from
        // isDirectory(), the path from the flattened tree.
        ours.append((it.value()->isDirectory() ? QStringLiteral("d ") : QStringLiteral("- ")) + it.key());
        if (it.value()->isFile()) {
            QCOMPARE(static_cast<const LumArchiveFile *>(it.value())->data().size(),
                     static_cast<const LumArchiveFile *>(it.value())->size());
        }
    }
    listing.sort();
    ours.sort();
    QCOMPARE(ours, listing);

    // The tools are asked for after the library's own listing has been compared, so that half of
    // the test runs where they are missing too.
    LUM_REQUIRE_TOOL("bsdtar");
    LUM_REQUIRE_TOOL("python3");
    // bsdtar reads a pipe as a stream, without the central directory.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("types.zip"));
    QVERIFY(LumTest::writeFile(path, bytes));
    // bsdtar gets the file, Python reads the bytes from standard input. Both print lines that
    // begin with the type letter, since the mode string of a verbose bsdtar listing starts with d
    // or -, so one loop can read either output.
    const LumTest::ToolResult seen = peer == QLatin1String("bsdtar")
        ? LumTest::run(peer, {QStringLiteral("-tvf"), path})
        : LumTest::run(peer,
                       {QStringLiteral("-c"),
                        QStringLiteral("import io, sys, zipfile\n"
                                       "for i in zipfile.ZipFile(io.BytesIO(sys.stdin.buffer.read())).infolist():\n"
                                       "    print('d' if i.is_dir() else '-', i.filename)\n")},
                       QString(), bytes);
    QVERIFY(seen.ok());
    QStringList theirs;
    for (const QByteArray &line : seen.out.split('\n')) {
        // The name is the last field after splitting at blanks, which works because no name in the
        // table contains one. The size test drops the empty line that split() leaves after the
        // final newline.
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 2) {
            QString name = QString::fromUtf8(fields.last());
            // The tools show a directory with its closing slash; the library's paths have none.
            if (name.endsWith(QLatin1Char('/'))) {
                name.chop(1);
            }
            theirs.append(QString(QLatin1Char(line.at(0))) + QLatin1Char(' ') + name);
        }
    }
    theirs.sort();
    QCOMPARE(theirs, listing);
}

// A signed descriptor starts with its own PK signature, an unsigned one with the CRC straight
// away. A deflated stream marks its own end, a stored one does not, so the combinations test
// different ways of finding where the data stops.
void TestZip::dataDescriptors_data()
{
    QTest::addColumn<int>("descriptor");
    QTest::addColumn<int>("method");
    QTest::newRow("signed, stored") << int(Member::Signed) << 0;
    QTest::newRow("signed, deflated") << int(Member::Signed) << 8;
    QTest::newRow("unsigned, stored") << int(Member::Unsigned) << 0;
    QTest::newRow("unsigned, deflated") << int(Member::Unsigned) << 8;
}

void TestZip::dataDescriptors()
{
    QFETCH(int, descriptor);
    QFETCH(int, method);
    // The contents hold the signatures of a descriptor and of a local header as ordinary bytes. A
    // reader that stopped at the first signature it met would cut this member short, and the
    // comparison of data and size below would show it.
    QByteArray tricky = "data that holds a fake descriptor PK\7\10 and a fake header PK\3\4 inside";
    tricky += QByteArray(300, 'z');
    Member a{"a.bin", tricky, quint16(method)};
    a.descriptor = Member::Descriptor(descriptor);
    a.localExtra = timestampField(1000000000);
    Member b{"b.txt", "after", quint16(method)};
    b.descriptor = Member::Descriptor(descriptor);
    b.localExtra = timestampField(1100000000);
    // The last member has no descriptor. It can be found only if the walk passed the descriptor of
    // b.txt properly.
    Member c{"c.txt", "plain"};
    OpenedZip z(makeZip({a, b, c}));
    QVERIFY2(z.ok, qPrintable(z.zip->errorString()));
    QCOMPARE(z.file(QStringLiteral("a.bin"))->data(), tricky);
    QCOMPARE(z.file(QStringLiteral("a.bin"))->size(), tricky.size());
    QCOMPARE(z.file(QStringLiteral("b.txt"))->data(), QByteArray("after"));
    QCOMPARE(z.file(QStringLiteral("c.txt"))->data(), QByteArray("plain"));
    // The local headers were all found: their times are used.
    QCOMPARE(z.file(QStringLiteral("a.bin"))->date().toSecsSinceEpoch(), 1000000000);
    QCOMPARE(z.file(QStringLiteral("b.txt"))->date().toSecsSinceEpoch(), 1100000000);

    // A descriptor that never comes.
    Member lost{"lost", "never ends"};
    lost.descriptor = Member::Signed;
    QByteArray bytes = makeZip({lost});
    // With these three signatures overwritten, nothing after the data can be recognised as a
    // descriptor, a central record or the end record, so a search for the next header runs to the
    // end of the file and has to give up.
    bytes.replace("PK\7\10", "XX\7\10");
    bytes.replace("PK\1\2", "XX\1\2");
    bytes.replace("PK\5\6", "XX\5\6");
    OpenedZip never(bytes);
    QVERIFY(!never.ok);
    QCOMPARE(never.zip->errorString(), QStringLiteral("Could not seek to next header token"));

    // Without flag bit 3, an unsigned descriptor after the data is skipped.
    QByteArray plain = makeZip({Member{"x", "xdata"}, Member{"y", "ydata"}});
    // The search starts at offset 4 to step over the signature of the first member at offset 0.
    const qsizetype second = plain.indexOf("PK\3\4", 4);
    // The descriptor is CRC, compressed size and size, 12 bytes with no signature in front. Both
    // sizes are 5 because "xdata" is stored.
    QByteArray unsignedDescriptor;
    put32(unsignedDescriptor, LumTest::crc32("xdata"));
    put32(unsignedDescriptor, 5);
    put32(unsignedDescriptor, 5);
    plain.insert(second, unsignedDescriptor);
    // Shift the offsets that follow.
    const qsizetype central = plain.indexOf("PK\1\2");
    // The search starts behind the signature of the first central record. That record needs no
    // change, as the local header of x is still at offset 0.
    const qsizetype secondRecord = plain.indexOf("PK\1\2", central + 4);
    QByteArray fixed = plain;
    // Offset 42 of a central record is the place of the local header. The member x takes 30 + 1 +
    // 5 = 36 bytes, so y moves from 36 to 48.
    fixed.replace(secondRecord + 42, 4, [&] {
        QByteArray o;
        put32(o, quint32(second + 12));
        return o;
    }());
    // The end record is 22 bytes long and names the start of the central directory at its offset
    // 16, which is 6 bytes before the end of the file. central was looked up after the insertion
    // and so counts the 12 new bytes already.
    fixed.replace(fixed.size() - 6, 4, [&] {
        QByteArray o;
        put32(o, quint32(central));
        return o;
    }());
    OpenedZip skipped(fixed);
    QVERIFY2(skipped.ok, qPrintable(skipped.zip->errorString()));
    QCOMPARE(skipped.file(QStringLiteral("y"))->data(), QByteArray("ydata"));
}

void TestZip::extraFieldTimes_data()
{
    QTest::addColumn<QByteArray>("extra");
    QTest::addColumn<qint64>("seconds");
    // The two fields hold different times, so the result tells which of them the reader took.
    const QByteArray ut = timestampField(1500000000);
    const QByteArray ux = oldUnixField(1400000000);
    QTest::newRow("timestamp") << ut << qint64(1500000000);
    QTest::newRow("old unix") << ux << qint64(1400000000);
    // A complete timestamp field wins over the old Unix field, whichever of them comes first.
    QTest::newRow("timestamp then old unix") << ut + ux << qint64(1500000000);
    QTest::newRow("old unix then timestamp") << ux + ut << qint64(1500000000);
    QByteArray mtimeOnlyButFlagsAll("UT");
    put16(mtimeOnlyButFlagsAll, 5);
    // The flags announce three times, which would need 1 + 3 * 4 = 13 bytes, but the length 5
    // leaves room for one.
    mtimeOnlyButFlagsAll += char(7);
    put32(mtimeOnlyButFlagsAll, 1500000000);
    // An incomplete timestamp block gives its time but lets an old Unix field follow.
    QTest::newRow("short timestamp then old unix") << mtimeOnlyButFlagsAll + ux << qint64(1400000000);
    // Only the first 47 bytes of the local extra field are looked at.
    QByteArray padding("ZZ");
    // The padding block takes 4 + 40 = 44 bytes. The timestamp field behind it reaches from byte
    // 44 to byte 52 and so crosses the limit of 47; it is ignored as a whole.
    put16(padding, 40);
    padding += QByteArray(40, '\0');
    QTest::newRow("beyond the window") << padding + ut << qint64(-1);
}

void TestZip::extraFieldTimes()
{
    QFETCH(QByteArray, extra);
    QFETCH(qint64, seconds);
    Member m{"f", "contents"};
    // The field goes into the local header only, so an exact time in the result shows that this
    // header was read.
    m.localExtra = extra;
    OpenedZip z(makeZip({m}));
    QVERIFY2(z.ok, qPrintable(z.zip->errorString()));
    const LumZipFileEntry *f = z.file(QStringLiteral("f"));
    QVERIFY(f);
    QCOMPARE(f->data(), QByteArray("contents"));
    if (seconds < 0) {
        // A negative value stands for a row whose field must not be used. The date left is the
        // MS-DOS one that the test archive carries in its headers, taken as local time.
        QCOMPARE(f->date(), QDateTime(QDate(2025, 6, 15), QTime(12, 30)));
    } else {
        QCOMPARE(f->date().toSecsSinceEpoch(), seconds);
    }
}

void TestZip::unixOwners_data()
{
    QTest::addColumn<QByteArray>("localExtra");
    QTest::addColumn<QByteArray>("centralExtra");
    QTest::addColumn<qint64>("uid");
    QTest::addColumn<qint64>("gid");
    // -1 in the last two columns means that no id is recorded, which is not the same as 0, the id
    // of root.
    const QByteArray nobody = unixIdsField(65534, 65534);
    QTest::newRow("none") << QByteArray() << QByteArray() << qint64(-1) << qint64(-1);
    QTest::newRow("central") << QByteArray() << nobody << qint64(65534) << qint64(65534);
    QTest::newRow("local") << nobody << QByteArray() << qint64(65534) << qint64(65534);
    QTest::newRow("root") << unixIdsField(0, 0) << unixIdsField(0, 0) << qint64(0) << qint64(0);
    // The headers name different owners, root in the local one and 65534 in the central one, so
    // the result shows which of them is preferred.
    QTest::newRow("central wins") << unixIdsField(0, 0) << nobody << qint64(65534) << qint64(65534);
    QTest::newRow("unknown here") << QByteArray() << unixIdsField(4242, 4343) << qint64(4242) << qint64(4343);
    // The ids may have sizes that differ from each other; here the uid takes one byte and the gid
    // eight.
    QTest::newRow("one and eight bytes") << QByteArray() << unixIdsField(7, 4343, 1, 8) << qint64(7) << qint64(4343);
    QTest::newRow("two bytes") << QByteArray() << unixIdsField(65534, 0, 2, 2) << qint64(65534) << qint64(0);
    // 0x100000000 is one more than 32 bits can hold. Cut to that width it would become 0, the id
    // of root, so the uid counts as not recorded. The gid beside it is still good and is kept.
    QTest::newRow("beyond uid_t") << QByteArray() << unixIdsField(0x100000000ull, 5, 8, 4) << qint64(-1) << qint64(5);
    QTest::newRow("old unix local") << oldUnixIdsField(65534, 0) << QByteArray() << qint64(65534) << qint64(0);
    QTest::newRow("old unix times only") << oldUnixField(1400000000) << QByteArray() << qint64(-1) << qint64(-1);
    // When both fields are present the newer one wins in either order; the ids 1 in the old one
    // would show a wrong choice.
    QTest::newRow("new after old") << oldUnixIdsField(1, 1) + nobody << QByteArray() << qint64(65534) << qint64(65534);
    QTest::newRow("old after new") << nobody + oldUnixIdsField(1, 1) << QByteArray() << qint64(65534) << qint64(65534);
    // In the central header the old field holds times only, whatever follows them.
    QTest::newRow("old unix central") << QByteArray() << oldUnixIdsField(65534, 65534) << qint64(-1) << qint64(-1);
    // Malformed fields record nothing, and the ones before or after still count.
    QTest::newRow("version 2") << QByteArray() << unixIdsField(65534, 65534, 4, 4, 2) << qint64(-1) << qint64(-1);
    QTest::newRow("size 0") << QByteArray() << unixIdsField(65534, 65534, 0, 4) << qint64(-1) << qint64(-1);
    QTest::newRow("size 9") << QByteArray() << unixIdsField(65534, 65534, 9, 4) << qint64(-1) << qint64(-1);
    QByteArray cut = unixIdsField(65534, 65534);
    // The length was 11. With 6 the block ends after the version, the uid's size and its four
    // bytes, so the size and the bytes of the gid are left behind it. The uid, though complete, is
    // not used either.
    cut[2] = char(6); // the gid's bytes lie outside the block
    QTest::newRow("gid past the block") << QByteArray() << cut + QByteArray("\0\0\0\0", 4) << qint64(-1) << qint64(-1);
    QByteArray noGid("ux");
    put16(noGid, 6);
    // The six bytes are version 1, size 4 and the uid 65534; the block stops where the size of the
    // gid should be. The field is refused as a whole, not in part.
    noGid += QByteArray("\1\4\xfe\xff\0\0", 6);
    QTest::newRow("no gid") << QByteArray() << noGid << qint64(-1) << qint64(-1);
    // A central field of length 0 is no error and does not stand for an owner: the ids of the
    // local header still count.
    QByteArray empty("ux");
    put16(empty, 0);
    QTest::newRow("empty, then local") << nobody << empty << qint64(65534) << qint64(65534);
    // Sizes of 9 make the newer field malformed, so it does not displace the ids 3 and 4 that the
    // old field before it gave.
    QTest::newRow("malformed local, old unix")
        << oldUnixIdsField(3, 4) + unixIdsField(1, 1, 9, 9) << QByteArray() << qint64(3) << qint64(4);
}

// The owner an archive records, by the names this system gives the ids;
// none, not the reader's own, where it records none.
void TestZip::unixOwners()
{
    QFETCH(QByteArray, localExtra);
    QFETCH(QByteArray, centralExtra);
    QFETCH(qint64, uid);
    QFETCH(qint64, gid);
    Member file{"f", "contents"};
    file.localExtra = localExtra;
    file.centralExtra = centralExtra;
    // The directory member carries the same two fields, so that each row covers a file entry and a
    // directory entry.
    Member dir{"d/", ""};
    dir.mode = 040755;
    dir.localExtra = localExtra;
    dir.centralExtra = centralExtra;
    OpenedZip z(makeZip({file, dir}));
    QVERIFY2(z.ok, qPrintable(z.zip->errorString()));
    const LumZipFileEntry *f = z.file(QStringLiteral("f"));
    QVERIFY(f);
    QCOMPARE(f->data(), QByteArray("contents"));
    const LumArchiveEntry *d = z.zip->directory()->entry(QStringLiteral("d"));
    QVERIFY(d && d->isDirectory());
    // The cast gives both pointers the same type; a braced list with two different ones would not
    // compile.
    for (const LumArchiveEntry *e : {static_cast<const LumArchiveEntry *>(f), d}) {
        QCOMPARE(LumEntryIds::uid(e), uid);
        QCOMPARE(LumEntryIds::gid(e), gid);
        QCOMPARE(e->user(), systemUser(uid));
        QCOMPARE(e->group(), systemGroup(gid));
    }
}

// Info-ZIP's own archives, listed as root and as nobody, and extracted as
// root as unzip -X does it.
void TestZip::infoZipOwners()
{
    // The names serve three purposes: as files made on disk, as entries looked up in the archives
    // and as the contents of the files.
    const struct {
        const char *name;
        qint64 uid;
        qint64 gid;
    } expected[] = {{"nobodys", 65534, 65534}, {"roots", 0, 0}};
    // Both archives are checked together: owners.zip must give the ids, and plain.zip, made
    // without them, must give none. A failed check leaves the lambda but not the test function, so
    // the caller has to ask whether one failed.
    const auto check = [&](const QString &dir) {
        LumZip owners(dir + QStringLiteral("/owners.zip"));
        QVERIFY2(owners.open(QIODevice::ReadOnly), qPrintable(owners.errorString()));
        LumZip plain(dir + QStringLiteral("/plain.zip"));
        QVERIFY2(plain.open(QIODevice::ReadOnly), qPrintable(plain.errorString()));
        for (const auto &e : expected) {
            const LumArchiveEntry *recorded = owners.directory()->entry(QString::fromLatin1(e.name));
            QVERIFY(recorded);
            QCOMPARE(LumEntryIds::uid(recorded), e.uid);
            QCOMPARE(LumEntryIds::gid(recorded), e.gid);
            QCOMPARE(recorded->user(), systemUser(e.uid));
            QCOMPARE(recorded->group(), systemGroup(e.gid));
            // systemUser() is empty for an id without a name, and two empty strings would compare
            // equal above. This makes sure that a real name was compared.
            QVERIFY(!recorded->user().isEmpty());
            const LumArchiveEntry *none = plain.directory()->entry(QString::fromLatin1(e.name));
            QVERIFY(none);
            QCOMPARE(LumEntryIds::uid(none), qint64(-1));
            QCOMPARE(LumEntryIds::gid(none), qint64(-1));
            QCOMPARE(none->user(), QString());
            QCOMPARE(none->group(), QString());
        }
    };
    // The run as nobody below comes back here.
    const QByteArray given = qgetenv("LUM_TEST_OWNERS_DIR");
    // The variable is set only for the child started further down. That run checks the archives
    // its parent has made and returns, before the test for root that it could not pass.
    if (!given.isEmpty()) {
        // Makes certain that the change of user took effect; otherwise the second listing would
        // just repeat the one done as root.
        QCOMPARE(::geteuid(), uid_t(65534));
        check(QFile::decodeName(given));
        return;
    }
    if (::geteuid() != 0) {
        QSKIP("only root can make files owned by others");
    }
    LUM_REQUIRE_TOOL("zip");
    LUM_REQUIRE_TOOL("unzip");
    LUM_REQUIRE_TOOL("setpriv");
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString dir = tmp.path();
    // QTemporaryDir makes its folder accessible to the owner alone, and the child running as 65534
    // could not reach the archives in it.
    QVERIFY(::chmod(QFile::encodeName(dir).constData(), 0755) == 0);
    for (const auto &e : expected) {
        const QString path = dir + QLatin1Char('/') + QString::fromLatin1(e.name);
        QVERIFY(writeFile(path, e.name));
        // Giving a file to another user takes root's rights, which is why the test is skipped for
        // others.
        QVERIFY(::chown(QFile::encodeName(path).constData(), uid_t(e.uid), gid_t(e.gid)) == 0);
    }
    const QStringList names{QStringLiteral("nobodys"), QStringLiteral("roots")};
    QVERIFY(
        run(QStringLiteral("zip"), QStringList{QStringLiteral("-q"), QStringLiteral("owners.zip")} + names, dir).ok());
    // With -X zip leaves the uid and gid fields out, which makes the archive that records no
    // owner.
    QVERIFY(
        run(QStringLiteral("zip"), QStringList{QStringLiteral("-qX"), QStringLiteral("plain.zip")} + names, dir).ok());
    check(dir);
    // A failed check in the lambda has returned only from there. Without this the test would go on
    // and start the child on archives already known to fail.
    if (QTest::currentTestFailed()) {
        return;
    }

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LUM_TEST_OWNERS_DIR"), dir);
    child.setProcessEnvironment(env);
    // setpriv changes both ids and drops the supplementary groups, then runs this same executable.
    // Qt Test takes the name of a test function as an argument and runs that one alone.
    child.start(QStringLiteral("setpriv"),
                {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"),
                 QCoreApplication::applicationFilePath(), QStringLiteral("infoZipOwners")});
    QVERIFY(child.waitForFinished(60000));
    const QByteArray childOutput = child.readAllStandardOutput() + child.readAllStandardError();
    // The exit code is 0 when no check failed in the child. Its output becomes the message, as its
    // failures would otherwise not be seen here.
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, childOutput.constData());
    // A skipped test also ends with exit code 0, so the output is searched for it; a child that
    // skipped has checked nothing.
    QVERIFY2(!childOutput.contains("SKIP"), childOutput.constData());

    const QString ours = dir + QStringLiteral("/ours");
    const QString theirs = dir + QStringLiteral("/theirs");
    const QString plainOut = dir + QStringLiteral("/plain");
    QVERIFY(QDir().mkpath(theirs));
    // unzip -X restores the recorded owners and so gives the reference for the library's own
    // extraction.
    QVERIFY(run(QStringLiteral("unzip"), {QStringLiteral("-qX"), dir + QStringLiteral("/owners.zip")}, theirs).ok());
    LumZip owners(dir + QStringLiteral("/owners.zip"));
    QVERIFY(owners.open(QIODevice::ReadOnly));
    QVERIFY2(owners.directory()->copyTo(ours, LumArchive::RestoreOwnership), qPrintable(owners.errorString()));
    LumZip plain(dir + QStringLiteral("/plain.zip"));
    QVERIFY(plain.open(QIODevice::ReadOnly));
    QVERIFY2(plain.directory()->copyTo(plainOut, LumArchive::RestoreOwnership), qPrintable(plain.errorString()));
    for (const auto &e : expected) {
        const QString name = QLatin1Char('/') + QString::fromLatin1(e.name);
        // The reference is checked against the table first. Otherwise two extractions that both
        // ignored the owners could agree and pass.
        QCOMPARE(ownerOf(theirs + name), uid_t(e.uid));
        QCOMPARE(ownerOf(ours + name), ownerOf(theirs + name));
        QCOMPARE(groupOf(ours + name), groupOf(theirs + name));
        QCOMPARE(readFile(ours + name), QByteArray(e.name));
        // Nothing recorded: the extracting user's.
        QCOMPARE(ownerOf(plainOut + name), ::geteuid());
        QCOMPARE(groupOf(plainOut + name), ::getegid());
    }
}

// Covers what an entry's permissions become when the record gives no type bits, no mode at all, a
// second mode for the same folder, or when there is no record.
void TestZip::directoryRecords()
{
    Member unixDir{"dir/", QByteArray()};
    // The mode lacks the type bits; the expected 040755 shows that they are added because the name
    // ends in a slash.
    unixDir.mode = 0755;
    Member dosDir{"dos/", QByteArray()};
    dosDir.host = 0;
    // With host 0 and mode 0 there is nothing to take permissions from, and the folder gets
    // 040755.
    dosDir.mode = 0;
    Member again{"dir/", QByteArray()};
    // A second record for dir with other permissions. The first one stands: 0755 is expected
    // below, not 0700.
    again.mode = 0700;
    // Neither a nor a/b has a record of its own. They are made for the sake of this path, and such
    // folders get 040777.
    Member nested{"a/b/c.txt", "deep"};
    OpenedZip z(makeZip({unixDir, dosDir, again, nested}));
    QVERIFY(z.ok);
    const LumArchiveDirectory *root = z.zip->directory();
    QCOMPARE(root->entry(QStringLiteral("dir"))->permissions(), mode_t(040755));
    QCOMPARE(root->entry(QStringLiteral("dos"))->permissions(), mode_t(040755));
    QCOMPARE(root->entry(QStringLiteral("a"))->permissions(), mode_t(040777));
    QVERIFY(root->entry(QStringLiteral("a/b"))->isDirectory());
    QCOMPARE(z.file(QStringLiteral("a/b/c.txt"))->path(), QStringLiteral("a/b/c.txt"));
    QCOMPARE(z.file(QStringLiteral("a/b/c.txt"))->name(), QStringLiteral("c.txt"));
    // Non-Unix hosts give regular rw-r--r-- files; zero Unix bits give 0.
    Member dosFile{"dos.txt", "d"};
    dosFile.host = 0;
    // The value is set on a member of host 0, where it is no Unix mode, so it must not show up in
    // the permissions.
    dosFile.mode = 0x20;
    Member bare{"bare", "b"};
    bare.mode = 0;
    OpenedZip files(makeZip({dosFile, bare}));
    QVERIFY(files.ok);
    QCOMPARE(files.file(QStringLiteral("dos.txt"))->permissions(), mode_t(0100644));
    QCOMPARE(files.file(QStringLiteral("bare"))->permissions(), mode_t(0));
}

void TestZip::links()
{
    Member stored{"ln", "target"};
    // The upper digits of 0120777 are the type bits of a symbolic link; they make the member's
    // data the link target.
    stored.mode = 0120777;
    Member deflated{"lz", "target", 8};
    deflated.mode = 0120777;
    OpenedZip z(makeZip({stored, deflated}));
    QVERIFY(z.ok);
    QCOMPARE(z.file(QStringLiteral("ln"))->symLinkTarget(), QStringLiteral("target"));
    // Deflated, as 7-Zip writes them, the target is inflated.
    QCOMPARE(z.file(QStringLiteral("lz"))->symLinkTarget(), QStringLiteral("target"));
    QCOMPARE(z.file(QStringLiteral("lz"))->data(), QByteArray("target"));
}

void TestZip::fileInTheWay()
{
    // Qt Test also fails a test in which an expected message does not arrive, so this line checks
    // that the warning is logged as well as keeping it out of the output.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("is normal file, but there are file paths")));
    OpenedZip z(makeZip({Member{"a", "not a folder"}, Member{"a/b", "inside"}}));
    QVERIFY(!z.ok);
    QCOMPARE(z.zip->errorString(), QStringLiteral("File b is in folder a, but a is actually a file."));
    // An empty file in the way becomes the folder.
    OpenedZip replaced(makeZip({Member{"e", QByteArray()}, Member{"e/b", "inside"}}));
    QVERIFY(replaced.ok);
    QCOMPARE(replaced.file(QStringLiteral("e/b"))->data(), QByteArray("inside"));
}

void TestZip::unsupportedMethod_data()
{
    QTest::addColumn<int>("method");
    QTest::addColumn<int>("flags");
    // The text has to occur in the log line and in the error string, after "compressed with" in
    // the former.
    QTest::addColumn<QString>("named");
    QTest::newRow("IBM TERSE") << 18 << 0 << QStringLiteral("method 18");
    QTest::newRow("WavPack") << 97 << 0 << QStringLiteral("method 97");
    // Flag bit 0 marks an encrypted member and bit 6 strong encryption. The method is 0, stored,
    // so a reader that looked at the method alone would hand out the encrypted bytes as contents.
    QTest::newRow("strongly encrypted") << 0 << 0x41 << QStringLiteral("encrypted");
    QTest::newRow("AES") << 99 << 0 << QStringLiteral("encrypted");
    QTest::newRow("unknown") << 77 << 0 << QStringLiteral("method 77");
}

// Members the library cannot decode list as they are, but hand out no
// bytes: no device, empty data, UnsupportedError naming the method, and one
// log line for the archive however many members there are.
void TestZip::unsupportedMethod()
{
    QFETCH(int, method);
    QFETCH(int, flags);
    QFETCH(QString, named);
    Member a{"a", "some bytes"};
    a.method = quint16(method);
    a.flags = quint16(flags);
    // The copy gives a second member with the same unsupported method, which is needed to see
    // whether the log line comes twice.
    Member b = a;
    b.name = "b";
    OpenedZip z(makeZip({a, b, Member{"plain", "readable"}}));
    QVERIFY(z.ok);
    QCOMPARE(z.zip->directory()->entries().size(), 3);
    // The expected message uses up the first matching warning; the next line turns a further one
    // into a failure. Together they demand exactly one for the two members.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("compressed with ") + named));
    QTest::failOnWarning(QRegularExpression(QStringLiteral("compressed with")));
    for (const char *name : {"a", "b"}) {
        const LumZipFileEntry *f = z.file(QLatin1String(name));
        QVERIFY(f);
        // The size comes from the headers, so it is known although the data cannot be decoded:
        // "some bytes" has 10 characters.
        QCOMPARE(f->size(), qint64(10));
        // The unique_ptr takes over the device, so one returned against expectation would still be
        // deleted.
        QVERIFY(!std::unique_ptr<QIODevice>(f->createDevice()));
        QVERIFY(f->data().isEmpty());
        QCOMPARE(z.zip->error(), LumArchive::UnsupportedError);
        QVERIFY2(z.zip->errorString().contains(named), qPrintable(z.zip->errorString()));
    }
    // The failures before must not stand in the way of a member that can be read.
    QCOMPARE(z.file(QStringLiteral("plain"))->data(), QByteArray("readable"));
}

void TestZip::namesStayInside()
{
    OpenedZip z(makeZip(
        {Member{"../../evil.txt", "outside?"}, Member{"/abs/path.txt", "absolute"}, Member{"ok/../../up.txt", "up"}}));
    QVERIFY(z.ok);
    QTemporaryDir base;
    // The destination lies two levels below base, so a name that climbed two folders would land in
    // base itself, where the listings below would show it.
    const QString dest = base.filePath(QStringLiteral("a/b"));
    QVERIFY(QDir().mkpath(dest));
    // Each of these calls accounts for one warning, so copyTo() has to log this text twice for the
    // three members.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("outside of the extraction root")));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("outside of the extraction root")));
    z.zip->directory()->copyTo(dest);
    // Nothing appeared above the destination.
    QCOMPARE(QDir(base.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{QStringLiteral("a")});
    QCOMPARE(QDir(base.filePath(QStringLiteral("a"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("b")});
    // The members are still extracted, below the destination: the absolute name loses its leading
    // slash, the others the parts that would climb out.
    QCOMPARE(LumTest::readFile(dest + QStringLiteral("/abs/path.txt")), QByteArray("absolute"));
    QCOMPARE(LumTest::readFile(dest + QStringLiteral("/evil.txt")), QByteArray("outside?"));
    QCOMPARE(LumTest::readFile(dest + QStringLiteral("/up.txt")), QByteArray("up"));
}

void TestZip::readToolArchives_data()
{
    QTest::addColumn<QString>("command");
    // Each command runs in the src folder, which holds the sample tree, and must leave its archive
    // there as out.zip.
    const auto row = [](const char *name, const char *command) { QTest::newRow(name) << QString::fromUtf8(command); };
    row("zip -r", "zip -qr out.zip tree");
    row("zip -0", "zip -qr0 out.zip tree");
    row("zip -y", "zip -qry out.zip tree");
    row("zip -X", "zip -qrX out.zip tree");
    // The pipe through cat keeps zip from seeking in its output. It cannot go back to fill in
    // sizes in the local header and writes them in a descriptor after the data.
    row("zip streamed", "zip -q - tree/hello.txt tree/d/numbers.txt tree/d/e/noise.bin | cat > out.zip");
    // Reads the contents from standard input as well, so zip does not know their size beforehand.
    row("zip stdin", "printf 'from standard input\\n' | zip -q - - | cat > out.zip");
    row("zip -fz", "zip -qry -fz out.zip tree");
    row("python stored",
        "python3 -c 'import zipfile,sys\nwith zipfile.ZipFile(\"out.zip\",\"w\") as z:\n"
        " z.write(\"tree/hello.txt\"); z.write(\"tree/d/e/noise.bin\"); z.writestr(\"plain.txt\", \"p\"*5000)'");
    row("python deflated",
        "python3 -c 'import zipfile\nwith zipfile.ZipFile(\"out.zip\",\"w\",zipfile.ZIP_DEFLATED) as z:\n"
        " z.write(\"tree\"); z.write(\"tree/d/numbers.txt\"); z.write(\"tree/run.sh\"); "
        "z.writestr(\"\\u00e9t\\u00e9/na\\u00efve.txt\", \"utf\")'");
    // Python's writer gets a pipe here too. The two members have very different sizes, 15000 bytes
    // and one.
    row("python open w",
        "python3 -c 'import zipfile,sys\nwith zipfile.ZipFile(sys.stdout.buffer,\"w\",zipfile.ZIP_DEFLATED) as z:\n"
        " f = z.open(\"streamed.txt\", \"w\"); f.write(b\"line\\n\"*3000); f.close()\n"
        " f = z.open(\"small.txt\", \"w\"); f.write(b\"s\"); f.close()' | cat > out.zip");
    // force_zip64 makes Python use the ZIP64 form for members far too small to need it, here
    // together with output that cannot seek.
    row("python force_zip64",
        "python3 -c 'import zipfile,sys\nwith zipfile.ZipFile(sys.stdout.buffer,\"w\",zipfile.ZIP_DEFLATED) as z:\n"
        " f = z.open(\"z64.txt\", \"w\", force_zip64=True); f.write(b\"64\"*4000); f.close()\n"
        " f = z.open(\"z64b.txt\", \"w\", force_zip64=True); f.write(b\"second\"); f.close()' | cat > out.zip");
    // The same ZIP64 form written straight to a file, where the writer can go back to the local
    // header, followed by an ordinary member.
    row("python force_zip64 seekable",
        "python3 -c 'import zipfile\nwith zipfile.ZipFile(\"out.zip\",\"w\") as z:\n"
        " f = z.open(\"z64.txt\", \"w\", force_zip64=True); f.write(b\"64\"*4000); f.close()\n"
        " z.write(\"tree/hello.txt\")'");
    row("bsdtar", "bsdtar --format zip -cf out.zip tree");
    // -snl makes 7-Zip store symbolic links as links and not the files they point to.
    row("7zz", "7zz a -tzip -snl out.zip tree > /dev/null");
}

void TestZip::readToolArchives()
{
    QFETCH(QString, command);
    // All the tools are asked for in each row, whichever of them the row's command uses, so a
    // system without one of them skips the whole table.
    LUM_REQUIRE_TOOL("zip");
    LUM_REQUIRE_TOOL("zipinfo");
    LUM_REQUIRE_TOOL("unzip");
    LUM_REQUIRE_TOOL("python3");
    LUM_REQUIRE_TOOL("bsdtar");
    LUM_REQUIRE_TOOL("7zz");
    const QString work = m_tmp.filePath(QStringLiteral("src"));
    // zip and 7zz add to an archive that exists already, so members of an earlier row would get
    // into this one.
    QFile::remove(work + QStringLiteral("/out.zip"));
    const LumTest::ToolResult made = LumTest::run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command}, work);
    QVERIFY2(made.ok(), made.err.constData());
    compareWithInfoZip(work + QStringLiteral("/out.zip"));
}

void TestZip::namesCutAtNul_data()
{
    // The lengths are given because the names contain a NUL, at which a plain C string would end:
    // two dots, the NUL and "/evil.txt" make 12 bytes. path is what stays of the name in front of
    // it.
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QString>("path");
    QTest::newRow("..\\0") << QByteArray("..\0/evil.txt", 12) << QStringLiteral("..");
    QTest::newRow("..\\0 repeated") << QByteArray("..\0/../../../../../../tmp/evil.txt", 34) << QStringLiteral("..");
    QTest::newRow(".\\0") << QByteArray(".\0/evil.txt", 11) << QStringLiteral(".");
    QTest::newRow("a\\0/../..") << QByteArray("a\0/../../evil.txt", 17) << QStringLiteral("a");
    QTest::newRow("in a folder") << QByteArray("d/x\0/../../../evil.txt", 22) << QStringLiteral("d/x");
}

// Names are C strings: a NUL ends them, so nothing after it can climb out
// of the destination when the archive is extracted.
void TestZip::namesCutAtNul()
{
    QFETCH(QByteArray, name);
    QFETCH(QString, path);
    // The link target gets the same treatment as the names: of its 13 bytes the first two remain.
    Member link{"ln", QByteArray("..\0/../../etc", 13)};
    link.mode = 0120777;
    OpenedZip z(makeZip({Member{name, "payload"}, link, Member{"ok.txt", "fine"}}));
    QVERIFY2(z.ok, qPrintable(z.zip->errorString()));
    const auto all = LumTest::flatten(z.zip->directory());
    for (auto it = all.cbegin(); it != all.cend(); ++it) {
        QVERIFY2(!it.key().contains(QChar(0)), qPrintable(it.key()));
    }
    QCOMPARE(z.file(QStringLiteral("ln"))->symLinkTarget(), QStringLiteral(".."));

    QTemporaryDir sandbox;
    const QString dest = sandbox.filePath(QStringLiteral("dest"));
    QVERIFY(QDir().mkpath(dest));
    z.zip->directory()->copyTo(dest);
    // Hidden and system entries are listed too, so that a dot file or a dangling link beside dest
    // would not go unnoticed.
    QCOMPARE(QDir(sandbox.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("dest")});
    QVERIFY(!QFileInfo::exists(QStringLiteral("/tmp/evil.txt")));
    // Of the rows only "d/x" is longer than two characters. The others leave "..", "." or "a",
    // which are not looked up in the tree.
    if (path.size() > 2) {
        QVERIFY(z.file(path));
    }
}

void TestZip::storedPaths_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("centralExtra");
    QTest::addColumn<QString>("inTree"); // where the tree has it
    QTest::addColumn<QString>("stored"); // what path() gives
    QTest::newRow("top level") << QByteArray("top.txt") << QByteArray() << QStringLiteral("top.txt")
                               << QStringLiteral("top.txt");
    QTest::newRow("in folders") << QByteArray("a/b/c.txt") << QByteArray() << QStringLiteral("a/b/c.txt")
                                << QStringLiteral("a/b/c.txt");
    QTest::newRow("dot folder") << QByteArray("./a/b.txt") << QByteArray() << QStringLiteral("a/b.txt")
                                << QStringLiteral("./a/b.txt");
    QTest::newRow("double slash") << QByteArray("a//b.txt") << QByteArray() << QStringLiteral("a/b.txt")
                                  << QStringLiteral("a//b.txt");
    QTest::newRow("leading slash") << QByteArray("/abs/x.txt") << QByteArray() << QStringLiteral("abs/x.txt")
                                   << QStringLiteral("/abs/x.txt");
    QTest::newRow("up and back") << QByteArray("d/../e.txt") << QByteArray() << QStringLiteral("e.txt")
                                 << QStringLiteral("d/../e.txt");
    // \x82 is é in code page 437. The Unicode field says the same in UTF-8, and path() is expected
    // to give that name and not the bytes of the header.
    QTest::newRow("unicode path field") << QByteArray("dir/caf\x82.txt")
                                        << unicodePathField("dir/caf\x82.txt", "dir/caf\xC3\xA9.txt")
                                        << QString::fromUtf8("dir/caf\u00e9.txt")
                                        << QString::fromUtf8("dir/caf\u00e9.txt");
}

// path() gives the path as the archive stores it, wherever the tree puts
// the member, beside members of the same folders stored plainly.
void TestZip::storedPaths()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, centralExtra);
    QFETCH(QString, inTree);
    QFETCH(QString, stored);
    Member m{name, "stored"};
    m.centralExtra = centralExtra;
    // The member under test sits between two plain ones that both lie in folder a. Their paths are
    // checked afterwards, so a spelling such as "./a" must not be carried over to them.
    OpenedZip z(makeZip({Member{"a/first.txt", "1"}, m, Member{"a/last.txt", "2"}}));
    QVERIFY2(z.ok, qPrintable(z.zip->errorString()));
    const LumZipFileEntry *member = z.file(inTree);
    QVERIFY(member);
    QCOMPARE(member->path(), stored);
    // Compares addresses, not texts: path() must return a reference to one lasting string, not to
    // a new one for each call.
    QCOMPARE(&member->path(), &member->path());
    QCOMPARE(member->data(), QByteArray("stored"));
    QCOMPARE(z.zip->error(), LumArchive::NoError);
    for (const char *plain : {"a/first.txt", "a/last.txt"}) {
        const QString path = QString::fromLatin1(plain);
        QVERIFY(z.file(path));
        QCOMPARE(z.file(path)->path(), path);
    }
}

// An entry made with an empty path gives its place in the tree; one made
// with a path gives that.
void TestZip::madeEntryPaths()
{
    OpenedZip z(makeZip({Member{"a/x.txt", "x"}}));
    QVERIFY(z.ok);
    // The lookups give const pointers, as an archive opened for reading is not meant to be changed
    // through them. The test adds entries by hand and has to cast that away.
    auto *folder = const_cast<LumArchiveDirectory *>(
        static_cast<const LumArchiveDirectory *>(z.zip->directory()->entry(QStringLiteral("a"))));
    QVERIFY(folder);
    // The eighth argument is the stored path. It is empty here, so path() has to be put together
    // from the folder and the name, and that is possible only after addEntryV2() has placed the
    // entry.
    auto *placed = new LumZipFileEntry(z.zip.get(), QStringLiteral("n.txt"), 0100644, QDateTime(), QString(), QString(),
                                       QString(), QString(), 0, 0, 0, 0);
    auto *given = new LumZipFileEntry(z.zip.get(), QStringLiteral("g.txt"), 0100644, QDateTime(), QString(), QString(),
                                      QString(), QStringLiteral("elsewhere/g.txt"), 0, 0, 0, 0);
    QVERIFY(folder->addEntryV2(placed));
    QVERIFY(folder->addEntryV2(given));
    QCOMPARE(placed->path(), QStringLiteral("a/n.txt"));
    QCOMPARE(given->path(), QStringLiteral("elsewhere/g.txt"));
    QCOMPARE(z.file(QStringLiteral("a/x.txt"))->path(), QStringLiteral("a/x.txt"));
    QCOMPARE(z.zip->directory()->entry(QStringLiteral("a"))->isDirectory(), true);
    // The new entries follow the one read from the archive, in the order in which they were added.
    // The parentheses keep the commas inside the braces from splitting the arguments of the macro.
    QCOMPARE(static_cast<const LumArchiveDirectory *>(z.zip->directory()->entry(QStringLiteral("a")))->entries(),
             (QStringList{QStringLiteral("x.txt"), QStringLiteral("n.txt"), QStringLiteral("g.txt")}));
}

void TestZip::nameEncodings_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<int>("flags");
    QTest::addColumn<QByteArray>("centralExtra");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("pythonAgrees"); // Python takes every name without the flag as CP 437
    const QString nordic = QString::fromUtf8("filename_with_\u00e6o\u00e5.txt");
    // The same name as nordic in code page 437, where \x91 is æ and \x86 is å.
    const QByteArray cp437 = "filename_with_\x91o\x86.txt";
    QTest::newRow("cp437 without flag") << cp437 << 0 << QByteArray() << nordic << true;
    // No flag announces UTF-8, but the bytes form valid UTF-8 and are read as such, where Python
    // would take them for code page 437.
    QTest::newRow("utf-8 without flag") << nordic.toUtf8() << 0 << QByteArray() << nordic << false;
    // 0x800 is flag bit 11, which declares the name to be UTF-8.
    QTest::newRow("utf-8 with flag") << nordic.toUtf8() << 0x800 << QByteArray() << nordic << true;
    // These bytes cannot be UTF-8: C9 opens a two-byte sequence, but CD is no continuation byte.
    // The name therefore falls back to code page 437.
    QTest::newRow("box drawing") << QByteArray("\xC9\xCD\xBB.txt") << 0 << QByteArray()
                                 << QString::fromUtf8("\u2554\u2550\u2557.txt") << true;
    QTest::newRow("unicode path field") << cp437 << 0 << unicodePathField(cp437, "caf\xC3\xA9.txt")
                                        << QString::fromUtf8("caf\u00e9.txt") << false;
    // The CRC 12345 does not fit the header's name, so the field is taken for a stale one and the
    // name comes from the header bytes.
    QTest::newRow("unicode path field of another name")
        << cp437 << 0 << unicodePathField(cp437, "caf\xC3\xA9.txt", 12345) << nordic << false;
}

// Names as Info-ZIP and Python read them.
void TestZip::nameEncodings()
{
    QFETCH(QByteArray, name);
    QFETCH(int, flags);
    QFETCH(QByteArray, centralExtra);
    QFETCH(QString, expected);
    QFETCH(bool, pythonAgrees);
    Member m{name, "named"};
    m.flags = quint16(flags);
    m.host = 0;
    m.centralExtra = centralExtra;
    const QByteArray bytes = makeZip({m});
    OpenedZip z(bytes);
    QVERIFY(z.ok);
    QCOMPARE(z.zip->directory()->entries(), QStringList{expected});
    QCOMPARE(z.file(expected)->data(), QByteArray("named"));
    // The library's result has been checked by now. Rows that Python reads differently, and
    // systems without it, leave out the second opinion.
    if (!pythonAgrees || !LumTest::hasTool(QStringLiteral("python3"))) {
        return;
    }
    // Python decodes it the same way.
    const QString path = m_tmp.filePath(QStringLiteral("names.zip"));
    QVERIFY(LumTest::writeFile(path, bytes));
    const QByteArray listed =
        LumTest::run(QStringLiteral("python3"),
                     {QStringLiteral("-c"),
                      QStringLiteral("import zipfile,sys\n"
                                     "sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).namelist()[0].encode())"),
                      path})
            .out;
    QCOMPARE(QString::fromUtf8(listed), expected);
}

// Each central record takes the local header at the place it names: of two
// members with the same name bytes, only the one whose local header has a
// Unicode Path field gets that name.
void TestZip::sameNameLocalFields()
{
    const QByteArray cp437 = "filename_with_\x91o\x86.txt";
    Member plain{cp437, "plain"};
    plain.host = 0;
    Member unicode = plain;
    unicode.data = "unicode";
    // Only the local header gets the field. The central records of the two members have the same
    // name bytes, so a reader that looked up local headers by name could not tell them apart.
    unicode.localExtra = unicodePathField(cp437, "caf\xC3\xA9.txt");
    OpenedZip z(makeZip({plain, unicode}));
    QVERIFY(z.ok);
    QCOMPARE(z.file(QString::fromUtf8("filename_with_\u00e6o\u00e5.txt"))->data(), QByteArray("plain"));
    QCOMPARE(z.file(QString::fromUtf8("caf\u00e9.txt"))->data(), QByteArray("unicode"));
}

void TestZip::methods_data()
{
    QTest::addColumn<QString>("command");
    // The method numbers are those of the ZIP format: 12 is bzip2, 14 is LZMA and 95 is XZ.
    QTest::addColumn<int>("method");
    const auto row = [](const char *name, const char *command, int method) {
        QTest::newRow(name) << QString::fromUtf8(command) << method;
    };
    // A template for both Python rows: arg() puts the name of the zipfile constant in place of %1.
    const char *python =
        "python3 -c 'import zipfile\nwith zipfile.ZipFile(\"out.zip\",\"w\",zipfile.%1) as z:\n"
        " z.write(\"tree/d/numbers.txt\"); z.write(\"tree/hello.txt\"); z.write(\"tree/d/e/noise.bin\")'";
    QTest::newRow("zip -Z bzip2") << QStringLiteral(
        "zip -q -Z bzip2 out.zip tree/d/numbers.txt tree/hello.txt tree/d/e/noise.bin")
                                  << 12;
    QTest::newRow("python bzip2") << QString::fromUtf8(python).arg(QStringLiteral("ZIP_BZIP2")) << 12;
    QTest::newRow("python lzma") << QString::fromUtf8(python).arg(QStringLiteral("ZIP_LZMA")) << 14;
    row("7zz lzma", "7zz a -tzip -mm=LZMA out.zip tree/d/numbers.txt tree/hello.txt tree/d/e/noise.bin > /dev/null",
        14);
    row("7zz xz", "7zz a -tzip -mm=XZ out.zip tree/d/numbers.txt tree/hello.txt tree/d/e/noise.bin > /dev/null", 95);
    row("7zz bzip2", "7zz a -tzip -mm=BZip2 out.zip tree/d/numbers.txt tree/hello.txt tree/d/e/noise.bin > /dev/null",
        12);
}

// Members of every method the peers write and the codecs read.
void TestZip::methods()
{
    QFETCH(QString, command);
    QFETCH(int, method);
    // The first word of the command is the program it needs, so each row is skipped on its own
    // where that program is missing.
    const QString tool = command.section(QLatin1Char(' '), 0, 0);
    if (!LumTest::hasTool(tool)) {
        QSKIP("needs the tool");
    }
    const QString work = m_tmp.filePath(QStringLiteral("src"));
    QFile::remove(work + QStringLiteral("/out.zip"));
    const LumTest::ToolResult made = LumTest::run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command}, work);
    QVERIFY2(made.ok(), made.err.constData());
    LumZip zip(work + QStringLiteral("/out.zip"));
    QVERIFY(zip.open(QIODevice::ReadOnly));
    const LumZipFileEntry *numbers =
        static_cast<const LumZipFileEntry *>(zip.directory()->file(QStringLiteral("tree/d/numbers.txt")));
    QVERIFY(numbers);
    // The method is checked on the text file alone, since a writer may store a member that would
    // not get smaller.
    QCOMPARE(numbers->encoding(), method);
    for (const char *name : {"tree/d/numbers.txt", "tree/hello.txt", "tree/d/e/noise.bin"}) {
        const LumArchiveFile *f = zip.directory()->file(QLatin1String(name));
        QVERIFY2(f, name);
        const QByteArray expected = LumTest::readFile(work + QLatin1Char('/') + QLatin1String(name));
        QCOMPARE(f->data(), expected);
        QCOMPARE(readThroughDevice(f), expected);
    }
    QCOMPARE(zip.error(), LumArchive::NoError);
}

// zstd (93): no tool here writes it into a zip, so the member is made by zstd.
void TestZip::zstdMember()
{
    LUM_REQUIRE_TOOL("zstd");
    const QByteArray data = QByteArray("zstd in a zip\n").repeated(500);
    const QByteArray compressed =
        LumTest::run(QStringLiteral("zstd"), {QStringLiteral("-c"), QStringLiteral("-q")}, QString(), data).out;
    QVERIFY(!compressed.isEmpty());
    Member m{"z.txt", data, 93};
    // The ready-made zstd stream goes into the archive as the member's compressed data, while data
    // remains the contents that reading has to give back.
    m.compressed = compressed;
    OpenedZip z(makeZip({m}));
    QVERIFY(z.ok);
    QCOMPARE(z.file(QStringLiteral("z.txt"))->data(), data);
}

void TestZip::deflate64FromTools_data()
{
    QTest::addColumn<QString>("kind");
    // The names select the sample contents and also become the names of the members, which is why
    // the test looks the file up by kind.
    for (const char *kind : {"text", "far", "long", "one", "empty"}) {
        QTest::newRow(kind) << QString::fromLatin1(kind);
    }
}

// Deflate64 (method 9) as 7-Zip writes it, with distances beyond 32 KiB
// and matches beyond 258 bytes.
void TestZip::deflate64FromTools()
{
    LUM_REQUIRE_TOOL("7zz");
    QFETCH(QString, kind);
    const QByteArray data = LumTest::codecSample(kind);
    const QString archive = LumTest::sevenZipArchiveOf(m_tmp.path(), QStringLiteral("d64.zip"), kind, data,
                                                       {QStringLiteral("-tzip"), QStringLiteral("-mm=Deflate64")});
    QVERIFY(!archive.isEmpty());
    LumZip zip(archive);
    QVERIFY(zip.open(QIODevice::ReadOnly));
    const auto *f = static_cast<const LumZipFileEntry *>(zip.directory()->file(kind));
    QVERIFY(f);
    if (data.size() > 1) {
        QCOMPARE(f->encoding(), 9); // 7-Zip stores the smallest
    }
    QCOMPARE(f->data(), data);
    QCOMPARE(readThroughDevice(f), data);
    QCOMPARE(zip.error(), LumArchive::NoError);
}

void TestZip::deflate64Damaged_data()
{
    QTest::addColumn<int>("at");
    QTest::addColumn<QByteArray>("bytes");
    // The low three bits of 0xFF are read first: a set final-block bit and block type 3, which is
    // reserved. The stream is wrong from its first byte on.
    QTest::newRow("block header") << 0 << QByteArray("\xff");
    // Leaves the start of the stream intact, so decoding is well under way when it meets the
    // changed bytes.
    QTest::newRow("in the codes") << 20000 << QByteArray("\x55\xaa\x55\xaa");
}

// Damaged Deflate64 fails as damaged data, and soon.
void TestZip::deflate64Damaged()
{
    LUM_REQUIRE_TOOL("7zz");
    QFETCH(int, at);
    QFETCH(QByteArray, bytes);
    const QByteArray data = LumTest::codecSample(QStringLiteral("far"));
    const QString archive =
        LumTest::sevenZipArchiveOf(m_tmp.path(), QStringLiteral("d64bad.zip"), QStringLiteral("far"), data,
                                   {QStringLiteral("-tzip"), QStringLiteral("-mm=Deflate64")});
    QVERIFY(!archive.isEmpty());
    QByteArray file = LumTest::readFile(archive);
    // Offsets count from the start of the member's compressed data. As many bytes are replaced as
    // are put in, so the sizes and places in the headers remain right and only the contents are
    // damaged.
    file.replace(firstMemberData(file) + at, bytes.size(), bytes);
    OpenedZip z(file);
    // Opening reads the headers and not the compressed data, so it succeeds; the damage shows when
    // the member is read.
    QVERIFY(z.ok);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Cannot read")));
    // What was decoded before the damage is not handed out: the result is empty, not a beginning
    // of the file.
    QVERIFY(z.file(QStringLiteral("far"))->data().isEmpty());
    QCOMPARE(z.zip->error(), LumArchive::CorruptDataError);
}

void TestZip::ppmdFromTool_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("restore"); // what the model does once full: 0 restart, 1 cut off
    // Gives at least size bytes: a sample that comes out shorter is filled up with text. With size
    // 0 the loop does not run and the sample keeps the length codecSample() gives it.
    const auto sample = [](const char *kind, int size) {
        QByteArray data = LumTest::codecSample(QLatin1String(kind), size);
        while (data.size() < size) {
            data += LumTest::codecSample(QStringLiteral("text"), size - data.size());
        }
        return data;
    };
    const auto row = [](const char *name, const QByteArray &data, const char *options, int restore) {
        // The options are split at blanks, so that "-mo=16 -mx=9" reaches 7-Zip as two arguments.
        QTest::newRow(name) << data << QString::fromLatin1(options).split(QLatin1Char(' ')) << restore;
    };
    const QByteArray text = sample("text", 100000);
    const QByteArray mixed = sample("mixed", 3000000);
    // Binary contexts all along: their probabilities decide every byte.
    row("a run, order 2", QByteArray(200, 'a'), "-mo=2", 0);
    row("runs, order 2", sample("long", 0), "-mo=2", 0);
    row("text, order 2", text, "-mo=2", 0);
    row("text, order 6", text, "-mo=6", 0);
    row("text, order 16", text, "-mo=16", 0);
    row("text, -mx=1", text, "-mx=1", 0);
    row("text, -mx=9", text, "-mx=9", 1);
    row("text, order 16, -mx=9", text, "-mo=16 -mx=9", 1);
    QByteArray sevenBits = sample("noise", 70000);
    // Clearing the top bit, as from 0xE1 to 0x61, leaves 7 random bits in each byte. The noise can
    // then shrink by about an eighth, while full noise would not and would be stored.
    for (char &c : sevenBits) {
        c = char(c & 0x7F);
    }
    row("7-bit noise, order 16", sevenBits, "-mo=16", 0);
    // More than the model holds: it starts anew, or is cut down, many times.
    row("mixed, 1 MiB model", mixed, "-mmem=1m -mo=8", 0);
    row("mixed, 1 MiB model, -mx=9", mixed, "-mmem=1m -mx=9", 1);
    row("mixed, 1 MiB model, order 16, -mx=9", mixed, "-mmem=1m -mo=16 -mx=9", 1);
}

// 7-Zip writes PPMd variant I members; each decodes to its bytes exactly.
void TestZip::ppmdFromTool()
{
    QFETCH(QByteArray, data);
    QFETCH(QStringList, options);
    QFETCH(int, restore);
    LUM_REQUIRE_TOOL("7zz");
    const QString archive =
        LumTest::sevenZipArchiveOf(m_tmp.path(), QStringLiteral("ppmd.zip"), QStringLiteral("member.bin"), data,
                                   QStringList{QStringLiteral("-tzip"), QStringLiteral("-mm=PPMd")} + options);
    QVERIFY(!archive.isEmpty());
    // 7-Zip stores what PPMd would not make smaller. The word in front of
    // the data tells how the model goes on when full.
    const QByteArray file = LumTest::readFile(archive);
    // Offset 8 of the local header is the method. The check makes sure that PPMd is really tested
    // and not a stored copy.
    QCOMPARE(qFromLittleEndian<quint16>(file.constData() + 8), quint16(98));
    // The restore method is in the top four bits of the word: 0x1FFF >> 12 is 1. This confirms
    // that the options had the effect the row counts on.
    QCOMPARE(qFromLittleEndian<quint16>(file.constData() + firstMemberData(file)) >> 12, restore);
    LumZip zip(archive);
    QVERIFY(zip.open(QIODevice::ReadOnly));
    const LumArchiveFile *f = zip.directory()->file(QStringLiteral("member.bin"));
    QVERIFY(f);
    const QByteArray read = f->data();
    QCOMPARE(zip.error(), LumArchive::NoError);
    // Comparing the sizes first reports a short or long result by its numbers; the contents are
    // then compared as a whole.
    QCOMPARE(read.size(), data.size());
    QVERIFY(read == data);
}

void TestZip::ppmdSmallest_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("compressed");
    // Order 6, 1 MiB; the end mark follows the data. 7-Zip stores such
    // members rather than compress them, but reads these.
    QTest::newRow("empty") << QByteArray() << QByteArray::fromHex("0500ff00ff0000");
    QTest::newRow("one byte") << QByteArray("Q") << QByteArray::fromHex("050051ad572700");
}

// The shortest members decode too: nothing, or the first symbol of the
// fresh model.
void TestZip::ppmdSmallest()
{
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, compressed);
    // Method 98 with a compressed stream given by hand, as the tool does not write members this
    // small in that form.
    Member m{"member.bin", data, 98};
    m.compressed = compressed;
    // The plain member behind it shows that the rest of the archive is still readable after the
    // tiny one.
    OpenedZip z(makeZip({m, Member{"plain", "readable"}}));
    QVERIFY(z.ok);
    const LumZipFileEntry *f = z.file(QStringLiteral("member.bin"));
    QVERIFY(f);
    QCOMPARE(f->size(), qint64(data.size()));
    QCOMPARE(f->data(), data);
    QCOMPARE(z.zip->error(), LumArchive::NoError);
    QCOMPARE(z.file(QStringLiteral("plain"))->data(), QByteArray("readable"));
}

void TestZip::ppmdDamaged_data()
{
    QTest::addColumn<int>("at"); // from the start of the member's data; negative: a crafted member
    QTest::addColumn<QByteArray>("bytes");
    const auto word = [](int order, int megabytes, int restore) {
        // Packs the parameter word: order less one in bits 0 to 3, the model size in MiB less one
        // in bits 4 to 11, the restore method from bit 12 on. word(6, 1, 0) is 0x0005, stored as
        // 05 00; word(16, 256, 1) is 15 + 0xFF0 + 0x1000 = 0x1FFF, stored as FF 1F.
        const quint16 w = quint16((order - 1) | (megabytes - 1) << 4 | restore << 12);
        return QByteArray(1, char(w & 0xFF)) + char(w >> 8);
    };
    QTest::newRow("order 1") << -1 << word(1, 1, 0) + QByteArray(20, '\x11');
    QTest::newRow("restore method 2") << -1 << word(6, 1, 2) + QByteArray(20, '\x11');
    QTest::newRow("restore method 15") << -1 << word(6, 1, 15) + QByteArray(20, '\x11');
    // The member ends after the two bytes of the word, so the decoder finds nothing to start on;
    // the row "too short" further down gives it three bytes.
    QTest::newRow("nothing after the word") << -1 << word(6, 1, 0);
    QTest::newRow("coder start all ones") << -1 << word(6, 1, 0) + QByteArray(20, '\xff');
    QTest::newRow("too short") << -1 << word(6, 1, 0) + QByteArray(3, '\x11');
    // The word is valid and asks for the largest order and model that fit into it, so here it is
    // the data that must be found bad.
    QTest::newRow("noise") << -1 << word(16, 256, 1) + LumTest::codecSample(QStringLiteral("noise"), 5000);
    // Offset 1 is the high byte of the word. 0x70 makes the restore method 7, which has to be
    // refused before the data is looked at.
    QTest::newRow("in the word") << 1 << QByteArray("\x70");
    QTest::newRow("in the coder's start") << 2 << QByteArray("\xff\xff\xff\xff");
    QTest::newRow("early") << 40 << QByteArray("\x55\xaa\x55\xaa");
    QTest::newRow("late") << 5000 << QByteArray(8, '\0');
}

// Damaged PPMd fails as damaged data, never worse, and hurts no other member.
void TestZip::ppmdDamaged()
{
    QFETCH(int, at);
    QFETCH(QByteArray, bytes);
    QByteArray file;
    if (at < 0) {
        // The member announces 50000 bytes of text, but its compressed data is the crafted piece
        // from the row.
        Member bad{"member.bin", LumTest::codecSample(QStringLiteral("text"), 50000), 98};
        bad.compressed = bytes;
        file = makeZip({bad, Member{"plain", "readable"}});
    } else {
        LUM_REQUIRE_TOOL("7zz");
        const QByteArray data = LumTest::codecSample(QStringLiteral("text"), 300000);
        const QString archive =
            LumTest::sevenZipArchiveOf(m_tmp.path(), QStringLiteral("ppmdbad.zip"), QStringLiteral("member.bin"), data,
                                       {QStringLiteral("-tzip"), QStringLiteral("-mm=PPMd")});
        QVERIFY(!archive.isEmpty());
        file = LumTest::readFile(archive);
        // Overwrites bytes in place, so the headers still fit and the archive opens normally.
        file.replace(firstMemberData(file) + at, bytes.size(), bytes);
    }
    OpenedZip z(file);
    QVERIFY(z.ok);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Cannot read")));
    QVERIFY(z.file(QStringLiteral("member.bin"))->data().isEmpty());
    QCOMPARE(z.zip->error(), LumArchive::CorruptDataError);
    // Only the crafted archives have this second member; the one written by 7-Zip holds member.bin
    // alone.
    if (at < 0) {
        QCOMPARE(z.file(QStringLiteral("plain"))->data(), QByteArray("readable"));
    }
}

// The model takes the size its word names, whole, from the start: above the
// memory limit it is refused with a text naming the member and both sizes;
// within the limit the same member reads. (7-Zip makes the model 8 MiB for
// this input.)
void TestZip::ppmdModelAboveLimit()
{
    LUM_REQUIRE_TOOL("7zz");
    const QByteArray data = LumTest::codecSample(QStringLiteral("text"), 300000);
    const QString archive =
        LumTest::sevenZipArchiveOf(m_tmp.path(), QStringLiteral("ppmdmem.zip"), QStringLiteral("member.bin"), data,
                                   {QStringLiteral("-tzip"), QStringLiteral("-mm=PPMd"), QStringLiteral("-mmem=64m")});
    QVERIFY(!archive.isEmpty());
    LumZip zip(archive);
    // The limit is 4 MiB, half of what the model takes. Opening the archive below still succeeds,
    // because the model is needed only when the member is read.
    zip.setMemoryLimit(4 << 20);
    QVERIFY(zip.open(QIODevice::ReadOnly));
    const LumArchiveFile *f = zip.directory()->file(QStringLiteral("member.bin"));
    QVERIFY(f);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Cannot read")));
    QVERIFY(f->data().isEmpty());
    QCOMPARE(zip.error(), LumArchive::UnsupportedError);
    QVERIFY2(zip.errorString().contains(QLatin1String("member.bin")), qPrintable(zip.errorString()));
    QVERIFY2(
        zip.errorString().contains(QLatin1String("PPMd model needs 8 MiB of memory, more than the limit of 4 MiB")),
        qPrintable(zip.errorString()));
    // Extraction has to refuse in the same way as data() and must not leave an empty or partial
    // file behind.
    QTemporaryDir out;
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("PPMd model needs")));
    QVERIFY(!f->copyTo(out.path()));
    QCOMPARE(zip.error(), LumArchive::UnsupportedError);
    QVERIFY(!QFileInfo::exists(out.filePath(QStringLiteral("member.bin"))));
    zip.close();
    // The new limit equals the size of the model exactly, which shows that the limit itself is
    // still allowed.
    zip.setMemoryLimit(8 << 20);
    QVERIFY(zip.open(QIODevice::ReadOnly));
    QCOMPARE(zip.directory()->file(QStringLiteral("member.bin"))->data(), data);
}

void TestZip::unsupportedFromTools_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("named");
    // A method number that nothing assigns, put in by hand.
    QTest::newRow("method 96") << QStringLiteral(
        "python3 -c 'import zipfile,struct\nz=zipfile.ZipFile(\"out.zip\",\"w\")\nz.write(\"tree/d/numbers.txt\")\n"
        "z.close()\nb=bytearray(open(\"out.zip\",\"rb\").read())\nc=b.rfind(b\"PK\\x01\\x02\")\n"
        "b[8:10]=b[c+10:c+12]=struct.pack(\"<H\",96)\nopen(\"out.zip\",\"wb\").write(b)'")
                               << QStringLiteral("method 96");
}

void TestZip::unsupportedFromTools()
{
    QFETCH(QString, command);
    QFETCH(QString, named);
    if (!LumTest::hasTool(command.section(QLatin1Char(' '), 0, 0))) {
        QSKIP("needs the tool");
    }
    const QString work = m_tmp.filePath(QStringLiteral("src"));
    QFile::remove(work + QStringLiteral("/out.zip"));
    const LumTest::ToolResult made = LumTest::run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command}, work);
    QVERIFY2(made.ok(), made.err.constData());
    LumZip zip(work + QStringLiteral("/out.zip"));
    QVERIFY(zip.open(QIODevice::ReadOnly));
    const LumArchiveFile *f = zip.directory()->file(QStringLiteral("tree/d/numbers.txt"));
    QVERIFY(f);
    // The member still lists with its true size, as that stands in the headers and needs no
    // decoding.
    QCOMPARE(f->size(), QFileInfo(work + QStringLiteral("/tree/d/numbers.txt")).size());
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(named));
    // Each way to the contents is tried in turn, a device, data() and copyTo(), and each has to
    // refuse.
    QVERIFY(!std::unique_ptr<QIODevice>(f->createDevice()));
    QVERIFY(f->data().isEmpty());
    QCOMPARE(zip.error(), LumArchive::UnsupportedError);
    QVERIFY2(zip.errorString().contains(named), qPrintable(zip.errorString()));
    QTemporaryDir out;
    QVERIFY(!f->copyTo(out.path()));
    QCOMPARE(zip.error(), LumArchive::UnsupportedError);
    QVERIFY(!QFileInfo::exists(out.filePath(QStringLiteral("numbers.txt"))));
}

// Bytes in front of a zip whose offsets do not count them (a self-extractor)
// are allowed for; appending keeps the file readable by unzip and by us.
void TestZip::dataInFront()
{
    LUM_REQUIRE_TOOL("zip");
    LUM_REQUIRE_TOOL("unzip");
    const QString work = m_tmp.filePath(QStringLiteral("src"));
    const QString zipPath = m_tmp.filePath(QStringLiteral("front.zip"));
    // The variable hides the function run() in this scope, so the calls below have to name
    // LumTest::run() in full.
    const QString run = m_tmp.filePath(QStringLiteral("front.run"));
    QFile::remove(zipPath);
    QVERIFY(LumTest::run(QStringLiteral("zip"), {QStringLiteral("-qr"), zipPath, QStringLiteral("tree")}, work).ok());
    // The stub is 40 bytes of script and 3000 of filler, so an offset of 0 in the central
    // directory means byte 3040 of the file. The text PK and the run of P resemble the start of a
    // signature.
    const QByteArray stub = "#!/bin/sh\necho PK self-extractor\nexit 0\n" + QByteArray(3000, 'P');
    QVERIFY(LumTest::writeFile(run, stub + LumTest::readFile(zipPath)));
    // Opens the file anew for each check. The names in extra are members whose contents are their
    // own name.
    const auto check = [&](const QStringList &extra) {
        LumZip zip(run);
        QVERIFY2(zip.open(QIODevice::ReadOnly), qPrintable(zip.errorString()));
        for (const char *name : {"tree/hello.txt", "tree/d/numbers.txt", "tree/d/e/noise.bin"}) {
            const LumArchiveFile *f = zip.directory()->file(QLatin1String(name));
            QVERIFY2(f, name);
            QCOMPARE(f->data(), LumTest::readFile(work + QLatin1Char('/') + QLatin1String(name)));
        }
        for (const QString &name : extra) {
            QCOMPARE(zip.directory()->file(name)->data(), name.toUtf8());
        }
        QCOMPARE(zip.error(), LumArchive::NoError);
    };
    check({});
    {
        // The scope ends the writer before the file is opened again by check() and by unzip.
        LumZip zip(run);
        QVERIFY(zip.open(QIODevice::ReadWrite));
        QVERIFY(zip.writeFile(QStringLiteral("added.txt"), "added.txt"));
        QVERIFY(zip.close());
    }
    check({QStringLiteral("added.txt")});
    // Appending must leave the bytes in front of the archive as they were; the script would no
    // longer run otherwise.
    QVERIFY(LumTest::readFile(run).startsWith(stub));
    const LumTest::ToolResult tested = LumTest::run(QStringLiteral("unzip"), {QStringLiteral("-t"), run});
    // The output is searched instead of taking the exit code, since unzip also ends with a nonzero
    // code when it has merely given a warning.
    QVERIFY2(tested.out.contains("No errors detected"), tested.out.constData());
    QCOMPARE(LumTest::run(QStringLiteral("unzip"), {QStringLiteral("-p"), run, QStringLiteral("added.txt")}).out,
             QByteArray("added.txt"));
}

// 7-Zip deflates link targets that compress.
void TestZip::deflatedLinkTargets()
{
    LUM_REQUIRE_TOOL("7zz");
    const QString work = m_tmp.filePath(QStringLiteral("links7z"));
    QDir(work).removeRecursively();
    QVERIFY(QDir().mkpath(work + QStringLiteral("/t")));
    // The target is 2 * 300 + 10 = 610 characters of a repeating pattern, which compresses well.
    // It does not exist, and need not: a link can be made without its target.
    const QString target = QStringLiteral("a/").repeated(300) + QStringLiteral("target.txt");
    QVERIFY(QFile::link(target, work + QStringLiteral("/t/long")));
    QVERIFY(QFile::link(QStringLiteral("short"), work + QStringLiteral("/t/short")));
    QVERIFY(LumTest::run(QStringLiteral("7zz"),
                         {QStringLiteral("a"), QStringLiteral("-tzip"), QStringLiteral("-snl"), QStringLiteral("l.zip"),
                          QStringLiteral("t")},
                         work)
                .ok());
    LumZip zip(work + QStringLiteral("/l.zip"));
    QVERIFY(zip.open(QIODevice::ReadOnly));
    const auto *longLink = static_cast<const LumZipFileEntry *>(zip.directory()->file(QStringLiteral("t/long")));
    QVERIFY(longLink);
    // Confirms that 7-Zip did deflate this target; a stored one would pass the next check without
    // any inflating.
    QCOMPARE(longLink->encoding(), 8);
    QCOMPARE(longLink->symLinkTarget(), target);
    QCOMPARE(zip.directory()->file(QStringLiteral("t/short"))->symLinkTarget(), QStringLiteral("short"));
}

void TestZip::typesFromUnixModes_data()
{
    QTest::addColumn<quint32>("mode");
    QTest::addColumn<int>("host");
    QTest::addColumn<int>("type");
    // The upper octal digits of a mode are the type, the last three the permissions: 010644 is a
    // fifo with rw-r--r--. Host 3 is Unix.
    QTest::newRow("file") << quint32(0100644) << 3 << int(LumArchiveEntry::File);
    QTest::newRow("fifo") << quint32(010644) << 3 << int(LumArchiveEntry::Fifo);
    QTest::newRow("character device") << quint32(020600) << 3 << int(LumArchiveEntry::CharDevice);
    QTest::newRow("block device") << quint32(060660) << 3 << int(LumArchiveEntry::BlockDevice);
    QTest::newRow("socket") << quint32(0140755) << 3 << int(LumArchiveEntry::Socket);
    // the bits mean nothing from another host
    QTest::newRow("fifo bits from MS-DOS") << quint32(010644) << 0 << int(LumArchiveEntry::File);
}

// The Unix type bits of the external attributes give the entry's type.
void TestZip::typesFromUnixModes()
{
    QFETCH(quint32, mode);
    QFETCH(int, host);
    QFETCH(int, type);
    // The member has no data, so the type can come only from the mode and the host.
    Member member{"special", QByteArray()};
    member.mode = mode;
    member.host = quint8(host);
    OpenedZip z(makeZip({member}));
    QVERIFY(z.ok);
    const LumArchiveEntry *entry = z.zip->directory()->entry(QStringLiteral("special"));
    QVERIFY(entry);
    QCOMPARE(int(entry->type()), type);
    // The archive gives no device number, so even the two device rows must report 0 and not a
    // leftover value.
    QCOMPARE(entry->deviceMajor(), 0u);
}

// Makes a main() with a QCoreApplication, so the tests need no display. infoZipOwners() relies on
// that object for the path of this executable.
QTEST_GUILESS_MAIN(TestZip)
#include "tst_zip_read.moc"

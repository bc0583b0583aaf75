// Extraction to disk: the tree, links that are never followed, names that
// would leave the destination, and what stands in the way.

#include "testutil_core.h"

#include <lum7zip.h>
#include <lumar.h>
#include <lumarchive.h>
#include <lumarchivereader.h>
#include <lumrcc.h>
#include <lumtar.h>
#include <lumzip.h>

#include <QBuffer>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <thread>
#include <tuple>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace LumTest;

namespace {

// A stored zip with one member per name, names flagged UTF-8 so that a NUL
// byte survives decoding.
QByteArray craftZip(const QList<std::pair<QByteArray, QByteArray>> &members)
{
    // Zip numbers are little-endian, so the low byte goes out first: 0x0800 becomes 00 08. le32
    // builds on this by sending the low half before the high half.
    auto le16 = [](QByteArray *out, quint16 v) { out->append(char(v & 0xFF)).append(char(v >> 8)); };
    auto le32 = [&](QByteArray *out, quint32 v) {
        le16(out, quint16(v & 0xFFFF));
        le16(out, quint16(v >> 16));
    };
    QByteArray local;
    QByteArray central;
    for (const auto &[name, data] : members) {
        // Taken before this member's local header is appended, so it is the position where that
        // header starts. The central record written in the same pass needs it.
        const quint32 offset = quint32(local.size());
        const quint32 crc = LumTest::crc32(data);
        // One loop writes both records of a member because they share most of their fields. The
        // local one must come first, as it is followed by the data, while the central one gathers
        // in its own buffer.
        for (QByteArray *out : {&local, &central}) {
            const bool isCentral = out == &central;
            le32(out, isCentral ? 0x02014b50 : 0x04034b50);
            if (isCentral) {
                // The high byte 3 says the entry was made on Unix. This is what lets a reader take
                // the upper half of the external attributes as a file mode.
                le16(out, (3 << 8) | 20);
            }
            le16(out, 20);
            // Flag bit 11 marks the name as UTF-8.
            le16(out, 0x800);
            // Method 0 means stored, so the data go in as they are and the compressed and plain
            // sizes below are the same number.
            le16(out, 0);
            le16(out, 0);
            // A DOS date packs the year since 1980, the month and the day as year << 9 | month <<
            // 5 | day. Hence 0x21 is 1 << 5 | 1, the first of January 1980, the earliest valid
            // date.
            le16(out, 0x21);
            le32(out, crc);
            le32(out, quint32(data.size()));
            le32(out, quint32(data.size()));
            // The length counts the NUL bytes of the name too, since it comes from the array's
            // size and not from a C string.
            le16(out, quint16(name.size()));
            le16(out, 0);
            if (isCentral) {
                le16(out, 0);
                le16(out, 0);
                le16(out, 0);
                // The Unix mode sits in the upper 16 bits of the external attributes; 0100644 is a
                // regular file with rw-r--r--.
                le32(out, quint32(0100644) << 16);
                le32(out, offset);
            }
            out->append(name);
            if (!isCentral) {
                out->append(data);
            }
        }
    }
    QByteArray zip = local + central;
    le32(&zip, 0x06054b50);
    // One 32-bit zero fills two 16-bit fields, the number of this disk and that of the disk where
    // the central directory starts.
    le32(&zip, 0);
    // The same count goes in twice: entries on this disk, then entries in total.
    le16(&zip, quint16(members.size()));
    le16(&zip, quint16(members.size()));
    le32(&zip, quint32(central.size()));
    // The central directory starts right after the local part, so its offset is the size of that
    // part.
    le32(&zip, quint32(local.size()));
    le16(&zip, 0);
    return zip;
}

// Builds one 512-byte ustar header. The block starts as zeros, so a field shorter than its slot
// ends in a NUL without further work, and numbers are written as octal text.
QByteArray tarHeader(const QByteArray &name, char type, qint64 size, const QByteArray &link = QByteArray())
{
    QByteArray h(512, '\0');
    // Replaces as many bytes as the field holds, which keeps the block at 512 bytes as long as the
    // field fits. A NUL inside the field is copied like any other byte.
    auto put = [&h](int at, const QByteArray &field) { h.replace(at, field.size(), field); };
    // Name and link slots are 100 bytes wide; stopping at 99 leaves room for a closing NUL.
    put(0, name.left(99));
    put(100, "0000644");
    put(108, "0000000");
    put(116, "0000000");
    // Eleven octal digits and the NUL that is already there fill the 12-byte slot. A size of 4
    // becomes 00000000004.
    put(124, QByteArray::number(size, 8).rightJustified(11, '0'));
    put(136, "00000000000");
    h[156] = type;
    put(157, link.left(99));
    // The length is given because the magic includes its NUL, which a plain string literal
    // conversion would drop.
    put(257, QByteArray("ustar\0", 6));
    put(263, "00");
    // The checksum is defined as the byte sum with its own field read as eight spaces. They must
    // be in place before the loop below, and the other fields must be final by then.
    put(148, "        ");
    uint sum = 0;
    for (const char c : std::as_const(h)) {
        // Summed as unsigned bytes; where char is signed, a name byte above 0x7F would otherwise
        // lower the sum.
        sum += uchar(c);
    }
    // Six octal digits, a NUL and a space take exactly the eight bytes that held the spaces.
    put(148, QByteArray::number(sum, 8).rightJustified(6, '0') + QByteArray("\0 ", 2));
    return h;
}

// A tar whose member's name (or, for a hard link, its link target) comes
// from a pax record holding payload.
QByteArray craftPaxTar(const QByteArray &payload, bool hardLink)
{
    // An ordinary member comes first, so the archive also holds something harmless under the name
    // of the file that must survive outside.
    QByteArray tar = tarHeader("victim", '0', 4) + padded("mine");
    const QByteArray records = paxRecord(hardLink ? "linkpath" : "path", payload);
    // An 'x' header applies to the member right after it, so its records override the placeholder
    // name or link target written next. The order of these two lines is what makes the payload
    // count.
    tar += tarHeader("PaxHeaders/x", 'x', records.size()) + padded(records);
    tar += hardLink ? tarHeader("hl", '1', 0, "placeholder") : tarHeader("placeholder", '0', 4) + padded("evil");
    // Two zero blocks of 512 bytes mark the end of a tar.
    return tar + QByteArray(1024, '\0');
}

// A GNU long-name record carrying payload, then the member it names.
QByteArray craftGnuLongNameTar(const QByteArray &payload)
{
    QByteArray tar = tarHeader("victim", '0', 4) + padded("mine");
    // The size is one more than the payload because the closing NUL belongs to the record's data.
    // NULs inside the payload stay in the middle of it.
    tar += tarHeader("././@LongLink", 'L', payload.size() + 1) + padded(payload + '\0');
    tar += tarHeader("placeholder", '0', 4) + padded("evil");
    return tar + QByteArray(1024, '\0');
}

// Every path below dir except those below skip, for showing what appeared.
QStringList pathsBelow(const QString &dir, const QString &skip)
{
    QStringList result;
    // Hidden and System make dot files, broken links and special files show up too, so a stray
    // entry of an odd kind is not missed. Links to directories are listed but not entered.
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // The slash matters: with skip as "/t/dest", a sibling "/t/dest2" shares the prefix and
        // must still be reported.
        if (path != skip && !path.startsWith(skip + QLatin1Char('/'))) {
            result.append(QDir(dir).relativeFilePath(path));
        }
    }
    // The iterator promises no order, and callers compare the list with a fixed one.
    result.sort();
    return result;
}

} // namespace

// Qt Test runs the private slots in turn, and a slot with a partner ending in _data runs once for
// each row that partner adds. The tests share no fields: each makes its own temporary directory
// and archives, so they can be run alone or in another order.
class TestArchive : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this once, before the first test function.
    void initTestCase() { LumTest::forkBeforePoolThreads(); }
    void extractTree();
    void extractNonRecursive();
    void extractRedirectsOutsideDirectories();
    void extractNeverFollowsArchiveLinks();
    void extractNeverFollowsExistingLinks();
    void extractKeepsDirectoriesOfSharedPositions();
    void extractFailsOnDirectoryInTheWay();
    void extractRefusesUnsafeNames_data();
    void extractRefusesUnsafeNames();
    void ownersOnManyThreads();
    void firstFailureInArchiveOrder_data();
    void firstFailureInArchiveOrder();
    void extractSpecialFiles_data();
    void extractSpecialFiles();
    void extractSpecialFileOverDirectory();
};

// Builds a tree in memory and writes it out with the default options: nested folders, an empty
// folder, an empty file and a relative link. The numbers at the end of the entries are their
// positions in the archive.
void TestArchive::extractTree()
{
    QTemporaryDir tmp;
    RecordingArchive archive(QStringLiteral("unused"));
    LumArchiveDirectory *root = archive.rootDir();
    archive.findOrCreate(QStringLiteral("a/b"))
        ->addEntry(new BufferFile(&archive, QStringLiteral("c.txt"), 0100644, "ccc", 1));
    archive.findOrCreate(QStringLiteral("d"))
        ->addEntry(new BufferFile(&archive, QStringLiteral("e.txt"), 0100755, "eee", 2));
    // No file lies in this folder, so it appears on disk only if directories are made for their
    // own sake and not just as parents of files.
    archive.findOrCreate(QStringLiteral("empty"));
    root->addEntry(new BufferFile(&archive, QStringLiteral("zero"), 0100644, QByteArray(), 3));
    root->addEntry(
        new BufferFile(&archive, QStringLiteral("link"), 0120777, QByteArray(), 4, QStringLiteral("a/b/c.txt")));

    // The destination does not exist yet; copyTo() has to make it.
    const QString out = tmp.filePath(QStringLiteral("out"));
    QVERIFY(root->copyTo(out));
    const QMap<QString, QByteArray> tree = LumTest::diskTree(out);
    QCOMPARE(tree.value(QStringLiteral("a/b/c.txt")), QByteArray("ccc"));
    QCOMPARE(tree.value(QStringLiteral("d/e.txt")), QByteArray("eee"));
    QCOMPARE(tree.value(QStringLiteral("empty")), QByteArray("<dir>"));
    // Asks for the key and not the value, because value() gives an empty array for a missing file
    // as well.
    QVERIFY(tree.contains(QStringLiteral("zero")));
    QVERIFY(QFileInfo(out + QStringLiteral("/link")).isSymLink());
    // symLinkTarget() answers with an absolute path. The stored target "a/b/c.txt" is relative, so
    // it resolves against the folder of the link, which is out.
    QCOMPARE(QFile::symLinkTarget(out + QStringLiteral("/link")), out + QStringLiteral("/a/b/c.txt"));

    const QFileDevice::Permissions exec = QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther;
    // Masked down to the execute bits so that the test does not depend on what the umask does to
    // the write bits. The 0755 file keeps all three, the 0644 file below has none.
    QCOMPARE(QFile::permissions(out + QStringLiteral("/d/e.txt")) & exec, exec);
    QCOMPARE(QFile::permissions(out + QStringLiteral("/a/b/c.txt")) & exec, QFileDevice::Permissions());

    // A single file goes into an existing directory.
    QVERIFY(root->file(QStringLiteral("a/b/c.txt"))->copyTo(tmp.path()));
    // The file lands as "c.txt" and not as "a/b/c.txt": its own name is used, without the folders
    // above it.
    QCOMPARE(LumTest::readFile(tmp.filePath(QStringLiteral("c.txt"))), QByteArray("ccc"));
}

void TestArchive::extractNonRecursive()
{
    QTemporaryDir tmp;
    RecordingArchive archive(QStringLiteral("unused"));
    LumArchiveDirectory *root = archive.rootDir();
    root->addEntry(new BufferFile(&archive, QStringLiteral("top"), 0100644, "t", 0));
    archive.findOrCreate(QStringLiteral("sub"))
        ->addEntry(new BufferFile(&archive, QStringLiteral("deep"), 0100644, "d", 1));
    // With false as second argument just the files directly in the directory are written. The
    // exact list below shows that "sub" does not appear either, not even as an empty folder.
    QVERIFY(root->copyTo(tmp.path(), false));
    QCOMPARE(LumTest::diskTree(tmp.path()).keys(), QStringList{QStringLiteral("top")});
}

// Directories named ".." are put straight into the tree, as a hostile archive might have them.
// Their files must land inside the destination, and tmp, the parent of the destination, is watched
// for anything that got out.
void TestArchive::extractRedirectsOutsideDirectories()
{
    QTemporaryDir tmp;
    const QString out = tmp.filePath(QStringLiteral("x"));
    RecordingArchive archive(QStringLiteral("unused"));
    LumArchiveDirectory *root = archive.rootDir();
    // newDir() and addEntry() are used here in place of findOrCreate(), so that the ".." stays an
    // entry of its own under the root.
    LumArchiveDirectory *up = newDir(&archive, QStringLiteral(".."));
    root->addEntry(up);
    up->addEntry(new BufferFile(&archive, QStringLiteral("escaped"), 0100644, "e", 0));
    // "a/.." is "a"'s parent, the root: no warning there.
    LumArchiveDirectory *a = archive.findOrCreate(QStringLiteral("a"));
    LumArchiveDirectory *back = newDir(&archive, QStringLiteral(".."));
    a->addEntry(back);
    back->addEntry(new BufferFile(&archive, QStringLiteral("back"), 0100644, "b", 2));

    // ignoreMessage() also demands the message: the test fails if the warning does not come.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Attempted export into folder")));
    QVERIFY(root->copyTo(out));
    QCOMPARE(LumTest::readFile(out + QStringLiteral("/escaped")), QByteArray("e"));
    QCOMPARE(LumTest::readFile(out + QStringLiteral("/back")), QByteArray("b"));
    // Without the redirection "escaped" would lie here, beside "x".
    QCOMPARE(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{QStringLiteral("x")});

    // A name holding a "/" is refused; with KeepGoing the rest still lands.
    LumArchiveDirectory *sibling = newDir(&archive, QStringLiteral("../xy"));
    root->addEntry(sibling);
    sibling->addEntry(new BufferFile(&archive, QStringLiteral("prefix"), 0100644, "p", 1));
    // Cleared so that the check after the next extraction can show that the refusal comes before
    // the destination is even created.
    QDir(out).removeRecursively();
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Attempted export into folder")));
    QVERIFY(!root->copyTo(out));
    QCOMPARE(archive.error(), LumArchive::FormatError);
    QVERIFY(!QFile::exists(out));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Attempted export into folder")));
    // KeepGoing changes what gets written, not the verdict: the result is still false and the
    // error is still that of the refused name.
    QVERIFY(!root->copyTo(out, LumArchive::KeepGoing));
    QCOMPARE(archive.error(), LumArchive::FormatError);
    QCOMPARE(LumTest::readFile(out + QStringLiteral("/escaped")), QByteArray("e"));
    QCOMPARE(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{QStringLiteral("x")});
    QVERIFY(!QFile::exists(tmp.filePath(QStringLiteral("xy"))));
}

// Two links and two real entries compete for the same names. If a link were made first and then
// followed, "evil" would overwrite the file in elsewhere.
void TestArchive::extractNeverFollowsArchiveLinks()
{
    // A link "x" pointing outside, put into the root by a redirected
    // directory, next to a directory "x" that receives a file, and a link
    // "f" next to a file "f".
    QTemporaryDir tmp;
    const QString out = tmp.filePath(QStringLiteral("out"));
    const QString elsewhere = tmp.filePath(QStringLiteral("elsewhere"));
    QVERIFY(QDir().mkpath(elsewhere));
    QVERIFY(LumTest::writeFile(elsewhere + QStringLiteral("/f"), "precious"));

    // Both orders are tried: the first pass puts "x/f" at position 0 and "f" at 1, the second
    // swaps them. The links stay at position 0, so each real entry once shares their position and
    // once comes after them.
    for (int order = 0; order < 2; ++order) {
        RecordingArchive archive(QStringLiteral("unused"));
        LumArchiveDirectory *root = archive.rootDir();
        LumArchiveDirectory *up = newDir(&archive, QStringLiteral(".."));
        root->addEntry(up);
        up->addEntry(new BufferFile(&archive, QStringLiteral("x"), 0120777, QByteArray(), 0, elsewhere));
        up->addEntry(
            new BufferFile(&archive, QStringLiteral("f"), 0120777, QByteArray(), 0, elsewhere + QStringLiteral("/f")));
        archive.findOrCreate(QStringLiteral("x"))
            ->addEntry(new BufferFile(&archive, QStringLiteral("f"), 0100644, "evil", order));
        root->addEntry(new BufferFile(&archive, QStringLiteral("f"), 0100644, "evil", 1 - order));

        // The link "x" cannot stand where the directory "x" is: reported,
        // and the rest goes on.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Attempted export into folder")));
        QVERIFY(!root->copyTo(out, LumArchive::KeepGoing));
        // "x/f" through the link "x" and "f" through the link "f" would both end in this one file,
        // so its contents cover the two ways out.
        QCOMPARE(LumTest::readFile(elsewhere + QStringLiteral("/f")), QByteArray("precious"));
        QCOMPARE(QDir(elsewhere).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{QStringLiteral("f")});
        QVERIFY(!QFileInfo(out + QStringLiteral("/x")).isSymLink());
        // Here the directory wins over the link of the same name; "f" below is a file that wins
        // over its link.
        QCOMPARE(LumTest::readFile(out + QStringLiteral("/x/f")), QByteArray("evil"));
        QVERIFY(!QFileInfo(out + QStringLiteral("/f")).isSymLink());
        QCOMPARE(LumTest::readFile(out + QStringLiteral("/f")), QByteArray("evil"));
        // The second pass needs an empty start, or files left by the first could satisfy its
        // checks.
        QDir(out).removeRecursively();
    }
}

// Here the links are already on disk before the extraction. What stands at a file's place must be
// replaced and not written through, whether it is a symbolic or a hard link.
void TestArchive::extractNeverFollowsExistingLinks()
{
    QTemporaryDir tmp;
    const QString out = tmp.filePath(QStringLiteral("out"));
    const QString elsewhere = tmp.filePath(QStringLiteral("elsewhere"));
    QVERIFY(QDir().mkpath(elsewhere));
    QVERIFY(LumTest::writeFile(elsewhere + QStringLiteral("/victim"), "precious"));
    QVERIFY(QDir().mkpath(out));
    QVERIFY(QFile::link(elsewhere, out + QStringLiteral("/sub")));
    QVERIFY(QFile::link(elsewhere + QStringLiteral("/victim"), out + QStringLiteral("/victim")));
    // A hard link shares the inode of the victim, so no link check would notice it. Truncating and
    // rewriting "hard" in place would change "precious" too; a new file under that name does not.
    QVERIFY(::link(QFile::encodeName(elsewhere + QStringLiteral("/victim")).constData(),
                   QFile::encodeName(out + QStringLiteral("/hard")).constData())
            == 0);

    RecordingArchive archive(QStringLiteral("unused"));
    LumArchiveDirectory *root = archive.rootDir();
    root->addEntry(new BufferFile(&archive, QStringLiteral("victim"), 0100644, "evil", 0));
    root->addEntry(new BufferFile(&archive, QStringLiteral("hard"), 0100644, "evil", 1));
    // Links in the place of files are no error: they give way and the extraction succeeds.
    QVERIFY(root->copyTo(out));
    QCOMPARE(LumTest::readFile(elsewhere + QStringLiteral("/victim")), QByteArray("precious"));
    QCOMPARE(LumTest::readFile(out + QStringLiteral("/victim")), QByteArray("evil"));

    archive.findOrCreate(QStringLiteral("sub"))
        ->addEntry(new BufferFile(&archive, QStringLiteral("new"), 0100644, "evil", 2));
    // A link in the place of a directory is different: "out/sub" points to elsewhere, so going on
    // would write "new" there. The extraction has to fail instead.
    QVERIFY(!root->copyTo(out));
    QVERIFY(!QFile::exists(elsewhere + QStringLiteral("/new")));

    // The destination itself may be a link of the user's.
    const QString viaLink = tmp.filePath(QStringLiteral("via"));
    QVERIFY(QFile::link(out, viaLink));
    RecordingArchive plain(QStringLiteral("unused"));
    plain.rootDir()->addEntry(new BufferFile(&plain, QStringLiteral("ok"), 0100644, "ok", 0));
    // The rule covers what lies below the destination, not the destination path itself, so this
    // one link is followed.
    QVERIFY(plain.rootDir()->copyTo(viaLink));
    QCOMPARE(LumTest::readFile(out + QStringLiteral("/ok")), QByteArray("ok"));
}

// Two files in different directories carry the same position, 7. Whatever sorts or groups entries
// by position must still keep each with its own directory, or one of them would land in the
// other's folder.
void TestArchive::extractKeepsDirectoriesOfSharedPositions()
{
    QTemporaryDir tmp;
    RecordingArchive archive(QStringLiteral("unused"));
    archive.findOrCreate(QStringLiteral("one"))
        ->addEntry(new BufferFile(&archive, QStringLiteral("a"), 0100644, "1", 7));
    archive.findOrCreate(QStringLiteral("two"))
        ->addEntry(new BufferFile(&archive, QStringLiteral("b"), 0100644, "2", 7));
    QVERIFY(archive.rootDir()->copyTo(tmp.path()));
    QCOMPARE(LumTest::readFile(tmp.filePath(QStringLiteral("one/a"))), QByteArray("1"));
    QCOMPARE(LumTest::readFile(tmp.filePath(QStringLiteral("two/b"))), QByteArray("2"));
}

void TestArchive::extractFailsOnDirectoryInTheWay()
{
    QTemporaryDir tmp;
    // The folder is empty, so it could be removed without loss, yet it still counts as being in
    // the way of the file "first".
    QVERIFY(QDir().mkpath(tmp.filePath(QStringLiteral("first"))));
    RecordingArchive archive(QStringLiteral("unused"));
    LumArchiveDirectory *root = archive.rootDir();
    root->addEntry(new BufferFile(&archive, QStringLiteral("first"), 0100644, "1", 0));
    root->addEntry(new BufferFile(&archive, QStringLiteral("second"), 0100644, "2", 1));
    QVERIFY(!root->copyTo(tmp.path()));
    // "second" comes later in the archive and KeepGoing is not set, so the failure of "first" must
    // stop the extraction before it.
    QVERIFY(!QFile::exists(tmp.filePath(QStringLiteral("second"))));
}

// Names holding a NUL byte: openat() stops at the NUL, so "..\0" would be
// "..". Whatever route brings such a name into the tree, nothing may appear
// outside the destination, and the result says what happened.
void TestArchive::extractRefusesUnsafeNames_data()
{
    QTest::addColumn<QString>("route");
    QTest::addColumn<QByteArray>("payload");
    // through LumArchiveReader::extractTo(), one entry at a time
    QTest::addColumn<bool>("onePass");

    // The length is needed: built from the literal alone, the array would stop at the NUL and be
    // empty.
    const QByteArray nul("\0", 1);
    const QList<std::pair<const char *, QByteArray>> payloads{
        {"dot dot nul", ".." + nul},
        {"dot dot nul to absolute", QByteArray()}, // made in the test: it needs the sandbox's path
        {"dot nul", "." + nul},
        {"nul then climb", "a" + nul + "/../.."},
    };
    // The "tree" routes put the name straight into the entries in memory, the "writer" routes have
    // the library write the archive, and the others craft its bytes by hand.
    for (const char *route : {"tree dir", "tree file", "tree link", "tree hard link", "zip name", "pax path",
                              "pax linkpath", "gnu long name", "tar name", "tar writer", "zip writer"}) {
        for (const auto &[name, payload] : payloads) {
            QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(QLatin1String(route), QLatin1String(name))))
                << QString::fromLatin1(route) << payload << false;
            // A tree built in memory has no file for the reader to open, so the one-pass rows
            // exist just for the other seven routes. With 11 routes and 4 payloads that makes 44 +
            // 28 = 72 rows.
            if (!QByteArray(route).startsWith("tree")) {
                QTest::newRow(
                    qPrintable(QStringLiteral("%1, %2, one pass").arg(QLatin1String(route), QLatin1String(name))))
                    << QString::fromLatin1(route) << payload << true;
            }
        }
    }
}

// Brings the payload into an archive by the row's route, extracts it with KeepGoing and then looks
// at three things: what appeared outside dest, whether the victim is untouched, and whether the
// result and the error agree.
void TestArchive::extractRefusesUnsafeNames()
{
    QFETCH(QString, route);
    QFETCH(QByteArray, payload);
    QFETCH(bool, onePass);
    QTemporaryDir sandbox;
    const QString dest = sandbox.filePath(QStringLiteral("dest"));
    const QString victim = sandbox.filePath(QStringLiteral("outside/victim"));
    QVERIFY(LumTest::writeFile(victim, "precious"));
    QVERIFY(QDir().mkpath(dest));
    const QByteArray nul("\0", 1);
    // An empty payload is the mark for the row whose path depends on the sandbox.
    if (payload.isEmpty()) {
        // Climb to "/" and come down to the sandbox's "outside".
        for (int i = 0; i <= dest.count(QLatin1Char('/')); ++i) {
            // Makes one step more than dest is deep, which does no harm since ".." at "/" stays
            // there. For /tmp/q/dest, with three slashes, i runs from 0 to 3 and gives four steps.
            payload += ".." + nul + '/';
        }
        // mid(1) drops the leading slash because the climb already ends in one. With the sandbox
        // /tmp/q the tail is "tmp/q/outside".
        payload += QFile::encodeName(sandbox.path()).mid(1) + "/outside";
    }
    // The conversion goes by the array's size, so the NULs stay in the string.
    const QString name = QString::fromUtf8(payload);
    // Where a route names a file, it sits below the payload ("dir/escaped")
    // or, for a link target, is the victim beside it.
    const QString below = name + QStringLiteral("/escaped");
    const QString victimPath = name + QStringLiteral("/outside/victim");

    std::unique_ptr<LumArchive> archive;
    bool fromTree = route.startsWith(QLatin1String("tree"));
    bool refused = fromTree; // a reader may cut the name at the NUL instead
    if (fromTree) {
        auto *recording = new RecordingArchive(QStringLiteral("unused"));
        archive.reset(recording);
        LumArchiveDirectory *root = recording->rootDir();
        if (route == QLatin1String("tree dir")) {
            LumArchiveDirectory *dir = recording->findOrCreate(name);
            QVERIFY(dir);
            dir->addEntry(new BufferFile(recording, QStringLiteral("escaped"), 0100644, "evil", 0));
            // "a\0/../.." cleans to "..", which lands in the root.
            refused = dir->name().contains(QChar(0));
        } else if (route == QLatin1String("tree file")) {
            root->addEntry(new BufferFile(recording, name, 0100644, "evil", 0));
        } else if (route == QLatin1String("tree link")) {
            // The payload is the link's own name here, and the target is the victim: what is
            // tested is where the link would be made.
            root->addEntry(new BufferFile(recording, name, 0120777, QByteArray(), 0, victim));
        } else {
            // A regular mode together with a link target stands for a hard link. This time the
            // payload is in the target, and "hl" itself is a harmless name.
            root->addEntry(new BufferFile(recording, QStringLiteral("hl"), 0100644, QByteArray(), 0, victimPath));
        }
        // Placed after the bad entry, at position 1, so it is written only if the extraction
        // carries on past the failure.
        root->addEntry(new BufferFile(recording, QStringLiteral("fine"), 0100644, "fine", 1));
    } else {
        const QString file = sandbox.filePath(QStringLiteral("fixture"));
        if (route == QLatin1String("zip name")) {
            QVERIFY(LumTest::writeFile(file, craftZip({{QFile::encodeName(below), "evil"}, {"fine", "fine"}})));
            archive = std::make_unique<LumZip>(file);
        } else if (route == QLatin1String("gnu long name")) {
            QVERIFY(LumTest::writeFile(file, craftGnuLongNameTar(QFile::encodeName(below))));
            archive = std::make_unique<LumTar>(file, QStringLiteral("application/x-tar"));
        } else if (route == QLatin1String("tar name")) {
            // the header's own field, cut to its 100 bytes
            const QByteArray tar =
                tarHeader(QFile::encodeName(below).left(100), '0', 4) + padded("evil") + QByteArray(1024, '\0');
            QVERIFY(LumTest::writeFile(file, tar));
            archive = std::make_unique<LumTar>(file, QStringLiteral("application/x-tar"));
        } else if (route.startsWith(QLatin1String("pax"))) {
            const bool hard = route == QLatin1String("pax linkpath");
            // For the hard link the record must lead to an existing file, the victim; for a path
            // it names a new file below the payload.
            QVERIFY(LumTest::writeFile(
                file, craftPaxTar(hard ? QFile::encodeName(victimPath) : QFile::encodeName(below), hard)));
            archive = std::make_unique<LumTar>(file, QStringLiteral("application/x-tar"));
        } else {
            std::unique_ptr<LumArchive> writer;
            if (route == QLatin1String("tar writer")) {
                writer = std::make_unique<LumTar>(file, QStringLiteral("application/x-tar"));
            } else {
                writer = std::make_unique<LumZip>(file);
            }
            QVERIFY(writer->open(QIODevice::WriteOnly));
            // The result is kept and not checked at once, because refusing the name is a valid
            // answer. The archive must still close properly, and only then is the row skipped.
            const bool written = writer->writeFile(below, QByteArrayView("evil"));
            QVERIFY(writer->close());
            if (!written) {
                QSKIP("the writer refuses the name");
            }
            // The cast gives both branches of the conditional a common type, since LumTar and
            // LumZip pointers do not convert to each other.
            archive.reset(route == QLatin1String("tar writer") ? static_cast<LumArchive *>(new LumTar(file))
                                                               : new LumZip(file));
        }
        QVERIFY2(archive->open(QIODevice::ReadOnly), qPrintable(archive->errorString()));
    }

    bool ok = false;
    LumArchive::Error error = LumArchive::NoError;
    QString errorString;
    if (onePass) {
        // Opens the fixture a second time, on its own. The archive object above has then only
        // shown that the same file can be opened the other way.
        LumArchiveReader reader(sandbox.filePath(QStringLiteral("fixture")));
        QVERIFY2(reader.open(), qPrintable(reader.errorString()));
        ok = reader.extractTo(dest, LumArchive::KeepGoing);
        error = reader.error();
        errorString = reader.errorString();
    } else {
        ok = archive->directory()->copyTo(dest, LumArchive::KeepGoing);
        error = archive->error();
        errorString = archive->errorString();
    }
    // The full list is for rows with a fixture file. Tree rows have none, so the pattern
    // "^outside" takes "fixture" out of the expectation, while "." keeps all three names.
    QCOMPARE(pathsBelow(sandbox.path(), dest),
             QStringList({QStringLiteral("fixture"), QStringLiteral("outside"), QStringLiteral("outside/victim")})
                 .filter(QRegularExpression(fromTree ? QStringLiteral("^outside") : QStringLiteral("."))));
    QCOMPARE(LumTest::readFile(victim), QByteArray("precious"));
    struct stat st;
    QCOMPARE(::stat(QFile::encodeName(victim).constData(), &st), 0);
    // A hard link to the victim would leave its contents alone and would lie inside dest, which
    // pathsBelow() skips. The link count would give it away by rising to 2.
    QCOMPARE(st.st_nlink, nlink_t(1));
    if (refused) {
        // A refused name has to show in the result, the kind of error and the text, so that a
        // caller who checks just one of them still learns of it.
        QVERIFY(!ok);
        QVERIFY(error == LumArchive::FormatError);
        QVERIFY(!errorString.isEmpty());
    } else if (!ok) {
        // When a reader cut the name at the NUL, success and failure are both acceptable, but a
        // failure without an error set is not.
        QVERIFY(error != LumArchive::NoError);
    }
    // The entries beside the bad one are extracted all the same.
    if (fromTree) {
        QCOMPARE(LumTest::readFile(dest + QStringLiteral("/fine")), QByteArray("fine"));
    }
}

namespace {
// Gives an empty string for an id without an account, which is the expected name for the "unknown"
// entries below.
QString nameOfUser(uid_t uid)
{
    const passwd *pw = ::getpwuid(uid);
    return pw ? QString::fromLocal8Bit(pw->pw_name) : QString();
}
} // namespace

// Archives listed, extracted with their owners and written from local files
// on several threads at once: each gets its own owners' names and ids.
void TestArchive::ownersOnManyThreads()
{
    LUM_REQUIRE_TOOL("python3");
    // Giving files away takes root. Without it the test still checks the listed names and the
    // written archives, but not the owners on disk.
    const bool asRoot = ::geteuid() == 0;
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString zipFile = tmp.filePath(QStringLiteral("owners.zip"));
    const QString tarFile = tmp.filePath(QStringLiteral("owners.tar"));
    // The zip holds ids only: its extra field has 11 bytes, 1 + 1 + 4 + 1 + 4 for version, uid
    // size, uid, gid size and gid. In the tar the names are "nobody" and "root" with the wrong ids
    // 1 and 2, so a correct owner can come only from the name. "lum-none" has no account, which
    // leaves its id 4242.
    const QString script = QStringLiteral(
        "import io, struct, sys, tarfile, zipfile\n"
        "owners = [('nobodys', 65534), ('roots', 0), ('unknown', 4242)]\n"
        "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
        "    for name, uid in owners:\n"
        "        i = zipfile.ZipInfo(name); i.create_system = 3; i.external_attr = 0o100644 << 16\n"
        "        i.extra = struct.pack('<HHBBIBI', 0x7875, 11, 1, 4, uid, 4, uid)\n"
        "        z.writestr(i, name)\n"
        "t = tarfile.open(sys.argv[2], 'w', format=tarfile.GNU_FORMAT)\n"
        "for name, uname, uid in [('nobodys', 'nobody', 1), ('roots', 'root', 2), ('unknown', 'lum-none', 4242)]:\n"
        "    i = tarfile.TarInfo(name); i.uname = uname; i.gname = uname; i.uid = uid; i.gid = uid\n"
        "    i.size = len(name); t.addfile(i, io.BytesIO(name.encode()))\n"
        "t.close()\n");
    QVERIFY(LumTest::run(QStringLiteral("python3"), {QStringLiteral("-c"), script, zipFile, tarFile}).ok());
    // Local files to add, owned by the same users where root may give them away.
    const QString local = tmp.filePath(QStringLiteral("local"));
    QVERIFY(QDir().mkpath(local));
    const std::pair<QString, uid_t> owners[] = {
        {QStringLiteral("nobodys"), 65534}, {QStringLiteral("roots"), 0}, {QStringLiteral("unknown"), 4242}};
    QMap<QString, QString> names;
    QMap<QString, uid_t> ids;
    for (const auto &[name, uid] : owners) {
        const QString path = local + QLatin1Char('/') + name;
        QVERIFY(LumTest::writeFile(path, name.toLatin1()));
        // Without root the files stay with the user who runs the test, and the threads expect that
        // user's name for them.
        const uid_t owner = asRoot ? uid : ::geteuid();
        if (asRoot) {
            QVERIFY(::chown(QFile::encodeName(path).constData(), owner, owner) == 0);
        }
        names.insert(name, nameOfUser(uid));
        ids.insert(name, uid);
    }
    // The test rests on these two facts about the machine: id 65534 has a name and id 4242 has
    // none. They are checked here so that a different setup fails plainly and not inside the
    // threads.
    QVERIFY(!names.value(QStringLiteral("nobodys")).isEmpty());
    QVERIFY(names.value(QStringLiteral("unknown")).isEmpty());

    constexpr int Threads = 6;
    constexpr int Rounds = 8;
    // One list for each thread, so the threads write without a lock. A failed QVERIFY only returns
    // from the function it stands in, so the workers gather texts and the main thread does the
    // verifying.
    QStringList failures[Threads];
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        // The thread number is copied because the loop variable changes while the threads run. The
        // rest is captured by reference and outlives them, since they are joined before the
        // function ends.
        threads.emplace_back([&, t] {
            QStringList &failed = failures[t];
            const auto expect = [&failed](bool ok, const QString &what) {
                if (!ok) {
                    failed.append(what);
                }
            };
            // A thread gives up after the first round with a failure; later rounds would mostly
            // repeat it.
            for (int round = 0; round < Rounds && failed.isEmpty(); ++round) {
                // Makes the output folders unique: thread 2 in round 5 writes to zip/2-5 and
                // tar/2-5, so no thread finds the files of another.
                const QString tag = QStringLiteral("/%1-%2").arg(t).arg(round);
                LumZip zip(zipFile);
                expect(zip.open(QIODevice::ReadOnly), zip.errorString());
                LumTar tar(tarFile);
                expect(tar.open(QIODevice::ReadOnly), tar.errorString());
                QBuffer written;
                {
                    // The inner scope ends the writer's life before the same buffer is opened
                    // again for reading.
                    LumTar writer(&written);
                    expect(writer.open(QIODevice::WriteOnly), writer.errorString());
                    expect(writer.addLocalDirectory(local, QStringLiteral("local")), writer.errorString());
                    expect(writer.close(), writer.errorString());
                }
                LumTar reread(&written);
                expect(reread.open(QIODevice::ReadOnly), reread.errorString());
                for (const auto &[name, uid] : owners) {
                    // The pointer is tested before use in these checks, so a missing entry is
                    // recorded as a failure and does not crash the thread.
                    const LumArchiveEntry *listed = zip.directory()->entry(name);
                    expect(listed && listed->user() == names.value(name), QStringLiteral("zip lists ") + name);
                    const LumArchiveEntry *added = reread.directory()->entry(QStringLiteral("local/") + name);
                    const QString localName = asRoot ? names.value(name) : nameOfUser(::geteuid());
                    expect(added && added->user() == localName, QStringLiteral("local file ") + name);
                }
                if (!asRoot) {
                    continue;
                }
                const QString zipOut = tmp.path() + QStringLiteral("/zip") + tag;
                const QString tarOut = tmp.path() + QStringLiteral("/tar") + tag;
                expect(zip.directory()->copyTo(zipOut, LumArchive::RestoreOwnership), zip.errorString());
                expect(tar.directory()->copyTo(tarOut, LumArchive::RestoreOwnership), tar.errorString());
                for (const auto &[name, uid] : owners) {
                    expect(ownerOf(zipOut + QLatin1Char('/') + name) == uid, QStringLiteral("zip owner ") + name);
                    // For "nobodys" the tar says id 1 but the file must belong to 65534: the
                    // stored name decides where an account exists.
                    expect(ownerOf(tarOut + QLatin1Char('/') + name) == uid, QStringLiteral("tar owner ") + name);
                }
            }
        });
    }
    // Joining comes first: the lists may be read here only once no thread can add to them, and a
    // thread object destroyed unjoined would end the program.
    for (std::thread &thread : threads) {
        thread.join();
    }
    for (const QStringList &failed : failures) {
        QVERIFY2(failed.isEmpty(), qPrintable(failed.join(QStringLiteral("; "))));
    }
}

void TestArchive::firstFailureInArchiveOrder_data()
{
    QTest::addColumn<bool>("keepGoing");
    QTest::addColumn<bool>("blockLink");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("text");
    // DEST stands for the output folder, which differs in each round; the test puts the real path
    // in before it compares.
    const QString crc =
        QStringLiteral("Could not read the data of DEST/f03: f03: CRC-32 mismatch: the member's data is damaged");
    // The five are f03, f06 and f09 with damaged data, f07 with a folder in its way, and the
    // blocked link. f03 comes first in the archive, so its message is quoted.
    QTest::newRow("keep going") << true << true << int(LumArchive::CorruptDataError)
                                << QStringLiteral("5 entries could not be extracted; the first: ") + crc;
    // Without KeepGoing the text is that of the one failure, with no count in front.
    QTest::newRow("stop") << false << false << int(LumArchive::CorruptDataError) << crc;
    // Links are made before files: without KeepGoing the link stops it all
    // before any file is written.
    QTest::newRow("stop at the link") << false << true << int(LumArchive::WriteError)
                                      << QStringLiteral("Could not create the link DEST/zlink: Is a directory");
}

// Several entries fail: files whose data do not match their CRCs, one with
// a folder in its way and a link late in the archive with a folder in its
// way too. The error names the first of them in archive order, the same on
// every run and at any thread count.
void TestArchive::firstFailureInArchiveOrder()
{
    LUM_REQUIRE_TOOL("python3");
    QFETCH(bool, keepGoing);
    QFETCH(bool, blockLink);
    QFETCH(int, kind);
    QFETCH(QString, text);
    QTemporaryDir tmp;
    const QString archive = tmp.filePath(QStringLiteral("fails.zip"));
    // The sizes fall from 300000 bytes for f00 to 80000 for f11, so later members are less work
    // and may finish earlier on several threads. The damage flips one bit 1000 bytes into the
    // data: the first match of a name is in its local header, and the + 3 steps over the name
    // itself. The size stays right and only the CRC fails.
    const QString script = QStringLiteral("import sys, zipfile\n"
                                          "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED)\n"
                                          "for i in range(12):\n"
                                          "    z.writestr('f%02d' % i, bytes([65 + i]) * (300000 - 20000 * i))\n"
                                          "info = zipfile.ZipInfo('zlink')\n"
                                          "info.external_attr = 0o120777 << 16\n"
                                          "z.writestr(info, 'f00')\n"
                                          "z.close()\n"
                                          "data = bytearray(open(sys.argv[1], 'rb').read())\n"
                                          "for i in (3, 6, 9):\n"
                                          "    at = data.index(b'f%02d' % i) + 3 + 1000\n"
                                          "    data[at] ^= 1\n"
                                          "open(sys.argv[1], 'wb').write(data)\n");
    QVERIFY(run(QStringLiteral("python3"), {QStringLiteral("-c"), script, archive}).ok());
    const QByteArray original = readFile(archive);
    for (int threads : {1, 4}) {
        // Repeated because the order in which threads finish can change from run to run, while the
        // reported error must not.
        for (int round = 0; round < 6; ++round) {
            const QString dest = tmp.filePath(QStringLiteral("out-%1-%2").arg(threads).arg(round));
            // f07, and the link when blocked, find a folder with something
            // in it where they go
            QVERIFY(QDir().mkpath(dest + QStringLiteral("/f07/x")));
            if (blockLink) {
                QVERIFY(QDir().mkpath(dest + QStringLiteral("/zlink/x")));
            }
            LumZip zip(archive);
            zip.setThreadCount(threads);
            QVERIFY2(zip.open(QIODevice::ReadOnly), qPrintable(zip.errorString()));
            QVERIFY(!zip.directory()->copyTo(dest, keepGoing ? LumArchive::KeepGoing : LumArchive::NoExtractOption));
            QCOMPARE(int(zip.error()), kind);
            // replace() changes the string it is called on, so it works on a copy; otherwise DEST
            // would be gone after the first round.
            QCOMPARE(zip.errorString(), QString(text).replace(QStringLiteral("DEST"), dest));
            if (keepGoing) {
                // The last file lies behind all damaged ones and holds 300000 - 20000 * 11 = 80000
                // times the letter L, so KeepGoing really went to the end.
                QCOMPARE(readFile(dest + QStringLiteral("/f11")), QByteArray(80000, char(65 + 11)));
            }
            if (kind == int(LumArchive::CorruptDataError)) {
                // f00 comes before the first failure and must be there whether or not the
                // extraction stopped at f03. The row that stops at the link is left out, as no
                // file is written there.
                QCOMPARE(readFile(dest + QStringLiteral("/f00")), QByteArray(300000, 'A'));
                // Damaged data must not stay on disk under the member's name.
                QVERIFY(!QFile::exists(dest + QStringLiteral("/f03")));
            }
            QVERIFY(QFileInfo(dest + QStringLiteral("/f07/x")).isDir());
            // If the link was blocked, the folder and its contents are still there. If not, no
            // folder exists at that path, whether or not the link was made.
            QCOMPARE(QFileInfo(dest + QStringLiteral("/zlink/x")).isDir(), blockLink);
        }
    }
    // Extraction must leave the archive itself as it was.
    QCOMPARE(readFile(archive), original);
}

void TestArchive::extractSpecialFiles_data()
{
    QTest::addColumn<int>("options");
    QTest::addColumn<bool>("asNobody");
    // Options travel as int because the column has that type; extractSpecialFiles() turns them
    // back into ExtractOptions.
    const QList<std::pair<const char *, int>> optionSets{
        {"no option", LumArchive::NoExtractOption},
        {"special files", LumArchive::RestoreSpecialFiles},
        {"special files and permissions", LumArchive::RestoreSpecialFiles | LumArchive::RestorePermissions},
    };
    for (const auto &[label, options] : optionSets) {
        QTest::addRow("%s", label) << options << false;
        // Each option set is also run with dropped privileges, which makes six rows in all.
        QTest::addRow("%s, as nobody", label) << options << true;
    }
}

// No FIFO or device appears without the option that asks for it, no device
// without root, no setuid or setgid bit without RestorePermissions, and
// nothing takes the place of what is skipped; a socket never appears.
void TestArchive::extractSpecialFiles()
{
    QFETCH(int, options);
    QFETCH(bool, asNobody);
    const bool root = ::geteuid() == 0;
    // Comes down to one case, an "as nobody" row without root: switching to another user takes
    // root. The other rows run for root and for ordinary users alike, with different expectations.
    if (root != asNobody && !root) {
        QSKIP("devices are made only by root");
    }
    LUM_REQUIRE_TOOL("bsdtar");
    QTemporaryDir tmp;
    // QTemporaryDir makes its folder for the owner alone; the child running as nobody has to get
    // through it to reach the archives and the output.
    QVERIFY(::chmod(QFile::encodeName(tmp.path()).constData(), 0755) == 0);
    const QString spec = tmp.filePath(QStringLiteral("spec"));
    // The modes carry setuid, and setgid for cdev, so that the later checks can tell whether those
    // bits were kept or dropped.
    QVERIFY(writeFile(spec,
                      "#mtree\n./fifo type=fifo mode=04755\n./cdev type=char device=native,1,3 mode=06644\n"
                      "./bdev type=block device=native,7,0 mode=0640\n./prog type=file mode=04755 size=0\n"));
    const QString file = tmp.filePath(QStringLiteral("special.tar"));
    // With "@" bsdtar takes the entries from the mtree description. No FIFO or device has to exist
    // on disk, so making the archive needs no root.
    QVERIFY(run(QStringLiteral("bsdtar"), {QStringLiteral("-cf"), file, QLatin1Char('@') + spec}).ok());
    const QString zipFile = tmp.filePath(QStringLiteral("socket.zip"));
    // The tar format has no type for sockets, so this one comes in a zip, whose upper attribute
    // bits hold the full Unix mode; 0o140000 is the socket type.
    QVERIFY(run(QStringLiteral("python3"),
                {QStringLiteral("-c"),
                 QStringLiteral("import zipfile, sys\n"
                                "z = zipfile.ZipFile(sys.argv[1], \"w\")\n"
                                "i = zipfile.ZipInfo(\"sock\"); i.create_system = 3\n"
                                "i.external_attr = 0o140755 << 16\n"
                                "z.writestr(i, b\"\")\n"
                                "z.close()"),
                 zipFile})
                .ok());
    const QString out = tmp.filePath(QStringLiteral("out"));
    QVERIFY(QDir().mkpath(out));
    // An explicit chmod because the umask cuts the mode mkpath() gives, and nobody must be able to
    // create entries here.
    QVERIFY(::chmod(QFile::encodeName(out).constData(), 0777) == 0);
    LumTar tar(file);
    LumZip zip(zipFile);
    QVERIFY(tar.open(QIODevice::ReadOnly));
    QVERIFY(zip.open(QIODevice::ReadOnly));
    QCOMPARE(zip.directory()->entry(QStringLiteral("sock"))->type(), LumArchiveEntry::Socket);
    tar.setThreadCount(1);
    // A skipped entry is not a failure, so both calls are expected to return true in every row,
    // whatever was left out.
    const auto extract = [&] {
        return tar.directory()->copyTo(out, LumArchive::ExtractOptions(options))
            && zip.directory()->copyTo(out, LumArchive::ExtractOptions(options));
    };
    if (asNobody && root) {
        // The child changes its ids for good; the parent looks at the result.
        const pid_t child = ::fork();
        if (child == 0) {
            qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
            // The order is fixed: setuid() comes last, because after it the process no longer has
            // the right to change its groups. Leaving through _exit() afterwards skips
            // destructors, so the child does not remove the temporary folder the parent still
            // needs.
            const bool dropped = ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
            ::_exit(dropped && extract() ? 0 : 1);
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        // Exit status 0 means that the ids were dropped and both extractions succeeded, so for
        // nobody too the devices are passed over without an error.
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    } else {
        const bool special = options & LumArchive::RestoreSpecialFiles;
        const QString why = special ? QStringLiteral("only root can create a device")
                                    : QStringLiteral("FIFOs and devices are created only with RestoreSpecialFiles");
        for (const char *name : {"fifo", "cdev", "bdev"}) {
            // Without the option all three are skipped. With it root skips none, and an ordinary
            // user skips the two devices but not the FIFO, which needs no privilege.
            if (!special || (!root && qstrcmp(name, "fifo") != 0)) {
                QTest::ignoreMessage(
                    QtWarningMsg,
                    qPrintable(QStringLiteral("Skipping \"%1/%2\": %3").arg(out, QLatin1String(name), why)));
            }
        }
        QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("Skipping \"%1/sock\": it is a socket").arg(out)));
        QVERIFY2(extract(), qPrintable(tar.errorString()));
    }

    // The umask can be read only by setting it, so it is set to 0 for a moment and put back on the
    // next line.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const bool exact = options & LumArchive::RestorePermissions;
    // For mode 04755 and a umask of 022 this gives 04755 with RestorePermissions and 0755 without:
    // the mask 0777 takes off setuid and setgid, then the umask applies.
    const auto modeOf = [&](mode_t bits) { return exact ? bits : bits & 0777 & ~mask; };
    const bool fifoMade = options & LumArchive::RestoreSpecialFiles;
    const bool devicesMade = fifoMade && !asNobody && root;
    QStringList expected{QStringLiteral("prog")};
    struct stat st;
    // lstat() looks at the entry itself, so a link put in its place would not pass for the file.
    QVERIFY(::lstat(QFile::encodeName(out + QLatin1String("/prog")).constData(), &st) == 0);
    QVERIFY(S_ISREG(st.st_mode));
    QCOMPARE(st.st_mode & 07777, modeOf(04755));
    if (fifoMade) {
        expected.append(QStringLiteral("fifo"));
        QVERIFY(::lstat(QFile::encodeName(out + QLatin1String("/fifo")).constData(), &st) == 0);
        QVERIFY(S_ISFIFO(st.st_mode));
        QCOMPARE(st.st_mode & 07777, modeOf(04755));
    }
    if (devicesMade) {
        expected << QStringLiteral("cdev") << QStringLiteral("bdev");
        QVERIFY(::lstat(QFile::encodeName(out + QLatin1String("/cdev")).constData(), &st) == 0);
        QVERIFY(S_ISCHR(st.st_mode));
        // The type alone is not enough: a device with the wrong numbers would be a different
        // device.
        QCOMPARE(st.st_rdev, makedev(1, 3));
        QCOMPARE(st.st_mode & 07777, modeOf(06644));
        QVERIFY(::lstat(QFile::encodeName(out + QLatin1String("/bdev")).constData(), &st) == 0);
        QVERIFY(S_ISBLK(st.st_mode));
        QCOMPARE(st.st_rdev, makedev(7, 0));
    }
    expected.sort();
    // QDir::System is needed here, because without it Qt leaves FIFOs and devices out of the list
    // and an unwanted one would go unnoticed.
    QStringList found = QDir(out).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    found.sort();
    // An exact match also shows that no empty file or folder stands in for a skipped entry, and
    // that "sock" is absent.
    QCOMPARE(found, expected);
}

// A directory in a FIFO's place stays, and the entry fails; a file there
// is replaced, as for every other entry.
void TestArchive::extractSpecialFileOverDirectory()
{
    LUM_REQUIRE_TOOL("bsdtar");
    QTemporaryDir tmp;
    const QString spec = tmp.filePath(QStringLiteral("spec"));
    // FIFOs are enough for this test, as they can be made without root.
    QVERIFY(writeFile(spec, "#mtree\n./fifo type=fifo mode=0644\n./other type=fifo mode=0600\n"));
    const QString file = tmp.filePath(QStringLiteral("fifo.tar"));
    QVERIFY(run(QStringLiteral("bsdtar"), {QStringLiteral("-cf"), file, QLatin1Char('@') + spec}).ok());
    const QString out = tmp.filePath(QStringLiteral("out"));
    QVERIFY(QDir().mkpath(out + QLatin1String("/fifo")));
    // A file inside shows later that the folder was neither removed nor emptied.
    QVERIFY(writeFile(out + QLatin1String("/fifo/kept"), "kept"));
    QVERIFY(writeFile(out + QLatin1String("/other"), "replaced"));
    LumTar tar(file);
    QVERIFY(tar.open(QIODevice::ReadOnly));
    // The inner quotes are part of the expected warning, and a plain string must match the whole
    // message.
    QTest::ignoreMessage(QtWarningMsg,
                         qPrintable(QStringLiteral("\"Could not create %1/fifo: Is a directory\"").arg(out)));
    // KeepGoing lets the second entry go ahead after the first has failed; the result is false all
    // the same.
    QVERIFY(!tar.directory()->copyTo(out, LumArchive::RestoreSpecialFiles | LumArchive::KeepGoing));
    QCOMPARE(tar.error(), LumArchive::WriteError);
    QVERIFY2(tar.errorString().contains(QStringLiteral("Could not create %1/fifo: Is a directory").arg(out)),
             qPrintable(tar.errorString()));
    QCOMPARE(readFile(out + QLatin1String("/fifo/kept")), QByteArray("kept"));
    struct stat st;
    QVERIFY(::lstat(QFile::encodeName(out + QLatin1String("/other")).constData(), &st) == 0);
    // The regular file that stood here has given way to the FIFO, even though the entry next to it
    // failed.
    QVERIFY(S_ISFIFO(st.st_mode));

    // one entry on its own, the same way
    const QString single = tmp.filePath(QStringLiteral("single"));
    QVERIFY(QDir().mkpath(single));
    const LumArchiveFile *other = tar.directory()->file(QStringLiteral("other"));
    QVERIFY(other);
    QTest::ignoreMessage(QtWarningMsg,
                         qPrintable(QStringLiteral("Skipping \"%1/other\": FIFOs and devices are created only with "
                                                   "RestoreSpecialFiles")
                                        .arg(single)));
    // Leaving the entry out for want of the option counts as success, and the lstat() below
    // confirms that nothing was made under its name.
    QVERIFY(other->copyTo(single));
    QVERIFY(::lstat(QFile::encodeName(single + QLatin1String("/other")).constData(), &st) != 0);
    // The same entry can be extracted again from the open archive, this time with the option that
    // allows it.
    QVERIFY(other->copyTo(single, LumArchive::RestoreSpecialFiles));
    QVERIFY(::lstat(QFile::encodeName(single + QLatin1String("/other")).constData(), &st) == 0);
    QVERIFY(S_ISFIFO(st.st_mode));
}

// Supplies main() with a QCoreApplication, so the test runs without a display. The moc output is
// included after it because the class with Q_OBJECT is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestArchive)
#include "tst_core_extract.moc"

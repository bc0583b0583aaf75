// Reading tar: archives made by GNU tar, bsdtar and Python's tarfile read
// back exactly, through files, sequential devices and entry devices.

#include "testutil_tar.h"

#include "lumarchive_p.h"
#include "lumtar_stream_p.h"

#include <LumCompressionDevice>
#include <LumTar>

#include <QBuffer>
#include <QDirIterator>
#include <QSet>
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

// Each row pairs a name with a shell command that packs the folder src below the current directory
// and writes the tar to standard output, so that readToolArchives can pipe it into a compressor.
// The tar and bsdtar rows pack ".", which puts "./" before the names, while the Python row adds
// the sorted names without it. Python's "w|" mode writes a stream without seeking, as a pipe
// needs, and its 700-byte comment is longer than one 512-byte block.
const char *writerScripts[][2] = {
    {"gnu", "tar --format=gnu -cf - -C src ."},
    {"oldgnu", "tar --format=oldgnu -cf - -C src ."},
    {"ustar", "tar --format=ustar -cf - -C src ."},
    {"posix", "tar --format=posix -cf - -C src ."},
    {"v7", "tar --format=v7 -cf - -C src ."},
    {"bsdtar", "bsdtar -cf - -C src ."},
    {"bsdtar-pax", "bsdtar --format pax -cf - -C src ."},
    {"python",
     "python3 -c 'import tarfile,sys,os\n"
     "os.chdir(\"src\")\n"
     "t = tarfile.open(fileobj=sys.stdout.buffer, mode=\"w|\", pax_headers={\"comment\": \"g\" * 700})\n"
     "[t.add(n) for n in sorted(os.listdir(\".\"))]\n"
     "t.close()'"},
};

// Disk space the regular files below root take, each inode counted once.
qint64 diskUse(const QString &root)
{
    // Only the inode number is remembered, not the device, so the tree below root has to lie on
    // one filesystem. Hard links share an inode and therefore add their blocks once, however many
    // names they have.
    QSet<quint64> seen;
    qint64 bytes = 0;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        struct stat st;
        if (::lstat(QFile::encodeName(it.next()).constData(), &st) == 0 && !seen.contains(quint64(st.st_ino))) {
            seen.insert(quint64(st.st_ino));
            // st_blocks counts units of 512 bytes whatever block size the filesystem uses. A file
            // of 1 MiB without holes thus gives about 2048 blocks, plus what the filesystem rounds
            // up.
            bytes += qint64(st.st_blocks) * 512;
        }
    }
    return bytes;
}

QString treeKind(const QString &writer)
{
    // The result goes to sourceItems(), which both builds the tree on disk and gives the list the
    // archive is compared with. The old formats get trees of their own because their headers hold
    // less: v7, for example, has no prefix field for long paths. The other writers in the table
    // fall through to "full".
    if (writer == QLatin1String("v7")) {
        return QStringLiteral("v7");
    }
    if (writer == QLatin1String("ustar")) {
        return QStringLiteral("ustar");
    }
    return QStringLiteral("full");
}

} // namespace

// Qt Test runs the private slots in the order they are declared, initTestCase first, and calls a
// slot ending in _data before the test of the same name to fill its rows. The tests get archives
// in two ways: real tools run through a shell, which shows that foreign dialects are understood,
// and blocks put together by header(), entryBlocks() and the pax helpers, which give exact offsets
// and entries that tools would not write. Either way the archive is then opened with LumTar and
// checked through its directory tree.
class TarTest : public QObject, protected LumTest::TarFixture
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void readToolArchives_data();
    void readToolArchives();
    void extractHardLinks();
    void extractHardLinksCostOneCopy_data();
    void extractHardLinksCostOneCopy();

    void readEdgeCases();
    void readSequentialDevice();

    void readCutMember_data();
    void readCutMember();
    void readCutMemberFromGnuTar();
    void readDeviceAfterArchiveGone();
    void readLaterMemberReplaces();
    void readAppendedVersionFromGnuTar();
    void readDirectoriesAfterContents();
    void readIndependentDevice();
    void openSeeksOncePerLargeMember();
    void largePlainListingKeepsToThreads_data();
    void largePlainListingKeepsToThreads();
    void readSpecialEntries_data();
    void readSpecialEntries();
};

void TarTest::initTestCase()
{
    // This runs once before the first test; when a check fails in initTestCase, Qt Test runs none
    // of the test functions.
    prepare();
}

void TarTest::readToolArchives_data()
{
    QTest::addColumn<QString>("writer");
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QString>("compress");
    // The rows are the product of writers and compressions, each named by writer and suffix
    // together so that a failure names both. The values have to be streamed in the order of the
    // addColumn calls above, with matching types.
    for (const auto &writer : writerScripts) {
        for (const Compression &c : compressions) {
            QTest::addRow("%s%s", writer[0], c.suffix)
                << QString::fromLatin1(writer[0]) << QString::fromUtf8(writer[1]) << QString::fromLatin1(c.suffix)
                << QString::fromLatin1(c.command);
        }
    }
}

void TarTest::readToolArchives()
{
    QFETCH(QString, writer);
    QFETCH(QString, script);
    QFETCH(QString, suffix);
    QFETCH(QString, compress);

    // The folder is named after the writer alone, so the rows that differ only in compression
    // share one source tree. The first of them builds it, and the check below keeps the later ones
    // from building it again; the archives stay apart through their suffix.
    const QString work = path(QStringLiteral("read-") + writer);
    const QList<Item> items = sourceItems(treeKind(writer));
    if (!QFileInfo::exists(work + QLatin1String("/src"))) {
        QVERIFY(makeTree(work + QLatin1String("/src"), items));
    }
    const QString archive = work + QLatin1String("/archive") + suffix;
    QFile::remove(archive);
    // The parentheses make a script of several lines a single left side for the pipe. Passing the
    // three strings to one arg() call replaces the markers in one pass, so a percent sign inside a
    // script or path would not be taken for a marker.
    const ToolResult r =
        run(QStringLiteral("/bin/sh"),
            {QStringLiteral("-c"), QStringLiteral("set -e; (%1) | %2 > '%3'").arg(script, compress, archive)}, work);
    QVERIFY2(r.ok(), r.err.constData());

    // Only the file name is given, without a hint about the compression, so LumTar has to find out
    // by itself how the archive is packed.
    LumTar tar(archive);
    QVERIFY2(tar.open(QIODevice::ReadOnly), qPrintable(tar.errorString()));
    compareWithItems(tar.directory(), items);
    QVERIFY(tar.close());
}

void TarTest::extractHardLinks()
{
    // GNU tar and bsdtar store the other names of a file as hard links that
    // name a path from the archive's root; extraction must recreate them as
    // hard links wherever they stand, not as links relative to their folder.
    const QString src = path(QStringLiteral("hardsrc"));
    QVERIFY(writeFile(src + QStringLiteral("/sub/a"), "shared bytes\n"));
    QVERIFY(QDir().mkpath(src + QStringLiteral("/other")));
    // sub/a, sub/b and other/c become three names of one inode, while sub/sym is a symbolic link
    // whose target "a" is relative to sub. The last one shows that the two kinds of link are kept
    // apart on extraction.
    shell(QStringLiteral("ln sub/a sub/b && ln sub/a other/c && ln -s a sub/sym"), src);
    for (const QString &tool : {QStringLiteral("tar"), QStringLiteral("bsdtar")}) {
        const QString archivePath = path(QStringLiteral("hard-%1.tar").arg(tool));
        // With sub named before other, other/c is met last and is stored as a link to a name in
        // sub. Read relative to its own folder, such a target would become other/sub/a, which does
        // not exist.
        shell(QStringLiteral("%1 -cf %2 sub other").arg(tool, archivePath), src);
        LumTar tar(archivePath);
        QVERIFY2(tar.open(QIODevice::ReadOnly), qPrintable(tar.errorString()));
        const QString out = path(QStringLiteral("hard-out-%1").arg(tool));
        QVERIFY(tar.directory()->copyTo(out));
        for (const char *name : {"sub/a", "sub/b", "other/c"}) {
            const QString file = out + QLatin1Char('/') + QLatin1String(name);
            // Reading follows symbolic links, so the content check below would pass for a symbolic
            // link as well. This check is what tells a real name of the file from a pointer to it.
            QVERIFY2(!QFileInfo(file).isSymLink(), name);
            QCOMPARE(readFile(file), QByteArray("shared bytes\n"));
        }
        struct stat a, b;
        QCOMPARE(::stat(QFile::encodeName(out + QStringLiteral("/sub/a")).constData(), &a), 0);
        QCOMPARE(::stat(QFile::encodeName(out + QStringLiteral("/sub/b")).constData(), &b), 0);
        // Equal content could also come from two copies; an equal inode number within one output
        // folder means a single file.
        QCOMPARE(a.st_ino, b.st_ino);
        QVERIFY(QFileInfo(out + QStringLiteral("/sub/sym")).isSymLink());
    }
}

void TarTest::extractHardLinksCostOneCopy_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<bool>("climbing");
    QTest::addColumn<QStringList>("files");
    // The lists hold the paths expected after extraction, relative to the destination. The twenty
    // climbing links sub/l0 to sub/l19 are missing from them because they are refused.
    QStringList links{QStringLiteral("sub/abs")};
    for (int i = 0; i < 20; ++i) {
        links.append(QStringLiteral("sub/p%1").arg(i));
    }
    // The whole archive yields 22 names: big, sub/abs and sub/p0 to sub/p19.
    QTest::newRow("whole archive") << QString() << true << QStringList(links) + QStringList{QStringLiteral("big")};
    QStringList inSub;
    for (const QString &link : std::as_const(links)) {
        // Copying only the folder sub puts its children straight into the destination, so the
        // first four characters, "sub/", are dropped: "sub/p3" becomes "p3". The file big lies
        // outside the folder and is not expected, which leaves 21 names.
        inSub.append(link.mid(4));
    }
    QTest::newRow("one subfolder") << QStringLiteral("sub") << true << inSub;
    QTest::newRow("one subfolder, no climbing links") << QStringLiteral("sub") << false << inSub;
}

// Links whose target climbs with ".." are refused, as bsdtar refuses them;
// the others are links to the target, or, when the target is not
// extracted, to the one copy the first of them gets.
void TarTest::extractHardLinksCostOneCopy()
{
    QFETCH(QString, folder);
    QFETCH(bool, climbing);
    QFETCH(QStringList, files);
    const QByteArray big = randomBytes(1024 * 1024, 7);
    // The folder e exists in the archive, so "e/../big" would lead to a real member if the dots
    // were resolved. The links below are therefore refused for their form and not because the
    // target is missing.
    QByteArray data = entryBlocks("big", big) + header("e/", '5', 0);
    for (int i = 0; i < 20; ++i) {
        if (climbing) {
            // The magic and the version are two literals because an octal escape takes up to three
            // digits: written as one, "\000" would be a single zero byte and the version digits
            // would be lost.
            data += header("sub/l" + QByteArray::number(i), '1', 0,
                           "ustar\0"
                           "00",
                           "e/../big");
        }
        data += header("sub/p" + QByteArray::number(i), '1', 0,
                       "ustar\0"
                       "00",
                       "big");
    }
    // The leading slash stands for the archive's root, so this link is expected to share the inode
    // of big just like the plain ones. The 1024 zero bytes are the two empty blocks that end a
    // tar.
    data += header("sub/abs", '1', 0,
                   "ustar\0"
                   "00",
                   "/big")
        + QByteArray(1024, '\0');
    QTemporaryDir work(path(QStringLiteral("one-copy-XXXXXX")));
    QVERIFY(writeFile(work.filePath(QStringLiteral("links.tar")), data));
    LumTar tar(work.filePath(QStringLiteral("links.tar")));
    QVERIFY2(tar.open(QIODevice::ReadOnly), qPrintable(tar.errorString()));
    // No header for sub is in the data, so this entry exists only because LumTar makes folders for
    // the paths below it. The cast does not check the type; it relies on sub having children and
    // thus being a directory, and a missing entry stays null for the check that follows.
    const LumArchiveDirectory *dir =
        folder.isEmpty() ? tar.directory() : static_cast<const LumArchiveDirectory *>(tar.directory()->entry(folder));
    QVERIFY(dir);

    const QString dest = work.filePath(QStringLiteral("out"));
    if (!climbing) {
        QVERIFY2(dir->copyTo(dest, LumArchive::KeepGoing), qPrintable(tar.errorString()));
    } else {
        // With KeepGoing the copy carries on past refused links and reports failure at the end.
        // The return value is therefore false although the remaining files were extracted, which
        // the listing below confirms.
        QVERIFY(!dir->copyTo(dest, LumArchive::KeepGoing));
        QCOMPARE(tar.error(), LumArchive::FormatError);
        // The message names the path on disk, and sub is part of it only when the whole archive is
        // copied. l0 is the first link refused because it is the first climbing one in the
        // archive.
        const QString first = dest + (folder.isEmpty() ? QStringLiteral("/sub/l0") : QStringLiteral("/l0"));
        QCOMPARE(tar.errorString(),
                 QStringLiteral("20 entries could not be extracted; the first: Refusing the hard link %1: its target "
                                "e/../big names a parent folder (\"..\")")
                     .arg(first));
    }
    QStringList found;
    QDirIterator it(dest, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        found.append(it.next().mid(dest.size() + 1));
    }
    // The iterator gives no fixed order, so both lists are sorted before they are compared. The
    // empty folder e does not show up, as only files are listed.
    found.sort();
    files.sort();
    QCOMPARE(found, files);
    struct stat target;
    // After sorting, the first name is big for the whole archive and abs for the subfolder; the
    // inode of that file is the one the others must have.
    QCOMPARE(::stat(QFile::encodeName(dest + QLatin1Char('/') + files.constFirst()).constData(), &target), 0);
    for (const QString &file : std::as_const(files)) {
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(dest + QLatin1Char('/') + file).constData(), &st), 0);
        QCOMPARE(st.st_ino, target.st_ino);
        QCOMPARE(readFile(dest + QLatin1Char('/') + file), big);
    }
    // The link count has to match the list exactly, 22 or 21. A higher count would mean that a
    // further name of the file, such as a temporary one, was left somewhere.
    QCOMPARE(target.st_nlink, nlink_t(files.size()));
    // The limit leaves room for rounding by the filesystem but not for a second copy: one copy
    // takes about 1 MiB, and two would reach the limit of 2 MiB.
    QVERIFY2(diskUse(dest) < 2 * big.size(), qPrintable(QString::number(diskUse(dest))));

    if (!climbing) {
        return;
    }
    // one such link copied on its own is refused the same way
    const auto *climber = tar.directory()->file(QStringLiteral("sub/l3"));
    QVERIFY(climber);
    const QString single = work.filePath(QStringLiteral("single"));
    QVERIFY(QDir().mkpath(single));
    QVERIFY(!climber->copyTo(single));
    QCOMPARE(tar.error(), LumArchive::FormatError);
    // Hidden files are listed too, so that a refused link may leave neither the file nor a
    // temporary one behind.
    QCOMPARE(QDir(single).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
}

void TarTest::readEdgeCases()
{
    // "./" root, a second "./" (which only updates the root), a pax header, a prefix, a 100-byte name,
    // a hard link, "D" and trailing-slash directories, and a zero block
    // that ends the archive before further entries.
    const QByteArray name100(100, 'n');
    QByteArray prefixed = header("leaf.txt", '0', 3);
    // Offset 345 is the prefix field of a ustar header. The reader joins prefix and name with a
    // slash, so "one/two" and "leaf.txt" give "one/two/leaf.txt".
    std::memcpy(prefixed.data() + 345, "one/two", 7);
    {
        // fix the checksum after the prefix was set
        std::memcpy(prefixed.data() + 148, "        ", 8);
        // A tar checksum is the sum of all 512 header bytes, with its own eight-byte field counted
        // as spaces, which is why the field was blanked first. The cast to uchar keeps bytes of
        // 128 and above from being added as negative numbers where char is signed.
        uint sum = 0;
        for (char c : std::as_const(prefixed)) {
            sum += uchar(c);
        }
        // The sum is stored as six octal digits, a zero byte and a space; a sum of 6000 becomes
        // "013560". The space at offset 155 is left over from the blanking above.
        std::memcpy(prefixed.data() + 148, QByteArray::number(sum, 8).rightJustified(6, '0').constData(), 6);
        prefixed[154] = '\0';
    }
    // These records apply to the next member only: it is listed under the new path instead of
    // "ignored.txt" and gets pax-user as its owner.
    const QByteArray pax = paxRecord("path", "from-pax/renamed.txt") + paxRecord("uname", "pax-user");
    // The hard link claims 12345 bytes but none follow. A reader that believed the size would skip
    // 12800 bytes, the size rounded up to whole blocks, and lose dumpdir, slashdir and regular.
    // The 100-byte name fills its field completely, without a closing zero byte.
    QByteArray data = header("./", '5', 0) + header("./", '5', 0) + entryBlocks("x/PaxHeader", pax, 'x')
        + entryBlocks("ignored.txt", "pax!") + prefixed + padded("abc") + entryBlocks(name100, "100")
        + header("hard", '1', 12345,
                 "ustar\0"
                 "00",
                 "./target")
        + header("dumpdir", 'D', 0) + header("slashdir/", '0', 0) + entryBlocks("regular", "r");
    // This is the offset of the zero block, where the listing must stop and where a later append
    // has to put its first header.
    const qint64 end = data.size();
    data += QByteArray(512, '\0') + entryBlocks("hidden", "after end");

    QBuffer buffer(&data);
    LumTar tar(&buffer);
    QVERIFY(tar.open(QIODevice::ReadOnly));
    const LumArchiveDirectory *root = tar.directory();
    QCOMPARE(root->name(), QStringLiteral("."));
    QVERIFY(!root->file(QStringLiteral("ignored.txt")));
    QCOMPARE(root->file(QStringLiteral("from-pax/renamed.txt"))->data(), QByteArray("pax!"));
    QCOMPARE(root->file(QStringLiteral("from-pax/renamed.txt"))->user(), QStringLiteral("pax-user"));
    QCOMPARE(root->file(QStringLiteral("one/two/leaf.txt"))->data(), QByteArray("abc"));
    QCOMPARE(root->file(QString::fromLatin1(name100))->data(), QByteArray("100"));
    const LumArchiveFile *hard = root->file(QStringLiteral("hard"));
    // The size in the header was 12345; a hard link reports 0, since it carries no data of its
    // own.
    QCOMPARE(hard->size(), qint64(0));
    QCOMPARE(hard->symLinkTarget(), QStringLiteral("./target"));
    const LumArchiveEntry *dumpdir = root->entry(QStringLiteral("dumpdir"));
    QVERIFY(dumpdir->isDirectory());
    QCOMPARE(dumpdir->permissions(), mode_t(0644));
    const LumArchiveEntry *slashdir = root->entry(QStringLiteral("slashdir"));
    QVERIFY(slashdir->isDirectory());
    // For a plain file entry that is a directory only by its trailing slash, the directory bit
    // 040000 is part of the permissions, whereas the "D" entry above is expected to report the
    // bare 0644.
    QCOMPARE(slashdir->permissions(), mode_t(040644));
    QCOMPARE(root->file(QStringLiteral("regular"))->data(), QByteArray("r"));
    QVERIFY(!root->entry(QStringLiteral("hidden")));
    QVERIFY(tar.close());

    // appending starts at the zero block
    QBuffer rw(&data);
    LumTar append(&rw);
    QVERIFY(append.open(QIODevice::ReadWrite));
    QVERIFY(append.writeFile(QStringLiteral("new"), "new data"));
    QVERIFY(append.close());
    // A header begins with the name field, so the first three bytes at the old zero block are the
    // new member's name. Anything else there would mean that the new entry lies behind the end
    // mark, where readers no longer look.
    QCOMPARE(data.mid(end, 3), QByteArray("new"));

    // an invalid date for the all-ones mtime
    QByteArray allOnes = header("t", '0', 0);
    // Offset 136 is the mtime field. Eleven octal digits starting with 3 are 32 one bits, or
    // 4294967295.
    std::memcpy(allOnes.data() + 136, "37777777777", 11);
    // with the magic in place the checksum is not looked at
    QBuffer b2(&allOnes);
    LumTar t2(&b2);
    QVERIFY(t2.open(QIODevice::ReadOnly));
    QVERIFY(!t2.directory()->entry(QStringLiteral("t"))->date().isValid());
}

void TarTest::readSequentialDevice()
{
    // Listing works without seeking: data is skipped by reading.
    QByteArray data;
    {
        QBuffer buffer(&data);
        LumTar tar(&buffer);
        QVERIFY(tar.open(QIODevice::WriteOnly));
        // A name of 300 bytes and, below, a link target of 200 do not fit the 100-byte header
        // fields, so the reader has to gather them from extra records, also without seeking.
        QVERIFY(tar.writeFile(QString(300, QLatin1Char('n')), QByteArray(3000, 'd')));
        QVERIFY(tar.writeSymLink(QStringLiteral("l"), QString(200, QLatin1Char('t'))));
        QVERIFY(tar.writeFile(QStringLiteral("last"), "x"));
        QVERIFY(tar.close());
    }
    // These members are added behind an archive that was already closed. They can be found only if
    // close() wrote no zero block, since a zero block ends the listing, as readEdgeCases shows.
    data += entryBlocks("p", paxRecord("path", "paxed"), 'x') + entryBlocks("ignored", "y");
    SequentialDevice stream(data);
    LumTar tar(&stream);
    QVERIFY(tar.open(QIODevice::ReadOnly));
    const LumArchiveDirectory *root = tar.directory();
    // Only sizes, targets and names are compared: the listing has already read past the data, and
    // a sequential device cannot go back to it.
    QCOMPARE(root->file(QString(300, QLatin1Char('n')))->size(), qint64(3000));
    QCOMPARE(root->entry(QStringLiteral("l"))->symLinkTarget(), QString(200, QLatin1Char('t')));
    QVERIFY(root->file(QStringLiteral("last")));
    QVERIFY(root->file(QStringLiteral("paxed")));
}

void TarTest::readCutMember_data()
{
    // The value is the number of leading bytes of the archive that are kept, so an archive cut at
    // 5048 holds the first 3000 bytes of b's data.
    QTest::addColumn<int>("cut");
    QTest::addColumn<qint64>("available"); // bytes of b there, -1: b whole
    // a: header at 0, data at 512; b: header at 1536, 5000 bytes at 2048;
    // c: header at 7168
    QTest::newRow("in b's data") << 2048 + 3000 << qint64(3000);
    QTest::newRow("right after b's header") << 2048 << qint64(0);
    // b's data ends at 7048 and its padding at 7168; a cut at 7148 loses only padding, so b must
    // still read as complete.
    QTest::newRow("in b's padding") << 2048 + 5000 + 100 << qint64(-1);
    // Only 100 of the 512 bytes of c's header are left. Such a fragment must not appear as an
    // entry, nor make the open fail.
    QTest::newRow("in c's header") << 7168 + 100 << qint64(-1);
}

void TarTest::readCutMember()
{
    QFETCH(int, cut);
    QFETCH(qint64, available);
    QByteArray bData(5000, Qt::Uninitialized);
    for (int i = 0; i < bData.size(); ++i) {
        // Since 7 shares no factor with 256, the pattern repeats only after 256 bytes, and data
        // read from a slightly wrong offset does not compare equal.
        bData[i] = char(i * 7);
    }
    const QByteArray whole = entryBlocks("a", QByteArray(1000, 'a')) + entryBlocks("b", bData) + entryBlocks("c", "c");
    QTemporaryDir work(path(QStringLiteral("cut-XXXXXX")));
    const QString file = work.filePath(QStringLiteral("cut.tar"));
    QVERIFY(writeFile(file, whole.left(cut)));

    // The archive is read once by file name and once through a caller's buffer, because the two
    // may take different ways to the data. The buffer and its bytes are declared before the
    // archive, so they outlive it at the end of each pass.
    for (bool byName : {true, false}) {
        QByteArray bytes = whole.left(cut);
        QBuffer buffer(&bytes);
        std::unique_ptr<LumTar> tar(byName ? new LumTar(file) : new LumTar(&buffer));
        QVERIFY(tar->open(QIODevice::ReadOnly));
        QCOMPARE(tar->directory()->file(QStringLiteral("a"))->data(), QByteArray(1000, 'a'));
        QVERIFY(!tar->directory()->entry(QStringLiteral("c")));
        const LumArchiveFile *b = tar->directory()->file(QStringLiteral("b"));
        QVERIFY(b);
        // The size comes from the header and stays at 5000 even when fewer bytes are there; only
        // reading shows the cut.
        QCOMPARE(b->size(), qint64(5000));
        bool ok = false;
        // The bytes and the success flag are checked separately, as a short result without an
        // error would look like a shorter file.
        const QByteArray got = readThroughDevice(b, &ok);
        if (available < 0) {
            QVERIFY(ok);
            QCOMPARE(got, bData);
            QCOMPARE(b->data(), bData);
            continue;
        }
        // the bytes up to the cut, then a failure, not a clean end
        QVERIFY(!ok);
        QCOMPARE(got, bData.left(available));
        QCOMPARE(b->data(), bData.left(available));
        QCOMPARE(tar->error(), LumArchive::ReadError);
        QCOMPARE(tar->errorString(), QStringLiteral("Could not read b: The archive ends before this entry does"));
    }
}

void TarTest::readCutMemberFromGnuTar()
{
    LUM_REQUIRE_TOOL("tar");
    QTemporaryDir work(path(QStringLiteral("cut-gnu-XXXXXX")));
    QVERIFY(writeFile(work.filePath(QStringLiteral("first")), "first\n"));
    QVERIFY(writeFile(work.filePath(QStringLiteral("big")), QByteArray(100000, 'b')));
    QVERIFY(writeFile(work.filePath(QStringLiteral("last")), "last\n"));
    shell(QStringLiteral("tar -cf - first big last | head -c 60000 > cut.tar"), work.path());
    LumTar tar(work.filePath(QStringLiteral("cut.tar")));
    QVERIFY(tar.open(QIODevice::ReadOnly));
    QCOMPARE(tar.directory()->file(QStringLiteral("first"))->data(), QByteArray("first\n"));
    QVERIFY(!tar.directory()->entry(QStringLiteral("last")));
    const LumArchiveFile *big = tar.directory()->file(QStringLiteral("big"));
    // Starting with true makes sure that the later check sees a value the helper has set and not
    // the initial one.
    bool ok = true;
    const QByteArray got = readThroughDevice(big, &ok);
    QVERIFY(!ok);
    // "first" takes a header and one data block, 1024 bytes, and the header of big ends at 1536.
    // Of the 60000 bytes kept, 58464 thus belong to big, short of its 100000.
    QCOMPARE(got, QByteArray(60000 - 1536, 'b'));
    QCOMPARE(big->data(), QByteArray(60000 - 1536, 'b'));
    QCOMPARE(tar.error(), LumArchive::ReadError);
}

void TarTest::readDeviceAfterArchiveGone()
{
    QByteArray data = entryBlocks("a", QByteArray(20000, 'a'));
    // The archive is closed in one pass and destroyed in the other. A device that kept using its
    // archive without noticing would read freed memory in the second.
    for (bool deleteArchive : {false, true}) {
        QBuffer buffer(&data);
        auto *tar = new LumTar(&buffer);
        QVERIFY(tar->open(QIODevice::ReadOnly));
        std::unique_ptr<QIODevice> device(tar->directory()->file(QStringLiteral("a"))->createDevice());
        char bytes[100];
        // The first read shows that the device works and leaves 19900 bytes unread, so the -1
        // expected below cannot stand for the end of the data.
        QCOMPARE(device->read(bytes, sizeof bytes), qint64(sizeof bytes));
        if (deleteArchive) {
            delete tar;
        } else {
            tar->close();
        }
        QCOMPARE(device->read(bytes, sizeof bytes), qint64(-1));
        if (!deleteArchive) {
            delete tar;
        }
    }
}

void TarTest::readLaterMemberReplaces()
{
    // Four names occur twice: f as a file both times, l and f2 first as symbolic links, and d
    // first as the folder implied by "d/inner". The last member also shows that the data of the
    // rejected file d is skipped correctly.
    QByteArray data = entryBlocks("f", "one")
        + header("l", '2', 0,
                 "ustar\0"
                 "00",
                 "old-target")
        + entryBlocks("d/inner", "inner") + entryBlocks("f", "two") + entryBlocks("l", "now a file")
        + header("f2", '2', 0,
                 "ustar\0"
                 "00",
                 "a-link")
        + entryBlocks("d", "not a directory") + entryBlocks("f2", "file again");
    QBuffer buffer(&data);
    LumTar tar(&buffer);
    QVERIFY(tar.open(QIODevice::ReadOnly));
    const LumArchiveDirectory *root = tar.directory();
    QCOMPARE(root->file(QStringLiteral("f"))->data(), QByteArray("two"));
    QCOMPARE(root->file(QStringLiteral("l"))->data(), QByteArray("now a file"));
    // The replacement must not inherit the link target "old-target" of the entry it takes the
    // place of.
    QCOMPARE(root->file(QStringLiteral("l"))->symLinkTarget(), QString());
    QCOMPARE(root->file(QStringLiteral("f2"))->data(), QByteArray("file again"));
    // a file does not replace a directory with contents
    QVERIFY(root->entry(QStringLiteral("d"))->isDirectory());
    QCOMPARE(root->file(QStringLiteral("d/inner"))->data(), QByteArray("inner"));
    // The five entries are f, l, d, d/inner and f2; a duplicate kept beside its replacement would
    // raise the number.
    QCOMPARE(flatten(root).size(), 5);
}

void TarTest::readAppendedVersionFromGnuTar()
{
    LUM_REQUIRE_TOOL("tar");
    QTemporaryDir work(path(QStringLiteral("appended-XXXXXX")));
    // "tar -rf" does not rewrite the archive but adds a second d/f behind the first, so both
    // versions are in it and the later one counts.
    shell(QStringLiteral("mkdir d && echo one > d/f && tar -cf a.tar d && echo two > d/f && tar -rf a.tar d/f"),
          work.path());
    LumTar tar(work.filePath(QStringLiteral("a.tar")));
    QVERIFY(tar.open(QIODevice::ReadOnly));
    QCOMPARE(tar.directory()->file(QStringLiteral("d/f"))->data(), QByteArray("two\n"));
    QTemporaryDir out(path(QStringLiteral("appended-out-XXXXXX")));
    // Extraction is checked as well as reading, since writing both versions in the wrong order
    // would leave "one" on disk.
    QVERIFY(tar.directory()->copyTo(out.path()));
    QCOMPARE(readFile(out.filePath(QStringLiteral("d/f"))), QByteArray("two\n"));
}

void TarTest::readDirectoriesAfterContents()
{
    LUM_REQUIRE_TOOL("tar");
    QTemporaryDir work(path(QStringLiteral("dirs-after-XXXXXX")));
    // With --no-recursion the members are stored in the order given: the file, then its folder,
    // then the outer one. LumTar therefore meets d/sub/f before any header of its folders. The
    // times are set after the last change inside the folders, since creating an entry would move
    // them again.
    shell(
        QStringLiteral("mkdir -p d/sub && echo x > d/sub/f && chmod 0700 d/sub && chmod 0750 d && "
                       "touch -d @1500000000 d/sub && touch -d @1400000000 d && "
                       "tar --no-recursion --owner=dirowner:4321 --group=dirgroup:765 -cf dirs.tar d/sub/f d/sub d && "
                       "mkdir gnu && tar -xf dirs.tar -C gnu"),
        work.path());
    LumTar tar(work.filePath(QStringLiteral("dirs.tar")));
    QVERIFY(tar.open(QIODevice::ReadOnly));
    // The folders made for the path of f are completed by their own headers later; f would be lost
    // here if those headers replaced them with empty folders.
    QCOMPARE(tar.directory()->file(QStringLiteral("d/sub/f"))->data(), QByteArray("x\n"));
    for (const char *name : {"d", "d/sub"}) {
        const LumArchiveEntry *dir = tar.directory()->entry(QLatin1String(name));
        QVERIFY2(dir && dir->isDirectory(), name);
        // What GNU tar extracted from the same archive serves as the reference for mode and time.
        // Owner and group are compared with the names from the command line instead, as an
        // ordinary user cannot extract files for another owner.
        const DiskMeta gnu = diskMeta(work.filePath(QStringLiteral("gnu/") + QLatin1String(name)));
        // The mode on disk is combined with the directory bit: 0750 for d has to be reported as
        // 040750.
        QCOMPARE(dir->permissions(), mode_t(040000 | gnu.mode));
        QCOMPARE(dir->date().toSecsSinceEpoch(), gnu.mtime);
        QCOMPARE(dir->user(), QStringLiteral("dirowner"));
        QCOMPARE(dir->group(), QStringLiteral("dirgroup"));
    }
}

void TarTest::readIndependentDevice()
{
    // Entries of a tar file on disk read through a file handle of their
    // own, several at once, sparse ones too; others cannot.
    struct Caller : LumArchiveFile {
        using LumArchiveFile::virtual_hook;
    };
    // The helper asks an entry for a device through the hook and hands the caller ownership of it;
    // the result is null when the entry cannot offer one.
    const auto independentDevice = [](const LumArchiveFile *file) {
        LumIndependentDeviceRequest request;
        // The using declaration in Caller makes the protected hook accessible, but the pointer
        // still has the type of a member of LumArchiveFile. It can thus be called on any such
        // object without a cast to Caller, and the call remains virtual, so it reaches the
        // implementation of the actual entry.
        void (LumArchiveFile::*hook)(int, void *) = &Caller::virtual_hook;
        (const_cast<LumArchiveFile *>(file)->*hook)(LumFileHookIndependentDevice, &request);
        return std::unique_ptr<QIODevice>(request.device);
    };
    // The map lists pairs of offset and length: 5 bytes at 1000 and 10 bytes at 2990. The member
    // stores just these 15 bytes back to back, "hello" and "tail-bytes", while the expanded file
    // has 3000 bytes with zeros in the gaps.
    QByteArray sparseMember = paxHeader({{"GNU.sparse.size", "3000"}, {"GNU.sparse.map", "1000,5,2990,10"}})
        + entryBlocks("sparse", "hellotail-bytes");
    const QByteArray data =
        entryBlocks("a", QByteArray(70000, 'a')) + entryBlocks("b", QByteArray(3000, 'b')) + sparseMember;
    QTemporaryDir work(path(QStringLiteral("independent-XXXXXX")));
    const QString file = work.filePath(QStringLiteral("plain.tar"));
    QVERIFY(writeFile(file, data));

    LumTar tar(file);
    QVERIFY(tar.open(QIODevice::ReadOnly));
    const LumArchiveDirectory *root = tar.directory();
    auto a = independentDevice(root->file(QStringLiteral("a")));
    auto b = independentDevice(root->file(QStringLiteral("b")));
    auto sparse = independentDevice(root->file(QStringLiteral("sparse")));
    QVERIFY(a && b && sparse);
    // interleaved reads do not disturb one another or the shared device
    std::unique_ptr<QIODevice> shared(root->file(QStringLiteral("a"))->createDevice());
    QCOMPARE(a->read(10), QByteArray(10, 'a'));
    QCOMPARE(shared->read(5), QByteArray(5, 'a'));
    QCOMPARE(b->read(3000), QByteArray(3000, 'b'));
    // Each device goes on from its own position: 10 bytes were taken from this one and 5 from the
    // shared one, so 69990 and 69995 remain. A common position would show up as a wrong length in
    // one of them.
    QCOMPARE(a->readAll(), QByteArray(70000 - 10, 'a'));
    QCOMPARE(shared->readAll(), QByteArray(70000 - 5, 'a'));
    QByteArray expected(3000, '\0');
    expected.replace(1000, 5, "hello");
    expected.replace(2990, 10, "tail-bytes");
    QCOMPARE(sparse->readAll(), expected);
    QCOMPARE(root->file(QStringLiteral("sparse"))->data(), expected);
    // the device outlives the archive
    tar.close();
    // Seeking to 2990 in a file of 3000 bytes leaves 10, which shows that the position counts from
    // the start of the entry and not from that of the archive.
    QVERIFY(b->seek(2990));
    QCOMPARE(b->readAll(), QByteArray(10, 'b'));

    // an archive on a caller's buffer has no file to open again
    QByteArray copy = data;
    QBuffer buffer(&copy);
    LumTar onBuffer(&buffer);
    QVERIFY(onBuffer.open(QIODevice::ReadOnly));
    QVERIFY(!independentDevice(onBuffer.directory()->file(QStringLiteral("a"))));
}

namespace {

// Counts the seeks of the file it reads.
class SeekCountingFile : public QFile
{
public:
    using QFile::QFile;
    // seek() is virtual in QIODevice, so calls LumTar makes through the base class are counted
    // here too. Each call counts, even one that goes to the current position.
    bool seek(qint64 pos) override
    {
        ++seeks;
        return QFile::seek(pos);
    }
    int seeks = 0;
};

} // namespace

// Listing a plain tar reads its headers and jumps over the data: small
// members within the read-ahead cost no seek, a large one a single seek for
// its data and padding together.
void TarTest::openSeeksOncePerLargeMember()
{
    QTemporaryDir work(path(QStringLiteral("seeks-XXXXXX")));
    const QString file = work.filePath(QStringLiteral("s.tar"));
    {
        LumTar tar(file);
        QVERIFY(tar.open(QIODevice::WriteOnly));
        for (int i = 0; i < 20; ++i) {
            QVERIFY(tar.writeFile(QStringLiteral("small%1").arg(i), QByteArray(100 + i, 's')));
        }
        for (int i = 0; i < 10; ++i) {
            // The sizes 300000 to 300009 all need padding: 300000 bytes are filled up to 300032. A
            // reader that jumps over data and padding separately would thus seek twice for each
            // large member.
            QVERIFY(tar.writeFile(QStringLiteral("large%1").arg(i), QByteArray(300000 + i, 'l')));
        }
        QVERIFY(tar.close());
    }
    SeekCountingFile device(file);
    LumTar tar(&device);
    QVERIFY(tar.open(QIODevice::ReadOnly));
    QCOMPARE(flatten(tar.directory()).size(), 30);
    // Ten large members and the final seek allow 11. Two seeks for each large member would give at
    // least 20, and one for each small member would add another 20.
    QVERIFY2(device.seeks <= 10 + 1, qPrintable(QString::number(device.seeks))); // and the one at the end
    // Reading the last member shows that the data offsets noted while jumping are right.
    QCOMPARE(tar.directory()->file(QStringLiteral("large9"))->data(), QByteArray(300009, 'l'));
}

void TarTest::largePlainListingKeepsToThreads_data()
{
    QTest::addColumn<int>("damage"); // 0: whole, 1: cut in the last large member, 2: a header overwritten
    QTest::addColumn<int>("error"); // LumArchive::Error of the open
    QTest::newRow("whole") << 0 << int(LumArchive::NoError);
    // A cut within a member's data is no error while listing; as in readCutMember, it shows only
    // when that member is read. A destroyed header, on the other hand, makes the open itself fail.
    QTest::newRow("cut") << 1 << int(LumArchive::NoError);
    QTest::newRow("broken header") << 2 << int(LumArchive::FormatError);
}

// A plain tar of several megabytes is read ahead on a thread of its own
// while its headers are parsed when threads are allowed: the same members
// as on one thread, whether read through, skipped over in large steps or
// split between two pieces read (a GNU long name across the first MiB), the
// same failure, and appending starts where the members end.
void TarTest::largePlainListingKeepsToThreads()
{
    QFETCH(int, damage);
    QFETCH(int, error);
    LUM_REQUIRE_TOOL("python3");
    LUM_REQUIRE_TOOL("tar");
    QTemporaryDir work(path(QStringLiteral("plainthreads-XXXXXX")));
    // a pad that puts the long name's record across the first MiB, small
    // members read through, large ones skipped beyond what was read ahead
    const QString script = QStringLiteral(
        "import io, sys, tarfile\n"
        "t = tarfile.open('big.tar', 'w', format=tarfile.GNU_FORMAT)\n"
        "def add(name, data):\n"
        "    i = tarfile.TarInfo(name); i.size = len(data); i.mtime = 1600000000; t.addfile(i, io.BytesIO(data))\n"
        "add('pad', b'p' * ((1 << 20) - 1536))\n"
        "add('long/' + 'n' * 700, b'long name')\n"
        "for i in range(2000):\n"
        "    add('small/d%d/f%d' % (i % 7, i), bytes([65 + i % 26]) * (i % 700))\n"
        "    if i % 500 == 0:\n"
        "        add('large/l%d' % i, bytes([i % 251]) * ((6 << 20 if i == 1000 else 1500000) + i))\n"
        "t.close()\n");
    // In the script the pad and its header end at 1 MiB - 1024. The long name's record has its
    // header there and its text at 1 MiB - 512; the 705 characters and the closing zero reach 194
    // bytes past the boundary. Large members follow the small files 0, 500, 1000 and 1500, the
    // third of them a little over 6 MiB.
    const ToolResult made = run(QStringLiteral("python3"), {QStringLiteral("-c"), script}, work.path());
    QVERIFY2(made.ok(), made.err.constData());
    const QString archive = work.filePath(QStringLiteral("big.tar"));
    QByteArray bytes = readFile(archive);
    // The size is checked because the test means little for an archive that one or two pieces
    // would cover.
    QVERIFY(bytes.size() > (12 << 20));
    const qsizetype lastLarge = bytes.lastIndexOf("large/l1500");
    QVERIFY(lastLarge > 0);
    if (damage == 1) {
        // The name stands at the very start of a header, so lastLarge is also the header's offset.
        // The header stays whole and 700000 of the member's 1501500 bytes are kept.
        bytes.truncate(lastLarge + 512 + 700000);
    } else if (damage == 2) {
        // 1000 % 7 is 6, hence the folder d6. The name again marks the start of the header, and
        // the 512 bytes overwritten below take its magic and checksum with them.
        const qsizetype header = bytes.indexOf("small/d6/f1000");
        QVERIFY(header > 0);
        std::memset(bytes.data() + header, 'x', 512);
    }
    QVERIFY(writeFile(archive, bytes));

    const TarListing one = sameListingOnThreads(archive, error);
    // A failed check inside a helper leaves only the helper, so without this test the function
    // would go on with an unusable listing.
    if (QTest::currentTestFailed()) {
        return;
    }
    // The whole archive gives 2000 + 3 + 8 + 5 = 2016 entries. In the cut one the small files stop
    // at f1500, which is written just before the last large member, so 1501 of them remain and the
    // sum is 1517. With the broken header the open fails, and no count is expected.
    if (damage != 2) {
        QVERIFY(
            one.entries.contains(listingLine(QStringLiteral("long/") + QString(700, u'n'), QByteArray("long name"))));
        // pad, long name and its folder, small files and their folders, large ones and theirs; the
        // cut ends with the last large one
        QCOMPARE(one.entries.size(), (damage == 0 ? 2000 : 1501) + 3 + 8 + 5);
    }
    // Listing must not change the archive, whichever number of threads reads it.
    QCOMPARE(readFile(archive), bytes);

    if (damage == 0) {
        // appended after the members listed with threads
        LumTar tar(archive);
        // The thread count is set before open(), because the members are listed during the open.
        tar.setThreadCount(4);
        QVERIFY(tar.open(QIODevice::ReadWrite));
        QVERIFY(tar.writeFile(QStringLiteral("added"), QByteArray("appended")));
        QVERIFY(tar.close());
        const ToolResult listed = run(QStringLiteral("tar"), {QStringLiteral("-tf"), archive});
        QVERIFY2(listed.ok(), listed.err.constData());
        const QList<QByteArray> names = listed.out.trimmed().split('\n');
        // GNU tar lists only what is stored: 2000 small files, 4 large ones, the pad, the long
        // name and the added file, 2007 in all, without the implied folders. It also stops at the
        // end blocks Python wrote, so "added" appears only if it replaced them.
        QCOMPARE(names.size(), 2000 + 4 + 2 + 1);
        QCOMPARE(names.last(), QByteArray("added"));
    }
}

// FIFOs and devices of every writer's dialect, made without root from an
// mtree spec (bsdtar) or TarInfo (Python).
void TarTest::readSpecialEntries_data()
{
    // The first marker takes the format and the second the pax records, which are given to the
    // character device alone.
    const QString python = QStringLiteral(
        "python3 -c 'import tarfile\n"
        "t = tarfile.open(\"out.tar\", \"w\", format=tarfile.%1_FORMAT)\n"
        "for name, kind, major, minor, mode in ((\"fifo\", tarfile.FIFOTYPE, 0, 0, 0o644),\n"
        "        (\"cdev\", tarfile.CHRTYPE, 4, 64, 0o620), (\"bdev\", tarfile.BLKTYPE, 8, 1, 0o660)):\n"
        "    i = tarfile.TarInfo(name); i.type = kind; i.devmajor = major; i.devminor = minor; i.mode = mode\n"
        "    i.pax_headers = %2 if kind == tarfile.CHRTYPE else {}\n"
        "    t.addfile(i)\n"
        "t.close()'");
    const QString none = QStringLiteral("{}");
    const QString bsdtar = QStringLiteral("printf '#mtree\\n./fifo type=fifo mode=0644\\n"
                                          "./cdev type=char device=native,%2,64 mode=0620\\n"
                                          "./bdev type=block device=native,8,1 mode=0660\\n' > spec"
                                          " && bsdtar --format=%1 -cf out.tar @spec");
    QTest::addColumn<QString>("script");
    // Only the major number of the character device varies. The header field holds seven octal
    // digits, at most 2097151, so 3000000 and 20000000 can arrive only through a pax record.
    QTest::addColumn<quint32>("charMajor");
    // GNU tar needs the real thing, which only root can make
    QTest::newRow("gnu tar") << QStringLiteral("mkdir s && mkfifo -m 644 s/fifo && mknod -m 620 s/cdev c 4 64"
                                               " && mknod -m 660 s/bdev b 8 1 && tar --format=posix -cf out.tar -C s .")
                             << 4u;
    QTest::newRow("python gnu") << python.arg(QLatin1String("GNU"), none) << 4u;
    QTest::newRow("python pax") << python.arg(QLatin1String("PAX"), none) << 4u;
    QTest::newRow("python ustar") << python.arg(QLatin1String("USTAR"), none) << 4u;
    // the record wins over the header's field
    QTest::newRow("python pax record") << python.arg(QLatin1String("PAX"),
                                                     QLatin1String("{\"SCHILY.devmajor\": \"20000000\"}"))
                                       << 20000000u;
    // The two arg() calls fill the markers in turn, the lowest number first: the format, then the
    // major number.
    QTest::newRow("bsdtar pax") << bsdtar.arg(QLatin1String("pax")).arg(4) << 4u;
    QTest::newRow("bsdtar gnutar") << bsdtar.arg(QLatin1String("gnutar")).arg(4) << 4u;
    QTest::newRow("bsdtar ustar") << bsdtar.arg(QLatin1String("ustar")).arg(4) << 4u;
    // more than octal digits hold
    QTest::newRow("bsdtar pax large") << bsdtar.arg(QLatin1String("pax")).arg(3000000) << 3000000u;
}

void TarTest::readSpecialEntries()
{
    QFETCH(QString, script);
    QFETCH(quint32, charMajor);
    // The text of the script decides, so only the GNU tar row, which calls mknod, is skipped for
    // ordinary users.
    if (script.contains(QLatin1String("mknod")) && ::geteuid() != 0) {
        QSKIP("only root makes device nodes");
    }
    QTemporaryDir work(path(QStringLiteral("special-XXXXXX")));
    QVERIFY(run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script}, work.path()).ok());
    LumTar tar(work.filePath(QStringLiteral("out.tar")));
    QVERIFY2(tar.open(QIODevice::ReadOnly), qPrintable(tar.errorString()));
    // The expected mode includes the file type bits, so a FIFO of mode 0644 has to report S_IFIFO
    // | 0644. A FIFO has no device numbers and is expected to give 0 for both.
    const struct {
        const char *name;
        LumArchiveEntry::Type type;
        mode_t mode;
        quint32 major, minor;
    } expected[] = {
        {"fifo", LumArchiveEntry::Fifo, S_IFIFO | 0644, 0, 0},
        {"cdev", LumArchiveEntry::CharDevice, S_IFCHR | 0620, charMajor, 64},
        {"bdev", LumArchiveEntry::BlockDevice, S_IFBLK | 0660, 8, 1},
    };
    // GNU tar also stores "./" itself; that entry only updates the root and does not count as a
    // fourth.
    QCOMPARE(tar.directory()->entries().size(), 3);
    for (const auto &e : expected) {
        const LumArchiveEntry *entry = tar.directory()->entry(QLatin1String(e.name));
        QVERIFY2(entry, e.name);
        QCOMPARE(entry->type(), e.type);
        QCOMPARE(entry->permissions(), e.mode);
        QCOMPARE(entry->deviceMajor(), e.major);
        QCOMPARE(entry->deviceMinor(), e.minor);
        // Special entries carry no link target and no data, and must not be mistaken for one of
        // the other kinds.
        QVERIFY(!entry->isHardLink() && !entry->isSymLink() && !entry->isDirectory());
    }
}

// The guiless variant creates a QCoreApplication, so the tests run without a display. The moc
// output is included below because the class with Q_OBJECT is defined in this source file and not
// in a header.
QTEST_GUILESS_MAIN(TarTest)
#include "tst_tar_read.moc"

// The archive model: entry tree, paths, life cycle and choosing the class
// for a file, through a small recording format.

#include "testutil_core.h"

#include <lum7zip.h>
#include <lumar.h>
#include <lumarchive.h>
#include <lumrcc.h>
#include <lumtar.h>
#include <lumzip.h>
#include <lumzipfileentry.h>

#include <QBuffer>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <tuple>

#include <csignal>
#include <fcntl.h>
#include <malloc.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace LumTest;

// Checks how the archive classes build, search, order and discard an entry tree, and how a class
// is chosen from a file's content or name. Qt Test runs the slots in their declared order; a slot
// ending in _data fills the table for the slot named before that suffix. Tests of the tree mostly
// build it by hand through RecordingArchive, while the memory, class choice and listing tests run
// command-line tools in a temporary directory and read back what those wrote. No state passes from
// one test to the next. Where a warning is expected, QTest::ignoreMessage() has to come before the
// call that logs it, and the test fails if the message never arrives.
class TestArchive : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void entryTreeAddAndRemove();
    void entryNames_data();
    void entryNames();
    void pathResolution_data();
    void pathResolution();
    void fileDataReadsFromDevice();
    void findOrCreate();
    void findOrCreateNestingLimit();
    void findOrCreateAfterRemoval();
    void entriesInInsertionOrder();
    void rootDirectory();
    void dateTimeFromSeconds();
    void lifecycleErrors();
    void reopenRebuildsTree();
    void treeMemoryPerEntry_data();
    void treeMemoryPerEntry();

    // Choosing the class for a file.
    void archiveForFile_data();
    void archiveForFile();
    void archiveForDevice_data();
    void archiveForDevice();

    // Full paths and the flat list of a tree.
    void allEntriesInArchiveOrder_data();
    void allEntriesInArchiveOrder();
};

// Follows one entry through its whole stay in a tree: added, refused as a duplicate name, removed,
// removed again, and placed under a different parent. The same pointer is used throughout, so the
// checks compare identity and not just names.
void TestArchive::entryTreeAddAndRemove()
{
    // The archive is never opened here, so the file name is not used; the root directory can be
    // had without opening.
    RecordingArchive archive(QStringLiteral("unused"));
    LumArchiveDirectory *root = archive.rootDir();
    auto *first =
        new LumArchiveFile(&archive, QStringLiteral("a"), 0100644, QDateTime(), QString(), QString(), QString(), 0, 0);
    QVERIFY(root->addEntryV2(first));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("has entry.*already")));
    // A name is unique within a directory whatever the entry's type: a directory "a" is refused
    // while a file "a" is there, and the lookup that follows must still give the file.
    QVERIFY(!root->addEntryV2(newDir(&archive, QStringLiteral("a"))));
    QCOMPARE(root->entry(QStringLiteral("a")), first);

    root->removeEntry(nullptr);
    // removeEntry() detaches without deleting. The entry is used again below, first for the
    // repeated removal and then as a child of another directory, so ownership is with the caller
    // in between.
    root->removeEntry(first);
    QCOMPARE(root->entry(QStringLiteral("a")), nullptr);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("has no entry with name")));
    // The second removal finds no "a" in the root. It must warn and leave the detached entry
    // intact, since that entry is added elsewhere next.
    root->removeEntry(first);

    // A detached entry can live on in another directory.
    LumArchiveDirectory *other = newDir(&archive, QStringLiteral("other"));
    QVERIFY(root->addEntryV2(other));
    QVERIFY(other->addEntryV2(first));
    QCOMPARE(root->entry(QStringLiteral("other/a")), first);

    // Has the name of an entry in the directory but is a different object. Removal has to compare
    // the pointer as well as the name, or the real "a" would be dropped in its place.
    auto *impostor =
        new LumArchiveFile(&archive, QStringLiteral("a"), 0, QDateTime(), QString(), QString(), QString(), 0, 0);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("has another entry for name")));
    other->removeEntry(impostor);
    // It never became part of a tree, so nothing else would free it.
    delete impostor;
    QCOMPARE(other->entry(QStringLiteral("a")), first);
}

// The rows differ in how the string's storage came about, not only in its text: literal data, a
// buffer with its front removed, a fresh copy, characters outside Latin-1, and one long buffer.
// The expected text is built separately, so it shares no storage with the name under test.
void TestArchive::entryNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");
    QTest::newRow("literal") << QStringLiteral("literal.txt") << QStringLiteral("literal.txt");
    QString cut = QStringLiteral("dir/") + QStringLiteral("tail.txt");
    cut.remove(0, 4); // its characters no longer start their block
    QTest::newRow("front cut off") << cut << QStringLiteral("tail.txt");
    // mid(4) skips "a/b/" and leaves "part.txt".
    QTest::newRow("part") << QStringLiteral("a/b/part.txt").mid(4) << QStringLiteral("part.txt");
    QTest::newRow("not latin") << QString::fromUtf8("caf\u00e9 \u4e2d.txt")
                               << QString::fromUtf8("caf\u00e9 \u4e2d.txt");
    QTest::newRow("long") << QString(5000, QLatin1Char('n')) << QString(5000, QLatin1Char('n'));
}

// An entry's name is the one it was given, however that string was made,
// and a copy of it outlives the entry.
void TestArchive::entryNames()
{
    QFETCH(QString, name);
    QFETCH(QString, expected);
    // Declared outside the inner block so that it is still there after the archive and its tree
    // are destroyed; the last comparison then reads the characters with the entry gone.
    QString kept;
    {
        RecordingArchive archive(QStringLiteral("unused"));
        LumArchiveDirectory *dir = newDir(&archive, QStringLiteral("dir"));
        QVERIFY(archive.rootDir()->addEntryV2(dir));
        auto *file = new LumArchiveFile(&archive, name, 0100644, QDateTime(), QString(), QString(), QString(), 0, 0);
        // Gives up the test's own reference before the name is read back. From here on the entry
        // must hold the text itself and cannot lean on the caller's string.
        name.clear();
        QVERIFY(dir->addEntryV2(file));
        QCOMPARE(file->name(), expected);
        QCOMPARE(file->path(), QStringLiteral("dir/") + expected);
        // Looks the file up from the root by its full path, so the name must work as a search key
        // too, not just read back correctly.
        QCOMPARE(archive.directory()->entry(QStringLiteral("dir/") + expected), file);
        QCOMPARE(dir->entries(), QStringList{expected});
        kept = file->name();
    }
    QCOMPARE(kept, expected);
}

// The rows are looked up in the small tree built by pathResolution(): a file "a" and a directory
// "d" that holds a directory "b". An empty expected value covers both a path that is malformed or
// leads nowhere and one that is simply missing.
void TestArchive::pathResolution_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected"); // name of the entry found, "" for null, "<root>" for root

    QTest::newRow("root") << "/"
                          << "<root>";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("plain") << "a"
                           << "a";
    QTest::newRow("trailing slash") << "a/"
                                    << "a";
    QTest::newRow("leading slash") << "/a"
                                   << "a";
    QTest::newRow("double slash") << "d//b"
                                  << "b";
    // "a" is a file, so this can succeed only if "a/.." is cancelled in the path's text before the
    // tree is walked; "d/b" is what remains.
    QTest::newRow("dot dot cancels") << "a/../d/b"
                                     << "b";
    // Going up from the root gives null, not the root itself.
    QTest::newRow("dot dot alone") << ".."
                                   << "";
    // Cancelling leaves nothing, and that counts as the empty path, which finds null, and not as
    // "/", which finds the root.
    QTest::newRow("a dot dot") << "a/.."
                               << "";
    // A file has no children, so a path that goes on past it must end in null instead of treating
    // the file as a directory.
    QTest::newRow("through a file") << "a/x"
                                    << "";
    QTest::newRow("nested") << "d/b"
                            << "b";
    QTest::newRow("missing") << "d/zz"
                             << "";
}

// Builds the tree anew for each row, resolves one path from the root and compares by pointer or by
// name, depending on the marker in the expected column.
void TestArchive::pathResolution()
{
    QFETCH(QString, path);
    QFETCH(QString, expected);
    RecordingArchive archive(QStringLiteral("unused"));
    LumArchiveDirectory *root = archive.rootDir();
    root->addEntry(
        new LumArchiveFile(&archive, QStringLiteral("a"), 0100644, QDateTime(), QString(), QString(), QString(), 0, 3));
    LumArchiveDirectory *d = newDir(&archive, QStringLiteral("d"));
    root->addEntry(d);
    d->addEntry(newDir(&archive, QStringLiteral("b")));

    const LumArchiveEntry *found = root->entry(path);
    if (expected.isEmpty()) {
        QCOMPARE(found, nullptr);
    } else if (expected == QLatin1String("<root>")) {
        // Compared by pointer, because the marker "<root>" is not the name the root directory
        // carries.
        QCOMPARE(found, root);
    } else {
        QVERIFY(found);
        QCOMPARE(found->name(), expected);
    }
    // file() filters by type: the directory "d" exists, yet asking for it as a file gives null,
    // while "a" is found.
    QCOMPARE(root->file(QStringLiteral("d")), nullptr);
    QVERIFY(root->file(QStringLiteral("a")));
}

// Entries here are made by hand and never added to the tree, so only their position, their size
// and the archive's device decide what data() returns. The buffer is declared before the archive
// and so outlives it.
void TestArchive::fileDataReadsFromDevice()
{
    QByteArray bytes("0123456789abcdef");
    QBuffer buffer(&bytes);
    RecordingArchive archive(&buffer);
    QVERIFY(archive.open(QIODevice::ReadOnly));
    // The last two arguments are position and size: 6 bytes from offset 4 of "0123456789abcdef"
    // are "456789".
    const LumArchiveFile slice(&archive, QStringLiteral("s"), 0, QDateTime(), QString(), QString(), QString(), 4, 6);
    QCOMPARE(slice.data(), QByteArray("456789"));
    // Asks for 100 bytes from offset 12 where only 4 are left. The result is cut to "cdef", with
    // no error and no padding.
    const LumArchiveFile pastEnd(&archive, QStringLiteral("p"), 0, QDateTime(), QString(), QString(), QString(), 12,
                                 100);
    QCOMPARE(pastEnd.data(), QByteArray("cdef"));
    // The read before this one ran to the end of the buffer. Going back to the start makes sure
    // there are bytes to read, so that the empty result below comes from the entry's size of 0 and
    // not from the device's position.
    buffer.seek(0);
    const LumArchiveFile empty(&archive, QStringLiteral("e"), 0, QDateTime(), QString(), QString(), QString(), 5, 0);
    QVERIFY(empty.data().isEmpty());
    // The caller owns the device that createDevice() returns, hence the unique_ptr. It must show
    // the same slice as data().
    std::unique_ptr<QIODevice> dev(slice.createDevice());
    QCOMPARE(dev->readAll(), QByteArray("456789"));
}

// Covers the directories that findOrCreate() makes along a path: what they take from the root,
// which spellings lead to the root, and what happens when a file stands in the way.
void TestArchive::findOrCreate()
{
    RecordingArchive archive(QStringLiteral("unused"));
    LumArchiveDirectory *root = archive.rootDir();
    LumArchiveDirectory *c = archive.findOrCreate(QStringLiteral("a/b/c"));
    QVERIFY(c);
    QCOMPARE(c->name(), QStringLiteral("c"));
    // Asking again must give the same object and not a second "c".
    QCOMPARE(archive.findOrCreate(QStringLiteral("a/b/c")), c);
    QCOMPARE(root->entry(QStringLiteral("a/b/c")), c);
    const LumArchiveEntry *a = root->entry(QStringLiteral("a"));
    // "a" was never added explicitly; it was made on the way to "c". Such directories take
    // permissions, user and group from the root and have no valid date.
    QCOMPARE(a->permissions(), root->permissions());
    QCOMPARE(a->user(), root->user());
    QCOMPARE(a->group(), root->group());
    QVERIFY(!a->date().isValid());
    for (const char *same : {"", "/", "."}) {
        QCOMPARE(archive.findOrCreate(QString::fromLatin1(same)), root);
    }
    // "a//x" must land in "a", not in a directory with an empty name.
    QVERIFY(archive.findOrCreate(QStringLiteral("a//x")));
    QVERIFY(root->entry(QStringLiteral("a/x")));

    // The size decides what happens to a file whose name is needed as a directory. This one has 5
    // bytes and blocks the path; "empty" below has 0 bytes and gives way.
    root->addEntry(new LumArchiveFile(&archive, QStringLiteral("full"), 0100644, QDateTime(), QString(), QString(),
                                      QString(), 0, 5));
    root->addEntry(new LumArchiveFile(&archive, QStringLiteral("empty"), 0100644, QDateTime(), QString(), QString(),
                                      QString(), 0, 0));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("is normal file, but there are file paths")));
    QCOMPARE(archive.findOrCreate(QStringLiteral("full/x")), nullptr);
    // The empty file is replaced by a directory of the same name, which then takes "x".
    LumArchiveDirectory *x = archive.findOrCreate(QStringLiteral("empty/x"));
    QVERIFY(x);
    QVERIFY(root->entry(QStringLiteral("empty"))->isDirectory());
}

// Pins the depth limit from both sides: 2501 levels are made, and 2502 give null with a warning.
void TestArchive::findOrCreateNestingLimit()
{
    // Joins the given number of "d" parts, so nested(3) is "d/d/d". The levels share a name but
    // not a parent, so they do not clash.
    auto nested = [](int levels) {
        QStringList parts;
        for (int i = 0; i < levels; ++i) {
            parts.append(QStringLiteral("d"));
        }
        return parts.join(QLatin1Char('/'));
    };
    RecordingArchive archive(QStringLiteral("unused"));
    QVERIFY(archive.findOrCreate(nested(2501)));
    // A second archive starts with an empty tree. In the first one the 2501 directories are
    // already there, and the deeper path could be continued from them instead of being built from
    // the root.
    RecordingArchive other(QStringLiteral("unused"));
    QTest::ignoreMessage(QtWarningMsg, "path recursion limit exceeded, bailing out");
    QCOMPARE(other.findOrCreate(nested(2502)), nullptr);
}

// Guards the shortcut described below against two ways of going stale: the remembered directory is
// deleted, or it is moved so that its path leads elsewhere.
void TestArchive::findOrCreateAfterRemoval()
{
    // findOrCreate() continues from the directory it gave last; that one
    // may be gone by the next call.
    RecordingArchive archive(QStringLiteral("unused"));
    LumArchiveDirectory *root = archive.rootDir();
    LumArchiveDirectory *b = archive.findOrCreate(QStringLiteral("a/b"));
    QVERIFY(b);
    // entry() returns a pointer to const, while removing and deleting need a mutable one; hence
    // the casts in this test.
    LumArchiveEntry *a = const_cast<LumArchiveEntry *>(root->entry(QStringLiteral("a")));
    // Detached first and deleted second, so that the root is not left holding a pointer to a freed
    // entry.
    root->removeEntry(a);
    delete a;
    // The path begins with the very directory that was returned last, "a/b", which went away with
    // its parent. The whole chain has to be made again, and the lookup after it shows that it
    // hangs in the tree.
    LumArchiveDirectory *c = archive.findOrCreate(QStringLiteral("a/b/c"));
    QVERIFY(c);
    QCOMPARE(root->entry(QStringLiteral("a/b/c")), c);

    // Moved elsewhere: the old path no longer leads to it.
    LumArchiveEntry *moved = const_cast<LumArchiveEntry *>(root->entry(QStringLiteral("a/b")));
    static_cast<LumArchiveDirectory *>(const_cast<LumArchiveEntry *>(root->entry(QStringLiteral("a"))))
        ->removeEntry(moved);
    // The call for "x" makes that directory the latest one returned, and "b" is moved under it
    // together with its child "c".
    archive.findOrCreate(QStringLiteral("x"))->addEntry(moved);
    // "a" no longer has a "b", so a new "b" and a new "c" are needed. Getting the earlier c back
    // would mean that a remembered path was used without checking the tree.
    LumArchiveDirectory *again = archive.findOrCreate(QStringLiteral("a/b/c"));
    QVERIFY(again && again != c);
    QCOMPARE(root->entry(QStringLiteral("x/b/c")), c);
    // Slashes at the start and the end do not count, so this is the same path as "x/b/c" and must
    // find the moved directory without making another.
    QCOMPARE(archive.findOrCreate(QStringLiteral("/x/b/c/")), c);
}

// Checks that entries() keeps the order of adding through many removals and a replacement, and
// that lookup by name still agrees with that list afterwards.
void TestArchive::entriesInInsertionOrder()
{
    RecordingArchive archive(QStringLiteral("unused"));
    LumArchiveDirectory *root = archive.rootDir();
    QStringList expected;
    QList<LumArchiveEntry *> added;
    for (int i = 0; i < 40; ++i) {
        // Names whose hash order is not their order.
        const QString name = QStringLiteral("n%1").arg((i * 7919) % 1000);
        // The 40 names are distinct, as they must be for adding to succeed: 7919 and 1000 share no
        // factor, so i * 7919 % 1000 does not repeat for i below 1000. The first ones are n0,
        // n919, n838 and n757.
        auto *e = new LumArchiveFile(&archive, name, 0100644, QDateTime(), QString(), QString(), QString(), i, 0);
        QVERIFY(root->addEntryV2(e));
        added.append(e);
        expected.append(name);
    }
    QCOMPARE(root->entries(), expected);
    // Remove most of them (the list compacts on the way), and replace one:
    // a replacement goes to the end, as a later archive member does.
    for (int i = 0; i < 30; ++i) {
        // Index 3 is spared, so one early entry survives between removed neighbours. In all 29 of
        // 40 entries go and 11 stay, which leaves far more gaps than entries.
        if (i == 3) {
            continue;
        }
        // Detach, then delete: the directory gives up the entry and the test frees it.
        root->removeEntry(added.at(i));
        delete added.at(i);
    }
    expected = expected.mid(30);
    // What is left is the spared entry, n757 (3 * 7919 = 23757), followed by the last ten, still
    // in the order they were added.
    expected.prepend(QStringLiteral("n%1").arg((3 * 7919) % 1000));
    QCOMPARE(root->entries(), expected);
    const QString replaced = expected.at(0);
    root->removeEntry(added.at(3));
    delete added.at(3);
    // Reuses the name with a directory in place of the file, so the type check at the end can tell
    // the new entry from the old one.
    root->addEntry(new LumArchiveDirectory(&archive, replaced, 040755, QDateTime(), QString(), QString(), QString()));
    expected.removeFirst();
    expected.append(replaced);
    QCOMPARE(root->entries(), expected);
    // Looks up each remaining name, because positions shift when the list compacts and an index
    // that was not updated would return the wrong entry or none.
    for (const QString &name : std::as_const(expected)) {
        QVERIFY(root->entry(name));
        QCOMPARE(root->entry(name)->name(), name);
    }
    QVERIFY(root->entry(replaced)->isDirectory());
}

// The root is made on demand, without opening the archive, and takes its owner from the user
// running the test.
void TestArchive::rootDirectory()
{
    RecordingArchive archive(QStringLiteral("unused"));
    const LumArchiveDirectory *root = archive.directory();
    QCOMPARE(root->name(), QStringLiteral("/"));
    // 0x41FF is 040777 in octal: the directory type bit with read, write and search for everyone.
    QCOMPARE(root->permissions(), mode_t(0x41FF));
    QVERIFY(!root->date().isValid());
    QVERIFY(root->symLinkTarget().isEmpty());
    QVERIFY(!root->user().isEmpty());
    // The id tool serves as an independent source for the names; trimmed() takes off the newline
    // it prints.
    QCOMPARE(root->user(), LumTest::shell(QStringLiteral("id -un")).trimmed());
    QCOMPARE(root->group(), LumTest::shell(QStringLiteral("id -gn")).trimmed());
}

// The using-declaration makes the function public in this class, so the test can call it whatever
// its access in LumArchive.
class DateProbe : public RecordingArchive
{
public:
    using LumArchive::dateTimeFromSeconds;
    using RecordingArchive::RecordingArchive;
};

// Covers the edges of an unsigned 32-bit time: the largest value stands for "no date", while 0 is
// a real date, the epoch.
void TestArchive::dateTimeFromSeconds()
{
    QVERIFY(!DateProbe::dateTimeFromSeconds(0xFFFFFFFFu).isValid());
    QCOMPARE(DateProbe::dateTimeFromSeconds(0).toSecsSinceEpoch(), 0);
    // 2147483648 is 2^31, one more than a signed 32-bit number holds. It must come out as a
    // positive time and not wrap to a negative one.
    QCOMPARE(DateProbe::dateTimeFromSeconds(2147483648u).toSecsSinceEpoch(), qint64(2147483648));
}

// Goes through the ways open() and close() can fail, for archives on a file name and on a device,
// and pins the message of each. The messages are compared in full, so a change of wording has to
// be made here too.
void TestArchive::lifecycleErrors()
{
    QTemporaryDir tmp;
    RecordingArchive missing(tmp.filePath(QStringLiteral("missing")));
    // Before anything has failed there is no specific text to give, and errorString() falls back
    // to this one.
    QCOMPARE(missing.errorString(), QStringLiteral("Unknown error"));
    QVERIFY(!missing.open(QIODevice::ReadOnly));
    QCOMPARE(missing.error(), LumArchive::OpenError);
    QCOMPARE(missing.errorString(),
             QStringLiteral("Could not open %1 for reading: No such file or directory")
                 .arg(tmp.filePath(QStringLiteral("missing"))));

    RecordingArchive truncating(tmp.filePath(QStringLiteral("t")));
    // With a file name, extra flags such as Truncate are refused. The same mode on a device is
    // accepted further down.
    QVERIFY(!truncating.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(truncating.errorString(),
             QStringLiteral("Could not open %1: only reading, writing, or reading and "
                            "writing without further flags is supported")
                 .arg(tmp.filePath(QStringLiteral("t"))));

    QBuffer buffer;
    RecordingArchive onDevice(&buffer);
    // The buffer was not opened beforehand: the archive opens it, and close() must close it again,
    // as the check on isOpen() shows.
    QVERIFY(onDevice.open(QIODevice::WriteOnly | QIODevice::Truncate)); // the format decides
    QVERIFY(onDevice.close());
    QVERIFY(!buffer.isOpen());
    QVERIFY(!onDevice.close());
    QCOMPARE(onDevice.errorString(), QStringLiteral("Archive already closed"));
    // Once closed, an archive on a device has nothing left to open, so it reports the same error
    // as one that was given no device at all.
    QVERIFY(!onDevice.open(QIODevice::ReadOnly));
    QCOMPARE(onDevice.errorString(), QStringLiteral("No filename or device was specified"));

    QTest::ignoreMessage(QtWarningMsg, "LumArchive: No file name specified");
    // Braces are needed: with parentheses this line would declare a function instead of an object.
    // The warning comes from the constructor, so it is announced before the declaration.
    RecordingArchive unnamed{QString()};
    QTest::ignoreMessage(QtWarningMsg, "LumArchive: Null device specified");
    RecordingArchive nodevice(static_cast<QIODevice *>(nullptr));
    QVERIFY(!nodevice.open(QIODevice::ReadOnly));
    QCOMPARE(nodevice.errorString(), QStringLiteral("No filename or device was specified"));
}

// Opening an archive that is already open must succeed and start from a new tree, dropping entries
// that existed only in memory. The file has to exist because a missing one cannot be opened for
// reading.
void TestArchive::reopenRebuildsTree()
{
    QTemporaryDir tmp;
    const QString path = tmp.filePath(QStringLiteral("f"));
    QVERIFY(LumTest::writeFile(path, "x"));
    RecordingArchive archive(path);
    QVERIFY(archive.open(QIODevice::ReadOnly));
    // "made" is added to the tree alone; nothing in the file would bring it back after the second
    // open().
    archive.findOrCreate(QStringLiteral("made"));
    QVERIFY(archive.directory()->entry(QStringLiteral("made")));
    QVERIFY(archive.open(QIODevice::ReadOnly));
    QVERIFY(archive.isOpen());
    QCOMPARE(archive.directory()->entry(QStringLiteral("made")), nullptr);
}

namespace {

// Adds the blocks malloc hands out from its arenas and those it maps separately. Large arrays are
// served by mapping, so leaving out hblkhd would hide them from the measurement.
qint64 heapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return qint64(info.uordblks + info.hblkhd);
}

// What a name costs on the heap: QString's header and its UTF-16 characters
// with the terminator, in malloc's 16-byte chunks.
qint64 nameHeapBytes(const QString &name)
{
    // The added 8 is malloc's size field, and adding 15 before the division rounds up to a
    // multiple of 16. For "f500.txt", 8 characters: 16 + 18 + 8 = 42, which becomes 48.
    return qMax<qint64>(32, (16 + 2 * (name.size() + 1) + 8 + 15) / 16 * 16);
}

// Walks the tree depth first and returns the summed cost of the names below dir. The count is
// added to *entries, which the caller must set to 0 first; directories are counted, dir itself is
// not.
qint64 treeNameBytes(const LumArchiveDirectory *dir, qint64 *entries)
{
    qint64 bytes = 0;
    for (const QString &name : dir->entries()) {
        const LumArchiveEntry *e = dir->entry(name);
        ++*entries;
        bytes += nameHeapBytes(e->name());
        if (e->isDirectory()) {
            bytes += treeNameBytes(static_cast<const LumArchiveDirectory *>(e), entries);
        }
    }
    return bytes;
}

} // namespace

// Limits are in bytes per entry, with the name's own cost already taken off. They cover all that
// open() leaves allocated, shared between the entries.
void TestArchive::treeMemoryPerEntry_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<qint64>("limit");
    QTest::newRow("tar") << QStringLiteral("tar") << qint64(140);
    // a zip member keeps the central record's fixed fields in a block of
    // its own, its path only where the tree does not give it
    QTest::newRow("zip") << QStringLiteral("zip") << qint64(160);
}

// An archive of many entries: the tree holds each with at most limit bytes
// of heap beyond its name.
void TestArchive::treeMemoryPerEntry()
{
    QFETCH(QString, format);
    QFETCH(qint64, limit);
    // The script puts 500 files in a directory, so 50000 files make 100 directories, d0 to d99,
    // and 50100 entries in all.
    constexpr int Files = 50000;
    QTemporaryDir tmp;
    const QString path = tmp.filePath(QStringLiteral("many.") + format);
    // owners repeat, as in real archives
    const char *script = "import sys, io, tarfile, zipfile\n"
                         "path, n = sys.argv[1], int(sys.argv[2])\n"
                         "names = ['d%d/f%d.txt' % (i // 500, i) for i in range(n)]\n"
                         "if path.endswith('.tar'):\n"
                         "    with tarfile.open(path, 'w', format=tarfile.GNU_FORMAT) as t:\n"
                         "        for i, name in enumerate(names):\n"
                         "            info = tarfile.TarInfo(name)\n"
                         "            data = str(i).encode()\n"
                         "            info.size, info.mtime = len(data), 1700000000 + i\n"
                         "            info.uname = info.gname = 'user%d' % (i % 3)\n"
                         "            t.addfile(info, io.BytesIO(data))\n"
                         "else:\n"
                         "    with zipfile.ZipFile(path, 'w') as z:\n"
                         "        for i, name in enumerate(names):\n"
                         "            info = zipfile.ZipInfo(name, (2023, 11, 14, 12, 0, 2 * (i % 30)))\n"
                         "            info.create_system, info.external_attr = 3, 0o100644 << 16\n"
                         "            z.writestr(info, str(i))\n";
    // The archive is written by a separate process, so making it leaves nothing behind on the heap
    // that is measured here.
    const LumTest::ToolResult made = LumTest::run(
        QStringLiteral("python3"), {QStringLiteral("-c"), QString::fromLatin1(script), path, QString::number(Files)});
    QVERIFY2(made.ok(), made.err.constData());
    std::unique_ptr<LumArchive> reader;
    if (format == QLatin1String("tar")) {
        reader = std::make_unique<LumTar>(path);
    } else {
        reader = std::make_unique<LumZip>(path);
    }
    // Taken after the reader is constructed and just before open(), so only what open() keeps is
    // counted.
    const qint64 before = heapInUse();
    QVERIFY(reader->open(QIODevice::ReadOnly));
    // Must be read before treeNameBytes() runs, because that function builds lists of names which
    // would otherwise count as held memory.
    const qint64 held = heapInUse() - before;
    qint64 entries = 0;
    const qint64 names = treeNameBytes(reader->directory(), &entries);
    // Confirms that the walk saw the whole tree: 50000 + 50000 / 500 = 50100. With entries
    // missing, the average below would mean nothing.
    QCOMPARE(entries, qint64(Files + Files / 500));
    // Integer division drops the fraction, so an average just under 141 still passes a limit of
    // 140.
    const qint64 perEntry = (held - names) / entries;
    if (perEntry > limit) {
        QFAIL(qPrintable(QStringLiteral("%1 bytes an entry beyond its name, more than %2").arg(perEntry).arg(limit)));
    }
}

namespace {

// The class of an archive object, named as the table below names formats.
QString archiveKind(const LumArchive *archive)
{
    // Handled first so that a failed choice has a name of its own and can be expected in the table
    // like a format.
    if (!archive) {
        return QStringLiteral("none");
    }
    if (dynamic_cast<const LumTar *>(archive)) {
        return QStringLiteral("tar");
    }
    if (dynamic_cast<const LumZip *>(archive)) {
        return QStringLiteral("zip");
    }
    if (dynamic_cast<const Lum7Zip *>(archive)) {
        return QStringLiteral("7z");
    }
    if (dynamic_cast<const LumAr *>(archive)) {
        return QStringLiteral("ar");
    }
    if (dynamic_cast<const LumRcc *>(archive)) {
        return QStringLiteral("rcc");
    }
    // No row expects this word, so an archive of an unlisted class fails the comparison.
    return QStringLiteral("other");
}

} // namespace

// Rows for both archiveForFile() and archiveForDevice(). A row names the tool it needs, the shell
// command that writes "made", the final file name, the class expected and a member to read back.
// An empty tool is not checked for, and an empty command stands for a file that does not exist
// yet.
void TestArchive::archiveForFile_data()
{
    QTest::addColumn<QString>("tool");
    // Run in a directory holding hello.txt and hello.qrc; writes "made".
    QTest::addColumn<QString>("command");
    // The name "made" is renamed to before the call; empty: nothing is made.
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("kind");
    // An entry the archive must hold once open; empty: not opened.
    QTest::addColumn<QString>("member");

    const QString hello = QStringLiteral("hello.txt");
    QTest::newRow("tar") << "tar"
                         << "tar cf made hello.txt"
                         << "a.tar"
                         << "tar" << hello;
    // The old v7 header carries no "ustar" magic, so this tar has to be recognised by other means.
    QTest::newRow("v7 tar") << "tar"
                            << "tar --format=v7 -cf made hello.txt"
                            << "a.tar"
                            << "tar" << hello;
    QTest::newRow("tar.gz") << "gzip"
                            << "tar czf made hello.txt"
                            << "a.tar.gz"
                            << "tar" << hello;
    QTest::newRow("tar.bz2") << "bzip2"
                             << "tar cjf made hello.txt"
                             << "a.tar.bz2"
                             << "tar" << hello;
    QTest::newRow("tar.xz") << "xz"
                            << "tar cJf made hello.txt"
                            << "a.tar.xz"
                            << "tar" << hello;
    QTest::newRow("tar.lzma") << "lzma"
                              << "tar --lzma -cf made hello.txt"
                              << "a.tar.lzma"
                              << "tar" << hello;
    QTest::newRow("tar.lzma -1") << "lzma"
                                 << "tar cf - hello.txt | lzma -1 > made"
                                 << "a.tlz"
                                 << "tar" << hello;
    QTest::newRow("tar.zst") << "zstd"
                             << "tar --zstd -cf made hello.txt"
                             << "a.tar.zst"
                             << "tar" << hello;
    QTest::newRow("bsdtar pax") << "bsdtar"
                                << "bsdtar --format=pax -cf made hello.txt"
                                << "a.tar"
                                << "tar" << hello;
    QTest::newRow("zip") << "zip"
                         << "zip -q made.zip hello.txt && mv made.zip made"
                         << "a.zip"
                         << "zip" << hello;
    // Deleting the only member leaves a zip with just its end record. The class must still be
    // found, but with no member to look for the archive is not opened.
    QTest::newRow("empty zip") << "zip"
                               << "zip -q made.zip hello.txt && zip -qd made.zip hello.txt && mv made.zip made"
                               << "a.zip"
                               << "zip" << QString();
    // 3000 random bytes come before the zip data, and zip -A then corrects the offsets stored in
    // the archive. The start of the file says nothing here; the format shows only in the records
    // at its end.
    QTest::newRow("zip behind a stub") << "zip"
                                       << "zip -q z.zip hello.txt && { head -c 3000 /dev/urandom; cat z.zip; } "
                                          "> sfx.zip && zip -qA sfx.zip && mv sfx.zip made"
                                       << "a.exe"
                                       << "zip" << hello;
    QTest::newRow("7z") << "7zz"
                        << "7zz a -bd -bso0 made.7z hello.txt && mv made.7z made"
                        << "a.7z"
                        << "7z" << hello;
    QTest::newRow("ar") << "ar"
                        << "ar rc made hello.txt"
                        << "a.a"
                        << "ar" << hello;
    QTest::newRow("deb-like ar") << "ar"
                                 << "ar rc made hello.txt"
                                 << "a.deb"
                                 << "ar" << hello;
    QTest::newRow("rcc") << "rcc" << LumTest::rccTool() + QStringLiteral(" -binary hello.qrc -o made") << "a.rcc"
                         << "rcc" << hello;

    // Content wins over a misleading name.
    QTest::newRow("tar.gz named zip") << "gzip"
                                      << "tar czf made hello.txt"
                                      << "a.zip"
                                      << "tar" << hello;
    QTest::newRow("tar.zst named 7z") << "zstd"
                                      << "tar --zstd -cf made hello.txt"
                                      << "a.7z"
                                      << "tar" << hello;
    QTest::newRow("zip named tar") << "zip"
                                   << "zip -q made.zip hello.txt && mv made.zip made"
                                   << "a.tar"
                                   << "zip" << hello;
    QTest::newRow("7z named tar.gz") << "7zz"
                                     << "7zz a -bd -bso0 made.7z hello.txt && mv made.7z made"
                                     << "a.tar.gz"
                                     << "7z" << hello;
    QTest::newRow("ar without suffix") << "ar"
                                       << "ar rc made hello.txt"
                                       << "library"
                                       << "ar" << hello;
    QTest::newRow("rcc named zip") << "rcc" << LumTest::rccTool() + QStringLiteral(" -binary hello.qrc -o made")
                                   << "a.zip"
                                   << "rcc" << hello;
    // A tar whose first member's name starts like another format's magic.
    QTest::newRow("tar of qres named rcc") << "tar"
                                           << "cp hello.txt qres.txt && tar cf made qres.txt"
                                           << "a.rcc"
                                           << "tar"
                                           << "qres.txt";
    // "BZh9" is how a bzip2 stream of the highest level begins, and a tar header begins with the
    // member's name. The name and the first four bytes both point to bzip2, yet the file is a
    // plain tar.
    QTest::newRow("tar of BZh9 named bz2") << "tar"
                                           << "cp hello.txt BZh9 && tar cf made BZh9"
                                           << "a.tar.bz2"
                                           << "tar"
                                           << "BZh9";

    // Content that says nothing leaves the choice to the name.
    QTest::newRow("empty file named tar") << "sh"
                                          << ": > made"
                                          << "a.tar"
                                          << "tar" << QString();
    QTest::newRow("empty file named txt") << "sh"
                                          << ": > made"
                                          << "a.txt"
                                          << "none" << QString();
    QTest::newRow("garbage") << "sh"
                             << "head -c 70000 /dev/urandom > made"
                             << "noise.bin"
                             << "none" << QString();
    QTest::newRow("text") << "sh"
                          << "cp hello.txt made"
                          << "notes"
                          << "none" << QString();

    // A new name decides alone.
    const QString none;
    // With tool and command empty nothing is written, so the path does not exist when the class is
    // chosen. The member is empty too, because there is nothing to open.
    QTest::newRow("new tar") << none << none << "new.tar"
                             << "tar" << none;
    // Upper case on purpose: suffixes must match without regard to case.
    QTest::newRow("new tgz") << none << none << "new.TGZ"
                             << "tar" << none;
    QTest::newRow("new tar.xz") << none << none << "new.tar.xz"
                                << "tar" << none;
    QTest::newRow("new tzst") << none << none << "new.tzst"
                              << "tar" << none;
    QTest::newRow("new zip") << none << none << "new.zip"
                             << "zip" << none;
    QTest::newRow("new jar") << none << none << "new.jar"
                             << "zip" << none;
    QTest::newRow("new 7z") << none << none << "new.7z"
                            << "7z" << none;
    QTest::newRow("new ar") << none << none << "new.a"
                            << "ar" << none;
    QTest::newRow("new rcc") << none << none << "new.rcc"
                             << "rcc" << none;
    QTest::newRow("new txt") << none << none << "new.txt"
                             << "none" << none;
    QTest::newRow("new without suffix") << none << none << "new"
                                        << "none" << none;
}

namespace {

// The content of hello.txt. The tests compare the data read from an archive with it, so the
// fixture and the checks must use the same bytes.
const QByteArray factoryPayload = "hello, archive\n";

// Runs a row of archiveForFile_data() in tmp: the archive it makes, under
// its file name.
void makeFactoryFixture(const QTemporaryDir &tmp, const QString &command, const QString &path)
{
    // Both input files are written for every row, whether its command uses them or not. A failed
    // QVERIFY returns from this helper only, so callers must check QTest::currentTestFailed()
    // before they go on.
    QVERIFY(LumTest::writeFile(tmp.filePath(QStringLiteral("hello.txt")), factoryPayload));
    QVERIFY(LumTest::writeFile(tmp.filePath(QStringLiteral("hello.qrc")),
                               "<RCC><qresource prefix=\"/\"><file>hello.txt</file></qresource></RCC>\n"));
    if (!command.isEmpty()) {
        const LumTest::ToolResult made =
            LumTest::run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command}, tmp.path());
        QVERIFY2(made.ok(), made.err.constData());
        // Commands write to the fixed name "made", and the name under test is given only
        // afterwards. The tool therefore cannot choose a format from the suffix.
        QVERIFY(QFile::rename(tmp.filePath(QStringLiteral("made")), path));
    }
}

} // namespace

// Makes the row's file, asks for a class by path and, where the row names a member, opens the
// archive and reads that member back. Reading shows that the object returned really handles the
// format and is not just of the right type.
void TestArchive::archiveForFile()
{
    QFETCH(QString, tool);
    QFETCH(QString, command);
    QFETCH(QString, fileName);
    QFETCH(QString, kind);
    QFETCH(QString, member);
    if (!tool.isEmpty() && !LumTest::hasTool(tool)) {
        QSKIP(qPrintable(QStringLiteral("needs the tool ") + tool));
    }
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QByteArray payload = factoryPayload;
    const QString path = tmp.filePath(fileName);
    makeFactoryFixture(tmp, command, path);
    // Without this return, a failure inside the fixture would be followed by misleading failures
    // about a file that was never made.
    if (QTest::currentTestFailed()) {
        return;
    }

    // A null result comes with a warning that includes the file name. The name is escaped because
    // its dot would otherwise match any character.
    if (kind == QLatin1String("none")) {
        QTest::ignoreMessage(
            QtWarningMsg,
            QRegularExpression(QStringLiteral("^no archive class fits .*") + QRegularExpression::escape(fileName)));
    }
    const std::unique_ptr<LumArchive> archive = LumArchive::archiveForFile(path);
    QCOMPARE(archiveKind(archive.get()), kind);
    if (!archive) {
        return;
    }
    QCOMPARE(archive->fileName(), path);
    // Choosing a class may look into the file but must hand back an archive that is not open;
    // opening is left to the caller.
    QVERIFY(!archive->isOpen());
    if (member.isEmpty()) {
        return;
    }
    QVERIFY2(archive->open(QIODevice::ReadOnly), qPrintable(archive->errorString()));
    const LumArchiveFile *file = archive->directory()->file(member);
    QVERIFY(file);
    QCOMPARE(file->data(), payload);
}

void TestArchive::archiveForDevice_data()
{
    // Shares the table, so a format added there is tried on devices as well.
    archiveForFile_data();
}

// The rows that make a file, read from it as a QFile and from a pipe: only
// the content decides, and the device's position stays where it was.
void TestArchive::archiveForDevice()
{
    QFETCH(QString, tool);
    QFETCH(QString, command);
    QFETCH(QString, fileName);
    QFETCH(QString, kind);
    QFETCH(QString, member);
    // The rows for new files rest on the name alone, and a device gives no name to go by.
    if (command.isEmpty()) {
        return; // nothing to read
    }
    if (!tool.isEmpty() && !LumTest::hasTool(tool)) {
        QSKIP(qPrintable(QStringLiteral("needs the tool ") + tool));
    }
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString path = tmp.filePath(fileName);
    makeFactoryFixture(tmp, command, path);
    if (QTest::currentTestFailed()) {
        return;
    }
    const QByteArray bytes = LumTest::readFile(path);
    // An empty file named a.tar counts as tar when asked for by path, but on a device there is
    // nothing to judge by, so "none" is expected.
    const QString byContent = bytes.isEmpty() ? QStringLiteral("none") : kind;
    // a pipe shows only its first bytes: not the end record of a zip behind a stub
    const QString bySequentialContent = kind == QLatin1String("zip") && !bytes.startsWith("PK") ? "none" : byContent;
    // Runs the same bytes through a seekable QFile first and then through the output of cat, with
    // a new file and process object in each round.
    for (const bool sequential : {false, true}) {
        QFile file(path);
        QProcess pipe;
        QIODevice *device = &file;
        if (sequential) {
            pipe.start(QStringLiteral("cat"), {path});
            QVERIFY(pipe.waitForStarted());
            device = &pipe;
        } else {
            QVERIFY(file.open(QIODevice::ReadOnly));
        }
        const QString expected = sequential ? bySequentialContent : byContent;
        if (expected == QLatin1String("none")) {
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^no archive class fits the device")));
        }
        const std::unique_ptr<LumArchive> archive = LumArchive::archiveForDevice(device);
        QCOMPARE(archiveKind(archive.get()), expected);
        // Looking at the content must not use it up. Opening the archive from the same device next
        // relies on this, above all with the pipe, which cannot go back.
        QCOMPARE(device->pos(), qint64(0));
        if (archive && !member.isEmpty()) {
            QVERIFY2(archive->open(QIODevice::ReadOnly), qPrintable(archive->errorString()));
            const LumArchiveFile *file = archive->directory()->file(member);
            QVERIFY(file);
            QCOMPARE(file->data(), factoryPayload);
            QVERIFY(archive->close());
        }
        // Lets cat end before its QProcess is destroyed. In the round with the file no process was
        // started, and the call returns at once.
        pipe.waitForFinished();
    }
}

// Pairs a command that writes an archive of the directory "tree" with one that lists its members,
// so the expected order comes from a separate tool and is not written down here.
void TestArchive::allEntriesInArchiveOrder_data()
{
    QTest::addColumn<QString>("command");
    // prints the members in archive order, one per line
    QTest::addColumn<QString>("listing");
    QTest::newRow("GNU tar") << "tar cf made tree"
                             << "tar tf made";
    QTest::newRow("bsdtar") << "bsdtar -cf made tree"
                            << "bsdtar -tf made";
    // namelist() gives the members in the order of the zip's central directory, one per line
    // through the newline separator.
    QTest::newRow("Info-ZIP")
        << "zip -qr made.zip tree && mv made.zip made"
        << "python3 -c 'import zipfile,sys; print(*zipfile.ZipFile(\"made\").namelist(), sep=\"\\n\")'";
}

// allEntries() lists what a peer tool lists, in its order, and path() of
// each entry is its name there.
void TestArchive::allEntriesInArchiveOrder()
{
    QFETCH(QString, command);
    QFETCH(QString, listing);
    // One check for the tools of the whole table: a row is skipped even if the missing tool is
    // needed only by another row.
    const QString missing = LumTest::missingTool({"tar", "bsdtar", "zip", "python3"});
    if (!missing.isEmpty()) {
        QSKIP(qPrintable(missing));
    }
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    // The names are not in alphabetical order and mix files with subdirectories at two depths, so
    // a tree that sorted its entries or listed files first would be likely to differ from the
    // tool's output.
    for (const char *name : {"tree/b/x", "tree/a/y", "tree/a/sub/z", "tree/c", "tree/a/w"}) {
        const QString path = tmp.filePath(QString::fromLatin1(name));
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        QVERIFY(LumTest::writeFile(path, name));
    }
    // Holds no files, so it can appear in the list only through an entry of its own.
    QVERIFY(QDir().mkpath(tmp.filePath(QStringLiteral("tree/empty"))));
    const ToolResult made = run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command}, tmp.path());
    QVERIFY2(made.ok(), made.err.constData());
    const ToolResult listed = run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), listing}, tmp.path());
    QVERIFY2(listed.ok(), listed.err.constData());
    QStringList expected;
    for (const QByteArray &line : listed.out.split('\n')) {
        if (!line.isEmpty()) {
            // The tools mark a directory with a slash at the end, which path() does not have:
            // "tree/a/" is compared as "tree/a".
            expected.append(QString::fromUtf8(line).chopped(line.endsWith('/') ? 1 : 0));
        }
    }
    const std::unique_ptr<LumArchive> archive = LumArchive::archiveForFile(tmp.filePath(QStringLiteral("made")));
    QVERIFY(archive);
    QVERIFY2(archive->open(QIODevice::ReadOnly), qPrintable(archive->errorString()));
    QStringList paths;
    for (const LumArchiveEntry *entry : archive->allEntries()) {
        paths.append(entry->path());
        // Looking up an entry's own path must lead back to the same object, so path() and entry()
        // have to agree on how a path is written.
        QCOMPARE(archive->directory()->entry(entry->path()), entry);
    }
    QCOMPARE(paths, expected);
    // The root's path is empty although its name is "/"; paths of the entries below it therefore
    // start without a slash.
    QCOMPARE(archive->directory()->path(), QString());
}

// Supplies main() with a QCoreApplication, which needs no display. The .moc file has to be
// included after it because the class with Q_OBJECT is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestArchive)
#include "tst_core_entries.moc"

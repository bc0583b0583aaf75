// Extracted local files: modes, times, links and owners as every format
// stores them, progress and cancelling, threads and failures.

#include "testutil_core.h"

#include <lum7zip.h>
#include <lumar.h>
#include <lumarchive.h>
#include <lumrcc.h>
#include <lumtar.h>
#include <lumzip.h>

#include <QBuffer>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <stdexcept>
#include <tuple>

#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace LumTest;

namespace {

// The process umask for the length of a test.
class UmaskScope
{
public:
    // umask() sets the new mask and returns the one it replaces, so one call both applies and
    // saves. The object needs a name: an unnamed temporary would put the old mask back at the end
    // of its own statement.
    explicit UmaskScope(mode_t mask)
        : m_old(::umask(mask))
    {
    }
    // Runs on early returns too, so a failing QVERIFY or a QSKIP cannot leave the changed mask to
    // the tests that follow in the same process.
    ~UmaskScope() { ::umask(m_old); }
    // A copy would restore the mask a second time, at the end of its own life, while the first
    // object still counts on its mask being in force.
    UmaskScope(const UmaskScope &) = delete;
    UmaskScope &operator=(const UmaskScope &) = delete;

private:
    mode_t m_old;
};

// The part of lstat() these tests compare. When the path is absent everything stays zero and
// exists stays false, so a caller that needs a clear message tests exists before the other fields.
struct StatResult {
    bool exists = false;
    mode_t mode = 0;
    qint64 mtime = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

QString linkTarget(const QString &path)
{
    char buffer[4096];
    // readlink() writes no terminating zero, so the length it returns is passed on to QByteArray.
    // A path that is missing or is no link gives -1 and thus a null string.
    const ssize_t n = ::readlink(QFile::encodeName(path).constData(), buffer, sizeof buffer);
    return n < 0 ? QString() : QFile::decodeName(QByteArray(buffer, n));
}

StatResult lstatOf(const QString &path)
{
    struct stat st;
    StatResult result;
    // lstat() and not stat(): for a link the mode, time and owner of the link itself are wanted,
    // even where its target is absent.
    if (::lstat(QFile::encodeName(path).constData(), &st) == 0) {
        // The braces fill StatResult in the order its fields are declared, so a field added there
        // must be added here in the same place.
        result = {true, st.st_mode, qint64(st.st_mtime), st.st_uid, st.st_gid};
    }
    return result;
}

// The stored modes of the mode table; "d0700" is a directory holding "inner".
const QList<std::pair<QString, mode_t>> &storedModes()
{
    // The place in this list is also the entry's time index: makeModeTree() gives entry n
    // storedTime(n), and extractModesAndTimes() counts along in the same order. "f0755" is entry
    // 2, a number used directly there. A leading 'd' without a slash marks a directory, so new
    // names have to keep to that pattern.
    static const QList<std::pair<QString, mode_t>> modes{
        {QStringLiteral("f0600"), 0600},       {QStringLiteral("f0400"), 0400},  {QStringLiteral("f0755"), 0755},
        {QStringLiteral("f0770"), 0770},       {QStringLiteral("f4755"), 04755}, {QStringLiteral("d0700"), 0700},
        {QStringLiteral("d0700/inner"), 0640},
    };
    return modes;
}

// A tree with the stored modes, a link to a file and one to a directory,
// every entry with its own time.
bool makeModeTree(const QString &root)
{
    int index = 0;
    for (const auto &[name, mode] : storedModes()) {
        const QString path = root + QLatin1Char('/') + name;
        // Only "d0700" takes the mkpath() branch; "d0700/inner" starts with 'd' too, but its slash
        // makes it a file. Each file repeats its name index + 1 times, so contents and sizes
        // differ: "f0600" holds 5 bytes, "f0400" 10 and "d0700/inner" 77.
        const bool ok = name.startsWith(QLatin1Char('d')) && !name.contains(QLatin1Char('/'))
            ? QDir().mkpath(path)
            : LumTest::writeFile(path, name.toUtf8().repeated(index + 1));
        // The mode is set by chmod(), which ignores the umask; the modes test has already set 027
        // by now, and creation alone would lose bits. It also has to follow the writing, since
        // "f0400" cannot be opened for writing by its owner afterwards.
        if (!ok || ::chmod(QFile::encodeName(path).constData(), mode) != 0) {
            return false;
        }
        ++index;
    }
    // The targets are relative and so read the same wherever the tree is extracted. A link has no
    // permission bits to set, which is why the two are not in storedModes().
    if (!QFile::link(QStringLiteral("f0755"), root + QStringLiteral("/link"))
        || !QFile::link(QStringLiteral("d0700"), root + QStringLiteral("/dirlink"))) {
        return false;
    }
    // Contents first, so that writing them leaves the directory's time.
    index = 0;
    // A second pass is needed because creating "d0700/inner" and the links changes the times of
    // the directories around them.
    for (const auto &entry : storedModes()) {
        if (!setTime(root + QLatin1Char('/') + entry.first, storedTime(index++))) {
            return false;
        }
    }
    // 20 and 21 lie beyond the indices 0 to 6 of the mode table. A link with the time of its
    // target would therefore show that a call had followed it, or had set the wrong one.
    return setTime(root + QStringLiteral("/link"), storedTime(20))
        && setTime(root + QStringLiteral("/dirlink"), storedTime(21));
}

QString toolFor(const QString &format)
{
    // Whatever is neither tar nor zip gets the 7-Zip program, so a new format needs a branch of
    // its own here.
    return format == QLatin1String("tar") ? QStringLiteral("tar")
        : format == QLatin1String("zip")  ? QStringLiteral("zip")
                                          : QStringLiteral("7zz");
}

// diskTree() or diskTreeWithMeta() with link targets below root made
// relative, so that trees in two places compare.
QMap<QString, QByteArray> placedTree(const QString &root, bool withMeta = false)
{
    // withMeta decides which listing is taken; the link rewriting below is the same for both. The
    // map is a local copy, so its values can be changed in place.
    QMap<QString, QByteArray> tree = withMeta ? LumTest::diskTreeWithMeta(root) : LumTest::diskTree(root);
    const QByteArray prefix = "-> " + QFile::encodeName(root) + '/';
    for (QByteArray &value : tree) {
        // With root "/x/src" the value "-> /x/src/f0755" becomes "-> f0755", and the same link
        // below "/x/out" gives the same text. A target that does not lie below root has no such
        // prefix and stays as it is.
        const qsizetype at = value.indexOf(prefix);
        if (at >= 0) {
            value.replace(at, prefix.size(), "-> ");
        }
    }
    return tree;
}

// The paths where two trees differ, with both values cut short; empty
// when they are equal.
QString treeDifference(const QMap<QString, QByteArray> &actual, const QMap<QString, QByteArray> &expected)
{
    QStringList differences;
    // The keys of both trees are joined, so an entry that only one side has is reported as well,
    // whichever side that is.
    QStringList keys = actual.keys() + expected.keys();
    keys.removeDuplicates();
    keys.sort();
    for (const QString &key : std::as_const(keys)) {
        // The placeholder stands in for an absent key, which keeps a missing entry apart from an
        // empty file.
        const QByteArray a = actual.value(key, "(missing)");
        const QByteArray e = expected.value(key, "(missing)");
        if (a != e) {
            // Whole values are compared and only the message is cut to 40 bytes, so two long
            // values can look alike in it and still differ. All three texts go into one arg()
            // call: a "%1" inside a file's contents is then not taken for a place to fill.
            differences << QStringLiteral("%1: %2 | expected %3")
                               .arg(key, QString::fromUtf8(a.left(40)), QString::fromUtf8(e.left(40)));
        }
    }
    return differences.join(QLatin1Char('\n'));
}

// A macro, because QVERIFY2 returns from the function it stands in; inside a helper function it
// would end only the helper and the test would run on. The do-while makes it one statement, and
// each tree is built just once.
#define LUM_COMPARE_TREES(actual, expected)                                                                            \
    do {                                                                                                               \
        const QString difference = treeDifference(actual, expected);                                                   \
        QVERIFY2(difference.isEmpty(), qPrintable(difference));                                                        \
    } while (false)

// Every regular file below out equals the one of the same path below
// original: nothing extracted is partial.
QString partialFiles(const QString &out, const QString &original)
{
    QStringList partial;
    // Hidden files are included, so a leftover with a dotted name is found too. Links are left out
    // because reading one would compare its target. A directory that does not exist yields no
    // files and so an empty result.
    QDirIterator it(out, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString rel = QDir(out).relativeFilePath(path);
        // Only what is present below out is compared. Files that were never extracted are not
        // reported, which is what a cancelled or failed extraction needs.
        if (LumTest::readFile(path) != LumTest::readFile(original + QLatin1Char('/') + rel)) {
            partial.append(rel);
        }
    }
    return partial.join(QLatin1Char(' '));
}

// Flips one byte of the first occurrence of marker in file.
bool flipByteOf(const QString &file, const QByteArray &marker, int offset = 10)
{
    QByteArray bytes = LumTest::readFile(file);
    const qsizetype at = bytes.indexOf(marker);
    // The marker is absent when the format has compressed it away; false then fails the test
    // instead of letting it run on an undamaged archive.
    if (at < 0) {
        return false;
    }
    // The offset counts from the start of the marker and may lie far behind it, as long as the
    // file reaches that far. XOR with a value other than zero always changes the byte, and the
    // length stays the same, so every other position in the archive remains valid.
    bytes[at + offset] = char(bytes.at(at + offset) ^ 0x55);
    QFile out(file);
    return out.open(QIODevice::WriteOnly) && out.write(bytes) == bytes.size();
}

// A bound Unix socket at path, as a server leaves it.
bool makeSocket(const QString &path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    // The zeroed structure ends the path with a zero byte after the copy below.
    address.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(path);
    // sun_path is a short fixed array. The >= keeps one byte for the terminating zero, so a path
    // that fills the array completely is refused.
    if (fd < 0 || size_t(encoded.size()) >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));
    // bind() creates the socket file, and closing the descriptor does not remove it. The entry
    // therefore stays in the tree with nobody listening.
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// Archive paths below root, with their type and link target.
QStringList describedEntries(const LumArchiveDirectory *root)
{
    QStringList described;
    const auto entries = LumTest::flatten(root);
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        // A line reads "path type", then the size for files, then the target: a 5-byte file gives
        // "t/a 0 5", a directory "t 1", a hard link "again 3 0 -> t/a".
        QString text = QStringLiteral("%1 %2").arg(it.key()).arg(int(it.value()->type()));
        // isFile() covers more than regular files: the expected lines show a size of 0 for hard
        // links and FIFOs as well.
        if (it.value()->isFile()) {
            text += QStringLiteral(" %1").arg(static_cast<const LumArchiveFile *>(it.value())->size());
        }
        if (!it.value()->symLinkTarget().isEmpty()) {
            text += QStringLiteral(" -> ") + it.value()->symLinkTarget();
        }
        described.append(text);
    }
    return described;
}

} // namespace

// Qt Test runs each private slot as a test and takes its rows from the slot of the same name with
// "_data". The object has no fields and each test works in a temporary directory of its own. What
// tests could pass on to each other is the state of the process: umask, file size limit and signal
// handling, and these are put back by the test that changes them.
class TestArchive : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this slot once before all the tests, and so before any of them extracts with
    // several threads.
    void initTestCase() { LumTest::forkBeforePoolThreads(); }
    // Extraction options, progress, failures and threads.
    void extractModesAndTimes_data();
    void extractModesAndTimes();
    void extractSingleLinks_data();
    void extractSingleLinks();
    void extractRestoresOwnership();
    void extractProgressAndCancel_data();
    void extractProgressAndCancel();
    void extractSameWithThreads_data();
    void extractSameWithThreads();
    void extractFailures_data();
    void extractFailures();
    void extractToUnwritableDestination();
    void extractKeepGoingCountsFailures();
    void extractDirectoryListedLater_data();
    void extractDirectoryListedLater();
    // What adding a local tree stores and leaves out.
    void addSecondNamesAndSpecialFiles_data();
    void addSecondNamesAndSpecialFiles();
    void addFilterLeavesOut();
    void addFilterThatThrowsCancels();
    void addStaysOnFileSystem_data();
    void addStaysOnFileSystem();
};

void TestArchive::extractModesAndTimes_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("maker");
    QTest::addColumn<int>("options");
    const QList<std::pair<const char *, int>> optionSets{
        {"default", LumArchive::NoExtractOption},
        {"times", LumArchive::RestoreTimes},
        {"permissions", LumArchive::RestorePermissions},
        {"times and permissions", LumArchive::RestoreTimes | LumArchive::RestorePermissions},
    };
    // Three formats, two makers and four option sets give 24 rows, with names such as "tar ours,
    // times and permissions".
    for (const char *format : {"tar", "zip", "7z"}) {
        for (const char *maker : {"ours", "tools"}) {
            for (const auto &[label, options] : optionSets) {
                QTest::newRow(qPrintable(
                    QStringLiteral("%1 %2, %3").arg(QLatin1String(format), QLatin1String(maker), QLatin1String(label))))
                    << QString::fromLatin1(format) << QString::fromLatin1(maker) << options;
            }
        }
    }
}

// Without RestorePermissions an extracted entry is never wider than its
// stored bits: those with the umask applied, setuid/setgid/sticky dropped.
// With it the bits are exact. Times come back only with RestoreTimes, for
// links without following them.
void TestArchive::extractModesAndTimes()
{
    QFETCH(QString, format);
    QFETCH(QString, maker);
    QFETCH(int, options);
    // Archives the library wrote itself need no outside program, so those rows run on every
    // machine.
    if (maker == QLatin1String("tools") && !LumTest::hasTool(toolFor(format))) {
        QSKIP("needs the peer tool of the format");
    }
    // Set before the tree is made, and in force until the test ends. 027 takes bits from both
    // group and others, so a mask that was ignored or half applied shows in the results.
    const UmaskScope mask(027);
    QTemporaryDir tmp;
    const QString src = tmp.filePath(QStringLiteral("src"));
    QVERIFY(QDir().mkpath(src));
    QVERIFY(makeModeTree(src));
    const QString file = tmp.filePath(QStringLiteral("a.") + format);
    const QString packed = packTree(format, maker, src, file);
    QVERIFY2(packed.isEmpty(), qPrintable(packed));

    const std::unique_ptr<LumArchive> archive = archiveFor(format, file);
    QVERIFY2(archive->open(QIODevice::ReadOnly), qPrintable(archive->errorString()));
    const QString out = tmp.filePath(QStringLiteral("out"));
    // Two seconds of slack for a file system clock that runs slightly behind the one read here.
    // Without RestoreTimes every new entry must be at least this young.
    const qint64 before = QDateTime::currentSecsSinceEpoch() - 2;
    const auto extractOptions = LumArchive::ExtractOptions(options);
    // The destination does not exist yet; copyTo() has to create it.
    QVERIFY2(archive->directory()->copyTo(out, extractOptions), qPrintable(archive->errorString()));

    const bool exact = extractOptions & LumArchive::RestorePermissions;
    const bool times = extractOptions & LumArchive::RestoreTimes;
    int index = 0;
    for (const auto &[name, stored] : storedModes()) {
        const StatResult st = lstatOf(out + QLatin1Char('/') + name);
        QVERIFY2(st.exists, qPrintable(name));
        // Traced for "f4755": exact keeps 04755; otherwise & 0777 drops the setuid bit to 0755 and
        // the mask leaves 0750. "f0770" also ends as 0750, while "f0600" and "d0700" lose nothing.
        const mode_t expected = exact ? stored : stored & 0777 & ~mode_t(027);
        // 07777 keeps setuid, setgid and sticky in the comparison, so a setuid bit that came back
        // without RestorePermissions fails here.
        QVERIFY2((st.mode & 07777) == expected,
                 qPrintable(QStringLiteral("%1: %2, expected %3")
                                .arg(name, LumTest::permText(st.mode), LumTest::permText(expected))));
        QCOMPARE(S_ISDIR(st.mode), name.startsWith(QLatin1Char('d')) && !name.contains(QLatin1Char('/')));
        if (times) {
            // The index runs in step with the one in makeModeTree(), so both loops must walk
            // storedModes() in the same order. For "d0700" this also shows that the directory got
            // its time after its contents were written.
            QVERIFY2(st.mtime == storedTime(index), qPrintable(name));
        } else {
            QVERIFY2(st.mtime >= before, qPrintable(name));
        }
        ++index;
    }
    // The numbers 20 and 21 repeat what makeModeTree() gave the two links.
    for (const auto &[link, target, time] : {std::tuple{"link", "f0755", 20}, std::tuple{"dirlink", "d0700", 21}}) {
        const QString path = out + QLatin1Char('/') + QLatin1String(link);
        const StatResult st = lstatOf(path);
        QVERIFY2(S_ISLNK(st.mode), link);
        QCOMPARE(QFile::encodeName(linkTarget(path)), QByteArray(target));
        if (times) {
            QVERIFY2(st.mtime == storedTime(time), link);
        }
    }
    // The link targets kept their own times: nothing was followed.
    if (times) {
        // Entry 2 is "f0755", the target of "link". Had setting the link's time followed it, the
        // file would carry storedTime(20).
        QCOMPARE(lstatOf(out + QStringLiteral("/f0755")).mtime, storedTime(2));
    }
    // The loops above looked at modes and times; this compares contents and link targets, and
    // finds entries that are missing or too many.
    LUM_COMPARE_TREES(placedTree(out), placedTree(src));
}

// A link entry extracted on its own is a link; a hard-link entry gets its
// target's bytes.
void TestArchive::extractSingleLinks_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("entry");
    // The prefix is more than notation: the test looks for it to decide whether to expect a link
    // or a regular file.
    QTest::addColumn<QByteArray>("expected"); // "-> target" for a link
    QTest::newRow("tar symlink") << QStringLiteral("tar") << QStringLiteral("sub/sym") << QByteArray("-> ../data");
    QTest::newRow("tar hard link") << QStringLiteral("tar") << QStringLiteral("sub/hard") << QByteArray("payload\n");
    QTest::newRow("zip symlink") << QStringLiteral("zip") << QStringLiteral("sub/sym") << QByteArray("-> ../data");
    QTest::newRow("7z symlink") << QStringLiteral("7z") << QStringLiteral("sub/sym") << QByteArray("-> ../data");
}

void TestArchive::extractSingleLinks()
{
    QFETCH(QString, format);
    QFETCH(QString, entry);
    QFETCH(QByteArray, expected);
    if (!LumTest::hasTool(toolFor(format))) {
        QSKIP("needs the peer tool of the format");
    }
    QTemporaryDir tmp;
    const QString src = tmp.filePath(QStringLiteral("src"));
    QVERIFY(LumTest::writeFile(src + QStringLiteral("/data"), "payload\n"));
    QVERIFY(QDir().mkpath(src + QStringLiteral("/sub")));
    QVERIFY(QFile::link(QStringLiteral("../data"), src + QStringLiteral("/sub/sym")));
    // A second name for the inode of "data". A tar hard-link entry carries only its target's name
    // and no bytes, so extracting "sub/hard" alone has to fetch the contents from another entry.
    QCOMPARE(::link(QFile::encodeName(src + QStringLiteral("/data")).constData(),
                    QFile::encodeName(src + QStringLiteral("/sub/hard")).constData()),
             0);
    QVERIFY(setTime(src + QStringLiteral("/sub/sym"), storedTime(3)));
    const QString file = tmp.filePath(QStringLiteral("a.") + format);
    const QString packed = packTree(format, QStringLiteral("tools"), src, file);
    QVERIFY2(packed.isEmpty(), qPrintable(packed));

    const std::unique_ptr<LumArchive> archive = archiveFor(format, file);
    QVERIFY(archive->open(QIODevice::ReadOnly));
    // Links count as files in the archive's tree, so file() finds them by their path.
    const LumArchiveFile *link = archive->directory()->file(entry);
    QVERIFY(link);
    const QString out = tmp.filePath(QStringLiteral("out"));
    // For a single entry the destination is the directory to put it in. It lands there under its
    // last name alone: "sub/sym" becomes "out/sym".
    QVERIFY(QDir().mkpath(out));
    QVERIFY2(link->copyTo(out, LumArchive::RestoreTimes), qPrintable(archive->errorString()));
    const QString path = out + QLatin1Char('/') + QFileInfo(entry).fileName();
    const StatResult st = lstatOf(path);
    if (expected.startsWith("-> ")) {
        // The extracted link dangles, since "../data" leads from out to a file that is not there.
        // Only calls that do not follow links can inspect it, and restoring its time must not need
        // the target.
        QVERIFY(S_ISLNK(st.mode));
        QCOMPARE("-> " + QFile::encodeName(linkTarget(path)), expected);
        QCOMPARE(st.mtime, storedTime(3));
    } else {
        QVERIFY(S_ISREG(st.mode));
        QCOMPARE(LumTest::readFile(path), expected);
    }
    // Exactly one entry: neither the link's target nor a "sub" directory came along.
    QCOMPARE(LumTest::diskTree(out).size(), 1);
}

// As root, owners come back by name where the name exists here, else by
// the recorded id; never without the option.
void TestArchive::extractRestoresOwnership()
{
    if (::geteuid() != 0) {
        QSKIP("only root may give files away");
    }
    LUM_REQUIRE_TOOL("python3");
    const passwd *nobodyEntry = ::getpwnam("nobody");
    if (!nobodyEntry) {
        QSKIP("needs the user nobody");
    }
    const uid_t nobody = nobodyEntry->pw_uid; // the entry is overwritten by the next lookup
    QTemporaryDir tmp;
    const QString file = tmp.filePath(QStringLiteral("owners.tar"));
    // The ids 4321 to 4323 are there to tell the two rules apart. "byname" has a known user and a
    // number that is not that user's, so a lookup by number would show; "byid" has a name that no
    // system should know, so only the number can be used. The group names repeat the user names.
    const QString script =
        QStringLiteral("import io, sys, tarfile\n"
                       "t = tarfile.open(sys.argv[1], 'w', format=tarfile.GNU_FORMAT)\n"
                       "for name, uname, uid, kind in [('byname', 'nobody', 4321, tarfile.REGTYPE),\n"
                       "                               ('byid', 'lum-no-such-user', 4322, tarfile.REGTYPE),\n"
                       "                               ('link', 'nobody', 4323, tarfile.SYMTYPE)]:\n"
                       "    i = tarfile.TarInfo(name); i.uname = uname; i.gname = uname; i.uid = uid; i.gid = uid\n"
                       "    i.type = kind; i.linkname = 'byname' if kind == tarfile.SYMTYPE else ''\n"
                       "    data = b'' if kind == tarfile.SYMTYPE else b'owned'\n"
                       "    i.size = len(data); t.addfile(i, io.BytesIO(data))\n"
                       "t.close()\n");
    QVERIFY(LumTest::run(QStringLiteral("python3"), {QStringLiteral("-c"), script, file}).ok());
    LumTar archive(file);
    QVERIFY(archive.open(QIODevice::ReadOnly));
    // The first extraction leaves ownership out. The test runs as root, so new files belong to uid
    // 0 and not to 4322.
    const QString kept = tmp.filePath(QStringLiteral("kept"));
    QVERIFY(archive.directory()->copyTo(kept, LumArchive::RestoreTimes));
    QCOMPARE(lstatOf(kept + QStringLiteral("/byid")).uid, uid_t(0));
    const QString out = tmp.filePath(QStringLiteral("out"));
    QVERIFY(archive.directory()->copyTo(out, LumArchive::RestoreOwnership));
    QCOMPARE(lstatOf(out + QStringLiteral("/byname")).uid, nobody);
    QCOMPARE(lstatOf(out + QStringLiteral("/byid")).uid, uid_t(4322));
    // The group is compared only for "byid", because a system with a user nobody need not have a
    // group of that name.
    QCOMPARE(lstatOf(out + QStringLiteral("/byid")).gid, gid_t(4322));
    // lstat() reads the owner of the link itself, so this fails if the ownership was applied to
    // the target only.
    QCOMPARE(lstatOf(out + QStringLiteral("/link")).uid, nobody);
    // The link's target was not given away through it.
    QCOMPARE(lstatOf(out + QStringLiteral("/byname")).uid, nobody);
}

void TestArchive::extractProgressAndCancel_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<int>("threads");
    for (const char *format : {"tar", "zip", "7z"}) {
        for (const int threads : {1, 8}) {
            QTest::newRow(qPrintable(QStringLiteral("%1, %2 threads").arg(QLatin1String(format)).arg(threads)))
                << QString::fromLatin1(format) << threads;
        }
    }
}

// Progress counts the bytes written, monotonic, about every 64 KiB and at
// the end. A cancel fails with CanceledError; at the first call nothing is
// created, later no partial file is left.
void TestArchive::extractProgressAndCancel()
{
    QFETCH(QString, format);
    QFETCH(int, threads);
    QTemporaryDir tmp;
    const QString src = tmp.filePath(QStringLiteral("src"));
    QVERIFY(makeWideTree(src));
    // 3145745 bytes are 48 steps of 64 KiB and 17 bytes more. The file alone causes many progress
    // calls, and its last step is not a full one, so the remainder has to be reported too.
    QVERIFY(LumTest::writeFile(src + QStringLiteral("/d0/big"), QByteArray(3 * 1048576 + 17, 'b')));
    const qint64 total = regularBytes(src);
    const QString file = tmp.filePath(QStringLiteral("a.") + format);
    const QString packed = packTree(format, QStringLiteral("ours"), src, file);
    QVERIFY2(packed.isEmpty(), qPrintable(packed));

    const std::unique_ptr<LumArchive> archive = archiveFor(format, file);
    QVERIFY(archive->open(QIODevice::ReadOnly));
    // Here the thread count is set after opening; extractSameWithThreads() sets it before. Both
    // orders have to work.
    archive->setThreadCount(threads);
    // Each extraction gets a log of its own, so calls from an earlier one cannot enter the counts.
    ProgressLog log;
    archive->setProgressHandler(log.handler());
    const QString out = tmp.filePath(QStringLiteral("out"));
    QVERIFY(archive->directory()->copyTo(out));
    const QString verdict = log.check(total);
    QVERIFY2(verdict.isEmpty(), qPrintable(verdict));
    LUM_COMPARE_TREES(placedTree(out), placedTree(src));

    // cancelAt is the index of the call that cancels: the first, the second and the fourth. The
    // same archive object is used throughout, so it must stay usable after a cancel.
    for (const int cancelAt : {0, 1, 3}) {
        ProgressLog canceling;
        canceling.cancelAt = cancelAt;
        archive->setProgressHandler(canceling.handler());
        const QString canceled = tmp.filePath(QStringLiteral("canceled%1").arg(cancelAt));
        QVERIFY(!archive->directory()->copyTo(canceled, LumArchive::RestoreTimes));
        QCOMPARE(archive->error(), LumArchive::CanceledError);
        // Once the handler has canceled it is not asked again: cancelAt 3 gives exactly four
        // calls, with eight threads as well.
        QCOMPARE(canceling.calls.size(), cancelAt + 1);
        // The first call comes before even the destination directory is made.
        if (cancelAt == 0) {
            QVERIFY(!QFileInfo::exists(canceled));
        }
        QCOMPARE(partialFiles(canceled, src), QString());
    }

    // A single file: the same calls, and a cancel removes what was begun.
    const LumArchiveFile *big = archive->directory()->file(QStringLiteral("d0/big"));
    QVERIFY(big);
    ProgressLog single;
    archive->setProgressHandler(single.handler());
    QVERIFY(big->copyTo(tmp.path()));
    // For a single file the total is that file's size and not that of the archive.
    const QString singleVerdict = single.check(big->size());
    QVERIFY2(singleVerdict.isEmpty(), qPrintable(singleVerdict));
    // Removed so that the last check of the test can only find a file left by the canceled
    // attempt.
    QVERIFY(QFile::remove(tmp.filePath(QStringLiteral("big"))));
    ProgressLog stop;
    // The second call cancels, not the first, so that there is a begun file to remove.
    stop.cancelAt = 1;
    archive->setProgressHandler(stop.handler());
    QVERIFY(!big->copyTo(tmp.path()));
    QCOMPARE(archive->error(), LumArchive::CanceledError);
    QVERIFY(!QFileInfo::exists(tmp.filePath(QStringLiteral("big"))));
}

// Extraction with many threads gives the same tree, modes and times as
// with one.
void TestArchive::extractSameWithThreads_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("maker");
    for (const char *format : {"tar", "zip", "7z"}) {
        for (const char *maker : {"ours", "tools"}) {
            QTest::newRow(qPrintable(QStringLiteral("%1 %2").arg(QLatin1String(format), QLatin1String(maker))))
                << QString::fromLatin1(format) << QString::fromLatin1(maker);
        }
    }
}

void TestArchive::extractSameWithThreads()
{
    QFETCH(QString, format);
    QFETCH(QString, maker);
    if (maker == QLatin1String("tools") && !LumTest::hasTool(toolFor(format))) {
        QSKIP("needs the peer tool of the format");
    }
    QTemporaryDir tmp;
    const QString src = tmp.filePath(QStringLiteral("src"));
    QVERIFY(makeWideTree(src));
    QVERIFY(makeModeTree(src + QStringLiteral("/modes")));
    // Set after makeModeTree() is done, because filling the directory moved its time. The metadata
    // comparison below would otherwise see the time of the test run.
    QVERIFY(setTime(src + QStringLiteral("/modes"), storedTime(60)));
    const QString file = tmp.filePath(QStringLiteral("a.") + format);
    const QString packed = packTree(format, maker, src, file);
    QVERIFY2(packed.isEmpty(), qPrintable(packed));
    // Both options are needed for a comparison with metadata: without them modes would depend on
    // the umask and times on the clock.
    const auto options = LumArchive::RestoreTimes | LumArchive::RestorePermissions;
    QMap<QString, QByteArray> first;
    // The order matters: the pass with one thread fills first, after being checked against the
    // source, and the pass with eight threads is held against it.
    for (const int threads : {1, 8}) {
        const std::unique_ptr<LumArchive> archive = archiveFor(format, file);
        archive->setThreadCount(threads);
        QVERIFY(archive->open(QIODevice::ReadOnly));
        // A new destination for each pass, so that nothing from the first one can hide an entry
        // the second one missed.
        const QString out = tmp.filePath(QStringLiteral("out%1").arg(threads));
        QVERIFY2(archive->directory()->copyTo(out, options), qPrintable(archive->errorString()));
        const QMap<QString, QByteArray> tree = placedTree(out, true);
        if (threads == 1) {
            first = tree;
            LUM_COMPARE_TREES(tree, placedTree(src, true));
        } else {
            LUM_COMPARE_TREES(tree, first);
        }
    }
}

void TestArchive::extractFailures_data()
{
    // The fault is a row label that the test also reads: its first word is the format, and
    // "deflated", "bad", "PPMd", "memory limit" and "full disk" choose how the archive is made or
    // damaged. Rewording a row can therefore change what it tests.
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("threads");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("reason"); // a part of the error text
    QTest::addColumn<QString>("failing"); // the first entry that fails
    const QList<std::tuple<const char *, LumArchive::Error, const char *, const char *>> faults{
        {"tar cut in a member", LumArchive::ReadError, "ends before", "victim"},
        {"zip stored bad crc", LumArchive::CorruptDataError, "CRC", "victim"},
        {"zip deflated bad data", LumArchive::CorruptDataError, "", "victim"},
        {"7z copy bad crc", LumArchive::CorruptDataError, "CRC", "victim"},
        // One solid folder: nothing of it can be read.
        {"7z PPMd above the memory limit", LumArchive::UnsupportedError, "PPMd", "a"},
        {"tar full disk", LumArchive::WriteError, "File too large", "victim"},
        {"zip full disk", LumArchive::WriteError, "File too large", "victim"},
        {"7z full disk", LumArchive::WriteError, "File too large", "victim"},
    };
    for (const auto &[fault, kind, reason, failing] : faults) {
        for (const int threads : {1, 8}) {
            QTest::newRow(qPrintable(QStringLiteral("%1, %2 threads").arg(QLatin1String(fault)).arg(threads)))
                << QString::fromLatin1(fault) << threads << int(kind) << QString::fromLatin1(reason)
                << QString::fromLatin1(failing);
        }
    }
}

// A failed entry fails the call with the right kind and a text naming it,
// its file is removed, and the files completed before it stay whole.
void TestArchive::extractFailures()
{
    QFETCH(QString, fault);
    QFETCH(int, threads);
    QFETCH(int, kind);
    QFETCH(QString, reason);
    QFETCH(QString, failing);
    // "7z copy bad crc" gives "7z", which then picks the tool, the file suffix and the archive
    // class.
    const QString format = fault.section(QLatin1Char(' '), 0, 0);
    if (!LumTest::hasTool(toolFor(format))) {
        QSKIP("needs the peer tool of the format");
    }
    QTemporaryDir tmp;
    const QString src = tmp.filePath(QStringLiteral("src"));
    // "a" comes first in every archive and is small; "victim" is the one
    // that fails, its bytes not compressible; "z" follows.
    QByteArray victimData("VICTIM-START");
    // A fixed seed gives the same bytes in every run, so a failure can be repeated.
    quint32 seed = 1;
    // One byte is added at a time, so the size is exactly 70000. It must stay above 40000, the
    // position of the flipped byte and also the file size limit, and above the 30000 bytes that
    // the cut archive keeps.
    while (victimData.size() < 70000) {
        seed = seed * 1103515245u + 12345u;
        // The char keeps bits 23 to 30 of the seed. The low bits of such a generator repeat after
        // a few steps and would make the data compressible.
        victimData += char(seed >> 23);
    }
    QVERIFY(LumTest::writeFile(src + QStringLiteral("/a"), "first"));
    QVERIFY(LumTest::writeFile(src + QStringLiteral("/victim"), victimData));
    QVERIFY(LumTest::writeFile(src + QStringLiteral("/z"), "last"));
    const QString file = tmp.filePath(QStringLiteral("a.") + format);
    const QStringList names{QStringLiteral("a"), QStringLiteral("victim"), QStringLiteral("z")};
    const bool fullDisk = fault.endsWith(QLatin1String("full disk"));
    LumTest::ToolResult made;
    if (format == QLatin1String("tar")) {
        // The names are given in order because the archive takes its order from them; the checks
        // on "a" rely on it coming before the entry that fails.
        made = LumTest::run(QStringLiteral("tar"), QStringList{QStringLiteral("-cf"), file} + names, src);
    } else if (format == QLatin1String("zip")) {
        // -q0 stores the bytes unchanged, so the damage shows only in the checksum. -q9 deflates,
        // so the damage falls into the compressed stream.
        const QString level = fault.contains(QLatin1String("deflated")) ? QStringLiteral("-q9") : QStringLiteral("-q0");
        made = LumTest::run(QStringLiteral("zip"), QStringList{level, file} + names, src);
    } else {
        const QString method =
            fault.contains(QLatin1String("PPMd")) ? QStringLiteral("-m0=PPMd:mem=64m") : QStringLiteral("-m0=Copy");
        made = LumTest::run(QStringLiteral("7zz"), QStringList{QStringLiteral("a"), method, file} + names, src);
    }
    QVERIFY2(made.ok(), made.err.constData());
    if (fault == QLatin1String("tar cut in a member")) {
        // The cut is 30000 bytes into the data of "victim", after its header. Opening still
        // succeeds and the lack of data is only met when the entry is extracted; "z" is gone
        // altogether.
        QVERIFY(QFile::resize(file, LumTest::readFile(file).indexOf("VICTIM-START") + 30000));
    } else if (fault.contains(QLatin1String("bad"))) {
        // Deflate stores random bytes nearly as they are: the marker is
        // found in either case.
        QVERIFY(flipByteOf(file, "VICTIM-START", 40000));
    }

    const std::unique_ptr<LumArchive> archive = archiveFor(format, file);
    archive->setThreadCount(threads);
    // Only a 7z row has this label, which is what makes the cast valid. The limit of 1 MiB lies
    // below the 2 MiB the model needs, so unpacking is refused before any output.
    if (fault.contains(QLatin1String("memory limit"))) {
        // 7-Zip cuts the model to 2 MiB for these files.
        static_cast<Lum7Zip *>(archive.get())->setMemoryLimit(1 << 20);
    }
    // Opening has to succeed in every row: these faults are about extraction.
    QVERIFY2(archive->open(QIODevice::ReadOnly), qPrintable(archive->errorString()));
    const QString out = tmp.filePath(QStringLiteral("out"));
    bool ok = false;
    if (fullDisk) {
        // Files of this process cannot grow beyond 40 000 bytes, as on a
        // full disk; only the soft limit, so it can be lifted again.
        struct rlimit old;
        // The old limits are saved whole, as the hard limit has to go back unchanged into the next
        // call.
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &old), 0);
        struct rlimit limited = old;
        // "victim" with its 70000 bytes runs into the limit, while "a" and "z" with 5 and 4 bytes
        // fit.
        limited.rlim_cur = 40000;
        // A write beyond the limit raises SIGXFSZ, which by default ends the process. Ignored, it
        // lets the write fail with "File too large" instead. It must be ignored before the limit
        // is set, and both are put back before the first check that could leave the function.
        const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limited), 0);
        ok = archive->directory()->copyTo(out);
        ::setrlimit(RLIMIT_FSIZE, &old);
        ::signal(SIGXFSZ, oldHandler);
    } else {
        ok = archive->directory()->copyTo(out);
    }
    QVERIFY(!ok);
    QCOMPARE(int(archive->error()), kind);
    const QString text = archive->errorString();
    // The message must name the destination path and not just the name in the archive. With eight
    // threads it must still be about this entry, whatever order the work finished in.
    QVERIFY2(text.contains(out + QLatin1Char('/') + failing) && text.contains(reason), qPrintable(text));
    QVERIFY(!QFileInfo::exists(out + QLatin1Char('/') + failing));
    // In the PPMd row "a" itself is the entry that fails, so there is no completed file before it.
    if (failing != QLatin1String("a")) {
        QCOMPARE(LumTest::readFile(out + QStringLiteral("/a")), QByteArray("first"));
    }
    QCOMPARE(partialFiles(out, src), QString());

    // The entry on its own fails the same way.
    if (!fullDisk) {
        const LumArchiveFile *victim = archive->directory()->file(QStringLiteral("victim"));
        QVERIFY(victim);
        const QString single = tmp.filePath(QStringLiteral("single"));
        QVERIFY(QDir().mkpath(single));
        QVERIFY(!victim->copyTo(single));
        // In the PPMd row "victim" fails as well, although the first call stopped at "a": both lie
        // in the same solid folder.
        QCOMPARE(int(archive->error()), kind);
        QVERIFY2(archive->errorString().contains(single + QStringLiteral("/victim")),
                 qPrintable(archive->errorString()));
        QVERIFY(!QFileInfo::exists(single + QStringLiteral("/victim")));
    }
}

// A destination that cannot be written fails with a text naming the path
// and the system's reason.
void TestArchive::extractToUnwritableDestination()
{
    QTemporaryDir tmp;
    RecordingArchive archive(QStringLiteral("unused"));
    // The tree is built in memory and the archive is never opened, so what fails below is the
    // destination. 0100644 is a regular file with mode 0644.
    archive.findOrCreate(QStringLiteral("d"))->addEntry(new BufferFile(&archive, QStringLiteral("f"), 0100644, "x", 0));
    LumArchiveDirectory *root = archive.rootDir();

    // A regular file where a directory is needed. The system answers "Not a directory" for any
    // path below it, even to root, so this half runs for every user.
    const QString blocker = tmp.filePath(QStringLiteral("file"));
    QVERIFY(LumTest::writeFile(blocker, "in the way"));
    QVERIFY(!root->copyTo(blocker + QStringLiteral("/out")));
    QCOMPARE(archive.error(), LumArchive::WriteError);
    QVERIFY2(archive.errorString().contains(blocker)
                 && archive.errorString().contains(QStringLiteral("Not a directory")),
             qPrintable(archive.errorString()));
    // Here the destination itself is the file, and the single entry would have to go below it.
    QVERIFY(!root->file(QStringLiteral("d/f"))->copyTo(blocker));
    QVERIFY2(archive.errorString().contains(blocker)
                 && archive.errorString().contains(QStringLiteral("Not a directory")),
             qPrintable(archive.errorString()));
    // The failed attempts neither replaced nor emptied the file in the way.
    QCOMPARE(LumTest::readFile(blocker), QByteArray("in the way"));

    if (::geteuid() == 0) {
        QSKIP("root writes into read-only folders");
    }
    const QString locked = tmp.filePath(QStringLiteral("locked"));
    QVERIFY(QDir().mkpath(locked));
    // 0555 lets the directory be read and entered but nothing be created in it.
    QVERIFY(::chmod(QFile::encodeName(locked).constData(), 0555) == 0);
    QVERIFY(!root->copyTo(locked));
    QCOMPARE(archive.error(), LumArchive::WriteError);
    // The destination exists already, so the first thing that fails is creating "d" in it, and
    // that is the path the text has to name.
    QVERIFY2(archive.errorString().contains(locked + QStringLiteral("/d"))
                 && archive.errorString().contains(QStringLiteral("Permission denied")),
             qPrintable(archive.errorString()));
    // A single file goes straight into the destination, so the path is "locked/f", without its
    // directory "d".
    QVERIFY(!root->file(QStringLiteral("d/f"))->copyTo(locked));
    QVERIFY2(archive.errorString().contains(locked + QStringLiteral("/f"))
                 && archive.errorString().contains(QStringLiteral("Permission denied")),
             qPrintable(archive.errorString()));
    ::chmod(QFile::encodeName(locked).constData(), 0755);
}

// With KeepGoing every entry that can be extracted is, and the text counts
// the ones that could not.
void TestArchive::extractKeepGoingCountsFailures()
{
    LUM_REQUIRE_TOOL("zip");
    QTemporaryDir tmp;
    const QString src = tmp.filePath(QStringLiteral("src"));
    // Good and bad entries alternate, so each failure has a good entry after it that must still be
    // extracted.
    const QStringList names{QStringLiteral("good1"), QStringLiteral("bad1"), QStringLiteral("good2"),
                            QStringLiteral("bad2"), QStringLiteral("good3")};
    for (const QString &name : names) {
        // The contents are the name in capitals, repeated: "BAD1-DATA-" fifty times makes 500
        // bytes. The zip headers hold the name in small letters, so the search for the marker can
        // only hit the data.
        QVERIFY(LumTest::writeFile(src + QLatin1Char('/') + name,
                                   (name.toUpper() + QStringLiteral("-DATA-")).toUtf8().repeated(50)));
    }
    const QString file = tmp.filePath(QStringLiteral("a.zip"));
    // Stored, not compressed, so that the markers can be found in the archive.
    QVERIFY(LumTest::run(QStringLiteral("zip"), QStringList{QStringLiteral("-q0"), file} + names, src).ok());
    // Byte 100 is the start of the eleventh repetition, well inside the 500 bytes. The checksum no
    // longer matches, while the archive's structure stays whole.
    QVERIFY(flipByteOf(file, "BAD1-DATA-", 100));
    QVERIFY(flipByteOf(file, "BAD2-DATA-", 100));
    for (const int threads : {1, 8}) {
        LumZip archive(file);
        archive.setThreadCount(threads);
        QVERIFY(archive.open(QIODevice::ReadOnly));
        const QString out = tmp.filePath(QStringLiteral("out%1").arg(threads));
        // The call still returns false: KeepGoing changes how far the extraction gets, not the
        // verdict.
        QVERIFY(!archive.directory()->copyTo(out, LumArchive::KeepGoing));
        QCOMPARE(archive.error(), LumArchive::CorruptDataError);
        QVERIFY2(archive.errorString().contains(QStringLiteral("2 entries")), qPrintable(archive.errorString()));
        // The bad entries leave no file behind, although their damage is only certain once all
        // their bytes have been read.
        QCOMPARE(topNames(out),
                 QStringList({QStringLiteral("good1"), QStringLiteral("good2"), QStringLiteral("good3")}));
        QCOMPARE(partialFiles(out, src), QString());
    }
}

void TestArchive::extractDirectoryListedLater_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<int>("options");
    for (const char *format : {"zip", "7z", "tar"}) {
        QTest::addRow("%s plain", format) << QString::fromLatin1(format) << 0;
        QTest::addRow("%s restore", format)
            << QString::fromLatin1(format) << int(LumArchive::RestorePermissions | LumArchive::RestoreTimes);
    }
}

// "p" (0700) comes after its file, as bsdtar writes every 7z; "i" is only
// implied by the path of its file and gets 0755 less the umask, as with GNU
// tar, never the root's 0777.
void TestArchive::extractDirectoryListedLater()
{
    QFETCH(QString, format);
    QFETCH(int, options);
    // Each tool here can store a directory after its file: Python writes the entries one by one,
    // and both tar programs take them in the order of the arguments.
    const QString tool = format == QLatin1String("zip") ? QStringLiteral("python3")
        : format == QLatin1String("7z")                 ? QStringLiteral("bsdtar")
                                                        : QStringLiteral("tar");
    if (!LumTest::hasTool(tool)) {
        QSKIP("needs the peer tool of the format");
    }
    // An even second, because the time field of a zip entry counts in steps of two; an odd one
    // could not come back exactly.
    constexpr qint64 listedTime = 1000000000;
    QTemporaryDir tmp;
    const QString src = tmp.filePath(QStringLiteral("src"));
    QVERIFY(LumTest::writeFile(src + QStringLiteral("/p/q.txt"), "q\n"));
    QVERIFY(LumTest::writeFile(src + QStringLiteral("/i/r.txt"), "r\n"));
    QVERIFY(::chmod(QFile::encodeName(src + QStringLiteral("/p")).constData(), 0700) == 0);
    // After the file was written, as creating it moved the directory's time.
    QVERIFY(setTime(src + QStringLiteral("/p"), listedTime));
    const QString file = tmp.filePath(QStringLiteral("a.") + format);
    LumTest::ToolResult made;
    if (format == QLatin1String("zip")) {
        // "p/" follows its file and "i/" is never written. The upper 16 bits of external_attr hold
        // the Unix mode, here a directory with 0700, and 0x10 is the DOS directory flag. The time
        // is given as local time because a zip entry records no zone.
        const QString script = QStringLiteral("import sys, time, zipfile\n"
                                              "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                                              "    z.writestr('p/q.txt', 'q\\n')\n"
                                              "    d = zipfile.ZipInfo('p/', time.localtime(%1)[:6])\n"
                                              "    d.external_attr = (0o40700 << 16) | 0x10\n"
                                              "    z.writestr(d, '')\n"
                                              "    z.writestr('i/r.txt', 'r\\n')\n")
                                   .arg(listedTime);
        made = LumTest::run(tool, {QStringLiteral("-c"), script, file});
    } else {
        QStringList args{QStringLiteral("-cf"), file, QStringLiteral("p/q.txt"), QStringLiteral("p"),
                         QStringLiteral("i/r.txt")};
        // Both options turn recursion off. Without them the argument "p" would add "p/q.txt" a
        // second time, and after the directory.
        args.prepend(format == QLatin1String("7z") ? QStringLiteral("-n") : QStringLiteral("--no-recursion"));
        if (format == QLatin1String("7z")) {
            args.prepend(QStringLiteral("--format=7zip"));
        }
        made = LumTest::run(tool, args, src);
    }
    QVERIFY2(made.ok(), made.err.constData());

    // With 002 the two candidates for "i" differ: 0755 stays 0755, while 0777 would become 0775.
    // Under the usual 022 both would end as 0755 and the test would show nothing.
    const UmaskScope mask(002);
    const std::unique_ptr<LumArchive> archive = archiveFor(format, file);
    QVERIFY2(archive->open(QIODevice::ReadOnly), qPrintable(archive->errorString()));
    const QString out = tmp.filePath(QStringLiteral("out"));
    QVERIFY2(archive->directory()->copyTo(out, LumArchive::ExtractOptions(options)),
             qPrintable(archive->errorString()));

    const StatResult listed = lstatOf(out + QStringLiteral("/p"));
    const StatResult implied = lstatOf(out + QStringLiteral("/i"));
    QVERIFY(S_ISDIR(listed.mode) && S_ISDIR(implied.mode));
    // 0700 holds in both rows, since the mask takes no bit from it. A directory first made for its
    // file must be set to its listed mode once that entry comes.
    QCOMPARE(LumTest::permText(listed.mode & 07777), LumTest::permText(0700));
    QCOMPARE(LumTest::permText(implied.mode & 07777), LumTest::permText(0755 & ~mode_t(002)));
    // Only "p" has a recorded time; for "i" the archive holds none, so nothing is checked.
    if (options & LumArchive::RestoreTimes) {
        QCOMPARE(listed.mtime, listedTime);
    }
    QCOMPARE(LumTest::readFile(out + QStringLiteral("/p/q.txt")), QByteArray("q\n"));
    QCOMPARE(LumTest::readFile(out + QStringLiteral("/i/r.txt")), QByteArray("r\n"));
}

void TestArchive::addSecondNamesAndSpecialFiles_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QStringList>("expected");
    // File 0, Directory 1, HardLink 3, Fifo 4
    QTest::newRow("tar") << QStringLiteral("tar")
                         << QStringList{QStringLiteral("again 3 0 -> t/a"), QStringLiteral("t 1"),
                                        QStringLiteral("t/a 0 5"),          QStringLiteral("t/fifo 4 0"),
                                        QStringLiteral("t/sub 1"),          QStringLiteral("t/sub/b 3 0 -> t/a")};
    // Without hard links each name is a file of its own with all 5 bytes, and the FIFO is absent.
    const QStringList copies{QStringLiteral("again 0 5"), QStringLiteral("t 1"), QStringLiteral("t/a 0 5"),
                             QStringLiteral("t/sub 1"), QStringLiteral("t/sub/b 0 5")};
    QTest::newRow("zip") << QStringLiteral("zip") << copies;
    QTest::newRow("7z") << QStringLiteral("7z") << copies;
}

// A second name of a file becomes a hard link where the format has them,
// from addLocalDirectory() and addLocalFile() alike; a FIFO is stored where
// the format can hold it, else skipped with a warning, as a socket always is.
void TestArchive::addSecondNamesAndSpecialFiles()
{
    QFETCH(QString, format);
    QFETCH(QStringList, expected);
    QTemporaryDir work;
    const QString src = work.filePath(QStringLiteral("src"));
    QVERIFY(LumTest::writeFile(src + QLatin1String("/a"), "hello"));
    QVERIFY(QDir().mkpath(src + QLatin1String("/sub")));
    QVERIFY(::link(QFile::encodeName(src + QLatin1String("/a")).constData(),
                   QFile::encodeName(src + QLatin1String("/sub/b")).constData())
            == 0);
    const QString fifo = src + QLatin1String("/fifo");
    // Opening a FIFO for reading blocks until a writer comes, so the library has to recognize it
    // before it opens it.
    QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0644) == 0);
    QVERIFY(makeSocket(src + QLatin1String("/sock")));

    const QString file = work.filePath(QStringLiteral("out.") + format);
    const std::unique_ptr<LumArchive> writer = archiveFor(format, file);
    QVERIFY(writer->open(QIODevice::WriteOnly));
    // An expected message has to be announced before the call that prints it, and the test fails
    // if it does not come.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("/sock\" is a socket; skipped")));
    const bool tar = format == QLatin1String("tar");
    if (!tar) {
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("/fifo\" is a FIFO or device")));
    }
    QVERIFY2(writer->addLocalDirectory(src, QStringLiteral("t")), qPrintable(writer->errorString()));
    // This is the third name of the same inode, added by another method: the record of stored
    // inodes has to last across calls on one writer.
    QVERIFY2(writer->addLocalFile(src + QLatin1String("/sub/b"), QStringLiteral("again")),
             qPrintable(writer->errorString()));
    // asked for by name, a FIFO the format cannot hold fails, and the archive goes on
    QCOMPARE(writer->addLocalFile(fifo, QStringLiteral("named fifo")), tar);
    if (!tar) {
        QCOMPARE(writer->error(), LumArchive::UnsupportedError);
        QCOMPARE(writer->errorString(),
                 QStringLiteral("Cannot add %1: this archive format holds no FIFOs or devices").arg(fifo));
    }
    // The refused FIFO must not spoil the archive: closing still succeeds.
    QVERIFY2(writer->close(), qPrintable(writer->errorString()));

    const std::unique_ptr<LumArchive> reader = archiveFor(format, file);
    QVERIFY(reader->open(QIODevice::ReadOnly));
    if (tar) {
        // Only tar stored this entry, so it is added here and sorted in, between "again" and "t".
        expected.append(QStringLiteral("named fifo 4 0"));
        expected.sort();
    }
    QCOMPARE(describedEntries(reader->directory()), expected);
    const QString out = work.filePath(QStringLiteral("out"));
    if (tar) {
        // Both FIFOs are skipped on extraction with a warning each, and copyTo() still reports
        // success.
        for (const char *name : {"t/fifo", "named fifo"}) {
            QTest::ignoreMessage(QtWarningMsg,
                                 qPrintable(QStringLiteral("Skipping \"%1/%2\": FIFOs and devices are "
                                                           "created only with RestoreSpecialFiles")
                                                .arg(out, QLatin1String(name))));
        }
    }
    QVERIFY2(reader->directory()->copyTo(out), qPrintable(reader->errorString()));
    // QDir::System is what makes FIFOs and sockets appear in the listing. Without it a wrongly
    // created one would go unseen.
    QStringList found =
        QDir(out + QLatin1String("/t")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    found.sort();
    QCOMPARE(found, QStringList({QStringLiteral("a"), QStringLiteral("sub")}));
    // "again" is a hard link in tar and a copy in the other formats; the contents have to be the
    // same for both.
    QCOMPARE(LumTest::readFile(out + QLatin1String("/again")), QByteArray("hello"));
    QCOMPARE(LumTest::readFile(out + QLatin1String("/t/sub/b")), QByteArray("hello"));
}

void TestArchive::addFilterLeavesOut()
{
    QTemporaryDir work;
    const QString src = work.filePath(QStringLiteral("src"));
    // Each file holds its own name, and directories come from the paths. "cache" has two levels,
    // so entering it by mistake would show in the list of questions.
    for (const char *name : {"keep.txt", "skip.o", "cache/junk", "cache/deeper/x", "docs/readme", "docs/skip.o"}) {
        QVERIFY(LumTest::writeFile(src + QLatin1Char('/') + QLatin1String(name), name));
    }
    QStringList asked;
    LumTar tar(work.filePath(QStringLiteral("out.tar")));
    // True keeps the entry. mid(2) drops "t/", so "t/docs/readme" must come with the local path
    // "docs/readme" below src; a wrong pair is refused and then missing from the archive. The
    // lambda refers to asked and src, which are declared before tar and so outlive it.
    tar.setAddFilter([&asked, &src](const QString &localPath, const QString &archivePath) {
        asked.append(archivePath);
        return localPath == src + QLatin1Char('/') + archivePath.mid(2) && !archivePath.endsWith(QLatin1String(".o"))
            && archivePath != QLatin1String("t/cache");
    });
    QVERIFY(tar.open(QIODevice::WriteOnly));
    QVERIFY2(tar.addLocalDirectory(src, QStringLiteral("t")), qPrintable(tar.errorString()));
    // a single file is the caller's own choice
    QVERIFY(tar.addLocalFile(src + QLatin1String("/skip.o"), QStringLiteral("single.o")));
    QVERIFY(tar.close());
    // Sorted because the order in which the filter is asked is not part of the test. "t" itself is
    // not in the list: the filter is not asked about the directory the caller named.
    asked.sort();
    // a directory left out is not entered
    QCOMPARE(asked,
             QStringList({QStringLiteral("t/cache"), QStringLiteral("t/docs"), QStringLiteral("t/docs/readme"),
                          QStringLiteral("t/docs/skip.o"), QStringLiteral("t/keep.txt"), QStringLiteral("t/skip.o")}));
    // The same object is opened again for reading once close() has finished the file.
    QVERIFY(tar.open(QIODevice::ReadOnly));
    // "single.o" is there although the filter refuses names ending in ".o", and "t/docs" stays
    // although one of its files was left out.
    QCOMPARE(LumTest::flatten(tar.directory()).keys(),
             QStringList({QStringLiteral("single.o"), QStringLiteral("t"), QStringLiteral("t/docs"),
                          QStringLiteral("t/docs/readme"), QStringLiteral("t/keep.txt")}));
}

// A filter that throws cancels the writing: the old archive stays.
void TestArchive::addFilterThatThrowsCancels()
{
    QTemporaryDir work;
    const QString src = work.filePath(QStringLiteral("src"));
    QVERIFY(LumTest::writeFile(src + QLatin1String("/a"), "a"));
    QVERIFY(LumTest::writeFile(src + QLatin1String("/b"), "b"));
    const QString file = work.filePath(QStringLiteral("out.tar"));
    // The contents need not be a tar archive: the file is only opened for writing, and "old" is
    // easy to recognize afterwards.
    QVERIFY(LumTest::writeFile(file, "old"));
    LumTar tar(file);
    // "a" is accepted, so the exception comes from the middle of the directory rather than from a
    // filter that refuses everything.
    tar.setAddFilter([](const QString &, const QString &archivePath) -> bool {
        if (archivePath == QLatin1String("b")) {
            throw std::runtime_error("filter");
        }
        return true;
    });
    QVERIFY(tar.open(QIODevice::WriteOnly));
    QTest::ignoreMessage(QtWarningMsg, "the add filter threw; canceling the operation");
    // The exception must not get out of the library: it becomes a false return with CanceledError.
    QVERIFY(!tar.addLocalDirectory(src, QString()));
    QCOMPARE(tar.error(), LumArchive::CanceledError);
    QCOMPARE(tar.errorString(), QStringLiteral("The add filter failed; the operation was canceled"));
    // close() fails too, which tells a caller who overlooked the first error that no archive was
    // written.
    QVERIFY(!tar.close());
    // The old bytes are still there, so a writer must not touch the target before close()
    // succeeds.
    QCOMPARE(LumTest::readFile(file), QByteArray("old"));
    // No unfinished file is left in the directory beside the old one.
    QCOMPARE(QDir(work.path()).entryList(QDir::Files), QStringList{QStringLiteral("out.tar")});
}

void TestArchive::addStaysOnFileSystem_data()
{
    QTest::addColumn<bool>("stay");
    QTest::newRow("crossing") << false;
    QTest::newRow("staying") << true;
}

// /dev/pts is a file system of its own where /dev is mounted as usual; a
// bind mount of our own would need privileges that tests may lack.
void TestArchive::addStaysOnFileSystem()
{
    QFETCH(bool, stay);
    struct stat dev, pts, ptmx;
    // A differing st_dev shows that /dev/pts is a separate mount. ptmx is examined here as well,
    // because its device number is needed at the end; without it the crossing row could prove
    // nothing.
    if (::stat("/dev", &dev) != 0 || ::stat("/dev/pts", &pts) != 0 || dev.st_dev == pts.st_dev
        || ::lstat("/dev/pts/ptmx", &ptmx) != 0) {
        QSKIP("/dev/pts is not a mount of its own with a ptmx here");
    }
    QTemporaryDir work;
    LumTar tar(work.filePath(QStringLiteral("out.tar")));
    tar.setStayOnFileSystem(stay);
    // Narrows the archive to the mount point and what is below it; everything else in /dev varies
    // from machine to machine. The filter is the same in both rows, so a missing ptmx can only be
    // due to setStayOnFileSystem().
    tar.setAddFilter([](const QString &, const QString &archivePath) {
        return archivePath == QLatin1String("d/pts") || archivePath.startsWith(QLatin1String("d/pts/"));
    });
    QVERIFY(tar.open(QIODevice::WriteOnly));
    QVERIFY2(tar.addLocalDirectory(QStringLiteral("/dev"), QStringLiteral("d")), qPrintable(tar.errorString()));
    QVERIFY(tar.close());
    QVERIFY(tar.open(QIODevice::ReadOnly));
    // the mount point itself is stored, as GNU tar does
    QVERIFY(tar.directory()->entry(QStringLiteral("d/pts"))->isDirectory());
    const LumArchiveEntry *inside = tar.directory()->entry(QStringLiteral("d/pts/ptmx"));
    // When staying, the directory is stored but not its contents; when crossing, the device has to
    // be found.
    QCOMPARE(inside != nullptr, !stay);
    if (inside) {
        QCOMPARE(inside->type(), LumArchiveEntry::CharDevice);
        // The numbers are those of the device the node stands for, st_rdev, and not st_dev, the
        // file system it lies on.
        QCOMPARE(inside->deviceMajor(), quint32(major(ptmx.st_rdev)));
        QCOMPARE(inside->deviceMinor(), quint32(minor(ptmx.st_rdev)));
    }
}

// The guiless main creates a QCoreApplication, so the tests run without a display. The .moc file
// has to be included after it because a class with Q_OBJECT is defined in this .cpp and not in a
// header.
QTEST_GUILESS_MAIN(TestArchive)
#include "tst_core_localfiles.moc"

// The writing front end: saving on close, forwarding to the format, adding
// local files and directories, and the limited device.

#include "testutil_core.h"

#include <lum7zip.h>
#include <lumar.h>
#include <lumarchive.h>
#include <lumrcc.h>
#include <lumtar.h>
#include <lumzip.h>

#include "lumsavefile_p.h"
#include <LumCompressionDevice>

#include <QBuffer>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <tuple>

#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace LumTest;

// The tests share no state: each builds its own files in a temporary directory or a buffer.
// RecordingArchive stands in where the calls a format receives matter, the real formats where the
// stored bytes or a failure matter.
class TestArchive : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void saveFileReplacedOnlyOnClose();
    void saveFileUntouchedAfterFailedPrepare();
    void saveFileCopiesPrefix_data();
    void saveFileCopiesPrefix();
    void frontEndForwarding();
    void addLocalFileAndDirectory();
    void limitedDevice();

    void addLocalProgressAndCancel_data();
    void addLocalProgressAndCancel();
    void addLocalDirectoryDescribesLinksByLstat_data();
    void addLocalDirectoryDescribesLinksByLstat();
    void unreadableSourceKeepsArchive_data();
    void unreadableSourceKeepsArchive();
    void failingTargetFailsClose_data();
    void failingTargetFailsClose();
};

void TestArchive::saveFileReplacedOnlyOnClose()
{
    QTemporaryDir tmp;
    const QString path = tmp.filePath(QStringLiteral("target"));
    QVERIFY(LumTest::writeFile(path, "old"));
    RecordingArchive archive(path);
    QVERIFY(archive.open(QIODevice::WriteOnly));
    QVERIFY(archive.writeFile(QStringLiteral("f"), QByteArrayView("new bytes")));
    // The member is already written at this point, yet the target still reads as before; only the
    // close() below may swap the new content in.
    QCOMPARE(LumTest::readFile(path), QByteArray("old"));
    QVERIFY(archive.close());
    QCOMPARE(LumTest::readFile(path), QByteArray("new bytes"));
}

void TestArchive::saveFileUntouchedAfterFailedPrepare()
{
    QTemporaryDir tmp;
    const QString path = tmp.filePath(QStringLiteral("target"));
    QVERIFY(LumTest::writeFile(path, "old"));
    RecordingArchive archive(path);
    // Makes the format's prepare step fail, so that writeFile() fails after open() has already
    // succeeded.
    archive.refusePrepare = true;
    QVERIFY(archive.open(QIODevice::WriteOnly));
    QVERIFY(!archive.writeFile(QStringLiteral("f"), QByteArrayView("new")));
    QCOMPARE(archive.errorString(), QStringLiteral("refused"));
    // Nothing may be written anywhere once the save file is gone.
    QVERIFY(!archive.writeData(QByteArrayView("more")));
    // close() still reports success here, although the write before it failed, so in this case the
    // unchanged target is the proof that nothing was saved. The listing after it shows that no
    // second file stayed beside the target.
    QVERIFY(archive.close());
    QCOMPARE(LumTest::readFile(path), QByteArray("old"));
    QCOMPARE(QDir(tmp.path()).entryList(QDir::Files), QStringList{QStringLiteral("target")});
}

void TestArchive::saveFileCopiesPrefix_data()
{
    QTest::addColumn<QString>("sourceDir"); // empty: beside the target
    QTest::addColumn<int>("sourceSize"); // -1: a pipe
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("copied");
    // The sizes are 5242887 and 3145733 bytes. Neither is a round number of blocks, and the source
    // goes on after the prefix, so copying too much would show in the comparison at the end.
    QTest::newRow("same file system") << QString() << (5 << 20) + 7 << (3 << 20) + 5 << true;
    QTest::newRow("whole file") << QString() << 100000 << 100000 << true;
    QTest::newRow("nothing") << QString() << 1000 << 0 << true;
    // The kernel does not copy between these: read and write do.
    QTest::newRow("other file system") << QStringLiteral("/dev/shm") << (2 << 20) + 1 << (2 << 20) << true;
    // One byte more than the source holds: a copy that stops early has to count as a failure, not
    // as a shorter prefix.
    QTest::newRow("source too short") << QString() << 1000 << 1001 << false;
    QTest::newRow("pipe") << QString() << -1 << 10 << false;
}

// The save file starts with a copy of the start of another file, then
// takes more bytes; a copy that cannot be made fails with the reason, and
// nothing replaces the target.
void TestArchive::saveFileCopiesPrefix()
{
    QFETCH(QString, sourceDir);
    QFETCH(int, sourceSize);
    QFETCH(int, length);
    QFETCH(bool, copied);
    QTemporaryDir tmp;
    std::unique_ptr<QTemporaryDir> other;
    if (!sourceDir.isEmpty()) {
        // Without a writable directory there the row is skipped, since copying within one file
        // system would not test what the row is for.
        if (!QFileInfo(sourceDir).isWritable()) {
            QSKIP("no second file system to copy from");
        }
        other = std::make_unique<QTemporaryDir>(sourceDir + QStringLiteral("/lum-XXXXXX"));
        QVERIFY(other->isValid());
    }
    // The pipe row has size -1, which must not reach the constructor as a length; it gets an empty
    // array instead.
    QByteArray bytes(qMax(sourceSize, 0), Qt::Uninitialized);
    // The seed is fixed, so every run copies the same bytes. The range is counted in 32-bit words,
    // hence the division by 4.
    QRandomGenerator(3).fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
    int fds[2] = {-1, -1};
    QFile source((other ? other->path() : tmp.path()) + QStringLiteral("/source"));
    if (sourceSize >= 0) {
        QVERIFY(LumTest::writeFile(source.fileName(), bytes));
        QVERIFY(source.open(QIODevice::ReadOnly));
    } else {
        QCOMPARE(::pipe(fds), 0);
        // The pipe holds the full 10 bytes that the row asks for, so the refusal cannot be put
        // down to a source that is too short.
        QCOMPARE(::write(fds[1], "0123456789", 10), ssize_t(10));
    }
    // Only borrowed: the QFile closes its own handle, while the two pipe ends are closed by hand
    // further down.
    const int fd = sourceSize >= 0 ? source.handle() : fds[0];
    const QString path = tmp.filePath(QStringLiteral("target"));
    QVERIFY(LumTest::writeFile(path, "old"));
    {
        // The inner scope destroys the save file before the directory is looked at. In the failing
        // rows commit() is never called, so its destruction must discard what was written and
        // leave the target alone.
        LumSaveFile target(path);
        QVERIFY(target.open(QIODevice::WriteOnly));
        QCOMPARE(target.copyPrefix(fd, length), copied);
        if (copied) {
            // The position has to stand right after the prefix, or the next write would overwrite
            // the copied bytes or leave a gap.
            QCOMPARE(target.pos(), qint64(length));
            QCOMPARE(target.write("tail"), qint64(4));
            QVERIFY(target.commit());
        } else {
            QVERIFY(!target.errorString().isEmpty());
        }
    }
    if (fds[0] >= 0) {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    // With length 0 the expected content is just "tail": the old content is replaced even though
    // nothing was copied.
    QCOMPARE(LumTest::readFile(path), copied ? bytes.left(length) + "tail" : QByteArray("old"));
    // Hidden and system entries are listed too, so a leftover temporary file would show whatever
    // its name. The source is expected only in the rows where it is a regular file beside the
    // target.
    QCOMPARE(QDir(tmp.path()).entryList(QDir::Files | QDir::Hidden | QDir::System),
             other || sourceSize < 0 ? QStringList{QStringLiteral("target")}
                                     : QStringList({QStringLiteral("source"), QStringLiteral("target")}));
}

void TestArchive::frontEndForwarding()
{
    QBuffer buffer;
    RecordingArchive archive(&buffer);
    QVERIFY(archive.open(QIODevice::WriteOnly));
    QVERIFY(archive.writeDir(QStringLiteral("d"), QString(), QString(), 0755));
    QVERIFY(archive.writeSymLink(QStringLiteral("l"), QStringLiteral("t"), QString(), QString(), 0777));
    QVERIFY(archive.writeFile(QStringLiteral("empty"), QByteArrayView()));
    QVERIFY(archive.writeFile(QStringLiteral("full"), QByteArrayView("abc")));
    // One call for the directory, one for the link, two for the empty file (prepare, finish) and
    // three for the full one (prepare, data, finish). The indexes below rely on this order.
    QCOMPARE(archive.calls.size(), 7);
    // The front end adds the directory type to the caller's mode: 0755 is 0x1ED, and with 0x4000
    // it becomes 0x41ED. The link's mode on the next line arrives without a type bit.
    QCOMPARE(archive.calls[0].perm, mode_t(0x41ED));
    QCOMPARE(archive.calls[1].perm, mode_t(0777));
    QCOMPARE(archive.calls[2].slot, QStringLiteral("prepare"));
    QCOMPARE(archive.calls[2].size, 0);
    QCOMPARE(archive.calls[3].slot, QStringLiteral("finish")); // no data call for empty files
    QCOMPARE(archive.calls[5].slot, QStringLiteral("data"));
    QCOMPARE(archive.calls[6].size, 3);
    QCOMPARE(buffer.data(), QByteArray("abc"));
}

void TestArchive::addLocalFileAndDirectory()
{
    QTemporaryDir tmp;
    const QString src = tmp.filePath(QStringLiteral("src"));
    QVERIFY(LumTest::writeFile(src + QStringLiteral("/a/b.txt"), "b"));
    QVERIFY(LumTest::writeFile(src + QStringLiteral("/.h"), "hidden"));
    // Exactly three times 1 MiB, so that the data calls for this file can be counted as three full
    // chunks below.
    QByteArray big(3 * 1048576, 'x');
    QVERIFY(LumTest::writeFile(src + QStringLiteral("/big"), big));
    // A link to a directory must be stored as a link and not walked into; otherwise b.txt would
    // turn up a second time under dirlink.
    QVERIFY(QFile::link(QStringLiteral("a"), src + QStringLiteral("/dirlink")));
    QVERIFY(QFile::link(QStringLiteral("nowhere"), src + QStringLiteral("/gone")));
    // Neither a file, a directory nor a link: the walk has to pass over it without failing, and it
    // is missing from the expected names. Opening it for reading could block for want of a writer.
    QVERIFY(::mkfifo(QFile::encodeName(src + QStringLiteral("/fifo")).constData(), 0644) == 0);
    QVERIFY(LumTest::writeFile(src + QStringLiteral("/secret"), "s"));
    QFile::setPermissions(src + QStringLiteral("/secret"), QFileDevice::Permissions());

    QBuffer buffer;
    RecordingArchive archive(&buffer);
    QVERIFY(archive.open(QIODevice::WriteOnly));
    // The path exists but is a directory, which addLocalFile() refuses with the same message as a
    // missing file.
    QVERIFY(!archive.addLocalFile(src + QStringLiteral("/a"), QStringLiteral("a")));
    QCOMPARE(archive.errorString(),
             QStringLiteral("%1 doesn't exist or is not a regular file.").arg(src + QStringLiteral("/a")));
    QVERIFY(!archive.addLocalDirectory(tmp.filePath(QStringLiteral("nope")), QString()));
    QCOMPARE(archive.errorString(),
             QStringLiteral("Directory %1 does not exist").arg(tmp.filePath(QStringLiteral("nope"))));

    // Drops whatever the two refused calls may have recorded, so that the checks below see the
    // walk alone.
    archive.calls.clear();
    // An unreadable file fails the call, naming it, and ends the writing
    // (root reads it anyway); it is the last entry the walk meets.
    const bool asRoot = geteuid() == 0;
    // For root the mode of the secret file is no obstacle and the call succeeds; for other users
    // it must fail. The comparison covers both with one line.
    QCOMPARE(archive.addLocalDirectory(src, QString()), asRoot);
    if (!asRoot) {
        QVERIFY2(archive.errorString().contains(src + QStringLiteral("/secret")), qPrintable(archive.errorString()));
    }
    QStringList seen;
    int bigChunks = 0;
    for (const Call &call : std::as_const(archive.calls)) {
        // Only calls that carry a name are listed. The expected names hold no data or finish
        // entries, so those calls must come without one.
        if (!call.name.isEmpty()) {
            seen.append(call.slot + QLatin1Char(' ') + call.name);
        }
        // The small files make shorter data calls, which this leaves out; only the full chunks of
        // the big file count.
        if (call.slot == QLatin1String("data") && call.size == 1048576) {
            ++bigChunks;
        }
    }
    // The entries come in name order, with a directory directly before its contents, and the names
    // are relative to src because the given prefix is empty. For a user other than root the
    // unreadable file is not even prepared.
    QStringList expected{QStringLiteral("prepare .h"),      QStringLiteral("dir a"),
                         QStringLiteral("prepare a/b.txt"), QStringLiteral("prepare big"),
                         QStringLiteral("link dirlink"),    QStringLiteral("link gone")};
    if (asRoot) {
        expected.append(QStringLiteral("prepare secret"));
    }
    QCOMPARE(seen, expected);
    QCOMPARE(bigChunks, 3);
    const auto dirCall = std::find_if(archive.calls.cbegin(), archive.calls.cend(),
                                      [](const Call &c) { return c.slot == QLatin1String("dir"); });
    QVERIFY(dirCall != archive.calls.cend());
    // 0x4000 is the directory type bit. The permission bits are left unchecked.
    QCOMPARE(dirCall->perm & 0x4000, mode_t(0x4000));
}

void TestArchive::limitedDevice()
{
    QByteArray bytes(200, 0);
    for (int i = 0; i < 200; ++i) {
        // Each byte holds its own offset, so a wrong byte in a comparison tells where it was read
        // from.
        bytes[i] = char(i);
    }
    QBuffer buffer(&bytes);
    RecordingArchive archive(&buffer);
    QVERIFY(archive.open(QIODevice::ReadOnly));
    // The last two arguments are the start and the length: this window covers offsets 100 to 109
    // of the 200 bytes.
    const LumArchiveFile entry(&archive, QStringLiteral("w"), 0, QDateTime(), QString(), QString(), QString(), 100, 10);
    std::unique_ptr<QIODevice> window(entry.createDevice());
    QCOMPARE(window->metaObject()->className(), "LumLimitedIODevice");
    QVERIFY(window->isOpen());
    QCOMPARE(window->size(), 10);
    QCOMPARE(window->readAll(), bytes.mid(100, 10));
    QVERIFY(window->atEnd());

    // Seeking past the end succeeds but stops at the window's size: 20 becomes 10, and a read from
    // there gives nothing, although the buffer has more bytes behind the window.
    QVERIFY(window->seek(20));
    QCOMPARE(window->pos(), 10);
    QVERIFY(window->read(5).isEmpty());

    QVERIFY(window->seek(0));
    QByteArray halves = window->read(5);
    halves += window->read(5);
    QCOMPARE(halves, bytes.mid(100, 10));

    // Interleaved windows, and a window whose start lies past the data,
    // never hand out bytes from outside themselves.
    const LumArchiveFile other(&archive, QStringLiteral("o"), 0, QDateTime(), QString(), QString(), QString(), 20, 10);
    // Both windows read through the one buffer and so share its position. After the second has
    // read at offset 20, the first must go on at 104, which works only if a window sets the
    // buffer's position again before it reads.
    std::unique_ptr<QIODevice> first(entry.createDevice());
    std::unique_ptr<QIODevice> second(other.createDevice());
    QCOMPARE(first->read(4), bytes.mid(100, 4));
    QCOMPARE(second->read(4), bytes.mid(20, 4));
    QCOMPARE(first->read(6), bytes.mid(104, 6));
    QCOMPARE(second->read(6), bytes.mid(24, 6));
    const LumArchiveFile beyond(&archive, QStringLiteral("b"), 0, QDateTime(), QString(), QString(), QString(), 500,
                                10);
    // Puts the buffer at valid data. If the failed seek to 500 were ignored, the read would hand
    // out bytes 0 to 9 instead of nothing.
    buffer.seek(0);
    // One warning is expected when the device is created and another when it is read, so each of
    // the two statements has its own line; an expected message that does not come fails the test.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("seek")));
    std::unique_ptr<QIODevice> outside(beyond.createDevice());
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("seek")));
    QVERIFY(outside->read(10).isEmpty());

    const LumArchiveFile none(&archive, QStringLiteral("n"), 0, QDateTime(), QString(), QString(), QString(), 50, 0);
    std::unique_ptr<QIODevice> empty(none.createDevice());
    QVERIFY(empty->readAll().isEmpty());
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("ReadOnly device")));
    QCOMPARE(empty->write("x", 1), qint64(-1));
    // Asking for write access is answered with true, but the mode stays read only, so the return
    // value alone does not tell a caller that it may write.
    QVERIFY(empty->open(QIODevice::WriteOnly));
    QCOMPARE(empty->openMode(), QIODevice::OpenMode(QIODevice::ReadOnly));
}

// addLocalFile and addLocalDirectory report the bytes they add; a cancel
// fails the call with CanceledError and no archive appears.
void TestArchive::addLocalProgressAndCancel_data()
{
    QTest::addColumn<QString>("format");
    for (const char *format : {"tar", "zip", "7z"}) {
        QTest::newRow(format) << QString::fromLatin1(format);
    }
}

void TestArchive::addLocalProgressAndCancel()
{
    QFETCH(QString, format);
    QTemporaryDir tmp;
    const QString src = tmp.filePath(QStringLiteral("src"));
    QVERIFY(makeWideTree(src));
    // The sum over the regular files is what the handler must be told as the total for the whole
    // tree.
    const qint64 total = regularBytes(src);
    const QString file = tmp.filePath(QStringLiteral("a.") + format);
    {
        const std::unique_ptr<LumArchive> writer = archiveFor(format, file);
        ProgressLog log;
        writer->setProgressHandler(log.handler());
        QVERIFY(writer->open(QIODevice::WriteOnly));
        QVERIFY(writer->addLocalDirectory(src, QStringLiteral("tree")));
        const QString verdict = log.check(total);
        QVERIFY2(verdict.isEmpty(), qPrintable(verdict));
        // A fresh log, since the second call must report its own total, the size of the one file,
        // and not go on from the tree's count.
        ProgressLog one;
        writer->setProgressHandler(one.handler());
        QVERIFY(writer->addLocalFile(src + QStringLiteral("/d0/f0"), QStringLiteral("single")));
        const QString oneVerdict = one.check(QFileInfo(src + QStringLiteral("/d0/f0")).size());
        QVERIFY2(oneVerdict.isEmpty(), qPrintable(oneVerdict));
        // The logs are declared after the writer and are destroyed before it, so the writer should
        // keep no handler that came from them. It also keeps calls made during close() out of logs
        // already checked.
        writer->setProgressHandler(nullptr);
        QVERIFY2(writer->close(), qPrintable(writer->errorString()));
    }
    const std::unique_ptr<LumArchive> reader = archiveFor(format, file);
    QVERIFY(reader->open(QIODevice::ReadOnly));
    QVERIFY(reader->directory()->file(QStringLiteral("single")));

    // Canceling at 0 stops at the very first call, before one has been allowed to go on; canceling
    // at 2 stops once two have passed.
    for (const int cancelAt : {0, 2}) {
        const QString canceledFile = tmp.filePath(QStringLiteral("canceled%1.").arg(cancelAt) + format);
        {
            const std::unique_ptr<LumArchive> writer = archiveFor(format, canceledFile);
            ProgressLog canceling;
            canceling.cancelAt = cancelAt;
            writer->setProgressHandler(canceling.handler());
            QVERIFY(writer->open(QIODevice::WriteOnly));
            QVERIFY(!writer->addLocalDirectory(src, QString()));
            QCOMPARE(writer->error(), LumArchive::CanceledError);
            // The call that cancels is the last one: with cancelAt 2 the log holds three entries.
            QCOMPARE(canceling.calls.size(), cancelAt + 1);
            writer->setProgressHandler(nullptr);
            // The handler is gone by now, so this failure shows that the cancel is remembered by
            // the writer and not asked for again.
            QVERIFY(!writer->close());
        }
        QVERIFY(!QFileInfo::exists(canceledFile));
        // The name check alone would miss a temporary file; this also finds leftovers whose names
        // contain that of the canceled archive.
        QCOMPARE(topNames(tmp.path()).filter(QStringLiteral("canceled")), QStringList());
    }
}

void TestArchive::addLocalDirectoryDescribesLinksByLstat_data()
{
    QTest::addColumn<QString>("format");
    for (const char *format : {"tar", "zip", "7z"}) {
        QTest::newRow(format) << QString::fromLatin1(format);
    }
}

// A link is stored with its own time, whether its target exists or not,
// never with its target's.
void TestArchive::addLocalDirectoryDescribesLinksByLstat()
{
    QFETCH(QString, format);
    QTemporaryDir tmp;
    const QString src = tmp.filePath(QStringLiteral("src"));
    QVERIFY(LumTest::writeFile(src + QStringLiteral("/target"), "t"));
    // The target and the two links get three different times, so a link stored with its target's
    // time would show time 1 where 2 is expected.
    QVERIFY(setTime(src + QStringLiteral("/target"), storedTime(1)));
    QVERIFY(QFile::link(QStringLiteral("target"), src + QStringLiteral("/link")));
    QVERIFY(QFile::link(QStringLiteral("nowhere"), src + QStringLiteral("/dangling")));
    QVERIFY(setTime(src + QStringLiteral("/link"), storedTime(2)));
    QVERIFY(setTime(src + QStringLiteral("/dangling"), storedTime(3)));
    const QString file = tmp.filePath(QStringLiteral("a.") + format);
    // An empty string means success; otherwise it is the text shown when the check fails.
    const QString packed = packTree(format, QStringLiteral("ours"), src, file);
    QVERIFY2(packed.isEmpty(), qPrintable(packed));
    const std::unique_ptr<LumArchive> archive = archiveFor(format, file);
    QVERIFY(archive->open(QIODevice::ReadOnly));
    for (const auto &[name, target, time] : {std::tuple{"link", "target", 2}, std::tuple{"dangling", "nowhere", 3}}) {
        const LumArchiveEntry *entry = archive->directory()->entry(QLatin1String(name));
        QVERIFY2(entry, name);
        QCOMPARE(entry->symLinkTarget(), QLatin1String(target));
        QCOMPARE(entry->date().toSecsSinceEpoch(), storedTime(time));
    }
}

// The class is fully declared above, so main can stand here although some of its members are
// defined further down.
QTEST_GUILESS_MAIN(TestArchive)
void TestArchive::unreadableSourceKeepsArchive_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<bool>("append");
    const QList<std::pair<const char *, bool>> rows{{"tar", false}, {"tar", true}, {"tar.gz", false},
                                                    {"zip", false}, {"zip", true}, {"7z", false}};
    for (const auto &[suffix, append] : rows) {
        QTest::addRow("%s %s", suffix, append ? "append" : "new") << QString::fromLatin1(suffix) << append;
    }
}

void TestArchive::unreadableSourceKeepsArchive()
{
    QFETCH(QString, suffix);
    QFETCH(bool, append);
    QTemporaryDir tmp;
    const QString target = tmp.filePath(QStringLiteral("out.") + suffix);
    // Gives a new object on the same target at each call, so the old archive and the one that
    // fails do not share state. The prefix test sends both tar and tar.gz to LumTar.
    const auto makeArchive = [&]() -> std::unique_ptr<LumArchive> {
        if (suffix.startsWith(QLatin1String("tar"))) {
            return std::make_unique<LumTar>(target);
        }
        if (suffix == QLatin1String("zip")) {
            return std::make_unique<LumZip>(target);
        }
        return std::make_unique<Lum7Zip>(target);
    };
    {
        auto old = makeArchive();
        QVERIFY(old->open(QIODevice::WriteOnly));
        QVERIFY(old->writeFile(QStringLiteral("old.txt"), QByteArrayView("old contents")));
        QVERIFY(old->close());
    }
    const QByteArray before = LumTest::readFile(target);
    QVERIFY(!before.isEmpty());

    // The file shrinks while it is read (root reads a mode-000 file anyway).
    const QString src = tmp.filePath(QStringLiteral("src"));
    const QString shrinking = src + QStringLiteral("/big");
    QVERIFY(LumTest::writeFile(src + QStringLiteral("/a.txt"), "a"));
    QVERIFY(LumTest::writeFile(shrinking, QByteArray(3 * 1048576, 'x')));
    auto archive = makeArchive();
    bool shrunk = false;
    archive->setProgressHandler([&](qint64 done, qint64) {
        // a.txt holds a single byte, so a count of 1 MiB can be reached only while the big file is
        // being read. It is then cut to 100 bytes, once, leaving the reader short of the 3 MiB it
        // started on.
        if (done >= 1048576 && !shrunk) {
            shrunk = QFile::resize(shrinking, 100);
        }
        return true;
    });
    QVERIFY(archive->open(append ? QIODevice::ReadWrite : QIODevice::WriteOnly));
    QVERIFY(!archive->addLocalDirectory(src, QStringLiteral("src")));
    // Shows that the cut really took place; without it the failure above could have had another
    // cause.
    QVERIFY(shrunk);
    QCOMPARE(archive->error(), LumArchive::ReadError);
    QVERIFY2(archive->errorString().contains(shrinking), qPrintable(archive->errorString()));
    // The failed read must stick: close() fails as well, and still with the read error and the
    // file's name, so a caller who checks only close() learns the reason.
    QVERIFY(!archive->close());
    QCOMPARE(archive->error(), LumArchive::ReadError);
    QVERIFY2(archive->errorString().contains(shrinking), qPrintable(archive->errorString()));
    // The archive is destroyed before the target is compared, so anything its destructor does to
    // the files is covered too.
    archive.reset();
    QVERIFY(LumTest::readFile(target) == before);
    QCOMPARE(QDir(tmp.path()).entryList(QDir::Files), QStringList{QStringLiteral("out.") + suffix});
}

namespace {

// Members that compress to a few hundred KiB together, more than one block
// of every parallel coding.
QByteArray closeTestMember(int i)
{
    QByteArray data;
    quint32 x = quint32(i) * 2654435761u + 1;
    while (data.size() < 360 * 1024) {
        // Unsigned arithmetic wraps, which makes this a repeatable number sequence. For i = 0, x
        // goes from 1 to 1103527590; shifted right by 12 bits that gives 269415, and as bit 0x100
        // is clear a newline follows. Repeatable content matters because the test writes the
        // archive twice and relies on its size.
        x = x * 1103515245u + 12345u;
        data += QByteArray::number(x >> 12) + (x & 0x100 ? ' ' : '\n');
    }
    return data;
}

// Writes the close test's archive of `suffix` to `target` (a name) or into
// `device` (a tar suffix wraps it in its compression); true when every call
// up to close() succeeded.
struct CloseTestResult {
    bool ok = false; // every call succeeded
    bool closed = false; // close() returned true
    // Read after close(), so it also covers an error that arises only there.
    LumArchive::Error kind = LumArchive::NoError;
    QString text;
};

// The target name is used only when device is null. The same steps serve the unlimited run that
// measures the size and the limited run that must fail, so both write the same members.
CloseTestResult writeCloseTestArchive(const QString &suffix, int threads, const QString &target, QIODevice *device)
{
    // Declared before the archive and therefore destroyed after it: the archive holds a bare
    // pointer to this device and must not outlive it.
    std::unique_ptr<LumCompressionDevice> compressed;
    std::unique_ptr<LumArchive> archive;
    if (suffix.startsWith(QLatin1String("tar"))) {
        const auto type = LumCompressionDevice::compressionTypeForMimeType(
            suffix == QLatin1String("tar.gz")        ? QStringLiteral("application/x-gzip")
                : suffix == QLatin1String("tar.bz2") ? QStringLiteral("application/x-bzip")
                : suffix == QLatin1String("tar.xz")  ? QStringLiteral("application/x-xz")
                : suffix == QLatin1String("tar.zst") ? QStringLiteral("application/zstd")
                                                     : QString());
        if (device && type != LumCompressionDevice::NoCompression) {
            compressed = std::make_unique<LumCompressionDevice>(device, false, type);
            compressed->setThreadCount(threads);
            // From here on device means the compressing wrapper, so LumTar writes plain tar data
            // into it and the caller's device receives the compressed bytes.
            device = compressed.get();
        }
        archive = device ? std::make_unique<LumTar>(device) : std::make_unique<LumTar>(target);
    } else if (suffix == QLatin1String("zip")) {
        archive = device ? std::make_unique<LumZip>(device) : std::make_unique<LumZip>(target);
    } else {
        archive =
            device ? std::unique_ptr<LumArchive>(std::make_unique<Lum7Zip>(device)) : std::make_unique<Lum7Zip>(target);
    }
    archive->setThreadCount(threads);
    bool ok = archive->open(QIODevice::WriteOnly);
    // Stops at the first failure, as later members could only fail for the same reason.
    for (int i = 0; ok && i < 3; ++i) {
        // A fixed time: 7z packs its header, so the clock's could change the size.
        const QDateTime t = QDateTime::fromSecsSinceEpoch(1700000000);
        ok = archive->writeFile(QStringLiteral("m%1.txt").arg(i), closeTestMember(i), 0100644, QString(), QString(), t,
                                t, t);
    }
    CloseTestResult result;
    // Called even when a write has failed, because the test wants to see that close() reports the
    // earlier failure itself.
    result.closed = archive->close();
    result.ok = ok && result.closed;
    result.kind = archive->error();
    result.text = archive->errorString();
    return result;
}

} // namespace

void TestArchive::failingTargetFailsClose_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<int>("threads");
    QTest::addColumn<bool>("byName");
    QTest::addColumn<int>("cut"); // 0: after 600 bytes, 1: in the middle, 2: at the last byte
    const char *cuts[] = {"600 bytes", "middle", "last byte"};
    // Seven suffixes, two thread counts, two kinds of target and three cuts make 84 rows.
    for (const char *suffix : {"tar", "tar.gz", "tar.bz2", "tar.xz", "tar.zst", "zip", "7z"}) {
        for (int threads : {1, 4}) {
            for (bool byName : {false, true}) {
                for (int cut = 0; cut < 3; ++cut) {
                    QTest::addRow("%s, %d threads, %s, %s", suffix, threads, byName ? "file" : "device", cuts[cut])
                        << QString::fromLatin1(suffix) << threads << byName << cut;
                }
            }
        }
    }
}

// Every layer's failure reaches close(): the compression device over the
// caller's device, the save file under a format, the write-behind thread.
void TestArchive::failingTargetFailsClose()
{
    QFETCH(QString, suffix);
    QFETCH(int, threads);
    QFETCH(bool, byName);
    QFETCH(int, cut);

    QByteArray whole;
    {
        QBuffer buffer(&whole);
        // A first run without a limit gives the full size. It uses the row's own thread count,
        // since the way the work is divided may change the size of the packed data.
        const CloseTestResult written = writeCloseTestArchive(suffix, threads, QString(), &buffer);
        QVERIFY2(written.ok, qPrintable(written.text));
    }
    // For a whole of 100001 bytes the limits are 600, 50000 and 100000. The last leaves out a
    // single byte, so the failure comes as late as it can.
    const qint64 limit = cut == 0 ? 600 : cut == 1 ? whole.size() / 2 : whole.size() - 1;
    // If the archive fitted within the limit the second run would succeed and prove nothing.
    QVERIFY(limit < whole.size());

    QTemporaryDir tmp;
    const QString target = tmp.filePath(QStringLiteral("out.") + suffix);
    QByteArray stored;
    CloseTestResult result;
    if (byName) {
        QVERIFY(LumTest::writeFile(target, "old"));
        struct rlimit old;
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &old), 0);
        struct rlimit limited = old;
        // Only the soft limit is lowered; the hard one stays, so the process may raise it again
        // afterwards.
        limited.rlim_cur = rlim_t(limit);
        // Writing past the limit sends SIGXFSZ, which ends the process by default. With the signal
        // ignored the write fails with an error instead, and that is what the library has to
        // report.
        const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limited), 0);
        // No check stands between setting the limit and restoring it, apart from the one on
        // setrlimit() itself. A failing check returns from the function at once and would leave
        // the limit in force for the rows that follow.
        result = writeCloseTestArchive(suffix, threads, target, nullptr);
        ::setrlimit(RLIMIT_FSIZE, &old);
        ::signal(SIGXFSZ, oldHandler);
    } else {
        LimitedBuffer buffer(&stored, limit);
        result = writeCloseTestArchive(suffix, threads, QString(), &buffer);
        QVERIFY(stored.size() <= limit);
    }
    QVERIFY(!result.closed);
    QVERIFY(!result.ok);
    QCOMPARE(result.kind, LumArchive::WriteError);
    QVERIFY2(!result.text.isEmpty(), "close() failed without a reason");
    if (byName) {
        QCOMPARE(LumTest::readFile(target), QByteArray("old"));
        // Hidden files are listed as well, so a temporary file left by the failed save would be
        // found.
        QCOMPARE(QDir(tmp.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("out.") + suffix});
    }
}

#include "tst_core_writing.moc"

// The archive model: entry tree, life cycle, writing front end, extraction
// to disk and the limited device, through a small recording format.

#include "testutil.h"

#include <lum7zip.h>
#include <lumar.h>
#include <lumarchive.h>
#include <lumrcc.h>
#include <lumtar.h>
#include <lumzip.h>

#include <QBuffer>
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

namespace {

// Tests the archive model on two levels. RecordingArchive and BufferFile let a test build an entry
// tree by hand and see which writing calls the front end forwards, so the rules for tree, life
// cycle and extraction are tried without a real format. The later tests pack directories with
// LumTar, LumZip, Lum7Zip or the peer tools and extract them again. The helpers between them craft
// zip and tar bytes with unusual names, give source trees known modes and times, and compare trees
// on disk. ProgressLog is installed as progress handler and judges the calls it got.
struct Call {
    QString slot;
    // Empty for data and finish calls, which carry no name. addLocalFileAndDirectory() relies on
    // this to pick out the calls that belong to a named entry.
    QString name;
    // The announced size for a prepare call, the length of one chunk for a data call and the total
    // for a finish call; 0 for directories and links.
    qint64 size = 0;
    mode_t perm = 0;
    QDateTime mtime = QDateTime();
    QString user = QString();
    QString target = QString();
};

// Records every writing call; the bytes go to the device. Reading builds
// nothing: tests install entries themselves.
class RecordingArchive : public LumArchive
{
public:
    explicit RecordingArchive(const QString &fileName)
        : LumArchive(fileName)
    {
    }
    explicit RecordingArchive(QIODevice *dev)
        : LumArchive(dev)
    {
    }
    ~RecordingArchive() override
    {
        // Closing has to happen here: once this destructor has ended, the object is a plain
        // LumArchive and a virtual call could no longer reach closeArchive() of this class.
        if (isOpen()) {
            close();
        }
    }

    using LumArchive::findOrCreate;
    using LumArchive::findOrCreateParent;
    using LumArchive::reportProgress;
    using LumArchive::rootDir;
    using LumArchive::setErrorString;

    QList<Call> calls;
    // Turns doPrepareWriting() into a failure with the text "refused", which stands for a format
    // that rejects an entry before a byte is written.
    bool refusePrepare = false;
    bool failOpen = false;
    // closeArchive() writes a trailer, as real formats do.
    QByteArray trailer;

protected:
    bool openArchive(QIODevice::OpenMode) override { return !failOpen; }
    bool closeArchive() override
    {
        // With an empty trailer the first condition already decides, so neither mode() nor
        // device() is asked. That lets close() succeed after a failed prepare, when there may be
        // no device left to write to.
        return trailer.isEmpty() || !(mode() & QIODevice::WriteOnly) || device()->write(trailer) == trailer.size();
    }
    bool doWriteDir(const QString &name, const QString &user, const QString &, mode_t perm, const QDateTime &,
                    const QDateTime &mtime, const QDateTime &) override
    {
        calls.append({QStringLiteral("dir"), name, 0, perm, mtime, user});
        return true;
    }
    bool doWriteSymLink(const QString &name, const QString &target, const QString &user, const QString &, mode_t perm,
                        const QDateTime &, const QDateTime &mtime, const QDateTime &) override
    {
        calls.append({QStringLiteral("link"), name, 0, perm, mtime, user, target});
        return true;
    }
    bool doPrepareWriting(const QString &name, const QString &user, const QString &, qint64 size, mode_t perm,
                          const QDateTime &, const QDateTime &mtime, const QDateTime &) override
    {
        // Recorded before the refusal is decided, so a refused entry still shows up in the list of
        // calls.
        calls.append({QStringLiteral("prepare"), name, size, perm, mtime, user});
        if (refusePrepare) {
            setErrorString(QStringLiteral("refused"));
        }
        return !refusePrepare;
    }
    bool doWriteData(const char *data, qint64 size) override
    {
        // Logs the chunk as it arrives and then leaves the real writing to the base class. A test
        // can therefore check both how the data was cut up and what reached the device.
        calls.append({QStringLiteral("data"), QString(), size, 0});
        return LumArchive::doWriteData(data, size);
    }
    bool doFinishWriting(qint64 size) override
    {
        calls.append({QStringLiteral("finish"), QString(), size, 0});
        return true;
    }
};

// A file entry whose bytes come from a buffer of the test, so extraction can
// be tried on trees that no real format would produce.
class BufferFile : public LumArchiveFile
{
public:
    // The position goes to the base class together with the size of the buffer, but no byte is
    // read from it, since data() and createDevice() are both overridden. Tests are free to choose
    // it: to vary the order of entries, or to give two entries the same position.
    BufferFile(LumArchive *archive, const QString &name, int perm, const QByteArray &bytes, qint64 pos,
               const QString &link = QString())
        : LumArchiveFile(archive, name, perm, QDateTime(), QString(), QString(), link, pos, bytes.size())
        , m_bytes(bytes)
    {
    }
    QByteArray data() const override { return m_bytes; }
    // The caller owns the device it gets. The buffer must be filled before it is opened, because
    // QBuffer ignores setData() while open.
    QIODevice *createDevice() const override
    {
        auto *buffer = new QBuffer;
        buffer->setData(m_bytes);
        buffer->open(QIODevice::ReadOnly);
        return buffer;
    }

private:
    QByteArray m_bytes;
};

LumArchiveDirectory *newDir(LumArchive *a, const QString &name)
{
    // 040755 is the directory type bit 040000 together with the permissions 0755. The result
    // belongs to nobody until the caller adds it to a tree.
    return new LumArchiveDirectory(a, name, 040755, QDateTime(), QString(), QString(), QString());
}

// A stored zip with one member per name, names flagged UTF-8 so that a NUL
// byte survives decoding.
QByteArray craftZip(const QList<std::pair<QByteArray, QByteArray>> &members)
{
    // Low byte first: 0x0800 is appended as 00 08. Shifting and masking make the result
    // independent of the byte order of the machine.
    auto le16 = [](QByteArray *out, quint16 v) { out->append(char(v & 0xFF)).append(char(v >> 8)); };
    // Low half first, through le16: 0x04034b50 comes out as 50 4b 03 04, the "PK" signature of a
    // local header.
    auto le32 = [&](QByteArray *out, quint32 v) {
        le16(out, quint16(v & 0xFFFF));
        le16(out, quint16(v >> 16));
    };
    QByteArray local;
    QByteArray central;
    for (const auto &[name, data] : members) {
        // Taken before anything of this member is appended, so it is the place where its local
        // header will start: 0 for the first member. The central record stores it below.
        const quint32 offset = quint32(local.size());
        const quint32 crc = LumTest::crc32(data);
        // The local header and the central record share most of their fields in the same order, so
        // one pass writes each of them, and the parts that differ are guarded by isCentral. The
        // local record comes first and is followed by the member's data.
        for (QByteArray *out : {&local, &central}) {
            const bool isCentral = out == &central;
            le32(out, isCentral ? 0x02014b50 : 0x04034b50);
            if (isCentral) {
                // The high byte 3 names Unix as the system that made the entry, which tells a
                // reader that the external attributes further down hold a Unix mode. The low byte
                // is version 2.0.
                le16(out, (3 << 8) | 20);
            }
            le16(out, 20);
            // Bit 11 declares the name to be UTF-8. Without it a reader may decode the name with
            // another character set.
            le16(out, 0x800);
            // Method 0 is "stored": the data follows as it is, which is why the compressed and the
            // plain size below are the same number.
            le16(out, 0);
            le16(out, 0);
            // A DOS date packs year since 1980, month and day as year << 9 | month << 5 | day.
            // 0x21 is 0, 1 and 1, the first day the format can express; a plain 0 would have month
            // and day 0.
            le16(out, 0x21);
            le32(out, crc);
            le32(out, quint32(data.size()));
            le32(out, quint32(data.size()));
            le16(out, quint16(name.size()));
            le16(out, 0);
            if (isCentral) {
                le16(out, 0);
                le16(out, 0);
                le16(out, 0);
                // A Unix mode sits in the upper 16 bits of the external attributes; 0100644 is a
                // regular file with permissions 0644.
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
    // Four zero bytes cover two 16-bit fields, the number of this disk and of the disk where the
    // central directory starts.
    le32(&zip, 0);
    // Written twice because the end record has one count for this disk and one for the whole
    // archive, equal in a single file.
    le16(&zip, quint16(members.size()));
    le16(&zip, quint16(members.size()));
    le32(&zip, quint32(central.size()));
    // The central directory begins right behind the local part, so the size of that part is its
    // offset.
    le32(&zip, quint32(local.size()));
    le16(&zip, 0);
    return zip;
}

QByteArray tarHeader(const QByteArray &name, char type, qint64 size, const QByteArray &link = QByteArray())
{
    // Starting from zeros gives every field its terminating NUL as long as the text put into it is
    // shorter than the field, and leaves the unused fields empty.
    QByteArray h(512, '\0');
    auto put = [&h](int at, const QByteArray &field) { h.replace(at, field.size(), field); };
    // The name field has 100 bytes; cutting at 99 leaves the last one as NUL.
    put(0, name.left(99));
    put(100, "0000644");
    put(108, "0000000");
    put(116, "0000000");
    // Sizes are octal text of 11 digits, followed here by a NUL from the fill: 4 becomes
    // "00000000004" and 512 becomes "00000001000".
    put(124, QByteArray::number(size, 8).rightJustified(11, '0'));
    put(136, "00000000000");
    h[156] = type;
    put(157, link.left(99));
    // The magic includes its NUL, so the length is given; a plain literal would be cut to five
    // characters.
    put(257, QByteArray("ustar\0", 6));
    put(263, "00");
    // The checksum is defined over a header whose own checksum field holds eight spaces. They must
    // be in place before the sum is taken and are overwritten afterwards.
    put(148, "        ");
    uint sum = 0;
    for (const char c : std::as_const(h)) {
        // The cast matters for name bytes above 127: summed as signed char they would lower the
        // result.
        sum += uchar(c);
    }
    // Six octal digits, a NUL and a space fill the eight bytes exactly. This must stay the last
    // change to the header, since a later one would make the sum wrong.
    put(148, QByteArray::number(sum, 8).rightJustified(6, '0') + QByteArray("\0 ", 2));
    return h;
}

QByteArray tarPadded(const QByteArray &data)
{
    // The outer remainder handles data that already fills its blocks: 4 bytes get 508 of padding,
    // while 512 or 0 bytes get none instead of a whole extra block.
    return data + QByteArray((512 - data.size() % 512) % 512, '\0');
}

// A pax record "len key=value\n"; len counts itself.
QByteArray paxRecord(const QByteArray &key, const QByteArray &value)
{
    const QByteArray body = ' ' + key + '=' + value + '\n';
    // The search starts at the smallest possible length, one digit plus the body, and grows until
    // the number fits its own digits. For "path" and "x" the body has 8 bytes and 9 fits at once.
    // With a 9-byte body, 10 would need 2 + 9 = 11 bytes, so the loop moves on to 11, which fits.
    qsizetype len = body.size() + 1;
    while (QByteArray::number(len).size() + body.size() != len) {
        ++len;
    }
    return QByteArray::number(len) + body;
}

// A tar whose member's name (or, for a hard link, its link target) comes
// from a pax record holding payload.
QByteArray craftPaxTar(const QByteArray &payload, bool hardLink)
{
    // An ordinary member called "victim" comes first, so that the archive holds a good entry
    // before the one with the crafted name or target.
    QByteArray tar = tarHeader("victim", '0', 4) + tarPadded("mine");
    const QByteArray records = paxRecord(hardLink ? "linkpath" : "path", payload);
    // A header of type 'x' describes the member right after it and replaces the fields it names.
    // The order of these two statements is therefore what ties the record to the placeholder.
    tar += tarHeader("PaxHeaders/x", 'x', records.size()) + tarPadded(records);
    // A hard link has size 0 and no data blocks after its header; the regular file announces 4
    // bytes and is followed by "evil" padded to a block.
    tar += hardLink ? tarHeader("hl", '1', 0, "placeholder") : tarHeader("placeholder", '0', 4) + tarPadded("evil");
    // Two zero blocks of 512 bytes mark the end of a tar.
    return tar + QByteArray(1024, '\0');
}

// A GNU long-name record carrying payload, then the member it names.
QByteArray craftGnuLongNameTar(const QByteArray &payload)
{
    QByteArray tar = tarHeader("victim", '0', 4) + tarPadded("mine");
    // The long name is stored as the data of a member of type 'L' and counts its closing NUL,
    // hence the 1 added to the size. It names the member that follows, whatever that one's own
    // header says.
    tar += tarHeader("././@LongLink", 'L', payload.size() + 1) + tarPadded(payload + '\0');
    tar += tarHeader("placeholder", '0', 4) + tarPadded("evil");
    return tar + QByteArray(1024, '\0');
}

// Every path below dir except those below skip, for showing what appeared.
QStringList pathsBelow(const QString &dir, const QString &skip)
{
    QStringList result;
    // Hidden and system entries are asked for as well; the system filter is what makes QDir list
    // dangling links and special files, which would otherwise go unnoticed here.
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // The slash is added before comparing prefixes, so that with "dest" to skip, a neighbour
        // called "dest2" is still reported.
        if (path != skip && !path.startsWith(skip + QLatin1Char('/'))) {
            result.append(QDir(dir).relativeFilePath(path));
        }
    }
    // The iterator promises no order, so sorting is needed before the result can be compared with
    // a fixed list.
    result.sort();
    return result;
}

} // namespace

// The slots share no state: the class has no fields, and each test makes the archives and
// temporary directories it needs. A slot ending in _data fills the table for the slot of the same
// name, which QTest then calls once per row.
class TestArchive : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void entryTreeAddAndRemove();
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
    void saveFileReplacedOnlyOnClose();
    void saveFileUntouchedAfterFailedPrepare();
    void frontEndForwarding();
    void addLocalFileAndDirectory();
    void limitedDevice();
    void extractTree();
    void extractNonRecursive();
    void extractRedirectsOutsideDirectories();
    void extractNeverFollowsArchiveLinks();
    void extractNeverFollowsExistingLinks();
    void extractKeepsDirectoriesOfSharedPositions();
    void extractFailsOnDirectoryInTheWay();
    void extractRefusesUnsafeNames_data();
    void extractRefusesUnsafeNames();

    // Choosing the class for a file.
    void archiveForFile_data();
    void archiveForFile();
    // Extraction options, progress, failures and threads.
    void extractModesAndTimes_data();
    void extractModesAndTimes();
    void extractSingleLinks_data();
    void extractSingleLinks();
    void extractRestoresOwnership();
    void extractProgressAndCancel_data();
    void extractProgressAndCancel();
    void addLocalProgressAndCancel_data();
    void addLocalProgressAndCancel();
    void extractSameWithThreads_data();
    void extractSameWithThreads();
    void extractFailures_data();
    void extractFailures();
    void extractToUnwritableDestination();
    void extractKeepGoingCountsFailures();
    void addLocalDirectoryDescribesLinksByLstat_data();
    void addLocalDirectoryDescribesLinksByLstat();
};

void TestArchive::entryTreeAddAndRemove()
{
    RecordingArchive archive(QStringLiteral("unused"));
    LumArchiveDirectory *root = archive.rootDir();
    auto *first =
        new LumArchiveFile(&archive, QStringLiteral("a"), 0100644, QDateTime(), QString(), QString(), QString(), 0, 0);
    QVERIFY(root->addEntryV2(first));
    // The expected warning has to be announced before the call that causes it. QTest also fails
    // the test if an announced message does not come, so this checks that the warning is given.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("has entry.*already")));
    // The name decides, not the kind of entry: a directory "a" is turned away because a file "a"
    // is there, and the file stays in place.
    QVERIFY(!root->addEntryV2(newDir(&archive, QStringLiteral("a"))));
    QCOMPARE(root->entry(QStringLiteral("a")), first);

    // Null has to be accepted quietly; no warning is announced for this call.
    root->removeEntry(nullptr);
    root->removeEntry(first);
    QCOMPARE(root->entry(QStringLiteral("a")), nullptr);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("has no entry with name")));
    // The entry has left the directory but still exists, so removing it again may only warn and
    // must not touch it.
    root->removeEntry(first);

    // A detached entry can live on in another directory.
    LumArchiveDirectory *other = newDir(&archive, QStringLiteral("other"));
    QVERIFY(root->addEntryV2(other));
    QVERIFY(other->addEntryV2(first));
    QCOMPARE(root->entry(QStringLiteral("other/a")), first);

    // Same name, different object. removeEntry() has to compare the entry itself and not only its
    // name, or it would throw out the real "a".
    auto *impostor =
        new LumArchiveFile(&archive, QStringLiteral("a"), 0, QDateTime(), QString(), QString(), QString(), 0, 0);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("has another entry for name")));
    other->removeEntry(impostor);
    // The impostor never entered a tree, so nobody else would free it.
    delete impostor;
    QCOMPARE(other->entry(QStringLiteral("a")), first);
}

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
    // The empty part between the two slashes is skipped.
    QTest::newRow("double slash") << "d//b"
                                  << "b";
    // Dots are resolved on the text of the path before the lookup: "a" is a file and could not be
    // walked through, yet "a/.." cancels out and "d/b" is left.
    QTest::newRow("dot dot cancels") << "a/../d/b"
                                     << "b";
    QTest::newRow("dot dot alone") << ".."
                                   << "";
    // Cancelling everything gives null, not the root; the root is found by "/" in the first row.
    QTest::newRow("a dot dot") << "a/.."
                               << "";
    // A lookup that would have to go below a file ends in null instead of returning the file.
    QTest::newRow("through a file") << "a/x"
                                    << "";
    QTest::newRow("nested") << "d/b"
                            << "b";
    QTest::newRow("missing") << "d/zz"
                             << "";
}

void TestArchive::pathResolution()
{
    QFETCH(QString, path);
    QFETCH(QString, expected);
    RecordingArchive archive(QStringLiteral("unused"));
    LumArchiveDirectory *root = archive.rootDir();
    // The tree for all rows holds a file "a", a directory "d" and, inside it, a directory "b".
    root->addEntry(
        new LumArchiveFile(&archive, QStringLiteral("a"), 0100644, QDateTime(), QString(), QString(), QString(), 0, 3));
    LumArchiveDirectory *d = newDir(&archive, QStringLiteral("d"));
    root->addEntry(d);
    d->addEntry(newDir(&archive, QStringLiteral("b")));

    const LumArchiveEntry *found = root->entry(path);
    if (expected.isEmpty()) {
        QCOMPARE(found, nullptr);
    } else if (expected == QLatin1String("<root>")) {
        QCOMPARE(found, root);
    } else {
        QVERIFY(found);
        QCOMPARE(found->name(), expected);
    }
    // file() gives null for a directory, although entry() finds one under the same name.
    QCOMPARE(root->file(QStringLiteral("d")), nullptr);
    QVERIFY(root->file(QStringLiteral("a")));
}

void TestArchive::fileDataReadsFromDevice()
{
    QByteArray bytes("0123456789abcdef");
    QBuffer buffer(&bytes);
    RecordingArchive archive(&buffer);
    QVERIFY(archive.open(QIODevice::ReadOnly));
    // Position 4 and size 6 select the bytes 4 to 9, and since each byte of the buffer is its own
    // index as a hex digit, the expected text is "456789".
    const LumArchiveFile slice(&archive, QStringLiteral("s"), 0, QDateTime(), QString(), QString(), QString(), 4, 6);
    QCOMPARE(slice.data(), QByteArray("456789"));
    // The entry claims 100 bytes from position 12, but only 4 exist. data() returns those 4
    // instead of failing or padding.
    const LumArchiveFile pastEnd(&archive, QStringLiteral("p"), 0, QDateTime(), QString(), QString(), QString(), 12,
                                 100);
    QCOMPARE(pastEnd.data(), QByteArray("cdef"));
    buffer.seek(0);
    const LumArchiveFile empty(&archive, QStringLiteral("e"), 0, QDateTime(), QString(), QString(), QString(), 5, 0);
    QVERIFY(empty.data().isEmpty());
    // The device is built after other reads have moved the shared buffer around and has to find
    // its own start again.
    std::unique_ptr<QIODevice> dev(slice.createDevice());
    QCOMPARE(dev->readAll(), QByteArray("456789"));
}

void TestArchive::findOrCreate()
{
    RecordingArchive archive(QStringLiteral("unused"));
    LumArchiveDirectory *root = archive.rootDir();
    LumArchiveDirectory *c = archive.findOrCreate(QStringLiteral("a/b/c"));
    QVERIFY(c);
    QCOMPARE(c->name(), QStringLiteral("c"));
    // A second call with the same path must return the same object; a fresh one would mean that
    // the earlier directory and its contents were replaced.
    QCOMPARE(archive.findOrCreate(QStringLiteral("a/b/c")), c);
    QCOMPARE(root->entry(QStringLiteral("a/b/c")), c);
    const LumArchiveEntry *a = root->entry(QStringLiteral("a"));
    // Directories made on the way to the target take permissions, user and group from the root and
    // have no date, because no archive member describes them.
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

    root->addEntry(new LumArchiveFile(&archive, QStringLiteral("full"), 0100644, QDateTime(), QString(), QString(),
                                      QString(), 0, 5));
    root->addEntry(new LumArchiveFile(&archive, QStringLiteral("empty"), 0100644, QDateTime(), QString(), QString(),
                                      QString(), 0, 0));
    // A file with content cannot turn into a directory: the call warns and returns null. A file of
    // size 0 gives way, so after the next call "empty" is a directory holding "x".
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("is normal file, but there are file paths")));
    QCOMPARE(archive.findOrCreate(QStringLiteral("full/x")), nullptr);
    LumArchiveDirectory *x = archive.findOrCreate(QStringLiteral("empty/x"));
    QVERIFY(x);
    QVERIFY(root->entry(QStringLiteral("empty"))->isDirectory());
}

void TestArchive::findOrCreateNestingLimit()
{
    // Builds a path of the given number of parts: 3 gives "d/d/d".
    auto nested = [](int levels) {
        QStringList parts;
        for (int i = 0; i < levels; ++i) {
            parts.append(QStringLiteral("d"));
        }
        return parts.join(QLatin1Char('/'));
    };
    RecordingArchive archive(QStringLiteral("unused"));
    // The limit is tested from both sides: 2501 levels still work, one more gives null and a
    // warning. A second archive is used so that the directories made here cannot shorten the work
    // of the second call.
    QVERIFY(archive.findOrCreate(nested(2501)));
    RecordingArchive other(QStringLiteral("unused"));
    QTest::ignoreMessage(QtWarningMsg, "path recursion limit exceeded, bailing out");
    QCOMPARE(other.findOrCreate(nested(2502)), nullptr);
}

void TestArchive::findOrCreateAfterRemoval()
{
    // findOrCreate() continues from the directory it gave last; that one
    // may be gone by the next call.
    RecordingArchive archive(QStringLiteral("unused"));
    LumArchiveDirectory *root = archive.rootDir();
    LumArchiveDirectory *b = archive.findOrCreate(QStringLiteral("a/b"));
    QVERIFY(b);
    // entry() hands out const pointers while removing and deleting need a mutable one, hence the
    // cast.
    LumArchiveEntry *a = const_cast<LumArchiveEntry *>(root->entry(QStringLiteral("a")));
    root->removeEntry(a);
    delete a;
    // The path given last, "a/b", is a prefix of this one. If the directory remembered for it were
    // used without noticing the removal, the new "c" would be hung into freed memory; instead the
    // whole chain has to be built anew.
    LumArchiveDirectory *c = archive.findOrCreate(QStringLiteral("a/b/c"));
    QVERIFY(c);
    QCOMPARE(root->entry(QStringLiteral("a/b/c")), c);

    // Moved elsewhere: the old path no longer leads to it.
    LumArchiveEntry *moved = const_cast<LumArchiveEntry *>(root->entry(QStringLiteral("a/b")));
    static_cast<LumArchiveDirectory *>(const_cast<LumArchiveEntry *>(root->entry(QStringLiteral("a"))))
        ->removeEntry(moved);
    // Now "b", with "c" inside, lives below "x". Nothing was deleted this time, so a stale
    // shortcut would return a valid object from the wrong place.
    archive.findOrCreate(QStringLiteral("x"))->addEntry(moved);
    LumArchiveDirectory *again = archive.findOrCreate(QStringLiteral("a/b/c"));
    // Had the old position been trusted, the same "c" would come back. A different pointer shows
    // that "a/b/c" was created again, and the next check that the moved one is still reachable
    // under its new path.
    QVERIFY(again && again != c);
    QCOMPARE(root->entry(QStringLiteral("x/b/c")), c);
    // Leading and trailing slashes make no difference to the directory found.
    QCOMPARE(archive.findOrCreate(QStringLiteral("/x/b/c/")), c);
}

void TestArchive::entriesInInsertionOrder()
{
    RecordingArchive archive(QStringLiteral("unused"));
    LumArchiveDirectory *root = archive.rootDir();
    QStringList expected;
    QList<LumArchiveEntry *> added;
    for (int i = 0; i < 40; ++i) {
        // Names whose hash order is not their order.
        const QString name = QStringLiteral("n%1").arg((i * 7919) % 1000);
        auto *e = new LumArchiveFile(&archive, name, 0100644, QDateTime(), QString(), QString(), QString(), i, 0);
        QVERIFY(root->addEntryV2(e));
        added.append(e);
        expected.append(name);
    }
    QCOMPARE(root->entries(), expected);
    // Remove most of them (the list compacts on the way), and replace one:
    // a replacement goes to the end, as a later archive member does.
    for (int i = 0; i < 30; ++i) {
        // Entry 3, "n757", stays behind among the removed ones. It checks that a survivor from the
        // removed stretch keeps its place before the last ten.
        if (i == 3) {
            continue;
        }
        root->removeEntry(added.at(i));
        delete added.at(i);
    }
    // Ten names from index 30 on are left, and "n757" goes in front of them, since it was added
    // earlier than any of these.
    expected = expected.mid(30);
    expected.prepend(QStringLiteral("n%1").arg((3 * 7919) % 1000));
    QCOMPARE(root->entries(), expected);
    const QString replaced = expected.at(0);
    root->removeEntry(added.at(3));
    delete added.at(3);
    // Adding the name again after its removal counts as a new insertion, so "n757" moves from the
    // first place to the last, and it is now a directory.
    root->addEntry(new LumArchiveDirectory(&archive, replaced, 040755, QDateTime(), QString(), QString(), QString()));
    expected.removeFirst();
    expected.append(replaced);
    QCOMPARE(root->entries(), expected);
    for (const QString &name : std::as_const(expected)) {
        // Order and lookup are checked separately: after the list was compacted, each name must
        // still lead to the entry of that name.
        QVERIFY(root->entry(name));
        QCOMPARE(root->entry(name)->name(), name);
    }
    QVERIFY(root->entry(replaced)->isDirectory());
}

void TestArchive::rootDirectory()
{
    RecordingArchive archive(QStringLiteral("unused"));
    const LumArchiveDirectory *root = archive.directory();
    QCOMPARE(root->name(), QStringLiteral("/"));
    // 0x41FF is 040777 in octal, the directory type bit with all nine permission bits.
    QCOMPARE(root->permissions(), mode_t(0x41FF));
    QVERIFY(!root->date().isValid());
    QVERIFY(root->symLinkTarget().isEmpty());
    QVERIFY(!root->user().isEmpty());
    // The expected names come from the id command, so the test holds for whatever user runs it.
    QCOMPARE(root->user(), LumTest::shell(QStringLiteral("id -un")).trimmed());
    QCOMPARE(root->group(), LumTest::shell(QStringLiteral("id -gn")).trimmed());
}

// Makes dateTimeFromSeconds() callable from the test through a using-declaration; it is called on
// the class, without an object.
class DateProbe : public RecordingArchive
{
public:
    using LumArchive::dateTimeFromSeconds;
    using RecordingArchive::RecordingArchive;
};

void TestArchive::dateTimeFromSeconds()
{
    // The highest 32-bit value means "no time" and gives an invalid date instead of one far in the
    // future.
    QVERIFY(!DateProbe::dateTimeFromSeconds(0xFFFFFFFFu).isValid());
    QCOMPARE(DateProbe::dateTimeFromSeconds(0).toSecsSinceEpoch(), 0);
    // 2147483648 is 2^31, one more than a signed 32-bit number can hold. Read as signed it would
    // land before 1970, so this pins the unsigned reading.
    QCOMPARE(DateProbe::dateTimeFromSeconds(2147483648u).toSecsSinceEpoch(), qint64(2147483648));
}

void TestArchive::lifecycleErrors()
{
    QTemporaryDir tmp;
    RecordingArchive missing(tmp.filePath(QStringLiteral("missing")));
    QCOMPARE(missing.errorString(), QStringLiteral("Unknown error"));
    QVERIFY(!missing.open(QIODevice::ReadOnly));
    // The number in the text is the open mode: QIODevice::ReadOnly has the value 1.
    QCOMPARE(missing.errorString(), QStringLiteral("Could not open device in mode 1"));

    RecordingArchive truncating(tmp.filePath(QStringLiteral("t")));
    QVERIFY(!truncating.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // WriteOnly is 2 and Truncate is 8, which makes the 10 in the text. On a file name the
    // combination is refused, whereas the same mode is let through below when the archive works on
    // a device.
    QCOMPARE(truncating.errorString(), QStringLiteral("Unsupported mode 10"));

    QBuffer buffer;
    RecordingArchive onDevice(&buffer);
    QVERIFY(onDevice.open(QIODevice::WriteOnly | QIODevice::Truncate)); // the format decides
    QVERIFY(onDevice.close());
    // Closing the archive closes the device it was given, too.
    QVERIFY(!buffer.isOpen());
    QVERIFY(!onDevice.close());
    QCOMPARE(onDevice.errorString(), QStringLiteral("Archive already closed"));
    // An archive on a device can be used once: after close() it has neither a name nor a device to
    // open again, and the error says so. An archive on a file name has no such limit, see
    // reopenRebuildsTree().
    QVERIFY(!onDevice.open(QIODevice::ReadOnly));
    QCOMPARE(onDevice.errorString(), QStringLiteral("No filename or device was specified"));

    QTest::ignoreMessage(QtWarningMsg, "LumArchive: No file name specified");
    // Both constructors warn about missing input but still leave an object that can be asked; the
    // failure is reported by open().
    RecordingArchive unnamed{QString()};
    QTest::ignoreMessage(QtWarningMsg, "LumArchive: Null device specified");
    RecordingArchive nodevice(static_cast<QIODevice *>(nullptr));
    QVERIFY(!nodevice.open(QIODevice::ReadOnly));
    QCOMPARE(nodevice.errorString(), QStringLiteral("No filename or device was specified"));
}

void TestArchive::reopenRebuildsTree()
{
    QTemporaryDir tmp;
    const QString path = tmp.filePath(QStringLiteral("f"));
    QVERIFY(LumTest::writeFile(path, "x"));
    RecordingArchive archive(path);
    QVERIFY(archive.open(QIODevice::ReadOnly));
    // This directory exists in memory only, not in the file, so it can tell an old tree from a
    // newly built one.
    archive.findOrCreate(QStringLiteral("made"));
    QVERIFY(archive.directory()->entry(QStringLiteral("made")));
    // Opening without closing first is allowed. It leaves the archive open with a fresh tree, in
    // which "made" is gone.
    QVERIFY(archive.open(QIODevice::ReadOnly));
    QVERIFY(archive.isOpen());
    QCOMPARE(archive.directory()->entry(QStringLiteral("made")), nullptr);
}

void TestArchive::saveFileReplacedOnlyOnClose()
{
    QTemporaryDir tmp;
    const QString path = tmp.filePath(QStringLiteral("target"));
    QVERIFY(LumTest::writeFile(path, "old"));
    RecordingArchive archive(path);
    QVERIFY(archive.open(QIODevice::WriteOnly));
    QVERIFY(archive.writeFile(QStringLiteral("f"), QByteArrayView("new bytes")));
    // The new bytes are not visible under the real name before close(). Until then a reader, or a
    // crash, meets the old file.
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
    archive.refusePrepare = true;
    QVERIFY(archive.open(QIODevice::WriteOnly));
    QVERIFY(!archive.writeFile(QStringLiteral("f"), QByteArrayView("new")));
    QCOMPARE(archive.errorString(), QStringLiteral("refused"));
    // Nothing may be written anywhere once the save file is gone.
    QVERIFY(!archive.writeData(QByteArrayView("more")));
    // close() itself succeeds: the failure was already reported by writeFile(), and there is
    // nothing left to put in place.
    QVERIFY(archive.close());
    QCOMPARE(LumTest::readFile(path), QByteArray("old"));
    // The listing proves that no temporary file was left beside the target.
    QCOMPARE(QDir(tmp.path()).entryList(QDir::Files), QStringList{QStringLiteral("target")});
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
    // Seven calls: one for the directory, one for the link, prepare and finish for the empty file,
    // and prepare, data and finish for the full one.
    QCOMPARE(archive.calls.size(), 7);
    // 0x41ED is 040755: writeDir() was given 0755 and added the directory type bit. The link below
    // gets its 0777 passed on unchanged.
    QCOMPARE(archive.calls[0].perm, mode_t(0x41ED));
    QCOMPARE(archive.calls[1].perm, mode_t(0777));
    QCOMPARE(archive.calls[2].slot, QStringLiteral("prepare"));
    QCOMPARE(archive.calls[2].size, 0);
    QCOMPARE(archive.calls[3].slot, QStringLiteral("finish")); // no data call for empty files
    QCOMPARE(archive.calls[5].slot, QStringLiteral("data"));
    // The finish call carries the number of bytes of the file, 3 for "abc".
    QCOMPARE(archive.calls[6].size, 3);
    QCOMPARE(buffer.data(), QByteArray("abc"));
}

void TestArchive::addLocalFileAndDirectory()
{
    QTemporaryDir tmp;
    const QString src = tmp.filePath(QStringLiteral("src"));
    QVERIFY(LumTest::writeFile(src + QStringLiteral("/a/b.txt"), "b"));
    QVERIFY(LumTest::writeFile(src + QStringLiteral("/.h"), "hidden"));
    QByteArray big(3 * 1048576, 'x');
    QVERIFY(LumTest::writeFile(src + QStringLiteral("/big"), big));
    // Two links, one to a directory and one to nothing. Both have to be stored as links; the walk
    // must neither descend into "dirlink" nor give up on "gone".
    QVERIFY(QFile::link(QStringLiteral("a"), src + QStringLiteral("/dirlink")));
    QVERIFY(QFile::link(QStringLiteral("nowhere"), src + QStringLiteral("/gone")));
    // A named pipe is neither file, directory nor link. Opening it for reading would block until
    // someone writes, so the walk has to pass it by; it does not appear in the expected calls.
    QVERIFY(::mkfifo(QFile::encodeName(src + QStringLiteral("/fifo")).constData(), 0644) == 0);
    QVERIFY(LumTest::writeFile(src + QStringLiteral("/secret"), "s"));
    QFile::setPermissions(src + QStringLiteral("/secret"), QFileDevice::Permissions());

    QBuffer buffer;
    RecordingArchive archive(&buffer);
    QVERIFY(archive.open(QIODevice::WriteOnly));
    // addLocalFile() is for regular files, so a directory is refused with a text naming the path.
    QVERIFY(!archive.addLocalFile(src + QStringLiteral("/a"), QStringLiteral("a")));
    QCOMPARE(archive.errorString(),
             QStringLiteral("%1 doesn't exist or is not a regular file.").arg(src + QStringLiteral("/a")));
    QVERIFY(!archive.addLocalDirectory(tmp.filePath(QStringLiteral("nope")), QString()));
    QCOMPARE(archive.errorString(),
             QStringLiteral("Directory %1 does not exist").arg(tmp.filePath(QStringLiteral("nope"))));

    // Forget what the two failed calls may have recorded, so that the list below comes from the
    // walk alone.
    archive.calls.clear();
    // An unreadable file fails the call, naming it, and the walk goes on
    // (root reads it anyway).
    const bool asRoot = geteuid() == 0;
    QCOMPARE(archive.addLocalDirectory(src, QString()), asRoot);
    if (!asRoot) {
        QVERIFY2(archive.errorString().contains(src + QStringLiteral("/secret")), qPrintable(archive.errorString()));
    }
    QStringList seen;
    int bigChunks = 0;
    for (const Call &call : std::as_const(archive.calls)) {
        // Data and finish calls have no name and are left out, which reduces the list to one line
        // per entry.
        if (!call.name.isEmpty()) {
            seen.append(call.slot + QLatin1Char(' ') + call.name);
        }
        if (call.slot == QLatin1String("data") && call.size == 1048576) {
            ++bigChunks;
        }
    }
    // Sorted by name, with a directory directly before its contents. "fifo" is missing for every
    // user; "secret" appears only where it could be read, so an unreadable file does not even get
    // as far as a prepare call.
    QStringList expected{QStringLiteral("prepare .h"),      QStringLiteral("dir a"),
                         QStringLiteral("prepare a/b.txt"), QStringLiteral("prepare big"),
                         QStringLiteral("link dirlink"),    QStringLiteral("link gone")};
    if (asRoot) {
        expected.append(QStringLiteral("prepare secret"));
    }
    QCOMPARE(seen, expected);
    // The file of 3 * 1048576 bytes arrives in three full chunks, so a large file is not loaded in
    // one piece.
    QCOMPARE(bigChunks, 3);
    const auto dirCall = std::find_if(archive.calls.cbegin(), archive.calls.cend(),
                                      [](const Call &c) { return c.slot == QLatin1String("dir"); });
    QVERIFY(dirCall != archive.calls.cend());
    // Bit 0x4000 marks a directory; it must be present in the mode taken from the disk.
    QCOMPARE(dirCall->perm & 0x4000, mode_t(0x4000));
}

void TestArchive::limitedDevice()
{
    QByteArray bytes(200, 0);
    for (int i = 0; i < 200; ++i) {
        // Each byte holds its own index, so a wrong offset shows in the values read.
        bytes[i] = char(i);
    }
    QBuffer buffer(&bytes);
    RecordingArchive archive(&buffer);
    QVERIFY(archive.open(QIODevice::ReadOnly));
    // The entry covers the bytes 100 to 109 of the buffer; its device must behave like a file of
    // 10 bytes starting at 0.
    const LumArchiveFile entry(&archive, QStringLiteral("w"), 0, QDateTime(), QString(), QString(), QString(), 100, 10);
    std::unique_ptr<QIODevice> window(entry.createDevice());
    QCOMPARE(window->metaObject()->className(), "LumLimitedIODevice");
    QVERIFY(window->isOpen());
    QCOMPARE(window->size(), 10);
    QCOMPARE(window->readAll(), bytes.mid(100, 10));
    QVERIFY(window->atEnd());

    // Seeking past the end is not an error: the position is held at the size, so 20 becomes 10 and
    // reading from there gives nothing.
    QVERIFY(window->seek(20));
    QCOMPARE(window->pos(), 10);
    QVERIFY(window->read(5).isEmpty());

    QVERIFY(window->seek(0));
    // Two short reads in a row must continue where the first stopped and join up to the full
    // window.
    QByteArray halves = window->read(5);
    halves += window->read(5);
    QCOMPARE(halves, bytes.mid(100, 10));

    // Interleaved windows, and a window whose start lies past the data,
    // never hand out bytes from outside themselves.
    const LumArchiveFile other(&archive, QStringLiteral("o"), 0, QDateTime(), QString(), QString(), QString(), 20, 10);
    std::unique_ptr<QIODevice> first(entry.createDevice());
    std::unique_ptr<QIODevice> second(other.createDevice());
    // Both windows use the same buffer, so the position it has after one read is wrong for the
    // other. Each window has to move it to its own place first: 100 to 103, then 20 to 23, then on
    // from 104 and from 24.
    QCOMPARE(first->read(4), bytes.mid(100, 4));
    QCOMPARE(second->read(4), bytes.mid(20, 4));
    QCOMPARE(first->read(6), bytes.mid(104, 6));
    QCOMPARE(second->read(6), bytes.mid(24, 6));
    const LumArchiveFile beyond(&archive, QStringLiteral("b"), 0, QDateTime(), QString(), QString(), QString(), 500,
                                10);
    buffer.seek(0);
    // Position 500 lies beyond the 200 bytes. One warning about seeking is expected when the
    // device is made and another when it is read, so the message is announced twice.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("seek")));
    std::unique_ptr<QIODevice> outside(beyond.createDevice());
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("seek")));
    QVERIFY(outside->read(10).isEmpty());

    const LumArchiveFile none(&archive, QStringLiteral("n"), 0, QDateTime(), QString(), QString(), QString(), 50, 0);
    std::unique_ptr<QIODevice> empty(none.createDevice());
    QVERIFY(empty->readAll().isEmpty());
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("ReadOnly device")));
    QCOMPARE(empty->write("x", 1), qint64(-1));
    // Opening for writing reports success but changes nothing: the window keeps its mode and stays
    // read-only.
    QVERIFY(empty->open(QIODevice::WriteOnly));
    QCOMPARE(empty->openMode(), QIODevice::OpenMode(QIODevice::ReadOnly));
}

void TestArchive::extractTree()
{
    QTemporaryDir tmp;
    RecordingArchive archive(QStringLiteral("unused"));
    LumArchiveDirectory *root = archive.rootDir();
    // The entries get increasing positions 1 to 4 in the order they are added, as members of a
    // real archive would have.
    archive.findOrCreate(QStringLiteral("a/b"))
        ->addEntry(new BufferFile(&archive, QStringLiteral("c.txt"), 0100644, "ccc", 1));
    archive.findOrCreate(QStringLiteral("d"))
        ->addEntry(new BufferFile(&archive, QStringLiteral("e.txt"), 0100755, "eee", 2));
    archive.findOrCreate(QStringLiteral("empty"));
    root->addEntry(new BufferFile(&archive, QStringLiteral("zero"), 0100644, QByteArray(), 3));
    root->addEntry(
        new BufferFile(&archive, QStringLiteral("link"), 0120777, QByteArray(), 4, QStringLiteral("a/b/c.txt")));

    const QString out = tmp.filePath(QStringLiteral("out"));
    // "out" does not exist yet; copyTo() creates the destination as well as the directories in it.
    QVERIFY(root->copyTo(out));
    const QMap<QString, QByteArray> tree = LumTest::diskTree(out);
    QCOMPARE(tree.value(QStringLiteral("a/b/c.txt")), QByteArray("ccc"));
    QCOMPARE(tree.value(QStringLiteral("d/e.txt")), QByteArray("eee"));
    QCOMPARE(tree.value(QStringLiteral("empty")), QByteArray("<dir>"));
    QVERIFY(tree.contains(QStringLiteral("zero")));
    QVERIFY(QFileInfo(out + QStringLiteral("/link")).isSymLink());
    // QFile::symLinkTarget() returns an absolute path, so the stored relative target "a/b/c.txt"
    // shows up resolved against the directory of the link.
    QCOMPARE(QFile::symLinkTarget(out + QStringLiteral("/link")), out + QStringLiteral("/a/b/c.txt"));

    const QFileDevice::Permissions exec = QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther;
    // The entry stored with 0755 is executable for owner, group and others, the one with 0644 for
    // nobody. The check is limited to these bits because the umask may change others.
    QCOMPARE(QFile::permissions(out + QStringLiteral("/d/e.txt")) & exec, exec);
    QCOMPARE(QFile::permissions(out + QStringLiteral("/a/b/c.txt")) & exec, QFileDevice::Permissions());

    // A single file goes into an existing directory.
    QVERIFY(root->file(QStringLiteral("a/b/c.txt"))->copyTo(tmp.path()));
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
    QVERIFY(root->copyTo(tmp.path(), false));
    // diskTree() lists directories too, so this shows that "sub" was not even created, not merely
    // left empty.
    QCOMPARE(LumTest::diskTree(tmp.path()).keys(), QStringList{QStringLiteral("top")});
}

void TestArchive::extractRedirectsOutsideDirectories()
{
    QTemporaryDir tmp;
    const QString out = tmp.filePath(QStringLiteral("x"));
    RecordingArchive archive(QStringLiteral("unused"));
    LumArchiveDirectory *root = archive.rootDir();
    LumArchiveDirectory *up = newDir(&archive, QStringLiteral(".."));
    // A directory really named ".." is put into the tree directly; findOrCreate() would resolve
    // such a name instead of storing it.
    root->addEntry(up);
    up->addEntry(new BufferFile(&archive, QStringLiteral("escaped"), 0100644, "e", 0));
    // "a/.." is "a"'s parent, the root: no warning there.
    LumArchiveDirectory *a = archive.findOrCreate(QStringLiteral("a"));
    LumArchiveDirectory *back = newDir(&archive, QStringLiteral(".."));
    a->addEntry(back);
    back->addEntry(new BufferFile(&archive, QStringLiteral("back"), 0100644, "b", 2));

    // One warning is announced, for the ".." in the root. The one inside "a" leads back to the
    // destination itself and is harmless.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Attempted export into folder")));
    QVERIFY(root->copyTo(out));
    // What would have landed above the destination is written into it instead, and extraction
    // still counts as a success.
    QCOMPARE(LumTest::readFile(out + QStringLiteral("/escaped")), QByteArray("e"));
    QCOMPARE(LumTest::readFile(out + QStringLiteral("/back")), QByteArray("b"));
    QCOMPARE(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{QStringLiteral("x")});

    // A name holding a "/" is refused; with KeepGoing the rest still lands.
    LumArchiveDirectory *sibling = newDir(&archive, QStringLiteral("../xy"));
    root->addEntry(sibling);
    sibling->addEntry(new BufferFile(&archive, QStringLiteral("prefix"), 0100644, "p", 1));
    // The earlier output is removed so that the next check can show that a refused tree leaves no
    // destination behind at all.
    QDir(out).removeRecursively();
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Attempted export into folder")));
    QVERIFY(!root->copyTo(out));
    QCOMPARE(archive.error(), LumArchive::FormatError);
    QVERIFY(!QFile::exists(out));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Attempted export into folder")));
    // KeepGoing changes what is extracted, not the verdict: the result stays false and the error
    // is still FormatError.
    QVERIFY(!root->copyTo(out, LumArchive::KeepGoing));
    QCOMPARE(archive.error(), LumArchive::FormatError);
    QCOMPARE(LumTest::readFile(out + QStringLiteral("/escaped")), QByteArray("e"));
    QCOMPARE(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{QStringLiteral("x")});
    QVERIFY(!QFile::exists(tmp.filePath(QStringLiteral("xy"))));
}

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

    // The positions of "x/f" and of the plain "f" are swapped between the two rounds, 0 and 1, so
    // that the outcome cannot depend on which of them is written first.
    for (int order = 0; order < 2; ++order) {
        RecordingArchive archive(QStringLiteral("unused"));
        LumArchiveDirectory *root = archive.rootDir();
        LumArchiveDirectory *up = newDir(&archive, QStringLiteral(".."));
        root->addEntry(up);
        // Both links sit in the ".." directory, whose contents are redirected into the
        // destination. There they meet the directory "x" and the file "f" of the root and claim
        // the same names.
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
        // If a link had been made first and then written through, this text would be "evil" now.
        // The listing that follows also rules out new files beside it.
        QCOMPARE(LumTest::readFile(elsewhere + QStringLiteral("/f")), QByteArray("precious"));
        QCOMPARE(QDir(elsewhere).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{QStringLiteral("f")});
        QVERIFY(!QFileInfo(out + QStringLiteral("/x")).isSymLink());
        QCOMPARE(LumTest::readFile(out + QStringLiteral("/x/f")), QByteArray("evil"));
        // For the name "f" the regular file has to win in both rounds, whether or not the link was
        // seen first.
        QVERIFY(!QFileInfo(out + QStringLiteral("/f")).isSymLink());
        QCOMPARE(LumTest::readFile(out + QStringLiteral("/f")), QByteArray("evil"));
        // The second round must start without a destination, or the entries of the first would be
        // in its way.
        QDir(out).removeRecursively();
    }
}

void TestArchive::extractNeverFollowsExistingLinks()
{
    QTemporaryDir tmp;
    const QString out = tmp.filePath(QStringLiteral("out"));
    const QString elsewhere = tmp.filePath(QStringLiteral("elsewhere"));
    QVERIFY(QDir().mkpath(elsewhere));
    QVERIFY(LumTest::writeFile(elsewhere + QStringLiteral("/victim"), "precious"));
    QVERIFY(QDir().mkpath(out));
    // Three traps are laid in the destination: a link to a directory, a link to a file, and a
    // second hard link to the same file.
    QVERIFY(QFile::link(elsewhere, out + QStringLiteral("/sub")));
    QVERIFY(QFile::link(elsewhere + QStringLiteral("/victim"), out + QStringLiteral("/victim")));
    QVERIFY(::link(QFile::encodeName(elsewhere + QStringLiteral("/victim")).constData(),
                   QFile::encodeName(out + QStringLiteral("/hard")).constData())
            == 0);

    RecordingArchive archive(QStringLiteral("unused"));
    LumArchiveDirectory *root = archive.rootDir();
    root->addEntry(new BufferFile(&archive, QStringLiteral("victim"), 0100644, "evil", 0));
    // The hard link is the subtle case. Nothing about it looks like a link, but truncating it and
    // writing in place would change the bytes that "elsewhere/victim" shares. The old name has to
    // be replaced by a new file.
    root->addEntry(new BufferFile(&archive, QStringLiteral("hard"), 0100644, "evil", 1));
    QVERIFY(root->copyTo(out));
    QCOMPARE(LumTest::readFile(elsewhere + QStringLiteral("/victim")), QByteArray("precious"));
    QCOMPARE(LumTest::readFile(out + QStringLiteral("/victim")), QByteArray("evil"));

    archive.findOrCreate(QStringLiteral("sub"))
        ->addEntry(new BufferFile(&archive, QStringLiteral("new"), 0100644, "evil", 2));
    // A file in the way can be replaced, but where a directory is needed, an existing link to one
    // is not accepted: the call fails, and nothing is created behind the link.
    QVERIFY(!root->copyTo(out));
    QVERIFY(!QFile::exists(elsewhere + QStringLiteral("/new")));

    // The destination itself may be a link of the user's.
    const QString viaLink = tmp.filePath(QStringLiteral("via"));
    QVERIFY(QFile::link(out, viaLink));
    RecordingArchive plain(QStringLiteral("unused"));
    plain.rootDir()->addEntry(new BufferFile(&plain, QStringLiteral("ok"), 0100644, "ok", 0));
    // The rule covers what lies below the destination. The destination path itself was chosen by
    // the caller and is followed.
    QVERIFY(plain.rootDir()->copyTo(viaLink));
    QCOMPARE(LumTest::readFile(out + QStringLiteral("/ok")), QByteArray("ok"));
}

void TestArchive::extractKeepsDirectoriesOfSharedPositions()
{
    QTemporaryDir tmp;
    RecordingArchive archive(QStringLiteral("unused"));
    // Both files have position 7. If extraction looked up a file's directory by its position, one
    // would overwrite the other's place; each has to keep its own parent.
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
    QVERIFY(QDir().mkpath(tmp.filePath(QStringLiteral("first"))));
    RecordingArchive archive(QStringLiteral("unused"));
    LumArchiveDirectory *root = archive.rootDir();
    root->addEntry(new BufferFile(&archive, QStringLiteral("first"), 0100644, "1", 0));
    root->addEntry(new BufferFile(&archive, QStringLiteral("second"), 0100644, "2", 1));
    // "first" is a file in the archive and a directory on disk, so it cannot be written. Without
    // KeepGoing the call stops there, and "second", which has the later position, is not tried.
    QVERIFY(!root->copyTo(tmp.path()));
    QVERIFY(!QFile::exists(tmp.filePath(QStringLiteral("second"))));
}

// Names holding a NUL byte: openat() stops at the NUL, so "..\0" would be
// "..". Whatever route brings such a name into the tree, nothing may appear
// outside the destination, and the result says what happened.
void TestArchive::extractRefusesUnsafeNames_data()
{
    QTest::addColumn<QString>("route");
    QTest::addColumn<QByteArray>("payload");

    // The length is given because a literal alone would end at the NUL and produce an empty array.
    const QByteArray nul("\0", 1);
    const QList<std::pair<const char *, QByteArray>> payloads{
        {"dot dot nul", ".." + nul},
        {"dot dot nul to absolute", QByteArray()}, // made in the test: it needs the sandbox's path
        {"dot nul", "." + nul},
        {"nul then climb", "a" + nul + "/../.."},
    };
    // Eleven routes times four payloads give 44 rows. The "tree" routes put the name into the
    // entry tree directly, the next five read it from crafted files, and the "writer" routes let
    // our own writers store it first.
    for (const char *route : {"tree dir", "tree file", "tree link", "tree hard link", "zip name", "pax path",
                              "pax linkpath", "gnu long name", "tar name", "tar writer", "zip writer"}) {
        for (const auto &[name, payload] : payloads) {
            QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(QLatin1String(route), QLatin1String(name))))
                << QString::fromLatin1(route) << payload;
        }
    }
}

void TestArchive::extractRefusesUnsafeNames()
{
    QFETCH(QString, route);
    QFETCH(QByteArray, payload);
    QTemporaryDir sandbox;
    const QString dest = sandbox.filePath(QStringLiteral("dest"));
    const QString victim = sandbox.filePath(QStringLiteral("outside/victim"));
    QVERIFY(LumTest::writeFile(victim, "precious"));
    QVERIFY(QDir().mkpath(dest));
    const QByteArray nul("\0", 1);
    // An empty payload marks the row that depends on the path of the temporary directory, which is
    // not known when the table is built.
    if (payload.isEmpty()) {
        // Climb to "/" and come down to the sandbox's "outside".
        for (int i = 0; i <= dest.count(QLatin1Char('/')); ++i) {
            // One ".." more than the destination has slashes: "/tmp/s/dest" has 3 and gets 4. Too
            // many do no harm, because ".." at "/" stays at "/", while one too few would miss the
            // goal.
            payload += ".." + nul + '/';
        }
        // The leading slash of the sandbox path is cut off because the climb already ends with
        // one.
        payload += QFile::encodeName(sandbox.path()).mid(1) + "/outside";
    }
    const QString name = QString::fromUtf8(payload);
    // Where a route names a file, it sits below the payload ("dir/escaped")
    // or, for a link target, is the victim beside it.
    const QString below = name + QStringLiteral("/escaped");
    const QString victimPath = name + QStringLiteral("/outside/victim");

    std::unique_ptr<LumArchive> archive;
    bool fromTree = route.startsWith(QLatin1String("tree"));
    // True where the entry must be rejected. For files read from disk both outcomes are allowed,
    // and what counts there is that nothing appears outside the destination.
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
            // The link target is harmless to this test; it is the name of the link that holds the
            // payload.
            root->addEntry(new BufferFile(recording, name, 0120777, QByteArray(), 0, victim));
        } else {
            // A regular file mode together with a link target describes a hard link. Here the
            // entry's own name is plain and the payload hides in the target.
            root->addEntry(new BufferFile(recording, QStringLiteral("hl"), 0100644, QByteArray(), 0, victimPath));
        }
        // A good neighbour with a later position, to show that KeepGoing gets past the bad entry.
        root->addEntry(new BufferFile(recording, QStringLiteral("fine"), 0100644, "fine", 1));
    } else {
        const QString file = sandbox.filePath(QStringLiteral("fixture"));
        if (route == QLatin1String("zip name")) {
            // Besides the crafted name the zip holds an ordinary member, so the reader has a
            // normal entry to deal with as well.
            QVERIFY(LumTest::writeFile(file, craftZip({{QFile::encodeName(below), "evil"}, {"fine", "fine"}})));
            archive = std::make_unique<LumZip>(file);
        } else if (route == QLatin1String("gnu long name")) {
            QVERIFY(LumTest::writeFile(file, craftGnuLongNameTar(QFile::encodeName(below))));
            archive = std::make_unique<LumTar>(file, QStringLiteral("application/x-tar"));
        } else if (route == QLatin1String("tar name")) {
            // the header's own field, cut to its 100 bytes
            const QByteArray tar =
                tarHeader(QFile::encodeName(below).left(100), '0', 4) + tarPadded("evil") + QByteArray(1024, '\0');
            QVERIFY(LumTest::writeFile(file, tar));
            archive = std::make_unique<LumTar>(file, QStringLiteral("application/x-tar"));
        } else if (route.startsWith(QLatin1String("pax"))) {
            const bool hard = route == QLatin1String("pax linkpath");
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
            const bool written = writer->writeFile(below, QByteArrayView("evil"));
            QVERIFY(writer->close());
            // A writer that turns the name down leaves nothing to read back, so the row is skipped
            // rather than counted as passed.
            if (!written) {
                QSKIP("the writer refuses the name");
            }
            archive.reset(route == QLatin1String("tar writer") ? static_cast<LumArchive *>(new LumTar(file))
                                                               : new LumZip(file));
        }
        QVERIFY2(archive->open(QIODevice::ReadOnly), qPrintable(archive->errorString()));
    }

    const bool ok = archive->directory()->copyTo(dest, LumArchive::KeepGoing);
    // Everything in the sandbox except the destination must be what the test put there. The tree
    // routes write no "fixture", so the filter keeps only the names starting with "outside" for
    // them; for the others the pattern "." keeps the full list.
    QCOMPARE(pathsBelow(sandbox.path(), dest),
             QStringList({QStringLiteral("fixture"), QStringLiteral("outside"), QStringLiteral("outside/victim")})
                 .filter(QRegularExpression(fromTree ? QStringLiteral("^outside") : QStringLiteral("."))));
    QCOMPARE(LumTest::readFile(victim), QByteArray("precious"));
    struct stat st;
    QCOMPARE(::stat(QFile::encodeName(victim).constData(), &st), 0);
    // A hard link to the victim would leave its bytes alone and could hide inside the destination,
    // but it would raise the link count to 2.
    QCOMPARE(st.st_nlink, nlink_t(1));
    if (refused) {
        QVERIFY(!ok);
        QVERIFY(archive->error() == LumArchive::FormatError);
        QVERIFY(!archive->errorString().isEmpty());
    } else if (!ok) {
        QVERIFY(archive->error() != LumArchive::NoError);
    }
    // The entries beside the bad one are extracted all the same.
    if (fromTree) {
        QCOMPARE(LumTest::readFile(dest + QStringLiteral("/fine")), QByteArray("fine"));
    }
}

namespace {

// The class of an archive object, named as the table below names formats.
QString archiveKind(const LumArchive *archive)
{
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
    // An archive of a class not listed above; kept apart from "none", which means that there is no
    // object at all.
    return QStringLiteral("other");
}

} // namespace

// ---------------------------------------------------------------------------
// Extraction with options, progress and cancel, failures and threads, on
// archives of the real formats made by our writers and by the peer tools.

namespace {

// The process umask for the length of a test.
class UmaskScope
{
public:
    // umask() sets the new mask and returns the old one in a single step. The mask belongs to the
    // whole process, so files made by extraction threads are affected as well.
    explicit UmaskScope(mode_t mask)
        : m_old(::umask(mask))
    {
    }
    ~UmaskScope() { ::umask(m_old); }
    // Copying is ruled out because a copy would put the old mask back when it ends, while the
    // original is still in scope.
    UmaskScope(const UmaskScope &) = delete;
    UmaskScope &operator=(const UmaskScope &) = delete;

private:
    mode_t m_old;
};

// Even seconds, so that a zip's two-second DOS time keeps them.
qint64 storedTime(int index)
{
    // The steps are two hours apart, so the times of neighbouring entries cannot be confused
    // through rounding. Index 0 gives the base and index 1 gives 7200 seconds more.
    return 981201600 + index * 7200;
}

bool setTime(const QString &path, qint64 seconds)
{
    // utimensat() takes the access time first and the modification time second; both get the same
    // value. The flag makes it set the time of a link itself, which also works when the target
    // does not exist.
    const timespec times[2] = {{time_t(seconds), 0}, {time_t(seconds), 0}};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

// What lstatOf() found out about a path. When exists is false the other fields keep their zeros
// and say nothing about the file.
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
    const ssize_t n = ::readlink(QFile::encodeName(path).constData(), buffer, sizeof buffer);
    // readlink() adds no terminating NUL, so the text must be built from the returned length.
    // Failure gives a null string.
    return n < 0 ? QString() : QFile::decodeName(QByteArray(buffer, n));
}

StatResult lstatOf(const QString &path)
{
    struct stat st;
    StatResult result;
    // lstat() describes a link itself and not what it points to, which the tests of link times and
    // owners depend on.
    if (::lstat(QFile::encodeName(path).constData(), &st) == 0) {
        result = {true, st.st_mode, qint64(st.st_mtime), st.st_uid, st.st_gid};
    }
    return result;
}

// The stored modes of the mode table; "d0700" is a directory holding "inner".
const QList<std::pair<QString, mode_t>> &storedModes()
{
    // The order is part of the contract: makeModeTree() gives entry number i the time
    // storedTime(i), and extractModesAndTimes() counts along the same list. Moving "f0755" away
    // from index 2 would also break the check there that its time was not changed through the
    // link.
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
        // A name starting with "d" and holding no slash is a directory, anything else a file:
        // "d0700" is made by mkpath(), "d0700/inner" is written. The content is the name repeated
        // index + 1 times, so the files differ in size as well as in text.
        const bool ok = name.startsWith(QLatin1Char('d')) && !name.contains(QLatin1Char('/'))
            ? QDir().mkpath(path)
            : LumTest::writeFile(path, name.toUtf8().repeated(index + 1));
        // chmod() is not subject to the umask, so the stored bits are exact even when the caller
        // has set a narrow one.
        if (!ok || ::chmod(QFile::encodeName(path).constData(), mode) != 0) {
            return false;
        }
        ++index;
    }
    // The targets are relative, so the links remain valid wherever the tree is extracted.
    if (!QFile::link(QStringLiteral("f0755"), root + QStringLiteral("/link"))
        || !QFile::link(QStringLiteral("d0700"), root + QStringLiteral("/dirlink"))) {
        return false;
    }
    // Contents first, so that writing them leaves the directory's time.
    index = 0;
    for (const auto &entry : storedModes()) {
        if (!setTime(root + QLatin1Char('/') + entry.first, storedTime(index++))) {
            return false;
        }
    }
    // The indexes 20 and 21 lie outside those of the seven stored modes. A link that took over its
    // target's time, or gave its own away, would show at once.
    return setTime(root + QStringLiteral("/link"), storedTime(20))
        && setTime(root + QStringLiteral("/dirlink"), storedTime(21));
}

// Names directly below dir, for the tools' command lines.
QStringList topNames(const QString &dir)
{
    // System entries are included so that dangling links are not lost, and sorting by name fixes
    // the order in which the tools store the members.
    return QDir(dir).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

std::unique_ptr<LumArchive> archiveFor(const QString &format, const QString &file)
{
    if (format == QLatin1String("tar")) {
        return std::make_unique<LumTar>(file, QStringLiteral("application/x-tar"));
    }
    if (format == QLatin1String("zip")) {
        return std::make_unique<LumZip>(file);
    }
    // Any format other than "tar" and "zip" ends up here, so callers must pass one of the three
    // known names.
    return std::make_unique<Lum7Zip>(file);
}

// Packs the tree at src into file: "ours" with our writer's addLocalDirectory,
// "tools" with GNU tar, Info-ZIP or 7-Zip. Empty on success, else why not.
QString packTree(const QString &format, const QString &maker, const QString &src, const QString &file)
{
    if (maker == QLatin1String("ours")) {
        const std::unique_ptr<LumArchive> writer = archiveFor(format, file);
        // The steps stop at the first failure, and the writer is still alive when its error text
        // is fetched. Closing belongs to the chain because the archive is completed only then.
        if (!writer->open(QIODevice::WriteOnly) || !writer->addLocalDirectory(src, QString()) || !writer->close()) {
            return writer->errorString();
        }
        return QString();
    }
    const QStringList names = topNames(src);
    LumTest::ToolResult r;
    if (format == QLatin1String("tar")) {
        // The tool runs inside src and is given plain names, so the stored paths are relative,
        // like those our writer makes with an empty prefix.
        r = LumTest::run(QStringLiteral("tar"), QStringList{QStringLiteral("-cf"), file} + names, src);
    } else if (format == QLatin1String("zip")) {
        // The "y" stores symbolic links as links; by default zip would pack the file they point
        // to. "r" descends into directories and "q" keeps it quiet.
        r = LumTest::run(QStringLiteral("zip"), QStringList{QStringLiteral("-qry"), file} + names, src);
    } else {
        // The option -snl plays the same role for 7-Zip: links are stored as links.
        r = LumTest::run(QStringLiteral("7zz"), QStringList{QStringLiteral("a"), QStringLiteral("-snl"), file} + names,
                         src);
    }
    return r.ok() ? QString() : QString::fromLocal8Bit(r.err);
}

QString toolFor(const QString &format)
{
    // Only "7z" differs from the name of its program; the others can be used as they are.
    return format == QLatin1String("tar") ? QStringLiteral("tar")
        : format == QLatin1String("zip")  ? QStringLiteral("zip")
                                          : QStringLiteral("7zz");
}

// A tree of many files, some larger than a copy chunk, for the thread and
// progress tests.
bool makeWideTree(const QString &root)
{
    for (int i = 0; i < 40; ++i) {
        // The 40 files are dealt out to five directories, d0 to d4: f0, f5 and f10 are in d0, f1
        // and f6 in d1.
        const QString dir = root + QStringLiteral("/d%1").arg(i % 5);
        QByteArray data;
        // Every seventh file is large and the rest are small. File 0 has 40000 bytes and file 35
        // has 40000 * 36 = 1440000, which is more than 1 MiB, while file 39 has just 300 * 40 =
        // 12000.
        for (int k = 0; k < (i % 7 == 0 ? 40000 : 300) * (i + 1); ++k) {
            // The letters depend on the file's number as well as on the offset, so bytes written
            // into the wrong file are noticed.
            data += char('a' + (k * 31 + i) % 26);
        }
        const QString path = dir + QStringLiteral("/f%1").arg(i);
        if (!LumTest::writeFile(path, data) || ::chmod(QFile::encodeName(path).constData(), i % 2 ? 0640 : 0755) != 0
            || !setTime(path, storedTime(i))) {
            return false;
        }
    }
    // Even seconds for the directories too: a zip may keep its two-second
    // DOS time only.
    for (int i = 0; i < 5; ++i) {
        // Runs after the loop above because creating a file changes the time of its directory. The
        // indexes 50 to 54 keep clear of those of the files.
        if (!setTime(root + QStringLiteral("/d%1").arg(i), storedTime(50 + i))) {
            return false;
        }
    }
    return QFile::link(QStringLiteral("d1/f1"), root + QStringLiteral("/link"));
}

// diskTree() or diskTreeWithMeta() with link targets below root made
// relative, so that trees in two places compare.
QMap<QString, QByteArray> placedTree(const QString &root, bool withMeta = false)
{
    QMap<QString, QByteArray> tree = withMeta ? LumTest::diskTreeWithMeta(root) : LumTest::diskTree(root);
    // An absolute target below root loses that part: with root "/t/src", the value "->
    // /t/src/d1/f1" becomes "-> d1/f1". Targets that point elsewhere stay as they are and still
    // have to match.
    const QByteArray prefix = "-> " + QFile::encodeName(root) + '/';
    for (QByteArray &value : tree) {
        // The position is searched for and not assumed to be 0, since the values may carry other
        // text before the link.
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
    // The keys of both trees are merged, so that an entry found on one side only is reported too,
    // with "(missing)" for the other.
    QStringList keys = actual.keys() + expected.keys();
    keys.removeDuplicates();
    keys.sort();
    for (const QString &key : std::as_const(keys)) {
        const QByteArray a = actual.value(key, "(missing)");
        const QByteArray e = expected.value(key, "(missing)");
        if (a != e) {
            // Values are cut to 40 bytes for the message; the comparison above used them in full.
            differences << QStringLiteral("%1: %2 | expected %3")
                               .arg(key, QString::fromUtf8(a.left(40)), QString::fromUtf8(e.left(40)));
        }
    }
    return differences.join(QLatin1Char('\n'));
}

// A macro and not a function, because QVERIFY2 returns from the function it stands in, and that
// has to be the test itself. The do-while wrapper makes it a single statement, usable in an if
// without braces, and keeps its variable local.
#define LUM_COMPARE_TREES(actual, expected)                                                                            \
    do {                                                                                                               \
        const QString difference = treeDifference(actual, expected);                                                   \
        QVERIFY2(difference.isEmpty(), qPrintable(difference));                                                        \
    } while (false)

qint64 regularBytes(const QString &root)
{
    qint64 total = 0;
    // Links are left out, as they have no bytes of their own to copy. The sum is what a progress
    // handler should see as the total.
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        total += it.nextFileInfo().size();
    }
    return total;
}

struct ProgressLog {
    // The pairs (done, total) in the order in which they came in.
    QList<std::pair<qint64, qint64>> calls;
    int cancelAt = -1; // the call (0-based) that returns false; -1: never

    LumArchive::ProgressHandler handler()
    {
        // The handler writes into this object through the captured pointer. The log must therefore
        // outlive any archive call that may still use the handler, or be replaced by another one
        // before it goes.
        return [this](qint64 done, qint64 total) {
            calls.append({done, total});
            // The current call is already in the list when this is decided. With cancelAt 0 the
            // first call sees size 1 and gives false; with cancelAt 1 the first passes and the
            // second, seeing 2, gives false.
            return cancelAt < 0 || calls.size() <= cancelAt;
        };
    }
    // Empty when the calls were monotonic and ended with done == total.
    QString check(qint64 expectedTotal) const
    {
        if (calls.isEmpty()) {
            return QStringLiteral("no call");
        }
        for (qsizetype i = 0; i < calls.size(); ++i) {
            // The total must be right from the first call on and not grow while the work goes on.
            if (calls.at(i).second != expectedTotal) {
                return QStringLiteral("total %1 at call %2, expected %3")
                    .arg(calls.at(i).second)
                    .arg(i)
                    .arg(expectedTotal);
            }
            // Equal values in a row are allowed; only a step back is an error, which is what
            // threads reporting out of order would cause.
            if (i > 0 && calls.at(i).first < calls.at(i - 1).first) {
                return QStringLiteral("done went back at call %1").arg(i);
            }
        }
        if (calls.last().first != expectedTotal) {
            return QStringLiteral("last done %1, expected %2").arg(calls.last().first).arg(expectedTotal);
        }
        // About one call per 64 KiB, the first and the last.
        if (calls.size() > expectedTotal / 65536 + 3) {
            return QStringLiteral("%1 calls for %2 bytes").arg(calls.size()).arg(expectedTotal);
        }
        return QString();
    }
};

// Every regular file below out equals the one of the same path below
// original: nothing extracted is partial.
QString partialFiles(const QString &out, const QString &original)
{
    QStringList partial;
    // If the directory does not exist, the iterator finds nothing and the result is empty, so a
    // canceled extraction that created nothing passes too.
    QDirIterator it(out, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString rel = QDir(out).relativeFilePath(path);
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
    // A missing marker is reported instead of ignored; otherwise a test could go on with an
    // undamaged archive.
    if (at < 0) {
        return false;
    }
    // The offset counts from the start of the marker and may reach far beyond it, but must stay
    // inside the file. The exclusive or with a nonzero value is certain to change the byte, and
    // the length of the file stays the same, so stored sizes and offsets remain right.
    bytes[at + offset] = char(bytes.at(at + offset) ^ 0x55);
    QFile out(file);
    return out.open(QIODevice::WriteOnly) && out.write(bytes) == bytes.size();
}

} // namespace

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
    // An .lzma file has no magic number and its header records the dictionary size. Preset 1 picks
    // a smaller one than the default, so the file starts with other bytes than in the row before.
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
    // After its last member is deleted, a zip consists of little more than the end record and has
    // no local header at the start. It must be recognised all the same; with no member given, the
    // test does not open it.
    QTest::newRow("empty zip") << "zip"
                               << "zip -q made.zip hello.txt && zip -qd made.zip hello.txt && mv made.zip made"
                               << "a.zip"
                               << "zip" << QString();
    // Random bytes come first, so the start of the file says nothing. The zip has to be found from
    // its end, as with self-extracting programs; "zip -A" corrects the stored offsets for the
    // added stub.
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
    // The command is put together at run time because the rcc program may live under a different
    // path on each system.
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
    // A tar begins with the name of its first member, so this file starts with the same four bytes
    // as a bzip2 stream made at level 9.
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
    // These rows have no tool and no command, so the file does not exist when the class is chosen.
    QTest::newRow("new tar") << none << none << "new.tar"
                             << "tar" << none;
    // The upper-case suffix checks that the case of the name does not matter.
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

void TestArchive::archiveForFile()
{
    QFETCH(QString, tool);
    QFETCH(QString, command);
    QFETCH(QString, fileName);
    QFETCH(QString, kind);
    QFETCH(QString, member);
    // Rows without a tool are not skipped anywhere, since they need nothing beyond our own code.
    if (!tool.isEmpty() && !LumTest::hasTool(tool)) {
        QSKIP(qPrintable(QStringLiteral("needs the tool ") + tool));
    }
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QByteArray payload = "hello, archive\n";
    QVERIFY(LumTest::writeFile(tmp.filePath(QStringLiteral("hello.txt")), payload));
    QVERIFY(LumTest::writeFile(tmp.filePath(QStringLiteral("hello.qrc")),
                               "<RCC><qresource prefix=\"/\"><file>hello.txt</file></qresource></RCC>\n"));
    const QString path = tmp.filePath(fileName);
    if (!command.isEmpty()) {
        const LumTest::ToolResult made =
            LumTest::run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command}, tmp.path());
        QVERIFY2(made.ok(), made.err.constData());
        // The commands write to the neutral name "made", because tools such as zip or tar may act
        // on the suffix. The name under test comes in afterwards.
        QVERIFY(QFile::rename(tmp.filePath(QStringLiteral("made")), path));
    }

    // The warning is announced for the "none" rows alone, since QTest would fail the others for a
    // message that does not come. The file name is escaped because its dots would otherwise match
    // any character.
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
    // The archive comes back set up for the given path but not opened; opening it is left to the
    // caller.
    QCOMPARE(archive->fileName(), path);
    QVERIFY(!archive->isOpen());
    if (member.isEmpty()) {
        return;
    }
    QVERIFY2(archive->open(QIODevice::ReadOnly), qPrintable(archive->errorString()));
    const LumArchiveFile *file = archive->directory()->file(member);
    QVERIFY(file);
    QCOMPARE(file->data(), payload);
}

void TestArchive::extractModesAndTimes_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("maker");
    QTest::addColumn<int>("options");
    // The options travel as int, which a QTest column takes without registering the flag type; the
    // test turns them back. Together with three formats and two makers this makes 24 rows.
    const QList<std::pair<const char *, int>> optionSets{
        {"default", LumArchive::NoExtractOption},
        {"times", LumArchive::RestoreTimes},
        {"permissions", LumArchive::RestorePermissions},
        {"times and permissions", LumArchive::RestoreTimes | LumArchive::RestorePermissions},
    };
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
    if (maker == QLatin1String("tools") && !LumTest::hasTool(toolFor(format))) {
        QSKIP("needs the peer tool of the format");
    }
    // The mask 027 takes write from the group and everything from others, so it makes a visible
    // difference for most stored modes. It stays in force until the test function ends.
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
    // Two seconds of slack, because file times may come from a coarser clock than the one read
    // here.
    const qint64 before = QDateTime::currentSecsSinceEpoch() - 2;
    const auto extractOptions = LumArchive::ExtractOptions(options);
    QVERIFY2(archive->directory()->copyTo(out, extractOptions), qPrintable(archive->errorString()));

    const bool exact = extractOptions & LumArchive::RestorePermissions;
    const bool times = extractOptions & LumArchive::RestoreTimes;
    int index = 0;
    for (const auto &[name, stored] : storedModes()) {
        const StatResult st = lstatOf(out + QLatin1Char('/') + name);
        QVERIFY2(st.exists, qPrintable(name));
        // Without the option 04755 first loses its setuid bit and then, through the mask, becomes
        // 0750; 0770 becomes 0750 too, while 0640 and 0600 stay as they are. With the option all
        // twelve bits must match.
        const mode_t expected = exact ? stored : stored & 0777 & ~mode_t(027);
        QVERIFY2((st.mode & 07777) == expected,
                 qPrintable(QStringLiteral("%1: %2, expected %3")
                                .arg(name, LumTest::permText(st.mode), LumTest::permText(expected))));
        QCOMPARE(S_ISDIR(st.mode), name.startsWith(QLatin1Char('d')) && !name.contains(QLatin1Char('/')));
        if (times) {
            QVERIFY2(st.mtime == storedTime(index), qPrintable(name));
        } else {
            // The stored times lie far in the past, so a time near the start of the extraction
            // shows that none was restored.
            QVERIFY2(st.mtime >= before, qPrintable(name));
        }
        ++index;
    }
    // The third value is the index given to storedTime() when makeModeTree() made the links.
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
        // "f0755" is entry 2 of the stored modes. Setting the time of "link" by following it would
        // have put storedTime(20) here.
        QCOMPARE(lstatOf(out + QStringLiteral("/f0755")).mtime, storedTime(2));
    }
    LUM_COMPARE_TREES(placedTree(out), placedTree(src));
}

// A link entry extracted on its own is a link; a hard-link entry gets its
// target's bytes.
void TestArchive::extractSingleLinks_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QByteArray>("expected"); // "-> target" for a link
    // The target is kept as stored, although extracted on its own the link leads nowhere in the
    // new place.
    QTest::newRow("tar symlink") << QStringLiteral("tar") << QStringLiteral("sub/sym") << QByteArray("-> ../data");
    // Tar meets "data" first and records "sub/hard" as a reference to it, so the entry has no
    // bytes of its own and they must be fetched from the other member.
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
    QCOMPARE(::link(QFile::encodeName(src + QStringLiteral("/data")).constData(),
                    QFile::encodeName(src + QStringLiteral("/sub/hard")).constData()),
             0);
    // The link's own time is set explicitly, so that RestoreTimes can be told from a link simply
    // made now.
    QVERIFY(setTime(src + QStringLiteral("/sub/sym"), storedTime(3)));
    const QString file = tmp.filePath(QStringLiteral("a.") + format);
    const QString packed = packTree(format, QStringLiteral("tools"), src, file);
    QVERIFY2(packed.isEmpty(), qPrintable(packed));

    const std::unique_ptr<LumArchive> archive = archiveFor(format, file);
    QVERIFY(archive->open(QIODevice::ReadOnly));
    const LumArchiveFile *link = archive->directory()->file(entry);
    QVERIFY(link);
    const QString out = tmp.filePath(QStringLiteral("out"));
    QVERIFY(QDir().mkpath(out));
    QVERIFY2(link->copyTo(out, LumArchive::RestoreTimes), qPrintable(archive->errorString()));
    // Only the last part of the path is used: "sub/sym" is written as "sym".
    const QString path = out + QLatin1Char('/') + QFileInfo(entry).fileName();
    const StatResult st = lstatOf(path);
    if (expected.startsWith("-> ")) {
        QVERIFY(S_ISLNK(st.mode));
        QCOMPARE("-> " + QFile::encodeName(linkTarget(path)), expected);
        QCOMPARE(st.mtime, storedTime(3));
    } else {
        QVERIFY(S_ISREG(st.mode));
        QCOMPARE(LumTest::readFile(path), expected);
    }
    // Exactly one entry may appear; neither "sub" nor the link's target is brought along.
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
    // The recorded ids differ from any the names would give. "byname" has the user "nobody" with
    // id 4321, so the name and the number compete, while "byid" has an unknown name, which leaves
    // 4322 as the only clue. The symbolic link tests that ownership is set on the link itself.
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
    const QString kept = tmp.filePath(QStringLiteral("kept"));
    QVERIFY(archive.directory()->copyTo(kept, LumArchive::RestoreTimes));
    // Only RestoreTimes was asked for, so the file belongs to the user who extracts, here root
    // with id 0.
    QCOMPARE(lstatOf(kept + QStringLiteral("/byid")).uid, uid_t(0));
    const QString out = tmp.filePath(QStringLiteral("out"));
    QVERIFY(archive.directory()->copyTo(out, LumArchive::RestoreOwnership));
    // The local id of "nobody" is expected and not the recorded 4321: the name comes first.
    QCOMPARE(lstatOf(out + QStringLiteral("/byname")).uid, nobody);
    QCOMPARE(lstatOf(out + QStringLiteral("/byid")).uid, uid_t(4322));
    QCOMPARE(lstatOf(out + QStringLiteral("/byid")).gid, gid_t(4322));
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
    // The 17 extra bytes make the size no multiple of 64 KiB or 1 MiB, so the last piece of the
    // copy is a short one.
    QVERIFY(LumTest::writeFile(src + QStringLiteral("/d0/big"), QByteArray(3 * 1048576 + 17, 'b')));
    // Counted after "big" was written, so that the expected total includes it.
    const qint64 total = regularBytes(src);
    const QString file = tmp.filePath(QStringLiteral("a.") + format);
    const QString packed = packTree(format, QStringLiteral("ours"), src, file);
    QVERIFY2(packed.isEmpty(), qPrintable(packed));

    const std::unique_ptr<LumArchive> archive = archiveFor(format, file);
    QVERIFY(archive->open(QIODevice::ReadOnly));
    archive->setThreadCount(threads);
    ProgressLog log;
    archive->setProgressHandler(log.handler());
    const QString out = tmp.filePath(QStringLiteral("out"));
    QVERIFY(archive->directory()->copyTo(out));
    const QString verdict = log.check(total);
    QVERIFY2(verdict.isEmpty(), qPrintable(verdict));
    LUM_COMPARE_TREES(placedTree(out), placedTree(src));

    for (const int cancelAt : {0, 1, 3}) {
        // The log ends with each round while the archive still holds its handler. That is fine as
        // long as a new handler is set before the next copy, as happens at the top of the next
        // round and after the loop.
        ProgressLog canceling;
        canceling.cancelAt = cancelAt;
        archive->setProgressHandler(canceling.handler());
        const QString canceled = tmp.filePath(QStringLiteral("canceled%1").arg(cancelAt));
        QVERIFY(!archive->directory()->copyTo(canceled, LumArchive::RestoreTimes));
        QCOMPARE(archive->error(), LumArchive::CanceledError);
        // No call may come after the one that returned false: cancelAt 3 means exactly 4 calls.
        // With 8 threads this also shows that the other workers stop reporting.
        QCOMPARE(canceling.calls.size(), cancelAt + 1);
        if (cancelAt == 0) {
            // The first call comes before anything is created, so refusing there leaves not even
            // the destination directory.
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
    const QString singleVerdict = single.check(big->size());
    QVERIFY2(singleVerdict.isEmpty(), qPrintable(singleVerdict));
    // The finished copy is removed first. Otherwise the last check could not tell whether the
    // canceled run had cleaned up after itself.
    QVERIFY(QFile::remove(tmp.filePath(QStringLiteral("big"))));
    ProgressLog stop;
    // Stopping at the second call means that the copy has begun and there is a partial file to
    // remove.
    stop.cancelAt = 1;
    archive->setProgressHandler(stop.handler());
    QVERIFY(!big->copyTo(tmp.path()));
    QCOMPARE(archive->error(), LumArchive::CanceledError);
    QVERIFY(!QFileInfo::exists(tmp.filePath(QStringLiteral("big"))));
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
    const qint64 total = regularBytes(src);
    const QString file = tmp.filePath(QStringLiteral("a.") + format);
    {
        const std::unique_ptr<LumArchive> writer = archiveFor(format, file);
        ProgressLog log;
        writer->setProgressHandler(log.handler());
        QVERIFY(writer->open(QIODevice::WriteOnly));
        QVERIFY(writer->addLocalDirectory(src, QStringLiteral("tree")));
        // The total covers the whole directory and is known from the first call on; check() would
        // reject one that grew as files were found.
        const QString verdict = log.check(total);
        QVERIFY2(verdict.isEmpty(), qPrintable(verdict));
        ProgressLog one;
        writer->setProgressHandler(one.handler());
        QVERIFY(writer->addLocalFile(src + QStringLiteral("/d0/f0"), QStringLiteral("single")));
        // Progress starts over for each call: adding the single file reports just the size of that
        // file, without the directory added before.
        const QString oneVerdict = one.check(QFileInfo(src + QStringLiteral("/d0/f0")).size());
        QVERIFY2(oneVerdict.isEmpty(), qPrintable(oneVerdict));
        // Cleared before close(), so that finishing the archive adds no calls to a log that has
        // already been judged.
        writer->setProgressHandler(nullptr);
        QVERIFY2(writer->close(), qPrintable(writer->errorString()));
    }
    const std::unique_ptr<LumArchive> reader = archiveFor(format, file);
    QVERIFY(reader->open(QIODevice::ReadOnly));
    QVERIFY(reader->directory()->file(QStringLiteral("single")));

    // A cancel at the first call stops before data is reported, one at the third in the middle of
    // the work. Neither may leave an archive.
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
            QCOMPARE(canceling.calls.size(), cancelAt + 1);
            writer->setProgressHandler(nullptr);
            // A canceled archive is incomplete, so close() has to refuse instead of putting it in
            // place.
            QVERIFY(!writer->close());
        }
        QVERIFY(!QFileInfo::exists(canceledFile));
        // The search goes by a part of the name, which also catches temporary files named after
        // the target.
        QCOMPARE(topNames(tmp.path()).filter(QStringLiteral("canceled")), QStringList());
    }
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
    // The directory "modes" gets its time last, because adding entries to it has changed it.
    // Without a fixed time the comparison with the source would depend on when the test ran.
    QVERIFY(setTime(src + QStringLiteral("/modes"), storedTime(60)));
    const QString file = tmp.filePath(QStringLiteral("a.") + format);
    const QString packed = packTree(format, maker, src, file);
    QVERIFY2(packed.isEmpty(), qPrintable(packed));
    const auto options = LumArchive::RestoreTimes | LumArchive::RestorePermissions;
    QMap<QString, QByteArray> first;
    for (const int threads : {1, 8}) {
        // Each round opens the archive anew, so nothing kept from the first extraction can help or
        // harm the second.
        const std::unique_ptr<LumArchive> archive = archiveFor(format, file);
        archive->setThreadCount(threads);
        QVERIFY(archive->open(QIODevice::ReadOnly));
        const QString out = tmp.filePath(QStringLiteral("out%1").arg(threads));
        QVERIFY2(archive->directory()->copyTo(out, options), qPrintable(archive->errorString()));
        const QMap<QString, QByteArray> tree = placedTree(out, true);
        if (threads == 1) {
            first = tree;
            // The single-threaded result is measured against the source with modes, times and
            // contents, and the result of 8 threads against that one. A difference in the second
            // round is thus due to the threads.
            LUM_COMPARE_TREES(tree, placedTree(src, true));
        } else {
            LUM_COMPARE_TREES(tree, first);
        }
    }
}

void TestArchive::extractFailures_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("threads");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("reason"); // a part of the error text
    QTest::addColumn<QString>("failing"); // the first entry that fails
    // Each fault lists its name, the error kind, a piece of the text and the first entry to fail.
    // The first word of the name is the format, and the test looks for words such as "deflated",
    // "bad" or "full disk" in the rest, so renaming a fault changes what is done. "File too large"
    // is the system's text for a file-size limit, which stands in for the full disk.
    const QList<std::tuple<const char *, LumArchive::Error, const char *, const char *>> faults{
        {"tar cut in a member", LumArchive::ReadError, "ends before", "victim"},
        {"zip stored bad crc", LumArchive::CorruptDataError, "CRC", "victim"},
        {"zip deflated bad data", LumArchive::CorruptDataError, "", "victim"},
        {"7z copy bad crc", LumArchive::CorruptDataError, "CRC", "victim"},
        // One solid folder: nothing of it can be read.
        {"7z PPMd", LumArchive::UnsupportedError, "PPMd", "a"},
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
    // Takes the first word of the fault: "zip stored bad crc" gives "zip".
    const QString format = fault.section(QLatin1Char(' '), 0, 0);
    if (!LumTest::hasTool(toolFor(format))) {
        QSKIP("needs the peer tool of the format");
    }
    QTemporaryDir tmp;
    const QString src = tmp.filePath(QStringLiteral("src"));
    // "a" comes first in every archive and is small; "victim" is the one
    // that fails, its bytes not compressible; "z" follows.
    QByteArray victimData("VICTIM-START");
    quint32 seed = 1;
    while (victimData.size() < 70000) {
        // A simple generator with a fixed start, so each run packs the same bytes. The upper bits
        // are used because the lower ones of such a generator repeat after a short cycle.
        seed = seed * 1103515245u + 12345u;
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
        made = LumTest::run(QStringLiteral("tar"), QStringList{QStringLiteral("-cf"), file} + names, src);
    } else if (format == QLatin1String("zip")) {
        // Level 0 stores the bytes as they are, so a change is found by the checksum; level 9
        // deflates them, and damage may already stop the decoder. That is why the table expects no
        // particular text for the deflated case.
        const QString level = fault.contains(QLatin1String("deflated")) ? QStringLiteral("-q9") : QStringLiteral("-q0");
        made = LumTest::run(QStringLiteral("zip"), QStringList{level, file} + names, src);
    } else {
        const QString method =
            fault.contains(QLatin1String("PPMd")) ? QStringLiteral("-m0=PPMd") : QStringLiteral("-m0=Copy");
        made = LumTest::run(QStringLiteral("7zz"), QStringList{QStringLiteral("a"), method, file} + names, src);
    }
    QVERIFY2(made.ok(), made.err.constData());
    if (fault == QLatin1String("tar cut in a member")) {
        // The cut leaves 30000 of the 70000 bytes of "victim", while its header still announces
        // all of them. "z" is lost with the rest.
        QVERIFY(QFile::resize(file, LumTest::readFile(file).indexOf("VICTIM-START") + 30000));
    } else if (fault.contains(QLatin1String("bad"))) {
        // Deflate stores random bytes nearly as they are: the marker is
        // found in either case.
        QVERIFY(flipByteOf(file, "VICTIM-START", 40000));
    }

    const std::unique_ptr<LumArchive> archive = archiveFor(format, file);
    archive->setThreadCount(threads);
    QVERIFY2(archive->open(QIODevice::ReadOnly), qPrintable(archive->errorString()));
    const QString out = tmp.filePath(QStringLiteral("out"));
    bool ok = false;
    if (fullDisk) {
        // Files of this process cannot grow beyond 40 000 bytes, as on a
        // full disk; only the soft limit, so it can be lifted again.
        struct rlimit old;
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &old), 0);
        struct rlimit limited = old;
        // The limit lies between the sizes of the files: "a" with its 5 bytes can be written,
        // "victim" with 70000 cannot. It is set after opening and lifted after the copy, so it
        // affects the extraction alone.
        limited.rlim_cur = 40000;
        // By default the signal for exceeding the limit ends the process. While it is ignored, the
        // write fails with an error instead, which is what the test wants to see.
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
    // The text has to name the full path of the entry at its destination as well as the reason.
    QVERIFY2(text.contains(out + QLatin1Char('/') + failing) && text.contains(reason), qPrintable(text));
    QVERIFY(!QFileInfo::exists(out + QLatin1Char('/') + failing));
    // For PPMd the entry "a" is itself the one that fails, so there is no earlier file to check.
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
    archive.findOrCreate(QStringLiteral("d"))->addEntry(new BufferFile(&archive, QStringLiteral("f"), 0100644, "x", 0));
    LumArchiveDirectory *root = archive.rootDir();

    const QString blocker = tmp.filePath(QStringLiteral("file"));
    QVERIFY(LumTest::writeFile(blocker, "in the way"));
    // The destination would lie below a regular file, so the system refuses with "Not a
    // directory". Unlike missing permissions, this stops root as well.
    QVERIFY(!root->copyTo(blocker + QStringLiteral("/out")));
    QCOMPARE(archive.error(), LumArchive::WriteError);
    QVERIFY2(archive.errorString().contains(blocker)
                 && archive.errorString().contains(QStringLiteral("Not a directory")),
             qPrintable(archive.errorString()));
    // A single file copied to something that is no directory fails the same way, and the check
    // after it shows that the blocking file was not overwritten.
    QVERIFY(!root->file(QStringLiteral("d/f"))->copyTo(blocker));
    QVERIFY2(archive.errorString().contains(blocker)
                 && archive.errorString().contains(QStringLiteral("Not a directory")),
             qPrintable(archive.errorString()));
    QCOMPARE(LumTest::readFile(blocker), QByteArray("in the way"));

    // Placed after the first half so that this part runs for root too; permission bits do not hold
    // root back.
    if (::geteuid() == 0) {
        QSKIP("root writes into read-only folders");
    }
    const QString locked = tmp.filePath(QStringLiteral("locked"));
    QVERIFY(QDir().mkpath(locked));
    // 0555 allows listing and entering but not creating. It is undone at the end of the test so
    // that the directory can be cleaned up.
    QVERIFY(::chmod(QFile::encodeName(locked).constData(), 0555) == 0);
    QVERIFY(!root->copyTo(locked));
    QCOMPARE(archive.error(), LumArchive::WriteError);
    // The directory "d" is the first thing that has to be created, so it is the path in the text.
    // The single file below needs no directory and is named itself.
    QVERIFY2(archive.errorString().contains(locked + QStringLiteral("/d"))
                 && archive.errorString().contains(QStringLiteral("Permission denied")),
             qPrintable(archive.errorString()));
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
    const QStringList names{QStringLiteral("good1"), QStringLiteral("bad1"), QStringLiteral("good2"),
                            QStringLiteral("bad2"), QStringLiteral("good3")};
    for (const QString &name : names) {
        // The content is the upper-case name with "-DATA-", 50 times over. The entry names are
        // lower case, so a search for "BAD1-DATA-" cannot hit a name in the zip's headers.
        QVERIFY(LumTest::writeFile(src + QLatin1Char('/') + name,
                                   (name.toUpper() + QStringLiteral("-DATA-")).toUtf8().repeated(50)));
    }
    const QString file = tmp.filePath(QStringLiteral("a.zip"));
    // Level 0 keeps the text readable inside the archive, which flipByteOf() needs to find its
    // marker.
    QVERIFY(LumTest::run(QStringLiteral("zip"), QStringList{QStringLiteral("-q0"), file} + names, src).ok());
    // Offset 100 is the start of the eleventh repetition of the ten bytes, still within the 500 of
    // that file. Only its checksum goes wrong.
    QVERIFY(flipByteOf(file, "BAD1-DATA-", 100));
    QVERIFY(flipByteOf(file, "BAD2-DATA-", 100));
    for (const int threads : {1, 8}) {
        LumZip archive(file);
        archive.setThreadCount(threads);
        QVERIFY(archive.open(QIODevice::ReadOnly));
        const QString out = tmp.filePath(QStringLiteral("out%1").arg(threads));
        QVERIFY(!archive.directory()->copyTo(out, LumArchive::KeepGoing));
        QCOMPARE(archive.error(), LumArchive::CorruptDataError);
        // The text must give the number of failures, which has to be right with 8 threads as well,
        // where both may fail at the same time.
        QVERIFY2(archive.errorString().contains(QStringLiteral("2 entries")), qPrintable(archive.errorString()));
        // The two damaged files are gone altogether, not left with wrong content, and the good
        // ones after them are there.
        QCOMPARE(topNames(out),
                 QStringList({QStringLiteral("good1"), QStringLiteral("good2"), QStringLiteral("good3")}));
        QCOMPARE(partialFiles(out, src), QString());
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
    // The target has time 1 and the links 2 and 3, so a time taken through the link would be
    // recognised.
    QVERIFY(setTime(src + QStringLiteral("/target"), storedTime(1)));
    QVERIFY(QFile::link(QStringLiteral("target"), src + QStringLiteral("/link")));
    // For the dangling link there is no target whose time could be read; describing it by
    // following would fail or give no date.
    QVERIFY(QFile::link(QStringLiteral("nowhere"), src + QStringLiteral("/dangling")));
    QVERIFY(setTime(src + QStringLiteral("/link"), storedTime(2)));
    QVERIFY(setTime(src + QStringLiteral("/dangling"), storedTime(3)));
    const QString file = tmp.filePath(QStringLiteral("a.") + format);
    const QString packed = packTree(format, QStringLiteral("ours"), src, file);
    QVERIFY2(packed.isEmpty(), qPrintable(packed));
    const std::unique_ptr<LumArchive> archive = archiveFor(format, file);
    QVERIFY(archive->open(QIODevice::ReadOnly));
    for (const auto &[name, target, time] : {std::tuple{"link", "target", 2}, std::tuple{"dangling", "nowhere", 3}}) {
        const LumArchiveEntry *entry = archive->directory()->entry(QLatin1String(name));
        QVERIFY2(entry, name);
        QCOMPARE(entry->symLinkTarget(), QLatin1String(target));
        // Read from the entry in the archive and not from extracted files, so the check is about
        // what was stored.
        QCOMPARE(entry->date().toSecsSinceEpoch(), storedTime(time));
    }
}

QTEST_GUILESS_MAIN(TestArchive)
#include "tst_core.moc"

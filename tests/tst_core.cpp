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

#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Call {
    QString slot;
    QString name;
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
    bool refusePrepare = false;
    bool failOpen = false;
    // closeArchive() writes a trailer, as real formats do.
    QByteArray trailer;

protected:
    bool openArchive(QIODevice::OpenMode) override { return !failOpen; }
    bool closeArchive() override
    {
        return trailer.isEmpty() || !(mode() & QIODevice::WriteOnly)
            || device()->write(trailer) == trailer.size();
    }
    bool doWriteDir(const QString &name, const QString &user, const QString &, mode_t perm, const QDateTime &,
                    const QDateTime &mtime, const QDateTime &) override
    {
        calls.append({QStringLiteral("dir"), name, 0, perm, mtime, user});
        return true;
    }
    bool doWriteSymLink(const QString &name, const QString &target, const QString &user, const QString &,
                        mode_t perm, const QDateTime &, const QDateTime &mtime, const QDateTime &) override
    {
        calls.append({QStringLiteral("link"), name, 0, perm, mtime, user, target});
        return true;
    }
    bool doPrepareWriting(const QString &name, const QString &user, const QString &, qint64 size, mode_t perm,
                          const QDateTime &, const QDateTime &mtime, const QDateTime &) override
    {
        calls.append({QStringLiteral("prepare"), name, size, perm, mtime, user});
        if (refusePrepare) {
            setErrorString(QStringLiteral("refused"));
        }
        return !refusePrepare;
    }
    bool doWriteData(const char *data, qint64 size) override
    {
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
    BufferFile(LumArchive *archive, const QString &name, int perm, const QByteArray &bytes, qint64 pos,
               const QString &link = QString())
        : LumArchiveFile(archive, name, perm, QDateTime(), QString(), QString(), link, pos, bytes.size())
        , m_bytes(bytes)
    {
    }
    QByteArray data() const override { return m_bytes; }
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
    return new LumArchiveDirectory(a, name, 040755, QDateTime(), QString(), QString(), QString());
}

// A stored zip with one member per name, names flagged UTF-8 so that a NUL
// byte survives decoding.
QByteArray craftZip(const QList<std::pair<QByteArray, QByteArray>> &members)
{
    auto le16 = [](QByteArray *out, quint16 v) { out->append(char(v & 0xFF)).append(char(v >> 8)); };
    auto le32 = [&](QByteArray *out, quint32 v) {
        le16(out, quint16(v & 0xFFFF));
        le16(out, quint16(v >> 16));
    };
    QByteArray local;
    QByteArray central;
    for (const auto &[name, data] : members) {
        const quint32 offset = quint32(local.size());
        const quint32 crc = LumTest::crc32(data);
        for (QByteArray *out : {&local, &central}) {
            const bool isCentral = out == &central;
            le32(out, isCentral ? 0x02014b50 : 0x04034b50);
            if (isCentral) {
                le16(out, (3 << 8) | 20);
            }
            le16(out, 20);
            le16(out, 0x800);
            le16(out, 0);
            le16(out, 0);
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
    le32(&zip, 0);
    le16(&zip, quint16(members.size()));
    le16(&zip, quint16(members.size()));
    le32(&zip, quint32(central.size()));
    le32(&zip, quint32(local.size()));
    le16(&zip, 0);
    return zip;
}

QByteArray tarHeader(const QByteArray &name, char type, qint64 size, const QByteArray &link = QByteArray())
{
    QByteArray h(512, '\0');
    auto put = [&h](int at, const QByteArray &field) { h.replace(at, field.size(), field); };
    put(0, name.left(99));
    put(100, "0000644");
    put(108, "0000000");
    put(116, "0000000");
    put(124, QByteArray::number(size, 8).rightJustified(11, '0'));
    put(136, "00000000000");
    h[156] = type;
    put(157, link.left(99));
    put(257, QByteArray("ustar\0", 6));
    put(263, "00");
    put(148, "        ");
    uint sum = 0;
    for (const char c : std::as_const(h)) {
        sum += uchar(c);
    }
    put(148, QByteArray::number(sum, 8).rightJustified(6, '0') + QByteArray("\0 ", 2));
    return h;
}

QByteArray tarPadded(const QByteArray &data)
{
    return data + QByteArray((512 - data.size() % 512) % 512, '\0');
}

// A pax record "len key=value\n"; len counts itself.
QByteArray paxRecord(const QByteArray &key, const QByteArray &value)
{
    const QByteArray body = ' ' + key + '=' + value + '\n';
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
    QByteArray tar = tarHeader("victim", '0', 4) + tarPadded("mine");
    const QByteArray records = paxRecord(hardLink ? "linkpath" : "path", payload);
    tar += tarHeader("PaxHeaders/x", 'x', records.size()) + tarPadded(records);
    tar += hardLink ? tarHeader("hl", '1', 0, "placeholder") : tarHeader("placeholder", '0', 4) + tarPadded("evil");
    return tar + QByteArray(1024, '\0');
}

// Every path below dir except those below skip, for showing what appeared.
QStringList pathsBelow(const QString &dir, const QString &skip)
{
    QStringList result;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path != skip && !path.startsWith(skip + QLatin1Char('/'))) {
            result.append(QDir(dir).relativeFilePath(path));
        }
    }
    result.sort();
    return result;
}

} // namespace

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
};

void TestArchive::entryTreeAddAndRemove()
{
    RecordingArchive archive(QStringLiteral("unused"));
    LumArchiveDirectory *root = archive.rootDir();
    auto *first = new LumArchiveFile(&archive, QStringLiteral("a"), 0100644, QDateTime(), QString(), QString(),
                                     QString(), 0, 0);
    QVERIFY(root->addEntryV2(first));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("has entry.*already")));
    QVERIFY(!root->addEntryV2(newDir(&archive, QStringLiteral("a"))));
    QCOMPARE(root->entry(QStringLiteral("a")), first);

    root->removeEntry(nullptr);
    root->removeEntry(first);
    QCOMPARE(root->entry(QStringLiteral("a")), nullptr);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("has no entry with name")));
    root->removeEntry(first);

    // A detached entry can live on in another directory.
    LumArchiveDirectory *other = newDir(&archive, QStringLiteral("other"));
    QVERIFY(root->addEntryV2(other));
    QVERIFY(other->addEntryV2(first));
    QCOMPARE(root->entry(QStringLiteral("other/a")), first);

    auto *impostor = new LumArchiveFile(&archive, QStringLiteral("a"), 0, QDateTime(), QString(), QString(),
                                        QString(), 0, 0);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("has another entry for name")));
    other->removeEntry(impostor);
    delete impostor;
    QCOMPARE(other->entry(QStringLiteral("a")), first);
}

void TestArchive::pathResolution_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected"); // name of the entry found, "" for null, "<root>" for root

    QTest::newRow("root") << "/" << "<root>";
    QTest::newRow("empty") << "" << "";
    QTest::newRow("plain") << "a" << "a";
    QTest::newRow("trailing slash") << "a/" << "a";
    QTest::newRow("leading slash") << "/a" << "a";
    QTest::newRow("double slash") << "d//b" << "b";
    QTest::newRow("dot dot cancels") << "a/../d/b" << "b";
    QTest::newRow("dot dot alone") << ".." << "";
    QTest::newRow("a dot dot") << "a/.." << "";
    QTest::newRow("through a file") << "a/x" << "";
    QTest::newRow("nested") << "d/b" << "b";
    QTest::newRow("missing") << "d/zz" << "";
}

void TestArchive::pathResolution()
{
    QFETCH(QString, path);
    QFETCH(QString, expected);
    RecordingArchive archive(QStringLiteral("unused"));
    LumArchiveDirectory *root = archive.rootDir();
    root->addEntry(new LumArchiveFile(&archive, QStringLiteral("a"), 0100644, QDateTime(), QString(), QString(),
                                      QString(), 0, 3));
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
    QCOMPARE(root->file(QStringLiteral("d")), nullptr);
    QVERIFY(root->file(QStringLiteral("a")));
}

void TestArchive::fileDataReadsFromDevice()
{
    QByteArray bytes("0123456789abcdef");
    QBuffer buffer(&bytes);
    RecordingArchive archive(&buffer);
    QVERIFY(archive.open(QIODevice::ReadOnly));
    const LumArchiveFile slice(&archive, QStringLiteral("s"), 0, QDateTime(), QString(), QString(), QString(), 4,
                               6);
    QCOMPARE(slice.data(), QByteArray("456789"));
    const LumArchiveFile pastEnd(&archive, QStringLiteral("p"), 0, QDateTime(), QString(), QString(), QString(),
                                 12, 100);
    QCOMPARE(pastEnd.data(), QByteArray("cdef"));
    buffer.seek(0);
    const LumArchiveFile empty(&archive, QStringLiteral("e"), 0, QDateTime(), QString(), QString(), QString(), 5,
                               0);
    QVERIFY(empty.data().isEmpty());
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
    QCOMPARE(archive.findOrCreate(QStringLiteral("a/b/c")), c);
    QCOMPARE(root->entry(QStringLiteral("a/b/c")), c);
    const LumArchiveEntry *a = root->entry(QStringLiteral("a"));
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

    root->addEntry(new LumArchiveFile(&archive, QStringLiteral("full"), 0100644, QDateTime(), QString(),
                                      QString(), QString(), 0, 5));
    root->addEntry(new LumArchiveFile(&archive, QStringLiteral("empty"), 0100644, QDateTime(), QString(),
                                      QString(), QString(), 0, 0));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("is normal file, but there are file paths")));
    QCOMPARE(archive.findOrCreate(QStringLiteral("full/x")), nullptr);
    LumArchiveDirectory *x = archive.findOrCreate(QStringLiteral("empty/x"));
    QVERIFY(x);
    QVERIFY(root->entry(QStringLiteral("empty"))->isDirectory());
}

void TestArchive::findOrCreateNestingLimit()
{
    auto nested = [](int levels) {
        QStringList parts;
        for (int i = 0; i < levels; ++i) {
            parts.append(QStringLiteral("d"));
        }
        return parts.join(QLatin1Char('/'));
    };
    RecordingArchive archive(QStringLiteral("unused"));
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
    LumArchiveEntry *a = const_cast<LumArchiveEntry *>(root->entry(QStringLiteral("a")));
    root->removeEntry(a);
    delete a;
    LumArchiveDirectory *c = archive.findOrCreate(QStringLiteral("a/b/c"));
    QVERIFY(c);
    QCOMPARE(root->entry(QStringLiteral("a/b/c")), c);

    // Moved elsewhere: the old path no longer leads to it.
    LumArchiveEntry *moved = const_cast<LumArchiveEntry *>(root->entry(QStringLiteral("a/b")));
    static_cast<LumArchiveDirectory *>(const_cast<LumArchiveEntry *>(root->entry(QStringLiteral("a"))))->removeEntry(moved);
    archive.findOrCreate(QStringLiteral("x"))->addEntry(moved);
    LumArchiveDirectory *again = archive.findOrCreate(QStringLiteral("a/b/c"));
    QVERIFY(again && again != c);
    QCOMPARE(root->entry(QStringLiteral("x/b/c")), c);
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
        if (i == 3) {
            continue;
        }
        root->removeEntry(added.at(i));
        delete added.at(i);
    }
    expected = expected.mid(30);
    expected.prepend(QStringLiteral("n%1").arg((3 * 7919) % 1000));
    QCOMPARE(root->entries(), expected);
    const QString replaced = expected.at(0);
    root->removeEntry(added.at(3));
    delete added.at(3);
    root->addEntry(new LumArchiveDirectory(&archive, replaced, 040755, QDateTime(), QString(), QString(), QString()));
    expected.removeFirst();
    expected.append(replaced);
    QCOMPARE(root->entries(), expected);
    for (const QString &name : std::as_const(expected)) {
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
    QCOMPARE(root->permissions(), mode_t(0x41FF));
    QVERIFY(!root->date().isValid());
    QVERIFY(root->symLinkTarget().isEmpty());
    QVERIFY(!root->user().isEmpty());
    QCOMPARE(root->user(), LumTest::shell(QStringLiteral("id -un")).trimmed());
    QCOMPARE(root->group(), LumTest::shell(QStringLiteral("id -gn")).trimmed());
}

class DateProbe : public RecordingArchive
{
public:
    using RecordingArchive::RecordingArchive;
    using LumArchive::dateTimeFromSeconds;
};

void TestArchive::dateTimeFromSeconds()
{
    QVERIFY(!DateProbe::dateTimeFromSeconds(0xFFFFFFFFu).isValid());
    QCOMPARE(DateProbe::dateTimeFromSeconds(0).toSecsSinceEpoch(), 0);
    QCOMPARE(DateProbe::dateTimeFromSeconds(2147483648u).toSecsSinceEpoch(), qint64(2147483648));
}

void TestArchive::lifecycleErrors()
{
    QTemporaryDir tmp;
    RecordingArchive missing(tmp.filePath(QStringLiteral("missing")));
    QCOMPARE(missing.errorString(), QStringLiteral("Unknown error"));
    QVERIFY(!missing.open(QIODevice::ReadOnly));
    QCOMPARE(missing.errorString(), QStringLiteral("Could not open device in mode 1"));

    RecordingArchive truncating(tmp.filePath(QStringLiteral("t")));
    QVERIFY(!truncating.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(truncating.errorString(), QStringLiteral("Unsupported mode 10"));

    QBuffer buffer;
    RecordingArchive onDevice(&buffer);
    QVERIFY(onDevice.open(QIODevice::WriteOnly | QIODevice::Truncate)); // the format decides
    QVERIFY(onDevice.close());
    QVERIFY(!buffer.isOpen());
    QVERIFY(!onDevice.close());
    QCOMPARE(onDevice.errorString(), QStringLiteral("Archive already closed"));
    QVERIFY(!onDevice.open(QIODevice::ReadOnly));
    QCOMPARE(onDevice.errorString(), QStringLiteral("No filename or device was specified"));

    QTest::ignoreMessage(QtWarningMsg, "LumArchive: No file name specified");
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
    archive.findOrCreate(QStringLiteral("made"));
    QVERIFY(archive.directory()->entry(QStringLiteral("made")));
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
    QVERIFY(archive.close());
    QCOMPARE(LumTest::readFile(path), QByteArray("old"));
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
    QCOMPARE(archive.calls.size(), 7);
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
    QByteArray big(3 * 1048576, 'x');
    QVERIFY(LumTest::writeFile(src + QStringLiteral("/big"), big));
    QVERIFY(QFile::link(QStringLiteral("a"), src + QStringLiteral("/dirlink")));
    QVERIFY(QFile::link(QStringLiteral("nowhere"), src + QStringLiteral("/gone")));
    QVERIFY(::mkfifo(QFile::encodeName(src + QStringLiteral("/fifo")).constData(), 0644) == 0);
    QVERIFY(LumTest::writeFile(src + QStringLiteral("/secret"), "s"));
    QFile::setPermissions(src + QStringLiteral("/secret"), QFileDevice::Permissions());

    QBuffer buffer;
    RecordingArchive archive(&buffer);
    QVERIFY(archive.open(QIODevice::WriteOnly));
    QVERIFY(!archive.addLocalFile(src + QStringLiteral("/a"), QStringLiteral("a")));
    QCOMPARE(archive.errorString(), QStringLiteral("%1 doesn't exist or is not a regular file.").arg(src + QStringLiteral("/a")));
    QVERIFY(!archive.addLocalDirectory(tmp.filePath(QStringLiteral("nope")), QString()));
    QCOMPARE(archive.errorString(), QStringLiteral("Directory %1 does not exist").arg(tmp.filePath(QStringLiteral("nope"))));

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
        if (!call.name.isEmpty()) {
            seen.append(call.slot + QLatin1Char(' ') + call.name);
        }
        if (call.slot == QLatin1String("data") && call.size == 1048576) {
            ++bigChunks;
        }
    }
    QStringList expected{QStringLiteral("prepare .h"), QStringLiteral("dir a"), QStringLiteral("prepare a/b.txt"),
                         QStringLiteral("prepare big"), QStringLiteral("link dirlink"), QStringLiteral("link gone")};
    if (asRoot) {
        expected.append(QStringLiteral("prepare secret"));
    }
    QCOMPARE(seen, expected);
    QCOMPARE(bigChunks, 3);
    const auto dirCall = std::find_if(archive.calls.cbegin(), archive.calls.cend(),
                                      [](const Call &c) { return c.slot == QLatin1String("dir"); });
    QVERIFY(dirCall != archive.calls.cend());
    QCOMPARE(dirCall->perm & 0x4000, mode_t(0x4000));
}

void TestArchive::limitedDevice()
{
    QByteArray bytes(200, 0);
    for (int i = 0; i < 200; ++i) {
        bytes[i] = char(i);
    }
    QBuffer buffer(&bytes);
    RecordingArchive archive(&buffer);
    QVERIFY(archive.open(QIODevice::ReadOnly));
    const LumArchiveFile entry(&archive, QStringLiteral("w"), 0, QDateTime(), QString(), QString(), QString(), 100,
                               10);
    std::unique_ptr<QIODevice> window(entry.createDevice());
    QCOMPARE(window->metaObject()->className(), "LumLimitedIODevice");
    QVERIFY(window->isOpen());
    QCOMPARE(window->size(), 10);
    QCOMPARE(window->readAll(), bytes.mid(100, 10));
    QVERIFY(window->atEnd());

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
    std::unique_ptr<QIODevice> first(entry.createDevice());
    std::unique_ptr<QIODevice> second(other.createDevice());
    QCOMPARE(first->read(4), bytes.mid(100, 4));
    QCOMPARE(second->read(4), bytes.mid(20, 4));
    QCOMPARE(first->read(6), bytes.mid(104, 6));
    QCOMPARE(second->read(6), bytes.mid(24, 6));
    const LumArchiveFile beyond(&archive, QStringLiteral("b"), 0, QDateTime(), QString(), QString(), QString(), 500, 10);
    buffer.seek(0);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("seek")));
    std::unique_ptr<QIODevice> outside(beyond.createDevice());
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("seek")));
    QVERIFY(outside->read(10).isEmpty());

    const LumArchiveFile none(&archive, QStringLiteral("n"), 0, QDateTime(), QString(), QString(), QString(), 50, 0);
    std::unique_ptr<QIODevice> empty(none.createDevice());
    QVERIFY(empty->readAll().isEmpty());
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("ReadOnly device")));
    QCOMPARE(empty->write("x", 1), qint64(-1));
    QVERIFY(empty->open(QIODevice::WriteOnly));
    QCOMPARE(empty->openMode(), QIODevice::OpenMode(QIODevice::ReadOnly));
}

void TestArchive::extractTree()
{
    QTemporaryDir tmp;
    RecordingArchive archive(QStringLiteral("unused"));
    LumArchiveDirectory *root = archive.rootDir();
    archive.findOrCreate(QStringLiteral("a/b"))->addEntry(new BufferFile(&archive, QStringLiteral("c.txt"), 0100644, "ccc", 1));
    archive.findOrCreate(QStringLiteral("d"))->addEntry(new BufferFile(&archive, QStringLiteral("e.txt"), 0100755, "eee", 2));
    archive.findOrCreate(QStringLiteral("empty"));
    root->addEntry(new BufferFile(&archive, QStringLiteral("zero"), 0100644, QByteArray(), 3));
    root->addEntry(new BufferFile(&archive, QStringLiteral("link"), 0120777, QByteArray(), 4, QStringLiteral("a/b/c.txt")));

    const QString out = tmp.filePath(QStringLiteral("out"));
    QVERIFY(root->copyTo(out));
    const QMap<QString, QByteArray> tree = LumTest::diskTree(out);
    QCOMPARE(tree.value(QStringLiteral("a/b/c.txt")), QByteArray("ccc"));
    QCOMPARE(tree.value(QStringLiteral("d/e.txt")), QByteArray("eee"));
    QCOMPARE(tree.value(QStringLiteral("empty")), QByteArray("<dir>"));
    QVERIFY(tree.contains(QStringLiteral("zero")));
    QVERIFY(QFileInfo(out + QStringLiteral("/link")).isSymLink());
    QCOMPARE(QFile::symLinkTarget(out + QStringLiteral("/link")), out + QStringLiteral("/a/b/c.txt"));

    const QFileDevice::Permissions exec = QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther;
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
    archive.findOrCreate(QStringLiteral("sub"))->addEntry(new BufferFile(&archive, QStringLiteral("deep"), 0100644, "d", 1));
    QVERIFY(root->copyTo(tmp.path(), false));
    QCOMPARE(LumTest::diskTree(tmp.path()).keys(), QStringList{QStringLiteral("top")});
}

void TestArchive::extractRedirectsOutsideDirectories()
{
    QTemporaryDir tmp;
    const QString out = tmp.filePath(QStringLiteral("x"));
    RecordingArchive archive(QStringLiteral("unused"));
    LumArchiveDirectory *root = archive.rootDir();
    LumArchiveDirectory *up = newDir(&archive, QStringLiteral(".."));
    root->addEntry(up);
    up->addEntry(new BufferFile(&archive, QStringLiteral("escaped"), 0100644, "e", 0));
    // "a/.." is "a"'s parent, the root: no warning there.
    LumArchiveDirectory *a = archive.findOrCreate(QStringLiteral("a"));
    LumArchiveDirectory *back = newDir(&archive, QStringLiteral(".."));
    a->addEntry(back);
    back->addEntry(new BufferFile(&archive, QStringLiteral("back"), 0100644, "b", 2));

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Attempted export into folder")));
    QVERIFY(root->copyTo(out));
    QCOMPARE(LumTest::readFile(out + QStringLiteral("/escaped")), QByteArray("e"));
    QCOMPARE(LumTest::readFile(out + QStringLiteral("/back")), QByteArray("b"));
    QCOMPARE(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{QStringLiteral("x")});

    // A name holding a "/" is refused; with KeepGoing the rest still lands.
    LumArchiveDirectory *sibling = newDir(&archive, QStringLiteral("../xy"));
    root->addEntry(sibling);
    sibling->addEntry(new BufferFile(&archive, QStringLiteral("prefix"), 0100644, "p", 1));
    QDir(out).removeRecursively();
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Attempted export into folder")));
    QVERIFY(!root->copyTo(out));
    QCOMPARE(archive.error(), LumArchive::FormatError);
    QVERIFY(!QFile::exists(out));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Attempted export into folder")));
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

    for (int order = 0; order < 2; ++order) {
        RecordingArchive archive(QStringLiteral("unused"));
        LumArchiveDirectory *root = archive.rootDir();
        LumArchiveDirectory *up = newDir(&archive, QStringLiteral(".."));
        root->addEntry(up);
        up->addEntry(new BufferFile(&archive, QStringLiteral("x"), 0120777, QByteArray(), 0, elsewhere));
        up->addEntry(new BufferFile(&archive, QStringLiteral("f"), 0120777, QByteArray(), 0, elsewhere + QStringLiteral("/f")));
        archive.findOrCreate(QStringLiteral("x"))->addEntry(new BufferFile(&archive, QStringLiteral("f"), 0100644, "evil", order));
        root->addEntry(new BufferFile(&archive, QStringLiteral("f"), 0100644, "evil", 1 - order));

        // The link "x" cannot stand where the directory "x" is: reported,
        // and the rest goes on.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Attempted export into folder")));
        QVERIFY(!root->copyTo(out, LumArchive::KeepGoing));
        QCOMPARE(LumTest::readFile(elsewhere + QStringLiteral("/f")), QByteArray("precious"));
        QCOMPARE(QDir(elsewhere).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{QStringLiteral("f")});
        QVERIFY(!QFileInfo(out + QStringLiteral("/x")).isSymLink());
        QCOMPARE(LumTest::readFile(out + QStringLiteral("/x/f")), QByteArray("evil"));
        QVERIFY(!QFileInfo(out + QStringLiteral("/f")).isSymLink());
        QCOMPARE(LumTest::readFile(out + QStringLiteral("/f")), QByteArray("evil"));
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
    QVERIFY(QFile::link(elsewhere, out + QStringLiteral("/sub")));
    QVERIFY(QFile::link(elsewhere + QStringLiteral("/victim"), out + QStringLiteral("/victim")));
    QVERIFY(::link(QFile::encodeName(elsewhere + QStringLiteral("/victim")).constData(),
                   QFile::encodeName(out + QStringLiteral("/hard")).constData()) == 0);

    RecordingArchive archive(QStringLiteral("unused"));
    LumArchiveDirectory *root = archive.rootDir();
    root->addEntry(new BufferFile(&archive, QStringLiteral("victim"), 0100644, "evil", 0));
    root->addEntry(new BufferFile(&archive, QStringLiteral("hard"), 0100644, "evil", 1));
    QVERIFY(root->copyTo(out));
    QCOMPARE(LumTest::readFile(elsewhere + QStringLiteral("/victim")), QByteArray("precious"));
    QCOMPARE(LumTest::readFile(out + QStringLiteral("/victim")), QByteArray("evil"));

    archive.findOrCreate(QStringLiteral("sub"))->addEntry(new BufferFile(&archive, QStringLiteral("new"), 0100644, "evil", 2));
    QVERIFY(!root->copyTo(out));
    QVERIFY(!QFile::exists(elsewhere + QStringLiteral("/new")));

    // The destination itself may be a link of the user's.
    const QString viaLink = tmp.filePath(QStringLiteral("via"));
    QVERIFY(QFile::link(out, viaLink));
    RecordingArchive plain(QStringLiteral("unused"));
    plain.rootDir()->addEntry(new BufferFile(&plain, QStringLiteral("ok"), 0100644, "ok", 0));
    QVERIFY(plain.rootDir()->copyTo(viaLink));
    QCOMPARE(LumTest::readFile(out + QStringLiteral("/ok")), QByteArray("ok"));
}

void TestArchive::extractKeepsDirectoriesOfSharedPositions()
{
    QTemporaryDir tmp;
    RecordingArchive archive(QStringLiteral("unused"));
    archive.findOrCreate(QStringLiteral("one"))->addEntry(new BufferFile(&archive, QStringLiteral("a"), 0100644, "1", 7));
    archive.findOrCreate(QStringLiteral("two"))->addEntry(new BufferFile(&archive, QStringLiteral("b"), 0100644, "2", 7));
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

    const QByteArray nul("\0", 1);
    const QList<std::pair<const char *, QByteArray>> payloads{
        {"dot dot nul", ".." + nul},
        {"dot dot nul to absolute", QByteArray()}, // made in the test: it needs the sandbox's path
        {"dot nul", "." + nul},
        {"nul then climb", "a" + nul + "/../.."},
    };
    for (const char *route : {"tree dir", "tree file", "tree link", "tree hard link", "zip name", "pax path",
                              "pax linkpath", "tar writer", "zip writer"}) {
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
    if (payload.isEmpty()) {
        // Climb to "/" and come down to the sandbox's "outside".
        for (int i = 0; i <= dest.count(QLatin1Char('/')); ++i) {
            payload += ".." + nul + '/';
        }
        payload += QFile::encodeName(sandbox.path()).mid(1) + "/outside";
    }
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
            root->addEntry(new BufferFile(recording, name, 0120777, QByteArray(), 0, victim));
        } else {
            root->addEntry(new BufferFile(recording, QStringLiteral("hl"), 0100644, QByteArray(), 0, victimPath));
        }
        root->addEntry(new BufferFile(recording, QStringLiteral("fine"), 0100644, "fine", 1));
    } else {
        const QString file = sandbox.filePath(QStringLiteral("fixture"));
        if (route == QLatin1String("zip name")) {
            QVERIFY(LumTest::writeFile(file, craftZip({{QFile::encodeName(below), "evil"}, {"fine", "fine"}})));
            archive = std::make_unique<LumZip>(file);
        } else if (route.startsWith(QLatin1String("pax"))) {
            const bool hard = route == QLatin1String("pax linkpath");
            QVERIFY(LumTest::writeFile(file, craftPaxTar(hard ? QFile::encodeName(victimPath) : QFile::encodeName(below), hard)));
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
            if (!written) {
                QSKIP("the writer refuses the name");
            }
            archive.reset(route == QLatin1String("tar writer") ? static_cast<LumArchive *>(new LumTar(file))
                                                                : new LumZip(file));
        }
        QVERIFY2(archive->open(QIODevice::ReadOnly), qPrintable(archive->errorString()));
    }

    const bool ok = archive->directory()->copyTo(dest, LumArchive::KeepGoing);
    QCOMPARE(pathsBelow(sandbox.path(), dest), QStringList({QStringLiteral("fixture"), QStringLiteral("outside"),
                                                            QStringLiteral("outside/victim")})
                                                   .filter(QRegularExpression(fromTree ? QStringLiteral("^outside")
                                                                                       : QStringLiteral("."))));
    QCOMPARE(LumTest::readFile(victim), QByteArray("precious"));
    struct stat st;
    QCOMPARE(::stat(QFile::encodeName(victim).constData(), &st), 0);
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
    return QStringLiteral("other");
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
    QTest::newRow("empty zip") << "zip"
                               << "zip -q made.zip hello.txt && zip -qd made.zip hello.txt && mv made.zip made"
                               << "a.zip"
                               << "zip" << QString();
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
    QTest::newRow("new tar") << none << none << "new.tar"
                             << "tar" << none;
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
        QVERIFY(QFile::rename(tmp.filePath(QStringLiteral("made")), path));
    }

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
    QVERIFY(!archive->isOpen());
    if (member.isEmpty()) {
        return;
    }
    QVERIFY2(archive->open(QIODevice::ReadOnly), qPrintable(archive->errorString()));
    const LumArchiveFile *file = archive->directory()->file(member);
    QVERIFY(file);
    QCOMPARE(file->data(), payload);
}

QTEST_GUILESS_MAIN(TestArchive)
#include "tst_core.moc"

// Damaged and hostile zip input, devices that outlive the archive, and
// appending or writing that fails cleanly.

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

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace LumTest;

namespace {

// Calls an entry's extension hook as the extraction does.
struct HookCaller : LumArchiveFile {
    static QIODevice *independentDevice(const LumArchiveFile *file)
    {
        LumIndependentDeviceRequest request;
        void (LumArchiveFile::*hook)(int, void *) = &HookCaller::virtual_hook;
        (const_cast<LumArchiveFile *>(file)->*hook)(LumFileHookIndependentDevice, &request);
        return request.device;
    }
};

// Reads a device to its end; false when a read fails.
bool readToEnd(QIODevice *dev, QByteArray *all)
{
    char chunk[3000];
    for (;;) {
        const qint64 n = dev->read(chunk, sizeof(chunk));
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        all->append(chunk, n);
    }
}

// The members a peer reads from bytes, by name, with their data (empty
// where it fails one); empty without the tool.
QMap<QString, QByteArray> readByPeer(const QString &peer, const QByteArray &bytes)
{
    QMap<QString, QByteArray> read;
    if (!LumTest::hasTool(peer)) {
        return read;
    }
    if (peer == QLatin1String("python3")) {
        const LumTest::ToolResult listed =
            LumTest::run(peer,
                         {QStringLiteral("-c"),
                          QStringLiteral("import io, sys, zipfile\n"
                                         "z = zipfile.ZipFile(io.BytesIO(sys.stdin.buffer.read()))\n"
                                         "for i in z.infolist():\n"
                                         "    try:\n"
                                         "        print(i.filename, z.read(i).hex())\n"
                                         "    except Exception:\n"
                                         "        print(i.filename, '-')\n")},
                         QString(), bytes);
        for (const QByteArray &line : listed.out.split('\n')) {
            const QList<QByteArray> fields = line.split(' ');
            if (fields.size() == 2) {
                read.insert(QString::fromUtf8(fields[0]),
                            fields[1] == "-" ? QByteArray() : QByteArray::fromHex(fields[1]));
            }
        }
        return read;
    }
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("peer.zip"));
    if (!LumTest::writeFile(path, bytes)) {
        return read;
    }
    const LumTest::ToolResult listed =
        LumTest::run(peer, {QStringLiteral("l"), QStringLiteral("-ba"), QStringLiteral("-slt"), path});
    for (const QByteArray &line : listed.out.split('\n')) {
        if (line.startsWith("Path = ")) {
            const QString name = QString::fromUtf8(line.mid(7));
            const LumTest::ToolResult got =
                LumTest::run(peer, {QStringLiteral("e"), QStringLiteral("-so"), path, name});
            read.insert(name, got.ok() ? got.out : QByteArray());
        }
    }
    return read;
}

} // namespace

class TestZip : public QObject, protected LumTest::ZipFixture
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void deflateBombStopsAtSize_data();
    void deflateBombStopsAtSize();
    void outOfRangeEntry();
    void localNameLongerThanRecord();
    void overlappingMembers_data();
    void overlappingMembers();
    void damageStaysInMember_data();
    void damageStaysInMember();

    // Integrity
    void damagedMembers_data();
    void damagedMembers();
    void memberCutAfterOpen_data();
    void memberCutAfterOpen();
    void devicesOutliveArchive();
    void independentDevices();
    void appendFailsCleanly_data();
    void appendFailsCleanly();
    void appendOnFullDisk();
    void cutArchiveNotAppended();
    void sequentialInput_data();
    void sequentialInput();
    void writeOnFullDevice();
};

void TestZip::initTestCase()
{
    prepare();
}

void TestZip::deflateBombStopsAtSize_data()
{
    QTest::addColumn<int>("method");
    QTest::addColumn<QByteArray>("compressed");
    QTest::addColumn<bool>("sound");
    const QByteArray zeros(1 << 20, '\0');
    const auto tool = [](const char *name, const QByteArray &data) {
        return LumTest::run(QString::fromLatin1(name), {QStringLiteral("-c")}, QString(), data).out;
    };
    QTest::newRow("deflate ends at the size") << 8 << rawDeflate(QByteArray(1000, '\0')) << true;
    QTest::newRow("deflate goes on") << 8 << rawDeflate(QByteArray(20 * 1024 * 1024, '\0')) << false;
    QTest::newRow("deflate with bytes after its end")
        << 8 << rawDeflate(QByteArray(1000, '\0')) + QByteArray("not deflate data") << false;
    QTest::newRow("bzip2 goes on") << 12 << tool("bzip2", zeros) << false;
    QTest::newRow("zstd goes on") << 93 << tool("zstd", zeros) << false;
    QTest::newRow("xz goes on") << 95 << tool("xz", zeros) << false;
}

// A member's stream must end where its recorded sizes say: data going on
// past the decoded size, or bytes after the stream's end, make it corrupt
// (as Info-ZIP and 7-Zip find), and never more than the size comes out.
void TestZip::deflateBombStopsAtSize()
{
    QFETCH(int, method);
    QFETCH(QByteArray, compressed);
    QFETCH(bool, sound);
    QVERIFY(!compressed.isEmpty());
    Member bomb{"bomb", QByteArray(), quint16(method)};
    bomb.compressed = compressed;
    bomb.claimedSize = 1000;
    bomb.claimedCrc = LumTest::crc32(QByteArray(1000, '\0'));
    const QByteArray bytes = makeZip({bomb, Member{"after", "after"}});
    OpenedZip z(bytes);
    QVERIFY(z.ok);
    const LumZipFileEntry *f = z.file(QStringLiteral("bomb"));
    const QString out = m_tmp.filePath(QStringLiteral("bomb-out-%1").arg(QTest::currentDataTag()));
    QVERIFY(QDir().mkpath(out));
    if (sound) {
        QCOMPARE(f->data(), QByteArray(1000, '\0'));
        QCOMPARE(readThroughDevice(f), QByteArray(1000, '\0'));
        QVERIFY(f->copyTo(out));
        QCOMPARE(QFileInfo(out + QStringLiteral("/bomb")).size(), 1000);
        return;
    }
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Cannot read bomb")));
    QVERIFY(f->data().isEmpty());
    QCOMPARE(z.zip->error(), LumArchive::CorruptDataError);
    QVERIFY2(z.zip->errorString().contains(QStringLiteral("does not end where its sizes say")),
             qPrintable(z.zip->errorString()));
    QVERIFY(readThroughDevice(f).size() <= 1000);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("bomb")));
    QVERIFY(!z.zip->directory()->copyTo(out, LumArchive::KeepGoing));
    QCOMPARE(z.zip->error(), LumArchive::CorruptDataError);
    QVERIFY(!QFileInfo::exists(out + QStringLiteral("/bomb")));
    QCOMPARE(LumTest::readFile(out + QStringLiteral("/after")), QByteArray("after"));

    // 7-Zip finds both (Info-ZIP only the data going on).
    if (method == 8 && LumTest::hasTool(QStringLiteral("7zz"))) {
        const QString path = m_tmp.filePath(QStringLiteral("bomb-%1.zip").arg(QTest::currentDataTag()));
        QVERIFY(LumTest::writeFile(path, bytes));
        QVERIFY(!LumTest::run(QStringLiteral("7zz"), {QStringLiteral("t"), path}).ok());
    }
}

void TestZip::outOfRangeEntry()
{
    Member far{"far", "contents"};
    far.headerOffset = 0x7FFFFFF0;
    Member huge{"huge", "small"};
    huge.claimedSize = 0xFFFFFFF0;
    OpenedZip z(makeZip({Member{"first", "first member's data"}, far, huge}));
    QVERIFY2(z.ok, qPrintable(z.zip->errorString()));
    // Data cut short and bytes of another member are failures; what there
    // is of a cut member is returned, bytes that fail the check are not.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Cannot read far")));
    QVERIFY(z.file(QStringLiteral("far"))->data().isEmpty());
    QCOMPARE(z.zip->error(), LumArchive::ReadError);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Cannot read huge")));
    QCOMPARE(z.file(QStringLiteral("huge"))->data(), QByteArray("small")); // what there is of it
    QCOMPARE(z.zip->error(), LumArchive::ReadError);
    QCOMPARE(z.file(QStringLiteral("first"))->data(), QByteArray("first member's data"));
}

// The data follows the local header's own name, which may be longer than
// the central record's (Info-ZIP reads it so too).
void TestZip::localNameLongerThanRecord()
{
    QByteArray bytes = makeZip({Member{"abc.txt", "the member's data"}});
    bytes.insert(30 + 7, "xyz");
    bytes[26] = char(10);
    const qsizetype end = bytes.indexOf("PK\5\6");
    qToLittleEndian<quint32>(qFromLittleEndian<quint32>(bytes.constData() + end + 16) + 3, bytes.data() + end + 16);
    OpenedZip z(bytes);
    QVERIFY2(z.ok, qPrintable(z.zip->errorString()));
    QCOMPARE(z.file(QStringLiteral("abc.txt"))->data(), QByteArray("the member's data"));
    QCOMPARE(z.zip->error(), LumArchive::NoError);
}

void TestZip::overlappingMembers_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");

    // Many central records on the bytes of one deflated megabyte: a few
    // kilobytes that would extract to 200 megabytes.
    const QByteArray one = makeZip({Member{"zeros", QByteArray(1 << 20, '\0'), 8}});
    const qsizetype recordAt = one.indexOf("PK\1\2");
    const qsizetype endAt = one.indexOf("PK\5\6");
    const QByteArray record = one.mid(recordAt, endAt - recordAt);
    QByteArray many = one.left(endAt);
    for (int i = 0; i < 200; ++i) {
        many += record.left(record.size() - 5) + QByteArray::number(10000 + i);
    }
    const qsizetype centralSize = many.size() - recordAt;
    many += "PK\5\6";
    put32(many, 0);
    put16(many, 201);
    put16(many, 201);
    put32(many, quint32(centralSize));
    put32(many, quint32(recordAt));
    put16(many, 0);
    QTest::newRow("records on one member") << many << QStringLiteral("the data of 10000 overlaps that of zeros");

    // A member hidden in the stored data of another.
    const QByteArray hiddenZip = makeZip({Member{"inner", "hidden member"}});
    const QByteArray hidden = hiddenZip.left(hiddenZip.indexOf("PK\1\2"));
    Member inner{"inner", "hidden member"};
    inner.compressed = hidden.mid(30 + 5);
    inner.headerOffset = 30 + 5;
    Member outer{"outer", hidden};
    QTest::newRow("member inside another")
        << makeZip({outer, inner}) << QStringLiteral("the data of inner overlaps that of outer");

    // A record pointing into the central directory.
    QByteArray intoCentral = makeZip({Member{"first", "first data"}, Member{"second", "second data"}});
    const qsizetype centralStart = intoCentral.indexOf("PK\1\2");
    const qsizetype secondRecord = intoCentral.indexOf("PK\1\2", centralStart + 4);
    for (int i = 0; i < 4; ++i) {
        intoCentral[secondRecord + 42 + i] = char(quint32(centralStart) >> (8 * i));
    }
    QTest::newRow("member in the central directory")
        << intoCentral << QStringLiteral("the data of second overlaps the central directory");
}

// Members sharing bytes with another member or with the central directory
// are refused when the archive is opened, as Info-ZIP refuses them.
void TestZip::overlappingMembers()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QVERIFY(bytes.size() < 64 * 1024);
    OpenedZip z(bytes);
    QVERIFY(!z.ok);
    QCOMPARE(z.zip->error(), LumArchive::CorruptDataError);
    QVERIFY2(z.zip->errorString().contains(text), qPrintable(z.zip->errorString()));
    QVERIFY(z.zip->directory() == nullptr || z.zip->directory()->entries().isEmpty());

    LUM_REQUIRE_TOOL("unzip");
    QTemporaryDir out;
    const QString path = out.filePath(QStringLiteral("overlap.zip"));
    QVERIFY(LumTest::writeFile(path, bytes));
    QVERIFY(!LumTest::run(QStringLiteral("unzip"), {QStringLiteral("-tq"), path}).ok());
}

void TestZip::damageStaysInMember_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QString>("bad");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("peer");
    const QString python = QStringLiteral("python3");

    const QList<Member> three{Member{"a.txt", "alpha"}, Member{"b.bin", noiseBytes(5000, 1)},
                              Member{"c.txt", "gamma gamma gamma", 8}};
    const QStringList threeNames{QStringLiteral("a.txt"), QStringLiteral("b.bin"), QStringLiteral("c.txt")};
    // bsdtar, 7-Zip and Python read all three of each of these.
    QTest::newRow("junk between members") << makeZip(three, QByteArray(), QByteArray("junk PK ju")) << threeNames
                                          << QString() << 0 << QString() << python;
    QTest::newRow("stored members longer than they say")
        << makeZip(three, QByteArray(), noiseBytes(300, 2)) << threeNames << QString() << 0 << QString() << python;
    QList<Member> padded = three;
    for (Member &m : padded) {
        m.localExtra = QByteArray(3, '\0');
    }
    QTest::newRow("padding in the local extra fields")
        << makeZip(padded) << threeNames << QString() << 0 << QString() << python;
    // Python never reads the local extra field; bsdtar and 7-Zip read b.bin too.
    padded[1].localExtra = QByteArray("\0\0\0\0UT\1\0\1", 9);
    QTest::newRow("broken time in a local extra field")
        << makeZip(padded) << threeNames << QString() << 0 << QString() << python;

    // Python fails a.txt, its local name differing from the central one's.
    QByteArray noLocalName = makeZip(three);
    noLocalName[26] = 0;
    QTest::newRow("local name length 0") << noLocalName << threeNames << QStringLiteral("a.txt")
                                         << int(LumArchive::CorruptDataError)
                                         << QStringLiteral("a.txt: CRC-32 mismatch: the member's data is damaged")
                                         << python;

    // Local names other than the central ones: the data follows each local
    // header's own name. 7-Zip reads all four by their central names, as
    // here; bsdtar by their local names; Python fails them.
    QList<Member> renamed;
    const QList<QByteArray> localNames{"f0-longer", "f1", "x", "f3/abc"};
    for (int i = 0; i < 4; ++i) {
        Member m{"f" + QByteArray::number(i), QByteArray(50 + i, char('A' + i)), quint16(i % 2 ? 8 : 0)};
        m.localName = localNames[i];
        renamed.append(m);
    }
    QTest::newRow("local names differ from the central ones")
        << makeZip(renamed)
        << QStringList{QStringLiteral("f0"), QStringLiteral("f1"), QStringLiteral("f2"), QStringLiteral("f3")}
        << QString() << 0 << QString() << QStringLiteral("7zz");

    // Four members whose local extra fields are longer than the central
    // ones: the data follows each local header's own lengths.
    QList<Member> four;
    for (int i = 0; i < 4; ++i) {
        Member m{"file" + QByteArray::number(i), QByteArray(200 + i, char('a' + i)), quint16(i % 2 ? 8 : 0)};
        m.localExtra = QByteArray("UT\5\0\1", 5) + QByteArray(4, char(i + 1)) + QByteArray(4 * i, '\0');
        m.centralExtra = QByteArray("UT\5\0\1", 5) + QByteArray(4, char(i + 1));
        four.append(m);
    }
    QTest::newRow("local extra lengths differ from the central ones")
        << makeZip(four)
        << QStringList{QStringLiteral("file0"), QStringLiteral("file1"), QStringLiteral("file2"),
                       QStringLiteral("file3")}
        << QString() << 0 << QString() << python;

    // As zip -P writes it: encrypted, its sizes in a descriptor. Python
    // reads bar.txt only; the encrypted one needs a password.
    Member secret{"foo.txt", "foo\n"};
    secret.flags = 1;
    secret.compressed = noiseBytes(16, 3);
    secret.descriptor = Member::Signed;
    QTest::newRow("encrypted member") << makeZip({secret, Member{"bar.txt", "bar\n"}})
                                      << QStringList{QStringLiteral("bar.txt"), QStringLiteral("foo.txt")}
                                      << QStringLiteral("foo.txt") << int(LumArchive::PasswordError)
                                      << QStringLiteral("foo.txt is encrypted: a password is needed to read it")
                                      << python;
}

// A damaged member, or bytes between members, cost at most that member:
// the central directory says where each one is. What opens and reads is
// what the peer the row names makes of the same bytes.
void TestZip::damageStaysInMember()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, names);
    QFETCH(QString, bad);
    QFETCH(int, kind);
    QFETCH(QString, text);
    QFETCH(QString, peer);
    OpenedZip z(bytes);
    QVERIFY2(z.ok, qPrintable(z.zip->errorString()));
    const QMap<QString, const LumArchiveEntry *> entries = LumTest::flatten(z.zip->directory());
    QCOMPARE(entries.keys(), names);

    const QMap<QString, QByteArray> expected = readByPeer(peer, bytes);
    if (expected.isEmpty()) {
        QSKIP("needs the tool the row names");
    }
    QCOMPARE(expected.keys(), names);
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        const auto *file = static_cast<const LumArchiveFile *>(it.value());
        if (it.key() == bad) {
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("[Cc]annot (be )?read")));
            QVERIFY(file->data().isEmpty());
            QVERIFY(expected.value(it.key()).isEmpty());
            continue;
        }
        QCOMPARE(file->data(), expected.value(it.key()));
        QCOMPARE(file->size(), qint64(expected.value(it.key()).size()));
    }
    QCOMPARE(int(z.zip->error()), kind);
    if (!text.isEmpty()) {
        QCOMPARE(z.zip->errorString(), text);
    }

    // Extracting, going on past the damaged member, writes the others.
    OpenedZip fresh(bytes);
    QTemporaryDir dest;
    if (kind == LumArchive::UnsupportedError) {
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("cannot be read")));
    }
    if (!bad.isEmpty()) {
        QTest::ignoreMessage(
            QtWarningMsg,
            QRegularExpression(QStringLiteral("Could not read the data of .*") + QRegularExpression::escape(bad)));
    }
    QCOMPARE(fresh.zip->directory()->copyTo(dest.path(), LumArchive::KeepGoing), bad.isEmpty());
    QCOMPARE(int(fresh.zip->error()), kind);
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        if (it.key() == bad) {
            QVERIFY(!QFileInfo::exists(dest.filePath(it.key())));
        } else {
            QCOMPARE(LumTest::readFile(dest.filePath(it.key())), it.value());
        }
    }
}

void TestZip::damagedMembers_data()
{
    QTest::addColumn<int>("compression");
    QTest::newRow("stored") << int(LumZip::Stored);
    QTest::newRow("deflated") << int(LumZip::Deflated);
}

// A flipped byte in a member's data fails its reading: data() is empty,
// the device's last read fails, copyTo() fails, and the archive says
// CorruptDataError; the other members read as before.
void TestZip::damagedMembers()
{
    QFETCH(int, compression);
    QByteArray bytes;
    {
        QBuffer buffer(&bytes);
        LumZip zip(&buffer);
        zip.setCompression(LumZip::Compression(compression));
        QVERIFY(zip.open(QIODevice::WriteOnly));
        QVERIFY(zip.writeFile(QStringLiteral("victim.txt"), QByteArray(20000, 'v') + noiseBytes(20000, 7)));
        QVERIFY(zip.writeFile(QStringLiteral("intact.txt"), "intact"));
        QVERIFY(zip.close());
    }
    OpenedZip sound(bytes);
    const LumZipFileEntry *before = sound.file(QStringLiteral("victim.txt"));
    const qint64 at = before->position() + before->compressedSize() - 100;
    bytes[at] = char(bytes.at(at) ^ 0x10);
    OpenedZip z(bytes);
    QVERIFY(z.ok);
    const LumZipFileEntry *victim = z.file(QStringLiteral("victim.txt"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Cannot read victim.txt")));
    QVERIFY(victim->data().isEmpty());
    QCOMPARE(z.zip->error(), LumArchive::CorruptDataError);

    std::unique_ptr<QIODevice> dev(victim->createDevice());
    QVERIFY(dev);
    QByteArray got;
    QVERIFY(!readToEnd(dev.get(), &got));
    QVERIFY(got.size() < 40000);
    QVERIFY(!dev->errorString().isEmpty());

    QCOMPARE(z.file(QStringLiteral("intact.txt"))->data(), QByteArray("intact"));

    // Extraction fails on it and leaves no part of it; going on, it writes
    // the sound one, on one thread and on several.
    for (const int threads : {1, 4}) {
        OpenedZip fresh(bytes);
        fresh.zip->setThreadCount(threads);
        QTemporaryDir dest;
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("victim.txt")));
        QVERIFY(!fresh.zip->directory()->copyTo(dest.path(), LumArchive::KeepGoing));
        QVERIFY2(fresh.zip->errorString().contains(QStringLiteral("victim.txt")), qPrintable(fresh.zip->errorString()));
        QCOMPARE(fresh.zip->error(), LumArchive::CorruptDataError);
        QVERIFY(!QFileInfo::exists(dest.filePath(QStringLiteral("victim.txt"))));
        QCOMPARE(LumTest::readFile(dest.filePath(QStringLiteral("intact.txt"))), QByteArray("intact"));
    }

    LUM_REQUIRE_TOOL("unzip");
    QTemporaryDir out;
    const QString path = out.filePath(QStringLiteral("damaged.zip"));
    QVERIFY(LumTest::writeFile(path, bytes));
    QVERIFY(!LumTest::run(QStringLiteral("unzip"), {QStringLiteral("-tq"), path}).ok());
}

// A device handed out fails its reads once the archive is closed or gone.
void TestZip::memberCutAfterOpen_data()
{
    damagedMembers_data();
}

// Another process cuts the archive after it was opened: data() gives the
// bytes that are left of the member, as its device does, and the archive
// says ReadError.
void TestZip::memberCutAfterOpen()
{
    QFETCH(int, compression);
    const QByteArray payload = noiseBytes(40000, 3);
    const QString path = m_tmp.filePath(QStringLiteral("cut-%1.zip").arg(compression));
    {
        LumZip zip(path);
        zip.setCompression(LumZip::Compression(compression));
        QVERIFY(zip.open(QIODevice::WriteOnly));
        QVERIFY(zip.writeFile(QStringLiteral("dir/cut.bin"), payload));
        QVERIFY(zip.close());
    }
    LumZip zip(path);
    QVERIFY(zip.open(QIODevice::ReadOnly));
    const auto *member = static_cast<const LumZipFileEntry *>(zip.directory()->entry(QStringLiteral("dir/cut.bin")));
    QVERIFY(member);
    QVERIFY(QFile::resize(path, member->position() + member->compressedSize() / 2));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Cannot read dir/cut.bin")));
    const QByteArray got = member->data();
    QVERIFY(!got.isEmpty());
    QVERIFY(got.size() < payload.size());
    QVERIFY(payload.startsWith(got));
    QCOMPARE(zip.error(), LumArchive::ReadError);
    QCOMPARE(zip.errorString(), QStringLiteral("dir/cut.bin: The member's data ends early"));
    std::unique_ptr<QIODevice> dev(member->createDevice());
    QByteArray read;
    QVERIFY(!readToEnd(dev.get(), &read));
    QCOMPARE(read, got);
}

void TestZip::devicesOutliveArchive()
{
    const QString path = m_tmp.filePath(QStringLiteral("outlive.zip"));
    QVERIFY(!makeNoiseZip(path).isEmpty());
    for (const bool deleteIt : {false, true}) {
        auto zip = std::make_unique<LumZip>(path);
        QVERIFY(zip->open(QIODevice::ReadOnly));
        std::unique_ptr<QIODevice> stored(zip->directory()->file(QStringLiteral("one.bin"))->createDevice());
        std::unique_ptr<QIODevice> deflated(zip->directory()->file(QStringLiteral("dir/two.txt"))->createDevice());
        QVERIFY(stored && deflated);
        QCOMPARE(deflated->read(10), QByteArray(10, 't'));
        if (deleteIt) {
            zip.reset();
        } else {
            QVERIFY(zip->close());
        }
        char c[100];
        QTest::ignoreMessage(QtWarningMsg, "QIODevice::read (QIODevice): device not open");
        QTest::ignoreMessage(QtWarningMsg, "QIODevice::read (QIODevice): device not open");
        QCOMPARE(stored->read(c, sizeof(c)), qint64(-1));
        QCOMPARE(deflated->read(c, sizeof(c)), qint64(-1));
    }
}

// Entries of an archive opened by name read on handles of their own, so
// several can be read at once; the archive's own device stays where it is.
void TestZip::independentDevices()
{
    const QString path = m_tmp.filePath(QStringLiteral("independent.zip"));
    QVERIFY(!makeNoiseZip(path).isEmpty());
    LumZip zip(path);
    QVERIFY(zip.open(QIODevice::ReadOnly));
    const LumArchiveFile *one = zip.directory()->file(QStringLiteral("one.bin"));
    const LumArchiveFile *two = zip.directory()->file(QStringLiteral("dir/two.txt"));
    std::unique_ptr<QIODevice> a(HookCaller::independentDevice(one));
    std::unique_ptr<QIODevice> b(HookCaller::independentDevice(two));
    QVERIFY(a && b);
    QByteArray gotA, gotB;
    // Alternating reads would mix up two windows on one device.
    for (int i = 0; i < 4; ++i) {
        gotA += a->read(1000);
        gotB += b->read(1000);
    }
    QVERIFY(readToEnd(a.get(), &gotA));
    QVERIFY(readToEnd(b.get(), &gotB));
    QCOMPARE(gotA, noiseBytes(3000, 1));
    QCOMPARE(gotB, QByteArray(4000, 't'));

    // On a client's device there is no file to open again.
    QByteArray bytes = LumTest::readFile(path);
    OpenedZip onDevice(bytes);
    QVERIFY(!HookCaller::independentDevice(onDevice.file(QStringLiteral("one.bin"))));
}

void TestZip::appendFailsCleanly_data()
{
    QTest::addColumn<qint64>("room"); // bytes the device takes beyond the original size
    QTest::newRow("no room") << qint64(0);
    QTest::newRow("in the first header") << qint64(20);
    QTest::newRow("in the first data") << qint64(1000);
    QTest::newRow("in the second data") << qint64(25000);
    QTest::newRow("in the central directory") << qint64(40100);
}

// An append that fails part-way leaves the original archive byte for byte.
void TestZip::appendFailsCleanly()
{
    QFETCH(qint64, room);
    const QByteArray original = makeNoiseZip(m_tmp.filePath(QStringLiteral("append-fail.zip")));
    QVERIFY(!original.isEmpty());
    QByteArray bytes = original;
    LumTest::LimitedBuffer buffer(&bytes, original.size() + room);
    {
        LumZip zip(&buffer);
        zip.setThreadCount(1);
        QVERIFY(zip.open(QIODevice::ReadWrite));
        bool ok = zip.writeFile(QStringLiteral("new1.bin"), noiseBytes(20000, 2));
        ok = ok && zip.writeFile(QStringLiteral("new2.bin"), noiseBytes(20000, 3));
        ok = zip.close() && ok;
        QVERIFY(!ok);
        QCOMPARE(zip.error(), LumArchive::WriteError);
    }
    QCOMPARE(bytes.size(), original.size());
    QVERIFY(bytes == original);
}

// The same on a real file whose size the system limits, in a child process.
void TestZip::appendOnFullDisk()
{
    const QString path = m_tmp.filePath(QStringLiteral("append-fsize.zip"));
    const QByteArray original = makeNoiseZip(path);
    QVERIFY(!original.isEmpty());
    for (const qint64 room : {qint64(0), qint64(20), qint64(5000), qint64(25000), qint64(40100)}) {
        const pid_t child = fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{rlim_t(original.size() + room), rlim_t(original.size() + room)};
            setrlimit(RLIMIT_FSIZE, &limit);
            LumZip zip(path);
            zip.setThreadCount(1);
            if (!zip.open(QIODevice::ReadWrite)) {
                _exit(3);
            }
            bool ok = zip.writeFile(QStringLiteral("new1.bin"), noiseBytes(20000, 2));
            ok = ok && zip.writeFile(QStringLiteral("new2.bin"), noiseBytes(20000, 3));
            ok = zip.close() && ok;
            const bool told =
                zip.error() == LumArchive::WriteError && zip.errorString().contains(QStringLiteral("large"));
            if (!told) {
                qWarning("%d %s", int(zip.error()), qPrintable(zip.errorString()));
            }
            _exit(ok ? 0 : told ? 1 : 2);
        }
        int status = 0;
        QCOMPARE(waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 1);
        QVERIFY2(LumTest::readFile(path) == original, qPrintable(QString::number(room)));
    }
}

// A zip cut short does not open for appending, and nothing is written to it.
void TestZip::cutArchiveNotAppended()
{
    const QString path = m_tmp.filePath(QStringLiteral("cut.zip"));
    QByteArray whole = makeNoiseZip(path);
    const QByteArray cut = whole.left(whole.size() - 30);
    QVERIFY(LumTest::writeFile(path, cut));
    {
        LumZip zip(path);
        QVERIFY(!zip.open(QIODevice::ReadWrite));
        QCOMPARE(zip.error(), LumArchive::FormatError);
        QVERIFY(!zip.writeFile(QStringLiteral("x"), "x"));
    }
    QVERIFY(LumTest::readFile(path) == cut);
}

void TestZip::sequentialInput_data()
{
    QTest::addColumn<bool>("process");
    QTest::newRow("stream device") << false;
    QTest::newRow("cat through a pipe") << true;
}

// A zip read from a pipe has the same entries and bytes as from its file;
// appending needs a file and is refused on a pipe, with nothing read.
void TestZip::sequentialInput()
{
    QFETCH(bool, process);
    const QString path = m_tmp.filePath(QStringLiteral("sequential.zip"));
    const QByteArray bytes = makeNoiseZip(path);
    QVERIFY(!bytes.isEmpty());
    QProcess cat;
    SequentialDevice stream(bytes, 1000);
    QIODevice *input = &stream;
    if (process) {
        LUM_REQUIRE_TOOL("cat");
        cat.start(QStringLiteral("cat"), {path}, QIODevice::ReadOnly);
        QVERIFY(cat.waitForStarted());
        input = &cat;
    }
    QVERIFY(input->isSequential());
    LumZip zip(input);
    QVERIFY2(zip.open(QIODevice::ReadOnly), qPrintable(zip.errorString()));
    const auto entries = LumTest::flatten(zip.directory());
    QCOMPARE(entries.keys(),
             QStringList({QStringLiteral("dir"), QStringLiteral("dir/two.txt"), QStringLiteral("one.bin")}));
    QCOMPARE(zip.directory()->file(QStringLiteral("one.bin"))->data(), noiseBytes(3000, 1));
    QCOMPARE(zip.directory()->file(QStringLiteral("dir/two.txt"))->data(), QByteArray(4000, 't'));
    QVERIFY(zip.close());
    cat.waitForFinished();

    SequentialDevice again(bytes, 1000);
    LumZip appending(&again);
    QVERIFY(!appending.open(QIODevice::ReadWrite));
    QVERIFY(!appending.errorString().isEmpty());
}

// Writing on a device that fills: the failing call (or close) says so.
void TestZip::writeOnFullDevice()
{
    for (const qint64 limit : {qint64(10), qint64(100), qint64(3100), qint64(6100)}) {
        QByteArray bytes;
        LumTest::LimitedBuffer buffer(&bytes, limit);
        LumZip zip(&buffer);
        QVERIFY(zip.open(QIODevice::WriteOnly));
        bool ok = zip.writeFile(QStringLiteral("one.bin"), noiseBytes(3000, 1));
        ok = ok && zip.writeFile(QStringLiteral("two.bin"), noiseBytes(3000, 2));
        ok = zip.close() && ok;
        QVERIFY2(!ok, qPrintable(QString::number(limit)));
        QCOMPARE(zip.error(), LumArchive::WriteError);
    }
}

QTEST_GUILESS_MAIN(TestZip)
#include "tst_zip_damaged.moc"

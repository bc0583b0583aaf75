/*
 * Builds zip bytes field by field and checks LumZip's reading of a zip against the Info-ZIP tools.
 * Hand-made archives go from Member through makeZip() to bytes, which OpenedZip reads from memory.
 * For zips on disk, compareWithInfoZip() looks up every path zipinfo lists in LumZip's tree, then
 * checks that the tree holds no unlisted file. ZipFixture offers a sample tree, which exists only
 * after prepare() has run. A failed QVERIFY or QCOMPARE leaves just the function it stands in, so
 * callers here run on after it.
 */
#ifndef LUM_TESTUTIL_ZIP_H
#define LUM_TESTUTIL_ZIP_H

// Helpers shared by the zip test programs: crafted members and archives,
// the sample tree, and Info-ZIP's own listing to compare with.

#include "testutil.h"

#include <LumZip>
#include <LumZipFileEntry>

#include <QBuffer>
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

namespace LumTest {

// Raw deflate through Qt's zlib stream: drop the size prefix, the zlib
// header and the Adler-32 trailer.
inline QByteArray rawDeflate(const QByteArray &data)
{
    const QByteArray z = qCompress(data);
    // Six bytes go at the front (four of size, two of zlib header) and four at the end, hence ten
    // fewer in all: a 50-byte result leaves 40 bytes starting at offset 6.
    return z.mid(6, z.size() - 10);
}

// Low byte first, as zip stores its numbers: 0x0314 becomes 14 03. Bits above the sixteenth are
// dropped.
inline void put16(QByteArray &b, quint32 v)
{
    b.append(char(v & 0xFF));
    b.append(char((v >> 8) & 0xFF));
}

inline void put32(QByteArray &b, quint32 v)
{
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

// One member of a hand-made zip file.
struct Member {
    Member(const QByteArray &n, const QByteArray &d, quint16 m = 0)
        : name(n)
        , data(d)
        , method(m)
    {
    }
    QByteArray name;
    QByteArray localName; // in the local header, if not name
    QByteArray data; // uncompressed
    quint16 method = 0;
    quint16 flags = 0;
    QByteArray localExtra;
    QByteArray centralExtra;
    QByteArray compressed; // the stored bytes, when not made from data by method
    // Goes into the high byte of the central record's "version made by" field; 3 means Unix, which
    // zipinfo shows as "unx".
    quint8 host = 3;
    quint32 mode = 0100644;
    enum Descriptor { None, Signed, Unsigned } descriptor = None;
    // Hours start at bit 11, minutes at bit 5, and the low five bits count two-second steps, so
    // odd seconds cannot be stored.
    quint16 dosTime = (12 << 11) | (30 << 5); // 12:30:00
    // The year counts from 1980, so 45 stands for 2025.
    quint16 dosDate = (45 << 9) | (6 << 5) | 15; // 2025-06-15
    // In this and the next three fields -1 means "not set", because 0 is a value a test may want
    // to claim.
    qint64 claimedSize = -1; // uncompressed size in the records, if not the data's
    qint64 claimedCrc = -1; // CRC-32 in the records, if not the data's
    qint64 headerOffset = -1; // in the central record, if not the real one
    qint64 attributes = -1; // external attributes, if not mode << 16
    // The bytes that follow the local header. Only method 8 deflates; with any other method number
    // the data goes in unchanged, so a test can name a method without having its encoder. An empty
    // compressed counts as not set.
    QByteArray payload() const { return !compressed.isEmpty() ? compressed : method == 8 ? rawDeflate(data) : data; }
};

inline QByteArray makeZip(const QList<Member> &members, const QByteArray &prefix = QByteArray(),
                          const QByteArray &between = QByteArray())
{
    QByteArray out = prefix;
    // Central records are collected while the members are written, since each needs its member's
    // offset but all of them must follow the last member.
    QByteArray central;
    for (const Member &m : members) {
        // True for every member but the first, so two members give prefix, A, between, B, and
        // nothing extra before the central directory.
        if (!central.isEmpty() || out.size() > prefix.size()) {
            out += between;
        }
        // Taken after the filler and counted from the start of the output, prefix included, so the
        // central record points exactly at the local header.
        const qint64 offset = out.size();
        const QByteArray payload = m.payload();
        const quint32 crc = m.claimedCrc >= 0 ? quint32(m.claimedCrc) : LumTest::crc32(m.data);
        const quint32 size = m.claimedSize >= 0 ? quint32(m.claimedSize) : quint32(m.data.size());
        const bool streamed = m.descriptor != Member::None;
        out += "PK\3\4";
        put16(out, 20);
        // Flag bit 3 (value 8) says that CRC and sizes follow the data, so the local fields below
        // hold 0 and only the descriptor and central record have the values. Setting 8 in flags
        // without a descriptor keeps the local values and writes nothing after the data.
        put16(out, m.flags | (streamed ? 8 : 0));
        put16(out, m.method);
        put16(out, m.dosTime);
        put16(out, m.dosDate);
        put32(out, streamed ? 0 : crc);
        put32(out, streamed ? 0 : quint32(payload.size()));
        put32(out, streamed ? 0 : size);
        const QByteArray localName = m.localName.isEmpty() ? m.name : m.localName;
        put16(out, quint32(localName.size()));
        put16(out, quint32(m.localExtra.size()));
        out += localName + m.localExtra + payload;
        if (streamed) {
            if (m.descriptor == Member::Signed) {
                // The escapes are octal, so \10 is byte 8. An unsigned descriptor is the same
                // twelve bytes without these four.
                out += "PK\7\10";
            }
            put32(out, crc);
            put32(out, quint32(payload.size()));
            put32(out, size);
        }
        central += "PK\1\2";
        put16(central, (m.host << 8) | 20);
        put16(central, 20);
        put16(central, m.flags | (streamed ? 8 : 0));
        put16(central, m.method);
        put16(central, m.dosTime);
        put16(central, m.dosDate);
        put32(central, crc);
        put32(central, quint32(payload.size()));
        put32(central, size);
        put16(central, quint32(m.name.size()));
        put16(central, quint32(m.centralExtra.size()));
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        // Unix-made members keep the mode in the upper half of the external attributes: 0100644 is
        // 0x81A4, stored as 0x81A40000.
        put32(central, m.attributes >= 0 ? quint32(m.attributes) : m.mode << 16);
        put32(central, quint32(m.headerOffset >= 0 ? m.headerOffset : offset));
        central += m.name + m.centralExtra;
    }
    // Must be read before central is appended, as the end record needs the offset where the
    // directory begins.
    const qint64 centralStart = out.size();
    out += central;
    out += "PK\5\6";
    put16(out, 0);
    put16(out, 0);
    put16(out, quint32(members.size()));
    put16(out, quint32(members.size()));
    put32(out, quint32(central.size()));
    put32(out, quint32(centralStart));
    put16(out, 0);
    return out;
}

// Bytes that do not compress, so sizes in the file follow sizes written.
inline QByteArray noiseBytes(int size, quint32 seed)
{
    QByteArray out(size, Qt::Uninitialized);
    for (char &c : out) {
        seed = seed * 1103515245u + 12345u;
        // The top byte is used because the low bits of such a generator repeat after very few
        // steps. The same seed gives the same bytes on every run.
        c = char(seed >> 24);
    }
    return out;
}

// Makes a zip of a few noise members on disk.
inline QByteArray makeNoiseZip(const QString &path)
{
    LumZip zip(path);
    if (!zip.open(QIODevice::WriteOnly)) {
        return QByteArray();
    }
    zip.writeFile(QStringLiteral("one.bin"), noiseBytes(3000, 1));
    zip.writeFile(QStringLiteral("dir/two.txt"), QByteArray(4000, 't'));
    // The file is read back only once close() has finished the archive.
    zip.close();
    return LumTest::readFile(path);
}

// A zip opened on an in-memory copy of some bytes.
struct OpenedZip {
    // The order of these members matters: zip uses buffer and buffer uses bytes, and destruction
    // runs from the last to the first.
    QByteArray bytes;
    QBuffer buffer;
    std::unique_ptr<LumZip> zip;
    bool ok = false;

    explicit OpenedZip(const QByteArray &data)
        : bytes(data)
    {
        buffer.setBuffer(&bytes);
        zip = std::make_unique<LumZip>(&buffer);
        ok = zip->open(QIODevice::ReadOnly);
    }
    // Does not look at ok, so check that first.
    const LumZipFileEntry *file(const QString &path) const
    {
        return static_cast<const LumZipFileEntry *>(zip->directory()->file(path));
    }
};

// Gives the ten characters zipinfo prints, so the two can be compared as text: 0100644 becomes
// "-rw-r--r--". Set-id and sticky bits are not shown.
inline QString permissionText(const LumArchiveEntry *e)
{
    const mode_t mode = e->permissions();
    QString text(10, QLatin1Char('-'));
    switch (mode & 0xF000) {
    case 0x8000:
        break;
    case 0x4000:
        text[0] = QLatin1Char('d');
        break;
    case 0xA000:
        text[0] = QLatin1Char('l');
        break;
    case 0x1000:
        text[0] = QLatin1Char('p');
        break;
    default:
        text[0] = QLatin1Char('?');
    }
    const char *letters = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i) {
        // The mask moves from owner read (0400, i = 0) down to execute for others (1, i = 8), in
        // step with letters.
        if (mode & (0400 >> i)) {
            text[i + 1] = QLatin1Char(letters[i]);
        }
    }
    return text;
}

inline QByteArray readThroughDevice(const LumArchiveFile *file)
{
    std::unique_ptr<QIODevice> dev(file->createDevice());
    if (!dev) {
        return QByteArray();
    }
    QByteArray all;
    char chunk[3000]; // odd size: reads cross the inflater's buffers
    qint64 n;
    // An error ends the loop just as the end of data does; callers notice it by comparing the
    // bytes.
    while ((n = dev->read(chunk, sizeof(chunk))) > 0) {
        all.append(chunk, n);
    }
    return all;
}

// Checks that LumZip sees what zipinfo and unzip see: every path, its type,
// size, permissions (for Unix-made members), time and contents.
inline void compareWithInfoZip(const QString &zipPath)
{
    const LumTest::ToolResult info = LumTest::run(QStringLiteral("zipinfo"), {QStringLiteral("-T"), zipPath});
    QVERIFY2(info.ok(), info.err.constData());
    LumZip zip(zipPath);
    QVERIFY2(zip.open(QIODevice::ReadOnly), qPrintable(zip.errorString()));
    // Captures type and permissions, host, size, time and path. A line such as "-rw-r--r--  3.0
    // unx  6 tx stor 20250615.123000 hello.txt" matches, while zipinfo's heading and totals do
    // not. A single \s stands before the path so that a name's own leading spaces survive.
    const QRegularExpression line(
        QStringLiteral("^(\\S{10})\\s+\\S+\\s+(\\S+)\\s+(\\d+)\\s+\\S+\\s+\\S+\\s+(\\d{8}\\.\\d{6})\\s(.*)$"));
    int members = 0;
    QSet<QString> seenFiles;
    for (const QString &text : QString::fromUtf8(info.out).split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch m = line.match(text);
        if (!m.hasMatch()) {
            continue;
        }
        ++members;
        const QString perms = m.captured(1);
        const bool unixMade = m.captured(2) == QLatin1String("unx");
        const qint64 size = m.captured(3).toLongLong();
        const QDateTime when = QDateTime::fromString(m.captured(4), QStringLiteral("yyyyMMdd.HHmmss"));
        QString path = m.captured(5);
        const bool isDir = path.endsWith(QLatin1Char('/'));
        if (isDir) {
            // A zip marks a directory by a trailing slash, but the tree is searched without it.
            path.chop(1);
        }
        const LumArchiveEntry *e = zip.directory()->entry(path);
        QVERIFY2(e, qPrintable(path));
        if (unixMade) {
            QCOMPARE(permissionText(e), perms);
        }
        // Two seconds of slack cover the coarse DOS time.
        QVERIFY2(qAbs(e->date().secsTo(when)) <= 2, qPrintable(path + QLatin1Char(' ') + e->date().toString()));
        if (isDir) {
            QVERIFY2(e->isDirectory(), qPrintable(path));
            continue;
        }
        QVERIFY2(e->isFile(), qPrintable(path));
        const auto *file = static_cast<const LumZipFileEntry *>(e);
        seenFiles.insert(path);
        QCOMPARE(file->size(), size);
        QCOMPARE(file->path(), m.captured(5));
        const QByteArray expected =
            LumTest::run(QStringLiteral("unzip"), {QStringLiteral("-p"), zipPath, m.captured(5)}).out;
        // A symbolic link's member data is its target, so unzip -p prints the target here.
        if (perms.startsWith(QLatin1Char('l'))) {
            QCOMPARE(file->symLinkTarget().toUtf8(), expected);
        }
        QCOMPARE(file->data(), expected);
        QCOMPARE(readThroughDevice(file), expected);
    }
    // Without this, a listing in which no line matched would pass with nothing compared.
    QVERIFY(members > 0);
    // No file of ours that the tools do not list.
    const auto all = LumTest::flatten(zip.directory());
    for (auto it = all.cbegin(); it != all.cend(); ++it) {
        // Directories are left out, as a path like d/e/noise.bin implies parents that a zip need
        // not list.
        if (it.value()->isFile()) {
            QVERIFY2(seenFiles.contains(it.key()), qPrintable(it.key()));
        }
    }
}

// The sample tree the tools and we archive.
inline void makeTree(const QString &root)
{
    // The 20000 lines come to 108890 bytes of well-compressing text, against 70000 of noise that
    // hardly shrinks; both are longer than 64 KiB.
    QByteArray numbers;
    for (int i = 0; i < 20000; ++i) {
        numbers += QByteArray::number(i) + '\n';
    }
    QByteArray noise(70000, Qt::Uninitialized);
    quint32 x = 12345;
    for (char &c : noise) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 24);
    }
    QVERIFY(LumTest::writeFile(root + QStringLiteral("/hello.txt"), "hello\n"));
    QVERIFY(LumTest::writeFile(root + QStringLiteral("/empty"), QByteArray()));
    QVERIFY(LumTest::writeFile(root + QStringLiteral("/d/numbers.txt"), numbers));
    QVERIFY(LumTest::writeFile(root + QStringLiteral("/d/e/noise.bin"), noise));
    QVERIFY(LumTest::writeFile(root + QStringLiteral("/run.sh"), "#!/bin/sh\necho hi\n"));
    QVERIFY(LumTest::writeFile(root + QString::fromUtf8("/d/na\u00efve \u00e9t\u00e9.txt"), "non-ASCII name\n"));
    QFile::setPermissions(root + QStringLiteral("/run.sh"),
                          QFile::permissions(root + QStringLiteral("/run.sh")) | QFile::ExeOwner | QFile::ExeGroup
                              | QFile::ExeOther);
    QVERIFY(QDir().mkpath(root + QStringLiteral("/emptydir")));
    // The target is relative and stored as written, so the link still works when the tree is
    // unpacked elsewhere.
    QVERIFY(QFile::link(QStringLiteral("hello.txt"), root + QStringLiteral("/link")));
}

// The scratch folder of a zip test program; prepare() makes the sample tree
// in it.
class ZipFixture
{
protected:
    void prepare()
    {
        QVERIFY(m_tmp.isValid());
        m_tree = m_tmp.filePath(QStringLiteral("src/tree"));
        makeTree(m_tree);
    }

    // Removes the folder when the fixture is destroyed, so m_tree is of use only until then.
    QTemporaryDir m_tmp;
    QString m_tree;
};

} // namespace LumTest

#endif

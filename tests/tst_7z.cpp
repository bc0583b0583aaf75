// Tests of the 7z reader and writer: archives made by 7-Zip in every
// coding the reader handles, archives we write checked by 7-Zip and
// bsdtar, the writer's exact layout, and crafted hostile headers.

#include "testutil.h"

#include <Lum7Zip>

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QtEndian>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <unistd.h>

using namespace LumTest;

namespace {

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

quint32 crc32Of(const QByteArray &data)
{
    quint32 crc = 0xFFFFFFFF;
    for (char c : data) {
        crc ^= uchar(c);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
    }
    return ~crc;
}

QByteArray le(quint64 v, int n)
{
    QByteArray b;
    for (int i = 0; i < n; ++i)
        b.append(char(v >> (8 * i)));
    return b;
}

// A 7z file around a next header: signature, version 0.minor, packed bytes.
QByteArray makeArchive(const QByteArray &nextHeader, const QByteArray &packed = QByteArray(), char minor = 4)
{
    QByteArray tail = le(quint64(packed.size()), 8) + le(quint64(nextHeader.size()), 8) + le(crc32Of(nextHeader), 4);
    QByteArray file = hex("377ABCAF271C") + char(0) + minor + le(crc32Of(tail), 4) + tail;
    return file + packed + nextHeader;
}

// "Path" -> the fields of one item of `7zz l -slt`.
QMap<QString, QMap<QString, QString>> sevenZipListing(const QString &archive)
{
    QMap<QString, QMap<QString, QString>> items;
    const ToolResult r = run(QStringLiteral("7zz"), {QStringLiteral("l"), QStringLiteral("-slt"), archive});
    if (!r.ok())
        return items;
    const QString text = QString::fromUtf8(r.out);
    const qsizetype start = text.indexOf(QLatin1String("\n----------\n"));
    const QStringList blocks = text.mid(start + 12).split(QLatin1String("\n\n"), Qt::SkipEmptyParts);
    for (const QString &block : blocks) {
        QMap<QString, QString> fields;
        for (const QString &line : block.split(QLatin1Char('\n'))) {
            const qsizetype eq = line.indexOf(QLatin1String(" = "));
            if (eq > 0)
                fields.insert(line.left(eq), line.mid(eq + 3));
            else if (line.endsWith(QLatin1String(" =")))
                fields.insert(line.chopped(2), QString());
        }
        if (fields.contains(QStringLiteral("Path")))
            items.insert(fields.value(QStringLiteral("Path")), fields);
    }
    return items;
}

QString permissionText(const LumArchiveEntry *e)
{
    const mode_t mode = e->permissions();
    QString text(10, QLatin1Char('-'));
    if ((mode & 0170000) == 0120000)
        text[0] = QLatin1Char('l');
    else if (e->isDirectory())
        text[0] = QLatin1Char('d');
    const char *letters = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i) {
        if (mode & (0400 >> i))
            text[i + 1] = QLatin1Char(letters[i]);
    }
    return text;
}

// Our tree must show what 7-Zip lists: the same paths, kinds, sizes,
// permissions and modification times (whole seconds).
void compareWithListing(const LumArchiveDirectory *root, const QString &archive)
{
    const auto listing = sevenZipListing(archive);
    const auto entries = flatten(root);
    QVERIFY(!listing.isEmpty());
    QCOMPARE(QStringList(entries.keys()), QStringList(listing.keys()));
    for (auto it = listing.cbegin(); it != listing.cend(); ++it) {
        const LumArchiveEntry *e = entries.value(it.key());
        const QMap<QString, QString> &f = it.value();
        const QString attributes = f.value(QStringLiteral("Attributes"));
        QCOMPARE(e->isDirectory(), attributes.startsWith(QLatin1Char('D')));
        QCOMPARE(permissionText(e), attributes.section(QLatin1Char(' '), -1));
        QCOMPARE(e->date().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")), f.value(QStringLiteral("Modified")).left(19));
        if (e->isFile()) {
            const auto *file = static_cast<const LumArchiveFile *>(e);
            const qint64 size = f.value(QStringLiteral("Size")).toLongLong();
            if (e->symLinkTarget().isEmpty()) {
                QCOMPARE(file->size(), size);
                QCOMPARE(file->data().size(), size);
            } else {
                QCOMPARE(qint64(e->symLinkTarget().toUtf8().size()), size);
            }
        }
    }
}

// A tree on disk as in LumTest::diskTree, but links as their own text
// (diskTree shows absolute targets, which differ between two trees).
QMap<QString, QByteArray> treeOf(const QString &root)
{
    QMap<QString, QByteArray> tree = diskTree(root);
    for (auto it = tree.begin(); it != tree.end(); ++it) {
        if (!it.value().startsWith("-> "))
            continue;
        char target[4096];
        const ssize_t n = readlink(QFile::encodeName(root + QLatin1Char('/') + it.key()).constData(), target, sizeof(target));
        it.value() = "-> " + QByteArray(target, n > 0 ? int(n) : 0);
    }
    return tree;
}

QString sevenZip()
{
    return QStringLiteral("7zz");
}

} // namespace

class Tst7Zip : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void readsSevenZipArchives_data();
    void readsSevenZipArchives();
    void sevenZipChecksWhatWeWrite();
    void dictionaryPropertyFollowsSize_data();
    void dictionaryPropertyFollowsSize();

    void twoByteArchiveLayout();
    void writingSlots();
    void emptyDirectoryOnly();
    void symlinkAttributes();
    void entryDeviceReadsSlice();

    void hostileHeaders_data();
    void hostileHeaders();
    void hugeUnpackSizeFailsCleanly();
    void damagedPackedDataLeavesTree();
    void reopenStartsEmpty();

private:
    QTemporaryDir m_tmp;
    QString m_src; // the source tree given to 7-Zip
};

void Tst7Zip::initTestCase()
{
    QVERIFY(m_tmp.isValid());
    for (const char *tool : {"7zz", "bsdtar"}) {
        if (!hasTool(QString::fromLatin1(tool)))
            QFAIL(qPrintable(QStringLiteral("%1 is needed").arg(QString::fromLatin1(tool))));
    }
    m_src = m_tmp.filePath(QStringLiteral("src"));
    const QString t = m_src + QStringLiteral("/tree");
    QVERIFY(writeFile(t + QStringLiteral("/hello.txt"), "hello, 7z\n"));
    QVERIFY(writeFile(t + QStringLiteral("/empty"), QByteArray()));
    QVERIFY(writeFile(t + QStringLiteral("/a/b/c/deep.txt"), QByteArray(5000, 'd') + "end"));
    QVERIFY(writeFile(t + QStringLiteral("/a/sibling.txt"), "sibling"));
    QVERIFY(writeFile(t + QString::fromUtf8("/ünïcödé/日本語 – ☃.txt"), QString::fromUtf8("snow ☃").toUtf8()));
    QVERIFY(QDir().mkpath(t + QStringLiteral("/emptydir")));
    QVERIFY(QDir().mkpath(t + QStringLiteral("/a/b/emptier")));
    QByteArray text;
    for (int i = 0; i < 20000; ++i)
        text += QByteArray::number(i * 7919) + (i % 13 ? " " : "\n");
    QVERIFY(writeFile(t + QStringLiteral("/numbers.txt"), text));
    // x86 machine code, so that 7-Zip applies its branch converters.
    QFile self(QCoreApplication::applicationFilePath());
    QVERIFY(self.open(QIODevice::ReadOnly));
    QVERIFY(writeFile(t + QStringLiteral("/prog.elf"), self.read(3 << 20)));
    QVERIFY(QFile::link(QStringLiteral("hello.txt"), t + QStringLiteral("/link")));
    QVERIFY(QFile::link(QStringLiteral("c/deep.txt"), t + QStringLiteral("/a/b/deep-link")));
    QFile::setPermissions(t + QStringLiteral("/hello.txt"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                               | QFile::ReadGroup | QFile::ReadOther);
}

void Tst7Zip::readsSevenZipArchives_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::newRow("default") << QStringList();
    QTest::newRow("LZMA") << QStringList{QStringLiteral("-m0=LZMA")};
    QTest::newRow("LZMA2") << QStringList{QStringLiteral("-m0=LZMA2")};
    QTest::newRow("BZip2") << QStringList{QStringLiteral("-m0=BZip2")};
    QTest::newRow("BCJ") << QStringList{QStringLiteral("-mf=BCJ")};
    QTest::newRow("BCJ LZMA") << QStringList{QStringLiteral("-m0=LZMA"), QStringLiteral("-mf=BCJ")};
    QTest::newRow("BCJ plain header") << QStringList{QStringLiteral("-mf=BCJ"), QStringLiteral("-mhc=off")};
    QTest::newRow("BCJ2") << QStringList{QStringLiteral("-mf=BCJ2")};
    QTest::newRow("plain header") << QStringList{QStringLiteral("-mhc=off")};
    QTest::newRow("not solid") << QStringList{QStringLiteral("-ms=off")};
    QTest::newRow("BZip2 not solid") << QStringList{QStringLiteral("-m0=BZip2"), QStringLiteral("-ms=off")};
    QTest::newRow("links") << QStringList{QStringLiteral("-snl")};
    QTest::newRow("fastest") << QStringList{QStringLiteral("-mx1")};
}

void Tst7Zip::readsSevenZipArchives()
{
    QFETCH(QStringList, options);
    const QString archive = m_tmp.filePath(QStringLiteral("in-%1.7z").arg(QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('_'))));
    QFile::remove(archive);
    const ToolResult made = run(sevenZip(), QStringList{QStringLiteral("a"), QStringLiteral("-bd")} + options
                                                << archive << QStringLiteral("tree"),
                                m_src);
    QVERIFY2(made.ok(), made.err.constData());

    Lum7Zip zip(archive);
    QVERIFY2(zip.open(QIODevice::ReadOnly), qPrintable(zip.errorString()));
    compareWithListing(zip.directory(), archive);

    // Every byte as 7-Zip itself extracts it.
    const QString ours = m_tmp.filePath(QStringLiteral("ours-") + QString::fromLatin1(QTest::currentDataTag()));
    const QString theirs = m_tmp.filePath(QStringLiteral("theirs-") + QString::fromLatin1(QTest::currentDataTag()));
    QVERIFY(QDir().mkpath(ours));
    QVERIFY(run(sevenZip(), {QStringLiteral("x"), QStringLiteral("-bd"), QStringLiteral("-o") + theirs, archive}).ok());
    QVERIFY(zip.directory()->copyTo(ours));
    QCOMPARE(treeOf(ours), treeOf(theirs));
    if (options.contains(QStringLiteral("-snl")))
        QCOMPARE(treeOf(ours), treeOf(m_src));
}

void Tst7Zip::sevenZipChecksWhatWeWrite()
{
    const QString archive = m_tmp.filePath(QStringLiteral("ours.7z"));
    {
        Lum7Zip zip(archive);
        QVERIFY(zip.open(QIODevice::WriteOnly));
        QVERIFY(zip.addLocalDirectory(m_src + QStringLiteral("/tree"), QStringLiteral("tree")));
        QVERIFY2(zip.close(), qPrintable(zip.errorString()));
    }
    const ToolResult tested = run(sevenZip(), {QStringLiteral("t"), archive});
    QVERIFY2(tested.ok(), tested.out.constData());

    Lum7Zip zip(archive);
    QVERIFY2(zip.open(QIODevice::ReadOnly), qPrintable(zip.errorString()));
    compareWithListing(zip.directory(), archive);
    QCOMPARE(zip.directory()->entry(QStringLiteral("tree/link"))->symLinkTarget(), QStringLiteral("hello.txt"));

    const QString out = m_tmp.filePath(QStringLiteral("ours-by-7zz"));
    QVERIFY(run(sevenZip(), {QStringLiteral("x"), QStringLiteral("-bd"), QStringLiteral("-snl"), QStringLiteral("-o") + out, archive}).ok());
    QCOMPARE(treeOf(out), treeOf(m_src));

    const ToolResult listed = run(QStringLiteral("bsdtar"), {QStringLiteral("-tf"), archive});
    QVERIFY2(listed.ok(), listed.err.constData());
    QStringList names = QString::fromUtf8(listed.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (QString &n : names) {
        if (n.endsWith(QLatin1Char('/')))
            n.chop(1);
    }
    names.sort();
    QCOMPARE(names, QStringList(flatten(zip.directory()).keys()));
}

void Tst7Zip::dictionaryPropertyFollowsSize_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("method");
    QTest::newRow("10 bytes") << 10 << QStringLiteral("LZMA2:16"); // 7-Zip writes 2^n as n
    QTest::newRow("65537 bytes") << 65537 << QStringLiteral("LZMA2:96k");
    QTest::newRow("100000 bytes") << 100000 << QStringLiteral("LZMA2:17");
    QTest::newRow("1 MiB + 1") << (1 << 20) + 1 << QStringLiteral("LZMA2:1536k");
    // Never more than the encoder's 8 MiB dictionary.
    QTest::newRow("20 MiB") << (20 << 20) << QStringLiteral("LZMA2:23");
}

void Tst7Zip::dictionaryPropertyFollowsSize()
{
    QFETCH(int, size);
    QFETCH(QString, method);
    const QString archive = m_tmp.filePath(QStringLiteral("dict.7z"));
    QFile::remove(archive);
    Lum7Zip zip(archive);
    QVERIFY(zip.open(QIODevice::WriteOnly));
    QVERIFY(zip.writeFile(QStringLiteral("f"), QByteArray(size, 'x')));
    QVERIFY(zip.close());
    QCOMPARE(sevenZipListing(archive).value(QStringLiteral("f")).value(QStringLiteral("Method")), method);
    QVERIFY(run(sevenZip(), {QStringLiteral("t"), archive}).ok());
}

void Tst7Zip::twoByteArchiveLayout()
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    const QDateTime mtime = QDateTime::fromSecsSinceEpoch(1700000000);
    {
        Lum7Zip zip(&buffer);
        QVERIFY(zip.open(QIODevice::WriteOnly));
        QVERIFY(zip.writeFile(QStringLiteral("a"), "hi", 0100644, QString(), QString(), mtime, mtime, mtime));
        QVERIFY(zip.close());
    }
    QCOMPARE(bytes.left(8), hex("377ABCAF271C0003"));
    const quint64 nextOffset = qFromLittleEndian<quint64>(bytes.constData() + 12);
    const quint64 nextSize = qFromLittleEndian<quint64>(bytes.constData() + 20);
    QCOMPARE(quint64(bytes.size()), 32 + nextOffset + nextSize);
    QCOMPARE(qFromLittleEndian<quint32>(bytes.constData() + 8), crc32Of(bytes.mid(12, 20)));
    const QByteArray next = bytes.mid(32 + nextOffset);
    QCOMPARE(qFromLittleEndian<quint32>(bytes.constData() + 28), crc32Of(next));

    // The plain header this archive must have, byte for byte.
    const quint64 filetime = 1700000000ULL * 10000000 + 116444736000000000ULL;
    const uchar d = uchar(next.at(2));
    const QByteArray plain = hex("01 04 06 00 01 09") + char(d) + hex("00 07 0B 01 00 01 21 21 01 08 0C 02 0A 01")
        + le(crc32Of("hi"), 4) + hex("00 08 00 00 05 01 11 05 00 61 00 00 00 14 0A 01 00") + le(filetime, 8)
        + hex("15 06 01 00") + le(0x81A48020, 4) + hex("00 00");
    const uchar h = uchar(nextOffset - d);
    const QByteArray expected = hex("17 06") + char(d) + hex("01 09") + char(h) + hex("00 07 0B 01 00 01 21 21 01 08 0C")
        + char(plain.size()) + hex("0A 01") + le(crc32Of(plain), 4) + hex("00 00");
    QCOMPARE(next.toHex(' '), expected.toHex(' '));

    buffer.close();
    Lum7Zip zip(&buffer);
    QVERIFY2(zip.open(QIODevice::ReadOnly), qPrintable(zip.errorString()));
    const LumArchiveFile *a = zip.directory()->file(QStringLiteral("a"));
    QVERIFY(a);
    QCOMPARE(a->data(), QByteArray("hi"));
    QCOMPARE(a->permissions(), mode_t(0100644));
    QCOMPARE(a->date(), mtime);
}

void Tst7Zip::writingSlots()
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    {
        Lum7Zip zip(&buffer);
        QVERIFY(zip.open(QIODevice::WriteOnly));
        QVERIFY(!zip.writeData("x", 1));
        QCOMPARE(zip.errorString(), QStringLiteral("No file is being written"));
        QVERIFY(zip.prepareWriting(QStringLiteral("two/calls"), QString(), QString(), 4));
        QVERIFY(zip.writeData("ab", 2));
        QVERIFY(zip.writeData("cd", 2));
        QVERIFY(zip.finishWriting(4));
        QVERIFY(zip.writeFile(QStringLiteral("dup"), "first"));
        QVERIFY(zip.prepareWriting(QStringLiteral("dup"), QString(), QString(), 6));
        QVERIFY(!zip.writeData("second", 6));
        QVERIFY(zip.finishWriting(6));
        QVERIFY(zip.writeDir(QStringLiteral("a/b/"), QString(), QString(), 040700));
        QVERIFY(zip.writeFile(QString::fromUtf8("名前/Ωmega.txt"), "greek"));
        QVERIFY(zip.close());
    }
    buffer.close();
    Lum7Zip zip(&buffer);
    QVERIFY2(zip.open(QIODevice::ReadOnly), qPrintable(zip.errorString()));
    QCOMPARE(zip.directory()->file(QStringLiteral("two/calls"))->data(), QByteArray("abcd"));
    QCOMPARE(zip.directory()->file(QStringLiteral("dup"))->data(), QByteArray("first"));
    const LumArchiveEntry *b = zip.directory()->entry(QStringLiteral("a/b"));
    QVERIFY(b && b->isDirectory());
    QCOMPARE(b->permissions(), mode_t(040700));
    QCOMPARE(zip.directory()->file(QString::fromUtf8("名前/Ωmega.txt"))->data(), QByteArray("greek"));

    // Read-only: closing writes nothing.
    const QByteArray before = bytes;
    QVERIFY(zip.close());
    QCOMPARE(bytes, before);
}

void Tst7Zip::emptyDirectoryOnly()
{
    const QString archive = m_tmp.filePath(QStringLiteral("emptydir.7z"));
    {
        Lum7Zip zip(archive);
        QVERIFY(zip.open(QIODevice::WriteOnly));
        QVERIFY(zip.writeDir(QStringLiteral("nothing")));
        QVERIFY(zip.close());
    }
    QFile file(archive);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    const quint64 nextOffset = qFromLittleEndian<quint64>(bytes.constData() + 12);
    QCOMPARE(bytes.mid(32 + nextOffset, 3), hex("17 06 00")); // packed data D = 0
    QVERIFY(run(sevenZip(), {QStringLiteral("t"), archive}).ok());
    Lum7Zip zip(archive);
    QVERIFY(zip.open(QIODevice::ReadOnly));
    QVERIFY(zip.directory()->entry(QStringLiteral("nothing"))->isDirectory());
}

void Tst7Zip::symlinkAttributes()
{
    const QString archive = m_tmp.filePath(QStringLiteral("link.7z"));
    {
        Lum7Zip zip(archive);
        QVERIFY(zip.open(QIODevice::WriteOnly));
        QVERIFY(zip.writeSymLink(QStringLiteral("l"), QStringLiteral("some/target"), QString(), QString(), 0120777));
        QVERIFY(zip.close());
    }
    const auto listing = sevenZipListing(archive);
    QCOMPARE(listing.value(QStringLiteral("l")).value(QStringLiteral("Attributes")), QStringLiteral("A lrwxrwxrwx"));
    Lum7Zip zip(archive);
    QVERIFY(zip.open(QIODevice::ReadOnly));
    QCOMPARE(zip.directory()->entry(QStringLiteral("l"))->symLinkTarget(), QStringLiteral("some/target"));
    QCOMPARE(zip.directory()->entry(QStringLiteral("l"))->permissions(), mode_t(0120777));
}

void Tst7Zip::entryDeviceReadsSlice()
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    {
        Lum7Zip zip(&buffer);
        QVERIFY(zip.open(QIODevice::WriteOnly));
        QVERIFY(zip.writeFile(QStringLiteral("first"), "0123456789"));
        QVERIFY(zip.writeFile(QStringLiteral("second"), "abcde"));
        QVERIFY(zip.close());
    }
    buffer.close();
    Lum7Zip zip(&buffer);
    QVERIFY(zip.open(QIODevice::ReadOnly));
    const LumArchiveFile *second = zip.directory()->file(QStringLiteral("second"));
    QCOMPARE(second->data(), QByteArray("abcde"));
    std::unique_ptr<QIODevice> dev(second->createDevice());
    QCOMPARE(dev->readAll(), QByteArray("abcde"));
}

void Tst7Zip::hostileHeaders_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("opens");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("paths");

    const QByteArray names = hex("11 05 00 61 00 00 00");
    const QByteArray plain = makeArchive(hex("01 00"));
    QTest::newRow("empty header") << plain << true << QString() << QStringList();
    QByteArray emptyArchive = makeArchive(QByteArray());
    QTest::newRow("no next header") << emptyArchive << true << QString() << QStringList();
    QTest::newRow("too short") << plain.left(31) << false << QStringLiteral("Read header failed") << QStringList();
    QByteArray badSig = plain;
    badSig[1] = 'Z';
    QTest::newRow("signature") << badSig << false << QStringLiteral("Check signature failed") << QStringList();
    QByteArray badStart = plain;
    badStart[13] = char(badStart[13] ^ 1);
    QTest::newRow("start header crc") << badStart << false << QStringLiteral("Bad CRC") << QStringList();
    QByteArray badNext = plain;
    badNext[33] = char(0x02);
    QTest::newRow("next header crc") << badNext << false << QStringLiteral("Bad next header CRC") << QStringList();

    auto withFields = [](quint64 offset, quint64 size) {
        QByteArray tail = le(offset, 8) + le(size, 8) + le(0, 4);
        return hex("377ABCAF271C0004") + le(crc32Of(tail), 4) + tail + hex("01 00");
    };
    QTest::newRow("size 2^32") << withFields(0, quint64(1) << 32) << false
                               << QStringLiteral("Next header size is too big") << QStringList();
    QTest::newRow("negative offset") << withFields(quint64(1) << 63, 2) << false
                                     << QStringLiteral("Next header size is less than zero") << QStringList();
    QTest::newRow("beyond the end") << withFields(0, 1000) << false
                                    << QStringLiteral("Failed read next header size; should read 1000, read 2")
                                    << QStringList();

    QTest::newRow("archive properties") << makeArchive(hex("01 02")) << false << QStringLiteral("Not implemented")
                                        << QStringList();
    QTest::newRow("unknown section") << makeArchive(hex("01 07")) << false
                                     << QStringLiteral("Error while reading header") << QStringList();
    QTest::newRow("first byte") << makeArchive(hex("03")) << false << QStringLiteral("Error in header")
                                << QStringList();

    // One empty file "a": kEmptyStream, kEmptyFile and a name.
    const QByteArray emptyFile = hex("0E 01 80 0F 01 80") + names;
    QTest::newRow("empty file") << makeArchive(hex("01 05 01") + emptyFile + hex("00 00 00 00 00 00 00 00 00"))
                                << true << QString() << QStringList{QStringLiteral("a")};
    // The file count 1 in each length of the variable-length encoding.
    for (const char *count : {"80 01", "C0 01 00", "E0 01 00 00", "FE 01 00 00 00 00 00 00", "FF 01 00 00 00 00 00 00 00"}) {
        QTest::addRow("file count %s", count) << makeArchive(hex("01 05") + hex(count) + emptyFile + hex("00 00 00 00 00 00 00 00 00"))
                                             << true << QString() << QStringList{QStringLiteral("a")};
    }
    QTest::newRow("dummy zeros") << makeArchive(hex("01 05 01") + emptyFile + hex("19 03 00 00 00 00 00 00 00 00 00"))
                                 << true << QString() << QStringList{QStringLiteral("a")};
    QTest::newRow("dummy not zero") << makeArchive(hex("01 05 01") + emptyFile + hex("19 03 00 01 00 00 00 00 00 00 00"))
                                    << false << QStringLiteral("Invalid") << QStringList();
    const QByteArray longName = hex("01 05 01 0E 01 80 0F 01 80 11 06 00 61 00 00 00 00 00 00 00 00 00 00 00 00 00");
    QTest::newRow("record size, version 0.3")
        << makeArchive(longName, QByteArray(), 3) << false
        << QStringLiteral("Read size failed") << QStringList();
    QTest::newRow("record size, version 0.2") << makeArchive(longName, QByteArray(), 2) << true << QString()
                                              << QStringList{QStringLiteral("a")};

    // Two files with data but no substream sizes for them.
    QTest::newRow("more files than sizes")
        << makeArchive(hex("01 05 02 11 09 00 61 00 00 00 62 00 00 00 00 00 00 00 00 00 00 00 00")) << false
        << QStringLiteral("Error while reading header") << QStringList();
    QTest::newRow("huge file count") << makeArchive(hex("01 05 FE FF FF FF 7F 00 00 00 00 00 00 00 00 00")) << false
                                     << QStringLiteral("Error while reading header") << QStringList();
    // The empty-file flags were read for one empty stream, then a second
    // kEmptyStream makes two.
    QTest::newRow("fewer empty-file flags than empty streams")
        << makeArchive(hex("01 05 02 0E 01 80 0F 01 80 0E 01 C0 00 00 00 00 00 00 00 00 00")) << false
        << QStringLiteral("Error while reading header") << QStringList();

    // Main streams with a folder whose bind pair points nowhere: the tree is
    // built, the data is not.
    const QByteArray twoCoders = hex("01 04 06 00 01 09 04 00 07 0B 01 00 02 04 03 03 01 03 21 21 01 08 00 09 0C 02 02"
                                     " 00 08 00 00 05 01") + names + hex("00 00 00 00 00 00 00 00 00");
    QTest::newRow("bind pair out of range") << makeArchive(twoCoders, hex("00 00 00 00")) << true << QString()
                                            << QStringList{QStringLiteral("a")};
    // A folder that decodes to nothing and declares nothing.
    const QByteArray zeroFolder = hex("01 04 06 00 01 09 01 00 07 0B 01 00 01 21 21 01 08 0C 00 00 08 00 00 05 01 0E 01 80"
                                      " 0F 01 80") + names + hex("00 00 00 00 00 00 00 00 00");
    QTest::newRow("folder of size 0") << makeArchive(zeroFolder, hex("00")) << true << QString()
                                      << QStringList{QStringLiteral("a")};
    const QByteArray badCoder = hex("01 04 06 00 01 09 01 00 07 0B 01 00 01 A1 21 01 08 0C 00 00 00 00 00 00 00 00 00");
    QTest::newRow("alternative methods") << makeArchive(badCoder, hex("00")) << false
                                         << QStringLiteral("Error while reading main streams information")
                                         << QStringList();
    const QByteArray longId = hex("01 04 06 00 01 09 01 00 07 0B 01 00 01 09 00 00 00 00 00 00 00 00 00 0C 00 00 00 00");
    QTest::newRow("coder id size 9") << makeArchive(longId, hex("00")) << false
                                     << QStringLiteral("Error while reading main streams information")
                                     << QStringList();
    const QByteArray noSize = hex("01 04 06 00 01 0A 00 00 00 00 00 00 00 00 00 00 00");
    QTest::newRow("pack info without sizes") << makeArchive(noSize) << false
                                             << QStringLiteral("Error while reading main streams information")
                                             << QStringList();
    QTest::newRow("encoded header that does not decode")
        << makeArchive(hex("17 06 00 01 09 04 00 07 0B 01 00 01 21 21 01 08 0C 10 00 00 00 00 00 00 00"), hex("FF FF FF FF"))
        << false << QStringLiteral("Wrong header type") << QStringList();
}

void Tst7Zip::hostileHeaders()
{
    QFETCH(QByteArray, file);
    QFETCH(bool, opens);
    QFETCH(QString, error);
    QFETCH(QStringList, paths);
    QBuffer buffer(&file);
    Lum7Zip zip(&buffer);
    QCOMPARE(zip.open(QIODevice::ReadOnly), opens);
    if (!opens) {
        QCOMPARE(zip.errorString(), error);
        return;
    }
    QCOMPARE(QStringList(flatten(zip.directory()).keys()), paths);
    for (const LumArchiveEntry *e : flatten(zip.directory())) {
        if (e->isFile())
            (void)static_cast<const LumArchiveFile *>(e)->data();
    }
}

void Tst7Zip::hugeUnpackSizeFailsCleanly()
{
    // A folder that claims 2^40 bytes and a file of that size, over an
    // LZMA2 stream that ends at once.
    const QByteArray header = hex("01 04 06 00 01 09 01 00 07 0B 01 00 01 21 21 01 18 0C F9 00 00 00 00 00 0A 01 00 00 00 00 00"
                                  " 08 00 00 05 01 11 05 00 61 00 00 00 00 00 00 00 00 00 00 00 00");
    QByteArray file = makeArchive(header, hex("00"));
    QBuffer buffer(&file);
    Lum7Zip zip(&buffer);
    QElapsedTimer timer;
    timer.start();
    QVERIFY(zip.open(QIODevice::ReadOnly));
    QVERIFY(timer.elapsed() < 10000);
    const LumArchiveFile *a = zip.directory()->file(QStringLiteral("a"));
    QVERIFY(a);
    QCOMPARE(a->size(), qint64(1) << 40);
    QVERIFY(a->data().isEmpty());
}

void Tst7Zip::damagedPackedDataLeavesTree()
{
    const QString archive = m_tmp.filePath(QStringLiteral("damaged.7z"));
    QFile::remove(archive);
    QVERIFY(run(sevenZip(), {QStringLiteral("a"), QStringLiteral("-bd"), QStringLiteral("-mhc=off"), archive, QStringLiteral("tree/numbers.txt"), QStringLiteral("tree/hello.txt")}, m_src).ok());
    QByteArray bytes = readFile(archive);
    for (int i = 40; i < 200; ++i)
        bytes[i] = char(bytes[i] ^ 0x5A);
    QBuffer buffer(&bytes);
    Lum7Zip zip(&buffer);
    QVERIFY(zip.open(QIODevice::ReadOnly));
    const LumArchiveFile *numbers = zip.directory()->file(QStringLiteral("tree/numbers.txt"));
    QVERIFY(numbers);
    QVERIFY(numbers->data().size() < numbers->size());
    std::unique_ptr<QIODevice> dev(numbers->createDevice());
    QVERIFY(dev->readAll().size() < numbers->size());
}

void Tst7Zip::reopenStartsEmpty()
{
    const QString archive = m_tmp.filePath(QStringLiteral("reopen.7z"));
    QFile::remove(archive);
    QVERIFY(run(sevenZip(), {QStringLiteral("a"), QStringLiteral("-bd"), archive, QStringLiteral("tree/hello.txt")}, m_src).ok());
    Lum7Zip zip(archive);
    for (int i = 0; i < 2; ++i) {
        QVERIFY(zip.open(QIODevice::ReadOnly));
        QCOMPARE(zip.directory()->file(QStringLiteral("tree/hello.txt"))->data(), QByteArray("hello, 7z\n"));
        QVERIFY(zip.close());
    }
}

QTEST_GUILESS_MAIN(Tst7Zip)
#include "tst_7z.moc"

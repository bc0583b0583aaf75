// The read-only formats: ar archives and compiled Qt resource files, both
// as the real tools write them and as crafted damaged input.

#include "testutil.h"

#include <lumar.h>
#include <lumrcc.h>

#include <QBuffer>
#include <QDirIterator>
#include <QResource>
#include <QTemporaryDir>
#include <QUuid>

#include <memory>

namespace {

// One ar member header: name, time, mode (octal text), size (text).
QByteArray arHeader(const QByteArray &name, const QByteArray &size, const QByteArray &mode = "100644",
                    const QByteArray &time = "0", const QByteArray &terminator = "`\n")
{
    // The fields are text padded with spaces to fixed widths, 16+12+6+6+8+10 bytes plus the two of
    // the terminator, 60 in all. The third argument true also cuts longer text, so a long name
    // can't push the later fields out of place.
    QByteArray h;
    h += name.leftJustified(16, ' ', true);
    h += time.leftJustified(12, ' ', true);
    // Owner and group are fixed at 0 here; arEntryFacts relies on that when it compares an entry's
    // owner with the root directory's.
    h += QByteArray("0").leftJustified(6, ' ');
    h += QByteArray("0").leftJustified(6, ' ');
    h += mode.leftJustified(8, ' ', true);
    h += size.leftJustified(10, ' ', true);
    h += terminator;
    return h;
}

// Wraps data in a complete member. The size field counts the data alone and the newline that pads
// an odd length is left out of it: "first" is written as size 5 but takes 60+5+1 = 66 bytes.
QByteArray arMember(const QByteArray &name, const QByteArray &data)
{
    QByteArray m = arHeader(name, QByteArray::number(data.size())) + data;
    if (data.size() % 2) {
        m += '\n';
    }
    return m;
}

// What one attempt to open gave, copied out so that it can be compared after the archive itself is
// gone.
struct OpenResult {
    bool ok;
    QString error;
    QStringList names;
};

// Opens the bytes as an archive from memory. A caller that asks for the archive through keep must
// also pass a buffer that outlives it, because the buffer made here is destroyed on return while
// the archive still refers to its device.
OpenResult openAr(const QByteArray &bytes, std::unique_ptr<LumAr> *keep = nullptr, QBuffer *buffer = nullptr)
{
    // Declared before the archive, so it is destroyed after it and the device exists for the
    // archive's whole life.
    std::unique_ptr<QBuffer> own;
    if (!buffer) {
        own.reset(new QBuffer);
        buffer = own.get();
    }
    buffer->setData(bytes);
    auto ar = std::make_unique<LumAr>(buffer);
    OpenResult r;
    r.ok = ar->open(QIODevice::ReadOnly);
    r.error = ar->errorString();
    // Read after a failed open as well: the failing rows of arCrafted_data expect an empty list
    // here, not a half-filled one.
    r.names = ar->directory()->entries();
    // Sorted so that the expected lists don't depend on the order in which the directory returns
    // its entries.
    r.names.sort();
    if (keep) {
        *keep = std::move(ar);
    }
    return r;
}

// Compiled resource files as rcc lays them out, big-endian: the header,
// then the data, the names and the tree.
QByteArray be(quint64 value, int bytes)
{
    QByteArray out;
    // Takes the highest wanted byte first: be(5000, 4) gives 00 00 13 88. Bits above the requested
    // width are dropped, so the caller has to choose a width that holds the value.
    for (int i = bytes - 1; i >= 0; --i) {
        out += char((value >> (8 * i)) & 0xff);
    }
    return out;
}

// A name with the hash Qt's resource reader looks it up by.
QByteArray rccName(const QString &name)
{
    quint32 hash = 0;
    for (const QChar c : name) {
        // Each character shifts the sum by four bits. For "a.txt" it runs 0x61, 0x63e, 0x6454,
        // 0x645b8, 0x645bf4, too short for the fold in the next step to change anything.
        hash = (hash << 4) + c.unicode();
        // For longer names the top four bits are folded back into bits 5 to 8 and then cleared,
        // which keeps the hash within 28 bits.
        hash ^= (hash & 0xf0000000) >> 23;
        hash &= 0x0fffffff;
    }
    // The length counts UTF-16 units, not bytes, and each unit takes two bytes. "a.txt" therefore
    // fills 2+4+10 = 16 bytes and "d" fills 8, which is how the name offsets used by the crafted
    // trees are worked out.
    QByteArray out = be(quint64(name.size()), 2) + be(hash, 4);
    for (const QChar c : name) {
        out += be(c.unicode(), 2);
    }
    return out;
}

// Flag bits of a tree node. A file with neither compression bit is stored as it is, and the folder
// bit decides how the bytes after the flags are read.
constexpr quint16 RccCompressed = 0x01;
constexpr quint16 RccDirectory = 0x02;
constexpr quint16 RccZstd = 0x04;

// A folder node takes its child count and first child; a file node its
// flags and data offset, for any territory and the C locale.
QByteArray rccDir(quint32 name, quint32 count, quint32 first, int version = 2)
{
    // 4+2+4+4 = 14 bytes in version 1, and 22 with the eight-byte time of later versions. File
    // nodes have the same length, so node i starts i times that length into the tree, and a folder
    // can name its first child by index.
    return be(name, 4) + be(RccDirectory, 2) + be(count, 4) + be(first, 4) + (version > 1 ? be(0, 8) : QByteArray());
}

// Both name and data are offsets into their own sections, not into the file. The two fields after
// the flags are territory 0 and language 1, and the time is in milliseconds.
QByteArray rccFile(quint32 name, quint32 data, quint16 flags = 0, int version = 2)
{
    return be(name, 4) + be(flags, 2) + be(0, 2) + be(1, 2) + be(data, 4)
        + (version > 1 ? be(1600000000000, 8) : QByteArray());
}

// Joins the sections and computes their offsets. The header lists tree, data and names in that
// order, while the sections follow it as data, names, tree. In version 3 with ten bytes of data
// and the name "a.txt", the offsets are tree 50, data 24 and names 34.
QByteArray rccImage(const QByteArray &tree, const QByteArray &data, const QByteArray &names, int version = 2)
{
    const int header = version >= 3 ? 24 : 20;
    QByteArray out = "qres" + be(quint64(version), 4) + be(quint64(header + data.size() + names.size()), 4)
        + be(quint64(header), 4) + be(quint64(header + data.size()), 4);
    // Version 3 has four more header bytes, which is why the sections then start at 24 and not at
    // 20.
    if (version >= 3) {
        out += be(0, 4);
    }
    return out + data + names + tree;
}

// One file "a.txt" whose data is the given bytes, under the root.
QByteArray rccOneFile(const QByteArray &data, quint16 flags = 0, int version = 2)
{
    // Node 0 is the root with one child, starting at node 1. The file's name and data both sit at
    // offset 0 of their sections, and the data entry starts with its own four-byte length.
    return rccImage(rccDir(0, 1, 1, version) + rccFile(0, 0, flags, version), be(quint64(data.size()), 4) + data,
                    rccName(QStringLiteral("a.txt")), version);
}

// Overwrites as many bytes as it is given, so the length and each later offset stay valid and a
// crafted file has just the one fault its row describes. The range has to lie within the bytes.
QByteArray patched(QByteArray bytes, int at, const QByteArray &with)
{
    bytes.replace(at, with.size(), with);
    return bytes;
}

// zlib data as rcc stores it: the size it claims, then the stream.
QByteArray rccZlib(const QByteArray &plain, quint32 claimed)
{
    // qCompress puts a big-endian size of four bytes before the stream. It is cut off and replaced
    // by the claimed one, so a test can declare a size that differs from what the stream unpacks
    // to.
    return be(claimed, 4) + qCompress(plain).mid(4);
}

// Every entry below dir as "path" -> "<dir>" or its bytes, as Qt's own
// resource reader shows a registered file.
QMap<QString, QByteArray> qtResourceTree(const QString &root)
{
    QMap<QString, QByteArray> tree;
    // Hidden entries have to be asked for, or ".hidden" would be missing from this side of the
    // comparison in rccMatchesQt.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        // Removes the root and the slash after it, so that ":/id/d/b.txt" becomes "d/b.txt", the
        // form of path that rccTreeOf uses as its key.
        const QString path = info.filePath().mid(root.size() + 1);
        if (info.isDir()) {
            tree.insert(path, "<dir>");
            continue;
        }
        QFile file(info.filePath());
        if (!file.open(QIODevice::ReadOnly)) {
            // A marker in place of the bytes, so that the comparison of the two trees fails and
            // shows the path concerned.
            tree.insert(path, "<unreadable>");
            continue;
        }
        tree.insert(path, file.readAll());
        // Size and time go in under keys of their own, the path plus a suffix. One comparison of
        // two maps then covers names, folders, bytes, sizes and times.
        tree.insert(path + QStringLiteral(" size"), QByteArray::number(info.size()));
        tree.insert(path + QStringLiteral(" time"),
                    QByteArray::number(info.fileTime(QFileDevice::FileModificationTime).toMSecsSinceEpoch()));
    }
    return tree;
}

// Builds the same kind of map as qtResourceTree from the archive's own listing. The markers, key
// suffixes and units of the two functions must stay the same, or rccMatchesQt compares unlike
// things.
QMap<QString, QByteArray> rccTreeOf(const LumArchiveDirectory *root)
{
    QMap<QString, QByteArray> tree;
    const auto entries = LumTest::flatten(root);
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        if (it.value()->isDirectory()) {
            tree.insert(it.key(), "<dir>");
            continue;
        }
        // The cast relies on the check above having sorted out the folders.
        const auto *file = static_cast<const LumArchiveFile *>(it.value());
        tree.insert(it.key(), file->data());
        tree.insert(it.key() + QStringLiteral(" size"), QByteArray::number(file->size()));
        tree.insert(it.key() + QStringLiteral(" time"), QByteArray::number(file->date().toMSecsSinceEpoch()));
    }
    return tree;
}

} // namespace

// Qt Test runs initTestCase first and then each test, once for each row of the _data slot with the
// same name. The tests share one temporary folder but write to names of their own in it; m_rcc is
// shared for reading, so a test that damages a file has to make its own.
class TestReadOnly : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void arFromBinutils();
    void arCrafted_data();
    void arCrafted();
    void arEntryFacts();
    void arMemberCutAfterOpen();
    void arRefusesWriting();
    void deviceAfterCloseFails_data();
    void deviceAfterCloseFails();
    void rccTree();
    void rccTwoObjectsAndReopen();
    void rccErrors();
    void rccExtract();
    void rccMatchesQt_data();
    void rccMatchesQt();
    void rccCrafted_data();
    void rccCrafted();
    void rccCraftedByAnyName();
    void rccDeclaredSize_data();
    void rccDeclaredSize();
    void rccClaimLimit_data();
    void rccClaimLimit();
    void rccNestedTooDeeply();
    void rccFileCutWhileOpen_data();
    void rccFileCutWhileOpen();

private:
    // Holds the files the tests write and is removed together with the test object.
    QTemporaryDir m_tmp;
    // Path of the resource file that initTestCase compiles. If that step fails, Qt Test doesn't
    // run the tests that need it.
    QString m_rcc;
};

void TestReadOnly::initTestCase()
{
    QVERIFY(m_tmp.isValid());
    // A missing tool fails the run instead of skipping it, so the checks against real archives
    // can't drop out unnoticed.
    for (const char *tool : {"ar", "cc"}) {
        if (!LumTest::hasTool(QString::fromLatin1(tool))) {
            QFAIL(qPrintable(QStringLiteral("missing tool %1").arg(QString::fromLatin1(tool))));
        }
    }
    // rcc: /a.txt and /d/b.txt.
    const QString src = m_tmp.filePath(QStringLiteral("rccsrc"));
    QVERIFY(LumTest::writeFile(src + QStringLiteral("/a.txt"), "alpha\n"));
    // 5000 equal bytes shrink far enough for rcc to store them compressed by default, while the
    // six bytes of a.txt gain nothing. The one resource file thus has both kinds of entry.
    QVERIFY(LumTest::writeFile(src + QStringLiteral("/d/b.txt"), QByteArray(5000, 'b')));
    QVERIFY(
        LumTest::writeFile(src + QStringLiteral("/res.qrc"),
                           "<RCC><qresource prefix=\"/\"><file>a.txt</file><file>d/b.txt</file></qresource></RCC>"));
    QVERIFY2(!LumTest::rccTool().isEmpty(), "missing tool rcc");
    m_rcc = m_tmp.filePath(QStringLiteral("res.rcc"));
    // Run inside the source folder because the names in the qrc file are relative to it.
    const auto r = LumTest::run(
        LumTest::rccTool(), {QStringLiteral("-binary"), QStringLiteral("res.qrc"), QStringLiteral("-o"), m_rcc}, src);
    QVERIFY2(r.ok(), r.err.constData());
}

void TestReadOnly::arFromBinutils()
{
    // Real object files give a symbol table; a long name gives the GNU "//"
    // table; an odd-sized text member gives a padding byte.
    const QString dir = m_tmp.filePath(QStringLiteral("ar"));
    QVERIFY(LumTest::writeFile(dir + QStringLiteral("/one.c"), "int one(void) { return 1; }\n"));
    QVERIFY(LumTest::writeFile(dir + QStringLiteral("/a_rather_long_object_name.c"), "int two(void) { return 2; }\n"));
    QVERIFY(LumTest::writeFile(dir + QStringLiteral("/another_long_member_name.txt"), "odd"));
    QVERIFY(LumTest::writeFile(dir + QStringLiteral("/odd.txt"), "12345"));
    // The mode and time of odd.txt are set to values that a newly written file wouldn't have, so
    // the checks further down show that they came out of the archive header.
    LumTest::shell(
        QStringLiteral("cc -c one.c a_rather_long_object_name.c && chmod 755 odd.txt && touch -d @1600000000 odd.txt"),
        dir);
    const QStringList members{QStringLiteral("one.o"), QStringLiteral("a_rather_long_object_name.o"),
                              QStringLiteral("another_long_member_name.txt"), QStringLiteral("odd.txt")};
    // The U makes ar record real times and modes. An ar that is deterministic by default would
    // otherwise write time 0 and mode 644, and the facts checked for odd.txt would be lost.
    const auto r =
        LumTest::run(QStringLiteral("ar"), QStringList{QStringLiteral("rcsU"), QStringLiteral("lib.a")} + members, dir);
    QVERIFY2(r.ok(), r.err.constData());
    // Makes sure that the archive really has a long name table. Names such as
    // a_rather_long_object_name.o, 27 characters, don't fit the 16-byte name field.
    QVERIFY(LumTest::readFile(dir + QStringLiteral("/lib.a")).contains("//"));

    LumAr ar(dir + QStringLiteral("/lib.a"));
    QVERIFY2(ar.open(QIODevice::ReadOnly), qPrintable(ar.errorString()));
    QStringList names = ar.directory()->entries();
    names.sort();
    QStringList expected = members;
    expected.sort();
    // An exact comparison, so the symbol table and the name table must not appear as entries.
    QCOMPARE(names, expected);
    for (const QString &member : members) {
        const LumArchiveFile *file = ar.directory()->file(member);
        QVERIFY(file);
        const QByteArray original = LumTest::readFile(dir + QLatin1Char('/') + member);
        QCOMPARE(file->size(), original.size());
        QCOMPARE(file->data(), original);
        // The device is read as well as data(), since both ways to the content have to agree with
        // the file on disk. The caller owns the device.
        std::unique_ptr<QIODevice> dev(file->createDevice());
        QCOMPARE(dev->readAll(), original);
    }
    const LumArchiveFile *odd = ar.directory()->file(QStringLiteral("odd.txt"));
    // The header stores the whole mode in octal, file type included, hence 0100755 and not just
    // 0755.
    QCOMPARE(odd->permissions(), mode_t(0100755));
    QCOMPARE(odd->date().toSecsSinceEpoch(), 1600000000);

    const QString out = m_tmp.filePath(QStringLiteral("ar-out"));
    QVERIFY(ar.directory()->copyTo(out));
    for (const QString &member : members) {
        QCOMPARE(LumTest::readFile(out + QLatin1Char('/') + member),
                 LumTest::readFile(dir + QLatin1Char('/') + member));
    }
}

// Rows of damaged and unusual archives. "Unknown error" in the successful rows is the text
// errorString() gives while no error has been set.
void TestReadOnly::arCrafted_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("names");

    const QByteArray magic("!<arch>\n");
    // The first name with its "/\n" takes 22+2 = 24 bytes, so the second starts at offset 24. That
    // is the number used by "/24" in the long names row; the table is 44 bytes long.
    const QByteArray table = arMember("//", "long_name_number_one.o/\nsecond_long_name.o/\n");
    // The newline after the magic may be missing when nothing follows it; such a file is an empty
    // archive, not an error.
    QTest::newRow("magic only") << QByteArray("!<arch>") << true << "Unknown error" << QStringList();
    QTest::newRow("magic and newline") << magic << true << "Unknown error" << QStringList();
    QTest::newRow("bad main magic") << QByteArray("!<arc>\nxxxxx") << false << "Invalid main magic" << QStringList();
    // The header is complete except for its last two bytes, so it is the terminator that this row
    // tests.
    QTest::newRow("bad member magic") << magic + arHeader("x/", "1", "100644", "0", "XX") + "a\n"
                                      << false << "Invalid magic" << QStringList();
    QTest::newRow("negative size") << magic + arHeader("x/", "-1") << false << "Invalid size" << QStringList();
    // This number still fits a signed 32-bit integer, with 31 to spare. Added to the data position
    // of 68 it would overflow one, so the size has to be checked without relying on such a sum.
    QTest::newRow("huge size") << magic + arHeader("x/", "2147483616") << false << "Invalid size" << QStringList();
    // The name table has its size checked like a member's: it declares 100000 bytes and five
    // follow.
    QTest::newRow("table larger than file") << magic + arHeader("//", "100000") + "abc/\n"
                                            << false << "Invalid size" << QStringList();
    QTest::newRow("reference without table")
        << magic + arMember("/5", "x") << false << "Invalid longfilename reference" << QStringList();
    // With no name table read yet, a name that starts with a slash counts as a reference to one,
    // and this name is refused in the same way as "/5".
    QTest::newRow("SYM64 before table") << magic + arMember("/SYM64/", "x") << false << "Invalid longfilename reference"
                                        << QStringList();
    // The table exists here, but offset 999 lies beyond its 44 bytes, which gives a different
    // message from a missing table.
    QTest::newRow("reference past table")
        << magic + table + arMember("/999", "x") << false << "Invalid longfilename position reference" << QStringList();
    QTest::newRow("long names") << magic + table + arMember("/0", "a") + arMember("/24", "bb") << true
                                << "Unknown error"
                                << QStringList{QStringLiteral("long_name_number_one.o"),
                                               QStringLiteral("second_long_name.o")};
    // A lone slash padded with spaces is the symbol table. Its seven bytes are odd, so the next
    // header is found only if the padding byte is skipped too.
    QTest::newRow("symbol table skipped") << magic + arMember("/ ", "symbols") + arMember("foo.o/", "f") << true
                                          << "Unknown error" << QStringList{QStringLiteral("foo.o")};
    // The slash that ends a name is optional, and the padding spaces are no part of it. A slash
    // inside the name is dropped as well, so "a/b" is listed as "ab" and makes no folder.
    QTest::newRow("short names") << magic + arMember("foo.o/", "f") + arMember("bar.o", "b") + arMember("a/b", "c")
                                 << true << "Unknown error"
                                 << QStringList{QStringLiteral("ab"), QStringLiteral("bar.o"), QStringLiteral("foo.o")};
    // In the BSD form "#1/20" says that the first 20 bytes of the data are the name. The reader
    // takes the field as a plain name, which loses its slash and becomes "#120".
    QTest::newRow("bsd names not recognised") << magic + arMember("#1/20", "name_in_data_here___and data") << true
                                              << "Unknown error" << QStringList{QStringLiteral("#120")};
    // Five bytes are too few for a 60-byte header. The reader stops there and keeps the members it
    // has, so the archive still opens.
    QTest::newRow("truncated header ends the list")
        << magic + arMember("a/", "1") + "short" << true << "Unknown error" << QStringList{QStringLiteral("a")};
}

void TestReadOnly::arCrafted()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, ok);
    QFETCH(QString, error);
    QFETCH(QStringList, names);
    // The pattern matches each message that doesn't begin with "Couldn't read header". That one
    // warning is let through, as for the row with a truncated header; a different warning fails
    // the row.
    QTest::failOnWarning(QRegularExpression(QStringLiteral("^(?!Couldn't read header)")));
    const OpenResult r = openAr(bytes);
    QCOMPARE(r.ok, ok);
    QCOMPARE(r.error, error);
    QCOMPARE(r.names, names);
}

void TestReadOnly::arEntryFacts()
{
    // Two members share the name x, and t has a time of its own. The data of t is odd in length,
    // so the archive ends with a padding byte.
    const QByteArray bytes = QByteArray("!<arch>\n") + arMember("x/", "first") + arMember("x/", "second")
        + arHeader("t/", "3", "100644", "1234567") + "abc\n";
    // Declared before the archive so that it is destroyed after it, as openAr requires of a caller
    // that keeps the archive.
    QBuffer buffer;
    std::unique_ptr<LumAr> ar;
    // The second x is reported and dropped and the first one stays, as the data check below shows.
    // Qt Test also fails the test if the expected message never comes.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("has entry.*already")));
    // the padding byte after an odd-sized last member is a clean end
    QTest::failOnWarning(QRegularExpression(QStringLiteral("Couldn't read header")));
    const OpenResult r = openAr(bytes, &ar, &buffer);
    QVERIFY(r.ok);
    const LumArchiveFile *x = ar->directory()->file(QStringLiteral("x"));
    QCOMPARE(x->data(), QByteArray("first"));
    // The position is that of the data, not of the header: 8 bytes of magic and 60 of header, 68.
    QCOMPARE(x->position(), 8 + 60);
    // 0x81A4 is octal 100644, the default mode text of arHeader with its file type bits.
    QCOMPARE(x->permissions(), mode_t(0x81A4));
    QCOMPARE(x->date().toSecsSinceEpoch(), 0);
    // The entry is expected to have the same owner and group as the root directory.
    QCOMPARE(x->user(), ar->directory()->user());
    QCOMPARE(x->group(), ar->directory()->group());
    const LumArchiveFile *t = ar->directory()->file(QStringLiteral("t"));
    QCOMPARE(t->date().toSecsSinceEpoch(), 1234567);
    QCOMPARE(t->data(), QByteArray("abc"));
}

// Another process cuts the archive after it was listed: data() gives what
// is left of the member and says that the rest is missing.
void TestReadOnly::arMemberCutAfterOpen()
{
    // Multiplying by 13 makes neighbouring bytes differ and repeats after 256 bytes, so content
    // read from a slightly wrong position would not match.
    QByteArray payload(3000, Qt::Uninitialized);
    for (int i = 0; i < payload.size(); ++i) {
        payload[i] = char(i * 13);
    }
    const QString path = m_tmp.filePath(QStringLiteral("cut.a"));
    QVERIFY(LumTest::writeFile(path, QByteArray("!<arch>\n") + arMember("m.o/", payload)));
    LumAr ar(path);
    QVERIFY(ar.open(QIODevice::ReadOnly));
    const LumArchiveFile *m = ar.directory()->file(QStringLiteral("m.o"));
    QVERIFY(m);
    // Read once while the file is whole, to show that the error checked later comes from the cut
    // and not from opening.
    QCOMPARE(m->data(), payload);
    QCOMPARE(ar.error(), LumArchive::NoError);
    // Leaves 68+1000 bytes of the 3068. The header and the first third of the data remain.
    QVERIFY(QFile::resize(path, m->position() + 1000));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Cannot read m.o")));
    // A stored member gives back what could be read instead of nothing, so a caller can't tell
    // from data() alone that bytes are missing and has to look at error().
    QCOMPARE(m->data(), payload.left(1000));
    QCOMPARE(ar.error(), LumArchive::ReadError);
    QCOMPARE(ar.errorString(), QStringLiteral("Could not read m.o: the archive ends before the entry does"));
}

// Opening for writing succeeds; the refusal comes from each write call. The old content of the
// target has to survive both the refused calls and the close.
void TestReadOnly::arRefusesWriting()
{
    const QString path = m_tmp.filePath(QStringLiteral("target.a"));
    QVERIFY(LumTest::writeFile(path, "untouched"));
    LumAr ar(path);
    QVERIFY(ar.open(QIODevice::WriteOnly));
    // With a plain string the message must match exactly and must appear, so each of these lines
    // also checks that the call reached the step that refuses.
    QTest::ignoreMessage(QtWarningMsg, "doWriteDir not implemented for LumAr");
    QVERIFY(!ar.writeDir(QStringLiteral("d")));
    QCOMPARE(ar.errorString(), QStringLiteral("Cannot write to AR file"));
    QTest::ignoreMessage(QtWarningMsg, "doWriteSymLink not implemented for LumAr");
    QVERIFY(!ar.writeSymLink(QStringLiteral("l"), QStringLiteral("t")));
    QTest::ignoreMessage(QtWarningMsg, "doPrepareWriting not implemented for LumAr");
    // For a file the refusal comes while the entry is being prepared, before its data is passed
    // on.
    QVERIFY(!ar.writeFile(QStringLiteral("f"), QByteArrayView("data")));
    QVERIFY(ar.close());
    QCOMPARE(LumTest::readFile(path), QByteArray("untouched"));

    QBuffer buffer;
    LumAr onDevice(&buffer);
    // Extra flags such as Append are refused at open already, with an error of their own.
    QVERIFY(!onDevice.open(QIODevice::WriteOnly | QIODevice::Append));
    QCOMPARE(onDevice.error(), LumArchive::OpenError);
    QCOMPARE(onDevice.errorString(),
             QStringLiteral("Could not open the archive's device: only reading, writing, or "
                            "reading and writing without further flags is supported"));
}

void TestReadOnly::rccTree()
{
    LumRcc rcc(m_rcc);
    QVERIFY2(rcc.open(QIODevice::ReadOnly), qPrintable(rcc.errorString()));
    const LumArchiveDirectory *root = rcc.directory();
    QStringList names = root->entries();
    names.sort();
    QCOMPARE(names, (QStringList{QStringLiteral("a.txt"), QStringLiteral("d")}));
    const LumArchiveFile *a = root->file(QStringLiteral("a.txt"));
    QVERIFY(a);
    // Permission bits alone, without the file type that the ar entries have. Resource entries are
    // read-only, so files get 0444 and folders 0555.
    QCOMPARE(a->permissions(), mode_t(0444));
    QCOMPARE(a->size(), 6);
    QCOMPARE(a->data(), QByteArray("alpha\n"));
    const LumArchiveEntry *d = root->entry(QStringLiteral("d"));
    QVERIFY(d->isDirectory());
    QCOMPARE(d->permissions(), mode_t(0555));
    QCOMPARE(d->user(), root->user());
    // A path with a slash is followed through the folder d from the root.
    const LumArchiveFile *b = root->file(QStringLiteral("d/b.txt"));
    QCOMPARE(b->data(), QByteArray(5000, 'b'));
    std::unique_ptr<QIODevice> dev(b->createDevice());
    // The device comes back open, so the caller reads from it at once.
    QVERIFY(dev->isOpen());
    QCOMPARE(dev->readAll(), QByteArray(5000, 'b'));
}

// One row for each format. The ar member is read straight from the archive file, and the rcc entry
// is the 5000-byte one made in initTestCase.
void TestReadOnly::deviceAfterCloseFails_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("member");
    QTest::addColumn<QByteArray>("content");

    QTest::newRow("ar") << QStringLiteral("ar") << QStringLiteral("m.txt") << QByteArray("member data\n");
    QTest::newRow("rcc") << QStringLiteral("rcc") << QStringLiteral("d/b.txt") << QByteArray(5000, 'b');
}

void TestReadOnly::deviceAfterCloseFails()
{
    QFETCH(QString, format);
    QFETCH(QString, member);
    QFETCH(QByteArray, content);

    // The archive opens its own file, so deleting the archive frees the
    // device a window on it would read from.
    QString path = m_rcc;
    if (format == QLatin1String("ar")) {
        path = m_tmp.filePath(QStringLiteral("closing.a"));
        QVERIFY(LumTest::writeFile(path, "!<arch>\n" + arMember("m.txt/", content)));
    }
    // Held by the base class so that the same steps run for both formats.
    std::unique_ptr<LumArchive> archive;
    if (format == QLatin1String("ar")) {
        archive = std::make_unique<LumAr>(path);
    } else {
        archive = std::make_unique<LumRcc>(path);
    }
    QVERIFY2(archive->open(QIODevice::ReadOnly), qPrintable(archive->errorString()));
    const LumArchiveFile *file = archive->directory()->file(member);
    QVERIFY(file);
    std::unique_ptr<QIODevice> dev(file->createDevice());
    QVERIFY(dev);
    char c;
    // One successful read first; without it the failures below could just mean that the device
    // never worked.
    QCOMPARE(dev->read(&c, 1), qint64(1));
    QCOMPARE(c, content.at(0));
    QVERIFY(archive->close());
    // -1 and not 0: a reader must be able to tell a closed archive from the normal end of the
    // data.
    QCOMPARE(dev->read(&c, 1), qint64(-1));
    // From here on only the device may be touched. The entry pointer came from the archive and
    // must not be used after it is gone.
    archive.reset();
    QCOMPARE(dev->read(&c, 1), qint64(-1));
    if (format == QLatin1String("ar")) {
        // A window does not reopen on the device that is gone.
        QVERIFY(!dev->open(QIODevice::ReadOnly));
        QCOMPARE(dev->read(&c, 1), qint64(-1));
    }
}

// Two readers on one file have to be independent: closing the first must leave the second's
// listing usable, and the first must be able to open again.
void TestReadOnly::rccTwoObjectsAndReopen()
{
    LumRcc first(m_rcc);
    LumRcc second(m_rcc);
    QVERIFY(first.open(QIODevice::ReadOnly));
    QVERIFY(second.open(QIODevice::ReadOnly));
    QCOMPARE(first.directory()->file(QStringLiteral("a.txt"))->data(), QByteArray("alpha\n"));
    QCOMPARE(second.directory()->file(QStringLiteral("a.txt"))->data(), QByteArray("alpha\n"));
    QVERIFY(first.close());
    QCOMPARE(second.directory()->file(QStringLiteral("d/b.txt"))->size(), 5000);
    QVERIFY(first.open(QIODevice::ReadOnly));
    // Still two entries, so opening again starts from an empty listing and doesn't add to the old
    // one.
    QCOMPARE(first.directory()->entries().size(), 2);
}

void TestReadOnly::rccErrors()
{
    // Plain text, which fails at the first four bytes; the message names the file and what was
    // expected there.
    const QString notRcc = m_tmp.filePath(QStringLiteral("plain.txt"));
    QVERIFY(LumTest::writeFile(notRcc, "this is not a resource file"));
    LumRcc bad(notRcc);
    QVERIFY(!bad.open(QIODevice::ReadOnly));
    QCOMPARE(bad.error(), LumArchive::FormatError);
    QCOMPARE(bad.errorString(),
             QStringLiteral("%1 is not a compiled resource file: it does not start with \"qres\"").arg(notRcc));

    const QString target = m_tmp.filePath(QStringLiteral("out.rcc"));
    LumRcc writer(target);
    // As with LumAr, opening for writing succeeds and each write call is refused.
    QVERIFY(writer.open(QIODevice::WriteOnly));
    QTest::ignoreMessage(QtWarningMsg, "doWriteDir not implemented for LumRcc");
    QVERIFY(!writer.writeDir(QStringLiteral("d")));
    QCOMPARE(writer.errorString(), QStringLiteral("Cannot write to RCC file"));
    QCOMPARE(writer.error(), LumArchive::UnsupportedError);
    QTest::ignoreMessage(QtWarningMsg, "doPrepareWriting not implemented for LumRcc");
    QVERIFY(!writer.writeFile(QStringLiteral("x"), QByteArrayView("x")));
    QCOMPARE(writer.errorString(), QStringLiteral("Cannot write to RCC file"));
    // The failed file cancelled the target: nothing reaches the disk.
    QVERIFY(!writer.writeDir(QStringLiteral("d")));
    // Closing succeeds although the writes failed, so the missing target file is the sign that
    // nothing was written.
    QVERIFY(writer.close());
    QVERIFY(!QFile::exists(target));
}

void TestReadOnly::rccExtract()
{
    LumRcc rcc(m_rcc);
    QVERIFY(rcc.open(QIODevice::ReadOnly));
    const QString out = m_tmp.filePath(QStringLiteral("rcc-out"));
    QVERIFY(rcc.directory()->copyTo(out));
    QCOMPARE(LumTest::readFile(out + QStringLiteral("/a.txt")), QByteArray("alpha\n"));
    QCOMPARE(LumTest::readFile(out + QStringLiteral("/d/b.txt")), QByteArray(5000, 'b'));
}

// The options are put between "--binary" and the file names. The second column says whether the
// result has to be smaller than its contents.
void TestReadOnly::rccMatchesQt_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("compressed");

    const QString algo = QStringLiteral("--compress-algo");
    const QString version = QStringLiteral("--format-version");
    QTest::newRow("version 1, zlib") << QStringList{version, QStringLiteral("1"), algo, QStringLiteral("zlib")} << true;
    // No algorithm is given, so the choice is left to rcc, as in the row without options.
    QTest::newRow("version 1, zstd") << QStringList{version, QStringLiteral("1")} << true;
    QTest::newRow("version 2, zlib") << QStringList{version, QStringLiteral("2"), algo, QStringLiteral("zlib")} << true;
    QTest::newRow("version 3, zstd") << QStringList() << true;
    QTest::newRow("version 3, zlib") << QStringList{algo, QStringLiteral("zlib")} << true;
    // A threshold of 0 lowers the saving rcc asks for before it keeps a compressed copy, so small
    // files may be compressed too.
    QTest::newRow("all compressed") << QStringList{QStringLiteral("--threshold"), QStringLiteral("0")} << true;
    QTest::newRow("no compression") << QStringList{QStringLiteral("-no-compress")} << false;
    QTest::newRow("version 1, no compression")
        << QStringList{version, QStringLiteral("1"), QStringLiteral("-no-compress")} << false;
}

void TestReadOnly::rccMatchesQt()
{
    QFETCH(QStringList, options);
    QFETCH(bool, compressed);

    // Qt picks among locales by the default locale; the reader takes C's.
    QLocale::setDefault(QLocale::c());
    const QString src = m_tmp.filePath(QStringLiteral("qt-compare"));
    QByteArray noise(3000, Qt::Uninitialized);
    // A fixed seed gives the same bytes on each run. The top byte is used because the low bits of
    // such a generator repeat after short periods. Compression gains nothing on this file, so it
    // normally stays stored among compressed ones.
    quint32 seed = 12345;
    for (char &c : noise) {
        seed = seed * 1103515245 + 12345;
        c = char(seed >> 24);
    }
    // The key is the path below the source folder. a.de.txt is the exception: it gets into the
    // resource under the name lang/a.txt, as the German variant.
    const QMap<QString, QByteArray> files{
        {QStringLiteral("a.txt"), "alpha\n"},
        {QStringLiteral("a.de.txt"), "German alpha\n"},
        {QStringLiteral("empty.txt"), QByteArray()},
        {QStringLiteral("noise.bin"), noise},
        {QStringLiteral(".hidden"), "hidden\n"},
        {QStringLiteral("d/b.txt"), QByteArray(5000, 'b')},
        {QStringLiteral("d/e/deep.txt"), QByteArray("a line of text that repeats\n").repeated(4000)}};
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        QVERIFY(LumTest::writeFile(src + QLatin1Char('/') + it.key(), it.value()));
    }
    QVERIFY(LumTest::writeFile(src + QStringLiteral("/res.qrc"),
                               "<RCC><qresource prefix=\"/\"><file>a.txt</file><file>empty.txt</file>"
                               "<file>noise.bin</file><file>.hidden</file><file>d/b.txt</file>"
                               "<file>d/e/deep.txt</file></qresource>"
                               "<qresource prefix=\"/lang\" lang=\"de\"><file alias=\"a.txt\">a.de.txt</file>"
                               "</qresource><qresource prefix=\"/lang\"><file>a.txt</file></qresource></RCC>"));
    const QString out = src + QStringLiteral("/res.rcc");
    const auto r = LumTest::run(LumTest::rccTool(),
                                QStringList{QStringLiteral("--binary")} + options
                                    + QStringList{QStringLiteral("res.qrc"), QStringLiteral("-o"), out},
                                src);
    QVERIFY2(r.ok(), r.err.constData());
    // a.txt counts twice, once at the root and once under lang; 13 German bytes are left out. The
    // sum is 120019. Uncompressed, the headers, names and nodes take the file above it;
    // compressed, the 112000 repeating bytes of deep.txt bring it well below.
    const qint64 plainBytes = 6 + 6 + noise.size() + 7 + 5000 + 28 * 4000;
    QCOMPARE(QFileInfo(out).size() < plainBytes, compressed);

    LumRcc rcc(out);
    QVERIFY2(rcc.open(QIODevice::ReadOnly), qPrintable(rcc.errorString()));
    const QMap<QString, QByteArray> ours = rccTreeOf(rcc.directory());

    // A fresh prefix keeps the registered files apart from any other resource in the process. Qt
    // then shows them below ":/" and that name.
    const QString prefix = QLatin1Char('/') + QUuid::createUuid().toString(QUuid::WithoutBraces);
    QVERIFY(QResource::registerResource(out, prefix));
    const QMap<QString, QByteArray> qt = qtResourceTree(QLatin1Char(':') + prefix);
    // The map holds the bytes that were read, so it can be compared after the resource is no
    // longer registered.
    QVERIFY(QResource::unregisterResource(out, prefix));

    QCOMPARE(ours, qt);
    // Checks against the source files themselves, since the comparison above would also pass if
    // both trees were wrong in the same way.
    QCOMPARE(ours.value(QStringLiteral("d/e/deep.txt")), files.value(QStringLiteral("d/e/deep.txt")));
    QCOMPARE(ours.value(QStringLiteral("noise.bin")), noise);
    QCOMPARE(ours.value(QStringLiteral("lang/a.txt")), QByteArray("alpha\n"));
    // Needs contains(), because value() gives empty bytes for a missing key too.
    QVERIFY(ours.contains(QStringLiteral("empty.txt")));

    // Extraction writes the same bytes.
    const QString extracted = src + QStringLiteral("/out");
    QVERIFY2(rcc.directory()->copyTo(extracted), qPrintable(rcc.errorString()));
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        // No entry has this name, so extraction makes no such file.
        if (it.key() != QLatin1String("a.de.txt")) {
            QCOMPARE(LumTest::readFile(extracted + QLatin1Char('/') + it.key()), it.value());
        }
    }
    // The rows extract to the same folder, and files left by one row could hide that the next
    // failed to write them.
    QVERIFY(QDir(extracted).removeRecursively());
}

// Each damaged row changes one part of a valid file. In the error texts %1 stands for the file,
// filled in by rccCrafted, and content is the expected data of the first name listed.
void TestReadOnly::rccCrafted_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QByteArray>("content");

    const QString damaged = QStringLiteral("The resource tree of %1 is damaged");
    const QString header = QStringLiteral("The header of %1 points past the end of the file");
    const QString dataPast = QStringLiteral("The data of a.txt in %1 lies past the end of the file");
    const QStringList a{QStringLiteral("a.txt")};
    const QStringList none;
    // 90 bytes: the header (20), the data at 20, the name at 30, the root
    // folder at 46 and the file's node at 68.
    const QByteArray base = rccOneFile("HELLO\n");
    QTest::newRow("valid") << base << int(LumArchive::NoError) << QString() << a << QByteArray("HELLO\n");
    QTest::newRow("version 1 layout") << rccOneFile("HELLO\n", 0, 1) << int(LumArchive::NoError) << QString() << a
                                      << QByteArray("HELLO\n");
    QTest::newRow("version 3 layout") << rccOneFile("HELLO\n", 0, 3) << int(LumArchive::NoError) << QString() << a
                                      << QByteArray("HELLO\n");
    // The first child, node 1, doesn't exist, but with a count of 0 it is not followed.
    QTest::newRow("empty root") << rccImage(rccDir(0, 0, 1), QByteArray(), rccName(QString()))
                                << int(LumArchive::NoError) << QString() << none << QByteArray();
    // The file's node starts at 68 and its data offset comes after 4+2+2+2 bytes, at 78.
    QTest::newRow("data offset past the end")
        << patched(base, 78, be(1000, 4)) << int(LumArchive::FormatError) << dataPast << none << QByteArray();
    // Added to the data section's start of 20 in 32 bits, this offset would wrap round to 4 and
    // look like a place inside the file.
    QTest::newRow("data offset wraps") << patched(base, 78, be(0xFFFFFFF0, 4)) << int(LumArchive::FormatError)
                                       << dataPast << none << QByteArray();
    // The entry's own length at 20 is changed from 6 to 1000, while the offset that leads to it
    // stays right.
    QTest::newRow("data size past the end")
        << patched(base, 20, be(1000, 4)) << int(LumArchive::FormatError) << dataPast << none << QByteArray();
    // Offset 68 is the first field of the file's node, the offset of its name.
    QTest::newRow("name offset past the end")
        << patched(base, 68, be(5000, 4)) << int(LumArchive::FormatError) << damaged << none << QByteArray();
    QTest::newRow("name length past the end")
        << patched(base, 30, be(60000, 2)) << int(LumArchive::FormatError) << damaged << none << QByteArray();
    // The root's node starts at 46, so its child count is at 52 and its first child at 56. Child 7
    // is out of range in a tree of two nodes.
    QTest::newRow("child offset past the end")
        << patched(base, 56, be(7, 4)) << int(LumArchive::FormatError) << damaged << none << QByteArray();
    QTest::newRow("child count past the end")
        << patched(base, 52, be(0xFFFFFFFF, 4)) << int(LumArchive::FormatError) << damaged << none << QByteArray();
    // In 32 bits 0xFFFFFFFF + 2 wraps to 1, which a simple check against the two nodes would let
    // through.
    QTest::newRow("child range wraps") << patched(patched(base, 56, be(0xFFFFFFFF, 4)), 52, be(2, 4))
                                       << int(LumArchive::FormatError) << damaged << none << QByteArray();
    QTest::newRow("tree offset past the end")
        << patched(base, 8, be(5000, 4)) << int(LumArchive::FormatError) << header << none << QByteArray();
    QTest::newRow("negative tree offset")
        << patched(base, 8, be(0x80000000, 4)) << int(LumArchive::FormatError) << header << none << QByteArray();
    QTest::newRow("data section past the end")
        << patched(base, 12, be(0xFFFFFFF0, 4)) << int(LumArchive::FormatError) << header << none << QByteArray();
    // One byte past the 90 of the file, which the header check refuses. The next row takes exactly
    // 90: that passes the header check, but no name can be read there, so the tree is reported
    // instead.
    QTest::newRow("names section past the end")
        << patched(base, 16, be(91, 4)) << int(LumArchive::FormatError) << header << none << QByteArray();
    QTest::newRow("names section at the end")
        << patched(base, 16, be(90, 4)) << int(LumArchive::FormatError) << damaged << none << QByteArray();
    // "d" is at offset 0 of the names and "e" at 8, the offsets used by the folder nodes below.
    const QByteArray twoNames = rccName(QStringLiteral("d")) + rccName(QStringLiteral("e"));
    // Following this tree would never end, so a node that is reached a second time has to be
    // refused.
    QTest::newRow("folder holding the root") << rccImage(rccDir(0, 1, 1) + rccDir(0, 1, 0), QByteArray(), twoNames)
                                             << int(LumArchive::FormatError) << damaged << none << QByteArray();
    QTest::newRow("folder holding itself") << rccImage(rccDir(0, 1, 1) + rccDir(0, 1, 1), QByteArray(), twoNames)
                                           << int(LumArchive::FormatError) << damaged << none << QByteArray();
    // No endless loop here: nodes 1 and 2 both claim node 3. A node may have one parent only, as
    // shared folders could otherwise multiply the listing without limit.
    QTest::newRow("folders sharing a child")
        << rccImage(rccDir(0, 2, 1) + rccDir(0, 1, 3) + rccDir(8, 1, 3) + rccFile(0, 0), be(1, 4) + "x", twoNames)
        << int(LumArchive::FormatError) << damaged << none << QByteArray();
    QTest::newRow("root is a file") << rccImage(rccFile(0, 0), be(1, 4) + "x", rccName(QStringLiteral("a.txt")))
                                    << int(LumArchive::FormatError) << damaged << none << QByteArray();
    QTest::newRow("version 0") << patched(base, 4, be(0, 4)) << int(LumArchive::UnsupportedError)
                               << QStringLiteral("%1 is a compiled resource file of version 0, which cannot be read")
                               << none << QByteArray();
    QTest::newRow("version 4") << patched(base, 4, be(4, 4)) << int(LumArchive::UnsupportedError)
                               << QStringLiteral("%1 is a compiled resource file of version 4, which cannot be read")
                               << none << QByteArray();
    const QString cut = QStringLiteral("%1 ends within its header");
    QTest::newRow("header cut") << QByteArray("qres") + be(2, 4) << int(LumArchive::FormatError) << cut << none
                                << QByteArray();
    // 22 bytes would be enough for the 20-byte header of version 2, so the length has to be
    // checked against the version's own header size.
    QTest::newRow("version 3 header cut")
        << rccOneFile("HELLO\n", 0, 3).left(22) << int(LumArchive::FormatError) << cut << none << QByteArray();
    // The same name for German, then for the C locale: C's is listed.
    const QByteArray german = be(0, 4) + be(0, 2) + be(0, 2) + be(42, 2) + be(0, 4) + be(0, 8);
    // The German data takes 4+6 = 10 bytes, so the data of the second node is at offset 10. Both
    // nodes share one name.
    const QByteArray locales = rccImage(rccDir(0, 2, 1) + german + rccFile(0, 10), be(6, 4) + "GERMAN" + be(1, 4) + "C",
                                        rccName(QStringLiteral("a.txt")));
    QTest::newRow("locales") << locales << int(LumArchive::NoError) << QString() << a << QByteArray("C");
}

// Runs each row twice, from a path and from a device. Kind, result and text must agree, apart from
// how the text names its source.
void TestReadOnly::rccCrafted()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, kind);
    QFETCH(QString, error);
    QFETCH(QStringList, names);
    QFETCH(QByteArray, content);

    const QString path = m_tmp.filePath(QStringLiteral("crafted.rcc"));
    QVERIFY(LumTest::writeFile(path, bytes));
    LumRcc rcc(path);
    QCOMPARE(rcc.open(QIODevice::ReadOnly), kind == LumArchive::NoError);
    QCOMPARE(int(rcc.error()), kind);
    if (kind != LumArchive::NoError) {
        QCOMPARE(rcc.errorString(), error.arg(path));
    }
    // The directory can be asked after a failed open as well and then has no entries, which the
    // failing rows state with an empty list.
    QStringList listed = rcc.directory()->entries();
    listed.sort();
    QCOMPARE(listed, names);
    if (!names.isEmpty()) {
        QCOMPARE(rcc.directory()->file(names.first())->data(), content);
    }

    // A device gives the same.
    QBuffer buffer(&bytes);
    // Without a path, the text says "the archive's device" where the file name would stand.
    LumRcc onDevice(&buffer);
    QCOMPARE(onDevice.open(QIODevice::ReadOnly), kind == LumArchive::NoError);
    QCOMPARE(int(onDevice.error()), kind);
    if (kind != LumArchive::NoError) {
        QCOMPARE(onDevice.errorString(), error.arg(QStringLiteral("the archive's device")));
    }
}

void TestReadOnly::rccCraftedByAnyName()
{
    // Any file that starts with "qres" is read as a resource file.
    const QString path = m_tmp.filePath(QStringLiteral("x.zip"));
    // The damage is deliberate: the message about a.txt comes from the resource reader, so it
    // shows which reader was chosen in spite of the file's suffix.
    QVERIFY(LumTest::writeFile(path, patched(rccOneFile("HELLO\n"), 78, be(1000, 4))));
    const std::unique_ptr<LumArchive> archive = LumArchive::archiveForFile(path);
    QVERIFY(archive);
    QVERIFY(!archive->open(QIODevice::ReadOnly));
    QCOMPARE(archive->error(), LumArchive::FormatError);
    QCOMPARE(archive->errorString(), QStringLiteral("The data of a.txt in %1 lies past the end of the file").arg(path));
}

// The size column is what the entry reports before anything is unpacked. It is taken from the
// declared value, true or not, and the mismatch shows when the data is read.
void TestReadOnly::rccDeclaredSize_data()
{
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<int>("flags");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("error");

    const QByteArray hello("HELLO\n");
    const int zlib = RccCompressed;
    QTest::newRow("zlib claims more") << rccZlib(hello, 100) << zlib << qint64(100)
                                      << QStringLiteral("a.txt holds fewer than the 100 bytes its header declares");
    // 209715200 bytes, below the 256 MiB limit of rccClaimLimit, so the file opens and the false
    // claim is found while reading.
    QTest::newRow("zlib claims 200 MiB")
        << rccZlib(hello, 200 << 20) << zlib << qint64(200 << 20)
        << QStringLiteral("a.txt holds fewer than the %1 bytes its header declares").arg(200 << 20);
    QTest::newRow("zlib claims less") << rccZlib(hello, 3) << zlib << qint64(3)
                                      << QStringLiteral("a.txt holds more than the 3 bytes its header declares");
    QTest::newRow("zlib claims nothing") << rccZlib(hello, 0) << zlib << qint64(0)
                                         << QStringLiteral("a.txt holds more than the 0 bytes its header declares");
    // A zlib stream ends with a checksum of four bytes. Cutting just these off can leave all six
    // bytes readable, yet the stream has no proper end and must be refused.
    QTest::newRow("zlib cut") << rccZlib(hello, 6).chopped(4) << zlib << qint64(6)
                              << QStringLiteral("The compressed data of a.txt is cut short");
    // Four bytes of size and 16 of the stream remain, so the message is about the missing bytes
    // and not about the cut.
    QTest::newRow("zlib cut early") << rccZlib(QByteArray(100000, 'x'), 100000).left(20) << zlib << qint64(100000)
                                    << QStringLiteral("a.txt holds fewer than the 100000 bytes its header declares");
    QTest::newRow("zlib damaged") << be(6, 4) + "not zlib data" << zlib << qint64(6)
                                  << QStringLiteral("The compressed data of a.txt is damaged");
    // Two bytes can't hold the four-byte size that comes before the stream, so the entry reports
    // size 0.
    QTest::newRow("zlib without size") << QByteArray("ab") << zlib << qint64(0)
                                       << QStringLiteral("a.txt is too short to hold compressed data");
    // Unlike zlib data there is no size of four bytes in front; the reported 6 comes from the zstd
    // frame itself. The length of 13 is 6 bytes of escapes and 7 of text.
    QTest::newRow("zstd damaged") << QByteArray("\x28\xb5\x2f\xfd\x20\x06garbage", 13) << int(RccZstd) << qint64(6)
                                  << QStringLiteral("The compressed data of a.txt is damaged");
    // With no frame to read a size from, the entry reports 0, and the fault appears when it is
    // read.
    QTest::newRow("zstd without a frame") << QByteArray("HELLO\n") << int(RccZstd) << qint64(0)
                                          << QStringLiteral("The compressed data of a.txt is damaged");
}

void TestReadOnly::rccDeclaredSize()
{
    QFETCH(QByteArray, stored);
    QFETCH(int, flags);
    QFETCH(qint64, size);
    QFETCH(QString, error);

    const QString path = m_tmp.filePath(QStringLiteral("declared.rcc"));
    QVERIFY(LumTest::writeFile(path, rccOneFile(stored, quint16(flags))));
    const QString out = m_tmp.filePath(QStringLiteral("declared-out"));
    {
        // In a block of its own, so the archive and its device are gone before the output folder
        // is removed.
        LumRcc rcc(path);
        QVERIFY2(rcc.open(QIODevice::ReadOnly), qPrintable(rcc.errorString()));
        const LumArchiveFile *file = rcc.directory()->file(QStringLiteral("a.txt"));
        QVERIFY(file);
        QCOMPARE(file->size(), size);
        // Opening accepted the file; the three ways to the data are now tried in turn: extraction,
        // data() and a device.
        QVERIFY(!rcc.directory()->copyTo(out));
        QCOMPARE(rcc.error(), LumArchive::CorruptDataError);
        // Extraction puts the entry's name in front and ends with the reader's own message.
        // data(), further down, reports that message alone.
        QVERIFY2(rcc.errorString().startsWith(QStringLiteral("Could not read the data of ")),
                 qPrintable(rcc.errorString()));
        QVERIFY2(rcc.errorString().endsWith(QStringLiteral(": ") + error), qPrintable(rcc.errorString()));
        // Nothing of the failed file stays on disk.
        QVERIFY(!QFile::exists(out + QStringLiteral("/a.txt")));

        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Cannot read a.txt")));
        // Damaged compressed data gives nothing at all, unlike the cut ar member, whose readable
        // part is returned.
        QCOMPARE(file->data(), QByteArray());
        QCOMPARE(rcc.error(), LumArchive::CorruptDataError);
        QCOMPARE(rcc.errorString(), error);

        std::unique_ptr<QIODevice> dev(file->createDevice());
        QVERIFY(dev);
        QByteArray all;
        char buffer[4096];
        qint64 n = 0;
        while ((n = dev->read(buffer, sizeof(buffer))) > 0) {
            all += QByteArray(buffer, n);
        }
        // The loop also stops at 0, a normal end. It has to be -1, or a caller that reads in
        // pieces would take the damaged data for complete.
        QCOMPARE(n, qint64(-1));
        QCOMPARE(dev->errorString(), error);
        // The device may hand out bytes before it finds the fault, but here no more than the six
        // of "HELLO\n", however large the declared size is.
        QVERIFY(all.size() <= 6);
    }
    QDir(out).removeRecursively();
}

// The limit applies to the sum of the declared sizes of all files, so small claims on shared data
// count as often as they are used.
void TestReadOnly::rccClaimLimit_data()
{
    QTest::addColumn<int>("uses");
    QTest::addColumn<quint32>("claim");
    QTest::addColumn<int>("padding");
    QTest::addColumn<bool>("ok");

    // The limit: 256 MiB, or 1032 times the file's size when that is more.
    QTest::newRow("one claim within the floor") << 1 << quint32(200 << 20) << 0 << true;
    // The 1 is a marker that rccClaimLimit replaces by 0x80000000, which is 2 GiB.
    QTest::newRow("one claim of 2 GiB") << 1 << quint32(1) << 0 << false;
    // 30 times 8 MiB is 240 MiB, under 256. The next row has 50 times 8, 400 MiB, and is refused.
    QTest::newRow("shared data within the floor") << 30 << quint32(8 << 20) << 0 << true;
    QTest::newRow("shared data beyond the floor") << 50 << quint32(8 << 20) << 0 << false;
    // 300 KiB of padding raises the limit to a little over 1032 * 307200 = 317030400 bytes. 50
    // times 6 MiB is 314572800 and fits; the 400 MiB of the next row don't.
    QTest::newRow("shared data within the ratio") << 50 << quint32(6 << 20) << 300 * 1024 << true;
    QTest::newRow("shared data beyond the ratio") << 50 << quint32(8 << 20) << 300 * 1024 << false;
}

void TestReadOnly::rccClaimLimit()
{
    QFETCH(int, uses);
    QFETCH(quint32, claim);
    QFETCH(int, padding);
    QFETCH(bool, ok);
    if (claim == 1) {
        claim = 0x80000000u;
    }

    // Every file node refers to the one zlib entry, under a name of its own.
    QByteArray tree = rccDir(0, quint32(uses), 1);
    QByteArray names;
    for (int i = 0; i < uses; ++i) {
        // The size of names before the append is the offset of the name added next, so these two
        // lines must keep their order. Each name takes 2+4+6 = 12 bytes, which puts f01 at 12.
        tree += rccFile(quint32(names.size()), 0, RccCompressed);
        names += rccName(QStringLiteral("f%1").arg(i, 2, 10, QLatin1Char('0')));
    }
    const QByteArray data = rccZlib("HELLO\n", claim);
    // The padding belongs to no entry. It lies between data and names and makes the file larger,
    // which is what raises the limit.
    const QByteArray bytes = rccImage(tree, be(quint64(data.size()), 4) + data + QByteArray(padding, '\0'), names);
    const QString path = m_tmp.filePath(QStringLiteral("claims.rcc"));
    QVERIFY(LumTest::writeFile(path, bytes));
    LumRcc rcc(path);
    QCOMPARE(rcc.open(QIODevice::ReadOnly), ok);
    if (ok) {
        QCOMPARE(rcc.directory()->entries().size(), uses);
        QCOMPARE(rcc.directory()->file(QStringLiteral("f00"))->size(), qint64(claim));
        return;
    }
    QCOMPARE(rcc.error(), LumArchive::UnsupportedError);
    // Repeats the reader's own rule, so a change of the limit there has to be made here too.
    const qint64 limit = qMax(qint64(256) << 20, bytes.size() * qint64(1032));
    // Index of the first file that no longer fits. With 8 MiB each and a limit of 256 MiB, f00 to
    // f31 fill it exactly, which is still allowed, and f32 is the one named.
    const qint64 over = limit / claim;
    QCOMPARE(rcc.errorString(),
             QStringLiteral("The files of %1 come to more than %2 bytes, the most read from a resource file of its "
                            "size: f%3 would add %4 more")
                 .arg(path)
                 .arg(limit)
                 .arg(over, 2, 10, QLatin1Char('0'))
                 .arg(claim));
}

void TestReadOnly::rccNestedTooDeeply()
{
    // A chain of 3000 folders "d": the first 2500 are listed, and what
    // lies deeper is left out.
    constexpr int depth = 3000;
    // The nodes form one chain: node i has node i+1 as its single child and the last one has none.
    // All of them use the same name at offset 0.
    QByteArray tree = rccDir(0, 1, 1);
    for (int i = 1; i <= depth; ++i) {
        tree += rccDir(0, i < depth ? 1 : 0, quint32(i + 1));
    }
    const QString path = m_tmp.filePath(QStringLiteral("deep.rcc"));
    QVERIFY(LumTest::writeFile(path, rccImage(tree, QByteArray(), rccName(QStringLiteral("d")))));
    LumRcc rcc(path);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^resource tree nested too deeply")));
    // Too much depth is a warning and not an error, so the folders above the limit stay usable.
    QVERIFY2(rcc.open(QIODevice::ReadOnly), qPrintable(rcc.errorString()));
    int levels = 0;
    const LumArchiveDirectory *dir = rcc.directory();
    // Goes down one folder at a time until there is no "d" left, without recursion in the test
    // itself.
    while (const LumArchiveEntry *sub = dir->entry(QStringLiteral("d"))) {
        QVERIFY(sub->isDirectory());
        dir = static_cast<const LumArchiveDirectory *>(sub);
        ++levels;
    }
    QCOMPARE(levels, 2500);
}

// A stored and a compressed entry are read in different ways and word the fault differently; the
// kind of error is the same for both.
void TestReadOnly::rccFileCutWhileOpen_data()
{
    QTest::addColumn<int>("flags");
    QTest::addColumn<QString>("error");

    QTest::newRow("stored") << 0 << QStringLiteral("it ends early");
    QTest::newRow("zlib") << int(RccCompressed) << QStringLiteral("The data of a.txt ends early");
}

void TestReadOnly::rccFileCutWhileOpen()
{
    QFETCH(int, flags);
    QFETCH(QString, error);

    // Checked against the file when it was opened; the file then shrinks.
    QByteArray plain;
    for (int i = 0; i < 20000; ++i) {
        // Numbers that jump about and repeat only after 10007 steps, so the compressed stream
        // stays long enough to be cut in the middle.
        plain += QByteArray::number(i * 7919 % 10007) + ' ';
    }
    const QByteArray stored = flags ? rccZlib(plain, quint32(plain.size())) : plain;
    const QString path = m_tmp.filePath(QStringLiteral("shrinking.rcc"));
    QVERIFY(LumTest::writeFile(path, rccOneFile(stored, quint16(flags))));
    LumRcc rcc(path);
    QVERIFY(rcc.open(QIODevice::ReadOnly));
    // Keeps the 20-byte header and about half of the data. The names and the tree come after the
    // data and are cut off too, so extraction has to work from the listing made at open.
    QVERIFY(QFile::resize(path, 20 + stored.size() / 2));
    const QString out = m_tmp.filePath(QStringLiteral("shrinking-out"));
    QVERIFY(!rcc.directory()->copyTo(out));
    // A ReadError and not a CorruptDataError: the file was sound when it was checked and has
    // changed since.
    QCOMPARE(rcc.error(), LumArchive::ReadError);
    QVERIFY2(rcc.errorString().contains(error), qPrintable(rcc.errorString()));
    // As with damaged data, the part that was written before the failure must not stay on disk.
    QVERIFY(!QFile::exists(out + QStringLiteral("/a.txt")));
    QDir(out).removeRecursively();
}

// No test needs a window, so a core application is enough. The moc include that follows is
// required because the class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(TestReadOnly)
#include "tst_ar_rcc.moc"

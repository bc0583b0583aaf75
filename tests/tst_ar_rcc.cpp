// The read-only formats: ar archives and compiled Qt resource files, both
// as the real tools write them and as crafted damaged input.

#include "testutil.h"

#include <lumar.h>
#include <lumrcc.h>

#include <QBuffer>
#include <QTemporaryDir>

#include <memory>

namespace {

// One ar member header: name, time, mode (octal text), size (text).
QByteArray arHeader(const QByteArray &name, const QByteArray &size, const QByteArray &mode = "100644",
                    const QByteArray &time = "0", const QByteArray &terminator = "`\n")
{
    QByteArray h;
    h += name.leftJustified(16, ' ', true);
    h += time.leftJustified(12, ' ', true);
    h += QByteArray("0").leftJustified(6, ' ');
    h += QByteArray("0").leftJustified(6, ' ');
    h += mode.leftJustified(8, ' ', true);
    h += size.leftJustified(10, ' ', true);
    h += terminator;
    return h;
}

QByteArray arMember(const QByteArray &name, const QByteArray &data)
{
    QByteArray m = arHeader(name, QByteArray::number(data.size())) + data;
    if (data.size() % 2) {
        m += '\n';
    }
    return m;
}

struct OpenResult {
    bool ok;
    QString error;
    QStringList names;
};

OpenResult openAr(const QByteArray &bytes, std::unique_ptr<LumAr> *keep = nullptr, QBuffer *buffer = nullptr)
{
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
    r.names = ar->directory()->entries();
    r.names.sort();
    if (keep) {
        *keep = std::move(ar);
    }
    return r;
}

} // namespace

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

private:
    QTemporaryDir m_tmp;
    QString m_rcc;
};

void TestReadOnly::initTestCase()
{
    QVERIFY(m_tmp.isValid());
    for (const char *tool : {"ar", "cc"}) {
        if (!LumTest::hasTool(QString::fromLatin1(tool))) {
            QFAIL(qPrintable(QStringLiteral("missing tool %1").arg(QString::fromLatin1(tool))));
        }
    }
    // rcc: /a.txt and /d/b.txt.
    const QString src = m_tmp.filePath(QStringLiteral("rccsrc"));
    QVERIFY(LumTest::writeFile(src + QStringLiteral("/a.txt"), "alpha\n"));
    QVERIFY(LumTest::writeFile(src + QStringLiteral("/d/b.txt"), QByteArray(5000, 'b')));
    QVERIFY(
        LumTest::writeFile(src + QStringLiteral("/res.qrc"),
                           "<RCC><qresource prefix=\"/\"><file>a.txt</file><file>d/b.txt</file></qresource></RCC>"));
    QVERIFY2(!LumTest::rccTool().isEmpty(), "missing tool rcc");
    m_rcc = m_tmp.filePath(QStringLiteral("res.rcc"));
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
    LumTest::shell(
        QStringLiteral("cc -c one.c a_rather_long_object_name.c && chmod 755 odd.txt && touch -d @1600000000 odd.txt"),
        dir);
    const QStringList members{QStringLiteral("one.o"), QStringLiteral("a_rather_long_object_name.o"),
                              QStringLiteral("another_long_member_name.txt"), QStringLiteral("odd.txt")};
    const auto r =
        LumTest::run(QStringLiteral("ar"), QStringList{QStringLiteral("rcsU"), QStringLiteral("lib.a")} + members, dir);
    QVERIFY2(r.ok(), r.err.constData());
    QVERIFY(LumTest::readFile(dir + QStringLiteral("/lib.a")).contains("//"));

    LumAr ar(dir + QStringLiteral("/lib.a"));
    QVERIFY2(ar.open(QIODevice::ReadOnly), qPrintable(ar.errorString()));
    QStringList names = ar.directory()->entries();
    names.sort();
    QStringList expected = members;
    expected.sort();
    QCOMPARE(names, expected);
    for (const QString &member : members) {
        const LumArchiveFile *file = ar.directory()->file(member);
        QVERIFY(file);
        const QByteArray original = LumTest::readFile(dir + QLatin1Char('/') + member);
        QCOMPARE(file->size(), original.size());
        QCOMPARE(file->data(), original);
        std::unique_ptr<QIODevice> dev(file->createDevice());
        QCOMPARE(dev->readAll(), original);
    }
    const LumArchiveFile *odd = ar.directory()->file(QStringLiteral("odd.txt"));
    QCOMPARE(odd->permissions(), mode_t(0100755));
    QCOMPARE(odd->date().toSecsSinceEpoch(), 1600000000);

    const QString out = m_tmp.filePath(QStringLiteral("ar-out"));
    QVERIFY(ar.directory()->copyTo(out));
    for (const QString &member : members) {
        QCOMPARE(LumTest::readFile(out + QLatin1Char('/') + member),
                 LumTest::readFile(dir + QLatin1Char('/') + member));
    }
}

void TestReadOnly::arCrafted_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("names");

    const QByteArray magic("!<arch>\n");
    const QByteArray table = arMember("//", "long_name_number_one.o/\nsecond_long_name.o/\n");
    QTest::newRow("magic only") << QByteArray("!<arch>") << true << "Unknown error" << QStringList();
    QTest::newRow("magic and newline") << magic << true << "Unknown error" << QStringList();
    QTest::newRow("bad main magic") << QByteArray("!<arc>\nxxxxx") << false << "Invalid main magic" << QStringList();
    QTest::newRow("bad member magic") << magic + arHeader("x/", "1", "100644", "0", "XX") + "a\n"
                                      << false << "Invalid magic" << QStringList();
    QTest::newRow("negative size") << magic + arHeader("x/", "-1") << false << "Invalid size" << QStringList();
    QTest::newRow("huge size") << magic + arHeader("x/", "2147483616") << false << "Invalid size" << QStringList();
    QTest::newRow("table larger than file") << magic + arHeader("//", "100000") + "abc/\n"
                                            << false << "Invalid size" << QStringList();
    QTest::newRow("reference without table")
        << magic + arMember("/5", "x") << false << "Invalid longfilename reference" << QStringList();
    QTest::newRow("SYM64 before table") << magic + arMember("/SYM64/", "x") << false << "Invalid longfilename reference"
                                        << QStringList();
    QTest::newRow("reference past table")
        << magic + table + arMember("/999", "x") << false << "Invalid longfilename position reference" << QStringList();
    QTest::newRow("long names") << magic + table + arMember("/0", "a") + arMember("/24", "bb") << true
                                << "Unknown error"
                                << QStringList{QStringLiteral("long_name_number_one.o"),
                                               QStringLiteral("second_long_name.o")};
    QTest::newRow("symbol table skipped") << magic + arMember("/ ", "symbols") + arMember("foo.o/", "f") << true
                                          << "Unknown error" << QStringList{QStringLiteral("foo.o")};
    QTest::newRow("short names") << magic + arMember("foo.o/", "f") + arMember("bar.o", "b") + arMember("a/b", "c")
                                 << true << "Unknown error"
                                 << QStringList{QStringLiteral("ab"), QStringLiteral("bar.o"), QStringLiteral("foo.o")};
    QTest::newRow("bsd names not recognised") << magic + arMember("#1/20", "name_in_data_here___and data") << true
                                              << "Unknown error" << QStringList{QStringLiteral("#120")};
    QTest::newRow("truncated header ends the list")
        << magic + arMember("a/", "1") + "short" << true << "Unknown error" << QStringList{QStringLiteral("a")};
}

void TestReadOnly::arCrafted()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, ok);
    QFETCH(QString, error);
    QFETCH(QStringList, names);
    QTest::failOnWarning(QRegularExpression(QStringLiteral("^(?!Couldn't read header)")));
    const OpenResult r = openAr(bytes);
    QCOMPARE(r.ok, ok);
    QCOMPARE(r.error, error);
    QCOMPARE(r.names, names);
}

void TestReadOnly::arEntryFacts()
{
    const QByteArray bytes = QByteArray("!<arch>\n") + arMember("x/", "first") + arMember("x/", "second")
        + arHeader("t/", "3", "100644", "1234567") + "abc\n";
    QBuffer buffer;
    std::unique_ptr<LumAr> ar;
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("has entry.*already")));
    // the padding byte after an odd-sized last member is a clean end
    QTest::failOnWarning(QRegularExpression(QStringLiteral("Couldn't read header")));
    const OpenResult r = openAr(bytes, &ar, &buffer);
    QVERIFY(r.ok);
    const LumArchiveFile *x = ar->directory()->file(QStringLiteral("x"));
    QCOMPARE(x->data(), QByteArray("first"));
    QCOMPARE(x->position(), 8 + 60);
    QCOMPARE(x->permissions(), mode_t(0x81A4));
    QCOMPARE(x->date().toSecsSinceEpoch(), 0);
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
    QCOMPARE(m->data(), payload);
    QCOMPARE(ar.error(), LumArchive::NoError);
    QVERIFY(QFile::resize(path, m->position() + 1000));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Cannot read m.o")));
    QCOMPARE(m->data(), payload.left(1000));
    QCOMPARE(ar.error(), LumArchive::ReadError);
    QCOMPARE(ar.errorString(), QStringLiteral("Could not read m.o: the archive ends before the entry does"));
}

void TestReadOnly::arRefusesWriting()
{
    const QString path = m_tmp.filePath(QStringLiteral("target.a"));
    QVERIFY(LumTest::writeFile(path, "untouched"));
    LumAr ar(path);
    QVERIFY(ar.open(QIODevice::WriteOnly));
    QTest::ignoreMessage(QtWarningMsg, "doWriteDir not implemented for LumAr");
    QVERIFY(!ar.writeDir(QStringLiteral("d")));
    QCOMPARE(ar.errorString(), QStringLiteral("Cannot write to AR file"));
    QTest::ignoreMessage(QtWarningMsg, "doWriteSymLink not implemented for LumAr");
    QVERIFY(!ar.writeSymLink(QStringLiteral("l"), QStringLiteral("t")));
    QTest::ignoreMessage(QtWarningMsg, "doPrepareWriting not implemented for LumAr");
    QVERIFY(!ar.writeFile(QStringLiteral("f"), QByteArrayView("data")));
    QVERIFY(ar.close());
    QCOMPARE(LumTest::readFile(path), QByteArray("untouched"));

    QBuffer buffer;
    LumAr onDevice(&buffer);
    QVERIFY(!onDevice.open(QIODevice::WriteOnly | QIODevice::Append));
    QCOMPARE(onDevice.errorString(), QStringLiteral("Unsupported mode 6"));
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
    QCOMPARE(a->permissions(), mode_t(0444));
    QCOMPARE(a->size(), 6);
    QCOMPARE(a->data(), QByteArray("alpha\n"));
    const LumArchiveEntry *d = root->entry(QStringLiteral("d"));
    QVERIFY(d->isDirectory());
    QCOMPARE(d->permissions(), mode_t(0555));
    QCOMPARE(d->user(), root->user());
    const LumArchiveFile *b = root->file(QStringLiteral("d/b.txt"));
    QCOMPARE(b->data(), QByteArray(5000, 'b'));
    std::unique_ptr<QIODevice> dev(b->createDevice());
    QVERIFY(dev->isOpen());
    QCOMPARE(dev->readAll(), QByteArray(5000, 'b'));
}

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
    QCOMPARE(dev->read(&c, 1), qint64(1));
    QCOMPARE(c, content.at(0));
    QVERIFY(archive->close());
    QCOMPARE(dev->read(&c, 1), qint64(-1));
    archive.reset();
    QCOMPARE(dev->read(&c, 1), qint64(-1));
    if (format == QLatin1String("ar")) {
        // A window does not reopen on the device that is gone.
        QVERIFY(!dev->open(QIODevice::ReadOnly));
        QCOMPARE(dev->read(&c, 1), qint64(-1));
    }
}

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
    QCOMPARE(first.directory()->entries().size(), 2);
}

void TestReadOnly::rccErrors()
{
    const QString notRcc = m_tmp.filePath(QStringLiteral("plain.txt"));
    QVERIFY(LumTest::writeFile(notRcc, "this is not a resource file"));
    LumRcc bad(notRcc);
    QVERIFY(!bad.open(QIODevice::ReadOnly));
    QVERIFY(bad.errorString().startsWith(QStringLiteral("Failed to register resource %1 under prefix /{").arg(notRcc)));

    const QString target = m_tmp.filePath(QStringLiteral("out.rcc"));
    LumRcc writer(target);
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

QTEST_GUILESS_MAIN(TestReadOnly)
#include "tst_ar_rcc.moc"

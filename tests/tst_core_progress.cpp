// A progress handler that throws: the library never throws itself, but the
// handler is the caller's code. A throw ends the operation as a cancel.

#include "testutil_core.h"

#include <stdexcept>

using namespace LumTest;

namespace {

enum class Kind { Zip, SevenZip, TarGz };

// TarGz leaves the switch through its break, so the return at the end serves it and every path
// yields an archive. Nothing is opened here: the test calls this once for the writer and once for
// the reader, on the same name.
std::unique_ptr<LumArchive> makeArchive(Kind kind, const QString &name)
{
    switch (kind) {
    case Kind::Zip:
        return std::make_unique<LumZip>(name);
    case Kind::SevenZip:
        return std::make_unique<Lum7Zip>(name);
    case Kind::TarGz:
        break;
    }
    return std::make_unique<LumTar>(name);
}

// Members that each take several progress calls and several jobs.
QByteArray memberData(int i)
{
    QByteArray data;
    for (int line = 0; data.size() < 300 * 1024; ++line) {
        // Both numbers depend on i and the line alone, so a second call gives the same bytes and
        // the test can rebuild a member to compare with. Member 2 begins with "15838 0", then
        // "15839 1".
        data += QByteArray::number(i * 7919 + line * line) + ' ' + QByteArray::number(line) + '\n';
    }
    return data;
}

constexpr int MemberCount = 12;

} // namespace

class tst_CoreProgress : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void throwingHandlerCancels_data();
    void throwingHandlerCancels();
};

void tst_CoreProgress::throwingHandlerCancels_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<bool>("duringOpen");
    // Counted from 0: how many calls return true before the one that throws.
    QTest::addColumn<int>("throwAt");

    QTest::newRow("zip extract, first call") << Kind::Zip << "zip" << false << 0;
    QTest::newRow("zip extract, later call") << Kind::Zip << "zip" << false << 3;
    QTest::newRow("tar.gz open") << Kind::TarGz << "tar.gz" << true << 1;
    QTest::newRow("tar.gz extract") << Kind::TarGz << "tar.gz" << false << 3;
    QTest::newRow("7z open") << Kind::SevenZip << "7z" << true << 2;
    QTest::newRow("7z extract") << Kind::SevenZip << "7z" << false << 3;
}

void tst_CoreProgress::throwingHandlerCancels()
{
    QFETCH(Kind, kind);
    QFETCH(QString, suffix);
    QFETCH(bool, duringOpen);
    QFETCH(int, throwAt);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString name = dir.filePath(QStringLiteral("a.") + suffix);
    {
        std::unique_ptr<LumArchive> writer = makeArchive(kind, name);
        writer->setThreadCount(4);
        QVERIFY(writer->open(QIODevice::WriteOnly));
        for (int i = 0; i < MemberCount; ++i) {
            QVERIFY(writer->writeFile(QStringLiteral("m%1.txt").arg(i), memberData(i)));
        }
        QVERIFY(writer->close());
    }
    const QByteArray before = readFile(name);

    int calls = 0;
    auto thrower = [&](qint64, qint64) -> bool {
        // With throwAt 3 the calls numbered 0, 1 and 2 return true and the fourth throws, leaving
        // calls at 4. The count rises before the throw, so a further call would make it 5 and fail
        // the comparison below.
        if (calls++ == throwAt) {
            throw std::runtime_error("handler gave up");
        }
        return true;
    };
    const QString out = dir.filePath(QStringLiteral("out"));
    {
        std::unique_ptr<LumArchive> reader = makeArchive(kind, name);
        reader->setThreadCount(4);
        if (duringOpen) {
            reader->setProgressHandler(thrower);
            QVERIFY(!reader->open(QIODevice::ReadOnly));
        } else {
            QVERIFY(reader->open(QIODevice::ReadOnly));
            // Set only after open(), so that progress reported while opening does not use up calls
            // meant for the extraction.
            reader->setProgressHandler(thrower);
            QVERIFY(!reader->directory()->copyTo(out));
        }
        QCOMPARE(calls, throwAt + 1); // not called again once it threw
        QCOMPARE(reader->error(), LumArchive::CanceledError);
        QVERIFY2(reader->errorString().contains(QLatin1String("progress handler")), qPrintable(reader->errorString()));
        // What was being extracted is gone; the archive is untouched.
        for (const QString &file : QDir(out).entryList(QDir::Files)) {
            // The index comes back out of the name: "m7.txt" loses its first letter, is split at
            // the dot and gives 7. A file still there must therefore be whole; when none is left
            // the loop checks nothing.
            QCOMPARE(readFile(out + QLatin1Char('/') + file),
                     memberData(file.mid(1).split(QLatin1Char('.')).first().toInt()));
        }
        reader->setProgressHandler(nullptr);
        if (!duringOpen) {
            // The archive goes on working once the handler is gone.
            QVERIFY(reader->directory()->copyTo(out));
            QCOMPARE(QDir(out).entryList(QDir::Files).size(), MemberCount);
        }
        reader->close();
    }
    QCOMPARE(readFile(name), before);
}

QTEST_GUILESS_MAIN(tst_CoreProgress)
#include "tst_core_progress.moc"

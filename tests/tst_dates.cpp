// Entry dates in every format: one time spec (local time, as QFileInfo
// gives), whatever the format stores, and always the file's own instant.

#include "testutil.h"

#include <Lum7Zip>
#include <LumTar>
#include <LumZip>
#include <lumar.h>

#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <ctime>
#include <memory>

class TestDates : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void sameSpecInEveryFormat_data();
    void sameSpecInEveryFormat();
    void zipLocalTimesAcrossOffsetChanges_data();
    void zipLocalTimesAcrossOffsetChanges();

private:
    QTemporaryDir m_dir;
    QString m_file;
    static constexpr qint64 MTime = 1700000000; // even, for the 2-second DOS time of zip
};

void TestDates::initTestCase()
{
    // A zone away from UTC, so that UTC and local dates tell apart.
    qputenv("TZ", "Europe/Berlin");
    tzset();
    QVERIFY(m_dir.isValid());
    const QString tool = LumTest::missingTool({"tar", "zip", "7zz", "ar"});
    if (!tool.isEmpty()) {
        QSKIP(qPrintable(tool + QStringLiteral(" is not installed")));
    }
    m_file = m_dir.filePath(QStringLiteral("f.txt"));
    QVERIFY(LumTest::writeFile(m_file, "dated\n"));
    QVERIFY(
        LumTest::run(QStringLiteral("touch"), {QStringLiteral("-d"), QStringLiteral("@%1").arg(MTime), m_file}).ok());
    QCOMPARE(QFileInfo(m_file).lastModified().toSecsSinceEpoch(), MTime);
    const QStringList f{QStringLiteral("f.txt")};
    QVERIFY(LumTest::run(QStringLiteral("tar"), QStringList{QStringLiteral("-cf"), QStringLiteral("t.tar")} + f,
                         m_dir.path())
                .ok());
    QVERIFY(LumTest::run(QStringLiteral("zip"), QStringList{QStringLiteral("-q"), QStringLiteral("z.zip")} + f,
                         m_dir.path())
                .ok());
    QVERIFY(
        LumTest::run(QStringLiteral("7zz"), QStringList{QStringLiteral("a"), QStringLiteral("s.7z")} + f, m_dir.path())
            .ok());
    // U keeps the real time (D, the default of some builds, writes 0)
    QVERIFY(
        LumTest::run(QStringLiteral("ar"), QStringList{QStringLiteral("rcU"), QStringLiteral("a.a")} + f, m_dir.path())
            .ok());
}

void TestDates::sameSpecInEveryFormat_data()
{
    QTest::addColumn<QString>("archive");
    QTest::newRow("tar") << QStringLiteral("t.tar");
    QTest::newRow("zip") << QStringLiteral("z.zip");
    QTest::newRow("7z") << QStringLiteral("s.7z");
    QTest::newRow("ar") << QStringLiteral("a.a");
}

void TestDates::sameSpecInEveryFormat()
{
    QFETCH(QString, archive);
    const QString name = m_dir.filePath(archive);
    std::unique_ptr<LumArchive> a;
    if (archive.endsWith(QLatin1String(".tar"))) {
        a = std::make_unique<LumTar>(name);
    } else if (archive.endsWith(QLatin1String(".zip"))) {
        a = std::make_unique<LumZip>(name);
    } else if (archive.endsWith(QLatin1String(".7z"))) {
        a = std::make_unique<Lum7Zip>(name);
    } else {
        a = std::make_unique<LumAr>(name);
    }
    QVERIFY2(a->open(QIODevice::ReadOnly), qPrintable(a->errorString()));
    const LumArchiveFile *file = a->directory()->file(QStringLiteral("f.txt"));
    QVERIFY(file);
    const QDateTime onDisk = QFileInfo(m_file).lastModified();
    QCOMPARE(file->date().toSecsSinceEpoch(), MTime);
    QCOMPARE(file->date().timeSpec(), onDisk.timeSpec());
    QCOMPARE(file->date(), onDisk);
    // the same wall-clock text, too
    QCOMPARE(file->date().toString(Qt::ISODate), onDisk.toString(Qt::ISODate));
}

void TestDates::zipLocalTimesAcrossOffsetChanges_data()
{
    QTest::addColumn<QDate>("day");
    QTest::addColumn<QTime>("time");
    // in archive order: a plain day, the two days Berlin moves its clocks,
    // and the plain day again
    QTest::newRow("summer noon") << QDate(2023, 7, 1) << QTime(12, 0);
    QTest::newRow("spring, before the change") << QDate(2023, 3, 26) << QTime(1, 30);
    QTest::newRow("spring, after the change") << QDate(2023, 3, 26) << QTime(3, 30);
    QTest::newRow("spring, evening") << QDate(2023, 3, 26) << QTime(23, 0);
    QTest::newRow("autumn, before the change") << QDate(2023, 10, 29) << QTime(1, 0);
    QTest::newRow("autumn, after the change") << QDate(2023, 10, 29) << QTime(3, 0);
    QTest::newRow("summer, end of day") << QDate(2023, 7, 1) << QTime(23, 59, 58);
    QTest::newRow("winter midnight") << QDate(2024, 1, 1) << QTime(0, 0);
}

// MS-DOS times are local wall-clock times: each reads as that local time,
// also on a day whose offset from UTC changes.
void TestDates::zipLocalTimesAcrossOffsetChanges()
{
    QFETCH(QDate, day);
    QFETCH(QTime, time);
    const QString name = m_dir.filePath(QStringLiteral("dos.zip"));
    if (!QFileInfo::exists(name)) {
        // no extra fields: the DOS time is all there is
        const char *script = "import sys, zipfile\n"
                             "times = [(2023, 7, 1, 12, 0, 0), (2023, 3, 26, 1, 30, 0), (2023, 3, 26, 3, 30, 0),\n"
                             "         (2023, 3, 26, 23, 0, 0), (2023, 10, 29, 1, 0, 0), (2023, 10, 29, 3, 0, 0),\n"
                             "         (2023, 7, 1, 23, 59, 58), (2024, 1, 1, 0, 0, 0)]\n"
                             "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                             "    for t in times:\n"
                             "        z.writestr(zipfile.ZipInfo('%04d-%02d-%02d %02d.%02d.%02d' % t, t), 'x')\n";
        const LumTest::ToolResult made =
            LumTest::run(QStringLiteral("python3"), {QStringLiteral("-c"), QString::fromLatin1(script), name});
        QVERIFY2(made.ok(), made.err.constData());
    }
    LumZip zip(name);
    QVERIFY2(zip.open(QIODevice::ReadOnly), qPrintable(zip.errorString()));
    const QString member = day.toString(QStringLiteral("yyyy-MM-dd ")) + time.toString(QStringLiteral("HH.mm.ss"));
    const LumArchiveFile *file = zip.directory()->file(member);
    QVERIFY2(file, qPrintable(member));
    const QDateTime expected(day, time, Qt::LocalTime);
    QCOMPARE(file->date(), expected);
    QCOMPARE(file->date().toString(Qt::ISODate), expected.toString(Qt::ISODate));
}

QTEST_GUILESS_MAIN(TestDates)
#include "tst_dates.moc"

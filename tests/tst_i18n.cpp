// The library's catalogs reach the application by themselves: the loader
// runs when QCoreApplication is constructed, so every case runs in a helper
// process (this program started again with --helper) whose locale and data
// directories are set before the application object exists.

#include "testutil.h"
#include "testutil_compression.h"

#include <Lum7Zip>
#include <LumAr>
#include <LumArchive>
#include <LumCompressionDevice>
#include <LumTar>
#include <LumZip>

#include <QCoreApplication>
#include <QLibrary>
#include <QProcessEnvironment>

#include <atomic>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <QTranslator>

#include <cerrno>
#include <cstdio>
#include <cstring>

// Qt on Unix reads the locale environment once. Creating and dropping a
// QSystemLocale, Qt's own (private) hook for a changed system locale, makes
// it read the environment again, as after a language change in the session.
class Q_DECL_IMPORT QSystemLocale
{
public:
    QSystemLocale();
    virtual ~QSystemLocale();

private:
    void *reserved[8];
};

namespace {

void print(const QString &line)
{
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

const char seenProperty[] = "lumTestSeen";

// The language directory of every catalog installed now, oldest first, and
// the full path of any catalog from outside the data directory under test.
// A "+" marks a catalog installed after markCatalogsSeen().
QString loadedCatalogs()
{
    const QString root = qEnvironmentVariable("XDG_DATA_DIRS") + QLatin1String("/locale/");
    QStringList names;
    for (const QTranslator *translator : qApp->findChildren<QTranslator *>(Qt::FindDirectChildrenOnly)) {
        QString path = translator->filePath();
        if (path.startsWith(root)) {
            path = path.mid(root.size()).section(QLatin1Char('/'), 0, 0);
        }
        names.append(translator->property(seenProperty).toBool() ? path : path + QLatin1Char('+'));
    }
    return names.join(QLatin1Char(' '));
}

void markCatalogsSeen()
{
    for (QTranslator *translator : qApp->findChildren<QTranslator *>(Qt::FindDirectChildrenOnly)) {
        translator->setProperty(seenProperty, true);
    }
}

QString helperDir()
{
    return qEnvironmentVariable("LUM_HELPER_DIR");
}

// One failing operation per class; each prints "name<TAB>errorString()".
void printErrorTexts()
{
    const QString junk = helperDir() + QLatin1String("/junk.bin");
    LumTest::writeFile(junk, QByteArray("this is no archive of any kind\n").repeated(40));

    LumAr fresh(junk);
    print(QLatin1String("initial\t") + fresh.errorString());

    LumAr ar(junk);
    ar.open(QIODevice::ReadOnly);
    print(QLatin1String("ar\t") + ar.errorString());

    // The folder and the system's reason vary; the text around them is ours.
    LumAr missing(helperDir() + QLatin1String("/missing.a"));
    missing.open(QIODevice::ReadOnly);
    print(QLatin1String("open\t")
          + missing.errorString()
                .replace(helperDir(), QLatin1String("DIR"))
                .replace(QString::fromLocal8Bit(std::strerror(ENOENT)), QLatin1String("REASON")));

    LumTar tar(junk, QStringLiteral("application/x-tar"));
    tar.open(QIODevice::ReadOnly);
    print(QLatin1String("tar\t") + tar.errorString());

    LumZip zip(junk);
    zip.open(QIODevice::ReadOnly);
    print(QLatin1String("zip\t") + zip.errorString());

    Lum7Zip sevenZip(junk);
    sevenZip.open(QIODevice::ReadOnly);
    print(QLatin1String("7z\t") + sevenZip.errorString());

    // Data that does not compress, so that the output overruns every buffer
    // and reaches the full disk while the device is still open: more than
    // the one block the device holds back before it starts compressing.
    QByteArray noise(4 << 20, Qt::Uninitialized);
    QRandomGenerator(7).fillRange(reinterpret_cast<quint32 *>(noise.data()), noise.size() / 4);
    LumTest::ShortSink sink(0);
    sink.open(QIODevice::WriteOnly);
    LumCompressionDevice full(&sink, false, LumCompressionDevice::GzipCompression);
    full.setThreadCount(1); // blocks in flight on other threads would report only at close
    if (full.open(QIODevice::WriteOnly)) {
        full.write(noise);
        print(QLatin1String("compression\t") + full.errorString());
    }
}

void printArError()
{
    LumTest::writeFile(helperDir() + QLatin1String("/junk.a"), QByteArray("no ar archive"));
    LumAr ar(helperDir() + QLatin1String("/junk.a"));
    ar.open(QIODevice::ReadOnly);
    print(QLatin1String("text\t") + ar.errorString());
}

// Changes the system locale (or keeps it, for "same"), then announces a
// language change the way the platform does.
int languageChange(const QString &newLocale)
{
    markCatalogsSeen();
    print(QLatin1String("before\t") + loadedCatalogs());
    printArError();
    if (newLocale != QLatin1String("same")) {
        qputenv("LC_ALL", newLocale.toLatin1());
        QSystemLocale refresh;
    }
    QEvent change(QEvent::LanguageChange);
    QCoreApplication::sendEvent(qApp, &change);
    print(QLatin1String("after\t") + loadedCatalogs());
    printArError();
    return 0;
}

// Loads a second copy of the library from a worker thread after the
// application object exists: Qt then runs the copy's start-up routine on
// that worker thread at once.
int loadFromWorkerThread(const QString &libraryCopy)
{
    const qsizetype before = qApp->findChildren<QTranslator *>().size();
    // atomics: the thread sanitizer cannot see QThread::wait() order them
    std::atomic<bool> loaded{false};
    std::atomic<bool> onAppThreadDuringLoad{true};
    QThread *worker = QThread::create([&] {
        onAppThreadDuringLoad = QThread::currentThread() == qApp->thread();
        QLibrary library(libraryCopy);
        loaded = library.load();
        if (!loaded) {
            print(QLatin1String("error\t") + library.errorString());
        }
    });
    worker->start();
    worker->wait();
    delete worker;
    const qsizetype afterLoad = qApp->findChildren<QTranslator *>().size();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const QList<QTranslator *> translators = qApp->findChildren<QTranslator *>();
    bool allOnAppThread = true;
    for (const QTranslator *translator : translators) {
        allOnAppThread = allOnAppThread && translator->thread() == qApp->thread();
    }
    print(QStringLiteral("loaded\t%1").arg(int(loaded.load())));
    print(QStringLiteral("worker\t%1").arg(int(!onAppThreadDuringLoad.load())));
    print(QStringLiteral("added during load\t%1").arg(afterLoad - before));
    print(QStringLiteral("added after events\t%1").arg(translators.size() - before));
    print(QStringLiteral("on app thread\t%1").arg(int(allOnAppThread)));
    return 0;
}

int runHelper(const QString &scenario, const QString &argument)
{
    if (scenario == QLatin1String("catalogs")) {
        markCatalogsSeen();
        print(QLatin1String("loaded\t") + loadedCatalogs());
        return 0;
    }
    if (scenario == QLatin1String("errors")) {
        printErrorTexts();
        return 0;
    }
    if (scenario == QLatin1String("change")) {
        return languageChange(argument);
    }
    if (scenario == QLatin1String("thread")) {
        return loadFromWorkerThread(argument);
    }
    return 2;
}

} // namespace

class TestTranslations : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void catalogsTried_data();
    void catalogsTried();
    void germanErrorTexts_data();
    void germanErrorTexts();
    void languageChange_data();
    void languageChange();
    void loadFromOtherThreadDefers();

private:
    struct HelperRun {
        QMap<QString, QStringList> lines;
        QByteArray err;
        int exitCode = -1;
    };
    HelperRun runHelperProcess(const QString &dataDir, const QString &locale, const QStringList &args,
                               const QString &extraAsanOptions = QString());
    QString makeDataDir(const QStringList &languages);

    QTemporaryDir m_tmp;
    QString m_installedData; // share/ of a prefix with the shipped catalogs
    int m_dataDirs = 0;
};

void TestTranslations::initTestCase()
{
    QVERIFY(m_tmp.isValid());
    const QString cmake = QStandardPaths::findExecutable(QStringLiteral("cmake"));
    if (cmake.isEmpty()) {
        QFAIL("cmake not found");
    }
    const QString prefix = m_tmp.filePath(QStringLiteral("prefix"));
    const LumTest::ToolResult install =
        LumTest::run(cmake,
                     {QStringLiteral("--install"), QStringLiteral(LUM_BINARY_DIR), QStringLiteral("--prefix"), prefix,
                      QStringLiteral("--component"), QStringLiteral("translations")});
    QVERIFY2(install.ok(), install.out + install.err);
    m_installedData = prefix + QLatin1String("/share");
    for (const char *language : {"de", "fr"}) {
        const QString catalog =
            m_installedData + QStringLiteral("/locale/%1/LC_MESSAGES/lumarchive6_qt.qm").arg(QLatin1String(language));
        QVERIFY2(QFile::exists(catalog), qPrintable(catalog));
    }
}

TestTranslations::HelperRun TestTranslations::runHelperProcess(const QString &dataDir, const QString &locale,
                                                               const QStringList &args, const QString &extraAsanOptions)
{
    const QString work = m_tmp.filePath(QStringLiteral("helper%1").arg(++m_dataDirs));
    QDir().mkpath(work);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LC_ALL"), locale);
    env.remove(QStringLiteral("LANGUAGE"));
    env.insert(QStringLiteral("XDG_DATA_DIRS"), dataDir);
    env.insert(QStringLiteral("XDG_DATA_HOME"), work + QLatin1String("/home-data"));
    env.insert(QStringLiteral("LUM_HELPER_DIR"), work);
    if (!extraAsanOptions.isEmpty()) {
        const QString options = env.value(QStringLiteral("ASAN_OPTIONS"));
        env.insert(QStringLiteral("ASAN_OPTIONS"),
                   options.isEmpty() ? extraAsanOptions : options + QLatin1Char(':') + extraAsanOptions);
    }
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(QCoreApplication::applicationFilePath(), QStringList{QStringLiteral("--helper")} + args);
    HelperRun run;
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit) {
        run.err = "helper did not finish: " + process.readAllStandardError();
        return run;
    }
    run.exitCode = process.exitCode();
    run.err = process.readAllStandardError();
    const QStringList lines =
        QString::fromUtf8(process.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &line : lines) {
        run.lines[line.section(QLatin1Char('\t'), 0, 0)].append(line.section(QLatin1Char('\t'), 1));
    }
    return run;
}

// A data directory holding a catalog under each of the given language
// names; the content is the German catalog, only the names matter here.
QString TestTranslations::makeDataDir(const QStringList &languages)
{
    const QString dir = m_tmp.filePath(QStringLiteral("data%1").arg(++m_dataDirs));
    const QString source = m_installedData + QLatin1String("/locale/de/LC_MESSAGES/lumarchive6_qt.qm");
    for (const QString &language : languages) {
        const QString target = dir + QStringLiteral("/locale/%1/LC_MESSAGES").arg(language);
        QDir().mkpath(target);
        if (!QFile::copy(source, target + QLatin1String("/lumarchive6_qt.qm"))) {
            return QString();
        }
    }
    QDir().mkpath(dir);
    return dir;
}

void TestTranslations::catalogsTried_data()
{
    QTest::addColumn<QStringList>("installed");
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("loaded");

    const QStringList all{QStringLiteral("en"), QStringLiteral("de_DE"), QStringLiteral("de"), QStringLiteral("pt-PT"),
                          QStringLiteral("pt")};
    QTest::newRow("full name first") << all << QStringLiteral("de_DE.UTF-8") << QStringLiteral("en de_DE");
    QTest::newRow("then BCP 47 name") << all << QStringLiteral("pt_PT.UTF-8") << QStringLiteral("en pt-PT");
    QTest::newRow("then language alone") << QStringList{QStringLiteral("pt")} << QStringLiteral("pt_PT.UTF-8")
                                         << QStringLiteral("pt");
    QTest::newRow("German falls back to de") << QStringList{QStringLiteral("en"), QStringLiteral("de")}
                                             << QStringLiteral("de_DE.UTF-8") << QStringLiteral("en de");
    // Qt names English "en_US": the language-alone step finds "en" again.
    QTest::newRow("English loads only en") << all << QStringLiteral("en_US.UTF-8") << QStringLiteral("en en");
    QTest::newRow("no catalog for the language") << all << QStringLiteral("fr_FR.UTF-8") << QStringLiteral("en");
    QTest::newRow("no catalogs at all") << QStringList() << QStringLiteral("de_DE.UTF-8") << QString();
}

void TestTranslations::catalogsTried()
{
    QFETCH(QStringList, installed);
    QFETCH(QString, locale);
    QFETCH(QString, loaded);
    const QString dataDir = makeDataDir(installed);
    QVERIFY(!dataDir.isEmpty());
    const HelperRun run = runHelperProcess(dataDir, locale, {QStringLiteral("catalogs")});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.lines.value(QStringLiteral("loaded")), QStringList{loaded});
    // Missing catalogs are skipped silently.
    QCOMPARE(run.err, QByteArray());
}

void TestTranslations::germanErrorTexts_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("text");

    QTest::newRow("initial text") << QStringLiteral("initial") << QStringLiteral("Unbekannter Fehler");
    QTest::newRow("open a missing file") << QStringLiteral(
        "open") << QStringLiteral("DIR/missing.a konnte nicht zum Lesen geöffnet werden: REASON");
    QTest::newRow("ar") << QStringLiteral("ar") << QStringLiteral("Ungültige Archivkennung");
    QTest::newRow("tar") << QStringLiteral("tar") << QStringLiteral("Der Tar-Header konnte nicht gelesen werden");
    QTest::newRow("zip") << QStringLiteral("zip") << QStringLiteral("Ungültige ZIP-Datei. Unerwartetes Dateiende.");
    QTest::newRow("7z") << QStringLiteral("7z") << QStringLiteral("Prüfung der Signatur fehlgeschlagen");
    QTest::newRow("compression device write")
        << QStringLiteral("compression") << QStringLiteral("Das Gerät hat keine weiteren Daten angenommen");
}

void TestTranslations::germanErrorTexts()
{
    QFETCH(QString, operation);
    QFETCH(QString, text);
    static HelperRun run;
    if (run.exitCode < 0) {
        run = runHelperProcess(m_installedData, QStringLiteral("de_DE.UTF-8"), {QStringLiteral("errors")});
    }
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QCOMPARE(run.lines.value(operation), QStringList{text});
}

void TestTranslations::languageChange_data()
{
    QTest::addColumn<QString>("newLocale");
    QTest::addColumn<QString>("catalogsAfter");
    QTest::addColumn<QString>("textAfter");

    QTest::newRow("same name loads nothing")
        << QStringLiteral("same") << QStringLiteral("de") << QStringLiteral("Ungültige Archivkennung");
    QTest::newRow("to French") << QStringLiteral("fr_FR.UTF-8") << QStringLiteral("fr+")
                               << QStringLiteral("Signature d'archive non valide");
    // The German catalog must not keep answering after a switch to English.
    QTest::newRow("to English") << QStringLiteral("en_GB.UTF-8") << QString() << QStringLiteral("Invalid main magic");
}

void TestTranslations::languageChange()
{
    QFETCH(QString, newLocale);
    QFETCH(QString, catalogsAfter);
    QFETCH(QString, textAfter);
    const HelperRun run =
        runHelperProcess(m_installedData, QStringLiteral("de_DE.UTF-8"), {QStringLiteral("change"), newLocale});
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QCOMPARE(run.lines.value(QStringLiteral("before")), QStringList{QStringLiteral("de")});
    QCOMPARE(run.lines.value(QStringLiteral("text")),
             (QStringList{QStringLiteral("Ungültige Archivkennung"), textAfter}));
    QCOMPARE(run.lines.value(QStringLiteral("after")), QStringList{catalogsAfter});
}

void TestTranslations::loadFromOtherThreadDefers()
{
    // A copy under another name, so that the dynamic loader maps it anew
    // and its start-up routine runs.
    const QString library = QStringLiteral(LUM_BINARY_DIR "/src/libLumArchive6.so");
    const QString copy = m_tmp.filePath(QStringLiteral("libLumArchiveCopy.so"));
    QVERIFY2(QFile::copy(QFileInfo(library).canonicalFilePath(), copy), qPrintable(library));
    const QString dataDir = makeDataDir({QStringLiteral("de")});
    // The copy repeats the library's exported globals on purpose.
    const HelperRun run = runHelperProcess(dataDir, QStringLiteral("de_DE.UTF-8"), {QStringLiteral("thread"), copy},
                                           QStringLiteral("detect_odr_violation=0"));
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QVERIFY2(!run.lines.contains(QStringLiteral("error")),
             qPrintable(run.lines.value(QStringLiteral("error")).join(QString())));
    QCOMPARE(run.lines.value(QStringLiteral("loaded")), QStringList{QStringLiteral("1")});
    QCOMPARE(run.lines.value(QStringLiteral("worker")), QStringList{QStringLiteral("1")});
    // Nothing happens on the worker thread; the application thread then
    // loads the copy's catalog when it handles its events.
    QCOMPARE(run.lines.value(QStringLiteral("added during load")), QStringList{QStringLiteral("0")});
    QCOMPARE(run.lines.value(QStringLiteral("added after events")), QStringList{QStringLiteral("1")});
    QCOMPARE(run.lines.value(QStringLiteral("on app thread")), QStringList{QStringLiteral("1")});
}

int main(int argc, char **argv)
{
    if (argc >= 3 && qstrcmp(argv[1], "--helper") == 0) {
        QCoreApplication app(argc, argv);
        return runHelper(QString::fromLocal8Bit(argv[2]), argc >= 4 ? QString::fromLocal8Bit(argv[3]) : QString());
    }
    QCoreApplication app(argc, argv);
    TestTranslations test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_i18n.moc"

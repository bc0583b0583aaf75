// Installs the library's own translation catalog into every application
// that links it, with no call from the client: at QCoreApplication start-up
// and again whenever the system language changes.

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QList>
#include <QLocale>
#include <QPointer>
#include <QStandardPaths>
#include <QThread>
#include <QTimerEvent>
#include <QTranslator>

#include <utility>

namespace {

const QLatin1String catalogName("lumarchive6_qt");

QString catalogPath(const QString &language)
{
    const QString relative =
        QLatin1String("locale/") + language + QLatin1String("/LC_MESSAGES/") + catalogName + QLatin1String(".qm");
#if defined(Q_OS_ANDROID)
    return QLatin1String("assets:/share/") + relative;
#else
    // XDG_DATA_HOME and XDG_DATA_DIRS first, so that a packaged or relocated
    // installation is found; our own prefix last, for installations outside
    // the standard data directories.
    const QString found = QStandardPaths::locate(QStandardPaths::GenericDataLocation, relative);
    return found.isEmpty() ? QLatin1String(LUM_INSTALL_DATADIR "/") + relative : found;
#endif
}

// The translators of the most recent load. A language change replaces them:
// left installed, an older catalog would still answer every text the newer
// one lacks, so a switch to English kept showing the previous language.
QList<QPointer<QTranslator>> &installedTranslators()
{
    static QList<QPointer<QTranslator>> translators;
    return translators;
}

void removeInstalledTranslators()
{
    const QList<QPointer<QTranslator>> previous = std::exchange(installedTranslators(), {});
    for (const QPointer<QTranslator> &translator : previous) {
        if (translator) {
            QCoreApplication::removeTranslator(translator);
            delete translator.data();
        }
    }
}

bool loadCatalog(const QString &language)
{
    const QString path = catalogPath(language);
    if (!QFile::exists(path)) {
        return false;
    }
    QCoreApplication *app = QCoreApplication::instance();
    auto *translator = new QTranslator(app);
    if (!translator->load(path)) {
        delete translator;
        return false;
    }
    // Qt declines to consult an empty catalog; it is still a valid one.
    QCoreApplication::installTranslator(translator);
    installedTranslators().append(translator);
    return true;
}

class LanguageChangeWatcher : public QObject
{
public:
    explicit LanguageChangeWatcher(QObject *parent)
        : QObject(parent)
    {
    }

    QString localeName;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
};

void loadCatalogsForSystemLocale(bool firstLoad)
{
    removeInstalledTranslators();
    // English first: it carries the plural forms of the source texts.
    loadCatalog(QStringLiteral("en"));

    const QLocale locale = QLocale::system();
    const QString name = locale.name();
    if (name != QLatin1String("en")) {
        const qsizetype separator = name.indexOf(QLatin1Char('_'));
        const bool loaded = loadCatalog(name) || loadCatalog(locale.bcp47Name())
            || (separator > 0 && loadCatalog(name.left(separator)));
        Q_UNUSED(loaded)
    }

    if (firstLoad) {
        QCoreApplication *app = QCoreApplication::instance();
        auto *watcher = new LanguageChangeWatcher(app);
        watcher->localeName = name;
        app->installEventFilter(watcher);
    }
}

bool LanguageChangeWatcher::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) {
        const QString name = QLocale::system().name();
        // Installing a translator sends LanguageChange itself; the stored
        // name is updated first so those events find nothing to do.
        if (name != localeName) {
            localeName = name;
            loadCatalogsForSystemLocale(false);
        }
    }
    return QObject::eventFilter(watched, event);
}

// Runs the first load on the application's thread when the library is
// loaded from another one after the application object exists.
class Loader : public QObject
{
protected:
    void timerEvent(QTimerEvent *) override
    {
        loadCatalogsForSystemLocale(true);
        deleteLater();
    }
};

void loadAtStartup()
{
    QCoreApplication *app = QCoreApplication::instance();
    if (QThread::currentThread() == app->thread()) {
        loadCatalogsForSystemLocale(true);
        return;
    }
    auto *loader = new Loader;
    loader->moveToThread(app->thread());
    QCoreApplication::postEvent(loader, new QTimerEvent(0), Qt::HighEventPriority);
}

void registerStartupLoader()
{
    // Qt runs the routine when the application object is constructed, or at
    // once when it already exists.
    qAddPreRoutine(loadAtStartup);
}

} // namespace

Q_CONSTRUCTOR_FUNCTION(registerStartupLoader)

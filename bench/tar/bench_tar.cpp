// Creates or extracts a (compressed) tar with LumTar at a given thread
// count, for compressed.sh to time against the peer tools.
//   bench_tar create ARCHIVE DIR THREADS
//   bench_tar extract ARCHIVE DEST THREADS
// With BENCH_PHASES set, extraction prints the time to open and to copy out.

#include <LumArchiveDirectory>
#include <LumTar>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 5) {
        std::fprintf(stderr, "usage: bench_tar create|extract ARCHIVE DIR THREADS\n");
        return 2;
    }
    const QString command = args.at(1);
    LumTar tar(args.at(2));
    tar.setThreadCount(args.at(4).toInt());
    bool ok = false;
    if (command == QLatin1String("create")) {
        ok = tar.open(QIODevice::WriteOnly) && tar.addLocalDirectory(args.at(3), QFileInfo(args.at(3)).fileName());
        ok = tar.close() && ok;
    } else {
        QElapsedTimer timer;
        timer.start();
        ok = tar.open(QIODevice::ReadOnly);
        const qint64 opened = timer.elapsed();
        ok = ok && tar.directory()->copyTo(args.at(3));
        tar.close();
        if (qEnvironmentVariableIsSet("BENCH_PHASES")) {
            std::fprintf(stderr, "open %lld ms, extract %lld ms\n", opened, timer.elapsed() - opened);
        }
    }
    if (!ok) {
        std::fprintf(stderr, "bench_tar: %s\n", qPrintable(tar.errorString()));
    }
    return ok ? 0 : 1;
}

// bench_extract deep N FILE: writes a tar of N directories, each one level
//   below the one before, then times opening it.
// bench_extract extract ARCHIVE DEST THREADS none|restore: times copyTo.

#include <lumarchive.h>
#include <lumtar.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>

#include <cstdio>
#include <memory>

// Runs one of two archive tests chosen by the first argument: deep writes a tar of nested
// directories and times reopening it, while extract unpacks an archive with a given thread count
// and reports success through the exit code.
static int deep(int entries, const QString &fileName)
{
    {
        // The writer lives in its own block, so it is closed and destroyed before the timer starts
        // and a reader opens the file.
        LumTar writer(fileName, QStringLiteral("application/x-tar"));
        if (!writer.open(QIODevice::WriteOnly)) {
            std::fprintf(stderr, "%s\n", qPrintable(writer.errorString()));
            return 1;
        }
        QString path;
        for (int i = 0; i < entries; ++i) {
            // For 3 entries the paths are d, d/d and d/d/d, so total path length grows with the
            // square of the count.
            path += i == 0 ? QStringLiteral("d") : QStringLiteral("/d");
            writer.writeDir(path);
        }
        if (!writer.close()) {
            std::fprintf(stderr, "%s\n", qPrintable(writer.errorString()));
            return 1;
        }
    }
    QElapsedTimer timer;
    timer.start();
    LumTar reader(fileName);
    const bool ok = reader.open(QIODevice::ReadOnly);
    // Taken before the walk below, so checking the depth is not timed.
    const qint64 ms = timer.elapsed();
    int depth = 0;
    for (const LumArchiveDirectory *dir = reader.directory(); dir; ++depth) {
        const LumArchiveEntry *next = dir->entry(QStringLiteral("d"));
        dir = next && next->isDirectory() ? static_cast<const LumArchiveDirectory *>(next) : nullptr;
    }
    // The walk also counts the root, hence the minus one: 3 nested directories give 4 steps and
    // print depth 3.
    std::printf("open %d entries nested one level each: %s, depth %d, %.3f s\n", entries, ok ? "ok" : "failed",
                depth - 1, ms / 1000.0);
    return ok ? 0 : 1;
}

static int extract(const QString &archiveName, const QString &dest, int threads, bool restore)
{
    std::unique_ptr<LumArchive> archive = LumArchive::archiveForFile(archiveName);
    if (!archive) {
        // An unrecognised file is tried as a tar, and open then decides whether it can be read.
        archive = std::make_unique<LumTar>(archiveName);
    }
    archive->setThreadCount(threads);
    if (!archive->open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "%s\n", qPrintable(archive->errorString()));
        return 1;
    }
    const LumArchive::ExtractOptions options =
        restore ? LumArchive::RestoreTimes | LumArchive::RestorePermissions : LumArchive::NoExtractOption;
    if (!archive->directory()->copyTo(dest, options)) {
        std::fprintf(stderr, "%s\n", qPrintable(archive->errorString()));
        return 1;
    }
    return 0;
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 4 && args.at(1) == QLatin1String("deep")) {
        return deep(args.at(2).toInt(), args.at(3));
    }
    if (args.size() == 6 && args.at(1) == QLatin1String("extract")) {
        return extract(args.at(2), args.at(3), args.at(4).toInt(), args.at(5) == QLatin1String("restore"));
    }
    std::fprintf(stderr, "usage: bench_extract deep N FILE | extract ARCHIVE DEST THREADS none|restore\n");
    return 2;
}

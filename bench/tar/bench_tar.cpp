// Creates or extracts a (compressed) tar with LumTar at a given thread
// count, for compressed.sh to time against the peer tools.
//   bench_tar create ARCHIVE DIR THREADS
//   bench_tar extract ARCHIVE DEST THREADS
//   bench_tar read ARCHIVE ORDER THREADS   (ORDER: archive, or reverse for
//                                           every file from the last one)
// With BENCH_PHASES set, extraction prints the time to open and to copy out.
// With BENCH_MEMORY set (bytes), the archive's memory limit is set to it.
// read prints the time to open, to read every file and the peak RSS.

#include <LumArchiveDirectory>
#include <LumTar>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

void collectFiles(const LumArchiveDirectory *dir, QList<const LumArchiveFile *> *files)
{
    const QStringList names = dir->entries();
    for (const QString &name : names) {
        const LumArchiveEntry *entry = dir->entry(name);
        if (entry->isDirectory()) {
            collectFiles(static_cast<const LumArchiveDirectory *>(entry), files);
        } else if (entry->isFile()) {
            files->append(static_cast<const LumArchiveFile *>(entry));
        }
    }
}

// Reads every file's bytes, in the archive's order or from its last file
// back to its first, the worst order for a stream decoded from the start.
bool readAll(const LumTar &tar, bool reverse, qint64 *bytes)
{
    QList<const LumArchiveFile *> files;
    collectFiles(tar.directory(), &files);
    std::sort(files.begin(), files.end(),
              [](const LumArchiveFile *a, const LumArchiveFile *b) { return a->position() < b->position(); });
    if (reverse) {
        std::reverse(files.begin(), files.end());
    }
    QByteArray chunk(256 * 1024, Qt::Uninitialized);
    for (const LumArchiveFile *file : std::as_const(files)) {
        const std::unique_ptr<QIODevice> dev(file->createDevice());
        if (!dev) {
            return false;
        }
        for (qint64 n = 0; (n = dev->read(chunk.data(), chunk.size())) > 0;) {
            *bytes += n;
        }
        if (!dev->atEnd()) {
            return false;
        }
    }
    return true;
}

} // namespace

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
    if (qEnvironmentVariableIsSet("BENCH_MEMORY")) {
        tar.setMemoryLimit(qEnvironmentVariable("BENCH_MEMORY").toLongLong());
    }
    bool ok = false;
    if (command == QLatin1String("read")) {
        QElapsedTimer timer;
        timer.start();
        ok = tar.open(QIODevice::ReadOnly);
        const qint64 opened = timer.elapsed();
        qint64 bytes = 0;
        ok = ok && readAll(tar, args.at(3) == QLatin1String("reverse"), &bytes);
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        std::fprintf(stderr, "open %lld ms, read %lld MiB in %lld ms, peak RSS %ld MiB\n", opened, bytes >> 20,
                     timer.elapsed() - opened, usage.ru_maxrss / 1024);
    } else if (command == QLatin1String("create")) {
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

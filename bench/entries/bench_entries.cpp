// bench_entries list ARCHIVE THREADS: opens the archive and prints the full
//   path of every entry, one a line, as "tar -tf" does.
// bench_entries extract ARCHIVE DEST THREADS: extracts it into DEST,
//   restoring times and permissions, as the peers do by default.
// bench_entries memory ARCHIVE: the heap the open archive's tree holds, in
//   bytes per entry, its names counted apart.

#include <lumarchive.h>

#include <QCoreApplication>

#include <cstdio>
#include <malloc.h>
#include <memory>

namespace {

std::unique_ptr<LumArchive> openArchive(const QString &fileName, int threads)
{
    std::unique_ptr<LumArchive> archive = LumArchive::archiveForFile(fileName);
    if (!archive) {
        std::fprintf(stderr, "%s: not an archive of a known format\n", qPrintable(fileName));
        return nullptr;
    }
    archive->setThreadCount(threads);
    if (!archive->open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "%s\n", qPrintable(archive->errorString()));
        return nullptr;
    }
    return archive;
}

// Visits every entry below dir depth first, in the order they were added,
// with its full path.
template<typename Visit>
void walk(const LumArchiveDirectory *dir, const QString &prefix, Visit &visit)
{
    const QStringList names = dir->entries();
    for (const QString &name : names) {
        const LumArchiveEntry *e = dir->entry(name);
        const QString path = prefix + name;
        visit(e, path);
        if (e->isDirectory()) {
            walk(static_cast<const LumArchiveDirectory *>(e), path + QLatin1Char('/'), visit);
        }
    }
}

int list(const QString &fileName, int threads)
{
    const std::unique_ptr<LumArchive> archive = openArchive(fileName, threads);
    if (!archive) {
        return 1;
    }
    auto print = [](const LumArchiveEntry *e, const QString &path) {
        const QByteArray line = path.toUtf8();
        std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
        std::fputs(e->isDirectory() ? "/\n" : "\n", stdout);
    };
    walk(archive->directory(), QString(), print);
    return 0;
}

int extract(const QString &fileName, const QString &dest, int threads)
{
    const std::unique_ptr<LumArchive> archive = openArchive(fileName, threads);
    if (!archive) {
        return 1;
    }
    if (!archive->directory()->copyTo(dest, LumArchive::RestoreTimes | LumArchive::RestorePermissions)) {
        std::fprintf(stderr, "%s\n", qPrintable(archive->errorString()));
        return 1;
    }
    return 0;
}

qint64 heapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return qint64(info.uordblks + info.hblkhd);
}

// What an entry's name costs on the heap: QString's header and its UTF-16
// characters with the terminator, rounded up to malloc's 16-byte chunks.
qint64 nameBytes(const QString &name)
{
    const qint64 asked = 16 + 2 * (name.size() + 1);
    return qMax<qint64>(32, (asked + 8 + 15) / 16 * 16);
}

int memory(const QString &fileName)
{
    const qint64 before = heapInUse();
    std::unique_ptr<LumArchive> archive = openArchive(fileName, 1);
    if (!archive) {
        return 1;
    }
    // the archive's buffers stay when the tree goes: measure the tree alone
    const qint64 opened = heapInUse();
    qint64 entries = 0;
    qint64 names = 0;
    auto count = [&](const LumArchiveEntry *e, const QString &) {
        ++entries;
        names += nameBytes(e->name());
    };
    walk(archive->directory(), QString(), count);
    archive->close();
    const qint64 closed = heapInUse();
    const qint64 tree = opened - closed;
    std::printf("%lld entries: open holds %.1f MiB, the tree %.1f MiB: %.0f bytes an entry, %.0f of them beyond "
                "its name\n",
                qlonglong(entries), (opened - before) / 1048576.0, tree / 1048576.0, double(tree) / entries,
                double(tree - names) / entries);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 4 && args.at(1) == QLatin1String("list")) {
        return list(args.at(2), args.at(3).toInt());
    }
    if (args.size() == 5 && args.at(1) == QLatin1String("extract")) {
        return extract(args.at(2), args.at(3), args.at(4).toInt());
    }
    if (args.size() == 3 && args.at(1) == QLatin1String("memory")) {
        return memory(args.at(2));
    }
    std::fprintf(stderr, "usage: bench_entries list ARCHIVE THREADS | extract ARCHIVE DEST THREADS | memory ARCHIVE\n");
    return 2;
}

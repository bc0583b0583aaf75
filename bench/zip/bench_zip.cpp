// Creates, extracts or appends to a zip with LumZip at a given thread
// count, for run.sh to time against the peer tools.
//   bench_zip create ARCHIVE DIR THREADS
//   bench_zip extract ARCHIVE DEST THREADS
//   bench_zip append ARCHIVE FILE THREADS
//   bench_zip stream - DEST THREADS   (extracts the zip on standard input in one pass)
// append then prints what the process wrote, from /proc/self/io: the
// bytes of its writes and kernel copies, and the bytes sent to the disk.

#include <LumArchiveDirectory>
#include <LumArchiveReader>
#include <LumZip>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 5) {
        std::fprintf(stderr, "usage: bench_zip create|extract|append|stream ARCHIVE DIR|FILE THREADS\n");
        return 2;
    }
    const QString command = args.at(1);
    if (command == QLatin1String("stream")) {
        QFile in;
        LumArchiveReader reader(&in);
        reader.setThreadCount(args.at(4).toInt());
        const bool ok = in.open(stdin, QIODevice::ReadOnly) && reader.open() && reader.extractTo(args.at(3));
        if (!ok) {
            std::fprintf(stderr, "bench_zip: %s\n", qPrintable(reader.errorString()));
        }
        return ok ? 0 : 1;
    }
    LumZip zip(args.at(2));
    zip.setThreadCount(args.at(4).toInt());
    bool ok = false;
    if (command == QLatin1String("create")) {
        ok = zip.open(QIODevice::WriteOnly) && zip.addLocalDirectory(args.at(3), QFileInfo(args.at(3)).fileName());
        ok = zip.close() && ok;
    } else if (command == QLatin1String("append")) {
        ok = zip.open(QIODevice::ReadWrite) && zip.addLocalFile(args.at(3), QFileInfo(args.at(3)).fileName());
        ok = zip.close() && ok;
        QFile io(QStringLiteral("/proc/self/io"));
        if (ok && io.open(QIODevice::ReadOnly)) {
            for (const QByteArray &line : io.readAll().split('\n')) {
                if (line.startsWith("wchar:") || line.startsWith("write_bytes:")) {
                    std::printf("%s\n", line.constData());
                }
            }
        }
    } else {
        ok = zip.open(QIODevice::ReadOnly) && zip.directory()->copyTo(args.at(3));
        zip.close();
    }
    if (!ok) {
        std::fprintf(stderr, "bench_zip: %s\n", qPrintable(zip.errorString()));
    }
    return ok ? 0 : 1;
}

// Writes a 7z of one local directory at a given thread count, for run.sh:
//   write7z ARCHIVE DIRECTORY THREADS
#include <Lum7Zip>

#include <QCoreApplication>
#include <QFileInfo>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4) {
        std::fprintf(stderr, "usage: write7z ARCHIVE DIRECTORY THREADS\n");
        return 2;
    }
    Lum7Zip zip(args.at(1));
    zip.setThreadCount(args.at(3).toInt());
    if (!zip.open(QIODevice::WriteOnly) || !zip.addLocalDirectory(args.at(2), QFileInfo(args.at(2)).fileName())
        || !zip.close()) {
        std::fprintf(stderr, "write7z: %s\n", qPrintable(zip.errorString()));
        return 1;
    }
    return 0;
}

#ifndef LUM_TESTUTIL_H
#define LUM_TESTUTIL_H

// Small helpers shared by the test programs: running the peer tools that
// make fixtures and check our output, and walking an archive's tree.

#include <lumarchive.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

namespace LumTest {

struct ToolResult {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    bool ok() const { return exitCode == 0; }
};

// Runs a tool to completion; stdin gets `input`.
inline ToolResult run(const QString &program, const QStringList &args, const QString &workDir = QString(),
                      const QByteArray &input = QByteArray())
{
    ToolResult result;
    QProcess process;
    if (!workDir.isEmpty()) {
        process.setWorkingDirectory(workDir);
    }
    process.start(program, args);
    if (!process.waitForStarted(30000)) {
        result.err = "cannot start " + program.toUtf8();
        return result;
    }
    if (!input.isEmpty()) {
        process.write(input);
    }
    process.closeWriteChannel();
    process.waitForFinished(600000);
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

// Runs a shell command line (for pipes); fails the test when it fails.
inline QByteArray shell(const QString &command, const QString &workDir = QString())
{
    const ToolResult r = run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command}, workDir);
    if (!r.ok()) {
        qWarning("command failed (%d): %s\n%s", r.exitCode, qPrintable(command), r.err.constData());
    }
    return r.ok() ? r.out : QByteArray();
}

inline bool hasTool(const QString &name)
{
    return !QStandardPaths::findExecutable(name).isEmpty()
        || !QStandardPaths::findExecutable(name, {QStringLiteral("/usr/lib/qt6/libexec")}).isEmpty();
}

inline QString rccTool()
{
    const QString fromPath = QStandardPaths::findExecutable(QStringLiteral("rcc"), {QStringLiteral("/usr/lib/qt6/libexec")});
    return fromPath.isEmpty() ? QStandardPaths::findExecutable(QStringLiteral("rcc")) : fromPath;
}

inline bool writeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Every entry below dir as "path" -> entry, paths relative to the root
// without a leading "/".
inline QMap<QString, const LumArchiveEntry *> flatten(const LumArchiveDirectory *dir, const QString &prefix = QString())
{
    QMap<QString, const LumArchiveEntry *> result;
    const QStringList names = dir->entries();
    for (const QString &name : names) {
        const LumArchiveEntry *e = dir->entry(name);
        const QString path = prefix.isEmpty() ? name : prefix + QLatin1Char('/') + name;
        result.insert(path, e);
        if (e->isDirectory()) {
            result.insert(flatten(static_cast<const LumArchiveDirectory *>(e), path));
        }
    }
    return result;
}

// A directory tree on disk as "relative path" -> contents ("<dir>" for
// directories, "-> target" for links), for comparing extractions.
inline QMap<QString, QByteArray> diskTree(const QString &root)
{
    QMap<QString, QByteArray> result;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        const QString rel = QDir(root).relativeFilePath(info.filePath());
        if (info.isSymLink()) {
            result.insert(rel, "-> " + QFile::encodeName(info.symLinkTarget()));
        } else if (info.isDir()) {
            result.insert(rel, "<dir>");
        } else {
            result.insert(rel, readFile(info.filePath()));
        }
    }
    return result;
}

} // namespace LumTest

#endif

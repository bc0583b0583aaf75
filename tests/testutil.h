#ifndef LUM_TESTUTIL_H
#define LUM_TESTUTIL_H

// Small helpers shared by the test programs: running the peer tools that
// make fixtures and check our output, walking an archive's tree and one on
// disk, and crafting tar records. What only one format's programs share is
// in its own testutil_<format>.h, which includes this one.

#include <lumarchive.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <initializer_list>

#include <QBuffer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QIODevice>
#include <QMap>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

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

// ThreadSanitizer loses what orders the pool's threads after the first
// fork() that happens while they exist. A test program that forks peer tools
// after using the pool calls this in initTestCase(), so that its first fork
// comes before any pool thread starts.
inline void forkBeforePoolThreads()
{
    run(QStringLiteral("true"), {});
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

// Whether the tests run under ThreadSanitizer, which reports threads made
// after fork() as its own failure: a process that has run a tool (QProcess
// forks with the memory shared until exec) or a forked child may start no
// more threads there.
inline bool underThreadSanitizer()
{
#if defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    return true;
#endif
#endif
    return false;
}

inline bool hasTool(const QString &name)
{
    return !QStandardPaths::findExecutable(name).isEmpty()
        || !QStandardPaths::findExecutable(name, {QStringLiteral("/usr/lib/qt6/libexec")}).isEmpty();
}

// The first of the given peer tools that is not installed, or an empty
// text when all are.
inline QString missingTool(std::initializer_list<const char *> names)
{
    for (const char *name : names) {
        if (!hasTool(QLatin1String(name))) {
            return QLatin1String(name);
        }
    }
    return QString();
}

inline QString rccTool()
{
    const QString fromPath =
        QStandardPaths::findExecutable(QStringLiteral("rcc"), {QStringLiteral("/usr/lib/qt6/libexec")});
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

// How diskTree() shows a link: its resolved absolute target, or its own
// text, which stays the same between two trees.
enum class LinkText { Resolved, AsStored };

// A directory tree on disk as "relative path" -> contents ("<dir>" for
// directories, "-> target" for links), for comparing extractions.
inline QMap<QString, QByteArray> diskTree(const QString &root, LinkText links = LinkText::Resolved)
{
    QMap<QString, QByteArray> result;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        const QString rel = QDir(root).relativeFilePath(info.filePath());
        if (info.isSymLink() && links == LinkText::AsStored) {
            char target[4096];
            const ssize_t n = ::readlink(QFile::encodeName(info.filePath()).constData(), target, sizeof(target));
            result.insert(rel, "-> " + QByteArray(target, n > 0 ? int(n) : 0));
        } else if (info.isSymLink()) {
            result.insert(rel, "-> " + QFile::encodeName(info.symLinkTarget()));
        } else if (info.isDir()) {
            result.insert(rel, "<dir>");
        } else {
            result.insert(rel, readFile(info.filePath()));
        }
    }
    return result;
}

// A buffer that cannot grow beyond `limit` bytes, as a file on a full disk:
// a write reaching past it stores what fits and fails.
class LimitedBuffer : public QBuffer
{
public:
    LimitedBuffer(QByteArray *data, qint64 limit)
        : QBuffer(data)
        , m_limit(limit)
    {
    }

protected:
    qint64 writeData(const char *data, qint64 size) override
    {
        const qint64 fits = qBound<qint64>(0, m_limit - pos(), size);
        const qint64 written = fits > 0 ? QBuffer::writeData(data, fits) : 0;
        if (written == size) {
            return written;
        }
        setErrorString(QStringLiteral("No space left on device"));
        return written > 0 ? written : -1;
    }

private:
    qint64 m_limit;
};

// Bytes handed out as a pipe gives them: in order, no size, no seeking, and
// at most chunk bytes a read.
class SequentialDevice : public QIODevice
{
public:
    explicit SequentialDevice(const QByteArray &bytes, qint64 chunk = std::numeric_limits<qint64>::max())
        : m_bytes(bytes)
        , m_chunk(chunk)
    {
    }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return m_bytes.size() - m_pos + QIODevice::bytesAvailable(); }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 n = std::min({maxSize, qint64(m_bytes.size()) - m_pos, m_chunk});
        if (n > 0) {
            memcpy(data, m_bytes.constData() + m_pos, size_t(n));
        }
        m_pos += n;
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_bytes;
    qint64 m_pos = 0;
    qint64 m_chunk;
};

// Skips the running test when a peer tool is missing, so that the tests on
// crafted input of the same program still run.
#define LUM_REQUIRE_TOOL(name)                                                                                         \
    do {                                                                                                               \
        if (!LumTest::hasTool(QStringLiteral(name)))                                                                   \
            QSKIP("needs the tool " name);                                                                             \
    } while (false)

// CRC-32 as zip, gzip and 7z use it.
inline quint32 crc32(QByteArrayView data)
{
    static const auto table = [] {
        std::array<quint32, 256> t{};
        for (quint32 i = 0; i < 256; ++i) {
            quint32 c = i;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            t[i] = c;
        }
        return t;
    }();
    quint32 crc = 0xFFFFFFFFu;
    for (const char ch : data) {
        crc = table[(crc ^ quint8(ch)) & 0xFF] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFu;
}

// Bytes for codec tests by kind: "text" (words on lines), "far" (noise
// that comes again 40000 bytes on, beyond deflate's 32 KiB reach), "long"
// (runs far longer than deflate's 258-byte matches), "one" (a byte) and
// "empty"; "mixed" is noise and text, more than a PPMd model of 1 MiB
// holds; size is what "text" and "noise" are cut to.
inline QByteArray codecSample(const QString &kind, qsizetype size = 300000)
{
    quint32 x = 7;
    const auto next = [&x] {
        x = x * 1103515245u + 12345u;
        return x >> 16;
    };
    QByteArray out;
    if (kind == QLatin1String("text")) {
        static const char *words[] = {"alpha", "beta", "gamma", "delta", "archive", "stream", "model", "the", "of"};
        while (out.size() < size) {
            out += words[next() % 9];
            out += next() % 9 ? ' ' : '\n';
        }
        out.truncate(size);
    } else if (kind == QLatin1String("noise")) {
        out.resize(size);
        for (char &c : out) {
            c = char(next());
        }
    } else if (kind == QLatin1String("far")) {
        const QByteArray block = codecSample(QStringLiteral("noise"), 40000);
        out = block + "gap" + block + codecSample(QStringLiteral("noise"), 3000) + block.left(5000);
    } else if (kind == QLatin1String("long")) {
        out = QByteArray("abc").repeated(40000) + 'Z' + QByteArray(70000, '\0') + "end";
    } else if (kind == QLatin1String("mixed")) {
        out = codecSample(QStringLiteral("noise"), 1200000) + codecSample(QStringLiteral("text"), 600000);
    } else if (kind == QLatin1String("one")) {
        out = "Q";
    }
    return out;
}

// Has 7zz put data, as the file name in dir, into the archive archiveName
// there with options ("-tzip", "-mm=Deflate64", ...); its path, or an empty
// string when the tool failed.
inline QString sevenZipArchiveOf(const QString &dir, const QString &archiveName, const QString &name,
                                 const QByteArray &data, const QStringList &options)
{
    const QString archive = dir + QLatin1Char('/') + archiveName;
    QFile::remove(archive);
    if (!writeFile(dir + QLatin1Char('/') + name, data)) {
        return QString();
    }
    const ToolResult made =
        run(QStringLiteral("7zz"), QStringList{QStringLiteral("a"), QStringLiteral("-bd")} + options << archive << name,
            dir);
    return made.ok() ? archive : QString();
}

// A pax record "len key=value\n"; len counts itself.
inline QByteArray paxRecord(const QByteArray &key, const QByteArray &value)
{
    const QByteArray body = ' ' + key + '=' + value + '\n';
    qsizetype length = body.size() + 1;
    while (QByteArray::number(length).size() + body.size() != length) {
        ++length;
    }
    return QByteArray::number(length) + body;
}

// Data padded with zeros to whole tar blocks of 512 bytes.
inline QByteArray padded(QByteArray data)
{
    if (data.size() % 512) {
        data.append(QByteArray(512 - data.size() % 512, '\0'));
    }
    return data;
}

// Permission bits as octal text ("0644"), for readable failures.
inline QString permText(mode_t mode)
{
    return QStringLiteral("0%1").arg(uint(mode & 07777), 0, 8);
}

// The owner and group of path itself (not a link's target); -2 when it
// cannot be looked at.
inline uid_t ownerOf(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_uid : uid_t(-2);
}

inline gid_t groupOf(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_gid : gid_t(-2);
}

// As diskTree(), with each entry's lstat() mode and modification time
// (seconds) in front: "0100644 1700000000 contents".
inline QMap<QString, QByteArray> diskTreeWithMeta(const QString &root, bool withTimes = true)
{
    QMap<QString, QByteArray> result = diskTree(root);
    for (auto it = result.begin(); it != result.end(); ++it) {
        struct stat st;
        const QByteArray path = QFile::encodeName(root + QLatin1Char('/') + it.key());
        if (::lstat(path.constData(), &st) != 0) {
            continue;
        }
        QByteArray meta = "0" + QByteArray::number(uint(st.st_mode), 8);
        if (withTimes && !S_ISLNK(st.st_mode)) {
            meta += ' ' + QByteArray::number(qint64(st.st_mtime));
        }
        it.value() = meta + ' ' + it.value();
    }
    return result;
}

} // namespace LumTest

#endif

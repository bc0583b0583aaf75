#ifndef LUM_TESTUTIL_CORE_H
#define LUM_TESTUTIL_CORE_H

// Helpers shared by the archive model's test programs: a small recording
// format, trees packed by the peer tools, and progress logs.

#include "testutil.h"

#include <lum7zip.h>
#include <lumar.h>
#include <lumarchive.h>
#include <lumrcc.h>
#include <lumtar.h>
#include <lumzip.h>

#include <QBuffer>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <tuple>

#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace LumTest {

struct Call {
    QString slot;
    QString name;
    qint64 size = 0;
    mode_t perm = 0;
    QDateTime mtime = QDateTime();
    QString user = QString();
    QString target = QString();
};

// Records every writing call; the bytes go to the device. Reading builds
// nothing: tests install entries themselves.
class RecordingArchive : public LumArchive
{
public:
    explicit RecordingArchive(const QString &fileName)
        : LumArchive(fileName)
    {
    }
    explicit RecordingArchive(QIODevice *dev)
        : LumArchive(dev)
    {
    }
    ~RecordingArchive() override
    {
        if (isOpen()) {
            close();
        }
    }

    using LumArchive::findOrCreate;
    using LumArchive::findOrCreateParent;
    using LumArchive::reportProgress;
    using LumArchive::rootDir;
    using LumArchive::setErrorString;

    QList<Call> calls;
    bool refusePrepare = false;
    bool failOpen = false;
    // closeArchive() writes a trailer, as real formats do.
    QByteArray trailer;

protected:
    bool openArchive(QIODevice::OpenMode) override { return !failOpen; }
    bool closeArchive() override
    {
        return trailer.isEmpty() || !(mode() & QIODevice::WriteOnly) || device()->write(trailer) == trailer.size();
    }
    bool doWriteDir(const QString &name, const QString &user, const QString &, mode_t perm, const QDateTime &,
                    const QDateTime &mtime, const QDateTime &) override
    {
        calls.append({QStringLiteral("dir"), name, 0, perm, mtime, user});
        return true;
    }
    bool doWriteSymLink(const QString &name, const QString &target, const QString &user, const QString &, mode_t perm,
                        const QDateTime &, const QDateTime &mtime, const QDateTime &) override
    {
        calls.append({QStringLiteral("link"), name, 0, perm, mtime, user, target});
        return true;
    }
    bool doPrepareWriting(const QString &name, const QString &user, const QString &, qint64 size, mode_t perm,
                          const QDateTime &, const QDateTime &mtime, const QDateTime &) override
    {
        calls.append({QStringLiteral("prepare"), name, size, perm, mtime, user});
        if (refusePrepare) {
            setErrorString(QStringLiteral("refused"));
        }
        return !refusePrepare;
    }
    bool doWriteData(const char *data, qint64 size) override
    {
        calls.append({QStringLiteral("data"), QString(), size, 0});
        return LumArchive::doWriteData(data, size);
    }
    bool doFinishWriting(qint64 size) override
    {
        calls.append({QStringLiteral("finish"), QString(), size, 0});
        return true;
    }
};

// A file entry whose bytes come from a buffer of the test, so extraction can
// be tried on trees that no real format would produce.
class BufferFile : public LumArchiveFile
{
public:
    BufferFile(LumArchive *archive, const QString &name, int perm, const QByteArray &bytes, qint64 pos,
               const QString &link = QString())
        : LumArchiveFile(archive, name, perm, QDateTime(), QString(), QString(), link, pos, bytes.size())
        , m_bytes(bytes)
    {
    }
    QByteArray data() const override { return m_bytes; }
    QIODevice *createDevice() const override
    {
        auto *buffer = new QBuffer;
        buffer->setData(m_bytes);
        buffer->open(QIODevice::ReadOnly);
        return buffer;
    }

private:
    QByteArray m_bytes;
};

inline LumArchiveDirectory *newDir(LumArchive *a, const QString &name)
{
    return new LumArchiveDirectory(a, name, 040755, QDateTime(), QString(), QString(), QString());
}

// Even seconds, so that a zip's two-second DOS time keeps them.
inline qint64 storedTime(int index)
{
    return 981201600 + index * 7200;
}

inline bool setTime(const QString &path, qint64 seconds)
{
    const timespec times[2] = {{time_t(seconds), 0}, {time_t(seconds), 0}};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

// Names directly below dir, for the tools' command lines.
inline QStringList topNames(const QString &dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

inline std::unique_ptr<LumArchive> archiveFor(const QString &format, const QString &file)
{
    if (format == QLatin1String("tar")) {
        return std::make_unique<LumTar>(file, QStringLiteral("application/x-tar"));
    }
    if (format == QLatin1String("zip")) {
        return std::make_unique<LumZip>(file);
    }
    return std::make_unique<Lum7Zip>(file);
}

// Packs the tree at src into file: "ours" with our writer's addLocalDirectory,
// "tools" with GNU tar, Info-ZIP or 7-Zip. Empty on success, else why not.
inline QString packTree(const QString &format, const QString &maker, const QString &src, const QString &file)
{
    if (maker == QLatin1String("ours")) {
        const std::unique_ptr<LumArchive> writer = archiveFor(format, file);
        if (!writer->open(QIODevice::WriteOnly) || !writer->addLocalDirectory(src, QString()) || !writer->close()) {
            return writer->errorString();
        }
        return QString();
    }
    const QStringList names = topNames(src);
    LumTest::ToolResult r;
    if (format == QLatin1String("tar")) {
        r = LumTest::run(QStringLiteral("tar"), QStringList{QStringLiteral("-cf"), file} + names, src);
    } else if (format == QLatin1String("zip")) {
        r = LumTest::run(QStringLiteral("zip"), QStringList{QStringLiteral("-qry"), file} + names, src);
    } else {
        r = LumTest::run(QStringLiteral("7zz"), QStringList{QStringLiteral("a"), QStringLiteral("-snl"), file} + names,
                         src);
    }
    return r.ok() ? QString() : QString::fromLocal8Bit(r.err);
}

// A tree of many files, some larger than a copy chunk, for the thread and
// progress tests.
inline bool makeWideTree(const QString &root)
{
    for (int i = 0; i < 40; ++i) {
        const QString dir = root + QStringLiteral("/d%1").arg(i % 5);
        QByteArray data;
        for (int k = 0; k < (i % 7 == 0 ? 40000 : 300) * (i + 1); ++k) {
            data += char('a' + (k * 31 + i) % 26);
        }
        const QString path = dir + QStringLiteral("/f%1").arg(i);
        if (!LumTest::writeFile(path, data) || ::chmod(QFile::encodeName(path).constData(), i % 2 ? 0640 : 0755) != 0
            || !setTime(path, storedTime(i))) {
            return false;
        }
    }
    // Even seconds for the directories too: a zip may keep its two-second
    // DOS time only.
    for (int i = 0; i < 5; ++i) {
        if (!setTime(root + QStringLiteral("/d%1").arg(i), storedTime(50 + i))) {
            return false;
        }
    }
    return QFile::link(QStringLiteral("d1/f1"), root + QStringLiteral("/link"));
}

inline qint64 regularBytes(const QString &root)
{
    qint64 total = 0;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        total += it.nextFileInfo().size();
    }
    return total;
}

struct ProgressLog {
    QList<std::pair<qint64, qint64>> calls;
    int cancelAt = -1; // the call (0-based) that returns false; -1: never

    LumArchive::ProgressHandler handler()
    {
        return [this](qint64 done, qint64 total) {
            calls.append({done, total});
            return cancelAt < 0 || calls.size() <= cancelAt;
        };
    }
    // Empty when the calls were monotonic and ended with done == total.
    QString check(qint64 expectedTotal) const
    {
        if (calls.isEmpty()) {
            return QStringLiteral("no call");
        }
        for (qsizetype i = 0; i < calls.size(); ++i) {
            if (calls.at(i).second != expectedTotal) {
                return QStringLiteral("total %1 at call %2, expected %3")
                    .arg(calls.at(i).second)
                    .arg(i)
                    .arg(expectedTotal);
            }
            if (i > 0 && calls.at(i).first < calls.at(i - 1).first) {
                return QStringLiteral("done went back at call %1").arg(i);
            }
        }
        if (calls.last().first != expectedTotal) {
            return QStringLiteral("last done %1, expected %2").arg(calls.last().first).arg(expectedTotal);
        }
        // About one call per 64 KiB, the first and the last.
        if (calls.size() > expectedTotal / 65536 + 3) {
            return QStringLiteral("%1 calls for %2 bytes").arg(calls.size()).arg(expectedTotal);
        }
        return QString();
    }
};

} // namespace LumTest

#endif

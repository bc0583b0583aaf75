#ifndef LUM_TESTUTIL_7Z_H
#define LUM_TESTUTIL_7Z_H

// Helpers shared by the 7z test programs: crafted archives, 7-Zip's own
// listing to compare with, and child processes under a memory limit.

#include "testutil.h"

#include <Lum7Zip>

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QtEndian>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QTest>
#include <QThreadPool>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include <csignal>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace LumTest {

inline QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

inline QByteArray le(quint64 v, int n)
{
    QByteArray b;
    for (int i = 0; i < n; ++i) {
        b.append(char(v >> (8 * i)));
    }
    return b;
}

// "Path" -> the fields of one item of `7zz l -slt`.
inline QMap<QString, QMap<QString, QString>> sevenZipListing(const QString &archive)
{
    QMap<QString, QMap<QString, QString>> items;
    const ToolResult r = run(QStringLiteral("7zz"), {QStringLiteral("l"), QStringLiteral("-slt"), archive});
    if (!r.ok()) {
        return items;
    }
    const QString text = QString::fromUtf8(r.out);
    const qsizetype start = text.indexOf(QLatin1String("\n----------\n"));
    const QStringList blocks = text.mid(start + 12).split(QLatin1String("\n\n"), Qt::SkipEmptyParts);
    for (const QString &block : blocks) {
        QMap<QString, QString> fields;
        for (const QString &line : block.split(QLatin1Char('\n'))) {
            const qsizetype eq = line.indexOf(QLatin1String(" = "));
            if (eq > 0) {
                fields.insert(line.left(eq), line.mid(eq + 3));
            } else if (line.endsWith(QLatin1String(" ="))) {
                fields.insert(line.chopped(2), QString());
            }
        }
        if (fields.contains(QStringLiteral("Path"))) {
            items.insert(fields.value(QStringLiteral("Path")), fields);
        }
    }
    return items;
}

inline QString permissionText(const LumArchiveEntry *e)
{
    const mode_t mode = e->permissions();
    QString text(10, QLatin1Char('-'));
    if ((mode & 0170000) == 0120000) {
        text[0] = QLatin1Char('l');
    } else if (e->isDirectory()) {
        text[0] = QLatin1Char('d');
    }
    const char *letters = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i) {
        if (mode & (0400 >> i)) {
            text[i + 1] = QLatin1Char(letters[i]);
        }
    }
    return text;
}

// Our tree must show what 7-Zip lists: the same paths, kinds, sizes,
// permissions and modification times (whole seconds).
inline void compareWithListing(const LumArchiveDirectory *root, const QString &archive)
{
    const auto listing = sevenZipListing(archive);
    const auto entries = flatten(root);
    QVERIFY(!listing.isEmpty());
    QCOMPARE(QStringList(entries.keys()), QStringList(listing.keys()));
    for (auto it = listing.cbegin(); it != listing.cend(); ++it) {
        const LumArchiveEntry *e = entries.value(it.key());
        const QMap<QString, QString> &f = it.value();
        const QString attributes = f.value(QStringLiteral("Attributes"));
        QCOMPARE(e->isDirectory(), attributes.startsWith(QLatin1Char('D')));
        QCOMPARE(permissionText(e), attributes.section(QLatin1Char(' '), -1));
        QCOMPARE(e->date().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
                 f.value(QStringLiteral("Modified")).left(19));
        if (e->isFile()) {
            const auto *file = static_cast<const LumArchiveFile *>(e);
            const qint64 size = f.value(QStringLiteral("Size")).toLongLong();
            if (e->symLinkTarget().isEmpty()) {
                QCOMPARE(file->size(), size);
                QCOMPARE(file->data().size(), size);
            } else {
                QCOMPARE(qint64(e->symLinkTarget().toUtf8().size()), size);
            }
        }
    }
}

// Times outside what 32 bits of seconds since 1970 hold, to the millisecond:
// the touch(1) argument and the instant it names.
inline void addTimeRows()
{
    QTest::addColumn<QString>("touched");
    QTest::addColumn<QDateTime>("expected");
    QTest::newRow("1960") << QStringLiteral("1960-05-01 12:00:00.123 UTC")
                          << QDateTime(QDate(1960, 5, 1), QTime(12, 0, 0, 123), Qt::UTC);
    QTest::newRow("2200") << QStringLiteral("2200-05-01 12:00:00.123 UTC")
                          << QDateTime(QDate(2200, 5, 1), QTime(12, 0, 0, 123), Qt::UTC);
}

// The plain (not encoded) header of a 7z archive: where it starts and how
// long it is, as the start header says.
inline qint64 headerStart(const QByteArray &archive)
{
    return 32 + qFromLittleEndian<qint64>(archive.constData() + 12);
}

inline qint64 headerSize(const QByteArray &archive)
{
    return qFromLittleEndian<qint64>(archive.constData() + 20);
}

// Puts the CRCs of the start header right after the header was patched.
inline void fixHeaderCrcs(QByteArray &archive)
{
    qToLittleEndian<quint32>(LumTest::crc32(archive.mid(headerStart(archive), headerSize(archive))),
                             archive.data() + 28);
    qToLittleEndian<quint32>(LumTest::crc32(archive.mid(12, 20)), archive.data() + 8);
}

inline QString sevenZip()
{
    return QStringLiteral("7zz");
}

// The address and thread sanitizers reserve more address space than the
// limits of the memory tests allow.
inline bool underSanitizer()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#endif
#endif
    return false;
}

// Runs body in a forked child whose address space may grow by at most
// extra bytes beyond what it has at the start; the child's exit code (the
// result of body), or -1 when it did not exit normally.
// Lets this process map at most extra bytes more than it has now.
inline void limitAddressSpace(qint64 extra)
{
    long pages = 0;
    if (FILE *f = fopen("/proc/self/statm", "r")) {
        if (fscanf(f, "%ld", &pages) != 1) {
            pages = 0;
        }
        fclose(f);
    }
    const rlim_t limit = rlim_t(pages) * rlim_t(sysconf(_SC_PAGE_SIZE)) + rlim_t(extra);
    const rlimit rl{limit, limit};
    setrlimit(RLIMIT_AS, &rl);
}

// A small archive whose bytes must survive a failed rewrite.
inline bool writeOldArchive(const QString &archive)
{
    Lum7Zip zip(archive);
    return zip.open(QIODevice::WriteOnly) && zip.writeFile(QStringLiteral("old"), "the old archive") && zip.close();
}

// Runs body in a child process; its result, or -1 when the child crashed.
inline int inChild(const std::function<int()> &body)
{
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline int inLimitedChild(qint64 extra, const std::function<int()> &body)
{
    return inChild([extra, &body] {
        limitAddressSpace(extra);
        return body();
    });
}

// Text that compresses fast and well: lines of words from a fixed list.
inline QByteArray wordText(qsizetype size, quint32 seed)
{
    static const char *words[] = {"alpha",   "beta", "gamma", "delta",  "epsilon", "zeta", "eta",
                                  "theta",   "iota", "kappa", "lambda", "mu",      "nu",   "xi",
                                  "omicron", "pi",   "rho",   "sigma",  "tau"};
    QByteArray out;
    out.reserve(size + 16);
    quint32 x = seed;
    while (out.size() < size) {
        x = x * 1103515245u + 12345u;
        out += words[(x >> 16) % 19];
        out += (x & 0x700) ? ' ' : '\n';
    }
    out.resize(size);
    return out;
}

// The source tree given to 7-Zip: text, empty files and folders, deep
// paths, Unicode names, links and x86 code; fails the test when a tool is missing.
inline void makeSevenZipSource(const QString &src)
{
    for (const char *tool : {"7zz", "bsdtar"}) {
        if (!hasTool(QString::fromLatin1(tool))) {
            QFAIL(qPrintable(QStringLiteral("%1 is needed").arg(QString::fromLatin1(tool))));
        }
    }
    const QString t = src + QStringLiteral("/tree");
    QVERIFY(writeFile(t + QStringLiteral("/hello.txt"), "hello, 7z\n"));
    QVERIFY(writeFile(t + QStringLiteral("/empty"), QByteArray()));
    QVERIFY(writeFile(t + QStringLiteral("/a/b/c/deep.txt"), QByteArray(5000, 'd') + "end"));
    QVERIFY(writeFile(t + QStringLiteral("/a/sibling.txt"), "sibling"));
    QVERIFY(writeFile(t + QString::fromUtf8("/ünïcödé/日本語 – ☃.txt"), QString::fromUtf8("snow ☃").toUtf8()));
    QVERIFY(QDir().mkpath(t + QStringLiteral("/emptydir")));
    QVERIFY(QDir().mkpath(t + QStringLiteral("/a/b/emptier")));
    QByteArray text;
    for (int i = 0; i < 20000; ++i) {
        text += QByteArray::number(i * 7919) + (i % 13 ? " " : "\n");
    }
    QVERIFY(writeFile(t + QStringLiteral("/numbers.txt"), text));
    // x86 machine code, so that 7-Zip applies its branch converters.
    QFile self(QCoreApplication::applicationFilePath());
    QVERIFY(self.open(QIODevice::ReadOnly));
    QVERIFY(writeFile(t + QStringLiteral("/prog.elf"), self.read(3 << 20)));
    QVERIFY(QFile::link(QStringLiteral("hello.txt"), t + QStringLiteral("/link")));
    QVERIFY(QFile::link(QStringLiteral("c/deep.txt"), t + QStringLiteral("/a/b/deep-link")));
    QFile::setPermissions(t + QStringLiteral("/hello.txt"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ReadOther);
}

// The scratch folder of a 7z test program; prepare() makes the source tree
// given to 7-Zip in it.
class SevenZipFixture
{
protected:
    void prepare()
    {
        QVERIFY(m_tmp.isValid());
        m_src = m_tmp.filePath(QStringLiteral("src"));
        makeSevenZipSource(m_src);
    }

    QTemporaryDir m_tmp;
    QString m_src; // the source tree given to 7-Zip
};

} // namespace LumTest

#endif

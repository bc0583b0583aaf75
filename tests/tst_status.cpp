// How failures reach the caller: the kind a damaged codec stream gives,
// the reason a worker's read failed, and what the writing calls say when
// the archive is not in a state to take them.

#include "testutil.h"
#include "testutil_zip.h"

#include <Lum7Zip>
#include <LumAr>
#include <LumTar>
#include <LumZip>

#include <QBuffer>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>

using namespace LumTest;

class TstStatus : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void damaged7zCoder_data();
    void damaged7zCoder();
    void workerReadFailureKeepsReason_data();
    void workerReadFailureKeepsReason();
    void writingState_data();
    void writingState();
    void refusedWriteInFormatWords_data();
    void refusedWriteInFormatWords();
    void failureNamesFileAndReason_data();
    void failureNamesFileAndReason();

private:
    QTemporaryDir m_tmp;
    QString m_src;
};

namespace {

// Several files big enough to go to extraction workers, and text that
// compresses well so that damage lands inside the coded data.
QByteArray lines(int count, int seed)
{
    QByteArray out;
    for (int i = 0; i < count; ++i) {
        out += QByteArray::number(i * 7919 + seed) + " lorem ipsum dolor sit amet\n";
    }
    return out;
}

// A seekable buffer that takes bytes up to a limit and then only part of a
// write, without a reason of its own, as a full disk that says nothing.
class FullBuffer : public QBuffer
{
public:
    explicit FullBuffer(qint64 limit)
        : m_limit(limit)
    {
    }

protected:
    qint64 writeData(const char *data, qint64 len) override
    {
        return QBuffer::writeData(data, qBound<qint64>(0, m_limit - pos(), len));
    }

private:
    qint64 m_limit;
};

std::unique_ptr<LumArchive> archiveOn(const QString &format, const QString &file, QIODevice *device = nullptr)
{
    if (format == QLatin1String("tar.gz")) {
        return std::make_unique<LumTar>(file, QStringLiteral("application/x-gzip"));
    }
    if (format == QLatin1String("tar")) {
        return device ? std::make_unique<LumTar>(device) : std::make_unique<LumTar>(file);
    }
    if (format == QLatin1String("zip")) {
        return device ? std::make_unique<LumZip>(device) : std::make_unique<LumZip>(file);
    }
    if (format == QLatin1String("ar")) {
        return std::make_unique<LumAr>(file);
    }
    return device ? std::make_unique<Lum7Zip>(device) : std::make_unique<Lum7Zip>(file);
}

QByteArray noise(int size)
{
    QByteArray out(size, Qt::Uninitialized);
    QRandomGenerator(11).fillRange(reinterpret_cast<quint32 *>(out.data()), size / 4);
    return out;
}

// What a failed call left: its result, the kind and the text.
struct Outcome {
    bool ok = true;
    LumArchive::Error kind = LumArchive::NoError;
    QString text;
};

Outcome outcomeOf(const LumArchive &archive, bool ok)
{
    return Outcome{ok, archive.error(), archive.errorString()};
}

// Files of this process cannot grow beyond limit bytes while fn runs, as on
// a full disk; the write that would go past it fails with EFBIG.
template<typename Fn>
void withFileSizeLimit(qint64 limit, Fn fn)
{
    struct rlimit old;
    ::getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit limited = old;
    limited.rlim_cur = rlim_t(limit);
    const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &limited);
    fn();
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldHandler);
}

} // namespace

void TstStatus::initTestCase()
{
    QVERIFY(m_tmp.isValid());
    m_src = m_tmp.filePath(QStringLiteral("src"));
    QVERIFY(QDir().mkpath(m_src + QStringLiteral("/tree")));
    for (int i = 0; i < 4; ++i) {
        QVERIFY(writeFile(m_src + QStringLiteral("/tree/f%1.txt").arg(i), lines(20000, i)));
    }
}

void TstStatus::damaged7zCoder_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<qint64>("memoryLimit");
    for (const char *method : {"LZMA", "LZMA2", "BZip2", "Deflate"}) {
        QTest::addRow("%s, decoded while opening", method) << QString::fromLatin1(method) << (qint64(512) << 20);
        QTest::addRow("%s, decoded when read", method) << QString::fromLatin1(method) << qint64(1);
    }
}

// Damage inside a coder's stream is damaged data, whichever coder meets it,
// and whether the archive decodes it while opening or when it is read.
void TstStatus::damaged7zCoder()
{
    LUM_REQUIRE_TOOL("7zz");
    QFETCH(QString, method);
    QFETCH(qint64, memoryLimit);
    const QString archive = m_tmp.filePath(QStringLiteral("damaged-%1.7z").arg(method));
    QFile::remove(archive);
    QVERIFY(run(QStringLiteral("7zz"),
                {QStringLiteral("a"), QStringLiteral("-bd"), QStringLiteral("-mhc=off"), QStringLiteral("-ms=off"),
                 QStringLiteral("-m0=") + method, archive, QStringLiteral("tree/f0.txt")},
                m_src)
                .ok());
    QByteArray bytes = readFile(archive);
    // The packed stream starts after the 32-byte signature header.
    for (int i = 200; i < 260; ++i) {
        bytes[i] = char(bytes[i] ^ 0x5A);
    }
    QBuffer buffer(&bytes);
    Lum7Zip zip(&buffer);
    zip.setMemoryLimit(memoryLimit);
    QVERIFY(zip.open(QIODevice::ReadOnly));
    const LumArchiveFile *file = zip.directory()->file(QStringLiteral("tree/f0.txt"));
    QVERIFY(file);
    QVERIFY(file->data().isEmpty());
    QCOMPARE(zip.error(), LumArchive::CorruptDataError);
    const QString out = m_tmp.filePath(QStringLiteral("out-%1-%2").arg(method).arg(memoryLimit));
    QVERIFY(QDir().mkpath(out));
    zip.setThreadCount(4);
    QVERIFY(!zip.directory()->copyTo(out));
    QCOMPARE(zip.error(), LumArchive::CorruptDataError);
    QVERIFY2(zip.errorString().contains(QLatin1String("f0.txt")), qPrintable(zip.errorString()));
}

void TstStatus::workerReadFailureKeepsReason_data()
{
    QTest::addColumn<int>("threads");
    QTest::newRow("one thread") << 1;
    QTest::newRow("four threads") << 4;
}

// A file whose bytes fail their CRC, extracted on workers, reports the
// format's reason with the entry's name, as one thread does.
void TstStatus::workerReadFailureKeepsReason()
{
    QFETCH(int, threads);
    QByteArray bytes;
    {
        QBuffer buffer(&bytes);
        LumZip zip(&buffer);
        zip.setCompression(LumZip::Stored);
        QVERIFY(zip.open(QIODevice::WriteOnly));
        for (int i = 0; i < 4; ++i) {
            QVERIFY(zip.writeFile(QStringLiteral("f%1.txt").arg(i), lines(2000, i)));
        }
        QVERIFY(zip.close());
    }
    // Stored data: one changed byte in f2's bytes fails only its CRC.
    const qsizetype at = bytes.indexOf(lines(2000, 2).mid(1000, 40));
    QVERIFY(at > 0);
    bytes[at] = char(bytes[at] ^ 1);
    QBuffer buffer(&bytes);
    LumZip zip(&buffer);
    zip.setThreadCount(threads);
    QVERIFY(zip.open(QIODevice::ReadOnly));
    const QString out = m_tmp.filePath(QStringLiteral("crc-%1").arg(threads));
    QVERIFY(QDir().mkpath(out));
    QVERIFY(!zip.directory()->copyTo(out));
    QCOMPARE(zip.error(), LumArchive::CorruptDataError);
    QVERIFY2(zip.errorString().contains(QLatin1String("f2.txt")), qPrintable(zip.errorString()));
    QVERIFY(!QFile::exists(out + QStringLiteral("/f2.txt")));
    QCOMPARE(readFile(out + QStringLiteral("/f1.txt")), lines(2000, 1));
}

void TstStatus::writingState_data()
{
    QTest::addColumn<QString>("format");
    QTest::newRow("tar") << QStringLiteral("tar");
    QTest::newRow("zip") << QStringLiteral("zip");
}

// Each writing call checks the archive's state once: a failed write ends
// the writing for good with its first reason, data needs a file in
// progress, and a closed archive says so.
void TstStatus::writingState()
{
    QFETCH(QString, format);
    const auto make = [&](QIODevice *device) -> std::unique_ptr<LumArchive> {
        if (format == QLatin1String("zip")) {
            return std::make_unique<LumZip>(device);
        }
        return std::make_unique<LumTar>(device);
    };

    QByteArray bytes;
    QBuffer buffer(&bytes);
    std::unique_ptr<LumArchive> archive = make(&buffer);
    QVERIFY(archive->open(QIODevice::WriteOnly));
    QVERIFY(!archive->writeData(QByteArrayView("loose")));
    QCOMPARE(archive->error(), LumArchive::WriteError);
    QCOMPARE(archive->errorString(), QStringLiteral("No file is being written"));
    QVERIFY(!archive->finishWriting(0));
    QCOMPARE(archive->errorString(), QStringLiteral("No file is being written"));
    QVERIFY(archive->writeFile(QStringLiteral("a.txt"), QByteArrayView("a\n")));
    QVERIFY(archive->close());
    QVERIFY(!archive->close());
    QCOMPARE(archive->error(), LumArchive::OpenError);
    QCOMPARE(archive->errorString(), QStringLiteral("Archive already closed"));
    QVERIFY(!archive->writeFile(QStringLiteral("b.txt"), QByteArrayView("b\n")));
    QCOMPARE(archive->error(), LumArchive::WriteError);
    // Each format says it in its own words.
    QCOMPARE(archive->errorString(),
             format == QLatin1String("zip")
                 ? QStringLiteral("Application error: ZIP file must be open before being written into")
                 : QStringLiteral("Application error: TAR file must be open before being written into"));

    // A device that takes no bytes: the first failure stays the reason.
    QByteArray none;
    QBuffer readOnly(&none);
    QVERIFY(readOnly.open(QIODevice::ReadOnly));
    std::unique_ptr<LumArchive> failing = make(&readOnly);
    failing->setThreadCount(1);
    QVERIFY(failing->open(QIODevice::WriteOnly));
    // A format may hold bytes back: some write reaches the device and fails.
    int written = 0;
    while (written < 64 && failing->writeFile(QStringLiteral("f%1").arg(written), lines(2000, written))) {
        ++written;
    }
    QVERIFY(written < 64);
    QCOMPARE(failing->error(), LumArchive::WriteError);
    const QString first = failing->errorString();
    QVERIFY(!first.isEmpty());
    QVERIFY(!failing->writeFile(QStringLiteral("b.txt"), QByteArrayView("b\n")));
    QVERIFY(!failing->writeDir(QStringLiteral("d")));
    QCOMPARE(failing->error(), LumArchive::WriteError);
    QCOMPARE(failing->errorString(), first);
    QVERIFY(!failing->close());
    QCOMPARE(failing->error(), LumArchive::WriteError);
    QCOMPARE(failing->errorString(), first);
}

void TstStatus::refusedWriteInFormatWords_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<bool>("opened");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("text");

    const struct {
        const char *format;
        const char *notOpen;
        const char *readOnly;
    } formats[] = {
        {"tar", "Application error: TAR file must be open before being written into",
         "Application error: attempted to write into non-writable TAR file"},
        {"zip", "Application error: ZIP file must be open before being written into",
         "Application error: attempted to write into non-writable ZIP file"},
        {"7z", "Application error: 7-Zip file must be open before being written into",
         "Application error: attempted to write into non-writable 7-Zip file"},
    };
    for (const auto &f : formats) {
        QTest::addRow("%s, not open", f.format)
            << QString::fromLatin1(f.format) << false << int(LumArchive::WriteError) << QString::fromLatin1(f.notOpen);
        QTest::addRow("%s, read-only", f.format)
            << QString::fromLatin1(f.format) << true << int(LumArchive::WriteError) << QString::fromLatin1(f.readOnly);
    }
    // ar cannot write at all, whatever its state.
    for (const bool opened : {false, true}) {
        QTest::addRow("ar, %s", opened ? "read-only" : "not open")
            << QStringLiteral("ar") << opened << int(LumArchive::UnsupportedError)
            << QStringLiteral("Cannot write to AR file");
    }
}

// The front end refuses a write into an archive that is not writing in the
// format's own words, for every writing call alike, and touches nothing.
void TstStatus::refusedWriteInFormatWords()
{
    QFETCH(QString, format);
    QFETCH(bool, opened);
    QFETCH(int, kind);
    QFETCH(QString, text);
    QTemporaryDir tmp;
    const QString file = tmp.filePath(QStringLiteral("archive.") + format);
    if (format == QLatin1String("ar")) {
        QVERIFY(writeFile(file, "!<arch>\n"));
    } else {
        auto writer = archiveOn(format, file);
        QVERIFY(writer->open(QIODevice::WriteOnly));
        QVERIFY(writer->writeFile(QStringLiteral("kept.txt"), QByteArrayView("kept")));
        QVERIFY(writer->close());
    }
    const QByteArray before = readFile(file);

    auto archive = archiveOn(format, file);
    if (opened) {
        QVERIFY(archive->open(QIODevice::ReadOnly));
    }
    const QList<std::pair<const char *, std::function<bool()>>> calls{
        {"writeFile", [&] { return archive->writeFile(QStringLiteral("new.txt"), QByteArrayView("new")); }},
        {"writeDir", [&] { return archive->writeDir(QStringLiteral("dir")); }},
        {"writeSymLink", [&] { return archive->writeSymLink(QStringLiteral("link"), QStringLiteral("kept.txt")); }},
        {"prepareWriting", [&] { return archive->prepareWriting(QStringLiteral("p.txt"), QString(), QString(), 1); }},
        {"writeData", [&] { return archive->writeData(QByteArrayView("x")); }},
        {"finishWriting", [&] { return archive->finishWriting(1); }},
    };
    for (const auto &[name, call] : calls) {
        QVERIFY2(!call(), name);
        QVERIFY2(archive->error() == LumArchive::Error(kind), name);
        QCOMPARE(archive->errorString(), text);
    }
    if (opened) {
        QVERIFY(archive->close());
    }
    archive.reset();
    QCOMPARE(readFile(file), before);
    QCOMPARE(QDir(tmp.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QFileInfo(file).fileName()});
}

void TstStatus::failureNamesFileAndReason_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("format");
    QTest::addColumn<int>("kind");
    // Besides the archive's path, which the text names where there is one.
    QTest::addColumn<QStringList>("words");

    const QString tooLarge = QString::fromLocal8Bit(std::strerror(EFBIG));
    for (const char *format : {"tar", "tar.gz", "zip", "7z"}) {
        QTest::addRow("%s, disk full", format)
            << QStringLiteral("disk full") << QString::fromLatin1(format) << int(LumArchive::WriteError)
            << QStringList{QStringLiteral("Could not write"), tooLarge};
    }
    for (const char *format : {"tar", "zip", "7z"}) {
        QTest::addRow("%s, device full", format)
            << QStringLiteral("device full") << QString::fromLatin1(format) << int(LumArchive::WriteError)
            << QStringList{QStringLiteral("Could not write the archive's device"),
                           QStringLiteral("The device took no more data")};
    }
    QTest::newRow("tar, more data than announced")
        << QStringLiteral("more data") << QStringLiteral("tar") << int(LumArchive::WriteError)
        << QStringList{QStringLiteral("Cannot write a.txt: more data than the 3 bytes announced")};
    QTest::newRow("tar, negative size") << QStringLiteral("negative size") << QStringLiteral("tar")
                                        << int(LumArchive::WriteError)
                                        << QStringList{QStringLiteral("Cannot write a.txt: its size -5 is negative")};
    // What stands in the way of appending is told, whichever it is.
    QTest::newRow("zip, append to a folder")
        << QStringLiteral("append to a folder") << QStringLiteral("zip") << int(LumArchive::OpenError)
        << QStringList{QStringLiteral("for reading and writing"), QString::fromLocal8Bit(std::strerror(EISDIR))};
    if (::geteuid() != 0) {
        QTest::newRow("zip, append to a read-only file")
            << QStringLiteral("append to a read-only file") << QStringLiteral("zip") << int(LumArchive::OpenError)
            << QStringList{QStringLiteral("for reading and writing"), QString::fromLocal8Bit(std::strerror(EACCES))};
    }
    QTest::newRow("zip, encrypted member")
        << QStringLiteral("read encrypted") << QStringLiteral("zip") << int(LumArchive::PasswordError)
        << QStringList{QStringLiteral("README is encrypted: a password is needed to read it")};
}

// A failure says which file or entry and why, in words: no mode numbers,
// no "Unknown error", no guessed reason.
void TstStatus::failureNamesFileAndReason()
{
    QFETCH(QString, action);
    QFETCH(QString, format);
    QFETCH(int, kind);
    QFETCH(QStringList, words);
    QTemporaryDir tmp;
    const QString file = tmp.filePath(QStringLiteral("archive.") + format);
    // Data that does not compress, so that it reaches the disk whatever
    // the format holds back.
    const QByteArray data = noise(1 << 20);
    QByteArray old;
    Outcome failed;
    if (action == QLatin1String("disk full")) {
        auto archive = archiveOn(format, file);
        QVERIFY(archive->open(QIODevice::WriteOnly));
        withFileSizeLimit(64 * 1024, [&] {
            if (!archive->writeFile(QStringLiteral("big.bin"), data)) {
                failed = outcomeOf(*archive, false);
            }
            const bool closed = archive->close();
            if (failed.ok) {
                failed = outcomeOf(*archive, closed);
            }
        });
        words.prepend(file);
    } else if (action == QLatin1String("device full")) {
        FullBuffer device(64 * 1024);
        QVERIFY(device.open(QIODevice::ReadWrite));
        auto archive = archiveOn(format, QString(), &device);
        QVERIFY(archive->open(QIODevice::WriteOnly));
        const bool wrote = archive->writeFile(QStringLiteral("big.bin"), data);
        const bool closed = archive->close();
        failed = outcomeOf(*archive, wrote && closed);
    } else if (action == QLatin1String("more data") || action == QLatin1String("negative size")) {
        auto archive = archiveOn(format, file);
        QVERIFY(archive->open(QIODevice::WriteOnly));
        const bool more = action == QLatin1String("more data");
        bool ok = archive->prepareWriting(QStringLiteral("a.txt"), QString(), QString(), more ? 3 : -5);
        if (ok) {
            ok = archive->writeData(QByteArrayView("abcd"));
        }
        failed = outcomeOf(*archive, ok);
        QVERIFY(!archive->close());
    } else if (action.startsWith(QLatin1String("append to"))) {
        if (action.endsWith(QLatin1String("folder"))) {
            QVERIFY(QDir().mkdir(file));
        } else {
            QVERIFY(writeFile(file, makeZip({Member{"kept.txt", "kept"}})));
            QVERIFY(QFile::setPermissions(file, QFileDevice::ReadOwner));
            old = readFile(file);
        }
        auto archive = archiveOn(format, file);
        failed = outcomeOf(*archive, archive->open(QIODevice::ReadWrite));
        words.prepend(file);
    } else {
        // Long enough for the cipher's header: only the password is missing.
        Member readme{"README", "secret, longer than a header"};
        readme.flags = 1;
        QVERIFY(writeFile(file, makeZip({readme})));
        old = readFile(file);
        auto archive = archiveOn(format, file);
        QVERIFY(archive->open(QIODevice::ReadOnly));
        const LumArchiveFile *entry = archive->directory()->file(QStringLiteral("README"));
        QVERIFY(entry);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Cannot read README")));
        const QByteArray read = entry->data();
        failed = outcomeOf(*archive, !read.isEmpty());
    }
    QVERIFY(!failed.ok);
    QCOMPARE(int(failed.kind), kind);
    for (const QString &word : std::as_const(words)) {
        QVERIFY2(failed.text.contains(word), qPrintable(failed.text + QLatin1String(" lacks ") + word));
    }
    QVERIFY2(!failed.text.contains(QLatin1String("Unknown error")), qPrintable(failed.text));
    // Nothing was left behind, and what was there stays.
    const QStringList left = QDir(tmp.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    if (!action.startsWith(QLatin1String("append to")) && action != QLatin1String("read encrypted")) {
        QCOMPARE(left, QStringList());
    } else {
        QCOMPARE(left, QStringList{QFileInfo(file).fileName()});
        if (!old.isEmpty()) {
            QCOMPARE(readFile(file), old);
        }
    }
}

QTEST_GUILESS_MAIN(TstStatus)
#include "tst_status.moc"

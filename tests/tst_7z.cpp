// Tests of the 7z reader and writer: archives made by 7-Zip in every
// coding the reader handles, archives we write checked by 7-Zip and
// bsdtar, the writer's exact layout, and crafted hostile headers.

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

using namespace LumTest;

namespace {

QByteArray hex(const char *text)
{
    // Spaces in the text only group the bytes for the reader. They are dropped before fromHex, so
    // "01 04" and "0104" give the same two bytes.
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// Computes the usual CRC-32 with the reflected polynomial, starting from all ones and inverting at
// the end. The expected checksums and the headers built here come from this loop, so they do not
// depend on the CRC code inside the library being tested.
quint32 crc32Of(const QByteArray &data)
{
    quint32 crc = 0xFFFFFFFF;
    for (char c : data) {
        crc ^= uchar(c);
        for (int k = 0; k < 8; ++k) {
            // 0 - (crc & 1) is 0xFFFFFFFF when the lowest bit is set and 0 when it is not, so the
            // polynomial is mixed in exactly when a one is shifted out, without a branch.
            crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
        }
    }
    return ~crc;
}

// The lowest n bytes of v, least significant first, which is how 7z stores its fixed-width
// numbers: le(0x81A48020, 4) gives 20 80 A4 81. n may be at most 8, since a larger one would shift
// a 64-bit value by 64 or more.
QByteArray le(quint64 v, int n)
{
    QByteArray b;
    for (int i = 0; i < n; ++i) {
        b.append(char(v >> (8 * i)));
    }
    return b;
}

// A 7z file around a next header: signature, version 0.minor, packed bytes.
QByteArray makeArchive(const QByteArray &nextHeader, const QByteArray &packed = QByteArray(), char minor = 4)
{
    // These 20 bytes are the start header: the offset of the next header counted from byte 32, its
    // size and its CRC. The packed bytes come directly after byte 32, so the offset equals their
    // length.
    QByteArray tail = le(quint64(packed.size()), 8) + le(quint64(nextHeader.size()), 8) + le(crc32Of(nextHeader), 4);
    // The start CRC covers exactly the 20 bytes of tail. Signature 6, version 2, CRC 4 and tail 20
    // make the fixed 32 bytes that the tests add to each offset they read back.
    QByteArray file = hex("377ABCAF271C") + char(0) + minor + le(crc32Of(tail), 4) + tail;
    return file + packed + nextHeader;
}

// "Path" -> the fields of one item of `7zz l -slt`.
QMap<QString, QMap<QString, QString>> sevenZipListing(const QString &archive)
{
    QMap<QString, QMap<QString, QString>> items;
    const ToolResult r = run(QStringLiteral("7zz"), {QStringLiteral("l"), QStringLiteral("-slt"), archive});
    if (!r.ok()) {
        return items;
    }
    const QString text = QString::fromUtf8(r.out);
    // The listing first describes the archive itself, with a Path of its own, and the items follow
    // the dashed line. Without the cut the archive would be taken for one of its items. The 12
    // skipped below are the ten dashes and their two newlines.
    const qsizetype start = text.indexOf(QLatin1String("\n----------\n"));
    const QStringList blocks = text.mid(start + 12).split(QLatin1String("\n\n"), Qt::SkipEmptyParts);
    for (const QString &block : blocks) {
        QMap<QString, QString> fields;
        for (const QString &line : block.split(QLatin1Char('\n'))) {
            // The first " = " splits the line, so a value may itself contain " = ". A field with
            // nothing after the sign is kept with an empty value rather than dropped.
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

// Builds the ten characters that 7-Zip shows for a Unix mode: 0100644 gives "-rw-r--r--" and
// 040700 gives "drwx------". The setuid, setgid and sticky bits have no place in this text.
QString permissionText(const LumArchiveEntry *e)
{
    const mode_t mode = e->permissions();
    QString text(10, QLatin1Char('-'));
    // The link type is looked for in the mode bits first; the directory test comes from the entry
    // itself, so a link is shown as "l" whatever isDirectory would answer.
    if ((mode & 0170000) == 0120000) {
        text[0] = QLatin1Char('l');
    } else if (e->isDirectory()) {
        text[0] = QLatin1Char('d');
    }
    const char *letters = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i) {
        // 0400 is the owner's read bit; shifting it right by i walks the nine permission bits in
        // the same order as the letters.
        if (mode & (0400 >> i)) {
            text[i + 1] = QLatin1Char(letters[i]);
        }
    }
    return text;
}

// Our tree must show what 7-Zip lists: the same paths, kinds, sizes,
// permissions and modification times (whole seconds).
void compareWithListing(const LumArchiveDirectory *root, const QString &archive)
{
    // A failed 7zz run gives an empty map, which the check below turns into a failure. Both maps
    // are sorted by path, so the order of entries in the archive plays no part. A failing QVERIFY
    // or QCOMPARE leaves this helper only: the calling test goes on, but is already marked as
    // failed.
    const auto listing = sevenZipListing(archive);
    const auto entries = flatten(root);
    QVERIFY(!listing.isEmpty());
    QCOMPARE(QStringList(entries.keys()), QStringList(listing.keys()));
    for (auto it = listing.cbegin(); it != listing.cend(); ++it) {
        const LumArchiveEntry *e = entries.value(it.key());
        const QMap<QString, QString> &f = it.value();
        const QString attributes = f.value(QStringLiteral("Attributes"));
        QCOMPARE(e->isDirectory(), attributes.startsWith(QLatin1Char('D')));
        // 7-Zip puts its own flag letters before the Unix text, as in "A lrwxrwxrwx"; the last
        // word is the part that permissionText can be compared with.
        QCOMPARE(permissionText(e), attributes.section(QLatin1Char(' '), -1));
        // The first 19 characters are the date and time to the second; left(19) drops the fraction
        // that 7-Zip prints after them.
        QCOMPARE(e->date().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
                 f.value(QStringLiteral("Modified")).left(19));
        if (e->isFile()) {
            const auto *file = static_cast<const LumArchiveFile *>(e);
            const qint64 size = f.value(QStringLiteral("Size")).toLongLong();
            // A link's target is stored as the entry's data, so the listed size is the length of
            // the target in UTF-8 bytes, 11 for "some/target". For an ordinary file both the
            // declared size and the bytes really handed out must match.
            if (e->symLinkTarget().isEmpty()) {
                QCOMPARE(file->size(), size);
                QCOMPARE(file->data().size(), size);
            } else {
                QCOMPARE(qint64(e->symLinkTarget().toUtf8().size()), size);
            }
        }
    }
}

// A tree on disk as in LumTest::diskTree, but links as their own text
// (diskTree shows absolute targets, which differ between two trees).
QMap<QString, QByteArray> treeOf(const QString &root)
{
    QMap<QString, QByteArray> tree = diskTree(root);
    for (auto it = tree.begin(); it != tree.end(); ++it) {
        if (!it.value().startsWith("-> ")) {
            continue;
        }
        char target[4096];
        const ssize_t n =
            readlink(QFile::encodeName(root + QLatin1Char('/') + it.key()).constData(), target, sizeof(target));
        // readlink writes no terminating zero, so the length must be passed on. A failure returns
        // -1, which QByteArray would take as a request to search for the terminator; it is turned
        // into an empty target instead.
        it.value() = "-> " + QByteArray(target, n > 0 ? int(n) : 0);
    }
    return tree;
}

QString sevenZip()
{
    return QStringLiteral("7zz");
}

// A number in the header's variable-length encoding.
QByteArray num(quint64 v)
{
    // The number of leading one bits in the first byte tells how many bytes follow, low byte
    // first, and the bits left over hold the top of the value. 300 needs one following byte: the
    // first is 0x80 | (300 >> 8) = 0x81, the second 0x2C. The result is always the shortest form.
    int following = 0;
    while (following < 8 && v >= (quint64(1) << (7 * (following + 1)))) {
        ++following;
    }
    // Eight following bytes leave no room for value bits in the first one, so it is plain 0xFF.
    // That branch also avoids shifting v by 64, which C++ leaves undefined.
    QByteArray b(1, char(following == 8 ? 0xFF : ((0xFF00 >> following) & 0xFF) | (v >> (8 * following))));
    for (int k = 0; k < following; ++k) {
        b.append(char(v >> (8 * k)));
    }
    return b;
}

// data as an LZMA2 stream of stored chunks, which any LZMA2 decoder reads.
QByteArray storedLzma2(const QByteArray &data)
{
    // Each chunk is a control byte, its size minus one in two bytes, high byte first, and then the
    // raw bytes. Control 0x01 resets the dictionary, which the first chunk of a stream must do,
    // and 0x02 does not. "abc" becomes 01 00 02 61 62 63 00, and empty data is just the end byte
    // 00.
    QByteArray out;
    // Sixteen bits of size minus one reach 65536 bytes, so longer data is split there.
    for (qsizetype pos = 0; pos < data.size(); pos += 65536) {
        const qsizetype n = qMin<qsizetype>(65536, data.size() - pos);
        out += char(pos == 0 ? 0x01 : 0x02);
        out += char((n - 1) >> 8);
        out += char((n - 1) & 0xFF);
        out += data.mid(pos, n);
    }
    return out + '\0';
}

// A 7z file whose next header is an encoded header over plain (stored
// LZMA2), declaring unpackSize (the plain header's size when 0).
QByteArray encodedArchive(const QByteArray &plain, quint64 unpackSize = 0)
{
    const QByteArray packed = storedLzma2(plain);
    // Byte 17 marks an encoded header; then come one packed stream at offset 0, one folder with a
    // single LZMA2 coder, and the unpacked size. No CRC of the plain header is stored, so a false
    // unpackSize must be caught by the decoding itself. A size of 0 cannot be asked for, since 0
    // stands for the true one.
    const QByteArray next = hex("17 06 00 01 09") + num(quint64(packed.size()))
        + hex("00 07 0B 01 00 01 21 21 01 10 0C") + num(unpackSize ? unpackSize : quint64(plain.size())) + hex("00 00");
    return makeArchive(next, packed);
}

// The address and thread sanitizers reserve more address space than the
// limits of the memory tests allow.
bool underSanitizer()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    // The test for __has_feature has to be nested as it is: a preprocessor that lacks it could not
    // parse the call if both stood in one condition.
    return true;
#endif
#endif
    return false;
}

// Under the thread sanitizer a process that has run a tool (QProcess forks
// with the memory shared until exec) may start no more threads, so the
// threaded tests leave the tool checks out there.
bool underThreadSanitizer()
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

// Runs body in a forked child whose address space may grow by at most
// extra bytes beyond what it has at the start; the child's exit code (the
// result of body), or -1 when it did not exit normally.
// Lets this process map at most extra bytes more than it has now.
void limitAddressSpace(qint64 extra)
{
    // The first field of statm is the size of the whole address space in pages. With 25000 pages
    // of 4096 bytes and 64 MiB extra the limit becomes 102400000 + 67108864 bytes. If the file
    // cannot be read, the limit is extra alone.
    long pages = 0;
    if (FILE *f = fopen("/proc/self/statm", "r")) {
        if (fscanf(f, "%ld", &pages) != 1) {
            pages = 0;
        }
        fclose(f);
    }
    const rlim_t limit = rlim_t(pages) * rlim_t(sysconf(_SC_PAGE_SIZE)) + rlim_t(extra);
    // The hard limit is lowered along with the soft one, so an ordinary process cannot raise it
    // again. The callers therefore do this in a forked child and leave the test process as it was.
    const rlimit rl{limit, limit};
    setrlimit(RLIMIT_AS, &rl);
}

// A small archive whose bytes must survive a failed rewrite.
bool writeOldArchive(const QString &archive)
{
    Lum7Zip zip(archive);
    // The chain stops at the first failing step, so true means that the archive is complete on
    // disk. The tests that use it read the bytes back at once and compare them after the failed
    // rewrite.
    return zip.open(QIODevice::WriteOnly) && zip.writeFile(QStringLiteral("old"), "the old archive") && zip.close();
}

// Runs body in a child process; its result, or -1 when the child crashed.
int inChild(const std::function<int()> &body)
{
    // fork copies the stdio buffers too. Flushing them first leaves nothing in the child's copy
    // that could be printed a second time.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // _exit ends the child here, without atexit handlers or static destructors and without
        // returning into the test loop. A failed QVERIFY in the child would not reach the parent,
        // so the bodies return small numbers instead, each naming the step that went wrong. Only
        // the low eight bits of an exit code survive.
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int inLimitedChild(qint64 extra, const std::function<int()> &body)
{
    // The limit is set inside the child, just before body, so what body allocates counts against
    // extra while the memory inherited from the parent does not.
    return inChild([extra, &body] {
        limitAddressSpace(extra);
        return body();
    });
}

// Reads a device to its end; the bytes read, or -1 when a read failed.
qint64 drain(QIODevice *dev, QByteArray *all = nullptr)
{
    // The data passes through one fixed buffer, so a file of any size can be read under a tight
    // memory limit as long as all is null. A failure gives -1 even when bytes were read before it;
    // the damage tests rely on that.
    qint64 total = 0;
    char buf[65536];
    for (;;) {
        const qint64 n = dev->read(buf, sizeof(buf));
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            return total;
        }
        if (all) {
            all->append(buf, n);
        }
        total += n;
    }
}

// A buffer that takes the first limit bytes and refuses the rest, as a
// full disk does.
class RefusingBuffer : public QBuffer
{
public:
    explicit RefusingBuffer(qint64 limit)
        : m_limit(limit)
    {
    }

protected:
    qint64 writeData(const char *data, qint64 len) override
    {
        // The limit is a position, not a count of bytes written: going back and writing below it
        // still works. With a limit of 100, 20 bytes written at 90 are taken as 10, and the next
        // write finds no room and fails. Callers thus meet a short write as well as an error.
        const qint64 room = m_limit - pos();
        if (room <= 0) {
            setErrorString(QStringLiteral("No space left on device"));
            return -1;
        }
        return QBuffer::writeData(data, qMin(len, room));
    }

private:
    qint64 m_limit;
};

// Bytes handed out as a pipe does: in order, no size, no seeking.
class SequentialDevice : public QIODevice
{
public:
    explicit SequentialDevice(const QByteArray &bytes)
        : m_bytes(bytes)
    {
    }
    bool isSequential() const override { return true; }
    // m_pos already counts bytes that the base class has fetched into its own read buffer, so
    // those are added back as still available.
    qint64 bytesAvailable() const override { return m_bytes.size() - m_pos + QIODevice::bytesAvailable(); }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        // At the end n is 0, and nothing is copied. Bytes once handed out cannot be asked for
        // again, so a reader must keep what it will need later.
        const qint64 n = qMin(maxSize, m_bytes.size() - m_pos);
        memcpy(data, m_bytes.constData() + m_pos, size_t(n));
        m_pos += n;
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_bytes;
    qint64 m_pos = 0;
};

// Text that compresses fast and well: lines of words from a fixed list.
QByteArray wordText(qsizetype size, quint32 seed)
{
    // The same size and seed give the same bytes on each call. Tests use this to rebuild the
    // expected text instead of reading it back, even when the archive was made for an earlier row.
    static const char *words[] = {"alpha",   "beta", "gamma", "delta",  "epsilon", "zeta", "eta",
                                  "theta",   "iota", "kappa", "lambda", "mu",      "nu",   "xi",
                                  "omicron", "pi",   "rho",   "sigma",  "tau"};
    QByteArray out;
    out.reserve(size + 16);
    quint32 x = seed;
    while (out.size() < size) {
        x = x * 1103515245u + 12345u;
        // The low bits of such a generator repeat after short periods, so the word is chosen from
        // the upper half of x.
        out += words[(x >> 16) % 19];
        // The three bits 0x700 are all zero about once in eight words, which ends the line there.
        out += (x & 0x700) ? ' ' : '\n';
    }
    // The loop may run past size by up to seven bytes, so the text is cut to the exact length, if
    // need be in the middle of a word.
    out.resize(size);
    return out;
}

// Data that LZMA encodes fast (about 8 MB/s): 200-byte pseudo-random lines
// drawn from a pool of 4096, so long matches are found at once.
QByteArray lineData(qsizetype size, quint32 seed)
{
    QByteArray pool(4096 * 200, Qt::Uninitialized);
    quint32 x = seed;
    for (char &c : pool) {
        x = x * 1664525u + 1013904223u;
        c = char(x >> 24);
    }
    QByteArray out;
    out.reserve(size + 200);
    while (out.size() < size) {
        x = x * 1664525u + 1013904223u;
        // The top 12 bits of x give a number from 0 to 4095, which picks one of the 4096 lines in
        // the pool. The bytes of one line look random, so nearly all the compression comes from a
        // line met before.
        out.append(pool.constData() + (x >> 20) * 200, 200);
    }
    out.resize(size);
    return out;
}

} // namespace

// Qt Test calls the slots in the order of their declaration and runs each test once per row of its
// _data slot. All of them share one temporary directory and the source tree made by initTestCase.
// Some archives in it are built by the first row that needs them and used again by later rows, so
// file names must not clash between tests with different contents.
class Tst7Zip : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void readsSevenZipArchives_data();
    void readsSevenZipArchives();
    void sevenZipChecksWhatWeWrite();
    void dictionaryPropertyFollowsSize_data();
    void dictionaryPropertyFollowsSize();

    void twoByteArchiveLayout();
    void writingSlots();
    void emptyDirectoryOnly();
    void symlinkAttributes();
    void entryDeviceReadsSlice();

    void hostileHeaders_data();
    void hostileHeaders();
    void hugeUnpackSizeFailsCleanly();
    void damagedPackedDataLeavesTree();
    void reopenStartsEmpty();

    void unsupportedMethods_data();
    void unsupportedMethods();
    void encryptedHeaderIsUnsupported();
    void damagedData_data();
    void damagedData();
    void deviceAfterCloseFails();
    void boundedMemory_data();
    void boundedMemory();
    void zerosBombWithinMemoryLimit();
    void sequentialInput_data();
    void sequentialInput();
    void openReportsProgress_data();
    void openReportsProgress();
    void lzma2SegmentsDecodeApart_data();
    void lzma2SegmentsDecodeApart();

    void writeFailures_data();
    void writeFailures();
    void fullDiskKeepsOldArchive_data();
    void fullDiskKeepsOldArchive();
    void writerNames_data();
    void writerNames();
    void undatedEntriesGetCurrentTime();
    void sameBytesForAnyThreadCount_data();
    void sameBytesForAnyThreadCount();
    void progressDuringClose_data();
    void progressDuringClose();
    void failingWorkerFailsClose();

private:
    QTemporaryDir m_tmp;
    QString m_src; // the source tree given to 7-Zip
};

void Tst7Zip::initTestCase()
{
    // A failure in initTestCase keeps all the tests from running. That suits 7zz and bsdtar, which
    // are needed here; python3 is optional and is looked for where it is used.
    QVERIFY(m_tmp.isValid());
    for (const char *tool : {"7zz", "bsdtar"}) {
        if (!hasTool(QString::fromLatin1(tool))) {
            QFAIL(qPrintable(QStringLiteral("%1 is needed").arg(QString::fromLatin1(tool))));
        }
    }
    m_src = m_tmp.filePath(QStringLiteral("src"));
    const QString t = m_src + QStringLiteral("/tree");
    QVERIFY(writeFile(t + QStringLiteral("/hello.txt"), "hello, 7z\n"));
    // A file without bytes has no data stream in a 7z archive, only flags in the header, so it
    // takes a different path through reader and writer than hello.txt does.
    QVERIFY(writeFile(t + QStringLiteral("/empty"), QByteArray()));
    QVERIFY(writeFile(t + QStringLiteral("/a/b/c/deep.txt"), QByteArray(5000, 'd') + "end"));
    QVERIFY(writeFile(t + QStringLiteral("/a/sibling.txt"), "sibling"));
    QVERIFY(writeFile(t + QString::fromUtf8("/ünïcödé/日本語 – ☃.txt"), QString::fromUtf8("snow ☃").toUtf8()));
    // Directories with no files in them exist in the archive only as entries of their own; no path
    // of a file would bring them back.
    QVERIFY(QDir().mkpath(t + QStringLiteral("/emptydir")));
    QVERIFY(QDir().mkpath(t + QStringLiteral("/a/b/emptier")));
    QByteArray text;
    for (int i = 0; i < 20000; ++i) {
        // The multiples of 7919 begin 0, 7919, 15838. damagedData searches for the text "15838" in
        // an archive that stores its files uncompressed, so a change to this formula must be
        // carried over there.
        text += QByteArray::number(i * 7919) + (i % 13 ? " " : "\n");
    }
    QVERIFY(writeFile(t + QStringLiteral("/numbers.txt"), text));
    // x86 machine code, so that 7-Zip applies its branch converters.
    QFile self(QCoreApplication::applicationFilePath());
    QVERIFY(self.open(QIODevice::ReadOnly));
    QVERIFY(writeFile(t + QStringLiteral("/prog.elf"), self.read(3 << 20)));
    // Both targets are relative, so the links still lead to the right file after the tree has been
    // extracted somewhere else.
    QVERIFY(QFile::link(QStringLiteral("hello.txt"), t + QStringLiteral("/link")));
    QVERIFY(QFile::link(QStringLiteral("c/deep.txt"), t + QStringLiteral("/a/b/deep-link")));
    // This is mode 0744. The execute bit for the owner alone shows whether permissions really
    // travel through the archive, as a default such as 0644 would not match.
    QFile::setPermissions(t + QStringLiteral("/hello.txt"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ReadOther);
}

void Tst7Zip::readsSevenZipArchives_data()
{
    // Each row's options are added to the command that makes the archive. -ms=off gives each file
    // a folder of its own, -mhc=off leaves the header uncompressed, -mx0 stores the data, and -m0,
    // -m1 and -m2 chain several coders, so that the reader must undo more than one step per
    // folder.
    QTest::addColumn<QStringList>("options");
    QTest::newRow("default") << QStringList();
    QTest::newRow("LZMA") << QStringList{QStringLiteral("-m0=LZMA")};
    QTest::newRow("LZMA2") << QStringList{QStringLiteral("-m0=LZMA2")};
    QTest::newRow("BZip2") << QStringList{QStringLiteral("-m0=BZip2")};
    QTest::newRow("BCJ") << QStringList{QStringLiteral("-mf=BCJ")};
    QTest::newRow("BCJ LZMA") << QStringList{QStringLiteral("-m0=LZMA"), QStringLiteral("-mf=BCJ")};
    QTest::newRow("BCJ plain header") << QStringList{QStringLiteral("-mf=BCJ"), QStringLiteral("-mhc=off")};
    QTest::newRow("BCJ2") << QStringList{QStringLiteral("-mf=BCJ2")};
    QTest::newRow("plain header") << QStringList{QStringLiteral("-mhc=off")};
    QTest::newRow("not solid") << QStringList{QStringLiteral("-ms=off")};
    QTest::newRow("BZip2 not solid") << QStringList{QStringLiteral("-m0=BZip2"), QStringLiteral("-ms=off")};
    // -snl stores links as links; the other rows leave it out, and 7-Zip then stores what the link
    // points to.
    QTest::newRow("links") << QStringList{QStringLiteral("-snl")};
    QTest::newRow("fastest") << QStringList{QStringLiteral("-mx1")};
    QTest::newRow("Copy") << QStringList{QStringLiteral("-mx0")};
    QTest::newRow("Copy Delta") << QStringList{QStringLiteral("-m0=Copy"), QStringLiteral("-mf=Delta:1")};
    QTest::newRow("Delta") << QStringList{QStringLiteral("-mf=Delta:4")};
    QTest::newRow("ARM64") << QStringList{QStringLiteral("-mf=ARM64")};
    QTest::newRow("ARM") << QStringList{QStringLiteral("-mf=ARM")};
    QTest::newRow("ARMT") << QStringList{QStringLiteral("-mf=ARMT")};
    QTest::newRow("PPC") << QStringList{QStringLiteral("-mf=PPC")};
    QTest::newRow("SPARC") << QStringList{QStringLiteral("-mf=SPARC")};
    QTest::newRow("IA64") << QStringList{QStringLiteral("-mf=IA64")};
    QTest::newRow("Swap2") << QStringList{QStringLiteral("-mf=SWAP2")};
    QTest::newRow("Swap4") << QStringList{QStringLiteral("-mf=SWAP4")};
    QTest::newRow("Deflate") << QStringList{QStringLiteral("-m0=Deflate")};
    QTest::newRow("ARM64 Deflate") << QStringList{QStringLiteral("-m0=ARM64"), QStringLiteral("-m1=Deflate")};
    QTest::newRow("Delta BCJ LZMA2") << QStringList{QStringLiteral("-m0=Delta:2"), QStringLiteral("-m1=BCJ"),
                                                    QStringLiteral("-m2=LZMA2")};
    QTest::newRow("BCJ Delta BZip2") << QStringList{QStringLiteral("-m0=BCJ"), QStringLiteral("-m1=Delta:2"),
                                                    QStringLiteral("-m2=BZip2")};
}

void Tst7Zip::readsSevenZipArchives()
{
    QFETCH(QStringList, options);
    const QString archive = m_tmp.filePath(
        QStringLiteral("in-%1.7z")
            .arg(QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('_'))));
    // The command "a" adds to an archive that is already there, so a leftover file would mix old
    // entries with the new ones.
    QFile::remove(archive);
    // The tool runs inside the source directory, so the stored paths begin with "tree/" and hold
    // nothing of the temporary directory's name.
    const ToolResult made = run(
        sevenZip(),
        QStringList{QStringLiteral("a"), QStringLiteral("-bd")} + options << archive << QStringLiteral("tree"), m_src);
    QVERIFY2(made.ok(), made.err.constData());

    Lum7Zip zip(archive);
    QVERIFY2(zip.open(QIODevice::ReadOnly), qPrintable(zip.errorString()));
    compareWithListing(zip.directory(), archive);

    // Every byte as 7-Zip itself extracts it.
    const QString ours = m_tmp.filePath(QStringLiteral("ours-") + QString::fromLatin1(QTest::currentDataTag()));
    const QString theirs = m_tmp.filePath(QStringLiteral("theirs-") + QString::fromLatin1(QTest::currentDataTag()));
    QVERIFY(QDir().mkpath(ours));
    QVERIFY(run(sevenZip(), {QStringLiteral("x"), QStringLiteral("-bd"), QStringLiteral("-o") + theirs, archive}).ok());
    QVERIFY(zip.directory()->copyTo(ours));
    QCOMPARE(treeOf(ours), treeOf(theirs));
    // Without -snl the links have become files in the archive, so both extractions agree with each
    // other but not with the source. With it the extracted tree must equal the source itself.
    if (options.contains(QStringLiteral("-snl"))) {
        QCOMPARE(treeOf(ours), treeOf(m_src));
    }

    // Above the memory limit nothing is decoded while opening; extraction
    // decodes folder by folder as it goes and gives the same tree.
    // Folders that hold one file each decode on several threads at once.
    for (int threads : {1, 8}) {
        Lum7Zip lazy(archive);
        lazy.setMemoryLimit(1);
        lazy.setThreadCount(threads);
        QVERIFY2(lazy.open(QIODevice::ReadOnly), qPrintable(lazy.errorString()));
        const QString lazyOut = ours + QStringLiteral("-lazy-%1").arg(threads);
        QVERIFY(QDir().mkpath(lazyOut));
        QVERIFY2(lazy.directory()->copyTo(lazyOut), qPrintable(lazy.errorString()));
        QCOMPARE(treeOf(lazyOut), treeOf(theirs));
        QCOMPARE(lazy.error(), LumArchive::NoError);
    }
    // Reading one file out of the middle, without extracting the ones before it, must find its
    // place in the folder. This is a fresh reader with its default thread count, so nothing
    // decoded by the loop above can help it.
    Lum7Zip lazy(archive);
    lazy.setMemoryLimit(1);
    QVERIFY2(lazy.open(QIODevice::ReadOnly), qPrintable(lazy.errorString()));
    const LumArchiveFile *numbers = lazy.directory()->file(QStringLiteral("tree/numbers.txt"));
    QVERIFY(numbers);
    // Checksums are compared instead of the contents, so a failure prints two numbers rather than
    // two long byte arrays.
    QCOMPARE(crc32(numbers->data()), crc32(readFile(theirs + QStringLiteral("/tree/numbers.txt"))));
    QCOMPARE(lazy.error(), LumArchive::NoError);
}

void Tst7Zip::sevenZipChecksWhatWeWrite()
{
    const QString archive = m_tmp.filePath(QStringLiteral("ours.7z"));
    {
        Lum7Zip zip(archive);
        QVERIFY(zip.open(QIODevice::WriteOnly));
        // The tree holds empty files, empty directories, links and names outside ASCII, so one
        // archive takes the writer through all of these before 7-Zip tests it.
        QVERIFY(zip.addLocalDirectory(m_src + QStringLiteral("/tree"), QStringLiteral("tree")));
        QVERIFY2(zip.close(), qPrintable(zip.errorString()));
    }
    const ToolResult tested = run(sevenZip(), {QStringLiteral("t"), archive});
    QVERIFY2(tested.ok(), tested.out.constData());

    Lum7Zip zip(archive);
    QVERIFY2(zip.open(QIODevice::ReadOnly), qPrintable(zip.errorString()));
    compareWithListing(zip.directory(), archive);
    QCOMPARE(zip.directory()->entry(QStringLiteral("tree/link"))->symLinkTarget(), QStringLiteral("hello.txt"));

    const QString out = m_tmp.filePath(QStringLiteral("ours-by-7zz"));
    QVERIFY(
        run(sevenZip(),
            {QStringLiteral("x"), QStringLiteral("-bd"), QStringLiteral("-snl"), QStringLiteral("-o") + out, archive})
            .ok());
    // The source, our writer and 7-Zip's extraction are tied together here: names, contents and
    // link targets must survive the whole way. Permissions and times were already compared with
    // the listing above.
    QCOMPARE(treeOf(out), treeOf(m_src));

    const ToolResult listed = run(QStringLiteral("bsdtar"), {QStringLiteral("-tf"), archive});
    QVERIFY2(listed.ok(), listed.err.constData());
    QStringList names = QString::fromUtf8(listed.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (QString &n : names) {
        // bsdtar prints directories with a slash at the end and in archive order, while our paths
        // have no slash and come sorted from a map. Both differences are removed before the
        // comparison.
        if (n.endsWith(QLatin1Char('/'))) {
            n.chop(1);
        }
    }
    names.sort();
    QCOMPARE(names, QStringList(flatten(zip.directory()).keys()));
}

void Tst7Zip::dictionaryPropertyFollowsSize_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("method");
    QTest::newRow("10 bytes") << 10 << QStringLiteral("LZMA2:16"); // 7-Zip writes 2^n as n
    // An LZMA2 property can state a dictionary of 2^n or of 3 * 2^n bytes, and the rows expect the
    // smallest that covers the data. 65537 bytes no longer fit in 64 KiB, so 96 KiB follows;
    // 100000 exceed 98304, so 2^17 follows; 1 MiB and one byte lead to 1536 KiB.
    QTest::newRow("65537 bytes") << 65537 << QStringLiteral("LZMA2:96k");
    QTest::newRow("100000 bytes") << 100000 << QStringLiteral("LZMA2:17");
    QTest::newRow("1 MiB + 1") << (1 << 20) + 1 << QStringLiteral("LZMA2:1536k");
    // Never more than the encoder's reach: a block and its preset (4 MiB).
    QTest::newRow("20 MiB") << (20 << 20) << QStringLiteral("LZMA2:22");
}

void Tst7Zip::dictionaryPropertyFollowsSize()
{
    QFETCH(int, size);
    QFETCH(QString, method);
    const QString archive = m_tmp.filePath(QStringLiteral("dict.7z"));
    QFile::remove(archive);
    Lum7Zip zip(archive);
    QVERIFY(zip.open(QIODevice::WriteOnly));
    // Equal bytes compress almost to nothing, so even the 20 MiB row is quick. The dictionary is
    // chosen from the unpacked size, so the content does not affect the expected method.
    QVERIFY(zip.writeFile(QStringLiteral("f"), QByteArray(size, 'x')));
    QVERIFY(zip.close());
    QCOMPARE(sevenZipListing(archive).value(QStringLiteral("f")).value(QStringLiteral("Method")), method);
    QVERIFY(run(sevenZip(), {QStringLiteral("t"), archive}).ok());
}

void Tst7Zip::twoByteArchiveLayout()
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    // A whole number of seconds is used so that the time can be written into the expected header
    // below and compared exactly after reading.
    const QDateTime mtime = QDateTime::fromSecsSinceEpoch(1700000000);
    {
        Lum7Zip zip(&buffer);
        QVERIFY(zip.open(QIODevice::WriteOnly));
        QVERIFY(zip.writeFile(QStringLiteral("a"), "hi", 0100644, QString(), QString(), mtime, mtime, mtime));
        QVERIFY(zip.close());
    }
    QCOMPARE(bytes.left(8), hex("377ABCAF271C0003"));
    // In the signature header the start CRC stands at byte 8, the next header's offset at 12, its
    // size at 20 and its CRC at 28. The file must end exactly where the next header ends, with no
    // bytes left over.
    const quint64 nextOffset = qFromLittleEndian<quint64>(bytes.constData() + 12);
    const quint64 nextSize = qFromLittleEndian<quint64>(bytes.constData() + 20);
    QCOMPARE(quint64(bytes.size()), 32 + nextOffset + nextSize);
    QCOMPARE(qFromLittleEndian<quint32>(bytes.constData() + 8), crc32Of(bytes.mid(12, 20)));
    const QByteArray next = bytes.mid(32 + nextOffset);
    QCOMPARE(qFromLittleEndian<quint32>(bytes.constData() + 28), crc32Of(next));

    // The plain header this archive must have, byte for byte.
    const quint64 filetime = 1700000000ULL * 10000000 + 116444736000000000ULL;
    // The packed size of "hi" is taken from the archive itself, since only the layout is fixed
    // here and not the encoder's output. One byte is enough because values below 128 are stored in
    // a single byte.
    const uchar d = uchar(next.at(2));
    // In order: one packed stream at offset 0, one LZMA2 folder of 2 unpacked bytes with its CRC,
    // then one file with name, modification time and attributes. In 0x81A48020 the upper half
    // 0x81A4 is octal 0100644, bit 0x8000 says that a Unix mode is present, and 0x20 is the
    // archive flag. Three dates were passed in, and one is stored.
    const QByteArray plain = hex("01 04 06 00 01 09") + char(d) + hex("00 07 0B 01 00 01 21 21 01 08 0C 02 0A 01")
        + le(crc32Of("hi"), 4) + hex("00 08 00 00 05 01 11 05 00 61 00 00 00 14 0A 01 00") + le(filetime, 8)
        + hex("15 06 01 00") + le(0x81A48020, 4) + hex("00 00");
    // The packed bytes are the file data followed by the packed header, so what remains of the
    // offset after d is the packed header's size. The encoded header gives d as the position of
    // its stream for the same reason. The plain header is 60 bytes long, so its size fits in one
    // byte too.
    const uchar h = uchar(nextOffset - d);
    const QByteArray expected = hex("17 06") + char(d) + hex("01 09") + char(h)
        + hex("00 07 0B 01 00 01 21 21 01 08 0C") + char(plain.size()) + hex("0A 01") + le(crc32Of(plain), 4)
        + hex("00 00");
    // Hexadecimal text makes a mismatch readable, as the failure message shows both headers byte
    // by byte.
    QCOMPARE(next.toHex(' '), expected.toHex(' '));

    buffer.close();
    Lum7Zip zip(&buffer);
    QVERIFY2(zip.open(QIODevice::ReadOnly), qPrintable(zip.errorString()));
    const LumArchiveFile *a = zip.directory()->file(QStringLiteral("a"));
    QVERIFY(a);
    QCOMPARE(a->data(), QByteArray("hi"));
    QCOMPARE(a->permissions(), mode_t(0100644));
    QCOMPARE(a->date(), mtime);
}

void Tst7Zip::writingSlots()
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    {
        Lum7Zip zip(&buffer);
        QVERIFY(zip.open(QIODevice::WriteOnly));
        // Data is refused until prepareWriting has named an entry. None of the refused calls in
        // this test may spoil the archive: the entries around them are read back at the end.
        QVERIFY(!zip.writeData("x", 1));
        QCOMPARE(zip.errorString(), QStringLiteral("No file is being written"));
        QVERIFY(zip.prepareWriting(QStringLiteral("two/calls"), QString(), QString(), 4));
        QVERIFY(zip.writeData("ab", 2));
        QVERIFY(zip.writeData("cd", 2));
        // The size given here is the sum of both writeData calls. The two pieces must come back as
        // one file, "abcd".
        QVERIFY(zip.finishWriting(4));
        // A second entry of one name is refused; the archive stays whole.
        QVERIFY(zip.writeFile(QStringLiteral("dup"), "first"));
        QVERIFY(!zip.prepareWriting(QStringLiteral("dup"), QString(), QString(), 6));
        QCOMPARE(zip.error(), LumArchive::UnsupportedError);
        QVERIFY2(zip.errorString().contains(QStringLiteral("dup")), qPrintable(zip.errorString()));
        // The refused prepareWriting must not leave an entry open. If this call were accepted, the
        // bytes would have no owner or would end up behind "first".
        QVERIFY(!zip.writeData("second", 6));
        QVERIFY(!zip.writeSymLink(QStringLiteral("dup"), QStringLiteral("elsewhere")));
        // The slash at the end is not part of the stored name: the directory is found below as
        // "a/b". Its mode 040700 must come back with the type bits.
        QVERIFY(zip.writeDir(QStringLiteral("a/b/"), QString(), QString(), 040700));
        QVERIFY(zip.writeFile(QString::fromUtf8("名前/Ωmega.txt"), "greek"));
        QVERIFY(zip.close());
    }
    buffer.close();
    Lum7Zip zip(&buffer);
    QVERIFY2(zip.open(QIODevice::ReadOnly), qPrintable(zip.errorString()));
    QCOMPARE(zip.directory()->file(QStringLiteral("two/calls"))->data(), QByteArray("abcd"));
    QCOMPARE(zip.directory()->file(QStringLiteral("dup"))->data(), QByteArray("first"));
    const LumArchiveEntry *b = zip.directory()->entry(QStringLiteral("a/b"));
    QVERIFY(b && b->isDirectory());
    QCOMPARE(b->permissions(), mode_t(040700));
    QCOMPARE(zip.directory()->file(QString::fromUtf8("名前/Ωmega.txt"))->data(), QByteArray("greek"));

    // Read-only: closing writes nothing.
    const QByteArray before = bytes;
    QVERIFY(zip.close());
    QCOMPARE(bytes, before);
}

void Tst7Zip::emptyDirectoryOnly()
{
    const QString archive = m_tmp.filePath(QStringLiteral("emptydir.7z"));
    {
        Lum7Zip zip(archive);
        QVERIFY(zip.open(QIODevice::WriteOnly));
        QVERIFY(zip.writeDir(QStringLiteral("nothing")));
        QVERIFY(zip.close());
    }
    QFile file(archive);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    // With no file data the packed header is the only thing between byte 32 and the next header,
    // and its stream therefore starts at offset 0.
    const quint64 nextOffset = qFromLittleEndian<quint64>(bytes.constData() + 12);
    QCOMPARE(bytes.mid(32 + nextOffset, 3), hex("17 06 00")); // packed data D = 0
    QVERIFY(run(sevenZip(), {QStringLiteral("t"), archive}).ok());
    Lum7Zip zip(archive);
    QVERIFY(zip.open(QIODevice::ReadOnly));
    QVERIFY(zip.directory()->entry(QStringLiteral("nothing"))->isDirectory());
}

void Tst7Zip::symlinkAttributes()
{
    const QString archive = m_tmp.filePath(QStringLiteral("link.7z"));
    {
        Lum7Zip zip(archive);
        QVERIFY(zip.open(QIODevice::WriteOnly));
        // The type bits 0120000 travel in the upper half of the attributes. 7-Zip shows them as
        // the "l" in its listing, and our reader must return the whole mode, not just 0777.
        QVERIFY(zip.writeSymLink(QStringLiteral("l"), QStringLiteral("some/target"), QString(), QString(), 0120777));
        QVERIFY(zip.close());
    }
    const auto listing = sevenZipListing(archive);
    QCOMPARE(listing.value(QStringLiteral("l")).value(QStringLiteral("Attributes")), QStringLiteral("A lrwxrwxrwx"));
    Lum7Zip zip(archive);
    QVERIFY(zip.open(QIODevice::ReadOnly));
    QCOMPARE(zip.directory()->entry(QStringLiteral("l"))->symLinkTarget(), QStringLiteral("some/target"));
    QCOMPARE(zip.directory()->entry(QStringLiteral("l"))->permissions(), mode_t(0120777));
}

// "second" begins ten bytes into the unpacked data, right after "0123456789". Both ways of
// reading, data() and a device, must start there and stop after five bytes.
void Tst7Zip::entryDeviceReadsSlice()
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    {
        Lum7Zip zip(&buffer);
        QVERIFY(zip.open(QIODevice::WriteOnly));
        QVERIFY(zip.writeFile(QStringLiteral("first"), "0123456789"));
        QVERIFY(zip.writeFile(QStringLiteral("second"), "abcde"));
        QVERIFY(zip.close());
    }
    buffer.close();
    Lum7Zip zip(&buffer);
    QVERIFY(zip.open(QIODevice::ReadOnly));
    const LumArchiveFile *second = zip.directory()->file(QStringLiteral("second"));
    QCOMPARE(second->data(), QByteArray("abcde"));
    std::unique_ptr<QIODevice> dev(second->createDevice());
    QCOMPARE(dev->readAll(), QByteArray("abcde"));
}

void Tst7Zip::hostileHeaders_data()
{
    // opens tells whether the archive must be accepted. error is then the exact message of a
    // refusal, and paths the tree of an accepted archive; the other one of the two is left empty.
    // The CRCs are correct unless a row is about them, so that the reader gets as far as the bytes
    // in question.
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("opens");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("paths");

    // A names record: type 11, five bytes of content, the byte 00 for names stored in place, then
    // "a" as UTF-16 with its terminator.
    const QByteArray names = hex("11 05 00 61 00 00 00");
    const QByteArray plain = makeArchive(hex("01 00"));
    QTest::newRow("empty header") << plain << true << QString() << QStringList();
    QByteArray emptyArchive = makeArchive(QByteArray());
    QTest::newRow("no next header") << emptyArchive << true << QString() << QStringList();
    // 31 bytes are one less than the fixed signature header.
    QTest::newRow("too short") << plain.left(31) << false << QStringLiteral("Read header failed") << QStringList();
    QByteArray badSig = plain;
    badSig[1] = 'Z';
    QTest::newRow("signature") << badSig << false << QStringLiteral("Check signature failed") << QStringList();
    QByteArray badStart = plain;
    // Byte 13 belongs to the next header's offset, which the start CRC covers. Byte 33, changed in
    // the next row, is the last byte of the next header, so there the start header stays valid and
    // the other CRC fails.
    badStart[13] = char(badStart[13] ^ 1);
    QTest::newRow("start header crc") << badStart << false << QStringLiteral("Bad CRC") << QStringList();
    QByteArray badNext = plain;
    badNext[33] = char(0x02);
    QTest::newRow("next header crc") << badNext << false << QStringLiteral("Bad next header CRC") << QStringList();

    auto withFields = [](quint64 offset, quint64 size) {
        // The start CRC is right for whatever offset and size are passed in, so the reader has to
        // judge the numbers themselves. Just two bytes follow the 32, hence "should read 1000,
        // read 2".
        QByteArray tail = le(offset, 8) + le(size, 8) + le(0, 4);
        return hex("377ABCAF271C0004") + le(crc32Of(tail), 4) + tail + hex("01 00");
    };
    QTest::newRow("size 2^32") << withFields(0, quint64(1) << 32) << false
                               << QStringLiteral("Next header size is too big") << QStringList();
    // As a signed 64-bit number an offset of 2^63 is negative. Adding sizes to it without a check
    // would point before the start of the file.
    QTest::newRow("negative offset") << withFields(quint64(1) << 63, 2) << false
                                     << QStringLiteral("Next header size is less than zero") << QStringList();
    QTest::newRow("beyond the end") << withFields(0, 1000) << false
                                    << QStringLiteral("Failed read next header size; should read 1000, read 2")
                                    << QStringList();

    QTest::newRow("archive properties") << makeArchive(hex("01 02")) << false << QStringLiteral("Not implemented")
                                        << QStringList();
    QTest::newRow("unknown section") << makeArchive(hex("01 07")) << false
                                     << QStringLiteral("Error while reading header") << QStringList();
    QTest::newRow("first byte") << makeArchive(hex("03")) << false << QStringLiteral("Error in header")
                                << QStringList();

    // One empty file "a": kEmptyStream, kEmptyFile and a name.
    const QByteArray emptyFile = hex("0E 01 80 0F 01 80") + names;
    QTest::newRow("empty file") << makeArchive(hex("01 05 01") + emptyFile + hex("00 00 00 00 00 00 00 00 00")) << true
                                << QString() << QStringList{QStringLiteral("a")};
    // The file count 1 in each length of the variable-length encoding.
    for (const char *count :
         {"80 01", "C0 01 00", "E0 01 00 00", "FE 01 00 00 00 00 00 00", "FF 01 00 00 00 00 00 00 00"}) {
        QTest::addRow("file count %s", count)
            << makeArchive(hex("01 05") + hex(count) + emptyFile + hex("00 00 00 00 00 00 00 00 00")) << true
            << QString() << QStringList{QStringLiteral("a")};
    }
    QTest::newRow("dummy zeros") << makeArchive(hex("01 05 01") + emptyFile + hex("19 03 00 00 00 00 00 00 00 00 00"))
                                 << true << QString() << QStringList{QStringLiteral("a")};
    QTest::newRow("dummy not zero") << makeArchive(hex("01 05 01") + emptyFile
                                                   + hex("19 03 00 01 00 00 00 00 00 00 00"))
                                    << false << QStringLiteral("Invalid") << QStringList();
    // The names record claims six bytes but its content ends after five: the byte 00, the letter
    // and the terminator. The version byte decides what happens next: with minor version 3 the
    // mismatch is an error, with 2 it is tolerated.
    const QByteArray longName = hex("01 05 01 0E 01 80 0F 01 80 11 06 00 61 00 00 00 00 00 00 00 00 00 00 00 00 00");
    QTest::newRow("record size, version 0.3")
        << makeArchive(longName, QByteArray(), 3) << false << QStringLiteral("Read size failed") << QStringList();
    QTest::newRow("record size, version 0.2")
        << makeArchive(longName, QByteArray(), 2) << true << QString() << QStringList{QStringLiteral("a")};

    // Two files with data but no substream sizes for them.
    QTest::newRow("more files than sizes")
        << makeArchive(hex("01 05 02 11 09 00 61 00 00 00 62 00 00 00 00 00 00 00 00 00 00 00 00")) << false
        << QStringLiteral("Error while reading header") << QStringList();
    // FE announces seven following bytes, here the value 2^31 - 1. The short header could never
    // describe that many files, so it has to be refused before a list of that length is made.
    QTest::newRow("huge file count") << makeArchive(hex("01 05 FE FF FF FF 7F 00 00 00 00 00 00 00 00 00")) << false
                                     << QStringLiteral("Error while reading header") << QStringList();
    // The empty-file flags were read for one empty stream, then a second
    // kEmptyStream makes two.
    QTest::newRow("fewer empty-file flags than empty streams")
        << makeArchive(hex("01 05 02 0E 01 80 0F 01 80 0E 01 C0 00 00 00 00 00 00 00 00 00")) << false
        << QStringLiteral("Error while reading header") << QStringList();

    // Main streams with a folder whose bind pair points nowhere: the tree is
    // built, the data is not.
    const QByteArray twoCoders = hex("01 04 06 00 01 09 04 00 07 0B 01 00 02 04 03 03 01 03 21 21 01 08 00 09 0C 02 02"
                                     " 00 08 00 00 05 01")
        + names + hex("00 00 00 00 00 00 00 00 00");
    QTest::newRow("bind pair out of range")
        << makeArchive(twoCoders, hex("00 00 00 00")) << true << QString() << QStringList{QStringLiteral("a")};
    // A folder that decodes to nothing and declares nothing.
    const QByteArray zeroFolder =
        hex("01 04 06 00 01 09 01 00 07 0B 01 00 01 21 21 01 08 0C 00 00 08 00 00 05 01 0E 01 80"
            " 0F 01 80")
        + names + hex("00 00 00 00 00 00 00 00 00");
    QTest::newRow("folder of size 0") << makeArchive(zeroFolder, hex("00")) << true << QString()
                                      << QStringList{QStringLiteral("a")};
    // The first byte of a coder holds the length of its id in the low four bits and flags above
    // them. A1 is the usual 21 with bit 80 added, which announces alternative methods.
    const QByteArray badCoder = hex("01 04 06 00 01 09 01 00 07 0B 01 00 01 A1 21 01 08 0C 00 00 00 00 00 00 00 00 00");
    QTest::newRow("alternative methods") << makeArchive(badCoder, hex("00")) << false
                                         << QStringLiteral("Error while reading main streams information")
                                         << QStringList();
    // An id length of 9 is more than the eight bytes of a 64-bit id.
    const QByteArray longId =
        hex("01 04 06 00 01 09 01 00 07 0B 01 00 01 09 00 00 00 00 00 00 00 00 00 0C 00 00 00 00");
    QTest::newRow("coder id size 9") << makeArchive(longId, hex("00")) << false
                                     << QStringLiteral("Error while reading main streams information") << QStringList();
    // The packed stream information goes on with 0A, a list of CRCs, where 09 with the sizes is
    // required. Without the sizes nobody can say where a stream ends.
    const QByteArray noSize = hex("01 04 06 00 01 0A 00 00 00 00 00 00 00 00 00 00 00");
    QTest::newRow("pack info without sizes")
        << makeArchive(noSize) << false << QStringLiteral("Error while reading main streams information")
        << QStringList();
    // Two files in a folder of 4 bytes, the first said to hold 32.
    const QByteArray oversized = hex("01 04 06 00 01 09 04 00 07 0B 01 00 01 21 21 01 08 0C 04 00 08 0D 02 09 20 00 00"
                                     " 05 02 11 09 00 61 00 00 00 62 00 00 00 00 00 00 00 00 00 00 00 00");
    QTest::newRow("file sizes beyond their folder")
        << makeArchive(oversized, hex("00 00 00 00")) << false
        << QStringLiteral("Error while reading main streams information") << QStringList();
    // The header is said to be 16 bytes long, while its packed stream is four bytes that do not
    // give them. No CRC is stored, so the failure shows as the missing header type.
    QTest::newRow("encoded header that does not decode")
        << makeArchive(hex("17 06 00 01 09 04 00 07 0B 01 00 01 21 21 01 08 0C 10 00 00 00 00 00 00 00"),
                       hex("FF FF FF FF"))
        << false << QStringLiteral("Wrong header type") << QStringList();
}

void Tst7Zip::hostileHeaders()
{
    QFETCH(QByteArray, file);
    QFETCH(bool, opens);
    QFETCH(QString, error);
    QFETCH(QStringList, paths);
    QBuffer buffer(&file);
    Lum7Zip zip(&buffer);
    QCOMPARE(zip.open(QIODevice::ReadOnly), opens);
    if (!opens) {
        QCOMPARE(zip.errorString(), error);
        return;
    }
    QCOMPARE(QStringList(flatten(zip.directory()).keys()), paths);
    // Accepted archives can still have folders that do not decode. The data is asked for just to
    // run that path; what it returns does not matter, but the call must come back.
    for (const LumArchiveEntry *e : flatten(zip.directory())) {
        if (e->isFile()) {
            (void)static_cast<const LumArchiveFile *>(e)->data();
        }
    }
}

void Tst7Zip::hugeUnpackSizeFailsCleanly()
{
    // A folder that claims 2^40 bytes and a file of that size, over an
    // LZMA2 stream that ends at once.
    const QByteArray header =
        hex("01 04 06 00 01 09 01 00 07 0B 01 00 01 21 21 01 18 0C F9 00 00 00 00 00 0A 01 00 00 00 00 00"
            " 08 00 00 05 01 11 05 00 61 00 00 00 00 00 00 00 00 00 00 00 00");
    QByteArray file = makeArchive(header, hex("00"));
    QBuffer buffer(&file);
    Lum7Zip zip(&buffer);
    QElapsedTimer timer;
    timer.start();
    QVERIFY(zip.open(QIODevice::ReadOnly));
    // The bound is wide, so a slow machine passes, but filling or clearing 2^40 bytes would not.
    QVERIFY(timer.elapsed() < 10000);
    const LumArchiveFile *a = zip.directory()->file(QStringLiteral("a"));
    QVERIFY(a);
    // The declared size is still shown as it stands in the header; the data is empty because the
    // folder could not deliver it.
    QCOMPARE(a->size(), qint64(1) << 40);
    QVERIFY(a->data().isEmpty());
}

void Tst7Zip::damagedPackedDataLeavesTree()
{
    const QString archive = m_tmp.filePath(QStringLiteral("damaged.7z"));
    QFile::remove(archive);
    QVERIFY(run(sevenZip(),
                {QStringLiteral("a"), QStringLiteral("-bd"), QStringLiteral("-mhc=off"), archive,
                 QStringLiteral("tree/numbers.txt"), QStringLiteral("tree/hello.txt")},
                m_src)
                .ok());
    QByteArray bytes = readFile(archive);
    // The packed data starts at byte 32 and the uncompressed header is at the end, so these 160
    // bytes hit the data alone. XOR with a value other than zero changes each byte for certain.
    for (int i = 40; i < 200; ++i) {
        bytes[i] = char(bytes[i] ^ 0x5A);
    }
    QBuffer buffer(&bytes);
    Lum7Zip zip(&buffer);
    QVERIFY(zip.open(QIODevice::ReadOnly));
    const LumArchiveFile *numbers = zip.directory()->file(QStringLiteral("tree/numbers.txt"));
    QVERIFY(numbers);
    // Damaged data may never be passed off as complete, whether it is read at once or through a
    // device. The tree itself comes from the intact header and stays usable.
    QVERIFY(numbers->data().size() < numbers->size());
    std::unique_ptr<QIODevice> dev(numbers->createDevice());
    QVERIFY(dev->readAll().size() < numbers->size());
}

void Tst7Zip::reopenStartsEmpty()
{
    const QString archive = m_tmp.filePath(QStringLiteral("reopen.7z"));
    QFile::remove(archive);
    QVERIFY(
        run(sevenZip(), {QStringLiteral("a"), QStringLiteral("-bd"), archive, QStringLiteral("tree/hello.txt")}, m_src)
            .ok());
    Lum7Zip zip(archive);
    // The same object is opened twice. Entries or state left over from the first round would show
    // as a wrong tree or wrong data in the second.
    for (int i = 0; i < 2; ++i) {
        QVERIFY(zip.open(QIODevice::ReadOnly));
        QCOMPARE(zip.directory()->file(QStringLiteral("tree/hello.txt"))->data(), QByteArray("hello, 7z\n"));
        QVERIFY(zip.close());
    }
}

void Tst7Zip::unsupportedMethods_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("method");
    QTest::newRow("PPMd") << QStringList{QStringLiteral("-m0=PPMd")} << QStringLiteral("PPMd");
    // With -mhe=off the header stays readable and just the file data is encrypted, so the names
    // and sizes can still be listed.
    QTest::newRow("AES") << QStringList{QStringLiteral("-pSecret"), QStringLiteral("-mhe=off")}
                         << QStringLiteral("AES-256 + SHA-256");
}

void Tst7Zip::unsupportedMethods()
{
    LUM_REQUIRE_TOOL("7zz");
    QFETCH(QStringList, options);
    QFETCH(QString, method);
    const QString archive =
        m_tmp.filePath(QStringLiteral("unsupported-%1.7z").arg(QString::fromLatin1(QTest::currentDataTag())));
    QFile::remove(archive);
    QVERIFY(run(sevenZip(),
                QStringList{QStringLiteral("a"), QStringLiteral("-bd")} + options
                    << archive << QStringLiteral("tree/numbers.txt") << QStringLiteral("tree/hello.txt"),
                m_src)
                .ok());
    Lum7Zip zip(archive);
    QVERIFY2(zip.open(QIODevice::ReadOnly), qPrintable(zip.errorString()));
    // Listed with their sizes, but nothing of their data is handed out.
    const LumArchiveFile *numbers = zip.directory()->file(QStringLiteral("tree/numbers.txt"));
    QVERIFY(numbers);
    QCOMPARE(numbers->size(), QFileInfo(m_src + QStringLiteral("/tree/numbers.txt")).size());
    // An unsupported method gives no device at all, unlike damaged data, where a device is handed
    // out and fails while it is read. The message must name the method so that the user knows what
    // is missing.
    QVERIFY(!numbers->createDevice());
    QCOMPARE(zip.error(), LumArchive::UnsupportedError);
    QVERIFY2(zip.errorString().contains(method), qPrintable(zip.errorString()));
    QVERIFY(numbers->data().isEmpty());
    QCOMPARE(zip.error(), LumArchive::UnsupportedError);
    // The open said it once for the archive; the entries stay quiet.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));
    const LumArchiveFile *hello = zip.directory()->file(QStringLiteral("tree/hello.txt"));
    QVERIFY(hello && hello->data().isEmpty() && !hello->createDevice());
    // Extraction's own report of the file it could not write.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Could not read the data of")));
    const QString out =
        m_tmp.filePath(QStringLiteral("unsupported-out-%1").arg(QString::fromLatin1(QTest::currentDataTag())));
    QVERIFY(QDir().mkpath(out));
    QVERIFY(!numbers->copyTo(out));
}

void Tst7Zip::encryptedHeaderIsUnsupported()
{
    LUM_REQUIRE_TOOL("7zz");
    const QString archive = m_tmp.filePath(QStringLiteral("encrypted-header.7z"));
    QFile::remove(archive);
    // With -mhe=on the header is encrypted too. Not even the names can be read, so here open
    // itself must fail, whereas unsupportedMethods expects it to succeed.
    QVERIFY(run(sevenZip(),
                {QStringLiteral("a"), QStringLiteral("-bd"), QStringLiteral("-pSecret"), QStringLiteral("-mhe=on"),
                 archive, QStringLiteral("tree/hello.txt")},
                m_src)
                .ok());
    Lum7Zip zip(archive);
    QVERIFY(!zip.open(QIODevice::ReadOnly));
    QCOMPARE(zip.error(), LumArchive::UnsupportedError);
    QVERIFY2(zip.errorString().contains(QStringLiteral("AES-256 + SHA-256")), qPrintable(zip.errorString()));
}

void Tst7Zip::damagedData_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("onlyOneFile"); // the damage hits one file's bytes only
    QTest::addColumn<qint64>("memoryLimit");
    // Under 512 MiB the small folders are decoded while opening, and under 1 byte not until they
    // are read. The same damage is thus met by both decoding paths, and both have to report it in
    // the same way.
    for (qint64 limit : {qint64(512) << 20, qint64(1)}) {
        const char *mode = limit == 1 ? "decoded when read" : "decoded while opening";
        QTest::addRow("LZMA2, %s", mode) << QStringList{QStringLiteral("-mhc=off")} << false << limit;
        QTest::addRow("Copy, %s", mode) << QStringList{QStringLiteral("-mx0")} << true << limit;
        QTest::addRow("LZMA2 not solid, %s", mode)
            << QStringList{QStringLiteral("-mhc=off"), QStringLiteral("-ms=off")} << false << limit;
    }
}

void Tst7Zip::damagedData()
{
    LUM_REQUIRE_TOOL("7zz");
    QFETCH(QStringList, options);
    QFETCH(bool, onlyOneFile);
    QFETCH(qint64, memoryLimit);
    const QString archive = m_tmp.filePath(QStringLiteral("damaged.7z"));
    QFile::remove(archive);
    QVERIFY(run(sevenZip(),
                QStringList{QStringLiteral("a"), QStringLiteral("-bd")} + options
                    << archive << QStringLiteral("tree/numbers.txt") << QStringLiteral("tree/hello.txt"),
                m_src)
                .ok());
    QByteArray bytes = readFile(archive);
    if (onlyOneFile) {
        // The files are stored uncompressed, so the third number of numbers.txt can be found as
        // text. Changing one digit leaves the data readable, and just the CRC of that one file can
        // reveal it.
        const qsizetype at = bytes.indexOf("15838");
        QVERIFY(at > 0);
        bytes[at] = 'X';
    } else {
        for (int i = 40; i < 200; ++i) {
            bytes[i] = char(bytes[i] ^ 0x5A);
        }
    }
    QBuffer buffer(&bytes);
    Lum7Zip zip(&buffer);
    zip.setMemoryLimit(memoryLimit);
    QVERIFY(zip.open(QIODevice::ReadOnly));
    const LumArchiveFile *numbers = zip.directory()->file(QStringLiteral("tree/numbers.txt"));
    QVERIFY(numbers);
    QCOMPARE(numbers->size(), QFileInfo(m_src + QStringLiteral("/tree/numbers.txt")).size());
    // Bytes with a wrong CRC are held back altogether, even where a single character differs. open
    // still succeeded, since the header is intact.
    QVERIFY(numbers->data().isEmpty());
    QCOMPARE(zip.error(), LumArchive::CorruptDataError);
    std::unique_ptr<QIODevice> dev(numbers->createDevice());
    QVERIFY(dev);
    // The device may have delivered bytes before it noticed the damage, so the failure has to come
    // as -1 and not as an ordinary end, which a caller would take for a complete file.
    QCOMPARE(drain(dev.get()), qint64(-1));
    QVERIFY(!dev->errorString().isEmpty());
    if (onlyOneFile) {
        QCOMPARE(zip.directory()->file(QStringLiteral("tree/hello.txt"))->data(), QByteArray("hello, 7z\n"));
    }
    // Extraction, on one thread or several, fails with the same kind and
    // keeps no damaged file.
    for (int threads : {1, 4}) {
        // Each round opens its own reader, because an error or decoded data left in the first one
        // could hide what extraction does by itself.
        QBuffer again(&bytes);
        Lum7Zip fresh(&again);
        fresh.setMemoryLimit(memoryLimit);
        fresh.setThreadCount(threads);
        QVERIFY(fresh.open(QIODevice::ReadOnly));
        const QString out =
            m_tmp.filePath(QStringLiteral("damaged-out-%1-%2").arg(QTest::currentDataTag()).arg(threads));
        QVERIFY(QDir().mkpath(out));
        QVERIFY(!fresh.directory()->copyTo(out));
        QCOMPARE(fresh.error(), LumArchive::CorruptDataError);
        // A file that failed its check must not stay on disk, where it would look like a good one.
        // Files with sound data are still written.
        QVERIFY(!QFile::exists(out + QStringLiteral("/tree/numbers.txt")));
        if (onlyOneFile) {
            QCOMPARE(readFile(out + QStringLiteral("/tree/hello.txt")), QByteArray("hello, 7z\n"));
        }
    }
}

void Tst7Zip::deviceAfterCloseFails()
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    {
        Lum7Zip zip(&buffer);
        QVERIFY(zip.open(QIODevice::WriteOnly));
        QVERIFY(zip.writeFile(QStringLiteral("f"), wordText(100000, 1)));
        QVERIFY(zip.close());
    }
    for (qint64 limit : {qint64(512) << 20, qint64(1)}) {
        // The device is declared outside the archive's scope and so outlives it. It is read once
        // while the archive is open, once after close and once after the archive is gone; the last
        // two must give -1 and not touch what has been released.
        std::unique_ptr<QIODevice> dev;
        {
            Lum7Zip zip(&buffer);
            zip.setMemoryLimit(limit);
            QVERIFY(zip.open(QIODevice::ReadOnly));
            dev.reset(zip.directory()->file(QStringLiteral("f"))->createDevice());
            char c;
            QCOMPARE(dev->read(&c, 1), qint64(1));
            QVERIFY(zip.close());
            QCOMPARE(dev->read(&c, 1), qint64(-1));
        }
        char c;
        QCOMPARE(dev->read(&c, 1), qint64(-1));
    }
}

void Tst7Zip::boundedMemory_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("opens");

    // Filler that gives the headers some real length, so that a check of a count against the
    // remaining bytes has something to compare with. The counts in the rows are far beyond it.
    const QByteArray zeros(45000, '\0');
    QTest::newRow("encoded header, 2^31-1 files") << encodedArchive(hex("01 05") + num(0x7FFFFFFF) + zeros) << false;
    QTest::newRow("encoded header, 170 million files")
        << encodedArchive(hex("01 05") + num(170000000) + zeros) << false;
    QTest::newRow("plain header of 4 MB, 33 million files")
        << makeArchive(hex("01 05") + num(33000000) + QByteArray(4 << 20, '\0')) << false;
    // An empty name takes two bytes, its terminator, so 2000000 names need 4000000 of the 4194304
    // bytes. A comparison of the count with the header's size lets this through, so the memory per
    // file has to stay small as well.
    QTest::newRow("plain header of 4 MB, as many files as it can name")
        << makeArchive(hex("01 05") + num(2000000) + QByteArray(4 << 20, '\0')) << false;
    QTest::newRow("encoded header claiming 2^40 bytes") << encodedArchive(hex("01 00"), quint64(1) << 40) << false;
    QTest::newRow("2^30 folders") << makeArchive(hex("01 04 07 0B") + num(1 << 30) + hex("00") + zeros) << false;
    QTest::newRow("2^31-1 packed streams")
        << makeArchive(hex("01 04 06 00") + num(0x7FFFFFFF) + hex("09") + zeros) << false;
    QTest::newRow("2^31-1 coders") << makeArchive(hex("01 04 07 0B 01 00") + num(0x7FFFFFFF) + zeros) << false;
    // In 31 the bit 10 announces that the numbers of inputs and outputs follow: one input and 2^30
    // outputs.
    QTest::newRow("coder with 2^30 out streams")
        << makeArchive(hex("01 04 07 0B 01 00 01 31 21") + num(1) + num(1 << 30) + zeros) << false;
    // Many folders, each with a complex coder of as many out streams as
    // the rest of the header could hold.
    QByteArray manyStreams = hex("01 04 07 0B") + num(20000) + hex("00");
    for (int i = 0; i < 20000; ++i) {
        manyStreams += hex("01 31 21") + num(1) + num(400000);
    }
    QTest::newRow("folders with many streams each") << makeArchive(manyStreams + zeros) << false;
    QByteArray substreams = hex("01 04 07 0B 01 00 01 21 21 01 10 0C 10 00 08 0D") + num(quint64(1) << 40) + zeros;
    QTest::newRow("2^40 substreams") << makeArchive(substreams) << false;
    // The same property again and again, each asking for a vector as long
    // as the file list.
    QByteArray repeated = hex("01 05") + num(400000);
    for (int i = 0; i < 400000; ++i) {
        // The record is two bytes long and still asks for a flag per file. Keeping or adding up
        // 400000 lists of 400000 flags would take far more than the header's own size.
        repeated += hex("0E 00");
    }
    QTest::newRow("repeated empty-stream vectors") << makeArchive(repeated + zeros) << false;
    QByteArray repeatedCrc = hex("01 04 07 0B") + num(100000) + hex("00");
    for (int i = 0; i < 100000; ++i) {
        repeatedCrc += hex("01 21 21 01 10");
    }
    repeatedCrc += hex("0C") + QByteArray(100000, '\x01');
    for (int i = 0; i < 200000; ++i) {
        // 0A 01 says that all folders have a CRC, so each of these two-byte records calls for a
        // list of 100000 checksums.
        repeatedCrc += hex("0A 01");
    }
    QTest::newRow("repeated folder CRCs") << makeArchive(repeatedCrc + zeros) << false;
}

void Tst7Zip::boundedMemory()
{
    if (underSanitizer()) {
        QSKIP("the sanitizer reserves more address space than the limit");
    }
    QFETCH(QByteArray, file);
    QFETCH(bool, opens);
    // No more than a small multiple of the header's size for its metadata.
    const qint64 extra = 64 * 1024 * 1024 + 24 * file.size();
    const int result = inLimitedChild(extra, [&file, opens] {
        QBuffer buffer(&file);
        Lum7Zip zip(&buffer);
        // Additional threads would map stacks of their own, which count against the limit without
        // having to do with the header.
        zip.setThreadCount(1);
        const bool ok = zip.open(QIODevice::ReadOnly);
        if (ok != opens) {
            return 2;
        }
        // A refusal has to give a reason. A child that crashes, for instance on an allocation
        // failure that nobody caught, gives -1 and so fails the comparison below too.
        if (!ok && zip.errorString().isEmpty()) {
            return 3;
        }
        return 0;
    });
    QCOMPARE(result, 0);
}

void Tst7Zip::zerosBombWithinMemoryLimit()
{
    LUM_REQUIRE_TOOL("7zz");
    if (underSanitizer()) {
        QSKIP("the sanitizer reserves more address space than the limit");
    }
    const qint64 size = qint64(1) << 30;
    const QString archive = m_tmp.filePath(QStringLiteral("zeros.7z"));
    QFile::remove(archive);
    shell(QStringLiteral("head -c %1 /dev/zero | 7zz a -bd -sizeros.bin %2").arg(size).arg(archive));
    QVERIFY(QFileInfo(archive).size() > 0);
    // This makes sure that the archive is really a small file with a large content; otherwise the
    // test would show nothing.
    QVERIFY(QFileInfo(archive).size() < 1 << 20);
    // Twice the default limit: opening decodes nothing, and reading the
    // file streams it through one folder's dictionary.
    const int result = inLimitedChild(qint64(384) << 20, [&archive] {
        Lum7Zip zip(archive);
        zip.setThreadCount(1);
        if (!zip.open(QIODevice::ReadOnly)) {
            return 2;
        }
        // size needs no capture in this lambda, since it is a constant integer whose value is
        // known when compiling.
        const LumArchiveFile *file = zip.directory()->file(QStringLiteral("zeros.bin"));
        if (!file || file->size() != size) {
            return 3;
        }
        std::unique_ptr<QIODevice> dev(file->createDevice());
        // drain is called without a target, so the 2^30 bytes pass through its fixed buffer.
        // Decoding the whole file into memory would need 1 GiB where 384 MiB are allowed.
        if (!dev || drain(dev.get()) != size) {
            return 4;
        }
        return zip.error() == LumArchive::NoError ? 0 : 5;
    });
    QCOMPARE(result, 0);
}

void Tst7Zip::sequentialInput_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<qint64>("memoryLimit");
    QTest::newRow("LZMA2, decoded while opening") << QStringList() << (qint64(512) << 20);
    QTest::newRow("LZMA2, decoded when read") << QStringList() << qint64(1);
    QTest::newRow("not solid, plain header")
        << QStringList{QStringLiteral("-ms=off"), QStringLiteral("-mhc=off")} << (qint64(512) << 20);
}

// From a pipe the archive gives the same entries and bytes as from its file.
void Tst7Zip::sequentialInput()
{
    LUM_REQUIRE_TOOL("7zz");
    QFETCH(QStringList, options);
    QFETCH(qint64, memoryLimit);
    const QString archive = m_tmp.filePath(QStringLiteral("sequential.7z"));
    QFile::remove(archive);
    QVERIFY(run(sevenZip(),
                QStringList{QStringLiteral("a"), QStringLiteral("-bd")} + options << archive << QStringLiteral("tree"),
                m_src)
                .ok());
    Lum7Zip fromFile(archive);
    QVERIFY(fromFile.open(QIODevice::ReadOnly));
    // The header of a 7z archive comes after the packed data. A device that cannot seek has given
    // out all the packed bytes by the time the header is read, so they must have been kept for the
    // decoding that follows.
    SequentialDevice pipe(readFile(archive));
    QVERIFY(pipe.open(QIODevice::ReadOnly));
    Lum7Zip fromPipe(&pipe);
    fromPipe.setMemoryLimit(memoryLimit);
    QVERIFY2(fromPipe.open(QIODevice::ReadOnly), qPrintable(fromPipe.errorString()));
    const auto expected = flatten(fromFile.directory());
    const auto got = flatten(fromPipe.directory());
    QCOMPARE(QStringList(got.keys()), QStringList(expected.keys()));
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        if (!it.value()->isFile()) {
            continue;
        }
        const auto *want = static_cast<const LumArchiveFile *>(it.value());
        // The cast of the looked-up entry relies on the comparison of the keys above: each
        // expected path is present here as well.
        const auto *have = static_cast<const LumArchiveFile *>(got.value(it.key()));
        QCOMPARE(have->symLinkTarget(), want->symLinkTarget());
        QCOMPARE(crc32(have->data()), crc32(want->data()));
    }
    QCOMPARE(fromPipe.error(), LumArchive::NoError);
}

void Tst7Zip::openReportsProgress_data()
{
    QTest::addColumn<int>("threads");
    QTest::addColumn<int>("cancelAfter"); // calls before the handler says stop; -1 never
    QTest::newRow("one thread") << 1 << -1;
    QTest::newRow("four threads") << 4 << -1;
    QTest::newRow("canceled at once, one thread") << 1 << 0;
    QTest::newRow("canceled at once, four threads") << 4 << 0;
    // One thread hears of each of the six folders as it decodes them; with
    // more, how often the opening thread reports depends on timing.
    QTest::newRow("canceled later, one thread") << 1 << 3;
}

// Decoding while opening tells the progress handler, from the opening
// thread only, and stops with CanceledError when the handler says so.
void Tst7Zip::openReportsProgress()
{
    LUM_REQUIRE_TOOL("7zz");
    QFETCH(int, threads);
    QFETCH(int, cancelAfter);
    const QString archive = m_tmp.filePath(QStringLiteral("progress.7z"));
    // The rows differ only in how the archive is read, so the first one builds it and the others
    // use it again. -ms=off gives six folders of 1 MiB each.
    if (!QFile::exists(archive)) {
        const QString dir = m_tmp.filePath(QStringLiteral("progress-src"));
        for (int i = 0; i < 6; ++i) {
            QVERIFY(writeFile(dir + QStringLiteral("/f%1.txt").arg(i), wordText(1 << 20, quint32(i + 1))));
        }
        QVERIFY(
            run(sevenZip(),
                {QStringLiteral("a"), QStringLiteral("-bd"), QStringLiteral("-ms=off"), archive, QStringLiteral(".")},
                dir)
                .ok());
    }
    Lum7Zip zip(archive);
    zip.setThreadCount(threads);
    QList<QPair<qint64, qint64>> calls;
    bool otherThread = false;
    QThread *const self = QThread::currentThread();
    zip.setProgressHandler([&](qint64 done, qint64 total) {
        otherThread = otherThread || QThread::currentThread() != self;
        calls.append({done, total});
        // The call is recorded before the answer is given. With cancelAfter 3 the calls 1 to 3
        // return true and the fourth returns false, so four are recorded; with 0 the first one
        // already stops.
        return cancelAfter < 0 || calls.size() <= cancelAfter;
    });
    const bool opened = zip.open(QIODevice::ReadOnly);
    QVERIFY(!otherThread);
    QVERIFY(!calls.isEmpty());
    if (cancelAfter >= 0) {
        QVERIFY(!opened);
        QCOMPARE(zip.error(), LumArchive::CanceledError);
        // Exactly one call more than was allowed: after the handler has said stop it must not be
        // asked again.
        QCOMPARE(calls.size(), cancelAfter + 1);
        return;
    }
    QVERIFY2(opened, qPrintable(zip.errorString()));
    const qint64 total = qint64(6) << 20;
    QCOMPARE(calls.last(), qMakePair(total, total));
    for (qsizetype i = 1; i < calls.size(); ++i) {
        // The finished part may never shrink, even when folders are completed out of order by
        // several threads, and the total stays the same from the first call on.
        QVERIFY(calls.at(i).first >= calls.at(i - 1).first);
        QCOMPARE(calls.at(i).second, total);
    }
    // File number i was made with seed i + 1, so f5.txt is the text of seed 6.
    QCOMPARE(zip.directory()->file(QStringLiteral("f5.txt"))->data(), wordText(1 << 20, 6));
}

void Tst7Zip::lzma2SegmentsDecodeApart_data()
{
    QTest::addColumn<int>("threads");
    QTest::addColumn<bool>("damaged");
    QTest::newRow("one thread") << 1 << false;
    QTest::newRow("eight threads") << 8 << false;
    QTest::newRow("one thread, damaged") << 1 << true;
    QTest::newRow("eight threads, damaged") << 8 << true;
}

// 7-Zip's multi-threaded LZMA2 starts a new dictionary every few MiB; the
// parts decode on several threads into the same bytes, and damage in one
// part fails the whole folder.
void Tst7Zip::lzma2SegmentsDecodeApart()
{
    LUM_REQUIRE_TOOL("7zz");
    QFETCH(int, threads);
    QFETCH(bool, damaged);
    const QString archive = m_tmp.filePath(QStringLiteral("segments.7z"));
    // The text is needed in each row for the comparison, although the archive is built once. It
    // comes out the same because size and seed do.
    const QByteArray text = wordText(12000000, 5);
    if (!QFile::exists(archive)) {
        const QString dir = m_tmp.filePath(QStringLiteral("segments-src"));
        QVERIFY(writeFile(dir + QStringLiteral("/words.txt"), text));
        QVERIFY(writeFile(dir + QStringLiteral("/small.txt"), "small"));
        QVERIFY(run(sevenZip(),
                    {QStringLiteral("a"), QStringLiteral("-bd"), QStringLiteral("-mmt4"),
                     QStringLiteral("-m0=LZMA2:d=1m"), archive, QStringLiteral(".")},
                    dir)
                    .ok());
    }
    QByteArray bytes = readFile(archive);
    if (damaged) {
        // Inside the last part, well past the first dictionary reset.
        const qsizetype at = 32 + (bytes.size() - 32) * 3 / 4;
        bytes[at] = char(bytes[at] ^ 0x55);
    }
    QBuffer buffer(&bytes);
    Lum7Zip zip(&buffer);
    zip.setThreadCount(threads);
    // The damage does not stop the opening, even if the folder is decoded there already; it is
    // reported when the data is asked for.
    QVERIFY2(zip.open(QIODevice::ReadOnly), qPrintable(zip.errorString()));
    const LumArchiveFile *words = zip.directory()->file(QStringLiteral("words.txt"));
    QVERIFY(words);
    if (!damaged) {
        QCOMPARE(crc32(words->data()), crc32(text));
        QCOMPARE(zip.directory()->file(QStringLiteral("small.txt"))->data(), QByteArray("small"));
        QCOMPARE(zip.error(), LumArchive::NoError);
        return;
    }
    // Besides keeping the warning out of the output, ignoreMessage makes the test fail when no
    // such warning comes.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Cannot read|CRC mismatch")));
    QVERIFY(words->data().isEmpty());
    QCOMPARE(zip.error(), LumArchive::CorruptDataError);
}

void Tst7Zip::writeFailures_data()
{
    QTest::addColumn<qint64>("limit");
    for (qint64 limit : {0, 8, 31, 32, 100, 2000, 40000}) {
        QTest::addRow("refused after %lld bytes", limit) << limit;
    }
}

void Tst7Zip::writeFailures()
{
    QFETCH(qint64, limit);
    RefusingBuffer buffer(limit);
    Lum7Zip zip(&buffer);
    // Even with a limit of 0, opening and adding the file succeed, so a refused write has to come
    // to light at close and not be lost on the way.
    QVERIFY(zip.open(QIODevice::WriteOnly));
    QByteArray noise(60000, '\0');
    quint32 x = 7;
    for (char &c : noise) {
        // Pseudo-random bytes hardly compress, so the archive stays near 60000 bytes and goes past
        // the largest limit of 40000.
        x = x * 1664525u + 1013904223u;
        c = char(x >> 24);
    }
    QVERIFY(zip.writeFile(QStringLiteral("noise"), noise));
    QVERIFY(!zip.close());
    QCOMPARE(zip.error(), LumArchive::WriteError);
    QVERIFY2(zip.errorString().contains(QStringLiteral("No space left on device")), qPrintable(zip.errorString()));
}

void Tst7Zip::fullDiskKeepsOldArchive_data()
{
    // Where the file system fills: before anything, inside the signature
    // header, inside the packed data, at the packed header.
    QTest::addColumn<qint64>("limit");
    for (qint64 limit : {0, 20, 4096, 150000, 200040}) {
        QTest::addRow("full after %lld bytes", limit) << limit;
    }
}

void Tst7Zip::fullDiskKeepsOldArchive()
{
    QFETCH(qint64, limit);
    const QString dir = m_tmp.filePath(QStringLiteral("fulldisk-%1").arg(limit));
    QVERIFY(QDir().mkpath(dir));
    const QString archive = dir + QStringLiteral("/b.7z");
    QVERIFY(writeOldArchive(archive));
    const QByteArray before = readFile(archive);
    // An extra of 2^40 bytes is in effect no memory limit. The child is needed here because the
    // signal setting and the file size limit would otherwise stay with the test process.
    const int result = inLimitedChild(qint64(1) << 40, [&archive, limit] {
        // By default a write beyond the file size limit kills the process with this signal. When
        // it is ignored, the write fails with "File too large" instead, and the writer can handle
        // it as it would a full disk.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit rl{rlim_t(limit), rlim_t(limit)};
        setrlimit(RLIMIT_FSIZE, &rl);
        Lum7Zip zip(archive);
        if (!zip.open(QIODevice::WriteOnly)) {
            return 2;
        }
        // Noise, so the archive is larger than every limit.
        QByteArray noise(200000, '\0');
        quint32 x = 3;
        for (char &c : noise) {
            x = x * 1664525u + 1013904223u;
            c = char(x >> 24);
        }
        if (!zip.writeFile(QStringLiteral("new"), noise) || !zip.writeDir(QStringLiteral("d"))) {
            return 3;
        }
        if (zip.close()) {
            return 4;
        }
        return zip.error() == LumArchive::WriteError && zip.errorString().contains(QStringLiteral("File too large"))
            ? 0
            : 5;
    });
    QCOMPARE(result, 0);
    QCOMPARE(readFile(archive), before);
    // Nothing but the old archive may be left in the directory. Hidden files are listed too, so an
    // unfinished temporary file would be noticed whatever its name.
    QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("b.7z")});
}

void Tst7Zip::writerNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("stored"); // empty: refused
    QTest::newRow("plain") << QStringLiteral("a/b") << QStringLiteral("a/b");
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("NUL") << QStringLiteral("a") + QChar(0) + QStringLiteral("b") << QString();
    QTest::newRow("NUL dot dot") << QStringLiteral("..") + QChar(0) + QStringLiteral("/x") << QString();
    QTest::newRow("root") << QStringLiteral("/") << QString();
    QTest::newRow("dot dot") << QStringLiteral("..") << QString();
    QTest::newRow("absolute") << QStringLiteral("/abs/x") << QStringLiteral("abs/x");
    QTest::newRow("climbing") << QStringLiteral("../../up") << QStringLiteral("up");
    // The first ".." takes back "a", and the second finds nothing more to take back and stays at
    // the top, which leaves "b".
    QTest::newRow("climbing inside") << QStringLiteral("a/../../b") << QStringLiteral("b");
}

void Tst7Zip::writerNames()
{
    QFETCH(QString, name);
    QFETCH(QString, stored);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    {
        Lum7Zip zip(&buffer);
        QVERIFY(zip.open(QIODevice::WriteOnly));
        // A refused name must not harm the archive: "kept" is added afterwards, and the archive
        // still has to close and read back.
        QCOMPARE(zip.writeFile(name, "x"), !stored.isEmpty());
        if (stored.isEmpty()) {
            QCOMPARE(zip.error(), LumArchive::WriteError);
            QVERIFY(!zip.writeDir(name));
            QVERIFY(!zip.writeSymLink(name, QStringLiteral("t")));
        }
        QVERIFY(zip.writeFile(QStringLiteral("kept"), "y"));
        QVERIFY(zip.close());
    }
    buffer.close();
    Lum7Zip zip(&buffer);
    QVERIFY2(zip.open(QIODevice::ReadOnly), qPrintable(zip.errorString()));
    QStringList files;
    const auto entries = flatten(zip.directory());
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        // Only files are collected, since a name such as "a/b" also brings the directory "a" into
        // the tree.
        if (it.value()->isFile()) {
            files.append(it.key());
        }
    }
    QStringList expected{QStringLiteral("kept")};
    if (!stored.isEmpty()) {
        expected.append(stored);
    }
    // The tree is listed in order of path, while the stored name may sort before or after "kept":
    // "abs/x" comes first, "up" comes last.
    expected.sort();
    QCOMPARE(files, expected);
    QCOMPARE(zip.directory()->file(QStringLiteral("kept"))->data(), QByteArray("y"));
}

void Tst7Zip::undatedEntriesGetCurrentTime()
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    // The clock is read before and after writing, so the stored times need not be known exactly.
    // In whole seconds they must lie between the two readings, both ends included.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    {
        Lum7Zip zip(&buffer);
        QVERIFY(zip.open(QIODevice::WriteOnly));
        QVERIFY(zip.writeFile(QStringLiteral("f"), "x"));
        QVERIFY(zip.writeDir(QStringLiteral("d")));
        QVERIFY(zip.writeSymLink(QStringLiteral("l"), QStringLiteral("f")));
        QVERIFY(zip.close());
    }
    const qint64 after = QDateTime::currentSecsSinceEpoch();
    buffer.close();
    Lum7Zip zip(&buffer);
    QVERIFY(zip.open(QIODevice::ReadOnly));
    for (const char *name : {"f", "d", "l"}) {
        const qint64 t = zip.directory()->entry(QString::fromLatin1(name))->date().toSecsSinceEpoch();
        QVERIFY2(t >= before && t <= after, name);
    }
}

// The writer's LZMA2 blocks: 3 MiB of input each, a fresh dictionary every
// fourth block.
constexpr qsizetype kWriterBlock = qsizetype(3) << 20;
// This is 12 MiB, 12582912 bytes: how far the unpacked data runs before the dictionary starts
// afresh.
constexpr qsizetype kWriterReset = 4 * kWriterBlock;

// The unpacked offsets at which the raw LZMA2 stream from `from` in bytes
// resets its dictionary, and those at which it sets new properties (which
// a block's first chunk does); *unpacked gets the total, *end the offset
// after the end byte. False when the chunks do not parse.
bool lzma2DictionaryResets(const QByteArray &bytes, qsizetype from, QList<qint64> *resets, QList<qint64> *newProps,
                           qint64 *unpacked, qsizetype *end)
{
    // Positions past the end read as 0, so a stream that is cut off in the middle of a chunk leads
    // p beyond the data, the loop ends, and the result is false.
    const auto u8 = [&bytes](qsizetype i) { return i < bytes.size() ? quint8(bytes.at(i)) : 0; };
    const auto be16 = [&u8](qsizetype i) { return (u8(i) << 8) | u8(i + 1); };
    qsizetype p = from;
    *unpacked = 0;
    while (p < bytes.size()) {
        const int control = u8(p);
        if (control == 0x00) {
            *end = p + 1;
            return true;
        }
        if (control == 0x01 || control == 0x02) {
            // A stored chunk is three bytes of control and size followed by its raw bytes. 01 also
            // resets the dictionary, 02 goes on with the old one, and neither brings new
            // properties.
            if (control == 0x01) {
                resets->append(*unpacked);
            }
            const int size = be16(p + 1) + 1;
            *unpacked += size;
            p += 3 + size;
        } else if (control >= 0x80) {
            // For compressed chunks the control byte says what is renewed: from C0 on new
            // properties follow, and from E0 on the dictionary is reset as well. Its low five bits
            // are the top of the unpacked size, which can thus reach 2 MiB.
            if (control >= 0xE0) {
                resets->append(*unpacked);
            }
            if (control >= 0xC0) {
                newProps->append(*unpacked);
            }
            *unpacked += ((control & 0x1F) << 16) + be16(p + 1) + 1;
            // The header is five bytes, or six with a property byte, and the packed size is stored
            // minus one. The chunk E0 FF FF 00 63 stands for 65536 unpacked and 100 packed bytes,
            // so the next one begins 106 bytes further on.
            p += 5 + (control >= 0xC0 ? 1 : 0) + be16(p + 3) + 1;
        } else {
            return false;
        }
    }
    return false;
}

// What one archive holds, written at a thread count.
QByteArray writeWordsArchive(const QByteArray &words, int threads)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    Lum7Zip zip(&buffer);
    zip.setThreadCount(threads);
    // A fixed date: the bytes must depend on the data alone.
    const QDateTime date = QDateTime::fromSecsSinceEpoch(1700000000);
    if (!zip.open(QIODevice::WriteOnly)
        || !zip.writeFile(QStringLiteral("words.txt"), words, 0100644, QString(), QString(), date, date, date)
        || !zip.writeFile(QStringLiteral("small.txt"), "small", 0100644, QString(), QString(), date, date, date)
        || !zip.close()) {
        // An empty result means failure. The caller checks that for the first archive, and the
        // later ones would then differ from it in size.
        return QByteArray();
    }
    return bytes;
}

void Tst7Zip::sameBytesForAnyThreadCount_data()
{
    QTest::addColumn<qsizetype>("size");
    QTest::newRow("below one block") << qsizetype(300000);
    // small.txt adds five bytes to the same folder, so the five are taken off here to fill the
    // block to the last byte. An extra empty block or a missing one would show in the list of
    // chunks.
    QTest::newRow("one block exactly") << kWriterBlock - 5;
    QTest::newRow("two blocks and a bit") << 2 * kWriterBlock + 12345;
    // 12 MiB, 3 MiB and a rest make six blocks, with dictionary resets at 0 and at 12582912.
    QTest::newRow("two dictionaries") << kWriterReset + kWriterBlock + 12345;
}

void Tst7Zip::sameBytesForAnyThreadCount()
{
    QFETCH(qsizetype, size);
    const QByteArray words = lineData(size, 11);
    const QByteArray first = writeWordsArchive(words, 1);
    QVERIFY(!first.isEmpty());
    for (int threads : {2, 8}) {
        const QByteArray bytes = writeWordsArchive(words, threads);
        QCOMPARE(bytes.size(), first.size());
        QVERIFY2(bytes == first, qPrintable(QStringLiteral("%1 threads").arg(threads)));
    }

    // One LZMA2 stream: every block starts with new properties, every
    // fourth with a fresh dictionary; the others refer back into the one
    // before.
    const QByteArray folder = QByteArray("small") + words;
    QList<qint64> resets;
    QList<qint64> newProps;
    qint64 unpacked = 0;
    qsizetype end = 0;
    // The stream begins right behind the signature header at byte 32. The parser sets end to the
    // position after the end byte, which also serves below to cut the stream out for Python.
    QVERIFY(lzma2DictionaryResets(first, 32, &resets, &newProps, &unpacked, &end));
    QCOMPARE(unpacked, qint64(folder.size()));
    QList<qint64> expectedResets;
    QList<qint64> expectedProps;
    for (qint64 at = 0; at < folder.size(); at += kWriterBlock) {
        expectedProps.append(at);
        if (at % kWriterReset == 0) {
            expectedResets.append(at);
        }
    }
    QCOMPARE(resets, expectedResets);
    QCOMPARE(newProps, expectedProps);

    // The joined stream is one valid LZMA2 stream for another decoder too.
    if (hasTool(QStringLiteral("python3")) && !underThreadSanitizer()) {
        const QString packed = m_tmp.filePath(QStringLiteral("folder.lzma2"));
        QVERIFY(writeFile(packed, first.mid(32, end - 32)));
        // The dictionary of 16 MiB is larger than the 12 MiB between two resets, so no reference
        // can reach further back than this decoder remembers.
        const QString script =
            QStringLiteral("import lzma, sys\n"
                           "f = [{'id': lzma.FILTER_LZMA2, 'dict_size': 16 << 20}]\n"
                           "data = lzma.decompress(open(sys.argv[1], 'rb').read(), format=lzma.FORMAT_RAW, filters=f)\n"
                           "sys.stdout.buffer.write(data)\n");
        const ToolResult decoded = run(QStringLiteral("python3"), {QStringLiteral("-c"), script, packed});
        QVERIFY2(decoded.ok(), decoded.err.constData());
        QVERIFY(decoded.out == folder);
    }

    // QBuffer takes a pointer to a changeable array, hence the cast. The archive is opened for
    // reading only, so first is not written to and can be saved to a file afterwards.
    QBuffer buffer(const_cast<QByteArray *>(&first));
    Lum7Zip zip(&buffer);
    QVERIFY(zip.open(QIODevice::ReadOnly));
    QCOMPARE(crc32(zip.directory()->file(QStringLiteral("words.txt"))->data()), crc32(words));
    QCOMPARE(zip.directory()->file(QStringLiteral("small.txt"))->data(), QByteArray("small"));
    if (hasTool(sevenZip()) && !underThreadSanitizer()) {
        const QString archive = m_tmp.filePath(QStringLiteral("threads.7z"));
        QVERIFY(writeFile(archive, first));
        const ToolResult tested = run(sevenZip(), {QStringLiteral("t"), archive});
        QVERIFY2(tested.ok(), tested.out.constData());
    }
}

void Tst7Zip::progressDuringClose_data()
{
    QTest::addColumn<int>("threads");
    QTest::addColumn<qsizetype>("size");
    QTest::addColumn<int>("cancelAt"); // the call that says stop; 0: none
    QTest::newRow("one block") << 1 << qsizetype(3 << 20) << 0;
    QTest::newRow("three blocks, 4 threads") << 4 << 2 * kWriterBlock + 1000 << 0;
    QTest::newRow("canceled at once") << 1 << qsizetype(3 << 20) << 1;
    QTest::newRow("canceled later") << 1 << qsizetype(3 << 20) << 3;
    QTest::newRow("canceled, 4 threads") << 4 << 2 * kWriterBlock + 1000 << 2;
}

void Tst7Zip::progressDuringClose()
{
    QFETCH(int, threads);
    QFETCH(qsizetype, size);
    QFETCH(int, cancelAt);
    const QString dir = m_tmp.filePath(QStringLiteral("progress-%1").arg(QTest::currentDataTag()));
    QVERIFY(QDir().mkpath(dir));
    const QString archive = dir + QStringLiteral("/p.7z");
    QVERIFY(writeOldArchive(archive));
    const QByteArray before = readFile(archive);
    const QByteArray data = lineData(size, 5);

    Lum7Zip zip(archive);
    zip.setThreadCount(threads);
    QVERIFY(zip.open(QIODevice::WriteOnly));
    // The data is split between two files, so the progress has to count both: the total is size,
    // not the length of one of them.
    QVERIFY(zip.writeFile(QStringLiteral("a.txt"), data.left(1000)));
    QVERIFY(zip.writeFile(QStringLiteral("b.txt"), data.mid(1000)));
    QList<QPair<qint64, qint64>> calls;
    bool onOtherThread = false;
    zip.setProgressHandler([&](qint64 done, qint64 total) {
        // thread() is the thread this test object lives in, the one that calls close. The flag
        // stays true once it is set, so a single call from a worker is enough to fail.
        onOtherThread = onOtherThread || QThread::currentThread() != thread();
        calls.append({done, total});
        // The call has been added by now, so the count is at least 1 and never equals a cancelAt
        // of 0. With 3 the third call says stop.
        return calls.size() != cancelAt;
    });
    const bool closed = zip.close();
    QVERIFY(!onOtherThread);
    QVERIFY(!calls.isEmpty());
    for (qsizetype i = 0; i < calls.size(); ++i) {
        QCOMPARE(calls.at(i).second, qint64(size));
        QVERIFY(calls.at(i).first >= 0 && calls.at(i).first <= size);
        if (i > 0) {
            QVERIFY(calls.at(i).first >= calls.at(i - 1).first);
        }
    }
    if (cancelAt == 0) {
        QVERIFY2(closed, qPrintable(zip.errorString()));
        QCOMPARE(calls.last().first, qint64(size));
        // The first row has just one block, so at least three calls mean that progress is also
        // reported while a block is being encoded, not merely at its end.
        QVERIFY(calls.size() >= 3);
        Lum7Zip back(archive);
        QVERIFY(back.open(QIODevice::ReadOnly));
        QCOMPARE(crc32(back.directory()->file(QStringLiteral("b.txt"))->data()), crc32(data.mid(1000)));
    } else {
        QVERIFY(!closed);
        QCOMPARE(calls.size(), cancelAt);
        QCOMPARE(zip.error(), LumArchive::CanceledError);
        // Canceling must leave the old archive as it was, byte for byte. The new one may take its
        // place only after it is complete.
        QCOMPARE(readFile(archive), before);
    }
    QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("p.7z")});
}

void Tst7Zip::failingWorkerFailsClose()
{
    if (underSanitizer()) {
        QSKIP("the sanitizers reserve more address space than the limit");
    }
    // Room for one encoder but not for twelve: a worker runs out of memory,
    // and the whole close fails with what went wrong; the old file stays.
    const QString dir = m_tmp.filePath(QStringLiteral("worker"));
    QVERIFY(QDir().mkpath(dir));
    const QString archive = dir + QStringLiteral("/w.7z");
    QVERIFY(writeOldArchive(archive));
    const QByteArray before = readFile(archive);
    // Twelve full blocks and a rest give thirteen pieces of work, enough to keep twelve threads
    // busy at the same time.
    const QByteArray data = lineData(12 * kWriterBlock + 1000, 9);
    const qint64 room = qint64(150) << 20;
    const auto writeWith = [&archive, &data](int threads) {
        // One arena and large blocks from fresh mappings: every allocation
        // counts against the limit, none lands in space a thread's own
        // arena reserved before it.
        mallopt(M_ARENA_MAX, 1);
        mallopt(M_MMAP_THRESHOLD, 128 * 1024);
        QThreadPool pool;
        pool.setStackSize(256 * 1024);
        pool.setMaxThreadCount(threads);
        // Idle threads are never ended. One that expired would have to be started again under the
        // limit, which is the very thing to be avoided here.
        pool.setExpiryTimeout(-1);
        // Every thread of the pool runs before the limit: a thread that
        // cannot start aborts inside Qt, which is not what is tested here.
        std::atomic<int> started{0};
        for (int i = 0; i < threads; ++i) {
            pool.start([&started, threads] {
                ++started;
                // Each task waits until all the others are running. A thread therefore cannot
                // finish one task and take the next, and the pool is forced to create its full
                // number of threads.
                while (started < threads) {
                    std::this_thread::yield();
                }
            });
        }
        while (started < threads) {
            std::this_thread::yield();
        }
        // What exists by now, the threads with their stacks and the source data, lies below the
        // limit. The 150 MiB are left for the writer alone.
        limitAddressSpace(room);
        Lum7Zip zip(archive);
        zip.setThreadPool(&pool);
        zip.setThreadCount(threads);
        if (!zip.open(QIODevice::WriteOnly) || !zip.writeFile(QStringLiteral("data"), data)) {
            return 2;
        }
        if (zip.close()) {
            return 0;
        }
        // 0 means that the archive was written, 1 the expected failure for lack of memory, 2 a
        // failure before closing and 3 a failure for another reason.
        return zip.error() == LumArchive::WriteError && zip.errorString().contains(QStringLiteral("memory")) ? 1 : 3;
    };
    // The run with one thread must succeed. It shows that the room is enough for one encoder, so
    // the failure with twelve comes from their number and not from a limit that is too tight for
    // anything.
    QCOMPARE(inChild([&] { return writeWith(1); }), 0);
    const QByteArray written = readFile(archive);
    QVERIFY(written != before);
    QCOMPARE(inChild([&] { return writeWith(12); }), 1);
    // The archive written by the first run is now the old one, and the failed second run must not
    // have touched it.
    QCOMPARE(readFile(archive), written);
    QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("w.7z")});
}

// This main function creates a QCoreApplication without a GUI, which initTestCase needs to find
// the path of its own program. The .moc file below is needed because the class with Q_OBJECT is
// defined in this source file and not in a header.
QTEST_GUILESS_MAIN(Tst7Zip)
#include "tst_7z.moc"

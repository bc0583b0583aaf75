// Zip archives: what Info-ZIP, Python's zipfile, bsdtar and 7-Zip write
// reads back as they list it, what we write passes their checks, plus the
// exact record layout, appending, Zip64 and crafted hostile input.

#include "testutil.h"

#include <LumZip>
#include <LumZipFileEntry>

#include <QBuffer>
#include <QProcess>
#include <QRegularExpression>
#include <QThreadPool>
#include <QTemporaryDir>

#include "lumarchive_p.h"

#include <algorithm>
#include <memory>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Raw deflate through Qt's zlib stream: drop the size prefix, the zlib
// header and the Adler-32 trailer.
QByteArray rawDeflate(const QByteArray &data)
{
    const QByteArray z = qCompress(data);
    // Six bytes go from the front, four of size prefix and two of zlib header, and four of trailer
    // from the end, so the length kept is the whole less 10. Zip stores bare deflate data; with
    // the zlib wrapping left on, a reader would fail on the first block.
    return z.mid(6, z.size() - 10);
}

// Appends the low 16 bits, lowest byte first, as zip records want them; higher bits are dropped
// without notice. For example put16(b, 0x0314) appends 14 03, and a length above 65535 would be
// written modulo 65536.
void put16(QByteArray &b, quint32 v)
{
    b.append(char(v & 0xFF));
    b.append(char((v >> 8) & 0xFF));
}

// Goes through put16 with the low half first, which gives the full little-endian order: 0x81A40000
// becomes 00 00 A4 81.
void put32(QByteArray &b, quint32 v)
{
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

// Reads two bytes, lowest first. The casts to uchar matter where char is signed: a byte of 0x80 or
// more would otherwise be extended with one bits and spoil the upper half. The caller must make
// sure that at + 1 lies inside the array, as at() does not return a default.
quint32 get16(const QByteArray &b, qsizetype at)
{
    return uchar(b.at(at)) | (uchar(b.at(at + 1)) << 8);
}

// The high half is a quint32 before it is shifted, so a value with the top bit set, such as
// 0xFFFFFFFF, comes out whole instead of overflowing a signed int.
quint32 get32(const QByteArray &b, qsizetype at)
{
    return get16(b, at) | (get16(b, at + 2) << 16);
}

// One member of a hand-made zip file.
struct Member {
    // Takes the three things nearly each test sets, so that members can be written inline in a
    // list. The other fields keep their defaults, a regular 0644 file made on Unix without extra
    // fields, and a test that needs more assigns them before calling makeZip().
    Member(const QByteArray &n, const QByteArray &d, quint16 m = 0)
        : name(n)
        , data(d)
        , method(m)
    {
    }
    QByteArray name;
    QByteArray data; // uncompressed
    // Written to both headers as it stands. Only 8 makes payload() compress the data; with another
    // value the plain bytes are stored under that label, which is enough for members that a reader
    // must refuse by their method.
    quint16 method = 0;
    // General purpose bits for both headers, such as 1 for encrypted or 0x800 for a UTF-8 name.
    // makeZip() adds bit 3 by itself when a descriptor is asked for, so tests need not set it
    // here.
    quint16 flags = 0;
    // Kept apart from the central extra field so that a test can put a time or a name in one
    // header alone and so find out which of the two the reader took it from.
    QByteArray localExtra;
    QByteArray centralExtra;
    QByteArray compressed; // the stored bytes, when not made from data by method
    // The high byte of "version made by" in the central record: 3 stands for Unix, 0 for MS-DOS.
    // It decides whether the mode bits mean anything to a reader.
    quint8 host = 3;
    // Unix type and permission bits, written to the upper half of the external attributes whatever
    // the host is. The default is a regular file, rw-r--r--.
    quint32 mode = 0100644;
    // With None the CRC-32 and the sizes stand in the local header. The other two put zeros there
    // and write the values after the payload, with or without the PK 7 8 signature in front, as a
    // writer does that cannot seek back.
    enum Descriptor { None, Signed, Unsigned } descriptor = None;
    // DOS time packs the hour from bit 11, the minute from bit 5 and half the seconds below: 24576
    // + 960 = 25536, or 0x63C0. Seconds can therefore only be even.
    quint16 dosTime = (12 << 11) | (30 << 5); // 12:30:00
    // DOS dates count years from 1980, so 45 << 9 is 2025; with month 6 and day 15 the value is
    // 0x5ACF. extraFieldTimes() expects this date and time wherever no extra field supplies a
    // better one.
    quint16 dosDate = (45 << 9) | (6 << 5) | 15; // 2025-06-15
    // -1 means "use the real value", since 0 is itself a size that could be claimed. The type is
    // wider than the 32-bit field so that claims such as 0xFFFFFFF0 stay positive and are not
    // taken for -1.
    qint64 claimedSize = -1; // uncompressed size in the records, if not the data's
    qint64 claimedCrc = -1; // CRC-32 in the records, if not the data's
    qint64 headerOffset = -1; // in the central record, if not the real one
    // Bytes given by hand win, whatever the method; then method 8 deflates the data, and the rest
    // is stored plainly. The CRC-32 and the uncompressed size are still taken from data, so a test
    // that sets compressed must set the matching data too.
    QByteArray payload() const { return !compressed.isEmpty() ? compressed : method == 8 ? rawDeflate(data) : data; }
};

// Builds the local records and the central directory side by side in one pass, then joins them and
// adds the end record. The prefix counts in the offsets written, unlike a stub glued in front of a
// finished zip. There are no Zip64 records, so counts and sizes must fit their 16 and 32 bits. An
// empty list gives the 22-byte end record alone.
QByteArray makeZip(const QList<Member> &members, const QByteArray &prefix = QByteArray(),
                   const QByteArray &between = QByteArray())
{
    QByteArray out = prefix;
    QByteArray central;
    for (const Member &m : members) {
        // The gap goes before each member but the first: after one member both halves of the
        // condition hold, and before it neither does.
        if (!central.isEmpty() || out.size() > prefix.size()) {
            out += between;
        }
        // Taken after the gap has been added, so the central record points at the header itself
        // and not at the filler in front of it.
        const qint64 offset = out.size();
        const QByteArray payload = m.payload();
        // The checksum covers the uncompressed data for each method. A claimed value replaces it
        // in the records while the payload stays as it is.
        const quint32 crc = m.claimedCrc >= 0 ? quint32(m.claimedCrc) : LumTest::crc32(m.data);
        const quint32 size = m.claimedSize >= 0 ? quint32(m.claimedSize) : quint32(m.data.size());
        // A streamed member has zeros for checksum and sizes in its local header and the true
        // values behind the payload. Its central record is complete in both cases.
        const bool streamed = m.descriptor != Member::None;
        out += "PK\3\4";
        put16(out, 20);
        put16(out, m.flags | (streamed ? 8 : 0));
        put16(out, m.method);
        put16(out, m.dosTime);
        put16(out, m.dosDate);
        // Checksum, compressed size and uncompressed size, in that order. With zeros here a reader
        // that walks the local headers cannot tell from this one where the payload ends.
        put32(out, streamed ? 0 : crc);
        put32(out, streamed ? 0 : quint32(payload.size()));
        put32(out, streamed ? 0 : size);
        put16(out, quint32(m.name.size()));
        put16(out, quint32(m.localExtra.size()));
        out += m.name + m.localExtra + payload;
        if (streamed) {
            if (m.descriptor == Member::Signed) {
                // The escape is octal, so \10 is the byte 8, not 10.
                out += "PK\7\10";
            }
            put32(out, crc);
            put32(out, quint32(payload.size()));
            put32(out, size);
        }
        central += "PK\1\2";
        // The host goes in the high byte and version 2.0, written as 20, in the low one: 3 << 8 |
        // 20 is 0x0314.
        put16(central, (m.host << 8) | 20);
        put16(central, 20);
        put16(central, m.flags | (streamed ? 8 : 0));
        put16(central, m.method);
        put16(central, m.dosTime);
        put16(central, m.dosDate);
        put32(central, crc);
        put32(central, quint32(payload.size()));
        put32(central, size);
        put16(central, quint32(m.name.size()));
        put16(central, quint32(m.centralExtra.size()));
        // This zero and the next two are the comment length, the starting disk and the internal
        // attributes.
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        // Unix modes live in the upper 16 bits of the external attributes: 0100644 is 0x81A4, so
        // the field holds 0x81A40000. The lower half, which holds DOS attributes, stays 0.
        put32(central, m.mode << 16);
        // A member may claim another place for its local header, which leaves the real header in
        // the file without a central record that points to it.
        put32(central, quint32(m.headerOffset >= 0 ? m.headerOffset : offset));
        central += m.name + m.centralExtra;
    }
    // Taken before the central directory is appended, because the end record needs its offset as
    // well as its size.
    const qint64 centralStart = out.size();
    out += central;
    out += "PK\5\6";
    // Behind the signature come two disk numbers, two member counts, the size and the offset of
    // the central directory and the comment length: 22 bytes. Without a comment the total count
    // therefore lies 12 bytes before the end of the file, the size 10 and the offset 6, and the
    // tests find them that way.
    put16(out, 0);
    put16(out, 0);
    put16(out, quint32(members.size()));
    put16(out, quint32(members.size()));
    put32(out, quint32(central.size()));
    put32(out, quint32(centralStart));
    put16(out, 0);
    return out;
}

QByteArray timestampField(quint32 mtime)
{
    // An extended timestamp block: length 5, a flag byte of 1 for "modification time only", then
    // the time in seconds since 1970. With its 4-byte header it takes 9 bytes.
    QByteArray f("UT");
    put16(f, 5);
    f += char(1);
    put32(f, mtime);
    return f;
}

// An Info-ZIP Unicode Path field naming headerName's member as utf8.
QByteArray unicodePathField(const QByteArray &headerName, const QByteArray &utf8, qint64 crc = -1)
{
    QByteArray f("up");
    // The length counts one version byte, four bytes of checksum and the UTF-8 name; the 4-byte
    // block header is not part of it.
    put16(f, quint32(5 + utf8.size()));
    f += char(1);
    // The checksum ties the field to the name in the header. A reader drops the field when the two
    // do not match, which a test brings about by passing a crc of its own; -1 computes the right
    // one.
    put32(f, crc >= 0 ? quint32(crc) : LumTest::crc32(headerName));
    f += utf8;
    return f;
}

// A buffer that takes at most limit bytes in all, like a disk that fills.
class FillingBuffer : public QBuffer
{
public:
    // The limit is a position in the buffer, not a count of bytes accepted. Writing again over
    // earlier bytes still works when the buffer is full, and a test that appends must add the
    // original size to the room it wants to give.
    FillingBuffer(QByteArray *bytes, qint64 limit)
        : QBuffer(bytes)
        , m_limit(limit)
    {
    }

protected:
    // A write that crosses the limit is cut short and says so, and the next one fails: with a
    // limit of 100 and a position of 90, writing 30 bytes stores 10 and returns 10, then returns
    // -1. A writer that ignores short counts would lose data unnoticed.
    qint64 writeData(const char *data, qint64 len) override
    {
        const qint64 room = m_limit - pos();
        if (room <= 0) {
            return -1;
        }
        return QBuffer::writeData(data, qMin(len, room));
    }

private:
    qint64 m_limit;
};

// Bytes that do not compress, so sizes in the file follow sizes written.
QByteArray noiseBytes(int size, quint32 seed)
{
    // The loop sets each byte, so clearing the array first would be wasted work.
    QByteArray out(size, Qt::Uninitialized);
    for (char &c : out) {
        // A linear congruential generator that relies on unsigned wrap-around at 32 bits. The same
        // seed gives the same bytes, so a test can compute the expected contents again instead of
        // keeping them. The top byte is used because the low bits of such a generator repeat after
        // a short cycle.
        seed = seed * 1103515245u + 12345u;
        c = char(seed >> 24);
    }
    return out;
}

// Calls an entry's extension hook as the extraction does.
struct HookCaller : LumArchiveFile {
    static QIODevice *independentDevice(const LumArchiveFile *file)
    {
        // Passed by address, so that the hook can leave its answer in it. The device comes back as
        // a bare pointer, and the callers here take it into a unique_ptr; a null one means that
        // the entry offers none.
        LumIndependentDeviceRequest request;
        // Naming the member through the derived class is allowed even where the base keeps it
        // protected, while a plain call on some other LumArchiveFile would not be. The constness
        // has to be cast away below because the pointer is to a non-const method.
        void (LumArchiveFile::*hook)(int, void *) = &HookCaller::virtual_hook;
        (const_cast<LumArchiveFile *>(file)->*hook)(LumFileHookIndependentDevice, &request);
        return request.device;
    }
};

// Reads a device to its end; false when a read fails.
bool readToEnd(QIODevice *dev, QByteArray *all)
{
    // Bytes read before a failure stay in the result, so a caller can see how far it came. Ending
    // on 0 as success and on a negative count as failure is what lets damagedMembers() tell a
    // broken member from a short one.
    char chunk[3000];
    for (;;) {
        const qint64 n = dev->read(chunk, sizeof(chunk));
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        all->append(chunk, n);
    }
}

// Makes a zip of a few noise members on disk.
QByteArray makeNoiseZip(const QString &path)
{
    // Writes one.bin with 3000 bytes of noise from seed 1 and dir/two.txt with 4000 times 't',
    // then returns the file as it lies on disk. Several tests recompute exactly these contents, so
    // a change here must be made there too. An empty result means that the file could not be
    // opened.
    LumZip zip(path);
    if (!zip.open(QIODevice::WriteOnly)) {
        return QByteArray();
    }
    zip.writeFile(QStringLiteral("one.bin"), noiseBytes(3000, 1));
    zip.writeFile(QStringLiteral("dir/two.txt"), QByteArray(4000, 't'));
    zip.close();
    return LumTest::readFile(path);
}

// The older Info-ZIP Unix block: 8 bytes of data with the access time first and the modification
// time second. The access time is 1000 seconds later, so a reader that takes the wrong one gives a
// visibly different date.
QByteArray oldUnixField(quint32 mtime)
{
    QByteArray f("UX");
    put16(f, 8);
    put32(f, mtime + 1000); // access time
    put32(f, mtime);
    return f;
}

// Bytes handed out a few at a time with no way back, as a pipe gives them.
class StreamDevice : public QIODevice
{
public:
    explicit StreamDevice(const QByteArray &data)
        : m_data(data)
    {
        // Opened here, so the device is ready for reading as soon as it exists, as a pipe from a
        // running process would be.
        open(QIODevice::ReadOnly);
    }
    bool isSequential() const override { return true; }
    // The bytes that the base class has already fetched into its own buffer count as available
    // too; without them the sum would fall short after a partly used read.
    qint64 bytesAvailable() const override { return m_data.size() - m_offset + QIODevice::bytesAvailable(); }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        // At most 1000 bytes a call make the reader put larger pieces together from several reads.
        // At the end the remainder is 0, so 0 is returned and nothing is copied.
        const qint64 n = std::min<qint64>({maxSize, m_data.size() - m_offset, 1000});
        memcpy(data, m_data.constData() + m_offset, size_t(n));
        m_offset += n;
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_data;
    qint64 m_offset = 0;
};

// A zip opened on an in-memory copy of some bytes.
struct OpenedZip {
    // The order of the members matters. The buffer points at bytes and the archive at the buffer,
    // and since members are destroyed in reverse order, the archive goes first while both are
    // still there.
    QByteArray bytes;
    QBuffer buffer;
    std::unique_ptr<LumZip> zip;
    bool ok = false;

    // The bytes are copied, so the caller's array may change or go away. Opening may fail without
    // stopping the test: ok records the result, and the archive stays available for its
    // errorString().
    explicit OpenedZip(const QByteArray &data)
        : bytes(data)
    {
        // QBuffer refuses a new array once it is open, so this has to come before the archive
        // opens the device.
        buffer.setBuffer(&bytes);
        zip = std::make_unique<LumZip>(&buffer);
        ok = zip->open(QIODevice::ReadOnly);
    }
    // The cast is unchecked and relies on the archive making its file entries as LumZipFileEntry;
    // a null result stays null. The entry belongs to the archive, so it must not be used after
    // this object is gone.
    const LumZipFileEntry *file(const QString &path) const
    {
        return static_cast<const LumZipFileEntry *>(zip->directory()->file(path));
    }
};

// Gives the ten characters that zipinfo prints in its first column, so the two can be compared as
// text: 0100755 becomes "-rwxr-xr-x" and 040750 becomes "drwxr-x---". A type other than file,
// folder, link or pipe gives '?', and the set-id and sticky bits are not shown.
QString permissionText(const LumArchiveEntry *e)
{
    const mode_t mode = e->permissions();
    QString text(10, QLatin1Char('-'));
    switch (mode & 0xF000) {
    case 0x8000:
        break;
    case 0x4000:
        text[0] = QLatin1Char('d');
        break;
    case 0xA000:
        text[0] = QLatin1Char('l');
        break;
    case 0x1000:
        text[0] = QLatin1Char('p');
        break;
    default:
        text[0] = QLatin1Char('?');
    }
    const char *letters = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i) {
        // The mask starts at the owner's read bit and moves right in step with the letters: for i
        // = 4 it is 0400 >> 4 = 020, write for the group, and letters[4] is 'w'.
        if (mode & (0400 >> i)) {
            text[i + 1] = QLatin1Char(letters[i]);
        }
    }
    return text;
}

QByteArray readThroughDevice(const LumArchiveFile *file)
{
    // The device belongs to the caller, hence the unique_ptr. No device gives an empty result, and
    // a failed read ends the loop with the bytes read so far, so callers compare the whole
    // contents or at least the size. This checks another path through the library than data()
    // does.
    std::unique_ptr<QIODevice> dev(file->createDevice());
    if (!dev) {
        return QByteArray();
    }
    QByteArray all;
    char chunk[3000]; // odd size: reads cross the inflater's buffers
    qint64 n;
    while ((n = dev->read(chunk, sizeof(chunk))) > 0) {
        all.append(chunk, n);
    }
    return all;
}

// Checks that LumZip sees what zipinfo and unzip see: every path, its type,
// size, permissions (for Unix-made members), time and contents.
void compareWithInfoZip(const QString &zipPath)
{
    // The -T option prints times as yyyymmdd.hhmmss, which can be parsed whatever the locale is. A
    // check that fails here returns from this helper only: the test is marked as failed, but its
    // remaining lines still run.
    const LumTest::ToolResult info = LumTest::run(QStringLiteral("zipinfo"), {QStringLiteral("-T"), zipPath});
    QVERIFY2(info.ok(), info.err.constData());
    LumZip zip(zipPath);
    QVERIFY2(zip.open(QIODevice::ReadOnly), qPrintable(zip.errorString()));
    // The captures are the mode, the host, the size, the time and the path; the columns between
    // them are matched but not kept. A single blank is taken before the path, so a name that
    // begins with a blank keeps it.
    const QRegularExpression line(
        QStringLiteral("^(\\S{10})\\s+\\S+\\s+(\\S+)\\s+(\\d+)\\s+\\S+\\s+\\S+\\s+(\\d{8}\\.\\d{6})\\s(.*)$"));
    int members = 0;
    QSet<QString> seenFiles;
    for (const QString &text : QString::fromUtf8(info.out).split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch m = line.match(text);
        // The heading and the totals that zipinfo prints do not have the shape of a member line,
        // so they fall out here.
        if (!m.hasMatch()) {
            continue;
        }
        ++members;
        const QString perms = m.captured(1);
        // For other hosts zipinfo shows attributes in its own notation, so the permission text is
        // compared for Unix-made members only.
        const bool unixMade = m.captured(2) == QLatin1String("unx");
        const qint64 size = m.captured(3).toLongLong();
        const QDateTime when = QDateTime::fromString(m.captured(4), QStringLiteral("yyyyMMdd.HHmmss"));
        QString path = m.captured(5);
        const bool isDir = path.endsWith(QLatin1Char('/'));
        // A zip marks a folder by a slash at the end of its name, while the archive's tree is
        // looked up without it.
        if (isDir) {
            path.chop(1);
        }
        const LumArchiveEntry *e = zip.directory()->entry(path);
        QVERIFY2(e, qPrintable(path));
        if (unixMade) {
            QCOMPARE(permissionText(e), perms);
        }
        // DOS times count in steps of two seconds, so a member without a timestamp field may be
        // off by that much.
        QVERIFY2(qAbs(e->date().secsTo(when)) <= 2, qPrintable(path + QLatin1Char(' ') + e->date().toString()));
        if (isDir) {
            QVERIFY2(e->isDirectory(), qPrintable(path));
            continue;
        }
        QVERIFY2(e->isFile(), qPrintable(path));
        const auto *file = static_cast<const LumZipFileEntry *>(e);
        seenFiles.insert(path);
        QCOMPARE(file->size(), size);
        QCOMPARE(file->path(), m.captured(5));
        // With -p unzip writes just the member's bytes to its output. For a symbolic link these
        // are the text of its target, so the same bytes serve as the expected target and as the
        // expected data.
        const QByteArray expected =
            LumTest::run(QStringLiteral("unzip"), {QStringLiteral("-p"), zipPath, m.captured(5)}).out;
        if (perms.startsWith(QLatin1Char('l'))) {
            QCOMPARE(file->symLinkTarget().toUtf8(), expected);
        }
        QCOMPARE(file->data(), expected);
        QCOMPARE(readThroughDevice(file), expected);
    }
    // Without this check a zipinfo whose output no longer fits the pattern would let the
    // comparison pass with nothing compared.
    QVERIFY(members > 0);
    // No file of ours that the tools do not list.
    const auto all = LumTest::flatten(zip.directory());
    // The loop above goes from the tool's list to ours; this one goes the other way. Folders are
    // left out because the reader also makes them for paths that have no folder record of their
    // own.
    for (auto it = all.cbegin(); it != all.cend(); ++it) {
        if (it.value()->isFile()) {
            QVERIFY2(seenFiles.contains(it.key()), qPrintable(it.key()));
        }
    }
}

// A tree on disk as "relative path" -> contents, "<dir>", or the link's own text.
QMap<QString, QByteArray> treeOf(const QString &root)
{
    // Links are read as links and not followed, so a tree in which a link has turned into a copy
    // of its target compares as different. The sample link gives "-> hello.txt".
    QMap<QString, QByteArray> result = LumTest::diskTree(root);
    for (auto it = result.begin(); it != result.end(); ++it) {
        const QString full = root + QLatin1Char('/') + it.key();
        if (QFileInfo(full).isSymLink()) {
            char target[4096];
            const ssize_t n = ::readlink(QFile::encodeName(full).constData(), target, sizeof(target));
            // readlink() adds no terminating NUL, so the count it returns is the only length there
            // is. A failure gives -1 and is turned into an empty target.
            it.value() = "-> " + QByteArray(target, n > 0 ? int(n) : 0);
        }
    }
    return result;
}

// Looks at a link itself and not at what it points to. The type bits are part of the result, so it
// can be compared directly with an entry's permissions(); a path that cannot be examined gives 0.
mode_t modeOf(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode : 0;
}

// The sample tree the tools and we archive.
void makeTree(const QString &root)
{
    // The files cover different cases for a writer: text that compresses well, noise that does
    // not, an empty file, a program, a name outside ASCII, an empty folder and a link. The numbers
    // from 0 to 19999, one on a line, make 108890 bytes.
    QByteArray numbers;
    for (int i = 0; i < 20000; ++i) {
        numbers += QByteArray::number(i) + '\n';
    }
    QByteArray noise(70000, Qt::Uninitialized);
    quint32 x = 12345;
    for (char &c : noise) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 24);
    }
    QVERIFY(LumTest::writeFile(root + QStringLiteral("/hello.txt"), "hello\n"));
    QVERIFY(LumTest::writeFile(root + QStringLiteral("/empty"), QByteArray()));
    QVERIFY(LumTest::writeFile(root + QStringLiteral("/d/numbers.txt"), numbers));
    QVERIFY(LumTest::writeFile(root + QStringLiteral("/d/e/noise.bin"), noise));
    QVERIFY(LumTest::writeFile(root + QStringLiteral("/run.sh"), "#!/bin/sh\necho hi\n"));
    QVERIFY(LumTest::writeFile(root + QString::fromUtf8("/d/na\u00efve \u00e9t\u00e9.txt"), "non-ASCII name\n"));
    // The execute bits are added to the permissions the file already has; setting them alone would
    // take away reading and writing.
    QFile::setPermissions(root + QStringLiteral("/run.sh"),
                          QFile::permissions(root + QStringLiteral("/run.sh")) | QFile::ExeOwner | QFile::ExeGroup
                              | QFile::ExeOther);
    QVERIFY(QDir().mkpath(root + QStringLiteral("/emptydir")));
    // The target is relative and names a file in the same folder, so the link stays valid when the
    // tree is unpacked elsewhere. It is the one link in the tree, and roundTrip() expects exactly
    // this text from each link it finds.
    QVERIFY(QFile::link(QStringLiteral("hello.txt"), root + QStringLiteral("/link")));
}

} // namespace

// Qt Test calls the private slots in the order of their declaration, initTestCase() before the
// others, and runs a test once for each row of the _data slot with the same name. The tests share
// the temporary folder and the sample tree below, so they treat the tree as read-only and delete
// or overwrite the files left there by earlier rows.
class TestZip : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    // Record layout of what we write
    void helloLayout_data();
    void helloLayout();
    void writeSettings();
    void samePathTwice();
    void symlinkIsStored();
    void directoryRecord();
    void outOfRangeDates();
    void refusedWrites();

    // Reading
    void roundTrip_data();
    void roundTrip();
    void walkEdges_data();
    void walkEdges();
    void dataDescriptors_data();
    void dataDescriptors();
    void extraFieldTimes_data();
    void extraFieldTimes();
    void directoryRecords();
    void links();
    void fileInTheWay();
    void unsupportedMethod_data();
    void unsupportedMethod();
    void deflateBombStopsAtSize();
    void outOfRangeEntry();
    void namesStayInside();
    void namesCutAtNul_data();
    void namesCutAtNul();
    void unsafeNamesWritten_data();
    void unsafeNamesWritten();
    void nameEncodings_data();
    void nameEncodings();
    void sameNameLocalFields();

    // Integrity
    void damagedMembers_data();
    void damagedMembers();
    void devicesOutliveArchive();
    void independentDevices();
    void appendFailsCleanly_data();
    void appendFailsCleanly();
    void appendOnFullDisk();
    void cutArchiveNotAppended();
    void sequentialInput_data();
    void sequentialInput();
    void writeOnFullDevice();

    // Methods, prefixes and links from the tools
    void methods_data();
    void methods();
    void zstdMember();
    void unsupportedFromTools_data();
    void unsupportedFromTools();
    void dataInFront();
    void deflatedLinkTargets();
    void sameBytesAnyThreads();
    void threadedWriteFails_data();
    void threadedWriteFails();
    void manySmallStoredFiles();

    // Appending and Zip64
    void appendKeepsRecords();
    void appendToToolArchive();
    void manyEntriesUseZip64();
    void largeEntryUsesZip64_data();
    void largeEntryUsesZip64();
    void appendToEmptyFile();
    void overAnnouncedSize();

    // Interoperability
    void readToolArchives_data();
    void readToolArchives();
    void toolsAcceptOurs_data();
    void toolsAcceptOurs();

private:
    // Removed with its contents when the test object is destroyed. File names in it are shared by
    // the whole run, so a new test should pick its own or clear what is there first.
    QTemporaryDir m_tmp;
    // Lies in a folder "src" in which the tools are started, so that the names they archive begin
    // with "tree/".
    QString m_tree;
};

void TestZip::initTestCase()
{
    QVERIFY(m_tmp.isValid());
    m_tree = m_tmp.filePath(QStringLiteral("src/tree"));
    makeTree(m_tree);
}

void TestZip::helloLayout_data()
{
    QTest::addColumn<int>("extraField");
    QTest::addColumn<int>("totalSize");
    // Stored, the file is a local header of 30 + 9 bytes, 5 bytes of data, a central record of 46
    // + 9 bytes and a 22-byte end record: 121. The timestamp blocks add 17 bytes to the local
    // header and 9 to the central record, which makes 147.
    QTest::newRow("no extra field") << int(LumZip::NoTimestampField) << 121;
    QTest::newRow("timestamp field") << int(LumZip::TimestampField) << 147;
}

// Checks the written bytes field by field at fixed offsets, so any change to the layout shows up
// here first. The expected positions all follow from the 9-byte name, the 5-byte contents and the
// size of the extra field.
void TestZip::helloLayout()
{
    QFETCH(int, extraField);
    QFETCH(int, totalSize);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    LumZip zip(&buffer);
    // Stored data can be compared directly and has the same length in both size fields, which
    // keeps the offsets independent of the compressor.
    zip.setCompression(LumZip::Stored);
    zip.setExtraField(LumZip::ExtraField(extraField));
    QVERIFY(zip.open(QIODevice::WriteOnly));
    const QDateTime mtime(QDate(2024, 3, 5), QTime(10, 20, 30));
    // A minute apart from the modification time, so that two swapped fields could not pass
    // unnoticed.
    const QDateTime atime = mtime.addSecs(60);
    QVERIFY(zip.writeFile(QStringLiteral("hello.txt"), "hello", 0100644, QString(), QString(), atime, mtime));
    QVERIFY(zip.close());

    QCOMPARE(bytes.size(), totalSize);
    // The local block is 4 bytes of header, one of flags and three times of 4 bytes: 17. The
    // central one holds the flags and the modification time only: 9.
    const int e = extraField ? 17 : 0;
    const int ce = extraField ? 9 : 0;
    const quint32 crc = LumTest::crc32("hello");
    QVERIFY(!bytes.contains("CRCq") && !bytes.contains("CSIZ") && !bytes.contains("USIZ"));
    // Local header
    QCOMPARE(bytes.left(4), QByteArray("PK\3\4"));
    QCOMPARE(get16(bytes, 4), 20u);
    // Bit 11 says that the name is UTF-8.
    QCOMPARE(get16(bytes, 6), 0x0800u); // names are UTF-8 here
    QCOMPARE(get16(bytes, 8), 0u);
    // The seconds are halved in the DOS format: 30 becomes 15. The year in the next check is 2024
    // - 1980 = 44.
    QCOMPARE(get16(bytes, 10), (10u << 11) | (20u << 5) | 15u);
    QCOMPARE(get16(bytes, 12), (44u << 9) | (3u << 5) | 5u);
    QCOMPARE(get32(bytes, 14), crc);
    QCOMPARE(get32(bytes, 18), 5u);
    QCOMPARE(get32(bytes, 22), 5u);
    QCOMPARE(get16(bytes, 26), 9u);
    QCOMPARE(get16(bytes, 28), quint32(e));
    QCOMPARE(bytes.mid(30, 9), QByteArray("hello.txt"));
    if (extraField) {
        // The escape \15 is octal for 13, the length of one flag byte and three times; flags of 7
        // announce modification, access and creation time. The length is passed because the
        // literal contains a NUL.
        QCOMPARE(bytes.mid(39, 5), QByteArray("UT\15\0\7", 5));
        QCOMPARE(get32(bytes, 44), quint32(mtime.toSecsSinceEpoch()));
        QCOMPARE(get32(bytes, 48), quint32(atime.toSecsSinceEpoch()));
        QCOMPARE(get32(bytes, 52), quint32(mtime.toSecsSinceEpoch())); // no creation time given
    }
    QCOMPARE(bytes.mid(39 + e, 5), QByteArray("hello"));
    // Central record
    const int c = 44 + e;
    // The central record follows the local header, the name, the extra field and the data, so it
    // starts at 30 + 9 + 5 = 44, or at 61 with timestamps.
    QCOMPARE(bytes.mid(c, 4), QByteArray("PK\1\2"));
    QCOMPARE(get16(bytes, c + 4), 0x0314u);
    QCOMPARE(get16(bytes, c + 6), 20u);
    QCOMPARE(get16(bytes, c + 8), 0x0800u);
    QCOMPARE(get16(bytes, c + 10), 0u);
    // Time and date must be the same in both headers, so they are compared with each other instead
    // of being worked out again.
    QCOMPARE(get16(bytes, c + 12), get16(bytes, 10));
    QCOMPARE(get16(bytes, c + 14), get16(bytes, 12));
    QCOMPARE(get32(bytes, c + 16), crc);
    QCOMPARE(get32(bytes, c + 20), 5u);
    QCOMPARE(get32(bytes, c + 24), 5u);
    QCOMPARE(get16(bytes, c + 28), 9u);
    QCOMPARE(get16(bytes, c + 30), quint32(ce));
    QCOMPARE(get16(bytes, c + 32), 0u);
    // The mode passed to writeFile() ends up in the upper half of the external attributes, type
    // bits included.
    QCOMPARE(get32(bytes, c + 38), 0100644u << 16);
    QCOMPARE(get32(bytes, c + 42), 0u);
    QCOMPARE(bytes.mid(c + 46, 9), QByteArray("hello.txt"));
    if (extraField) {
        // The flags are still 7 although just one time follows: in the central copy of this block
        // they describe what the local one holds.
        QCOMPARE(bytes.mid(c + 55, 5), QByteArray("UT\5\0\7", 5));
        QCOMPARE(get32(bytes, c + 60), quint32(mtime.toSecsSinceEpoch()));
    }
    // End record
    const int end = c + 55 + ce;
    // The end record stands behind the 46 + 9 bytes of the central record and its extra field, at
    // offset 99 or 125.
    QCOMPARE(bytes.mid(end, 4), QByteArray("PK\5\6"));
    QCOMPARE(get16(bytes, end + 8), 1u);
    QCOMPARE(get16(bytes, end + 10), 1u);
    QCOMPARE(get32(bytes, end + 12), quint32(55 + ce));
    QCOMPARE(get32(bytes, end + 16), quint32(44 + e));
    QCOMPARE(get16(bytes, end + 20), 0u);

    OpenedZip back(bytes);
    QVERIFY(back.ok);
    const LumZipFileEntry *f = back.file(QStringLiteral("hello.txt"));
    QVERIFY(f);
    QCOMPARE(f->data(), QByteArray("hello"));
    QCOMPARE(f->crc32(), static_cast<unsigned long>(crc));
    QCOMPARE(f->date(), mtime); // an even second: the DOS fields hold it exactly too
}

void TestZip::writeSettings()
{
    LumZip zip(QStringLiteral("unused.zip"));
    QCOMPARE(zip.compression(), LumZip::Deflated);
    QCOMPARE(zip.extraField(), LumZip::NoTimestampField);
    zip.setCompression(LumZip::Stored);
    QCOMPARE(zip.compression(), LumZip::Stored);
    // A number outside the enumeration is kept as it is; the second half of the test shows what
    // the writer does with it.
    zip.setExtraField(LumZip::ExtraField(5));
    QCOMPARE(int(zip.extraField()), 5);

    // A value other than 1 writes no extra field; stored sizes match.
    QByteArray bytes;
    QBuffer buffer(&bytes);
    LumZip out(&buffer);
    out.setExtraField(LumZip::ExtraField(5));
    out.setCompression(LumZip::Stored);
    QVERIFY(out.open(QIODevice::WriteOnly));
    QVERIFY(out.writeFile(QStringLiteral("a.txt"), QByteArray(1000, 'a')));
    // The compression may be changed while the archive is open and applies to the members written
    // from then on. The first member must stay stored and the second must be deflated.
    out.setCompression(LumZip::Deflated);
    QVERIFY(out.writeFile(QStringLiteral("b.txt"), QByteArray(1000, 'b')));
    QVERIFY(out.close());
    // Offset 28 of the first local header is the length of its extra field.
    QCOMPARE(get16(bytes, 28), 0u);
    OpenedZip back(bytes);
    QVERIFY(back.ok);
    const LumZipFileEntry *a = back.file(QStringLiteral("a.txt"));
    const LumZipFileEntry *b = back.file(QStringLiteral("b.txt"));
    QVERIFY(a && b);
    QCOMPARE(a->encoding(), 0);
    QCOMPARE(a->compressedSize(), a->size());
    QCOMPARE(b->encoding(), 8);
    // A thousand equal bytes shrink to a small fraction, so the bound holds without depending on
    // the exact output of the compressor.
    QVERIFY(b->compressedSize() < 100);
    QCOMPARE(b->data(), QByteArray(1000, 'b'));
}

// Writing a path again replaces the earlier entry, in the archive's own tree while it is open and
// in the central directory when it is closed. A reader then finds one entry with the later
// contents.
void TestZip::samePathTwice()
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    LumZip zip(&buffer);
    QVERIFY(zip.open(QIODevice::WriteOnly));
    QVERIFY(zip.writeFile(QStringLiteral("d/x.txt"), "first copy"));
    QVERIFY(zip.writeFile(QStringLiteral("other"), "o"));
    QVERIFY(zip.writeFile(QStringLiteral("d/x.txt"), "second copy"));
    // No folder record was written for "d": the writer's tree has made the folder from the path of
    // the file, and it must list the name once despite the two writes.
    QCOMPARE(zip.directory()->entry(QStringLiteral("d"))->isDirectory(), true);
    QCOMPARE(static_cast<const LumArchiveDirectory *>(zip.directory()->entry(QStringLiteral("d")))->entries(),
             QStringList{QStringLiteral("x.txt")});
    QVERIFY(zip.close());

    OpenedZip back(bytes);
    QVERIFY(back.ok);
    QCOMPARE(back.file(QStringLiteral("d/x.txt"))->data(), QByteArray("second copy"));
    // Three files were written, but the total count, 12 bytes before the end, covers "other" and
    // the later d/x.txt only.
    QCOMPARE(get16(bytes, bytes.size() - 12), 2u); // two central records
}

void TestZip::symlinkIsStored()
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    LumZip zip(&buffer);
    QVERIFY(zip.open(QIODevice::WriteOnly));
    // A link's target is stored even though the archive is set to deflate. The setting itself must
    // not change by this, which the next two calls check: it still reads as Deflated, and the file
    // that follows is compressed.
    QVERIFY(zip.writeSymLink(QStringLiteral("ln"), QStringLiteral("target/file"), QString(), QString(), 0777));
    QCOMPARE(zip.compression(), LumZip::Deflated);
    QVERIFY(zip.writeFile(QStringLiteral("f"), QByteArray(100, 'f')));
    QVERIFY(zip.close());
    OpenedZip back(bytes);
    QVERIFY(back.ok);
    const LumZipFileEntry *ln = back.file(QStringLiteral("ln"));
    QVERIFY(ln);
    QCOMPARE(ln->encoding(), 0);
    // Only permission bits were passed in; the type bits of a link, 0120000, are added by the
    // writer.
    QCOMPARE(ln->permissions(), mode_t(0120777));
    QCOMPARE(ln->symLinkTarget(), QStringLiteral("target/file"));
    QCOMPARE(ln->data(), QByteArray("target/file"));
    QCOMPARE(back.file(QStringLiteral("f"))->encoding(), 8);
}

void TestZip::directoryRecord()
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    LumZip zip(&buffer);
    QVERIFY(zip.open(QIODevice::WriteOnly));
    // The name is given without a slash and the mode without a type. In the record the name ends
    // in "/" and the mode is 040750, and a reader needs the slash to know a folder from an empty
    // file.
    QVERIFY(zip.writeDir(QStringLiteral("dir"), QString(), QString(), 0750));
    QVERIFY(zip.close());
    const qsizetype central = bytes.indexOf("PK\1\2");
    QVERIFY(central > 0);
    QCOMPARE(bytes.mid(central + 46, 4), QByteArray("dir/"));
    // The name starts 46 bytes into a central record and the external attributes 38 bytes in;
    // their upper half is the Unix mode.
    QCOMPARE(get32(bytes, central + 38) >> 16, 040750u);
    OpenedZip back(bytes);
    QVERIFY(back.ok);
    const LumArchiveEntry *dir = back.zip->directory()->entry(QStringLiteral("dir"));
    QVERIFY(dir && dir->isDirectory());
    QCOMPARE(dir->permissions(), mode_t(040750));
}

void TestZip::outOfRangeDates()
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    LumZip zip(&buffer);
    QVERIFY(zip.open(QIODevice::WriteOnly));
    // Taken before the writing starts. The undated member gets the time of writing, and the 4
    // seconds allowed further down cover the 2-second steps of DOS times and the run time of the
    // test.
    const QDateTime before = QDateTime::currentDateTime();
    QVERIFY(zip.writeFile(QStringLiteral("old"), "x", 0100644, QString(), QString(), QDateTime(),
                          QDateTime(QDate(1970, 1, 1), QTime(0, 0))));
    QVERIFY(zip.writeFile(QStringLiteral("undated"), "y"));
    QVERIFY(zip.close());
    OpenedZip back(bytes);
    QVERIFY(back.ok);
    // Clamped to the first DOS date rather than wrapped into another century.
    QCOMPARE(back.file(QStringLiteral("old"))->date(), QDateTime(QDate(1980, 1, 1), QTime(0, 0)));
    QVERIFY(qAbs(back.file(QStringLiteral("undated"))->date().secsTo(before)) <= 4);
}

// Goes through the states in which writing is refused, an archive opened for reading and one never
// opened, and checks the message each time. In between it checks that opening for writing starts
// from nothing even when the device already holds a zip.
void TestZip::refusedWrites()
{
    OpenedZip ro(makeZip({Member{"a", "data"}}));
    QVERIFY(ro.ok);
    QVERIFY(!ro.zip->writeFile(QStringLiteral("b"), "x"));
    QCOMPARE(ro.zip->errorString(), QStringLiteral("The archive is not open for writing"));

    // Opening for writing reads nothing of what the device holds.
    QByteArray old = makeZip({Member{"a", "data"}});
    QBuffer buffer(&old);
    LumZip fresh(&buffer);
    QVERIFY(fresh.open(QIODevice::WriteOnly));
    QVERIFY(fresh.directory()->entries().isEmpty());
    QVERIFY(fresh.writeFile(QStringLiteral("b"), "new"));
    QVERIFY(fresh.close());
    // The new archive replaces the old one completely. If bytes of the old central directory were
    // still in effect, "a" would be listed here as well.
    OpenedZip back(old);
    QVERIFY(back.ok);
    QCOMPARE(back.zip->directory()->entries(), QStringList{QStringLiteral("b")});

    LumZip closed(QStringLiteral("never-opened.zip"));
    QVERIFY(!closed.prepareWriting(QStringLiteral("b"), QString(), QString(), 0));
    QCOMPARE(closed.errorString(), QStringLiteral("The archive is not open for writing"));
}

void TestZip::roundTrip_data()
{
    QTest::addColumn<int>("compression");
    QTest::addColumn<int>("extraField");
    QTest::newRow("stored") << int(LumZip::Stored) << int(LumZip::NoTimestampField);
    QTest::newRow("deflated") << int(LumZip::Deflated) << int(LumZip::NoTimestampField);
    QTest::newRow("deflated, timestamps") << int(LumZip::Deflated) << int(LumZip::TimestampField);
}

// Writes the sample tree and a large member in pieces, closes the archive and reads it back in
// three ways: by data(), through a device and by extracting it to disk.
void TestZip::roundTrip()
{
    QFETCH(int, compression);
    QFETCH(int, extraField);
    const QString path = m_tmp.filePath(QStringLiteral("roundtrip.zip"));
    {
        LumZip zip(path);
        zip.setCompression(LumZip::Compression(compression));
        zip.setExtraField(LumZip::ExtraField(extraField));
        QVERIFY(zip.open(QIODevice::WriteOnly));
        QVERIFY(zip.addLocalDirectory(m_tree, QStringLiteral("tree")));
        // The size is 3145745, chosen not to be a multiple of the piece size: 31 pieces of 100000
        // bytes are followed by one of 45745, so the short last piece is tested too.
        QByteArray big(3 * 1024 * 1024 + 17, Qt::Uninitialized);
        for (qsizetype i = 0; i < big.size(); ++i) {
            // The first term repeats after 256 bytes, and the second changes at each step of 512,
            // so a block that lands in the wrong place makes a difference in the data.
            big[i] = char((i * 7) ^ (i >> 9));
        }
        // Writing in pieces needs this order: prepareWriting(), any number of writeData() calls,
        // then finishWriting() with the number of bytes really written. Here that number is the
        // size announced.
        QVERIFY(zip.prepareWriting(QStringLiteral("pieces.bin"), QString(), QString(), big.size()));
        for (qsizetype at = 0; at < big.size(); at += 100000) {
            QVERIFY(zip.writeData(big.constData() + at, qMin<qsizetype>(100000, big.size() - at)));
        }
        QVERIFY(zip.finishWriting(big.size()));
        QVERIFY(zip.close());
    }
    LumZip zip(path);
    QVERIFY(zip.open(QIODevice::ReadOnly));
    const QMap<QString, QByteArray> disk = treeOf(m_tree);
    for (auto it = disk.cbegin(); it != disk.cend(); ++it) {
        const LumArchiveEntry *e = zip.directory()->entry(QStringLiteral("tree/") + it.key());
        QVERIFY2(e, qPrintable(it.key()));
        const QFileInfo info(m_tree + QLatin1Char('/') + it.key());
        if (info.isSymLink()) {
            QCOMPARE(e->symLinkTarget(), QStringLiteral("hello.txt"));
        } else if (info.isDir()) {
            QVERIFY(e->isDirectory());
        } else {
            QCOMPARE(static_cast<const LumArchiveFile *>(e)->data(), it.value());
            QCOMPARE(readThroughDevice(static_cast<const LumArchiveFile *>(e)), it.value());
            QCOMPARE(e->permissions(), modeOf(info.filePath()));
        }
        const QDateTime mtime = info.fileTime(QFileDevice::FileModificationTime);
        // A timestamp field holds whole seconds, so the time must match exactly. Without it the
        // DOS fields remain, with their steps of two seconds.
        if (extraField) {
            QCOMPARE(e->date().toSecsSinceEpoch(), mtime.toSecsSinceEpoch());
        } else {
            QVERIFY(qAbs(e->date().secsTo(mtime)) <= 2);
        }
    }
    const LumArchiveFile *pieces = zip.directory()->file(QStringLiteral("pieces.bin"));
    QVERIFY(pieces);
    const QByteArray data = pieces->data();
    QCOMPARE(data.size(), 3 * 1024 * 1024 + 17);
    QCOMPARE(LumTest::crc32(data), quint32(static_cast<const LumZipFileEntry *>(pieces)->crc32()));

    const QString out = m_tmp.filePath(QStringLiteral("roundtrip-out"));
    // The test runs once for each row with the same paths, so what an earlier row extracted has to
    // go first; otherwise leftovers could hide a file that is missing now.
    QDir(out).removeRecursively();
    QVERIFY(QDir().mkpath(out));
    QVERIFY(zip.directory()->copyTo(out));
    QCOMPARE(treeOf(out + QStringLiteral("/tree")), disk);
}

void TestZip::walkEdges_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("files");

    // In this file the first member takes 30 + 5 + 5 = 40 bytes. The rows below cut or change it
    // at offsets that follow from this layout, so its names and contents must not change on their
    // own. The list of files is compared only in rows that open; in the others it is not looked
    // at.
    const QByteArray one = makeZip({Member{"a.txt", "alpha"}, Member{"b.txt", "beta", 8}});
    const QStringList both{QStringLiteral("a.txt"), QStringLiteral("b.txt")};
    QTest::newRow("end record only") << makeZip({}) << true << QString() << QStringList();
    QTest::newRow("empty device") << QByteArray() << false
                                  << QStringLiteral("Invalid ZIP file. Unexpected end of file. (Error code: 1)")
                                  << QStringList();
    QTest::newRow("two members") << one << true << QString() << both;
    // The stub holds single P's, a PK and the start of a central signature, so a search for the
    // first header must go on after each false start. Its bytes are counted in the offsets.
    QTest::newRow("stub in front") << makeZip({Member{"a.txt", "alpha"}, Member{"b.txt", "beta", 8}},
                                              QByteArray("#!/bin/sh\nPPPK PK\1 P exit\n"))
                                   << true << QString() << both;
    // The ten bytes of filler lie at offsets 40 to 49, where the walk expects the next header.
    QTest::newRow("garbage between") << makeZip({Member{"a.txt", "alpha"}, Member{"b.txt", "beta", 8}}, QByteArray(),
                                                QByteArray("junkjunkju"))
                                     << false << QStringLiteral("Invalid ZIP file. Unrecognized header at offset 52")
                                     << QStringList();
    QTest::newRow("no signature at all") << QByteArray("just some text, PK but nothing else") << false
                                         << QStringLiteral("Invalid ZIP file. Unexpected end of file.")
                                         << QStringList();
    // 20 bytes end inside the fixed 30-byte part of the first local header.
    QTest::newRow("header cut short") << one.left(20) << false
                                      << QStringLiteral("Invalid ZIP file. Unexpected end of file. (Error code: 4)")
                                      << QStringList();
    // 33 bytes leave three of the five characters of the name.
    QTest::newRow("name cut short") << one.left(33) << false
                                    << QStringLiteral("Invalid ZIP file. Name not completely read (#2)")
                                    << QStringList();
    // 37 bytes are the header, the whole name and two of the five data bytes.
    QTest::newRow("stored data cut short")
        << one.left(37) << false << QStringLiteral("Invalid ZIP file. Unexpected end of file. (#5)") << QStringList();
    // Without its last 22 bytes the file stops right behind the central directory.
    QTest::newRow("end record missing") << one.left(one.size() - 22) << false
                                        << QStringLiteral("Invalid ZIP file. Unexpected end of file. (Error code: 1)")
                                        << both;
    QByteArray noName = one;
    // Low byte of the name length in the first local header. The high byte is already 0, so the
    // length becomes 0.
    noName[26] = 0;
    QTest::newRow("local name length 0") << noName << false << QStringLiteral("Invalid ZIP file. Negative name length")
                                         << QStringList();
    QByteArray centralNoName = one;
    const qsizetype central = one.indexOf("PK\1\2");
    // The same for the first central record, where the name length stands at offset 28.
    centralNoName[central + 28] = 0;
    QTest::newRow("central name length 0")
        << centralNoName << false << QStringLiteral("Invalid ZIP file, file path name length smaller or equal to zero")
        << QStringList();
    // A central record has 46 fixed bytes; 30 of them are left.
    QTest::newRow("central record cut short")
        << one.left(central + 30) << false
        << QStringLiteral("Invalid ZIP file, central entry too short (not long enough for valid entry)")
        << QStringList();
    QTest::newRow("empty entry name") << makeZip({Member{"a//", QByteArray()}}) << false
                                      << QStringLiteral("Invalid ZIP file, found empty entry name") << QStringList();
    Member broken{"t", "x"};
    // The block claims no data at all, so even the flag byte that should come first is absent.
    // This is an error, not a block to skip.
    broken.localExtra = QByteArray("UT\0\0", 4);
    QTest::newRow("timestamp field without data")
        << makeZip({broken}) << false << QStringLiteral("Invalid ZIP File. Broken ExtraField.") << QStringList();
    // The old Unix block needs two times, 8 bytes; this one has 4.
    broken.localExtra = QByteArray("UX\4\0abcd", 8);
    QTest::newRow("old unix field too short")
        << makeZip({broken}) << false << QStringLiteral("Invalid ZIP File. Broken ExtraField.") << QStringList();
    // The escape \50 is octal for 40: the block claims 40 bytes and 4 are there. With an unknown
    // identifier this does no harm, and the member is listed as usual.
    broken.localExtra = QByteArray("ZZ\50\0abcd", 8);
    QTest::newRow("extra block longer than the field")
        << makeZip({broken}) << true << QString() << QStringList{QStringLiteral("t")};
}

void TestZip::walkEdges()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, ok);
    QFETCH(QString, error);
    QFETCH(QStringList, files);
    OpenedZip z(bytes);
    QCOMPARE(z.ok, ok);
    if (!ok) {
        QCOMPARE(z.zip->errorString(), error);
    }
    // Read in the failing rows too, so asking for the tree after a failed open has to work. The
    // names are sorted because the test does not depend on the order in which they are listed.
    QStringList names = z.zip->directory()->entries();
    names.sort();
    if (ok) {
        QCOMPARE(names, files);
        for (const QString &name : names) {
            const LumArchiveFile *f = z.zip->directory()->file(name);
            QVERIFY(f);
            QCOMPARE(f->data().size(), f->size());
        }
    }
}

void TestZip::dataDescriptors_data()
{
    QTest::addColumn<int>("descriptor");
    QTest::addColumn<int>("method");
    QTest::newRow("signed, stored") << int(Member::Signed) << 0;
    QTest::newRow("signed, deflated") << int(Member::Signed) << 8;
    QTest::newRow("unsigned, stored") << int(Member::Unsigned) << 0;
    QTest::newRow("unsigned, deflated") << int(Member::Unsigned) << 8;
}

// Walks members whose sizes stand behind their data. Finding the end of such a member is the hard
// part, so the first one contains the very signatures that a reader might search for.
void TestZip::dataDescriptors()
{
    QFETCH(int, descriptor);
    QFETCH(int, method);
    QByteArray tricky = "data that holds a fake descriptor PK\7\10 and a fake header PK\3\4 inside";
    tricky += QByteArray(300, 'z');
    Member a{"a.bin", tricky, quint16(method)};
    a.descriptor = Member::Descriptor(descriptor);
    // These times stand in the local extra fields alone, while the central records carry the 2025
    // default date. Getting them back proves that the reader matched each local header with its
    // central record.
    a.localExtra = timestampField(1000000000);
    Member b{"b.txt", "after", quint16(method)};
    b.descriptor = Member::Descriptor(descriptor);
    b.localExtra = timestampField(1100000000);
    // A member without a descriptor comes last, so the reader must be back at a proper header
    // after skipping two descriptors.
    Member c{"c.txt", "plain"};
    OpenedZip z(makeZip({a, b, c}));
    QVERIFY2(z.ok, qPrintable(z.zip->errorString()));
    QCOMPARE(z.file(QStringLiteral("a.bin"))->data(), tricky);
    QCOMPARE(z.file(QStringLiteral("a.bin"))->size(), tricky.size());
    QCOMPARE(z.file(QStringLiteral("b.txt"))->data(), QByteArray("after"));
    QCOMPARE(z.file(QStringLiteral("c.txt"))->data(), QByteArray("plain"));
    // The local headers were all found: their times are used.
    QCOMPARE(z.file(QStringLiteral("a.bin"))->date().toSecsSinceEpoch(), 1000000000);
    QCOMPARE(z.file(QStringLiteral("b.txt"))->date().toSecsSinceEpoch(), 1100000000);

    // A descriptor that never comes.
    Member lost{"lost", "never ends"};
    lost.descriptor = Member::Signed;
    QByteArray bytes = makeZip({lost});
    // Each replacement has the length of what it replaces, so the offsets and the size of the file
    // stay as they were. Nothing after the first header can then be taken for a signature, and the
    // search runs to the end.
    bytes.replace("PK\7\10", "XX\7\10");
    bytes.replace("PK\1\2", "XX\1\2");
    bytes.replace("PK\5\6", "XX\5\6");
    OpenedZip never(bytes);
    QVERIFY(!never.ok);
    QCOMPARE(never.zip->errorString(), QStringLiteral("Could not seek to next header token"));

    // Without flag bit 3, an unsigned descriptor after the data is skipped.
    QByteArray plain = makeZip({Member{"x", "xdata"}, Member{"y", "ydata"}});
    // The search starts at 4 to pass over the first header at offset 0. The result is 30 + 1 + 5 =
    // 36, where the twelve bytes of the descriptor go in.
    const qsizetype second = plain.indexOf("PK\3\4", 4);
    QByteArray unsignedDescriptor;
    put32(unsignedDescriptor, LumTest::crc32("xdata"));
    put32(unsignedDescriptor, 5);
    put32(unsignedDescriptor, 5);
    plain.insert(second, unsignedDescriptor);
    // Shift the offsets that follow.
    const qsizetype central = plain.indexOf("PK\1\2");
    const qsizetype secondRecord = plain.indexOf("PK\1\2", central + 4);
    QByteArray fixed = plain;
    // The insertion moves the second header from 36 to 48 and the central directory from 72 to 84.
    // The offset in the second central record, 42 bytes in, must follow; the first member still
    // begins at 0.
    fixed.replace(secondRecord + 42, 4, [&] {
        QByteArray o;
        put32(o, quint32(second + 12));
        return o;
    }());
    // The offset of the central directory stands 6 bytes before the end. The position was looked
    // up after the insertion, so it already includes the twelve bytes.
    fixed.replace(fixed.size() - 6, 4, [&] {
        QByteArray o;
        put32(o, quint32(central));
        return o;
    }());
    OpenedZip skipped(fixed);
    QVERIFY2(skipped.ok, qPrintable(skipped.zip->errorString()));
    QCOMPARE(skipped.file(QStringLiteral("y"))->data(), QByteArray("ydata"));
}

void TestZip::extraFieldTimes_data()
{
    QTest::addColumn<QByteArray>("extra");
    QTest::addColumn<qint64>("seconds");
    // The two kinds of field carry different times, so the result shows which one the reader chose
    // when both are present.
    const QByteArray ut = timestampField(1500000000);
    const QByteArray ux = oldUnixField(1400000000);
    QTest::newRow("timestamp") << ut << qint64(1500000000);
    QTest::newRow("old unix") << ux << qint64(1400000000);
    QTest::newRow("timestamp then old unix") << ut + ux << qint64(1500000000);
    QTest::newRow("old unix then timestamp") << ux + ut << qint64(1500000000);
    QByteArray mtimeOnlyButFlagsAll("UT");
    // The flags announce three times, but the block is only long enough for one. Its length is
    // correct, so the field that follows can still be found.
    put16(mtimeOnlyButFlagsAll, 5);
    mtimeOnlyButFlagsAll += char(7);
    put32(mtimeOnlyButFlagsAll, 1500000000);
    // An incomplete timestamp block gives its time but lets an old Unix field follow.
    QTest::newRow("short timestamp then old unix") << mtimeOnlyButFlagsAll + ux << qint64(1400000000);
    // Only the first 47 bytes of the local extra field are looked at.
    QByteArray padding("ZZ");
    // With its header the padding takes 44 bytes. Of the 47 that are looked at, 3 remain, too few
    // for the timestamp block behind it, so the DOS date applies; -1 stands for that.
    put16(padding, 40);
    padding += QByteArray(40, '\0');
    QTest::newRow("beyond the window") << padding + ut << qint64(-1);
}

void TestZip::extraFieldTimes()
{
    QFETCH(QByteArray, extra);
    QFETCH(qint64, seconds);
    Member m{"f", "contents"};
    m.localExtra = extra;
    OpenedZip z(makeZip({m}));
    QVERIFY2(z.ok, qPrintable(z.zip->errorString()));
    const LumZipFileEntry *f = z.file(QStringLiteral("f"));
    QVERIFY(f);
    QCOMPARE(f->data(), QByteArray("contents"));
    if (seconds < 0) {
        // The date and time that Member writes by default. DOS fields carry no time zone, so they
        // are compared as local time.
        QCOMPARE(f->date(), QDateTime(QDate(2025, 6, 15), QTime(12, 30)));
    } else {
        QCOMPARE(f->date().toSecsSinceEpoch(), seconds);
    }
}

// Covers the folder modes: a Unix record keeps its permissions, a DOS one gets 0755, and a folder
// known only from a file's path gets 0777. When two records name the same folder the first one
// counts, so "dir" stays at 0755.
void TestZip::directoryRecords()
{
    Member unixDir{"dir/", QByteArray()};
    // Without type bits on purpose: the reader knows the folder by its slash and adds 040000
    // itself.
    unixDir.mode = 0755;
    Member dosDir{"dos/", QByteArray()};
    dosDir.host = 0;
    dosDir.mode = 0;
    Member again{"dir/", QByteArray()};
    again.mode = 0700;
    Member nested{"a/b/c.txt", "deep"};
    OpenedZip z(makeZip({unixDir, dosDir, again, nested}));
    QVERIFY(z.ok);
    const LumArchiveDirectory *root = z.zip->directory();
    QCOMPARE(root->entry(QStringLiteral("dir"))->permissions(), mode_t(040755));
    QCOMPARE(root->entry(QStringLiteral("dos"))->permissions(), mode_t(040755));
    QCOMPARE(root->entry(QStringLiteral("a"))->permissions(), mode_t(040777));
    QVERIFY(root->entry(QStringLiteral("a/b"))->isDirectory());
    QCOMPARE(z.file(QStringLiteral("a/b/c.txt"))->path(), QStringLiteral("a/b/c.txt"));
    QCOMPARE(z.file(QStringLiteral("a/b/c.txt"))->name(), QStringLiteral("c.txt"));
    // Non-Unix hosts give regular rw-r--r-- files; zero Unix bits give 0.
    Member dosFile{"dos.txt", "d"};
    dosFile.host = 0;
    // Written to the upper half like any mode, where it would be odd Unix permissions. With host 0
    // the reader must not look at it.
    dosFile.mode = 0x20;
    Member bare{"bare", "b"};
    bare.mode = 0;
    OpenedZip files(makeZip({dosFile, bare}));
    QVERIFY(files.ok);
    QCOMPARE(files.file(QStringLiteral("dos.txt"))->permissions(), mode_t(0100644));
    QCOMPARE(files.file(QStringLiteral("bare"))->permissions(), mode_t(0));
}

void TestZip::links()
{
    Member stored{"ln", "target"};
    stored.mode = 0120777;
    // The same target once stored and once deflated. Both the link target and the raw data must
    // come out inflated.
    Member deflated{"lz", "target", 8};
    deflated.mode = 0120777;
    OpenedZip z(makeZip({stored, deflated}));
    QVERIFY(z.ok);
    QCOMPARE(z.file(QStringLiteral("ln"))->symLinkTarget(), QStringLiteral("target"));
    // Deflated, as 7-Zip writes them, the target is inflated.
    QCOMPARE(z.file(QStringLiteral("lz"))->symLinkTarget(), QStringLiteral("target"));
    QCOMPARE(z.file(QStringLiteral("lz"))->data(), QByteArray("target"));
}

void TestZip::fileInTheWay()
{
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("is normal file, but there are file paths")));
    // A file with contents cannot also be a folder, so the archive does not open. The warning
    // announced above must appear, as Qt Test fails a test whose expected message never comes.
    OpenedZip z(makeZip({Member{"a", "not a folder"}, Member{"a/b", "inside"}}));
    QVERIFY(!z.ok);
    QCOMPARE(z.zip->errorString(), QStringLiteral("File b is in folder a, but a is actually a file."));
    // An empty file in the way becomes the folder.
    OpenedZip replaced(makeZip({Member{"e", QByteArray()}, Member{"e/b", "inside"}}));
    QVERIFY(replaced.ok);
    QCOMPARE(replaced.file(QStringLiteral("e/b"))->data(), QByteArray("inside"));
}

void TestZip::unsupportedMethod_data()
{
    QTest::addColumn<int>("method");
    QTest::addColumn<int>("flags");
    QTest::addColumn<QString>("named");
    QTest::newRow("Deflate64") << 9 << 0 << QStringLiteral("Deflate64");
    QTest::newRow("PPMd") << 98 << 0 << QStringLiteral("PPMd");
    // The method is 0, plain storage, and only flag bit 0 tells that the data is encrypted. A
    // reader that looked at the method alone would hand out the encrypted bytes.
    QTest::newRow("encrypted") << 0 << 1 << QStringLiteral("encrypted");
    QTest::newRow("AES") << 99 << 0 << QStringLiteral("encrypted");
    QTest::newRow("unknown") << 77 << 0 << QStringLiteral("method 77");
}

// Members the library cannot decode list as they are, but hand out no
// bytes: no device, empty data, UnsupportedError naming the method, and one
// log line for the archive however many members there are.
void TestZip::unsupportedMethod()
{
    QFETCH(int, method);
    QFETCH(int, flags);
    QFETCH(QString, named);
    // Method 9, 98 and the like only label these ten plain bytes. They are no valid data for the
    // method, which does not matter as long as the library refuses before it decodes.
    Member a{"a", "some bytes"};
    a.method = quint16(method);
    a.flags = quint16(flags);
    Member b = a;
    b.name = "b";
    OpenedZip z(makeZip({a, b, Member{"plain", "readable"}}));
    QVERIFY(z.ok);
    QCOMPARE(z.zip->directory()->entries().size(), 3);
    // This takes care of one such warning, and the next line makes a further one a failure.
    // Together they check that the second member does not log again.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("compressed with ") + named));
    QTest::failOnWarning(QRegularExpression(QStringLiteral("compressed with")));
    for (const char *name : {"a", "b"}) {
        const LumZipFileEntry *f = z.file(QLatin1String(name));
        QVERIFY(f);
        // The size comes from the records, so it is known even where the data cannot be read.
        QCOMPARE(f->size(), qint64(10));
        QVERIFY(!std::unique_ptr<QIODevice>(f->createDevice()));
        QVERIFY(f->data().isEmpty());
        QCOMPARE(z.zip->error(), LumArchive::UnsupportedError);
        QVERIFY2(z.zip->errorString().contains(named), qPrintable(z.zip->errorString()));
    }
    // A member with a supported method must still be readable after the failures of the others.
    QCOMPARE(z.file(QStringLiteral("plain"))->data(), QByteArray("readable"));
}

void TestZip::deflateBombStopsAtSize()
{
    // 20 MiB of zeros deflate to very little. The records claim 1000 bytes, and the three ways of
    // reading, data(), a device and copyTo(), must stop there instead of inflating the rest.
    Member bomb{"bomb", QByteArray(20 * 1024 * 1024, '\0'), 8};
    bomb.claimedSize = 1000;
    // The checksum fits the first 1000 zeros, so the result counts as intact and the test sees
    // only the effect of the size limit.
    bomb.claimedCrc = LumTest::crc32(QByteArray(1000, '\0'));
    OpenedZip z(makeZip({bomb}));
    QVERIFY(z.ok);
    const LumZipFileEntry *f = z.file(QStringLiteral("bomb"));
    QCOMPARE(f->data(), QByteArray(1000, '\0'));
    QCOMPARE(readThroughDevice(f).size(), 1000);
    const QString out = m_tmp.filePath(QStringLiteral("bomb-out"));
    QVERIFY(QDir().mkpath(out));
    QVERIFY(f->copyTo(out));
    QCOMPARE(QFileInfo(out + QStringLiteral("/bomb")).size(), 1000);
}

void TestZip::outOfRangeEntry()
{
    Member far{"far", "contents"};
    // Points far beyond the end of the file, so there is no local header at that place.
    far.headerOffset = 0x7FFFFFF0;
    Member huge{"huge", "small"};
    // Claims almost 4 GiB for five stored bytes. The reader must fail when the data runs out, not
    // return the little that is there.
    huge.claimedSize = 0xFFFFFFF0;
    Member overlap{"overlap", "shares the bytes of the first member"};
    // Its central record names the first member's header. The bytes there can be read but do not
    // belong to this entry, which is why it ends in CorruptDataError and the other two in
    // ReadError.
    overlap.headerOffset = 0;
    OpenedZip z(makeZip({Member{"first", "first member's data"}, far, huge, overlap}));
    // Opening succeeds: the false values are found when a member is read, so the sound one can
    // still be used.
    QVERIFY2(z.ok, qPrintable(z.zip->errorString()));
    // Data cut short and bytes of another member are failures, not data.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Cannot read far")));
    QVERIFY(z.file(QStringLiteral("far"))->data().isEmpty());
    QCOMPARE(z.zip->error(), LumArchive::ReadError);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Cannot read huge")));
    QVERIFY(z.file(QStringLiteral("huge"))->data().isEmpty());
    QCOMPARE(z.zip->error(), LumArchive::ReadError);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Cannot read overlap")));
    QVERIFY(z.file(QStringLiteral("overlap"))->data().isEmpty());
    QCOMPARE(z.zip->error(), LumArchive::CorruptDataError);
    QCOMPARE(z.file(QStringLiteral("first"))->data(), QByteArray("first member's data"));
}

void TestZip::namesStayInside()
{
    OpenedZip z(makeZip(
        {Member{"../../evil.txt", "outside?"}, Member{"/abs/path.txt", "absolute"}, Member{"ok/../../up.txt", "up"}}));
    QVERIFY(z.ok);
    QTemporaryDir base;
    // Two levels deep, so that "../../evil.txt" and "ok/../../up.txt" would land in base and in
    // base/a, inside the temporary folder where the test can look for them.
    const QString dest = base.filePath(QStringLiteral("a/b"));
    QVERIFY(QDir().mkpath(dest));
    // Announced twice because two of the three names climb. The absolute name just loses its
    // leading slash and causes no such warning.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("outside of the extraction root")));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("outside of the extraction root")));
    z.zip->directory()->copyTo(dest);
    // Nothing appeared above the destination.
    QCOMPARE(QDir(base.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{QStringLiteral("a")});
    QCOMPARE(QDir(base.filePath(QStringLiteral("a"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("b")});
    QCOMPARE(LumTest::readFile(dest + QStringLiteral("/abs/path.txt")), QByteArray("absolute"));
    QCOMPARE(LumTest::readFile(dest + QStringLiteral("/evil.txt")), QByteArray("outside?"));
    QCOMPARE(LumTest::readFile(dest + QStringLiteral("/up.txt")), QByteArray("up"));
}

void TestZip::manySmallStoredFiles()
{
    // Opening keeps the facts of each member, never the members' bytes: the
    // links' targets are read when their central record is.
    QList<Member> members;
    // Each hundredth member is a link, so 20 of the 2000 entries have a target. The other files
    // have one letter repeated, which changes from one member to the next; f301 is made of 'p', as
    // 301 % 26 is 15.
    for (int i = 0; i < 2000; ++i) {
        Member m{"f" + QByteArray::number(i), QByteArray(4000, char('a' + i % 26))};
        if (i % 100 == 0) {
            m.data = "target" + QByteArray::number(i);
            m.mode = 0120777;
        }
        members.append(m);
    }
    OpenedZip z(makeZip(members));
    QVERIFY(z.ok);
    QCOMPARE(z.zip->directory()->entries().size(), 2000);
    QCOMPARE(z.file(QStringLiteral("f300"))->symLinkTarget(), QStringLiteral("target300"));
    QCOMPARE(z.file(QStringLiteral("f301"))->data(), QByteArray(4000, char('a' + 301 % 26)));
}

// Opens the same file three times: to create it, to add and replace members, and to change
// nothing. At the end it checks the records directly and then with Info-ZIP.
void TestZip::appendKeepsRecords()
{
    const QString path = m_tmp.filePath(QStringLiteral("append.zip"));
    {
        LumZip zip(path);
        QVERIFY(zip.open(QIODevice::WriteOnly));
        QVERIFY(zip.writeDir(QStringLiteral("dir")));
        QVERIFY(zip.writeFile(QStringLiteral("dir/one.txt"), QByteArray(5000, '1')));
        QVERIFY(zip.writeFile(QStringLiteral("replace.txt"), "old"));
        QVERIFY(zip.close());
    }
    // The size before the append, used further down to show that the second session really made
    // the file longer.
    const qint64 before = QFileInfo(path).size();
    {
        LumZip zip(path);
        QVERIFY(zip.open(QIODevice::ReadWrite));
        QVERIFY(zip.writeFile(QStringLiteral("dir/two.txt"), "2"));
        QVERIFY(zip.writeFile(QStringLiteral("replace.txt"), "new"));
        QVERIFY(zip.close());
    }
    {
        // Appending nothing rewrites the same central directory and cuts
        // nothing else off.
        const qint64 size = QFileInfo(path).size();
        LumZip zip(path);
        QVERIFY(zip.open(QIODevice::ReadWrite));
        QVERIFY(zip.close());
        QCOMPARE(QFileInfo(path).size(), size);
        QVERIFY(size > before);
    }
    const QByteArray bytes = LumTest::readFile(path);
    QCOMPARE(bytes.mid(bytes.size() - 22, 4), QByteArray("PK\5\6"));
    // Four records: the folder, one.txt, two.txt and a single replace.txt. The old record of the
    // replaced member must be gone.
    QCOMPARE(get16(bytes, bytes.size() - 12), 4u);
    // Offset plus size of the central directory must lead exactly to the end record; a leftover of
    // an earlier directory between them would break the sum.
    QCOMPARE(qint64(get32(bytes, bytes.size() - 6)) + get32(bytes, bytes.size() - 10), qint64(bytes.size() - 22));

    LumZip zip(path);
    QVERIFY(zip.open(QIODevice::ReadOnly));
    QVERIFY(zip.directory()->entry(QStringLiteral("dir"))->isDirectory());
    QCOMPARE(zip.directory()->file(QStringLiteral("dir/one.txt"))->data(), QByteArray(5000, '1'));
    QCOMPARE(zip.directory()->file(QStringLiteral("dir/two.txt"))->data(), QByteArray("2"));
    QCOMPARE(zip.directory()->file(QStringLiteral("replace.txt"))->data(), QByteArray("new"));
    LUM_REQUIRE_TOOL("unzip");
    LUM_REQUIRE_TOOL("zipinfo");
    QVERIFY(LumTest::run(QStringLiteral("unzip"), {QStringLiteral("-tq"), path}).ok());
    const QByteArray listing = LumTest::run(QStringLiteral("zipinfo"), {QStringLiteral("-1"), path}).out;
    // Kept records come first in their old order, then the new ones in the order of writing. The
    // replaced file is listed at its new place, the last.
    QCOMPARE(listing, QByteArray("dir/\ndir/one.txt\ndir/two.txt\nreplace.txt\n"));
}

void TestZip::appendToToolArchive()
{
    LUM_REQUIRE_TOOL("zip");
    LUM_REQUIRE_TOOL("unzip");
    LUM_REQUIRE_TOOL("zipinfo");
    const QString work = m_tmp.filePath(QStringLiteral("append-tool"));
    QDir(work).removeRecursively();
    QVERIFY(QDir().mkpath(work));
    const QString path = work + QStringLiteral("/t.zip");
    // Option -y stores links as links. Running in "src" gives names that start with "tree/", which
    // the extraction below relies on.
    QVERIFY(LumTest::run(QStringLiteral("zip"), {QStringLiteral("-qry"), path, QStringLiteral("tree")},
                         m_tmp.filePath(QStringLiteral("src")))
                .ok());
    const QByteArray listed = LumTest::run(QStringLiteral("zipinfo"), {QStringLiteral("-1"), path}).out;
    {
        LumZip zip(path);
        QVERIFY(zip.open(QIODevice::ReadWrite));
        QVERIFY(zip.writeFile(QStringLiteral("added.txt"), "added"));
        QVERIFY(zip.close());
    }
    QVERIFY(LumTest::run(QStringLiteral("unzip"), {QStringLiteral("-tq"), path}).ok());
    // The tool's own records must come back unchanged and in the same order, with the new member
    // behind them.
    QCOMPARE(LumTest::run(QStringLiteral("zipinfo"), {QStringLiteral("-1"), path}).out, listed + "added.txt\n");
    compareWithInfoZip(path);
    QVERIFY(LumTest::run(QStringLiteral("unzip"), {QStringLiteral("-q"), path}, work).ok());
    QCOMPARE(treeOf(work + QStringLiteral("/tree")), treeOf(m_tree));
}

void TestZip::manyEntriesUseZip64()
{
    LUM_REQUIRE_TOOL("unzip");
    LUM_REQUIRE_TOOL("python3");
    const QString path = m_tmp.filePath(QStringLiteral("many.zip"));
    // More than the 65535 that the 16-bit count in the end record can express.
    const int count = 70000;
    {
        LumZip zip(path);
        zip.setCompression(LumZip::Stored);
        QVERIFY(zip.open(QIODevice::WriteOnly));
        for (int i = 0; i < count; ++i) {
            const QByteArray data = QByteArray::number(i);
            // The files are spread over ten folders by their last digit, so number 69997 is
            // d7/f69997. Its contents are its own number, which shows at once if an entry is
            // matched with another one's data.
            QVERIFY(zip.writeFile(QStringLiteral("d%1/f%2").arg(i % 10).arg(i), data));
        }
        QVERIFY(zip.close());
    }
    const QByteArray bytes = LumTest::readFile(path);
    // 0xFFFF in the count tells a reader to take the number from the Zip64 end record, whose
    // signature is looked for next.
    QCOMPARE(get16(bytes, bytes.size() - 12), 0xFFFFu);
    QVERIFY(bytes.contains("PK\6\6"));
    LumZip zip(path);
    QVERIFY(zip.open(QIODevice::ReadOnly));
    QCOMPARE(zip.directory()->file(QStringLiteral("d7/f69997"))->data(), QByteArray("69997"));
    const LumTest::ToolResult py =
        LumTest::run(QStringLiteral("python3"),
                     {QStringLiteral("-c"),
                      QStringLiteral("import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\n"
                                     "assert z.testzip() is None\nprint(len(z.infolist()))"),
                      path});
    QVERIFY2(py.ok(), py.err.constData());
    QCOMPARE(py.out.trimmed(), QByteArray::number(count));
    QVERIFY(LumTest::run(QStringLiteral("unzip"), {QStringLiteral("-tq"), path}).ok());
}

void TestZip::largeEntryUsesZip64_data()
{
    QTest::addColumn<bool>("announced");
    QTest::newRow("size announced") << true;
    QTest::newRow("size not announced") << false;
}

void TestZip::largeEntryUsesZip64()
{
    // A stored member just over 4 GiB: its sizes and the following member's
    // offset need Zip64 fields. Without an announced size the local header
    // has no room for them, and a Zip64 data descriptor carries them.
    QFETCH(bool, announced);
    LUM_REQUIRE_TOOL("python3");
    LUM_REQUIRE_TOOL("unzip");
    const QString path = m_tmp.filePath(QStringLiteral("large.zip"));
    // 4294971392 bytes, 4097 more than the largest number that fits in 32 bits.
    const qint64 big = 0x100000000LL + 4096;
    {
        LumZip zip(path);
        zip.setCompression(LumZip::Stored);
        QVERIFY(zip.open(QIODevice::WriteOnly));
        // An announced size of 0 stands for "not known". It affects only how the header is laid
        // out; the real size is given to finishWriting() in both rows.
        QVERIFY(zip.prepareWriting(QStringLiteral("big.bin"), QString(), QString(), announced ? big : 0));
        const QByteArray zeros(1 << 22, '\0');
        // 1024 full blocks of 4 MiB and one last piece of 4096 bytes. The counter drops below zero
        // after that piece, which is why the loop tests for more than 0.
        for (qint64 left = big; left > 0; left -= zeros.size()) {
            QVERIFY(zip.writeData(zeros.constData(), qMin<qint64>(left, zeros.size())));
        }
        QVERIFY(zip.finishWriting(big));
        QVERIFY(zip.writeFile(QStringLiteral("after.txt"), "after"));
        QVERIFY(zip.close());
    }
    {
        LumZip zip(path);
        QVERIFY2(zip.open(QIODevice::ReadOnly), qPrintable(zip.errorString()));
        const auto *f = static_cast<const LumZipFileEntry *>(zip.directory()->file(QStringLiteral("big.bin")));
        QVERIFY(f);
        QCOMPARE(f->size(), big);
        QCOMPARE(f->compressedSize(), big);
        const auto *after = static_cast<const LumZipFileEntry *>(zip.directory()->file(QStringLiteral("after.txt")));
        // The small member begins past the 4 GiB mark, so its offset too had to go through a Zip64
        // field.
        QVERIFY(after->headerStart() > 0xFFFFFFFFLL);
        QCOMPARE(after->data(), QByteArray("after"));
    }
    const LumTest::ToolResult py =
        LumTest::run(QStringLiteral("python3"),
                     {QStringLiteral("-c"),
                      QStringLiteral("import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\n"
                                     "print(z.getinfo('big.bin').file_size, z.read('after.txt').decode())"),
                      path});
    QVERIFY2(py.ok(), py.err.constData());
    QCOMPARE(py.out.trimmed(), QByteArray::number(big) + " after");
    const LumTest::ToolResult unzip =
        LumTest::run(QStringLiteral("unzip"), {QStringLiteral("-p"), path, QStringLiteral("after.txt")});
    QCOMPARE(unzip.out, QByteArray("after"));
    // Removed at once, as the next row writes a file of the same size and the temporary folder
    // lives until the whole run ends.
    QFile::remove(path);
}

void TestZip::appendToEmptyFile()
{
    const QString path = m_tmp.filePath(QStringLiteral("empty-append.zip"));
    // A file without any bytes counts as an archive with no members when it is opened for
    // appending. Opened for reading, an empty device is an error, as walkEdges() checks.
    QVERIFY(LumTest::writeFile(path, QByteArray()));
    {
        LumZip zip(path);
        QVERIFY(zip.open(QIODevice::ReadWrite));
        QVERIFY(zip.writeFile(QStringLiteral("first.txt"), "first"));
        QVERIFY(zip.close());
    }
    LumZip zip(path);
    QVERIFY(zip.open(QIODevice::ReadOnly));
    QCOMPARE(zip.directory()->file(QStringLiteral("first.txt"))->data(), QByteArray("first"));
}

void TestZip::overAnnouncedSize()
{
    // A file announced near 4 GiB gets a Zip64 field it turns out not to need.
    LUM_REQUIRE_TOOL("unzip");
    LUM_REQUIRE_TOOL("python3");
    const QString path = m_tmp.filePath(QStringLiteral("over-announced.zip"));
    {
        LumZip zip(path);
        QVERIFY(zip.open(QIODevice::WriteOnly));
        // The announced size is 15 below 0xFFFFFFFF, but only 9 bytes follow. The final sizes must
        // replace the announced one wherever it was used, or the tools would look for the next
        // member in the wrong place.
        QVERIFY(zip.prepareWriting(QStringLiteral("small.txt"), QString(), QString(), 0xFFFFFFF0LL));
        QVERIFY(zip.writeData("only this", 9));
        QVERIFY(zip.finishWriting(9));
        QVERIFY(zip.writeFile(QStringLiteral("next.txt"), "next"));
        QVERIFY(zip.close());
    }
    LumZip zip(path);
    QVERIFY(zip.open(QIODevice::ReadOnly));
    QCOMPARE(zip.directory()->file(QStringLiteral("small.txt"))->data(), QByteArray("only this"));
    QCOMPARE(zip.directory()->file(QStringLiteral("next.txt"))->data(), QByteArray("next"));
    const LumTest::ToolResult unzip = LumTest::run(QStringLiteral("unzip"), {QStringLiteral("-t"), path});
    QVERIFY2(unzip.ok(), unzip.out.constData());
    const LumTest::ToolResult py = LumTest::run(
        QStringLiteral("python3"),
        {QStringLiteral("-c"),
         QStringLiteral("import sys, zipfile\nassert zipfile.ZipFile(sys.argv[1]).testzip() is None"), path});
    QVERIFY2(py.ok(), py.err.constData());
}

void TestZip::readToolArchives_data()
{
    QTest::addColumn<QString>("command");
    // The commands are whole shell lines, run in the folder that holds the sample tree, and each
    // must leave its archive in out.zip.
    const auto row = [](const char *name, const char *command) { QTest::newRow(name) << QString::fromUtf8(command); };
    row("zip -r", "zip -qr out.zip tree");
    row("zip -0", "zip -qr0 out.zip tree");
    row("zip -y", "zip -qry out.zip tree");
    row("zip -X", "zip -qrX out.zip tree");
    // Output into a pipe cannot be rewound, so zip writes data descriptors instead of filling in
    // the headers. The shell reports the exit status of cat here, not of zip, and a broken archive
    // is noticed only in the comparison.
    row("zip streamed", "zip -q - tree/hello.txt tree/d/numbers.txt tree/d/e/noise.bin | cat > out.zip");
    // The first dash is the archive on standard output, the second the input; zip names such a
    // member "-".
    row("zip stdin", "printf 'from standard input\\n' | zip -q - - | cat > out.zip");
    // Forces Zip64 fields on small members, so that they are tested without gigabytes of data.
    row("zip -fz", "zip -qry -fz out.zip tree");
    row("python stored",
        "python3 -c 'import zipfile,sys\nwith zipfile.ZipFile(\"out.zip\",\"w\") as z:\n"
        " z.write(\"tree/hello.txt\"); z.write(\"tree/d/e/noise.bin\"); z.writestr(\"plain.txt\", \"p\"*5000)'");
    row("python deflated",
        "python3 -c 'import zipfile\nwith zipfile.ZipFile(\"out.zip\",\"w\",zipfile.ZIP_DEFLATED) as z:\n"
        " z.write(\"tree\"); z.write(\"tree/d/numbers.txt\"); z.write(\"tree/run.sh\"); "
        "z.writestr(\"\\u00e9t\\u00e9/na\\u00efve.txt\", \"utf\")'");
    row("python open w",
        "python3 -c 'import zipfile,sys\nwith zipfile.ZipFile(sys.stdout.buffer,\"w\",zipfile.ZIP_DEFLATED) as z:\n"
        " f = z.open(\"streamed.txt\", \"w\"); f.write(b\"line\\n\"*3000); f.close()\n"
        " f = z.open(\"small.txt\", \"w\"); f.write(b\"s\"); f.close()' | cat > out.zip");
    // Forced Zip64 together with an output that cannot seek gives data descriptors with 8-byte
    // sizes. The second member shows whether the reader skipped the first one's descriptor by the
    // right length.
    row("python force_zip64",
        "python3 -c 'import zipfile,sys\nwith zipfile.ZipFile(sys.stdout.buffer,\"w\",zipfile.ZIP_DEFLATED) as z:\n"
        " f = z.open(\"z64.txt\", \"w\", force_zip64=True); f.write(b\"64\"*4000); f.close()\n"
        " f = z.open(\"z64b.txt\", \"w\", force_zip64=True); f.write(b\"second\"); f.close()' | cat > out.zip");
    row("python force_zip64 seekable",
        "python3 -c 'import zipfile\nwith zipfile.ZipFile(\"out.zip\",\"w\") as z:\n"
        " f = z.open(\"z64.txt\", \"w\", force_zip64=True); f.write(b\"64\"*4000); f.close()\n"
        " z.write(\"tree/hello.txt\")'");
    row("bsdtar", "bsdtar --format zip -cf out.zip tree");
    // Option -snl stores links as links instead of the files they point to.
    row("7zz", "7zz a -tzip -snl out.zip tree > /dev/null");
}

void TestZip::readToolArchives()
{
    QFETCH(QString, command);
    // The tools are asked for in each row, even those that a row's command does not use. zipinfo
    // and unzip are needed throughout, because the comparison runs them.
    LUM_REQUIRE_TOOL("zip");
    LUM_REQUIRE_TOOL("zipinfo");
    LUM_REQUIRE_TOOL("unzip");
    LUM_REQUIRE_TOOL("python3");
    LUM_REQUIRE_TOOL("bsdtar");
    LUM_REQUIRE_TOOL("7zz");
    const QString work = m_tmp.filePath(QStringLiteral("src"));
    // zip and 7zz add to an archive that exists already, so the one from the row before must go.
    QFile::remove(work + QStringLiteral("/out.zip"));
    const LumTest::ToolResult made = LumTest::run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command}, work);
    QVERIFY2(made.ok(), made.err.constData());
    compareWithInfoZip(work + QStringLiteral("/out.zip"));
}

void TestZip::toolsAcceptOurs_data()
{
    QTest::addColumn<int>("compression");
    QTest::addColumn<int>("extraField");
    QTest::addColumn<bool>("append");
    QTest::newRow("stored") << int(LumZip::Stored) << int(LumZip::NoTimestampField) << false;
    QTest::newRow("deflated") << int(LumZip::Deflated) << int(LumZip::NoTimestampField) << false;
    QTest::newRow("stored, timestamps") << int(LumZip::Stored) << int(LumZip::TimestampField) << false;
    QTest::newRow("deflated, timestamps") << int(LumZip::Deflated) << int(LumZip::TimestampField) << false;
    QTest::newRow("appended") << int(LumZip::Deflated) << int(LumZip::TimestampField) << true;
}

// Writes the sample tree and lets four independent readers test the result, then compares the tree
// that unzip extracts with the original.
void TestZip::toolsAcceptOurs()
{
    QFETCH(int, compression);
    QFETCH(int, extraField);
    QFETCH(bool, append);
    LUM_REQUIRE_TOOL("unzip");
    LUM_REQUIRE_TOOL("python3");
    LUM_REQUIRE_TOOL("7zz");
    LUM_REQUIRE_TOOL("bsdtar");
    const QString work = m_tmp.filePath(QStringLiteral("ours"));
    QDir(work).removeRecursively();
    QVERIFY(QDir().mkpath(work));
    const QString path = work + QStringLiteral("/ours.zip");
    {
        LumZip zip(path);
        zip.setCompression(LumZip::Compression(compression));
        zip.setExtraField(LumZip::ExtraField(extraField));
        QVERIFY(zip.open(QIODevice::WriteOnly));
        QVERIFY(zip.writeDir(QStringLiteral("tree")));
        if (append) {
            // In the "appended" row the first session stores just this file. The second adds the
            // whole tree, this file included, so the append has to replace an entry as well as add
            // new ones.
            QVERIFY(zip.addLocalFile(m_tree + QStringLiteral("/hello.txt"), QStringLiteral("tree/hello.txt")));
        } else {
            QVERIFY(zip.addLocalDirectory(m_tree, QStringLiteral("tree")));
        }
        QVERIFY(zip.close());
    }
    if (append) {
        LumZip zip(path);
        zip.setCompression(LumZip::Compression(compression));
        zip.setExtraField(LumZip::ExtraField(extraField));
        QVERIFY(zip.open(QIODevice::ReadWrite));
        QVERIFY(zip.addLocalDirectory(m_tree, QStringLiteral("tree")));
        QVERIFY(zip.close());
    }
    const LumTest::ToolResult unzipTest = LumTest::run(QStringLiteral("unzip"), {QStringLiteral("-t"), path});
    QVERIFY2(unzipTest.ok(), unzipTest.out.constData());
    // unzip can find an archive usable and still complain about its structure, so its messages are
    // checked as well as its exit status.
    QVERIFY2(!unzipTest.err.contains("warning"), unzipTest.err.constData());
    const LumTest::ToolResult py = LumTest::run(
        QStringLiteral("python3"),
        {QStringLiteral("-c"),
         QStringLiteral("import sys, zipfile\nassert zipfile.ZipFile(sys.argv[1]).testzip() is None"), path});
    QVERIFY2(py.ok(), py.err.constData());
    const LumTest::ToolResult sevenZip = LumTest::run(QStringLiteral("7zz"), {QStringLiteral("t"), path});
    QVERIFY2(sevenZip.ok(), sevenZip.out.constData());
    const LumTest::ToolResult bsdtar = LumTest::run(QStringLiteral("bsdtar"), {QStringLiteral("-tf"), path});
    QVERIFY2(bsdtar.ok(), bsdtar.err.constData());
    QVERIFY(bsdtar.out.contains("tree/d/e/noise.bin"));
    const LumTest::ToolResult unzip = LumTest::run(QStringLiteral("unzip"), {QStringLiteral("-q"), path}, work);
    QVERIFY2(unzip.ok(), unzip.err.constData());
    // Compares names, contents and link targets on disk; the modes and times are covered by the
    // comparison after it.
    QCOMPARE(treeOf(work + QStringLiteral("/tree")), treeOf(m_tree));
    compareWithInfoZip(path);
}

void TestZip::namesCutAtNul_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QString>("path");
    // The lengths are given because the literals contain a NUL, at which a plain conversion would
    // stop: 2 dots, 1 NUL and 9 more characters make 12. The second column is what is left of the
    // name once it has been cut.
    QTest::newRow("..\\0") << QByteArray("..\0/evil.txt", 12) << QStringLiteral("..");
    QTest::newRow("..\\0 repeated") << QByteArray("..\0/../../../../../../tmp/evil.txt", 34) << QStringLiteral("..");
    QTest::newRow(".\\0") << QByteArray(".\0/evil.txt", 11) << QStringLiteral(".");
    QTest::newRow("a\\0/../..") << QByteArray("a\0/../../evil.txt", 17) << QStringLiteral("a");
    QTest::newRow("in a folder") << QByteArray("d/x\0/../../../evil.txt", 22) << QStringLiteral("d/x");
}

// Names are C strings: a NUL ends them, so nothing after it can climb out
// of the destination when the archive is extracted.
void TestZip::namesCutAtNul()
{
    QFETCH(QByteArray, name);
    QFETCH(QString, path);
    // A link whose target is cut in the same way. It must read as ".." with nothing of the part
    // behind the NUL.
    Member link{"ln", QByteArray("..\0/../../etc", 13)};
    link.mode = 0120777;
    OpenedZip z(makeZip({Member{name, "payload"}, link, Member{"ok.txt", "fine"}}));
    QVERIFY2(z.ok, qPrintable(z.zip->errorString()));
    const auto all = LumTest::flatten(z.zip->directory());
    for (auto it = all.cbegin(); it != all.cend(); ++it) {
        QVERIFY2(!it.key().contains(QChar(0)), qPrintable(it.key()));
    }
    QCOMPARE(z.file(QStringLiteral("ln"))->symLinkTarget(), QStringLiteral(".."));

    QTemporaryDir sandbox;
    const QString dest = sandbox.filePath(QStringLiteral("dest"));
    QVERIFY(QDir().mkpath(dest));
    // The result is not checked, since names such as ".." may make the extraction report a
    // failure. What matters is what lies on disk afterwards.
    z.zip->directory()->copyTo(dest);
    // Hidden and system entries are included, so that a stray dot file or a link beside the
    // destination would be seen too.
    QCOMPARE(QDir(sandbox.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("dest")});
    QVERIFY(!QFileInfo::exists(QStringLiteral("/tmp/evil.txt")));
    // Of the rows above only "d/x" is longer than two characters, so it is the one whose file must
    // be found under the shortened path.
    if (path.size() > 2) {
        QVERIFY(z.file(path));
    }
}

void TestZip::unsafeNamesWritten_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("stored"); // empty: refused
    QTest::addColumn<QString>("warning"); // what is stripped, as GNU tar words it
    const QString slash = QStringLiteral("Removing leading \"/\"");
    const QString dotDot = QStringLiteral("Removing leading \"../\"");
    QTest::newRow("climbing") << QStringLiteral("../x") << QStringLiteral("x") << dotDot;
    QTest::newRow("absolute") << QStringLiteral("/abs/y") << QStringLiteral("abs/y") << slash;
    // The ".." parts use up "a" and then climb one level further, which is what is stripped. Dots
    // that stay inside, as in the next row, are tidied up without a warning.
    QTest::newRow("climbing inside") << QStringLiteral("a/../../z") << QStringLiteral("z") << dotDot;
    QTest::newRow("dots and slashes") << QStringLiteral("./d//./e") << QStringLiteral("d/e") << QString();
    // The length 3 keeps the NUL in the string. Such a name is refused altogether instead of being
    // shortened.
    QTest::newRow("NUL") << QString::fromLatin1("a\0b", 3) << QString() << QString();
    QTest::newRow("empty") << QString() << QString() << QString();
    QTest::newRow("only a slash") << QStringLiteral("/") << QString() << slash;
    QTest::newRow("only ..") << QStringLiteral("..") << QString() << dotDot;
}

// The writer stores names every reader takes as meant, and never writes a
// header that it could not read back.
void TestZip::unsafeNamesWritten()
{
    QFETCH(QString, name);
    QFETCH(QString, stored);
    QFETCH(QString, warning);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    LumZip zip(&buffer);
    QVERIFY(zip.open(QIODevice::WriteOnly));
    // Qt Test fails when an announced message does not appear, so it is announced only in rows
    // that expect one. The text is escaped because the dots in "../" would otherwise match any
    // character.
    if (!warning.isEmpty()) {
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QRegularExpression::escape(warning)));
    }
    const bool written = zip.writeFile(name, "data");
    QCOMPARE(written, !stored.isEmpty());
    if (!written) {
        QCOMPARE(zip.error(), LumArchive::WriteError);
    }
    // A refused name must not spoil the archive: the next member is written, and the file closes
    // and opens as usual.
    QVERIFY(zip.writeFile(QStringLiteral("after"), "more"));
    QVERIFY(zip.close());
    OpenedZip back(bytes);
    QVERIFY2(back.ok, qPrintable(back.zip->errorString()));
    QCOMPARE(back.file(QStringLiteral("after"))->data(), QByteArray("more"));
    // The count in the end record shows that a refused member left no record behind.
    const int members = int(get16(bytes, bytes.size() - 12));
    QCOMPARE(members, written ? 2 : 1);
    if (written) {
        QCOMPARE(back.file(stored)->path(), stored);
        QCOMPARE(back.file(stored)->data(), QByteArray("data"));
    }
    QVERIFY(!bytes.contains(QByteArray("a\0b", 3)));
}

void TestZip::damagedMembers_data()
{
    QTest::addColumn<int>("compression");
    QTest::newRow("stored") << int(LumZip::Stored);
    QTest::newRow("deflated") << int(LumZip::Deflated);
}

// A flipped byte in a member's data fails its reading: data() is empty,
// the device's last read fails, copyTo() fails, and the archive says
// CorruptDataError; the other members read as before.
void TestZip::damagedMembers()
{
    QFETCH(int, compression);
    QByteArray bytes;
    {
        QBuffer buffer(&bytes);
        LumZip zip(&buffer);
        zip.setCompression(LumZip::Compression(compression));
        QVERIFY(zip.open(QIODevice::WriteOnly));
        // The first half compresses well and the second does not, 40000 bytes in all, so the
        // damage below lies near the end of a member of which much can be read before the fault
        // shows.
        QVERIFY(zip.writeFile(QStringLiteral("victim.txt"), QByteArray(20000, 'v') + noiseBytes(20000, 7)));
        QVERIFY(zip.writeFile(QStringLiteral("intact.txt"), "intact"));
        QVERIFY(zip.close());
    }
    OpenedZip sound(bytes);
    const LumZipFileEntry *before = sound.file(QStringLiteral("victim.txt"));
    // Found from an undamaged copy: the start of the member's data plus its compressed size, less
    // 100. This is still inside the noise, whether the member is stored or deflated.
    const qint64 at = before->position() + before->compressedSize() - 100;
    // Flips a single bit and leaves the length alone, so each offset in the file stays valid and
    // just the checksum or the deflate stream can reveal it.
    bytes[at] = char(bytes.at(at) ^ 0x10);
    OpenedZip z(bytes);
    QVERIFY(z.ok);
    const LumZipFileEntry *victim = z.file(QStringLiteral("victim.txt"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Cannot read victim.txt")));
    QVERIFY(victim->data().isEmpty());
    QCOMPARE(z.zip->error(), LumArchive::CorruptDataError);

    std::unique_ptr<QIODevice> dev(victim->createDevice());
    QVERIFY(dev);
    QByteArray got;
    QVERIFY(!readToEnd(dev.get(), &got));
    // The reading must fail before the full size has been handed out. A caller that counts bytes
    // could otherwise take the member for complete.
    QVERIFY(got.size() < 40000);
    QVERIFY(!dev->errorString().isEmpty());

    QCOMPARE(z.file(QStringLiteral("intact.txt"))->data(), QByteArray("intact"));

    // Extraction fails on it and leaves no part of it; going on, it writes
    // the sound one, on one thread and on several.
    for (const int threads : {1, 4}) {
        OpenedZip fresh(bytes);
        fresh.zip->setThreadCount(threads);
        QTemporaryDir dest;
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("victim.txt")));
        QVERIFY(!fresh.zip->directory()->copyTo(dest.path(), LumArchive::KeepGoing));
        QVERIFY2(fresh.zip->errorString().contains(QStringLiteral("victim.txt")), qPrintable(fresh.zip->errorString()));
        QCOMPARE(fresh.zip->error(), LumArchive::CorruptDataError);
        QVERIFY(!QFileInfo::exists(dest.filePath(QStringLiteral("victim.txt"))));
        QCOMPARE(LumTest::readFile(dest.filePath(QStringLiteral("intact.txt"))), QByteArray("intact"));
    }

    LUM_REQUIRE_TOOL("unzip");
    QTemporaryDir out;
    const QString path = out.filePath(QStringLiteral("damaged.zip"));
    QVERIFY(LumTest::writeFile(path, bytes));
    QVERIFY(!LumTest::run(QStringLiteral("unzip"), {QStringLiteral("-tq"), path}).ok());
}

// A device handed out fails its reads once the archive is closed or gone.
void TestZip::devicesOutliveArchive()
{
    const QString path = m_tmp.filePath(QStringLiteral("outlive.zip"));
    QVERIFY(!makeNoiseZip(path).isEmpty());
    // Runs once with the archive closed and once with it destroyed. The devices belong to the
    // caller, so they outlive it in both cases and must know that their source is gone.
    for (const bool deleteIt : {false, true}) {
        auto zip = std::make_unique<LumZip>(path);
        QVERIFY(zip->open(QIODevice::ReadOnly));
        std::unique_ptr<QIODevice> stored(zip->directory()->file(QStringLiteral("one.bin"))->createDevice());
        std::unique_ptr<QIODevice> deflated(zip->directory()->file(QStringLiteral("dir/two.txt"))->createDevice());
        QVERIFY(stored && deflated);
        // Reading a little first puts the inflater in the middle of its work, so the later failure
        // is not just that of a device that was never used.
        QCOMPARE(deflated->read(10), QByteArray(10, 't'));
        if (deleteIt) {
            zip.reset();
        } else {
            QVERIFY(zip->close());
        }
        char c[100];
        // QIODevice itself prints this for a read on a closed device, once for each of the two
        // reads below.
        QTest::ignoreMessage(QtWarningMsg, "QIODevice::read (QIODevice): device not open");
        QTest::ignoreMessage(QtWarningMsg, "QIODevice::read (QIODevice): device not open");
        QCOMPARE(stored->read(c, sizeof(c)), qint64(-1));
        QCOMPARE(deflated->read(c, sizeof(c)), qint64(-1));
    }
}

// Entries of an archive opened by name read on handles of their own, so
// several can be read at once; the archive's own device stays where it is.
void TestZip::independentDevices()
{
    const QString path = m_tmp.filePath(QStringLiteral("independent.zip"));
    QVERIFY(!makeNoiseZip(path).isEmpty());
    LumZip zip(path);
    QVERIFY(zip.open(QIODevice::ReadOnly));
    const LumArchiveFile *one = zip.directory()->file(QStringLiteral("one.bin"));
    const LumArchiveFile *two = zip.directory()->file(QStringLiteral("dir/two.txt"));
    std::unique_ptr<QIODevice> a(HookCaller::independentDevice(one));
    std::unique_ptr<QIODevice> b(HookCaller::independentDevice(two));
    QVERIFY(a && b);
    QByteArray gotA, gotB;
    // Alternating reads would mix up two windows on one device.
    for (int i = 0; i < 4; ++i) {
        // Four rounds of 1000 bytes read the second member to its end, while the first, 3000 bytes
        // long, gives nothing in the last round. Both go on from their own place after the other
        // has read.
        gotA += a->read(1000);
        gotB += b->read(1000);
    }
    QVERIFY(readToEnd(a.get(), &gotA));
    QVERIFY(readToEnd(b.get(), &gotB));
    QCOMPARE(gotA, noiseBytes(3000, 1));
    QCOMPARE(gotB, QByteArray(4000, 't'));

    // On a client's device there is no file to open again.
    QByteArray bytes = LumTest::readFile(path);
    OpenedZip onDevice(bytes);
    QVERIFY(!HookCaller::independentDevice(onDevice.file(QStringLiteral("one.bin"))));
}

void TestZip::appendFailsCleanly_data()
{
    QTest::addColumn<qint64>("room"); // bytes the device takes beyond the original size
    QTest::newRow("no room") << qint64(0);
    QTest::newRow("in the first header") << qint64(20);
    QTest::newRow("in the first data") << qint64(1000);
    QTest::newRow("in the second data") << qint64(25000);
    QTest::newRow("in the central directory") << qint64(40100);
}

// An append that fails part-way leaves the original archive byte for byte.
void TestZip::appendFailsCleanly()
{
    QFETCH(qint64, room);
    const QByteArray original = makeNoiseZip(m_tmp.filePath(QStringLiteral("append-fail.zip")));
    QVERIFY(!original.isEmpty());
    QByteArray bytes = original;
    // FillingBuffer limits the position, so the size of the existing archive has to be added to
    // the room a row gives.
    FillingBuffer buffer(&bytes, original.size() + room);
    {
        LumZip zip(&buffer);
        zip.setThreadCount(1);
        QVERIFY(zip.open(QIODevice::ReadWrite));
        bool ok = zip.writeFile(QStringLiteral("new1.bin"), noiseBytes(20000, 2));
        ok = ok && zip.writeFile(QStringLiteral("new2.bin"), noiseBytes(20000, 3));
        // close() stands on the left so that it runs even after a failed write; the other way
        // round it would be skipped, and with it the chance to put the old bytes back. The same
        // order is used wherever a test expects writing to fail.
        ok = zip.close() && ok;
        QVERIFY(!ok);
        QCOMPARE(zip.error(), LumArchive::WriteError);
    }
    QCOMPARE(bytes.size(), original.size());
    QVERIFY(bytes == original);
}

// The same on a real file whose size the system limits, in a child process.
void TestZip::appendOnFullDisk()
{
    const QString path = m_tmp.filePath(QStringLiteral("append-fsize.zip"));
    const QByteArray original = makeNoiseZip(path);
    QVERIFY(!original.isEmpty());
    // The same path is used for each round without writing it again, so each one depends on the
    // original having come back in the round before.
    for (const qint64 room : {qint64(0), qint64(20), qint64(5000), qint64(25000), qint64(40100)}) {
        const pid_t child = fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            // The system answers a write past the limit with this signal, which would end the
            // process. When it is ignored, write() fails with the error "File too large" instead,
            // which the library can report.
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{rlim_t(original.size() + room), rlim_t(original.size() + room)};
            setrlimit(RLIMIT_FSIZE, &limit);
            LumZip zip(path);
            zip.setThreadCount(1);
            if (!zip.open(QIODevice::ReadWrite)) {
                // The child leaves by _exit() and not by a return or a failed check: either would
                // go on running the parent's tests or its cleanup, such as removing the shared
                // temporary folder.
                _exit(3);
            }
            bool ok = zip.writeFile(QStringLiteral("new1.bin"), noiseBytes(20000, 2));
            ok = ok && zip.writeFile(QStringLiteral("new2.bin"), noiseBytes(20000, 3));
            ok = zip.close() && ok;
            const bool told =
                zip.error() == LumArchive::WriteError && zip.errorString().contains(QStringLiteral("large"));
            if (!told) {
                qWarning("%d %s", int(zip.error()), qPrintable(zip.errorString()));
            }
            // The exit status carries the result to the parent: 1 is the expected failure with the
            // right reason, 0 an append that wrongly worked, 2 a failure with another error and 3
            // an archive that did not open.
            _exit(ok ? 0 : told ? 1 : 2);
        }
        int status = 0;
        QCOMPARE(waitpid(child, &status, 0), child);
        // A child that crashed or was killed has no exit status, so this comes before the status
        // is read.
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 1);
        QVERIFY2(LumTest::readFile(path) == original, qPrintable(QString::number(room)));
    }
}

// A zip cut short does not open for appending, and nothing is written to it.
void TestZip::cutArchiveNotAppended()
{
    const QString path = m_tmp.filePath(QStringLiteral("cut.zip"));
    QByteArray whole = makeNoiseZip(path);
    // Thirty bytes take away the 22-byte end record and the last 8 bytes of the central directory.
    const QByteArray cut = whole.left(whole.size() - 30);
    QVERIFY(LumTest::writeFile(path, cut));
    {
        LumZip zip(path);
        QVERIFY(!zip.open(QIODevice::ReadWrite));
        QCOMPARE(zip.error(), LumArchive::FormatError);
        // After the failed open a write must be refused as well; otherwise it could end up in a
        // file whose structure is not known.
        QVERIFY(!zip.writeFile(QStringLiteral("x"), "x"));
    }
    QVERIFY(LumTest::readFile(path) == cut);
}

void TestZip::sequentialInput_data()
{
    QTest::addColumn<bool>("process");
    QTest::newRow("stream device") << false;
    QTest::newRow("cat through a pipe") << true;
}

// A zip read from a pipe has the same entries and bytes as from its file;
// appending needs a file and is refused on a pipe, with nothing read.
void TestZip::sequentialInput()
{
    QFETCH(bool, process);
    const QString path = m_tmp.filePath(QStringLiteral("sequential.zip"));
    const QByteArray bytes = makeNoiseZip(path);
    QVERIFY(!bytes.isEmpty());
    // Declared before the archive that reads from it, so it is destroyed after it. In the row
    // without a process it is never started, and waiting for it at the end simply returns false.
    QProcess cat;
    StreamDevice stream(bytes);
    QIODevice *input = &stream;
    if (process) {
        LUM_REQUIRE_TOOL("cat");
        cat.start(QStringLiteral("cat"), {path}, QIODevice::ReadOnly);
        QVERIFY(cat.waitForStarted());
        input = &cat;
    }
    QVERIFY(input->isSequential());
    LumZip zip(input);
    QVERIFY2(zip.open(QIODevice::ReadOnly), qPrintable(zip.errorString()));
    const auto entries = LumTest::flatten(zip.directory());
    QCOMPARE(entries.keys(),
             QStringList({QStringLiteral("dir"), QStringLiteral("dir/two.txt"), QStringLiteral("one.bin")}));
    // The entries are asked for by name after the whole input has gone by, so their bytes must
    // still be at hand although the device cannot go back.
    QCOMPARE(zip.directory()->file(QStringLiteral("one.bin"))->data(), noiseBytes(3000, 1));
    QCOMPARE(zip.directory()->file(QStringLiteral("dir/two.txt"))->data(), QByteArray(4000, 't'));
    QVERIFY(zip.close());
    cat.waitForFinished();

    // A new stream, because the first one has been read to its end.
    StreamDevice again(bytes);
    LumZip appending(&again);
    QVERIFY(!appending.open(QIODevice::ReadWrite));
    QVERIFY(!appending.errorString().isEmpty());
}

// Writing on a device that fills: the failing call (or close) says so.
void TestZip::writeOnFullDevice()
{
    // The limits fall at different stages: 10 bytes end in the first 30-byte header, 100 in its
    // data, 3100 in the second member. If the noise keeps its size, the whole file needs 2 * 37 +
    // 6000 + 2 * 53 + 22 = 6202 bytes, so 6100 runs out among the central records.
    for (const qint64 limit : {qint64(10), qint64(100), qint64(3100), qint64(6100)}) {
        QByteArray bytes;
        FillingBuffer buffer(&bytes, limit);
        LumZip zip(&buffer);
        QVERIFY(zip.open(QIODevice::WriteOnly));
        bool ok = zip.writeFile(QStringLiteral("one.bin"), noiseBytes(3000, 1));
        ok = ok && zip.writeFile(QStringLiteral("two.bin"), noiseBytes(3000, 2));
        ok = zip.close() && ok;
        QVERIFY2(!ok, qPrintable(QString::number(limit)));
        QCOMPARE(zip.error(), LumArchive::WriteError);
    }
}

void TestZip::nameEncodings_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<int>("flags");
    QTest::addColumn<QByteArray>("centralExtra");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("pythonAgrees"); // Python takes every name without the flag as CP 437
    const QString nordic = QString::fromUtf8("filename_with_\u00e6o\u00e5.txt");
    // In code page 437 the byte 0x91 is the ae ligature and 0x86 the a with a ring. A hex escape
    // ends at the first character that is no hex digit, here "o" and ".", so the letters behind it
    // are not swallowed.
    const QByteArray cp437 = "filename_with_\x91o\x86.txt";
    QTest::newRow("cp437 without flag") << cp437 << 0 << QByteArray() << nordic << true;
    // Without the flag the bytes should be code page 437, but they form valid UTF-8 and are taken
    // as such. Python follows the flag strictly, so it reads the name differently.
    QTest::newRow("utf-8 without flag") << nordic.toUtf8() << 0 << QByteArray() << nordic << false;
    QTest::newRow("utf-8 with flag") << nordic.toUtf8() << 0x800 << QByteArray() << nordic << true;
    QTest::newRow("box drawing") << QByteArray("\xC9\xCD\xBB.txt") << 0 << QByteArray()
                                 << QString::fromUtf8("\u2554\u2550\u2557.txt") << true;
    QTest::newRow("unicode path field") << cp437 << 0 << unicodePathField(cp437, "caf\xC3\xA9.txt")
                                        << QString::fromUtf8("caf\u00e9.txt") << false;
    // The checksum 12345 does not fit the name in the header, so the field is out of date and the
    // name from the header counts.
    QTest::newRow("unicode path field of another name")
        << cp437 << 0 << unicodePathField(cp437, "caf\xC3\xA9.txt", 12345) << nordic << false;
}

// Names as Info-ZIP and Python read them.
void TestZip::nameEncodings()
{
    QFETCH(QByteArray, name);
    QFETCH(int, flags);
    QFETCH(QByteArray, centralExtra);
    QFETCH(QString, expected);
    QFETCH(bool, pythonAgrees);
    Member m{name, "named"};
    m.flags = quint16(flags);
    m.host = 0;
    m.centralExtra = centralExtra;
    const QByteArray bytes = makeZip({m});
    OpenedZip z(bytes);
    QVERIFY(z.ok);
    QCOMPARE(z.zip->directory()->entries(), QStringList{expected});
    QCOMPARE(z.file(expected)->data(), QByteArray("named"));
    // A plain return and not a skip: the checks on our own reading have already been made and
    // should count.
    if (!pythonAgrees || !LumTest::hasTool(QStringLiteral("python3"))) {
        return;
    }
    // Python decodes it the same way.
    const QString path = m_tmp.filePath(QStringLiteral("names.zip"));
    QVERIFY(LumTest::writeFile(path, bytes));
    const QByteArray listed =
        LumTest::run(QStringLiteral("python3"),
                     {QStringLiteral("-c"),
                      QStringLiteral("import zipfile,sys\n"
                                     "sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).namelist()[0].encode())"),
                      path})
            .out;
    QCOMPARE(QString::fromUtf8(listed), expected);
}

// Each central record takes the local header at the place it names: of two
// members with the same name bytes, only the one whose local header has a
// Unicode Path field gets that name.
void TestZip::sameNameLocalFields()
{
    const QByteArray cp437 = "filename_with_\x91o\x86.txt";
    Member plain{cp437, "plain"};
    plain.host = 0;
    // A copy with the same name and host, so the two central records differ in checksum, size and
    // offset but not in the name. Matching local headers by name would give both members the same
    // one.
    Member unicode = plain;
    unicode.data = "unicode";
    unicode.localExtra = unicodePathField(cp437, "caf\xC3\xA9.txt");
    OpenedZip z(makeZip({plain, unicode}));
    QVERIFY(z.ok);
    QCOMPARE(z.file(QString::fromUtf8("filename_with_\u00e6o\u00e5.txt"))->data(), QByteArray("plain"));
    QCOMPARE(z.file(QString::fromUtf8("caf\u00e9.txt"))->data(), QByteArray("unicode"));
}

void TestZip::methods_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("method");
    const auto row = [](const char *name, const char *command, int method) {
        QTest::newRow(name) << QString::fromUtf8(command) << method;
    };
    // The %1 is filled with the name of Python's compression constant. The three files are the
    // same in each row, because methods() reads them by name.
    const char *python =
        "python3 -c 'import zipfile\nwith zipfile.ZipFile(\"out.zip\",\"w\",zipfile.%1) as z:\n"
        " z.write(\"tree/d/numbers.txt\"); z.write(\"tree/hello.txt\"); z.write(\"tree/d/e/noise.bin\")'";
    QTest::newRow("zip -Z bzip2") << QStringLiteral(
        "zip -q -Z bzip2 out.zip tree/d/numbers.txt tree/hello.txt tree/d/e/noise.bin")
                                  << 12;
    QTest::newRow("python bzip2") << QString::fromUtf8(python).arg(QStringLiteral("ZIP_BZIP2")) << 12;
    QTest::newRow("python lzma") << QString::fromUtf8(python).arg(QStringLiteral("ZIP_LZMA")) << 14;
    row("7zz lzma", "7zz a -tzip -mm=LZMA out.zip tree/d/numbers.txt tree/hello.txt tree/d/e/noise.bin > /dev/null",
        14);
    row("7zz xz", "7zz a -tzip -mm=XZ out.zip tree/d/numbers.txt tree/hello.txt tree/d/e/noise.bin > /dev/null", 95);
    row("7zz bzip2", "7zz a -tzip -mm=BZip2 out.zip tree/d/numbers.txt tree/hello.txt tree/d/e/noise.bin > /dev/null",
        12);
}

// Members of every method the peers write and the codecs read.
void TestZip::methods()
{
    QFETCH(QString, command);
    QFETCH(int, method);
    const QString tool = command.section(QLatin1Char(' '), 0, 0);
    if (!LumTest::hasTool(tool)) {
        QSKIP("needs the tool");
    }
    const QString work = m_tmp.filePath(QStringLiteral("src"));
    QFile::remove(work + QStringLiteral("/out.zip"));
    const LumTest::ToolResult made = LumTest::run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command}, work);
    QVERIFY2(made.ok(), made.err.constData());
    LumZip zip(work + QStringLiteral("/out.zip"));
    QVERIFY(zip.open(QIODevice::ReadOnly));
    const LumZipFileEntry *numbers =
        static_cast<const LumZipFileEntry *>(zip.directory()->file(QStringLiteral("tree/d/numbers.txt")));
    QVERIFY(numbers);
    // The method is checked on the large text alone. A tool may store a tiny file or noise plainly
    // when compressing does not help, so the other two are compared only by contents.
    QCOMPARE(numbers->encoding(), method);
    for (const char *name : {"tree/d/numbers.txt", "tree/hello.txt", "tree/d/e/noise.bin"}) {
        const LumArchiveFile *f = zip.directory()->file(QLatin1String(name));
        QVERIFY2(f, name);
        const QByteArray expected = LumTest::readFile(work + QLatin1Char('/') + QLatin1String(name));
        QCOMPARE(f->data(), expected);
        QCOMPARE(readThroughDevice(f), expected);
    }
    QCOMPARE(zip.error(), LumArchive::NoError);
}

// zstd (93): no tool here writes it into a zip, so the member is made by zstd.
void TestZip::zstdMember()
{
    LUM_REQUIRE_TOOL("zstd");
    // 14 bytes repeated 500 times, 7000 in all.
    const QByteArray data = QByteArray("zstd in a zip\n").repeated(500);
    const QByteArray compressed =
        LumTest::run(QStringLiteral("zstd"), {QStringLiteral("-c"), QStringLiteral("-q")}, QString(), data).out;
    QVERIFY(!compressed.isEmpty());
    Member m{"z.txt", data, 93};
    // Takes the place of what payload() would make, while the data above still gives the CRC-32
    // and the size for the records.
    m.compressed = compressed;
    OpenedZip z(makeZip({m}));
    QVERIFY(z.ok);
    QCOMPARE(z.file(QStringLiteral("z.txt"))->data(), data);
}

void TestZip::unsupportedFromTools_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("named");
    QTest::newRow("7zz PPMd") << QStringLiteral("7zz a -tzip -mm=PPMd out.zip tree/d/numbers.txt > /dev/null")
                              << QStringLiteral("PPMd");
    QTest::newRow("7zz Deflate64") << QStringLiteral("7zz a -tzip -mm=Deflate64 out.zip tree/d/numbers.txt > /dev/null")
                                   << QStringLiteral("Deflate64");
    QTest::newRow("zip -e") << QStringLiteral("zip -q -e -P pw out.zip tree/d/numbers.txt")
                            << QStringLiteral("encrypted");
}

void TestZip::unsupportedFromTools()
{
    QFETCH(QString, command);
    QFETCH(QString, named);
    // The first word of the command is the tool itself, so a row is skipped only when its own tool
    // is absent.
    if (!LumTest::hasTool(command.section(QLatin1Char(' '), 0, 0))) {
        QSKIP("needs the tool");
    }
    const QString work = m_tmp.filePath(QStringLiteral("src"));
    QFile::remove(work + QStringLiteral("/out.zip"));
    const LumTest::ToolResult made = LumTest::run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command}, work);
    QVERIFY2(made.ok(), made.err.constData());
    LumZip zip(work + QStringLiteral("/out.zip"));
    QVERIFY(zip.open(QIODevice::ReadOnly));
    const LumArchiveFile *f = zip.directory()->file(QStringLiteral("tree/d/numbers.txt"));
    QVERIFY(f);
    // The listing is complete even though the contents cannot be decoded.
    QCOMPARE(f->size(), QFileInfo(work + QStringLiteral("/tree/d/numbers.txt")).size());
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(named));
    QVERIFY(!std::unique_ptr<QIODevice>(f->createDevice()));
    QVERIFY(f->data().isEmpty());
    QCOMPARE(zip.error(), LumArchive::UnsupportedError);
    QVERIFY2(zip.errorString().contains(named), qPrintable(zip.errorString()));
    QTemporaryDir out;
    // Extraction must fail with the same error and must not leave an empty or partial file behind.
    QVERIFY(!f->copyTo(out.path()));
    QCOMPARE(zip.error(), LumArchive::UnsupportedError);
    QVERIFY(!QFileInfo::exists(out.filePath(QStringLiteral("numbers.txt"))));
}

// Bytes in front of a zip whose offsets do not count them (a self-extractor)
// are allowed for; appending keeps the file readable by unzip and by us.
void TestZip::dataInFront()
{
    LUM_REQUIRE_TOOL("zip");
    LUM_REQUIRE_TOOL("unzip");
    const QString work = m_tmp.filePath(QStringLiteral("src"));
    const QString zipPath = m_tmp.filePath(QStringLiteral("front.zip"));
    const QString run = m_tmp.filePath(QStringLiteral("front.run"));
    QFile::remove(zipPath);
    QVERIFY(LumTest::run(QStringLiteral("zip"), {QStringLiteral("-qr"), zipPath, QStringLiteral("tree")}, work).ok());
    // The 3000 P's each look like the start of a signature, so a search that steps over more than
    // it has examined would miss the first real header.
    const QByteArray stub = "#!/bin/sh\necho PK self-extractor\nexit 0\n" + QByteArray(3000, 'P');
    // The zip was finished before the stub was put in front, so the offsets in it are too small by
    // the length of the stub. makeZip() with a prefix makes the other kind, where they are right.
    QVERIFY(LumTest::writeFile(run, stub + LumTest::readFile(zipPath)));
    // Used before and after the append. A failed check inside leaves just the lambda, but the test
    // is still recorded as failed. The extra files contain their own names, so a name is enough to
    // check them.
    const auto check = [&](const QStringList &extra) {
        LumZip zip(run);
        QVERIFY2(zip.open(QIODevice::ReadOnly), qPrintable(zip.errorString()));
        for (const char *name : {"tree/hello.txt", "tree/d/numbers.txt", "tree/d/e/noise.bin"}) {
            const LumArchiveFile *f = zip.directory()->file(QLatin1String(name));
            QVERIFY2(f, name);
            QCOMPARE(f->data(), LumTest::readFile(work + QLatin1Char('/') + QLatin1String(name)));
        }
        for (const QString &name : extra) {
            QCOMPARE(zip.directory()->file(name)->data(), name.toUtf8());
        }
        QCOMPARE(zip.error(), LumArchive::NoError);
    };
    check({});
    {
        LumZip zip(run);
        QVERIFY(zip.open(QIODevice::ReadWrite));
        QVERIFY(zip.writeFile(QStringLiteral("added.txt"), "added.txt"));
        QVERIFY(zip.close());
    }
    check({QStringLiteral("added.txt")});
    QVERIFY(LumTest::readFile(run).startsWith(stub));
    const LumTest::ToolResult tested = LumTest::run(QStringLiteral("unzip"), {QStringLiteral("-t"), run});
    // The wording is checked instead of the exit status, because unzip may report the bytes in
    // front as a warning and return a status other than 0.
    QVERIFY2(tested.out.contains("No errors detected"), tested.out.constData());
    QCOMPARE(LumTest::run(QStringLiteral("unzip"), {QStringLiteral("-p"), run, QStringLiteral("added.txt")}).out,
             QByteArray("added.txt"));
}

// 7-Zip deflates link targets that compress.
void TestZip::deflatedLinkTargets()
{
    LUM_REQUIRE_TOOL("7zz");
    const QString work = m_tmp.filePath(QStringLiteral("links7z"));
    QDir(work).removeRecursively();
    QVERIFY(QDir().mkpath(work + QStringLiteral("/t")));
    // 610 characters that repeat heavily, so 7-Zip gains by deflating them, while the target
    // "short" is too small for that. Neither link has to lead to an existing file.
    const QString target = QStringLiteral("a/").repeated(300) + QStringLiteral("target.txt");
    QVERIFY(QFile::link(target, work + QStringLiteral("/t/long")));
    QVERIFY(QFile::link(QStringLiteral("short"), work + QStringLiteral("/t/short")));
    QVERIFY(LumTest::run(QStringLiteral("7zz"),
                         {QStringLiteral("a"), QStringLiteral("-tzip"), QStringLiteral("-snl"), QStringLiteral("l.zip"),
                          QStringLiteral("t")},
                         work)
                .ok());
    LumZip zip(work + QStringLiteral("/l.zip"));
    QVERIFY(zip.open(QIODevice::ReadOnly));
    const auto *longLink = static_cast<const LumZipFileEntry *>(zip.directory()->file(QStringLiteral("t/long")));
    QVERIFY(longLink);
    QCOMPARE(longLink->encoding(), 8);
    QCOMPARE(longLink->symLinkTarget(), target);
    QCOMPARE(zip.directory()->file(QStringLiteral("t/short"))->symLinkTarget(), QStringLiteral("short"));
}

// The bytes written depend on the data and the settings, never on the
// number of threads; the tools accept them.
void TestZip::sameBytesAnyThreads()
{
    QByteArray first;
    for (const int threads : {1, 2, 8}) {
        const QString path = m_tmp.filePath(QStringLiteral("threads-%1.zip").arg(threads));
        LumZip zip(path);
        zip.setThreadCount(threads);
        QVERIFY(zip.open(QIODevice::WriteOnly));
        QVERIFY(zip.addLocalDirectory(m_tree, QStringLiteral("tree")));
        // The sizes run from an empty member at 0 to 38000 bytes at 19, so small and larger jobs
        // may finish on the threads in another order than they were given. The fixed date is
        // needed: without one the time of writing would get into the records and the files could
        // differ.
        for (int i = 0; i < 20; ++i) {
            QVERIFY(zip.writeFile(QStringLiteral("gen/%1.txt").arg(i), QByteArray::number(i).repeated(1000 * i),
                                  0100644, QString(), QString(), QDateTime(),
                                  QDateTime(QDate(2024, 1, 1), QTime(12, 0))));
        }
        // 5 MiB of noise followed by 1 MiB of one letter, 6 MiB in all, and a tiny member after it
        // that must keep its place behind the large one.
        QVERIFY(zip.writeFile(QStringLiteral("big.bin"), noiseBytes(5 << 20, 9) + QByteArray(1 << 20, 'z'), 0100644,
                              QString(), QString(), QDateTime(), QDateTime(QDate(2024, 1, 1), QTime(12, 0))));
        QVERIFY(zip.writeFile(QStringLiteral("after-big.txt"), "after", 0100644, QString(), QString(), QDateTime(),
                              QDateTime(QDate(2024, 1, 1), QTime(12, 0))));
        QVERIFY(zip.close());
        const QByteArray bytes = LumTest::readFile(path);
        // The first round, with one thread, sets the bytes that the others must match.
        if (first.isEmpty()) {
            first = bytes;
        } else {
            QVERIFY2(bytes == first, qPrintable(QString::number(threads)));
        }
        if (LumTest::hasTool(QStringLiteral("unzip"))) {
            QVERIFY(LumTest::run(QStringLiteral("unzip"), {QStringLiteral("-tq"), path}).ok());
        }
        if (LumTest::hasTool(QStringLiteral("7zz"))) {
            const LumTest::ToolResult tested = LumTest::run(QStringLiteral("7zz"), {QStringLiteral("t"), path});
            QVERIFY2(tested.ok() && tested.out.contains("Everything is Ok"), tested.out.constData());
        }
        LumZip back(path);
        QVERIFY(back.open(QIODevice::ReadOnly));
        QCOMPARE(back.directory()->file(QStringLiteral("gen/7.txt"))->data(), QByteArray::number(7).repeated(7000));
        QCOMPARE(back.directory()->file(QStringLiteral("big.bin"))->size(), qint64(6 << 20));
    }
}

void TestZip::threadedWriteFails_data()
{
    QTest::addColumn<int>("threads");
    QTest::addColumn<qint64>("limit"); // bytes the new file may take
    for (const int threads : {1, 8}) {
        // The sample tree and 6 MiB of noise are more than the largest limit of 3 MiB, so the
        // writing must fail in each row, either at the very start or after some members have been
        // written.
        for (const qint64 limit : {qint64(0), qint64(30000), qint64(3 << 20)}) {
            QTest::addRow("%d threads, %lld bytes", threads, limit) << threads << limit;
        }
    }
}

// A write that fails while members are compressed on other threads fails
// close() with the system's reason, and the file it was to replace stays
// as it was, with no temporary file left beside it. In a child process,
// whose file size the system limits.
void TestZip::threadedWriteFails()
{
    QFETCH(int, threads);
    QFETCH(qint64, limit);
    // A folder for this test alone, so the listing at the end can demand that nothing but the old
    // archive is in it.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("old.zip"));
    const QByteArray original = makeNoiseZip(path);
    QVERIFY(!original.isEmpty());
    const QByteArray big = noiseBytes(6 << 20, 4);
    const pid_t child = fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit fsize{rlim_t(limit), rlim_t(limit)};
        setrlimit(RLIMIT_FSIZE, &fsize);
        // The parent's pool threads do not exist in the child.
        QThreadPool pool;
        LumZip zip(path);
        zip.setThreadPool(&pool);
        zip.setThreadCount(threads);
        if (!zip.open(QIODevice::WriteOnly)) {
            _exit(3);
        }
        bool ok = zip.addLocalDirectory(m_tree, QStringLiteral("tree"));
        ok = ok && zip.writeFile(QStringLiteral("big.bin"), big);
        ok = zip.close() && ok;
        // The message must contain the system's own wording for a file past its limit, not just a
        // general failure. The exit codes mean the same as in appendOnFullDisk().
        const bool told = zip.error() == LumArchive::WriteError && zip.errorString().contains(QStringLiteral("large"));
        if (!told) {
            qWarning("%d %s", int(zip.error()), qPrintable(zip.errorString()));
        }
        _exit(ok ? 0 : told ? 1 : 2);
    }
    int status = 0;
    QCOMPARE(waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 1);
    // Unlike an append, this opens the archive for writing from scratch, and the file on disk may
    // be replaced only after everything has been written.
    QVERIFY(LumTest::readFile(path) == original);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("old.zip")});
}

// Sets up an application object without a display, which is enough for the processes and temporary
// files used here. The moc output is included below because the class with Q_OBJECT is declared in
// this source file and not in a header.
QTEST_GUILESS_MAIN(TestZip)
#include "tst_zip.moc"

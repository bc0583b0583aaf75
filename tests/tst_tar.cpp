// Tar: archives made by GNU tar, bsdtar and Python's tarfile read back
// exactly; what LumTar writes passes GNU tar and bsdtar; appending,
// compressed files and damaged input.

#include "testutil.h"

#include "lumarchive_p.h"
#include "lumtar_stream_p.h"

#include <LumCompressionDevice>
#include <LumTar>

#include <QBuffer>
#include <QTemporaryFile>
#include <QTemporaryDir>
#include <QScopeGuard>
#include <QThreadPool>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>

using namespace LumTest;

namespace {

// One item of a source tree on disk.
struct Item {
    // Relative to the root of the tree, with '/' between components. The same string is the key
    // under which compareWithItems looks the entry up.
    QString path;
    char type; // 'f' file, 'd' directory, 'l' symbolic link, 'h' hard link
    // For 'l' this text is stored as the link's target unchanged. For 'h' it is a path from the
    // root of the tree, which makeTree turns into a full path before linking.
    QByteArray data; // file contents or link target
    // Applied and compared for files and directories. The values given for links just fill the
    // field: makeTree sets no mode on them and compareWithItems checks none.
    mode_t mode;
};

// Every item on disk gets this modification time, so a date read back can be compared for
// equality. In a tar header it is the octal text 13727410000, which header() writes too.
const qint64 FixedTime = 1600000000;

// Makes one path component of the wanted length. With an ASCII character the length in characters
// is also the length in bytes, which is what the tar fields limit.
QString longComponent(int length, QChar c)
{
    return QString(length, c);
}

// Sources for the tool-written archives. Formats that cannot store long
// names or link targets get the trees they can hold.
QList<Item> sourceItems(const QString &kind)
{
    // The sizes 511, 512 and 513 lie around the 512-byte block, where padding is one byte, none,
    // and 511 bytes. The 70000-byte member fills 137 blocks with 144 bytes of padding. The order
    // matters to makeTree: "hard" must come after the "hello.txt" it links to.
    QList<Item> items = {
        {QStringLiteral("hello.txt"), 'f', "hello, tar\n", 0644},
        {QStringLiteral("empty"), 'f', QByteArray(), 0600},
        {QStringLiteral("run.sh"), 'f', "#!/bin/sh\necho hi\n", 0755},
        {QStringLiteral("b511"), 'f', QByteArray(511, 'a'), 0644},
        {QStringLiteral("b512"), 'f', QByteArray(512, 'b'), 0644},
        {QStringLiteral("b513"), 'f', QByteArray(513, 'c'), 0644},
        {QStringLiteral("emptydir"), 'd', QByteArray(), 0755},
        {QStringLiteral("sub"), 'd', QByteArray(), 0750},
        {QStringLiteral("sub/inner.bin"), 'f', QByteArray(70000, '\x5a'), 0640},
        {QStringLiteral("link"), 'l', "hello.txt", 0777},
        {QStringLiteral("hard"), 'h', "hello.txt", 0644},
    };
    // The items so far have short names that fit the 100-byte name field. A v7 header has no
    // prefix field to take the rest of a longer path, so that tree ends here.
    if (kind == QLatin1String("v7")) {
        return items;
    }
    // up to 255 bytes through the ustar prefix, which is UTF-8 like the name
    const QString deep = QString::fromUtf8("\xc3\xa9") + longComponent(59, QLatin1Char('d')) + QLatin1Char('/')
        + longComponent(60, QLatin1Char('e'));
    // The first component is 2 + 59 = 61 bytes and the second 60, so the path has 122 bytes and
    // cannot fit the name field alone. Its parent is not an item itself; it comes into being
    // through mkpath.
    items.append({deep, 'd', QByteArray(), 0755});
    // 122 + 1 + 90 = 213 bytes. A ustar header can split it at the last slash: 90 bytes go to the
    // name and the remainder stays within the 155 bytes of the prefix.
    items.append({deep + QLatin1Char('/') + longComponent(90, QLatin1Char('f')), 'f', "deep file\n", 0644});
    items.append({QString::fromUtf8("gr\xc3\xbc\xc3\x9f"
                                    "e.txt"),
                  'f', "non-ascii\n", 0644});
    // What follows is beyond ustar: a single component of more than 100 bytes has no slash to
    // split at, and the link target field has 100 bytes and no prefix.
    if (kind == QLatin1String("ustar")) {
        return items;
    }
    // 2 + 150 + 2 = 154 bytes with a two-byte character at each end, so a name that is cut, or
    // decoded in pieces, would differ from the source.
    const QString longName =
        QString::fromUtf8("\xc3\xa4") + longComponent(150, QLatin1Char('n')) + QString::fromUtf8("\xc3\xb6");
    items.append({longName, 'f', "long non-ascii name\n", 0644});
    // The target has 213 bytes, so the writers need a long-link record or a pax linkpath for it.
    // It is relative to the root, where the link stands, and leads to the deep file.
    items.append({QStringLiteral("longlink"), 'l',
                  (deep + QLatin1Char('/') + longComponent(90, QLatin1Char('f'))).toUtf8(), 0777});
    // 8 + 120 = 128 bytes, a directory whose name alone needs a long-name record. The slash that
    // tar adds to directory names must not show up in the entry's name.
    items.append({QStringLiteral("longdir-") + longComponent(120, QLatin1Char('x')), 'd', QByteArray(), 0700});
    return items;
}

// Builds the tree in two passes: first all contents in list order, then modes and times in reverse
// order. It returns false as soon as a file or link cannot be made; failures to set a mode or time
// go unreported here and show up later as differences.
bool makeTree(const QString &root, const QList<Item> &items)
{
    QDir().mkpath(root);
    for (const Item &item : items) {
        const QString path = root + QLatin1Char('/') + item.path;
        // The system calls below take bytes, so the path is converted to the file system's
        // encoding once for all of them.
        const QByteArray local = QFile::encodeName(path);
        switch (item.type) {
        case 'd':
            // Also creates missing parents, which the "deep" directory relies on, since its first
            // component has no item of its own.
            QDir().mkpath(path);
            break;
        case 'f':
            if (!writeFile(path, item.data)) {
                return false;
            }
            break;
        case 'l':
            // The target is stored as text and is not resolved, so it may be relative and need not
            // exist yet.
            if (::symlink(item.data.constData(), local.constData()) != 0) {
                return false;
            }
            break;
        case 'h':
            // Unlike symlink, link needs an existing file, and a relative path would be taken from
            // the working directory; hence the root is put in front.
            if (::link(QFile::encodeName(root + QLatin1Char('/') + QString::fromUtf8(item.data)).constData(),
                       local.constData())
                != 0) {
                return false;
            }
            break;
        }
    }
    // modes and times after all contents exist, deepest first
    for (auto it = items.crbegin(); it != items.crend(); ++it) {
        // Adding a file changes the time of its directory, so times can be set once nothing more
        // is created. Going backwards also handles "sub/inner.bin" before "sub", as the list names
        // parents first.
        const QByteArray local = QFile::encodeName(root + QLatin1Char('/') + it->path);
        // chmod follows a symbolic link, and a hard link shares the inode of its target, so for
        // both kinds the call would change the file they lead to.
        if (it->type != 'l' && it->type != 'h') {
            ::chmod(local.constData(), it->mode);
        }
        // Access and modification time are both set. AT_SYMLINK_NOFOLLOW puts them on the link
        // itself, whose date compareWithItems checks like that of the other items.
        const struct timespec times[2] = {{FixedTime, 0}, {FixedTime, 0}};
        ::utimensat(AT_FDCWD, local.constData(), times, AT_SYMLINK_NOFOLLOW);
    }
    return true;
}

// Archives made with "-C src ." name their members "./hello.txt", and hard link targets carry the
// same prefix. Repeated prefixes go too: "././a" becomes "a". A lone "." stays as it is.
QString strippedDot(QString path)
{
    while (path.startsWith(QLatin1String("./"))) {
        path.remove(0, 2);
    }
    return path;
}

// Compares the archive's tree with the sources that went in.
void compareWithItems(const LumArchiveDirectory *root, const QList<Item> &items)
{
    // Maps each path to its entry, nested ones included, so that the items can be looked up
    // without walking the tree.
    const auto entries = flatten(root);
    // Which of two hard-linked names carries the data depends on the order in which the writer
    // reads the directory. These names are the targets accepted when the regular item turns out to
    // be the link.
    QStringList hardLinkNames;
    for (const Item &item : items) {
        if (item.type == 'h') {
            hardLinkNames.append(item.path);
        }
    }
    // The check goes from items to entries. Further entries are accepted, for example the parent
    // directory that has no item.
    for (const Item &item : items) {
        const LumArchiveEntry *e = entries.value(item.path);
        // A failing check returns from this helper and not from the test function that called it;
        // the test is still recorded as failed.
        QVERIFY2(e, qPrintable(QStringLiteral("missing ") + item.path));
        QCOMPARE(e->date().toSecsSinceEpoch(), FixedTime);
        switch (item.type) {
        case 'd':
            QVERIFY2(e->isDirectory(), qPrintable(item.path));
            // The mask removes the file type bits, which depend on the writer: both 040755 and
            // 0755 compare as 0755.
            QCOMPARE(e->permissions() & 07777, item.mode);
            break;
        case 'f': {
            QVERIFY2(e->isFile(), qPrintable(item.path));
            // A regular file has no target, so a target here means that the archive stores this
            // name as a hard link to "hard".
            if (!e->symLinkTarget().isEmpty()) {
                // the writer met the hard link's other name first
                QVERIFY(e->isHardLink() && !e->isSymLink());
                // The target must be one of the hard link items, compared without the "./" that
                // most of the writer scripts put in front.
                QVERIFY2(hardLinkNames.contains(strippedDot(e->symLinkTarget())), qPrintable(item.path));
                // The link entry reports no data of its own; the bytes belong to the member with
                // the other name.
                QCOMPARE(static_cast<const LumArchiveFile *>(e)->size(), qint64(0));
                break;
            }
            const auto *f = static_cast<const LumArchiveFile *>(e);
            QVERIFY(!e->isHardLink() && !e->isSymLink());
            QCOMPARE(f->size(), qint64(item.data.size()));
            QCOMPARE(f->data(), item.data);
            QCOMPARE(e->permissions() & 07777, item.mode);
            break;
        }
        case 'l':
            QCOMPARE(e->symLinkTarget(), QString::fromUtf8(item.data));
            QVERIFY2(e->isSymLink() && !e->isHardLink(), qPrintable(item.path));
            break;
        case 'h': {
            QVERIFY(e->isFile());
            const auto *f = static_cast<const LumArchiveFile *>(e);
            // No target means that the writer met this name first and stored the data here, so the
            // contents are those of the item it links to.
            if (e->symLinkTarget().isEmpty()) {
                const Item *other = nullptr;
                for (const Item &i : items) {
                    if (i.path == QString::fromUtf8(item.data)) {
                        other = &i;
                    }
                }
                // The item named by the link's data is in each of the lists from sourceItems, so
                // the search above finds it.
                QCOMPARE(f->data(), other->data);
            } else {
                QVERIFY2(e->isHardLink() && !e->isSymLink(), qPrintable(item.path));
                QCOMPARE(f->size(), qint64(0));
                // Here the roles are as in the source tree: "hard" is the link and its target must
                // be "hello.txt".
                QCOMPARE(strippedDot(e->symLinkTarget()), QString::fromUtf8(item.data));
            }
            break;
        }
        }
    }
}

// One way of packing a tar stream. The same table drives the reading tests, which pipe a tool's
// archive through the command, and the writing tests, which use the suffix alone.
struct Compression {
    // Ends the archive's file name and names the test row. For writing it is what selects the
    // compression.
    const char *suffix;
    // Put into a shell pipeline after the writer's script. "cat" keeps the pipeline the same for
    // the uncompressed row.
    const char *command; // filter from stdin to stdout
};

const Compression compressions[] = {
    {".tar", "cat"},      {".tar.gz", "gzip -c"},   {".tar.bz2", "bzip2 -c"},
    {".tar.xz", "xz -c"}, {".tar.lzma", "lzma -c"}, {".tar.zst", "zstd -q -c"},
};

// Pairs of a row name and a shell script. Each script runs in a directory that holds "src" and
// writes the archive to standard output. The python row adds the top-level names directly, so its
// paths lack the leading "./"; its 700-byte comment makes a pax record of 713 bytes, more than one
// block.
const char *writerScripts[][2] = {
    {"gnu", "tar --format=gnu -cf - -C src ."},
    {"oldgnu", "tar --format=oldgnu -cf - -C src ."},
    {"ustar", "tar --format=ustar -cf - -C src ."},
    {"posix", "tar --format=posix -cf - -C src ."},
    {"v7", "tar --format=v7 -cf - -C src ."},
    {"bsdtar", "bsdtar -cf - -C src ."},
    {"bsdtar-pax", "bsdtar --format pax -cf - -C src ."},
    {"python",
     "python3 -c 'import tarfile,sys,os\n"
     "os.chdir(\"src\")\n"
     "t = tarfile.open(fileobj=sys.stdout.buffer, mode=\"w|\", pax_headers={\"comment\": \"g\" * 700})\n"
     "[t.add(n) for n in sorted(os.listdir(\".\"))]\n"
     "t.close()'"},
};

// Chooses the largest tree that the writer's format can hold. Writers other than v7 and ustar can
// store long names and long link targets, so they get all items.
QString treeKind(const QString &writer)
{
    if (writer == QLatin1String("v7")) {
        return QStringLiteral("v7");
    }
    if (writer == QLatin1String("ustar")) {
        return QStringLiteral("ustar");
    }
    return QStringLiteral("full");
}

// A header block built by hand, with a valid checksum.
QByteArray header(const QByteArray &name, char typeflag, qint64 size,
                  const QByteArray &magic = "ustar\0"
                                            "00",
                  const QByteArray &linkName = QByteArray())
{
    // Zero filling leaves the fields not set below empty: owner ids, user and group names, and the
    // prefix.
    QByteArray block(512, '\0');
    // A name of exactly 100 bytes fills the field without a closing NUL, and a longer one is cut.
    // The name may hold NUL bytes itself; they are copied like the others.
    std::memcpy(block.data(), name.constData(), size_t(qMin<qsizetype>(100, name.size())));
    std::memcpy(block.data() + 100, "0000644", 7);
    // Eleven octal digits, so 3 becomes 00000000003. The largest value that fits is 077777777777,
    // which is 8589934591.
    std::memcpy(block.data() + 124, QByteArray::number(size, 8).rightJustified(11, '0').constData(), 11);
    std::memcpy(block.data() + 136, "13727410000", 11); // 1600000000
    block[156] = typeflag;
    std::memcpy(block.data() + 157, linkName.constData(), size_t(qMin<qsizetype>(100, linkName.size())));
    // An empty magic leaves zeros at offset 257, which makes the block a v7 header; its checksum
    // is then the one sign that it is a header at all.
    std::memcpy(block.data() + 257, magic.constData(), size_t(qMin<qsizetype>(8, magic.size())));
    // The checksum is defined with its own field counted as eight spaces, so they must be in place
    // before the bytes are added up.
    std::memcpy(block.data() + 148, "        ", 8);
    uint sum = 0;
    // The cast matters for bytes of 0x80 and above: with a signed char they would be subtracted,
    // giving the other sum that v7Header can produce.
    for (char c : std::as_const(block)) {
        sum += uchar(c);
    }
    // 512 bytes of at most 255 add up to 130560, or 377000 in octal, so six digits are enough.
    // With the NUL set next and the space left from above, the field reads "dddddd", NUL, space.
    std::memcpy(block.data() + 148, QByteArray::number(sum, 8).rightJustified(6, '0').constData(), 6);
    block[154] = '\0';
    return block;
}

// A pax record begins with its own length in decimal, and that number counts its own digits as
// well.
QByteArray paxRecord(const QByteArray &key, const QByteArray &value)
{
    const QByteArray body = ' ' + key + '=' + value + '\n';
    // The search starts with one digit and goes up until the number fits. For path=paxed the body
    // has 12 bytes: 13 fails because 2 + 12 is 14, and 14 holds, which gives "14 path=paxed".
    qsizetype length = body.size() + 1;
    while (QByteArray::number(length).size() + body.size() != length) {
        ++length;
    }
    return QByteArray::number(length) + body;
}

// A tree on disk as "relative path" -> contents, "<dir>", or "-> " and the
// link's own text.
QMap<QString, QByteArray> treeOf(const QString &root)
{
    QMap<QString, QByteArray> result;
    // Hidden and System make dot files and links with missing targets appear as well. Links to
    // directories are listed but not entered.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        const QString rel = QDir(root).relativeFilePath(info.filePath());
        // This must be asked first, because isDir() follows the link and would report a link to a
        // directory as a directory.
        if (info.isSymLink()) {
            char target[4096];
            const ssize_t n = ::readlink(QFile::encodeName(info.filePath()).constData(), target, sizeof target);
            // readlink adds no closing NUL, so the length comes from its result. A failed call
            // leaves "-> " with nothing behind it.
            result.insert(rel, "-> " + QByteArray(target, n > 0 ? int(n) : 0));
        } else if (info.isDir()) {
            result.insert(rel, "<dir>");
        } else {
            result.insert(rel, readFile(info.filePath()));
        }
    }
    return result;
}

// Fills up to the next multiple of 512 with zeros: 513 bytes become 1024, while 512 bytes and
// empty data stay as they are.
QByteArray padded(QByteArray data)
{
    if (data.size() % 512) {
        data.append(QByteArray(512 - data.size() % 512, '\0'));
    }
    return data;
}

// One complete member: header, data and padding. Five bytes of data give 1024 bytes in all, and a
// member without data is the 512 bytes of its header.
QByteArray entryBlocks(const QByteArray &name, const QByteArray &data, char typeflag = '0')
{
    return header(name, typeflag, data.size()) + padded(data);
}

// Standard checksum of a header block: the field counted as spaces.
uint standardChecksum(const QByteArray &block)
{
    // Computed apart from header(), so it can check blocks that LumTar wrote as well as those
    // built by hand. The block must have at least 512 bytes.
    uint sum = 0;
    for (int i = 0; i < 512; ++i) {
        // Whatever stands in bytes 148 to 155 is ignored, so the result is the same before and
        // after the field is filled in.
        sum += (i >= 148 && i < 156) ? uint(' ') : uint(uchar(block.at(i)));
    }
    return sum;
}

// The member names as the tool prints them, in archive order, with the slash it puts after
// directories.
QStringList toolListing(const QString &tool, const QString &archive)
{
    const ToolResult r = run(tool, {QStringLiteral("-tf"), archive});
    // Output on the error stream is worth a warning even when the tool succeeds. A failing tool
    // yields an empty list, which then fails the caller's comparison.
    if (!r.ok() || !r.err.isEmpty()) {
        qWarning("%s -tf %s: %s", qPrintable(tool), qPrintable(archive), r.err.constData());
    }
    if (!r.ok()) {
        return {};
    }
    QStringList names;
    for (const QByteArray &line : r.out.split('\n')) {
        // The output ends with a newline, so the split leaves an empty last piece.
        if (!line.isEmpty()) {
            names.append(QString::fromUtf8(line));
        }
    }
    return names;
}

// Bytes delivered as a stream, as a pipe or socket would.
class SequentialBuffer : public QIODevice
{
public:
    // The bytes are not copied: the array must stay alive and unchanged while the device is read.
    explicit SequentialBuffer(const QByteArray *data)
        : m_data(data)
    {
    }
    // Tells QIODevice that there is no position to go back to, so users of the device have to skip
    // by reading.
    bool isSequential() const override { return true; }
    // The base class adds what it has already fetched into its own buffer; without that part,
    // bytes waiting there would not be counted.
    qint64 bytesAvailable() const override { return m_data->size() - m_offset + QIODevice::bytesAvailable(); }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        // At the end of the array this is 0, so nothing is copied and the offset never passes the
        // size.
        const qint64 n = qMin<qint64>(maxSize, m_data->size() - m_offset);
        if (n > 0) {
            std::memcpy(data, m_data->constData() + m_offset, size_t(n));
        }
        m_offset += n;
        return n;
    }
    // The stream can be read only; a write reports failure.
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    const QByteArray *m_data;
    qint64 m_offset = 0;
};

// Writes what it is given to a file, but leaves holes where the bytes are
// zeros, so that archives with huge members cost no disk.
class SparseSink : public QIODevice
{
public:
    explicit SparseSink(const QString &fileName)
        : m_file(fileName)
    {
    }
    // The file is opened first, so if that fails the device does not appear open. The file's mode
    // is write-only whatever mode is asked for.
    bool open(OpenMode mode) override { return m_file.open(QIODevice::WriteOnly) && QIODevice::open(mode); }
    void close() override
    {
        // Zeros at the end were counted but not written, so the file can be shorter than the data.
        // Extending it to the full length happens here alone; before close() the size on disk may
        // be too small.
        m_file.resize(m_end);
        m_file.close();
        QIODevice::close();
    }
    // Bytes that were not zero and did not reach the file: always 0 here,
    // because every one is written.
    qint64 nonZeroBytesDropped() const { return 0; }

protected:
    // The sink can be written only; a read reports failure.
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *data, qint64 size) override
    {
        // A chunk is left out when all of it is zero; one other byte is enough for the whole chunk
        // to be written. Seeking to the logical end first jumps over the chunks left out, which
        // become the holes.
        const bool zeros = std::all_of(data, data + size, [](char c) { return c == '\0'; });
        if (!zeros && (!m_file.seek(m_end) || m_file.write(data, size) != size)) {
            return -1;
        }
        // Advances for skipped and written chunks alike. The caller sees the full size accepted,
        // as with an ordinary file.
        m_end += size;
        return size;
    }

private:
    QFile m_file;
    // The logical length of the output, which runs ahead of the file's own position after a chunk
    // of zeros.
    qint64 m_end = 0;
};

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
        // What still fits between the current position and the limit. With a limit of 263 at
        // position 0, a write of 512 bytes stores 263; the next one finds no room and returns -1.
        // Overwriting bytes below the limit goes on working.
        const qint64 fits = qBound<qint64>(0, m_limit - pos(), size);
        const qint64 written = fits > 0 ? QBuffer::writeData(data, fits) : 0;
        if (written == size) {
            return written;
        }
        // Set for a short write as well as for one that stores nothing. writeFailsAtEveryPoint
        // looks for this text in the archive's own error message.
        setErrorString(QStringLiteral("No space left on device"));
        return written > 0 ? written : -1;
    }

private:
    // An offset in the buffer and not a number of bytes written, so bytes that were there before
    // count too.
    qint64 m_limit;
};

// Runs `body` in a child process whose files cannot grow beyond `limit`
// bytes (RLIMIT_FSIZE), as on a full disk; returns its exit code.
int runWithFileSizeLimit(qint64 limit, const std::function<int()> &body)
{
    // The limit holds for a whole process and a lowered hard limit cannot be raised again without
    // privileges, so it is set in a child and leaves the test process alone.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Past the limit the system sends SIGXFSZ, which would end the child. With the signal
        // ignored, the write fails with an error that the code under test can report. _exit then
        // leaves without running the destructors and exit handlers inherited from the test
        // program.
        const struct rlimit rl = {rlim_t(limit), rlim_t(limit)};
        ::setrlimit(RLIMIT_FSIZE, &rl);
        ::signal(SIGXFSZ, SIG_IGN);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal gives -1, which the callers report as a crash. An exit code has
    // eight bits: three for the results of the calls, and the five above them for the error value.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What a child reports: the results of its calls and the archive's error().
enum ChildResult { OpenOk = 1, WriteOk = 2, CloseOk = 4, ErrorShift = 3 };

// A linear congruential generator. The same seed gives the same bytes, so a test can produce
// expected contents again instead of keeping them, and the bytes hardly compress.
QByteArray randomBytes(int size, quint32 seed)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) {
        seed = seed * 1103515245u + 12345u;
        // The low bits of such a generator repeat after short cycles, so the byte is taken from
        // bits 23 to 30. Seed 1 becomes 1103527590 in the first step, which gives the byte 0x83.
        data[i] = char(seed >> 23);
    }
    return data;
}

// The names directly inside the directory, hidden ones and directories included, so that a
// temporary file left behind is seen whatever it is called.
QStringList filesIn(const QString &dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// The writing calls of one test sequence; returns false at the first that
// fails, and every call after a failure must fail too.
bool writeSequence(LumTar &tar, bool *laterCallSucceeded)
{
    // A fixed time: without one each header takes the clock's, and runs
    // that straddle a second would differ.
    const QDateTime t = QDateTime::fromSecsSinceEpoch(1700000000);
    // The initializers of a braced list run from left to right, and all of them run, so the calls
    // after a failure are made too. The 150-byte target and the 122-byte name each need a
    // long-name record, which adds more places for a write to fail in.
    const bool results[] = {
        tar.writeDir(QStringLiteral("d"), QString(), QString(), 040755, t, t, t),
        tar.writeSymLink(QStringLiteral("d/link"), QString(150, QLatin1Char('t')), QString(), QString(), 0120755, t, t,
                         t),
        tar.writeFile(QStringLiteral("d/a.bin"), randomBytes(3000, 1), 0100644, QString(), QString(), t, t, t),
        tar.writeFile(QStringLiteral("d/") + QString(120, QLatin1Char('n')), randomBytes(1500, 2), 0100644, QString(),
                      QString(), t, t, t),
    };
    bool failed = false;
    for (bool ok : results) {
        // The flag is set and never cleared here, so the caller has to start it as false.
        if (failed && ok) {
            *laterCallSucceeded = true;
        }
        failed = failed || !ok;
    }
    return !failed;
}

} // namespace

// Helpers of the reader tests: crafted members, a tool's own extraction
// to compare with, and reading an entry through its device.
namespace {

// A pax extended header ('x', 'g' or 'X') holding the records.
QByteArray paxHeader(const QList<QPair<QByteArray, QByteArray>> &records, char typeflag = 'x')
{
    // The records become the data of one member, so a set of them that is longer than 512 bytes
    // takes more than one block.
    QByteArray data;
    for (const auto &record : records) {
        data += paxRecord(record.first, record.second);
    }
    return entryBlocks("PaxHeaders/x", data, typeflag);
}

// A GNU long-name record: 'L' for the next member's name, 'K' for its
// link target.
QByteArray longNameRecord(const QByteArray &text, char typeflag)
{
    // The closing NUL is part of the stored size: 100 bytes of text make a record of size 101.
    return entryBlocks("././@LongLink", text + '\0', typeflag);
}

// A v7 header (no magic) whose checksum is the signed or unsigned sum.
QByteArray v7Header(const QByteArray &name, qint64 size, bool signedSum)
{
    // header() has already put its own unsigned checksum in the block. The loop skips that field
    // and the result replaces it.
    QByteArray block = header(name, '0', size, QByteArray());
    // The eight spaces that stand for the checksum field, 256 in total.
    int sum = 8 * ' ';
    for (int i = 0; i < 512; ++i) {
        if (i < 148 || i >= 156) {
            // A byte such as 0xe9 counts as 233 in one sum and as -23 in the other. Each byte of
            // 0x80 and above makes the two differ by 256.
            sum += signedSum ? int(static_cast<signed char>(block.at(i))) : int(uchar(block.at(i)));
        }
    }
    std::memcpy(block.data() + 148, QByteArray::number(sum, 8).rightJustified(6, '0').constData(), 6);
    block[154] = '\0';
    block[155] = ' ';
    return block;
}

// Everything a device gives until it ends (ok) or fails (!ok).
QByteArray readAll(QIODevice *device, bool *ok)
{
    QByteArray result;
    char buffer[7000]; // not a multiple of the block size
    for (;;) {
        // Zero is a clean end and a negative value a failure. In both cases the bytes that arrived
        // before are returned, so a test can check how far the device came.
        const qint64 n = device->read(buffer, sizeof buffer);
        if (n <= 0) {
            *ok = n == 0;
            return result;
        }
        result.append(buffer, n);
    }
}

QByteArray readThroughDevice(const LumArchiveFile *file, bool *ok)
{
    // The caller owns the device that createDevice returns, hence the smart pointer.
    std::unique_ptr<QIODevice> device(file->createDevice());
    *ok = false;
    // Without a device the flag stays false, so a missing device looks like a failed read and not
    // like an empty file.
    return device ? readAll(device.get(), ok) : QByteArray();
}

// Entries named by paths relative to the root, nothing else on disk next
// to the destination: what an extraction into sandbox/dest left outside.
QStringList outsideOf(const QString &sandbox, const QString &dest)
{
    QStringList found;
    QDirIterator it(sandbox, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        // The slash is part of the comparison so that a neighbour such as "dest2" is not taken for
        // something inside "dest".
        if (file != dest && !file.startsWith(dest + QLatin1Char('/'))) {
            found.append(file);
        }
    }
    return found;
}

// The modification time and permission bits of a file on disk.
struct DiskMeta {
    // The defaults are what diskMeta returns for a file that is not there.
    qint64 mtime = -1;
    mode_t mode = 0;
};

DiskMeta diskMeta(const QString &path)
{
    struct stat st;
    // lstat looks at a link itself and does not follow it.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
        return {};
    }
    // The mask keeps the permission, set-id and sticky bits and drops the file type.
    return {qint64(st.st_mtime), mode_t(st.st_mode & 07777)};
}

// A file of `size` bytes with data at each offset and holes between.
bool makeSparseFile(const QString &path, qint64 size, const QList<qint64> &dataOffsets)
{
    QFile file(path);
    // Setting the size first makes the whole file one hole on file systems that support holes.
    // Data written later fills in just the blocks it touches.
    if (!file.open(QIODevice::WriteOnly) || !file.resize(size)) {
        return false;
    }
    for (qint64 offset : dataOffsets) {
        // Each piece spells out its own offset, so data that lands in the wrong place after
        // reading differs from what is expected there.
        const QByteArray data = "data at " + QByteArray::number(offset);
        if (!file.seek(offset) || file.write(data) != data.size()) {
            return false;
        }
    }
    return true;
}

} // namespace

// Qt Test runs the private slots in the order of declaration, initTestCase first, and calls a slot
// once per row where a slot of the same name ending in _data provides rows. The functions share
// one temporary directory; apart from trees that the reading tests build once and use again, each
// works with names of its own there.
class TarTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void readToolArchives_data();
    void readToolArchives();
    void readLargeSizes_data();
    void readLargeSizes();
    void readSparseKeepsGoing();
    void extractHardLinks();

    void readEdgeCases();
    void readSequentialDevice();
    void readChecksumPlacements_data();
    void readChecksumPlacements();
    void readDamaged_data();
    void readDamaged();

    void writeLayout();
    void writeFieldLimits();
    void writeLargeMember();
    void writeErrors();
    void writtenByUsPassesTools_data();
    void writtenByUsPassesTools();

    void appendPassesGnuTar_data();
    void appendPassesGnuTar();
    void appendOnDevice();

    void compressedDetection();
    void compressedErrors();
    void mimeTypeXTarUsesFileDirectly();

    // reader: names, damage, variants of the peers
    void readNamesCutAtNul_data();
    void readNamesCutAtNul();
    void readNonUtf8Names();
    void readNonUtf8NamesFromGnuTar();
    void readCutMember_data();
    void readCutMember();
    void readCutMemberFromGnuTar();
    void readBrokenHeaderIsFormatError();
    void readDeviceAfterArchiveGone();
    void readSignedChecksum_data();
    void readSignedChecksum();
    void readSparse_data();
    void readSparse();
    void readSparseBrokenMap_data();
    void readSparseBrokenMap();
    void readGlobalHeadersFromGnuTar();
    void readGlobalHeaderRules();
    void readLaterMemberReplaces();
    void readAppendedVersionFromGnuTar();
    void readDirectoriesAfterContents();
    void readIndependentDevice();
    void readThroughCompressionDevice_data();
    void readThroughCompressionDevice();
    void writeFailsAtEveryPoint();
    void appendFailsAtEveryPoint();
    void appendByNameOnFullDisk_data();
    void appendByNameOnFullDisk();
    void writeByNameOnFullDisk_data();
    void writeByNameOnFullDisk();
    void compressedCutShort_data();
    void compressedCutShort();
    void appendToCutArchive_data();
    void appendToCutArchive();
    void appendWithoutEntriesKeepsFile();
    void writeOwnerIds();
    void writeLegacyLzma_data();
    void writeLegacyLzma();
    void canceledAddKeepsTarget_data();
    void canceledAddKeepsTarget();
    void writeThreadsKeepBytes_data();
    void writeThreadsKeepBytes();
    void openSeeksOncePerLargeMember();
    void readCompressedInOnePass_data();
    void readCompressedInOnePass();
    void gzipWholeMatchesStreaming_data();
    void gzipWholeMatchesStreaming();
    void compressedProgressAndCancel_data();
    void compressedProgressAndCancel();

private:
    // Holds everything the tests write and is removed together with the test object.
    QTemporaryDir m_dir;
    // Also used with names that end in XXXXXX, which serve QTemporaryDir as templates for
    // directories inside the shared one.
    QString path(const QString &name) const { return m_dir.filePath(name); }
};

// A failure in this function stops the whole run, so a missing tool is reported once and not as
// many unrelated failures.
void TarTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    for (const char *tool : {"tar", "bsdtar", "python3", "gzip", "bzip2", "xz", "lzma", "zstd"}) {
        if (!hasTool(QLatin1String(tool))) {
            QFAIL(qPrintable(QStringLiteral("missing tool ") + QLatin1String(tool)));
        }
    }
}

// Eight writers times six compressions make 48 rows, with names such as "gnu.tar.gz".
void TarTest::readToolArchives_data()
{
    QTest::addColumn<QString>("writer");
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QString>("compress");
    for (const auto &writer : writerScripts) {
        for (const Compression &c : compressions) {
            QTest::addRow("%s%s", writer[0], c.suffix)
                << QString::fromLatin1(writer[0]) << QString::fromUtf8(writer[1]) << QString::fromLatin1(c.suffix)
                << QString::fromLatin1(c.command);
        }
    }
}

// Sends a tool's archive through a compressor, opens the result by name and compares the tree with
// the sources. Opening by name also puts the detection of the compression to work.
void TarTest::readToolArchives()
{
    QFETCH(QString, writer);
    QFETCH(QString, script);
    QFETCH(QString, suffix);
    QFETCH(QString, compress);

    const QString work = path(QStringLiteral("read-") + writer);
    const QList<Item> items = sourceItems(treeKind(writer));
    // The tree is built for the first row of a writer and used again for its other suffixes.
    if (!QFileInfo::exists(work + QLatin1String("/src"))) {
        QVERIFY(makeTree(work + QLatin1String("/src"), items));
    }
    const QString archive = work + QLatin1String("/archive") + suffix;
    QFile::remove(archive);
    // The form of arg with several strings replaces all markers in one pass, so text inside the
    // script cannot be taken for a marker.
    const ToolResult r =
        run(QStringLiteral("/bin/sh"),
            {QStringLiteral("-c"), QStringLiteral("set -e; (%1) | %2 > '%3'").arg(script, compress, archive)}, work);
    QVERIFY2(r.ok(), r.err.constData());

    LumTar tar(archive);
    QVERIFY2(tar.open(QIODevice::ReadOnly), qPrintable(tar.errorString()));
    compareWithItems(tar.directory(), items);
    QVERIFY(tar.close());
}

// The size is 9 * 1024^3 + 5 = 9663676421 bytes, above the 8589934591 that eleven octal digits can
// hold, so each writer has to use base-256 or a pax record. The time in the python rows is 2^34 +
// 7 = 17179869191.
void TarTest::readLargeSizes_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<qint64>("mtime");
    const QString python =
        QStringLiteral("python3 -c 'import tarfile,sys\n"
                       "t = tarfile.TarInfo(\"big\"); t.size = 9 * 1024**3 + 5; t.mtime = 2**34 + 7\n"
                       "sys.stdout.buffer.write(t.tobuf(format=tarfile.%1, encoding=\"utf-8\", errors=\"strict\"))'");
    // tobuf returns the header blocks alone, so the archive claims 9 GiB of data and holds none.
    QTest::newRow("python gnu base-256") << python.arg(QLatin1String("GNU_FORMAT")) << qint64(17179869191);
    QTest::newRow("python pax") << python.arg(QLatin1String("PAX_FORMAT")) << qint64(17179869191);
    // the real tools, cut off right after the header; the time is past
    // what 11 octal digits hold and within what the file system keeps
    QTest::newRow("gnu tar") << QStringLiteral("truncate -s 9663676421 big && touch -d @8589934599 big && "
                                               "{ tar --format=gnu -cf - big | head -c 4096; true; }")
                             << qint64(8589934599);
    QTest::newRow("bsdtar") << QStringLiteral("truncate -s 9663676421 big && touch -d @8589934599 big && "
                                              "{ bsdtar --no-read-sparse -cf - big | head -c 4096; true; }")
                            << qint64(8589934599);
}

// Opens an archive of which just the beginning exists and checks size and time from the header. A
// member whose data is missing must still be listed with its full size.
void TarTest::readLargeSizes()
{
    QFETCH(QString, script);
    QFETCH(qint64, mtime);
    QTemporaryDir work(path(QStringLiteral("large-XXXXXX")));
    const QByteArray bytes = shell(script, work.path());
    QVERIFY(!bytes.isEmpty());
    // The bytes are kept in memory, so the archive is read through a device supplied by the caller
    // and not by name.
    QBuffer buffer;
    buffer.setData(bytes);
    LumTar tar(&buffer);
    QVERIFY2(tar.open(QIODevice::ReadOnly), qPrintable(tar.errorString()));
    const LumArchiveFile *big = tar.directory()->file(QStringLiteral("big"));
    QVERIFY(big);
    // 2^33 + 1073741829. A size cut to 32 bits or read as eleven octal digits would be smaller.
    QCOMPARE(big->size(), qint64(9663676421));
    QCOMPARE(big->date().toSecsSinceEpoch(), mtime);
}

// The sparse member stores a few blocks but stands for 50 MiB. The test is whether the reader
// moves on by the stored size, so that it finds the member behind it.
void TarTest::readSparseKeepsGoing()
{
    QTemporaryDir work(path(QStringLiteral("sparse-XXXXXX")));
    QVERIFY(writeFile(work.filePath(QStringLiteral("after.txt")), "after the sparse file\n"));
    // The file is one hole with four bytes at offset 1000000 and three at 40000000. conv=notrunc
    // keeps dd from cutting the file off after its data.
    shell(QStringLiteral(
              "truncate -s 50M holes && printf data | dd of=holes bs=1 seek=1000000 conv=notrunc 2>/dev/null && "
              "printf end | dd of=holes bs=1 seek=40000000 conv=notrunc 2>/dev/null"),
          work.path());
    // Three ways to describe the holes: in the header itself, as a map at the start of the data,
    // and as a pax record. Each round writes the same archive file anew.
    for (const char *format :
         {"--format=gnu", "--format=posix --sparse-version=1.0", "--format=posix --sparse-version=0.1"}) {
        const QString archive = work.filePath(QStringLiteral("sparse.tar"));
        shell(QStringLiteral("tar %1 -S -cf sparse.tar holes after.txt").arg(QLatin1String(format)), work.path());
        LumTar tar(archive);
        QVERIFY2(tar.open(QIODevice::ReadOnly), qPrintable(tar.errorString()));
        // If the real size were used for skipping, the reader would run past the end of the
        // archive and this entry would be missing.
        const LumArchiveFile *after = tar.directory()->file(QStringLiteral("after.txt"));
        QVERIFY2(after, format);
        QCOMPARE(after->data(), QByteArray("after the sparse file\n"));
        QVERIFY(tar.directory()->file(QStringLiteral("holes")));
    }
}

void TarTest::extractHardLinks()
{
    // GNU tar and bsdtar store the other names of a file as hard links that
    // name a path from the archive's root; extraction must recreate them as
    // hard links wherever they stand, not as links relative to their folder.
    const QString src = path(QStringLiteral("hardsrc"));
    // The file gets two more names, one in its own directory and one in another. For "other/c" a
    // target read relative to its folder would lead to "other/sub/a", which does not exist.
    QVERIFY(writeFile(src + QStringLiteral("/sub/a"), "shared bytes\n"));
    QVERIFY(QDir().mkpath(src + QStringLiteral("/other")));
    shell(QStringLiteral("ln sub/a sub/b && ln sub/a other/c && ln -s a sub/sym"), src);
    for (const QString &tool : {QStringLiteral("tar"), QStringLiteral("bsdtar")}) {
        const QString archivePath = path(QStringLiteral("hard-%1.tar").arg(tool));
        shell(QStringLiteral("%1 -cf %2 sub other").arg(tool, archivePath), src);
        LumTar tar(archivePath);
        QVERIFY2(tar.open(QIODevice::ReadOnly), qPrintable(tar.errorString()));
        const QString out = path(QStringLiteral("hard-out-%1").arg(tool));
        QVERIFY(tar.directory()->copyTo(out));
        for (const char *name : {"sub/a", "sub/b", "other/c"}) {
            const QString file = out + QLatin1Char('/') + QLatin1String(name);
            QVERIFY2(!QFileInfo(file).isSymLink(), name);
            QCOMPARE(readFile(file), QByteArray("shared bytes\n"));
        }
        struct stat a, b;
        QCOMPARE(::stat(QFile::encodeName(out + QStringLiteral("/sub/a")).constData(), &a), 0);
        QCOMPARE(::stat(QFile::encodeName(out + QStringLiteral("/sub/b")).constData(), &b), 0);
        // The same inode shows that both names are one file; equal contents alone would also fit
        // two copies.
        QCOMPARE(a.st_ino, b.st_ino);
        // The symbolic link in the same archive must stay one, so the two kinds of link are told
        // apart on extraction.
        QVERIFY(QFileInfo(out + QStringLiteral("/sub/sym")).isSymLink());
    }
}

void TarTest::readEdgeCases()
{
    // "./" root, a second "./" (which only updates the root), a pax header, a prefix, a 100-byte name,
    // a hard link, "D" and trailing-slash directories, and a zero block
    // that ends the archive before further entries.
    const QByteArray name100(100, 'n');
    // A name split between the two ustar fields: "leaf.txt" in the name and "one/two" in the
    // prefix at offset 345. The reader joins them with a slash.
    QByteArray prefixed = header("leaf.txt", '0', 3);
    std::memcpy(prefixed.data() + 345, "one/two", 7);
    {
        // fix the checksum after the prefix was set
        std::memcpy(prefixed.data() + 148, "        ", 8);
        // The same sum as in header(). It has to be taken again because the prefix was written
        // after the block had its checksum.
        uint sum = 0;
        for (char c : std::as_const(prefixed)) {
            sum += uchar(c);
        }
        std::memcpy(prefixed.data() + 148, QByteArray::number(sum, 8).rightJustified(6, '0').constData(), 6);
        prefixed[154] = '\0';
    }
    // Two records in one pax header: one renames the member that follows, the other sets its
    // owner's name.
    const QByteArray pax = paxRecord("path", "from-pax/renamed.txt") + paxRecord("uname", "pax-user");
    QByteArray data = header("./", '5', 0) + header("./", '5', 0) + entryBlocks("x/PaxHeader", pax, 'x')
        + entryBlocks("ignored.txt", "pax!") + prefixed + padded("abc") + entryBlocks(name100, "100")
        + header("hard", '1', 12345,
                 "ustar\0"
                 "00",
                 "./target")
        + header("dumpdir", 'D', 0) + header("slashdir/", '0', 0) + entryBlocks("regular", "r");
    // The offset of the zero block, kept for the append test below.
    const qint64 end = data.size();
    data += QByteArray(512, '\0') + entryBlocks("hidden", "after end");

    QBuffer buffer(&data);
    LumTar tar(&buffer);
    QVERIFY(tar.open(QIODevice::ReadOnly));
    const LumArchiveDirectory *root = tar.directory();
    // The "./" members describe the root and do not become entries inside it.
    QCOMPARE(root->name(), QStringLiteral("."));
    // The name in the member's own header must not remain beside the one from the pax record.
    QVERIFY(!root->file(QStringLiteral("ignored.txt")));
    QCOMPARE(root->file(QStringLiteral("from-pax/renamed.txt"))->data(), QByteArray("pax!"));
    QCOMPARE(root->file(QStringLiteral("from-pax/renamed.txt"))->user(), QStringLiteral("pax-user"));
    QCOMPARE(root->file(QStringLiteral("one/two/leaf.txt"))->data(), QByteArray("abc"));
    QCOMPARE(root->file(QString::fromLatin1(name100))->data(), QByteArray("100"));
    const LumArchiveFile *hard = root->file(QStringLiteral("hard"));
    // The header claims 12345 bytes, but a hard link has no data blocks. The reader must not skip
    // any: the next header follows at once, and "dumpdir" is found below.
    QCOMPARE(hard->size(), qint64(0));
    QCOMPARE(hard->symLinkTarget(), QStringLiteral("./target"));
    const LumArchiveEntry *dumpdir = root->entry(QStringLiteral("dumpdir"));
    QVERIFY(dumpdir->isDirectory());
    // For type 'D' the mode comes out as the header has it, without a file type.
    QCOMPARE(dumpdir->permissions(), mode_t(0644));
    const LumArchiveEntry *slashdir = root->entry(QStringLiteral("slashdir"));
    QVERIFY(slashdir->isDirectory());
    // This member has the type of a regular file and is a directory because of the slash at the
    // end of its name; here the directory bit 040000 is added to the mode.
    QCOMPARE(slashdir->permissions(), mode_t(040644));
    QCOMPARE(root->file(QStringLiteral("regular"))->data(), QByteArray("r"));
    // One block of zeros is enough to end the listing, even though a well-formed member comes
    // after it.
    QVERIFY(!root->entry(QStringLiteral("hidden")));
    QVERIFY(tar.close());

    // appending starts at the zero block
    QBuffer rw(&data);
    LumTar append(&rw);
    QVERIFY(append.open(QIODevice::ReadWrite));
    QVERIFY(append.writeFile(QStringLiteral("new"), "new data"));
    QVERIFY(append.close());
    // The new header has taken the place of the zero block, so the member that was hidden behind
    // it is overwritten too.
    QCOMPARE(data.mid(end, 3), QByteArray("new"));

    // an invalid date for the all-ones mtime
    QByteArray allOnes = header("t", '0', 0);
    // All bits of the eleven digits are set, the value 8589934591. The reader takes it as no time
    // at all and gives an invalid date.
    std::memcpy(allOnes.data() + 136, "37777777777", 11);
    // with the magic in place the checksum is not looked at
    QBuffer b2(&allOnes);
    LumTar t2(&b2);
    QVERIFY(t2.open(QIODevice::ReadOnly));
    QVERIFY(!t2.directory()->entry(QStringLiteral("t"))->date().isValid());
}

// The archive is first written to memory and then read through a device that cannot seek. It has a
// long name, a long link target, data to skip and a pax header, so each of these has to work in
// one forward pass.
void TarTest::readSequentialDevice()
{
    // Listing works without seeking: data is skipped by reading.
    QByteArray data;
    {
        QBuffer buffer(&data);
        LumTar tar(&buffer);
        QVERIFY(tar.open(QIODevice::WriteOnly));
        // A name of 300 bytes needs a record of its own before the header, and the 3000 bytes of
        // data must be skipped to reach the next member.
        QVERIFY(tar.writeFile(QString(300, QLatin1Char('n')), QByteArray(3000, 'd')));
        QVERIFY(tar.writeSymLink(QStringLiteral("l"), QString(200, QLatin1Char('t'))));
        QVERIFY(tar.writeFile(QStringLiteral("last"), "x"));
        QVERIFY(tar.close());
    }
    // LumTar has not written an end marker to the buffer, so these blocks continue the archive
    // directly.
    data += entryBlocks("p", paxRecord("path", "paxed"), 'x') + entryBlocks("ignored", "y");
    SequentialBuffer stream(&data);
    LumTar tar(&stream);
    QVERIFY(tar.open(QIODevice::ReadOnly));
    const LumArchiveDirectory *root = tar.directory();
    // The size is checked and not the data: the stream has gone past it by now.
    QCOMPARE(root->file(QString(300, QLatin1Char('n')))->size(), qint64(3000));
    QCOMPARE(root->entry(QStringLiteral("l"))->symLinkTarget(), QString(200, QLatin1Char('t')));
    QVERIFY(root->file(QStringLiteral("last")));
    QVERIFY(root->file(QStringLiteral("paxed")));
}

void TarTest::readChecksumPlacements_data()
{
    QTest::addColumn<QByteArray>("field");
    QTest::addColumn<bool>("valid");
    // header("v7", '0', 0, "") below has this checksum
    const QByteArray v7 = header("v7", '0', 0, QByteArray());
    // The sum is 1908, which is 3564 in octal. The rows place it as 003564, NUL, space; as
    // 0003564, NUL; and as space, 03564, space, NUL.
    const QByteArray digits = QByteArray::number(standardChecksum(v7), 8);
    // The lengths are given because a NUL would otherwise end the text.
    QTest::newRow("six digits NUL space") << digits.rightJustified(6, '0') + QByteArray("\0 ", 2) << true;
    QTest::newRow("seven digits NUL") << digits.rightJustified(7, '0') + QByteArray("\0", 1) << true;
    QTest::newRow("space five digits space NUL")
        << QByteArray(" ") + digits.rightJustified(5, '0') + QByteArray(" \0", 2) << true;
    // Well-formed digits with the wrong value. The block has no magic, so nothing else can make it
    // pass as a header.
    QTest::newRow("wrong") << QByteArray("0000001\0", 8) << false;
}

// Replaces the eight bytes of the checksum field in a v7 block and checks whether the reader still
// accepts the header.
void TarTest::readChecksumPlacements()
{
    QFETCH(QByteArray, field);
    QFETCH(bool, valid);
    QByteArray block = header("v7", '0', 0, QByteArray());
    std::memcpy(block.data() + 148, field.constData(), 8);
    QBuffer buffer(&block);
    LumTar tar(&buffer);
    QCOMPARE(tar.open(QIODevice::ReadOnly), valid);
    if (!valid) {
        QCOMPARE(tar.errorString(), QStringLiteral("Could not read tar header"));
    } else {
        QVERIFY(tar.directory()->file(QStringLiteral("v7")));
    }
}

void TarTest::readDamaged_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("opens");
    QTest::addColumn<QStringList>("present");

    // Member "a" takes 1024 bytes; "b" has its header at 1024 and data from 1536, padded to 2560.
    // The cuts and additions below refer to these offsets.
    const QByteArray good = entryBlocks("a", "first") + entryBlocks("b", QByteArray(1000, 'b'));
    QTest::newRow("ends at block boundary") << good << true << QStringList{QStringLiteral("a"), QStringLiteral("b")};
    // Fewer bytes than a header needs count as the end of the archive.
    QTest::newRow("partial last block") << good + QByteArray(100, 'z') << true
                                        << QStringList{QStringLiteral("a"), QStringLiteral("b")};
    // 1546 bytes: the header of "b" is whole and ten bytes of its data remain. The entry is listed
    // all the same.
    QTest::newRow("data cut short") << good.left(512 * 3 + 10) << true
                                    << QStringList{QStringLiteral("a"), QStringLiteral("b")};

    // Clearing magic and version changes the sum of the block, so the stored checksum no longer
    // matches, and without the magic it is checked.
    QByteArray badSum = entryBlocks("c", "x", '0');
    badSum.replace(257, 8, QByteArray(8, '\0'));
    // Opening fails, yet "a" is expected: members read before the damage stay in the directory.
    QTest::newRow("bad checksum without ustar") << good + badSum << false << QStringList{QStringLiteral("a")};

    // 07777777777 is 1073741823 bytes, far more than the archive holds. This row must end in an
    // error and not in an attempt to read a name of that length.
    QByteArray hugeLink = header("././@LongLink", 'L', 07777777777);
    QTest::newRow("long name larger than the file")
        << good + hugeLink + QByteArray(512, 'q') << false << QStringList{QStringLiteral("a")};
    // A leading 0xff marks a negative base-256 number. A negative length for the name record must
    // not stop the reader from reaching "c".
    QByteArray negativeLink = header("././@LongLink", 'L', 0);
    std::memcpy(negativeLink.data() + 124, "\xff\xff\xff\xff\x80\0\0\0\0\0\0\0", 12);
    QTest::newRow("negative base-256 long name")
        << good + negativeLink + entryBlocks("c", "c") << true << QStringList{QStringLiteral("a"), QStringLiteral("c")};
    // A negative number too large for 64 bits. The date is of no interest here; the entry has to
    // appear without the open failing.
    QByteArray negativeTime = header("t", '0', 0);
    std::memcpy(negativeTime.data() + 136, "\xff\x80\0\0\0\0\0\0\0\0\0\0", 12);
    QTest::newRow("extreme base-256 time") << good + negativeTime << true << QStringList{QStringLiteral("t")};
    // The record claims 5000000 bytes with two blocks behind it. It must not swallow the member
    // "c" that follows.
    QByteArray bigLink = header("././@LongLink", 'L', 5000000);
    QTest::newRow("long name beyond the data")
        << good + bigLink + entryBlocks("c", "c") << true << QStringList{QStringLiteral("a"), QStringLiteral("c")};
    // An empty long name changes nothing: the next member keeps the name in its own header.
    QTest::newRow("long name of size zero") << good + header("././@LongLink", 'L', 0) + entryBlocks("c", "c") << true
                                            << QStringList{QStringLiteral("a"), QStringLiteral("c")};
    // Half of the 600 bytes are there. The record has no member to name, and the two before it are
    // still listed.
    QTest::newRow("long name cut short") << good + header("././@LongLink", 'L', 600) + QByteArray(300, 'n') << true
                                         << QStringList{QStringLiteral("a"), QStringLiteral("b")};
    // The largest size that eleven octal digits hold, 8589934591, with no data at all behind the
    // header.
    QTest::newRow("huge size") << good + header("d", '0', 077777777777) << true
                               << QStringList{QStringLiteral("a"), QStringLiteral("d")};
    // The pax data is missing entirely, and with it the member it would describe.
    QTest::newRow("pax header beyond the data")
        << good + header("p", 'x', 1000000) << true << QStringList{QStringLiteral("a"), QStringLiteral("b")};
    // The first record claims more bytes than the header holds and the second has no length. Both
    // are ignored, so "c" keeps its name and does not become "x".
    QTest::newRow("garbage pax records") << good + entryBlocks("p", "99999999 path=x\nzz\n", 'x')
            + entryBlocks("c", "c") << true
                                         << QStringList{QStringLiteral("c")};
}

// Each row is opened and its surviving entries are checked. Those that open are then appended to
// and read once more, to see that new members do not get lost behind damaged ones.
void TarTest::readDamaged()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, opens);
    QFETCH(QStringList, present);
    QBuffer buffer(&data);
    LumTar tar(&buffer);
    QCOMPARE(tar.open(QIODevice::ReadOnly), opens);
    if (!opens) {
        QCOMPARE(tar.errorString(), QStringLiteral("Could not read tar header"));
    }
    // This runs for failed opens too, since the directory must still offer what came before the
    // damage.
    for (const QString &name : std::as_const(present)) {
        QVERIFY2(tar.directory()->entry(name), qPrintable(name));
    }
    tar.close();

    // what is appended is readable after whatever the damage left
    if (opens) {
        LumTar append(&buffer);
        QVERIFY(append.open(QIODevice::ReadWrite));
        QVERIFY(append.writeFile(QStringLiteral("appended"), "new"));
        QVERIFY(append.close());
        LumTar again(&buffer);
        QVERIFY(again.open(QIODevice::ReadOnly));
        // The member before the damage has to survive the append, and the new one has to be
        // reachable from the start of the archive.
        QVERIFY(again.directory()->file(QStringLiteral("a")));
        QCOMPARE(again.directory()->file(QStringLiteral("appended"))->data(), QByteArray("new"));
    }
}

// Checks what LumTar writes byte by byte against the tar layout. The buffer is emptied and rewound
// between the parts, so each part starts at offset 0 with the same open archive.
void TarTest::writeLayout()
{
    QByteArray data;
    QBuffer buffer(&data);
    LumTar tar(&buffer);
    QVERIFY(tar.open(QIODevice::WriteOnly));
    const QDateTime when = QDateTime::fromSecsSinceEpoch(FixedTime);
    // 99 bytes is the longest name that fits the field together with its closing NUL.
    QVERIFY(tar.writeFile(QString(99, QLatin1Char('p')), "1", 0100644, QStringLiteral("u"), QStringLiteral("g"), when,
                          when, when));
    QCOMPARE(data.size(), 1024); // header and one padded block
    QCOMPARE(data.mid(0, 100), QByteArray(99, 'p') + QByteArray(1, '\0'));
    // Mode at 100 and the two owner ids at 108 and 116 are eight bytes each, with the number
    // followed by a space and a NUL.
    QCOMPARE(data.mid(100, 8), QByteArray("100644 \0", 8));
    // no ids given with the names: root's, never some stranger's
    QCOMPARE(data.mid(108, 16), QByteArray("     0 \0     0 \0", 16));
    QCOMPARE(data.mid(124, 12), QByteArray("00000000001 "));
    QCOMPARE(data.mid(136, 12), QByteArray("13727410000 "));
    // The last two bytes of the checksum field, NUL and space, followed by the type '0' of a
    // regular file.
    QCOMPARE(data.mid(154, 3), QByteArray("\0 0", 3));
    QCOMPARE(data.mid(257, 8),
             QByteArray("ustar\0"
                        "00",
                        8));
    // The six digits must agree with a sum taken independently over the same block.
    QCOMPARE(data.mid(148, 6).toUInt(nullptr, 8), standardChecksum(data.left(512)));

    data.clear();
    // LumTar continues at the device's position, so after this the next member starts at offset 0
    // again.
    buffer.seek(0);
    // 100 bytes: an 'L' record of size 101 and one data block
    QVERIFY(tar.writeFile(QString(100, QLatin1Char('q')), QByteArray(512, 'x')));
    QCOMPARE(data.mid(0, 14), QByteArray("././@LongLink\0", 14));
    QCOMPARE(data.at(156), 'L');
    // 101 in octal is 145: the 100 bytes of the name and its NUL.
    QCOMPARE(data.mid(124, 12), QByteArray("00000000145 "));
    QCOMPARE(data.mid(100, 8), QByteArray("     0 \0", 8));
    QCOMPARE(data.mid(512, 101), QByteArray(100, 'q') + QByteArray(1, '\0'));
    // The member's own header repeats the name, cut to 99 bytes, for readers that do not know the
    // 'L' record.
    QCOMPARE(data.mid(1024, 100), QByteArray(99, 'q') + QByteArray(1, '\0'));
    // Four blocks: the header of the record, the name, the member's header and its data.
    QCOMPARE(data.size(), 512 * 4); // no padding after 512 bytes

    // The slash added to a directory brings the name to 511 or 512 bytes, and the NUL makes that
    // 512 or 513. The record thus takes one data block in the first case and two in the second,
    // which gives three or four blocks in all.
    for (int length : {511, 512}) {
        data.clear();
        buffer.seek(0);
        QVERIFY(tar.writeDir(QString(length - 1, QLatin1Char('d')), QString(), QString(), 0755));
        QCOMPARE(data.size(), 512 * (length == 511 ? 3 : 4));
        // The member's header is the last block, as a directory has no data. The directory bit
        // 040000 was added to the 0755 passed in.
        QCOMPARE(data.mid(data.size() - 512 + 100, 8), QByteArray(" 40755 \0", 8));
    }

    // 'K' before 'L', then the link header
    data.clear();
    buffer.seek(0);
    QVERIFY(tar.writeSymLink(QString(120, QLatin1Char('s')), QString(130, QLatin1Char('t'))));
    // Two records of two blocks each and the link's own header. The records therefore start at 0
    // and 1024 and the header at 2048.
    QCOMPARE(data.size(), 512 * 5);
    QCOMPARE(data.at(156), 'K');
    QCOMPARE(data.at(1024 + 156), 'L');
    // Type '2' is a symbolic link; its target field holds the first 99 bytes of the target.
    QCOMPARE(data.at(2048 + 156), '2');
    QCOMPARE(data.mid(2048 + 157, 100), QByteArray(99, 't') + QByteArray(1, '\0'));

    // a directory with and without '/' is written once
    data.clear();
    buffer.seek(0);
    QVERIFY(tar.writeDir(QStringLiteral("same")));
    QVERIFY(tar.writeDir(QStringLiteral("same/")));
    QCOMPARE(data.size(), 512);
    // The stored name has the slash although the first call gave none.
    QCOMPARE(data.left(5), QByteArray("same/"));
    QVERIFY(tar.close());
}

// Values that do not fit their fields: a mode with too many digits, long user and group names, and
// times below and above what octal digits can express. The archive is then read back here and by
// Python.
void TarTest::writeFieldLimits()
{
    QByteArray data;
    QBuffer buffer(&data);
    LumTar tar(&buffer);
    QVERIFY(tar.open(QIODevice::WriteOnly));
    const QString longUser(40, QLatin1Char('u'));
    const QString longGroup(33, QLatin1Char('g'));
    // The member takes a header and one data block, so the next ones start at 1024 and 2048.
    QVERIFY(tar.writeFile(QStringLiteral("f"), "x", 01234567, longUser, longGroup, QDateTime(),
                          QDateTime::fromSecsSinceEpoch(-5000), QDateTime()));
    // Six digits are kept, the lowest ones: 01234567 becomes 234567.
    QCOMPARE(data.mid(100, 8), QByteArray("234567 \0", 8));
    // The fields have 32 bytes and keep a closing NUL, so 31 characters of the name remain.
    QCOMPARE(data.mid(265, 32), QByteArray(31, 'u') + QByteArray(1, '\0'));
    QCOMPARE(data.mid(297, 32), QByteArray(31, 'g') + QByteArray(1, '\0'));
    // Device numbers, prefix and the rest of the block, from 329 to its end at 512, stay zero.
    QCOMPARE(data.mid(329, 183), QByteArray(183, '\0'));
    QCOMPARE(data.mid(148, 6).toUInt(nullptr, 8), standardChecksum(data.left(512)));
    // 2^33 + 100. Eleven octal digits end at 2^33 - 1.
    const qint64 late = Q_INT64_C(8589934592) + 100;
    QVERIFY(tar.writeFile(QStringLiteral("late"), "x", 0644, QString(), QString(), QDateTime(),
                          QDateTime::fromSecsSinceEpoch(late), QDateTime()));
    // an invalid time stores the current time
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    QVERIFY(tar.writeFile(QStringLiteral("now"), "x"));
    QVERIFY(tar.close());

    // times outside what 11 octal digits hold go in GNU base-256
    QCOMPARE(data.mid(136, 12), QByteArray::fromHex("ffffffffffffffffffffec78"));
    // The first byte, 0x80, marks a positive base-256 number. The value 0x200000064 stands at the
    // end of the field.
    QCOMPARE(data.mid(1024 + 136, 12), QByteArray::fromHex("800000000000000200000064"));
    // The ordinary case still uses octal digits. Two seconds of tolerance allow for a slow run.
    QVERIFY(qAbs(data.mid(2048 + 136, 11).toLongLong(nullptr, 8) - before) <= 2);

    // what we wrote reads back, here and in Python's tarfile
    buffer.close();
    LumTar reader(&buffer);
    QVERIFY(reader.open(QIODevice::ReadOnly));
    QCOMPARE(reader.directory()->file(QStringLiteral("f"))->date().toSecsSinceEpoch(), qint64(-5000));
    QCOMPARE(reader.directory()->file(QStringLiteral("late"))->date().toSecsSinceEpoch(), late);
    QCOMPARE(reader.directory()->file(QStringLiteral("now"))->data(), QByteArray("x"));
    if (hasTool(QStringLiteral("python3"))) {
        const ToolResult py = run(QStringLiteral("python3"),
                                  {QStringLiteral("-c"),
                                   QStringLiteral("import tarfile,sys,io\n"
                                                  "t = tarfile.open(fileobj=io.BytesIO(sys.stdin.buffer.read()))\n"
                                                  "print(' '.join('%s:%d' % (m.name, m.mtime) for m in t))")},
                                  QString(), data);
        QCOMPARE(py.out.trimmed(),
                 "f:-5000 late:" + QByteArray::number(late) + " now:"
                     + QByteArray::number(reader.directory()->file(QStringLiteral("now"))->date().toSecsSinceEpoch()));
    }
}

void TarTest::writeLargeMember()
{
    // 9 GiB of zeros go to a sparse file: the archive is real for every
    // tool, without 9 GiB on disk.
    QTemporaryDir work(path(QStringLiteral("large-XXXXXX")));
    const QString file = work.filePath(QStringLiteral("large.tar"));
    // 9663676416 bytes, more than the octal size field can hold and a multiple of 512, so the
    // member needs no padding.
    const qint64 size = Q_INT64_C(9) << 30;
    {
        SparseSink sink(file);
        QVERIFY(sink.open(QIODevice::WriteOnly));
        LumTar tar(&sink);
        QVERIFY(tar.open(QIODevice::WriteOnly));
        QVERIFY(tar.prepareWriting(QStringLiteral("big.bin"), QStringLiteral("u"), QStringLiteral("g"), size));
        // 8 MiB at a time makes 1152 calls. The chunks are all zeros, which lets the sink leave
        // them out.
        const QByteArray chunk(8 << 20, '\0');
        for (qint64 done = 0; done < size; done += chunk.size()) {
            QVERIFY(tar.writeData(chunk.constData(), chunk.size()));
        }
        // The size must match the one given to prepareWriting, because the header with that size
        // is already written.
        QVERIFY(tar.finishWriting(size));
        QVERIFY(tar.writeFile(QStringLiteral("after.txt"), "after\n"));
        QVERIFY(tar.close());
        QCOMPARE(sink.nonZeroBytesDropped(), qint64(0));
    }
    // The first header, the data without padding, and one header with one data block for
    // "after.txt".
    QCOMPARE(QFileInfo(file).size(), 512 + size + 1024);
    QFile raw(file);
    QVERIFY(raw.open(QIODevice::ReadOnly));
    const QByteArray head = raw.read(512);
    // 9 * 2^30 is 0x240000000, written in base-256 with the marker 0x80 in the first byte.
    QCOMPARE(head.mid(124, 12), QByteArray::fromHex("800000000000000240000000"));

    LumTar tar(file);
    QVERIFY(tar.open(QIODevice::ReadOnly));
    QCOMPARE(tar.directory()->file(QStringLiteral("big.bin"))->size(), size);
    // Finding this entry shows that positions beyond 4 GiB, and beyond 8 GiB, are handled when
    // data is skipped.
    QCOMPARE(tar.directory()->file(QStringLiteral("after.txt"))->data(), QByteArray("after\n"));
    for (const QString &tool : {QStringLiteral("tar"), QStringLiteral("bsdtar")}) {
        if (!hasTool(tool)) {
            continue;
        }
        const ToolResult r = run(tool, {QStringLiteral("-tvf"), file});
        // An empty error stream matters as much as success: the tools report a questionable header
        // there and carry on.
        QVERIFY2(r.ok() && r.err.isEmpty(), r.err.constData());
        QVERIFY2(r.out.contains(QByteArray::number(size) + ' ') && r.out.contains("after.txt"), r.out.constData());
    }
    if (hasTool(QStringLiteral("python3"))) {
        const ToolResult py = run(
            QStringLiteral("python3"),
            {QStringLiteral("-c"),
             QStringLiteral("import tarfile,sys\nprint(tarfile.open(sys.argv[1]).getmember('big.bin').size)"), file});
        QCOMPARE(py.out.trimmed(), QByteArray::number(size));
    }
}

// Writing before the archive is open and writing to one opened for reading must both fail with an
// error set, and the bytes underneath must stay untouched.
void TarTest::writeErrors()
{
    QByteArray data = entryBlocks("a", "a");
    QBuffer buffer(&data);
    LumTar tar(&buffer);
    QVERIFY(!tar.writeDir(QStringLiteral("d")));
    QCOMPARE(tar.errorString(), QStringLiteral("The archive is not open for writing"));
    QVERIFY(tar.open(QIODevice::ReadOnly));
    QVERIFY(!tar.writeFile(QStringLiteral("f"), "x"));
    QCOMPARE(tar.error(), LumArchive::WriteError);
    QVERIFY(!tar.writeSymLink(QStringLiteral("l"), QStringLiteral("t")));
    QCOMPARE(data, entryBlocks("a", "a"));
}

void TarTest::writtenByUsPassesTools_data()
{
    QTest::addColumn<QString>("suffix");
    for (const Compression &c : compressions) {
        QTest::newRow(c.suffix) << QString::fromLatin1(c.suffix);
    }
}

// Writes an archive from a directory and from single calls, then takes LumTar's own extraction as
// the expected tree. That tree is checked against the sources and afterwards against what each
// tool lists and extracts.
void TarTest::writtenByUsPassesTools()
{
    QFETCH(QString, suffix);
    const QString work = path(QStringLiteral("write") + suffix);
    QList<Item> items = sourceItems(QStringLiteral("full"));
    items.removeIf([](const Item &i) { return i.type == 'h'; });
    QVERIFY(makeTree(work + QLatin1String("/src"), items));
    const QString archive = work + QLatin1String("/ours") + suffix;
    {
        LumTar tar(archive);
        QVERIFY(tar.open(QIODevice::WriteOnly));
        QVERIFY(tar.addLocalDirectory(work + QLatin1String("/src"), QString()));
        // names that only the writing calls reach: 99/100 bytes and more
        QVERIFY(tar.writeDir(QStringLiteral("calls")));
        // With "calls/" the two names have 99 and 100 bytes. The first fits the header with its
        // NUL, the second needs a long-name record.
        QVERIFY(tar.writeFile(QStringLiteral("calls/") + QString(93, QLatin1Char('a')), "99"));
        QVERIFY(tar.writeFile(QStringLiteral("calls/") + QString(94, QLatin1Char('b')), "100"));
        // 6 + 506 = 512 bytes, which with the NUL fill more than one block. The two slashes split
        // the name into components of 200, 199 and 105 bytes, each short enough for a file system
        // limit of 255.
        QVERIFY(tar.writeFile(
            QStringLiteral("calls/")
                + QString(506, QLatin1Char('c')).replace(200, 1, QLatin1Char('/')).replace(400, 1, QLatin1Char('/')),
            QByteArray(1024, 'z')));
        QVERIFY(tar.writeSymLink(QStringLiteral("calls/") + QString(120, QLatin1Char('l')),
                                 QString(200, QLatin1Char('T'))));
        QVERIFY(tar.close());
    }
    QVERIFY(QFileInfo(archive).size() > 0);

    // the tools see the same tree
    const QMap<QString, QByteArray> expected = [&] {
        LumTar tar(archive);
        QTemporaryDir out(path(QStringLiteral("ours-XXXXXX")));
        tar.open(QIODevice::ReadOnly);
        tar.directory()->copyTo(out.path());
        // The map is filled before the temporary directory goes away at the end of the lambda.
        return treeOf(out.path());
    }();
    const QMap<QString, QByteArray> source = treeOf(work + QLatin1String("/src"));
    // The sources are a part of the expected tree; the entries below "calls" exist in the archive
    // alone.
    for (auto it = source.cbegin(); it != source.cend(); ++it) {
        QCOMPARE(expected.value(it.key()), it.value());
    }
    QVERIFY(expected.contains(QStringLiteral("calls/") + QString(93, QLatin1Char('a'))));

    QStringList ourNames;
    {
        LumTar tar(archive);
        QVERIFY(tar.open(QIODevice::ReadOnly));
        ourNames = flatten(tar.directory()).keys();
    }
    for (const QString &tool : {QStringLiteral("tar"), QStringLiteral("bsdtar")}) {
        QStringList listed = toolListing(tool, archive);
        for (QString &name : listed) {
            if (name.endsWith(QLatin1Char('/'))) {
                // The tools mark directories with a slash that LumTar's own names do not have.
                name.chop(1);
            }
        }
        // the same names, except for parents we create that were never stored
        for (const QString &name : std::as_const(listed)) {
            QVERIFY2(ourNames.contains(name), qPrintable(name));
        }
        for (const QString &name : std::as_const(ourNames)) {
            // The two directories inside the 512-byte name have no member of their own. They count
            // as known when some listed name lies below them.
            const bool implicitParent = std::any_of(listed.cbegin(), listed.cend(), [&](const QString &l) {
                return l.startsWith(name + QLatin1Char('/'));
            });
            QVERIFY2(listed.contains(name) || implicitParent, qPrintable(name));
        }
        const ToolResult verbose = run(tool, {QStringLiteral("-tvf"), archive});
        QVERIFY2(verbose.ok() && verbose.err.isEmpty(), verbose.err.constData());
        QVERIFY(verbose.out.contains("hello.txt"));
        QTemporaryDir out(path(QStringLiteral("x-XXXXXX")));
        const ToolResult x = run(tool, {QStringLiteral("-xf"), archive, QStringLiteral("-C"), out.path()});
        QVERIFY2(x.ok() && x.err.isEmpty(), x.err.constData());
        const QMap<QString, QByteArray> extracted = treeOf(out.path());
        // Whole maps are compared, so a file that is missing, added or different fails, and so
        // does a link with another target.
        QCOMPARE(extracted, expected);
        // times and modes survive too
        QCOMPARE(QFileInfo(out.filePath(QStringLiteral("hello.txt"))).lastModified().toSecsSinceEpoch(), FixedTime);
        QVERIFY(QFileInfo(out.filePath(QStringLiteral("run.sh"))).isExecutable());
    }
}

// The "tgz" row checks that the short suffix is treated as gzip when the archive is written back.
void TarTest::appendPassesGnuTar_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QString>("create");
    QTest::newRow("plain") << QStringLiteral(".tar") << QStringLiteral("tar -cf");
    QTest::newRow("gzip") << QStringLiteral(".tar.gz") << QStringLiteral("tar -czf");
    QTest::newRow("tgz") << QStringLiteral(".tgz") << QStringLiteral("tar -czf");
    QTest::newRow("zstd") << QStringLiteral(".tar.zst") << QStringLiteral("tar --zstd -cf");
}

// Appends to an archive made by GNU tar, then lets GNU tar list and extract the result, so old and
// new members must both be in order.
void TarTest::appendPassesGnuTar()
{
    QFETCH(QString, suffix);
    QFETCH(QString, create);
    QTemporaryDir work(path(QStringLiteral("append-XXXXXX")));
    QVERIFY(writeFile(work.filePath(QStringLiteral("old/one.txt")), "one\n"));
    QVERIFY(writeFile(work.filePath(QStringLiteral("old/two.bin")), QByteArray(5000, 't')));
    const QString archive = work.filePath(QStringLiteral("a") + suffix);
    shell(QStringLiteral("%1 '%2' old").arg(create, archive), work.path());
    // Taken before the change, so that the compression after writing back can be compared.
    const QByteArray magic = readFile(archive).left(4);

    {
        LumTar tar(archive);
        QVERIFY2(tar.open(QIODevice::ReadWrite), qPrintable(tar.errorString()));
        QVERIFY(tar.directory()->file(QStringLiteral("old/one.txt")));
        QVERIFY(tar.writeFile(QStringLiteral("new/three.txt"), "three\n"));
        QVERIFY(tar.writeDir(QStringLiteral("new/emptydir")));
        // Has to be called before close(), which is when the compressed file is produced.
        tar.setOrigFileName("a.tar");
        QVERIFY2(tar.close(), qPrintable(tar.errorString()));
    }
    // same compression as before
    QCOMPARE(readFile(archive).left(3), magic.left(3));
    QStringList names = toolListing(QStringLiteral("tar"), archive);
    // "new/" is absent from the list below: writing "new/three.txt" adds no member for its parent.
    names.sort();
    QCOMPARE(names,
             (QStringList{QStringLiteral("new/emptydir/"), QStringLiteral("new/three.txt"), QStringLiteral("old/"),
                          QStringLiteral("old/one.txt"), QStringLiteral("old/two.bin")}));
    shell(QStringLiteral("mkdir x && tar -xf '%1' -C x").arg(archive), work.path());
    QCOMPARE(readFile(work.filePath(QStringLiteral("x/old/two.bin"))), QByteArray(5000, 't'));
    QCOMPARE(readFile(work.filePath(QStringLiteral("x/new/three.txt"))), QByteArray("three\n"));
    if (suffix == QLatin1String(".tar.gz")) {
        // the name given with setOrigFileName is in the gzip header
        const QByteArray gz = readFile(archive);
        // Bit 0x08 of the flags byte says that a file name follows. It stands right after the
        // fixed ten bytes of the gzip header and ends with a NUL.
        QVERIFY(gz.at(3) & 0x08);
        QCOMPARE(gz.mid(10, 6), QByteArray("a.tar\0", 6));
    }
}

// Appends twice to the same bytes through new LumTar objects, so each has to find the end of the
// archive that the previous one left.
void TarTest::appendOnDevice()
{
    QByteArray data;
    {
        QBuffer buffer(&data);
        LumTar tar(&buffer);
        QVERIFY(tar.open(QIODevice::WriteOnly));
        QVERIFY(tar.writeFile(QStringLiteral("first"), QByteArray(700, '1')));
        QVERIFY(tar.close());
    }
    for (const char *name : {"second", "third"}) {
        QBuffer buffer(&data);
        LumTar tar(&buffer);
        QVERIFY(tar.open(QIODevice::ReadWrite));
        // The name is used as the contents as well, so a mix-up of the two members would show.
        QVERIFY(tar.writeFile(QLatin1String(name), name));
        QVERIFY(tar.close());
    }
    // 700 bytes take a header and two blocks, and the two appended members two blocks each: 3 + 2
    // + 2. Nothing is added behind the last member.
    QCOMPARE(data.size(), 512 * 7);
    QBuffer buffer(&data);
    LumTar tar(&buffer);
    QVERIFY(tar.open(QIODevice::ReadOnly));
    QCOMPARE(tar.directory()->file(QStringLiteral("first"))->data(), QByteArray(700, '1'));
    QCOMPARE(tar.directory()->file(QStringLiteral("third"))->data(), QByteArray("third"));
}

void TarTest::compressedDetection()
{
    QTemporaryDir work(path(QStringLiteral("detect-XXXXXX")));
    QVERIFY(writeFile(work.filePath(QStringLiteral("f.txt")), "detected\n"));
    // by content, without a telling name
    shell(QStringLiteral(
              "tar -czf gz-noext f.txt && tar -cJf xz-noext f.txt && tar -cjf bz-noext f.txt && "
              "tar --zstd -cf zst-noext f.txt && tar -czf misnamed.tar.bz2 f.txt && tar -cf plain.tar.gz f.txt"),
          work.path());
    // The last two names lie about their contents: a gzip file called .bz2 and a plain tar called
    // .gz. Both must be read for what they are.
    for (const char *name : {"gz-noext", "xz-noext", "bz-noext", "zst-noext", "misnamed.tar.bz2", "plain.tar.gz"}) {
        LumTar tar(work.filePath(QLatin1String(name)));
        QVERIFY2(tar.open(QIODevice::ReadOnly), name);
        QCOMPARE(tar.directory()->file(QStringLiteral("f.txt"))->data(), QByteArray("detected\n"));
        // read-only, compressed data is decoded as it is read, without a
        // temporary copy; a plain tar is read in place
        QVERIFY(!qobject_cast<QTemporaryFile *>(tar.device()));
        // "plain.tar.gz" is the one plain tar in the list, so it is the one that may be read
        // through the file itself.
        QCOMPARE(qobject_cast<QFile *>(tar.device()) != nullptr, qstrcmp(name, "plain.tar.gz") == 0);
        tar.close();
        // appending works on a temporary copy
        QVERIFY2(tar.open(QIODevice::ReadWrite), name);
        const auto *copy = qobject_cast<QTemporaryFile *>(tar.device());
        // QTemporaryFile is a kind of QFile, so asking for the temporary type is what tells a copy
        // from the archive's own file.
        QCOMPARE(copy == nullptr, qstrcmp(name, "plain.tar.gz") == 0);
        if (copy) {
            const QFileInfo info(copy->fileName());
            // The copy belongs in the system's temporary directory and not beside the archive.
            QCOMPARE(info.absolutePath(), QDir(QDir::tempPath()).absolutePath());
            QVERIFY(info.fileName().startsWith(QLatin1String("lumtar-"))
                    && info.fileName().endsWith(QLatin1String(".tar")));
        }
    }
    // "application/gzip" from the caller
    LumTar byMime(work.filePath(QStringLiteral("gz-noext")), QStringLiteral("application/gzip"));
    QVERIFY(byMime.open(QIODevice::ReadOnly));
    QVERIFY(byMime.directory()->file(QStringLiteral("f.txt")));

    // writing follows the name
    const struct {
        // A file name and the bytes the result must start with. An uncompressed tar starts with
        // the name of its first member, hence "w.txt".
        const char *name;
        QByteArray magic;
    } written[] = {{"w.tar.gz", "\x1f\x8b"},
                   {"w.tgz", "\x1f\x8b"},
                   {"w.tar.bz2", "BZh"},
                   {"w.tar.xz",
                    "\xfd"
                    "7zXZ"},
                   {"w.tar.zst", "\x28\xb5\x2f\xfd"},
                   {"w.tar", "w.txt"}};
    for (const auto &w : written) {
        const QString file = work.filePath(QLatin1String(w.name));
        LumTar tar(file);
        QVERIFY(tar.open(QIODevice::WriteOnly));
        QVERIFY(tar.writeFile(QStringLiteral("w.txt"), "written\n"));
        QVERIFY(tar.close());
        QVERIFY2(readFile(file).startsWith(w.magic), w.name);
        // GNU tar has to find the compression by itself and give back the contents.
        QCOMPARE(shell(QStringLiteral("tar -xOf '%1' w.txt").arg(file)), QByteArray("written\n"));
    }
}

void TarTest::compressedErrors()
{
    QTemporaryDir work(path(QStringLiteral("errors-XXXXXX")));
    LumTar missing(work.filePath(QStringLiteral("missing.tar.gz")));
    QVERIFY(!missing.open(QIODevice::ReadOnly));
    QCOMPARE(missing.errorString(),
             QStringLiteral("File %1 does not exist").arg(work.filePath(QStringLiteral("missing.tar.gz"))));

    // Changing digits keep the compressed file long enough for the cuts and damage below to hit
    // real data.
    QByteArray payload;
    for (int i = 0; i < 3000; ++i) {
        payload += QByteArray::number(i * 7919) + ' ';
    }
    QVERIFY(writeFile(work.filePath(QStringLiteral("p.txt")), payload));
    shell(QStringLiteral("tar -czf good.tar.gz p.txt"), work.path());
    QByteArray gz = readFile(work.filePath(QStringLiteral("good.tar.gz")));

    // cut short: either the copy ends where the data ends, or the stream
    // is reported as corrupt; never a crash or a hang
    const QString cutName = work.filePath(QStringLiteral("cut.tar.gz"));
    QVERIFY(writeFile(cutName, gz.left(gz.size() / 2)));
    LumTar cut(cutName);
    // Either result is accepted; only a failure has its message checked.
    if (!cut.open(QIODevice::ReadOnly)) {
        QCOMPARE(cut.errorString(), QStringLiteral("Archive %1 is damaged").arg(cutName));
    }

    // a target that cannot be written back to: the copy is not lost
    // silently, close() says why
    {
        const QString target = work.filePath(QStringLiteral("gone.tar.gz"));
        QVERIFY(writeFile(target, gz));
        LumTar tar(target);
        QVERIFY(tar.open(QIODevice::ReadWrite));
        QVERIFY(tar.writeFile(QStringLiteral("late.txt"), "late"));
        // A directory now has the name of the archive, so the new file cannot be put in its place.
        QVERIFY(QFile::remove(target) && QDir().mkdir(target));
        // The writing itself succeeded on the temporary copy. The failure first becomes visible
        // here, so callers have to look at the result of close().
        QVERIFY(!tar.close());
        QVERIFY2(tar.errorString().startsWith(QLatin1String("Failed to write back temp file: ")),
                 qPrintable(tar.errorString()));
    }

    // a failed open for appending leaves the file alone
    {
        QByteArray damaged = gz;
        // The loop leaves the first 40 and the last 20 bytes alone, so the header and trailer of
        // the gzip file stay intact and the file is still recognised as gzip. One byte in three
        // between them is changed.
        for (int i = 40; i < damaged.size() - 20; i += 3) {
            damaged[i] = char(damaged.at(i) ^ 0x55);
        }
        const QString target = work.filePath(QStringLiteral("damaged.tar.gz"));
        QVERIFY(writeFile(target, damaged));
        LumTar tar(target);
        QVERIFY(!tar.open(QIODevice::ReadWrite));
        // After a failed open there is nothing to write back, so closing succeeds.
        QVERIFY(tar.close());
        QCOMPARE(readFile(target), damaged);
    }

    // a file that cannot be started cancels a compressed target; later
    // calls write nowhere
    {
        const QString target = work.filePath(QStringLiteral("cancelled.tar.gz"));
        LumTar tar(target);
        QVERIFY(tar.open(QIODevice::WriteOnly));
        QVERIFY(tar.writeFile(QStringLiteral("a"), "a"));
        // A negative size cannot be stored. The failure puts the archive in a state in which the
        // next calls fail as well.
        QVERIFY(!tar.prepareWriting(QStringLiteral("negative"), QString(), QString(), -1));
        QVERIFY(!tar.writeFile(QStringLiteral("b"), "b"));
        QVERIFY(!tar.writeDir(QStringLiteral("d")));
        QVERIFY(!tar.finishWriting(0));
        QVERIFY(!tar.close());
        QCOMPARE(tar.error(), LumArchive::WriteError);
        // The member "a" had been written successfully, but a cancelled archive must not appear
        // under the target's name.
        QVERIFY(!QFile::exists(target));
    }

    // damaged deflate data
    QByteArray broken = gz;
    for (int i = 40; i < broken.size() - 20; i += 3) {
        broken[i] = char(broken.at(i) ^ 0x55);
    }
    const QString brokenName = work.filePath(QStringLiteral("broken.tar.gz"));
    QVERIFY(writeFile(brokenName, broken));
    LumTar corrupt(brokenName);
    // The same damage as for appending above, now opened for reading.
    QVERIFY(!corrupt.open(QIODevice::ReadOnly));
    QCOMPARE(corrupt.errorString(), QStringLiteral("Archive %1 is damaged").arg(brokenName));
}

// With the type application/x-tar the caller states that the file is a plain tar. It is then
// written and changed in place, although its name ends in .gz.
void TarTest::mimeTypeXTarUsesFileDirectly()
{
    QTemporaryDir work(path(QStringLiteral("direct-XXXXXX")));
    const QString file = work.filePath(QStringLiteral("direct.tar.gz")); // the name is not looked at
    {
        LumTar tar(file, QStringLiteral("application/x-tar"));
        QVERIFY(tar.open(QIODevice::WriteOnly));
        QVERIFY(tar.writeFile(QStringLiteral("a"), "plain"));
        QVERIFY(tar.close());
    }
    // The first byte is that of the member's name; a gzip file would start with 0x1f.
    QCOMPARE(readFile(file).left(1), QByteArray("a"));
    LumTar tar(file, QStringLiteral("application/x-tar"));
    QVERIFY(tar.open(QIODevice::ReadWrite));
    // The class name is compared exactly, because a temporary copy would also pass as a QFile.
    QCOMPARE(tar.device()->metaObject()->className(), "QFile");
    QVERIFY(tar.writeFile(QStringLiteral("b"), "more"));
    QVERIFY(tar.close());
    // Two members of a header and one data block each.
    QCOMPARE(QFileInfo(file).size(), qint64(512 * 4));
}

void TarTest::readNamesCutAtNul_data()
{
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<QString>("name"); // the entry that must be there, if any
    QTest::addColumn<QString>("target");

    // The payloads have an explicit length, since text after a NUL would otherwise be lost. The
    // part before the NUL is the name that counts; the part behind it must have no effect.
    const struct {
        const char *tag;
        QByteArray payload;
        const char *cut;
    } payloads[] = {
        {"dotdot", QByteArray("..\0/escaped", 11), ".."},
        {"dotdot repeated", QByteArray("..\0/..\0/..\0/..\0/..\0/tmp/escaped", 32), ".."},
        {"dot", QByteArray(".\0/escaped", 10), "."},
        {"name then climb", QByteArray("a\0/../../escaped", 16), "a"},
    };
    // A plain member at the end shows that the reader kept its place in the archive after the odd
    // name.
    const QByteArray tail = entryBlocks("after", "after");
    for (const auto &p : payloads) {
        const QString cut = QString::fromLatin1(p.cut);
        // A name cut to "." means the root itself, so no entry of that name is expected.
        const QString fileName = cut == QLatin1String(".") ? QString() : cut;
        QTest::addRow("ustar name, %s", p.tag) << header(p.payload, '0', 0) + tail << fileName << QString();
        QTest::addRow("pax path, %s", p.tag)
            << paxHeader({{"path", p.payload}}) + entryBlocks("plain", "data") + tail << fileName << QString();
        QTest::addRow("pax path of a directory, %s", p.tag)
            << paxHeader({{"path", p.payload}}) + header("d/", '5', 0) + tail << fileName << QString();
        QTest::addRow("gnu long name, %s", p.tag)
            << longNameRecord(p.payload, 'L') + entryBlocks("short", "data") + tail << fileName << QString();
        QTest::addRow("pax linkpath of a hard link, %s", p.tag)
            << paxHeader({{"linkpath", p.payload}}) + header("hard", '1', 0) + tail << QStringLiteral("hard") << cut;
        QTest::addRow("pax linkpath of a symlink, %s", p.tag)
            << paxHeader({{"linkpath", p.payload}}) + header("sym", '2', 0) + tail << QStringLiteral("sym") << cut;
        QTest::addRow("gnu long link, %s", p.tag)
            << longNameRecord(p.payload, 'K') + header("sym", '2', 0) + tail << QStringLiteral("sym") << cut;
    }
}

// Checks names and targets in the listing first and then where an extraction puts its files. The
// four payloads reach the reader through header names, pax records and GNU records.
void TarTest::readNamesCutAtNul()
{
    QFETCH(QByteArray, archive);
    QFETCH(QString, name);
    QFETCH(QString, target);
    QBuffer buffer(&archive);
    LumTar tar(&buffer);
    QVERIFY2(tar.open(QIODevice::ReadOnly), qPrintable(tar.errorString()));
    const auto entries = flatten(tar.directory());
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        // The text behind the NUL contains "escaped" in each payload, so this word in a path means
        // that the name was not cut.
        QVERIFY2(!it.key().contains(QChar(0)) && !it.key().contains(QLatin1String("escaped")), qPrintable(it.key()));
        QVERIFY(!it.value()->symLinkTarget().contains(QChar(0)));
    }
    QVERIFY(tar.directory()->file(QStringLiteral("after")));
    if (!name.isEmpty()) {
        const LumArchiveEntry *e = tar.directory()->entry(name);
        QVERIFY2(e && e->name() == name, qPrintable(name));
        QCOMPARE(e->symLinkTarget(), target);
    }

    // nothing lands outside the destination, whatever extraction makes of it
    QTemporaryDir sandbox(path(QStringLiteral("nul-XXXXXX")));
    const QString dest = sandbox.filePath(QStringLiteral("dest"));
    QVERIFY(QDir().mkpath(dest));
    // The result is not checked: an entry called ".." may be refused. What counts is that nothing
    // appears next to the destination.
    tar.directory()->copyTo(dest);
    QCOMPARE(outsideOf(sandbox.path(), dest), QStringList());
    QVERIFY(!QFileInfo::exists(sandbox.filePath(QStringLiteral("escaped"))));
}

// Names that are not valid UTF-8 must stay apart. Two of the names read the same as text, so the
// reader has to keep both entries under different names.
void TarTest::readNonUtf8Names()
{
    // Latin-1 "é", UTF-8 "é" and Latin-1 "è": three byte strings, three
    // entries, each with its own bytes.
    const QByteArray latin1 = "caf\xe9";
    const QByteArray utf8 = "caf\xc3\xa9";
    const QByteArray other = "caf\xe8";
    QByteArray data = entryBlocks(latin1, "latin1 e acute") + entryBlocks(utf8, "utf-8 e acute")
        + entryBlocks(other, "latin1 e grave") + paxHeader({{"hdrcharset", "BINARY"}, {"path", "bin\xff"}})
        + entryBlocks("x", "binary pax");
    QBuffer buffer(&data);
    LumTar tar(&buffer);
    QVERIFY(tar.open(QIODevice::ReadOnly));
    const auto entries = flatten(tar.directory());
    QCOMPARE(entries.size(), 4);
    QSet<QByteArray> contents;
    for (const LumArchiveEntry *e : entries) {
        // The contents identify the entries, whatever name each of them was given.
        contents.insert(static_cast<const LumArchiveFile *>(e)->data());
    }
    QCOMPARE(contents, (QSet<QByteArray>{"latin1 e acute", "utf-8 e acute", "latin1 e grave", "binary pax"}));
    // the first of the two that read alike keeps the plain text
    QCOMPARE(tar.directory()->file(QString::fromLatin1(latin1))->data(), QByteArray("latin1 e acute"));
    QCOMPARE(tar.directory()->file(QString::fromLatin1(other))->data(), QByteArray("latin1 e grave"));
    QCOMPARE(tar.directory()->file(QString::fromLatin1("bin\xff"))->data(), QByteArray("binary pax"));

    // and three files on disk
    QTemporaryDir out(path(QStringLiteral("nonutf8-XXXXXX")));
    QVERIFY(tar.directory()->copyTo(out.path()));
    // Four entries must become four files: none may overwrite another because their names read
    // alike.
    QCOMPARE(QDir(out.path()).entryList(QDir::Files).size(), 4);
}

void TarTest::readNonUtf8NamesFromGnuTar()
{
    LUM_REQUIRE_TOOL("tar");
    QTemporaryDir work(path(QStringLiteral("gnu-nonutf8-XXXXXX")));
    // The octal escape 351 is the single byte 0xe9, which is Latin-1; the other name has the two
    // bytes of UTF-8.
    shell(QStringLiteral("mkdir src && printf one > \"src/$(printf 'caf\\351')\" && printf two > src/caf\xc3\xa9"),
          work.path());
    for (const char *format : {"gnu", "posix"}) {
        shell(QStringLiteral("tar --format=%1 -cf names.tar -C src .").arg(QLatin1String(format)), work.path());
        LumTar tar(work.filePath(QStringLiteral("names.tar")));
        QVERIFY(tar.open(QIODevice::ReadOnly));
        QSet<QByteArray> contents;
        for (const LumArchiveEntry *e : flatten(tar.directory())) {
            if (e->isFile()) {
                // The names that the reader gives to these files are left open; it is enough that
                // both contents are present.
                contents.insert(static_cast<const LumArchiveFile *>(e)->data());
            }
        }
        QCOMPARE(contents, (QSet<QByteArray>{"one", "two"}));
    }
}

void TarTest::readCutMember_data()
{
    // The length of the archive that is kept. The offsets follow from the padding: 1000 bytes of
    // "a" end at 1536, and 5000 bytes of "b" are padded to 5120 and end at 7168.
    QTest::addColumn<int>("cut");
    QTest::addColumn<qint64>("available"); // bytes of b there, -1: b whole
    // a: header at 0, data at 512; b: header at 1536, 5000 bytes at 2048;
    // c: header at 7168
    QTest::newRow("in b's data") << 2048 + 3000 << qint64(3000);
    QTest::newRow("right after b's header") << 2048 << qint64(0);
    // The cut is at 7148, after the last byte of "b" and before the end of its padding, so the
    // member counts as whole.
    QTest::newRow("in b's padding") << 2048 + 5000 + 100 << qint64(-1);
    QTest::newRow("in c's header") << 7168 + 100 << qint64(-1);
}

// Cuts an archive at a given byte and reads it once by name and once from a buffer. A member whose
// data is incomplete must be listed, but reading it must end in a failure.
void TarTest::readCutMember()
{
    QFETCH(int, cut);
    QFETCH(qint64, available);
    QByteArray bData(5000, Qt::Uninitialized);
    for (int i = 0; i < bData.size(); ++i) {
        // 7 is odd, so the pattern repeats after 256 bytes and neighbouring bytes differ. Data
        // read from a slightly wrong offset does not match.
        bData[i] = char(i * 7);
    }
    const QByteArray whole = entryBlocks("a", QByteArray(1000, 'a')) + entryBlocks("b", bData) + entryBlocks("c", "c");
    QTemporaryDir work(path(QStringLiteral("cut-XXXXXX")));
    const QString file = work.filePath(QStringLiteral("cut.tar"));
    QVERIFY(writeFile(file, whole.left(cut)));

    for (bool byName : {true, false}) {
        QByteArray bytes = whole.left(cut);
        QBuffer buffer(&bytes);
        std::unique_ptr<LumTar> tar(byName ? new LumTar(file) : new LumTar(&buffer));
        QVERIFY(tar->open(QIODevice::ReadOnly));
        QCOMPARE(tar->directory()->file(QStringLiteral("a"))->data(), QByteArray(1000, 'a'));
        QVERIFY(!tar->directory()->entry(QStringLiteral("c")));
        const LumArchiveFile *b = tar->directory()->file(QStringLiteral("b"));
        QVERIFY(b);
        // The size is the one in the header, not the number of bytes left.
        QCOMPARE(b->size(), qint64(5000));
        bool ok = false;
        const QByteArray got = readThroughDevice(b, &ok);
        if (available < 0) {
            QVERIFY(ok);
            QCOMPARE(got, bData);
            QCOMPARE(b->data(), bData);
            continue;
        }
        // the bytes up to the cut, then a failure, not a clean end
        QVERIFY(!ok);
        QCOMPARE(got, bData.left(available));
        // data() has no way to report a failure beside its result, so it gives nothing instead of
        // the first part.
        QCOMPARE(b->data(), QByteArray());
    }
}

void TarTest::readCutMemberFromGnuTar()
{
    LUM_REQUIRE_TOOL("tar");
    QTemporaryDir work(path(QStringLiteral("cut-gnu-XXXXXX")));
    QVERIFY(writeFile(work.filePath(QStringLiteral("first")), "first\n"));
    QVERIFY(writeFile(work.filePath(QStringLiteral("big")), QByteArray(100000, 'b')));
    QVERIFY(writeFile(work.filePath(QStringLiteral("last")), "last\n"));
    // "first" takes 1024 bytes and the header of "big" the next 512, so its data starts at 1536
    // and 60000 - 1536 = 58464 bytes of it are kept.
    shell(QStringLiteral("tar -cf - first big last | head -c 60000 > cut.tar"), work.path());
    LumTar tar(work.filePath(QStringLiteral("cut.tar")));
    QVERIFY(tar.open(QIODevice::ReadOnly));
    QCOMPARE(tar.directory()->file(QStringLiteral("first"))->data(), QByteArray("first\n"));
    QVERIFY(!tar.directory()->entry(QStringLiteral("last")));
    const LumArchiveFile *big = tar.directory()->file(QStringLiteral("big"));
    bool ok = true;
    const QByteArray got = readThroughDevice(big, &ok);
    QVERIFY(!ok);
    QCOMPARE(got, QByteArray(60000 - 1536, 'b'));
    QVERIFY(big->data().isEmpty());
}

void TarTest::readBrokenHeaderIsFormatError()
{
    // The second block has no magic and no digits in the checksum field, so it is neither a header
    // nor the end of the archive.
    QByteArray data = entryBlocks("a", "a") + QByteArray(512, 'x');
    QBuffer buffer(&data);
    LumTar tar(&buffer);
    QVERIFY(!tar.open(QIODevice::ReadOnly));
    QCOMPARE(tar.error(), LumArchive::FormatError);
    QCOMPARE(tar.errorString(), QStringLiteral("Could not read tar header"));
}

// A device taken from an entry may live longer than the open archive. Reading it must then fail in
// a defined way, both after close() and after the archive is deleted.
void TarTest::readDeviceAfterArchiveGone()
{
    QByteArray data = entryBlocks("a", QByteArray(20000, 'a'));
    for (bool deleteArchive : {false, true}) {
        QBuffer buffer(&data);
        auto *tar = new LumTar(&buffer);
        QVERIFY(tar->open(QIODevice::ReadOnly));
        std::unique_ptr<QIODevice> device(tar->directory()->file(QStringLiteral("a"))->createDevice());
        char bytes[100];
        // 100 of 20000 bytes are read, so plenty remain and the failure below cannot be an
        // ordinary end of data.
        QCOMPARE(device->read(bytes, sizeof bytes), qint64(sizeof bytes));
        if (deleteArchive) {
            delete tar;
        } else {
            tar->close();
        }
        QCOMPARE(device->read(bytes, sizeof bytes), qint64(-1));
        if (!deleteArchive) {
            delete tar;
        }
    }
}

void TarTest::readSignedChecksum_data()
{
    QTest::addColumn<bool>("signedSum");
    QTest::newRow("unsigned sum") << false;
    QTest::newRow("signed sum") << true;
}

// Some old writers added up signed bytes. Both sums must be accepted for a header without magic;
// the second member shows that the size was read correctly too.
void TarTest::readSignedChecksum()
{
    QFETCH(bool, signedSum);
    // bytes of 0x80 and above in the name: the two sums differ
    QByteArray data =
        v7Header("caf\xe9\xff", 4, signedSum) + padded("v7!\n") + v7Header("next", 1, signedSum) + padded("n");
    QBuffer buffer(&data);
    LumTar tar(&buffer);
    QVERIFY2(tar.open(QIODevice::ReadOnly), qPrintable(tar.errorString()));
    // The two high bytes are not valid UTF-8, and the name appears as their Latin-1 text.
    QCOMPARE(tar.directory()->file(QString::fromLatin1("caf\xe9\xff"))->data(), QByteArray("v7!\n"));
    QCOMPARE(tar.directory()->file(QStringLiteral("next"))->data(), QByteArray("n"));
}

void TarTest::readSparse_data()
{
    QTest::addColumn<QString>("options");
    // more than four regions: the old GNU format needs extension blocks
    QTest::newRow("gnu") << QStringLiteral("--format=gnu --sparse");
    QTest::newRow("pax 0.0") << QStringLiteral("--format=posix --sparse --sparse-version=0.0");
    QTest::newRow("pax 0.1") << QStringLiteral("--format=posix --sparse --sparse-version=0.1");
    QTest::newRow("pax 1.0") << QStringLiteral("--format=posix --sparse --sparse-version=1.0");
}

// GNU tar extracts the same archive into "gnu", and its files are the reference for contents,
// size, time and mode. The entries are read through data(), through a device and by extraction.
void TarTest::readSparse()
{
    LUM_REQUIRE_TOOL("tar");
    QFETCH(QString, options);
    QTemporaryDir work(path(QStringLiteral("sparse-read-XXXXXX")));
    QVERIFY(QDir().mkpath(work.filePath(QStringLiteral("src"))));
    QList<qint64> offsets;
    for (int i = 0; i < 12; ++i) {
        // Twelve pieces about 300000 bytes apart. The extra 0, 777 or 1554 bytes keep some offsets
        // off the block boundaries; the last piece starts at 3301554.
        offsets.append(qint64(i) * 300000 + (i % 3) * 777);
    }
    QVERIFY(makeSparseFile(work.filePath(QStringLiteral("src/holes")), 3600000 + 86016, offsets));
    // The data is near the start, so the file ends in a hole and its size cannot be told from the
    // last stored byte.
    QVERIFY(makeSparseFile(work.filePath(QStringLiteral("src/ends-in-hole")), 86016, {4096}));
    QVERIFY(writeFile(work.filePath(QStringLiteral("src/after.txt")), "after\n"));
    shell(QStringLiteral("tar %1 --owner=someone:1234 --group=grp:567 --mode=0640 --mtime=@1600000000 "
                         "-cf sparse.tar -C src holes ends-in-hole after.txt && mkdir gnu && tar -xf sparse.tar -C gnu")
              .arg(options),
          work.path());

    LumTar tar(work.filePath(QStringLiteral("sparse.tar")));
    QVERIFY2(tar.open(QIODevice::ReadOnly), qPrintable(tar.errorString()));
    // Nothing but the real names may appear, and none of the helper names that the pax forms use
    // for sparse members.
    QCOMPARE(flatten(tar.directory()).keys(),
             (QStringList{QStringLiteral("after.txt"), QStringLiteral("ends-in-hole"), QStringLiteral("holes")}));
    QTemporaryDir out(path(QStringLiteral("sparse-out-XXXXXX")));
    QVERIFY(tar.directory()->copyTo(out.path()));
    for (const char *name : {"holes", "ends-in-hole", "after.txt"}) {
        const QString gnuFile = work.filePath(QStringLiteral("gnu/") + QLatin1String(name));
        const QByteArray expected = readFile(gnuFile);
        const LumArchiveFile *file = tar.directory()->file(QLatin1String(name));
        QVERIFY2(file, name);
        QCOMPARE(file->size(), qint64(expected.size()));
        QVERIFY2(file->data() == expected, name);
        bool ok = false;
        QVERIFY2(readThroughDevice(file, &ok) == expected && ok, name);
        QVERIFY2(readFile(out.filePath(QLatin1String(name))) == expected, name);
        QCOMPARE(file->date().toSecsSinceEpoch(), diskMeta(gnuFile).mtime);
        QCOMPARE(file->permissions() & 07777, diskMeta(gnuFile).mode);
        QCOMPARE(file->user(), QStringLiteral("someone"));
        QCOMPARE(file->group(), QStringLiteral("grp"));
    }
    // Checks the reference itself: GNU tar must have restored the source file.
    QCOMPARE(readFile(work.filePath(QStringLiteral("gnu/holes"))),
             readFile(work.filePath(QStringLiteral("src/holes"))));
}

void TarTest::readSparseBrokenMap_data()
{
    QTest::addColumn<QByteArray>("member");
    const QByteArray data15(15, 's');
    // The map is a list of offset and length pairs. The second pair starts at 200 in a file of 100
    // bytes.
    QTest::newRow("0.1 region past the real size")
        << paxHeader({{"GNU.sparse.size", "100"}, {"GNU.sparse.map", "0,10,200,5"}, {"path", "broken"}})
            + entryBlocks("broken", data15);
    // The second region lies before the first, so the regions cannot be read in one forward pass.
    QTest::newRow("0.1 regions out of order")
        << paxHeader({{"GNU.sparse.size", "100"}, {"GNU.sparse.map", "50,10,0,5"}, {"path", "broken"}})
            + entryBlocks("broken", data15);
    // The regions add up to 10 + 50 = 60 bytes while 15 are stored, so the last ones would come
    // from the following member.
    QTest::newRow("0.1 regions hold more than is stored")
        << paxHeader({{"GNU.sparse.size", "100"}, {"GNU.sparse.map", "0,10,20,50"}, {"path", "broken"}})
            + entryBlocks("broken", data15);
    QTest::newRow("0.1 map text") << paxHeader(
                                         {{"GNU.sparse.size", "100"}, {"GNU.sparse.map", "0,x,20"}, {"path", "broken"}})
            + entryBlocks("broken", data15);
    QTest::newRow("0.0 length without offset")
        << paxHeader({{"GNU.sparse.size", "100"}, {"GNU.sparse.numbytes", "15"}, {"path", "broken"}})
            + entryBlocks("broken", data15);
    // In this form the map is at the start of the data, one number to a line: the number of
    // regions and then offset and length of each. It is padded to a block, and the stored bytes
    // follow.
    QTest::newRow("1.0 map text") << paxHeader({{"GNU.sparse.major", "1"},
                                                {"GNU.sparse.minor", "0"},
                                                {"GNU.sparse.realsize", "100"},
                                                {"GNU.sparse.name", "broken"}})
            + entryBlocks("GNUSparseFile.1/broken", padded("1\nzero\n15\n") + data15);
    // The count promises far more numbers than the block has, so it must not be believed before
    // the numbers are seen.
    QTest::newRow("1.0 region count larger than the data") << paxHeader({{"GNU.sparse.major", "1"},
                                                                         {"GNU.sparse.minor", "0"},
                                                                         {"GNU.sparse.realsize", "100"},
                                                                         {"GNU.sparse.name", "broken"}})
            + entryBlocks("GNUSparseFile.1/broken", padded("99999999\n0\n15\n") + data15);
    // The map is well formed, but without the real size nobody can say how long the hole at the
    // end is.
    QTest::newRow("1.0 without real size")
        << paxHeader({{"GNU.sparse.major", "1"}, {"GNU.sparse.minor", "0"}, {"GNU.sparse.name", "broken"}})
            + entryBlocks("GNUSparseFile.1/broken", padded("1\n0\n15\n") + data15);
    // The old GNU form has its map in the header: from offset 386, twelve bytes for the offset and
    // twelve for the length of each region. This one starts at 0 and has octal 17, that is 15
    // bytes.
    QByteArray gnu = header("broken", 'S', 15, "ustar  \0");
    std::memcpy(gnu.data() + 386,
                "00000000000\0"
                "00000000017\0",
                24);
    std::memcpy(gnu.data() + 483, "00000000010\0", 12); // real size 8 < 15
    std::memcpy(gnu.data() + 148, "        ", 8);
    uint sum = 0;
    for (char c : std::as_const(gnu)) {
        sum += uchar(c);
    }
    std::memcpy(gnu.data() + 148, QByteArray::number(sum, 8).rightJustified(6, '0').constData(), 7);
    QTest::newRow("old gnu region past the real size") << gnu + padded(data15);
}

// A damaged map spoils just its own member. The members on both sides must read normally, as the
// stored size still tells where the next header is.
void TarTest::readSparseBrokenMap()
{
    QFETCH(QByteArray, member);
    QByteArray data = entryBlocks("before", "before") + member + entryBlocks("after", "after");
    QBuffer buffer(&data);
    LumTar tar(&buffer);
    QVERIFY2(tar.open(QIODevice::ReadOnly), qPrintable(tar.errorString()));
    QCOMPARE(tar.directory()->file(QStringLiteral("before"))->data(), QByteArray("before"));
    QCOMPARE(tar.directory()->file(QStringLiteral("after"))->data(), QByteArray("after"));
    const LumArchiveFile *broken = tar.directory()->file(QStringLiteral("broken"));
    QVERIFY(broken);
    // The entry is listed, but neither way of reading it gives any bytes, and the device reports a
    // failure and not an empty file.
    QVERIFY(broken->data().isEmpty());
    bool ok = true;
    QVERIFY(readThroughDevice(broken, &ok).isEmpty());
    QVERIFY(!ok);
}

void TarTest::readGlobalHeadersFromGnuTar()
{
    LUM_REQUIRE_TOOL("tar");
    QTemporaryDir work(path(QStringLiteral("global-XXXXXX")));
    QVERIFY(writeFile(work.filePath(QStringLiteral("src/one")), "1"));
    QVERIFY(writeFile(work.filePath(QStringLiteral("src/two")), "2"));
    shell(QStringLiteral("tar --format=posix --pax-option=uname=foo,gname=bar -cf g.tar -C src one two"), work.path());
    const QByteArray listing = shell(QStringLiteral("tar -tvf g.tar"), work.path());
    // Makes sure that GNU tar itself applies the global names to its listing before LumTar is held
    // to them.
    QVERIFY(listing.contains("foo/bar"));
    LumTar tar(work.filePath(QStringLiteral("g.tar")));
    QVERIFY(tar.open(QIODevice::ReadOnly));
    // The global header must not show up as an entry.
    QCOMPARE(flatten(tar.directory()).keys(), (QStringList{QStringLiteral("one"), QStringLiteral("two")}));
    for (const char *name : {"one", "two"}) {
        const LumArchiveFile *file = tar.directory()->file(QLatin1String(name));
        QCOMPARE(file->user(), QStringLiteral("foo"));
        QCOMPARE(file->group(), QStringLiteral("bar"));
    }
}

void TarTest::readGlobalHeaderRules()
{
    // A global header applies to every later member, except path, linkpath
    // and size; an empty record of a member cancels it for that member; a
    // later global header overrides; Solaris 'X' is read as 'x'.
    QByteArray first = header("first", '0', 1);
    // The size of 9999 would make the reader skip past all that follows if it were applied, and
    // the path would rename the member.
    QByteArray data = paxHeader({{"uname", "global-user"},
                                 {"gname", "global-group"},
                                 {"mtime", "1234567890.5"},
                                 {"path", "not-a-path"},
                                 {"size", "9999"},
                                 {"linkpath", "nowhere"}},
                                'g')
        + first + padded("1") + paxHeader({{"uname", ""}}) + entryBlocks("own-user", "2")
        + paxHeader({{"uname", "solaris-user"}, {"path", "solaris-path"}}, 'X') + entryBlocks("solaris", "3")
        + paxHeader({{"gname", ""}}, 'g') + paxHeader({{"mtime", "-1.5"}}) + entryBlocks("later", "4");
    QBuffer buffer(&data);
    LumTar tar(&buffer);
    QVERIFY(tar.open(QIODevice::ReadOnly));
    const LumArchiveDirectory *root = tar.directory();
    QCOMPARE(flatten(root).keys(),
             (QStringList{QStringLiteral("first"), QStringLiteral("later"), QStringLiteral("own-user"),
                          QStringLiteral("solaris-path")}));
    const LumArchiveFile *f = root->file(QStringLiteral("first"));
    QCOMPARE(f->data(), QByteArray("1"));
    QCOMPARE(f->user(), QStringLiteral("global-user"));
    QCOMPARE(f->group(), QStringLiteral("global-group"));
    // The fraction of the time is dropped, so 1234567890.5 gives 1234567890.
    QCOMPARE(f->date().toSecsSinceEpoch(), qint64(1234567890));
    const LumArchiveFile *own = root->file(QStringLiteral("own-user"));
    QCOMPARE(own->user(), QString()); // the header's own, empty, field
    QCOMPARE(own->group(), QStringLiteral("global-group"));
    const LumArchiveFile *solaris = root->file(QStringLiteral("solaris-path"));
    QCOMPARE(solaris->user(), QStringLiteral("solaris-user"));
    QCOMPARE(solaris->data(), QByteArray("3"));
    const LumArchiveFile *later = root->file(QStringLiteral("later"));
    // An empty value in the later global header removes the earlier one, while the user name that
    // it does not mention stays in force.
    QCOMPARE(later->group(), QString());
    QCOMPARE(later->user(), QStringLiteral("global-user"));
    // Fractions are rounded down and not towards zero: -1.5 gives -2.
    QCOMPARE(later->date().toSecsSinceEpoch(), qint64(-2));
    QCOMPARE(later->data(), QByteArray("4"));
}

// As on extraction, the last member of a name wins, and this holds between files and links as
// well.
void TarTest::readLaterMemberReplaces()
{
    QByteArray data = entryBlocks("f", "one")
        + header("l", '2', 0,
                 "ustar\0"
                 "00",
                 "old-target")
        + entryBlocks("d/inner", "inner") + entryBlocks("f", "two") + entryBlocks("l", "now a file")
        + header("f2", '2', 0,
                 "ustar\0"
                 "00",
                 "a-link")
        + entryBlocks("d", "not a directory") + entryBlocks("f2", "file again");
    QBuffer buffer(&data);
    LumTar tar(&buffer);
    QVERIFY(tar.open(QIODevice::ReadOnly));
    const LumArchiveDirectory *root = tar.directory();
    QCOMPARE(root->file(QStringLiteral("f"))->data(), QByteArray("two"));
    QCOMPARE(root->file(QStringLiteral("l"))->data(), QByteArray("now a file"));
    // The file that replaced the link must not keep the link's target.
    QCOMPARE(root->file(QStringLiteral("l"))->symLinkTarget(), QString());
    QCOMPARE(root->file(QStringLiteral("f2"))->data(), QByteArray("file again"));
    // a file does not replace a directory with contents
    QVERIFY(root->entry(QStringLiteral("d"))->isDirectory());
    QCOMPARE(root->file(QStringLiteral("d/inner"))->data(), QByteArray("inner"));
    // "f", "l", "d", "d/inner" and "f2": a replaced member leaves no second entry.
    QCOMPARE(flatten(root).size(), 5);
}

void TarTest::readAppendedVersionFromGnuTar()
{
    LUM_REQUIRE_TOOL("tar");
    QTemporaryDir work(path(QStringLiteral("appended-XXXXXX")));
    // The option -r adds the new version at the end and leaves the old one in the archive, so the
    // name occurs twice.
    shell(QStringLiteral("mkdir d && echo one > d/f && tar -cf a.tar d && echo two > d/f && tar -rf a.tar d/f"),
          work.path());
    LumTar tar(work.filePath(QStringLiteral("a.tar")));
    QVERIFY(tar.open(QIODevice::ReadOnly));
    QCOMPARE(tar.directory()->file(QStringLiteral("d/f"))->data(), QByteArray("two\n"));
    QTemporaryDir out(path(QStringLiteral("appended-out-XXXXXX")));
    QVERIFY(tar.directory()->copyTo(out.path()));
    // Extraction must agree with the listing and write the newer contents.
    QCOMPARE(readFile(out.filePath(QStringLiteral("d/f"))), QByteArray("two\n"));
}

// The file comes first in this archive, so its parents are created before their own members are
// read. Those members must then fill in mode, time and owner of the directories that already
// exist.
void TarTest::readDirectoriesAfterContents()
{
    LUM_REQUIRE_TOOL("tar");
    QTemporaryDir work(path(QStringLiteral("dirs-after-XXXXXX")));
    shell(
        QStringLiteral("mkdir -p d/sub && echo x > d/sub/f && chmod 0700 d/sub && chmod 0750 d && "
                       "touch -d @1500000000 d/sub && touch -d @1400000000 d && "
                       "tar --no-recursion --owner=dirowner:4321 --group=dirgroup:765 -cf dirs.tar d/sub/f d/sub d && "
                       "mkdir gnu && tar -xf dirs.tar -C gnu"),
        work.path());
    LumTar tar(work.filePath(QStringLiteral("dirs.tar")));
    QVERIFY(tar.open(QIODevice::ReadOnly));
    QCOMPARE(tar.directory()->file(QStringLiteral("d/sub/f"))->data(), QByteArray("x\n"));
    for (const char *name : {"d", "d/sub"}) {
        const LumArchiveEntry *dir = tar.directory()->entry(QLatin1String(name));
        QVERIFY2(dir && dir->isDirectory(), name);
        const DiskMeta gnu = diskMeta(work.filePath(QStringLiteral("gnu/") + QLatin1String(name)));
        // The entry's mode includes the directory bit, while diskMeta gives the permission bits
        // alone.
        QCOMPARE(dir->permissions(), mode_t(040000 | gnu.mode));
        QCOMPARE(dir->date().toSecsSinceEpoch(), gnu.mtime);
        QCOMPARE(dir->user(), QStringLiteral("dirowner"));
        QCOMPARE(dir->group(), QStringLiteral("dirgroup"));
    }
}

void TarTest::readIndependentDevice()
{
    // Entries of a tar file on disk read through a file handle of their
    // own, several at once, sparse ones too; others cannot.
    struct Caller : LumArchiveFile {
        using LumArchiveFile::virtual_hook;
    };
    // virtual_hook is protected. The using declaration in Caller makes it possible to name it and
    // take a pointer to it; the call through that pointer still reaches the override of the
    // entry's real class.
    const auto independentDevice = [](const LumArchiveFile *file) {
        LumIndependentDeviceRequest request;
        void (LumArchiveFile::*hook)(int, void *) = &Caller::virtual_hook;
        (const_cast<LumArchiveFile *>(file)->*hook)(LumFileHookIndependentDevice, &request);
        // The caller owns the device that the request comes back with. It stays null if the entry
        // cannot provide one.
        return std::unique_ptr<QIODevice>(request.device);
    };
    // Fifteen stored bytes stand for 3000: "hello" at offset 1000 and "tail-bytes" at 2990, with
    // zeros between them.
    QByteArray sparseMember = paxHeader({{"GNU.sparse.size", "3000"}, {"GNU.sparse.map", "1000,5,2990,10"}})
        + entryBlocks("sparse", "hellotail-bytes");
    const QByteArray data =
        entryBlocks("a", QByteArray(70000, 'a')) + entryBlocks("b", QByteArray(3000, 'b')) + sparseMember;
    QTemporaryDir work(path(QStringLiteral("independent-XXXXXX")));
    const QString file = work.filePath(QStringLiteral("plain.tar"));
    QVERIFY(writeFile(file, data));

    LumTar tar(file);
    QVERIFY(tar.open(QIODevice::ReadOnly));
    const LumArchiveDirectory *root = tar.directory();
    auto a = independentDevice(root->file(QStringLiteral("a")));
    auto b = independentDevice(root->file(QStringLiteral("b")));
    auto sparse = independentDevice(root->file(QStringLiteral("sparse")));
    QVERIFY(a && b && sparse);
    // interleaved reads do not disturb one another or the shared device
    std::unique_ptr<QIODevice> shared(root->file(QStringLiteral("a"))->createDevice());
    QCOMPARE(a->read(10), QByteArray(10, 'a'));
    QCOMPARE(shared->read(5), QByteArray(5, 'a'));
    // The read takes place between two reads of "a", which would continue at the wrong place if
    // the devices shared one file position.
    QCOMPARE(b->read(3000), QByteArray(3000, 'b'));
    QCOMPARE(a->readAll(), QByteArray(70000 - 10, 'a'));
    QCOMPARE(shared->readAll(), QByteArray(70000 - 5, 'a'));
    // The expected file is built from zeros with the two regions put in, so the holes are checked
    // too.
    QByteArray expected(3000, '\0');
    expected.replace(1000, 5, "hello");
    expected.replace(2990, 10, "tail-bytes");
    QCOMPARE(sparse->readAll(), expected);
    QCOMPARE(root->file(QStringLiteral("sparse"))->data(), expected);
    // the device outlives the archive
    tar.close();
    // After the archive is closed the device still seeks and reads, unlike one from createDevice.
    QVERIFY(b->seek(2990));
    QCOMPARE(b->readAll(), QByteArray(10, 'b'));

    // an archive on a caller's buffer has no file to open again
    QByteArray copy = data;
    QBuffer buffer(&copy);
    LumTar onBuffer(&buffer);
    QVERIFY(onBuffer.open(QIODevice::ReadOnly));
    QVERIFY(!independentDevice(onBuffer.directory()->file(QStringLiteral("a"))));
}

void TarTest::readThroughCompressionDevice_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("type");
    QTest::newRow("gzip") << QStringLiteral("gzip -c") << int(LumCompressionDevice::GzipCompression);
    QTest::newRow("xz") << QStringLiteral("xz -c") << int(LumCompressionDevice::XzCompression);
    QTest::newRow("zstd") << QStringLiteral("zstd -q -c") << int(LumCompressionDevice::ZstdCompression);
}

void TarTest::readThroughCompressionDevice()
{
    // A device that cannot tell its size: the reader skips by reading and
    // lists every member; entries read back through it.
    LUM_REQUIRE_TOOL("tar");
    QFETCH(QString, command);
    QFETCH(int, type);
    const QString work = path(QStringLiteral("through-device"));
    const QList<Item> items = sourceItems(QStringLiteral("full"));
    // The rows differ in their compression alone, so the tree is built once.
    if (!QFileInfo::exists(work + QLatin1String("/src"))) {
        QVERIFY(makeTree(work + QLatin1String("/src"), items));
    }
    QByteArray packed = shell(QStringLiteral("tar --format=gnu -cf - -C src . | ") + command, work);
    QVERIFY(!packed.isEmpty());
    QBuffer buffer(&packed);
    LumCompressionDevice device(&buffer, false, LumCompressionDevice::CompressionType(type));
    LumTar tar(&device);
    // The archive is not opened by name here: LumTar gets a decompressing device and has to treat
    // it as any other.
    QVERIFY2(tar.open(QIODevice::ReadOnly), qPrintable(tar.errorString()));
    // Comparing the contents means going back to data that the listing has already passed, so the
    // entries must be readable after the whole archive was scanned.
    compareWithItems(tar.directory(), items);
}

// Writes the same members to a buffer that is full a little later each time. Whatever the place,
// the call must fail, the calls after it must fail, and close() must fail with the device's
// message.
void TarTest::writeFailsAtEveryPoint()
{
    QByteArray full;
    {
        QBuffer buffer(&full);
        LumTar tar(&buffer);
        QVERIFY(tar.open(QIODevice::WriteOnly));
        bool later = false;
        QVERIFY(writeSequence(tar, &later));
        QVERIFY(tar.close());
    }
    // The step of 263 has no factor in common with 512, so the limits fall at changing places in
    // headers, names, data and padding.
    for (qint64 limit = 0; limit < full.size(); limit += 256 + 7) {
        QByteArray data;
        LimitedBuffer buffer(&data, limit);
        LumTar tar(&buffer);
        QVERIFY(tar.open(QIODevice::WriteOnly));
        bool later = false;
        QVERIFY2(!writeSequence(tar, &later), qPrintable(QString::number(limit)));
        QVERIFY2(!later, qPrintable(QString::number(limit)));
        QVERIFY(!tar.close());
        QCOMPARE(tar.error(), LumArchive::WriteError);
        QVERIFY2(tar.errorString().contains(QLatin1String("No space left on device")), qPrintable(tar.errorString()));
        // nothing was written past the failure
        QVERIFY(full.startsWith(data));
    }
}

void TarTest::appendFailsAtEveryPoint()
{
    // as GNU tar leaves it: entries, then zeros up to a 10240-byte record
    QByteArray original = entryBlocks("one", "one\n") + entryBlocks("two", randomBytes(700, 3));
    // The two members take 1024 and 1536 bytes, so 2560 bytes are followed by 7680 zeros. The
    // first appended bytes go into that space.
    original.append(QByteArray(10240 - original.size(), '\0'));
    QByteArray full = original;
    {
        QBuffer buffer(&full);
        LumTar tar(&buffer);
        QVERIFY(tar.open(QIODevice::ReadWrite));
        bool later = false;
        QVERIFY(writeSequence(tar, &later));
        QVERIFY(tar.close());
    }
    // Starting at the original size keeps all old bytes writable, so there is always room to put
    // them back after a failure.
    for (qint64 limit = original.size(); limit < full.size(); limit += 256 + 7) {
        QByteArray data = original;
        LimitedBuffer buffer(&data, limit);
        LumTar tar(&buffer);
        QVERIFY(tar.open(QIODevice::ReadWrite));
        bool later = false;
        // the last limits leave room for the entries but not for the end marker
        const bool written = writeSequence(tar, &later);
        // The complete archive ends in two blocks of zeros. With at most these 1024 bytes missing,
        // all members can be written and the failure comes in close().
        QVERIFY2(!written || limit >= full.size() - 1024, qPrintable(QString::number(limit)));
        QVERIFY(!later);
        QVERIFY(!tar.close());
        QCOMPARE(tar.error(), LumArchive::WriteError);
        // After a failed append the archive must be as it was, including its length and the zeros
        // that were overwritten.
        QVERIFY2(data == original, qPrintable(QString::number(limit)));
    }
    // with room enough the archive reads whole, the end marker kept
    QBuffer buffer(&full);
    LumTar tar(&buffer);
    QVERIFY(tar.open(QIODevice::ReadOnly));
    QCOMPARE(tar.directory()->file(QStringLiteral("one"))->data(), QByteArray("one\n"));
    QCOMPARE(static_cast<const LumArchiveFile *>(flatten(tar.directory()).value(QStringLiteral("d/a.bin")))->data(),
             randomBytes(3000, 1));
    QVERIFY(full.endsWith(QByteArray(1024, '\0')));
}

void TarTest::appendByNameOnFullDisk_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QString>("create");
    QTest::newRow("plain") << QStringLiteral(".tar") << QStringLiteral("tar -cf");
    QTest::newRow("gzip") << QStringLiteral(".tar.gz") << QStringLiteral("tar -czf");
    QTest::newRow("xz") << QStringLiteral(".tar.xz") << QStringLiteral("tar -cJf");
    QTest::newRow("zstd") << QStringLiteral(".tar.zst") << QStringLiteral("tar --zstd -cf");
}

// Appends by name in a child process under a file size limit. The archive must come out either
// complete or unchanged, and nothing may be left in the temporary directory or beside the archive.
void TarTest::appendByNameOnFullDisk()
{
    QFETCH(QString, suffix);
    QFETCH(QString, create);
    LUM_REQUIRE_TOOL("tar");
    QTemporaryDir work(path(QStringLiteral("fullappend-XXXXXX")));
    QVERIFY(writeFile(work.filePath(QStringLiteral("src/old.bin")), randomBytes(64 * 1024, 4)));
    QVERIFY(writeFile(work.filePath(QStringLiteral("src/old.txt")), QByteArray(20000, 'o')));
    QDir().mkpath(work.filePath(QStringLiteral("out")));
    QDir().mkpath(work.filePath(QStringLiteral("tmp")));
    const QString archive = work.filePath(QStringLiteral("out/a") + suffix);
    shell(QStringLiteral("%1 '%2' -C src old.bin old.txt").arg(create, archive), work.path());
    const QByteArray original = readFile(archive);
    QVERIFY(!original.isEmpty());
    // 512 + 65536 + 512 + 20480 = 87040 bytes, and 1024 for the end marker; rounded up to whole
    // records this is 92160.
    const qint64 expanded = 10240 * 9; // GNU tar's records: 84 KiB of data and headers
    const QByteArray added = randomBytes(150 * 1024, 5);

    // The first limit is too small for the unpacked copy. The next three hold the copy but not the
    // 153600 new bytes as well, and the last, 64 MiB, is enough for everything.
    const qint64 limits[] = {expanded / 2, expanded + 1000, expanded + 60000, expanded + 140000, qint64(1) << 26};
    for (qint64 limit : limits) {
        const bool compressed = suffix != QLatin1String(".tar");
        if (!compressed && limit < original.size()) {
            continue; // in place, the old bytes must be writable again
        }
        const int code = runWithFileSizeLimit(limit, [&] {
            // Set in the child alone, so the temporary copy goes to a directory that can be
            // checked for leftovers.
            qputenv("TMPDIR", QFile::encodeName(work.filePath(QStringLiteral("tmp"))));
            LumTar tar(archive);
            int result = tar.open(QIODevice::ReadWrite) ? OpenOk : 0;
            if (result && tar.writeFile(QStringLiteral("new.bin"), added)) {
                result |= WriteOk;
            }
            if (tar.close()) {
                result |= CloseOk;
            }
            // The results are flags in the low three bits and the error is shifted above them, so
            // one exit code carries both.
            return result | (int(tar.error()) << ErrorShift);
        });
        QVERIFY2(code >= 0, "child crashed");
        const QString row = QStringLiteral("limit %1, result %2").arg(limit).arg(code);
        QCOMPARE(filesIn(work.filePath(QStringLiteral("tmp"))), QStringList());
        QCOMPARE(filesIn(work.filePath(QStringLiteral("out"))), QStringList{QFileInfo(archive).fileName()});
        // a failed open writes nothing, so closing it may succeed
        QVERIFY2(!(code & OpenOk) || (code & WriteOk) || !(code & CloseOk), qPrintable(row));
        if ((code & WriteOk) && (code & CloseOk)) {
            QCOMPARE(toolListing(QStringLiteral("tar"), archive),
                     (QStringList{QStringLiteral("old.bin"), QStringLiteral("old.txt"), QStringLiteral("new.bin")}));
            LumTar tar(archive);
            QVERIFY(tar.open(QIODevice::ReadOnly));
            QCOMPARE(tar.directory()->file(QStringLiteral("new.bin"))->data(), added);
            QCOMPARE(tar.directory()->file(QStringLiteral("old.bin"))->data(), randomBytes(64 * 1024, 4));
            // Success is expected under the largest limit alone; under a smaller one it would mean
            // that missing space went unnoticed.
            QCOMPARE(limit, qint64(1) << 26);
        } else {
            QVERIFY2(readFile(archive) == original, qPrintable(row));
            QCOMPARE(LumArchive::Error(code >> ErrorShift), LumArchive::WriteError);
            QVERIFY2(limit < (qint64(1) << 26), qPrintable(row));
        }
    }
}

void TarTest::writeByNameOnFullDisk_data()
{
    QTest::addColumn<QString>("suffix");
    for (const char *suffix : {".tar", ".tar.gz", ".tar.bz2", ".tar.xz", ".tar.zst"}) {
        QTest::newRow(suffix) << QString::fromLatin1(suffix);
    }
}

// Replaces an existing file by name while space runs out. The old file must stay until the new
// archive is complete, and no partial file may remain in the directory.
void TarTest::writeByNameOnFullDisk()
{
    QFETCH(QString, suffix);
    QTemporaryDir work(path(QStringLiteral("fullwrite-XXXXXX")));
    const QString archive = work.filePath(QStringLiteral("w") + suffix);
    // Not a tar archive at all: opening for writing does not look at the old contents.
    const QByteArray original("the old archive stays");
    QVERIFY(writeFile(archive, original));
    // Random bytes do not shrink, so the 400 KiB exceed each of the limits with compression as
    // well.
    const QByteArray content = randomBytes(400 * 1024, 6);
    for (qint64 limit : {qint64(0), qint64(5000), qint64(100 * 1024), qint64(300 * 1024)}) {
        const int code = runWithFileSizeLimit(limit, [&] {
            LumTar tar(archive);
            int result = tar.open(QIODevice::WriteOnly) ? OpenOk : 0;
            if (result && tar.writeFile(QStringLiteral("a.bin"), content) && tar.writeFile(QStringLiteral("b"), "b")) {
                result |= WriteOk;
            }
            if (tar.close()) {
                result |= CloseOk;
            }
            return result | (int(tar.error()) << ErrorShift);
        });
        const QString row = QStringLiteral("limit %1, result %2").arg(limit).arg(code);
        QVERIFY2(code >= 0 && !(code & CloseOk), qPrintable(row));
        QVERIFY2(readFile(archive) == original, qPrintable(row));
        QCOMPARE(filesIn(work.path()), QStringList{QFileInfo(archive).fileName()});
        // With little or no room the open may already fail; the kind of error is checked where it
        // succeeded.
        if (code & OpenOk) {
            QCOMPARE(LumArchive::Error(code >> ErrorShift), LumArchive::WriteError);
        }
    }
}

// bzip2 decodes whole blocks only. Its option -1 makes them 100 kB each, so a cut after 150000
// bytes leaves a complete block, and the first two members end at 71680.
void TarTest::compressedCutShort_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QString>("create");
    QTest::newRow("gzip") << QStringLiteral(".tar.gz") << QStringLiteral("tar -czf");
    QTest::newRow("xz") << QStringLiteral(".tar.xz") << QStringLiteral("tar -cJf");
    QTest::newRow("zstd") << QStringLiteral(".tar.zst") << QStringLiteral("tar --zstd -cf");
    // small blocks, so that the part before the cut holds whole blocks
    QTest::newRow("bzip2") << QStringLiteral(".tar.bz2") << QStringLiteral("tar -I 'bzip2 -1' -cf");
}

// Members of random bytes, so that the compressed file is about as long as
// the tar in it and a cut falls where it is meant to.
static QList<QByteArray> cutFixtureMembers()
{
    return {randomBytes(30000, 7), randomBytes(40000, 8), randomBytes(200000, 9)};
}

// A compressed archive that simply stops must still give the members before the cut. One that is
// changed inside must fail to open.
void TarTest::compressedCutShort()
{
    QFETCH(QString, suffix);
    QFETCH(QString, create);
    LUM_REQUIRE_TOOL("tar");
    QTemporaryDir work(path(QStringLiteral("cut-XXXXXX")));
    const QList<QByteArray> members = cutFixtureMembers();
    for (int i = 0; i < members.size(); ++i) {
        QVERIFY(writeFile(work.filePath(QStringLiteral("src/m%1").arg(i)), members.at(i)));
    }
    const QString whole = work.filePath(QStringLiteral("whole") + suffix);
    shell(QStringLiteral("%1 '%2' -C src m0 m1 m2").arg(create, whole), work.path());
    const QString cut = work.filePath(QStringLiteral("cut") + suffix);
    // the cut falls inside the last member
    shell(QStringLiteral("head -c 150000 '%1' > '%2'").arg(whole, cut));

    LumTar tar(cut);
    QVERIFY2(tar.open(QIODevice::ReadOnly), qPrintable(tar.errorString()));
    for (int i : {0, 1}) {
        const LumArchiveFile *complete = tar.directory()->file(QStringLiteral("m%1").arg(i));
        QVERIFY(complete);
        // These members end well before the cut, so they have to be complete.
        QCOMPARE(complete->data(), members.at(i));
    }
    // the incomplete member does not pass for whole
    if (const LumArchiveFile *last = tar.directory()->file(QStringLiteral("m2"))) {
        std::unique_ptr<QIODevice> dev(last->createDevice());
        QVERIFY(dev);
        QByteArray got;
        char chunk[8192];
        qint64 n = 0;
        while ((n = dev->read(chunk, sizeof chunk)) > 0) {
            got.append(chunk, n);
        }
        QVERIFY(got.size() < members.at(2).size());
        QVERIFY(members.at(2).startsWith(got));
        QVERIFY(last->data() != members.at(2));
    }

    // damage is not a cut: opening fails
    QByteArray damaged = readFile(whole);
    // Sixty bytes near the start are changed while the length stays the same, so this is damage
    // inside the stream.
    for (int i = 200; i < 260; ++i) {
        damaged[i] = char(damaged.at(i) ^ 0x5a);
    }
    const QString broken = work.filePath(QStringLiteral("broken") + suffix);
    QVERIFY(writeFile(broken, damaged));
    LumTar corrupt(broken);
    QVERIFY(!corrupt.open(QIODevice::ReadOnly));
    QCOMPARE(corrupt.error(), LumArchive::CorruptDataError);
}

void TarTest::appendToCutArchive_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QString>("create");
    QTest::newRow("plain") << QStringLiteral(".tar") << QStringLiteral("tar -cf");
    QTest::newRow("gzip") << QStringLiteral(".tar.gz") << QStringLiteral("tar -czf");
    QTest::newRow("zstd") << QStringLiteral(".tar.zst") << QStringLiteral("tar --zstd -cf");
}

// Appending to an archive that was cut drops the incomplete member and puts the new one in its
// place. The result must be an archive that GNU tar reads without complaint.
void TarTest::appendToCutArchive()
{
    QFETCH(QString, suffix);
    QFETCH(QString, create);
    LUM_REQUIRE_TOOL("tar");
    QTemporaryDir work(path(QStringLiteral("cutappend-XXXXXX")));
    const QList<QByteArray> members = cutFixtureMembers();
    for (int i = 0; i < members.size(); ++i) {
        QVERIFY(writeFile(work.filePath(QStringLiteral("src/m%1").arg(i)), members.at(i)));
    }
    const QString whole = work.filePath(QStringLiteral("whole") + suffix);
    shell(QStringLiteral("%1 '%2' -C src m0 m1 m2").arg(create, whole), work.path());
    const QString archive = work.filePath(QStringLiteral("a") + suffix);
    shell(QStringLiteral("head -c 150000 '%1' > '%2'").arg(whole, archive));
    {
        LumTar tar(archive);
        QVERIFY(tar.open(QIODevice::ReadWrite));
        QVERIFY(tar.writeFile(QStringLiteral("new.txt"), "new\n"));
        QVERIFY2(tar.close(), qPrintable(tar.errorString()));
    }
    // the damaged member is gone, everything else reads whole
    const ToolResult listed = run(QStringLiteral("tar"), {QStringLiteral("-tf"), archive});
    QVERIFY2(listed.ok() && listed.err.isEmpty(), listed.err.constData());
    // "m2" is absent: its data could not be completed, and a header that claims more than there is
    // would swallow the new member.
    QCOMPARE(listed.out, QByteArray("m0\nm1\nnew.txt\n"));
    LumTar tar(archive);
    QVERIFY(tar.open(QIODevice::ReadOnly));
    QCOMPARE(tar.directory()->entries().size(), 3);
    QCOMPARE(tar.directory()->file(QStringLiteral("m1"))->data(), members.at(1));
    QCOMPARE(tar.directory()->file(QStringLiteral("new.txt"))->data(), QByteArray("new\n"));
}

// Opening for appending and closing without a write must not touch the file. Packing it again
// would in general change the bytes of the compressed one.
void TarTest::appendWithoutEntriesKeepsFile()
{
    LUM_REQUIRE_TOOL("tar");
    QTemporaryDir work(path(QStringLiteral("noappend-XXXXXX")));
    QVERIFY(writeFile(work.filePath(QStringLiteral("f.txt")), "f\n"));
    for (const char *name : {"a.tar", "a.tar.gz"}) {
        const QString archive = work.filePath(QLatin1String(name));
        // The option -a lets GNU tar choose the compression from the suffix, so one command serves
        // both names.
        shell(QStringLiteral("tar -caf '%1' f.txt").arg(archive), work.path());
        const QByteArray before = readFile(archive);
        LumTar tar(archive);
        QVERIFY(tar.open(QIODevice::ReadWrite));
        QVERIFY(tar.close());
        QCOMPARE(readFile(archive), before);
    }
}

// Members added from disk carry the numeric owner of their files. A member written with names
// alone gets 0/0, even if the system knows other ids for these names.
void TarTest::writeOwnerIds()
{
    QTemporaryDir work(path(QStringLiteral("ids-XXXXXX")));
    QVERIFY(writeFile(work.filePath(QStringLiteral("src/sub/f.txt")), "f\n"));
    QVERIFY(::symlink("f.txt", QFile::encodeName(work.filePath(QStringLiteral("src/sub/l"))).constData()) == 0);
    const QString archive = work.filePath(QStringLiteral("ids.tar"));
    {
        LumTar tar(archive);
        QVERIFY(tar.open(QIODevice::WriteOnly));
        QVERIFY(tar.addLocalDirectory(work.filePath(QStringLiteral("src")), QString()));
        QVERIFY(tar.writeFile(QStringLiteral("named"), "n", 0644, QStringLiteral("nobody"), QStringLiteral("nogroup")));
        QVERIFY(tar.close());
    }
    // ids of the files themselves; 0/0 where only names were given
    const QByteArray ours = QByteArray::number(::getuid()) + '/' + QByteArray::number(::getgid());
    // Sorted by name, as the Python script prints them. A link counts with its own owner.
    const QByteArray expected = "named 0/0\nsub " + ours + "\nsub/f.txt " + ours + "\nsub/l " + ours + '\n';
    if (hasTool(QStringLiteral("python3"))) {
        const ToolResult py = run(QStringLiteral("python3"),
                                  {QStringLiteral("-c"),
                                   QStringLiteral("import tarfile,sys\n"
                                                  "for m in sorted(tarfile.open(sys.argv[1]), key=lambda m: m.name):\n"
                                                  "    print('%s %d/%d' % (m.name, m.uid, m.gid))"),
                                   archive});
        QCOMPARE(py.out, expected);
    }
    const ToolResult listed =
        run(QStringLiteral("tar"), {QStringLiteral("--numeric-owner"), QStringLiteral("-tvf"), archive});
    QVERIFY2(listed.ok() && listed.err.isEmpty(), listed.err.constData());
    QVERIFY(listed.out.contains(' ' + ours + ' '));
}

void TarTest::writeLegacyLzma_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("tar.lzma") << QStringLiteral("x.tar.lzma");
    QTest::newRow("tlz") << QStringLiteral("x.tlz");
}

// The older .lzma format has to be chosen from the name, for the long suffix and the short one,
// and kept when the archive is packed again after an append.
void TarTest::writeLegacyLzma()
{
    QFETCH(QString, name);
    LUM_REQUIRE_TOOL("xz");
    QTemporaryDir work(path(QStringLiteral("lzma-XXXXXX")));
    const QString file = work.filePath(name);
    {
        LumTar tar(file);
        QVERIFY(tar.open(QIODevice::WriteOnly));
        QVERIFY(tar.writeFile(QStringLiteral("a.txt"), "legacy\n"));
        QVERIFY(tar.close());
    }
    // appending keeps the format
    {
        LumTar tar(file);
        QVERIFY(tar.open(QIODevice::ReadWrite));
        QVERIFY(tar.writeFile(QStringLiteral("b.txt"), "more\n"));
        QVERIFY(tar.close());
    }
    // With the format fixed, xz does not accept its own newer container here, so the check fails
    // if the wrong one was written.
    const ToolResult test = run(QStringLiteral("xz"), {QStringLiteral("--format=lzma"), QStringLiteral("-t"), file});
    QVERIFY2(test.ok(), test.err.constData());
    QCOMPARE(shell(QStringLiteral("xz --format=lzma -dc '%1' | tar -xOf - b.txt").arg(file)), QByteArray("more\n"));
    LumTar tar(file);
    QVERIFY(tar.open(QIODevice::ReadOnly));
    QCOMPARE(tar.directory()->file(QStringLiteral("a.txt"))->data(), QByteArray("legacy\n"));
}

void TarTest::canceledAddKeepsTarget_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::newRow("tar") << QStringLiteral(".tar");
    QTest::newRow("gzip") << QStringLiteral(".tar.gz");
    QTest::newRow("zstd") << QStringLiteral(".tar.zst");
    QTest::newRow("xz") << QStringLiteral(".tar.xz");
}

// The file is 1 MiB of data, so progress is reported while it is being added and there is a point
// at which to stop.
void TarTest::canceledAddKeepsTarget()
{
    // A cancel inside addLocalDirectory fails close(); the old archive,
    // written by name, stays byte for byte.
    QFETCH(QString, suffix);
    QTemporaryDir work(path(QStringLiteral("cancel-XXXXXX")));
    const QString source = work.filePath(QStringLiteral("src"));
    QVERIFY(QDir().mkpath(source));
    QFile big(source + QStringLiteral("/big"));
    QVERIFY(big.open(QIODevice::WriteOnly));
    QVERIFY(big.write(QByteArray(1 << 20, 'x')) == 1 << 20);
    big.close();
    const QString target = work.filePath(QStringLiteral("old") + suffix);
    {
        LumTar old(target);
        QVERIFY(old.open(QIODevice::WriteOnly));
        QVERIFY(old.writeFile(QStringLiteral("kept"), QByteArrayView("old\n")));
        QVERIFY(old.close());
    }
    QFile before(target);
    QVERIFY(before.open(QIODevice::ReadOnly));
    const QByteArray oldBytes = before.readAll();
    before.close();

    LumTar tar(target);
    // Goes on as long as nothing is done yet and stops at the first report of real progress.
    tar.setProgressHandler([](qint64 done, qint64) { return done == 0; });
    QVERIFY(tar.open(QIODevice::WriteOnly));
    QVERIFY(!tar.addLocalDirectory(source, QStringLiteral("src")));
    QCOMPARE(tar.error(), LumArchive::CanceledError);
    QVERIFY(!tar.close());
    // Closing must not replace the error with another one: the caller should still see that the
    // operation was cancelled.
    QCOMPARE(tar.error(), LumArchive::CanceledError);
    QFile after(target);
    QVERIFY(after.open(QIODevice::ReadOnly));
    QCOMPARE(after.readAll(), oldBytes);
    // The old archive is the only file left, so no partial new one remains under another name.
    QCOMPARE(QDir(work.path()).entryList(QDir::Files), QStringList{QStringLiteral("old") + suffix});
}

void TarTest::writeThreadsKeepBytes_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("tool");
    QTest::addColumn<int>("megabytes"); // several blocks of the codec
    // Sized by codec so that the data is split into several pieces; with a single one, more
    // threads would have nothing to share.
    QTest::newRow("gzip") << QStringLiteral("t.tar.gz") << QStringLiteral("gzip") << 2;
    QTest::newRow("bzip2") << QStringLiteral("t.tar.bz2") << QStringLiteral("bzip2") << 3;
    QTest::newRow("zstd") << QStringLiteral("t.tar.zst") << QStringLiteral("zstd") << 9;
    QTest::newRow("xz") << QStringLiteral("t.tar.xz") << QStringLiteral("xz") << 9;
}

// The archive's thread count and pool reach the codec: the bytes stay the
// same for 1, 2 and 8 threads, appending included, and the tool accepts
// them.
void TarTest::writeThreadsKeepBytes()
{
    QFETCH(QString, name);
    QFETCH(QString, tool);
    QFETCH(int, megabytes);
    if (!hasTool(tool)) {
        QSKIP("needs the tool of the row");
    }
    QTemporaryDir work(path(QStringLiteral("threads-XXXXXX")));
    // numbered lines, then zeros, so that the slow codecs are quick on the
    // large rows
    QByteArray data;
    // Text with a running number up to 2 MiB. The resize that follows fills the remainder with
    // zeros, and the text at the end shows whether the last piece is complete.
    for (int line = 0; data.size() < 2 * 1024 * 1024; ++line) {
        data.append("line ").append(QByteArray::number(line)).append(" of the thread test\n");
    }
    data.resize(megabytes * 1024 * 1024, '\0');
    data.append("the end\n");
    QThreadPool pool;
    QByteArray first;
    // One thread gives the reference bytes. Eight threads use a pool supplied by the caller, the
    // other counts do without.
    for (int threads : {1, 2, 8}) {
        const QString file = work.filePath(QString::number(threads) + QLatin1Char('-') + name);
        {
            LumTar tar(file);
            tar.setThreadCount(threads);
            if (threads == 8) {
                tar.setThreadPool(&pool);
            }
            QVERIFY(tar.open(QIODevice::WriteOnly));
            // A fixed time is passed because an invalid one would store the clock's, and the files
            // of two rounds would then differ.
            QVERIFY(tar.writeFile(QStringLiteral("big.txt"), data, 0100644, QString(), QString(), QDateTime(),
                                  QDateTime::fromSecsSinceEpoch(FixedTime)));
            QVERIFY(tar.close());
        }
        {
            LumTar tar(file);
            tar.setThreadCount(threads);
            QVERIFY2(tar.open(QIODevice::ReadWrite), qPrintable(tar.errorString()));
            QVERIFY(tar.writeFile(QStringLiteral("more.txt"), data.left(1000), 0100644, QString(), QString(),
                                  QDateTime(), QDateTime::fromSecsSinceEpoch(FixedTime)));
            QVERIFY(tar.close());
        }
        QByteArray bytes = readFile(file);
        if (name.endsWith(QLatin1String(".gz"))) {
            // Bytes 4 to 7 of a gzip header hold the time of compression, which can change between
            // rounds.
            bytes.replace(4, 4, QByteArray(4, '\0')); // the header's time of writing
        }
        if (first.isEmpty()) {
            first = bytes;
        } else {
            QVERIFY2(bytes == first, qPrintable(QStringLiteral("%1 threads wrote other bytes").arg(threads)));
        }
    }
    const QString file = work.filePath(QStringLiteral("1-") + name);
    // One file is enough for the tool, since the others were found to have the same bytes.
    const ToolResult test = run(tool, {QStringLiteral("-t"), file});
    QVERIFY2(test.ok(), test.err.constData());
    LumTar tar(file);
    // Written with one thread and read with eight: the number is a matter of the reader and not of
    // the file.
    tar.setThreadCount(8);
    QVERIFY(tar.open(QIODevice::ReadOnly));
    QCOMPARE(tar.directory()->file(QStringLiteral("big.txt"))->data(), data);
    QCOMPARE(tar.directory()->file(QStringLiteral("more.txt"))->data(), data.left(1000));
}

namespace {

// Counts the seeks of the file it reads.
class SeekCountingFile : public QFile
{
public:
    using QFile::QFile;
    // seek is virtual, so calls made through the QIODevice interface are counted as well.
    bool seek(qint64 pos) override
    {
        ++seeks;
        return QFile::seek(pos);
    }
    // Public so that the test can read it after the archive has been opened.
    int seeks = 0;
};

} // namespace

// Listing a plain tar reads its headers and jumps over the data: small
// members within the read-ahead cost no seek, a large one a single seek for
// its data and padding together.
void TarTest::openSeeksOncePerLargeMember()
{
    QTemporaryDir work(path(QStringLiteral("seeks-XXXXXX")));
    const QString file = work.filePath(QStringLiteral("s.tar"));
    {
        LumTar tar(file);
        QVERIFY(tar.open(QIODevice::WriteOnly));
        // Small members of two blocks each: the next header lies close behind, so it is likely to
        // be in memory already.
        for (int i = 0; i < 20; ++i) {
            QVERIFY(tar.writeFile(QStringLiteral("small%1").arg(i), QByteArray(100 + i, 's')));
        }
        for (int i = 0; i < 10; ++i) {
            QVERIFY(tar.writeFile(QStringLiteral("large%1").arg(i), QByteArray(300000 + i, 'l')));
        }
        QVERIFY(tar.close());
    }
    SeekCountingFile device(file);
    LumTar tar(&device);
    QVERIFY(tar.open(QIODevice::ReadOnly));
    QCOMPARE(flatten(tar.directory()).size(), 30);
    // Ten large members allow ten seeks. The small ones must add none, or the total would exceed
    // eleven.
    QVERIFY2(device.seeks <= 10 + 1, qPrintable(QString::number(device.seeks))); // and the one at the end
    // Reading an entry after the count also shows that the offsets noted while listing are right.
    QCOMPARE(tar.directory()->file(QStringLiteral("large9"))->data(), QByteArray(300009, 'l'));
}

// Four codecs with three limits make twelve rows. The files together have at least 420000 bytes,
// so a limit of 150 KiB can keep just a part of them.
void TarTest::readCompressedInOnePass_data()
{
    QTest::addColumn<QString>("flag");
    QTest::addColumn<qint64>("cacheLimit");
    const QList<std::pair<const char *, const char *>> codecs = {
        {"gzip", "-z"}, {"zstd", "--zstd"}, {"xz", "-J"}, {"bzip2", "-j"}};
    for (const auto &[codec, flag] : codecs) {
        QTest::addRow("%s, all in memory", codec) << QString::fromLatin1(flag) << LumTarStream::DefaultCacheLimit;
        QTest::addRow("%s, part in memory", codec) << QString::fromLatin1(flag) << qint64(150 * 1024);
        QTest::addRow("%s, nothing in memory", codec) << QString::fromLatin1(flag) << qint64(0);
    }
}

// Read-only, a compressed tar is listed in one pass through the decoder and
// read without a temporary copy: in archive order, backwards, two devices
// in turn and extracted on one or many threads, every entry reads as GNU
// tar wrote it, whatever part of it stayed in memory.
void TarTest::readCompressedInOnePass()
{
    QFETCH(QString, flag);
    QFETCH(qint64, cacheLimit);
    LUM_REQUIRE_TOOL("tar");
    QTemporaryDir work(path(QStringLiteral("onepass-XXXXXX")));
    QList<Item> items;
    for (int i = 0; i < 6; ++i) {
        QByteArray data;
        // File i has at least 20000 * (i + 1) bytes, and the numbers in it grow by i + 3, so no
        // two files share their contents.
        for (int line = 0; data.size() < 20000 * (i + 1); ++line) {
            data.append(QByteArray::number(line * (i + 3))).append(i % 2 ? '\n' : ' ');
        }
        items.append({QStringLiteral("src/f%1.txt").arg(i), 'f', data, 0644});
    }
    items.append({QStringLiteral("src/empty"), 'f', QByteArray(), 0600});
    QVERIFY(makeTree(work.path(), items));
    // The suffix says nothing about the compression, so it has to be found from the contents.
    const QString archive = work.filePath(QStringLiteral("a.tar.x"));
    const ToolResult made =
        run(QStringLiteral("tar"), {flag, QStringLiteral("-cf"), archive, QStringLiteral("src")}, work.path());
    QVERIFY2(made.ok(), made.err.constData());

    const qint64 oldLimit = LumTarStream::cacheLimit();
    // The limit belongs to the class and not to one archive. It must be set before the archive is
    // opened and restored afterwards, also when a check returns early, or later tests would run
    // with it.
    LumTarStream::setCacheLimit(cacheLimit);
    const auto restore = qScopeGuard([oldLimit] { LumTarStream::setCacheLimit(oldLimit); });
    LumTar tar(archive);
    QVERIFY(tar.open(QIODevice::ReadOnly));
    // No file device means that the archive is neither read in place nor copied to a temporary
    // file.
    QVERIFY(!qobject_cast<QFileDevice *>(tar.device()));
    const auto entries = flatten(tar.directory());
    QCOMPARE(entries.size(), items.size() + 1); // and src itself
    const auto fileOf = [&](const Item &item) { return tar.directory()->file(item.path); };
    for (const Item &item : items) {
        QCOMPARE(fileOf(item)->data(), item.data);
    }
    // Backwards, each file lies before the one read last, so a decoder that only moves forward has
    // to begin again unless the data was kept.
    for (auto it = items.crbegin(); it != items.crend(); ++it) {
        QCOMPARE(fileOf(*it)->data(), it->data);
    }

    // two devices read in turn, the later one first
    std::unique_ptr<QIODevice> late(fileOf(items.at(5))->createDevice());
    std::unique_ptr<QIODevice> early(fileOf(items.at(1))->createDevice());
    QVERIFY(late && early);
    QByteArray lateBytes, earlyBytes;
    // The devices take turns with different amounts, so each has to keep its own position while
    // the other one moves the decoder.
    while (!late->atEnd() || !early->atEnd()) {
        lateBytes += late->read(7000);
        earlyBytes += early->read(5000);
    }
    QCOMPARE(lateBytes, items.at(5).data);
    QCOMPARE(earlyBytes, items.at(1).data);
    // Goes back after the device has reached its end.
    QVERIFY(late->seek(100));
    QCOMPARE(late->read(50), items.at(5).data.mid(100, 50));

    // Extraction is repeated with several threads, which read from the same compressed archive at
    // the same time.
    for (int threads : {1, 8}) {
        tar.setThreadCount(threads);
        const QString dest = work.filePath(QStringLiteral("out%1").arg(threads));
        QVERIFY(tar.directory()->copyTo(dest));
        for (const Item &item : items) {
            QCOMPARE(readFile(dest + QLatin1Char('/') + item.path), item.data);
        }
    }
}

void TarTest::gzipWholeMatchesStreaming_data()
{
    QTest::addColumn<QString>("variant");
    for (const char *variant : {"one member", "named", "header crc", "wrong header crc", "two members",
                                "trailing bytes", "wrong crc", "wrong size", "cut"}) {
        QTest::newRow(variant) << QString::fromLatin1(variant);
    }
}

namespace {

// The lowest byte comes first, as gzip stores its numbers: 0x1234 in two bytes gives 34 12.
QByteArray littleEndian(quint32 value, int bytes)
{
    QByteArray out;
    for (int i = 0; i < bytes; ++i) {
        out.append(char(value >> (8 * i)));
    }
    return out;
}

// What a LumTar makes of an archive: the open's error, or every file's bytes.
QMap<QString, QByteArray> readTar(const QString &fileName, int threads)
{
    LumTar tar(fileName);
    tar.setThreadCount(threads);
    if (!tar.open(QIODevice::ReadOnly)) {
        // The error becomes an entry of the map, so two ways of reading can be compared with one
        // call whether they succeed or fail.
        return {{QStringLiteral("error"), QByteArray::number(int(tar.error())) + ' ' + tar.errorString().toUtf8()}};
    }
    QMap<QString, QByteArray> result;
    const auto entries = flatten(tar.directory());
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        if (it.value()->isFile()) {
            result.insert(it.key(), static_cast<const LumArchiveFile *>(it.value())->data());
        }
    }
    return result;
}

} // namespace

// A gzip file of one member that fits in memory is decoded in one call;
// anything else is left to the streaming decoder. Either way an archive
// reads as it does on one thread with nothing kept in memory, which
// streams throughout with zlib.
void TarTest::gzipWholeMatchesStreaming()
{
    QFETCH(QString, variant);
    LUM_REQUIRE_TOOL("tar");
    QTemporaryDir work(path(QStringLiteral("whole-XXXXXX")));
    QVERIFY(writeFile(work.filePath(QStringLiteral("src/a.txt")), QByteArray(30000, 'a') + randomBytes(20000, 4)));
    QVERIFY(writeFile(work.filePath(QStringLiteral("src/b.bin")), randomBytes(70000, 5)));
    // With -n gzip stores neither name nor time, so the header is the bare ten bytes and the
    // variants can insert fields right after it.
    shell(QStringLiteral("tar -cf plain.tar src && gzip -n -c plain.tar > one.tar.gz"), work.path());
    const QByteArray gz = readFile(work.filePath(QStringLiteral("one.tar.gz")));
    QVERIFY(gz.size() > 100);
    constexpr char nameFlag = 0x08;
    constexpr char headerCrcFlag = 0x02;
    QByteArray file = gz;
    if (variant == QLatin1String("named")) {
        // The name and its NUL go between the fixed header and the compressed data. Without the
        // flag set below they would be taken for data.
        file = gz.left(10) + "a.tar" + '\0' + gz.mid(10);
        file[3] = char(file.at(3) | nameFlag);
    } else if (variant.contains(QLatin1String("header crc"))) {
        QByteArray header = gz.left(10);
        header[3] = char(header.at(3) | headerCrcFlag);
        // The header checksum is the lower 16 bits of the CRC-32 over the header bytes, flags
        // included, so the flag must be set before it is computed. The wrong variant differs in
        // one bit.
        const quint32 crc = LumTest::crc32(header) ^ (variant.startsWith(QLatin1String("wrong")) ? 1 : 0);
        file = header + littleEndian(crc, 2) + gz.mid(10);
    } else if (variant == QLatin1String("two members")) {
        // halves of one size: the first member alone decodes to the size
        // that the file's last trailer names
        shell(QStringLiteral("half=$(($(stat -c %s plain.tar) / 2)); head -c $half plain.tar | gzip -n > two.tar.gz && "
                             "tail -c +$((half + 1)) plain.tar | gzip -n >> two.tar.gz"),
              work.path());
        file = readFile(work.filePath(QStringLiteral("two.tar.gz")));
    } else if (variant == QLatin1String("trailing bytes")) {
        // Bytes behind the trailer that do not begin another gzip member.
        file = gz + "trailing";
    } else if (variant == QLatin1String("wrong crc")) {
        // The last eight bytes are the CRC-32 of the contents and then their length, four bytes
        // each. This changes the first byte of the CRC.
        file[gz.size() - 8] = char(file.at(gz.size() - 8) ^ 1);
    } else if (variant == QLatin1String("wrong size")) {
        file.chop(4);
        // The length is replaced by one that is 512 too small, while data and CRC stay right.
        file += littleEndian(quint32(readFile(work.filePath(QStringLiteral("plain.tar"))).size() - 512), 4);
    } else if (variant == QLatin1String("cut")) {
        // Removes the trailer and the last twelve bytes before it.
        file.chop(20);
    }
    const QString archive = work.filePath(QStringLiteral("a.tar.gz"));
    QVERIFY(writeFile(archive, file));

    // Read with the default limit before it is set to 0 below, so that the file may be decoded in
    // one call.
    const QMap<QString, QByteArray> whole = readTar(archive, 1);
    const QMap<QString, QByteArray> wholeThreaded = readTar(archive, 8);
    const qint64 oldLimit = LumTarStream::cacheLimit();
    LumTarStream::setCacheLimit(0);
    const auto restore = qScopeGuard([oldLimit] { LumTarStream::setCacheLimit(oldLimit); });
    const QMap<QString, QByteArray> streamed = readTar(archive, 1);
    QCOMPARE(whole, streamed);
    QCOMPARE(wholeThreaded, streamed);
    QCOMPARE(readTar(archive, 8), streamed);
    // The comparisons above would also hold if all ways failed alike. For the two intact variants
    // the contents are checked as well.
    if (variant == QLatin1String("one member") || variant == QLatin1String("named")) {
        QCOMPARE(whole.value(QStringLiteral("src/b.bin")), randomBytes(70000, 5));
    }
}

void TarTest::compressedProgressAndCancel_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("gzip") << QStringLiteral("p.tar.gz");
    QTest::newRow("zstd") << QStringLiteral("p.tar.zst");
    QTest::newRow("xz") << QStringLiteral("p.tar.xz");
}

// Opening a compressed tar (decoding) and closing one appended to (coding
// the new archive) report their progress up to the total; a handler that
// says stop fails the call with CanceledError, the file stays as it was and
// no temporary file is left.
void TarTest::compressedProgressAndCancel()
{
    QFETCH(QString, name);
    QTemporaryDir work(path(QStringLiteral("progress-XXXXXX")));
    const QString tempDir = work.filePath(QStringLiteral("tmp"));
    QVERIFY(QDir().mkpath(tempDir));
    const QByteArray oldTemp = qgetenv("TMPDIR");
    // Temporary files now go to a directory of the test's own, where a forgotten one can be seen.
    // The guard puts the old value back, or removes the variable if there was none.
    qputenv("TMPDIR", QFile::encodeName(tempDir));
    const auto restore = qScopeGuard([oldTemp] {
        if (oldTemp.isEmpty()) {
            qunsetenv("TMPDIR");
        } else {
            qputenv("TMPDIR", oldTemp);
        }
    });
    const QString file = work.filePath(name);
    QByteArray data;
    for (int line = 0; data.size() < 3 * 1024 * 1024; ++line) {
        // The products taken modulo 100003 give numbers without a simple pattern, so the
        // compressed file stays large enough for several progress reports.
        data.append(QByteArray::number(qint64(line) * 7919 % 100003)).append('\n');
    }
    {
        LumTar tar(file);
        QVERIFY(tar.open(QIODevice::WriteOnly));
        QVERIFY(tar.writeFile(QStringLiteral("a.txt"), data));
        QVERIFY(tar.close());
    }
    const QByteArray original = readFile(file);
    // Progress is measured in bytes of the compressed file, so its size is the expected total.
    const qint64 total = original.size();

    for (QIODevice::OpenMode mode : {QIODevice::ReadOnly, QIODevice::ReadWrite}) {
        // reported up to the total
        LumTar tar(file);
        qint64 last = -1;
        int calls = 0;
        tar.setProgressHandler([&](qint64 done, qint64 all) {
            ++calls;
            last = done;
            // A report with another total returns false, which cancels the open and fails the
            // test.
            return all == total;
        });
        QVERIFY(tar.open(mode));
        QVERIFY(calls > 1);
        QCOMPARE(last, total);
        tar.close();

        // stopped half-way
        tar.setProgressHandler([&](qint64 done, qint64) { return done < total / 2; });
        QVERIFY(!tar.open(mode));
        QCOMPARE(tar.error(), LumArchive::CanceledError);
        tar.close();
        QCOMPARE(readFile(file), original);
        // A copy that was begun before the stop must be gone as well.
        QCOMPARE(QDir(tempDir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    }

    // stopped while the appended archive is coded: the old one stays
    {
        LumTar tar(file);
        QVERIFY(tar.open(QIODevice::ReadWrite));
        QVERIFY(tar.writeFile(QStringLiteral("b.txt"), data.left(100000)));
        bool closing = false;
        // The handler lets everything pass until the flag is set, so the stop happens in close()
        // and not in a call before it.
        tar.setProgressHandler([&](qint64 done, qint64 all) { return !closing || done < all / 2; });
        closing = true;
        QVERIFY(!tar.close());
        QCOMPARE(tar.error(), LumArchive::CanceledError);
    }
    // The new archive was half coded when the stop came; the file under the archive's name is
    // still the old one.
    QCOMPARE(readFile(file), original);
    QCOMPARE(QDir(tempDir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

// Runs the tests with a QCoreApplication, so no display is needed. The .moc file is included
// because the class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(TarTest)
#include "tst_tar.moc"

#ifndef LUM_TESTUTIL_TAR_H
#define LUM_TESTUTIL_TAR_H

// Helpers shared by the tar test programs: the sample trees the peers and
// we archive, crafted header blocks and records, and reading back.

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

namespace LumTest {

// One item of a source tree on disk.
struct Item {
    QString path;
    char type; // 'f' file, 'd' directory, 'l' symbolic link, 'h' hard link
    QByteArray data; // file contents or link target
    mode_t mode;
};

inline const qint64 FixedTime = 1600000000;

inline QString longComponent(int length, QChar c)
{
    return QString(length, c);
}

// Sources for the tool-written archives. Formats that cannot store long
// names or link targets get the trees they can hold.
inline QList<Item> sourceItems(const QString &kind)
{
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
    if (kind == QLatin1String("v7")) {
        return items;
    }
    // up to 255 bytes through the ustar prefix, which is UTF-8 like the name
    const QString deep = QString::fromUtf8("\xc3\xa9") + longComponent(59, QLatin1Char('d')) + QLatin1Char('/')
        + longComponent(60, QLatin1Char('e'));
    items.append({deep, 'd', QByteArray(), 0755});
    items.append({deep + QLatin1Char('/') + longComponent(90, QLatin1Char('f')), 'f', "deep file\n", 0644});
    items.append({QString::fromUtf8("gr\xc3\xbc\xc3\x9f"
                                    "e.txt"),
                  'f', "non-ascii\n", 0644});
    if (kind == QLatin1String("ustar")) {
        return items;
    }
    const QString longName =
        QString::fromUtf8("\xc3\xa4") + longComponent(150, QLatin1Char('n')) + QString::fromUtf8("\xc3\xb6");
    items.append({longName, 'f', "long non-ascii name\n", 0644});
    items.append({QStringLiteral("longlink"), 'l',
                  (deep + QLatin1Char('/') + longComponent(90, QLatin1Char('f'))).toUtf8(), 0777});
    items.append({QStringLiteral("longdir-") + longComponent(120, QLatin1Char('x')), 'd', QByteArray(), 0700});
    return items;
}

inline bool makeTree(const QString &root, const QList<Item> &items)
{
    QDir().mkpath(root);
    for (const Item &item : items) {
        const QString path = root + QLatin1Char('/') + item.path;
        const QByteArray local = QFile::encodeName(path);
        switch (item.type) {
        case 'd':
            QDir().mkpath(path);
            break;
        case 'f':
            if (!writeFile(path, item.data)) {
                return false;
            }
            break;
        case 'l':
            if (::symlink(item.data.constData(), local.constData()) != 0) {
                return false;
            }
            break;
        case 'h':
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
        const QByteArray local = QFile::encodeName(root + QLatin1Char('/') + it->path);
        if (it->type != 'l' && it->type != 'h') {
            ::chmod(local.constData(), it->mode);
        }
        const struct timespec times[2] = {{FixedTime, 0}, {FixedTime, 0}};
        ::utimensat(AT_FDCWD, local.constData(), times, AT_SYMLINK_NOFOLLOW);
    }
    return true;
}

inline QString strippedDot(QString path)
{
    while (path.startsWith(QLatin1String("./"))) {
        path.remove(0, 2);
    }
    return path;
}

// Compares the archive's tree with the sources that went in.
inline void compareWithItems(const LumArchiveDirectory *root, const QList<Item> &items)
{
    const auto entries = flatten(root);
    QStringList hardLinkNames;
    for (const Item &item : items) {
        if (item.type == 'h') {
            hardLinkNames.append(item.path);
        }
    }
    for (const Item &item : items) {
        const LumArchiveEntry *e = entries.value(item.path);
        QVERIFY2(e, qPrintable(QStringLiteral("missing ") + item.path));
        QCOMPARE(e->date().toSecsSinceEpoch(), FixedTime);
        switch (item.type) {
        case 'd':
            QVERIFY2(e->isDirectory(), qPrintable(item.path));
            QCOMPARE(e->permissions() & 07777, item.mode);
            break;
        case 'f': {
            QVERIFY2(e->isFile(), qPrintable(item.path));
            if (!e->symLinkTarget().isEmpty()) {
                // the writer met the hard link's other name first
                QVERIFY(e->isHardLink() && !e->isSymLink());
                QVERIFY2(hardLinkNames.contains(strippedDot(e->symLinkTarget())), qPrintable(item.path));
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
            if (e->symLinkTarget().isEmpty()) {
                const Item *other = nullptr;
                for (const Item &i : items) {
                    if (i.path == QString::fromUtf8(item.data)) {
                        other = &i;
                    }
                }
                QCOMPARE(f->data(), other->data);
            } else {
                QVERIFY2(e->isHardLink() && !e->isSymLink(), qPrintable(item.path));
                QCOMPARE(f->size(), qint64(0));
                QCOMPARE(strippedDot(e->symLinkTarget()), QString::fromUtf8(item.data));
            }
            break;
        }
        }
    }
}

struct Compression {
    const char *suffix;
    const char *command; // filter from stdin to stdout
};

inline const Compression compressions[] = {
    {".tar", "cat"},      {".tar.gz", "gzip -c"},   {".tar.bz2", "bzip2 -c"},
    {".tar.xz", "xz -c"}, {".tar.lzma", "lzma -c"}, {".tar.zst", "zstd -q -c"},
};

// A header block built by hand, with a valid checksum.
inline QByteArray header(const QByteArray &name, char typeflag, qint64 size,
                         const QByteArray &magic = "ustar\0"
                                                   "00",
                         const QByteArray &linkName = QByteArray())
{
    QByteArray block(512, '\0');
    std::memcpy(block.data(), name.constData(), size_t(qMin<qsizetype>(100, name.size())));
    std::memcpy(block.data() + 100, "0000644", 7);
    std::memcpy(block.data() + 124, QByteArray::number(size, 8).rightJustified(11, '0').constData(), 11);
    std::memcpy(block.data() + 136, "13727410000", 11); // 1600000000
    block[156] = typeflag;
    std::memcpy(block.data() + 157, linkName.constData(), size_t(qMin<qsizetype>(100, linkName.size())));
    std::memcpy(block.data() + 257, magic.constData(), size_t(qMin<qsizetype>(8, magic.size())));
    std::memcpy(block.data() + 148, "        ", 8);
    uint sum = 0;
    for (char c : std::as_const(block)) {
        sum += uchar(c);
    }
    std::memcpy(block.data() + 148, QByteArray::number(sum, 8).rightJustified(6, '0').constData(), 6);
    block[154] = '\0';
    return block;
}

inline QByteArray entryBlocks(const QByteArray &name, const QByteArray &data, char typeflag = '0')
{
    return header(name, typeflag, data.size()) + padded(data);
}

// Standard checksum of a header block: the field counted as spaces.
inline uint standardChecksum(const QByteArray &block)
{
    uint sum = 0;
    for (int i = 0; i < 512; ++i) {
        sum += (i >= 148 && i < 156) ? uint(' ') : uint(uchar(block.at(i)));
    }
    return sum;
}

inline QByteArray randomBytes(int size, quint32 seed)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) {
        seed = seed * 1103515245u + 12345u;
        data[i] = char(seed >> 23);
    }
    return data;
}

// A pax extended header ('x', 'g' or 'X') holding the records.
inline QByteArray paxHeader(const QList<QPair<QByteArray, QByteArray>> &records, char typeflag = 'x')
{
    QByteArray data;
    for (const auto &record : records) {
        data += paxRecord(record.first, record.second);
    }
    return entryBlocks("PaxHeaders/x", data, typeflag);
}

// Everything a device gives until it ends (ok) or fails (!ok).
// What opening a tar with a thread count gives: the result, the failure
// and, when it opened, every entry as "path size hash" of the bytes it reads.
struct TarListing {
    bool opened = false;
    int error = 0;
    QString errorString;
    QStringList entries;
};

inline QString listingLine(const QString &path, const QByteArray &data)
{
    return QStringLiteral("%1 %2 %3").arg(path).arg(data.size()).arg(qHash(data));
}

inline TarListing listTar(const QString &fileName, int threads)
{
    TarListing result;
    LumTar tar(fileName);
    tar.setThreadCount(threads);
    result.opened = tar.open(QIODevice::ReadOnly);
    result.error = int(tar.error());
    result.errorString = tar.errorString();
    if (result.opened) {
        const auto entries = flatten(tar.directory());
        for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
            const auto *file = it.value()->isFile() ? static_cast<const LumArchiveFile *>(it.value()) : nullptr;
            result.entries.append(listingLine(it.key(), file ? file->data() : QByteArray()));
        }
    }
    return result;
}

// The listing on one thread and on four are the same, and the first says
// error (a LumArchive::Error); returns the one-thread listing.
inline TarListing sameListingOnThreads(const QString &fileName, int error)
{
    const TarListing one = listTar(fileName, 1);
    const TarListing four = listTar(fileName, 4);
    [&] {
        QCOMPARE(one.error, error);
        QCOMPARE(one.opened, error == LumArchive::NoError);
        QCOMPARE(four.opened, one.opened);
        QCOMPARE(four.error, one.error);
        QCOMPARE(four.errorString, one.errorString);
        QCOMPARE(four.entries, one.entries);
    }();
    return one;
}

inline QByteArray readAll(QIODevice *device, bool *ok)
{
    QByteArray result;
    char buffer[7000]; // not a multiple of the block size
    for (;;) {
        const qint64 n = device->read(buffer, sizeof buffer);
        if (n <= 0) {
            *ok = n == 0;
            return result;
        }
        result.append(buffer, n);
    }
}

inline QByteArray readThroughDevice(const LumArchiveFile *file, bool *ok)
{
    std::unique_ptr<QIODevice> device(file->createDevice());
    *ok = false;
    return device ? readAll(device.get(), ok) : QByteArray();
}

// The modification time and permission bits of a file on disk.
struct DiskMeta {
    qint64 mtime = -1;
    mode_t mode = 0;
};

inline DiskMeta diskMeta(const QString &path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
        return {};
    }
    return {qint64(st.st_mtime), mode_t(st.st_mode & 07777)};
}

// Members of random bytes, so that the compressed file is about as long as
// the tar in it and a cut falls where it is meant to.
inline QList<QByteArray> cutFixtureMembers()
{
    return {randomBytes(30000, 7), randomBytes(40000, 8), randomBytes(200000, 9)};
}

// The members m0, m1 and m2 of cutFixtureMembers() in dir/src, packed into
// dir/name by the tar command line create ("tar -czf", say); returns the path.
inline QString packCutFixture(const QString &dir, const QString &create, const QString &name)
{
    const QList<QByteArray> members = cutFixtureMembers();
    for (int i = 0; i < members.size(); ++i) {
        if (!writeFile(dir + QStringLiteral("/src/m%1").arg(i), members.at(i))) {
            return QString();
        }
    }
    const QString archive = dir + QLatin1Char('/') + name;
    shell(QStringLiteral("%1 '%2' -C src m0 m1 m2").arg(create, archive), dir);
    return archive;
}

// The scratch folder of a tar test program; prepare() checks the peer tools.
class TarFixture
{
protected:
    void prepare()
    {
        QVERIFY(m_dir.isValid());
        const QString missing = missingTool({"tar", "bsdtar", "python3", "gzip", "bzip2", "xz", "lzma", "zstd"});
        if (!missing.isEmpty()) {
            QFAIL(qPrintable(QStringLiteral("missing tool ") + missing));
        }
    }
    QString path(const QString &name) const { return m_dir.filePath(name); }

    QTemporaryDir m_dir;
};

} // namespace LumTest

#endif

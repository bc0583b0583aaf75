/*
 * Reads a compiled Qt resource file into an archive's tree of directories and files, and decodes
 * compressed resources when they are read. LumRcc::openArchive() runs readHeader(), which sets the
 * offsets and the node count, and then walk(), which relies on them and turns nodes into entries
 * through readNode(), readName() and addFile(). Opening looks at declared sizes and decodes
 * nothing. A LumRccFileEntry remembers where its bytes lie and, for compressed data, hands out a
 * LumRccDataDevice with a decoder of its own. These devices share the archive's device and its
 * position, so reads seek first.
 */
#include "lumrcc.h"
#include "lumarchive_debug_p.h"
#include "lumarchive_p.h"
#include "lumcodecs_p.h"
#include "lumrcc_p.h"

#include <QBitArray>
#include <QCoreApplication>
#include <QLocale>
#include <QtEndian>

#include <zstd.h>

#include <algorithm>

namespace {

// The layout rcc writes, all numbers big-endian: "qres", the version, the
// offsets of the tree, the data and the names, and from version 3 on the
// flags of the whole file.
constexpr qint64 HeaderSize = 20;
constexpr qint64 HeaderSizeV3 = 24;
// Tree nodes: name offset, flags, then a folder's child count and first
// child, or a file's territory, language and data offset; from version 2
// on the time of the last change in milliseconds.
constexpr qint64 NodeSizeV1 = 14;
constexpr qint64 NodeSizeV2 = 22;
constexpr quint16 CompressedFlag = 0x01;
constexpr quint16 DirectoryFlag = 0x02;
constexpr quint16 CompressedZstdFlag = 0x04;
// Entry trees are walked by recursion elsewhere (copying, deleting), and
// no real resource file nests anywhere near this deep.
constexpr int MaxDepth = 2500;
// What all entries may claim: see lumrcc.h.
constexpr qint64 ClaimRatio = 1032;
constexpr qint64 ClaimFloor = qint64(256) << 20;
constexpr qint64 InputChunk = 64 * 1024;
// The longest zstd frame header, which holds the decoded size.
constexpr qint64 ZstdFrameHeaderMax = 18;

// Names are cut at a NUL, as the C strings of other formats are, and must
// then name one entry of one directory.
bool usableName(QString *name)
{
    const qsizetype nul = name->indexOf(QChar(0));
    if (nul >= 0) {
        name->truncate(nul);
    }
    // walk() joins names with "/" into paths, so a name that holds one, or that means the folder
    // itself or its parent, would point elsewhere than its place in the tree. "a.txt", NUL, "b"
    // arrives here as "a.txt"; a name that starts with a NUL arrives empty and is refused.
    return !name->isEmpty() && *name != QLatin1String(".") && *name != QLatin1String("..")
        && !name->contains(QLatin1Char('/'));
}

// One tree node in host byte order. Which fields count depends on DirectoryFlag: readNode() fills
// either the child range or the locale and data offset, and the other group keeps its zeros.
// nameOffset counts from namesStart and dataOffset from dataStart.
struct Node {
    quint32 nameOffset = 0;
    quint16 flags = 0;
    quint16 territory = 0;
    quint16 language = 0;
    quint32 childCount = 0;
    quint32 firstChild = 0;
    quint32 dataOffset = 0;
    qint64 modified = 0;
    bool isDirectory() const { return flags & DirectoryFlag; }
    bool isDefaultLocale() const { return territory == QLocale::AnyTerritory && language == QLocale::C; }
};

} // namespace

// The state of one opening. The offsets are 32-bit numbers in the file but are kept as qint64, so
// that adding a node's 32-bit offset to them cannot wrap around.
class LumRccPrivate
{
    Q_DECLARE_TR_FUNCTIONS(LumRcc)

public:
    bool readHeader(LumRcc *archive);
    bool walk(LumRcc *archive);

private:
    bool readAt(qint64 pos, char *data, qint64 size) const;
    bool readNode(qint64 index, Node *node) const;
    bool readName(const Node &node, QString *name) const;
    bool addFile(LumRcc *archive, LumArchiveDirectory *parent, const QString &name, const QString &path,
                 const Node &node, qint64 *claimed);
    // Sets the archive's error and returns false, so that a caller can report and leave in one
    // statement.
    bool fail(LumRcc *archive, LumArchive::Error kind, const QString &text) const;

    QIODevice *device = nullptr;
    QString target; // the file's name in texts
    qint64 fileSize = 0;
    quint32 version = 0;
    qint64 treeStart = 0;
    qint64 dataStart = 0;
    qint64 namesStart = 0;
    qint64 nodeSize = NodeSizeV2;
    // An upper bound: how many whole nodes fit between treeStart and the end of the file.
    qint64 nodeCount = 0;
};

bool LumRccPrivate::fail(LumRcc *archive, LumArchive::Error kind, const QString &text) const
{
    archive->setError(kind, text);
    return false;
}

bool LumRccPrivate::readAt(qint64 pos, char *data, qint64 size) const
{
    // The size is compared with what is left after pos, not pos + size with the file size, so the
    // sum cannot overflow. A pos past the end leaves a negative rest and is refused, even for a
    // size of 0. A short read counts as a failure too.
    return pos >= 0 && size <= fileSize - pos && device->seek(pos) && device->read(data, size) == size;
}

bool LumRccPrivate::readHeader(LumRcc *archive)
{
    device = archive->device();
    target = LumArchivePrivate::get(archive)->targetName();
    fileSize = device ? device->size() : 0;
    char header[HeaderSizeV3] = {};
    // Asks for the longer header at once and judges by what came: 20 to 23 bytes are enough for
    // versions 1 and 2, while version 3 needs all 24. Without a device, or when seeking fails, got
    // is -1 and the first check below refuses the file.
    const qint64 got = device && device->seek(0) ? device->read(header, HeaderSizeV3) : -1;
    if (got < 4 || qstrncmp(header, "qres", 4) != 0) {
        return fail(archive, LumArchive::FormatError,
                    tr("%1 is not a compiled resource file: it does not start with \"qres\"").arg(target));
    }
    if (got < HeaderSize) {
        return fail(archive, LumArchive::FormatError, tr("%1 ends within its header").arg(target));
    }
    version = qFromBigEndian<quint32>(header + 4);
    if (version < 1 || version > 3) {
        return fail(archive, LumArchive::UnsupportedError,
                    tr("%1 is a compiled resource file of version %2, which cannot be read").arg(target).arg(version));
    }
    if (version >= 3 && got < HeaderSizeV3) {
        return fail(archive, LumArchive::FormatError, tr("%1 ends within its header").arg(target));
    }
    treeStart = qFromBigEndian<quint32>(header + 8);
    dataStart = qFromBigEndian<quint32>(header + 12);
    namesStart = qFromBigEndian<quint32>(header + 16);
    nodeSize = version == 1 ? NodeSizeV1 : NodeSizeV2;
    // The header does not give the tree's length, so the rest of the file bounds it. With a file
    // of 1000 bytes and a version 2 tree at 780, 220 / 22 gives 10 nodes. A part of a node at the
    // end is not counted.
    nodeCount = treeStart < fileSize ? (fileSize - treeStart) / nodeSize : 0;
    // Data or names may start exactly at the end of the file, as a tree without files has no data;
    // what nodes refer to there is checked when it is read.
    if (nodeCount == 0 || dataStart > fileSize || namesStart > fileSize) {
        return fail(archive, LumArchive::FormatError,
                    tr("The header of %1 points past the end of the file").arg(target));
    }
    return true;
}

bool LumRccPrivate::readNode(qint64 index, Node *node) const
{
    // Large enough for both node sizes. Version 1 fills the first 14 bytes, so the time at offset
    // 14 must not be taken from it.
    char raw[NodeSizeV2];
    if (index < 0 || index >= nodeCount || !readAt(treeStart + index * nodeSize, raw, nodeSize)) {
        return false;
    }
    node->nameOffset = qFromBigEndian<quint32>(raw);
    node->flags = qFromBigEndian<quint16>(raw + 4);
    if (node->isDirectory()) {
        node->childCount = qFromBigEndian<quint32>(raw + 6);
        node->firstChild = qFromBigEndian<quint32>(raw + 10);
    } else {
        node->territory = qFromBigEndian<quint16>(raw + 6);
        node->language = qFromBigEndian<quint16>(raw + 8);
        node->dataOffset = qFromBigEndian<quint32>(raw + 10);
    }
    node->modified = nodeSize == NodeSizeV2 ? qFromBigEndian<qint64>(raw + 14) : 0;
    return true;
}

// A name: its length in UTF-16 units, its hash (not needed to list), then
// the UTF-16 text.
bool LumRccPrivate::readName(const Node &node, QString *name) const
{
    const qint64 at = namesStart + node.nameOffset;
    char head[6];
    if (!readAt(at, head, sizeof(head))) {
        return false;
    }
    // A 16-bit length keeps the buffer below to 131070 bytes at most, so it may be allocated
    // before the text is known to lie within the file.
    const quint16 length = qFromBigEndian<quint16>(head);
    QByteArray text(qsizetype(length) * 2, Qt::Uninitialized);
    if (!readAt(at + 6, text.data(), text.size())) {
        return false;
    }
    name->resize(length);
    // Converts from unaligned bytes straight into the string, which was resized to the same number
    // of units just before.
    qFromBigEndian<char16_t>(text.constData(), length, name->data());
    return true;
}

// Adds one file node to parent after checking that its stored bytes lie within the file and that
// its declared size still fits the budget. claimed is the running sum for the whole walk; it
// changes only when the file is accepted.
bool LumRccPrivate::addFile(LumRcc *archive, LumArchiveDirectory *parent, const QString &name, const QString &path,
                            const Node &node, qint64 *claimed)
{
    // The data: a 32-bit size, then the bytes.
    const qint64 at = dataStart + node.dataOffset;
    char prefix[4];
    if (!readAt(at, prefix, sizeof(prefix))) {
        return fail(archive, LumArchive::FormatError,
                    tr("The data of %1 in %2 lies past the end of the file").arg(path, target));
    }
    const qint64 start = at + 4;
    const qint64 stored = qFromBigEndian<quint32>(prefix);
    // The same subtraction as in readAt(), with start known to be within the file, as the four
    // bytes before it have been read.
    if (stored > fileSize - start) {
        return fail(archive, LumArchive::FormatError,
                    tr("The data of %1 in %2 lies past the end of the file").arg(path, target));
    }
    LumRccFileEntry::Coding coding = LumRccFileEntry::Stored;
    quint64 size = quint64(stored);
    // A node with both compression flags is taken as zlib.
    if (node.flags & CompressedFlag) {
        // zlib's data starts with the decoded size; data too short for it
        // fails when it is read.
        coding = LumRccFileEntry::Zlib;
        // The stored size counts this four-byte prefix: 104 stored bytes whose prefix says 1000
        // are 100 bytes of zlib data that decode to 1000. The data device steps over the prefix;
        // stored and start still include it here.
        size = stored >= 4 && readAt(start, prefix, sizeof(prefix)) ? qFromBigEndian<quint32>(prefix) : 0;
    } else if (node.flags & CompressedZstdFlag) {
        // zstd's frame header holds the decoded size; a frame without one
        // is taken as empty and fails if it holds more.
        coding = LumRccFileEntry::Zstd;
        char frame[ZstdFrameHeaderMax];
        const qint64 length = qMin<qint64>(stored, sizeof(frame));
        const unsigned long long content =
            readAt(start, frame, length) ? ZSTD_getFrameContentSize(frame, size_t(length)) : ZSTD_CONTENTSIZE_ERROR;
        // Both special results are huge as unsigned numbers and would break the limit below, so
        // they are turned into 0 first.
        size = content == ZSTD_CONTENTSIZE_ERROR || content == ZSTD_CONTENTSIZE_UNKNOWN ? 0 : content;
    }
    // The multiplication cannot overflow: 2^52 times 1032 stays below 2^63. Files up to about 260
    // KB get the floor of 268435456 bytes; one of 1000000 bytes may claim 1032000000.
    const qint64 limit = qMax(ClaimFloor, qMin(fileSize, qint64(1) << 52) * ClaimRatio);
    // claimed never exceeds limit, so the difference is not negative, and comparing with it avoids
    // a sum that a 64-bit size from a zstd frame could overflow. Passing this check also makes the
    // casts to qint64 below lossless.
    if (size > quint64(limit - *claimed)) {
        return fail(archive, LumArchive::UnsupportedError,
                    tr("The files of %1 come to more than %2 bytes, the most read from a resource file of its "
                       "size: %3 would add %4 more")
                        .arg(target)
                        .arg(limit)
                        .arg(path)
                        .arg(size));
    }
    *claimed += qint64(size);
    // A time of 0 means that none is known, which is so for every node of version 1; the entry
    // then gets an invalid date rather than 1970.
    const QDateTime date = node.modified ? QDateTime::fromMSecsSinceEpoch(node.modified) : QDateTime();
    parent->addEntry(new LumRccFileEntry(archive, name, date, parent->user(), parent->group(), start, qint64(size),
                                         stored, coding, path));
    return true;
}

// Walks the tree with a list of pending folders, so no input can make it
// recurse. Every node is taken once at most: a child range that reaches a
// node again (a cycle, or nodes shared) is refused.
bool LumRccPrivate::walk(LumRcc *archive)
{
    // A folder whose children are still to be read, with the directory entry they go into. The
    // path is empty for the root, whose depth is 0.
    struct Pending {
        Node node;
        QString path;
        LumArchiveDirectory *dir;
        int depth;
    };
    struct Child {
        Node node;
        QString name;
    };
    const QString invalid = tr("The resource tree of %1 is damaged").arg(target);
    // Grows with the nodes the folders name, not with the file's size.
    QBitArray seen(1, true);
    Node root;
    if (!readNode(0, &root) || !root.isDirectory()) {
        return fail(archive, LumArchive::FormatError, invalid);
    }
    qint64 claimed = 0;
    QList<Pending> pending{{root, QString(), archive->rootDir(), 0}};
    while (!pending.isEmpty()) {
        // Taken by value: the loop below appends to pending, which may move its elements and would
        // leave a reference dangling.
        const Pending current = pending.takeLast();
        const Node &dir = current.node;
        // The first test keeps the subtraction in the second from wrapping around. With 10 nodes,
        // a first child of 4 and a count of 6 covers nodes 4 to 9 and passes; a count of 7 does
        // not.
        if (dir.firstChild > quint64(nodeCount) || dir.childCount > quint64(nodeCount) - dir.firstChild) {
            return fail(archive, LumArchive::FormatError, invalid);
        }
        if (qint64(dir.firstChild) + dir.childCount > seen.size()) {
            // Bits added by resize() are clear, so these nodes count as not yet taken.
            seen.resize(qsizetype(dir.firstChild) + dir.childCount);
        }
        QList<Child> children;
        QHash<QString, qsizetype> byName;
        for (qint64 i = dir.firstChild; i < qint64(dir.firstChild) + dir.childCount; ++i) {
            Child child;
            if (seen.testBit(i) || !readNode(i, &child.node) || !readName(child.node, &child.name)) {
                return fail(archive, LumArchive::FormatError, invalid);
            }
            // Marked before the name is judged, so a skipped node is still used up and no other
            // folder can list it.
            seen.setBit(i);
            // usableName() may cut the name, and the warning should show it as the file has it.
            const QString listed = child.name;
            if (!usableName(&child.name)) {
                qCWarning(LX_ARCHIVE) << "skipping a resource whose name names no file:" << listed;
                continue;
            }
            // One name for several locales: the default locale's, else the first.
            const qsizetype known = byName.value(child.name, -1);
            if (known < 0) {
                byName.insert(child.name, children.size());
                // Of the locales de, default and fr, in this order, de is put in first, the
                // default takes its place and fr is dropped. A folder's language stays 0, which is
                // not QLocale::C, so a default-locale file of the same name replaces a folder, and
                // that folder's children are never visited.
                children.append(child);
            } else if (!children.at(known).node.isDefaultLocale() && child.node.isDefaultLocale()) {
                children[known] = child;
            }
        }
        // Names are distinct by now, so the case-sensitive comparison settles every tie and the
        // order does not depend on the sort being stable: "a", "B", "b". The indexes in byName are
        // void from here on.
        std::sort(children.begin(), children.end(), [](const Child &a, const Child &b) {
            const int c = a.name.compare(b.name, Qt::CaseInsensitive);
            return c != 0 ? c < 0 : a.name < b.name;
        });
        for (const Child &child : std::as_const(children)) {
            const QString path = current.path.isEmpty() ? child.name : current.path + QLatin1Char('/') + child.name;
            LumArchiveDirectory *parent = current.dir;
            if (!child.node.isDirectory()) {
                if (!addFile(archive, parent, child.name, path, child.node, &claimed)) {
                    return false;
                }
                continue;
            }
            // Folders go down to depth 2500. One found inside a folder of that depth is left out
            // with all it holds, while files there are still listed; the archive opens
            // nonetheless.
            if (current.depth >= MaxDepth) {
                qCWarning(LX_ARCHIVE) << "resource tree nested too deeply, skipping" << path;
                continue;
            }
            const QDateTime date =
                child.node.modified ? QDateTime::fromMSecsSinceEpoch(child.node.modified) : QDateTime();
            // The mode is octal 0555, and files get 0444: readable by all and writable by none.
            // Owner and group come from the parent, so the root's pass down through the whole
            // tree.
            auto *sub =
                new LumArchiveDirectory(archive, child.name, 0x16D, date, parent->user(), parent->group(), QString());
            // A folder is queued only when its parent took it, so that no children are gathered
            // for a directory outside the tree.
            if (parent->addEntryV2(sub)) {
                pending.append({child.node, path, sub, current.depth + 1});
            }
        }
    }
    return true;
}

LumRccFileEntry::LumRccFileEntry(LumArchive *archive, const QString &name, const QDateTime &date, const QString &user,
                                 const QString &group, qint64 pos, qint64 size, qint64 storedSize, Coding coding,
                                 const QString &path)
    : LumArchiveFile(archive, name, 0x124, date, user, group, QString(), pos, size)
    , m_storedSize(storedSize)
    , m_coding(coding)
    , m_path(path)
{
}

LumRccFileEntry::~LumRccFileEntry() = default;

// Returns the whole decoded resource, or an empty array after a warning when anything about it is
// wrong; a part is never returned.
QByteArray LumRccFileEntry::data() const
{
    if (m_coding == Stored) {
        return LumArchiveFile::data();
    }
    std::unique_ptr<QIODevice> dev(createDevice());
    if (!dev) {
        return QByteArray();
    }
    // Grow with what arrives; the declared size is checked as it is read.
    constexpr qint64 chunk = 1 << 20;
    QByteArray out;
    while (out.size() < size()) {
        const qsizetype have = out.size();
        const qint64 step = qMin(size() - have, chunk);
        // Makes room for one step and then cuts back to what was read. For 2.5 MiB the steps ask
        // for 1, 1 and 0.5 MiB, so a false size costs no more than one chunk beyond the bytes that
        // really came.
        out.resize(have + qsizetype(step));
        const qint64 n = dev->read(out.data() + have, step);
        if (n <= 0) {
            qCWarning(LX_ARCHIVE).noquote() << "Cannot read" << m_path << ":" << dev->errorString();
            return QByteArray();
        }
        out.resize(have + qsizetype(n));
    }
    char probe;
    // For a declared size of 0 the loop above never runs, and this read alone makes the device
    // check that the stream is empty. 0 means a proper end; a byte or -1 does not.
    if (dev->read(&probe, 1) != 0) {
        qCWarning(LX_ARCHIVE).noquote() << "Cannot read" << m_path << ":" << dev->errorString();
        return QByteArray();
    }
    return out;
}

QIODevice *LumRccFileEntry::createDevice() const
{
    if (m_coding == Stored) {
        return LumArchiveFile::createDevice();
    }
    if (!archive() || !archive()->device()) {
        return nullptr;
    }
    return LumArchivePrivate::trackDevice(
        archive(), new LumRccDataDevice(archive(), position(), m_storedSize, size(), m_coding, m_path));
}

LumRccDataDevice::LumRccDataDevice(LumArchive *archive, qint64 start, qint64 storedSize, qint64 size,
                                   LumRccFileEntry::Coding coding, const QString &path)
    : m_archive(archive)
    , m_source(archive->device())
    , m_start(start)
    , m_storedSize(storedSize)
    , m_size(size)
    , m_coding(coding)
    , m_path(path)
{
    if (coding == LumRccFileEntry::Zlib) {
        // Both change together, and before restart(), which reads them. Stored data of fewer than
        // 4 bytes gives a negative size here, which restart() reports.
        m_start += 4;
        m_storedSize -= 4;
    }
    // Without a buffer in QIODevice, m_produced stays in step with pos(); read-ahead would let the
    // decoder run past the position the caller sees. The device is open from here on even if
    // restart() fails, and its first read then returns -1.
    setOpenMode(QIODevice::ReadOnly | QIODevice::Unbuffered);
    restart();
}

LumRccDataDevice::~LumRccDataDevice() = default;

bool LumRccDataDevice::isSequential() const
{
    return false;
}

qint64 LumRccDataDevice::size() const
{
    return m_size;
}

bool LumRccDataDevice::atEnd() const
{
    // A failed device counts as being at its end, so a loop that waits for atEnd() stops.
    return !isOpen() || m_failed || pos() >= m_size;
}

void LumRccDataDevice::close()
{
    m_filter.reset();
    QIODevice::close();
}

// Compressed data has no way back but decoding again from the start.
bool LumRccDataDevice::seek(qint64 pos)
{
    if (!isOpen() || pos < 0 || pos > m_size || (pos < m_produced && !restart())) {
        return false;
    }
    char scratch[16384];
    while (m_produced < pos) {
        if (readData(scratch, qMin<qint64>(sizeof(scratch), pos - m_produced)) <= 0) {
            return false;
        }
    }
    return QIODevice::seek(pos);
}

// Puts the decoder back to the first byte. m_failed is not cleared, so after a failure this
// returns false and going back cannot revive the device.
bool LumRccDataDevice::restart()
{
    m_input.clear();
    m_inputUsed = 0;
    m_sourcePos = 0;
    m_produced = 0;
    m_ended = false;
    if (m_storedSize < 0) {
        fail(LumRccPrivate::tr("%1 is too short to hold compressed data").arg(m_path));
        return false;
    }
    LumFilterBase *filter = nullptr;
    if (m_coding == LumRccFileEntry::Zlib) {
        filter = LumCompressionDevice::filterForCompressionType(LumCompressionDevice::GzipCompression);
        if (filter) {
            // The gzip codec also handles zlib's wrapping, but has to be told before the stream is
            // opened.
            filter->setFilterFlags(LumFilterBase::ZlibHeader);
        }
    } else {
        filter = LumCompressionDevice::filterForCompressionType(LumCompressionDevice::ZstdCompression);
    }
    m_filter.reset(filter);
    if (!m_filter || !m_filter->openStream(QIODevice::ReadOnly)) {
        m_filter.reset();
        fail(LumRccPrivate::tr("The decoder for %1 cannot be set up").arg(m_path));
        return false;
    }
    return !m_failed;
}

qint64 LumRccDataDevice::fail(const QString &text, LumArchive::Error kind)
{
    // The first failure is kept, as later ones tend to follow from it. The result is always -1, so
    // that reading methods can return it directly.
    if (!m_failed) {
        m_failed = true;
        m_status = LumStatus(kind, text);
        setErrorString(text);
        LumArchivePrivate::setError(m_archive, m_status);
    }
    return -1;
}

// Decodes up to maxSize bytes; 0 once the stream has ended or its data
// gave out, -1 when the codec fails.
qint64 LumRccDataDevice::decode(char *data, qint64 maxSize)
{
    // The filter counts in uint, so one call is capped at 1 GiB; a larger request gets a short
    // read.
    const uint room = uint(qMin<qint64>(maxSize, 1 << 30));
    m_filter->setOutputBuffer(data, room);
    while (!m_ended && m_filter->outputRemaining() > 0) {
        // Refilled only when the codec has used up everything, since resizing m_input would lose
        // the rest. 150000 stored bytes come as 65536, 65536 and 18928. Once the window is used
        // up, the codec is still called with no input, to hand out what it holds back.
        if (m_inputUsed == m_input.size() && m_sourcePos < m_storedSize) {
            const qint64 want = qMin(InputChunk, m_storedSize - m_sourcePos);
            m_input.resize(qsizetype(want));
            const qint64 got = m_source->seek(m_start + m_sourcePos) ? m_source->read(m_input.data(), want) : -1;
            if (got != want) {
                m_input.clear();
                m_inputUsed = 0;
                // The file was checked when it was opened: it shrank since.
                return fail(
                    got < 0
                        ? LumRccPrivate::tr("The data of %1 cannot be read: %2").arg(m_path, m_source->errorString())
                        : LumRccPrivate::tr("The data of %1 ends early").arg(m_path),
                    LumArchive::ReadError);
            }
            m_sourcePos += want;
            m_inputUsed = 0;
        }
        const uint inBefore = uint(m_input.size() - m_inputUsed);
        const uint outBefore = m_filter->outputRemaining();
        m_filter->setInputBuffer(m_input.constData() + m_inputUsed, inBefore);
        const LumFilterBase::StepResult r = m_filter->decodeStep();
        // Input the codec left over stays in m_input for the next call, which may come with a new
        // output buffer.
        m_inputUsed = m_input.size() - m_filter->inputRemaining();
        if (r == LumFilterBase::StepError) {
            return fail(LumRccPrivate::tr("The compressed data of %1 is damaged").arg(m_path));
        }
        m_ended = r == LumFilterBase::StepEnd;
        if (m_filter->inputRemaining() == inBefore && m_filter->outputRemaining() == outBefore) {
            break; // all data given and the codec makes no progress: cut short
        }
    }
    return qint64(room - m_filter->outputRemaining());
}

// After the declared bytes the stream must end, without a byte more.
bool LumRccDataDevice::checkEnd()
{
    char extra;
    // One byte of room lets the codec run on to the stream's end mark, which may follow the last
    // decoded byte. Once m_ended is set, decode() does nothing and returns 0, so checking again is
    // harmless.
    const qint64 n = decode(&extra, 1);
    if (n < 0) {
        return false;
    }
    if (n > 0) {
        fail(LumRccPrivate::tr("%1 holds more than the %2 bytes its header declares").arg(m_path).arg(m_size));
        return false;
    }
    if (!m_ended) {
        fail(LumRccPrivate::tr("The compressed data of %1 is cut short").arg(m_path));
        return false;
    }
    return true;
}

qint64 LumRccDataDevice::readData(char *data, qint64 maxSize)
{
    if (m_failed || !m_filter) {
        return -1;
    }
    // Never asks for more than the declared size; whether the stream goes on is left to
    // checkEnd().
    const qint64 want = qMin(maxSize, m_size - m_produced);
    if (want <= 0) {
        return m_produced == m_size && checkEnd() ? 0 : -1;
    }
    const qint64 n = decode(data, want);
    if (n < 0) {
        return -1;
    }
    if (n == 0) {
        return fail(LumRccPrivate::tr("%1 holds fewer than the %2 bytes its header declares").arg(m_path).arg(m_size));
    }
    m_produced += n;
    // Checked with the last byte, so that a reader that stops at size()
    // learns of a stream that goes on.
    if (m_produced == m_size && !checkEnd()) {
        return -1;
    }
    return n;
}

qint64 LumRccDataDevice::writeData(const char *, qint64)
{
    return -1;
}

LumRcc::LumRcc(const QString &filename)
    : LumArchive(filename)
    , d(new LumRccPrivate)
{
    setCannotWriteText("LumRcc", [] { return QCoreApplication::translate("LumRcc", "Cannot write to RCC file"); });
}

LumRcc::LumRcc(QIODevice *dev)
    : LumArchive(dev)
    , d(new LumRccPrivate)
{
    setCannotWriteText("LumRcc", [] { return QCoreApplication::translate("LumRcc", "Cannot write to RCC file"); });
}

LumRcc::~LumRcc()
{
    // Closed here, while calls to the virtual methods still reach this class and d still exists;
    // in the base class's destructor neither would hold.
    if (isOpen()) {
        close();
    }
    delete d;
}

bool LumRcc::openArchive(QIODevice::OpenMode mode)
{
    // Opening for writing succeeds without reading anything. The modes are compared as a whole, so
    // ReadOnly combined with a further flag such as Text is refused below, while ReadWrite lists
    // the file as ReadOnly does.
    if (mode == QIODevice::WriteOnly) {
        return true;
    }
    if (mode != QIODevice::ReadOnly && mode != QIODevice::ReadWrite) {
        setError(OpenError, LumArchivePrivate::get(this)->unsupportedModeText());
        return false;
    }
    if (!d->readHeader(this) || !d->walk(this)) {
        // No part of a damaged tree stays listed.
        setRootDir(nullptr);
        return false;
    }
    return true;
}

bool LumRcc::closeArchive()
{
    // Nothing to release: what readHeader() stored is plain values and a pointer that is not
    // owned, and the next opening sets them anew.
    return true;
}

void LumRcc::virtual_hook(int id, void *data)
{
    LumArchive::virtual_hook(id, data);
}

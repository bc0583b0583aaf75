#include "lumtar_header_p.h"

#include "lumacl_p.h"
#include "lumarchive_debug_p.h"
#include "lumreadahead_p.h"

#include <QIODevice>
#include <QStringDecoder>

#include <cstring>
#include <limits>

using namespace LumTarHeader;

namespace {

constexpr qint64 MaxLongLinkSize = 2147483617;
// Extended headers larger than this are skipped instead of parsed; real
// ones hold a few paths and numbers.
constexpr qint64 MaxPaxDataSize = 16 * 1024 * 1024;
// Keeps the block rounding of sizes from overflowing.
constexpr qint64 MaxDataSize = std::numeric_limits<qint64>::max() / 2;
// Headers are read ahead in pieces of this size.
constexpr qsizetype ReadAhead = 64 * 1024;
// A sparse file may be larger than its stored data by this much, holes
// that extraction leaves unwritten: enough for any disk image, while a
// real size of a petabyte over a few bytes of data is taken as damaged.
constexpr qint64 MaxSparseHoles = qint64(1) << 40;
// A 1.0 sparse map longer than this is taken as damaged.
constexpr qint64 MaxSparseMapText = 64 * 1024 * 1024;

qint64 roundUpToBlock(qint64 size)
{
    // no real member comes near; a damaged size must not overflow
    size = qBound<qint64>(0, size, MaxDataSize);
    return (size + BlockSize - 1) / BlockSize * BlockSize;
}

QByteArray fieldBytes(const char *field, int width)
{
    return QByteArray(field, int(qstrnlen(field, size_t(width))));
}

QByteArray cutAtNul(const QByteArray &bytes)
{
    const qsizetype nul = bytes.indexOf('\0');
    return nul < 0 ? bytes : bytes.left(nul);
}

// GNU base-256: the high bit of the first byte marks a big-endian binary
// number; 0xff as first byte marks a negative one (two's complement).
bool isBase256(const char *field)
{
    return (uchar(field[0]) & 0x80) != 0;
}

qint64 parseBase256(const char *field, int width)
{
    const bool negative = (uchar(field[0]) & 0x40) != 0;
    const uchar fill = negative ? 0xff : 0x00;
    const qint64 overflow = negative ? std::numeric_limits<qint64>::min() : std::numeric_limits<qint64>::max();
    // Only the last eight bytes can carry a 64-bit value; anything more
    // significant must be sign fill.
    const int first = width > 8 ? width - 8 : 0;
    if ((uchar(field[0]) & 0x7f) != (fill & 0x7f) && first > 0) {
        return overflow;
    }
    for (int i = 1; i < first; ++i) {
        if (uchar(field[i]) != fill) {
            return overflow;
        }
    }
    quint64 value = negative ? ~quint64(0) : 0;
    for (int i = first; i < width; ++i) {
        uchar byte = uchar(field[i]);
        if (i == 0) {
            byte &= 0x7f;
        }
        value = (value << 8) | byte;
    }
    if (!negative && value > quint64(std::numeric_limits<qint64>::max())) {
        return overflow;
    }
    return qint64(value);
}

// Leading spaces skipped, then octal digits up to the first other byte.
qint64 parseOctalPrefix(const char *field, int width)
{
    int i = 0;
    while (i < width && field[i] == ' ') {
        ++i;
    }
    quint64 value = 0;
    for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i) {
        if (value > (quint64(std::numeric_limits<qint64>::max()) >> 3)) {
            return std::numeric_limits<qint64>::max();
        }
        value = value * 8 + quint64(field[i] - '0');
    }
    return qint64(value);
}

// Octal, or base-256 for values that do not fit; the last byte of the
// field is taken as its terminator.
qint64 parseNumber(const char *field, int width)
{
    return isBase256(field) ? parseBase256(field, width) : parseOctalPrefix(field, width - 1);
}

// The size as writers put it: octal digits, blanks or NULs around them
// and nothing else. The common case, read in place; -1 for anything else.
qint64 plainOctalSize(const char *field)
{
    int i = 0;
    while (i < SizeLength && field[i] == ' ') {
        ++i;
    }
    const int first = i;
    qint64 value = 0;
    for (; i < SizeLength && field[i] >= '0' && field[i] <= '7'; ++i) {
        value = value * 8 + (field[i] - '0');
    }
    if (i == first) {
        return -1;
    }
    for (; i < SizeLength && field[i] != '\0'; ++i) {
        if (field[i] != ' ') {
            return -1;
        }
    }
    return value;
}

qint64 parseSize(const char *field)
{
    // twelve octal digits at most: no overflow
    const qint64 plain = plainOctalSize(field);
    if (plain >= 0) {
        return plain;
    }
    // base-256 can say a negative size, which no member has: taken as none
    if (isBase256(field)) {
        const qint64 size = parseBase256(field, SizeLength);
        if (size < 0) {
            qCWarning(LX_ARCHIVE) << "Tar file has negative size, resetting to 0";
            return 0;
        }
        return size;
    }
    bool ok = false;
    const qint64 value = fieldBytes(field, SizeLength).trimmed().toLongLong(&ok, 8);
    return ok ? value : 0;
}

// Octal digits between blanks, base-256, or nothing at all (taken as 0):
// anything else is no tar header, whatever its checksum says.
bool isSizeField(const char *field)
{
    if (isBase256(field) || plainOctalSize(field) >= 0) {
        return true;
    }
    const QByteArray digits = fieldBytes(field, SizeLength).trimmed();
    return std::all_of(digits.cbegin(), digits.cend(), [](char c) { return c >= '0' && c <= '7'; });
}

// Old tools summed the block as signed bytes; either sum is accepted, as
// the peer tools do. The stored digits may also stand where writers put
// them without a terminator.
bool checksumMatches(const char *block)
{
    quint32 unsignedSum = ChecksumLength * ' ';
    qint32 signedSum = ChecksumLength * ' ';
    for (int i = 0; i < BlockSize; ++i) {
        if (i >= Checksum && i < Checksum + ChecksumLength) {
            continue;
        }
        unsignedSum += uchar(block[i]);
        signedSum += qint32(static_cast<signed char>(block[i]));
    }
    const qint64 stored = parseOctalPrefix(block + Checksum, ChecksumLength);
    if (stored == qint64(unsignedSum) || stored == qint64(signedSum)) {
        return true;
    }
    const QByteArray digits = QByteArray::number(unsignedSum, 8);
    for (int end : {154, 155, 156}) {
        if (std::memcmp(block + end - digits.size(), digits.constData(), size_t(digits.size())) == 0) {
            return true;
        }
    }
    return false;
}

bool hasUstarMagic(const char *block)
{
    return std::memcmp(block + Magic, "ustar", 5) == 0;
}

bool isEndBlock(const char *block)
{
    return block[Name] == '\0' && block[Prefix] == '\0';
}

bool isLongNameRecord(const char *block)
{
    // GNU tar tells these records by their type alone; every writer names
    // them "././@LongLink" as well.
    const char typeflag = block[Typeflag];
    return typeflag == 'L' || typeflag == 'K' || std::memcmp(block + Name, "././@LongLink", 14) == 0;
}

// Only POSIX ustar headers have a prefix; GNU headers keep access and
// change times in those bytes.
bool hasPosixPrefix(const char *block)
{
    return block[Prefix] != '\0' && std::memcmp(block + Magic, "ustar\0", 6) == 0;
}

bool parseDecimal(const QByteArray &text, qint64 *value)
{
    bool ok = false;
    *value = text.toLongLong(&ok, 10);
    return ok;
}

// pax times may carry a fraction: seconds rounded down, and the
// nanoseconds after them. Digits past the ninth, and bytes after the
// digits, are dropped, as the peers drop them.
bool parsePaxTime(const QByteArray &text, LumTarTime *time)
{
    const qsizetype dot = text.indexOf('.');
    if (!parseDecimal(dot < 0 ? text : text.left(dot), &time->seconds)) {
        return false;
    }
    time->nanoseconds = 0;
    if (dot >= 0) {
        QByteArray digits = text.mid(dot + 1);
        const auto nonDigit = std::find_if(digits.cbegin(), digits.cend(), [](char c) { return c < '0' || c > '9'; });
        digits.truncate(nonDigit - digits.cbegin());
        time->nanoseconds = digits.left(9).leftJustified(9, '0').toInt();
        if (text.startsWith('-') && time->nanoseconds > 0) {
            --time->seconds;
            time->nanoseconds = 1000000000 - time->nanoseconds;
        }
    }
    time->valid = true;
    return true;
}

// LIBARCHIVE.xattr names are URL-encoded.
QByteArray percentDecoded(const QByteArray &name)
{
    return QByteArray::fromPercentEncoding(name);
}

// "offset,length,offset,length,..." of GNU.sparse.map
bool parseSparseMapText(const QByteArray &text, LumTarSparseMap *map)
{
    const QList<QByteArray> numbers = text.split(',');
    if (numbers.size() % 2 != 0) {
        return false;
    }
    map->reserve(numbers.size() / 2);
    for (qsizetype i = 0; i < numbers.size(); i += 2) {
        LumTarSparseRegion region;
        if (!parseDecimal(numbers.at(i), &region.offset) || !parseDecimal(numbers.at(i + 1), &region.length)) {
            return false;
        }
        map->append(region);
    }
    return true;
}

// The regions must lie in order inside the file and hold exactly the
// stored bytes, and the holes between them stay within MaxSparseHoles.
bool sparseMapFits(const LumTarSparseMap &map, qint64 realSize, qint64 storedSize)
{
    if (realSize < 0 || realSize - storedSize > MaxSparseHoles) {
        return false;
    }
    qint64 end = 0;
    qint64 stored = 0;
    for (const LumTarSparseRegion &region : map) {
        if (region.offset < end || region.length < 0 || region.length > realSize - region.offset) {
            return false;
        }
        end = region.offset + region.length;
        stored += region.length;
    }
    return stored == storedSize;
}

void readGnuSparseRegions(const char *field, int count, LumTarSparseMap *map)
{
    for (int i = 0; i < count; ++i) {
        const char *region = field + i * GnuSparseRegionLength;
        if (region[0] == '\0') {
            return;
        }
        map->append({parseNumber(region, GnuSparseNumberLength),
                     parseNumber(region + GnuSparseNumberLength, GnuSparseNumberLength)});
    }
}

// Links, devices, FIFOs and directories store no data; an old-style
// directory is a regular header whose name ends in a slash. GNU dumpdirs
// ('D') do carry their listing.
bool hasDataBlocks(char typeflag, const QByteArray &rawPath)
{
    switch (typeflag) {
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
        return false;
    case '0':
    case '\0':
        return !rawPath.endsWith('/');
    default:
        return true;
    }
}

bool isAscii(const QByteArray &bytes)
{
    for (char c : bytes) {
        if (uchar(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

} // namespace

bool LumTarEntryHeader::isDirectory() const
{
    return typeflag == '5' || typeflag == 'D' || (typeflag != '1' && rawPath.endsWith('/'));
}

namespace LumTarText {

QString decodeName(const QByteArray &bytes)
{
    if (isAscii(bytes)) {
        return QString::fromLatin1(bytes);
    }
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8(bytes);
    return utf8.hasError() ? QString::fromLatin1(bytes) : text;
}

bool isLatin1Fallback(const QByteArray &bytes)
{
    if (isAscii(bytes)) {
        return false;
    }
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    (void)QString(utf8(bytes));
    return utf8.hasError();
}

} // namespace LumTarText

// What the extended headers before one member say, in order of appearance
// where order matters (the 0.0 sparse map).
struct LumTarHeaderReader::PaxRecords {
    QHash<QByteArray, QByteArray> values;
    LumTarSparseMap offsetRecords;
    bool offsetRecordsBroken = false;

    void parse(const QByteArray &data);
    void add(const QByteArray &key, const QByteArray &value);
};

void LumTarHeaderReader::PaxRecords::parse(const QByteArray &data)
{
    // Records are "<length> <key>=<value>\n", the length counting the
    // whole record; the first malformed one ends the list.
    qsizetype pos = 0;
    while (pos < data.size()) {
        const qsizetype space = data.indexOf(' ', pos);
        if (space < 0 || space - pos > 20) {
            return;
        }
        bool ok = false;
        const qint64 length = data.mid(pos, space - pos).toLongLong(&ok, 10);
        if (!ok || length <= space - pos + 1 || length > data.size() - pos || data.at(pos + length - 1) != '\n') {
            return;
        }
        const QByteArray record = data.mid(space + 1, pos + length - space - 2);
        pos += length;
        const qsizetype eq = record.indexOf('=');
        if (eq > 0) {
            add(record.left(eq), record.mid(eq + 1));
        }
    }
}

void LumTarHeaderReader::PaxRecords::add(const QByteArray &key, const QByteArray &value)
{
    if (key == "GNU.sparse.offset") {
        LumTarSparseRegion region;
        region.length = -1;
        offsetRecordsBroken |= !parseDecimal(value, &region.offset);
        offsetRecords.append(region);
        return;
    }
    if (key == "GNU.sparse.numbytes") {
        if (offsetRecords.isEmpty() || offsetRecords.last().length != -1
            || !parseDecimal(value, &offsetRecords.last().length)) {
            offsetRecordsBroken = true;
        }
        return;
    }
    values.insert(key, value);
}

LumTarHeaderReader::LumTarHeaderReader(QIODevice *device, qint64 start, std::unique_ptr<LumReadAhead> readAhead)
    : m_device(device)
    , m_readAhead(std::move(readAhead))
    , m_offset(start)
    , m_start(start)
    , m_deviceOffset(start)
    , m_memberStart(start)
    , m_endOffset(start)
{
    // One size query for the whole walk; a device that cannot tell (or
    // tells 0 while it delivers) is skipped through by reading.
    if (!device->isSequential()) {
        m_knownSize = device->size();
    }
}

LumTarHeaderReader::~LumTarHeaderReader() = default;

// Called once the buffered bytes are all taken.
bool LumTarHeaderReader::fill()
{
    m_bufferPos = m_bufferEnd = 0;
    qint64 got = 0;
    if (m_readAhead) {
        // the piece is used in place: no copy
        got = m_readAhead->next(&m_bytes);
    } else {
        if (m_buffer.isEmpty()) {
            m_buffer.resize(ReadAhead);
        }
        m_bytes = m_buffer.constData();
        got = m_device->read(m_buffer.data(), m_buffer.size());
    }
    if (got <= 0) {
        return false;
    }
    m_bufferEnd += got;
    m_deviceOffset += got;
    if (m_knownSize >= 0 && m_deviceOffset > m_knownSize) {
        m_knownSize = -1;
    }
    return true;
}

qint64 LumTarHeaderReader::read(char *data, qint64 size)
{
    qint64 done = 0;
    while (done < size) {
        if (m_bufferPos == m_bufferEnd) {
            // large reads go straight to the caller's buffer
            if (size - done >= ReadAhead) {
                const qint64 got = m_readAhead ? m_readAhead->read(data + done, size - done)
                                               : m_device->read(data + done, size - done);
                if (got <= 0) {
                    break;
                }
                done += got;
                m_deviceOffset += got;
                if (m_knownSize >= 0 && m_deviceOffset > m_knownSize) {
                    m_knownSize = -1;
                }
                continue;
            }
            if (!fill()) {
                break;
            }
        }
        const qint64 n = qMin<qint64>(size - done, m_bufferEnd - m_bufferPos);
        std::memcpy(data + done, m_bytes + m_bufferPos, size_t(n));
        m_bufferPos += n;
        done += n;
    }
    m_offset += done;
    return done;
}

qint64 LumTarHeaderReader::skip(qint64 size)
{
    if (size <= 0) {
        return 0;
    }
    const qint64 buffered = qMin<qint64>(size, m_bufferEnd - m_bufferPos);
    m_bufferPos += buffered;
    m_offset += buffered;
    qint64 left = size - buffered;
    if (left == 0) {
        return size;
    }
    if (m_knownSize >= 0) {
        // seek where the size says the bytes are there, read past the end
        const qint64 there = qBound<qint64>(0, m_knownSize - m_deviceOffset, left);
        if (there > 0 && m_readAhead) {
            m_readAhead->skip(there);
        }
        if (there > 0 && (m_readAhead || m_device->seek(m_deviceOffset + there))) {
            m_deviceOffset += there;
            m_offset += there;
            m_bufferPos = m_bufferEnd = 0;
            left -= there;
        }
    }
    // Read through and drop: the bytes only pass the buffer.
    while (left > 0 && (m_bufferPos < m_bufferEnd || fill())) {
        const qint64 n = qMin<qint64>(left, m_bufferEnd - m_bufferPos);
        m_bufferPos += n;
        m_offset += n;
        left -= n;
    }
    return size - left;
}

bool LumTarHeaderReader::readBlock(char *block)
{
    return read(block, BlockSize) == BlockSize;
}

qint64 LumTarHeaderReader::readData(char *data, qint64 maxSize)
{
    const qint64 wanted = qMin(maxSize, m_dataLeft);
    if (wanted <= 0) {
        return 0;
    }
    const qint64 got = read(data, wanted);
    m_dataLeft -= got;
    return got < wanted && got == 0 ? -1 : got;
}

bool LumTarHeaderReader::skipRestOfMember()
{
    const qint64 data = m_dataLeft;
    // data and padding in one go: one seek per member, not two
    const qint64 skipped = skip(data + m_paddingLeft);
    m_dataLeft = 0;
    m_paddingLeft = 0;
    if (skipped < data) {
        m_cutAvailable = qMax<qint64>(0, m_offset - m_memberDataOffset);
        m_endOffset = m_memberStart;
        return false;
    }
    // a partial padding block at the very end is not a cut
    return true;
}

bool LumTarHeaderReader::canStartArchive(const char *block)
{
    return isEndBlock(block) || hasUstarMagic(block) || checksumMatches(block);
}

LumTarHeaderReader::Result LumTarHeaderReader::next(LumTarEntryHeader *header)
{
    if (!skipRestOfMember()) {
        return Cut;
    }
    // the path's buffers are kept for the next one: members mostly come
    // with names of about the same length, which then cost no allocation
    QByteArray rawPath = std::move(header->rawPath);
    QString path = std::move(header->path);
    *header = LumTarEntryHeader();
    rawPath.resize(0);
    path.resize(0);
    header->rawPath = std::move(rawPath);
    header->path = std::move(path);
    char block[BlockSize];
    return readHeaderBlocks(header, block);
}

LumTarHeaderReader::Result LumTarHeaderReader::readHeaderBlocks(LumTarEntryHeader *header, char *block)
{
    header->headerOffset = m_offset;
    m_endOffset = m_offset;
    PaxRecords pax;
    QByteArray longName;
    QByteArray longLink;
    for (;;) {
        const bool first = m_offset == m_start;
        const qint64 got = read(block, BlockSize);
        // bytes too few for a header where the archive should start: not
        // an archive, as the peers say, while an empty file is an empty one
        if (got > 0 && got < BlockSize && first) {
            return Broken;
        }
        if (got < BlockSize || isEndBlock(block)) {
            return End;
        }
        if ((!hasUstarMagic(block) && !checksumMatches(block)) || !isSizeField(block + Size)) {
            return Broken;
        }
        const char typeflag = block[Typeflag];
        if (isLongNameRecord(block)) {
            QByteArray text;
            const RecordRead got = readLongNameRecord(block, &text);
            if (got == RecordRead::DataEnded) {
                return first ? Broken : End;
            }
            if (got == RecordRead::Ignored) {
                continue;
            }
            if (typeflag == 'L') {
                longName = text;
            } else if (typeflag == 'K') {
                longLink = text;
            }
            continue;
        }
        if (typeflag == 'V') {
            // a GNU volume label names the volume, it is no member; any
            // data it claims is skipped, as GNU tar does
            const qint64 padded = roundUpToBlock(parseSize(block + Size));
            if (skip(padded) != padded) {
                return End;
            }
            continue;
        }
        if (typeflag == 'x' || typeflag == 'X' || typeflag == 'g') {
            PaxRecords global;
            if (typeflag != 'g') {
                // only the last extended header before a member counts
                pax = PaxRecords();
            }
            // a record larger than the whole file, before any member,
            // makes no archive
            if (!readPaxData(block, typeflag == 'g' ? &global : &pax)) {
                return first ? Broken : End;
            }
            for (auto it = global.values.cbegin(); it != global.values.cend(); ++it) {
                if (it.value().isEmpty()) {
                    m_globals.remove(it.key());
                } else if (it.key() != "path" && it.key() != "linkpath" && it.key() != "size"
                           && !it.key().startsWith("GNU.sparse.")) {
                    m_globals.insert(it.key(), it.value());
                }
            }
            continue;
        }
        // a member's size that does not fit is no size to fall back from
        const QByteArray paxSize = pax.values.isEmpty() ? QByteArray() : pax.values.value("size");
        qint64 paxSizeValue = 0;
        if (!paxSize.isEmpty() && (!parseDecimal(paxSize, &paxSizeValue) || paxSizeValue < 0)) {
            return Broken;
        }
        applyHeaderBlock(block, longName, longLink, header);
        applyPaxRecords(pax, header);
        if (typeflag == 'S' && !readGnuSparseExtensions(block, header)) {
            return End;
        }
        header->dataOffset = m_offset;
        if (!hasDataBlocks(typeflag, header->rawPath)) {
            // no data follows, whatever the size field says
            header->storedSize = 0;
            header->size = 0;
        }
        // a size no archive can have ends in a cut, not in an overflow
        if (header->storedSize < 0 || header->storedSize > MaxDataSize) {
            header->storedSize = qBound<qint64>(0, header->storedSize, MaxDataSize);
            if (!header->sparse) {
                header->size = header->storedSize;
            }
        }
        m_memberStart = header->headerOffset;
        m_dataLeft = header->storedSize;
        m_paddingLeft = roundUpToBlock(header->storedSize) - header->storedSize;
        m_memberDataOffset = header->dataOffset;
        if (header->sparse && pax.values.value("GNU.sparse.major") == "1" && !readSparseMapFromData(header)) {
            header->sparseMapBroken = true;
        }
        if (header->sparse && !header->sparseMapBroken) {
            header->sparseMapBroken = !sparseMapFits(header->sparseMap, header->size, header->storedSize);
        }
        return Header;
    }
}

LumTarHeaderReader::RecordRead LumTarHeaderReader::readLongNameRecord(const char *block, QByteArray *text)
{
    const qint64 size = parseSize(block + Size);
    const qint64 nameLength = size > std::numeric_limits<qint64>::min() ? size - 1 : size;
    // A damaged size must not make us allocate more than the file holds.
    const bool beyondData = m_knownSize >= 0 && size > m_knownSize - m_offset;
    if (size >= MaxLongLinkSize || beyondData) {
        qCWarning(LX_ARCHIVE) << "Failed to allocate memory for longlink of size" << nameLength;
        return RecordRead::Ignored;
    }
    if (size <= 0) {
        qCWarning(LX_ARCHIVE) << "Invalid longlink size" << nameLength;
        return RecordRead::Ignored;
    }
    // Grown piece by piece, so that even where the device cannot tell its
    // size the array never gets larger than the data that really came.
    text->clear();
    for (qint64 left = size; left > 0;) {
        const qint64 piece = qMin<qint64>(left, 65536);
        const qsizetype filled = text->size();
        text->resize(filled + piece);
        if (read(text->data() + filled, piece) != piece) {
            return RecordRead::DataEnded;
        }
        left -= piece;
    }
    const qint64 padding = roundUpToBlock(size) - size;
    if (skip(padding) != padding) {
        return RecordRead::DataEnded;
    }
    *text = cutAtNul(*text);
    return RecordRead::Ok;
}

bool LumTarHeaderReader::readPaxData(const char *block, PaxRecords *records)
{
    const qint64 size = parseSize(block + Size);
    if (size <= 0) {
        return true;
    }
    if (size > MaxDataSize) {
        return false;
    }
    const qint64 padded = roundUpToBlock(size);
    const bool fits = m_knownSize < 0 || size <= m_knownSize - m_offset;
    if (size > MaxPaxDataSize || !fits) {
        return skip(padded) == padded;
    }
    QByteArray data(size, Qt::Uninitialized);
    if (read(data.data(), size) != size) {
        return false;
    }
    records->parse(data);
    return skip(padded - size) == padded - size;
}

bool LumTarHeaderReader::readGnuSparseExtensions(const char *block, LumTarEntryHeader *header)
{
    header->sparse = true;
    header->size = parseNumber(block + GnuRealSize, GnuRealSizeLength);
    readGnuSparseRegions(block + GnuSparseMap, GnuSparseRegionsInHeader, &header->sparseMap);
    bool extended = block[GnuIsExtended] != '\0';
    char extension[BlockSize];
    while (extended) {
        if (!readBlock(extension)) {
            return false;
        }
        readGnuSparseRegions(extension, GnuExtensionRegions, &header->sparseMap);
        extended = extension[GnuExtensionIsExtended] != '\0';
    }
    return true;
}

// Format 1.0 keeps the map at the start of the data: decimal numbers, one
// per line (the count, then offset and length of each region), padded to
// a block.
bool LumTarHeaderReader::readSparseMapFromData(LumTarEntryHeader *header)
{
    QByteArray text;
    QList<qint64> numbers;
    qint64 wanted = 1;
    qsizetype lineStart = 0;
    char block[BlockSize];
    while (numbers.size() < wanted) {
        if (text.size() >= MaxSparseMapText || readData(block, BlockSize) != BlockSize) {
            return false;
        }
        text.append(block, BlockSize);
        for (;;) {
            const qsizetype newline = text.indexOf('\n', lineStart);
            if (newline < 0 || numbers.size() >= wanted) {
                break;
            }
            qint64 value = 0;
            if (!parseDecimal(text.mid(lineStart, newline - lineStart), &value) || value < 0) {
                return false;
            }
            numbers.append(value);
            lineStart = newline + 1;
            if (numbers.size() == 1) {
                // each region needs at least four bytes of text
                if (value > (header->storedSize - text.size()) / 4 + BlockSize) {
                    return false;
                }
                wanted = 1 + 2 * value;
            }
        }
    }
    header->sparseMap.clear();
    for (qsizetype i = 1; i + 1 < numbers.size(); i += 2) {
        header->sparseMap.append({numbers.at(i), numbers.at(i + 1)});
    }
    header->dataOffset = m_offset;
    header->storedSize = m_dataLeft;
    m_memberDataOffset = m_offset;
    return true;
}

void LumTarHeaderReader::applyHeaderBlock(const char *block, const QByteArray &longName, const QByteArray &longLink,
                                          LumTarEntryHeader *header)
{
    header->typeflag = block[Typeflag];
    if (!longName.isEmpty()) {
        header->rawPath = longName;
    } else {
        header->rawPath.resize(0);
        if (hasPosixPrefix(block)) {
            header->rawPath.append(block + Prefix, qsizetype(qstrnlen(block + Prefix, PrefixLength))).append('/');
        }
        header->rawPath.append(block + Name, qsizetype(qstrnlen(block + Name, NameLength)));
    }
    if (isAscii(header->rawPath)) {
        // in place of the last one's, as decodeName() would give it
        const qsizetype length = header->rawPath.size();
        header->path.resize(length);
        QChar *text = header->path.data();
        for (qsizetype i = 0; i < length; ++i) {
            text[i] = QLatin1Char(header->rawPath.at(i));
        }
    } else {
        header->path = LumTarText::decodeName(header->rawPath);
    }
    header->linkTarget =
        LumTarText::decodeName(longLink.isEmpty() ? fieldBytes(block + LinkName, LinkNameLength) : longLink);
    // the eighth byte is taken as NUL
    header->mode = quint32(parseOctalPrefix(block + Mode, ModeLength - 1) & 0xffffffff);
    header->uid = parseNumber(block + Uid, IdLength);
    header->gid = parseNumber(block + Gid, IdLength);
    const auto decodeOwner = [](const char *field, QByteArray *lastField, QString *last) {
        const qsizetype length = qsizetype(qstrnlen(field, size_t(OwnerNameLength)));
        if (length != lastField->size() || std::memcmp(field, lastField->constData(), size_t(length)) != 0) {
            *lastField = QByteArray(field, length);
            *last = LumTarText::decodeName(*lastField);
        }
        return *last;
    };
    header->user = decodeOwner(block + Uname, &m_lastUserField, &m_lastUser);
    header->group = decodeOwner(block + Gname, &m_lastGroupField, &m_lastGroup);
    header->mtime = parseNumber(block + Mtime, MtimeLength);
    header->devMajor = header->isDevice() ? quint32(parseNumber(block + DevMajor, DevLength)) : 0;
    header->devMinor = header->isDevice() ? quint32(parseNumber(block + DevMinor, DevLength)) : 0;
    header->storedSize = parseSize(block + Size);
    header->size = header->storedSize;
}

void LumTarHeaderReader::applyPaxRecords(const PaxRecords &records, LumTarEntryHeader *header)
{
    if (records.values.isEmpty() && m_globals.isEmpty() && records.offsetRecords.isEmpty()
        && !records.offsetRecordsBroken) {
        return; // nothing to apply: spares a lookup per key for each member
    }
    // A record of the member wins over a global one; an empty one cancels
    // both, leaving the header's own field.
    const auto value = [&](const char *key, QByteArray *out) {
        auto it = records.values.constFind(key);
        if (it == records.values.cend()) {
            it = m_globals.constFind(key);
            if (it == m_globals.cend()) {
                return false;
            }
        }
        *out = it.value();
        return !out->isEmpty();
    };
    QByteArray text;
    qint64 number = 0;
    if (value("path", &text)) {
        header->rawPath = cutAtNul(text);
        header->path = LumTarText::decodeName(header->rawPath);
    } else if (value("GNU.sparse.name", &text)) {
        header->rawPath = cutAtNul(text);
        header->path = LumTarText::decodeName(header->rawPath);
    }
    if (value("linkpath", &text)) {
        header->linkTarget = LumTarText::decodeName(cutAtNul(text));
    }
    if (value("uname", &text)) {
        header->user = LumTarText::decodeName(text);
    }
    if (value("gname", &text)) {
        header->group = LumTarText::decodeName(text);
    }
    if (value("uid", &text) && parseDecimal(text, &number)) {
        header->uid = number;
    }
    if (value("gid", &text) && parseDecimal(text, &number)) {
        header->gid = number;
    }
    LumTarTime time;
    if (value("mtime", &text) && parsePaxTime(text, &time)) {
        header->mtime = time.seconds;
        header->mtimeNanoseconds = time.nanoseconds;
    }
    // star's records, which GNU tar and bsdtar write for numbers the
    // header fields cannot hold
    if (header->isDevice() && value("SCHILY.devmajor", &text) && parseDecimal(text, &number)) {
        header->devMajor = quint32(number);
    }
    if (header->isDevice() && value("SCHILY.devminor", &text) && parseDecimal(text, &number)) {
        header->devMinor = quint32(number);
    }
    if (value("atime", &text)) {
        parsePaxTime(text, &header->atime);
    }
    if (value("ctime", &text)) {
        parsePaxTime(text, &header->ctime);
    }
    applyAttributeRecords(records, header);
    if (value("size", &text) && parseDecimal(text, &number) && number >= 0) {
        header->storedSize = number;
        header->size = number;
    }

    // sparse files: 1.0 (map in the data), 0.1 (map in one record), 0.0
    // (one record per offset and length)
    const bool major1 = value("GNU.sparse.major", &text) && text == "1";
    const bool hasMapRecord = value("GNU.sparse.map", &text);
    if (!major1 && !hasMapRecord && records.offsetRecords.isEmpty() && !records.offsetRecordsBroken) {
        return;
    }
    header->sparse = true;
    if (hasMapRecord && !major1) {
        header->sparseMapBroken = !parseSparseMapText(text, &header->sparseMap);
    } else if (!major1) {
        header->sparseMap = records.offsetRecords;
        header->sparseMapBroken = records.offsetRecordsBroken;
    }
    if ((value("GNU.sparse.realsize", &text) || value("GNU.sparse.size", &text)) && parseDecimal(text, &number)) {
        header->size = number;
    } else {
        header->sparseMapBroken = true;
    }
}

// Extended attributes in either spelling (bsdtar writes both: the base64
// one is exact, so it wins) and ACLs as text. GNU tar also stores the ACL
// attributes themselves; they become the text where no text record came.
void LumTarHeaderReader::applyAttributeRecords(const PaxRecords &records, LumTarEntryHeader *header)
{
    static const QByteArray Schily = QByteArrayLiteral("SCHILY.xattr.");
    static const QByteArray Libarchive = QByteArrayLiteral("LIBARCHIVE.xattr.");
    QMap<QByteArray, QByteArray> attributes;
    for (auto it = records.values.cbegin(); it != records.values.cend(); ++it) {
        if (it.key().startsWith(Schily) && it.key().size() > Schily.size()) {
            const QByteArray name = it.key().mid(Schily.size());
            if (!attributes.contains(name)) {
                attributes.insert(name, it.value());
            }
        } else if (it.key().startsWith(Libarchive) && it.key().size() > Libarchive.size()) {
            const auto decoded = QByteArray::fromBase64Encoding(it.value(), QByteArray::AbortOnBase64DecodingErrors);
            if (decoded) {
                attributes.insert(percentDecoded(it.key().mid(Libarchive.size())), *decoded);
            }
        }
    }
    for (const bool isDefault : {false, true}) {
        const QByteArray aclName = LumAcl::attributeName(isDefault);
        const QByteArray text = records.values.value(isDefault ? QByteArrayLiteral("SCHILY.acl.default")
                                                               : QByteArrayLiteral("SCHILY.acl.access"));
        QString acl = LumAcl::normalized(QString::fromUtf8(text));
        const QByteArray binary = attributes.take(aclName);
        if (acl.isEmpty() && !binary.isEmpty()) {
            acl = LumAcl::fromAttribute(binary);
        }
        (isDefault ? header->defaultAcl : header->accessAcl) = acl;
    }
    header->extendedAttributes = attributes;
}

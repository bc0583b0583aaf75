// A zip read from its local headers in one pass, as a pipe brings it: each
// member's bytes are decoded as they arrive, sizes that follow the data
// are taken from its descriptor, and nothing is kept but a window of bytes.
// What only the central directory holds (Unix modes, link types, comments)
// is not known here.

#include "lumzip_stream_p.h"

#include "lumarchive_p.h"
#include "lumarchiveentry_p.h"
#include "lumcodecs_p.h"
#include "lumsequentialread_p.h"
#include "lumzip_crypto_p.h"
#include "lumzip_local_p.h"
#include "lumzip_records_p.h"
#include "lumzipfileentry_p.h"

#include <QCoreApplication>
#include <QDir>

#include <cstring>
#include <sys/stat.h>

using namespace LumZipLayout;

namespace {
constexpr qsizetype InputChunk = 64 * 1024;
// What a decoder may have read past its stream's end and gives back: more
// than a member device reads at once.
constexpr qsizetype History = 2 * InputChunk;
// Sizes of members whose sizes follow their data, until they are known.
constexpr qint64 UnknownSize = qint64(1) << 62;
// The ASi Unix extra field: CRC-32, then the mode.
constexpr quint16 AsiUnixExtra = 0x756e;
constexpr int AsiUnixModeAt = 4;

// The source read forward, with the bytes just handed out kept so that a
// decoder's read past its stream's end can be given back. It seeks only
// to where it stands, which is where the member devices look for it.
class StreamInput : public QIODevice
{
public:
    explicit StreamInput(QIODevice *inner)
        : m_inner(inner)
    {
        setOpenMode(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    bool isSequential() const override { return false; }
    qint64 pos() const override { return m_offset; }
    bool seek(qint64 pos) override { return pos == m_offset; }
    // Whether the source has ended.
    bool ended() const { return m_ended && m_at == m_buf.size(); }

    // The last n bytes read are read again.
    bool unread(qint64 n)
    {
        if (n > m_at) {
            return false;
        }
        m_at -= qsizetype(n);
        m_offset -= n;
        return true;
    }
    // At least want bytes ahead (fewer only where the source ends): where
    // they are, and in *have how many.
    const char *ahead(qsizetype want, qsizetype *have)
    {
        while (m_buf.size() - m_at < want && fill()) {}
        *have = m_buf.size() - m_at;
        return m_buf.constData() + m_at;
    }
    void consume(qsizetype n)
    {
        m_at += n;
        m_offset += n;
    }
    // Reads and drops n bytes; false where the source ends first.
    bool skip(qint64 n)
    {
        while (n > 0) {
            qsizetype have = 0;
            ahead(1, &have);
            if (have == 0) {
                return false;
            }
            const qsizetype step = qsizetype(qMin<qint64>(n, have));
            consume(step);
            n -= step;
        }
        return true;
    }

protected:
    // Fills all of data unless the source ends: the devices above read in
    // whole chunks.
    qint64 readData(char *data, qint64 maxSize) override
    {
        qint64 done = 0;
        while (done < maxSize) {
            if (m_at == m_buf.size() && !fill()) {
                break;
            }
            const qsizetype n = qsizetype(qMin<qint64>(maxSize - done, m_buf.size() - m_at));
            std::memcpy(data + done, m_buf.constData() + m_at, size_t(n));
            consume(n);
            done += n;
        }
        return done == 0 && m_failed ? -1 : done;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    bool fill()
    {
        if (m_ended) {
            return false;
        }
        // the bytes read are dropped now and then, all but the history
        if (m_at > 4 * History) {
            m_buf.remove(0, m_at - History);
            m_at = History;
        }
        const qsizetype old = m_buf.size();
        m_buf.resize(old + InputChunk);
        const qint64 n = lumReadWaiting(m_inner, m_buf.data() + old, InputChunk);
        m_buf.resize(old + qsizetype(qMax<qint64>(n, 0)));
        if (n <= 0) {
            m_ended = true;
            m_failed = n < 0;
            if (m_failed) {
                setErrorString(m_inner->errorString());
            }
        }
        return n > 0;
    }

    QIODevice *m_inner;
    QByteArray m_buf;
    qsizetype m_at = 0; // bytes before it are handed out
    qint64 m_offset = 0;
    bool m_ended = false;
    bool m_failed = false;
};

struct DescriptorFields {
    quint32 crc = 0;
    quint64 compressedSize = 0;
    quint64 size = 0;
};

// The data descriptor where the input stands, with or without its
// signature; false where the input ends first.
bool readDescriptor(StreamInput *input, bool zip64, DescriptorFields *out)
{
    const int sizes = zip64 ? 16 : 8;
    qsizetype have = 0;
    const char *p = input->ahead(8 + sizes, &have);
    const int at = have >= 4 && hasSignature(p, DataDescriptorSignature) ? 4 : 0;
    if (have < at + 4 + sizes) {
        return false;
    }
    out->crc = read32(p + at);
    out->compressedSize = zip64 ? read64(p + at + 4) : read32(p + at + 4);
    out->size = zip64 ? read64(p + at + 12) : read32(p + at + 8);
    input->consume(at + 4 + sizes);
    return true;
}

// The data of a member that cannot be read: each read fails with why.
class RefusedData : public QIODevice, public LumStatusSource
{
public:
    explicit RefusedData(const LumStatus &why)
        : m_status(why)
    {
        setOpenMode(QIODevice::ReadOnly | QIODevice::Unbuffered);
        setErrorString(why.text());
    }
    bool isSequential() const override { return true; }
    bool atEnd() const override { return false; }
    LumStatus status() const override { return m_status; }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    LumStatus m_status;
};

// A stored member whose size follows it: its bytes run up to the first
// descriptor whose sizes count them and whose CRC-32 is theirs, as other
// streaming readers find it. Only a window of the input is looked at.
// Encrypted bytes (overhead: the cipher's header) are decrypted above it,
// and their descriptor is known by its signature and sizes alone. Like the
// input, it seeks only to where it stands.
class StoredScan : public QIODevice, public LumStatusSource
{
public:
    // missing: why it fails where no descriptor comes.
    StoredScan(StreamInput *input, bool zip64, int overhead, const LumStatus &missing)
        : m_input(input)
        , m_zip64(zip64)
        , m_overhead(overhead)
        , m_missing(missing)
    {
        setOpenMode(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    bool isSequential() const override { return false; }
    qint64 pos() const override { return m_size; }
    bool seek(qint64 pos) override { return pos == m_size; }
    // The CRC-32 the descriptor gives.
    quint32 descriptorCrc() const { return m_descriptorCrc; }
    bool atEnd() const override { return m_state != Scanning; }
    LumStatus status() const override { return m_state == Failed ? m_missing : LumStatus(); }

    // Called once: at the descriptor, with the size; or with -1 where none
    // comes.
    std::function<void(qint64)> onEnd;

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        if (m_state != Scanning) {
            return m_state == Found ? 0 : -1;
        }
        const int descriptor = 4 + 4 + (m_zip64 ? 16 : 8);
        const qsizetype want = InputChunk + descriptor;
        qsizetype have = 0;
        const char *p = m_input->ahead(want, &have);
        // where every descriptor that may start fits into what is here
        const qsizetype last = have < want ? have : have - descriptor;
        const qsizetype limit = qsizetype(qMin<qint64>(last, maxSize));
        qsizetype i = 0;
        qint64 length = -1;
        // Where the low half of neither place of a compressed size (after
        // a signature, or without one) counts the bytes, no descriptor is.
        const qsizetype quick = qMin<qsizetype>(limit, have - 12);
        for (; i < limit; ++i) {
            const quint32 counted = quint32(m_size + i);
            if (i < quick && read32(p + i + 4) != counted && read32(p + i + 8) != counted) {
                continue;
            }
            length = descriptorAt(p, i, have);
            if (length >= 0) {
                break;
            }
        }
        std::memcpy(data, p, size_t(i));
        m_crc = LumCodecs::updateCrc32(m_crc, p, i);
        m_size += i;
        m_input->consume(i);
        if (length >= 0) {
            m_input->consume(qsizetype(length));
            m_state = Found;
            onEnd(m_size);
        } else if (i == 0 && have < want) {
            m_state = Failed;
            setErrorString(m_missing.text());
            onEnd(-1);
            return -1;
        }
        return i;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    // The length of the descriptor at i that ends the data there, or -1.
    qint64 descriptorAt(const char *p, qsizetype i, qsizetype have) const
    {
        const quint64 length = quint64(m_size + i);
        const int sizes = m_zip64 ? 16 : 8;
        const quint64 plain = length - quint64(m_overhead);
        const auto sizesMatch = [&](const char *s) {
            return m_zip64 ? read64(s) == length && read64(s + 8) == plain
                           : read32(s) == length && read32(s + 4) == plain;
        };
        for (const int at : {4, 0}) {
            if (have - i < at + 4 + sizes || (at == 4 && !hasSignature(p + i, DataDescriptorSignature))
                || (at == 0 && m_overhead > 0) || length < quint64(m_overhead) || !sizesMatch(p + i + at + 4)) {
                continue;
            }
            m_descriptorCrc = read32(p + i + at);
            if (m_overhead > 0 || m_descriptorCrc == LumCodecs::updateCrc32(m_crc, p, i)) {
                return at + 4 + sizes;
            }
        }
        return -1;
    }

    enum State { Scanning, Found, Failed };
    StreamInput *m_input;
    bool m_zip64;
    int m_overhead;
    LumStatus m_missing;
    mutable quint32 m_descriptorCrc = 0;
    State m_state = Scanning;
    quint32 m_crc = 0;
    qint64 m_size = 0;
};

// Whether a method's data shows where it ends, without a size.
bool endsItself(int method, quint16 flags)
{
    switch (method) {
    case Method::Deflated:
    case Method::Deflate64:
    case Method::Bzip2:
    case Method::Xz:
    case Method::Zstd:
    case Method::ZstdOld:
        return true;
    case Method::Lzma:
        return flags & Flag::LzmaEndMarker;
    default:
        return false;
    }
}

// The mode bits of an ASi Unix extra field, 0 where there is none.
int asiUnixMode(const QByteArray &extra)
{
    int mode = 0;
    forEachExtraBlock(extra.constData(), int(extra.size()), [&](quint16 id, const char *f, int length, int) {
        if (id == AsiUnixExtra && length >= AsiUnixModeAt + 2) {
            mode = read16(f + AsiUnixModeAt) & 07777;
            return false;
        }
        return true;
    });
    return mode;
}
} // namespace

class LumZipStreamPrivate
{
    Q_DECLARE_TR_FUNCTIONS(LumZip)

public:
    LumZipStreamPrivate(LumArchive *host, QIODevice *input)
        : host(host)
        , input(input)
    {
    }

    bool next();
    bool finishMember();
    bool passMember();
    // Reads the next local header and makes its entry; false at the end
    // and on a failure. *skip: the entry names nothing to extract.
    bool readHeader(bool *skip);
    bool makeMember(const QByteArray &extra, quint32 crc, quint16 dosTime, int versionNeeded);
    bool checkDescriptor(qint64 size, LumStatus *why);
    void memberFailed(const LumStatus &status);

    bool fail(const LumStatus &why)
    {
        done = true;
        if (status.update(why)) {
            LumArchivePrivate::setError(host, status);
        }
        return false;
    }
    LumStatus cut() const
    {
        const QString name = host->fileName();
        const QString what = path.isEmpty() ? QCoreApplication::translate("LumArchiveReader", "a header") : path;
        return LumStatus::cutShort(
            name.isEmpty()
                ? QCoreApplication::translate("LumArchiveReader", "The archive is cut short: it ends inside %1")
                      .arg(what)
                : QCoreApplication::translate("LumArchiveReader", "Archive %1 is cut short: it ends inside %2")
                      .arg(name, what));
    }

    LumArchive *host;
    StreamInput input;
    std::unique_ptr<LumArchiveEntry> entry;
    std::unique_ptr<QIODevice> member; // the current entry's data, directories' too
    LumZipMemberDevice *decoder = nullptr; // member, where it is one
    QString path;
    quint16 flags = 0;
    int method = 0;
    qint64 dataStart = 0;
    qint64 compressedSize = -1; // -1: it follows the data
    qint64 size = -1;
    bool zip64 = false;
    bool descriptorRead = false;
    bool inMember = false; // its header is read, its data not yet passed
    bool done = false;
    LumStatus status;
};

bool LumZipStreamPrivate::next()
{
    if (!finishMember()) {
        return false;
    }
    while (!done) {
        bool skip = false;
        if (!readHeader(&skip)) {
            entry.reset();
            member.reset();
            decoder = nullptr;
            return false;
        }
        if (!skip) {
            return true;
        }
        if (!finishMember()) {
            return false;
        }
    }
    return false;
}

bool LumZipStreamPrivate::finishMember()
{
    // the entry stays while its data is drained: its size is set at the end
    const bool passed = passMember();
    entry.reset();
    return passed;
}

// Reads past the rest of the current member and its descriptor.
bool LumZipStreamPrivate::passMember()
{
    if (!inMember) {
        return !done;
    }
    inMember = false;
    if (compressedSize < 0 && member) {
        // only the data itself tells where it ends
        char scratch[16384];
        while (member->read(scratch, sizeof scratch) > 0) {}
        member.reset();
        decoder = nullptr;
        // a failure once the descriptor was read (its CRC) stops nothing after it
        return !done;
    }
    member.reset();
    decoder = nullptr;
    if (done) {
        return false;
    }
    if (!input.skip(dataStart + compressedSize - input.pos())) {
        return fail(cut());
    }
    DescriptorFields ignored;
    if ((flags & Flag::DataDescriptor) && !descriptorRead && !readDescriptor(&input, zip64, &ignored)) {
        return fail(cut());
    }
    return true;
}

bool LumZipStreamPrivate::readHeader(bool *skip)
{
    path.clear();
    qsizetype have = 0;
    const char *p = input.ahead(Local::Size, &have);
    if (have < 4) {
        // the central directory never came
        return fail(cut());
    }
    switch (read32(p)) {
    case LocalHeaderSignature:
        break;
    case CentralHeaderSignature:
    case EndRecordSignature:
    case Zip64EndRecordSignature:
    case Zip64LocatorSignature:
    case DigitalSignatureSignature:
    case ArchiveExtraDataSignature:
        done = true;
        return false;
    default:
        return fail(LumStatus(LumArchive::FormatError,
                              tr("Invalid ZIP file. Unrecognized header at offset %1").arg(input.pos())));
    }
    if (have < Local::Size) {
        return fail(cut());
    }
    const QByteArray header(p, Local::Size);
    input.consume(Local::Size);
    const char *h = header.constData();
    const int nameLength = read16(h + Local::NameLength);
    const int extraLength = read16(h + Local::ExtraLength);
    const QByteArray name = input.read(nameLength);
    const QByteArray extra = input.read(extraLength);
    if (name.size() < nameLength || extra.size() < extraLength) {
        return fail(cut());
    }
    if (nameLength == 0) {
        return fail(LumStatus(LumArchive::FormatError, tr("Invalid ZIP file. Negative name length")));
    }
    const LumZipLocalFields fields = lumZipLocalFields(h, name, extra);
    if (fields.extraBroken) {
        return fail(LumStatus(LumArchive::FormatError, tr("Invalid ZIP File. Broken ExtraField.")));
    }
    flags = read16(h + Local::Flags);
    method = read16(h + Local::Method);
    dataStart = input.pos();
    inMember = true;
    zip64 = fields.size >= 0;
    descriptorRead = false;
    const quint32 compressed32 = read32(h + Local::CompressedSize);
    const quint32 size32 = read32(h + Local::UncompressedSize);
    compressedSize = compressed32 == Max32 && fields.compressedSize >= 0 ? fields.compressedSize : qint64(compressed32);
    size = size32 == Max32 && fields.size >= 0 ? fields.size : qint64(size32);
    const bool isDirectory = fields.path.endsWith(QLatin1Char('/'));
    path = QDir::cleanPath(fields.path);
    while (path.startsWith(QLatin1Char('/'))) {
        path.remove(0, 1);
    }
    *skip = path.isEmpty() || path == QLatin1String(".");
    const QString entryName = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    const int permissions = asiUnixMode(extra);
    const QDateTime date = fields.modificationTime == 0xffffffffu
        ? QDateTime()
        : QDateTime::fromSecsSinceEpoch(qint64(fields.modificationTime), Qt::UTC);
    LumArchivePrivate *base = LumArchivePrivate::get(host);
    const QString user = fields.uid >= 0 ? base->localOwner(uint(fields.uid)) : QString();
    const QString group = fields.gid >= 0 ? base->localGroup(uint(fields.gid)) : QString();
    if (isDirectory) {
        entry = std::make_unique<LumArchiveDirectory>(host, entryName, S_IFDIR | (permissions ? permissions : 0755),
                                                      date, user, group, QString());
    } else {
        entry = std::make_unique<LumArchiveFile>(host, entryName, S_IFREG | (permissions ? permissions : 0644), date,
                                                 user, group, QString(), 0, size);
    }
    LumEntryIds::set(entry.get(), fields.uid, fields.gid);
    LumEntryExtras::edit(entry.get()).path = path;
    return makeMember(extra, read32(h + Local::Crc), read16(h + Local::DosTime), uchar(h[Local::VersionNeeded]));
}

// The decoder of the current member's data, or its scan; false where it
// cannot be read and the stream cannot go on past it.
bool LumZipStreamPrivate::makeMember(const QByteArray &extra, quint32 crc, quint16 dosTime, int versionNeeded)
{
    const LumZipEncryption encryption = LumZipEncryption::fromRecord(flags, method, extra, crc, dosTime, versionNeeded);
    if (encryption.isEncrypted()) {
        LumEntryExtras::edit(entry.get()).encrypted = true;
    }
    const bool plainMethod = !encryption.isEncrypted() || encryption.scheme == LumZipEncryption::Unsupported;
    const int inner = plainMethod ? method : encryption.method;
    // With a descriptor the local sizes are zero, or not always right
    // (Info-ZIP leaves out an encryption header): the data's end or the
    // descriptor decides, where one can; else the local sizes are tried.
    const bool findsItsEnd = encryption.scheme != LumZipEncryption::Aes
        && encryption.scheme != LumZipEncryption::Unsupported && (inner == Method::Stored || endsItself(inner, flags));
    if ((flags & Flag::DataDescriptor) && (findsItsEnd || compressedSize == 0)) {
        compressedSize = size = -1;
        if (auto *file = dynamic_cast<LumArchiveFile *>(entry.get())) {
            file->setSize(-1);
        }
    }
    const bool known = compressedSize >= 0;
    const LumStatus unknownSize(
        LumArchive::UnsupportedError,
        tr("%1 cannot be read from a stream: its size is only in the central directory").arg(path));
    const bool scanned = !known && inner == Method::Stored && encryption.scheme != LumZipEncryption::Aes
        && encryption.scheme != LumZipEncryption::Unsupported;
    const auto onScanEnd = [this, unknownSize](qint64 found) {
        if (found < 0) {
            fail(unknownSize);
        }
    };
    if (scanned && !encryption.isEncrypted()) {
        auto *scan = new StoredScan(&input, zip64, 0, unknownSize);
        scan->onEnd = [this, onScanEnd](qint64 found) {
            onScanEnd(found);
            if (auto *file = dynamic_cast<LumArchiveFile *>(entry.get()); file && found >= 0) {
                file->setSize(found);
            }
        };
        member.reset(scan);
        return true;
    }
    if (!known && !scanned
        && (!endsItself(inner, flags) || encryption.scheme == LumZipEncryption::Aes
            || encryption.scheme == LumZipEncryption::Unsupported)) {
        return fail(unknownSize);
    }
    // encrypted stored data whose size follows it is found below its decryption
    StoredScan *scan = scanned ? new StoredScan(&input, zip64, TraditionalHeaderSize, unknownSize) : nullptr;
    if (scan) {
        scan->onEnd = onScanEnd;
    }
    LumZipDecryption decryption;
    decryption.encryption = encryption;
    decryption.path = path;
    decryption.codeAfterData = true;
    decryption.endsWithSource = !known;
    LumZipFileEntryPrivate::usePasswordsOf(host, &decryption, true);
    QString why;
    QIODevice *made = LumZipFileEntryPrivate::createDecoder(scan ? static_cast<QIODevice *>(scan) : &input, scan,
                                                            scan ? 0 : dataStart, known ? compressedSize : UnknownSize,
                                                            known ? size : UnknownSize, method, flags, crc, &why,
                                                            encryption.isEncrypted() ? &decryption : nullptr);
    if (!made) {
        const LumStatus refused = decryption.status.failed()
            ? decryption.status
            : LumStatus(LumArchive::UnsupportedError,
                        LumZipFileEntryPrivate::isEncrypted(method, flags)
                            ? tr("%1 is encrypted, which is not supported").arg(path)
                            : tr("%1 is compressed with %2, which cannot be read").arg(path, why));
        if (!known) {
            return fail(refused);
        }
        // the entry is listed, its data skipped
        LumArchivePrivate::setError(host, refused);
        member = std::make_unique<RefusedData>(refused);
        return true;
    }
    decoder = static_cast<LumZipMemberDevice *>(made);
    member.reset(made);
    decoder->onFailure = [this](const LumStatus &failure) { memberFailed(failure); };
    if (!known) {
        decoder->setOpenEnded();
        LumZipMemberDevice *open = decoder;
        decoder->setFinalCheck([this, open, scan](LumStatus *why) {
            if (scan) {
                // the scan has read the descriptor
                open->setExpectedCrc(scan->descriptorCrc());
                descriptorRead = true;
                compressedSize = input.pos() - dataStart;
                size = open->size();
                if (auto *file = dynamic_cast<LumArchiveFile *>(entry.get())) {
                    file->setSize(size);
                }
                return true;
            }
            // what the codec read past its end is the descriptor's
            input.unread(open->unusedInput());
            return checkDescriptor(open->size(), why);
        });
    } else if (flags & Flag::DataDescriptor) {
        const std::function<bool(LumStatus *)> before = decoder->finalCheck();
        decoder->setFinalCheck(
            [this, before](LumStatus *why) { return (!before || before(why)) && checkDescriptor(size, why); });
    }
    return true;
}

// Reads the descriptor after size decoded bytes; its CRC is the one the
// data must have.
bool LumZipStreamPrivate::checkDescriptor(qint64 decoded, LumStatus *why)
{
    const qint64 stored = input.pos() - dataStart;
    DescriptorFields fields;
    if (!readDescriptor(&input, zip64, &fields)) {
        why->fail(LumArchive::ReadError, tr("The member's data ends early"));
        return false;
    }
    descriptorRead = true;
    if (fields.size != quint64(decoded) || fields.compressedSize != quint64(stored)) {
        why->fail(LumArchive::CorruptDataError, tr("The member's compressed data does not end where its sizes say"));
        return false;
    }
    decoder->setExpectedCrc(fields.crc);
    if (compressedSize < 0) {
        compressedSize = stored;
        size = decoded;
        if (auto *file = dynamic_cast<LumArchiveFile *>(entry.get())) {
            file->setSize(decoded);
        }
    }
    return true;
}

// The member's data failed: named after it, or the stream's cut.
void LumZipStreamPrivate::memberFailed(const LumStatus &failure)
{
    const bool cutShort = input.ended() && failure.kind() == LumArchive::ReadError;
    const LumStatus said = cutShort ? cut() : LumStatus(failure.kind(), tr("%1: %2").arg(path, failure.text()));
    if (cutShort || compressedSize < 0) {
        // where this member ends is not known: nothing after it is found
        fail(said);
    } else {
        LumArchivePrivate::setError(host, said);
    }
}

LumZipStream::LumZipStream(LumArchive *host, QIODevice *input)
    : d(std::make_unique<LumZipStreamPrivate>(host, input))
{
}

LumZipStream::~LumZipStream()
{
    d->member.reset();
}

bool LumZipStream::next()
{
    return d->next();
}

const LumArchiveEntry *LumZipStream::entry() const
{
    return d->entry.get();
}

QIODevice *LumZipStream::data()
{
    if (!d->entry || !d->entry->isFile()) {
        return nullptr;
    }
    return d->member.get();
}

LumStatus LumZipStream::status() const
{
    return d->status;
}

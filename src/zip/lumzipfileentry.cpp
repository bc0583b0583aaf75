/*
 * Turns a zip archive's member into a device that yields its decoded bytes, and keeps the member's
 * sizes, offset, CRC and path. createDevice() and the hook for independent devices settle the
 * entry first; makeDevice() then gathers offset, passwords and memory limit, and createDecoder()
 * stacks the layers: source, decryption if needed, and a LumZipMemberDevice on top. Reads on that
 * device end in decode(), which draws compressed bytes through refillInput() and readSource(),
 * runs the filter and checks the member when its last byte comes out. The first failure sticks to
 * the device and reaches the archive through onFailure. Details an entry may lack sit in a
 * LumZipEntryMore, so more() can return null and callers must allow for it.
 */
#include "lumzipfileentry.h"

#include "lumarchive_debug_p.h"
#include "lumarchive_p.h"
#include "lumcodecs_p.h"
#include "lumcompressiondevice.h"
#include "lumfilterbase.h"
#include "lumxzfilter_p.h"
#include "lumzip.h"
#include "lumzip_p.h"
#include "lumzip_records_p.h"
#include "lumzipfileentry_p.h"

#include <QFile>
#include <QMutex>

#include <atomic>
#include <unordered_map>

#include <zlib.h>

using namespace LumZipLayout;

namespace {
// How many compressed bytes refillInput() asks for at a time: 65536.
constexpr qint64 InputChunk = 1 << 16;

// The paths that path() made for entries that keep none, until the entry
// goes. Never destroyed: entries may outlive static objects at exit.
struct PathCache {
    // Guards paths. The flag below is read without it.
    QBasicMutex lock;
    std::unordered_map<const LumZipFileEntry *, QString> paths;
    // Set once the map has been used and not cleared again, so that destroying entries costs no
    // lock while path() has never had to build a string.
    std::atomic<bool> used{false};
};

PathCache &pathCache()
{
    static PathCache *cache = new PathCache;
    return *cache;
}

QString endMismatch()
{
    return LumZipFileEntryPrivate::tr("The member's compressed data does not end where its sizes say");
}

// The codec behind a zip method, opened for decoding; null when none reads
// it. LZMA comes with the properties its member header gave; PPMd stops
// after the member's size and keeps its model within the memory limit.
LumFilterBase *openFilter(int method, const QByteArray &lzmaProperties, qint64 size, qint64 memoryLimit = -1)
{
    // The size is not handed on for LZMA, only the properties are; the other branches pass it to
    // their codec.
    if (method == Method::Lzma) {
        LumCodecs::FilterSettings settings;
        settings.properties = lzmaProperties;
        return LumCodecs::makeFilter(LumCodecs::codec(LumCodecs::Codec::RawLzma), settings).release();
    }
    if (method == Method::Ppmd) {
        LumCodecs::FilterSettings settings;
        settings.unpackSize = size;
        settings.memoryLimit = memoryLimit;
        return LumCodecs::makeFilter(LumCodecs::codec(LumCodecs::Codec::Ppmd8), settings).release();
    }
    return LumCodecs::makeZipFilter(QIODevice::ReadOnly, quint16(method), size).release();
}

} // namespace

// An entry given a path gets a LumZipEntryMore to hold it; one without stays without, and path()
// then builds the string on demand.
LumZipFileEntry::LumZipFileEntry(LumZip *zip, const QString &name, int access, const QDateTime &date,
                                 const QString &user, const QString &group, const QString &symlink, const QString &path,
                                 qint64 start, qint64 uncompressedSize, int encoding, qint64 compressedSize)
    : LumArchiveFile(zip, name, access, date, user, group, symlink, start, uncompressedSize)
    , d(new LumZipFileEntryPrivate)
{
    d->compressedSize = compressedSize;
    d->encoding = quint16(encoding);
    // Without one, the path is the entry's place in the tree, as for the
    // members the reader makes.
    if (!path.isEmpty()) {
        LumZipEntryMore &more = LumZipFileEntryPrivate::editMore(this);
        more.path = path;
        more.pathKnown = true;
    }
}

// The cache is keyed by the entry's address. A string left behind would be found again by a later
// entry allocated at the same address, so it has to go here.
LumZipFileEntry::~LumZipFileEntry()
{
    if (pathCache().used.load(std::memory_order_relaxed)) {
        PathCache &cache = pathCache();
        const QMutexLocker locker(&cache.lock);
        cache.paths.erase(this);
    }
    delete d;
}

// Returned as it stands, without the settle() call that the compressed size, header offset and CRC
// need.
int LumZipFileEntry::encoding() const
{
    return d->encoding;
}

// Settling comes before the read, because it may be what brings the final value of an entry still
// marked as waiting.
qint64 LumZipFileEntry::compressedSize() const
{
    d->settle(this);
    return d->compressedSize;
}

void LumZipFileEntry::setCompressedSize(qint64 compressedSize)
{
    d->compressedSize = compressedSize;
}

qint64 LumZipFileEntry::headerStart() const
{
    d->settle(this);
    return d->headerStart;
}

void LumZipFileEntry::setHeaderStart(qint64 headerStart)
{
    d->headerStart = headerStart;
}

unsigned long LumZipFileEntry::crc32() const
{
    d->settle(this);
    return d->crc32;
}

// unsigned long may have 64 bits; only the low 32 are kept, the width decode() compares against.
void LumZipFileEntry::setCRC32(unsigned long crc32)
{
    d->crc32 = quint32(crc32);
}

// Returns a reference that stays good until the entry is destroyed: either the string kept with
// the entry or one in the cache. An unordered_map does not move its elements when it grows, so
// paths added later by other entries do not disturb it after the lock is released.
const QString &LumZipFileEntry::path() const
{
    if (const LumZipEntryMore *more = LumZipFileEntryPrivate::more(this); more && more->pathKnown) {
        return more->path;
    }
    // Made once on first use, beside the entry rather than in it, so that
    // threads reading the entry meanwhile see it unchanged.
    PathCache &cache = pathCache();
    const QMutexLocker locker(&cache.lock);
    cache.used.store(true, std::memory_order_relaxed);
    auto made = cache.paths.find(this);
    if (made == cache.paths.end()) {
        // The qualified call picks the base class's version. A plain path() would call this
        // function again and block on the lock already held.
        made = cache.paths.emplace(this, LumArchiveEntry::path()).first;
    }
    return made->second;
}

// Reads the whole member in steps of at most 1 MiB: a size of 2.5 MiB asks for 1, 1 and then 0.5.
// Each step enlarges the array first and cuts it back to what arrived. The result is empty when no
// device can be made, and shorter than size() when the data stops early.
QByteArray LumZipFileEntry::data() const
{
    std::unique_ptr<QIODevice> dev(createDevice());
    if (!dev) {
        return QByteArray();
    }
    // Grow with what actually arrives: the recorded size comes from the
    // archive and may be far larger than the data behind it.
    constexpr qint64 chunk = 1 << 20;
    const qint64 wanted = qMax<qint64>(size(), 0);
    QByteArray out;
    out.reserve(qsizetype(qMin(wanted, chunk)));
    while (out.size() < wanted) {
        const qsizetype have = out.size();
        const qint64 step = qMin(wanted - have, chunk);
        out.resize(have + qsizetype(step));
        const qint64 n = dev->read(out.data() + have, step);
        if (n < 0) {
            // The device has told the archive why. Bytes that fail their
            // check are not the member's; those before a cut are.
            qCWarning(LX_ARCHIVE).noquote()
                << "Cannot read" << LumZipFileEntryPrivate::memberPath(this) << ":" << dev->errorString();
            // have counts the bytes of earlier steps only, so whatever the failing step wrote into
            // the array is dropped in both cases.
            return lumReadStatus(dev.get()).kind() == LumArchive::CorruptDataError ? QByteArray() : out.left(have);
        }
        out.resize(have + qsizetype(n));
        if (n == 0) {
            break;
        }
    }
    return out;
}

// The device made here borrows its source, so that source has to stay alive as long as the device
// is read. An entry with a data offset of its own reads from the context's written() device when
// there is one, since makeDevice() takes that offset as the start. Null means no source or no way
// to decode.
QIODevice *LumZipFileEntry::createDevice() const
{
    d->settle(this);
    QIODevice *archiveDevice = archive() ? archive()->device() : nullptr;
    if (!archiveDevice) {
        return nullptr;
    }
    const LumZipEntryMore *more = LumZipFileEntryPrivate::more(this);
    if (more && more->dataStart >= 0) {
        const std::shared_ptr<LumZipEntryContext> context = LumZipFileEntryPrivate::contextOf(this);
        if (context && context->written) {
            archiveDevice = context->written();
        }
    }
    if (!archiveDevice) {
        return nullptr;
    }
    return LumArchivePrivate::trackDevice(archive(), d->makeDevice(this, archiveDevice, false, true));
}

// Answers a request for a device that shares nothing with the archive's own. The result is set to
// null first, so that each early return already means there is none.
void LumZipFileEntry::virtual_hook(int id, void *data)
{
    if (id == LumFileHookIndependentDevice && data) {
        auto *request = static_cast<LumIndependentDeviceRequest *>(data);
        request->device = nullptr;
        d->settle(this);
        // Only an archive read from a file by name has a file to open again.
        const std::shared_ptr<LumZipEntryContext> context = LumZipFileEntryPrivate::contextOf(this);
        if (!context || context->fileName.isEmpty()) {
            return;
        }
        auto *file = new QFile(context->fileName);
        if (!file->open(QIODevice::ReadOnly)) {
            delete file;
            return;
        }
        // The new file now belongs to the decoder: createDecoder() deletes it if the method cannot
        // be read, otherwise the member device does when it is destroyed.
        request->device = d->makeDevice(this, file, true, false);
        return;
    }
    LumArchiveFile::virtual_hook(id, data);
}

// The cast gives null both when there is no format data and when it belongs to another type, so
// callers need a single test.
const LumZipEntryMore *LumZipFileEntryPrivate::more(const LumZipFileEntry *entry)
{
    const LumEntryExtras *extras = LumEntryExtras::find(entry);
    return extras ? dynamic_cast<const LumZipEntryMore *>(extras->formatData.get()) : nullptr;
}

// Finds the entry's details or creates them. Format data of another type is replaced, and
// references to it die with it.
LumZipEntryMore &LumZipFileEntryPrivate::editMore(LumZipFileEntry *entry)
{
    std::unique_ptr<LumEntryFormatData> &data = LumEntryExtras::edit(entry).formatData;
    if (auto *more = dynamic_cast<LumZipEntryMore *>(data.get())) {
        return *more;
    }
    auto *made = new LumZipEntryMore;
    data.reset(made);
    return *made;
}

// The same path as path() gives, but by value and without the cache, so device creation and log
// lines take no lock.
QString LumZipFileEntryPrivate::memberPath(const LumZipFileEntry *entry)
{
    const LumZipEntryMore *m = more(entry);
    return m && m->pathKnown ? m->path : entry->LumArchiveEntry::path();
}

// Hands out a shared pointer, so the context stays alive while the caller uses it even if the
// archive lets go. Null for an entry without an archive.
std::shared_ptr<LumZipEntryContext> LumZipFileEntryPrivate::contextOf(const LumZipFileEntry *entry)
{
    // Only a LumZip makes its entries.
    const auto *zip = static_cast<const LumZip *>(LumArchiveFilePrivate::archiveOf(entry));
    return zip ? LumZipPrivate::get(zip)->context : nullptr;
}

// Runs the context's settle callback for a waiting entry, and only on the context's own thread;
// elsewhere the fields are left as they are. The callback may change the details, so a pointer
// from more() should be fetched after this call, as createDevice() does.
void LumZipFileEntryPrivate::settle(const LumZipFileEntry *q) const
{
    const LumZipEntryMore *m = more(q);
    if (!m || !m->waiting) {
        return;
    }
    const std::shared_ptr<LumZipEntryContext> context = contextOf(q);
    if (context && context->settle && context->thread == std::this_thread::get_id()) {
        context->settle();
    }
}

// Collects what createDecoder() needs and wires the device's failures to the archive. With
// reportToArchive off, a device that cannot be made yields a silent null, which leaves the caller
// to try another way.
QIODevice *LumZipFileEntryPrivate::makeDevice(const LumZipFileEntry *q, QIODevice *source, bool ownsSource,
                                              bool reportToArchive) const
{
    QString why;
    const LumZipEntryMore *m = more(q);
    // A recorded data offset wins over the entry's position; a negative one means none is
    // recorded.
    const qint64 start = m && m->dataStart >= 0 ? m->dataStart : q->position();
    const LumZipEncryption encryption = m ? m->encryption : LumZipEncryption();
    const QString path = memberPath(q);
    const std::shared_ptr<LumZipEntryContext> context = contextOf(q);
    LumZipDecryption decryption;
    if (encryption.isEncrypted()) {
        decryption.encryption = encryption;
        decryption.path = path;
        // A device for another thread does not prompt: without a password
        // that works, extraction falls back to createDevice(), which asks.
        // With no one to ask, it makes its keys on that thread.
        usePasswordsOf(q->archive(), &decryption, reportToArchive);
        decryption.deferred =
            !reportToArchive && q->archive() && !LumArchivePrivate::get(q->archive())->hasPasswordHandler();
    }
    const qint64 memoryLimit = q->archive() ? q->archive()->memoryLimit() : -1;
    QIODevice *dev = createDecoder(source, ownsSource, start, compressedSize, q->size(), encoding, flags, crc32, &why,
                                   encryption.isEncrypted() ? &decryption : nullptr, memoryLimit);
    // Has to be tested before the case below: after a failed decryption createDecoder() leaves why
    // empty, and the message about the method would name nothing.
    if (!dev && decryption.status.failed()) {
        if (reportToArchive) {
            qCWarning(LX_ARCHIVE).noquote() << "Cannot read" << path << ":" << decryption.status.text();
            if (context && context->report) {
                context->report(decryption.status);
            }
        }
        return nullptr;
    }
    if (!dev) {
        if (reportToArchive && context) {
            // One line per archive: a zip of many such members would
            // otherwise log as many.
            if (!context->unsupportedLogged) {
                // Only the log line is limited to one. The report below still goes out for each
                // member.
                context->unsupportedLogged = true;
                qCWarning(LX_ARCHIVE).noquote() << "Zip members compressed with" << why << "cannot be read";
            }
            if (context->report) {
                const QString text = isEncrypted(encoding, flags)
                    ? tr("%1 is encrypted, which is not supported").arg(path)
                    : tr("%1 is compressed with %2, which cannot be read").arg(path, why);
                context->report(LumStatus(LumArchive::UnsupportedError, text));
            }
        }
        return nullptr;
    }
    // The cast holds because createDecoder() returns either null or a LumZipMemberDevice.
    auto *member = static_cast<LumZipMemberDevice *>(dev);
    if (context) {
        // A device for another thread tells the archive why it failed when
        // it is deleted, and only on the archive's thread: extraction
        // deletes it there before it reports the entry.
        std::weak_ptr<LumZipEntryContext> weak = context;
        const QString name = path;
        member->reportWhenDeleted = !reportToArchive;
        // The weak pointer lets the device outlive the context: if that is gone, the failure is
        // simply not passed on. The thread test keeps report() from running anywhere but on the
        // context's thread.
        member->onFailure = [weak, name](const LumStatus &status) {
            auto shared = weak.lock();
            if (shared && shared->report && shared->thread == std::this_thread::get_id()) {
                shared->report(LumStatus(status.kind(), tr("%1: %2").arg(name, status.text())));
            }
        };
    }
    return dev;
}

bool LumZipFileEntryPrivate::isEncrypted(int method, quint16 flags)
{
    return flags & (Flag::Encrypted | Flag::StrongEncryption) || method == Method::Aes;
}

// Fills in the two callbacks that decryption uses to get a password and to tell that one worked.
// Both hold the bare archive pointer, so they must not be called after the archive is gone.
void LumZipFileEntryPrivate::usePasswordsOf(LumArchive *archive, LumZipDecryption *decryption, bool askHandler)
{
    if (!archive) {
        return;
    }
    const QString path = decryption->path;
    decryption->password = [archive, path, askHandler](bool lastWasWrong) {
        LumArchivePrivate *base = LumArchivePrivate::get(archive);
        if (!askHandler) {
            // Without a handler the known password is offered once. After a wrong one the answer
            // is a null string, not the same password again.
            return lastWasWrong ? QString() : base->passwordFor(path, false);
        }
        // The second argument is true when the last password failed or none is set yet, so a
        // password already at hand is tried first.
        return base->passwordFor(path, lastWasWrong || !base->hasPassword());
    };
    decryption->worked = [archive](const QString &password) {
        LumArchivePrivate::get(archive)->passwordWorked(password);
    };
}

// An empty string means the member can be decoded; anything else is the name to put in the
// message. Encryption is tested first, so an encrypted member counts as encrypted whatever its
// method.
QString LumZipFileEntryPrivate::unsupportedMethod(int method, quint16 flags)
{
    if (isEncrypted(method, flags)) {
        return QStringLiteral("encrypted");
    }
    if (LumCodecs::codecForZipMethod(method)) {
        return QString();
    }
    switch (method) {
    case Method::Deflate64:
        return QStringLiteral("Deflate64");
    default:
        return QStringLiteral("method %1").arg(method);
    }
}

// Builds the device for a member whose compressed bytes start at start. With ownsSource set, the
// source is no longer the caller's, even when null comes back. why is filled only for a method
// that cannot be read; a failed decryption leaves its reason in decryption->status.
QIODevice *LumZipFileEntryPrivate::createDecoder(QIODevice *source, bool ownsSource, qint64 start,
                                                 qint64 compressedSize, qint64 size, int method, quint16 flags,
                                                 quint32 crc, QString *why, LumZipDecryption *decryption,
                                                 qint64 memoryLimit)
{
    const bool decrypting = decryption && decryption->encryption.scheme != LumZipEncryption::Unsupported
        && decryption->encryption.isEncrypted();
    if (decrypting) {
        // The method below the encryption decides what decodes the bytes.
        method = decryption->encryption.method;
        // With this bit cleared, unsupportedMethod() judges the inner method alone. The strong
        // encryption bit is left set and still leads to a refusal.
        flags = quint16(flags & ~Flag::Encrypted);
    }
    const QString unsupported = unsupportedMethod(method, flags);
    if (!unsupported.isEmpty()) {
        if (why) {
            *why = unsupported;
        }
        if (ownsSource) {
            delete source;
        }
        return nullptr;
    }
    if (decrypting) {
        QIODevice *plain = LumZipCrypto::openDecrypted(source, ownsSource, start, compressedSize, *decryption);
        if (!plain) {
            return nullptr;
        }
        // From here on the decrypting device is the source. It belongs to the member device, and
        // offsets count from the start of its plain bytes, so start becomes 0 and the size is its
        // own.
        source = plain;
        ownsSource = true;
        start = 0;
        compressedSize = plain->size();
    }
    std::function<LumFilterBase *()> makeFilter;
    if (method == Method::Lzma) {
        // Version and properties size, then the properties; the LZMA data
        // follows. A header that does not fit is a corrupt member, which the
        // device reports when it is read.
        QByteArray properties;
        char header[LzmaHeaderFixed];
        if (compressedSize >= LzmaHeaderFixed && source->seek(start)
            && source->read(header, LzmaHeaderFixed) == LzmaHeaderFixed) {
            // Reads the properties size, which follows the two bytes of the version.
            const int length = read16(header + 2);
            if (length == LzmaPropertiesSize && compressedSize >= LzmaHeaderFixed + length) {
                properties = source->read(length);
            }
        }
        // The header is skipped whole or not at all. If the properties are incomplete, the factory
        // below returns null, and restart() turns that into a corrupt data failure.
        const qint64 skip = properties.size() == LzmaPropertiesSize ? LzmaHeaderFixed + LzmaPropertiesSize : 0;
        start += skip;
        compressedSize -= skip;
        makeFilter = [properties] {
            return properties.size() == LzmaPropertiesSize ? openFilter(Method::Lzma, properties, -1) : nullptr;
        };
    } else if (method != Method::Stored) {
        // A factory rather than a filter, because restart() needs a fresh one for each seek
        // backwards. Stored members leave it empty, which is how seek() and decode() tell them
        // apart.
        makeFilter = [method, size, memoryLimit] { return openFilter(method, QByteArray(), size, memoryLimit); };
    }
    auto *member = new LumZipMemberDevice(source, ownsSource, start, compressedSize, size, std::move(makeFilter), crc);
    // Without an end marker, raw LZMA data does not say where it stops, so endsHere() would have
    // nothing to go by and the check is left out.
    member->setEndChecked(method != Method::Lzma || (flags & Flag::LzmaEndMarker));
    if (decrypting) {
        member->setCrcKnown(decryption->encryption.crcKept());
        // The captured source is the decrypting device, which the member owns, so the pointer is
        // good for as long as the check can run.
        member->setFinalCheck([source](LumStatus *status) { return LumZipCrypto::authenticateRest(source, status); });
    }
    return member;
}

// Decodes the first min(size, limit) bytes. That smaller number is also the size the device is
// given, so with a size of 5000 and a limit of 100 it ends after 100 bytes. Failure gives whatever
// came before it, possibly nothing. The archive device stays the caller's, but its position moves.
QByteArray LumZipFileEntryPrivate::readPrefix(QIODevice *archive, qint64 start, qint64 compressedSize, qint64 size,
                                              int method, quint16 flags, qint64 limit, LumZipDecryption *decryption)
{
    std::unique_ptr<QIODevice> dev(
        createDecoder(archive, false, start, compressedSize, qMin(size, limit), method, flags, 0, nullptr, decryption));
    if (!dev) {
        return QByteArray();
    }
    // The CRC covers the whole member; only the start is read here.
    static_cast<LumZipMemberDevice *>(dev.get())->setCrcChecked(false);
    // Both checks must be off before the first read: decode() makes them when it reaches the
    // device's size, which here may lie in the middle of the stream.
    static_cast<LumZipMemberDevice *>(dev.get())->setEndChecked(false);
    QByteArray out(qsizetype(qMin(size, limit)), Qt::Uninitialized);
    qsizetype have = 0;
    while (have < out.size()) {
        const qint64 n = dev->read(out.data() + have, out.size() - have);
        if (n <= 0) {
            break;
        }
        have += qsizetype(n);
    }
    out.truncate(have);
    return out;
}

// The device is open as soon as it exists. Negative sizes count as 0. Being unbuffered, it has no
// read-ahead by QIODevice, which would let m_produced run ahead of the caller's position.
// restart() comes last since it uses the members set above.
LumZipMemberDevice::LumZipMemberDevice(QIODevice *source, bool ownsSource, qint64 start, qint64 compressedSize,
                                       qint64 size, std::function<LumFilterBase *()> makeFilter, quint32 crc)
    : m_source(source)
    , m_ownsSource(ownsSource)
    , m_start(start)
    , m_compressedSize(qMax<qint64>(compressedSize, 0))
    , m_size(qMax<qint64>(size, 0))
    , m_makeFilter(std::move(makeFilter))
    , m_expectedCrc(crc)
{
    setOpenMode(QIODevice::ReadOnly | QIODevice::Unbuffered);
    restart();
}

// A failure held back by fail() is passed on here, before anything is torn down.
LumZipMemberDevice::~LumZipMemberDevice()
{
    if (m_failed && reportWhenDeleted && onFailure) {
        onFailure(m_status);
    }
    delete m_filter;
    if (m_ownsSource) {
        delete m_source;
    }
}

bool LumZipMemberDevice::isSequential() const
{
    // without a size there is nowhere to seek to
    return m_openEnded;
}

// For an open-ended member the value becomes exact only when decode() meets the end.
qint64 LumZipMemberDevice::size() const
{
    return m_size;
}

// A failed device counts as ended, so that loops which wait for the end do stop.
bool LumZipMemberDevice::atEnd() const
{
    return !isOpen() || m_failed || m_produced >= m_size;
}

// The source is kept until destruction; only the filter goes.
void LumZipMemberDevice::close()
{
    delete m_filter;
    m_filter = nullptr;
    QIODevice::close();
}

// Stored members jump. Compressed ones decode their way: from 1000, a seek to 1500 decodes 500
// bytes, while a seek to 400 restarts and decodes 400. The base class learns the new position
// last, once the device has got there.
bool LumZipMemberDevice::seek(qint64 pos)
{
    if (!isOpen() || pos < 0 || pos > m_size) {
        return false;
    }
    if (!m_makeFilter) {
        // Stored data: jump; the CRC then covers bytes never read, unless
        // the jump goes back to the start.
        if (pos == 0) {
            restart();
        } else if (pos != m_produced) {
            m_crcValid = false;
        }
        m_produced = pos;
        // Stored bytes match the source one to one, so both counters take the same value. A place
        // beyond the data present shows up as an early end on the next read.
        m_sourcePos = pos;
        return QIODevice::seek(pos);
    }
    if (pos < m_produced && !restart()) {
        return false;
    }
    // Skipped bytes pass through decode() and so into the CRC, which is why m_crcValid stays set
    // here, unlike for stored data.
    if (!skipTo(pos)) {
        return false;
    }
    return QIODevice::seek(pos);
}

// Puts every counter back to the start and makes a new filter. m_failed is not cleared: a device
// that has failed stays failed, and the false returned here makes seek() fail too.
bool LumZipMemberDevice::restart()
{
    delete m_filter;
    m_filter = nullptr;
    m_sourcePos = 0;
    m_produced = 0;
    m_crc = 0;
    m_crcValid = true;
    m_streamEnded = false;
    m_input.clear();
    m_inputUsed = 0;
    if (m_makeFilter) {
        m_filter = m_makeFilter();
        if (!m_filter) {
            fail(LumArchive::CorruptDataError, LumZipFileEntryPrivate::tr("The member's codec cannot be set up"));
            return false;
        }
    }
    return !m_failed;
}

// Decodes and drops bytes up to pos: compressed data has no other way there.
bool LumZipMemberDevice::skipTo(qint64 pos)
{
    // Going 40000 bytes ahead takes calls of 16384, 16384 and 7232 bytes when each one is filled.
    char scratch[16384];
    while (m_produced < pos) {
        const qint64 n = decode(scratch, qMin<qint64>(sizeof(scratch), pos - m_produced));
        if (n <= 0) {
            return false;
        }
    }
    return true;
}

// Keeps the first failure and ignores later ones, so the most specific reason has to be given
// first. Returns -1 so that readers can pass the result straight on.
qint64 LumZipMemberDevice::fail(LumArchive::Error kind, const QString &text)
{
    if (!m_failed) {
        m_failed = true;
        m_status = LumStatus(kind, text);
        setErrorString(text);
        if (onFailure && !reportWhenDeleted) {
            onFailure(m_status);
        }
    }
    return -1;
}

// Reads compressed bytes without going past the member: with 100 bytes in all and 90 used, a
// request for 65536 becomes 10. Returns 0 at the end of that range.
qint64 LumZipMemberDevice::readSource(char *data, qint64 maxSize)
{
    const qint64 want = qMin(maxSize, m_compressedSize - m_sourcePos);
    if (want <= 0) {
        return 0;
    }
    const qint64 at = m_start + m_sourcePos;
    // The source may be shared with other readers that move it, so its position is compared before
    // each read and not taken for granted.
    if (m_source->pos() != at && !m_source->seek(at)) {
        return -1;
    }
    const qint64 n = m_source->read(data, want);
    if (n > 0) {
        m_sourcePos += n;
    } else if (n < 0) {
        // A source that knows why (an authentication code that does not
        // match) says so rather than the data ending early.
        const LumStatus own = lumOwnStatus(m_source);
        // Recorded now, this status outlasts the general early end message that the callers give
        // afterwards.
        if (own.failed()) {
            fail(own.kind(), own.text());
        }
    }
    return n;
}

qint64 LumZipMemberDevice::readStored(char *data, qint64 maxSize)
{
    const qint64 n = readSource(data, maxSize);
    // decode() asks only while bytes are still due, so even a plain 0 means the data was cut
    // short.
    if (n <= 0) {
        return fail(LumArchive::ReadError, LumZipFileEntryPrivate::tr("The member's data ends early"));
    }
    return n;
}

// Fetches a new chunk only when the old one is used up, since reading overwrites the buffer. False
// means no more input, with the buffer left empty.
bool LumZipMemberDevice::refillInput()
{
    if (m_inputUsed < m_input.size()) {
        return true;
    }
    m_input.resize(qsizetype(InputChunk));
    const qint64 n = readSource(m_input.data(), InputChunk);
    m_input.resize(qsizetype(qMax<qint64>(n, 0)));
    m_inputUsed = 0;
    return n > 0;
}

// Produces up to maxSize bytes, returning 0 once the member's size is reached and -1 on failure.
// The checks run in the call that yields the last bytes, so if one fails, that call returns -1 in
// place of its bytes.
qint64 LumZipMemberDevice::decode(char *data, qint64 maxSize)
{
    if (m_failed) {
        return -1;
    }
    const qint64 want = qMin(maxSize, m_size - m_produced);
    if (want <= 0) {
        return 0;
    }
    qint64 n = 0;
    if (!m_filter && m_openEnded) {
        n = readSource(data, want);
        if (n < 0) {
            return fail(LumArchive::ReadError, LumZipFileEntryPrivate::tr("The member's data ends early"));
        }
        // An open-ended stored member learns its size here, when the source has nothing more.
        if (n == 0) {
            m_size = m_produced;
        }
    } else if (!m_filter) {
        n = readStored(data, want);
    } else {
        // The filter counts in uint, so one call is held to 1 GiB; a larger request gets a partial
        // result and the caller reads on.
        m_filter->setOutputBuffer(data, uint(qMin<qint64>(want, 1 << 30)));
        const qint64 room = qMin<qint64>(want, 1 << 30);
        for (;;) {
            const bool haveInput = refillInput();
            // Set anew in each round, because refilling may have moved the buffer.
            m_filter->setInputBuffer(m_input.constData() + m_inputUsed, uint(m_input.size() - m_inputUsed));
            const uint inBefore = m_filter->inputRemaining();
            const uint outBefore = m_filter->outputRemaining();
            const LumFilterBase::StepResult r = m_filter->decodeStep();
            // What the filter left over gives the new offset: with 536 of 65536 bytes remaining,
            // 65000 are used.
            m_inputUsed = m_input.size() - m_filter->inputRemaining();
            n = room - m_filter->outputRemaining();
            if (r == LumFilterBase::StepError) {
                // Failing right after the last byte: what follows the
                // stream's end was taken for another stream.
                const bool atSize = m_endChecked && m_produced + n == m_size;
                const LumStatus own = lumOwnStatus(m_filter);
                if (own.failed()) {
                    return fail(own.kind(), own.text());
                }
                return fail(LumArchive::CorruptDataError,
                            atSize ? endMismatch()
                                   : LumZipFileEntryPrivate::tr("The member's compressed data is damaged"));
            }
            if (r == LumFilterBase::StepEnd) {
                m_streamEnded = true;
                break;
            }
            if (n == room) {
                break;
            }
            // Missing input alone does not end the loop, as the filter may still hold output from
            // earlier bytes. It ends when the filter moves neither input nor output either.
            const bool progress = m_filter->inputRemaining() != inBefore || m_filter->outputRemaining() != outBefore;
            if (!haveInput && !progress) {
                break;
            }
        }
        // What was decoded before the input ran out is handed out first;
        // the next read fails.
        if (m_openEnded && m_streamEnded) {
            // The stream's own end sets the size, which makes the checks below run in this call.
            m_size = m_produced + n;
        } else if (n < room && (m_streamEnded || n == 0)) {
            // A stream that ends short of the size is corrupt, while input that runs out is a read
            // error. data() depends on the difference: it drops everything for the first and keeps
            // earlier bytes for the second.
            return fail(m_streamEnded ? LumArchive::CorruptDataError : LumArchive::ReadError,
                        LumZipFileEntryPrivate::tr("The member's data ends early"));
        }
    }
    if (n < 0) {
        return -1;
    }
    m_crc = LumCodecs::updateCrc32(m_crc, data, n);
    m_produced += n;
    if (m_produced == m_size && m_filter && m_crcValid && m_endChecked && !endsHere()) {
        // As Info-ZIP and 7-Zip: the recorded sizes are wrong, or more was
        // hidden behind them; a size met early is no end of the data.
        return fail(LumArchive::CorruptDataError, endMismatch());
    }
    // Runs before the CRC, so a failed authentication is the reason reported even if the CRC is
    // wrong too.
    if (m_produced == m_size && m_finalCheck) {
        LumStatus status;
        if (!m_finalCheck(&status)) {
            return fail(status.kind(), status.text());
        }
    }
    // Compared only if the bytes went through in order, which a jump in stored data prevents, and
    // if the encryption kept a CRC at all.
    if (m_produced == m_size && m_crcValid && m_crcKnown && m_crc != m_expectedCrc) {
        return fail(LumArchive::CorruptDataError,
                    LumZipFileEntryPrivate::tr("CRC-32 mismatch: the member's data is damaged"));
    }
    return n;
}

// Whether the stream is at its end, with all of the compressed bytes used,
// once the decoded size is reached: no byte more comes out of it.
bool LumZipMemberDevice::endsHere()
{
    // Room for one byte past the size. If the filter fills it, the member holds more than its size
    // says; the byte itself is not used.
    char beyond;
    while (!m_streamEnded) {
        const bool haveInput = refillInput();
        m_filter->setInputBuffer(m_input.constData() + m_inputUsed, uint(m_input.size() - m_inputUsed));
        m_filter->setOutputBuffer(&beyond, 1);
        const uint inBefore = m_filter->inputRemaining();
        const LumFilterBase::StepResult r = m_filter->decodeStep();
        m_inputUsed = m_input.size() - m_filter->inputRemaining();
        if (r == LumFilterBase::StepError || m_filter->outputRemaining() == 0) {
            return false;
        }
        m_streamEnded = r == LumFilterBase::StepEnd;
        // Gives up when the filter can get no further: there is no input left, or it took none of
        // what it was offered.
        if (!m_streamEnded && (!haveInput || m_filter->inputRemaining() == inBefore)) {
            return false;
        }
    }
    // Both parts are needed: the buffer must be used up and the whole compressed range read. If a
    // stream ends after 90 of 100 bytes, 10 stay in the buffer and the answer is false.
    return m_inputUsed == m_input.size() && m_sourcePos == m_compressedSize;
}

qint64 LumZipMemberDevice::readData(char *data, qint64 maxSize)
{
    return decode(data, maxSize);
}

// The device is read-only, so writing fails.
qint64 LumZipMemberDevice::writeData(const char *, qint64)
{
    return -1;
}

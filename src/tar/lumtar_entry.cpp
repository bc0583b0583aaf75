/*
 * Turns what a parsed tar header says about a member into readable file contents. A layout records
 * where the stored bytes start, how many the archive holds and, for sparse files, which regions
 * they fill; the entry keeps one only when its position and size are not enough. Reads go from the
 * entry through a device that maps each file position to a stored offset or to zeros. Devices made
 * for ordinary reading share the archive's own device and its position, while independent ones own
 * their source.
 */
#include "lumtar_entry_p.h"

#include "lumarchive_debug_p.h"
#include "lumarchive_p.h"
#include "lumtar.h"
#include "lumtar_stream_p.h"

#include <QFile>

#include <algorithm>
#include <cstring>

LumTarDataLayout LumTarDataLayout::fromHeader(const LumTarEntryHeader &header)
{
    LumTarDataLayout layout;
    layout.dataOffset = header.dataOffset;
    layout.storedSize = header.storedSize;
    // Starts as if the archive were complete; setAvailable() can lower it afterwards.
    layout.available = header.storedSize;
    layout.size = header.size;
    layout.sparse = header.sparse;
    layout.sparseMapBroken = header.sparseMapBroken;
    if (header.sparse && !header.sparseMapBroken) {
        layout.map = header.sparseMap;
        layout.storedStarts.reserve(layout.map.size());
        // Running sum of the region lengths, since the stored data has no gaps. Regions {0, 512},
        // {4096, 100} and {8192, 50} get the starts 0, 512 and 612.
        qint64 stored = 0;
        for (const LumTarSparseRegion &region : std::as_const(layout.map)) {
            layout.storedStarts.append(stored);
            stored += region.length;
        }
    }
    return layout;
}

// Reads go through source alone; ownedSource only keeps it alive and is null when the archive owns
// the device.
LumTarEntryDevice::LumTarEntryDevice(QIODevice *source, std::unique_ptr<QIODevice> ownedSource,
                                     const LumTarDataLayout &layout)
    : m_source(source)
    , m_ownedSource(std::move(ownedSource))
    , m_layout(layout)
{
    setOpenMode(QIODevice::ReadOnly);
}

LumTarEntryDevice::~LumTarEntryDevice() = default;

bool LumTarEntryDevice::seek(qint64 pos)
{
    // The end itself is a valid position, where reading gives 0 bytes. The base class has to move
    // too, as it keeps its own position and buffer; m_pos changes only once that has worked.
    if (pos < 0 || pos > m_layout.size || !QIODevice::seek(pos)) {
        return false;
    }
    m_pos = pos;
    return true;
}

qint64 LumTarEntryDevice::fail(const QString &reason, LumArchive::Error kind)
{
    // The first failure stays in the status, while the error string follows the latest one.
    if (m_status.isOk()) {
        m_status = LumStatus(kind, reason);
    }
    setErrorString(reason);
    qCWarning(LX_ARCHIVE).noquote() << "Reading a tar entry failed:" << reason;
    return -1;
}

qint64 LumTarEntryDevice::readStored(char *data, qint64 storedPos, qint64 size)
{
    if (storedPos >= m_layout.available) {
        return fail(tr("The archive ends before this entry does"));
    }
    // Keeps the read from running on into the padding or the next member's header.
    size = qMin(size, m_layout.available - storedPos);
    const qint64 target = m_layout.dataOffset + storedPos;
    // Entry devices on the same archive share this source, so another one may have moved it since
    // the last read.
    if (m_source->pos() != target && !m_source->seek(target)) {
        return fail(tr("Cannot read the entry: %1").arg(m_source->errorString()));
    }
    const qint64 got = m_source->read(data, size);
    // Getting nothing is an error here as well, because storedPos was below what the archive
    // should hold.
    if (got <= 0) {
        return fail(got < 0 ? tr("Cannot read the entry: %1").arg(m_source->errorString())
                            : tr("The archive ends before this entry does"));
    }
    return got;
}

qint64 LumTarEntryDevice::readData(char *data, qint64 maxSize)
{
    // fromHeader() leaves a broken map empty, and readPiece() would take that for one big hole and
    // deliver zeros as if they were the contents.
    if (m_layout.sparseMapBroken) {
        return fail(tr("The map of this sparse entry is damaged"), LumArchive::CorruptDataError);
    }
    // As much as asked for: callers such as QIODevice::readAll() take a
    // short read for the end.
    qint64 done = 0;
    while (done < maxSize && m_pos < m_layout.size) {
        const qint64 got = readPiece(data + done, qMin(maxSize - done, m_layout.size - m_pos));
        if (got <= 0) {
            // Bytes already copied are handed out first. m_pos stays at the failing place, so the
            // next call meets the error again and returns it.
            return done > 0 ? done : got;
        }
        m_pos += got;
        done += got;
    }
    return done;
}

// Up to size bytes from the position on, within one region or hole.
qint64 LumTarEntryDevice::readPiece(char *data, qint64 size)
{
    if (!m_layout.sparse) {
        return readStored(data, m_pos, size);
    }
    // the first region that ends after the position
    const auto &map = m_layout.map;
    // The search needs regions in ascending order, which the header reader checks. With {0, 512}
    // and {4096, 100}, position 600 finds the second region but lies before it, so zeros follow up
    // to 4096. Position 4100 is 4 bytes into that region and reads stored byte 512 + 4 = 516.
    const auto it = std::upper_bound(map.cbegin(), map.cend(), m_pos,
                                     [](qint64 pos, const LumTarSparseRegion &r) { return pos < r.offset + r.length; });
    if (it == map.cend() || m_pos < it->offset) {
        const qint64 holeEnd = it == map.cend() ? m_layout.size : it->offset;
        const qint64 n = qMin(size, holeEnd - m_pos);
        std::memset(data, 0, size_t(n));
        return n;
    }
    const qint64 within = m_pos - it->offset;
    return readStored(data, m_layout.storedStarts.at(it - map.cbegin()) + within, qMin(size, it->length - within));
}

qint64 LumTarEntryDevice::writeData(const char *, qint64)
{
    return -1;
}

LumTarFileEntry::LumTarFileEntry(LumArchive *archive, const QString &name, int permissions, const QDateTime &date,
                                 const QString &user, const QString &group, const QString &linkTarget,
                                 const LumTarEntryHeader &header)
    : LumArchiveFile(archive, name, permissions, date, user, group, linkTarget, header.dataOffset, header.size)
{
    // Plain members store no layout, which saves memory; layout() rebuilds it from position and
    // size.
    if (header.sparse || header.sparseMapBroken || header.storedSize != header.size) {
        LumEntryExtras::edit(this).formatData =
            std::make_unique<LumTarDataLayout>(LumTarDataLayout::fromHeader(header));
    }
}

LumTarDataLayout LumTarFileEntry::layout() const
{
    const LumEntryExtras *extras = LumEntryExtras::find(this);
    if (extras && extras->formatData) {
        // The cast holds because the constructor and setAvailable() put nothing but a
        // LumTarDataLayout there.
        return static_cast<const LumTarDataLayout &>(*extras->formatData);
    }
    LumTarDataLayout plain;
    plain.dataOffset = position();
    plain.storedSize = plain.available = plain.size = size();
    return plain;
}

void LumTarFileEntry::setAvailable(qint64 bytes)
{
    LumTarDataLayout cut = layout();
    // Bounded by the stored size, not by an earlier cut, so a later call may also raise the value.
    cut.available = qBound<qint64>(0, bytes, cut.storedSize);
    LumEntryExtras::edit(this).formatData = std::make_unique<LumTarDataLayout>(cut);
}

QByteArray LumTarFileEntry::data() const
{
    QIODevice *source = archive() ? archive()->device() : nullptr;
    const LumTarDataLayout where = layout();
    if (!source || where.size <= 0) {
        return QByteArray();
    }
    LumTarEntryDevice device(source, nullptr, where);
    // Grown in steps, so that a size larger than the data there is does
    // not turn into one huge allocation up front.
    QByteArray result;
    for (;;) {
        // A 40 MiB member is read in steps of 16, 16 and 8 MiB; a step of 0 means that all of it
        // is there.
        const qint64 step = qMin<qint64>(where.size - result.size(), 16 * 1024 * 1024);
        if (step <= 0) {
            return result;
        }
        const qsizetype filled = result.size();
        result.resize(filled + step);
        const qint64 got = device.read(result.data() + filled, step);
        if (got <= 0) {
            // What the archive holds of a cut member is returned; damage
            // (a broken sparse map) gives nothing.
            const LumStatus why = device.status();
            LumArchivePrivate::failEntryRead(archive(), name(), why);
            // Cutting at filled drops the part of the buffer that was grown for this failed read.
            return why.kind() == LumArchive::CorruptDataError ? QByteArray() : result.left(filled);
        }
        result.resize(filled + got);
    }
}

QIODevice *LumTarFileEntry::createDevice() const
{
    QIODevice *source = archive() ? archive()->device() : nullptr;
    if (!source) {
        return nullptr;
    }
    return LumArchivePrivate::trackDevice(archive(), new LumTarEntryDevice(source, nullptr, layout()));
}

// A device on a file handle of its own, for reading entries on several
// threads at once; only where the archive's bytes are a file on disk that
// is not being written.
QIODevice *LumTarFileEntry::independentDevice() const
{
    const LumArchive *owner = archive();
    if (!owner || owner->mode() != QIODevice::ReadOnly) {
        return nullptr;
    }
    const LumTarDataLayout where = layout();
    if (const auto *stream = dynamic_cast<const LumTarStream *>(owner->device())) {
        // what listing kept in memory can be read anywhere; the rest only
        // in turn, through the decoder
        const std::shared_ptr<const LumTarStreamCache> cache = stream->cache();
        // The whole stored range must be in memory: data at 1024 with 2048 bytes available needs a
        // cache of at least 3072.
        if (where.dataOffset + where.available > cache->size()) {
            return nullptr;
        }
        auto own = std::make_unique<LumTarCacheDevice>(cache);
        // Taken before the move below, as the order in which arguments are evaluated is not fixed.
        QIODevice *source = own.get();
        return new LumTarEntryDevice(source, std::move(own), where);
    }
    const auto *file = qobject_cast<const QFile *>(owner->device());
    if (!file || file->fileName().isEmpty()) {
        return nullptr;
    }
    auto own = std::make_unique<QFile>(file->fileName());
    if (!own->open(QIODevice::ReadOnly)) {
        return nullptr;
    }
    QIODevice *source = own.get();
    return new LumTarEntryDevice(source, std::move(own), where);
}

// A sparse member's data regions; a map that cannot be right, or stored
// data the archive does not hold, is refused before anything is written.
void LumTarFileEntry::dataRegions(LumDataRegionsRequest *request) const
{
    const LumTarDataLayout where = layout();
    if (!where.sparse) {
        return;
    }
    // Set before the checks, so a refused request is still marked as sparse.
    request->holes = true;
    if (where.sparseMapBroken) {
        request->refused =
            LumStatus(LumArchive::CorruptDataError, LumTarEntryDevice::tr("The map of this sparse entry is damaged"));
        return;
    }
    if (where.available < where.storedSize) {
        request->refused =
            LumStatus(LumArchive::CorruptDataError,
                      LumTarEntryDevice::tr("Its sparse map claims %1 bytes of data; the archive holds only %2 of them")
                          .arg(where.storedSize)
                          .arg(where.available));
        return;
    }
    request->regions.reserve(where.map.size());
    for (const LumTarSparseRegion &region : std::as_const(where.map)) {
        // An empty region such as {8192, 0} names no bytes to copy.
        if (region.length > 0) {
            request->regions.append({region.offset, region.length});
        }
    }
}

void LumTarFileEntry::virtual_hook(int id, void *data)
{
    // The id decides what data points to, so each cast must match its id; other ids go to the base
    // class.
    if (id == LumFileHookIndependentDevice) {
        static_cast<LumIndependentDeviceRequest *>(data)->device = independentDevice();
        return;
    }
    if (id == LumFileHookDataRegions) {
        dataRegions(static_cast<LumDataRegionsRequest *>(data));
        return;
    }
    LumArchiveFile::virtual_hook(id, data);
}

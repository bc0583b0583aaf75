// The decoded folders of a 7z archive open for reading.
#include "lum7zip_store_p.h"
#include "lumarchive_p.h"
#include "lumarchive_debug_p.h"
#include "lumcodecs_p.h"
#include "lumjobs_p.h"

#include <QFile>
#include <QThread>

#include <zlib.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

// Decodes the folders of an open archive and hands out their bytes by folder index and offset.
// When the sizes fit the limit, decodeAll() decodes into memory on several threads and read()
// copies from there. Otherwise read() pulls bytes through one shared stream that only moves
// forward. Both ways fetch packed bytes with readAt() and count decoder memory in the same budget.
// The folder list has to be filled first, as everything here indexes into it. After detach(),
// read() refuses every request.
Lum7zFolderStore::Lum7zFolderStore(Lum7Zip *owner, QIODevice *device, qint64 memoryLimit)
    : m_owner(owner)
    , m_device(device)
    , m_memoryLimit(memoryLimit)
    , m_budget(memoryLimit)
{
    // A file is read with pread(), so that folders can decode on several
    // threads without sharing the device's position.
    if (auto *file = qobject_cast<QFile *>(device)) {
        m_fd = file->handle();
    }
}

qint64 Lum7zFolderStore::readAt(qint64 offset, char *buf, qint64 count)
{
    // The descriptor is loaded once, so a detach() on another thread cannot change it between two
    // rounds of the loop.
    const int fd = m_fd;
    if (fd >= 0) {
        qint64 done = 0;
        while (done < count) {
            // pread() may deliver less than asked: if 60 of 100 bytes arrive, the next round asks
            // for 40 at offset + 60.
            const ssize_t n = ::pread(fd, buf + done, size_t(count - done), off_t(offset + done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                // End of file gives the short count, so callers must compare the result with
                // count. A failed read gives -1 even when earlier rounds delivered bytes.
                return n < 0 ? -1 : done;
            }
            done += n;
        }
        return done;
    }
    // Seek and read work on the device's single position, so one lock has to span both.
    QMutexLocker locker(&m_deviceMutex);
    if (!m_device || !m_device->seek(offset)) {
        return -1;
    }
    qint64 done = 0;
    while (done < count) {
        const qint64 n = m_device->read(buf + done, count - done);
        if (n <= 0) {
            return n < 0 ? -1 : done;
        }
        done += n;
    }
    return done;
}

bool Lum7zFolderStore::decodeAll(QThreadPool *pool, int threads, const ProgressReport &report)
{
    quint64 total = 0;
    for (const FolderData &f : std::as_const(folders)) {
        total += f.unpackSize;
        // The refusal comes before m_eager is set, which leaves read() in stream mode. With a
        // limit of 100 and folders of 60 and 50, the second brings the total to 110 and ends it.
        if (total > quint64(m_memoryLimit)) {
            return false;
        }
    }
    // From here on read() takes bytes from f.decoded. A canceled run also returns true, so callers
    // have to ask canceled() as well.
    m_eager = true;
    const Lum7zReadAt readAt = [this](qint64 offset, char *buf, qint64 count) {
        return this->readAt(offset, buf, count);
    };
    // Workers only count; the progress handler is the caller's and hears
    // of the count on the caller's thread alone.
    std::atomic<qint64> done{0};
    std::atomic<bool> canceled{false};
    const Qt::HANDLE caller = QThread::currentThreadId();
    const auto tell = [&] {
        if (report && !canceled && !report(done, qint64(total))) {
            canceled = true;
        }
    };
    // Runs on whichever thread decodes. The count is atomic for that reason, and the return value
    // carries a cancellation back to the decoder.
    const Lum7zProgress progress = [&](qint64 produced) {
        done += produced;
        if (QThread::currentThreadId() == caller) {
            tell();
        }
        return !canceled;
    };
    // A folder that is one LZMA2 stream in several independent segments (as
    // multi-threaded encoders write it) is decoded segment by segment.
    struct Job {
        qsizetype folder;
        qsizetype segment; // -1: the whole folder
    };
    QList<Job> jobs;
    std::vector<QList<Lum7zLzma2Segment>> segments(size_t(folders.size()));
    std::vector<std::vector<LumStatus>> segmentStatus(size_t(folders.size()));
    // Each segment's CRC-32 is taken by the worker that decoded it, while
    // its bytes are still in that core's cache; the caller combines them.
    std::vector<std::vector<uLong>> segmentCrc(size_t(folders.size()));
    std::vector<char *> outputs(size_t(folders.size()), nullptr);
    for (qsizetype i = 0; i < folders.size(); ++i) {
        FolderData &f = folders[i];
        // Such a folder gets no job; read() later reports the reason stored in it.
        if (!f.unsupported.isEmpty() || !f.status.isOk()) {
            continue;
        }
        QList<Lum7zLzma2Segment> &parts = segments[size_t(i)];
        if (threads > 1) {
            parts = Lum7zCoders::lzma2Segments(f.folder, f.packed, readAt);
        }
        if (parts.size() < 2) {
            // The empty list marks the folder as decoded whole, and the pass after the workers
            // skips it by that.
            parts.clear();
            jobs.append({i, -1});
            continue;
        }
        // The buffer gets its full size before any worker starts, and its address is taken once
        // here. Resizing it or calling data() from the workers could move the bytes while others
        // write.
        f.decoded.resize(qsizetype(f.unpackSize));
        outputs[size_t(i)] = f.decoded.data();
        segmentStatus[size_t(i)].resize(size_t(parts.size()));
        segmentCrc[size_t(i)].resize(size_t(parts.size()));
        for (qsizetype k = 0; k < parts.size(); ++k) {
            // If folder 0 has three segments and folder 1 is decoded whole, the jobs are (0,0),
            // (0,1), (0,2) and (1,-1).
            jobs.append({i, k});
        }
    }
    lumParallelFor(
        LumJobContext(pool, threads), jobs.size(),
        [&](qsizetype j, bool) {
            const Job job = jobs.at(j);
            FolderData &f = folders[job.folder];
            if (canceled) {
                return;
            }
            if (job.segment < 0) {
                // The share lasts until the job returns and covers the decoder as well as the
                // whole output.
                const LumMemoryBudget::Share share(
                    &m_budget, qint64(Lum7zCoders::decoderMemory(f.folder, f.packed) + f.unpackSize));
                Lum7zCoders::decodeFolder(f.folder, f.packed, readAt, m_memoryLimit, &f.decoded, &f.status, progress);
                return;
            }
            const Lum7zLzma2Segment &part = segments[size_t(job.folder)].at(job.segment);
            // A segment claims only its own part of the output, so the segments of one folder do
            // not each count all of it.
            const LumMemoryBudget::Share share(&m_budget,
                                               qint64(Lum7zCoders::segmentMemory(f.folder, part) + part.outSize));
            char *out = outputs[size_t(job.folder)] + part.outOffset;
            if (Lum7zCoders::decodeLzma2Segment(f.folder, f.packed, part, readAt, out,
                                                &segmentStatus[size_t(job.folder)][size_t(job.segment)], progress)) {
                // Each CRC starts from 0 as if the segment stood alone, which is the form
                // crc32_combine() needs.
                segmentCrc[size_t(job.folder)][size_t(job.segment)] =
                    LumCodecs::updateCrc32(0, out, qint64(part.outSize));
            }
        },
        [&] {
            tell();
            return !canceled.load();
        });
    for (qsizetype i = 0; i < folders.size(); ++i) {
        if (segments[size_t(i)].isEmpty()) {
            continue;
        }
        FolderData &f = folders[i];
        // The first failure in segment order becomes the folder's status, whichever worker
        // finished first.
        for (const LumStatus &status : segmentStatus[size_t(i)]) {
            if (!status.isOk()) {
                f.status = status;
                break;
            }
        }
        uLong crc = 0;
        const QList<Lum7zLzma2Segment> &parts = segments[size_t(i)];
        for (qsizetype k = 0; k < parts.size(); ++k) {
            // Combining needs the length of the second part only, and the parts in output order.
            // For segments of 4 and 6 bytes, the first round yields the first CRC unchanged, the
            // second the CRC of all 10 bytes.
            crc = crc32_combine(crc, segmentCrc[size_t(i)][size_t(k)], z_off_t(parts.at(k).outSize));
        }
        // A failed segment leaves its CRC at 0, so the sum means something only while the status
        // is ok.
        if (f.status.isOk() && f.folder.unpackCRCDefined && quint32(crc) != f.folder.unpackCRC) {
            qCDebug(LX_ARCHIVE) << "wrong crc";
            f.status.fail(LumArchive::CorruptDataError, Lum7ZipPrivate::tr("CRC mismatch in the decoded data"));
        }
        if (!f.status.isOk()) {
            f.decoded.clear();
        }
    }
    // The last bytes may have been counted on a worker, which does not report; this passes on the
    // final count.
    if (!canceled) {
        tell();
    }
    m_canceled = canceled;
    return true;
}

qint64 Lum7ZipPrivate::decoderMemoryPeak(const Lum7Zip *archive)
{
    const std::shared_ptr<Lum7zFolderStore> &store = archive->d->store;
    return store ? store->memoryPeak() : 0;
}

std::unique_ptr<LumMemoryBudget::Share> Lum7zFolderStore::memoryFor(int i)
{
    const FolderData &f = folders.at(i);
    // Unlike the jobs of decodeAll(), this leaves out the output size, since a stream writes into
    // its reader's buffer.
    return std::make_unique<LumMemoryBudget::Share>(&m_budget, qint64(Lum7zCoders::decoderMemory(f.folder, f.packed)));
}

QByteArray Lum7zFolderStore::decodedFolder(int i) const
{
    // An index out of range and a folder that was not decoded both give an empty array.
    return i >= 0 && i < folders.size() ? folders.at(i).decoded : QByteArray();
}

void Lum7zFolderStore::reportError(const LumStatus &status)
{
    if (m_owner && !status.isOk()) {
        LumArchivePrivate::setError(m_owner, status);
    }
}

void Lum7zFolderStore::detach()
{
    // The lock waits for a device read in progress to finish before the pointer is cleared.
    QMutexLocker locker(&m_deviceMutex);
    m_owner = nullptr;
    m_device = nullptr;
    m_fd = -1;
    dropStream();
}

std::unique_ptr<Lum7zSource> Lum7zFolderStore::openStream(int i, LumStatus *status)
{
    const FolderData &f = folders.at(i);
    if (!f.status.isOk()) {
        *status = f.status;
        return nullptr;
    }
    // The source reads through this store, so the store must outlive it. No budget share is taken
    // here; memoryFor() provides one.
    const Lum7zReadAt readAt = [this](qint64 offset, char *buf, qint64 count) {
        return this->readAt(offset, buf, count);
    };
    return Lum7zCoders::folderSource(f.folder, f.packed, readAt, status, m_memoryLimit);
}

void Lum7zFolderStore::dropStream()
{
    // The decoder goes before its share, so the budget is not given back while the memory is still
    // in use. Folder -1 matches no valid index and makes the next streamed read start afresh.
    m_stream.reset();
    m_streamMemory.reset();
    m_streamFolder = -1;
}

bool Lum7zFolderStore::restartStream(int i, LumStatus *status)
{
    // The old share is returned before a new one is requested, so the store's own stream never
    // counts twice.
    dropStream();
    m_streamStatus = LumStatus();
    // Extraction decodes other folders on workers meanwhile.
    m_streamMemory = memoryFor(i);
    const FolderData &f = folders.at(i);
    const Lum7zReadAt readAt = [this](qint64 offset, char *buf, qint64 count) {
        return this->readAt(offset, buf, count);
    };
    // The status is a member because the source may fail long after this call; streamRead() copies
    // the reason from it.
    m_stream = Lum7zCoders::folderSource(f.folder, f.packed, readAt, &m_streamStatus, m_memoryLimit);
    if (!m_stream) {
        *status = m_streamStatus;
        dropStream();
        return false;
    }
    m_streamFolder = i;
    m_streamPos = 0;
    m_streamCrc = 0;
    return true;
}

// Reads exactly count bytes from the current stream; the folder's CRC is
// checked when its last byte goes by.
bool Lum7zFolderStore::streamRead(char *buf, qint64 count, LumStatus *status)
{
    const FolderData &f = folders.at(m_streamFolder);
    while (count > 0) {
        const qint64 n = m_stream->read(buf, count);
        if (n <= 0) {
            // Zero means the stream ended before the bytes asked for, which has to be turned into
            // an error here. A negative result takes the reason already in m_streamStatus.
            if (n == 0) {
                m_streamStatus.fail(LumArchive::CorruptDataError, Lum7ZipPrivate::tr("The compressed data is damaged"));
            }
            *status = m_streamStatus;
            dropStream();
            return false;
        }
        // Skipped bytes pass through here too, so the CRC covers the folder from its first byte.
        m_streamCrc = LumCodecs::updateCrc32(m_streamCrc, buf, n);
        m_streamPos += quint64(n);
        buf += n;
        count -= n;
    }
    if (m_streamPos == f.unpackSize && f.folder.unpackCRCDefined && m_streamCrc != f.folder.unpackCRC) {
        qCDebug(LX_ARCHIVE) << "wrong crc";
        status->fail(LumArchive::CorruptDataError, Lum7ZipPrivate::tr("CRC mismatch in the decoded data"));
        dropStream();
        return false;
    }
    if (m_streamPos == f.unpackSize) {
        dropStream(); // all read: the memory is for other folders now
    }
    return true;
}

bool Lum7zFolderStore::read(int i, quint64 offset, char *buf, qint64 count, LumStatus *status)
{
    if (!m_owner || i < 0 || i >= folders.size()) {
        status->fail(LumArchive::ReadError, Lum7ZipPrivate::tr("The archive is closed"));
        return false;
    }
    const FolderData &f = folders.at(i);
    if (!f.unsupported.isEmpty()) {
        status->fail(LumArchive::UnsupportedError, Lum7ZipPrivate::tr("Unsupported method: %1").arg(f.unsupported));
        return false;
    }
    if (!f.status.isOk()) {
        *status = f.status;
        return false;
    }
    // Testing offset first keeps the subtraction from wrapping. With 100 bytes, offset 90 and
    // count 20, 20 exceeds the 10 left and is refused; a negative count turns into a huge one and
    // fails as well.
    if (offset > f.unpackSize || quint64(count) > f.unpackSize - offset) {
        status->fail(LumArchive::CorruptDataError, Lum7ZipPrivate::tr("The compressed data is damaged"));
        return false;
    }
    if (m_eager) {
        memcpy(buf, f.decoded.constData() + offset, size_t(count));
        return true;
    }
    // With the stream at 500, a read at 800 decodes and discards 300 bytes, while a read at 200
    // starts the folder again.
    if ((m_streamFolder != i || m_streamPos > offset) && !restartStream(i, status)) {
        return false;
    }
    char skip[16384];
    while (m_streamPos < offset) {
        // A gap of 40000 bytes is skipped in pieces of 16384, 16384 and 7232.
        if (!streamRead(skip, qint64(std::min<quint64>(sizeof(skip), offset - m_streamPos)), status)) {
            return false;
        }
    }
    return streamRead(buf, count, status);
}

bool Lum7zFolderStore::readInto(int i, quint64 offset, qint64 count, QByteArray *out, LumStatus *status)
{
    constexpr qint64 step = 16 * 1024 * 1024;
    while (count > 0) {
        const qint64 n = std::min(count, step);
        const qsizetype start = out->size();
        // A request for 40 MiB grows the array by 16, 16 and 8 MiB, each step only after the one
        // before was read.
        out->resize(start + n);
        if (!read(i, offset, out->data() + start, n, status)) {
            // This empties the whole array, including what it held before the call.
            out->clear();
            return false;
        }
        offset += quint64(n);
        count -= n;
    }
    return true;
}

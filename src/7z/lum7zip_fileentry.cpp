// The 7z file entry and the device that reads its bytes, checking their
// CRC as they go.
#include "lum7zip_store_p.h"
#include "lumarchive_debug_p.h"
#include "lumarchive_p.h"
#include "lumcodecs_p.h"

#include <QThread>

#include <algorithm>

namespace {

QString crcMismatch(const QString &name)
{
    return Lum7ZipPrivate::tr("CRC mismatch in %1").arg(name);
}

/*
 * An entry's bytes, from the folder store or, for a device that must not
 * touch the archive (read on another thread), from the folder's decoded
 * bytes alone. When the bytes are read in order, the last read fails if
 * their CRC does not match.
 */
class EntryDevice : public QIODevice, public LumStatusSource
{
public:
    EntryDevice(std::shared_ptr<Lum7zFolderStore> store, const Lum7zSlice &slice, qint64 size, const QString &name)
        : m_store(std::move(store))
        , m_slice(slice)
        , m_size(size)
        , m_name(name)
    {
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    // Reads folderBytes alone; a failure reaches the archive of store only
    // when the device is deleted on the archive's thread, as extraction
    // does, since the archive must not be touched from the reading thread.
    EntryDevice(const QByteArray &folderBytes, const Lum7zSlice &slice, qint64 size, const QString &name,
                std::shared_ptr<Lum7zFolderStore> store, QThread *archiveThread)
        : m_bytes(folderBytes)
        , m_slice(slice)
        , m_size(size)
        , m_name(name)
        , m_laterReport(std::move(store))
        , m_archiveThread(archiveThread)
    {
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    // Decodes the entry's folder on its own, for a file that is alone in
    // its folder; failures reach the archive as above.
    EntryDevice(std::shared_ptr<Lum7zFolderStore> store, const Lum7zSlice &slice, qint64 size, const QString &name,
                QThread *archiveThread)
        : m_slice(slice)
        , m_size(size)
        , m_name(name)
        , m_laterReport(std::move(store))
        , m_archiveThread(archiveThread)
        , m_ownStream(true)
    {
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    ~EntryDevice() override { reportLater(); }

    void close() override
    {
        dropOwn();
        QIODevice::close();
    }

    qint64 size() const override { return m_size; }
    LumStatus status() const override { return m_status; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        if (m_failed) {
            return -1;
        }
        const qint64 p = pos();
        const qint64 n = std::min(maxSize, m_size - p);
        if (n <= 0) {
            return 0;
        }
        if (!fetch(p, data, n)) {
            return -1;
        }
        if (p == m_crcPos) {
            m_crc = LumCodecs::updateCrc32(m_crc, data, n);
            m_crcPos += n;
            if (m_crcPos == m_size && m_slice.crcDefined && m_crc != m_slice.crc) {
                qCWarning(LX_ARCHIVE) << "CRC mismatch in" << m_name;
                LumStatus status;
                status.fail(LumArchive::CorruptDataError, crcMismatch(m_name));
                return failWith(status);
            }
        } else if (p == 0) {
            // Read again from the start after a seek: check anew.
            m_crc = LumCodecs::updateCrc32(0, data, n);
            m_crcPos = n;
        }
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    // The bytes at p from the device's own stream, started again when a
    // read goes back.
    bool fetchOwn(qint64 p, char *data, qint64 n)
    {
        p += qint64(m_slice.offset);
        if (!m_own || p < m_ownPos) {
            dropOwn();
            m_ownStatus = LumStatus();
            // Extraction decodes several such folders at once: each waits
            // for its dictionary to fit the archive's memory limit.
            m_ownMemory = m_laterReport->memoryFor(m_slice.folder);
            m_own = m_laterReport->openStream(m_slice.folder, &m_ownStatus);
            m_ownPos = 0;
            if (!m_own) {
                failWith(m_ownStatus);
                return false;
            }
        }
        char skip[16384];
        while (m_ownPos < p) {
            if (!ownRead(skip, std::min<qint64>(sizeof(skip), p - m_ownPos))) {
                return false;
            }
        }
        return ownRead(data, n);
    }
    bool ownRead(char *data, qint64 n)
    {
        while (n > 0) {
            const qint64 got = m_own->read(data, n);
            if (got <= 0) {
                if (got == 0) {
                    m_ownStatus.fail(LumArchive::CorruptDataError,
                                     Lum7ZipPrivate::tr("The compressed data is damaged"));
                }
                failWith(m_ownStatus);
                return false;
            }
            m_ownPos += got;
            data += got;
            n -= got;
        }
        if (m_ownPos == qint64(m_slice.offset) + m_size) {
            dropOwn(); // all read: the memory is for other folders now
        }
        return true;
    }
    void dropOwn()
    {
        m_own.reset();
        m_ownMemory.reset();
    }

    bool fetch(qint64 p, char *data, qint64 n)
    {
        if (m_ownStream) {
            return fetchOwn(p, data, n);
        }
        LumStatus status;
        const quint64 offset = m_slice.offset + quint64(p);
        if (!m_store) {
            if (offset > quint64(m_bytes.size()) || quint64(n) > quint64(m_bytes.size()) - offset) {
                status.fail(LumArchive::CorruptDataError, Lum7ZipPrivate::tr("The compressed data is damaged"));
                failWith(status);
                return false;
            }
            memcpy(data, m_bytes.constData() + offset, size_t(n));
            return true;
        }
        if (!m_store->read(m_slice.folder, offset, data, n, &status)) {
            failWith(status);
            return false;
        }
        return true;
    }

    qint64 failWith(const LumStatus &status)
    {
        m_failed = true;
        dropOwn();
        m_status = status;
        setErrorString(status.text());
        if (m_store) {
            m_store->reportError(status);
        }
        reportLater();
        return -1;
    }

    // Tells the archive of a failure once, when on the archive's thread.
    void reportLater()
    {
        if (m_laterReport && !m_status.isOk() && !m_reported && QThread::currentThread() == m_archiveThread) {
            m_reported = true;
            m_laterReport->reportError(m_status);
        }
    }

    std::shared_ptr<Lum7zFolderStore> m_store;
    QByteArray m_bytes;
    Lum7zSlice m_slice;
    qint64 m_size;
    QString m_name;
    std::shared_ptr<Lum7zFolderStore> m_laterReport;
    QThread *m_archiveThread = nullptr;
    LumStatus m_status;
    bool m_reported = false;
    bool m_ownStream = false;
    LumStatus m_ownStatus; // before m_own, which points to it
    std::unique_ptr<LumMemoryBudget::Share> m_ownMemory; // held while m_own decodes
    std::unique_ptr<Lum7zSource> m_own;
    qint64 m_ownPos = 0;
    qint64 m_crcPos = 0;
    quint32 m_crc = 0;
    bool m_failed = false;
};

} // namespace

Lum7ZipFileEntry::Lum7ZipFileEntry(Lum7Zip *archive, const QString &name, int permissions, const QDateTime &date,
                                   const QString &user, const QString &group, const QString &linkTarget,
                                   qint64 position, qint64 size, std::shared_ptr<Lum7zFolderStore> store,
                                   const Lum7zSlice &slice)
    : LumArchiveFile(archive, name, permissions, date, user, group, linkTarget, position, size)
    , m_store(std::move(store))
    , m_slice(slice)
{
}

Lum7ZipFileEntry::~Lum7ZipFileEntry() = default;

QByteArray Lum7ZipFileEntry::data() const
{
    if (!m_store || size() <= 0) {
        return QByteArray();
    }
    QByteArray bytes;
    LumStatus status;
    if (!m_store->readInto(m_slice.folder, m_slice.offset, size(), &bytes, &status)) {
        if (status.kind() != LumArchive::UnsupportedError) {
            qCWarning(LX_ARCHIVE) << "Cannot read" << name() << ":" << status.text();
        }
        m_store->reportError(status);
        return QByteArray();
    }
    if (m_slice.crcDefined && LumCodecs::updateCrc32(0, bytes.constData(), bytes.size()) != m_slice.crc) {
        qCWarning(LX_ARCHIVE) << "CRC mismatch in" << name();
        status.fail(LumArchive::CorruptDataError, crcMismatch(name()));
        m_store->reportError(status);
        return QByteArray();
    }
    return bytes;
}

QIODevice *Lum7ZipFileEntry::createDevice() const
{
    if (!m_store) {
        return nullptr;
    }
    if (m_slice.folder >= 0 && m_slice.folder < m_store->folders.size()) {
        // Without the password nothing of an encrypted folder can come out.
        const LumStatus &folderStatus = m_store->folders.at(m_slice.folder).status;
        if (folderStatus.kind() == LumArchive::PasswordError) {
            qCWarning(LX_ARCHIVE) << "Cannot read" << name() << ":" << folderStatus.text();
            m_store->reportError(folderStatus);
            return nullptr;
        }
        const QString &unsupported = m_store->folders.at(m_slice.folder).unsupported;
        if (!unsupported.isEmpty()) {
            LumStatus status;
            status.fail(LumArchive::UnsupportedError, Lum7ZipPrivate::tr("Unsupported method: %1").arg(unsupported));
            m_store->reportError(status);
            return nullptr;
        }
    }
    return LumArchivePrivate::trackDevice(archive(), new EntryDevice(m_store, m_slice, size(), name()));
}

void Lum7ZipFileEntry::virtual_hook(int id, void *data)
{
    // Decoded while opening, an entry's bytes are in memory and can be read
    // on any thread.
    if (id == LumFileHookIndependentDevice && m_store && m_store->decodedWhileOpening()) {
        auto *request = static_cast<LumIndependentDeviceRequest *>(data);
        const QByteArray bytes = m_store->decodedFolder(m_slice.folder);
        if (size() == 0 || !bytes.isEmpty()) {
            request->device = new EntryDevice(bytes, m_slice, size(), name(), m_store, QThread::currentThread());
        }
        return;
    }
    // Above the memory limit, a file alone in its folder decodes that folder
    // on its own, so that extraction decodes several such folders at once;
    // the files of a solid folder are read in turn from the store's stream.
    if (id == LumFileHookIndependentDevice && m_store && m_slice.folder >= 0
        && m_slice.folder < m_store->folders.size()) {
        const Lum7zFolderStore::FolderData &f = m_store->folders.at(m_slice.folder);
        if (f.files == 1 && f.unsupported.isEmpty() && f.status.isOk()) {
            auto *request = static_cast<LumIndependentDeviceRequest *>(data);
            request->device = new EntryDevice(m_store, m_slice, size(), name(), QThread::currentThread());
        }
        return;
    }
    LumArchiveFile::virtual_hook(id, data);
}

#ifndef LUM7ZIP_STORE_P_H
#define LUM7ZIP_STORE_P_H

#include "lum7zip_coders_p.h"
#include "lum7zip_p.h"
#include "lumjobs_p.h"

#include <QMutex>

#include <atomic>
#include <memory>

class QThreadPool;

/*
 * The folders of an archive open for reading and their decoded data. When
 * the whole unpacked size fits the memory limit, every folder is decoded
 * (and checked) while the archive opens and entries read from memory.
 * Otherwise nothing is decoded up front: a read decodes the folder it needs
 * as a stream, which moves on while reads go forward (as extraction does,
 * folder by folder) and starts the folder again when a read goes back.
 *
 * Entries and their devices share the store; once the archive closes it
 * is detached and every read fails.
 */
class Lum7zFolderStore
{
public:
    struct FolderData {
        Lum7ZipPrivate::Folder folder;
        QList<Lum7zPackedStream> packed;
        quint64 unpackSize = 0;
        quint64 files = 0; // how many files the folder holds
        QString unsupported; // the method that cannot be decoded, if any
        QByteArray decoded; // when decoded while opening
        LumStatus status; // why decoding failed, if it did
    };

    Lum7zFolderStore(Lum7Zip *owner, QIODevice *device, qint64 memoryLimit);

    QList<FolderData> folders;

    qint64 memoryLimit() const { return m_memoryLimit; }
    bool decodedWhileOpening() const { return m_eager; }
    // Hears of done of total decoded bytes; false cancels.
    using ProgressReport = std::function<bool(qint64 done, qint64 total)>;
    // Decodes every folder on up to threads threads of pool, telling report
    // (on the calling thread only); false when the data does not fit the
    // memory limit (nothing is decoded then).
    bool decodeAll(QThreadPool *pool, int threads, const ProgressReport &report = {});
    // Decoding while opening was canceled by the progress report.
    bool canceled() const { return m_canceled; }
    // A new stream of folder i's output, independent of the store's own and
    // safe to read on any thread; null with status set when it cannot be.
    std::unique_ptr<Lum7zSource> openStream(int i, LumStatus *status);
    // The decoded bytes of folder i, for devices that read on their own.
    QByteArray decodedFolder(int i) const;

    // Reads count bytes at offset of folder i's output into buf.
    bool read(int i, quint64 offset, char *buf, qint64 count, LumStatus *status);
    // Appends the count bytes at offset of folder i to out, growing it as
    // the bytes come, so that a bogus size costs no allocation.
    bool readInto(int i, quint64 offset, qint64 count, QByteArray *out, LumStatus *status);

    // What a decoder of folder i takes from the memory budget, held until
    // the share goes; waits while decoders on other threads hold too much.
    std::unique_ptr<LumMemoryBudget::Share> memoryFor(int i);
    // The most the decoders held at once (for the tests).
    qint64 memoryPeak() const { return m_budget.peak(); }

    // The archive's packed bytes; safe from several threads.
    qint64 readAt(qint64 offset, char *buf, qint64 count);

    // Reports a failure to the archive, when it is still there.
    void reportError(const LumStatus &status);
    // The archive is closing: every later read fails.
    void detach();

private:
    bool restartStream(int i, LumStatus *status);
    void dropStream();
    bool streamRead(char *buf, qint64 count, LumStatus *status);

    Lum7Zip *m_owner;
    QIODevice *m_device;
    std::atomic<int> m_fd{-1};
    QMutex m_deviceMutex;
    qint64 m_memoryLimit;
    // Counts every decoder's dictionary and output against the limit, so
    // that more threads never mean more memory than the limit allows.
    LumMemoryBudget m_budget;
    bool m_eager = false;
    bool m_canceled = false;

    int m_streamFolder = -1;
    quint64 m_streamPos = 0;
    quint32 m_streamCrc = 0;
    std::unique_ptr<LumMemoryBudget::Share> m_streamMemory; // held while m_stream decodes
    std::unique_ptr<Lum7zSource> m_stream;
    LumStatus m_streamStatus;
};

// Where an entry's bytes are: a slice of one folder's output.
struct Lum7zSlice {
    int folder = -1;
    quint64 offset = 0;
    bool crcDefined = false;
    quint32 crc = 0;
};

/*
 * A 7z file entry. Its position orders entries as their data lies in the
 * archive (folder by folder); its bytes come from the folder store.
 */
class Lum7ZipFileEntry : public LumArchiveFile
{
public:
    Lum7ZipFileEntry(Lum7Zip *archive, const QString &name, int permissions, const QDateTime &date, const QString &user,
                     const QString &group, const QString &linkTarget, qint64 position, qint64 size,
                     std::shared_ptr<Lum7zFolderStore> store = {}, const Lum7zSlice &slice = {});
    ~Lum7ZipFileEntry() override;

    QByteArray data() const override;
    QIODevice *createDevice() const override;

protected:
    void virtual_hook(int id, void *data) override;

private:
    std::shared_ptr<Lum7zFolderStore> m_store;
    Lum7zSlice m_slice;
};

#endif

#ifndef LUMTAR_STREAM_P_H
#define LUMTAR_STREAM_P_H

#include "lumarchive_export.h"
#include "lumcompressiondevice.h"
#include "lumrestartdecoder_p.h"
#include "lumstatus_p.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QIODevice>
#include <QList>
#include <QString>

#include <functional>
#include <memory>

class QFile;
class QThreadPool;

// The first bytes of a decompressed tar, kept while its headers were read;
// never changed once listing is over, so that several threads may read it.
// One reservation of address space, filled in order: pages are only taken
// as they are written, in large pages where the system has them, so that
// keeping the bytes costs about what writing them to a file would.
class LumTarStreamCache
{
public:
    explicit LumTarStreamCache(qint64 limit);
    ~LumTarStreamCache();
    Q_DISABLE_COPY(LumTarStreamCache)

    qint64 size() const { return m_size; }
    qint64 limit() const { return m_limit; }
    // Keeps what of the bytes fits below the limit.
    void append(const char *data, qint64 size);
    // Copies up to size bytes from pos on; returns how many there were.
    qint64 copy(char *data, qint64 pos, qint64 size) const;
    // Where the next bytes go and how many more fit, for a decoder that
    // writes straight into the cache; appended() keeps what it wrote.
    char *tail() const { return m_data + m_size; }
    qint64 room() const { return m_limit - m_size; }
    void appended(qint64 size) { m_size += size; }

private:
    void *m_mapping = nullptr;
    size_t m_mappingSize = 0;
    char *m_data = nullptr;
    qint64 m_limit = 0;
    qint64 m_size = 0;
};

// A compressed tar's bytes as a random-access device, without a temporary
// copy: the headers are read in one pass through the decoder, which keeps
// the first bytes in memory (up to the cache limit, and a 16th of the
// memory limit for gzip and xz, a quarter for the others). Once listed, a
// read within those bytes costs nothing more; one beyond them decodes from
// the nearest restart point before it (LumRestartDecoder), whose points
// and last bytes take up to a 32nd each.
class LUM_AUTOTEST_EXPORT LumTarStream : public QIODevice
{
    Q_DECLARE_TR_FUNCTIONS(LumTar)

public:
    using Progress = std::function<bool(qint64 done, qint64 total)>;

    static constexpr qint64 DefaultCacheLimit = 256 * 1024 * 1024;
    static constexpr qint64 DefaultMemoryLimit = qint64(512) << 20; // as LumArchive has it
    // The limit streams made from now on keep (tests go beyond it with
    // small archives).
    static void setCacheLimit(qint64 bytes);
    static qint64 cacheLimit();

    // memoryLimit bounds the cache and the restart points together with
    // what the decoding threads hold (see LumArchive::setMemoryLimit()).
    LumTarStream(const QString &fileName, LumCompressionDevice::CompressionType type, int threads, QThreadPool *pool,
                 qint64 memoryLimit = DefaultMemoryLimit);
    ~LumTarStream() override;

    bool open(OpenMode mode) override;
    void close() override;
    bool isSequential() const override { return false; }
    // 0 while listing, so that the header reader reads (and caches) every
    // byte instead of seeking; then as far as the data was seen to go.
    qint64 size() const override { return m_listing ? 0 : m_size; }

    // Reports the compressed bytes read while listing; false cancels.
    void setProgress(Progress progress) { m_progress = std::move(progress); }
    // Listing is over: the cache is fixed from now on.
    void finishListing();
    // Decodes what the headers did not need (the end blocks, the rest of
    // the stream), so that a cut or damage there shows in status().
    void decodeRest();

    // Ok, cut short (isCut(), what came before is good), damaged or
    // unreadable as the decoder said, CanceledError, or OpenError when the
    // file could not be opened again.
    const LumStatus &status() const { return m_status; }
    qint64 decodedBytes() const { return m_size; }
    std::shared_ptr<const LumTarStreamCache> cache() const { return m_cache; }
    // Reads beyond the cache once listed; null until the first of them,
    // unless the listing itself went through it and kept its points.
    const LumRestartDecoder *restartDecoder() const { return m_restart.get(); }
    // Every decoded byte is in the cache.
    bool isWhole() const { return m_whole; }

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 size) override;

private:
    bool startDecoder();
    bool startPointsDecoder();
    bool fitsCacheWhole(qint64 compressedSize) const;
    bool decodeWhole();
    bool skipTo(qint64 pos);
    qint64 decode(char *data, qint64 maxSize);
    qint64 readListed(char *data, qint64 pos, qint64 maxSize);

    QString m_fileName;
    LumCompressionDevice::CompressionType m_type;
    int m_threads;
    QThreadPool *m_pool;
    qint64 m_memoryLimit;
    QFile *m_compressed = nullptr; // owned by m_decoder
    std::unique_ptr<LumCompressionDevice> m_decoder;
    qint64 m_decoderPos = 0;
    qint64 m_compressedSize = 0;
    qint64 m_size = 0;
    bool m_listing = true;
    bool m_ended = false;
    bool m_wholeTried = false;
    bool m_whole = false; // every byte is in the cache
    // One long gzip member is listed through m_restart, so that its points
    // serve later reads (and decoding in parallel) without a second pass.
    bool m_listsWithPoints = false;
    LumStatus m_status;
    Progress m_progress;
    std::shared_ptr<LumTarStreamCache> m_cache;
    std::unique_ptr<LumRestartDecoder> m_restart;
};

// Reads the cache of a LumTarStream on any thread.
class LumTarCacheDevice : public QIODevice
{
public:
    explicit LumTarCacheDevice(std::shared_ptr<const LumTarStreamCache> cache);

    bool isSequential() const override { return false; }
    qint64 size() const override { return m_cache->size(); }

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    std::shared_ptr<const LumTarStreamCache> m_cache;
};

#endif

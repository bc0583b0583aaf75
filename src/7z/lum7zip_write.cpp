// Writing a 7z archive: the files' data is compressed into one solid folder
// as it is written, and close() adds the LZMA2-compressed header.
#include "lum7zip_p.h"
#include "lum7zip_crypto_p.h"
#include "lum7zip_coders_p.h"
#include "lumcodecs_p.h"
#include "lum7zip_store_p.h"
#include "lumarchive_debug_p.h"
#include "lumarchive_p.h"
#include "lumjobs_p.h"

#include <QDir>
#include <QFileDevice>
#include <QtEndian>

#include <zlib.h>
#include <zstd.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

using namespace Lum7zId;

namespace {

quint32 crcOf(const QByteArray &data)
{
    return quint32(crc32_z(0, reinterpret_cast<const Bytef *>(data.constData()), size_t(data.size())));
}

const char k7zSignatureAndVersion[8] = {'7', 'z', char(0xBC), char(0xAF), 0x27, 0x1C, 0x00, 0x03};

/*
 * The encoder follows 7-Zip's default level: 32 fast bytes, the BT4 match
 * finder, lc3 lp0 pb2. Data larger than one block is cut into blocks of a
 * fixed size that are compressed in parallel and joined into one LZMA2
 * stream, so the bytes are the same whatever the number of threads. A block
 * is primed with the megabyte before it as preset dictionary, so it still
 * refers back across its start (its first chunk resets the state, not the
 * dictionary); every fourth block starts a fresh dictionary instead, which
 * is where a reader can decode in parallel.
 */
constexpr quint32 DictionarySize = 16u << 20;
constexpr qsizetype BlockSize = qsizetype(3) << 20;
constexpr qsizetype PresetSize = qsizetype(1) << 20;
constexpr qsizetype ResetInterval = 4 * BlockSize;
constexpr qsizetype SmallestDictionary = 64 * 1024;

quint32 dictionaryFor(qsizetype dataSize)
{
    const qsizetype reach = dataSize > BlockSize ? BlockSize + PresetSize : dataSize;
    return quint32(qBound<qsizetype>(4096, reach, DictionarySize));
}

// What the block encoders of one close() share: the input consumed so far,
// for progress, and the request to stop.
struct EncodeShared {
    std::atomic<qint64> done{0};
    std::atomic<bool> stop{false};
};

// How one block ended: Complete, or Stopped when it was asked to stop; the
// others are why it failed. The bytes are in plain heap memory: on a
// worker, running out of memory must be a result, where a Qt container
// would throw.
struct BlockResult {
    enum Outcome { Stopped, Complete, OutOfMemory, Failed };
    struct Free {
        void operator()(char *p) const { std::free(p); }
    };
    std::unique_ptr<char, Free> packed;
    size_t size = 0;
    Outcome outcome = Stopped;
};

// The input goes to the encoder in slices, so that the caller can report
// progress and a cancel reaches every encoder soon; the encoder's output
// does not depend on how its input is cut.
constexpr size_t Slice = size_t(1) << 20;

/*
 * Encodes one block into a complete raw LZMA2 stream of its own. Its first
 * chunk resets the state and the properties, and the dictionary too unless
 * presetSize bytes of the input just before it are given; that is what lets
 * blocks be joined after each other. onSlice, when set, runs after every
 * slice on the calling thread; it returns false to stop.
 */
void encodeBlock(const char *data, qsizetype size, qsizetype presetSize, quint32 dictionary, EncodeShared *shared,
                 const std::function<bool()> &onSlice, LumCodecs::Lzma2Encoder &encoder, BlockResult *result)
{
    LumLzmaEncoderOptions options;
    options.preset = 5;
    options.dictionarySize = dictionary;
    options.niceLength = 32; // with the preset's BT4, lc3 lp0 pb2
    size_t capacity = size_t(size) + size_t(size) / 16 + 4096;
    result->packed.reset(static_cast<char *>(std::malloc(capacity)));
    if (!result->packed) {
        result->outcome = BlockResult::OutOfMemory;
        return;
    }
    if (!encoder.start(options, data, quint32(presetSize))) {
        result->outcome = encoder.outOfMemory() ? BlockResult::OutOfMemory : BlockResult::Failed;
        return;
    }
    const char *in = data;
    size_t inSize = 0;
    size_t left = size_t(size);
    size_t produced = 0;
    LumFilterBase::StepResult step = LumFilterBase::StepOk;
    while (step == LumFilterBase::StepOk) {
        if (inSize == 0 && left > 0) {
            in = data + (size_t(size) - left);
            inSize = qMin(left, Slice);
            left -= inSize;
        }
        if (produced == capacity) {
            auto *grown = static_cast<char *>(std::realloc(result->packed.get(), capacity * 2));
            if (!grown) {
                result->outcome = BlockResult::OutOfMemory;
                return;
            }
            (void)result->packed.release();
            result->packed.reset(grown);
            capacity *= 2;
        }
        char *out = result->packed.get() + produced;
        size_t space = capacity - produced;
        const size_t before = inSize;
        step = encoder.code(&in, &inSize, &out, &space, left == 0);
        produced = capacity - space;
        shared->done += qint64(before - inSize);
        if (step == LumFilterBase::StepOk && inSize == 0 && ((onSlice && !onSlice()) || shared->stop)) {
            break;
        }
    }
    result->size = produced;
    if (step == LumFilterBase::StepError) {
        result->outcome = encoder.outOfMemory() ? BlockResult::OutOfMemory : BlockResult::Failed;
    } else {
        result->outcome = step == LumFilterBase::StepEnd ? BlockResult::Complete : BlockResult::Stopped;
    }
}

using Lum7zSink = std::function<bool(const char *data, qint64 size)>;

// The entry's date as a FILETIME, with the 100 ns units its extras keep
// beyond the milliseconds the date shows.
quint64 exactFiletime(const LumArchiveEntry *entry)
{
    constexpr quint64 UnitsPerSecond = 10000000;
    constexpr quint64 UnitsPerMSec = 10000;
    const quint64 filetime = lum7zFiletimeFromDateTime(entry->date());
    const LumEntryExtras *extras = LumEntryExtras::find(entry);
    if (!extras || filetime % UnitsPerSecond / UnitsPerMSec != quint64(extras->mtimeNanoseconds) / 1000000) {
        return filetime;
    }
    return filetime + quint64(extras->mtimeNanoseconds) % 1000000 / 100;
}

QString encoderFailure(bool memory, const QString &target)
{
    return memory ? Lum7ZipPrivate::tr("Could not compress the data for %1: not enough memory").arg(target)
                  : Lum7ZipPrivate::tr("Could not compress the data for %1: the encoder failed").arg(target);
}

Lum7ZipPrivate::Coder lzma2Coder(quint64 unpackSize)
{
    Lum7ZipPrivate::Coder coder;
    coder.methodId = LumCodecs::codec(LumCodecs::Codec::RawLzma2).coderId;
    // The property tells readers how large a dictionary to allocate: no
    // larger than the data, and no larger than the encoder's own, which is
    // all the stream can refer back to; like 7-Zip, never below 64 KiB.
    const qsizetype size = qsizetype(qMin<quint64>(unpackSize, quint64(DictionarySize)));
    const qsizetype reach = qMin<qsizetype>(size, dictionaryFor(size));
    coder.properties = LumCodecs::lzma2Properties(quint32(qMax<qsizetype>(reach, SmallestDictionary)));
    return coder;
}

Lum7ZipPrivate::Folder singleCoderFolder(const Lum7ZipPrivate::Coder &coder, quint64 unpackSize, quint32 crc)
{
    Lum7ZipPrivate::Folder folder;
    folder.coders.append(coder);
    folder.unpackSizes.append(unpackSize);
    folder.unpackCRCDefined = true;
    folder.unpackCRC = crc;
    return folder;
}

} // namespace

/*
 * The encoder of a folder's stream: it takes the data as it is written and
 * hands what it packs to its sink. A sink that fails has said why itself;
 * a failure of the encoder is in status().
 */
class Lum7zFolderWriter
{
public:
    using Progress = std::function<bool(qint64 done)>;

    virtual ~Lum7zFolderWriter() = default;
    /*! Takes \a size bytes at \a data; false once encoding or the sink has failed. */
    virtual bool write(const char *data, qint64 size) = 0;
    /*!
     * Ends the stream: every byte has reached the sink when it returns true.
     * \a progress, when set, hears on the calling thread how much input is
     * encoded; when it returns false, finishing stops.
     */
    virtual bool finish(const Progress &progress) = 0;
    /*! The folder's coder for \a unpackSize bytes of data. */
    virtual Lum7ZipPrivate::Coder coder(quint64 unpackSize) const = 0;
    const LumStatus &status() const { return m_status; }

protected:
    LumStatus m_status;
};

namespace {

/*
 * LZMA2 in fixed blocks encoded on the job pool and joined in order into
 * one stream (every block but the last loses its end byte, so each block
 * goes out without it and the stream's end byte follows the last), so the
 * bytes do not depend on the thread count. A block is encoded only once
 * data beyond it arrives or the stream ends: data up to one block is a
 * single block whose dictionary fits its size. At most twice as many
 * blocks as threads wait at once, each with its input and packed bytes.
 */
class Lzma2FolderWriter : public Lum7zFolderWriter
{
public:
    Lzma2FolderWriter(const LumJobContext &context, Lum7zSink sink, const QString &target)
        : m_jobs(context)
        , m_sink(std::move(sink))
        , m_target(target)
        , m_caller(std::this_thread::get_id())
    {
    }
    ~Lzma2FolderWriter() override
    {
        m_shared.stop = true;
        m_jobs.abandon();
    }

    bool write(const char *data, qint64 size) override
    {
        if (!m_pending.bytes && !allocatePending()) {
            return false;
        }
        while (size > 0) {
            // A full block goes once more data follows it: it is not the last.
            if (blockBytes() == BlockSize && !submit(false)) {
                return false;
            }
            const qsizetype n = qsizetype(qMin<qint64>(size, BlockSize - blockBytes()));
            memcpy(m_pending.bytes.get() + m_pending.size, data, size_t(n));
            m_pending.size += n;
            data += n;
            size -= n;
        }
        return true;
    }

    bool finish(const Progress &progress) override
    {
        m_progress = progress;
        if (!report()) {
            return false;
        }
        if (blockBytes() > 0 && !submit(true)) {
            return false;
        }
        m_jobs.setTick([this] { (void)report(); }, 50);
        if (!m_jobs.finish() || m_canceled) {
            return false;
        }
        return m_blocks == 0 || m_sink("", 1); // the end byte
    }

    Lum7ZipPrivate::Coder coder(quint64 unpackSize) const override { return lzma2Coder(unpackSize); }

private:
    // Bytes in plain heap memory, for the reason BlockResult has.
    struct PlainBytes {
        std::unique_ptr<char, BlockResult::Free> bytes;
        qsizetype size = 0;
    };

    qsizetype blockBytes() const { return m_pending.size - m_presetHeld; }

    bool allocatePending()
    {
        m_pending.bytes.reset(static_cast<char *>(std::malloc(size_t(PresetSize + BlockSize))));
        m_pending.size = 0;
        if (!m_pending.bytes) {
            qCWarning(LX_ARCHIVE) << "no memory for the input of an LZMA2 block";
            return m_status.fail(LumArchive::WriteError, encoderFailure(true, m_target));
        }
        return true;
    }

    // False when the progress handler said stop; then every encoder stops.
    bool report()
    {
        if (m_progress && !m_canceled && !m_progress(m_shared.done.load())) {
            m_canceled = true;
            m_shared.stop = true;
        }
        return !m_canceled;
    }

    bool submit(bool last)
    {
        const qsizetype index = m_blocks++;
        if (index == 0) {
            // Beyond one block the dictionary is what a primed block reaches.
            m_dictionary = dictionaryFor(last ? blockBytes() : BlockSize + 1);
        }
        const qsizetype preset = (index * BlockSize) % ResetInterval == 0 ? 0 : m_presetHeld;
        const qsizetype offset = m_presetHeld;
        const qsizetype size = blockBytes();
        const quint32 dictionary = m_dictionary;
        auto input = std::make_shared<PlainBytes>(std::move(m_pending));
        auto block = std::make_shared<BlockResult>();
        if (!last) {
            // The next block is primed with the end of this one.
            m_presetHeld = qMin(PresetSize, size);
            if (!allocatePending()) {
                return false;
            }
            memcpy(m_pending.bytes.get(), input->bytes.get() + offset + size - m_presetHeld, size_t(m_presetHeld));
            m_pending.size = m_presetHeld;
        }
        const auto work = [this, input, block, offset, size, preset, dictionary] {
            if (m_shared.stop) {
                return;
            }
            const bool onCaller = std::this_thread::get_id() == m_caller;
            const std::function<bool()> onSlice = [this] { return report(); };
            std::unique_ptr<LumCodecs::Lzma2Encoder> encoder = m_encoders.take();
            encodeBlock(input->bytes.get() + offset, size, preset, dictionary, &m_shared,
                        onCaller && m_progress ? onSlice : nullptr, *encoder, block.get());
            m_encoders.give(std::move(encoder));
            input->bytes.reset();
            // A failed block makes the others pointless.
            if (block->outcome != BlockResult::Complete && block->outcome != BlockResult::Stopped) {
                int none = BlockResult::Stopped;
                m_failure.compare_exchange_strong(none, block->outcome);
                m_shared.stop = true;
            }
        };
        const auto consume = [this, block, index] { return consumeBlock(block.get(), index); };
        return m_jobs.submit(work, consume);
    }

    bool consumeBlock(BlockResult *block, qsizetype index)
    {
        if (block->outcome != BlockResult::Complete) {
            // Stopped because the handler said stop, or because another failed.
            const int failure = m_failure.load();
            if (failure != BlockResult::Stopped) {
                const bool memory = failure == BlockResult::OutOfMemory;
                qCWarning(LX_ARCHIVE) << "LZMA2 encoder of block" << index << "failed"
                                      << (memory ? "for want of memory" : "");
                m_status.fail(LumArchive::WriteError, encoderFailure(memory, m_target));
            }
            return false;
        }
        const bool written = m_sink(block->packed.get(), qint64(block->size) - 1);
        block->packed.reset();
        return written && report();
    }

    LumOrderedJobs m_jobs;
    Lum7zSink m_sink;
    QString m_target;
    std::thread::id m_caller;
    Progress m_progress;
    bool m_canceled = false;
    EncodeShared m_shared;
    std::atomic<int> m_failure{BlockResult::Stopped};
    LumStatePool<LumCodecs::Lzma2Encoder> m_encoders;
    // The bytes of the next block, after the end of the block before it.
    PlainBytes m_pending;
    qsizetype m_presetHeld = 0;
    qsizetype m_blocks = 0;
    quint32 m_dictionary = 0;
};

// A codec of the table encoding on the writing thread.
class FilterFolderWriter : public Lum7zFolderWriter
{
public:
    FilterFolderWriter(std::unique_ptr<LumFilterBase> filter, const Lum7ZipPrivate::Coder &coder, Lum7zSink sink,
                       const QString &target)
        : m_filter(std::move(filter))
        , m_coder(coder)
        , m_sink(std::move(sink))
        , m_target(target)
        , m_out(OutSize, Qt::Uninitialized)
    {
    }

    bool write(const char *data, qint64 size) override
    {
        while (size > 0) {
            const uint n = uint(qMin<qint64>(size, Slice));
            m_filter->setInputBuffer(data, n);
            data += n;
            size -= n;
            do {
                if (!step(false)) {
                    return false;
                }
            } while (!m_filter->inBufferEmpty() || m_filter->outputRemaining() == 0);
        }
        return true;
    }

    bool finish(const Progress &progress) override
    {
        m_filter->setInputBuffer(nullptr, 0);
        LumFilterBase::StepResult result = LumFilterBase::StepOk;
        while (result != LumFilterBase::StepEnd) {
            if (!step(true, &result)) {
                return false;
            }
        }
        return !progress || progress(m_done);
    }

    Lum7ZipPrivate::Coder coder(quint64) const override { return m_coder; }

private:
    static constexpr qsizetype OutSize = 256 * 1024;

    bool step(bool finish, LumFilterBase::StepResult *result = nullptr)
    {
        const uint before = m_filter->inputRemaining();
        m_filter->setOutputBuffer(m_out.data(), uint(OutSize));
        const LumFilterBase::StepResult step = m_filter->encodeStep(finish);
        if (step == LumFilterBase::StepError) {
            qCWarning(LX_ARCHIVE) << "the" << Lum7zCoders::methodName(m_coder.methodId) << "encoder failed";
            return m_status.fail(LumArchive::WriteError, encoderFailure(false, m_target));
        }
        m_done += before - m_filter->inputRemaining();
        if (result) {
            *result = step;
        }
        const qint64 produced = OutSize - m_filter->outputRemaining();
        return produced == 0 || m_sink(m_out.constData(), produced);
    }

    std::unique_ptr<LumFilterBase> m_filter;
    Lum7ZipPrivate::Coder m_coder;
    Lum7zSink m_sink;
    QString m_target;
    QByteArray m_out;
    qint64 m_done = 0;
};

/*
 * The coder of each method that encodes on the writing thread, and its
 * encoder from the codec table; null when the table has no encoder for it.
 */
std::unique_ptr<LumFilterBase> methodEncoder(Lum7Zip::Method method, Lum7ZipPrivate::Coder *coder)
{
    LumCodecs::FilterSettings settings;
    settings.mode = QIODevice::WriteOnly;
    switch (method) {
    case Lum7Zip::Lzma: {
        // 7-Zip's default level, as the LZMA2 blocks have.
        LumLzmaEncoderOptions options;
        options.preset = 5;
        options.dictionarySize = DictionarySize;
        options.niceLength = 32;
        coder->methodId = LumCodecs::Lzma;
        coder->properties = LumCodecs::lzmaProperties(options);
        return LumCodecs::makeRawLzmaChain(QIODevice::WriteOnly, {{LumCodecs::Lzma, coder->properties}}, options);
    }
    case Lum7Zip::PPMd:
        coder->methodId = LumCodecs::Ppmd;
        coder->properties = QByteArray("\x06\x00\x00\x00\x01", 5); // order 6, 16 MiB: 7-Zip's default
        break;
    case Lum7Zip::Bzip2:
        coder->methodId = LumCodecs::Bzip2;
        break;
    case Lum7Zip::Deflate:
        coder->methodId = LumCodecs::Deflate;
        break;
    case Lum7Zip::Zstd:
        coder->methodId = LumCodecs::Zstd7z;
        // What the 7-Zip zstd builds write: the library's version, the
        // level, two reserved bytes.
        coder->properties = QByteArray(5, '\0');
        coder->properties[0] = char(ZSTD_VERSION_MAJOR);
        coder->properties[1] = char(ZSTD_VERSION_MINOR);
        coder->properties[2] = char(ZSTD_defaultCLevel());
        break;
    case Lum7Zip::Copy:
        coder->methodId = LumCodecs::Copy;
        break;
    case Lum7Zip::Lzma2:
        return nullptr;
    }
    const LumCodecs::Codec *codec = LumCodecs::codecForCoderId(coder->methodId);
    if (!codec || !codec->encodes) {
        return nullptr;
    }
    settings.properties = coder->properties;
    return LumCodecs::makeFilter(*codec, settings);
}

} // namespace

void Lum7ZipPrivate::startWriting()
{
    folderWriter.reset();
    streamed = 0;
    streamCrc = 0;
    packedWritten = 0;
    dataCipher.reset();
    plainPacked = 0;
    startReserved = false;
    spool.clear();
}

bool Lum7ZipPrivate::failWrite(const LumStatus &status)
{
    if (status.failed()) {
        LumArchivePrivate::get(owner)->failWriting(status);
    }
    return false;
}

bool Lum7ZipPrivate::deviceFailure()
{
    return failWrite(LumArchivePrivate::get(owner)->writeFailure(owner->device(), errno));
}

// Packed bytes go straight to a seekable target, behind the place of the
// start header, which close() fills in.
bool Lum7ZipPrivate::emitPacked(const char *data, qint64 size)
{
    if (!encryptData) {
        return writePacked(data, size);
    }
    if (!dataCipher && !startDataCipher()) {
        return false;
    }
    plainPacked += quint64(size);
    QByteArray out;
    if (!dataCipher->encrypt(data, size, &out)) {
        return failWrite(LumStatus(LumArchive::WriteError, tr("The encryption cannot be set up")));
    }
    return writePacked(out.constData(), out.size());
}

bool Lum7ZipPrivate::writePacked(const char *data, qint64 size)
{
    QIODevice *dev = owner->device();
    if (dev->isSequential()) {
        spool.append(data, qsizetype(size));
        packedWritten += quint64(size);
        return true;
    }
    if (!startReserved) {
        const char zeros[32] = {};
        errno = 0;
        if (!dev->seek(0) || !lumWriteAll(dev, zeros, sizeof(zeros))) {
            return deviceFailure();
        }
        startReserved = true;
    }
    if (!lumWriteAll(dev, data, size)) {
        return deviceFailure();
    }
    packedWritten += quint64(size);
    return true;
}

bool Lum7ZipPrivate::feed(const char *data, qint64 size)
{
    if (size <= 0) {
        return true;
    }
    if (!folderWriter) {
        const QString target = LumArchivePrivate::get(owner)->targetName();
        const Lum7zSink sink = [this](const char *packed, qint64 n) { return emitPacked(packed, n); };
        if (method == Lum7Zip::Lzma2) {
            folderWriter = std::make_shared<Lzma2FolderWriter>(
                LumJobContext(owner->threadPool(), owner->effectiveThreadCount()), sink, target);
        } else {
            Coder coder;
            std::unique_ptr<LumFilterBase> encoder = methodEncoder(method, &coder);
            if (!encoder) {
                return failWrite(LumStatus(LumArchive::UnsupportedError,
                                           tr("Cannot write %1: %2 compression is not available")
                                               .arg(target, Lum7zCoders::methodName(coder.methodId))));
            }
            folderWriter = std::make_shared<FilterFolderWriter>(std::move(encoder), coder, sink, target);
        }
    }
    streamCrc = LumCodecs::updateCrc32(streamCrc, data, size);
    streamed += quint64(size);
    return folderWriter->write(data, size) || failWrite(folderWriter->status());
}

// The header is small: one block on the calling thread, as a rule.
bool Lum7ZipPrivate::compressHeader(QByteArray *packed, Folder *folder)
{
    // On the heap, as the folder's writer is: its jobs reach it from the
    // pool's threads.
    const auto writerPtr = std::make_unique<Lzma2FolderWriter>(
        LumJobContext(owner->threadPool(), owner->effectiveThreadCount()),
        [packed](const char *data, qint64 size) {
            packed->append(data, qsizetype(size));
            return true;
        },
        LumArchivePrivate::get(owner)->targetName());
    Lzma2FolderWriter &writer = *writerPtr;
    if (!writer.write(headerBytes.constData(), headerBytes.size()) || !writer.finish({})) {
        return failWrite(writer.status().failed()
                             ? writer.status()
                             : LumStatus(LumArchive::WriteError, tr("Failed while encoding header")));
    }
    *folder =
        singleCoderFolder(writer.coder(quint64(headerBytes.size())), quint64(headerBytes.size()), crcOf(headerBytes));
    return true;
}

void Lum7ZipPrivate::writePackInfo(quint64 pos, const QList<quint64> &sizes, const QList<bool> &flags,
                                   const QList<quint32> &crcs)
{
    if (sizes.isEmpty()) {
        return;
    }
    writeByte(kPackInfo);
    writeNumber(pos);
    writeNumber(quint64(sizes.size()));
    writeByte(kSize);
    for (quint64 size : sizes) {
        writeNumber(size);
    }
    writeHashDigests(flags, crcs);
    writeByte(kEnd);
}

void Lum7ZipPrivate::writeFolder(const Folder &folder)
{
    writeNumber(quint64(folder.coders.size()));
    for (const Coder &coder : folder.coders) {
        int idSize = 1;
        while (idSize < 8 && (coder.methodId >> (8 * idSize))) {
            ++idSize;
        }
        const bool simple = coder.numInStreams == 1 && coder.numOutStreams == 1;
        writeByte(quint8(idSize | (simple ? 0 : 0x10) | (coder.properties.isEmpty() ? 0 : 0x20)));
        for (int i = idSize - 1; i >= 0; --i) {
            writeByte(quint8(coder.methodId >> (8 * i)));
        }
        if (!simple) {
            writeNumber(quint64(coder.numInStreams));
            writeNumber(quint64(coder.numOutStreams));
        }
        if (!coder.properties.isEmpty()) {
            writeNumber(quint64(coder.properties.size()));
            headerBytes.append(coder.properties);
        }
    }
    for (qsizetype i = 0; i < folder.bindPairInIndex.size(); ++i) {
        writeNumber(folder.bindPairInIndex.at(i));
        writeNumber(folder.bindPairOutIndex.at(i));
    }
    if (folder.packedStreams.size() > 1) {
        for (quint64 index : folder.packedStreams) {
            writeNumber(index);
        }
    }
}

void Lum7ZipPrivate::writeUnpackInfo(const QList<Folder> &folderList)
{
    if (folderList.isEmpty()) {
        return;
    }
    writeByte(kUnpackInfo);
    writeByte(kFolder);
    writeNumber(quint64(folderList.size()));
    writeByte(0);
    for (const Folder &folder : folderList) {
        writeFolder(folder);
    }
    writeByte(kCodersUnpackSize);
    QList<bool> flags;
    QList<quint32> crcs;
    for (const Folder &folder : folderList) {
        for (quint64 size : folder.unpackSizes) {
            writeNumber(size);
        }
        flags.append(folder.unpackCRCDefined);
        crcs.append(folder.unpackCRC);
    }
    writeHashDigests(flags, crcs);
    writeByte(kEnd);
}

void Lum7ZipPrivate::writeSubStreamsInfo(const QList<quint64> &sizes, const QList<bool> &flags,
                                         const QList<quint32> &crcs)
{
    writeByte(kSubStreamsInfo);
    bool allOne = true;
    for (quint64 n : std::as_const(numUnpackStreamsInFolders)) {
        allOne = allOne && n == 1;
    }
    if (!allOne) {
        writeByte(kNumUnpackStream);
        for (quint64 n : std::as_const(numUnpackStreamsInFolders)) {
            writeNumber(n);
        }
    }
    bool sizeIdWritten = false;
    qsizetype index = 0;
    for (qsizetype i = 0; i < folders.size() && i < numUnpackStreamsInFolders.size(); ++i) {
        const quint64 n = numUnpackStreamsInFolders.at(i);
        for (quint64 j = 1; j < n; ++j, ++index) {
            if (!sizeIdWritten) {
                writeByte(kSize);
                sizeIdWritten = true;
            }
            writeNumber(sizes.value(index));
        }
        if (n > 0) {
            ++index;
        }
    }
    QList<bool> digestFlags;
    QList<quint32> digestCrcs;
    index = 0;
    for (qsizetype i = 0; i < folders.size() && i < numUnpackStreamsInFolders.size(); ++i) {
        const quint64 n = numUnpackStreamsInFolders.at(i);
        if (n == 1 && folders.at(i).unpackCRCDefined) {
            ++index;
            continue;
        }
        for (quint64 j = 0; j < n; ++j, ++index) {
            digestFlags.append(flags.value(index));
            digestCrcs.append(crcs.value(index));
        }
    }
    writeHashDigests(digestFlags, digestCrcs);
    writeByte(kEnd);
}

quint64 Lum7ZipPrivate::writeHeader()
{
    quint64 offset = 0;
    for (quint64 size : std::as_const(packSizes)) {
        offset += size;
    }
    writeByte(kHeader);

    if (!folders.isEmpty()) {
        writeByte(kMainStreamsInfo);
        writePackInfo(0, packSizes, packCRCsDefined, packCRCs);
        writeUnpackInfo(folders);
        QList<bool> flags;
        QList<quint32> crcs;
        for (const FileInfo &info : std::as_const(fileInfos)) {
            if (info.hasStream) {
                flags.append(info.crcDefined);
                crcs.append(info.crc);
            }
        }
        writeSubStreamsInfo(unpackSizes, flags, crcs);
        writeByte(kEnd);
    }

    if (!fileInfos.isEmpty()) {
        writeByte(kFilesInfo);
        writeNumber(quint64(fileInfos.size()));

        QList<bool> emptyStream;
        QList<bool> emptyFile;
        QList<bool> anti;
        for (qsizetype i = 0; i < fileInfos.size(); ++i) {
            const FileInfo &info = fileInfos.at(i);
            emptyStream.append(!info.hasStream);
            if (!info.hasStream) {
                emptyFile.append(!info.isDir);
                if (!info.isDir) {
                    anti.append(isAnti.value(i));
                }
            }
        }
        if (emptyStream.contains(true)) {
            writeByte(kEmptyStream);
            writeNumber(quint64((emptyStream.size() + 7) / 8));
            writeBoolVector(emptyStream);
        }
        if (emptyFile.contains(true)) {
            writeByte(kEmptyFile);
            writeNumber(quint64((emptyFile.size() + 7) / 8));
            writeBoolVector(emptyFile);
        }
        if (anti.contains(true)) {
            writeByte(kAnti);
            writeNumber(quint64((anti.size() + 7) / 8));
            writeBoolVector(anti);
        }

        quint64 namesSize = 0;
        for (const FileInfo &info : std::as_const(fileInfos)) {
            if (!info.name.isEmpty()) {
                namesSize += 2 * quint64(info.name.size()) + 2;
            }
        }
        if (namesSize > 0) {
            writeByte(kName);
            writeNumber(namesSize + 1);
            writeByte(0);
            for (const FileInfo &info : std::as_const(fileInfos)) {
                for (QChar c : info.name) {
                    writeByte(quint8(c.unicode()));
                    writeByte(quint8(c.unicode() >> 8));
                }
                writeByte(0);
                writeByte(0);
            }
        }

        writeUInt64DefVector(mTimes, mTimesDefined, kMTime);
        writeUInt64DefVector(startPositions, startPositionsDefined, kStartPos);

        QList<bool> attribDefined;
        for (const FileInfo &info : std::as_const(fileInfos)) {
            attribDefined.append(info.attribDefined);
        }
        const qsizetype numDefined = attribDefined.count(true);
        if (numDefined > 0) {
            writeDefinedHeader(attribDefined, numDefined, kWinAttributes, 4);
            for (const FileInfo &info : std::as_const(fileInfos)) {
                if (info.attribDefined) {
                    writeUInt32(info.attributes);
                }
            }
        }
        writeByte(kEnd);
    }
    writeByte(kEnd);
    return offset;
}

void Lum7ZipPrivate::collectEntries(const LumArchiveDirectory *dir, const QString &prefix, QList<quint64> *positions)
{
    // In name order, so that the same tree always gives the same archive
    // (the tree's own order changes from process to process).
    QStringList names = dir->entries();
    names.sort();
    for (const QString &name : std::as_const(names)) {
        const LumArchiveEntry *entry = dir->entry(name);
        if (!entry) {
            continue;
        }
        FileInfo info;
        info.attribDefined = true;
        info.name = prefix + entry->name();
        const quint64 filetime = exactFiletime(entry);
        const quint32 perm = quint32(entry->permissions());
        if (entry->isFile()) {
            const LumArchiveFile *file = static_cast<const LumArchiveFile *>(entry);
            info.attributes = Lum7zAttribute::Archive | (perm << 16) | Lum7zAttribute::UnixExtension;
            info.size = quint64(file->size());
            if (info.size == 0 && !entry->symLinkTarget().isEmpty()) {
                info.size = quint64(entry->symLinkTarget().toUtf8().size());
            }
            info.hasStream = info.size != 0;
            positions->append(quint64(file->position()));
        } else if (entry->isDirectory()) {
            info.attributes = Lum7zAttribute::Directory | (perm << 16) | Lum7zAttribute::UnixExtension;
            info.isDir = true;
            positions->append(0);
        } else {
            continue;
        }
        mTimesDefined.append(true);
        mTimes.append(filetime);
        fileInfos.append(info);
        if (info.isDir) {
            collectEntries(static_cast<const LumArchiveDirectory *>(entry), prefix + name + QLatin1Char('/'),
                           positions);
        }
    }
}

/*
 * The folder holds the files' data in the order they were written: the
 * files with data take the places of the files with data in name order, in
 * the order of the folder, and unpackSizes follows it. False when their
 * data does not add up to the folder's.
 */
bool Lum7ZipPrivate::orderStreams(const QList<quint64> &positions)
{
    QList<qsizetype> places;
    for (qsizetype i = 0; i < fileInfos.size(); ++i) {
        if (fileInfos.at(i).hasStream) {
            places.append(i);
        }
    }
    QList<qsizetype> byPosition = places;
    std::stable_sort(byPosition.begin(), byPosition.end(),
                     [&positions](qsizetype a, qsizetype b) { return positions.at(a) < positions.at(b); });
    const QList<FileInfo> infos = fileInfos;
    const QList<quint64> times = mTimes;
    quint64 expected = 0;
    for (qsizetype k = 0; k < places.size(); ++k) {
        const qsizetype from = byPosition.at(k);
        if (positions.at(from) != expected) {
            qCWarning(LX_ARCHIVE) << "the data of" << infos.at(from).name << "is not where the folder has it";
            return false;
        }
        expected += infos.at(from).size;
        fileInfos[places.at(k)] = infos.at(from);
        mTimes[places.at(k)] = times.at(from);
        unpackSizes.append(infos.at(from).size);
    }
    return expected == streamed;
}

bool Lum7ZipPrivate::writeArchive()
{
    clearAll();
    LumArchivePrivate::startProgress(owner);
    Coder streamCoder = lzma2Coder(0);
    if (folderWriter) {
        const qint64 total = qint64(streamed);
        const auto progress = [this, total](qint64 done) {
            return LumArchivePrivate::reportProgress(owner, qMin(done, total - 1), total);
        };
        if (!folderWriter->finish(progress)) {
            return failWrite(folderWriter->status());
        }
        streamCoder = folderWriter->coder(streamed);
        folderWriter.reset();
        if (!LumArchivePrivate::reportProgress(owner, total, total)) {
            return false;
        }
    }
    QList<quint64> positions;
    collectEntries(owner->directory(), QString(), &positions);
    if (!orderStreams(positions)) {
        return failWrite(LumStatus(LumArchive::WriteError,
                                   tr("Could not write %1: the files do not match the data written")
                                       .arg(LumArchivePrivate::get(owner)->targetName())));
    }
    QByteArray lastBlock;
    if (dataCipher && (!dataCipher->finish(&lastBlock) || !writePacked(lastBlock.constData(), lastBlock.size()))) {
        return failWrite(LumStatus(LumArchive::WriteError, tr("The encryption cannot be set up")));
    }
    folders.append(singleCoderFolder(streamCoder, streamed, streamCrc));
    if (dataCipher) {
        addAesCoder(folders.last(), dataCipherProperties, plainPacked);
    }
    packSizes.append(packedWritten);
    quint64 withStream = 0;
    for (const FileInfo &info : std::as_const(fileInfos)) {
        withStream += info.hasStream ? 1 : 0;
    }
    numUnpackStreamsInFolders.append(withStream);

    headerBytes.clear();
    quint64 offset = writeHeader();

    Folder headerFolder;
    QByteArray packedHeader;
    if (!compressHeader(&packedHeader, &headerFolder)) {
        return false;
    }
    if (encryptHeader && !encryptFolder(headerFolder, &packedHeader)) {
        return false;
    }
    headerBytes.clear();
    writeByte(kEncodedHeader);
    writePackInfo(offset, {quint64(packedHeader.size())}, {}, {});
    writeUnpackInfo({headerFolder});
    writeByte(kEnd);
    offset += quint64(packedHeader.size());

    const quint32 crc = crcOf(headerBytes);
    QByteArray startHeader(32, '\0');
    memcpy(startHeader.data(), k7zSignatureAndVersion, 8);
    qToLittleEndian<quint64>(offset, startHeader.data() + 12);
    qToLittleEndian<quint64>(quint64(headerBytes.size()), startHeader.data() + 20);
    qToLittleEndian<quint32>(crc, startHeader.data() + 28);
    const quint32 startCrc = quint32(crc32_z(0, reinterpret_cast<const Bytef *>(startHeader.constData() + 12), 20));
    qToLittleEndian<quint32>(startCrc, startHeader.data() + 8);
    return writeAll({startHeader, packedHeader, headerBytes});
}

/*
 * Ends the archive: parts are the start header and what follows the
 * packed data. A seekable target has the packed data already and gets the
 * start header last, in its place; a sequential one gets everything in
 * order now. The first write that fails ends it with the device's reason.
 */
bool Lum7ZipPrivate::writeAll(const QList<QByteArray> &parts)
{
    QIODevice *dev = owner->device();
    if (dev->isSequential()) {
        QList<QByteArray> all = parts;
        all.insert(1, spool);
        for (const QByteArray &part : std::as_const(all)) {
            if (!lumWriteAll(dev, part.constData(), part.size())) {
                return deviceFailure();
            }
        }
        spool.clear();
    } else {
        if (!startReserved && !emitPacked(nullptr, 0)) {
            return false;
        }
        for (qsizetype i = 1; i < parts.size(); ++i) {
            if (!lumWriteAll(dev, parts.at(i).constData(), parts.at(i).size())) {
                return deviceFailure();
            }
        }
        errno = 0;
        if (!dev->seek(0) || !lumWriteAll(dev, parts.at(0).constData(), parts.at(0).size())) {
            return deviceFailure();
        }
    }
    // What a file still buffers must be on disk now: committing a save file
    // flushes it too, but does not fail when that flush does.
    auto *file = qobject_cast<QFileDevice *>(dev);
    errno = 0;
    if (file && !file->flush()) {
        return deviceFailure();
    }
    return true;
}

// A name the header could not carry, or that names nothing, is refused.
bool Lum7ZipPrivate::checkName(const QString &name)
{
    if (name.contains(QChar(0))) {
        return fail(LumArchive::WriteError, tr("Invalid name: it holds a NUL character"));
    }
    if (QDir::cleanPath(name).isEmpty()) {
        return fail(LumArchive::WriteError, tr("Invalid name: it is empty"));
    }
    return true;
}

// The directory that receives path, created as needed; base gets the last
// component. A leading "/" and leading ".." components are dropped, as GNU
// tar does, so that no stored name climbs out of where it is extracted.
LumArchiveDirectory *Lum7ZipPrivate::parentForWriting(const QString &path, QString *base)
{
    QString clean = QDir::cleanPath(path);
    const QString before = clean;
    for (;;) {
        if (clean.startsWith(QLatin1Char('/'))) {
            clean.remove(0, 1);
        } else if (clean == QLatin1String("..")) {
            clean.clear();
        } else if (clean.startsWith(QLatin1String("../"))) {
            clean.remove(0, 3);
        } else {
            break;
        }
    }
    if (clean != before) {
        qCWarning(LX_ARCHIVE) << "Removed the leading" << before.left(before.size() - clean.size()) << "from" << path;
    }
    if (clean.isEmpty() || clean == QLatin1String(".")) {
        fail(LumArchive::WriteError, tr("Invalid name: it is empty"));
        return nullptr;
    }
    const qsizetype slash = clean.lastIndexOf(QLatin1Char('/'));
    *base = slash < 0 ? clean : clean.mid(slash + 1);
    return slash < 0 ? owner->rootDir() : owner->findOrCreate(clean.left(slash));
}

// The tree holds one entry per name, so a second one is refused before
// anything of it is taken; the archive stays whole (the kind is not
// WriteError) and the first entry stays as written.
bool Lum7ZipPrivate::checkUnused(const LumArchiveDirectory *parent, const QString &base, const QString &name)
{
    if (!parent->entry(base)) {
        return true;
    }
    return fail(LumArchive::UnsupportedError,
                tr("Cannot write %1: the archive has an entry of that name already").arg(name));
}

namespace {

// Entries written without a date get the time of writing, as in the other
// formats.
QDateTime dateOrNow(const QDateTime &date)
{
    return date.isValid() ? date : QDateTime::currentDateTime();
}

} // namespace

bool Lum7Zip::closeArchive()
{
    if (!isOpen()) {
        return false;
    }
    if (!(mode() & QIODevice::WriteOnly)) {
        if (d->store) {
            d->store->detach();
        }
        d->store.reset();
        return true;
    }
    // After a failed write (a method that is not available) nothing more
    // goes out, and a file opened by name stays as it was.
    const bool written = !LumArchivePrivate::get(this)->writeFailed() && d->writeArchive();
    d->startWriting();
    return written;
}

namespace {

// A local file's nanoseconds go with its entry, so that its FILETIME keeps
// the 100 ns the format holds.
void keepLocalTime(const LumArchive *archive, LumArchiveEntry *entry)
{
    const LumLocalExtras *local = LumArchivePrivate::get(archive)->localExtras;
    if (local && local->extras.mtimeNanoseconds % 1000000 != 0) {
        LumEntryExtras::edit(entry).mtimeNanoseconds = local->extras.mtimeNanoseconds;
    }
}

} // namespace

bool Lum7Zip::doPrepareWriting(const QString &name, const QString &user, const QString &group, qint64 size, mode_t perm,
                               const QDateTime &atime, const QDateTime &mtime, const QDateTime &ctime)
{
    Q_UNUSED(size);
    Q_UNUSED(atime);
    Q_UNUSED(ctime);
    d->currentFile = nullptr;
    if (!d->checkName(name)) {
        return false;
    }
    QString base;
    LumArchiveDirectory *parent = d->parentForWriting(name, &base);
    if (!parent) {
        return false;
    }
    if (!d->checkUnused(parent, base, name)) {
        return false;
    }
    // The entry records only where its data starts in the folder.
    auto *entry =
        new Lum7ZipFileEntry(this, base, int(perm), dateOrNow(mtime), user, group, QString(), qint64(d->streamed), 0);
    keepLocalTime(this, entry);
    if (!parent->addEntryV2(entry)) {
        return false;
    }
    d->writtenEntries.append(entry);
    d->currentFile = entry;
    return true;
}

bool Lum7Zip::doWriteData(const char *data, qint64 size)
{
    if (!d->currentFile) {
        return d->fail(WriteError, Lum7ZipPrivate::tr("No file currently selected"));
    }
    return d->feed(data, size);
}

bool Lum7Zip::doFinishWriting(qint64 size)
{
    if (d->currentFile) {
        d->currentFile->setSize(size);
        d->currentFile = nullptr;
    }
    return true;
}

bool Lum7Zip::doWriteDir(const QString &name, const QString &user, const QString &group, mode_t perm,
                         const QDateTime &atime, const QDateTime &mtime, const QDateTime &ctime)
{
    Q_UNUSED(atime);
    Q_UNUSED(ctime);
    if (!d->checkName(name)) {
        return false;
    }
    QString base;
    LumArchiveDirectory *parent = d->parentForWriting(name, &base);
    if (!parent) {
        return false;
    }
    auto *dir = new LumArchiveDirectory(this, base, int(perm), dateOrNow(mtime), user, group, QString());
    keepLocalTime(this, dir);
    parent->addEntry(dir);
    return true;
}

bool Lum7Zip::doWriteSymLink(const QString &name, const QString &target, const QString &user, const QString &group,
                             mode_t perm, const QDateTime &atime, const QDateTime &mtime, const QDateTime &ctime)
{
    Q_UNUSED(atime);
    Q_UNUSED(ctime);
    if (!d->checkName(name)) {
        return false;
    }
    if (target.contains(QChar(0))) {
        return d->fail(WriteError, Lum7ZipPrivate::tr("Invalid link target: it holds a NUL character"));
    }
    QString base;
    LumArchiveDirectory *parent = d->parentForWriting(name, &base);
    if (!parent) {
        return false;
    }
    // The link type is what makes readers restore a link; a client that
    // passes bare permission bits still means one.
    if ((perm & S_IFMT) == 0) {
        perm |= S_IFLNK;
    }
    if (!d->checkUnused(parent, base, name)) {
        return false;
    }
    // The target is the link's data in the folder.
    auto *entry =
        new Lum7ZipFileEntry(this, base, int(perm), dateOrNow(mtime), user, group, target, qint64(d->streamed), 0);
    keepLocalTime(this, entry);
    if (!parent->addEntryV2(entry)) {
        return false;
    }
    d->writtenEntries.append(entry);
    const QByteArray bytes = target.toUtf8();
    return d->feed(bytes.constData(), bytes.size());
}

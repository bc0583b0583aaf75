#include "lumcompressiondevice.h"
#include "lumcompressiondevice_p.h"
#include "lumarchive_debug_p.h"
#include "lumarchive_p.h"
#include "lumcodecs_p.h"
#include "lumfilterbase.h"
#include "lumparallel_p.h"
#include "lumreadahead_p.h"
#include "lumsequentialread_p.h"
#include "lumwritebehind_p.h"

#include <QFile>
#include <QThread>
#include <QThreadPool>

#include <cerrno>
#include <climits>
#include <memory>

namespace {
constexpr uint ChunkSize = 8192;
// Compressed input is read in larger pieces: a quarter of the system calls
// of 8 KiB reads, and the codecs step through more at once.
constexpr uint ReadChunkSize = 65536;
// Output of the libraries' own workers comes in whole jobs: taken in large
// pieces, the encoder is asked (and locks its job queue) far less often.
constexpr uint WorkerOutputChunkSize = 256 * 1024;
constexpr qint64 SeekSkipChunk = 24576;
constexpr char XzMagic[] = {'\xfd', '7', 'z', 'X', 'Z', '\0'};
// The most a filter's header check looks at: gzip's fixed header.
constexpr qsizetype HeaderCheckSize = 10;
// One buffer handed to a filter carries 32-bit counts.
inline uint clampToUint(qint64 size)
{
    return uint(qBound<qint64>(0, size, qint64(UINT_MAX)));
}
} // namespace

class LumCompressionDevicePrivate
{
public:
    explicit LumCompressionDevicePrivate(LumCompressionDevice *qq)
        : q(qq)
    {
    }

    void init(QIODevice *inner, bool autoDelete, const LumCodecs::Codec *codec);
    static const LumCodecs::Codec *codecFor(LumCompressionDevice::CompressionType type, const QString &fileName);
    const LumCodecs::ParallelCoding *parallel() const;
    void copyInnerError();
    void copyInnerWriteError();
    void setInput(const char *data, uint size);
    bool restartStream();
    void failRead(const LumStatus &status);
    enum class AfterStream { Another, Ended, Damaged };
    AfterStream afterStream();
    qsizetype peekInput(qsizetype want);
    bool skipZeros(qint64 *count);
    bool discardInput(bool *allZero);
    void fail(const LumStatus &status);
    static LumStatus statusOf(const LumCompressionDevice *device) { return device->d->status; }
    // The inner device took less than it was given; osError is errno right
    // after the failed write.
    void failWrite(int osError);
    void failCompression();
    void planWriting();
    void planReading();
    void startParallelReading();
    qint64 readParallel(char *data, qint64 maxSize);
    void failInnerRead(const QString &error);
    // Every read of the compressed bytes goes through these: from the
    // read-ahead once it runs, else from the inner device.
    qint64 readInner(char *data, qint64 maxSize);
    qint64 nextInput(const char **data);
    void startReadAhead();
    void stopReadAhead();
    QString innerReadError() const;
    int threads() const;
    // threads(), fewer when memoryLimit asks for it
    int boundedThreads() const;
    qint64 hold(const char *data, qint64 size);
    bool startBlocks();
    bool startWorkers();
    bool writeInner(const char *data, qint64 size);
    bool writeChunk(qint64 size);
    void startWriteBehind();
    bool stopWriteBehind();
    qint64 finishEncoding();
    qint64 encodeDirect(const char *data, qint64 size);
    qint64 finishWriting();
    static LumCompressionDevice *withFilter(const LumCodecs::Codec &codec, std::unique_ptr<LumFilterBase> filter,
                                            QIODevice *inner, bool autoDelete);

    LumCompressionDevice *const q;
    bool headerPending = true;
    bool noHeaders = false;
    bool openedInner = false;
    QByteArray chunkBuffer;
    QByteArray headerName;
    LumFilterBase::StepResult lastStep = LumFilterBase::StepOk;
    LumFilterBase *filter = nullptr;
    // The table's entry for the filter; null without a filter.
    const LumCodecs::Codec *codec = nullptr;
    LumCompressionDevice::CompressionType compression = LumCompressionDevice::NoCompression;
    QFileDevice::FileError fileError = QFileDevice::NoError;
    // The kind of the failure behind errorString(), for the library's own use.
    LumStatus status;
    qint64 decodedPos = 0;
    // Reading: the compressed bytes last handed to the filter, so that the
    // unconsumed tail can be given to the next concatenated stream.
    const char *inputBase = nullptr;
    uint inputGiven = 0;
    // Reading: the current stream has consumed input and has not ended yet.
    bool streamFed = false;
    // Reading: the data starts with the xz magic (not legacy lzma), so
    // stream padding may follow a stream.
    bool xzContainer = false;

    int threadCount = 0;
    qint64 memoryLimit = 0; // 0: the thread count alone decides
    QThreadPool *pool = nullptr;
    qint64 blockSize = 0; // 0: the codec's own
    // Writing: the input is held until it exceeds one block of the parallel
    // coding (Holding); an input of at most one block then goes through
    // the filter as ever (Direct). Beyond, the codec's block encoder takes
    // it (Blocks), or its library's workers (xz, zstd) do.
    enum WritePlan { Direct, Holding, Blocks };
    WritePlan plan = Direct;
    qint64 holdLimit = 0;
    uint outputChunk = ChunkSize; // output buffer of encodeDirect()
    QByteArray held;
    std::unique_ptr<LumCodecs::BlockEncoder> blocks;
    // Writing with workers: the output goes to a file on a thread of its own.
    std::unique_ptr<LumWriteBehind> writeBehind;
    // Reading concatenated streams with threads; once it stops, the
    // compressed bytes it has not decoded go to the filter first (pending).
    std::unique_ptr<LumParallelStreamDecoder> streamDecoder;
    QByteArray pending;
    // Reading a large file with threads: its bytes are read ahead of the
    // filter, and the file is moved past what the filter took, so that its
    // position says what it always said.
    std::unique_ptr<LumReadAhead> readAhead;
    bool readAheadTried = false;
};

void LumCompressionDevicePrivate::init(QIODevice *inner, bool autoDelete, const LumCodecs::Codec *entry)
{
    filter = entry ? entry->create({}) : nullptr;
    if (filter) {
        codec = entry;
        compression = LumCompressionDevice::CompressionType(entry->deviceType);
        filter->setDevice(inner, autoDelete);
    } else if (autoDelete) {
        delete inner; // nobody else would
    }
}

const LumCodecs::Codec *LumCompressionDevicePrivate::codecFor(LumCompressionDevice::CompressionType type,
                                                              const QString &fileName)
{
    // Readers of .lzma and .tlz files expect the legacy format, not xz.
    const LumCodecs::Codec *byName = LumCodecs::codecForFileName(fileName);
    if (type == LumCompressionDevice::XzCompression && byName && byName->id == LumCodecs::Codec::LegacyLzma) {
        return byName;
    }
    return LumCodecs::codecForType(type);
}

// The parallel coding of the stream as open now: without headers gzip is raw deflate.
const LumCodecs::ParallelCoding *LumCompressionDevicePrivate::parallel() const
{
    if (!codec) {
        return nullptr;
    }
    return noHeaders ? LumCodecs::codec(codec->headerless).parallel : codec->parallel;
}

void LumCompressionDevicePrivate::copyInnerError()
{
    QIODevice *inner = filter ? filter->device() : nullptr;
    auto *file = qobject_cast<QFileDevice *>(inner);
    if (file && file->error() != QFileDevice::NoError) {
        fileError = file->error();
        fail(LumStatus::fromFileError(file->error(), file->errorString()));
    } else if (inner && !file && !inner->errorString().isEmpty()) {
        fail(LumStatus(LumArchive::ReadError, inner->errorString()));
    }
}

// A failed last flush of the inner device, after what the stream's own
// writing said: the first failure is the one to tell.
void LumCompressionDevicePrivate::copyInnerWriteError()
{
    if (fileError != QFileDevice::NoError) {
        return;
    }
    QIODevice *inner = filter->device();
    auto *file = qobject_cast<QFileDevice *>(inner);
    if (file && file->error() != QFileDevice::NoError) {
        fileError = file->error();
        fail(LumStatus::fromFileError(file->error(), file->errorString()));
    }
}

void LumCompressionDevicePrivate::setInput(const char *data, uint size)
{
    inputBase = data;
    inputGiven = size;
    filter->setInputBuffer(data, size);
}

bool LumCompressionDevicePrivate::restartStream()
{
    const uint left = filter->inputRemaining();
    const char *rest = inputBase ? inputBase + (inputGiven - left) : nullptr;
    if (!filter->openStream(filter->streamMode())) {
        return false;
    }
    // openStream drops unconsumed input; it belongs to the next stream.
    setInput(left ? rest : nullptr, left);
    streamFed = left > 0;
    lastStep = LumFilterBase::StepOk;
    return true;
}

void LumCompressionDevicePrivate::fail(const LumStatus &failure)
{
    status = failure;
    q->setErrorString(failure.text());
}

void LumCompressionDevicePrivate::failRead(const LumStatus &failure)
{
    lastStep = LumFilterBase::StepError;
    fileError = QFileDevice::ReadError;
    fail(failure);
}

// The unconsumed input (pending bytes and the inner device's first), at
// least want bytes of it unless the data ends first; the filter's input
// from now on. Returns how many there are; -1 when the inner read fails.
qsizetype LumCompressionDevicePrivate::peekInput(qsizetype want)
{
    const uint left = filter->inputRemaining();
    if (qsizetype(left) >= want) {
        return qsizetype(left);
    }
    QByteArray ahead(left ? inputBase + (inputGiven - left) : nullptr, qsizetype(left));
    ahead += pending;
    pending = QByteArray();
    while (ahead.size() < want) {
        const qsizetype had = ahead.size();
        ahead.resize(had + qsizetype(ReadChunkSize));
        const qint64 n = readInner(ahead.data() + had, ReadChunkSize);
        ahead.resize(had + qsizetype(qMax<qint64>(n, 0)));
        if (n < 0) {
            failInnerRead(innerReadError());
            return -1;
        }
        if (n == 0) {
            break;
        }
    }
    chunkBuffer = std::move(ahead);
    setInput(chunkBuffer.constData(), uint(chunkBuffer.size()));
    return chunkBuffer.size();
}

// Takes the zero bytes at the input's position; false when the inner read fails.
bool LumCompressionDevicePrivate::skipZeros(qint64 *count)
{
    *count = 0;
    for (;;) {
        const qsizetype have = peekInput(1);
        if (have <= 0) {
            return have == 0;
        }
        const char *at = inputBase + (inputGiven - uint(have));
        qsizetype zeros = 0;
        while (zeros < have && at[zeros] == 0) {
            ++zeros;
        }
        *count += zeros;
        setInput(at + zeros, uint(have - zeros));
        if (zeros < have) {
            return true;
        }
    }
}

// Reads to the end of the data without decoding; false when the inner read fails.
bool LumCompressionDevicePrivate::discardInput(bool *allZero)
{
    qint64 zeros = 0;
    if (!skipZeros(&zeros)) {
        return false;
    }
    *allZero = filter->inputRemaining() == 0;
    setInput(nullptr, 0);
    pending = QByteArray();
    chunkBuffer.resize(ReadChunkSize);
    for (;;) {
        const qint64 n = readInner(chunkBuffer.data(), ReadChunkSize);
        if (n < 0) {
            failInnerRead(innerReadError());
            return false;
        }
        if (n == 0) {
            return true;
        }
    }
}

// What follows a complete stream, told apart as the codec's own tool does:
// gzip ignores zeros and bytes without its magic (with a warning for the
// latter), bzip2 anything that does not start "BZh" and a level; xz takes
// zero padding of a multiple of four bytes. Anything else must be another
// stream.
LumCompressionDevicePrivate::AfterStream LumCompressionDevicePrivate::afterStream()
{
    const LumCodecs::Codec::Id id = codec ? codec->id : LumCodecs::Codec::None;
    if (noHeaders || (id != LumCodecs::Codec::Gzip && id != LumCodecs::Codec::Bzip2 && id != LumCodecs::Codec::Xz)) {
        return AfterStream::Another;
    }
    if (id == LumCodecs::Codec::Xz) {
        qint64 zeros = 0;
        if (!skipZeros(&zeros)) {
            return AfterStream::Damaged;
        }
        if (zeros > 0 && (!xzContainer || zeros % 4 != 0)) {
            return AfterStream::Damaged;
        }
        return filter->inputRemaining() == 0 ? AfterStream::Ended : AfterStream::Another;
    }
    static const char bzip2Start[] = {'B', 'Z', 'h'};
    const qsizetype want = id == LumCodecs::Codec::Gzip ? 2 : 4;
    const qsizetype have = peekInput(want);
    if (have < 0) {
        return AfterStream::Damaged;
    }
    const auto *at = reinterpret_cast<const uchar *>(inputBase + (inputGiven - uint(have)));
    bool starts = true;
    for (qsizetype i = 0; i < qMin(have, want); ++i) {
        if (id == LumCodecs::Codec::Gzip) {
            starts = starts && at[i] == (i == 0 ? 0x1f : 0x8b);
        } else {
            starts = starts && (i < 3 ? at[i] == uchar(bzip2Start[i]) : at[i] >= '1' && at[i] <= '9');
        }
    }
    if (have > 0 && starts) {
        return AfterStream::Another;
    }
    bool allZero = true;
    if (!discardInput(&allZero)) {
        return AfterStream::Damaged;
    }
    if (!allZero || id == LumCodecs::Codec::Bzip2) {
        qCWarning(LX_ARCHIVE) << "The compressed data is complete; trailing garbage ignored";
    }
    return AfterStream::Ended;
}

LumStatus lumCompressionStatus(const LumCompressionDevice *device)
{
    return LumCompressionDevicePrivate::statusOf(device);
}

LumCompressionDevice *LumCompressionDevicePrivate::withFilter(const LumCodecs::Codec &codec,
                                                              std::unique_ptr<LumFilterBase> filter, QIODevice *inner,
                                                              bool autoDelete)
{
    auto *device = new LumCompressionDevice(nullptr, false, LumCompressionDevice::NoCompression);
    LumCompressionDevicePrivate *d = device->d;
    delete d->filter;
    d->filter = filter.release();
    d->filter->setDevice(inner, autoDelete);
    d->codec = &codec;
    d->compression = LumCompressionDevice::CompressionType(codec.deviceType);
    // A filter made without container framing (raw deflate) stays so.
    d->noHeaders = d->filter->filterFlags() == LumFilterBase::HeadersOff;
    return device;
}

LumCompressionDevice *LumCodecs::adoptFilter(const Codec &codec, std::unique_ptr<LumFilterBase> filter,
                                             QIODevice *inner, bool ownsDevice)
{
    return LumCompressionDevicePrivate::withFilter(codec, std::move(filter), inner, ownsDevice);
}

LumCompressionDevice::LumCompressionDevice(QIODevice *inputDevice, bool autoDeleteInputDevice, CompressionType type)
    : d(new LumCompressionDevicePrivate(this))
{
    d->init(inputDevice, autoDeleteInputDevice, LumCodecs::codecForType(type));
}

LumCompressionDevice::LumCompressionDevice(const QString &fileName, CompressionType type)
    : d(new LumCompressionDevicePrivate(this))
{
    d->init(new QFile(fileName), true, LumCompressionDevicePrivate::codecFor(type, fileName));
}

LumCompressionDevice::LumCompressionDevice(const QString &fileName)
    : d(new LumCompressionDevicePrivate(this))
{
    const LumCodecs::Codec *byName = LumCodecs::codecForFileName(fileName);
    d->init(new QFile(fileName), true, byName ? byName : &LumCodecs::codec(LumCodecs::Codec::None));
}

LumCompressionDevice::~LumCompressionDevice()
{
    if (isOpen()) {
        close();
    }
    delete d->filter;
    delete d;
}

LumFilterBase *LumCompressionDevice::filterForCompressionType(CompressionType type)
{
    const LumCodecs::Codec *codec = LumCodecs::codecForType(type);
    return codec ? codec->create({}) : nullptr;
}

LumCompressionDevice::CompressionType LumCompressionDevice::compressionTypeForMimeType(const QString &mimeType)
{
    return LumCodecs::typeForMimeType(mimeType);
}

LumCompressionDevice::CompressionType LumCompressionDevice::compressionType() const
{
    return d->compression;
}

QFileDevice::FileError LumCompressionDevice::error() const
{
    return d->fileError;
}

void LumCompressionDevice::setOrigFileName(const QByteArray &fileName)
{
    d->headerName = fileName;
}

void LumCompressionDevice::setSkipHeaders()
{
    d->noHeaders = true;
}

void LumCompressionDevice::setThreadCount(int count)
{
    d->threadCount = qMax(0, count);
}

void LumCompressionDevice::setMemoryLimit(qint64 bytes)
{
    d->memoryLimit = qMax<qint64>(0, bytes);
}

qint64 LumCompressionDevice::memoryLimit() const
{
    return d->memoryLimit;
}

void LumCompressionDevice::setBlockSize(qint64 bytes)
{
    d->blockSize = qMax<qint64>(0, bytes);
}

qint64 LumCompressionDevice::blockSize() const
{
    return d->blockSize;
}

int LumCompressionDevice::threadCount() const
{
    return d->threadCount;
}

void LumCompressionDevice::setThreadPool(QThreadPool *pool)
{
    d->pool = pool;
}

QThreadPool *LumCompressionDevice::threadPool() const
{
    return d->pool ? d->pool : QThreadPool::globalInstance();
}

LumFilterBase *LumCompressionDevice::filterBase()
{
    return d->filter;
}

bool LumCompressionDevice::open(QIODevice::OpenMode mode)
{
    if (isOpen()) {
        return true;
    }
    if (!d->filter || !d->filter->device()) {
        d->fail(LumStatus(LumArchive::OpenError, tr("No compression filter or no device to work on")));
        return false;
    }
    d->openedInner = false;
    if (mode == QIODevice::ReadOnly) {
        d->chunkBuffer.clear();
    } else {
        d->chunkBuffer.resize(ChunkSize);
        d->filter->setOutputBuffer(d->chunkBuffer.data(), ChunkSize);
    }
    QIODevice *inner = d->filter->device();
    if (!inner->isOpen()) {
        if (!inner->open(mode)) {
            d->copyInnerError();
            return false;
        }
        d->openedInner = true;
    }
    d->headerPending = !d->noHeaders;
    d->filter->setFilterFlags(d->noHeaders ? LumFilterBase::HeadersOff : LumFilterBase::HeadersOn);
    if (mode == QIODevice::WriteOnly) {
        d->planWriting();
    } else {
        d->plan = LumCompressionDevicePrivate::Direct;
        d->planReading();
        d->startParallelReading();
    }
    if (!d->filter->openStream(int(mode))) {
        d->fail(LumStatus(LumArchive::UnsupportedError, tr("The compression filter does not support this open mode")));
        return false;
    }
    d->lastStep = LumFilterBase::StepOk;
    d->fileError = QFileDevice::NoError;
    d->status = LumStatus();
    d->decodedPos = 0;
    d->inputBase = nullptr;
    d->inputGiven = 0;
    d->streamFed = false;
    return QIODevice::open(mode);
}

void LumCompressionDevice::close()
{
    if (!isOpen()) {
        return;
    }
    const bool writing = d->filter->streamMode() == QIODevice::WriteOnly;
    if (writing && d->fileError == QFileDevice::NoError) {
        writeData(nullptr, 0); // finish the stream
    }
    // Keep the first error: releasing a codec that could not finish fails too.
    if (!d->filter->terminate() && d->fileError == QFileDevice::NoError) {
        if (writing) {
            d->failCompression();
        } else {
            d->fileError = QFileDevice::UnspecifiedError;
        }
    }
    d->stopWriteBehind();
    d->streamDecoder.reset();
    d->pending = QByteArray();
    d->stopReadAhead();
    if (d->openedInner) {
        d->filter->device()->close();
        if (writing) {
            d->copyInnerWriteError();
        } else {
            d->copyInnerError();
        }
    }
    QIODevice::close();
}

bool LumCompressionDevice::seek(qint64 pos)
{
    // A compressed stream being written cannot move; rewinding would restart it.
    if (isOpen() && !(openMode() & QIODevice::ReadOnly)) {
        return pos == this->pos() && QIODevice::seek(pos);
    }
    if (pos == d->decodedPos) {
        return QIODevice::seek(pos);
    }
    if (pos == 0) {
        if (!QIODevice::seek(0)) {
            return false;
        }
        d->lastStep = LumFilterBase::StepOk;
        d->headerPending = !d->noHeaders;
        d->filter->setFilterFlags(d->noHeaders ? LumFilterBase::HeadersOff : LumFilterBase::HeadersOn);
        d->setInput(nullptr, 0);
        d->filter->reset();
        d->decodedPos = 0;
        d->streamFed = false;
        if (!d->filter->device()->reset()) {
            return false;
        }
        d->startParallelReading();
        return true;
    }
    qint64 toSkip;
    if (d->decodedPos < pos) {
        if (!QIODevice::seek(d->decodedPos)) {
            return false;
        }
        toSkip = pos - d->decodedPos;
    } else {
        if (!seek(0)) {
            return false;
        }
        toSkip = pos;
    }
    const qint64 scratchSize = qMin(toSkip, SeekSkipChunk);
    std::unique_ptr<char[]> scratch(new char[scratchSize]);
    while (toSkip > 0) {
        // a read may stop short of the chunk (at the end of a member, say)
        const qint64 got = read(scratch.get(), qMin(toSkip, SeekSkipChunk));
        if (got <= 0) {
            return false;
        }
        toSkip -= got;
    }
    return true;
}

bool LumCompressionDevice::atEnd() const
{
    if (d->writeBehind) {
        return QIODevice::atEnd(); // the inner file is the write-out thread's now
    }
    const QIODevice *inner = d->filter ? d->filter->device() : nullptr;
    return (d->compression == NoCompression || d->lastStep == LumFilterBase::StepEnd) && QIODevice::atEnd()
        && (!inner || inner->atEnd());
}

qint64 LumCompressionDevice::readData(char *data, qint64 maxSize)
{
    if (d->lastStep == LumFilterBase::StepEnd) {
        return 0;
    }
    if (d->lastStep == LumFilterBase::StepError) {
        return -1;
    }
    // The parallel decoder hands out one piece at a time; the caller's
    // buffer is filled across pieces, as a file would fill it.
    qint64 parallelGot = 0;
    if (d->streamDecoder && maxSize > 0) {
        while (parallelGot < maxSize) {
            const qint64 n = d->readParallel(data + parallelGot, maxSize - parallelGot);
            if (n == LumParallelStreamDecoder::Stopped) {
                break;
            }
            if (n == 0) {
                return parallelGot;
            }
            parallelGot += n;
        }
        if (parallelGot == maxSize) {
            return parallelGot;
        }
        if (d->lastStep == LumFilterBase::StepError) {
            return parallelGot > 0 ? parallelGot : -1;
        }
        data += parallelGot;
        maxSize -= parallelGot;
    }
    LumFilterBase *filter = d->filter;
    QIODevice *inner = filter->device();
    const uint maxLength = clampToUint(maxSize);
    filter->setOutputBuffer(data, maxLength);
    if (maxSize < 1) {
        return 0;
    }
    uint received = 0;
    uint given = maxLength;
    do {
        // Nothing read is the end of the input: on a pipe or a process the
        // read waits until bytes come or the writer closes its end.
        bool inputExhausted = false;
        if (filter->inBufferEmpty() && !d->pending.isEmpty()) {
            d->chunkBuffer = std::move(d->pending);
            d->pending = QByteArray();
            d->setInput(d->chunkBuffer.constData(), uint(d->chunkBuffer.size()));
            d->streamFed = true;
        } else if (filter->inBufferEmpty()) {
            if (!d->readAheadTried) {
                d->startReadAhead();
            }
            const char *input = nullptr;
            const qint64 n = d->nextInput(&input);
            if (n < 0) {
                d->failInnerRead(d->innerReadError());
                break;
            }
            if (n == 0) {
                inputExhausted = true;
                d->setInput(nullptr, 0);
            } else {
                d->setInput(input, uint(n));
                d->streamFed = true;
            }
        }
        if (d->headerPending && !inputExhausted) {
            // The header is judged on its bytes together, however few of
            // them a pipe hands out at a time.
            if (d->peekInput(HeaderCheckSize) < 0) {
                break;
            }
            d->xzContainer = filter->inputRemaining() >= sizeof(XzMagic)
                && memcmp(d->inputBase + (d->inputGiven - filter->inputRemaining()), XzMagic, sizeof(XzMagic)) == 0;
            filter->checkHeader();
            d->headerPending = false;
        }
        d->lastStep = filter->decodeStep();
        if (d->lastStep == LumFilterBase::StepError) {
            // The codec may know better (a memory limit is no damage).
            const LumStatus own = lumOwnStatus(filter);
            if (own.failed()) {
                qCWarning(LX_ARCHIVE).noquote() << "Decompression stopped:" << own.text();
                d->failRead(own);
                break;
            }
            qCWarning(LX_ARCHIVE) << "Decompression failed after" << d->decodedPos + received
                                  << "bytes: the compressed data is corrupt";
            d->failRead(LumStatus(LumArchive::CorruptDataError, tr("The compressed data is damaged")));
            break;
        }
        const uint produced = given - filter->outputRemaining();
        received += produced;
        if (d->lastStep == LumFilterBase::StepEnd) {
            d->streamFed = false;
            if (filter->inBufferEmpty() && d->pending.isEmpty() && (inputExhausted || lumAtRealEnd(inner))) {
                break;
            }
            const LumCompressionDevicePrivate::AfterStream after = d->afterStream();
            if (after == LumCompressionDevicePrivate::AfterStream::Ended) {
                break;
            }
            if (after == LumCompressionDevicePrivate::AfterStream::Damaged || d->lastStep == LumFilterBase::StepError) {
                if (d->lastStep != LumFilterBase::StepError) {
                    qCWarning(LX_ARCHIVE) << "Decompression failed after" << d->decodedPos + received
                                          << "bytes: what follows the end of a stream starts no other";
                    d->failRead(LumStatus(LumArchive::CorruptDataError, tr("The compressed data is damaged")));
                }
                break;
            }
            // Another stream follows (concatenated members, frames or files).
            if (!d->restartStream()) {
                d->failRead(LumStatus(LumArchive::CorruptDataError, tr("The compressed data is damaged")));
                break;
            }
        } else if (inputExhausted && produced == 0) {
            // No input left and the codec cannot make progress.
            if (d->streamFed) {
                qCWarning(LX_ARCHIVE) << "Decompression failed after" << d->decodedPos + received
                                      << "bytes: the compressed data ends unexpectedly";
                d->failRead(LumStatus::cutShort(tr("The compressed data ends unexpectedly")));
            } else {
                d->lastStep = LumFilterBase::StepEnd;
            }
            break;
        }
        data += produced;
        given = maxLength - received;
        filter->setOutputBuffer(data, given);
    } while (received < maxLength);
    d->decodedPos += received;
    if (parallelGot + received == 0 && d->lastStep == LumFilterBase::StepError) {
        return -1;
    }
    return parallelGot + received;
}

qint64 LumCompressionDevice::writeData(const char *data, qint64 maxSize)
{
    if (d->lastStep != LumFilterBase::StepOk) {
        return 0;
    }
    if (!data) {
        return d->finishWriting();
    }
    switch (d->plan) {
    case LumCompressionDevicePrivate::Holding:
        return d->hold(data, maxSize);
    case LumCompressionDevicePrivate::Blocks: {
        if (!d->blocks->write(data, maxSize)) {
            d->failCompression();
            return 0;
        }
        return maxSize;
    }
    case LumCompressionDevicePrivate::Direct:
        break;
    }
    return d->encodeDirect(data, maxSize);
}

void LumCompressionDevicePrivate::failWrite(int osError)
{
    fileError = QFileDevice::WriteError;
    // The reason alone, as a QFile says it: whoever writes through this
    // device knows what it is writing to.
    fail(LumStatus(LumArchive::WriteError, lumWriteErrorText(filter->device(), osError)));
    // The stream now has a hole: refuse to go on as if nothing happened.
    lastStep = LumFilterBase::StepError;
}

void LumCompressionDevicePrivate::failCompression()
{
    if (fileError != QFileDevice::NoError) {
        return; // the inner device failed first and said so
    }
    qCWarning(LX_ARCHIVE) << "Compression failed";
    fileError = QFileDevice::UnspecifiedError;
    fail(LumStatus(LumArchive::WriteError, LumCompressionDevice::tr("Compression failed")));
    lastStep = LumFilterBase::StepError;
}

bool LumCompressionDevicePrivate::writeInner(const char *data, qint64 size)
{
    errno = 0;
    const bool ok = writeBehind ? writeBehind->write(data, size) : filter->device()->write(data, size) == size;
    if (!ok) {
        failWrite(writeBehind ? writeBehind->osError() : errno);
    }
    return ok;
}

// Writes the first size bytes of chunkBuffer; a write-behind thread takes
// the buffer itself and leaves a fresh one.
bool LumCompressionDevicePrivate::writeChunk(qint64 size)
{
    if (!writeBehind) {
        return writeInner(chunkBuffer.constData(), size);
    }
    chunkBuffer.resize(qsizetype(size));
    if (!writeBehind->write(std::move(chunkBuffer))) {
        failWrite(writeBehind->osError());
        return false;
    }
    chunkBuffer = writeBehind->buffer(qsizetype(outputChunk));
    return true;
}

// With workers the caller's thread is the one that feeds them; writing the
// output too would hold them up. Only a file is written from another
// thread: other devices may belong to their thread.
void LumCompressionDevicePrivate::startWriteBehind()
{
    if (threads() > 1 && qobject_cast<QFileDevice *>(filter->device())) {
        writeBehind = std::make_unique<LumWriteBehind>(filter->device(), pool);
    }
}

bool LumCompressionDevicePrivate::stopWriteBehind()
{
    if (!writeBehind) {
        return true;
    }
    const bool ok = writeBehind->finish();
    const int osError = writeBehind->osError();
    writeBehind.reset();
    if (!ok && fileError == QFileDevice::NoError) {
        failWrite(osError);
    }
    return ok;
}

int LumCompressionDevicePrivate::threads() const
{
    return threadCount > 0 ? threadCount : qMax(1, QThread::idealThreadCount());
}

// As many threads as the limit has room for, one at least: a thread fewer
// changes the time, never the bytes.
int LumCompressionDevicePrivate::boundedThreads() const
{
    const int wanted = threads();
    const LumCodecs::ParallelCoding *coding = parallel();
    if (memoryLimit <= 0 || !coding) {
        return wanted;
    }
    const qint64 each =
        filter->streamMode() == QIODevice::WriteOnly ? coding->encodeBytesPerThread : coding->decodeBytesPerThread;
    if (each <= 0) {
        return wanted;
    }
    return int(qBound<qint64>(1, memoryLimit / each, qint64(wanted)));
}

// Chooses how a stream being written is coded; see WritePlan.
void LumCompressionDevicePrivate::planWriting()
{
    stopWriteBehind();
    plan = Direct;
    held.clear();
    outputChunk = ChunkSize;
    blocks.reset();
    const LumCodecs::ParallelCoding *coding = parallel();
    if (coding && (!coding->prepareWriting || coding->prepareWriting(filter))) {
        plan = Holding;
        holdLimit = blockSize > 0 ? blockSize : coding->blockSize;
    }
}

qint64 LumCompressionDevicePrivate::readInner(char *data, qint64 maxSize)
{
    QIODevice *inner = filter->device();
    if (!readAhead) {
        return lumReadWaiting(inner, data, maxSize);
    }
    const qint64 n = readAhead->read(data, maxSize);
    if (n > 0) {
        inner->seek(readAhead->position());
    }
    return n;
}

// The next compressed bytes for the filter: in place from the read-ahead,
// else read into chunkBuffer.
qint64 LumCompressionDevicePrivate::nextInput(const char **data)
{
    if (!readAhead) {
        chunkBuffer.resize(ReadChunkSize);
        *data = chunkBuffer.constData();
        return lumReadWaiting(filter->device(), chunkBuffer.data(), ReadChunkSize);
    }
    const qint64 n = readAhead->next(data);
    if (n > 0) {
        filter->device()->seek(readAhead->position());
    }
    return n;
}

// Once per run through the stream, when the parallel decoder is not (or
// no longer) the one reading.
void LumCompressionDevicePrivate::startReadAhead()
{
    readAheadTried = true;
    if (!readAhead && !streamDecoder && pending.isEmpty()) {
        readAhead = LumReadAhead::forFile(filter->device(), boundedThreads(), pool);
    }
}

void LumCompressionDevicePrivate::stopReadAhead()
{
    readAhead.reset();
    readAheadTried = false;
}

QString LumCompressionDevicePrivate::innerReadError() const
{
    return readAhead ? qt_error_string(readAhead->osError()) : filter->device()->errorString();
}

void LumCompressionDevicePrivate::failInnerRead(const QString &error)
{
    qCWarning(LX_ARCHIVE) << "Reading the compressed data failed:" << error;
    failRead(LumStatus(LumArchive::ReadError,
                       LumCompressionDevice::tr("Could not read the compressed data: %1").arg(error)));
}

// Concatenated bzip2 streams and gzip members decode in parallel. The
// compressed bytes are read on the caller's thread; a sequential device
// could not tell its end from a pause.
void LumCompressionDevicePrivate::startParallelReading()
{
    streamDecoder.reset();
    pending = QByteArray();
    stopReadAhead();
    QIODevice *inner = filter->device();
    if (boundedThreads() <= 1 || inner->isSequential()) {
        return;
    }
    const LumCodecs::ParallelCoding *coding = parallel();
    if (!coding || !coding->blockDecoder) {
        return;
    }
    streamDecoder = coding->blockDecoder([inner](char *data, qint64 maxSize) { return inner->read(data, maxSize); },
                                         boundedThreads(), pool);
}

// Decoded bytes from the parallel decoder, or Stopped when the filter is to
// go on from pending (or the inner device failed).
qint64 LumCompressionDevicePrivate::readParallel(char *data, qint64 maxSize)
{
    const qint64 n = streamDecoder->read(data, maxSize);
    if (n == 0) {
        lastStep = LumFilterBase::StepEnd;
    }
    if (n != LumParallelStreamDecoder::Stopped) {
        decodedPos += n;
        return n;
    }
    if (streamDecoder->sourceFailed()) {
        failInnerRead(filter->device()->errorString());
    }
    pending = streamDecoder->takeRest();
    streamDecoder.reset();
    return LumParallelStreamDecoder::Stopped;
}

void LumCompressionDevicePrivate::planReading()
{
    // xz files with several blocks decode in parallel
    const LumCodecs::ParallelCoding *coding = parallel();
    if (coding && coding->prepareReading) {
        coding->prepareReading(filter, boundedThreads());
    }
}

// Restarts the filter with the workers it was just given; nothing went out yet.
bool LumCompressionDevicePrivate::startWorkers()
{
    plan = Direct;
    outputChunk = WorkerOutputChunkSize;
    chunkBuffer.resize(outputChunk);
    filter->setOutputBuffer(chunkBuffer.data(), outputChunk);
    if (!filter->openStream(QIODevice::WriteOnly)) {
        return false;
    }
    startWriteBehind();
    return true;
}

// Switches a stream of more than one block to its parallel coding. The
// libraries' own workers are used with at least one worker even when one
// thread is asked for, so that the bytes never depend on the thread count.
bool LumCompressionDevicePrivate::startBlocks()
{
    const LumCodecs::ParallelCoding *coding = parallel();
    if (coding->useWorkers) {
        if (!coding->useWorkers(filter, boundedThreads(), holdLimit)) {
            plan = Direct;
            return true;
        }
        return startWorkers();
    }
    if (headerPending) {
        // The filter writes the same header as for a short stream (gzip's;
        // bzip2's streams carry their own).
        chunkBuffer.resize(ChunkSize);
        filter->setOutputBuffer(chunkBuffer.data(), ChunkSize);
        filter->setInputBuffer(nullptr, 0);
        filter->putHeader(headerName);
        headerPending = false;
        const qint64 header = qint64(ChunkSize - filter->outputRemaining());
        if (header > 0 && !writeInner(chunkBuffer.constData(), header)) {
            return false;
        }
    }
    auto sink = [this](const char *data, qint64 size) { return writeInner(data, size); };
    blocks = coding->blockEncoder(filter, sink, holdLimit, memoryLimit > 0 ? boundedThreads() : threadCount, pool);
    startWriteBehind();
    plan = Blocks;
    return true;
}

qint64 LumCompressionDevicePrivate::hold(const char *data, qint64 size)
{
    const qint64 take = qMin(size, holdLimit + 1 - held.size());
    held.append(data, qsizetype(take));
    if (held.size() <= holdLimit) {
        return size;
    }
    if (!startBlocks()) {
        failCompression();
        return 0;
    }
    const QByteArray first = std::move(held);
    held = QByteArray();
    if (q->writeData(first.constData(), first.size()) != first.size()) {
        return 0;
    }
    if (take < size && q->writeData(data + take, size - take) != size - take) {
        return 0;
    }
    return size;
}

qint64 LumCompressionDevicePrivate::finishWriting()
{
    const qint64 result = finishEncoding();
    return stopWriteBehind() ? result : 0;
}

qint64 LumCompressionDevicePrivate::finishEncoding()
{
    if (plan == Holding) {
        // At most one block: written exactly as without threads.
        plan = Direct;
        const QByteArray input = std::move(held);
        held = QByteArray();
        if (!input.isEmpty() && encodeDirect(input.constData(), input.size()) != input.size()) {
            return 0;
        }
        if (lastStep != LumFilterBase::StepOk) {
            return 0;
        }
    }
    if (plan == Direct) {
        return encodeDirect(nullptr, 0);
    }
    if (!blocks->finish()) {
        failCompression();
    }
    return 0;
}

qint64 LumCompressionDevicePrivate::encodeDirect(const char *data, qint64 maxSize)
{
    LumCompressionDevicePrivate *d = this;
    if (d->lastStep != LumFilterBase::StepOk) {
        return 0;
    }
    LumFilterBase *filter = d->filter;
    const bool finish = data == nullptr;
    const uint length = finish ? 0 : clampToUint(maxSize);
    if (!finish) {
        filter->setInputBuffer(data, length);
        if (d->headerPending) {
            filter->putHeader(d->headerName);
            d->headerPending = false;
        }
        if (maxSize < 1) {
            return 0;
        }
    } else if (d->headerPending) {
        // An empty stream still gets its container, so that it is valid.
        filter->setInputBuffer(nullptr, 0);
        filter->putHeader(d->headerName);
        d->headerPending = false;
    }
    uint written = 0;
    uint left = length;
    for (;;) {
        d->lastStep = filter->encodeStep(finish);
        if (d->lastStep == LumFilterBase::StepError) {
            qCWarning(LX_ARCHIVE) << "Compression failed after" << written << "bytes of this write";
            failCompression();
            return written;
        }
        if (filter->inBufferEmpty() || d->lastStep == LumFilterBase::StepEnd) {
            const uint consumed = left - filter->inputRemaining();
            written += consumed;
            if (consumed > 0) {
                data += consumed;
            }
            left = length - written;
            if (left != 0) {
                filter->setInputBuffer(data, left);
            }
        }
        if (filter->outBufferFull() || finish || d->lastStep == LumFilterBase::StepEnd) {
            const qint64 n = qint64(outputChunk) - filter->outputRemaining();
            if (n > 0 && !writeChunk(n)) {
                return 0;
            }
            if (d->lastStep == LumFilterBase::StepEnd) {
                return written;
            }
            d->chunkBuffer.resize(outputChunk);
            filter->setOutputBuffer(d->chunkBuffer.data(), outputChunk);
        }
        if (!finish && written >= length) {
            return written;
        }
    }
}

void LumCompressionDevice::virtual_hook(int, void *)
{
}

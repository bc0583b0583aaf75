// Decoding of the folders of a 7z archive, and the file entries that serve
// slices of the decoded data.
#include "lum7zip_p.h"
#include "lumarchive_debug_p.h"
#include "lumcompressiondevice.h"
#include "lumfilterbase.h"
#include "lumlimitediodevice_p.h"
#include "lumxzfilter_p.h"

#include <QBuffer>
#include <QtEndian>

#include <lzma.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <limits>
#include <memory>

namespace {

// Decoded data is held as one byte array, so no folder may claim more than
// the machine could hold; larger declarations are refused before any
// allocation is made for them.
quint64 maxDecodedSize()
{
    static const quint64 limit = [] {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long pageSize = sysconf(_SC_PAGE_SIZE);
        quint64 physical = std::numeric_limits<quint64>::max();
        if (pages > 0 && pageSize > 0)
            physical = quint64(pages) * quint64(pageSize);
        return std::min<quint64>(physical, quint64(std::numeric_limits<qsizetype>::max() / 2));
    }();
    return limit;
}

/*
 * liblzma allocates the whole dictionary when a decoder starts. A stream
 * never reaches further back than it has produced, which is neither more
 * than the declared output nor more than its packed bytes can expand to
 * (LZMA stays below about 8000:1), so a larger declared dictionary is
 * trimmed to that.
 */
quint64 dictionaryCap(quint64 limit, quint64 packedSize)
{
    return std::max<quint64>(4096, std::min(limit, packedSize * 16384));
}

quint64 lzma2DictionarySize(int prop)
{
    return prop >= 40 ? 0xFFFFFFFFu : quint64(2 | (prop & 1)) << (prop / 2 + 11);
}

QByteArray trimmedProperties(quint64 method, QByteArray properties, quint64 cap)
{
    if (method == Lum7zMethod::Lzma2 && !properties.isEmpty()) {
        int prop = uchar(properties.at(0));
        while (prop > 0 && prop <= 40 && lzma2DictionarySize(prop - 1) >= cap)
            --prop;
        properties[0] = char(prop);
    } else if (method == Lum7zMethod::Lzma && properties.size() >= 5) {
        const quint64 dict = qFromLittleEndian<quint32>(properties.constData() + 1);
        if (dict > cap)
            qToLittleEndian<quint32>(quint32(cap), properties.data() + 1);
    }
    return properties;
}

enum class Step { Ok, End, Error };

struct PackedStream {
    qint64 offset;
    qint64 size;
};

// One step of a codec: consumes from in/inLeft, produces into out/outLeft.
using StepFunction = std::function<Step(const uchar *&in, size_t &inLeft, uchar *&out, size_t &outLeft)>;

/*
 * The bytes that feed a coder: decoded bytes already in memory, or a packed
 * stream that is read from the archive's device a chunk at a time as the
 * coder consumes it, so that a folder's packed data is never held whole
 * next to its decoded data.
 */
class InputSource
{
public:
    explicit InputSource(const QByteArray &bytes) : m_bytes(&bytes), m_size(bytes.size()) {}
    InputSource(QIODevice *dev, qint64 offset, qint64 size) : m_dev(dev), m_offset(offset), m_size(size) {}

    qint64 size() const { return m_size; }

    // The next piece of input, empty at the end; false when the device
    // cannot deliver it.
    bool next(const uchar *&p, size_t &n)
    {
        n = 0;
        if (m_bytes) {
            if (m_pos == 0 && m_size > 0) {
                p = reinterpret_cast<const uchar *>(m_bytes->constData());
                n = size_t(m_size);
                m_pos = m_size;
            }
            return true;
        }
        const qint64 want = std::min<qint64>(m_size - m_pos, 1 << 20);
        if (want <= 0)
            return true;
        m_chunk.resize(want);
        m_dev->seek(m_offset + m_pos);
        const qint64 got = m_dev->read(m_chunk.data(), want);
        if (got != want) {
            qCDebug(LX_ARCHIVE) << "Failed read next size, should read " << m_size << ", read " << m_pos + qMax<qint64>(got, 0);
            return false;
        }
        m_pos += want;
        p = reinterpret_cast<const uchar *>(m_chunk.constData());
        n = size_t(want);
        return true;
    }

    // Everything at once, for the coders that need all of their input.
    bool readAll(QByteArray &out)
    {
        if (m_bytes) {
            out = *m_bytes;
            return true;
        }
        out.resize(m_size);
        m_dev->seek(m_offset);
        const qint64 got = m_size > 0 ? m_dev->read(out.data(), m_size) : 0;
        if (got != m_size) {
            qCDebug(LX_ARCHIVE) << "Failed read next size, should read " << m_size << ", read " << got;
            return false;
        }
        return true;
    }

private:
    const QByteArray *m_bytes = nullptr;
    QIODevice *m_dev = nullptr;
    qint64 m_offset = 0;
    qint64 m_size = 0;
    qint64 m_pos = 0;
    QByteArray m_chunk;
};

/*
 * Runs a codec over the whole input and appends at most limit bytes to out.
 * The output grows as the codec produces it, not as the header declares,
 * so a bogus unpack size costs nothing; a codec that neither consumes nor
 * produces ends the loop (also for a zero-size window).
 */
bool runCodec(const StepFunction &step, InputSource &input, quint64 limit, QByteArray &out)
{
    const qsizetype base = out.size();
    quint64 capacity = std::min<quint64>(limit, std::max<quint64>(quint64(input.size()) * 16, 4 << 20));
    quint64 produced = 0;
    out.resize(base + qsizetype(capacity));
    const uchar *in = nullptr;
    size_t inLeft = 0;
    for (;;) {
        if (inLeft == 0 && !input.next(in, inLeft)) {
            out.resize(base);
            return false;
        }
        if (produced == capacity) {
            if (capacity == limit)
                break;
            capacity = std::min(limit, capacity * 2);
            out.resize(base + qsizetype(capacity));
        }
        uchar *o = reinterpret_cast<uchar *>(out.data()) + base + produced;
        size_t outLeft = size_t(std::min<quint64>(capacity - produced, UINT_MAX));
        const size_t inBefore = inLeft;
        const size_t outBefore = outLeft;
        const Step r = step(in, inLeft, o, outLeft);
        produced += outBefore - outLeft;
        if (r == Step::Error) {
            qCDebug(LX_ARCHIVE) << " decode error";
            out.resize(base);
            return false;
        }
        if (r == Step::End || (inLeft == inBefore && outLeft == outBefore))
            break;
    }
    out.resize(base + qsizetype(produced));
    return true;
}

bool runFilter(LumFilterBase *filter, InputSource &input, quint64 limit, QByteArray &out)
{
    auto step = [filter](const uchar *&in, size_t &inLeft, uchar *&o, size_t &outLeft) {
        // Filters count in 32 bits; runCodec already keeps outLeft below that.
        const uint inGiven = uint(std::min<size_t>(inLeft, UINT_MAX));
        filter->setInputBuffer(reinterpret_cast<const char *>(in), inGiven);
        filter->setOutputBuffer(reinterpret_cast<char *>(o), uint(outLeft));
        const LumFilterBase::StepResult r = filter->decodeStep();
        const size_t consumed = inGiven - filter->inputRemaining();
        const size_t produced = outLeft - filter->outputRemaining();
        in += consumed;
        inLeft -= consumed;
        o += produced;
        outLeft -= produced;
        if (r == LumFilterBase::StepError)
            return Step::Error;
        return r == LumFilterBase::StepEnd ? Step::End : Step::Ok;
    };
    return runCodec(step, input, limit, out);
}

bool runLzmaChain(lzma_filter *filters, InputSource &input, quint64 limit, QByteArray &out)
{
    lzma_stream strm = LZMA_STREAM_INIT;
    const lzma_ret ret = lzma_raw_decoder(&strm, filters);
    if (ret != LZMA_OK) {
        qCWarning(LX_ARCHIVE) << "lzma_raw_decoder returned" << int(ret);
        return false;
    }
    auto step = [&strm](const uchar *&in, size_t &inLeft, uchar *&o, size_t &outLeft) {
        strm.next_in = in;
        strm.avail_in = inLeft;
        strm.next_out = o;
        strm.avail_out = outLeft;
        const lzma_ret r = lzma_code(&strm, LZMA_RUN);
        in = strm.next_in;
        inLeft = strm.avail_in;
        o = strm.next_out;
        outLeft = strm.avail_out;
        if (r == LZMA_STREAM_END)
            return Step::End;
        return r == LZMA_OK ? Step::Ok : Step::Error;
    };
    const bool ok = runCodec(step, input, limit, out);
    lzma_end(&strm);
    return ok;
}

/*
 * liblzma's raw chain for an x86 BCJ folder: the branch conversion undone
 * in the same pass that decodes the LZMA or LZMA2 data under it. The x86
 * filter holds back its last bytes until the stream ends, so LZMA1 (which
 * in 7z has no end marker) is told its uncompressed size.
 */
bool runBcjLzma(quint64 lzmaMethod, const QByteArray &properties, quint64 lzmaSize, InputSource &input,
                quint64 limit, QByteArray &out)
{
    const bool lzma2 = lzmaMethod == Lum7zMethod::Lzma2;
    const size_t needed = lzma2 ? 1 : 5;
    if (size_t(properties.size()) < needed)
        return false;
    lzma_filter filters[3];
    filters[0].id = LZMA_FILTER_X86;
    filters[0].options = nullptr;
    filters[1].id = lzma2 ? LZMA_FILTER_LZMA2 : LZMA_FILTER_LZMA1;
    filters[1].options = nullptr;
    filters[2].id = LZMA_VLI_UNKNOWN;
    filters[2].options = nullptr;
    const QByteArray trimmed =
        trimmedProperties(lzmaMethod, properties, dictionaryCap(lzmaSize, quint64(input.size())));
    const lzma_ret ret = lzma_properties_decode(&filters[1], nullptr,
                                                reinterpret_cast<const uint8_t *>(trimmed.constData()), needed);
    if (ret != LZMA_OK) {
        qCWarning(LX_ARCHIVE) << "lzma_properties_decode returned" << int(ret);
        return false;
    }
    if (!lzma2) {
        auto *options = static_cast<lzma_options_lzma *>(filters[1].options);
        filters[1].id = LZMA_FILTER_LZMA1EXT;
        options->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
        options->ext_size_low = quint32(lzmaSize);
        options->ext_size_high = quint32(lzmaSize >> 32);
    }
    const bool ok = runLzmaChain(filters, input, limit, out);
    free(filters[1].options);
    return ok;
}

/*
 * Undoes the x86 conversion of bytes that some other coder produced. liblzma
 * applies its x86 filter only above an LZMA coder, so the bytes are handed
 * to it as the stored chunks of an LZMA2 stream.
 */
bool runBcjStored(const QByteArray &bytes, quint64 limit, QByteArray &out)
{
    constexpr qsizetype chunk = 65536;
    QByteArray lzma2;
    lzma2.reserve(bytes.size() + (bytes.size() / chunk + 1) * 3 + 1);
    for (qsizetype pos = 0; pos < bytes.size(); pos += chunk) {
        const qsizetype n = std::min(chunk, bytes.size() - pos);
        lzma2.append(char(pos == 0 ? 0x01 : 0x02)); // stored; the first resets the dictionary
        lzma2.append(char((n - 1) >> 8));
        lzma2.append(char((n - 1) & 0xFF));
        lzma2.append(bytes.constData() + pos, n);
    }
    lzma2.append('\0');
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 0);
    lzma_filter filters[3];
    filters[0].id = LZMA_FILTER_X86;
    filters[0].options = nullptr;
    filters[1].id = LZMA_FILTER_LZMA2;
    filters[1].options = &options;
    filters[2].id = LZMA_VLI_UNKNOWN;
    filters[2].options = nullptr;
    InputSource source(lzma2);
    return runLzmaChain(filters, source, limit, out);
}

// The BCJ2 range decoder: 11-bit probabilities, 32-bit range and code.
class Bcj2RangeDecoder
{
public:
    explicit Bcj2RangeDecoder(const QByteArray &stream) : m_data(stream)
    {
        for (int i = 0; i < 5; ++i)
            m_code = (m_code << 8) | nextByte();
    }

    int decodeBit(quint32 &prob)
    {
        const quint32 bound = (m_range >> 11) * prob;
        int bit;
        if (m_code < bound) {
            m_range = bound;
            prob += (2048 - prob) >> 5;
            bit = 0;
        } else {
            m_range -= bound;
            m_code -= bound;
            prob -= prob >> 5;
            bit = 1;
        }
        if (m_range < (1u << 24)) {
            m_range <<= 8;
            m_code = (m_code << 8) | nextByte();
        }
        return bit;
    }

private:
    quint32 nextByte()
    {
        return m_pos < m_data.size() ? uchar(m_data.at(m_pos++)) : 0;
    }

    const QByteArray &m_data;
    qsizetype m_pos = 0;
    quint32 m_range = 0xFFFFFFFF;
    quint32 m_code = 0;
};

// Undoes the BCJ2 split of x86 code into main, call, jump and range-coded
// streams. A branch whose target is missing yields an empty result.
bool decodeBcj2(const QByteArray &mainStream, const QByteArray &callStream, const QByteArray &jumpStream,
                const QByteArray &rcStream, quint64 limit, QByteArray &out)
{
    quint32 probs[258];
    std::fill(std::begin(probs), std::end(probs), 1024u);
    Bcj2RangeDecoder rc(rcStream);
    const qsizetype base = out.size();
    // Every decoded branch adds four bytes taken from the call or jump stream.
    const quint64 maxSize = quint64(mainStream.size()) + quint64(callStream.size() / 4 + jumpStream.size() / 4) * 4;
    if (std::min(maxSize, limit) > maxDecodedSize())
        return false;
    out.reserve(base + qsizetype(std::min(maxSize, limit)));
    qsizetype callPos = 0;
    qsizetype jumpPos = 0;
    uchar prev = 0;
    const uchar *m = reinterpret_cast<const uchar *>(mainStream.constData());
    for (qsizetype i = 0; i < mainStream.size(); ++i) {
        const uchar b = m[i];
        out.append(char(b));
        if (b == 0xE8 || b == 0xE9 || (prev == 0x0F && (b & 0xF0) == 0x80)) {
            const int index = b == 0xE8 ? prev : (b == 0xE9 ? 256 : 257);
            if (rc.decodeBit(probs[index]) == 0) {
                prev = b;
                continue;
            }
            const QByteArray &src = b == 0xE8 ? callStream : jumpStream;
            qsizetype &pos = b == 0xE8 ? callPos : jumpPos;
            if (src.size() - pos < 4) {
                out.resize(base);
                return true;
            }
            const uchar *s = reinterpret_cast<const uchar *>(src.constData()) + pos;
            pos += 4;
            const quint32 target = (quint32(s[0]) << 24) | (quint32(s[1]) << 16) | (quint32(s[2]) << 8) | s[3];
            const quint32 dest = target - quint32(out.size() - base + 4);
            for (int k = 0; k < 4; ++k)
                out.append(char(dest >> (8 * k)));
            prev = uchar(dest >> 24);
        } else {
            prev = b;
        }
    }
    if (quint64(out.size() - base) > limit)
        out.resize(base + qsizetype(limit));
    return true;
}

/*
 * Decodes the out streams of one folder by following its bind pairs from
 * the stream asked for back to the packed streams. Every index comes from
 * the header and is checked before it is followed; the depth bound stops
 * bind pairs that form a cycle.
 */
class FolderDecoder
{
public:
    FolderDecoder(const Lum7ZipPrivate::Folder &folder, QIODevice *dev, const QList<PackedStream> &packed)
        : m_folder(folder), m_dev(dev), m_packed(packed)
    {
    }

    bool decodeOutStream(quint64 outIndex, quint64 budget, QByteArray &out, int depth = 0);

private:
    // The bytes that feed in stream inIndex: a packed stream or the decoded
    // output of the coder bound to it (kept in storage).
    std::unique_ptr<InputSource> input(quint64 inIndex, quint64 budget, QByteArray &storage, int depth);
    // The same bytes, all in memory.
    bool inputBytes(quint64 inIndex, quint64 budget, QByteArray &bytes, int depth);
    bool decodeWithFilter(const Lum7ZipPrivate::Coder &coder, InputSource &in, quint64 limit, QByteArray &out);
    bool decodeBcj(int coderIndex, quint64 limit, quint64 budget, QByteArray &out, int depth);

    const Lum7ZipPrivate::Folder &m_folder;
    QIODevice *m_dev;
    const QList<PackedStream> &m_packed;
};

std::unique_ptr<InputSource> FolderDecoder::input(quint64 inIndex, quint64 budget, QByteArray &storage, int depth)
{
    const qsizetype packedPos = m_folder.packedStreams.indexOf(inIndex);
    if (packedPos >= 0) {
        if (packedPos >= m_packed.size())
            return nullptr;
        const PackedStream &packed = m_packed.at(packedPos);
        return std::make_unique<InputSource>(m_dev, packed.offset, packed.size);
    }
    const int pair = m_folder.bindPairForInStream(inIndex);
    if (pair < 0)
        return nullptr;
    storage.clear();
    if (!decodeOutStream(m_folder.bindPairOutIndex.at(pair), budget, storage, depth + 1))
        return nullptr;
    return std::make_unique<InputSource>(storage);
}

bool FolderDecoder::inputBytes(quint64 inIndex, quint64 budget, QByteArray &bytes, int depth)
{
    QByteArray storage;
    const std::unique_ptr<InputSource> source = input(inIndex, budget, storage, depth);
    return source && source->readAll(bytes);
}

bool FolderDecoder::decodeWithFilter(const Lum7ZipPrivate::Coder &coder, InputSource &in, quint64 limit,
                                     QByteArray &out)
{
    const bool isBzip2 = coder.methodId == Lum7zMethod::Bzip2;
    std::unique_ptr<LumFilterBase> filter(LumCompressionDevice::filterForCompressionType(
        isBzip2 ? LumCompressionDevice::Bzip2Compression : LumCompressionDevice::XzCompression));
    if (!filter) {
        qCDebug(LX_ARCHIVE) << "filter not found";
        return false;
    }
    if (isBzip2) {
        filter->openStream(QIODevice::ReadOnly);
    } else {
        const bool lzma2 = coder.methodId == Lum7zMethod::Lzma2;
        // Too few property bytes cannot describe the coder.
        if (coder.properties.size() < (lzma2 ? 1 : 5))
            return false;
        const QByteArray properties =
            trimmedProperties(coder.methodId, coder.properties, dictionaryCap(limit, quint64(in.size())));
        static_cast<LumXzFilter *>(filter.get())
            ->openCodec(QIODevice::ReadOnly, lzma2 ? LumXzFilter::RawLzma2 : LumXzFilter::RawLzma, properties);
    }
    const bool ok = runFilter(filter.get(), in, limit, out);
    filter->terminate();
    return ok;
}

bool FolderDecoder::decodeBcj(int coderIndex, quint64 limit, quint64 budget, QByteArray &out, int depth)
{
    // 7-Zip stores an LZMA or LZMA2 coder and the x86 converter as two
    // coders; both run in one liblzma chain with the LZMA coder's
    // properties, whichever order the coders have.
    const quint64 bcjIn = m_folder.firstInStream(coderIndex);
    const int pair = m_folder.bindPairForInStream(bcjIn);
    if (pair >= 0) {
        const quint64 lzmaOut = m_folder.bindPairOutIndex.at(pair);
        const int producer = m_folder.coderForOutStream(lzmaOut);
        if (producer < 0 || producer == coderIndex || lzmaOut >= quint64(m_folder.unpackSizes.size()))
            return false;
        const Lum7ZipPrivate::Coder &lzmaCoder = m_folder.coders.at(producer);
        if ((lzmaCoder.methodId == Lum7zMethod::Lzma || lzmaCoder.methodId == Lum7zMethod::Lzma2)
            && lzmaCoder.numInStreams == 1 && lzmaCoder.numOutStreams == 1) {
            QByteArray storage;
            const std::unique_ptr<InputSource> in = input(m_folder.firstInStream(producer), budget, storage, depth + 1);
            if (!in)
                return false;
            return runBcjLzma(lzmaCoder.methodId, lzmaCoder.properties, m_folder.unpackSizes.at(lzmaOut), *in,
                              limit, out);
        }
    }
    // Any other producer (bzip2, for one) or a packed stream.
    QByteArray bytes;
    return inputBytes(bcjIn, budget, bytes, depth) && runBcjStored(bytes, limit, out);
}

bool FolderDecoder::decodeOutStream(quint64 outIndex, quint64 budget, QByteArray &out, int depth)
{
    if (depth > 8 || outIndex >= quint64(m_folder.unpackSizes.size()))
        return false;
    const int c = m_folder.coderForOutStream(outIndex);
    if (c < 0)
        return false;
    const Lum7ZipPrivate::Coder &coder = m_folder.coders.at(c);
    const quint64 limit = m_folder.unpackSizes.at(outIndex);
    if (coder.numOutStreams != 1 || limit > budget)
        return false;
    const quint64 firstIn = m_folder.firstInStream(c);

    switch (coder.methodId) {
    case Lum7zMethod::Lzma:
    case Lum7zMethod::Lzma2:
    case Lum7zMethod::Bzip2: {
        if (coder.numInStreams != 1)
            return false;
        QByteArray storage;
        const std::unique_ptr<InputSource> in = input(firstIn, budget, storage, depth);
        return in && decodeWithFilter(coder, *in, limit, out);
    }
    case Lum7zMethod::X86Bcj:
        return coder.numInStreams == 1 && decodeBcj(c, limit, budget, out, depth);
    case Lum7zMethod::Bcj2: {
        if (coder.numInStreams != 4)
            return false;
        QByteArray in[4];
        for (int k = 0; k < 4; ++k) {
            if (!inputBytes(firstIn + k, budget, in[k], depth))
                return false;
        }
        return decodeBcj2(in[0], in[1], in[2], in[3], limit, out);
    }
    default:
        return false;
    }
}

// The out stream of a folder that no bind pair consumes is its output.
qint64 mainOutStream(const Lum7ZipPrivate::Folder &folder)
{
    return Lum7ZipPrivate::Folder::boundStreams(folder.bindPairOutIndex, folder.totalOutStreams()).indexOf(false);
}

} // namespace

QByteArray Lum7ZipPrivate::decodeFolders(bool readStreams)
{
    if (!headerBuffer)
        return QByteArray();
    if (readStreams)
        readStreamsInfo();

    QIODevice *dev = owner->device();
    if (!dev)
        return QByteArray();
    const qint64 deviceSize = dev->size();
    QByteArray result;
    quint64 devicePos = packPos + 32;
    qsizetype nextPack = 0;
    for (const Folder &folder : std::as_const(folders)) {
        const quint64 unpackSize = folderUnpackSize(folder);
        const qint64 mainOut = mainOutStream(folder);
        if (mainOut < 0)
            return QByteArray();

        QList<PackedStream> packed;
        for (qsizetype k = 0; k < folder.packedStreams.size(); ++k) {
            if (nextPack + k >= packSizes.size())
                return QByteArray();
            const quint64 size = packSizes.at(nextPack + k);
            // A packed stream goes to a codec with 32-bit lengths; one that
            // the device cannot hold is damaged.
            if (size >= (quint64(1) << 31) || devicePos < packPos || devicePos > quint64(deviceSize)
                || size > quint64(deviceSize) - devicePos) {
                qCDebug(LX_ARCHIVE) << "Failed read next size, should read " << size << ", read " << 0;
                return QByteArray();
            }
            packed.append({qint64(devicePos), qint64(size)});
            devicePos += size;
        }
        nextPack += folder.packedStreams.size();

        const qsizetype start = result.size();
        const quint64 budget = maxDecodedSize() - quint64(start);
        FolderDecoder decoder(folder, dev, packed);
        if (!decoder.decodeOutStream(quint64(mainOut), budget, result))
            return QByteArray();
        if (folder.unpackCRCDefined) {
            if (quint64(result.size() - start) < unpackSize) {
                qCDebug(LX_ARCHIVE) << "wrong crc size data";
                return QByteArray();
            }
            if (crc32_z(0, reinterpret_cast<const Bytef *>(result.constData() + start), size_t(unpackSize))
                != folder.unpackCRC) {
                qCDebug(LX_ARCHIVE) << "wrong crc";
                return QByteArray();
            }
        }
    }
    return result;
}

Lum7ZipFileEntry::Lum7ZipFileEntry(Lum7Zip *archive, const QString &name, int permissions, const QDateTime &date,
                                   const QString &user, const QString &group, const QString &linkTarget,
                                   qint64 position, qint64 size, const QByteArray &data)
    : LumArchiveFile(archive, name, permissions, date, user, group, linkTarget, position, size)
    , m_data(data)
    , m_buffer(new QBuffer)
{
    m_buffer->setData(m_data);
    m_buffer->open(QIODevice::ReadOnly);
}

Lum7ZipFileEntry::~Lum7ZipFileEntry()
{
    delete m_buffer;
}

QByteArray Lum7ZipFileEntry::data() const
{
    return m_data.mid(position(), size());
}

QIODevice *Lum7ZipFileEntry::createDevice() const
{
    // Damaged data leaves the decoded array short; the device then shows
    // what there is instead of a window past its end.
    const qint64 start = qBound<qint64>(0, position(), m_data.size());
    return new LumLimitedIODevice(m_buffer, start, qBound<qint64>(0, size(), m_data.size() - start));
}

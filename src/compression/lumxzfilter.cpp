#include "lumxzfilter_p.h"
#include "lumarchive_debug_p.h"
#include "lumcodecs_lzma_p.h"
#include "lumcodecs_p.h"

#include <QCoreApplication>
#include <QtEndian>

#include <lzma.h>

#include <cstdlib>
#include <cstring>

namespace {
// What the threaded decoder may take before it falls back to one thread.
constexpr uint64_t ThreadingMemLimit = 104857600; // 100 MiB
// The largest dictionary xz itself accepts; larger raw properties are refused
// so that hostile 7z headers cannot ask for 4 GiB.
constexpr uint32_t MaxRawDictionary = 1536u << 20;
const char DefaultBcjLzmaProperties[5] = {0x5d, 0x00, 0x00, 0x08, 0x00};
constexpr int ZipLzmaHeaderSize = 4;
constexpr int LzmaPropertiesSize = 5;
const uint8_t XzMagic[6] = {0xfd, '7', 'z', 'X', 'Z', 0x00};
// Decoding threads keep a block's input and output besides the dictionary:
// with blocks of 24 MiB about 60 MiB each.
constexpr uint64_t ThreadedDecoderMemPerThread = 80u << 20;

// A varint of the xz format at p[*pos], or false when it does not end before n.
bool readXzVarint(const uint8_t *p, size_t n, size_t *pos, uint64_t *value)
{
    *value = 0;
    for (int shift = 0; *pos < n && shift < 63; shift += 7) {
        const uint8_t byte = p[(*pos)++];
        *value |= uint64_t(byte & 0x7f) << shift;
        if (!(byte & 0x80)) {
            return true;
        }
    }
    return false;
}

// What decoding the first block of the xz stream in p[0, n) takes on one
// thread, from the LZMA2 dictionary its header names; 0 when the header is
// not all there, is no block header or names no LZMA2 filter.
uint64_t firstBlockMemory(const uint8_t *p, size_t n)
{
    constexpr size_t StreamHeaderSize = 12;
    if (n < StreamHeaderSize + 1 || p[StreamHeaderSize] == 0) {
        return 0; // not there yet, or the index: no block at all
    }
    const size_t headerSize = (size_t(p[StreamHeaderSize]) + 1) * 4;
    if (n < StreamHeaderSize + headerSize) {
        return 0;
    }
    const uint8_t *h = p + StreamHeaderSize;
    const uint8_t flags = h[1];
    size_t pos = 2;
    uint64_t ignored;
    for (uint8_t sizeFlag : {uint8_t(0x40), uint8_t(0x80)}) {
        if ((flags & sizeFlag) && !readXzVarint(h, headerSize, &pos, &ignored)) {
            return 0;
        }
    }
    const int filters = (flags & 3) + 1;
    for (int i = 0; i < filters; ++i) {
        uint64_t id, propertySize;
        if (!readXzVarint(h, headerSize, &pos, &id) || !readXzVarint(h, headerSize, &pos, &propertySize)
            || propertySize > headerSize - pos) {
            return 0;
        }
        if (id == LZMA_FILTER_LZMA2 && propertySize == 1 && h[pos] <= 40) {
            lzma_options_lzma options = {};
            const uint8_t bits = h[pos];
            options.dict_size = bits == 40 ? UINT32_MAX : (2u | (bits & 1u)) << (bits / 2 + 11);
            const lzma_filter chain[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
            return lzma_raw_decoder_memusage(chain);
        }
        pos += size_t(propertySize);
    }
    return 0;
}
// The LZMA SDK version zip's LZMA header names; readers only check the size.
constexpr uint8_t ZipLzmaVersionMajor = 9;
constexpr uint8_t ZipLzmaVersionMinor = 20;

// The option structures of one raw chain, freed when it goes away. All of
// them come from malloc, as those of lzma_properties_decode do.
struct RawChain {
    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    int count = 0;

    RawChain()
    {
        for (lzma_filter &f : filters) {
            f = {LZMA_VLI_UNKNOWN, nullptr};
        }
    }
    ~RawChain()
    {
        for (lzma_filter &f : filters) {
            std::free(f.options);
        }
    }
    Q_DISABLE_COPY(RawChain)

    lzma_filter *append(lzma_vli id)
    {
        if (count >= LZMA_FILTERS_MAX) {
            return nullptr;
        }
        lzma_filter *f = &filters[count++];
        f->id = id;
        return f;
    }
};

bool lzmaFilterId(quint64 methodId, lzma_vli *id)
{
    switch (methodId) {
    case LumCodecs::Lzma:
        *id = LZMA_FILTER_LZMA1;
        return true;
    case LumCodecs::Lzma2:
        *id = LZMA_FILTER_LZMA2;
        return true;
    case LumCodecs::Delta:
        *id = LZMA_FILTER_DELTA;
        return true;
    case LumCodecs::BcjX86:
        *id = LZMA_FILTER_X86;
        return true;
    case LumCodecs::BcjPpc:
        *id = LZMA_FILTER_POWERPC;
        return true;
    case LumCodecs::BcjIa64:
        *id = LZMA_FILTER_IA64;
        return true;
    case LumCodecs::BcjArm:
        *id = LZMA_FILTER_ARM;
        return true;
    case LumCodecs::BcjArmThumb:
        *id = LZMA_FILTER_ARMTHUMB;
        return true;
    case LumCodecs::BcjSparc:
        *id = LZMA_FILTER_SPARC;
        return true;
    case LumCodecs::BcjArm64:
        *id = LZMA_FILTER_ARM64;
        return true;
#ifdef LZMA_FILTER_RISCV
    case LumCodecs::BcjRiscV:
        *id = LZMA_FILTER_RISCV;
        return true;
#endif
    default:
        return false;
    }
}

bool isLzmaCoder(lzma_vli id)
{
    return id == LZMA_FILTER_LZMA1 || id == LZMA_FILTER_LZMA1EXT || id == LZMA_FILTER_LZMA2;
}

bool decodeProperties(lzma_filter &filter, const char *props, size_t size, const char *what)
{
    filter.options = nullptr;
    const lzma_ret r = lzma_properties_decode(&filter, nullptr, reinterpret_cast<const uint8_t *>(props), size);
    if (r != LZMA_OK) {
        qCWarning(LX_ARCHIVE) << what << r;
        filter.options = nullptr;
        return false;
    }
    if (isLzmaCoder(filter.id)) {
        const auto *options = static_cast<const lzma_options_lzma *>(filter.options);
        if (options->dict_size > MaxRawDictionary) {
            qCWarning(LX_ARCHIVE) << "lzma dictionary size too large:" << options->dict_size;
            return false;
        }
    }
    return true;
}

// LZMA1 with a known size may end with or without an end marker.
void allowKnownSize(lzma_filter &filter, qint64 unpackSize)
{
    if (filter.id != LZMA_FILTER_LZMA1 || unpackSize < 0) {
        return;
    }
    auto *options = static_cast<lzma_options_lzma *>(filter.options);
    filter.id = LZMA_FILTER_LZMA1EXT;
    options->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    lzma_set_ext_size(*options, uint64_t(unpackSize));
}

// The property bytes each coder needs: LZMA 5, LZMA2 and Delta 1, the
// branch converters none or a 4-byte start offset.
size_t usedPropertyBytes(lzma_vli id, size_t given)
{
    if (id == LZMA_FILTER_LZMA1) {
        return qMin<size_t>(given, LzmaPropertiesSize);
    }
    if (id == LZMA_FILTER_LZMA2 || id == LZMA_FILTER_DELTA) {
        return qMin<size_t>(given, 1);
    }
    return given >= 4 ? 4 : 0;
}

bool appendDecoder(RawChain &chain, const LumLzmaCoder &coder)
{
    // The warning names the chain position from the second coder on.
    const char *what = chain.count == 0 ? "lzma_properties_decode returned" : "lzma_properties_decode1 returned";
    lzma_vli id;
    if (!lzmaFilterId(coder.methodId, &id)) {
        qCWarning(LX_ARCHIVE) << "no liblzma filter for method" << Qt::hex << coder.methodId;
        return false;
    }
    lzma_filter *filter = chain.append(id);
    if (!filter) {
        qCWarning(LX_ARCHIVE) << "too many coders in one chain";
        return false;
    }
    const size_t size = usedPropertyBytes(id, size_t(coder.properties.size()));
    if (!decodeProperties(*filter, coder.properties.constData(), size, what)) {
        return false;
    }
    allowKnownSize(*filter, coder.unpackSize);
    return true;
}

lzma_options_lzma *newEncoderOptions(const LumLzmaEncoderOptions &settings)
{
    auto *options = static_cast<lzma_options_lzma *>(std::calloc(1, sizeof(lzma_options_lzma)));
    if (options && !LumCodecs::presetOptions(settings, options)) {
        std::free(options);
        return nullptr;
    }
    return options;
}

// Encoding: the coders before the last keep their properties; the last
// (LZMA or LZMA2) takes the encoder settings.
bool buildEncoderChain(RawChain &chain, const QList<LumLzmaCoder> &coders, const LumLzmaEncoderOptions &settings)
{
    if (coders.isEmpty()) {
        return false;
    }
    for (qsizetype i = 0; i + 1 < coders.size(); ++i) {
        if (!appendDecoder(chain, coders.at(i))) {
            return false;
        }
    }
    lzma_vli id;
    if (!lzmaFilterId(coders.last().methodId, &id) || !isLzmaCoder(id)) {
        qCWarning(LX_ARCHIVE) << "a raw chain must end in LZMA or LZMA2";
        return false;
    }
    lzma_filter *last = chain.append(id);
    if (!last) {
        return false;
    }
    last->options = newEncoderOptions(settings);
    return last->options != nullptr;
}

bool buildDecoderChain(RawChain &chain, const QList<LumLzmaCoder> &coders)
{
    for (const LumLzmaCoder &coder : coders) {
        if (!appendDecoder(chain, coder)) {
            return false;
        }
    }
    return true; // an empty chain is refused by lzma_raw_decoder
}

// The coding behind each of openCodec()'s fixed methods.
LumLzmaCoding codingForMethod(uint method, const QByteArray &properties)
{
    LumLzmaCoding coding;
    switch (method) {
    case LumXzFilter::AutoContainer:
        return coding;
    case LumXzFilter::RawLzma:
        coding.chain = {{LumCodecs::Lzma, properties.left(LzmaPropertiesSize)}};
        break;
    case LumXzFilter::RawLzma2:
        coding.chain = {{LumCodecs::Lzma2, properties.left(1)}};
        break;
    case LumXzFilter::RawBcjLzma:
        coding.chain = {
            {LumCodecs::BcjX86, {}},
            {LumCodecs::Lzma,
             properties.isEmpty() ? QByteArray(DefaultBcjLzmaProperties, 5) : properties.left(LzmaPropertiesSize)}};
        break;
    case LumXzFilter::RawBcjLzma2:
        coding.chain = {{LumCodecs::BcjX86, {}}, {LumCodecs::Lzma2, properties.left(1)}};
        break;
    default:
        coding.chain.clear(); // an empty chain, which lzma_raw_decoder refuses
        break;
    }
    coding.kind = LumLzmaCoding::RawChain;
    return coding;
}

using LumCodecs::stepResult;
} // namespace

class LumXzFilterPrivate
{
    Q_DECLARE_TR_FUNCTIONS(LumXzFilter)

public:
    bool openEncoder(const LumLzmaCoding &coding);
    bool openDecoder(const LumLzmaCoding &coding);
    bool openXzEncoder(const LumLzmaCoding &coding);
    bool openZipLzmaEncoder(const LumLzmaCoding &coding);
    bool openZipLzmaDecoder();
    bool openDetectedDecoder();
    bool takeZipLzmaHeader();
    void flushPendingOutput();

    lzma_stream zs = LZMA_STREAM_INIT;
    int mode = 0;
    bool active = false;
    LumLzmaCoding coding; // what openStream() opens
    LumLzmaCoding current; // what is open now
    // Decoding: the container is chosen once the first bytes are seen.
    bool detectPending = false;
    // Zip LZMA: the header read so far (decoding) or still to write (encoding).
    QByteArray header;
    bool headerDone = true;
    LumStatus status; // a failure that is not damage
    uint64_t blockMemory = 0; // what the first block takes, when known
};

bool LumXzFilterPrivate::openXzEncoder(const LumLzmaCoding &c)
{
    lzma_ret r;
    if (c.threads > 1 || c.blockSize > 0) {
        lzma_mt mt = {};
        mt.threads = uint32_t(qMax(1, c.threads));
        mt.block_size = c.blockSize;
        mt.preset = uint32_t(c.encoder.preset);
        mt.check = LZMA_CHECK_CRC32;
        r = lzma_stream_encoder_mt(&zs, &mt);
    } else {
        r = lzma_easy_encoder(&zs, uint32_t(c.encoder.preset), LZMA_CHECK_CRC32);
    }
    if (r != LZMA_OK) {
        qCWarning(LX_ARCHIVE) << "lzma_easy_encoder returned" << r;
        return false;
    }
    return true;
}

bool LumXzFilterPrivate::openZipLzmaEncoder(const LumLzmaCoding &c)
{
    RawChain chain;
    lzma_filter *filter = chain.append(LZMA_FILTER_LZMA1);
    filter->options = newEncoderOptions(c.encoder);
    uint8_t props[LzmaPropertiesSize];
    if (!filter->options || lzma_properties_encode(filter, props) != LZMA_OK) {
        return false;
    }
    const lzma_ret r = lzma_raw_encoder(&zs, chain.filters);
    if (r != LZMA_OK) {
        qCWarning(LX_ARCHIVE) << "lzma_raw_encoder returned" << r;
        return false;
    }
    header.clear();
    header.append(char(ZipLzmaVersionMajor));
    header.append(char(ZipLzmaVersionMinor));
    header.append(char(LzmaPropertiesSize));
    header.append('\0');
    header.append(reinterpret_cast<const char *>(props), LzmaPropertiesSize);
    headerDone = false;
    return true;
}

bool LumXzFilterPrivate::openEncoder(const LumLzmaCoding &c)
{
    switch (c.kind) {
    case LumLzmaCoding::XzContainer:
        return openXzEncoder(c);
    case LumLzmaCoding::LegacyLzma: {
        lzma_options_lzma options;
        lzma_lzma_preset(&options, uint32_t(c.encoder.preset));
        const lzma_ret r = lzma_alone_encoder(&zs, &options);
        if (r != LZMA_OK) {
            qCWarning(LX_ARCHIVE) << "lzma_alone_encoder returned" << r;
            return false;
        }
        return true;
    }
    case LumLzmaCoding::RawChain: {
        RawChain chain;
        if (!buildEncoderChain(chain, c.chain, c.encoder)) {
            return false;
        }
        const lzma_ret r = lzma_raw_encoder(&zs, chain.filters);
        if (r != LZMA_OK) {
            qCWarning(LX_ARCHIVE) << "lzma_easy_encoder returned" << r;
            return false;
        }
        return true;
    }
    case LumLzmaCoding::ZipLzma:
        return openZipLzmaEncoder(c);
    case LumLzmaCoding::Lzip:
        break;
    }
    return false;
}

bool LumXzFilterPrivate::openDetectedDecoder()
{
    detectPending = false;
    lzma_ret r;
    const bool xz = zs.avail_in >= sizeof(XzMagic) && std::memcmp(zs.next_in, XzMagic, sizeof(XzMagic)) == 0;
    if (xz && current.threads > 1) {
        lzma_mt mt = {};
        mt.threads = uint32_t(current.threads);
        // One thread may take no more than ever: a stream whose first block
        // needs more, or whose block header is not in the first input,
        // keeps that limit for all threads (liblzma then uses fewer). Else
        // every thread may keep its block in memory, up to a quarter of RAM.
        const uint64_t oneThread = firstBlockMemory(zs.next_in, zs.avail_in);
        blockMemory = oneThread;
        uint64_t limit = ThreadingMemLimit;
        if (oneThread > 0 && oneThread <= ThreadingMemLimit) {
            const uint64_t budget = qMin<uint64_t>(ThreadedDecoderMemPerThread * mt.threads, lzma_physmem() / 4);
            limit = qMax(limit, budget);
        }
        mt.memlimit_stop = qMax<uint64_t>(current.memoryLimit, 1);
        mt.memlimit_threading = qMin(limit, mt.memlimit_stop);
        r = lzma_stream_decoder_mt(&zs, &mt);
        if (r != LZMA_OK) {
            qCWarning(LX_ARCHIVE) << "lzma_stream_decoder_mt returned" << r;
            return false;
        }
        return true;
    }
    r = lzma_auto_decoder(&zs, qMax<uint64_t>(current.memoryLimit, 1), 0);
    if (r != LZMA_OK) {
        qCWarning(LX_ARCHIVE) << "lzma_auto_decoder returned" << r;
        return false;
    }
    return true;
}

bool LumXzFilterPrivate::openZipLzmaDecoder()
{
    header.clear();
    headerDone = false;
    return true; // the decoder starts once the header is in
}

bool LumXzFilterPrivate::openDecoder(const LumLzmaCoding &c)
{
    switch (c.kind) {
    case LumLzmaCoding::XzContainer:
    case LumLzmaCoding::LegacyLzma:
        if (c.threads > 1) {
            detectPending = true; // decided by the first bytes
            return true;
        }
        return openDetectedDecoder();
    case LumLzmaCoding::RawChain: {
        RawChain chain;
        if (!buildDecoderChain(chain, c.chain)) {
            return false;
        }
        const lzma_ret r = lzma_raw_decoder(&zs, chain.filters);
        if (r != LZMA_OK) {
            qCWarning(LX_ARCHIVE) << "lzma_raw_decoder returned" << r;
            return false;
        }
        return true;
    }
    case LumLzmaCoding::ZipLzma:
        return openZipLzmaDecoder();
    case LumLzmaCoding::Lzip: {
        const lzma_ret r = lzma_lzip_decoder(&zs, qMax<uint64_t>(c.memoryLimit, 1), 0);
        if (r != LZMA_OK) {
            qCWarning(LX_ARCHIVE) << "lzma_lzip_decoder returned" << r;
            return false;
        }
        return true;
    }
    }
    return false;
}

// Zip's LZMA header: version (2 bytes), property size (2 bytes, 5), properties.
bool LumXzFilterPrivate::takeZipLzmaHeader()
{
    while (header.size() < ZipLzmaHeaderSize + LzmaPropertiesSize && zs.avail_in > 0) {
        header.append(char(*zs.next_in++));
        --zs.avail_in;
    }
    if (header.size() < ZipLzmaHeaderSize + LzmaPropertiesSize) {
        return true; // more to come
    }
    const quint16 propertySize = qFromLittleEndian<quint16>(header.constData() + 2);
    if (propertySize != LzmaPropertiesSize) {
        qCWarning(LX_ARCHIVE) << "zip LZMA header gives" << propertySize << "property bytes";
        return false;
    }
    RawChain chain;
    const LumLzmaCoder coder{LumCodecs::Lzma, header.mid(ZipLzmaHeaderSize), current.unpackSize};
    if (!appendDecoder(chain, coder)) {
        return false;
    }
    const lzma_ret r = lzma_raw_decoder(&zs, chain.filters);
    if (r != LZMA_OK) {
        qCWarning(LX_ARCHIVE) << "lzma_raw_decoder returned" << r;
        return false;
    }
    headerDone = true;
    return true;
}

void LumXzFilterPrivate::flushPendingOutput()
{
    const size_t n = qMin<size_t>(size_t(header.size()), zs.avail_out);
    std::memcpy(zs.next_out, header.constData(), n);
    zs.next_out += n;
    zs.avail_out -= n;
    header.remove(0, qsizetype(n));
    headerDone = header.isEmpty();
}

LumXzFilter::LumXzFilter()
    : d(new LumXzFilterPrivate)
{
}

LumXzFilter::~LumXzFilter()
{
    if (d->active) {
        terminate();
    }
    delete d;
}

void LumXzFilter::setCoding(const LumLzmaCoding &coding)
{
    d->coding = coding;
}

LumLzmaCoding LumXzFilter::coding() const
{
    return d->coding;
}

LumLzmaCoding::Kind LumXzFilter::openKind() const
{
    return d->current.kind;
}

bool LumXzFilter::openStream(int mode)
{
    if (d->active) {
        terminate();
    }
    d->zs.next_in = nullptr;
    d->zs.avail_in = 0;
    d->detectPending = false;
    d->headerDone = true;
    d->status = LumStatus();
    d->blockMemory = 0;
    d->current = d->coding;
    bool ok;
    if (mode == 2) {
        ok = d->openEncoder(d->current);
    } else if (mode == 1) {
        ok = d->openDecoder(d->current);
    } else {
        return false;
    }
    if (!ok) {
        return false;
    }
    d->mode = mode;
    d->active = true;
    return true;
}

bool LumXzFilter::openCodec(int mode, uint method, const QByteArray &properties)
{
    if (mode == 2 && method != AutoContainer && method != RawLzma2) {
        return false;
    }
    const LumLzmaCoding pinned = d->coding;
    d->coding = codingForMethod(method, properties);
    const bool ok = openStream(mode);
    d->coding = pinned;
    return ok;
}

int LumXzFilter::streamMode()
{
    return d->mode;
}

bool LumXzFilter::terminate()
{
    if (d->mode != 1 && d->mode != 2) {
        return false;
    }
    lzma_end(&d->zs);
    d->active = false;
    return true;
}

void LumXzFilter::reset()
{
    terminate();
    openStream(streamMode());
}

bool LumXzFilter::checkHeader()
{
    return true;
}

bool LumXzFilter::putHeader(const QByteArray &)
{
    return true;
}

void LumXzFilter::setOutputBuffer(char *data, uint maxLength)
{
    d->zs.next_out = reinterpret_cast<uint8_t *>(data);
    d->zs.avail_out = maxLength;
}

void LumXzFilter::setInputBuffer(const char *data, uint size)
{
    d->zs.next_in = reinterpret_cast<const uint8_t *>(data);
    d->zs.avail_in = size;
}

uint LumXzFilter::inputRemaining() const
{
    return uint(d->zs.avail_in);
}

uint LumXzFilter::outputRemaining() const
{
    return uint(d->zs.avail_out);
}

LumFilterBase::StepResult LumXzFilter::decodeStep()
{
    if (!d->active) {
        return StepError;
    }
    if (d->detectPending) {
        if (d->zs.avail_in == 0) {
            return StepOk;
        }
        if (!d->openDetectedDecoder()) {
            return StepError;
        }
    }
    if (!d->headerDone) {
        if (!d->takeZipLzmaHeader()) {
            return StepError;
        }
        if (!d->headerDone) {
            return StepOk;
        }
    }
    const lzma_ret r = lzma_code(&d->zs, LZMA_RUN);
    if (r == LZMA_MEMLIMIT_ERROR) {
        // A limit, not damage: the file is sound and decodes with more.
        constexpr uint64_t MiB = 1 << 20;
        // The threaded decoder tells only what it has, not what it lacks.
        const uint64_t needed = (qMax(lzma_memusage(&d->zs), d->blockMemory) + MiB - 1) / MiB;
        d->status = LumStatus(LumArchive::UnsupportedError,
                              LumXzFilterPrivate::tr("The xz data needs %1 MiB of memory to decode, more than "
                                                     "the allowed %2 MiB")
                                  .arg(needed)
                                  .arg(d->current.memoryLimit / MiB));
    }
    return stepResult(r);
}

LumStatus LumXzFilter::status() const
{
    return d->status;
}

LumFilterBase::StepResult LumXzFilter::encodeStep(bool finish)
{
    if (!d->active) {
        return StepError;
    }
    if (!d->headerDone) {
        d->flushPendingOutput();
        if (!d->headerDone) {
            return StepOk;
        }
    }
    return stepResult(lzma_code(&d->zs, finish ? LZMA_FINISH : LZMA_RUN));
}

void LumXzFilter::virtual_hook(int id, void *data)
{
    LumFilterBase::virtual_hook(id, data);
}

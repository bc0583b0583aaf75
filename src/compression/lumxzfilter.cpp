#include "lumxzfilter_p.h"
#include "lumarchive_debug_p.h"

#include <lzma.h>

#include <cstdlib>

namespace {
constexpr uint64_t AutoDecoderMemLimit = 104857600; // 100 MiB
// The largest dictionary xz itself accepts; larger raw properties are refused
// so that hostile 7z headers cannot ask for 4 GiB.
constexpr uint32_t MaxRawDictionary = 1536u << 20;
const char DefaultBcjLzmaProperties[5] = {0x5d, 0x00, 0x00, 0x08, 0x00};

// The option structures of one raw decoder chain, freed when it goes away.
struct RawChain
{
    lzma_filter filters[3] = {{LZMA_VLI_UNKNOWN, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    ~RawChain()
    {
        for (lzma_filter &f : filters) {
            std::free(f.options);
        }
    }
};

bool decodeLzmaProperties(lzma_filter &filter, lzma_vli id, const char *props, size_t size, const char *what)
{
    filter.id = id;
    filter.options = nullptr;
    const lzma_ret r = lzma_properties_decode(&filter, nullptr, reinterpret_cast<const uint8_t *>(props), size);
    if (r != LZMA_OK) {
        qCWarning(LX_ARCHIVE) << what << r;
        filter.options = nullptr;
        return false;
    }
    const auto *options = static_cast<const lzma_options_lzma *>(filter.options);
    if (options->dict_size > MaxRawDictionary) {
        qCWarning(LX_ARCHIVE) << "lzma dictionary size too large:" << options->dict_size;
        return false;
    }
    return true;
}

// Fills @p chain for a raw decoding method; false after a warning.
bool buildRawDecoderChain(RawChain &chain, uint method, const QByteArray &properties)
{
    const char *props = properties.constData();
    const size_t size = size_t(properties.size());
    switch (method) {
    case LumXzFilter::RawLzma:
        return decodeLzmaProperties(chain.filters[0], LZMA_FILTER_LZMA1, props, qMin<size_t>(size, 5),
                                    "lzma_properties_decode returned");
    case LumXzFilter::RawLzma2:
        return decodeLzmaProperties(chain.filters[0], LZMA_FILTER_LZMA2, props, qMin<size_t>(size, 1),
                                    "lzma_properties_decode returned");
    case LumXzFilter::RawBcjLzma:
        chain.filters[0].id = LZMA_FILTER_X86;
        if (size == 0) {
            props = DefaultBcjLzmaProperties;
        }
        return decodeLzmaProperties(chain.filters[1], LZMA_FILTER_LZMA1, props, size == 0 ? 5 : qMin<size_t>(size, 5),
                                    "lzma_properties_decode1 returned");
    case LumXzFilter::RawBcjLzma2:
        chain.filters[0].id = LZMA_FILTER_X86;
        return decodeLzmaProperties(chain.filters[1], LZMA_FILTER_LZMA2, props, qMin<size_t>(size, 1),
                                    "lzma_properties_decode1 returned");
    default:
        return true; // an empty chain, which lzma_raw_decoder refuses
    }
}

LumFilterBase::StepResult stepResult(lzma_ret r)
{
    switch (r) {
    case LZMA_OK:
        return LumFilterBase::StepOk;
    case LZMA_STREAM_END:
        return LumFilterBase::StepEnd;
    default:
        return LumFilterBase::StepError;
    }
}
}

class LumXzFilterPrivate
{
public:
    lzma_stream zs = LZMA_STREAM_INIT;
    int mode = 0;
    bool active = false;
};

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

bool LumXzFilter::openStream(int mode)
{
    return openCodec(mode, AutoContainer, QByteArray());
}

bool LumXzFilter::openCodec(int mode, uint method, const QByteArray &properties)
{
    if (d->active) {
        terminate();
    }
    d->zs.next_in = nullptr;
    d->zs.avail_in = 0;
    lzma_ret r;
    if (mode == 2) {
        if (method == AutoContainer) {
            r = lzma_easy_encoder(&d->zs, 6, LZMA_CHECK_CRC32);
        } else if (method == RawLzma2) {
            lzma_options_lzma options;
            lzma_lzma_preset(&options, 6);
            const lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
            r = lzma_raw_encoder(&d->zs, filters);
        } else {
            return false;
        }
        if (r != LZMA_OK) {
            qCWarning(LX_ARCHIVE) << "lzma_easy_encoder returned" << r;
            return false;
        }
    } else if (mode == 1) {
        if (method == AutoContainer) {
            r = lzma_auto_decoder(&d->zs, AutoDecoderMemLimit, 0);
            if (r != LZMA_OK) {
                qCWarning(LX_ARCHIVE) << "lzma_auto_decoder returned" << r;
                return false;
            }
        } else {
            RawChain chain;
            if (!buildRawDecoderChain(chain, method, properties)) {
                return false;
            }
            r = lzma_raw_decoder(&d->zs, chain.filters);
            if (r != LZMA_OK) {
                qCWarning(LX_ARCHIVE) << "lzma_raw_decoder returned" << r;
                return false;
            }
        }
    } else {
        return false;
    }
    d->mode = mode;
    d->active = true;
    return true;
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
    return stepResult(lzma_code(&d->zs, LZMA_RUN));
}

LumFilterBase::StepResult LumXzFilter::encodeStep(bool finish)
{
    return stepResult(lzma_code(&d->zs, finish ? LZMA_FINISH : LZMA_RUN));
}

void LumXzFilter::virtual_hook(int id, void *data)
{
    LumFilterBase::virtual_hook(id, data);
}

// The coders of 7z folders: liblzma raw filter chains (LZMA, LZMA2, Delta
// and the branch converters, in any order), Deflate through zlib, BZip2,
// Copy, byte swapping and BCJ2, each a pull source over the sources that
// feed it.
#include "lum7zip_coders_p.h"
#include "lumarchive_debug_p.h"
#include "lumcodecs_p.h"

#include <QtEndian>

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <vector>

namespace {

enum class Kind { Unsupported, Copy, Lzma, Lzma2, Filter, Deflate, Bzip2, Swap2, Swap4, Bcj2 };

struct MethodInfo {
    quint64 id;
    const char *name;
    Kind kind;
    lzma_vli filter; // the liblzma filter of a Filter method
};

// The ids are the codec table's (LumCodecs::MethodId).
using namespace LumCodecs;

const MethodInfo kMethods[] = {
    {Copy, "Copy", Kind::Copy, 0},
    {Delta, "Delta", Kind::Filter, LZMA_FILTER_DELTA},
    {BcjX86Short, "BCJ", Kind::Filter, LZMA_FILTER_X86},
    {BcjPpcShort, "PPC", Kind::Filter, LZMA_FILTER_POWERPC},
    {BcjIa64Short, "IA64", Kind::Filter, LZMA_FILTER_IA64},
    {BcjArmShort, "ARM", Kind::Filter, LZMA_FILTER_ARM},
    {BcjArmThumbShort, "ARMT", Kind::Filter, LZMA_FILTER_ARMTHUMB},
    {BcjSparcShort, "SPARC", Kind::Filter, LZMA_FILTER_SPARC},
    {BcjArm64, "ARM64", Kind::Filter, LZMA_FILTER_ARM64},
    {BcjRiscV, "RISCV", Kind::Unsupported, 0},
    {Lzma2, "LZMA2", Kind::Lzma2, 0},
    {Swap2, "Swap2", Kind::Swap2, 0},
    {Swap4, "Swap4", Kind::Swap4, 0},
    {Lzma, "LZMA", Kind::Lzma, 0},
    {BcjX86, "BCJ", Kind::Filter, LZMA_FILTER_X86},
    {Bcj2, "BCJ2", Kind::Bcj2, 0},
    {BcjPpc, "PPC", Kind::Filter, LZMA_FILTER_POWERPC},
    {BcjIa64, "IA64", Kind::Filter, LZMA_FILTER_IA64},
    {BcjArm, "ARM", Kind::Filter, LZMA_FILTER_ARM},
    {BcjArmThumb, "ARMT", Kind::Filter, LZMA_FILTER_ARMTHUMB},
    {BcjSparc, "SPARC", Kind::Filter, LZMA_FILTER_SPARC},
    {Ppmd, "PPMd", Kind::Unsupported, 0},
    {Deflate, "Deflate", Kind::Deflate, 0},
    {Deflate64, "Deflate64", Kind::Unsupported, 0},
    {Bzip2, "BZip2", Kind::Bzip2, 0},
    {Zstd7z, "Zstandard", Kind::Unsupported, 0},
    {Brotli, "Brotli", Kind::Unsupported, 0},
    {Lz4, "LZ4", Kind::Unsupported, 0},
    {Lz5, "LZ5", Kind::Unsupported, 0},
    {Lizard, "Lizard", Kind::Unsupported, 0},
    {Aes256Sha256, "AES-256 + SHA-256", Kind::Unsupported, 0},
};

const MethodInfo *methodInfo(quint64 id)
{
    for (const MethodInfo &m : kMethods) {
        if (m.id == id) {
            return &m;
        }
    }
    return nullptr;
}

Kind kindOf(const Lum7ZipPrivate::Coder &coder)
{
    const MethodInfo *m = methodInfo(coder.methodId);
    return m ? m->kind : Kind::Unsupported;
}

constexpr qint64 kChunk = 64 * 1024;

QString dataError()
{
    return Lum7ZipPrivate::tr("The compressed data is damaged");
}

// The packed bytes of one stream, read from the archive as asked for.
class PackedSource : public Lum7zSource
{
public:
    PackedSource(const Lum7zReadAt &readAt, const Lum7zPackedStream &stream, LumStatus *status)
        : m_readAt(readAt)
        , m_stream(stream)
        , m_status(status)
    {
    }

    qint64 read(char *buf, qint64 max) override
    {
        const qint64 n = std::min(max, m_stream.size - m_pos);
        if (n <= 0) {
            return 0;
        }
        const qint64 got = m_readAt(m_stream.offset + m_pos, buf, n);
        if (got != n) {
            qCDebug(LX_ARCHIVE) << "Failed read next size, should read " << n << ", read " << got;
            m_status->fail(LumArchive::ReadError, Lum7ZipPrivate::tr("Could not read the packed data"));
            return -1;
        }
        m_pos += n;
        return n;
    }

private:
    Lum7zReadAt m_readAt;
    Lum7zPackedStream m_stream;
    LumStatus *m_status;
    qint64 m_pos = 0;
};

// A coder's output, cut at the size the header declares for it.
class LimitSource : public Lum7zSource
{
public:
    LimitSource(std::unique_ptr<Lum7zSource> input, quint64 limit)
        : m_input(std::move(input))
        , m_left(limit)
    {
    }

    qint64 read(char *buf, qint64 max) override
    {
        const qint64 n = qint64(std::min<quint64>(quint64(max), m_left));
        if (n <= 0) {
            return 0;
        }
        const qint64 got = m_input->read(buf, n);
        if (got > 0) {
            m_left -= quint64(got);
        }
        return got;
    }

private:
    std::unique_ptr<Lum7zSource> m_input;
    quint64 m_left;
};

// Reads an input source through a buffer, for the coders that work on
// whole chunks or single bytes.
class InputBuffer
{
public:
    explicit InputBuffer(std::unique_ptr<Lum7zSource> source)
        : m_source(std::move(source))
        , m_buffer(kChunk, Qt::Uninitialized)
    {
    }

    // Fills the buffer when it is empty; false after a read error.
    bool refill()
    {
        if (m_pos < m_end || m_ended) {
            return true;
        }
        const qint64 n = m_source->read(m_buffer.data(), kChunk);
        if (n < 0) {
            return false;
        }
        m_pos = 0;
        m_end = n;
        m_ended = n == 0;
        return true;
    }
    const uchar *data() const { return reinterpret_cast<const uchar *>(m_buffer.constData()) + m_pos; }
    qint64 available() const { return m_end - m_pos; }
    void consume(qint64 n) { m_pos += n; }
    bool ended() const { return m_ended && m_pos >= m_end; }

    // The next byte, -1 at the end, -2 after a read error.
    int get()
    {
        if (!refill()) {
            return -2;
        }
        if (m_pos >= m_end) {
            return -1;
        }
        return uchar(m_buffer.at(m_pos++));
    }

private:
    std::unique_ptr<Lum7zSource> m_source;
    QByteArray m_buffer;
    qint64 m_pos = 0;
    qint64 m_end = 0;
    bool m_ended = false;
};

/*
 * liblzma never allocates more than a stream can refer back to: a declared
 * dictionary above the coder's output, or above what its packed bytes can
 * expand to (LZMA stays below about 8000:1), is trimmed to that first.
 */
quint32 trimmedDictionary(quint64 declared, quint64 outSize, quint64 packedSize)
{
    const quint64 cap = std::max<quint64>(4096, std::min(outSize, packedSize * 16384));
    return quint32(std::min<quint64>({declared, cap, 0xFFFFFFFFu}));
}

// A liblzma raw decoder chain; the last filter is LZMA1 or LZMA2.
class LzmaChainSource : public Lum7zSource
{
public:
    struct Filter {
        lzma_vli id = LZMA_VLI_UNKNOWN;
        lzma_options_bcj bcj{};
        lzma_options_delta delta{};
        lzma_options_lzma lzma{};
        bool hasBcjOptions = false;
    };

    LzmaChainSource(std::vector<Filter> filters, std::unique_ptr<Lum7zSource> input, LumStatus *status)
        : m_filters(std::move(filters))
        , m_input(std::move(input))
        , m_status(status)
    {
    }
    ~LzmaChainSource() override { lzma_end(&m_strm); }

    bool start()
    {
        std::vector<lzma_filter> chain;
        for (Filter &f : m_filters) {
            lzma_filter lf;
            lf.id = f.id;
            if (f.id == LZMA_FILTER_LZMA1EXT || f.id == LZMA_FILTER_LZMA2) {
                lf.options = &f.lzma;
            } else if (f.id == LZMA_FILTER_DELTA) {
                lf.options = &f.delta;
            } else {
                lf.options = f.hasBcjOptions ? &f.bcj : nullptr;
            }
            chain.push_back(lf);
        }
        chain.push_back({LZMA_VLI_UNKNOWN, nullptr});
        const uint64_t needed = lzma_raw_decoder_memusage(chain.data());
        if (needed == UINT64_MAX) {
            m_status->fail(LumArchive::FormatError, dataError());
            return false;
        }
        const lzma_ret ret = lzma_raw_decoder(&m_strm, chain.data());
        if (ret != LZMA_OK) {
            qCDebug(LX_ARCHIVE) << "lzma_raw_decoder returned" << int(ret);
            m_status->fail(LumArchive::FormatError, dataError());
            return false;
        }
        return true;
    }

    qint64 read(char *buf, qint64 max) override
    {
        if (m_ended || max <= 0) {
            return 0;
        }
        m_strm.next_out = reinterpret_cast<uint8_t *>(buf);
        m_strm.avail_out = size_t(max);
        while (m_strm.avail_out > 0) {
            if (m_strm.avail_in == 0 && !m_inputEnded) {
                const qint64 n = m_input->read(m_inBuffer, kChunk);
                if (n < 0) {
                    return -1;
                }
                m_inputEnded = n == 0;
                m_strm.next_in = reinterpret_cast<const uint8_t *>(m_inBuffer);
                m_strm.avail_in = size_t(n);
            }
            const size_t outBefore = m_strm.avail_out;
            const lzma_ret ret = lzma_code(&m_strm, m_inputEnded ? LZMA_FINISH : LZMA_RUN);
            if (ret == LZMA_STREAM_END) {
                m_ended = true;
                break;
            }
            if (ret != LZMA_OK) {
                qCDebug(LX_ARCHIVE) << " decode error" << int(ret);
                m_status->fail(LumArchive::CorruptDataError, dataError());
                return -1;
            }
            // A stream cut short ends with what it gave.
            if (m_inputEnded && m_strm.avail_in == 0 && m_strm.avail_out == outBefore) {
                m_ended = true;
                break;
            }
        }
        return max - qint64(m_strm.avail_out);
    }

private:
    std::vector<Filter> m_filters;
    std::unique_ptr<Lum7zSource> m_input;
    LumStatus *m_status;
    lzma_stream m_strm = LZMA_STREAM_INIT;
    char m_inBuffer[kChunk];
    bool m_inputEnded = false;
    bool m_ended = false;
};

/*
 * liblzma applies Delta and the branch converters only above an LZMA coder,
 * so bytes that some other coder produced are framed as the stored chunks
 * of an LZMA2 stream on their way in.
 */
class StoredLzma2Source : public Lum7zSource
{
public:
    explicit StoredLzma2Source(std::unique_ptr<Lum7zSource> input)
        : m_input(std::move(input))
    {
    }

    qint64 read(char *buf, qint64 max) override
    {
        qint64 done = 0;
        while (done < max) {
            if (m_pos == m_frame.size()) {
                if (m_ended) {
                    break;
                }
                if (!nextFrame()) {
                    return -1;
                }
            }
            const qint64 n = std::min<qint64>(max - done, m_frame.size() - m_pos);
            memcpy(buf + done, m_frame.constData() + m_pos, size_t(n));
            m_pos += n;
            done += n;
        }
        return done;
    }

private:
    bool nextFrame()
    {
        m_frame.resize(3 + kChunk);
        const qint64 n = m_input->read(m_frame.data() + 3, kChunk);
        if (n < 0) {
            return false;
        }
        m_pos = 0;
        if (n == 0) {
            m_frame = QByteArray(1, '\0'); // end of the LZMA2 stream
            m_ended = true;
            return true;
        }
        m_frame[0] = char(m_first ? 0x01 : 0x02); // stored; the first resets the dictionary
        m_frame[1] = char((n - 1) >> 8);
        m_frame[2] = char((n - 1) & 0xFF);
        m_frame.resize(3 + n);
        m_first = false;
        return true;
    }

    std::unique_ptr<Lum7zSource> m_input;
    QByteArray m_frame;
    qint64 m_pos = 0;
    bool m_first = true;
    bool m_ended = false;
};

class InflateSource : public Lum7zSource
{
public:
    InflateSource(std::unique_ptr<Lum7zSource> input, LumStatus *status)
        : m_in(std::move(input))
        , m_status(status)
    {
        m_ok = inflateInit2(&m_z, -MAX_WBITS) == Z_OK;
    }
    ~InflateSource() override
    {
        if (m_ok) {
            inflateEnd(&m_z);
        }
    }

    qint64 read(char *buf, qint64 max) override
    {
        if (!m_ok) {
            m_status->fail(LumArchive::CorruptDataError, dataError());
            return -1;
        }
        qint64 done = 0;
        while (done < max && !m_ended) {
            if (!m_in.refill()) {
                return -1;
            }
            if (m_in.ended() && m_in.available() == 0) {
                break; // cut short: the folder's size check tells
            }
            m_z.next_in = const_cast<Bytef *>(m_in.data());
            m_z.avail_in = uInt(m_in.available());
            m_z.next_out = reinterpret_cast<Bytef *>(buf + done);
            m_z.avail_out = uInt(std::min<qint64>(max - done, UINT_MAX));
            const uInt outBefore = m_z.avail_out;
            const int ret = inflate(&m_z, Z_NO_FLUSH);
            m_in.consume(m_in.available() - qint64(m_z.avail_in));
            done += outBefore - m_z.avail_out;
            if (ret == Z_STREAM_END) {
                m_ended = true;
            } else if (ret != Z_OK && ret != Z_BUF_ERROR) {
                qCDebug(LX_ARCHIVE) << " decode error" << ret;
                m_status->fail(LumArchive::CorruptDataError, dataError());
                return -1;
            }
        }
        return done;
    }

private:
    InputBuffer m_in;
    LumStatus *m_status;
    z_stream m_z{};
    bool m_ok = false;
    bool m_ended = false;
};

class Bzip2Source : public Lum7zSource
{
public:
    Bzip2Source(std::unique_ptr<Lum7zSource> input, LumStatus *status)
        : m_in(std::move(input))
        , m_status(status)
    {
        m_ok = BZ2_bzDecompressInit(&m_bz, 0, 0) == BZ_OK;
    }
    ~Bzip2Source() override
    {
        if (m_ok) {
            BZ2_bzDecompressEnd(&m_bz);
        }
    }

    qint64 read(char *buf, qint64 max) override
    {
        if (!m_ok) {
            m_status->fail(LumArchive::CorruptDataError, dataError());
            return -1;
        }
        qint64 done = 0;
        while (done < max) {
            if (!m_in.refill()) {
                return -1;
            }
            if (m_in.ended() && m_in.available() == 0) {
                break;
            }
            m_bz.next_in = const_cast<char *>(reinterpret_cast<const char *>(m_in.data()));
            m_bz.avail_in = uint(m_in.available());
            m_bz.next_out = buf + done;
            m_bz.avail_out = uint(std::min<qint64>(max - done, UINT_MAX));
            const uint outBefore = m_bz.avail_out;
            const int ret = BZ2_bzDecompress(&m_bz);
            m_in.consume(m_in.available() - qint64(m_bz.avail_in));
            done += outBefore - m_bz.avail_out;
            if (ret == BZ_STREAM_END) {
                // Several streams may follow one another.
                BZ2_bzDecompressEnd(&m_bz);
                m_bz = bz_stream{};
                m_ok = BZ2_bzDecompressInit(&m_bz, 0, 0) == BZ_OK;
                if (!m_ok) {
                    break;
                }
            } else if (ret != BZ_OK) {
                qCDebug(LX_ARCHIVE) << " decode error" << ret;
                m_status->fail(LumArchive::CorruptDataError, dataError());
                return -1;
            }
        }
        return done;
    }

private:
    InputBuffer m_in;
    LumStatus *m_status;
    bz_stream m_bz{};
    bool m_ok = false;
};

// Reverses the byte order of each 2- or 4-byte word; a last partial word
// stays as it is.
class SwapSource : public Lum7zSource
{
public:
    SwapSource(std::unique_ptr<Lum7zSource> input, int width)
        : m_input(std::move(input))
        , m_width(width)
        , m_buffer(kChunk, Qt::Uninitialized)
    {
    }

    qint64 read(char *buf, qint64 max) override
    {
        if (m_pos == m_end && !fill()) {
            return -1;
        }
        const qint64 n = std::min(max, m_end - m_pos);
        memcpy(buf, m_buffer.constData() + m_pos, size_t(n));
        m_pos += n;
        return n;
    }

private:
    bool fill()
    {
        m_pos = m_end = 0;
        while (m_end < kChunk) {
            const qint64 n = m_input->read(m_buffer.data() + m_end, kChunk - m_end);
            if (n < 0) {
                return false;
            }
            if (n == 0) {
                break;
            }
            m_end += n;
        }
        char *p = m_buffer.data();
        for (qint64 i = 0; i + m_width <= m_end; i += m_width) {
            std::reverse(p + i, p + i + m_width);
        }
        return true;
    }

    std::unique_ptr<Lum7zSource> m_input;
    int m_width;
    QByteArray m_buffer;
    qint64 m_pos = 0;
    qint64 m_end = 0;
};

// The BCJ2 range decoder: 11-bit probabilities, 32-bit range and code.
class Bcj2RangeDecoder
{
public:
    explicit Bcj2RangeDecoder(InputBuffer *stream)
        : m_stream(stream)
    {
        for (int i = 0; i < 5; ++i) {
            m_code = (m_code << 8) | nextByte();
        }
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

    bool failed() const { return m_failed; }

private:
    // A byte beyond the end reads as 0.
    quint32 nextByte()
    {
        const int b = m_stream->get();
        m_failed = m_failed || b == -2;
        return b < 0 ? 0 : quint32(b);
    }

    InputBuffer *m_stream;
    quint32 m_range = 0xFFFFFFFF;
    quint32 m_code = 0;
    bool m_failed = false;
};

// Undoes the BCJ2 split of x86 code into main, call, jump and range-coded
// streams.
class Bcj2Source : public Lum7zSource
{
public:
    Bcj2Source(std::unique_ptr<Lum7zSource> streams[4], LumStatus *status)
        : m_main(std::move(streams[0]))
        , m_call(std::move(streams[1]))
        , m_jump(std::move(streams[2]))
        , m_rcStream(std::move(streams[3]))
        , m_rc(&m_rcStream)
        , m_status(status)
    {
        std::fill(std::begin(m_probs), std::end(m_probs), 1024u);
    }

    qint64 read(char *buf, qint64 max) override
    {
        qint64 done = 0;
        while (done < max) {
            if (m_pendingPos < m_pendingSize) {
                buf[done++] = char(m_pending[m_pendingPos++]);
                continue;
            }
            const int b = m_main.get();
            if (b == -2 || m_rc.failed()) {
                return -1;
            }
            if (b < 0) {
                break;
            }
            buf[done++] = char(b);
            ++m_outPos;
            if (b == 0xE8 || b == 0xE9 || (m_prev == 0x0F && (b & 0xF0) == 0x80)) {
                const int index = b == 0xE8 ? m_prev : (b == 0xE9 ? 256 : 257);
                if (m_rc.decodeBit(m_probs[index]) == 1) {
                    if (!decodeBranch(b == 0xE8 ? m_call : m_jump)) {
                        return -1;
                    }
                    continue;
                }
            }
            m_prev = uchar(b);
        }
        return done;
    }

private:
    bool decodeBranch(InputBuffer &source)
    {
        quint32 target = 0;
        for (int k = 0; k < 4; ++k) {
            const int b = source.get();
            if (b == -2) {
                return false;
            }
            if (b < 0) {
                m_status->fail(LumArchive::CorruptDataError, dataError());
                return false;
            }
            target = (target << 8) | quint32(b);
        }
        const quint32 dest = target - quint32(m_outPos + 4);
        qToLittleEndian<quint32>(dest, m_pending);
        m_pendingPos = 0;
        m_pendingSize = 4;
        m_outPos += 4;
        m_prev = uchar(dest >> 24);
        return true;
    }

    InputBuffer m_main;
    InputBuffer m_call;
    InputBuffer m_jump;
    InputBuffer m_rcStream;
    Bcj2RangeDecoder m_rc;
    LumStatus *m_status;
    quint32 m_probs[258];
    uchar m_pending[4] = {};
    int m_pendingPos = 0;
    int m_pendingSize = 0;
    quint64 m_outPos = 0;
    uchar m_prev = 0;
};

/*
 * Builds the sources of one folder by following its bind pairs from the
 * final output back to the packed streams. Every index comes from the
 * header and is checked before it is followed; the depth bound stops bind
 * pairs that form a cycle.
 */
class ChainBuilder
{
public:
    ChainBuilder(const Lum7ZipPrivate::Folder &folder, const QList<Lum7zPackedStream> &packed,
                 const Lum7zReadAt &readAt, LumStatus *status)
        : m_folder(folder)
        , m_packed(packed)
        , m_readAt(readAt)
        , m_status(status)
    {
    }

    std::unique_ptr<Lum7zSource> forOutStream(quint64 outIndex, int depth);

private:
    std::unique_ptr<Lum7zSource> forInStream(quint64 inIndex, int depth);
    std::unique_ptr<Lum7zSource> lzmaChain(int coderIndex, int depth);
    bool addLzmaFilter(int coderIndex, std::vector<LzmaChainSource::Filter> &filters);
    std::unique_ptr<Lum7zSource> fail()
    {
        m_status->fail(LumArchive::FormatError, Lum7ZipPrivate::tr("The coders of a folder do not fit together"));
        return nullptr;
    }

    const Lum7ZipPrivate::Folder &m_folder;
    const QList<Lum7zPackedStream> &m_packed;
    const Lum7zReadAt &m_readAt;
    LumStatus *m_status;
};

std::unique_ptr<Lum7zSource> ChainBuilder::forInStream(quint64 inIndex, int depth)
{
    const qsizetype packedPos = m_folder.packedStreams.indexOf(inIndex);
    if (packedPos >= 0) {
        if (packedPos >= m_packed.size()) {
            return fail();
        }
        return std::make_unique<PackedSource>(m_readAt, m_packed.at(packedPos), m_status);
    }
    const int pair = m_folder.bindPairForInStream(inIndex);
    if (pair < 0) {
        return fail();
    }
    return forOutStream(m_folder.bindPairOutIndex.at(pair), depth + 1);
}

// The coder that produces the out stream bound to the single in stream of
// coder, or -1 when that in stream is packed.
int producerOf(const Lum7ZipPrivate::Folder &folder, int coder)
{
    const int pair = folder.bindPairForInStream(folder.firstInStream(coder));
    return pair < 0 ? -1 : folder.coderForOutStream(folder.bindPairOutIndex.at(pair));
}

bool ChainBuilder::addLzmaFilter(int coderIndex, std::vector<LzmaChainSource::Filter> &filters)
{
    const Lum7ZipPrivate::Coder &coder = m_folder.coders.at(coderIndex);
    const bool lzma2 = kindOf(coder) == Kind::Lzma2;
    const int needed = lzma2 ? 1 : 5;
    if (coder.properties.size() < needed) {
        return false;
    }
    lzma_filter decoded{lzma2 ? LZMA_FILTER_LZMA2 : LZMA_FILTER_LZMA1, nullptr};
    if (lzma_properties_decode(&decoded, nullptr, reinterpret_cast<const uint8_t *>(coder.properties.constData()),
                               size_t(needed))
        != LZMA_OK) {
        return false;
    }
    LzmaChainSource::Filter f;
    f.lzma = *static_cast<lzma_options_lzma *>(decoded.options);
    free(decoded.options);
    const quint64 outIndex = m_folder.firstOutStream(coderIndex);
    const quint64 outSize = m_folder.unpackSizes.value(qsizetype(outIndex));
    const qsizetype packedPos = m_folder.packedStreams.indexOf(m_folder.firstInStream(coderIndex));
    const quint64 packedSize =
        packedPos >= 0 && packedPos < m_packed.size() ? quint64(m_packed.at(packedPos).size) : outSize;
    f.lzma.dict_size = trimmedDictionary(f.lzma.dict_size, outSize, packedSize);
    if (lzma2) {
        f.id = LZMA_FILTER_LZMA2;
    } else {
        // LZMA in 7z has no end marker: the decoder is told its size.
        f.id = LZMA_FILTER_LZMA1EXT;
        f.lzma.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
        f.lzma.ext_size_low = quint32(outSize);
        f.lzma.ext_size_high = quint32(outSize >> 32);
    }
    filters.push_back(f);
    return true;
}

std::unique_ptr<Lum7zSource> ChainBuilder::lzmaChain(int coderIndex, int depth)
{
    std::vector<LzmaChainSource::Filter> filters;
    std::unique_ptr<Lum7zSource> input;
    int c = coderIndex;
    for (;;) {
        const Lum7ZipPrivate::Coder &coder = m_folder.coders.at(c);
        if (coder.numInStreams != 1 || coder.numOutStreams != 1) {
            return fail();
        }
        const Kind kind = kindOf(coder);
        if (kind == Kind::Lzma || kind == Kind::Lzma2) {
            if (!addLzmaFilter(c, filters)) {
                m_status->fail(LumArchive::FormatError, dataError());
                return nullptr;
            }
            input = forInStream(m_folder.firstInStream(c), depth + 1);
            break;
        }
        const MethodInfo *m = methodInfo(coder.methodId);
        LzmaChainSource::Filter f;
        f.id = m->filter;
        if (f.id == LZMA_FILTER_DELTA) {
            f.delta.type = LZMA_DELTA_TYPE_BYTE;
            f.delta.dist = coder.properties.isEmpty() ? 1 : uint32_t(uchar(coder.properties.at(0))) + 1;
        } else if (coder.properties.size() >= 4) {
            f.bcj.start_offset = qFromLittleEndian<quint32>(coder.properties.constData());
            f.hasBcjOptions = true;
        }
        filters.push_back(f);
        // Below a filter: an LZMA coder ends this chain; another filter
        // joins it while liblzma takes more; anything else is framed.
        const int next = producerOf(m_folder, c);
        const bool nextJoins = next >= 0 && filters.size() < LZMA_FILTERS_MAX - 1
            && (kindOf(m_folder.coders.at(next)) == Kind::Filter || kindOf(m_folder.coders.at(next)) == Kind::Lzma
                || kindOf(m_folder.coders.at(next)) == Kind::Lzma2);
        if (nextJoins && next != c) {
            c = next;
            continue;
        }
        std::unique_ptr<Lum7zSource> below = forInStream(m_folder.firstInStream(c), depth + 1);
        if (!below) {
            return nullptr;
        }
        input = std::make_unique<StoredLzma2Source>(std::move(below));
        lzma_options_lzma stored;
        lzma_lzma_preset(&stored, 0);
        LzmaChainSource::Filter storedFilter;
        storedFilter.id = LZMA_FILTER_LZMA2;
        storedFilter.lzma = stored;
        filters.push_back(storedFilter);
        break;
    }
    if (!input) {
        return nullptr;
    }
    auto source = std::make_unique<LzmaChainSource>(std::move(filters), std::move(input), m_status);
    if (!source->start()) {
        return nullptr;
    }
    return source;
}

std::unique_ptr<Lum7zSource> ChainBuilder::forOutStream(quint64 outIndex, int depth)
{
    if (depth > 32 || outIndex >= quint64(m_folder.unpackSizes.size())) {
        return fail();
    }
    const int c = m_folder.coderForOutStream(outIndex);
    if (c < 0) {
        return fail();
    }
    const Lum7ZipPrivate::Coder &coder = m_folder.coders.at(c);
    if (coder.numOutStreams != 1) {
        return fail();
    }
    const quint64 limit = m_folder.unpackSizes.at(qsizetype(outIndex));
    const quint64 firstIn = m_folder.firstInStream(c);
    const Kind kind = kindOf(coder);
    std::unique_ptr<Lum7zSource> source;
    if (kind == Kind::Unsupported) {
        m_status->fail(LumArchive::UnsupportedError,
                       Lum7ZipPrivate::tr("Unsupported method: %1").arg(Lum7zCoders::methodName(coder.methodId)));
        return nullptr;
    }
    if (kind == Kind::Bcj2) {
        if (coder.numInStreams != 4) {
            return fail();
        }
        std::unique_ptr<Lum7zSource> streams[4];
        for (int k = 0; k < 4; ++k) {
            streams[k] = forInStream(firstIn + quint64(k), depth);
            if (!streams[k]) {
                return nullptr;
            }
        }
        source = std::make_unique<Bcj2Source>(streams, m_status);
    } else if (kind == Kind::Lzma || kind == Kind::Lzma2 || kind == Kind::Filter) {
        source = lzmaChain(c, depth);
    } else {
        if (coder.numInStreams != 1) {
            return fail();
        }
        std::unique_ptr<Lum7zSource> input = forInStream(firstIn, depth);
        if (!input) {
            return nullptr;
        }
        switch (kind) {
        case Kind::Deflate:
            source = std::make_unique<InflateSource>(std::move(input), m_status);
            break;
        case Kind::Bzip2:
            source = std::make_unique<Bzip2Source>(std::move(input), m_status);
            break;
        case Kind::Swap2:
        case Kind::Swap4:
            source = std::make_unique<SwapSource>(std::move(input), kind == Kind::Swap2 ? 2 : 4);
            break;
        default: // Copy
            source = std::move(input);
            break;
        }
    }
    if (!source) {
        return nullptr;
    }
    return std::make_unique<LimitSource>(std::move(source), limit);
}

// The out stream of a folder that no bind pair consumes is its output.
qint64 mainOutStream(const Lum7ZipPrivate::Folder &folder)
{
    return Lum7ZipPrivate::Folder::boundStreams(folder.bindPairOutIndex, folder.totalOutStreams()).indexOf(false);
}

// A stream's bytes followed by one more, for a segment of an LZMA2 stream
// that needs the end marker its stream has only at its very end.
class EndMarkedSource : public Lum7zSource
{
public:
    explicit EndMarkedSource(std::unique_ptr<Lum7zSource> input)
        : m_input(std::move(input))
    {
    }

    qint64 read(char *buf, qint64 max) override
    {
        if (m_marked || max <= 0) {
            return 0;
        }
        const qint64 n = m_input->read(buf, max);
        if (n != 0) {
            return n;
        }
        buf[0] = '\0';
        m_marked = true;
        return 1;
    }

private:
    std::unique_ptr<Lum7zSource> m_input;
    bool m_marked = false;
};

bool isSingleLzma2(const Lum7ZipPrivate::Folder &folder, const QList<Lum7zPackedStream> &packed)
{
    return folder.coders.size() == 1 && kindOf(folder.coders.at(0)) == Kind::Lzma2
        && folder.coders.at(0).numInStreams == 1 && folder.coders.at(0).numOutStreams == 1 && packed.size() == 1
        && folder.unpackSizes.size() == 1 && !folder.coders.at(0).properties.isEmpty();
}

} // namespace

QString Lum7zCoders::methodName(quint64 methodId)
{
    if (const MethodInfo *m = methodInfo(methodId)) {
        return QString::fromLatin1(m->name);
    }
    return QStringLiteral("0x%1").arg(methodId, 0, 16);
}

QString Lum7zCoders::unsupportedMethod(const Lum7ZipPrivate::Folder &folder)
{
    // Encryption first: it is what a user can do something about.
    for (const Lum7ZipPrivate::Coder &coder : folder.coders) {
        if (coder.methodId == 0x06F10701) {
            return methodName(coder.methodId);
        }
    }
    for (const Lum7ZipPrivate::Coder &coder : folder.coders) {
        if (kindOf(coder) == Kind::Unsupported) {
            return methodName(coder.methodId);
        }
    }
    return QString();
}

std::unique_ptr<Lum7zSource> Lum7zCoders::folderSource(const Lum7ZipPrivate::Folder &folder,
                                                       const QList<Lum7zPackedStream> &packed,
                                                       const Lum7zReadAt &readAt, LumStatus *status)
{
    const QString unsupported = unsupportedMethod(folder);
    if (!unsupported.isEmpty()) {
        status->fail(LumArchive::UnsupportedError, Lum7ZipPrivate::tr("Unsupported method: %1").arg(unsupported));
        return nullptr;
    }
    const qint64 mainOut = mainOutStream(folder);
    if (mainOut < 0) {
        status->fail(LumArchive::FormatError, Lum7ZipPrivate::tr("The coders of a folder do not fit together"));
        return nullptr;
    }
    ChainBuilder builder(folder, packed, readAt, status);
    return builder.forOutStream(quint64(mainOut), 0);
}

bool Lum7zCoders::decodeFolder(const Lum7ZipPrivate::Folder &folder, const QList<Lum7zPackedStream> &packed,
                               const Lum7zReadAt &readAt, qint64 limit, QByteArray *out, LumStatus *status,
                               const Lum7zProgress &progress)
{
    const quint64 unpackSize = Lum7ZipPrivate::folderUnpackSize(folder);
    if (unpackSize > quint64(limit)) {
        status->fail(LumArchive::UnsupportedError,
                     Lum7ZipPrivate::tr("Decoding needs %1 bytes of memory, more than the limit").arg(unpackSize));
        return false;
    }
    std::unique_ptr<Lum7zSource> source = folderSource(folder, packed, readAt, status);
    if (!source) {
        return false;
    }
    // The output grows as the coders produce it, not as the header
    // declares, so a bogus unpack size costs nothing.
    qint64 packedTotal = 0;
    for (const Lum7zPackedStream &p : packed) {
        packedTotal += p.size;
    }
    qint64 capacity = qint64(std::min<quint64>(unpackSize, std::max<quint64>(quint64(packedTotal) * 4, 1 << 20)));
    out->resize(capacity);
    qint64 produced = 0;
    for (;;) {
        if (produced == capacity) {
            if (quint64(capacity) == unpackSize) {
                break;
            }
            capacity = qint64(std::min<quint64>(unpackSize, quint64(capacity) * 2));
            out->resize(capacity);
        }
        constexpr qint64 step = 1 << 20;
        const qint64 n = source->read(out->data() + produced, std::min(step, capacity - produced));
        if (n < 0) {
            out->clear();
            return false;
        }
        if (n == 0) {
            break;
        }
        produced += n;
        if (progress && !progress(n)) {
            // The caller that stopped it has told the archive already.
            status->fail(LumArchive::CanceledError, QString());
            out->clear();
            return false;
        }
    }
    out->resize(produced);
    if (quint64(produced) != unpackSize) {
        qCDebug(LX_ARCHIVE) << "wrong crc size data" << produced << unpackSize;
        status->fail(LumArchive::CorruptDataError, dataError());
        out->clear();
        return false;
    }
    if (folder.unpackCRCDefined
        && crc32_z(0, reinterpret_cast<const Bytef *>(out->constData()), size_t(produced)) != folder.unpackCRC) {
        qCDebug(LX_ARCHIVE) << "wrong crc";
        status->fail(LumArchive::CorruptDataError, Lum7ZipPrivate::tr("CRC mismatch in the decoded data"));
        out->clear();
        return false;
    }
    return true;
}

QList<Lum7zLzma2Segment> Lum7zCoders::lzma2Segments(const Lum7ZipPrivate::Folder &folder,
                                                    const QList<Lum7zPackedStream> &packed, const Lum7zReadAt &readAt)
{
    if (!isSingleLzma2(folder, packed)) {
        return {};
    }
    const Lum7zPackedStream stream = packed.at(0);
    QList<Lum7zLzma2Segment> segments;
    qint64 pos = 0;
    quint64 out = 0;
    for (;;) {
        uchar h[6];
        const qint64 want = std::min<qint64>(6, stream.size - pos);
        if (want <= 0 || readAt(stream.offset + pos, reinterpret_cast<char *>(h), want) != want) {
            return {};
        }
        const int control = h[0];
        if (control == 0x00) {
            break;
        }
        qint64 length;
        quint64 produced;
        bool dictionaryReset;
        if (control == 0x01 || control == 0x02) {
            if (want < 3) {
                return {};
            }
            produced = quint64((h[1] << 8) | h[2]) + 1;
            length = 3 + qint64(produced);
            dictionaryReset = control == 0x01;
        } else if (control >= 0x80) {
            const int header = control >= 0xC0 ? 6 : 5;
            if (want < header) {
                return {};
            }
            produced = (quint64(control & 0x1F) << 16) + quint64((h[1] << 8) | h[2]) + 1;
            length = header + qint64((h[3] << 8) | h[4]) + 1;
            dictionaryReset = control >= 0xE0;
        } else {
            return {};
        }
        if (pos == 0 && !dictionaryReset) {
            return {};
        }
        if (dictionaryReset) {
            segments.append({pos, 0, out, 0});
        }
        segments.last().packedSize += length;
        segments.last().outSize += produced;
        pos += length;
        out += produced;
        if (pos > stream.size || out > folder.unpackSizes.at(0)) {
            return {};
        }
    }
    if (out != folder.unpackSizes.at(0)) {
        return {};
    }
    return segments;
}

bool Lum7zCoders::decodeLzma2Segment(const Lum7ZipPrivate::Folder &folder, const QList<Lum7zPackedStream> &packed,
                                     const Lum7zLzma2Segment &segment, const Lum7zReadAt &readAt, char *out,
                                     LumStatus *status, const Lum7zProgress &progress)
{
    if (!isSingleLzma2(folder, packed)) {
        status->fail(LumArchive::FormatError, dataError());
        return false;
    }
    const Lum7zPackedStream part{packed.at(0).offset + segment.packedOffset, segment.packedSize};
    lzma_filter decoded{LZMA_FILTER_LZMA2, nullptr};
    const QByteArray &properties = folder.coders.at(0).properties;
    if (lzma_properties_decode(&decoded, nullptr, reinterpret_cast<const uint8_t *>(properties.constData()), 1)
        != LZMA_OK) {
        status->fail(LumArchive::FormatError, dataError());
        return false;
    }
    LzmaChainSource::Filter f;
    f.id = LZMA_FILTER_LZMA2;
    f.lzma = *static_cast<lzma_options_lzma *>(decoded.options);
    free(decoded.options);
    f.lzma.dict_size = trimmedDictionary(f.lzma.dict_size, segment.outSize, quint64(segment.packedSize));
    LzmaChainSource source({f}, std::make_unique<EndMarkedSource>(std::make_unique<PackedSource>(readAt, part, status)),
                           status);
    if (!source.start()) {
        return false;
    }
    quint64 done = 0;
    while (done < segment.outSize) {
        constexpr quint64 step = 1 << 20;
        const qint64 n = source.read(out + done, qint64(std::min(step, segment.outSize - done)));
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            status->fail(LumArchive::CorruptDataError, dataError());
            return false;
        }
        done += quint64(n);
        if (progress && !progress(n)) {
            status->fail(LumArchive::CanceledError, QString());
            return false;
        }
    }
    // The segment must end where its chunks said.
    char extra;
    if (source.read(&extra, 1) != 0) {
        status->fail(LumArchive::CorruptDataError, dataError());
        return false;
    }
    return true;
}

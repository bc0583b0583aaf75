// The coders of 7z folders: raw liblzma chains (LZMA, LZMA2, Delta and the
// branch converters, in any order), Deflate and BZip2, all from the codec
// table, and Copy, byte swapping and BCJ2, each a pull source over the
// sources that feed it.
#include "lum7zip_coders_p.h"
#include "lum7zip_crypto_p.h"
#include "lumarchive_debug_p.h"
#include "lumcodecs_p.h"
#include "lumppmd7_p.h"

#include <QtEndian>

#include <sys/mman.h>

#include <algorithm>
#include <climits>

namespace {

enum class Kind { Unsupported, Copy, Lzma, Lzma2, Filter, Deflate, Bzip2, Zstd, Swap2, Swap4, Bcj2, Ppmd, RiscV, Aes };

struct MethodInfo {
    quint64 id;
    const char *name;
    Kind kind;
    quint64 chainId; // a Filter method: the coder id that raw chains know it by
};

// The ids are the codec table's (LumCodecs::MethodId).
using namespace LumCodecs;

const MethodInfo kMethods[] = {
    {Copy, "Copy", Kind::Copy, 0},
    {Delta, "Delta", Kind::Filter, Delta},
    {BcjX86Short, "BCJ", Kind::Filter, BcjX86},
    {BcjPpcShort, "PPC", Kind::Filter, BcjPpc},
    {BcjIa64Short, "IA64", Kind::Filter, BcjIa64},
    {BcjArmShort, "ARM", Kind::Filter, BcjArm},
    {BcjArmThumbShort, "ARMT", Kind::Filter, BcjArmThumb},
    {BcjSparcShort, "SPARC", Kind::Filter, BcjSparc},
    {BcjArm64, "ARM64", Kind::Filter, BcjArm64},
    {BcjRiscV, "RISCV", Kind::RiscV, 0},
    {Lzma2, "LZMA2", Kind::Lzma2, 0},
    {Swap2, "Swap2", Kind::Swap2, 0},
    {Swap4, "Swap4", Kind::Swap4, 0},
    {Lzma, "LZMA", Kind::Lzma, 0},
    {BcjX86, "BCJ", Kind::Filter, BcjX86},
    {Bcj2, "BCJ2", Kind::Bcj2, 0},
    {BcjPpc, "PPC", Kind::Filter, BcjPpc},
    {BcjIa64, "IA64", Kind::Filter, BcjIa64},
    {BcjArm, "ARM", Kind::Filter, BcjArm},
    {BcjArmThumb, "ARMT", Kind::Filter, BcjArmThumb},
    {BcjSparc, "SPARC", Kind::Filter, BcjSparc},
    {Ppmd, "PPMd", Kind::Ppmd, 0},
    {Deflate, "Deflate", Kind::Deflate, 0},
    {Deflate64, "Deflate64", Kind::Deflate, 0},
    {Bzip2, "BZip2", Kind::Bzip2, 0},
    {Zstd7z, "Zstandard", Kind::Zstd, 0},
    {Brotli, "Brotli", Kind::Unsupported, 0},
    {Lz4, "LZ4", Kind::Unsupported, 0},
    {Lz5, "LZ5", Kind::Unsupported, 0},
    {Lizard, "Lizard", Kind::Unsupported, 0},
    {Aes256Sha256, "AES-256 + SHA-256", Kind::Aes, 0},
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

constexpr qint64 Chunk = 64 * 1024;
// The LZMA2 stream that frames other coders' bytes holds stored chunks only.
constexpr quint32 StoredDictionary = 256 * 1024;
// liblzma takes at most four coders in one chain.
constexpr qsizetype MostChainCoders = 4;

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
    LimitSource(std::unique_ptr<Lum7zSource> input, quint64 limit, LumStatus *status)
        : m_input(std::move(input))
        , m_left(limit)
        , m_status(status)
    {
    }

    qint64 read(char *buf, qint64 max) override
    {
        const qint64 n = qint64(std::min<quint64>(quint64(max), m_left));
        if (n <= 0) {
            return m_failed ? -1 : 0;
        }
        const qint64 got = m_input->read(buf, n);
        if (got > 0) {
            m_left -= quint64(got);
            if (m_left == 0 && !endsHere()) {
                return -1;
            }
        }
        return got;
    }

private:
    // A coder whose output goes on past its size is damaged (as 7-Zip
    // finds), even when the bytes up to the size are right.
    bool endsHere()
    {
        char beyond;
        if (m_input->read(&beyond, 1) != 0) {
            m_status->fail(LumArchive::CorruptDataError, dataError());
            m_failed = true;
        }
        return !m_failed;
    }

    std::unique_ptr<Lum7zSource> m_input;
    quint64 m_left;
    LumStatus *m_status;
    bool m_failed = false;
};

// Reads an input source through a buffer, for the coders that work on
// whole chunks or single bytes.
class InputBuffer
{
public:
    explicit InputBuffer(std::unique_ptr<Lum7zSource> source)
        : m_source(std::move(source))
        , m_buffer(Chunk, Qt::Uninitialized)
    {
    }

    // Fills the buffer when it is empty; false after a read error.
    bool refill()
    {
        if (m_pos < m_end || m_ended) {
            return true;
        }
        const qint64 n = m_source->read(m_buffer.data(), Chunk);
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

// A codec of the table decoding its input source: LZMA and LZMA2 with
// the liblzma converters above them, Deflate and BZip2.
class FilterSource : public Lum7zSource
{
public:
    FilterSource(std::unique_ptr<LumFilterBase> filter, std::unique_ptr<Lum7zSource> input, LumStatus *status)
        : m_filter(std::move(filter))
        , m_input(std::move(input))
        , m_status(status)
    {
    }

    qint64 read(char *buf, qint64 max) override
    {
        if (m_ended || max <= 0) {
            return 0;
        }
        const uint given = uint(std::min<qint64>(max, UINT_MAX));
        m_filter->setOutputBuffer(buf, given);
        while (m_filter->outputRemaining() > 0) {
            if (m_filter->inBufferEmpty() && !m_inputEnded) {
                const qint64 n = m_input->read(m_inBuffer, Chunk);
                if (n < 0) {
                    return -1;
                }
                m_inputEnded = n == 0;
                m_inLength = uint(n);
                m_filter->setInputBuffer(m_inBuffer, m_inLength);
            }
            if (m_streamEnded) {
                if (m_filter->inBufferEmpty()) {
                    m_ended = true;
                    break;
                }
                // Several streams may follow one another (BZip2 does that):
                // a new one takes the input left and the output space.
                const uint left = m_filter->inputRemaining();
                const uint space = m_filter->outputRemaining();
                m_filter->reset();
                m_filter->setInputBuffer(m_inBuffer + (m_inLength - left), left);
                m_filter->setOutputBuffer(buf + (given - space), space);
                m_streamEnded = false;
            }
            const uint outBefore = m_filter->outputRemaining();
            const LumFilterBase::StepResult step = m_filter->decodeStep();
            if (step == LumFilterBase::StepError) {
                qCDebug(LX_ARCHIVE) << " decode error";
                m_status->fail(LumArchive::CorruptDataError, dataError());
                return -1;
            }
            m_streamEnded = step == LumFilterBase::StepEnd;
            // A stream cut short ends with what it gave.
            if (!m_streamEnded && m_inputEnded && m_filter->inBufferEmpty()
                && m_filter->outputRemaining() == outBefore) {
                m_ended = true;
                break;
            }
        }
        return qint64(given - m_filter->outputRemaining());
    }

private:
    std::unique_ptr<LumFilterBase> m_filter;
    std::unique_ptr<Lum7zSource> m_input;
    LumStatus *m_status;
    char m_inBuffer[Chunk];
    uint m_inLength = 0;
    bool m_inputEnded = false;
    bool m_streamEnded = false; // the codec's stream is complete; another may follow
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
        m_frame.resize(3 + Chunk);
        const qint64 n = m_input->read(m_frame.data() + 3, Chunk);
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

// Reverses the byte order of each 2- or 4-byte word; a last partial word
// stays as it is.
class SwapSource : public Lum7zSource
{
public:
    SwapSource(std::unique_ptr<Lum7zSource> input, int width)
        : m_input(std::move(input))
        , m_width(width)
        , m_buffer(Chunk, Qt::Uninitialized)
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
        while (m_end < Chunk) {
            const qint64 n = m_input->read(m_buffer.data() + m_end, Chunk - m_end);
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

/*
 * Undoes the RISC-V branch converter, which stores the targets of JAL and
 * of AUIPC pairs as absolute addresses (the pair's low part big-endian),
 * so that calls to one function look alike. An instruction is converted
 * only with the 8 bytes from its start at hand, so the last 7 bytes of a
 * buffer wait for more input, or for the end, where they stay as they are.
 */
class RiscVSource : public Lum7zSource
{
public:
    explicit RiscVSource(std::unique_ptr<Lum7zSource> input)
        : m_input(std::move(input))
        , m_buffer(Chunk, Qt::Uninitialized)
    {
    }

    qint64 read(char *buf, qint64 max) override
    {
        while (m_pos == m_done) {
            if (m_ended) {
                return 0;
            }
            if (!fill()) {
                return -1;
            }
        }
        const qint64 n = std::min(max, m_done - m_pos);
        memcpy(buf, m_buffer.constData() + m_pos, size_t(n));
        m_pos += n;
        return n;
    }

private:
    bool fill()
    {
        // What was not converted moves to the front.
        const qint64 kept = m_end - m_done;
        memmove(m_buffer.data(), m_buffer.constData() + m_done, size_t(kept));
        m_position += quint32(m_done);
        m_pos = m_done = 0;
        m_end = kept;
        while (m_end < Chunk && !m_ended) {
            const qint64 n = m_input->read(m_buffer.data() + m_end, Chunk - m_end);
            if (n < 0) {
                return false;
            }
            m_ended = n == 0;
            m_end += n;
        }
        m_done = convert(reinterpret_cast<uchar *>(m_buffer.data()), m_end);
        if (m_ended) {
            m_done = m_end;
        }
        return true;
    }

    // Converts buf[0, size) as far as it can; returns where it stopped.
    qint64 convert(uchar *buf, qint64 size) const
    {
        qint64 i = 0;
        for (; i + 8 <= size; i += 2) {
            quint32 inst = buf[i];
            if (inst == 0xEF) {
                // JAL with rd x1 or x5.
                const quint32 b1 = buf[i + 1];
                if ((b1 & 0x0D) != 0) {
                    continue;
                }
                const quint32 b2 = buf[i + 2];
                const quint32 b3 = buf[i + 3];
                const quint32 pc = m_position + quint32(i);
                quint32 addr = ((b1 & 0xF0) << 13) | (b2 << 9) | (b3 << 1);
                addr -= pc;
                buf[i + 1] = uchar((b1 & 0x0F) | ((addr >> 8) & 0xF0));
                buf[i + 2] = uchar(((addr >> 16) & 0x0F) | ((addr >> 7) & 0x10) | ((addr << 4) & 0xE0));
                buf[i + 3] = uchar(((addr >> 4) & 0x7F) | ((addr >> 13) & 0x80));
                i += 4 - 2;
            } else if ((inst & 0x7F) == 0x17) {
                // AUIPC and the instruction after it.
                inst = qFromLittleEndian<quint32>(buf + i);
                quint32 inst2;
                if (inst & 0xE80) {
                    // rd is neither x0 nor x2: a pair the encoder left alone.
                    inst2 = qFromLittleEndian<quint32>(buf + i + 4);
                    if (((inst << 8) ^ (inst2 - 3)) & 0xF8003) {
                        i += 6 - 2;
                        continue;
                    }
                    const quint32 addr = (inst & 0xFFFFF000) + (inst2 >> 20);
                    inst = 0x17 | (2 << 7) | (inst2 << 12);
                    inst2 = addr;
                } else {
                    // A converted pair: rd x2 holds the second's rs1.
                    const quint32 inst2Rs1 = inst >> 27;
                    if (quint32((inst - 0x3117) << 18) >= (inst2Rs1 & 0x1D)) {
                        i += 4 - 2;
                        continue;
                    }
                    quint32 addr = qFromBigEndian<quint32>(buf + i + 4);
                    addr -= m_position + quint32(i);
                    inst2 = (inst >> 12) | (addr << 20);
                    inst = 0x17 | (inst2Rs1 << 7) | ((addr + 0x800) & 0xFFFFF000);
                }
                qToLittleEndian<quint32>(inst, buf + i);
                qToLittleEndian<quint32>(inst2, buf + i + 4);
                i += 8 - 2;
            }
        }
        return std::min(i, size);
    }

    std::unique_ptr<Lum7zSource> m_input;
    QByteArray m_buffer;
    qint64 m_pos = 0;
    qint64 m_done = 0; // converted bytes end here
    qint64 m_end = 0;
    quint32 m_position = 0; // of the buffer's start in the stream
    bool m_ended = false;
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

// A PPMd model takes the size its properties name, whole, from the start:
// one above the limit (negative: none) is refused before it is allocated.
bool modelFits(const Lum7ZipPrivate::Coder &coder, qint64 limit, LumStatus *status)
{
    const quint32 size = LumPpmd7Filter::memorySize(coder.properties);
    if (size == 0) {
        status->fail(LumArchive::FormatError, Lum7ZipPrivate::tr("The PPMd properties are not valid"));
        return false;
    }
    if (limit >= 0 && qint64(size) > limit) {
        status->fail(LumArchive::UnsupportedError,
                     Lum7ZipPrivate::tr("The PPMd model needs %1 MiB of memory, more than the limit of %2 MiB")
                         .arg((size + (1 << 20) - 1) >> 20)
                         .arg(limit >> 20));
        return false;
    }
    return true;
}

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
                 const Lum7zReadAt &readAt, LumStatus *status, qint64 memoryLimit)
        : m_folder(folder)
        , m_packed(packed)
        , m_readAt(readAt)
        , m_status(status)
        , m_memoryLimit(memoryLimit)
    {
    }

    std::unique_ptr<Lum7zSource> forOutStream(quint64 outIndex, int depth);

private:
    std::unique_ptr<Lum7zSource> forInStream(quint64 inIndex, int depth);
    std::unique_ptr<Lum7zSource> lzmaChain(int coderIndex, int depth);
    LumLzmaCoder lzmaCoder(int coderIndex) const;
    std::unique_ptr<Lum7zSource> tableCoder(const Lum7ZipPrivate::Coder &coder, std::unique_ptr<Lum7zSource> input,
                                            quint64 unpackSize);
    std::unique_ptr<Lum7zSource> fail()
    {
        m_status->fail(LumArchive::FormatError, Lum7ZipPrivate::tr("The coders of a folder do not fit together"));
        return nullptr;
    }

    const Lum7ZipPrivate::Folder &m_folder;
    const QList<Lum7zPackedStream> &m_packed;
    const Lum7zReadAt &m_readAt;
    LumStatus *m_status;
    qint64 m_memoryLimit;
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

// The LZMA or LZMA2 coder coderIndex of folder as it is decoded.
LumLzmaCoder lzmaCoderOf(const Lum7ZipPrivate::Folder &folder, const QList<Lum7zPackedStream> &packed, int coderIndex)
{
    const Lum7ZipPrivate::Coder &coder = folder.coders.at(coderIndex);
    const quint64 outIndex = folder.firstOutStream(coderIndex);
    const qint64 outSize = qint64(std::min<quint64>(folder.unpackSizes.value(qsizetype(outIndex)), LLONG_MAX));
    const qsizetype packedPos = folder.packedStreams.indexOf(folder.firstInStream(coderIndex));
    const qint64 packedSize = packedPos >= 0 && packedPos < packed.size() ? packed.at(packedPos).size : outSize;
    // LZMA in 7z has no end marker: the decoder is told its size.
    return LumCodecs::rawChainDecoder(coder.methodId, coder.properties, outSize, packedSize);
}

LumLzmaCoder ChainBuilder::lzmaCoder(int coderIndex) const
{
    return lzmaCoderOf(m_folder, m_packed, coderIndex);
}

std::unique_ptr<Lum7zSource> ChainBuilder::lzmaChain(int coderIndex, int depth)
{
    QList<LumLzmaCoder> coders;
    std::unique_ptr<Lum7zSource> input;
    int c = coderIndex;
    for (;;) {
        const Lum7ZipPrivate::Coder &coder = m_folder.coders.at(c);
        if (coder.numInStreams != 1 || coder.numOutStreams != 1) {
            return fail();
        }
        const Kind kind = kindOf(coder);
        if (kind == Kind::Lzma || kind == Kind::Lzma2) {
            coders.append(lzmaCoder(c));
            input = forInStream(m_folder.firstInStream(c), depth + 1);
            break;
        }
        coders.append({methodInfo(coder.methodId)->chainId, coder.properties});
        // Below a filter: an LZMA coder ends this chain; another filter
        // joins it while liblzma takes more; anything else is framed.
        const int next = producerOf(m_folder, c);
        const bool nextJoins = next >= 0 && coders.size() < MostChainCoders - 1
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
        coders.append({Lzma2, LumCodecs::lzma2Properties(StoredDictionary)});
        break;
    }
    if (!input) {
        return nullptr;
    }
    std::unique_ptr<LumFilterBase> filter = LumCodecs::makeRawLzmaChain(QIODevice::ReadOnly, coders);
    if (!filter) {
        m_status->fail(LumArchive::FormatError, dataError());
        return nullptr;
    }
    return std::make_unique<FilterSource>(std::move(filter), std::move(input), m_status);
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
        case Kind::Bzip2:
        case Kind::Zstd:
            source = tableCoder(coder, std::move(input), limit);
            break;
        case Kind::Ppmd:
            if (!modelFits(coder, m_memoryLimit, m_status)) {
                return nullptr;
            }
            source = tableCoder(coder, std::move(input), limit);
            break;
        case Kind::RiscV:
            source = std::make_unique<RiscVSource>(std::move(input));
            break;
        case Kind::Swap2:
        case Kind::Swap4:
            source = std::make_unique<SwapSource>(std::move(input), kind == Kind::Swap2 ? 2 : 4);
            break;
        case Kind::Aes:
            source = Lum7zAes::decrypter(std::move(input), coder, limit, m_folder.keys, m_status);
            break;
        default: // Copy
            source = std::move(input);
            break;
        }
    }
    if (!source) {
        return nullptr;
    }
    return std::make_unique<LimitSource>(std::move(source), limit, m_status);
}

// A coder whose codec the table has, whole: Deflate, Deflate64, BZip2,
// Zstandard and PPMd, which stops after unpackSize bytes.
std::unique_ptr<Lum7zSource> ChainBuilder::tableCoder(const Lum7ZipPrivate::Coder &coder,
                                                      std::unique_ptr<Lum7zSource> input, quint64 unpackSize)
{
    const LumCodecs::Codec *codec = LumCodecs::codecForCoderId(coder.methodId);
    LumCodecs::FilterSettings settings;
    settings.properties = coder.properties;
    settings.unpackSize = qint64(std::min<quint64>(unpackSize, LLONG_MAX));
    std::unique_ptr<LumFilterBase> filter = codec ? LumCodecs::makeFilter(*codec, settings) : nullptr;
    if (!filter) {
        m_status->fail(LumArchive::FormatError, dataError());
        return nullptr;
    }
    return std::make_unique<FilterSource>(std::move(filter), std::move(input), m_status);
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
    for (const Lum7ZipPrivate::Coder &coder : folder.coders) {
        if (kindOf(coder) == Kind::Unsupported) {
            return methodName(coder.methodId);
        }
    }
    return QString();
}

std::unique_ptr<Lum7zSource> Lum7zCoders::folderSource(const Lum7ZipPrivate::Folder &folder,
                                                       const QList<Lum7zPackedStream> &packed,
                                                       const Lum7zReadAt &readAt, LumStatus *status, qint64 memoryLimit)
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
    ChainBuilder builder(folder, packed, readAt, status, memoryLimit);
    return builder.forOutStream(quint64(mainOut), 0);
}

namespace {
// Written once from its start, a large output takes a page fault every
// 4 KiB, which costs a fast codec about a fifth of its time; in 2 MiB pages
// it takes a few. Only an output at its final size is advised, as the
// advice splits the mapping in parts that growing it could no longer move
// as one.
void adviseLargePages(QByteArray *out)
{
#ifdef MADV_HUGEPAGE
    constexpr qint64 LargePage = 2 << 20;
    constexpr quintptr Page = 4096;
    if (out->size() < LargePage) {
        return;
    }
    const quintptr begin = quintptr(out->data()) & ~(Page - 1);
    const quintptr end = quintptr(out->data() + out->size()) & ~(Page - 1);
    madvise(reinterpret_cast<void *>(begin), size_t(end - begin), MADV_HUGEPAGE);
#else
    Q_UNUSED(out);
#endif
}

// Reads the whole output of source into out and checks its size and CRC.
bool decodeAll(Lum7zSource &source, const Lum7ZipPrivate::Folder &folder, const QList<Lum7zPackedStream> &packed,
               QByteArray *out, LumStatus *status, const Lum7zProgress &progress)
{
    const quint64 unpackSize = Lum7ZipPrivate::folderUnpackSize(folder);
    // The output grows as the coders produce it, not as the header
    // declares, so a bogus unpack size costs nothing: up to the first
    // capacity it costs address space only, as pages come when written.
    constexpr quint64 FirstCapacity = 64 << 20;
    qint64 packedTotal = 0;
    for (const Lum7zPackedStream &p : packed) {
        packedTotal += p.size;
    }
    qint64 capacity = qint64(std::min<quint64>(unpackSize, std::max<quint64>(quint64(packedTotal) * 4, FirstCapacity)));
    out->resize(capacity);
    if (quint64(capacity) == unpackSize) {
        adviseLargePages(out);
    }
    qint64 produced = 0;
    for (;;) {
        if (produced == capacity) {
            if (quint64(capacity) == unpackSize) {
                break;
            }
            capacity = qint64(std::min<quint64>(unpackSize, quint64(capacity) * 2));
            out->resize(capacity);
            if (quint64(capacity) == unpackSize) {
                adviseLargePages(out);
            }
        }
        constexpr qint64 step = 1 << 20;
        const qint64 n = source.read(out->data() + produced, std::min(step, capacity - produced));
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
    if (folder.unpackCRCDefined && LumCodecs::updateCrc32(0, out->constData(), produced) != folder.unpackCRC) {
        qCDebug(LX_ARCHIVE) << "wrong crc";
        status->fail(LumArchive::CorruptDataError, Lum7ZipPrivate::tr("CRC mismatch in the decoded data"));
        out->clear();
        return false;
    }
    return true;
}
} // namespace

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
    std::unique_ptr<Lum7zSource> source = folderSource(folder, packed, readAt, status, limit);
    if (!source) {
        return false;
    }
    if (folder.keys) {
        // Damage after decryption is, first of all, a wrong password that
        // passed the check of the first block.
        LumStatus decoded;
        if (decodeAll(*source, folder, packed, out, &decoded, progress)) {
            return true;
        }
        if (decoded.kind() == LumArchive::CorruptDataError) {
            decoded = LumStatus(LumArchive::PasswordError,
                                Lum7ZipPrivate::tr("The password is wrong, or the data is damaged"));
        }
        status->update(decoded);
        return false;
    }
    return decodeAll(*source, folder, packed, out, status, progress);
}

quint64 Lum7zCoders::decoderMemory(const Lum7ZipPrivate::Folder &folder, const QList<Lum7zPackedStream> &packed)
{
    quint64 total = 0;
    for (int c = 0; c < folder.coders.size(); ++c) {
        const Kind kind = kindOf(folder.coders.at(c));
        if (kind == Kind::Lzma || kind == Kind::Lzma2) {
            total += LumCodecs::rawDecoderMemory(lzmaCoderOf(folder, packed, c));
        } else if (kind == Kind::Ppmd) {
            total += LumPpmd7Filter::memorySize(folder.coders.at(c).properties);
        }
    }
    return total;
}

quint64 Lum7zCoders::segmentMemory(const Lum7ZipPrivate::Folder &folder, const Lum7zLzma2Segment &segment)
{
    if (folder.coders.isEmpty()) {
        return 0;
    }
    return LumCodecs::rawDecoderMemory(
        LumCodecs::rawChainDecoder(Lzma2, folder.coders.at(0).properties, qint64(segment.outSize), segment.packedSize));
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
    LumCodecs::FilterSettings settings;
    settings.properties = folder.coders.at(0).properties;
    settings.unpackSize = qint64(segment.outSize);
    settings.packedSize = segment.packedSize;
    std::unique_ptr<LumFilterBase> filter =
        LumCodecs::makeFilter(LumCodecs::codec(LumCodecs::Codec::RawLzma2), settings);
    if (!filter) {
        status->fail(LumArchive::FormatError, dataError());
        return false;
    }
    FilterSource source(std::move(filter),
                        std::make_unique<EndMarkedSource>(std::make_unique<PackedSource>(readAt, part, status)),
                        status);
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

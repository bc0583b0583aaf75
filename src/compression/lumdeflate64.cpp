// Deflate64 decoding. The decoder keeps a copy of its input so that it can
// step back to the start of a symbol (or a block header) that the input
// ended in, and go on there when more arrives.
#include "lumdeflate64_p.h"

#include <QIODevice>
#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace {

// Codes of 1 to 10 bits are found with one look-up in a table of 1024 entries; codes of 11 to 15
// bits take the bit by bit walk in decode().
constexpr int FastBits = 10;
constexpr int MaxCodeBits = 15;
// Cannot clash with a real entry: the largest is 287 << 4 | 10 = 4602.
constexpr quint16 NoEntry = 0xFFFF;
constexpr quint32 WindowSize = 1u << 16;
constexpr quint32 WindowMask = WindowSize - 1;
// Enough for any block header, so that it always fits at once.
constexpr uint InputCapacity = 1u << 16;

// Indexed by symbol - 257, like LengthExtra. Symbol 266 is index 9: base 13 and one extra bit, so
// a length of 13 or 14.
const quint16 LengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
const quint8 LengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
// The largest distance is 49153 plus 14 extra bits (16383), which is 65536, exactly WindowSize.
const quint16 DistanceBase[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                  49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                  2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
const quint8 DistanceExtra[32] = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                  7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
// The header sends the lengths of the code-length code in this order; those it leaves out at the
// end stay 0, meaning unused.
const quint8 CodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// A canonical Huffman code: a table for the codes of up to FastBits bits
// (symbol << 4 | length), the rest found bit by bit from the counts.
struct Huffman {
    quint16 fast[1 << FastBits];
    quint16 count[MaxCodeBits + 1];
    // Symbols sorted by code length, then by value; 288 is the size of the fixed literal alphabet.
    quint16 symbols[288];

    // False for lengths that over-subscribe the code, or leave it
    // incomplete with more than one code.
    bool build(const quint8 *lengths, int n)
    {
        std::fill(std::begin(count), std::end(count), quint16(0));
        for (int i = 0; i < n; ++i) {
            ++count[lengths[i]];
        }
        count[0] = 0;
        // The number of codes still free at each length. Lengths 1, 2, 2 give 1, then 0: complete.
        // Three codes of length 1 give 2 - 3 = -1: over-subscribed.
        int left = 1;
        for (int len = 1; len <= MaxCodeBits; ++len) {
            left = (left << 1) - count[len];
            if (left < 0) {
                return false;
            }
        }
        // A code with one symbol or none may stay incomplete, as the distance code of a block
        // without matches does. decode() answers -1 for its unassigned bits.
        const int used = n - std::count(lengths, lengths + n, quint8(0));
        if (left > 0 && used > 1) {
            return false;
        }
        // offsets[len] is where the symbols of that length start; the loop also writes
        // offsets[MaxCodeBits + 1], hence the size.
        quint16 offsets[MaxCodeBits + 2];
        offsets[1] = 0;
        for (int len = 1; len <= MaxCodeBits; ++len) {
            offsets[len + 1] = quint16(offsets[len] + count[len]);
        }
        // Ascending i keeps symbols of equal length in canonical order. Lengths 2, 1, 2 give
        // symbols 1, 0, 2 with the codes 0, 10, 11.
        for (int i = 0; i < n; ++i) {
            if (lengths[i]) {
                symbols[offsets[lengths[i]]++] = quint16(i);
            }
        }
        std::fill(std::begin(fast), std::end(fast), NoEntry);
        quint32 code = 0;
        int index = 0;
        for (int len = 1; len <= FastBits; ++len) {
            for (int k = 0; k < count[len]; ++k, ++index, ++code) {
                // The table is indexed by the bits as they arrive: reversed.
                quint32 reversed = 0;
                for (int b = 0; b < len; ++b) {
                    reversed |= ((code >> b) & 1) << (len - 1 - b);
                }
                // The bits above the code belong to what follows it, so each of their values gets
                // the same entry. Code 10 reversed is 01 and fills 1, 5, 9 and so on.
                for (quint32 r = reversed; r < (1u << FastBits); r += 1u << len) {
                    fast[r] = quint16(symbols[index] << 4 | len);
                }
            }
            // The first code of the next length is the one after the last of this length, with a
            // zero appended.
            code <<= 1;
        }
        return true;
    }

    // The symbol at the bottom of bits (at least MaxCodeBits of them) and
    // its length in *length; -1 for bits that are no code.
    int decode(quint64 bits, int *length) const
    {
        const quint16 entry = fast[bits & ((1u << FastBits) - 1)];
        if (entry != NoEntry) {
            *length = entry & 15;
            return entry >> 4;
        }
        // Reached for codes longer than FastBits and for unassigned bits, so the walk starts again
        // from length 1.
        int code = 0;
        int first = 0;
        int index = 0;
        for (int len = 1; len <= MaxCodeBits; ++len) {
            code |= int(bits & 1);
            bits >>= 1;
            const int n = count[len];
            // True when code is among the n codes of this length, which start at first. With the
            // codes 0, 10, 11 and bits 1, 0: length 1 misses (1 - 1 is not below 0), first becomes
            // 2, and code 2 matches at index 1.
            if (code - n < first) {
                *length = len;
                return symbols[index + (code - first)];
            }
            index += n;
            first = (first + n) << 1;
            code <<= 1;
        }
        return -1;
    }
};

} // namespace

// Everything that must survive between steps. The phase moves from BlockHeader to Stored or Codes
// and back, until a block marked last leads to Done; an error leads to Failed, which holds until
// clear().
struct LumDeflate64Filter::State : LumStepBuffers {
    enum Phase { BlockHeader, Stored, Codes, Done, Failed };

    // The 64 KiB before the current step; the step's own bytes are read
    // back from the output buffer, and the window is brought up to date
    // when the step ends.
    uchar window[WindowSize];
    const uchar *stepOut = nullptr; // where the step's output starts
    quint64 stepStart = 0; // produced when it started
    // The bytes from inPos to inEnd are not yet in bits.
    uchar in[InputCapacity];
    uint inPos = 0;
    uint inEnd = 0;
    // The next bit of the stream is the lowest. Only bitCount bits count; refill() may leave real
    // input bits above them.
    quint64 bits = 0;
    uint bitCount = 0;
    uint virtualBits = 0; // zeros beyond the input at the top of bits
    uint extTaken = 0; // of the current outside buffer, into in
    Phase phase = BlockHeader;
    bool last = false;
    uint storedLeft = 0;
    // The rest of a match that did not fit into the output, with its distance; run() finishes it
    // before it decodes anything else.
    uint copyLeft = 0;
    uint copyDistance = 0;
    quint64 produced = 0;
    Huffman lit;
    Huffman dist;

    // The window keeps its old contents: decodeCodes() refuses distances greater than produced, so
    // they cannot be reached. The Huffman tables are built anew by each compressed block.
    void clear()
    {
        inPos = inEnd = 0;
        bits = 0;
        bitCount = virtualBits = 0;
        phase = BlockHeader;
        last = false;
        storedLeft = copyLeft = copyDistance = 0;
        produced = 0;
    }

    // Moves what is left of the input to the front and tops it up from the
    // outside buffer; zeros padded beyond the input earlier go.
    void takeInput()
    {
        // The padding is at the top, so lowering the count removes it. The caller must have undone
        // any overrun first, or the subtraction would wrap.
        bitCount -= virtualBits;
        virtualBits = 0;
        // The case of 0 is apart because a shift by 64 is undefined.
        bits &= bitCount ? (~quint64(0) >> (64 - bitCount)) : 0;
        if (inPos > 0) {
            memmove(in, in + inPos, inEnd - inPos);
            inEnd -= inPos;
            inPos = 0;
        }
        const uint n = copyInput(in + inEnd, InputCapacity - inEnd);
        inEnd += n;
        // Counted so that run() can give unused bytes back to the outside buffer at the end of the
        // stream.
        extTaken += n;
    }

    // Leaves at least 56 bits in bits, padded with zeros once the input is used up. Padding lets
    // the decoder read on without a check at each bit; overrun() tells afterwards whether it was
    // used.
    void refill()
    {
        if (inEnd - inPos >= 8) {
            // Eight bytes are merged, but only those that fit whole are counted. With 13 bits
            // held, inPos moves by (63 - 13) >> 3 = 6 and the count becomes 13 | 56 = 61. The
            // uncounted bits above are merged again later with the same values.
            bits |= qFromLittleEndian<quint64>(in + inPos) << bitCount;
            inPos += (63 - bitCount) >> 3;
            bitCount |= 56;
            return;
        }
        while (bitCount <= 56) {
            if (inPos < inEnd) {
                bits |= quint64(in[inPos++]) << bitCount;
            } else {
                virtualBits += 8;
            }
            bitCount += 8;
        }
    }

    quint32 take(uint n)
    {
        const quint32 v = quint32(bits & ((quint64(1) << n) - 1));
        bits >>= n;
        bitCount -= n;
        return v;
    }

    // True once padded zeros were consumed. With 5 real bits and 56 padded ones the count is 61;
    // taking 7 leaves 54, less than 56.
    bool overrun() const { return bitCount < virtualBits; }

    // The byte produced at position pos (at most 64 KiB back).
    uchar byteAt(quint64 pos) const { return pos >= stepStart ? stepOut[pos - stepStart] : window[pos & WindowMask]; }

    // Copies n bytes from distance back to o, one at a time.
    void copyMatch(uchar *o, uint n, uint distance, quint64 total) const
    {
        // The whole source lies in this step's output. It may overlap the target, so the copy must
        // run forward bytewise: distance 1 repeats the last byte, which memcpy() would not ensure.
        if (total - stepStart >= distance) {
            const uchar *from = o - distance;
            for (uint i = 0; i < n; ++i) {
                o[i] = from[i];
            }
            return;
        }
        // The match starts before this step's output. With stepStart 98, total 100 and distance 5,
        // bytes 0 to 2 come from the window, 3 and 4 from the step's output, and later ones from
        // the match itself.
        for (uint i = 0; i < n; ++i) {
            o[i] = i >= distance ? o[i - distance] : byteAt(total + i - distance);
        }
    }

    void beginStep()
    {
        stepOut = reinterpret_cast<const uchar *>(out);
        stepStart = produced;
    }

    void endStep()
    {
        // A step may produce more than the window holds; only its last 64 KiB can be referred to
        // later.
        const quint64 n = std::min<quint64>(produced - stepStart, WindowSize);
        for (quint64 pos = produced - n; pos < produced;) {
            const quint32 at = quint32(pos & WindowMask);
            // A run stops at the window's end and goes on at its start. From 60000 to 70000, the
            // first run has 5536 bytes and the second 4464.
            const quint32 run = quint32(std::min<quint64>(produced - pos, WindowSize - at));
            memcpy(window + at, stepOut + (pos - stepStart), run);
            pos += run;
        }
        stepStart = produced;
    }

    bool readHeader();
    bool readTables();
    StepResult decodeCodes();
    StepResult copyStored();
    StepResult run();
};

// Reads the code lengths and builds both tables. False means bits that make no sense; true may
// also mean that the input ended, with the tables not built, so the caller must check overrun().
bool LumDeflate64Filter::State::readTables()
{
    refill();
    const int nLit = int(take(5)) + 257;
    const int nDist = int(take(5)) + 1;
    const int nLen = int(take(4)) + 4;
    quint8 lengths[288 + 32] = {};
    for (int i = 0; i < nLen; ++i) {
        refill();
        lengths[CodeLengthOrder[i]] = quint8(take(3));
    }
    if (overrun()) {
        return true; // stepped back by the caller
    }
    Huffman lengthCode;
    if (nLit > 286 || !lengthCode.build(lengths, 19)) {
        return false;
    }
    // The array is used again, now for the literal and distance lengths; at most 286 + 32 of its
    // 320 entries are needed.
    std::fill(std::begin(lengths), std::end(lengths), quint8(0));
    // Both sets of lengths form one sequence, so a repeat may cross from the literal lengths into
    // the distance lengths.
    for (int i = 0; i < nLit + nDist;) {
        refill();
        if (overrun()) {
            return true; // stepped back by the caller
        }
        int len = 0;
        const int sym = lengthCode.decode(bits, &len);
        if (sym < 0) {
            return false;
        }
        take(uint(len));
        if (sym < 16) {
            lengths[i++] = quint8(sym);
            continue;
        }
        int repeat;
        quint8 value = 0;
        if (sym == 16) {
            // Symbol 16 repeats the previous length, and there is none at the start.
            if (i == 0) {
                return false;
            }
            value = lengths[i - 1];
            repeat = 3 + int(take(2));
        } else if (sym == 17) {
            repeat = 3 + int(take(3));
        } else {
            repeat = 11 + int(take(7));
        }
        // Checked before the fill, which would otherwise write past the announced lengths and
        // possibly past the array.
        if (i + repeat > nLit + nDist) {
            return false;
        }
        std::fill(lengths + i, lengths + i + repeat, value);
        i += repeat;
    }
    if (overrun()) {
        return true;
    }
    // Symbol 256 ends the block; without a code for it the block could not end.
    if (lengths[256] == 0) {
        return false;
    }
    return lit.build(lengths, nLit) && dist.build(lengths + nLit, nDist);
}

// A block's header; true when it was read, or when the input ended in it
// (overrun() then tells).
bool LumDeflate64Filter::State::readHeader()
{
    refill();
    last = take(1) != 0;
    const uint type = take(2);
    if (type == 0) {
        // Stored data starts at a byte boundary. Refills add whole bytes, so the count modulo 8 is
        // what is left of the current byte: 56 bits less the 3 of the header is 53, and 5 are
        // dropped.
        take(bitCount & 7);
        refill();
        const quint32 len = take(16);
        const quint32 nlen = take(16);
        // The length is followed by its complement. After an overrun the fields hold padding, so
        // the comparison waits for the retry.
        if (!overrun() && (len ^ 0xFFFF) != nlen) {
            return false;
        }
        storedLeft = len;
        phase = Stored;
        return true;
    }
    if (type == 1) {
        quint8 lengths[288 + 32];
        // The fixed code needs no tables in the stream. Its lengths make complete codes, so
        // build() cannot fail here.
        std::fill(lengths, lengths + 144, quint8(8));
        std::fill(lengths + 144, lengths + 256, quint8(9));
        std::fill(lengths + 256, lengths + 280, quint8(7));
        std::fill(lengths + 280, lengths + 288, quint8(8));
        std::fill(lengths + 288, lengths + 320, quint8(5));
        lit.build(lengths, 288);
        dist.build(lengths + 288, 32);
        phase = Codes;
        return true;
    }
    if (type == 2 && readTables()) {
        phase = Codes;
        return true;
    }
    // Also reached for the block type 3, which is not valid.
    return false;
}

LumFilterBase::StepResult LumDeflate64Filter::State::copyStored()
{
    while (storedLeft > 0 && outLeft > 0) {
        uint n;
        // Whole bytes already loaded into bits come before those in the input buffer.
        if (bitCount - virtualBits >= 8) {
            *out = char(take(8));
            n = 1;
        } else {
            // Bits above the count may repeat bytes that the memcpy() below skips; left in place,
            // they would spoil the next refill().
            bits = 0;
            bitCount = virtualBits = 0;
            n = std::min({storedLeft, outLeft, inEnd - inPos});
            if (n == 0) {
                return StepOk; // more input first
            }
            memcpy(out, in + inPos, n);
            inPos += n;
        }
        out += n;
        outLeft -= n;
        storedLeft -= n;
        produced += n;
    }
    if (storedLeft == 0) {
        // Also ends a stored block of length 0, which copies nothing.
        phase = last ? Done : BlockHeader;
    }
    return StepOk;
}

LumFilterBase::StepResult LumDeflate64Filter::State::decodeCodes()
{
    // The hot state lives in locals; a symbol the input ends in is undone.
    quint64 b = bits;
    uint count = bitCount;
    uint pos = inPos;
    uint padded = virtualBits;
    uchar *o = reinterpret_cast<uchar *>(out);
    uchar *const oEnd = o + outLeft;
    quint64 total = produced;
    // refill() works on the members, so the locals are written back before it and read again after
    // it.
    const auto sync = [&] {
        bits = b;
        bitCount = count;
        inPos = pos;
        virtualBits = padded;
    };
    const auto load = [&] {
        sync();
        refill();
        b = bits;
        count = bitCount;
        pos = inPos;
        padded = virtualBits;
    };
    quint64 savedBits = b;
    uint savedCount = count;
    uint savedPos = pos;
    uint savedPadded = padded;
    StepResult result = StepOk;
    // Bits that make no sense may be zeros padded beyond the input: the
    // symbol is then taken again when more has come.
    const auto failOrWait = [&] {
        if (padded == 0) {
            return StepError;
        }
        b = savedBits, count = savedCount, pos = savedPos, padded = savedPadded;
        return StepOk;
    };
    while (o < oEnd) {
        // Taken before the refill, so that restoring also puts back the input position and the
        // padding. The input bytes do not move during this loop; only run() calls takeInput().
        savedBits = b;
        savedCount = count;
        savedPos = pos;
        savedPadded = padded;
        // 32 bits cover a literal code (15), the extra length bits (16), and a distance code with
        // its extra bits (15 + 14 = 29), so one check before each of the three is enough.
        if (count < 32) {
            load();
        }
        int len = 0;
        const int sym = lit.decode(b, &len);
        if (sym < 0) {
            result = failOrWait();
            break;
        }
        b >>= len;
        count -= uint(len);
        if (sym < 256) {
            // The symbol used padding, so it is dropped before anything is written.
            if (count < padded) {
                b = savedBits, count = savedCount, pos = savedPos, padded = savedPadded;
                break;
            }
            *o++ = uchar(sym);
            ++total;
            continue;
        }
        if (sym == 256) {
            if (count < padded) {
                b = savedBits, count = savedCount, pos = savedPos, padded = savedPadded;
                break;
            }
            phase = last ? Done : BlockHeader;
            break;
        }
        const int li = sym - 257;
        // Symbols 286 and 287 have codes only in the fixed table and stand for no length.
        if (li >= 29) {
            result = failOrWait();
            break;
        }
        if (count < 32) {
            load();
        }
        const uint lengthBits = LengthExtra[li];
        const uint length = LengthBase[li] + uint(b & ((quint64(1) << lengthBits) - 1));
        b >>= lengthBits;
        count -= lengthBits;
        if (count < 32) {
            load();
        }
        const int ds = dist.decode(b, &len);
        if (ds < 0) {
            result = failOrWait();
            break;
        }
        b >>= len;
        count -= uint(len);
        const uint distanceBits = DistanceExtra[ds];
        const uint distance = DistanceBase[ds] + uint(b & ((quint64(1) << distanceBits) - 1));
        b >>= distanceBits;
        count -= distanceBits;
        if (count < padded) {
            b = savedBits, count = savedCount, pos = savedPos, padded = savedPadded;
            break;
        }
        // Reaches back before the start of the stream.
        if (distance > total) {
            result = failOrWait();
            break;
        }
        // A match may be longer than the space left: length 200 with 50 bytes free writes 50 and
        // leaves 150 in copyLeft for run().
        const uint n = std::min<uint>(length, uint(oEnd - o));
        copyMatch(o, n, distance, total);
        o += n;
        total += n;
        copyLeft = length - n;
        copyDistance = distance;
        if (copyLeft > 0) {
            break;
        }
    }
    sync();
    outLeft = uint(oEnd - o);
    out = reinterpret_cast<char *>(o);
    produced = total;
    return result;
}

LumDeflate64Filter::LumDeflate64Filter()
    : m_state(std::make_unique<State>())
{
    useBuffers(m_state.get());
}

LumDeflate64Filter::~LumDeflate64Filter() = default;

bool LumDeflate64Filter::openStream(int mode)
{
    // There is no encoder, so only reading is accepted; a refused call leaves the mode and the
    // state as they were.
    if (mode != QIODevice::ReadOnly) {
        return false;
    }
    m_mode = mode;
    reset();
    return true;
}

int LumDeflate64Filter::streamMode()
{
    return m_mode;
}

void LumDeflate64Filter::reset()
{
    m_state->clear();
}

LumFilterBase::StepResult LumDeflate64Filter::decodeStep()
{
    State &s = *m_state;
    s.beginStep();
    const StepResult result = s.run();
    // Needed whatever the result: the next step may get another output buffer, and later matches
    // then find these bytes only in the window.
    s.endStep();
    return result;
}

// Loops over the phases until the output is full, the input runs out, the stream ends or an error
// is met. StepOk stands for both of the first two.
LumFilterBase::StepResult LumDeflate64Filter::State::run()
{
    State &s = *this;
    if (s.phase == State::Failed) {
        return StepError;
    }
    for (;;) {
        if (s.phase == State::Done) {
            // Whole bytes read ahead of the end go back to the caller, as far
            // as they came from its current buffer.
            s.take(s.bitCount & 7);
            // Real bytes still in bits plus those in the input buffer. With 56 bits of which 16
            // are padding, and 20 bytes buffered, that is 5 + 20 = 25.
            const uint ahead = (s.bitCount - std::min(s.bitCount, s.virtualBits)) / 8 + (s.inEnd - s.inPos);
            // Bytes copied from an earlier outside buffer cannot be returned by moving ext back.
            const uint back = std::min(ahead, s.extTaken);
            s.ext -= back;
            s.extLeft += back;
            s.extTaken -= back;
            // Emptied so that another call after the end returns nothing a second time.
            s.inPos = s.inEnd;
            s.bits = 0;
            s.bitCount = s.virtualBits = 0;
            return StepEnd;
        }
        if (s.inEnd - s.inPos < 1024 && s.extLeft > 0) {
            s.takeInput();
        }
        if (s.copyLeft > 0) {
            const uint n = std::min(s.copyLeft, s.outLeft);
            s.copyMatch(reinterpret_cast<uchar *>(s.out), n, s.copyDistance, s.produced);
            s.produced += n;
            s.out += n;
            s.outLeft -= n;
            s.copyLeft -= n;
        }
        // A header produces no output, so it is read even when the output is full.
        if (s.outLeft == 0 && s.phase != State::BlockHeader) {
            return StepOk;
        }
        const uint before = s.outLeft;
        const uint inBefore = s.inPos;
        const State::Phase phase = s.phase;
        if (phase == State::BlockHeader) {
            const quint64 savedBits = s.bits;
            const uint savedCount = s.bitCount;
            const uint savedPos = s.inPos;
            const uint savedPadded = s.virtualBits;
            const bool read = s.readHeader();
            // Without padding the failure is real. With it, the zeros may have caused the failure,
            // so the header is read again from its start.
            if (!read && s.virtualBits == 0) {
                s.phase = State::Failed;
                return StepError;
            }
            if (!read || s.overrun()) {
                s.bits = savedBits;
                s.bitCount = savedCount;
                s.inPos = savedPos;
                s.virtualBits = savedPadded;
                // readHeader() may already have moved on to Stored or Codes.
                s.phase = State::BlockHeader;
                if (s.extLeft == 0) {
                    return StepOk;
                }
                s.takeInput();
                continue;
            }
            continue;
        }
        const StepResult r = phase == State::Stored ? s.copyStored() : s.decodeCodes();
        if (r == StepError) {
            s.phase = State::Failed;
            return StepError;
        }
        // Nothing was written or consumed and the phase is the same, so another round would loop
        // forever without new input.
        if (s.phase == phase && s.outLeft == before && s.inPos == inBefore && s.copyLeft == 0) {
            // Stuck for want of input.
            if (s.extLeft == 0) {
                return StepOk;
            }
            s.takeInput();
        }
    }
}

LumFilterBase::StepResult LumDeflate64Filter::encodeStep(bool)
{
    // openStream() refuses the compressing mode, so there is nothing to encode.
    return StepError;
}

// PPMd variant I: the model of variant H with per-context flags in place of
// a global one, its own escape estimation and order updates, symbols that
// lead nowhere reducing the order, and a carry-less range coder. When the
// model's memory runs out it starts anew, or is cut down to what the
// recent text still reaches.
#include "lumppmd8_p.h"
#include "lumppmd_p.h"

#include <QIODevice>

#include <algorithm>
#include <cstring>

namespace {

using namespace LumPpmd;

// Sizes the list of states in createSuccessors and the input lookahead. The header word can ask
// for orders of 2 to 16, so both have room to spare.
constexpr int MaxOrder = 64;
constexpr quint32 BotValue = 1u << 15;
// Stamp in the first four bytes of a free block. A live context cannot look like this, because its
// flags byte uses no bits but 0x04, 0x08 and 0x10.
constexpr quint32 EmptyNode = 0xFFFFFFFFu;

// numStats is the number of symbols less one: 0 for a binary context.
struct __attribute__((may_alias)) PContext {
    quint8 numStats;
    // 0x10: the symbol that led to this context was 0x40 or above. 0x08: the same holds for a
    // symbol among its states. 0x04: its counts have been rescaled. The bits are added as they
    // stand to the column in m_binSumm and m_see, so their values must not change.
    quint8 flags;
    // The frequencies of the states plus a share for the escape. In a binary context this field
    // and stats hold the single state instead.
    quint16 summFreq;
    quint32 stats;
    quint32 suffix;

    // The one state lies over summFreq and stats, six bytes in all. Turning a context from one
    // form into the other therefore has to copy the state before the field beneath it is written,
    // and neither field may be read while numStats is 0.
    PState *oneState() { return reinterpret_cast<PState *>(&summFreq); }
};

// Header written over the start of a free block. Links are offsets from m_base, with 0 as the end
// of a list; nu is the length in units and drops to 0 when glueFreeBlocks merges the block into
// the one before it.
struct __attribute__((may_alias)) PNode {
    quint32 stamp;
    quint32 next;
    quint32 nu;
};

quint8 hiBits3(unsigned symbol)
{
    return symbol >= 0x40 ? 0x08 : 0;
}

quint8 hiBits4(unsigned symbol)
{
    return symbol >= 0x40 ? 0x10 : 0;
}

// The row of the binary contexts' probabilities for a frequency less one,
// and of the escape estimators for a number of states plus one: one row
// each up to 5, then rows for ever longer ranges.
struct Tables {
    quint8 rowIndex[260];

    Tables()
    {
        // Beyond 4 the rows hold 1, 2, 3 and more entries: 5 gives row 5, 6 and 7 give row 6, 8 to
        // 10 give row 7, 11 to 14 give row 8. The table runs on to 258, which is in row 27, so
        // that the loops in restart find the end of the last row they use.
        for (int i = 0, m = 5, left = 1, step = 1; i < 260; ++i) {
            if (i < 5) {
                rowIndex[i] = quint8(i);
                continue;
            }
            rowIndex[i] = quint8(m);
            if (--left == 0) {
                left = ++step;
                ++m;
            }
        }
    }
};

const Tables &tables()
{
    static const Tables t;
    return t;
}

// The carry-less range decoder; a byte beyond the end reads as 0.
struct RangeDecoder {
    quint32 low = 0;
    quint32 range = 0xFFFFFFFF;
    quint32 code = 0;
    const quint8 *in = nullptr;
    const quint8 *end = nullptr;
    // Counts the zeros handed out past the end. decodeStep allows up to 4 of them before it takes
    // the data for truncated.
    quint32 beyond = 0;
    bool failed = false;

    quint32 byte()
    {
        if (in < end) {
            return *in++;
        }
        ++beyond;
        return 0;
    }
    // Shifts bytes out for as long as low and low + range agree above TopValue, since those bits
    // can no longer change.
    void normalize()
    {
        for (;;) {
            if ((low ^ (low + range)) >= TopValue) {
                if (range >= BotValue) {
                    break;
                }
                // The range is too small to wait for the top bits to settle, so it is cut to end
                // at the next multiple of BotValue. With low = 0x12FFF000 and range = 0x4000 it
                // becomes 0x1000, and low + range is 0x13000000. The result cannot be 0: from a
                // multiple of BotValue a range below BotValue could not have changed the top bits.
                range = (0u - low) & (BotValue - 1);
            }
            code = (code << 8) | byte();
            range <<= 8;
            low <<= 8;
        }
    }
    // Leaves range divided by total, which decode relies on, so one call belongs before each
    // decode and its start and size must be parts of the same total. Damaged input can give a
    // result of total or more; callers have to check for that.
    quint32 threshold(quint32 total)
    {
        range /= total;
        if (range == 0) {
            // No encoder gets here; it would divide by zero and never
            // normalize again.
            failed = true;
            range = 1;
        }
        return code / range;
    }
    void decode(quint32 start, quint32 size)
    {
        start *= range;
        low += start;
        code -= start;
        range *= size;
        normalize();
    }
};

class Model : public Memory<Model>
{
public:
    // Memory must have been allocated before, as restart writes the root context into it at once.
    void init(int order, bool cutOff)
    {
        m_maxOrder = unsigned(order);
        m_cutOff = cutOff;
        m_initEsc = 0;
        restart();
        // Stands in for an estimator where a context holds all 256 symbols, so that decodeSymbol
        // can update what makeEscFreq returns without a case of its own.
        m_dummySee = {0, PeriodBits, 64};
    }

    int decodeSymbol(RangeDecoder &rc);

private:
    friend class Memory<Model>;

    // Links are 32-bit offsets from m_base, which keeps a context to 12 bytes and lets 0 mean that
    // there is none.
    PContext *ctx(quint32 r) const { return reinterpret_cast<PContext *>(m_base + r); }
    PState *stats(const PContext *c) const { return reinterpret_cast<PState *>(m_base + c->stats); }
    PContext *suffix(const PContext *c) const { return ctx(c->suffix); }
    PNode *node(quint32 r) const { return reinterpret_cast<PNode *>(m_base + r); }

    // Overwrites the first 12 bytes of the block, so whatever it held must have been copied out
    // before. The length is recorded as that of the size class, not as the number of units that
    // were in use.
    void insertNode(void *p, unsigned index)
    {
        PNode *n = static_cast<PNode *>(p);
        n->stamp = EmptyNode;
        n->next = m_freeList[index];
        n->nu = i2u(index);
        m_freeList[index] = ref(p);
        ++m_stamps[index];
    }
    // The list must not be empty. The block keeps its EmptyNode stamp until the caller writes to
    // it, and has to be filled before the free blocks are next walked.
    void *removeNode(unsigned index)
    {
        PNode *n = node(m_freeList[index]);
        m_freeList[index] = n->next;
        --m_stamps[index];
        return n;
    }
    void glueFreeBlocks();

    void restart();
    void restoreModel(PContext *c1);
    void refresh(PContext *c, quint32 oldNu, unsigned scale);
    quint32 cutOff(PContext *c, unsigned order);
    void specialFreeUnit(void *p);
    void *moveUnitsUp(void *oldPtr, quint32 nu);
    void expandTextArea();
    quint32 usedMemory() const;
    PContext *createSuccessors(bool skip, PState *s1, PContext *c);
    PContext *reduceOrder(PState *s1, PContext *c);
    void updateModel();
    void rescale();
    void nextContext();
    void update1();
    void update1First();
    void update2();
    void updateBin();
    See *makeEscFreq(unsigned numMasked, quint32 *escFreq);

    // The row comes from the frequency; the column adds up the last prediction's success, the size
    // of the suffix context, the flags and the run length. A negative run length shifts down to
    // all ones and adds 0x20, while 0 or a small positive one adds nothing.
    quint16 *binSumm()
    {
        const Tables &t = m_tables;
        PState *one = m_minContext->oneState();
        return &m_binSumm[t.rowIndex[one->freq - 1]][m_prevSuccess + m_units.ns2BsIndex[suffix(m_minContext)->numStats]
                                                     + m_minContext->flags + ((m_runLength >> 26) & 0x20)];
    }

    const Tables &m_tables = tables();
    // The number of free blocks in each size class. usedMemory computes from it, so it must change
    // together with m_freeList.
    quint32 m_stamps[NumIndexes] = {};

    // Between symbols this equals m_maxContext. While a symbol is decoded, escapes move it along
    // the suffix links, and updateModel then adds the symbol to the contexts from m_maxContext
    // down to this one.
    PContext *m_minContext = nullptr;
    PContext *m_maxContext = nullptr;
    // The state of the symbol just decoded. It has to be set before an update method is called,
    // and may point at reused memory afterwards.
    PState *m_foundState = nullptr;
    // How far the current context is below the full order: each suffix step adds one, each longer
    // context reached takes one off. At 0 a successor that is already a context can be followed
    // without touching the model.
    unsigned m_orderFall = 0;
    // Escape share from the last failed binary prediction; updateModel gives it to a binary
    // context that gets its second state.
    unsigned m_initEsc = 0;
    unsigned m_prevSuccess = 0;
    unsigned m_maxOrder = 0;
    bool m_cutOff = false;
    // Rises with each good prediction and falls back to m_initRl after an escape. Its sign alone
    // matters to binSumm.
    qint32 m_runLength = 0;
    qint32 m_initRl = 0;
    See m_dummySee = {};
    See m_see[24][32];
    quint16 m_binSumm[25][64];
};

// Works in two passes: the free lists are strung into one, with neighbouring blocks merged on the
// way, and the result is then cut into size classes again. insertNode restores the counts in
// m_stamps, hence the reset to 0.
void Model::glueFreeBlocks()
{
    quint32 head = 0;
    quint32 *prev = &head;
    m_glueCount = 1u << 13;
    std::fill(std::begin(m_stamps), std::end(m_stamps), 0u);
    // The gap between the two allocation ends joins nothing.
    if (m_loUnit != m_hiUnit) {
        reinterpret_cast<PNode *>(m_loUnit)->stamp = 0;
    }
    for (unsigned i = 0; i < NumIndexes; ++i) {
        quint32 next = m_freeList[i];
        m_freeList[i] = 0;
        while (next != 0) {
            PNode *nd = node(next);
            // A length of 0 marks a block that an earlier one has swallowed. It still has its
            // link, so the walk goes on through it.
            if (nd->nu != 0) {
                *prev = next;
                prev = &nd->next;
                for (;;) {
                    PNode *nd2 = reinterpret_cast<PNode *>(reinterpret_cast<quint8 *>(nd) + nd->nu * UnitSize);
                    if (nd2->stamp != EmptyNode) {
                        break;
                    }
                    nd->nu += nd2->nu;
                    // The swallowed block may already be on the new list; the length of 0 makes
                    // the second pass skip it.
                    nd2->nu = 0;
                }
            }
            next = nd->next;
        }
    }
    *prev = 0;
    while (head != 0) {
        PNode *nd = node(head);
        head = nd->next;
        quint32 nu = nd->nu;
        if (nu == 0) {
            continue;
        }
        quint8 *p = reinterpret_cast<quint8 *>(nd);
        // 128 units are the largest size class, so longer runs are cut into pieces of that length
        // first.
        for (; nu > 128; nu -= 128, p += 128 * UnitSize) {
            insertNode(p, NumIndexes - 1);
        }
        unsigned i = u2i(nu);
        if (i2u(i) != nu) {
            // No class fits exactly, so the block is split at the next smaller one. For 5 units
            // between classes of 4 and 6, 4 go to their class and the last one to index 0. The
            // remainder less one can serve as an index because the first classes grow by one unit
            // each.
            const quint32 k = i2u(--i);
            insertNode(p + k * UnitSize, nu - k - 1);
        }
        insertNode(p, i);
    }
}

void Model::restart()
{
    std::fill(std::begin(m_freeList), std::end(m_freeList), 0u);
    std::fill(std::begin(m_stamps), std::end(m_stamps), 0u);
    m_text = m_base + m_alignOffset;
    m_hiUnit = m_text + m_size;
    // Units get about seven eighths of the memory and the text the rest. For 1 MiB and units of 12
    // bytes that is 917448 bytes for units and 131128 for text. Contexts are then taken from
    // m_hiUnit downwards, and states from m_loUnit upwards.
    m_loUnit = m_unitsStart = m_hiUnit - m_size / 8 / UnitSize * 7 * UnitSize;
    m_glueCount = 0;
    // Nothing past the end is a free block.
    reinterpret_cast<PNode *>(m_hiUnit)->stamp = 0;

    m_orderFall = m_maxOrder;
    // Order 6 starts at -7, and orders from 12 up at -13, so that many good predictions must
    // follow before the run length stops being negative.
    m_runLength = m_initRl = -qint32(m_maxOrder < 12 ? m_maxOrder : 12) - 1;
    m_prevSuccess = 0;

    m_hiUnit -= UnitSize;
    m_minContext = m_maxContext = reinterpret_cast<PContext *>(m_hiUnit);
    m_minContext->suffix = 0;
    m_minContext->numStats = 255;
    m_minContext->flags = 0;
    // One for each of the 256 symbols, and one for the escape.
    m_minContext->summFreq = 256 + 1;
    m_foundState = reinterpret_cast<PState *>(m_loUnit);
    m_minContext->stats = ref(m_foundState);
    m_loUnit += (256 / 2) * UnitSize;
    for (int i = 0; i < 256; ++i) {
        PState *s = &m_foundState[i];
        s->symbol = quint8(i);
        s->freq = 1;
        s->setSuccessor(0);
    }
    // Each row starts from the estimate for the end of the range of
    // frequencies (or sizes) that it stands for.
    const quint8 *const rowOf = m_tables.rowIndex;
    for (unsigned i = 0, m = 0; i < 25; ++i) {
        // m is carried over from row to row. Row 0 ends with m = 1 and divides by 2; row 6 stands
        // for the indexes 6 and 7, ends with m = 8 and divides by 9.
        while (rowOf[m] == i) {
            ++m;
        }
        for (int k = 0; k < 8; ++k) {
            const quint16 val = quint16(BinScale - InitBinEsc[k] / (m + 1));
            for (int j = 0; j < 64; j += 8) {
                m_binSumm[i][k + j] = val;
            }
        }
    }
    for (unsigned i = 0, m = 0; i < 24; ++i) {
        while (rowOf[m + 3] == i + 3) {
            ++m;
        }
        for (See &see : m_see[i]) {
            see.shift = PeriodBits - 4;
            // Shifted back down in makeEscFreq, this makes the first estimate 2 * m + 5, which is
            // 7 for the first row.
            see.summ = quint16((2 * m + 5) << see.shift);
            see.count = 7;
        }
    }
}

// Out of memory: the states just added go again, and the model starts
// anew, or, cut off, keeps what it has of the recent text while more than
// half of its memory is in use.
void Model::restoreModel(PContext *c1)
{
    // Nothing may point into the text afterwards without being cut off, as it is written again
    // from the start. c1 is the first context that has not yet been given the new state; it equals
    // m_maxContext when the failure came before the loop that adds states.
    m_text = m_base + m_alignOffset;
    PContext *c = m_maxContext;
    for (; c != c1; c = suffix(c)) {
        // The new state was put last, so lowering the count is enough to drop it. Its frequency
        // stays in summFreq, and refresh counts it towards the escape.
        if (--c->numStats == 0) {
            PState *s = stats(c);
            c->flags = quint8((c->flags & 0x10) + hiBits3(s->symbol));
            *c->oneState() = *s;
            // The state has been copied into the context by now; freeing the unit earlier would
            // have overwritten it.
            specialFreeUnit(s);
            c->oneState()->freq = quint8((c->oneState()->freq + 11) >> 3);
        } else {
            // The count is already one lower, so adding 3 gives the units that were in use before:
            // with 3 left from 5 states, numStats is 2 and the result is 2 units, which the
            // allocator rounds to its class.
            refresh(c, (c->numStats + 3u) >> 1, 0);
        }
    }
    // The contexts the new symbol did not reach are aged: a single state's frequency is halved
    // rounding up, so it stays above 0, and the larger ones are halved once their sum has grown
    // too far.
    for (; c != m_minContext; c = suffix(c)) {
        if (c->numStats == 0) {
            PState *one = c->oneState();
            one->freq = quint8(one->freq - (one->freq >> 1));
        } else if ((c->summFreq += 4) > 128 + 4 * c->numStats) {
            refresh(c, (c->numStats + 2u) >> 1, 1);
        }
    }
    if (!m_cutOff || usedMemory() < (m_size >> 1)) {
        restart();
        return;
    }
    // Cutting has to start at the root, from which the other contexts are reached through
    // successors.
    while (m_maxContext->suffix) {
        m_maxContext = suffix(m_maxContext);
    }
    // One pass may free too little. Contexts that lose their successors in one pass are dropped in
    // the next, until no more than three quarters of the memory is in use.
    do {
        cutOff(m_maxContext, 0);
        expandTextArea();
    } while (usedMemory() > 3 * (m_size >> 2));
    m_glueCount = 0;
    // Decoding goes on from the root as after a restart, but with the statistics that were kept.
    m_orderFall = m_maxOrder;
    m_minContext = m_maxContext;
}

// The states of c on fewer units, their frequencies halved when scale is 1.
void Model::refresh(PContext *c, quint32 oldNu, unsigned scale)
{
    // Needs at least two states, as the loop below handles the second one before it tests the
    // count.
    unsigned i = c->numStats;
    PState *s = static_cast<PState *>(shrinkUnits(stats(c), oldNu, (i + 2) >> 1));
    c->stats = ref(s);
    unsigned flags = (c->flags & (0x10 + 0x04 * scale)) + hiBits3(s->symbol);
    // What summFreq holds beyond the states belongs to the escape. With a sum of 30, frequencies 9
    // and 5 and scale 1, the escape's 16 becomes 8, the states 5 and 3, and the new sum 16.
    // Rounding up keeps a frequency of 1 from falling to 0.
    quint32 escFreq = c->summFreq - s->freq;
    s->freq = quint8((s->freq + scale) >> scale);
    quint32 sumFreq = s->freq;
    do {
        escFreq -= (++s)->freq;
        s->freq = quint8((s->freq + scale) >> scale);
        sumFreq += s->freq;
        flags |= hiBits3(s->symbol);
    } while (--i);
    c->summFreq = quint16(sumFreq + ((escFreq + scale) >> scale));
    c->flags = quint8(flags);
}

// Drops what leads into the text from c and the contexts above it; returns
// c, or 0 once nothing of it is left.
quint32 Model::cutOff(PContext *c, unsigned order)
{
    // Recurses along successors, at most m_maxOrder deep. A successor below m_unitsStart is either
    // 0 or a place in the text, whose content is about to be lost.
    if (c->numStats == 0) {
        PState *s = c->oneState();
        if (m_base + s->successor() >= m_unitsStart) {
            s->setSuccessor(order < m_maxOrder ? cutOff(ctx(s->successor()), order + 1) : 0);
            // Up to order 9 a context survives losing its successor. Its link is 0 now, so unless
            // it gains a new one the next pass frees it.
            if (s->successor() || order <= 9) {
                return ref(c);
            }
        }
        specialFreeUnit(c);
        return 0;
    }
    const quint32 nu = (c->numStats + 2u) >> 1;
    // Has to come before the walk, because the states may move to another block.
    c->stats = ref(moveUnitsUp(stats(c), nu));
    int i = c->numStats;
    // Goes from the last state to the first and swaps those that lead into the text behind index
    // i. What a swap brings in has been dealt with already. i is signed, since it reaches -1 when
    // no state is left.
    for (PState *s = stats(c) + i; s >= stats(c); --s) {
        if (m_base + s->successor() < m_unitsStart) {
            PState *s2 = stats(c) + (i--);
            s->setSuccessor(0);
            std::swap(*s, *s2);
        } else if (order < m_maxOrder) {
            s->setSuccessor(cutOff(ctx(s->successor()), order + 1));
        } else {
            s->setSuccessor(0);
        }
    }
    // The root keeps all its states, with their links cleared, so that each symbol can still be
    // found there.
    if (i != c->numStats && order != 0) {
        c->numStats = quint8(i);
        PState *s = stats(c);
        if (i < 0) {
            insertNode(s, u2i(nu));
            specialFreeUnit(c);
            return 0;
        }
        if (i == 0) {
            c->flags = quint8((c->flags & 0x10) + hiBits3(s->symbol));
            *c->oneState() = *s;
            insertNode(s, u2i(nu));
            c->oneState()->freq = quint8((c->oneState()->freq + 11u) >> 3);
        } else {
            // Passes the old number of units so that the surplus is freed; the frequencies are
            // halved if the sum is more than 16 times i.
            refresh(c, nu, c->summFreq > 16 * i);
        }
    }
    return ref(c);
}

// Takes exactly one unit. If it lies right at the border, the text area grows over it instead of
// the free list.
void Model::specialFreeUnit(void *p)
{
    if (static_cast<quint8 *>(p) != m_unitsStart) {
        insertNode(p, 0);
    } else {
        m_unitsStart += UnitSize;
    }
}

// Low blocks move to free ones higher up, leaving room for the text.
void *Model::moveUnitsUp(void *oldPtr, quint32 nu)
{
    const unsigned index = u2i(nu);
    // A move pays only for blocks within 16 KiB of the border, and only into a free block further
    // up. An empty list has a head of 0, which is below the reference, so this returns before
    // removeNode could be asked for a block that is not there.
    if (static_cast<quint8 *>(oldPtr) > m_unitsStart + 16 * 1024 || ref(oldPtr) > m_freeList[index]) {
        return oldPtr;
    }
    void *p = removeNode(index);
    memcpy(p, oldPtr, nu * UnitSize);
    if (static_cast<quint8 *>(oldPtr) != m_unitsStart) {
        insertNode(oldPtr, index);
    } else {
        m_unitsStart += i2u(index) * UnitSize;
    }
    return p;
}

// The free blocks right above the text join it.
void Model::expandTextArea()
{
    // First counts the free blocks that follow the border without a gap, by size class, then
    // unlinks them. The run ends at a live block, or at the gap between the allocation ends, whose
    // stamp is cleared for this.
    quint32 count[NumIndexes] = {};
    if (m_loUnit != m_hiUnit) {
        reinterpret_cast<PNode *>(m_loUnit)->stamp = 0;
    }
    PNode *n = reinterpret_cast<PNode *>(m_unitsStart);
    for (; n->stamp == EmptyNode; n = reinterpret_cast<PNode *>(reinterpret_cast<quint8 *>(n) + n->nu * UnitSize)) {
        // A cleared stamp marks the block for the second loop, which finds it in its list by that.
        n->stamp = 0;
        ++count[u2i(n->nu)];
    }
    m_unitsStart = reinterpret_cast<quint8 *>(n);
    for (unsigned i = 0; i < NumIndexes; ++i) {
        quint32 *next = &m_freeList[i];
        while (count[i] != 0) {
            PNode *nd = node(*next);
            while (nd->stamp == 0) {
                *next = nd->next;
                nd = node(*next);
                --m_stamps[i];
                if (--count[i] == 0) {
                    break;
                }
            }
            next = &nd->next;
        }
    }
}

// Everything but the gap between the allocation ends, the unwritten text area and the free blocks.
// restoreModel moves m_text back first, so there the whole text area counts as free.
quint32 Model::usedMemory() const
{
    quint32 v = 0;
    for (unsigned i = 0; i < NumIndexes; ++i) {
        v += m_stamps[i] * i2u(i);
    }
    return m_size - quint32(m_hiUnit - m_loUnit) - quint32(m_unitsStart - m_text) - v * UnitSize;
}

// Turns a successor that points into the text into real contexts. It collects the states along the
// suffixes that share this pointer, stops where one leads to a context, and builds one binary
// context for each state collected. skip leaves out m_foundState, which the caller then links
// itself; s1 is its counterpart in the first suffix, if known. Returns null when memory runs out.
PContext *Model::createSuccessors(bool skip, PState *s1, PContext *c)
{
    const quint32 upBranch = m_foundState->successor();
    PState *ps[MaxOrder];
    unsigned numPs = 0;
    if (!skip) {
        ps[numPs++] = m_foundState;
    }
    while (c->suffix) {
        c = suffix(c);
        PState *s;
        if (s1) {
            s = s1;
            s1 = nullptr;
        } else if (c->numStats != 0) {
            // Needs no end check: a symbol in a context is also in the contexts along its suffix
            // links.
            for (s = stats(c); s->symbol != m_foundState->symbol; ++s) {}
            if (s->freq < MaxFreq - 9) {
                ++s->freq;
                ++c->summFreq;
            }
        } else {
            s = c->oneState();
            s->freq = quint8(s->freq + ((suffix(c)->numStats == 0) & (s->freq < 24)));
        }
        const quint32 successor = s->successor();
        // A context for this symbol exists from here on down, and the new ones hang from it.
        if (successor != upBranch) {
            c = ctx(successor);
            break;
        }
        ps[numPs++] = s;
    }
    if (numPs == 0) {
        return c;
    }
    PState upState;
    // The pointer leads to the byte after the found symbol in the text, which is the one symbol
    // seen in the new contexts; its own successor is the byte after that.
    upState.symbol = m_base[upBranch];
    upState.setSuccessor(upBranch + 1);
    const quint8 flags = quint8(hiBits4(m_foundState->symbol) + hiBits3(upState.symbol));
    if (c->numStats == 0) {
        upState.freq = c->oneState()->freq;
    } else {
        PState *s;
        for (s = stats(c); s->symbol != upState.symbol; ++s) {}
        // Scales the frequency in the shorter context down for a new one. With frequency 5, sum 20
        // and numStats 3, cf is 4 and s0 is 13, which gives 2. With frequency 21 and sum 30 they
        // are 20 and 7, which gives 5.
        const quint32 cf = s->freq - 1u;
        const quint32 s0 = c->summFreq - c->numStats - cf;
        upState.freq = quint8(1 + ((2 * cf <= s0) ? (5 * cf > s0) : ((cf + 2 * s0 - 3) / s0)));
    }
    do {
        PContext *c1;
        if (m_hiUnit != m_loUnit) {
            m_hiUnit -= UnitSize;
            c1 = reinterpret_cast<PContext *>(m_hiUnit);
        } else if (m_freeList[0] != 0) {
            c1 = static_cast<PContext *>(removeNode(0));
        } else {
            c1 = static_cast<PContext *>(allocUnitsRare(0));
            if (!c1) {
                return nullptr;
            }
        }
        c1->numStats = 0;
        c1->flags = flags;
        *c1->oneState() = upState;
        c1->suffix = ref(c);
        // Goes from the shortest context to the longest, so that the one just made can be the
        // suffix of the next.
        ps[--numPs]->setSuccessor(ref(c1));
        c = c1;
    } while (numPs != 0);
    return c;
}

// The found symbol leads nowhere yet: it and the suffixes' states of it
// that lead nowhere point at the text, and the order falls by as many.
PContext *Model::reduceOrder(PState *s1, PContext *c)
{
    PState *s = nullptr;
    PContext *const c1 = c;
    // The byte after the symbol just written to the text. Comparing with it later tells a place in
    // the text from a context, as contexts lie above the text.
    const quint32 upBranch = ref(m_text);
    m_foundState->setSuccessor(upBranch);
    ++m_orderFall;
    for (;;) {
        if (s1) {
            c = suffix(c);
            s = s1;
            s1 = nullptr;
        } else {
            if (!c->suffix) {
                return c;
            }
            c = suffix(c);
            if (c->numStats != 0) {
                for (s = stats(c); s->symbol != m_foundState->symbol; ++s) {}
                if (s->freq < MaxFreq - 9) {
                    s->freq += 2;
                    c->summFreq += 2;
                }
            } else {
                s = c->oneState();
                s->freq = quint8(s->freq + (s->freq < 32));
            }
        }
        if (s->successor()) {
            break;
        }
        s->setSuccessor(upBranch);
        ++m_orderFall;
    }
    // The successor found is still a place in the text. createSuccessors reads symbol and pointer
    // from m_foundState, so this state takes its place for the call.
    if (s->successor() <= upBranch) {
        PState *const found = m_foundState;
        m_foundState = s;
        PContext *successor = createSuccessors(false, nullptr, c);
        s->setSuccessor(successor ? ref(successor) : 0);
        m_foundState = found;
    }
    const quint32 successor = s->successor();
    // Only the found state lacked a successor, and it can lead straight to the context. Nothing
    // needs the byte in the text then, and it is given back.
    if (m_orderFall == 1 && c1 == m_maxContext) {
        m_foundState->setSuccessor(successor);
        --m_text;
    }
    return successor ? ctx(successor) : nullptr;
}

void Model::updateModel()
{
    quint32 fSuccessor = m_foundState->successor();
    const unsigned fFreq = m_foundState->freq;
    const quint8 fSymbol = m_foundState->symbol;
    PState *s = nullptr;
    // Also counts the symbol in the next shorter context. s is handed on so that createSuccessors
    // or reduceOrder need not look for it or count it again.
    if (fFreq < MaxFreq / 4 && m_minContext->suffix != 0) {
        PContext *c = suffix(m_minContext);
        if (c->numStats == 0) {
            s = c->oneState();
            if (s->freq < 32) {
                ++s->freq;
            }
        } else {
            s = stats(c);
            if (s->symbol != fSymbol) {
                do {
                    ++s;
                } while (s->symbol != fSymbol);
                // Keeps frequent symbols near the front, where the search meets them first. s must
                // follow its state, since it is used further down.
                if (s[0].freq >= s[-1].freq) {
                    std::swap(s[0], s[-1]);
                    --s;
                }
            }
            if (s->freq < MaxFreq - 9) {
                s->freq += 2;
                c->summFreq += 2;
            }
        }
    }
    PContext *c = m_maxContext;
    // update2 cannot come here with 0, as an escape has raised m_orderFall; from nextContext it
    // means that the successor is a place in the text.
    if (m_orderFall == 0 && fSuccessor) {
        PContext *cs = createSuccessors(true, s, m_minContext);
        if (!cs) {
            m_foundState->setSuccessor(0);
            restoreModel(c);
            return;
        }
        m_foundState->setSuccessor(ref(cs));
        m_minContext = m_maxContext = cs;
        return;
    }
    *m_text++ = fSymbol;
    quint32 successor = ref(m_text);
    // The text has run into the units, which counts as running out of memory.
    if (m_text >= m_unitsStart) {
        restoreModel(c);
        return;
    }
    if (!fSuccessor) {
        PContext *cs = reduceOrder(s, m_minContext);
        if (!cs) {
            restoreModel(c);
            return;
        }
        fSuccessor = ref(cs);
    } else if (m_base + fSuccessor < m_unitsStart) {
        PContext *cs = createSuccessors(false, s, m_minContext);
        if (!cs) {
            restoreModel(c);
            return;
        }
        fSuccessor = ref(cs);
    }
    if (--m_orderFall == 0) {
        // At full order the new states can lead straight to the next context. The byte in the text
        // is then not needed by them and is taken back.
        successor = fSuccessor;
        m_text -= (m_maxContext != m_minContext);
    }
    const unsigned ns = m_minContext->numStats;
    const quint32 s0 = m_minContext->summFreq - ns - fFreq;
    const quint8 flag = hiBits3(fSymbol);
    for (; c != m_minContext; c = suffix(c)) {
        const unsigned ns1 = c->numStats;
        if (ns1 != 0) {
            if (ns1 & 1) {
                // One more state needs one more unit.
                const quint32 oldNu = (ns1 + 1) >> 1;
                const unsigned i = u2i(oldNu);
                // A new block is needed only if the larger number falls into another size class;
                // otherwise the old one has room for the state already.
                if (i != u2i(oldNu + 1)) {
                    void *ptr = allocUnits(i + 1);
                    if (!ptr) {
                        restoreModel(c);
                        return;
                    }
                    void *oldPtr = stats(c);
                    memcpy(ptr, oldPtr, oldNu * UnitSize);
                    // Only after the copy, as the free list's header overwrites the old states.
                    insertNode(oldPtr, i);
                    c->stats = ref(ptr);
                }
            }
            c->summFreq = quint16(c->summFreq + (3 * ns1 + 1 < ns));
        } else {
            PState *s2 = static_cast<PState *>(allocUnits(0));
            if (!s2) {
                restoreModel(c);
                return;
            }
            *s2 = *c->oneState();
            c->stats = ref(s2);
            if (s2->freq < MaxFreq / 4 - 1) {
                s2->freq = quint8(s2->freq << 1);
            } else {
                s2->freq = MaxFreq - 4;
            }
            c->summFreq = quint16(s2->freq + m_initEsc + (ns > 2));
        }
        // Estimates the new state's frequency from its weight in m_minContext, giving 1 to 7. With
        // fFreq 3, s0 10 and summFreq 20, cf is 156 and sf is 30: below 180, so it gets 3 and the
        // sum rises by 4. With fFreq 6, cf is 312, the state gets 5 and the sum rises by 5.
        quint32 cf = 2 * fFreq * (c->summFreq + 6u);
        const quint32 sf = s0 + c->summFreq;
        if (cf < 6 * sf) {
            cf = 1 + (cf > sf) + (cf >= 4 * sf);
            c->summFreq = quint16(c->summFreq + 4);
        } else {
            cf = 4 + (cf > 9 * sf) + (cf > 12 * sf) + (cf > 15 * sf);
            c->summFreq = quint16(c->summFreq + cf);
        }
        // Read anew, since the states may have moved to a larger block above.
        PState *s2 = stats(c) + ns1 + 1;
        s2->setSuccessor(successor);
        s2->symbol = fSymbol;
        s2->freq = quint8(cf);
        c->flags |= flag;
        c->numStats = quint8(ns1 + 1);
    }
    m_maxContext = m_minContext = ctx(fSuccessor);
}

// Halves the frequencies once one has passed MaxFreq. The found state goes to the front, the
// others are sorted by frequency as they are halved, and those that fall to 0 are dropped.
void Model::rescale()
{
    PContext *mc = m_minContext;
    PState *const first = stats(mc);
    PState *s = m_foundState;
    if (s != first) {
        const PState tmp = *s;
        do {
            s[0] = s[-1];
        } while (--s != first);
        *s = tmp;
    }
    quint32 escFreq = mc->summFreq - s->freq;
    s->freq += 4;
    // At full order halving rounds down, so rare symbols fall out; below it, it rounds up and none
    // of them reaches 0.
    const unsigned adder = m_orderFall != 0;
    s->freq = quint8((s->freq + adder) >> 1);
    quint32 sumFreq = s->freq;
    unsigned i = mc->numStats;
    do {
        escFreq -= (++s)->freq;
        s->freq = quint8((s->freq + adder) >> 1);
        sumFreq += s->freq;
        if (s[0].freq > s[-1].freq) {
            PState *s1 = s;
            const PState tmp = *s1;
            do {
                s1[0] = s1[-1];
            } while (--s1 != first && tmp.freq > s1[-1].freq);
            *s1 = tmp;
        }
    } while (--i);
    // The states are sorted by now, so those with 0 are at the end. Each one dropped adds one to
    // the escape.
    if (s->freq == 0) {
        const unsigned numStats = mc->numStats;
        do {
            ++i;
        } while ((--s)->freq == 0);
        escFreq += i;
        mc->numStats = quint8(mc->numStats - i);
        if (mc->numStats == 0) {
            PState tmp = *first;
            // Weighs the remaining state against the escape: a frequency of 64 and an escape of 10
            // give 137 / 10 = 13.
            tmp.freq = quint8((2 * tmp.freq + escFreq - 1) / escFreq);
            if (tmp.freq > MaxFreq / 3) {
                tmp.freq = MaxFreq / 3;
            }
            // tmp holds the state by now, as freeing the block overwrites the first one. The size
            // comes from the count before states were dropped.
            insertNode(first, u2i((numStats + 2) >> 1));
            mc->flags = quint8((mc->flags & 0x10) + hiBits3(tmp.symbol));
            m_foundState = mc->oneState();
            *m_foundState = tmp;
            return;
        }
        const quint32 n0 = (numStats + 2) >> 1;
        const quint32 n1 = (mc->numStats + 2u) >> 1;
        if (n0 != n1) {
            mc->stats = ref(shrinkUnits(first, n0, n1));
        }
        mc->flags &= ~0x08;
        s = stats(mc);
        mc->flags |= hiBits3(s->symbol);
        i = mc->numStats;
        do {
            mc->flags |= hiBits3((++s)->symbol);
        } while (--i);
    }
    // The escape's share is halved rounding up, so 9 becomes 5.
    mc->summFreq = quint16(sumFreq + escFreq - (escFreq >> 1));
    mc->flags |= 0x04;
    // The found state was moved to the front above, and shrinking may have given the states a new
    // address.
    m_foundState = stats(mc);
}

void Model::nextContext()
{
    PContext *c = ctx(m_foundState->successor());
    // The model needs no change here: the order is full and the successor is a context rather than
    // a place in the text.
    if (m_orderFall == 0 && reinterpret_cast<quint8 *>(c) >= m_unitsStart) {
        m_minContext = m_maxContext = c;
    } else {
        updateModel();
    }
}

void Model::update1()
{
    PState *s = m_foundState;
    s->freq += 4;
    m_minContext->summFreq += 4;
    // The found state is not the first one here, so there is one before it. If it does not pass
    // that one it has not become the largest, and the limit need not be checked.
    if (s[0].freq > s[-1].freq) {
        std::swap(s[0], s[-1]);
        m_foundState = --s;
        if (s->freq > MaxFreq) {
            rescale();
        }
    }
    nextContext();
}

void Model::update1First()
{
    // Has to be worked out before the frequencies rise: the symbol was well predicted if it held
    // at least half of the total.
    m_prevSuccess = 2u * m_foundState->freq >= m_minContext->summFreq;
    m_runLength += qint32(m_prevSuccess);
    m_minContext->summFreq += 4;
    if ((m_foundState->freq += 4) > MaxFreq) {
        rescale();
    }
    nextContext();
}

void Model::update2()
{
    m_minContext->summFreq += 4;
    if ((m_foundState->freq += 4) > MaxFreq) {
        rescale();
    }
    m_runLength = m_initRl;
    // Goes straight to updateModel, since after an escape the order is below the full one and the
    // shortcut in nextContext cannot apply.
    updateModel();
}

void Model::updateBin()
{
    // Stops at 196: less one, that is index 195, which is in row 24, the last of m_binSumm.
    m_foundState->freq = quint8(m_foundState->freq + (m_foundState->freq < 196));
    m_prevSuccess = 1;
    ++m_runLength;
    nextContext();
}

See *Model::makeEscFreq(unsigned numMasked, quint32 *escFreq)
{
    const PContext *mc = m_minContext;
    const unsigned numStats = mc->numStats;
    if (numStats == 0xFF) {
        *escFreq = 1;
        return &m_dummySee;
    }
    // numStats is 1 to 254 here, which gives the rows 0 to 23. The two comparisons make up the
    // column's lowest two bits and the flags the next three, so the 32 columns do not overlap.
    See *see = m_see[m_tables.rowIndex[numStats + 2] - 3] + (mc->summFreq > 11 * (numStats + 1))
        + 2 * unsigned(2 * numStats < unsigned(suffix(mc)->numStats) + numMasked) + mc->flags;
    const unsigned r = see->summ >> see->shift;
    // The estimate is taken out of the sum here. On a further escape decodeSymbol puts the whole
    // of freqSum back, so that contexts which fail often get a higher estimate.
    see->summ = quint16(see->summ - r);
    *escFreq = r + (r == 0);
    return see;
}

// A symbol, -1 at the root's escape (an end mark), -2 for damage.
int Model::decodeSymbol(RangeDecoder &rc)
{
    quint8 allowed[256]; // 0xFF, or 0 for a symbol seen in a higher order
    if (m_minContext->numStats != 0) {
        PState *s = stats(m_minContext);
        const quint32 count = rc.threshold(m_minContext->summFreq);
        quint32 hiCnt = s->freq;
        if (count < hiCnt) {
            rc.decode(0, s->freq);
            m_foundState = s;
            // Copied before the update, which may swap or move the states, or restart the model
            // altogether.
            const quint8 symbol = s->symbol;
            update1First();
            return symbol;
        }
        m_prevSuccess = 0;
        unsigned i = m_minContext->numStats;
        do {
            if ((hiCnt += (++s)->freq) > count) {
                rc.decode(hiCnt - s->freq, s->freq);
                m_foundState = s;
                const quint8 symbol = s->symbol;
                update1();
                return symbol;
            }
        } while (--i);
        // The count lies beyond the total, which an intact stream cannot give.
        if (count >= m_minContext->summFreq) {
            return -2;
        }
        rc.decode(hiCnt, m_minContext->summFreq - hiCnt);
        memset(allowed, 0xFF, sizeof allowed);
        allowed[s->symbol] = 0;
        i = m_minContext->numStats;
        do {
            allowed[(--s)->symbol] = 0;
        } while (--i);
    } else {
        quint16 *prob = binSumm();
        if (rc.threshold(BinScale) < *prob) {
            rc.decode(0, *prob);
            *prob = probAfter0(*prob);
            m_foundState = m_minContext->oneState();
            const quint8 symbol = m_foundState->symbol;
            updateBin();
            return symbol;
        }
        rc.decode(*prob, BinScale - *prob);
        *prob = probAfter1(*prob);
        // Uses the probability as it is after the update, just as updateModel will find it when it
        // adds the symbol to this context.
        m_initEsc = ExpEscape[*prob >> 10];
        memset(allowed, 0xFF, sizeof allowed);
        allowed[m_minContext->oneState()->symbol] = 0;
        m_prevSuccess = 0;
    }
    for (;;) {
        const unsigned numMasked = m_minContext->numStats;
        do {
            ++m_orderFall;
            if (!m_minContext->suffix) {
                return -1;
            }
            // A suffix context holds at least the symbols of the longer one. With the same number
            // it has nothing but symbols already ruled out, so it is passed over without reading
            // from the coder. This also skips further binary contexts, so the states below are in
            // a block of their own.
            m_minContext = suffix(m_minContext);
        } while (m_minContext->numStats == numMasked);
        PState *const first = stats(m_minContext);
        PState *const last = first + m_minContext->numStats + 1;
        const quint32 hiCnt = allowedFreqSum(first, last, allowed);
        quint32 freqSum;
        See *see = makeEscFreq(numMasked, &freqSum);
        freqSum += hiCnt;
        const quint32 count = rc.threshold(freqSum);
        if (count < hiCnt) {
            quint32 low;
            PState *s = allowedAt(first, allowed, count, &low);
            rc.decode(low, s->freq);
            see->update();
            m_foundState = s;
            const quint8 symbol = s->symbol;
            update2();
            return symbol;
        }
        if (count >= freqSum) {
            return -2;
        }
        rc.decode(hiCnt, freqSum - hiCnt);
        see->summ = quint16(see->summ + freqSum);
        // Rules out this context's symbols for the shorter ones, including those masked before.
        for (const PState *s = first; s != last; ++s) {
            allowed[s->symbol] = 0;
        }
    }
}

// What one symbol can take of the input at most: a few bytes for each of
// up to 66 range coder steps.
constexpr uint Lookahead = 4 * (MaxOrder + 2) + 8;
constexpr uint InputCapacity = 1u << 16;

} // namespace

// Everything that lasts from one step to the next. The input is copied into a buffer of its own,
// so that the bytes held back at the end of one step can be joined with those of the next.
struct LumPpmd8Filter::State : LumStepBuffers {
    qint64 unpackSize = 0;
    qint64 memoryLimit = -1;
    LumStatus status;
    int mode = 0;
    Model model;

    quint8 in[InputCapacity + Lookahead];
    uint inPos = 0;
    uint inEnd = 0;
    bool started = false;
    bool ended = false;
    bool failed = false;
    qint64 produced = 0;
    RangeDecoder rc;

    // Leaves the model alone: start initializes it again before the first symbol is decoded.
    void clear()
    {
        inPos = inEnd = 0;
        started = ended = failed = false;
        status = LumStatus();
        produced = 0;
        rc = RangeDecoder();
    }

    void takeInput()
    {
        // Moves the unread rest to the front, which makes the pointers in rc stale; start and
        // decodeStep set them again from inPos and inEnd.
        if (inPos > 0) {
            memmove(in, in + inPos, inEnd - inPos);
            inEnd -= inPos;
            inPos = 0;
        }
        inEnd += copyInput(in + inEnd, InputCapacity - inEnd);
    }

    // The header word and the coder's first four bytes.
    StepResult start(bool lastInput)
    {
        // Two bytes of header word and four for the coder. With fewer, the step ends and waits for
        // more input, unless there is none to come.
        if (inEnd - inPos < 6 && !lastInput) {
            return StepOk;
        }
        if (inEnd - inPos < 6) {
            return StepError;
        }
        const quint16 word = quint16(in[inPos] | in[inPos + 1] << 8);
        const quint32 memory = LumPpmd8Filter::memorySize(word);
        if (memory == 0) {
            return StepError;
        }
        // The model takes the size the word names, whole, from the start.
        if (memoryLimit >= 0 && qint64(memory) > memoryLimit) {
            status =
                LumStatus(LumArchive::UnsupportedError,
                          LumPpmd8Filter::tr("The PPMd model needs %1 MiB of memory, more than the limit of %2 MiB")
                              .arg(memory >> 20)
                              .arg(memoryLimit >> 20));
            return StepError;
        }
        if (!model.allocate(memory)) {
            return StepError;
        }
        // The low four bits hold the order less one, and a method of 1 in the top four asks for
        // cutting off instead of a restart.
        model.init((word & 0xF) + 1, (word >> 12) == 1);
        inPos += 2;
        rc.in = in + inPos;
        rc.end = in + inEnd;
        for (int i = 0; i < 4; ++i) {
            rc.code = (rc.code << 8) | rc.byte();
        }
        inPos = uint(rc.in - in);
        // The code must lie below the coder's first range, which is 0xFFFFFFFF.
        if (rc.code == 0xFFFFFFFF) {
            return StepError;
        }
        started = true;
        return StepOk;
    }
};

quint32 LumPpmd8Filter::memorySize(quint16 word)
{
    // Restarting and cutting off are the two ways of going on once the
    // model is full; freezing it is not one that zip takes.
    if ((word >> 12) > 1 || (word & 0xF) < 1) {
        return 0;
    }
    // The middle eight bits hold the size in MiB less one. 0x01F5 means order 6, 32 MiB and a
    // restart when full. The result is at least 1 MiB, so 0 is free to mean that the word was
    // refused.
    return (((word >> 4) & 0xFFu) + 1) << 20;
}

LumPpmd8Filter::LumPpmd8Filter(qint64 unpackSize, qint64 memoryLimit)
    : m_state(std::make_unique<State>())
{
    useBuffers(m_state.get());
    m_state->unpackSize = unpackSize;
    m_state->memoryLimit = memoryLimit;
}

LumStatus LumPpmd8Filter::status() const
{
    return m_state->status;
}

LumPpmd8Filter::~LumPpmd8Filter() = default;

bool LumPpmd8Filter::openStream(int mode)
{
    if (mode != QIODevice::ReadOnly) {
        return false;
    }
    m_state->mode = mode;
    m_state->clear();
    return true;
}

int LumPpmd8Filter::streamMode()
{
    return m_state->mode;
}

void LumPpmd8Filter::reset()
{
    m_state->clear();
}

LumFilterBase::StepResult LumPpmd8Filter::decodeStep()
{
    State &s = *m_state;
    if (s.failed) {
        return StepError;
    }
    // With a size of 0 the stream ends without its header being read.
    if (s.ended || (!s.started && s.unpackSize == 0)) {
        s.ended = true;
        s.ext += s.extLeft;
        s.extLeft = 0;
        return StepEnd;
    }
    // The input is at its end when a step comes without any.
    const bool lastInput = s.extLeft == 0;
    s.takeInput();
    if (!s.started) {
        if (s.start(lastInput) == StepError) {
            s.failed = true;
            return StepError;
        }
        if (!s.started) {
            return StepOk;
        }
    }
    RangeDecoder &rc = s.rc;
    rc.in = s.in + s.inPos;
    rc.end = s.in + s.inEnd;
    quint8 *out = reinterpret_cast<quint8 *>(s.out);
    quint8 *const outEnd = out + s.outLeft;
    // A symbol cannot be broken off halfway, so decoding stops short of the end by as much as one
    // symbol can take, until no more input is to come.
    const quint8 *safeEnd = lastInput ? rc.end : (rc.end - std::min<uint>(Lookahead, s.inEnd - s.inPos));
    StepResult result = StepOk;
    // Without a size, the end mark (an escape from the root) ends the data.
    const bool sized = s.unpackSize >= 0;
    while (out < outEnd && (!sized || s.produced < s.unpackSize)) {
        if (rc.in >= safeEnd && !lastInput) {
            break;
        }
        const int symbol = s.model.decodeSymbol(rc);
        if (symbol < 0 || rc.beyond > 4 || rc.failed) {
            // An escape from the root ends the data only when no size was given; with a known size
            // it means that the data are damaged.
            const bool endMark = symbol == -1 && !sized && rc.beyond <= 4 && !rc.failed;
            s.failed = !endMark;
            s.ended = endMark;
            result = endMark ? StepEnd : StepError;
            break;
        }
        *out++ = quint8(symbol);
        ++s.produced;
    }
    // An unknown size is negative and cannot equal the count, so those streams end at their mark
    // alone.
    if (result == StepOk && s.produced == s.unpackSize) {
        s.ended = true;
        result = StepEnd;
    }
    s.inPos = uint(std::min(rc.in, rc.end) - s.in);
    if (result == StepEnd) {
        // The member is its packed bytes whole: none of them starts another.
        s.ext += s.extLeft;
        s.extLeft = 0;
    }
    s.outLeft = uint(outEnd - out);
    s.out = reinterpret_cast<char *>(out);
    return result;
}

LumFilterBase::StepResult LumPpmd8Filter::encodeStep(bool)
{
    return StepError;
}

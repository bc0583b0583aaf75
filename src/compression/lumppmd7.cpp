// PPMd variant H: an order-N context model over a sub-allocator of the
// model size (units of 12 bytes), secondary escape estimation, binary
// contexts with their own probabilities, and a restart of the model when
// its memory runs out. Encoder and decoder update the model alike, so the
// two share everything but the range coder.
#include "lumppmd7_p.h"
#include "lumppmd_p.h"

#include <QIODevice>
#include <QtEndian>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

using namespace LumPpmd;

constexpr int MaxOrder = 64;
// At this size the unit area that restart() lays out is 2048 / 8 / 12 * 7 = 147 units, enough for
// the 129 that the order-0 context and its 256 states take.
constexpr quint32 MinMemory = 1u << 11;
constexpr quint32 MaxMemory = 0xFFFFFFFFu - 12 * 3;
constexpr int DefaultOrder = 6;
constexpr quint32 DefaultMemory = 16u << 20;

// A context fills one 12-byte unit. With numStats above 1, stats is the offset of its state array;
// with numStats 1, the single state lies over summFreq and stats, so neither of those may be read
// or written then. A suffix of 0 marks the shortest context.
struct __attribute__((may_alias)) PContext {
    quint16 numStats;
    quint16 summFreq;
    quint32 stats;
    quint32 suffix;

    PState *oneState() { return reinterpret_cast<PState *>(&summFreq); }
};

// Header laid over a free block while glueFreeBlocks() runs. A stamp of 0 means free; a live
// context has its numStats, at least 1, in the same place and so is not taken for a free block.
struct __attribute__((may_alias)) PNode {
    quint16 stamp;
    quint16 nu;
    quint32 next;
    quint32 prev;
};

struct Tables {
    quint8 ns2Index[256];
    quint8 hb2Flag[256];

    Tables()
    {
        int i = 0;
        for (; i < 3; ++i) {
            ns2Index[i] = quint8(i);
        }
        // From index 3 on, each value m is repeated m - 2 times: 3 once, 4 twice, 5 three times.
        // The last run, 24, covers 234 to 255, so the values stay within the 25 rows of m_see.
        for (int m = i, step = 1; i < 256; ++i) {
            ns2Index[i] = quint8(m);
            if (--step == 0) {
                step = ++m - 2;
            }
        }
        for (i = 0; i < 256; ++i) {
            hb2Flag[i] = i < 0x40 ? 0 : 8;
        }
    }
};

const Tables &tables()
{
    static const Tables t;
    return t;
}

class Model : public Memory<Model>
{
public:
    // Needs memory allocated beforehand, as restart() writes the first context into it. The fields
    // set here are not touched by restart(), so they carry over when the model restarts in the
    // middle of a stream and are cleared only between streams.
    void init(int order)
    {
        m_maxOrder = order;
        m_initEsc = 0;
        m_hiBitsFlag = 0;
        restart();
        m_dummySee = {0, PeriodBits, 64};
    }

    template<typename Coder>
    bool encodeSymbol(Coder &rc, int symbol);
    template<typename Coder>
    int decodeSymbol(Coder &rc);

private:
    friend class Memory<Model>;

    PContext *ctx(quint32 r) const { return reinterpret_cast<PContext *>(m_base + r); }
    PState *stats(const PContext *c) const { return reinterpret_cast<PState *>(m_base + c->stats); }
    PContext *suffix(const PContext *c) const { return ctx(c->suffix); }
    PNode *node(quint32 r) const { return reinterpret_cast<PNode *>(m_base + r); }

    // The first four bytes of a free block hold the offset of the next block in its list, 0 at the
    // end. Whatever the caller still needs from the block has to be copied out first.
    void insertNode(void *p, unsigned index)
    {
        *static_cast<quint32 *>(p) = m_freeList[index];
        m_freeList[index] = ref(p);
    }
    // The list must not be empty: an offset of 0 would be followed like any other.
    void *removeNode(unsigned index)
    {
        quint32 *p = reinterpret_cast<quint32 *>(m_base + m_freeList[index]);
        m_freeList[index] = *p;
        return p;
    }
    void glueFreeBlocks();

    void restart();
    PContext *createSuccessors(bool skip);
    void updateModel();
    void rescale();
    void nextContext();
    void update1();
    void update1First();
    void update2();
    void updateBin();
    See *makeEscFreq(unsigned numMasked, quint32 *escFreq);
    // Picks the adaptive probability for a one-state context. The row is freq - 1, which needs a
    // freq of 1 to 128. The column mixes the last success, the suffix's size, the previous and the
    // expected symbol's flags, and 0x20 when m_runLength is negative (its sign bits survive the
    // shift). As a side effect it sets m_hiBitsFlag, which makeEscFreq() uses after an escape, so
    // encoder and decoder must both call it before coding the bit.
    quint16 *binSumm()
    {
        const Tables &t = m_tables;
        PState *one = m_minContext->oneState();
        m_hiBitsFlag = t.hb2Flag[m_foundState->symbol];
        return &m_binSumm[one->freq - 1][m_prevSuccess + m_units.ns2BsIndex[suffix(m_minContext)->numStats - 1]
                                         + m_hiBitsFlag + 2 * t.hb2Flag[one->symbol] + ((m_runLength >> 26) & 0x20)];
    }

    const Tables &m_tables = tables();

    // Between symbols this equals m_maxContext. While a symbol is coded it moves down the suffixes
    // at each escape, and m_maxContext stays at the longest context, so updateModel() can walk
    // from one to the other.
    PContext *m_minContext = nullptr;
    PContext *m_maxContext = nullptr;
    // State of the symbol coded last. Until the next one is found it still describes the previous
    // symbol, and the m_hiBitsFlag lookups rely on that.
    PState *m_foundState = nullptr;
    // How many orders the current context is below the maximum. It is 0 at full order, grows by
    // one for each suffix step and shrinks in updateModel() as contexts get longer again.
    unsigned m_orderFall = 0;
    unsigned m_initEsc = 0;
    unsigned m_prevSuccess = 0;
    unsigned m_maxOrder = 0;
    unsigned m_hiBitsFlag = 0;
    qint32 m_runLength = 0;
    qint32 m_initRl = 0;
    See m_dummySee = {};
    See m_see[25][16];
    quint16 m_binSumm[128][64];
};

// Merges adjacent free blocks and sorts them into the lists again. All blocks are chained into a
// ring through a head node, neighbours are joined, and the results are cut to list sizes.
void Model::glueFreeBlocks()
{
    // The head node lies just past the model's m_size bytes, so the allocation must have room for
    // a node there. It doubles as the stop mark for a block that ends at the top of the memory.
    const quint32 head = m_alignOffset + m_size;
    quint32 n = head;
    m_glueCount = 255;
    // One list of every free block, each stamped free with its size.
    for (unsigned i = 0; i < NumIndexes; ++i) {
        const quint16 nu = quint16(i2u(i));
        quint32 next = m_freeList[i];
        m_freeList[i] = 0;
        while (next != 0) {
            PNode *nd = node(next);
            nd->next = n;
            node(n)->prev = next;
            n = next;
            // The list link shares its bytes with stamp and nu, so it has to be read before those
            // two are written. The next and prev written above lie behind it.
            next = *reinterpret_cast<const quint32 *>(nd);
            nd->stamp = 0;
            nd->nu = nu;
        }
    }
    node(head)->stamp = 1;
    node(head)->next = n;
    node(n)->prev = head;
    // The gap between m_loUnit and m_hiUnit is in no list and may hold stale bytes, so its first
    // unit is stamped as used to stop a merge. With no gap, that address belongs to a used unit or
    // the head, and writing there would damage it.
    if (m_loUnit != m_hiUnit) {
        reinterpret_cast<PNode *>(m_loUnit)->stamp = 1;
    }
    // Neighbours join.
    while (n != head) {
        PNode *nd = node(n);
        quint32 nu = nd->nu;
        for (;;) {
            PNode *nd2 = node(n + nu * UnitSize);
            nu += nd2->nu;
            // The neighbour's nu means something only if it is free, but adding it early does no
            // harm, as the sum is stored only after this test. The limit keeps the size within the
            // 16-bit field.
            if (nd2->stamp != 0 || nu >= 0x10000) {
                break;
            }
            node(nd2->prev)->next = nd2->next;
            node(nd2->next)->prev = nd2->prev;
            nd->nu = quint16(nu);
        }
        n = nd->next;
    }
    // Back into the lists by size.
    for (n = node(head)->next; n != head;) {
        PNode *nd = node(n);
        const quint32 next = nd->next;
        // The size and the next offset are read before insertNode(), which writes its link over
        // the start of the block.
        quint32 nu = nd->nu;
        quint8 *p = reinterpret_cast<quint8 *>(nd);
        for (; nu > 128; nu -= 128, p += 128 * UnitSize) {
            insertNode(p, NumIndexes - 1);
        }
        unsigned i = u2i(nu);
        // A size that no list holds exactly is split into the next smaller list size and a rest.
        // If the sizes go from 4 to 6, a block of 5 units becomes 4 and 1, the rest going to list
        // 5 - 4 - 1 = 0. That index is right only because the first lists hold 1, 2, 3 units in
        // turn.
        if (i2u(i) != nu) {
            const quint32 k = i2u(--i);
            insertNode(p + k * UnitSize, nu - k - 1);
        }
        insertNode(p, i);
        n = next;
    }
}

// Empties the model and lays out its memory: raw text grows up from the bottom, state arrays are
// taken from m_loUnit upwards and contexts from m_hiUnit downwards. All offsets handed out before
// become invalid.
void Model::restart()
{
    std::fill(std::begin(m_freeList), std::end(m_freeList), 0u);
    m_text = m_base + m_alignOffset;
    m_hiUnit = m_text + m_size;
    // About an eighth goes to the text and the rest to units. For 16 MiB the unit area is 14680008
    // bytes, a whole number of units, and the text gets 2097208.
    m_loUnit = m_unitsStart = m_hiUnit - m_size / 8 / UnitSize * 7 * UnitSize;
    m_glueCount = 0;

    m_orderFall = m_maxOrder;
    // The start value is negative and depends on the order: -7 for order 6, and -13 from order 12
    // up. It takes a run of well predicted symbols to reach 0 and change the column binSumm()
    // picks.
    m_runLength = m_initRl = -qint32(m_maxOrder < 12 ? m_maxOrder : 12) - 1;
    m_prevSuccess = 0;

    m_hiUnit -= UnitSize;
    m_minContext = m_maxContext = reinterpret_cast<PContext *>(m_hiUnit);
    m_minContext->suffix = 0;
    m_minContext->numStats = 256;
    // The 256 states have a frequency of 1 each; the one on top is the share of the escape.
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
    // Row i stands for a frequency of i + 1, and the more often a symbol was seen, the less is
    // taken off for the escape. The eight start values repeat across the 64 columns, so the higher
    // column bits matter only once the probabilities have adapted.
    for (int i = 0; i < 128; ++i) {
        for (int k = 0; k < 8; ++k) {
            const quint16 val = quint16(BinScale - InitBinEsc[k] / (i + 2));
            for (int m = 0; m < 64; m += 8) {
                m_binSumm[i][k + m] = val;
            }
        }
    }
    // The sum is scaled so that the first estimate makeEscFreq() takes from it is 5 * i + 10: 10
    // in row 0 and 130 in row 24.
    for (int i = 0; i < 25; ++i) {
        for (See &see : m_see[i]) {
            see.shift = PeriodBits - 4;
            see.summ = quint16((5 * i + 10) << see.shift);
            see.count = 4;
        }
    }
}

// Turns a text position into real contexts. It walks down the suffixes and collects the states
// that still point at the same text position, then builds a one-state context for each. With skip
// set the found state is left out, and the caller links it. Returns the longest context, or null
// when memory is out; the model is then half linked and must be restarted.
PContext *Model::createSuccessors(bool skip)
{
    PContext *c = m_minContext;
    const quint32 upBranch = m_foundState->successor();
    PState *ps[MaxOrder];
    unsigned numPs = 0;
    if (!skip) {
        ps[numPs++] = m_foundState;
    }
    while (c->suffix) {
        c = suffix(c);
        PState *s;
        if (c->numStats != 1) {
            // The search has no bound: it relies on every shorter context holding all symbols of
            // the longer ones.
            for (s = stats(c); s->symbol != m_foundState->symbol; ++s) {}
        } else {
            s = c->oneState();
        }
        const quint32 successor = s->successor();
        // A different successor means this shorter context already has its real follower. That one
        // ends the walk and becomes the suffix of the contexts to be built.
        if (successor != upBranch) {
            c = ctx(successor);
            if (numPs == 0) {
                return c;
            }
            break;
        }
        ps[numPs++] = s;
    }
    // The new contexts all share one state: the byte that followed in the text, pointing on to the
    // text position after it.
    PState upState;
    upState.symbol = m_base[upBranch];
    upState.setSuccessor(upBranch + 1);
    if (c->numStats == 1) {
        upState.freq = c->oneState()->freq;
    } else {
        PState *s;
        for (s = stats(c); s->symbol != upState.symbol; ++s) {}
        // Scales the symbol's share in the shorter context down to a small start frequency. With
        // summFreq 20 and 4 states, a freq of 5 gives cf 4, s0 12 and a result of 2; a freq of 9
        // gives cf 8, s0 8 and 1 + 39 / 16 = 3.
        const quint32 cf = s->freq - 1u;
        const quint32 s0 = c->summFreq - c->numStats - cf;
        upState.freq = quint8(1 + ((2 * cf <= s0) ? (5 * cf > s0) : ((2 * cf + 3 * s0 - 1) / (2 * s0))));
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
        c1->numStats = 1;
        *c1->oneState() = upState;
        c1->suffix = ref(c);
        // States are taken from the last collected, the shortest context, back to the longest, so
        // each new context finds its suffix already made.
        ps[--numPs]->setSuccessor(ref(c1));
        c = c1;
    } while (numPs != 0);
    return c;
}

// Learns the symbol just coded: raises its count in the next shorter context, adds it to the
// contexts that were escaped from, and moves to the context for the next symbol. Running out of
// text or unit memory at any point restarts the whole model. Encoder and decoder hit that at the
// same symbol, so they stay in step.
void Model::updateModel()
{
    quint32 fSuccessor = m_foundState->successor();
    if (m_foundState->freq < MaxFreq / 4 && m_minContext->suffix != 0) {
        PContext *c = suffix(m_minContext);
        if (c->numStats == 1) {
            PState *s = c->oneState();
            if (s->freq < 32) {
                ++s->freq;
            }
        } else {
            PState *s = stats(c);
            if (s->symbol != m_foundState->symbol) {
                do {
                    ++s;
                } while (s->symbol != m_foundState->symbol);
                // One swap towards the front keeps frequent symbols early in the array, where the
                // linear searches find them sooner.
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
    // At full order no longer context can be recorded, so no text is written; the successor is
    // made a real context and followed at once.
    if (m_orderFall == 0) {
        m_minContext = m_maxContext = createSuccessors(true);
        if (!m_minContext) {
            restart();
            return;
        }
        m_foundState->setSuccessor(ref(m_minContext));
        return;
    }
    *m_text++ = m_foundState->symbol;
    // Offset just behind the new text byte. It stands in for a context until createSuccessors()
    // needs one, and the byte later written there will be that context's first symbol.
    quint32 successor = ref(m_text);
    if (m_text >= m_unitsStart) {
        restart();
        return;
    }
    if (fSuccessor) {
        // Text lies below all units, so an offset up to the current text end is a text position
        // and not yet a context.
        if (fSuccessor <= successor) {
            PContext *cs = createSuccessors(false);
            if (!cs) {
                restart();
                return;
            }
            fSuccessor = ref(cs);
        }
        // Back at full order, the states added below can point straight at the real context.
        // Nothing then refers to the text byte just written, so it is taken back when there are
        // such states to add.
        if (--m_orderFall == 0) {
            successor = fSuccessor;
            m_text -= (m_maxContext != m_minContext);
        }
    } else {
        // First time this symbol is followed from here: it gets the text position, and coding goes
        // on in the current context.
        m_foundState->setSuccessor(successor);
        fSuccessor = ref(m_minContext);
    }
    const unsigned ns = m_minContext->numStats;
    const quint32 s0 = m_minContext->summFreq - ns - (m_foundState->freq - 1u);
    // The contexts from m_maxContext down to just above m_minContext lacked the symbol; each gets
    // a state for it.
    for (PContext *c = m_maxContext; c != m_minContext; c = suffix(c)) {
        const unsigned ns1 = c->numStats;
        if (ns1 != 1) {
            if ((ns1 & 1) == 0) {
                // Room for one more state.
                const quint32 oldNu = ns1 >> 1;
                const unsigned i = u2i(oldNu);
                // Two states fit a unit, so an even count may mean a full block. It moves only
                // when one more unit belongs to another list size; otherwise the block has the
                // room already.
                if (i != u2i(oldNu + 1)) {
                    void *p = allocUnits(i + 1);
                    if (!p) {
                        restart();
                        return;
                    }
                    void *oldPtr = stats(c);
                    memcpy(p, oldPtr, oldNu * UnitSize);
                    insertNode(oldPtr, i);
                    c->stats = ref(p);
                }
            }
            c->summFreq = quint16(c->summFreq + (2 * ns1 < ns) + 2 * ((4 * ns1 <= ns) & (c->summFreq <= 8 * ns1)));
        } else {
            // The single state lies over summFreq and stats, so it is copied out before either is
            // written.
            PState *s = static_cast<PState *>(allocUnits(0));
            if (!s) {
                restart();
                return;
            }
            *s = *c->oneState();
            c->stats = ref(s);
            if (s->freq < MaxFreq / 4 - 1) {
                s->freq = quint8(s->freq << 1);
            } else {
                s->freq = MaxFreq - 4;
            }
            c->summFreq = quint16(s->freq + m_initEsc + (ns > 3));
        }
        // The start frequency follows the symbol's share in the shorter context. With s0 10,
        // summFreq 10 and a found freq of 2, cf is 64 and sf 20, so the state gets 2 and summFreq
        // 13. With a found freq of 10, cf is 320, the state gets 7 and summFreq 17.
        quint32 cf = 2 * quint32(m_foundState->freq) * (c->summFreq + 6u);
        const quint32 sf = s0 + c->summFreq;
        if (cf < 6 * sf) {
            cf = 1 + (cf > sf) + (cf >= 4 * sf);
            c->summFreq += 3;
        } else {
            cf = 4 + (cf >= 9 * sf) + (cf >= 12 * sf) + (cf >= 15 * sf);
            c->summFreq = quint16(c->summFreq + cf);
        }
        PState *s = stats(c) + ns1;
        s->setSuccessor(successor);
        s->symbol = m_foundState->symbol;
        s->freq = quint8(cf);
        c->numStats = quint16(ns1 + 1);
    }
    m_maxContext = m_minContext = ctx(fSuccessor);
}

// Halves the frequencies of the current context once one exceeds MaxFreq, keeping the array in
// descending order and dropping states that reach 0. States may move, so m_foundState is set anew
// and pointers held by callers go stale.
void Model::rescale()
{
    PState *const first = stats(m_minContext);
    PState *s = m_foundState;
    // The found state goes first.
    if (s != first) {
        const PState tmp = *s;
        do {
            s[0] = s[-1];
        } while (--s != first);
        *s = tmp;
    }
    // After each state's old frequency is subtracted in the loop, what remains is the escape's
    // share.
    unsigned escFreq = m_minContext->summFreq - s->freq;
    s->freq += 4;
    // Below full order halving rounds up, so a frequency of 1 stays 1. Only at full order can
    // states fall to 0 and be dropped.
    const unsigned adder = m_orderFall != 0;
    s->freq = quint8((s->freq + adder) >> 1);
    unsigned sumFreq = s->freq;
    unsigned i = m_minContext->numStats - 1u;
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
    if (s->freq == 0) {
        const unsigned numStats = m_minContext->numStats;
        // The order is descending, so states at 0 sit together at the end. i is 0 here after the
        // loop above and now counts them; each adds 1 to the escape share.
        do {
            ++i;
        } while ((--s)->freq == 0);
        escFreq += i;
        m_minContext->numStats = quint16(m_minContext->numStats - i);
        if (m_minContext->numStats == 1) {
            // A lone survivor moves into the context itself. It is copied first, since freeing the
            // array overwrites its start. Its freq is halved, rounding up, as often as it takes to
            // bring escFreq to 1: with escFreq 5, twice, so 60 becomes 15.
            PState tmp = *first;
            do {
                tmp.freq = quint8(tmp.freq - (tmp.freq >> 1));
                escFreq >>= 1;
            } while (escFreq > 1);
            insertNode(first, u2i((numStats + 1) >> 1));
            *(m_foundState = m_minContext->oneState()) = tmp;
            return;
        }
        const quint32 n0 = (numStats + 1) >> 1;
        const quint32 n1 = (m_minContext->numStats + 1u) >> 1;
        if (n0 != n1) {
            m_minContext->stats = ref(shrinkUnits(first, n0, n1));
        }
    }
    m_minContext->summFreq = quint16(sumFreq + escFreq - (escFreq >> 1));
    m_foundState = stats(m_minContext);
}

// Estimates the escape frequency after numMasked symbols were ruled out. The See is chosen by the
// number of symbols left, how it compares with the suffix's gain, the average frequency, the
// masked count and m_hiBitsFlag. The caller must then adjust the returned See, on a hit with
// update() and on an escape by adding the total.
See *Model::makeEscFreq(unsigned numMasked, quint32 *escFreq)
{
    const unsigned numStats = m_minContext->numStats;
    if (numStats == 256) {
        *escFreq = 1;
        return &m_dummySee;
    }
    const unsigned nonMasked = numStats - numMasked;
    See *see = m_see[m_tables.ns2Index[nonMasked - 1]]
        + (nonMasked < unsigned(suffix(m_minContext)->numStats) - numStats)
        + 2 * unsigned(m_minContext->summFreq < 11 * numStats) + 4 * unsigned(numMasked > nonMasked) + m_hiBitsFlag;
    // The mean is taken out of the running sum: with summ 80 and shift 3, r is 10 and summ drops
    // to 70. An estimate of 0 is raised to 1, as an escape without any range could not be coded.
    const unsigned r = see->summ >> see->shift;
    see->summ = quint16(see->summ - r);
    *escFreq = r + (r == 0);
    return see;
}

void Model::nextContext()
{
    PContext *c = ctx(m_foundState->successor());
    // Contexts lie above the text, so the comparison tells a real context from a text position. At
    // full order with a real context there is nothing to add, and the full update is skipped.
    if (m_orderFall == 0 && reinterpret_cast<quint8 *>(c) > m_text) {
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
    // Called only for a state after the first, so s[-1] exists. The limit needs checking only
    // after a swap: without one, the frequency is no higher than that of the state in front.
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
    // Success here means that the symbol held more than half of the total, measured before the
    // counts are raised.
    m_prevSuccess = 2u * m_foundState->freq > m_minContext->summFreq;
    m_runLength += qint32(m_prevSuccess);
    m_minContext->summFreq += 4;
    if ((m_foundState->freq += 4) > MaxFreq) {
        rescale();
    }
    nextContext();
}

// Used after an escape, so the order has fallen and the contexts above still lack the symbol:
// updateModel() has to run, without the shortcut in nextContext().
void Model::update2()
{
    m_foundState->freq += 4;
    m_minContext->summFreq += 4;
    if (m_foundState->freq > MaxFreq) {
        rescale();
    }
    m_runLength = m_initRl;
    updateModel();
}

void Model::updateBin()
{
    // Capped at 128, the last row of m_binSumm. There is no total to raise, as the state occupies
    // its place.
    m_foundState->freq = quint8(m_foundState->freq + (m_foundState->freq < 128 ? 1 : 0));
    m_prevSuccess = 1;
    ++m_runLength;
    nextContext();
}

// Returns the byte, -1 for the end mark (an escape from the context without a suffix) or -2 when
// the code lies outside the total, which valid data does not give. Each model change has to match
// encodeSymbol() step for step, or the rest of the stream decodes to something else.
template<typename Coder>
int Model::decodeSymbol(Coder &rc)
{
    quint8 allowed[256]; // 0xFF, or 0 for a symbol seen in a higher order
    if (m_minContext->numStats != 1) {
        PState *s = stats(m_minContext);
        const quint32 count = rc.threshold(m_minContext->summFreq);
        quint32 hiCnt = s->freq;
        if (count < hiCnt) {
            rc.decode(0, s->freq);
            m_foundState = s;
            // Copied before the update, which may swap states or free the array.
            const quint8 symbol = s->symbol;
            update1First();
            return symbol;
        }
        m_prevSuccess = 0;
        unsigned i = m_minContext->numStats - 1u;
        do {
            if ((hiCnt += (++s)->freq) > count) {
                rc.decode(hiCnt - s->freq, s->freq);
                m_foundState = s;
                const quint8 symbol = s->symbol;
                update1();
                return symbol;
            }
        } while (--i);
        if (count >= m_minContext->summFreq) {
            return -2;
        }
        m_hiBitsFlag = m_tables.hb2Flag[m_foundState->symbol];
        rc.decode(hiCnt, m_minContext->summFreq - hiCnt);
        memset(allowed, 0xFF, sizeof allowed);
        allowed[s->symbol] = 0;
        i = m_minContext->numStats - 1u;
        do {
            allowed[(--s)->symbol] = 0;
        } while (--i);
    } else {
        quint16 *prob = binSumm();
        if (rc.decodeBit(*prob) == 0) {
            *prob = probAfter0(*prob);
            m_foundState = m_minContext->oneState();
            const quint8 symbol = m_foundState->symbol;
            updateBin();
            return symbol;
        }
        *prob = probAfter1(*prob);
        m_initEsc = ExpEscape[*prob >> 10];
        memset(allowed, 0xFF, sizeof allowed);
        allowed[m_minContext->oneState()->symbol] = 0;
        m_prevSuccess = 0;
    }
    for (;;) {
        const unsigned numMasked = m_minContext->numStats;
        // A shorter context with the same number of symbols has only masked ones, so no escape is
        // coded for it; the encoder skips it alike.
        do {
            ++m_orderFall;
            if (!m_minContext->suffix) {
                return -1;
            }
            m_minContext = suffix(m_minContext);
        } while (m_minContext->numStats == numMasked);
        PState *const first = stats(m_minContext);
        PState *const last = first + m_minContext->numStats;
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
        for (const PState *s = first; s != last; ++s) {
            allowed[s->symbol] = 0;
        }
    }
}

// Mirror of decodeSymbol(). A value found in no context, such as -1, codes escapes down to the
// last context and returns false; the decoder reads that as the end mark.
template<typename Coder>
bool Model::encodeSymbol(Coder &rc, int symbol)
{
    quint8 allowed[256]; // 0xFF, or 0 for a symbol seen in a higher order
    if (m_minContext->numStats != 1) {
        PState *s = stats(m_minContext);
        if (s->symbol == symbol) {
            rc.encode(0, s->freq, m_minContext->summFreq);
            m_foundState = s;
            update1First();
            return true;
        }
        m_prevSuccess = 0;
        quint32 sum = s->freq;
        unsigned i = m_minContext->numStats - 1u;
        do {
            if ((++s)->symbol == symbol) {
                rc.encode(sum, s->freq, m_minContext->summFreq);
                m_foundState = s;
                update1();
                return true;
            }
            sum += s->freq;
        } while (--i);
        m_hiBitsFlag = m_tables.hb2Flag[m_foundState->symbol];
        memset(allowed, 0xFF, sizeof allowed);
        allowed[s->symbol] = 0;
        i = m_minContext->numStats - 1u;
        do {
            allowed[(--s)->symbol] = 0;
        } while (--i);
        rc.encode(sum, m_minContext->summFreq - sum, m_minContext->summFreq);
    } else {
        quint16 *prob = binSumm();
        PState *s = m_minContext->oneState();
        if (s->symbol == symbol) {
            rc.encodeBit0(*prob);
            *prob = probAfter0(*prob);
            m_foundState = s;
            updateBin();
            return true;
        }
        rc.encodeBit1(*prob);
        *prob = probAfter1(*prob);
        m_initEsc = ExpEscape[*prob >> 10];
        memset(allowed, 0xFF, sizeof allowed);
        allowed[s->symbol] = 0;
        m_prevSuccess = 0;
    }
    for (;;) {
        const unsigned numMasked = m_minContext->numStats;
        do {
            ++m_orderFall;
            if (!m_minContext->suffix) {
                return false; // the end mark
            }
            m_minContext = suffix(m_minContext);
        } while (m_minContext->numStats == numMasked);
        quint32 escFreq;
        See *see = makeEscFreq(numMasked, &escFreq);
        PState *s = stats(m_minContext);
        quint32 sum = 0;
        unsigned i = m_minContext->numStats;
        do {
            const int cur = s->symbol;
            if (cur == symbol) {
                const quint32 low = sum;
                PState *s1 = s;
                // The total needs the unmasked states behind the symbol too, so the sum runs on to
                // the end while low keeps the symbol's own start.
                do {
                    sum += s->freq & allowed[s->symbol];
                    ++s;
                } while (--i);
                rc.encode(low, s1->freq, sum + escFreq);
                see->update();
                m_foundState = s1;
                update2();
                return true;
            }
            sum += s->freq & allowed[cur];
            allowed[cur] = 0;
            ++s;
        } while (--i);
        rc.encode(sum, escFreq, sum + escFreq);
        see->summ = quint16(see->summ + sum + escFreq);
    }
}

// The 7z range decoder, reading from a buffer that the filter keeps ahead
// of it; a byte beyond the end reads as 0.
struct RangeDecoder {
    quint32 range = 0xFFFFFFFF;
    quint32 code = 0;
    const quint8 *in = nullptr;
    const quint8 *end = nullptr;
    quint32 beyond = 0;

    quint32 byte()
    {
        if (in < end) {
            return *in++;
        }
        ++beyond;
        return 0;
    }
    void normalize()
    {
        if (range < TopValue) {
            code = (code << 8) | byte();
            range <<= 8;
            if (range < TopValue) {
                code = (code << 8) | byte();
                range <<= 8;
            }
        }
    }
    // Leaves range divided by total, and decode() counts on that: each call has to be followed by
    // one decode(), with no second threshold() between them.
    quint32 threshold(quint32 total) { return code / (range /= total); }
    void decode(quint32 start, quint32 size)
    {
        code -= start * range;
        range *= size;
        normalize();
    }
    int decodeBit(quint32 size0)
    {
        // Probabilities are out of 1 << 14, so a size0 of 8192 gives the 0 bit half of the range.
        const quint32 bound = (range >> 14) * size0;
        int bit;
        if (code < bound) {
            range = bound;
            bit = 0;
        } else {
            code -= bound;
            range -= bound;
            bit = 1;
        }
        normalize();
        return bit;
    }
};

// The 7z range encoder, writing into a buffer that the filter empties.
struct RangeEncoder {
    quint64 low = 0;
    quint32 range = 0xFFFFFFFF;
    quint8 cache = 0;
    quint64 cacheSize = 1;
    QByteArray *out = nullptr;

    void shiftLow()
    {
        // A top byte of 0xFF without a carry could still change, so it is only counted. Otherwise
        // the held bytes go out with the carry added: 12 FF FF becomes 13 00 00 in hex.
        if (quint32(low) < 0xFF000000u || (low >> 32) != 0) {
            quint8 temp = cache;
            do {
                out->append(char(quint8(temp + quint8(low >> 32))));
                temp = 0xFF;
            } while (--cacheSize != 0);
            cache = quint8(quint32(low) >> 24);
        }
        ++cacheSize;
        // The 32-bit shift drops the top byte, which is by now in cache or counted as a held 0xFF.
        low = quint32(low) << 8;
    }
    void normalize()
    {
        while (range < TopValue) {
            range <<= 8;
            shiftLow();
        }
    }
    void encode(quint32 start, quint32 size, quint32 total)
    {
        low += start * (range /= total);
        range *= size;
        normalize();
    }
    void encodeBit0(quint32 size0)
    {
        range = (range >> 14) * size0;
        normalize();
    }
    void encodeBit1(quint32 size0)
    {
        const quint32 bound = (range >> 14) * size0;
        low += bound;
        range -= bound;
        normalize();
    }
    void flush()
    {
        // Five shifts push out the cached byte and the four bytes of low.
        for (int i = 0; i < 5; ++i) {
            shiftLow();
        }
    }
};

// What one symbol can take of the input at most: two bytes for each of up
// to 66 range coder steps.
constexpr uint Lookahead = 2 * (MaxOrder + 2) + 8;
constexpr uint InputCapacity = 1u << 16;

} // namespace

struct LumPpmd7Filter::State : LumStepBuffers {
    int order = 0;
    quint32 memory = 0;
    // Negative when unknown; decoding then ends at the end mark.
    qint64 unpackSize = -1;
    int mode = 0;
    bool valid = false;
    Model model;
    bool modelReady = false;

    // Decoding
    quint8 in[InputCapacity + Lookahead];
    uint inPos = 0;
    uint inEnd = 0;
    bool started = false;
    bool ended = false;
    bool failed = false;
    qint64 produced = 0;
    RangeDecoder rc;

    // Encoding
    RangeEncoder enc;
    QByteArray pending;
    qsizetype pendingPos = 0;
    bool flushed = false;

    // Returns to the start of a stream with the same settings. The model's memory is kept, and its
    // contents are built anew if it was allocated.
    void clear()
    {
        inPos = inEnd = 0;
        started = ended = failed = false;
        produced = 0;
        rc = RangeDecoder();
        enc = RangeEncoder();
        pending.clear();
        pendingPos = 0;
        flushed = false;
        if (modelReady) {
            model.init(order);
        }
    }

    bool prepare()
    {
        if (!valid || !model.allocate(memory)) {
            return false;
        }
        modelReady = true;
        model.init(order);
        return true;
    }

    void takeInput()
    {
        // Unread bytes move to the front to make room, so pointers into the buffer go stale;
        // decodeStep() sets those of the range decoder again after each call.
        if (inPos > 0) {
            memmove(in, in + inPos, inEnd - inPos);
            inEnd -= inPos;
            inPos = 0;
        }
        inEnd += copyInput(in + inEnd, InputCapacity - inEnd);
    }

    void drain()
    {
        const qsizetype n = std::min<qsizetype>(outLeft, pending.size() - pendingPos);
        memcpy(out, pending.constData() + pendingPos, size_t(n));
        out += n;
        outLeft -= uint(n);
        pendingPos += n;
        if (pendingPos == pending.size()) {
            pending.clear();
            pendingPos = 0;
        }
    }
};

// One byte of order, then the memory size in little endian: order 6 with 16 MiB gives 06 00 00 00
// 01 in hex.
QByteArray LumPpmd7Filter::properties(int order, quint32 memorySize)
{
    QByteArray props(5, '\0');
    props[0] = char(order);
    qToLittleEndian<quint32>(memorySize, props.data() + 1);
    return props;
}

quint32 LumPpmd7Filter::memorySize(const QByteArray &properties)
{
    if (properties.size() != 5) {
        return 0;
    }
    const int order = quint8(properties[0]);
    const quint32 memory = qFromLittleEndian<quint32>(properties.constData() + 1);
    // 0 doubles as the mark for invalid properties. The upper order limit also protects
    // createSuccessors(), whose array has MaxOrder entries.
    if (order < 2 || order > MaxOrder || memory < MinMemory || memory > MaxMemory) {
        return 0;
    }
    return memory;
}

LumPpmd7Filter::LumPpmd7Filter(const QByteArray &properties, qint64 unpackSize)
    : m_state(std::make_unique<State>())
{
    useBuffers(m_state.get());
    State &s = *m_state;
    s.unpackSize = unpackSize;
    const QByteArray props =
        properties.isEmpty() ? LumPpmd7Filter::properties(DefaultOrder, DefaultMemory) : properties;
    s.memory = memorySize(props);
    s.valid = s.memory != 0;
    s.order = s.valid ? quint8(props[0]) : 0;
}

LumPpmd7Filter::~LumPpmd7Filter() = default;

bool LumPpmd7Filter::isValid() const
{
    return m_state->valid;
}

bool LumPpmd7Filter::openStream(int mode)
{
    if (mode != QIODevice::ReadOnly && mode != QIODevice::WriteOnly) {
        return false;
    }
    if (!m_state->prepare()) {
        return false;
    }
    m_state->mode = mode;
    m_state->clear();
    return true;
}

int LumPpmd7Filter::streamMode()
{
    return m_state->mode;
}

void LumPpmd7Filter::reset()
{
    m_state->clear();
}

LumFilterBase::StepResult LumPpmd7Filter::decodeStep()
{
    State &s = *m_state;
    if (s.failed || !s.modelReady) {
        return StepError;
    }
    if (s.ended) {
        s.ext += s.extLeft;
        s.extLeft = 0;
        return StepEnd;
    }
    // The input is at its end when a step comes without any.
    const bool lastInput = s.extLeft == 0;
    s.takeInput();
    if (!s.started) {
        // The stream opens with a zero byte and four bytes of code. Without more input to come it
        // goes on with fewer, and the missing ones read as 0 and are counted in beyond.
        if (s.inEnd - s.inPos < 5 && !lastInput) {
            return StepOk;
        }
        s.rc.in = s.in + s.inPos;
        s.rc.end = s.in + s.inEnd;
        if (s.rc.byte() != 0) {
            s.failed = true;
            return StepError;
        }
        for (int i = 0; i < 4; ++i) {
            s.rc.code = (s.rc.code << 8) | s.rc.byte();
        }
        s.inPos = uint(s.rc.in - s.in);
        // The code must be below the initial range of 0xFFFFFFFF.
        if (s.rc.code == 0xFFFFFFFF || s.rc.beyond > 4) {
            s.failed = true;
            return StepError;
        }
        s.started = true;
    }
    RangeDecoder &rc = s.rc;
    rc.in = s.in + s.inPos;
    rc.end = s.in + s.inEnd;
    quint8 *out = reinterpret_cast<quint8 *>(s.out);
    quint8 *const outEnd = out + s.outLeft;
    // A symbol cannot be broken off halfway, as the model has changed by then. While more input
    // may come, decoding therefore stops 2 * 66 + 8 = 140 bytes before the end; with fewer bytes
    // than that unread, nothing is decoded in this step.
    const quint8 *safeEnd = lastInput ? rc.end : (rc.end - std::min<uint>(Lookahead, s.inEnd - s.inPos));
    StepResult result = StepOk;
    while (out < outEnd) {
        if (s.unpackSize >= 0 && s.produced == s.unpackSize) {
            s.ended = true;
            result = StepEnd;
            break;
        }
        if (rc.in >= safeEnd && !lastInput) {
            break;
        }
        const int symbol = s.model.decodeSymbol(rc);
        if (symbol < 0 || rc.beyond > 4) {
            // -1 is the end mark; anything else is damage.
            if (symbol == -1 && rc.beyond <= 4) {
                s.ended = true;
                result = StepEnd;
            } else {
                s.failed = true;
                result = StepError;
            }
            break;
        }
        *out++ = quint8(symbol);
        ++s.produced;
    }
    // The loop also ends when the output is full, so the size is checked once more to report the
    // end together with the last byte.
    if (result == StepOk && s.unpackSize >= 0 && s.produced == s.unpackSize) {
        s.ended = true;
        result = StepEnd;
    }
    s.inPos = uint(std::min(rc.in, rc.end) - s.in);
    if (result == StepEnd) {
        // The stream is its packed bytes whole: none of them starts another.
        s.ext += s.extLeft;
        s.extLeft = 0;
    }
    s.outLeft = uint(outEnd - out);
    s.out = reinterpret_cast<char *>(out);
    return result;
}

// Codes input into pending and copies it out as room allows. What does not fit stays for the next
// step, which drains it before coding more.
LumFilterBase::StepResult LumPpmd7Filter::encodeStep(bool finish)
{
    State &s = *m_state;
    if (!s.modelReady) {
        return StepError;
    }
    // Set at each step, because clear() replaces the encoder and with it this pointer.
    s.enc.out = &s.pending;
    s.drain();
    while (s.outLeft > 0 && s.extLeft > 0) {
        // Small runs, so that what is pending stays small.
        const uint n = std::min<uint>(s.extLeft, 4096);
        for (uint i = 0; i < n; ++i) {
            s.model.encodeSymbol(s.enc, s.ext[i]);
        }
        s.ext += n;
        s.extLeft -= n;
        s.drain();
    }
    // Flushed once, after the last input byte. No end mark is coded, so a decoder has to know the
    // unpacked size to stop at the right byte.
    if (finish && s.extLeft == 0 && !s.flushed) {
        s.enc.flush();
        s.flushed = true;
        s.drain();
    }
    // The end is reported only when the flushed bytes have all been copied out; until then the
    // caller has to come back with more room.
    if (s.flushed && s.pending.isEmpty()) {
        return StepEnd;
    }
    return StepOk;
}

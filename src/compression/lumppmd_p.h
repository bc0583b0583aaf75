#ifndef LUMPPMD_P_H
#define LUMPPMD_P_H

// What PPMd's variants H (7z) and I (zip) have alike: the states, the
// secondary escape estimators, the binary probabilities' steps and the
// sub-allocator that hands out units of 12 bytes from the model's memory.
// Each variant's model derives from Memory and brings the free lists'
// own insertNode(), removeNode() and glueFreeBlocks().

#include <QtGlobal>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#ifdef Q_OS_LINUX
#include <sys/mman.h>
#endif

namespace LumPpmd {

constexpr quint32 UnitSize = 12;
constexpr int IntBits = 7;
constexpr int PeriodBits = 7;
constexpr int BinScale = 1 << (IntBits + PeriodBits);
constexpr int MaxFreq = 124;
constexpr int NumIndexes = 38;
constexpr quint32 TopValue = 1u << 24;

inline constexpr quint16 InitBinEsc[8] = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3, 0x64A1, 0x5ABC, 0x6632, 0x6051};
inline constexpr quint8 ExpEscape[16] = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};

// The model's records live in its memory block and overlap one another
// (a context keeps its one state where its frequency sum and stats are).
struct __attribute__((may_alias)) PState {
    quint8 symbol;
    quint8 freq;
    quint16 successorLow;
    quint16 successorHigh;

    quint32 successor() const { return successorLow | quint32(successorHigh) << 16; }
    void setSuccessor(quint32 v)
    {
        successorLow = quint16(v);
        successorHigh = quint16(v >> 16);
    }
};

struct See {
    quint16 summ;
    quint8 shift;
    quint8 count;

    void update()
    {
        if (shift < PeriodBits && --count == 0) {
            summ = quint16(summ << 1);
            count = quint8(3 << shift++);
        }
    }
};

inline quint16 probAfter0(quint16 prob)
{
    return quint16(prob + (1 << IntBits) - ((prob + (1 << (PeriodBits - 2))) >> PeriodBits));
}

inline quint16 probAfter1(quint16 prob)
{
    return quint16(prob - ((prob + (1 << (PeriodBits - 2))) >> PeriodBits));
}

// The frequencies of the states in [first, last) that an escape has not
// left behind: allowed holds 0 for those it has, 0xFF for the others. Two
// sums side by side keep the loop free of a chain through the masks.
inline quint32 allowedFreqSum(const PState *first, const PState *last, const quint8 *allowed)
{
    quint32 sum = 0;
    quint32 sum2 = 0;
    const PState *s = first;
    if ((last - first) & 1) {
        sum = s->freq & allowed[s->symbol];
        ++s;
    }
    for (; s != last; s += 2) {
        sum += s[0].freq & allowed[s[0].symbol];
        sum2 += s[1].freq & allowed[s[1].symbol];
    }
    return sum + sum2;
}

// The allowed state from first on whose range holds count, below the sum
// of allowedFreqSum(); *low is where that range starts.
inline PState *allowedAt(PState *first, const quint8 *allowed, quint32 count, quint32 *low)
{
    qint32 left = qint32(count);
    PState *s = first;
    for (;;) {
        left -= s->freq & allowed[s->symbol];
        ++s;
        if (left < 0) {
            break;
        }
    }
    --s;
    *low = quint32(qint32(count) - left) - s->freq;
    return s;
}

// Block sizes in units by list, lists by size, and the binary contexts'
// column for their suffix's number of states.
struct UnitTables {
    quint8 indexToUnits[NumIndexes];
    quint8 unitsToIndex[128];
    quint8 ns2BsIndex[256];

    UnitTables()
    {
        int k = 0;
        for (int i = 0; i < NumIndexes; ++i) {
            k += i < 4 ? 1 : i < 8 ? 2 : i < 12 ? 3 : 4;
            indexToUnits[i] = quint8(k);
        }
        for (int n = 0, i = 0; n < 128; ++n) {
            i += indexToUnits[i] < n + 1;
            unitsToIndex[n] = quint8(i);
        }
        ns2BsIndex[0] = 0;
        ns2BsIndex[1] = 2;
        std::fill(ns2BsIndex + 2, ns2BsIndex + 11, quint8(4));
        std::fill(ns2BsIndex + 11, ns2BsIndex + 256, quint8(6));
    }
};

inline const UnitTables &unitTables()
{
    static const UnitTables t;
    return t;
}

template<typename Model>
class Memory
{
public:
    ~Memory() { free(m_base); }

    bool allocate(quint32 size)
    {
        if (m_base && m_size == size) {
            return true;
        }
        free(m_base);
        m_alignOffset = 4 - (size & 3);
        const size_t bytes = size_t(m_alignOffset) + size + UnitSize;
        void *p = nullptr;
#ifdef MADV_HUGEPAGE
        // A large model is read all over: on huge pages its reads miss the
        // TLB far less often.
        constexpr size_t HugePage = size_t(2) << 20;
        if (bytes >= 2 * HugePage && posix_memalign(&p, HugePage, bytes) == 0) {
            madvise(p, bytes, MADV_HUGEPAGE);
        }
#endif
        if (!p) {
            p = malloc(bytes);
        }
        m_base = static_cast<quint8 *>(p);
        m_size = m_base ? size : 0;
        return m_base;
    }

protected:
    quint32 ref(const void *p) const
    {
        return quint32(static_cast<const quint8 *>(p) - m_base);
    }
    quint32 i2u(unsigned i) const
    {
        return m_units.indexToUnits[i];
    }
    unsigned u2i(quint32 nu) const
    {
        return m_units.unitsToIndex[nu - 1];
    }

    void splitBlock(void *ptr, unsigned oldIndex, unsigned newIndex)
    {
        const quint32 nu = i2u(oldIndex) - i2u(newIndex);
        quint8 *p = static_cast<quint8 *>(ptr) + i2u(newIndex) * UnitSize;
        unsigned i = u2i(nu);
        if (i2u(i) != nu) {
            const quint32 k = i2u(--i);
            model()->insertNode(p + k * UnitSize, nu - k - 1);
        }
        model()->insertNode(p, i);
    }

    void *allocUnitsRare(unsigned index)
    {
        if (m_glueCount == 0) {
            model()->glueFreeBlocks();
            if (m_freeList[index] != 0) {
                return model()->removeNode(index);
            }
        }
        unsigned i = index;
        do {
            if (++i == NumIndexes) {
                const quint32 numBytes = i2u(index) * UnitSize;
                --m_glueCount;
                if (quint32(m_unitsStart - m_text) > numBytes) {
                    m_unitsStart -= numBytes;
                    return m_unitsStart;
                }
                return nullptr;
            }
        } while (m_freeList[i] == 0);
        void *block = model()->removeNode(i);
        splitBlock(block, i, index);
        return block;
    }

    void *allocUnits(unsigned index)
    {
        if (m_freeList[index] != 0) {
            return model()->removeNode(index);
        }
        const quint32 numBytes = i2u(index) * UnitSize;
        if (numBytes <= quint32(m_hiUnit - m_loUnit)) {
            void *p = m_loUnit;
            m_loUnit += numBytes;
            return p;
        }
        return allocUnitsRare(index);
    }

    void *shrinkUnits(void *oldPtr, quint32 oldNu, quint32 newNu)
    {
        const unsigned i0 = u2i(oldNu);
        const unsigned i1 = u2i(newNu);
        if (i0 == i1) {
            return oldPtr;
        }
        if (m_freeList[i1] != 0) {
            void *p = model()->removeNode(i1);
            memcpy(p, oldPtr, newNu * UnitSize);
            model()->insertNode(oldPtr, i0);
            return p;
        }
        splitBlock(oldPtr, i0, i1);
        return oldPtr;
    }

    const UnitTables &m_units = unitTables();
    quint8 *m_base = nullptr;
    quint32 m_size = 0;
    quint32 m_alignOffset = 0;
    quint8 *m_text = nullptr;
    quint8 *m_unitsStart = nullptr;
    quint8 *m_loUnit = nullptr;
    quint8 *m_hiUnit = nullptr;
    quint32 m_glueCount = 0;
    quint32 m_freeList[NumIndexes] = {};

private:
    Model *model()
    {
        return static_cast<Model *>(this);
    }
};

} // namespace LumPpmd

#endif

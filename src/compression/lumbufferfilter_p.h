#ifndef LUMBUFFERFILTER_P_H
#define LUMBUFFERFILTER_P_H

#include "lumfilterbase.h"

#include <QtGlobal>

#include <algorithm>
#include <cstring>

/*! The caller's buffers of one step: the input not taken yet and the output space left. */
struct LumStepBuffers {
    const quint8 *ext = nullptr;
    uint extLeft = 0;
    char *out = nullptr;
    uint outLeft = 0;

    /*! Copies up to \a room bytes of the input to \a dest; how many. */
    uint copyInput(quint8 *dest, uint room)
    {
        const uint n = std::min(extLeft, room);
        if (n == 0) {
            return 0; // ext may be null then, which memcpy does not take
        }
        memcpy(dest, ext, n);
        ext += n;
        extLeft -= n;
        return n;
    }
};

/*!
 * A filter of the codecs written here, which work on the caller's buffers
 * through pointers (LumStepBuffers) and have no container framing.
 */
class LumBufferFilter : public LumFilterBase
{
public:
    bool checkHeader() override { return true; }
    bool putHeader(const QByteArray &) override { return true; }
    void setOutputBuffer(char *data, uint maxLength) override
    {
        m_buffers->out = data;
        m_buffers->outLeft = data ? maxLength : 0;
    }
    void setInputBuffer(const char *data, uint size) override
    {
        m_buffers->ext = reinterpret_cast<const quint8 *>(data);
        m_buffers->extLeft = data ? size : 0;
    }
    uint inputRemaining() const override { return m_buffers->extLeft; }
    uint outputRemaining() const override { return m_buffers->outLeft; }

protected:
    /*! The buffers the subclass works on; set before any of the above is called. */
    void useBuffers(LumStepBuffers *buffers) { m_buffers = buffers; }

private:
    LumStepBuffers *m_buffers = nullptr;
};

#endif

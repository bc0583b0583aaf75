/*
 * Holds the settings common to the codecs, and a codec that passes bytes through unchanged. The
 * base class keeps the device and the framing flags, and derives its buffer tests from the
 * counters that a subclass reports. In the pass-through filter both directions share copy(), which
 * moves bytes between the caller's two buffers. The caller must set both buffers before a step and
 * again when one is used up.
 */
#include "lumfilterbase.h"
#include "lumnonefilter_p.h"

#include <QIODevice>

#include <cstring>

class LumFilterBasePrivate
{
public:
    LumFilterBase::FilterFlags flags = LumFilterBase::HeadersOn;
    QIODevice *device = nullptr;
    bool autoDelete = false;
};

LumFilterBase::LumFilterBase()
    : d(new LumFilterBasePrivate)
{
}

LumFilterBase::~LumFilterBase()
{
    if (d->autoDelete) {
        delete d->device;
    }
    delete d;
}

void LumFilterBase::setDevice(QIODevice *device, bool autoDelete)
{
    // A device set earlier is not deleted here; the destructor deals only with the last one.
    d->device = device;
    d->autoDelete = autoDelete;
}

QIODevice *LumFilterBase::device()
{
    return d->device;
}

void LumFilterBase::setFilterFlags(FilterFlags flags)
{
    d->flags = flags;
}

LumFilterBase::FilterFlags LumFilterBase::filterFlags() const
{
    return d->flags;
}

bool LumFilterBase::terminate()
{
    return true;
}

void LumFilterBase::reset()
{
}

bool LumFilterBase::inBufferEmpty() const
{
    // Calls the virtual counter, so a subclass need not override this test.
    return inputRemaining() == 0;
}

bool LumFilterBase::outBufferFull() const
{
    return outputRemaining() == 0;
}

void LumFilterBase::virtual_hook(int, void *)
{
}

// --- LumNoneFilter -----------------------------------------------------------

class LumNoneFilterPrivate
{
public:
    int mode = 0;
    // Each counter moves together with its pointer below, which points at the next byte to read or
    // write.
    uint outputLeft = 0;
    uint inputLeft = 0;
    const char *input = nullptr;
    char *output = nullptr;
};

LumNoneFilter::LumNoneFilter()
    : d(new LumNoneFilterPrivate)
{
}

LumNoneFilter::~LumNoneFilter()
{
    delete d;
}

bool LumNoneFilter::openStream(int mode)
{
    d->mode = mode;
    return true;
}

int LumNoneFilter::streamMode()
{
    return d->mode;
}

bool LumNoneFilter::terminate()
{
    return true;
}

void LumNoneFilter::reset()
{
}

bool LumNoneFilter::checkHeader()
{
    return true;
}

bool LumNoneFilter::putHeader(const QByteArray &)
{
    return true;
}

void LumNoneFilter::setOutputBuffer(char *data, uint maxLength)
{
    d->output = data;
    d->outputLeft = maxLength;
}

void LumNoneFilter::setInputBuffer(const char *data, uint size)
{
    d->input = data;
    d->inputLeft = size;
}

uint LumNoneFilter::inputRemaining() const
{
    return d->inputLeft;
}

uint LumNoneFilter::outputRemaining() const
{
    return d->outputLeft;
}

LumFilterBase::StepResult LumNoneFilter::copy()
{
    // Empty input is the only sign of the end. The call that copies the last byte still returns
    // StepOk; the next one returns StepEnd.
    if (d->inputLeft == 0) {
        return StepEnd;
    }
    const uint n = qMin(d->inputLeft, d->outputLeft);
    // With the output full nothing is copied and StepOk asks for more space. For 10 bytes and 4
    // free, 4 are copied and 6 wait.
    if (n > 0) {
        std::memcpy(d->output, d->input, n);
        d->output += n;
        d->input += n;
        d->outputLeft -= n;
        d->inputLeft -= n;
    }
    return StepOk;
}

LumFilterBase::StepResult LumNoneFilter::decodeStep()
{
    return copy();
}

LumFilterBase::StepResult LumNoneFilter::encodeStep(bool)
{
    // The finish flag makes no difference, as there is no trailer to write.
    return copy();
}

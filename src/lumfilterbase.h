#ifndef LUMFILTERBASE_H
#define LUMFILTERBASE_H

#include "lumarchive_export.h"

#include <QByteArray>

QT_BEGIN_NAMESPACE
class QIODevice;
QT_END_NAMESPACE

class LumFilterBasePrivate;

/**
 * One streaming codec: turns bytes from an input buffer into bytes in an
 * output buffer, a step at a time, decompressing (mode 1, read only) or
 * compressing (mode 2, write only). The filter owns neither buffer; the
 * driver (LumCompressionDevice, or the 7z code) supplies both and moves the
 * compressed bytes to and from device() itself.
 */
class LUMARCHIVE_EXPORT LumFilterBase
{
public:
    enum StepResult {
        StepOk = 0,   ///< progress; call again with more input or more output space
        StepEnd = 1,  ///< the compressed stream is complete
        StepError = 2 ///< the codec reported an error
    };

    enum FilterFlags {
        HeadersOff = 0, ///< no container header or trailer (e.g. raw deflate)
        HeadersOn = 1,  ///< the format's normal container
        ZlibHeader = 2  ///< zlib framing (gzip filter only)
    };

    LumFilterBase();
    virtual ~LumFilterBase();

    /** The compressed-side device; with @p autoDelete the filter deletes it. */
    void setDevice(QIODevice *device, bool autoDelete = false);
    QIODevice *device();

    void setFilterFlags(FilterFlags flags);
    FilterFlags filterFlags() const;

    virtual bool openStream(int mode) = 0;
    virtual int streamMode() = 0;
    virtual bool terminate();
    virtual void reset();
    virtual bool checkHeader() = 0;
    virtual bool putHeader(const QByteArray &fileName) = 0;
    virtual void setOutputBuffer(char *data, uint maxLength) = 0;
    virtual void setInputBuffer(const char *data, uint size) = 0;
    virtual bool inBufferEmpty() const;
    virtual uint inputRemaining() const = 0;
    virtual bool outBufferFull() const;
    virtual uint outputRemaining() const = 0;
    virtual StepResult decodeStep() = 0;
    virtual StepResult encodeStep(bool finish) = 0;

protected:
    virtual void virtual_hook(int id, void *data);

private:
    Q_DISABLE_COPY(LumFilterBase)
    LumFilterBasePrivate *const d;
};

#endif

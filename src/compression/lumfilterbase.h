#ifndef LUMFILTERBASE_H
#define LUMFILTERBASE_H

#include "lumarchive_export.h"

#include <QByteArray>

QT_BEGIN_NAMESPACE
class QIODevice;
QT_END_NAMESPACE

class LumFilterBasePrivate;

/*!
 * One streaming codec: turns bytes from an input buffer into bytes in an
 * output buffer, a step at a time, decompressing (mode 1, read only) or
 * compressing (mode 2, write only). The filter owns neither buffer; the
 * driver (LumCompressionDevice, or the 7z code) supplies both and moves the
 * compressed bytes to and from device() itself.
 */
class LUMARCHIVE_EXPORT LumFilterBase
{
public:
    /*! What one decodeStep() or encodeStep() achieved. */
    enum StepResult {
        StepOk = 0, //!< progress; call again with more input or more output space
        StepEnd = 1, //!< the compressed stream is complete
        StepError = 2 //!< the codec reported an error
    };

    /*! The container framing a filter expects or produces; only gzip reads it. */
    enum FilterFlags {
        HeadersOff = 0, //!< no container header or trailer (e.g. raw deflate)
        HeadersOn = 1, //!< the format's normal container
        ZlibHeader = 2 //!< zlib framing (gzip filter only)
    };

    /*! An inactive filter: flags HeadersOn, no device, streamMode() 0. */
    LumFilterBase();
    /*! Deletes the device if it was set with auto-delete. */
    virtual ~LumFilterBase();

    /*! The compressed-side device; with \a autoDelete the filter deletes it. */
    void setDevice(QIODevice *device, bool autoDelete = false);
    /*! The device set with setDevice(), or null. */
    QIODevice *device();

    /*! Sets the framing to \a flags; takes effect at the next openStream(). */
    void setFilterFlags(FilterFlags flags);
    /*! The framing; HeadersOn unless changed. */
    FilterFlags filterFlags() const;

    /*!
     * Prepares the codec for a new stream: \a mode 1 (QIODevice::ReadOnly)
     * decompresses, 2 (QIODevice::WriteOnly) compresses. Input not yet consumed
     * is dropped. Returns false for another mode or when the codec cannot be
     * set up; streamMode() then keeps the previous mode.
     */
    virtual bool openStream(int mode) = 0;
    /*! The mode of the last successful openStream(); 0 before any. */
    virtual int streamMode() = 0;
    /*! Releases the codec's resources; false when the codec reports a failure. */
    virtual bool terminate();
    /*! Makes the codec ready for a new stream from its start, in the current mode. */
    virtual void reset();
    /*!
     * Called once per stream when decompressing, after the first setInputBuffer()
     * and before the first decodeStep(); may inspect the input. Informational.
     */
    virtual bool checkHeader() = 0;
    /*!
     * Called once per stream when compressing, before the first encodeStep(): a
     * format with a header of its own writes it to the output buffer (gzip
     * records \a fileName in it).
     */
    virtual bool putHeader(const QByteArray &fileName) = 0;
    /*!
     * The next bytes produced go to \a data, at most \a maxLength of them. The
     * buffer stays the caller's and must live until the steps that fill it.
     */
    virtual void setOutputBuffer(char *data, uint maxLength) = 0;
    /*!
     * The next bytes consumed come from the \a size bytes at \a data (null and
     * 0 empty the input). The buffer stays the caller's.
     */
    virtual void setInputBuffer(const char *data, uint size) = 0;
    /*! True when inputRemaining() is 0. */
    virtual bool inBufferEmpty() const;
    /*! Bytes of the current input not consumed yet. */
    virtual uint inputRemaining() const = 0;
    /*! True when outputRemaining() is 0. */
    virtual bool outBufferFull() const;
    /*! Free bytes left in the current output buffer. */
    virtual uint outputRemaining() const = 0;
    /*! Decompresses as far as the input and the output space allow. */
    virtual StepResult decodeStep() = 0;
    /*!
     * Compresses as far as the buffers allow. With \a finish no more input
     * follows: the codec completes the stream and returns StepEnd once all of
     * it, trailer included, is in the output buffer.
     */
    virtual StepResult encodeStep(bool finish) = 0;

protected:
    /*! Reserved for extensions that keep binary compatibility; does nothing. */
    virtual void virtual_hook(int id, void *data);

private:
    Q_DISABLE_COPY(LumFilterBase)
    LumFilterBasePrivate *const d;
};

#endif

#ifndef LUMGZIPFILTER_P_H
#define LUMGZIPFILTER_P_H

#include "lumfilterbase.h"

class LumGzipFilterPrivate;

/*!
 * Gzip (one or several members), zlib-wrapped and raw deflate through zlib.
 * Reading data without the gzip magic passes it through unchanged; with
 * HeadersOff it is the raw deflate codec of zip.
 */
class LumGzipFilter : public LumFilterBase
{
public:
    LumGzipFilter();
    ~LumGzipFilter() override;

    bool openStream(int mode) override;
    int streamMode() override;
    bool terminate() override;
    void reset() override;
    bool checkHeader() override;
    bool putHeader(const QByteArray &fileName) override;
    void setOutputBuffer(char *data, uint maxLength) override;
    void setInputBuffer(const char *data, uint size) override;
    uint inputRemaining() const override;
    uint outputRemaining() const override;
    StepResult decodeStep() override;
    StepResult encodeStep(bool finish) override;

    /*! zlib's compression level (-1 default, 0..9) for the next openStream(). */
    void setLevel(int level);
    /*! The compression level; -1 (zlib's default) unless set. */
    int level() const;

private:
    Q_DISABLE_COPY(LumGzipFilter)
    StepResult passThrough();
    LumGzipFilterPrivate *const d;
};

#endif

#ifndef LUMZSTDFILTER_P_H
#define LUMZSTDFILTER_P_H

#include "lumfilterbase.h"

class LumZstdFilterPrivate;

/*! Zstd frames through libzstd with its default parameters. */
class LumZstdFilter : public LumFilterBase
{
public:
    LumZstdFilter();
    ~LumZstdFilter() override;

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

    /*!
     * Compresses with libzstd's own \a workers (0: on the caller's thread)
     * and jobs of \a jobSize bytes, from the next openStream() on. With one
     * or more workers the bytes depend only on the data and the job size.
     */
    void setWorkers(int workers, int jobSize);

private:
    Q_DISABLE_COPY(LumZstdFilter)
    LumZstdFilterPrivate *const d;
};

#endif

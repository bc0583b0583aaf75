/*
 * Declares the filter for data that needs no codec, so that callers can drive it through the same
 * LumFilterBase calls as a compressing one.
 */
#ifndef LUMNONEFILTER_P_H
#define LUMNONEFILTER_P_H

#include "lumfilterbase.h"

class LumNoneFilterPrivate;

/*! Pass-through filter: copies bytes unchanged in both directions. */
class LumNoneFilter : public LumFilterBase
{
public:
    LumNoneFilter();
    ~LumNoneFilter() override;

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

private:
    Q_DISABLE_COPY(LumNoneFilter)
    StepResult copy();
    /* The pointer is fixed at construction and copying is disabled, so two filters cannot end up
       sharing one state. */
    LumNoneFilterPrivate *const d;
};

#endif

#ifndef LUMBZIP2FILTER_P_H
#define LUMBZIP2FILTER_P_H

#include "lumfilterbase.h"

class LumBzip2FilterPrivate;

/*! Bzip2 streams through libbzip2; the library handles the stream header itself. */
class LumBzip2Filter : public LumFilterBase
{
public:
    LumBzip2Filter();
    ~LumBzip2Filter() override;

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

    /*! The block size level (1..9, in 100 kB) the encoder uses. */
    int level() const;

private:
    Q_DISABLE_COPY(LumBzip2Filter)
    LumBzip2FilterPrivate *const d;
};

#endif

#ifndef LUMXZFILTER_P_H
#define LUMXZFILTER_P_H

#include "lumfilterbase.h"

class LumXzFilterPrivate;

/**
 * Xz and legacy lzma through liblzma. openStream() decodes either container
 * (detected) and encodes xz; openCodec() also opens the raw codings of 7z.
 */
// Exported for the tests and fuzz targets, which drive the raw codings directly.
class LUMARCHIVE_EXPORT LumXzFilter : public LumFilterBase
{
public:
    enum XzMethod : quint32 {
        AutoContainer = 0, ///< xz or lzma-alone container (decoding), xz (encoding)
        RawLzma = 1,       ///< LZMA1, 5 property bytes; decoding only
        RawLzma2 = 2,      ///< LZMA2, 1 property byte when decoding; preset 6 when encoding
        RawBcjLzma = 3,    ///< x86 BCJ then LZMA1; the 5 property bytes are optional; decoding only
        RawBcjLzma2 = 4    ///< x86 BCJ then LZMA2, 1 property byte; decoding only
    };

    LumXzFilter();
    ~LumXzFilter() override;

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

protected:
    void virtual_hook(int id, void *data) override;

public:
    /**
     * Opens the codec for @p mode (1 decode, 2 encode) with @p method, one of
     * XzMethod; @p properties are the coder's property bytes as
     * lzma_properties_decode() expects them. Drops unconsumed input.
     */
    virtual bool openCodec(int mode, uint method, const QByteArray &properties);

private:
    Q_DISABLE_COPY(LumXzFilter)
    LumXzFilterPrivate *const d;
};

#endif

#ifndef LUMLZWFILTER_P_H
#define LUMLZWFILTER_P_H

#include "lumarchive_export.h"
#include "lumbufferfilter_p.h"

#include <memory>

struct LumLzwFilterPrivate;

/*!
 * Decodes the .Z format of compress: LZW with codes of 9 to 16 bits, in
 * block mode (code 256 clears the table) or not. The format has no end
 * marker: the stream ends with its input, which the driver tells by a
 * decodeStep() without input left.
 */
class LUM_AUTOTEST_EXPORT LumLzwFilter : public LumBufferFilter
{
public:
    LumLzwFilter();
    ~LumLzwFilter() override;

    bool openStream(int mode) override;
    int streamMode() override;
    void reset() override;
    bool putHeader(const QByteArray &fileName) override;
    StepResult decodeStep() override;
    StepResult encodeStep(bool finish) override;

private:
    Q_DISABLE_COPY(LumLzwFilter)
    std::unique_ptr<LumLzwFilterPrivate> d;
};

#endif

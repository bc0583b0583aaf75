#ifndef LUMDEFLATE64_P_H
#define LUMDEFLATE64_P_H

#include "lumarchive_export.h"
#include "lumbufferfilter_p.h"

#include <QtGlobal>

#include <memory>

/*!
 * Decodes Deflate64, deflate with a 64 KiB window: length code 285 takes
 * 16 extra bits (lengths up to 65538) and distance codes 30 and 31 reach
 * back 64 KiB. zlib does not read it; zip (method 9) and 7z store it.
 */
class LUM_AUTOTEST_EXPORT LumDeflate64Filter : public LumBufferFilter
{
public:
    LumDeflate64Filter();
    ~LumDeflate64Filter() override;

    bool openStream(int mode) override;
    int streamMode() override;
    void reset() override;
    StepResult decodeStep() override;
    StepResult encodeStep(bool finish) override;

private:
    Q_DISABLE_COPY(LumDeflate64Filter)
    struct State;
    std::unique_ptr<State> m_state;
    int m_mode = 0;
};

#endif

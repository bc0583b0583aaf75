#ifndef LUMPPMD8_P_H
#define LUMPPMD8_P_H

#include "lumarchive_export.h"
#include "lumbufferfilter_p.h"
#include "lumstatus_p.h"

#include <QCoreApplication>

#include <memory>

/*!
 * PPMd variant I revision 1 decoding, as zip stores it (method 98): a
 * 2-byte little-endian word (order - 1 in bits 0-3, model size in MiB - 1
 * in bits 4-11, restore method in bits 12-15), then the data, coded with
 * a carry-less range coder. Decoding stops after the unpack size; where
 * none is given, at the end mark that 7-Zip writes after the data. A full
 * model restarts (restore method 0) or is cut down (1).
 */
class LUM_AUTOTEST_EXPORT LumPpmd8Filter : public LumBufferFilter, public LumStatusSource
{
    Q_DECLARE_TR_FUNCTIONS(LumPpmd8Filter)

public:
    /*!
     * The model size in bytes that the header word \a word names; 0 when
     * the word is not one this decoder takes.
     */
    static quint32 memorySize(quint16 word);

    /*!
     * A decoder of \a unpackSize bytes (negative: up to the end mark)
     * whose model takes at most \a memoryLimit bytes (negative: no limit).
     */
    explicit LumPpmd8Filter(qint64 unpackSize, qint64 memoryLimit = -1);
    ~LumPpmd8Filter() override;

    bool openStream(int mode) override;
    int streamMode() override;
    void reset() override;
    StepResult decodeStep() override;
    StepResult encodeStep(bool finish) override;
    /*! Why decoding failed where that is not damage: a model above the limit. */
    LumStatus status() const override;

private:
    Q_DISABLE_COPY(LumPpmd8Filter)
    struct State;
    std::unique_ptr<State> m_state;
};

#endif

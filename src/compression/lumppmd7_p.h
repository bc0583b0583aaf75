#ifndef LUMPPMD7_P_H
#define LUMPPMD7_P_H

#include "lumarchive_export.h"
#include "lumbufferfilter_p.h"

#include <QByteArray>

#include <memory>

/*!
 * PPMd variant H (Dmitry Shkarin's PPM model with SEE and binary contexts)
 * with the 7z range coder, both ways, as 7z stores it (coder 03 04 01).
 * The properties are 5 bytes: the model order (2..64), then the model
 * size in bytes (32-bit little endian). The stream has no end of its own:
 * decoding stops after the unpack size, or at an end mark.
 */
class LUM_AUTOTEST_EXPORT LumPpmd7Filter : public LumBufferFilter
{
public:
    /*! The 5 property bytes of \a order and \a memorySize. */
    static QByteArray properties(int order, quint32 memorySize);
    /*! The model size that \a properties name; 0 when they are not valid. */
    static quint32 memorySize(const QByteArray &properties);

    /*!
     * A filter for \a properties (the encoder takes order 6 and 16 MiB when
     * they are empty) that decodes \a unpackSize bytes (-1: up to an end mark).
     */
    LumPpmd7Filter(const QByteArray &properties, qint64 unpackSize);
    ~LumPpmd7Filter() override;

    /*! False when the properties are not valid. */
    bool isValid() const;

    bool openStream(int mode) override;
    int streamMode() override;
    void reset() override;
    StepResult decodeStep() override;
    StepResult encodeStep(bool finish) override;

private:
    Q_DISABLE_COPY(LumPpmd7Filter)
    struct State;
    std::unique_ptr<State> m_state;
};

#endif

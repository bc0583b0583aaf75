#ifndef LUMLZ4FILTER_P_H
#define LUMLZ4FILTER_P_H

#include "lumcodecs_p.h"
#include "lumparallel_p.h"
#include "lumfilterbase.h"

#include <memory>

class LumLz4FilterPrivate;

/*!
 * LZ4 frames through liblz4, as the lz4 tool writes them: 4 MiB blocks,
 * each on its own, and a checksum of the content. Decoding takes frames in
 * a row, skippable frames included; each frame ends a stream.
 */
class LumLz4Filter : public LumFilterBase
{
public:
    LumLz4Filter();
    ~LumLz4Filter() override;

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
    Q_DISABLE_COPY(LumLz4Filter)
    std::unique_ptr<LumLz4FilterPrivate> d;
};

namespace LumCodecs {
/*! The input size of one frame when writing in parallel. */
constexpr qint64 Lz4FrameInput = 4 << 20;
} // namespace LumCodecs

/*! \a block as one frame of its own, in \a buffer: a job of LumBlockPipeline. */
LumBlockPipeline::Result lumLz4Frame(const QByteArray &block, QByteArray buffer);

#endif

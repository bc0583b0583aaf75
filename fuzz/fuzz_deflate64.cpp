// Decodes the input as Deflate64 through the codec table's filter, in
// small steps of input and output so that every point where the input can
// end inside a symbol or a block header is reached.
//
// Seeds in corpus/fuzz_deflate64/ are the raw streams of members that
// 7zz a -tzip -mm=Deflate64 wrote of a short text, of 2000 bytes of noise
// repeated 40000 bytes on, and of a 70000-byte run, each after the byte
// 0x85 that picks the steps.

#include "fuzzcommon.h"
#include "lumcodecs_p.h"

#include <cstdint>
#include <memory>

namespace {
constexpr qint64 OutputCap = 4 << 20;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    std::unique_ptr<LumFilterBase> filter =
        LumCodecs::makeFilter(LumCodecs::codec(LumCodecs::Codec::RawDeflate64), LumCodecs::FilterSettings());
    // The first byte picks the step sizes.
    const uint inStep = 1 + data[0] % 64 * 97;
    const uint outStep = 1 + data[0] / 64 * 20000;
    LumFuzz::decodeInSteps(filter.get(), reinterpret_cast<const char *>(data + 1), uint(size - 1), inStep, outStep,
                           OutputCap);
    return 0;
}

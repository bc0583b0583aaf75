// Decodes the input as PPMd (variant H, the 7z range coder) through the
// codec table's filter: the first byte gives the order (2..64) and the
// step sizes, the model is 1 MiB so that it fills up and starts again, and
// the rest is the stream, given in small steps of input and output.
//
// Seeds in corpus/fuzz_ppmd/ are the packed streams of archives that
// 7zz a -m0=PPMd:o=6:mem=1m wrote of a short text, and -m0=PPMd:o=32:mem=1m
// of 3000 bytes of noise followed by text, each after a first byte that
// gives its order (and the packed header left behind it).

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
    LumCodecs::FilterSettings settings;
    settings.properties = QByteArray(1, char(2 + data[0] % 63)) + QByteArray::fromHex("00001000");
    std::unique_ptr<LumFilterBase> filter = LumCodecs::makeFilter(LumCodecs::codec(LumCodecs::Codec::Ppmd7), settings);
    if (!filter) {
        return 0;
    }
    const uint inStep = 1 + (data[0] >> 6) * 3000;
    const uint outStep = 1 + (data[0] & 0x20) * 500;
    LumFuzz::decodeInSteps(filter.get(), reinterpret_cast<const char *>(data + 1), uint(size - 1), inStep, outStep,
                           OutputCap);
    return 0;
}

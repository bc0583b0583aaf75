// Decodes the input as a zip PPMd member (variant I) through the codec
// table's filter: the first byte gives the step sizes and whether the
// size is known (2 MiB) or the end mark ends it, then comes the member,
// its word's model size forced to 1 MiB so that the model fills up and
// starts again or is cut off; it decodes to at most 2 MiB, given in small
// steps of input and output.
//
// Seeds in corpus/fuzz_ppmd8/ are the members that 7zz a -tzip -mm=PPMd
// wrote of text: -mmem=1m -mo=16 (restarting) and -mmem=1m -mo=16 -mx=9
// (cut off), -mo=2 of a run of one letter, and the shortest members (empty
// and one byte), each after a first byte that gives the steps.

#include "fuzzcommon.h"
#include "lumcodecs_p.h"

#include <cstdint>
#include <memory>

namespace {
constexpr qint64 OutputCap = 2 << 20;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3) {
        return 0;
    }
    LumCodecs::FilterSettings settings;
    settings.unpackSize = data[0] & 0x10 ? -1 : OutputCap;
    settings.memoryLimit = 1 << 20;
    std::unique_ptr<LumFilterBase> filter = LumCodecs::makeFilter(LumCodecs::codec(LumCodecs::Codec::Ppmd8), settings);
    if (!filter) {
        return 0;
    }
    QByteArray member(reinterpret_cast<const char *>(data + 1), int(size - 1));
    member[0] = char(member[0] & 0x0F);
    member[1] = char(member[1] & 0xF0);
    const uint inStep = 1 + (data[0] >> 6) * 3000;
    const uint outStep = 1 + (data[0] & 0x20) * 500;
    LumFuzz::decodeInSteps(filter.get(), member.constData(), uint(member.size()), inStep, outStep, OutputCap);
    return 0;
}

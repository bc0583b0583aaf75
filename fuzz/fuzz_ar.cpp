/*
 * Passes the fuzzer's bytes, unchanged, to LumAr through the shared fuzzArchive.
 */
#include "fuzzcommon.h"

#include <lumar.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return LumFuzz::fuzzArchive<LumAr>(data, size);
}

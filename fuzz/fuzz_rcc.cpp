#include "fuzzcommon.h"

#include <lumrcc.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return LumFuzz::fuzzArchive<LumRcc>(data, size);
}

#include "fuzzcommon.h"

#include <lumzip.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return LumFuzz::fuzzArchive<LumZip>(data, size);
}

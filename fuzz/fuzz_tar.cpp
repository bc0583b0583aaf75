#include "fuzzcommon.h"

#include <lumtar.h>

// Plain tar on a buffer: the reader's header walk, long names, pax
// records and base-256 numbers.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return LumFuzz::fuzzArchive<LumTar>(data, size);
}

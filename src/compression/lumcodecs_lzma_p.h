#ifndef LUMCODECS_LZMA_P_H
#define LUMCODECS_LZMA_P_H

// What the codecs that drive liblzma share, apart from lumcodecs_p.h so
// that only they see liblzma's header.

#include "lumxzfilter_p.h"

#include <lzma.h>

namespace LumCodecs {

/*!
 * Fills \a options from liblzma's preset of \a settings, with what
 * \a settings change; false for a preset liblzma lacks.
 */
bool presetOptions(const LumLzmaEncoderOptions &settings, lzma_options_lzma *options);

/*! What liblzma's \a r means to a filter's driver. */
LumFilterBase::StepResult stepResult(lzma_ret r);

} // namespace LumCodecs

#endif

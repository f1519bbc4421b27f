#ifndef PLOVER_PNG_ENCODER_H
#define PLOVER_PNG_ENCODER_H

#include <cstdint>
#include <cstdio>

#include "dib_view.h"

namespace plover {

// Encodes the picture as PNG into `out` with the options of `mode`; a PLOVER_* result.
int32_t EncodePng(FILE* out, const DibView& dib, int32_t mode);

}  // namespace plover

#endif

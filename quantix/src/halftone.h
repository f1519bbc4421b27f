#ifndef QUANTIX_HALFTONE_H
#define QUANTIX_HALFTONE_H

#include <array>
#include <cstdint>

namespace quantix {

extern const std::array<uint32_t, 256> kHalftoneColors;

}  // namespace quantix

#endif  // QUANTIX_HALFTONE_H

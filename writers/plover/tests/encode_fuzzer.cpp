// Feeds arbitrary pictures to EncodePNGFile2.
#include "encode_fuzz.h"
#include "plover.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return writers_fuzz::EncodeOneInput(data, size, EncodePNGFile2, ".png", PLOVER_MAX_DIMENSION);
}

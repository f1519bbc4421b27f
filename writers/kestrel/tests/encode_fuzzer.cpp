// Feeds arbitrary pictures to EncodeJPEGFile2.
#include "encode_fuzz.h"
#include "kestrel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return writers_fuzz::EncodeOneInput(data, size, EncodeJPEGFile2, ".jpg", KESTREL_MAX_DIMENSION);
}

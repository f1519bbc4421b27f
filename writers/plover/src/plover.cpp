#include "plover.h"

#include "dib_view.h"
#include "png_encoder.h"
#include "staged_file.h"

namespace {

int32_t WriteStaged(const plover::DibView& dib, const char* target, int32_t mode) {
  writers::StagedFile file(target, "plover");
  if (!file.Open()) return PLOVER_ERR_CREATE;
  const int32_t encoded = plover::EncodePng(file.Stream(), dib, mode);
  if (encoded != PLOVER_OK) return encoded;
  switch (file.Commit()) {
    case writers::StagedFile::Outcome::kDone: return PLOVER_OK;
    case writers::StagedFile::Outcome::kWriteFailed: return PLOVER_ERR_WRITE;
    case writers::StagedFile::Outcome::kRenameFailed: return PLOVER_ERR_REPLACE;
  }
  return PLOVER_ERR_WRITE;
}

}  // namespace

extern "C" PLOVER_EXPORT int32_t WINAPI EncodePNGFile2(const void* header, const void* bits,
                                                       const char* target, int32_t mode) {
  if (!header || !bits || !target || !*target) return PLOVER_ERR_ARGUMENT;
  // Only allocation can throw here, and nothing may escape into a C caller.
  try {
    plover::DibView dib;
    const int32_t checked = plover::ReadDib(header, bits, dib);
    if (checked != PLOVER_OK) return checked;
    return WriteStaged(dib, target, mode);
  } catch (...) {
    return PLOVER_ERR_MEMORY;
  }
}

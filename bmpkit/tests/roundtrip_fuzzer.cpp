// Any input: validation, loading and saving must agree with one another and never crash.
// A picture that loads is saved, loaded back and must come back byte for byte.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "bmpkit.h"
#include "vistelle_platform.h"

namespace {

struct ScratchFiles {
  std::string folder;
  std::string input;
  std::string output;

  ScratchFiles() {
    std::string pattern = (std::filesystem::temp_directory_path() / "bmpkit-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    folder = pattern;
    input = folder + "/input.bmp";
    output = folder + "/output.bmp";
  }
  ~ScratchFiles() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

const ScratchFiles& scratch() {
  static ScratchFiles files;
  return files;
}

void check(bool condition) {
  if (!condition) __builtin_trap();
}

void writeInput(const uint8_t* data, size_t size) {
  std::FILE* file = std::fopen(scratch().input.c_str(), "wb");
  check(file != nullptr);
  check(size == 0 || std::fwrite(data, 1, size, file) == size);
  check(std::fclose(file) == 0);
}

bool sameBlocks(const SplitDib& a, const SplitDib& b) {
  const size_t header_size = LocalSize(a.header);
  const size_t bits_size = LocalSize(a.bits);
  return LocalSize(b.header) == header_size && LocalSize(b.bits) == bits_size &&
         std::memcmp(a.header, b.header, header_size) == 0 && std::memcmp(a.bits, b.bits, bits_size) == 0;
}

void saveAndReload(const SplitDib& loaded) {
  const char* output = scratch().output.c_str();
  check(SaveBITMAPFILE(output, &loaded) == BMPKIT_SAVE_OK);
  const int32_t kind = IsRealBITMAPFILE(output);
  check(kind >= 1 && kind <= 32);
  SplitDib again{};
  check(LoadBITMAPFILE(output, &again) == BMPKIT_LOAD_OK);
  check(sameBlocks(loaded, again));
  LocalFree(again.header);
  LocalFree(again.bits);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  writeInput(data, size);
  const char* input = scratch().input.c_str();
  const int32_t kind = IsRealBITMAPFILE(input);
  SplitDib loaded{};
  const int32_t result = LoadBITMAPFILE(input, &loaded);
  check(result >= BMPKIT_LOAD_OK && result <= BMPKIT_LOAD_NO_MEMORY);
  if (kind < 1 || kind > 32) check(result == BMPKIT_LOAD_NOT_LOADABLE);
  if (result != BMPKIT_LOAD_OK) {
    check(loaded.header == nullptr && loaded.bits == nullptr);
    return 0;
  }
  check(LocalFlags(loaded.header) != LMEM_INVALID_HANDLE && LocalFlags(loaded.bits) != LMEM_INVALID_HANDLE);
  saveAndReload(loaded);
  LocalFree(loaded.header);
  LocalFree(loaded.bits);
  return 0;
}

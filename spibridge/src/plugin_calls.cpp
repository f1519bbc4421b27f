// The eight guarded plug-in calls. Each checks a memory source, then the entry address, and
// only then enters the guard, so that a refused call never touches the plug-in.
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "memory_source.h"
#include "regular_file.h"
#include "spibridge.h"

namespace {

// The guard's fault value: no plug-in result (an int32_t) can take it, so a fault is told
// apart from a plug-in that itself returns SPIBRIDGE_FAULT.
constexpr intptr_t kFaulted = INTPTR_MIN;
// The bits of the GetFile flag that the plug-in receives.
constexpr uint32_t kGetFileFlagBits = SPI_SOURCE_MASK | SPI_DEST_MASK;

template <class Call>
intptr_t Guarded(Call&& call) {
  return VpGuarded(kFaulted, [&] { return static_cast<intptr_t>(call()); });
}

int32_t ResultOf(intptr_t guarded) {
  return guarded == kFaulted ? SPIBRIDGE_FAULT : static_cast<int32_t>(guarded);
}

bool IsMemorySource(uint32_t flag) { return (flag & SPI_SOURCE_MASK) != 0; }

// What the plug-in receives as its source: the file name as given, or the parsed address of
// the memory image; nothing for a memory image at address 0.
std::optional<const char*> ResolveSource(const char* text, uint32_t flag) {
  if (!IsMemorySource(flag)) return text;
  const uintptr_t address = spibridge::ParseMemorySource(text);
  if (address == 0) return std::nullopt;
  return reinterpret_cast<const char*>(address);
}

// The platform's callback that always says "go on": a worker answers it without a round trip.
SpiProgressCallback OrAlwaysContinue(SpiProgressCallback progress) {
  return progress ? progress : VpContinueProgress;
}

// The common frame: source check, entry check, guarded call. `call` receives the source.
template <class Entry, class Call>
int32_t SourcedCall(Entry entry, const char* text, uint32_t flag, Call&& call) {
  const std::optional<const char*> source = ResolveSource(text, flag);
  if (!source) return SPIBRIDGE_BAD_SOURCE;
  if (!entry) return SPIBRIDGE_NO_ENTRY;
  return ResultOf(Guarded([&] { return call(*source); }));
}

// The first bytes of the file named by `name`, up to the retry limit.
struct RetryImage {
  std::vector<char> buffer = std::vector<char>(SPIBRIDGE_RETRY_READ_LIMIT);
  size_t size = 0;
};

std::optional<RetryImage> ReadRetryImage(const char* name) {
  spibridge::FilePtr file = spibridge::OpenRegularFile(name);
  if (!file) return std::nullopt;
  RetryImage image;
  image.size = spibridge::ReadUpTo(file.get(), image.buffer.data(), image.buffer.size());
  return image;
}

// After a failed memory-source call the source text is tried as a file name once more; its
// bytes go to the plug-in as a memory image, the one form in which that call can succeed.
int32_t GetPictureInfoRetry(SpiGetPictureInfoFn entry, const char* buf, int32_t first_result,
                            SpiPictureInfo* info) {
  // The image lives in this frame, outside the guard, so a fault in the plug-in cannot leak it.
  const std::optional<RetryImage> image = ReadRetryImage(buf);
  if (!image) return first_result;
  const auto size = static_cast<intptr_t>(image->size);
  return ResultOf(Guarded([&] { return entry(image->buffer.data(), size, SPI_SOURCE_MEMORY, info); }));
}

// GetPicture and GetPreview share their arguments. (Called directly, not through the exported
// names, which a plug-in in the same process may also define.)
int32_t PictureCall(SpiGetPictureFn entry, const char* buf, intptr_t len, uint32_t flag, HLOCAL* info_handle,
                    HLOCAL* bits_handle, SpiProgressCallback progress, intptr_t user_value) {
  return SourcedCall(entry, buf, flag, [&](const char* source) {
    return entry(source, len, flag, info_handle, bits_handle, OrAlwaysContinue(progress), user_value);
  });
}

}  // namespace

extern "C" {

SPIBRIDGE_EXPORT int32_t WINAPI GetPluginInfo(SpiGetPluginInfoFn entry, int32_t info_number, char* buffer,
                                              int32_t buffer_length) {
  if (!entry) return SPIBRIDGE_NO_ENTRY;
  return ResultOf(Guarded([&] { return entry(info_number, buffer, buffer_length); }));
}

SPIBRIDGE_EXPORT int32_t WINAPI IsSupported(SpiIsSupportedFn entry, const char* file_name, uintptr_t word) {
  if (!entry) return SPIBRIDGE_NO_ENTRY;
  if (!file_name || !*file_name || word >= SPIBRIDGE_FIRST_ADDRESS) return 0;
  unsigned char head[SPIBRIDGE_HEAD_SIZE] = {};
  {
    spibridge::FilePtr file = spibridge::OpenRegularFile(file_name);
    if (!file) return 0;
    spibridge::ReadUpTo(file.get(), head, sizeof head);
  }
  const intptr_t answer = Guarded([&] { return entry(file_name, head); });
  if (answer == kFaulted) return SPIBRIDGE_FAULT;
  return answer != 0 ? 1 : 0;
}

SPIBRIDGE_EXPORT int32_t WINAPI GetPictureInfo(SpiGetPictureInfoFn entry, const char* buf, intptr_t len,
                                               uint32_t flag, SpiPictureInfo* info) {
  const std::optional<const char*> source = ResolveSource(buf, flag);
  if (!source) return SPIBRIDGE_BAD_SOURCE;
  if (!entry) return SPIBRIDGE_NO_ENTRY;
  const intptr_t first = Guarded([&] { return entry(*source, len, flag, info); });
  if (first == kFaulted) return SPIBRIDGE_FAULT;
  if (first == SPI_OK || !IsMemorySource(flag)) return static_cast<int32_t>(first);
  return GetPictureInfoRetry(entry, buf, static_cast<int32_t>(first), info);
}

SPIBRIDGE_EXPORT int32_t WINAPI GetPicture(SpiGetPictureFn entry, const char* buf, intptr_t len, uint32_t flag,
                                           HLOCAL* info_handle, HLOCAL* bits_handle,
                                           SpiProgressCallback progress, intptr_t user_value) {
  return PictureCall(entry, buf, len, flag, info_handle, bits_handle, progress, user_value);
}

SPIBRIDGE_EXPORT int32_t WINAPI GetPreview(SpiGetPreviewFn entry, const char* buf, intptr_t len, uint32_t flag,
                                           HLOCAL* info_handle, HLOCAL* bits_handle,
                                           SpiProgressCallback progress, intptr_t user_value) {
  return PictureCall(entry, buf, len, flag, info_handle, bits_handle, progress, user_value);
}

SPIBRIDGE_EXPORT int32_t WINAPI GetArchiveInfo(SpiGetArchiveInfoFn entry, const char* buf, intptr_t len,
                                               uint32_t flag, HLOCAL* list_handle) {
  return SourcedCall(entry, buf, flag,
                     [&](const char* source) { return entry(source, len, flag, list_handle); });
}

SPIBRIDGE_EXPORT int32_t WINAPI GetFileInfo(SpiGetFileInfoFn entry, const char* buf, intptr_t len,
                                            const char* member_name, uint32_t flag, SpiFileInfo* info) {
  return SourcedCall(entry, buf, flag,
                     [&](const char* source) { return entry(source, len, member_name, flag, info); });
}

SPIBRIDGE_EXPORT int32_t WINAPI GetFile(SpiGetFileFn entry, const char* src, intptr_t len, char* dest,
                                        uint32_t flag, SpiProgressCallback progress, intptr_t user_value) {
  const std::optional<const char*> source = ResolveSource(src, flag);
  if (!source) return SPIBRIDGE_BAD_SOURCE_GETFILE;
  if (!entry) return SPIBRIDGE_NO_ENTRY;
  const bool to_memory = (flag & SPI_DEST_MASK) != 0;
  HLOCAL slot = nullptr;
  char* destination = to_memory ? reinterpret_cast<char*>(&slot) : dest;
  const intptr_t result = Guarded([&] {
    return entry(*source, len, destination, flag & kGetFileFlagBits, OrAlwaysContinue(progress), user_value);
  });
  if (result == kFaulted) return SPIBRIDGE_FAULT;
  if (to_memory && dest) std::memcpy(dest, &slot, sizeof slot);
  return static_cast<int32_t>(result);
}

}  // extern "C"

// The request frame: the five exports, the checks of a request, the order of the passes and the
// clean-up of one reduction.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "quantix_internal.h"

namespace quantix {
namespace {

constexpr uint64_t kTargetFileHeaderBytes = 1078;

int32_t WINAPI AlwaysGoOn(int32_t, int32_t, int32_t) { return 1; }

// Builds the request of a flag-taking export; 0 when the flags are valid, else the result.
int32_t RequestFromFlags(uint16_t kind, uint32_t flags, QuantixProgress progress,
                         QuantixRequest& request) {
  request = QuantixRequest{};
  request.sourceKind = kind;
  request.targetKind = kind;
  const uint32_t count = flags & QUANTIX_COLORS_MASK;
  request.colorCount = static_cast<uint16_t>(count != 0 ? count : 256);
  const uint32_t quality = (flags & QUANTIX_QUALITY_MASK) >> 10;
  if (quality == 3) return QUANTIX_INVALID_ARGUMENT;
  request.gridLevel = static_cast<uint16_t>(3 - quality);
  const uint32_t style = (flags & QUANTIX_STYLE_MASK) >> 8;
  if (style == 3) return QUANTIX_INVALID_ARGUMENT;
  request.paletteStyle = static_cast<uint16_t>(style);
  request.progress = progress;
  return QUANTIX_OK;
}

// True when `path` names the very file that `file` has open (by any link or spelling).
bool SameFile(FILE* file, const char* path) {
  struct stat opened;
  struct stat named;
  if (fstat(fileno(file), &opened) != 0 || stat(path, &named) != 0) return false;
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// Opens a source file for reading; null for anything but a regular file, which is checked
// before a read could wait on a named pipe for ever.
FILE* OpenSourceFile(const char* path) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat found;
  FILE* file = nullptr;
  if (fstat(fd, &found) == 0 && S_ISREG(found.st_mode) && fcntl(fd, F_SETFL, 0) == 0) file = fdopen(fd, "rb");
  if (!file) close(fd);
  return file;
}

// Opens the source and target as their kinds say; a null handle means result 6.
void OpenEnds(Context& context, const void* source, void* target) {
  const QuantixRequest& request = context.request;
  if (request.sourceKind == QUANTIX_KIND_FILE) {
    context.fileSource.file = source ? OpenSourceFile(static_cast<const char*>(source)) : nullptr;
    context.sourceHandle = context.fileSource.file ? &context.fileSource : nullptr;
  } else {
    context.sourceHandle = const_cast<void*>(source);
  }
  if (context.sourceHandle == nullptr) return;
  if (request.targetKind == QUANTIX_KIND_FILE) {
    const auto* path = static_cast<const char*>(target);
    // Opening the source's own file for writing would truncate it before it is read.
    const bool refused = path == nullptr || (request.sourceKind == QUANTIX_KIND_FILE &&
                                             SameFile(context.fileSource.file, path));
    // Written under a temporary name and renamed over the target only when the reduction
    // succeeds: a failed or cancelled call leaves an existing file as it was.
    context.fileTarget.staged = refused ? nullptr : VpStageOpen(path, "quantix");
    context.fileTarget.file = VpStageStream(context.fileTarget.staged);
    context.targetHandle = context.fileTarget.file ? &context.fileTarget : nullptr;
  } else {
    context.targetHandle = target;
  }
}

bool InstallCallbacks(QuantixRequest& request) {
  switch (request.sourceKind) {
    case QUANTIX_KIND_MEMORY:
      request.readHeader = MemoryReadHeader;
      request.readLine = MemoryReadLine;
      break;
    case QUANTIX_KIND_FILE:
      request.readHeader = FileReadHeader;
      request.readLine = FileReadLine;
      break;
    case QUANTIX_KIND_OWN:
      if (!request.readHeader || !request.readLine) return false;
      break;
    default:
      return false;
  }
  switch (request.targetKind) {
    case QUANTIX_KIND_MEMORY:
      request.writeHeader = MemoryWriteHeader;
      request.writeLine = MemoryWriteLine;
      break;
    case QUANTIX_KIND_FILE:
      request.writeHeader = FileWriteHeader;
      request.writeLine = FileWriteLine;
      break;
    case QUANTIX_KIND_OWN:
      if (!request.writeHeader || !request.writeLine) return false;
      break;
    default:
      return false;
  }
  if (!request.progress) request.progress = AlwaysGoOn;
  return true;
}

bool RequestValid(QuantixRequest& request) {
  switch (request.paletteStyle) {
    case QUANTIX_PALETTE_ADAPTIVE:
      if (request.colorCount == 0 || request.colorCount > 256) return false;
      break;
    case QUANTIX_PALETTE_HALFTONE:
    case QUANTIX_PALETTE_GREY:
      request.colorCount = 256;
      break;
    default:
      return false;
  }
  return request.gridLevel <= kMaxGridLevel;
}

// False when a line buffer or the 8-bit picture of this size would exceed the block limit.
bool PictureFits(const BITMAPINFOHEADER& header) {
  if (header.biWidth < 1) return true;
  const uint64_t width = static_cast<uint64_t>(header.biWidth);
  if ((width + 2) * 6 > kMaxBlockBytes) return false;
  if (header.biHeight < 1) return true;
  const uint64_t stride = (width + 3) & ~uint64_t{3};
  return stride * static_cast<uint64_t>(header.biHeight) + kTargetFileHeaderBytes <= kMaxBlockBytes;
}

int32_t WriteTargetHeader(Context& context) {
  BITMAPINFOHEADER& info = context.target.info;
  info = context.source;
  info.biPlanes = 1;
  info.biBitCount = 8;
  info.biCompression = BI_RGB;
  info.biSizeImage = ((static_cast<uint32_t>(info.biWidth) + 3) & ~3u) * static_cast<uint32_t>(info.biHeight);
  info.biClrUsed = 0;
  info.biClrImportant = 0;
  return context.request.writeHeader(context.targetHandle, &context.target) ? QUANTIX_OK
                                                                            : QUANTIX_WRITE_FAILED;
}

int32_t RunPasses(Context& context) {
  int32_t result = QUANTIX_OK;
  switch (context.request.paletteStyle) {
    case QUANTIX_PALETTE_ADAPTIVE:
      result = CountingPass(context);
      if (result != QUANTIX_OK) return result;
      BuildAdaptivePalette(context);
      break;
    case QUANTIX_PALETTE_HALFTONE:
      CopyHalftonePalette(context);
      break;
    default:
      FillGreyPalette(context);
      break;
  }
  result = WriteTargetHeader(context);
  if (result != QUANTIX_OK) return result;
  return context.request.paletteStyle == QUANTIX_PALETTE_GREY ? GreyPass(context) : MappingPass(context);
}

// Steps from the request check to the end of the passes, once both ends are open.
int32_t Reduce(Context& context, void* target) {
  QuantixRequest& request = context.request;
  if (request.targetKind == QUANTIX_KIND_MEMORY) *static_cast<SplitDib*>(target) = SplitDib{};
  if (!InstallCallbacks(request) || !RequestValid(request)) return QUANTIX_INVALID_ARGUMENT;
  if (!request.readHeader(context.sourceHandle, &context.source)) return QUANTIX_READ_FAILED;
  if (context.source.biBitCount != 24) return QUANTIX_NOT_24BIT;
  if (!PictureFits(context.source)) return QUANTIX_OUT_OF_MEMORY;
  const GridTables& grid = Grid(request.gridLevel);
  context.grid = static_cast<uint16_t*>(std::calloc(grid.cellCount, sizeof(uint16_t)));
  if (context.grid == nullptr) return QUANTIX_OUT_OF_MEMORY;
  return RunPasses(context);
}

// Frees the grid and closes the streams this call opened. A target file whose last lines
// cannot be written or that cannot be closed cleanly makes an otherwise successful call fail;
// only a successful call puts its file in the target's place.
int32_t CleanUp(Context& context, int32_t result) {
  std::free(context.grid);
  if (context.fileSource.file) std::fclose(context.fileSource.file);
  FileTarget& target = context.fileTarget;
  if (target.staged && result == QUANTIX_OK && FlushFileTarget(target)) {
    return VpStageCommit(target.staged) == VP_STAGE_DONE ? result : QUANTIX_WRITE_FAILED;
  }
  VpStageDiscard(target.staged);
  return target.staged && result == QUANTIX_OK ? QUANTIX_WRITE_FAILED : result;
}

int32_t FromFlags(uint16_t kind, const void* source, void* target, uint32_t flags,
                  QuantixProgress progress) {
  QuantixRequest request;
  const int32_t result = RequestFromFlags(kind, flags, progress, request);
  if (result != QUANTIX_OK) return result;
  return QuantixMain(source, target, &request);
}

}  // namespace
}  // namespace quantix

using namespace quantix;

extern "C" {

QUANTIX_EXPORT int32_t WINAPI QuantixMain(const void* source, void* target,
                                          const QuantixRequest* request) {
  if (request == nullptr) return QUANTIX_INVALID_ARGUMENT;
  Context context{};
  context.request = *request;
  OpenEnds(context, source, target);
  int32_t result = QUANTIX_INVALID_ARGUMENT;
  if (context.sourceHandle != nullptr && context.targetHandle != nullptr) {
    result = Reduce(context, target);
  }
  return CleanUp(context, result);
}

QUANTIX_EXPORT int32_t WINAPI Quantix(const char* source, const char* target, uint32_t flags) {
  return QuantixEx(source, target, flags, nullptr);
}

QUANTIX_EXPORT int32_t WINAPI QuantixEx(const char* source, const char* target, uint32_t flags,
                                        QuantixProgress progress) {
  return FromFlags(QUANTIX_KIND_FILE, source, const_cast<char*>(target), flags, progress);
}

QUANTIX_EXPORT int32_t WINAPI QuantixM(const SplitDib* source, SplitDib* target, uint32_t flags) {
  return QuantixMEx(source, target, flags, nullptr);
}

QUANTIX_EXPORT int32_t WINAPI QuantixMEx(const SplitDib* source, SplitDib* target, uint32_t flags,
                                         QuantixProgress progress) {
  if (target != nullptr) *target = SplitDib{};
  return FromFlags(QUANTIX_KIND_MEMORY, source, target, flags, progress);
}

}  // extern "C"

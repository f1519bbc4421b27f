// Private parts of the reduction: the working context of one call, the colour grid tables and
// the passes that the frame runs.
#ifndef QUANTIX_INTERNAL_H
#define QUANTIX_INTERNAL_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include <cstdio>

#include "quantix.h"
#include "vistelle_staging.h"

namespace quantix {

struct FreeDeleter {
  void operator()(void* block) const { std::free(block); }
};
using Buffer = std::unique_ptr<uint8_t, FreeDeleter>;

// A BMP file source: the open stream and a window of its rows. Lines are asked for from the
// top, that is from the end of the file backwards, so the window is filled with the rows
// below the one asked for, which come next.
struct FileSource {
  FILE* file;
  Buffer window;
  uint64_t windowStart;  // file offset of the window's first byte
  size_t windowBytes;    // bytes of the file the window holds
};

// A BMP file target: the staged file, its stream and a window of rows still to be written.
// Lines come from the top, that is from the end of the file backwards, so the window fills from
// its end; it is written out when the next row does not join it, and when the call ends.
struct FileTarget {
  VpStagedFile* staged;
  FILE* file;
  Buffer window;
  uint64_t pendingStart;  // file offset of the first row the window holds
  size_t pendingBytes;    // bytes held, ending at the window's end
};

// Writes out what a file target's window still holds; false when the write fails.
bool FlushFileTarget(FileTarget& target);

// Everything one reduction works on; lives on the stack of QuantixMain.
struct Context {
  QuantixRequest request;
  BITMAPINFOHEADER source;
  QuantixTargetHeader target;
  uint16_t* grid;
  void* sourceHandle;
  void* targetHandle;
  FileSource fileSource;  // the source handle of a file source
  FileTarget fileTarget;  // the target handle of a file target
};

inline constexpr int kMaxGridLevel = 4;
// No buffer or picture block this library makes may exceed this many bytes.
inline constexpr uint64_t kMaxBlockBytes = 0x7FFFFFFF;

// The colour grid of one grid level: per 8-bit channel value its level and the level's index
// steps, and per level its 8-bit value.
struct GridTables {
  int bits;          // k: bits per channel
  int steps;         // S = 2^k
  int cellsPerAxis;  // D = S + 1
  uint32_t cellCount;
  std::array<uint8_t, 256> level;        // L(v)
  std::array<uint32_t, 256> redStep;     // L(v) * D * D
  std::array<uint32_t, 256> greenStep;   // L(v) * D
  std::array<uint8_t, 129> value;        // V(l)
};

const GridTables& Grid(int gridLevel);

inline uint32_t CellOf(const GridTables& grid, int blue, int green, int red) {
  return grid.redStep[red] + grid.greenStep[green] + grid.level[blue];
}

// Passes; each returns a result code.
int32_t CountingPass(Context& context);
void BuildAdaptivePalette(Context& context);
void CopyHalftonePalette(Context& context);
void FillGreyPalette(Context& context);
int32_t GreyPass(Context& context);
int32_t MappingPass(Context& context);

// The built-in readers and writers.
int32_t WINAPI MemoryReadHeader(void* handle, BITMAPINFOHEADER* header);
int32_t WINAPI MemoryReadLine(void* handle, int32_t line, int32_t height, int32_t width,
                              uint8_t* buffer);
int32_t WINAPI FileReadHeader(void* handle, BITMAPINFOHEADER* header);
int32_t WINAPI FileReadLine(void* handle, int32_t line, int32_t height, int32_t width,
                            uint8_t* buffer);
int32_t WINAPI MemoryWriteHeader(void* handle, QuantixTargetHeader* header);
int32_t WINAPI MemoryWriteLine(void* handle, int32_t line, int32_t height, int32_t width,
                               const uint8_t* indices);
int32_t WINAPI FileWriteHeader(void* handle, QuantixTargetHeader* header);
int32_t WINAPI FileWriteLine(void* handle, int32_t line, int32_t height, int32_t width,
                             const uint8_t* indices);

// Columns a line buffer is sized for: a width below 1 sizes buffers as for an empty line, and
// the line readers then refuse the line.
inline size_t Columns(int32_t width) { return width > 0 ? static_cast<size_t>(width) : 0; }

// A zero-filled heap buffer of at least one byte, so that an empty line still has one.
inline Buffer AllocateBuffer(size_t bytes) {
  return Buffer(static_cast<uint8_t*>(std::calloc(bytes > 0 ? bytes : 1, 1)));
}

}  // namespace quantix

#endif  // QUANTIX_INTERNAL_H

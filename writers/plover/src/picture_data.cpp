#include "picture_data.h"

#include <sched.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

namespace plover {
namespace {

constexpr unsigned kMostThreads = 256;
// Filtered bytes per slice: large enough that the slice seams cost well under 1 % of the size,
// small enough that a 12-megapixel picture gives every core many slices.
constexpr size_t kSliceBytes = 256 * 1024;
constexpr size_t kWindowBytes = 32 * 1024;
// At its strongest level zlib follows a hash chain for up to 4096 earlier places; on photos the
// last half of that search buys about half a per cent of the file for as much time as the first.
constexpr int kStrongestLevel = 9;
constexpr int kStrongestChain = 2048;

unsigned CoresOfThisProcess() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<unsigned>(std::max<long>(1, sysconf(_SC_NPROCESSORS_ONLN)));
}

// Runs job(0) .. job(count - 1) on up to `threads` threads, the calling one among them. A job
// that throws stops the others from starting new jobs; the failure comes back as bad_alloc,
// the only failure the jobs have.
template <typename Job>
void RunShared(unsigned threads, size_t count, const Job& job) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    try {
      for (size_t i; !failed && (i = next++) < count;) job(i);
    } catch (...) {
      failed = true;
    }
  };
  std::vector<std::thread> pool;
  const size_t helpers = std::min<size_t>(threads, count) - (count > 0 ? 1 : 0);
  for (size_t t = 0; t < helpers; ++t) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads, same bytes
    }
  }
  work();
  for (std::thread& thread : pool) thread.join();
  if (failed) throw std::bad_alloc();
}

// A filtered byte's weight in the choice of filter: its distance from 0 as a signed byte.
inline uint8_t Weight(uint8_t v) { return std::min(v, uint8_t(-v)); }

inline uint8_t Paeth(uint8_t a, uint8_t b, uint8_t c) {
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

enum Filter : uint8_t { kNone, kSub, kUp, kAverage, kPaeth, kFilters };

// The row under each filter, and the sum of weights of each; `previous` is the unfiltered row
// above (zeros above the first row). One loop per filter, so that each one vectorises.
struct FilterTrials {
  explicit FilterTrials(size_t bytes) : bytes(bytes), rows(kFilters * bytes) {}
  uint8_t* Row(int filter) { return rows.data() + filter * bytes; }

  size_t Try(int filter, const uint8_t* row, const uint8_t* previous, unsigned bpp) {
    uint8_t* out = Row(filter);
    const size_t head = std::min<size_t>(bpp, bytes);
    for (size_t i = 0; i < head; ++i) {
      const uint8_t up = previous[i];
      out[i] = filter == kUp || filter == kPaeth ? uint8_t(row[i] - up)
               : filter == kAverage             ? uint8_t(row[i] - up / 2)
                                                : row[i];
    }
    switch (filter) {
      case kNone: std::memcpy(out + head, row + head, bytes - head); break;
      case kSub:
        for (size_t i = head; i < bytes; ++i) out[i] = uint8_t(row[i] - row[i - bpp]);
        break;
      case kUp:
        for (size_t i = head; i < bytes; ++i) out[i] = uint8_t(row[i] - previous[i]);
        break;
      case kAverage:
        for (size_t i = head; i < bytes; ++i) out[i] = uint8_t(row[i] - (row[i - bpp] + previous[i]) / 2);
        break;
      case kPaeth:
        for (size_t i = head; i < bytes; ++i) out[i] = uint8_t(row[i] - Paeth(row[i - bpp], previous[i], previous[i - bpp]));
        break;
    }
    size_t sum = 0;
    for (size_t i = 0; i < bytes; ++i) sum += Weight(out[i]);
    return sum;
  }

  size_t bytes;
  std::vector<uint8_t> rows;
};

// Filter type byte and filtered row into `out`: the filter whose bytes have the smallest sum of
// weights, the first of equal ones.
void FilterRow(const PictureRows& rows, const uint8_t* row, const uint8_t* previous, FilterTrials& trials,
               uint8_t* out) {
  int best = kNone;
  size_t bestSum = trials.Try(kNone, row, previous, rows.pixelBytes);
  for (int filter = kSub; rows.filtered && filter < kFilters; ++filter) {
    const size_t sum = trials.Try(filter, row, previous, rows.pixelBytes);
    if (sum < bestSum) {
      best = filter;
      bestSum = sum;
    }
  }
  out[0] = uint8_t(best);
  std::memcpy(out + 1, trials.Row(best), rows.rowBytes);
}

// Every row with its filter type byte in front, image after image, top to bottom; bands of rows
// on the threads.
std::vector<uint8_t> FilterRows(const std::vector<PictureRows>& images, unsigned threads) {
  struct Band {
    const PictureRows* image;
    uint32_t first, end;
    size_t offset;
  };
  std::vector<Band> bands;
  size_t total = 0;
  for (const PictureRows& image : images) {
    const size_t lineBytes = image.rowBytes + 1;
    const uint32_t bandRows = std::max<uint32_t>(1, uint32_t(kSliceBytes / lineBytes));
    for (uint32_t first = 0; first < image.height; first += std::min(bandRows, image.height - first)) {
      const uint32_t end = first + std::min(bandRows, image.height - first);
      bands.push_back({&image, first, end, total + lineBytes * first});
    }
    total += lineBytes * image.height;
  }
  std::vector<uint8_t> filtered(total);
  RunShared(threads, bands.size(), [&](size_t i) {
    const Band& band = bands[i];
    const PictureRows& rows = *band.image;
    std::vector<uint8_t> previous(rows.rowBytes, 0), row(rows.rowBytes);
    FilterTrials trials(rows.rowBytes);
    if (band.first > 0) rows.make(band.first - 1, previous.data());
    uint8_t* out = filtered.data() + band.offset;
    for (uint32_t y = band.first; y < band.end; ++y, out += rows.rowBytes + 1) {
      rows.make(y, row.data());
      FilterRow(rows, row.data(), previous.data(), trials, out);
      std::swap(row, previous);
    }
  });
  return filtered;
}

struct Slice {
  std::vector<uint8_t> deflated;
  uLong adler = 1;
};

// One slice as raw deflate data: primed with the window before it, ended with a sync flush so
// that the next slice starts on a byte, the last one with the final block.
void DeflateSlice(const std::vector<uint8_t>& data, size_t start, size_t length, bool last, int level, int strategy,
                  Slice& slice) {
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, -15, 8, strategy) != Z_OK) throw std::bad_alloc();
  // zlib's own figures for the level, but the chain.
  if (level == kStrongestLevel) deflateTune(&stream, 32, 258, 258, kStrongestChain);
  const size_t window = std::min(start, kWindowBytes);
  if (window > 0) deflateSetDictionary(&stream, data.data() + start - window, uInt(window));
  slice.deflated.resize(deflateBound(&stream, uLong(length)) + 64);
  stream.next_in = const_cast<Bytef*>(data.data() + start);
  stream.avail_in = uInt(length);
  for (;;) {
    stream.next_out = slice.deflated.data() + stream.total_out;
    stream.avail_out = uInt(slice.deflated.size() - stream.total_out);
    const int result = deflate(&stream, last ? Z_FINISH : Z_SYNC_FLUSH);
    if (last ? result == Z_STREAM_END : (result == Z_OK && stream.avail_in == 0 && stream.avail_out > 0)) break;
    if (result != Z_OK && result != Z_BUF_ERROR) {
      deflateEnd(&stream);
      throw std::bad_alloc();
    }
    slice.deflated.resize(slice.deflated.size() * 2);
  }
  slice.deflated.resize(stream.total_out);
  deflateEnd(&stream);
  slice.adler = adler32_z(1, data.data() + start, length);
}

// The two bytes before the deflate data: a 32 KiB window, and the level as zlib itself marks it.
void AppendZlibHeader(std::vector<uint8_t>& out, int level) {
  const unsigned levelFlags = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
  const unsigned method = 0x78;
  unsigned flags = levelFlags << 6;
  flags += 31 - (method * 256 + flags) % 31;
  out.push_back(uint8_t(method));
  out.push_back(uint8_t(flags));
}

}  // namespace

unsigned PictureDataThreads() {
  if (const char* asked = std::getenv("VISTELLE_PNG_THREADS")) {
    char* end = nullptr;
    const long threads = std::strtol(asked, &end, 10);
    if (end != asked && *end == '\0' && threads >= 1 && threads <= long(kMostThreads)) return unsigned(threads);
  }
  return std::min(CoresOfThisProcess(), kMostThreads);
}

std::vector<uint8_t> CompressPictureData(const std::vector<PictureRows>& images, int level, unsigned threads) {
  const std::vector<uint8_t> filtered = FilterRows(images, threads);
  const size_t slices = std::max<size_t>(1, (filtered.size() + kSliceBytes - 1) / kSliceBytes);
  std::vector<Slice> deflated(slices);
  const int strategy = images.empty() || images[0].filtered ? Z_FILTERED : Z_DEFAULT_STRATEGY;
  RunShared(threads, slices, [&](size_t i) {
    const size_t start = i * kSliceBytes;
    const size_t length = std::min(kSliceBytes, filtered.size() - std::min(start, filtered.size()));
    DeflateSlice(filtered, start, length, i + 1 == slices, level, strategy, deflated[i]);
  });
  size_t total = 6;
  for (const Slice& slice : deflated) total += slice.deflated.size();
  std::vector<uint8_t> stream;
  stream.reserve(total);
  AppendZlibHeader(stream, level);
  uLong adler = 1;
  for (size_t i = 0; i < slices; ++i) {
    stream.insert(stream.end(), deflated[i].deflated.begin(), deflated[i].deflated.end());
    const size_t length = std::min(kSliceBytes, filtered.size() - std::min(i * kSliceBytes, filtered.size()));
    adler = i == 0 ? deflated[i].adler : adler32_combine(adler, deflated[i].adler, z_off_t(length));
  }
  for (int shift = 24; shift >= 0; shift -= 8) stream.push_back(uint8_t(adler >> shift));
  return stream;
}

}  // namespace plover

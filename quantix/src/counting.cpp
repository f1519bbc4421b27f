// The counting pass of the adaptive style: every pixel adds 1 to the count of its grid cell,
// saturating at 65535.
//
// With the built-in readers, whose reads may run side by side, the lines are counted by a few
// threads into counts of their own, which the same threads then add up, each a share of the
// cells, with the same saturation: the counts come out exactly as one thread would leave them. The progress calls and the results
// are then given in line order on the calling thread, as a single thread would give them.
#include <algorithm>
#include <cstring>
#include <functional>
#include <exception>
#include <latch>
#include <thread>
#include <vector>

#include "quantix_internal.h"

namespace quantix {
namespace {

constexpr uint16_t kCountLimit = 0xFFFF;
constexpr unsigned kMostThreads = 8;
constexpr int32_t kFewestLinesPerThread = 64;
// The counts of the threads beyond the first together stay below this many bytes.
constexpr uint64_t kMostExtraCountBytes = 8u << 20;

void CountPixel(const GridTables& grid, uint16_t* counts, const uint8_t* pixel) {
  uint16_t& count = counts[CellOf(grid, pixel[0], pixel[1], pixel[2])];
  count = static_cast<uint16_t>(count + (count != kCountLimit));
}

// Neighbouring pixels often fall into one cell; the two halves of the line are counted in
// turns so that one count need not wait for the one before. Saturating counts come out the
// same in any order.
void CountLine(const GridTables& grid, uint16_t* counts, const uint8_t* pixels, int32_t width) {
  const int32_t half = width / 2;
  const uint8_t* second = pixels + 3 * static_cast<size_t>(half);
  for (int32_t x = 0; x < half; ++x) {
    CountPixel(grid, counts, pixels + 3 * x);
    CountPixel(grid, counts, second + 3 * x);
  }
  if (width % 2 != 0) CountPixel(grid, counts, pixels + 3 * static_cast<size_t>(width - 1));
}

int32_t CountInOrder(Context& context) {
  const QuantixRequest& request = context.request;
  const GridTables& grid = Grid(request.gridLevel);
  const int32_t width = context.source.biWidth;
  const int32_t height = context.source.biHeight;
  Buffer line = AllocateBuffer(Columns(width) * 3);
  if (!line) return QUANTIX_OUT_OF_MEMORY;
  for (int32_t y = 1; y <= height; ++y) {
    if (!request.readLine(context.sourceHandle, y, height, width, line.get())) return QUANTIX_READ_FAILED;
    CountLine(grid, context.grid, line.get(), width);
    if (!request.progress(QUANTIX_PHASE_COUNTING, y, height)) return QUANTIX_CANCELLED;
  }
  return QUANTIX_OK;
}

// One thread's share of the lines, and then its share of the cells to add up.
struct CountJob {
  int32_t first;
  int32_t last;
  uint16_t* counts;
  Buffer ownCounts;
  Buffer line;
  FileSource file;  // a window of its own on a file source
  void* handle;
  int32_t failedLine;  // the first line that could not be read; 0 when all could
};

// The jobs of one count and where they meet: once every job has counted, each adds its share of
// the cells of every other job's counts into the grid, which is job 0's. When a thread could
// not be started, nothing is added: the grid stays untouched for the count on one thread.
struct CountRun {
  CountRun(const Context& context, std::vector<CountJob>& jobs)
      : context(context), jobs(jobs), counted(static_cast<std::ptrdiff_t>(jobs.size())) {}

  const Context& context;
  std::vector<CountJob>& jobs;
  std::latch counted;
  bool allStarted = false;  // written before the starting thread reaches the latch
};

void AddCounts(uint16_t* counts, const uint16_t* more, size_t cells) {
  for (size_t i = 0; i < cells; ++i) {
    counts[i] = static_cast<uint16_t>(std::min<uint32_t>(uint32_t{counts[i]} + more[i], kCountLimit));
  }
}

void CountLines(const Context& context, CountJob& job) {
  const QuantixRequest& request = context.request;
  const GridTables& grid = Grid(request.gridLevel);
  const int32_t width = context.source.biWidth;
  const int32_t height = context.source.biHeight;
  // Zeroed by the thread that counts into them: pages first written are the thread's own at
  // once, while a page first read would be shared until its first write, which makes the
  // kernel flush it on every processor that runs one of the threads.
  std::memset(job.counts, 0, size_t{grid.cellCount} * sizeof(uint16_t));
  for (int32_t y = job.first; y <= job.last; ++y) {
    if (!request.readLine(job.handle, y, height, width, job.line.get())) {
      job.failedLine = y;
      return;
    }
    CountLine(grid, job.counts, job.line.get(), width);
  }
}

void RunJob(CountRun& run, size_t t) {
  CountLines(run.context, run.jobs[t]);
  run.counted.arrive_and_wait();
  if (!run.allStarted) return;
  const size_t cells = Grid(run.context.request.gridLevel).cellCount;
  const size_t jobs = run.jobs.size();
  const size_t begin = cells * t / jobs;
  const size_t end = cells * (t + 1) / jobs;
  uint16_t* grid = run.jobs[0].counts;
  for (size_t other = 1; other < jobs; ++other) AddCounts(grid + begin, run.jobs[other].counts + begin, end - begin);
}

unsigned ThreadsFor(const Context& context) {
  const uint16_t kind = context.request.sourceKind;
  if (kind != QUANTIX_KIND_MEMORY && kind != QUANTIX_KIND_FILE) return 1;
  const uint64_t countBytes = uint64_t{Grid(context.request.gridLevel).cellCount} * sizeof(uint16_t);
  const uint64_t byMemory = 1 + kMostExtraCountBytes / countBytes;
  const uint64_t byLines = static_cast<uint64_t>(std::max(context.source.biHeight, 0)) / kFewestLinesPerThread;
  const uint64_t byMachine = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::min({uint64_t{kMostThreads}, byMemory, byLines, byMachine}));
}

// Prepares every job's buffers; false when one cannot be had.
bool PrepareJobs(Context& context, std::vector<CountJob>& jobs, unsigned threads) {
  const int32_t height = context.source.biHeight;
  const size_t cells = Grid(context.request.gridLevel).cellCount;
  jobs.resize(threads);
  for (unsigned t = 0; t < threads; ++t) {
    CountJob& job = jobs[t];
    job.first = static_cast<int32_t>(int64_t{height} * t / threads) + 1;
    job.last = static_cast<int32_t>(int64_t{height} * (t + 1) / threads);
    if (t > 0) job.ownCounts = AllocateBuffer(cells * sizeof(uint16_t));
    job.counts = t > 0 ? reinterpret_cast<uint16_t*>(job.ownCounts.get()) : context.grid;
    job.line = AllocateBuffer(Columns(context.source.biWidth) * 3);
    job.file.file = context.fileSource.file;
    job.handle = context.request.sourceKind == QUANTIX_KIND_FILE ? &job.file : context.sourceHandle;
    if (!job.counts || !job.line) return false;
  }
  return true;
}

// Runs jobs 1.. on threads of their own and job 0 on this one; false when a thread could not
// be started (the jobs that did start have finished when it returns, and the grid is untouched).
bool RunJobs(const Context& context, std::vector<CountJob>& jobs) {
  CountRun run(context, jobs);
  std::vector<std::thread> workers;
  try {
    workers.reserve(jobs.size() - 1);
    for (size_t t = 1; t < jobs.size(); ++t) workers.emplace_back(RunJob, std::ref(run), t);
    run.allStarted = true;
  } catch (const std::exception&) {
    run.counted.count_down(static_cast<std::ptrdiff_t>(jobs.size() - workers.size()));
  }
  if (run.allStarted) RunJob(run, 0);
  for (std::thread& worker : workers) worker.join();
  return run.allStarted;
}

}  // namespace

int32_t CountingPass(Context& context) {
  const unsigned threads = ThreadsFor(context);
  std::vector<CountJob> jobs;
  // Without the buffers or the threads, the count runs on this thread alone; the counts are
  // still untouched then, as only job 0 counts into them.
  if (threads < 2 || !PrepareJobs(context, jobs, threads) || !RunJobs(context, jobs)) {
    return CountInOrder(context);
  }
  int32_t failedLine = 0;
  for (const CountJob& job : jobs) {
    if (job.failedLine != 0 && failedLine == 0) failedLine = job.failedLine;
  }
  jobs.clear();
  const int32_t height = context.source.biHeight;
  for (int32_t y = 1; y <= height; ++y) {
    if (y == failedLine) return QUANTIX_READ_FAILED;
    if (!context.request.progress(QUANTIX_PHASE_COUNTING, y, height)) return QUANTIX_CANCELLED;
  }
  return QUANTIX_OK;
}

}  // namespace quantix

// The entry points: flags, request checks, result codes, the built-in readers and writers,
// progress calls and what a failure leaves behind.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <numeric>
#include <set>

#include "support.h"

namespace {

using qt::Picture;
using qt::ProgressLog;
using qt::Reduced;
using qt::Rgb;

// A small picture with enough colours that every style, quality and count gives its own result.
Picture Gradient(int width = 37, int height = 23) {
  return Picture(width, height, [](int x, int y) {
    return Rgb{static_cast<uint8_t>(x * 7), static_cast<uint8_t>(y * 11), static_cast<uint8_t>((x * y) % 256)};
  });
}

std::vector<uint8_t> ReduceWithRequest(const Picture& picture, QuantixRequest request) {
  Reduced out;
  EXPECT_EQ(QuantixMain(picture.Dib(), &out.dib, &request), QUANTIX_OK);
  return out.Bytes();
}

TEST(QuantixFlags, MapToTheRequestTheyDescribe) {
  const Picture picture = Gradient();
  struct Case {
    uint32_t flags;
    QuantixRequest request;
  };
  const Case cases[] = {
      {0x0000, qt::Request(QUANTIX_PALETTE_ADAPTIVE, 3, 256)},
      {0x0010, qt::Request(QUANTIX_PALETTE_ADAPTIVE, 3, 16)},
      {0x04FF, qt::Request(QUANTIX_PALETTE_ADAPTIVE, 2, 255)},
      {0x0801, qt::Request(QUANTIX_PALETTE_ADAPTIVE, 1, 1)},
      {0x0137, qt::Request(QUANTIX_PALETTE_HALFTONE, 3, 77)},  // the count is ignored
      {0x0905, qt::Request(QUANTIX_PALETTE_HALFTONE, 1, 256)},
      {0x0642, qt::Request(QUANTIX_PALETTE_GREY, 2, 9)},
      {0xFFFFF000u, qt::Request(QUANTIX_PALETTE_ADAPTIVE, 3, 256)},  // bits 12-31 are ignored
  };
  for (const Case& c : cases) {
    Reduced out;
    ASSERT_EQ(QuantixM(picture.Dib(), &out.dib, c.flags), QUANTIX_OK) << std::hex << c.flags;
    EXPECT_EQ(out.Bytes(), ReduceWithRequest(picture, c.request)) << std::hex << c.flags;
  }
  // The picture tells the grid levels and counts apart, so the equalities above mean something.
  EXPECT_NE(ReduceWithRequest(picture, qt::Request(0, 3, 256)), ReduceWithRequest(picture, qt::Request(0, 2, 256)));
  EXPECT_NE(ReduceWithRequest(picture, qt::Request(0, 3, 256)), ReduceWithRequest(picture, qt::Request(0, 3, 255)));
}

TEST(QuantixFlags, InvalidQualityOrStyleFieldFailsBeforeTouchingAnything) {
  const auto folder = qt::ScratchFolder("flags");
  const std::string source = (folder / "source.bmp").string();
  const std::string target = (folder / "target.bmp").string();
  Gradient().WriteFile(source);
  // A source that would fail its header read (result 3) if it were touched.
  const SplitDib unreadable{nullptr, nullptr};
  for (uint32_t flags : {0x0C00u, 0x0300u, 0x0F10u}) {
    SplitDib out{reinterpret_cast<void*>(1), reinterpret_cast<void*>(2)};
    EXPECT_EQ(QuantixMEx(&unreadable, &out, flags, ProgressLog::Callback), QUANTIX_INVALID_ARGUMENT);
    EXPECT_EQ(out.header, nullptr);
    EXPECT_EQ(out.bits, nullptr);
    EXPECT_EQ(Quantix(source.c_str(), target.c_str(), flags), QUANTIX_INVALID_ARGUMENT);
    EXPECT_FALSE(std::filesystem::exists(target));
  }
}

int32_t WINAPI OwnReadHeader(void*, BITMAPINFOHEADER*) { return 1; }
int32_t WINAPI OwnWriteHeader(void*, QuantixTargetHeader*) { return 1; }

TEST(QuantixMainRequest, InvalidFieldsGiveInvalidArgument) {
  const Picture picture = Gradient();
  struct Case {
    const char* what;
    QuantixRequest request;
  };
  QuantixRequest ownSourceWithoutLineReader = qt::Request(0, 3, 256, QUANTIX_KIND_OWN);
  ownSourceWithoutLineReader.readHeader = OwnReadHeader;
  QuantixRequest ownTargetWithoutLineWriter = qt::Request(0, 3, 256, QUANTIX_KIND_MEMORY, QUANTIX_KIND_OWN);
  ownTargetWithoutLineWriter.writeHeader = OwnWriteHeader;
  const Case cases[] = {
      {"style 3", qt::Request(3, 3, 256)},
      {"grid level 5", qt::Request(0, 5, 256)},
      {"grid level 5 with the grey style", qt::Request(2, 5, 256)},
      {"colour count 0", qt::Request(0, 3, 0)},
      {"colour count 257", qt::Request(0, 3, 257)},
      {"source kind 3", qt::Request(0, 3, 256, 3)},
      {"target kind 3", qt::Request(0, 3, 256, 0, 3)},
      {"own source without a line reader", ownSourceWithoutLineReader},
      {"own target without a line writer", ownTargetWithoutLineWriter},
  };
  for (const Case& c : cases) {
    Reduced out;
    EXPECT_EQ(QuantixMain(picture.Dib(), &out.dib, &c.request), QUANTIX_INVALID_ARGUMENT) << c.what;
    EXPECT_EQ(out.dib.header, nullptr) << c.what;
  }
  const QuantixRequest good = qt::Request(0, 3, 256);
  Reduced out;
  EXPECT_EQ(QuantixMain(nullptr, &out.dib, &good), QUANTIX_INVALID_ARGUMENT);
  EXPECT_EQ(QuantixMain(picture.Dib(), nullptr, &good), QUANTIX_INVALID_ARGUMENT);
  EXPECT_EQ(QuantixMain(picture.Dib(), &out.dib, nullptr), QUANTIX_INVALID_ARGUMENT);
  EXPECT_EQ(QuantixM(picture.Dib(), nullptr, 0), QUANTIX_INVALID_ARGUMENT);
}

TEST(QuantixMainRequest, ColourCountOfFixedStylesIsIgnored) {
  const Picture picture = Gradient();
  EXPECT_EQ(ReduceWithRequest(picture, qt::Request(QUANTIX_PALETTE_HALFTONE, 2, 0)),
            ReduceWithRequest(picture, qt::Request(QUANTIX_PALETTE_HALFTONE, 2, 999)));
  EXPECT_EQ(ReduceWithRequest(picture, qt::Request(QUANTIX_PALETTE_GREY, 0, 0)),
            ReduceWithRequest(picture, qt::Request(QUANTIX_PALETTE_GREY, 4, 1)));
}

TEST(QuantixFiles, SourceIsOpenedFirstAndTargetAfterwards) {
  const auto folder = qt::ScratchFolder("open-order");
  const std::string source = (folder / "source.bmp").string();
  const std::string target = (folder / "target.bmp").string();
  EXPECT_EQ(Quantix(source.c_str(), target.c_str(), 0), QUANTIX_INVALID_ARGUMENT);
  EXPECT_FALSE(std::filesystem::exists(target));

  Gradient().WriteFile(source);
  const QuantixRequest badStyle = qt::Request(3, 3, 256, QUANTIX_KIND_FILE, QUANTIX_KIND_FILE);
  EXPECT_EQ(QuantixMain(source.c_str(), const_cast<char*>(target.c_str()), &badStyle), QUANTIX_INVALID_ARGUMENT);
  EXPECT_EQ(qt::Listing(folder), std::set<std::string>{"source.bmp"}) << "a failed call leaves no file";
  EXPECT_EQ(Quantix(source.c_str(), (folder / "no-folder" / "t.bmp").c_str(), 0), QUANTIX_INVALID_ARGUMENT);
  ASSERT_EQ(mkfifo((folder / "pipe.bmp").c_str(), 0600), 0);
  EXPECT_EQ(Quantix(source.c_str(), (folder / "pipe.bmp").c_str(), 0), QUANTIX_INVALID_ARGUMENT);
}

TEST(QuantixFiles, SourceThatIsNoRegularFileIsRefusedAtOnce) {
  const auto folder = qt::ScratchFolder("fifo-source");
  ASSERT_EQ(mkfifo((folder / "pipe.bmp").c_str(), 0600), 0);
  for (const auto& source : {folder / "pipe.bmp", folder}) {
    const pid_t child = fork();
    if (child == 0) {
      alarm(5);  // a source opened as it is would wait here for a writer
      _exit(Quantix(source.c_str(), (folder / "t.bmp").c_str(), 0) == QUANTIX_INVALID_ARGUMENT ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << source;
  }
  EXPECT_FALSE(std::filesystem::exists(folder / "t.bmp"));
}

// Every way a reduction into an existing target can fail leaves that file as it was and no
// other file behind: a disk that fills (a file-size limit here) at the end or while the lines
// are being written, a source that is not 24-bit, a truncated source, a cancel.
TEST(QuantixFiles, FailedReductionLeavesTheExistingTargetAsItWas) {
  const auto folder = qt::ScratchFolder("failed");
  const std::string photo = (folder / "photo.bmp").string();
  const std::string eight = (folder / "eight.bmp").string();
  const std::string cut = (folder / "cut.bmp").string();
  const std::string target = (folder / "target.bmp").string();
  const std::string large = (folder / "large.bmp").string();
  Gradient(300, 200).WriteFile(photo);
  Gradient(700, 400).WriteFile(large);
  Picture(4, 4, 8).WriteFile(eight);
  std::vector<uint8_t> truncated = qt::ReadFile(photo);
  truncated.resize(truncated.size() / 2);
  qt::WriteFile(cut, truncated);
  const std::vector<uint8_t> old = {'o', 'l', 'd'};
  struct Case {
    const char* what;
    const std::string& source;
    rlim_t file_limit;
    int32_t cancel_phase;
    int32_t result;
  };
  const Case cases[] = {
      {"full disk", photo, 8 * 1024, 0, QUANTIX_WRITE_FAILED},
      {"full disk while lines are written", large, 8 * 1024, 0, QUANTIX_WRITE_FAILED},
      {"8-bit source", eight, RLIM_INFINITY, 0, QUANTIX_NOT_24BIT},
      {"truncated source", cut, RLIM_INFINITY, 0, QUANTIX_READ_FAILED},
      {"cancel", photo, RLIM_INFINITY, QUANTIX_PHASE_MAPPING, QUANTIX_CANCELLED},
  };
  signal(SIGXFSZ, SIG_IGN);
  for (const Case& c : cases) {
    qt::WriteFile(target, old);
    ProgressLog::Reset(c.cancel_phase, 3);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit limit = saved;
    limit.rlim_cur = std::min(c.file_limit, saved.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const int32_t result = QuantixEx(c.source.c_str(), target.c_str(), 0, ProgressLog::Callback);
    setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(qt::ReadFile(target), old) << c.what;
    EXPECT_EQ(qt::Listing(folder),
              (std::set<std::string>{"cut.bmp", "eight.bmp", "large.bmp", "photo.bmp", "target.bmp"}))
        << c.what;
  }
}

TEST(QuantixFiles, LinkAtTheTargetIsReplacedNotWrittenThrough) {
  const auto folder = qt::ScratchFolder("link");
  const std::string source = (folder / "source.bmp").string();
  const std::string elsewhere = (folder / "elsewhere.bmp").string();
  Gradient().WriteFile(source);
  qt::WriteFile(elsewhere, {'k', 'e', 'e', 'p'});
  for (const std::string& pointee : {elsewhere, (folder / "missing.bmp").string()}) {
    std::filesystem::remove(folder / "target.bmp");
    std::filesystem::create_symlink(pointee, folder / "target.bmp");
    ASSERT_EQ(Quantix(source.c_str(), (folder / "target.bmp").c_str(), 0), QUANTIX_OK) << pointee;
    EXPECT_FALSE(std::filesystem::is_symlink(folder / "target.bmp"));
    EXPECT_EQ(qt::ReadFile(elsewhere), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
    EXPECT_EQ(qt::Listing(folder), (std::set<std::string>{"elsewhere.bmp", "source.bmp", "target.bmp"}));
  }
}

TEST(QuantixFiles, SameFileAsSourceAndTargetIsRefusedAndLeftUntouched) {
  const auto folder = qt::ScratchFolder("same-file");
  const auto source = folder / "source.bmp";
  Gradient().WriteFile(source.string());
  const std::vector<uint8_t> before = qt::ReadFile(source.string());
  std::filesystem::create_symlink(source, folder / "link.bmp");
  std::filesystem::create_hard_link(source, folder / "hard.bmp");
  for (const auto& target : {source, folder / "link.bmp", folder / "hard.bmp", folder / "." / "source.bmp"}) {
    EXPECT_EQ(QuantixEx(source.c_str(), target.c_str(), 0, nullptr), QUANTIX_INVALID_ARGUMENT) << target;
    EXPECT_EQ(qt::ReadFile(source.string()), before) << target;
  }
}

TEST(QuantixResults, SourceThatIsNot24BitGivesOneAndWritesNothing) {
  Picture eightBit(4, 4, 8);
  Reduced out;
  EXPECT_EQ(QuantixMEx(eightBit.Dib(), &out.dib, 0, ProgressLog::Callback), QUANTIX_NOT_24BIT);
  EXPECT_EQ(out.dib.header, nullptr);
  EXPECT_EQ(out.dib.bits, nullptr);
}

TEST(QuantixResults, HeightBelowOneRunsNoLineButWritesTheHeader) {
  const auto folder = qt::ScratchFolder("height");
  for (int32_t height : {0, -5}) {
    for (uint32_t flags : {0x0000u, 0x0100u, 0x0200u}) {
      Picture picture(8, height);
      ProgressLog::Reset();
      Reduced out;
      EXPECT_EQ(QuantixMEx(picture.Dib(), &out.dib, flags, ProgressLog::Callback), QUANTIX_OK);
      ASSERT_NE(out.dib.header, nullptr);
      EXPECT_EQ(out.dib.bits, nullptr);
      EXPECT_EQ(out.Header().info.biHeight, height);
      EXPECT_EQ(ProgressLog::Count(QUANTIX_PHASE_COUNTING) + ProgressLog::Count(QUANTIX_PHASE_MAPPING) +
                    ProgressLog::Count(QUANTIX_PHASE_GREY),
                0u);
    }
    const std::string source = (folder / "flat.bmp").string();
    const std::string target = (folder / "flat-out.bmp").string();
    Picture(8, height).WriteFile(source);
    EXPECT_EQ(Quantix(source.c_str(), target.c_str(), 0), QUANTIX_OK);
    EXPECT_EQ(std::filesystem::file_size(target), 1078u);
  }
}

TEST(QuantixResults, CancelLeavesWhatWasWritten) {
  const Picture picture = Gradient(10, 6);
  struct Case {
    uint32_t flags;
    int32_t phase;
    int32_t current;
    bool header;
    int linesWritten;
  };
  const Case cases[] = {
      {0x0000, QUANTIX_PHASE_COUNTING, 1, false, 0},
      {0x0000, QUANTIX_PHASE_COUNTING, 6, false, 0},
      {0x0000, QUANTIX_PHASE_MAPPING, 1, true, 1},
      {0x0100, QUANTIX_PHASE_MAPPING, 4, true, 4},
      {0x0200, QUANTIX_PHASE_GREY, 1, true, 1},
      {0x0000, QUANTIX_PHASE_PALETTE, 0, true, 6},  // the palette phase cannot stop the work
  };
  for (const Case& c : cases) {
    ProgressLog::Reset(c.phase, c.current);
    Reduced out;
    const int32_t expected = c.phase == QUANTIX_PHASE_PALETTE ? QUANTIX_OK : QUANTIX_CANCELLED;
    ASSERT_EQ(QuantixMEx(picture.Dib(), &out.dib, c.flags, ProgressLog::Callback), expected) << c.phase;
    EXPECT_EQ(out.dib.header != nullptr, c.header);
    EXPECT_EQ(out.dib.bits != nullptr, c.linesWritten > 0);
    if (c.linesWritten == 0) continue;
    Reduced full;
    ASSERT_EQ(QuantixM(picture.Dib(), &full.dib, c.flags), QUANTIX_OK);
    for (int y = 0; y < picture.Height(); ++y) {
      for (int x = 0; x < picture.Width(); ++x) {
        EXPECT_EQ(out.Index(x, y), y < c.linesWritten ? full.Index(x, y) : 0) << x << "," << y;
      }
    }
  }
}

TEST(QuantixProgress, AdaptiveCallsComeInPassOrder) {
  // Black and white: one split leaves two single cells, and the next split is refused.
  const Picture picture(3, 2, [](int x, int) { return x == 0 ? Rgb{0, 0, 0} : Rgb{255, 255, 255}; });
  ProgressLog::Reset();
  Reduced out;
  ASSERT_EQ(QuantixMEx(picture.Dib(), &out.dib, 4, ProgressLog::Callback), QUANTIX_OK);
  const std::vector<qt::ProgressCall> expected = {
      {16, 1, 2}, {16, 2, 2}, {17, 0, 4}, {17, 4, 4}, {256, 1, 2}, {256, 2, 2}};
  EXPECT_EQ(ProgressLog::calls, expected);

  ProgressLog::Reset();
  Reduced grey;
  ASSERT_EQ(QuantixMEx(picture.Dib(), &grey.dib, QUANTIX_STYLE_GREY, ProgressLog::Callback), QUANTIX_OK);
  EXPECT_EQ(ProgressLog::calls, (std::vector<qt::ProgressCall>{{257, 1, 2}, {257, 2, 2}}));
}

TEST(QuantixProgress, TallPicturesReportEveryCountedLineInOrder) {
  // Tall enough that the colour count is shared out among threads.
  const Picture picture = Gradient(5, 700);
  const auto folder = qt::ScratchFolder("tall");
  const std::string source = (folder / "tall.bmp").string();
  picture.WriteFile(source);
  for (const bool fromFile : {false, true}) {
    ProgressLog::Reset();
    Reduced out;
    const std::string target = (folder / "out.bmp").string();
    ASSERT_EQ(fromFile ? QuantixEx(source.c_str(), target.c_str(), 0, ProgressLog::Callback)
                       : QuantixMEx(picture.Dib(), &out.dib, 0, ProgressLog::Callback),
              QUANTIX_OK);
    std::vector<int32_t> counted, mapped;
    for (const auto& [phase, current, total] : ProgressLog::calls) {
      if (phase == QUANTIX_PHASE_COUNTING) counted.push_back(current);
      if (phase == QUANTIX_PHASE_MAPPING) mapped.push_back(current);
      if (phase != QUANTIX_PHASE_PALETTE) {
        EXPECT_EQ(total, 700);
      }
    }
    std::vector<int32_t> lines(700);
    std::iota(lines.begin(), lines.end(), 1);
    EXPECT_EQ(counted, lines);
    EXPECT_EQ(mapped, lines);
    EXPECT_EQ(std::get<0>(ProgressLog::calls[699]), QUANTIX_PHASE_COUNTING);
    EXPECT_EQ(std::get<0>(ProgressLog::calls[700]), QUANTIX_PHASE_PALETTE);
  }
  ProgressLog::Reset(QUANTIX_PHASE_COUNTING, 300);
  Reduced cancelled;
  EXPECT_EQ(QuantixMEx(picture.Dib(), &cancelled.dib, 0, ProgressLog::Callback), QUANTIX_CANCELLED);
  EXPECT_EQ(ProgressLog::calls.size(), 300u);
  EXPECT_EQ(cancelled.dib.header, nullptr);
}

TEST(QuantixFiles, FileTargetHoldsTheMemoryResultWithItsFileHeader) {
  const auto folder = qt::ScratchFolder("file-target");
  for (int width : {1, 2, 3, 4, 5, 7}) {
    for (uint32_t flags : {0x0000u, 0x0100u, 0x0200u}) {
      const Picture picture = Gradient(width, 5);
      const std::string source = (folder / "source.bmp").string();
      const std::string target = (folder / "target.bmp").string();
      picture.WriteFile(source);
      ASSERT_EQ(Quantix(source.c_str(), target.c_str(), flags), QUANTIX_OK);
      Reduced memory;
      ASSERT_EQ(QuantixM(picture.Dib(), &memory.dib, flags), QUANTIX_OK);
      const std::vector<uint8_t> file = qt::ReadFile(target);
      BITMAPFILEHEADER fileHeader;
      ASSERT_GE(file.size(), sizeof fileHeader);
      std::memcpy(&fileHeader, file.data(), sizeof fileHeader);
      // Packed fields are copied out before they are compared.
      const uint32_t type = fileHeader.bfType, size = fileHeader.bfSize, offset = fileHeader.bfOffBits;
      EXPECT_EQ(type, 0x4D42u);
      EXPECT_EQ(size, file.size());
      EXPECT_EQ(size, 1078u + memory.Stride() * 5);
      EXPECT_EQ(fileHeader.bfReserved1 | fileHeader.bfReserved2, 0);
      EXPECT_EQ(offset, 1078u);
      EXPECT_EQ(std::vector<uint8_t>(file.begin() + 14, file.end()), memory.Bytes()) << width;
    }
  }
}

TEST(QuantixFiles, TargetHeaderKeepsTheSourceFieldsItMust) {
  Picture picture = Gradient(6, 3);
  picture.Header().biSizeImage = 12345;
  picture.Header().biClrUsed = 7;
  picture.Header().biClrImportant = 3;
  picture.Header().biCompression = 9;
  Reduced out;
  ASSERT_EQ(QuantixM(picture.Dib(), &out.dib, 0), QUANTIX_OK);
  const BITMAPINFOHEADER& info = out.Header().info;
  EXPECT_EQ(info.biSize, 40u);
  EXPECT_EQ(info.biWidth, 6);
  EXPECT_EQ(info.biHeight, 3);
  EXPECT_EQ(info.biPlanes, 1);
  EXPECT_EQ(info.biBitCount, 8);
  EXPECT_EQ(info.biCompression, 0u);
  EXPECT_EQ(info.biSizeImage, 24u);
  EXPECT_EQ(info.biXPelsPerMeter, 2835);
  EXPECT_EQ(info.biYPelsPerMeter, 2834);
  EXPECT_EQ(info.biClrUsed, 0u);
  EXPECT_EQ(info.biClrImportant, 0u);
}

TEST(QuantixFiles, TruncatedOrBrokenSourceFileGivesReadFailure) {
  const auto folder = qt::ScratchFolder("truncated");
  const std::string source = (folder / "cut.bmp").string();
  const std::string target = (folder / "out.bmp").string();
  const std::vector<uint8_t> whole = qt::ReadFile(qt::Fixture("bmp24/chelsea-451x300.bmp"));
  // The last row in the file is the top line; 4 bytes less cut into its pixels, not only its padding.
  for (size_t length : {size_t{20}, size_t{53}, whole.size() - 4, whole.size() / 2}) {
    std::ofstream(source, std::ios::binary).write(reinterpret_cast<const char*>(whole.data()),
                                                  static_cast<std::streamsize>(length));
    for (uint32_t flags : {0x0000u, 0x0100u, 0x0200u}) {
      // The top line is the last row of the file, so the first line read is the one cut.
      ProgressLog::Reset();
      EXPECT_EQ(QuantixEx(source.c_str(), target.c_str(), flags, ProgressLog::Callback), QUANTIX_READ_FAILED)
          << length;
      EXPECT_TRUE(ProgressLog::calls.empty());
    }
  }
}

TEST(QuantixHostileHeaders, OversizedPicturesGiveOutOfMemoryBeforeAnyAllocation) {
  struct Case {
    int32_t width;
    int32_t height;
  };
  for (const Case c : {Case{0x7FFFFFFF, 1}, Case{357913940, 1}, Case{1 << 30, 0}, Case{1000, 3000000},
                       Case{1, 0x7FFFFFFF}, Case{65536, 32768}}) {
    Picture header(1, 1);
    header.Header().biWidth = c.width;
    header.Header().biHeight = c.height;
    for (uint32_t flags : {0x0000u, 0x0100u, 0x0200u}) {
      Reduced out;
      EXPECT_EQ(QuantixM(header.Dib(), &out.dib, flags), QUANTIX_OUT_OF_MEMORY) << c.width << "x" << c.height;
      EXPECT_EQ(out.dib.header, nullptr);
    }
  }
  const std::string corrupt = qt::Fixture("bmp/corrupt/gdk-bmp-line-overflow.bmp");
  const auto folder = qt::ScratchFolder("hostile");
  std::vector<uint8_t> file = qt::ReadFile(corrupt);
  file[28] = 24;  // the width of 2^30 + 1 with 24 bits per pixel
  const std::string source = (folder / "wide.bmp").string();
  std::ofstream(source, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                static_cast<std::streamsize>(file.size()));
  EXPECT_EQ(Quantix(source.c_str(), (folder / "out.bmp").c_str(), 0), QUANTIX_OUT_OF_MEMORY);
}

TEST(QuantixHostileHeaders, WidthBelowOneFailsAtTheFirstLine) {
  for (int32_t width : {0, -1, -3, INT32_MIN}) {
    Picture header(1, 1);
    header.Header().biWidth = width;
    header.Header().biHeight = 2;
    for (uint32_t flags : {0x0000u, 0x0100u, 0x0200u}) {
      Reduced out;
      EXPECT_EQ(QuantixM(header.Dib(), &out.dib, flags), QUANTIX_READ_FAILED) << width;
    }
  }
  Picture noBits(4, 0);
  noBits.Header().biHeight = 4;
  Reduced out;
  EXPECT_EQ(QuantixM(noBits.Dib(), &out.dib, 0), QUANTIX_READ_FAILED);
}

// A caller's own source and target (kind 2): a Picture behind the readers, rows kept by line
// number, and the calls in the order they came.
struct OwnEnds {
  explicit OwnEnds(const Picture* source) : picture(source) {}

  const Picture* picture;
  QuantixTargetHeader header{};
  std::vector<std::vector<uint8_t>> rows;
  std::vector<std::string> calls;

  static int32_t WINAPI ReadHeader(void* handle, BITMAPINFOHEADER* info) {
    auto* self = static_cast<OwnEnds*>(handle);
    self->calls.push_back("header");
    *info = *static_cast<const BITMAPINFOHEADER*>(self->picture->Dib()->header);
    return 1;
  }
  static int32_t WINAPI ReadLine(void* handle, int32_t line, int32_t, int32_t width, uint8_t* buffer) {
    auto* self = static_cast<OwnEnds*>(handle);
    self->calls.push_back("read " + std::to_string(line));
    for (int x = 0; x < width; ++x) {
      const Rgb c = self->picture->At(x, line - 1);
      buffer[3 * x] = c.blue;
      buffer[3 * x + 1] = c.green;
      buffer[3 * x + 2] = c.red;
    }
    return 1;
  }
  static int32_t WINAPI WriteHeader(void* handle, QuantixTargetHeader* block) {
    auto* self = static_cast<OwnEnds*>(handle);
    self->calls.push_back("write header");
    self->header = *block;
    return 1;
  }
  static int32_t WINAPI WriteLine(void* handle, int32_t line, int32_t height, int32_t width,
                                  const uint8_t* indices) {
    auto* self = static_cast<OwnEnds*>(handle);
    self->calls.push_back("write " + std::to_string(line));
    self->rows.resize(static_cast<size_t>(height));
    self->rows[static_cast<size_t>(line - 1)].assign(indices, indices + width);
    return 1;
  }
};

// A request whose source and target are an OwnEnds.
QuantixRequest OwnEndsRequest(uint16_t style, uint16_t gridLevel, uint16_t colorCount) {
  QuantixRequest request = qt::Request(style, gridLevel, colorCount, QUANTIX_KIND_OWN, QUANTIX_KIND_OWN);
  request.readHeader = OwnEnds::ReadHeader;
  request.readLine = OwnEnds::ReadLine;
  request.writeHeader = OwnEnds::WriteHeader;
  request.writeLine = OwnEnds::WriteLine;
  return request;
}

TEST(QuantixOwnEnds, CallersReadersAndWritersSeeEachLineOncePerPassInOrder) {
  const Picture picture = Gradient(9, 3);
  for (uint16_t style : {0, 1, 2}) {
    OwnEnds ends{&picture};
    const QuantixRequest request = OwnEndsRequest(style, 2, 100);
    ASSERT_EQ(QuantixMain(&ends, &ends, &request), QUANTIX_OK);
    std::vector<std::string> expected = {"header"};
    if (style == 0) expected.insert(expected.end(), {"read 1", "read 2", "read 3"});
    expected.insert(expected.end(), {"write header", "read 1", "write 1", "read 2", "write 2", "read 3", "write 3"});
    EXPECT_EQ(ends.calls, expected) << style;

    Reduced memory;
    const QuantixRequest same = qt::Request(style, 2, 100);
    ASSERT_EQ(QuantixMain(picture.Dib(), &memory.dib, &same), QUANTIX_OK);
    EXPECT_EQ(std::memcmp(&ends.header, memory.dib.header, sizeof ends.header), 0);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 9; ++x) EXPECT_EQ(ends.rows[y][x], memory.Index(x, y));
  }
}

// The built-in readers give the mapping its lines from a ring filled ahead on a thread of its
// own; a caller's reader is called line by line. Both must give the same bytes, for pictures
// of one line, of a few lines, of lines that wrap the ring many times (narrow: 128 lines
// held), of lines just wide enough for the ring and of lines too wide for it (read in turn).
TEST(QuantixOwnEnds, LinesReadAheadMapAsLinesReadInTurn) {
  const auto folder = qt::ScratchFolder("read-ahead");
  const std::string source = (folder / "source.bmp").string();
  const std::string target = (folder / "target.bmp").string();
  const std::pair<int, int> shapes[] = {{5, 1}, {5, 2}, {3, 127}, {3, 128}, {3, 129}, {3, 1400}, {21845, 17}, {21846, 17}};
  for (const auto& [width, height] : shapes) {
    const Picture picture = Gradient(width, height);
    picture.WriteFile(source);
    for (uint16_t style : {0, 1}) {
      OwnEnds ends{&picture};
      const QuantixRequest request = OwnEndsRequest(style, 3, 256);
      ASSERT_EQ(QuantixMain(&ends, &ends, &request), QUANTIX_OK);
      Reduced memory;
      const QuantixRequest fromMemory = qt::Request(style, 3, 256);
      ASSERT_EQ(QuantixMain(picture.Dib(), &memory.dib, &fromMemory), QUANTIX_OK);
      ASSERT_EQ(Quantix(source.c_str(), target.c_str(), style << 8), QUANTIX_OK);
      const std::vector<uint8_t> file = qt::ReadFile(target);
      ASSERT_EQ(file.size(), 14 + memory.Bytes().size());
      EXPECT_EQ(std::vector<uint8_t>(file.begin() + 14, file.end()), memory.Bytes()) << width << "x" << height;
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
          ASSERT_EQ(ends.rows[y][x], memory.Index(x, y)) << width << "x" << height << " at " << x << "," << y;
    }
  }
}

int32_t WINAPI FailingReadHeader(void*, BITMAPINFOHEADER*) { return 0; }
int32_t WINAPI FailingWriteHeader(void*, QuantixTargetHeader*) { return 0; }
int32_t WINAPI FailingWriteLine(void*, int32_t, int32_t, int32_t, const uint8_t*) { return 0; }

TEST(QuantixOwnEnds, FailingCallbacksGiveTheirResults) {
  const Picture picture = Gradient(4, 2);
  QuantixRequest request = qt::Request(0, 3, 256, QUANTIX_KIND_OWN, QUANTIX_KIND_OWN);
  OwnEnds ends{&picture};
  request.readHeader = FailingReadHeader;
  request.readLine = OwnEnds::ReadLine;
  request.writeHeader = OwnEnds::WriteHeader;
  request.writeLine = OwnEnds::WriteLine;
  EXPECT_EQ(QuantixMain(&ends, &ends, &request), QUANTIX_READ_FAILED);
  request.readHeader = OwnEnds::ReadHeader;
  request.writeHeader = FailingWriteHeader;
  EXPECT_EQ(QuantixMain(&ends, &ends, &request), QUANTIX_WRITE_FAILED);
  request.writeHeader = OwnEnds::WriteHeader;
  request.writeLine = FailingWriteLine;
  for (uint16_t style : {0, 1, 2}) {
    request.paletteStyle = style;
    EXPECT_EQ(QuantixMain(&ends, &ends, &request), QUANTIX_WRITE_FAILED) << style;
  }
}

long ResidentKilobytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

long gPeakGrowth = 0;
long gStartResident = 0;
int32_t WINAPI WatchResident(int32_t, int32_t current, int32_t) {
  if (current % 500 == 0) gPeakGrowth = std::max(gPeakGrowth, ResidentKilobytes() - gStartResident);
  return 1;
}

TEST(QuantixFiles, FileSourceIsStreamedNotLoaded) {
  // 96 MB of pixels in a sparse file: memory must not grow with the picture (the bound leaves
  // room for the colour grid, the line buffers and a sanitizer's own bookkeeping).
  const auto folder = qt::ScratchFolder("stream");
  const std::string source = (folder / "tall.bmp").string();
  constexpr int32_t kWidth = 2000;
  constexpr int32_t kHeight = 16000;
  {
    Picture header(1, 1);
    header.Header().biWidth = kWidth;
    header.Header().biHeight = kHeight;
    BITMAPFILEHEADER file{};
    file.bfType = 0x4D42;
    file.bfOffBits = 54;
    std::ofstream out(source, std::ios::binary);
    out.write(reinterpret_cast<const char*>(&file), sizeof file);
    out.write(reinterpret_cast<const char*>(header.Dib()->header), 40);
  }
  std::filesystem::resize_file(source, 54 + uint64_t{kWidth} * 3 * kHeight);
  for (uint32_t flags : {0x0000u, 0x0200u}) {
    gStartResident = ResidentKilobytes();
    gPeakGrowth = 0;
    ASSERT_EQ(QuantixEx(source.c_str(), "/dev/null", flags, WatchResident), QUANTIX_OK);
    EXPECT_LT(gPeakGrowth, 16 * 1024) << "kilobytes";
  }
}

}  // namespace

// The common frame of the eight plug-in calls, tried with entry points of this program that
// record what they receive.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "spibridge.h"
#include "test_support.h"

namespace {

struct Seen {
  int calls = 0;
  const char* source = nullptr;
  intptr_t len = 0;
  uint32_t flag = 0;
  char* dest = nullptr;
  SpiProgressCallback progress = nullptr;
  intptr_t user_value = 0;
  std::vector<unsigned char> bytes;  // what a source or head held at the call
};
Seen g_seen;
int32_t g_answer = 0;

void Record(const char* source, intptr_t len, uint32_t flag) {
  ++g_seen.calls;
  g_seen.source = source;
  g_seen.len = len;
  g_seen.flag = flag;
}

int32_t WINAPI RecordPluginInfo(int32_t, char*, int32_t) { return ++g_seen.calls, g_answer; }
int32_t WINAPI RecordIsSupported(const char* name, void* head) {
  Record(name, 0, 0);
  const auto* bytes = static_cast<const unsigned char*>(head);
  g_seen.bytes.assign(bytes, bytes + SPIBRIDGE_HEAD_SIZE);
  return g_answer;
}
int32_t WINAPI RecordPictureInfo(const char* buf, intptr_t len, uint32_t flag, SpiPictureInfo*) {
  Record(buf, len, flag);
  return g_answer;
}
int32_t WINAPI RecordPicture(const char* buf, intptr_t len, uint32_t flag, HLOCAL*, HLOCAL*,
                             SpiProgressCallback progress, intptr_t user_value) {
  Record(buf, len, flag);
  g_seen.progress = progress;
  g_seen.user_value = user_value;
  return g_answer;
}
int32_t WINAPI RecordArchiveInfo(const char* buf, intptr_t len, uint32_t flag, HLOCAL*) {
  Record(buf, len, flag);
  return g_answer;
}
int32_t WINAPI RecordFileInfo(const char* buf, intptr_t len, const char*, uint32_t flag, SpiFileInfo*) {
  Record(buf, len, flag);
  return g_answer;
}
int32_t WINAPI RecordFile(const char* src, intptr_t len, char* dest, uint32_t flag, SpiProgressCallback progress,
                          intptr_t user_value) {
  Record(src, len, flag);
  g_seen.dest = dest;
  g_seen.progress = progress;
  g_seen.user_value = user_value;
  return g_answer;
}

int32_t WINAPI StopAtOnce(int32_t, int32_t, intptr_t) { return 1; }

class PluginCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen = Seen{};
    g_answer = 0;
  }
};

// Calls each of the six exports that take a source with `source` and `flag` and the recording
// entry (or none), and returns their six results.
std::vector<int32_t> CallAllSourced(const char* source, uint32_t flag, bool with_entry) {
  SpiPictureInfo picture_info{};
  SpiFileInfo file_info{};
  HLOCAL a = nullptr, b = nullptr;
  char dest[sizeof(HLOCAL)] = {};
  return {
      GetPictureInfo(with_entry ? RecordPictureInfo : nullptr, source, 0, flag, &picture_info),
      GetPicture(with_entry ? RecordPicture : nullptr, source, 0, flag, &a, &b, nullptr, 0),
      GetPreview(with_entry ? RecordPicture : nullptr, source, 0, flag, &a, &b, nullptr, 0),
      GetArchiveInfo(with_entry ? RecordArchiveInfo : nullptr, source, 0, flag, &a),
      GetFileInfo(with_entry ? RecordFileInfo : nullptr, source, 0, "x", flag, &file_info),
      GetFile(with_entry ? RecordFile : nullptr, source, 0, dest, flag | SPI_DEST_MEMORY, nullptr, 0),
  };
}

const std::vector<int32_t> kBadSourceResults = {1, 1, 1, 1, 1, -1};

TEST_F(PluginCalls, MemorySourceAtAddressZeroIsRefusedBeforeTheEntryIsChecked) {
  const char* const sources[] = {"0", "", "abc", "   ", "-0", "+", "18446744073709551616", nullptr};
  for (const char* source : sources) {
    for (uint32_t flag : {1u, 2u, 7u}) {
      SCOPED_TRACE(std::string("source \"") + (source ? source : "(null)") + "\" flag " + std::to_string(flag));
      EXPECT_EQ(CallAllSourced(source, flag, true), kBadSourceResults);
      EXPECT_EQ(CallAllSourced(source, flag, false), kBadSourceResults);
    }
  }
  EXPECT_EQ(g_seen.calls, 0);
}

TEST_F(PluginCalls, MemorySourceTextIsReadAsAWrappingDecimalAddress) {
  const struct {
    const char* text;
    uintptr_t address;
  } cases[] = {
      {"123", 123},
      {" \t\n+456", 456},
      {"789xyz", 789},
      {"00042", 42},
      {"-1", UINTPTR_MAX},
      {"18446744073709551617", 1},
      {"140737488355328", uintptr_t{1} << 47},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    HLOCAL list = nullptr;
    EXPECT_EQ(GetArchiveInfo(RecordArchiveInfo, c.text, 99, SPI_SOURCE_MEMORY, &list), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(g_seen.source), c.address);
    EXPECT_EQ(g_seen.len, 99);
  }
}

TEST_F(PluginCalls, MissingEntryGivesMinusTwoBeforeAnyFileIsTouched) {
  spitest::TempDir dir;
  const std::string missing = dir.File("missing");
  EXPECT_EQ(CallAllSourced(missing.c_str(), SPI_SOURCE_FILE, false), std::vector<int32_t>(6, -2));
  EXPECT_EQ(CallAllSourced("12345", SPI_SOURCE_MEMORY, false), std::vector<int32_t>(6, -2));
  char text[16];
  EXPECT_EQ(GetPluginInfo(nullptr, 0, text, sizeof text), -2);
  EXPECT_EQ(IsSupported(nullptr, missing.c_str(), 0), -2);
  EXPECT_EQ(IsSupported(nullptr, "", SPIBRIDGE_FIRST_ADDRESS), -2);
}

TEST_F(PluginCalls, FileSourceAndArgumentsReachThePluginUnchanged) {
  const char* name = "picture.vtp";
  HLOCAL info = nullptr, bits = nullptr;
  g_answer = 6;
  EXPECT_EQ(GetPicture(RecordPicture, name, 128, 0xABCD0000u, &info, &bits, StopAtOnce, -77), 6);
  EXPECT_EQ(g_seen.source, name);
  EXPECT_EQ(g_seen.len, 128);
  EXPECT_EQ(g_seen.flag, 0xABCD0000u);
  EXPECT_EQ(g_seen.progress, &StopAtOnce);
  EXPECT_EQ(g_seen.user_value, -77);
  g_answer = 12;
  EXPECT_EQ(GetPluginInfo(RecordPluginInfo, 1, nullptr, 0), 12);
}

TEST_F(PluginCalls, MissingCallbackIsReplacedByOneThatAlwaysGoesOn) {
  HLOCAL info = nullptr, bits = nullptr;
  char folder[] = "/tmp";
  using Call = std::function<void()>;
  const Call calls[] = {
      [&] { GetPicture(RecordPicture, "f", 0, 0, &info, &bits, nullptr, 5); },
      [&] { GetPreview(RecordPicture, "f", 0, 0, &info, &bits, nullptr, 5); },
      [&] { GetFile(RecordFile, "f", 0, folder, 0, nullptr, 5); },
  };
  for (const Call& call : calls) {
    g_seen.progress = nullptr;
    call();
    ASSERT_NE(g_seen.progress, nullptr);
    EXPECT_EQ(g_seen.progress(1, 2, 5), 0);
    EXPECT_EQ(g_seen.user_value, 5);
  }
}

TEST_F(PluginCalls, GetFilePassesOnlySourceAndDestinationBits) {
  char folder[] = "/tmp/out";
  const struct {
    uint32_t flag;
    uint32_t passed;
  } cases[] = {{0xFFFFF8F8u, 0x000u}, {0xABCDE1F0u, 0x100u}, {0x00000787u, 0x707u}, {0x00000081u, 0x001u}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    HLOCAL slot = nullptr;
    char* dest = (c.flag & SPI_DEST_MASK) ? reinterpret_cast<char*>(&slot) : folder;
    EXPECT_EQ(GetFile(RecordFile, "9", 3, dest, c.flag, nullptr, 0), 0);
    EXPECT_EQ(g_seen.flag, c.passed);
  }
}

TEST_F(PluginCalls, GetFileToAFolderHandsTheFolderNameOn) {
  char folder[] = "/tmp/out";
  GetFile(RecordFile, "archive.vta", 40, folder, SPI_DEST_FOLDER, nullptr, 0);
  EXPECT_EQ(g_seen.dest, folder);
}

// GetFile to memory: the plug-in writes into the bridge's own zeroed slot, which reaches the
// caller after a normal return whatever the result, and never after a fault.
HLOCAL g_handle_to_write = nullptr;
bool g_fault_after_writing = false;
int32_t WINAPI WriteSlotThenFail(const char*, intptr_t, char* dest, uint32_t, SpiProgressCallback, intptr_t) {
  g_seen.bytes.assign(dest, dest + sizeof(HLOCAL));
  g_seen.dest = dest;
  if (g_handle_to_write) std::memcpy(dest, &g_handle_to_write, sizeof(HLOCAL));
  if (g_fault_after_writing) throw std::runtime_error("after writing");
  return SPI_BROKEN_DATA;
}

TEST_F(PluginCalls, GetFileToMemoryCopiesTheBridgesSlotAfterANormalReturnOnly) {
  HLOCAL written = reinterpret_cast<HLOCAL>(0x1234);
  HLOCAL stale = reinterpret_cast<HLOCAL>(0x5678);
  const struct {
    HLOCAL plugin_writes;
    bool faults;
    int32_t result;
    HLOCAL caller_sees;
  } cases[] = {
      {written, false, SPI_BROKEN_DATA, written},
      {nullptr, false, SPI_BROKEN_DATA, nullptr},
      {written, true, SPIBRIDGE_FAULT, stale},
  };
  for (const auto& c : cases) {
    g_handle_to_write = c.plugin_writes;
    g_fault_after_writing = c.faults;
    HLOCAL slot = stale;
    EXPECT_EQ(GetFile(WriteSlotThenFail, "42", 10, reinterpret_cast<char*>(&slot), 0x101, nullptr, 0), c.result);
    EXPECT_EQ(slot, c.caller_sees);
    EXPECT_NE(g_seen.dest, reinterpret_cast<char*>(&slot));
    EXPECT_EQ(g_seen.bytes, std::vector<unsigned char>(sizeof(HLOCAL), 0));
  }
}

TEST_F(PluginCalls, IsSupportedHandsThePluginTheFilesHeadPaddedWithZeros) {
  spitest::TempDir dir;
  const std::string name = dir.File("short.bin");
  spitest::WriteBytes(name, "VTPX\x01\x02");
  for (uintptr_t word : {uintptr_t{0}, uintptr_t{3}, uintptr_t{0xFFFF}}) {
    g_answer = 7;
    EXPECT_EQ(IsSupported(RecordIsSupported, name.c_str(), word), 1);
    std::vector<unsigned char> expected(SPIBRIDGE_HEAD_SIZE, 0);
    std::memcpy(expected.data(), "VTPX\x01\x02", 6);
    EXPECT_EQ(g_seen.bytes, expected);
    EXPECT_STREQ(g_seen.source, name.c_str());
  }
  g_answer = 0;
  EXPECT_EQ(IsSupported(RecordIsSupported, name.c_str(), 0), 0);
}

TEST_F(PluginCalls, IsSupportedReadsOnlyTheFirst2048Bytes) {
  spitest::TempDir dir;
  const std::string name = dir.File("long.bin");
  std::string bytes(5000, 'a');
  bytes[SPIBRIDGE_HEAD_SIZE - 1] = 'z';
  spitest::WriteBytes(name, bytes);
  IsSupported(RecordIsSupported, name.c_str(), 0);
  EXPECT_EQ(std::string(g_seen.bytes.begin(), g_seen.bytes.end()), bytes.substr(0, SPIBRIDGE_HEAD_SIZE));
}

TEST_F(PluginCalls, IsSupportedAnswersZeroWithoutCallingThePlugin) {
  spitest::TempDir dir;
  const std::string name = dir.File("present.bin");
  spitest::WriteBytes(name, "VTPX");
  const struct {
    std::string name;
    uintptr_t word;
  } cases[] = {
      {name, SPIBRIDGE_FIRST_ADDRESS},
      {name, reinterpret_cast<uintptr_t>(&cases)},
      {"", 0},
      {dir.File("missing.bin"), 0},
      {dir.path().string(), 0},
  };
  g_answer = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.word));
    EXPECT_EQ(IsSupported(RecordIsSupported, c.name.c_str(), c.word), 0);
  }
  EXPECT_EQ(IsSupported(RecordIsSupported, nullptr, 0), 0);
  EXPECT_EQ(g_seen.calls, 0);
}

// The retry of GetPictureInfo: the entry fails for the memory image itself and, on the second
// attempt, reports what it received.
int32_t WINAPI FailForImageAt77(const char* buf, intptr_t len, uint32_t flag, SpiPictureInfo* info) {
  ++g_seen.calls;
  if (reinterpret_cast<uintptr_t>(buf) == 77) return g_answer;
  g_seen.flag = flag;
  g_seen.len = len;
  g_seen.bytes.assign(buf, buf + len);
  info->width = 5;
  return SPI_OK;
}

class PictureInfoRetry : public PluginCalls {
 protected:
  spitest::TempDir dir_;
  spitest::CurrentFolder current_{dir_.path()};
};

TEST_F(PictureInfoRetry, ReadsTheFileNamedByTheSourceAsAMemoryImage) {
  const struct {
    size_t file_bytes;
    intptr_t seen_len;
  } cases[] = {{10, 10}, {0, 0}, {SPIBRIDGE_RETRY_READ_LIMIT + 5000, SPIBRIDGE_RETRY_READ_LIMIT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_bytes);
    g_seen = Seen{};
    g_answer = SPI_UNKNOWN_FORMAT;
    std::string bytes(c.file_bytes, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    spitest::WriteBytes("77", bytes);
    SpiPictureInfo info{};
    EXPECT_EQ(GetPictureInfo(FailForImageAt77, "77", 300, SPI_SOURCE_MEMORY, &info), SPI_OK);
    EXPECT_EQ(g_seen.calls, 2);
    EXPECT_EQ(g_seen.flag, SPI_SOURCE_MEMORY);
    EXPECT_EQ(g_seen.len, c.seen_len);
    EXPECT_EQ(std::string(g_seen.bytes.begin(), g_seen.bytes.end()), bytes.substr(0, c.seen_len));
    EXPECT_EQ(info.width, 5);
  }
}

TEST_F(PictureInfoRetry, KeepsTheFirstResultWhenThereIsNoSuchFile) {
  g_answer = SPI_BROKEN_DATA;
  SpiPictureInfo info{};
  EXPECT_EQ(GetPictureInfo(FailForImageAt77, "77", 300, SPI_SOURCE_MEMORY, &info), SPI_BROKEN_DATA);
  EXPECT_EQ(g_seen.calls, 1);
}

TEST_F(PictureInfoRetry, HappensOnlyAfterAFailedMemoryCall) {
  spitest::WriteBytes("77", "data");
  SpiPictureInfo info{};
  g_answer = SPI_OK;
  EXPECT_EQ(GetPictureInfo(FailForImageAt77, "77", 4, SPI_SOURCE_MEMORY, &info), SPI_OK);
  EXPECT_EQ(g_seen.calls, 1);
  g_seen.calls = 0;
  EXPECT_EQ(GetPictureInfo(RecordPictureInfo, "77", 0, SPI_SOURCE_FILE, &info), SPI_OK);
  g_answer = SPI_UNKNOWN_FORMAT;
  EXPECT_EQ(GetPictureInfo(RecordPictureInfo, "77", 0, SPI_SOURCE_FILE, &info), SPI_UNKNOWN_FORMAT);
  EXPECT_EQ(g_seen.calls, 2);
}

int32_t WINAPI ThrowForImageAt77(const char* buf, intptr_t len, uint32_t flag, SpiPictureInfo* info) {
  if (reinterpret_cast<uintptr_t>(buf) == 77) throw std::runtime_error("first attempt");
  return FailForImageAt77(buf, len, flag, info);
}

TEST_F(PictureInfoRetry, FaultOfTheFirstAttemptEndsTheCall) {
  spitest::WriteBytes("77", "data");
  SpiPictureInfo info{};
  EXPECT_EQ(GetPictureInfo(ThrowForImageAt77, "77", 4, SPI_SOURCE_MEMORY, &info), SPIBRIDGE_FAULT);
  EXPECT_EQ(g_seen.calls, 0);
}

TEST_F(PictureInfoRetry, APluginsOwnResult255IsNotTakenForAFault) {
  spitest::WriteBytes("77", "data");
  g_answer = 255;
  SpiPictureInfo info{};
  EXPECT_EQ(GetPictureInfo(FailForImageAt77, "77", 4, SPI_SOURCE_MEMORY, &info), SPI_OK);
  EXPECT_EQ(g_seen.calls, 2);
}

// Output slots keep what a plug-in wrote before it faulted.
int32_t WINAPI WriteHandlesThenFault(const char*, intptr_t, uint32_t, HLOCAL* info, HLOCAL* bits,
                                     SpiProgressCallback, intptr_t) {
  *info = reinterpret_cast<HLOCAL>(0x10);
  *bits = reinterpret_cast<HLOCAL>(0x20);
  throw std::runtime_error("late fault");
}

TEST_F(PluginCalls, SlotsKeepWhatThePluginWroteBeforeAFault) {
  HLOCAL info = nullptr, bits = nullptr;
  EXPECT_EQ(GetPicture(WriteHandlesThenFault, "f", 0, 0, &info, &bits, nullptr, 0), SPIBRIDGE_FAULT);
  EXPECT_EQ(info, reinterpret_cast<HLOCAL>(0x10));
  EXPECT_EQ(bits, reinterpret_cast<HLOCAL>(0x20));
}

}  // namespace

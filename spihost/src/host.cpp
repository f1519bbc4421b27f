#include "host.h"

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "spi_interface.h"
#include "area.h"

namespace spihost {

namespace {

// Names in VshEntry order.
constexpr const char* kNameOfEntry[VSH_ENTRY_COUNT] = {"GetPluginInfo", "IsSupported",    "GetPictureInfo",
                                                       "GetPicture",    "GetPreview",     "GetArchiveInfo",
                                                       "GetFileInfo",   "GetFile"};
constexpr uint32_t kHeadSize = 2048;

Channel* g_channel = nullptr;

// The plug-in's progress calls go to the user, whose answer comes back before it goes on.
int32_t WINAPI ForwardProgress(int32_t done, int32_t total, intptr_t user_value) {
  std::vector<unsigned char> payload;
  Append(payload, VshProgress{done, total, static_cast<int64_t>(user_value)});
  g_channel->Write(VSH_PROGRESS, payload);
  const Frame answer = g_channel->Read();
  if (answer.kind != VSH_PROGRESS_ANSWER || answer.payload.size() != sizeof(VshProgressAnswer)) {
    ProtocolFailure("a progress call without its answer");
  }
  return PayloadReader(answer.payload).TakeRecord<VshProgressAnswer>().answer;
}

// Where the call's paced progress stands. The interval runs from the answer's arrival, so time
// the user spends in its callback does not shorten the plug-in's share.
struct Pace {
  bool forwarded = false;
  int32_t answer = 0;
  std::chrono::steady_clock::time_point answered;
};
Pace g_pace;

int32_t WINAPI PacedProgress(int32_t done, int32_t total, intptr_t user_value) {
  if (g_pace.answer != 0) return g_pace.answer;
  constexpr auto kInterval = std::chrono::milliseconds(VSH_PROGRESS_PACE_MS);
  if (g_pace.forwarded && done < total && std::chrono::steady_clock::now() - g_pace.answered < kInterval) return 0;
  g_pace.answer = ForwardProgress(done, total, user_value);
  g_pace.forwarded = true;
  g_pace.answered = std::chrono::steady_clock::now();
  return g_pace.answer;
}

struct Call {
  VshCall fields{};
  std::string text;
  std::string text2;
  std::vector<unsigned char> buffer;
  const unsigned char* data = nullptr;
};

bool HasSource(uint32_t entry) { return entry != VSH_GET_PLUGIN_INFO && entry != VSH_IS_SUPPORTED; }

// The buffer length each entry must send; -1 for any length up to the bound.
int64_t BufferLengthOf(uint32_t entry) {
  switch (entry) {
    case VSH_GET_PLUGIN_INFO: return -1;
    case VSH_GET_PICTURE_INFO: return sizeof(SpiPictureInfo);
    case VSH_GET_FILE_INFO: return sizeof(SpiFileInfo);
    default: return 0;
  }
}

bool Aligned(uint64_t offset) { return offset % VSH_AREA_ALIGNMENT == 0; }

// The free ranges of the area: aligned, the hole below the tail, the image in neither. The
// tail's bound keeps every sum of an offset and a block's size far from overflowing.
void CheckPlaces(const VshCall& call) {
  constexpr uint64_t kFarthestTail = VSH_MAX_BLOCK * 64;
  if (!Aligned(call.source_offset) || !Aligned(call.hole_offset) || !Aligned(call.hole_size) ||
      !Aligned(call.tail_offset) || call.tail_offset > kFarthestTail || call.hole_offset > call.tail_offset ||
      call.hole_size > call.tail_offset - call.hole_offset) {
    ProtocolFailure("free ranges of the transfer area that make no sense");
  }
  if (call.source_kind != VSH_SOURCE_TRANSFER && call.source_offset != 0) ProtocolFailure("an image place without an image");
  if (call.source_kind == VSH_SOURCE_TRANSFER && call.hole_size != 0 && call.number > 0 &&
      call.source_offset < call.hole_offset + call.hole_size &&
      call.hole_offset < call.source_offset + static_cast<uint64_t>(call.number)) {
    ProtocolFailure("an image inside the free hole");
  }
}

void CheckCall(const VshCall& call, uint32_t exported, uint64_t transfer_size) {
  if (call.entry >= VSH_ENTRY_COUNT || !(exported & (1u << call.entry))) ProtocolFailure("a call of no entry point");
  if (call.has_progress > VSH_PROGRESS_PACED || call.source_kind > VSH_SOURCE_TRANSFER) ProtocolFailure("a call with bad fields");
  if (call.text_length > VSH_MAX_TEXT || call.text2_length > VSH_MAX_TEXT || call.buffer_length > VSH_MAX_BUFFER ||
      call.data_length > VSH_INLINE_LIMIT) {
    ProtocolFailure("a call field beyond its bound");
  }
  const int64_t buffer = BufferLengthOf(call.entry);
  const bool buffer_ok = call.entry == VSH_IS_SUPPORTED ? (call.buffer_length == 0 || call.buffer_length == kHeadSize)
                                                        : (buffer < 0 || call.buffer_length == buffer);
  if (!buffer_ok) ProtocolFailure("a call whose buffer has the wrong size");
  if (call.entry == VSH_IS_SUPPORTED && call.buffer_length == 0 && call.word >= 0x10000) {
    ProtocolFailure("a head value that is an address");
  }
  const bool second_text = call.entry == VSH_GET_FILE_INFO ||
                           (call.entry == VSH_GET_FILE && (call.flag & SPI_DEST_MASK) == 0);
  if (!second_text && call.text2_length != 0) ProtocolFailure("a second text the entry has no use for");
  if (!HasSource(call.entry) && (call.source_kind != VSH_SOURCE_TEXT || call.data_length != 0)) {
    ProtocolFailure("a memory image for an entry without a source");
  }
  CheckPlaces(call);
  switch (call.source_kind) {
    case VSH_SOURCE_TEXT:
      if (call.data_length != 0) ProtocolFailure("image bytes with a file source");
      break;
    case VSH_SOURCE_INLINE:
      if (call.number >= 0 ? static_cast<uint64_t>(call.number) != call.data_length : call.data_length != 0) {
        ProtocolFailure("an inline image whose length is not its size");
      }
      break;
    case VSH_SOURCE_TRANSFER:
      if (call.data_length != 0 || call.number < 0 || static_cast<uint64_t>(call.number) > transfer_size ||
          call.source_offset > transfer_size - static_cast<uint64_t>(call.number) ||
          call.source_offset + static_cast<uint64_t>(call.number) > call.tail_offset) {
        ProtocolFailure("an image beyond the transfer area");
      }
      break;
  }
  if (call.entry == VSH_GET_PLUGIN_INFO && (call.number < INT32_MIN || call.number > INT32_MAX)) {
    ProtocolFailure("an info number beyond 32 bits");
  }
}

Call ParseCall(const Frame& frame, uint32_t exported, uint64_t transfer_size) {
  PayloadReader reader(frame.payload);
  Call call;
  call.fields = reader.TakeRecord<VshCall>();
  const VshCall& f = call.fields;
  CheckCall(f, exported, transfer_size);
  const uint64_t rest = uint64_t{f.text_length} + f.text2_length + f.buffer_length + f.data_length;
  if (reader.left() != rest) ProtocolFailure("a call payload that does not add up");
  call.text.assign(reinterpret_cast<const char*>(reader.Take(f.text_length)), f.text_length);
  call.text2.assign(reinterpret_cast<const char*>(reader.Take(f.text2_length)), f.text2_length);
  const unsigned char* buffer = reader.Take(f.buffer_length);
  call.buffer.assign(buffer, buffer + f.buffer_length);
  call.data = reader.Take(f.data_length);
  return call;
}

// The source the plug-in receives: the file name, or the memory image where it lies.
class Source {
 public:
  Source(const Call& call, int transfer) {
    static const char kEmpty = 0;
    switch (call.fields.source_kind) {
      case VSH_SOURCE_TEXT: pointer_ = call.text.c_str(); break;
      case VSH_SOURCE_INLINE: pointer_ = call.data ? reinterpret_cast<const char*>(call.data) : &kEmpty; break;
      default: MapTransfer(call.fields.source_offset, static_cast<size_t>(call.fields.number), transfer);
    }
  }
  ~Source() {
    if (mapped_) munmap(mapped_, mapped_size_);
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  const char* get() const { return pointer_; }

 private:
  void MapTransfer(uint64_t offset, size_t size, int transfer) {
    static const char kEmpty = 0;
    pointer_ = &kEmpty;
    if (size == 0) return;
    // A private mapping: a plug-in that writes into its source does not write into the user's.
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, transfer, static_cast<off_t>(offset));
    if (memory == MAP_FAILED) ProtocolFailure("the transfer area cannot be mapped");
    mapped_ = memory;
    mapped_size_ = size;
    pointer_ = static_cast<const char*>(memory);
  }
  const char* pointer_ = nullptr;
  void* mapped_ = nullptr;
  size_t mapped_size_ = 0;
};

struct Outcome {
  int32_t result = 0;
  std::vector<unsigned char> buffer;
  std::pair<uint32_t, HLOCAL> handles[VSH_MAX_BLOCKS] = {};
  bool handed_over[VSH_MAX_BLOCKS] = {};  // the block stays in the area as the user's
};

SpiProgressCallback ProgressOf(const Call& call) {
  switch (call.fields.has_progress) {
    case VSH_PROGRESS_FORWARD: return ForwardProgress;
    case VSH_PROGRESS_CONTINUE: return VpContinueProgress;
    case VSH_PROGRESS_PACED: return PacedProgress;
    default: return nullptr;
  }
}

Outcome Run(const EntryTable& entries, Call& call, const Source& source) {
  const VshCall& f = call.fields;
  const FARPROC entry = entries.at[f.entry];
  Outcome out;
  char none = 0;
  g_pace = Pace{};
  switch (f.entry) {
    case VSH_GET_PLUGIN_INFO: {
      char* buffer = call.buffer.empty() ? &none : reinterpret_cast<char*>(call.buffer.data());
      out.result = reinterpret_cast<SpiGetPluginInfoFn>(entry)(static_cast<int32_t>(f.number), buffer,
                                                              static_cast<int32_t>(call.buffer.size()));
      out.buffer = call.buffer;
      break;
    }
    case VSH_IS_SUPPORTED: {
      void* head = call.buffer.empty() ? reinterpret_cast<void*>(static_cast<uintptr_t>(f.word)) : call.buffer.data();
      out.result = reinterpret_cast<SpiIsSupportedFn>(entry)(call.text.c_str(), head);
      break;
    }
    case VSH_GET_PICTURE_INFO: {
      SpiPictureInfo record;
      std::memcpy(&record, call.buffer.data(), sizeof record);
      record.text_info = nullptr;
      out.result = reinterpret_cast<SpiGetPictureInfoFn>(entry)(source.get(), f.number, f.flag, &record);
      HLOCAL text_info = record.text_info;  // a copy: the record is packed
      out.handles[0] = {VSH_ROLE_TEXT_INFO, text_info};
      record.text_info = nullptr;
      Append(out.buffer, record);
      break;
    }
    case VSH_GET_PICTURE:
    case VSH_GET_PREVIEW: {
      HLOCAL info = nullptr, bits = nullptr;
      out.result = reinterpret_cast<SpiGetPictureFn>(entry)(source.get(), f.number, f.flag, &info, &bits,
                                                           ProgressOf(call), static_cast<intptr_t>(f.word));
      out.handles[0] = {VSH_ROLE_INFO, info};
      out.handles[1] = {VSH_ROLE_BITS, bits};
      break;
    }
    case VSH_GET_ARCHIVE_INFO: {
      HLOCAL list = nullptr;
      out.result = reinterpret_cast<SpiGetArchiveInfoFn>(entry)(source.get(), f.number, f.flag, &list);
      out.handles[0] = {VSH_ROLE_LIST, list};
      break;
    }
    case VSH_GET_FILE_INFO: {
      SpiFileInfo record;
      std::memcpy(&record, call.buffer.data(), sizeof record);
      out.result =
          reinterpret_cast<SpiGetFileInfoFn>(entry)(source.get(), f.number, call.text2.c_str(), f.flag, &record);
      Append(out.buffer, record);
      break;
    }
    case VSH_GET_FILE: {
      HLOCAL slot = nullptr;
      const bool to_memory = (f.flag & SPI_DEST_MASK) != 0;
      char* dest = to_memory ? reinterpret_cast<char*>(&slot) : call.text2.data();
      out.result = reinterpret_cast<SpiGetFileFn>(entry)(source.get(), f.number, dest, f.flag, ProgressOf(call),
                                                        static_cast<intptr_t>(f.word));
      out.handles[0] = {VSH_ROLE_FILE, slot};
      break;
    }
  }
  return out;
}

// Describes the blocks the plug-in handed back: small ones inline, large ones where they lie
// in the area (or copied to its tail when the heap holds them), then the ranges it still
// holds. The user takes over what is in the area; the rest is freed here after the answer.
std::vector<unsigned char> ResultPayload(Channel& channel, Area& area, Outcome& out) {
  std::vector<VshBlock> blocks;
  std::vector<unsigned char> inline_bytes;
  for (size_t n = 0; n < VSH_MAX_BLOCKS; ++n) {
    const auto& [role, handle] = out.handles[n];
    if (!handle) continue;
    const uint32_t flags = LocalFlags(handle);
    if (flags & LMEM_INVALID_HANDLE) {
      blocks.push_back(VshBlock{role, VSH_HANDLE_INVALID, 0, 0, 0, VSH_IN_PIPE});
      continue;
    }
    void* data = LocalLock(handle);
    const bool moveable = data != handle;
    if (moveable) LocalUnlock(handle);
    const uint64_t size = LocalSize(handle);
    VshBlock block{role, VSH_HANDLE_LIVE, moveable ? LMEM_MOVEABLE : 0u, flags & LMEM_LOCKCOUNT, size, VSH_IN_PIPE};
    const bool again = n > 0 && out.handles[0].second == handle;
    const std::optional<uint64_t> placed = again ? std::nullopt : area.OffsetOf(data);
    if (placed) {
      block.transfer_offset = *placed;
      area.HandOver(data);
      out.handed_over[n] = true;
    } else if (size <= VSH_INLINE_LIMIT) {
      const auto* bytes = static_cast<const unsigned char*>(data);
      inline_bytes.insert(inline_bytes.end(), bytes, bytes + size);
    } else {
      block.transfer_offset = area.TakeTail(size);
      channel.PutInTransfer(block.transfer_offset, data, size);
    }
    blocks.push_back(block);
  }
  for (const auto& [offset, size] : area.Held()) {
    blocks.push_back(VshBlock{VSH_ROLE_HELD, VSH_HANDLE_LIVE, 0, 0, size, offset});
  }
  std::vector<unsigned char> payload;
  Append(payload, VshResult{out.result, static_cast<uint32_t>(out.buffer.size()),
                            static_cast<uint32_t>(blocks.size()), 0});
  payload.insert(payload.end(), out.buffer.begin(), out.buffer.end());
  for (const VshBlock& block : blocks) Append(payload, block);
  payload.insert(payload.end(), inline_bytes.begin(), inline_bytes.end());
  return payload;
}

// Blocks the user took over leave the table without their memory being touched.
void FreeHandedBack(const Outcome& out) {
  HLOCAL first = out.handles[0].second;
  HLOCAL second = out.handles[1].second;
  if (first) out.handed_over[0] ? static_cast<void>(VpDetachBlock(first)) : static_cast<void>(LocalFree(first));
  if (second && second != first) {
    out.handed_over[1] ? static_cast<void>(VpDetachBlock(second)) : static_cast<void>(LocalFree(second));
  }
}

}  // namespace

EntryTable LookUpEntries(HMODULE module) {
  EntryTable table;
  for (uint32_t n = 0; n < VSH_ENTRY_COUNT; ++n) {
    table.at[n] = GetProcAddress(module, kNameOfEntry[n]);
    if (table.at[n]) table.mask |= 1u << n;
  }
  return table;
}

void Serve(Channel& channel, Area& area, HMODULE module, const EntryTable& entries) {
  g_channel = &channel;
  for (;;) {
    const Frame frame = channel.Read();
    if (frame.kind == VSH_QUIT && frame.payload.empty()) {
      FreeLibrary(module);
      channel.Write(VSH_GOODBYE, {});
      _exit(0);
    }
    if (frame.kind != VSH_CALL) ProtocolFailure("a frame that is no call");
    Call call = ParseCall(frame, entries.mask, channel.TransferSize());
    Outcome out;
    {
      const Source source(call, channel.transfer());
      area.BeginCall(call.fields);
      out = Run(entries, call, source);
      area.EndCall();
    }
    channel.Write(VSH_RESULT, ResultPayload(channel, area, out));
    FreeHandedBack(out);
  }
}

}  // namespace spihost

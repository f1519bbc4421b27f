#include "host.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "spi_interface.h"

namespace spihost {

namespace {

// Names in VshEntry order.
constexpr const char* kNameOfEntry[VSH_ENTRY_COUNT] = {"GetPluginInfo", "IsSupported",    "GetPictureInfo",
                                                       "GetPicture",    "GetPreview",     "GetArchiveInfo",
                                                       "GetFileInfo",   "GetFile"};
constexpr uint32_t kHeadSize = 2048;
constexpr uint64_t kTransferAlignment = 4096;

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

void CheckCall(const VshCall& call, uint32_t exported, uint64_t transfer_size) {
  if (call.entry >= VSH_ENTRY_COUNT || !(exported & (1u << call.entry))) ProtocolFailure("a call of no entry point");
  if (call.has_progress > 1 || call.source_kind > VSH_SOURCE_TRANSFER) ProtocolFailure("a call with bad fields");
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
      if (call.data_length != 0 || call.number < 0 || static_cast<uint64_t>(call.number) > transfer_size) {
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
      default: MapTransfer(static_cast<size_t>(call.fields.number), transfer);
    }
  }
  ~Source() {
    if (mapped_) munmap(mapped_, mapped_size_);
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  const char* get() const { return pointer_; }
  uint64_t transfer_bytes() const { return mapped_size_; }

 private:
  void MapTransfer(size_t size, int transfer) {
    static const char kEmpty = 0;
    pointer_ = &kEmpty;
    if (size == 0) return;
    // A private mapping: a plug-in that writes into its source does not write into the user's.
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, transfer, 0);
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
};

SpiProgressCallback ProgressOf(const Call& call) { return call.fields.has_progress ? ForwardProgress : nullptr; }

Outcome Run(const EntryTable& entries, Call& call, const Source& source) {
  const VshCall& f = call.fields;
  const FARPROC entry = entries.at[f.entry];
  Outcome out;
  char none = 0;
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

// Describes the blocks the plug-in handed back, its bytes inline or in the transfer area
// after the call's own image, and frees them here: the user makes its own copies.
std::vector<unsigned char> ResultPayload(Channel& channel, const Outcome& out, uint64_t transfer_used) {
  std::vector<VshBlock> blocks;
  std::vector<unsigned char> inline_bytes;
  uint64_t offset = (transfer_used + kTransferAlignment - 1) / kTransferAlignment * kTransferAlignment;
  for (const auto& [role, handle] : out.handles) {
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
    if (size <= VSH_INLINE_LIMIT) {
      const auto* bytes = static_cast<const unsigned char*>(data);
      inline_bytes.insert(inline_bytes.end(), bytes, bytes + size);
    } else {
      channel.PutInTransfer(offset, data, size);
      block.transfer_offset = offset;
      offset += (size + kTransferAlignment - 1) / kTransferAlignment * kTransferAlignment;
    }
    blocks.push_back(block);
  }
  std::vector<unsigned char> payload;
  Append(payload, VshResult{out.result, static_cast<uint32_t>(out.buffer.size()),
                            static_cast<uint32_t>(blocks.size()), 0});
  payload.insert(payload.end(), out.buffer.begin(), out.buffer.end());
  for (const VshBlock& block : blocks) Append(payload, block);
  payload.insert(payload.end(), inline_bytes.begin(), inline_bytes.end());
  return payload;
}

void FreeHandedBack(const Outcome& out) {
  HLOCAL first = out.handles[0].second;
  HLOCAL second = out.handles[1].second;
  if (first) LocalFree(first);
  if (second && second != first) LocalFree(second);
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

void Serve(Channel& channel, HMODULE module, const EntryTable& entries) {
  g_channel = &channel;
  for (;;) {
    const Frame frame = channel.Read();
    if (frame.kind == VSH_QUIT && frame.payload.empty()) {
      FreeLibrary(module);
      _exit(0);
    }
    if (frame.kind != VSH_CALL) ProtocolFailure("a frame that is no call");
    Call call = ParseCall(frame, entries.mask, channel.TransferSize());
    Outcome out;
    uint64_t transfer_used = 0;
    {
      const Source source(call, channel.transfer());
      transfer_used = source.transfer_bytes();
      out = Run(entries, call, source);
    }
    channel.Write(VSH_RESULT, ResultPayload(channel, out, transfer_used));
    FreeHandedBack(out);
  }
}

}  // namespace spihost

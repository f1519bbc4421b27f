// The proxy functions of worker modules: one set of the eight entry points per slot, made by
// a template, each packing its arguments into a CALL, and turning the RESULT back into what a
// local plug-in would have left: its result, its buffer and records, and blocks of this
// process's own handle table with the flags the plug-in gave them.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <utility>

#include "memory_internal.h"
#include "wine_hosts.h"
#include "windows_workers.h"
#include "worker_modules.h"

namespace vp::worker {

namespace {

// Without a guard around the call there is nobody to hand the fault to; the interface's
// "internal error" is the nearest answer.
constexpr int32_t kUnguardedResult = 8;
// What a slot receives when the plug-in left a value there that is no live block: never a
// live handle here either (blocks are aligned), so every handle check refuses it.
HLOCAL const kNotAHandle = reinterpret_cast<HLOCAL>(uintptr_t{1});
constexpr uint32_t kRoleCount = VSH_ROLE_FILE + 1;
constexpr uint32_t kMostBlocks = VSH_MAX_BLOCKS + VSH_MAX_HELD;
constexpr size_t kHeadSize = 2048;
constexpr uintptr_t kFirstAddress = 0x10000;

// Callbacks that VpPaceProgress marked; slots fill once and are never cleared, so readers need
// no lock.
constexpr size_t kMostPaced = 16;
std::array<std::atomic<SpiProgressCallback>, kMostPaced> g_paced{};

bool Paced(SpiProgressCallback progress) {
  return std::any_of(g_paced.begin(), g_paced.end(), [progress](const auto& slot) { return slot.load() == progress; });
}

// A callback that only ever says "go on" is left to the worker, and a paced one mostly: forwarding
// it would cost a round trip at every step of the plug-in.
uint32_t ProgressKind(SpiProgressCallback progress) {
  if (progress == VpContinueProgress) return VSH_PROGRESS_CONTINUE;
  if (progress && Paced(progress)) return VSH_PROGRESS_PACED;
  return progress ? VSH_PROGRESS_FORWARD : VSH_PROGRESS_NONE;
}

class CallBuilder {
 public:
  CallBuilder(size_t slot, uint32_t entry) : windows_(IsWindowsSlot(slot)) { fields_.entry = entry; }
  VshCall& fields() { return fields_; }
  const VshCall& fields() const { return fields_; }
  bool ok() const { return ok_; }

  void Text(const char* text) { ok_ = ok_ && Bounded(text, text_); }
  void Text2(const char* text) { ok_ = ok_ && Bounded(text, text2_); }
  // A file or folder name, in the form the worker's plug-in reads.
  void Path(const char* path) {
    Text(path);
    if (windows_ && path) text_ = WindowsName(text_);
  }
  void Path2(const char* path) {
    Text2(path);
    if (windows_ && path) text2_ = WindowsName(text2_);
  }
  void Buffer(const void* data, size_t size) {
    if (data) {
      const auto* bytes = static_cast<const unsigned char*>(data);
      buffer_.assign(bytes, bytes + size);
    } else {
      buffer_.assign(size, 0);
    }
  }
  void Source(const char* buf, intptr_t len, uint32_t flag) {
    fields_.flag = flag;
    fields_.number = len;
    if ((flag & SPI_SOURCE_MASK) == 0) {
      fields_.source_kind = VSH_SOURCE_TEXT;
      Path(buf);
      return;
    }
    const uint64_t sent = SentImage(buf, len);
    if (sent == static_cast<uint64_t>(std::max<intptr_t>(len, 0)) && sent <= VSH_INLINE_LIMIT) {
      fields_.source_kind = VSH_SOURCE_INLINE;
      if (len > 0) data_.assign(reinterpret_cast<const unsigned char*>(buf), reinterpret_cast<const unsigned char*>(buf) + len);
    } else if (len >= 0 && sent <= VSH_MAX_BLOCK) {
      fields_.source_kind = VSH_SOURCE_TRANSFER;
      image_ = TransferImage{buf, sent};
    } else {
      ok_ = false;
    }
  }

  std::vector<unsigned char> Payload() {
    fields_.text_length = static_cast<uint32_t>(text_.size());
    fields_.text2_length = static_cast<uint32_t>(text2_.size());
    fields_.buffer_length = static_cast<uint32_t>(buffer_.size());
    fields_.data_length = static_cast<uint32_t>(data_.size());
    std::vector<unsigned char> out(sizeof fields_);
    std::memcpy(out.data(), &fields_, sizeof fields_);
    out.insert(out.end(), text_.begin(), text_.end());
    out.insert(out.end(), text2_.begin(), text2_.end());
    out.insert(out.end(), buffer_.begin(), buffer_.end());
    out.insert(out.end(), data_.begin(), data_.end());
    return out;
  }
  const TransferImage& image() const { return image_; }

 private:
  // The bytes of a memory image that go to the worker: `len` of them, except that GetFile's
  // member is followed by the rest of the block it lies in, where its plug-in reads on.
  uint64_t SentImage(const char* buf, intptr_t len) const {
    const uint64_t asked = len > 0 ? static_cast<uint64_t>(len) : 0;
    if (fields_.entry != VSH_GET_FILE || len < 0) return asked;
    return std::max<uint64_t>(asked, vp::ExtentAfter(buf));
  }

  // A name Windows cannot spell goes as it is: the plug-in then fails to open it as it would
  // any missing file.
  std::string WindowsName(const std::string& path) {
    std::optional<std::string> windows = WindowsPathOf(path, links_);
    return windows && windows->size() <= VSH_MAX_TEXT ? *windows : path;
  }

  static bool Bounded(const char* text, std::string& out) {
    if (!text) return true;
    const size_t length = strnlen(text, VSH_MAX_TEXT + 1);
    if (length > VSH_MAX_TEXT) return false;
    out.assign(text, length);
    return true;
  }

  VshCall fields_{};
  std::string text_, text2_;
  std::vector<unsigned char> buffer_, data_;
  TransferImage image_;
  bool ok_ = true;
  bool windows_;
  CallLinks links_;
};

struct Returned {
  int32_t result = 0;
  std::vector<unsigned char> payload;
  size_t buffer_offset = 0;
  size_t buffer_length = 0;
  HLOCAL handles[kRoleCount] = {};
  const unsigned char* buffer() const { return payload.data() + buffer_offset; }
};

uint32_t RolesOf(uint32_t entry) {
  switch (entry) {
    case VSH_GET_PICTURE_INFO: return 1u << VSH_ROLE_TEXT_INFO;
    case VSH_GET_PICTURE:
    case VSH_GET_PREVIEW: return (1u << VSH_ROLE_INFO) | (1u << VSH_ROLE_BITS);
    case VSH_GET_ARCHIVE_INFO: return 1u << VSH_ROLE_LIST;
    case VSH_GET_FILE: return 1u << VSH_ROLE_FILE;
    default: return 0;
  }
}

// A range the worker holds: live, in the area, nothing more.
bool GoodHeld(const VshBlock& block) {
  return block.state == VSH_HANDLE_LIVE && block.flags == 0 && block.locks == 0 && block.size <= VSH_MAX_BLOCK &&
         block.transfer_offset != VSH_IN_PIPE;
}

bool GoodBlock(const VshBlock& block, uint32_t roles, uint32_t seen) {
  if (block.role >= kRoleCount || !(roles & (1u << block.role)) || (seen & (1u << block.role))) return false;
  if (block.state == VSH_HANDLE_INVALID) return block.size == 0 && block.flags == 0 && block.locks == 0;
  if (block.state != VSH_HANDLE_LIVE || block.size > VSH_MAX_BLOCK) return false;
  if (block.flags != 0 && block.flags != LMEM_MOVEABLE) return false;
  if (block.locks > LMEM_LOCKCOUNT || (block.flags == 0 && block.locks != 0)) return false;
  return block.transfer_offset != VSH_IN_PIPE || block.size <= VSH_INLINE_LIMIT;
}

void FreeMade(Returned& out) {
  for (HLOCAL& handle : out.handles) {
    if (handle && handle != kNotAHandle) LocalFree(handle);
    handle = nullptr;
  }
}

// A block of this process with the worker's bytes and flags: the area's pages themselves, or
// a copy of the bytes that came inline; nullptr when it cannot be made.
HLOCAL MakeBlock(size_t slot, const VshBlock& block, const unsigned char* inline_bytes) {
  HLOCAL handle = nullptr;
  if (block.transfer_offset != VSH_IN_PIPE) {
    handle = TakePlaced(slot, block);
  } else if ((handle = LocalAlloc(block.flags, static_cast<size_t>(block.size)))) {
    if (block.size > 0) std::memcpy(LocalLock(handle), inline_bytes, block.size);
    LocalUnlock(handle);
  }
  if (!handle) return nullptr;
  for (uint32_t n = 0; n < block.locks; ++n) LocalLock(handle);
  return handle;
}

enum class Made { Ok, Malformed, NoMemory };

// Checks the RESULT and makes its blocks.
Made Materialize(size_t slot, uint32_t entry, size_t expected_buffer, Returned& out) {
  const std::vector<unsigned char>& payload = out.payload;
  VshResult head{};
  if (payload.size() < sizeof head) return Made::Malformed;
  std::memcpy(&head, payload.data(), sizeof head);
  const size_t blocks_at = sizeof head + expected_buffer;
  if (head.buffer_length != expected_buffer || head.block_count > kMostBlocks || head.reserved != 0 ||
      payload.size() < blocks_at + head.block_count * sizeof(VshBlock)) {
    return Made::Malformed;
  }
  VshBlock blocks[kMostBlocks];
  std::vector<VshBlock> placed;
  uint32_t seen = 0, held = 0;
  uint64_t inline_total = 0;
  for (uint32_t n = 0; n < head.block_count; ++n) {
    std::memcpy(&blocks[n], payload.data() + blocks_at + n * sizeof(VshBlock), sizeof(VshBlock));
    const VshBlock& block = blocks[n];
    if (block.role == VSH_ROLE_HELD ? (!GoodHeld(block) || ++held > VSH_MAX_HELD)
                                    : !GoodBlock(block, RolesOf(entry), seen)) {
      return Made::Malformed;
    }
    if (block.role != VSH_ROLE_HELD) seen |= 1u << block.role;
    if (block.state != VSH_HANDLE_LIVE) continue;
    if (block.transfer_offset == VSH_IN_PIPE) {
      inline_total += block.size;
    } else {
      placed.push_back(block);
    }
  }
  const size_t inline_at = blocks_at + head.block_count * sizeof(VshBlock);
  if (payload.size() - inline_at != inline_total || !AcceptPlaced(slot, placed)) return Made::Malformed;
  out.result = head.result;
  out.buffer_offset = sizeof head;
  out.buffer_length = expected_buffer;
  const unsigned char* inline_bytes = payload.data() + inline_at;
  for (uint32_t n = 0; n < head.block_count; ++n) {
    const VshBlock& block = blocks[n];
    if (block.role == VSH_ROLE_HELD) continue;
    if (block.state == VSH_HANDLE_INVALID) {
      out.handles[block.role] = kNotAHandle;
      continue;
    }
    HLOCAL made = MakeBlock(slot, block, inline_bytes);
    if (!made) {
      FreeMade(out);
      return Made::NoMemory;
    }
    out.handles[block.role] = made;
    if (block.transfer_offset == VSH_IN_PIPE) inline_bytes += block.size;
  }
  return Made::Ok;
}

// What a call that was cut off answers: a result that says that nothing came of it.
int32_t CutOffResult(uint32_t entry) {
  return entry == VSH_GET_PLUGIN_INFO || entry == VSH_IS_SUPPORTED ? 0 : kUnguardedResult;
}

// One call through the worker: 0 with `out` filled, or the fault that ended it (kCutOff with
// the result in `out`).
int Perform(size_t slot, CallBuilder& call, SpiProgressCallback progress, Returned& out) {
  if (!call.ok()) return VP_FAULT_WORKER;
  std::vector<unsigned char> payload = call.Payload();
  const size_t expected_buffer = call.fields().entry == VSH_IS_SUPPORTED ? 0 : call.fields().buffer_length;
  int fault = 0;
  std::optional<std::vector<unsigned char>> answer =
      Exchange(slot, std::move(payload), call.image(), progress, fault);
  if (fault == kCutOff) out.result = CutOffResult(call.fields().entry);
  if (!answer) return fault;
  out.payload = std::move(*answer);
  const Made made = Materialize(slot, call.fields().entry, expected_buffer, out);
  if (made == Made::Malformed) Condemn(slot);
  FinishCall(slot);
  return made == Made::Ok ? 0 : VP_FAULT_WORKER;
}

Answer Done(int fault, const Returned& out) {
  return fault && fault != kCutOff ? Answer{0, fault} : Answer{out.result, 0};
}

Answer ProxyGetPluginInfo(size_t slot, int32_t number, char* buffer, int32_t length) {
  CallBuilder call(slot, VSH_GET_PLUGIN_INFO);
  call.fields().number = number;
  const size_t size = length > 0 ? std::min<size_t>(static_cast<size_t>(length), VSH_MAX_BUFFER) : 0;
  call.Buffer(buffer, size);
  Returned out;
  const int fault = Perform(slot, call, nullptr, out);
  if (!fault && buffer) std::memcpy(buffer, out.buffer(), out.buffer_length);
  return Done(fault, out);
}

Answer ProxyIsSupported(size_t slot, const char* file_name, void* head) {
  CallBuilder call(slot, VSH_IS_SUPPORTED);
  call.Path(file_name);
  if (reinterpret_cast<uintptr_t>(head) < kFirstAddress) {
    call.fields().word = reinterpret_cast<uintptr_t>(head);
  } else {
    call.Buffer(head, kHeadSize);
  }
  Returned out;
  return Done(Perform(slot, call, nullptr, out), out);
}

Answer ProxyGetPictureInfo(size_t slot, const char* buf, intptr_t len, uint32_t flag, SpiPictureInfo* info) {
  CallBuilder call(slot, VSH_GET_PICTURE_INFO);
  call.Source(buf, len, flag);
  SpiPictureInfo record = *info;
  record.text_info = nullptr;
  call.Buffer(&record, sizeof record);
  Returned out;
  const int fault = Perform(slot, call, nullptr, out);
  if (!fault) {
    std::memcpy(info, out.buffer(), sizeof *info);
    info->text_info = out.handles[VSH_ROLE_TEXT_INFO];
  }
  return Done(fault, out);
}

Answer ProxyGetPicture(size_t slot, uint32_t entry, const char* buf, intptr_t len, uint32_t flag, HLOCAL* info,
                       HLOCAL* bits, SpiProgressCallback progress, intptr_t user_value) {
  CallBuilder call(slot, entry);
  call.Source(buf, len, flag);
  call.fields().has_progress = ProgressKind(progress);
  call.fields().word = static_cast<uint64_t>(user_value);
  Returned out;
  const int fault = Perform(slot, call, progress, out);
  if (!fault) {
    if (out.handles[VSH_ROLE_INFO]) *info = out.handles[VSH_ROLE_INFO];
    if (out.handles[VSH_ROLE_BITS]) *bits = out.handles[VSH_ROLE_BITS];
  }
  return Done(fault, out);
}

Answer ProxyGetArchiveInfo(size_t slot, const char* buf, intptr_t len, uint32_t flag, HLOCAL* list) {
  CallBuilder call(slot, VSH_GET_ARCHIVE_INFO);
  call.Source(buf, len, flag);
  Returned out;
  const int fault = Perform(slot, call, nullptr, out);
  if (!fault && out.handles[VSH_ROLE_LIST]) *list = out.handles[VSH_ROLE_LIST];
  return Done(fault, out);
}

Answer ProxyGetFileInfo(size_t slot, const char* buf, intptr_t len, const char* member, uint32_t flag,
                        SpiFileInfo* info) {
  CallBuilder call(slot, VSH_GET_FILE_INFO);
  call.Source(buf, len, flag);
  call.Text2(member);
  call.Buffer(info, sizeof *info);
  Returned out;
  const int fault = Perform(slot, call, nullptr, out);
  if (!fault) std::memcpy(info, out.buffer(), sizeof *info);
  return Done(fault, out);
}

Answer ProxyGetFile(size_t slot, const char* src, intptr_t len, char* dest, uint32_t flag,
                    SpiProgressCallback progress, intptr_t user_value) {
  CallBuilder call(slot, VSH_GET_FILE);
  call.Source(src, len, flag);
  const bool to_memory = (flag & SPI_DEST_MASK) != 0;
  if (!to_memory) call.Path2(dest);
  call.fields().has_progress = ProgressKind(progress);
  call.fields().word = static_cast<uint64_t>(user_value);
  Returned out;
  const int fault = Perform(slot, call, progress, out);
  if (!fault && to_memory && out.handles[VSH_ROLE_FILE]) {
    HLOCAL handle = out.handles[VSH_ROLE_FILE];
    std::memcpy(dest, &handle, sizeof handle);
  }
  return Done(fault, out);
}

// Hands a fault to the guard around the call. The callers' frames hold nothing to destroy.
int32_t Finish(Answer answer) {
  if (answer.fault == 0) return answer.result;
  VpRaiseFault(answer.fault);
  return kUnguardedResult;
}

template <size_t Slot>
struct Thunks {
  static int32_t WINAPI GetPluginInfo(int32_t number, char* buffer, int32_t length) {
    return Finish(ProxyGetPluginInfo(Slot, number, buffer, length));
  }
  static int32_t WINAPI IsSupported(const char* file_name, void* head) {
    return Finish(ProxyIsSupported(Slot, file_name, head));
  }
  static int32_t WINAPI GetPictureInfo(const char* buf, intptr_t len, uint32_t flag, SpiPictureInfo* info) {
    return Finish(ProxyGetPictureInfo(Slot, buf, len, flag, info));
  }
  static int32_t WINAPI GetPicture(const char* buf, intptr_t len, uint32_t flag, HLOCAL* info, HLOCAL* bits,
                                   SpiProgressCallback progress, intptr_t user_value) {
    return Finish(ProxyGetPicture(Slot, VSH_GET_PICTURE, buf, len, flag, info, bits, progress, user_value));
  }
  static int32_t WINAPI GetPreview(const char* buf, intptr_t len, uint32_t flag, HLOCAL* info, HLOCAL* bits,
                                   SpiProgressCallback progress, intptr_t user_value) {
    return Finish(ProxyGetPicture(Slot, VSH_GET_PREVIEW, buf, len, flag, info, bits, progress, user_value));
  }
  static int32_t WINAPI GetArchiveInfo(const char* buf, intptr_t len, uint32_t flag, HLOCAL* list) {
    return Finish(ProxyGetArchiveInfo(Slot, buf, len, flag, list));
  }
  static int32_t WINAPI GetFileInfo(const char* buf, intptr_t len, const char* member, uint32_t flag,
                                    SpiFileInfo* info) {
    return Finish(ProxyGetFileInfo(Slot, buf, len, member, flag, info));
  }
  static int32_t WINAPI GetFile(const char* src, intptr_t len, char* dest, uint32_t flag, SpiProgressCallback progress,
                                intptr_t user_value) {
    return Finish(ProxyGetFile(Slot, src, len, dest, flag, progress, user_value));
  }

  static std::array<FARPROC, VSH_ENTRY_COUNT> Table() {
    return {reinterpret_cast<FARPROC>(&GetPluginInfo),  reinterpret_cast<FARPROC>(&IsSupported),
            reinterpret_cast<FARPROC>(&GetPictureInfo), reinterpret_cast<FARPROC>(&GetPicture),
            reinterpret_cast<FARPROC>(&GetPreview),     reinterpret_cast<FARPROC>(&GetArchiveInfo),
            reinterpret_cast<FARPROC>(&GetFileInfo),    reinterpret_cast<FARPROC>(&GetFile)};
  }
};

template <size_t... Slots>
std::array<std::array<FARPROC, VSH_ENTRY_COUNT>, sizeof...(Slots)> AllThunks(std::index_sequence<Slots...>) {
  return {Thunks<Slots>::Table()...};
}

}  // namespace

const FARPROC* ThunksOf(size_t slot) {
  static const auto table = AllThunks(std::make_index_sequence<VP_WORKER_MODULES>{});
  return table[slot].data();
}

}  // namespace vp::worker

VP_EXPORT int32_t WINAPI VpContinueProgress(int32_t, int32_t, intptr_t) { return 0; }

VP_EXPORT void VpPaceProgress(int32_t(WINAPI* progress)(int32_t, int32_t, intptr_t)) {
  if (!progress || vp::worker::Paced(progress)) return;
  for (auto& slot : vp::worker::g_paced) {
    SpiProgressCallback empty = nullptr;
    if (slot.compare_exchange_strong(empty, progress) || empty == progress) return;
  }
}

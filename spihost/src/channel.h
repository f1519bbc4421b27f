// The worker's end of the protocol: blocking frames on the request and answer pipes, and the
// transfer area. Anything malformed ends the process (the user starts a fresh worker).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "vistelle_worker_protocol.h"

namespace spihost {

[[noreturn]] void ProtocolFailure(std::string_view what);

struct Frame {
  uint16_t kind = 0;
  std::vector<unsigned char> payload;
};

class Channel {
 public:
  Channel(int in, int out, int transfer) : in_(in), out_(out), transfer_(transfer) {}

  // The next frame; a closed request pipe between frames ends the process quietly.
  Frame Read();
  void Write(uint16_t kind, const std::vector<unsigned char>& payload);

  // The transfer area's current size.
  uint64_t TransferSize() const;
  // Copies `size` bytes to `offset` of the transfer area, growing it when needed.
  void PutInTransfer(uint64_t offset, const void* data, uint64_t size);
  int transfer() const { return transfer_; }

 private:
  int in_;
  int out_;
  int transfer_;
};

// Takes bounded pieces off a payload; running past its end is a protocol failure.
class PayloadReader {
 public:
  explicit PayloadReader(const std::vector<unsigned char>& payload) : data_(payload.data()), left_(payload.size()) {}
  const unsigned char* Take(size_t bytes);
  template <class Record>
  Record TakeRecord() {
    Record record;
    const unsigned char* bytes = Take(sizeof record);
    __builtin_memcpy(&record, bytes, sizeof record);
    return record;
  }
  size_t left() const { return left_; }

 private:
  const unsigned char* data_;
  size_t left_;
};

template <class Record>
void Append(std::vector<unsigned char>& out, const Record& record) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
  out.insert(out.end(), bytes, bytes + sizeof record);
}

}  // namespace spihost

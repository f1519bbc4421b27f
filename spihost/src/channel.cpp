#include "channel.h"

#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace spihost {

namespace {

int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// The user's next frame mostly follows within a fraction of a millisecond (the answer of a
// progress call, the next of a run of short calls); waking from sleep costs far more than that
// on some machines, so a read spins this long before it sleeps.
constexpr int64_t kSpinNs = 500000;

void WaitBriefly(int fd) {
  const int64_t spin_end = NowNs() + kSpinNs;
  pollfd watched{fd, POLLIN, 0};
  while (poll(&watched, 1, 0) == 0 && NowNs() < spin_end) {
  }
}

// Reads exactly `size` bytes; false when the pipe closed before the first byte.
bool ReadExact(int fd, void* data, size_t size) {
  auto* out = static_cast<unsigned char*>(data);
  size_t done = 0;
  while (done < size) {
    WaitBriefly(fd);
    const ssize_t got = read(fd, out + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ProtocolFailure("the request pipe failed");
    if (got == 0) {
      if (done == 0) return false;
      ProtocolFailure("the request pipe closed inside a frame");
    }
    done += static_cast<size_t>(got);
  }
  return true;
}

void WriteExact(int fd, const void* data, size_t size) {
  const auto* in = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t put = write(fd, in, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) ProtocolFailure("the answer pipe failed");
    in += put;
    size -= static_cast<size_t>(put);
  }
}

}  // namespace

void ProtocolFailure(std::string_view what) {
  std::fprintf(stderr, "vistelle-spihost: %.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  _exit(VSH_EXIT_PROTOCOL);
}

Frame Channel::Read() {
  VshFrame header;
  if (!ReadExact(in_, &header, sizeof header)) _exit(0);  // the user has gone
  if (header.magic != VSH_MAGIC || header.module != 0) ProtocolFailure("a frame with a bad header");
  if (header.length > VSH_MAX_PAYLOAD) ProtocolFailure("a frame longer than the protocol allows");
  Frame frame;
  frame.kind = header.kind;
  frame.payload.resize(header.length);
  if (header.length > 0 && !ReadExact(in_, frame.payload.data(), header.length)) {
    ProtocolFailure("the request pipe closed inside a frame");
  }
  return frame;
}

void Channel::Write(uint16_t kind, const std::vector<unsigned char>& payload) {
  const VshFrame header{VSH_MAGIC, kind, 0, static_cast<uint32_t>(payload.size())};
  std::vector<unsigned char> whole;
  whole.reserve(sizeof header + payload.size());
  Append(whole, header);
  whole.insert(whole.end(), payload.begin(), payload.end());
  WriteExact(out_, whole.data(), whole.size());
}

uint64_t Channel::TransferSize() const {
  struct stat info {};
  if (fstat(transfer_, &info) != 0) ProtocolFailure("the transfer area is gone");
  return static_cast<uint64_t>(info.st_size);
}

void Channel::PutInTransfer(uint64_t offset, const void* data, uint64_t size) {
  if (TransferSize() < offset + size && ftruncate(transfer_, static_cast<off_t>(offset + size)) != 0) {
    ProtocolFailure("the transfer area cannot grow");
  }
  const auto* in = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t put = pwrite(transfer_, in, size, static_cast<off_t>(offset));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) ProtocolFailure("the transfer area cannot be written");
    in += put;
    offset += static_cast<uint64_t>(put);
    size -= static_cast<uint64_t>(put);
  }
}

const unsigned char* PayloadReader::Take(size_t bytes) {
  if (bytes > left_) ProtocolFailure("a payload shorter than its fields");
  const unsigned char* piece = data_;
  data_ += bytes;
  left_ -= bytes;
  return piece;
}

}  // namespace spihost

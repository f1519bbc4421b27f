// Listing, finding and extracting the members of an archive.
//
// A member's position is its ordinal: the number of headers libarchive read before it (every
// kind of entry counts, so that the numbering does not depend on which entries are listed).
// libarchive streams, so an ordinal is what finds a member again in every format.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive_reader.h"

#include "spi_interface.h"

namespace archive_plugin {

// Bounds against hostile archives; the product name repeats them.
inline constexpr uint32_t kMaxEntries = 65536;
inline constexpr uint64_t kMaxMemoryMember = uint64_t{1} << 30;
// The largest size a listing record can state.
inline constexpr uint64_t kMaxFolderMember = UINT32_MAX;

// Every regular file of the archive, in libarchive's order; an SPI result code.
int listMembers(ArchiveSource& source, std::vector<SpiFileInfo>& members);

// "folder/name", or the name alone for a member at the top.
std::string joinedName(const SpiFileInfo& member);

// The first member whose joined name is `wanted`, else the first whose name is.
const SpiFileInfo* findMember(const std::vector<SpiFileInfo>& members, std::string_view wanted,
                              bool ignore_case);

// Where an extracted member's bytes go.
class MemberSink {
 public:
  virtual ~MemberSink() = default;
  // Called once before the data; `declared_size` is empty when the archive does not say.
  virtual int begin(const SpiFileInfo& member, std::optional<uint64_t> declared_size) = 0;
  virtual int write(const void* data, size_t size) = 0;
  // Called after the last byte of a member that was read whole.
  virtual int finish() = 0;
};

struct Progress {
  SpiProgressCallback callback = nullptr;
  intptr_t user_value = 0;
  // False when the callback asks to stop.
  bool report(uint64_t done, uint64_t total) const;
};

// An archive opened for extraction. It reads on from the member it extracted last, so members
// asked for in their order cost one pass over the archive together, not one pass each.
class OpenArchive {
 public:
  explicit OpenArchive(std::unique_ptr<ArchiveSource> source) : source_(std::move(source)), reader_(*source_) {}
  // SPI_OK, or the SPI result that says why the source is not a readable archive.
  int open() { return reader_.open(); }
  // Extracts the listed member found at `ordinal` into `sink`; an SPI result code. Members
  // before nextOrdinal() are out of reach.
  int extract(uint32_t ordinal, MemberSink& sink, const Progress& progress);
  uint32_t nextOrdinal() const { return headers_read_; }

 private:
  std::unique_ptr<ArchiveSource> source_;
  ArchiveReader reader_;
  uint32_t headers_read_ = 0;
};

}  // namespace archive_plugin

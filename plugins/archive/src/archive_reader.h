// libarchive over the two sources of the plug-in interface: a file read from an offset, and a
// memory image. Only the formats and filters the plug-in announces are enabled.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <locale.h>
#include <sys/stat.h>

#include <cstdint>
#include <vector>

namespace archive_plugin {

// A descriptor of the named file opened for reading, or -1 when it cannot be opened or is not a
// regular file: a pipe, a device or a folder could block the open or the reads, or never end.
int openRegularFile(const char* file_name, struct stat& info);

// libarchive converts member names into the character set of the calling thread's locale: under
// a C locale, or one that is not installed, a UTF-8 name cannot be converted and comes back as
// nothing. While an object of this class lives, the thread reads names with a UTF-8 character
// type, so that names never depend on the process locale; calls back into the caller go through
// asCaller, which gives it back its own locale for the call.
class Utf8NameLocale {
 public:
  Utf8NameLocale();
  ~Utf8NameLocale();
  Utf8NameLocale(const Utf8NameLocale&) = delete;
  Utf8NameLocale& operator=(const Utf8NameLocale&) = delete;

  template <class Call>
  static auto asCaller(Call&& call) {
    struct Restore {
      locale_t ours;
      ~Restore() {
        if (ours) uselocale(ours);
      }
    } restore{callerLocale() ? uselocale(callerLocale()) : nullptr};
    return call();
  }

 private:
  static locale_t callerLocale();
  locale_t caller_ = nullptr;
  locale_t outer_caller_ = nullptr;
};

class ArchiveSource {
 public:
  ArchiveSource(const void* data, size_t size);
  // A file read from `offset` on; an SPI result code in `result` (SPI_OK when it opened).
  ArchiveSource(const char* file_name, int64_t offset, int& result);
  // The same for a regular file already opened by openRegularFile; the source owns `fd`.
  ArchiveSource(int fd, const struct stat& info, int64_t offset, int& result);
  ~ArchiveSource();
  ArchiveSource(const ArchiveSource&) = delete;
  ArchiveSource& operator=(const ArchiveSource&) = delete;

  la_ssize_t read(const void** buffer);
  la_int64_t seek(la_int64_t offset, int whence);
  la_int64_t skip(la_int64_t request);
  void rewind() { position_ = 0; }
  bool readFailed() const { return read_failed_; }

 private:
  void adopt(int fd, const struct stat& info, int64_t offset, int& result);

  const unsigned char* data_ = nullptr;
  int fd_ = -1;
  int64_t base_ = 0;  // where the archive begins in the file
  int64_t size_ = 0;  // bytes from base_ to the end
  int64_t position_ = 0;
  bool read_failed_ = false;
  std::vector<unsigned char> buffer_;
};

class ArchiveReader {
 public:
  explicit ArchiveReader(ArchiveSource& source);
  ~ArchiveReader();
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  // SPI_OK, or the SPI result that says why the source is not a readable archive.
  int open();
  // The next header; false at the end or on an error (then error() says which).
  bool next(archive_entry*& entry);
  // SPI_OK after a clean end, else the SPI result of the last failure.
  int error() const { return error_; }
  // Marks a failure of a libarchive call and returns its SPI result.
  int fail();
  archive* handle() { return archive_; }

 private:
  ArchiveSource& source_;
  archive* archive_;
  int error_ = 0;
};

}  // namespace archive_plugin

#include "archive_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "spi_interface.h"

namespace archive_plugin {
namespace {

constexpr size_t kFileChunk = 256 * 1024;

la_ssize_t readCallback(archive*, void* source, const void** buffer) {
  return static_cast<ArchiveSource*>(source)->read(buffer);
}
la_int64_t seekCallback(archive*, void* source, la_int64_t offset, int whence) {
  return static_cast<ArchiveSource*>(source)->seek(offset, whence);
}
la_int64_t skipCallback(archive*, void* source, la_int64_t request) {
  return static_cast<ArchiveSource*>(source)->skip(request);
}

void enableAnnouncedFormats(archive* a) {
  archive_read_support_format_zip(a);
  archive_read_support_format_lha(a);
  archive_read_support_format_7zip(a);
  archive_read_support_format_tar(a);
  archive_read_support_format_cab(a);
  archive_read_support_format_rar(a);
  archive_read_support_format_rar5(a);
  archive_read_support_filter_gzip(a);
  archive_read_support_filter_bzip2(a);
  archive_read_support_filter_xz(a);
  archive_read_support_filter_lzma(a);
}

// The locale of the caller of the entry point that is running on this thread, if any.
thread_local locale_t t_caller_locale = nullptr;

struct OwnedLocale {
  locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  ~OwnedLocale() {
    if (locale) freelocale(locale);
  }
};

locale_t utf8Locale() {
  static const OwnedLocale utf8;
  return utf8.locale;
}

}  // namespace

Utf8NameLocale::Utf8NameLocale() : outer_caller_(t_caller_locale) {
  if (const locale_t utf8 = utf8Locale()) {
    caller_ = uselocale(utf8);
    t_caller_locale = caller_;
  }
}

Utf8NameLocale::~Utf8NameLocale() {
  if (caller_) uselocale(caller_);
  t_caller_locale = outer_caller_;
}

locale_t Utf8NameLocale::callerLocale() { return t_caller_locale; }

int openRegularFile(const char* file_name, struct stat& info) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
  const int fd = ::open(file_name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) return fd;
  ::close(fd);
  return -1;
}

ArchiveSource::ArchiveSource(const void* data, size_t size)
    : data_(static_cast<const unsigned char*>(data)), size_(static_cast<int64_t>(size)) {}

ArchiveSource::ArchiveSource(const char* file_name, int64_t offset, int& result) {
  result = SPI_FILE_READ_ERROR;
  struct stat info {};
  const int fd = openRegularFile(file_name, info);
  if (fd >= 0) adopt(fd, info, offset, result);
}

ArchiveSource::ArchiveSource(int fd, const struct stat& info, int64_t offset, int& result) {
  adopt(fd, info, offset, result);
}

void ArchiveSource::adopt(int fd, const struct stat& info, int64_t offset, int& result) {
  fd_ = fd;
  result = SPI_FILE_READ_ERROR;
  if (offset < 0 || offset > info.st_size) return;
  base_ = offset;
  size_ = info.st_size - offset;
  buffer_.resize(kFileChunk);
  result = SPI_OK;
}

ArchiveSource::~ArchiveSource() {
  if (fd_ >= 0) ::close(fd_);
}

la_ssize_t ArchiveSource::read(const void** buffer) {
  const int64_t left = size_ - position_;
  if (left <= 0) return 0;
  if (data_) {
    *buffer = data_ + position_;
    position_ = size_;
    return static_cast<la_ssize_t>(left);
  }
  const size_t wanted = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buffer_.size())));
  const ssize_t got = ::pread(fd_, buffer_.data(), wanted, base_ + position_);
  if (got < 0) {
    read_failed_ = true;
    return ARCHIVE_FATAL;
  }
  *buffer = buffer_.data();
  position_ += got;
  return got;
}

la_int64_t ArchiveSource::seek(la_int64_t offset, int whence) {
  int64_t target = offset;
  if (whence == SEEK_CUR) target += position_;
  if (whence == SEEK_END) target += size_;
  if (target < 0) return ARCHIVE_FATAL;
  position_ = std::min(target, size_);
  return position_;
}

la_int64_t ArchiveSource::skip(la_int64_t request) {
  if (request <= 0) return 0;
  const int64_t step = std::min<int64_t>(request, size_ - position_);
  position_ += step;
  return step;
}

ArchiveReader::ArchiveReader(ArchiveSource& source) : source_(source), archive_(archive_read_new()) {}

ArchiveReader::~ArchiveReader() {
  if (archive_) archive_read_free(archive_);
}

int ArchiveReader::open() {
  if (!archive_) return error_ = SPI_NO_MEMORY;
  enableAnnouncedFormats(archive_);
  archive_read_set_read_callback(archive_, readCallback);
  archive_read_set_seek_callback(archive_, seekCallback);
  archive_read_set_skip_callback(archive_, skipCallback);
  archive_read_set_callback_data(archive_, &source_);
  if (archive_read_open1(archive_) != ARCHIVE_OK) {
    error_ = source_.readFailed() ? SPI_FILE_READ_ERROR : SPI_UNKNOWN_FORMAT;
  }
  return error_;
}

bool ArchiveReader::next(archive_entry*& entry) {
  if (error_ != SPI_OK) return false;
  const int status = archive_read_next_header(archive_, &entry);
  if (status == ARCHIVE_OK || status == ARCHIVE_WARN) return true;
  if (status != ARCHIVE_EOF) fail();
  return false;
}

int ArchiveReader::fail() {
  if (source_.readFailed()) {
    error_ = SPI_FILE_READ_ERROR;
  } else if (archive_format(archive_) == 0) {
    error_ = SPI_UNKNOWN_FORMAT;  // no format recognised the data
  } else if (archive_errno(archive_) == ENOMEM) {
    error_ = SPI_NO_MEMORY;
  } else {
    error_ = SPI_BROKEN_DATA;
  }
  return error_;
}

}  // namespace archive_plugin

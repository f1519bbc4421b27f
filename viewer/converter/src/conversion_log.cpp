#include "conversion_log.h"

#include <fcntl.h>
#include <unistd.h>

namespace vistelle {

bool ConversionLog::Open(const QString& path, bool append) {
  Close();
  file_.setFileName(path);
  if (file_.exists()) file_.setPermissions(file_.permissions() | QFileDevice::WriteOwner);
  const bool appending = append && file_.exists();
  // Without O_NONBLOCK a named pipe that nobody reads would hold the run at the open for ever;
  // with it such a pipe fails (ENXIO), and one that is read is written as usual.
  const int fd = ::open(QFile::encodeName(path).constData(),
                        O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | (appending ? O_APPEND : O_TRUNC), 0666);
  if (fd < 0) return false;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  const QIODevice::OpenMode mode = appending ? QIODevice::Append : QIODevice::WriteOnly | QIODevice::Truncate;
  if (file_.open(fd, mode, QFileDevice::AutoCloseHandle)) return true;
  ::close(fd);
  return false;
}

void ConversionLog::WriteLine(const QString& line) {
  QByteArray bytes = line.toUtf8();
  bytes.append("\r\n");
  if (capturing_) {
    captured_.append(bytes);
  } else {
    WriteRaw(bytes);
  }
}

void ConversionLog::WriteRaw(const QByteArray& lines) {
  if (file_.isOpen()) file_.write(lines);
}

void ConversionLog::Close() {
  if (file_.isOpen()) file_.close();
}

void ConversionLog::StartCapture() {
  capturing_ = true;
  captured_.clear();
}

QByteArray ConversionLog::TakeCaptured() {
  QByteArray lines;
  lines.swap(captured_);
  return lines;
}

}  // namespace vistelle

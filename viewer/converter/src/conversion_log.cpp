#include "conversion_log.h"

namespace vistelle {

bool ConversionLog::Open(const QString& path, bool append) {
  Close();
  file_.setFileName(path);
  if (file_.exists()) file_.setPermissions(file_.permissions() | QFileDevice::WriteOwner);
  const QIODevice::OpenMode mode = append && file_.exists() ? QIODevice::Append : QIODevice::WriteOnly | QIODevice::Truncate;
  return file_.open(mode);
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

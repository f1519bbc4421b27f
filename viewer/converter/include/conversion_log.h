// The conversion log: a UTF-8 text file with CR LF line ends, kept open for a whole run.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

namespace vistelle {

class ConversionLog {
 public:
  // Opens `path` for appending when `append` is set and the file exists, else rewrites it.
  // The owner's write permission is given back first (a file left read-only by an earlier
  // tool); that and the open may fail, and then every later line is dropped. False then.
  bool Open(const QString& path, bool append);
  // Writes `line` and CR LF when the file is open, or keeps it while capturing.
  void WriteLine(const QString& line);
  void Close();
  bool IsOpen() const { return file_.isOpen(); }

  // While capturing, lines are kept in memory instead of written, so that a worker can hand
  // the lines of one file to the process that writes the log in list order.
  void StartCapture();
  QByteArray TakeCaptured();
  // Writes lines taken from a capture as they are.
  void WriteRaw(const QByteArray& lines);

 private:
  QFile file_;
  bool capturing_ = false;
  QByteArray captured_;
};

}  // namespace vistelle

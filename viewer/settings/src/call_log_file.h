// The small file that holds one section of the store, rewritten in place at every change.
#ifndef VISTELLE_VIEWER_CALL_LOG_FILE_H
#define VISTELLE_VIEWER_CALL_LOG_FILE_H

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

class CallLogFile {
 public:
  explicit CallLogFile(QString path);
  ~CallLogFile();
  CallLogFile(const CallLogFile&) = delete;
  CallLogFile& operator=(const CallLogFile&) = delete;

  std::optional<QString> Value(const QString& key) const;
  void SetValues(const QList<std::pair<QString, QString>>& values);
  void Remove(const QString& key);
  void Clear();
  QStringList Keys() const;

 private:
  qsizetype IndexOf(const QString& key) const;
  void Load();
  void Flush();
  bool EnsureOpen();

  QString path_;
  int fd_ = -1;
  QList<std::pair<QString, QString>> entries_;
};

#endif

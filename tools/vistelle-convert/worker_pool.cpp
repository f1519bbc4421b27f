#include "worker_pool.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <unistd.h>

#include <iostream>
#include <string>

#include "viewer_paths.h"
#include "viewer_settings.h"

namespace vistelle::cli {

namespace {

// A record: "R index result statusBytes logBytes\n", the status texts (UTF-8, one a line),
// then the log lines as the log holds them.
constexpr qsizetype kLongestRecordPart = 64 * 1024 * 1024;
constexpr int kStopWaitMs = 60 * 1000;

bool WriteAll(int fd, const QByteArray& bytes) {
  qsizetype written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.constData() + written, static_cast<size_t>(bytes.size() - written));
    if (n <= 0) return false;
    written += n;
  }
  return true;
}

}  // namespace

int RunWorker(ConversionRun& run, WorkerObserver& observer, const QStringList& files, const QString& targetFolder) {
  // Records go to the first process alone: whatever else writes to standard output goes to
  // standard error instead.
  const int records = ::dup(STDOUT_FILENO);
  if (records < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 1;
  run.Log().StartCapture();
  std::string line;
  while (std::getline(std::cin, line)) {
    bool ok = false;
    const int index = QString::fromStdString(line).toInt(&ok);
    if (!ok || index < 0 || index >= files.size()) return 1;
    observer.statuses.clear();
    const int32_t result = run.ConvertPicture(files[index], targetFolder);
    const QByteArray statuses = observer.statuses.join(u'\n').toUtf8();
    const QByteArray log = run.Log().TakeCaptured();
    QByteArray record = QStringLiteral("R %1 %2 %3 %4\n").arg(index).arg(result).arg(statuses.size()).arg(log.size()).toUtf8();
    record.append(statuses).append(log);
    if (!WriteAll(records, record)) return 1;
  }
  return 0;
}

WorkerPool::WorkerPool(int jobs, const QStringList& workerArguments, const QStringList& files,
                       const QString& targetFolder)
    : files_(files), targetFolder_(targetFolder) {
  workers_.resize(static_cast<size_t>(std::min<qsizetype>(jobs, files.size())));
  for (Worker& worker : workers_) {
    worker.process = std::make_unique<QProcess>();
    worker.process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QObject::connect(worker.process.get(), &QProcess::readyReadStandardOutput, [this, &worker] { ReadRecords(worker); });
    QObject::connect(worker.process.get(), &QProcess::finished, [this, &worker] {
      ReadRecords(worker);
      Lose(worker);
    });
    worker.process->start(QCoreApplication::applicationFilePath(), workerArguments);
    if (!worker.process->waitForStarted()) Lose(worker);
  }
}

WorkerPool::~WorkerPool() {
  for (Worker& worker : workers_) {
    worker.process->disconnect();
    worker.process->closeWriteChannel();
  }
  for (Worker& worker : workers_) {
    if (!worker.process->waitForFinished(kStopWaitMs)) worker.process->kill();
    worker.process->waitForFinished();
  }
}

int32_t WorkerPool::Convert(int32_t index, ConversionRun& run, ConversionObserver& observer) {
  while (!done_.contains(index)) {
    Dispatch(run.CancelRequested(), index);
    if (done_.contains(index)) break;
    if (!AnyAlive()) {
      done_.emplace(index, LostRecord(index));
      break;
    }
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  Record record = std::move(done_.at(index));
  done_.erase(index);
  for (const QString& status : record.statuses) observer.SetConvertLog(status);
  if (CurrentConvertSettings().OutputErrorLog == 1) run.Log().WriteRaw(record.log);
  return record.result;
}

void WorkerPool::Dispatch(bool cancelled, int32_t needed) {
  for (Worker& worker : workers_) {
    if (next_ >= files_.size() || (cancelled && next_ > needed)) return;
    if (!worker.alive || !worker.inFlight.empty()) continue;
    worker.inFlight.push_back(next_);
    worker.process->write(QByteArray::number(next_) + '\n');
    ++next_;
  }
}

void WorkerPool::ReadRecords(Worker& worker) {
  worker.buffer.append(worker.process->readAllStandardOutput());
  while (worker.alive && TakeRecord(worker)) {
  }
}

// Takes one complete record from the worker's buffer; false when none is complete yet, or
// the worker wrote something that is no record (the worker is then given up).
bool WorkerPool::TakeRecord(Worker& worker) {
  const qsizetype end = worker.buffer.indexOf('\n');
  if (end < 0) return false;
  const QList<QByteArray> fields = worker.buffer.left(end).split(' ');
  bool ok[4] = {};
  const int32_t index = fields.size() == 5 ? fields[1].toInt(&ok[0]) : -1;
  const int32_t result = fields.size() == 5 ? fields[2].toInt(&ok[1]) : 0;
  const qsizetype statusBytes = fields.size() == 5 ? fields[3].toLongLong(&ok[2]) : -1;
  const qsizetype logBytes = fields.size() == 5 ? fields[4].toLongLong(&ok[3]) : -1;
  const bool valid = fields.size() == 5 && fields[0] == "R" && ok[0] && ok[1] && ok[2] && ok[3] &&
                     !worker.inFlight.empty() && index == worker.inFlight.front() && statusBytes >= 0 &&
                     statusBytes <= kLongestRecordPart && logBytes >= 0 && logBytes <= kLongestRecordPart;
  if (!valid) {
    worker.process->kill();
    Lose(worker);
    return false;
  }
  if (worker.buffer.size() - end - 1 < statusBytes + logBytes) return false;
  Record record;
  record.result = result;
  const QString statuses = QString::fromUtf8(worker.buffer.mid(end + 1, statusBytes));
  if (!statuses.isEmpty()) record.statuses = statuses.split(u'\n');
  record.log = worker.buffer.mid(end + 1 + statusBytes, logBytes);
  worker.buffer.remove(0, end + 1 + statusBytes + logBytes);
  worker.inFlight.pop_front();
  done_.emplace(index, std::move(record));
  return true;
}

void WorkerPool::Lose(Worker& worker) {
  worker.alive = false;
  for (int32_t index : worker.inFlight) done_.emplace(index, LostRecord(index));
  worker.inFlight.clear();
}

WorkerPool::Record WorkerPool::LostRecord(int32_t index) const {
  const QString error = QStringLiteral("変換処理のプロセスが途中で終了しました");
  const QString path = files_[index];
  Record record;
  record.result = kWorkerLost;
  record.statuses << QStringLiteral("ERROR(ConvertPicture):") + error;
  for (const QString& line : {QStringLiteral("*** 画像コンバート ") + path + QStringLiteral(" ***"),
                              QStringLiteral("ERROR:PictureFile=") + GetFileNamePart(path),
                              QStringLiteral("      SaveFile   =") + GetFileNamePart(targetFolder_),
                              QStringLiteral("     :") + error}) {
    record.log.append(line.toUtf8()).append("\r\n");
  }
  return record;
}

bool WorkerPool::AnyAlive() const {
  for (const Worker& worker : workers_) {
    if (worker.alive) return true;
  }
  return false;
}

}  // namespace vistelle::cli

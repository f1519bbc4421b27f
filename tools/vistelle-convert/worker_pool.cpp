#include "worker_pool.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QProcessEnvironment>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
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

// The worker's share of the memory for one file, in bytes, handed down by the first process.
constexpr char kMemoryShareVariable[] = "VISTELLE_WORKER_MEMORY";
// What the conversion of one file may take at most: the largest picture the plug-ins decode
// (2^28 pixels at 4 bytes) three times over (the decoded picture, its converted copy, the
// reduction's or the writer's buffers). On a machine with more memory, half of it.
constexpr int64_t kMemoryForOneFile = int64_t{3} << 30;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

int CoresOfThisProcess() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max<long>(1, sysconf(_SC_NPROCESSORS_ONLN));
}

int64_t MemoryForOneFile() {
  const int64_t pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
  return std::max(kMemoryForOneFile, pages > 0 && pageSize > 0 ? pages * pageSize / 2 : 0);
}

// The data segment as it stands (VmData, the size the data limit is compared with).
int64_t DataSize() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (!line.startsWith("VmData:")) continue;
    bool ok = false;
    const int64_t kib = line.mid(7).trimmed().split(' ').value(0).toLongLong(&ok);
    return ok ? kib * 1024 : -1;
  }
  return -1;
}

// Keeps a worker within its share: what it has now plus the share. An allocation beyond it
// fails, and that file fails with it, instead of the workers together taking the machine's
// memory. AddressSanitizer reserves memory of its own, so a sanitized build sets no limit.
void LimitToShare() {
  bool ok = false;
  const int64_t share = qEnvironmentVariable(kMemoryShareVariable).toLongLong(&ok);
  const int64_t now = DataSize();
  if (kSanitized || !ok || share <= 0 || now < 0) return;
  const rlimit limit{static_cast<rlim_t>(now + share), static_cast<rlim_t>(now + share)};
  setrlimit(RLIMIT_DATA, &limit);
}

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
  // Many workers share the settings file: their fault counts wait in each one's call-log
  // record and reach the file in one write when the worker is done.
  DeferSettingCounters(true);
  LimitToShare();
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
  MergeDeferredCounters();
  return 0;
}

int WorkerCount(int jobs, qsizetype files) {
  return static_cast<int>(std::min<qsizetype>({jobs, files, CoresOfThisProcess()}));
}

WorkerPool::WorkerPool(int jobs, const QStringList& workerArguments, const QStringList& files,
                       const QString& targetFolder)
    : files_(files), targetFolder_(targetFolder) {
  workers_.resize(static_cast<size_t>(WorkerCount(jobs, files.size())));
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QString::fromLatin1(kMemoryShareVariable),
                     QString::number(MemoryForOneFile() / std::max<qsizetype>(1, workers_.size())));
  // The PNG writer compresses on several threads; the workers share the cores between them,
  // rounded up so that no core stays idle (8 workers on 15 cores: 2 threads each, not 1).
  const qsizetype workers = std::max<qsizetype>(1, workers_.size());
  environment.insert(QStringLiteral("VISTELLE_PNG_THREADS"),
                     QString::number(std::max<qsizetype>(1, (CoresOfThisProcess() + workers - 1) / workers)));
  for (Worker& worker : workers_) {
    worker.process = std::make_unique<QProcess>();
    worker.process->setProcessEnvironment(environment);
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

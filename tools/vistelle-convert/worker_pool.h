// --jobs N: the list is converted by up to N worker processes (this program again, with the
// same options), while the run in the first process keeps its order: entry i waits for the worker
// that has it, and its log lines are written when its turn comes, so the log is in list order.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "conversion_run.h"

namespace vistelle::cli {

// What a worker's run shows: the status texts of the entry in hand, sent with its record.
class WorkerObserver final : public ConversionObserver {
 public:
  QStringList statuses;
  void SetConvertLog(const QString& text) override { statuses << text; }
  // Replayed as a status line of its own, which the terminal prints as it prints the cause.
  void ExplainFailure(const QString& text) override { statuses << text; }
};

// How many workers --jobs N starts: no more than the files, nor than the cores this process
// may run on (more would only wait for a core, each holding its own memory).
int WorkerCount(int jobs, qsizetype files);

// A worker: reads list indexes, one a line, from standard input until it ends, converts each
// entry of `files` with `run` (whose observer is `observer`) and answers it with one record.
// Its fault counters reach the settings file once, at the end; its memory is limited to its
// share of what one file may take. Returns the exit status.
int RunWorker(ConversionRun& run, WorkerObserver& observer, const QStringList& files, const QString& targetFolder);

class WorkerPool {
 public:
  // Result of an entry whose worker ended before answering.
  static constexpr int32_t kWorkerLost = kPictureFailedBase + 255;

  WorkerPool(int jobs, const QStringList& workerArguments, const QStringList& files, const QString& targetFolder);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The run's step for entry `index`: replays the entry's status texts to `observer`, writes
  // its log lines to the run's log, and returns its result. No entry is handed out any more
  // once the run is cancelled.
  int32_t Convert(int32_t index, ConversionRun& run, ConversionObserver& observer);

 private:
  struct Record {
    int32_t result = 0;
    QStringList statuses;
    QByteArray log;
  };
  struct Worker {
    std::unique_ptr<QProcess> process;
    QByteArray buffer;
    std::deque<int32_t> inFlight;
    bool alive = true;
  };

  // Hands entries to idle workers; after a cancel only up to `needed`.
  void Dispatch(bool cancelled, int32_t needed);
  void ReadRecords(Worker& worker);
  bool TakeRecord(Worker& worker);
  void Lose(Worker& worker);
  Record LostRecord(int32_t index) const;
  bool AnyAlive() const;

  QStringList files_;
  QString targetFolder_;
  std::vector<Worker> workers_;
  std::map<int32_t, Record> done_;
  int32_t next_ = 0;
};

}  // namespace vistelle::cli

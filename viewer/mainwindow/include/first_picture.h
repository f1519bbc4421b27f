// first_picture.h - the picture the command line names, loaded on a thread of its own while Qt
// starts and the main window is made.
//
// The thread does what the window's start-up would do before it shows that picture: it reads
// the same settings, registers the same plug-in folders into a collection and runs the
// pipeline's load step on the file. The window then adopts the collection (when the settings
// it read itself are the same) and offers the started load to the pipeline, which takes its
// result in place of loading the file again. Whatever the window would show differently
// declines the early load, and the window's start-up runs as it always does: a first run, a
// file that is no regular file, isolated plug-ins, Windows plug-ins (their preparation speaks
// through the window), a library that cannot be loaded, settings changed in between.
//
// The settings and the libraries are read while Qt starts; plug-ins are called only once the
// application object stands, as a plug-in may use Qt, whose plug-in paths are set up with it.
// Plug-in calls on the thread pass the plug-in gate and write the call log as on the window's
// thread; the thread never reaches the host. Progress calls made while the window waits for
// the load are handed to the window's callback on its thread; the captions of the
// registration are kept and written when the window adopts the collection.
#pragma once

#include <QString>
#include <QStringList>

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "picture_pipeline.h"
#include "viewer_settings.h"

class CollectionSusie;

class FirstPicture final : public vistelle::StartedLoad {
 public:
  // Starts loading when the arguments (without the program's name) are one file name and the
  // program has run before; nullptr otherwise. Called before QApplication is made; the thread
  // reads the settings and loads the libraries meanwhile, and calls no plug-in before
  // ApplicationReady.
  static std::unique_ptr<FirstPicture> Start(const QStringList& arguments);
  // The application object stands (Start called after it was made knows that already).
  void ApplicationReady();
  // Stops the load, waits for the thread and releases what nobody took.
  ~FirstPicture() override;
  FirstPicture(const FirstPicture&) = delete;
  FirstPicture& operator=(const FirstPicture&) = delete;

  // What the registration left: the collection, the settings as registering changed them,
  // which folders were registered (by index) and the captions it wrote.
  struct Registration {
    std::unique_ptr<CollectionSusie> plugins;
    GeneralSettings general;
    std::array<bool, GeneralSettings::kPluginFolderCount> registered{};
    QStringList captions;
  };
  // Waits until the thread has registered the plug-ins or declined. The registration when it
  // used `general` (the settings as the window read them) and the isolation mode now in force;
  // otherwise nothing, and the load is abandoned.
  std::optional<Registration> TakeRegistration(const GeneralSettings& general);

  bool Loads(const QString& source, const CollectionSusie* plugins) const override;
  int32_t Finish(SpiProgressCallback progress, SplitDib& handles, SplitDib& addresses) override;
  void Abandon() override;

 private:
  enum class Stage { kRegistering, kDeclined, kLoading, kDone };
  struct Progress {
    int32_t num, denom;
  };

  explicit FirstPicture(QString file);
  void Run();
  bool Declines();
  bool WaitForApplication();
  void Enter(Stage stage);
  void Join();
  void ReleasePicture();
  static int32_t WINAPI ThreadProgress(int32_t num, int32_t denom, intptr_t data);

  const QString file_;
  // Written by the thread before it leaves kRegistering; read by the window's thread after.
  Registration registration_;
  GeneralSettings readSettings_;
  int32_t isolationMode_ = 0;
  // Written by the thread before it enters kDone.
  int32_t result_ = 0;
  SplitDib handles_{};
  SplitDib addresses_{};

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Stage stage_ = Stage::kRegistering;
  const CollectionSusie* loadingWith_ = nullptr;
  bool stop_ = false;
  bool applicationReady_ = false;
  // Set when the load is stopped because nobody will take it: its failure is then nobody's.
  std::atomic<bool> abandoned_ = false;
  bool relaying_ = false;
  std::vector<Progress> progress_;
  std::thread thread_;
};

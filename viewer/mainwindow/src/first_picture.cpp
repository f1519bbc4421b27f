#include "first_picture.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <system_error>

#include "CollectionSusie.h"
#include "display_conversion.h"
#include "plugin_folders.h"
#include "viewer_binding.h"
#include "viewer_spi_support.h"
#include "vistelle_platform.h"

namespace {

using vistelle::binding::Library;

// How often the waiting window looks for progress calls to hand on.
constexpr auto kRelayInterval = std::chrono::milliseconds(10);

thread_local FirstPicture* t_loading = nullptr;

bool IsRegularFile(const QString& path) {
  struct stat st {};
  return stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

bool LoadsEveryLibrary() {
  for (Library library : {Library::SpiBridge, Library::Kestrel, Library::Plover, Library::Quantix, Library::BmpKit}) {
    if (!vistelle::binding::Binding().Load(library)) return false;
  }
  return true;
}

// A Windows module starts with "MZ"; read without blocking, as a plug-in folder may hold
// anything under that name.
bool IsWindowsModule(const QString& path) {
  const int fd = open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  char head[2] = {};
  const bool windows = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && read(fd, head, 2) == 2 && head[0] == 'M' &&
                       head[1] == 'Z';
  close(fd);
  return windows;
}

bool HoldsWindowsPlugin(const GeneralSettings& general) {
  for (const vistelle::ChosenPluginFolder& chosen : vistelle::ChosenPluginFolders(general)) {
    const QDir folder(chosen.folder);
    for (const QString& name : folder.entryList(QDir::Files | QDir::Hidden)) {
      if (name.endsWith(QLatin1String(".spi"), Qt::CaseInsensitive) && IsWindowsModule(folder.filePath(name))) return true;
    }
  }
  return false;
}

}  // namespace

std::unique_ptr<FirstPicture> FirstPicture::Start(const QStringList& arguments) {
  if (arguments.size() != 1 || arguments.first().isEmpty() || arguments.first().startsWith(u'-')) return nullptr;
  // Read here, on the program's own thread: the settings store then belongs to it. A first run
  // adopts a plug-in folder first.
  if (GetSettingText(QStringLiteral("Init"), QStringLiteral("Run")) != QLatin1String("1")) return nullptr;
  std::unique_ptr<FirstPicture> first(new FirstPicture(arguments.first()));
  first->applicationReady_ = QCoreApplication::instance() != nullptr;
  try {
    first->thread_ = std::thread([raw = first.get()] { raw->Run(); });
  } catch (const std::system_error&) {
    return nullptr;  // the window loads the picture itself
  }
  return first;
}

FirstPicture::FirstPicture(QString file) : file_(std::move(file)) {}

FirstPicture::~FirstPicture() {
  Abandon();
  registration_.plugins.reset();
}

void FirstPicture::Enter(Stage stage) {
  std::lock_guard lock(mutex_);
  stage_ = stage;
  changed_.notify_all();
}

bool FirstPicture::Declines() {
  if (!IsRegularFile(file_) || !LoadsEveryLibrary()) return true;
  readSettings_ = LoadGeneralSettings();
  ConfigurePluginIsolation();
  isolationMode_ = VpIsolationMode();
  return isolationMode_ != VP_IN_PROCESS || HoldsWindowsPlugin(readSettings_);
}

void FirstPicture::ApplicationReady() {
  std::lock_guard lock(mutex_);
  applicationReady_ = true;
  changed_.notify_all();
}

// Plug-ins may use Qt, whose plug-in paths are set up with the application object: none is
// called before it stands.
bool FirstPicture::WaitForApplication() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return applicationReady_ || stop_; });
  return !stop_;
}

void FirstPicture::Run() {
  if (Declines() || !WaitForApplication()) return Enter(Stage::kDeclined);
  try {
    registration_.plugins = std::make_unique<CollectionSusie>();
  } catch (const std::exception&) {
    return Enter(Stage::kDeclined);
  }
  registration_.general = readSettings_;
  registration_.registered = vistelle::RegisterPluginFolders(
      *registration_.plugins, registration_.general, [this](const QString& text) { registration_.captions << text; });
  CollectionSusie* plugins = registration_.plugins.get();
  {
    std::lock_guard lock(mutex_);
    loadingWith_ = plugins;
    stage_ = Stage::kLoading;
    changed_.notify_all();
  }
  t_loading = this;
  result_ = vistelle::LoadPicture(plugins, file_, ThreadProgress, handles_, addresses_, &abandoned_);
  t_loading = nullptr;
  // Reduction reads bottom-up rows; without it, the window takes the rows as they are.
  if (result_ == vistelle::kConvertDone && readSettings_.ReduceColor != 1) vistelle::TurnTopDown(addresses_);
  Enter(Stage::kDone);
}

int32_t WINAPI FirstPicture::ThreadProgress(int32_t num, int32_t denom, intptr_t) {
  FirstPicture* first = t_loading;
  if (!first) return 0;
  std::lock_guard lock(first->mutex_);
  if (first->relaying_) {
    first->progress_.push_back({num, denom});
    first->changed_.notify_all();
  }
  return first->stop_ ? 1 : 0;
}

std::optional<FirstPicture::Registration> FirstPicture::TakeRegistration(const GeneralSettings& general) {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return stage_ != Stage::kRegistering; });
    if (stage_ == Stage::kDeclined) return std::nullopt;
  }
  if (!(general == readSettings_) || VpIsolationMode() != isolationMode_) {
    Abandon();
    registration_.plugins.reset();
    return std::nullopt;
  }
  return std::move(registration_);
}

bool FirstPicture::Loads(const QString& source, const CollectionSusie* plugins) const {
  std::lock_guard lock(mutex_);
  return !stop_ && stage_ != Stage::kDeclined && source == file_ && plugins && plugins == loadingWith_;
}

int32_t FirstPicture::Finish(SpiProgressCallback progress, SplitDib& handles, SplitDib& addresses) {
  std::unique_lock lock(mutex_);
  relaying_ = true;
  for (;;) {
    changed_.wait_for(lock, kRelayInterval, [this] { return stage_ == Stage::kDone || !progress_.empty(); });
    std::vector<Progress> calls = std::exchange(progress_, {});
    const bool done = stage_ == Stage::kDone;
    lock.unlock();
    bool stopped = false;
    for (const Progress& call : calls) stopped = (progress && progress(call.num, call.denom, 0) != 0) || stopped;
    lock.lock();
    if (stopped) stop_ = true;
    if (done && progress_.empty()) break;
  }
  relaying_ = false;
  lock.unlock();
  Join();
  handles = std::exchange(handles_, {});
  addresses = std::exchange(addresses_, {});
  return result_;
}

void FirstPicture::Abandon() {
  abandoned_ = true;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    changed_.notify_all();
  }
  Join();
  ReleasePicture();
}

void FirstPicture::Join() {
  if (thread_.joinable()) thread_.join();
}

void FirstPicture::ReleasePicture() {
  for (void** handle : {&handles_.bits, &handles_.header}) {
    HLOCAL local = *handle;
    if (local) FreeLocalHandle(local);
    *handle = nullptr;
  }
  addresses_ = {};
}

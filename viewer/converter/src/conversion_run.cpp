#include "conversion_run.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "CollectionSusie.h"
#include "clsSusie.h"
#include "inside_folder.h"
#include "member_aside.h"
#include "member_mask.h"
#include "overwrite_policy.h"
#include "picture_pipeline.h"
#include "viewer_host.h"
#include "viewer_paths.h"
#include "viewer_settings.h"
#include "viewer_spi_support.h"

namespace vistelle {

namespace {

const QString kFolderFailed = QStringLiteral("画像展開用フォルダの作成に失敗しました。");
const QString kMemberFolderFailed = QStringLiteral("画像展開用フォルダの作成に失敗しました:");
const QString kUnsupported = QStringLiteral("未対応の画像フォーマットです");
const QString kExtractFailed = QStringLiteral("ERROR(ConvertPicture - clsSusie.DecodeArchive):");
const QString kSixBlanks = QStringLiteral("      ");
const char kMemberOutside[] = " は展開先フォルダの外を指しているのでスキップしました";
const char kMemberUnknown[] = " は未知のファイルです";
const char kMemberFailed[] = " のコンバート処理は失敗しました";

uint32_t OtherFormat(const ConvertSettings& settings) {
  const uint32_t format = static_cast<uint32_t>(settings.SaveType2) & 3;
  return format == kFormatJpeg ? kFormatBmp : format;
}

// The file ConvertPictureFile writes for `target` in `format` (it appends a missing extension).
QString SavedName(const QString& target, uint32_t format) {
  static const QString kExtensions[] = {QStringLiteral(".bmp"), QStringLiteral(".png"), QStringLiteral(".jpg")};
  if (format > kFormatJpeg) return target;
  const QString& extension = kExtensions[format];
  const bool named = target.size() > 4 && target.right(4).compare(extension, Qt::CaseInsensitive) == 0;
  return named ? target : target + extension;
}

// True when converting the extracted member `path` could write over the member itself.
bool CouldSaveOverItself(const QString& path, const ConvertSettings& settings) {
  const QString target = GetFolderPart(path) + GetBaseName(path);
  return SavedName(target, static_cast<uint32_t>(settings.SaveType1) & 3) == path ||
         SavedName(target, OtherFormat(settings)) == path;
}

// A listed member path that stays inside the expansion folder: relative, without "..".
bool StaysInside(const QString& listedPath) {
  if (listedPath.isEmpty() || listedPath.startsWith(u'/')) return false;
  const QStringList parts = listedPath.split(u'/');
  return !parts.contains(QStringLiteral(".."));
}

// Why `path` can be no picture before any reader opens it, or "" when it may be one. A named
// pipe would block the reader that opens it, a device or a file of the system's (which tells
// no size) may never end.
QString WhyNoPicture(const QString& path) {
  const QByteArray bytes = QFile::encodeName(path);
  struct stat info {};
  if (::stat(bytes.constData(), &info) != 0)
    return errno == ENOENT ? QStringLiteral("file not found") : QString::fromLocal8Bit(std::strerror(errno));
  if (S_ISDIR(info.st_mode)) return QStringLiteral("is a folder");
  if (!S_ISREG(info.st_mode)) return QStringLiteral("is not a regular file");
  if (info.st_size == 0) return QStringLiteral("is empty");
  const int fd = ::open(bytes.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return QString::fromLocal8Bit(std::strerror(errno));
  ::close(fd);
  return QString();
}

// What the terminal adds to a failed save: the file and the system's reason.
QString WhySaveFailed() {
  const SaveFailure& failure = LastSaveFailure();
  if (failure.path.isEmpty()) return QString();
  if (failure.existed) return failure.path + QStringLiteral(": exists; not overwritten");
  const QString reason = failure.error != 0 ? QString::fromLocal8Bit(std::strerror(failure.error))
                                            : QStringLiteral("the writer failed");
  return failure.path + QStringLiteral(": cannot write: ") + reason;
}

// True when some entry of the list (entry 0 is empty) names a file rather than a folder.
bool ListsAFile(const QStringList& listed, int32_t count) {
  for (int32_t index = 1; index <= count; ++index) {
    if (!GetFileNamePart(listed[index]).isEmpty()) return true;
  }
  return false;
}

// The save-type word of a conversion: the two formats, and the size check and reduction bits
// when asked for; bit 8 set as the converter always sets it.
uint32_t SaveTypeWord(const ConvertSettings& settings, bool sizeCheck) {
  return MakeSaveType(static_cast<uint32_t>(settings.SaveType1) & 3, OtherFormat(settings), sizeCheck,
                      settings.ReduceColor == 1) |
         0x100;
}

// ConvertPictureFile for one file into `target` (its extension still to come).
int32_t SavePicture(const QString& source, QString target, const ConvertSettings& settings, bool sizeCheck,
                    QString& error) {
  SplitDib picture{};
  // The converter's own switch applies the reduction settings whatever the viewer shows.
  const int32_t result = ConvertPictureFile(source, target, SaveTypeWord(settings, sizeCheck), PluginProgress, ReduceProgress,
                                            error, picture, 0, ReductionRule::kAlways);
  // Only a picture kept in memory comes back here, and the run has no use for one.
  HLOCAL header = picture.header, bits = picture.bits;
  FreeLocalHandle(header);
  FreeLocalHandle(bits);
  return result;
}

void DeleteFile(const QString& path) { QFile::remove(path); }

void MoveFile(const QString& from, const QString& to) {
  if (from == to) return;
  QFile::remove(to);
  QFile::rename(from, to);
}

}  // namespace

bool TellsOfFailedMember(const QString& status) {
  if (status.startsWith(kExtractFailed) || status.startsWith(kMemberFolderFailed)) return true;
  if (!status.contains(QStringLiteral("圧縮ファイル "))) return false;
  for (const char* what : {kMemberOutside, kMemberUnknown, kMemberFailed}) {
    if (status.endsWith(QString::fromUtf8(what))) return true;
  }
  return false;
}

struct ConversionRun::Archive {
  clsSusie* plugin;
  QString source;        // the archive file as it lies on disk
  QString shown;         // the path the texts name
  QString name;          // file name of `shown`
  QString targetFolder;  // where the archive's conversion was asked for
  QString folderName;    // "PIC_" + name
  QString folder;        // the expansion folder: targetFolder + folderName
  MemberSelection selection;
};

struct ConversionRun::Member {
  int32_t index;
  QString path;    // expansion folder + the listed path
  QString folder;  // folder of `path` with a trailing "/"
  QString name;    // file name of `path`
};

ConversionRun::ConversionRun(ConversionObserver& observer) : observer_(observer) {}

QString ConversionRun::LogPath() const {
  if (!logPathOverride_.isEmpty()) return logPathOverride_;
  // A name alone goes to the user's data folder: the program's folder is not the user's, and
  // an installed program's folder cannot be written.
  const QString& name = CurrentConvertSettings().ErrorLogFileName;
  if (QDir::isAbsolutePath(name)) return name;
  return GetUserDataFolder() + name;
}

RunSummary ConversionRun::Run(const QStringList& files, const QString& targetFolder) {
  RunSummary summary;
  if (files.isEmpty()) {
    Status(QStringLiteral("ファイルが選択されていません"));
    return summary;
  }
  const auto count = static_cast<int32_t>(files.size());
  observer_.SetControlsEnabled(false);
  converting_ = true;
  cancelRequested_ = false;
  sweptFolders_.clear();
  QElapsedTimer clock;
  clock.start();
  const bool logging = CurrentConvertSettings().OutputErrorLog == 1;
  if (logging) OpenLog(summary);

  observer_.SetListProgress(0, count);
  OverwritePrompt().SetOverwriteMode(kAskUser);
  for (int32_t i = 0; i < count; ++i) {
    const int32_t result = fileStep_ ? fileStep_(i, files[i], targetFolder) : ConvertPicture(files[i], targetFolder);
    summary.results.push_back(result);
    if (result != kPictureConverted) observer_.Beep();
    observer_.ShowListProgress();
    observer_.SetListProgress(i + 1, count);
    if (cancelRequested_) break;
  }
  OverwritePrompt().SetOverwriteMode(kYesToAll);
  observer_.FillListProgress();

  if (logging) {
    log_.Close();
    // A log that never opened holds nothing to show.
    if (summary.logOpened) observer_.OpenConvertLog(LogPath());
  }
  observer_.ClearFileList();
  summary.elapsedSeconds = clock.elapsed() / 1000;
  summary.cancelled = cancelRequested_;
  const QString seconds = QString::number(summary.elapsedSeconds);
  Status(summary.cancelled ? QStringLiteral("コンバート処理は中断されました( ") + seconds + QStringLiteral(" 秒)")
                           : QStringLiteral("コンバート終了( ") + seconds + QStringLiteral(" 秒)"));
  observer_.RefreshTargetFolder();
  observer_.SetControlsEnabled(true);
  converting_ = false;
  return summary;
}

void ConversionRun::OpenLog(RunSummary& summary) {
  const QString path = LogPath();
  summary.logOpened = log_.Open(path, CurrentConvertSettings().OutputAddMode == 1);
  // The run goes on without a log; the user hears of it once.
  if (!summary.logOpened) Status(QStringLiteral("変換ログファイルを開けませんでした:") + path);
  WriteConvertLog(QStringLiteral("**** Vistelle 画像コンバート ****"));
  WriteConvertLog(QStringLiteral("****      エラーログファイル      ****"));
  WriteConvertLog(QString());
}

int32_t ConversionRun::ConvertPicture(const QString& path, const QString& targetFolder) {
  return ConvertFile(path, path, targetFolder, false);
}

int32_t ConversionRun::ConvertFile(const QString& source, const QString& shown, const QString& targetFolder,
                                   bool member) {
  const ConvertSettings& settings = CurrentConvertSettings();
  if (!MakeFolderTree(RemovePathSeparator(targetFolder)))
    return Report(kPictureFolderFailed, kFolderFailed, shown, targetFolder, nullptr);
  const QString folder = AddPathSeparator(targetFolder);
  const QString name = GetFileNamePart(shown);
  Status(QStringLiteral("読み込み中:") + name);
  WriteConvertLog(QStringLiteral("*** 画像コンバート ") + shown + QStringLiteral(" ***"));
  if (const QString why = WhyNoPicture(source); !why.isEmpty()) {
    const int32_t result = Report(int32_t{kPictureFailedBase} + kConvertUnsupported, kUnsupported, shown, targetFolder, nullptr);
    observer_.ExplainFailure(shown + QStringLiteral(": ") + why);
    return result;
  }

  // Small pictures are refused only among archive members: the setting is about expanding.
  const bool sizeCheck = member && settings.NoExpandSmall == 1;
  QString error;
  const int32_t r = SavePicture(source, folder + GetBaseName(shown), settings, sizeCheck, error);
  if (r == kConvertDone) {
    Status(QStringLiteral("画像のコンバートに成功しました:") + name);
    WriteConvertLog(QStringLiteral("○ 画像のコンバートに成功しました     :") + name);
    return kPictureConverted;
  }
  if (sizeCheck && r == kConvertTooSmall) return kPictureTooSmall;
  if (r <= kConvertArchiveBase) {
    const int32_t result = Report(kPictureFailedBase + r, error, shown, targetFolder, nullptr);
    if (r == kConvertUnsupported) observer_.ExplainFailure(shown + QStringLiteral(": no plug-in reads this file"));
    if (r == kConvertNotSaved) {
      if (const QString why = WhySaveFailed(); !why.isEmpty()) observer_.ExplainFailure(why);
    }
    return result;
  }

  clsSusie* plugin = Plugins() ? Plugins()->Item(r - kConvertArchiveBase) : nullptr;
  if (!plugin) return Report(int32_t{kPictureFailedBase} + kConvertUnsupported, error, shown, targetFolder, nullptr);
  plugin->setFile(source);
  if (settings.UnpackArchive != 1)
    return Report(kPictureArchiveSkipped, name + QStringLiteral(" は圧縮ファイルのためスキップしました"), shown,
                  targetFolder, plugin);
  const QString folderName = QStringLiteral("PIC_") + name;
  Archive archive{plugin, source, shown, name, targetFolder, folderName, folder + folderName,
                  MemberSelection(settings.ExpandFileMask, settings.ExpandFileMaskSet == 1)};
  return ExpandArchive(archive);
}

int32_t ConversionRun::ExpandArchive(Archive& archive) {
  WriteConvertLog(QStringLiteral("*** 圧縮ファイルを展開します") + archive.shown + QStringLiteral(" ***"));
  observer_.ShowArchiveProgress();
  observer_.SetArchiveProgress(0, 0);
  QStringList listed;
  const int32_t listedCount = archive.plugin->GetExpandFileList(listed);
  // The list holds an empty entry 0 before the members.
  const int32_t count = std::min<int32_t>(listedCount, static_cast<int32_t>(listed.size()) - 1);
  // A claim on a file that lists folders alone (or nothing) is no archive to expand.
  if (count <= 0 || !ListsAFile(listed, count))
    return Report(kPictureEmptyArchive, QStringLiteral("圧縮ファイルに有効なファイルが一つもありません"),
                  archive.shown, archive.targetFolder, archive.plugin);
  const InsideFolder made = MakeFolderInside(archive.targetFolder, archive.folderName);
  if (made != InsideFolder::kReady) {
    const int32_t result =
        Report(kPictureFolderFailed, kFolderFailed, archive.shown, archive.targetFolder, archive.plugin);
    if (made == InsideFolder::kLink) observer_.ExplainFailure(archive.folder + QStringLiteral(": is a link; not followed"));
    return result;
  }

  for (int32_t index = 1; index <= count; ++index) {
    ConvertMember(archive, index, listed[index]);
    if (cancelRequested_)
      return Report(kPictureCancelled, QStringLiteral("コンバート処理がユーザーによって中断されました"),
                    archive.shown, archive.targetFolder, archive.plugin);
    observer_.SetArchiveProgress(index, count);
    Yield();
  }
  observer_.ShowListProgress();
  archive.plugin->setFile(QString());
  return kPictureConverted;
}

void ConversionRun::ConvertMember(Archive& archive, int32_t index, const QString& listedPath) {
  const QString path = archive.folder + u'/' + listedPath;
  const Member member{index, path, GetFolderPart(path), GetFileNamePart(path)};
  // A folder entry holds no data: its folder is made for the members inside it.
  if (member.name.isEmpty()) return;
  if (!archive.selection.Selects(member.name)) {
    MemberLine(archive, member.name, " は展開しない設定になっているのでスキップしました", false);
    return;
  }
  if (!StaysInside(listedPath)) {
    MemberLine(archive, listedPath, kMemberOutside, false);
    return;
  }
  // Walked from the archive's target folder, so that neither "PIC_" + name nor a folder under
  // it that became a link since is followed.
  const InsideFolder made = MakeFolderInside(archive.targetFolder, archive.folderName + u'/' + GetFolderPart(listedPath));
  if (made == InsideFolder::kLink) {
    MemberLine(archive, listedPath, kMemberOutside, false);
    return;
  }
  const QString folder = RemovePathSeparator(member.folder);
  if (made == InsideFolder::kFailed) {
    Yield();
    Status(kMemberFolderFailed + GetFileNamePart(folder));
    WriteConvertLog(kMemberFolderFailed + folder);
    Yield();
    return;
  }
  if (sweptFolders_.insert(member.folder).second) RemoveStaleAsides(member.folder);
  ClearFileName(member.path);
  QString target = QString::number(index);
  QString destination = member.folder;
  intptr_t result = 0;
  archive.plugin->DecodeArchive(target, 1, false, nullptr, false, destination, result);
  if (result != 0) {
    // A member the plug-in gave up on half-way is no member to keep.
    DeleteFile(member.path);
    const QString error = QStringLiteral("圧縮ファイルの解凍に失敗しました");
    Status(kExtractFailed + error);
    WriteErrorLines(error, archive.shown, archive.targetFolder, archive.plugin);
    return;
  }
  ConvertExtracted(archive, member);
}

void ConversionRun::ConvertExtracted(Archive& archive, const Member& member) {
  // A member that would convert into a file of its own name is read from a copy moved aside,
  // so that the converted picture replaces it without a question and survives its removal.
  const bool aside = CouldSaveOverItself(member.path, CurrentConvertSettings());
  const QString source = aside ? MemberAsideName(member.folder, member.name) : member.path;
  if (aside) HoldAside(source);
  MoveFile(member.path, source);
  Yield();
  const int32_t result = ConvertFile(source, member.path, member.folder, true);
  Yield();
  if (archive.plugin->File() != archive.source) archive.plugin->setFile(archive.source);

  if (result == kPictureConverted) {
    DeleteFile(source);
  } else if (result == kPictureTooSmall) {
    DeleteFile(source);
    MemberLine(archive, member.name, " は小さなサイズのファイルなので解凍処理を中止しました", false);
  } else if (CurrentConvertSettings().ExpandUnknownFile != 0) {
    MoveFile(source, member.path);
    MemberLine(archive, member.name, kMemberUnknown, true);
  } else {
    DeleteFile(source);
    MemberLine(archive, member.name, kMemberFailed, false);
  }
  if (aside) HoldAside(QString());
}

void ConversionRun::MemberLine(const Archive& archive, const QString& memberName, const char* what,
                               bool blanksInStatus) {
  const QString text = QStringLiteral("圧縮ファイル ") + archive.name + QStringLiteral(" 内のファイル ") + memberName +
                       QString::fromUtf8(what);
  Status(blanksInStatus ? kSixBlanks + text : text);
  WriteConvertLog(blanksInStatus ? text : kSixBlanks + text);
}

int32_t ConversionRun::Report(int32_t result, const QString& error, const QString& shown,
                              const QString& targetFolder, clsSusie* plugin) {
  Status(QStringLiteral("ERROR(ConvertPicture):") + error);
  WriteErrorLines(error, shown, targetFolder, plugin);
  if (plugin) plugin->setFile(QString());
  return result;
}

void ConversionRun::WriteErrorLines(const QString& error, const QString& shown, const QString& targetFolder,
                                    clsSusie* plugin) {
  WriteConvertLog(QStringLiteral("ERROR:PictureFile=") + GetFileNamePart(shown));
  WriteConvertLog(QStringLiteral("      SaveFile   =") + GetFileNamePart(targetFolder));
  if (plugin) WriteConvertLog(QStringLiteral("      PluginFile =") + GetFileNamePart(plugin->DllName()));
  WriteConvertLog(QStringLiteral("     :") + error);
}

void ConversionRun::WriteConvertLog(const QString& line) {
  if (CurrentConvertSettings().OutputErrorLog == 1) log_.WriteLine(line);
}

void ConversionRun::Status(const QString& text) { observer_.SetConvertLog(text); }

void ConversionRun::Yield() { CurrentHost().ProcessEvents(); }

}  // namespace vistelle

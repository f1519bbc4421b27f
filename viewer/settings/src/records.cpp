#include "viewer_settings.h"

namespace {

const QString kGeneral = QStringLiteral("General");
const QString kConvert = QStringLiteral("CONVERT_PARM");

using Values = QList<std::pair<QString, QString>>;

void Put(Values& values, const char* key, int32_t number) {
  values.append({QString::fromLatin1(key), QString::number(number)});
}
void Put(Values& values, const char* key, bool flag) {
  values.append({QString::fromLatin1(key), BoolText(flag)});
}
void Put(Values& values, const char* key, const QString& text) {
  values.append({QString::fromLatin1(key), text});
}

void SaveAndSync(const QString& section, const Values& values) {
  SaveSettingTexts(section, values);
  SyncSettings();
}

}  // namespace

GeneralSettings LoadGeneralSettings() {
  const auto i16 = [](const char* key) { return GetSettingInt16(kGeneral, key); };
  const auto text = [](const char* key) { return GetSettingString(kGeneral, key); };
  const auto flag = [](const char* key) { return GetSettingBool(kGeneral, key); };
  GeneralSettings s;
  s.UseSPI = i16("UseSPI");
  s.SPIFolder_1 = text("SPIFolder_1");
  s.SPIFolder_2 = text("SPIFolder_2");
  s.SPIFolder_3 = text("SPIFolder_3");
  s.LoadSPI_1 = flag("LoadSPI_1");
  s.LoadSPI_2 = flag("LoadSPI_2");
  s.LoadSPI_3 = flag("LoadSPI_3");
  s.SlideShowTime = i16("SlideShowTime");
  s.ReduceColor = i16("ReduceColor");
  s.Reduce256ModeOnly = i16("Reduce256ModeOnly");
  s.SaveReducedPicture = i16("SaveReducedPicture");
  s.ReduceType = i16("ReduceType");
  s.ReduceColorNum = i16("ReduceColorNum");
  s.ReduceQuality = i16("ReduceQuality");
  s.OpenPath = text("OpenPath");
  s.SavePath = text("SavePath");
  s.DynamicSPILoad = i16("DynamicSPILoad");
  s.SPIExt = i16("SPIExt");
  return s;
}

void SaveGeneralSettings(const GeneralSettings& s) {
  Values v;
  Put(v, "UseSPI", s.UseSPI);
  Put(v, "SPIFolder_1", s.SPIFolder_1);
  Put(v, "SPIFolder_2", s.SPIFolder_2);
  Put(v, "SPIFolder_3", s.SPIFolder_3);
  Put(v, "LoadSPI_1", s.LoadSPI_1);
  Put(v, "LoadSPI_2", s.LoadSPI_2);
  Put(v, "LoadSPI_3", s.LoadSPI_3);
  Put(v, "SlideShowTime", s.SlideShowTime);
  Put(v, "ReduceColor", s.ReduceColor);
  Put(v, "Reduce256ModeOnly", s.Reduce256ModeOnly);
  Put(v, "SaveReducedPicture", s.SaveReducedPicture);
  Put(v, "ReduceType", s.ReduceType);
  Put(v, "ReduceColorNum", s.ReduceColorNum);
  Put(v, "ReduceQuality", s.ReduceQuality);
  Put(v, "OpenPath", s.OpenPath);
  Put(v, "SavePath", s.SavePath);
  Put(v, "DynamicSPILoad", s.DynamicSPILoad);
  Put(v, "SPIExt", s.SPIExt);
  SaveAndSync(kGeneral, v);
}

ConvertSettings LoadConvertSettings() {
  const auto i16 = [](const char* key) { return GetSettingInt16(kConvert, key); };
  const auto i32 = [](const char* key) { return GetSettingInt32(kConvert, key); };
  const auto text = [](const char* key) { return GetSettingString(kConvert, key); };
  ConvertSettings s;
  s.OpenPath = text("OpenPath");
  s.SavePath = text("SavePath");
  s.FileMask = text("FileMask");
  s.SaveType1 = i32("SaveType1");
  s.SaveType2 = i32("SaveType2");
  s.UnpackArchive = i16("UnpackArchive");
  s.NoExpandSmall = i16("NoExpandSmall");
  s.MinExpandSize = i32("MinExpandSize");
  s.ExpandFileMask = text("ExpandFileMask");
  s.ExpandFileMaskSet = i16("ExpandFileMaskSet");
  s.ExpandUnknownFile = i16("ExpandUnknownFile");
  s.ReduceColor = i16("ReduceColor");
  s.OutputErrorLog = i16("OutputErrorLog");
  s.ErrorLogFileName = text("ErrorLogFileName");
  s.OutputAddMode = i16("OutputAddMode");
  s.jpgSaveProgressiveJPEG = i16("jpgSaveProgressiveJPEG");
  s.jpgSaveQuality = i16("jpgSaveQuality");
  s.jpgOptimizeHC = i16("jpgOptimizeHC");
  s.pngSaveMode = i32("pngSaveMode");
  s.pngSaveInterless = i16("pngSaveInterless");
  return s;
}

void SaveConvertSettings(const ConvertSettings& s) {
  Values v;
  Put(v, "OpenPath", s.OpenPath);
  Put(v, "SavePath", s.SavePath);
  Put(v, "FileMask", s.FileMask);
  Put(v, "SaveType1", s.SaveType1);
  Put(v, "SaveType2", s.SaveType2);
  Put(v, "UnpackArchive", s.UnpackArchive);
  Put(v, "NoExpandSmall", s.NoExpandSmall);
  Put(v, "MinExpandSize", s.MinExpandSize);
  Put(v, "ExpandFileMask", s.ExpandFileMask);
  Put(v, "ExpandFileMaskSet", s.ExpandFileMaskSet);
  Put(v, "ExpandUnknownFile", s.ExpandUnknownFile);
  Put(v, "ReduceColor", s.ReduceColor);
  Put(v, "OutputErrorLog", s.OutputErrorLog);
  Put(v, "ErrorLogFileName", s.ErrorLogFileName);
  Put(v, "OutputAddMode", s.OutputAddMode);
  Put(v, "jpgSaveProgressiveJPEG", s.jpgSaveProgressiveJPEG);
  Put(v, "jpgSaveQuality", s.jpgSaveQuality);
  Put(v, "jpgOptimizeHC", s.jpgOptimizeHC);
  Put(v, "pngSaveMode", s.pngSaveMode);
  Put(v, "pngSaveInterless", s.pngSaveInterless);
  SaveAndSync(kConvert, v);
}

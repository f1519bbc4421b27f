// The control bar shows every entry through one temporary BMP file, which the main window then
// reads like any other picture file.
#pragma once

#include <QString>

#include <cstdint>

namespace vistelle {

// The temporary BMP file in `tempFolder` (which ends in "/").
QString ViewBitmapPath(const QString& tempFolder);

// Converts `source` into the BMP file `target` with ConvertPictureFile (save-type 0, the
// viewer's progress callbacks) and returns its result. A stale `target` is removed first, so
// that replacing the bar's own file never asks the overwrite question. A 32-bit picture is
// written with 24 bits (the fourth byte dropped, as the screen shows it), because the picture
// routines read only BMP files of up to 24 bits directly; 12 when that rewrite fails.
int32_t ConvertToViewBitmap(const QString& source, const QString& target);

// Rewrites the BMP file `path` with 24 bits per pixel when it holds an uncompressed 32-bit
// picture. True when the file is (now) readable by the BMP road; false when it could not be
// rewritten.
bool DropFourthByte(const QString& path);

}  // namespace vistelle

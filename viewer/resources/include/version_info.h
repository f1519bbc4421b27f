// The program's own properties: the product name, its version numbers and its legal notice,
// which the about window shows.
#pragma once

namespace vistelle {

inline constexpr const char* kApplicationTitle = "Vistelle";
inline constexpr int kVersionMajor = 1;
inline constexpr int kVersionMinor = 0;
inline constexpr int kVersionRevision = 1;
inline constexpr const char* kLegalNotice = "Copyright (C) 2026 the Vistelle authors";

// The program's icon in the compiled resources: the folder holds it in every size the desktop
// uses, the file is the size the about window shows.
inline constexpr const char* kApplicationIconFolder = ":/lookbox/icons";
inline constexpr const char* kApplicationIcon = ":/lookbox/icons/vistelle-48.png";

}  // namespace vistelle

// archive_member.h - one member of an archive taken out into a folder through the archive
// plug-in that reads it: what the control bar and the main window do to show, convert or
// save a member.
#ifndef VISTELLE_ARCHIVE_MEMBER_H
#define VISTELLE_ARCHIVE_MEMBER_H

#include <QString>

#include <cstdint>

#include "clsSusie.h"

namespace vistelle {

struct ExtractedMember {
  // The file the member is written to, known before the extraction (also after a failure, when
  // part of it may lie there); "" when the archive has no such member.
  QString path;
  // DecodeArchive's result: 0 when the member was written, else the plug-in's or writer's code
  // or -1.
  intptr_t result = -1;
  bool Written() const { return result == 0 && !path.isEmpty(); }
};

// Extracts member `member` (1-based, as Files counts) of the archive file `archive` into
// `folder` through the archive plug-in `plugin`, which is given the archive first when it holds
// another file. With keepFolders the member keeps its folders inside the archive under
// `folder` (never leading above it); without, it goes straight into `folder`. `progress` is
// handed to the plug-in.
ExtractedMember ExtractMember(clsSusie& plugin, const QString& archive, int32_t member, const QString& folder,
                              bool keepFolders, SpiProgressCallback progress = nullptr);

}  // namespace vistelle

#endif

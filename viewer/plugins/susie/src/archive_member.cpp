#include "archive_member.h"

namespace vistelle {

ExtractedMember ExtractMember(clsSusie& plugin, const QString& archive, int32_t member, const QString& folder,
                              bool keepFolders, SpiProgressCallback progress) {
  if (plugin.File() != archive) plugin.setFile(archive);
  ExtractedMember extracted;
  extracted.path = plugin.ExtractedFile(member, folder, keepFolders);
  if (extracted.path.isEmpty()) return extracted;
  QString target = QString::number(member);
  QString destination = folder;
  plugin.DecodeArchive(target, 1, false, progress, keepFolders, destination, extracted.result);
  return extracted;
}

}  // namespace vistelle

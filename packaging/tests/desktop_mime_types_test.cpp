// The desktop entry offers Vistelle for every type the shipped plug-ins open: each pattern a
// plug-in announces names a MIME type (by the system's MIME database) that the entry lists.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QMimeDatabase>
#include <QStringList>

#include "clsSusie.h"

namespace {

QStringList DesktopMimeTypes() {
  QFile entry(QStringLiteral(VISTELLE_DESKTOP_ENTRY));
  if (!entry.open(QIODevice::ReadOnly | QIODevice::Text)) return {};
  while (!entry.atEnd()) {
    const QString line = QString::fromUtf8(entry.readLine()).trimmed();
    if (line.startsWith(QStringLiteral("MimeType="))) return line.mid(9).split(u';', Qt::SkipEmptyParts);
  }
  return {};
}

TEST(DesktopEntry, ListsTheTypeOfEveryPatternOfTheShippedPlugins) {
  const QStringList listed = DesktopMimeTypes();
  ASSERT_FALSE(listed.isEmpty());
  const QStringList plugins = QDir(QStringLiteral(VISTELLE_PLUGIN_DIR)).entryList({QStringLiteral("*.spi")}, QDir::Files);
  ASSERT_FALSE(plugins.isEmpty());
  const QMimeDatabase mime;
  for (const QString& file : plugins) {
    clsSusie plugin;
    plugin.setDllName(QStringLiteral(VISTELLE_PLUGIN_DIR "/") + file);
    ASSERT_NE(plugin.DllStyle(), 255) << file.toStdString();
    for (const QString& pattern : plugin.FileType().split(u';', Qt::SkipEmptyParts)) {
      if (!pattern.startsWith(QStringLiteral("*."))) continue;
      const QMimeType type = mime.mimeTypeForFile(QStringLiteral("x") + pattern.mid(1), QMimeDatabase::MatchExtension);
      if (type.isDefault()) continue;  // a name the system does not know: nothing to offer
      EXPECT_TRUE(listed.contains(type.name()))
          << file.toStdString() << " opens " << pattern.toStdString() << " (" << type.name().toStdString()
          << "), which vistelle.desktop does not list";
    }
  }
}

}  // namespace

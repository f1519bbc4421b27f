// Shared set-up of the plug-in object and collection tests: a settings store of their own in
// a temporary XDG_CONFIG_HOME, a work folder, copies of test plug-ins under chosen names, and
// small VTPX pictures and VTAR archives (the formats of the bridge's test plug-ins).
#ifndef VISTELLE_SUSIE_FIXTURE_H
#define VISTELLE_SUSIE_FIXTURE_H

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <string>
#include <utility>
#include <vector>

#include "viewer_test_support.h"

class SusieTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // A path inside the work folder.
  QString Work(const QString& name) const;
  // The folder that CopyPlugin fills, with a trailing "/".
  QString PluginFolder() const;
  // Copies a plug-in file into PluginFolder() under `name`; the new path.
  QString CopyPlugin(const QString& source, const QString& name) const;
  QString CopyProbe(const QString& name) const { return CopyPlugin(ProbePlugin(), name); }

  static QString ProbePlugin();
  // A test plug-in of this folder: <name>.spi.
  static QString OwnTestPlugin(const char* name);
  // A test plug-in of the bridge: test_<name>.spi.
  static QString BridgeTestPlugin(const char* name);

  // Writes a file into the work folder; its path.
  QString WriteFile(const QString& name, const QByteArray& bytes) const;
  // A VTPX picture of one colour.
  QString WriteVtpx(const QString& name, int width, int height, unsigned char r, unsigned char g,
                    unsigned char b) const;
  // A VTAR archive of (name, data) members.
  static QByteArray VtarBytes(const std::vector<std::pair<std::string, std::string>>& members);
  static QByteArray ReadAll(const QString& path);

 private:
  ScratchSettings config_;
  QTemporaryDir work_;
};

#endif

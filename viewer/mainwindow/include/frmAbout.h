// frmAbout.h - the modal window with the program's title, version and legal notice.
#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QPushButton;

// The version as shown: major, minor in two digits, revision in at least three ("1.06.283").
QString VersionText(int major, int minor, int revision);

class frmAbout : public QDialog {
  Q_OBJECT

 public:
  explicit frmAbout(QWidget* parent = nullptr);

  QLabel* picIcon = nullptr;
  QLabel* lblTitle = nullptr;
  QLabel* lblVersion = nullptr;
  QPushButton* cmdOK = nullptr;
};

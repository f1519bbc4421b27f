// frmOverWrite.h - the modal question whether an existing file may be replaced.
#pragma once

#include <QDialog>

#include <array>

#include "viewer_host.h"

class QLabel;
class QPushButton;

class frmOverWrite : public QDialog {
  Q_OBJECT

 public:
  explicit frmOverWrite(const QString& path, QWidget* parent = nullptr);
  // Shows the question and returns the button pressed, kOverwriteClosed when it was closed.
  vistelle::OverwriteAnswer Ask();

  QLabel* Label1 = nullptr;
  QLabel* Label2 = nullptr;
  QLabel* Label3 = nullptr;
  // Yes, No, Yes to all, No to all.
  std::array<QPushButton*, 4> Command{};
};

// frmSPIAbout.h - the modal window that lists the registered plug-ins: how many there are, and
// each one's file name and product name.
#pragma once

#include <QDialog>
#include <QString>

class CollectionSusie;
class QPlainTextEdit;
class QPushButton;

// The list: the count and its header line, an empty line, then one line per plug-in in the
// collection's order: the file name padded with blanks to 12 characters, ":" and the product
// name. No line break follows the last entry.
QString PluginListText(CollectionSusie& plugins);
// The same plug-ins with their full paths and the file patterns they read.
QString PluginDetailText(CollectionSusie& plugins);

class frmSPIAbout : public QDialog {
  Q_OBJECT

 public:
  explicit frmSPIAbout(CollectionSusie& plugins, QWidget* parent = nullptr);

  QPlainTextEdit* Text1 = nullptr;
  QPushButton* Command1 = nullptr;
  // Switches the list between the short form and the details.
  QPushButton* Command2 = nullptr;

 private:
  void ToggleDetails();
  int TextWidth() const;
  int TextHeight() const;

  CollectionSusie& plugins_;
  bool showingDetails_ = false;
};

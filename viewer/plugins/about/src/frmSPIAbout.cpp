#include "frmSPIAbout.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QScreen>
#include <QTextDocument>

#include <algorithm>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "CollectionSusie.h"
#include "viewer_paths.h"

namespace {
constexpr int kNameColumn = 12;

// The colons of the list line up only in a font of fixed pitch. The system's fixed font is
// not always one: then fontconfig's "monospace", else any installed family of fixed pitch.
QFont FixedPitchFont() {
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  if (QFontInfo(font).fixedPitch()) return font;
  QFont monospace(QStringLiteral("monospace"), font.pointSize());
  monospace.setStyleHint(QFont::Monospace);
  monospace.setFixedPitch(true);
  if (QFontInfo(monospace).fixedPitch()) return monospace;
  for (const QString& family : QFontDatabase::families()) {
    if (QFontDatabase::isFixedPitch(family)) return QFont(family, font.pointSize());
  }
  return font;
}
}  // namespace

QString PluginListText(CollectionSusie& plugins) {
  QString text = QString::number(plugins.count()) + QStringLiteral(" 個の プラグインファイルがロードされています\n");
  for (clsSusie& plugin : plugins.NewEnum()) {
    text += QLatin1Char('\n') + GetFileNamePart(plugin.DllName()).leftJustified(kNameColumn) + QLatin1Char(':') +
            plugin.ProductName();
  }
  return text;
}

QString PluginDetailText(CollectionSusie& plugins) {
  QStringList lines;
  for (clsSusie& plugin : plugins.NewEnum()) {
    lines << plugin.DllName() << QStringLiteral("    ") + plugin.ProductName()
          << QStringLiteral("    ") + plugin.FileType(0);
  }
  return lines.join(QLatin1Char('\n'));
}

frmSPIAbout::frmSPIAbout(CollectionSusie& plugins, QWidget* parent) : QDialog(parent), plugins_(plugins) {
  setWindowTitle(QStringLiteral("Susie Plugin のバージョン情報"));
  Text1 = new QPlainTextEdit(this);
  Text1->setReadOnly(true);
  // A caret shows where the focus is and lets the keyboard select and copy the list.
  Text1->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  Text1->setLineWrapMode(QPlainTextEdit::NoWrap);
  Text1->setFont(FixedPitchFont());
  Text1->setPlainText(PluginListText(plugins_));
  Text1->setMinimumSize(TextWidth(), TextHeight());
  Command1 = new QPushButton(QStringLiteral("OK"), this);
  Command1->setDefault(true);
  Command2 = new QPushButton(QStringLiteral("詳細"), this);
  connect(Command1, &QPushButton::clicked, this, &QDialog::accept);
  connect(Command2, &QPushButton::clicked, this, &frmSPIAbout::ToggleDetails);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(Command2);
  buttons->addWidget(Command1);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(Text1);
  layout->addLayout(buttons);
  // Tab follows the buttons from left to right.
  setTabOrder(Text1, Command2);
  setTabOrder(Command2, Command1);
}

// Wide enough for the longest line of either list, within the screen.
int frmSPIAbout::TextWidth() const {
  const QFontMetrics metrics(Text1->font());
  int widest = 0;
  for (const QString& text : {PluginListText(plugins_), PluginDetailText(plugins_)}) {
    for (const QString& line : text.split(QLatin1Char('\n'))) widest = std::max(widest, metrics.horizontalAdvance(line));
  }
  const int limit = screen() ? screen()->availableGeometry().width() * 9 / 10 : 1000;
  return std::clamp(widest + 4 * metrics.averageCharWidth(), 400, limit);
}

// Tall enough for the whole short list, within two thirds of the screen.
int frmSPIAbout::TextHeight() const {
  const QFontMetrics metrics(Text1->font());
  // One line more than the text holds: the box shows only whole lines without scrolling.
  const int lines = static_cast<int>(PluginListText(plugins_).count(QLatin1Char('\n'))) + 2;
  const int margins = 2 * (Text1->frameWidth() + static_cast<int>(Text1->document()->documentMargin()));
  const int limit = screen() ? screen()->availableGeometry().height() * 2 / 3 : 700;
  return std::clamp(lines * metrics.lineSpacing() + margins, 260, std::max(260, limit));
}

void frmSPIAbout::ToggleDetails() {
  showingDetails_ = !showingDetails_;
  Text1->setPlainText(showingDetails_ ? PluginDetailText(plugins_) : PluginListText(plugins_));
}

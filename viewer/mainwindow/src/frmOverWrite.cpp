#include "frmOverWrite.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

frmOverWrite::frmOverWrite(const QString& path, QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("上書き確認"));
  Label1 = new QLabel(QStringLiteral("ファイルはすでに存在します"), this);
  Label2 = new QLabel(path, this);
  Label2->setTextInteractionFlags(Qt::TextSelectableByMouse);
  Label3 = new QLabel(QStringLiteral("上書きしてよろしいですか？"), this);
  auto* buttons = new QHBoxLayout;
  const std::array<QString, 4> captions{QStringLiteral("Yes"), QStringLiteral("No"), QStringLiteral("以後すべて Yes"),
                                        QStringLiteral("以後すべて No")};
  for (int i = 0; i < 4; ++i) {
    Command[i] = new QPushButton(captions[i], this);
    Command[i]->setAutoDefault(false);
    // done() codes start at 1, because 0 is what closing the window gives.
    connect(Command[i], &QPushButton::clicked, this, [this, i] { done(i + 1); });
    buttons->addWidget(Command[i]);
  }
  Command[0]->setDefault(true);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(Label1);
  layout->addWidget(Label2);
  layout->addWidget(Label3);
  layout->addLayout(buttons);
}

vistelle::OverwriteAnswer frmOverWrite::Ask() {
  const int code = exec();
  if (code < 1 || code > 4) return vistelle::kOverwriteClosed;
  return static_cast<vistelle::OverwriteAnswer>(code - 1);
}

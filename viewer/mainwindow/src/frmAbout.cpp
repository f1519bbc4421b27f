#include "frmAbout.h"

#include <QGridLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>

#include "version_info.h"

QString VersionText(int major, int minor, int revision) {
  return QStringLiteral("%1.%2.%3").arg(major).arg(minor, 2, 10, QLatin1Char('0')).arg(revision, 3, 10, QLatin1Char('0'));
}

frmAbout::frmAbout(QWidget* parent) : QDialog(parent) {
  // The resources live in a static library, whose initialiser the linker would drop.
  Q_INIT_RESOURCE(lookbox);
  const QString title = QString::fromLatin1(vistelle::kApplicationTitle);
  setWindowTitle(title + QStringLiteral("のﾊﾞｰｼﾞｮﾝ情報"));
  picIcon = new QLabel(this);
  picIcon->setPixmap(QIcon(QString::fromLatin1(vistelle::kApplicationIcon)).pixmap(48, 48));
  lblTitle = new QLabel(title + QStringLiteral(" ( ") + QString::fromUtf8(vistelle::kLegalNotice) + QStringLiteral(" )"), this);
  lblVersion = new QLabel(
      QStringLiteral("ﾊﾞｰｼﾞｮﾝ ") + VersionText(vistelle::kVersionMajor, vistelle::kVersionMinor, vistelle::kVersionRevision),
      this);
  cmdOK = new QPushButton(QStringLiteral("OK"), this);
  cmdOK->setDefault(true);
  connect(cmdOK, &QPushButton::clicked, this, &QDialog::accept);
  auto* layout = new QGridLayout(this);
  layout->addWidget(picIcon, 0, 0, 2, 1, Qt::AlignTop);
  layout->addWidget(lblTitle, 0, 1);
  layout->addWidget(lblVersion, 1, 1);
  layout->addWidget(cmdOK, 2, 1, Qt::AlignRight);
  layout->setHorizontalSpacing(16);
}

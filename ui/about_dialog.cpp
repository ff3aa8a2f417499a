#include "ui/about_dialog.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>

#include "resources/strings.h"
#include "resources/version.h"
#include "ui/commands.h"
#include "ui/modal.h"

namespace ui {

CAboutDialog::CAboutDialog(QWidget* parent)
    : QDialog(parent),
      buildText(resources::LoadString(resources::kVersionPrefix) + TPWS_VERSION_TEXT) {
  setObjectName(QStringLiteral("100"));
  setWindowTitle(LoadText(resources::kAppTitle));
  auto* icon = new QLabel(this);
  icon->setPixmap(AppIcon().pixmap(32, 32));
  auto* build = new QLabel(this);
  build->setObjectName(QStringLiteral("1007"));
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, Qt::Vertical, this);
  buttons->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("1"));
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);

  auto* layout = new QGridLayout(this);
  layout->addWidget(icon, 0, 0, 2, 1, Qt::AlignTop);
  layout->addWidget(new QLabel(LoadText(resources::kAppTitle), this), 0, 1);
  layout->addWidget(build, 1, 1);
  layout->addWidget(
      new QLabel(QStringLiteral("Personal Web Server\nfor Tolvan Server Project Development"),
                 this),
      2, 1);
  layout->addWidget(
      new QLabel(QStringLiteral("Free to use and to share; it comes with no warranty."), this), 3,
      0, 1, 2);
  layout->addWidget(buttons, 0, 2, 3, 1, Qt::AlignTop);
  least_ = DialogUnits(*this, 224, 86);
}

QSize CAboutDialog::minimumSizeHint() const {
  return QDialog::minimumSizeHint().expandedTo(least_);
}

QSize CAboutDialog::sizeHint() const { return QDialog::sizeHint().expandedTo(least_); }

void CAboutDialog::showEvent(QShowEvent* event) {
  // The lookup is by object name and its result is used unchecked, so the name must match the one
  // set in the constructor.
  findChild<QLabel*>(QStringLiteral("1007"))->setText(QString::fromStdString(buildText));
  QDialog::showEvent(event);
}

}  // namespace ui

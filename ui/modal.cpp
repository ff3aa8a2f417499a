#include "ui/modal.h"

#include <QDialog>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include "ui/commands.h"

namespace ui {

void CentreDialog(QDialog& dialog) {
  dialog.adjustSize();
  const QWidget* owner = dialog.parentWidget() ? dialog.parentWidget()->window() : nullptr;
  QRect area;
  if (owner && owner->isVisible() && !owner->isMinimized()) {
    area = owner->frameGeometry();
  } else {
    const QScreen* screen = owner ? owner->screen() : dialog.screen();
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    area = screen->availableGeometry();
  }
  QRect placed(QPoint(), dialog.frameGeometry().size());
  placed.moveCenter(area.center());
  if (const QScreen* screen = QGuiApplication::screenAt(area.center())) {
    // Never partly off the screen: its title bar must stay within reach.
    const QRect available = screen->availableGeometry();
    placed.moveLeft(std::max(available.left(),
                             std::min(placed.left(), available.right() - placed.width() + 1)));
    placed.moveTop(std::max(available.top(),
                            std::min(placed.top(), available.bottom() - placed.height() + 1)));
  }
  dialog.move(placed.topLeft());
}

int RunModal(QDialog& dialog) {
  // Window-modal: with an application-modal dialog every other window of the program, the
  // tray icon's and its menu's among them, takes no input.
  dialog.setWindowModality(Qt::WindowModal);
  dialog.setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                        Qt::WindowCloseButtonHint);
  CentreDialog(dialog);
  return dialog.exec();
}

void ShowModalMessage(QWidget* parent, QMessageBox::Icon icon, const QString& caption,
                      const QString& text) {
  QMessageBox box(icon, caption, text, QMessageBox::Ok, parent);
  // Our own texts with their line breaks; a file name in them is never read as markup.
  box.setTextFormat(Qt::PlainText);
  box.setWindowIcon(AppIcon());
  RunModal(box);
}

}  // namespace ui

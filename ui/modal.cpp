#include "ui/modal.h"

#include <QDialog>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <algorithm>

#include "ui/commands.h"

namespace ui {

QSize DialogUnits(const QWidget& widget, int width, int height) {
  const QFontMetrics metrics = widget.fontMetrics();
  // The average width of the letters, as dialog units take it.
  const int letters = metrics.horizontalAdvance(
      QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  const int average = (letters / 26 + 1) / 2;
  return {width * average / 4, height * metrics.height() / 8};
}

namespace {

// A message box takes its size only as it is shown: it is centred then, before it is mapped.
class CMessageBox final : public QMessageBox {
 public:
  using QMessageBox::QMessageBox;

 protected:
  void showEvent(QShowEvent* event) override {
    QMessageBox::showEvent(event);
    PlaceInMiddle(*this);
  }
};

}  // namespace

void CentreDialog(QDialog& dialog) {
  dialog.adjustSize();
  // adjustSize() keeps a window within two thirds of the screen and fits wrapped text to the
  // width it chose; the contents' least size wins over both.
  dialog.resize(dialog.size().expandedTo(dialog.minimumSizeHint()));
  PlaceInMiddle(dialog);
}

void PlaceInMiddle(QWidget& dialog) {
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
  CMessageBox box(icon, caption, text, QMessageBox::Ok, parent);
  // Our own texts with their line breaks; a file name in them is never read as markup.
  box.setTextFormat(Qt::PlainText);
  box.setWindowIcon(AppIcon());
  RunModal(box);
}

}  // namespace ui

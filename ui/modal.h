#pragma once

// How the desktop runs its dialogs and message boxes: modal to the window they belong to
// alone, so that the tray icon's menu (a window of its own) stays usable while one is open
// and "Stop the Server" can end the program from there; with a title bar that offers only
// closing; centred on their window, or on the screen while that window is hidden (a start-up
// dialog) or when they have none. A dialog's loop runs the engine's, so serving goes on.

#include <QMessageBox>
#include <QSize>
#include <QString>

class QDialog;
class QWidget;

namespace ui {

// Runs the dialog until it is closed, or until the program ends (QApplication::exit ends
// every loop); the result is exec()'s.
int RunModal(QDialog& dialog);

// A message box with the application's icon and our caption, its text shown as plain text.
void ShowModalMessage(QWidget* parent, QMessageBox::Icon icon, const QString& caption,
                      const QString& text);

// A size in dialog units (a quarter of the font's average character width,
// an eighth of its height) in pixels of the widget's font: the least size of a dialog, which
// its contents may make larger.
QSize DialogUnits(const QWidget& widget, int width, int height);

// Puts the dialog in the middle of its parent's window when that is shown, else in the middle
// of the screen's available area; sized to its contents first.
void CentreDialog(QDialog& dialog);
// The same without the sizing, for a dialog that has its size.
void PlaceInMiddle(QWidget& dialog);

}  // namespace ui

/*
 * Holds the picture, tooltip and shown state, and passes changes of them to Qt's tray icon through
 * NotifyShell. What is set while the icon is hidden is only stored, and reaches the host when Show
 * adds the icon.
 */
#include "ui/tray_icon.h"

#include <QAction>
#include <QMenu>
#include <QWidget>

namespace ui {

CTrayIcon::CTrayIcon(QObject* parent) : QObject(parent) {
  connect(&tray_, &QSystemTrayIcon::activated, this, &CTrayIcon::OnActivated);
}

// Virtual calls in a destructor stop at this class, so an override of NotifyShell does not see
// this removal.
CTrayIcon::~CTrayIcon() { Show(false); }

void CTrayIcon::SetIconHandle(const QIcon& icon) {
  if (!icon.isNull() && isShown_) {
    icon_ = icon;
    NotifyShell(NotifyOp::kModifyIcon);
    return;
  }
  Show(false);
  icon_ = icon;
}

bool CTrayIcon::SetTooltip(const QString& text) {
  // Clearing a tooltip that was set does not stop here, as tooltip_ is not empty then.
  if (tooltip_.isEmpty() && text.isEmpty()) return true;
  tooltip_ = text.left(kMaxTooltip);
  if (!isShown_) return false;
  return NotifyShell(NotifyOp::kModifyTip);
}

bool CTrayIcon::Show(bool show) {
  const bool before = isShown_;
  if (show == isShown_) return before;
  if (show && icon_.isNull()) return false;
  // The state changes only when the host accepted, so a refused call can be repeated. The result
  // is still the earlier state: a first successful Show(true) returns false.
  if (NotifyShell(show ? NotifyOp::kAdd : NotifyOp::kDelete)) isShown_ = show;
  return before;
}

void CTrayIcon::SetMenu(QMenu* menu) {
  menu_ = menu;
  // The first item is the default command, which the host draws in bold.
  if (menu && !menu->actions().isEmpty()) {
    QAction* first = menu->actions().front();
    menu->setDefaultAction(first);
    QFont bold = first->font();
    bold.setBold(true);
    first->setFont(bold);
  }
  tray_.setContextMenu(menu);
}

void CTrayIcon::OnActivated(QSystemTrayIcon::ActivationReason reason) {
  // The menu of a right click is the host's own doing (the context menu set above); a single
  // click precedes every double click and so must do nothing.
  if (reason == QSystemTrayIcon::DoubleClick) RunDefaultCommand();
}

void CTrayIcon::RunDefaultCommand() {
  // Both are required, even when the menu has a default action and the owner would not be used.
  if (!owner_ || !menu_) return;
  if (QAction* action = menu_->defaultAction()) {
    action->trigger();
    return;
  }
  owner_->showNormal();
  owner_->raise();
  owner_->activateWindow();
}

void CTrayIcon::ShowNotification(const QString& title, const QString& text) {
  if (isShown_) tray_.showMessage(title, text, QSystemTrayIcon::Warning);
}

bool CTrayIcon::NotifyShell(NotifyOp op) {
  switch (op) {
    case NotifyOp::kAdd:
      // Picture and tooltip go first, as they may have changed while hidden.
      tray_.setIcon(icon_);
      tray_.setToolTip(tooltip_);
      tray_.show();
      return true;
    case NotifyOp::kModifyIcon:
      tray_.setIcon(icon_);
      return true;
    case NotifyOp::kModifyTip:
      tray_.setToolTip(tooltip_);
      return true;
    case NotifyOp::kDelete:
      tray_.hide();
      return true;
  }
  return false;
}

}  // namespace ui

#pragma once

// The icon in the desktop's notification area: its picture, its tooltip, its menu, and what
// the mouse does on it. A double click runs the menu's default command (drawn in bold); the
// single click that comes before it does nothing, and so do every other click and the mouse
// moving over it. A host without double clicks or bold items (a StatusNotifierItem host)
// offers the same menu.

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>

class QMenu;
class QWidget;

namespace ui {

class CTrayIcon : public QObject {
  Q_OBJECT

 public:
  // The longest tooltip the icon keeps, in characters.
  static constexpr int kMaxTooltip = 63;

  explicit CTrayIcon(QObject* parent = nullptr);
  ~CTrayIcon() override;

  // Stores the picture; a shown icon changes at once. An empty icon takes a shown icon away
  // (kept for the next Show).
  void SetIconHandle(const QIcon& icon);
  // Stores the first 63 characters; true when the shown icon took them, false while hidden
  // (the text is kept for the next Show). Both empty: true, nothing changes.
  bool SetTooltip(const QString& text);
  // Adds the icon to the notification area or takes it away, once however often it is
  // asked; the result is whether it was shown before. Without a picture nothing is added.
  bool Show(bool show);
  bool isShown() const { return isShown_; }
  const QString& tooltip() const { return tooltip_; }

  // The window brought forward when the menu has no default command; the menu whose first
  // item becomes the default command. Without either, the mouse does nothing.
  void SetOwner(QWidget* owner) { owner_ = owner; }
  void SetMenu(QMenu* menu);

  // What the host reports.
  void OnActivated(QSystemTrayIcon::ActivationReason reason);
  // The double click: the menu's default command, or the owner shown when it has none.
  void RunDefaultCommand();

  // A balloon message from the icon (only while it is shown).
  void ShowNotification(const QString& title, const QString& text);

 protected:
  // The desktop's side, in one place: adds, changes or removes the icon in the host; false
  // when the host refused. Tests watch the calls through it.
  enum class NotifyOp { kAdd, kModifyIcon, kModifyTip, kDelete };
  virtual bool NotifyShell(NotifyOp op);

 private:
  QSystemTrayIcon tray_;
  QIcon icon_;
  QString tooltip_;
  QPointer<QWidget> owner_;
  QPointer<QMenu> menu_;
  bool isShown_ = false;
};

}  // namespace ui

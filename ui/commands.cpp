#include "ui/commands.h"

#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QObject>
#include <QStyle>
#include <QWidget>

#include "http/escape.h"
#include "resources/strings.h"

// The images are compiled into the static library, whose resource initialiser a test program
// would otherwise leave out.
static void InitImages() {
  static bool done = false;
  if (done) return;
  done = true;
  Q_INIT_RESOURCE(tpws_ui);
}

namespace ui {

QString LoadText(int id) { return QString::fromStdString(resources::LoadString(id)); }

QString ShownText(const std::string& text) {
  return QString::fromUtf8(EscapeControlBytes(text).c_str());
}

QAction* MakeCommand(QObject* parent, int command, const char* text) {
  auto* action = new QAction(QString::fromUtf8(text), parent);
  action->setData(command);
  action->setObjectName(QString::number(command));
  const QString prompt = LoadText(command);
  const qsizetype newline = prompt.indexOf('\n');
  action->setStatusTip(newline < 0 ? prompt : prompt.left(newline));
  if (newline >= 0) action->setToolTip(prompt.mid(newline + 1));
  return action;
}

int CommandOf(const QAction* action) { return action ? action->data().toInt() : 0; }

QAction* FindCommand(const QObject* owner, int command) {
  // A widget's own actions first (a menu's items, a menu bar's menus), then its children.
  if (const auto* widget = qobject_cast<const QWidget*>(owner)) {
    for (QAction* action : widget->actions()) {
      if (CommandOf(action) == command) return action;
      if (action->menu())
        if (QAction* found = FindCommand(action->menu(), command)) return found;
    }
  }
  for (QAction* action : owner->findChildren<QAction*>())
    if (CommandOf(action) == command) return action;
  return nullptr;
}

namespace {

// Adds every size of the image that was built in; a missing file is simply left out.
QIcon IconFromFiles(const QString& stem, std::initializer_list<int> sizes) {
  InitImages();
  QIcon icon;
  for (int size : sizes) {
    const QString path = QStringLiteral(":/images/%1_%2.png").arg(stem).arg(size);
    if (QFile::exists(path)) icon.addFile(path, QSize(size, size));
  }
  return icon;
}

}  // namespace

QIcon AppIcon() {
  QIcon icon = IconFromFiles(QStringLiteral("tpws"), {16, 22, 24, 32, 48, 64, 128, 256});
  // Without a picture the tray icon could not be shown, and the hidden window never reached.
  if (icon.isNull() && qApp) icon = QApplication::style()->standardIcon(QStyle::SP_ComputerIcon);
  return icon;
}

QIcon HitIcon(int image) {
  // 32 doubles as the high-density 16, and 64 is the high-density 32.
  return IconFromFiles(QStringLiteral("hit%1").arg(image), {16, 32, 64});
}

}  // namespace ui

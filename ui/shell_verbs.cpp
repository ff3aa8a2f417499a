#include "ui/shell_verbs.h"

#include <QProcess>
#include <QString>
#include <QStringList>
#include <cstdlib>

namespace ui {

bool CDesktopShell::Perform(const std::string& verb, const std::string& folder,
                            const std::string& name) {
  // The full path is passed, not the bare name: a name beginning with "-" would otherwise
  // read as an option, and the program started need not honour the working folder.
  const QString dir = QString::fromStdString(folder);
  const QString file = QString::fromStdString(folder + name);
  QStringList command;
  if (verb == "edit") {
    if (const char* visual = std::getenv("VISUAL"); visual && *visual)
      command = QProcess::splitCommand(QString::fromLocal8Bit(visual));
  } else if (verb != "open") {
    return false;
  }
  if (command.isEmpty()) command = {QStringLiteral("xdg-open")};
  const QString program = command.takeFirst();
  command.push_back(file);
  return QProcess::startDetached(program, command, dir);
}

bool CDesktopShell::OpenUrl(const std::string& url) {
  return QProcess::startDetached(QStringLiteral("xdg-open"), {QString::fromStdString(url)});
}

}  // namespace ui

#include "ui/shell_verbs.h"

#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/process.h"

namespace ui {
namespace {

// Starts the program found on $PATH without waiting for it. Our own start rather than
// QProcess::startDetached: Qt 6.4 runs no child-process modifier for a detached start, and the
// program must get the descriptor limit the server was started with, not the raised one, as
// CGI programs do (a larger one makes some programs loop over every possible descriptor, or
// fail on select()).
bool StartDetached(const QString& program, const QStringList& arguments,
                   const QString& folder = {}) {
  const QString path = QStandardPaths::findExecutable(program);
  if (path.isEmpty()) return false;
  std::vector<std::string> args;
  for (const QString& argument : arguments) args.push_back(argument.toLocal8Bit().toStdString());
  return platform::StartDetachedProgram(path.toLocal8Bit().toStdString(), args,
                                        folder.toLocal8Bit().toStdString());
}

}  // namespace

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
  return StartDetached(program, command, dir);
}

bool CDesktopShell::OpenUrl(const std::string& url) {
  return StartDetached(QStringLiteral("xdg-open"), {QString::fromStdString(url)});
}

}  // namespace ui

#include "ui/shell_verbs.h"

#include <QObject>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"

namespace ui {
namespace {

// What the attempts so far found, for the sentence told when none started.
struct Attempts {
  std::string failures;
  void Failed(const QString& program, const std::string& why) {
    if (!failures.empty()) failures += "; ";
    failures += program.toStdString() + ": " + why;
  }
};

// Starts the program found on $PATH without waiting for it. Our own start rather than
// QProcess::startDetached: Qt 6.4 runs no child-process modifier for a detached start, and the
// program must get the descriptor limit the server was started with, not the raised one, as
// CGI programs do (a larger one makes some programs loop over every possible descriptor, or
// fail on select()).
bool StartDetached(const QStringList& command, const QString& folder, Attempts& attempts) {
  const QString path = QStandardPaths::findExecutable(command.front());
  if (path.isEmpty()) {
    attempts.Failed(command.front(), "not found");
    return false;
  }
  std::vector<std::string> args;
  for (qsizetype i = 1; i < command.size(); ++i)
    args.push_back(command[i].toLocal8Bit().toStdString());
  if (platform::StartDetachedProgram(path.toLocal8Bit().toStdString(), args,
                                     folder.toLocal8Bit().toStdString()))
    return true;
  attempts.Failed(command.front(), std::strerror(errno));
  return false;
}

// A command from the environment, split as a shell splits words; empty when unset.
QStringList CommandFrom(const char* variable) {
  const char* text = std::getenv(variable);
  if (!text || !*text) return {};
  return QProcess::splitCommand(QString::fromLocal8Bit(text));
}

}  // namespace

CDesktopShell::CDesktopShell() : queries_(std::make_unique<QObject>()) {}
CDesktopShell::~CDesktopShell() {
  // A query still running is ended here, without an answer: its end must not start an editor
  // on the way out.
  for (QProcess* query : queries_->findChildren<QProcess*>()) {
    query->disconnect();
    query->kill();
    query->waitForFinished(1000);
  }
}

bool CDesktopShell::Perform(const std::string& verb, const std::string& folder,
                            const std::string& name) {
  // The full path is passed, not the bare name: a name beginning with "-" would otherwise
  // read as an option, and the program started need not honour the working folder.
  const std::string file = folder + name;
  if (verb == "open") return Open(file, folder);
  if (verb != "edit") return false;
  // The default application is asked for without waiting in the loop: the answer comes as
  // the query ends, and a query that hangs counts as no answer.
  const QString query = QStandardPaths::findExecutable(QStringLiteral("xdg-mime"));
  if (query.isEmpty()) {
    Edit({}, folder, file);
    return true;
  }
  auto* process = new QProcess(queries_.get());
  auto* limit = new QTimer(process);
  limit->setSingleShot(true);
  auto answered = std::make_shared<bool>(false);
  auto answer = [this, process, answered, folder, file](const std::string& app) {
    if (*answered) return;
    *answered = true;
    process->disconnect();
    process->kill();
    process->deleteLater();
    Edit(app, folder, file);
  };
  QObject::connect(process, &QProcess::finished, process, [process, answer](int code) {
    const QString app = QString::fromLocal8Bit(process->readAllStandardOutput()).trimmed();
    answer(code == 0 ? app.toStdString() : std::string());
  });
  QObject::connect(process, &QProcess::errorOccurred, process,
                   [answer](QProcess::ProcessError) { answer({}); });
  QObject::connect(limit, &QTimer::timeout, process, [answer] { answer({}); });
  process->setStandardInputFile(QProcess::nullDevice());
  process->start(
      query, {QStringLiteral("query"), QStringLiteral("default"), QStringLiteral("text/plain")});
  limit->start(kQueryTimeoutMs);
  return true;
}

void CDesktopShell::Edit(const std::string& defaultApp, const std::string& folder,
                         const std::string& file) {
  const QString dir = QString::fromStdString(folder);
  const QString path = QString::fromStdString(file);
  Attempts attempts;
  // Only a .desktop entry's name is taken: anything else in the answer is no application.
  const QString app = QString::fromStdString(defaultApp);
  if (app.endsWith(QStringLiteral(".desktop")) && !app.contains('/')) {
    if (!QStandardPaths::findExecutable(QStringLiteral("gtk-launch")).isEmpty()) {
      if (StartDetached({QStringLiteral("gtk-launch"), app, path}, dir, attempts)) return;
    } else {
      const QString entry = QStandardPaths::locate(QStandardPaths::ApplicationsLocation, app);
      if (entry.isEmpty())
        attempts.Failed(app, "no such application");
      else if (StartDetached({QStringLiteral("gio"), QStringLiteral("launch"), entry, path}, dir,
                             attempts))
        return;
    }
  }
  // A terminal editor needs a terminal of its own: started without one it shows nothing.
  QStringList editor = CommandFrom("VISUAL");
  if (editor.isEmpty()) editor = CommandFrom("EDITOR");
  if (!editor.isEmpty()) {
    QStringList command = CommandFrom("TERMINAL");
    if (command.isEmpty()) command = {QStringLiteral("x-terminal-emulator")};
    command << QStringLiteral("-e") << editor << path;
    if (StartDetached(command, dir, attempts)) return;
  }
  if (StartDetached({QStringLiteral("xdg-open"), path}, dir, attempts)) return;
  if (onFailed)
    onFailed("No editor could be started for " + file + " (" + attempts.failures + ").");
}

bool CDesktopShell::OpenUrl(const std::string& url) { return Open(url, {}); }

bool CDesktopShell::Open(const std::string& target, const std::string& folder) {
  Attempts attempts;
  if (StartDetached({QStringLiteral("xdg-open"), QString::fromStdString(target)},
                    QString::fromStdString(folder), attempts))
    return true;
  if (onFailed) onFailed("Could not open " + target + " (" + attempts.failures + ").");
  return false;
}

}  // namespace ui

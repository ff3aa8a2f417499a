// The real desktop shell: the programs it starts get the descriptor limit the server was
// started with, not the one it raised for its connections.

#include <sys/resource.h>
#include <sys/wait.h>

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>

#include "platform/process.h"
#include "ui/shell_verbs.h"
#include "ui/tests/ui_test_support.h"

class ShellTest : public QObject {
  Q_OBJECT

 private slots:
  void editedFileGetsTheStartDescriptorLimit() {
    rlimit limit{};
    QVERIFY(getrlimit(RLIMIT_NOFILE, &limit) == 0);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= 256)
      QSKIP("the hard descriptor limit leaves no room to raise the soft one");
    // Start as the program would on a desktop with a low soft limit, then raise it as the
    // program does at start.
    const rlimit started{256, limit.rlim_max};
    QVERIFY(setrlimit(RLIMIT_NOFILE, &started) == 0);
    platform::RaiseDescriptorLimit();
    QVERIFY(getrlimit(RLIMIT_NOFILE, &limit) == 0);
    QVERIFY(limit.rlim_cur > 256);

    // The editor is a script that writes its own limit into the file it is given; the file
    // appears whole, by a rename, once the detached program has run.
    QTemporaryDir dir(uitest::TempBase());
    QVERIFY(dir.isValid());
    const QString editor = dir.filePath(QStringLiteral("editor"));
    QVERIFY(uitest::WriteFile(editor.toStdString(),
                              "#!/bin/sh\nulimit -n > \"$1.part\" && mv \"$1.part\" \"$1\"\n"));
    QVERIFY(QFile::setPermissions(editor, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    qputenv("VISUAL", editor.toLocal8Bit());
    ui::CDesktopShell shell;
    QVERIFY(shell.Perform("edit", dir.path().toStdString() + "/", "limit.txt"));
    QFile written(dir.filePath(QStringLiteral("limit.txt")));
    QTRY_VERIFY_WITH_TIMEOUT(written.exists(), 20000);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll().trimmed(), QByteArray("256"));
    // Detached: the program is no child of ours, and nothing of its start is left to reap.
    QCOMPARE(waitpid(-1, nullptr, WNOHANG), -1);
    QCOMPARE(errno, ECHILD);
  }
};

QTEST_GUILESS_MAIN(ShellTest)
#include "shell_test.moc"

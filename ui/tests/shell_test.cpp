// The real desktop shell: which program "edit" starts (the desktop's default application for
// text, else the user's editor in a terminal, else "open"), that nothing those programs write
// reaches our output, that a start that finds nothing is told in the status bar, and that the
// programs get the descriptor limit the server was started with, not the one it raised.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>
#include <cstdio>

#include "platform/process.h"
#include "ui/main_frame.h"
#include "ui/shell_verbs.h"
#include "ui/tests/ui_test_support.h"

namespace {

// A folder of fake programs that $PATH holds alone: each says on its standard output and
// error that it ran (which must reach nobody) and appends "name arguments" to the record.
// xdg-mime's standard output is its answer, so it says so on standard error alone.
class FakePrograms {
 public:
  FakePrograms() : record_(dir_.filePath(QStringLiteral("record"))) {}

  void Add(const QString& name, const QString& extra = {}) {
    const QString path = dir_.filePath(name);
    const QString text =
        QStringLiteral(
            "#!/bin/sh\n"
            "%4echo \"noise from $0\" >&2\n"
            "printf '%s\\n' \"%1 $*\" >>'%2'\n%3")
            .arg(name, record_, extra, name == "xdg-mime" ? QString() : "echo \"noise from $0\"; ");
    QVERIFY(uitest::WriteFile(path.toStdString(), text.toUtf8().constData()));
    QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
  }
  QString path() const { return dir_.path(); }
  QString Recorded() const {
    QFile file(record_);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
  }

 private:
  QTemporaryDir dir_{uitest::TempBase()};
  QString record_;
};

// Standard output and error go into a file while it lives; Taken() says what reached them.
class CapturedOutput {
 public:
  CapturedOutput() {
    std::fflush(stdout);
    std::fflush(stderr);
    file_ = std::tmpfile();
    saved_[0] = dup(1);
    saved_[1] = dup(2);
    dup2(fileno(file_), 1);
    dup2(fileno(file_), 2);
  }
  ~CapturedOutput() {
    Restore();
    std::fclose(file_);
  }
  void Restore() {
    if (saved_[0] < 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_[0], 1);
    dup2(saved_[1], 2);
    close(saved_[0]);
    close(saved_[1]);
    saved_[0] = saved_[1] = -1;
  }
  QByteArray Taken() {
    Restore();
    QByteArray text;
    std::rewind(file_);
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;)
      text.append(buffer, static_cast<qsizetype>(n));
    return text;
  }

 private:
  std::FILE* file_ = nullptr;
  int saved_[2] = {-1, -1};
};

void SetOrUnset(const char* name, const QString& value) {
  if (value.isNull())
    qunsetenv(name);
  else
    qputenv(name, value.toLocal8Bit());
}

}  // namespace

class ShellTest : public QObject {
  Q_OBJECT

 private:
  QByteArray path_ = qgetenv("PATH");

 private slots:
  void cleanup() {
    qputenv("PATH", path_);
    for (const char* name : {"VISUAL", "EDITOR", "TERMINAL", "XDG_DATA_HOME", "XDG_DATA_DIRS"})
      qunsetenv(name);
  }

  void editTakesTheFirstThatIsThere_data() {
    QTest::addColumn<QStringList>("programs");
    QTest::addColumn<QString>("defaultApp");  // what xdg-mime answers
    QTest::addColumn<QString>("visual");      // a null string: unset
    QTest::addColumn<QString>("editor");
    QTest::addColumn<QString>("terminal");
    QTest::addColumn<QString>("started");  // @ is the file
    const QStringList all = {"xdg-mime", "gtk-launch", "gio", "x-terminal-emulator", "xdg-open"};
    const QString none;
    QTest::newRow("the default application, by gtk-launch")
        << all << "mousepad.desktop"
        << "vim" << none << none
        << "xdg-mime query default text/plain\ngtk-launch mousepad.desktop @";
    QTest::newRow("the default application, by gio launch")
        << QStringList{"xdg-mime", "gio", "x-terminal-emulator", "xdg-open"} << "mousepad.desktop"
        << "vim" << none << none
        << "xdg-mime query default text/plain\ngio launch %apps/mousepad.desktop @";
    QTest::newRow("no default application: $VISUAL in a terminal")
        << all << ""
        << "vim -u NONE"
        << "nano" << none
        << "xdg-mime query default text/plain\nx-terminal-emulator -e vim -u NONE @";
    QTest::newRow("no xdg-mime: $VISUAL in a terminal")
        << QStringList{"gtk-launch", "x-terminal-emulator", "xdg-open"} << ""
        << "vim" << none << none << "x-terminal-emulator -e vim @";
    QTest::newRow("$EDITOR without $VISUAL")
        << all << "" << none << "nano" << none
        << "xdg-mime query default text/plain\nx-terminal-emulator -e nano @";
    QTest::newRow("$TERMINAL before x-terminal-emulator")
        << (all + QStringList{"myterm"}) << ""
        << "vim" << none << "myterm --class edit"
        << "xdg-mime query default text/plain\nmyterm --class edit -e vim @";
    QTest::newRow("no editor: open")
        << all << "" << none << none << none << "xdg-mime query default text/plain\nxdg-open @";
    QTest::newRow("an editor without a terminal: open")
        << QStringList{"xdg-mime", "xdg-open"} << ""
        << "vim" << none << none << "xdg-mime query default text/plain\nxdg-open @";
  }
  void editTakesTheFirstThatIsThere() {
    QFETCH(QStringList, programs);
    QFETCH(QString, defaultApp);
    QFETCH(QString, visual);
    QFETCH(QString, editor);
    QFETCH(QString, terminal);
    QFETCH(QString, started);
    FakePrograms fakes;
    for (const QString& program : programs)
      fakes.Add(program,
                program == "xdg-mime" ? QStringLiteral("echo '%1'\n").arg(defaultApp) : QString());
    // The .desktop entry that gio is given by its full path.
    QTemporaryDir data(uitest::TempBase());
    QVERIFY(QDir(data.path()).mkpath(QStringLiteral("applications")));
    const QString apps = data.filePath(QStringLiteral("applications"));
    QVERIFY(uitest::WriteFile((apps + "/mousepad.desktop").toStdString(),
                              "[Desktop Entry]\nType=Application\nName=Pad\nExec=pad %F\n"));
    qputenv("XDG_DATA_HOME", data.path().toLocal8Bit());
    qputenv("XDG_DATA_DIRS", data.path().toLocal8Bit());
    qputenv("PATH", fakes.path().toLocal8Bit());
    SetOrUnset("VISUAL", visual);
    SetOrUnset("EDITOR", editor);
    SetOrUnset("TERMINAL", terminal);
    const std::string folder = data.path().toStdString() + "/";

    ui::CDesktopShell shell;
    std::string failure;
    shell.onFailed = [&failure](const std::string& text) { failure = text; };
    CapturedOutput output;
    QVERIFY(shell.Perform("edit", folder, "page.html"));
    const int lines = static_cast<int>(started.count('\n')) + 1;
    const bool complete = uitest::WaitFor(
        [&] { return fakes.Recorded().count('\n') + 1 >= lines && !fakes.Recorded().isEmpty(); });
    QTest::qWait(100);  // time for a second start, which must not come
    const QByteArray taken = output.Taken();
    QVERIFY2(complete, qPrintable(fakes.Recorded()));
    QString expected = started;
    expected.replace('@', QString::fromStdString(folder + "page.html")).replace("%apps", apps);
    QCOMPARE(fakes.Recorded(), expected);
    QCOMPARE(QString::fromStdString(failure), QString());
    QVERIFY2(!taken.contains("noise"), taken.constData());
  }

  void nothingFoundIsToldInTheStatusBar_data() {
    QTest::addColumn<QString>("verb");
    QTest::addColumn<QString>("told");
    QTest::newRow("edit") << "edit"
                          << "No editor could be started for @ (";
    QTest::newRow("open") << "open"
                          << "Could not open @ (xdg-open: not found).";
  }
  void nothingFoundIsToldInTheStatusBar() {
    QFETCH(QString, verb);
    QFETCH(QString, told);
    FakePrograms nothing;
    qputenv("PATH", nothing.path().toLocal8Bit());
    qputenv("VISUAL", "vim");
    uitest::Engine engine;
    ui::CDesktopShell shell;
    ui::CMainFrame frame(*engine.document, "myhost", false, shell);
    QVERIFY(shell.Perform(verb.toStdString(), engine.root + "/", "page.html") || verb == "open");
    told.replace('@', QString::fromStdString(engine.root + "/page.html"));
    QVERIFY(uitest::WaitFor([&] { return frame.statusBar()->currentMessage().startsWith(told); }));
    if (verb == "edit")
      QCOMPARE(frame.statusBar()->currentMessage(),
               told + "x-terminal-emulator: not found; xdg-open: not found).");
  }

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

    // The terminal runs the editor, a script that writes its own limit into the file it is
    // given; the file appears whole, by a rename, once the detached program has run.
    FakePrograms fakes;
    fakes.Add(QStringLiteral("x-terminal-emulator"), QStringLiteral("shift; exec \"$@\"\n"));
    QTemporaryDir dir(uitest::TempBase());
    QVERIFY(dir.isValid());
    const QString editor = dir.filePath(QStringLiteral("editor"));
    QVERIFY(
        uitest::WriteFile(editor.toStdString(),
                          "#!/bin/sh\nulimit -n > \"$1.part\" && /bin/mv \"$1.part\" \"$1\"\n"));
    QVERIFY(QFile::setPermissions(editor, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    qputenv("PATH", fakes.path().toLocal8Bit());
    qputenv("VISUAL", editor.toLocal8Bit());
    ui::CDesktopShell shell;
    QVERIFY(shell.Perform("edit", dir.path().toStdString() + "/", "limit.txt"));
    QFile written(dir.filePath(QStringLiteral("limit.txt")));
    QVERIFY(uitest::WaitFor([&] { return written.exists(); }));
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll().trimmed(), QByteArray("256"));
    // Detached: the program is no child of ours, and nothing of its start is left to reap.
    QCOMPARE(waitpid(-1, nullptr, WNOHANG), -1);
    QCOMPARE(errno, ECHILD);
  }
};

QTEST_MAIN(ShellTest)
#include "shell_test.moc"

/*
 * Gives the tests a throwaway server and ways to drive it from the thread that also runs the
 * widgets. Engine writes the settings to a registry file and builds the document on it. Fetch puts
 * its blocking sockets on a second thread while WaitFor turns Qt's event loop on the calling one,
 * so the engine's loop has to be embedded in Qt's for requests to be answered. ModalAnswerer works
 * from a timer, because a modal dialog holds up the code that opened it.
 */
#include "ui/tests/ui_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QEventLoop>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace uitest {

QString TempBase() {
  const char* base = std::getenv("TPWS_TEST_TMP");
  QString folder = base && *base ? QString::fromLocal8Bit(base) : QDir::tempPath();
  QDir().mkpath(folder);
  return folder + QStringLiteral("/ui-XXXXXX");
}

Engine::Engine(const Settings& settings)
    : storePath(dir.filePath(QStringLiteral("registry.reg")).toStdString()),
      root(dir.filePath(QStringLiteral("root")).toStdString()),
      store(storePath) {
  QDir().mkpath(QString::fromStdString(root));
  // Every test server listens on a port the system picks, serving the temporary root.
  store.CreateKey(kSettingsKey);
  store.SetString(kSettingsKey, "WebPort", "0");
  store.SetString(kSettingsKey, "WebPagesRoot", root);
  for (const auto& [name, value] : settings) store.SetString(kSettingsKey, name, value);
  store.Save();
  store.Load();
  document = std::make_unique<CTpwsDoc>(loop, &store);
}

// Reads the file through a second RegistryFile, so it sees what was saved and not what the
// engine's store merely holds in memory.
std::optional<std::string> Engine::StoredSetting(const char* name) const {
  platform::RegistryFile reread(storePath);
  reread.Load();
  return reread.GetString(kSettingsKey, name);
}

bool WriteFile(const std::string& path, const char* text) {
  QFile file(QString::fromStdString(path));
  return file.open(QIODevice::WriteOnly) && file.write(text) == qint64(std::strlen(text));
}

CRequest* MakeRequest(const HitSpec& spec) {
  auto* request = new CRequest;
  request->filePath = spec.filePath;
  request->status = spec.status;
  request->runKind = spec.runKind;
  request->url = spec.url;
  request->startTime = spec.time;
  request->fileAttributes =
      spec.folder ? platform::FILE_ATTRIBUTE_DIRECTORY : platform::FILE_ATTRIBUTE_NORMAL;
  if (!spec.referer.empty()) request->headers["referer"] = spec.referer;
  return request;
}

void Show(CTpwsDoc& document, const HitSpec& spec) {
  CRequest* request = MakeRequest(spec);
  document.UpdateAllViews(nullptr, kHintNewRequest, request);
  request->Release();
}

ModalAnswerer::ModalAnswerer() {
  timer_.setInterval(20);
  QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
  timer_.start();
}

ModalAnswerer::~ModalAnswerer() { timer_.stop(); }

void ModalAnswerer::Poll() {
  QWidget* modal = QApplication::activeModalWidget();
  // A dialog that was answered may still be on its way out.
  if (!modal || modal == last_ || steps_.empty()) return;
  last_ = modal;
  QString what = modal->objectName();
  if (auto* box = qobject_cast<QMessageBox*>(modal))
    what = box->windowTitle() + QStringLiteral(": ") + box->text();
  seen.push_back(what);
  // The step is taken off the queue before it runs, since it may wait in an event loop where the
  // timer calls Poll again; last_, already set, makes that inner call return at once.
  Step step = std::move(steps_.front());
  steps_.pop_front();
  step(modal);
}

ModalAnswerer::Step Accept() {
  return [](QWidget* modal) {
    // The message box is tested first because it is a QDialog too. Clicking its OK button, where
    // it has one, makes that button the box's result.
    if (auto* box = qobject_cast<QMessageBox*>(modal))
      box->button(QMessageBox::Ok) ? box->button(QMessageBox::Ok)->click() : box->accept();
    else if (auto* dialog = qobject_cast<QDialog*>(modal))
      dialog->accept();
  };
}

ModalAnswerer::Step Reject() {
  return [](QWidget* modal) {
    if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->reject();
  };
}

ModalAnswerer::Step TypeAndAccept(const char* editName, const QString& text) {
  return [name = QString::fromLatin1(editName), text](QWidget* modal) {
    if (auto* edit = modal->findChild<QLineEdit*>(name)) edit->setText(text);
    if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->accept();
  };
}

bool WaitFor(const std::function<bool()>& condition) {
  // A loop of its own rather than QTest::qWaitFor, which sleeps between its turns: the
  // server must be served all the time it waits.
  if (condition()) return true;
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (condition()) loop.quit();
  });
  poll.start(5);
  QTimer::singleShot(60000, &loop, &QEventLoop::quit);
  loop.exec();
  // Asked once more, so the result is right whether the condition or the 60-second limit ended the
  // loop. The condition must bear being called again after it was true.
  return condition();
}

namespace {

// Returns 0 when the socket, the connection, the sending or the status line fails. The read goes
// on until the server closes the connection, so this must not run on the thread that serves.
int Get(int port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET " + path + " HTTP/1.0\r\n\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      // For "HTTP/1.0 404 Not Found" the first space is at index 8; atoi reads 404 from index 9
      // and stops at the next space.
      std::string answer;
      char buffer[4096];
      for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
      // "HTTP/1.0 200 OK"
      if (answer.size() > 12 && answer.compare(0, 5, "HTTP/") == 0)
        status = std::atoi(answer.c_str() + answer.find(' ') + 1);
    }
  }
  close(fd);
  return status;
}

}  // namespace

std::vector<int> Fetch(int port, const std::vector<std::string>& paths) {
  // Sized up front, so the client thread only fills existing elements, in the order of the paths;
  // a request that failed leaves 0.
  std::vector<int> statuses(paths.size(), 0);
  std::atomic<bool> finished{false};
  std::thread client([&] {
    for (std::size_t i = 0; i < paths.size(); ++i) statuses[i] = Get(port, paths[i]);
    finished = true;
  });
  // Until the client is done, this thread serves it.
  WaitFor([&] { return finished.load(); });
  client.join();
  return statuses;
}

}  // namespace uitest

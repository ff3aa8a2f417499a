#pragma once

// What the desktop's tests share: a real engine over a settings store in a temporary folder,
// requests made as dispatch makes them, a shell that records instead of starting programs,
// and an answerer for modal dialogs (a dialog's loop runs until something presses a button).

#include <QDir>
#include <QPointer>
#include <QString>
#include <QTemporaryDir>
#include <QTimer>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/request.h"
#include "platform/event_loop.h"
#include "platform/paths.h"
#include "platform/registry_file.h"
#include "server/tpws_doc.h"
#include "ui/shell_verbs.h"

class QWidget;

namespace uitest {

// A temporary folder under TPWS_TEST_TMP (else the system's), removed at the end.
QString TempBase();

// A loop, a store file and a document, in the order the program makes them. Nothing is
// loaded until Load() or the code under test calls OnNewDocument().
using Settings = std::vector<std::pair<std::string, std::string>>;
struct Engine {
  explicit Engine(const Settings& settings = {});

  // The folder where the store lives; `root` is an existing folder under it.
  QTemporaryDir dir{TempBase()};
  std::string storePath;
  std::string root;
  platform::EventLoop loop;
  platform::RegistryFile store;
  std::unique_ptr<CTpwsDoc> document;

  // What the store file holds now for a value of the settings key (re-read from disk).
  std::optional<std::string> StoredSetting(const char* name) const;
};

// Writes a small file (true when it was written).
bool WriteFile(const std::string& path, const char* text);

// A request record as dispatch leaves it; the caller releases it.
struct HitSpec {
  HitSpec(std::string path, int status_ = 200, int runKind_ = 0, std::string url_ = "/",
          std::string referer_ = "", platform::TimeValue time_ = 1000, bool folder_ = false)
      : filePath(std::move(path)),
        status(status_),
        runKind(runKind_),
        url(std::move(url_)),
        referer(std::move(referer_)),
        time(time_),
        folder(folder_) {}
  std::string filePath;  // the resolved path, "" for a status hit
  int status;
  int runKind;
  std::string url;
  std::string referer;
  platform::TimeValue time;
  bool folder;
};
CRequest* MakeRequest(const HitSpec& spec);

// Shows the request to every view of the document, as AddRequest does, without queueing it.
void Show(CTpwsDoc& document, const HitSpec& spec);

class RecordingShell final : public ui::CShellVerbs {
 public:
  bool Perform(const std::string& verb, const std::string& folder,
               const std::string& name) override {
    calls.push_back(verb + " " + folder + name);
    return true;
  }
  bool OpenUrl(const std::string& url) override {
    calls.push_back("url " + url);
    return true;
  }
  std::vector<std::string> calls;
};

// Answers modal dialogs as they open, one step per dialog, in order. A step gets the active
// modal widget and closes it somehow. What each answered dialog was is kept in `seen`: its
// object name, and for a message box its caption and text.
class ModalAnswerer {
 public:
  using Step = std::function<void(QWidget*)>;
  ModalAnswerer();
  ~ModalAnswerer();
  void Then(Step step) { steps_.push_back(std::move(step)); }
  bool done() const { return steps_.empty(); }
  std::vector<QString> seen;

 private:
  void Poll();
  std::deque<Step> steps_;
  QTimer timer_;
  QPointer<QWidget> last_;
};

// Common steps.
ModalAnswerer::Step Accept();
ModalAnswerer::Step Reject();
// Puts the text into the line edit of that object name, then accepts.
ModalAnswerer::Step TypeAndAccept(const char* editName, const QString& text);

// Runs Qt's loop (and with it the engine's) until the condition holds or 60 s have passed.
bool WaitFor(const std::function<bool()>& condition);

// GET requests from a thread of their own, so that the test's thread keeps serving: each
// path once, in order, on its own connection. The statuses come back in order; 0 for a failed
// request.
std::vector<int> Fetch(int port, const std::vector<std::string>& paths);

}  // namespace uitest

#pragma once

// The engine's loop inside Qt's, on the one GUI thread: whenever the loop's descriptor is
// readable (an event, a posted function or a due timer), one batch runs, with the idle hook
// after it. Nothing runs while the descriptor is quiet, so an idle program uses no CPU.
// A modal dialog opened from an engine handler runs Qt's loop, and with it a nested batch;
// the engine allows that.

#include <QObject>
#include <QSocketNotifier>

namespace platform {
class EventLoop;
}

namespace ui {

class CEngineLoop final : public QObject {
  Q_OBJECT

 public:
  explicit CEngineLoop(platform::EventLoop& loop, QObject* parent = nullptr);

 private:
  platform::EventLoop& loop_;
  QSocketNotifier notifier_;
};

}  // namespace ui

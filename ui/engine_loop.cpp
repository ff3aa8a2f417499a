/*
 * Turns each readable signal of the loop's descriptor into one RunOnce call; the loop must outlive
 * it.
 */
#include "ui/engine_loop.h"

#include "platform/event_loop.h"

namespace ui {

CEngineLoop::CEngineLoop(platform::EventLoop& loop, QObject* parent)
    : QObject(parent), loop_(loop), notifier_(loop.fd(), QSocketNotifier::Read) {
  connect(&notifier_, &QSocketNotifier::activated, this, [this] { loop_.RunOnce(0); });
}

}  // namespace ui

#include "server/live_reload_watch.h"

#include <algorithm>
#include <chrono>
#include <utility>

CLiveReloadWatch::CLiveReloadWatch(platform::EventLoop& loop, std::string root,
                                   std::vector<live_reload::ServerFile> serverFiles,
                                   Deliver deliver, std::function<void(const std::string&)> tell)
    : loop_(loop),
      root_(std::move(root)),
      serverFiles_(std::move(serverFiles)),
      deliver_(std::move(deliver)),
      tell_(std::move(tell)),
      watcher_(loop, [this](std::vector<platform::TreeChange>& changes) { OnChanges(changes); }) {}

CLiveReloadWatch::~CLiveReloadWatch() {
  watcher_.Stop();
  if (timer_) loop_.CancelTimer(timer_);
}

bool CLiveReloadWatch::Start() { return watcher_.Start(root_); }

void CLiveReloadWatch::OnChanges(std::vector<platform::TreeChange>& changes) {
  const auto now = live_reload::ChangeBatcher::Clock::now();
  for (const platform::TreeChange& change : changes) {
    switch (change.kind) {
      case platform::TreeChangeKind::kModified:
        // A file being written: its close tells when it is whole.
        continue;
      case platform::TreeChangeKind::kEverything:
        if (!missedTold_) {
          missedTold_ = true;
          tell_("Live reload may miss changes: " + change.path +
                ". Pages reload as though everything had changed.");
        }
        batch_.AddEverything(now);
        continue;
      case platform::TreeChangeKind::kWritten:
      case platform::TreeChangeKind::kAttributes:
      case platform::TreeChangeKind::kCreated:
      case platform::TreeChangeKind::kRemoved:
      case platform::TreeChangeKind::kMovedOut:
      case platform::TreeChangeKind::kMovedIn:
        break;
    }
    if (live_reload::IsSiteChange(root_, change.path, serverFiles_))
      batch_.Add(live_reload::UrlPathOf(root_, change.path), now);
  }
  if (!batch_.empty()) Arm();
}

void CLiveReloadWatch::Arm() {
  if (timer_) loop_.CancelTimer(timer_);
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(
      batch_.Due() - live_reload::ChangeBatcher::Clock::now());
  timer_ = loop_.AddTimer(std::max(wait, std::chrono::milliseconds(0)), [this] { OnDue(); });
}

void CLiveReloadWatch::OnDue() {
  timer_ = 0;
  if (batch_.empty()) return;
  if (live_reload::ChangeBatcher::Clock::now() < batch_.Due()) {
    Arm();
    return;
  }
  deliver_(batch_.Take());
}

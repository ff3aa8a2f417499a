#pragma once

// The watch of the root for live reload, on the document's loop: the tree watcher's changes
// that are the site's become batches (http/live_reload.h), and each batch's event is handed
// to `deliver`, which gives it to the streams of every loop. Changes that may have been missed
// are told to the user once and sent as "everything changed".

#include <functional>
#include <string>
#include <vector>

#include "http/live_reload.h"
#include "platform/event_loop.h"
#include "platform/tree_watcher.h"

class CLiveReloadWatch {
 public:
  using Deliver = std::function<void(const std::string& event)>;
  // `tell` shows the user a message; `deliver` is called on the loop's thread.
  CLiveReloadWatch(platform::EventLoop& loop, std::string root,
                   std::vector<live_reload::ServerFile> serverFiles, Deliver deliver,
                   std::function<void(const std::string&)> tell);
  ~CLiveReloadWatch();
  CLiveReloadWatch(const CLiveReloadWatch&) = delete;
  CLiveReloadWatch& operator=(const CLiveReloadWatch&) = delete;

  // False when the root cannot be watched at all.
  bool Start();
  const std::string& root() const { return root_; }

 private:
  void OnChanges(std::vector<platform::TreeChange>& changes);
  void Arm();
  void OnDue();

  platform::EventLoop& loop_;
  std::string root_;
  std::vector<live_reload::ServerFile> serverFiles_;
  Deliver deliver_;
  std::function<void(const std::string&)> tell_;
  live_reload::ChangeBatcher batch_;
  platform::EventLoop::TimerId timer_ = 0;
  bool missedTold_ = false;
  // Last, so that it goes first: no change is told to a half-destroyed watch.
  platform::TreeWatcher watcher_;
};

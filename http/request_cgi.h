#pragma once

#include <cstdint>

#include "platform/child_run.h"

// The run of one program (no thread of its own any more: the name is the one the connection's
// CGI handling has always used): it starts the program and watches it on the loop of the
// connection, which owns it; destroying it stops a program still running.
class CgiThread {
 public:
  CgiThread(platform::EventLoop& loop, platform::DeadlineList& deadlines,
            platform::ChildReaper& reaper)
      : child(loop, deadlines, reaper) {}
  platform::ChildRun child;
};

// The notice a CGI run posts as its last act (CgiDoneMessage): which run it was,
// and how it ended. Exactly one is posted for every run that was started, to the loop that
// owns the connection, and that loop's engine handles it, with or without a window.
struct CgiDoneMessage {
  std::uint64_t runId = 0;
  platform::ChildOutcome outcome = platform::ChildOutcome::kFailed;
};

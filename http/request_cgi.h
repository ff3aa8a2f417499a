#pragma once

#include <cstdint>

#include "platform/child_run.h"

// The worker of one run: its thread, with the cancel event that tells it to give up. The
// connection owns it; destroying it cancels and joins a worker still running.
class CgiThread {
 public:
  CgiThread(std::uint64_t runId, platform::WorkerPool& workers, platform::ChildReaper& reaper)
      : id(runId), worker(workers, reaper) {}
  std::uint64_t id;
  platform::ChildRun worker;
};

// The notice a CGI worker posts as its last act (the design's CgiDoneMessage): which run it
// was, and how it ended. Exactly one is posted for every run that was started, to the loop
// that owns the connection, and that loop's engine handles it, with or without a window.
struct CgiDoneMessage {
  std::uint64_t runId = 0;
  platform::ChildOutcome outcome = platform::ChildOutcome::kFailed;
};

#pragma once

#include <cstdint>

#include "platform/child_run.h"

// The notice a CGI worker posts to the loop's thread as its last act: which run it was, and
// how it ended. Exactly one is posted for every run that was started.
struct CgiDoneMessage {
  std::uint64_t runId = 0;
  platform::ChildOutcome outcome = platform::ChildOutcome::kFailed;
};

// The end of every CGI run at shutdown. Call it once the event loop has stopped, after
// CRequestSocket::CloseAll(): every worker still running is cancelled and joined, and the
// reference each run holds on its connection is dropped. Programs still running are stopped
// with their process groups (ChildReaper::CloseAll).
void ShutdownCgi();

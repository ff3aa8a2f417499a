#pragma once

// The hit log's writer and its reports: a finished request's line is composed on the
// document's thread and appended by a writer thread of its own, so that a slow or locked log
// never holds up a connection. Failures are told on the document's loop, once per failure.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/background_writer.h"
#include "platform/clock.h"

class CRequest;
namespace platform {
class EventLoop;
}

class CHitLogger {
 public:
  // Failures are told through `report`, on `loop`'s thread.
  CHitLogger(platform::EventLoop& loop, std::function<void(const std::string&)> report);
  // Gives the lines still waiting a moment to be written; how many were not is told on
  // standard error, since the views may be gone.
  ~CHitLogger();
  CHitLogger(const CHitLogger&) = delete;
  CHitLogger& operator=(const CHitLogger&) = delete;

  // Queues the request's line in the day's file named after `baseTitle`, in `folder` (empty:
  // the current folder).
  void Log(const CRequest& request, const std::string& baseTitle, const std::string& folder);
  // Waits, for at most `limit`, until every queued line has been written or has failed for
  // good; lines that wait for a locked file, a full disk or descriptors keep it waiting.
  bool Flush(std::chrono::milliseconds limit);

 private:
  struct Reports;
  struct Line {
    std::string fileName;
    platform::TimeValue startTime = 0;
    std::string text;
  };
  // The writer's sink: how many lines of the batch are done with.
  static std::size_t WriteLines(std::vector<Line>& batch, const std::shared_ptr<Reports>& reports);
  static void Tell(const std::string& error, const std::shared_ptr<Reports>& reports);
  void Report(const std::string& error);
  void ReportLeftOut();

  std::function<void(const std::string&)> report_;
  // How the writer, on its own thread, tells of a failure: posted to the loop while both are
  // there. Shared with the writer.
  std::shared_ptr<Reports> reports_;
  // Lines refused since the waiting ones reached their bound; the file of the first.
  std::size_t leftOutLines_ = 0;
  std::string leftOutFile_;
  // Last, so that it goes first: nothing is written once the logger is gone.
  std::unique_ptr<platform::BackgroundWriter<Line>> writer_;
};

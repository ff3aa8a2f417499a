#include "server/hit_logger.h"

#include <mutex>
#include <optional>

#include "hits/hit_log.h"
#include "http/request.h"
#include "platform/event_loop.h"
#include "platform/message_sink.h"
#include "platform/paths.h"

namespace {

// About 160,000 lines: a log that is slow, or locked for a while by another program, loses
// none of them; only past this are lines left out, and counted.
constexpr std::size_t kMaxUnwrittenLog = 16 << 20;
// How long lines wait for a locked file or a full disk before the user is told.
constexpr std::chrono::seconds kLogWaitTold{5};
// How long the lines still waiting at the end have to be written.
constexpr std::chrono::seconds kLogFlushAtEnd{1};

std::string CountOfLines(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " line" : " lines");
}

}  // namespace

struct CHitLogger::Reports {
  std::mutex mutex;
  platform::EventLoop* loop = nullptr;  // the loop of the logger's thread; under the mutex
  CHitLogger* logger = nullptr;         // under the mutex
  std::string lastError;                // the failure last told; the writer's thread only
  // Since when lines have waited; the writer's thread only.
  std::optional<std::chrono::steady_clock::time_point> waitingSince;
};

CHitLogger::CHitLogger(platform::EventLoop& loop, std::function<void(const std::string&)> report)
    : report_(std::move(report)),
      reports_(std::make_shared<Reports>()),
      writer_(std::make_unique<platform::BackgroundWriter<Line>>(
          kMaxUnwrittenLog,
          [reports = reports_](std::vector<Line>& batch) { return WriteLines(batch, reports); })) {
  reports_->logger = this;
  reports_->loop = &loop;
}

CHitLogger::~CHitLogger() {
  // What is told now goes to standard error: the views may be gone already.
  report_ = nullptr;
  ReportLeftOut();
  if (std::size_t left = writer_->Stop(kLogFlushAtEnd)) {
    platform::ShowMessage(
        "Can't write the hit log: " + CountOfLines(left) + " could not be written before the end.",
        platform::MessageIcon::kWarning);
  }
  // A job still running may fail after this; it finds nobody to tell.
  std::lock_guard<std::mutex> lock(reports_->mutex);
  reports_->logger = nullptr;
  reports_->loop = nullptr;
}

void CHitLogger::Log(const CRequest& request, const std::string& baseTitle,
                     const std::string& folder) {
  std::string logFile = LogFileName(baseTitle, request.startTime);
  if (!folder.empty()) {
    std::string inFolder = folder;
    platform::AppendToPath(inFolder, logFile);
    logFile = std::move(inFolder);
  }
  Line line{std::move(logFile), request.startTime, FormatLogLine(request)};
  std::string fileName = line.fileName;
  const std::size_t size = line.text.size();
  if (writer_->Queue(std::move(line), size)) {
    ReportLeftOut();
    return;
  }
  if (leftOutLines_++ == 0) {
    leftOutFile_ = fileName;
    Report(fileName + ": " + std::to_string(kMaxUnwrittenLog >> 20) +
           " MiB of lines wait to be written; further lines are left out");
  }
}

void CHitLogger::ReportLeftOut() {
  if (leftOutLines_ == 0) return;
  Report(leftOutFile_ + ": " + CountOfLines(leftOutLines_) + " left out");
  leftOutLines_ = 0;
}

std::size_t CHitLogger::WriteLines(std::vector<Line>& batch,
                                   const std::shared_ptr<Reports>& reports) {
  // The lines of one file that follow each other are appended together.
  for (std::size_t first = 0; first < batch.size();) {
    std::size_t end = first + 1;
    std::string text = batch[first].text;
    for (; end < batch.size() && batch[end].fileName == batch[first].fileName; ++end)
      text += batch[end].text;
    std::string error;
    const platform::AppendResult result =
        AppendLogLine(batch[first].fileName, batch[first].startTime, text, error);
    if (result == platform::AppendResult::kWritten) {
      reports->lastError.clear();
      reports->waitingSince.reset();
      first = end;
      continue;
    }
    if (result == platform::AppendResult::kFailed) {
      Tell(error, reports);
      first = end;
      continue;
    }
    // A locked file, a full disk or no descriptors left: these lines and those after them
    // wait for the next try. Another writer holds the lock for a moment only; a wait is told
    // once it lasts.
    const auto now = std::chrono::steady_clock::now();
    if (!reports->waitingSince) reports->waitingSince = now;
    if (now - *reports->waitingSince >= kLogWaitTold)
      Tell(error + "; the lines wait until it can be written", reports);
    return first;
  }
  return batch.size();
}

// Told once per failure, not once per request or try, and on the loop's thread.
void CHitLogger::Tell(const std::string& error, const std::shared_ptr<Reports>& reports) {
  if (error == reports->lastError) return;
  reports->lastError = error;
  std::lock_guard<std::mutex> lock(reports->mutex);
  if (!reports->loop) return;
  reports->loop->Post([reports, error] {
    std::lock_guard<std::mutex> held(reports->mutex);
    if (reports->logger) reports->logger->Report(error);
  });
}

bool CHitLogger::Flush(std::chrono::milliseconds limit) { return writer_->Flush(limit); }

void CHitLogger::Report(const std::string& error) {
  std::string text = "Can't write the hit log: " + error;
  if (report_)
    report_(text);
  else
    platform::ShowMessage(text, platform::MessageIcon::kWarning);
}

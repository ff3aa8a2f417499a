#include "app/console_view.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "hits/console_line.h"
#include "hits/hit_doc.h"
#include "platform/message_sink.h"

namespace {

// About ten thousand lines: a reader that is merely slow loses none of them.
constexpr std::size_t kMaxUnprinted = 1 << 20;

// Writes the batch to the descriptor as one text; false when the reader has gone away.
bool WriteBatch(int fd, const std::vector<std::string>& batch) {
  std::string text;
  for (const std::string& line : batch) text += line;
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool SharesStandardError(int fd) {
  struct stat mine {};
  struct stat error {};
  return fstat(fd, &mine) == 0 && fstat(STDERR_FILENO, &error) == 0 &&
         mine.st_dev == error.st_dev && mine.st_ino == error.st_ino;
}

}  // namespace

CConsoleView::CConsoleView(int out)
    : out_(out),
      outputGone_(std::make_shared<std::atomic<bool>>(false)),
      printer_(kMaxUnprinted, [out, gone = outputGone_](std::vector<std::string>& batch) {
        // Once the reader has gone away nothing more is printed.
        if (!*gone && !WriteBatch(out, batch)) *gone = true;
        return batch.size();
      }) {}

void CConsoleView::OnUpdate(CDocView*, long hint, CRequest* request) {
  if (hint != kHintNewRequest || !request) return;
  CHitList::Placement placed = hits_.AddHit(std::make_unique<CHitDoc>(*request));
  const CHitDoc& merged = hits_.At(placed.row);
  Print(FormatConsoleLine(merged, merged.lastHitTime));
}

void CConsoleView::PrintTitle(const std::string& title) { Print(title + "\n"); }

void CConsoleView::Print(std::string text) {
  if (*outputGone_) return;
  const std::size_t size = text.size();
  if (printer_.Queue(std::move(text), size)) {
    leavingOut_ = false;
  } else if (!leavingOut_) {
    leavingOut_ = true;
    // Standard error on the same pipe or terminal is just as stuck: telling would block.
    if (SharesStandardError(out_)) return;
    platform::ShowMessage(
        "Standard output is not being read: hit lines are left out until it is again.",
        platform::MessageIcon::kWarning);
  }
}

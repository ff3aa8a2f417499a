#include "app/console_view.h"

#include <cerrno>
#include <memory>

#include "hits/console_line.h"
#include "hits/hit_doc.h"
#include "platform/message_sink.h"

namespace {

// About ten thousand lines: a reader that is merely slow loses none of them.
constexpr std::size_t kMaxUnprinted = 1 << 20;

}  // namespace

CConsoleView::CConsoleView(int out)
    : out_(out), outputGone_(std::make_shared<std::atomic<bool>>(false)), printer_(kMaxUnprinted) {}

void CConsoleView::OnUpdate(CDocView*, long hint, CRequest* request) {
  if (hint != kHintNewRequest || !request) return;
  CHitList::Placement placed = hits_.AddHit(std::make_unique<CHitDoc>(*request));
  const CHitDoc& merged = hits_.At(placed.row);
  Print(FormatConsoleLine(merged, merged.lastHitTime));
}

void CConsoleView::PrintTitle(const std::string& title) { Print(title + "\n"); }

void CConsoleView::Print(const std::string& text) {
  if (*outputGone_) return;
  bool queued = printer_.Queue(text.size(), [fd = out_, gone = outputGone_, text] {
    std::size_t done = 0;
    while (done < text.size() && !*gone) {
      ssize_t n = write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        *gone = true;  // the reader has gone away: nothing more is printed
        return;
      }
      done += static_cast<std::size_t>(n);
    }
  });
  if (queued) {
    leavingOut_ = false;
  } else if (!leavingOut_) {
    leavingOut_ = true;
    platform::ShowMessage(
        "Standard output is not being read: hit lines are left out until it is again.",
        platform::MessageIcon::kWarning);
  }
}

#include "app/console_view.h"

#include <memory>

#include "hits/console_line.h"
#include "hits/hit_doc.h"

void CConsoleView::OnUpdate(CDocView*, long hint, CRequest* request) {
  if (hint != kHintNewRequest || !request) return;
  CHitList::Placement placed = hits_.AddHit(std::make_unique<CHitDoc>(*request));
  const CHitDoc& merged = hits_.At(placed.row);
  Print(FormatConsoleLine(merged, merged.lastHitTime));
}

void CConsoleView::PrintTitle(const std::string& title) { Print(title + "\n"); }

void CConsoleView::Print(const std::string& text) {
  if (outputGone_) return;
  if (std::fwrite(text.data(), 1, text.size(), out_) != text.size() || std::fflush(out_) != 0)
    outputGone_ = true;
}

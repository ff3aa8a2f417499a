#pragma once

// The view of a server without a display: it keeps the same hit model as the desktop list
// and prints one line per request on standard output. Standard output carries nothing else
// but the title printed at start, so that it can be piped. The printing is done by a thread
// of its own: a reader that stops reading holds up the lines, never the serving. When it
// goes away, printing stops and serving goes on.

#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "hits/hit_list.h"
#include "platform/background_writer.h"
#include "server/tpws_doc.h"

class CConsoleView : public CDocView {
 public:
  explicit CConsoleView(int out = STDOUT_FILENO);

  void OnUpdate(CDocView* sender, long hint, CRequest* request) override;
  void PrintTitle(const std::string& title);

  const CHitList& hits() const { return hits_; }

 private:
  void Print(std::string text);

  int out_;
  std::shared_ptr<std::atomic<bool>> outputGone_;
  bool leavingOut_ = false;  // lines are being left out until the reader catches up
  CHitList hits_;
  platform::BackgroundWriter<std::string> printer_;
};

#pragma once

// The view of a server without a display: it keeps the same hit model as the desktop list
// and prints one line per request on standard output. Standard output carries nothing else
// but the title printed at start, so that it can be piped; when it goes away, printing
// stops and serving goes on.

#include <cstdio>
#include <string>

#include "hits/hit_list.h"
#include "server/tpws_doc.h"

class CConsoleView : public CDocView {
 public:
  explicit CConsoleView(std::FILE* out = stdout) : out_(out) {}

  void OnUpdate(CDocView* sender, long hint, CRequest* request) override;
  void PrintTitle(const std::string& title);

  const CHitList& hits() const { return hits_; }

 private:
  void Print(const std::string& text);

  std::FILE* out_;
  bool outputGone_ = false;
  CHitList hits_;
};

// The connection's side of live reload: the answers of the reserved path (the event stream
// and the shared worker), and pages answered whole with the script put in. None of this runs
// while live reload is off.

#include <algorithm>
#include <cstring>
#include <string>

#include "http/content_types.h"
#include "http/engine.h"
#include "http/http_date.h"
#include "http/live_reload.h"
#include "http/request.h"
#include "http/request_socket.h"
#include "http/server_context.h"
#include "platform/ascii.h"
#include "platform/files.h"

namespace {

constexpr std::size_t kPageReadSize = 64 * 1024;

bool IsHead(const CRequest& request) { return platform::SameIgnoringCase(request.method, "HEAD"); }

}  // namespace

bool CRequestSocket::AnswerLiveReloadPath() {
  const std::string& url = request_->url;
  if (url.compare(0, live_reload::kPrefix.size(), live_reload::kPrefix) != 0) return false;
  // A versioned URL names a file of the site, served as any other.
  if (live_reload::VersionedFileUrl(url)) return false;
  const bool head = IsHead(*request_);
  if (url == live_reload::kEventsPath) {
    if (!head && !engine_.AdmitStream(*this)) {
      SendError(503);
    } else {
      liveStream_ = !head;
      if (liveStream_) SetSendBufferSize(live_reload::kStreamSendBuffer);
      StartResponse(200);
      AddHeader("Content-type", "text/event-stream");
      AddHeader("Cache-Control", "no-store");
      AppendOutput("\r\n");
      // A browser that lost the stream (a restart of the server) tries again a second later.
      if (liveStream_) AppendOutput("retry: 1000\n\n");
    }
  } else if (url == live_reload::kWorkerPath) {
    std::string_view script = live_reload::WorkerScript();
    StartResponse(200);
    AddHeader("Content-type", "text/javascript");
    AddHeader("Cache-Control", "no-store");
    AddNumberHeader("Content-length", static_cast<long long>(script.size()));
    AppendOutput("\r\n");
    if (!head) AppendOutput(script);
  } else {
    SendError(404);
  }
  // These answers are the server's, not the site's: they are no hits and get no log line.
  request_.reset();
  return true;
}

bool CRequestSocket::IsHtmlFile() const {
  const ContentTypes* types = document_->GetContentTypes();
  if (!types) return false;
  std::optional<std::string> type = types->Lookup(ContentTypes::ExtensionOf(request_->filePath));
  constexpr std::string_view kHtml = "text/html";
  return type && platform::SameIgnoringCase(std::string_view(*type).substr(0, kHtml.size()), kHtml);
}

bool CRequestSocket::StartPageWithScript(const platform::OpenedFile& opened) {
  if (!IsHtmlFile() || opened.size > live_reload::kLargestPage) return false;
  const std::string_view script = live_reload::PageScript();
  const bool head = IsHead(*request_);
  // The page is read to its end as it is now, and its length is what was read: a page being
  // rewritten may have changed its size since it was opened.
  std::string page;
  long long length = opened.size;
  if (!head) {
    // The first read asks for one byte more than the size at the open, so that a page of
    // that size is read whole in one step, and no larger room is cleared and cut back; a
    // short read of a regular file is its end.
    std::size_t step =
        opened.size >= 0
            ? std::min<std::size_t>(kPageReadSize, static_cast<std::size_t>(opened.size) + 1)
            : kPageReadSize;
    for (;; step = kPageReadSize) {
      std::size_t at = page.size();
      std::size_t want =
          std::min<std::size_t>(step, static_cast<std::size_t>(live_reload::kLargestPage) - at);
      if (want == 0) break;
      page.resize(at + want);
      long long n =
          platform::ReadAt(opened.fd.get(), page.data() + at, want, static_cast<long long>(at));
      page.resize(at + static_cast<std::size_t>(std::max(n, 0LL)));
      if (n < static_cast<long long>(want)) break;
    }
    length = static_cast<long long>(page.size());
  }
  StartResponse(200);
  AddContentTypeHeader();
  AddNumberHeader("Content-length", length + static_cast<long long>(script.size()));
  std::string modified = FormatHttpDate(opened.modified);
  if (!modified.empty()) AddHeader("Last-Modified", modified);
  AddHeader("Cache-Control", "no-store");
  AppendOutput("\r\n");
  if (!head) {
    std::size_t at = live_reload::InjectionPoint(page);
    char* room = response_.Room(page.size() + script.size());
    std::memcpy(room, page.data(), at);
    std::memcpy(room + at, script.data(), script.size());
    std::memcpy(room + at + script.size(), page.data() + at, page.size() - at);
    response_.Commit(page.size() + script.size());
  }
  return true;
}

void CRequestSocket::PushLiveReload(std::string_view text) {
  if (!liveStream_ || stage_ != ConnectionStage::kSending) return;
  if (static_cast<std::size_t>(response_.pending()) + text.size() > live_reload::kMostUnsent) {
    EndConnection();
    return;
  }
  response_.Append(text);
  // Sent now; what the socket does not take waits for its write notification.
  if (SendPending()) return;
  if (response_.pending() > 0) AsyncSelect(platform::FD_WRITE | platform::FD_CLOSE);
}

void CRequestSocket::EndLiveReload() {
  if (liveStream_ && stage_ != ConnectionStage::kEnded) EndConnection();
}

bool CRequestSocket::WaitForLiveReload() {
  // Everything is sent: only the browser's going away is watched until the next event.
  AsyncSelect(platform::FD_CLOSE);
  return false;
}

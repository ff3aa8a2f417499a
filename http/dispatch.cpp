// Dispatch of a complete request: the method rules, the answers of URL resolution (the steps
// themselves are in url_resolution.cpp), a folder's redirect to its default file, and the
// hand-over to the file responder or the CGI gateway. Every request reaches the document at
// the end, whatever its outcome.

#include <optional>

#include "http/answer_cache.h"
#include "http/escape.h"
#include "http/live_reload.h"
#include "http/request.h"
#include "http/request_socket.h"
#include "http/server_context.h"
#include "http/url_resolution.h"
#include "platform/ascii.h"
#include "platform/paths.h"
#include "resources/strings.h"

namespace {

// Methods match without regard to ASCII case.
bool IsMethod(std::string_view method, std::string_view name) {
  return platform::SameIgnoringCase(method, name);
}

}  // namespace

bool CRequestSocket::DispatchRequest() {
  RecordPeerAddress();

  bool cgiStarted = false;
  const std::string& method = request_->method;
  if ((IsMethod(method, "GET") || IsMethod(method, "HEAD")) && request_->contentLength == 0) {
    bool head = IsMethod(method, "HEAD");
    if (document_->liveReload && AnswerLiveReloadPath()) return false;
    // Only a URL that names a file or a folder plainly is looked up: a program's or a
    // query's answer is never kept.
    cacheable_ = document_->answerCache && !document_->liveReload &&
                 request_->runKind == kRunNone && !request_->url.empty();
    if (cacheable_ && AnswerFromCache(head)) {
      document_->AddRequest(request_.get());
      return false;
    }
    ResolveUrl();
    if (request_->status == 0) {
      if (request_->runKind != kRunNone) {
        cgiStarted = StartCgi();
      } else if (head) {
        StartFileResponse();
        body_.Reset();  // the same header block as for GET, and no body
      } else if (StartFileResponse() && body_.listing()) {
        WriteFolderListing();  // the page's first piece goes with the header block
      }
    }
  } else if (IsMethod(method, "POST") && request_->contentLength > 0) {
    request_->runKind = kRunQuery;
    ResolveUrl();
    if (request_->status == 0) cgiStarted = StartCgi();
  } else {
    SendError(501);
  }
  document_->AddRequest(request_.get());
  return cgiStarted;
}

void CRequestSocket::ResolveUrl() {
  // While live reload is on, a versioned URL of a stylesheet names the file behind it.
  std::optional<std::string> versioned =
      document_->liveReload ? live_reload::VersionedFileUrl(request_->url) : std::nullopt;
  UrlTarget target = ::ResolveUrl(document_->rootFolder, versioned ? *versioned : request_->url,
                                  request_->runKind, &opened_);
  request_->fileAttributes = target.fileAttributes;
  request_->filePath = std::move(target.filePath);
  request_->pathInfo = std::move(target.pathInfo);
  request_->pathTranslated = std::move(target.pathTranslated);
  request_->runKind = target.runKind;
  if (target.status != 0) {
    SendError(target.status);
  } else if (request_->fileAttributes & platform::FILE_ATTRIBUTE_DIRECTORY) {
    if (!TryDefaultFiles(resources::kDefaultDocuments, false))
      TryDefaultFiles(resources::kDefaultApplications, true);
  }
}

bool CRequestSocket::TryDefaultFiles(int listId, bool appendQueryMark) {
  std::string found = FindDefaultFile(document_->rootFolder, request_->filePath, listId);
  if (found.empty()) return false;
  MakeAbsoluteUrl(found);
  if (appendQueryMark) found += '?';
  StartResponse(302);
  // The path is percent-encoded by now; the server name is the user's text, and a CR or LF in
  // it would end the header.
  AddHeader("Location", EscapeControlBytes(found));
  AppendOutput("\r\n");
  return true;
}

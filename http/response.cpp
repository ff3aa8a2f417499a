// The connection's side of the response builder: its answer-writing operations, each handing its
// text to the builder that owns the send buffer, and the status that the request records.

#include "http/path_encoding.h"
#include "http/request.h"
#include "http/request_socket.h"
#include "http/server_context.h"
#include "resources/strings.h"

void CRequestSocket::StartResponse(int code) {
  request_->status = code;
  const char* text = resources::FindString(code);
  WriteStatusLine(text ? text : "");
}

void CRequestSocket::SendError(int code) {
  StartResponse(code);
  AppendOutput("\r\n");
}

void CRequestSocket::MakeAbsoluteUrl(std::string& path) const {
  // What follows the root must keep its leading "/": a root of "/" is that "/" itself.
  const std::string& root = document_->rootFolder;
  std::size_t cut = root == "/" ? 0 : root.size();
  std::string url = "http://";
  url += document_->serverName;
  if (document_->port != 80) url.append(1, ':').append(std::to_string(document_->port));
  // A name may hold what a URL path may not carry as it is ("sp ace", "q?x", "h#sh",
  // "100%"); encoded as a listing's links are, the URL leads to the file.
  if (path.size() > cut) url += PercentEncodePath(std::string_view(path).substr(cut));
  path = std::move(url);
}

// The connection's side of the response builder: the design's operations, each handing its
// text to the builder that owns the send buffer, and the status that the request records.

#include "http/path_encoding.h"
#include "http/request.h"
#include "http/request_socket.h"
#include "http/server_context.h"
#include "resources/strings.h"

void CRequestSocket::AppendOutput(std::string_view text) { response.Append(text); }

void CRequestSocket::AppendOutputResource(int id) { AppendOutput(resources::LoadString(id)); }

void CRequestSocket::WriteStatusLine(const std::string& statusText) {
  response.WriteStatusLine(statusText);
}

void CRequestSocket::StartResponse(int code) {
  request->status = code;
  WriteStatusLine(resources::LoadString(code));
}

void CRequestSocket::SendError(int code) {
  StartResponse(code);
  AppendOutput("\r\n");
}

void CRequestSocket::AddHeader(std::string_view name, std::string_view value) {
  response.AddHeader(name, value);
}

void CRequestSocket::AddNumberHeader(std::string_view name, long long number) {
  response.AddNumberHeader(name, number);
}

void CRequestSocket::MakeAbsoluteUrl(std::string& path) const {
  // What follows the root must keep its leading "/": a root of "/" is that "/" itself.
  const std::string& root = document->rootFolder;
  std::size_t cut = root == "/" ? 0 : root.size();
  std::string url = "http://";
  url += document->serverName;
  if (document->port != 80) url.append(1, ':').append(std::to_string(document->port));
  // A name may hold what a URL path may not carry as it is ("sp ace", "q?x", "h#sh",
  // "100%"); encoded as a listing's links are, the URL leads to the file.
  if (path.size() > cut) url += PercentEncodePath(std::string_view(path).substr(cut));
  path = std::move(url);
}

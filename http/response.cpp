// The response builder: the status line, the standard headers, header lines and error
// answers, all appended to the connection's send buffer (RFC 1945, section 6).

#include <cstdio>

#include "http/http_date.h"
#include "http/request.h"
#include "http/request_socket.h"
#include "http/server_context.h"
#include "resources/strings.h"

void CRequestSocket::AppendOutput(std::string_view text) {
  std::size_t length = text.size();
  std::size_t needed = static_cast<std::size_t>(pendingBytes) + length;
  if (needed > ioBuffer.size()) ioBuffer.resize(pendingBytes + (length / 1024 + 1) * 1024);
  std::copy(text.begin(), text.end(), ioBuffer.begin() + pendingBytes);
  pendingBytes += static_cast<int>(length);
}

void CRequestSocket::AppendOutputResource(int id) { AppendOutput(resources::LoadString(id)); }

void CRequestSocket::WriteStatusLine(const std::string& statusText) {
  AppendOutput("HTTP/1.0 ");
  AppendOutput(statusText);
  AppendOutput("\r\n");
  std::string token = resources::LoadString(resources::kServerToken);
  if (!token.empty()) AddHeader("Server", token);
  AddHeader("Date", FormatHttpDate(platform::Now()));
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
  std::string line;
  line.reserve(name.size() + value.size() + 4);
  line.append(name).append(": ").append(value).append("\r\n");
  AppendOutput(line);
}

void CRequestSocket::AddNumberHeader(std::string_view name, long long number) {
  AddHeader(name, std::to_string(number));
}

void CRequestSocket::MakeAbsoluteUrl(std::string& path) const {
  // What follows the root must keep its leading "/": a root of "/" is that "/" itself.
  const std::string& root = document->rootFolder;
  std::size_t cut = root == "/" ? 0 : root.size();
  std::string url = "http://";
  url += document->serverName;
  if (document->port != 80) url.append(1, ':').append(std::to_string(document->port));
  if (path.size() > cut) url.append(path, cut, std::string::npos);
  path = std::move(url);
}

// File responses: the header block for a served file, a folder listing or a CGI program's
// output, and the first chunk of the body. The rest of a file is streamed by the send path.

#include <algorithm>
#include <memory>

#include "http/content_types.h"
#include "http/folder_listing.h"
#include "http/http_date.h"
#include "http/request.h"
#include "http/request_socket.h"
#include "http/server_context.h"
#include "platform/ascii.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "resources/strings.h"

namespace {

constexpr std::size_t kCgiReadSize = 1024;
constexpr long long kFirstChunk = 64 * 1024;
// A program's header block that grows past this without its blank line is refused.
constexpr std::size_t kMaxCgiHeaderBlock = 64 * 1024;

std::string Trim(const std::string& text) {
  const char* white = " \t\r\n\v\f";
  std::size_t begin = text.find_first_not_of(white);
  if (begin == std::string::npos) return {};
  std::size_t end = text.find_last_not_of(white);
  return text.substr(begin, end - begin + 1);
}

}  // namespace

bool CRequestSocket::StartFileResponse() {
  std::uint32_t attributes = request->fileAttributes;
  if (attributes & platform::FILE_ATTRIBUTE_HIDDEN) {
    SendError(403);
    return false;
  }
  if (attributes & platform::FILE_ATTRIBUTE_DIRECTORY) {
    if (!document->allowListing) {
      SendError(403);
      return false;
    }
    // The folder is read before the status is written: one that cannot be read is refused,
    // not shown as an empty listing that passes for the truth.
    auto listing = std::make_unique<CFolderListing>(request->url, document->serverName,
                                                    document->showListingIcons);
    if (!listing->ReadFolder(request->filePath)) {
      SendError(403);
      return false;
    }
    listing_ = std::move(listing);
    StartResponse(200);
    AppendOutput("\r\n");
    return true;
  }
  if (file >= 0) return RelayCgiHeaders();

  // Served only when it is a regular file: a device or a FIFO is no document.
  platform::OpenedFile opened;
  switch (platform::OpenRegularFile(request->filePath, opened)) {
    case platform::OpenResult::kFailed:
      SendError(503);
      return false;
    case platform::OpenResult::kNotRegular:
      SendError(403);
      return false;
    case platform::OpenResult::kOpened:
      break;
  }
  file = opened.fd;
  fileOffset_ = 0;
  fileRemaining_ = opened.size;

  // RFC 1945, 10.9: a file not modified since the given date is answered 304 without a body.
  std::string since = request->GetHeader("If-Modified-Since");
  platform::TimeValue sinceTime = 0;
  if (!since.empty() && ParseHttpDate(since, sinceTime) &&
      !IsModifiedSince(opened.modified, sinceTime)) {
    StartResponse(304);
    CloseFile();
    AppendOutput("\r\n");
    return false;
  }
  StartResponse(200);
  AddContentTypeHeader();
  AddNumberHeader("Content-length", opened.size);
  std::string modified = FormatHttpDate(opened.modified);
  if (!modified.empty()) AddHeader("Last-Modified", modified);
  AppendOutput("\r\n");
  return true;
}

bool CRequestSocket::RelayCgiHeaders() {
  std::string statusText;
  std::string passed;
  bool bodyFollows = false;
  std::size_t blockSize = 0;
  char buffer[kCgiReadSize];
  long long chunkStart = fileOffset_;
  long long count;
  reader.lineBuffer.clear();
  while (!bodyFollows && (count = platform::ReadAt(file, buffer, sizeof buffer, chunkStart)) > 0) {
    std::size_t position = 0;
    std::string& line = reader.lineBuffer;
    while (RequestReader::ExtractLine(line, buffer, static_cast<std::size_t>(count), position)) {
      if (line.empty()) {
        // The body starts right after the blank line.
        fileOffset_ = chunkStart + static_cast<long long>(position);
        bodyFollows = true;
        break;
      }
      std::size_t colon = line.find(':');
      bool pass = true;
      if (colon != std::string::npos) {
        std::string name = Trim(line.substr(0, colon));
        std::string value = Trim(line.substr(colon + 1));
        if (platform::SameIgnoringCase(name, "Status")) {
          statusText = value;
          pass = false;
        } else if (platform::SameIgnoringCase(name, "Location")) {
          statusText = resources::LoadString(302);
        }
      }
      if (pass) passed += line + "\r\n";
      line.clear();
    }
    chunkStart += count;
    blockSize += static_cast<std::size_t>(count);
    if (!bodyFollows && blockSize > kMaxCgiHeaderBlock) {
      reader.lineBuffer.clear();
      CloseFile();
      SendError(502);
      return false;
    }
  }
  reader.lineBuffer.clear();
  if (!bodyFollows) fileOffset_ = chunkStart;
  if (statusText.empty())
    StartResponse(200);
  else
    WriteStatusLine(statusText);
  AppendOutput(passed);
  AppendOutput("\r\n");
  return bodyFollows;
}

void CRequestSocket::StartBody() {
  if (file >= 0) {
    // The first chunk fills the room behind the header block. The room is made large enough
    // for a small file as a whole, so that its answer goes out in one send; it is never
    // empty, also when the header block filled the buffer exactly.
    long long firstChunk =
        fileRemaining_ >= 0 ? std::min(fileRemaining_, kFirstChunk) : kFirstChunk;
    std::size_t wanted = static_cast<std::size_t>(pendingBytes) + std::max(firstChunk, 1LL);
    if (ioBuffer.size() < wanted) ioBuffer.resize(wanted);
    std::size_t room = ioBuffer.size() - pendingBytes;
    if (fileRemaining_ >= 0 && static_cast<long long>(room) > fileRemaining_) room = fileRemaining_;
    long long n =
        room > 0 ? platform::ReadAt(file, ioBuffer.data() + pendingBytes, room, fileOffset_) : 0;
    if (n > 0) {
      pendingBytes += static_cast<int>(n);
      fileOffset_ += n;
      if (fileRemaining_ >= 0) fileRemaining_ -= n;
    } else {
      CloseFile();
    }
  } else if (listing_) {
    WriteFolderListing();
  }
}

void CRequestSocket::AddContentTypeHeader() {
  const ContentTypes* types = document->GetContentTypes();
  if (!types) return;
  std::optional<std::string> type = types->Lookup(ContentTypes::ExtensionOf(request->filePath));
  if (type) AddHeader("Content-type", *type);
}

void CRequestSocket::WriteFolderListing() {
  char piece[16 * 1024];
  while (std::size_t n = listing_->Read(piece, sizeof piece)) AppendOutput({piece, n});
  listing_.reset();
}

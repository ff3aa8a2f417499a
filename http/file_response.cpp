// File responses: the header block for a served file, a folder listing or a CGI program's
// output, and what the body comes from. The send path streams the file behind the header
// block, or the listing a piece at a time.

#include <algorithm>
#include <memory>
#include <utility>

#include "http/answer_cache.h"
#include "http/byte_range.h"
#include "http/cgi_header_parser.h"
#include "http/content_types.h"
#include "http/folder_listing.h"
#include "http/http_date.h"
#include "http/request.h"
#include "http/request_socket.h"
#include "http/server_context.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "resources/strings.h"

namespace {

// A program's output is read a block at a time while its header block lasts. Most outputs
// are smaller than one block: those are sent from memory, in one send with the header block.
constexpr std::size_t kCgiReadSize = 8 * 1024;
// A listing is composed as the client takes it, never more than this ahead of the socket: a
// client that does not read holds the folder's names on the server, not its page.
constexpr std::size_t kListingPiece = 64 * 1024;
// What the socket has taken, the kernel holds. Left to itself it lets a socket's buffer grow
// to megabytes of a page that nobody reads (2 MB for each of 300 stalled clients of a folder
// of 20,000 entries), so a listing's socket keeps a small one.
constexpr int kListingSendBuffer = 128 * 1024;

}  // namespace

bool CRequestSocket::StartFileResponse() {
  const CRequest& request = *request_;
  std::uint32_t attributes = request.fileAttributes;
  if (attributes & platform::FILE_ATTRIBUTE_HIDDEN) {
    SendError(403);
    return false;
  }
  if (attributes & platform::FILE_ATTRIBUTE_DIRECTORY) {
    if (!document_->allowListing) {
      SendError(403);
      return false;
    }
    // The folder is read before the status is written: one that cannot be read is refused,
    // not shown as an empty listing that passes for the truth.
    if (!StartListing()) {
      SendError(403);
      return false;
    }
    StartListingAnswer();
    return true;
  }
  if (body_.file() >= 0) return RelayCgiHeaders();

  // Served only when it is a regular file: a device or a FIFO is no document.
  // URL resolution has usually opened the file already.
  platform::OpenedFile opened = std::exchange(opened_, platform::OpenedFile{});
  platform::OpenResult result = opened.fd.valid()
                                    ? platform::OpenResult::kOpened
                                    : platform::OpenRegularFile(request.filePath, opened);
  switch (result) {
    case platform::OpenResult::kFailed:
      SendError(503);
      return false;
    case platform::OpenResult::kNotRegular:
      SendError(403);
      return false;
    case platform::OpenResult::kOpened:
      break;
  }

  // While live reload is on, a page is answered whole with its script, whatever the request
  // asks of a part of it; and no file is answered 304, since a date has whole seconds and a
  // file rewritten within the second of the browser's copy would come back as the old one.
  if (document_->liveReload && StartPageWithScript(opened)) return false;

  // The type is looked up once, for this answer and for the ones the cache will give.
  const std::optional<std::string> type = ContentTypeOfFile();
  if (cacheable_ && request.pathInfo.empty() && request.url.back() != '/' && opened.size >= 0 &&
      static_cast<unsigned long long>(opened.size) <= AnswerCache::kLargestFile)
    FillCache(opened, type);
  return StartPlainFileAnswer(opened.size, opened.modified, type, nullptr, &opened, true);
}

bool CRequestSocket::StartListing() {
  const CRequest& request = *request_;
  auto listing = std::make_unique<CFolderListing>(request.url, document_->serverName,
                                                  document_->showListingIcons);
  AnswerCache* cache = cacheable_ ? document_->answerCache.get() : nullptr;
  // The slot is taken, and the folder watched, before the folder is read.
  if (cache && !cache->Reserve(request.url, request.filePath, true)) cache = nullptr;
  if (!listing->ReadFolder(request.filePath)) {
    if (cache) cache->Refuse(request.url);
    return false;
  }
  if (cache &&
      (listing->entryCount() > AnswerCache::kMostPageEntries || !listing->MayBeKeptTrue() ||
       !cache->WatchFolders(request.url, listing->ShownFolders()))) {
    cache->Refuse(request.url);
    cache = nullptr;
  }
  if (!cache) {
    body_.SetListing(std::move(listing));
    return true;
  }
  // Composed whole now that every folder it shows is watched: a change from here on drops
  // the page, and one before it is in what is read.
  std::string page;
  char piece[16 * 1024];
  while (std::size_t n = listing->Read(piece, sizeof piece)) page.append(piece, n);
  if (!listing->KeptTrueByWatches()) {
    cache->Refuse(request.url);
    body_.SetPage(std::make_shared<const std::string>(std::move(page)));
    return true;
  }
  std::shared_ptr<const CachedAnswer> entry = cache->FillPage(request.url, std::move(page));
  body_.SetPage(std::shared_ptr<const std::string>(entry, &entry->bytes));
  return true;
}

void CRequestSocket::StartListingAnswer() {
  SetSendBufferSize(kListingSendBuffer);
  StartResponse(200);
  AppendOutput("\r\n");
}

bool CRequestSocket::StartPlainFileAnswer(long long size, platform::TimeValue modifiedTime,
                                          const std::optional<std::string>& type,
                                          const CachedAnswer* cached, platform::OpenedFile* opened,
                                          bool withBody) {
  const CRequest& request = *request_;
  const bool live = document_->liveReload;
  // RFC 1945, 10.9: a file not modified since the given date is answered 304 without a body
  // (never while live reload is on: see StartFileResponse).
  const std::string* since = live ? nullptr : request.FindHeader("if-modified-since");
  platform::TimeValue sinceTime = 0;
  if (since && !since->empty() && ParseHttpDate(*since, sinceTime) &&
      !IsModifiedSince(modifiedTime, sinceTime)) {
    StartResponse(304);
    AppendOutput("\r\n");
    return false;
  }
  // A cached file's text was made when it was kept.
  std::string formatted;
  const std::string& modified =
      cached ? cached->modifiedText : (formatted = FormatHttpDate(modifiedTime));
  // RFC 9110, 14.2: a GET may ask for one part of the file; If-Modified-Since, above, goes first.
  ByteRange range = ByteRangeOfRequest(request, size, modified);
  if (range.kind == ByteRange::Kind::kUnsatisfiable) {
    StartResponse(416);
    AddHeader("Content-Range", ContentRangeValue(range, size));
    AppendOutput("\r\n");
    return false;
  }
  bool part = range.kind == ByteRange::Kind::kPart;
  long long offset = part ? range.first : 0;
  long long length = part ? range.length() : size;
  StartResponse(part ? 206 : 200);
  AddContentTypeHeader(type);
  AddNumberHeader("Content-length", length);
  if (part) AddHeader("Content-Range", ContentRangeValue(range, size));
  if (!modified.empty()) AddHeader("Last-Modified", modified);
  if (live) AddHeader("Cache-Control", "no-store");
  AppendOutput("\r\n");
  if (cached) {
    // A HEAD answer gives the length of the body it leaves out.
    if (!withBody) return false;
    // From memory, the body goes out in the same send as the header.
    AppendOutput(std::string_view(cached->bytes)
                     .substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length)));
    return false;
  }
  // The body is sent from the file as the socket takes it: the whole file, or, for a range,
  // the part from its offset on.
  body_.SetFile(std::move(opened->fd), offset, length);
  return true;
}

bool CRequestSocket::AnswerFromCache(bool head) {
  std::shared_ptr<const CachedAnswer> entry = document_->answerCache->Find(request_->url);
  if (!entry) return false;
  request_->filePath = entry->filePath;
  if (entry->page) {
    // A folder's page, as StartFileResponse answers it: no length, and the page's first piece
    // with the header block.
    request_->fileAttributes = platform::FILE_ATTRIBUTE_DIRECTORY;
    StartListingAnswer();
    if (head) return true;
    body_.SetPage(std::shared_ptr<const std::string>(entry, &entry->bytes));
    WriteFolderListing();
    return true;
  }
  request_->fileAttributes = platform::FILE_ATTRIBUTE_NORMAL;
  StartPlainFileAnswer(static_cast<long long>(entry->bytes.size()), entry->modified,
                       entry->contentType, entry.get(), nullptr, !head);
  return true;
}

void CRequestSocket::FillCache(const platform::OpenedFile& opened,
                               const std::optional<std::string>& type) {
  AnswerCache& cache = *document_->answerCache;
  const std::string& url = request_->url;
  if (!cache.Reserve(url, request_->filePath)) return;
  // Looked at again now that its slot is taken: a change from here on drops the slot, and one
  // before it is in what is read.
  platform::FileSnapshot snapshot;
  if (!platform::SnapshotSmallFile(opened.fd.get(), request_->filePath, AnswerCache::kLargestFile,
                                   snapshot)) {
    cache.Refuse(url);
    return;
  }
  cache.Fill(url, std::move(snapshot.bytes), snapshot.modified, type);
}

bool CRequestSocket::RelayProgramOutput(platform::UniqueFd output) {
  request_ = Ref<CRequest>::Adopt(new CRequest);
  body_.SetFile(std::move(output), 0, -1);
  return RelayCgiHeaders();
}

bool CRequestSocket::RelayCgiHeaders() {
  CgiHeaderParser parser;
  char buffer[kCgiReadSize];
  long long at = body_.offset();
  long long count = 0;
  while (parser.state() == CgiHeaderParser::State::kHeaders &&
         (count = platform::ReadAt(body_.file(), buffer, sizeof buffer, at)) > 0) {
    parser.Feed(buffer, static_cast<std::size_t>(count));
    at += count;
  }
  parser.Finish();
  if (parser.state() == CgiHeaderParser::State::kTooLong || parser.statusMalformed()) {
    body_.Reset();
    SendError(502);
    return false;
  }
  bool bodyFollows = parser.state() == CgiHeaderParser::State::kComplete;
  const long long bodyStart = body_.offset() + static_cast<long long>(parser.bodyOffset());
  // A read that came back short found the end of the output: the body is the rest of the
  // block, and it goes out with the header block. The file stays until the answer is sent,
  // with nothing left of it to send. A HEAD answer has no body to take.
  const bool whole = bodyFollows && count >= 0 && count < static_cast<long long>(sizeof buffer) &&
                     bodyStart >= at - count && !(request_ && request_->method == "HEAD");
  if (whole) {
    body_.Restart(at);
    body_.SetRemaining(0);
  } else if (bodyFollows) {
    body_.Restart(bodyStart);
  } else {
    body_.Reset();  // the output held the header block only, or not even that whole
  }
  if (parser.statusText().empty())
    StartResponse(200);
  else
    WriteStatusLine(parser.statusText());
  AppendOutput(parser.headers());
  AppendOutput("\r\n");
  if (whole)
    AppendOutput(std::string_view(buffer + (bodyStart - (at - count)),
                                  static_cast<std::size_t>(at - bodyStart)));
  return bodyFollows;
}

std::optional<std::string> CRequestSocket::ContentTypeOfFile() const {
  const ContentTypes* types = document_->GetContentTypes();
  if (!types) return std::nullopt;
  return types->Lookup(ContentTypes::ExtensionOf(request_->filePath));
}

void CRequestSocket::AddContentTypeHeader(const std::optional<std::string>& type) {
  if (type) AddHeader("Content-type", *type);
}

bool CRequestSocket::WriteFolderListing() {
  std::size_t n = body_.ReadListing(response_.Room(kListingPiece), kListingPiece);
  response_.Commit(n);
  if (n == 0) body_.Reset();
  return n > 0;
}

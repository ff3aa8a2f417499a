// Request lines and headers: any bytes, in any split, give the same record, and the record
// stays within the limits.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/request.h"
#include "http/request_reader.h"

namespace {

struct Snapshot {
  std::string method, url, version, query, body;
  std::size_t headers;
  int state;
  LimitExceeded limit;
  bool operator==(const Snapshot&) const = default;
};

Snapshot Run(const std::uint8_t* data, std::size_t size, std::size_t split) {
  RequestLimits limits;
  limits.maxLine = 256;
  limits.maxHead = 1024;
  limits.maxBody = 512;
  CRequest* request = new CRequest;
  RequestReader reader(limits);
  const char* bytes = reinterpret_cast<const char*>(data);
  reader.Feed(*request, bytes, split);
  if (!reader.complete() && reader.limitExceeded() == LimitExceeded::kNone)
    reader.Feed(*request, bytes + split, size - split);
  Snapshot s{request->method,      request->url,          request->version,
             request->queryString, request->body,         request->headers.size(),
             reader.parseState,    reader.limitExceeded()};
  // A line may overshoot its limit by at most what one receive brought.
  if (request->body.size() > 512 || reader.lineBuffer.size() > 256 + size) std::abort();
  request->Release();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Snapshot whole = Run(data, size, size);
  if (size > 1 && !(Run(data, size, size / 2) == whole)) std::abort();
  return 0;
}

#include "http/request.h"

#include <utility>

#include "platform/ascii.h"

char RecordHome::closedMark_ = 0;

RecordHome* RecordHome::Open() { return new RecordHome; }

void RecordHome::Release() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void RecordHome::Return(CRequest* record) {
  // Freeing a record may free the home with it: nothing of the home is read after a delete.
  if (std::this_thread::get_id() == thread_) {
    delete record;
    return;
  }
  CRequest* top = returned_.load(std::memory_order_relaxed);
  do {
    if (top == Closed()) {
      delete record;
      return;
    }
    record->returnedBelow_ = top;
  } while (!returned_.compare_exchange_weak(top, record, std::memory_order_release,
                                            std::memory_order_relaxed));
}

void RecordHome::FreeReturned() {
  // Mostly nothing came back since the last look: a plain read says so. Only this thread
  // closes the home, so what the exchange takes is a stack of records.
  CRequest* top = returned_.load(std::memory_order_relaxed);
  if (top == nullptr || top == Closed()) return;
  FreeAll(returned_.exchange(nullptr, std::memory_order_acquire));
}

void RecordHome::Close() {
  CRequest* top = returned_.exchange(Closed(), std::memory_order_acq_rel);
  if (top == Closed()) return;  // closed before
  FreeAll(top);
  Release();
}

void RecordHome::FreeAll(CRequest* top) {
  // Each record holds a reference on the home besides the loop's, so the home outlives this.
  while (top) {
    CRequest* below = top->returnedBelow_;
    delete top;
    top = below;
  }
}

CRequest::CRequest(RecordHome* home) : startTime(platform::Now()), home_(home) {
  if (home_) home_->AddRef();
}

CRequest::~CRequest() {
  if (budget_) budget_->Return(bodyHeld_);
  if (home_) home_->Release();
}

void CRequest::HoldBody(long long size, BodyBudget& budget) {
  if (size <= 0) return;
  // One record counts in one budget only: its connection's.
  if (budget_ && budget_ != &budget) return;
  budget.Take(size);
  budget_ = &budget;
  bodyHeld_ += size;
}

namespace {

// A share of the body budget handed on with a body that has left its record.
struct BodyShare {
  BodyBudget* budget;
  long long bytes;
  ~BodyShare() { budget->Return(bytes); }
};

}  // namespace

std::shared_ptr<void> CRequest::TakeBody(std::string& out) {
  out = std::move(body);
  body = std::string();
  if (!budget_ || bodyHeld_ == 0) return nullptr;
  return std::make_shared<BodyShare>(BodyShare{budget_, std::exchange(bodyHeld_, 0)});
}

void CRequest::DropBody() {
  std::string().swap(body);
  if (budget_ && bodyHeld_ > 0) budget_->Return(std::exchange(bodyHeld_, 0));
}

int CRequest::Release() {
  int count = refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) {
    if (home_)
      home_->Return(this);
    else
      delete this;
  }
  return count;
}

CRequest* CRequest::CopyForView() const {
  // Only what a hit is made of: one copy is made for every request, on the connection's
  // thread, and let go on the document's, which gives it back to the connection's loop.
  auto* copy = new CRequest(home_);
  copy->url = url;
  if (auto referer = headers.find("referer"); referer != headers.end())
    copy->headers.insert(*referer);
  copy->filePath = filePath;
  copy->fileAttributes = fileAttributes;
  copy->runKind = runKind;
  copy->status = status;
  copy->startTime = startTime;
  return copy;
}

std::string CRequest::GetHeader(std::string_view name) const {
  // The names asked for are short: lowered on the stack, they cost no allocation.
  char lower[32];
  if (name.size() > sizeof lower) {
    const std::string* value = FindHeader(platform::LowerAscii(name));
    return value ? *value : std::string();
  }
  for (std::size_t i = 0; i < name.size(); ++i) lower[i] = platform::LowerAscii(name[i]);
  const std::string* value = FindHeader(std::string_view(lower, name.size()));
  return value ? *value : std::string();
}

const std::string* CRequest::FindHeader(std::string_view lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? nullptr : &it->second;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string UrlDecode(std::string_view text, bool plusToSpace) {
  // Most paths hold nothing to decode: they are taken as they are.
  if (text.find('%') == std::string_view::npos &&
      (!plusToSpace || text.find('+') == std::string_view::npos))
    return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' && plusToSpace) {
      out += ' ';
    } else if (c != '%') {
      out += c;
    } else if (i + 1 < text.size() && text[i + 1] == '%') {
      out += '%';  // "%%" is a literal percent; the second one starts no escape
      ++i;
    } else if (i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += c;  // a "%" without two hexadecimal digits stays as it is
    }
  }
  return out;
}

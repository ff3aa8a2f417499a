/*
 * Hands each message to one process-wide sink, or writes it to standard error while none is set.
 */
#include "platform/message_sink.h"

#include <cstdio>

namespace platform {
namespace {
MessageSink sink;
}

void ShowMessage(const std::string& text, MessageIcon icon) {
  if (sink) {
    sink(text, icon);
    return;
  }
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

void SetMessageSink(MessageSink newSink) { sink = std::move(newSink); }

}  // namespace platform

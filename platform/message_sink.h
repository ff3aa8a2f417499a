#pragma once

// Messages to the user. The desktop shows them as message boxes; without a display the same
// text goes to standard error, followed by a newline.

#include <functional>
#include <string>

namespace platform {

enum class MessageIcon { kError, kWarning, kInformation };

// The sink adds the application's caption of its own.
using MessageSink = std::function<void(const std::string& text, MessageIcon icon)>;

void ShowMessage(const std::string& text, MessageIcon icon = MessageIcon::kError);
// Replaces the sink (an empty function restores standard error).
void SetMessageSink(MessageSink sink);

}  // namespace platform

// The status line as seen from code that may run on any thread. A window installs a sink that
// delivers captions to its label; with no sink installed, captions go nowhere.
#pragma once

#include <functional>
#include <string>

namespace quillmere {

using StatusSink = std::function<void(const std::string& caption)>;

void InstallStatusSink(StatusSink sink);
// Hands `caption` to the installed sink, on the calling thread; the sink keeps the order.
void SetStatusCaption(const std::string& caption);

}  // namespace quillmere

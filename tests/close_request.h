// A window manager's close request, sent to a window of another program. Kept apart from the
// tests themselves: Xlib's macros clash with ordinary C++ names.
#pragma once

#include <string>

namespace quillmere::testing {

// Sends WM_DELETE_WINDOW to `window` on `display`. False when the display cannot be opened.
bool SendCloseRequest(const std::string& display, unsigned long window);

}  // namespace quillmere::testing

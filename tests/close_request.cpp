/*
 * Builds the WM_PROTOCOLS client message by hand and sends it straight to the window, over an X
 * connection opened and closed within the call.
 */
#include "tests/close_request.h"

#include <X11/Xlib.h>

namespace quillmere::testing {

// True does not mean the window has closed; the caller must wait for that itself.
bool SendCloseRequest(const std::string& display, unsigned long window) {
  ::Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(x, window, False, NoEventMask, &event);
  XCloseDisplay(x);  // flushes the request out
  return true;
}

}  // namespace quillmere::testing

/*
 * Sends a close request to an X window, as a window manager's close button does, over a display
 * connection that is opened for the one event and then closed.
 */
#include "support/x_window.h"

#include <X11/Xlib.h>

namespace orvane::test {

bool request_window_close(const std::string& display, const std::string& id) {
  ::Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  // std::stoul throws on an id that is not a number.
  event.xclient.window = std::stoul(id);
  event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // The result of XSendEvent is not checked, so true only means the display opened.
  XSendEvent(x, event.xclient.window, False, NoEventMask, &event);
  // XFlush pushes the queued event to the server before the connection closes.
  XFlush(x);
  XCloseDisplay(x);
  return true;
}

}  // namespace orvane::test

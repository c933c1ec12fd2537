#pragma once
// Xlib reports protocol errors through one process-wide handler, which by default (and in GDK's) ends
// the process. The X11 facilities that expect errors on their own connections (a grab another client
// holds, a window that went away) register those connections here: their errors are recorded for the
// caller to take, every other error goes on to the handler installed before.

#include <X11/Xlib.h>

namespace os::x11 {

// Records the errors of this connection from now on (puts the chaining handler in front, where another
// has replaced it since).
void watch_errors(Display* dpy);
void unwatch_errors(Display* dpy);
// The error code of the first error recorded on the connection since the last take (0: none), and
// forgets it. Call it after XSync, which makes the server report every earlier request's error.
int take_error(Display* dpy);

}  // namespace os::x11

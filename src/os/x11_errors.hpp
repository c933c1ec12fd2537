#pragma once
// Xlib reports protocol errors through one process-wide handler, which by default (and in GDK's) ends
// the process. The X11 facilities that expect errors on their own connections (a screen that cannot be
// read, a shared memory segment the server will not attach) register those connections here: their
// errors are recorded for the caller to take, every other error goes on to the handler installed before.
// While a GDK error trap is pushed GDK's handler stands in front of this one and drops them; where that
// matters, a checked request on the connection's XCB side answers its own error (the shortcuts' grabs).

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

#pragma once
// Where command bodies run. The GTK main thread never runs one: "inline" commands go to one serial
// command thread (one at a time, in arrival order), tasks to a pool that grows while all its workers
// are busy, because blocking bodies (a meeting start, an analysis) can hold a worker for minutes.
// Both own their threads: an idle pool worker retires after a while and is joined by the next post, and
// shutdown() joins the rest; so does the end of a test program. The app's own end does not: lib::run
// leaves with _Exit once the main loop has ended, since a body may be waiting for that loop or for minutes
// of network, and nobody waits for its answer any more.

#include <functional>

namespace exec {

void post_serial(std::function<void()> job);
void post_pool(std::function<void()> job);
// Whether a job posted to the serial thread is queued or under way: a call answered without that thread
// must not overtake one posted before it.
bool serial_busy();

// Lets the jobs under way finish, drops the queued ones and joins every thread. A later post starts new
// threads. Runs by itself when a process ends through exit() (tests), not at the app's _Exit.
void shutdown();
// Pool workers not yet joined (busy, idle or retired): tests.
int pool_threads();

}  // namespace exec

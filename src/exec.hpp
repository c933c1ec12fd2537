#pragma once
// Where command bodies run. The GTK main thread never runs one: "inline" commands go to one serial
// command thread (one at a time, in arrival order), tasks to a pool that grows while all its workers
// are busy, because blocking bodies (a meeting start, an analysis) can hold a worker for minutes.

#include <functional>

namespace exec {

void post_serial(std::function<void()> job);
void post_pool(std::function<void()> job);

}  // namespace exec

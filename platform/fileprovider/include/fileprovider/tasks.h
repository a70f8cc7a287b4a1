#pragma once

#include <functional>

namespace fileprovider::tasks {

// Runs a job on the shared pool of the process and returns at once. Jobs must
// not wait for other jobs (the pool is of fixed size): fan-out work lets its
// last child finish the group instead of a parent that waits.
void spawn(std::function<void()> job);

// Number of worker threads of the shared pool.
unsigned pool_size();

}  // namespace fileprovider::tasks

#pragma once
// Runs independent tasks on several threads and reports their ends in the
// order of the tasks, so that what is printed does not depend on which
// thread was faster.

#include <cstddef>
#include <functional>

namespace vorblin {

// Calls task(i) for every i in 0..count-1, at most `threads` at a time (one:
// all on the calling thread, in order). inOrder(i) runs on the calling thread
// once tasks 0..i have all ended, for each i in increasing order. Tasks must
// not throw.
void RunTasksInOrder(std::size_t count, int threads, const std::function<void(std::size_t)>& task,
                     const std::function<void(std::size_t)>& inOrder);

}  // namespace vorblin

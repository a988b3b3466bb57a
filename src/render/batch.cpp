/*
 * Workers claim task indexes from a shared counter and flag each as done, while the calling thread
 * waits on the flags in index order; one mutex guards both.
 */
#include "render/batch.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace vorblin {

void RunTasksInOrder(std::size_t count, int threads, const std::function<void(std::size_t)>& task,
                     const std::function<void(std::size_t)>& inOrder) {
  if (threads <= 1 || count <= 1) {
    for (std::size_t i = 0; i < count; ++i) {
      task(i);
      inOrder(i);
    }
    return;
  }
  std::mutex mutex;
  std::condition_variable ended;
  std::vector<char> done(count, 0);
  std::size_t next = 0;  // the next task to start, under `mutex`

  const auto worker = [&] {
    for (;;) {
      std::size_t i;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (next >= count) return;
        i = next++;
      }
      task(i);
      {
        std::lock_guard<std::mutex> lock(mutex);
        done[i] = 1;
      }
      // One wake-up is enough, as only the calling thread waits.
      ended.notify_one();
    }
  };
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(threads), count);
  std::vector<std::thread> pool;
  pool.reserve(n);
  for (std::size_t t = 0; t < n; ++t) pool.emplace_back(worker);

  for (std::size_t reported = 0; reported < count; ++reported) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      // If task 2 ends first, the wake-up finds done[0] still 0 and the wait goes on; done[2]
      // stays set for its turn.
      ended.wait(lock, [&] { return done[reported] != 0; });
    }
    inOrder(reported);
  }
  // Workers use this function's locals by reference, so they must end before it returns.
  for (std::thread& t : pool) t.join();
}

}  // namespace vorblin

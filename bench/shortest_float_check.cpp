// Compares WriteShortest with std::to_chars on every one of the 2^32 float
// bit patterns and reports the first differences. Run by hand after a change
// to the formatter or a new compiler or library version (some minutes):
//
//   vorblin-shortest-float-check [threads]
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "render/shortest_float.h"

// Each worker walks its own residue class of the bit patterns, so together they visit every
// pattern exactly once. They share only the mismatch count, which one mutex guards along with the
// printing. The exit status is 0 when all texts agree, 1 on a difference and 2 on a bad thread
// count.
int main(int argc, char** argv) {
  const unsigned threads = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 1u;
  // A non-numeric argument reads as 0 and a negative one wraps to a huge unsigned value, so both
  // end here.
  if (threads < 1 || threads > 64) {
    std::fprintf(stderr, "usage: %s [threads 1..64]\n", argv[0]);
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  std::mutex lock;
  std::uint64_t mismatches = 0;
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      // The counter needs 64 bits: a 32-bit one would wrap and never pass 0xffffffff. With 4
      // threads, worker 1 takes 1, 5, 9 and so on up to 0xfffffffd.
      for (std::uint64_t bits = t; bits <= 0xffffffffu; bits += threads) {
        const auto pattern = static_cast<std::uint32_t>(bits);
        float v;
        std::memcpy(&v, &pattern, sizeof v);
        char expected[64], actual[64];
        char* const expectedEnd = std::to_chars(expected, expected + sizeof expected, v).ptr;
        char* const actualEnd = vorblin::WriteShortest(actual, v);
        const auto expectedLength = static_cast<std::size_t>(expectedEnd - expected);
        // Lengths are compared first, as to_chars writes no terminating zero.
        if (expectedLength != static_cast<std::size_t>(actualEnd - actual) ||
            std::memcmp(expected, actual, expectedLength) != 0) {
          std::lock_guard<std::mutex> guard(lock);
          // Counting goes on after the twentieth report, so the total stays complete.
          if (++mismatches <= 20)
            std::printf("0x%08x: to_chars %.*s, WriteShortest %.*s\n", pattern, static_cast<int>(expectedLength),
                        expected, static_cast<int>(actualEnd - actual), actual);
          std::fflush(stdout);
        }
      }
    });
  }
  // Once all workers are joined, the count can be read without the lock.
  for (auto& w : workers) w.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%llu of 4294967296 float patterns differ; %.0f s with %u thread(s)\n",
              static_cast<unsigned long long>(mismatches), seconds, threads);
  return mismatches == 0 ? 0 : 1;
}

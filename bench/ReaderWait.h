// The longest single wait of a thread that takes a lock for reading in a
// loop while work runs: what a hold of that lock costs its readers.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "thread/LockTrace.h"
#include "thread/Semaphore.h"

template <typename F> double longestReaderWaitUs(Semaphore &lock, F work) {
  std::atomic<bool> done{false};
  double longest = 0;
  std::thread reader([&] {
    while (!done.load()) {
      const auto t0 = std::chrono::steady_clock::now();
      READ_LOCK(lock, "bench reader");
      RELEASE_LOCK(lock, "bench reader");
      const double us = std::chrono::duration<double, std::micro>(
                            std::chrono::steady_clock::now() - t0)
                            .count();
      longest = std::max(longest, us);
    }
  });
  work();
  done = true;
  reader.join();
  return longest;
}

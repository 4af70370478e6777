#include "Threads.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace imaging {

int32_t UsefulThreads(int32_t Limit) {
  // hardware_concurrency may answer 0 when it cannot tell: one thread then.
  const unsigned Cores = std::thread::hardware_concurrency();
  return static_cast<int32_t>(std::clamp<int64_t>(Cores, 1, std::max<int32_t>(Limit, 1)));
}

void ForRowBands(int32_t Count, int32_t Bands, const std::function<void(int32_t, int32_t, int32_t)>& Body) {
  if (Count <= 0) return;
  Bands = std::clamp(Bands, 1, Count);
  if (Bands == 1) {
    Body(0, 0, Count);
    return;
  }
  std::exception_ptr Error;
  std::mutex ErrorLock;
  auto Run = [&](int32_t B) {
    try {
      Body(B, BandStart(Count, Bands, B), BandStart(Count, Bands, B + 1));
    } catch (...) {
      const std::lock_guard<std::mutex> Hold(ErrorLock);
      if (!Error) Error = std::current_exception();
    }
  };
  std::vector<std::thread> Workers;
  Workers.reserve(static_cast<size_t>(Bands - 1));
  std::vector<int32_t> Inline;  // bands no thread could be started for
  for (int32_t B = 1; B < Bands; ++B) {
    try {
      Workers.emplace_back(Run, B);
    } catch (const std::system_error&) {
      Inline.push_back(B);
    }
  }
  Run(0);
  for (int32_t B : Inline) Run(B);
  for (std::thread& T : Workers) T.join();
  if (Error) std::rethrow_exception(Error);
}

}  // namespace imaging

#include "Threads.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Memory.h"

namespace imaging {

int32_t UsefulThreads(int32_t Limit) {
  // hardware_concurrency may answer 0 when it cannot tell: one thread then.
  const unsigned Cores = std::thread::hardware_concurrency();
  return static_cast<int32_t>(std::clamp<int64_t>(Cores, 1, std::max<int32_t>(Limit, 1)));
}

namespace {

// One call of ForRowBands: its bands are taken one at a time by whoever is
// free, the calling thread included, so a call never waits for a worker that
// is busy elsewhere (a call made from inside a band, or from many threads at
// once, always finishes on its own thread if need be).
struct TBandJob {
  const std::function<void(int32_t, int32_t, int32_t)>* Body = nullptr;
  int32_t Count = 0;
  int32_t Bands = 0;
  // The operation's budget: bands on a worker allocate against it too.
  TMemoryBudget* Budget = nullptr;
  std::atomic<int32_t> Next{0};
  std::mutex Lock;
  std::condition_variable AllDone;
  int32_t Done = 0;
  std::exception_ptr Error;

  // Runs bands until none is left to take.
  void RunBands() {
    for (int32_t B = Next.fetch_add(1); B < Bands; B = Next.fetch_add(1)) {
      std::exception_ptr Failure;
      try {
        (*Body)(B, BandStart(Count, Bands, B), BandStart(Count, Bands, B + 1));
      } catch (...) {
        Failure = std::current_exception();
      }
      std::lock_guard<std::mutex> Guard(Lock);
      if (Failure && !Error) Error = Failure;
      if (++Done == Bands) AllDone.notify_all();
    }
  }
};

// The process's worker threads, started on first use and kept: a band costs
// a queue entry, not a thread start. One worker fewer than there are cores,
// since every caller works on its own bands too.
class TWorkerPool {
 public:
  static TWorkerPool& Instance() {
    // Never destroyed: workers may still be asleep in it while the process
    // ends, and a static image's destructor may still split rows.
    static TWorkerPool* Pool = new TWorkerPool;
    return *Pool;
  }

  int32_t Workers() const { return static_cast<int32_t>(FThreads.size()); }

  // Offers Job to up to Helpers idle workers.
  void Offer(const std::shared_ptr<TBandJob>& Job, int32_t Helpers) {
    {
      std::lock_guard<std::mutex> Guard(FLock);
      for (int32_t I = 0; I < Helpers; ++I) FQueue.push_back(Job);
    }
    if (Helpers == 1)
      FWake.notify_one();
    else
      FWake.notify_all();
  }

 private:
  TWorkerPool() {
    const int32_t Count = UsefulThreads(256) - 1;
    for (int32_t I = 0; I < Count; ++I) {
      try {
        FThreads.emplace_back([this] { Work(); });
        FThreads.back().detach();
      } catch (const std::system_error&) {
        break;  // fewer workers; callers do the rest themselves
      }
    }
  }

  void Work() {
    for (;;) {
      std::shared_ptr<TBandJob> Job;
      {
        std::unique_lock<std::mutex> Guard(FLock);
        FWake.wait(Guard, [this] { return !FQueue.empty(); });
        Job = std::move(FQueue.front());
        FQueue.pop_front();
      }
      TMemoryBudgetScope Budget(Job->Budget);
      Job->RunBands();
    }
  }

  std::mutex FLock;
  std::condition_variable FWake;
  std::deque<std::shared_ptr<TBandJob>> FQueue;
  std::vector<std::thread> FThreads;
};

}  // namespace

void ForRowBands(int32_t Count, int32_t Bands, const std::function<void(int32_t, int32_t, int32_t)>& Body) {
  if (Count <= 0) return;
  Bands = std::clamp(Bands, 1, Count);
  if (Bands == 1) {
    Body(0, 0, Count);
    return;
  }
  auto Job = std::make_shared<TBandJob>();
  Job->Body = &Body;
  Job->Count = Count;
  Job->Bands = Bands;
  Job->Budget = CurrentMemoryBudget();
  TWorkerPool& Pool = TWorkerPool::Instance();
  Pool.Offer(Job, std::min(Bands - 1, Pool.Workers()));
  Job->RunBands();
  std::unique_lock<std::mutex> Guard(Job->Lock);
  Job->AllDone.wait(Guard, [&] { return Job->Done == Job->Bands; });
  if (Job->Error) std::rethrow_exception(Job->Error);
}

}  // namespace imaging

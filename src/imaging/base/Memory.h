// Pixel memory and the budget it is counted against. Every image block comes
// from GetMemory; while an operation's budget is in force on a thread, each
// block is counted until it is released, and a request that would take the
// count above the limit is refused before anything is allocated. One budget
// may serve many threads at once (a command's workers, the row bands of one
// conversion): its count is shared.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace imaging {

void* GetMemory(size_t Size);         // malloc that raises EImagingError on failure
void* GetMemoryZeroed(size_t Size);   // calloc that raises EImagingError on failure
void ReleaseMemory(void* P);          // free when not null

// Owns a block from GetMemory until released or handed over.
struct TMemoryDeleter {
  void operator()(void* P) const { ReleaseMemory(P); }
};
using TMemoryBlock = std::unique_ptr<void, TMemoryDeleter>;

// ---------------------------------------------------------------------------
// Read budget
//
// One set of limits for every reader: a file header can claim any size, so
// each reader checks what it is about to allocate (the decoded images and its
// own large buffers) against these before allocating anything, in 64 bits
// that saturate instead of wrapping. These are the defaults every new budget
// starts from; the fuzz targets lower them.
struct TReadBudget {
  int64_t MaxPixelMemory = int64_t(1) << 30;  // bytes of pixel memory for one operation
  int64_t MaxImageCount = 65536;              // subimages in one file
};
TReadBudget& ReadBudget();

// The pixel memory one operation holds, and its limits. Thread-safe: any
// number of threads may allocate, release and check against one budget.
class TMemoryBudget {
 public:
  explicit TMemoryBudget(int64_t Limit, int64_t MaxImageCount = ReadBudget().MaxImageCount);
  TMemoryBudget(const TMemoryBudget&) = delete;
  TMemoryBudget& operator=(const TMemoryBudget&) = delete;

  int64_t Limit() const { return FLimit; }
  int64_t MaxImageCount() const { return FMaxImageCount; }
  int64_t InUse() const { return FInUse.load(std::memory_order_relaxed); }
  // Raises EImagingError when Bytes more would not fit. Purpose names what
  // they are for.
  void Check(int64_t Bytes, const std::string& Purpose) const;
  // Takes Bytes from the budget for a block about to be allocated, raising as
  // Check does; the check and the count are one step, so two threads can
  // never both take the last bytes.
  void Charge(int64_t Bytes, const std::string& Purpose);
  // Gives back what Charge took for a block that was never made.
  void Uncharge(int64_t Bytes) { FInUse.fetch_sub(Bytes, std::memory_order_relaxed); }
  // Notes the block Charge was for, so that its release gives the bytes back.
  void Record(const void* Block, int64_t Bytes);
  // Counts a block that exists already (an image the operation works on);
  // a block counted already is not counted twice.
  void Hold(const void* Block, int64_t Bytes);
  // Gives back the bytes of a block this budget counted; false when it did
  // not count it.
  bool Release(const void* Block);

 private:
  const int64_t FLimit;
  const int64_t FMaxImageCount;
  std::atomic<int64_t> FInUse{0};
  std::mutex FLock;
  std::unordered_map<const void*, int64_t> FCounted;
};

// The budget in force on the calling thread; null outside any operation.
TMemoryBudget* CurrentMemoryBudget();

// Puts a budget in force on the calling thread for the life of the scope.
// Given a limit, a scope opened while no budget is in force makes a budget of
// its own (the operation's), and one opened inside another operation joins
// that operation's budget. Given a budget, the scope puts that one in force,
// so a worker thread counts against the budget of the operation it works for.
class TMemoryBudgetScope {
 public:
  explicit TMemoryBudgetScope(int64_t Limit);
  explicit TMemoryBudgetScope(TMemoryBudget* Shared);
  ~TMemoryBudgetScope();
  TMemoryBudgetScope(const TMemoryBudgetScope&) = delete;
  TMemoryBudgetScope& operator=(const TMemoryBudgetScope&) = delete;

  TMemoryBudget* Budget() const { return FBudget; }
  // Counts a block that exists already until it is released or the
  // operation ends.
  void Hold(const void* Block, int64_t Bytes);

 private:
  std::unique_ptr<TMemoryBudget> FOwned;
  TMemoryBudget* FBudget = nullptr;
  TMemoryBudget* FPrevious = nullptr;
};

bool MemoryBudgetActive();
// Bytes counted now; 0 outside any operation.
int64_t MemoryBudgetInUse();
// The pixel memory limit in force: the operation's, else the default.
int64_t MemoryBudgetLimit();
// The subimage limit in force: the operation's, else the default.
int64_t ImageCountLimit();
// Raises EImagingError when Bytes more would not fit the budget in force
// (nothing happens outside an operation). Purpose names what they are for.
void CheckMemoryBudget(int64_t Bytes, const std::string& Purpose = "Pixel memory");

}  // namespace imaging

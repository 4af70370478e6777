#include "Memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Utility.h"

namespace imaging {

namespace {

// Image-sized blocks come straight from the kernel, and the last two released
// are kept for the next requests they fit. No transparent huge pages are asked
// for: they cut the page faults of a first touch, but on virtual machines
// that hand free 2 MiB blocks back to the host each huge page costs a host
// fault, and a 4096x4096 DDS-to-PAM conversion measured 0.16-0.46 s with
// them against a steady 0.19-0.21 s without.
// Such blocks are few, so a locked table telling them apart on release is
// cheap; the counter keeps the lock away from the many small releases.
// Under AddressSanitizer every block stays on its heap, where overruns are caught.
#if defined(__SANITIZE_ADDRESS__)
#define IMAGING_LARGE_BLOCKS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define IMAGING_LARGE_BLOCKS 0
#endif
#endif
#ifndef IMAGING_LARGE_BLOCKS
#define IMAGING_LARGE_BLOCKS 1
#endif
constexpr size_t LargeBlockBytes = IMAGING_LARGE_BLOCKS ? size_t(8) << 20 : SIZE_MAX;

struct TLargeBlocks {
  std::mutex Lock;
  std::unordered_map<void*, size_t> Sizes;
  std::atomic<size_t> Live{0};
  // The last released blocks, kept for the next requests they can hold: an
  // operation repeated on images of one size (a copy converted for every
  // repaint, source and result of two sizes) then reuses its pages instead
  // of faulting fresh ones in every time. Spares only ever hold what was
  // live before, so they never raise the peak.
  static constexpr int SpareSlots = 2;
  void* Spare[SpareSlots] = {};
  size_t SpareSize[SpareSlots] = {};
};

TLargeBlocks& LargeBlocks() {
  static TLargeBlocks* Blocks = new TLargeBlocks;  // outlives every static image
  return *Blocks;
}

// Zero-filled when Zeroed; null on failure.
void* MapLargeBlock(size_t Size, bool Zeroed) {
  TLargeBlocks& B = LargeBlocks();
  void* Stale[TLargeBlocks::SpareSlots] = {};
  size_t StaleSize[TLargeBlocks::SpareSlots] = {};
  {
    std::lock_guard<std::mutex> Guard(B.Lock);
    // Reused only without waste: the smallest spare that holds the request
    // and is at most twice its size.
    int Best = -1;
    for (int I = 0; I < TLargeBlocks::SpareSlots; ++I)
      if (B.Spare[I] != nullptr && Size <= B.SpareSize[I] && Size >= B.SpareSize[I] / 2 &&
          (Best < 0 || B.SpareSize[I] < B.SpareSize[Best]))
        Best = I;
    if (Best >= 0) {
      void* P = B.Spare[Best];
      B.Sizes.emplace(P, B.SpareSize[Best]);
      B.Spare[Best] = nullptr;
      B.Live.fetch_add(1, std::memory_order_relaxed);
      if (Zeroed) std::memset(P, 0, Size);
      return P;
    }
    // Otherwise the spares go before the new block is made, so that they
    // and it never count together.
    for (int I = 0; I < TLargeBlocks::SpareSlots; ++I) {
      Stale[I] = B.Spare[I];
      StaleSize[I] = B.SpareSize[I];
      B.Spare[I] = nullptr;
    }
  }
  for (int I = 0; I < TLargeBlocks::SpareSlots; ++I)
    if (Stale[I] != nullptr) munmap(Stale[I], StaleSize[I]);
  void* P = mmap(nullptr, Size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (P == MAP_FAILED) return nullptr;
  try {
    std::lock_guard<std::mutex> Guard(B.Lock);
    B.Sizes.emplace(P, Size);
  } catch (...) {
    munmap(P, Size);
    return nullptr;
  }
  B.Live.fetch_add(1, std::memory_order_relaxed);
  return P;
}

// True when P was a large block (now kept as a spare or unmapped).
bool UnmapLargeBlock(void* P) {
  TLargeBlocks& B = LargeBlocks();
  if (B.Live.load(std::memory_order_relaxed) == 0) return false;
  void* Unmap = nullptr;
  size_t UnmapSize = 0;
  {
    std::lock_guard<std::mutex> Guard(B.Lock);
    auto It = B.Sizes.find(P);
    if (It == B.Sizes.end()) return false;
    const size_t Size = It->second;
    B.Sizes.erase(It);
    B.Live.fetch_sub(1, std::memory_order_relaxed);
    // A free slot takes it; otherwise the largest blocks stay spare.
    int Slot = 0;
    for (int I = 0; I < TLargeBlocks::SpareSlots; ++I) {
      if (B.Spare[I] == nullptr) {
        Slot = I;
        break;
      }
      if (B.SpareSize[I] < B.SpareSize[Slot]) Slot = I;
    }
    if (B.Spare[Slot] == nullptr || Size > B.SpareSize[Slot]) {
      Unmap = B.Spare[Slot];
      UnmapSize = B.SpareSize[Slot];
      B.Spare[Slot] = P;
      B.SpareSize[Slot] = Size;
    } else {
      Unmap = P;
      UnmapSize = Size;
    }
  }
  if (Unmap != nullptr) munmap(Unmap, UnmapSize);
  return true;
}

void* Allocate(size_t Size, bool Zeroed) {
  TMemoryBudget* Budget = CurrentMemoryBudget();
  const int64_t Bytes = static_cast<int64_t>(std::min<size_t>(Size, INT64_MAX));
  if (Budget != nullptr) Budget->Charge(Bytes, "Pixel memory");
  void* P = Size >= LargeBlockBytes ? MapLargeBlock(Size, Zeroed) : nullptr;
  if (!P) P = Zeroed ? std::calloc(Size ? Size : 1, 1) : std::malloc(Size ? Size : 1);
  if (!P) {
    if (Budget != nullptr) Budget->Uncharge(Bytes);
    throw EImagingError("Out of memory");
  }
  if (Budget != nullptr) Budget->Record(P, Bytes);
  return P;
}

}  // namespace

void* GetMemory(size_t Size) { return Allocate(Size, false); }

void* GetMemoryZeroed(size_t Size) { return Allocate(Size, true); }

void ReleaseMemory(void* P) {
  if (!P) return;
  if (TMemoryBudget* Budget = CurrentMemoryBudget()) Budget->Release(P);
  if (!UnmapLargeBlock(P)) std::free(P);
}

// ---------------------------------------------------------------------------
// Budgets

TReadBudget& ReadBudget() {
  static TReadBudget Budget;
  return Budget;
}

namespace {

thread_local TMemoryBudget* GCurrentBudget = nullptr;

[[noreturn]] void RaiseOverBudget(const std::string& Purpose, int64_t Bytes, int64_t InUse, int64_t Limit) {
  RaiseImageError("%s of %d bytes would bring this operation to %d bytes, more than the limit of %d bytes.",
                  {Purpose, Bytes, InUse > INT64_MAX - Bytes ? INT64_MAX : InUse + Bytes, Limit});
}

}  // namespace

TMemoryBudget::TMemoryBudget(int64_t Limit, int64_t MaxImageCount) : FLimit(Limit), FMaxImageCount(MaxImageCount) {}

void TMemoryBudget::Check(int64_t Bytes, const std::string& Purpose) const {
  const int64_t InUse = FInUse.load(std::memory_order_relaxed);
  if (Bytes > FLimit - InUse) RaiseOverBudget(Purpose, Bytes, InUse, FLimit);
}

void TMemoryBudget::Charge(int64_t Bytes, const std::string& Purpose) {
  int64_t InUse = FInUse.load(std::memory_order_relaxed);
  do {
    if (Bytes > FLimit - InUse) RaiseOverBudget(Purpose, Bytes, InUse, FLimit);
  } while (!FInUse.compare_exchange_weak(InUse, InUse + Bytes, std::memory_order_relaxed));
}

void TMemoryBudget::Record(const void* Block, int64_t Bytes) {
  std::lock_guard<std::mutex> Guard(FLock);
  auto [It, Inserted] = FCounted.emplace(Block, Bytes);
  if (!Inserted) {
    // An address counted before and freed where this budget did not see it
    // (another thread, after its operation) is the new block now.
    FInUse.fetch_sub(It->second, std::memory_order_relaxed);
    It->second = Bytes;
  }
}

void TMemoryBudget::Hold(const void* Block, int64_t Bytes) {
  if (Block == nullptr || Bytes <= 0) return;
  std::lock_guard<std::mutex> Guard(FLock);
  if (FCounted.emplace(Block, Bytes).second) FInUse.fetch_add(Bytes, std::memory_order_relaxed);
}

bool TMemoryBudget::Release(const void* Block) {
  std::lock_guard<std::mutex> Guard(FLock);
  auto It = FCounted.find(Block);
  if (It == FCounted.end()) return false;
  FInUse.fetch_sub(It->second, std::memory_order_relaxed);
  FCounted.erase(It);
  return true;
}

TMemoryBudget* CurrentMemoryBudget() { return GCurrentBudget; }

TMemoryBudgetScope::TMemoryBudgetScope(int64_t Limit) : FPrevious(GCurrentBudget) {
  if (FPrevious == nullptr) {
    FOwned = std::make_unique<TMemoryBudget>(Limit);
    GCurrentBudget = FOwned.get();
  }
  FBudget = GCurrentBudget;
}

TMemoryBudgetScope::TMemoryBudgetScope(TMemoryBudget* Shared) : FBudget(Shared), FPrevious(GCurrentBudget) {
  GCurrentBudget = Shared;
}

TMemoryBudgetScope::~TMemoryBudgetScope() { GCurrentBudget = FPrevious; }

void TMemoryBudgetScope::Hold(const void* Block, int64_t Bytes) {
  if (FBudget != nullptr) FBudget->Hold(Block, Bytes);
}

bool MemoryBudgetActive() { return GCurrentBudget != nullptr; }

int64_t MemoryBudgetInUse() { return GCurrentBudget != nullptr ? GCurrentBudget->InUse() : 0; }

int64_t MemoryBudgetLimit() {
  return GCurrentBudget != nullptr ? GCurrentBudget->Limit() : ReadBudget().MaxPixelMemory;
}

int64_t ImageCountLimit() {
  return GCurrentBudget != nullptr ? GCurrentBudget->MaxImageCount() : ReadBudget().MaxImageCount;
}

void CheckMemoryBudget(int64_t Bytes, const std::string& Purpose) {
  if (GCurrentBudget != nullptr) GCurrentBudget->Check(Bytes, Purpose);
}

}  // namespace imaging

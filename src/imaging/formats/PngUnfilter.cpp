// Unfiltering the rows of a frame inflated whole, on one thread or split
// down the middle over two.
#include "PngUnfilter.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "Png.h"
#include "PngFilters.h"
#include "Threads.h"

namespace imaging {

namespace {

// Below this many bytes a frame is unfiltered on one thread: the hand-over
// per row would cost more than the second core gives.
constexpr int64_t SplitFrameBytes = int64_t(1) << 20;
// Each part of a row should be long enough to outweigh one hand-over.
constexpr int64_t SplitRowBytes = 2048;
// The right parts waiting in the ring, in bytes at most (at least 2 rows).
constexpr int64_t RingBytes = int64_t(1) << 20;

// Row Y's stored bytes (filter type, then R bytes) start at (R + 1) * Y and
// its place at R * Y, so the place of a row covers the end of the row above
// as stored. The rows go down in order; Up, the commonest filter, unfilters
// on the way down.
void UnfilterPart(uint8_t Type, uint8_t* Row, const uint8_t* Stored, const uint8_t* Prev, int64_t Begin,
                  int64_t End, int32_t Bpp, const TReorderPixels& Reorder) {
  if (Type == 2) {
    // The row above is in memory order already, so this one goes into it
    // before the sums. Stored may lie after Row + Begin: UnfilterUp reads
    // each byte before it stores over it.
    Reorder(const_cast<uint8_t*>(Stored), End - Begin);
    UnfilterUp(Row + Begin, Stored, Prev + Begin, End - Begin);
  } else {
    std::memmove(Row + Begin, Stored, size_t(End - Begin));
    Reorder(Row + Begin, End - Begin);
    UnfilterRowFrom(Type, Row, Prev, Begin, End, Bpp);
  }
}

void UnfilterSerially(uint8_t* Bits, int64_t R, int32_t Height, int32_t Bpp, const TReorderPixels& Reorder) {
  std::vector<uint8_t> ZeroRow(size_t(R), 0);
  for (int32_t Y = 0; Y < Height; ++Y) {
    uint8_t* Stored = Bits + (R + 1) * Y;
    uint8_t* Row = Bits + R * Y;
    const uint8_t* Prev = Y == 0 ? ZeroRow.data() : Row - R;
    if (Stored[0] > 4) UnfilterRow(Stored[0], Row, Prev, R, Bpp);  // raises
    UnfilterPart(Stored[0], Row, Stored + 1, Prev, 0, R, Bpp, Reorder);
  }
}

// Two threads over one frame. The left thread moves down and unfilters the
// left part of each row; it must first copy the right part as stored into a
// ring, since its own row's place covers the end of the row above as stored.
// The right parts are unfiltered from the ring in row order, one row behind
// the left thread at least, by whichever thread holds the right-hand lock:
// the second thread while it runs, the left thread whenever the ring is full
// and at the end. So the work finishes even when both bands run one after
// the other on one thread.
class TSplitUnfilter {
 public:
  TSplitUnfilter(uint8_t* Bits, int64_t R, int32_t Height, int32_t Bpp, const TReorderPixels& Reorder)
      : FBits(Bits), FR(R), FHeight(Height), FBpp(Bpp), FSplit(R / Bpp / 2 * Bpp), FReorder(Reorder),
        FZeroRow(size_t(R), 0) {
    const int64_t Right = R - FSplit;
    FSlots = int32_t(std::clamp<int64_t>(RingBytes / (Right + 1), 2, Height));
    FRing.resize(size_t(FSlots * (Right + 1)));
  }

  void Run() {
    std::atomic<int32_t> Roles{0};
    ForRowBands(2, 2, [&](int32_t, int32_t, int32_t) {
      if (Roles.fetch_add(1) == 0)
        RunLeft();
      else
        HelpRight();
    });
  }

 private:
  uint8_t* Slot(int32_t Y) { return FRing.data() + (Y % FSlots) * (FR - FSplit + 1); }
  const uint8_t* Prev(int32_t Y) const { return Y == 0 ? FZeroRow.data() : FBits + FR * (Y - 1); }

  void RunLeft() {
    for (int32_t Y = 0; Y < FHeight; ++Y) {
      while (Y >= FRightDone.load(std::memory_order_acquire) + FSlots) DrainRight();
      const uint8_t* Stored = FBits + (FR + 1) * Y;
      uint8_t* Copy = Slot(Y);
      Copy[0] = Stored[0];
      std::memcpy(Copy + 1, Stored + 1 + FSplit, size_t(FR - FSplit));
      UnfilterPart(Stored[0], FBits + FR * Y, Stored + 1, Prev(Y), 0, FSplit, FBpp, FReorder);
      FLeftDone.store(Y + 1, std::memory_order_release);
    }
    DrainRight();
  }

  void HelpRight() {
    while (FRightDone.load(std::memory_order_acquire) < FHeight) {
      if (FLeftDone.load(std::memory_order_acquire) > FRightDone.load(std::memory_order_acquire))
        DrainRight();
      else
        std::this_thread::yield();
    }
  }

  // Unfilters the right parts of every row whose left part is done.
  void DrainRight() {
    const std::lock_guard<std::mutex> Hold(FRightLock);
    for (int32_t Y = FRightDone.load(std::memory_order_relaxed); Y < FLeftDone.load(std::memory_order_acquire);
         ++Y) {
      uint8_t* Copy = Slot(Y);
      UnfilterPart(Copy[0], FBits + FR * Y, Copy + 1, Prev(Y), FSplit, FR, FBpp, FReorder);
      FRightDone.store(Y + 1, std::memory_order_release);
    }
  }

  uint8_t* FBits;
  int64_t FR;
  int32_t FHeight, FBpp;
  int64_t FSplit;
  const TReorderPixels& FReorder;
  std::vector<uint8_t> FZeroRow, FRing;
  int32_t FSlots = 2;
  std::mutex FRightLock;
  std::atomic<int32_t> FLeftDone{0}, FRightDone{0};
};

}  // namespace

void UnfilterStoredRows(uint8_t* Bits, int64_t R, int32_t Height, int32_t Bpp, const TReorderPixels& Reorder) {
  bool Split = UsefulThreads(2) > 1 && R * Height >= SplitFrameBytes && R >= 2 * SplitRowBytes && Height > 1;
  // A bad filter type is raised at its row, as one thread would, before
  // anything moves.
  for (int32_t Y = 0; Split && Y < Height; ++Y)
    if (Bits[(R + 1) * Y] > 4) Split = false;
  if (!Split) return UnfilterSerially(Bits, R, Height, Bpp, Reorder);
  TSplitUnfilter(Bits, R, Height, Bpp, Reorder).Run();
}

}  // namespace imaging

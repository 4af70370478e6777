// Checks of sizes from file headers against the limits of the operation in
// force, made before anything is allocated.
#include "ReadBudget.h"

#include <algorithm>

#include "IOFunctions.h"
#include "Memory.h"
#include "Utility.h"

namespace imaging {

// ---------------------------------------------------------------------------
// Read budget

int64_t SaturatingMul(int64_t A, int64_t B) {
  // Non-positive factors give 0 instead of a product, so a size made from a zero or negative side
  // never passes as large; it also means B is positive in the division below.
  if (A <= 0 || B <= 0) return 0;
  // A is compared with INT64_MAX / B, rounded down. For example, A = 3 and B = INT64_MAX / 2 give
  // a quotient of 2, so the result is INT64_MAX instead of a wrapped product.
  return A > INT64_MAX / B ? INT64_MAX : A * B;
}

// Rises to INT64_MAX instead of wrapping: A = INT64_MAX - 5 plus B = 10 exceeds INT64_MAX - 10, so
// INT64_MAX comes back.
int64_t SaturatingAdd(int64_t A, int64_t B) { return A > INT64_MAX - B ? INT64_MAX : A + B; }

int64_t ImageBytes64(int64_t Width, int64_t Height, TImageFormat Format) {
  // Out-of-table formats and non-positive sides give 0, which passes any limit, so callers that
  // must refuse bad sides check them before this.
  if (Width <= 0 || Height <= 0 || Format < 0 || Format > kImageFormatMax) return 0;
  const TImageFormatInfo* Info = FormatInfoTable()[Format];
  if (Info == nullptr) return 0;
  // Block formats are counted in whole 4x4 blocks, rounded up: 5 x 9 pixels take 2 x 3 = 6 blocks,
  // times the bytes of one block.
  if (Info->IsSpecial) {
    // Bytes of one 4x4 block, from the catalogue itself.
    const int64_t BlockBytes = Info->GetPixelsSize(Info->Format, 4, 4);
    return SaturatingMul(SaturatingMul((Width + 3) / 4, (Height + 3) / 4), BlockBytes);
  }
  // For example, 1000 x 1000 pixels at 4 bytes each give 4,000,000 bytes.
  return SaturatingMul(SaturatingMul(Width, Height), Info->BytesPerPixel);
}

namespace {

// What the operation holds already (an image being converted, the images of
// an earlier step of the same command) counts against the same limit.
void CheckHeldBudget(const std::string& What, int64_t Bytes) {
  const int64_t Held = MemoryBudgetInUse();
  const int64_t Limit = MemoryBudgetLimit();
  // Nothing is checked while the operation holds nothing. Comparing with Limit - Held avoids
  // overflowing Bytes + Held: with a limit of 100, 60 held and 50 asked, 50 > 40 raises.
  if (Held > 0 && Bytes > Limit - Held)
    RaiseImageError(
        "%s needs %d bytes of pixel memory besides the %d bytes this operation holds already, "
        "more than the limit of %d bytes.",
        {What, Bytes, Held, Limit});
}

}  // namespace

int64_t CheckImageSize(const std::string& What, int64_t Width, int64_t Height, TImageFormat Format,
                       int64_t MaxImageBytes) {
  // The sides are refused first, because ImageBytes64 would turn a non-positive side into 0 bytes
  // and pass every limit.
  if (Width <= 0 || Height <= 0 || Width > INT32_MAX || Height > INT32_MAX)
    RaiseImageError("Error while creating image data with params: Width=%d Height=%d Format=%s.",
                    {Width, Height, FormatDisplayName(Format)});
  const int64_t One = ImageBytes64(Width, Height, Format);
  // The per-reader cap is MaxImageBytes, either kImageBytes32 or kImageBytes64. The memory budget
  // is not consulted here.
  if (One > MaxImageBytes)
    RaiseImageError("%s image of %dx%d pixels in format %s needs %d bytes; the %s reader takes at most %d bytes.",
                    {What, Width, Height, FormatDisplayName(Format), One, What, MaxImageBytes});
  return One;
}

int64_t CheckReadBudget(const std::string& What, int64_t Width, int64_t Height, TImageFormat Format,
                        int64_t Count, int64_t MaxImageBytes) {
  const std::string FormatName = FormatDisplayName(Format);
  // The order of refusals is sides, then count, then one image, then all images, then beside what
  // is held. The first one that fails names the problem.
  if (Width <= 0 || Height <= 0 || Width > INT32_MAX || Height > INT32_MAX)
    RaiseImageError("Error while creating image data with params: Width=%d Height=%d Format=%s.",
                    {Width, Height, FormatName});
  CheckImageCountBudget(What, Count);
  const int64_t One = CheckImageSize(What, Width, Height, Format, MaxImageBytes);
  // A count of zero or less still counts one image. Three images of 4,000,000 bytes give
  // 12,000,000, saturating instead of overflowing.
  const int64_t All = SaturatingMul(One, std::max<int64_t>(Count, 1));
  // The total alone is checked against the limit first, so a request too big on its own is
  // reported without mentioning what is held.
  if (All > MemoryBudgetLimit())
    RaiseImageError(
        "%s image of %dx%d pixels in format %s (%d images) needs %d bytes of pixel memory, "
        "more than the limit of %d bytes.",
        {What, Width, Height, FormatName, Count, All, MemoryBudgetLimit()});
  CheckHeldBudget(What, All);
  return All;
}

void CheckReadBudgetBytes(const std::string& What, const std::string& Purpose, int64_t Bytes) {
  // Buffers must fit both 32 bits and the budget, and the message names the smaller of the two
  // limits.
  if (Bytes > INT32_MAX || Bytes > MemoryBudgetLimit())
    RaiseImageError("%s %s of %d bytes is more than the limit of %d bytes.",
                    {What, Purpose, Bytes, std::min<int64_t>(INT32_MAX, MemoryBudgetLimit())});
  CheckHeldBudget(What, Bytes);
}


bool IsFarShort(int64_t Declared, int64_t Available) {
  // A negative Available, for example a position past the end, counts as nothing present.
  Available = std::max<int64_t>(Available, 0);
  if (Declared <= Available) return false;
  // Declared / 2 + Declared % 2 is half rounded up. Declared 101 with 50 present is far short,
  // while 51 present is not, unless more than kMaxMissingData is missing: 1 GiB declared with 900
  // MiB present lacks 124 MiB and is far short.
  return Available < Declared / 2 + Declared % 2 || Declared - Available > kMaxMissingData;
}

void CheckDeclaredDataSize(const std::string& What, int64_t DeclaredBytes, int64_t AvailableBytes) {
  AvailableBytes = std::max<int64_t>(AvailableBytes, 0);
  if (IsFarShort(DeclaredBytes, AvailableBytes))
    RaiseImageError("%s header declares %d bytes of pixel data, but the file holds only %d bytes.",
                    {What, DeclaredBytes, AvailableBytes});
}

void AddLoadWarning(TLoadInfo& Info, const std::string& Text) {
  // Exact repeats are dropped, so a warning raised for every row or frame is kept once. Texts that
  // differ in their numbers are all kept.
  if (std::find(Info.Warnings.begin(), Info.Warnings.end(), Text) == Info.Warnings.end())
    Info.Warnings.push_back(Text);
}

bool CheckDeclaredData(TLoadInfo& Info, const std::string& What, int64_t Declared, int64_t Available,
                       const char* Unit) {
  Available = std::max<int64_t>(Available, 0);
  // Nothing is missing: no warning, and false tells the caller there is nothing to zero.
  if (Declared <= Available) return false;
  const std::string Kind = Unit;
  // The file's amount in the same words, without "of pixel data" twice.
  const std::string Held = Kind.rfind("bytes", 0) == 0 ? std::string("bytes") : Kind;
  if (IsFarShort(Declared, Available))
    RaiseImageError("%s header declares %d %s, but the file holds only %d %s.",
                    {What, Declared, Kind, Available, Held});
  // Slightly short data only warns; returning true leaves it to the caller to zero the missing
  // part.
  AddLoadWarning(Info, FormatText("%s data is short: the header declares %d %s, but the file holds only %d %s; "
                                  "the missing part is zero.",
                                  {What, Declared, Kind, Available, Held}));
  return true;
}

void CheckCodedDataSize(const std::string& What, int64_t Width, int64_t Height, int64_t MinimumBytes,
                        int64_t AvailableBytes) {
  AvailableBytes = std::max<int64_t>(AvailableBytes, 0);
  // The rule is applied to a lower bound, so data far short of it is far short of the true coded
  // size as well.
  if (IsFarShort(MinimumBytes, AvailableBytes))
    RaiseImageError(
        "%s header declares %dx%d pixels, which take at least %d bytes of coded data, but the file holds only %d "
        "bytes.",
        {What, Width, Height, MinimumBytes, AvailableBytes});
}

int64_t RemainingInputBytes(const TIOFunctions& IO, TImagingHandle Handle) {
  const int64_t Position = IO.Tell(Handle);
  // Past the end counts as zero bytes remaining.
  return std::max<int64_t>(MeasureInputSize(IO, Handle) - Position, 0);
}


void CheckImageCountBudget(const std::string& What, int64_t Count) {
  // A count equal to the limit passes; only a larger one raises.
  if (Count > ImageCountLimit())
    RaiseImageError("%s file describes %d images; at most %d are supported.",
                    {What, Count, ImageCountLimit()});
}

}  // namespace imaging

// The checks every reader makes before it allocates: sizes from a file's
// headers against the limits of the operation, in 64 bits that saturate.
#pragma once

#include <cstdint>
#include <string>

#include "Context.h"
#include "Record.h"
#include "Types.h"

namespace imaging {

// ---------------------------------------------------------------------------
// Read budget
//
// The limits themselves (TReadBudget, TMemoryBudget) live with the memory
// accounting in base, so image operations below the framework hold to them
// too; the checks below name a reader's sizes in the message, and take the
// limits of the operation in force.

// a x b for non-negative values, INT64_MAX instead of overflowing.
int64_t SaturatingMul(int64_t A, int64_t B);
int64_t SaturatingAdd(int64_t A, int64_t B);

// Bytes of one Width x Height image in Format (block formats by whole
// blocks), saturating; 0 for unknown formats or non-positive sizes.
int64_t ImageBytes64(int64_t Width, int64_t Height, TImageFormat Format);

// The most bytes of one image a reader takes. Readers written with 32-bit
// sizes, and those of formats whose files cannot describe much more, keep to
// the first; readers whose arithmetic is 64-bit throughout take what the
// memory budget allows.
constexpr int64_t kImageBytes32 = INT32_MAX;
constexpr int64_t kImageBytes64 = INT64_MAX;

// Refuses, before anything is allocated, Count images of Width x Height in
// Format: each must have positive sides that fit 32 bits and at most
// MaxImageBytes bytes, and all together must fit the pixel budget. What names
// the file format ("DDS", "PNG") in the message. Returns the bytes of all of
// them together.
int64_t CheckReadBudget(const std::string& What, int64_t Width, int64_t Height, TImageFormat Format,
                        int64_t Count = 1, int64_t MaxImageBytes = kImageBytes32);
// The same for a reader's own buffer (rows, compressed data, a canvas) of
// Bytes, described by Purpose ("row buffer").
void CheckReadBudgetBytes(const std::string& What, const std::string& Purpose, int64_t Bytes);
// Refuses more subimages than the budget allows.
void CheckImageCountBudget(const std::string& What, int64_t Count);


// The budget above holds for a whole load, conversion or save: the framework
// opens a TMemoryBudgetScope (Utility.h) around each, so the decoded
// images, the readers' buffers, the conversion targets and the writers'
// copies are counted together, and CheckReadBudget refuses what would not
// fit beside what the operation holds already.

// A header can declare any amount of pixel data; a file holding far less
// (less than half, or short by more than 64 MiB) is refused before anything
// is allocated, naming both sizes. A slightly short file still loads, the
// missing part zero.
constexpr int64_t kMaxMissingData = int64_t(64) << 20;
void CheckDeclaredDataSize(const std::string& What, int64_t DeclaredBytes, int64_t AvailableBytes);
// True when Available is far short of Declared by the rule above (any unit).
bool IsFarShort(int64_t Declared, int64_t Available);

// The same rule for any reader, in the unit the format counts its data in
// ("bytes of pixel data", "pixels", "rows"): far short raises, naming both
// amounts; slightly short adds a warning to Info, whose text names the
// format, both amounts and that the missing part is zero. Returns true when
// anything is missing.
bool CheckDeclaredData(TLoadInfo& Info, const std::string& What, int64_t Declared, int64_t Available,
                       const char* Unit = "bytes of pixel data");
// Records a warning of a load (Info.Warnings), once per text.
void AddLoadWarning(TLoadInfo& Info, const std::string& Text);

// Compressed data has no size that its header declares, only a least size
// that any valid coding of the declared pixels takes (MinimumBytes, a sound
// lower bound the reader derives from its format). Data present that is far
// short of that bound by the rule above is far short of the true size too:
// refused before anything is allocated, naming the sizes.
void CheckCodedDataSize(const std::string& What, int64_t Width, int64_t Height, int64_t MinimumBytes,
                        int64_t AvailableBytes);
// The size checks of CheckReadBudget without the memory budget, for readers
// that only describe images. Returns the bytes of one image.
int64_t CheckImageSize(const std::string& What, int64_t Width, int64_t Height, TImageFormat Format,
                       int64_t MaxImageBytes = kImageBytes32);
// Bytes from the handle's position to the end of the data.
int64_t RemainingInputBytes(const TIOFunctions& IO, TImagingHandle Handle);


}  // namespace imaging

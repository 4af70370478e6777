// One surface of a DDS texture read alone (TImagingContext::OnlyImage): the
// same pixels as a whole load gives for it, the data before it skipped, and
// only that surface counted against the memory budget.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Dds.h"
#include "Imaging.h"
#include "TestFiles.h"

using namespace imaging;

namespace {

const TImageFileFormat& Dds() {
  InitImaging();
  return *FileFormatByExtension("dds");
}

std::string Data(const char* Name) { return std::string(TEST_DATA_DIR) + "/" + Name; }

bool SameImage(const TImageData& A, const TImageData& B) {
  return A.Width == B.Width && A.Height == B.Height && A.Format == B.Format && A.Size == B.Size &&
         ImageVisibleWidth(A) == ImageVisibleWidth(B) && ImageVisibleHeight(A) == ImageVisibleHeight(B) &&
         std::memcmp(A.Bits, B.Bits, size_t(A.Size)) == 0;
}

}  // namespace

// Every kind of layout the reader walks: a mipmap chain of blocks, rows with
// a pitch, a cube map's faces each with their levels, a volume's slices
// halving with the levels, and a DX10 texture decoded from BC7.
TEST(DdsSurface, EverySurfaceAloneEqualsTheWholeLoad) {
  const char* const Files[] = {"texture_alpha_dxt1_no_alpha.dds",
                               "DX9_B5G6R5_UNORM.dds",
                               "DXT1_Pretoria_Gardens_DX9.dds",
                               "white_noise_3d.dds",
                               "DX10_BC7_UNORM.dds",
                               "trivial_3d_tex.dds"};
  for (const char* Name : Files) {
    SCOPED_TRACE(Name);
    TImagingContext Whole;
    TImageArrayOwner All;
    ASSERT_TRUE(Dds().LoadFromFile(Whole, Data(Name), All.Get()));
    const std::vector<uint8_t> Bytes = ReadBytes(Data(Name));
    for (size_t I = 0; I < All.Get().size(); ++I) {
      SCOPED_TRACE(I);
      TImagingContext One;
      One.OnlyImage = int64_t(I);
      TImageArrayOwner Surface;
      // From memory, as the Qt plugin reads; the file path takes the same
      // reader.
      ASSERT_TRUE(Dds().LoadFromMemory(One, Bytes.data(), int64_t(Bytes.size()), Surface.Get()));
      ASSERT_EQ(Surface.Get().size(), 1u);
      EXPECT_TRUE(SameImage(Surface.Get()[0], All.Get()[I]));
      // What the load learned describes the texture, not the one surface.
      EXPECT_EQ(One.Info.MipMaps, Whole.Info.MipMaps);
      EXPECT_EQ(One.Info.CubeMap, Whole.Info.CubeMap);
      EXPECT_EQ(One.Info.Depth, Whole.Info.Depth);
    }
    TImagingContext Past;
    Past.OnlyImage = int64_t(All.Get().size());
    TImageArrayOwner None;
    EXPECT_FALSE(Dds().LoadFromFile(Past, Data(Name), None.Get()));
    EXPECT_TRUE(None.Get().empty());
  }
}

// A thumbnail of a texture whose whole chain the budget would refuse: the
// small level alone fits.
TEST(DdsSurface, OnlyTheSurfaceReadCountsAgainstTheBudget) {
  const std::string Path = Data("texture_alpha_dxt1_no_alpha.dds");  // 256x256 DXT1, 9 levels
  TMemoryBudget Small(4096);
  TImagingContext Whole;
  Whole.Budget = &Small;
  TImageArrayOwner All;
  EXPECT_THROW(Dds().LoadFromFile(Whole, Path, All.Get()), EImagingError);
  TImagingContext Level;
  Level.Budget = &Small;
  Level.OnlyImage = 3;  // 32x32 DXT1: 512 bytes
  TImageArrayOwner One;
  ASSERT_TRUE(Dds().LoadFromFile(Level, Path, One.Get()));
  EXPECT_EQ(ImageVisibleWidth(One.Get()[0]), 32);
}

TEST(DdsSurface, HeadersFromMemoryMatchThoseFromTheFile) {
  const std::string Path = Data("DXT1_Pretoria_Gardens_DX9.dds");
  const std::vector<uint8_t> Bytes = ReadBytes(Path);
  TImagingContext FromFile, FromMemory;
  TImageHeaders A, B;
  ASSERT_TRUE(Dds().LoadHeadersFromFile(FromFile, Path, A));
  ASSERT_TRUE(Dds().LoadHeadersFromMemory(FromMemory, Bytes.data(), int64_t(Bytes.size()), B));
  ASSERT_EQ(A.size(), 48u);  // six faces of eight levels
  ASSERT_EQ(B.size(), A.size());
  for (size_t I = 0; I < A.size(); ++I) {
    EXPECT_EQ(A[I].Width, B[I].Width);
    EXPECT_EQ(A[I].Height, B[I].Height);
  }
  EXPECT_EQ(B[8].Width, 128);  // the second face starts again at full size
  EXPECT_TRUE(FromMemory.Info.CubeMap);
  EXPECT_EQ(FromMemory.Info.MipMaps, 8);
  // Foreign bytes are no DDS headers.
  const char Text[] = "not a texture at all, but long enough to be looked at by the test of the format";
  TImageHeaders None;
  EXPECT_THROW(Dds().LoadHeadersFromMemory(FromMemory, Text, sizeof Text, None), EImagingError);
}

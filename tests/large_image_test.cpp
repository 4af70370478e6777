// Images above 2 GiB. Sizes are 64-bit in the record, the conversion loops
// and the DDS and portable map readers and writers; the formats whose
// readers and writers keep 32-bit sizes refuse larger images by name.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "ByteOrder.h"
#include "Imaging.h"
#include "Pixels.h"

using namespace imaging;
namespace fs = std::filesystem;

namespace {

int64_t MachineMemoryBytes() {
  std::ifstream In("/proc/meminfo");
  std::string Key, Unit;
  int64_t KiB = 0;
  while (In >> Key >> KiB >> Unit)
    if (Key == "MemTotal:") return KiB * 1024;
  return 0;
}

// Channel C of pixel (X, Y): multiples of 2^-11 below 1, which half floats
// hold exactly, so the conversion must keep every value.
float Sample(int64_t X, int64_t Y, int C) {
  switch (C) {
    case 0: return float(X % 2048) / 2048.0f;
    case 1: return float(Y % 2048) / 2048.0f;
    case 2: return float((X + 3 * Y) % 2048) / 2048.0f;
    default: return 1.0f;
  }
}

// In memory where there is room for the files: on a disk the safe saves'
// flushes would take most of the test's time.
fs::path RoomyTempFolder(int64_t Bytes) {
  std::error_code Ec;
  const fs::space_info Shm = fs::space("/dev/shm", Ec);
  return !Ec && Shm.available >= uintmax_t(Bytes) ? fs::path("/dev/shm") : fs::temp_directory_path();
}

class TTempDir {
 public:
  explicit TTempDir(int64_t Bytes) {
    std::random_device Rd;
    FPath = RoomyTempFolder(Bytes) / ("tavisker-large-" + std::to_string(Rd()));
    fs::create_directories(FPath);
  }
  ~TTempDir() {
    std::error_code Ec;
    fs::remove_all(FPath, Ec);
  }
  std::string File(const std::string& Name) const { return (FPath / Name).string(); }

 private:
  fs::path FPath;
};

}  // namespace

// A float texture of 11600 x 11600 pixels (2,152,960,000 bytes) written as
// DDS, loaded, converted to half floats and saved again; its pixels are
// checked where they lie below and above the first 2 GiB. It holds about
// 3.3 GB at once and takes some seconds: skipped under the sanitizers and on
// machines with less than 16 GiB.
TEST(LargeImage, DdsAboveTwoGiBLoadsConvertsAndSaves) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs more memory than the sanitizer build allows";
#endif
  if (MachineMemoryBytes() < (int64_t(16) << 30)) GTEST_SKIP() << "needs a machine with 16 GiB of memory";
  InitImaging();
  constexpr int32_t Side = 11600;
  TMemoryBudget Budget(int64_t(6) << 30);
  TMemoryBudgetScope Scope(&Budget);
  TTempDir Dir(int64_t(4) << 30);
  const std::string FloatFile = Dir.File("float.dds"), HalfFile = Dir.File("half.dds");
  {
    TImageDataOwner Image;
    ASSERT_TRUE(AllocImageData(Side, Side, ifA32B32G32R32F, *Image));
    ASSERT_EQ(Image->Size, int64_t(Side) * Side * 16);
    float* P = static_cast<float*>(Image->Bits);
    for (int64_t Y = 0; Y < Side; ++Y)
      for (int64_t X = 0; X < Side; ++X)
        for (int C = 0; C < 4; ++C) *P++ = Sample(X, Y, C);
    ASSERT_TRUE(SaveImageDataToFile(FloatFile, *Image));
  }
  EXPECT_EQ(fs::file_size(FloatFile), 128 + uintmax_t(Side) * Side * 16);

  {
    TImageDataOwner Loaded;
    ASSERT_TRUE(LoadImageDataFromFile(FloatFile, *Loaded));
    ASSERT_EQ(Loaded->Format, ifA32B32G32R32F);
    ASSERT_TRUE(ConvertImageData(*Loaded, ifA16B16G16R16F));
    ASSERT_EQ(Loaded->Size, int64_t(Side) * Side * 8);
    ASSERT_TRUE(SaveImageDataToFile(HalfFile, *Loaded));
  }
  TImageDataOwner Half;
  ASSERT_TRUE(LoadImageDataFromFile(HalfFile, *Half));
  ASSERT_EQ(Half->Format, ifA16B16G16R16F);
  ASSERT_EQ(Half->Width, Side);
  ASSERT_EQ(Half->Height, Side);
  // Row 11571 on starts past byte 2^31 of the float image.
  const int64_t Points[][2] = {{0, 0}, {Side - 1, 0}, {1234, 5678}, {5000, 11571}, {0, Side - 1}, {Side - 1, Side - 1}};
  const auto* Halves = static_cast<const uint16_t*>(Half->Bits);
  for (const auto& Pt : Points)
    for (int C = 0; C < 4; ++C)
      EXPECT_EQ(HalfToSingle(Halves[(Pt[1] * Side + Pt[0]) * 4 + C]), Sample(Pt[0], Pt[1], C))
          << "pixel " << Pt[0] << "," << Pt[1] << " channel " << C;
}

// The writers that keep 32-bit sizes name themselves and the sizes. Each
// record is one its writer takes as it is, so nothing converts it, and the
// size check comes before any pixel is read: a small buffer stands in for
// the pixels.
TEST(LargeImage, WritersWithThirtyTwoBitSizesRefuseLargerImages) {
  InitImaging();
  uint8_t Dummy[16] = {};
  TColor32Rec Palette[256] = {};
  const struct {
    const char* Ext;
    TImageData Image;
  } Rows[] = {
      {"bmp", {32768, 32768, ifA8R8G8B8, int64_t(1) << 32, Dummy, nullptr}},
      {"tga", {32768, 32768, ifA8R8G8B8, int64_t(1) << 32, Dummy, nullptr}},
      {"png", {32768, 32768, ifA8R8G8B8, int64_t(1) << 32, Dummy, nullptr}},
      {"jpg", {65000, 40000, ifR8G8B8, int64_t(65000) * 40000 * 3, Dummy, nullptr}},
      {"gif", {65000, 40000, ifIndex8, int64_t(65000) * 40000, Dummy, Palette}},
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Ext);
    ASSERT_TRUE(IsImageDataValid(R.Image));
    uint8_t Out[64];
    int64_t Size = sizeof Out;
    std::string Message;
    try {
      FileFormatByExtension(R.Ext)->SaveToMemory(Out, Size, {R.Image});
    } catch (const EImagingError& E) {
      Message = E.what();
    }
    EXPECT_NE(Message.find(" writer takes images of at most 2147483647 bytes; one of " +
                           std::to_string(R.Image.Width) + "x" + std::to_string(R.Image.Height)),
              std::string::npos)
        << Message;
  }
}

// Their readers likewise, from the header and before the memory budget
// (raised here so that it is not what refuses).
TEST(LargeImage, ReadersWithThirtyTwoBitSizesRefuseLargerImagesByName) {
  InitImaging();
  std::vector<uint8_t> Tga(18 + 64, 0);
  Tga[2] = 2;  // true colour
  StoreLE16(&Tga[12], 40000);
  StoreLE16(&Tga[14], 40000);
  Tga[16] = 32;
  Tga[17] = 8;
  std::vector<uint8_t> Bmp(54 + 64, 0);
  Bmp[0] = 'B', Bmp[1] = 'M';
  StoreLE32(&Bmp[2], uint32_t(Bmp.size()));
  StoreLE32(&Bmp[10], 54);
  StoreLE32(&Bmp[14], 40);
  StoreLE32(&Bmp[18], 40000);
  StoreLE32(&Bmp[22], 40000);
  StoreLE16(&Bmp[26], 1);
  StoreLE16(&Bmp[28], 32);
  const struct {
    const char* Name;
    const std::vector<uint8_t>& Data;
  } Rows[] = {{"Targa", Tga}, {"Bitmap", Bmp}};
  TMemoryBudget Budget(int64_t(1) << 40);
  TMemoryBudgetScope Scope(&Budget);
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Name);
    TDynImageDataArray Images;
    std::string Message;
    try {
      LoadImageArrayFromMemory(R.Data.data(), int64_t(R.Data.size()), Images);
    } catch (const EImagingError& E) {
      Message = E.what();
    }
    EXPECT_NE(Message.find(std::string(" image of 40000x40000 pixels in format A8R8G8B8 needs 6400000000 bytes; the ") +
                           R.Name + " reader takes at most 2147483647 bytes."),
              std::string::npos)
        << Message;
    EXPECT_TRUE(Images.empty());
  }
}

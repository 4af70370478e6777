// Small file formats for exercising the framework without the real readers.
// Every one stores its images the same simple way:
//   4-byte magic, int32 image count, then per image: int32 width, height,
//   format, size, and the raw pixel bytes.
// Rows of TestFormatRows mirror the real registry (names, masks, saving,
// multi-image), so registering all of them gives the same filter indexes.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "Imaging.h"

using namespace imaging;

struct TTestFormatRow {
  const char* Name;
  const char* Masks;
  const char* Magic;
  bool CanSave;
  bool Multi;
};

inline const TTestFormatRow TestFormatRows[] = {
    {"Test Bitmap", "*.bmp,*.dib", "TBMP", true, false},
    {"Test JPEG", "*.jpg,*.jpeg,*.jfif,*.jpe,*.jif", "TJPG", true, false},
    {"Test PNG", "*.png", "TPNG", true, true},
    {"Test MNG", "*.mng", "TMNG", true, true},
    {"Test JNG", "*.jng", "TJNG", true, false},
    {"Test GIF", "*.gif", "TGIF", true, true},
    {"Test DDS", "*.dds", "TDDS", true, true},
    {"Test Targa", "*.tga", "TTGA", true, false},
    {"Test PBM", "*.pbm", "TPBM", false, false},
    {"Test PGM", "*.pgm", "TPGM", true, false},
    {"Test PPM", "*.ppm", "TPPM", true, false},
    {"Test PAM", "*.pam", "TPAM", true, false},
    {"Test PFM", "*.pfm", "TPFM", true, false},
};

// Behaviour switches shared by all test formats, reset by each fixture.
struct TTestFormatControl {
  bool ReaderThrows = false;
  const char* ThrowMessage = "reader broke";
  bool ReaderFails = false;
  bool ReaderMakesInvalid = false;
  bool TestThrows = false;  // the format test reads, then fails
  int Reads = 0;
};
inline TTestFormatControl& TestFormatControl() {
  static TTestFormatControl C;
  return C;
}

template <int Row>
class TTestFileFormat : public TImageFileFormat {
 public:
  TTestFileFormat() {
    const TTestFormatRow& R = TestFormatRows[Row];
    FName = R.Name;
    FCanLoad = true;
    FCanSave = R.CanSave;
    FIsMultiImageFormat = R.Multi;
    // The JPEG stand-in takes gray and 24-bit pixels only, like a real one.
    FSupportedFormats = Row == 1 ? TImageFormats{ifGray8, ifR8G8B8} : TImageFormats{ifA8R8G8B8, ifGray8};
    AssignMasks(R.Masks);
  }

  bool TestFormat(const TIOFunctions& IO, TImagingHandle Handle) const override {
    char Magic[4] = {};
    const int64_t Read = IO.Read(Handle, Magic, 4);
    if (TestFormatControl().TestThrows) throw std::runtime_error("test broke");
    IO.Seek(Handle, -Read, smFromCurrent);
    if (Read != 4) return false;
    // The PPM stand-in also takes PGM data (as the real one reads both), so a
    // PGM file named .ppm is told apart only by its name.
    if (Row == 10 && std::memcmp(Magic, TestFormatRows[9].Magic, 4) == 0) return true;
    return std::memcmp(Magic, TestFormatRows[Row].Magic, 4) == 0;
  }

  // Binding an option from a test format: gone again when it dies.
  int32_t FTestOption = 7;

 protected:
  bool ReadImages(TImagingContext& Context, TImagingHandle Handle, TDynImageDataArray& Images,
                  bool OnlyFirstLevel) const override {
    TTestFormatControl& C = TestFormatControl();
    ++C.Reads;
    const TIOFunctions& IO = Context.IO;
    char Magic[4];
    int32_t Count = 0;
    IO.Read(Handle, Magic, 4);
    IO.Read(Handle, &Count, 4);
    if (Count <= 0 || Count > 1000) return false;
    if (OnlyFirstLevel) Count = 1;
    for (int32_t I = 0; I < Count; ++I) {
      int32_t H[4] = {};
      if (IO.Read(Handle, H, 16) != 16) return false;
      TImageData Image;
      if (!AllocImageData(H[0], H[1], static_cast<TImageFormat>(H[2]), Image)) return false;
      Images.push_back(Image);
      if (IO.Read(Handle, Image.Bits, Image.Size) != Image.Size) return false;
      if (C.ReaderThrows && I == 1) throw std::runtime_error(C.ThrowMessage);
    }
    if (C.ReaderThrows) throw std::runtime_error(C.ThrowMessage);
    if (C.ReaderMakesInvalid) Images.push_back(TImageData{});
    return !C.ReaderFails;
  }

  bool WriteImages(TImagingContext& Context, TImagingHandle Handle, const TDynImageDataArray& Images,
                   int32_t First, int32_t Last) const override {
    const TIOFunctions& IO = Context.IO;
    const int32_t Count = Last - First + 1;
    IO.Write(Handle, TestFormatRows[Row].Magic, 4);
    IO.Write(Handle, &Count, 4);
    for (int32_t I = First; I <= Last; ++I) {
      const TCompatibleImage Compatible = MakeCompatible(Context, Images[I]);
      if (!Compatible) return false;
      const int32_t H[4] = {Compatible->Width, Compatible->Height, Compatible->Format, int32_t(Compatible->Size)};
      IO.Write(Handle, H, 16);
      IO.Write(Handle, Compatible->Bits, Compatible->Size);
    }
    return true;
  }

  void ConvertForWriting(const TImagingContext&, TImageData& Image, const TImageFormatInfo&) const override {
    ConvertImageData(Image, Row == 1 ? ifR8G8B8 : ifA8R8G8B8);
  }
};

template <int... Rows>
inline void RegisterTestFormats(std::integer_sequence<int, Rows...>) {
  (AddFileFormatClass<TTestFileFormat<Rows>>(), ...);
}

// Registers the thirteen stand-ins in place of the real formats and gives
// each test a folder of its own.
class TestFormatsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    TestFormatControl() = TTestFormatControl{};
    Scope = std::make_unique<TFileFormatRegistryScope>();
    RegisterTestFormats(std::make_integer_sequence<int, 13>{});
    Dir = std::filesystem::temp_directory_path() /
          ("tavisker-fmt-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(Dir);
    std::filesystem::create_directories(Dir);
  }
  void TearDown() override {
    Scope.reset();
    std::filesystem::remove_all(Dir);
  }
  std::string PathOf(const std::string& Name) const { return (Dir / Name).string(); }

  // A small image whose pixels spell out Seed, so copies can be told apart.
  static TImageData MakeImage(int32_t W, int32_t H, TImageFormat Format, uint8_t Seed) {
    TImageData Image;
    AllocImageData(W, H, Format, Image);
    auto* P = static_cast<uint8_t*>(Image.Bits);
    for (int32_t I = 0; I < Image.Size; ++I) P[I] = static_cast<uint8_t>(Seed + I);
    return Image;
  }

  // The bytes a stand-in writes for one image.
  static std::string Encode(const char* Magic, const TImageData& Image) {
    std::string S(Magic, 4);
    const int32_t Count = 1;
    const int32_t H[4] = {Image.Width, Image.Height, Image.Format, int32_t(Image.Size)};
    S.append(reinterpret_cast<const char*>(&Count), 4);
    S.append(reinterpret_cast<const char*>(H), 16);
    S.append(static_cast<const char*>(Image.Bits), static_cast<size_t>(Image.Size));
    return S;
  }

  void WriteText(const std::string& Path, const std::string& Bytes) const {
    FILE* F = std::fopen(Path.c_str(), "wb");
    ASSERT_NE(F, nullptr);
    std::fwrite(Bytes.data(), 1, Bytes.size(), F);
    std::fclose(F);
  }

  std::unique_ptr<TFileFormatRegistryScope> Scope;
  std::filesystem::path Dir;
};

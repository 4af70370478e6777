/*
 * Tests the imaging framework's file-format registry and its global option table. The Framework
 * fixture registers thirteen test formats and provides a scratch folder (Dir, PathOf), helpers
 * that write and encode files, and TestFormatControl switches that make readers or format tests
 * fail on demand. Most tests save or write data with one path (file, stream or memory), read it
 * back with another, and check the results and any error text. The Options and Registry tests run
 * without the fixture against process-wide state, so they push option values first and pop them at
 * the end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Imaging.h"
#include "Pixels.h"
#include "TestFileFormats.h"

using namespace imaging;

namespace fs = std::filesystem;

using Framework = TestFormatsFixture;

namespace {

// Releases an array at the end of a test, whatever it holds.
struct TArrayOwner {
  TDynImageDataArray Images;
  // ASSERT_* returns early from a test body, so this destructor is what releases the images on
  // those exits as well as on normal ones.
  ~TArrayOwner() { DisposeImageDataArray(Images); }
};

// Returns the bare file names in Dir, not recursive, sorted because directory_iterator gives no
// fixed order; this lets tests compare folder contents to an exact list.
std::vector<std::string> FilesIn(const fs::path& Dir) {
  std::vector<std::string> Names;
  for (const auto& E : fs::directory_iterator(Dir)) Names.push_back(E.path().filename().string());
  std::sort(Names.begin(), Names.end());
  return Names;
}

}  // namespace

// ---------------------------------------------------------------------------
// Detection

TEST_F(Framework, DetectionByNameThenByContent) {
  TImageData Image = MakeImage(4, 3, ifA8R8G8B8, 1);
  // Bitmap content under a DDS name: the name test fails, content decides.
  WriteText(PathOf("bitmap.dds"), Encode("TBMP", Image));
  EXPECT_EQ(DetectFileFormat(PathOf("bitmap.dds")), "bmp");
  // Content and name agree.
  WriteText(PathOf("real.dds"), Encode("TDDS", Image));
  EXPECT_EQ(DetectFileFormat(PathOf("real.dds")), "dds");
  // Gray-map content that the pixel-map format also reads: the name picks
  // the later format in pass 1, without a helpful name the earlier one wins.
  WriteText(PathOf("gray.ppm"), Encode("TPGM", Image));
  WriteText(PathOf("gray.bin"), Encode("TPGM", Image));
  // The pixel-map format also accepts gray-map content, so its matching name lets it win in the
  // name pass.
  EXPECT_EQ(DetectFileFormat(PathOf("gray.ppm")), "ppm");
  EXPECT_EQ(DetectFileFormat(PathOf("gray.bin")), "pgm");
  // Missing, foreign, empty and folder: empty answer, no exception.
  EXPECT_EQ(DetectFileFormat(PathOf("missing.dds")), "");
  WriteText(PathOf("foreign.dds"), "not an image at all");
  EXPECT_EQ(DetectFileFormat(PathOf("foreign.dds")), "");
  WriteText(PathOf("empty.dds"), "");
  EXPECT_EQ(DetectFileFormat(PathOf("empty.dds")), "");
  // Dir is a folder, not a file, and it also gets an empty answer.
  EXPECT_EQ(DetectFileFormat(Dir.string()), "");
  // An empty name breaks a precondition, so it raises an assertion instead of giving an empty
  // answer.
  EXPECT_THROW(DetectFileFormat(""), EImagingAssertion);

  // Streams and memory: content only, position kept.
  TMemoryStream S;
  // Two leading junk bytes make detection start at the current position; a detector that read from
  // offset 0 would see "xx" and fail.
  const std::string Bytes = "xx" + Encode("TDDS", Image);
  S.Write(Bytes.data(), static_cast<int32_t>(Bytes.size()));
  S.SetPosition(2);
  EXPECT_EQ(DetectStreamFormat(&S), "dds");
  EXPECT_EQ(S.Position(), 2);
  EXPECT_EQ(DetectMemoryFormat(Bytes.data() + 2, static_cast<int32_t>(Bytes.size() - 2)), "dds");
  // Three bytes are too few for any test format to recognise.
  EXPECT_EQ(DetectMemoryFormat(Bytes.data(), 3), "");

  // A format test that fails half-way: no answer, no exception, and the
  // stream is back where it was.
  TestFormatControl().TestThrows = true;
  EXPECT_EQ(DetectStreamFormat(&S), "");
  EXPECT_EQ(S.Position(), 2);
  EXPECT_EQ(DetectFileFormat(PathOf("real.dds")), "");
  DisposeImageData(Image);
}

TEST_F(Framework, LookupsByExtensionNameAndClass) {
  // The fixture registers exactly 13 formats, so valid indexes run from 0 to 12 and both
  // neighbours return null rather than throwing.
  EXPECT_EQ(FileFormatCount(), 13);
  EXPECT_EQ(FileFormatAt(-1), nullptr);
  EXPECT_EQ(FileFormatAt(13), nullptr);
  // Lookup by extension ignores case and accepts any extension of a format; "DIB" is the bitmap
  // format's second mask.
  ASSERT_NE(FileFormatByExtension("DIB"), nullptr);
  EXPECT_EQ(FileFormatByExtension("DIB")->Name(), "Test Bitmap");
  // A leading dot is not stripped, so ".bmp" matches no extension.
  EXPECT_EQ(FileFormatByExtension(".bmp"), nullptr);
  // Only the last path component counts: the dot in "some.dir" is ignored, and the upper-case
  // "DDS" still finds index 6.
  EXPECT_EQ(FileFormatByFileName("/some.dir/TEX.DDS"), FileFormatAt(6));
  // Here the ".dds" is on a folder and "readme" has no extension, so nothing matches.
  EXPECT_EQ(FileFormatByFileName("/textures.dds/readme"), nullptr);
  EXPECT_EQ(FileFormatByClass<TTestFileFormat<7>>(), FileFormatAt(7));
  // Asking for the base class returns the format at index 0.
  EXPECT_EQ(FileFormatByClass<TImageFileFormat>(), FileFormatAt(0));
  EXPECT_THROW(AddFileFormatClass(nullptr), EImagingAssertion);
}

TEST_F(Framework, MasksGiveExtensions) {
  // A local subclass whose constructor feeds a mask string to AssignMasks, so that parsing can be
  // tested in isolation.
  struct TMaskFormat : TImageFileFormat {
    explicit TMaskFormat(const std::string& Masks) { AssignMasks(Masks); }
  };
  struct Case {
    const char* Masks;
    std::vector<std::string> Extensions;
  } Cases[] = {
      {"*.bmp,*.dib", {"bmp", "dib"}},
      {" *.Jpg , *.jpeg ", {"Jpg", "jpeg"}},
      {"*.*,noext,*.x.", {"."}},
      {"", {}},
  };
  // Per the cases, spaces around masks are trimmed and letter case is kept. The three masks
  // "*.*,noext,*.x." yield the single entry "." between them, and an empty string yields none.
  for (const Case& C : Cases) {
    TMaskFormat F(C.Masks);
    EXPECT_EQ(F.Extensions(), C.Extensions) << C.Masks;
  }
  TMaskFormat Dds("*.dds");
  // File-name tests ignore letter case and the folder part.
  EXPECT_TRUE(Dds.TestFileName("dir/TEX.DDS"));
  // The mask must match the whole name, so a trailing ".bak" fails.
  EXPECT_FALSE(Dds.TestFileName("tex.dds.bak"));
  // A format that never sets a name keeps the base class's default name.
  EXPECT_EQ(Dds.Name(), "Unknown and unsupported format");
  TMaskFormat Question("*.dd?");
  // '?' also matches no character here, so "a.dd" passes "*.dd?".
  EXPECT_TRUE(Question.TestFileName("a.dd"));
}

// ---------------------------------------------------------------------------
// Loading

TEST_F(Framework, LoadsAllImagesOrOnlyTheFirst) {
  TArrayOwner Source, Loaded;
  // Widths 5, 4 and 3 make each image identifiable after the round trip.
  for (uint8_t I = 0; I < 3; ++I) Source.Images.push_back(MakeImage(5 - I, 4, ifA8R8G8B8, I));
  ASSERT_TRUE(SaveImageArrayToFile(PathOf("three.dds"), Source.Images));
  ASSERT_TRUE(LoadImageArrayFromFile(PathOf("three.dds"), Loaded.Images));
  ASSERT_EQ(Loaded.Images.size(), 3u);
  for (size_t I = 0; I < 3; ++I) {
    EXPECT_EQ(Loaded.Images[I].Width, Source.Images[I].Width);
    EXPECT_EQ(0, std::memcmp(Loaded.Images[I].Bits, Source.Images[I].Bits, static_cast<size_t>(Source.Images[I].Size)));
  }
  // First starts as a 2x2 gray image, so width 5 and the ARGB format prove the load replaced it
  // with the file's first image instead of converting into it.
  TImageData First = MakeImage(2, 2, ifGray8, 0);
  ASSERT_TRUE(LoadImageDataFromFile(PathOf("three.dds"), First));
  EXPECT_EQ(First.Width, 5);
  EXPECT_EQ(First.Format, ifA8R8G8B8);
  DisposeImageData(First);
}

// When no format claims the file, or the file is missing, the call returns false and the caller's
// array is left as it was.
TEST_F(Framework, NothingClaimsTheFileSoTheTargetStays) {
  WriteText(PathOf("foreign.dds"), "not an image at all");
  TArrayOwner Target;
  Target.Images.push_back(MakeImage(2, 2, ifGray8, 9));
  EXPECT_FALSE(LoadImageArrayFromFile(PathOf("foreign.dds"), Target.Images));
  EXPECT_FALSE(LoadImageArrayFromFile(PathOf("missing.dds"), Target.Images));
  ASSERT_EQ(Target.Images.size(), 1u);
  EXPECT_TRUE(IsImageDataValid(Target.Images[0]));
}

// Once a reader has been chosen, any failure empties the target, including the image that was
// already in it. A reader that returns success with an invalid image counts as a failure.
TEST_F(Framework, ReaderFailuresEmptyTheTarget) {
  TImageData Image = MakeImage(4, 4, ifA8R8G8B8, 3);
  WriteText(PathOf("a.dds"), Encode("TDDS", Image));
  DisposeImageData(Image);

  struct Case {
    const char* What;
    bool Fails, MakesInvalid;
  } Cases[] = {{"reader says no", true, false}, {"reader yields an invalid image", false, true}};
  for (const Case& C : Cases) {
    TestFormatControl().ReaderFails = C.Fails;
    TestFormatControl().ReaderMakesInvalid = C.MakesInvalid;
    TArrayOwner Target;
    Target.Images.push_back(MakeImage(2, 2, ifGray8, 9));
    EXPECT_FALSE(LoadImageArrayFromFile(PathOf("a.dds"), Target.Images)) << C.What;
    EXPECT_TRUE(Target.Images.empty()) << C.What;
  }
}

// A reader's exception is rethrown as EImagingError. Its text quotes the path and the format's
// extension, then appends the caught message verbatim, so '%' sequences are never treated as
// format directives.
TEST_F(Framework, ReaderExceptionsAreWrappedWithTheCaughtMessage) {
  TArrayOwner Source;
  for (uint8_t I = 0; I < 3; ++I) Source.Images.push_back(MakeImage(3, 3, ifA8R8G8B8, I));
  ASSERT_TRUE(SaveImageArrayToFile(PathOf("a.dds"), Source.Images));
  TestFormatControl().ReaderThrows = true;
  // A '%' in the caught message stays text, not a directive.
  TestFormatControl().ThrowMessage = "100% broken %s %d";
  TArrayOwner Target;
  Target.Images.push_back(MakeImage(2, 2, ifGray8, 9));
  try {
    LoadImageArrayFromFile(PathOf("a.dds"), Target.Images);
    FAIL() << "no exception";
  } catch (const EImagingError& E) {
    EXPECT_EQ(std::string(E.what()), "Error while loading images from file \"" + PathOf("a.dds") +
                                         "\" (file format: dds). Exception Message: 100% broken %s %d");
  }
  // Images read before the failure are released, the old ones were too.
  EXPECT_TRUE(Target.Images.empty());
}

// Calling a format's own LoadFromFile skips detection, so wrong content raises an error (nesting
// the format's message) instead of returning false.
TEST_F(Framework, WrongContentThroughAChosenFormat) {
  TImageData Image = MakeImage(4, 4, ifA8R8G8B8, 3);
  WriteText(PathOf("bitmap.dds"), Encode("TBMP", Image));
  DisposeImageData(Image);
  TArrayOwner Target;
  try {
    FileFormatByExtension("dds")->LoadFromFile(PathOf("bitmap.dds"), Target.Images);
    FAIL() << "no exception";
  } catch (const EImagingError& E) {
    const std::string Name = PathOf("bitmap.dds");
    EXPECT_EQ(std::string(E.what()), "Error while loading images from file \"" + Name +
                                         "\" (file format: dds). Exception Message: File \"" + Name +
                                         "\" is not valid image in \"Test DDS\" format.");
  }
  try {
    FileFormatByExtension("dds")->LoadFromFile(PathOf("missing.dds"), Target.Images);
    FAIL() << "no exception";
  } catch (const EImagingError& E) {
    EXPECT_NE(std::string(E.what()).find("Exception Message: Cannot open file"), std::string::npos) << E.what();
  }
}

// The push and pop around the load keep the load-format option from leaking into other tests.
TEST_F(Framework, LoadFormatOptionConvertsEveryLoadedImage) {
  TArrayOwner Source, Loaded;
  Source.Images.push_back(MakeImage(3, 2, ifGray8, 50));
  Source.Images.push_back(MakeImage(1, 1, ifGray8, 60));
  ASSERT_TRUE(SaveImageArrayToFile(PathOf("gray.png"), Source.Images));
  ASSERT_TRUE(PushOptionValues());
  ASSERT_TRUE(SetOptionValue(OptionLoadFormat, ifA8R8G8B8));
  // The result is stored before the pop so that a failed ASSERT cannot skip restoring the options.
  const bool Ok = LoadImageArrayFromFile(PathOf("gray.png"), Loaded.Images);
  ASSERT_TRUE(PopOptionValues());
  ASSERT_TRUE(Ok);
  ASSERT_EQ(Loaded.Images.size(), 2u);
  for (const TImageData& I : Loaded.Images) EXPECT_EQ(I.Format, ifA8R8G8B8);
  // The gray value 50 survives conversion in the first byte of the first pixel.
  EXPECT_EQ(static_cast<uint8_t*>(Loaded.Images[0].Bits)[0], 50);
  EXPECT_EQ(GetOptionValue(OptionLoadFormat), 0);
}

// ---------------------------------------------------------------------------
// Streams and memory

TEST_F(Framework, StreamLoadingAndSaving) {
  TArrayOwner Source, Loaded;
  Source.Images.push_back(MakeImage(3, 3, ifA8R8G8B8, 1));
  Source.Images.push_back(MakeImage(2, 2, ifA8R8G8B8, 2));
  TMemoryStream S;
  // The "pre" prefix puts the saved data at offset 3, so loading must start at the current
  // position and not at offset 0.
  S.Write("pre", 3);
  ASSERT_TRUE(SaveImageArrayToStream("png", &S, Source.Images));
  const int64_t End = S.Position();
  S.Write("post", 4);

  S.SetPosition(3);
  ASSERT_TRUE(LoadImageArrayFromStream(&S, Loaded.Images));
  EXPECT_EQ(Loaded.Images.size(), 2u);
  // A successful load leaves the stream where the reader stopped, before the "post" bytes.
  EXPECT_EQ(S.Position(), End);  // where the reader stopped

  // A single-image format writes the images one after another.
  TMemoryStream Many;
  // Both images go into one stream; each LoadImageDataFromStream call reads one image and
  // advances, so the two widths come back in order.
  ASSERT_TRUE(SaveImageArrayToStream("bmp", &Many, Source.Images));
  Many.SetPosition(0);
  TImageData First;
  ASSERT_TRUE(LoadImageDataFromStream(&Many, First));
  EXPECT_EQ(First.Width, 3);
  ASSERT_TRUE(LoadImageDataFromStream(&Many, First));
  EXPECT_EQ(First.Width, 2);
  DisposeImageData(First);

  try {
    // At the end of the stream, loading raises an error instead of returning false.
    LoadImageArrayFromStream(&Many, Loaded.Images);
    FAIL() << "no exception";
  } catch (const EImagingError& E) {
    EXPECT_STREQ(E.what(), "Input stream has no data. Check Position property.");
  }
  // An unknown extension gives false without an exception.
  EXPECT_FALSE(SaveImageArrayToStream("xyz", &S, Source.Images));
}

// When a reader throws, the stream is moved back to where loading began (offset 3), and the
// message names the stream instead of a file.
TEST_F(Framework, StreamErrorsRestoreThePosition) {
  TArrayOwner Source, Loaded;
  Source.Images.push_back(MakeImage(3, 3, ifA8R8G8B8, 1));
  TMemoryStream S;
  S.Write("abc", 3);
  ASSERT_TRUE(SaveImageArrayToStream("dds", &S, Source.Images));
  S.SetPosition(3);
  TestFormatControl().ReaderThrows = true;
  try {
    LoadImageArrayFromStream(&S, Loaded.Images);
    FAIL() << "no exception";
  } catch (const EImagingError& E) {
    // rfind with position 0 is a "starts with" test.
    EXPECT_EQ(std::string(E.what()).rfind("Error while loading images from stream ", 0), 0u) << E.what();
    EXPECT_NE(std::string(E.what()).find("(file format: dds). Exception Message: reader broke"), std::string::npos);
  }
  EXPECT_EQ(S.Position(), 3);
}

TEST_F(Framework, MemoryLoadingAndSaving) {
  TArrayOwner Source, Loaded;
  Source.Images.push_back(MakeImage(4, 4, ifA8R8G8B8, 1));
  TImageFileFormat* Dds = FileFormatByExtension("dds");
  // The block is filled with 0xEE so that leftover filler would show up. Size goes in as the
  // capacity and comes back as the number of bytes written.
  std::vector<uint8_t> Block(1000, 0xEE);
  int64_t Size = static_cast<int64_t>(Block.size());
  ASSERT_TRUE(Dds->SaveToMemory(Block.data(), Size, Source.Images));
  // 64 of the 88 bytes are the 4x4 pixels at four bytes each.
  EXPECT_EQ(Size, 4 + 4 + 16 + 64);
  ASSERT_TRUE(Dds->LoadFromMemory(Block.data(), Size, Loaded.Images));
  EXPECT_EQ(Loaded.Images.size(), 1u);

  // Too small a block: the data that did not fit is not taken for a success.
  std::vector<uint8_t> Small(40, 0);
  int64_t SmallSize = 40;
  // A save that does not fit returns false and leaves the size argument unchanged at 40.
  EXPECT_FALSE(Dds->SaveToMemory(Small.data(), SmallSize, Source.Images));
  EXPECT_EQ(SmallSize, 40);

  // Foreign bytes: the memory message.
  std::fill(Small.begin(), Small.end(), 0);
  try {
    Dds->LoadFromMemory(Small.data(), 40, Loaded.Images);
    FAIL() << "no exception";
  } catch (const EImagingError& E) {
    // Memory errors quote the block's size in bytes in both the wrapper text and the format's own
    // message.
    EXPECT_NE(std::string(E.what()).find("(40 Bytes) (file format: dds). Exception Message: Memory "),
              std::string::npos)
        << E.what();
    EXPECT_NE(std::string(E.what()).find("(40 Bytes) does not contain valid image in \"Test DDS\" format."),
              std::string::npos);
  }
}

// ---------------------------------------------------------------------------
// Saving

TEST_F(Framework, OneFilePerImageForSingleImageFormats) {
  TArrayOwner Levels;
  // Twelve levels with widths 12 down to 1, so each numbered file can be matched to its level.
  for (int I = 0; I < 12; ++I) Levels.Images.push_back(MakeImage(12 - I, 1, ifA8R8G8B8, static_cast<uint8_t>(I)));
  ASSERT_TRUE(SaveImageArrayToFile(PathOf("out.bmp"), Levels.Images));
  std::vector<std::string> Expected;
  for (int I = 0; I < 12; ++I) {
    char Name[16];
    // A single-image format writes one file per image, numbered from 000 with three digits and
    // inserted before the extension.
    std::snprintf(Name, sizeof Name, "out%03d.bmp", I);
    Expected.push_back(Name);
  }
  EXPECT_EQ(FilesIn(Dir), Expected);

  // The numbered files hold the right images.
  TImageData Image;
  ASSERT_TRUE(LoadImageDataFromFile(PathOf("out007.bmp"), Image));
  // out007 holds level 7, whose width is 12 - 7 = 5.
  EXPECT_EQ(Image.Width, 5);
  DisposeImageData(Image);

  // The folder is emptied so the next count sees only the files written below.
  fs::remove_all(Dir);
  fs::create_directories(Dir);
  // PNG and DDS hold several images, so each of these writes one unnumbered file.
  ASSERT_TRUE(SaveImageArrayToFile(PathOf("out.png"), Levels.Images));
  ASSERT_TRUE(SaveImageArrayToFile(PathOf("out.dds"), Levels.Images));
  TArrayOwner One;
  One.Images.push_back(MakeImage(2, 2, ifA8R8G8B8, 0));
  // A single image to a single-image format gets no number.
  ASSERT_TRUE(SaveImageArrayToFile(PathOf("single.bmp"), One.Images));
  // Only the first level, to a single-image format: one file.
  ASSERT_TRUE(SaveImageDataToFile(PathOf("first.jpg"), Levels.Images[0]));
  EXPECT_EQ(FilesIn(Dir), (std::vector<std::string>{"first.jpg", "out.dds", "out.png", "single.bmp"}));

  // No format for the name, an invalid image, a format that cannot save.
  EXPECT_FALSE(SaveImageArrayToFile(PathOf("out.xyz"), Levels.Images));
  // The pbm format cannot save, so the call returns false.
  EXPECT_FALSE(SaveImageArrayToFile(PathOf("out.pbm"), Levels.Images));
  TArrayOwner Bad;
  Bad.Images.push_back(TImageData{});
  EXPECT_FALSE(SaveImageArrayToFile(PathOf("bad.png"), Bad.Images));
  EXPECT_FALSE(SaveImageArrayToFile(PathOf("bad.png"), TDynImageDataArray{}));
  EXPECT_EQ(FilesIn(Dir).size(), 4u);
}

// A missing target folder raises an error instead of returning false. The inner message adds the
// system's error text after the file name.
TEST_F(Framework, SavingIntoAMissingFolderRaises) {
  TArrayOwner One;
  One.Images.push_back(MakeImage(2, 2, ifA8R8G8B8, 0));
  const std::string Name = PathOf("no/such/out.png");
  try {
    SaveImageArrayToFile(Name, One.Images);
    FAIL() << "no exception";
  } catch (const EImagingError& E) {
    EXPECT_EQ(std::string(E.what()), "Error while saving images to file \"" + Name +
                                         "\" (file format: png). Exception Message: Cannot create file \"" + Name +
                                         "\". No such file or directory");
  }
}

// MakeCompatible either shares the source's pixels (no copy) or returns an owned converted copy;
// the source image itself is never changed.
TEST_F(Framework, MakeCompatibleSharesOrConverts) {
  TImageFileFormat* Bmp = FileFormatByExtension("bmp");  // takes ifA8R8G8B8
  TImageFileFormat* Jpg = FileFormatByExtension("jpg");  // takes ifGray8, ifR8G8B8
  TImageData Image = MakeImage(2, 2, ifA8R8G8B8, 10);

  TImagingContext Context;
  {
    const TCompatibleImage C = Bmp->MakeCompatible(Context, Image);
    ASSERT_TRUE(C);
    EXPECT_FALSE(C.IsCopy());
    EXPECT_EQ(C->Bits, Image.Bits);
  }
  {
    const TCompatibleImage C = Jpg->MakeCompatible(Context, Image);
    ASSERT_TRUE(C);
    EXPECT_TRUE(C.IsCopy());
    EXPECT_EQ(C->Format, ifR8G8B8);
    EXPECT_EQ(Image.Format, ifA8R8G8B8);
  }
  // The save format option converts first; the writer's own conversion follows.
  Context.SetOption(OptionSaveFormat, ifGray8);
  {
    const TCompatibleImage C = Bmp->MakeCompatible(Context, Image);
    ASSERT_TRUE(C);
    EXPECT_TRUE(C.IsCopy());
    EXPECT_EQ(C->Format, ifGray8);
  }
  // The jpg format does not take ifR5G6B5, so after the option's conversion the writer converts
  // again, to ifR8G8B8.
  Context.SetOption(OptionSaveFormat, ifR5G6B5);
  {
    const TCompatibleImage C = Jpg->MakeCompatible(Context, Image);
    ASSERT_TRUE(C);
    EXPECT_EQ(C->Format, ifR8G8B8);
  }
  DisposeImageData(Image);
}

// ---------------------------------------------------------------------------
// Filter indexes

TEST_F(Framework, FilterIndexesFollowTheRegistry) {
  // Save indexes start at 1 and skip formats that cannot save: pbm gets -1, and pfm is 12, not 13.
  // Open indexes are higher: bmp moves from 1 to 2, and pbm (registry 8) and pfm (registry 12)
  // become 10 and 14.
  struct NameCase {
    const char* Name;
    bool ForOpening;
    int32_t Index;
  } Names[] = {
      {"a.bmp", false, 1}, {"a.JPG", false, 2}, {"a.png", false, 3}, {"x/a.dds", false, 7},
      {"a.pbm", false, -1}, {"a.pbm", true, 10}, {"a.bmp", true, 2}, {"a.pfm", false, 12},
      {"a.txt", false, -1}, {"a.txt", true, -1},
  };
  for (const NameCase& C : Names)
    EXPECT_EQ(FilterIndexForFileName(C.Name, C.ForOpening), C.Index) << C.Name << " " << C.ForOpening;

  // Index 0 and out-of-range indexes give an empty extension. When opening, both 1 and 2 give
  // "bmp".
  struct IndexCase {
    int32_t Index;
    bool ForOpening;
    const char* Ext;
  } Indexes[] = {
      {0, false, ""},    {1, false, "bmp"}, {2, false, "jpg"},  {3, false, "png"},  {7, false, "dds"},
      {9, false, "pgm"}, {12, false, "pfm"}, {13, false, ""},   {14, false, ""},    {-3, false, ""},
      {1, true, "bmp"},  {2, true, "bmp"},  {3, true, "jpg"},   {10, true, "pbm"},  {14, true, "pfm"},
      {15, true, ""},    {0, true, ""},
  };
  for (const IndexCase& C : Indexes)
    EXPECT_EQ(ExtensionForFilterIndex(C.Index, C.ForOpening), C.Ext) << C.Index << " " << C.ForOpening;
}

// ---------------------------------------------------------------------------
// Options

TEST(Options, CoreOptionsAreBoundAndClamped) {
  // Pushing first lets the final pop restore the defaults checked above for later tests.
  ASSERT_TRUE(PushOptionValues());
  EXPECT_EQ(GetOptionValue(OptionQuantizeMask), 255);
  EXPECT_EQ(GetOptionValue(OptionLoadFormat), 0);
  EXPECT_EQ(GetOptionValue(OptionSaveFormat), 0);
  EXPECT_EQ(GetOptionValue(OptionFilterIndex), 1);
  // Each option has its own rule, as the cases show. 128 clamps into 0..255, and 131 clamps to
  // 0..9. For 129 and 130 some values are replaced by 0 instead of clamped: 9999, 2 and -1 for
  // 129, and 226 for 130.
  struct Case {
    int32_t Id, Value, Stored;
  } Cases[] = {
      {128, 300, 255}, {128, -5, 0},  {128, 17, 17},  {129, 9999, 0}, {129, 88, 88}, {129, 2, 0},
      {129, -1, 0},    {130, 225, 225}, {130, 226, 0}, {131, 10, 9},  {131, -1, 0},  {131, 4, 4},
  };
  for (const Case& C : Cases) {
    EXPECT_TRUE(SetOptionValue(C.Id, C.Value));
    EXPECT_EQ(GetOptionValue(C.Id), C.Stored) << C.Id << " " << C.Value;
  }
  // Option 128 is bound directly to the quantiser's variable, so the last value set there (17) is
  // what the quantiser reads.
  EXPECT_EQ(QuantizeMaskOption(), 17);  // option 128 is the quantiser's own variable
  // Negative, too large or undeclared ids are refused with false.
  EXPECT_FALSE(SetOptionValue(-1, 0));
  EXPECT_FALSE(SetOptionValue(5000, 0));
  EXPECT_FALSE(SetOptionValue(200, 0));
  EXPECT_EQ(GetOptionValue(5000), OptionUnknownValue);
  EXPECT_EQ(GetOptionValue(-1), -2147483647);
  ASSERT_TRUE(PopOptionValues());
  EXPECT_EQ(GetOptionValue(OptionQuantizeMask), 255);
  EXPECT_EQ(GetOptionValue(OptionFilterIndex), 1);
}

TEST(Options, StackHoldsEightLevels) {
  int32_t Value = 0;
  // Declaring id 300 enlarges the option table. A negative id is refused, and a null variable
  // raises an assertion.
  ASSERT_TRUE(DeclareOption(300, &Value));  // grows the table
  EXPECT_FALSE(DeclareOption(-1, &Value));
  EXPECT_THROW(DeclareOption(1, nullptr), EImagingAssertion);
  for (int I = 0; I < 8; ++I) {
    Value = I;
    EXPECT_TRUE(PushOptionValues()) << I;
  }
  // The stack holds eight levels, so a ninth push fails. Pops then restore 7 down to 0 into the
  // bound variable, last in first out, and a ninth pop fails.
  EXPECT_FALSE(PushOptionValues());
  for (int I = 7; I >= 0; --I) {
    Value = 100;
    EXPECT_TRUE(PopOptionValues());
    EXPECT_EQ(Value, I);
  }
  EXPECT_FALSE(PopOptionValues());
  // Values come back unclamped.
  Value = 5;
  ASSERT_TRUE(PushOptionValues());
  // A user-declared option has no clamping rule, so -77 is stored as given.
  SetOptionValue(300, -77);
  EXPECT_EQ(Value, -77);
  ASSERT_TRUE(PopOptionValues());
  EXPECT_EQ(Value, 5);
  // Unbind by rebinding to a variable that outlives the test.
  static int32_t Parked = 0;
  // Value is a local variable; leaving its address bound would leave the table pointing at a dead
  // variable after the test returns.
  DeclareOption(300, &Parked);
}

TEST(Options, AFormatsBindingsGoAwayWithIt) {
  struct TOptionFormat : TImageFileFormat {
    // Each format instance binds option 60 to its own member. The newest binding takes effect, and
    // destroying that instance brings the previous binding back.
    TOptionFormat() { DeclareOption(60, &FValue); }
    int32_t FValue = 3;
  };
  {
    TOptionFormat Outer;
    EXPECT_EQ(GetOptionValue(60), 3);
    {
      TOptionFormat Inner;
      EXPECT_TRUE(SetOptionValue(60, 9));
      EXPECT_EQ(Inner.FValue, 9);
      EXPECT_EQ(Outer.FValue, 3);
    }
    // The older binding applies again.
    EXPECT_TRUE(SetOptionValue(60, 4));
    EXPECT_EQ(Outer.FValue, 4);
  }
  // Once both instances are gone, id 60 is unknown again and cannot be set.
  EXPECT_EQ(GetOptionValue(60), OptionUnknownValue);
  EXPECT_FALSE(SetOptionValue(60, 1));
}

TEST(Registry, StandardFormatsComeInTheFixedOrder) {
  const std::vector<std::string> Order = {
      "Windows Bitmap Image", "Joint Photographic Experts Group Image", "Portable Network Graphics",
      "Multiple Network Graphics", "JPEG Network Graphics", "Graphics Interchange Format", "DirectDraw Surface",
      "Truevision Targa Image", "Portable Bit Map", "Portable Gray Map", "Portable Pixel Map",
      "Portable Arbitrary Map", "Portable Float Map"};
  // Each name must appear in Order after the previous one. Formats may be missing from the
  // registry but may not appear out of order, and each one present must be able to load.
  size_t Next = 0;
  for (int32_t I = 0; I < FileFormatCount(); ++I) {
    const std::string Name = FileFormatAt(I)->Name();
    auto It = std::find(Order.begin() + static_cast<std::ptrdiff_t>(Next), Order.end(), Name);
    ASSERT_NE(It, Order.end()) << Name << " is unknown or out of order";
    Next = static_cast<size_t>(It - Order.begin()) + 1;
    EXPECT_TRUE(FileFormatAt(I)->CanLoad()) << Name;
  }
}

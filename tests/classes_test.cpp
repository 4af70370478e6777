/*
 * Exercises the image classes: a multi-image keeps an array of subimages with one active index, a
 * single image keeps one, and both copy, assign, fire change events and load or save through the
 * registered file formats. Each test changes an object step by step and checks its state after
 * each step. ExpectInvariants checks the link between the active index and the current-image
 * pointer. FillWidths builds subimages whose distinct widths let Widths show their order after
 * inserts, deletes, swaps and reversal.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "Classes.h"
#include "TestFileFormats.h"

using namespace imaging;

namespace {

// Empty exactly when the active index is -1; otherwise the index is inside
// the array and the current-image pointer is its element.
void ExpectInvariants(const TMultiImage& M, const std::string& Where) {
  if (M.ImageCount() == 0) {
    EXPECT_EQ(M.ActiveImage(), -1) << Where;
    EXPECT_EQ(M.ImageDataPointer(), nullptr) << Where;
    EXPECT_FALSE(M.Valid()) << Where;
  } else {
    // ASSERT rather than EXPECT returns from the helper on failure, so the indexing below never
    // runs with an index outside the array.
    ASSERT_GE(M.ActiveImage(), 0) << Where;
    ASSERT_LT(M.ActiveImage(), M.ImageCount()) << Where;
    EXPECT_EQ(M.ImageDataPointer(), &M.DataArray()[M.ActiveImage()]) << Where;
  }
}

// Subimage widths tell the images apart.
std::vector<int32_t> Widths(const TMultiImage& M) {
  std::vector<int32_t> W;
  for (const TImageData& I : M.DataArray()) W.push_back(I.Width);
  return W;
}

// Every subimage is 2 pixels high in A8R8G8B8, so only the widths differ.
void FillWidths(TMultiImage& M, const std::vector<int32_t>& W) {
  // Without clearing first, the default 16x16 subimage a new object holds would stay at index 0 in
  // front of the requested widths.
  M.SetImageCount(0);
  for (int32_t Width : W) M.AddImage(Width, 2, ifA8R8G8B8);
  M.SetActiveImage(0);
}

// A TBaseImage subclass that is neither a single nor a multi image, so Assign must refuse it; its
// ClassName appears in the expected error text.
class TOddImage : public TBaseImage {
 public:
  TOddImage() { RefreshDataPointer(); }
  const char* ClassName() const override { return "TOddImage"; }
  void RefreshDataPointer() override { FPData = nullptr; }
};

}  // namespace

TEST(MultiImage, StartsWithOneDefaultImage) {
  TMultiImage M;
  ExpectInvariants(M, "new");
  EXPECT_EQ(M.ImageCount(), 1);
  EXPECT_EQ(M.ActiveImage(), 0);
  EXPECT_EQ(M.Width(), 16);
  EXPECT_EQ(M.Height(), 16);
  EXPECT_EQ(M.Format(), ifA8R8G8B8);
  // A 16x16 A8R8G8B8 image has 1024 bytes, so byte 100 lies inside it and shows that the default
  // pixels start at zero.
  EXPECT_EQ(static_cast<const uint8_t*>(M.Bits())[100], 0);
  TSingleImage S;
  EXPECT_EQ(S.Width(), 16);
  EXPECT_EQ(S.Format(), ifA8R8G8B8);
  EXPECT_EQ(S.ImageDataPointer(), S.ImageDataPointer());
}

TEST(MultiImage, ActiveImageIsClamped) {
  TMultiImage M;
  FillWidths(M, {1, 2, 3});
  struct Case {
    int32_t Set, Active;
  } Cases[] = {{-5, 0}, {7, 2}, {1, 1}, {3, 2}, {-1, 0}};
  for (const Case& C : Cases) {
    M.SetActiveImage(C.Set);
    EXPECT_EQ(M.ActiveImage(), C.Active) << C.Set;
    ExpectInvariants(M, "set " + std::to_string(C.Set));
  }
  // Once the object is empty, every requested index, in range or not, leaves the active index at
  // -1.
  M.SetImageCount(0);
  for (int32_t V : {0, 5, -5}) {
    M.SetActiveImage(V);
    EXPECT_EQ(M.ActiveImage(), -1);
    EXPECT_FALSE(M.Valid());
  }
}

TEST(MultiImage, ImageCountShrinksAndGrows) {
  TMultiImage M;
  M.SetImageCount(0);
  ExpectInvariants(M, "count 0");
  // An empty object answers with zeros, a null pointer and "empty image" rather than throwing.
  EXPECT_EQ(M.Width(), 0);
  EXPECT_EQ(M.Bits(), nullptr);
  EXPECT_EQ(M.FormatInfo().BytesPerPixel, 0);
  EXPECT_EQ(M.ToString(), "empty image");
  const TRect R = M.BoundsRect();
  EXPECT_EQ(R.Left + R.Top + R.Right + R.Bottom, 0);
  EXPECT_FALSE(M.AllImagesValid());

  // Growing from zero fills each new slot with the 16x16 A8R8G8B8 default and makes index 0
  // active.
  M.SetImageCount(3);
  ExpectInvariants(M, "count 3");
  EXPECT_EQ(M.ActiveImage(), 0);
  for (const TImageData& I : M.DataArray()) {
    EXPECT_EQ(I.Width, 16);
    EXPECT_EQ(I.Height, 16);
    EXPECT_EQ(I.Format, ifA8R8G8B8);
  }
  EXPECT_TRUE(M.AllImagesValid());
  EXPECT_THROW(M.SetImageCount(-1), EImagingAssertion);

  // A 12-level texture reset to the placeholder.
  FillWidths(M, {12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1});
  M.SetActiveImage(5);
  // A count of 1 replaces all twelve subimages and moves the active index from 5 back to 0.
  M.CreateFromParams(8, 8, ifA8R8G8B8, 1);
  ExpectInvariants(M, "placeholder");
  EXPECT_EQ(M.ImageCount(), 1);
  EXPECT_EQ(M.ActiveImage(), 0);
  EXPECT_EQ(M.Width(), 8);
}

TEST(MultiImage, InsertionAndDeletionKeepTheInvariants) {
  TMultiImage M;
  M.SetImageCount(0);
  // Adding to an empty object makes the new image active at index 0.
  EXPECT_TRUE(M.AddImage(5, 2, ifA8R8G8B8));
  EXPECT_EQ(M.ActiveImage(), 0);
  ExpectInvariants(M, "first add");

  // Each step: what it does, then the widths and the active index after it.
  struct Step {
    // Label used in the failure messages.
    const char* What;
    std::function<void(TMultiImage&)> Do;
    std::vector<int32_t> Widths;
    int32_t Active;
  } Steps[] = {
      {"append", [](TMultiImage& I) { I.AddImage(7, 2, ifA8R8G8B8); }, {5, 7}, 0},
      {"insert front", [](TMultiImage& I) { I.InsertImage(0, 3, 2, ifA8R8G8B8); }, {3, 5, 7}, 0},
      {"activate last", [](TMultiImage& I) { I.SetActiveImage(2); }, {3, 5, 7}, 2},
      {"insert middle keeps the number", [](TMultiImage& I) { I.InsertImage(1, 4, 2, ifA8R8G8B8); }, {3, 4, 5, 7}, 2},
      {"insert past the end refused", [](TMultiImage& I) { EXPECT_FALSE(I.InsertImage(5, 9, 2, ifA8R8G8B8)); },
       {3, 4, 5, 7}, 2},
      {"insert before the start refused", [](TMultiImage& I) { EXPECT_FALSE(I.InsertImage(-1, 9, 2, ifA8R8G8B8)); },
       {3, 4, 5, 7}, 2},
      {"insert a record at the end", [](TMultiImage& I) { I.InsertImage(4, I.DataArray()[0]); }, {3, 4, 5, 7, 3}, 2},
      {"add own images", [](TMultiImage& I) { I.AddImages(&I); }, {3, 4, 5, 7, 3, 3, 4, 5, 7, 3}, 2},
      {"delete outside", [](TMultiImage& I) { I.DeleteImage(10); }, {3, 4, 5, 7, 3, 3, 4, 5, 7, 3}, 2},
      {"activate last again", [](TMultiImage& I) { I.SetActiveImage(9); }, {3, 4, 5, 7, 3, 3, 4, 5, 7, 3}, 9},
      {"delete the active last", [](TMultiImage& I) { I.DeleteImage(9); }, {3, 4, 5, 7, 3, 3, 4, 5, 7}, 8},
      {"exchange", [](TMultiImage& I) { I.ExchangeImages(0, 3); }, {7, 4, 5, 3, 3, 3, 4, 5, 7}, 8},
      {"exchange outside ignored", [](TMultiImage& I) { I.ExchangeImages(0, 9); }, {7, 4, 5, 3, 3, 3, 4, 5, 7}, 8},
      {"shrink", [](TMultiImage& I) { I.SetImageCount(2); }, {7, 4}, 1},
      {"delete front", [](TMultiImage& I) { I.DeleteImage(0); }, {4}, 0},
      {"delete the last one", [](TMultiImage& I) { I.DeleteImage(0); }, {}, -1},
      {"insert into empty at any index", [](TMultiImage& I) { I.InsertImage(3, 6, 2, ifA8R8G8B8); }, {6}, 0},
  };
  // Steps run in order on the same object, so each expectation depends on the ones before it. For
  // example, inserting at 1 while index 2 is active keeps the number 2, which then points at width
  // 5 instead of 7. Shrinking to two subimages clamps the active index from 8 to 1.
  for (const Step& S : Steps) {
    S.Do(M);
    EXPECT_EQ(Widths(M), S.Widths) << S.What;
    EXPECT_EQ(M.ActiveImage(), S.Active) << S.What;
    ExpectInvariants(M, S.What);
  }
}

TEST(MultiImage, CopiesAreDeep) {
  TMultiImage A, B;
  FillWidths(A, {2, 3});
  // B starts with its default image, then gets both of A's subimages and a copy of A's active one
  // (index 0, width 2), giving four.
  B.AddImages(&A);
  B.AddImage(&A);
  ASSERT_EQ(B.ImageCount(), 4);
  for (int I = 1; I < 4; ++I) EXPECT_NE(B.DataArray()[I].Bits, A.DataArray()[(I - 1) % 2].Bits);
  TMultiImage Empty;
  Empty.SetImageCount(0);
  B.AddImage(&Empty);  // nothing to copy
  EXPECT_EQ(B.ImageCount(), 4);
}

TEST(MultiImage, ReverseImages) {
  // Counts 1 to 4 cover a single subimage as well as odd and even lengths.
  for (int N = 1; N <= 4; ++N) {
    TMultiImage M;
    std::vector<int32_t> W;
    for (int I = 1; I <= N; ++I) W.push_back(I);
    FillWidths(M, W);
    M.ReverseImages();
    std::reverse(W.begin(), W.end());
    EXPECT_EQ(Widths(M), W) << N;
    ExpectInvariants(M, "reverse");
  }
}

TEST(ImageClasses, AssignmentRules) {
  TMultiImage Multi;
  FillWidths(Multi, {4, 5, 6});
  Multi.SetActiveImage(2);

  TSingleImage Single;
  // A single image takes only the multi-image's active subimage (width 6) and copies its pixels.
  Single.Assign(&Multi);
  EXPECT_EQ(Single.Width(), 6);
  EXPECT_NE(Single.Bits(), Multi.Bits());

  TMultiImage Copy;
  // Assigning a multi-image copies every subimage and the active index.
  Copy.Assign(&Multi);
  EXPECT_EQ(Widths(Copy), Widths(Multi));
  EXPECT_EQ(Copy.ActiveImage(), 2);
  ExpectInvariants(Copy, "assign multi");

  // A single image as the source leaves a multi-image with exactly one subimage.
  Copy.Assign(&Single);
  EXPECT_EQ(Widths(Copy), std::vector<int32_t>{6});
  EXPECT_NE(Copy.Bits(), Single.Bits());

  Copy.Assign(&Copy);  // itself: unchanged
  EXPECT_EQ(Widths(Copy), std::vector<int32_t>{6});

  Copy.Assign(nullptr);  // keeps the first subimage
  EXPECT_EQ(Widths(Copy), std::vector<int32_t>{6});
  TMultiImage Empty;
  Empty.SetImageCount(0);
  // Assigning nullptr to an empty multi-image gives it the default 16-wide image, not an empty
  // array.
  Empty.Assign(nullptr);
  EXPECT_EQ(Widths(Empty), std::vector<int32_t>{16});

  Multi.SetImageCount(0);
  Single.Assign(&Multi);  // nothing valid there: the default image
  EXPECT_EQ(Single.Width(), 16);
  Single.Assign(&Single);
  EXPECT_EQ(Single.Width(), 16);

  TOddImage Odd;
  // try/catch is used rather than EXPECT_THROW so the message, which names both classes, can be
  // checked.
  try {
    Single.Assign(&Odd);
    FAIL() << "assigned an unrelated class";
  } catch (const EConvertError& E) {
    EXPECT_STREQ(E.what(), "Cannot assign a TOddImage to a TSingleImage");
  }
  EXPECT_THROW(Copy.Assign(&Odd), EConvertError);

  // Building from one TImageData copies that record; a default-constructed, invalid record gives
  // the 16-wide default instead.
  TSingleImage FromData(*Copy.ImageDataPointer());
  EXPECT_EQ(FromData.Width(), 6);
  TSingleImage FromInvalid(TImageData{});
  EXPECT_EQ(FromInvalid.Width(), 16);
  // In the array constructor the invalid second record is replaced by the default image, so valid
  // and invalid entries sit side by side.
  TMultiImage FromArray(TDynImageDataArray{*Copy.ImageDataPointer(), TImageData{}});
  EXPECT_EQ(Widths(FromArray), (std::vector<int32_t>{6, 16}));
}

TEST(ImageClasses, EventsFireOnlyForRealChanges) {
  TSingleImage S(4, 3, ifA8R8G8B8);
  int SizeEvents = 0, PixelEvents = 0;
  TBaseImage* Sender = nullptr;
  S.SetOnDataSizeChanged([&](TBaseImage* From) {
    ++SizeEvents;
    Sender = From;
  });
  S.SetOnPixelsChanged([&](TBaseImage*) { ++PixelEvents; });

  // Resizing to the current size and setting the current width are not changes, so neither event
  // fires.
  S.Resize(4, 3, rfNearest);
  S.SetWidth(S.Width());
  EXPECT_EQ(SizeEvents, 0);
  EXPECT_EQ(PixelEvents, 0);

  // Growing from 4 to 8 fires one size event and one pixel event, both with the image itself as
  // sender.
  S.SetWidth(8);
  EXPECT_EQ(S.Width(), 8);
  EXPECT_EQ(SizeEvents, 1);
  EXPECT_EQ(PixelEvents, 1);  // a size change is a pixel change too
  EXPECT_EQ(Sender, &S);

  // Flip and Mirror each add one pixel event, taking the count from 1 to 3.
  S.Flip();
  S.Mirror();
  EXPECT_EQ(PixelEvents, 3);
  // Rotating 90 degrees swaps 8x3 to 3x8 and fires a pixel event, while the size event count stays
  // at 1.
  S.Rotate(90);
  EXPECT_EQ(S.Width(), 3);
  EXPECT_EQ(SizeEvents, 1);
  EXPECT_EQ(PixelEvents, 4);

  // A format change counts as a size event.
  S.SetFormat(ifGray8);
  EXPECT_EQ(S.Format(), ifGray8);
  EXPECT_EQ(SizeEvents, 2);

  TSingleImage Dst(10, 10, ifGray8);
  int DstEvents = 0;
  Dst.SetOnPixelsChanged([&](TBaseImage*) { ++DstEvents; });
  // Each copy or stretch into Dst fires Dst's pixel event once, giving two.
  S.CopyTo(0, 0, 2, 2, &Dst, 1, 1);
  S.StretchTo(0, 0, 2, 2, &Dst, 0, 0, 5, 5, rfNearest);
  EXPECT_EQ(DstEvents, 2);
  // A null destination must return without throwing.
  S.CopyTo(0, 0, 2, 2, nullptr, 1, 1);

  // Recreating the data with a new size and format fires a size event, taking the count from 2 to
  // 3.
  S.RecreateImageData(2, 2, ifA8R8G8B8);
  EXPECT_EQ(SizeEvents, 3);
}

// ---------------------------------------------------------------------------
// Loading and saving through the framework

using ImageClassFiles = TestFormatsFixture;

TEST_F(ImageClassFiles, LoadMultiFromFileOutcomes) {
  TMultiImage Source;
  FillWidths(Source, {5, 4, 3});
  // The test file formats of the fixture write the three subimages, which later loads read back.
  ASSERT_TRUE(Source.SaveMultiToFile(PathOf("tex.dds")));

  TMultiImage M;
  FillWidths(M, {9, 8});
  M.SetActiveImage(1);
  // Loading replaces both subimages ({9, 8} becomes {5, 4, 3}) and resets the active index from 1
  // to 0.
  M.LoadMultiFromFile(PathOf("tex.dds"));
  EXPECT_EQ(Widths(M), (std::vector<int32_t>{5, 4, 3}));
  EXPECT_EQ(M.ActiveImage(), 0);
  EXPECT_TRUE(M.AllImagesValid());
  ExpectInvariants(M, "loaded");

  // Unrecognised: the old subimages stay, subimage 0 becomes active.
  WriteText(PathOf("junk.dds"), "junk junk junk");
  // Index 2 is made active so that the reset to 0 after the failed load can be seen.
  M.SetActiveImage(2);
  M.LoadMultiFromFile(PathOf("junk.dds"));
  EXPECT_EQ(Widths(M), (std::vector<int32_t>{5, 4, 3}));
  EXPECT_EQ(M.ActiveImage(), 0);

  // A reader that says no: empty object, no exception.
  TestFormatControl().ReaderFails = true;
  M.LoadMultiFromFile(PathOf("tex.dds"));
  ExpectInvariants(M, "reader says no");
  EXPECT_EQ(M.ImageCount(), 0);
  EXPECT_FALSE(M.AllImagesValid());

  // A reader that throws: empty object and the error.
  TestFormatControl() = TTestFormatControl{};
  // Loading again first gives the object three subimages, so that emptying by the throwing reader
  // can be seen.
  M.LoadMultiFromFile(PathOf("tex.dds"));
  ASSERT_EQ(M.ImageCount(), 3);
  TestFormatControl().ReaderThrows = true;
  // The reader's exception passes out of LoadMultiFromFile, and the object is left empty with
  // active index -1.
  EXPECT_THROW(M.LoadMultiFromFile(PathOf("tex.dds")), EImagingError);
  ExpectInvariants(M, "reader throws");
  EXPECT_EQ(M.ActiveImage(), -1);
  EXPECT_FALSE(M.Valid());
}

TEST_F(ImageClassFiles, SingleImageLoadsAndSaves) {
  TMultiImage Source;
  FillWidths(Source, {5, 4});
  ASSERT_TRUE(Source.SaveMultiToFile(PathOf("tex.png")));

  TSingleImage S;
  int SizeEvents = 0;
  S.SetOnDataSizeChanged([&](TBaseImage*) { ++SizeEvents; });
  // A successful load changes the size from 16 to 5, so one size event fires.
  S.LoadFromFile(PathOf("tex.png"));
  EXPECT_EQ(S.Width(), 5);
  EXPECT_EQ(SizeEvents, 1);
  // A file that does not exist leaves the image and the event count as they were.
  S.LoadFromFile(PathOf("missing.png"));
  EXPECT_EQ(S.Width(), 5);
  EXPECT_EQ(SizeEvents, 1);

  // The single-image factory keeps only the first subimage, and the multi-image factory keeps all
  // of them.
  EXPECT_EQ(TSingleImage::CreateFromFile(PathOf("tex.png"))->Width(), 5);
  EXPECT_EQ(Widths(*TMultiImage::CreateFromFile(PathOf("tex.png"))), (std::vector<int32_t>{5, 4}));

  // An empty multi-image gets one subimage to load into.
  TMultiImage M;
  M.SetImageCount(0);
  M.LoadFromFile(PathOf("tex.png"));
  EXPECT_EQ(Widths(M), std::vector<int32_t>{5});

  // Streams.
  TMemoryStream Stream;
  // The format is chosen by the extension name "dds" rather than by a file name.
  EXPECT_TRUE(Source.SaveMultiToStream("dds", &Stream));
  // Rewinding before each read is needed because saving left the stream position at its end.
  Stream.SetPosition(0);
  TMultiImage FromStream;
  FromStream.LoadMultiFromStream(&Stream);
  EXPECT_EQ(Widths(FromStream), (std::vector<int32_t>{5, 4}));
  Stream.SetPosition(0);
  S.LoadFromStream(&Stream);
  EXPECT_EQ(S.Width(), 5);

  // Export as a single-image format: one file per subimage.
  EXPECT_TRUE(Source.SaveMultiToFile(PathOf("out.bmp")));
  // Each subimage gets a three-digit number between stem and extension, and the plain name is not
  // written.
  EXPECT_TRUE(std::filesystem::exists(PathOf("out000.bmp")));
  EXPECT_TRUE(std::filesystem::exists(PathOf("out001.bmp")));
  EXPECT_FALSE(std::filesystem::exists(PathOf("out.bmp")));
  EXPECT_TRUE(S.SaveToFile(PathOf("one.bmp")));
  EXPECT_TRUE(std::filesystem::exists(PathOf("one.bmp")));
  // An extension no format claims makes saving return false.
  EXPECT_FALSE(Source.SaveMultiToFile(PathOf("out.unknown")));
}

// The three formats of the family: PNG (with its animations), MNG and JNG,
// on the shared base that holds their options and save settings.
#include <algorithm>
#include <cstring>

#include "Apng.h"
#include "Jng.h"
#include "Pixels.h"
#include "PngChunks.h"
#include "PngFrames.h"

namespace imaging {

namespace {

// The formats a lossless save accepts. Every target that ConvertForWriting picks on its lossless
// branch is in this set, so a converted image always passes AcceptsImage.
const TImageFormats LosslessFormats{ifIndex8,   ifGray8,        ifA8Gray8,      ifGray16,
                                    ifA16Gray16, ifR8G8B8,      ifA8R8G8B8,     ifR16G16B16,
                                    ifA16R16G16B16, ifB16G16R16, ifA16B16G16R16};
// The 8-bit gray and RGB formats, with and without alpha, that a lossy save accepts. These are
// exactly the four targets of the lossy branch of ConvertForWriting.
const TImageFormats LossyFormats{ifGray8, ifA8Gray8, ifR8G8B8, ifA8R8G8B8};

}  // namespace

// ---------------------------------------------------------------------------
// The shared base

TNetworkGraphicsFileFormat::TNetworkGraphicsFileFormat() {
  FCanLoad = true;
  FCanSave = true;
}

// Reads up to 8 bytes and seeks back by however many were read, so the handle is left where it
// started. A match needs all 8 bytes equal to the signature each constructor copies into
// FSignature.
bool TNetworkGraphicsFileFormat::TestFormat(const TIOFunctions& IO, TImagingHandle Handle) const {
  if (Handle == nullptr) return false;
  uint8_t Bytes[8];
  const int64_t Got = IO.Read(Handle, Bytes, 8);
  if (Got > 0) IO.Seek(Handle, -Got, smFromCurrent);
  return Got == 8 && std::memcmp(Bytes, FSignature, 8) == 0;
}

// Resets an out-of-range option to its default; options that are absent, or whose id is negative,
// are left alone.
void TNetworkGraphicsFileFormat::CheckOptionsValidity(TOptionValues& Options) const {
  auto Clamp = [&](int32_t Id, uint32_t Limit, int32_t Offset, int32_t Default) {
    // The unsigned subtraction checks both ends at once: for Quality with Offset 1, a value of 0
    // gives 0xFFFFFFFF and 101 gives 100, both over 99, so both become 90. Values 1 through 100
    // stay.
    if (Id >= 0 && Options.Has(Id) && uint32_t(Options.Get(Id) - Offset) > Limit) Options.Put(Id, Default);
  };
  Clamp(FOptionIds.PreFilter, 6, 0, 5);
  Clamp(FOptionIds.CompressLevel, 9, 0, 5);
  Clamp(FOptionIds.Quality, 99, 1, 90);
}

// Each setting comes from the context's option when it has one. Otherwise, or when the format has
// no id for it, it falls back to the format's own field. The result is then held to the same
// ranges as CheckOptionsValidity, whichever source it came from.
TNetworkGraphicsFileFormat::TSaveSettings TNetworkGraphicsFileFormat::SaveSettings(
    const TImagingContext& Context) const {
  auto Value = [&](int32_t Id, int32_t Own) {
    const int32_t V = Id >= 0 ? Context.Option(Id) : OptionUnknownValue;
    return V == OptionUnknownValue ? Own : V;
  };
  TSaveSettings S;
  S.PreFilter = Value(FOptionIds.PreFilter, FPreFilter);
  S.CompressLevel = Value(FOptionIds.CompressLevel, FCompressLevel);
  S.LossyCompression = Value(FOptionIds.LossyCompression, FLossyCompression) != 0;
  S.LossyAlpha = Value(FOptionIds.LossyAlpha, FLossyAlpha) != 0;
  S.Quality = Value(FOptionIds.Quality, FQuality);
  S.Progressive = Value(FOptionIds.Progressive, FProgressive) != 0;
  // PreFilter 0..6, CompressLevel 0..9 and Quality 1..100. Negative values wrap to large unsigned
  // numbers and so fail the same test.
  if (uint32_t(S.PreFilter) > 6) S.PreFilter = 5;
  if (uint32_t(S.CompressLevel) > 9) S.CompressLevel = 5;
  if (uint32_t(S.Quality) - 1 > 99) S.Quality = 90;
  return S;
}

// Reads the format's own field, not the context. Any nonzero value, including JNG's -1, selects
// the lossy set.
TImageFormats TNetworkGraphicsFileFormat::GetSupportedFormats() const {
  return FLossyCompression ? LossyFormats : LosslessFormats;
}

// Unlike GetSupportedFormats, this follows the per-call settings, so a context option can switch
// the accepted set.
bool TNetworkGraphicsFileFormat::AcceptsImage(const TImagingContext& Context, const TImageData& Image) const {
  return (SaveSettings(Context).LossyCompression ? LossyFormats : LosslessFormats).Contains(Image.Format);
}

// Lossless keeps 16-bit depth where the source has more than 8 bits per gray-alpha pixel or uses
// floats. Special formats and anything with alpha go to 8-bit ARGB. Lossy output is always 8 bits
// per sample.
void TNetworkGraphicsFileFormat::ConvertForWriting(const TImagingContext& Context, TImageData& Image,
                                 const TImageFormatInfo& Info) const {
  TImageFormat Target;
  if (!SaveSettings(Context).LossyCompression) {
    if (Info.HasGrayChannel && Info.HasAlphaChannel)
      Target = Info.BytesPerPixel > 2 ? ifA16Gray16 : ifA8Gray8;
    else if (Info.HasGrayChannel || (Info.IsFloatingPoint && Info.ChannelCount == 1))
      Target = ifGray16;  // one float channel is a gray level
    else if (Info.IsFloatingPoint)
      Target = Info.HasAlphaChannel ? ifA16B16G16R16 : ifB16G16R16;
    else if (Info.HasAlphaChannel || Info.IsSpecial)
      Target = ifA8R8G8B8;
    else
      Target = ifR8G8B8;
  } else if (Info.HasGrayChannel) {
    Target = Info.HasAlphaChannel ? ifA8Gray8 : ifGray8;
  } else {
    Target = Info.HasAlphaChannel ? ifA8R8G8B8 : ifR8G8B8;
  }
  ConvertImageData(Image, Target);
}

namespace {

// Decodes every frame of a loaded file into Images, checking the pixel
// budget for all of them before the first is allocated.
void DecodeFrames(TNGFileLoader& Loader, const char* What, TDynImageDataArray& Images, TLoadInfo& Info) {
  // A saturating sum, so many huge frames cannot wrap the total below the limit. Frames with no
  // size or no known format are skipped here and left to the frame decoders to reject.
  int64_t Total = 0;
  for (const auto& F : Loader.Frames) {
    const TImageFormat Format = F->IsJpegFrame ? ifA8R8G8B8 : PNGFrameFormat(F->IHDR);
    if (F->FrameWidth > 0 && F->FrameHeight > 0 && Format != ifUnknown)
      Total = SaturatingAdd(Total, ImageBytes64(F->FrameWidth, F->FrameHeight, Format));
  }
  if (Total > MemoryBudgetLimit())
    RaiseImageError("%s file with %d frames needs %d bytes of pixel memory, more than the limit of %d bytes.",
                    {std::string(What), int64_t(Loader.Frames.size()), Total, MemoryBudgetLimit()});
  // The images are built in the owner and moved to Images only after every frame has decoded. An
  // error raised partway leaves Images untouched.
  TImageArrayOwner Owner;
  Owner.Get().resize(Loader.Frames.size());
  for (size_t I = 0; I < Loader.Frames.size(); ++I) {
    TFrameInfo& F = *Loader.Frames[I];
    TImageData& Image = Owner.Get()[I];
    const TFrameData Data{Info, What, F.DataCut};
    if (F.IsJpegFrame)
      DecodeJNGFrame(F.FrameWidth, F.FrameHeight, F.JHDR, *F.IDATMemory, *F.JDATMemory, *F.JDAAMemory, Image, Data);
    else
      DecodePNGFrame(F.FrameWidth, F.FrameHeight, F.IHDR, *F.IDATMemory, Image, Data);
    // Applied after decoding, so the settings act on the finished pixels of each frame.
    TNGFileLoader::ApplyFrameSettings(F, Image);
  }
  Images = Owner.Release();
}

// How long each of the Count loaded images is shown and how many times the
// animation plays. An APNG frame gives its own delay (a denominator of 0
// meaning hundredths); the composed images are the last Count frames, the
// default image being dropped when it is not part of the animation. MNG
// frames follow one another one tick apart, a file without ticks having no
// timing; they play once unless a TERM chunk repeats them.
void KeepAnimationTiming(const TNGFileLoader& Loader, size_t Count, TLoadInfo& Info) {
  Info.FrameDelays.clear();
  if (Loader.FileType == ngAPNG) {
    // Counts back from the end. With 4 frames and Count 3, First is 1, skipping the default image
    // that the animation does not include.
    const size_t First = Loader.Frames.size() - std::min(Count, Loader.Frames.size());
    for (size_t I = First; I < Loader.Frames.size(); ++I) {
      const TfcTL& F = Loader.Frames[I]->fcTL;
      const int64_t Denominator = F.DelayDenom == 0 ? 100 : F.DelayDenom;
      // Rounds to the nearest millisecond. For example, 1/0 becomes 1/100, which is (1000 + 50) /
      // 100 = 10 ms, and 1/3 gives (1000 + 1) / 3 = 333 ms.
      Info.FrameDelays.push_back(int32_t((int64_t(F.DelayNumer) * 1000 + Denominator / 2) / Denominator));
    }
    Info.LoopCount = int32_t(std::min<uint32_t>(Loader.acTL.NumPlay, INT32_MAX));
    return;
  }
  const uint32_t Ticks = Loader.MHDR.TicksPerSecond;
  // One tick rounded to milliseconds, at least 1. At 30 ticks a second this is (1000 + 15) / 30 =
  // 33 ms; at 3000 it would be 0 and becomes 1.
  if (Ticks > 0) Info.FrameDelays.assign(Count, int32_t(std::max<uint32_t>((1000 + Ticks / 2) / Ticks, 1)));
  Info.LoopCount = 1;
  // Only TERM action 3 repeats. A count of 0x7FFFFFFF or more maps to 0, and a count of 0 maps to
  // 1.
  if (Loader.HasTERM && Loader.TermAction == 3)
    Info.LoopCount = Loader.TermIterations >= 0x7FFFFFFF ? 0 : int32_t(std::max<uint32_t>(Loader.TermIterations, 1));
}

}  // namespace

// ---------------------------------------------------------------------------
// PNG

TPNGFileFormat::TPNGFileFormat() {
  FName = "Portable Network Graphics";
  FIsMultiImageFormat = true;
  std::memcpy(FSignature, PNGSignature, 8);
  AssignMasks("*.png");
  DeclareOption(OptionPNGPreFilter, &FPreFilter);
  DeclareOption(OptionPNGCompressLevel, &FCompressLevel);
  DeclareOption(OptionPNGLoadAnimated, &FLoadAnimated);
  FOptionIds.PreFilter = OptionPNGPreFilter;
  FOptionIds.CompressLevel = OptionPNGCompressLevel;
}

bool TPNGFileFormat::ReadImages(TImagingContext& Context, TImagingHandle Handle, TDynImageDataArray& Images,
                                bool /*OnlyFirstLevel*/) const {
  TNGFileLoader Loader;
  // A file the loader rejects, or one with no frames, is reported as unread rather than raising an
  // error.
  if (!Loader.LoadFile(Context.IO, Handle) || Loader.Frames.empty()) return false;
  // Every frame of a PNG file is PNG-coded; a JPEG header among them is
  // foreign to the format.
  for (const auto& F : Loader.Frames)
    if (F->IsJpegFrame) RaiseImageError("PNG file holds a JNG image header.");
  if (Loader.FileType == ngAPNG) {
    const std::string Fault = AnimationFault(Loader);
    if (!Fault.empty()) {
      AddLoadWarning(Context.Info, "PNG animation is not valid: " + Fault + "; only the default image is read.");
      // Falling back keeps the file readable. From here on, the frames and timing describe the
      // default image alone.
      KeepDefaultImage(Loader);
    }
  }
  TImageArrayOwner Owner;
  DecodeFrames(Loader, "PNG", Owner.Get(), Context.Info);
  // Animate is called only when the LoadAnimated option is nonzero. Without it, the decoded frames
  // are returned as they are.
  if (Loader.FileType == ngAPNG && Context.Option(OptionPNGLoadAnimated) != 0)
    TAPNGAnimator::Animate(Owner.Get(), Loader.acTL, Loader.Frames[0]->IHDR, Loader.Frames);
  // Runs after Animate, so the delays are counted against the images actually returned.
  if (Loader.FileType == ngAPNG) KeepAnimationTiming(Loader, Owner.Get().size(), Context.Info);
  Images = Owner.Release();
  return true;
}

bool TPNGFileFormat::WriteImages(TImagingContext& Context, TImagingHandle Handle, const TDynImageDataArray& Images,
                                 int32_t First, int32_t Last) const {
  TNGFileSaver Saver;
  // Any array of two or more images is saved as APNG. Only the entries First..Last are written,
  // and their count sets NumFrames.
  const bool Animated = Images.size() >= 2;
  int32_t CanvasWidth = 0, CanvasHeight = 0;
  if (!Animated) {
    Saver.FileType = ngPNG;
  } else {
    Saver.FileType = ngAPNG;
    Saver.acTL.NumFrames = uint32_t(Last - First + 1);
    Saver.acTL.NumPlay = 1;
    // The frames are written decoded: a block texture's padding is not
    // part of its picture.
    for (int32_t I = First; I <= Last; ++I) {
      // The canvas is the largest visible width and height of any frame in the range.
      CanvasWidth = std::max(CanvasWidth, ImageVisibleWidth(Images[size_t(I)]));
      CanvasHeight = std::max(CanvasHeight, ImageVisibleHeight(Images[size_t(I)]));
    }
  }
  Saver.Settings = SaveSettings(Context);

  TImageFormat FirstFormat = ifUnknown;
  for (int32_t I = First; I <= Last; ++I) {
    const TCompatibleImage Converted = MakeCompatible(Context, Images[size_t(I)]);
    if (!Converted) return false;
    const TImageData& Compatible = *Converted;
    TImageDataOwner Temporary;
    const TImageData* Frame = &Compatible;
    if (Animated) {
      if (I == First) {
        FirstFormat = Compatible.Format;
        if (Compatible.Width != CanvasWidth || Compatible.Height != CanvasHeight) {
          // The first frame sets the canvas: it is padded to the largest size.
          TImageDataOwner Canvas;
          // The first frame is padded to the full canvas with its pixels at the top left. The
          // palette is copied over whole when both images carry one.
          if (!AllocImageData(CanvasWidth, CanvasHeight, FirstFormat, *Canvas)) return false;
          if (Compatible.Palette != nullptr && Canvas->Palette != nullptr)
            std::memcpy(Canvas->Palette, Compatible.Palette, 256 * sizeof(TColor32Rec));
          CopyImageDataRect(Compatible, 0, 0, Compatible.Width, Compatible.Height, *Canvas, 0, 0);
          Temporary = std::move(Canvas);
          Frame = &Temporary.Get();
        }
      } else if (Compatible.Format != FirstFormat) {
        // Every later frame must share the first frame's format, so a frame in any other format is
        // converted on a copy. The caller's image is left unchanged.
        DuplicateImageData(Compatible, *Temporary);
        ConvertImageData(*Temporary, FirstFormat);
        Frame = &Temporary.Get();
      }
    }
    // The converted frame is handed to the saver before Temporary goes out of scope at the end of
    // the loop body.
    Saver.AddFrame(*Frame, false);
  }
  Saver.SaveFile(Context.IO, Handle);
  return true;
}

// ---------------------------------------------------------------------------
// MNG

TMNGFileFormat::TMNGFileFormat() {
  FName = "Multiple Network Graphics";
  FIsMultiImageFormat = true;
  std::memcpy(FSignature, MNGSignature, 8);
  AssignMasks("*.mng");
  DeclareOption(OptionMNGLossyCompression, &FLossyCompression);
  DeclareOption(OptionMNGLossyAlpha, &FLossyAlpha);
  DeclareOption(OptionMNGPreFilter, &FPreFilter);
  DeclareOption(OptionMNGCompressLevel, &FCompressLevel);
  DeclareOption(OptionMNGQuality, &FQuality);
  DeclareOption(OptionMNGProgressive, &FProgressive);
  FOptionIds = {OptionMNGPreFilter, OptionMNGCompressLevel, OptionMNGLossyCompression,
                OptionMNGLossyAlpha, OptionMNGQuality,       OptionMNGProgressive};
}

bool TMNGFileFormat::ReadImages(TImagingContext& Context, TImagingHandle Handle, TDynImageDataArray& Images,
                                bool /*OnlyFirstLevel*/) const {
  TNGFileLoader Loader;
  if (!Loader.LoadFile(Context.IO, Handle)) return false;
  if (Loader.Frames.empty()) {
    const int32_t W = int32_t(Loader.MHDR.FrameWidth), H = int32_t(Loader.MHDR.FrameHeight);
    // A file with no images still loads as one blank frame, but only when the header gives a frame
    // size. Without one it is an error.
    if (W <= 0 || H <= 0) RaiseImageError("MNG file holds no image and a frame of %dx%d pixels.", {int64_t(W), int64_t(H)});
    CheckReadBudget("MNG", W, H, ifA8R8G8B8);
    TImageDataOwner Blank;
    if (!AllocImageData(W, H, ifDefault, *Blank)) return false;
    Images.push_back(Blank.Release());
    return true;
  }
  // There is no signature check on frame types here, so PNG-coded and JPEG-coded frames may be
  // mixed.
  DecodeFrames(Loader, "MNG", Images, Context.Info);
  KeepAnimationTiming(Loader, Images.size(), Context.Info);
  return true;
}

bool TMNGFileFormat::WriteImages(TImagingContext& Context, TImagingHandle Handle, const TDynImageDataArray& Images,
                                 int32_t First, int32_t Last) const {
  TNGFileSaver Saver;
  Saver.FileType = ngMNG;
  Saver.Settings = SaveSettings(Context);
  // Passed to every AddFrame call, so all frames of one MNG file share a single lossy choice.
  const bool Lossy = SaveSettings(Context).LossyCompression;
  uint32_t Width = 0, Height = 0;
  for (int32_t I = First; I <= Last; ++I) {
    const TCompatibleImage Converted = MakeCompatible(Context, Images[size_t(I)]);
    if (!Converted) return false;
    const TImageData& Compatible = *Converted;
    Saver.AddFrame(Compatible, Lossy);
    Width = std::max(Width, uint32_t(Compatible.Width));
    Height = std::max(Height, uint32_t(Compatible.Height));
  }
  // Reset first, so every header field not set below keeps its default.
  Saver.MHDR = TMHDR{};
  Saver.MHDR.FrameWidth = Width;
  Saver.MHDR.FrameHeight = Height;
  // Counted after all frames were added, from what the saver holds.
  Saver.MHDR.NominalFrameCount = uint32_t(Saver.Frames.size());
  Saver.MHDR.SimplicityProfile = 473;
  Saver.SaveFile(Context.IO, Handle);
  return true;
}

// ---------------------------------------------------------------------------
// JNG

TJNGFileFormat::TJNGFileFormat() {
  FName = "JPEG Network Graphics";
  FIsMultiImageFormat = false;
  // Nonzero counts as lossy, both for GetSupportedFormats and whenever SaveSettings falls back to
  // this field.
  FLossyCompression = -1;
  std::memcpy(FSignature, JNGSignature, 8);
  AssignMasks("*.jng");
  DeclareOption(OptionJNGLossyAlpha, &FLossyAlpha);
  DeclareOption(OptionJNGPreFilter, &FPreFilter);
  DeclareOption(OptionJNGCompressLevel, &FCompressLevel);
  DeclareOption(OptionJNGQuality, &FQuality);
  DeclareOption(OptionJNGProgressive, &FProgressive);
  FOptionIds.LossyAlpha = OptionJNGLossyAlpha;
  FOptionIds.PreFilter = OptionJNGPreFilter;
  FOptionIds.CompressLevel = OptionJNGCompressLevel;
  FOptionIds.Quality = OptionJNGQuality;
  FOptionIds.Progressive = OptionJNGProgressive;
}

bool TJNGFileFormat::ReadImages(TImagingContext& Context, TImagingHandle Handle, TDynImageDataArray& Images,
                                bool /*OnlyFirstLevel*/) const {
  TNGFileLoader Loader;
  if (!Loader.LoadFile(Context.IO, Handle) || Loader.Frames.empty()) return false;
  // Only the first frame of the file is read.
  TFrameInfo& F = *Loader.Frames[0];
  TImageDataOwner Image;
  if (F.IsJpegFrame)
    DecodeJNGFrame(F.FrameWidth, F.FrameHeight, F.JHDR, *F.IDATMemory, *F.JDATMemory, *F.JDAAMemory, *Image,
                   TFrameData{Context.Info, "JNG", F.DataCut});
  TNGFileLoader::ApplyFrameSettings(F, *Image);
  Images.push_back(Image.Release());
  return true;
}

bool TJNGFileFormat::WriteImages(TImagingContext& Context, TImagingHandle Handle, const TDynImageDataArray& Images,
                                 int32_t First, int32_t) const {
  // Only the image at First is written; the Last bound is not used.
  const TCompatibleImage Compatible = MakeCompatible(Context, Images[size_t(First)]);
  if (!Compatible) return false;
  TNGFileSaver Saver;
  Saver.FileType = ngJNG;
  Saver.Settings = SaveSettings(Context);
  // The frame is always added with the lossy flag set, whatever LossyCompression resolves to.
  Saver.AddFrame(*Compatible, true);
  Saver.SaveFile(Context.IO, Handle);
  return true;
}

}  // namespace imaging

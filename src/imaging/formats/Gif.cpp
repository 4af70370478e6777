#include "Gif.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "ByteOrder.h"
#include "Pixels.h"
#include "IOFunctions.h"

namespace imaging {

namespace {

constexpr uint8_t GIFExtensionIntroducer = 0x21;
constexpr uint8_t GIFImageIntroducer = 0x2C;
constexpr uint8_t GIFTrailer = 0x3B;
constexpr uint8_t GIFGraphicControlLabel = 0xF9;

bool IsBlockStart(int B) { return B == GIFExtensionIntroducer || B == GIFImageIntroducer || B == GIFTrailer; }

// Bytes of the input through a block buffer: the format is read a few bytes
// at a time, and every callback call is an indirect call into the I/O layer.
// GiveBack returns what was buffered but not used, so a stream is left just
// after the last block the reader took.
class TGIFInput {
 public:
  static constexpr int32_t BufferSize = 65536;

  TGIFInput(const TIOFunctions& IO, TImagingHandle Handle)
      : FIO(IO), FHandle(Handle), FBuffer(new uint8_t[BufferSize]) {}

  // The next byte, or -1 at the end of the input.
  int Byte() {
    if (FPos == FLen && !Fill()) return -1;
    return FBuffer[FPos++];
  }

  // Up to Count bytes; returns how many there were.
  int32_t Read(uint8_t* Dst, int32_t Count) {
    int32_t Done = 0;
    while (Done < Count) {
      if (FPos == FLen && !Fill()) break;
      const int32_t N = std::min(Count - Done, FLen - FPos);
      std::memcpy(Dst + Done, FBuffer.get() + FPos, size_t(N));
      FPos += N;
      Done += N;
    }
    return Done;
  }

  int32_t Skip(int32_t Count) {
    int32_t Done = 0;
    while (Done < Count) {
      if (FPos == FLen && !Fill()) break;
      const int32_t N = std::min(Count - Done, FLen - FPos);
      FPos += N;
      Done += N;
    }
    return Done;
  }

  // Sub-blocks (a size byte and that many bytes) up to a size of 0 or the
  // end of the input.
  void SkipSubBlocks() {
    for (;;) {
      const int Size = Byte();
      if (Size <= 0 || Skip(Size) < Size) return;
    }
  }

  // The same, appending the blocks' data (without their size bytes) to Data.
  // False when the input ends before the terminator.
  bool AppendSubBlocks(std::vector<uint8_t>& Data) {
    for (;;) {
      const int Size = Byte();
      if (Size <= 0) return Size == 0;
      const size_t At = Data.size();
      Data.resize(At + size_t(Size));
      const int32_t Got = Read(Data.data() + At, Size);
      if (Got < Size) {
        Data.resize(At + size_t(Got));
        return false;
      }
    }
  }

  void GiveBack() {
    const int32_t Unread = FLen - FPos;
    if (Unread > 0) FIO.Seek(FHandle, -Unread, smFromCurrent);
    FLen = FPos = 0;
  }

 private:
  bool Fill() {
    if (FEnded) return false;
    const int32_t N = FIO.Read(FHandle, FBuffer.get(), BufferSize);
    FPos = 0;
    FLen = std::max(N, 0);
    FEnded = N <= 0;
    return N > 0;
  }

  const TIOFunctions& FIO;
  TImagingHandle FHandle;
  std::unique_ptr<uint8_t[]> FBuffer;
  int32_t FLen = 0;
  int32_t FPos = 0;
  bool FEnded = false;
};

// ---------------------------------------------------------------------------
// Reading

enum class TGIFRead { Next, Stop };

struct TGIFScreen {
  int32_t Width = 0;
  int32_t Height = 0;
  uint8_t Packed = 0;
  int32_t BackIndex = 0;
};

struct TGraphicControl {
  bool Seen = false;
  uint8_t Packed = 0;
  int32_t TransIndex = 0;
};

// All frames of one file, as read, and the size the composed canvas needs.
struct TGIFFrames {
  TImageArrayOwner Images;  // ifIndex8, one per frame
  std::vector<TGIFFrameInfo> Infos;
  int32_t CanvasWidth = 0;
  int32_t CanvasHeight = 0;
  int64_t IndexedBytes = 0;
};

void ReadColorTable(TGIFInput& In, int32_t Entries, PPalette32 Palette) {
  uint8_t Rgb[256 * 3];
  const int32_t Got = In.Read(Rgb, Entries * 3) / 3;
  // Entries the file does not hold stay zero, alpha 0 included.
  for (int32_t I = 0; I < Got; ++I) {
    Palette[I].R = Rgb[3 * I];
    Palette[I].G = Rgb[3 * I + 1];
    Palette[I].B = Rgb[3 * I + 2];
    Palette[I].A = 255;
  }
}

void ReadGraphicControl(TGIFInput& In, TGraphicControl& Control) {
  // Block size 4: packed byte, delay (2), transparent index; a shorter or
  // longer block is taken for what it holds.
  uint8_t Block[255] = {};
  const int Size = std::max(In.Byte(), 0);
  In.Read(Block, Size);
  Control.Seen = true;
  Control.Packed = Block[0];
  Control.TransIndex = Block[3];
  In.SkipSubBlocks();
}

// Refuses, before the frame is allocated, a frame or a composed animation
// that the read budget does not cover.
void CheckFrameBudget(const TGIFFrames& Frames, const TGIFFrameInfo& Info, bool Animated, bool OnlyFirst,
                      int32_t CanvasWidth, int32_t CanvasHeight) {
  const int64_t Count = int64_t(Frames.Infos.size()) + 1;
  CheckImageCountBudget("GIF", Count);
  CheckReadBudget("GIF", Info.Width, Info.Height, ifIndex8);
  const int64_t Indexed = SaturatingAdd(Frames.IndexedBytes, int64_t(Info.Width) * Info.Height);
  if (!Animated) {
    CheckReadBudgetBytes("GIF", "frame data", Indexed);
    return;
  }
  // Every composed frame, the replay canvas, and the indexed frames they
  // are made from live at the same time.
  const int64_t Canvases = (OnlyFirst ? 1 : Count) + 1;
  const int64_t CanvasBytes = CheckReadBudget("GIF", CanvasWidth, CanvasHeight, ifA8R8G8B8, Canvases);
  CheckReadBudgetBytes("GIF", "animation (frames and composed canvases)", SaturatingAdd(CanvasBytes, Indexed));
}

}  // namespace

namespace {

class TGIFReader {
 public:
  TGIFReader(TGIFInput& In, bool Animated, bool OnlyFirst, TLoadInfo& Loaded)
      : FIn(In), FAnimated(Animated), FOnlyFirst(OnlyFirst), FLoaded(Loaded) {}

  bool Read(TGIFFrames& Frames) {
    uint8_t Head[13];
    if (FIn.Read(Head, 13) < 13) return false;
    FScreen.Width = LoadLE16(Head + 6);
    FScreen.Height = LoadLE16(Head + 8);
    FScreen.Packed = Head[10];
    FScreen.BackIndex = Head[11];
    Frames.CanvasWidth = FScreen.Width;
    Frames.CanvasHeight = FScreen.Height;
    std::memset(FGlobal, 0, sizeof FGlobal);
    FHasGlobal = (FScreen.Packed & 0x80) != 0;
    if (FHasGlobal) ReadColorTable(FIn, 2 << (FScreen.Packed & 7), FGlobal);

    int B = Block(FIn.Byte());
    while (B != GIFTrailer && !FStopped) {
      while (!IsBlockStart(B)) B = Block(FIn.Byte());
      TGraphicControl Control;
      while (B == GIFExtensionIntroducer) {
        const int Label = FIn.Byte();
        if (Label < 0) return true;
        if (Label == GIFGraphicControlLabel)
          ReadGraphicControl(FIn, Control);
        else
          // Comments, plain text, application blocks (the loop count of an
          // animation) and labels no version defines: their sub-blocks are
          // skipped alike.
          FIn.SkipSubBlocks();
        B = Block(FIn.Byte());
      }
      if (B == GIFImageIntroducer) {
        if (ReadImage(Frames, Control) == TGIFRead::Stop) break;
      } else if (B == GIFTrailer) {
        break;
      }
      // A stray byte where the next block should start ends the file.
      B = Block(FIn.Byte());
      if (!IsBlockStart(B)) B = GIFTrailer;
    }
    // A file cut short between frames (or inside blocks that hold no
    // pixels) loses what came after the cut, if anything did.
    if (FCut && !FStopped)
      AddLoadWarning(FLoaded, "GIF data is short: the file ends before its trailer; frames after the last one read "
                              "may be missing.");
    return true;
  }

 private:
  // The end of the input at a block boundary counts as the trailer.
  int Block(int B) {
    if (B >= 0) return B;
    FCut = true;
    return GIFTrailer;
  }

  // A frame's data against its size: less than a frame of its size can be
  // coded in is refused before the frame is allocated; data cut off inside
  // the frame is measured first, so a frame with less than half its pixels
  // is refused then too; a frame short of fewer is decoded and noted.
  void CheckFrameData(const TGIFFrameInfo& Info, bool Complete) {
    const int64_t Pixels = int64_t(Info.Width) * Info.Height;
    CheckCodedDataSize("GIF frame", Info.Width, Info.Height, GIFLeastCodedBytes(Pixels),
                       std::max<int64_t>(int64_t(FData.size()) - 1, 0));
    if (!Complete && FData.size() > 0 && FData[0] >= 2 && FData[0] <= 9)
      JudgeFrame(Pixels, int64_t(CountGIFLZW(FData.data(), FData.size(), uint64_t(Pixels))));
  }

  void JudgeFrame(int64_t Pixels, int64_t Done) {
    if (IsFarShort(Pixels, Done))
      RaiseImageError("GIF frame %d declares %d pixels, but its data holds only %d of them.",
                      {int64_t(FFrameNumber), Pixels, Done});
    if (Done < Pixels)
      AddLoadWarning(FLoaded, FormatText("GIF data is short: frame %d declares %d pixels, but its data holds only "
                                         "%d of them; the missing part is zero.",
                                         {int64_t(FFrameNumber), Pixels, Done}));
  }

  TGIFRead ReadImage(TGIFFrames& Frames, const TGraphicControl& Control) {
    uint8_t D[9];
    if (FIn.Read(D, 9) < 9) return TGIFRead::Stop;
    TGIFFrameInfo Info;
    Info.Left = LoadLE16(D);
    Info.Top = LoadLE16(D + 2);
    Info.Width = LoadLE16(D + 4);
    Info.Height = LoadLE16(D + 6);
    const uint8_t Packed = D[8];
    const bool Interlaced = (Packed & 0x40) != 0;
    // A frame as wide as or wider than the screen is narrowed to it, a
    // width of 0 means the screen's; a screen of width 0 gives nothing to
    // narrow to, and the frame keeps its own.
    if (FScreen.Width > 0 && (Info.Width == 0 || Info.Width > FScreen.Width)) Info.Width = FScreen.Width;
    if (FScreen.Height > 0 && (Info.Height == 0 || Info.Height > FScreen.Height)) Info.Height = FScreen.Height;
    Info.HasLocalPal = (Packed & 0x80) != 0;
    Info.BackIndex = FScreen.BackIndex;

    TColor32Rec Palette[256] = {};
    if (Info.HasLocalPal)
      ReadColorTable(FIn, 2 << (Packed & 7), Palette);
    else if (FHasGlobal)
      std::memcpy(Palette, FGlobal, sizeof Palette);
    else
      FillBitfieldPalette(Palette, 2 << (FScreen.Packed & 7), 3, 3, 2, 255);

    // A frame placed beyond the screen ends the file here.
    if (Info.Left > FScreen.Width + 1 || Info.Top > FScreen.Height + 1) return TGIFRead::Stop;

    if (Control.Seen) {
      Info.HasTransparency = (Control.Packed & 1) != 0;
      Info.Disposal = TDisposalMethod((Control.Packed >> 2) & 7);
      if (Info.HasTransparency) {
        Info.TransIndex = Control.TransIndex;
        Palette[Info.TransIndex].A = 0;
      }
    }

    FData.clear();
    ++FFrameNumber;
    const int MinCodeSize = FIn.Byte();
    bool Complete = false;
    if (MinCodeSize >= 0) {
      FData.push_back(uint8_t(MinCodeSize));
      Complete = FIn.AppendSubBlocks(FData);
    }
    FCut = FCut || !Complete;

    // A frame of no pixels (a zero width on a zero screen) has nothing to
    // show; its data is skipped like that of a frame that fails to decode.
    if (Info.Width == 0 || Info.Height == 0) return TGIFRead::Next;
    CheckFrameData(Info, Complete);

    const int32_t CanvasWidth = std::max(Frames.CanvasWidth, Info.Left + Info.Width);
    const int32_t CanvasHeight = std::max(Frames.CanvasHeight, Info.Top + Info.Height);
    CheckFrameBudget(Frames, Info, FAnimated, FOnlyFirst, CanvasWidth, CanvasHeight);
    Frames.CanvasWidth = CanvasWidth;
    Frames.CanvasHeight = CanvasHeight;

    TImageDataOwner Image;
    AllocImageData(Info.Width, Info.Height, ifIndex8, *Image);
    std::memcpy(Image->Palette, Palette, sizeof Palette);
    uint64_t Done = 0;
    try {
      Done = DecodeGIFLZW(FData.data(), FData.size(), static_cast<uint8_t*>(Image->Bits), Info.Width, Info.Height,
                          Interlaced);
    } catch (const EImagingError&) {
      return TGIFRead::Next;  // the frame is dropped, the file goes on
    }
    JudgeFrame(int64_t(Info.Width) * Info.Height, int64_t(Done));
    Frames.IndexedBytes += int64_t(Info.Width) * Info.Height;
    Frames.Images.Get().push_back(Image.Release());
    Frames.Infos.push_back(Info);
    // Only the first frame is asked for: the rest of the file is not read.
    if (FOnlyFirst) {
      FStopped = true;
      return TGIFRead::Stop;
    }
    return TGIFRead::Next;
  }

  TGIFInput& FIn;
  bool FAnimated;
  bool FOnlyFirst;
  TLoadInfo& FLoaded;
  int32_t FFrameNumber = -1;  // of the frame being read, from 0
  bool FCut = false;          // the input ended before the trailer
  bool FStopped = false;      // reading ended by choice before the trailer
  TGIFScreen FScreen;
  TColor32Rec FGlobal[256];
  bool FHasGlobal = false;
  std::vector<uint8_t> FData;
};

// ---------------------------------------------------------------------------
// Composition

uint32_t PaletteColor(const TImageData& Frame, int32_t Index) { return Frame.Palette[Index & 255].Color; }

// A frame's palette as 32-bit pixels, and whether every entry is opaque
// (then a drawn row replaces the canvas row outright).
struct TFrameColors {
  uint32_t Lut[256];
  bool AllOpaque = true;

  explicit TFrameColors(const TImageData& Frame) {
    for (int32_t I = 0; I < 256; ++I) {
      Lut[I] = Frame.Palette[I].Color;
      AllOpaque = AllOpaque && (Lut[I] >> 24) != 0;
    }
  }
};

// One row of a frame over a canvas row: pixels whose entry is fully
// transparent leave the canvas as it was.
void DrawRow(uint32_t* Dst, const uint8_t* Src, int32_t Width, const TFrameColors& Colors) {
  const uint32_t* Lut = Colors.Lut;
  if (Colors.AllOpaque) {
    for (int32_t X = 0; X < Width; ++X) Dst[X] = Lut[Src[X]];
    return;
  }
  for (int32_t X = 0; X < Width; ++X) {
    const uint32_t C = Lut[Src[X]];
    const uint32_t Keep = uint32_t((C >> 24) != 0) - 1;  // all ones where transparent
    Dst[X] = (C & ~Keep) | (Dst[X] & Keep);
  }
}

// The part of a frame inside the canvas. The canvas was sized for every
// frame, so this only guards the rule.
struct TFrameSpan {
  int32_t Left, Top, Width, Height;
  TFrameSpan(const TGIFFrameInfo& Info, const TImageData& Canvas)
      : Left(Info.Left),
        Top(Info.Top),
        Width(std::max(0, std::min(Info.Width, Canvas.Width - Info.Left))),
        Height(std::max(0, std::min(Info.Height, Canvas.Height - Info.Top))) {}
  bool HasRow(int32_t Y) const { return Y >= Top && Y < Top + Height; }
};

uint32_t* CanvasRow(const TImageData& Canvas, int32_t Y) {
  return static_cast<uint32_t*>(Canvas.Bits) + size_t(Y) * size_t(Canvas.Width);
}

const uint8_t* FrameRow(const TImageData& Frame, int32_t Y) {
  return static_cast<const uint8_t*>(Frame.Bits) + size_t(Y) * size_t(Frame.Width);
}

void DrawFrame(TImageData& Canvas, const TImageData& Frame, const TGIFFrameInfo& Info) {
  const TFrameColors Colors(Frame);
  const TFrameSpan Span(Info, Canvas);
  for (int32_t Y = 0; Y < Span.Height; ++Y)
    DrawRow(CanvasRow(Canvas, Span.Top + Y) + Span.Left, FrameRow(Frame, Y), Span.Width, Colors);
}

void FillFrameRect(TImageData& Canvas, const TGIFFrameInfo& Info, uint32_t Color) {
  FillImageDataRect(Canvas, Info.Left, Info.Top, Info.Width, Info.Height, &Color);
}

bool IsFullCanvas(const TGIFFrameInfo& Info, const TImageData& Canvas) {
  return Info.Width == Canvas.Width && Info.Height == Canvas.Height;
}

// Where a composed frame starts before the frame itself is drawn.
struct TCanvasBase {
  enum { Fill, Previous, Replay } Kind = Fill;
  uint32_t Background = 0;
  const TImageData* From = nullptr;  // the previous canvas or the replay
  // The previous frame's area cleared to ClearColor (Previous only).
  bool Clear = false;
  TFrameSpan ClearSpan{TGIFFrameInfo{}, TImageData{}};
  uint32_t ClearColor = 0;
};

void BaseRow(uint32_t* Dst, int32_t Y, int32_t Width, const TCanvasBase& Base) {
  switch (Base.Kind) {
    case TCanvasBase::Fill:
      std::fill(Dst, Dst + Width, Base.Background);
      break;
    case TCanvasBase::Previous:
      std::memcpy(Dst, CanvasRow(*Base.From, Y), size_t(Width) * 4);
      if (Base.Clear && Base.ClearSpan.HasRow(Y))
        std::fill(Dst + Base.ClearSpan.Left, Dst + Base.ClearSpan.Left + Base.ClearSpan.Width, Base.ClearColor);
      break;
    case TCanvasBase::Replay: {
      // Alpha 0 in the replay stands for the background.
      const uint32_t* From = CanvasRow(*Base.From, Y);
      const uint32_t Bg = Base.Background;
      for (int32_t X = 0; X < Width; ++X) Dst[X] = (From[X] >> 24) != 0 ? From[X] : Bg;
      break;
    }
  }
}

// Composes one frame row by row: the base row, then the frame's row drawn
// over it while both are in the cache. A row that an opaque frame covers
// from edge to edge needs no base at all.
void ComposeFrame(TImageData& Canvas, const TCanvasBase& Base, const TImageData& Frame, const TGIFFrameInfo& Info) {
  const TFrameColors Colors(Frame);
  const TFrameSpan Span(Info, Canvas);
  const bool Covers = Colors.AllOpaque && Span.Left == 0 && Span.Width == Canvas.Width;
  for (int32_t Y = 0; Y < Canvas.Height; ++Y) {
    uint32_t* Dst = CanvasRow(Canvas, Y);
    const bool InFrame = Span.HasRow(Y);
    if (!(InFrame && Covers)) BaseRow(Dst, Y, Canvas.Width, Base);
    if (InFrame) DrawRow(Dst + Span.Left, FrameRow(Frame, Y - Span.Top), Span.Width, Colors);
  }
}

// Builds one full-screen ifA8R8G8B8 image per frame (the first Count
// frames). Each frame starts from the one before it, with that frame's
// area cleared when it asks for the background. After a frame that asks
// for the previous picture, the frame starts from a replay of the frames
// since the last full-canvas clear, the restored ones left out; that replay
// is kept up to date as frames go by, with alpha 0 standing for "the
// background", so it costs one pass per frame instead of a pass over every
// earlier frame.
void ComposeFrames(const TGIFFrames& Frames, size_t Count, TDynImageDataArray& Result) {
  const TDynImageDataArray& Indexed = Frames.Images.Get();
  const std::vector<TGIFFrameInfo>& Infos = Frames.Infos;
  bool NeedReplay = false;
  for (size_t I = 0; I + 1 < Count; ++I) NeedReplay = NeedReplay || Infos[I].Disposal == dmRestorePrevious;

  TImageDataOwner Replay;
  if (NeedReplay) AllocImageData(Frames.CanvasWidth, Frames.CanvasHeight, ifA8R8G8B8, *Replay);

  for (size_t I = 0; I < Count; ++I) {
    const TImageData& Frame = Indexed[I];
    const TGIFFrameInfo& Info = Infos[I];
    TImageDataOwner Canvas;
    AllocImageData(Frames.CanvasWidth, Frames.CanvasHeight, ifA8R8G8B8, *Canvas);

    TCanvasBase Base;
    Base.Background = PaletteColor(Frame, Info.BackIndex);
    if (I > 0 && Infos[I - 1].Disposal != dmRestorePrevious) {
      const TGIFFrameInfo& Last = Infos[I - 1];
      Base.Kind = TCanvasBase::Previous;
      Base.From = &Result[I - 1];
      if (Last.Disposal == dmRestoreBackground) {
        Base.Clear = true;
        Base.ClearSpan = TFrameSpan(Last, *Canvas);
        Base.ClearColor = Last.HasTransparency ? PaletteColor(Indexed[I - 1], Last.TransIndex) : Base.Background;
      }
    } else {
      if (Info.HasTransparency) Base.Background = PaletteColor(Frame, Info.TransIndex);
      if (I > 0) {
        Base.Kind = TCanvasBase::Replay;
        Base.From = &*Replay;
      }
    }
    ComposeFrame(*Canvas, Base, Frame, Info);
    Result.push_back(Canvas.Release());

    if (NeedReplay && I + 1 < Count) {
      switch (Info.Disposal) {
        case dmNoRemoval:
        case dmLeave:
          DrawFrame(*Replay, Frame, Info);
          break;
        case dmRestoreBackground:
          if (I > 0 && IsFullCanvas(Info, *Replay))
            std::memset(Replay->Bits, 0, size_t(Replay->Size));
          else
            FillFrameRect(*Replay, Info, 0);
          break;
        default:
          break;
      }
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------

TGIFFileFormat::TGIFFileFormat() {
  FName = "Graphics Interchange Format";
  FCanLoad = true;
  FCanSave = true;
  FIsMultiImageFormat = true;
  FSupportedFormats.Include(ifIndex8);
  AssignMasks("*.gif");
  DeclareOption(OptionGIFLoadAnimated, &FLoadAnimated);
}

bool TGIFFileFormat::TestFormat(const TIOFunctions& IO, TImagingHandle Handle) const {
  if (Handle == nullptr) return false;
  uint8_t Head[13];
  const int64_t Got = IO.Read(Handle, Head, 13);
  if (Got > 0) IO.Seek(Handle, -Got, smFromCurrent);
  return Got == 13 && std::memcmp(Head, "GIF", 3) == 0 &&
         (std::memcmp(Head + 3, "87a", 3) == 0 || std::memcmp(Head + 3, "89a", 3) == 0);
}

bool TGIFFileFormat::ReadImages(TImagingContext& Context, TImagingHandle Handle, TDynImageDataArray& Images,
                        bool OnlyFirstLevel) const {
  const TIOFunctions& IO = Context.IO;
  TGIFInput In(IO, Handle);
  TGIFFrames Frames;
  const bool Animated = Context.Option(OptionGIFLoadAnimated) != 0;
  TGIFReader Reader(In, Animated, OnlyFirstLevel, Context.Info);
  const bool Ok = Reader.Read(Frames);
  In.GiveBack();
  if (!Ok) return false;
  // A file with no frame left is corrupt beyond what can be shown; say so
  // rather than leave the caller with an empty result.
  if (Frames.Infos.empty()) RaiseImageError("GIF file holds no frame that could be decoded.");

  TDynImageDataArray& Indexed = Frames.Images.Get();
  const size_t Count = OnlyFirstLevel ? std::min<size_t>(Indexed.size(), 1) : Indexed.size();
  if (!Animated) {
    while (Indexed.size() > Count) {
      DisposeImageData(Indexed.back());
      Indexed.pop_back();
    }
    Images = Frames.Images.Release();
    return true;
  }
  TImageArrayOwner Composed;
  ComposeFrames(Frames, Count, Composed.Get());
  Images = Composed.Release();
  return true;
}

bool TGIFFileFormat::WriteImages(TImagingContext& Context, TImagingHandle Handle, const TDynImageDataArray& Images,
                                 int32_t First, int32_t Last) const {
  const TIOFunctions& IO = Context.IO;
  int32_t ScreenWidth = 0, ScreenHeight = 0;
  for (int32_t I = First; I <= Last; ++I) {
    // The pictures' sizes: a block texture is written decoded, without its
    // block padding.
    const int32_t Width = ImageVisibleWidth(Images[size_t(I)]), Height = ImageVisibleHeight(Images[size_t(I)]);
    // Sizes are 16-bit fields; a larger image cannot be stored, and cutting
    // its size would write a file that does not match its data.
    if (Width > 65535 || Height > 65535)
      RaiseImageError("GIF images are at most 65535x65535 pixels; image %d is %dx%d.",
                      {int64_t(I), int64_t(Width), int64_t(Height)});
    ScreenWidth = std::max(ScreenWidth, Width);
    ScreenHeight = std::max(ScreenHeight, Height);
  }

  uint8_t Head[13] = {'G', 'I', 'F', '8', '9', 'a'};
  StoreLE16(Head + 6, ScreenWidth);
  StoreLE16(Head + 8, ScreenHeight);
  Head[10] = 0x70;  // 8 bits of colour resolution, no global table
  IO.Write(Handle, Head, sizeof Head);

  std::vector<uint8_t> Out;
  for (int32_t I = First; I <= Last; ++I) {
    const TCompatibleImage Converted = MakeCompatible(Context, Images[size_t(I)]);
    if (!Converted) continue;
    const TImageData& Compatible = *Converted;

    // Graphic control (no transparency, disposal 0, a delay of 65
    // hundredths), the descriptor with a local table of 256 entries, not
    // interlaced, and the table.
    uint8_t Head[8 + 10 + 256 * 3] = {0x21, 0xF9, 0x04, 0x00, 0x41, 0x00, 0x00, 0x00, GIFImageIntroducer};
    StoreLE16(Head + 8 + 5, Compatible.Width);
    StoreLE16(Head + 8 + 7, Compatible.Height);
    Head[8 + 9] = 0x87;
    uint8_t* Table = Head + 18;
    for (int32_t C = 0; C < 256; ++C, Table += 3) {
      const TColor32Rec& E = Compatible.Palette[C];
      Table[0] = E.R;
      Table[1] = E.G;
      Table[2] = E.B;
    }
    Out.assign(Head, Head + sizeof Head);
    EncodeGIFLZW(static_cast<const uint8_t*>(Compatible.Bits), size_t(Compatible.Size), Out);
    IO.Write(Handle, Out.data(), int64_t(Out.size()));
  }
  const uint8_t Trailer = GIFTrailer;
  IO.Write(Handle, &Trailer, 1);
  return true;
}

void TGIFFileFormat::ConvertForWriting(const TImagingContext&, TImageData& Image, const TImageFormatInfo&) const {
  ConvertImageData(Image, ifIndex8);
}

}  // namespace imaging

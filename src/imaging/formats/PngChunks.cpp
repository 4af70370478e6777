// The chunk layer of the family: the records' byte images, the per-frame
// record, the reader that gathers chunks into frames, the palette,
// transparency and background of a decoded frame, and the writer.
#include "PngChunks.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>

#include "ByteOrder.h"
#include "IOFunctions.h"
#include "Jng.h"
#include "Pixels.h"
#include "PngFrames.h"

namespace imaging {

namespace {

// memcpy that accepts the null data pointer of an empty vector.
void CopyBytes(void* Dest, const void* Src, size_t Count) {
  // Skipping the call when Count is zero keeps memcpy from ever seeing the null data pointer of an
  // empty vector, which the call would otherwise require to be valid.
  if (Count > 0) std::memcpy(Dest, Src, Count);
}

// Compares exactly four bytes, so neither argument needs a terminator.
bool TypeIs(const char* Type, const char* Name) { return std::memcmp(Type, Name, 4) == 0; }

// A colour of four 16-bit fields built from tRNS or bKGD bytes.
struct TFieldColor {
  uint16_t F[4] = {0, 0, 0, 0};
};

// Missing bytes count as zero, so a short or empty chunk gives zero fields. For colour frames
// fields 0 and 2 are swapped to match the image's channel order. Only field 0 is scaled: with
// 2-bit gray, a stored sample of 2 becomes 2 * 85 = 170.
TFieldColor ColorFromChunk(const std::vector<uint8_t>& Data, bool ColourFrame, int32_t LowDepthScale) {
  uint8_t Bytes[8] = {};
  CopyBytes(Bytes, Data.data(), std::min<size_t>(Data.size(), 8));
  TFieldColor C;
  for (int I = 0; I < 4; ++I) C.F[I] = LoadBE16(Bytes + 2 * I);
  if (ColourFrame) std::swap(C.F[0], C.F[2]);
  C.F[0] = uint16_t(C.F[0] * LowDepthScale);
  return C;
}

// Writes the colour (fields 0..Channels-1, then Alpha) as one pixel of an
// 8- or 16-bit format.
void PutFieldPixel(const TFieldColor& C, int32_t Channels, bool Wide, uint16_t Alpha, uint8_t* Out) {
  // Writes Channels + 1 values, with alpha last; Channels 3 and Wide give 8 bytes.
  for (int32_t I = 0; I <= Channels; ++I) {
    const uint16_t V = I == Channels ? Alpha : C.F[I];
    // Wide values are copied in the machine's own byte order, as the 16-bit pixel formats hold
    // them in memory.
    if (Wide)
      std::memcpy(Out + 2 * I, &V, 2);
    else
      Out[I] = uint8_t(V);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Records

void EncodeIHDR(const TIHDR& H, uint8_t B[13]) {
  // The 13 bytes are width and height as 32-bit fields at 0 and 4, then one byte each for depth,
  // colour type, compression, filter and interlacing.
  StoreBE32(B, H.Width);
  StoreBE32(B + 4, H.Height);
  B[8] = H.BitDepth;
  B[9] = H.ColorType;
  B[10] = H.Compression;
  B[11] = H.Filter;
  B[12] = H.Interlacing;
}

TIHDR DecodeIHDR(const uint8_t B[13]) {
  TIHDR H;
  H.Width = LoadBE32(B);
  H.Height = LoadBE32(B + 4);
  H.BitDepth = B[8];
  H.ColorType = B[9];
  H.Compression = B[10];
  H.Filter = B[11];
  H.Interlacing = B[12];
  return H;
}

// The 26 bytes are five 32-bit fields (sequence, size, offsets), two 16-bit delay fields at 20 and
// 22, then the dispose and blend bytes.
void EncodefcTL(const TfcTL& F, uint8_t B[26]) {
  StoreBE32(B, F.SeqNumber);
  StoreBE32(B + 4, F.Width);
  StoreBE32(B + 8, F.Height);
  StoreBE32(B + 12, F.XOffset);
  StoreBE32(B + 16, F.YOffset);
  StoreBE16(B + 20, F.DelayNumer);
  StoreBE16(B + 22, F.DelayDenom);
  B[24] = F.DisposeOp;
  B[25] = F.BlendOp;
}

TfcTL DecodefcTL(const uint8_t B[26]) {
  TfcTL F;
  F.SeqNumber = LoadBE32(B);
  F.Width = LoadBE32(B + 4);
  F.Height = LoadBE32(B + 8);
  F.XOffset = LoadBE32(B + 12);
  F.YOffset = LoadBE32(B + 16);
  F.DelayNumer = LoadBE16(B + 20);
  F.DelayDenom = LoadBE16(B + 22);
  F.DisposeOp = B[24];
  F.BlendOp = B[25];
  return F;
}

// The 16 bytes are width and height at 0 and 4, then eight single-byte fields.
void EncodeJHDR(const TJHDR& H, uint8_t B[16]) {
  StoreBE32(B, H.Width);
  StoreBE32(B + 4, H.Height);
  B[8] = H.ColorType;
  B[9] = H.SampleDepth;
  B[10] = H.Compression;
  B[11] = H.Interlacing;
  B[12] = H.AlphaSampleDepth;
  B[13] = H.AlphaCompression;
  B[14] = H.AlphaFilter;
  B[15] = H.AlphaInterlacing;
}

TJHDR DecodeJHDR(const uint8_t B[16]) {
  TJHDR H;
  H.Width = LoadBE32(B);
  H.Height = LoadBE32(B + 4);
  H.ColorType = B[8];
  H.SampleDepth = B[9];
  H.Compression = B[10];
  H.Interlacing = B[11];
  H.AlphaSampleDepth = B[12];
  H.AlphaCompression = B[13];
  H.AlphaFilter = B[14];
  H.AlphaInterlacing = B[15];
  return H;
}

// ---------------------------------------------------------------------------
// Frames and handlers

TFrameInfo::TFrameInfo()
    : IDATMemory(std::make_unique<TMemoryStream>()),
      JDATMemory(std::make_unique<TMemoryStream>()),
      JDAAMemory(std::make_unique<TMemoryStream>()) {}

// Copies only the header and colour tables. Image data, frame control and background stay the
// frame's own, so an animation frame inherits the default image's palette without its pixels.
void TFrameInfo::AssignSharedProps(const TFrameInfo& Source) {
  IHDR = Source.IHDR;
  JHDR = Source.JHDR;
  Palette = Source.Palette;
  HasPalette = Source.HasPalette;
  Transparency = Source.Transparency;
  HasTransparency = Source.HasTransparency;
}

TNGFileHandler::~TNGFileHandler() { Clear(); }

void TNGFileHandler::Clear() {
  Frames.clear();
  GlobalPalette.clear();
  HasGlobalPalette = false;
  GlobalTransparency.clear();
  HasGlobalTransparency = false;
}

TFrameInfo* TNGFileHandler::GetLastFrame() { return Frames.empty() ? nullptr : Frames.back().get(); }

TFrameInfo* TNGFileHandler::AddFrameInfo() {
  Frames.push_back(std::make_unique<TFrameInfo>());
  return Frames.back().get();
}

// ---------------------------------------------------------------------------
// Reading chunks

bool TNGFileLoader::LoadFile(const TIOFunctions& IO, TImagingHandle Handle) {
  // Resets the frames and the global palette and transparency left by an earlier load.
  Clear();
  // Every later length check compares against this end, so reads never go past the measured input.
  FInputEnd = MeasureInputSize(IO, Handle);
  FChunk.clear();
  // Releases the chunk buffer's memory on every way out, including the exceptions RaiseImageError
  // throws.
  struct TReleaseChunk {
    std::vector<uint8_t>& Chunk;
    ~TReleaseChunk() { std::vector<uint8_t>().swap(Chunk); }
  } Release{FChunk};

  uint8_t Signature[8] = {};
  // Fewer than eight bytes, or a signature of none of the three kinds, means the input is not this
  // family; false is returned without raising.
  if (IO.Read(Handle, Signature, 8) != 8) return false;
  if (std::memcmp(Signature, PNGSignature, 8) == 0)
    FileType = ngPNG;
  else if (std::memcmp(Signature, MNGSignature, 8) == 0)
    FileType = ngMNG;
  else if (std::memcmp(Signature, JNGSignature, 8) == 0)
    FileType = ngJNG;
  else
    return false;

  // Returns false when fewer than eight header bytes remain, which ends the chunk loop quietly.
  auto ReadHeader = [&](uint32_t& Length, char* Type) {
    uint8_t Header[8];
    if (IO.Read(Handle, Header, 8) != 8) return false;
    Length = LoadBE32(Header);
    std::memcpy(Type, Header + 4, 4);
    return true;
  };

  char Type[5] = {};
  uint32_t Length = 0;
  // The first chunk of an MNG is decoded into the seven MHDR fields. A file that ends right after
  // the signature is accepted with no frames.
  if (FileType == ngMNG) {
    if (!ReadHeader(Length, Type)) return true;
    if (!ReadChunk(IO, Handle, Length))
      RaiseImageError("Error when reading %s chunk data. File may be corrupted.", {std::string(Type, 4)});
    uint8_t Bytes[28] = {};
    // A chunk shorter than 28 bytes leaves the remaining fields zero.
    CopyBytes(Bytes, FChunk.data(), std::min<size_t>(FChunk.size(), 28));
    // This relies on MHDR holding seven consecutive uint32_t fields that start at FrameWidth.
    uint32_t* Fields = &MHDR.FrameWidth;
    for (int I = 0; I < 7; ++I) Fields[I] = LoadBE32(Bytes + 4 * I);
  }

  // Chunks outside this list are skipped without reading their data.
  static const char* const Understood[] = {"IHDR", "JHDR", "IDAT", "fdAT", "JDAT", "JDAA",
                                            "PLTE", "tRNS", "bKGD", "acTL", "fcTL", "TERM"};
  static const char* const ImageData[] = {"IDAT", "fdAT", "JDAT", "JDAA"};
  auto IsOneOf = [&](const auto& Names) {
    return std::any_of(std::begin(Names), std::end(Names), [&](const char* Name) { return TypeIs(Type, Name); });
  };
  bool Ended = false;  // by the end chunk
  while (ReadHeader(Length, Type)) {
    if (IsOneOf(Understood)) {
      // Whole is false when the input ends before the declared length.
      const bool Whole = ReadChunk(IO, Handle, Length);
      // A file cut inside its image data keeps what it holds of it, judged
      // by the rule for short data when the frame is decoded; a cut inside
      // any other chunk the reader uses leaves nothing it can trust.
      if (!Whole && !IsOneOf(ImageData))
        RaiseImageError("Error when reading %s chunk data. File may be corrupted.", {std::string(Type, 4)});
      // Partial image data is still passed on, so a truncated frame keeps the bytes it has.
      HandleChunk(Type, FChunk);
      // A cut chunk means the input has ended, so nothing more is read.
      if (!Whole) break;
    } else {
      // A chunk the reader skips that runs past the end of the input cuts
      // the file there.
      if (int64_t(Length) > FInputEnd - IO.Tell(Handle)) break;
      // Length is already known to fit within the input that remains.
      IO.Seek(Handle, int32_t(Length), smFromCurrent);
      uint8_t Crc[4];
      // The CRC of a skipped chunk is read past and never checked.
      IO.Read(Handle, Crc, 4);
    }
    // In an MNG, IEND closes one embedded image and only MEND ends the file.
    Ended = TypeIs(Type, "MEND") || (FileType != ngMNG && TypeIs(Type, "IEND"));
    if (Ended || IO.Tell(Handle) >= FInputEnd) break;
  }
  // Without its end chunk the file may have lost image data at a chunk
  // boundary too: the last frame's data is measured before it is decoded.
  if (!Ended && !Frames.empty()) Frames.back()->DataCut = true;
  // A truncated file still returns true; the cut is recorded in DataCut instead.
  return true;
}

bool TNGFileLoader::ReadChunk(const TIOFunctions& IO, TImagingHandle Handle, uint32_t Length) {
  // The length is compared with what the input still holds before anything
  // is allocated, so a huge length in a small file allocates no more than
  // the file holds.
  const int64_t Left = std::max<int64_t>(FInputEnd - IO.Tell(Handle), 0);
  // For example, a length of 1,000,000 with 100 bytes left allocates 100 bytes. At most 100 are
  // read, so the chunk counts as cut.
  const int64_t Want = std::min<int64_t>(Length, Left);
  FChunk.resize(size_t(Want));
  // A negative result from Read counts as zero bytes read.
  const int64_t Got = Want > 0 ? std::max<int64_t>(IO.Read(Handle, FChunk.data(), Want), 0) : 0;
  FChunk.resize(size_t(Got));
  // A short chunk marks the latest frame, if there is one, as cut.
  if (Got != int64_t(Length)) {
    if (TFrameInfo* Frame = GetLastFrame()) Frame->DataCut = true;
    return false;
  }
  uint8_t Crc[4];
  IO.Read(Handle, Crc, 4);  // not verified
  return true;
}

void TNGFileLoader::HandleChunk(const char* Type, const std::vector<uint8_t>& Data) {
  const std::string Name(Type, 4);
  auto NewFrame = [&]() {
    // The image-count budget is checked before each frame is added, with the label naming the
    // container.
    CheckImageCountBudget(FileType == ngMNG ? "MNG" : "PNG", int64_t(Frames.size()) + 1);
    return AddFrameInfo();
  };
  auto NeedFrame = [&]() {
    TFrameInfo* Frame = GetLastFrame();
    if (Frame == nullptr) RaiseImageError("Chunk %s comes before any image header.", {Name});
    return Frame;
  };
  // Zero-extends a short chunk to N bytes so the fixed-size decoders read defined bytes. Longer
  // data is kept whole.
  auto Padded = [&](size_t N) {
    std::vector<uint8_t> Bytes(std::max(N, Data.size()), 0);
    CopyBytes(Bytes.data(), Data.data(), Data.size());
    return Bytes;
  };

  if (Name == "IHDR") {
    TFrameInfo* Frame = NewFrame();
    Frame->IHDR = DecodeIHDR(Padded(13).data());
    Frame->FrameWidth = int32_t(Frame->IHDR.Width);
    Frame->FrameHeight = int32_t(Frame->IHDR.Height);
    Frame->IsJpegFrame = false;
  } else if (Name == "fcTL") {
    // Frame chunks mean something only after the animation control chunk;
    // without it the file is a still image and they are ignored.
    if (FileType != ngAPNG) return;
    if (Frames.empty()) RaiseImageError("Chunk %s comes before any image header.", {Name});
    TFrameInfo* Frame;
    // The first fcTL seen before any IDAT takes over frame 0 instead of creating a new frame.
    if (Frames.size() == 1 && Frames[0]->IDATMemory->Size() == 0 && !Frames[0]->HasfcTL) {
      // The default image is the first frame of the animation.
      Frame = Frames[0].get();
    } else {
      Frame = NewFrame();
      Frame->AssignSharedProps(*Frames[0]);
    }
    Frame->fcTL = DecodefcTL(Padded(26).data());
    Frame->HasfcTL = true;
    ++Animation.FrameControls;
    // Sequence numbers from fcTL and fdAT chunks are kept in file order so they can be checked
    // later.
    Animation.Sequence.push_back(Frame->fcTL.SeqNumber);
    Frame->FrameWidth = int32_t(Frame->fcTL.Width);
    Frame->FrameHeight = int32_t(Frame->fcTL.Height);
    Frame->IsJpegFrame = false;
  } else if (Name == "JHDR") {
    TFrameInfo* Frame = NewFrame();
    Frame->IsJpegFrame = true;
    Frame->JHDR = DecodeJHDR(Padded(16).data());
    Frame->FrameWidth = int32_t(Frame->JHDR.Width);
    Frame->FrameHeight = int32_t(Frame->JHDR.Height);
  } else if (Name == "IDAT") {
    TFrameInfo* Frame = NeedFrame();
    // In an animation, IDAT is always added to frame 0 however many frames follow it.
    if (FileType == ngAPNG && Frame != Frames[0].get()) {
      // The default image's data after a later frame's control chunk: the
      // animation is broken, and the data still belongs to the image.
      Animation.ImageDataAfterFrames = true;
      Frame = Frames[0].get();
    }
    if (!Data.empty()) Frame->IDATMemory->Write(Data.data(), int32_t(Data.size()));
  } else if (Name == "fdAT") {
    if (FileType != ngAPNG) return;
    TFrameInfo* Frame = NeedFrame();
    // The sequence number is recorded even when the chunk's data is then rejected.
    if (Data.size() >= 4) Animation.Sequence.push_back(LoadBE32(Data.data()));
    // Frame data belongs to a frame control chunk that is not the default
    // image's.
    if (!Frame->HasfcTL || Frame == Frames[0].get()) {
      Animation.DataWithoutControl = true;
      return;
    }
    Frame->HasFrameData = true;
    // The first four bytes are the sequence number, not image data.
    if (Data.size() > 4) Frame->IDATMemory->Write(Data.data() + 4, int32_t(Data.size() - 4));
  } else if (Name == "JDAT") {
    TFrameInfo* Frame = NeedFrame();
    if (!Data.empty()) Frame->JDATMemory->Write(Data.data(), int32_t(Data.size()));
  } else if (Name == "JDAA") {
    TFrameInfo* Frame = NeedFrame();
    if (!Data.empty()) Frame->JDAAMemory->Write(Data.data(), int32_t(Data.size()));
  } else if (Name == "PLTE" || Name == "tRNS") {
    const bool IsPalette = Name == "PLTE";
    TFrameInfo* Frame = GetLastFrame();
    if (Frame == nullptr) {
      // An MNG global palette or transparency.
      if (IsPalette) {
        // The palette is cut to whole RGB triples: 10 bytes keep 9, which is three entries.
        GlobalPalette.assign(Data.begin(), Data.begin() + Data.size() / 3 * 3);
        HasGlobalPalette = true;
      } else {
        GlobalTransparency = Data;
        HasGlobalTransparency = true;
      }
      return;
    }
    if (IsPalette) {
      // Only the first PLTE of a frame counts, and likewise for tRNS below.
      if (Frame->HasPalette) return;
      // An empty PLTE inside a frame takes the MNG global palette, if one was read.
      const std::vector<uint8_t>& Source = !Data.empty() || !HasGlobalPalette ? Data : GlobalPalette;
      Frame->Palette.resize(Source.size() / 3);
      CopyBytes(Frame->Palette.data(), Source.data(), Frame->Palette.size() * 3);
      Frame->HasPalette = true;
    } else {
      if (Frame->HasTransparency) return;
      Frame->Transparency = !Data.empty() || !HasGlobalTransparency ? Data : GlobalTransparency;
      Frame->HasTransparency = true;
    }
  } else if (Name == "bKGD") {
    // MNG allows a background for the whole file before the first image;
    // frames do not use it.
    if (FileType == ngMNG && Frames.empty()) return;
    TFrameInfo* Frame = NeedFrame();
    if (!Frame->HasBackground) {
      Frame->Background = Data;
      Frame->HasBackground = true;
    }
  } else if (Name == "acTL") {
    // An MNG stays an MNG: its IEND chunks end images, not the file.
    if (FileType == ngMNG || FileType == ngJNG) return;
    FileType = ngAPNG;
    // Each acTL is counted, but only the first one's values are read.
    if (++Animation.ControlChunks > 1) return;
    // Records whether the default image's data came before the animation control chunk.
    Animation.ControlAfterData = !Frames.empty() && Frames[0]->IDATMemory->Size() > 0;
    const std::vector<uint8_t> Bytes = Padded(8);
    acTL.NumFrames = LoadBE32(Bytes.data());
    acTL.NumPlay = LoadBE32(Bytes.data() + 4);
  } else if (Name == "TERM" && FileType == ngMNG) {
    // Action, action after the iterations, delay, iteration count; a short
    // chunk holds only the action.
    const std::vector<uint8_t> Bytes = Padded(10);
    HasTERM = true;
    TermAction = Bytes[0];
    // The iteration count at offset 6 is read only when all 10 bytes are present; otherwise it is
    // 1.
    TermIterations = Data.size() >= 10 ? LoadBE32(Bytes.data() + 6) : 1;
  }
}

// ---------------------------------------------------------------------------
// Frame settings

void TNGFileLoader::ApplyFrameSettings(const TFrameInfo& Frame, TImageData& Image) {
  const TImageFormatInfo* Info = GetFormatInfo(Image.Format);
  // Without a catalogued format or pixel data the frame's settings are left unapplied.
  if (Info == nullptr || Image.Bits == nullptr) return;
  const bool ColourFrame = Frame.IsJpegFrame ? (Frame.JHDR.ColorType == 10 || Frame.JHDR.ColorType == 14)
                                             : (Frame.IHDR.ColorType == 2 || Frame.IHDR.ColorType == 6);
  int32_t Scale = 1;
  // Scale widens low-depth gray keys to the 8-bit range: the maximum sample 1, 3 or 15 becomes
  // 255.
  if (!Frame.IsJpegFrame && (Frame.IHDR.ColorType == 0 || Frame.IHDR.ColorType == 4)) {
    if (Frame.IHDR.BitDepth == 1) Scale = 255;
    if (Frame.IHDR.BitDepth == 2) Scale = 85;
    if (Frame.IHDR.BitDepth == 4) Scale = 17;
  }

  const std::vector<uint8_t>* Alphas = nullptr;
  bool HasTransColor = false;
  TFieldColor TransColor, BackColor;
  if (Frame.HasTransparency) {
    // For indexed images, tRNS gives alpha per palette entry. Formats that already have alpha
    // ignore it.
    if (Info->IsIndexed) {
      Alphas = &Frame.Transparency;
    } else if (!Info->HasAlphaChannel) {
      TransColor = ColorFromChunk(Frame.Transparency, ColourFrame, Scale);
      HasTransColor = true;
    }
  }
  const bool HasBackColor = Frame.HasBackground;
  if (HasBackColor) BackColor = ColorFromChunk(Frame.Background, ColourFrame, Scale);

  if (Info->IsIndexed && Image.Palette != nullptr) {
    // Entries the file does not list stay white and opaque.
    std::memset(Image.Palette, 0xFF, 256 * sizeof(TColor32Rec));
    const size_t Count = std::min<size_t>(Frame.Palette.size(), 256);
    for (size_t I = 0; I < Count; ++I) {
      Image.Palette[I].R = Frame.Palette[I].Channels[0];
      Image.Palette[I].G = Frame.Palette[I].Channels[1];
      Image.Palette[I].B = Frame.Palette[I].Channels[2];
    }
    if (Alphas != nullptr)
      for (size_t I = 0; I < std::min<size_t>(Alphas->size(), 256); ++I) Image.Palette[I].A = (*Alphas)[I];
  }

  // A single-colour key is turned into an alpha channel by converting the image and replacing that
  // colour.
  if (HasTransColor && !Info->HasAlphaChannel) {
    TImageFormat Target = ifUnknown;
    int32_t Channels = 0;
    bool Wide = false;
    switch (Image.Format) {
      case ifGray8: Target = ifA8Gray8, Channels = 1; break;
      case ifGray16: Target = ifA16Gray16, Channels = 1, Wide = true; break;
      case ifR8G8B8: Target = ifA8R8G8B8, Channels = 3; break;
      case ifR16G16B16: Target = ifA16R16G16B16, Channels = 3, Wide = true; break;
      // Other formats are left without transparency applied.
      default: return;
    }
    // With a background present, keyed pixels take the background colour and alpha 0.
    const TFieldColor& NewColor = HasBackColor ? BackColor : TransColor;
    ConvertImageData(Image, Target);
    uint8_t Old[8], New[8];
    // After conversion every pixel is fully opaque, so the key is matched with maximum alpha.
    PutFieldPixel(TransColor, Channels, Wide, Wide ? 65535 : 255, Old);
    PutFieldPixel(NewColor, Channels, Wide, 0, New);
    ReplaceImageDataColor(Image, 0, 0, Image.Width, Image.Height, Old, New);
  }
}

// ---------------------------------------------------------------------------
// Building frames and writing chunks

void TNGFileSaver::AddFrame(const TImageData& Image, bool IsJpegFrame) {
  TFrameInfo* Frame = AddFrameInfo();
  Frame->IsJpegFrame = IsJpegFrame;
  const TImageFormatInfo* Info = GetFormatInfo(Image.Format);
  IMAGING_ASSERT(Info != nullptr, "ImagingNetworkGraphics", "frame image has a catalogued format");
  Frame->FrameWidth = Image.Width;
  Frame->FrameHeight = Image.Height;

  if (IsJpegFrame) {
    TJHDR& J = Frame->JHDR;
    J.Width = uint32_t(Image.Width);
    J.Height = uint32_t(Image.Height);
    // JNG colour types: 8 gray, 12 gray with alpha, 10 colour; any other format is written as 14,
    // colour with alpha.
    switch (Image.Format) {
      case ifGray8: J.ColorType = 8; break;
      case ifA8Gray8: J.ColorType = 12; break;
      case ifR8G8B8: J.ColorType = 10; break;
      default: J.ColorType = 14; break;
    }
    J.SampleDepth = 8;
    J.Compression = 8;
    J.Interlacing = Settings.Progressive ? 8 : 0;
    J.AlphaSampleDepth = Info->HasAlphaChannel ? 8 : 0;
    // AlphaCompression 8 sends alpha to JDAA when saving, and 0 sends it to IDAT.
    J.AlphaCompression = Settings.LossyAlpha ? 8 : 0;
    J.AlphaFilter = 0;
    J.AlphaInterlacing = 0;
    EncodeJNGFrame(J, Image, Settings, *Frame->IDATMemory, *Frame->JDATMemory, *Frame->JDAAMemory);
    return;
  }

  TIHDR& H = Frame->IHDR;
  H.Width = uint32_t(Image.Width);
  H.Height = uint32_t(Image.Height);
  H.Compression = 0;
  H.Filter = 0;
  H.Interlacing = 0;
  // Bit depth comes from pixel size. Gray is 1 byte for 8 bits. Gray with alpha uses 4 per byte,
  // so 2 bytes give 8 and 4 give 16. RGBA uses 2 per byte, so 4 give 8 and 8 give 16. RGB uses 8/3
  // per byte, so 3 give 8 and 6 give 16.
  if (Info->HasGrayChannel && !Info->HasAlphaChannel) {
    H.ColorType = 0;
    H.BitDepth = uint8_t(8 * Info->BytesPerPixel);
  } else if (Info->HasGrayChannel) {
    H.ColorType = 4;
    H.BitDepth = uint8_t(4 * Info->BytesPerPixel);
  } else if (Info->IsIndexed) {
    H.ColorType = 3;
    H.BitDepth = 8;
  } else if (Info->HasAlphaChannel) {
    H.ColorType = 6;
    H.BitDepth = uint8_t(2 * Info->BytesPerPixel);
  } else {
    H.ColorType = 2;
    H.BitDepth = uint8_t(8 * Info->BytesPerPixel / 3);
  }
  if (FileType == ngAPNG) {
    TfcTL& F = Frame->fcTL;
    // Resetting leaves the offsets, dispose and blend at TfcTL's defaults. The sequence number is
    // assigned in SaveFile.
    F = TfcTL{};
    F.Width = uint32_t(Image.Width);
    F.Height = uint32_t(Image.Height);
    F.DelayNumer = 1;
    F.DelayDenom = 3;  // each frame shows a third of a second
    Frame->HasfcTL = true;
  }
  EncodePNGFrame(H, Image.Bits, *Info, Settings.PreFilter, Settings.CompressLevel, *Frame->IDATMemory);
  if (Info->IsIndexed && Image.Palette != nullptr) {
    // Always 256 entries are written, whatever the palette holds.
    Frame->Palette.resize(256);
    bool Translucent = false;
    for (int I = 0; I < 256; ++I) {
      Frame->Palette[size_t(I)].Channels[0] = Image.Palette[I].R;
      Frame->Palette[size_t(I)].Channels[1] = Image.Palette[I].G;
      Frame->Palette[size_t(I)].Channels[2] = Image.Palette[I].B;
      Translucent = Translucent || Image.Palette[I].A != 255;
    }
    Frame->HasPalette = true;
    // tRNS is written only when some entry's alpha is not 255.
    if (Translucent) {
      Frame->Transparency.resize(256);
      for (int I = 0; I < 256; ++I) Frame->Transparency[size_t(I)] = Image.Palette[I].A;
      Frame->HasTransparency = true;
    }
  }
}

void TNGFileSaver::SaveFile(const TIOFunctions& IO, TImagingHandle Handle) {
  // The CRC covers the type and data but not the length field.
  auto WriteChunk = [&](const char* Type, const void* Data, int64_t Size) {
    uint8_t Header[8];
    StoreBE32(Header, uint32_t(Size));
    std::memcpy(Header + 4, Type, 4);
    uint32_t Crc = libdeflate_crc32(0, Header + 4, 4);
    if (Size > 0) Crc = libdeflate_crc32(Crc, Data, size_t(Size));
    uint8_t CrcBytes[4];
    StoreBE32(CrcBytes, uint32_t(Crc));
    IO.Write(Handle, Header, 8);
    if (Size > 0) IO.Write(Handle, Data, int32_t(Size));
    IO.Write(Handle, CrcBytes, 4);
  };
  auto StreamData = [](const TMemoryStream& S) { return static_cast<const void*>(S.Data().data()); };
  auto StreamSize = [](const TMemoryStream& S) { return int64_t(S.Data().size()); };

  IO.Write(Handle, FileType == ngMNG ? MNGSignature : (FileType == ngJNG ? JNGSignature : PNGSignature), 8);
  if (FileType == ngMNG) {
    uint8_t Bytes[28];
    const uint32_t* Fields = &MHDR.FrameWidth;
    for (int I = 0; I < 7; ++I) StoreBE32(Bytes + 4 * I, Fields[I]);
    WriteChunk("MHDR", Bytes, 28);
  }

  // One counter numbers both fcTL and fdAT. Frame 0's fcTL gets 0, frame 1's fcTL and fdAT get 1
  // and 2, frame 2's get 3 and 4.
  uint32_t Sequence = 0;
  for (size_t I = 0; I < Frames.size(); ++I) {
    TFrameInfo& Frame = *Frames[I];
    if (Frame.IsJpegFrame) {
      uint8_t Bytes[16];
      EncodeJHDR(Frame.JHDR, Bytes);
      WriteChunk("JHDR", Bytes, 16);
      WriteChunk("JDAT", StreamData(*Frame.JDATMemory), StreamSize(*Frame.JDATMemory));
      // Alpha goes to JDAA when it is compressed lossily, and to IDAT otherwise. Without alpha
      // neither is written.
      if (Frame.JHDR.AlphaSampleDepth != 0) {
        if (Frame.JHDR.AlphaCompression != 0)
          WriteChunk("JDAA", StreamData(*Frame.JDAAMemory), StreamSize(*Frame.JDAAMemory));
        else
          WriteChunk("IDAT", StreamData(*Frame.IDATMemory), StreamSize(*Frame.IDATMemory));
      }
      WriteChunk("IEND", nullptr, 0);
      continue;
    }
    // An animation writes its header, palette and transparency once. Every other file writes them
    // for each frame.
    if (FileType != ngAPNG || I == 0) {
      uint8_t Bytes[13];
      EncodeIHDR(Frame.IHDR, Bytes);
      WriteChunk("IHDR", Bytes, 13);
      if (Frame.HasPalette) WriteChunk("PLTE", Frame.Palette.data(), int64_t(Frame.Palette.size()) * 3);
      if (Frame.HasTransparency) WriteChunk("tRNS", Frame.Transparency.data(), int64_t(Frame.Transparency.size()));
    }
    if (FileType != ngAPNG) {
      WriteChunk("IDAT", StreamData(*Frame.IDATMemory), StreamSize(*Frame.IDATMemory));
      WriteChunk("IEND", nullptr, 0);
      continue;
    }
    // acTL comes before the first fcTL and image data.
    if (I == 0) {
      uint8_t Bytes[8];
      StoreBE32(Bytes, acTL.NumFrames);
      StoreBE32(Bytes + 4, acTL.NumPlay);
      WriteChunk("acTL", Bytes, 8);
    }
    uint8_t Control[26];
    Frame.fcTL.SeqNumber = Sequence++;
    EncodefcTL(Frame.fcTL, Control);
    WriteChunk("fcTL", Control, 26);
    // Writing frame 0's data as IDAT makes the default image the animation's first frame.
    if (I == 0) {
      WriteChunk("IDAT", StreamData(*Frame.IDATMemory), StreamSize(*Frame.IDATMemory));
    } else {
      // The four-byte sequence number goes in front of the frame's deflated data.
      std::vector<uint8_t> Data(size_t(StreamSize(*Frame.IDATMemory)) + 4);
      StoreBE32(Data.data(), Sequence++);
      CopyBytes(Data.data() + 4, StreamData(*Frame.IDATMemory), Data.size() - 4);
      WriteChunk("fdAT", Data.data(), int64_t(Data.size()));
    }
    // An animation ends with one IEND after its last frame.
    if (I + 1 == Frames.size()) WriteChunk("IEND", nullptr, 0);
  }
  // An MNG ends with MEND, after the IEND of each image.
  if (FileType == ngMNG) WriteChunk("MEND", nullptr, 0);
}

}  // namespace imaging

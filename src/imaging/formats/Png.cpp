/*
 * Reads and writes PNG, APNG, MNG and JNG files through one chunk loader and one chunk saver.
 * TNGFileLoader::LoadFile checks the signature, turns header, palette, transparency and background
 * chunks into TFrameInfo records, and appends IDAT, fdAT, JDAT and JDAA payloads to each frame's
 * memory streams. DecodeFrames then checks the total pixel budget and decodes every frame, and
 * ApplyFrameSettings applies palette, transparency and background to each result; for APNG,
 * TAPNGAnimator then composes the frames onto full canvases. Writing runs the other way: each
 * format's WriteImages makes images compatible, TNGFileSaver::AddFrame encodes each into a frame's
 * streams, and SaveFile emits the chunks with their CRCs.
 */
#include "Png.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>

#include "Pixels.h"
#include "IOFunctions.h"
#include "JpegBridge.h"

namespace imaging {

namespace {

// The three signatures differ only in their first four bytes; LoadFile and TestFormat always
// compare all eight.
constexpr uint8_t PNGSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr uint8_t MNGSignature[8] = {0x8A, 0x4D, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr uint8_t JNGSignature[8] = {0x8B, 0x4A, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// Chunk lengths and record fields are big-endian: the bytes 00 00 01 0A read as 266.
uint32_t LoadBE32(const uint8_t* P) {
  return uint32_t(P[0]) << 24 | uint32_t(P[1]) << 16 | uint32_t(P[2]) << 8 | uint32_t(P[3]);
}
uint16_t LoadBE16(const uint8_t* P) { return uint16_t(P[0] << 8 | P[1]); }
void StoreBE32(uint8_t* P, uint32_t V) {
  P[0] = uint8_t(V >> 24);
  P[1] = uint8_t(V >> 16);
  P[2] = uint8_t(V >> 8);
  P[3] = uint8_t(V);
}
void StoreBE16(uint8_t* P, uint16_t V) {
  P[0] = uint8_t(V >> 8);
  P[1] = uint8_t(V);
}

// memcpy that accepts the null data pointer of an empty vector.
void CopyBytes(void* Dest, const void* Src, size_t Count) {
  if (Count > 0) std::memcpy(Dest, Src, Count);
}

// Chunk types are four bytes with no terminator, so exactly four characters of Name are compared.
bool TypeIs(const char* Type, const char* Name) { return std::memcmp(Type, Name, 4) == 0; }

// Returns null for a format outside the table's range; callers such as ApplyFrameSettings treat
// null as a reason to do nothing.
const TImageFormatInfo* InfoOf(TImageFormat Format) {
  if (Format < 0 || Format > kImageFormatMax) return nullptr;
  return FormatInfoTable()[Format];
}

// These are the formats GetSupportedFormats and AcceptsImage allow for lossless saving.
// LossyFormats holds the 8-bit gray and RGB forms, with and without alpha, that a JNG frame can
// carry.
const TImageFormats LosslessFormats{ifIndex8,   ifGray8,        ifA8Gray8,      ifGray16,
                                    ifA16Gray16, ifR8G8B8,      ifA8R8G8B8,     ifR16G16B16,
                                    ifA16R16G16B16, ifB16G16R16, ifA16B16G16R16};
const TImageFormats LossyFormats{ifGray8, ifA8Gray8, ifR8G8B8, ifA8R8G8B8};

// A colour of four 16-bit fields built from tRNS or bKGD bytes.
struct TFieldColor {
  // Up to four colour fields; for a gray frame field 0 is the gray level.
  uint16_t F[4] = {0, 0, 0, 0};
};

// Reads up to four big-endian 16-bit fields and zero-pads a short chunk, so a gray tRNS of 00 02
// gives field 0 = 2. In a colour frame fields 0 and 2 swap, so the chunk's third sample lands in
// field 0. Field 0 is then multiplied by LowDepthScale, which ApplyFrameSettings sets above 1 only
// for low-depth gray frames: 2-bit level 2 becomes 2 × 85 = 170.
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
  // Channels + 1 values are written, the last one being Alpha. For Channels = 3 and Wide the pixel
  // takes 8 bytes, which is why callers pass 8-byte buffers.
  for (int32_t I = 0; I <= Channels; ++I) {
    const uint16_t V = I == Channels ? Alpha : C.F[I];
    // Wide values are copied in host byte order. Narrow ones keep only the low byte, so a field of
    // 0x01FF stores 0xFF.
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
  // Lays out the 13-byte IHDR body: width and height big-endian, then one byte each for depth,
  // colour type, compression, filter and interlacing. DecodeIHDR reads the same layout back.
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

// Lays out the 26-byte fcTL body: sequence number, size and offsets as 32-bit values, the delay as
// a 16-bit numerator and denominator, then the dispose and blend bytes.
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

// Lays out the 16-byte JHDR body: size, then eight single bytes, the last four describing the
// alpha channel.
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

// Copies only what later APNG frames inherit from the default image: headers, palette and
// transparency. Frame size, fcTL, background and the data streams stay the frame's own.
void TFrameInfo::AssignSharedProps(const TFrameInfo& Source) {
  IHDR = Source.IHDR;
  JHDR = Source.JHDR;
  Palette = Source.Palette;
  HasPalette = Source.HasPalette;
  Transparency = Source.Transparency;
  HasTransparency = Source.HasTransparency;
}

TNGFileHandler::~TNGFileHandler() { Clear(); }

// Frames owns its records, so clearing it frees their streams too. The MNG globals are reset so
// that a reused handler starts without them.
void TNGFileHandler::Clear() {
  Frames.clear();
  GlobalPalette.clear();
  HasGlobalPalette = false;
  GlobalTransparency.clear();
  HasGlobalTransparency = false;
}

// Null until a header chunk has created a frame; HandleChunk uses this to tell MNG global PLTE and
// tRNS chunks from per-frame ones.
TFrameInfo* TNGFileHandler::GetLastFrame() { return Frames.empty() ? nullptr : Frames.back().get(); }

// The new record becomes the last frame, and following data chunks are appended to it.
TFrameInfo* TNGFileHandler::AddFrameInfo() {
  Frames.push_back(std::make_unique<TFrameInfo>());
  return Frames.back().get();
}

// ---------------------------------------------------------------------------
// Reading chunks

bool TNGFileLoader::LoadFile(const TIOFunctions& IO, TImagingHandle Handle) {
  // FInputEnd bounds every chunk length check that follows.
  Clear();
  FInputEnd = MeasureInputSize(IO, Handle);
  FChunk.clear();
  // Frees FChunk's buffer, not just its contents, whenever LoadFile returns or a chunk error is
  // raised.
  struct TReleaseChunk {
    std::vector<uint8_t>& Chunk;
    ~TReleaseChunk() { std::vector<uint8_t>().swap(Chunk); }
  } Release{FChunk};

  uint8_t Signature[8] = {};
  // A short read or an unknown signature returns false without raising. The file type set here
  // decides below how IEND ends the read.
  if (IO.Read(Handle, Signature, 8) != 8) return false;
  if (std::memcmp(Signature, PNGSignature, 8) == 0)
    FileType = ngPNG;
  else if (std::memcmp(Signature, MNGSignature, 8) == 0)
    FileType = ngMNG;
  else if (std::memcmp(Signature, JNGSignature, 8) == 0)
    FileType = ngJNG;
  else
    return false;

  // Reads the 8-byte chunk header: a big-endian length, then four type bytes. It returns false at
  // end of input, and that ends the chunk loop normally.
  auto ReadHeader = [&](uint32_t& Length, char* Type) {
    uint8_t Header[8];
    if (IO.Read(Handle, Header, 8) != 8) return false;
    Length = LoadBE32(Header);
    std::memcpy(Type, Header + 4, 4);
    return true;
  };

  char Type[5] = {};
  uint32_t Length = 0;
  // An MNG starts with MHDR, and its body is read whatever the chunk's type. It is copied as seven
  // big-endian values into consecutive uint32_t fields from MHDR.FrameWidth on; a short body
  // leaves the remaining fields zero. A file that ends right after the signature still loads as an
  // MNG with no frames.
  if (FileType == ngMNG) {
    if (!ReadHeader(Length, Type)) return true;
    ReadChunk(IO, Handle, Length, Type);
    uint8_t Bytes[28] = {};
    CopyBytes(Bytes, FChunk.data(), std::min<size_t>(FChunk.size(), 28));
    uint32_t* Fields = &MHDR.FrameWidth;
    for (int I = 0; I < 7; ++I) Fields[I] = LoadBE32(Bytes + 4 * I);
  }

  // Only these chunks are read into memory. Every other chunk, including IEND and MEND, is skipped
  // by seeking past its data and CRC.
  static const char* const Understood[] = {"IHDR", "JHDR", "IDAT", "fdAT", "JDAT", "JDAA",
                                            "PLTE", "tRNS", "bKGD", "acTL", "fcTL"};
  while (ReadHeader(Length, Type)) {
    const bool Known = std::any_of(std::begin(Understood), std::end(Understood),
                                   [&](const char* Name) { return TypeIs(Type, Name); });
    if (Known) {
      ReadChunk(IO, Handle, Length, Type);
      HandleChunk(Type, FChunk);
    } else {
      // A skipped chunk must still lie inside the input: a length past its
      // end means the file is cut or corrupt.
      if (int64_t(Length) > FInputEnd - IO.Tell(Handle))
        RaiseImageError("Error when reading %s chunk data. File may be corrupted.", {std::string(Type, 4)});
      IO.Seek(Handle, int32_t(Length), smFromCurrent);
      uint8_t Crc[4];
      IO.Read(Handle, Crc, 4);
    }
    // Reading stops at input end, at MEND, or at IEND outside an MNG. In an MNG each embedded
    // image has its own IEND, so reading goes on.
    if (IO.Tell(Handle) >= FInputEnd || TypeIs(Type, "MEND") || (FileType != ngMNG && TypeIs(Type, "IEND")))
      break;
  }
  return true;
}

void TNGFileLoader::ReadChunk(const TIOFunctions& IO, TImagingHandle Handle, uint32_t Length, const char* Type) {
  // The length is compared with what the input still holds before anything
  // is allocated, so a huge length in a small file fails at once.
  if (int64_t(Length) > FInputEnd - IO.Tell(Handle))
    RaiseImageError("Error when reading %s chunk data. File may be corrupted.", {std::string(Type, 4)});
  FChunk.resize(Length);
  // A zero length reads nothing and leaves FChunk empty. A short read after the size check means
  // the input delivered fewer bytes than it reported.
  const int32_t Got = Length > 0 ? IO.Read(Handle, FChunk.data(), int32_t(Length)) : 0;
  if (Got != int32_t(Length))
    RaiseImageError("Error when reading %s chunk data. File may be corrupted.", {std::string(Type, 4)});
  uint8_t Crc[4];
  IO.Read(Handle, Crc, 4);  // not verified
}

void TNGFileLoader::HandleChunk(const char* Type, const std::vector<uint8_t>& Data) {
  const std::string Name(Type, 4);
  // Each new frame is counted against the image budget before it is allocated, so a file with a
  // huge number of header chunks fails early.
  auto NewFrame = [&]() {
    CheckImageCountBudget(FileType == ngMNG ? "MNG" : "PNG", int64_t(Frames.size()) + 1);
    return AddFrameInfo();
  };
  auto NeedFrame = [&]() {
    TFrameInfo* Frame = GetLastFrame();
    if (Frame == nullptr) RaiseImageError("Chunk %s comes before any image header.", {Name});
    return Frame;
  };
  // Returns the body zero-padded to at least N bytes, so a truncated header decodes with zeros
  // instead of reading past the data. Longer bodies are kept whole.
  auto Padded = [&](size_t N) {
    std::vector<uint8_t> Bytes(std::max(N, Data.size()), 0);
    CopyBytes(Bytes.data(), Data.data(), Data.size());
    return Bytes;
  };

  // IHDR always starts a new PNG frame. Its size comes from the header until an fcTL for the same
  // frame replaces it.
  if (Name == "IHDR") {
    TFrameInfo* Frame = NewFrame();
    Frame->IHDR = DecodeIHDR(Padded(13).data());
    Frame->FrameWidth = int32_t(Frame->IHDR.Width);
    Frame->FrameHeight = int32_t(Frame->IHDR.Height);
    Frame->IsJpegFrame = false;
  } else if (Name == "fcTL") {
    if (Frames.empty()) RaiseImageError("Chunk %s comes before any image header.", {Name});
    TFrameInfo* Frame;
    // An fcTL that arrives while the lone default image has no IDAT yet makes that image frame 0
    // of the animation. Otherwise, for example after the default image's IDAT, a new frame is made
    // that shares frame 0's headers, palette and transparency.
    if (Frames.size() == 1 && Frames[0]->IDATMemory->Size() == 0 && !Frames[0]->HasfcTL) {
      // The default image is the first frame of the animation.
      Frame = Frames[0].get();
    } else {
      Frame = NewFrame();
      Frame->AssignSharedProps(*Frames[0]);
    }
    Frame->fcTL = DecodefcTL(Padded(26).data());
    Frame->HasfcTL = true;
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
    // Consecutive IDAT chunks of a frame are joined into one compressed stream.
    if (!Data.empty()) Frame->IDATMemory->Write(Data.data(), int32_t(Data.size()));
  } else if (Name == "fdAT") {
    TFrameInfo* Frame = NeedFrame();
    // The first four bytes of fdAT are its sequence number, so only the rest is image data; a
    // chunk of four bytes or fewer adds nothing.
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
    // Before any frame exists, as in an MNG preamble, PLTE and tRNS set globals. Later empty
    // per-frame chunks fall back to these globals.
    if (Frame == nullptr) {
      // An MNG global palette or transparency.
      if (IsPalette) {
        // Trailing bytes that do not fill a whole entry are dropped: a 10-byte palette gives 3
        // entries.
        GlobalPalette.assign(Data.begin(), Data.begin() + Data.size() / 3 * 3);
        HasGlobalPalette = true;
      } else {
        GlobalTransparency = Data;
        HasGlobalTransparency = true;
      }
      return;
    }
    if (IsPalette) {
      // Only a frame's first PLTE counts. An empty PLTE takes the global palette when there is
      // one; a non-empty one is used as it is.
      if (Frame->HasPalette) return;
      const std::vector<uint8_t>& Source = !Data.empty() || !HasGlobalPalette ? Data : GlobalPalette;
      Frame->Palette.resize(Source.size() / 3);
      CopyBytes(Frame->Palette.data(), Source.data(), Frame->Palette.size() * 3);
      Frame->HasPalette = true;
    } else {
      // The same first-wins rule and empty-chunk fallback apply as for PLTE.
      if (Frame->HasTransparency) return;
      Frame->Transparency = !Data.empty() || !HasGlobalTransparency ? Data : GlobalTransparency;
      Frame->HasTransparency = true;
    }
  } else if (Name == "bKGD") {
    // MNG allows a background for the whole file before the first image;
    // frames do not use it.
    if (FileType == ngMNG && Frames.empty()) return;
    // Outside that case, a bKGD with no frame raises an error. Only the first bKGD of a frame is
    // kept.
    TFrameInfo* Frame = NeedFrame();
    if (!Frame->HasBackground) {
      Frame->Background = Data;
      Frame->HasBackground = true;
    }
  } else if (Name == "acTL") {
    // An MNG stays an MNG: its IEND chunks end images, not the file.
    if (FileType == ngPNG) FileType = ngAPNG;
    // The acTL body holds the frame count and the play count, both big-endian; a short body reads
    // as zeros.
    const std::vector<uint8_t> Bytes = Padded(8);
    acTL.NumFrames = LoadBE32(Bytes.data());
    acTL.NumPlay = LoadBE32(Bytes.data() + 4);
  }
}

// ---------------------------------------------------------------------------
// Frame settings

void TNGFileLoader::ApplyFrameSettings(const TFrameInfo& Frame, TImageData& Image) {
  // Nothing changes for an uncatalogued format or an image with no pixels.
  const TImageFormatInfo* Info = InfoOf(Image.Format);
  if (Info == nullptr || Image.Bits == nullptr) return;
  // Frames of PNG colour type 2 or 6 and JNG colour type 10 or 14 are colour frames;
  // ColorFromChunk uses this to put the chunk's samples in field order.
  const bool ColourFrame = Frame.IsJpegFrame ? (Frame.JHDR.ColorType == 10 || Frame.JHDR.ColorType == 14)
                                             : (Frame.IHDR.ColorType == 2 || Frame.IHDR.ColorType == 6);
  // Low-depth gray samples in tRNS and bKGD are scaled to 8 bits the same way: 1-bit 1 becomes
  // 255, 2-bit 1 becomes 85, 4-bit 15 becomes 255.
  int32_t Scale = 1;
  if (!Frame.IsJpegFrame && (Frame.IHDR.ColorType == 0 || Frame.IHDR.ColorType == 4)) {
    if (Frame.IHDR.BitDepth == 1) Scale = 255;
    if (Frame.IHDR.BitDepth == 2) Scale = 85;
    if (Frame.IHDR.BitDepth == 4) Scale = 17;
  }

  const std::vector<uint8_t>* Alphas = nullptr;
  bool HasTransColor = false;
  TFieldColor TransColor, BackColor;
  // An indexed image takes tRNS as per-entry alphas. An image without alpha takes it as one
  // transparent colour. An image that already has alpha ignores it.
  if (Frame.HasTransparency) {
    if (Info->IsIndexed) {
      Alphas = &Frame.Transparency;
    } else if (!Info->HasAlphaChannel) {
      TransColor = ColorFromChunk(Frame.Transparency, ColourFrame, Scale);
      HasTransColor = true;
    }
  }
  const bool HasBackColor = Frame.HasBackground;
  if (HasBackColor) BackColor = ColorFromChunk(Frame.Background, ColourFrame, Scale);

  // All 256 entries are first preset to 0xFF bytes, so indices past the PLTE length read as opaque
  // white. RGB then comes from PLTE, and alpha from tRNS for as many entries as it lists.
  if (Info->IsIndexed && Image.Palette != nullptr) {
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

  // A transparent colour needs an alpha channel. The image is converted to the matching alpha
  // format, and every pixel equal to the colour with full alpha (255, or 65535 when wide) is
  // replaced by the background colour if there is one, otherwise the same colour, with alpha 0.
  // Formats not listed in the switch keep no transparency.
  if (HasTransColor && !Info->HasAlphaChannel) {
    TImageFormat Target = ifUnknown;
    int32_t Channels = 0;
    bool Wide = false;
    switch (Image.Format) {
      case ifGray8: Target = ifA8Gray8, Channels = 1; break;
      case ifGray16: Target = ifA16Gray16, Channels = 1, Wide = true; break;
      case ifR8G8B8: Target = ifA8R8G8B8, Channels = 3; break;
      case ifR16G16B16: Target = ifA16R16G16B16, Channels = 3, Wide = true; break;
      default: return;
    }
    const TFieldColor& NewColor = HasBackColor ? BackColor : TransColor;
    ConvertImageData(Image, Target);
    uint8_t Old[8], New[8];
    // Old and New use the converted layout: Channels colour fields, then alpha, each 8 or 16 bits.
    PutFieldPixel(TransColor, Channels, Wide, Wide ? 65535 : 255, Old);
    PutFieldPixel(NewColor, Channels, Wide, 0, New);
    ReplaceImageDataColor(Image, 0, 0, Image.Width, Image.Height, Old, New);
  }
}

// ---------------------------------------------------------------------------
// APNG composition

namespace {

// The APNG "over" operation: Ao = As + Ad (1 - As), C = (Cs As + Cd Ad (1 - As)) / Ao.
inline TColorFPRec Over(const TColorFPRec& S, const TColorFPRec& D) {
  // When the combined alpha is zero the result is transparent black, so the division by A never
  // sees zero.
  const float A = S.A + D.A * (1 - S.A);
  TColorFPRec R{};
  if (A <= 0) return R;
  for (int I = 0; I < 3; ++I) R.Channels[I] = (S.Channels[I] * S.A + D.Channels[I] * D.A * (1 - S.A)) / A;
  R.A = A;
  return R;
}

// Draws the W x H top-left part of Src over Dst at (X, Y); the caller has
// clipped the rectangle to Dst. The 32-bit form works in integers on whole
// rows; other formats go through their floating-point pixel routines.
void BlendOver(const TImageData& Src, TImageData& Dst, int32_t X, int32_t Y, int32_t W, int32_t H) {
  // The source starts each row at column 0 with its own width; the destination starts at column X
  // of row Y + Row.
  const TImageFormatInfo* SInfo = FormatInfoTable()[Src.Format];
  const TImageFormatInfo* DInfo = FormatInfoTable()[Dst.Format];
  for (int32_t Row = 0; Row < H; ++Row) {
    const uint8_t* S = static_cast<const uint8_t*>(Src.Bits) + (int64_t(Row) * Src.Width) * SInfo->BytesPerPixel;
    uint8_t* D = static_cast<uint8_t*>(Dst.Bits) + (int64_t(Y + Row) * Dst.Width + X) * DInfo->BytesPerPixel;
    // In the fast path, a source alpha of 255 or a destination alpha of 0 copies the pixel, and a
    // source alpha of 0 leaves it unchanged.
    if (Src.Format == ifA8R8G8B8 && Dst.Format == ifA8R8G8B8) {
      for (int32_t I = 0; I < W; ++I, S += 4, D += 4) {
        const uint32_t As = S[3], Ad = D[3];
        if (As == 255 || Ad == 0) {
          std::memcpy(D, S, 4);
          continue;
        }
        if (As == 0) continue;
        // Products scaled by 255 * 255; rounded to nearest.
        const uint32_t Dw = Ad * (255 - As);
        const uint32_t Ao = As * 255 + Dw;
        for (int C = 0; C < 3; ++C) D[C] = uint8_t((S[C] * As * 255 + D[C] * Dw + Ao / 2) / Ao);
        D[3] = uint8_t((Ao + 127) / 255);
      }
    } else {
      // Every other format pair is read and written one pixel at a time in floating point, through
      // each image's own palette.
      for (int32_t I = 0; I < W; ++I, S += SInfo->BytesPerPixel, D += DInfo->BytesPerPixel) {
        const TColorFPRec Sc = SInfo->GetPixelFP(S, SInfo, Src.Palette);
        const TColorFPRec Dc = DInfo->GetPixelFP(D, DInfo, Dst.Palette);
        DInfo->SetPixelFP(D, DInfo, Dst.Palette, Over(Sc, Dc));
      }
    }
  }
}

}  // namespace

void TAPNGAnimator::Animate(TDynImageDataArray& Images, const TacTL& acTL, const TIHDR& IHDR,
                            const std::vector<std::unique_ptr<TFrameInfo>>& Frames) {
  const int32_t Width = int32_t(IHDR.Width), Height = int32_t(IHDR.Height);
  // Composition is needed when the frame count differs from acTL, when any frame is not
  // canvas-sized, or when any frame uses a dispose/blend pair other than none/source,
  // background/source or background/over. Otherwise Images is left as decoded.
  bool Needed = int64_t(Frames.size()) != int64_t(acTL.NumFrames);
  for (const auto& F : Frames) {
    const int D = F->fcTL.DisposeOp, B = F->fcTL.BlendOp;
    if (F->FrameWidth != Width || F->FrameHeight != Height) Needed = true;
    if (!((D == 0 && B == 0) || (D == 1 && B == 0) || (D == 1 && B == 1))) Needed = true;
  }
  if (!Needed || Images.empty() || Width <= 0 || Height <= 0) return;

  size_t First = 0;
  // A lone default image stays, even when the control chunk counts no frame.
  if (Frames.size() > 1 && int64_t(Frames.size()) == int64_t(acTL.NumFrames) + 1 && !Frames[0]->HasfcTL) {
    // With exactly one frame more than acTL counts and no fcTL on frame 0, frame 0 is a default
    // image outside the animation. It is freed and left out of the output.
    First = 1;
    DisposeImageData(Images[0]);
  }
  // The canvas cannot blend into an indexed image, and a blended pixel need
  // not be in the palette anyway: such an animation is composed in 32 bits.
  const TImageFormatInfo* FirstInfo = InfoOf(Images[First].Format);
  const bool Blends = std::any_of(Frames.begin() + First, Frames.end(), [](const auto& F) { return F->fcTL.BlendOp != 0; });
  if (FirstInfo != nullptr && FirstInfo->IsIndexed && Blends) {
    // The frames are checked against the read budget as 32-bit images before the conversion
    // allocates them.
    CheckReadBudget("PNG", Width, Height, ifA8R8G8B8, int64_t(Frames.size() - First));
    for (size_t I = First; I < Images.size(); ++I) ConvertImageData(Images[I], ifA8R8G8B8);
  }
  const TImageFormat Format = Images[First].Format;
  const int64_t Count = int64_t(Frames.size() - First);
  // The budget covers every composed canvas at once: one canvas's byte count times the number of
  // output frames, saturating rather than overflowing.
  const int64_t Bytes = SaturatingMul(CheckReadBudget("PNG", Width, Height, Format), Count);
  if (Bytes > MemoryBudgetLimit())
    RaiseImageError("Composed APNG frames of %dx%d pixels need %d bytes, more than the limit of %d bytes.",
                    {int64_t(Width), int64_t(Height), Bytes, MemoryBudgetLimit()});

  TImageArrayOwner Output;
  TImageDataOwner Saved;
  for (size_t I = First; I < Frames.size(); ++I) {
    const TFrameInfo& Frame = *Frames[I];
    TImageDataOwner Decoded(Images[I]);
    ZeroImageData(Images[I]);
    TImageDataOwner Canvas;
    // The first output frame starts on a blank canvas. Each later frame starts from what the
    // previous frame's dispose op leaves: 0 keeps the previous output, 1 also clears that frame's
    // rectangle to zero bytes, and 2 restores the canvas saved before that frame was drawn.
    if (I == First) {
      AllocImageData(Width, Height, Format, *Canvas);
    } else {
      const TImageData& Previous = Output.Get().back();
      const TFrameInfo& PrevFrame = *Frames[I - 1];
      int Dispose = PrevFrame.fcTL.DisposeOp;
      // Nothing saved yet (a first frame with "previous"): clear instead, as
      // viewers do.
      if (Dispose == 2 && Saved->Bits == nullptr) Dispose = 1;
      DuplicateImageData(Dispose == 2 ? Saved.Get() : Previous, *Canvas);
      if (Dispose == 1) {
        const uint8_t Zero[16] = {};
        // Offsets above INT32_MAX are clamped so the narrowing cast cannot wrap to a negative
        // position.
        FillImageDataRect(*Canvas, int32_t(std::min<uint32_t>(PrevFrame.fcTL.XOffset, INT32_MAX)),
                          int32_t(std::min<uint32_t>(PrevFrame.fcTL.YOffset, INT32_MAX)), PrevFrame.FrameWidth,
                          PrevFrame.FrameHeight, Zero);
      }
    }
    if (Canvas->Bits == nullptr)
      RaiseImageError("Error while creating image data with params: Width=%d Height=%d Format=%s.",
                      {int64_t(Width), int64_t(Height), FormatDisplayName(Format)});
    // The canvas takes the decoded frame's format and palette, so the copy or blend below works on
    // matching pixels.
    if (Canvas->Format != Decoded->Format) ConvertImageData(*Canvas, Decoded->Format);
    if (Decoded->Palette != nullptr && Canvas->Palette != nullptr)
      std::memcpy(Canvas->Palette, Decoded->Palette, 256 * sizeof(TColor32Rec));

    // "Previous" restores the canvas as it was before this frame was drawn.
    if (Frame.fcTL.DisposeOp == 2) {
      // Saved is replaced, not merged, so only the latest dispose-2 frame's canvas is kept.
      Saved = TImageDataOwner();
      DuplicateImageData(*Canvas, *Saved);
    }

    // Offsets beyond the canvas put the frame (or its part) outside; only
    // what overlaps the canvas is drawn.
    if (Decoded->Bits != nullptr && Frame.fcTL.XOffset < uint32_t(Width) && Frame.fcTL.YOffset < uint32_t(Height)) {
      // Both offsets are below the canvas size here, so they fit int32_t. W and H clip the frame
      // to the canvas: a 100-pixel-wide frame at X = 80 on a 150-pixel canvas draws 70 columns.
      const int32_t X = int32_t(Frame.fcTL.XOffset), Y = int32_t(Frame.fcTL.YOffset);
      const int32_t W = std::min(Decoded->Width, Width - X), H = std::min(Decoded->Height, Height - Y);
      // Blend op 0 replaces the rectangle, alpha included; any other value composites with the
      // over operation.
      if (Frame.fcTL.BlendOp == 0) {
        CopyImageDataRect(*Decoded, 0, 0, W, H, *Canvas, X, Y);
      } else {
        BlendOver(*Decoded, *Canvas, X, Y, W, H);
      }
    }
    Output.Get().push_back(Canvas.Release());
  }
  DisposeImageDataArray(Images);
  // From here on, each entry of Images is one full composed canvas per animation frame.
  Images = Output.Release();
}

// ---------------------------------------------------------------------------
// Building frames and writing chunks

void TNGFileSaver::SetFileOptions(const TNetworkGraphicsFileFormat& FileFormat, const TImagingContext& Context) {
  // The settings come already range-checked by SaveSettings. They must be set before any AddFrame,
  // which reads Progressive, LossyAlpha and Quality while encoding.
  const TNetworkGraphicsFileFormat::TSaveSettings S = FileFormat.SaveSettings(Context);
  PreFilter = S.PreFilter;
  CompressLevel = S.CompressLevel;
  LossyAlpha = S.LossyAlpha;
  Quality = S.Quality;
  Progressive = S.Progressive;
}

// Encodes Image into a new frame's streams at once; SaveFile later only writes what is stored
// here.
void TNGFileSaver::AddFrame(const TImageData& Image, bool IsJpegFrame) {
  TFrameInfo* Frame = AddFrameInfo();
  Frame->IsJpegFrame = IsJpegFrame;
  const TImageFormatInfo* Info = InfoOf(Image.Format);
  IMAGING_ASSERT(Info != nullptr, "ImagingNetworkGraphics", "frame image has a catalogued format");
  Frame->FrameWidth = Image.Width;
  Frame->FrameHeight = Image.Height;

  if (IsJpegFrame) {
    TJHDR& J = Frame->JHDR;
    J.Width = uint32_t(Image.Width);
    J.Height = uint32_t(Image.Height);
    // JNG colour types are 8 gray, 10 colour, 12 gray with alpha and 14 colour with alpha; any
    // other format is recorded as colour with alpha.
    switch (Image.Format) {
      case ifGray8: J.ColorType = 8; break;
      case ifA8Gray8: J.ColorType = 12; break;
      case ifR8G8B8: J.ColorType = 10; break;
      default: J.ColorType = 14; break;
    }
    J.SampleDepth = 8;
    J.Compression = 8;
    // Interlacing 8 records progressive data, matching the Progressive flag the JDAT coder is
    // given.
    J.Interlacing = Progressive ? 8 : 0;
    J.AlphaSampleDepth = Info->HasAlphaChannel ? 8 : 0;
    // Alpha compression 8 puts the alpha in a JDAA JPEG stream and 0 puts it in a PNG-coded IDAT
    // stream; SaveFile writes the chunk that matches.
    J.AlphaCompression = LossyAlpha ? 8 : 0;
    J.AlphaFilter = 0;
    J.AlphaInterlacing = 0;
    StoreImageToJNGFrame(J, Image, *Frame->IDATMemory, *Frame->JDATMemory, *Frame->JDAAMemory);
    return;
  }

  TIHDR& H = Frame->IHDR;
  H.Width = uint32_t(Image.Width);
  H.Height = uint32_t(Image.Height);
  H.Compression = 0;
  H.Filter = 0;
  H.Interlacing = 0;
  // The bit depth follows the pixel size: gray 1 or 2 bytes gives 8 or 16; gray with alpha 2 or 4
  // bytes gives 8 or 16; RGBA 4 or 8 bytes gives 8 or 16; RGB 3 or 6 bytes gives 8 or 16.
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
  // Each APNG frame gets a full-size fcTL at offset 0, with no dispose or blend and a 1/3 delay.
  if (FileType == ngAPNG) {
    TfcTL& F = Frame->fcTL;
    F = TfcTL{};
    F.Width = uint32_t(Image.Width);
    F.Height = uint32_t(Image.Height);
    F.DelayNumer = 1;
    F.DelayDenom = 3;  // each frame shows a third of a second
    Frame->HasfcTL = true;
  }
  StoreImageToPNGFrame(H, Image.Bits, *Info, *Frame->IDATMemory);
  // The palette is always written with all 256 entries. A tRNS chunk is added only when some
  // entry's alpha is not 255.
  if (Info->IsIndexed && Image.Palette != nullptr) {
    Frame->Palette.resize(256);
    bool Translucent = false;
    for (int I = 0; I < 256; ++I) {
      Frame->Palette[size_t(I)].Channels[0] = Image.Palette[I].R;
      Frame->Palette[size_t(I)].Channels[1] = Image.Palette[I].G;
      Frame->Palette[size_t(I)].Channels[2] = Image.Palette[I].B;
      Translucent = Translucent || Image.Palette[I].A != 255;
    }
    Frame->HasPalette = true;
    if (Translucent) {
      Frame->Transparency.resize(256);
      for (int I = 0; I < 256; ++I) Frame->Transparency[size_t(I)] = Image.Palette[I].A;
      Frame->HasTransparency = true;
    }
  }
}

// A frame without alpha is one JPEG stream. Otherwise the colour part, with its alpha stripped,
// goes to JDAT, and the alpha goes to JDAA as JPEG or to IDAT as 8-bit gray PNG data.
void TNGFileSaver::StoreImageToJNGFrame(TJHDR& JHDR, const TImageData& Image, TMemoryStream& IDATStream,
                                        TMemoryStream& JDATStream, TMemoryStream& JDAAStream) {
  const TImageFormatInfo* Info = InfoOf(Image.Format);
  if (!Info->HasAlphaChannel) {
    EncodeJpegToStream(Image, JDATStream, Quality, Progressive);
    return;
  }
  TImageDataOwner Colour;
  DuplicateImageData(Image, *Colour);
  ConvertImageData(*Colour, Image.Format == ifA8Gray8 ? ifGray8 : ifR8G8B8);
  EncodeJpegToStream(*Colour, JDATStream, Quality, Progressive);

  TImageDataOwner Alpha;
  if (!AllocImageData(Image.Width, Image.Height, ifGray8, *Alpha))
    RaiseImageError("Error while creating image data with params: Width=%d Height=%d Format=%s.",
                    {int64_t(Image.Width), int64_t(Image.Height), FormatDisplayName(ifGray8)});
  const int32_t Bpp = Info->BytesPerPixel;
  const uint8_t* Src = static_cast<const uint8_t*>(Image.Bits);
  uint8_t* Dst = static_cast<uint8_t*>(Alpha->Bits);
  // Alpha is taken from the last byte of each pixel: byte 1 of A8Gray8, byte 3 of A8R8G8B8.
  for (int64_t I = 0, N = int64_t(Image.Width) * Image.Height; I < N; ++I) Dst[I] = Src[I * Bpp + Bpp - 1];
  if (LossyAlpha) {
    // The alpha stream is never progressive, whatever the colour stream uses.
    EncodeJpegToStream(*Alpha, JDAAStream, Quality, false);
  } else {
    TIHDR H;
    H.Width = JHDR.Width;
    H.Height = JHDR.Height;
    H.ColorType = 0;
    H.BitDepth = JHDR.AlphaSampleDepth;
    H.Filter = JHDR.AlphaFilter;
    H.Interlacing = JHDR.AlphaInterlacing;
    StoreImageToPNGFrame(H, Alpha->Bits, *InfoOf(ifGray8), IDATStream);
  }
}

void TNGFileSaver::SaveFile(const TIOFunctions& IO, TImagingHandle Handle) {
  // Writes one chunk: a big-endian length, the type, the data, and a CRC-32 over type and data. An
  // empty body writes no data bytes but still writes its CRC.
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
  // MHDR is written from the seven consecutive fields starting at FrameWidth, in the same order
  // LoadFile reads them.
  if (FileType == ngMNG) {
    uint8_t Bytes[28];
    const uint32_t* Fields = &MHDR.FrameWidth;
    for (int I = 0; I < 7; ++I) StoreBE32(Bytes + 4 * I, Fields[I]);
    WriteChunk("MHDR", Bytes, 28);
  }

  // fcTL and fdAT share one sequence counter. Frame 0 gets fcTL 0 and plain IDAT; frame 1 gets
  // fcTL 1 and fdAT 2; frame 2 gets fcTL 3 and fdAT 4.
  uint32_t Sequence = 0;
  for (size_t I = 0; I < Frames.size(); ++I) {
    TFrameInfo& Frame = *Frames[I];
    // Each JNG frame is written whole: JHDR, JDAT, then its alpha as JDAA or IDAT when its alpha
    // depth is non-zero, then IEND.
    if (Frame.IsJpegFrame) {
      uint8_t Bytes[16];
      EncodeJHDR(Frame.JHDR, Bytes);
      WriteChunk("JHDR", Bytes, 16);
      WriteChunk("JDAT", StreamData(*Frame.JDATMemory), StreamSize(*Frame.JDATMemory));
      if (Frame.JHDR.AlphaSampleDepth != 0) {
        if (Frame.JHDR.AlphaCompression != 0)
          WriteChunk("JDAA", StreamData(*Frame.JDAAMemory), StreamSize(*Frame.JDAAMemory));
        else
          WriteChunk("IDAT", StreamData(*Frame.IDATMemory), StreamSize(*Frame.IDATMemory));
      }
      WriteChunk("IEND", nullptr, 0);
      continue;
    }
    // An APNG carries one IHDR, PLTE and tRNS, taken from frame 0. PNG and MNG frames each carry
    // their own, followed by IDAT and IEND.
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
    // acTL comes after frame 0's headers and before its first data chunk.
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
    // Frame 0 keeps plain IDAT, so a reader without APNG support still sees a picture. Later
    // frames use fdAT with the sequence number in front of the data.
    if (I == 0) {
      WriteChunk("IDAT", StreamData(*Frame.IDATMemory), StreamSize(*Frame.IDATMemory));
    } else {
      std::vector<uint8_t> Data(size_t(StreamSize(*Frame.IDATMemory)) + 4);
      StoreBE32(Data.data(), Sequence++);
      CopyBytes(Data.data() + 4, StreamData(*Frame.IDATMemory), Data.size() - 4);
      WriteChunk("fdAT", Data.data(), int64_t(Data.size()));
    }
    // An APNG's only IEND follows its last frame.
    if (I + 1 == Frames.size()) WriteChunk("IEND", nullptr, 0);
  }
  if (FileType == ngMNG) WriteChunk("MEND", nullptr, 0);
}

// ---------------------------------------------------------------------------
// JNG frames

void TNGFileLoader::LoadImageFromJNGFrame(int32_t FrameWidth, int32_t FrameHeight, const TJHDR& JHDR,
                                          const TMemoryStream& IDATStream, TMemoryStream& JDATStream,
                                          TMemoryStream& JDAAStream, TImageData& Image) {
  // Non-positive sizes, including header widths that turn negative when narrowed, are rejected
  // before any budget check or allocation.
  if (FrameWidth <= 0 || FrameHeight <= 0)
    RaiseImageError("JNG frame of %dx%d pixels is empty or too large.", {int64_t(FrameWidth), int64_t(FrameHeight)});
  // The budget is checked for the largest result, a 32-bit image with alpha, before anything is
  // decoded.
  CheckReadBudget("JNG", FrameWidth, FrameHeight, ifA8R8G8B8);
  TImageDataOwner Colour;
  if (JHDR.SampleDepth == 12) {
    // 12-bit JPEG data is not decoded; the frame stays blank.
    if (!AllocImageData(FrameWidth, FrameHeight, ifR8G8B8, *Colour))
      RaiseImageError("Error while creating image data with params: Width=%d Height=%d Format=%s.",
                      {int64_t(FrameWidth), int64_t(FrameHeight), FormatDisplayName(ifR8G8B8)});
    Image = Colour.Release();
    return;
  }
  DecodeJpegFromStream(JDATStream, *Colour);
  // Alpha is merged only for colour types 12 and 14, and only when the colour data decoded to
  // 8-bit gray or 24-bit RGB.
  if ((JHDR.ColorType == 12 || JHDR.ColorType == 14) &&
      (Colour->Format == ifGray8 || Colour->Format == ifR8G8B8)) {
    TImageDataOwner Alpha;
    if (JHDR.AlphaCompression != 0) {
      DecodeJpegFromStream(JDAAStream, *Alpha);
    } else {
      TIHDR H;
      H.Width = JHDR.Width;
      H.Height = JHDR.Height;
      H.ColorType = 0;
      H.BitDepth = JHDR.AlphaSampleDepth;
      H.Filter = JHDR.AlphaFilter;
      H.Interlacing = JHDR.AlphaInterlacing;
      LoadImageFromPNGFrame(int32_t(JHDR.Width), int32_t(JHDR.Height), H, IDATStream, *Alpha);
    }
    // An alpha image of a different size is stretched to the colour size with nearest-neighbour
    // sampling.
    if (Alpha->Width != Colour->Width || Alpha->Height != Colour->Height)
      ResizeImageData(*Alpha, Colour->Width, Colour->Height, rfNearest);
    // Alpha is reduced to one 8-bit gray byte per pixel, so it can be copied bytewise below.
    const TImageFormatInfo* AlphaInfo = InfoOf(Alpha->Format);
    if (AlphaInfo == nullptr || !AlphaInfo->HasGrayChannel || AlphaInfo->BytesPerPixel != 1)
      ConvertImageData(*Alpha, ifGray8);
    // The colour image gains an alpha channel, and each alpha byte goes into the last byte of its
    // pixel.
    ConvertImageData(*Colour, Colour->Format == ifGray8 ? ifA8Gray8 : ifA8R8G8B8);
    const int32_t Bpp = InfoOf(Colour->Format)->BytesPerPixel;
    uint8_t* Dst = static_cast<uint8_t*>(Colour->Bits);
    const uint8_t* Src = static_cast<const uint8_t*>(Alpha->Bits);
    for (int64_t I = 0, N = int64_t(Colour->Width) * Colour->Height; I < N; ++I) Dst[I * Bpp + Bpp - 1] = Src[I];
  }
  Image = Colour.Release();
}

// ---------------------------------------------------------------------------
// The formats

TNetworkGraphicsFileFormat::TNetworkGraphicsFileFormat() {
  FCanLoad = true;
  FCanSave = true;
}

bool TNetworkGraphicsFileFormat::TestFormat(const TIOFunctions& IO, TImagingHandle Handle) const {
  // A null handle never matches.
  if (Handle == nullptr) return false;
  uint8_t Bytes[8];
  const int64_t Got = IO.Read(Handle, Bytes, 8);
  // Seeks back by the number of bytes actually read, so the stream position is unchanged even
  // after a short read.
  if (Got > 0) IO.Seek(Handle, -Got, smFromCurrent);
  return Got == 8 && std::memcmp(Bytes, FSignature, 8) == 0;
}

void TNetworkGraphicsFileFormat::CheckOptionsValidity(TOptionValues& Options) const {
  // The compare is unsigned, so a value below Offset wraps high: Quality 0 gives 0xFFFFFFFF > 99
  // and becomes 90, Quality 100 gives 99 and is kept, Quality 101 becomes 90. A negative id means
  // the format declares no such option.
  auto Clamp = [&](int32_t Id, uint32_t Limit, int32_t Offset, int32_t Default) {
    if (Id >= 0 && Options.Has(Id) && uint32_t(Options.Get(Id) - Offset) > Limit) Options.Put(Id, Default);
  };
  Clamp(FOptionIds.PreFilter, 6, 0, 5);
  Clamp(FOptionIds.CompressLevel, 9, 0, 5);
  Clamp(FOptionIds.Quality, 99, 1, 90);
}

TNetworkGraphicsFileFormat::TSaveSettings TNetworkGraphicsFileFormat::SaveSettings(
    const TImagingContext& Context) const {
  // The context's option is used unless the format has no id for it or the value is unknown; then
  // the instance's own field is used.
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
  // The same ranges are applied again to the merged values, so fields set directly on the instance
  // are bounded too.
  if (uint32_t(S.PreFilter) > 6) S.PreFilter = 5;
  if (uint32_t(S.CompressLevel) > 9) S.CompressLevel = 5;
  if (uint32_t(S.Quality) - 1 > 99) S.Quality = 90;
  return S;
}

TImageFormats TNetworkGraphicsFileFormat::GetSupportedFormats() const {
  // Formats that set FLossyCompression offer only the four 8-bit forms JPEG frames can hold.
  return FLossyCompression ? LossyFormats : LosslessFormats;
}

bool TNetworkGraphicsFileFormat::AcceptsImage(const TImagingContext& Context, const TImageData& Image) const {
  return (SaveSettings(Context).LossyCompression ? LossyFormats : LosslessFormats).Contains(Image.Format);
}

void TNetworkGraphicsFileFormat::ConvertForWriting(const TImagingContext& Context, TImageData& Image,
                                 const TImageFormatInfo& Info) const {
  TImageFormat Target;
  // Lossless targets: gray with alpha keeps 16 bits when it has more than 2 bytes per pixel; gray
  // or single-channel float becomes Gray16; other float becomes 16-bit BGR, with alpha if present;
  // alpha or special formats become A8R8G8B8; everything else becomes R8G8B8. Lossy targets keep
  // only gray or colour, with or without alpha.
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
void DecodeFrames(TNGFileLoader& Loader, const char* What, TDynImageDataArray& Images) {
  // Frames with a non-positive size, or whose header maps to no format, add nothing to the total;
  // JPEG frames are counted as 32-bit images.
  int64_t Total = 0;
  for (const auto& F : Loader.Frames) {
    const TImageFormat Format = F->IsJpegFrame ? ifA8R8G8B8 : PNGFrameFormat(F->IHDR);
    if (F->FrameWidth > 0 && F->FrameHeight > 0 && Format != ifUnknown)
      Total = SaturatingAdd(Total, ImageBytes64(F->FrameWidth, F->FrameHeight, Format));
  }
  if (Total > MemoryBudgetLimit())
    RaiseImageError("%s file with %d frames needs %d bytes of pixel memory, more than the limit of %d bytes.",
                    {std::string(What), int64_t(Loader.Frames.size()), Total, MemoryBudgetLimit()});
  // Images is assigned only after every frame has decoded.
  TImageArrayOwner Owner;
  Owner.Get().resize(Loader.Frames.size());
  for (size_t I = 0; I < Loader.Frames.size(); ++I) {
    TFrameInfo& F = *Loader.Frames[I];
    TImageData& Image = Owner.Get()[I];
    if (F.IsJpegFrame)
      Loader.LoadImageFromJNGFrame(F.FrameWidth, F.FrameHeight, F.JHDR, *F.IDATMemory, *F.JDATMemory,
                                   *F.JDAAMemory, Image);
    else
      TNGFileLoader::LoadImageFromPNGFrame(F.FrameWidth, F.FrameHeight, F.IHDR, *F.IDATMemory, Image);
    // Palette, transparency and background are applied to each frame right after it decodes.
    TNGFileLoader::ApplyFrameSettings(F, Image);
  }
  Images = Owner.Release();
}

}  // namespace

// Only prefilter and compression level are linked to option ids for SaveSettings. The
// animated-load flag is read directly in ReadImages.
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
  // A PNG with no frame fails the load without raising.
  if (!Loader.LoadFile(Context.IO, Handle) || Loader.Frames.empty()) return false;
  // Every frame of a PNG file is PNG-coded; a JPEG header among them is
  // foreign to the format.
  for (const auto& F : Loader.Frames)
    if (F->IsJpegFrame) RaiseImageError("PNG file holds a JNG image header.");
  TImageArrayOwner Owner;
  DecodeFrames(Loader, "PNG", Owner.Get());
  // Frames are composed only for an APNG and only when the animated-load option is non-zero.
  // Otherwise each frame stays as decoded, at its own size and offset-free.
  if (Loader.FileType == ngAPNG && Context.Option(OptionPNGLoadAnimated) != 0)
    TAPNGAnimator::Animate(Owner.Get(), Loader.acTL, Loader.Frames[0]->IHDR, Loader.Frames);
  Images = Owner.Release();
  return true;
}

bool TPNGFileFormat::WriteImages(TImagingContext& Context, TImagingHandle Handle, const TDynImageDataArray& Images,
                                 int32_t First, int32_t Last) const {
  TNGFileSaver Saver;
  // The array's size decides: two or more images make an APNG, one makes a plain PNG.
  const bool Animated = Images.size() >= 2;
  int32_t CanvasWidth = 0, CanvasHeight = 0;
  if (!Animated) {
    Saver.FileType = ngPNG;
  } else {
    Saver.FileType = ngAPNG;
    // The frame count covers only the range written: First 2 and Last 4 give 3 frames.
    Saver.acTL.NumFrames = uint32_t(Last - First + 1);
    Saver.acTL.NumPlay = 1;
    // The frames are written decoded: a block texture's padding is not
    // part of its picture.
    for (int32_t I = First; I <= Last; ++I) {
      // The canvas is as large as the largest visible frame in each direction.
      CanvasWidth = std::max(CanvasWidth, ImageVisibleWidth(Images[size_t(I)]));
      CanvasHeight = std::max(CanvasHeight, ImageVisibleHeight(Images[size_t(I)]));
    }
  }
  Saver.SetFileOptions(*this, Context);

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
          if (!AllocImageData(CanvasWidth, CanvasHeight, FirstFormat, *Canvas)) return false;
          if (Compatible.Palette != nullptr && Canvas->Palette != nullptr)
            std::memcpy(Canvas->Palette, Compatible.Palette, 256 * sizeof(TColor32Rec));
          CopyImageDataRect(Compatible, 0, 0, Compatible.Width, Compatible.Height, *Canvas, 0, 0);
          Temporary = std::move(Canvas);
          Frame = &Temporary.Get();
        }
      } else if (Compatible.Format != FirstFormat) {
        DuplicateImageData(Compatible, *Temporary);
        ConvertImageData(*Temporary, FirstFormat);
        Frame = &Temporary.Get();
      }
    }
    Saver.AddFrame(*Frame, false);
  }
  Saver.SaveFile(Context.IO, Handle);
  return true;
}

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
  // An MNG with no images loads as one blank image of the MHDR frame size, so such a file still
  // yields a picture; a non-positive size raises instead.
  if (Loader.Frames.empty()) {
    const int32_t W = int32_t(Loader.MHDR.FrameWidth), H = int32_t(Loader.MHDR.FrameHeight);
    if (W <= 0 || H <= 0) RaiseImageError("MNG file holds no image and a frame of %dx%d pixels.", {int64_t(W), int64_t(H)});
    CheckReadBudget("MNG", W, H, ifA8R8G8B8);
    TImageDataOwner Blank;
    if (!AllocImageData(W, H, ifDefault, *Blank)) return false;
    Images.push_back(Blank.Release());
    return true;
  }
  DecodeFrames(Loader, "MNG", Images);
  return true;
}

bool TMNGFileFormat::WriteImages(TImagingContext& Context, TImagingHandle Handle, const TDynImageDataArray& Images,
                                 int32_t First, int32_t Last) const {
  TNGFileSaver Saver;
  Saver.FileType = ngMNG;
  Saver.SetFileOptions(*this, Context);
  // Lossy MNG saves store every frame as a JNG frame, and lossless ones as PNG frames.
  const bool Lossy = SaveSettings(Context).LossyCompression;
  uint32_t Width = 0, Height = 0;
  for (int32_t I = First; I <= Last; ++I) {
    const TCompatibleImage Converted = MakeCompatible(Context, Images[size_t(I)]);
    if (!Converted) return false;
    const TImageData& Compatible = *Converted;
    Saver.AddFrame(Compatible, Lossy);
    // MHDR's frame size is the largest frame width and height.
    Width = std::max(Width, uint32_t(Compatible.Width));
    Height = std::max(Height, uint32_t(Compatible.Height));
  }
  Saver.MHDR = TMHDR{};
  Saver.MHDR.FrameWidth = Width;
  Saver.MHDR.FrameHeight = Height;
  Saver.MHDR.NominalFrameCount = uint32_t(Saver.Frames.size());
  Saver.MHDR.SimplicityProfile = 473;
  Saver.SaveFile(Context.IO, Handle);
  return true;
}

TJNGFileFormat::TJNGFileFormat() {
  FName = "JPEG Network Graphics";
  FIsMultiImageFormat = false;
  // A non-zero FLossyCompression makes GetSupportedFormats offer only the lossy formats.
  // WriteImages always adds a JPEG frame.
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
  // Only the first frame of a JNG is loaded.
  TFrameInfo& F = *Loader.Frames[0];
  TImageDataOwner Image;
  if (F.IsJpegFrame)
    Loader.LoadImageFromJNGFrame(F.FrameWidth, F.FrameHeight, F.JHDR, *F.IDATMemory, *F.JDATMemory, *F.JDAAMemory,
                                 *Image);
  TNGFileLoader::ApplyFrameSettings(F, *Image);
  Images.push_back(Image.Release());
  return true;
}

bool TJNGFileFormat::WriteImages(TImagingContext& Context, TImagingHandle Handle, const TDynImageDataArray& Images,
                                 int32_t First, int32_t) const {
  // Only the image at First is written, whatever Last is.
  const TCompatibleImage Compatible = MakeCompatible(Context, Images[size_t(First)]);
  if (!Compatible) return false;
  TNGFileSaver Saver;
  Saver.FileType = ngJNG;
  Saver.SetFileOptions(*this, Context);
  Saver.AddFrame(*Compatible, true);
  Saver.SaveFile(Context.IO, Handle);
  return true;
}

}  // namespace imaging

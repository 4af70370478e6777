#include "PortableMaps.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Pixels.h"

namespace imaging {

namespace {

constexpr int32_t ReadBufferSize = 16384;
constexpr int64_t WriteBlockBytes = int64_t(1) << 20;
constexpr size_t MaxTokenLength = 64;

const char* const TupleTypeNames[] = {
    "INVALID",          "BLACKANDWHITE",  "GRAYSCALE",  "RGB",   "BLACKANDWHITE_ALPHA",
    "GRAYSCALE_ALPHA",  "RGB_ALPHA",      "GRAYSCALEFP", "RGBFP",
};

// Channels each tuple type must have.
constexpr int32_t TupleChannels[] = {0, 1, 1, 3, 2, 2, 4, 1, 3};

bool IsWhite(int C) { return C == ' ' || C == '\t' || C == '\n' || C == '\r'; }

[[noreturn]] void RaiseNotInteger(const std::string& Token) {
  RaiseImageError("'%s' is not a valid integer value", {Token});
}

int32_t ToInteger(const std::string& Token) {
  const char* First = Token.data();
  const char* Last = First + Token.size();
  if (First != Last && *First == '+') ++First;
  int32_t Value = 0;
  auto [Ptr, Ec] = std::from_chars(First, Last, Value);
  if (Ec != std::errc() || Ptr != Last || First == Last) RaiseNotInteger(Token);
  return Value;
}

double ToFloat(const std::string& Token) {
  double Value = 0;
  const char* First = Token.data();
  const char* Last = First + Token.size();
  if (First != Last && *First == '+') ++First;
  auto [Ptr, Ec] = std::from_chars(First, Last, Value, std::chars_format::general);
  if (Ec != std::errc() || Ptr != Last || First == Last)
    RaiseImageError("'%s' is not a valid floating point value", {Token});
  return Value;
}

// Text tokens of a header (and of text pixel data) through a block buffer.
// GiveBack returns the unread part of the block to the handle so that binary
// pixels can be read directly from where the header ended.
class TTextReader {
 public:
  TTextReader(const TIOFunctions& IO, TImagingHandle Handle)
      : FIO(IO), FHandle(Handle), FBuffer(new uint8_t[ReadBufferSize]) {}

  int Peek() {
    if (FPos == FLen && !Fill()) return -1;
    return FBuffer[FPos];
  }

  int Get() {
    if (FPos == FLen && !Fill()) return -1;
    const int C = FBuffer[FPos++];
    if (C == '\n' && !FSawLineEnd) {
      FSawLineEnd = true;
      FFirstLineCRLF = FPrev == '\r';
    }
    FPrev = C;
    return C;
  }

  // Whitespace and comments before the next character that belongs to a
  // token; -1 at the end of the data.
  int SkipSeparators() {
    for (;;) {
      const int C = Peek();
      if (C == '#') {
        SkipComment();
      } else if (C != -1 && IsWhite(C)) {
        Get();
      } else {
        return C;
      }
    }
  }

  // A comment runs from "#" to the end of its line, a line feed or a
  // carriage return, which goes with it. It may stand anywhere in the
  // header, inside a value too: "12#note\r8" is the value 128, as other
  // readers take it. After the last value of a binary header, though, the
  // end of the comment's line ends the header (Last): the raster follows.
  // Empty at the end of the data.
  std::string Token(bool Last = false) {
    std::string T;
    SkipSeparators();
    int C;
    while ((C = Peek()) != -1 && !IsWhite(C)) {
      if (C == '#') {
        SkipComment();
        if (Last && !T.empty()) {
          FEndedByComment = true;
          break;
        }
        continue;
      }
      Get();
      // Longer tokens are kept cut, which no number or keyword survives.
      if (T.size() <= MaxTokenLength) T += char(C);
    }
    return T;
  }

  // The last token's comment took the whitespace that ends the header.
  bool EndedByComment() const { return FEndedByComment; }

  void GiveBack() {
    const int32_t Unread = FLen - FPos;
    if (Unread > 0) FIO.Seek(FHandle, -Unread, smFromCurrent);
    FLen = FPos = 0;
  }

  bool FirstLineCRLF() const { return FFirstLineCRLF; }

 private:
  void SkipComment() {
    for (int D = Get(); D != -1 && D != '\n' && D != '\r'; D = Get()) {
    }
  }

  bool Fill() {
    if (FEnded) return false;
    const int32_t N = FIO.Read(FHandle, FBuffer.get(), ReadBufferSize);
    if (N <= 0) {
      FEnded = true;
      FLen = FPos = 0;
      return false;
    }
    FLen = N;
    FPos = 0;
    return true;
  }

  const TIOFunctions& FIO;
  TImagingHandle FHandle;
  std::unique_ptr<uint8_t[]> FBuffer;
  int32_t FLen = 0;
  int32_t FPos = 0;
  bool FEnded = false;
  bool FSawLineEnd = false;
  bool FFirstLineCRLF = false;
  bool FEndedByComment = false;
  int FPrev = 0;
};

struct TPortableMapInfo {
  char Id = 0;
  int32_t Width = 0;
  int32_t Height = 0;
  int32_t Depth = 0;
  int32_t MaxVal = 0;
  int32_t BitCount = 0;
  TTupleType TupleType = ttInvalid;
  bool Binary = false;
  bool BigEndian = false;
};

bool ReadHeader(TTextReader& Reader, TPortableMapInfo& Map) {
  if (Reader.Get() != 'P') return false;
  const int Id = Reader.Get();
  Map.Id = char(Id);
  // Values may share the first line with the magic; the tokenizer reads them
  // from wherever they stand.
  auto BitsFromMax = [&] { Map.BitCount = Map.MaxVal < 256 ? 8 : 16; };
  switch (Id) {
    case '1':
    case '4':
      Map.Width = ToInteger(Reader.Token());
      Map.Height = ToInteger(Reader.Token(true));
      Map.MaxVal = 1;
      Map.BitCount = 1;
      Map.Depth = 1;
      Map.TupleType = ttBlackAndWhite;
      break;
    case '2':
    case '3':
    case '5':
    case '6':
      Map.Width = ToInteger(Reader.Token());
      Map.Height = ToInteger(Reader.Token());
      Map.MaxVal = ToInteger(Reader.Token(true));
      BitsFromMax();
      if (Id == '3' || Id == '6') {
        Map.Depth = 3;
        Map.TupleType = ttRGB;
      } else {
        Map.Depth = 1;
        Map.TupleType = ttGrayScale;
      }
      break;
    case '7': {
      // Header lines come in any order up to ENDHDR; TUPLTYPE may be left
      // out when DEPTH says enough.
      bool HaveWidth = false, HaveHeight = false, HaveDepth = false, HaveMax = false, HaveTuple = false;
      std::string Tuple;
      for (;;) {
        const std::string Key = Reader.Token();
        bool* Seen = nullptr;
        if (Key == "ENDHDR") break;
        if (Key == "WIDTH") {
          Seen = &HaveWidth;
          Map.Width = ToInteger(Reader.Token());
        } else if (Key == "HEIGHT") {
          Seen = &HaveHeight;
          Map.Height = ToInteger(Reader.Token());
        } else if (Key == "DEPTH") {
          Seen = &HaveDepth;
          Map.Depth = ToInteger(Reader.Token());
        } else if (Key == "MAXVAL") {
          Seen = &HaveMax;
          Map.MaxVal = ToInteger(Reader.Token());
        } else if (Key == "TUPLTYPE") {
          Seen = &HaveTuple;
          Tuple = UpperCase(Reader.Token());
        } else {
          return false;  // an unknown line, or the data ended inside the header
        }
        if (*Seen) return false;
        *Seen = true;
      }
      if (!HaveWidth || !HaveHeight || !HaveDepth || !HaveMax) return false;
      BitsFromMax();
      Map.TupleType = ttInvalid;
      if (HaveTuple) {
        for (int32_t T = 0; T <= ttRGBFP; ++T)
          if (Tuple == TupleTypeNames[T]) Map.TupleType = TTupleType(T);
      } else {
        constexpr TTupleType ByDepth[] = {ttInvalid, ttGrayScale, ttGrayScaleAlpha, ttRGB, ttRGBAlpha};
        if (Map.Depth >= 1 && Map.Depth <= 4) Map.TupleType = ByDepth[Map.Depth];
      }
      break;
    }
    case 'F':
    case 'f': {
      Map.Width = ToInteger(Reader.Token());
      Map.Height = ToInteger(Reader.Token());
      const std::string ScaleText = Reader.Token(true);
      const double Scale = ToFloat(ScaleText);
      // The sign gives the byte order and the size the brightness of the
      // samples; neither is there in a scale of 0, infinity or NaN.
      if (!std::isfinite(Scale) || Scale == 0)
        RaiseImageError("PFM scale '%s' is not a finite number other than 0; its sign gives the byte order.",
                        {ScaleText});
      Map.BigEndian = Scale > 0;
      if (Id == 'F') {
        Map.TupleType = ttRGBFP;
        Map.Depth = 3;
        Map.BitCount = 96;
      } else {
        Map.TupleType = ttGrayScaleFP;
        Map.Depth = 1;
        Map.BitCount = 32;
      }
      break;
    }
    default:
      return false;
  }

  Map.Binary = (Id >= '4' && Id <= '7') || Id == 'F' || Id == 'f';
  if (Map.Binary && Id != 'F' && Id != 'f') Map.BigEndian = !Reader.FirstLineCRLF();
  // Exactly one whitespace byte after the last header token belongs to the
  // header of a binary file; the pixels start right after it.
  if (Map.Binary && !Reader.EndedByComment() && IsWhite(Reader.Peek())) Reader.Get();

  if (Map.Width < 1 || Map.Height < 1) return false;
  if (Map.BitCount != 1 && Map.BitCount != 8 && Map.BitCount != 16 && Map.BitCount != 32 && Map.BitCount != 96)
    return false;
  if (Map.TupleType == ttInvalid) return false;
  if (Map.Depth != TupleChannels[Map.TupleType]) return false;
  // Samples are scaled by the maximum, a positive number that fits the
  // 16 bits a sample can have.
  if (Map.TupleType != ttGrayScaleFP && Map.TupleType != ttRGBFP && (Map.MaxVal < 1 || Map.MaxVal > 65535))
    return false;
  return true;
}

TImageFormat FormatForMap(const TPortableMapInfo& Map) {
  const bool Wide = Map.BitCount == 16;
  switch (Map.TupleType) {
    case ttBlackAndWhite: return ifGray8;
    case ttGrayScale: return Wide ? ifGray16 : ifGray8;
    case ttRGB: return Wide ? ifR16G16B16 : ifR8G8B8;
    case ttBlackAndWhiteAlpha: return ifA8Gray8;
    case ttGrayScaleAlpha: return Wide ? ifA16Gray16 : ifA8Gray8;
    case ttRGBAlpha: return Wide ? ifA16R16G16B16 : ifA8R8G8B8;
    case ttGrayScaleFP: return ifR32F;
    case ttRGBFP: return ifA32B32G32R32F;
    default: return ifUnknown;
  }
}


// The fewest bytes of pixel data the header asks for: binary samples by
// their size, text samples by at least one digit each (and a separator
// between numbers).
int64_t DeclaredDataBytes(const TPortableMapInfo& Map) {
  const int64_t Pixels = SaturatingMul(Map.Width, Map.Height);
  if (Map.Id == '1') return Pixels;
  if (!Map.Binary) return std::max<int64_t>(SaturatingMul(SaturatingMul(Pixels, Map.Depth), 2) - 1, 0);
  if (Map.BitCount == 1) return SaturatingMul((int64_t(Map.Width) + 7) / 8, Map.Height);
  if (Map.TupleType == ttGrayScaleFP || Map.TupleType == ttRGBFP)
    return SaturatingMul(Pixels, int64_t(Map.Depth) * 4);
  return SaturatingMul(Pixels, int64_t(Map.Depth) * (Map.BitCount / 8));
}

// Reads and checks the header; the handle is left at the first data byte.
// False when the header is not valid; raises when its sizes do not fit the
// budget or the data present is far short. Binary data slightly short is
// noted in Info; text data is judged by the samples it holds once read.
bool ReadMapHeader(const TIOFunctions& IO, TImagingHandle Handle, TTextReader& Reader, TPortableMapInfo& Map,
                   TImageFormat& Format, bool ForDecoding, TLoadInfo& Info) {
  if (!ReadHeader(Reader, Map)) return false;
  Format = FormatForMap(Map);
  if (Format == ifUnknown) return false;
  // Sizes are 64-bit throughout: a map may pass 2 GiB where the budget
  // allows. Headers alone take no pixel memory, so only the size checks apply.
  if (ForDecoding)
    CheckReadBudget("Portable map", Map.Width, Map.Height, Format, 1, kImageBytes64);
  else
    CheckImageSize("Portable map", Map.Width, Map.Height, Format, kImageBytes64);
  Reader.GiveBack();
  if (Map.Binary)
    CheckDeclaredData(Info, "Portable map", DeclaredDataBytes(Map), RemainingInputBytes(IO, Handle));
  else
    CheckDeclaredDataSize("Portable map", DeclaredDataBytes(Map), RemainingInputBytes(IO, Handle));
  return true;
}

// Exchanges the first and third sample of every pixel (red and blue).
void SwapFirstAndThird(uint8_t* Bits, int64_t Pixels, int32_t PixelBytes, int32_t SampleBytes) {
  for (int64_t I = 0; I < Pixels; ++I, Bits += PixelBytes)
    for (int32_t B = 0; B < SampleBytes; ++B) std::swap(Bits[B], Bits[2 * SampleBytes + B]);
}

// A row of 8-bit colour pixels copied with red and blue exchanged, in one
// pass: fixed pixel sizes let the compiler vectorise what the general swap
// above does a byte at a time.
void CopySwappingFirstAndThird8(const uint8_t* Src, uint8_t* Dst, int64_t Pixels, int32_t PixelBytes) {
  if (PixelBytes == 4) {
    for (int64_t I = 0; I < Pixels; ++I) {
      uint32_t V;
      std::memcpy(&V, Src + 4 * I, 4);
      V = (V & 0xFF00FF00u) | (V >> 16 & 0xFFu) | (V & 0xFFu) << 16;
      std::memcpy(Dst + 4 * I, &V, 4);
    }
  } else if (PixelBytes == 3) {
    for (int64_t I = 0; I < Pixels; ++I, Src += 3, Dst += 3) {
      const uint8_t B = Src[0], G = Src[1], R = Src[2];
      Dst[0] = R;
      Dst[1] = G;
      Dst[2] = B;
    }
  } else {
    std::memcpy(Dst, Src, size_t(Pixels * PixelBytes));
    SwapFirstAndThird(Dst, Pixels, PixelBytes, 1);
  }
}

void SwapWords(uint8_t* Bits, int64_t Count) {
  for (int64_t I = 0; I < Count; ++I, Bits += 2) std::swap(Bits[0], Bits[1]);
}

void SwapLongs(uint8_t* Bits, int64_t Count) {
  for (int64_t I = 0; I < Count; ++I, Bits += 4) {
    std::swap(Bits[0], Bits[3]);
    std::swap(Bits[1], Bits[2]);
  }
}

// Text output gathered in blocks.
class TTextWriter {
 public:
  TTextWriter(const TIOFunctions& IO, TImagingHandle Handle) : FIO(IO), FHandle(Handle) {}
  ~TTextWriter() = default;
  void Add(const std::string& S) {
    FText += S;
    if (FText.size() >= 16384) Flush();
  }
  void Flush() {
    if (!FText.empty()) FIO.Write(FHandle, FText.data(), int32_t(FText.size()));
    FText.clear();
  }

 private:
  const TIOFunctions& FIO;
  TImagingHandle FHandle;
  std::string FText;
};

void ReadPixels(const TIOFunctions& IO, TImagingHandle Handle, TTextReader& Reader, const TPortableMapInfo& Map,
                TImageData& Image, TLoadInfo& Info);

}  // namespace

// ---------------------------------------------------------------------------

TPortableMapFileFormat::TPortableMapFileFormat() {
  FCanLoad = true;
  FCanSave = true;
  FIsMultiImageFormat = false;
  FMaxImageBytes = kImageBytes64;
}

bool TPortableMapFileFormat::TestFormat(const TIOFunctions& IO, TImagingHandle Handle) const {
  if (Handle == nullptr) return false;
  uint8_t Id[4] = {};
  const int32_t Got = IO.Read(Handle, Id, 4);
  if (Got > 0) IO.Seek(Handle, -Got, smFromCurrent);
  return Got >= 3 && Id[0] == 'P' && (Id[1] == uint8_t(FIdNumbers[0]) || Id[1] == uint8_t(FIdNumbers[1])) &&
         IsWhite(Id[2]);
}

bool TPortableMapFileFormat::ReadImages(TImagingContext& Context, TImagingHandle Handle, TDynImageDataArray& Images,
                        bool) const {
  const TIOFunctions& IO = Context.IO;
  TTextReader Reader(IO, Handle);
  TPortableMapInfo Map;
  TImageFormat Format = ifUnknown;
  if (!ReadMapHeader(IO, Handle, Reader, Map, Format, true, Context.Info)) return false;

  Images.resize(1);
  try {
    if (!AllocImageData(Map.Width, Map.Height, Format, Images[0]))
      RaiseImageError("Error while creating image data with params: Width=%d Height=%d Format=%s.",
                      {int64_t(Map.Width), int64_t(Map.Height), FormatDisplayName(Format)});
    ReadPixels(IO, Handle, Reader, Map, Images[0], Context.Info);
  } catch (...) {
    DisposeImageDataArray(Images);
    throw;
  }
  return true;
}

bool TPortableMapFileFormat::ReadHeaders(TImagingContext& Context, TImagingHandle Handle, TImageHeaders& Headers) const {
  const TIOFunctions& IO = Context.IO;
  TTextReader Reader(IO, Handle);
  TPortableMapInfo Map;
  TImageFormat Format = ifUnknown;
  if (!ReadMapHeader(IO, Handle, Reader, Map, Format, false, Context.Info)) return false;
  Headers.assign(1, TImageHeader{Map.Width, Map.Height, Format});
  return true;
}

namespace {

void ReadPixels(const TIOFunctions& IO, TImagingHandle Handle, TTextReader& Reader, const TPortableMapInfo& Map,
                TImageData& Image, TLoadInfo& Loaded) {
  const TImageFormatInfo& Info = *GetFormatInfo(Image.Format);
  uint8_t* Bits = static_cast<uint8_t*>(Image.Bits);
  const int64_t Pixels = int64_t(Map.Width) * Map.Height;
  const bool Wide = Map.BitCount == 16;
  // Bytes of Bits that hold samples; the rest is zero and scales to zero.
  int64_t Filled = Image.Size;

  if (!Map.Binary) {
    // Samples the text does not reach stay zero (white for a plain bitmap,
    // whose image is set up white first); how many it reached is judged
    // below by the rule for short data.
    int64_t Read = 0, Declared = 0;
    if (Map.Id == '1') {
      // Plain bitmaps may run their digits together ("0110"): each sample is
      // one digit, whitespace and comments between them optional.
      Declared = Pixels;
      std::memset(Bits, 255, size_t(Pixels));
      for (; Read < Pixels; ++Read) {
        const int C = Reader.SkipSeparators();
        if (C == -1) break;
        Reader.Get();
        if (C != '0' && C != '1') RaiseNotInteger(std::string(1, char(C)));
        Bits[Read] = uint8_t((C - '0') - 1);
      }
    } else {
      const int32_t Samples = Map.TupleType == ttRGB ? 3 : 1;
      const int32_t Top = std::min(Map.MaxVal, Wide ? 65535 : 255);
      Declared = Pixels * Samples;
      for (; Read < Declared; ++Read) {
        const std::string Token = Reader.Token();
        if (Token.empty()) break;
        const int32_t V = std::clamp(ToInteger(Token), 0, Top);
        // Samples come red first; memory holds blue first.
        const int64_t I = Read / Samples;
        const int32_t Channel = Samples == 3 ? 2 - int32_t(Read % Samples) : 0;
        if (Wide)
          reinterpret_cast<uint16_t*>(Bits)[I * Samples + Channel] = uint16_t(V);
        else
          Bits[I * Samples + Channel] = uint8_t(V);
      }
    }
    Reader.GiveBack();
    CheckDeclaredData(Loaded, "Portable map", Declared, Read, "samples");
  } else {
    Reader.GiveBack();
    if (Map.BitCount == 1) {
      const int64_t RowBytes = (int64_t(Map.Width) + 7) / 8;
      CheckReadBudgetBytes("Portable map", "packed bitmap buffer", RowBytes * Map.Height);
      std::vector<uint8_t> Packed(size_t(RowBytes * Map.Height));
      const int64_t Got = std::max<int64_t>(IO.Read(Handle, Packed.data(), int64_t(Packed.size())), 0);
      // Rows past the data hold zero bits, which read as white.
      const int32_t RowsRead = int32_t(std::min<int64_t>((Got + RowBytes - 1) / RowBytes, Map.Height));
      for (int32_t Y = 0; Y < RowsRead; ++Y) {
        const uint8_t* Src = Packed.data() + Y * RowBytes;
        uint8_t* Dst = Bits + int64_t(Y) * Map.Width;
        for (int32_t X = 0; X < Map.Width; ++X) Dst[X] = uint8_t(((Src[X >> 3] >> (7 - (X & 7))) & 1) - 1);
      }
      std::memset(Bits + int64_t(RowsRead) * Map.Width, 255, size_t(int64_t(Map.Height - RowsRead) * Map.Width));
      Filled = 0;
    } else if (Map.TupleType == ttGrayScaleFP || Map.TupleType == ttRGBFP) {
      const int32_t Samples = Map.TupleType == ttRGBFP ? 3 : 1;
      std::vector<uint8_t> Row(size_t(Map.Width) * Samples * 4);
      const int64_t DstRowFloats = int64_t(Map.Width) * (Samples == 1 ? 1 : 4);
      bool Ended = false;
      // The format stores the bottom row first.
      for (int32_t Y = Map.Height - 1; Y >= 0; --Y) {
        if (Ended && Samples == 1) break;  // the rest of the image stays zero
        float* Dst = static_cast<float*>(Image.Bits) + Y * DstRowFloats;
        std::fill(Row.begin(), Row.end(), 0);
        if (!Ended) Ended = IO.Read(Handle, Row.data(), int64_t(Row.size())) < int64_t(Row.size());
        if (Map.BigEndian) SwapLongs(Row.data(), int64_t(Map.Width) * Samples);
        const float* Src = reinterpret_cast<const float*>(Row.data());
        if (Samples == 1) {
          std::memcpy(Dst, Src, Row.size());
        } else {
          // ifA32B32G32R32F holds red, green, blue, alpha.
          for (int32_t X = 0; X < Map.Width; ++X, Src += 3, Dst += 4) {
            Dst[0] = Src[0];
            Dst[1] = Src[1];
            Dst[2] = Src[2];
            Dst[3] = 1.0f;
          }
        }
      }
      Filled = 0;
    } else {
      // Bytes past the data stay zero, which every step below keeps zero.
      Filled = std::max<int64_t>(IO.Read(Handle, Bits, Image.Size), 0);
      const int64_t PixelsRead = (Filled + Info.BytesPerPixel - 1) / Info.BytesPerPixel;
      if (Map.TupleType == ttBlackAndWhite || Map.TupleType == ttBlackAndWhiteAlpha)
        for (int64_t I = 0; I < Filled; ++I) Bits[I] = uint8_t(-Bits[I]);
      if (Map.TupleType == ttRGB || Map.TupleType == ttRGBAlpha)
        SwapFirstAndThird(Bits, PixelsRead, Info.BytesPerPixel, Wide ? 2 : 1);
      if (Wide && Map.BigEndian) SwapWords(Bits, PixelsRead * Info.BytesPerPixel / 2);
    }
  }

  const bool Scaled = Map.TupleType == ttGrayScale || Map.TupleType == ttRGB ||
                      Map.TupleType == ttGrayScaleAlpha || Map.TupleType == ttRGBAlpha;
  if (Scaled && (int64_t(1) << Map.BitCount) != int64_t(Map.MaxVal) + 1) {
    // Samples above the declared maximum (binary data is not checked) are
    // held at full scale instead of wrapping.
    const int64_t Max = Map.MaxVal;
    if (Wide) {
      uint16_t* W = static_cast<uint16_t*>(Image.Bits);
      for (int64_t I = 0; I < (Filled + 1) / 2; ++I)
        W[I] = uint16_t(std::min<int64_t>(int64_t(W[I]) * 65535 / Max, 65535));
    } else {
      for (int64_t I = 0; I < Filled; ++I) Bits[I] = uint8_t(std::min<int64_t>(Bits[I] * 255 / Max, 255));
    }
  }
}

}  // namespace

bool TPortableMapFileFormat::SaveDataInternal(TImagingContext& Context, TImagingHandle Handle,
                                              const TDynImageDataArray& Images, int32_t Index, char Id, bool Binary,
                                              TTupleType TupleType) const {
  if (Index < 0 || size_t(Index) >= Images.size()) return false;
  const TIOFunctions& IO = Context.IO;
  const TCompatibleImage Compatible = MakeCompatible(Context, Images[size_t(Index)]);
  if (!Compatible) return false;
  const TImageData& Image = *Compatible;
  const TImageFormatInfo& Info = *GetFormatInfo(Image.Format);

  const int32_t Channels = Info.ChannelCount;
  const int32_t Bits = 8 * Info.BytesPerPixel / Channels;
  const int32_t SampleBytes = Bits / 8;
  if (Id == 'F' || Id == 'f') {
    Id = Channels > 1 ? 'F' : 'f';
    TupleType = Channels > 1 ? ttRGBFP : ttGrayScaleFP;
  }
  if (TupleType == ttInvalid) {
    if (Info.HasGrayChannel)
      TupleType = Info.HasAlphaChannel ? ttGrayScaleAlpha : ttGrayScale;
    else
      TupleType = Info.HasAlphaChannel ? ttRGBAlpha : ttRGB;
  }
  const int64_t MaxVal = Bits < 32 ? (int64_t(1) << Bits) - 1 : 0;

  std::string Header = std::string("P") + Id + "\n";
  if (Id == '7') {
    Header += FormatText("%s %d\n", {std::string("WIDTH"), int64_t(Image.Width)});
    Header += FormatText("%s %d\n", {std::string("HEIGHT"), int64_t(Image.Height)});
    Header += FormatText("%s %d\n", {std::string("DEPTH"), int64_t(Channels)});
    Header += FormatText("%s %d\n", {std::string("MAXVAL"), MaxVal});
    Header += FormatText("%s %s\n", {std::string("TUPLTYPE"), std::string(TupleTypeNames[TupleType])});
    Header += "ENDHDR\n";
  } else {
    Header += std::to_string(Image.Width) + "\n" + std::to_string(Image.Height) + "\n";
    if (TupleType == ttGrayScale || TupleType == ttRGB) Header += std::to_string(MaxVal) + "\n";
    if (TupleType == ttGrayScaleFP || TupleType == ttRGBFP) Header += "-1\n";
  }
  IO.Write(Handle, Header.data(), int32_t(Header.size()));

  const uint8_t* Src = static_cast<const uint8_t*>(Image.Bits);
  const int32_t Bpp = Info.BytesPerPixel;
  const bool Colour = !Info.HasGrayChannel && !Info.IsFloatingPoint;

  if (Binary) {
    const int32_t OutBpp = Image.Format == ifA32B32G32R32F ? 12 : Bpp;
    const int64_t SrcRow = int64_t(Image.Width) * Bpp;
    const int64_t OutRow = int64_t(Image.Width) * OutBpp;
    // The float map stores the bottom row first.
    const bool BottomUp = TupleType == ttGrayScaleFP || TupleType == ttRGBFP;
    if (OutBpp == Bpp && !Colour && SampleBytes != 2 && !BottomUp) {
      // Memory already holds the file's bytes.
      IO.Write(Handle, Src, Image.Size);
    } else {
      // Whole rows gathered into blocks of about a megabyte per write.
      const int64_t RowsPerBlock = std::clamp<int64_t>(WriteBlockBytes / OutRow, 1, Image.Height);
      CheckMemoryBudget(RowsPerBlock * OutRow, "Portable map write buffer");
      std::vector<uint8_t> Block(size_t(RowsPerBlock * OutRow));
      for (int64_t First = 0; First < Image.Height; First += RowsPerBlock) {
        const int64_t Rows = std::min<int64_t>(RowsPerBlock, Image.Height - First);
        for (int64_t R = 0; R < Rows; ++R) {
          const int64_t Y = BottomUp ? Image.Height - 1 - (First + R) : First + R;
          const uint8_t* S = Src + Y * SrcRow;
          uint8_t* D = Block.data() + R * OutRow;
          if (Colour && SampleBytes == 1) {
            CopySwappingFirstAndThird8(S, D, Image.Width, Bpp);
          } else if (OutBpp == Bpp) {
            std::memcpy(D, S, size_t(SrcRow));
          } else {
            // Red, green and blue of each float pixel; alpha is not stored.
            for (int32_t X = 0; X < Image.Width; ++X, S += Bpp, D += OutBpp) std::memcpy(D, S, size_t(OutBpp));
          }
        }
        const int64_t Bytes = Rows * OutRow;
        // Files hold red first; memory holds blue first.
        if (Colour && SampleBytes != 1) SwapFirstAndThird(Block.data(), Rows * Image.Width, OutBpp, SampleBytes);
        if (SampleBytes == 2) SwapWords(Block.data(), Bytes / 2);
        IO.Write(Handle, Block.data(), Bytes);
      }
    }
  } else {
    TTextWriter Writer(IO, Handle);
    std::string Line;
    const int64_t Pixels = int64_t(Image.Width) * Image.Height;
    auto Sample = [&](int64_t Pixel, int32_t Channel) -> int64_t {
      const uint8_t* P = Src + Pixel * Bpp + Channel * SampleBytes;
      return SampleBytes == 2 ? int64_t(P[0] | P[1] << 8) : int64_t(P[0]);
    };
    for (int64_t I = 0; I < Pixels; ++I) {
      if (Colour)
        Line += std::to_string(Sample(I, 2)) + " " + std::to_string(Sample(I, 1)) + " " +
                std::to_string(Sample(I, 0));
      else
        Line += std::to_string(Sample(I, 0));
      Line += ' ';
      if (Line.size() > 65) {
        Line += '\n';
        Writer.Add(Line);
        Line.clear();
      }
    }
    Writer.Add(Line);
    Writer.Flush();
  }
  return true;
}

// ---------------------------------------------------------------------------

bool TPortableMapFileFormat::SaveInChosenForm(TImagingContext& Context, TImagingHandle Handle,
                                              const TDynImageDataArray& Images, int32_t Index) const {
  const bool Binary = Context.Option(FSaveBinaryOption) != 0;
  return SaveDataInternal(Context, Handle, Images, Index, Binary ? FIdNumbers[1] : FIdNumbers[0], Binary);
}

void TPortableMapFileFormat::ConvertByChannelDepth(TImageData& Image, const TImageFormatInfo& Info,
                                                   TImageFormat Shallow, TImageFormat Deep) {
  TImageFormat Target;
  if (Info.IsFloatingPoint)
    Target = Deep;
  else if (Info.HasGrayChannel)
    Target = Info.BytesPerPixel / Info.ChannelCount > 1 ? Deep : Shallow;
  else
    Target = Info.BytesPerPixel <= 4 ? Shallow : Deep;
  ConvertImageData(Image, Target);
}

TPBMFileFormat::TPBMFileFormat() {
  FName = "Portable Bit Map";
  FCanSave = false;
  FIdNumbers[0] = '1';
  FIdNumbers[1] = '4';
  AssignMasks("*.pbm");
}

TPGMFileFormat::TPGMFileFormat() {
  FName = "Portable Gray Map";
  FIdNumbers[0] = '2';
  FIdNumbers[1] = '5';
  FSupportedFormats.Include(ifGray8);
  FSupportedFormats.Include(ifGray16);
  AssignMasks("*.pgm");
  DeclareOption(OptionPGMSaveBinary, &FSaveBinary);
  FSaveBinaryOption = OptionPGMSaveBinary;
}

bool TPGMFileFormat::WriteImages(TImagingContext& Context, TImagingHandle Handle, const TDynImageDataArray& Images,
                                 int32_t First, int32_t) const {
  return SaveInChosenForm(Context, Handle, Images, First);
}

void TPGMFileFormat::ConvertForWriting(const TImagingContext&, TImageData& Image,
                                 const TImageFormatInfo& Info) const {
  ConvertByChannelDepth(Image, Info, ifGray8, ifGray16);
}

TPPMFileFormat::TPPMFileFormat() {
  FName = "Portable Pixel Map";
  FIdNumbers[0] = '3';
  FIdNumbers[1] = '6';
  FSupportedFormats.Include(ifR8G8B8);
  FSupportedFormats.Include(ifR16G16B16);
  AssignMasks("*.ppm");
  DeclareOption(OptionPPMSaveBinary, &FSaveBinary);
  FSaveBinaryOption = OptionPPMSaveBinary;
}

bool TPPMFileFormat::WriteImages(TImagingContext& Context, TImagingHandle Handle, const TDynImageDataArray& Images,
                                 int32_t First, int32_t) const {
  return SaveInChosenForm(Context, Handle, Images, First);
}

void TPPMFileFormat::ConvertForWriting(const TImagingContext&, TImageData& Image,
                                 const TImageFormatInfo& Info) const {
  ConvertByChannelDepth(Image, Info, ifR8G8B8, ifR16G16B16);
}

TPAMFileFormat::TPAMFileFormat() {
  FName = "Portable Arbitrary Map";
  FIdNumbers[0] = '7';
  FIdNumbers[1] = '7';
  for (TImageFormat F : {ifGray8, ifA8Gray8, ifGray16, ifA16Gray16, ifR8G8B8, ifA8R8G8B8, ifR16G16B16,
                         ifA16R16G16B16})
    FSupportedFormats.Include(F);
  AssignMasks("*.pam");
}

bool TPAMFileFormat::WriteImages(TImagingContext& Context, TImagingHandle Handle, const TDynImageDataArray& Images,
                                 int32_t First, int32_t) const {
  return SaveDataInternal(Context, Handle, Images, First, '7', true);
}

void TPAMFileFormat::ConvertForWriting(const TImagingContext&, TImageData& Image,
                                 const TImageFormatInfo& Info) const {
  const bool Alpha = Info.HasAlphaChannel;
  TImageFormat Target;
  // One float channel is a gray level and stays one channel.
  if (Info.HasGrayChannel || (Info.IsFloatingPoint && Info.ChannelCount == 1))
    Target = Alpha ? ifA16Gray16 : ifGray16;
  else if (Info.IsFloatingPoint)
    Target = Alpha ? ifA16R16G16B16 : ifR16G16B16;
  else if (Info.BytesPerPixel <= 4)
    Target = Alpha ? ifA8R8G8B8 : ifR8G8B8;
  else
    Target = Alpha ? ifA16R16G16B16 : ifR16G16B16;
  ConvertImageData(Image, Target);
}

TPFMFileFormat::TPFMFileFormat() {
  FName = "Portable Float Map";
  FIdNumbers[0] = 'F';
  FIdNumbers[1] = 'f';
  FSupportedFormats.Include(ifR32F);
  FSupportedFormats.Include(ifA32B32G32R32F);
  AssignMasks("*.pfm");
}

bool TPFMFileFormat::WriteImages(TImagingContext& Context, TImagingHandle Handle, const TDynImageDataArray& Images,
                                 int32_t First, int32_t) const {
  // The shared routine picks 'F' or 'f' from the compatible image.
  return SaveDataInternal(Context, Handle, Images, First, 'F', true);
}

void TPFMFileFormat::ConvertForWriting(const TImagingContext&, TImageData& Image,
                                 const TImageFormatInfo& Info) const {
  ConvertImageData(Image, Info.ChannelCount > 1 || Info.IsIndexed ? ifA32B32G32R32F : ifR32F);
}

}  // namespace imaging

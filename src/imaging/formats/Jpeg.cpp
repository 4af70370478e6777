#include "Jpeg.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>

// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>
#include <jerror.h>

#include "Catalogue.h"
#include "Colors.h"
#include "IOFunctions.h"

#ifndef JCS_EXTENSIONS
#error "the JPEG unit needs libjpeg-turbo's extended colour spaces (JCS_EXT_BGR)"
#endif

namespace imaging {

namespace {

constexpr int32_t BufferSize = 16384;
// Rows handed to libjpeg per call: enough to cover its largest row group
// (two rows for 4:2:0 upsampling), few enough to stay in the cache.
constexpr JDIMENSION RowBatch = 16;
// No encoder writes anywhere near this many scans; a damaged file can hold
// thousands of empty ones, each of which costs a pass over every block.
constexpr int MaxScans = 500;

// ---------------------------------------------------------------------------
// The error bridge
//
// libjpeg is C: an error must not unwind a C++ exception through its frames.
// Its fatal-error routine therefore jumps back to the guarded call (RunGuarded)
// that entered the library, and only there, with libjpeg's frames gone, is the
// exception raised. A callback of ours that catches an exception from the I/O
// table parks it in the session and takes the same jump. The coder object is
// destroyed afterwards by its owner (TJpegDecoder/TJpegEncoder), so nothing
// leaks on that path.

struct TJpegSession {
  jpeg_error_mgr Errors{};
  std::jmp_buf Jump{};
  std::exception_ptr Pending;
  int Code = 0;
  char Message[JMSG_LENGTH_MAX] = {};
  // The data ended (or a segment of it did) before the picture: libjpeg's
  // "premature end" warnings. Rows is how many rows were out by then.
  bool ShortData = false;
  JDIMENSION ShortAtRow = 0;
};

TJpegSession& SessionOf(j_common_ptr Info) { return *static_cast<TJpegSession*>(Info->client_data); }

[[noreturn]] void JumpOut(j_common_ptr Info) { std::longjmp(SessionOf(Info).Jump, 1); }

[[noreturn]] void ErrorExit(j_common_ptr Info) {
  TJpegSession& S = SessionOf(Info);
  (*Info->err->format_message)(Info, S.Message);
  S.Code = Info->err->msg_code;
  JumpOut(Info);
}

// Warnings and traces are counted by libjpeg and otherwise dropped.
void OutputNothing(j_common_ptr) {}

// A warning (level -1) that the data ended early is noted with the row the
// output had reached; every warning is counted as libjpeg counts them.
void NoteMessage(j_common_ptr Info, int Level) {
  if (Level >= 0) return;
  ++Info->err->num_warnings;
  const int Code = Info->err->msg_code;
  TJpegSession& S = SessionOf(Info);
  if ((Code == JWRN_JPEG_EOF || Code == JWRN_HIT_MARKER) && !S.ShortData) {
    S.ShortData = true;
    if (Info->is_decompressor) S.ShortAtRow = reinterpret_cast<j_decompress_ptr>(Info)->output_scanline;
  }
}

void InitErrors(TJpegSession& S, jpeg_common_struct& Info) {
  Info.err = jpeg_std_error(&S.Errors);
  S.Errors.error_exit = ErrorExit;
  S.Errors.output_message = OutputNothing;
  S.Errors.emit_message = NoteMessage;
  Info.client_data = &S;
}

// Runs Work (which calls into libjpeg) with the session's jump target set.
// Work must keep only trivially destructible locals alive across libjpeg
// calls: a jump skips their destructors.
template <class TWork>
void RunGuarded(TJpegSession& S, TWork&& Work) {
  if (setjmp(S.Jump) == 0) {
    Work();
    return;
  }
  if (S.Pending) std::rethrow_exception(std::exchange(S.Pending, nullptr));
  // Not RaiseImageError: a caller inside a handler (a JNG reader cleaning up)
  // must not get its own caught message appended to libjpeg's.
  throw EImagingError(FormatText("JPEG Error %d: %s", {int64_t(S.Code), std::string(S.Message)}));
}

// Calls the I/O table from inside a libjpeg callback: an exception is parked
// and the jump taken once the handler has finished.
template <class TCall>
int32_t CallIO(j_common_ptr Info, TCall&& Call) {
  int32_t Result = 0;
  bool Failed = false;
  try {
    Result = Call();
  } catch (...) {
    SessionOf(Info).Pending = std::current_exception();
    Failed = true;
  }
  if (Failed) JumpOut(Info);
  return Result;
}

// ---------------------------------------------------------------------------
// Source manager over the I/O table

struct TJpegSource {
  jpeg_source_mgr Pub{};  // first: libjpeg sees only this part
  TIOFunctions IO{};
  TImagingHandle Handle = nullptr;
  bool Faked = false;  // the buffer holds the inserted end-of-image marker
  JOCTET Buffer[BufferSize];
};

TJpegSource& SourceOf(j_decompress_ptr Info) { return *reinterpret_cast<TJpegSource*>(Info->src); }

void InitSource(j_decompress_ptr Info) { SourceOf(Info).Faked = false; }

boolean FillInput(j_decompress_ptr Info) {
  TJpegSource& S = SourceOf(Info);
  int32_t Got =
      CallIO(reinterpret_cast<j_common_ptr>(Info), [&] { return S.IO.Read(S.Handle, S.Buffer, BufferSize); });
  S.Faked = Got <= 0;
  if (S.Faked) {
    // A file cut short ends its decoding here instead of waiting for more
    // data; libjpeg fills what it cannot decode. The warning is the one
    // libjpeg's own sources give, and marks the data as short.
    WARNMS(Info, JWRN_JPEG_EOF);
    S.Buffer[0] = 0xFF;
    S.Buffer[1] = JPEG_EOI;
    Got = 2;
  }
  S.Pub.next_input_byte = S.Buffer;
  S.Pub.bytes_in_buffer = size_t(std::min(Got, BufferSize));
  return TRUE;
}

void SkipInput(j_decompress_ptr Info, long Count) {
  if (Count <= 0) return;
  TJpegSource& S = SourceOf(Info);
  while (Count > long(S.Pub.bytes_in_buffer)) {
    Count -= long(S.Pub.bytes_in_buffer);
    FillInput(Info);
    // Skipping past the end: the inserted marker is all that is left.
    if (S.Faked) return;
  }
  S.Pub.next_input_byte += Count;
  S.Pub.bytes_in_buffer -= size_t(Count);
}

// Hands the bytes read ahead back to the handle, so that the position lies
// just after the end-of-image marker and data behind the JPEG stays readable.
void TermSource(j_decompress_ptr Info) {
  TJpegSource& S = SourceOf(Info);
  const int32_t Unread = int32_t(S.Pub.bytes_in_buffer);
  if (S.Faked || Unread <= 0) return;
  CallIO(reinterpret_cast<j_common_ptr>(Info), [&] { return S.IO.Seek(S.Handle, -Unread, smFromCurrent); });
  S.Pub.bytes_in_buffer = 0;
}

void StopOverlongScans(j_common_ptr Common) {
  if (!Common->is_decompressor) return;
  if (reinterpret_cast<j_decompress_ptr>(Common)->input_scan_number <= MaxScans) return;
  SessionOf(Common).Pending = std::make_exception_ptr(
      EImagingError(FormatText("JPEG data has more than %d scans; refused as damaged.", {int64_t(MaxScans)})));
  JumpOut(Common);
}

// One decompressor with its source; destroyed on every path.
class TJpegDecoder {
 public:
  TJpegDecoder(const TIOFunctions& IO, TImagingHandle Handle) {
    InitErrors(FSession, *reinterpret_cast<jpeg_common_struct*>(&Info));
    FSource.IO = IO;
    FSource.Handle = Handle;
    FSource.Pub.init_source = InitSource;
    FSource.Pub.fill_input_buffer = FillInput;
    FSource.Pub.skip_input_data = SkipInput;
    FSource.Pub.resync_to_restart = jpeg_resync_to_restart;
    FSource.Pub.term_source = TermSource;
    FProgress.progress_monitor = StopOverlongScans;
  }
  ~TJpegDecoder() { jpeg_destroy_decompress(&Info); }
  TJpegDecoder(const TJpegDecoder&) = delete;
  TJpegDecoder& operator=(const TJpegDecoder&) = delete;

  void Open() {
    Run([&] { jpeg_create_decompress(&Info); });
    LimitMemory(ReadBudget().MaxPixelMemory);
    Info.src = &FSource.Pub;
    Info.progress = &FProgress;
  }

  // Multi-scan files keep every coefficient of the image, sized from the
  // header; past Bytes libjpeg fails ("Backing store not supported") instead
  // of allocating. 0 would mean no limit to libjpeg.
  void LimitMemory(int64_t Bytes) { Info.mem->max_memory_to_use = long(std::clamp<int64_t>(Bytes, 1, INT32_MAX)); }

  template <class TWork>
  void Run(TWork&& Work) {
    RunGuarded(FSession, Work);
  }

  // Bytes of the data after what libjpeg has taken so far.
  int64_t UnreadBytes() const {
    return RemainingInputBytes(FSource.IO, FSource.Handle) + int64_t(FSource.Pub.bytes_in_buffer);
  }
  const TJpegSession& Session() const { return FSession; }

  jpeg_decompress_struct Info{};

 private:
  TJpegSession FSession;
  TJpegSource FSource;
  jpeg_progress_mgr FProgress{};
};

// The least coded data any Huffman-coded stream of the frame takes: a
// code of at least one bit for each 8x8 block of the smallest component
// (a progressive file may code only the DC values of one component in its
// first scan, and nothing more; a sequential one spends two codes a
// block). Arithmetic coding has no such bound: a flat picture of any size
// codes to a few bytes, so those files are judged only by the data the
// decoder finds.
int64_t LeastCodedBytes(const jpeg_decompress_struct& Info) {
  if (Info.arith_code || Info.num_components <= 0) return 0;
  int64_t Blocks = INT64_MAX;
  for (int C = 0; C < Info.num_components; ++C) {
    const jpeg_component_info& Component = Info.comp_info[C];
    Blocks = std::min(Blocks, SaturatingMul(Component.width_in_blocks, Component.height_in_blocks));
  }
  return (Blocks + 7) / 8;
}

// The rule for short data on what libjpeg met: data that ended before half
// the rows of a single-scan file is refused; otherwise the loss is noted.
// A multi-scan file (progressive, or components one after the other) has
// every row at once at the quality its scans reached, so its loss is noted.
// MultiScan is asked of libjpeg before the decode: once it has finished,
// the question is an error to it.
void JudgeShortData(const jpeg_decompress_struct& Info, bool MultiScan, const TJpegSession& S, TLoadInfo& Loaded) {
  if (!S.ShortData) return;
  const int64_t Height = Info.output_height;
  if (!MultiScan) {
    const int64_t Rows = std::min<int64_t>(S.ShortAtRow, Height);
    if (IsFarShort(Height, Rows))
      RaiseImageError("JPEG data ends after %d of the %d rows its header declares (premature end of data).",
                      {Rows, Height});
    AddLoadWarning(Loaded, FormatText("JPEG data is short: it ends after %d of the %d rows its header declares "
                                      "(premature end of data); the decoder filled the rest.",
                                      {Rows, Height}));
    return;
  }
  AddLoadWarning(Loaded, std::string("JPEG data is short: it ends before its last scan (premature end of data); "
                                     "the picture holds what the scans before reached."));
}

// Decodes every row straight into Image, whose format matches the output
// colour space set up by the caller.
void DecodeRows(jpeg_decompress_struct& Info, TImageData& Image, bool Cmyk) {
  jpeg_start_decompress(&Info);
  const int32_t Bpp = Image.Format == ifGray8 ? 1 : Image.Format == ifR8G8B8 ? 3 : 4;
  if (Info.output_width != JDIMENSION(Image.Width) || Info.output_height != JDIMENSION(Image.Height) ||
      Info.output_components != Bpp)
    RaiseImageError("JPEG decoder output %dx%d with %d components does not match the image.",
                    {int64_t(Info.output_width), int64_t(Info.output_height), int64_t(Info.output_components)});
  const size_t RowBytes = size_t(Image.Width) * size_t(Bpp);
  uint8_t* Bits = static_cast<uint8_t*>(Image.Bits);
  JSAMPROW Rows[RowBatch];
  while (Info.output_scanline < Info.output_height) {
    const JDIMENSION First = Info.output_scanline;
    const JDIMENSION Count = std::min(RowBatch, Info.output_height - First);
    for (JDIMENSION I = 0; I < Count; ++I) Rows[I] = Bits + (First + I) * RowBytes;
    const JDIMENSION Got = jpeg_read_scanlines(&Info, Rows, Count);
    if (Got == 0) break;  // cannot happen with a source that never suspends
    if (Cmyk) ConvertInvertedCMYKToARGB(Rows[0], int64_t(Got) * Image.Width);
  }
  jpeg_finish_decompress(&Info);
}

// ---------------------------------------------------------------------------
// Destination manager over the I/O table

struct TJpegDestination {
  jpeg_destination_mgr Pub{};  // first: libjpeg sees only this part
  TIOFunctions IO{};
  TImagingHandle Handle = nullptr;
  JOCTET Buffer[BufferSize];
};

TJpegDestination& DestinationOf(j_compress_ptr Info) { return *reinterpret_cast<TJpegDestination*>(Info->dest); }

void InitDestination(j_compress_ptr Info) {
  TJpegDestination& D = DestinationOf(Info);
  D.Pub.next_output_byte = D.Buffer;
  D.Pub.free_in_buffer = BufferSize;
}

boolean EmptyOutput(j_compress_ptr Info) {
  TJpegDestination& D = DestinationOf(Info);
  CallIO(reinterpret_cast<j_common_ptr>(Info), [&] { return D.IO.Write(D.Handle, D.Buffer, BufferSize); });
  InitDestination(Info);
  return TRUE;
}

void TermDestination(j_compress_ptr Info) {
  TJpegDestination& D = DestinationOf(Info);
  const int32_t Used = BufferSize - int32_t(D.Pub.free_in_buffer);
  if (Used > 0)
    CallIO(reinterpret_cast<j_common_ptr>(Info), [&] { return D.IO.Write(D.Handle, D.Buffer, Used); });
}

class TJpegEncoder {
 public:
  TJpegEncoder(const TIOFunctions& IO, TImagingHandle Handle) {
    InitErrors(FSession, *reinterpret_cast<jpeg_common_struct*>(&Info));
    FDestination.IO = IO;
    FDestination.Handle = Handle;
    FDestination.Pub.init_destination = InitDestination;
    FDestination.Pub.empty_output_buffer = EmptyOutput;
    FDestination.Pub.term_destination = TermDestination;
  }
  ~TJpegEncoder() { jpeg_destroy_compress(&Info); }
  TJpegEncoder(const TJpegEncoder&) = delete;
  TJpegEncoder& operator=(const TJpegEncoder&) = delete;

  void Open() {
    Run([&] { jpeg_create_compress(&Info); });
    Info.dest = &FDestination.Pub;
  }

  template <class TWork>
  void Run(TWork&& Work) {
    RunGuarded(FSession, Work);
  }

  jpeg_compress_struct Info{};

 private:
  TJpegSession FSession;
  TJpegDestination FDestination;
};

void EncodeRows(jpeg_compress_struct& Info, const TImageData& Image, int32_t Quality, bool Progressive) {
  const bool Gray = Image.Format == ifGray8;
  const bool Wide = Image.Format == ifA8R8G8B8 || Image.Format == ifX8R8G8B8;
  // libjpeg-turbo takes blue-first rows as they lie in memory; from 32-bit
  // pixels it skips the fourth byte, which is what converting to R8G8B8
  // first would do, without the copy.
  Info.in_color_space = Gray ? JCS_GRAYSCALE : Wide ? JCS_EXT_BGRX : JCS_EXT_BGR;
  Info.input_components = Gray ? 1 : Wide ? 4 : 3;
  jpeg_set_defaults(&Info);
  jpeg_set_quality(&Info, Quality, TRUE);
  if (Progressive) jpeg_simple_progression(&Info);
  Info.image_width = JDIMENSION(Image.Width);
  Info.image_height = JDIMENSION(Image.Height);
  jpeg_start_compress(&Info, TRUE);
  const size_t RowBytes = size_t(Image.Width) * size_t(Info.input_components);
  uint8_t* Bits = static_cast<uint8_t*>(Image.Bits);
  JSAMPROW Rows[RowBatch];
  while (Info.next_scanline < Info.image_height) {
    const JDIMENSION First = Info.next_scanline;
    const JDIMENSION Count = std::min(RowBatch, Info.image_height - First);
    for (JDIMENSION I = 0; I < Count; ++I) Rows[I] = Bits + (First + I) * RowBytes;
    if (jpeg_write_scanlines(&Info, Rows, Count) == 0) break;  // never with this destination
  }
  jpeg_finish_compress(&Info);
}

}  // namespace

// ---------------------------------------------------------------------------
// TJpegFileFormat

TJpegFileFormat::TJpegFileFormat() {
  Describe();
  DeclareOption(OptionJpegQuality, &FQuality);
  DeclareOption(OptionJpegProgressive, &FProgressive);
}

TJpegFileFormat::TJpegFileFormat(TUnbound) { Describe(); }

void TJpegFileFormat::Describe() {
  FName = "Joint Photographic Experts Group Image";
  FCanLoad = true;
  FCanSave = true;
  FIsMultiImageFormat = false;
  FSupportedFormats.Include(ifGray8);
  FSupportedFormats.Include(ifR8G8B8);
  AssignMasks("*.jpg,*.jpeg,*.jfif,*.jpe,*.jif");
}

bool TJpegFileFormat::TestFormat(const TIOFunctions& IO, TImagingHandle Handle) const {
  if (Handle == nullptr) return false;
  uint8_t Bytes[10] = {};
  const int64_t Got = IO.Read(Handle, Bytes, 10);
  if (Got > 0) IO.Seek(Handle, -Got, smFromCurrent);
  return Got == 10 && Bytes[0] == 0xFF && Bytes[1] == 0xD8;
}

void TJpegFileFormat::CheckOptionsValidity(TOptionValues& Options) const {
  // One unsigned comparison also sends negative values back to the default.
  if (Options.Has(OptionJpegQuality) && uint32_t(Options.Get(OptionJpegQuality)) - 1 >= 100)
    Options.Put(OptionJpegQuality, 90);
}

void TJpegFileFormat::JpegSettings(const TImagingContext& Context, int32_t& Quality, bool& Progressive) const {
  Quality = Context.Option(OptionJpegQuality);
  if (uint32_t(Quality) - 1 >= 100) Quality = 90;
  Progressive = Context.Option(OptionJpegProgressive) != 0 && Context.Option(OptionJpegProgressive) != OptionUnknownValue;
}

bool TJpegFileFormat::ReadImages(TImagingContext& Context, TImagingHandle Handle, TDynImageDataArray& Images,
                        bool) const {
  TJpegDecoder Decoder(JpegIO(Context.IO), Handle);
  Decoder.Open();
  jpeg_decompress_struct& Info = Decoder.Info;
  Decoder.Run([&] { jpeg_read_header(&Info, TRUE); });

  TImageFormat Format;
  switch (Info.out_color_space) {
    case JCS_GRAYSCALE:
      // libjpeg delivers gray samples as they are; a 256-entry colour map
      // for one component would be the identity and cost a pass.
      Format = ifGray8;
      break;
    case JCS_RGB:
      Info.out_color_space = JCS_EXT_BGR;
      Format = ifR8G8B8;
      break;
    case JCS_CMYK:
      Format = ifA8R8G8B8;
      break;
    default:
      return false;
  }
  Info.scale_num = 1;
  Info.scale_denom = 1;
  Info.do_block_smoothing = TRUE;

  const int64_t ImageBytes = CheckReadBudget("JPEG", Info.image_width, Info.image_height, Format);
  CheckCodedDataSize("JPEG", Info.image_width, Info.image_height, LeastCodedBytes(Info), Decoder.UnreadBytes());
  Decoder.LimitMemory(MemoryBudgetLimit() - ImageBytes);
  TImageArrayOwner Result;
  Result.Get().resize(1);
  TImageData& Image = Result.Get()[0];
  ZeroImageData(Image);
  if (!AllocImageData(int32_t(Info.image_width), int32_t(Info.image_height), Format, Image))
    RaiseImageError("Error while creating image data with params: Width=%d Height=%d Format=%s.",
                    {int64_t(Info.image_width), int64_t(Info.image_height), FormatDisplayName(Format)});

  const bool Cmyk = Format == ifA8R8G8B8;
  bool MultiScan = false;
  Decoder.Run([&] {
    MultiScan = jpeg_has_multiple_scans(&Info);
    DecodeRows(Info, Image, Cmyk);
  });
  JudgeShortData(Info, MultiScan, Decoder.Session(), Context.Info);
  Images = Result.Release();
  return true;
}

bool TJpegFileFormat::WriteImages(TImagingContext& Context, TImagingHandle Handle,
                                  const TDynImageDataArray& Images, int32_t First, int32_t) const {
  const TImageData& Source = Images[size_t(First)];
  const TImageFormatInfo* SourceInfo = GetFormatInfo(Source.Format);
  const bool Direct = Context.Option(OptionSaveFormat) == 0 && IsImageDataValid(Source);
  TImageDataOwner Decoded;
  TCompatibleImage Compatible;
  const TImageData* Image = &Source;  // 32-bit rows are encoded as they are
  if (Direct && SourceInfo->IsSpecial && SourceInfo->SpecialNearestFormat == ifA8R8G8B8) {
    // Block textures are decoded once and encoded from the 32-bit rows.
    ConvertImageDataTo(Source, ifA8R8G8B8, Decoded.Get());
    Image = &Decoded.Get();
  } else if (!(Direct && (Source.Format == ifA8R8G8B8 || Source.Format == ifX8R8G8B8))) {
    Compatible = MakeCompatible(Context, Source);
    if (!Compatible) return false;
    Image = &*Compatible;
  }
  CheckWritableSize(*Image);
  int32_t Quality = 90;
  bool Progressive = false;
  JpegSettings(Context, Quality, Progressive);
  TJpegEncoder Encoder(JpegIO(Context.IO), Handle);
  Encoder.Open();
  Encoder.Run([&] { EncodeRows(Encoder.Info, *Image, Quality, Progressive); });
  return true;
}

void TJpegFileFormat::ConvertForWriting(const TImagingContext&, TImageData& Image,
                                 const TImageFormatInfo& Info) const {
  // Alpha has no place in the file: it is dropped.
  ConvertImageData(Image, Info.HasGrayChannel ? ifGray8 : ifR8G8B8);
}

// ---------------------------------------------------------------------------
// TCustomIOJpegFileFormat

TCustomIOJpegFileFormat::TCustomIOJpegFileFormat() : TJpegFileFormat(TUnbound{}) {}

void TCustomIOJpegFileFormat::AssignCustomIO(const TIOFunctions& IO) { FCustomIO = IO; }

void TCustomIOJpegFileFormat::JpegSettings(const TImagingContext&, int32_t& Quality, bool& Progressive) const {
  Quality = uint32_t(FQuality) - 1 < 100 ? FQuality : 90;
  Progressive = FProgressive != 0;
}

}  // namespace imaging

// zlib and libdeflate: image data deflated in strips on every core and
// joined into one stream, the two ways of inflating (libdeflate for a whole
// buffer of known size, zlib for a stream), and a one-shot deflate.
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "Png.h"
#include "PngDeflate.h"
#include "Threads.h"

namespace imaging {

namespace {

[[noreturn]] void RaiseZlib(bool Compressing, int Result) {
  const std::string Message = std::string("zlib: ") + zError(Result);
  if (Compressing) throw ECompressionError(Message);
  throw EDecompressionError(Message);
}

// The deflate parameters behind a compression level.
//
// Level 5, the default, is zlib's level 6 with the match search cut from
// chains of 128 to 64: on noisy content (plasma fractals, grainy photos)
// long chains find almost nothing, and the shorter search saves about a
// quarter of the time for 0.1-0.3% of size. Chains of 32 (zlib's own level
// 5) cost 2% on decoded textures, which then come out larger than other
// tools write at their defaults.
//
// Level 1, the fast setting, looks for runs only (matches at the distance of
// one pixel's bytes are what filtered rows of flat areas leave): it is the
// quickest search zlib has, and on filtered rows it compresses better than
// zlib's level 1 on every kind of picture we measured. It costs 2-5% of size
// on photographs and noise and up to a third on textures and flat art.
//
// Filtered rows go with the filtered strategy, which drops short far
// matches that cost more than the literals they replace.
struct TDeflateSettings {
  int Level;
  int Strategy;
  bool Tuned;  // the default level's shorter search
};

TDeflateSettings DeflateSettingsFor(int32_t Level, bool FilteredRows) {
  if (Level == 1) return {1, Z_RLE, false};
  const int Strategy = FilteredRows ? Z_FILTERED : Z_DEFAULT_STRATEGY;
  return {Level == 5 ? 6 : Level, Strategy, Level == 5};
}

// Rows are compressed in strips of at least this many filtered bytes. The
// strip boundaries depend on the image size only, so the stream is the same
// whatever number of threads ran.
constexpr int64_t StripBytes = int64_t(2) << 20;
constexpr int64_t WindowBytes = 32768;

// One strip's part of the stream: raw deflate blocks, the last strip's
// ending the stream, every other one's ending on a byte boundary with a full
// flush so that the parts join by plain concatenation.
struct TStripOutput {
  std::unique_ptr<uint8_t[]> Bytes;
  size_t Size = 0;
  uint32_t Adler = 1;
  int64_t RawSize = 0;
};

class TStripEncoder {
 public:
  TStripEncoder(const TRowSource& Rows, int64_t RowBytes, int32_t Height, TDeflateSettings Settings)
      : FRows(Rows), FRowBytes(RowBytes), FHeight(Height), FSettings(Settings) {}

  void Encode(int32_t FirstRow, int32_t EndRow, TStripOutput& Result) const {
    const int64_t RowBytes = FRowBytes;
    std::vector<uint8_t> Line(static_cast<size_t>(RowBytes)), Scratch(size_t(FRows.ScratchBytes()));
    z_stream S{};
    int Code = deflateInit2(&S, FSettings.Level, Z_DEFLATED, -15, 8, FSettings.Strategy);
    if (Code != Z_OK) RaiseZlib(true, Code);
    // good_length and max_lazy as zlib's level 6 has them; a match of 64
    // bytes is long enough to stop searching.
    if (FSettings.Tuned) deflateTune(&S, 8, 16, 64, 64);
    try {
      if (FirstRow > 0) {
        // The rows above, filtered again, are the window this strip's
        // matches may reach back into, as one stream's would.
        const int32_t Rows = int32_t(std::min<int64_t>(FirstRow, (WindowBytes + RowBytes - 1) / RowBytes));
        std::vector<uint8_t> Window(size_t(Rows * RowBytes));
        for (int32_t K = 0; K < Rows; ++K)
          FRows.StoreRow(FirstRow - Rows + K, Window.data() + K * RowBytes, Scratch.data());
        const size_t Use = size_t(std::min<int64_t>(int64_t(Window.size()), WindowBytes));
        Code = deflateSetDictionary(&S, Window.data() + Window.size() - Use, uInt(Use));
        if (Code != Z_OK) RaiseZlib(true, Code);
      }
      Result.RawSize = RowBytes * (EndRow - FirstRow);
      size_t Capacity = size_t(deflateBound(&S, uLong(std::min<int64_t>(Result.RawSize, 1 << 30)))) + 1024;
      Result.Bytes.reset(new uint8_t[Capacity]);
      Result.Adler = uint32_t(libdeflate_adler32(1, nullptr, 0));
      const bool LastStrip = EndRow == FHeight;
      for (int32_t Y = FirstRow; Y <= EndRow; ++Y) {
        const bool End = Y == EndRow;
        if (!End) {
          FRows.StoreRow(Y, Line.data(), Scratch.data());
          Result.Adler = libdeflate_adler32(Result.Adler, Line.data(), Line.size());
          S.next_in = Line.data();
          S.avail_in = uInt(RowBytes);
        }
        const int Flush = !End ? Z_NO_FLUSH : (LastStrip ? Z_FINISH : Z_FULL_FLUSH);
        for (;;) {
          if (Capacity - Result.Size < 64) {
            // Incompressible rows past the bound: room for more.
            const size_t Larger = Capacity + Capacity / 2 + 4096;
            std::unique_ptr<uint8_t[]> Grown(new uint8_t[Larger]);
            std::memcpy(Grown.get(), Result.Bytes.get(), Result.Size);
            Result.Bytes = std::move(Grown);
            Capacity = Larger;
          }
          S.next_out = Result.Bytes.get() + Result.Size;
          S.avail_out = uInt(std::min<size_t>(Capacity - Result.Size, 1u << 30));
          const uInt Before = S.avail_out;
          Code = deflate(&S, Flush);
          Result.Size += Before - S.avail_out;
          if (Code < 0 && Code != Z_BUF_ERROR) RaiseZlib(true, Code);
          if (Flush == Z_FINISH ? Code == Z_STREAM_END : (S.avail_in == 0 && S.avail_out > 0)) break;
        }
      }
    } catch (...) {
      deflateEnd(&S);
      throw;
    }
    deflateEnd(&S);
  }

 private:
  const TRowSource& FRows;
  int64_t FRowBytes;
  int32_t FHeight;
  TDeflateSettings FSettings;
};

}  // namespace

// ---------------------------------------------------------------------------
// Deflating rows in strips

void DeflateRows(const TRowSource& Rows, int64_t RowBytes, int32_t Height, int32_t Level, bool FilteredRows,
                 TMemoryStream& Out) {
  const TDeflateSettings Settings = DeflateSettingsFor(Level, FilteredRows);
  const TStripEncoder Encoder(Rows, RowBytes, Height, Settings);

  // Strips are compressed on every core and joined into one zlib stream; a
  // strip is a whole number of rows, so no filtered copy of the image is held.
  const int32_t RowsPerStrip = int32_t(std::clamp<int64_t>(StripBytes / RowBytes + 1, 1, std::max(Height, 1)));
  const int32_t Strips = std::max((Height + RowsPerStrip - 1) / RowsPerStrip, 1);

  // The zlib header as zlib writes it for the level. The stream is given room
  // for stored rows, in address space only: what the strips do not fill is
  // never touched.
  const int Flags = Settings.Level < 2 ? 0 : (Settings.Level < 6 ? 1 : (Settings.Level == 6 ? 2 : 3));
  int Header = (0x78 << 8) | (Flags << 6);
  Header += 31 - Header % 31;
  const uint8_t HeaderBytes[2] = {uint8_t(Header >> 8), uint8_t(Header)};
  Out.Reserve(Out.Size() + SaturatingAdd(SaturatingMul(RowBytes, Height), int64_t(Strips) * 64 + 1024));
  Out.Write(HeaderBytes, 2);

  // Each strip joins the stream as soon as the ones before it have, and its
  // buffer goes then: only the strips finished out of order wait in memory.
  std::vector<TStripOutput> Outputs(static_cast<size_t>(Strips));
  std::vector<uint8_t> Finished(static_cast<size_t>(Strips), 0);
  std::mutex Joining;
  int32_t Joined = 0;
  uLong Adler = 1;
  std::atomic<int32_t> Next{0};
  const int32_t Threads = std::min(UsefulThreads(Strips), Strips);
  ForRowBands(Threads, Threads, [&](int32_t, int32_t, int32_t) {
    for (int32_t Strip; (Strip = Next.fetch_add(1)) < Strips;) {
      Encoder.Encode(Strip * RowsPerStrip, std::min(Height, (Strip + 1) * RowsPerStrip), Outputs[size_t(Strip)]);
      const std::lock_guard<std::mutex> Hold(Joining);
      Finished[size_t(Strip)] = 1;
      for (; Joined < Strips && Finished[size_t(Joined)]; ++Joined) {
        TStripOutput& O = Outputs[size_t(Joined)];
        for (size_t Done = 0; Done < O.Size;) {
          const size_t Step = std::min<size_t>(O.Size - Done, size_t(1) << 30);
          Out.Write(O.Bytes.get() + Done, int32_t(Step));
          Done += Step;
        }
        Adler = Joined == 0 ? O.Adler : adler32_combine64(Adler, O.Adler, O.RawSize);
        O.Bytes.reset();
      }
    }
  });
  uint8_t Trailer[4];
  for (int K = 0; K < 4; ++K) Trailer[K] = uint8_t(Adler >> (24 - 8 * K));
  Out.Write(Trailer, 4);
}

// ---------------------------------------------------------------------------
// Inflating

TZlibInflater::TZlibInflater(const void* Input, int64_t Size)
    : FStream(std::make_unique<z_stream>()), FRemaining(Size) {
  if (inflateInit(FStream.get()) != Z_OK) RaiseZlib(false, Z_MEM_ERROR);
  FStream->next_in = static_cast<Bytef*>(const_cast<void*>(Input));
  Feed();
}

TZlibInflater::~TZlibInflater() { inflateEnd(FStream.get()); }

int64_t TZlibInflater::Read(uint8_t* Dest, int64_t Count) {
  z_stream& S = *FStream;
  int64_t Done = 0;
  while (Done < Count && !FEnded) {
    const uInt Step = uInt(std::min<int64_t>(Count - Done, 1 << 30));
    S.next_out = Dest + Done;
    S.avail_out = Step;
    while (S.avail_out > 0) {
      Feed();
      const int Result = inflate(&S, Z_NO_FLUSH);
      if (Result == Z_NEED_DICT) RaiseZlib(false, Z_DATA_ERROR);
      // Out of input with the stream unfinished: the data was cut short.
      const bool InputGone = Result == Z_BUF_ERROR && S.avail_in == 0 && FRemaining == 0;
      if (Result < 0 && !InputGone) RaiseZlib(false, Result);
      if (Result == Z_STREAM_END || InputGone) {
        FEnded = true;
        break;
      }
    }
    Done += int64_t(Step - S.avail_out);
  }
  return Done;
}

// zlib counts input in 32 bits; a larger block is fed in parts.
void TZlibInflater::Feed() {
  if (FStream->avail_in == 0 && FRemaining > 0) {
    FStream->avail_in = uInt(std::min<int64_t>(FRemaining, 1 << 30));
    FRemaining -= FStream->avail_in;
  }
}

int64_t InflatedSize(const void* Input, int64_t InputSize, int64_t Limit) {
  TZlibInflater Inflater(Input, InputSize);
  std::vector<uint8_t> Scratch(size_t(std::min<int64_t>(Limit, 1 << 16)));
  int64_t Total = 0;
  while (Total < Limit) {
    const int64_t Want = std::min<int64_t>(Limit - Total, int64_t(Scratch.size()));
    const int64_t Got = Inflater.Read(Scratch.data(), Want);
    Total += Got;
    if (Got < Want) break;
  }
  return Total;
}

bool InflateWhole(const void* Input, int64_t InputSize, void* Output, int64_t OutputSize) {
  if (InputSize < 0 || OutputSize < 0) return false;
  libdeflate_decompressor* Decompressor = libdeflate_alloc_decompressor();
  if (Decompressor == nullptr) return false;
  // No count of bytes out is asked for: libdeflate then refuses a stream
  // that gives fewer bytes than OutputSize as well as one that gives more.
  const bool Done = libdeflate_zlib_decompress(Decompressor, Input, size_t(InputSize), Output, size_t(OutputSize),
                                               nullptr) == LIBDEFLATE_SUCCESS;
  libdeflate_free_decompressor(Decompressor);
  return Done;
}

// ---------------------------------------------------------------------------
// One-shot deflate

std::vector<uint8_t> DeflateBuffer(const void* Input, int64_t Size, int32_t Level) {
  z_stream S{};
  int Result = deflateInit2(&S, Level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
  if (Result != Z_OK) RaiseZlib(true, Result);
  std::vector<uint8_t> Out;
  try {
    Out.resize(size_t(std::min<uint64_t>(deflateBound(&S, uLong(Size)), uint64_t(1) << 31)) + 256);
    S.next_in = static_cast<Bytef*>(const_cast<void*>(Input));
    int64_t Left = Size;
    do {
      if (S.avail_in == 0 && Left > 0) {
        S.avail_in = uInt(std::min<int64_t>(Left, 1 << 30));
        Left -= S.avail_in;
      }
      if (S.total_out >= Out.size()) Out.resize(Out.size() + Out.size() / 2 + 256);
      S.next_out = Out.data() + S.total_out;
      S.avail_out = uInt(std::min<size_t>(Out.size() - S.total_out, 1u << 30));
      Result = deflate(&S, Left > 0 ? Z_NO_FLUSH : Z_FINISH);
      if (Result < 0 && Result != Z_BUF_ERROR) RaiseZlib(true, Result);
    } while (Result != Z_STREAM_END);
    Out.resize(S.total_out);
  } catch (...) {
    deflateEnd(&S);
    throw;
  }
  deflateEnd(&S);
  return Out;
}

}  // namespace imaging

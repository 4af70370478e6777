#include "IOFunctions.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "Utility.h"

namespace imaging {

// ---------------------------------------------------------------------------
// TBufferedStream

namespace {

// The platform's streams move at most 2^31 - 1 bytes per call; a large
// transfer is made of such pieces.
constexpr int64_t StreamPiece = int64_t(1) << 30;

int32_t Piece(int64_t Count) { return static_cast<int32_t>(std::min(Count, StreamPiece)); }

}  // namespace

TBufferedStream::TBufferedStream(TStream* AStream) : FBuffer(new uint8_t[BlockSize]), FStream(AStream) {
  FSize = FStream ? std::max<int64_t>(FStream->Size(), 0) : 0;
}

TBufferedStream::~TBufferedStream() {
  try {
    Finish();
  } catch (...) {
    // A destructor cannot report; callers that need the data on disk call
    // Finish themselves and see the error there.
  }
}

void TBufferedStream::Finish() {
  if (!FBuffer) return;
  Commit();
  if (FStream) FStream->Seek(Position(), soBeginning);
}

void TBufferedStream::ReadBuffer() {
  if (FStream->Seek(FBufStart, soBeginning) == -1)
    throw EImagingError("TBufferedStream.ReadBuffer: seek failed");
  FBytesInBuf = FStream->Read(FBuffer.get(), FBufSize);
  if (FBytesInBuf <= 0) {
    FBytesInBuf = 0;
    throw EImagingError("TBufferedStream.ReadBuffer: read failed");
  }
}

void TBufferedStream::WriteBuffer() {
  if (FStream->Seek(FBufStart, soBeginning) == -1)
    throw EImagingError("TBufferedStream.WriteBuffer: seek failed");
  if (FStream->Write(FBuffer.get(), FBytesInBuf) != FBytesInBuf)
    throw EImagingError("TBufferedStream.WriteBuffer: write failed");
}

void TBufferedStream::Commit() {
  if (FDirty) {
    WriteBuffer();
    FDirty = false;
  }
}

void TBufferedStream::NextBlock() {
  FBufStart += FBufSize;
  FBufPos = 0;
  FBytesInBuf = 0;
}

int64_t TBufferedStream::Seek(int64_t Offset, uint16_t Origin) {
  int64_t Base;
  switch (Origin) {
    case 0: Base = 0; break;
    case 1: Base = Position(); break;
    case 2: Base = FSize; break;
    default: throw EImagingError("TBufferedStream.Seek: invalid origin");
  }
  if ((Offset > 0 && Base > INT64_MAX - Offset) || Base + Offset < 0)
    throw EImagingError("TBufferedStream.Seek: position out of range");
  const int64_t NewPos = Base + Offset;
  const int64_t S = NewPos & ~int64_t(BlockSize - 1);
  if (S != FBufStart) {
    Commit();
    FBufStart = S;
    FBytesInBuf = 0;
  }
  FBufPos = static_cast<int32_t>(NewPos - S);
  return NewPos;
}

void TBufferedStream::MoveDirectTo(int64_t NewPos) {
  FBufStart = NewPos & ~int64_t(BlockSize - 1);
  FBufPos = static_cast<int32_t>(NewPos - FBufStart);
  FBytesInBuf = 0;
  FDirty = false;
}

int64_t TBufferedStream::Read(void* Buffer, int64_t Count) {
  if (Count > FSize - Position()) Count = FSize - Position();
  if (Count <= 0) return 0;
  if (Count >= DirectBytes) {
    // Large reads (image data) go straight into the caller's memory: through
    // the block they would cost a seek, a read and a copy per 16 KiB.
    auto* Dst = static_cast<uint8_t*>(Buffer);
    const int64_t Cached = std::clamp<int64_t>(FBytesInBuf - FBufPos, 0, Count);
    std::memcpy(Dst, FBuffer.get() + FBufPos, static_cast<size_t>(Cached));
    Commit();
    const int64_t Start = Position() + Cached;
    if (FStream->Seek(Start, soBeginning) == -1) throw EImagingError("TBufferedStream.ReadBuffer: seek failed");
    for (int64_t Done = Cached; Done < Count;) {
      const int32_t N = FStream->Read(Dst + Done, Piece(Count - Done));
      if (N <= 0) {
        MoveDirectTo(Start);
        throw EImagingError("TBufferedStream.ReadBuffer: read failed");
      }
      Done += N;
    }
    MoveDirectTo(Position() + Count);
    return Count;
  }
  if (FBytesInBuf == 0) ReadBuffer();

  auto* Dst = static_cast<uint8_t*>(Buffer);
  // A block shorter than the logical size expects (the file shrank under us)
  // must not make the copy run backwards.
  int32_t N = static_cast<int32_t>(std::clamp<int64_t>(FBytesInBuf - FBufPos, 0, Count));
  std::memcpy(Dst, FBuffer.get() + FBufPos, static_cast<size_t>(N));
  int64_t Remaining = Count - N;
  while (Remaining > 0) {
    Dst += N;
    Commit();
    NextBlock();
    ReadBuffer();
    N = static_cast<int32_t>(std::min<int64_t>(FBytesInBuf, Remaining));
    std::memcpy(Dst, FBuffer.get(), static_cast<size_t>(N));
    Remaining -= N;
  }
  FBufPos += N;
  if (FBufPos == FBufSize) NextBlock();
  return Count;
}

int64_t TBufferedStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  if (Position() > INT64_MAX - Count) throw EImagingError("TBufferedStream.Write: data too large");
  if (Count >= DirectBytes) {
    // Large writes skip the block, as large reads do; the block's own
    // unwritten bytes reach the file first.
    const int64_t Start = Position();
    Commit();
    if (FStream->Seek(Start, soBeginning) == -1) throw EImagingError("TBufferedStream.WriteBuffer: seek failed");
    MoveDirectTo(Start);
    const auto* Src = static_cast<const uint8_t*>(Buffer);
    for (int64_t Done = 0; Done < Count;) {
      const int32_t N = FStream->Write(Src + Done, Piece(Count - Done));
      if (N <= 0) throw EImagingError("TBufferedStream.WriteBuffer: write failed");
      Done += N;
      FSize = std::max(FSize, Start + Done);
    }
    MoveDirectTo(Start + Count);
    return Count;
  }
  if (FBytesInBuf == 0 && FBufStart < FSize) ReadBuffer();
  // Bytes between the valid part of the block and the write position (after
  // a seek past the end) would otherwise reach the file as whatever the block
  // held before; the file must show zeros there.
  if (FBufPos > FBytesInBuf) std::memset(FBuffer.get() + FBytesInBuf, 0, static_cast<size_t>(FBufPos - FBytesInBuf));

  const auto* Src = static_cast<const uint8_t*>(Buffer);
  int32_t N = static_cast<int32_t>(std::min<int64_t>(FBufSize - FBufPos, Count));
  std::memcpy(FBuffer.get() + FBufPos, Src, static_cast<size_t>(N));
  FDirty = true;
  int64_t Remaining = Count - N;
  while (Remaining > 0) {
    Src += N;
    FBytesInBuf = FBufSize;
    WriteBuffer();
    NextBlock();
    if (FBufStart < FSize) ReadBuffer();
    N = static_cast<int32_t>(std::min<int64_t>(FBufSize, Remaining));
    std::memcpy(FBuffer.get(), Src, static_cast<size_t>(N));
    Remaining -= N;
  }
  FBufPos += N;
  FBytesInBuf = std::max(FBytesInBuf, FBufPos);
  FSize = std::max(FSize, FBufStart + FBytesInBuf);
  if (FBufPos == FBufSize) {
    WriteBuffer();
    FDirty = false;
    NextBlock();
  }
  return Count;
}

// ---------------------------------------------------------------------------
// File callbacks: the handle is a TBufferedStream over a TFileStream that the
// handle owns.

namespace {

TBufferedStream* AsBuffered(TImagingHandle Handle) { return static_cast<TBufferedStream*>(Handle); }

TImagingHandle FileOpen(const char* Source, TFileOpenMode Mode) {
  auto File = std::make_unique<TFileStream>(Source, Mode);
  auto* Result = new TBufferedStream(File.get());
  File.release();
  return Result;
}

TImagingHandle FileOpenRead(const char* Source) { return FileOpen(Source, TFileOpenMode::fmOpenReadShared); }

TImagingHandle FileOpenWrite(const char* Source) { return FileOpen(Source, TFileOpenMode::fmCreate); }

// Both objects are released whatever happens; a block that cannot be written
// back or a close that fails is still reported, after the release.
void FileClose(TImagingHandle Handle) {
  if (!Handle) return;
  // The file is declared first so that it outlives the buffered stream on
  // every path.
  std::unique_ptr<TFileStream> File(static_cast<TFileStream*>(AsBuffered(Handle)->Stream()));
  std::unique_ptr<TBufferedStream> Buffered(AsBuffered(Handle));
  Buffered->Finish();
  Buffered.reset();
  File->Close();
}

bool FileEof(TImagingHandle Handle) { return AsBuffered(Handle)->Position() == AsBuffered(Handle)->Size(); }

int64_t FileSeek(TImagingHandle Handle, int64_t Offset, TSeekMode Mode) {
  return AsBuffered(Handle)->Seek(Offset, static_cast<uint16_t>(Mode));
}

int64_t FileTell(TImagingHandle Handle) { return AsBuffered(Handle)->Position(); }

int64_t FileRead(TImagingHandle Handle, void* Buffer, int64_t Count) {
  return AsBuffered(Handle)->Read(Buffer, Count);
}

int64_t FileWrite(TImagingHandle Handle, const void* Buffer, int64_t Count) {
  return AsBuffered(Handle)->Write(Buffer, Count);
}

// ---------------------------------------------------------------------------
// Stream callbacks: the handle is the caller's TStream, never owned here.

TStream* AsStream(TImagingHandle Handle) { return static_cast<TStream*>(Handle); }

TImagingHandle StreamOpen(const char* Source) {
  return const_cast<void*>(static_cast<const void*>(Source));
}

void StreamClose(TImagingHandle) {}

bool StreamEof(TImagingHandle Handle) { return AsStream(Handle)->Size() == AsStream(Handle)->Position(); }

int64_t StreamSeek(TImagingHandle Handle, int64_t Offset, TSeekMode Mode) {
  return AsStream(Handle)->Seek(Offset, static_cast<TSeekOrigin>(Mode));
}

int64_t StreamTell(TImagingHandle Handle) { return AsStream(Handle)->Position(); }

int64_t StreamRead(TImagingHandle Handle, void* Buffer, int64_t Count) {
  int64_t Done = 0;
  while (Done < Count) {
    const int32_t N = AsStream(Handle)->Read(static_cast<uint8_t*>(Buffer) + Done, Piece(Count - Done));
    if (N <= 0) break;
    Done += N;
  }
  return Done;
}

int64_t StreamWrite(TImagingHandle Handle, const void* Buffer, int64_t Count) {
  int64_t Done = 0;
  while (Done < Count) {
    const int32_t N = AsStream(Handle)->Write(static_cast<const uint8_t*>(Buffer) + Done, Piece(Count - Done));
    if (N <= 0) break;
    Done += N;
  }
  return Done;
}

// ---------------------------------------------------------------------------
// Memory callbacks: the handle is the caller's TMemoryIOBlock.

PMemoryIOBlock AsBlock(TImagingHandle Handle) { return static_cast<PMemoryIOBlock>(Handle); }

bool MemoryEof(TImagingHandle Handle) { return AsBlock(Handle)->Position == AsBlock(Handle)->Size; }

int64_t MemorySeek(TImagingHandle Handle, int64_t Offset, TSeekMode Mode) {
  PMemoryIOBlock B = AsBlock(Handle);
  int64_t Base = 0;
  switch (Mode) {
    case smFromBeginning: Base = 0; break;
    case smFromCurrent: Base = B->Position; break;
    case smFromEnd: Base = B->Size; break;
    default: return B->Position;
  }
  // Saturating: a position far outside the block stays outside it.
  if (Offset > 0 && Base > INT64_MAX - Offset)
    B->Position = INT64_MAX;
  else if (Offset < 0 && Base < INT64_MIN - Offset)
    B->Position = INT64_MIN;
  else
    B->Position = Base + Offset;
  return B->Position;
}

int64_t MemoryTell(TImagingHandle Handle) { return AsBlock(Handle)->Position; }

// The count of bytes that a transfer at the block's position may move. A
// position outside the block (after a seek before the start or past the end)
// moves nothing and leaves the position where it is: no byte outside the
// block is ever touched and no negative count reaches the caller.
int64_t MemoryTransferCount(const TMemoryIOBlock& B, int64_t Count) {
  if (Count <= 0 || B.Position < 0 || B.Position >= B.Size) return 0;
  return std::min(Count, B.Size - B.Position);
}

int64_t MemoryRead(TImagingHandle Handle, void* Buffer, int64_t Count) {
  PMemoryIOBlock B = AsBlock(Handle);
  const int64_t N = MemoryTransferCount(*B, Count);
  if (N > 0) {
    std::memcpy(Buffer, static_cast<const uint8_t*>(B->Data) + B->Position, static_cast<size_t>(N));
    B->Position += N;
  }
  return N;
}

int64_t MemoryWrite(TImagingHandle Handle, const void* Buffer, int64_t Count) {
  PMemoryIOBlock B = AsBlock(Handle);
  const int64_t N = MemoryTransferCount(*B, Count);
  if (N > 0) {
    std::memcpy(static_cast<uint8_t*>(B->Data) + B->Position, Buffer, static_cast<size_t>(N));
    B->Position += N;
  }
  return N;
}

}  // namespace

// ---------------------------------------------------------------------------
// Tables

constexpr TIOFunctions FileCallbacks = {FileOpenRead, FileOpenWrite, FileClose, FileEof,
                                        FileSeek,     FileTell,      FileRead,  FileWrite};
constinit TIOFunctions DefaultFileIO = FileCallbacks;
constinit TIOFunctions FileIO = FileCallbacks;
constinit TIOFunctions StreamIO = {StreamOpen, StreamOpen, StreamClose, StreamEof,
                                   StreamSeek, StreamTell, StreamRead,  StreamWrite};
constinit TIOFunctions MemoryIO = {StreamOpen, StreamOpen, StreamClose, MemoryEof,
                                   MemorySeek, MemoryTell, MemoryRead,  MemoryWrite};
constinit thread_local TIOFunctions CurrentIO = {};

void SelectFileIO() { CurrentIO = FileIO; }
void SelectStreamIO() { CurrentIO = StreamIO; }
void SelectMemoryIO() { CurrentIO = MemoryIO; }
void GetCurrentIO(TIOFunctions& Table) { Table = CurrentIO; }

void MakeMemoryIOBlock(void* Data, int64_t Size, TMemoryIOBlock& Block) {
  Block.Data = Data;
  Block.Position = 0;
  Block.Size = Size;
}

int64_t MeasureInputSize(const TIOFunctions& Table, TImagingHandle Handle) {
  const int64_t Saved = Table.Tell(Handle);
  Table.Seek(Handle, 0, smFromEnd);
  const int64_t Result = Table.Tell(Handle);
  Table.Seek(Handle, Saved, smFromBeginning);
  return Result;
}

}  // namespace imaging

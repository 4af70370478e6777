// The input/output layer: one reader or writer works on a file, a caller's
// stream or a block of memory through a table of eight callbacks. Files go
// through TBufferedStream, a 16 KiB block cache, so the many small reads and
// writes of the format code do not each become a system call.
#pragma once

#include <cstdint>
#include <memory>

#include "Types.h"
#include "PlatformStreams.h"

namespace imaging {

// The handle of the memory table.
struct TMemoryIOBlock {
  void* Data = nullptr;
  int64_t Position = 0;
  int64_t Size = 0;
};
using PMemoryIOBlock = TMemoryIOBlock*;

// The tables. All of them are constant data set before any code runs, so no
// start-up order matters. FileIO starts as a copy of DefaultFileIO; a caller
// may replace it before loading (each load and save copies the table it uses
// into its own context when it starts). CurrentIO is the calling thread's
// selection, empty until its first one.
extern TIOFunctions DefaultFileIO;
extern TIOFunctions FileIO;
extern TIOFunctions StreamIO;
extern TIOFunctions MemoryIO;
extern thread_local TIOFunctions CurrentIO;

// Copies FileIO / StreamIO / MemoryIO into the thread's CurrentIO.
void SelectFileIO();
void SelectStreamIO();
void SelectMemoryIO();
// Copies the thread's CurrentIO to the caller.
void GetCurrentIO(TIOFunctions& Table);

void MakeMemoryIOBlock(void* Data, int64_t Size, TMemoryIOBlock& Block);

// The number of bytes of the source: Tell, seek to the end, Tell, seek back.
int64_t MeasureInputSize(const TIOFunctions& Table, TImagingHandle Handle);

// A block cache over a stream it does not own. Positions and sizes are
// 64-bit. Its own failures raise EImagingError with
// "TBufferedStream.<operation>: ..." texts.
class TBufferedStream {
 public:
  static constexpr int32_t BlockSize = 16384;
  // Reads and writes of at least this many bytes bypass the block.
  static constexpr int32_t DirectBytes = 4 * BlockSize;

  explicit TBufferedStream(TStream* AStream);
  // Writes back a dirty block and leaves the stream at Position(); a failure
  // there is swallowed, so whoever cares about the data calls Finish first.
  ~TBufferedStream();
  TBufferedStream(const TBufferedStream&) = delete;
  TBufferedStream& operator=(const TBufferedStream&) = delete;

  int64_t Read(void* Buffer, int64_t Count);
  int64_t Write(const void* Buffer, int64_t Count);
  // Origin 0, 1 or 2 (beginning, current, end); positions past the end are
  // allowed and are not compared with the size.
  int64_t Seek(int64_t Offset, uint16_t Origin);
  // Writes the block back when it holds unwritten bytes.
  void Commit();
  // Commit, then move the underlying stream to Position(); raises on failure.
  void Finish();

  TStream* Stream() const { return FStream; }
  int64_t Position() const { return FBufStart + FBufPos; }
  void SetPosition(int64_t Value) { Seek(Value, 0); }
  int64_t Size() const { return FSize; }

 private:
  void ReadBuffer();
  void WriteBuffer();
  void NextBlock();
  // Leaves the block empty and clean with Position() at NewPos.
  void MoveDirectTo(int64_t NewPos);

  std::unique_ptr<uint8_t[]> FBuffer;
  int32_t FBufSize = BlockSize;
  int64_t FBufStart = 0;
  int32_t FBufPos = 0;
  int32_t FBytesInBuf = 0;
  int64_t FSize = 0;
  bool FDirty = false;
  TStream* FStream = nullptr;
};

}  // namespace imaging

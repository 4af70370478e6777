#include "PlatformStreams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace imaging {

namespace {

std::string SystemReason(int Error) { return std::strerror(Error); }

// Largest single transfer: keeps every count inside 32 bits.
constexpr int64_t kMaxChunk = 0x7FFFFFFF;

}  // namespace

// ---------------------------------------------------------------------------
// TStream

int64_t TStream::Size() {
  int64_t Pos = Seek(0, soCurrent);
  int64_t Result = Seek(0, soEnd);
  Seek(Pos, soBeginning);
  return Result;
}

void TStream::ReadBuffer(void* Buffer, int32_t Count) {
  auto* P = static_cast<uint8_t*>(Buffer);
  int32_t Done = 0;
  while (Done < Count) {
    int32_t N = Read(P + Done, Count - Done);
    if (N <= 0) throw EReadError("Stream read error");
    Done += N;
  }
}

void TStream::WriteBuffer(const void* Buffer, int32_t Count) {
  const auto* P = static_cast<const uint8_t*>(Buffer);
  int32_t Done = 0;
  while (Done < Count) {
    int32_t N = Write(P + Done, Count - Done);
    if (N <= 0) throw EWriteError("Stream write error");
    Done += N;
  }
}

int64_t TStream::CopyFrom(TStream& Source, int64_t Count) {
  if (Count <= 0) Count = std::max<int64_t>(0, Source.Size() - Source.Position());
  std::vector<uint8_t> Buf(static_cast<size_t>(std::min<int64_t>(Count, 65536)) + 1);
  int64_t Left = Count;
  while (Left > 0) {
    int32_t N = static_cast<int32_t>(std::min<int64_t>(Left, static_cast<int64_t>(Buf.size())));
    Source.ReadBuffer(Buf.data(), N);
    WriteBuffer(Buf.data(), N);
    Left -= N;
  }
  return Count;
}

// ---------------------------------------------------------------------------
// TFileStream

TFileStream::TFileStream(const std::string& FileName, TFileOpenMode Mode) : FFileName(FileName) {
  switch (Mode) {
    case TFileOpenMode::fmOpenReadShared:
      FHandle = ::open(FileName.c_str(), O_RDONLY | O_CLOEXEC);
      break;
    case TFileOpenMode::fmCreate:
      FHandle = ::open(FileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      break;
    case TFileOpenMode::fmOpenReadWrite:
      FHandle = ::open(FileName.c_str(), O_RDWR | O_CLOEXEC);
      break;
  }
  if (FHandle < 0) {
    int Error = errno;
    if (Mode == TFileOpenMode::fmCreate)
      throw EFCreateError("Cannot create file \"" + FileName + "\". " + SystemReason(Error));
    throw EFOpenError("Cannot open file \"" + FileName + "\". " + SystemReason(Error));
  }
  // A directory opens for reading on this system but is no file to read.
  struct stat St {};
  if (::fstat(FHandle, &St) == 0 && S_ISDIR(St.st_mode)) {
    ::close(FHandle);
    FHandle = -1;
    if (Mode == TFileOpenMode::fmCreate)
      throw EFCreateError("Cannot create file \"" + FileName + "\". " + SystemReason(EISDIR));
    throw EFOpenError("Cannot open file \"" + FileName + "\". " + SystemReason(EISDIR));
  }
}

TFileStream::~TFileStream() {
  if (FHandle >= 0) ::close(FHandle);
}

void TFileStream::Close() {
  if (FHandle < 0) return;
  int Handle = FHandle;
  FHandle = -1;
  if (::close(Handle) != 0 && errno != EINTR)
    throw EWriteError("Cannot close file \"" + FFileName + "\". " + SystemReason(errno));
}

int32_t TFileStream::Read(void* Buffer, int32_t Count) {
  if (Count <= 0 || FHandle < 0) return 0;
  auto* P = static_cast<uint8_t*>(Buffer);
  int32_t Done = 0;
  while (Done < Count) {
    ssize_t N = ::read(FHandle, P + Done, static_cast<size_t>(Count - Done));
    if (N < 0) {
      if (errno == EINTR) continue;
      if (Done == 0) throw EReadError("Cannot read file \"" + FFileName + "\". " + SystemReason(errno));
      break;
    }
    if (N == 0) break;
    Done += static_cast<int32_t>(N);
  }
  return Done;
}

int32_t TFileStream::Write(const void* Buffer, int32_t Count) {
  if (Count <= 0) return 0;
  if (FHandle < 0) return 0;
  const auto* P = static_cast<const uint8_t*>(Buffer);
  int32_t Done = 0;
  while (Done < Count) {
    ssize_t N = ::write(FHandle, P + Done, static_cast<size_t>(Count - Done));
    if (N < 0) {
      if (errno == EINTR) continue;
      // A full disk or a broken device: tell the caller plainly instead of
      // returning a short count that might be taken for success.
      throw EWriteError("Cannot write file \"" + FFileName + "\". " + SystemReason(errno));
    }
    if (N == 0) break;
    Done += static_cast<int32_t>(N);
  }
  return Done;
}

int64_t TFileStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  if (FHandle < 0) return -1;
  int Whence = Origin == soBeginning ? SEEK_SET : (Origin == soCurrent ? SEEK_CUR : SEEK_END);
  if (Origin != soBeginning && Origin != soCurrent && Origin != soEnd) return -1;
  off_t R = ::lseek(FHandle, static_cast<off_t>(Offset), Whence);
  return R < 0 ? -1 : static_cast<int64_t>(R);
}

int64_t TFileStream::Size() {
  struct stat St {};
  if (FHandle < 0 || ::fstat(FHandle, &St) != 0) return 0;
  return static_cast<int64_t>(St.st_size);
}

void TFileStream::SetSize(int64_t NewSize) {
  if (NewSize < 0 || FHandle < 0 || ::ftruncate(FHandle, static_cast<off_t>(NewSize)) != 0)
    throw EWriteError("Cannot change the size of file \"" + FFileName + "\". " + SystemReason(errno));
  if (Position() > NewSize) Seek(NewSize, soBeginning);
}

// ---------------------------------------------------------------------------
// TMemoryStream

int32_t TMemoryStream::Read(void* Buffer, int32_t Count) {
  int64_t Avail = static_cast<int64_t>(FData.size()) - FPosition;
  if (Count <= 0 || Avail <= 0 || FPosition < 0) return 0;
  int32_t N = static_cast<int32_t>(std::min<int64_t>(Count, Avail));
  std::memcpy(Buffer, FData.data() + FPosition, static_cast<size_t>(N));
  FPosition += N;
  return N;
}

int32_t TMemoryStream::Write(const void* Buffer, int32_t Count) {
  if (Count <= 0 || FPosition < 0) return 0;
  // Compared before adding: a position sought far out must not wrap the end
  // into a small number and write outside the data.
  if (FPosition > kMaxChunk - Count) throw EWriteError("Memory stream too large");
  const int64_t End = FPosition + Count;
  if (End > static_cast<int64_t>(FData.size())) FData.resize(static_cast<size_t>(End));
  std::memcpy(FData.data() + FPosition, Buffer, static_cast<size_t>(Count));
  FPosition = End;
  return Count;
}

int64_t TMemoryStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int64_t P;
  switch (Origin) {
    case soBeginning: P = Offset; break;
    case soCurrent:
      if (__builtin_add_overflow(FPosition, Offset, &P)) return -1;
      break;
    case soEnd:
      if (__builtin_add_overflow(static_cast<int64_t>(FData.size()), Offset, &P)) return -1;
      break;
    default: return -1;
  }
  if (P < 0) return -1;
  FPosition = P;
  return P;
}

void TMemoryStream::SetSize(int64_t NewSize) {
  if (NewSize < 0 || NewSize > kMaxChunk) throw EWriteError("Memory stream too large");
  FData.resize(static_cast<size_t>(NewSize));
  if (FPosition > NewSize) FPosition = NewSize;
}

void TMemoryStream::Reserve(int64_t Capacity) {
  FData.reserve(static_cast<size_t>(std::clamp<int64_t>(Capacity, 0, kMaxChunk)));
}

void TMemoryStream::Clear() {
  FData.clear();
  FData.shrink_to_fit();
  FPosition = 0;
}

void TMemoryStream::LoadFromFile(const std::string& FileName) {
  TFileStream F(FileName, TFileOpenMode::fmOpenReadShared);
  int64_t N = F.Size();
  if (N > kMaxChunk) throw EReadError("File \"" + FileName + "\" is too large");
  std::vector<uint8_t> Data(static_cast<size_t>(N));
  F.ReadBuffer(Data.data(), static_cast<int32_t>(N));
  FData = std::move(Data);
  FPosition = 0;
}

void TMemoryStream::SaveToFile(const std::string& FileName) {
  TFileStream F(FileName, TFileOpenMode::fmCreate);
  F.WriteBuffer(FData.data(), static_cast<int32_t>(FData.size()));
  F.Close();
}

}  // namespace imaging

// Byte streams of our own: a small abstract stream with a file and a memory
// implementation. The image library reads and writes files and caller
// streams through these; nothing here knows about images.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace imaging {

// Base of the errors raised by the streams themselves.
class EStreamError : public std::runtime_error {
 public:
  explicit EStreamError(const std::string& Message) : std::runtime_error(Message) {}
};

// A file that cannot be opened for reading: "Cannot open file "<name>". <reason>".
class EFOpenError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};

// A file that cannot be created: "Cannot create file "<name>". <reason>".
class EFCreateError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};

class EReadError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};

class EWriteError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};

enum TSeekOrigin : int32_t { soBeginning = 0, soCurrent = 1, soEnd = 2 };

class TStream {
 public:
  virtual ~TStream() = default;
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;

  // Read and Write move up to Count bytes and return how many moved (0 at the
  // end of the data); a negative Count moves nothing.
  virtual int32_t Read(void* Buffer, int32_t Count) = 0;
  virtual int32_t Write(const void* Buffer, int32_t Count) = 0;
  // Returns the new position, or -1 when the position cannot be set.
  virtual int64_t Seek(int64_t Offset, TSeekOrigin Origin) = 0;
  virtual int64_t Size();
  // Changes the length of the data; the position is kept unless it lies past
  // the new end.
  virtual void SetSize(int64_t NewSize) = 0;

  int64_t Position() { return Seek(0, soCurrent); }
  void SetPosition(int64_t Value) { Seek(Value, soBeginning); }

  // All-or-nothing forms: a short transfer raises EReadError / EWriteError.
  void ReadBuffer(void* Buffer, int32_t Count);
  void WriteBuffer(const void* Buffer, int32_t Count);
  // Copies Count bytes (all remaining bytes when Count is 0 or less) from
  // Source at its position; returns the number copied.
  int64_t CopyFrom(TStream& Source, int64_t Count);
};

// How a file stream opens its file.
enum class TFileOpenMode : int32_t {
  fmOpenReadShared,  // the existing file, reading only; other readers welcome
  fmCreate,          // created or truncated, reading and writing
  fmOpenReadWrite,   // the existing file, reading and writing
};

// A file on disk. Opening for reading never stands in the way of other
// readers.
class TFileStream : public TStream {
 public:
  TFileStream(const std::string& FileName, TFileOpenMode Mode);
  ~TFileStream() override;

  int32_t Read(void* Buffer, int32_t Count) override;
  int32_t Write(const void* Buffer, int32_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override;
  void SetSize(int64_t NewSize) override;

  // Closes the file now and reports a failing close (data that never reached
  // the disk) as EWriteError; the destructor closes quietly.
  void Close();

  const std::string& FileName() const { return FFileName; }

 private:
  std::string FFileName;
  int FHandle = -1;
};

// A growable block of memory, owned by the stream.
class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  int32_t Read(void* Buffer, int32_t Count) override;
  int32_t Write(const void* Buffer, int32_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override { return static_cast<int64_t>(FData.size()); }
  void SetSize(int64_t NewSize) override;

  uint8_t* Memory() { return FData.data(); }
  const std::vector<uint8_t>& Data() const { return FData; }
  // Room for Capacity bytes in all, so that writes up to there neither move
  // the data nor touch memory before they fill it.
  void Reserve(int64_t Capacity);
  void Clear();
  void LoadFromFile(const std::string& FileName);
  void SaveToFile(const std::string& FileName);

 private:
  std::vector<uint8_t> FData;
  int64_t FPosition = 0;
};

}  // namespace imaging

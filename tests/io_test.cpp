/*
 * Checks the buffered stream wrapper, the memory stream and the file, memory and stream callback
 * tables against plain files and byte vectors. The IOFiles fixture gives each test its own
 * temporary folder and helpers to write and read whole files. TCountingStream sits under a
 * TBufferedStream to count the reads and writes that reach the real stream, or to accept only half
 * of each write. One randomised test checks every read, write and seek against a byte vector. The
 * last test checks that the current table switches with each Select call.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "IOFunctions.h"
#include "PlatformStreams.h"

using namespace imaging;
using enum TFileOpenMode;

namespace fs = std::filesystem;

namespace {

// A folder of its own per test, removed afterwards.
class IOFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep the folder apart from other tests and from other runs
    // going on at the same time.
    Dir = fs::temp_directory_path() /
          ("tavisker-io-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Anything already under that name is cleared, so each test starts with an empty folder.
    fs::remove_all(Dir);
    fs::create_directories(Dir);
  }
  void TearDown() override { fs::remove_all(Dir); }
  std::string PathOf(const std::string& Name) const { return (Dir / Name).string(); }

  static std::vector<uint8_t> Pattern(size_t N) {
    std::vector<uint8_t> D(N);
    // Adding I/251 shifts the sequence every 251 bytes, so bytes 16384 apart differ. For example,
    // I=0 gives 0, while I=16384 gives (114688+65)&0xFF = 65. A read from the wrong block would
    // show up.
    for (size_t I = 0; I < N; ++I) D[I] = static_cast<uint8_t>((I * 7 + I / 251) & 0xFF);
    return D;
  }
  static void WriteFile(const std::string& Path, const std::vector<uint8_t>& D) {
    // The temporary ofstream is closed at the end of this statement, so the file is complete
    // before anyone reads it.
    std::ofstream(Path, std::ios::binary).write(reinterpret_cast<const char*>(D.data()), std::streamsize(D.size()));
  }
  static std::vector<uint8_t> ReadFile(const std::string& Path) {
    std::ifstream In(Path, std::ios::binary);
    // The braced {} is the end-of-stream iterator, so the whole file is read.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), {});
  }

  fs::path Dir;
};

// A memory stream that counts the writes reaching it, and can be told to
// accept fewer bytes than asked.
class TCountingStream : public TMemoryStream {
 public:
  int32_t Write(const void* Buffer, int32_t Count) override {
    // Writes counts calls and BytesWritten counts the bytes asked for, even when a short write
    // accepts fewer.
    ++Writes;
    BytesWritten += Count;
    // Halving makes a 100-byte request return 50, which the buffered stream must treat as a
    // failure.
    if (ShortWrites) return TMemoryStream::Write(Buffer, Count / 2);
    return TMemoryStream::Write(Buffer, Count);
  }
  int32_t Read(void* Buffer, int32_t Count) override {
    ++Reads;
    return TMemoryStream::Read(Buffer, Count);
  }
  int Writes = 0, Reads = 0;
  int64_t BytesWritten = 0;
  bool ShortWrites = false;
};

}  // namespace

// ---------------------------------------------------------------------------
// TBufferedStream

TEST_F(IOFiles, BufferedReadsAcrossBlocksAndAtTheEnd) {
  const auto Data = Pattern(20000);
  WriteFile(PathOf("in.bin"), Data);
  TFileStream File(PathOf("in.bin"), fmOpenReadShared);
  TBufferedStream B(&File);
  ASSERT_EQ(B.Size(), 20000);

  uint8_t Buf[100];
  // 16380 sits four bytes before 16384, so this 10-byte read crosses from the first block into the
  // second.
  EXPECT_EQ(B.Seek(16380, 0), 16380);
  ASSERT_EQ(B.Read(Buf, 10), 10);
  EXPECT_EQ(0, std::memcmp(Buf, Data.data() + 16380, 10));
  EXPECT_EQ(B.Position(), 16390);

  EXPECT_EQ(B.Seek(19950, 0), 19950);
  // Only 20000-19950 = 50 bytes remain, so a read of 100 returns a short count instead of failing.
  ASSERT_EQ(B.Read(Buf, 100), 50);
  EXPECT_EQ(0, std::memcmp(Buf, Data.data() + 19950, 50));
  EXPECT_EQ(B.Position(), 20000);
  EXPECT_EQ(B.Read(Buf, 1), 0);

  // Seeking past the end is accepted and reported as given, but reads there return 0.
  EXPECT_EQ(B.Seek(40000, 0), 40000);
  EXPECT_EQ(B.Read(Buf, 10), 0);
  // Origin 2 counts from the end (20000-10) and origin 1 from the current position (19990+5).
  EXPECT_EQ(B.Seek(-10, 2), 19990);
  EXPECT_EQ(B.Seek(5, 1), 19995);

  try {
    B.Seek(0, 3);
    FAIL() << "origin 3 accepted";
  } catch (const std::runtime_error& E) {
    EXPECT_STREQ(E.what(), "TBufferedStream.Seek: invalid origin");
  }
}

TEST(BufferedStream, FullBlockIsWrittenAtOnceAndCloseAddsNothing) {
  TCountingStream S;
  {
    TBufferedStream B(&S);
    std::vector<uint8_t> Block(16384, 0xAB);
    // A write that fills the whole 16384-byte block reaches the stream in a single call.
    EXPECT_EQ(B.Write(Block.data(), 16384), 16384);
    EXPECT_EQ(S.Writes, 1);
    EXPECT_EQ(S.BytesWritten, 16384);
    B.Finish();
    // Finish has nothing left to flush, so the write count stays at 1.
    EXPECT_EQ(S.Writes, 1);
    EXPECT_EQ(B.Position(), 16384);
  }
  EXPECT_EQ(S.Writes, 1);
  EXPECT_EQ(S.Size(), 16384);
  // Writing never reads the block from the stream first.
  EXPECT_EQ(S.Reads, 0);
}

TEST(BufferedStream, LeavesTheStreamWhereItStopped) {
  TMemoryStream S;
  std::vector<uint8_t> D(30000, 1);
  S.Write(D.data(), 30000);
  S.SetPosition(0);
  {
    TBufferedStream B(&S);
    uint8_t Buf[10];
    B.Seek(20000, 0);
    B.Read(Buf, 10);
  }
  // The wrapper has read ahead in the stream, but on destruction it puts the stream back at its
  // own logical position.
  EXPECT_EQ(S.Position(), 20010);
}

TEST(MemoryStream, ReservedRoomKeepsTheDataWhereItIs) {
  TMemoryStream S;
  const uint8_t Head[3] = {1, 2, 3};
  S.Write(Head, 3);
  // After reserving 1 MiB, the 100000-byte write fits without moving the memory, so the pointer
  // taken here stays valid.
  S.Reserve(int64_t(1) << 20);
  const uint8_t* Before = S.Memory();
  std::vector<uint8_t> More(100000, 7);
  S.Write(More.data(), int32_t(More.size()));
  EXPECT_EQ(S.Memory(), Before);
  EXPECT_EQ(S.Size(), 100003);
  EXPECT_EQ(S.Data()[2], 3);
  EXPECT_EQ(S.Data()[100002], 7);
  S.Reserve(-1);  // nothing to give back, nothing lost
  EXPECT_EQ(S.Size(), 100003);
}

TEST(BufferedStream, ShortWriteRaises) {
  TCountingStream S;
  S.ShortWrites = true;
  TBufferedStream B(&S);
  uint8_t Buf[100] = {};
  // Only 50 of the 100 bytes reach the stream, once Finish flushes the block.
  B.Write(Buf, 100);
  try {
    B.Finish();
    FAIL() << "a short write was taken for success";
  } catch (const std::runtime_error& E) {
    EXPECT_STREQ(E.what(), "TBufferedStream.WriteBuffer: write failed");
  }
}

// Random reads, writes and seeks, some past the end, across block
// boundaries and large enough to bypass the block, against a plain byte
// vector holding what the data must be.
TEST(BufferedStream, MatchesAPlainModelUnderRandomAccess) {
  // A fixed seed makes a failing round and op repeat the same way on every run.
  std::mt19937 Rng(12345);
  for (int Round = 0; Round < 20; ++Round) {
    TMemoryStream S;
    std::vector<uint8_t> Model(static_cast<size_t>(Rng() % 150000));
    for (auto& Byte : Model) Byte = static_cast<uint8_t>(Rng());
    S.Write(Model.data(), static_cast<int32_t>(Model.size()));
    S.SetPosition(0);
    {
      TBufferedStream B(&S);
      int64_t Pos = 0;
      for (int Op = 0; Op < 200; ++Op) {
        switch (Rng() % 3) {
          case 0: {  // seek, sometimes past the end
            // Targets reach up to 39999 bytes past the current end, so reads and writes start
            // beyond the data.
            const int32_t Target = static_cast<int32_t>(Rng() % (Model.size() + 40000));
            ASSERT_EQ(B.Seek(Target, 0), Target);
            Pos = Target;
            break;
          }
          case 1: {  // read
            const int32_t Count = static_cast<int32_t>(Rng() % 100000);
            // The extra byte keeps the buffer non-empty when Count is 0.
            std::vector<uint8_t> Buf(static_cast<size_t>(Count) + 1);
            // The read is clamped to what lies past Pos. With a size of 1000: Pos 900 and Count
            // 500 give 100; Pos 1200 gives 0.
            const int64_t Expected = std::max<int64_t>(0, std::min<int64_t>(Count, int64_t(Model.size()) - Pos));
            ASSERT_EQ(B.Read(Buf.data(), Count), Expected) << "round " << Round << " op " << Op;
            ASSERT_EQ(0, std::memcmp(Buf.data(), Model.data() + Pos, static_cast<size_t>(Expected)));
            Pos += Expected;
            break;
          }
          default: {  // write
            const int32_t Count = static_cast<int32_t>(Rng() % 100000) + 1;
            std::vector<uint8_t> Buf(static_cast<size_t>(Count));
            for (auto& Byte : Buf) Byte = static_cast<uint8_t>(Rng());
            ASSERT_EQ(B.Write(Buf.data(), Count), Count);
            // A write past the end leaves a gap, which the model fills with zeros. The buffered
            // stream must fill it the same way.
            if (Model.size() < static_cast<size_t>(Pos + Count)) Model.resize(static_cast<size_t>(Pos + Count), 0);
            std::memcpy(Model.data() + Pos, Buf.data(), static_cast<size_t>(Count));
            Pos += Count;
            break;
          }
        }
        ASSERT_EQ(B.Position(), Pos);
        ASSERT_EQ(B.Size(), static_cast<int32_t>(Model.size()));
      }
      B.Finish();
    }
    // This comparison happens only after Finish and destruction, because data written earlier may
    // still sit in the block.
    ASSERT_EQ(S.Data(), Model) << "round " << Round;
  }
}

// ---------------------------------------------------------------------------
// File callbacks

TEST_F(IOFiles, FileTableWritesExactlyTheBytesGiven) {
  const auto Data = Pattern(16384 + 8192);
  const std::string Path = PathOf("out.bin");
  TImagingHandle H = FileIO.OpenWrite(Path.c_str());
  ASSERT_NE(H, nullptr);
  EXPECT_EQ(FileIO.Write(H, Data.data(), 8192), 8192);
  EXPECT_EQ(FileIO.Write(H, Data.data() + 8192, 16384), 16384);
  EXPECT_TRUE(FileIO.Eof(H));
  // 8192 + 16384 bytes written puts the position at the end.
  EXPECT_EQ(FileIO.Tell(H), 24576);
  FileIO.Close(H);
  EXPECT_EQ(ReadFile(Path), Data);

  // Half a block into a fresh file, then close.
  TImagingHandle H2 = FileIO.OpenWrite(Path.c_str());
  EXPECT_EQ(FileIO.Write(H2, Data.data(), 8000), 8000);
  FileIO.Close(H2);
  // Close flushes a block that is only partly filled.
  EXPECT_EQ(fs::file_size(Path), 8000u);

  // Reading back through the table, and measuring.
  TImagingHandle H3 = FileIO.OpenRead(Path.c_str());
  EXPECT_EQ(FileIO.Seek(H3, 100, smFromBeginning), 100);
  // The total size is reported, and the position of 100 is restored afterwards.
  EXPECT_EQ(MeasureInputSize(FileIO, H3), 8000);
  EXPECT_EQ(FileIO.Tell(H3), 100);
  uint8_t Buf[4];
  EXPECT_EQ(FileIO.Read(H3, Buf, 4), 4);
  EXPECT_EQ(0, std::memcmp(Buf, Data.data() + 100, 4));
  FileIO.Close(H3);
}

TEST_F(IOFiles, FileTableOverwritesPartOfAnExistingFile) {
  auto Data = Pattern(20000);
  const std::string Path = PathOf("rw.bin");
  WriteFile(Path, Data);
  TFileStream File(Path, fmOpenReadWrite);
  {
    // The 800-byte patch at 16000 straddles the 16384 block boundary. The bytes on either side
    // must survive, and the file must not be truncated.
    TBufferedStream B(&File);
    B.Seek(16000, 0);
    const uint8_t Patch[800] = {};
    B.Write(Patch, 800);
    B.Finish();
  }
  File.Close();
  std::memset(Data.data() + 16000, 0, 800);
  EXPECT_EQ(ReadFile(Path), Data);
}

TEST_F(IOFiles, FileTableOpenErrorsNameTheFileAndTheReason) {
  const std::string Missing = PathOf("missing.dds");
  try {
    FileIO.OpenRead(Missing.c_str());
    FAIL() << "missing file opened";
  } catch (const EFOpenError& E) {
    EXPECT_EQ(std::string(E.what()), "Cannot open file \"" + Missing + "\". No such file or directory");
  }
  const std::string NoDir = PathOf("no/such/dir/out.bmp");
  try {
    FileIO.OpenWrite(NoDir.c_str());
    FAIL() << "file created in a missing folder";
  } catch (const EFCreateError& E) {
    EXPECT_EQ(std::string(E.what()), "Cannot create file \"" + NoDir + "\". No such file or directory");
  }
  // A directory opened for reading also raises EFOpenError.
  EXPECT_THROW(FileIO.OpenRead(Dir.string().c_str()), EFOpenError);
}

TEST(FileTable, AFullDiskFailsOnClose) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  // /dev/full opens without trouble, but each write to it fails with no space left.
  TImagingHandle H = FileIO.OpenWrite("/dev/full");
  uint8_t Buf[100] = {};
  // The 100 bytes only reach the block, so the failure shows up when Close flushes.
  EXPECT_EQ(FileIO.Write(H, Buf, 100), 100);  // still in the block
  EXPECT_ANY_THROW(FileIO.Close(H));
}

// ---------------------------------------------------------------------------
// Memory and stream callbacks

TEST(MemoryTable, ReadsAndWritesStayInsideTheBlock) {
  uint8_t Data[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  TMemoryIOBlock Block;
  MakeMemoryIOBlock(Data, 10, Block);
  // The "name" is the block's address, and the same address comes back as the handle.
  TImagingHandle H = MemoryIO.OpenRead(reinterpret_cast<const char*>(&Block));
  EXPECT_EQ(H, &Block);

  uint8_t Buf[16] = {};
  EXPECT_EQ(MemoryIO.Seek(H, 6, smFromBeginning), 6);
  // From position 6 only 10-6 = 4 bytes remain.
  EXPECT_EQ(MemoryIO.Read(H, Buf, 16), 4);
  EXPECT_EQ(Buf[0], 6);
  EXPECT_TRUE(MemoryIO.Eof(H));

  // 10-3 = 7, then 7+1 = 8.
  EXPECT_EQ(MemoryIO.Seek(H, -3, smFromEnd), 7);
  EXPECT_EQ(MemoryIO.Seek(H, 1, smFromCurrent), 8);
  // An unknown seek mode leaves the position at 8 and returns it.
  EXPECT_EQ(MemoryIO.Seek(H, 99, static_cast<TSeekMode>(5)), 8);

  // A write never extends the block.
  const uint8_t Ones[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  // From 8 there is room for only 2 bytes; the other 2 are dropped.
  EXPECT_EQ(MemoryIO.Write(H, Ones, 4), 2);
  EXPECT_EQ(Block.Position, 10);

  // Outside the block nothing moves and no negative count comes back.
  EXPECT_EQ(MemoryIO.Seek(H, 50, smFromBeginning), 50);
  EXPECT_EQ(MemoryIO.Read(H, Buf, 4), 0);
  EXPECT_EQ(MemoryIO.Write(H, Ones, 4), 0);
  EXPECT_EQ(MemoryIO.Seek(H, -5, smFromBeginning), -5);
  EXPECT_EQ(MemoryIO.Read(H, Buf, 4), 0);
  EXPECT_EQ(MemoryIO.Write(H, Ones, 4), 0);
  // The measured size stays 10, and the outside position of -5 is left as it was.
  EXPECT_EQ(MeasureInputSize(MemoryIO, H), 10);
  EXPECT_EQ(Block.Position, -5);
  const uint8_t Expected[10] = {0, 1, 2, 3, 4, 5, 6, 7, 0xFF, 0xFF};
  EXPECT_EQ(0, std::memcmp(Data, Expected, 10));
}

TEST(StreamTable, WorksOnTheCallersStream) {
  TMemoryStream S;
  // As with the memory table, the caller's stream address serves as both name and handle.
  TImagingHandle H = StreamIO.OpenWrite(reinterpret_cast<const char*>(&S));
  EXPECT_EQ(H, &S);
  EXPECT_EQ(StreamIO.Write(H, "abcdef", 6), 6);
  EXPECT_TRUE(StreamIO.Eof(H));
  EXPECT_EQ(StreamIO.Seek(H, 2, smFromBeginning), 2);
  char Buf[8] = {};
  // From 2, four of the six bytes remain; the zeroed Buf terminates "cdef".
  EXPECT_EQ(StreamIO.Read(H, Buf, 8), 4);
  EXPECT_STREQ(Buf, "cdef");
  EXPECT_EQ(StreamIO.Tell(H), 6);
  StreamIO.Close(H);
  EXPECT_EQ(S.Size(), 6);  // still the caller's, still usable
}

// A position sought far past the end must not make the end of a write wrap
// around: the write is refused and the data stays as it was.
TEST(StreamTable, MemoryStreamRefusesPositionsThatWouldOverflow) {
  TMemoryStream S;
  S.Write("abc", 3);
  // The seek itself is accepted. The 6-byte write would end past INT64_MAX, so it is refused.
  EXPECT_EQ(S.Seek(INT64_MAX - 1, soBeginning), INT64_MAX - 1);
  EXPECT_THROW(S.Write("abcdef", 6), EWriteError);
  EXPECT_EQ(S.Size(), 3);
  // (INT64_MAX-1) + INT64_MAX overflows, and 3 + INT64_MAX from the end does too; each reports -1.
  EXPECT_EQ(S.Seek(INT64_MAX, soCurrent), -1);
  EXPECT_EQ(S.Seek(INT64_MAX, soEnd), -1);
  // The stream still works afterwards: 3-1 = 2.
  EXPECT_EQ(S.Seek(-1, soEnd), 2);
}

TEST(IOSelection, CurrentTableFollowsTheLastSelection) {
  TIOFunctions T;
  // The selection is process-wide, and each Select call replaces the one before it.
  SelectMemoryIO();
  GetCurrentIO(T);
  EXPECT_EQ(T.Read, MemoryIO.Read);
  SelectStreamIO();
  GetCurrentIO(T);
  EXPECT_EQ(T.Read, StreamIO.Read);
  SelectFileIO();
  GetCurrentIO(T);
  EXPECT_EQ(T.Read, FileIO.Read);
  // FileIO's open function is still the default one.
  EXPECT_EQ(FileIO.OpenRead, DefaultFileIO.OpenRead);
}

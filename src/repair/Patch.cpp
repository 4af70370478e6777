/*
 * Repairs a DDS header's width and height and supplies what that repair needs.
 * ResolutionCandidates turns a pixel count into square and 2:1 to 16:1 shapes, HexDwordText
 * formats a side for display, and FixedFileName names the repaired file. PatchDdsResolution
 * rewrites the two size fields in place. PatchDdsResolutionSafely runs that same patch on a
 * temporary copy and commits it only when every step has succeeded.
 */
#include "Patch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {

using enum TPatchFailure;

// Reads errno when called, so callers build the message before close(), which could overwrite
// errno.
std::string SystemMessage(const std::string& What, const std::string& FileName) {
  return What + " \"" + FileName + "\": " + std::strerror(errno);
}

// pwrite may write fewer bytes than asked, so the loop advances and retries until all are written;
// EINTR retries, and any other error returns false with errno left set.
bool WriteAt(int Fd, const uint8_t* Data, size_t Count, off_t Offset) {
  while (Count > 0) {
    ssize_t Done = ::pwrite(Fd, Data, Count, Offset);
    if (Done < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    Data += Done;
    Count -= static_cast<size_t>(Done);
    Offset += Done;
  }
  return true;
}

// Byte order is fixed here, whatever the host's own order.
void PutLittleEndian32(uint8_t* Dest, uint32_t Value) {
  Dest[0] = static_cast<uint8_t>(Value);
  Dest[1] = static_cast<uint8_t>(Value >> 8);
  Dest[2] = static_cast<uint8_t>(Value >> 16);
  Dest[3] = static_cast<uint8_t>(Value >> 24);
}

}  // namespace

std::vector<TResolution> ResolutionCandidates(int64_t PixelCount) {
  std::vector<TResolution> Result;
  if (PixelCount <= 0) return Result;
  const double P = static_cast<double>(PixelCount);
  const double Limit = static_cast<double>(std::numeric_limits<int32_t>::max());
  // A from 0 to 4 gives the ratios 1, 2, 4, 8 and 16. For 65536 at A=1, S is about 181.02 and is
  // skipped; at A=2, S is 128, giving 128x512 and then 512x128.
  for (int A = 0; A <= 4; ++A) {
    // Exact powers of two: exp(a * ln 2) in double precision misses 8 and 16
    // by an ulp, which would then hide every 8:1 and 16:1 candidate.
    const double C = std::ldexp(1.0, A);
    const double S = std::sqrt(P / C);
    // nearbyint rounds half to even in the default rounding mode.
    if (std::fabs(S - std::nearbyint(S)) >= 1e-7) continue;
    const double Long = S * C;
    if (Long > Limit) continue;
    // Long is at least S and at most Limit, so both casts fit.
    const int32_t Short32 = static_cast<int32_t>(S);
    const int32_t Long32 = static_cast<int32_t>(Long);
    if (S != Long) {
      Result.push_back({Short32, Long32});
      Result.push_back({Long32, Short32});
    } else {
      Result.push_back({Short32, Short32});
    }
  }
  return Result;
}

std::string HexDwordText(double Value) {
  int64_t V = 0;
  // Non-finite values, or values too large for int64, become 0.
  if (std::isfinite(Value) && std::fabs(Value) < 9.2e18) V = static_cast<int64_t>(std::trunc(Value));
  char Buffer[32];
  std::snprintf(Buffer, sizeof Buffer, "%02llX", static_cast<unsigned long long>(V));
  std::string Text(Buffer);
  // 4096 gives "1000" and pads to "00001000"; 0x100000 gives six digits and stays as it is.
  if (Text.size() <= 5) Text.insert(0, 8 - Text.size(), '0');
  return Text;
}

void PatchDdsResolution(const std::string& FileName, int32_t Width, int32_t Height) {
  int Fd = ::open(FileName.c_str(), O_RDWR | O_CLOEXEC);
  if (Fd < 0) throw EPatchError(TPatchFailure::pfNotFound, SystemMessage("Cannot open", FileName));
  struct stat St {};
  if (::fstat(Fd, &St) != 0) {
    std::string Message = SystemMessage("Cannot read the size of", FileName);
    ::close(Fd);
    throw EPatchError(TPatchFailure::pfWrite, Message);
  }
  if (St.st_size == 0) {
    ::close(Fd);
    throw EPatchError(TPatchFailure::pfEmpty, "The file \"" + FileName + "\" is empty");
  }
  uint8_t Fields[8];
  // Height goes at byte 12 and width at byte 16, as the DDS header orders them.
  PutLittleEndian32(Fields, static_cast<uint32_t>(Height));
  PutLittleEndian32(Fields + 4, static_cast<uint32_t>(Width));
  if (!WriteAt(Fd, Fields, sizeof Fields, 12)) {
    std::string Message = SystemMessage("Cannot write the header of", FileName);
    ::close(Fd);
    throw EPatchError(TPatchFailure::pfWrite, Message);
  }
  // A failing close is reported because close can be the first call to surface a write error.
  if (::close(Fd) != 0) throw EPatchError(TPatchFailure::pfWrite, SystemMessage("Cannot close", FileName));
}

void PatchDdsResolutionSafely(const std::string& Source, const std::string& Target, int32_t Width,
                              int32_t Height, imaging::TReplaceMode Mode) {
  struct stat St {};
  // Checked before the try block, so pfNotFound and pfEmpty reach the caller instead of being
  // turned into pfWrite below.
  if (::stat(Source.c_str(), &St) != 0 || !S_ISREG(St.st_mode))
    throw EPatchError(TPatchFailure::pfNotFound, SystemMessage("Cannot open", Source));
  if (St.st_size == 0) throw EPatchError(TPatchFailure::pfEmpty, "The file \"" + Source + "\" is empty");
  try {
    imaging::TAtomicOutput Output(Target, Mode);
    if (!imaging::CopyFileContents(Source, Output.TempName()))
      throw EPatchError(TPatchFailure::pfWrite, SystemMessage("Cannot copy", Source));
    PatchDdsResolution(Output.TempName(), Width, Height);
    // Reached only after both the copy and the patch have succeeded.
    Output.Commit();
  } catch (const EPatchError& E) {
    // The temporary copy's name means nothing to the caller.
    throw EPatchError(TPatchFailure::pfWrite,
                      std::string(E.what()) + " (writing \"" + Target + "\")");
  } catch (const std::exception& E) {
    throw EPatchError(TPatchFailure::pfWrite, E.what());
  }
}

std::string FixedFileName(const std::string& OpenedFileName) {
  size_t End = OpenedFileName.size();
  // With "a.dds", the four steps remove "s", "d", "d" and "." to give "a.FIXED.dds". A name
  // shorter than four characters leaves only ".FIXED.dds".
  for (int Removed = 0; Removed < 4 && End > 0; ++Removed) {
    --End;
    // Step back over UTF-8 continuation bytes to the start of the character.
    while (End > 0 && (static_cast<unsigned char>(OpenedFileName[End]) & 0xC0) == 0x80) --End;
  }
  return OpenedFileName.substr(0, End) + ".FIXED.dds";
}

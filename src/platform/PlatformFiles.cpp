#include "PlatformFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace imaging {

namespace {

// Closes a descriptor on every path out of a scope.
class TFileDescriptor {
 public:
  explicit TFileDescriptor(int Fd) : FFd(Fd) {}
  ~TFileDescriptor() {
    if (FFd >= 0) ::close(FFd);
  }
  TFileDescriptor(const TFileDescriptor&) = delete;
  TFileDescriptor& operator=(const TFileDescriptor&) = delete;
  int Get() const { return FFd; }
  bool Valid() const { return FFd >= 0; }
  // Closes now and reports whether the close succeeded (a failed close can
  // mean data that never reached the disk).
  bool Close() {
    int Fd = FFd;
    FFd = -1;
    return Fd < 0 || ::close(Fd) == 0;
  }

 private:
  int FFd;
};

bool WriteAll(int Fd, const char* Data, size_t Count) {
  while (Count > 0) {
    ssize_t Done = ::write(Fd, Data, Count);
    if (Done < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    Data += Done;
    Count -= static_cast<size_t>(Done);
  }
  return true;
}

bool CopyContents(int Src, int Dst) {
  std::vector<char> Buffer(64 * 1024);
  for (;;) {
    ssize_t Got = ::read(Src, Buffer.data(), Buffer.size());
    if (Got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (Got == 0) return true;
    if (!WriteAll(Dst, Buffer.data(), static_cast<size_t>(Got))) return false;
  }
}

}  // namespace

bool CopyFileExclusive(const std::string& Source, const std::string& Target) {
  if (Source.empty() || Target.empty()) return false;
  // Non-blocking open so a pipe or device under the source name cannot hang
  // the window; it is refused right after.
  TFileDescriptor Src(::open(Source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!Src.Valid()) return false;
  struct stat St {};
  if (::fstat(Src.Get(), &St) != 0 || !S_ISREG(St.st_mode)) return false;
  int Flags = ::fcntl(Src.Get(), F_GETFL);
  if (Flags >= 0) ::fcntl(Src.Get(), F_SETFL, Flags & ~O_NONBLOCK);

  // O_EXCL with O_CREAT fails on any existing entry, dangling links included,
  // and the check and the creation are one step.
  TFileDescriptor Dst(::open(Target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!Dst.Valid()) return false;
  bool Ok = CopyContents(Src.Get(), Dst.Get());
  Ok = Dst.Close() && Ok;
  if (!Ok) ::unlink(Target.c_str());
  return Ok;
}

bool DeleteFileOrLink(const std::string& Path) {
  struct stat St {};
  if (Path.empty() || ::lstat(Path.c_str(), &St) != 0) return false;
  if (!S_ISREG(St.st_mode) && !S_ISLNK(St.st_mode)) return false;
  // unlink removes a link itself, never what it points to.
  return ::unlink(Path.c_str()) == 0;
}

bool FileExists(const std::string& Path) {
  struct stat St {};
  return !Path.empty() && ::stat(Path.c_str(), &St) == 0 && S_ISREG(St.st_mode);
}

bool PathEntryExists(const std::string& Path) {
  struct stat St {};
  return !Path.empty() && ::lstat(Path.c_str(), &St) == 0;
}

std::string CurrentDirectory() {
  std::vector<char> Buffer(PATH_MAX);
  for (;;) {
    if (::getcwd(Buffer.data(), Buffer.size()) != nullptr) return std::string(Buffer.data());
    if (errno != ERANGE || Buffer.size() > (1u << 20)) return ".";
    Buffer.resize(Buffer.size() * 2);
  }
}

std::string ExecutableDirectory() {
  std::vector<char> Buffer(PATH_MAX);
  for (;;) {
    ssize_t Len = ::readlink("/proc/self/exe", Buffer.data(), Buffer.size());
    if (Len < 0) return CurrentDirectory();
    if (static_cast<size_t>(Len) < Buffer.size()) {
      std::string Path(Buffer.data(), static_cast<size_t>(Len));
      size_t Slash = Path.rfind('/');
      if (Slash == std::string::npos) return CurrentDirectory();
      return Slash == 0 ? std::string("/") : Path.substr(0, Slash);
    }
    if (Buffer.size() > (1u << 20)) return CurrentDirectory();
    Buffer.resize(Buffer.size() * 2);
  }
}

std::string IncludeTrailingSeparator(const std::string& Folder) {
  if (!Folder.empty() && Folder.back() == '/') return Folder;
  return Folder + "/";
}

}  // namespace imaging

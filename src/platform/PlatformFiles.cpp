#include "PlatformFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "PlatformStreams.h"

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
  // Written beside the target and linked into place without replacing
  // anything, so a failed or interrupted copy never leaves a fragment.
  return CopyFileAtomic(Source, Target, rmCreateNew);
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

std::string TemporaryDirectory() {
  const char* Env = std::getenv("TMPDIR");
  struct stat St {};
  if (Env != nullptr && Env[0] == '/' && ::stat(Env, &St) == 0 && S_ISDIR(St.st_mode)) {
    std::string Folder(Env);
    while (Folder.size() > 1 && Folder.back() == '/') Folder.pop_back();
    return Folder;
  }
  return "/tmp";
}

TPrivateFolder::TPrivateFolder(const std::string& Parent, const std::string& Prefix) {
  std::string Template = IncludeTrailingSeparator(Parent.empty() ? TemporaryDirectory() : Parent) + Prefix + "XXXXXX";
  std::vector<char> Name(Template.begin(), Template.end());
  Name.push_back('\0');
  // mkdtemp creates the folder with mode 0700 whatever the umask.
  if (::mkdtemp(Name.data()) == nullptr)
    throw EFCreateError("Cannot create file \"" + Template + "\". " + std::strerror(errno));
  FPath = Name.data();
}

TPrivateFolder::~TPrivateFolder() {
  // Only what lies directly in the folder: it holds plain files of its
  // owner's, and a link found there is removed, never followed.
  if (DIR* Dir = ::opendir(FPath.c_str())) {
    while (const dirent* Entry = ::readdir(Dir)) {
      const std::string Name = Entry->d_name;
      if (Name != "." && Name != "..") ::unlinkat(::dirfd(Dir), Name.c_str(), 0);
    }
    ::closedir(Dir);
  }
  ::rmdir(FPath.c_str());
}

std::string IncludeTrailingSeparator(const std::string& Folder) {
  if (!Folder.empty() && Folder.back() == '/') return Folder;
  return Folder + "/";
}

namespace {

[[noreturn]] void RaiseCreateError(const std::string& Target, int Error) {
  throw EFCreateError("Cannot create file \"" + Target + "\". " + std::strerror(Error));
}

std::string FolderOf(const std::string& Path) {
  const size_t Slash = Path.rfind('/');
  if (Slash == std::string::npos) return ".";
  return Slash == 0 ? std::string("/") : Path.substr(0, Slash);
}

// Permissions a plain create would give: 0666 less the umask.
mode_t DefaultFileMode() {
  const mode_t Mask = ::umask(022);
  ::umask(Mask);
  return 0666 & ~Mask;
}

bool SyncFile(const std::string& Path) {
  TFileDescriptor Fd(::open(Path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!Fd.Valid()) return false;
  return ::fsync(Fd.Get()) == 0 || errno == EINVAL || errno == EROFS;
}

// Sets made of more files than this are made durable by syncing the file
// systems they are on once, not file by file: every fsync waits for a
// journal commit of its own, which for thousands of small files costs far
// more than writing them.
constexpr size_t kFilesSyncedOneByOne = 8;

// The folders the files are in, each once.
std::vector<std::string> FoldersOf(const std::vector<std::string>& Paths) {
  std::vector<std::string> Folders;
  for (const std::string& Path : Paths) {
    const std::string Folder = FolderOf(Path);
    if (std::find(Folders.begin(), Folders.end(), Folder) == Folders.end()) Folders.push_back(Folder);
  }
  return Folders;
}

// Brings the data of every file to the disk; false (errno set) on the
// first failure.
bool SyncFiles(const std::vector<std::string>& Paths) {
  if (Paths.size() > kFilesSyncedOneByOne) {
    bool Synced = true;
    for (const std::string& Folder : FoldersOf(Paths)) {
      TFileDescriptor Fd(::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!Fd.Valid() || ::syncfs(Fd.Get()) != 0) {
        Synced = false;
        break;
      }
    }
    if (Synced) return true;
    // A system without syncfs, or a folder that cannot be opened: one by one.
  }
  for (const std::string& Path : Paths)
    if (!SyncFile(Path)) return false;
  return true;
}

// Makes the entries of the folders (the renames into them) durable.
void SyncFolders(const std::vector<std::string>& Paths) {
  for (const std::string& Folder : FoldersOf(Paths)) {
    TFileDescriptor Fd(::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (Fd.Valid()) ::fsync(Fd.Get());
  }
}

// Moves From to To unless an entry exists at To. renameat2 decides in one
// step; file systems without it get link + unlink, which also never
// replaces an existing entry (a dangling link included).
int RenameNoReplace(const std::string& From, const std::string& To) {
  if (::renameat2(AT_FDCWD, From.c_str(), AT_FDCWD, To.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  if (::link(From.c_str(), To.c_str()) != 0) return errno;
  ::unlink(From.c_str());
  return 0;
}

}  // namespace

TAtomicOutput::TAtomicOutput(const std::string& Target, TReplaceMode Mode) : FTarget(Target), FMode(Mode) {
  if (Target.empty() || Target.back() == '/') RaiseCreateError(Target, EISDIR);
  struct stat St {};
  if (::lstat(Target.c_str(), &St) == 0) {
    FTargetExisted = true;
    if (Mode == rmCreateNew) RaiseCreateError(Target, EEXIST);
    if (S_ISDIR(St.st_mode)) RaiseCreateError(Target, EISDIR);
  } else if (errno != ENOENT) {
    RaiseCreateError(Target, errno);
  }
  // A replaced regular file keeps its permissions; anything else gets those
  // of a plain new file.
  const mode_t FileMode = FTargetExisted && S_ISREG(St.st_mode) ? (St.st_mode & 07777) : DefaultFileMode();

  // Hidden, in the target's folder (so the final rename stays on one file
  // system), and short enough for any name length limit.
  std::string Base = Target.substr(Target.rfind('/') == std::string::npos ? 0 : Target.rfind('/') + 1);
  if (Base.size() > 80) Base.resize(80);
  std::string Template = FolderOf(Target) + "/." + Base + ".tmp-XXXXXX";
  std::vector<char> Name(Template.begin(), Template.end());
  Name.push_back('\0');
  TFileDescriptor Fd(::mkostemp(Name.data(), O_CLOEXEC));
  if (!Fd.Valid()) RaiseCreateError(Target, errno);
  FTempName = Name.data();
  if (::fchmod(Fd.Get(), FileMode) != 0 || !Fd.Close()) {
    const int Error = errno;
    ::unlink(FTempName.c_str());
    FTempName.clear();
    RaiseCreateError(Target, Error);
  }
}

TAtomicOutput::~TAtomicOutput() {
  if (!FCommitted && !FTempName.empty()) ::unlink(FTempName.c_str());
}

void TAtomicOutput::Commit() {
  if (FCommitted) return;
  if (!SyncFile(FTempName)) Fail(errno ? errno : EIO);
  Publish();
}

void TAtomicOutput::Publish() {
  if (FCommitted) return;
  const int Error =
      FMode == rmReplace ? (::rename(FTempName.c_str(), FTarget.c_str()) == 0 ? 0 : errno) : RenameNoReplace(FTempName, FTarget);
  if (Error != 0) Fail(Error);
  FCommitted = true;
  FTempName.clear();
}

void TAtomicOutput::Fail(int Error) {
  ::unlink(FTempName.c_str());
  FTempName.clear();
  RaiseCreateError(FTarget, Error);
}

void TAtomicOutput::Revert() {
  if (FCommitted && !FTargetExisted) ::unlink(FTarget.c_str());
  FCommitted = false;
}

TAtomicOutputSet::~TAtomicOutputSet() {
  if (FCommitted) return;
  for (auto& Output : FOutputs) Output->Revert();
}

TAtomicOutput& TAtomicOutputSet::Add(const std::string& Target, TReplaceMode Mode) {
  FOutputs.push_back(std::make_unique<TAtomicOutput>(Target, Mode));
  return *FOutputs.back();
}

void TAtomicOutputSet::Commit() {
  // Nothing is moved into place before every file is complete and on the
  // disk; then the names change, then the folders hold them durably.
  std::vector<std::string> Temporary, Targets;
  for (auto& Output : FOutputs)
    if (!Output->Committed()) {
      Temporary.push_back(Output->TempName());
      Targets.push_back(Output->Target());
    }
  if (!SyncFiles(Temporary)) {
    const int Error = errno ? errno : EIO;
    // Every temporary file goes: this one at once, the others with the set.
    for (auto& Output : FOutputs)
      if (!Output->Committed()) Output->Fail(Error);
  }
  for (auto& Output : FOutputs) Output->Publish();
  SyncFolders(Targets);
  FCommitted = true;
}

bool CopyFileContents(const std::string& Source, const std::string& Target) {
  // Non-blocking open so a pipe or device under the source name cannot hang
  // the caller; it is refused right after.
  TFileDescriptor Src(::open(Source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!Src.Valid()) return false;
  struct stat St {};
  if (::fstat(Src.Get(), &St) != 0) return false;
  if (!S_ISREG(St.st_mode)) {
    errno = S_ISDIR(St.st_mode) ? EISDIR : EINVAL;
    return false;
  }
  const int Flags = ::fcntl(Src.Get(), F_GETFL);
  if (Flags >= 0) ::fcntl(Src.Get(), F_SETFL, Flags & ~O_NONBLOCK);
  TFileDescriptor Dst(::open(Target.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
  if (!Dst.Valid()) return false;
  const bool Ok = CopyContents(Src.Get(), Dst.Get());
  return Dst.Close() && Ok;
}

bool CopyFileAtomic(const std::string& Source, const std::string& Target, TReplaceMode Mode) {
  if (Source.empty() || Target.empty()) return false;
  try {
    TAtomicOutput Output(Target, Mode);
    if (!CopyFileContents(Source, Output.TempName())) return false;
    Output.Commit();
    return true;
  } catch (const EStreamError&) {
    return false;
  }
}

std::string OpenForReadingError(const std::string& Path) {
  TFileDescriptor Fd(::open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  return Fd.Valid() ? std::string() : std::string(std::strerror(errno));
}

}  // namespace imaging

// File services the application needs from the system: exclusive copies,
// deletion that never follows links, existence checks and the folder of the
// running program.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace imaging {

// Copies Source to Target, creating Target as a new file: an existing Target
// (file, link or anything else) is never replaced, even one that appears
// between a caller's check and the copy. Only a regular file is copied. On any
// failure the partly written Target is removed and false is returned.
bool CopyFileExclusive(const std::string& Source, const std::string& Target);

// Deletes Path when it is a regular file or a symbolic link; a link is removed
// itself, its target is left alone. Directories and special files are never
// removed. Returns true when something was deleted.
bool DeleteFileOrLink(const std::string& Path);

// True when Path names a regular file (following links). Directories, pipes
// and devices are not files a texture can be read from.
bool FileExists(const std::string& Path);

// True when anything exists at Path, links not followed.
bool PathEntryExists(const std::string& Path);

// The folder of the running executable without a trailing separator; the
// current directory when the system cannot tell.
std::string ExecutableDirectory();

// The process's current directory.
std::string CurrentDirectory();

// The user's folder for temporary files: $TMPDIR when it names a folder,
// else /tmp.
std::string TemporaryDirectory();

// A folder of its own for one owner's scratch files: created under Parent
// (the temporary folder when empty) with a unique name and access for the
// user alone, so no other window, process or user can see or replace what is
// put there; removed with everything in it when the object goes.
class TPrivateFolder {
 public:
  // Raises EFCreateError ("Cannot create file "<folder>". <reason>").
  explicit TPrivateFolder(const std::string& Parent = std::string(), const std::string& Prefix = "tavisker-");
  ~TPrivateFolder();
  TPrivateFolder(const TPrivateFolder&) = delete;
  TPrivateFolder& operator=(const TPrivateFolder&) = delete;
  // Without a trailing separator.
  const std::string& Path() const { return FPath; }

 private:
  std::string FPath;
};

// The folder with exactly one trailing separator, ready for a file name.
std::string IncludeTrailingSeparator(const std::string& Folder);

// What an output may do to an entry already at its name.
enum TReplaceMode {
  rmCreateNew,  // refuse any existing entry, a dangling link included
  rmReplace,    // replace the entry itself; a link is replaced, never followed
};

// One output file written under a temporary name in its target's folder and
// moved to the target only when it is complete, so a failure part-way leaves
// the old file (or no file) and never a fragment. The temporary file is
// removed again unless Commit succeeds.
class TAtomicOutput {
 public:
  // Creates the empty temporary file. With rmCreateNew an entry at Target
  // refuses at once; a directory at Target refuses in both modes. Raises
  // EFCreateError ("Cannot create file "<Target>". <reason>").
  TAtomicOutput(const std::string& Target, TReplaceMode Mode);
  ~TAtomicOutput();
  TAtomicOutput(const TAtomicOutput&) = delete;
  TAtomicOutput& operator=(const TAtomicOutput&) = delete;

  const std::string& Target() const { return FTarget; }
  const std::string& TempName() const { return FTempName; }
  bool Committed() const { return FCommitted; }

  // Flushes the temporary file to the disk and moves it to Target: rename
  // with rmReplace; with rmCreateNew an entry that appeared meanwhile is
  // still never replaced. Raises EFCreateError; the temporary file is gone
  // afterwards in every case.
  void Commit();
  // Removes a committed file again when this output created it (the target
  // did not exist before); a multi-file output undoes its earlier files so.
  void Revert();

 private:
  friend class TAtomicOutputSet;
  // Moves the temporary file to Target as Commit does, without flushing it
  // first (the set flushes all of its files at once).
  void Publish();
  // Removes the temporary file and raises EFCreateError for Error.
  [[noreturn]] void Fail(int Error);

  std::string FTarget;
  std::string FTempName;
  TReplaceMode FMode;
  bool FTargetExisted = false;
  bool FCommitted = false;
};

// Several outputs that stand or fall together: Commit flushes all of them to
// the disk (a large set with one sync of its file system, not one per file),
// then moves them into place and makes the folder entries durable; a failure
// there, or destruction before Commit, removes every file this set created.
class TAtomicOutputSet {
 public:
  TAtomicOutputSet() = default;
  ~TAtomicOutputSet();
  TAtomicOutputSet(const TAtomicOutputSet&) = delete;
  TAtomicOutputSet& operator=(const TAtomicOutputSet&) = delete;

  TAtomicOutput& Add(const std::string& Target, TReplaceMode Mode);
  void Commit();

 private:
  std::vector<std::unique_ptr<TAtomicOutput>> FOutputs;
  bool FCommitted = false;
};

// Copies the contents of the regular file Source into the existing file
// Target (truncated first). False when Source is no regular file or any
// read or write fails; errno tells why.
bool CopyFileContents(const std::string& Source, const std::string& Target);

// Copies Source to Target through a temporary file, then moves it into
// place as Mode allows. False on any failure, with nothing left at Target.
bool CopyFileAtomic(const std::string& Source, const std::string& Target, TReplaceMode Mode);

// The system's reason why Path cannot be opened for reading ("Permission
// denied", "No such file or directory"), or "" when it can.
std::string OpenForReadingError(const std::string& Path);

}  // namespace imaging

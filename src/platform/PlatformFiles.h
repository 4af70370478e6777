// File services the application needs from the system: exclusive copies,
// deletion that never follows links, existence checks and the folder of the
// running program.
#pragma once

#include <string>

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

// The folder with exactly one trailing separator, ready for a file name.
std::string IncludeTrailingSeparator(const std::string& Folder);

}  // namespace imaging

// Batch conversion for tavisker-cli: many inputs into one folder on every
// core, one failure not stopping the rest; and the library's numbered
// options set by name on the command line.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct TBatchRequest {
  std::vector<std::string> Inputs;  // files, and folders when Recursive
  std::string OutDir;
  std::string Ext;  // without the dot
  bool Recursive = false;
};

// Converts one file; throws std::exception with a one-line reason on failure.
using TConvertOne = std::function<void(const std::string& In, const std::string& Out)>;

// Lists the work: each input file with its output name in OutDir (folders
// walked with Recursive keep their sub-folders under OutDir). Throws
// std::runtime_error for an input that does not exist or a folder without -r.
std::vector<std::pair<std::string, std::string>> BatchJobs(const TBatchRequest& Request);

// The names one conversion writes: Out itself, or for Count images with a
// writer that holds one image per file, Out with a three-digit index 000,
// 001, ... before the extension.
std::vector<std::string> NumberedOutputNames(const std::string& Out, size_t Count);

// How many images a job's input gives (which decides its numbered outputs);
// 0 when that is not known without decoding the file and Decode is false.
using TImageCount = std::function<size_t(const std::string& In, bool Decode)>;

// Takes out of Jobs every job that would write a name that another job
// writes too (compared byte for byte, as the file system does), numbered
// outputs included, and returns one line per job taken out that names both
// inputs. A file listed twice for the same output is simply converted once.
// Only files whose numbered outputs could meet another's are decoded to
// count their images.
std::vector<std::string> RefuseCollidingJobs(std::vector<std::pair<std::string, std::string>>& Jobs,
                                             const TImageCount& Count);

// Runs the jobs on up to Workers processes, names each failure on stderr and
// shows a one-line progress counter when stderr is a terminal. Returns the
// number of files that failed.
int RunBatch(const std::vector<std::pair<std::string, std::string>>& Jobs, const TConvertOne& Convert,
             int Workers);

// "jpeg.quality=80": sets the library option; throws std::runtime_error with
// the reason when the name, the value or the option is unknown.
void ApplyNamedOption(const std::string& Assignment);
// The help lines listing every name.
std::string NamedOptionsHelp();

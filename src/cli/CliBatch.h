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

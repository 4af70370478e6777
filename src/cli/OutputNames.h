// The names a batch conversion writes: each input's output in the folder,
// and the refusal of inputs whose outputs would meet.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Imaging.h"

struct TBatchRequest {
  std::vector<std::string> Inputs;  // files, and folders when Recursive
  std::string OutDir;
  std::string Ext;  // without the dot
  bool Recursive = false;
};

// Lists the work: each input file with its output name in OutDir (folders
// walked with Recursive keep their sub-folders under OutDir). Raises
// std::runtime_error for an input that does not exist or a folder without -r.
std::vector<std::pair<std::string, std::string>> BatchJobs(const TBatchRequest& Request);

// How many images a job's input gives (which decides its numbered outputs);
// 0 when that is not known without decoding the file and Decode is false.
using TImageCount = std::function<size_t(const std::string& In, bool Decode)>;

// Takes out of Jobs every job that would write a name that another job
// writes too (compared byte for byte, as the file system does), the
// numbered outputs of Writer included, and returns one line per job taken
// out that names both inputs. A file listed twice for the same output is
// simply converted once. Only files whose numbered outputs could meet
// another's are decoded to count their images.
std::vector<std::string> RefuseCollidingJobs(std::vector<std::pair<std::string, std::string>>& Jobs,
                                             const imaging::TImageFileFormat& Writer, const TImageCount& Count);

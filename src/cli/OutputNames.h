// The names a batch conversion writes: each input's output in the folder,
// and the refusal of inputs whose outputs would meet.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Imaging.h"
#include "Inputs.h"

// Each input with its output name in OutDir: the input's name under the
// folder it was found in (its file name when it was named itself), with the
// extension Ext (without the dot).
std::vector<std::pair<std::string, std::string>> BatchJobs(const std::vector<TInputFile>& Inputs,
                                                           const std::string& OutDir, const std::string& Ext);

// How many images a job's input gives (which decides its numbered outputs);
// 0 when that is not known without decoding the file and Decode is false.
using TImageCount = std::function<size_t(const std::string& In, bool Decode)>;

// Finds every job that would write a name that another job writes too
// (compared byte for byte, as the file system does), the numbered outputs of
// Writer included: returns for each job why it is refused, naming both
// inputs after NotDone ("IN: not converted: OTHER would write NAME too"), or
// "" when it is not. A file listed twice for the same output is one job: the
// later listings are taken out of Jobs first. Only files whose numbered
// outputs could meet another's are decoded to count their images.
std::vector<std::string> RefuseCollidingJobs(std::vector<std::pair<std::string, std::string>>& Jobs,
                                             const imaging::TImageFileFormat& Writer, const TImageCount& Count,
                                             const std::string& NotDone = "not converted");

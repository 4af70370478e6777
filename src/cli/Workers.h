// The one way tavisker-cli works on many files: threads of this process
// that take the files in turn and share the command's memory budget, each
// file's result printed in the order the files were given as soon as every
// file before it is done, and a progress line on a terminal.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Memory.h"

// One file's outcome: Ok with a line for stdout (none when empty), or not Ok
// with a line for stderr. Lines are printed with control characters escaped.
struct TJobResult {
  bool Ok = false;
  std::string Line;
};

// Runs Job(I) for every I below Names.size() on up to Workers threads, each
// with Budget in force: --limit-memory bounds what all files being worked on
// hold together, and a file that does not fit beside what the others hold
// fails with the budget's message. Names label the progress line. A Job that
// raises fails with the exception's message. Returns how many failed.
size_t RunJobs(const std::vector<std::string>& Names, const std::function<TJobResult(size_t)>& Job,
               imaging::TMemoryBudget& Budget, unsigned Workers);

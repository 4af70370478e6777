// The one way tavisker-cli works on many files: threads of this process
// that take the files in turn and share the command's memory budget, each
// file's result printed in the order the files were given as soon as every
// file before it is done (or, as JSON lines, as soon as the file is done),
// and a progress line on a terminal.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Json.h"
#include "Memory.h"

// What happened to one input, as its JSON line says.
enum class TFileStatus {
  Ok,
  Undecided,  // left alone: not sure enough to write anything
  Failed,
  Skipped,  // done by an earlier run (--skip-existing)
};

const char* StatusName(TFileStatus Status);

// The keys every command's JSON line starts with, the object left open for
// the command's own keys: input, status, outputs, and reason (null when
// empty).
TJson FileReport(const std::string& Input, TFileStatus Status, const std::vector<std::string>& Outputs,
                 const std::string& Reason);

// One file's outcome: Ok with a line for stdout (none when empty), or not Ok
// with a line for stderr. Lines are printed with control characters escaped.
struct TJobResult {
  // Not an aggregate: {Ok, Line} leaves the rest empty without a warning.
  TJobResult(bool IsOk = false, std::string Text = std::string()) : Ok(IsOk), Line(std::move(Text)) {}

  bool Ok = false;
  std::string Line;
  // With JSON lines: the file's JSON line (line feed included), printed on
  // stdout instead of Line; a failure without one gets the common keys.
  std::string Json;
  // Line is text of several lines with every name in it escaped already
  // (info's description): printed as it is.
  bool Text = false;
};

struct TJobOptions {
  unsigned Workers = 1;
  bool JsonLines = false;
};

// Runs Job(I) for every I below Names.size() on up to Options.Workers
// threads, each with Budget in force: --limit-memory bounds what all files
// being worked on hold together, and a file that does not fit beside what
// the others hold fails with the budget's message. Names label the progress
// line and the failures. A Job that raises fails with the exception's
// message. Returns how many failed.
//
// SIGINT and SIGTERM (unless ignored) stop the run cleanly: no further file
// is started, the files being worked on are finished and reported, and the
// process then ends by the same signal, so that a scheduler sees it was
// stopped. A second signal ends it at once.
size_t RunJobs(const std::vector<std::string>& Names, const std::function<TJobResult(size_t)>& Job,
               imaging::TMemoryBudget& Budget, const TJobOptions& Options);
size_t RunJobs(const std::vector<std::string>& Names, const std::function<TJobResult(size_t)>& Job,
               imaging::TMemoryBudget& Budget, unsigned Workers);

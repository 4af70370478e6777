// The automatic repair commands of tavisker-cli: ranked candidates and fix.
// Each returns the exit status; usage errors are thrown as
// std::invalid_argument.
#pragma once

#include <string>
#include <vector>

// candidates FILE --rank [--json] [--signals LIST]
int CommandRankedCandidates(const std::vector<std::string>& Args);

// fix FILE... [-o OUT | -d OUTDIR] [--dry-run] [--force] [--best] [--signals LIST]
int CommandFix(const std::vector<std::string>& Args);

// The lines of the help text for these commands.
extern const char* const RepairUsageText;

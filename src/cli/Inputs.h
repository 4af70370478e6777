// Where the inputs of a batch command (convert -d, fix, info) come from and
// which of them this process takes: arguments, folders walked with -r, a
// list file (--files-from), one share of them (--shard K/N), and the rule
// by which a resumed run passes over work already done (--skip-existing).
//
// Many processes on many machines split one list without talking to each
// other: each gathers the same list, sorts it the same way and takes every
// N-th name from its own offset.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace CLI {
class App;
class Option;
}  // namespace CLI

// One share of a list: the names at the sorted positions Index, Index + Count,
// Index + 2 Count, ...
struct TShard {
  uint64_t Index = 0, Count = 1;
};

// "K/N" with 0 <= K < N, both plain decimal numbers. Raises EUsage.
TShard ParseShard(const std::string& Text);

// The names in the bytes of a list: one a line, or separated by NUL bytes
// with Null (names may then hold line breaks). Empty entries are skipped;
// nothing else is trimmed, since a name is any bytes but NUL.
std::vector<std::string> SplitNameList(const std::string& Bytes, bool Null);

// The options that say where a command's inputs come from.
struct TInputOptions {
  std::vector<std::string> Arguments;
  std::string FilesFrom;  // --files-from LIST; "-" is standard input
  std::string ShardText;  // --shard K/N
  bool Null = false, Recursive = false;
  CLI::Option* FilesFromOption = nullptr;
  CLI::Option* ShardOption = nullptr;

  bool HasList() const;
  bool HasShard() const;
};

// Declares --files-from, --null and --shard on Parser (the arguments and -r
// are each command's own).
void DeclareInputOptions(CLI::App& Parser, TInputOptions& Options);

// One input file and the name it has under the folder it was found in (its
// file name when it was named itself), which is what an output keeps.
struct TInputFile {
  std::string Path;
  std::string Relative;
};

// Which files in walked folders a command takes, by name.
using TNameFilter = std::function<bool(const std::string& Path)>;

// Every input: the arguments, then the list's names, folders among them
// walked with -r (the files Accept takes, sorted, sub-folders kept in
// Relative). A name given twice counts once. A name that does not exist is
// kept: the command reports it as that file's failure. Raises EFailure for
// a folder without -r and for a list that cannot be read.
std::vector<TInputFile> GatherInputs(const TInputOptions& Options, const TNameFilter& Accept);

// The positions in Names of those this shard takes: the ones whose place in
// the byte-wise sorted list is Shard.Index modulo Shard.Count; in the order of
// Names. Names are distinct.
std::vector<size_t> ShardPositions(const std::vector<std::string>& Names, TShard Shard);

// True when every one of Outputs exists and none is older than Input: the
// work was done by an earlier run. Outputs only ever appear complete (they
// are written under a temporary name and moved into place), so an existing
// one is never a fragment.
bool OutputsUpToDate(const std::string& Input, const std::vector<std::string>& Outputs);

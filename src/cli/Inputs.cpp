/*
 * Gathers the inputs of a batch command and picks this process's share of them. GatherInputs joins
 * the arguments with the names of a --files-from list, which is read whole and then split. It
 * walks folders under -r into sorted file lists and drops repeated paths. ShardPositions then
 * sorts the names byte-wise, takes every Count-th place starting at Index, and returns the
 * positions in the original order. HasList and HasShard only answer once DeclareInputOptions has
 * bound the options and the parser has parsed. OutputsUpToDate compares modification times for
 * resumed runs.
 */
#include "Inputs.h"

#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <unordered_set>

#include "Arguments.h"

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------
// Lists

// The whole of a list file, or of standard input for "-"; raises EFailure.
std::string ReadList(const std::string& Name) {
  const bool Stdin = Name == "-";
  // Standard input is used as it is and never closed here; a named list is opened read-only.
  const int Fd = Stdin ? STDIN_FILENO : ::open(Name.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) throw EFailure("cannot read the list " + Name + ": " + std::strerror(errno));
  std::string Bytes;
  char Buffer[1 << 16];
  for (;;) {
    // Reads until end of file; a read interrupted by a signal is retried.
    const ssize_t N = ::read(Fd, Buffer, sizeof Buffer);
    if (N > 0) {
      Bytes.append(Buffer, size_t(N));
    } else if (N == 0) {
      break;
    } else if (errno != EINTR) {
      const int Error = errno;
      if (!Stdin) ::close(Fd);
      throw EFailure("cannot read the list " + Name + ": " + std::strerror(Error));
    }
  }
  if (!Stdin) ::close(Fd);
  return Bytes;
}

// ---------------------------------------------------------------------------
// Folders

// The files under Folder that Accept takes, sorted. A folder that cannot be
// read part-way fails the command: a shorter list on one machine than on
// another would split the work differently on each.
std::vector<fs::path> WalkFolder(const std::string& Folder, const TNameFilter& Accept) {
  std::vector<fs::path> Found;
  std::error_code Ec;
  // An error from opening Folder or from any later step sets Ec, ends the loop and fails the
  // command below; with skip_permission_denied, subfolders whose entry is denied are passed over.
  auto It = fs::recursive_directory_iterator(Folder, fs::directory_options::skip_permission_denied, Ec);
  for (; !Ec && It != fs::recursive_directory_iterator(); It.increment(Ec)) {
    std::error_code Ignored;
    // An entry whose type cannot be read counts as not a regular file and is skipped.
    if (It->is_regular_file(Ignored) && Accept(It->path().string())) Found.push_back(It->path());
  }
  if (Ec) throw EFailure("cannot read the folder " + Folder + ": " + Ec.message());
  std::sort(Found.begin(), Found.end());
  return Found;
}

// ---------------------------------------------------------------------------
// Times

bool NotOlder(const struct timespec& A, const struct timespec& B) {
  // Seconds first, then nanoseconds: {5, 0} is not older than {4, 999999999}, and equal times
  // count as not older.
  return A.tv_sec != B.tv_sec ? A.tv_sec > B.tv_sec : A.tv_nsec >= B.tv_nsec;
}

}  // namespace

TShard ParseShard(const std::string& Text) {
  const auto Number = [](const char* First, const char* Last, uint64_t& Value) {
    const auto [Ptr, Ec] = std::from_chars(First, Last, Value);
    // from_chars takes no sign, space or prefix, so "+1/4" and " 1/4" fail; each number must fill
    // its whole part.
    return First != Last && Ec == std::errc() && Ptr == Last;
  };
  const size_t Slash = Text.find('/');
  TShard Shard;
  const char* Begin = Text.data();
  const char* End = Begin + Text.size();
  // For "2/8" Index is 2 and Count 8; "8/8", "1/0" and "1/2/3" are refused, the last since "2/3"
  // is not all digits.
  if (Slash == std::string::npos || !Number(Begin, Begin + Slash, Shard.Index) ||
      !Number(Begin + Slash + 1, End, Shard.Count) || Shard.Count == 0 || Shard.Index >= Shard.Count)
    throw EUsage("--shard needs K/N with 0 <= K < N (K counts from 0), not \"" + Text + "\"");
  return Shard;
}

std::vector<std::string> SplitNameList(const std::string& Bytes, bool Null) {
  const char Separator = Null ? '\0' : '\n';
  std::vector<std::string> Names;
  for (size_t Start = 0; Start < Bytes.size();) {
    size_t End = Bytes.find(Separator, Start);
    if (End == std::string::npos) End = Bytes.size();
    // Empty entries, from doubled or trailing separators, are skipped: "a\n\nb\n" gives a and b.
    if (End > Start) Names.emplace_back(Bytes, Start, End - Start);
    Start = End + 1;
  }
  return Names;
}

// count() is nonzero only when the option was given; the pointer is null until DeclareInputOptions
// has run.
bool TInputOptions::HasList() const { return FilesFromOption != nullptr && FilesFromOption->count() > 0; }

bool TInputOptions::HasShard() const { return ShardOption != nullptr && ShardOption->count() > 0; }

void DeclareInputOptions(CLI::App& Parser, TInputOptions& Options) {
  Options.FilesFromOption =
      Parser.add_option("--files-from", Options.FilesFrom,
                        "Takes the inputs also from this list, one name a line (- reads standard input).");
  Options.FilesFromOption->type_name("LIST");
  Parser.add_flag("--null", Options.Null, "The names in the list end with a NUL byte, as find -print0 writes them.")
      ->needs(Options.FilesFromOption);
  Options.ShardOption = Parser.add_option(
      "--shard", Options.ShardText,
      "Takes only the inputs whose place in the sorted list is K modulo N (K from 0 to N-1), so that N processes "
      "given the same inputs share them out.");
  Options.ShardOption->type_name("K/N");
}

std::vector<TInputFile> GatherInputs(const TInputOptions& Options, const TNameFilter& Accept) {
  std::vector<std::string> Names = Options.Arguments;
  if (Options.HasList()) {
    std::vector<std::string> Listed = SplitNameList(ReadList(Options.FilesFrom), Options.Null);
    Names.insert(Names.end(), std::make_move_iterator(Listed.begin()), std::make_move_iterator(Listed.end()));
  }
  std::vector<TInputFile> Inputs;
  std::unordered_set<std::string> Seen;
  const auto Add = [&](std::string Path, std::string Relative) {
    // Duplicates are found by the exact path string, so a.png and ./a.png are both kept.
    if (Seen.insert(Path).second) Inputs.push_back({std::move(Path), std::move(Relative)});
  };
  for (const std::string& Name : Names) {
    std::error_code Ec;
    // An error from the check counts as not a folder, so a missing name is added as a file and
    // fails later as that file.
    if (!fs::is_directory(Name, Ec)) {
      Add(Name, fs::path(Name).filename().string());
      continue;
    }
    if (!Options.Recursive) throw EFailure(Name + " is a folder (use -r for the files in it)");
    // Every path the walk gives starts with the folder's own.
    for (const fs::path& P : WalkFolder(Name, Accept)) Add(P.string(), P.lexically_relative(Name).string());
  }
  return Inputs;
}

std::vector<size_t> ShardPositions(const std::vector<std::string>& Names, TShard Shard) {
  std::vector<size_t> Order(Names.size());
  std::iota(Order.begin(), Order.end(), size_t(0));
  // A share of one takes every name, in the original order, without sorting.
  if (Shard.Count == 1) return Order;
  // std::string compares bytes as unsigned char: the order of `LC_ALL=C sort`.
  std::sort(Order.begin(), Order.end(), [&](size_t A, size_t B) { return Names[A] < Names[B]; });
  std::vector<size_t> Taken;
  // Steps no further than the end: Count may be near 2^64.
  for (uint64_t Place = Shard.Index; Place < Order.size(); Place += Shard.Count) {
    Taken.push_back(Order[Place]);
    if (Shard.Count >= Order.size() - Place) break;
  }
  std::sort(Taken.begin(), Taken.end());
  return Taken;
}

bool OutputsUpToDate(const std::string& Input, const std::vector<std::string>& Outputs) {
  struct stat In {};
  // With no outputs, or an input that cannot be stat'ed, the work is done again.
  if (Outputs.empty() || ::stat(Input.c_str(), &In) != 0) return false;
  return std::all_of(Outputs.begin(), Outputs.end(), [&](const std::string& Output) {
    struct stat Out {};
    // An output must be a regular file whose modification time, to the nanosecond, is at least the
    // input's.
    return ::stat(Output.c_str(), &Out) == 0 && S_ISREG(Out.st_mode) && NotOlder(Out.st_mtim, In.st_mtim);
  });
}

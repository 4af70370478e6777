/*
 * Backs batch conversion: it applies --option NAME=VALUE settings to the library's process-wide
 * options, turns input files and folders into input/output pairs, and refuses the pairs whose
 * outputs would write the same name. A job with several images writes Stem + three-or-more-digit
 * index + Ext, so collisions are checked on those numbered names as well. Images are only counted
 * by decoding where a collision is possible. The jobs are then run by forked worker processes:
 * each takes the next index from an atomic counter in shared memory and reports on a pipe, and the
 * parent draws progress from those reports. The expected order is BatchJobs, then
 * RefuseCollidingJobs, then RunBatch.
 */
#include "CliBatch.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <stdexcept>

#include "Imaging.h"
#include "Utility.h"

using namespace imaging;

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------
// Named options

struct TNamedOption {
  // Matched exactly, case and all, against the text before '=' in the assignment.
  const char* Name;
  // This value is passed to SetOptionValue. Ids 129 and 130 take pixel-format names instead of
  // integers.
  int32_t Id;
  const char* Meaning;
};

// The numbers are the library's option identifiers.
const TNamedOption kNamedOptions[] = {
    {"jpeg.quality", 10, "JPEG quality 1..100 (default 90)"},
    {"jpeg.progressive", 11, "1 writes progressive JPEG"},
    {"bmp.rle", 12, "1 writes 8-bit bitmaps with RLE8 (default 1)"},
    {"tga.rle", 13, "1 writes Targa with RLE packets"},
    {"dds.cubemap", 18, "1 writes a cube map"},
    {"dds.volume", 19, "1 writes a volume texture"},
    {"dds.mipmaps", 20, "mipmap levels per face or volume"},
    {"dds.depth", 21, "cube faces or volume depth"},
    {"dds.compression", 130, "dxt1, dxt3, dxt5 or none: the stored format"},
    {"png.prefilter", 25, "row filter 0..4, 5 adaptive (default), 6 exhaustive"},
    {"png.compresslevel", 26, "deflate level 0..9 (default 5)"},
    {"png.loadanimated", 27, "1 composes animated PNG frames on load"},
    {"mng.lossy", 28, "1 stores frames as JPEG"},
    {"mng.lossyalpha", 29, "1 stores alpha as JPEG"},
    {"mng.prefilter", 30, "row filter, as png.prefilter"},
    {"mng.compresslevel", 31, "deflate level 0..9"},
    {"mng.quality", 32, "JPEG quality of lossy frames"},
    {"mng.progressive", 33, "1 writes progressive JPEG frames"},
    {"jng.lossyalpha", 40, "1 stores alpha as JPEG"},
    {"jng.prefilter", 41, "row filter of the alpha"},
    {"jng.compresslevel", 42, "deflate level of the alpha"},
    {"jng.quality", 43, "JPEG quality"},
    {"jng.progressive", 44, "1 writes progressive JPEG"},
    {"pgm.binary", 50, "0 writes plain (ASCII) PGM"},
    {"ppm.binary", 51, "0 writes plain (ASCII) PPM"},
    {"gif.loadanimated", 56, "1 composes GIF frames on load"},
    {"quantize.mask", 128, "channel mask 0..255 of the colour reduction"},
    {"load.format", 129, "pixel format every loaded image is converted to"},
    {"save.format", 130, "pixel format every saved image is converted to"},
};

// Reads into 64 bits so a value outside int32 is refused, not wrapped. Trailing text such as "90%"
// and an empty value both fail.
int32_t ParseInteger(const std::string& Text, const std::string& Name) {
  int64_t Value = 0;
  const char* End = Text.data() + Text.size();
  auto [Ptr, Ec] = std::from_chars(Text.data(), End, Value);
  if (Ec != std::errc() || Ptr != End || Value < INT32_MIN || Value > INT32_MAX)
    throw std::runtime_error("option " + Name + " needs a whole number, not \"" + Text + "\"");
  return int32_t(Value);
}

// Does not set up the library itself; ApplyNamedOption calls InitImaging before it reaches this.
TImageFormat PixelFormatNamed(const std::string& Name) {
  const std::string Wanted = UpperCase(Name);
  for (int32_t F = 0; F <= kImageFormatMax; ++F)
    if (FormatInfoTable()[F] != nullptr && F != ifDefault &&
        UpperCase(FormatDisplayName(TImageFormat(F))) == Wanted)
      return TImageFormat(F);
  return ifUnknown;
}

// ---------------------------------------------------------------------------
// Jobs

bool IsImageName(const fs::path& P) { return FileFormatByFileName(P.string()) != nullptr; }

// Keeps the input's folder structure under OutDir. For example, OutDir "out", Relative "a/b.png"
// and Ext "jpg" give "out/a/b.jpg".
std::string OutputName(const fs::path& OutDir, const fs::path& Relative, const std::string& Ext) {
  fs::path Out = OutDir / Relative;
  Out.replace_extension("." + Ext);
  return Out.string();
}

// ---------------------------------------------------------------------------
// Collisions

// One job's outputs as far as known before converting. With Count 0 the
// number of images is not known: the job writes Out, or Stem + an index of
// three or more digits + Ext.
struct TJobOutputs {
  std::string Out, Stem, Ext;  // Out = Stem + Ext
  size_t Count = 0;
  std::vector<std::string> Names;  // every name, once Count is known
};

// True when every character in [From, To) is an ASCII digit; an empty range counts as true.
bool AllDigits(const std::string& S, size_t From, size_t To) {
  return std::all_of(S.begin() + std::ptrdiff_t(From), S.begin() + std::ptrdiff_t(To),
                     [](char C) { return C >= '0' && C <= '9'; });
}

// Counts the digits at the end, one character at a time: "img0123" gives 4, and "img" gives 0.
size_t TrailingDigits(const std::string& S) {
  size_t N = 0;
  while (N < S.size() && AllDigits(S, S.size() - N - 1, S.size() - N)) ++N;
  return N;
}

// The stems (with their extension) whose numbered outputs could be called
// Name: Name without its extension and three or more of its last digits.
std::vector<std::string> StemsNumbering(const std::string& Name) {
  // For "out/a0123.png" the trailing digits are 4, so K runs over 3 and 4 and the stems are
  // "out/a0" and "out/a", each keyed with the extension.
  const std::string Ext = ExtractFileExt(Name);
  const std::string Base = Name.substr(0, Name.size() - Ext.size());
  std::vector<std::string> Keys;
  for (size_t K = 3, Digits = TrailingDigits(Base); K <= Digits; ++K)
    Keys.push_back(Base.substr(0, Base.size() - K) + '\0' + Ext);
  return Keys;
}

// Finds the jobs of unknown count whose possible outputs could meet those of
// another job: each name (and each stem of unknown count) is filed under
// every stem whose numbered outputs could reach it.
std::vector<bool> MayCollide(const std::vector<TJobOutputs>& Jobs) {
  // ByName groups jobs by exact output name; ByStem groups them by the stem-plus-extension key
  // whose numbered names could reach them.
  std::map<std::string, std::vector<size_t>> ByName, ByStem;
  for (size_t I = 0; I < Jobs.size(); ++I) {
    const TJobOutputs& J = Jobs[I];
    // A job with a known count files each of its names. A job with an unknown count files only
    // Out, its name when it holds one image.
    for (const std::string& Name : J.Count > 0 ? J.Names : std::vector<std::string>{J.Out}) {
      ByName[Name].push_back(I);
      for (const std::string& Key : StemsNumbering(Name)) ByStem[Key].push_back(I);
    }
    // Stem + digits meets Stem' + digits whenever Stem = Stem' + digits.
    if (J.Count == 0)
      for (size_t K = 0, Digits = TrailingDigits(J.Stem); K <= Digits; ++K)
        ByStem[J.Stem.substr(0, J.Stem.size() - K) + '\0' + J.Ext].push_back(I);
  }
  std::vector<bool> Result(Jobs.size(), false);
  // Only jobs of unknown count are marked. Known names are checked exactly in RefuseCollidingJobs,
  // and a group of one meets nobody.
  auto Mark = [&](const std::vector<size_t>& Group) {
    if (Group.size() > 1)
      for (size_t I : Group) Result[I] = Result[I] || Jobs[I].Count == 0;
  };
  for (const auto& [Name, Group] : ByName) Mark(Group);
  for (size_t I = 0; I < Jobs.size(); ++I) {
    if (Jobs[I].Count != 0) continue;
    // Every job filed under this job's own stem key could write one of its numbered names.
    const auto It = ByStem.find(Jobs[I].Stem + '\0' + Jobs[I].Ext);
    if (It == ByStem.end()) continue;
    std::vector<size_t> Group = It->second;
    Group.push_back(I);
    std::sort(Group.begin(), Group.end());
    // The job may already sit in its own group through K = 0. Removing duplicates keeps a lone job
    // from being counted against itself.
    Group.erase(std::unique(Group.begin(), Group.end()), Group.end());
    Mark(Group);
  }
  return Result;
}

bool SameInput(const std::string& A, const std::string& B) {
  std::error_code Ec;
  // A lexical match catches different spellings of one path. equivalent catches links to the same
  // file, and with the error code a missing file gives false instead of throwing.
  return fs::path(A).lexically_normal() == fs::path(B).lexically_normal() || fs::equivalent(A, B, Ec);
}

// ---------------------------------------------------------------------------
// Progress

class TProgress {
 public:
  // The counter is drawn only when stderr is a terminal. Print still writes its messages either
  // way.
  explicit TProgress(size_t Total) : FTotal(Total), FTerminal(isatty(STDERR_FILENO) != 0) {}
  void Show(size_t Done, const std::string& Current) {
    if (!FTerminal) return;
    // Appended piece by piece: GCC 12 warns (-Wrestrict) on "[" + std::string&& at -O3.
    std::string Line = "[";
    Line += std::to_string(Done);
    Line += '/';
    Line += std::to_string(FTotal);
    Line += "] ";
    Line += Current;
    // 75 characters plus "..." keep the line at 78 columns.
    if (Line.size() > 78) Line = Line.substr(0, 75) + "...";
    // "\r\033[K" returns to the start of the line and erases it, so each counter replaces the one
    // before.
    std::cerr << "\r\033[K" << Line << std::flush;
    FShown = true;
  }
  // A message on its own line: the counter is cleared first.
  void Print(const std::string& Text) {
    // The counter line is erased only if one was drawn, so plain output gets no stray escape
    // codes.
    if (FShown) std::cerr << "\r\033[K";
    std::cerr << Text << "\n" << std::flush;
  }
  void Finish() {
    if (FShown) std::cerr << "\r\033[K" << std::flush;
  }

 private:
  size_t FTotal;
  bool FTerminal;
  bool FShown = false;
};

// One result line from a worker: "I<tab>0|1<tab>message\n", written in one
// call below the pipe's atomic size so lines of two workers never mix.
void Report(int Fd, size_t Index, bool Ok, const std::string& Message) {
  std::string Line = std::to_string(Index) + "\t" + (Ok ? "1" : "0") + "\t" + Message;
  // The parent splits records on '\n', so breaks inside a message would cut a record in two.
  for (char& C : Line)
    if (C == '\n' || C == '\r') C = ' ';
  // The cap keeps the record, newline included, at 3001 bytes: below the 4096-byte atomic pipe
  // write of Linux.
  if (Line.size() > 3000) Line.resize(3000);
  Line += "\n";
  const char* P = Line.data();
  size_t Left = Line.size();
  while (Left > 0) {
    const ssize_t N = write(Fd, P, Left);
    // On a failed write the rest of the record is dropped. The parent then sees the job as never
    // finishing and counts it among the failures at the end.
    if (N <= 0) return;
    P += N;
    Left -= size_t(N);
  }
}

}  // namespace

// For "jpeg.quality=80", Name is "jpeg.quality" and Value is "80", so option 10 is set to 80. A
// leading '=' (Eq == 0) leaves no name and is refused.
void ApplyNamedOption(const std::string& Assignment) {
  const size_t Eq = Assignment.find('=');
  if (Eq == std::string::npos || Eq == 0) throw std::runtime_error("--option needs NAME=VALUE, not \"" + Assignment + "\"");
  const std::string Name = Assignment.substr(0, Eq);
  const std::string Value = Assignment.substr(Eq + 1);
  // The library must be set up before formats are looked up and options are set.
  InitImaging();
  for (const TNamedOption& O : kNamedOptions) {
    if (Name != O.Name) continue;
    int32_t V;
    // Format-valued options are matched by display name, in any letter case.
    if (O.Id == 129 || O.Id == 130) {
      const std::string Lower = UpperCase(Value);
      // For dds.compression only, "none" stores 0 instead of a format.
      if (Name == "dds.compression" && Lower == "NONE")
        V = 0;
      else if ((V = PixelFormatNamed(Value)) == ifUnknown)
        throw std::runtime_error("option " + Name + ": unknown pixel format " + Value);
    } else {
      V = ParseInteger(Value, Name);
    }
    // A format that is not built in leaves its options unbound.
    if (!SetOptionValue(O.Id, V) || (O.Id < 128 && GetOptionValue(O.Id) == OptionUnknownValue))
      throw std::runtime_error("option " + Name + " is not available");
    return;
  }
  // Reached only when no table entry carries this name.
  throw std::runtime_error("unknown option name " + Name + " (see --help)");
}

std::string NamedOptionsHelp() {
  std::string Text;
  for (const TNamedOption& O : kNamedOptions) {
    std::string Line = "      " + std::string(O.Name);
    // Pads the name column to 26 characters with at least one space. "      jpeg.quality" is 18
    // characters and gets 8 spaces.
    Line.resize(std::max<size_t>(Line.size() + 1, 26), ' ');
    Text += Line + O.Meaning + "\n";
  }
  return Text;
}

// Any folder given without -r, and any missing input, aborts the whole list by throwing.
std::vector<std::pair<std::string, std::string>> BatchJobs(const TBatchRequest& Request) {
  std::vector<std::pair<std::string, std::string>> Jobs;
  for (const std::string& Input : Request.Inputs) {
    std::error_code Ec;
    const fs::path In(Input);
    if (fs::is_directory(In, Ec)) {
      if (!Request.Recursive) throw std::runtime_error(Input + " is a folder (use -r to convert the files in it)");
      std::vector<fs::path> Found;
      // Unreadable folders are skipped. Another iteration error ends the walk and keeps the files
      // found so far.
      for (auto It = fs::recursive_directory_iterator(In, fs::directory_options::skip_permission_denied, Ec);
           It != fs::recursive_directory_iterator(); It.increment(Ec)) {
        if (Ec) break;
        if (It->is_regular_file(Ec) && IsImageName(It->path())) Found.push_back(It->path());
      }
      // Sorting makes the job order, and so which job is "first" in a collision, the same on every
      // run.
      std::sort(Found.begin(), Found.end());
      for (const fs::path& P : Found)
        Jobs.emplace_back(P.string(), OutputName(Request.OutDir, fs::relative(P, In, Ec), Request.Ext));
    } else if (fs::exists(In, Ec)) {
      // A file named directly is taken whatever its extension; the image-name filter applies only
      // inside folders.
      Jobs.emplace_back(Input, OutputName(Request.OutDir, In.filename(), Request.Ext));
    } else {
      throw std::runtime_error("cannot open " + Input);
    }
  }
  return Jobs;
}

// A count of 0 or 1 keeps Out. A count of 3 for "out/a.png" gives "out/a000.png", "out/a001.png"
// and "out/a002.png", and index 1000 prints as four digits.
std::vector<std::string> NumberedOutputNames(const std::string& Out, size_t Count) {
  if (Count <= 1) return {Out};
  const std::string Ext = ExtractFileExt(Out);
  const std::string Base = Out.substr(0, Out.size() - Ext.size());
  std::vector<std::string> Names;
  for (size_t I = 0; I < Count; ++I) {
    char Index[24];
    // 24 bytes hold any size_t, whose largest value has 20 digits.
    std::snprintf(Index, sizeof Index, "%03zu", I);
    Names.push_back(Base + Index + Ext);
  }
  return Names;
}

std::vector<std::string> RefuseCollidingJobs(std::vector<std::pair<std::string, std::string>>& Jobs,
                                             const TImageCount& Count) {
  // The same file twice for the same output is one job.
  std::map<std::string, std::vector<size_t>> ByOut;
  std::vector<std::pair<std::string, std::string>> Unique;
  for (const auto& Job : Jobs) {
    std::vector<size_t>& Same = ByOut[fs::path(Job.second).lexically_normal().string()];
    if (std::none_of(Same.begin(), Same.end(), [&](size_t K) { return SameInput(Unique[K].first, Job.first); })) {
      Same.push_back(Unique.size());
      Unique.push_back(Job);
    }
  }
  // From here on, indices refer to the de-duplicated list, which Reason and Outputs follow.
  Jobs = std::move(Unique);

  std::vector<TJobOutputs> Outputs(Jobs.size());
  for (size_t I = 0; I < Jobs.size(); ++I) {
    TJobOutputs& O = Outputs[I];
    O.Out = fs::path(Jobs[I].second).lexically_normal().string();
    O.Ext = ExtractFileExt(O.Out);
    O.Stem = O.Out.substr(0, O.Out.size() - O.Ext.size());
    // false asks for a count without decoding, and 0 means the count is still unknown.
    O.Count = Count(Jobs[I].first, false);
    if (O.Count > 0) O.Names = NumberedOutputNames(O.Out, O.Count);
  }
  // Files whose count is still open either decode to tell it, or cannot meet
  // any other job's names whatever it is.
  const std::vector<bool> Decode = MayCollide(Outputs);
  for (size_t I = 0; I < Jobs.size(); ++I) {
    if (Outputs[I].Count > 0) continue;
    // A decoded count is at least 1. Undecoded jobs keep an empty Names list, so they take no part
    // in the check below, since MayCollide found that their one output meets no other job.
    Outputs[I].Count = Decode[I] ? std::max<size_t>(Count(Jobs[I].first, true), 1) : 1;
    if (Decode[I]) Outputs[I].Names = NumberedOutputNames(Outputs[I].Out, Outputs[I].Count);
  }

  // Each name is held by the first job that lists it. A later job with the same name refuses both
  // jobs.
  std::map<std::string, size_t> Writer;  // each name with the first job that writes it
  std::vector<std::string> Reason(Jobs.size());
  for (size_t I = 0; I < Jobs.size(); ++I)
    for (const std::string& Name : Outputs[I].Names) {
      const auto [It, New] = Writer.emplace(Name, I);
      // The second test ignores a job that lists one name twice.
      if (New || It->second == I) continue;
      const size_t First = It->second;
      // Only the first clash is kept as each job's reason.
      if (Reason[First].empty())
        Reason[First] = Jobs[First].first + ": not converted: " + Jobs[I].first + " would write " + Name + " too";
      if (Reason[I].empty())
        Reason[I] = Jobs[I].first + ": not converted: " + Jobs[First].first + " would write " + Name + " too";
    }
  std::vector<std::string> Messages;
  std::vector<std::pair<std::string, std::string>> Kept;
  for (size_t I = 0; I < Jobs.size(); ++I) {
    if (Reason[I].empty())
      Kept.push_back(Jobs[I]);
    else
      Messages.push_back(Reason[I]);
  }
  // Jobs keeps only unrefused pairs, and the messages follow the job order.
  Jobs = std::move(Kept);
  return Messages;
}

// Returns the number of jobs that failed, died or never started.
int RunBatch(const std::vector<std::pair<std::string, std::string>>& Jobs, const TConvertOne& Convert,
             int Workers) {
  TProgress Progress(Jobs.size());
  // The worker count is clamped between 1 and the number of jobs.
  Workers = std::max(1, std::min<int>(Workers, int(Jobs.size())));
  // Files are independent, and the library keeps process-wide state, so
  // the work is shared among processes rather than threads: each takes the
  // next file from a counter in shared memory.
  auto* Next = static_cast<std::atomic<size_t>*>(
      mmap(nullptr, sizeof(std::atomic<size_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  int Pipe[2] = {-1, -1};
  if (Next == MAP_FAILED || pipe(Pipe) != 0) throw std::runtime_error("cannot start the workers");
  // The atomic is built in place in the raw mapped memory.
  new (Next) std::atomic<size_t>(0);
  // Buffered output is flushed before fork so the children do not write it a second time.
  std::cout << std::flush;
  std::cerr << std::flush;
  std::vector<pid_t> Children;
  for (int W = 0; W < Workers; ++W) {
    // A failed fork only means fewer workers; the loop below throws only if none started.
    const pid_t Pid = fork();
    if (Pid == 0) {
      close(Pipe[0]);
      // fetch_add hands each index to exactly one process. A worker stops once the counter passes
      // the last job.
      for (size_t I = Next->fetch_add(1); I < Jobs.size(); I = Next->fetch_add(1)) {
        // The "start" record lets the parent tell a job that was running when its worker died from
        // one never taken.
        Report(Pipe[1], I, true, "start");
        try {
          Convert(Jobs[I].first, Jobs[I].second);
          Report(Pipe[1], I, true, "");
        } catch (const std::exception& E) {
          Report(Pipe[1], I, false, E.what());
        } catch (...) {
          Report(Pipe[1], I, false, "unknown error");
        }
      }
      // _exit leaves without flushing the streams or running exit handlers copied from the parent.
      _exit(0);
    }
    if (Pid > 0) Children.push_back(Pid);
  }
  // Once the parent closes its write end, read returns 0 after every child has exited.
  close(Pipe[1]);
  if (Children.empty()) {
    close(Pipe[0]);
    munmap(Next, sizeof(std::atomic<size_t>));
    throw std::runtime_error("cannot start the workers");
  }

  std::vector<int> State(Jobs.size(), 0);  // 0 waiting, 1 running, 2 done, 3 failed
  size_t Done = 0;
  int Failed = 0;
  std::string Buffer;
  char Chunk[4096];
  for (;;) {
    const ssize_t N = read(Pipe[0], Chunk, sizeof Chunk);
    // A read cut short by a signal is retried, not taken as the end.
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) break;
    Buffer.append(Chunk, size_t(N));
    // Only complete lines are parsed; a partial record stays in Buffer until the rest arrives.
    for (size_t Eol; (Eol = Buffer.find('\n')) != std::string::npos; Buffer.erase(0, Eol + 1)) {
      const std::string Line = Buffer.substr(0, Eol);
      const size_t T1 = Line.find('\t'), T2 = Line.find('\t', T1 + 1);
      // Malformed records are skipped, as are indices out of range.
      if (T1 == std::string::npos || T2 == std::string::npos) continue;
      const size_t I = std::stoul(Line.substr(0, T1));
      if (I >= Jobs.size()) continue;
      const bool Ok = Line[T1 + 1] == '1';
      const std::string Message = Line.substr(T2 + 1);
      // A start record marks the job running and shows it as current without changing Done.
      if (Ok && Message == "start") {
        State[I] = 1;
        Progress.Show(Done, Jobs[I].first);
        continue;
      }
      State[I] = Ok ? 2 : 3;
      ++Done;
      // A failure message is printed on its own line above the counter.
      if (!Ok) {
        ++Failed;
        Progress.Print("tavisker-cli: " + EscapeControlCharacters(Jobs[I].first + ": " + Message));
      }
      Progress.Show(Done, Jobs[I].first);
    }
  }
  close(Pipe[0]);
  // The finished children are reaped.
  for (pid_t Pid : Children) waitpid(Pid, nullptr, 0);
  munmap(Next, sizeof(std::atomic<size_t>));
  // A worker that died took its file with it; the rest were never started.
  for (size_t I = 0; I < Jobs.size(); ++I)
    if (State[I] < 2) {
      ++Failed;
      Progress.Print("tavisker-cli: " + EscapeControlCharacters(Jobs[I].first) + ": " +
                     (State[I] == 1 ? "the conversion ended unexpectedly" : "not converted"));
    }
  // Erases any counter left on the terminal.
  Progress.Finish();
  return Failed;
}

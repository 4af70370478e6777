// The command-line tool as one process among many: inputs from lists,
// shares of a list (--shard) run through GNU parallel, JSON lines merged
// from several processes, runs killed part-way and resumed
// (--skip-existing), names no shell would like. Run as real processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestFiles.h"
#include "TestCli.h"
#include "TestJson.h"

namespace fs = std::filesystem;

namespace {

using clitest::Quote;
using clitest::Slurp;

std::vector<uint8_t> BrokenTo(std::vector<uint8_t> File, uint32_t Width, uint32_t Height) {
  for (int I = 0; I < 4; ++I) {
    File[12 + size_t(I)] = uint8_t(Height >> (8 * I));
    File[16 + size_t(I)] = uint8_t(Width >> (8 * I));
  }
  return File;
}

// The complete lines of Text (a killed writer may leave half of one).
std::vector<std::string> Lines(const std::string& Text) {
  std::vector<std::string> Result;
  for (size_t Start = 0, End; (End = Text.find('\n', Start)) != std::string::npos; Start = End + 1)
    Result.push_back(Text.substr(Start, End - Start + 1));
  return Result;
}

// Each input of JSON lines with its status; every line must be valid JSON
// and name an input no other line names.
std::map<std::string, std::string> StatusByInput(const std::string& Text) {
  std::map<std::string, std::string> Status;
  for (const std::string& Line : Lines(Text)) {
    EXPECT_TRUE(IsJsonLine(Line)) << Line;
    const bool New = Status.emplace(JsonString(Line, "input"), JsonString(Line, "status")).second;
    EXPECT_TRUE(New) << "listed twice: " << Line;
  }
  return Status;
}

class CliFarmTest : public clitest::TCliProcessTest {
 protected:
  void SetUp() override {
    TCliProcessTest::SetUp();
    if (IsSkipped()) return;
    fs::create_directories(FDir / "in");
    Bc1 = ReadBytes(fs::path(TEST_DATA_DIR) / "texture_compression_bc1.dds");
    Dxt5 = ReadBytes(fs::path(TEST_DATA_DIR) / "qt-DXT5.dds");
  }

  // Starts the tool with its stdout in Stdout and waits until it has
  // printed a whole line (or ended); returns its process id.
  pid_t StartAndWaitForALine(const std::vector<std::string>& Args, const fs::path& Stdout) {
    const pid_t Pid = ::fork();
    if (Pid == 0) {
      const int OutFd = ::open(Stdout.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int ErrFd = ::open((FDir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(OutFd, STDOUT_FILENO);
      ::dup2(ErrFd, STDERR_FILENO);
      std::vector<char*> Argv = {const_cast<char*>(CLI_PATH)};
      for (const std::string& A : Args) Argv.push_back(const_cast<char*>(A.c_str()));
      Argv.push_back(nullptr);
      ::execv(CLI_PATH, Argv.data());
      ::_exit(127);
    }
    for (int Waited = 0; Waited < 60000; Waited += 5) {
      if (Slurp(Stdout).find('\n') != std::string::npos) break;
      if (::waitpid(Pid, nullptr, WNOHANG) == Pid) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Pid;
  }

  // Copies of a texture whose header fix restores to Bc1.
  std::vector<std::string> BrokenCopies(const std::string& Folder, int Count) {
    fs::create_directories(FDir / Folder);
    std::vector<std::string> Names;
    for (int I = 0; I < Count; ++I) {
      char Name[16];
      std::snprintf(Name, sizeof Name, "t%03d.dds", I);
      Names.push_back((FDir / Folder / Name).string());
      WriteBytes(Names.back(), BrokenTo(Bc1, 256, 64));
    }
    return Names;
  }

  void WriteList(const std::string& Name, const std::vector<std::string>& Names, char Separator) {
    std::string Bytes;
    for (const std::string& N : Names) Bytes += N + Separator;
    std::ofstream(P(Name), std::ios::binary) << Bytes;
  }

  std::vector<uint8_t> Bc1, Dxt5;
};

// Two shares of one list through GNU parallel, their JSON lines merged on
// its stdout: every input once, with the status its file earns.
TEST_F(CliFarmTest, ShardsThroughGnuParallelCoverEveryInputOnce) {
  if (std::system("parallel --version 2>/dev/null | grep -q 'GNU parallel'") != 0)
    GTEST_SKIP() << "GNU parallel is not installed (Debian package parallel): the shards are not run through it";
  std::vector<uint8_t> Solid = Dxt5;  // every width looks the same: undecided
  for (size_t I = 128; I < Solid.size(); ++I) Solid[I] = I % 16 < 8 ? 0xFF : 0x00;
  const std::map<std::string, std::vector<uint8_t>> Files = {
      {"a.dds", BrokenTo(Bc1, 256, 64)},   {"b.dds", BrokenTo(Dxt5, 32, 128)},
      {"c1.dds", BrokenTo(Bc1, 64, 256)},  {"c2.dds", BrokenTo(Bc1, 512, 32)},
      {"c3.dds", BrokenTo(Dxt5, 128, 32)}, {"c4.dds", BrokenTo(Dxt5, 16, 256)},
      {"right.dds", Bc1},                  {"solid.dds", BrokenTo(Solid, 128, 32)},
      {"junk.dds", std::vector<uint8_t>(300, 'x')},
      {"zero.dds", ReadBytes(fs::path(TEST_DATA_DIR) / "bad" / "dds-zero-width.dds")}};
  std::vector<std::string> Names;
  for (const auto& [Name, Bytes] : Files) {
    WriteBytes(FDir / "in" / Name, Bytes);
    Names.insert(Names.begin(), P("in/" + Name));  // not in sorted order
  }
  WriteList("list", Names, '\0');

  // The recipe of the README: shares 0 and 1 of 2, stdout of both in one file.
  EXPECT_EQ(Shell("parallel --will-cite -j2 " + Quote(CLI_PATH) + " fix --files-from " + Quote(P("list")) +
                  " --null --jsonl --shard {}/2 ::: 0 1"),
            2)  // each share holds a file that fails: two jobs failed
      << Err;
  const std::map<std::string, std::string> Status = StatusByInput(Out);
  EXPECT_EQ(Status.size(), Files.size()) << Out;
  for (const auto& [Name, Bytes] : Files) {
    SCOPED_TRACE(Name);
    const std::string Expected = Name == "solid.dds"                      ? "undecided"
                                 : Name == "junk.dds" || Name == "zero.dds" ? "failed"
                                                                            : "ok";
    EXPECT_EQ(Status.count(P("in/" + Name)) ? Status.at(P("in/" + Name)) : "missing", Expected);
    const fs::path Fixed = FDir / "in" / (Name.substr(0, Name.size() - 4) + ".FIXED.dds");
    if (Expected != "ok" || Name == "right.dds")
      EXPECT_FALSE(fs::exists(Fixed));
    else
      EXPECT_EQ(ReadBytes(Fixed), Name[0] == 'b' || Name == "c3.dds" || Name == "c4.dds" ? Dxt5 : Bc1);
  }

  // A share is every N-th name of the byte-wise sorted list from K on.
  ASSERT_EQ(Run({"info", "--files-from", P("list"), "--null", "--shard", "1/3", "--jsonl"}), 0) << Err;
  std::set<std::string> Share;
  for (const auto& [Input, S] : StatusByInput(Out)) Share.insert(fs::path(Input).filename().string());
  EXPECT_EQ(Share, (std::set<std::string>{"b.dds", "c3.dds", "right.dds"}));
}

// A run killed part-way, then run again with --skip-existing: what the
// first run finished is passed over, the rest is done, an output older
// than its input is done again, and no output is ever a fragment.
TEST_F(CliFarmTest, ResumesWhereAKilledRunStopped) {
  const std::vector<std::string> Inputs = BrokenCopies("many", 120);
  const pid_t Pid = StartAndWaitForALine({"fix", "-r", P("many"), "--jobs", "1", "--jsonl"}, P("run1"));
  if (Pid > 0) {
    ::kill(Pid, SIGKILL);
    ::waitpid(Pid, nullptr, 0);
  }
  std::set<std::string> DoneFirst;
  for (const std::string& Line : Lines(Slurp(P("run1")))) {
    EXPECT_EQ(JsonString(Line, "status"), "ok") << Line;
    DoneFirst.insert(JsonString(Line, "input"));
  }
  ASSERT_FALSE(DoneFirst.empty());
  std::map<std::string, bool> Existed;
  for (const std::string& In : Inputs) {
    const std::string Fixed = In.substr(0, In.size() - 4) + ".FIXED.dds";
    Existed[In] = fs::exists(Fixed);
    if (Existed[In]) {
      EXPECT_EQ(ReadBytes(Fixed), Bc1) << Fixed;  // whole, or not there at all
    }
    if (DoneFirst.count(In)) {
      EXPECT_TRUE(Existed[In]) << In;
    }
  }
  // An output older than its input (the input changed since) is no result.
  const std::string Aged = *DoneFirst.begin();
  const std::string AgedFixed = Aged.substr(0, Aged.size() - 4) + ".FIXED.dds";
  fs::last_write_time(AgedFixed, fs::last_write_time(Aged) - std::chrono::seconds(10));

  ASSERT_EQ(Run({"fix", "-r", P("many"), "--jobs", "2", "--jsonl", "--skip-existing", "--force"}), 0) << Err;
  const std::map<std::string, std::string> Status = StatusByInput(Out);
  EXPECT_EQ(Status.size(), Inputs.size());
  for (const std::string& In : Inputs) {
    SCOPED_TRACE(In);
    EXPECT_EQ(Status.count(In) ? Status.at(In) : "missing", Existed[In] && In != Aged ? "skipped" : "ok");
    EXPECT_EQ(ReadBytes(In.substr(0, In.size() - 4) + ".FIXED.dds"), Bc1);
  }
  EXPECT_GE(fs::last_write_time(AgedFixed), fs::last_write_time(Aged));

  // Without --force the stale output is refused, never taken for done.
  fs::last_write_time(AgedFixed, fs::last_write_time(Aged) - std::chrono::seconds(10));
  EXPECT_EQ(Run({"fix", "-r", P("many"), "--jsonl", "--skip-existing"}), 1);
  EXPECT_NE(Err.find(AgedFixed + " exists (use --force to overwrite)"), std::string::npos) << Err;
  EXPECT_EQ(StatusByInput(Out).at(Aged), "failed");
}

// SIGTERM (a scheduler's stop) lets the files in hand finish: every output
// written is reported, no temporary file is left, and the process ends by
// the signal.
TEST_F(CliFarmTest, SigtermStopsCleanly) {
  BrokenCopies("many", 120);
  fs::create_directories(FDir / "out");
  const pid_t Pid =
      StartAndWaitForALine({"fix", "-r", P("many"), "-d", P("out"), "--jobs", "2", "--jsonl"}, P("run"));
  ASSERT_GT(Pid, 0) << "the run ended before it could be stopped";
  ::kill(Pid, SIGTERM);
  int Status = 0;
  ::waitpid(Pid, &Status, 0);
  ASSERT_TRUE(WIFSIGNALED(Status) && WTERMSIG(Status) == SIGTERM) << Status;
  EXPECT_NE(Slurp(P("stderr")).find("stopped by a signal after "), std::string::npos);
  const std::string Report = Slurp(P("run"));
  std::set<std::string> Reported, Written;
  for (const auto& [Input, S] : StatusByInput(Report)) {
    EXPECT_EQ(S, "ok");
    Reported.insert(fs::path(Input).stem().string() + ".FIXED.dds");
  }
  for (const auto& E : fs::directory_iterator(FDir / "out")) Written.insert(E.path().filename().string());
  EXPECT_EQ(Written, Reported);  // hidden temporary files would show here too
  EXPECT_LT(Reported.size(), 120u);
}

// Lists with names a shell or a line-based list gets wrong: spaces, a line
// break (with --null), a byte that is not UTF-8, a leading dash; and a name
// that does not exist, which fails alone.
TEST_F(CliFarmTest, ListsWithOddNames) {
  const std::vector<std::string> Odd = {"with space.dds", "new\nline.dds", std::string("bad\xFF.dds"),
                                        "-dash.dds"};
  std::vector<std::string> Names;
  for (const std::string& Name : Odd) {
    WriteBytes(FDir / "in" / Name, BrokenTo(Bc1, 256, 64));
    Names.push_back(P("in/" + Name));
  }
  Names.push_back(P("in/missing.dds"));
  WriteList("list0", Names, '\0');
  EXPECT_EQ(Run({"fix", "--files-from", P("list0"), "--null", "--jsonl"}), 1);
  const std::map<std::string, std::string> Status = StatusByInput(Out);
  EXPECT_EQ(Status.size(), Names.size()) << Out;
  for (const std::string& Name : Odd) {
    SCOPED_TRACE(Name);
    EXPECT_EQ(ReadBytes(FDir / "in" / (Name.substr(0, Name.size() - 4) + ".FIXED.dds")), Bc1);
    // The byte that is not UTF-8 reaches the JSON as U+FFFD.
    const std::string InJson = Name[3] == '\xFF' ? "bad\xEF\xBF\xBD.dds" : Name;
    EXPECT_EQ(Status.count(P("in/" + InJson)) ? Status.at(P("in/" + InJson)) : "missing", "ok");
  }
  EXPECT_EQ(Status.at(P("in/missing.dds")), "failed");
  EXPECT_NE(Err.find("cannot open " + P("in/missing.dds")), std::string::npos) << Err;

  // A list of lines on standard input, relative names too.
  WriteList("lines", {"in/with space.dds", "in/-dash.dds", ""}, '\n');
  ASSERT_EQ(Shell("cd " + Quote(FDir.string()) + " && " + Quote(CLI_PATH) + " info --files-from - --jsonl <lines"),
            0)
      << Err;
  EXPECT_EQ(StatusByInput(Out), (std::map<std::string, std::string>{{"in/with space.dds", "ok"},
                                                                     {"in/-dash.dds", "ok"}}));
  EXPECT_NE(Out.find("\"info\":{\"file\":\"in/-dash.dds\",\"format\":\"dds\""), std::string::npos) << Out;
}

// convert -d in two shares: the outputs of both together are those of one
// run, and two inputs that would write one name are refused in each share
// (by the share that holds them) although they fall into different ones.
TEST_F(CliFarmTest, ConvertSharesRefuseCollisionsAlikeAndResume) {
  fs::copy_file(fs::path(TEST_DATA_DIR) / "cbw8.tga", FDir / "in" / "x.tga");
  fs::copy_file(fs::path(TEST_DATA_DIR) / "pal8rle.bmp", FDir / "in" / "x.bmp");
  fs::copy_file(fs::path(TEST_DATA_DIR) / "bad" / "dds-zero-width.dds", FDir / "in" / "broken.dds");
  fs::create_directories(FDir / "in" / "sub");
  for (const char* Name : {"a.dds", "b.dds", "sub/c.dds"}) WriteBytes(FDir / "in" / Name, Bc1);
  std::map<std::string, std::string> All;
  for (const char* Share : {"0/2", "1/2"}) {
    SCOPED_TRACE(Share);
    EXPECT_EQ(Run({"convert", "-r", P("in"), "-d", P("out"), "--to", "bmp", "--first", "--jsonl", "--shard", Share}),
              1);
    for (const auto& [Input, S] : StatusByInput(Out)) EXPECT_TRUE(All.emplace(Input, S).second) << Input;
  }
  EXPECT_EQ(All, (std::map<std::string, std::string>{{P("in/a.dds"), "ok"},
                                                     {P("in/b.dds"), "ok"},
                                                     {P("in/broken.dds"), "failed"},
                                                     {P("in/sub/c.dds"), "ok"},
                                                     {P("in/x.bmp"), "failed"},
                                                     {P("in/x.tga"), "failed"}}));
  EXPECT_FALSE(fs::exists(FDir / "out" / "x.bmp"));
  EXPECT_TRUE(fs::exists(FDir / "out" / "sub" / "c.bmp"));

  // Both shares again: what is done is skipped, the rest fails as before.
  for (const char* Share : {"0/2", "1/2"}) {
    EXPECT_EQ(Run({"convert", "-r", P("in"), "-d", P("out"), "--to", "bmp", "--first", "--jsonl", "--shard", Share,
                   "--skip-existing"}),
              1);
    for (const auto& [Input, S] : StatusByInput(Out)) EXPECT_EQ(S, All[Input] == "ok" ? "skipped" : "failed");
  }
  EXPECT_NE(Out.find("\"outputs\":[\"" + P("out/")), std::string::npos) << Out;
}

TEST_F(CliFarmTest, ArgumentsListsAndShares) {
  WriteBytes(FDir / "in" / "a.dds", Bc1);
  WriteBytes(FDir / "in" / "b.dds", Dxt5);
  const std::string A = P("in/a.dds");
  const std::vector<std::pair<std::vector<std::string>, int>> Cases = {
      {{"fix", A, "--shard", "0/0"}, 2},
      {{"fix", A, "--shard", "3/2"}, 2},
      {{"fix", A, "--shard", "-1/2"}, 2},
      {{"fix", A, "--shard", "a/b"}, 2},
      {{"info", A, "--shard", "2/2"}, 2},
      {{"convert", A, "-d", P("o"), "--to", "png", "--shard", "1"}, 2},
      {{"fix", A, "--null"}, 2},  // --null goes with a list
      {{"convert", A, P("o.png"), "--jsonl"}, 2},
      {{"convert", A, P("o.png"), "--files-from", P("list")}, 2},
      {{"info", A, "--json", "--jsonl"}, 2},
      {{"info", "--skip-existing", A}, 2},
      {{"info", P("in")}, 1},  // a folder without -r, as convert -d has always said
      {{"fix", "--files-from", P("no-such-list")}, 1},
      {{"fix", A, "--shard", "5/8"}, 0},  // nothing in this share
      {{"info", A, "--shard", "0/1"}, 0},
  };
  for (const auto& [Args, Code] : Cases) {
    std::string Joined;
    for (const std::string& Arg : Args) Joined += Arg + " ";
    SCOPED_TRACE(Joined);
    EXPECT_EQ(Run(Args), Code) << Err;
    EXPECT_EQ(Code == 0, Err.empty()) << Err;
  }
  EXPECT_FALSE(fs::exists(P("in/a.FIXED.dds")));

  // Many files described in the order given; -r walks a folder.
  ASSERT_EQ(Run({"info", P("in/b.dds"), A, "--jobs", "2"}), 0) << Err;
  EXPECT_LT(Out.find("File: " + P("in/b.dds")), Out.find("File: " + A)) << Out;
  ASSERT_EQ(Run({"info", "-r", P("in"), "--json"}), 0) << Err;
  EXPECT_EQ(Lines(Out).size(), 2u) << Out;
  EXPECT_TRUE(IsJsonLine(Lines(Out)[0])) << Out;
}

}  // namespace
